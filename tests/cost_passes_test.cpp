/*
 * Checks the choice of a predictor per channel, the residual passes and the preset pricing against
 * slow references worked out one sample at a time. Seeded synthetic channels go through
 * neighbours, weighted_run and predict_value to give tokens, which are then counted into
 * histograms or priced in bits, and the scans, pool jobs and kernels under test have to match.
 * Cutting a rectangle out with crop gives the reference for region, group and tile scans, which
 * must treat their edges as image edges. The weighted reference carries state from sample to
 * sample, so it has to be fed in row order from the first sample.
 */
#include "lossless/predictor/cost_passes.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "entropy/histogram.h"
#include "image.h"
#include "kernels.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// A small i32 image with its samples row-major.
struct Channel {
  // No bounds are checked, so px must hold w * h samples before at() is used. In a channel 5 wide,
  // (2, 3) is element 3 * 5 + 2 = 17.
  uint64_t w = 0, h = 0;
  std::vector<int32_t> px;
  int32_t at(uint64_t x, uint64_t y) const { return px[y * w + x]; }
};

// One draw is taken per sample in row order, so a given seed, size and max always give the same
// channel. max is inclusive and must stay below INT32_MAX, because max + 1 is computed in 32 bits.
Channel random_channel(uint64_t w, uint64_t h, uint32_t seed, int32_t max = 255) {
  std::mt19937 rng(seed);
  Channel c{w, h, std::vector<int32_t>(w * h)};
  // Smooth content with noise, so that the candidates differ.
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      // A slanted ramp that wraps at max + 1, which also gives some sharp edges. At (10, 5) with
      // max 255 it is 70 + 15 + 10 = 95, and the noise of -4 to 4 moves it to between 91 and 99.
      // The clamp keeps samples near either end of the range inside it.
      const int32_t base = static_cast<int32_t>((x * 7 + y * 3 + (x * y) / 5) % static_cast<uint64_t>(max + 1));
      c.px[y * w + x] = std::clamp<int32_t>(base + static_cast<int32_t>(rng() % 9) - 4, 0, max);
    }
  }
  return c;
}

// The rectangle must lie inside c: an x past the right edge would silently read from the next row.
// The result has its own width and height, so neighbours applies the edge rules at the borders of
// the rectangle and cannot see the samples around it.
Channel crop(const Channel& c, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
  Channel out{w, h, {}};
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) out.px.push_back(c.at(x0 + x, y0 + y));
  }
  return out;
}

// Neighbourhood written out from the edge rules, independently of the scans.
PredictorNeighbours neighbours(const Channel& c, uint64_t x, uint64_t y) {
  PredictorNeighbours nb;
  // Nothing lies above the first row, so the left sample stands in for every neighbour and only ww
  // can differ. At (0, 0) all of them are 0; at (1, 0) ww falls back to w, as there is no second
  // sample to the left.
  if (y == 0) {
    const int64_t w = x > 0 ? c.at(x - 1, 0) : 0;
    nb.w = nb.n = nb.nw = nb.ne = nb.nn = nb.nee = w;
    nb.ww = x > 1 ? c.at(x - 2, 0) : w;
    return nb;
  }
  // The order of these assignments matters, since each fallback uses a value set before it. At x =
  // 0 the sample above passes from n to w, and from there to nw and ww; in the last column ne
  // takes n, and nee then takes ne.
  nb.n = c.at(x, y - 1);
  nb.w = x > 0 ? c.at(x - 1, y) : nb.n;
  nb.nw = x > 0 ? c.at(x - 1, y - 1) : nb.w;
  nb.ne = x + 1 < c.w ? c.at(x + 1, y - 1) : nb.n;
  nb.ww = x > 1 ? c.at(x - 2, y) : nb.w;
  nb.nn = y > 1 ? c.at(x, y - 2) : nb.n;
  nb.nee = x + 2 < c.w ? c.at(x + 2, y - 1) : nb.ne;
  return nb;
}

// Weighted predictions of every sample of a channel (whole channel as image).
std::vector<int64_t> weighted_run(const Channel& c, const WeightedPredictorParams& params,
                                  std::vector<int64_t>* max_errors = nullptr) {
  std::vector<int64_t> out;
  // One state serves the whole channel, so a prediction depends on the samples visited before it.
  // Both loops must therefore run in row order without skipping, and a region needs a fresh run
  // over its crop rather than a slice of the full result.
  WeightedPredictorState s = weighted_predictor_new(c.w, params);
  for (uint64_t y = 0; y < c.h; ++y) {
    const WpRowOffsets rows = wp_row_offsets(c.w, y);
    for (uint64_t x = 0; x < c.w; ++x) {
      const PredictorNeighbours nb = neighbours(c, x, y);
      // The neighbours are passed by position as n, w, ne, nw, nn, which is not the order in which
      // neighbours fills them. A swap would still compile and only change the predictions.
      out.push_back(weighted_predict(s, c.at(x, y), x, rows.current, rows.previous, {nb.n, nb.w, nb.ne, nb.nw, nb.nn}));
      // Read right after the prediction, so entry k belongs to sample k and can be compared by
      // index with the max_errors of a channel pass.
      if (max_errors) max_errors->push_back(s.max_error);
    }
  }
  return out;
}

// The result ends at the highest token seen, with no trailing zeros: tokens 4, 0, 4 give {1, 0, 0,
// 0, 2}, and no tokens give an empty vector. The tests compare histograms with ==, which includes
// their length, so padding would count as a difference.
std::vector<uint32_t> histogram_of(const std::vector<uint32_t>& tokens) {
  std::vector<uint32_t> h;
  for (uint32_t t : tokens) {
    if (h.size() <= t) h.resize(t + 1);
    ++h[t];
  }
  return h;
}

// Expected accumulator of a channel, built sample by sample.
PredictorCostAccumulator expected_accumulator(const Channel& c, bool use_weighted) {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  // Without weighted prediction the value handed to predict_value is 0, yet all six histograms are
  // still built. A scan with use_weighted off has to follow the same convention for the weighted
  // candidate to compare equal.
  const std::vector<int64_t> wp = use_weighted ? weighted_run(c, WP_DEFAULT_PARAMS) : std::vector<int64_t>();
  for (size_t i = 0; i < PREDICTOR_CANDIDATES.size(); ++i) {
    std::vector<uint32_t> tokens;
    for (uint64_t y = 0; y < c.h; ++y) {
      for (uint64_t x = 0; x < c.w; ++x) {
        const int64_t w = use_weighted ? wp[y * c.w + x] : 0;
        tokens.push_back(zigzag_residual(c.at(x, y), predict_value(PREDICTOR_CANDIDATES[i], neighbours(c, x, y), w)));
      }
    }
    acc.candidate_histograms[i] = histogram_of(tokens);
  }
  // Counts samples, not tokens: each sample adds one token to every candidate's histogram but only
  // one to count.
  acc.count = c.w * c.h;
  return acc;
}

void expect_same_histograms(const PredictorCostAccumulator& a, const PredictorCostAccumulator& b) {
  EXPECT_EQ(a.count, b.count);
  // Only the 32-bit histograms are compared, not spilled counts or the raw histogram, so this
  // suits accumulators that have not spilled.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(a.candidate_histograms[i], b.candidate_histograms[i]) << "candidate " << i;
}

// ---------------------------------------------------------------------------
// Choice rule

float sum_cost(const uint64_t* counts, size_t n, uint64_t) {
  // Makes the cost of a one-bin histogram equal to its count, so a test can set a candidate's cost
  // directly by writing {5}. The total is ignored.
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<float>(counts[i]);
  return s;
}
float nan_for_empty(const uint64_t* counts, size_t n, uint64_t total) {
  // Under sum_cost alone an empty histogram would cost 0 and win; here it gets a NaN instead,
  // which must lose to every real cost.
  return n == 0 ? std::numeric_limits<float>::quiet_NaN() : sum_cost(counts, n, total);
}

TEST(PredictorCosts, ChoiceRule) {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  acc.cost_fn = &sum_cost;
  const uint32_t costs[6] = {5, 5, 3, 3, 4, 9};  // candidates 6, 5, 13, 4, 1, 2
  for (size_t i = 0; i < 6; ++i) acc.candidate_histograms[i] = {costs[i]};
  EXPECT_EQ(best_candidate_predictor(acc, true), 13u);  // the tie with 4 keeps 13
  acc.candidate_histograms[0] = {1};                    // weighted cheapest...
  EXPECT_EQ(best_candidate_predictor(acc, true), 6u);
  EXPECT_EQ(best_candidate_predictor(acc, false), 13u);  // ...but not allowed
  // A cost that is not a number never wins.
  acc.cost_fn = &nan_for_empty;
  // Empties the histograms of candidates 13 and 4, the previous leaders. With the weighted
  // candidate barred, 5, 1 and 2 remain at costs 5, 4 and 9, so 1 is chosen.
  acc.candidate_histograms[2].clear();
  acc.candidate_histograms[3].clear();
  EXPECT_EQ(best_candidate_predictor(acc, false), 1u);
}

TEST(PredictorCosts, EqualCostsChooseTheFirstAllowedCandidate) {
  // A constant channel: every candidate predicts every sample but the first
  // exactly, so all costs tie.
  Image3 img = image3_new(6, 5);
  for (int32_t& v : img.plane(0).i32_span()) v = 77;
  // The job holds only a pointer to the image, so changing its width below leaves the plane at 6 x
  // 5. An empty channel falls back to the same answer as a tie: 6 if weighted prediction is
  // allowed, otherwise 5.
  ChooseChannelPredictorJob job{1, &img, 6, 5, WP_DEFAULT_PARAMS, true, nullptr};
  EXPECT_EQ(choose_channel_predictor(job, 0), 6u);
  job.weighted_allowed = false;
  EXPECT_EQ(choose_channel_predictor(job, 0), 5u);
  job.width = 0;  // empty channels choose without scanning
  EXPECT_EQ(choose_channel_predictor(job, 0), 5u);
  job.weighted_allowed = true;
  EXPECT_EQ(choose_channel_predictor(job, 0), 6u);
}

TEST(PredictorCosts, RawHistogramOnlyWhenKept) {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  // With all neighbours and the weighted value at 0 the residual is the sample itself, and zigzag
  // maps -3 to 2 * 3 - 1 = 5.
  score_predictor_candidates(acc, -3, PredictorNeighbours{}, 0);
  EXPECT_TRUE(acc.raw_histogram.empty());
  acc.keep_raw = true;
  score_predictor_candidates(acc, -3, PredictorNeighbours{}, 0);
  // Only the second call was kept, although count has reached 2. keep_raw must be set before the
  // first sample if the raw histogram is to cover the same samples as the candidates.
  EXPECT_EQ(acc.raw_histogram, (std::vector<uint32_t>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(acc.count, 2u);
  drop_predictor_cost_accumulator(acc);
  EXPECT_TRUE(acc.raw_histogram.empty());
  EXPECT_TRUE(acc.candidate_histograms[0].empty());
}

// The 32-bit counts price exactly as 64-bit dense histograms (zeros
// included) do under the process's cost kernel, spills or not.
TEST(PredictorCosts, NarrowCountsPriceAsDenseWideHistograms) {
  // Smooth 8-bit content; 16-bit content whose jumps give residuals past 2^16
  // (zigzag up to 2^17); a flat channel; wide sample values.
  Channel jumps = random_channel(23, 17, 9, 65535);
  // Every third sample in row order alternates between the two extremes: sample 0 becomes 65535,
  // sample 3 becomes 0, sample 6 becomes 65535 again. Residuals near 65535 then give tokens near
  // 131070.
  for (size_t k = 0; k < jumps.px.size(); k += 3) jumps.px[k] = (k / 3) % 2 == 0 ? 65535 : 0;
  Channel wide = random_channel(16, 12, 11, 255);
  // Spreads 0..255 over -500000..545245, so the raw samples are negative as well as positive and
  // their tokens can reach 2 * 545245 = 1090490.
  for (size_t k = 0; k < wide.px.size(); ++k) wide.px[k] = wide.px[k] * 4099 - 500000;
  const struct Case {
    const char* name;
    Channel c;
  } cases[] = {
      {"8-bit", random_channel(21, 15, 5)},
      {"16-bit jumps", jumps},
      {"flat", Channel{9, 7, std::vector<int32_t>(63, 4242)}},
      {"wide", wide},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Channel& c = t.c;
    // Reference: dense 64-bit histograms of every candidate and of the raw samples.
    const std::vector<int64_t> wp = weighted_run(c, WP_DEFAULT_PARAMS);
    // Slots below RAW_HISTOGRAM belong to the candidates in the order of PREDICTOR_CANDIDATES; the
    // last one takes the raw samples, that is, residuals against a prediction of 0.
    std::array<std::vector<uint64_t>, 7> dense;
    for (uint64_t k = 0; k < c.w * c.h; ++k) {
      const PredictorNeighbours nb = neighbours(c, k % c.w, k / c.w);
      for (size_t i = 0; i <= RAW_HISTOGRAM; ++i) {
        const uint32_t token = i < RAW_HISTOGRAM
                                   ? zigzag_residual(c.px[k], predict_value(PREDICTOR_CANDIDATES[i], nb, wp[k]))
                                   : zigzag_residual(c.px[k], 0);
        if (dense[i].size() <= token) dense[i].resize(token + 1, 0);
        ++dense[i][token];
      }
    }
    if (std::string(t.name) == "16-bit jumps") {
      // Guards the test data itself: if the jumps no longer gave tokens of 2^16 or more, the case
      // would still pass but would not cover what it is there for.
      EXPECT_GT(dense[1].size(), size_t{1} << 16);
    }
    // Room for the whole channel, one row, and two rows shared with a merge.
    for (const uint64_t limit : {uint64_t{UINT32_MAX}, c.w, 2 * c.w}) {
      SCOPED_TRACE(limit);
      PredictorCostAccumulator acc = new_predictor_cost_accumulator();
      acc.keep_raw = true;
      // Set before the scan so that it applies from the first sample on.
      acc.held_limit = limit;
      const Channel top = crop(c, 0, 0, c.w, 1);
      score_predictors_channel_indexed(acc, SamplePlane(std::span<const int32_t>(c.px)), c.w, 0, 0, c.w, c.h, true);
      if (limit != UINT32_MAX) {
        // Both small limits are below the sample count of every case. The smallest channel, 9 x 7,
        // has 63 samples against limits of 9 and 18, so a spill is certain.
        EXPECT_FALSE(acc.candidate_spill[0].empty());
      }
      // A merge adds the first row's counts once more.
      PredictorCostAccumulator first = new_predictor_cost_accumulator();
      // Keeps the default limit, so an accumulator that has not spilled is merged into one that,
      // for the small limits, already has. Its raw histogram has to be kept too, or the raw counts
      // after the merge would lack the first row.
      first.keep_raw = true;
      score_predictors_channel_indexed(first, SamplePlane(std::span<const int32_t>(top.px)), c.w, 0, 0, c.w, 1, true);
      add_predictor_cost_accumulator(acc, first);
      // A fresh copy for each limit, because the first row is added to it below and dense must
      // stay the count of a single scan.
      std::array<std::vector<uint64_t>, 7> merged = dense;
      const std::vector<int64_t> wp_top = weighted_run(top, WP_DEFAULT_PARAMS);
      for (uint64_t x = 0; x < c.w; ++x) {
        const PredictorNeighbours nb = neighbours(top, x, 0);
        for (size_t i = 0; i < RAW_HISTOGRAM; ++i) {
          ++merged[i][zigzag_residual(top.px[x], predict_value(PREDICTOR_CANDIDATES[i], nb, wp_top[x]))];
        }
        ++merged[RAW_HISTOGRAM][zigzag_residual(top.px[x], 0)];
      }
      // Has to hold before the costs mean anything, as the reference prices below use acc.count as
      // their total. For the 21 x 15 case it is 315 + 21 = 336.
      ASSERT_EQ(acc.count, c.w * c.h + c.w);
      size_t best = 0;
      for (size_t i = 0; i <= RAW_HISTOGRAM; ++i) {
        // Compared for equality, not nearness: the choice is made by comparing these floats, so a
        // difference in the last bit could turn a tie into a win.
        const float expected = histogram_shannon_cost(merged[i].data(), merged[i].size(), acc.count);
        EXPECT_EQ(predictor_histogram_cost(acc, i), expected) << "histogram " << i;
        // The strict comparison keeps the earlier candidate on a tie, as ChoiceRule expects. The
        // raw histogram is priced but never takes part in the choice.
        if (i < RAW_HISTOGRAM && expected < histogram_shannon_cost(merged[best].data(), merged[best].size(), acc.count)) {
          best = i;
        }
      }
      EXPECT_EQ(best_candidate_predictor(acc, true), PREDICTOR_CANDIDATES[best]);
    }
  }
}

// A merge that would take a 32-bit count past 2^32 - 1 spills first.
TEST(PredictorCosts, MergeNearTheCountLimitSpills) {
  // 4294967290, chosen so that one merge into a count of 1 gives 4294967291, which fits 32 bits,
  // while the second gives 8589934581, which does not.
  const uint64_t big = uint64_t{UINT32_MAX} - 5;
  PredictorCostAccumulator a = new_predictor_cost_accumulator();
  PredictorCostAccumulator b = new_predictor_cost_accumulator();
  score_predictor_candidates(a, 2, PredictorNeighbours{}, 0);  // token 4 for every candidate
  // Filled in by hand, since scoring some four billion samples would take too long. count and held
  // then have to be set to match the histograms.
  for (auto& h : b.candidate_histograms) h = {0, 0, 0, 0, static_cast<uint32_t>(big)};
  b.count = b.held = big;
  add_predictor_cost_accumulator(a, b);  // big + 1 still fits 32 bits
  add_predictor_cost_accumulator(a, b);  // 2 big + 1 does not
  EXPECT_FALSE(a.candidate_spill[0].empty());
  const uint64_t total = 1 + 2 * big;
  ASSERT_EQ(a.count, total);
  const std::vector<uint64_t> dense{0, 0, 0, 0, total};
  for (size_t i = 0; i < RAW_HISTOGRAM; ++i) {
    EXPECT_EQ(predictor_histogram_cost(a, i), histogram_shannon_cost(dense.data(), dense.size(), total));
  }
  // A row larger than the limit spills on the way and counts what an
  // accumulator without the limit counts.
  PredictorCostAccumulator limited = new_predictor_cost_accumulator();
  PredictorCostAccumulator plain = new_predictor_cost_accumulator();
  // The row has 11 samples against a limit of 4, so the spill has to happen in the middle of a row
  // and not only between rows.
  limited.held_limit = 4;
  const std::vector<int32_t> row = {1, 7, 7, 2, 9, 9, 9, 4, 1, 1, 0};
  for (PredictorCostAccumulator* acc : {&limited, &plain}) {
    score_predictors_channel_indexed(*acc, SamplePlane(std::span<const int32_t>(row)), row.size(), 0, 0, row.size(),
                                     1, false);
  }
  EXPECT_FALSE(limited.candidate_spill[0].empty());
  EXPECT_EQ(limited.count, row.size());
  for (size_t i = 0; i < RAW_HISTOGRAM; ++i) {
    EXPECT_EQ(predictor_histogram_cost(limited, i), predictor_histogram_cost(plain, i));
  }
}

// ---------------------------------------------------------------------------
// Channel feeders

TEST(PredictorCosts, FeedersScanTheRectangleAsItsOwnImage) {
  const Channel full = random_channel(19, 13, 4);
  // The rectangle ends at x = 14 and y = 11 inside a 19 x 13 channel, so real samples lie beyond
  // all four of its sides. A feeder that used them as neighbours would not match the histograms of
  // the crop.
  const uint64_t x0 = 3, y0 = 2, w = 11, h = 9;
  const Channel region = crop(full, x0, y0, w, h);
  // random_channel stays within 0..255 by default, so the 8-bit and 16-bit copies hold the same
  // values as the 32-bit samples and one expected result serves all three.
  std::vector<uint8_t> u8(full.px.begin(), full.px.end());
  std::vector<uint16_t> u16(full.px.begin(), full.px.end());
  for (bool use_weighted : {false, true}) {
    const PredictorCostAccumulator expected = expected_accumulator(region, use_weighted);
    for (const SamplePlane& plane : {SamplePlane(std::span<const uint8_t>(u8)),
                                     SamplePlane(std::span<const uint16_t>(u16)),
                                     SamplePlane(std::span<const int32_t>(full.px))}) {
      PredictorCostAccumulator acc = new_predictor_cost_accumulator();
      EXPECT_EQ(score_predictors_channel_indexed(acc, plane, full.w, x0, y0, w, h, use_weighted), 0u);
      expect_same_histograms(acc, expected);
    }
  }
  // The gradient candidate agrees with the gradient residual rows.
  std::vector<uint32_t> tokens;
  for (uint64_t y = 0; y < h; ++y) {
    std::vector<uint32_t> out(w);
    std::span<const int32_t> cur(region.px.data() + y * w, w);
    std::optional<std::span<const int32_t>> prev;
    // prev stays unset for the first row, the counterpart of the y == 0 case in neighbours.
    if (y > 0) prev = std::span<const int32_t>(region.px.data() + (y - 1) * w, w);
    gradient_residual_row_zigzag(cur, prev, out, gradient_row_kernel());
    tokens.insert(tokens.end(), out.begin(), out.end());
  }
  // Slot 1 is predictor 5, the gradient. The two sides share no prediction code in this test
  // beyond what the library itself shares.
  EXPECT_EQ(expected_accumulator(region, false).candidate_histograms[1], histogram_of(tokens));
}

TEST(PredictorCosts, RowSourceRowsMustHaveTheWidth) {
  // Twenty samples form four rows of five. Asking for rows of 4 must fail because the source
  // delivers 5, and asking for 5 x 5 must fail because it needs 25 samples.
  const std::vector<int32_t> samples(20, 1);
  const PlaneRowRecord<int32_t> record{0, 5, 0, samples, 5};
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  EXPECT_THROW(score_predictors_channel(acc, RowSource<int32_t>{&record, &local_palette_row_i32}, 4, 2, false),
               InternalError);
  // A rectangle reaching past the samples stops before reading.
  EXPECT_THROW(score_predictors_channel(acc, RowSource<int32_t>{&record, &local_palette_row_i32}, 5, 5, false),
               InternalError);
}

// ---------------------------------------------------------------------------
// Pool jobs

// Expected choice: the cheapest candidate of the sample-by-sample histograms.
uint32_t expected_choice(const Channel& c, const WeightedPredictorParams& params, bool weighted_allowed) {
  // The final pick goes through best_candidate_predictor itself, so this reference checks the
  // histograms and the parameters a job uses; the rule for picking is covered by ChoiceRule. The
  // weighted histogram is filled even when it is not allowed, and the flag then keeps it out of
  // the choice.
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  const std::vector<int64_t> wp = weighted_run(c, params);
  for (size_t i = 0; i < 6; ++i) {
    std::vector<uint32_t> tokens;
    for (uint64_t k = 0; k < c.w * c.h; ++k) {
      const uint64_t x = k % c.w, y = k / c.w;
      tokens.push_back(zigzag_residual(c.px[k], predict_value(PREDICTOR_CANDIDATES[i], neighbours(c, x, y), wp[k])));
    }
    acc.candidate_histograms[i] = histogram_of(tokens);
  }
  acc.count = c.w * c.h;
  return best_candidate_predictor(acc, weighted_allowed);
}

// Needs at least one channel and no more than the image has planes. The size comes from the first
// one and the copy does not check the others, so all must have the same size.
Image3 image_of(const std::vector<Channel>& channels) {
  Image3 img = image3_new(channels[0].w, channels[0].h);
  for (size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].px.begin(), channels[c].px.end(), img.plane(c).i32());
  }
  return img;
}

TEST(PredictorCosts, ChannelChoiceCoversColourAndEveryAlphaKind) {
  const uint64_t w = 23, h = 11;
  std::vector<Channel> colour{random_channel(w, h, 1), random_channel(w, h, 2, 40), random_channel(w, h, 3, 3)};
  const Image3 img = image_of(colour);
  const Channel alpha = random_channel(w, h, 9, 200);
  const AlphaPlane alphas[] = {
      AlphaPlane::from_u8(std::vector<uint8_t>(alpha.px.begin(), alpha.px.end())),
      AlphaPlane::from_u16(std::vector<uint16_t>(alpha.px.begin(), alpha.px.end()), 16),
      AlphaPlane::from_i32(alpha.px),
  };
  for (bool allowed : {true, false}) {
    for (const AlphaPlane& a : alphas) {
      // Channels 0 to 2 are colour and index 3 is alpha. A preset other than the default is used,
      // so a job that ignored its own parameters could be noticed.
      const ChooseChannelPredictorJob job{3, &img, w, h, WP_PARAM_PRESETS[1], allowed, &a};
      for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(choose_channel_predictor(job, c), expected_choice(colour[c], WP_PARAM_PRESETS[1], allowed));
      }
      EXPECT_EQ(choose_channel_predictor(job, 3), expected_choice(alpha, WP_PARAM_PRESETS[1], allowed));
    }
    const ChooseChannelPredictorJob no_alpha{3, &img, w, h, WP_DEFAULT_PARAMS, allowed, nullptr};
    EXPECT_THROW(choose_channel_predictor(no_alpha, 3), InternalError);
  }
  // Squeezed channels use the default parameters.
  const std::vector<SqueezedChannelSamples> squeezed{{colour[0].px, w, h}, {alpha.px, w, h}};
  const ChooseSqueezedChannelPredictorJob sjob{squeezed, true};
  EXPECT_EQ(choose_squeezed_channel_predictor(sjob, 1), expected_choice(alpha, WP_DEFAULT_PARAMS, true));
  // There are two squeezed channels, so index 2 is the first one past the end.
  EXPECT_THROW(choose_squeezed_channel_predictor(sjob, 2), InternalError);
}

TEST(PredictorCosts, ChannelPassGivesTokensAndMaxErrors) {
  const uint64_t w = 17, h = 9;
  const std::vector<Channel> colour{random_channel(w, h, 5)};
  const Image3 img = image_of(colour);
  const Channel alpha_values = random_channel(w, h, 6);
  const AlphaPlane alpha = AlphaPlane::from_u8(std::vector<uint8_t>(alpha_values.px.begin(), alpha_values.px.end()));
  for (uint32_t predictor : {0u, 5u, 6u, 13u}) {
    // One entry per channel, colour first and alpha last.
    const std::vector<uint32_t> predictors{predictor, predictor};
    const WpChannelPassJob job{1, &img, w, h, predictors, WP_PARAM_PRESETS[2], false, &alpha};
    for (size_t c = 0; c < 2; ++c) {
      const Channel& ch = c == 0 ? colour[0] : alpha_values;
      std::vector<int64_t> max_errors;
      // The maximum errors are expected for every predictor in the loop, including those other
      // than the weighted one, so the pass has to run the weighted state regardless of the
      // predictor.
      const std::vector<int64_t> wp = weighted_run(ch, WP_PARAM_PRESETS[2], &max_errors);
      const ResidualPlanes planes = wp_channel_pass_job(job, c);
      ASSERT_EQ(planes.token_values.size(), w * h);
      EXPECT_EQ(planes.max_errors, max_errors);
      for (uint64_t k = 0; k < w * h; ++k) {
        const int64_t p = predict_value(predictor, neighbours(ch, k % w, k / w), wp[k]);
        // Tokens are stored as int32_t; the cast back to unsigned compares their bits, so a token
        // above 2^31 - 1 would still match.
        ASSERT_EQ(static_cast<uint32_t>(planes.token_values[k]), zigzag_residual(ch.px[k], p));
      }
    }
  }
  // A constant alpha channel gives zeros without reading the samples.
  const std::vector<uint32_t> predictors{5, 5};
  const WpChannelPassJob constant{1, &img, w, h, predictors, WP_DEFAULT_PARAMS, true, &alpha};
  // The alpha plane actually holds varying samples here, so zeros can only come from the constant
  // flag.
  const ResidualPlanes zeros = wp_channel_pass_job(constant, 1);
  EXPECT_EQ(zeros.token_values, std::vector<int32_t>(w * h, 0));
  EXPECT_EQ(zeros.max_errors, std::vector<int64_t>(w * h, 0));
}

TEST(PredictorCosts, GroupResidualsPredictEachGroupAsItsOwnImage) {
  // 300 x 140 with 128-sample groups: 3 x 2 groups, the last column 44 wide
  // and the last row 12 high.
  const uint64_t w = 300, h = 140;
  const std::vector<Channel> colour{random_channel(w, h, 11), random_channel(w, h, 12)};
  Image3 img = image3_new(w, h);
  for (size_t c = 0; c < 2; ++c) std::copy(colour[c].px.begin(), colour[c].px.end(), img.plane(c).i32());
  const Channel alpha_values = random_channel(w, h, 13);
  const AlphaPlane alpha = AlphaPlane::from_i32(alpha_values.px);
  const std::vector<uint32_t> predictors{6, 5, 1};
  // Group 0 is a full 128 x 128, group 2 starts at (256, 0) and is 44 x 128, and group 5 starts at
  // (256, 128) and is 44 x 12, cut on both sides.
  for (size_t g : {0u, 2u, 5u}) {
    const uint64_t x0 = (g % 3) * 128, y0 = (g / 3) * 128;
    const uint64_t gw = std::min<uint64_t>(128, w - x0), gh = std::min<uint64_t>(128, h - y0);
    const GroupResidualsJob job{3, 0, w, h, 3, 2, &img, predictors, WP_PARAM_PRESETS[3], &alpha, false};
    const std::vector<ResidualPlanes> got = compute_group_residuals(job, g);
    ASSERT_EQ(got.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
      // The same as the channel pass over the group cut out as an image.
      const Channel cut = crop(c < 2 ? colour[c] : alpha_values, x0, y0, gw, gh);
      const Image3 cut_img = image_of({cut});
      const std::vector<uint32_t> one{predictors[c]};
      // The cut goes in as the only colour channel, even where it comes from alpha, because just
      // its samples, predictor and parameters should matter. Its weighted state starts afresh,
      // which is what each group must do as well.
      const WpChannelPassJob pass{1, &cut_img, gw, gh, one, WP_PARAM_PRESETS[3], false, nullptr};
      const ResidualPlanes want = wp_channel_pass_job(pass, 0);
      EXPECT_EQ(got[c].token_values, want.token_values) << "group " << g << " channel " << c;
      EXPECT_EQ(got[c].max_errors, want.max_errors) << "group " << g << " channel " << c;
    }
  }
  const GroupResidualsJob constant{3, 0, w, h, 3, 2, &img, predictors, WP_DEFAULT_PARAMS, &alpha, true};
  // Entry 2 is the alpha channel, and its length of 528 shows that a constant channel is still
  // sized to the cut group rather than to a full one.
  EXPECT_EQ(compute_group_residuals(constant, 5)[2].token_values, std::vector<int32_t>(44 * 12, 0));
}

// Bits of the closed-form estimate, written out per token value.
uint64_t estimate_bits(uint32_t t) {
  // For t = 31 the loop gives floor(log2(32)) + 1 = 6, and the second part adds 4 - 2 = 2, so 8
  // bits. The sum t + 1 is taken in 64 bits so that the largest token does not wrap to 0.
  uint64_t b = 1;
  while ((uint64_t{t} + 1) >> b) ++b;  // floor(log2(t + 1)) + 1
  if (t >= 16) {
    // t is at least 16 here, so l ends at 4 or more and the unsigned l - 2 cannot wrap.
    uint64_t l = 0;
    while (t >> (l + 1)) ++l;  // floor(log2(t))
    b += l - 2;
  }
  return b;
}

TEST(PredictorCosts, PresetPassPricesCornerTiles) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = worker_scratch_new(false);
  // Pins the helper down by hand around 16, where the extra term sets in and the price steps from
  // 5 to 7 bits.
  EXPECT_EQ(estimate_bits(0), 1u);
  EXPECT_EQ(estimate_bits(14), 4u);
  EXPECT_EQ(estimate_bits(15), 5u);
  EXPECT_EQ(estimate_bits(16), 7u);
  EXPECT_EQ(estimate_bits(31), 8u);
  EXPECT_EQ(estimate_bits(32), 9u);

  struct Size {
    uint64_t w, h;
    std::vector<std::pair<uint64_t, uint64_t>> origins;  // tile origins (x, y)
  };
  // Tiles sit at the corners and are at most 128 on a side, and corners that coincide are priced
  // once. A height of 300 puts the lower tile at 300 - 128 = 172. At 129 x 129 four tiles overlap
  // almost entirely, and the samples they share are counted once per tile.
  const Size sizes[] = {
      {100, 300, {{0, 0}, {0, 172}}},
      {128, 128, {{0, 0}}},
      {129, 129, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {5, 3, {{0, 0}}},
  };
  for (const Size& s : sizes) {
    const Channel c0 = random_channel(s.w, s.h, 21), c1 = random_channel(s.w, s.h, 22, 1000);
    const Image3 img = image_of({c0});
    const AlphaPlane alpha = AlphaPlane::from_u16(std::vector<uint16_t>(c1.px.begin(), c1.px.end()), 16);
    const uint64_t tw = std::min<uint64_t>(s.w, 128), th = std::min<uint64_t>(s.h, 128);
    const WpResidualCostJob job{1, &img, s.w, s.h, &alpha, 1000, 7};
    // The tiles shared among threads give the one-thread result.
    const std::array<double, 4> costs = wp_preset_costs(job, pool, 4, *scratch);
    // Exact equality, so the way the tiles are divided among threads must not affect even the last
    // bit of the sums.
    EXPECT_EQ(wp_preset_costs(job, pool, 1, *scratch), costs);
    for (size_t b = 0; b < 4; ++b) {
      uint64_t bits = 0, sampled = 0;
      for (const Channel* ch : {&c0, &c1}) {
        for (auto [x0, y0] : s.origins) {
          const Channel tile = crop(*ch, x0, y0, tw, th);
          // Run on the cropped tile, so the weighted state starts anew for each tile and each
          // preset.
          const std::vector<int64_t> wp = weighted_run(tile, WP_PARAM_PRESETS[b]);
          for (uint64_t k = 0; k < tw * th; ++k) bits += estimate_bits(zigzag_residual(tile.px[k], wp[k]));
          sampled += tw * th;
        }
      }
      // Scales the average bits per sampled sample to the 1000 samples named in the job, then adds
      // 51 * 7 = 357 for every preset but the first. For 129 x 129, sampled is 2 * 4 * 16384 =
      // 131072.
      const double expected = double(bits) * 1000.0 / double(sampled) + (b != 0 ? 51.0 * 7 : 0.0);
      EXPECT_DOUBLE_EQ(costs[b], expected) << s.w << "x" << s.h << " preset " << b;
    }
  }
  const Image3 empty = image3_new(0, 0);
  const WpResidualCostJob none{1, &empty, 0, 0, nullptr, 0, 3};
  // With nothing sampled the scaled part must come out as 0 rather than 0 / 0, leaving only the
  // surcharge of 51 * 3 = 153.
  EXPECT_EQ(wp_preset_costs(none, pool, 4, *scratch), (std::array<double, 4>{0.0, 153.0, 153.0, 153.0}));
}

TEST(PredictorCosts, PresetKernelFormsAgree) {
  // Calling the AVX2 form on a processor without it would stop the whole test program with an
  // illegal instruction.
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor: only the baseline form runs";
  std::mt19937 rng(31);
  // Parameter sets: the presets, then random ones over the whole header range.
  std::vector<std::array<uint32_t, 11>> sets;
  for (const WeightedPredictorParams& p : WP_PARAM_PRESETS) {
    sets.push_back({p.w0, p.w1, p.w2, p.w3, uint32_t(p.p1C), uint32_t(p.p2C), uint32_t(p.p3Ca), uint32_t(p.p3Cb),
                    uint32_t(p.p3Cc), uint32_t(p.p3Cd), uint32_t(p.p3Ce)});
  }
  for (int k = 0; k < 4; ++k) {
    std::array<uint32_t, 11> s{};
    // The first four entries are the weights, drawn from 0..15; the other seven are drawn from
    // 0..31. Four random sets after the four presets keep the number of sets a multiple of four,
    // which the batches below rely on.
    for (size_t i = 0; i < 11; ++i) s[i] = i < 4 ? rng() % 16 : rng() % 32;
    sets.push_back(s);
  }
  enum Kind { Noise, Smooth, Flat };  // Flat: one value with sparse spikes
  struct Region {
    size_t w, h;
    int64_t lo, hi;  // sample range
    Kind kind;
  };
  const Region regions[] = {{1, 9, 0, 255, Noise},         {2, 3, 0, 255, Smooth},      {37, 19, 0, 255, Smooth},
                            {128, 40, 0, 65535, Noise},    {64, 33, -70000, 70000, Smooth},
                            {17, 23, INT32_MIN, INT32_MAX, Noise}, {48, 20, 0, 255, Flat},
                            {40, 12, -9000, 9000, Flat}};
  for (const Region& r : regions) {
    // The three extra columns hold generated values too, so a form that took neighbours from
    // beyond r.w would be likely to differ from one that did not.
    const size_t stride = r.w + 3;  // rows with samples past the region's edge
    std::vector<int32_t> px(stride * r.h);
    for (size_t y = 0; y < r.h; ++y) {
      for (size_t x = 0; x < stride; ++x) {
        // Computed in 64 bits because the full int32_t range has 2^32 values.
        const uint64_t span = uint64_t(r.hi - r.lo) + 1;
        // Two draws are combined to cover wide ranges. For a span of 256 the first term is always
        // 0 and the second draw decides; for 2^32 the first fills the upper 16 bits and the second
        // the lower. The last % brings the sum back below span.
        int64_t v = r.lo + int64_t(uint64_t(rng()) * 65536 % span + rng() % 65536) % int64_t(span);
        if (r.kind == Smooth) v = std::clamp<int64_t>(r.lo + int64_t(x * 7 + y * 5) + int64_t(rng() % 5), r.lo, r.hi);
        // About 15 of 16 samples take the flat value, which switches between hi - 1 and lo + 1
        // every six rows; the rest keep their random value as spikes.
        if (r.kind == Flat && rng() % 16 != 0) v = (y / 6) % 2 == 0 ? r.hi - 1 : r.lo + 1;
        px[y * stride + x] = int32_t(v);
      }
    }
    for (size_t first = 0; first < sets.size(); first += 4) {
      uint32_t params[4][11];
      for (size_t b = 0; b < 4; ++b) std::copy(sets[first + b].begin(), sets[first + b].end(), params[b]);
      uint64_t base[4] = {0, 0, 0, 0}, avx[4] = {0, 0, 0, 0};
      wp_preset_bits_baseline(px.data(), stride, r.w, r.h, params, base);
      wp_preset_bits_avx2(px.data(), stride, r.w, r.h, params, avx);
      for (size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(avx[b], base[b]) << r.w << "x" << r.h << " [" << r.lo << ", " << r.hi << "] set " << first + b;
        // Keeps two forms that both add up nothing from passing as equal.
        EXPECT_GT(base[b], 0u);
      }
    }
  }
}

}  // namespace
}  // namespace trovex
