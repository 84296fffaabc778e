// The block-shape search of a DC group: which transform covers each 8x8
// block and with which quantiser byte, chosen by estimated rate and
// distortion. The driver runs its passes in a fixed order over row bands of
// the group (leaf-first choice of 8x8 .. 32x32 shapes, then the merged
// quantiser bytes of multi-block transforms) and checks after every pass that
// the map is a tiling: every block covered exactly once, each transform's
// first block marked, no transform across a 256-pixel group line.
//
// Output never depends on the thread count: the band partition follows the
// group's size alone, and each band writes only its own rows.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adaptive_quant.h"
#include "color_correlation.h"
#include "encoder_options.h"
#include "frame/metadata.h"
#include "image.h"

namespace trovex {

struct Image3;
struct LossySettings;
class ThreadPool;
struct WorkerScratch;
struct RatePrices;
struct QuantMatrixSet;

// A single transform proposed for a small rectangle of blocks, with the
// quantiser byte of all its blocks.
struct RegionDecision {
  std::array<uint8_t, 16> grid{};
  uint64_t x = 0, y = 0, w = 0, h = 0;
  float gain = 0.0f;
  uint8_t code = 0;
  uint8_t quant = 0;
};

// A layout the search worked out for a rectangle of blocks but left for a
// later judge: transforms {x, code, y} placed relative to the rectangle
// {x, y, width, height} (blocks), which they tile exactly.
struct LayoutAlternative {
  std::vector<std::array<uint64_t, 3>> placements;
  uint64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LayoutAlternative&) const = default;
};

// Whether the block rectangle [x, x + w) x [y, y + h) of the map holds only
// whole transforms: none of its transforms reaches out of it and none from
// outside reaches in. Only such a rectangle may be given another layout.
bool layout_rect_is_closed(const AcStrategyMap& map, uint64_t x, uint64_t y, uint64_t w, uint64_t h);

// Where `proposed` (a tiling of the same size) differs from `current`, its
// layout as alternatives: around each changed block (row-major) the smallest
// rectangle that holds whole transforms of both maps, kept when it lies in
// one 256-pixel group and meets no rectangle found before; the alternatives
// never overlap.
std::vector<LayoutAlternative> layout_alternatives(const AcStrategyMap& current, const AcStrategyMap& proposed);

// What one selection call works on (besides the map and the quantiser
// field it rewrites).
struct SelectionRequest {
  const LossySettings* settings = nullptr;
  const Image3* image = nullptr;  // the whole frame's XYB planes
  const CflMaps* cfl = nullptr;   // the group's chroma-from-luma tiles
  uint64_t x0 = 0, y0 = 0;        // pixel origin of the group
  uint32_t level = 2;             // X matrix level: weight 1.25^(level - 2)
  float distance = 1.0f;
  float quant_scale = 1.0f;       // quantiser byte -> quantiser value
  size_t threads = 1;             // most parallel band jobs
  ThreadPool* pool = nullptr;     // where the band jobs run (the settings' pool when null)
  bool trial = false;
  // The group's prices from a trial pass (final pass only).
  std::shared_ptr<const RatePrices> prices;
  // The matrix set the frame signals (null: the defaults): every candidate
  // is priced with its weights.
  const QuantMatrixSet* matrices = nullptr;
  // The frame signals the alternate matrix set: the reconstruction costs
  // add the colour-edge term (colour_edge_weight).
  bool alternate_matrices = false;
  // From 0.8 on, with the alternate set, the pair variants of the
  // reconstruction check run in their strict mode. No step of the encoder
  // derives this level (the frame's content analysis sets the alternate set's
  // switch, never a level), so it stays 0 and the strict mode off.
  float override_level = 0.0f;
  // Where the tier leaves the bounded layout search's result to the
  // perceptual loop (its pair-block flag), the search runs on a copy of the
  // layout and its changes are appended here as alternatives, in the
  // group's block coordinates; null: they are dropped.
  std::vector<LayoutAlternative>* alternatives = nullptr;
};

// The most bands of a group of ysize block rows: one per 32 block rows,
// 1 .. 8. Derived from the size alone so that bytes never follow threads.
uint64_t selection_band_limit(uint64_t ysize);

// Row bands (first row, end row) of a group of ysize block rows: one band
// below 8 rows or for max_bands < 2; else cuts at floor(i ysize / max_bands)
// rounded down to a multiple of 4, empty bands skipped.
std::vector<std::pair<uint64_t, uint64_t>> selection_bands(uint64_t ysize, uint64_t max_bands);

// Why `map` is not a tiling of its group (empty when it is): a covered
// block without its transform, a transform not whole, outside the map or
// across a 256-pixel line.
std::string strategy_tiling_problem(const AcStrategyMap& map);

// Turns every block of a transform that is not whole (partly overwritten,
// leaving the map or crossing a group line) into its own 8x8 DCT, keeping
// every whole transform. Returns the number of blocks reset.
uint64_t repair_strategy_map(AcStrategyMap& map);

// The merged quantiser byte of every multi-block transform written into
// all the blocks it covers (the rule of merged_block_quant).
void merge_transform_quant(const AcStrategyMap& map, QuantField& field, float distance);

// Chooses the group's map (xsize x ysize blocks, all 8x8 DCT on entry for a
// fresh choice) and rewrites its quantiser field. Returns the gain of the
// passes (0 when the tier or the distance switch the search off, with map and
// field untouched).
float select_ac_strategies(const SelectionRequest& request, WorkerScratch& scratch, QuantField& quant_field,
                           AcStrategyMap& map, std::vector<RegionDecision>& region_decisions,
                           std::vector<uint8_t>& fallback_codes);

// The pairs the reconstruction check coded as two blocks (applied in `map`
// and `quant_field`) are put back as pairs, with their merged quantiser
// byte, when the side-information bits that saves (by the group's metadata
// estimate) outweigh the summed gain of the two-block codings; otherwise
// the two-block codings stay.
void restore_region_pairs(const std::vector<RegionDecision>& decisions, const CflMaps& cfl, float distance,
                          WorkerScratch& scratch, QuantField& quant_field, AcStrategyMap& map);

// The IDENTITY and 2x2 transforms of a group (outside the rectangles of
// `excluded`) are turned back into the codes they replaced (fallback_codes,
// one per block, row-major; 8x8 DCT where it holds none) unless their summed
// gain, as the selection returned it, exceeds the side-information bits that
// turning them back saves times the rate factor; then they stay.
void keep_or_replace_small_transforms(const std::vector<RegionDecision>& excluded,
                                      const std::vector<uint8_t>& fallback_codes, float gain, const CflMaps& cfl,
                                      float distance, WorkerScratch& scratch, const QuantField& quant_field,
                                      AcStrategyMap& map);

// The sample a large group learns its rate prices from: up to 96 of its
// 64x64 tiles lying wholly inside the frame (one from each stratum of the
// tile order, at a hashed place inside it) laid out as a near-square mosaic,
// with their quantiser bytes and chroma-from-luma values. None when the group
// has fewer than four such tiles.
struct TrialMosaic {
  Image3 image;
  QuantField quant_field;
  CflMaps cfl;
};
std::optional<TrialMosaic> trial_mosaic(const Image3& image, uint64_t x0, uint64_t y0, const QuantField& quant_field,
                                        const CflMaps& cfl);

// What a DC group's analysis does with the search: where the tier asks for
// it, a trial pass on a fresh map and a copy of the field (of the group, or
// of its trial mosaic) whose choice the group's rate prices are learned
// from; then the final pass (with those prices) on the group's own map and
// field, the region decisions applied and the IDENTITY and 2x2 blocks kept
// or replaced by their side-information cost.
// map must be the group's size (all 8x8 DCT).
void choose_dc_group_strategies(const SelectionRequest& request, WorkerScratch& scratch, QuantField& quant_field,
                                AcStrategyMap& map);

// The whole frame, DC group by DC group (2048 x 2048 pixels): returns the
// frame's map (ceil(w / 8) x ceil(h / 8) blocks) and rewrites the frame's
// quantiser field of the same size. request.x0, y0 and cfl are ignored: each
// group prices its chroma with its own tiles of `group_cfl` (one entry per
// group, row-major, each the group's size in 64-pixel tiles), or with zero
// tiles (the base correlations alone) where that is null.
AcStrategyMap select_frame_strategies(const SelectionRequest& request, WorkerScratch& scratch,
                                      QuantField& quant_field, const std::vector<CflMaps>* group_cfl = nullptr);

// What a lossy frame that fixes neither its layout nor its quantiser bytes
// chooses at `tier`: the frame's transforms into `map` (its block grid, all
// 8x8 DCT on entry) and its quantiser bytes (one per block, row-major)
// rewritten. `coded` holds the planes the frame transforms; x_qm_scale and
// quant_scale are the frame's, `matrices` the set it signals (null: the
// defaults), b_qm_scale the B channel's matrix level it signals. The band
// jobs run on `pool` (the calling thread alone when null); the choice never
// depends on its size. alternate_matrices: `matrices` is the alternate set
// of a frame with saturated colour edges, whose candidates then pay for the
// colour they lose along those edges. alternatives: where given, receives
// the layout alternatives the search leaves to the perceptual loop (frame
// block coordinates; see SelectionRequest). group_cfl: the first
// chroma-from-luma tiles of every 2048-pixel group (see
// select_frame_strategies; null: zero tiles). chosen: where given, receives
// the map the search chose. rate_price_trial: where the tier has it, each
// group's rate prices come from a trial selection (clear: the final
// selection runs without prices). encode_settings: the encode's lossy
// settings, whose judge, quant biases, seam weights, colour mode and level
// the search takes. Does nothing where the tier or the distance switch the
// search off.
void choose_frame_layout(const LossySettings& encode_settings, const Image3& coded, SpeedTier tier, float distance,
                         uint32_t x_qm_scale, float quant_scale, WorkerScratch& scratch, AcStrategyMap& map,
                         std::vector<uint8_t>& quant_field, const QuantMatrixSet* matrices = nullptr,
                         ThreadPool* pool = nullptr, uint32_t b_qm_scale = 2, bool alternate_matrices = false,
                         std::vector<LayoutAlternative>* alternatives = nullptr,
                         const std::vector<CflMaps>* group_cfl = nullptr, AcStrategyMap* chosen = nullptr,
                         bool rate_price_trial = true);

// Up to four quantiser bytes proposed for the transform whose top-left block
// is (x, y), each with its reconstruction cost.
struct QuantCandidates {
  std::array<uint8_t, 4> quant{};
  std::array<float, 4> cost{};
  uint64_t x = 0, y = 0;
  uint64_t count = 0;
};

// Picks one byte per transform (row-major by top-left block) from its
// candidates, or keeps its current byte where it has none, minimising the
// candidates' costs plus lambda x the estimated bits of coding the bytes as
// differences (a bit model learned from the choice itself, twice), and
// writes the changed bytes over the transforms' blocks.
void choose_quant_values(const AcStrategyMap& map, QuantField& field, const std::vector<QuantCandidates>& records,
                         float distance);

}  // namespace trovex
