#include "image_header.h"

#include <array>
#include <cmath>
#include <string>

#include "check.h"
#include "f16.h"
#include "icc_codec.h"
#include "matrix3.h"

namespace trovex {

namespace {

// The standard's default XYB mixing matrix and its inverse.
constexpr std::array<float, 9> DEFAULT_OPSIN_FORWARD = {
    0.3f,         0.622f,       0.078f,       //
    0.23f,        0.692f,       0.078f,       //
    0.24342269f,  0.20476745f,  0.55180985f,  //
};
constexpr std::array<float, 9> DEFAULT_OPSIN_INVERSE = {
    11.031566901960783f,  -9.866943921568629f, -0.16462299647058826f,  //
    -3.254147380392157f,  4.418770392156863f,  -0.16462299647058826f,  //
    -3.6588512862745097f, 2.7129230470588235f, 1.9459282392156863f,    //
};

// The transform data that follows a custom inverse matrix.
constexpr float OPSIN_BIAS = -0.0037930734f;
constexpr std::array<float, 3> QUANT_BIASES = {0.94534993f, 0.92994547f, 1.0f};
constexpr float QUANT_BIAS_NUMERATOR = 0.145f;

void write_f16(float value, BitWriter& writer) { writer.write_bits(16, f32_to_f16(value)); }

bool opsin_is_default(const OpsinMatrices& opsin) {
  for (size_t i = 0; i < 9; ++i) {
    // Written so that a NaN entry counts as custom.
    if (!(std::fabs(opsin.forward[i] - DEFAULT_OPSIN_FORWARD[i]) <= 1e-6f)) return false;
  }
  return true;
}

// The alpha's bit count: 8, the depth of 16-bit samples, or 32.
uint32_t alpha_bits(const AlphaPlane& alpha) {
  switch (alpha.kind) {
    case AlphaPlane::Kind::U8:
      return 8;
    case AlphaPlane::Kind::U16:
      return alpha.bit_depth;
    case AlphaPlane::Kind::I32:
      return 32;
  }
  return 8;
}

void write_extra_channel_info(const AlphaPlane& alpha, bool alpha_16bit, BitWriter& writer) {
  const uint32_t bits = alpha_bits(alpha);
  if (bits == 8 && !alpha_16bit) {
    writer.write_bits(1, 1);  // d_alpha: 8-bit unassociated alpha
    return;
  }
  writer.write_bits(1, 0);  // d_alpha
  write_enum(0, writer);    // type: alpha
  if (alpha.kind == AlphaPlane::Kind::I32) {
    write_float_bit_depth(32, 8, writer);
  } else {
    write_int_bit_depth(alpha_16bit ? 16 : bits, writer);
  }
  writer.write_bits(2, 0);  // dim_shift: 0
  writer.write_bits(2, 0);  // name_len: 0
  writer.write_bits(1, 0);  // alpha_associated
}

// Custom chromaticities and gamma are stored as integers: x and y in
// millionths, the gamma exponent in ten-millionths (24 bits; a decoder takes
// exponents up to 1).
constexpr double CHROMATICITY_UNITS = 1e6;
constexpr double GAMMA_UNITS = 1e7;
// The largest magnitude a chromaticity field holds: 2^21 - 1 millionths.
constexpr double CHROMATICITY_LIMIT = 2097151.0;

bool chromaticity_fits(const Chromaticity& c) {
  // Written so that NaN fails.
  return std::fabs(std::round(c.x * CHROMATICITY_UNITS)) <= CHROMATICITY_LIMIT &&
         std::fabs(std::round(c.y * CHROMATICITY_UNITS)) <= CHROMATICITY_LIMIT;
}

// A decoder takes gamma exponents from 1/8192 to 1: below, the decoding
// curve's power (above 8192) is refused.
bool gamma_fits(double gamma) {
  const double units = std::round(gamma * GAMMA_UNITS);
  return units >= std::ceil(GAMMA_UNITS / 8192.0) && units <= GAMMA_UNITS;
}

// The chromaticities of the white point and primary codes the header names.
Chromaticity named_white(uint32_t code) {
  switch (code) {
    case 10: return {1.0 / 3.0, 1.0 / 3.0};
    case 11: return {0.314, 0.351};
    default: return {0.3127, 0.3290};
  }
}

std::array<Chromaticity, 3> named_primaries(uint32_t code) {
  switch (code) {
    case 9: return {{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}};
    case 11: return {{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}}};
    default: return {{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}}};
  }
}

// Whether a decoder can build its colour profile from a custom white point
// or custom primaries: the white's x within 0..1 and y within (0, 1]; no
// primary of y 0 (the lossy route divides by it); primaries that span a
// triangle; and the matrix from RGB to the profile connection space (XYZ,
// the white adapted to D50 by the Bradford transform) with every entry
// within the range of a profile's 16.16 fixed-point numbers. Primaries
// nearly on one line make that matrix explode, which is what decoders
// refuse ("Failed to create profile from fields").
// The values are taken as written, in millionths.
bool custom_chromaticities_usable(const ColorEncoding& e) {
  const auto written = [](const Chromaticity& c) {
    return Chromaticity{std::round(c.x * CHROMATICITY_UNITS) / CHROMATICITY_UNITS,
                        std::round(c.y * CHROMATICITY_UNITS) / CHROMATICITY_UNITS};
  };
  const Chromaticity w = e.white_point == CUSTOM_COLOR_CODE ? written(e.white) : named_white(e.white_point);
  if (!(w.x >= 0.0 && w.x <= 1.0 && w.y > 0.0 && w.y <= 1.0)) return false;
  const std::array<Chromaticity, 3> p =
      e.primaries == CUSTOM_COLOR_CODE ? std::array<Chromaticity, 3>{written(e.red), written(e.green), written(e.blue)}
                                       : named_primaries(e.primaries);
  for (const Chromaticity& c : p) {
    if (!(c.y != 0.0)) return false;
  }
  const Matrix3 primaries = {p[0].x, p[1].x, p[2].x, p[0].y, p[1].y, p[2].y,
                             1.0 - p[0].x - p[0].y, 1.0 - p[1].x - p[1].y, 1.0 - p[2].x - p[2].y};
  const double det = determinant3(primaries);
  if (!(std::fabs(det) > 1e-12)) return false;
  const Matrix3 inverse = inverse3(primaries, det);
  const std::array<double, 3> white = {w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y};
  Matrix3 scale{};
  for (int i = 0; i < 3; ++i) {
    scale[4 * i] = inverse[3 * i] * white[0] + inverse[3 * i + 1] * white[1] + inverse[3 * i + 2] * white[2];
  }
  static constexpr Matrix3 BRADFORD = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  static constexpr std::array<double, 3> D50 = {0.96422, 1.0, 0.82521};
  Matrix3 gain{};
  for (int i = 0; i < 3; ++i) {
    const double from = BRADFORD[3 * i] * white[0] + BRADFORD[3 * i + 1] * white[1] + BRADFORD[3 * i + 2] * white[2];
    const double to = BRADFORD[3 * i] * D50[0] + BRADFORD[3 * i + 1] * D50[1] + BRADFORD[3 * i + 2] * D50[2];
    gain[4 * i] = to / from;
  }
  const Matrix3 adapt = multiply3(inverse3(BRADFORD, determinant3(BRADFORD)), multiply3(gain, BRADFORD));
  const Matrix3 to_pcs = multiply3(adapt, multiply3(primaries, scale));
  for (double v : to_pcs) {
    // Written so that NaN fails.
    if (!(std::fabs(v) < 32767.0)) return false;
  }
  return true;
}

// One coordinate: its signed value folded to unsigned (v >= 0: 2v, else
// -2v - 1), then a 2-bit selector for 19, 19, 20 or 21 bits with offsets 0,
// 2^19, 2^20 and 2^21.
void write_custom_coordinate(double value, BitWriter& writer) {
  const int64_t v = static_cast<int64_t>(std::llround(value * CHROMATICITY_UNITS));
  const uint32_t u = static_cast<uint32_t>(v >= 0 ? 2 * v : -2 * v - 1);
  if (u < (1u << 19)) {
    writer.write_bits(2, 0);
    writer.write_bits(19, u);
  } else if (u < (1u << 20)) {
    writer.write_bits(2, 1);
    writer.write_bits(19, u - (1u << 19));
  } else if (u < (1u << 21)) {
    writer.write_bits(2, 2);
    writer.write_bits(20, u - (1u << 20));
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(21, u - (1u << 21));
  }
}

void write_chromaticity(const Chromaticity& c, BitWriter& writer) {
  TROVEX_CHECK(chromaticity_fits(c), "chromaticity was checked to be writable");
  write_custom_coordinate(c.x, writer);
  write_custom_coordinate(c.y, writer);
}

}  // namespace

OpsinMatrices opsin_matrices_default() {
  return OpsinMatrices{DEFAULT_OPSIN_FORWARD, DEFAULT_OPSIN_INVERSE};
}

void write_size_header(uint64_t xsize, uint64_t ysize, BitWriter& writer) {
  if (xsize > MAX_IMAGE_DIMENSION || ysize > MAX_IMAGE_DIMENSION) {
    fatal("image too large: max dimension is " + std::to_string(MAX_IMAGE_DIMENSION));
  }
  writer.write_bits(1, 0);  // small: never the multiple-of-8 form
  write_dimension(ysize, writer);
  writer.write_bits(3, 0);  // ratio: width written explicitly
  write_dimension(xsize, writer);
}

void write_dimension(uint64_t value, BitWriter& writer) {
  TROVEX_CHECK(value >= 1 && value <= MAX_IMAGE_DIMENSION,
               "dimension was bounds-checked against MAX_DIMENSION");
  const uint32_t d = static_cast<uint32_t>(value - 1);
  if (d < 512) {
    writer.write_bits(2, 0);
    writer.write_bits(9, d);
  } else if (d <= 8191) {
    writer.write_bits(2, 1);
    writer.write_bits(13, d);
  } else if (d <= 262143) {
    writer.write_bits(2, 2);
    writer.write_bits(18, d);
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(30, d);
  }
}

void write_enum(uint32_t value, BitWriter& writer) {
  TROVEX_CHECK(value <= 81, "enumeration value fits its field (at most 81)");
  if (value == 0) {
    writer.write_bits(2, 0);
  } else if (value == 1) {
    writer.write_bits(2, 1);
  } else if (value <= 17) {
    writer.write_bits(2, 2);
    writer.write_bits(4, value - 2);
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(6, value - 18);
  }
}

void write_crop_u32(uint32_t value, BitWriter& writer) {
  if (value < 256) {
    writer.write_bits(2, 0);
    writer.write_bits(8, value);
  } else if (value < 2304) {
    writer.write_bits(2, 1);
    writer.write_bits(11, value - 256);
  } else if (value < 18688) {
    writer.write_bits(2, 2);
    writer.write_bits(14, value - 2304);
  } else {
    TROVEX_CHECK(value - 18688 < (1u << 30), "crop value fits its field");
    writer.write_bits(2, 3);
    writer.write_bits(30, value - 18688);
  }
}

void write_int_bit_depth(uint32_t bits, BitWriter& writer) {
  writer.write_bits(1, 0);  // float_sample
  if (bits == 8) {
    writer.write_bits(2, 0);
  } else if (bits == 10) {
    writer.write_bits(2, 1);
  } else if (bits == 12) {
    writer.write_bits(2, 2);
  } else {
    TROVEX_CHECK(bits >= 1 && bits <= 64, "bit depth fits its field (1 to 64)");
    writer.write_bits(2, 3);
    writer.write_bits(6, bits - 1);
  }
}

void write_float_bit_depth(uint32_t bits, uint32_t exponent_bits, BitWriter& writer) {
  writer.write_bits(1, 1);  // float_sample
  if (bits == 32) {
    writer.write_bits(2, 0);
  } else if (bits == 16) {
    writer.write_bits(2, 1);
  } else if (bits == 24) {
    writer.write_bits(2, 2);
  } else {
    TROVEX_CHECK(bits >= 1 && bits <= 64, "bit depth fits its field (1 to 64)");
    writer.write_bits(2, 3);
    writer.write_bits(6, bits - 1);
  }
  TROVEX_CHECK(exponent_bits >= 1 && exponent_bits <= 16, "exponent bits fit their field (1 to 16)");
  writer.write_bits(4, exponent_bits - 1);
}

void write_color_encoding(const ColorEncoding& encoding, bool want_icc, bool grey,
                          BitWriter& writer) {
  writer.write_bits(1, 0);  // all_default: never used, even for sRGB
  writer.write_bits(1, want_icc ? 1 : 0);
  writer.write_bits(2, grey ? 1 : 0);  // colour_space: grey or RGB
  if (want_icc) return;
  write_enum(encoding.white_point, writer);
  if (encoding.white_point == CUSTOM_COLOR_CODE) write_chromaticity(encoding.white, writer);
  if (!grey) {
    write_enum(encoding.primaries, writer);
    if (encoding.primaries == CUSTOM_COLOR_CODE) {
      write_chromaticity(encoding.red, writer);
      write_chromaticity(encoding.green, writer);
      write_chromaticity(encoding.blue, writer);
    }
  }
  writer.write_bits(1, encoding.gamma ? 1 : 0);  // have_gamma
  if (encoding.gamma) {
    const double units = std::round(*encoding.gamma * GAMMA_UNITS);
    TROVEX_CHECK(units >= 1.0 && units <= GAMMA_UNITS, "gamma was checked to be writable");
    writer.write_bits(24, static_cast<uint32_t>(units));
  } else {
    write_enum(encoding.transfer, writer);
  }
  write_enum(encoding.rendering_intent, writer);
}

void write_image_metadata(const ImageMetadataInput& input, WorkerScratch* scratch,
                          BitWriter& writer) {
  TROVEX_CHECK(input.color_encoding != nullptr && input.opsin != nullptr,
               "image metadata input carries a colour encoding and opsin matrices");
  TROVEX_CHECK(input.orientation <= 7, "orientation fits its 3 bits");
  TROVEX_CHECK(input.bit_depth_index <= 5, "bit depth index is 0 to 5");

  writer.write_bits(1, 0);  // all_default
  const bool extra_fields = input.intensity_target.has_value() || input.relative_to_max_display ||
                            input.min_nits != 0.0f || input.linear_below != 0.0f ||  // NaN too
                            input.orientation != 0;
  writer.write_bits(1, extra_fields ? 1 : 0);
  if (extra_fields) {
    writer.write_bits(3, input.orientation);
    writer.write_bits(1, 0);  // have_intr_size
    writer.write_bits(1, 0);  // have_preview
    writer.write_bits(1, 0);  // have_animation
  }

  const uint8_t depth_index = input.modular_frames ? 3 : input.bit_depth_index;
  if (depth_index == 4) {
    write_float_bit_depth(16, 5, writer);
  } else if (depth_index == 5) {
    write_float_bit_depth(32, 8, writer);
  } else {
    static constexpr uint32_t INT_BITS[4] = {8, 10, 12, 16};
    write_int_bit_depth(INT_BITS[depth_index], writer);
  }

  bool buffers_sufficient = !input.modular_frames;
  if (input.alpha != nullptr) {
    const AlphaPlane& alpha = *input.alpha;
    if (alpha.kind == AlphaPlane::Kind::I32) buffers_sufficient = false;
    if (alpha.kind == AlphaPlane::Kind::U16 && alpha.bit_depth >= 16) buffers_sufficient = false;
  }
  if (input.lossless && depth_index >= 3) buffers_sufficient = false;
  writer.write_bits(1, buffers_sufficient ? 1 : 0);

  writer.write_bits(2, input.alpha != nullptr ? 1 : 0);  // num_extra_channels: 0 or 1
  if (input.alpha != nullptr) write_extra_channel_info(*input.alpha, input.alpha_16bit, writer);

  writer.write_bits(1, input.xyb_encoded ? 1 : 0);
  write_color_encoding(*input.color_encoding, input.icc_profile.has_value(), input.grey, writer);

  if (extra_fields) {
    writer.write_bits(1, 0);  // tone mapping all_default
    write_f16(input.intensity_target.value_or(255.0f), writer);
    write_f16(input.min_nits, writer);
    writer.write_bits(1, input.relative_to_max_display ? 1 : 0);
    write_f16(input.linear_below, writer);
  }

  writer.write_bits(2, 0);  // extensions: none

  const bool default_matrix = !input.xyb_encoded || opsin_is_default(*input.opsin);
  const bool has_weights = input.upsampling_weights.has_value();
  if (default_matrix && !has_weights) {
    writer.write_bits(1, 1);  // default_m
  } else {
    writer.write_bits(1, 0);  // default_m
    if (input.xyb_encoded) {
      if (default_matrix) {
        writer.write_bits(1, 1);  // inverse matrix all_default
      } else {
        // Nine inverse-matrix entries, three opsin biases, three quantisation
        // biases and the bias numerator: sixteen F16 values.
        writer.write_bits(1, 0);
        for (float v : input.opsin->inverse) write_f16(v, writer);
        for (int i = 0; i < 3; ++i) write_f16(OPSIN_BIAS, writer);
        for (float v : QUANT_BIASES) write_f16(v, writer);
        write_f16(QUANT_BIAS_NUMERATOR, writer);
      }
    }
    if (!has_weights) {
      writer.write_bits(3, 0);  // cw_mask
    } else {
      const std::span<const float> weights = *input.upsampling_weights;
      TROVEX_CHECK(weights.size() == 15 || weights.size() == 55 || weights.size() == 210,
                   "upsampling weights come in sets of 15, 55 or 210");
      const uint32_t mask = weights.size() == 15 ? 1 : weights.size() == 55 ? 2 : 4;
      writer.write_bits(3, mask);
      for (float w : weights) write_f16(w, writer);
    }
  }

  if (input.icc_profile.has_value()) {
    if (scratch != nullptr) {
      encode_icc_profile(*input.icc_profile, *scratch, writer);
    } else {
      WorkerScratch local;
      encode_icc_profile(*input.icc_profile, local, writer);
    }
  }
  writer.zero_pad_to_byte();
}

bool color_encoding_is_writable(const ColorEncoding& e) {
  const uint32_t wp = e.white_point;
  const uint32_t pr = e.primaries;
  const uint32_t tf = e.transfer;
  const bool white_ok = wp == 1 || wp == 10 || wp == 11 || (wp == CUSTOM_COLOR_CODE && chromaticity_fits(e.white));
  const bool primaries_ok =
      pr == 1 || pr == 9 || pr == 11 ||
      (pr == CUSTOM_COLOR_CODE && chromaticity_fits(e.red) && chromaticity_fits(e.green) && chromaticity_fits(e.blue));
  const bool transfer_ok =
      e.gamma ? gamma_fits(*e.gamma)
              : tf == 1 || tf == 2 || tf == 8 || tf == 13 || tf == 16 || tf == 17 || tf == 18;
  const bool custom = wp == CUSTOM_COLOR_CODE || pr == CUSTOM_COLOR_CODE;
  return e.rendering_intent <= 3 && white_ok && primaries_ok && transfer_ok &&
         (!custom || custom_chromaticities_usable(e));
}

}  // namespace trovex
