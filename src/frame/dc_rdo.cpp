/*
 * Re-chooses the quantised X and B DC levels of a lossy frame, trading estimated token bits
 * against error; Y is read but never changed. One entry point prices 26 step sizes for X over all
 * groups and re-quantises X with the cheapest. The other gathers token statistics, turns them into
 * symbol prices, and runs a trellis over each row of X and B, keeping a plane's result only if it
 * pays for the whole frame. Both leave everything as it was when the unquantised DC they need is
 * absent. Since the first leaves X in steps of the multiplier it returns, params must carry that
 * multiplier before the second runs.
 */
#include "frame/dc_rdo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "entropy/estimate.h"
#include "f16.h"
#include "frame/dc_smoothing.h"
#include "kernels.h"
#include "quant.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

// Folds signed residuals into unsigned token values, small magnitudes first: 0, -1, 1, -2 become
// 0, 1, 2, 3.
uint32_t zigzag(int64_t r) { return r >= 0 ? static_cast<uint32_t>(2 * r) : static_cast<uint32_t>(-2 * r - 1); }

// ---------------------------------------------------------------------------
// Blur

constexpr int BLUR_RADIUS = 9;

// A Gaussian with a standard deviation of 3 samples, scaled to sum to 1 so that a constant error
// keeps its size. It is built once on first use; C++ makes that initialisation safe for the pool
// tasks that may arrive together.
const std::array<float, 2 * BLUR_RADIUS + 1>& blur_kernel() {
  static const std::array<float, 2 * BLUR_RADIUS + 1> k = [] {
    std::array<float, 2 * BLUR_RADIUS + 1> w{};
    double sum = 0.0;
    for (int i = -BLUR_RADIUS; i <= BLUR_RADIUS; ++i) sum += std::exp(-static_cast<double>(i * i) / 18.0);
    for (int i = -BLUR_RADIUS; i <= BLUR_RADIUS; ++i) {
      w[static_cast<size_t>(i + BLUR_RADIUS)] = static_cast<float>(std::exp(-static_cast<double>(i * i) / 18.0) / sum);
    }
    return w;
  }();
  return k;
}

// Whole-sample mirroring: -1 reads 0, -2 reads 1, n reads n - 1.
int64_t mirror(int64_t i, int64_t n) {
  // Planes narrower than the radius may need several reflections: with n = 3, -9 goes to 8, then
  // -3, then 2. n must be at least 1, because with n = 0 the loop would never end.
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
  return i;
}

// Sum of squares of the separably blurred w x h plane. Every blurred value
// adds its 19 products in tap order; the columns away from the edges take
// them without mirroring, a row (or column) of values at a time.
double blurred_energy(const std::vector<float>& e, uint64_t w, uint64_t h, std::vector<float>& tmp) {
  const auto& k = blur_kernel();
  tmp.assign(w * h, 0.0f);
  const int64_t W = static_cast<int64_t>(w), H = static_cast<int64_t>(h);
  const int64_t inner_begin = std::min<int64_t>(BLUR_RADIUS, W);
  // The max keeps the two edge ranges from overlapping on narrow planes: a width of 12 gives 9 and
  // 9, so columns 9 to 11 belong to the right edge and no column is summed twice.
  const int64_t inner_end = std::max<int64_t>(inner_begin, W - BLUR_RADIUS);
  // The mirrored columns of the edge columns' taps, the same on every row:
  // the left edge's first, then the right edge's.
  constexpr size_t TAPS = 2 * BLUR_RADIUS + 1;
  std::vector<uint32_t> edge_columns;
  edge_columns.reserve(static_cast<size_t>(inner_begin + (W - inner_end)) * TAPS);
  const auto add_edge_column = [&](int64_t x) {
    for (int i = -BLUR_RADIUS; i <= BLUR_RADIUS; ++i) edge_columns.push_back(static_cast<uint32_t>(mirror(x + i, W)));
  };
  for (int64_t x = 0; x < inner_begin; ++x) add_edge_column(x);
  for (int64_t x = inner_end; x < W; ++x) add_edge_column(x);
  const auto edge_value = [&](const float* in, const uint32_t* columns) {
    float s = 0.0f;
    for (size_t i = 0; i < TAPS; ++i) s += k[i] * in[columns[i]];
    return s;
  };
  for (int64_t y = 0; y < H; ++y) {
    const float* in = &e[static_cast<size_t>(y * W)];
    float* out = &tmp[static_cast<size_t>(y * W)];
    const uint32_t* columns = edge_columns.data();
    for (int64_t x = 0; x < inner_begin; ++x, columns += TAPS) out[x] = edge_value(in, columns);
    for (int64_t x = inner_end; x < W; ++x, columns += TAPS) out[x] = edge_value(in, columns);
    // out[] starts at zero, as each sum does.
    for (int i = -BLUR_RADIUS; i <= BLUR_RADIUS; ++i) {
      const float kv = k[static_cast<size_t>(i + BLUR_RADIUS)];
      for (int64_t x = inner_begin; x < inner_end; ++x) out[x] += kv * in[x + i];
    }
  }
  double energy = 0.0;
  std::vector<float> column_sums(w);
  for (int64_t y = 0; y < H; ++y) {
    std::fill(column_sums.begin(), column_sums.end(), 0.0f);
    for (int i = -BLUR_RADIUS; i <= BLUR_RADIUS; ++i) {
      const float kv = k[static_cast<size_t>(i + BLUR_RADIUS)];
      // Whole rows are mirrored here, so the vertical pass needs no separate edge case.
      const float* in = &tmp[static_cast<size_t>(mirror(y + i, H) * W)];
      for (int64_t x = 0; x < W; ++x) column_sums[static_cast<size_t>(x)] += kv * in[x];
    }
    for (int64_t x = 0; x < W; ++x) {
      const float s = column_sums[static_cast<size_t>(x)];
      // Squaring after the blur lets errors of alternating sign cancel, while an error of one sign
      // over a wide area counts in full.
      energy += static_cast<double>(s) * static_cast<double>(s);
    }
  }
  return energy;
}

}  // namespace

namespace {

// The X planes re-quantised with the multiplier ratio * mX (the quantisation
// evaluate_dc_x_scale prices, without its pricing).
void requantize_dc_x(std::span<DcGroupAnalysis> groups, const FrameParams& params, float cfl_x, float ratio) {
  // These factors must stay the same as those in evaluate_dc_x_scale, or the planes stored here
  // would differ from the ones that were priced.
  const float mx = params.lf_mult_x * ratio;
  const float a = params.lf_scale * 4096.0f / mx;
  const float b = (params.lf_mult_y / 512.0f) * (4096.0f / mx) * cfl_x;
  for (DcGroupAnalysis& g : groups) {
    const DcPlane<float>& src = *g.source[DC_X];
    const DcPlane<int16_t>& yq = g.quantized[DC_Y];
    const uint64_t w = src.width, h = src.height;
    DcPlane<int16_t> trial(w, h);
    // Columns beyond the Y plane's width are not quantised and keep the zero that trial starts
    // with.
    const uint64_t n = std::min(w, yq.width);
    for (uint64_t y = 0; y < h; ++y) {
      kernels().quant_rows.residual_row_i16(std::span<const float>(src.row(y), n),
                                            std::span<const int16_t>(yq.row(y), n),
                                            std::span<int16_t>(trial.row(y), n), a, b);
    }
    TROVEX_CHECK(g.quantized[DC_X].width == w && g.quantized[DC_X].height == h, "planes of one geometry");
    g.quantized[DC_X] = std::move(trial);
  }
}

}  // namespace

// Prices one candidate step size for X as 0.02 per estimated token bit plus the energy of the
// blurred quantisation error, summed over all groups. Every group must have its unquantised X
// plane, which is dereferenced unchecked. The groups change only when apply is set, so calls
// without it can run side by side.
double evaluate_dc_x_scale(std::span<DcGroupAnalysis> groups, const FrameParams& params, float cfl_x, float ratio,
                           bool apply) {
  DcTokenHistograms hist;
  const float mx = params.lf_mult_x * ratio;
  const float a = params.lf_scale * 4096.0f / mx;
  const float b = (params.lf_mult_y / 512.0f) * (4096.0f / mx) * cfl_x;
  double distortion = 0.0;
  std::vector<float> err, tmp;
  for (DcGroupAnalysis& g : groups) {
    const DcPlane<float>& src = *g.source[DC_X];
    const DcPlane<int16_t>& yq = g.quantized[DC_Y];
    const uint64_t w = src.width, h = src.height;
    DcPlane<int16_t> trial(w, h);
    err.assign(w * h, 0.0f);
    const uint64_t n = std::min(w, yq.width);
    for (uint64_t y = 0; y < h; ++y) {
      kernels().quant_rows.residual_row_i16(std::span<const float>(src.row(y), n),
                                            std::span<const int16_t>(yq.row(y), n),
                                            std::span<int16_t>(trial.row(y), n), a, b);
      for (uint64_t x = 0; x < n; ++x) {
        // This is the exact X value in trial steps after the prediction from quantised Y is taken
        // off; its difference from the stored level is the rounding error.
        const float v = src.row(y)[x] * a - static_cast<float>(yq.row(y)[x]) * b;
        // Multiplying by ratio expresses the error in steps of the current multiplier, so
        // candidates compare fairly: 0.4 of a step at ratio 0.5 counts as 0.2.
        err[y * w + x] = (v - static_cast<float>(trial.row(y)[x])) * ratio;
      }
    }
    // Empty planes must be skipped, since mirroring into a length of 0 does not terminate.
    if (w != 0 && h != 0) distortion += blurred_energy(err, w, h, tmp);
    count_dc_plane_tokens(hist, dc_plane_view(trial));
    if (apply) {
      TROVEX_CHECK(g.quantized[DC_X].width == w && g.quantized[DC_X].height == h, "planes of one geometry");
      g.quantized[DC_X] = std::move(trial);
    }
  }
  return token_histograms_cost_bits(hist) * 0.02 + distortion;
}

// Returns the multipliers to use from now on. When a smaller X step wins, the X planes are already
// re-quantised with it, so the caller has to adopt the returned values; params itself is not
// updated.
std::array<float, 3> tune_dc_x_multiplier(std::span<DcGroupAnalysis> groups, const FrameParams& params,
                                          float cfl_x, const EntropyPool* pool, WorkerScratch* scratch) {
  const std::array<float, 3> unchanged = {params.lf_mult_x, params.lf_mult_y, params.lf_mult_b};
  if (groups.empty()) return unchanged;
  for (const DcGroupAnalysis& g : groups) {
    if (!g.source[DC_X]) return unchanged;
  }
  // The current ratio, then the 25 smaller ones; each is priced on its own
  // (the groups are only read), and the first cheapest wins.
  constexpr size_t TRIALS = 26;
  std::array<float, TRIALS> ratios;
  ratios[0] = 1.0f;
  for (size_t a = 1; a < TRIALS; ++a) {
    // The steps run from 0.98 of the current multiplier (a = 1) down to 0.5 (a = 25). The trip
    // through half precision makes each priced multiplier one that, divided by 32, a 16-bit float
    // can hold.
    const float trial = (1.0f - 0.02f * static_cast<float>(a)) * params.lf_mult_x / 32.0f;
    ratios[a] = f16_to_f32(f32_to_f16(trial)) * 32.0f / params.lf_mult_x;
  }
  std::array<double, TRIALS> prices;
  const auto price = [&](size_t a) { prices[a] = evaluate_dc_x_scale(groups, params, cfl_x, ratios[a], false); };
  if (pool != nullptr && scratch != nullptr) {
    // Each task fills its own slot of prices, and the winner is picked afterwards in index order,
    // so the choice does not depend on which task finishes first.
    run_pool_tasks(pool, *scratch, TRIALS, pool->threads, price);
  } else {
    for (size_t a = 0; a < TRIALS; ++a) price(a);
  }
  float best_ratio = 1.0f;
  double best = prices[0];
  for (size_t a = 1; a < TRIALS; ++a) {
    if (prices[a] < best) {
      best = prices[a];
      best_ratio = ratios[a];
    }
  }
  if (best_ratio == 1.0f) return unchanged;
  // The winner's planes as its pricing made them (its price is known).
  requantize_dc_x(groups, params, cfl_x, best_ratio);
  return {best_ratio * params.lf_mult_x, params.lf_mult_y, params.lf_mult_b};
}

// ---------------------------------------------------------------------------
// Tables

DcRdoTables build_dc_rdo_tables(std::span<const DcGroupAnalysis> groups, const EntropyPool* pool,
                                WorkerScratch* scratch) {
  DcRdoTables t;
  // The first half of sets holds the counts under the weighted predictor, the second half those
  // under the gradient; within a half the order is channel, then context. hist has the same two
  // halves, but summed over the channels.
  std::vector<std::array<uint32_t, DC_SYMBOLS>> sets(2 * 3 * DC_CONTEXTS);
  std::vector<std::array<uint32_t, DC_SYMBOLS>> hist(2 * DC_CONTEXTS);
  std::vector<uint64_t> extra(2 * DC_CONTEXTS, 0);
  std::array<uint64_t, 3> channel_extra{};
  const std::array<uint8_t, DC_CONTEXTS> weighted{};
  // Token channels run Y, X, B while the planes are stored X, Y, B; that is why channel 1 feeds
  // the X baseline and channel 2 the B baseline below.
  const int plane_of_channel[3] = {DC_Y, DC_X, DC_B};
  // Each channel's tokens over every group are counted in a task of its
  // own; the shared counts are sums of the channels' (whole numbers, so in
  // any order the same).
  struct ChannelCounts {
    std::vector<std::array<uint32_t, DC_SYMBOLS>> hist;
    std::vector<uint64_t> extra;
  };
  std::array<ChannelCounts, 3> counts;
  const auto count_channel = [&](size_t h) {
    ChannelCounts& cc = counts[h];
    cc.hist.assign(2 * DC_CONTEXTS, std::array<uint32_t, DC_SYMBOLS>{});
    cc.extra.assign(2 * DC_CONTEXTS, 0);
    std::vector<Token> tokens, gradient_tokens;
    for (const DcGroupAnalysis& g : groups) {
      tokens.clear();
      gradient_tokens.clear();
      wp_dc_row_pass(dc_plane_view(g.quantized[plane_of_channel[h]]), static_cast<uint32_t>(h), weighted, nullptr,
                     tokens, &gradient_tokens);
      // Both lists are read in step, so the pass must emit one gradient token for each weighted
      // token.
      for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& a = tokens[k];
        const Token& b = gradient_tokens[k];
        ++cc.hist[a.context][dc_token_symbol(a.value)];
        cc.extra[a.context] += dc_token_extra_bits(a.value);
        ++cc.hist[DC_CONTEXTS + b.context][dc_token_symbol(b.value)];
        cc.extra[DC_CONTEXTS + b.context] += dc_token_extra_bits(b.value);
        // Unlike hist, this vector is written straight from the tasks. That needs no lock because
        // h selects a separate range for each channel, and likewise a separate entry of
        // channel_extra.
        ++sets[h * DC_CONTEXTS + a.context][dc_token_symbol(a.value)];
        ++sets[3 * DC_CONTEXTS + h * DC_CONTEXTS + b.context][dc_token_symbol(b.value)];
        channel_extra[h] += dc_token_extra_bits(a.value);
      }
    }
  };
  if (scratch != nullptr && pool_thread_count(pool) >= 2) {
    run_pool_tasks(pool, *scratch, 3, 3, count_channel);
  } else {
    for (size_t h = 0; h < 3; ++h) count_channel(h);
  }
  for (const ChannelCounts& cc : counts) {
    for (size_t i = 0; i < hist.size(); ++i) {
      for (size_t s = 0; s < DC_SYMBOLS; ++s) hist[i][s] += cc.hist[i][s];
      extra[i] += cc.extra[i];
    }
  }
  // Shannon bits of one context plus its raw extra bits. Counts of 3 and 1 give 3 * log2(4/3) +
  // log2(4), about 3.25 bits; a context with a single symbol costs only its extra bits.
  auto cost = [&](size_t i) {
    uint64_t total = 0;
    for (uint32_t c : hist[i]) total += c;
    if (total == 0) return 0.0;
    double bits = 0.0;
    for (uint32_t c : hist[i]) {
      if (c != 0 && c != total) bits += c * std::log2(static_cast<double>(total) / c);
    }
    return bits + static_cast<double>(extra[i]);
  };
  for (size_t c = 0; c < DC_CONTEXTS; ++c) {
    uint64_t tokens = 0;
    for (uint32_t n : hist[c]) tokens += n;
    // The gradient must save more than half a percent on at least 256 tokens, so small samples and
    // near ties stay with the weighted predictor. At 1000 bits for the weighted predictor, the
    // gradient needs fewer than 995.
    t.use_gradient[c] = (tokens >= 256 && cost(DC_CONTEXTS + c) < 0.995 * cost(c)) ? 1 : 0;
  }
  t.symbol_cost.assign(3 * DC_CONTEXTS * DC_SYMBOLS, 0.0f);
  for (size_t h = 0; h < 3; ++h) {
    for (size_t c = 0; c < DC_CONTEXTS; ++c) {
      const auto& counts = sets[(t.use_gradient[c] != 0 ? 3 * DC_CONTEXTS : 0) + h * DC_CONTEXTS + c];
      double n = 0.0;
      for (uint32_t v : counts) n += v;
      for (size_t s = 0; s < DC_SYMBOLS; ++s) {
        // The added constants keep unseen symbols finite but dear: among 1000 tokens one costs
        // log2(1064 / 0.5), about 11 bits. In an empty context every symbol costs log2(64 / 0.5) =
        // 7 bits.
        const double q = (n + 64.0) / (counts[s] + 0.5);
        t.symbol_cost[(h * DC_CONTEXTS + c) * DC_SYMBOLS + s] = q == 1.0 ? 0.0f : static_cast<float>(std::log2(q));
      }
    }
  }
  for (size_t c = 0; c < DC_CONTEXTS; ++c) {
    // The baselines come from the weighted half whatever use_gradient says, because the trellis
    // counts its committed rows the same way and the two totals are compared.
    t.baseline_x.histograms[c] = sets[1 * DC_CONTEXTS + c];
    t.baseline_b.histograms[c] = sets[2 * DC_CONTEXTS + c];
  }
  t.baseline_x.extra_bits = channel_extra[1];
  t.baseline_b.extra_bits = channel_extra[2];
  return t;
}

float dc_rdo_lambda(float d) { return 0.04f + 0.11000001f * std::clamp(d - 1.0f, 0.0f, 1.0f); }

// ---------------------------------------------------------------------------
// Trellis

namespace {

// One candidate level at one sample, with the cheapest path that ends in it. It carries the
// predictor errors this choice leaves behind, so that the next sample can be predicted as if the
// path had been coded; from indexes the states of the sample to the left.
struct State {
  std::array<uint32_t, 4> sub_err{};
  int64_t true_err = 0;
  float cost = std::numeric_limits<float>::infinity();
  int16_t value = 0;
  uint16_t from = 0;
};

// What the predictor yields at a sample if a given state of the left neighbour is taken. sub and
// eighths are in eighths of a level, prediction in whole levels; they are copied out because the
// next predecessor's prediction overwrites them in the predictor.
struct Transition {
  int64_t prediction = 0;
  uint32_t context = 0;
  std::array<int64_t, 4> sub{};
  int64_t eighths = 0;
  float from_cost = 0.0f;
};

struct RowNeighbours {
  int64_t n, w, ne, nw, nn;
};

// Neighbours of (x, y) with W given (the committed rows above for the rest).
RowNeighbours neighbours(const DcPlane<int16_t>& p, uint64_t x, uint64_t y, int64_t w_value) {
  // Missing neighbours borrow from present ones: the first row uses W throughout, and 0 at its
  // first sample; later rows use N for a missing W, NW or NE, and the second row reads N as NN.
  if (y == 0) {
    const int64_t w = x > 0 ? w_value : 0;
    return {w, w, w, w, w};
  }
  const int16_t* up = p.row(y - 1);
  const int16_t* up2 = y > 1 ? p.row(y - 2) : up;
  const int64_t n = up[x];
  const int64_t w = x > 0 ? w_value : n;
  const int64_t nw = x > 0 ? up[x - 1] : n;
  const int64_t ne = x + 1 < p.width ? up[x + 1] : n;
  return {n, w, ne, nw, up2[x]};
}

// The search over one plane. Rows must run from top to bottom, since each reads the chosen rows
// above and the predictor errors they left. The predictor is reset for each group, while committed
// adds up over all groups as the baselines do.
struct TrellisPass {
  const DcRdoTables& tables;
  uint32_t channel;  // token channel: 1 X, 2 B
  float weight;
  WeightedPredictorState wp;
  DcTokenHistograms committed;
  std::vector<std::vector<State>> states;       // per sample of the row
  std::vector<Transition> transitions;
  std::vector<int16_t> candidates;
  std::array<std::vector<uint32_t>, 4> base;  // the previous row slot at the start of the row

  TrellisPass(const DcRdoTables& t, uint32_t ch, float w)
      : tables(t), channel(ch), weight(w), wp(weighted_predictor_new(1, WP_DEFAULT_PARAMS)) {}

  // Estimated bits of one token: its raw extra bits plus the table's price for its symbol in this
  // channel and context.
  float symbol_cost(uint32_t context, uint32_t value) const {
    return static_cast<float>(dc_token_extra_bits(value)) +
           tables.symbol_cost[(channel * DC_CONTEXTS + context) * DC_SYMBOLS + dc_token_symbol(value)];
  }

  void add_candidate(int64_t c, float t, float r) {
    const int16_t v = static_cast<int16_t>(std::clamp<int64_t>(c, -32768, 32767));
    // Admits only levels within r of the target, where r is the current level's own distance or 1
    // if larger. The negated test also turns away NaN.
    if (!(std::fabs(t - static_cast<float>(v)) <= r)) return;
    if (std::find(candidates.begin(), candidates.end(), v) != candidates.end()) return;
    candidates.push_back(v);
  }

  void run_row(DcPlane<int16_t>& plane, const float* target, uint64_t y) {
    const uint64_t w = plane.width;
    const WpRowOffsets rows = wp_row_offsets(wp.width, y);
    for (size_t i = 0; i < 4; ++i) {
      base[i].resize(w + 1);
      // The search overwrites these predictor slots for each predecessor it tries, so their
      // starting values are kept for rebuilding them and for the commit at the end.
      for (uint64_t x = 0; x <= w; ++x) base[i][x] = wp_sub_error(wp, static_cast<int>(i), rows.previous + x);
    }
    states.assign(w, {});
    int16_t* row = plane.row(y);
    for (uint64_t x = 0; x < w; ++x) {
      const float t = target[x];
      const int16_t cur = row[x];
      const float r = std::max(std::fabs(t - static_cast<float>(cur)), 1.0f);
      // With a target that is not finite, or a level too far from it, the current level stays the
      // only candidate and distortion is left out of its cost.
      const bool open = std::isfinite(t) && r <= 65534.0f;
      candidates.clear();
      candidates.push_back(cur);
      if (open) {
        add_candidate(static_cast<int64_t>(std::floor(t)), t, r);
        add_candidate(static_cast<int64_t>(std::ceil(t)), t, r);
        if (cur > -32768) add_candidate(cur - 1, t, r);
        if (cur < 32767) add_candidate(cur + 1, t, r);
      }
      // One transition per predecessor.
      transitions.clear();
      const size_t preds = x == 0 ? 1 : states[x - 1].size();
      for (size_t p = 0; p < preds; ++p) {
        const State* ps = x == 0 ? nullptr : &states[x - 1][p];
        const State* pps = (x >= 2 && ps != nullptr) ? &states[x - 2][ps->from] : nullptr;
        for (size_t i = 0; i < 4; ++i) {
          const int sub = static_cast<int>(i);
          // The predictor adds a sample's errors to the row above, one column to the right. Slot x
          // therefore gets the left neighbour's errors and slot x - 1 those of the sample before
          // it, found through the predecessor's own path.
          wp_sub_error(wp, sub, rows.previous + x) = base[i][x] + (ps != nullptr ? ps->sub_err[i] : 0);
          if (x >= 1) {
            wp_sub_error(wp, sub, rows.previous + x - 1) = base[i][x - 1] + (pps != nullptr ? pps->sub_err[i] : 0);
          }
        }
        if (x >= 1) wp.true_errors[rows.current + x - 1] = ps->true_err;
        const RowNeighbours nb = neighbours(plane, x, y, ps != nullptr ? ps->value : 0);
        Transition tr;
        tr.prediction = weighted_predict_no_update(wp, x, y, nb.n, nb.w, nb.ne, nb.nw, nb.nn);
        // max_error is set by the prediction just made, so that call has to come first even where
        // the gradient then replaces its result.
        tr.context = MAX_ERROR_CONTEXT[dc_error_bucket(wp.max_error)];
        if (tables.use_gradient[tr.context] != 0) {
          // The gradient N + W - NW is held between N and W: 10, 14 and 8 give 16, which becomes
          // 14.
          tr.prediction = std::clamp(nb.n + nb.w - nb.nw, std::min(nb.n, nb.w), std::max(nb.n, nb.w));
        }
        for (size_t i = 0; i < 4; ++i) tr.sub[i] = wp.sub_predictions[i];
        tr.eighths = wp.prediction;
        tr.from_cost = ps != nullptr ? ps->cost : 0.0f;
        transitions.push_back(tr);
        // A level equal to the prediction has a zero residual and is often cheap. Since every
        // predecessor can add one, all transitions are gathered before a candidate is priced.
        if (open) add_candidate(tr.prediction, t, r);
      }
      std::vector<State>& out = states[x];
      out.reserve(candidates.size());
      for (int16_t c : candidates) {
        const float d = open ? (t - static_cast<float>(c)) * (t - static_cast<float>(c)) : 0.0f;
        State s;
        s.value = c;
        size_t win = 0;
        for (size_t j = 0; j < transitions.size(); ++j) {
          const Transition& tr = transitions[j];
          // Weighted bits plus the path's cost and the squared error. With target 4.3, level 4 and
          // prediction 5, the residual -1 is priced as token value 1 and the distortion adds 0.09.
          const float cost = symbol_cost(tr.context, zigzag(static_cast<int64_t>(c) - tr.prediction)) * weight +
                             (tr.from_cost + d);
          if (cost < s.cost) {
            s.cost = cost;
            win = j;
          }
        }
        const Transition& tr = transitions[win];
        const int64_t c8 = static_cast<int64_t>(c) * 8;
        for (size_t i = 0; i < 4; ++i) {
          const int64_t diff = tr.sub[i] - c8;
          // Rounds the error from eighths to whole levels, halves downwards: a difference of 4
          // gives 0 and one of 5 gives 1. It has to agree with the predictor's own update, or the
          // search would price contexts that the commit does not see.
          s.sub_err[i] = static_cast<uint32_t>(((diff < 0 ? -diff : diff) + 3) >> 3);
        }
        s.true_err = tr.eighths - c8;
        s.from = static_cast<uint16_t>(win);
        out.push_back(s);
      }
    }
    // Back from the cheapest final state (the earliest on ties).
    size_t at = 0;
    for (size_t i = 1; i < states[w - 1].size(); ++i) {
      if (states[w - 1][i].cost < states[w - 1][at].cost) at = i;
    }
    for (uint64_t x = w; x-- > 0;) {
      row[x] = states[x][at].value;
      at = states[x][at].from;
    }
    // Commit: the standard predictor over the chosen row.
    for (size_t i = 0; i < 4; ++i) {
      // The trials left the errors of some arbitrary path in these slots, so they are put back
      // before the chosen row is replayed.
      for (uint64_t x = 0; x <= w; ++x) wp_sub_error(wp, static_cast<int>(i), rows.previous + x) = base[i][x];
    }
    for (uint64_t x = 0; x < w; ++x) {
      const RowNeighbours nb = neighbours(plane, x, y, x > 0 ? row[x - 1] : 0);
      const int64_t p = weighted_predict_no_update(wp, x, y, nb.n, nb.w, nb.ne, nb.nw, nb.nn);
      const uint32_t ctx = MAX_ERROR_CONTEXT[dc_error_bucket(wp.max_error)];
      const uint32_t v = zigzag(static_cast<int64_t>(row[x]) - p);
      ++committed.histograms[ctx][dc_token_symbol(v)];
      committed.extra_bits += dc_token_extra_bits(v);
      // The update comes after the prediction and the counting, as in coding, and leaves the
      // errors that the next row reads.
      weighted_predictor_update(wp, row[x], x, y);
    }
  }
};

}  // namespace

// Runs the trellis on X and B with prices taken from the planes as they stand on entry. Nothing
// changes unless every group has all three unquantised planes.
void optimize_dc_rdo(std::span<DcGroupAnalysis> groups, const FrameParams& params, const DcRdoCfl& cfl,
                     bool b_compensated, const EntropyPool* pool, WorkerScratch* scratch) {
  if (groups.empty()) return;
  for (const DcGroupAnalysis& g : groups) {
    if (!g.has_source()) return;
  }
  const DcRdoTables tables = build_dc_rdo_tables(groups, pool, scratch);
  const float U = params.lf_scale, mx = params.lf_mult_x, my = params.lf_mult_y, mb = params.lf_mult_b;
  const float cfl_b = cfl.base_b + static_cast<float>(cfl.ytob_lf) / cfl.colour_factor;
  const float inv_x = U * 4096.0f / mx, inv_b = U * 256.0f / mb;
  const float c_x = (4096.0f / mx) * (my / 512.0f) * cfl.cfl_x;
  const float c_b = cfl_b * (my / 512.0f) * (256.0f / mb);
  const float k_y = (my / 512.0f) * (256.0f / mb);
  const float k_u = U * 256.0f / mb;
  const float lambda = dc_rdo_lambda(params.distance);

  struct PassSpec {
    int plane;
    uint32_t channel;
    float inv, coef, weight;
    const DcTokenHistograms* baseline;
  };
  const PassSpec passes[2] = {{DC_X, 1, inv_x, c_x, 1.5f * lambda, &tables.baseline_x},
                              {DC_B, 2, inv_b, c_b, lambda, &tables.baseline_b}};
  // Each pass reads Y and the tables and writes its own plane alone, so the
  // two may run side by side.
  const auto run_pass = [&](size_t pass_index) {
    const PassSpec& ps = passes[pass_index];
    std::vector<float> target;
    std::vector<std::vector<int16_t>> saved;
    // Kept for all groups before any row is changed, because the plane is accepted or rolled back
    // for the frame as a whole.
    for (const DcGroupAnalysis& g : groups) saved.push_back(g.quantized[ps.plane].samples);
    TrellisPass pass(tables, ps.channel, ps.weight);
    double old_dist = 0.0, new_dist = 0.0;
    for (DcGroupAnalysis& g : groups) {
      DcPlane<int16_t>& plane = g.quantized[ps.plane];
      const DcPlane<float>& src = *g.source[ps.plane];
      const size_t n = std::min({src.samples.size(), g.quantized[DC_Y].samples.size(),
                                 g.source[DC_Y]->samples.size(), plane.samples.size()});
      target.assign(plane.samples.size(), 0.0f);
      for (size_t i = 0; i < n; ++i) {
        const float yq = static_cast<float>(g.quantized[DC_Y].samples[i]);
        target[i] = src.samples[i] * ps.inv - yq * ps.coef;
        // Moves B's target by three quarters of Y's quantisation error, measured in B steps: Y
        // reconstructed 0.4 too high raises the target by 0.3.
        if (ps.plane == DC_B && b_compensated) target[i] += 0.75f * (yq * k_y - g.source[DC_Y]->samples[i] * k_u);
      }
      for (size_t i = 0; i < plane.samples.size(); ++i) {
        const double d = static_cast<double>(target[i]) - plane.samples[i];
        old_dist += d * d;
      }
      // run_row reads the last sample's states, so it needs at least one column.
      if (plane.width == 0 || plane.height == 0) continue;
      weighted_predictor_reset(pass.wp, plane.width, WP_DEFAULT_PARAMS);
      for (uint64_t y = 0; y < plane.height; ++y) pass.run_row(plane, target.data() + y * plane.width, y);
      for (size_t i = 0; i < plane.samples.size(); ++i) {
        const double d = static_cast<double>(target[i]) - plane.samples[i];
        new_dist += d * d;
      }
    }
    const double old_bits = token_histograms_cost_bits(*ps.baseline);
    const double new_bits = token_histograms_cost_bits(pass.committed);
    // The result must save more than 8 bits and also lower the combined cost. At weight 0.04, a
    // drop from 1000 to 900 bits is worth 4, so the squared error may grow by less than 4.
    const bool keep = new_bits + 8.0 < old_bits && new_dist + ps.weight * new_bits < old_dist + ps.weight * old_bits;
    if (!keep) {
      for (size_t i = 0; i < groups.size(); ++i) groups[i].quantized[ps.plane].samples = saved[i];
    }
  };
  if (scratch != nullptr && pool_thread_count(pool) >= 2) {
    run_pool_tasks(pool, *scratch, 2, 2, run_pass);
  } else {
    run_pass(0);
    run_pass(1);
  }
}

}  // namespace trovex
