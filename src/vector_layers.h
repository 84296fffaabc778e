// Vector layers: an image of a few flat colours with anti-aliased edges
// split into a base whose explained edge pixels take a flat colour (hard
// edges) and a layer holding, at each anti-aliased pixel, the edge's
// foreground colour with its coverage quantised to a few levels as alpha.
// Both are coded losslessly, the layer blended over the base.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "encoder_options.h"

namespace trovex {

struct VectorLayers {
  std::vector<uint8_t> base;   // interleaved RGB
  std::vector<uint8_t> layer;  // interleaved RGB
  std::vector<uint8_t> mask;   // the layer's alpha
};

// None when the image (interleaved 8-bit RGB, width x height) is not a
// flat-colour picture: under 4096 pixels, mostly not flat, more than 32768
// flat colours, under 85 % of pixels in the palette, or too many edge or
// unexplained pixels. `levels` (1..255) is the number of coverage levels.
std::optional<VectorLayers> build_vector_layers(std::span<const uint8_t> pixels, uint64_t width, uint64_t height,
                                                uint32_t levels);

// The index of the largest of counts[0..n), the last when several are equal;
// none for n = 0.
std::optional<uint64_t> index_of_last_max(uint64_t n, std::span<const uint64_t> counts);

// An estimate of the lossy file size in bytes of an 8-bit RGB image at
// `distance`, from its neighbour differences.
double estimate_lossy_size_rgb8(std::span<const uint8_t> pixels, uint64_t width, uint64_t height, float distance);

// The colour count of the vector trial at distance d: 15 / max(d, 0.01),
// halves away from zero, clamped to 1..255.
uint32_t vector_trial_colours(float distance);

// The colour count of the vector trial's one retry after a first file of
// base_bytes + layer_bytes over `bound` (bound above base_bytes):
// t = ((log2 max(n, 1) + 1) / 5) ((bound - base) / max(layer, 1)),
// floor(2^(5 max(t, 0) - 1)) clamped to 1..n; 0 (no retry) unless it lies in
// [the count at twice the distance, n).
uint32_t vector_trial_retry_colours(uint32_t n, double bound, uint64_t base_bytes, uint64_t layer_bytes,
                                    float distance);

struct LayeredEncoding {
  std::vector<uint8_t> bytes;
  uint64_t base_frame_bytes = 0;
  uint64_t layer_frame_bytes = 0;  // 0 without a second frame
};

// The tier both frames of the layers are coded at: Slow for ExtraSlow,
// Medium for every other tier.
SpeedTier layered_frame_tier(SpeedTier options_tier);

// The file of the layers: a lossless codestream of the base frame and, when
// the mask is not all zero, the layer blended over it by the mask (the image
// declares an 8-bit alpha channel, opaque in the base), in the container when
// the options carry metadata or a gain map.
std::variant<LayeredEncoding, EncodeError> encode_layered_candidate(const VectorLayers& layers, uint64_t width,
                                                                    uint64_t height, const EncoderOptions& options);

}  // namespace trovex
