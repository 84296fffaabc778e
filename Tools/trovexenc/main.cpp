// trovexenc: reads one PNG file and writes it as a JPEG XL file.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "command_line.h"
#include "encode_image.h"
#include "encoder_options.h"
#include "output_file.h"
#include "png_reader.h"

namespace trovexenc {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;
constexpr int EXIT_USAGE = 2;

int fail(const std::string& message) {
  std::fprintf(stderr, "trovexenc: %s\n", message.c_str());
  return EXIT_FAILURE_STATUS;
}

struct NamedCode {
  uint8_t cicp;
  uint32_t code;
  const char* name;
};

constexpr NamedCode CICP_PRIMARIES[] = {
    {1, 1, "Bt709"},
    {9, 9, "Bt2020"},
    {12, 11, "Smpte431"},
};

constexpr NamedCode CICP_TRANSFERS[] = {
    {1, 1, "Bt709"},  {6, 1, "Bt709"},  {14, 1, "Bt709"},      {15, 1, "Bt709"},
    {8, 8, "Linear"}, {13, 13, "Srgb"}, {16, 16, "Smpte2084"}, {18, 18, "Hlg"},
};

const NamedCode* find_code(const NamedCode* begin, const NamedCode* end, uint8_t cicp) {
  for (const NamedCode* c = begin; c != end; ++c) {
    if (c->cicp == cicp) return c;
  }
  return nullptr;
}

struct NamedChromaticities {
  uint32_t code;
  const char* name;
  trovex::Chromaticity red, green, blue;
};

constexpr NamedChromaticities KNOWN_PRIMARIES[] = {
    {1, "Bt709", {0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}},
    {9, "Bt2020", {0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}},
    {11, "P3", {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}},
};

struct NamedWhite {
  uint32_t code;
  const char* name;
  trovex::Chromaticity white;
};

constexpr NamedWhite KNOWN_WHITES[] = {
    {1, "D65", {0.3127, 0.3290}},
    {10, "E", {1.0 / 3.0, 1.0 / 3.0}},
    {11, "DCI", {0.314, 0.351}},
};

// cHRM values are stored to 1e-5; writers round the standard ones
// differently, so a named set matches within 1e-3.
bool near(const trovex::Chromaticity& a, const trovex::Chromaticity& b) {
  return std::fabs(a.x - b.x) <= 1e-3 && std::fabs(a.y - b.y) <= 1e-3;
}

// A chromaticity a colour space can be built on.
bool plausible(const trovex::Chromaticity& c) { return c.x >= 0 && c.x <= 1 && c.y > 0 && c.y <= 1; }

// The colour description of a PNG whose gAMA and cHRM chunks alone describe
// its samples: a gamma other than 1 is written as such (1 is linear), and the
// chromaticities by name when they are a known set, else as they are. A gamma
// above 1 cannot be written and counts as absent, as does a cHRM chunk with a
// chromaticity outside the unit square or of zero y. Returns the text of the
// status line, or none when neither chunk is usable.
std::optional<std::string> apply_gamma_and_chromaticities(const PngColorChunks& chunks,
                                                          trovex::ColorEncoding& encoding) {
  std::string transfer_name = "Srgb";
  bool used = false;
  if (chunks.gamma && *chunks.gamma <= 100000) {
    used = true;
    if (*chunks.gamma == 100000) {
      encoding.transfer = 8;
      transfer_name = "Linear";
    } else {
      encoding.gamma = *chunks.gamma / 100000.0;
      char text[32];
      std::snprintf(text, sizeof text, "Gamma %.5f", *encoding.gamma);
      transfer_name = text;
    }
  }
  std::string primaries_name = "Bt709";
  std::string white_name;
  if (chunks.chromaticities) {
    const std::array<uint32_t, 8>& v = *chunks.chromaticities;
    const auto at = [&v](size_t i) { return trovex::Chromaticity{v[i] / 100000.0, v[i + 1] / 100000.0}; };
    const trovex::Chromaticity white = at(0), red = at(2), green = at(4), blue = at(6);
    if (plausible(white) && plausible(red) && plausible(green) && plausible(blue)) {
      used = true;
      encoding.white_point = trovex::CUSTOM_COLOR_CODE;
      encoding.white = white;
      white_name = "custom white";
      for (const NamedWhite& w : KNOWN_WHITES) {
        if (near(white, w.white)) {
          encoding.white_point = w.code;
          white_name = w.code == 1 ? "" : std::string(w.name) + " white";
        }
      }
      encoding.primaries = trovex::CUSTOM_COLOR_CODE;
      encoding.red = red;
      encoding.green = green;
      encoding.blue = blue;
      primaries_name = "Custom";
      for (const NamedChromaticities& p : KNOWN_PRIMARIES) {
        if (near(red, p.red) && near(green, p.green) && near(blue, p.blue)) {
          encoding.primaries = p.code;
          primaries_name = p.name;
        }
      }
    }
  }
  if (!used) return std::nullopt;
  return primaries_name + "/" + transfer_name + (white_name.empty() ? "" : ", " + white_name) +
         " (gAMA/cHRM)";
}

// Fills the colour description of the options from the PNG and returns the
// text of the status line: a usable cICP chunk first, then an ICC profile,
// then an sRGB chunk (which overrides gAMA and cHRM), then gAMA and cHRM,
// else sRGB.
std::string apply_color_description(const PngImage& image, trovex::EncoderOptions& options) {
  if (image.cicp && image.cicp->matrix == 0 && image.cicp->full_range == 1) {
    const NamedCode* primaries =
        find_code(std::begin(CICP_PRIMARIES), std::end(CICP_PRIMARIES), image.cicp->primaries);
    const NamedCode* transfer =
        find_code(std::begin(CICP_TRANSFERS), std::end(CICP_TRANSFERS), image.cicp->transfer);
    if (primaries != nullptr && transfer != nullptr) {
      options.color_encoding = trovex::ColorEncoding{1, 1, transfer->code, primaries->code};
      return std::string(primaries->name) + "/" + transfer->name;
    }
  }
  if (image.icc_profile) {
    options.icc_profile = *image.icc_profile;
    return "ICC profile";
  }
  if (!image.color_chunks.srgb) {
    if (auto description = apply_gamma_and_chromaticities(image.color_chunks, options.color_encoding)) {
      return *description;
    }
  }
  return "sRGB";
}

// A number with exactly three digits after the decimal point.
std::string fixed3(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[400];  // the longest double printed this way has 309 integer digits
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Encodes the image's samples and frees them as soon as the encode reads them
// no more (the lossless route: once its planes are made).
trovex::EncodeResult encode(PngImage& image, const trovex::EncoderOptions& options) {
  using trovex::SampleDepth;
  const uint8_t* bytes = image.samples.data.get();
  const trovex::SamplesRead done = [&image] { image.samples.data.reset(); };
  const size_t count = image.sample_count();
  const uint64_t w = image.width;
  const uint64_t h = image.height;
  if (image.bit_depth == 8) {
    switch (image.color_type) {
      case PngColorType::Grayscale:
        return trovex::encode_gray8(bytes, count, std::nullopt, w, h, options, done);
      case PngColorType::Rgb: return trovex::encode_rgb8(bytes, count, w, h, options, done);
      case PngColorType::GrayscaleAlpha:
        return trovex::encode_gray_alpha8(bytes, count, w, h, options, done);
      case PngColorType::Rgba: return trovex::encode_rgba8(bytes, count, w, h, options, done);
    }
  } else {
    const auto* samples = reinterpret_cast<const uint16_t*>(bytes);
    switch (image.color_type) {
      case PngColorType::Grayscale:
        return trovex::encode_gray16(samples, count, std::nullopt, w, h, options, SampleDepth::Bits16, done);
      case PngColorType::Rgb:
        return trovex::encode_rgb16(samples, count, w, h, false, options, SampleDepth::Bits16, done);
      case PngColorType::GrayscaleAlpha:
        return trovex::encode_gray_alpha16(samples, count, w, h, options, done);
      case PngColorType::Rgba:
        return trovex::encode_rgb16(samples, count, w, h, true, options, SampleDepth::Bits16, done);
    }
  }
  trovex::fatal("decoded PNG layout must be one of the eight dispatched layouts");
}

// Large buffers straight from the system and back to it when freed: the
// allocator's default raises its threshold with every large buffer freed and
// then keeps the memory of later ones (tens of megabytes of a large image's
// learning) for the rest of the run.
void return_large_buffers_to_the_system() {
  constexpr int kLargeBuffer = 256 << 10;
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
}

// A lossy encode allocates and frees its per-stage buffers (planes, levels,
// tokens: up to a few megabytes each for a photo) stage after stage. Up to
// 4 MiB they come from the allocator's heap, which keeps what is freed for
// the next stage instead of handing it back and faulting fresh pages in
// again (a quarter of a photo's page faults); larger buffers still go
// straight to the system and back.
void reuse_stage_buffers() {
  constexpr int kLargeBuffer = 4 << 20;
  constexpr int kKeptTop = 16 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

int run(int argc, char** argv) {
  return_large_buffers_to_the_system();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ParseResult parsed = parse_command_line(args);
  switch (parsed.action) {
    case ParseResult::Action::Version: std::printf("%s\n", VERSION_LINE); return EXIT_OK;
    case ParseResult::Action::Help: std::printf("%s\n", USAGE); return EXIT_OK;
    case ParseResult::Action::Error:
      std::fprintf(stderr, "trovexenc: %s\n\n%s\n", parsed.error.c_str(), USAGE);
      return EXIT_USAGE;
    case ParseResult::Action::Encode: break;
  }
  const CommandLine& cl = parsed.command_line;
  // Writing over the input would lose it; nothing is read or written then.
  if (names_same_file(cl.input(), cl.output())) {
    return fail("cannot write " + cl.output() + ": it is the input file");
  }

  trovex::EncoderOptions options = options_from_command_line(cl);
  if (!options.lossless) reuse_stage_buffers();
  PngReadResult read = read_png(cl.input());
  if (!read.image) return fail(read.error);
  PngImage& image = *read.image;
  const std::string description = apply_color_description(image, options);

  const std::string encoding = options.lossless ? "lossless" : "d" + fixed3(options.distance);
  std::fprintf(stderr, "Read %ux%u %s %u-bit image, %s. Encoding [%s, %s%s]\n", image.width,
               image.height, png_color_type_name(image.color_type), image.bit_depth,
               description.c_str(), encoding.c_str(), trovex::speed_tier_name(options.speed_tier),
               options.progressive ? ", progressive" : "");

  const auto start = std::chrono::steady_clock::now();
  trovex::EncodeResult result = encode(image, options);
  if (!result.ok()) return fail("encoding failed: " + result.error().message());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::vector<uint8_t>& bytes = result.bytes();
  if (auto error = write_file_replacing(cl.output(), bytes)) {
    return fail("cannot write " + cl.output() + ": " + *error);
  }

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const double seconds =
      static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9;
  const double pixels = static_cast<double>(image.width) * static_cast<double>(image.height);
  const double bpp = static_cast<double>(bytes.size()) * 8.0 / pixels;
  const double mps = (pixels / 1e6) / std::max(seconds, 0x1p-52);
  const uint64_t threads = cl.num_threads == 0 ? 1 : cl.num_threads;
  std::fprintf(stderr, "Compressed to %zu bytes (%s bpp). %s MP/s, %llu threads.\n", bytes.size(),
               fixed3(bpp).c_str(), fixed3(mps).c_str(), static_cast<unsigned long long>(threads));
  return EXIT_OK;
}

}  // namespace
}  // namespace trovexenc

int main(int argc, char** argv) {
  try {
    return trovexenc::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "trovexenc: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trovexenc: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "trovexenc: unexpected failure\n");
  }
  return 1;
}
