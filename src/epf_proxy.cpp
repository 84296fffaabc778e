#include "epf_proxy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <thread>

#include "check.h"
#include "f16.h"
#include "kernels.h"
#include "thread_pool.h"

namespace trovex {

namespace {

float as_f16(float v) { return f16_to_f32(f32_to_f16(v)); }

// A plane its user writes in full before reading it, left uncleared.
ImagePlane filled_later(size_t xsize, size_t ysize) {
  std::optional<ImagePlane> plane = ImagePlane::try_new_unfilled(xsize, ysize);
  if (!plane) throw std::bad_alloc();
  return std::move(*plane);
}

// The IEEE total order of f32 (costs are never NaN, so this is the numeric
// order there).
bool cost_less(float a, float b) {
  auto key = [](float v) {
    int32_t i;
    std::memcpy(&i, &v, 4);
    return i < 0 ? static_cast<int32_t>(i ^ 0x7FFFFFFF) : i;
  };
  return key(a) < key(b);
}

}  // namespace

bool same_epf_config(const EpfConfig& a, const EpfConfig& b) {
  if (a.custom_quant_mul != b.custom_quant_mul || a.custom_pass0 != b.custom_pass0 || a.iterations != b.iterations ||
      a.sharpness != b.sharpness) {
    return false;
  }
  if (a.custom_quant_mul == 1 && !(a.quant_mul == b.quant_mul)) return false;
  if (a.custom_pass0 == 1 && !(a.pass0_sigma_scale == b.pass0_sigma_scale)) return false;
  return true;
}

RestorationFilterFields restoration_fields_for(const EpfConfig& config, bool gaborish,
                                               const std::optional<std::array<float, 3>>& channel_scales) {
  RestorationFilterFields f;
  f.gaborish = gaborish;
  f.epf_iterations = config.iterations;
  f.channel_scales = channel_scales;
  f.sigma_custom = config.custom_quant_mul != 0 || config.custom_pass0 != 0;
  f.quant_mul = config.custom_quant_mul != 0 ? config.quant_mul : 0.46f;
  f.pass0_sigma_scale = config.custom_pass0 != 0 ? config.pass0_sigma_scale : 0.9f;
  f.pass2_sigma_scale = 6.5f;
  f.border_sad_mul = 0.6666667f;
  return f;
}

EpfFilterParams resolve_epf_params(const EpfConfig& config, const std::optional<std::array<float, 3>>& channel_scales) {
  EpfFilterParams p;
  p.iterations = config.iterations;
  if (config.custom_quant_mul != 0 || config.custom_pass0 != 0) {
    p.quant_mul = as_f16(config.custom_quant_mul != 0 ? config.quant_mul : 0.46f);
    p.pass0_sigma_scale = as_f16(config.custom_pass0 != 0 ? config.pass0_sigma_scale : 0.9f);
    p.pass2_sigma_scale = as_f16(6.5f);
    p.border_sad_mul = as_f16(0.6666667f);
  } else {
    p.quant_mul = 0.46f;
    p.pass0_sigma_scale = 0.9f;
    p.pass2_sigma_scale = 6.5f;
    p.border_sad_mul = 0.6666667f;
  }
  if (channel_scales) {
    for (size_t c = 0; c < 3; ++c) p.channel_scale[c] = as_f16((*channel_scales)[c]);
  } else {
    p.channel_scale = {40.0f, 5.0f, 3.5f};
  }
  return p;
}

EpfCostContext build_epf_cost_context(const ImagePlane& y, const EpfProxyKernels& k) {
  const size_t w = y.xsize(), h = y.ysize();
  TROVEX_CHECK(w >= 4 && h >= 4, "assertion failed: width >= 4 && height >= 4");
  EpfCostContext ctx;
  ctx.width = w;
  ctx.height = h;
  ctx.k = k;
  ctx.reference = y.f32();
  std::vector<float> half;
  downsample2x_image(y.f32(), y.size(), w, h, half, k.downsample2x_offset_rows);
  const size_t hw = w / 2, hh = h / 2, qw = w / 4, qh = h / 4;
  std::vector<float> quarter(qw * qh, 0.0f);
  for (size_t r = 0; r < qh; ++r) {
    k.downsample2x_rows(half.data() + 2 * r * hw, half.data() + (2 * r + 1) * hw, quarter.data() + r * qw, qw);
  }
  BoxScratch box;
  ctx.half = box_filter_planes(std::move(half), hw, hh, k, box);
  ctx.quarter = box_filter_planes(std::move(quarter), qw, qh, k, box);
  return ctx;
}

namespace {

// The cost's two independent parts: the structural differences at half and
// quarter resolution, and the gradient sums at full resolution.
struct EpfCostParts {
  float h0 = 0.0f, h1 = 0.0f, q0 = 0.0f;
  float a = 0.0f, b = 0.0f, c = 0.0f;
};

void epf_structure_part(const EpfCostContext& ctx, const ImagePlane& x, EpfCostScratch& scratch, EpfCostParts& parts) {
  const size_t w = ctx.width, h = ctx.height;
  const EpfProxyKernels& k = ctx.k;
  downsample2x_image(x.f32(), x.size(), w, h, scratch.half, k.downsample2x_offset_rows);
  const auto [h0, h1] = box_filter_plane(ctx.half, scratch.half.data(), scratch.half.size(), scratch.box, k);
  downsample2x_in_place(scratch.half.data(), scratch.half.size(), w / 2, h / 2, k);
  const size_t quarter = (w / 4) * (h / 4);
  parts.h0 = h0;
  parts.h1 = h1;
  parts.q0 = box_filter_plane(ctx.quarter, scratch.half.data(), quarter, scratch.box, k).first;
}

void epf_gradient_part(const EpfCostContext& ctx, const ImagePlane& x, EpfCostParts& parts) {
  const size_t w = ctx.width, h = ctx.height;
  const EpfProxyKernels& k = ctx.k;
  float a = 0.0f, b = 0.0f, c = 0.0f;
  const float* r = ctx.reference;
  const float* f = x.f32();
  for (size_t y = 0; y < h; ++y) {
    k.gradient_error_row(r + y * w, r + y * w + 1, f + y * w, f + y * w + 1, w - 1, a, b, c);
  }
  for (size_t y = 0; y + 1 < h; ++y) {
    k.gradient_error_row(r + y * w, r + (y + 1) * w, f + y * w, f + (y + 1) * w, w, a, b, c);
  }
  parts.a = a;
  parts.b = b;
  parts.c = c;
}

float epf_combined_cost(const EpfCostContext& ctx, const EpfCostParts& p) {
  const size_t w = ctx.width, h = ctx.height;
  const float n = static_cast<float>((w - 1) * h + (h - 1) * w);
  const float cost = ((((4.685925f * p.h0 + 109.41632f * p.q0) + 2.4917812f * p.h1) + 2.1672757f * (p.a / n)) +
                      4.5522766f * (p.b / n)) +
                     2.8477147f * std::sqrt(std::sqrt(p.c / n));
  return std::isfinite(cost) ? cost : std::numeric_limits<float>::infinity();
}

}  // namespace

float epf_proxy_cost(const EpfCostContext& ctx, const ImagePlane& x, EpfCostScratch& scratch) {
  TROVEX_CHECK(x.size() == ctx.width * ctx.height, "the frame's second plane holds w x h samples");
  EpfCostParts parts;
  epf_structure_part(ctx, x, scratch, parts);
  epf_gradient_part(ctx, x, parts);
  return epf_combined_cost(ctx, parts);
}

namespace {

// What scoring one configuration filters: its resolved values, passes and
// inverse sigma (in ctx.inverse_sigma). `filter` is false when the frame is
// scored as it is.
struct EpfScoring {
  EpfFilterParams params;
  std::vector<EpfPass> passes;
  bool filter = false;
};

EpfScoring prepare_epf_scoring(EpfProxyContext& ctx, const EpfConfig& config) {
  EpfScoring s;
  const Image3& frame = *ctx.frame;
  if (config.iterations != 0 && frame.xsize() != 0 && frame.ysize() != 0 && config.sharpness != 0) {
    s.params = resolve_epf_params(config, ctx.channel_scales);
    const std::vector<float>& map = ctx.map->values;
    ctx.inverse_sigma.resize(map.size(), 0.0f);
    ctx.kernels->inverse_sigma(map.data(), ctx.inverse_sigma.data(), map.size(),
                               static_cast<float>(config.sharpness) / 7.0f, s.params.quant_mul);
    s.filter = std::any_of(ctx.inverse_sigma.begin(), ctx.inverse_sigma.end(),
                           [](float v) { return v >= EPF_MIN_INVERSE_SIGMA; });
    if (s.filter) {
      s.passes = epf_pass_list(s.params);
      // Every filtering writes the whole plane before the cost reads it.
      if (!ctx.filtered) ctx.filtered = filled_later(frame.xsize(), frame.ysize());
    }
  }
  return s;
}

// The plane a candidate is scored on: ctx.filtered when it was filtered,
// else the frame's own second plane, with the overlay added first.
const ImagePlane& scored_plane(EpfProxyContext& ctx, bool filtered) {
  const Image3& frame = *ctx.frame;
  const ImagePlane* scored = filtered ? &*ctx.filtered : &frame.plane(1);
  if (ctx.overlay != nullptr) {
    // The cost reads the second plane only.
    if (!ctx.overlaid) ctx.overlaid = filled_later(frame.xsize(), frame.ysize());
    const uint64_t n = frame.xsize() * frame.ysize();
    const float* from = scored->f32();
    const float* add = ctx.overlay->plane(1).f32();
    float* to = ctx.overlaid->f32();
    for (uint64_t i = 0; i < n; ++i) to[i] = from[i] + add[i];
    scored = &*ctx.overlaid;
  }
  return *scored;
}

// The proxy cost of one configuration, filtering with ctx's buffers; the
// list is neither read nor written.
float score_epf_config(EpfProxyContext& ctx, const EpfConfig& config) {
  const EpfScoring s = prepare_epf_scoring(ctx, config);
  if (s.filter) {
    filter_epf_second_plane(*ctx.frame, *ctx.filtered, ctx.inverse_sigma, ctx.map->blocks_x, s.params, s.passes,
                            *ctx.kernels, ctx.workers, *ctx.pool, ctx.threads, *ctx.scratch, ctx.distances);
    ++ctx.filterings;
  }
  return epf_proxy_cost(*ctx.cost, scored_plane(ctx, s.filter), ctx.cost_scratch);
}

const EpfCandidate* listed_candidate(const std::vector<EpfCandidate>& list, const EpfConfig& config) {
  for (const EpfCandidate& c : list) {
    if (same_epf_config(c.config, config)) return &c;
  }
  return nullptr;
}

// Bytes one lane of the search holds while it scores: the filtered second
// plane, the overlaid copy when there is an overlay, and the cost's half
// plane; the band buffers are small beside them.
uint64_t epf_lane_bytes(const Image3& frame, bool overlay) {
  const uint64_t plane = static_cast<uint64_t>(frame.xsize()) * frame.ysize() * sizeof(float);
  return plane + (overlay ? plane : 0) + plane / 4;
}

// What the extra lanes of a search may hold together. Past it the
// candidates are scored one after another, each filtered on all threads.
constexpr uint64_t kEpfLaneBudget = uint64_t{48} << 20;

// What the frame's shared opening-pass distances may hold; past it every
// filtering forms its own.
constexpr uint64_t kEpfDistanceBudget = uint64_t{48} << 20;

// Rows of the shared distances formed by one task.
constexpr size_t kEpfDistanceRows = 32;

// Work that a batch's costs need first (building the cost context), run as
// the batch's first task so that the filtering goes on beside it.
struct EpfBatchPrelude {
  std::function<void()> run;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};  // its failure reaches the batch's caller
};

// One task of a batch: the prelude, a band of a candidate's filtering, or
// one of the two parts of its cost (with an overlay, the first part is the
// whole cost).
struct EpfBatchTask {
  enum Kind : uint8_t { Prelude, Band, Structure, Gradient } kind;
  size_t candidate;
  size_t band;
};

// Scores `configs` as evaluate_epf_proxy would one after another, and
// appends the new ones to the list in that order. With two or more threads
// the new ones are taken up to one per lane at a time and their work is cut
// into tasks that every thread claims in turn from one counter: the
// prelude, the bands of the filterings (band by band across the
// candidates, the costs of the unfiltered candidates after the first round),
// then the two parts of each filtered candidate's cost. Every task a part
// waits for (its bands, the prelude) was claimed before it, and has mostly
// ended when the part is claimed (a part still waits for it if not). Each band
// writes only its own rows and each part is computed whole by one thread,
// so every cost is the one a lone evaluation gives and the list does not
// depend on how the work was shared.
void evaluate_epf_batch(std::vector<EpfCandidate>& list, std::vector<EpfProxyContext>& lanes,
                        std::span<const EpfConfig> configs, EpfBatchPrelude* prelude = nullptr) {
  EpfProxyContext& first = lanes.front();
  if (first.threads < 2) {
    if (prelude != nullptr) prelude->run();
    for (const EpfConfig& c : configs) evaluate_epf_proxy(list, first, c);
    return;
  }
  std::vector<size_t> fresh;
  for (size_t i = 0; i < configs.size(); ++i) {
    bool known = listed_candidate(list, configs[i]) != nullptr;
    for (size_t j : fresh) known = known || same_epf_config(configs[j], configs[i]);
    if (!known) fresh.push_back(i);
  }
  const Image3& frame = *first.frame;
  const size_t threads = first.threads;
  const size_t bands = epf_second_plane_band_count(frame.ysize());
  if (first.workers.size() < threads) first.workers.resize(threads);
  std::vector<float> costs(fresh.size(), 0.0f);
  for (size_t done = 0; done < fresh.size(); done += lanes.size()) {
    const size_t count = std::min(lanes.size(), fresh.size() - done);
    std::vector<EpfScoring> scorings(count);
    std::vector<EpfCostParts> parts(count);
    std::vector<std::atomic<size_t>> bands_left(count), parts_left(count);
    std::vector<EpfBatchTask> tasks;
    const auto add_cost = [&](size_t j) {
      const bool split = lanes[j].overlay == nullptr;
      parts_left[j].store(split ? 2 : 1, std::memory_order_relaxed);
      tasks.push_back({EpfBatchTask::Structure, j, 0});
      if (split) tasks.push_back({EpfBatchTask::Gradient, j, 0});
    };
    if (prelude != nullptr && done == 0) tasks.push_back({EpfBatchTask::Prelude, 0, 0});
    std::vector<size_t> filtered, unfiltered;
    for (size_t j = 0; j < count; ++j) {
      scorings[j] = prepare_epf_scoring(lanes[j], configs[fresh[done + j]]);
      const bool filter = scorings[j].filter;
      bands_left[j].store(filter ? bands : 0, std::memory_order_relaxed);
      if (filter) ++first.filterings;
      (filter ? filtered : unfiltered).push_back(j);
    }
    // The filterings go band by band, each band of every candidate in turn,
    // so that the frame's rows and shared distances that a band reads serve
    // every candidate while they are at hand.
    for (size_t b = 0; b < std::max<size_t>(bands, 1); ++b) {
      if (b < bands) {
        for (size_t j : filtered) tasks.push_back({EpfBatchTask::Band, j, b});
      }
      if (b == 0) {
        for (size_t j : unfiltered) add_cost(j);
      }
    }
    for (size_t j : filtered) add_cost(j);
    std::atomic<size_t> next{0};
    const size_t participants = std::min(threads, tasks.size());
    parallel_for(*first.pool, threads, *first.scratch, participants, participants, [&](size_t slot, WorkerScratch&) {
      for (size_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks.size();
           t = next.fetch_add(1, std::memory_order_relaxed)) {
        const EpfBatchTask task = tasks[t];
        // A task that fails still counts as ended, so that nothing waits
        // for it; its failure reaches the caller once every task has run.
        if (task.kind == EpfBatchTask::Prelude) {
          try {
            prelude->run();
          } catch (...) {
            prelude->failed.store(true, std::memory_order_relaxed);
            prelude->done.store(true, std::memory_order_release);
            throw;
          }
          prelude->done.store(true, std::memory_order_release);
          continue;
        }
        const size_t j = task.candidate;
        EpfProxyContext& lane = lanes[j];
        const EpfScoring& s = scorings[j];
        if (task.kind == EpfBatchTask::Band) {
          try {
            filter_epf_second_plane_band(frame, *lane.filtered, lane.inverse_sigma, lane.map->blocks_x, s.params,
                                         s.passes, *lane.kernels, first.workers[slot], task.band, lane.distances);
          } catch (...) {
            bands_left[j].fetch_sub(1, std::memory_order_release);
            throw;
          }
          bands_left[j].fetch_sub(1, std::memory_order_release);
          continue;
        }
        // Every band of the candidate and the prelude were claimed before
        // this task; wait for the last ones still running.
        while (bands_left[j].load(std::memory_order_acquire) != 0) std::this_thread::yield();
        if (prelude != nullptr) {
          while (!prelude->done.load(std::memory_order_acquire)) std::this_thread::yield();
          if (prelude->failed.load(std::memory_order_relaxed)) continue;
        }
        if (task.kind == EpfBatchTask::Structure) {
          const ImagePlane& plane = scored_plane(lane, s.filter);
          if (lane.overlay != nullptr) {
            costs[done + j] = epf_proxy_cost(*lane.cost, plane, lane.cost_scratch);
            continue;
          }
          epf_structure_part(*lane.cost, plane, lane.cost_scratch, parts[j]);
        } else {
          epf_gradient_part(*lane.cost, scored_plane(lane, s.filter), parts[j]);
        }
        // The second part to end sees both parts' results.
        if (parts_left[j].fetch_sub(1, std::memory_order_acq_rel) == 1) {
          costs[done + j] = epf_combined_cost(*lane.cost, parts[j]);
        }
      }
    });
  }
  // With nothing new to score the prelude has not run yet.
  if (prelude != nullptr && !prelude->done.load(std::memory_order_acquire)) {
    prelude->run();
    prelude->done.store(true, std::memory_order_release);
  }
  for (size_t i = 0; i < fresh.size(); ++i) list.push_back(EpfCandidate{configs[fresh[i]], costs[i]});
}

}  // namespace

EpfCandidate evaluate_epf_proxy(std::vector<EpfCandidate>& list, EpfProxyContext& ctx, const EpfConfig& config) {
  if (const EpfCandidate* c = listed_candidate(list, config)) return *c;
  const EpfCandidate result{config, score_epf_config(ctx, config)};
  list.push_back(result);
  return result;
}

EpfConfig search_epf_settings(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                              const std::optional<std::array<float, 3>>& channel_scales,
                              const ImagePlane& reference_y, const Image3& frame, const EpfBlockMap& map,
                              float distance, const EpfConfig& current, std::vector<EpfCandidate>* tried,
                              const Image3* overlay) {
  const KernelTable& table = kernels();
  TROVEX_CHECK(frame.xsize() == reference_y.xsize() && frame.ysize() == reference_y.ysize(),
               "the frame and its reference share one size");
  // The cost context is built by the first batch, beside its filtering.
  EpfCostContext cost;
  EpfBatchPrelude build_cost;
  build_cost.run = [&] { cost = build_epf_cost_context(reference_y, table.epf_proxy); };
  TROVEX_CHECK(overlay == nullptr || (overlay->xsize() == frame.xsize() && overlay->ysize() == frame.ysize()),
               "an overlay covers the frame");
  // Lanes beyond the first only with threads to share them and where their
  // planes fit the budget; each has its own buffers. Six lanes take the
  // largest batch, the opening one, at once.
  const size_t full_threads = std::max<size_t>(threads, 1);
  const uint64_t lane_bytes = std::max<uint64_t>(1, epf_lane_bytes(frame, overlay != nullptr));
  const size_t lane_count =
      full_threads < 2 ? 1 : static_cast<size_t>(std::min<uint64_t>(6, 1 + kEpfLaneBudget / lane_bytes));
  // Every candidate's opening pass reads the frame: its distances are
  // formed once, on the pool, for all of them.
  EpfSourceDistances distances;
  const uint64_t distance_bytes = uint64_t{6} * (frame.ysize() + 2) * (frame.xsize() + 2 * EPF_SOURCE_DISTANCE_PAD) *
                                  sizeof(float);
  const bool share_distances = frame.xsize() != 0 && frame.ysize() != 0 && distance_bytes <= kEpfDistanceBudget;
  if (share_distances) {
    epf_source_distances_init(distances, frame, resolve_epf_params(current, channel_scales).channel_scale,
                              {true, true, true, true, true, true});
    const size_t rows = frame.ysize() + 2;
    const size_t chunks = (rows + kEpfDistanceRows - 1) / kEpfDistanceRows;
    parallel_for(pool, full_threads, scratch, chunks, full_threads, [&](size_t i, WorkerScratch&) {
      build_epf_source_distances(distances, table.epf, i * kEpfDistanceRows,
                                 std::min(rows, (i + 1) * kEpfDistanceRows));
    });
  }
  std::vector<EpfProxyContext> lanes(lane_count);
  for (EpfProxyContext& ctx : lanes) {
    ctx.frame = &frame;
    ctx.map = &map;
    ctx.channel_scales = channel_scales;
    ctx.pool = &pool;
    ctx.threads = full_threads;
    ctx.scratch = &scratch;
    ctx.kernels = &table.epf;
    ctx.cost = &cost;
    ctx.distances = share_distances ? &distances : nullptr;
    ctx.overlay = overlay;
  }
  lanes.front().workers.resize(full_threads);
  std::vector<EpfCandidate> list;
  list.reserve(9);
  auto listed = [&](const EpfConfig& c) { return *listed_candidate(list, c); };

  EpfConfig off;
  off.sharpness = current.sharpness;
  const float k_strength = std::min(4.0f, std::max(0.0625f, 2.0f / distance));
  const float q = 0.46f * k_strength;
  auto setting = [&](uint32_t iterations, uint32_t custom_pass0, float pass0, float quant_mul) {
    EpfConfig c;
    c.custom_quant_mul = 1;
    c.quant_mul = quant_mul;
    c.custom_pass0 = custom_pass0;
    c.pass0_sigma_scale = pass0;
    c.iterations = iterations;
    c.sharpness = 7;
    return c;
  };
  // The frame's present setting, the filter off, then the fixed settings:
  // none depends on another's cost, so they make one batch.
  const EpfConfig opening[6] = {current, off, setting(1, 0, 0.9f, q), setting(2, 0, 0.9f, q),
                                setting(3, 1, 0.9f, q), setting(3, 1, 3.6f, q)};
  evaluate_epf_batch(list, lanes, opening, &build_cost);
  const std::span<const EpfConfig> settings = std::span(opening).subspan(2);
  EpfCandidate best = listed(settings[0]);
  for (size_t i = 1; i < 4; ++i) {
    const EpfCandidate c = listed(settings[i]);
    if (cost_less(c.cost, best.cost)) best = c;
  }

  const float lo = std::max(0.5f * k_strength, 0.0625f);
  const float hi = std::min(k_strength + k_strength, 4.0f);
  auto refined = [&](float strength_quant_mul) {
    return setting(best.config.iterations, best.config.custom_pass0, best.config.pass0_sigma_scale, strength_quant_mul);
  };
  const EpfConfig ends[2] = {refined(0.46f * lo), refined(0.46f * hi)};
  evaluate_epf_batch(list, lanes, ends);
  const float c_lo = listed(ends[0]).cost;
  const float c_hi = listed(ends[1]).cost;
  if (lo < k_strength && k_strength < hi) {
    const float l_lo = std::log2(lo), l_k = std::log2(k_strength), l_hi = std::log2(hi);
    const float s1 = (best.cost - c_lo) / (l_k - l_lo);
    const float s2 = (c_hi - best.cost) / (l_hi - l_k);
    const float a = (s1 - s2) / (l_lo - l_hi);
    if (a > 1e-12f) {
      float v = ((l_k + l_lo) * a - s1) / (2.0f * a);
      v = std::min(std::max(v, l_lo), l_hi);
      const EpfConfig vertex[1] = {refined(std::exp2(v) * 0.46f)};
      evaluate_epf_batch(list, lanes, vertex);
    }
  }

  const EpfCandidate* chosen = &list.front();
  for (const EpfCandidate& c : list) {
    if (cost_less(c.cost, chosen->cost)) chosen = &c;
  }
  const EpfConfig result = chosen->config;
  if (tried != nullptr) *tried = list;
  return result;
}

}  // namespace trovex
