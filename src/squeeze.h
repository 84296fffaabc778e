// The squeeze transform: each step halves one dimension of a range of
// channels, keeping the rounded average of every pair of samples in place and
// storing the pair's difference, less a smooth-tendency prediction, in a new
// residual channel. The arithmetic matches the decoder's inverse exactly.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace trovex {

// One channel of a modular image; samples are row-major with stride width.
struct ModularChannel {
  std::vector<int32_t> samples;
  uint64_t width = 0;
  uint64_t height = 0;
  int32_t hshift = 0;
  int32_t vshift = 0;
};

// One squeeze step, in the field order of the transform descriptor.
struct SqueezeParams {
  uint64_t begin_c = 0;
  uint64_t num_c = 0;
  uint8_t horizontal = 0;  // 1 halves the width, 0 the height
  uint8_t in_place = 0;    // 1 inserts residuals after the range, 0 appends them

  bool operator==(const SqueezeParams&) const = default;
};

inline constexpr uint64_t SQUEEZE_NO_LIMIT = std::numeric_limits<uint64_t>::max();

// The default step list for channels 0 .. num_channels - 1 of width x height:
// horizontal then vertical halvings while a side exceeds 8.
std::vector<SqueezeParams> default_squeeze_params(uint64_t width, uint64_t height,
                                                  uint64_t num_channels, uint64_t max_iterations);

// The lossy route's list: chroma (channels 1, 2) halved both ways with their
// residuals appended at the end, then the default list for three channels.
// Built ahead for the lossy modular route (lossless/squeeze/quantize).
std::vector<SqueezeParams> lossy_squeeze_params(uint64_t width, uint64_t height);

// The predicted difference of a pair from the previous sample, the pair's
// average and the next average.
int64_t smooth_tendency(int64_t prev, int64_t avg, int64_t next);

// Applies one step to the image in place; the image grows by num_c channels.
void squeeze_step(std::vector<ModularChannel>& image, const SqueezeParams& step);

}  // namespace trovex
