// Throughput of the modular predictors: the gradient residual row kernels,
// the weighted predictor (full and flat-area forms, and a row at a time
// through each form of its row kernel), token buffer pushes and
// a channel predictor choice.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/token_buffer.h"

namespace trovex {
namespace {

// At this width the ramp of make_channel reaches 1023 * 37 + 255 * 91 = 61056, so it wraps past
// 60000 in the bottom right corner and leaves a sharp edge there.
constexpr size_t kWidth = 1024;
constexpr size_t kHeight = 256;

// Smooth 16-bit content with noise; `flat` leaves most samples equal.
std::vector<int32_t> make_channel(bool flat) {
  std::mt19937 rng(1);
  std::vector<int32_t> px(kWidth * kHeight);
  for (size_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      // In the flat form about one sample in 50 is a random 16-bit value and the others are 1000.
      px[y * kWidth + x] = flat ? ((rng() % 50) == 0 ? int32_t(rng() % 65536) : 1000)
                                : int32_t((x * 37 + y * 91) % 60000 + rng() % 64);
    }
  }
  return px;
}

void BM_GradientRow(benchmark::State& state, GradientRowKernel kernel) {
  const std::vector<int32_t> px = make_channel(false);
  std::vector<uint32_t> out(kWidth);
  for (auto _ : state) {
    // The kernel needs a row above, so row 0 is left out and the item count uses kHeight - 1 = 255
    // rows.
    for (size_t y = 1; y < kHeight; ++y) {
      gradient_residual_row_zigzag(std::span<const int32_t>(px.data() + y * kWidth, kWidth),
                                   std::span<const int32_t>(px.data() + (y - 1) * kWidth, kWidth), out, kernel);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth * (kHeight - 1)));
}
BENCHMARK_CAPTURE(BM_GradientRow, baseline, &gradient_residual_row_baseline);
BENCHMARK_CAPTURE(BM_GradientRow, chosen, gradient_row_kernel());

void BM_WeightedPredictor(benchmark::State& state) {
  const bool flat = state.range(0) != 0;
  const bool fast = state.range(1) != 0;
  const std::vector<int32_t> px = make_channel(flat);
  WeightedPredictorState wp = weighted_predictor_new(kWidth, WP_DEFAULT_PARAMS);
  for (auto _ : state) {
    // The predictor adapts to the samples it has seen. Resetting it makes each pass start from the
    // same state and do the same work.
    weighted_predictor_reset(wp, kWidth, WP_DEFAULT_PARAMS);
    int64_t sum = 0;
    for (size_t y = 0; y < kHeight; ++y) {
      const WpRowOffsets rows = wp_row_offsets(kWidth, y);
      const int32_t* cur = px.data() + y * kWidth;
      for (size_t x = 0; x < kWidth; ++x) {
        PredictorNeighbours nb;
        if (y == 0) {
          // Row 0 has nothing above it, so its neighbours come from the current row alone through
          // a separate function.
          nb = predictor_neighbours_first_row(std::span<const int32_t>(cur, kWidth), x);
        } else {
          const int32_t* prev = cur - kWidth;
          // Row 1 has no row two above, so the row directly above is passed in its place. From row
          // 2 on the real one is used.
          const int32_t* prev2 = y >= 2 ? prev - kWidth : prev;
          nb = predictor_neighbours_at(PredictorRows<int32_t>{{cur, kWidth}, {prev, kWidth}, {prev2, kWidth}}, x);
        }
        // The predictor takes its neighbours in its own order, which differs from a left-to-right
        // scan: n, w, ne, nw, nn.
        const WpNeighbours n{nb.n, nb.w, nb.ne, nb.nw, nb.nn};
        // Both forms get the true sample as well as the neighbours, as the errors they learn from
        // depend on it. Summing the predictions keeps the calls from being optimised away.
        sum += fast ? weighted_predict_fast(wp, cur[x], x, rows.current, rows.previous, n)
                    : weighted_predict(wp, cur[x], x, rows.current, rows.previous, n);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth * kHeight));
}
BENCHMARK(BM_WeightedPredictor)->ArgNames({"flat", "fast"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

// The weighted predictor a row at a time through one form of the row kernel.
void BM_WeightedPredictorRow(benchmark::State& state, WpRowKernel kernel) {
  const bool flat = state.range(0) != 0;
  const std::vector<int32_t> px = make_channel(flat);
  WeightedPredictorState wp = weighted_predictor_new(kWidth, WP_DEFAULT_PARAMS);
  std::vector<int64_t> predictions(kWidth), max_errors(kWidth);
  for (auto _ : state) {
    weighted_predictor_reset(wp, kWidth, WP_DEFAULT_PARAMS);
    // Rows must run from the top down, because the errors kept from one row feed the weights of
    // the next.
    for (size_t y = 0; y < kHeight; ++y) {
      const int32_t* cur = px.data() + y * kWidth;
      const int32_t* prev = y >= 1 ? cur - kWidth : nullptr;
      // Row 0 passes null for both rows above, and row 1 passes row 0 twice. From row 2 on the two
      // pointers differ.
      const int32_t* prev2 = y >= 2 ? prev - kWidth : prev;
      kernel(wp, y, cur, prev, prev2, predictions.data(), max_errors.data());
      benchmark::DoNotOptimize(predictions.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth * kHeight));
}
BENCHMARK_CAPTURE(BM_WeightedPredictorRow, baseline, &wp_row_baseline)->ArgName("flat")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_WeightedPredictorRow, chosen, kernels().wp_row)->ArgName("flat")->Arg(0)->Arg(1);

void BM_TokenBufferPush(benchmark::State& state) {
  std::vector<Token> row(kWidth);
  // Contexts cycle through 0 to 39 and values stay below 5000: i = 400 gives context 0 and value
  // 5200 % 5000 = 200.
  for (size_t i = 0; i < kWidth; ++i) row[i] = Token(uint32_t(i % 40), uint32_t(i * 13 % 5000));
  for (auto _ : state) {
    // One pass is a single allocation for the whole channel followed by 256 row pushes.
    TokenBuffer b = token_buffer_with_capacity(kWidth * kHeight);
    for (size_t y = 0; y < kHeight; ++y) token_buffer_push(b, row);
    benchmark::DoNotOptimize(b.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth * kHeight));
}
BENCHMARK(BM_TokenBufferPush);

void BM_ChooseChannelPredictor(benchmark::State& state) {
  const std::vector<int32_t> px = make_channel(false);
  Image3 img = image3_new(kWidth, kHeight);
  // Only plane 0 is filled, which is the channel the call below asks about.
  std::copy(px.begin(), px.end(), img.plane(0).i32());
  // The job holds a pointer to img, so the image has to outlive it. The benchmark argument sets
  // the flag that the run reports as weighted.
  const ChooseChannelPredictorJob job{1, &img, kWidth, kHeight, WP_DEFAULT_PARAMS, state.range(0) != 0, nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(choose_channel_predictor(job, 0));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kWidth * kHeight));
}
BENCHMARK(BM_ChooseChannelPredictor)->ArgName("weighted")->Arg(0)->Arg(1);

}  // namespace
}  // namespace trovex
