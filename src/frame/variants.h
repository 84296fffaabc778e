// Size estimates of candidate lossy frames. A candidate (the picture its
// main frame codes, the reference frames that go ahead of it, the patches
// and splines it signals) is estimated without coding it whole: a mosaic of
// up to 16 tiles sampled evenly over its picture is coded as a frame, and
// the part of that frame that grows with the area is scaled up to the
// picture's size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "encoder_options.h"
#include "frame/vardct.h"
#include "patches.h"
#include "splines/splines.h"

namespace trovex {

struct WorkerScratch;
class ThreadPool;

// The sampling mosaic of a W x H picture (W, H >= 1): square tiles of the
// power of two at or above clamp(min(W, H) / 2, 8, 128) (cut to the
// picture), nx x ny of them; a quarter of them sampled (1 at least, 16 at
// most) into `columns` x `rows` slots (up to 4 columns; the slots may
// outnumber the samples).
struct VariantMosaic {
  uint64_t width = 0, height = 0;  // the picture's
  uint64_t tile_w = 0, tile_h = 0;
  uint64_t nx = 0, ny = 0;
  uint64_t samples = 0;
  uint64_t columns = 0, rows = 0;
};
VariantMosaic variant_mosaic(uint64_t width, uint64_t height);
// The tile (raster index over nx x ny) that slot k takes: the middle of the
// k-th of columns x rows equal stretches of the tile order.
uint64_t variant_mosaic_tile(const VariantMosaic& m, uint64_t slot);
// The top-left sample of that tile in the picture; the last column and row
// of tiles are pushed inside the picture.
PatchPosition variant_mosaic_corner(const VariantMosaic& m, uint64_t slot);

// One candidate frame and its cached estimate.
struct FrameVariant {
  const XybPlanes* image = nullptr;           // what the main frame codes (after patches and splines)
  const std::vector<int32_t>* alpha = nullptr;  // width x height samples, or none
  uint64_t reference_bits = 0;                // the frames that go ahead of it
  // Matrix set, matrix scale levels and flat-content flag of the main
  // frame, and the patches and splines it signals (null: none).
  const VardctFramePlan* plan = nullptr;
  std::optional<double> estimate;
};

// What the estimate codes with.
struct VariantEstimateContext {
  float distance = 1.0f;
  SpeedTier tier = SpeedTier::Fast;
  std::span<const uint32_t> pass_shifts;
  const NoiseRequest* noise = nullptr;
  const VardctAlphaOptions* alpha_options = nullptr;
  ThreadPool* pool = nullptr;
  // The caller's fixed choices (null: none), as the frame being estimated
  // has them.
  const VardctFrameControls* controls = nullptr;
};

// The estimated bits of the candidate: its reference frames, its patch
// dictionary and splines, 80 bits of noise parameters when the frame asks
// for noise, the mosaic frame's fixed part, and its group sections scaled
// by the picture's area over the mosaic's. Cached in the variant: a second
// call codes nothing. A mosaic that cannot be coded is an error (text),
// nothing cached.
std::variant<double, std::string> estimate_variant_bits(FrameVariant& variant, const VariantEstimateContext& context,
                                                        WorkerScratch& scratch);

// One byte per 8x8 cell of a width x height picture (row-major, ceil(w / 8)
// cells a row): 1 where some position of an entry covers part of the cell
// (with `replace_only`, of an entry that replaces).
std::vector<uint8_t> patch_cell_mask(std::span<const PatchEntry> entries, uint64_t width, uint64_t height,
                                     bool replace_only);

// Whether the first spline of some candidate passes through a marked cell:
// each segment between control points is sampled every quarter of its
// longer side, and its end point always. Samples outside the mask (left of
// or above it count as its first column or row) touch nothing.
bool spline_touches_patch_cells(std::span<const SplineCandidate> candidates, std::span<const uint8_t> mask,
                                uint64_t mask_width);

}  // namespace trovex
