#include "patches/lossy_regions.h"

#include <algorithm>
#include <cmath>

#include "cell_layer.h"
#include "check.h"
#include "frame/content_plan.h"
#include "frame/vardct.h"
#include "patches/lossy_glyphs.h"

namespace trovex {

namespace {

// v x scale / step rounded to the nearest integer, halves away from zero.
// Within +-2^30 the value is split into its whole part and its fraction
// (both exact) and rounded by the fraction; anything else, NaN included,
// goes to the library's rounding.
int32_t keyed(float v, float scale, int32_t step) {
  const float t = v * scale / static_cast<float>(step);
  if (!(std::fabs(t) < 0x1p30f)) return static_cast<int32_t>(std::lround(t));
  const int32_t whole = static_cast<int32_t>(t);
  const float fraction = t - static_cast<float>(whole);
  // Without branches: the fractions of a photo's samples fall anywhere.
  return whole + static_cast<int32_t>(fraction >= 0.5f) - static_cast<int32_t>(fraction <= -0.5f);
}

// The XYB samples of the first pixel on the one-pixel ring around `p` (row
// above, row below, column left, column right) whose integer colour is the
// plan's background; the region's top-left pixel when none is.
std::array<float, 3> background_samples(const XybPlanes& image, const Image3& ints, const RegionPlan& p) {
  const uint64_t w = image.width, h = image.height;
  const auto matches = [&](uint64_t x, uint64_t y) {
    for (size_t c = 0; c < 3; ++c) {
      if (ints.plane(c).row_i32(y)[x] != p.background[c]) return false;
    }
    return true;
  };
  const auto at = [&](uint64_t x, uint64_t y) {
    return std::array<float, 3>{image.planes[0][y * w + x], image.planes[1][y * w + x], image.planes[2][y * w + x]};
  };
  const uint64_t x0 = p.x > 0 ? p.x - 1 : 0, x1 = std::min(w, p.x + p.width + 1);
  for (const bool above : {true, false}) {
    if (above ? p.y == 0 : p.y + p.height >= h) continue;
    const uint64_t y = above ? p.y - 1 : p.y + p.height;
    for (uint64_t x = x0; x < x1; ++x) {
      if (matches(x, y)) return at(x, y);
    }
  }
  for (const bool left : {true, false}) {
    if (left ? p.x == 0 : p.x + p.width >= w) continue;
    const uint64_t x = left ? p.x - 1 : p.x + p.width;
    for (uint64_t y = p.y; y < p.y + p.height; ++y) {
      if (matches(x, y)) return at(x, y);
    }
  }
  return at(p.x, p.y);
}

// The picture's samples as integers, row by row on `pool` when one is given.
Image3 integer_colours(const XybPlanes& image, int32_t step, ThreadPool* pool, WorkerScratch* scratch) {
  Image3 ints = image3_new(image.width, image.height);
  const uint64_t w = image.width;
  const auto row = [&](uint64_t r) {
    int32_t* y = ints.plane(0).row_i32(r);
    int32_t* x = ints.plane(1).row_i32(r);
    int32_t* b = ints.plane(2).row_i32(r);
    const uint64_t at = r * w;
    for (uint64_t i = 0; i < w; ++i) {
      y[i] = keyed(image.planes[1][at + i], 512.0f, step);
      x[i] = keyed(image.planes[0][at + i], 4096.0f, step);
      b[i] = keyed(image.planes[2][at + i], 256.0f, step);
    }
  };
  if (pool != nullptr && scratch != nullptr) {
    parallel_for(*pool, pool->thread_count(), *scratch, image.height, pool->thread_count(),
                 [&](size_t r, WorkerScratch&) { row(r); });
  } else {
    for (uint64_t r = 0; r < image.height; ++r) row(r);
  }
  return ints;
}

}  // namespace

std::vector<RegionPlan> plan_lossy_regions(const XybPlanes& image, float distance, ThreadPool* pool,
                                           WorkerScratch* scratch, Image3* colours) {
  if (image.width < 64 || image.height < 64) return {};
  Image3 ints = integer_colours(image, glyph_sample_step(distance), pool, scratch);
  std::vector<RegionPlan> plans = pool == nullptr || scratch == nullptr
                                      ? plan_region_layers(ints, nullptr)
                                      : plan_region_layers(ints, nullptr, *pool, *scratch);
  if (colours != nullptr) *colours = std::move(ints);
  return plans;
}

std::optional<LossyPatchSources> lossy_region_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                      bool has_alpha, WorkerScratch& scratch,
                                                      const LossySettings& lossy, bool cv_judge_primary,
                                                      VardctFrameReport* report, ThreadPool* pool) {
  // The integer colours the regions were planned on, for their surroundings.
  Image3 ints;
  const std::vector<RegionPlan> plans = plan_lossy_regions(image, distance, pool, &scratch, &ints);
  if (plans.empty()) return std::nullopt;

  uint64_t bx0 = image.width, by0 = image.height, bx1 = 0, by1 = 0;
  for (const RegionPlan& p : plans) {
    bx0 = std::min(bx0, p.x), by0 = std::min(by0, p.y);
    bx1 = std::max(bx1, p.x + p.width), by1 = std::max(by1, p.y + p.height);
  }
  const uint64_t w = image.width, rw = bx1 - bx0, rh = by1 - by0;

  // The box of every region, as the picture holds it.
  XybPlanes box;
  box.width = rw;
  box.height = rh;
  for (size_t c = 0; c < 3; ++c) {
    box.planes[c].resize(rw * rh);
    for (uint64_t y = 0; y < rh; ++y) {
      std::copy_n(&image.planes[c][(by0 + y) * w + bx0], rw, &box.planes[c][y * rw]);
    }
  }
  LossyPatchSources out;
  VardctFramePlan plan;
  plan_from_content(plan, box, distance, tier, false, cv_judge_primary);
  plan.reference_slot = LOSSY_REGION_SLOT;
  plan.lossy = &lossy;
  const std::vector<int32_t> zero_alpha(has_alpha ? rw * rh : 0, 0);
  XybPlanes picture;
  if (encode_vardct_frame(box, has_alpha ? &zero_alpha : nullptr, distance, scratch, out.reference_frames, &picture,
                          &plan, {}, tier, nullptr, true, false, nullptr, pool, nullptr, nullptr, report)) {
    return std::nullopt;
  }
  out.patches.references[LOSSY_REGION_SLOT] = std::move(picture);
  out.frames.push_back({LOSSY_REGION_SLOT, "lossy regions"});

  // The main frame paints every region in its surroundings' colour.
  XybPlanes coded = image;
  for (const RegionPlan& p : plans) {
    const std::array<float, 3> fill = background_samples(image, ints, p);
    for (uint64_t y = p.y; y < p.y + p.height; ++y) {
      for (size_t c = 0; c < 3; ++c) std::fill_n(&coded.planes[c][y * w + p.x], p.width, fill[c]);
    }
    PatchEntry e;
    e.positions = {PatchPosition{p.x, p.y}};
    e.ref_x = p.x - bx0;
    e.ref_y = p.y - by0;
    e.width = p.width;
    e.height = p.height;
    e.slot = LOSSY_REGION_SLOT;
    e.blend = 0;
    push_patch_entry(out.patches.entries, std::move(e));
  }
  out.patches.coded = std::move(coded);
  check_reference_slots(out.frames, out.patches.entries);
  return out;
}

}  // namespace trovex
