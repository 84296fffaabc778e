#include "lossless/lz77/lz77.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "check.h"
#include "entropy/hybrid_uint.h"
#include "entropy/prefix_code.h"
#include "kernels.h"
#include "lossless/lz77/entropy.h"
#include "worker_scratch.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Run coding

TokenRunBuilder token_run_builder_with_capacity(size_t capacity) {
  TokenRunBuilder b;
  b.output.reserve(capacity);
  return b;
}

namespace {

// Emits the positions 1 .. run_length - 1 of a run of at least four values
// as copies of distance 1 of at most LZ77_WINDOW positions; a remainder of
// one or two positions after full copies becomes literals. `context_at(k)`
// gives the context of the copy that starts at position 1 + k * LZ77_WINDOW,
// `tail_context(j)` the context of position run_length - 1 - j.
template <class Out, class CopyContext, class TailContext>
void emit_run_copies(Out& out, uint64_t run_length, uint32_t value, CopyContext&& context_at,
                     TailContext&& tail_context) {
  const uint64_t covered = run_length - 1;
  const uint64_t full = covered / LZ77_WINDOW;
  const uint64_t rest = covered % LZ77_WINDOW;
  for (uint64_t k = 0; k < full; ++k) out.push_back({context_at(k), LZ77_WINDOW - LZ77_MIN_LENGTH, 1});
  if (rest >= LZ77_MIN_LENGTH) {
    out.push_back({context_at(full), uint32_t(rest - LZ77_MIN_LENGTH), 1});
  } else {
    for (uint64_t j = rest; j-- > 0;) out.push_back({tail_context(j), value, 0});
  }
}

}  // namespace

void flush_run_tokens(TokenRunBuilder& b) {
  if (!b.pending) return;
  b.pending = false;
  b.output.push_back({b.first_context, b.run_value, 0});
  if (b.run_length >= 4) {
    emit_run_copies(
        b.output, b.run_length, b.run_value,
        [&](uint64_t k) { return k == 0 ? b.repeat_contexts[0] : b.chunk_contexts[k - 1]; },
        [&](uint64_t j) { return b.last_contexts[1 - j]; });
  } else {
    for (uint64_t j = 0; j + 1 < b.run_length; ++j) b.output.push_back({b.repeat_contexts[j], b.run_value, 0});
  }
  b.run_length = 0;
  b.chunk_contexts.clear();
}

namespace {

// Hands each token to a visitor, for a run form that is read and not kept.
template <class Visit>
struct VisitingSink {
  Visit& visit;
  void push_back(const Lz77Token& t) { visit(t); }
};

template <class Out, class Read>
void to_runs(size_t count, Out& out, Read&& read) {
  size_t j = 0;
  while (j < count) {
    const Token first = read(j);
    size_t k = j;
    while (k + 1 < count && read(k + 1).value == first.value) ++k;
    out.push_back({first.context, first.value, 0});
    if (k - j >= 3) {
      emit_run_copies(
          out, k - j + 1, first.value, [&](uint64_t c) { return read(j + 1 + c * LZ77_WINDOW).context; },
          [&](uint64_t t) { return read(k - t).context; });
      j = k + 1;
    } else {
      ++j;
    }
  }
}

template <class Read>
uint64_t count_runs(size_t count, Read&& read) {
  uint64_t total = 0;
  size_t j = 0;
  while (j < count) {
    size_t k = j;
    while (k + 1 < count && read(k + 1) == read(j)) ++k;
    const uint64_t c = k - j + 1;
    total += c < 4 ? c : 2;
    j = k + 1;
  }
  return total;
}

}  // namespace

void tokens_to_lz77_runs(const Token* tokens, size_t count, std::vector<Lz77Token>& out) {
  to_runs(count, out, [&](size_t i) { return tokens[i]; });
}

std::vector<Lz77Token> packed_tokens_to_lz77_runs(const PackedModularToken* tokens, size_t count, size_t capacity) {
  std::vector<Lz77Token> out;
  out.reserve(capacity);
  to_runs(count, out, [&](size_t i) { return unpack_modular_token(tokens[i]); });
  return out;
}

std::vector<Lz77Token> concat_streams_as_lz77_runs(std::vector<std::vector<Token>>&& lists) {
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  std::vector<Lz77Token> out;
  out.reserve(std::min<size_t>(total, 16384));
  for (auto& l : lists) {
    tokens_to_lz77_runs(l.data(), l.size(), out);
    std::vector<Token>().swap(l);
  }
  lists.clear();
  return out;
}

uint64_t run_token_count(const Token* tokens, size_t count) {
  return count_runs(count, [&](size_t i) { return tokens[i].value; });
}

uint64_t run_token_count_packed(const PackedModularToken* tokens, size_t count) {
  return count_runs(count, [&](size_t i) { return packed_token_value(tokens[i]); });
}

// ---------------------------------------------------------------------------
// Cost estimate

namespace {

// The estimate of the tokens that `for_each` hands, in two passes over them.
template <class ForEach>
uint64_t estimate_cost(ForEach&& for_each, uint32_t num_contexts, StreamCoderScratch& cost,
                       std::vector<HuffmanNode>& nodes) {
  TROVEX_CHECK(num_contexts + 1 <= LZ77_MAX_CONTEXTS, "assertion failed: num_contexts <= LZ77_MAX_CONTEXTS");
  const size_t n = size_t(num_contexts) + 1;
  if (cost.histograms.size() < n) cost.histograms.resize(n);
  if (cost.prefix_codes.size() < n) cost.prefix_codes.resize(n);
  for (size_t i = 0; i < n; ++i) cost.histograms[i].clear();
  auto add = [&](uint32_t context, uint32_t symbol) {
    TROVEX_CHECK(context < n, "token context within the estimate's histograms");
    TROVEX_CHECK(symbol < ALPHABET_SIZE, "token symbol below 128");
    ++cost.histograms[context].counts[symbol];
    ++cost.histograms[context].total;
  };
  for_each([&](const Lz77Token& t) {
    if (t.is_copy()) {
      add(t.context, 64 + copy_length_split(t.value).token);
      add(num_contexts, hybrid_uint_encode_default(t.distance_symbol).token);
    } else {
      add(t.context, hybrid_uint_encode_default(t.value).token);
    }
  });
  build_stream_prefix_codes(std::span<const TokenHistogram>(cost.histograms.data(), n),
                            std::span<PrefixCode>(cost.prefix_codes.data(), n), nodes);
  uint64_t bits = 0;
  for_each([&](const Lz77Token& t) {
    if (t.is_copy()) {
      const HybridUintToken len = copy_length_split(t.value);
      const HybridUintToken d = hybrid_uint_encode_default(t.distance_symbol);
      bits += cost.prefix_codes[t.context].depth[64 + len.token] + len.nbits +
              cost.prefix_codes[num_contexts].depth[d.token] + d.nbits;
    } else {
      const HybridUintToken v = hybrid_uint_encode_default(t.value);
      bits += cost.prefix_codes[t.context].depth[v.token] + v.nbits;
    }
  });
  return bits;
}

}  // namespace

uint64_t estimate_lz77_token_cost(const Lz77Token* tokens, size_t count, uint32_t num_contexts,
                                  StreamCoderScratch& cost, std::vector<HuffmanNode>& nodes) {
  return estimate_cost(
      [&](auto&& visit) {
        for (size_t i = 0; i < count; ++i) visit(tokens[i]);
      },
      num_contexts, cost, nodes);
}

// ---------------------------------------------------------------------------
// Match search

namespace {

inline uint32_t window_hash(const uint32_t* values, size_t n) {
  uint32_t h = 0x9E3779B9u;
  for (size_t i = 0; i < n; ++i) {
    uint32_t k = values[i] * 0x85EBCA6Bu;
    k = (k << 13) | (k >> 19);
    h = (k ^ h) * 0xC2B2AE35u;
  }
  return h;
}

// Reads of one token form.
struct WideForm {
  const Token* t;
  uint32_t value(size_t i) const { return t[i].value; }
  uint32_t context(size_t i) const { return t[i].context; }
  size_t match(size_t p, size_t i, size_t limit, const KernelTable& k) const {
    return k.match_length(t + p, limit, t + i, limit);
  }
  std::vector<Lz77Token> runs(size_t count, size_t capacity) const {
    std::vector<Lz77Token> out;
    out.reserve(capacity);
    tokens_to_lz77_runs(t, count, out);
    return out;
  }
  template <class Visit>
  void visit_runs(size_t count, Visit&& visit) const {
    VisitingSink<Visit> sink{visit};
    to_runs(count, sink, [&](size_t i) { return t[i]; });
  }
};

struct PackedForm {
  const PackedModularToken* t;
  uint32_t value(size_t i) const { return packed_token_value(t[i]); }
  uint32_t context(size_t i) const { return packed_token_context(t[i]); }
  size_t match(size_t p, size_t i, size_t limit, const KernelTable& k) const {
    return k.match_length_packed(t + p, limit, t + i, limit);
  }
  std::vector<Lz77Token> runs(size_t count, size_t capacity) const {
    return packed_tokens_to_lz77_runs(t, count, capacity);
  }
  template <class Visit>
  void visit_runs(size_t count, Visit&& visit) const {
    VisitingSink<Visit> sink{visit};
    to_runs(count, sink, [&](size_t i) { return unpack_modular_token(t[i]); });
  }
};

template <class Form>
uint32_t hash_at(const Form& f, size_t i, size_t count) {
  uint32_t v[3];
  const size_t n = std::min<size_t>(3, count - i);
  for (size_t j = 0; j < n; ++j) v[j] = f.value(i + j);
  return window_hash(v, n);
}

// Whether sampling says a search can pay off (count >= 256).
template <class Form>
bool sampling_finds_repeats(const Form& f, size_t count, std::vector<uint32_t>& table) {
  if (table.size() < LZ77_SAMPLE_TABLE_SIZE) table.resize(LZ77_SAMPLE_TABLE_SIZE);
  std::fill(table.begin(), table.end(), 0u);
  const size_t stride = (count + LZ77_MAX_SAMPLES - 1) / LZ77_MAX_SAMPLES;
  const size_t samples = (count - 2 + stride - 1) / stride;
  size_t repeats = 0;
  for (size_t s = 0; s < samples; ++s) {
    const uint32_t h = hash_at(f, s * stride, count) | 1u;
    uint32_t& slot = table[h & (LZ77_SAMPLE_TABLE_SIZE - 1)];
    if (slot == h) ++repeats;
    slot = h;
  }
  return 20 * repeats >= samples;
}

// The trial buffer a worker keeps between searches: larger ones are released
// after the search that needed them, so that one long stream does not leave
// its parse's memory with the worker for the rest of the encode.
constexpr size_t KEPT_TRIAL_TOKENS = 16384;

void release_large_trial(std::vector<Lz77Token>& trial) {
  if (trial.capacity() > KEPT_TRIAL_TOKENS) std::vector<Lz77Token>().swap(trial);
}

// The trial's tokens as the result. Its storage goes with them when it is not
// much larger than they need (it was reserved for this stream); otherwise they
// are copied out and the storage stays with the worker, or is released.
std::vector<Lz77Token> take_trial(std::vector<Lz77Token>& trial) {
  if (trial.capacity() - trial.size() <= trial.size() / 4 + 1024) return std::exchange(trial, {});
  std::vector<Lz77Token> out(trial.begin(), trial.end());
  release_large_trial(trial);
  return out;
}

// The table of this thread's searches for callers that bring none.
thread_local Lz77MatchTable thread_table;

// The table's parts. A bucket's head holds its newest position plus one (0
// for none) and each position's link the head its bucket had before it: a
// bucket's candidates are the first LZ77_BUCKET_SLOTS positions of its chain,
// newest first. Only the window's positions keep their links (the link of p
// is at p % LZ77_WINDOW): the position that takes p's place comes only after
// every search position within reach of p, so the table's pages are those of
// the heads a search reaches and of as many links as the stream has
// positions, at most the window. The heads are cleared a chunk of 64 at a
// time, when a search first reaches one (its chunk's generation is not the
// search's), so that a search of a short stream touches few of them; a link
// is read only through a head of the current search.
constexpr size_t LINKS = LZ77_BUCKET_COUNT;
constexpr size_t HEAD_CHUNK_SHIFT = 6;
constexpr size_t CHUNK_GENERATIONS = LINKS + LZ77_WINDOW;
constexpr size_t GENERATION = CHUNK_GENERATIONS + (LZ77_BUCKET_COUNT >> HEAD_CHUNK_SHIFT);
constexpr uint32_t LAST_GENERATION = 65535;
static_assert(GENERATION + 1 == LZ77_MATCH_TABLE_SIZE, "the generation ends the table");

// Bucket b's head, its chunk of heads cleared first if this search has not yet.
inline uint32_t& bucket_head(uint32_t* table, uint32_t b, uint32_t generation) {
  uint32_t& stamp = table[CHUNK_GENERATIONS + (b >> HEAD_CHUNK_SHIFT)];
  if (stamp != generation) {
    std::fill_n(table + (size_t(b >> HEAD_CHUNK_SHIFT) << HEAD_CHUNK_SHIFT), size_t{1} << HEAD_CHUNK_SHIFT, 0u);
    stamp = generation;
  }
  return table[b];
}

// Where a search finds its table: a caller's table of the search's size, a
// caller's table made on first use, or else the thread's own.
struct TableSource {
  std::vector<uint32_t>* sized = nullptr;
  Lz77MatchTable* made = nullptr;

  uint32_t* cells() const {
    if (made != nullptr) return made->cells();
    if (sized != nullptr && sized->size() >= LZ77_MATCH_TABLE_SIZE) return sized->data();
    return thread_table.cells();
  }
};

template <class Form>
std::vector<Lz77Token> search(const Form& f, size_t count, uint32_t num_contexts, SpeedTier tier,
                              std::vector<uint32_t>& sample_table, const TableSource& given_table,
                              std::vector<Lz77Token>& trial, StreamCoderScratch& cost,
                              std::vector<HuffmanNode>& nodes, size_t run_capacity) {
  if (!speed_profile_flag(tier, SpeedFlag::LzMatchSearch)) return f.runs(count, run_capacity);
  if (count >= 256 && !sampling_finds_repeats(f, count, sample_table)) return f.runs(count, run_capacity);

  // The run form is only counted and estimated here: it is made once the
  // trial has lost and its buffer has gone, so that the two are never held
  // at once.
  size_t run_tokens = 0;
  f.visit_runs(count, [&](const Lz77Token&) { ++run_tokens; });
  const size_t budget = 98 * run_tokens / 100;
  // The trial stops at budget + 1 tokens: room for all of them is reserved
  // at once, so that it never grows by copying (its pages are only touched as
  // tokens are written).
  const size_t room = std::min(budget + 1, count);
  trial.clear();
  if (trial.capacity() < room) {
    std::vector<Lz77Token>().swap(trial);
    trial.reserve(room);
  }

  // A caller that brings no table of its own (a fresh one per call costs
  // megabytes of page faults) uses this thread's, kept between calls until
  // released; the generation stamps make earlier contents harmless.
  uint32_t* table = given_table.cells();
  uint32_t generation = table[GENERATION] + 1;
  if (generation > LAST_GENERATION) {
    // Every chunk of heads is cleared again when reached.
    std::fill_n(table + CHUNK_GENERATIONS, LZ77_BUCKET_COUNT >> HEAD_CHUNK_SHIFT, 0u);
    generation = 1;
  }
  table[GENERATION] = generation;
  const KernelTable& table_of_kernels = kernels();

  auto insert = [&](size_t p) {
    uint32_t& head = bucket_head(table, hash_at(f, p, count) & (LZ77_BUCKET_COUNT - 1), generation);
    table[LINKS + (p & (LZ77_WINDOW - 1))] = head;
    head = uint32_t(p + 1);
  };

  size_t i = 0;
  while (i < count) {
    size_t best_len = 0, best_dist = 0;
    if (i + 3 <= count) {
      uint32_t entry = bucket_head(table, hash_at(f, i, count) & (LZ77_BUCKET_COUNT - 1), generation);
      const size_t limit = std::min<size_t>(count - i, LZ77_WINDOW);
      const uint32_t vi = f.value(i);
      for (size_t c = 0; c < LZ77_BUCKET_SLOTS && entry != 0; ++c) {
        const size_t p = entry - 1;
        const size_t d = i - p;
        if (d > LZ77_WINDOW) break;
        entry = table[LINKS + (p & (LZ77_WINDOW - 1))];
        if (f.value(p) != vi) continue;
        if (best_len > 0 && f.value(p + best_len) != f.value(i + best_len)) continue;
        const size_t len = 1 + f.match(p + 1, i + 1, limit - 1, table_of_kernels);
        if (len > best_len) {
          best_len = len;
          best_dist = d;
        }
        if (len == limit) break;
      }
    }
    const size_t min_len = best_dist <= 16 ? 4 : 5;
    if (best_len >= min_len) {
      trial.push_back({f.context(i), uint32_t(best_len - LZ77_MIN_LENGTH), lz77_distance_symbol(uint32_t(best_dist))});
      for (size_t p = i; p < i + best_len; ++p) insert(p);
      i += best_len;
    } else {
      trial.push_back({f.context(i), f.value(i), 0});
      insert(i);
      ++i;
    }
    if (trial.size() > budget) {
      release_large_trial(trial);
      return f.runs(count, run_capacity);
    }
  }
  const uint64_t c_lz = estimate_lz77_token_cost(trial.data(), trial.size(), num_contexts, cost, nodes);
  const uint64_t c_run = estimate_cost([&](auto&& visit) { f.visit_runs(count, visit); }, num_contexts, cost, nodes);
  if (100 * c_lz <= 98 * c_run) return take_trial(trial);
  release_large_trial(trial);
  return f.runs(count, run_capacity);
}

}  // namespace

std::vector<Lz77Token> lz77_compress_wide_tokens(const Token* tokens, size_t count, uint32_t num_contexts,
                                                 SpeedTier tier, std::vector<uint32_t>& sample_table,
                                                 std::vector<uint32_t>& match_table, std::vector<Lz77Token>& trial,
                                                 StreamCoderScratch& cost, std::vector<HuffmanNode>& nodes,
                                                 bool use_capacity, size_t capacity) {
  const size_t run_capacity = use_capacity ? capacity : std::min<size_t>(count, 16384);
  return search(WideForm{tokens}, count, num_contexts, tier, sample_table, TableSource{&match_table, nullptr}, trial,
                cost, nodes, run_capacity);
}

std::vector<Lz77Token> lz77_compress_wide_tokens(const Token* tokens, size_t count, uint32_t num_contexts,
                                                 SpeedTier tier, std::vector<uint32_t>& sample_table,
                                                 Lz77MatchTable& match_table, std::vector<Lz77Token>& trial,
                                                 StreamCoderScratch& cost, std::vector<HuffmanNode>& nodes,
                                                 bool use_capacity, size_t capacity) {
  const size_t run_capacity = use_capacity ? capacity : std::min<size_t>(count, 16384);
  return search(WideForm{tokens}, count, num_contexts, tier, sample_table, TableSource{nullptr, &match_table}, trial,
                cost, nodes, run_capacity);
}

// Only the generations start cleared (the heads are cleared a chunk at a time
// as searches reach them): a link is read only after the current generation
// wrote it, so the rest may hold anything and its pages are touched only
// where a search writes.
uint32_t* Lz77MatchTable::cells() {
  if (!cells_) {
    cells_.reset(new uint32_t[LZ77_MATCH_TABLE_SIZE]);
    std::fill_n(cells_.get() + CHUNK_GENERATIONS, LZ77_BUCKET_COUNT >> HEAD_CHUNK_SHIFT, 0u);
    cells_[GENERATION] = 0;
  }
  return cells_.get();
}

void release_thread_lz77_table() { thread_table = Lz77MatchTable(); }

std::vector<Lz77Token> find_lz77_matches(const PackedModularToken* tokens, size_t count, uint32_t num_contexts,
                                         SpeedTier tier, Lz77MatchTable& match_table, size_t capacity,
                                         WorkerScratch& scratch) {
  Lz77SearchScratch& s = scratch.part<Lz77SearchScratch>();
  return search(PackedForm{tokens}, count, num_contexts, tier, s.sample_table, TableSource{nullptr, &match_table},
                s.trial, scratch.part<StreamCoderScratch>(), s.prefix_nodes, capacity);
}

// ---------------------------------------------------------------------------
// Plain and run-coded histograms

namespace {

template <class Read>
void accumulate_plain_and_run(size_t count, Read&& read, uint32_t distance_context, uint32_t min_symbol,
                              uint32_t* plain, size_t n_plain, uint32_t* run, size_t n_run, uint64_t& plain_extra,
                              uint64_t& run_extra) {
  auto add = [](uint32_t* set, size_t n, uint32_t context, uint32_t symbol) {
    TROVEX_CHECK(context < n, "token context within the histogram set");
    TROVEX_CHECK(symbol < ALPHABET_SIZE, "token symbol below 128");
    ++set[size_t(context) * 129 + symbol];
    ++set[size_t(context) * 129 + 128];
  };
  size_t j = 0;
  while (j < count) {
    const Token first = read(j);
    size_t k = j;
    while (k + 1 < count && read(k + 1).value == first.value) ++k;
    const size_t h = k - j + 1;
    const HybridUintToken v = hybrid_uint_encode_default(first.value);
    for (size_t p = j; p <= k; ++p) add(plain, n_plain, read(p).context, v.token);
    plain_extra += uint64_t(h) * v.nbits;
    if (h <= 3) {
      for (size_t p = j; p <= k; ++p) add(run, n_run, read(p).context, v.token);
      run_extra += uint64_t(h) * v.nbits;
    } else {
      // As the run form codes it: one literal, then copies of distance 1 of
      // at most LZ77_WINDOW positions (a remainder of one or two positions
      // after full copies stays literal).
      add(run, n_run, first.context, v.token);
      run_extra += v.nbits;
      const uint64_t covered = h - 1;
      const uint64_t full = covered / LZ77_WINDOW, rest = covered % LZ77_WINDOW;
      // The estimate counts the first copy in the run's first context.
      auto add_copy = [&](uint64_t start, uint64_t length) {
        const HybridUintToken len = copy_length_split(uint32_t(length - LZ77_MIN_LENGTH));
        add(run, n_run, start == j + 1 ? first.context : read(start).context, min_symbol + len.token);
        add(run, n_run, distance_context, 1);
        run_extra += len.nbits;
      };
      for (uint64_t c = 0; c < full; ++c) add_copy(j + 1 + c * LZ77_WINDOW, LZ77_WINDOW);
      if (rest >= LZ77_MIN_LENGTH) {
        add_copy(j + 1 + full * LZ77_WINDOW, rest);
      } else {
        for (uint64_t t = 0; t < rest; ++t) add(run, n_run, read(k - t).context, v.token);
        run_extra += rest * v.nbits;
      }
    }
    j = k + 1;
  }
}

}  // namespace

void accumulate_plain_and_run_histograms(const Token* tokens, size_t count, uint32_t distance_context,
                                         uint32_t min_symbol, uint32_t* plain, size_t n_plain, uint32_t* run,
                                         size_t n_run, uint64_t& plain_extra, uint64_t& run_extra) {
  accumulate_plain_and_run(
      count, [&](size_t i) { return tokens[i]; }, distance_context, min_symbol, plain, n_plain, run, n_run,
      plain_extra, run_extra);
}

void accumulate_plain_and_run_histograms_packed(const PackedModularToken* tokens, size_t count,
                                                uint32_t distance_context, uint32_t min_symbol, uint32_t* plain,
                                                size_t n_plain, uint32_t* run, size_t n_run, uint64_t& plain_extra,
                                                uint64_t& run_extra) {
  accumulate_plain_and_run(
      count, [&](size_t i) { return unpack_modular_token(tokens[i]); }, distance_context, min_symbol, plain,
      n_plain, run, n_run, plain_extra, run_extra);
}

}  // namespace trovex
