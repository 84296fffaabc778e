/*
 * Builds the tables, curves and optional matrix that turn stored samples into linear sRGB, from
 * ICC profile bytes, from a gamma and chromaticities, or from cICP code points. Each source yields
 * a tone curve per channel, which is sampled once per code into a table, and RGB primaries become
 * a row-major 3x3 matrix applied after the curves. The cICP path borrows the chromaticity path for
 * its matrix and then replaces the curves. The last two functions work on finished descriptions,
 * resampling one at another depth or comparing two. Nothing is shared between calls; unusable
 * input gives sRGB values with a note, or an empty optional.
 */
#include "colour_profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

namespace {

// The two branches meet at 0.04045, where both give about 0.00313.
double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A tone curve of a profile: the linear value of a stored value in [0, 1].
using Curve = std::function<double(double)>;

// A big-endian reader over ICC bytes it only refers to, so the vector must outlive it. The curves
// it returns hold copies of their numbers and may outlive both. u32, u16 and s15f16 check no
// bounds: callers first establish the range through has() or a tag's size.
struct Profile {
  const std::vector<uint8_t>& bytes;

  uint32_t u32(size_t at) const {
    return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
           bytes[at + 3];
  }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]); }
  // Signed 16.16 fixed point: 0x00018000 reads as 1.5 and 0xFFFF0000 as -1.0.
  double s15f16(size_t at) const { return static_cast<int32_t>(u32(at)) / 65536.0; }
  // Comparing n with the bytes left, rather than at + n with the size, cannot wrap around; the
  // first test keeps the subtraction from going below zero.
  bool has(size_t at, size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }

  // Offset and size of a tag's data, when the tag exists and lies inside.
  std::optional<std::pair<size_t, size_t>> tag(const char* signature) const {
    if (!has(128, 4)) return std::nullopt;
    const uint32_t count = u32(128);
    for (uint32_t i = 0; i < count; ++i) {
      // Entries of 12 bytes (signature, offset, size) follow the count at 128, so entry 2 starts
      // at 156.
      const size_t entry = 132 + size_t(i) * 12;
      // This also bounds the loop when the count is far larger than the data: it stops at the
      // first entry past the end.
      if (!has(entry, 12)) return std::nullopt;
      if (std::memcmp(&bytes[entry], signature, 4) != 0) continue;
      const size_t offset = u32(entry + 4), size = u32(entry + 8);
      // The first entry with the signature decides; if its data lies outside, later duplicates are
      // not tried.
      if (!has(offset, size)) return std::nullopt;
      return std::make_pair(offset, size);
    }
    return std::nullopt;
  }

  std::optional<std::array<double, 3>> xyz(const char* signature) const {
    const auto t = tag(signature);
    // 20 bytes are the type, four skipped bytes and three 4-byte numbers. The size is tested
    // before the type is read.
    if (!t || t->second < 20 || std::memcmp(&bytes[t->first], "XYZ ", 4) != 0) return std::nullopt;
    return std::array<double, 3>{s15f16(t->first + 8), s15f16(t->first + 12), s15f16(t->first + 16)};
  }

  // Reads a tone curve stored as a sampled table, a single gamma ("curv") or a formula ("para").
  // Any other type, or data shorter than it declares, gives nothing, which callers treat as an
  // unusable profile.
  std::optional<Curve> curve(const char* signature) const {
    const auto t = tag(signature);
    if (!t || t->second < 12) return std::nullopt;
    const size_t at = t->first;
    if (std::memcmp(&bytes[at], "curv", 4) == 0) {
      const uint32_t n = u32(at + 8);
      // Dividing the space left, instead of multiplying n, keeps a huge count from overflowing the
      // test.
      if (n > (t->second - 12) / 2) return std::nullopt;
      if (n == 0) return Curve([](double x) { return x; });
      if (n == 1) {
        // Unsigned 8.8 fixed point: 0x0233 is 563 / 256, about 2.199.
        const double gamma = u16(at + 12) / 256.0;
        return Curve([gamma](double x) { return std::pow(x, gamma); });
      }
      std::vector<double> table(n);
      for (uint32_t i = 0; i < n; ++i) table[i] = u16(at + 12 + 2 * i) / 65535.0;
      return Curve([table](double x) {
        const double pos = std::clamp(x, 0.0, 1.0) * double(table.size() - 1);
        // Capping at the last interval keeps i + 1 inside the table when x is 1; f is then 1 and
        // gives the last entry. The cap needs two entries, which the cases above ensure. With 3
        // entries, x = 0.75 gives pos 1.5, halfway between entries 1 and 2.
        const size_t i = std::min(static_cast<size_t>(pos), table.size() - 2);
        const double f = pos - double(i);
        return table[i] + f * (table[i + 1] - table[i]);
      });
    }
    if (std::memcmp(&bytes[at], "para", 4) == 0) {
      static constexpr int kParams[] = {1, 3, 4, 5, 7};
      const uint16_t type = u16(at + 8);
      // The type is tested first because it indexes kParams; the size test then covers every
      // parameter read below.
      if (type > 4 || t->second < 12 + 4 * size_t(kParams[type])) return std::nullopt;
      // Parameters that a type does not store stay 0.
      double p[7] = {};
      for (int i = 0; i < kParams[type]; ++i) p[i] = s15f16(at + 12 + 4 * i);
      const double g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
      // A negative base with a fractional exponent would give NaN, so values at or below zero map
      // to 0.
      auto power = [g](double v) { return v > 0 ? std::pow(v, g) : 0.0; };
      switch (type) {
        case 0: return Curve([power](double x) { return power(x); });
        case 1: return Curve([=](double x) { return x >= -b / a ? power(a * x + b) : 0.0; });
        case 2: return Curve([=](double x) { return x >= -b / a ? power(a * x + b) + c : c; });
        case 3: return Curve([=](double x) { return x >= d ? power(a * x + b) : c * x; });
        default: return Curve([=](double x) { return x >= d ? power(a * x + b) + e : c * x + f; });
      }
    }
    return std::nullopt;
  }
};

// Samples the curve at code / max_code, so the last code maps to exactly 1.0 in: at 8 bits, code
// 128 is read at 128 / 255, about 0.502.
std::vector<float> table_of(int bit_depth, const Curve& curve) {
  std::vector<float> t(size_t(1) << bit_depth);
  const double max_code = double(t.size() - 1);
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(curve(double(i) / max_code));
  return t;
}

// Row-major product a * b. Applied to a column vector it acts as b first, then a, so chains below
// read from right to left.
std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return r;
}

// Divides the transposed cofactors by the determinant; a singular or non-finite matrix gives
// nothing.
std::optional<std::array<double, 9>> inverse(const std::array<double, 9>& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
  return std::array<double, 9>{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                               (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                               (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                               (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                               (m[0] * m[4] - m[1] * m[3]) / det};
}

// Linear sRGB to the D50 connection space (Bradford-adapted primaries), the
// form every matrix profile stores its primaries in.
constexpr std::array<double, 9> kSrgbToD50 = {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786,
                                              0.0606169, 0.0139322, 0.0971045, 0.7141733};

}  // namespace

// Starts from a complete sRGB description and replaces its parts only after every check has
// passed, so each early return hands back a usable decoding.
SampleDecoding sample_decoding(int bit_depth, int colour_channels, const std::vector<uint8_t>& bytes,
                               std::string& note) {
  SampleDecoding d;
  const std::vector<float> srgb = table_of(bit_depth, srgb_to_linear);
  d.tables = {srgb, srgb, srgb};
  d.curves = {srgb_to_linear, srgb_to_linear, srgb_to_linear};
  note.clear();
  if (bytes.empty()) return d;

  const Profile p{bytes};
  // 132 bytes cover the header and tag count. Data longer than the size declared in the first four
  // bytes is accepted, shorter is not.
  if (!p.has(0, 132) || p.u32(0) > bytes.size()) {
    note = "the embedded colour profile is damaged; sRGB is assumed";
    return d;
  }
  const bool grey_profile = std::memcmp(&bytes[16], "GRAY", 4) == 0;
  const bool rgb_profile = std::memcmp(&bytes[16], "RGB ", 4) == 0;
  if ((colour_channels == 1 && !grey_profile) || (colour_channels == 3 && !rgb_profile)) {
    note = "the embedded colour profile does not match the image's colour type; sRGB is assumed";
    return d;
  }
  if (grey_profile) {
    const auto k = p.curve("kTRC");
    if (!k) {
      note = "the embedded grey profile has no usable tone curve; sRGB is assumed";
      return d;
    }
    const std::vector<float> t = table_of(bit_depth, *k);
    d.tables = {t, t, t};
    d.curves = {*k, *k, *k};
    return d;
  }
  const auto r = p.xyz("rXYZ"), g = p.xyz("gXYZ"), b = p.xyz("bXYZ");
  const auto rc = p.curve("rTRC"), gc = p.curve("gTRC"), bc = p.curve("bTRC");
  const auto to_srgb = inverse(kSrgbToD50);
  if (!r || !g || !b || !rc || !gc || !bc || !to_srgb) {
    note = "the embedded colour profile is not a matrix profile; sRGB is assumed";
    return d;
  }
  // Each XYZ tag is one column, so the product with linear (r, g, b) sums the three primaries.
  const std::array<double, 9> profile_to_d50 = {(*r)[0], (*g)[0], (*b)[0], (*r)[1], (*g)[1],
                                                (*b)[1], (*r)[2], (*g)[2], (*b)[2]};
  d.tables = {table_of(bit_depth, *rc), table_of(bit_depth, *gc), table_of(bit_depth, *bc)};
  d.curves = {*rc, *gc, *bc};
  // Profile RGB goes to D50 XYZ and from there to linear sRGB; both sides use the same white, so
  // no adaptation is needed here.
  d.matrix = multiply(*to_srgb, profile_to_d50);
  d.has_matrix = true;
  // A profile with sRGB's own primaries needs no matrix (and keeps identical
  // inputs bit-identical).
  bool identity = true;
  // Indices 0, 4 and 8 are the diagonal. A NaN entry fails the comparison, so the matrix is then
  // kept.
  for (int i = 0; i < 9; ++i) identity &= std::fabs(d.matrix[i] - (i % 4 == 0 ? 1.0 : 0.0)) < 2e-4;
  if (identity) d.has_matrix = false;
  return d;
}

namespace {

// Linear RGB of these primaries to XYZ, scaled so that RGB 1, 1, 1 is the
// white point with Y = 1.
std::optional<std::array<double, 9>> rgb_to_xyz(const Chromaticities& c) {
  // Pair 0 is the white point, pairs 1 to 3 the primaries. Each y is a divisor below; the negated
  // test also refuses NaN.
  for (int i = 0; i < 4; ++i) {
    if (!(c[2 * i + 1] > 0) || !std::isfinite(c[2 * i])) return std::nullopt;
  }
  const auto column = [&c](int i) {
    const double x = c[2 * i], y = c[2 * i + 1];
    // XYZ at Y = 1: the white 0.3127, 0.3290 gives about 0.950, 1, 1.089.
    return std::array<double, 3>{x / y, 1.0, (1.0 - x - y) / y};
  };
  const std::array<double, 3> w = column(0), r = column(1), g = column(2), b = column(3);
  const std::array<double, 9> primaries = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  const auto inv = inverse(primaries);
  if (!inv) return std::nullopt;
  // The white vector sits in the first column of a 3x3 matrix so that multiply can be reused; the
  // result is read from indices 0, 3 and 6.
  const std::array<double, 9> white_column = {w[0], 0, 0, w[1], 0, 0, w[2], 0, 0};
  const std::array<double, 9> s = multiply(*inv, white_column);
  const std::array<double, 9> scale = {s[0], 0, 0, 0, s[3], 0, 0, 0, s[6]};
  // A diagonal matrix on the right scales the columns, giving each primary the amount that makes
  // the three sum to white.
  return multiply(primaries, scale);
}

// Bradford adaptation of XYZ from one white (x, y) to another.
std::array<double, 9> adaptation(double from_x, double from_y, double to_x, double to_y) {
  static constexpr std::array<double, 9> kBradford = {0.8951,  0.2664, -0.1614, -0.7502, 1.7135,
                                                      0.0367, 0.0389, -0.0685, 1.0296};
  const auto cone = [](double x, double y) {
    const std::array<double, 9> xyz = {x / y, 0, 0, 1.0, 0, 0, (1.0 - x - y) / y, 0, 0};
    return multiply(kBradford, xyz);
  };
  const std::array<double, 9> from = cone(from_x, from_y), to = cone(to_x, to_y);
  // Each cone response is scaled by the ratio of the whites; equal whites give gains of 1 and an
  // identity result up to rounding.
  const std::array<double, 9> gain = {to[0] / from[0], 0, 0, 0, to[3] / from[3], 0, 0, 0, to[6] / from[6]};
  // The inverse is used unchecked because kBradford is constant, with a determinant of about 1.79.
  return multiply(*inverse(kBradford), multiply(gain, kBradford));
}

constexpr Chromaticities kSrgbChromaticities = {0.3127, 0.3290, 0.640, 0.330, 0.300, 0.600, 0.150, 0.060};

}  // namespace

// Chooses curve and matrix independently: unusable chromaticities still leave the gamma curve in
// place, and a missing or unusable gamma still allows a matrix.
SampleDecoding chunk_decoding(int bit_depth, int colour_channels, std::optional<double> gamma,
                              const std::optional<Chromaticities>& chromaticities, std::string& note) {
  SampleDecoding d;
  note.clear();
  if (gamma && *gamma > 0 && std::isfinite(*gamma)) {
    // The chunk gives the encoding exponent, so decoding uses its reciprocal: 0.45455 becomes
    // about 2.2.
    const double exponent = 1.0 / *gamma;
    const Curve power = [exponent](double v) { return v > 0 ? std::pow(v, exponent) : 0.0; };
    const std::vector<float> t = table_of(bit_depth, power);
    d.tables = {t, t, t};
    d.curves = {power, power, power};
  } else {
    const std::vector<float> srgb = table_of(bit_depth, srgb_to_linear);
    d.tables = {srgb, srgb, srgb};
    d.curves = {srgb_to_linear, srgb_to_linear, srgb_to_linear};
  }
  // Grey data has three equal channels, and the matrix maps white to white, so it would change
  // nothing there.
  if (!chromaticities || colour_channels != 3) return d;
  const auto to_xyz = rgb_to_xyz(*chromaticities);
  const auto srgb_to_xyz = rgb_to_xyz(kSrgbChromaticities);
  if (!to_xyz || !srgb_to_xyz) {
    note = "the cHRM chunk describes no colour space; sRGB primaries are assumed";
    return d;
  }
  const Chromaticities& c = *chromaticities;
  // From right to left: file RGB to XYZ, then its white moved to sRGB's. Without the second step,
  // file white would come out tinted.
  const std::array<double, 9> adapted =
      multiply(adaptation(c[0], c[1], kSrgbChromaticities[0], kSrgbChromaticities[1]), *to_xyz);
  d.matrix = multiply(*inverse(*srgb_to_xyz), adapted);
  d.has_matrix = true;
  // sRGB's own chromaticities, as written to 1e-5, need no matrix (and keep
  // identical inputs bit-identical).
  bool identity = true;
  for (int i = 0; i < 9; ++i) identity &= std::fabs(d.matrix[i] - (i % 4 == 0 ? 1.0 : 0.0)) < 2e-4;
  if (identity) d.has_matrix = false;
  return d;
}

namespace {

double bt709_to_linear(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45); }

// Both HDR curves put their reference white (203 cd/m^2 on a PQ display, an
// HLG signal of 0.75) at 1.0, where SDR white sits; highlights go above it.
constexpr double kPqReferenceNits = 203.0;
constexpr double kHlgReferenceWhite = 0.26496256;  // scene light at HLG signal 0.75

// A signal of 1 gives 10000 / 203, about 49.3. The inner clamp maps the lowest signals to 0
// instead of taking a root of a negative number.
double pq_to_linear(double v) {
  const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
  const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
  const double p = std::pow(std::max(v, 0.0), 1.0 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1) * (10000.0 / kPqReferenceNits);
}

// The branches meet at 0.5, where scene light is 1/12. A signal of 1 gives about 3.77; no display
// rendering is applied.
double hlg_to_linear(double v) {
  const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a);
  const double scene = v <= 0.5 ? v * v / 3.0 : (std::exp((v - c) / a) + b) / 12.0;
  return scene / kHlgReferenceWhite;
}

}  // namespace

std::optional<SampleDecoding> cicp_decoding(int bit_depth, int colour_channels, int primaries, int transfer,
                                            int matrix, int full_range) {
  if (matrix != 0 || full_range != 1) return std::nullopt;
  Chromaticities c;
  switch (primaries) {
    case 1: c = kSrgbChromaticities; break;
    case 9: c = {0.3127, 0.3290, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046}; break;
    case 12: c = {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}; break;
    default: return std::nullopt;
  }
  Curve curve;
  switch (transfer) {
    case 1: case 6: case 14: case 15: curve = bt709_to_linear; break;
    case 8: curve = [](double v) { return v; }; break;
    case 13: curve = srgb_to_linear; break;
    case 16: curve = pq_to_linear; break;
    case 18: curve = hlg_to_linear; break;
    default: return std::nullopt;
  }
  std::string note;
  std::optional<Chromaticities> chromaticities;
  // Left empty for sRGB's own primaries, so chunk_decoding returns before it builds a matrix.
  if (primaries != 1) chromaticities = c;
  // Only the matrix and its flag survive from this call; the sRGB tables and curves it makes are
  // overwritten below.
  SampleDecoding d = chunk_decoding(bit_depth, colour_channels, std::nullopt, chromaticities, note);
  const std::vector<float> t = table_of(bit_depth, curve);
  d.tables = {t, t, t};
  d.curves = {curve, curve, curve};
  return d;
}

// The copy keeps curves and matrix, which do not depend on depth; only the tables change. Full
// scale stays at 1.0: code 255 at 8 bits reads like 65535 at 16.
SampleDecoding decoding_at_depth(const SampleDecoding& decoding, int bit_depth) {
  SampleDecoding out = decoding;
  const size_t codes = size_t{1} << bit_depth;
  const double max_code = static_cast<double>(codes - 1);
  for (int c = 0; c < 3; ++c) {
    out.tables[c].resize(codes);
    for (size_t v = 0; v < codes; ++v) out.tables[c][v] = static_cast<float>(decoding.curves[c](v / max_code));
  }
  return out;
}

// Compares the final linear values, matrix included, at 17 x 17 x 17 combinations of channels.
// Channels are varied together because a matrix mixes them, so grey steps alone could hide
// different primaries.
bool decodings_equivalent(const SampleDecoding& a, const SampleDecoding& b) {
  auto linear = [](const SampleDecoding& d, const std::array<double, 3>& v) {
    std::array<double, 3> rgb;
    for (int c = 0; c < 3; ++c) rgb[c] = d.curves[c](v[c]);
    if (!d.has_matrix) return rgb;
    const std::array<double, 9>& m = d.matrix;
    return std::array<double, 3>{m[0] * rgb[0] + m[1] * rgb[1] + m[2] * rgb[2],
                                 m[3] * rgb[0] + m[4] * rgb[1] + m[5] * rgb[2],
                                 m[6] * rgb[0] + m[7] * rgb[1] + m[8] * rgb[2]};
  };
  constexpr int STEPS = 16;
  for (int i = 0; i <= STEPS; ++i) {
    for (int j = 0; j <= STEPS; ++j) {
      for (int k = 0; k <= STEPS; ++k) {
        const std::array<double, 3> v{double(i) / STEPS, double(j) / STEPS, double(k) / STEPS};
        const std::array<double, 3> la = linear(a, v), lb = linear(b, v);
        for (int c = 0; c < 3; ++c) {
          // Written as a negated <= so that a NaN on either side counts as a difference.
          if (!(std::fabs(la[c] - lb[c]) <= EQUIVALENT_DECODING_TOLERANCE)) return false;
        }
      }
    }
  }
  return true;
}
