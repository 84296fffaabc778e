/*
 * Estimates how many bits a candidate frame takes by coding only a sampled part of it. The
 * geometry helpers cut the picture into tiles and map each mosaic slot to a tile and to its
 * top-left sample; the estimator copies those tiles side by side, codes the result as a frame of
 * its own and scales just the group sections by area. Patches and splines are written to a
 * separate bit counter, since their cost does not follow the area. The two cell functions work
 * together apart from this: one marks the 8x8 cells patches cover, the other tests spline paths
 * against that mask.
 */
#include "frame/variants.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "bit_writer.h"
#include "check.h"
#include "lossless/header.h"
#include "patches/lossy_frame.h"
#include "splines/writer.h"
#include "worker_scratch.h"

namespace trovex {

// For 1000 x 600 the side is min(300, 128) = 128, giving 8 x 5 = 40 tiles, 10 samples and 4 x 3 =
// 12 slots.
VariantMosaic variant_mosaic(uint64_t width, uint64_t height) {
  TROVEX_CHECK(width >= 1 && height >= 1, "a candidate frame has pixels");
  VariantMosaic m;
  m.width = width;
  m.height = height;
  const uint64_t v = std::clamp<uint64_t>(std::min(width, height) / 2, 8, 128);
  const uint64_t p = std::bit_ceil(v);
  // A picture narrower or lower than the tile side gets a tile of its own size there, which keeps
  // width - tile_w from wrapping below zero in variant_mosaic_corner.
  m.tile_w = std::min(width, p);
  m.tile_h = std::min(height, p);
  m.nx = (width + m.tile_w - 1) / m.tile_w;
  m.ny = (height + m.tile_h - 1) / m.tile_h;
  m.samples = std::clamp<uint64_t>(m.nx * m.ny / 4, 1, 16);
  m.columns = std::min<uint64_t>(m.samples, 4);
  m.rows = (m.samples + m.columns - 1) / m.columns;
  return m;
}

uint64_t variant_mosaic_tile(const VariantMosaic& m, uint64_t slot) {
  // With 40 tiles and 12 slots, slot 0 takes tile 40 / 24 = 1 and slot 11 takes 23 * 40 / 24 = 38.
  // Slots never outnumber tiles, so no tile is taken twice.
  const uint64_t n = m.nx * m.ny, slots = m.columns * m.rows;
  return std::min((2 * slot + 1) * n / (2 * slots), n - 1);
}

PatchPosition variant_mosaic_corner(const VariantMosaic& m, uint64_t slot) {
  const uint64_t t = variant_mosaic_tile(m, slot);
  // Tile 38 of the 8 x 5 grid is column 6, row 4: its y of 512 is pulled up to 600 - 128 = 472, so
  // it overlaps the row above instead of reading past the picture.
  return {std::min((t % m.nx) * m.tile_w, m.width - m.tile_w), std::min((t / m.nx) * m.tile_h, m.height - m.tile_h)};
}

std::variant<double, std::string> estimate_variant_bits(FrameVariant& variant, const VariantEstimateContext& context,
                                                        WorkerScratch& scratch) {
  // The cached value is not tied to the context: after a change of picture, plan or settings, the
  // caller has to clear it to get a new estimate.
  if (variant.estimate.has_value()) return *variant.estimate;
  TROVEX_CHECK(variant.image != nullptr, "a candidate frame has a picture");
  const XybPlanes& image = *variant.image;
  const uint64_t w = image.width, h = image.height;
  TROVEX_CHECK(variant.alpha == nullptr || variant.alpha->size() == w * h, "one alpha sample per pixel");

  // What the main frame signals besides its groups.
  BitWriter side;
  // Only the bit count of `side` is used; what is written there goes into no frame.
  const VardctFramePlan* plan = variant.plan;
  if (plan != nullptr && plan->patches != nullptr && !plan->patches->entries.empty()) {
    write_patch_dictionary(plan->patches->entries, variant.alpha != nullptr, scratch, side);
  }
  if (plan != nullptr && plan->splines != nullptr && !plan->splines->splines.empty()) {
    write_splines_section(*plan->splines, scratch, side);
  }
  const double noise_bits = context.noise != nullptr && context.noise->kind != 0 ? 80.0 : 0.0;

  // The mosaic of sampled tiles, with the alpha of the same pixels.
  const VariantMosaic m = variant_mosaic(w, h);
  XybPlanes mosaic;
  mosaic.width = m.columns * m.tile_w;
  mosaic.height = m.rows * m.tile_h;
  for (auto& p : mosaic.planes) p.assign(mosaic.width * mosaic.height, 0.0f);
  std::vector<int32_t> mosaic_alpha;
  if (variant.alpha != nullptr) mosaic_alpha.assign(mosaic.width * mosaic.height, 0);
  // Runs over all slots, not just `samples`, because a slot left at zero would be coded as blank
  // area and distort the group bits.
  for (uint64_t k = 0; k < m.columns * m.rows; ++k) {
    const PatchPosition corner = variant_mosaic_corner(m, k);
    const uint64_t sx = corner.x, sy = corner.y;
    const uint64_t dx = (k % m.columns) * m.tile_w, dy = (k / m.columns) * m.tile_h;
    for (uint64_t y = 0; y < m.tile_h; ++y) {
      const uint64_t from = (sy + y) * w + sx, to = (dy + y) * mosaic.width + dx;
      for (size_t c = 0; c < 3; ++c) {
        std::copy_n(image.planes[c].begin() + static_cast<ptrdiff_t>(from), m.tile_w,
                    mosaic.planes[c].begin() + static_cast<ptrdiff_t>(to));
      }
      if (variant.alpha != nullptr) {
        std::copy_n(variant.alpha->begin() + static_cast<ptrdiff_t>(from), m.tile_w,
                    mosaic_alpha.begin() + static_cast<ptrdiff_t>(to));
      }
    }
  }
  // The main frame's matrices, levels and filter choice; its own layout and
  // quantiser bytes, no patches or splines.
  VardctFramePlan mosaic_plan;
  // Patches and splines stay out of this plan: their bits are already in `side`, and their
  // positions refer to the whole picture.
  if (plan != nullptr) {
    mosaic_plan.matrices = plan->matrices;
    mosaic_plan.qm_levels = plan->qm_levels;
    mosaic_plan.flat_content = plan->flat_content;
    mosaic_plan.chroma_texture_boost = plan->chroma_texture_boost;
    mosaic_plan.alternate_matrices = plan->alternate_matrices;
    mosaic_plan.cv_judge_primary = plan->cv_judge_primary;
    mosaic_plan.rate_price_trial = plan->rate_price_trial;
    mosaic_plan.lossy = plan->lossy;
  }
  BitWriter coded;
  VardctFrameReport coded_report;
  // A returned string is the error text; leaving here keeps the estimate unset, so a later call
  // tries again.
  if (std::optional<std::string> failed =
          encode_vardct_frame(mosaic, variant.alpha != nullptr ? &mosaic_alpha : nullptr, context.distance, scratch,
                              coded, nullptr, &mosaic_plan, context.pass_shifts, context.tier, context.noise, true,
                              false, context.alpha_options, context.pool, nullptr, context.controls,
                              &coded_report)) {
    return *failed;
  }
  const double group_bits = static_cast<double>(coded_report.group_section_bits);
  const double total = static_cast<double>(coded.total);
  const double area_ratio =
      static_cast<double>(w * h) / static_cast<double>(mosaic.width * mosaic.height);
  // With 50000 bits in total, 48000 of them in groups, and a 512 x 384 mosaic of a 1000 x 600
  // picture, the ratio is about 3.05 and the frame counts as 2000 + 48000 * 3.05, roughly 148500
  // bits.
  const double estimate = (static_cast<double>(variant.reference_bits) + static_cast<double>(side.total) + noise_bits) +
                          (total - group_bits) + group_bits * area_ratio;
  variant.estimate = estimate;
  return estimate;
}

std::vector<uint8_t> patch_cell_mask(std::span<const PatchEntry> entries, uint64_t width, uint64_t height,
                                     bool replace_only) {
  const uint64_t cw = (width + 7) / 8, ch = (height + 7) / 8;
  std::vector<uint8_t> mask(cw * ch, 0);
  for (const PatchEntry& e : entries) {
    if (replace_only && (e.blend != 0 || e.multiply != 0)) continue;
    for (const PatchPosition& p : e.positions) {
      // The end cell is exclusive and rounded up: x = 6 with width 4 covers samples 6 to 9, so x1
      // = 17 / 8 = 2 and cells 0 and 1 are marked. The clamp drops whatever hangs over the right
      // or bottom edge.
      const uint64_t x1 = std::min(cw, (p.x + e.width + 7) / 8), y1 = std::min(ch, (p.y + e.height + 7) / 8);
      for (uint64_t y = p.y / 8; y < y1; ++y) {
        for (uint64_t x = p.x / 8; x < x1; ++x) mask[y * cw + x] = 1;
      }
    }
  }
  return mask;
}

bool spline_touches_patch_cells(std::span<const SplineCandidate> candidates, std::span<const uint8_t> mask,
                                uint64_t mask_width) {
  const auto marked = [&](float x, float y) {
    // The sign is tested before the cast because converting a negative float to an unsigned type
    // is undefined.
    const uint64_t cx = x > 0.0f ? static_cast<uint64_t>(std::floor(x)) / 8 : 0;
    const uint64_t cy = y > 0.0f ? static_cast<uint64_t>(std::floor(y)) / 8 : 0;
    // Beyond the last column a sample touches nothing (it must not wrap
    // into the next row of cells).
    if (cx >= mask_width) return false;
    const uint64_t cell = cx + mask_width * cy;
    // The size test also covers samples below the last row of cells.
    return cell < mask.size() && mask[cell] != 0;
  };
  for (const SplineCandidate& c : candidates) {
    if (c.variants.empty()) continue;
    const std::vector<SplinePoint>& points = c.variants.front().control_points;
    if (points.size() < 2) continue;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const float x0 = static_cast<float>(points[i].x), y0 = static_cast<float>(points[i].y);
      const float x1 = static_cast<float>(points[i + 1].x), y1 = static_cast<float>(points[i + 1].y);
      const float dx = x1 - x0, dy = y1 - y0;
      // Steps are at most 4 samples along the longer axis, half a cell: from (0, 0) to (10, 3)
      // there are ceil(2.5) = 3, at x = 0, 3.33 and 6.67. The path tested is the straight line
      // between control points.
      const float steps_f = std::ceil(0.25f * std::max(std::fabs(dx), std::fabs(dy)));
      const uint32_t steps = steps_f > 0.0f ? static_cast<uint32_t>(steps_f) : 0;
      for (uint32_t j = 0; j < steps; ++j) {
        const float t = static_cast<float>(j) / static_cast<float>(steps);
        if (marked(x0 + dx * t, y0 + dy * t)) return true;
      }
      // The loop stops short of t = 1, and coinciding points give no steps at all, so the end
      // point needs its own test.
      if (marked(x1, y1)) return true;
    }
  }
  return false;
}

}  // namespace trovex
