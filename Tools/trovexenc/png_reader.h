// Reads the first image of a PNG file with palette and transparency expansion:
// palettes become RGB or RGBA, a transparency chunk becomes an alpha channel,
// samples below 8 bits become 8 bits; 16-bit samples stay 16-bit and come out
// in the machine's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/png_limits.h"

namespace trovexenc {

enum class PngColorType { Grayscale, Rgb, GrayscaleAlpha, Rgba };

const char* png_color_type_name(PngColorType type);
size_t png_channel_count(PngColorType type);

// Coding-independent code points (the cICP chunk).
struct CodePoints {
  uint8_t primaries = 0;
  uint8_t transfer = 0;
  uint8_t matrix = 0;
  uint8_t full_range = 0;
};

// Zero-filled sample memory; pages are committed as rows are decoded, so a
// header that promises more rows than the file holds costs little.
// The colour chunks that describe the samples without a profile: sRGB (the
// samples are sRGB, whatever gAMA and cHRM say), gAMA and cHRM. Values are as
// stored, in units of 1/100000.
struct PngColorChunks {
  bool srgb = false;
  std::optional<uint32_t> gamma;  // encoding exponent; 45455 is "gamma 2.2"
  // White x, y; red x, y; green x, y; blue x, y.
  std::optional<std::array<uint32_t, 8>> chromaticities;
};

struct SampleBuffer {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> data;
  size_t bytes = 0;
};

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PngColorType color_type = PngColorType::Rgb;
  uint32_t bit_depth = 8;  // 8 or 16
  std::optional<std::vector<uint8_t>> icc_profile;
  std::optional<CodePoints> cicp;
  PngColorChunks color_chunks;
  // width × height × channels samples, rows back to back: bytes for 8-bit
  // images, native-order 16-bit values for 16-bit images.
  SampleBuffer samples;

  size_t sample_count() const { return samples.bytes / (bit_depth / 8); }
};

// Memory the reader may take in one allocation (one chunk, one row).
inline constexpr size_t PNG_CHUNK_MEMORY_LIMIT = size_t{64} << 20;
// Largest decoded image, in bytes (shared with the other tools).
inline constexpr size_t PNG_MAX_IMAGE_BYTES = png_limits::MAX_IMAGE_BYTES;

// The outcome of read_png: the image, or the full error message.
struct PngReadResult {
  std::optional<PngImage> image;
  std::string error;
};

// Reads `path`. Error messages: "cannot open {path}: {os error}",
// "cannot read PNG {path}: {reason}", "PNG is too large",
// "cannot decode PNG {path}: {reason}".
PngReadResult read_png(const std::string& path);

}  // namespace trovexenc
