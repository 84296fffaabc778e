/*
 * Decides which optional quantisation-matrix kinds are worth signalling for a frame, and re-tiles
 * the transforms whose kind is dropped. choose_matrix_kinds sorts the transforms by kind; each
 * matrix_overhead_job then prices tilings through matrix_transform_bits and returns either a
 * verdict to keep its kind or the list of alternatives. choose_matrix_kind_set searches the kind
 * subsets, and the winner is written back to the strategy map and the quantiser field. The jobs
 * share one context that they only read, so its lists, mask and bits must be complete before they
 * start.
 */
#include "ac_strategy/matrix_overhead.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "ac_strategy.h"
#include "bit_writer.h"
#include "dct.h"
#include "frame/metadata.h"
#include "lossy_settings.h"
#include "quant_weights.h"
#include "thread_pool.h"

namespace trovex {

uint8_t merged_block_quant(const QuantField& field, uint64_t bx, uint64_t by, uint64_t kx, uint64_t ky,
                           float distance) {
  TROVEX_CHECK(kx > 0 && ky > 0 && bx + kx <= field.xsize && by + ky <= field.ysize,
               "slice range: merged quantiser outside the quantiser field");
  // Starting at 1 makes a merged area of all-zero bytes come out as 1; only the one-block return
  // below can give 0.
  uint32_t max = 1, sum = 0;
  for (uint64_t y = by; y < by + ky; ++y) {
    for (uint64_t x = bx; x < bx + kx; ++x) {
      const uint8_t v = field.at(x, y);
      max = std::max<uint32_t>(max, v);
      sum += v;
    }
  }
  const uint64_t e = kx * ky;
  if (e == 1) return field.at(bx, by);
  if (e < 4) return static_cast<uint8_t>(max);
  // At distance 2.54138 w is 0.43609: the bytes 10, 10, 10, 20 (mean 12.5, largest 20) blend to
  // 15.77, and adding 0.5 before truncation gives 16. From a distance of about 3.32 on, w is 0 and
  // the mean alone counts.
  const float w = std::max(0.0f, 1.0f - 0.56391f * std::max(0.0f, distance - 1.54138f));
  const float mean = static_cast<float>(sum) / static_cast<float>(e);
  const float v = std::clamp((1.0f - w) * mean + w * static_cast<float>(max) + 0.5f, 1.0f, 255.0f);
  return static_cast<uint8_t>(v);
}

uint8_t merged_quant_for_strategy(const QuantField& field, uint8_t code, uint64_t bx, uint64_t by, float distance) {
  return merged_block_quant(field, bx, by, strategy_covered_x(code), strategy_covered_y(code), distance);
}

void new_cost_memo(CostMemo& out) {
  // Unordered pairs, equal ones included, need 256 * 257 / 2 = 32896 slots.
  out.pair_bytes.assign(256 * 257 / 2, 255);
  out.costs.assign(1028, std::numeric_limits<float>::infinity());
  out.cost_count = 1028;
}

}  // namespace trovex

namespace trovex {

uint8_t matrix_kind_of_code(uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "index out of bounds: transform code");
  // A code mapped to 255 is not listed for any job, and as a tiling it needs no kind bit, so every
  // kind set allows it.
  static constexpr std::array<uint8_t, 24> KIND = {0,   3,   3,   1,   2,   255, 5,   5,   4,   4,   255, 255,
                                                   255, 255, 7,   6,   6,   8,   255, 255, 255, 255, 12,  12};
  return KIND[code];
}

double matrix_transform_bits(const MatrixOverheadContext& ctx, StrategyScratch& scratch, const MatrixOverheadItem& item,
                             uint8_t code, uint64_t bx, uint64_t by) {
  const QuantField& field = *ctx.quant_field;
  const uint64_t kx = strategy_covered_x(item.code), ky = strategy_covered_y(item.code);
  // The item's own code takes the top-left byte as the field holds it, without merging again; only
  // a different code on a multi-block area needs a merged byte.
  const uint8_t q = code == item.code || kx * ky == 1 ? field.at(bx, by)
                                                      : merged_quant_for_strategy(field, code, bx, by, ctx.distance);
  const float qac = static_cast<float>(q) * ctx.quant_scale;
  CflFactors cfl{};
  if (ctx.cfl != nullptr) {
    cfl = cfl_factors_at_block(ctx.settings->cfl_params, *ctx.cfl, bx, by);
  } else {
    // The maps made here have size 1 x 1, so they are read at block (0, 0) and not at (bx, by).
    const CflMaps none = new_cfl_maps(1, 1);
    cfl = cfl_factors_at_block(ctx.settings->cfl_params, none, 0, 0);
  }
  // The pointer is swapped for this one pricing and put back below. This write is why two jobs
  // must not share a scratch.
  const QuantMatrixSet* saved = scratch.matrices;
  scratch.matrices = ctx.matrices;
  float cost;
  if (code == 14 || code == 15 || code == 16) {
    cost = block_strategy_cost(*ctx.settings, scratch, code, *ctx.image, 8 * bx, 8 * by, qac, ctx.x_multiplier,
                               ctx.distance, cfl);
  } else {
    cost = block_strategy_cost_with_overhead(*ctx.settings, scratch, code, *ctx.image, 8 * bx, 8 * by, qac,
                                             ctx.x_multiplier, 4.0f, ctx.distance, cfl)
               .cost;
  }
  scratch.matrices = saved;
  return static_cast<double>(cost) / static_cast<double>(STRATEGY_RATE_LAMBDA);
}

MatrixOverheadResult matrix_overhead_job(const MatrixOverheadContext& ctx, size_t job, bool non_square,
                                         const MatrixBitsFn& bits) {
  TROVEX_CHECK(job < MATRIX_OVERHEAD_KINDS.size(), "index out of bounds: matrix overhead job");
  const uint8_t kind = MATRIX_OVERHEAD_KINDS[job];
  // The tilings priced for each transform, smallest first.
  static constexpr std::array<uint8_t, 9> TILINGS = {0, 1, 2, 3, 8, 9, 4, 15, 16};
  // The most that dropping this kind can save: a lone kind of 100 bits costs 152 to signal against
  // 1 for the empty set, which is 151, or 100 + 51.
  const double threshold = static_cast<double>(ctx.signal_bits[kind] + 51);
  MatrixOverheadResult result;
  double running = 0.0;
  for (const MatrixOverheadItem& item : ctx.items[kind]) {
    TROVEX_CHECK(item.code < STRATEGY_COUNT, "index out of bounds: transform code");
    const uint64_t kx = strategy_covered_x(item.code), ky = strategy_covered_y(item.code);
    const double base = bits(item, item.code, item.bx, item.by);
    MatrixReplacement r;
    // This entry must stay first: the minimum below starts at index 1 to skip it, and
    // choose_matrix_kinds reads the current code from the front.
    r.alternatives.push_back({0.0, static_cast<uint16_t>(1u << kind), item.code});
    for (const uint8_t c : TILINGS) {
      const uint64_t cx = strategy_covered_x(c), cy = strategy_covered_y(c);
      if (cx > kx || cy > ky) continue;
      // Code 0 is exempt, so a one-block transform still gets one alternative; any other tile must
      // cover strictly fewer blocks, which also rules out the item's own code.
      if (c != 0 && !(cx * cy < kx * ky)) continue;
      if (cx != cy && !non_square) continue;
      double total = 0.0;
      for (uint64_t j = 0; j < (ky + cy - 1) / cy; ++j) {
        for (uint64_t i = 0; i < (kx + cx - 1) / cx; ++i) total += bits(item, c, item.bx + i * cx, item.by + j * cy);
      }
      if (!std::isfinite(base) || !std::isfinite(total)) continue;
      const uint8_t k = matrix_kind_of_code(c);
      const uint16_t kind_bits = k == 255 ? 0 : static_cast<uint16_t>((1u << k) & ctx.kind_mask);
      // Clamping at 0 means a cheaper tiling earns no credit. It also keeps the running sums here
      // and in choose_matrix_kind_set from falling, which their early exits rely on.
      r.alternatives.push_back({std::max(total - base, 0.0), kind_bits, c});
    }
    // With no usable alternative, as when the base price is not finite, m stays infinite and the
    // kind is kept.
    double m = std::numeric_limits<double>::infinity();
    for (size_t a = 1; a < r.alternatives.size(); ++a) {
      if (r.alternatives[a].extra_bits < m) m = r.alternatives[a].extra_bits;
    }
    running += m;
    if (running > threshold) return {static_cast<uint16_t>(1u << kind), {}};
    r.bx = item.bx;
    r.by = item.by;
    r.kx = kx;
    r.ky = ky;
    result.items.push_back(std::move(r));
  }
  return result;
}

std::array<uint64_t, 13> matrix_kind_signal_bits(const QuantMatrixSet& set) {
  std::array<uint64_t, 13> bits{};
  // Each kind is written alone to a fresh writer, so its figure does not depend on the others. A
  // total of 152 bits gives 100, and the shared 52 are added back once per set in
  // matrix_set_signal_cost.
  for (const uint8_t k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12}) {
    UsedTransformFlags used{};
    used[k] = true;
    BitWriter w;
    write_dequant_matrix_encodings(set, used, w);
    // One bit when the kind is at its defaults; else the flag, the 17 modes
    // and the kind's parameters.
    bits[k] = w.total > 52 ? w.total - 52 : 0;
  }
  return bits;
}

uint64_t matrix_set_signal_cost(const std::array<uint64_t, 13>& bits, uint16_t mask) {
  uint64_t s = 0;
  for (size_t k = 0; k < bits.size(); ++k) {
    if ((mask >> k) & 1) s += bits[k];
  }
  return s == 0 ? 1 : s + 52;
}

uint16_t choose_matrix_kind_set(uint16_t custom, uint16_t used, uint16_t required,
                                const std::array<uint64_t, 13>& bits,
                                const std::vector<MatrixReplacement>& transforms) {
  uint16_t best = used;
  double best_cost = static_cast<double>(matrix_set_signal_cost(bits, used));
  // Steps through the subsets in falling order: custom 1010 gives 1010, 1000, 0010, 0000. The
  // break at 0 is needed because s - 1 would wrap and start again at custom.
  for (uint32_t s = custom;; s = (s - 1) & custom) {
    const uint16_t set = static_cast<uint16_t>(s);
    if ((required & ~set) == 0) {
      double cost = static_cast<double>(matrix_set_signal_cost(bits, set));
      for (const MatrixReplacement& t : transforms) {
        if (!(cost < best_cost)) break;
        // If no alternative fits the set this stays infinite and the set loses, so a set that wins
        // here can code every listed transform.
        double cheapest = std::numeric_limits<double>::infinity();
        for (const MatrixAlternative& a : t.alternatives) {
          if ((a.kind_bits & ~set) == 0 && a.extra_bits < cheapest) cheapest = a.extra_bits;
        }
        cost += cheapest;
      }
      if (cost < best_cost) {
        best = set;
        best_cost = cost;
      }
    }
    if (s == 0) break;
  }
  return best;
}

void choose_matrix_kinds(MatrixOverheadContext& ctx, const QuantMatrixSet& set, bool non_square, AcStrategyMap& map,
                         QuantField& field, ThreadPool* pool, WorkerScratch& scratch) {
  TROVEX_CHECK(field.xsize == map.xsize && field.ysize == map.ysize, "quantiser field and strategy map sizes");
  ctx.quant_field = &field;
  ctx.matrices = &set;
  ctx.signal_bits = matrix_kind_signal_bits(set);
  uint16_t custom = 1u << 12;
  for (size_t k = 0; k <= 8; ++k) custom |= ctx.signal_bits[k] != 0 ? (1u << k) : 0;
  ctx.kind_mask = custom;
  for (auto& list : ctx.items) list.clear();
  uint16_t used = 0;
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      if (!map.is_first(bx, by)) continue;
      const uint8_t code = map.code_at(bx, by);
      const uint8_t k = matrix_kind_of_code(code);
      if (k == 255 || ((custom >> k) & 1) == 0) continue;
      used |= static_cast<uint16_t>(1u << k);
      if (k != 0) ctx.items[k].push_back({bx, by, code});
    }
  }
  // Below 2, at most kind 0 is in use, and no job could drop it.
  if (used < 2) return;
  std::array<MatrixOverheadResult, MATRIX_OVERHEAD_KINDS.size()> results;
  // One scratch per job rather than per worker; results are also stored by job index, so the order
  // of the transforms does not depend on thread timing.
  std::array<StrategyScratch, MATRIX_OVERHEAD_KINDS.size()> scratches;
  const auto job = [&](size_t i, WorkerScratch&) {
    const MatrixBitsFn bits = [&](const MatrixOverheadItem& item, uint8_t code, uint64_t bx, uint64_t by) {
      return matrix_transform_bits(ctx, scratches[i], item, code, bx, by);
    };
    results[i] = matrix_overhead_job(ctx, i, non_square, bits);
  };
  if (pool != nullptr) {
    parallel_for(*pool, pool->thread_count(), scratch, results.size(), results.size(), job);
  } else {
    for (size_t i = 0; i < results.size(); ++i) job(i, scratch);
  }
  // The 8x8 DCT has no job: where it is in use it stays in every set.
  uint16_t required = used & 1u;
  std::vector<MatrixReplacement> transforms;
  for (MatrixOverheadResult& r : results) {
    required |= r.keep_mask;
    for (MatrixReplacement& t : r.items) transforms.push_back(std::move(t));
  }
  const uint16_t kept = choose_matrix_kind_set(custom, used, required, ctx.signal_bits, transforms);
  if (kept == used) return;
  for (const MatrixReplacement& t : transforms) {
    const MatrixAlternative* best = nullptr;
    for (const MatrixAlternative& a : t.alternatives) {
      // The strict comparison lets the earliest entry win a tie, so a transform whose own kind is
      // kept, at 0 extra bits, is left alone.
      if ((a.kind_bits & ~kept) == 0 && (best == nullptr || a.extra_bits < best->extra_bits)) best = &a;
    }
    TROVEX_CHECK(best != nullptr, "a transform without an alternative of the kept kinds");
    if (best->code == t.alternatives.front().code) continue;
    const uint64_t cx = strategy_covered_x(best->code), cy = strategy_covered_y(best->code);
    for (uint64_t y = t.by; y < t.by + t.ky; y += cy) {
      for (uint64_t x = t.bx; x < t.bx + t.kx; x += cx) {
        set_block_strategy(map, x, y, best->code);
        if (t.kx * t.ky < 2) continue;
        // The merge has to read the tile's bytes before the loop below overwrites them. Tiles do
        // not overlap, so a 4x4-block area split into 2x2-block tiles gets four independent
        // merges.
        const uint8_t q = merged_quant_for_strategy(field, best->code, x, y, ctx.distance);
        for (uint64_t j = y; j < y + cy; ++j) {
          for (uint64_t i = x; i < x + cx; ++i) field.at(i, j) = q;
        }
      }
    }
  }
}

}  // namespace trovex
