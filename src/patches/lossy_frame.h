// Patches drawn by a lossy frame: what each reference slot holds as a
// decoder sees it (XYB floats, the slot saved before the colour transform),
// the entries that draw from those slots, and the decoder's blending of them.
// Blended forwards, they rebuild the picture a decoder shows; undone
// backwards, they leave the residual the lossy frame codes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "frame/vardct.h"
#include "image.h"
#include "patches.h"

namespace trovex {

class Ssimulacra2Reference;

struct FramePatches {
  std::vector<PatchEntry> entries;
  // The XYB samples of every slot an entry draws from (width 0: unused).
  std::array<XybPlanes, 4> references;
  // The planes the frame codes when the caller made them itself (patches
  // that multiply cannot be taken out by the frame); none: patch_residual.
  std::optional<XybPlanes> coded;
};

// The XYB samples a decoder rebuilds from the integer channels of a modular
// frame of an XYB image: Y = channel 0 / y_scale, X = channel 1 / x_scale,
// B = (channel 0 + channel 2) / b_scale (the decoder adds the integers
// before it scales them). Planes are width x height, row by row.
XybPlanes xyb_of_modular_channels(std::span<const int32_t> ch0, std::span<const int32_t> ch1,
                                  std::span<const int32_t> ch2, uint64_t width, uint64_t height, float y_scale,
                                  float x_scale, float b_scale);

// An internal error unless every entry draws from a filled slot, lies inside
// its reference and, at every position, inside the width x height frame.
void check_frame_patches(const FramePatches& patches, uint64_t width, uint64_t height);

// Blends the patches into `image` as a decoder does: entry after entry,
// position after position; replace copies the reference, add adds it,
// multiply multiplies by it.
void blend_patches(const FramePatches& patches, XybPlanes& image);

// What the frame codes so that blending the patches over its decoded picture
// gives `image` back: every add patch subtracted (in the reverse of the
// decoder's order), and 0 wherever a replace patch covers the pixel. A
// multiply patch cannot be undone: an internal error.
XybPlanes patch_residual(const XybPlanes& image, const FramePatches& patches);

// What taking the patches out of a frame's own samples overwrote: the
// pixels any patch covers (a bit per pixel, row by row) and their samples
// before, plane by plane in that order.
struct CoveredSamples {
  std::vector<uint64_t> covered;
  std::array<std::vector<float>, 3> samples;
};

// patch_residual made where `image` lies (the same values), for a caller
// that needs the samples back only later and would rather not hold a copy.
CoveredSamples take_patches_out(XybPlanes& image, const FramePatches& patches);

// Puts plane c's samples back exactly as they were and releases them from
// `kept`; a plane already put back is left as it is.
void put_back_covered(XybPlanes& image, CoveredSamples& kept, size_t c);

struct WorkerScratch;
class ThreadPool;

// The reference frames a lossy frame's patches draw from, coded and ready to
// go ahead of it, and the patches themselves.
struct LossyPatchSources {
  BitWriter reference_frames;
  FramePatches patches;
  std::vector<ReferenceFrameUse> frames;  // one per frame, in the order written
};

// The glyphs of the frame's planes at distance d (find_lossy_glyphs) as one
// exact reference frame in slot 2 (with an all-zero alpha channel when the
// image has one) and their add patches; none when the search declines. The
// reference frame is coded with the encode's lossy settings `lossy`, on
// `pool` when one is given, else on the calling thread alone.
std::optional<LossyPatchSources> lossy_glyph_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                     bool has_alpha, WorkerScratch& scratch,
                                                     const LossySettings& lossy, ThreadPool* pool = nullptr);

// The repeated 16 x 16 and 8 x 8 tiles of the frame's planes
// (build_tile_patches; tiles within the tolerances of scale clamp(d, 0.5, 2)
// in the tiers that allow approximate tiles, exact ones below) as replace patches of one reference
// picture, or none when they cover less than 3 % of the frame. The picture
// is coded as a lossy reference-only frame at 0.45 d in slot 3, or, when it
// is at most 256 pixels a side and that is smaller, exactly as the palette
// reference frame in slot 2 (never with `palette_allowed` clear: slot 2 is
// then taken). A frame with alpha gives its reference an all-zero alpha.
// `cv_judge_primary` (the encode's settings) goes into the plan of every
// lossy reference frame here, as into the main frame's; so do the encode's
// lossy settings `lossy`, whose quant biases the image metadata gives a
// decoder for every frame. The tile search and the lossy reference frame run
// on `pool` when one is given (the encode's; the tiles found do not depend
// on its thread count).
std::optional<LossyPatchSources> lossy_tile_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                    bool has_alpha, bool palette_allowed, WorkerScratch& scratch,
                                                    const LossySettings& lossy, bool cv_judge_primary = false,
                                                    ThreadPool* pool = nullptr);

// The glyphs and the tiles together: the repeated tiles of what is left once
// the glyphs are taken out (lossy reference in slot 3, lossy_tile_sources
// without the palette frame, whose slot the glyphs hold) are drawn first,
// then the glyphs are added over them; the glyph frame goes ahead of the
// tile frame. None when that picture has no tiles worth patching. `pool`
// as for lossy_tile_sources.
std::optional<LossyPatchSources> glyphs_over_tiles(const XybPlanes& image, const LossyPatchSources& glyphs,
                                                   float distance, SpeedTier tier, bool has_alpha,
                                                   WorkerScratch& scratch, const LossySettings& lossy,
                                                   bool cv_judge_primary = false, ThreadPool* pool = nullptr);

// lossy_glyph_sources and, when it finds glyphs, glyphs_over_tiles on them:
// the same candidates. With a pool of two threads or more, on a picture of
// up to 1 MP, the glyphs' reference frame is coded beside the tile search
// under the glyphs.
struct GlyphCandidates {
  std::optional<LossyPatchSources> glyphs;
  std::optional<LossyPatchSources> glyphs_over_tiles;
};
GlyphCandidates lossy_glyph_candidates(const XybPlanes& image, float distance, SpeedTier tier, bool has_alpha,
                                       WorkerScratch& scratch, const LossySettings& lossy, bool cv_judge_primary,
                                       ThreadPool* pool);

// The lattice of the frame's planes (detect_lattice_layers), none without
// one. Its mean cell: one exact reference frame of the cell in slot 2 and one
// add patch that draws it at every cell of the grid. Its modulated cell: the
// frame codes the cells' amplitudes, a multiply patch at every cell takes
// them times the exact basis cell (slot 2), and a lossy reference-only frame
// at distance d of the rest of the picture (slot 3) is added over the whole
// frame. The mean-cell sources come first. The lossy frame's plan carries
// `cv_judge_primary` and the encode's lossy settings as lossy_tile_sources;
// the exact cell frames are coded with those settings. The lattice search
// and the frames run on `pool` when one is given (the encode's; the result
// does not depend on its thread count), else on the calling thread alone.
std::vector<LossyPatchSources> lossy_lattice_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                     bool has_alpha, WorkerScratch& scratch,
                                                     const LossySettings& lossy, bool cv_judge_primary = false,
                                                     ThreadPool* pool = nullptr);

// The SSIMULACRA2 score of a frame's reconstruction against the planes it
// was coded from (both XYB, taken to linear RGB); none when the metric does
// not take pictures of that size. The reconstruction's planes are taken to
// linear RGB where they lie: a caller done with them moves them in. With a
// pool (the encode's) and the calling participant's scratch, the work runs
// on the pool; the score does not depend on it.
std::optional<double> reconstruction_score(const XybPlanes& source, XybPlanes reconstruction,
                                           ThreadPool* pool = nullptr, WorkerScratch* scratch = nullptr);

// The source's half of reconstruction_score, for scoring several
// reconstructions of one source: its prepared reference (none when the
// metric does not take pictures of that size), and the score of a
// reconstruction against it, the value reconstruction_score gives.
std::shared_ptr<const Ssimulacra2Reference> reconstruction_score_reference(const XybPlanes& source,
                                                                           ThreadPool* pool = nullptr,
                                                                           WorkerScratch* scratch = nullptr);
std::optional<double> reconstruction_score(const std::shared_ptr<const Ssimulacra2Reference>& reference,
                                           XybPlanes reconstruction, ThreadPool* pool = nullptr,
                                           WorkerScratch* scratch = nullptr);

}  // namespace trovex
