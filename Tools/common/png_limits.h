// The size limits the command-line tools apply to the PNG files they read,
// shared so that every tool accepts and refuses the same images.
#pragma once

#include <cstddef>
#include <cstdint>

namespace png_limits {

// Largest decoded image, in bytes, after palette and transparency expansion.
// A header may declare up to 2^31-1 pixels per side; a larger image is
// refused before any sample memory is taken.
inline constexpr size_t MAX_IMAGE_BYTES = size_t{1} << 30;

// The samples per pixel after palette and transparency expansion, from the
// file's colour type (0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA) and
// whether it has a transparency chunk; 0 for any other colour type.
inline constexpr size_t expanded_channels(int color_type, bool has_transparency_chunk) {
  switch (color_type) {
    case 0: return has_transparency_chunk ? 2 : 1;
    case 4: return 2;
    case 2:
    case 3: return has_transparency_chunk ? 4 : 3;
    case 6: return 4;
    default: return 0;
  }
}

// The bytes per pixel of a decoded image: `channels` samples (after
// expansion) of 8 bits, or 16 for a 16-bit file.
inline constexpr size_t decoded_bytes_per_pixel(size_t channels, int bit_depth) {
  return channels * (bit_depth == 16 ? 2 : 1);
}

// Whether a width x height image of bytes_per_pixel (1..8) bytes per pixel
// stays within MAX_IMAGE_BYTES.
inline constexpr bool decoded_size_fits(uint64_t width, uint64_t height, size_t bytes_per_pixel) {
  if (width > MAX_IMAGE_BYTES / bytes_per_pixel) return false;
  const uint64_t row_bytes = width * bytes_per_pixel;
  return row_bytes == 0 || height <= MAX_IMAGE_BYTES / row_bytes;
}

}  // namespace png_limits
