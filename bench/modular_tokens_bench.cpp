// Throughput of modular tokenisation: the tree-driven loop (with and without
// the weighted predictor and reference channels) and the fixed-predictor
// channel loops.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "image.h"
#include "lossless/predictor/tokens.h"
#include "lossless/tokens.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

constexpr size_t kWidth = 512;
constexpr size_t kHeight = 256;

// A slanted ramp plus noise of 0 to 63, fixed by the seed. At this size the ramp peaks at 511 * 37
// + 255 * 91 = 42112, so the modulo does not wrap.
std::vector<int32_t> make_channel(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> px(kWidth * kHeight);
  for (size_t y = 0; y < kHeight; ++y)
    for (size_t x = 0; x < kWidth; ++x) px[y * kWidth + x] = int32_t((x * 37 + y * 91) % 60000 + rng() % 64);
  return px;
}

// The view points into px without copying it, so the vector must outlive the view and must not be
// resized meanwhile.
ChannelView view_of(const std::vector<int32_t>& px) {
  ChannelView v;
  v.kind = 2;
  v.samples = px.data();
  v.length = px.size();
  v.width = kWidth;
  v.height = kHeight;
  return v;
}

// A small tree: split on `prop` at 0, gradient and `other` leaves.
StreamTree small_tree(uint8_t prop, int32_t other) {
  StreamTree t;
  t.nodes = {MaTreeNode{MaTreeNode::SPLIT, prop, 0, 1, 2}, MaTreeNode{MaTreeNode::LEAF, 0, 5, 0, 0},
             MaTreeNode{MaTreeNode::LEAF, 0, other, 0, 0}};
  // One entry per node: the leaf at node 1 has context 0 and the leaf at node 2 has context 1. The
  // entry of the split node stands for no leaf.
  t.contexts = {0, 0, 1};
  t.offsets = {0, 0};
  return t;
}

void BM_TreeChannel(benchmark::State& state, uint8_t prop, int32_t other) {
  const std::vector<int32_t> a = make_channel(1), b = make_channel(2);
  const std::vector<ChannelView> views = {view_of(a), view_of(b)};
  // Two channels are listed so that a split on a reference property has an earlier channel to
  // read. The item count below covers the samples of one channel.
  const std::vector<SourceChannel> list = {{0, 0, 1, 0, 0}, {1, 1, 1, 0, 0}};
  const StreamTree tree = small_tree(prop, other);
  for (auto _ : state) {
    // The buffer is made anew in each pass, so its allocation is part of the measured time.
    TokenBuffer out = token_buffer_with_capacity(kWidth * kHeight);
    tokenize_channel(views, list, 1, 0, 0, 0, kWidth, kHeight, 0, tree, WP_DEFAULT_PARAMS, true, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kWidth * kHeight));
}
BENCHMARK_CAPTURE(BM_TreeChannel, gradient_split9, uint8_t{9}, 1);
// This case needs the weighted predictor twice, for the property of the split and for the leaf's
// prediction.
BENCHMARK_CAPTURE(BM_TreeChannel, weighted_split15, uint8_t{15}, 6);
BENCHMARK_CAPTURE(BM_TreeChannel, reference_split17, uint8_t{17}, 1);

void BM_FixedChannel(benchmark::State& state, uint32_t predictor) {
  const std::vector<int32_t> a = make_channel(3);
  const ChannelRowRecord<int32_t> rec{0, kWidth, 0, a, kWidth};
  FixedPredictorScratch scratch;
  std::vector<Token> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first pass the vector need not grow again, unlike
    // the buffer of the tree benchmark.
    out.clear();
    tokenize_channel_single_context(0, RowSource<int32_t>{&rec, &channel_row_i32}, kWidth, kHeight, predictor,
                                    gradient_row_kernel(), scratch, out, WP_DEFAULT_PARAMS);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kWidth * kHeight));
}
BENCHMARK_CAPTURE(BM_FixedChannel, gradient, 5u);
BENCHMARK_CAPTURE(BM_FixedChannel, weighted, 6u);
BENCHMARK_CAPTURE(BM_FixedChannel, average_all, 13u);

}  // namespace
}  // namespace trovex
