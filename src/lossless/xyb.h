// Three integer planes as an exact reference-only modular frame, in the
// reversible YCoCg form (the lifting form, RCT type 6):
//   Co = R - B, t = B + (Co >> 1), Cg = G - t, Y = t + (Cg >> 1)
// with arithmetic shifts and wrapping 32-bit sums. The frame stays in a
// reference slot and is shown later through patches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoder_options.h"
#include "image.h"

namespace trovex {

struct BitWriter;
struct LossySettings;
class ThreadPool;
struct WorkerScratch;

// The Y, Co, Cg planes of the three source planes (R, G, B), each at least
// width x height samples; or the allocation error.
Fallible<Image3> ycocg_planes(std::span<const int32_t> first, std::span<const int32_t> second,
                              std::span<const int32_t> third, size_t width, size_t height);

// The tier such a frame is coded at: Medium below it, Slow above it.
SpeedTier ycocg_frame_tier(SpeedTier speed);

// Appends the reference-only frame (saved in `save_slot`) to `writer`, coded
// on `pool` when one is given, else on the settings' own (the bytes do not
// depend on it). The working planes are image-sized: when they cannot be
// allocated nothing is written and the allocation error is returned, so a
// caller never takes a missing frame for a written one.
std::optional<EncodeError> encode_ycocg_planes_modular(std::span<const int32_t> first,
                                                       std::span<const int32_t> second,
                                                       std::span<const int32_t> third, size_t width,
                                                       size_t height, const AlphaPlane* alpha, SpeedTier speed,
                                                       LossySettings& settings, WorkerScratch& scratch,
                                                       uint32_t save_slot, BitWriter& writer,
                                                       ThreadPool* pool = nullptr);

// An all-zero plane of the template's sample kind (and, for 16-bit
// samples, bit depth) with `count` samples; absent stays absent.
std::optional<AlphaPlane> alpha_plane_zeroed_like(const AlphaPlane* templ, size_t count);

}  // namespace trovex
