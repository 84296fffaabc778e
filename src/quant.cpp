#include "quant.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cmath>
#include <limits>

#include "ac_context.h"
#include "check.h"
#include "entropy/estimate.h"
#include "kernels.h"

namespace trovex {

std::array<float, 4> channel_rounding_params(uint32_t channel, uint32_t blocks_x, uint32_t blocks_y, float distance,
                                             float channel_factor) {
  TROVEX_CHECK(channel <= 2, "invalid channel " + std::to_string(channel));
  std::array<float, 4> hi;
  if (channel == 1) {
    hi = {0.58f, 0.635f, 0.66f, 0.7f};
  } else if (channel == 0) {
    const float t =
        std::min(std::clamp(4.0f * (distance - 0.5f), 0.0f, 1.0f), std::clamp(2.0f * (2.0f - distance), 0.0f, 1.0f));
    const float u = 0.08f * (1.0f - t);
    hi = {0.58f - 0.07999998f * t, 0.635f + u, 0.66f + u, 0.7f + u};
  } else {
    const float side = channel_factor > 1.0f ? 0.65f : 0.75f;
    hi = {0.58f, side, side, side};
  }
  if (blocks_x > 1 || blocks_y > 1) {
    const float cap = channel == 0 ? 0.12f : 0.08f;
    const float lower = std::min(cap, 0.003f * static_cast<float>(uint64_t{blocks_x} * blocks_y));
    for (float& v : hi) v -= lower;
  }
  if (channel != 1) return hi;
  constexpr std::array<float, 4> lo = {0.5f, 0.51f, 0.52f, 0.54f};
  const float u = std::clamp((distance - 0.1f) / 0.9f, 0.0f, 1.0f);
  std::array<float, 4> out;
  for (size_t i = 0; i < 4; ++i) out[i] = lo[i] + u * (hi[i] - lo[i]);
  return out;
}

void quantize_block(std::span<const float> coefficients, uint32_t channel, std::span<const float> weights,
                    int32_t quant, float scale, float channel_factor, float distance, uint32_t blocks_x,
                    uint32_t blocks_y, std::span<int32_t> out) {
  TROVEX_CHECK(blocks_x >= 1 && blocks_y >= 1, "a quantised transform covers at least one block");
  const size_t n = size_t{64} * blocks_x * blocks_y;
  TROVEX_CHECK(coefficients.size() >= n, "the coefficients cover the transform");
  TROVEX_CHECK(weights.size() >= n, "the weights cover the transform");
  TROVEX_CHECK(out.size() >= n, "the levels cover the transform");
  const std::array<float, 4> t = channel_rounding_params(channel, blocks_x, blocks_y, distance, channel_factor);
  const float multiplier = (scale * static_cast<float>(quant)) * channel_factor;
  kernels().quantize_block(coefficients.data(), weights.data(), multiplier, t.data(), 8 * blocks_x, 8 * blocks_y,
                           out.data());
}

// ---------------------------------------------------------------------------
// Rate-distortion optimised quantisation

namespace {

constexpr size_t BAND_STRIDE = 28;     // 14 nonzero counts x 2 previous flags
constexpr uint32_t BAND_HALF_WIDTH = 6;
constexpr size_t MAX_WINDOW = 1024;
constexpr float INF = std::numeric_limits<float>::infinity();

// Rounded counts whose nonzero-count context is the same share their cost
// rows: each count's class, the classes numbered in count order (the table
// rises, so the counts of one context are neighbours).
static_assert(
    [] {
      for (size_t r = 1; r < NONZERO_COUNT_CONTEXT.size(); ++r) {
        if (NONZERO_COUNT_CONTEXT[r] < NONZERO_COUNT_CONTEXT[r - 1]) return false;
      }
      return true;
    }(),
    "the counts of one nonzero-count context are neighbours");
constexpr std::array<uint8_t, 64> COUNT_CLASS = [] {
  std::array<uint8_t, 64> c{};
  uint8_t next = 0;
  for (size_t r = 0; r < c.size(); ++r) {
    if (r > 0 && NONZERO_COUNT_CONTEXT[r] != NONZERO_COUNT_CONTEXT[r - 1]) ++next;
    c[r] = next;
  }
  return c;
}();
constexpr size_t COUNT_CLASSES = size_t{COUNT_CLASS[63]} + 1;
// The last rounded count of each class.
constexpr std::array<uint8_t, COUNT_CLASSES> COUNT_CLASS_LAST = [] {
  std::array<uint8_t, COUNT_CLASSES> last{};
  for (size_t r = 0; r < COUNT_CLASS.size(); ++r) last[COUNT_CLASS[r]] = static_cast<uint8_t>(r);
  return last;
}();


// The bits of token values 0 .. 255 in a zero-density context and in the
// one after it (the same context after a nonzero). No member initialisers:
// the trellis's cache of them is written before it is read and is not
// cleared on every block.
struct CostRows {
  uint32_t context;
  const float* after_zero;
  const float* after_nonzero;
  // The weighted bits of a zero (value 0) after a zero and after a nonzero.
  float zero_rate0, zero_rate1;
};

// Looks up cost rows with the table's bounds and arrays taken once (in
// locals, which the trellis's byte stores cannot alias).
struct CostRowSource {
  const uint8_t* const context_map;
  const std::array<float, 256>* const small_costs;
  const uint64_t context_limit;  // contexts in the map
  const size_t cluster_limit;    // clusters with a configuration and a row of small costs

  explicit CostRowSource(const TokenCostTable& c)
      : context_map(c.context_map.data()),
        small_costs(c.small_costs.data()),
        context_limit(c.context_map.size()),
        cluster_limit(std::min(c.configs.size(), c.small_costs.size())) {}

  CostRows operator()(uint32_t context) const {
    TROVEX_CHECK(uint64_t{context} + 1 < context_limit, "cost context pair must be within the context map");
    const size_t k0 = context_map[context], k1 = context_map[context + 1];
    TROVEX_CHECK(std::max(k0, k1) < cluster_limit, "cost cluster must be within the configurations");
    return {context, small_costs[k0].data(), small_costs[k1].data(), 0.0f, 0.0f};
  }
};


}  // namespace

bool token_costs_nonnegative(const TokenCostTable& costs) {
  for (const auto& row : costs.small_costs) {
    for (const float c : row) {
      if (!(c >= 0.0f)) return false;
    }
  }
  for (const auto& row : costs.token_costs) {
    for (const float c : row) {
      if (!(c >= 0.0f)) return false;
    }
  }
  return true;
}

void rdoq_block(const TokenCostTable& costs, const RdoqBlock& block, std::span<int32_t> levels,
                RdoqScratch& scratch) {
  const uint32_t covered = block.covered;
  TROVEX_CHECK(covered != 0 && (covered & (covered - 1)) == 0, "a transform covers a power-of-two block count");
  const size_t n = size_t{64} * covered;
  TROVEX_CHECK(block.order.size() == n && block.coefficients.size() >= n && block.weights.size() >= n &&
                   levels.size() >= n,
               "the block's order, coefficients, weights and levels cover it");
  TROVEX_CHECK(block.channel <= 2, "invalid channel " + std::to_string(block.channel));
  const uint32_t log2c = static_cast<uint32_t>(__builtin_ctz(covered));
  const size_t ws = covered == 1 ? 1 : covered;
  const size_t we = covered == 1 ? std::min<size_t>(n, 64) : std::min(n, covered + std::min<size_t>(n, MAX_WINDOW));
  const size_t window = we - ws;
  TROVEX_CHECK(window * BAND_STRIDE <= MAX_WINDOW * BAND_STRIDE, "the window fits the back-pointer array");
  const std::span<const uint32_t> order = block.order;
  auto level_at = [&](size_t k) { return levels[order[k]]; };
  auto coeff_context = [&](size_t k, uint32_t remaining, bool prev) {
    return block.coeff_context_base + zero_density_context(static_cast<uint32_t>(k), remaining, log2c, prev);
  };

  // Terminal costs: the tail's tokens after a zero and after a nonzero.
  uint32_t tail_nonzero = 0;
  for (size_t k = we; k < n; ++k) tail_nonzero += level_at(k) != 0 ? 1 : 0;
  float terminal[2] = {0.0f, 0.0f};
  for (int first_prev = 0; first_prev < 2; ++first_prev) {
    uint32_t z = tail_nonzero;
    bool prev = first_prev != 0;
    float bits = 0.0f;
    for (size_t k = we; k < n && z > 0; ++k) {
      const int32_t v = level_at(k);
      bits += token_cost_lookup(costs, coeff_context(k, z, prev), pack_signed_level(v));
      prev = v != 0;
      z -= prev ? 1 : 0;
    }
    terminal[first_prev] = block.lambda * bits;
  }

  // Distortion weights.
  const float s = std::clamp(block.distance - 2.0f, 0.0f, 1.0f);
  const float chroma = block.channel == 1 ? 1.0f : 2.0f - std::clamp((block.distance - 2.25f) / 1.75f, 0.0f, 1.0f);
  const size_t p_span = std::min<size_t>({n - covered, size_t{24} * covered, 64});
  const size_t leading = covered == 1 ? 20 : std::min<size_t>(size_t{24} * covered, 256);
  auto dequantized = [&](int32_t v) { return dequantize_level(v, block.bias_one, block.bias_num); };

  scratch.choices.resize(window * BAND_STRIDE);
  scratch.candidates.resize(window * 5);
  scratch.candidate_counts.resize(window);
  scratch.band_low.resize(window);

  // later[] holds the states of the position after the current one; the
  // band of the terminal states is the tail count alone.
  // The two rows of states swap roles after every position. Only the counts
  // of the finite range below are read, and every one of them was written at
  // the position after (the rest of a row keeps stale values).
  std::array<float, BAND_STRIDE> states_a, states_b;
  float* later = states_a.data();
  float* current = states_b.data();
  std::fill_n(later, BAND_STRIDE, INF);
  later[0] = terminal[0];
  later[1] = terminal[1];
  uint32_t later_low = tail_nonzero;
  uint32_t later_high = tail_nonzero;
  // The counts of the later band that hold a finite state: the others are
  // skipped, as every candidate from them would be.
  uint32_t finite_low = tail_nonzero;
  uint32_t finite_high = tail_nonzero;
  uint32_t plain_count = 0;
  // The cost rows of each class of rounded counts under the frequency
  // context they were looked up for (the context depends on the two alone;
  // neighbouring positions of a transform share their frequency context).
  std::array<CostRows, COUNT_CLASSES> rows_by_class;
  std::array<uint32_t, COUNT_CLASSES> row_tags;
  row_tags.fill(std::numeric_limits<uint32_t>::max());
  // Locals of what the loop reads on every position (its byte stores could
  // otherwise alias them and force reloads).
  uint8_t* const choices_data = scratch.choices.data();
  int32_t* const candidates_data = scratch.candidates.data();
  uint8_t* const candidate_counts_data = scratch.candidate_counts.data();
  uint32_t* const band_low_data = scratch.band_low.data();
  const uint32_t* const order_data = order.data();
  const float* const coefficients_data = block.coefficients.data();
  const float* const weights_data = block.weights.data();
  const float multiplier = block.multiplier, lambda = block.lambda;
  const float new_nonzero_factor = block.new_nonzero_factor;
  const float channel_weight = block.channel_weight;
  const uint32_t coeff_context_base = block.coeff_context_base;
  const CostRowSource cost_rows(costs);
  const float p_span_divisor = static_cast<float>(std::max<size_t>(p_span, 1));
  // The distortion weight of window position t: a ramp over the first
  // p_span positions, the same weight at every position past them.
  const auto ramp_weight = [&](size_t t) {
    const float frac = static_cast<float>(t) / p_span_divisor;
    return ((1.0f - frac) * (1.0f - frac) * s + 1.0f) * channel_weight * chroma;
  };
  const float tail_weight = ramp_weight(p_span);
  // Every count of the band is at most the tail's nonzeros plus the
  // positions processed, n - ws, so the rounded counts of the window, like
  // its frequency indices, stay below 64.
  TROVEX_CHECK(((n - ws + covered - 1) >> log2c) < 64 && ((we - 1) >> log2c) < 64,
               "zero-density table indices stay below 64");
  if (block.rates_nonnegative && tail_nonzero == 0) {
    // A block whose levels are all zero: the zeros are the only path that
    // ends at count 0, which the pick of the count below tries first and
    // keeps on ties, and every other path holds a nonzero at a leading
    // position. Such a path costs at least the zeros' distortions Z, plus
    // the change of distortion its nonzeros make (at least the sum of the
    // negative changes, or without one the smallest change) C, plus the
    // cheapest count token above 0 (no rate is below 0). A path's total is
    // a float sum of at most 2 window + 1 steps over terms of at least 0,
    // within a relative 2050 * 2^-24 of its exact sum: when the bound clears
    // the zeros' total by a relative 1e-3 on both sides, no path's float
    // total comes to the zeros' own and the search would keep the block.
    // That is (C + above) (1 - 1e-3) - 1e-6 |C| - zero (1 + 1e-3) >
    // Z (2e-3 + 1e-6), which holds as well for any Z' >= Z: past the leading
    // positions and the weight ramp, Z is bounded through the sum of the
    // squared values in float (each term w x x, the sum within 1e-4, plus
    // what rounding near the smallest floats can add to each term; a
    // weight below 2^-20 other than 0 is left to the search).
    // Most such blocks hold no nonzero level at all, which a plain pass over
    // the levels shows without following the order.
    int32_t any_level = 0;
    for (size_t i = 0; i < n; ++i) any_level |= levels[i];
    bool all_zero = true;
    for (size_t k = ws; k < we && all_zero && any_level != 0; ++k) all_zero = levels[order_data[k]] == 0;
    bool usable = all_zero && std::isfinite(lambda) && lambda >= 0.0f && std::isfinite(new_nonzero_factor) &&
                  new_nonzero_factor >= 0.0f && std::isfinite(tail_weight) &&
                  (tail_weight == 0.0f || tail_weight >= 0x1p-20f);
    double zeros = 0.0, negative_changes = 0.0, smallest_change = std::numeric_limits<double>::infinity();
    bool any_nonzero = false;
    const size_t exact_end = std::min(window, std::max(leading, p_span));
    for (size_t t = 0; t < exact_end && usable; ++t) {
      const uint32_t pos = order_data[ws + t];
      const float x = coefficients_data[pos] * weights_data[pos] * multiplier;
      const float w = t < p_span ? ramp_weight(t) : tail_weight;
      const float err = x - dequantized(0);
      const float distortion = w * err * err;
      usable = std::isfinite(w) && w >= 0.0f && std::isfinite(distortion);
      zeros += distortion;
      if (t >= leading) continue;
      double change = std::numeric_limits<double>::infinity();
      if (std::fabs(x) < 0.5f) {
        // round(x) is 0: the candidates are 0, -1 and 1.
        const float e_minus = x - dequantized(-1), e_plus = x - dequantized(1);
        change = static_cast<double>(std::min(w * e_minus * e_minus, w * e_plus * e_plus)) -
                 static_cast<double>(distortion);
        any_nonzero = true;
      } else {
        int32_t cand[5];
        const int count = rdoq_candidates(x, 0, true, cand);
        for (int ci = 0; ci < count; ++ci) {
          if (cand[ci] == 0) continue;
          const float e = x - dequantized(cand[ci]);
          change = std::min(change, static_cast<double>(w * e * e) - static_cast<double>(distortion));
          any_nonzero = true;
        }
      }
      if (change < 0.0) negative_changes += change;
      smallest_change = std::min(smallest_change, change);
    }
    std::array<float, 4> squares{};
    size_t t = exact_end;
    for (; t + 4 <= window; t += 4) {
      for (size_t i = 0; i < 4; ++i) {
        const uint32_t pos = order_data[ws + t + i];
        const float x = coefficients_data[pos] * weights_data[pos] * multiplier;
        squares[i] += x * x;
      }
    }
    for (; t < window; ++t) {
      const uint32_t pos = order_data[ws + t];
      const float x = coefficients_data[pos] * weights_data[pos] * multiplier;
      squares[0] += x * x;
    }
    const double square_sum =
        (static_cast<double>(squares[0]) + squares[1]) + (static_cast<double>(squares[2]) + squares[3]);
    zeros += static_cast<double>(tail_weight) * square_sum * (1.0 + 1e-4);
    zeros += static_cast<double>(window) * (static_cast<double>(tail_weight) + 1.0) * 1e-44;
    if (usable && std::isfinite(zeros)) {
      const float count_zero = lambda * token_cost_lookup(costs, block.count_context, 0);
      float count_above = INF;
      for (uint32_t z = 1; z <= std::min<size_t>(window, BAND_HALF_WIDTH); ++z) {
        count_above = std::min(count_above, lambda * token_cost_lookup(costs, block.count_context, z));
      }
      const double change = negative_changes < 0.0 ? negative_changes : smallest_change;
      const bool clears = (change + count_above) * (1.0 - 1e-3) - 1e-6 * std::fabs(change) -
                              count_zero * (1.0 + 1e-3) >
                          zeros * (2e-3 + 1e-6);
      // The zeros' float total stays finite, as the search checks.
      const double kept = (zeros + count_zero) * (1.0 + 1e-3);
      if (kept < static_cast<double>(std::numeric_limits<float>::max()) && (!any_nonzero || clears)) return;
    }
  }
  // The positions from zero_run on, back to the end of the window, are the
  // run of zeros past the last nonzero that took the direct step: the chosen
  // path crosses them at count 0 keeping every zero, so their back-pointers
  // are neither stored nor followed.
  size_t zero_run = window;
  for (size_t k = we; k-- > ws;) {
    const size_t t = k - ws;
    const uint32_t pos = order_data[k];
    const int32_t q = levels[pos];
    plain_count += q != 0 ? 1 : 0;
    const uint32_t processed = static_cast<uint32_t>(we - k);
    const uint32_t low = tail_nonzero + (plain_count > BAND_HALF_WIDTH ? plain_count - BAND_HALF_WIDTH : 0);
    const uint32_t high = tail_nonzero + std::min(processed, plain_count + BAND_HALF_WIDTH);
    const float x = coefficients_data[pos] * weights_data[pos] * multiplier;
    int32_t* cand = &candidates_data[t * 5];
    const float w = t < p_span ? ramp_weight(t) : tail_weight;
    uint8_t* choice = &choices_data[t * BAND_STRIDE];
    if (q == 0 && t >= leading && low == 0 && finite_low == 0 && finite_high == 0) {
      // The zero is the only candidate and the count 0 the only state after
      // this position (the run of zeros past the last nonzero): the same
      // steps as below for the one slot, from the state of count 0 (the later
      // band starts there), with no rate for the zero of a count 0.
      const bool in_run = t + 1 == zero_run;
      if (in_run) {
        zero_run = t;
      } else {
        band_low_data[t] = low;
        std::fill_n(choice, BAND_STRIDE, uint8_t{0xFF});
        cand[0] = 0;
        candidate_counts_data[t] = 1;
      }
      const float err = x - dequantized(0);
      const float distortion = w * err * err;
      float best0 = INF, best1 = INF;
      uint8_t choice0 = 0xFF, choice1 = 0xFF;
      const float base = later[0];
      if (base < INF) {
        const float rate0 = 0.0f, rate1 = 0.0f;
        const float with_distortion = base + distortion;
        const float c0 = with_distortion + rate0;
        const float c1 = with_distortion + rate1;
        if (c0 < best0) {
          best0 = c0;
          choice0 = 0;
        }
        if (c1 < best1) {
          best1 = c1;
          choice1 = 0;
        }
      }
      current[0] = best0;
      current[1] = best1;
      if (!in_run) {
        choice[0] = choice0;
        choice[1] = choice1;
      }
      std::swap(later, current);
      later_low = low;
      later_high = high;
      if (best0 < INF || best1 < INF) {
        finite_low = 0;
        finite_high = 0;
      } else {
        finite_low = 1;
        finite_high = 0;
      }
      if (in_run && best0 < INF) {
        // The run goes on while the positions before hold zeros as well (and
        // are past the leading ones): each is the step above again, whose
        // two slots hold the same total (both rates 0), the band's low end
        // stays 0 (the plain count does not grow) and its high end is
        // min(processed, plain count + 6) (the tail holds no nonzero). So
        // only the one total is carried, until a position breaks the run or
        // the total stops being finite.
        float state = best0;
        size_t j = k;
        while (state < INF && j - ws > leading && levels[order_data[j - 1]] == 0) {
          --j;
          const size_t tj = j - ws;
          const uint32_t pj = order_data[j];
          const float xj = coefficients_data[pj] * weights_data[pj] * multiplier;
          const float wj = tj < p_span ? ramp_weight(tj) : tail_weight;
          const float errj = xj - dequantized(0);
          state = (state + wj * errj * errj) + 0.0f;
        }
        if (j != k) {
          later[0] = state;
          later[1] = state;
          later_high = std::min(static_cast<uint32_t>(we - j), plain_count + BAND_HALF_WIDTH);
          zero_run = j - ws;
          if (!(state < INF)) finite_low = 1;
          k = j;
        }
      }
      continue;
    }
    band_low_data[t] = low;
    std::fill_n(choice, BAND_STRIDE, uint8_t{0xFF});
    const int count = rdoq_candidates(x, q, t < leading, cand);
    candidate_counts_data[t] = static_cast<uint8_t>(count);

    // What a candidate adds regardless of the state: its distortion, its
    // token value and the weight of its bits.
    // Candidate ci leads from the state of count z_new - nz(ci) after it to
    // count z_new here. Each slot keeps the first smallest total in the order
    // (z ascending, then ci): the nonzero candidates from z_new - 1 in list
    // order, then the zero candidate (at most one) from z_new itself. The
    // nonzero candidates are kept in list order in the arrays below.
    std::array<float, 5> nz_distortion, nz_factor;
    std::array<uint32_t, 5> nz_value;
    std::array<uint8_t, 5> nonzero_ci;
    int nonzero_count = 0, zero_ci = -1;
    float zero_distortion = 0.0f;
    bool small_values = true;
    for (int ci = 0; ci < count; ++ci) {
      const int32_t v = cand[ci];
      const float err = x - dequantized(v);
      const float distortion = w * err * err;
      const float factor = lambda * (v != 0 && q == 0 ? new_nonzero_factor : 1.0f);
      if (v == 0) {
        zero_ci = ci;
        zero_distortion = distortion;
      } else {
        nonzero_ci[nonzero_count] = static_cast<uint8_t>(ci);
        nz_distortion[nonzero_count] = distortion;
        nz_factor[nonzero_count] = factor;
        nz_value[nonzero_count] = pack_signed_level(v);
        small_values = small_values && nz_value[nonzero_count] <= 255;
        ++nonzero_count;
      }
    }
    const uint32_t reach_low = std::max(low, finite_low);
    // Below 64 at every position of the window (checked before the loop).
    const uint32_t freq_context = COEFF_FREQ_CONTEXT[static_cast<uint32_t>(k) >> log2c];
    // The cost rows of count z (1 or more) at this position, after a zero and
    // after a nonzero. The rounded count stays below 64 (checked before the
    // loop).
    auto row_at = [&](uint32_t z) __attribute__((always_inline)) -> const CostRows& {
      const uint32_t r = (z + covered - 1) >> log2c;
      const uint32_t cls = COUNT_CLASS[r];
      if (row_tags[cls] != freq_context) {
        const uint32_t ctx = coeff_context_base + (uint32_t{NONZERO_COUNT_CONTEXT[r]} + freq_context) * 2;
        CostRows& rows = rows_by_class[cls];
        rows = cost_rows(ctx);
        // A zero's rate weight is lambda at every position.
        rows.zero_rate0 = lambda * rows.after_zero[0];
        rows.zero_rate1 = lambda * rows.after_nonzero[0];
        row_tags[cls] = freq_context;
      }
      return rows_by_class[cls];
    };
    uint32_t written_low = std::numeric_limits<uint32_t>::max(), written_high = 0;
    auto store = [&](uint32_t z_new, float best0, float best1, uint8_t choice0, uint8_t choice1)
                     __attribute__((always_inline)) {
      const size_t slot = 2 * (z_new - low);
      current[slot] = best0;
      current[slot + 1] = best1;
      choice[slot] = choice0;
      choice[slot + 1] = choice1;
      if (best0 < INF || best1 < INF) {
        written_low = std::min(written_low, z_new);
        written_high = std::max(written_high, z_new);
      }
    };
    // The band for N nonzero candidates whose token values all have a row
    // entry (N = -1: any count and any values; N = 0: the zero alone). A
    // fixed N keeps the candidates' figures in registers and unrolls the
    // candidate loop. The counts are walked in runs that share their cost
    // rows (count 0, which prices nothing, alone), so a run looks up its
    // rows and weighs its bits once; the sums, their order and the tie rule
    // are the same for every N.
    auto band = [&]<int N>(std::integral_constant<int, N>, uint32_t reach_high) __attribute__((always_inline)) {
      const int nonzero = N >= 0 ? N : nonzero_count;
      uint32_t z_new = reach_low;
      std::array<float, 4> rate0{}, rate1{};
      while (z_new <= reach_high) {
        const CostRows* row = nullptr;
        uint32_t run_last = z_new;
        float zero_rate0 = 0.0f, zero_rate1 = 0.0f;
        if (z_new > 0) {
          row = &row_at(z_new);
          // The counts z with (z + covered - 1) >> log2c at most the class's
          // last rounded count R are those up to R << log2c.
          const uint32_t r = (z_new + covered - 1) >> log2c;
          run_last = std::min(reach_high, uint32_t{COUNT_CLASS_LAST[COUNT_CLASS[r]]} << log2c);
          zero_rate0 = row->zero_rate0;
          zero_rate1 = row->zero_rate1;
          if constexpr (N > 0) {
            for (int i = 0; i < N; ++i) {
              rate0[i] = nz_factor[i] * row->after_zero[nz_value[i]];
              rate1[i] = nz_factor[i] * row->after_nonzero[nz_value[i]];
            }
          }
        }
        for (; z_new <= run_last; ++z_new) {
          float best0 = INF, best1 = INF;
          uint8_t choice0 = 0xFF, choice1 = 0xFF;
          // z_new - 1 <= finite_high holds for every count of the range.
          if (N != 0 && z_new > finite_low) {
            const float base = later[2 * (z_new - 1 - later_low) + 1];
            // An infinite base gives infinite totals, which replace nothing:
            // the test only spares the general form's pricing.
            if (N > 0 || base < INF) {
              for (int i = 0; i < nonzero; ++i) {
                const float with_distortion = base + nz_distortion[i];
                float c0, c1;
                if constexpr (N > 0) {
                  c0 = with_distortion + rate0[i];
                  c1 = with_distortion + rate1[i];
                } else {
                  const uint32_t value = nz_value[i];
                  float bits0, bits1;
                  if (value <= 255) {
                    bits0 = row->after_zero[value];
                    bits1 = row->after_nonzero[value];
                  } else {
                    std::tie(bits0, bits1) = token_cost_pair(costs, row->context, value);
                  }
                  c0 = with_distortion + nz_factor[i] * bits0;
                  c1 = with_distortion + nz_factor[i] * bits1;
                }
                if (c0 < best0) {
                  best0 = c0;
                  choice0 = nonzero_ci[i];
                }
                if (c1 < best1) {
                  best1 = c1;
                  choice1 = nonzero_ci[i];
                }
              }
            }
          }
          // The zero candidate from count z_new (up to finite_high) after
          // this position (an infinite base replaces nothing).
          if (zero_ci >= 0 && z_new <= finite_high) {
            const float base = later[2 * (z_new - later_low)];
            const float with_distortion = base + zero_distortion;
            const float c0 = with_distortion + zero_rate0;
            const float c1 = with_distortion + zero_rate1;
            if (c0 < best0) {
              best0 = c0;
              choice0 = static_cast<uint8_t>(zero_ci);
            }
            if (c1 < best1) {
              best1 = c1;
              choice1 = static_cast<uint8_t>(zero_ci);
            }
          }
          store(z_new, best0, best1, choice0, choice1);
        }
      }
    };
    if (nonzero_count == 0) {
      // The zero alone keeps the count: only the finite counts after this
      // position reach a state (the rest of the row is not read).
      band(std::integral_constant<int, 0>{}, std::min(high, finite_high));
    } else {
      const uint32_t reach_high = std::min(high, finite_high + 1);
      if (!small_values) {
        band(std::integral_constant<int, -1>{}, reach_high);
      } else if (nonzero_count == 1) {
        band(std::integral_constant<int, 1>{}, reach_high);
      } else if (nonzero_count == 2) {
        band(std::integral_constant<int, 2>{}, reach_high);
      } else if (nonzero_count == 3) {
        band(std::integral_constant<int, 3>{}, reach_high);
      } else if (nonzero_count == 4) {
        band(std::integral_constant<int, 4>{}, reach_high);
      } else {
        band(std::integral_constant<int, -1>{}, reach_high);
      }
    }
    std::swap(later, current);
    later_low = low;
    later_high = high;
    if (written_low > written_high) {
      // Nothing reached: an empty range, as the full band would give.
      finite_low = 1;
      finite_high = 0;
    } else {
      finite_low = written_low;
      finite_high = written_high;
    }
  }

  // The nonzero count: the state with the smallest total, the smaller on ties.
  uint32_t best_z = 0;
  float best = INF;
  for (uint32_t z = std::max(later_low, finite_low); z <= std::min(later_high, finite_high); ++z) {
    const bool prev = uint64_t{z} <= n / 16;
    const float entry = later[2 * (z - later_low) + (prev ? 1 : 0)];
    if (!(entry < INF)) continue;
    const float total = entry + block.lambda * token_cost_lookup(costs, block.count_context, z);
    if (total < best) {
      best = total;
      best_z = z;
    }
  }
  TROVEX_CHECK(best < INF, "the plain levels are a path of the trellis");

  // Forwards along the chosen path.
  uint32_t z = best_z;
  bool prev = uint64_t{z} <= n / 16;
  for (size_t k = ws; k < ws + zero_run; ++k) {
    const size_t t = k - ws;
    const size_t slot = 2 * (z - scratch.band_low[t]) + (prev ? 1 : 0);
    const uint8_t ci = scratch.choices[t * BAND_STRIDE + slot];
    TROVEX_CHECK(ci < scratch.candidate_counts[t], "the chosen path has a choice at every position");
    const int32_t v = scratch.candidates[t * 5 + ci];
    levels[order[k]] = v;
    prev = v != 0;
    z -= prev ? 1 : 0;
  }
}

}  // namespace trovex
