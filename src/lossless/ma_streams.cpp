/*
 * Finds cheap encodings for modular token streams, in two stages that callers run separately. One
 * turns raw streams into an ordered list of candidates by counting runs, comparing plain,
 * run-coded and match-searched estimates, and running the searches on a thread pool. The other
 * takes one stream with its tree, builds an entropy code, and writes a complete section only when
 * the estimate is close enough to the best so far. CandidateBest carries the lowest estimate and
 * the shortest written section between tries, and WorkerScratch supplies reusable working memory.
 * Templates hold the logic, and the exported functions fix the token type.
 */
#include "lossless/ma_streams.h"

#include <algorithm>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/histogram.h"
#include "frame/modular.h"
#include "lossless/encoder.h"
#include "lossless/lz77/write.h"
#include "lossless/tree.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Group-stream candidates

namespace {

// Selects the header in front of the stream. Global writes the optional prefix and three flag bits
// and needs a non-null transform, since it is dereferenced without a test; Local writes one flag
// bit and accepts null.
enum class Layout { Global, Local };

// Steps 3 to 8 of every candidate writer: build, estimate, maybe write.
template <class T, class Build, class Estimate, class Emit>
void try_candidate(std::span<const T> stream, uint64_t tail_count, uint32_t tail_context, const CandidateTree& tree,
                   uint32_t min_symbol, const WeightedPredictorParams& wp, WorkerScratch& scratch,
                   CandidateBest& best, Layout layout, const BitWriter* prefix, const SourceTransform* transform,
                   Build&& build, Estimate&& estimate, Emit&& emit) {
  StreamCoderScratch& coder = scratch.part<StreamCoderScratch>();
  const std::span<const T> one[1] = {stream};
  // The tail travels as a count and a context, apart from the stream. The build step receives it
  // here and the emit lambdas capture it, while the estimate sees only the stream and the code.
  const ConstantTail tails[1] = {{tail_count, tail_context}};
  EntropyCodeView code;
  build(code, StreamList<T>(one, 1), std::span<const ConstantTail>(tails, 1), coder);
  const double e = estimate(StreamList<T>(one, 1), code);
  // Estimates are not exact sizes, so a candidate slightly above the best is still written and
  // measured. With a best of 10000, an estimate of 10040 goes on and 10060 is dropped before any
  // bits are written.
  if (e >= 1.005 * best.estimate) return;
  // Taking the minimum stops the threshold from creeping upwards through a series of candidates
  // that each land just inside the margin. The estimate is lowered even if the section then loses
  // on real size, so the stored estimate and section can come from different candidates.
  best.estimate = std::min(best.estimate, e);

  BitWriter w;
  if (layout == Layout::Global) {
    if (prefix != nullptr) bit_writer_append(w, *prefix);
    w.write_bits(1, 1);  // LF channel dequantisation: all default
    w.write_bits(1, 0);  // no global tree
    w.write_bits(1, 0);  // the stream has its own tree
  } else {
    w.write_bits(1, 0);  // the group has its own tree
  }
  write_wp_header(wp, w);
  if (layout == Layout::Global) {
    // Kind 1 carries both palette parameters; for other kinds the writer gets the channel count
    // and param_a and decides what to state.
    if (transform->kind == 1) {
      write_palette_transform(transform->param_a, transform->param_b, w);
    } else {
      write_optional_rct_transform(transform->channel_count, transform->param_a, w);
    }
  } else if (transform != nullptr && transform->kind == 1) {
    // A group with its own palette states it in its own header.
    write_palette_transform(transform->param_a, transform->param_b, w);
  } else {
    // Reached with no transform, or with one whose kind is not 1. In the second case this header
    // says nothing about it.
    w.write_bits(2, 0);
  }
  // The tree and the code have to precede the tokens, because emit writes the tokens with this
  // same code.
  build_and_write_entropy_code(tree.tokens.data(), tree.tokens.size(), code, min_symbol, scratch, w);
  emit(stream, code, w);
  w.zero_pad_to_byte();
  // Sizes are compared after padding, so savings within the last byte do not count: 801 and 807
  // bits both become 808. On a tie the earlier section stays.
  if (best.section.has_value() && best.section->total <= w.total) return;
  best.section.emplace(std::move(w));
}

}  // namespace

// The one writer here that uses the Global layout and can hand a thread pool to the build and
// estimate steps. The stream must already be in Lz77Token form.
void try_lz77_group_stream(SpeedTier tier, std::span<const Lz77Token> stream, uint64_t tail_count,
                           uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                           const WeightedPredictorParams& wp, const BitWriter* prefix, const SourceTransform& transform,
                           ThreadPool* pool, size_t threads, WorkerScratch& scratch, CandidateBest& best) {
  const bool extra = speed_profile_flag(tier, SpeedFlag::EntropyExtraEffort);
  // Kept on the stack and passed by address only when a pool exists. That is enough because
  // try_candidate runs the lambdas before it returns.
  const EntropyPool handle{pool, std::max<size_t>(threads, 1)};
  // This part of the scratch is separate from the StreamCoderScratch that try_candidate fetches,
  // as both are in use during the build.
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  try_candidate<Lz77Token>(
      stream, tail_count, tail_context, tree, min_symbol, wp, scratch, best, Layout::Global, prefix, &transform,
      [&](EntropyCodeView& code, StreamList<Lz77Token> list, std::span<const ConstantTail> tails,
          StreamCoderScratch& coder) {
        entropy_code_token_streams(code, extra, list, tails, tree.num_contexts, min_symbol, true, true,
                                   pool != nullptr ? &handle : nullptr, coder, nodes);
      },
      [&](StreamList<Lz77Token> list, const EntropyCodeView& code) {
        return estimate_lz77_stream_bits(list, tree.num_contexts, code, min_symbol,
                                         pool != nullptr ? &handle : nullptr);
      },
      [&](std::span<const Lz77Token> s, const EntropyCodeView& code, BitWriter& w) {
        emit_token_stream(s.data(), s.size(), tail_count, tail_context, tree.num_contexts, code, min_symbol, w);
      });
}

// Local counterpart of try_lz77_group_stream: it has no prefix, passes a null pool handle to the
// build and estimate steps, and lets transform be null. The bits after the header come from the
// same emit call.
void try_lz77_local_group_stream(SpeedTier tier, std::span<const Lz77Token> stream, uint64_t tail_count,
                                 uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                                 const WeightedPredictorParams& wp, WorkerScratch& scratch, CandidateBest& best,
                                 const SourceTransform* transform) {
  const bool extra = speed_profile_flag(tier, SpeedFlag::EntropyExtraEffort);
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  try_candidate<Lz77Token>(
      stream, tail_count, tail_context, tree, min_symbol, wp, scratch, best, Layout::Local, nullptr, transform,
      [&](EntropyCodeView& code, StreamList<Lz77Token> list, std::span<const ConstantTail> tails,
          StreamCoderScratch& coder) {
        entropy_code_token_streams(code, extra, list, tails, tree.num_contexts, min_symbol, true, true, nullptr,
                                   coder, nodes);
      },
      [&](StreamList<Lz77Token> list, const EntropyCodeView& code) {
        return estimate_lz77_stream_bits(list, tree.num_contexts, code, min_symbol, nullptr);
      },
      [&](std::span<const Lz77Token> s, const EntropyCodeView& code, BitWriter& w) {
        emit_token_stream(s.data(), s.size(), tail_count, tail_context, tree.num_contexts, code, min_symbol, w);
      });
}

// Takes tokens that have not been through a match search. The build, estimate and emit calls
// belong together, since the last two read the code the first one fills, so replace them as a set.
void try_wide_local_group_stream(SpeedTier tier, std::span<const Token> stream, uint64_t tail_count,
                                 uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                                 const WeightedPredictorParams& wp, WorkerScratch& scratch, CandidateBest& best,
                                 const SourceTransform* transform) {
  const bool extra = speed_profile_flag(tier, SpeedFlag::EntropyExtraEffort);
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  try_candidate<Token>(
      stream, tail_count, tail_context, tree, min_symbol, wp, scratch, best, Layout::Local, nullptr, transform,
      [&](EntropyCodeView& code, StreamList<Token> list, std::span<const ConstantTail> tails,
          StreamCoderScratch& coder) {
        encode_streams_lz77_wide(code, extra, list, tails, tree.num_contexts, min_symbol, nullptr, coder, nodes);
      },
      [&](StreamList<Token> list, const EntropyCodeView& code) {
        return estimate_wide_stream_bits(list, tree.num_contexts, code, min_symbol, nullptr);
      },
      [&](std::span<const Token> s, const EntropyCodeView& code, BitWriter& w) {
        emit_wide_token_stream(s.data(), s.size(), tail_count, tail_context, tree.num_contexts, code, min_symbol, w);
      });
}

// Same sequence as try_wide_local_group_stream for packed tokens. All the local writers share one
// CandidateBest format, so results from different token types compete directly on padded size.
void try_packed_local_group_stream(SpeedTier tier, std::span<const PackedModularToken> stream, uint64_t tail_count,
                                   uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                                   const WeightedPredictorParams& wp, WorkerScratch& scratch, CandidateBest& best,
                                 const SourceTransform* transform) {
  const bool extra = speed_profile_flag(tier, SpeedFlag::EntropyExtraEffort);
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  try_candidate<PackedModularToken>(
      stream, tail_count, tail_context, tree, min_symbol, wp, scratch, best, Layout::Local, nullptr, transform,
      [&](EntropyCodeView& code, StreamList<PackedModularToken> list, std::span<const ConstantTail> tails,
          StreamCoderScratch& coder) {
        encode_streams_lz77(code, extra, list, tails, tree.num_contexts, min_symbol, nullptr, coder, nodes);
      },
      [&](StreamList<PackedModularToken> list, const EntropyCodeView& code) {
        return estimate_packed_stream_bits(list, tree.num_contexts, code, min_symbol, nullptr);
      },
      [&](std::span<const PackedModularToken> s, const EntropyCodeView& code, BitWriter& w) {
        emit_packed_token_stream(s.data(), s.size(), tail_count, tail_context, tree.num_contexts, code, min_symbol,
                                 w);
      });
}

// Borrows a match table for a single stream and returns it straight after the search, so a few
// tables can serve many streams. Whatever out held before is replaced.
void run_lz77_search_pooled(std::vector<Lz77Token>& out, const Lz77PooledJob<Token>& job, WorkerScratch& scratch) {
  PooledBuffer<Lz77MatchTable> table = buffer_pool_take(*job.tables);
  Lz77SearchScratch& s = scratch.part<Lz77SearchScratch>();
  out = lz77_compress_wide_tokens(job.tokens, job.count, job.num_contexts, job.tier, s.sample_table, *table, s.trial,
                                  scratch.part<StreamCoderScratch>(), s.prefix_nodes, true, size_t(job.capacity));
  buffer_pool_give_back(table);
}

// Packed tokens go to a different matcher, which receives the whole scratch and not selected parts
// of it. The table is borrowed and returned in the same way.
void run_lz77_matcher_pooled(std::vector<Lz77Token>& out, const Lz77PooledJob<PackedModularToken>& job,
                             WorkerScratch& scratch) {
  PooledBuffer<Lz77MatchTable> table = buffer_pool_take(*job.tables);
  out = find_lz77_matches(job.tokens, job.count, job.num_contexts, job.tier, *table, size_t(job.capacity), scratch);
  buffer_pool_give_back(table);
}

namespace {

// Returns the plain cost first and the run-coded cost second. One pass of accumulate fills both
// histogram sets, so the two figures describe exactly the same tokens.
template <class T, class Accumulate>
std::pair<double, double> histogram_costs(const T* tokens, size_t count, uint32_t h, uint32_t min_symbol,
                                          Accumulate&& accumulate) {
  // The distance context is the last histogram, at index h - 1. With h at 0 that index would wrap
  // to 4294967295.
  TROVEX_CHECK(h >= 1, "a histogram set holds the distance context");
  // Widening h before the multiplication keeps the size from wrapping in 32 bits. For h = 3 each
  // set has 387 zeroed counters.
  std::vector<uint32_t> plain(size_t(h) * 129, 0), run(size_t(h) * 129, 0);
  uint64_t plain_extra = 0, run_extra = 0;
  accumulate(tokens, count, h - 1, min_symbol, plain.data(), h, run.data(), h, plain_extra, run_extra);
  return {histogram_set_bits(plain.data(), h, plain_extra), histogram_set_bits(run.data(), h, run_extra)};
}

}  // namespace

std::pair<double, double> wide_token_histogram_costs(const Token* tokens, size_t count, uint32_t h,
                                                     uint32_t min_symbol) {
  return histogram_costs(tokens, count, h, min_symbol, accumulate_plain_and_run_histograms);
}

std::pair<double, double> packed_token_histogram_costs(const PackedModularToken* tokens, size_t count, uint32_t h,
                                                       uint32_t min_symbol) {
  return histogram_costs(tokens, count, h, min_symbol, accumulate_plain_and_run_histograms_packed);
}

// Writes the tree and the entropy code together, from learned tokens if given and otherwise from a
// fixed tree built out of the predictors. A learned span counts as given even when it is empty,
// and predictors and offsets are then ignored.
void write_tree_and_code_header(std::optional<std::span<const TreeToken>> learned, std::span<const uint32_t> predictors,
                                std::span<const int32_t> offsets, const EntropyCodeView& code, uint32_t min_symbol,
                                WorkerScratch& scratch, BitWriter& writer) {
  if (learned.has_value()) {
    build_and_write_entropy_code(learned->data(), learned->size(), code, min_symbol, scratch, writer);
    return;
  }
  std::vector<TreeToken> tokens = fixed_tree_for_kind(predictors);
  size_t remaining = offsets.size();
  for (TreeToken& t : tokens) {
    // Offsets are used from the back while tokens are visited from the front, so {5, -3} gives -3
    // to the first offset token and 5 to the second. Once the offsets run out, later tokens keep
    // the value they came with, and surplus offsets are dropped.
    if (t.context != TREE_CTX_OFFSET || remaining == 0) continue;
    const int32_t d = offsets[--remaining];
    // Zigzag mapping: 5 becomes 10 and -3 becomes 5. Adding 1 before negating keeps the lowest
    // int32 value in range, and it maps to 4294967295.
    t.value = d >= 0 ? 2u * uint32_t(d) : 2u * uint32_t(-(d + 1)) + 1u;
  }
  build_and_write_entropy_code(tokens.data(), tokens.size(), code, min_symbol, scratch, writer);
}

// ---------------------------------------------------------------------------
// LZ77 stream candidates

namespace {

// Yields one count per stream, in stream order, which search_streams relies on when it reads
// run_counts[i]. The counting function is picked at compile time from the token type.
template <class T>
std::vector<uint64_t> count_runs_parallel(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                          const std::vector<std::vector<T>>& streams) {
  return parallel_map_vec_slots(&pool, std::max<size_t>(threads, 1), scratch, streams.size(),
                                [&](size_t i, WorkerScratch&) {
                                  if constexpr (std::is_same_v<T, Token>) {
                                    return run_token_count(streams[i].data(), streams[i].size());
                                  } else {
                                    return run_token_count_packed(streams[i].data(), streams[i].size());
                                  }
                                });
}

template <class T>
std::vector<std::vector<Lz77Token>> search_streams(SpeedTier tier, const std::vector<std::vector<T>>& streams,
                                                   uint32_t distance_context, std::span<const uint64_t> run_counts,
                                                   ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  // Surplus counts are tolerated, but a short list would be read past its end inside the workers.
  TROVEX_CHECK(run_counts.size() >= streams.size(), "one run count per stream");
  const bool limited = speed_profile_flag(tier, SpeedFlag::LzMatchSearch);
  const size_t t = std::max<size_t>(threads, 1);
  // With the flag set, at most 8 participants take part, so 16 threads lead to 8 match tables and
  // not 16. The table count equals the participant limit because each task holds one table while
  // it searches.
  const size_t participants = limited ? std::min<size_t>(t, 8) : t;
  BufferPool<Lz77MatchTable> tables{std::vector<Lz77MatchTable>(participants)};
  // Each task fills only the slot with its own index, so no lock is needed and the results keep
  // stream order whatever order they finish in. The optional tells a slot that was never filled
  // from a search that produced no tokens.
  std::vector<std::optional<std::vector<Lz77Token>>> slots(streams.size());
  parallel_for(pool, threads, scratch, streams.size(), participants, [&](size_t i, WorkerScratch& s) {
    std::vector<Lz77Token> out;
    // The stream's run count becomes the job's capacity, which both search functions receive.
    Lz77PooledJob<T> job{&tables, streams[i].data(), streams[i].size(), distance_context, tier, run_counts[i]};
    if constexpr (std::is_same_v<T, Token>) {
      run_lz77_search_pooled(out, job, s);
    } else {
      run_lz77_matcher_pooled(out, job, s);
    }
    slots[i].emplace(std::move(out));
  });
  std::vector<std::vector<Lz77Token>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    TROVEX_CHECK(slot.has_value(), "every search slot is filled");
    out.push_back(std::move(*slot));
  }
  return out;
}

// The spans only borrow, so they must not be used once the token vectors are moved or freed.
template <class T>
std::vector<std::span<const T>> spans_of(const std::vector<std::vector<T>>& streams) {
  return std::vector<std::span<const T>>(streams.begin(), streams.end());
}

// Consumes the input streams and returns one to three candidate sets. Order matters: where the
// plain and searched sets are both estimated, the cheaper comes first, and the optional set priced
// at the caller's tier is always last. The distance context is used only by the search,
// num_contexts by the estimates and the pricing.
template <class T>
std::vector<StreamSetCandidate<T>> candidates(SpeedTier tier, std::vector<std::vector<T>>&& streams,
                                              uint32_t distance_context, uint32_t num_contexts, uint32_t min_symbol,
                                              double run_factor, ThreadPool& pool, size_t threads,
                                              WorkerScratch& scratch) {
  // The plain and run-coded estimates of the input streams, worked out once.
  std::optional<std::pair<double, double>> plain_and_run_bits;
  // The first call has to happen while streams still holds its tokens. Later calls return the
  // stored pair, so the estimate is not repeated when both the early pricing and the branch below
  // need it.
  auto plain_and_run = [&]() {
    if (!plain_and_run_bits) {
      const std::vector<std::span<const T>> spans = spans_of(streams);
      if constexpr (std::is_same_v<T, Token>) {
        plain_and_run_bits = estimate_plain_and_run_bits_wide(spans, num_contexts, min_symbol, &pool, threads, scratch);
      } else {
        plain_and_run_bits =
            estimate_plain_and_run_bits_packed(spans, num_contexts, min_symbol, &pool, threads, scratch);
      }
    }
    return *plain_and_run_bits;
  };
  // The tier is a parameter because one caller below passes the function's own tier and the other
  // passes Slow. The baseline is the plain estimate in both cases.
  auto price = [&](SpeedTier t, double baseline) {
    const std::vector<std::span<const T>> spans = spans_of(streams);
    if constexpr (std::is_same_v<T, Token>) {
      return price_lz77_streams(t, spans, num_contexts, min_symbol, baseline, pool, threads, scratch);
    } else {
      return price_lz77_streams_packed(t, spans, num_contexts, min_symbol, baseline, pool, threads, scratch);
    }
  };
  auto search = [&](const std::vector<uint64_t>& runs) {
    if constexpr (std::is_same_v<T, Token>) {
      return search_lz77_streams_wide(tier, streams, distance_context, runs, pool, threads, scratch);
    } else {
      return search_lz77_streams_packed(tier, streams, distance_context, runs, pool, threads, scratch);
    }
  };
  // Kind 1 marks a set whose tokens are in lz77. Sets that hold the input tokens in plain keep the
  // default kind.
  auto lz77_candidate = [](std::vector<std::vector<Lz77Token>>&& s) {
    StreamSetCandidate<T> c;
    c.kind = 1;
    c.lz77 = std::move(s);
    return c;
  };

  // Worked out before the branches because they move or clear the streams, though it is only
  // appended at the end. It stays empty if the flag is off or the pricing returns nothing.
  std::optional<ParsedStreams> top;
  if (speed_profile_flag(tier, SpeedFlag::WideLz77Pricing)) top = price(tier, plain_and_run().first);

  uint64_t total = 0;
  for (const auto& s : streams) total += s.size();
  const std::vector<uint64_t> runs = count_run_tokens_parallel(pool, threads, scratch, streams);
  uint64_t run_sum = 0;
  for (uint64_t r : runs) run_sum += r;

  std::vector<StreamSetCandidate<T>> out;
  // When the run counts add up to nearly the full token count, the match search is used without
  // weighing it against the input. Of 1000 tokens, a sum of 985 takes this path and 970 does not.
  // The plain input is then not offered at all. Empty input also lands here, since 0 >= 0 holds.
  if (double(run_sum) >= 0.98 * double(total)) {
    out.push_back(lz77_candidate(search(runs)));
    // The searched candidate owns its tokens, so the input memory can be released at once.
    streams.clear();
  } else {
    const auto [plain_bits, run_bits] = plain_and_run();
    // A run-coded estimate well above the plain one rules out the match search. With 1000 plain
    // bits and a factor of 1.1, 1200 run bits go to pricing instead, while 1050 still get the
    // search.
    if (run_bits > run_factor * plain_bits) {
      // Pricing reads the streams, so it must finish before they are moved into the plain
      // candidate below.
      std::optional<ParsedStreams> priced = price(SpeedTier::Slow, plain_bits);
      StreamSetCandidate<T> input;
      input.plain = std::move(streams);
      out.push_back(std::move(input));
      // Pricing may return nothing, in which case the plain input is the only candidate from this
      // branch.
      if (priced) out.push_back(lz77_candidate(std::move(*priced)));
    } else {
      std::vector<std::vector<Lz77Token>> searched = search(runs);
      // These spans point into searched, so the estimate has to be complete before searched is
      // moved into a candidate.
      const std::vector<std::span<const Lz77Token>> spans(searched.begin(), searched.end());
      const double lz77_bits = estimate_lz77_streams_bits(spans, num_contexts, min_symbol, &pool, threads, scratch);
      StreamSetCandidate<T> input;
      input.plain = std::move(streams);
      // Both sets are kept and the estimates only decide their order. The comparison is strict, so
      // a tie puts the plain input first.
      if (plain_bits > lz77_bits) {
        out.push_back(lz77_candidate(std::move(searched)));
        out.push_back(std::move(input));
      } else {
        out.push_back(std::move(input));
        out.push_back(lz77_candidate(std::move(searched)));
      }
    }
  }
  // Appended last even if its cost is lower, so the position in the list is not a full ranking by
  // size.
  if (top) out.push_back(lz77_candidate(std::move(*top)));
  return out;
}

}  // namespace

std::vector<uint64_t> count_run_tokens_parallel(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                                const std::vector<std::vector<Token>>& streams) {
  return count_runs_parallel(pool, threads, scratch, streams);
}
std::vector<uint64_t> count_run_tokens_parallel(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                                const std::vector<std::vector<PackedModularToken>>& streams) {
  return count_runs_parallel(pool, threads, scratch, streams);
}

// For plain tokens each task runs run_lz77_search_pooled. run_counts must hold at least one entry
// per stream, normally the output of count_run_tokens_parallel for the same streams.
std::vector<std::vector<Lz77Token>> search_lz77_streams_wide(SpeedTier tier,
                                                             const std::vector<std::vector<Token>>& streams,
                                                             uint32_t distance_context,
                                                             std::span<const uint64_t> run_counts, ThreadPool& pool,
                                                             size_t threads, WorkerScratch& scratch) {
  return search_streams(tier, streams, distance_context, run_counts, pool, threads, scratch);
}
// For packed tokens each task runs run_lz77_matcher_pooled instead; participant limit, table
// sharing and result order are the same.
std::vector<std::vector<Lz77Token>> search_lz77_streams_packed(
    SpeedTier tier, const std::vector<std::vector<PackedModularToken>>& streams, uint32_t distance_context,
    std::span<const uint64_t> run_counts, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  return search_streams(tier, streams, distance_context, run_counts, pool, threads, scratch);
}

// The streams are taken over, so the caller must not expect its tokens to be there afterwards. A
// larger run_factor lets more inputs through to the match search.
std::vector<StreamSetCandidate<Token>> lz77_candidates_wide(SpeedTier tier, std::vector<std::vector<Token>>&& streams,
                                                            uint32_t distance_context, uint32_t num_contexts,
                                                            uint32_t min_symbol, double run_factor, ThreadPool& pool,
                                                            size_t threads, WorkerScratch& scratch) {
  return candidates(tier, std::move(streams), distance_context, num_contexts, min_symbol, run_factor, pool, threads,
                    scratch);
}

// Gives packed input the same decisions and candidate order. Sets of kind 1 hold Lz77Token streams
// here too, so only the plain set depends on the input token type.
std::vector<StreamSetCandidate<PackedModularToken>> lz77_candidates_packed(
    SpeedTier tier, std::vector<std::vector<PackedModularToken>>&& streams, uint32_t distance_context,
    uint32_t num_contexts, uint32_t min_symbol, double run_factor, ThreadPool& pool, size_t threads,
    WorkerScratch& scratch) {
  return candidates(tier, std::move(streams), distance_context, num_contexts, min_symbol, run_factor, pool, threads,
                    scratch);
}

}  // namespace trovex
