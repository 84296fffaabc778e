/*
 * Turns dots, the splines with a single control point, into patches cut from one small integer
 * image. Selection comes first: select_dots_pass drops or recolours dots whose appearance costs
 * more than it gains, codes the image in two layouts and returns the cheaper as side data.
 * encode_dots_pass later reuses that coded frame or packs and codes the dots afresh. Both rely on
 * build_dot_patches, which needs a template for the key of each dot. During selection the working
 * image has the kept dots subtracted, so a change to a kept dot must be mirrored there.
 */
#include "splines/dot_frame.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "check.h"
#include "lossless/xyb.h"
#include "lossy_settings.h"
#include "patches/lossy_frame.h"
#include "splines/render.h"
#include "splines/writer.h"

namespace trovex {

namespace {

// The colour planes are indexed X, Y, B but the key is ordered sigma, Y, X, B. Only coefficient 0
// counts, so dots that differ elsewhere still share a group.
DotKey key_of(const QuantizedSpline& s) {
  return {s.sigma_dct[0], s.color_dct[1][0], s.color_dct[0][0], s.color_dct[2][0]};
}

}  // namespace

// Groups equal dots, gives each group a square cell on a shelf, then copies its template there.
// All passes walk the map in key order, which is what ties cells[gi] to its group in the last
// loop.
DotPatches build_dot_patches(std::span<const QuantizedSpline> dots, const DotTemplateMap& templates, bool use_crop) {
  struct Group {
    std::shared_ptr<const DotTemplate> t;
    std::vector<std::pair<int64_t, int64_t>> points;
  };
  std::map<DotKey, Group> groups;
  for (const QuantizedSpline& d : dots) {
    TROVEX_CHECK(!d.control_points.empty(), "a dot has its position");
    const auto t = templates.find(key_of(d));
    TROVEX_CHECK(t != templates.end(), "every dot has its template");
    Group& g = groups[key_of(d)];
    g.t = t->second;
    g.points.emplace_back(d.control_points[0].x, d.control_points[0].y);
  }
  DotPatches out;
  if (groups.empty()) {
    for (auto& p : out.planes) p.assign(16, 0);
    return out;
  }
  uint64_t area = 0, largest = 0;
  for (const auto& [key, g] : groups) {
    const uint64_t c = 2 * static_cast<uint64_t>(use_crop ? g.t->crop_radius : g.t->grid_radius) + 1;
    area += c * c;
    largest = std::max(largest, c);
  }
  const uint64_t w0 = static_cast<uint64_t>(1.5 * std::sqrt(static_cast<double>(area)));
  // Aims for an image wider than high. Four cells of side 9 cover 324 samples, so w0 is 1.5 * 18 =
  // 27: three cells fill the first shelf, the fourth opens a second, and the height is 18. The
  // lower bound lets the largest cell fit.
  out.width = std::clamp<uint64_t>(w0, std::max<uint64_t>(16, largest), 1024);
  struct Cell {
    uint64_t x, y, c;
  };
  std::vector<Cell> cells;
  uint64_t x = 0, y = 0, shelf = 0;
  for (const auto& [key, g] : groups) {
    const uint64_t c = 2 * static_cast<uint64_t>(use_crop ? g.t->crop_radius : g.t->grid_radius) + 1;
    if (x + c > out.width) {
      x = 0;
      y += shelf;
      shelf = c;
    } else {
      shelf = std::max(shelf, c);
    }
    cells.push_back({x, y, c});
    x += c;
  }
  out.height = std::max<uint64_t>(y + shelf, 1);
  for (auto& p : out.planes) p.assign(out.width * out.height, 0);
  size_t gi = 0;
  for (const auto& [key, g] : groups) {
    const Cell& cell = cells[gi++];
    // The template stores only its crop, which is centred in the cell: a crop of side 5 in a cell
    // of side 9 starts at offset 2.
    const uint64_t cs = g.t->crop_side, off = (cell.c - cs) / 2;
    for (uint64_t p = 0; p < 3 && (p + 1) * cs * cs <= g.t->quantized.size(); ++p) {
      for (uint64_t i = 0; i < cs; ++i) {
        for (uint64_t j = 0; j < cs; ++j) {
          out.planes[p][(cell.y + off + i) * out.width + cell.x + off + j] = g.t->quantized[p * cs * cs + i * cs + j];
        }
      }
    }
    // A patch is placed by its top-left corner, a dot by its centre. With a cell of side 9, q is 4
    // and a dot at (20, 12) gets position (16, 8). A negative difference would wrap in the
    // unsigned cast.
    const int64_t q = (static_cast<int64_t>(cell.c) - 1) / 2;
    PatchEntry e;
    for (const auto& [px, py] : g.points) {
      TROVEX_CHECK(px >= q && py >= q, "a dot's patch starts inside the frame");
      e.positions.push_back({static_cast<uint64_t>(px - q), static_cast<uint64_t>(py - q)});
    }
    std::sort(e.positions.begin(), e.positions.end(),
              [](const PatchPosition& a, const PatchPosition& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    e.ref_x = cell.x;
    e.ref_y = cell.y;
    e.width = e.height = cell.c;
    e.slot = 1;
    e.blend = 1;
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::optional<DotsFrameBits> dots_patch_frame_bits(LossySettings& settings, WorkerScratch& scratch,
                                                   const DotPatches& patches) {
  DotsFrameBits out;
  if (encode_ycocg_planes_modular(patches.planes[0], patches.planes[1], patches.planes[2], patches.width,
                                  patches.height, nullptr, settings.speed_tier, settings, scratch, 1, out.frame)
          .has_value()) {
    return std::nullopt;
  }
  out.dictionary_bits = patch_dictionary_bits(patches.entries, scratch);
  return out;
}

std::optional<EncodeError> encode_dots_pass(std::optional<SplineSet>& set, std::vector<PatchEntry>& patch_entries,
                                            LossySettings& settings, WorkerScratch& scratch, const AlphaPlane* alpha,
                                            BitWriter& out, XybPlanes* picture) {
  if (!set.has_value()) return std::nullopt;
  std::optional<DotSideData> side = std::move(set->dot_side_data);
  // Moving from an optional leaves it engaged, so the reset is needed to detach the side data from
  // a set that may live on with its curves.
  set->dot_side_data.reset();
  std::vector<QuantizedSpline> dots, curves;
  for (QuantizedSpline& s : set->splines) (s.control_points.size() == 1 ? dots : curves).push_back(std::move(s));
  set->splines = std::move(curves);
  if (set->splines.empty()) set.reset();
  if (dots.empty()) return std::nullopt;
  // The stored frame was coded without alpha, and a picture can be rebuilt only if the side data
  // has its planes. Otherwise the dots are rendered and coded again below.
  if (side.has_value() && alpha == nullptr && side->coded_frame != nullptr &&
      (picture == nullptr || side->width > 0)) {
    append_bits(out, *side->coded_frame);
    if (picture != nullptr) *picture = dots_frame_picture(side->planes, side->width, side->height);
    patch_entries.insert(patch_entries.end(), side->entries.begin(), side->entries.end());
    return std::nullopt;
  }
  DotTemplateMap templates;
  for (const QuantizedSpline& d : dots) {
    const DotKey k = key_of(d);
    if (!templates.contains(k)) templates[k] = std::make_shared<const DotTemplate>(render_dot(k));
  }
  const DotPatches patches = build_dot_patches(dots, templates, false);
  const std::optional<AlphaPlane> zero = alpha_plane_zeroed_like(alpha, patches.width * patches.height);
  // Coding into a local writer leaves out and patch_entries untouched until the frame has
  // succeeded.
  BitWriter frame;
  if (std::optional<EncodeError> err = encode_ycocg_planes_modular(
          patches.planes[0], patches.planes[1], patches.planes[2], patches.width, patches.height,
          zero.has_value() ? &*zero : nullptr, settings.speed_tier, settings, scratch, 1, frame)) {
    return err;  // no entry may point at a slot that was never filled
  }
  append_bits(out, frame);
  patch_entries.insert(patch_entries.end(), patches.entries.begin(), patches.entries.end());
  if (picture != nullptr) *picture = dots_frame_picture(patches.planes, patches.width, patches.height);
  return std::nullopt;
}

// The divisors undo the factors used in render_dot. The third plane is relative to Yq: with Yq =
// 128 and a third value of -28, Y is 0.25 and B is 100 / 256 = 0.390625.
XybPlanes dots_frame_picture(const std::array<std::vector<int32_t>, 3>& planes, uint64_t width, uint64_t height) {
  return xyb_of_modular_channels(planes[0], planes[1], planes[2], width, height, 512.0f, 4096.0f, 256.0f);
}

namespace {

SplineBlockIndex dot_index(const QuantizedSpline& d, const DotTemplateMap& templates, const Image3& image,
                           uint8_t variant) {
  const auto t = templates.find(key_of(d));
  TROVEX_CHECK(t != templates.end(), "every kept dot has its template");
  return build_spline_block_index(
      render_dot_segments(kernels(), d.control_points, t->second, image.xsize(), image.ysize(), variant));
}

// Prices the blocks under the index as the image stands now, skipping valid cells, so a cell must
// be cleared once its block changes. Blocks are numbered row by row: at width 20, per_row is 3 and
// block 7 is column 1, row 2.
void fill_cache(const SplinePricingContext& context, const Image3& image, std::span<const float> block_field,
                std::vector<BlockCostCell>& cache, const SplineBlockIndex& index) {
  const uint64_t per_row = (image.xsize() + 7) / 8;
  for (const auto& b : index.blocks) {
    if ((cache[b.block].valid & 1) != 0) continue;
    const BlockRateEstimate e = residual_block_dct_cost(context, image, b.block % per_row, b.block / per_row,
                                                        block_field[b.block]);
    cache[b.block] = {1, e.distortion, e.bits};
  }
}

}  // namespace

// Drawing with weight 1 puts a dot back into working, and -1 subtracts it. kept, gains, active and
// candidate_of share one index, so a removal is only flagged in active until the end.
DotsPassResult select_dots_pass(const SplinePricingContext& context, LossySettings& settings,
                                const SplineWorkers& workers, const Image3& source, Image3& working,
                                std::span<const float> block_field, std::vector<QuantizedSpline>& kept,
                                std::vector<float>& gains, std::span<const SplineCandidate> candidates,
                                std::span<const uint64_t> candidate_of, std::span<const uint8_t> patch_mask,
                                const DotTemplateMap& templates) {
  TROVEX_CHECK(gains.size() == kept.size() && candidate_of.size() == kept.size(), "one gain and candidate per kept spline");
  const uint64_t w = working.xsize(), h = working.ysize(), per_row = (w + 7) / 8;
  std::vector<uint8_t> active(kept.size(), 1);
  std::vector<size_t> d_list;
  DotPatches grid_layout;
  // Dots dropped by a sweep are already back in working, so only the active ones are drawn; adding
  // the others again would count them twice.
  auto give_up = [&]() {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].control_points.size() == 1 && active[i]) {
        render_region_segments(dot_index(kept[i], templates, working, kDotSamples).rendered, working, 1.0f);
      }
    }
    kept.clear();
    gains.clear();
    return DotsPassResult{};
  };
  // Each sweep recounts, because a removal or switch changes how many dots share an appearance and
  // its costs. At most eight sweeps make changes. The exit test comes before them, so d_list and
  // grid_layout still match kept after the loop.
  for (int sweep = 0;; ++sweep) {
    d_list.clear();
    std::vector<QuantizedSpline> dots;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (active[i] && kept[i].control_points.size() == 1) {
        d_list.push_back(i);
        dots.push_back(kept[i]);
      }
    }
    if (d_list.empty()) return give_up();
    grid_layout = build_dot_patches(dots, templates, false);
    const float x_bits = patch_dictionary_bits(grid_layout.entries, *workers.scratch);
    const float y_bits = 300.0f * static_cast<float>(grid_layout.entries.size());
    std::map<DotKey, std::pair<float, uint64_t>> stats;
    float gain_sum = 0.0f;
    for (size_t i : d_list) {
      auto& s = stats[templates.at(key_of(kept[i]))->key];
      s.first += gains[i];
      s.second += 1;
      gain_sum += gains[i];
    }
    const float position_share = x_bits / static_cast<float>(d_list.size());
    const float appearance_share = y_bits / static_cast<float>(stats.size());
    // An appearance pays when the summed gain of its dots covers their positions and one
    // appearance share. If x_bits is 1000 for 50 dots, a position costs 20, and ten equal dots
    // need 10 * 20 + 300 = 500. A key unused at the start of the sweep does not pay, so a switch
    // cannot introduce a new appearance.
    auto pays = [&](const DotKey& k) {
      const auto it = stats.find(k);
      return it != stats.end() &&
             it->second.first >= static_cast<float>(it->second.second) * position_share + appearance_share;
    };
    std::vector<size_t> failing;
    for (size_t i : d_list) {
      if (!pays(key_of(kept[i]))) failing.push_back(i);
    }
    const std::vector<size_t> process = failing.empty() && x_bits + y_bits > gain_sum ? d_list : failing;
    if (sweep == 8 || process.empty()) break;
    std::vector<BlockCostCell> cache(per_row * ((h + 7) / 8));
    for (size_t r : process) {
      const SplineBlockIndex ir = dot_index(kept[r], templates, working, kDotSamples);
      const SplineCandidate& cand = candidates[candidate_of[r]];
      std::vector<QuantizedSpline> substitutes;
      for (const QuantizedSpline& v : cand.variants) {
        if (v.sigma_dct[0] == kept[r].sigma_dct[0] && v.color_dct[1][0] == kept[r].color_dct[1][0] && pays(key_of(v))) {
          substitutes.push_back(v);
        }
      }
      const SplineBlockIndex* one = &ir;
      std::vector<RegionBlock> r0 = gather_region_blocks(working, std::span<const SplineBlockIndex* const>(&one, 1));
      // r0 now holds the blocks without the dot. It is the base for trying substitutes and the
      // final state if none is accepted; working stays unchanged until a store.
      draw_spline_into_region(r0, ir, 1.0f);
      if (!substitutes.empty()) fill_cache(context, working, block_field, cache, ir);
      std::optional<std::pair<float, std::pair<QuantizedSpline, std::vector<RegionBlock>>>> best;
      for (const QuantizedSpline& v : substitutes) {
        const SplineBlockIndex iv = dot_index(v, templates, working, kDotSamples);
        if (!iv.rendered.bounding_box.has_value()) continue;
        fill_cache(context, working, block_field, cache, iv);
        const SplineBlockIndex* both[] = {&ir, &iv};
        std::vector<RegionBlock> u = gather_region_blocks(working, both);
        size_t at = 0;
        // A substitute may touch other blocks than the old dot, so u covers both. Copying r0 over
        // the common blocks removes the old dot first. Since at only moves forward, both lists
        // must run in the same block order.
        for (const RegionBlock& b : r0) {
          while (at < u.size() && u[at].block != b.block) ++at;
          if (at < u.size()) u[at] = b;
        }
        draw_spline_into_region(u, iv, -1.0f);
        const RegionDelta d = region_cost_delta(u, context, working, block_field, cache, patch_mask);
        if (!d.accepted) continue;
        // A negative delta means a lower cost, and the negative divisor turns it into gain:
        // -0.0808671713 adds 1. The old gain is added because delta is measured against the old
        // dot, not against having none.
        const float gain = d.delta / (-0.0808671713f) + gains[r];
        if (gain > position_share && (!best.has_value() || gain > best->first)) best = {gain, {v, std::move(u)}};
      }
      if (best.has_value()) {
        gains[r] = best->first;
        kept[r].control_points = best->second.first.control_points;
        kept[r].color_dct = best->second.first.color_dct;
        kept[r].sigma_dct = best->second.first.sigma_dct;
        store_region_blocks(best->second.second, working);
        // The stored blocks make their cached prices stale, and a later dot in this sweep may
        // overlap them.
        for (const RegionBlock& b : best->second.second) cache[b.block] = BlockCostCell{};
      } else {
        active[r] = 0;
        store_region_blocks(r0, working);
        for (const RegionBlock& b : r0) cache[b.block] = BlockCostCell{};
      }
    }
  }
  // The cheaper of the two layouts.
  std::vector<QuantizedSpline> dots;
  for (size_t i : d_list) dots.push_back(kept[i]);
  // Both layouts are coded in full because their real sizes decide; on equal cost the grid layout
  // wins.
  const DotPatches crop_layout = build_dot_patches(dots, templates, true);
  std::optional<DotsFrameBits> a = dots_patch_frame_bits(settings, *workers.scratch, grid_layout);
  std::optional<DotsFrameBits> b = dots_patch_frame_bits(settings, *workers.scratch, crop_layout);
  if (!a.has_value() || !b.has_value()) return give_up();
  const float cost_a = static_cast<float>(a->frame.total) + a->dictionary_bits;
  const float cost_b = static_cast<float>(b->frame.total) + b->dictionary_bits;
  const bool crop = cost_b < cost_a;
  const DotPatches& chosen = crop ? crop_layout : grid_layout;
  DotsFrameBits& bits = crop ? *b : *a;
  const float c_bits = crop ? cost_b : cost_a;
  std::vector<uint8_t> marked(per_row * ((h + 7) / 8), 0);
  for (size_t i : d_list) {
    // The sweeps subtracted float samples, but the patch carries rounded ones. Adding the first
    // back and subtracting the second leaves the residual that will actually remain.
    const SplineBlockIndex samples = dot_index(kept[i], templates, working, kDotSamples);
    render_region_segments(samples.rendered, working, 1.0f);
    const SplineBlockIndex repro = dot_index(kept[i], templates, working, kDotDequantized);
    render_region_segments(repro.rendered, working, -1.0f);
    const DotTemplate& t = *templates.at(key_of(kept[i]));
    const int64_t x0 = kept[i].control_points[0].x - t.crop_radius, y0 = kept[i].control_points[0].y - t.crop_radius;
    TROVEX_CHECK(x0 >= 0 && y0 >= 0 && x0 + static_cast<int64_t>(t.crop_side) <= static_cast<int64_t>(w) &&
                     y0 + static_cast<int64_t>(t.crop_side) <= static_cast<int64_t>(h),
                 "a kept dot's crop lies inside the image");
    // Outside the crop the quantised dot is zero, so only blocks under it are scored. With per_row
    // 4, pixel (17, 9) marks block 1 * 4 + 2 = 6.
    for (int64_t yy = y0; yy < y0 + static_cast<int64_t>(t.crop_side); ++yy) {
      for (int64_t xx = x0; xx < x0 + static_cast<int64_t>(t.crop_side); ++xx) marked[(yy >> 3) * per_row + (xx >> 3)] = 1;
    }
  }
  const uint64_t blocks = marked.size();
  // One list per job means no two jobs write to the same one, and summing in job order keeps the
  // float result independent of scheduling. 130 blocks make 3 jobs, the last with 2.
  std::vector<std::vector<float>> job_gains((blocks + 63) / 64);
  workers.run(job_gains.size(), [&](size_t j, WorkerScratch&) {
    for (uint64_t b = 64 * j; b < std::min(blocks, 64 * j + 64); ++b) {
      if (!marked[b]) continue;
      const BlockRateEstimate s = residual_block_dct_cost(context, source, b % per_row, b / per_row, block_field[b]);
      const BlockRateEstimate wk = residual_block_dct_cost(context, working, b % per_row, b / per_row, block_field[b]);
      // Bits saved plus the distortion change converted to bits: at equal distortion, 120 bits
      // before and 80 after give 40.
      job_gains[j].push_back((s.bits + (s.distortion - wk.distortion) / RATE_LAMBDA) - wk.bits);
    }
  });
  DotsPassResult result;
  result.score = -c_bits;
  for (const std::vector<float>& g : job_gains) {
    for (float v : g) result.score += v;
  }
  std::vector<QuantizedSpline> kept_out;
  std::vector<float> gains_out;
  // kept and gains shrink together to stay aligned. candidate_of is not shortened, so after a
  // removal its indices no longer match kept.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!active[i]) continue;
    kept_out.push_back(std::move(kept[i]));
    gains_out.push_back(gains[i]);
  }
  kept = std::move(kept_out);
  gains = std::move(gains_out);
  // Entries, planes and size must come from the same layout as the coded frame, because the entry
  // coordinates point into that image.
  result.dot_side_data = DotSideData{chosen.entries, std::make_shared<BitWriter>(std::move(bits.frame)), chosen.planes,
                                     chosen.width, chosen.height};
  return result;
}

}  // namespace trovex
