// Dots coded as patches: every distinct dot drawn once into a small integer
// reference image (packed on shelves), one patch entry per distinct dot
// with all its positions, the reference frame that carries the image, the
// step that moves a frame's dots out of its spline set into that frame, and
// the selection's pass that prices the kept dots as they will be coded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "frame/vardct.h"
#include "encoder_options.h"
#include "image.h"
#include "patches.h"
#include "splines/select.h"
#include "splines/splines.h"

namespace trovex {

struct LossySettings;

// The reference image of the dots (planes Yq, Xq, Bq) and their entries.
struct DotPatches {
  std::array<std::vector<int32_t>, 3> planes;
  std::vector<PatchEntry> entries;  // one per distinct dot, ascending key
  uint64_t width = 16, height = 1;
};

// Packs the distinct dots of `dots` (one-point records whose keys are in
// `templates`); cells are the template's grid square, or its crop with `use_crop`.
DotPatches build_dot_patches(std::span<const QuantizedSpline> dots, const DotTemplateMap& templates, bool use_crop);

// The coded reference frame of the patches (saved in slot 1) and the bits of
// their dictionary; nothing when the frame could not be coded.
struct DotsFrameBits {
  BitWriter frame;
  float dictionary_bits = 0.0f;
};
std::optional<DotsFrameBits> dots_patch_frame_bits(LossySettings& settings, WorkerScratch& scratch,
                                                   const DotPatches& patches);

// Moves the dots out of `set` (made absent when nothing is left): their
// coded frame goes to `out` and their entries to the end of `patch_entries`.
// The frame of the selection's side data is reused when there is no alpha
// channel; otherwise the dots are coded afresh (with a zero alpha plane).
// A frame that cannot be coded is an error, and then nothing is written and
// no entry is added. When a frame is written and `picture` is given, it
// receives the XYB samples a decoder keeps of that frame (dots_frame_picture).
std::optional<EncodeError> encode_dots_pass(std::optional<SplineSet>& set, std::vector<PatchEntry>& patch_entries,
                                            LossySettings& settings, WorkerScratch& scratch, const AlphaPlane* alpha,
                                            BitWriter& out, XybPlanes* picture = nullptr);

// The XYB samples of the dots frame's integer planes (Yq, Xq, Bq - Yq) as a
// decoder holds them in the dots slot: Y = Yq / 512, X = Xq / 4096,
// B = Bq / 256.
XybPlanes dots_frame_picture(const std::array<std::vector<int32_t>, 3>& planes, uint64_t width, uint64_t height);

struct DotsPassResult {
  float score = 0.0f;
  std::optional<DotSideData> dot_side_data;
};

// Re-prices the kept dots as patches of one reference frame: appearances
// that do not pay are removed (or switched to a paying colour of their own
// candidate), the cheaper of two layouts is coded, the working image is
// rewritten with every dot subtracted as its patch reproduces it, and the
// score is the gain of the blocks under the dots minus the frame's bits.
// Every dot removed leaves the kept list empty and the score 0.
DotsPassResult select_dots_pass(const SplinePricingContext& context, LossySettings& settings,
                                const SplineWorkers& workers, const Image3& source, Image3& working,
                                std::span<const float> block_field, std::vector<QuantizedSpline>& kept,
                                std::vector<float>& gains, std::span<const SplineCandidate> candidates,
                                std::span<const uint64_t> candidate_of, std::span<const uint8_t> patch_mask,
                                const DotTemplateMap& dot_templates);

}  // namespace trovex
