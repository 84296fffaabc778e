// What the parts of the MA tree learner share: its limits and the buffers
// that its searches and growth reuse between nodes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ma_tree_learning.h"

namespace trovex::learner {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline bool predictor_allowed(const TreeLearnParams& params, uint32_t p) {
  if (((params.predictor_mask >> p) & 1u) == 0) return false;
  return p != ModularPredictor::Weighted || params.wp_allowed != 0;
}

// Rows of a node from which the split search runs in row-chunk mode (one
// chunk with one thread): every chunk job fills all plans from its rows,
// block by block, so that no plan reads the whole node on its own.
inline constexpr size_t kRowChunkMinRows = 131072;
// Rows of a node from which its node histogram, packed tokens and column
// copy are built in parallel row parts.
inline constexpr size_t kParallelPrepMinRows = 8192;
// Rows of a node from which the split search reads the property values from
// a column copy (one contiguous column per plan), with one thread or
// several: below it the plans are taken from every row, and the columns
// sampled for them serve as the copy.
inline constexpr size_t kColumnMinRows = 2048;
// Rows per block in the row-chunk mode: a block stays in cache while every
// plan is filled from it.
inline constexpr size_t kChunkBlockRows = 1024;
// Rows of a child from which its search uses the pool even when the growth
// step already runs its pending nodes in parallel.
inline constexpr size_t kNestedSearchMinRows = 16384;
// The largest node whose children are scored ahead of its turn.
inline constexpr size_t kMaxAheadRows = 0x10000;

// Makes room for n elements in a reused buffer whose contents are about to
// be overwritten (they are not kept when the room grows). The room grows at
// least twofold, so that a buffer serving nodes of slowly rising size is not
// reallocated (and its fresh memory faulted in) again and again.
template <class T>
void reserve_rows(std::vector<T>& v, size_t n, size_t most = SIZE_MAX) {
  if (v.capacity() >= n) return;
  const size_t want = std::max(n, std::min(2 * v.capacity(), most));
  std::vector<T>().swap(v);
  v.reserve(want);
  advise_huge_pages(v.data(), want * sizeof(T));
}

// Gives a reused buffer at least n elements. Elements once cleared stay, so
// that later uses clear only the elements beyond every earlier one; the room
// past the largest use is never touched and costs no memory.
template <class T>
void resize_rows(std::vector<T>& v, size_t n, size_t most = SIZE_MAX) {
  if (v.size() >= n) return;
  reserve_rows(v, n, most);
  v.resize(n);
}

// A reused buffer whose elements are always written before they are read:
// it grows like reserve_rows and is never cleared, so that a larger node
// after a release of the buffers costs no pass of zeroes.
template <class T>
struct OverwrittenRows {
  std::unique_ptr<T[]> data;
  size_t room = 0;
  void ensure(size_t n, size_t most) {
    if (room >= n) return;
    const size_t want = std::max(n, std::min(2 * room, most));
    data.reset();
    data = std::make_unique_for_overwrite<T[]>(want);
    room = want;
    advise_huge_pages(data.get(), want * sizeof(T));
  }
};

// The absolute value of a stored value whose absolute value is a property
// (a 16-bit one is never -32768: its absolute value would not have fitted
// the row; a full row stores every property itself).
template <class T>
int32_t absolute_value(T v) {
  return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : static_cast<int32_t>(v);
}

}  // namespace trovex::learner
