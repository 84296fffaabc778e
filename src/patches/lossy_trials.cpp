#include "patches/lossy_trials.h"

#include <array>
#include <exception>
#include <utility>

#include "check.h"
#include "kernels.h"
#include "patches/lossy_regions.h"
#include "splines/render.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// Largest picture whose candidate searches run side by side: each holds its
// own working planes and reference frames meanwhile.
constexpr uint64_t kSideBySideSearchPixels = uint64_t{1} << 20;

}  // namespace

LossyTrials trial_sources(const XybPlanes& image, const SplineSet* splines, const FramePatches* dots, float distance,
                          SpeedTier tier, bool has_alpha, WorkerScratch& scratch, const LossySettings& lossy,
                          bool cv_judge_primary, ThreadPool* pool) {
  LossyTrials out;
  const bool with_splines = splines != nullptr && !splines->splines.empty();
  const bool with_dots = dots != nullptr && !dots->entries.empty();
  if (with_splines) {
    Image3 planes = image_of(image);
    draw_splines(kernels(), splines->splines, planes, -1.0f);
    out.picture = planes_of(planes);
    if (with_dots) out.picture = patch_residual(out.picture, *dots);
  } else if (with_dots) {
    out.picture = patch_residual(image, *dots);
  } else {
    out.borrowed = &image;  // the image's own planes, not a copy of them
  }

  const XybPlanes& p = out.planes();
  // The searches do not read one another's results: on a small picture with
  // a pool they run side by side (each using the pool for its own steps),
  // and their candidates go into the menu in the order they always had. A
  // failure is raised as the first search to fail one after another would.
  std::optional<LossyPatchSources> glyphs, glyphs_tiles, tiles, regions;
  std::vector<LossyPatchSources> lattice;
  const auto search = [&](size_t i, WorkerScratch& s) {
    if (i == 0) {
      GlyphCandidates found = lossy_glyph_candidates(p, distance, tier, has_alpha, s, lossy, cv_judge_primary, pool);
      glyphs = std::move(found.glyphs);
      glyphs_tiles = std::move(found.glyphs_over_tiles);
    } else if (i == 1) {
      tiles = lossy_tile_sources(p, distance, tier, has_alpha, true, s, lossy, cv_judge_primary, pool);
    } else if (i == 2) {
      lattice = lossy_lattice_sources(p, distance, tier, has_alpha, s, lossy, cv_judge_primary, pool);
    } else if (!with_splines) {
      regions = lossy_region_sources(p, distance, tier, has_alpha, s, lossy, cv_judge_primary, nullptr, pool);
    }
  };
  constexpr size_t SEARCHES = 4;
  if (pool != nullptr && pool->thread_count() >= 2 && p.width * p.height <= kSideBySideSearchPixels) {
    std::array<std::exception_ptr, SEARCHES> raised;
    parallel_for(*pool, pool->thread_count(), scratch, SEARCHES, SEARCHES, [&](size_t i, WorkerScratch& s) {
      try {
        search(i, s);
      } catch (...) {
        raised[i] = std::current_exception();
      }
    });
    for (const std::exception_ptr& e : raised) {
      if (e) std::rethrow_exception(e);
    }
  } else {
    for (size_t i = 0; i < SEARCHES; ++i) search(i, scratch);
  }

  std::vector<LossyPatchSources>& s = out.sources;
  if (glyphs) {
    if (glyphs_tiles) {
      out.menu.glyphs_over_tiles = s.size();
      s.push_back(std::move(*glyphs_tiles));
    }
    out.menu.glyphs = s.size();
    s.push_back(std::move(*glyphs));
  }
  if (tiles) {
    out.menu.tiles = s.size();
    s.push_back(std::move(*tiles));
  }
  for (LossyPatchSources& l : lattice) {
    if (with_splines && l.patches.coded.has_value()) continue;
    out.menu.lattice.push_back(s.size());
    s.push_back(std::move(l));
  }
  if (regions) {
    out.menu.regions = s.size();
    s.push_back(std::move(*regions));
  }
  return out;
}

std::variant<double, std::string> estimate_trial_bits(const LossyTrials& trials, std::optional<size_t> i,
                                                      const TrialEstimateInputs& in, WorkerScratch& scratch) {
  TROVEX_CHECK(in.plan != nullptr, "a candidate is estimated on the frame's plan");
  const XybPlanes* image = &trials.planes();
  XybPlanes residual;
  // Only the entries count here (the dictionary the frame writes): the
  // candidate's first, the dots drawn over them last.
  FramePatches patches;
  uint64_t reference_bits = in.dots_frame_bits;
  if (i.has_value()) {
    const LossyPatchSources& s = trials.sources.at(*i);
    if (s.patches.coded.has_value()) {
      image = &*s.patches.coded;
    } else {
      residual = patch_residual(trials.planes(), s.patches);
      image = &residual;
    }
    patches.entries = s.patches.entries;
    reference_bits += s.reference_frames.total;
  }
  if (in.plan->patches != nullptr) {
    patches.entries.insert(patches.entries.end(), in.plan->patches->entries.begin(), in.plan->patches->entries.end());
  }
  VardctFramePlan plan = *in.plan;
  plan.patches = patches.entries.empty() ? nullptr : &patches;
  FrameVariant variant;
  variant.image = image;
  variant.alpha = in.alpha;
  variant.reference_bits = reference_bits;
  variant.plan = &plan;
  return estimate_variant_bits(variant, in.context, scratch);
}

}  // namespace trovex
