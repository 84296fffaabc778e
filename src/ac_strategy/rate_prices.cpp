#include "ac_strategy/rate_prices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include "ac_context.h"
#include "ac_strategy.h"
#include "ac_strategy/matrix_overhead.h"
#include "check.h"
#include "coeff_order.h"
#include "dct.h"
#include "image.h"
#include "inflated_cost.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "quant.h"
#include "thread_pool.h"
#include "unset_allocator.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint32_t COUNT_CONTEXTS = 37;
constexpr uint32_t PER_BLOCK_CONTEXT = 495;

uint32_t log2_exact(uint64_t v) {
  TROVEX_CHECK(v != 0 && (v & (v - 1)) == 0, "a transform covers a power-of-two block count");
  return static_cast<uint32_t>(__builtin_ctzll(v));
}

// The scan of a shape from its first AC index on, one word per index: the
// coefficient's position in the low half, twice its frequency context in the
// high half. Made once per shape and shared read-only, like the order itself.
std::span<const uint32_t> scan_steps(uint8_t code) {
  struct Cell {
    std::once_flag once;
    std::vector<uint32_t> steps;
  };
  static std::array<Cell, STRATEGY_COUNT> cells;
  TROVEX_CHECK(code < STRATEGY_COUNT, "a transform code below 24");
  Cell& cell = cells[code];
  std::call_once(cell.once, [&] {
    const std::span<const uint32_t> order = natural_order_for_strategy(code);
    const uint64_t cov = strategy_covered_x(code) * strategy_covered_y(code);
    const uint32_t l = log2_exact(cov);
    TROVEX_CHECK(order.size() == 64 * cov && order.size() <= 0x10000, "positions fit the low half of a step");
    cell.steps.resize(order.size() - cov);
    for (uint64_t k = cov; k < order.size(); ++k) {
      cell.steps[k - cov] = order[k] | uint32_t{COEFF_FREQ_CONTEXT[k >> l]} << 17;
    }
  });
  return cell.steps;
}

// At scan index k at most n - k nonzeros are still to come, so the count
// bucket and the frequency bucket of a coefficient never add up to more than
// 64: every pair the walk can meet names one of its block context's
// coefficient contexts, and the walk stays inside its block context.
constexpr bool coefficient_contexts_in_block() {
  for (uint32_t f = 0; f < 64; ++f) {
    for (uint32_t r = 0; r < 64 && r + f <= 64; ++r) {
      if (2 * (uint32_t{NONZERO_COUNT_CONTEXT[r]} + COEFF_FREQ_CONTEXT[f]) + 1 >= PER_BLOCK_CONTEXT - COUNT_CONTEXTS) {
        return false;
      }
    }
  }
  return true;
}
static_assert(coefficient_contexts_in_block(), "the walk's contexts stay inside the block context");

// The count part of the zero-density context, doubled, for every count of
// nonzeros still to come (r) in a transform of 2^l blocks:
// 2 x NONZERO_COUNT_CONTEXT[(r + 2^l - 1) >> l] for r up to 63 << l (the
// most a transform has outside its corner), one row per l (0 to 8), the
// rows one after the other. The walk looks it up once per coefficient
// without the rounding and shift.
constexpr size_t count_parts_row(uint32_t l) { return 63 * ((size_t{1} << l) - 1) + l; }
constexpr auto COUNT_PARTS = [] {
  std::array<uint16_t, count_parts_row(9)> all{};
  for (uint32_t k = 0; k < 9; ++k) {
    for (uint32_t r = 0; r <= (63u << k); ++r) {
      all[count_parts_row(k) + r] = static_cast<uint16_t>(2 * NONZERO_COUNT_CONTEXT[(r + (1u << k) - 1) >> k]);
    }
  }
  return all;
}();
const uint16_t* count_parts(uint32_t l) {
  TROVEX_CHECK(l < 9, "a transform of at most 256 blocks");
  return COUNT_PARTS.data() + count_parts_row(l);
}

// Walks one channel's tokens: f(context, value), the value before its split
// into token and extra bits (price_token). Inlined into each caller, so that
// the callback's state stays in registers.
template <class F>
inline __attribute__((always_inline)) void walk_tokens(uint8_t code, const int32_t* levels, size_t levels_len,
                                                       uint64_t a, uint64_t b, uint32_t channel, uint32_t bit, F&& f) {
  const uint64_t n = 64 * a * b;
  TROVEX_CHECK(n <= levels_len, "index out of bounds: levels of a priced block");
  const uint64_t cov = a * b;
  const uint32_t l = log2_exact(cov);
  const uint64_t row = 8 * a;
  // The nonzeros outside the lowest-frequency corner (its first b rows of a
  // columns): those of the whole block, 64 at a time (a fixed count the
  // compiler runs on vectors), less those of the corner.
  uint32_t nz = 0;
  for (uint64_t i = 0; i < n; i += 64) {
    const int32_t* const part = levels + i;
    uint32_t count = 0;
    for (uint32_t j = 0; j < 64; ++j) count += part[j] != 0 ? 1 : 0;
    nz += count;
  }
  for (uint64_t r = 0; r < b; ++r) {
    for (uint64_t c = 0; c < a; ++c) nz -= levels[r * row + c] != 0 ? 1 : 0;
  }
  const uint32_t base = PER_BLOCK_CONTEXT * (bit + 2 * channel);
  const uint32_t p = static_cast<uint32_t>((nz + cov - 1) >> l);
  const uint32_t nzctx = p < 8 ? p : (std::min<uint32_t>(p, 32) >> 1) + 4;
  f(base + nzctx, nz);
  if (nz == 0) return;
  const std::span<const uint32_t> scan = scan_steps(code);
  TROVEX_CHECK(n - cov == scan.size(), "index out of bounds: scan step");
  // Every step from the first AC index on, up to the last one or the last
  // nonzero.
  const uint32_t* step = scan.data();
  const uint32_t* const end = step + scan.size();
  uint32_t prev = nz <= n / 16 ? 1 : 0;
  uint32_t remaining = nz;
  // zero_density_context in its two parts: the count part changes only at a
  // nonzero, the frequency part with the scan index. Their indices are
  // largest at the start (all nonzeros to come) and at the last index.
  TROVEX_CHECK(remaining <= (uint64_t{63} << l) && ((n - 1) >> l) < 64, "zero-density table indices stay below 64");
  const uint16_t* const counts = count_parts(l);
  const uint32_t coeff_base = base + COUNT_CONTEXTS;
  // Whether a coefficient is zero follows no pattern the branch predictor
  // can learn: the count part is looked up again after every coefficient
  // (unchanged after a zero) instead of behind a branch on the value.
  uint32_t count_part = coeff_base + counts[remaining];
  for (;;) {
    const uint32_t s = *step++;
    const int32_t v = levels[s & 0xFFFF];
    f(count_part + (s >> 16) + prev, pack_signed_level(v));
    prev = v != 0 ? 1 : 0;
    remaining -= prev;
    if ((step == end) | (remaining == 0)) break;
    count_part = coeff_base + counts[remaining];
  }
}

float price_log2(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits += 0x4AFB0D;
  const int32_t e = static_cast<int32_t>(bits >> 23) - 127;
  const uint32_t mb = (bits & 0x7FFFFF) + 0x3F3504F3;
  float m;
  std::memcpy(&m, &mb, 4);
  const float f = (m - 1.0f) / (m + 1.0f);
  const float f2 = f * f;
  return static_cast<float>(e) + f * (2.88539f + f2 * (0.9617967f + f2 * (0.57707804f + f2 * 0.41219857f)));
}

float qm_mult_b_of(const LossySettings& s) { return b_channel_multiplier(s.tuning_level.load(std::memory_order_relaxed)); }

// One channel's levels with the LLF corner cleared.
void quantize_channel_levels(const LossySettings& settings, uint8_t code, uint32_t channel, const float* coeffs,
                             uint64_t a, uint64_t b, float qac, float qm_mult_x, float distance, int32_t* levels,
                             const QuantMatrixSet* matrices) {
  const float mult = channel == 0 ? qm_mult_x : channel == 1 ? 1.0f : qm_mult_b_of(settings);
  const std::array<float, 4> t =
      channel_rounding_params(channel, static_cast<uint32_t>(a), static_cast<uint32_t>(b), distance, mult);
  kernels().quantize_block(coeffs, strategy_weight_row(matrices, code, channel).data(), qac * mult, t.data(),
                           static_cast<uint32_t>(8 * a), static_cast<uint32_t>(8 * b), levels);
  for (uint64_t r = 0; r < b; ++r) {
    for (uint64_t c = 0; c < a; ++c) levels[r * 8 * a + c] = 0;
  }
}

uint32_t block_bit(const RatePrices& prices, float qac) {
  const float v = qac * prices.inverse_quant_scale;
  const float r = std::trunc(v + (v < 0.0f ? -0.49999997f : 0.49999997f));
  uint32_t ri = 0;
  if (r > 4294967040.0f) {
    ri = 4294967295u;
  } else if (r > 0.0f) {
    ri = static_cast<uint32_t>(r);
  }
  return ri > prices.quant_threshold ? 1u : 0u;
}

uint64_t sample_budget(uint64_t k) {
  switch (k) {
    case 1: return 1024;
    case 2: return 512;
    case 4: return 256;
    case 8: return 128;
    case 16: return 64;
    default: return 32;
  }
}

struct PriceJob {
  const LossySettings* settings;
  const Image3* image;
  uint64_t x0, y0;
  const QuantField* field;
  const CflMaps* cfl;
  const AcStrategyMap* trial;
  float quant_scale, qm_mult_x, distance;
  uint32_t quant_threshold;
  uint64_t blocks_x, blocks_y;
};

struct PriceResult {
  std::optional<RatePriceEntry> entry;
  double estimate_sum = 0.0, priced_sum = 0.0;
};

// The levels of the transform of `code` at block (bx, by): three chunks.
uint32_t sample_block_levels(const PriceJob& j, StrategyScratch& scratch, uint8_t code, uint64_t bx, uint64_t by,
                             int32_t* levels) {
  const uint64_t kx = strategy_covered_x(code), ky = strategy_covered_y(code);
  const uint8_t q = merged_block_quant(*j.field, bx, by, kx, ky, j.distance);
  const float qac = j.quant_scale * static_cast<float>(q);
  const CflFactors cfl = cfl_factors_at_block(j.settings->cfl_params, *j.cfl, bx, by);
  const LowestFrequencyShape s =
      transform_and_correct(*j.settings, scratch, code, *j.image, j.x0 + 8 * bx, j.y0 + 8 * by, cfl, qac, j.distance);
  const uint64_t n = 64 * s.columns * s.rows;
  for (uint32_t c = 0; c < 3; ++c) {
    quantize_channel_levels(*j.settings, code, c, scratch.coefficients.data() + 4096 * c, s.columns, s.rows, qac,
                            j.qm_mult_x, j.distance, levels + n * c, scratch.matrices);
  }
  return q > j.quant_threshold ? 1u : 0u;
}

// The working memory of one participant's pricing jobs, kept from job to
// job and from call to call (every job writes what it reads): the strategy
// scratch and the sampled levels.
struct PriceJobBuffers {
  StrategyScratch scratch;
  std::vector<int32_t, UnsetAllocator<int32_t>> levels, sample;
};

PriceResult compute_rate_prices(const PriceJob& j, PriceJobBuffers& buffers, uint8_t code) {
  StrategyScratch& scratch = buffers.scratch;
  PriceResult out;
  const uint64_t kx = strategy_covered_x(code), ky = strategy_covered_y(code), k = kx * ky;
  const uint64_t a = std::max(kx, ky), b = std::min(kx, ky), n = 64 * k;
  std::vector<std::pair<uint64_t, uint64_t>> grid, occ;
  for (uint64_t row = 0; row < j.blocks_y / ky; ++row) {
    for (uint64_t col = 0; col < j.blocks_x / kx; ++col) grid.emplace_back(col * kx, row * ky);
  }
  if (j.trial != nullptr) {
    for (uint64_t row = 0; row < j.trial->ysize; ++row) {
      for (uint64_t col = 0; col < j.trial->xsize; ++col) {
        if (j.trial->is_first(col, row) && j.trial->code_at(col, row) == code && col + kx <= j.blocks_x &&
            row + ky <= j.blocks_y) {
          occ.emplace_back(col, row);
        }
      }
    }
  }
  const bool occurrence = occ.size() >= 4 && k * occ.size() >= 16;
  const std::vector<std::pair<uint64_t, uint64_t>>& positions = occurrence ? occ : grid;
  const uint64_t t = positions.size();
  const uint64_t m = std::min(sample_budget(k), t);
  if (t < 4 || k * m < 16) return out;
  const auto pick = [](uint64_t jj, uint64_t total, uint64_t count) {
    const uint64_t lo = jj * total / count;
    const uint64_t span = std::max<uint64_t>(1, (jj + 1) * total / count - lo);
    const uint32_t h = static_cast<uint32_t>(jj * 0x9E3779B9u) >> 16;
    return lo + h % span;
  };
  // Every sample writes all of its levels: the buffer is not cleared first.
  // Only the 8x8 DCT reads its samples' levels again (below), so the other
  // shapes count each sample as it comes, in the same order, in one
  // sample's space.
  const bool keep_levels = code == 0;
  if (buffers.levels.size() < 3 * n * (keep_levels ? m : 1)) buffers.levels.resize(3 * n * (keep_levels ? m : 1));
  int32_t* const levels = buffers.levels.data();
  std::vector<uint32_t> bits(m);
  // The counted rows only, in the order of their first token, each found
  // through its context's slot (none: the row is empty). Every weight is
  // positive, so a row a token reached is never all zero.
  constexpr uint16_t NO_ROW = 0xFFFF;
  static_assert(RATE_PRICE_CONTEXTS < NO_ROW, "a slot for every context");
  std::vector<uint16_t> slot(RATE_PRICE_CONTEXTS, NO_ROW);
  std::vector<float> counted;
  counted.reserve(256 * 64);
  const auto add = [&](const int32_t* lv, uint32_t bit, float weight) {
    for (uint32_t c = 0; c < 3; ++c) {
      walk_tokens(code, lv + n * c, n, a, b, c, bit, [&](uint32_t ctx, uint32_t u) {
        uint32_t extra = 0;
        const uint32_t token = price_token(u, extra);
        uint16_t& row = slot[ctx];
        if (row == NO_ROW) {
          row = static_cast<uint16_t>(counted.size() / 64);
          counted.resize(counted.size() + 64, 0.0f);
        }
        counted[size_t{row} * 64 + std::min<uint32_t>(token, 63)] += weight;
      });
    }
  };
  for (uint64_t s = 0; s < m; ++s) {
    const auto [bx, by] = positions[pick(s, t, m)];
    int32_t* const lv = levels + (keep_levels ? 3 * n * s : 0);
    bits[s] = sample_block_levels(j, scratch, code, bx, by, lv);
    add(lv, bits[s], 1.0f);
  }
  if (occurrence) {
    const uint64_t g = grid.size();
    const uint64_t p = std::min<uint64_t>({g, sample_budget(k), 256});
    if (buffers.sample.size() < 3 * n) buffers.sample.resize(3 * n);
    int32_t* const lv = buffers.sample.data();
    for (uint64_t s = 0; s < p; ++s) {
      const auto [bx, by] = grid[pick(s, g, p)];
      const uint32_t bit = sample_block_levels(j, scratch, code, bx, by, lv);
      add(lv, bit, 256.0f / static_cast<float>(p * k));
    }
  }
  // Each group's rows in context order (null where empty), priced in place,
  // with the one price row its empty contexts share.
  std::vector<float*> group_rows(PER_BLOCK_CONTEXT);
  std::array<std::array<float, 64>, 12> empty_prices{};
  for (uint32_t group = 0; group < 12; ++group) {
    const uint32_t first = PER_BLOCK_CONTEXT * (group / 2) + (group % 2 == 0 ? 0 : COUNT_CONTEXTS);
    const uint32_t count = group % 2 == 0 ? COUNT_CONTEXTS : PER_BLOCK_CONTEXT - COUNT_CONTEXTS;
    for (uint32_t r = 0; r < count; ++r) {
      const uint16_t row = slot[first + r];
      group_rows[r] = row == NO_ROW ? nullptr : counted.data() + size_t{row} * 64;
    }
    histogram_group_prices(group_rows.data(), count, empty_prices[group].data());
  }
  RatePriceEntry e;
  e.context_map.assign(RATE_PRICE_CONTEXTS, 0);
  // A row per counted context and at most one per group of empty ones.
  e.prices.reserve(counted.size() + 12 * 64);
  std::array<int32_t, 12> group_cluster;
  group_cluster.fill(-1);
  uint16_t clusters = 0;
  for (uint32_t ctx = 0; ctx < RATE_PRICE_CONTEXTS; ++ctx) {
    const uint32_t bc = ctx / PER_BLOCK_CONTEXT;
    const uint32_t group = 2 * bc + (ctx % PER_BLOCK_CONTEXT >= COUNT_CONTEXTS ? 1 : 0);
    const bool empty = slot[ctx] == NO_ROW;
    if (empty && group_cluster[group] >= 0) {
      e.context_map[ctx] = static_cast<uint16_t>(group_cluster[group]);
      continue;
    }
    if (empty) group_cluster[group] = clusters;
    e.context_map[ctx] = clusters++;
    const float* row = empty ? empty_prices[group].data() : counted.data() + size_t{slot[ctx]} * 64;
    e.prices.insert(e.prices.end(), row, row + 64);
  }
  std::vector<int32_t> zeros(n, 0);
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t bit = 0; bit < 2; ++bit) {
      e.zero_block_cost[c][bit] = coefficient_token_cost(e, code, c, zeros.data(), n, a, b, bit);
    }
  }
  if (code == 0) {
    const std::span<const uint32_t> scan = natural_scan_positions(8 * a, 8 * b);
    for (uint64_t s = 0; s < m; ++s) {
      for (uint32_t c = 0; c < 3; ++c) {
        const int32_t* lv = levels + 3 * n * s + n * c;
        uint32_t nz = 0, last = 0;
        float logs = 0.0f;
        for (uint64_t i = 0; i < n; ++i) {
          if (lv[i] == 0 || (i / (8 * a) < b && i % (8 * a) < a)) continue;
          ++nz;
          logs += rate_log2(static_cast<float>(std::abs(lv[i])) + 1.0f);
          last = std::max(last, scan[i]);
        }
        const float lognz = nz < 1024 ? log2p1_table()[nz] : std::log2(1.0f + static_cast<float>(nz));
        float est = 0.4f * lognz + logs + 1.6f * static_cast<float>(nz);
        if (nz > 0) est += 0.5f * std::max(0.0f, static_cast<float>(last) + 1.0f - static_cast<float>(nz + k));
        out.estimate_sum += est;
        out.priced_sum += coefficient_token_cost(e, code, c, lv, n, a, b, bits[s]);
      }
    }
  }
  out.entry = std::move(e);
  return out;
}

}  // namespace

uint32_t price_token(uint32_t u, uint32_t& extra_bits) {
  if (u < 16) {
    extra_bits = 0;
    return u;
  }
  const uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(u));
  extra_bits = k - 2;
  return 4 * k + ((u - (1u << k)) >> (k - 2));
}

float rate_price_factor(uint8_t code, float d) {
  float f1, f2, f3;
  if (code == 3 || code == 22 || code == 23) {
    f1 = 0.98f, f2 = 0.99f, f3 = 0.92f;
  } else if (code == 4 || code == 8 || code == 9) {
    f1 = 1.0f, f2 = 0.93f, f3 = 0.83f;
  } else if (code == 14 || code == 15 || code == 16) {
    f1 = 0.98f, f2 = 0.88f, f3 = 0.74f;
  } else {
    return 1.0f;
  }
  if (d <= 1.5f) return f1;
  if (d <= 2.5f) return f1 + (f2 - f1) * (d - 1.5f);
  if (d <= 4.75f) return f2 + (f3 - f2) * (d - 2.5f) / 2.25f;
  return f3;
}

uint32_t rate_price_block_bit(const RatePrices& prices, float qac) { return block_bit(prices, qac); }

std::array<std::array<float, 2>, 3> rate_floor_table(const RatePriceEntry& entry, uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "index out of bounds: rate floor code");
  TROVEX_CHECK(entry.context_map.size() >= RATE_PRICE_CONTEXTS, "index out of bounds: rate floor contexts");
  const uint64_t n = strategy_covered_x(code) * strategy_covered_y(code);
  const double safety = 1.0 - static_cast<double>(63 * n + 2) * 0x1p-23;
  const auto row_price = [&](uint32_t ctx, uint32_t symbol) {
    const size_t at = size_t{entry.context_map[ctx]} * 64 + symbol;
    TROVEX_CHECK(at < entry.prices.size(), "index out of bounds: rate floor price");
    return entry.prices[at];
  };
  // The cheapest non-zero symbol of each row of prices, found the first
  // time a context reads the row (the empty contexts of a group all share
  // one row).
  const size_t rows = entry.prices.size() / 64;
  std::vector<float> row_min(rows, 0.0f);
  std::vector<uint8_t> row_known(rows, 0);
  std::array<std::array<float, 2>, 3> floor{};
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t o = (2 * c + k) * PER_BLOCK_CONTEXT;
      float dmin = std::numeric_limits<float>::infinity();
      for (uint32_t ctx = o + COUNT_CONTEXTS; ctx < o + PER_BLOCK_CONTEXT; ++ctx) {
        const size_t row = entry.context_map[ctx];
        TROVEX_CHECK(row < rows, "index out of bounds: rate floor price");
        if (row_known[row] == 0) {
          float m = std::numeric_limits<float>::infinity();
          for (uint32_t s = 1; s < 64; ++s) {
            const float v = row_price(ctx, s);
            if (v < m) m = v;
          }
          row_min[row] = m;
          row_known[row] = 1;
        }
        if (row_min[row] < dmin) dmin = row_min[row];
      }
      float best = entry.zero_block_cost[c][k];
      for (uint64_t j = 1; j <= 63 * n; ++j) {
        const double a = static_cast<double>(j) * static_cast<double>(dmin);
        if (safety * a >= static_cast<double>(best)) break;
        const uint64_t l = (j + n - 1) / n;
        const uint32_t ctx = static_cast<uint32_t>(l < 8 ? std::min<uint64_t>(l, 32) : std::min<uint64_t>(l, 32) / 2 + 4);
        uint32_t token = static_cast<uint32_t>(j), extra = 0;
        if (j >= 16) {
          const uint32_t m = 63 - static_cast<uint32_t>(__builtin_clzll(j));
          token = 4 * m + static_cast<uint32_t>((j - (uint64_t{1} << m)) >> (m - 2));
          extra = m - 2;
        }
        float price = static_cast<float>(
            (a + (static_cast<double>(extra) + static_cast<double>(row_price(o + ctx, std::min<uint32_t>(token, 63))))) *
            safety);
        // One step down keeps the rounding of the sum on the low side.
        if (price == price && price != -std::numeric_limits<float>::infinity()) {
          price = std::nextafter(price, -std::numeric_limits<float>::infinity());
        }
        if (price < best) best = price;
      }
      floor[c][k] = best;
    }
  }
  return floor;
}

float coefficient_token_cost(const RatePriceEntry& entry, uint8_t code, uint32_t channel, const int32_t* levels,
                             size_t levels_len, uint64_t a, uint64_t b, uint32_t bit) {
  const uint16_t* const map = entry.context_map.data();
  const size_t map_size = entry.context_map.size();
  const float* const prices = entry.prices.data();
  const size_t prices_size = entry.prices.size();
  float bits = 0.0f;
  // The walk keeps to the contexts of its block context (see
  // coefficient_contexts_in_block): one check covers every token.
  TROVEX_CHECK(PER_BLOCK_CONTEXT * (bit + 2 * uint64_t{channel} + 1) <= map_size,
               "index out of bounds: rate price context");
  walk_tokens(code, levels, levels_len, a, b, channel, bit, [&](uint32_t ctx, uint32_t u) {
    // A value below 16 is its own token without extra bits: its price is
    // added alone (0 + price is the price itself, and the sum never holds
    // -0), which keeps the integer-to-float step off the common path.
    if (u < 16) {
      const size_t at = size_t{map[ctx]} * 64 + u;
      TROVEX_CHECK(at < prices_size, "index out of bounds: rate price");
      bits += prices[at];
      return;
    }
    // price_token in a form that needs no constant beyond the immediates
    // (the walk's state then stays in registers): with k the top bit of u,
    // (u - 2^k) >> (k - 2) is (u >> (k - 2)) - 4.
    const uint32_t k = 31u ^ static_cast<uint32_t>(__builtin_clz(u));
    const uint32_t extra = k - 2;
    const uint32_t token = 4 * k - 4 + (u >> extra);
    const size_t at = size_t{map[ctx]} * 64 + std::min<uint32_t>(token, 63);
    TROVEX_CHECK(at < prices_size, "index out of bounds: rate price");
    bits += static_cast<float>(extra) + prices[at];
  });
  return bits;
}

void histogram_group_prices(float* const* rows, size_t count, float* empty_prices) {
  // An empty row would add +0 to every total, which leaves each (positive)
  // total as it is: only the counted rows are summed.
  std::array<float, 64> g;
  g.fill(0.5f);
  for (size_t r = 0; r < count; ++r) {
    if (rows[r] == nullptr) continue;
    for (size_t t = 0; t < 64; ++t) g[t] += rows[r][t];
  }
  float total = 0.0f;
  for (float v : g) total += v;
  for (float& v : g) v *= 64.0f / total;
  for (size_t t = 0; t < 64; ++t) empty_prices[t] = price_log2(64.0f / g[t]);
  for (size_t r = 0; r < count; ++r) {
    float* row = rows[r];
    if (row == nullptr) continue;
    float n = 0.0f;
    for (size_t t = 0; t < 64; ++t) n += row[t];
    for (size_t t = 0; t < 64; ++t) row[t] = price_log2((n + 64.0f) / (row[t] + g[t]));
  }
}

namespace {

// One channel of a candidate priced under `entry` with block bit `bit`
// (levels: at least 64 a b of them).
inline __attribute__((always_inline)) PricedChannel price_channel(
    const RatePriceEntry& entry, uint32_t bit, int32_t* levels, size_t levels_len, const LossySettings& settings,
    uint8_t code, const float* coefficients, uint64_t a, uint64_t b, float qac, float qm_mult_x, float distance,
    const QuantMatrixSet* matrices, uint32_t c) {
  const uint64_t n = 64 * a * b;
  const float mult = c == 0 ? qm_mult_x : c == 1 ? 1.0f : qm_mult_b_of(settings);
  const std::array<float, 4> t =
      channel_rounding_params(c, static_cast<uint32_t>(a), static_cast<uint32_t>(b), distance, mult);
  const std::span<const float> w = strategy_weight_row(matrices, code, c);
  QuantizeMeasureArgs args;
  args.coeffs = coefficients + 4096 * c;
  args.coeffs_len = n;
  args.weights = w.data();
  args.weights_len = w.size();
  args.width = 8 * a;
  args.rows = 8 * b;
  args.scale = qac * mult;
  args.one_value = settings.quant_biases[c][0];
  args.numerator = settings.quant_biases[c][1];
  args.split = 4 * a;
  args.llf_cols = a;
  args.llf_rows = b;
  args.thresholds = t.data();
  const QuantizeMeasureResult r = kernels().quantize_save_levels(args, levels, levels_len);
  PricedChannel out;
  out.squared_error = r.squared_error;
  out.bits = r.nonzeros != 0 ? coefficient_token_cost(entry, code, c, levels, levels_len, a, b, bit)
                             : entry.zero_block_cost[c][bit];
  return out;
}

// The entry of a shape of a b blocks (null when the shape is not priced),
// and the thread's buffer of levels a pricing fills.
const RatePriceEntry* priced_entry(const RatePrices& prices, uint8_t code, uint64_t a, uint64_t b) {
  TROVEX_CHECK(code < 24, "index out of bounds: rate price entry");
  const std::optional<RatePriceEntry>& entry = prices.entries[code];
  if (!entry) return nullptr;
  TROVEX_CHECK(64 * a * b <= 4096, "slice range: a priced candidate of more than 4096 coefficients");
  return &*entry;
}
std::vector<int32_t>& pricing_levels() {
  thread_local std::vector<int32_t> levels;
  if (levels.size() < 4096) levels.assign(4096, 0);
  return levels;
}

}  // namespace

PricedChannel rate_price_channel(const RatePrices& prices, const LossySettings& settings, uint8_t code,
                                 const float* coefficients, uint64_t a, uint64_t b, float qac, float qm_mult_x,
                                 float distance, const QuantMatrixSet* matrices, uint32_t c) {
  TROVEX_CHECK(c < 3, "index out of bounds: rate price channel");
  const RatePriceEntry* entry = priced_entry(prices, code, a, b);
  if (entry == nullptr) return {};
  std::vector<int32_t>& levels = pricing_levels();
  return price_channel(*entry, block_bit(prices, qac), levels.data(), levels.size(), settings, code, coefficients, a,
                       b, qac, qm_mult_x, distance, matrices, c);
}

float rate_price_bits(const RatePrices& prices, uint8_t code, float distance, const std::array<float, 3>& bits) {
  return (((0.0f + bits[0]) + bits[1]) + bits[2]) * prices.bit_ratio * rate_price_factor(code, distance);
}

float rate_price_bits_floor(const RatePrices& prices, uint8_t code, float qac, float distance, float luma_bits) {
  TROVEX_CHECK(code < 24 && prices.entries[code].has_value(), "a priced shape");
  const auto& f = prices.entries[code]->rate_floor;
  const uint32_t k = block_bit(prices, qac);
  return rate_price_bits(prices, code, distance, {f[0][k], luma_bits, f[2][k]});
}

PricedCost rate_price_cost(const RatePrices& prices, const LossySettings& settings, uint8_t code,
                           const float* coefficients, uint64_t a, uint64_t b, float qac, float qm_mult_x,
                           float distance, const QuantMatrixSet* matrices) {
  const RatePriceEntry* entry = priced_entry(prices, code, a, b);
  if (entry == nullptr) return {};
  std::vector<int32_t>& levels = pricing_levels();
  const uint32_t bit = block_bit(prices, qac);
  std::array<float, 3> e{}, bits{};
  for (uint32_t c = 0; c < 3; ++c) {
    const PricedChannel r = price_channel(*entry, bit, levels.data(), levels.size(), settings, code, coefficients, a,
                                          b, qac, qm_mult_x, distance, matrices, c);
    e[c] = r.squared_error;
    bits[c] = r.bits;
  }
  PricedCost out;
  out.valid = true;
  out.distortion = ((e[0] * STRATEGY_CHANNEL_WEIGHTS[0] + 0.0f) + e[1] * STRATEGY_CHANNEL_WEIGHTS[1]) +
                   e[2] * STRATEGY_CHANNEL_WEIGHTS[2];
  out.bits = rate_price_bits(prices, code, distance, bits);
  return out;
}

std::shared_ptr<const RatePrices> build_rate_prices(const LossySettings& settings, WorkerScratch& scratch,
                                                    const Image3& image, uint64_t x0, uint64_t y0,
                                                    const QuantField& quant_field, const CflMaps& cfl,
                                                    const AcStrategyMap* trial_map, float quant_scale,
                                                    float qm_mult_x, float distance, size_t threads,
                                                    const QuantMatrixSet* matrices, ThreadPool* pool) {
  PriceJob j{&settings, &image, x0, y0, &quant_field, &cfl, trial_map, quant_scale, qm_mult_x, distance, 0, 0, 0};
  j.blocks_x = std::min<uint64_t>((image.xsize() > x0 ? image.xsize() - x0 : 0) / 8, quant_field.xsize);
  j.blocks_y = std::min<uint64_t>((image.ysize() > y0 ? image.ysize() - y0 : 0) / 8, quant_field.ysize);
  std::array<uint64_t, 256> hist{};
  for (uint64_t y = 0; y < j.blocks_y; ++y) {
    for (uint64_t x = 0; x < j.blocks_x; ++x) ++hist[quant_field.at(x, y)];
  }
  const uint64_t half = (j.blocks_x * j.blocks_y) / 2;
  uint64_t run = 0;
  for (uint32_t v = 0; v < 256; ++v) {
    run += hist[v];
    if (run > half) {
      j.quant_threshold = v;
      break;
    }
  }
  // The shapes priced, in job order, each with its condition.
  struct Listed {
    uint8_t code;
    bool on;
  };
  const bool near = distance <= 2.0f, mid = distance <= 5.0f;
  const bool large = distance >= 1.0f && static_cast<uint8_t>(settings.speed_tier) >= 4;
  const Listed listed[] = {{0, true},  {1, true},  {2, true},  {3, true},  {8, true},  {9, true},  {4, true},
                           {22, true}, {23, true}, {17, mid},  {18, mid},  {5, near},  {6, near},  {7, near},
                           {10, near}, {11, near}, {12, near}, {13, near}, {14, large}, {15, large}, {16, large}};
  std::vector<uint8_t> codes;
  for (const Listed& l : listed) {
    if (l.on) codes.push_back(l.code);
  }
  std::vector<PriceResult> results(codes.size());
  // The jobs are taken largest shape first (the large shapes sample the
  // most pixels and are listed last), so that no long job starts when the
  // others are done; each job keeps its own slot.
  std::vector<size_t> order(codes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto area = [](uint8_t code) { return strategy_covered_x(code) * strategy_covered_y(code); };
    return area(codes[a]) > area(codes[b]);
  });
  parallel_for(pool != nullptr ? *pool : const_cast<LossySettings&>(settings).pool, std::max<size_t>(threads, 1),
               scratch, codes.size(),
               std::max<size_t>(threads, 1),
               [&](size_t slot, WorkerScratch& ws) {
                 const size_t i = order[slot];
                 PriceJobBuffers& buffers = ws.part<PriceJobBuffers>();
                 buffers.scratch.matrices = matrices;
                 results[i] = compute_rate_prices(j, buffers, codes[i]);
                 // The floor reads the entry alone: made in the same job.
                 if (results[i].entry) results[i].entry->rate_floor = rate_floor_table(*results[i].entry, codes[i]);
               });
  auto prices = std::make_shared<RatePrices>();
  prices->quant_threshold = j.quant_threshold;
  prices->inverse_quant_scale = 1.0f / quant_scale;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (!results[i].entry) continue;
    if (codes[i] == 0 && results[i].estimate_sum > 1.0 && results[i].priced_sum > 1.0) {
      prices->bit_ratio = static_cast<float>(results[i].estimate_sum / results[i].priced_sum);
    }
    prices->entries[codes[i]] = std::move(results[i].entry);
  }
  return prices;
}

}  // namespace trovex
