#include "ma_tree_sample_rows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "check.h"
#include "entropy/histogram.h"
#include "kernels.h"

#include "ma_tree_learning_internal.h"

namespace trovex {

using namespace learner;

void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (data == nullptr || bytes < kHuge) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  // Huge pages for the whole 2 MiB blocks inside the buffer.
  const uintptr_t huge_begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t huge_end = (at + bytes) & ~(kHuge - 1);
  if (huge_end > huge_begin) madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

TreeSampleSet tree_sample_set_with_capacity(size_t n) {
  TreeSampleSet set;
  TROVEX_CHECK(n <= set.properties.max_size() && n <= set.tokens.max_size(), "sample set capacity overflow");
  set.properties.reserve(n);
  set.tokens.reserve(n);
  advise_huge_pages(set.properties.data(), n * sizeof(PropertyRow));
  advise_huge_pages(set.tokens.data(), n * sizeof(TokenRow));
  return set;
}

namespace {

// Faults the pages of a fresh buffer in from several threads, each writing
// one byte per page of its part, rather than from the one thread that is
// about to clear the buffer (the clearing of fresh pages is most of the cost
// of a large buffer's first use). A buffer of two or more 2 MiB blocks (huge
// pages, see advise_huge_pages) is parted on block boundaries, so that no
// huge page is faulted by two threads at once; a smaller one on page
// boundaries, in parts of at least kLeastPartBytes (below two such parts the
// thread that clears it faults it in).
struct ParallelFaulting {
  ThreadPool* pool = nullptr;
  size_t threads = 1;
  WorkerScratch* scratch = nullptr;

  void operator()(void* data, size_t bytes) const {
    constexpr size_t kPage = 4096;
    constexpr uintptr_t kBlock = uintptr_t{2} << 20;
    constexpr size_t kLeastPartBytes = size_t{256} << 10;
    if (pool == nullptr || threads < 2 || bytes < 2 * kLeastPartBytes) return;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t unit = bytes >= 2 * kBlock ? kBlock : kPage;
    const size_t parts = std::min(threads, static_cast<size_t>(bytes / (unit == kBlock ? kBlock : kLeastPartBytes)));
    // The end of part c: its even share of the buffer, moved up to a unit
    // boundary (the last part ends with the buffer).
    const auto part_end = [&](size_t c) -> size_t {
      if (c + 1 >= parts) return bytes;
      const uintptr_t even = at + static_cast<size_t>(static_cast<unsigned __int128>(c + 1) * bytes / parts);
      return std::min(bytes, static_cast<size_t>(((even + unit - 1) & ~(unit - 1)) - at));
    };
    volatile char* p = static_cast<char*>(data);
    parallel_for(*pool, threads, *scratch, parts, threads, [&](size_t c, WorkerScratch&) {
      const size_t e = part_end(c);
      for (size_t i = c == 0 ? 0 : part_end(c - 1); i < e; i += kPage) p[i] = 0;
    });
  }
};

// Takes the smallest kept buffer with room for n elements, sized to n (only
// elements beyond its previous size are cleared). When none has room, all are
// released first and a fresh buffer is made (faulted in by `fault`).
template <class T>
std::vector<T> take_rows(std::vector<std::vector<T>>& kept, size_t n, const ParallelFaulting& fault) {
  size_t best = kept.size();
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i].capacity() >= n && (best == kept.size() || kept[i].capacity() < kept[best].capacity())) best = i;
  std::vector<T> v;
  if (best < kept.size()) {
    v = std::move(kept[best]);
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best));
  } else {
    kept.clear();
    TROVEX_CHECK(n <= v.max_size(), "sample set capacity overflow");
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    fault(v.data(), n * sizeof(T));
  }
  v.resize(n);
  return v;
}

// Keeps a buffer for reuse; past the bound the smallest one is released.
template <class T>
void keep_rows(std::vector<std::vector<T>>& kept, std::vector<T>&& v) {
  if (v.capacity() == 0) return;
  kept.push_back(std::move(v));
  v = std::vector<T>();
  if (kept.size() <= SampleSetCache::kKept) return;
  size_t smallest = 0;
  for (size_t i = 1; i < kept.size(); ++i)
    if (kept[i].capacity() < kept[smallest].capacity()) smallest = i;
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(smallest));
}

}  // namespace

namespace {

TreeSampleSet take_sample_set(size_t n, bool with_values, WorkerScratch& scratch, const ParallelFaulting& fault,
                              RowForm form = row_form_of<PropertyRow>) {
  SampleSetCache& cache = scratch.part<SampleSetCache>();
  // Kept property rows of another form would serve no request of this
  // learning: they are released rather than held through it.
  for_each_row_form([&](auto t) {
    using P = typename decltype(t)::type;
    if (row_form_of<P> != form) cache.rows<P>().clear();
  });
  TreeSampleSet set;
  with_row_type(form, [&](auto t) {
    using P = typename decltype(t)::type;
    set.rows<P>() = take_rows(cache.rows<P>(), n, fault);
    if constexpr (has_packed_tokens<P>) {
      cache.tokens.clear();
      set.packed_tokens = take_rows(cache.packed_tokens, n, fault);
    } else {
      cache.packed_tokens.clear();
      set.tokens = take_rows(cache.tokens, n, fault);
    }
  });
  if (with_values) set.values = take_rows(cache.values, n, fault);
  return set;
}

}  // namespace

TreeSampleSet tree_sample_set_for_overwrite(RowForm form, size_t n, bool with_values, WorkerScratch& scratch,
                                            ThreadPool& pool, size_t threads) {
  return take_sample_set(n, with_values, scratch, ParallelFaulting{&pool, threads, &scratch}, form);
}

void recycle_tree_sample_set(TreeSampleSet&& set, WorkerScratch& scratch) {
  SampleSetCache& cache = scratch.part<SampleSetCache>();
  for_each_row_form([&](auto t) {
    using P = typename decltype(t)::type;
    keep_rows(cache.rows<P>(), std::move(set.rows<P>()));
  });
  keep_rows(cache.tokens, std::move(set.tokens));
  keep_rows(cache.values, std::move(set.values));
  keep_rows(cache.packed_tokens, std::move(set.packed_tokens));
}

namespace {

template <class P>
void permute_rows_with(TreeSampleSet& set, std::vector<P>& properties, std::span<const uint32_t> dest,
                       ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const size_t n = properties.size();
  std::vector<token_row_t<P>>& tokens = token_rows_of<P>(set);
  TROVEX_CHECK(dest.size() == n && tokens.size() == n, "one destination per row");
  const bool with_values = !set.values.empty();
  TROVEX_CHECK(!with_values || set.values.size() == n, "values must match the rows");
  TROVEX_CHECK(n <= std::numeric_limits<uint32_t>::max(), "sample row count must fit 32 bits");
  // One claim per position. Checked first: every destination is met once.
  std::unique_ptr<std::atomic<uint8_t>[]> claimed(new std::atomic<uint8_t>[n]);
  for (size_t r = 0; r < n; ++r) claimed[r].store(0, std::memory_order_relaxed);
  for (size_t r = 0; r < n; ++r) {
    TROVEX_CHECK(dest[r] < n, "row destination must lie inside the set");
    TROVEX_CHECK(claimed[dest[r]].load(std::memory_order_relaxed) == 0, "row destinations must form a permutation");
    claimed[dest[r]].store(1, std::memory_order_relaxed);
  }
  for (size_t r = 0; r < n; ++r) claimed[r].store(0, std::memory_order_relaxed);

  // Walkers move the rows along the permutation's cycles, each from starts
  // in its own part of the rows: a walker claims a start and takes up its
  // row, then claims the row's destination, puts the row there and takes up
  // the one it finds, until the destination is claimed already. Only a start
  // can be: the one row that belongs anywhere else is the one in hand, so
  // the walk ends by putting its row into a start, its own or another
  // walker's, once that start's row is taken up (claim 1: claimed as a
  // start; 2: its row is in a walker's hand). The rows end at their
  // destinations whatever the walkers' timing; several walkers on one cycle
  // share its moves.
  struct Row {
    P props;
    token_row_t<P> toks;
    int32_t value;
  };
  auto take = [&](size_t at) {
    return Row{properties[at], tokens[at], with_values ? set.values[at] : 0};
  };
  auto put = [&](size_t at, const Row& row) {
    properties[at] = row.props;
    tokens[at] = row.toks;
    if (with_values) set.values[at] = row.value;
  };
  const size_t parts = n >= 65536 ? std::max<size_t>(1, std::min<size_t>(threads, n >> 14)) : 1;
  // Each part is walked by several walkers taking turns, one move each: a
  // walk is one chain of dependent loads, and the walkers' loads are in
  // flight together. A walker claims a start, takes up its row and marks it
  // taken in one turn, so a walker never waits for one of its own part.
  constexpr size_t kWalkers = 8;
  struct Walker {
    Row hand;
    size_t at = 0;
    bool busy = false;
  };
  auto walk_part = [&](size_t c, WorkerScratch&) {
    const size_t r0 = static_cast<size_t>(static_cast<unsigned __int128>(c) * n / parts);
    const size_t r1 = static_cast<size_t>(static_cast<unsigned __int128>(c + 1) * n / parts);
    std::array<Walker, kWalkers> walkers{};
    size_t start = r0;
    // Starts the walker at the next open start of the part, if any.
    auto begin_walk = [&](Walker& w) {
      for (; start < r1; ++start) {
        if (dest[start] == start) continue;
        uint8_t open = 0;
        if (!claimed[start].compare_exchange_strong(open, 1, std::memory_order_acq_rel)) continue;
        w.hand = take(start);
        claimed[start].store(2, std::memory_order_release);
        w.at = dest[start];
        w.busy = true;
        ++start;
        __builtin_prefetch(&dest[w.at]);
        __builtin_prefetch(&properties[w.at], 1);
        __builtin_prefetch(reinterpret_cast<const char*>(&properties[w.at]) + sizeof(P) - 1, 1);
        __builtin_prefetch(&tokens[w.at], 1);
        return;
      }
    };
    // One move: puts the walker's row at its destination and takes up the
    // row found there, or ends the walk at a start.
    auto step = [&](Walker& w) {
      const size_t at = w.at;
      uint8_t open = 0;
      if (!claimed[at].compare_exchange_strong(open, 2, std::memory_order_acq_rel)) {
        while (open != 2) {
          std::this_thread::yield();
          open = claimed[at].load(std::memory_order_acquire);
        }
        put(at, w.hand);
        w.busy = false;
        return;
      }
      const size_t next = dest[at];
      // The next row and its destination are fetched while the other
      // walkers move.
      __builtin_prefetch(&dest[next]);
      __builtin_prefetch(&properties[next], 1);
      __builtin_prefetch(reinterpret_cast<const char*>(&properties[next]) + sizeof(P) - 1, 1);
      __builtin_prefetch(&tokens[next], 1);
      const Row found = take(at);
      put(at, w.hand);
      w.hand = found;
      w.at = next;
    };
    for (;;) {
      bool any = false;
      for (Walker& w : walkers) {
        if (!w.busy) begin_walk(w);
        if (!w.busy) continue;
        any = true;
        step(w);
      }
      if (!any) return;
    }
  };
  if (parts > 1) {
    parallel_for(pool, threads, scratch, parts, threads, walk_part);
  } else {
    walk_part(0, scratch);
  }
}

}  // namespace

void permute_rows_in_place(TreeSampleSet& set, std::span<const uint32_t> dest, ThreadPool& pool, size_t threads,
                           WorkerScratch& scratch) {
  with_property_rows(set, [&](auto& rows) { permute_rows_with(set, rows, dest, pool, threads, scratch); });
}

TreeSampleSet copy_sample_rows(const TreeSampleSet& samples, std::span<const uint32_t> rows, ThreadPool& pool,
                               size_t threads, WorkerScratch& scratch) {
  const bool with_values = !samples.values.empty();
  for (uint32_t r : rows) TROVEX_CHECK(r < samples.size(), "sample row must lie inside the set");
  // Every row of the copy is written below before any is read. The copy
  // keeps the set's form of rows.
  TreeSampleSet copy = take_sample_set(rows.size(), with_values, scratch, ParallelFaulting{}, samples.form());
  const size_t n = rows.size();
  const size_t parts = threads >= 2 && n >= 32768 ? std::min<size_t>(threads, n >> 13) : 1;
  with_property_rows(samples, [&](const auto& from) {
    using P = typename std::decay_t<decltype(from)>::value_type;
    std::vector<P>& to = copy.rows<P>();
    std::vector<token_row_t<P>>& to_tokens = token_rows_of<P>(copy);
    const std::vector<token_row_t<P>>& from_tokens = token_rows_of<P>(samples);
    parallel_for(pool, threads, scratch, parts, threads, [&](size_t c, WorkerScratch&) {
      const size_t i1 = static_cast<size_t>(static_cast<unsigned __int128>(c + 1) * n / parts);
      for (size_t i = static_cast<size_t>(static_cast<unsigned __int128>(c) * n / parts); i < i1; ++i) {
        to[i] = from[rows[i]];
        to_tokens[i] = from_tokens[rows[i]];
        if (with_values) copy.values[i] = samples.values[rows[i]];
      }
    });
  });
  return copy;
}

void push_sample(TreeSampleSet& set, const PropertyRow& properties, const TokenRow& tokens, int32_t value) {
  set.properties.push_back(properties);
  set.tokens.push_back(tokens);
  set.values.push_back(value);
}

}  // namespace trovex
