// Throughput of the entropy coder's counting, cost kernels, distribution
// choice and token writers.
#include <benchmark/benchmark.h>

#include <random>

#include "entropy/ans.h"
#include "entropy/entropy_code.h"
#include "entropy/histogram.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"
#include "kernels.h"

namespace trovex {
namespace {

std::vector<Token> bench_tokens(size_t n, uint32_t contexts) {
  std::mt19937 rng(1);
  std::geometric_distribution<uint32_t> g(0.05);
  std::vector<Token> t(n);
  for (Token& x : t) x = Token(uint32_t(rng() % contexts), g(rng));
  return t;
}

// Every third count is zero (0, 3, 6 and so on), so the cost code also meets unused symbols. total
// must stay the sum of counts, because the kernels receive it as a separate argument.
TokenHistogram bench_histogram() {
  std::mt19937 rng(2);
  TokenHistogram h;
  for (size_t i = 0; i < 128; ++i) {
    h.counts[i] = i % 3 == 0 ? 0 : uint32_t(rng() % 5000);
    h.total += h.counts[i];
  }
  return h;
}

void BM_TokenHistogramCost(benchmark::State& state) {
  const TokenHistogram h = bench_histogram();
  const bool avx2 = state.range(0) != 0;
  // Checked before the loop because executing these instructions on a processor without them would
  // end the process. SkipWithError does not leave the function, hence the return.
  if (avx2 && !(cpu_features().avx2 && cpu_features().fma)) {
    state.SkipWithError("no AVX2+FMA");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(avx2 ? token_histogram_cost_avx2(h.counts.data(), h.total)
                                  : token_histogram_cost_baseline(h.counts.data(), h.total));
  }
}
BENCHMARK(BM_TokenHistogramCost)->Arg(0)->Arg(1);

void BM_HistogramShannonCost(benchmark::State& state) {
  const TokenHistogram h = bench_histogram();
  // The Shannon kernels read 64-bit counts. Widening them out here keeps the copy out of the
  // measured time.
  std::vector<uint64_t> c(h.counts.begin(), h.counts.end());
  const bool avx2 = state.range(0) != 0;
  if (avx2 && !(cpu_features().avx2 && cpu_features().fma)) {
    state.SkipWithError("no AVX2+FMA");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(avx2 ? histogram_shannon_cost_avx2(c.data(), c.size(), h.total)
                                  : histogram_shannon_cost_baseline(c.data(), c.size(), h.total));
  }
}
BENCHMARK(BM_HistogramShannonCost)->Arg(0)->Arg(1);

void BM_ChooseAnsHistogram(benchmark::State& state) {
  const TokenHistogram h = bench_histogram();
  for (auto _ : state) benchmark::DoNotOptimize(choose_and_refine_ans_histogram(h.counts));
}
BENCHMARK(BM_ChooseAnsHistogram);

void BM_AccumulateHistograms(benchmark::State& state) {
  const std::vector<Token> tokens = bench_tokens(1 << 20, 64);
  std::vector<uint8_t> map(64);
  // Folds 64 contexts into 16 histograms: contexts 3, 19, 35 and 51 all count into histogram 3.
  // The 16 configs and the count passed below must agree with this.
  for (size_t i = 0; i < 64; ++i) map[i] = uint8_t(i % 16);
  const std::vector<HybridUintConfig> configs(16, DEFAULT_HYBRID_CONFIG);
  const std::vector<TokenStreamView> views = {TokenStreamView::wide(tokens)};
  for (auto _ : state) benchmark::DoNotOptimize(accumulate_token_histograms(configs, 16, map, views));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(tokens.size()));
}
BENCHMARK(BM_AccumulateHistograms);

// Counts the very tokens that will be written, using the same context map and configs, so each
// symbol the writer meets has been counted. Contexts must be below 16, the size of the map;
// context 13 lands in histogram 1.
EntropyCode bench_code(const std::vector<Token>& tokens, bool prefix) {
  EntropyCode code;
  code.context_map.assign(16, 0);
  for (size_t i = 0; i < 16; ++i) code.context_map[i] = uint8_t(i % 4);
  code.configs.assign(4, DEFAULT_HYBRID_CONFIG);
  code.num_contexts = 16;
  const std::vector<TokenStreamView> views = {TokenStreamView::wide(tokens)};
  const std::vector<TokenHistogram> h = accumulate_token_histograms(code.configs, 4, code.context_map, views);
  std::vector<HuffmanNode> nodes;
  // Built in both modes; the ANS tables are added only when prefix is false, and use_prefix_code
  // records which of the two applies.
  code.prefix_codes = build_prefix_codes(h, nodes);
  if (!prefix) {
    std::vector<AnsHistogram> ans;
    for (const TokenHistogram& x : h) ans.push_back(choose_and_refine_ans_histogram(x.counts));
    code.ans = build_ans_tables(h, std::move(ans));
  }
  code.use_prefix_code = prefix ? 1 : 0;
  return code;
}

void BM_WriteTokens(benchmark::State& state) {
  const bool prefix = state.range(0) != 0;
  const std::vector<Token> tokens = bench_tokens(1 << 18, 16);
  const EntropyCode code = bench_code(tokens, prefix);
  // The view is taken from code, which therefore has to stay alive and unchanged during the loop.
  const EntropyCodeView view = code.view();
  for (auto _ : state) {
    // A new writer for each pass keeps the output from piling up; its buffer growth is part of the
    // measured time.
    BitWriter w;
    if (prefix) {
      for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, w);
    } else {
      // ANS is last in, first out, so the encoder takes the whole run at once, whereas prefix
      // codes can be written one token at a time.
      ans_encode_tokens(tokens.data(), tokens.size(), view, w);
    }
    benchmark::DoNotOptimize(w.total);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(tokens.size()));
}
BENCHMARK(BM_WriteTokens)->Arg(1)->Arg(0);

}  // namespace
}  // namespace trovex
