#include "frame/variants.h"

#include <algorithm>
#include <bit>

#include "bit_writer.h"
#include "check.h"
#include "lossless/header.h"
#include "patches/lossy_frame.h"
#include "splines/writer.h"
#include "worker_scratch.h"

namespace trovex {

VariantMosaic variant_mosaic(uint64_t width, uint64_t height) {
  TROVEX_CHECK(width >= 1 && height >= 1, "a candidate frame has pixels");
  VariantMosaic m;
  const uint64_t v = std::clamp<uint64_t>(std::min(width, height) / 2, 8, 128);
  const uint64_t p = std::bit_ceil(v);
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
  const uint64_t n = m.nx * m.ny, slots = m.columns * m.rows;
  return std::min((2 * slot + 1) * n / (2 * slots), n - 1);
}

std::variant<double, std::string> estimate_variant_bits(FrameVariant& variant, const VariantEstimateContext& context,
                                                        WorkerScratch& scratch) {
  if (variant.estimate.has_value()) return *variant.estimate;
  TROVEX_CHECK(variant.image != nullptr, "a candidate frame has a picture");
  const XybPlanes& image = *variant.image;
  const uint64_t w = image.width, h = image.height;
  TROVEX_CHECK(variant.alpha == nullptr || variant.alpha->size() == w * h, "one alpha sample per pixel");

  // What the main frame signals besides its groups.
  BitWriter side;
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
  for (uint64_t k = 0; k < m.columns * m.rows; ++k) {
    const uint64_t t = variant_mosaic_tile(m, k);
    const uint64_t sx = std::min((t % m.nx) * m.tile_w, w - m.tile_w);
    const uint64_t sy = std::min((t / m.nx) * m.tile_h, h - m.tile_h);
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
  if (plan != nullptr) {
    mosaic_plan.matrices = plan->matrices;
    mosaic_plan.qm_levels = plan->qm_levels;
    mosaic_plan.flat_content = plan->flat_content;
    mosaic_plan.chroma_texture_boost = plan->chroma_texture_boost;
  }
  BitWriter coded;
  if (std::optional<std::string> failed =
          encode_vardct_frame(mosaic, variant.alpha != nullptr ? &mosaic_alpha : nullptr, context.distance, scratch,
                              coded, nullptr, &mosaic_plan, context.pass_shifts, context.tier, context.noise, true,
                              false, context.alpha_options, context.pool)) {
    return *failed;
  }
  const double group_bits = static_cast<double>(vardct_group_section_bits_of_last_frame());
  const double total = static_cast<double>(coded.total);
  const double area_ratio =
      static_cast<double>(w * h) / static_cast<double>(mosaic.width * mosaic.height);
  const double estimate = (static_cast<double>(variant.reference_bits) + static_cast<double>(side.total) + noise_bits) +
                          (total - group_bits) + group_bits * area_ratio;
  variant.estimate = estimate;
  return estimate;
}

}  // namespace trovex
