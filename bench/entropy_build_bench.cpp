// Speed of the entropy code builders, the ANS clustering and the refinement.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "entropy/builder.h"
#include "entropy/cluster.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace {

using namespace trovex;

// The spread depends on the context modulo 16, from 2 for context 0 to 92 for context 15. Contexts
// 16 apart share a distribution, which gives the clustering histograms worth merging. The sign is
// dropped and the fraction cut off, so -7.8 becomes 7.
std::vector<Token> make_tokens(size_t n, uint32_t contexts) {
  std::mt19937 rng(1);
  std::vector<Token> t(n);
  for (auto& tok : t) {
    tok.context = rng() % contexts;
    const double spread = 2.0 + (tok.context % 16) * 6.0;
    tok.value = uint32_t(std::abs(std::normal_distribution<double>(0, spread)(rng)));
  }
  return t;
}

void BM_BuildClusteredCode(benchmark::State& state) {
  const std::vector<Token> tokens = make_tokens(size_t(state.range(0)), 500);
  const TokenStreamView view(tokens.data(), tokens.size());
  ThreadPool pool = thread_pool_new(uint64_t(state.range(1)));
  // The handle only points to the pool, so the pool must outlive each use of it.
  const EntropyPool handle{&pool, pool.thread_count()};
  auto scratch = worker_scratch_new(false);
  for (auto _ : state) {
    EntropyCode code = build_clustered_entropy_code({&view, 1}, 500, *scratch, true, 0.995, {1, 128}, &handle);
    benchmark::DoNotOptimize(code.configs.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildClusteredCode)->Args({1 << 20, 1})->Args({1 << 20, 4})->Unit(benchmark::kMillisecond);

void BM_AnsClustering(benchmark::State& state) {
  const std::vector<Token> tokens = make_tokens(1 << 20, uint32_t(state.range(0)));
  std::vector<TokenHistogram> input(size_t(state.range(0)));
  for (const Token& t : tokens) {
    // Counts are indexed by the hybrid token and not by the raw value. With 64 contexts each
    // histogram gets about 16384 tokens, with 1000 only about 1049.
    const uint32_t s = hybrid_uint_token(DEFAULT_HYBRID_CONFIG, t.value);
    input[t.context].counts[s] += 1;
    input[t.context].total += 1;
  }
  for (auto _ : state) {
    // Clustering gets a fresh copy, so changes to h cannot carry over into the next pass. The copy
    // is included in the time.
    std::vector<TokenHistogram> h = input;
    std::vector<uint8_t> map(h.size());
    benchmark::DoNotOptimize(cluster_histograms(h, h.size(), map, nullptr, true, 128, 2));
  }
}
BENCHMARK(BM_AnsClustering)->Arg(64)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RefineThorough(benchmark::State& state) {
  const std::vector<Token> tokens = make_tokens(1 << 18, 200);
  const TokenStreamView view(tokens.data(), tokens.size());
  ThreadPool pool = thread_pool_new(uint64_t(state.range(0)));
  const EntropyPool handle{&pool, pool.thread_count()};
  auto scratch = worker_scratch_new(false);
  // Built once outside the loop, so that building is not measured along with the refinement.
  EntropyCode built = build_clustered_entropy_code({&view, 1}, 200, *scratch, true, 0.995, {1, 128}, &handle);
  for (auto _ : state) {
    // Refinement changes the code in place. Starting from the unrefined one keeps later passes
    // from working on an already improved code.
    EntropyCode code = built;
    if (!code.use_prefix_code) refine_entropy_code(code, {&view, 1}, RefineMode::Thorough, handle, *scratch);
    benchmark::DoNotOptimize(code.context_map.data());
  }
}
BENCHMARK(BM_RefineThorough)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
