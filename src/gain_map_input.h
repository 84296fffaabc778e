// A gain-map request carried by the encoder options: a second image plus the
// ISO 21496-1 parameters that turn the base image into an alternate rendition.
// The options own it and deep-copy it with themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "color_encoding.h"

namespace trovex {

// ISO 21496-1 parameters; per-channel fields are indexed by channel 0..2 and
// fractions are numerator/denominator pairs. The numerators of the minimum,
// maximum and both offsets are signed and kept as two's-complement words.
struct GainMapMetadata {
  std::array<uint32_t, 3> gain_map_min_n{};
  std::array<uint32_t, 3> gain_map_min_d{};
  std::array<uint32_t, 3> gain_map_max_n{};
  std::array<uint32_t, 3> gain_map_max_d{};
  std::array<uint32_t, 3> gamma_n{};
  std::array<uint32_t, 3> gamma_d{};
  std::array<uint32_t, 3> base_offset_n{};
  std::array<uint32_t, 3> base_offset_d{};
  std::array<uint32_t, 3> alternate_offset_n{};
  std::array<uint32_t, 3> alternate_offset_d{};
  uint32_t base_hdr_headroom_n = 0;
  uint32_t base_hdr_headroom_d = 0;
  uint32_t alternate_hdr_headroom_n = 0;
  uint32_t alternate_hdr_headroom_d = 0;
  bool backward_direction = false;
  bool use_base_colour_space = false;
};

struct GainMapInput {
  // ICC profile of the alternate rendition; when present it must not be empty.
  std::optional<std::vector<uint8_t>> alternate_icc;
  // Distance for the gain-map image; absent: derived from the base encode.
  std::optional<float> distance;
  // Colour encoding of the gain-map image itself.
  ColorEncoding color_encoding;
  // Colour encoding of the alternate rendition.
  std::optional<ColorEncoding> alternate_color_encoding;
  // 0 grey 8-bit, 1 RGB 8-bit, 2 grey 16-bit, 3 RGB 16-bit.
  uint8_t layout = 0;
  // Significant bits of the 16-bit layouts: 8, 10, 12 or 16.
  uint8_t bit_depth = 8;
  // Interleaved, row-major samples: bytes for layouts 0 and 1, 16-bit values
  // for layouts 2 and 3.
  std::variant<std::vector<uint8_t>, std::vector<uint16_t>> samples;
  uint64_t width = 0;
  uint64_t height = 0;
  GainMapMetadata metadata;
  // Encode the gain-map image losslessly.
  bool lossless = false;
};

}  // namespace trovex
