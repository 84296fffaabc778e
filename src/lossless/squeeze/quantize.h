// The lossy modular route's front half: float planes to integers, the lossy
// squeeze list, and per-channel quantisation factors that grow with the
// distance and shrink for the coarse channels.
//
// Built ahead of the lossy path: the lossy modular route of the frame driver
// (lossy_route 1 and 2) uses this; the lossless route does not.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bit_writer.h"
#include "image.h"
#include "lossless/squeeze/frame.h"
#include "squeeze.h"

namespace trovex {

// The hand-over record to the squeezed-frame encoder. The lossy modular frame
// encoder's own options are not part of this route and are left out here.
struct SqueezedImage {
  std::vector<ModularChannel> channels;
  std::vector<int32_t> factors;  // per channel; 1 for an unchanged channel
  std::vector<SqueezeParams> steps;
  uint32_t epf_iterations = 1;
  float epf_sigma = 0.0f;
  uint64_t width = 0;
  uint64_t height = 0;
  uint8_t mode_flag = 0;
};

inline constexpr float SQUEEZE_COMPONENT_WEIGHTS[3] = {1.265f, 1.704f, 0.546f};

// Quantisation step of a component (0..2) and shift class (0..15).
float squeeze_quant_step(uint32_t component, uint32_t shift_class);

// Rounds sample x scale to the nearest integer (halves away from zero),
// saturating to 32 bits; a value that is not a number gives 0.
void quantize_float_plane(const float* in, int32_t* out, size_t count, float scale);

// v divided by q >= 2 and rounded to the nearest integer, halves away from zero.
int32_t quantize_by_factor(int32_t v, int32_t q);

// No result for an image of at most 8 x 8.
std::optional<SqueezedImage> squeeze_quantize(const Image3& planes, float x);

// The squeezed-frame encoder that the lossy route hands its image to: it
// takes the image over and appends one complete frame to the writer. The
// frame driver binds its tier, settings and pool into it.
using SqueezedFrameEncoder = std::function<void(SqueezedImage&& image, BitWriter& writer)>;

// Runs squeeze_quantize on the XYB planes with the quality scalar x; when it
// yields an image, hands it to `encode_frame` with `writer` and returns true.
// Otherwise (an image of at most 8 x 8) writes nothing and returns false.
bool squeeze_quantize_and_encode(const Image3& planes, float x, const SqueezedFrameEncoder& encode_frame,
                                 BitWriter& writer);

}  // namespace trovex

namespace trovex {

struct AlphaPlane;
struct WorkerScratch;
class ThreadPool;
enum class SpeedTier : uint8_t;

// ---------------------------------------------------------------------------
// The lossy modular frame of codestreams without XYB: the coded planes as
// 16-bit-scale integers, YCoCg for RGB planes, chroma squeezed once more than
// the rest, every squeezed channel divided by a multiplier from the distance,
// its role and its squeeze depth.

enum class ChannelRole : uint8_t { Luma = 0, Chroma = 1, Alpha = 2 };

struct LossyModularInput {
  bool enabled = true;
  uint8_t colour_mode = 2;  // 1: planes Cb, Y, Cr; 2: planes R, G, B (0, XYB, is not this route)
  SpeedTier tier{};
  // Four times the alpha channel's distance; 0 keeps alpha lossless.
  float alpha_term = 0.0f;
  ThreadPool* pool = nullptr;
  const Image3* planes = nullptr;  // samples nominally in [0, 1]
  bool grey = false;
  const AlphaPlane* alpha = nullptr;
  float target_distance = 1.0f;
  const Image3* activity_image = nullptr;  // where the quality factor measures activity
};

// The distance factor t of the route by colour mode (1 or 2), linear between
// the table's points and constant outside them.
float lossy_modular_target_factor(float distance, uint8_t colour_mode);

// The frame's bits, or nothing when the route does not apply (switched off, a
// 32-bit float alpha plane, an image of at most 8 x 8, or a frame the
// squeezed frame encoder does not code).
std::optional<BitWriter> encode_lossy_modular_frame(const LossyModularInput& input, WorkerScratch& scratch);

}  // namespace trovex

namespace trovex {

// The quantised LF image of a VarDCT frame (w x h blocks, planes X, Y, B)
// as a squeezed modular LF frame (the frame writes it with
// encode_squeezed_frame): the planes in the modular form of XYB, squeezed by
// the default steps (at most max(limit, 1) rounds when `limited`), every
// channel quantised by its DC step scaled by 0.6 per squeeze level past the
// first. `dc_steps` are the frame's LF steps of X, Y and B.
// The squeezed and quantised channels (nothing when neither side exceeds 8
// blocks), before they are written.
std::optional<SqueezedFrameParams> squeeze_lf_planes(const Image3& lf_planes, const std::array<float, 3>& dc_steps,
                                                     bool limited, uint32_t limit);

// The X, Y, B planes a decoder rebuilds from those channels.
Image3 decoded_lf_planes(const SqueezedFrameParams& lf);

}  // namespace trovex
