// Throughput of the LZ77 match search, the stream code build and the token
// writer on a repetitive token stream.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bit_writer.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/write.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Builds exactly n tokens from a fixed seed, so runs are comparable. About three steps in four
// copy 60 tokens of the pattern and the rest add one random token, which leaves well under one
// token in a hundred outside a copy.
std::vector<Token> bench_tokens(size_t n) {
  std::mt19937 rng(1);
  std::vector<Token> pattern;
  for (int i = 0; i < 500; ++i) pattern.push_back(Token(rng() % 8, rng() % 400));
  std::vector<Token> t;
  while (t.size() < n) {
    if (rng() % 4 == 0) {
      t.push_back(Token(rng() % 8, rng() % 2000));
    } else {
      const size_t start = rng() % 400;
      // The start is at most 399, so a copy ends by index 458 and stays inside the 500-token
      // pattern. The size test cuts the last copy short at n.
      for (size_t i = start; i < start + 60 && t.size() < n; ++i) t.push_back(pattern[i]);
    }
  }
  return t;
}

void BM_MatchSearch(benchmark::State& state) {
  const std::vector<Token> t = bench_tokens(size_t(state.range(0)));
  // These work buffers live outside the loop and are handed to each search again, so memory they
  // have gained can be reused.
  std::vector<uint32_t> samples, table;
  std::vector<Lz77Token> trial;
  StreamCoderScratch cost;
  std::vector<HuffmanNode> nodes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lz77_compress_wide_tokens(t.data(), t.size(), 8, SpeedTier::Medium, samples, table,
                                                       trial, cost, nodes, false, 0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MatchSearch)->Arg(1 << 16)->Arg(1 << 20);

void BM_BuildAndEmit(benchmark::State& state) {
  const std::vector<Token> t = bench_tokens(size_t(state.range(0)));
  std::vector<Lz77Token> runs;
  // Converted before the loop, so only the code build and the writing are timed.
  tokens_to_lz77_runs(t.data(), t.size(), runs);
  auto scratch = worker_scratch_new(false);
  const std::span<const Lz77Token> one(runs);
  for (auto _ : state) {
    EntropyCodeView view;
    entropy_code_token_streams(view, false, StreamList<Lz77Token>(&one, 1), {}, 8, 64, true, false, nullptr,
                               scratch->part<StreamCoderScratch>(), scratch->part<StreamPrefixWorkArea>().nodes);
    BitWriter w;
    emit_token_stream(runs.data(), runs.size(), 0, 0, 8, view, 64, w);
    benchmark::DoNotOptimize(w.total);
  }
  // The rate counts source tokens, not entries of runs.
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildAndEmit)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace
}  // namespace trovex

