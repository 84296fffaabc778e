// Input preparation: from the caller's interleaved samples to the planes the
// coding routes take.
//
// Lossless route: 32-bit integer planes. A grey image has plane 0 of
// width x height samples and planes 1 and 2 of 0 x 0; a colour image has three
// width x height planes holding Y, Co and Cg (YCoCg-R), and alpha travels as
// its own AlphaPlane. Samples are clamped to the image's bit depth and the
// optional near-lossless snapping is applied before the colour transform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "encode_image.h"
#include "encoder_options.h"
#include "image.h"

namespace trovex {

// Largest sample value of a depth code: 1023, 4095 or 65535.
uint32_t sample_depth_max(SampleDepth depth);

// Snaps every sample v of every plane, in place, to the multiple of
// 2 * step + 1 nearest to v, capped at `largest`: with t = v + step,
// v becomes min(t - t % (2 * step + 1), largest). Step 0 changes nothing.
void snap_near_lossless(Image3& planes, int32_t largest, uint16_t step);

// YCoCg-R on every pixel of three equal planes, in place (plane 0 R -> Y,
// plane 1 G -> Co, plane 2 B -> Cg): Co = R - B; t = B + (Co >> 1);
// Cg = G - t; Y = t + (Cg >> 1), arithmetic shifts.
void ycocg_r_forward(Image3& planes);

// Zero-filled 32-bit planes of the given (width, height) sizes, made in order
// 0, 1, 2. A plane whose sample count overflows or reaches 2^62 gives
// AllocationFailed with the largest u64 as byte count; a failed allocation
// gives AllocationFailed with 4 x width x height; both carry that plane's
// width and height. Empty planes allocate nothing.
Fallible<Image3> alloc_image3_zeroed(const std::array<std::pair<size_t, size_t>, 3>& sizes);

// A 16-bit alpha plane with every sample clamped to the depth code's largest
// value, carrying the code's bit depth (10, 12 or 16).
AlphaPlane alpha_plane_u16_clamped(std::span<const uint16_t> alpha, SampleDepth depth);

// `count` bytes, all equal to `fill` (0 or 255).
std::vector<uint8_t> alloc_filled_bytes(uint8_t fill, size_t count);

// What the lossless driver takes: the planes and the alpha plane, if any.
struct LosslessPlanes {
  Image3 planes;
  std::optional<AlphaPlane> alpha;
};

// The lossless colour planes of 8-bit RGB (has_alpha false) or RGBA input, up
// to the driver call: the guards (ZeroDimensions; DimensionsTooLarge when the
// buffer's byte size does not fit a signed 64-bit integer; BufferSizeMismatch;
// DimensionsTooLarge for a side of 2^30 or more; InvalidDistance), the planes
// R, G, B and the alpha buffer, near-lossless snapping of the colour planes
// with largest value 255, then YCoCg-R.
Fallible<LosslessPlanes> lossless_rgb_planes8(const uint8_t* samples, size_t length,
                                              uint64_t width, uint64_t height, bool has_alpha,
                                              float distance, uint16_t near_lossless);

// The same for 16-bit samples of a depth code: every sample, alpha included,
// is clamped to the code's largest value M, and snapping uses M.
Fallible<LosslessPlanes> lossless_rgb_planes16(const uint16_t* samples, size_t length,
                                               uint64_t width, uint64_t height, bool has_alpha,
                                               SampleDepth depth, float distance,
                                               uint16_t near_lossless);

// Grey lossless planes of 8-bit samples (width x height of them): plane 0
// holds the samples, planes 1 and 2 are empty; snapped with largest value 255.
Fallible<Image3> lossless_gray_planes8(std::span<const uint8_t> samples, uint64_t width,
                                       uint64_t height, uint16_t near_lossless);

// Grey lossless planes of 16-bit samples: clamped to 1023 for depth code 1 and
// 4095 for code 2, copied unchanged for code 3; then snapped with the code's
// largest value.
Fallible<Image3> lossless_gray_planes16(std::span<const uint16_t> samples, uint64_t width,
                                        uint64_t height, SampleDepth depth, uint16_t near_lossless = 0);

}  // namespace trovex
