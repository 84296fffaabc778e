/*
 * Checks the library's self-correcting weighted predictor against a slow reference that recomputes
 * each sample from whole-image error arrays. make_image and param_sets supply seeded pictures and
 * parameters, all_wp_neighbours the neighbouring samples, and compare_with_reference walks a
 * picture in raster order, giving each sample to the library and then to the reference. Both sides
 * carry errors from sample to sample, so skipping or reordering samples can change later
 * predictions. Row kernels and full-range samples are compared with the library's own per-sample
 * steps instead, since exact arithmetic does not wrap. The remaining tests pin the state's layout,
 * range checks, error buckets and header bits.
 */
#include "lossless/predictor/weighted_predictor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "kernel_forms.h"
#include "kernel_test_support.h"
#include "lossless/predictor/predictors.h"

namespace trovex {
namespace {

using i128 = __int128;

// ---------------------------------------------------------------------------
// Reference: the self-correcting predictor written out per sample over whole
// error images, with exact (128-bit) arithmetic, from the codestream's
// definitions: sub-predictor errors of the neighbours N, W, NW, WW and NE,
// true errors of W, N, NW and NE, and the edge substitutions of the image
// border. Samples in the tests stay small enough that exact arithmetic and
// the codestream's 64-bit arithmetic agree.

struct Image {
  size_t w = 0, h = 0;
  // Row-major, w * h values. at() does no bounds check, so callers apply the border rules first.
  std::vector<int64_t> px;
  int64_t at(size_t x, size_t y) const { return px[y * w + x]; }
};

// Counts the shifts until v is empty: 64 takes seven, giving 6. Zero gives -1, which is why
// callers pass sum + 1 or a total that cannot be zero.
i128 floor_log2(i128 v) {
  i128 r = -1;
  while (v > 0) {
    v >>= 1;
    ++r;
  }
  return r;
}
i128 abs128(i128 v) { return v < 0 ? -v : v; }
i128 shr(i128 v, int s) {  // floor division by 2^s
  const i128 d = i128{1} << s;
  // C++ division truncates toward zero, so a negative value with a remainder needs one less: -5
  // with s = 1 gives -2, then -3.
  i128 q = v / d;
  if (v % d != 0 && v < 0) --q;
  return q;
}

// What one reference step yields, to be compared with the library's return value and with the
// fields its state holds after the same sample.
struct RefSample {
  int64_t prediction;      // in sample units
  int64_t prediction8;     // in eighths, after the clamp
  int64_t sub[4];          // in eighths
  int64_t max_error;
};

// Keeps the errors of the whole image where the library keeps two rows. step() must be called once
// per sample in raster order, because each call reads errors that earlier calls recorded.
class ReferenceWp {
 public:
  ReferenceWp(const Image& img, const WeightedPredictorParams& p)
      : img_(img), p_(p), true_err_(img.w * img.h, 0), coded_(img.w * img.h, false) {
    for (auto& e : sub_err_) e.assign(img.w * img.h, 0);
  }

  // Predicts the sample at (x, y) from its neighbours and their recorded errors, then records this
  // sample's own errors. The sample's value is read only after the prediction is final.
  RefSample step(size_t x, size_t y) {
    const size_t w = img_.w;
    // Sample neighbours by the modular edge rules.
    i128 N, W, NE, NW, NN;
    if (y == 0) {
      // In the first row every neighbour takes the value of W, and the very first sample sees
      // zeros.
      W = x > 0 ? img_.at(x - 1, 0) : 0;
      N = NE = NW = NN = W;
    } else {
      N = img_.at(x, y - 1);
      // In the first column W falls back to N, and NW then takes that same value through W.
      W = x > 0 ? img_.at(x - 1, y) : N;
      NW = x > 0 ? img_.at(x - 1, y - 1) : W;
      NE = x + 1 < w ? img_.at(x + 1, y - 1) : N;
      NN = y > 1 ? img_.at(x, y - 2) : N;
    }
    // Errors of coded neighbours; 0 outside the image.
    auto sub_at = [&](int i, long xx, long yy) -> i128 {
      // Signed coordinates let X - 1, X - 2 and Y - 1 go below zero and be caught here. There is
      // no upper check on yy, as the calls below pass only Y or Y - 1.
      if (xx < 0 || yy < 0 || xx >= static_cast<long>(w)) return 0;
      const size_t k = static_cast<size_t>(yy) * w + static_cast<size_t>(xx);
      return coded_[k] ? sub_err_[i][k] : 0;
    };
    auto true_at = [&](long xx, long yy) -> i128 {
      if (xx < 0 || yy < 0 || xx >= static_cast<long>(w)) return 0;
      const size_t k = static_cast<size_t>(yy) * w + static_cast<size_t>(xx);
      return coded_[k] ? true_err_[k] : 0;
    };
    const long X = static_cast<long>(x), Y = static_cast<long>(y);
    const bool first_col = x == 0, last_col = x + 1 == w;

    const i128 teW = true_at(X - 1, Y);
    const i128 teN = true_at(X, Y - 1);
    // The border substitutions for true errors: NW takes N's error in the first column, NE takes
    // it in the last. In the first row these are all 0.
    const i128 teNW = first_col ? teN : true_at(X - 1, Y - 1);
    const i128 teNE = last_col ? teN : true_at(X + 1, Y - 1);

    const i128 max_w[4] = {p_.w0, p_.w1, p_.w2, p_.w3};
    i128 weight[4];
    for (int i = 0; i < 4; ++i) {
      const i128 eN = sub_at(i, X, Y - 1), eW = sub_at(i, X - 1, Y), eNW = sub_at(i, X - 1, Y - 1),
                 eWW = sub_at(i, X - 2, Y), eNE = sub_at(i, X + 1, Y - 1);
      // At the left border NW stands for N; at the right border NE stands
      // for N (each together with the error of its own west neighbour).
      i128 sum = eN + eW;
      sum += first_col ? eN + eW : eNW + eWW;
      sum += last_col ? eN + eW : eNE;
      // Scales the sum so that the divisor below stays within 1 to 64, the span of the 64-entry
      // reciprocal table. For sum = 100, floor_log2(101) is 6, the shift is 1 and the divisor is
      // 50 + 1 = 51.
      i128 shift = floor_log2(sum + 1) - 5;
      if (shift < 0) shift = 0;
      const i128 div = (i128{1} << 24) / ((sum >> static_cast<int>(shift)) + 1);
      // A larger error sum gives a smaller weight. Continuing with sum = 100 and a maximum weight
      // of 13: div is 328965, and 13 x 328965 >> 1 is 2138272, plus 4. The added 4 keeps each
      // weight above zero, so the total is at least 16 and k below cannot be negative.
      weight[i] = 4 + ((max_w[i] * div) >> static_cast<int>(shift));
    }

    // Keeps the signed error of largest magnitude. The comparison is strict, so on a tie the
    // earlier one in the order W, N, NW, NE stays: W = -5 and N = 5 leave -5.
    i128 max_error = teW;
    for (i128 te : {teN, teNW, teNE}) {
      if (abs128(te) > abs128(max_error)) max_error = te;
    }

    // From here on samples are in eighths, the same unit as the true errors, so the two can be
    // added directly.
    const i128 N8 = N * 8, W8 = W * 8, NE8 = NE * 8, NW8 = NW * 8, NN8 = NN * 8;
    i128 sub[4];
    sub[0] = W8 + NE8 - N8;
    // The correction coefficients are in 32nds, hence the shift by 5. True errors are prediction
    // minus value, so subtracting them pulls the estimate back after neighbours were predicted too
    // high.
    sub[1] = N8 - shr((teW + teN + teNE) * p_.p1C, 5);
    sub[2] = W8 - shr((teW + teN + teNW) * p_.p2C, 5);
    sub[3] = N8 - shr(teNW * p_.p3Ca + teN * p_.p3Cb + teNE * p_.p3Cc + (NN8 - N8) * p_.p3Cd + (NW8 - W8) * p_.p3Ce, 5);

    i128 total = weight[0] + weight[1] + weight[2] + weight[3];
    // Brings the total into 16 to 31. Each weight is then shifted separately and loses its own
    // fraction, so vsum can fall to 13 but not to zero.
    const int k = static_cast<int>(floor_log2(total)) - 4;
    i128 v[4], vsum = 0;
    for (int i = 0; i < 4; ++i) {
      v[i] = weight[i] >> k;
      vsum += v[i];
    }
    // A rounding bias that also makes up for the truncated reciprocal. With four sub-predictions
    // of 800 and vsum = 13, acc is 5 + 10400 and 10405 x 1290555 >> 24 is 800; without the bias
    // the result would be 799.
    i128 acc = vsum / 2 - 1;
    for (int i = 0; i < 4; ++i) acc += sub[i] * v[i];
    i128 pred = shr(acc * ((i128{1} << 24) / vsum), 24);

    // Clamp unless teN, teW and teNW share a sign bit and are not all equal.
    const bool same_sign = (teN < 0) == (teW < 0) && (teN < 0) == (teNW < 0);
    const bool all_equal = teN == teW && teN == teNW;
    if (!same_sign || all_equal) {
      // NW takes no part in the range, although its error takes part in the decision.
      const i128 lo = std::min({W8, N8, NE8}), hi = std::max({W8, N8, NE8});
      if (pred < lo) pred = lo;
      if (pred > hi) pred = hi;
    }
    RefSample r;
    r.prediction8 = static_cast<int64_t>(pred);
    // Rounds eighths to whole samples with halves going down: 12 gives 15 >> 3 = 1, while 13 gives
    // 2.
    r.prediction = static_cast<int64_t>(shr(pred + 3, 3));
    for (int i = 0; i < 4; ++i) r.sub[i] = static_cast<int64_t>(sub[i]);
    r.max_error = static_cast<int64_t>(max_error);

    // Record the errors of this sample.
    const size_t here = y * w + x;
    const i128 val8 = i128{img_.at(x, y)} * 8;
    // Signed and in eighths, measured from the clamped prediction before it is rounded to a whole
    // sample.
    true_err_[here] = static_cast<int64_t>(pred - val8);
    // Unsigned and in whole samples, unlike the true error: a miss of 4 eighths is stored as 0, a
    // miss of 5 as 1.
    for (int i = 0; i < 4; ++i) sub_err_[i][here] = static_cast<int64_t>((abs128(sub[i] - val8) + 3) >> 3);
    coded_[here] = true;
    return r;
  }

 private:
  // Held by reference, so the image must outlive this object.
  const Image& img_;
  WeightedPredictorParams p_;
  std::vector<int64_t> true_err_;
  std::vector<int64_t> sub_err_[4];
  std::vector<bool> coded_;
};

// ---------------------------------------------------------------------------
// Images and parameter sets

enum class Content { Noise, Smooth, Flat };

// Fills an image with values of the given bit depth. Signed images are shifted down by half the
// range, so 18 bits run from -131072 to 131071. The same seed gives the same image, which makes a
// failing label reproducible.
Image make_image(size_t w, size_t h, Content content, int bits, bool is_signed, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Image img{w, h, std::vector<int64_t>(w * h)};
  const int64_t max = (int64_t{1} << bits) - 1;
  const int64_t offset = is_signed ? (int64_t{1} << (bits - 1)) : 0;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      int64_t v = 0;
      switch (content) {
        case Content::Noise:
          // Two draws in five are forced to the lowest or highest value, so that jumps across the
          // full range are frequent.
          switch (rng() % 5) {
            case 0: v = 0; break;
            case 1: v = max; break;
            default: v = static_cast<int64_t>(rng() % static_cast<uint64_t>(max + 1));
          }
          break;
        case Content::Smooth:
          // A ramp that wraps at the top of the range, with jitter of -2 to 2. The clamp keeps the
          // jitter from leaving the bit depth at either end.
          v = std::clamp<int64_t>(static_cast<int64_t>((x * 37 + y * 11) % static_cast<uint64_t>(max + 1)) +
                                      static_cast<int64_t>(rng() % 5) - 2,
                                  0, max);
          break;
        case Content::Flat:
          // Mostly one value with rare disturbances, so that the flat-area
          // shortcut is taken after the errors have decayed.
          v = (rng() % 23 == 0) ? static_cast<int64_t>(rng() % static_cast<uint64_t>(max + 1)) : max / 3;
          break;
      }
      img.px[y * w + x] = v - offset;
    }
  }
  return img;
}

// The presets, two random sets and two extreme ones. A set's position is the "params" number in
// the failure labels.
std::vector<WeightedPredictorParams> param_sets(uint32_t seed) {
  std::vector<WeightedPredictorParams> sets(WP_PARAM_PRESETS.begin(), WP_PARAM_PRESETS.end());
  std::mt19937 rng(seed);
  for (int i = 0; i < 2; ++i) {
    WeightedPredictorParams p;
    // Weights stay below 16 and the correction coefficients below 32, the limits that
    // weighted_predictor_new enforces.
    p.w0 = rng() % 16, p.w1 = rng() % 16, p.w2 = rng() % 16, p.w3 = rng() % 16;
    p.p1C = rng() % 32, p.p2C = rng() % 32, p.p3Ca = rng() % 32, p.p3Cb = rng() % 32;
    p.p3Cc = rng() % 32, p.p3Cd = rng() % 32, p.p3Ce = rng() % 32;
    sets.push_back(p);
  }
  // Extremes of the header fields.
  sets.push_back({15, 15, 15, 15, 31, 31, 31, 31, 31, 31, 31});
  // With all maximum weights zero each weight is just the added 4, so the four sub-predictions
  // count equally.
  sets.push_back({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return sets;
}

// The weighted predictor's neighbours of every sample, taken through the
// library's neighbourhood builders (checked against the standard's rules in
// the predictor tests).
std::vector<WpNeighbours> all_wp_neighbours(const Image& img) {
  // The builders work on rows of int32_t, so the samples must fit 32 bits. The result is
  // row-major, one entry per sample, looked up as y * w + x.
  std::vector<std::vector<int32_t>> rows(img.h, std::vector<int32_t>(img.w));
  for (size_t y = 0; y < img.h; ++y) {
    for (size_t x = 0; x < img.w; ++x) rows[y][x] = static_cast<int32_t>(img.at(x, y));
  }
  std::vector<WpNeighbours> out;
  for (size_t y = 0; y < img.h; ++y) {
    for (size_t x = 0; x < img.w; ++x) {
      PredictorNeighbours nb;
      if (y == 0) {
        nb = predictor_neighbours_first_row<int32_t>(rows[0], x);
      } else {
        // Row 1 has no second row above it, so row 0 is passed twice and NN becomes N.
        nb = predictor_neighbours_at(PredictorRows<int32_t>{rows[y], rows[y - 1], rows[y >= 2 ? y - 2 : y - 1]}, x);
      }
      out.push_back(WpNeighbours{nb.n, nb.w, nb.ne, nb.nw, nb.nn});
    }
  }
  return out;
}

// Full and Fast predict and record the errors in one call and take row offsets; NoUpdate only
// predicts, takes y, and needs weighted_predictor_update before the next sample.
enum class Entry { Full, Fast, NoUpdate };

// Runs the library's predictor over the image through one entry form and
// compares every sample with the reference.
void compare_with_reference(const Image& img, const WeightedPredictorParams& params, Entry entry,
                            const std::string& label) {
  ReferenceWp ref(img, params);
  const std::vector<WpNeighbours> neighbours = all_wp_neighbours(img);
  WeightedPredictorState state = weighted_predictor_new(img.w, params);
  for (size_t y = 0; y < img.h; ++y) {
    // The state holds two rows of errors, and these offsets say which one belongs to the current
    // row and which to the row above.
    const WpRowOffsets rows = wp_row_offsets(img.w, y);
    for (size_t x = 0; x < img.w; ++x) {
      const WpNeighbours& nb = neighbours[y * img.w + x];
      const int64_t value = img.at(x, y);
      int64_t got = 0;
      switch (entry) {
        case Entry::Full: got = weighted_predict(state, value, x, rows.current, rows.previous, nb); break;
        case Entry::Fast: got = weighted_predict_fast(state, value, x, rows.current, rows.previous, nb); break;
        case Entry::NoUpdate:
          got = weighted_predict_no_update(state, x, y, nb.n, nb.w, nb.ne, nb.nw, nb.nn);
          // The checks below read the state after this call, so they also require that the update
          // leaves max_error, prediction and the sub-predictions as the prediction set them.
          weighted_predictor_update(state, value, x, y);
          break;
      }
      const RefSample want = ref.step(x, y);
      // A failed ASSERT leaves only this function; callers have to test HasFatalFailure
      // themselves.
      ASSERT_EQ(got, want.prediction) << label << " at " << x << "," << y;
      ASSERT_EQ(state.max_error, want.max_error) << label << " at " << x << "," << y;
      ASSERT_EQ(state.prediction, want.prediction8) << label << " at " << x << "," << y;
      // The shortcut leaves sub-predictions that equal the full ones.
      for (int i = 0; i < 4; ++i) ASSERT_EQ(state.sub_predictions[i], want.sub[i]) << label << " sub " << i;
    }
  }
}

struct ImageShape {
  size_t w, h;
};

TEST(WeightedPredictor, MatchesReferenceOnRandomImages) {
  // A width of 1 puts each sample on both borders at once, and a height of 1 exercises the
  // first-row rules alone.
  const ImageShape shapes[] = {{1, 1}, {1, 13}, {13, 1}, {7, 5}, {33, 17}, {2, 6}};
  struct Depth {
    int bits;
    bool is_signed;
  };
  const Depth depths[] = {{1, false}, {8, false}, {12, false}, {16, false}, {18, true}};
  uint32_t seed = 7;
  for (const ImageShape& s : shapes) {
    for (const Depth& d : depths) {
      for (Content c : {Content::Noise, Content::Smooth, Content::Flat}) {
        // The seed rises after each image, so every image differs, and the parameter sets below
        // are drawn from the raised value: the first image uses 7, its sets 8.
        const Image img = make_image(s.w, s.h, c, d.bits, d.is_signed, seed++);
        const auto sets = param_sets(seed);
        for (size_t p = 0; p < sets.size(); ++p) {
          for (Entry e : {Entry::Full, Entry::Fast, Entry::NoUpdate}) {
            const std::string label = std::to_string(s.w) + "x" + std::to_string(s.h) + " bits " +
                                      std::to_string(d.bits) + " content " + std::to_string(int(c)) + " params " +
                                      std::to_string(p) + " entry " + std::to_string(int(e));
            compare_with_reference(img, sets[p], e, label);
            // Stops at the first mismatch, since every later sample of a broken run would report
            // errors too.
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

// The row kernel's forms against the per-sample step, row after row: every
// prediction and max-error property, and the whole state (both row slots of
// every error vector) after each row. Widths 1 to 3 put every sample on an
// edge column; the images cover 8-bit, 16-bit noise with its extremes,
// signed samples as a transform leaves them, flat areas (the shortcut), and
// full-range 32-bit samples whose arithmetic wraps.
TEST(WeightedPredictor, RowKernelFormsMatchTheSampleSteps) {
  struct Form {
    const char* name;
    WpRowKernel kernel;
  };
  std::vector<Form> forms{{"baseline", &wp_row_baseline}};
  // The AVX2 form runs only where the processor has those instructions; elsewhere just the
  // baseline is checked.
  if (test_support::has_avx2()) forms.push_back({"avx2", &wp_row_avx2});
  struct Case {
    ImageShape shape;
    int bits;
    bool is_signed;
    Content content;
  };
  const Case cases[] = {
      {{1, 9}, 8, false, Content::Noise},    {{2, 7}, 16, false, Content::Noise},  {{3, 6}, 8, false, Content::Flat},
      {{37, 11}, 8, false, Content::Smooth}, {{29, 13}, 16, false, Content::Noise}, {{31, 9}, 18, true, Content::Smooth},
      {{40, 12}, 18, true, Content::Noise},  {{48, 10}, 8, false, Content::Flat},  {{33, 8}, 16, false, Content::Flat},
      {{19, 1}, 12, false, Content::Noise},
  };
  std::vector<Image> images;
  uint32_t seed = 41;
  for (const Case& c : cases) images.push_back(make_image(c.shape.w, c.shape.h, c.content, c.bits, c.is_signed, seed++));
  {
    std::mt19937_64 rng(9);
    const int64_t extremes[] = {INT32_MIN, INT32_MAX, 0, -1, INT32_MIN + 7};
    Image img{23, 9, std::vector<int64_t>(23 * 9)};
    // About two thirds of the samples are extremes, the rest the low 32 bits of a random number
    // taken as signed.
    for (auto& v : img.px) v = rng() % 3 ? extremes[rng() % 5] : static_cast<int32_t>(rng());
    images.push_back(img);
  }
  for (size_t m = 0; m < images.size(); ++m) {
    const Image& img = images[m];
    std::vector<std::vector<int32_t>> rows(img.h, std::vector<int32_t>(img.w));
    for (size_t y = 0; y < img.h; ++y)
      for (size_t x = 0; x < img.w; ++x) rows[y][x] = static_cast<int32_t>(img.at(x, y));
    const std::vector<WpNeighbours> neighbours = all_wp_neighbours(img);
    for (const WeightedPredictorParams& params : param_sets(static_cast<uint32_t>(m))) {
      for (const Form& form : forms) {
        // Two separate states from the same parameters: one advanced sample by sample, the other a
        // row at a time by the kernel. Both live through the whole image, so a wrong error left by
        // one row also shows in the next.
        WeightedPredictorState steps = weighted_predictor_new(img.w, params);
        WeightedPredictorState state = weighted_predictor_new(img.w, params);
        std::vector<int64_t> predictions(img.w), max_errors(img.w);
        for (size_t y = 0; y < img.h; ++y) {
          // The kernel gets null for both rows above on row 0, and on row 1 the same row for both,
          // matching the substitution in all_wp_neighbours.
          const int32_t* prev = y >= 1 ? rows[y - 1].data() : nullptr;
          const int32_t* prev2 = y >= 2 ? rows[y - 2].data() : prev;
          form.kernel(state, y, rows[y].data(), prev, prev2, predictions.data(), max_errors.data());
          const WpRowOffsets offs = wp_row_offsets(img.w, y);
          const std::string at = std::string(form.name) + " image " + std::to_string(m) + " row " + std::to_string(y);
          for (size_t x = 0; x < img.w; ++x) {
            const int64_t want =
                weighted_predict_fast(steps, img.at(x, y), x, offs.current, offs.previous, neighbours[y * img.w + x]);
            ASSERT_EQ(predictions[x], want) << at << " x " << x;
            ASSERT_EQ(max_errors[x], steps.max_error) << at << " x " << x;
          }
          // Compares the complete vectors, so a kernel may not leave different values even in
          // entries that no prediction has read yet.
          ASSERT_EQ(state.true_errors, steps.true_errors) << at;
          ASSERT_EQ(state.sub_predictor_errors, steps.sub_predictor_errors) << at;
        }
      }
    }
  }
}

// A sub-predictor's weight from its error sum s: the shift brings s + 1 below
// 64, the division by the shifted s + 1 is the table's. Sums around each
// power of two and up to three full 32-bit errors.
TEST(WeightedPredictor, ErrorWeightAtPowerOfTwoBoundaries) {
  std::vector<uint64_t> sums{0, 1, 2};
  // Values on both sides of each power of two catch a shift that is off by one. At s = 62 the
  // shift is 0 and the divisor 63; at s = 63 it is 1 and the divisor drops to 32.
  for (int b = 2; b <= 34; ++b)
    for (int64_t d : {-2, -1, 0, 1}) sums.push_back(static_cast<uint64_t>((int64_t{1} << b) + d));
  sums.push_back(3 * uint64_t{UINT32_MAX});
  for (uint64_t s : sums) {
    const int log = static_cast<int>(floor_log2(static_cast<i128>(s) + 1));
    const int shift = log > 5 ? log - 5 : 0;
    for (uint32_t max_weight : {0u, 1u, 13u, 15u}) {
      // The product fits 32 bits: at most 15 x 2^24, below 2^28.
      const uint32_t expect = 4 + ((max_weight * ((1u << 24) / static_cast<uint32_t>((s >> shift) + 1))) >> shift);
      EXPECT_EQ(wp_detail::error_weight(s, max_weight), expect) << s << " " << max_weight;
    }
  }
}

TEST(WeightedPredictor, FreshStatePredictsZero) {
  WeightedPredictorState state = weighted_predictor_new(4, WP_DEFAULT_PARAMS);
  // Row offsets 6 and 0 are the two row slots for width 4, each width + 2 entries long. The value
  // 1000 is recorded only as an error and must not affect the returned prediction.
  EXPECT_EQ(weighted_predict(state, 1000, 0, 6, 0, WpNeighbours{}), 0);
  EXPECT_EQ(state.max_error, 0);
}

TEST(WeightedPredictor, FlatAreasAboveTheShortcutRangeStillPredictTheirValue) {
  for (int64_t value : {100, 9000, -9000}) {
    Image img{5, 6, std::vector<int64_t>(30, value)};
    const std::vector<WpNeighbours> neighbours = all_wp_neighbours(img);
    WeightedPredictorState state = weighted_predictor_new(img.w, WP_DEFAULT_PARAMS);
    for (size_t y = 0; y < img.h; ++y) {
      const WpRowOffsets rows = wp_row_offsets(img.w, y);
      for (size_t x = 0; x < img.w; ++x) {
        const int64_t p = weighted_predict_fast(state, value, x, rows.current, rows.previous, neighbours[y * img.w + x]);
        // The first sample is predicted as 0, so for value 100 it leaves a true error of -800
        // eighths that row 1 still sees. Exact predictions are required from row 2 on.
        if (y >= 2) {
          EXPECT_EQ(p, value) << value << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(WeightedPredictor, ExtremeSamplesAreWellDefined) {
  // Full-range 32-bit samples: the arithmetic wraps instead of overflowing,
  // and the three entry forms still agree with each other.
  std::mt19937_64 rng(5);
  const int64_t extremes[] = {INT32_MIN, INT32_MAX, 0, -1, INT32_MIN + 7};
  Image img{9, 7, std::vector<int64_t>(63)};
  for (auto& v : img.px) v = rng() % 3 ? extremes[rng() % 5] : static_cast<int32_t>(rng());
  const std::vector<WpNeighbours> neighbours = all_wp_neighbours(img);
  std::vector<int64_t> results[3];
  int k = 0;
  for (Entry e : {Entry::Full, Entry::Fast, Entry::NoUpdate}) {
    // Each entry form starts from a fresh state, so the runs cannot influence each other.
    WeightedPredictorState state = weighted_predictor_new(img.w, WP_PARAM_PRESETS[3]);
    for (size_t y = 0; y < img.h; ++y) {
      const WpRowOffsets rows = wp_row_offsets(img.w, y);
      for (size_t x = 0; x < img.w; ++x) {
        const WpNeighbours& nb = neighbours[y * img.w + x];
        int64_t p;
        if (e == Entry::Full) {
          p = weighted_predict(state, img.at(x, y), x, rows.current, rows.previous, nb);
        } else if (e == Entry::Fast) {
          p = weighted_predict_fast(state, img.at(x, y), x, rows.current, rows.previous, nb);
        } else {
          p = weighted_predict_no_update(state, x, y, nb.n, nb.w, nb.ne, nb.nw, nb.nn);
          weighted_predictor_update(state, img.at(x, y), x, y);
        }
        // Prediction and max_error are stored alternately, so comparing the vectors at the end
        // covers both.
        results[k].push_back(p);
        results[k].push_back(state.max_error);
      }
    }
    ++k;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(WeightedPredictor, ResetResizesAndClears) {
  WeightedPredictorState state = weighted_predictor_new(10, WP_DEFAULT_PARAMS);
  const WpNeighbours nb{5, 5, 5, 5, 5};
  // Leaves nonzero errors in the wider state, so that the reset has something to clear.
  weighted_predict(state, 900, 3, 12, 0, nb);
  weighted_predictor_reset(state, 4, WP_PARAM_PRESETS[2]);
  EXPECT_EQ(state.width, 4u);
  EXPECT_EQ(state.params, WP_PARAM_PRESETS[2]);
  // Two row slots of 4 + 2 entries make 12, and the sub-predictor errors hold four such sets.
  EXPECT_EQ(state.true_errors, std::vector<int64_t>(12, 0));
  EXPECT_EQ(state.sub_predictor_errors, std::vector<uint32_t>(4 * 12, 0));
  EXPECT_EQ(state.prediction, 0);
  EXPECT_EQ(state.max_error, 0);
}

TEST(WeightedPredictor, PositionsOutsideTheStateAreInvariantFailures) {
  WeightedPredictorState state = weighted_predictor_new(3, WP_DEFAULT_PARAMS);
  // With width 3 the last valid column is 2, so x = 3 is the first position outside, for both ways
  // of predicting.
  EXPECT_THROW(weighted_predict(state, 0, 3, 5, 0, WpNeighbours{}), InternalError);
  EXPECT_THROW(weighted_predict_no_update(state, 3, 0, 0, 0, 0, 0, 0), InternalError);
}

TEST(WeightedPredictor, ParametersMustFitTheHeader) {
  WeightedPredictorParams p = WP_DEFAULT_PARAMS;
  p.w2 = 16;
  EXPECT_THROW(weighted_predictor_new(4, p), InternalError);
  // Starts again from the defaults so that p3Ce is the only field out of range. The same p then
  // goes to the header writer, which must refuse it as well.
  p = WP_DEFAULT_PARAMS;
  p.p3Ce = 32;
  EXPECT_THROW(weighted_predictor_new(4, p), InternalError);
  BitWriter w;
  EXPECT_THROW(write_wp_header(p, w), InternalError);
}

TEST(WeightedPredictor, ErrorBuckets) {
  struct Case {
    int64_t max_error;
    uint32_t shift;
    uint32_t bucket;
  };
  // A value on a threshold stays in the lower bucket: -500 gives 0 and -499 gives 1, 3 gives 9 and
  // 4 gives 10. The last row covers the shift: 40 >> 2 = 10 lands in 11, a shift of 66 acts as 66
  // mod 64 = 2, and -1 stays -1 under an arithmetic shift.
  const Case cases[] = {{-500, 0, 0},  {-501, 0, 0},  {INT64_MIN, 0, 0}, {-499, 0, 1}, {-255, 0, 1},
                        {-254, 0, 2},  {-3, 0, 7},    {-2, 0, 8},        {0, 0, 8},     {1, 0, 9},
                        {3, 0, 9},     {4, 0, 10},    {500, 0, 16},      {501, 0, 17},  {INT64_MAX, 0, 17},
                        {40, 2, 11},   {40, 66, 11},  {-1, 63, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(wp_error_bucket(c.max_error, c.shift), c.bucket) << c.max_error << " >> " << c.shift;
  }
  // Entry i is 2^24 / (i + 1) rounded down, so entry 2 is a third of 16777216.
  EXPECT_EQ(WP_DIV_LOOKUP[0], 16777216u);
  EXPECT_EQ(WP_DIV_LOOKUP[2], 5592405u);
  EXPECT_EQ(WP_DIV_LOOKUP[63], 262144u);
}

// Reads the weighted-predictor header back as a decoder does.
struct BitReader {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  // Takes bits from the lowest of each byte upward, the first bit read becoming bit 0 of the
  // result. From the byte 0x0B, read(1) gives 1 and a following read(5) gives 5. It does not check
  // for the end of the bytes.
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v |= ((bytes[pos / 8] >> (pos % 8)) & 1u) << i;
    return v;
  }
};

TEST(WeightedPredictor, HeaderRoundTrips) {
  for (const WeightedPredictorParams& p : param_sets(3)) {
    BitWriter w;
    write_wp_header(p, w);
    // Taken before the padding, which would otherwise be counted as header bits.
    const uint64_t bits = w.total;
    w.zero_pad_to_byte();
    BitReader r{w.take_bytes()};
    WeightedPredictorParams back = WP_DEFAULT_PARAMS;
    // A first bit of 1 means the default parameters, and back already holds them. After a 0 come
    // seven 5-bit coefficients and four 4-bit weights, 51 bits, in exactly this order.
    if (r.read(1) == 0) {
      back.p1C = r.read(5), back.p2C = r.read(5), back.p3Ca = r.read(5), back.p3Cb = r.read(5);
      back.p3Cc = r.read(5), back.p3Cd = r.read(5), back.p3Ce = r.read(5);
      back.w0 = r.read(4), back.w1 = r.read(4), back.w2 = r.read(4), back.w3 = r.read(4);
    }
    EXPECT_EQ(back, p);
    EXPECT_EQ(bits, p == WP_DEFAULT_PARAMS ? 1u : 1u + WP_HEADER_EXTRA_BITS);
  }
}

TEST(WeightedPredictor, TreeUsingItNeedsTheSwitch) {
  EXPECT_NO_THROW(check_weighted_predictor_enabled(false, false));
  EXPECT_NO_THROW(check_weighted_predictor_enabled(true, true));
  // Only a tree that uses the predictor while the switch is off is rejected.
  EXPECT_THROW(check_weighted_predictor_enabled(true, false), InternalError);
}

}  // namespace
}  // namespace trovex
