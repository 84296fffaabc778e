/*
 * Scores candidate transform shapes for a block of a lossy frame, so that a search can compare
 * them by one number: weighted distortion plus lambda times bits. A candidate's three planes are
 * transformed into a shared scratch, chroma is taken from luma there, and the rate comes either
 * from a quick estimate or from price tables when the scratch carries an entry for the shape. The
 * cheaper routes measure luma first and drop a candidate once a lower bound of its cost is already
 * too high. A second family of functions measures distortion through the reconstruction code
 * instead of on the coefficients. The steps hand data on through the scratch, so transform, chroma
 * prediction, chroma correction and pricing must run in that order for one block at a time.
 */
#include "ac_strategy.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <string>

#include "ac_strategy/rate_prices.h"
#include "check.h"
#include "image.h"
#include "inflated_cost.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "quant.h"
#include "quant_weights.h"

namespace trovex {

// Grows by a factor of 1.25 per level above 2, with levels outside 2 to 7 treated as the nearest
// end. Level 2 gives 1, level 5 gives 1.25 cubed = 1.953125, and level 7 and above gives about
// 3.05.
float b_channel_multiplier(uint32_t level) {
  const uint32_t l = std::clamp<uint32_t>(level, 2, 7);
  float m = 1.0f;
  for (uint32_t i = 2; i < l; ++i) m *= 1.25f;
  return m;
}

// The rows hold the reciprocals of the default dequantisation steps, so quantising multiplies
// instead of dividing. All rows are built together on the first call, under call_once, and are not
// changed afterwards; the returned span therefore stays usable from several threads without a
// lock.
std::span<const float> strategy_weight_row(uint8_t code, uint32_t channel) {
  TROVEX_CHECK(code < STRATEGY_COUNT && channel < 3, "strategy weight row out of range");
  static std::once_flag once;
  static std::array<std::array<std::vector<float>, 3>, STRATEGY_COUNT> rows;
  std::call_once(once, [] {
    for (uint8_t s = 0; s < STRATEGY_COUNT; ++s) {
      for (uint32_t c = 0; c < 3; ++c) {
        const std::span<const float> steps = default_dequant_steps(s, c);
        std::vector<float>& row = rows[s][c];
        row.resize(steps.size());
        for (size_t i = 0; i < steps.size(); ++i) row[i] = 1.0f / steps[i];
      }
    }
  });
  return rows[code][channel];
}

// A null set selects the default rows, so callers can pass their optional matrices straight
// through without a test of their own.
std::span<const float> strategy_weight_row(const QuantMatrixSet* set, uint8_t code, uint32_t channel) {
  if (set == nullptr) return strategy_weight_row(code, channel);
  return matrix_row_for_strategy(*set, code, channel);
}

// Share of the transform's pixels that lie inside the image, used to weigh distortion at the right
// and bottom edges. A 16x16 transform with 4 columns left and its full height inside gives 4 x 16
// / 256 = 0.25. An origin at or past an edge gives 0; the unsigned differences are guarded so that
// they cannot wrap.
float visible_fraction(uint8_t code, uint64_t xsize, uint64_t ysize, uint64_t x, uint64_t y) {
  const uint64_t w = strategy_pixel_width(code), h = strategy_pixel_height(code);
  const uint64_t ax = x < xsize ? xsize - x : 0, ay = y < ysize ? ysize - y : 0;
  if (w <= ax && h <= ay) return 1.0f;
  return static_cast<float>(std::min(ay, h) * std::min(ax, w)) / static_cast<float>(w * h);
}

namespace {

// The rounding thresholds and scan positions of one channel and lowest-
// frequency shape at one distance and channel multiplier.
struct RateSetup {
  // The key is kept as float bit patterns, so a hit means exactly the same inputs and not merely
  // close ones.
  uint32_t distance_bits = 0, multiplier_bits = 0;
  // Needed because zeroed key bits are also the pattern of 0.0f: without the flag, a fresh entry
  // would match a request with distance and multiplier both 0 and hand out empty thresholds.
  bool set = false;
  std::array<float, 4> thresholds{};
  // A view, not a copy: the positions it points to must outlive the entry, which is kept for as
  // long as the thread runs.
  std::span<const uint32_t> scan;
};

// The rate estimates ask for the same few setups block after block: each
// thread keeps the last one of every channel and shape of 1 to 8 blocks a
// side (the others are worked out every time).
const RateSetup& rate_setup(uint32_t channel, uint64_t a, uint64_t b, float distance, float multiplier,
                            RateSetup& spare) {
  // One slot for each of 3 channels, 4 widths and 4 heights, private to the thread, so no locking
  // is needed. A returned reference into it holds its contents only until the same thread asks for
  // the same channel and shape with another distance or multiplier.
  thread_local std::array<RateSetup, 3 * 4 * 4> kept;
  const auto side = [](uint64_t v) -> int {
    // Sides other than 1, 2, 4 or 8 blocks map to -1, which makes the request bypass the table.
    return v == 1 ? 0 : v == 2 ? 1 : v == 4 ? 2 : v == 8 ? 3 : -1;
  };
  const int sa = side(a), sb = side(b);
  const bool keepable = channel < 3 && sa >= 0 && sb >= 0;
  // Channel 1 with a = 2 and b = 4 has side indices 1 and 2 and lands in slot (1 x 4 + 1) x 4 + 2
  // = 22. A setup that cannot be kept is written into the caller's spare, which must live as long
  // as the returned reference is used.
  RateSetup& s = keepable ? kept[(channel * 4 + static_cast<uint32_t>(sa)) * 4 + static_cast<uint32_t>(sb)] : spare;
  const uint32_t d = std::bit_cast<uint32_t>(distance), m = std::bit_cast<uint32_t>(multiplier);
  if (keepable && s.set && s.distance_bits == d && s.multiplier_bits == m) return s;
  s.thresholds = channel_rounding_params(channel, static_cast<uint32_t>(a), static_cast<uint32_t>(b), distance,
                                         multiplier);
  // The sides a and b count blocks, while the scan is asked for in coefficients, 8 to a block
  // side.
  s.scan = natural_scan_positions(8 * a, 8 * b);
  s.distance_bits = d;
  s.multiplier_bits = m;
  s.set = true;
  return s;
}

}  // namespace

ChannelRate estimate_block_rate(const float* coefficients, size_t n, std::span<const float> weights, float one_value,
                                float numerator, float qac, float channel_multiplier, float distance, uint32_t channel,
                                uint64_t a, uint64_t b) {
  // Declared here so that the reference from rate_setup stays valid to the end of the function
  // even for a shape that is not kept.
  RateSetup spare;
  const RateSetup& setup = rate_setup(channel, a, b, distance, channel_multiplier, spare);
  const std::array<float, 4>& t = setup.thresholds;
  const std::span<const uint32_t> scan = setup.scan;
  QuantizeMeasureArgs args;
  args.coeffs = coefficients;
  args.coeffs_len = n;
  args.weights = weights.data();
  args.weights_len = weights.size();
  args.width = 8 * a;
  args.rows = 8 * b;
  args.scale = qac * channel_multiplier;
  args.one_value = one_value;
  args.numerator = numerator;
  // Half of the 8a coefficient columns; the lowest-frequency corner given next is a by b
  // coefficients.
  args.split = 4 * a;
  args.llf_cols = a;
  args.llf_rows = b;
  args.thresholds = t.data();
  const QuantizeMeasureResult r = kernels().quantize_compute_rate(args, scan.data(), scan.size());
  const uint64_t nz = static_cast<uint64_t>(r.nonzeros);
  // The table is read only for counts below 1024. A candidate can have up to 4096 coefficients, so
  // larger counts take the logarithm directly.
  const float log_nz = nz < 1024 ? log2p1_table()[nz] : std::log2(1.0f + static_cast<float>(nz));
  float bits = 0.4f * log_nz + r.log_sum + 1.6f * static_cast<float>(nz);
  if (nz > 0) {
    // Positions up to the last nonzero, less the nonzeros themselves and the a x b
    // lowest-frequency ones: last position 10 with 3 nonzeros in one block leaves 10 + 1 - 3 - 1 =
    // 7. The sum is signed and floored at 0, so it can never lower the bits. With no nonzeros
    // there is no last position to count up to, and the term is left out.
    const double zeros = static_cast<double>(r.last_position) + 1.0 - static_cast<double>(nz) - double(a * b);
    bits += 0.5f * static_cast<float>(std::max(0.0, zeros));
  }
  return {r.squared_error, bits};
}

namespace {

// X uses the caller's multiplier, Y is always 1, and B follows the tuning level. The relaxed load
// is enough because only the level's own value is used; it does not order access to other data.
float channel_multiplier(const LossySettings& settings, uint32_t c, float qm_mult_x) {
  if (c == 0) return qm_mult_x;
  if (c == 1) return 1.0f;
  return b_channel_multiplier(settings.tuning_level.load(std::memory_order_relaxed));
}

// Runs the quick estimate on all three planes, ignoring any price tables. The planes lie 4096
// floats apart in the order X, Y, B, whatever the size of the transform.
CandidateCost estimate_with_rows(const LossySettings& settings, uint8_t code, const float* coefficients, uint64_t a,
                                 uint64_t b, float qac, float qm_mult_x, float distance, float fraction,
                                 const QuantMatrixSet* matrices) {
  const uint64_t n = 64 * a * b;
  // A larger candidate would run past its plane and read the coefficients of the next one.
  TROVEX_CHECK(n <= 4096, "slice range: a candidate of more than 4096 coefficients");
  std::array<ChannelRate, 3> r;
  for (uint32_t c = 0; c < 3; ++c) {
    r[c] = estimate_block_rate(coefficients + 4096 * c, n, strategy_weight_row(matrices, code, c), settings.quant_biases[c][0],
                               settings.quant_biases[c][1], qac, channel_multiplier(settings, c, qm_mult_x), distance,
                               c, a, b);
  }
  // Float addition depends on its order. block_strategy_cost_after_luma adds the same terms in the
  // same order, so both routes give the same cost; change the two together.
  const float distortion = ((r[0].squared_error * STRATEGY_CHANNEL_WEIGHTS[0] + 0.0f) +
                            r[1].squared_error * STRATEGY_CHANNEL_WEIGHTS[1]) +
                           r[2].squared_error * STRATEGY_CHANNEL_WEIGHTS[2];
  // Only distortion is scaled by the visible fraction. The bits are charged in full, since a block
  // across the image edge is still coded whole.
  return {fraction * distortion, r[0].bits + r[1].bits + r[2].bits};
}

// Transforms the three planes and takes chroma from luma; returns (a, b).
LowestFrequencyShape transform_candidate(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                         const Image3& image, uint64_t x, uint64_t y, const CflFactors& cfl) {
  // Three planes of 4096 coefficients make the lower limit of 12288, and the work copy must hold
  // one full plane.
  TROVEX_CHECK(scratch.coefficients.size() >= 12288 && scratch.coefficients.size() < 16384 &&
                   scratch.block_copy.size() >= 4096,
               "internal error: entered unreachable code: heap matrix has its declared dimensions");
  TROVEX_CHECK(code < STRATEGY_COUNT && code != 19 && code != 20 && code != 21,
               "a 128-pixel shape is not a candidate of the block-shape search");
  LowestFrequencyShape shape{};
  // Each plane goes through the same work copy in turn. The shape returned is the one reported for
  // the last plane, B.
  for (size_t c = 0; c < 3; ++c) {
    shape = forward_dct_block(settings.transforms, scratch.block_copy.data(), code, image.plane(c), x, y,
                              scratch.coefficients.data() + 4096 * c);
  }
  // Only the first 64 x columns x rows floats of each plane belong to this transform; what follows
  // them may be left from an earlier, larger candidate and must not be read.
  const uint64_t n = 64 * shape.columns * shape.rows;
  float* cx = scratch.coefficients.data();
  // Luma is handed over as const and only chroma changes. All three planes must have been
  // transformed by now, as the prediction reads luma at every coefficient.
  kernels().apply_cfl(std::span<float>(cx, n), std::span<const float>(cx + 4096, n), std::span<float>(cx + 8192, n),
                      cfl);
  return shape;
}

// transform_candidate in two steps for the luma-first measure: the luma
// alone (which the chroma step leaves as it is), then X and B and the
// chroma taken from luma. Each plane's transform is its own, so the
// coefficients come out as transform_candidate's.
LowestFrequencyShape transform_luma(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                    const Image3& image, uint64_t x, uint64_t y) {
  TROVEX_CHECK(scratch.coefficients.size() >= 12288 && scratch.coefficients.size() < 16384 &&
                   scratch.block_copy.size() >= 4096,
               "internal error: entered unreachable code: heap matrix has its declared dimensions");
  TROVEX_CHECK(code < STRATEGY_COUNT && code != 19 && code != 20 && code != 21,
               "a 128-pixel shape is not a candidate of the block-shape search");
  // Writes only the middle plane. The X and B planes still hold whatever the previous candidate
  // left there until transform_chroma runs.
  return forward_dct_block(settings.transforms, scratch.block_copy.data(), code, image.plane(1), x, y,
                           scratch.coefficients.data() + 4096);
}

// Needs the luma of this same block and code already in the middle plane, and the shape that
// transform_luma returned for it. Anything that overwrites the scratch between the two calls would
// make the prediction use another block's luma.
void transform_chroma(const LossySettings& settings, StrategyScratch& scratch, uint8_t code, const Image3& image,
                      uint64_t x, uint64_t y, const CflFactors& cfl, const LowestFrequencyShape& shape) {
  for (const size_t c : {size_t{0}, size_t{2}}) {
    forward_dct_block(settings.transforms, scratch.block_copy.data(), code, image.plane(c), x, y,
                      scratch.coefficients.data() + 4096 * c);
  }
  const uint64_t n = 64 * shape.columns * shape.rows;
  float* cx = scratch.coefficients.data();
  kernels().apply_cfl(std::span<float>(cx, n), std::span<const float>(cx + 4096, n), std::span<float>(cx + 8192, n),
                      cfl);
}

}  // namespace

// Gives distortion and bits separately, without lambda or overhead bits, which the callers add.
// Prices are tried first when given; if they report no valid result, the quick estimate answers
// instead, so a cost always comes back.
CandidateCost estimate_block_cost(const LossySettings& settings, uint8_t code, const float* coefficients, uint64_t a,
                                  uint64_t b, float qac, float qm_mult_x, float distance, float fraction,
                                  const RatePrices* prices, const QuantMatrixSet* matrices) {
  if (prices != nullptr) {
    const PricedCost p =
        rate_price_cost(*prices, settings, code, coefficients, a, b, qac, qm_mult_x, distance, matrices);
    if (p.valid) return {fraction * p.distortion, p.bits};
  }
  return estimate_with_rows(settings, code, coefficients, a, b, qac, qm_mult_x, distance, fraction, matrices);
}

// Adds to X and B the luma quantisation error times each chroma factor, in place, and leaves luma
// alone. It must run exactly once per transform: a second call would add the error again. The
// error stays in the caller's buffer afterwards.
void correct_chroma_for_luma_error(const LossySettings& settings, float* coefficients, float* error, uint8_t code,
                                   uint64_t a, uint64_t b, float qac, float distance, float y_to_x, float y_to_b,
                                   const QuantMatrixSet* matrices) {
  const uint64_t n = 64 * a * b;
  TROVEX_CHECK(n <= 4096, "slice range: a candidate of more than 4096 coefficients");
  std::array<float, 4> base;
  // A single block uses fixed values. Larger shapes deduct 0.003 per covered block, up to 0.08: 4
  // blocks deduct 0.012, so the first value is 0.58 - 0.012 - 0.5 = 0.068, while 32 blocks would
  // deduct 0.096 and are held at 0.08, which brings the first value to about 0.
  if (a <= 1 && b <= 1) {
    base = {0.07999998f, 0.125f, 0.14000005f, 0.15999997f};
  } else {
    const float lower = std::min(0.08f, 0.003f * static_cast<float>(a * b));
    const std::array<float, 4> hi = {0.58f, 0.635f, 0.66f, 0.7f}, lo = {-0.5f, -0.51f, -0.52f, -0.54f};
    for (size_t i = 0; i < 4; ++i) base[i] = (hi[i] - lower) + lo[i];
  }
  // Ramps from 0 at distance 0.1 to 1 at distance 1. At or below 0.1 the thresholds are just the
  // offsets; at 1 or above a single block gets about 0.58, 0.635, 0.66 and 0.7.
  const float s = std::clamp((distance - 0.1f) / 0.9f, 0.0f, 1.0f);
  const std::array<float, 4> off = {0.5f, 0.51f, 0.52f, 0.54f};
  std::array<float, 4> t;
  for (size_t i = 0; i < 4; ++i) t[i] = s * base[i] + off[i];
  const std::span<const float> w = strategy_weight_row(matrices, code, 1);
  // Uses the luma row of the weights and the luma biases, with qac unscaled because the luma
  // multiplier is 1.
  kernels().cost.quantization_error(std::span<const float>(coefficients + 4096, n), w, t.data(), 8 * a, qac,
                                    settings.quant_biases[1][0], settings.quant_biases[1][1], 8 * b, 4 * a, a, b,
                                    std::span<float>(error, n), nullptr, {});
  for (uint64_t i = 0; i < n; ++i) {
    coefficients[i] += y_to_x * error[i];
    coefficients[8192 + i] += y_to_b * error[i];
  }
}

// The correction has to follow the transform, which would otherwise overwrite the corrected
// chroma. Afterwards the scratch holds corrected chroma, so a caller that needs the plain
// coefficients again must transform anew or keep a copy.
LowestFrequencyShape transform_and_correct(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                           const Image3& image, uint64_t x, uint64_t y, const CflFactors& cfl,
                                           float qac, float distance) {
  const LowestFrequencyShape shape = transform_candidate(settings, scratch, code, image, x, y, cfl);
  correct_chroma_for_luma_error(settings, scratch.coefficients.data(), scratch.error.data(), code, shape.columns,
                                shape.rows, qac, distance, cfl.fx, cfl.fb, scratch.matrices);
  return shape;
}

// The cost is distortion + lambda x (extra_bits + bits), while the bits returned leave out
// extra_bits.
CandidateCost block_strategy_cost_with_overhead(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                                const Image3& image, uint64_t x, uint64_t y, float qac, float qm_mult_x,
                                                float extra_bits, float distance, const CflFactors& cfl) {
  // Prices may cover only some of the codes, so the choice is made per code. It decides both
  // whether the chroma is corrected and whether the prices are passed on, which keeps the quick
  // estimate of an unpriced code on uncorrected chroma.
  const bool priced = scratch.prices != nullptr && scratch.prices->entries.at(code).has_value();
  const LowestFrequencyShape shape =
      priced ? transform_and_correct(settings, scratch, code, image, x, y, cfl, qac, distance)
             : transform_candidate(settings, scratch, code, image, x, y, cfl);
  const float fraction = visible_fraction(code, image.xsize(), image.ysize(), x, y);
  const CandidateCost e =
      estimate_block_cost(settings, code, scratch.coefficients.data(), shape.columns, shape.rows, qac, qm_mult_x,
                          distance, fraction, priced ? scratch.prices : nullptr, scratch.matrices);
  return {e.cost + (extra_bits + e.bits) * STRATEGY_RATE_LAMBDA, e.bits};
}

// First half of a two-step cost: measures luma alone and gives a lower bound of the full cost. A
// code with prices returns early, before anything is transformed, so the caller must look at the
// valid flag. On success the luma coefficients stay in the scratch for
// block_strategy_cost_after_luma, and nothing else may use the scratch in between.
LumaCostPart block_strategy_luma_part(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                      const Image3& image, uint64_t x, uint64_t y, float qac, float extra_bits,
                                      float distance) {
  LumaCostPart part;
  if (scratch.prices != nullptr && scratch.prices->entries.at(code).has_value()) return part;
  TROVEX_CHECK(code < STRATEGY_COUNT && code != 19 && code != 20 && code != 21,
               "a 128-pixel shape is not a candidate of the block-shape search");
  float* luma = scratch.coefficients.data() + 4096;
  const LowestFrequencyShape shape =
      forward_dct_block(settings.transforms, scratch.block_copy.data(), code, image.plane(1), x, y, luma);
  part.a = shape.columns;
  part.b = shape.rows;
  // The 1.0f given as the X multiplier has no effect, because luma's multiplier does not depend on
  // it.
  part.luma = estimate_block_rate(luma, 64 * part.a * part.b, strategy_weight_row(scratch.matrices, code, 1),
                                  settings.quant_biases[1][0], settings.quant_biases[1][1], qac,
                                  channel_multiplier(settings, 1, 1.0f), distance, 1, part.a, part.b);
  // estimate_with_rows and block_strategy_cost_with_overhead with zero in
  // place of the X and B terms: each sum and product can only grow when
  // they come back, since none of them is negative.
  const float distortion =
      ((0.0f * STRATEGY_CHANNEL_WEIGHTS[0] + 0.0f) + part.luma.squared_error * STRATEGY_CHANNEL_WEIGHTS[1]) +
      0.0f * STRATEGY_CHANNEL_WEIGHTS[2];
  const float bits = (0.0f + part.luma.bits) + 0.0f;
  const float fraction = visible_fraction(code, image.xsize(), image.ysize(), x, y);
  // Same formula as the full cost, so the bound and the finished cost can be compared with the
  // same limit.
  part.bound = fraction * distortion + (extra_bits + bits) * STRATEGY_RATE_LAMBDA;
  part.valid = true;
  return part;
}

// Second half: adds X and B to a luma part. The settings, code, block position, qac, distance and
// overhead must be those the part was made with, since the part records only its shape, luma rate
// and bound and cannot reveal a mismatch.
CandidateCost block_strategy_cost_after_luma(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                             const Image3& image, uint64_t x, uint64_t y, float qac,
                                             float qm_mult_x, float extra_bits, float distance,
                                             const CflFactors& cfl, const LumaCostPart& part) {
  TROVEX_CHECK(part.valid, "a luma part to finish");
  // transform_candidate without the luma, which is in place.
  float* cx = scratch.coefficients.data();
  for (size_t c : {size_t{0}, size_t{2}}) {
    forward_dct_block(settings.transforms, scratch.block_copy.data(), code, image.plane(c), x, y, cx + 4096 * c);
  }
  const uint64_t n = 64 * part.a * part.b;
  kernels().apply_cfl(std::span<float>(cx, n), std::span<const float>(cx + 4096, n), std::span<float>(cx + 8192, n),
                      cfl);
  // estimate_with_rows with the luma's rate as measured.
  std::array<ChannelRate, 3> r;
  // Luma's rate is taken from the part rather than measured again; only the chroma channels are
  // quantised here.
  for (uint32_t c = 0; c < 3; ++c) {
    if (c == 1) {
      r[c] = part.luma;
      continue;
    }
    r[c] = estimate_block_rate(cx + 4096 * c, n, strategy_weight_row(scratch.matrices, code, c),
                               settings.quant_biases[c][0], settings.quant_biases[c][1], qac,
                               channel_multiplier(settings, c, qm_mult_x), distance, c, part.a, part.b);
  }
  const float distortion = ((r[0].squared_error * STRATEGY_CHANNEL_WEIGHTS[0] + 0.0f) +
                            r[1].squared_error * STRATEGY_CHANNEL_WEIGHTS[1]) +
                           r[2].squared_error * STRATEGY_CHANNEL_WEIGHTS[2];
  const float fraction = visible_fraction(code, image.xsize(), image.ysize(), x, y);
  const CandidateCost e{fraction * distortion, r[0].bits + r[1].bits + r[2].bits};
  return {e.cost + (extra_bits + e.bits) * STRATEGY_RATE_LAMBDA, e.bits};
}

// Returns nothing as soon as luma alone shows that scale times the cost cannot be below beat. A
// returned cost is complete but may still be at or above beat, because chroma was not in the
// bound, so the caller has to compare it again. The scale must not be negative, or the bound would
// no longer hold.
std::optional<CandidateCost> block_strategy_cost_below(const LossySettings& settings, StrategyScratch& scratch,
                                                       uint8_t code, const Image3& image, uint64_t x, uint64_t y,
                                                       float qac, float qm_mult_x, float extra_bits, float distance,
                                                       const CflFactors& cfl, float scale, float beat) {
  const bool priced = scratch.prices != nullptr && scratch.prices->entries.at(code).has_value();
  if (!priced) {
    const LumaCostPart part = block_strategy_luma_part(settings, scratch, code, image, x, y, qac, extra_bits, distance);
    TROVEX_CHECK(part.valid, "a luma part of an unpriced code");
    // Written as a negated less-than so that a tie is dropped too, as is a NaN: with scale 0.5,
    // bound 30 and beat 15, 15 < 15 is false and the chroma work is skipped.
    if (!(scale * part.bound < beat)) return std::nullopt;
    return block_strategy_cost_after_luma(settings, scratch, code, image, x, y, qac, qm_mult_x, extra_bits, distance,
                                          cfl, part);
  }
  // transform_and_correct and rate_price_cost with the luma first: the
  // chroma correction leaves the luma as it is, and each channel is priced
  // on its own.
  const RatePrices& prices = *scratch.prices;
  const LowestFrequencyShape shape = transform_luma(settings, scratch, code, image, x, y);
  const uint64_t a = shape.columns, b = shape.rows;
  float* coefficients = scratch.coefficients.data();
  std::array<PricedChannel, 3> r;
  // Luma can be priced before chroma exists in the scratch, because this call prices channel 1
  // alone.
  r[1] = rate_price_channel(prices, settings, code, coefficients, a, b, qac, qm_mult_x, distance, scratch.matrices, 1);
  const float fraction = visible_fraction(code, image.xsize(), image.ysize(), x, y);
  {
    const float distortion =
        ((0.0f * STRATEGY_CHANNEL_WEIGHTS[0] + 0.0f) + r[1].squared_error * STRATEGY_CHANNEL_WEIGHTS[1]) +
        0.0f * STRATEGY_CHANNEL_WEIGHTS[2];
    // Turns the luma bits into a lower bound of the whole candidate's bits, with X and B counted
    // at their floors.
    const float bits = rate_price_bits_floor(prices, code, qac, distance, r[1].bits);
    const float bound = fraction * distortion + (extra_bits + bits) * STRATEGY_RATE_LAMBDA;
    if (!(scale * bound < beat)) return std::nullopt;
  }
  // Chroma is transformed, then corrected, then priced. Correcting earlier would be undone by the
  // transform, and pricing earlier would see chroma predicted from unquantised luma. The luma
  // price in r[1] remains valid through all of it.
  transform_chroma(settings, scratch, code, image, x, y, cfl, shape);
  correct_chroma_for_luma_error(settings, coefficients, scratch.error.data(), code, a, b, qac, distance, cfl.fx, cfl.fb,
                                scratch.matrices);
  for (const uint32_t c : {0u, 2u}) {
    r[c] =
        rate_price_channel(prices, settings, code, coefficients, a, b, qac, qm_mult_x, distance, scratch.matrices, c);
  }
  const float distortion = ((r[0].squared_error * STRATEGY_CHANNEL_WEIGHTS[0] + 0.0f) +
                            r[1].squared_error * STRATEGY_CHANNEL_WEIGHTS[1]) +
                           r[2].squared_error * STRATEGY_CHANNEL_WEIGHTS[2];
  // The three channels' bits are combined by the price tables' own rule and not by a plain sum, so
  // this must stay the same kind of total that the floor above bounds.
  const float bits = rate_price_bits(prices, code, distance, {r[0].bits, r[1].bits, r[2].bits});
  return CandidateCost{fraction * distortion + (extra_bits + bits) * STRATEGY_RATE_LAMBDA, bits};
}

// Accepts codes 14, 15 and 16 only, and always uses the quick estimate, even if the scratch
// carries prices. Each candidate is charged a fixed overhead of 4 bits.
float block_strategy_cost(const LossySettings& settings, StrategyScratch& scratch, uint8_t code, const Image3& image,
                          uint64_t x, uint64_t y, float qac, float qm_mult_x, float distance, const CflFactors& cfl) {
  TROVEX_CHECK(code == 14 || code == 15 || code == 16, "internal error: entered unreachable code");
  const LowestFrequencyShape shape = transform_candidate(settings, scratch, code, image, x, y, cfl);
  TROVEX_CHECK(shape.columns * shape.rows <= 64, "slice range: a candidate of more than 4096 coefficients");
  const float fraction = visible_fraction(code, image.xsize(), image.ysize(), x, y);
  const CandidateCost e =
      estimate_with_rows(settings, code, scratch.coefficients.data(), shape.columns, shape.rows, qac, qm_mult_x,
                         distance, fraction, scratch.matrices);
  return (e.bits + 4.0f) * STRATEGY_RATE_LAMBDA + e.cost;
}

// Zero without alternate matrices. Otherwise it rises linearly from 0 at distance 0.35 to 800 at
// 0.75: distance 0.55 gives about 400.
float colour_edge_weight(float distance, bool alternate_matrices) {
  if (!alternate_matrices) return 0.0f;
  return std::clamp((distance - 0.35f) / 0.4f, 0.0f, 1.0f) * 800.0f;
}

float reconstruction_lambda(float distance) {
  const float t = std::clamp((distance - 1.0f) * 0.33333334f, 0.0f, 1.0f);
  return (0.25f + 9.75f * t) * STRATEGY_RATE_LAMBDA;
}

namespace {

// reconstruction_candidate_cost of the candidate already transformed into
// the scratch (with the shape transform_candidate returned). source_kept:
// the cost scratch holds the source statistics of this very block from the
// call just before. chroma_pending (with a finite limit only): only the luma
// is transformed yet; X and B are transformed once the candidate is past
// the limit checks.
CandidateCost measure_reconstruction(const LossySettings& settings, StrategyScratch& scratch,
                                     InflatedCostScratch& cost_scratch, uint8_t code, const Image3& image, uint64_t x,
                                     uint64_t y, const LowestFrequencyShape& shape, float qac, float qm_mult_x,
                                     float distance, const CflFactors& cfl, float extra_bits, float gradient_weight,
                                     float masked_weight, float limit, ReconstructionDetail* detail,
                                     bool source_kept = false, const float* known_bits = nullptr,
                                     bool chroma_pending = false,
                                     const SourceWindowTable* source_windows = nullptr) {
  const bool priced = scratch.prices != nullptr && scratch.prices->entries.at(code).has_value();
  // Only ever grown, so one scratch can serve many calls without being allocated again.
  if (cost_scratch.size() < INFLATED_COST_SCRATCH) cost_scratch.resize(INFLATED_COST_SCRATCH);
  const uint64_t n = 64 * shape.columns * shape.rows;
  InflatedCostParams p;
  p.coeff_width = shape.columns;
  p.coeff_height = shape.rows;
  p.code = code;
  p.opsin = &image;
  p.x0 = x;
  p.y0 = y;
  p.inverse_kernels = &settings.transforms.inverse;
  p.log2_table = log2p1_table().data();
  for (uint32_t c = 0; c < 3; ++c) {
    // These are views into the scratch. Chroma that is still pending here is transformed later
    // into the same place, so the full step sees it without the parameters being set again.
    p.coeff[c] = std::span<const float>(scratch.coefficients.data() + 4096 * c, n);
    p.inverse_matrices[c] = strategy_weight_row(scratch.matrices, code, c);
    p.dequant[c] = settings.quant_biases[c];
    p.channel_weight[c] = STRATEGY_CHANNEL_WEIGHTS[c];
  }
  p.qac = qac;
  p.qm_mult_x = qm_mult_x;
  p.qm_mult_b = b_channel_multiplier(settings.tuning_level.load(std::memory_order_relaxed));
  p.distance = distance;
  // With prices the bits come from the tables, so the measure is told not to work out its own
  // rate.
  p.compute_rate = priced ? 0 : 1;
  p.cfl_x = cfl.fx;
  p.cfl_b = cfl.fb;
  p.gradient_weight = gradient_weight;
  p.masked_weight = masked_weight;
  p.region_weight = scratch.region_weight;
  p.keep_errors = detail != nullptr && detail->keep_errors ? 1 : 0;
  p.source_stats_kept = source_kept ? 1 : 0;
  p.source_windows = source_windows;
  for (size_t i = 0; i < 9; ++i) {
    p.opsin_matrices[i] = settings.opsin_matrices.forward[i];
    p.opsin_matrices[9 + i] = settings.opsin_matrices.inverse[i];
  }
  InflatedCost r;
  // Only this branch may turn a candidate away. It does not fill in detail, which is written only
  // when the limit is infinite.
  if (limit < std::numeric_limits<float>::infinity()) {
    // Luma first: a candidate whose luma distortion and bits already pass
    // the limit is not reconstructed further.
    LumaCostTerms luma;
    inflated_cost_luma(luma, cost_scratch, p, kernels().cost);
    // Gradient and masked terms join the partial distortion only when their weight is positive.
    float partial = luma.ssim_term + 0.0f;
    if (gradient_weight > 0.0f) partial += luma.gradient_term;
    if (masked_weight > 0.0f) partial += luma.masked_term;
    float bits = luma.rate;
    const float lambda = reconstruction_lambda(distance);
    // Bits the caller already knows replace all pricing, so neither the floors nor the corrected
    // chroma are needed.
    if (priced && known_bits != nullptr) {
      bits = *known_bits;
    } else if (priced) {
      // The luma's priced bits (the chroma correction leaves the luma as it
      // is) with X and B at their floors bound the priced bits from below:
      // a candidate that passes the limit on that bound passes it on its
      // bits too, and its chroma is not priced.
      const RatePrices& prices = *scratch.prices;
      // The luma at its own rate floor comes first: a candidate that passes
      // the limit on that is not priced at all.
      const float low = rate_price_bits_floor(
          prices, code, qac, distance, prices.entries[code]->rate_floor[1][rate_price_block_bit(prices, qac)]);
      // An infinite cost marks a candidate that was turned away. The bits beside it are then only
      // the bound reached so far, not the candidate's real bits. A total equal to the limit goes
      // on.
      if ((extra_bits + low) * lambda + partial > limit) return {std::numeric_limits<float>::infinity(), low};
      const float* coefficients = scratch.coefficients.data();
      const float luma_bits = rate_price_channel(prices, settings, code, coefficients, shape.columns, shape.rows,
                                                 qac, qm_mult_x, distance, scratch.matrices, 1)
                                  .bits;
      const float floor = rate_price_bits_floor(prices, code, qac, distance, luma_bits);
      if ((extra_bits + floor) * lambda + partial > limit) return {std::numeric_limits<float>::infinity(), floor};
      // Pricing needs the chroma now. Clearing the flag keeps the later step from transforming it
      // a second time.
      if (chroma_pending) {
        transform_chroma(settings, scratch, code, image, x, y, cfl, shape);
        chroma_pending = false;
      }
      // Priced on a corrected copy of the chroma (the full step measures
      // the uncorrected coefficients). The luma measure left the luma's
      // coefficient error in the cost scratch's area 1: the error
      // correct_chroma_for_luma_error works out (the same kernel on the same
      // coefficients, weights and thresholds), added the same way.
      thread_local UnsetFloats corrected = UnsetFloats(3 * 4096);
      const float* error = cost_scratch.data() + 4096;
      // Fills only the X and B planes of the copy. Its luma plane stays unset, which is why the
      // loop below steps over channel 1 and luma keeps the bits priced from the real coefficients.
      for (uint64_t i = 0; i < n; ++i) {
        corrected[i] = coefficients[i] + cfl.fx * error[i];
        corrected[8192 + i] = coefficients[8192 + i] + cfl.fb * error[i];
      }
      std::array<float, 3> channel_bits{};
      for (uint32_t c = 0; c < 3; c += 2) {
        channel_bits[c] = rate_price_channel(prices, settings, code, corrected.data(), shape.columns, shape.rows,
                                             qac, qm_mult_x, distance, scratch.matrices, c)
                              .bits;
      }
      channel_bits[1] = luma_bits;
      bits = rate_price_bits(prices, code, distance, channel_bits);
    }
    // For an unpriced code the bits here are luma's alone, which still bounds the total from
    // below; for a priced code they are final.
    if ((extra_bits + bits) * lambda + partial > limit) return {std::numeric_limits<float>::infinity(), bits};
    if (chroma_pending) transform_chroma(settings, scratch, code, image, x, y, cfl, shape);
    // Continues from the luma terms already measured, so the cost scratch must not be touched
    // since the luma step.
    inflated_cost_full_from_luma(r, cost_scratch, p, kernels().cost, luma);
    // Replaces the luma-only bits with those of all three channels; priced bits are already
    // complete.
    if (!priced) bits = r.bits + 0.0f;
    return {lambda * (extra_bits + bits) + r.distortion, bits};
  }
  inflated_cost_full(r, cost_scratch, p, kernels().cost);
  if (detail != nullptr) {
    detail->distortion = r.distortion;
    detail->region_error = r.region_term;
    if (detail->keep_errors) {
      const size_t pixels = size_t{STRATEGY_PIXEL_WIDTH[code]} * STRATEGY_PIXEL_HEIGHT[code];
      for (size_t c = 0; c < 3; ++c) {
        // Channel c's errors start at c x 4096 in the cost scratch. They are copied out because
        // the scratch is reused for the next candidate.
        detail->errors[c].assign(cost_scratch.begin() + c * 4096, cost_scratch.begin() + c * 4096 + pixels);
      }
    }
  }
  float bits = r.bits + 0.0f;
  // Comes after the distortion measure on purpose: the correction changes the very coefficients
  // the parameters view, and doing it first would alter the measured distortion.
  if (priced && known_bits != nullptr) {
    bits = *known_bits;
  } else if (priced) {
    // The priced bits see the chroma the decoder predicts from the
    // dequantised luma.
    correct_chroma_for_luma_error(settings, scratch.coefficients.data(), scratch.error.data(), code, shape.columns,
                                  shape.rows, qac, distance, cfl.fx, cfl.fb, scratch.matrices);
    bits = rate_price_cost(*scratch.prices, settings, code, scratch.coefficients.data(), shape.columns, shape.rows,
                           qac, qm_mult_x, distance, scratch.matrices)
               .bits;
  }
  return {reconstruction_lambda(distance) * (extra_bits + bits) + r.distortion, bits};
}

}  // namespace

// Transforms one candidate and measures it through reconstruction. An infinite limit asks for the
// full cost without early exit; with a finite limit an infinite cost may come back instead.
CandidateCost reconstruction_candidate_cost(const LossySettings& settings, StrategyScratch& scratch,
                                            InflatedCostScratch& cost_scratch, uint8_t code, const Image3& image,
                                            uint64_t x, uint64_t y, float qac, float qm_mult_x, float distance,
                                            const CflFactors& cfl, float extra_bits, float gradient_weight,
                                            float masked_weight, float limit, ReconstructionDetail* detail,
                                            const float* known_bits, const SourceWindowTable* source_windows) {
  // With a finite limit the chroma is transformed only for a candidate the
  // luma does not turn away.
  const bool luma_first = limit < std::numeric_limits<float>::infinity();
  const LowestFrequencyShape shape = luma_first ? transform_luma(settings, scratch, code, image, x, y)
                                                : transform_candidate(settings, scratch, code, image, x, y, cfl);
  // A luma-first transform is passed on as pending chroma; the two must agree, or the measure
  // would read an earlier candidate's X and B.
  return measure_reconstruction(settings, scratch, cost_scratch, code, image, x, y, shape, qac, qm_mult_x, distance,
                                cfl, extra_bits, gradient_weight, masked_weight, limit, detail, false, known_bits,
                                luma_first, source_windows);
}

// Costs one shape at several quantiser values from a single transform, since the coefficients
// before quantisation do not depend on qac. No limit, overhead bits or gradient and masked weights
// apply, so every value gets a full cost. Entries of out beyond the number of values are left as
// they were.
void reconstruction_candidate_costs(const LossySettings& settings, StrategyScratch& scratch,
                                    InflatedCostScratch& cost_scratch, uint8_t code, const Image3& image, uint64_t x,
                                    uint64_t y, std::span<const float> qacs, float qm_mult_x, float distance,
                                    const CflFactors& cfl, std::span<CandidateCost> out) {
  TROVEX_CHECK(out.size() >= qacs.size(), "a cost for every quantiser value");
  const LowestFrequencyShape shape = transform_candidate(settings, scratch, code, image, x, y, cfl);
  const uint64_t n = 64 * shape.columns * shape.rows;
  // The priced costs correct the chroma in place: every value after the
  // first starts again from the transform as it was.
  const bool priced = scratch.prices != nullptr && scratch.prices->entries.at(code).has_value();
  thread_local std::vector<float> kept;
  // The copy is needed only if a second priced value follows. It is packed n floats per plane,
  // unlike the scratch with its fixed stride of 4096, so the offsets differ when copying back.
  if (priced && qacs.size() > 1) {
    kept.resize(3 * n);
    for (size_t c = 0; c < 3; ++c) std::copy_n(scratch.coefficients.begin() + 4096 * c, n, kept.begin() + n * c);
  }
  for (size_t i = 0; i < qacs.size(); ++i) {
    // Without this restore, each value would add its luma error on top of the corrections made for
    // the values before it.
    if (priced && i > 0) {
      for (size_t c = 0; c < 3; ++c) std::copy_n(kept.begin() + n * c, n, scratch.coefficients.begin() + 4096 * c);
    }
    // The source is the same at every value: its statistics are measured
    // at the first.
    out[i] = measure_reconstruction(settings, scratch, cost_scratch, code, image, x, y, shape, qacs[i], qm_mult_x,
                                    distance, cfl, 0.0f, 0.0f, 0.0f, std::numeric_limits<float>::infinity(), nullptr,
                                    i > 0);
  }
}

}  // namespace trovex
