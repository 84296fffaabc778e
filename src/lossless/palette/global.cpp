#include "lossless/palette/global.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <unordered_map>

#include "check.h"
#include "entropy/histogram.h"
#include "lossless/palette.h"
#include "lossless/rct.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Adjacency and the greedy chain.

namespace {

// The least part of a matrix that one thread faults in: two huge pages.
constexpr size_t kFaultPartBytes = size_t{4} << 20;

// Faults the pages of a fresh zeroed buffer in from the pool's threads, each
// writing a zero to every page of its part (the buffer reads as before).
void fault_in_parallel(void* data, size_t bytes, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  constexpr size_t kPage = 4096;
  if (threads < 2 || bytes < 2 * kFaultPartBytes) return;
  const size_t parts = std::min(threads, bytes / kFaultPartBytes);
  volatile char* p = static_cast<char*>(data);
  parallel_for(pool, threads, scratch, parts, threads, [&](size_t c, WorkerScratch&) {
    const size_t e = static_cast<size_t>(static_cast<unsigned __int128>(c + 1) * bytes / parts);
    for (size_t i = static_cast<size_t>(static_cast<unsigned __int128>(c) * bytes / parts); i < e; i += kPage) p[i] = 0;
  });
}

}  // namespace

ColourAdjacency build_colour_adjacency(std::span<const uint16_t> indices, size_t width, size_t height,
                                       size_t n, ThreadPool* pool, size_t threads, WorkerScratch* scratch) {
  TROVEX_CHECK(indices.size() >= width * height, "index channel must cover the image");
  ColourAdjacency m;
  m.n = n;
  m.counts.reset(static_cast<uint32_t*>(std::calloc(std::max<size_t>(n * n, 1), sizeof(uint32_t))));
  if (!m.counts) throw std::bad_alloc();
  // Big palettes touch most of the matrix: fault it in as huge pages at once.
  advise_huge_pages(m.counts.get(), n * n * sizeof(uint32_t));
  if (pool != nullptr && scratch != nullptr) {
    fault_in_parallel(m.counts.get(), n * n * sizeof(uint32_t), *pool, threads, *scratch);
  }
  m.row_sums.assign(n, 0);
  m.offsets.assign(n + 1, 0);
  // Each distinct pair (a, b), a != b, in both directions, as a * n + b; its
  // first sighting records it, so the matrix is never scanned as a whole.
  std::vector<uint64_t> pairs;
  auto add = [&](size_t a, size_t b) {
    TROVEX_CHECK(a < n && b < n, "palette index must be below the colour count");
    if (a == b) return;
    if (m.counts[a * n + b]++ == 0) {
      pairs.push_back(a * n + b);
      pairs.push_back(b * n + a);
    }
    ++m.counts[b * n + a];
    ++m.row_sums[a];
    ++m.row_sums[b];
  };
  for (size_t y = 0; y < height; ++y) {
    const uint16_t* row = indices.data() + y * width;
    for (size_t x = 1; x < width; ++x) add(row[x - 1], row[x]);
    if (y > 0) {
      const uint16_t* up = row - width;
      for (size_t x = 0; x < width; ++x) add(up[x], row[x]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  m.neighbours.resize(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    const size_t a = static_cast<size_t>(pairs[k] / n);
    m.neighbours[k] = static_cast<uint32_t>(pairs[k] - a * n);
    ++m.offsets[a + 1];
  }
  for (size_t a = 0; a < n; ++a) m.offsets[a + 1] += m.offsets[a];
  return m;
}

std::pair<uint32_t, size_t> strongest_free_neighbour(const ColourAdjacency& m, size_t a,
                                                     const std::vector<uint8_t>& placed) {
  uint32_t best = 0;
  size_t colour = m.n;
  for (size_t k = m.offsets[a]; k < m.offsets[a + 1]; ++k) {
    const uint32_t b = m.neighbours[k];
    if (!placed[b] && m.at(a, b) > best) {
      best = m.at(a, b);
      colour = b;
    }
  }
  if (colour == m.n) {
    for (size_t b = 0; b < m.n; ++b) {
      if (!placed[b]) return {0, b};
    }
  }
  return {best, colour};
}

namespace {

size_t largest_free_row_sum(const ColourAdjacency& m, const std::vector<uint8_t>& placed) {
  size_t best = m.n;
  for (size_t a = 0; a < m.n; ++a) {
    if (placed[a]) continue;
    if (best == m.n || m.row_sums[a] > m.row_sums[best]) best = a;
  }
  return best;
}

}  // namespace

std::vector<uint32_t> order_palette_by_adjacency(const ColourAdjacency& m) {
  const size_t n = m.n;
  if (n == 0) return {};
  std::vector<uint8_t> placed(n, 0);
  std::deque<uint32_t> chain;
  const size_t start = largest_free_row_sum(m, placed);
  placed[start] = 1;
  chain.push_back(static_cast<uint32_t>(start));
  size_t left = start;
  size_t right = start;
  for (size_t count = 1; count < n; ++count) {
    const auto [cl, l] = strongest_free_neighbour(m, left, placed);
    const auto [cr, r] = strongest_free_neighbour(m, right, placed);
    size_t next;
    if (cl > 0 && cl >= cr) {
      next = l;
      chain.push_front(static_cast<uint32_t>(next));
      left = next;
    } else if (cr > 0) {
      next = r;
      chain.push_back(static_cast<uint32_t>(next));
      right = next;
    } else {
      next = largest_free_row_sum(m, placed);
      TROVEX_CHECK(next < n, "an unused color remains");
      chain.push_back(static_cast<uint32_t>(next));
      right = next;
    }
    placed[next] = 1;
  }
  return {chain.begin(), chain.end()};
}

namespace {

// The order being refined: positions of the colours and the adjacency count
// of every pair of neighbouring positions, link[p] = M[order[p]][order[p + 1]]
// (0 after the last). Since M is symmetric, the counts of a colour against
// any other are read from its own row, so a step touches two or three rows
// and these arrays rather than scattered entries of the whole matrix.
struct RefineState {
  const ColourAdjacency& m;
  std::vector<uint32_t>& order;
  std::vector<uint32_t> pos;   // colour -> position
  std::vector<uint32_t> link;  // position -> count against the next position

  // The largest count in each colour's row: no step gains more than the
  // largest counts of the colours it joins, which rules out most steps once
  // the order is good.
  std::vector<uint32_t> row_max;

  RefineState(const ColourAdjacency& adjacency, std::vector<uint32_t>& o)
      : m(adjacency), order(o), pos(adjacency.n, 0), link(o.size(), 0), row_max(adjacency.n, 0) {
    refresh(0, order.size());
    for (size_t c = 0; c < m.n; ++c) {
      for (size_t k = m.offsets[c]; k < m.offsets[c + 1]; ++k) row_max[c] = std::max(row_max[c], m.at(c, m.neighbours[k]));
    }
  }

  const uint32_t* row(uint32_t c) const { return m.counts.get() + size_t{c} * m.n; }

  // Steps of a pass, numbered in the order they run (every pass runs the same
  // steps in the same order), and the last step of this pass and of the one
  // before that changed the order (NO_STEP: none). A step is priced on the
  // order alone, so once a pass has changed nothing up to a step numbered
  // after the previous pass's last change, the order is the one that step and
  // every later one were priced on then, and none of them can change it now:
  // the pass is over, unchanged.
  static constexpr size_t NO_STEP = std::numeric_limits<size_t>::max();
  size_t step = 0;
  size_t last_change = NO_STEP;
  size_t previous_last_change = NO_STEP;

  void begin_pass() {
    previous_last_change = last_change;
    last_change = NO_STEP;
    step = 0;
  }
  // Called before each step; true when the rest of the pass cannot change
  // the order.
  bool rest_of_pass_unchanged() const {
    return last_change == NO_STEP && previous_last_change != NO_STEP && step > previous_last_change;
  }

  // After the entries at positions lo .. hi - 1 changed.
  void refresh(size_t lo, size_t hi) {
    const size_t n = order.size();
    for (size_t k = lo; k < hi; ++k) pos[order[k]] = static_cast<uint32_t>(k);
    for (size_t p = lo > 0 ? lo - 1 : 0; p < hi && p < n; ++p) {
      link[p] = p + 1 < n ? m.at(order[p], order[p + 1]) : 0;
    }
  }
};

bool reversal_phase(RefineState& st, std::vector<size_t>& ends) {
  const ColourAdjacency& m = st.m;
  std::vector<uint32_t>& order = st.order;
  const std::vector<uint32_t>& pos = st.pos;
  const size_t n = order.size();
  bool changed = false;
  const size_t none = std::numeric_limits<size_t>::max();
  for (size_t i = 0; i < n; ++i, ++st.step) {
    if (st.rest_of_pass_unchanged()) return changed;
    // A reversal from i joins order[i - 1] and order[i] to new neighbours
    // and cuts at least the link (i - 1, i).
    const int64_t cut_at_least = i > 0 ? int64_t{st.link[i - 1]} : 0;
    const int64_t joined_at_most = (i > 0 ? int64_t{st.row_max[order[i - 1]]} : 0) + st.row_max[order[i]];
    if (joined_at_most <= cut_at_least) continue;
    ends.clear();
    if (i > 0) {
      const uint32_t c0 = order[i - 1];
      for (size_t k = m.offsets[c0]; k < m.offsets[c0 + 1]; ++k) {
        const size_t p = pos[m.neighbours[k]];
        if (p > i) ends.push_back(p);
      }
    }
    const uint32_t c1 = order[i];
    for (size_t k = m.offsets[c1]; k < m.offsets[c1 + 1]; ++k) {
      const size_t p = pos[m.neighbours[k]];
      if (p > i + 1) ends.push_back(p - 1);
    }
    // Reversing i .. j replaces the links (i - 1, i) and (j, j + 1) by
    // (i - 1, j) and (i, j + 1); every j lies after i.
    const uint32_t* row_i = st.row(order[i]);
    const uint32_t* row_before = i > 0 ? st.row(order[i - 1]) : nullptr;
    const int64_t cut_before = i > 0 ? int64_t{st.link[i - 1]} : 0;
    int64_t best_gain = 0;
    size_t best_j = none;
    for (const size_t j : ends) {
      const int64_t joined_before = row_before != nullptr ? int64_t{row_before[order[j]]} : 0;
      const int64_t joined_after = j + 1 < n ? int64_t{row_i[order[j + 1]]} : 0;
      const int64_t gain = (joined_before + joined_after) - (cut_before + int64_t{st.link[j]});
      if (gain > best_gain) {
        best_gain = gain;
        best_j = j;
      }
    }
    if (best_j != none) {
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i),
                   order.begin() + static_cast<std::ptrdiff_t>(best_j) + 1);
      st.refresh(i, best_j + 1);
      st.last_change = st.step;
      changed = true;
    }
  }
  return changed;
}

bool move_phase(RefineState& st) {
  const std::vector<uint32_t>& order = st.order;
  const std::vector<uint32_t>& pos = st.pos;
  const ColourAdjacency& m = st.m;
  const size_t n = order.size();
  bool changed = false;
  if (n < 3) return false;
  const size_t max_len = std::min<size_t>(n - 2, 8);
  for (size_t len = 1; len <= max_len; ++len) {
    for (size_t s = 0; s + len <= n; ++s, ++st.step) {
      if (st.rest_of_pass_unchanged()) return changed;
      const uint32_t a = order[s];
      const uint32_t b = order[s + len - 1];
      const uint32_t* row_a = st.row(a);
      const uint32_t* row_b = st.row(b);
      const bool has_before = s > 0;
      const bool has_after = s + len < n;
      const int64_t e_before = has_before ? int64_t{st.link[s - 1]} : 0;
      const int64_t e_after = has_after ? int64_t{st.link[s + len - 1]} : 0;
      const int64_t e_bridge = has_before && has_after ? int64_t{m.at(order[s - 1], order[s + len])} : 0;
      const int64_t loss = e_before + e_after - e_bridge;
      // Every insertion gains at most the largest counts of a and b, less the loss.
      const int64_t max_a = st.row_max[a], max_b = st.row_max[b];
      if (max_a + max_b <= loss) continue;

      int64_t best_gain = 0;
      size_t best_target = 0;
      bool best_reversed = false;
      auto consider = [&](int64_t normal, int64_t reversed, size_t target) {
        if (normal > best_gain) {
          best_gain = normal;
          best_target = target;
          best_reversed = false;
        }
        if (reversed > best_gain) {
          best_gain = reversed;
          best_target = target;
          best_reversed = true;
        }
      };
      // Inserting the segment between x and y gains M[x][a] + M[b][y] - M[x][y]
      // (reversed: M[x][b] + M[a][y] - M[x][y]) less the removal loss.
      const uint32_t f = s == 0 ? order[len] : order[0];
      consider(int64_t{row_b[f]} - loss, int64_t{row_a[f]} - loss, 0);
      const uint32_t g = s + len == n ? order[s - 1] : order[n - 1];
      consider(int64_t{row_a[g]} - loss, int64_t{row_b[g]} - loss, n - len);
      // A one-colour segment's two ends are one colour: its neighbours would
      // only be priced again at the same gains, which never win.
      const std::array<uint32_t, 2> ends = {a, b};
      for (size_t e = 0; e < (len == 1 ? 1u : 2u); ++e) {
        const uint32_t end = ends[e];
        for (size_t k = m.offsets[end]; k < m.offsets[end + 1]; ++k) {
          const uint32_t c = m.neighbours[k];
          const int64_t c_a = row_a[c], c_b = row_b[c];
          // No insertion beside c gains more than c's count against one end
          // of the segment and the largest count of the other end.
          if (std::max(c_a + max_b, c_b + max_a) - loss <= best_gain) continue;
          const size_t p = pos[c];
          if (p >= s && p < s + len) continue;
          const size_t d = p >= s + len ? len : 0;
          // After c: its right neighbour once the segment is out, which is
          // the entry after the segment when c stands just before it.
          const size_t right_at = p + 1 == s ? s + len : p + 1;
          if (right_at < n) {
            const uint32_t right = order[right_at];
            const int64_t bridge = p + 1 == s ? e_bridge : int64_t{st.link[p]};
            consider(c_a + int64_t{row_b[right]} - bridge - loss, c_b + int64_t{row_a[right]} - bridge - loss,
                     p + 1 - d);
          } else {
            consider(c_a - loss, c_b - loss, p + 1 - d);
          }
          // Before c. At the very front there is no left entry: the order is a
          // line, not a ring.
          if (p == s + len ? s > 0 : p >= 1) {
            const uint32_t left = p == s + len ? order[s - 1] : order[p - 1];
            const int64_t bridge = p == s + len ? e_bridge : int64_t{st.link[p - 1]};
            consider(int64_t{row_a[left]} + c_b - bridge - loss, int64_t{row_b[left]} + c_a - bridge - loss, p - d);
          } else {
            consider(c_b - loss, c_a - loss, p - d);
          }
        }
      }
      if (best_gain > 0) {
        // The segment goes to best_target of the order without it.
        TROVEX_CHECK(best_target <= n - len, "segment target must lie inside the order");
        const auto at = [&](size_t k) { return st.order.begin() + static_cast<std::ptrdiff_t>(k); };
        if (best_target < s) {
          std::rotate(at(best_target), at(s), at(s + len));
        } else {
          std::rotate(at(s), at(s + len), at(best_target + len));
        }
        if (best_reversed) std::reverse(at(best_target), at(best_target + len));
        st.refresh(std::min(s, best_target), std::max(s, best_target) + len);
        st.last_change = st.step;
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace

std::vector<uint32_t> refine_palette_order(const ColourAdjacency& m, const std::vector<uint32_t>& chain) {
  std::vector<uint32_t> order = chain;
  TROVEX_CHECK(order.size() == m.n, "order must hold every colour once");
  TROVEX_CHECK(m.n <= UINT32_MAX, "positions fit in 32 bits");
  RefineState st(m, order);
  std::vector<size_t> ends;
  for (int pass = 0; pass < 16; ++pass) {
    st.begin_pass();
    bool changed = reversal_phase(st, ends);
    changed = move_phase(st) || changed;
    if (!changed) break;
  }
  return order;
}

// ---------------------------------------------------------------------------
// Geometric orders.

std::vector<uint32_t> sort_by_projection(const std::vector<float>& keys) {
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto key = [&](uint32_t i) {
    const int32_t bits = std::bit_cast<int32_t>(keys[i]);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
  };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  return order;
}

std::vector<int32_t> positions_of_order(const std::vector<uint32_t>& order) {
  std::vector<int32_t> pos(order.size(), 0);
  for (size_t k = 0; k < order.size(); ++k) {
    TROVEX_CHECK(order[k] < order.size(), "order entry must be a colour number");
    pos[order[k]] = static_cast<int32_t>(k);
  }
  return pos;
}

std::vector<int32_t> principal_axis_positions(const std::vector<PaletteColour>& colours) {
  const size_t n = colours.size();
  if (n == 0) return {};
  std::array<float, 4> mean{};
  for (const auto& c : colours) {
    for (size_t k = 0; k < 4; ++k) mean[k] += static_cast<float>(c[k]) / static_cast<float>(n);
  }
  std::array<std::array<float, 4>, 4> scatter{};
  for (const auto& c : colours) {
    std::array<float, 4> d{};
    for (size_t k = 0; k < 4; ++k) d[k] = static_cast<float>(c[k]) - mean[k];
    for (size_t k = 0; k < 4; ++k) {
      for (size_t l = 0; l < 4; ++l) scatter[k][l] += d[k] * d[l];
    }
  }
  std::array<float, 4> q = {0.5f, 0.5f, 0.5f, 0.1f};
  for (int it = 0; it < 32; ++it) {
    std::array<float, 4> u{};
    for (size_t k = 0; k < 4; ++k) {
      for (size_t l = 0; l < 4; ++l) u[k] += scatter[k][l] * q[l];
    }
    const float norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + u[3] * u[3]);
    if (!(norm >= 1e-9f)) break;
    for (size_t k = 0; k < 4; ++k) q[k] = u[k] / norm;
  }
  std::vector<float> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = colours[i];
    keys[i] = ((static_cast<float>(c[0]) * q[0] + static_cast<float>(c[1]) * q[1]) +
               static_cast<float>(c[2]) * q[2]) +
              static_cast<float>(c[3]) * q[3];
  }
  return positions_of_order(sort_by_projection(keys));
}

namespace {

// Squared distance of two colours in 64 bits: exact when every component
// lies in [-2^30, 2^30) (each square is below 2^62, their sum below 2^64).
inline uint64_t small_colour_distance(const PaletteColour& a, const PaletteColour& b) {
  uint64_t d = 0;
  for (size_t c = 0; c < 4; ++c) {
    const int64_t diff = int64_t{a[c]} - b[c];
    d += static_cast<uint64_t>(diff * diff);
  }
  return d;
}

// Differences in 64 bits and squares summed in 128 bits: exact for any
// 32-bit components.
inline unsigned __int128 wide_colour_distance(const PaletteColour& a, const PaletteColour& b) {
  unsigned __int128 d = 0;
  for (size_t c = 0; c < 4; ++c) {
    const int64_t diff = int64_t{a[c]} - b[c];
    const uint64_t mag = static_cast<uint64_t>(diff < 0 ? -diff : diff);
    d += static_cast<unsigned __int128>(mag) * mag;
  }
  return d;
}

// The greedy walk with the distance `dist`: from colour 0, always on to the
// nearest colour not yet placed, the lowest number among equals. The colours
// not yet placed are kept in increasing number.
template <typename Distance>
std::vector<int32_t> nearest_colour_walk(const std::vector<PaletteColour>& colours, Distance&& dist) {
  const size_t n = colours.size();
  std::vector<int32_t> pos(n, 0);
  std::vector<uint32_t> free_colours;
  free_colours.reserve(n);
  for (size_t i = 1; i < n; ++i) free_colours.push_back(static_cast<uint32_t>(i));
  size_t current = 0;
  for (size_t k = 1; k < n; ++k) {
    TROVEX_CHECK(!free_colours.empty(), "an unused color remains");
    size_t best = 0;
    auto best_d = dist(colours[free_colours[0]], colours[current]);
    for (size_t j = 1; j < free_colours.size(); ++j) {
      const auto d = dist(colours[free_colours[j]], colours[current]);
      if (d < best_d) {
        best = j;
        best_d = d;
      }
    }
    current = free_colours[best];
    pos[current] = static_cast<int32_t>(k);
    free_colours.erase(free_colours.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return pos;
}

}  // namespace

std::vector<int32_t> nearest_colour_positions(const std::vector<PaletteColour>& colours) {
  if (colours.empty()) return {};
  const bool small = std::all_of(colours.begin(), colours.end(), [](const PaletteColour& c) {
    return std::all_of(c.begin(), c.end(), [](int32_t v) { return v >= -(1 << 30) && v < (1 << 30); });
  });
  if (small) return nearest_colour_walk(colours, small_colour_distance);
  return nearest_colour_walk(colours, wide_colour_distance);
}

// ---------------------------------------------------------------------------
// Pricing an order.

IndexContextStats::IndexContextStats(size_t colours)
    : n(colours),
      tokens(PALETTE_ORDER_CONTEXTS * 3 * 64, 0),
      extra(PALETTE_ORDER_CONTEXTS * 3, 0),
      raw(PALETTE_ORDER_CONTEXTS * colours, 0) {}

namespace {

inline uint32_t sign_class(int64_t d) { return d < 0 ? 0 : d == 0 ? 1 : 2; }

inline uint32_t hybrid_token(int32_t r, uint32_t& extra_bits) {
  const uint32_t v = static_cast<uint32_t>(r);
  const uint32_t z = r >= 0 ? v << 1 : ~(v << 1);  // 2r, or -2r - 1
  if (z < 16) {
    extra_bits = 0;
    return z;
  }
  const uint32_t e = 31 - static_cast<uint32_t>(std::countl_zero(z));
  extra_bits = e - 2;
  return 4 * e + ((z - (1u << e)) >> (e - 2));
}

}  // namespace

namespace {

// Counts `count` pixels of position v with the given neighbour positions:
// tokens [ctx][k][bin] and extra [ctx][k] are added to; returns the context.
inline size_t count_neighbourhood(int32_t v, int32_t w, int32_t ww, int32_t nn, int32_t nw, int32_t ne,
                                  uint64_t count, uint64_t* tokens, uint64_t* extra) {
  const size_t ctx = 27 * sign_class(int64_t{w} - nw) + 9 * sign_class(int64_t{nn} - nw) +
                     3 * sign_class(int64_t{nn} - ne) + sign_class(int64_t{w} - ww);
  const int64_t grad = std::clamp<int64_t>(int64_t{w} + nn - nw, std::min(w, nn), std::max(w, nn));
  const std::array<int32_t, 3> predictions = {w, nn, static_cast<int32_t>(grad)};
  for (size_t k = 0; k < 3; ++k) {
    uint32_t extra_bits = 0;
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(v) - static_cast<uint32_t>(predictions[k]));
    const uint32_t token = hybrid_token(r, extra_bits);
    tokens[(ctx * 3 + k) * 64 + std::min<uint32_t>(token, 63)] += count;
    extra[ctx * 3 + k] += count * extra_bits;
  }
  return ctx;
}

// Counts rows y_begin .. y_end - 1 of the index channel under `positions`:
// tokens [ctx][k][bin] and extra [ctx][k] are added to, and every pixel's
// (ctx, position) pair is handed to raw(ctx * n + position).
template <class RawSink>
void count_index_rows(std::span<const uint16_t> indices, size_t width, std::span<const int32_t> positions,
                      size_t n, size_t y_begin, size_t y_end, uint64_t* tokens, uint64_t* extra,
                      RawSink&& raw) {
  if (y_begin >= y_end || width == 0) return;
  // Rows of positions with the zeros that stand for samples outside the
  // image: two in front of the current row (W and WW at x = 0 and 1), one in
  // front of the row above (NW at x = 0) and one behind it (NE at the last x).
  std::vector<int32_t> current(width + 2, 0), above(width + 2, 0);
  auto load = [&](size_t y, int32_t* out) {
    const uint16_t* row = indices.data() + y * width;
    for (size_t x = 0; x < width; ++x) {
      const uint16_t idx = row[x];
      TROVEX_CHECK(idx < n, "palette index must be below the colour count");
      const int32_t v = positions[idx];
      TROVEX_CHECK(v >= 0 && static_cast<size_t>(v) < n, "palette position must be below the colour count");
      out[x] = v;
    }
  };
  if (y_begin >= 1) load(y_begin - 1, above.data() + 1);
  for (size_t y = y_begin; y < y_end; ++y) {
    load(y, current.data() + 2);
    const int32_t* cur = current.data() + 2;
    const int32_t* up = above.data() + 1;
    for (size_t x = 0; x < width; ++x) {
      const int32_t v = cur[x];
      const int32_t w = cur[ptrdiff_t(x) - 1];
      const int32_t ww = cur[ptrdiff_t(x) - 2];
      const int32_t nn = up[x];
      const int32_t nw = up[ptrdiff_t(x) - 1];
      const int32_t ne = up[x + 1];
      const size_t ctx = count_neighbourhood(v, w, ww, nn, nw, ne, 1, tokens, extra);
      raw(ctx * n + static_cast<size_t>(v));
    }
    // The current row becomes the row above; the zero in front stays.
    std::copy(cur, cur + width, above.data() + 1);
  }
}

constexpr size_t kTokenCounts = PALETTE_ORDER_CONTEXTS * 3 * 64;
constexpr size_t kExtraCounts = PALETTE_ORDER_CONTEXTS * 3;

// The cost of the statistics: per context the cheapest of the raw positions
// and the three predictors' tokens with their extra bits, summed over the
// contexts.
float order_cost_of_stats(const IndexContextStats& merged) {
  const size_t n = merged.n;
  auto total_of = [](const uint64_t* counts, size_t len) {
    uint64_t t = 0;
    for (size_t i = 0; i < len; ++i) t += counts[i];
    return t;
  };
  float total = 0.0f;
  for (size_t ctx = 0; ctx < PALETTE_ORDER_CONTEXTS; ++ctx) {
    const uint64_t* raw = merged.raw.data() + ctx * n;
    float best = histogram_shannon_cost(raw, n, total_of(raw, n));
    for (size_t k = 0; k < 3; ++k) {
      const uint64_t* tok = merged.tokens.data() + (ctx * 3 + k) * 64;
      const float cost = histogram_shannon_cost(tok, 64, total_of(tok, 64)) +
                         static_cast<float>(merged.extra[ctx * 3 + k]);
      best = std::min(best, cost);  // a NaN cost leaves best as it is
    }
    total += best;
  }
  return total;
}

}  // namespace

IndexContextStats index_context_stats_job(std::span<const uint16_t> indices, size_t width, size_t height,
                                          std::span<const int32_t> positions, size_t n, size_t band,
                                          size_t rows_per_band) {
  TROVEX_CHECK(indices.size() >= width * height, "index channel must cover the image");
  TROVEX_CHECK(positions.size() >= n, "position map must cover every colour");
  IndexContextStats stats(n);
  const size_t y_begin = band * rows_per_band;
  const size_t y_end = std::min(y_begin + rows_per_band, height);
  uint64_t* raw = stats.raw.data();
  count_index_rows(indices, width, positions, n, y_begin, y_end, stats.tokens.data(), stats.extra.data(),
                   [raw](size_t key) { ++raw[key]; });
  return stats;
}

float palette_order_cost(std::span<const uint16_t> indices, size_t width, size_t height,
                         std::span<const int32_t> positions, size_t n, ThreadPool& pool, size_t threads,
                         WorkerScratch& scratch) {
  TROVEX_CHECK(threads >= 1, "thread count must be at least 1");
  const size_t c = std::min(std::max<size_t>(height, 1), threads);
  const size_t m = std::max<size_t>((height + c - 1) / c, 1);
  const size_t bands = (height + m - 1) / m;
  TROVEX_CHECK(indices.size() >= width * height, "index channel must cover the image");
  TROVEX_CHECK(positions.size() >= n, "position map must cover every colour");
  if (bands <= 1) return order_cost_of_stats(index_context_stats_job(indices, width, height, positions, n, 0, m));
  // Several bands count tokens into small tables of their own; the raw table
  // (81 x n, large for big palettes) is filled once from per-pixel keys
  // instead of once per band and then merged.
  const size_t p = width * height;
  std::vector<uint64_t> band_counts(bands * (kTokenCounts + kExtraCounts), 0);
  std::unique_ptr<uint32_t[]> keys(new uint32_t[std::max<size_t>(p, 1)]);
  TROVEX_CHECK(PALETTE_ORDER_CONTEXTS * n <= UINT32_MAX, "palette too large for the order statistics");
  parallel_for(pool, threads, scratch, bands, threads, [&](size_t b, WorkerScratch&) {
    uint64_t* tokens = band_counts.data() + b * (kTokenCounts + kExtraCounts);
    const size_t y_begin = b * m;
    const size_t y_end = std::min(y_begin + m, height);
    uint32_t* out = keys.get() + y_begin * width;
    count_index_rows(indices, width, positions, n, y_begin, y_end, tokens, tokens + kTokenCounts,
                     [&out](size_t key) { *out++ = static_cast<uint32_t>(key); });
  });
  IndexContextStats merged(n);
  for (size_t b = 0; b < bands; ++b) {
    const uint64_t* tokens = band_counts.data() + b * (kTokenCounts + kExtraCounts);
    for (size_t i = 0; i < kTokenCounts; ++i) merged.tokens[i] += tokens[i];
    for (size_t i = 0; i < kExtraCounts; ++i) merged.extra[i] += tokens[kTokenCounts + i];
  }
  for (size_t i = 0; i < p; ++i) ++merged.raw[keys[i]];
  return order_cost_of_stats(merged);
}

std::optional<IndexNeighbourhoods> index_neighbourhoods(std::span<const uint16_t> indices, size_t width,
                                                        size_t height, size_t n, size_t max_distinct) {
  TROVEX_CHECK(indices.size() >= width * height, "index channel must cover the image");
  TROVEX_CHECK(n < IndexNeighbourhoods::OUTSIDE, "colour numbers must leave room for the outside mark");
  constexpr uint16_t OUT = IndexNeighbourhoods::OUTSIDE;
  // Open addressing over at least twice the distinct neighbourhoods allowed.
  size_t slots = 16;
  while (slots < 2 * max_distinct) slots *= 2;
  struct Slot {
    uint64_t key = 0;  // v, w, ww, nn in 16 bits each
    uint32_t key2 = 0;  // nw, ne
    uint32_t entry = UINT32_MAX;
  };
  std::vector<Slot> table(slots);
  IndexNeighbourhoods out;
  out.n = n;
  auto at = [&](size_t x, size_t y) {
    const uint16_t idx = indices[y * width + x];
    TROVEX_CHECK(idx < n, "palette index must be below the colour count");
    return idx;
  };
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const IndexNeighbourhoods::Key k = {at(x, y),
                                          x >= 1 ? at(x - 1, y) : OUT,
                                          x >= 2 ? at(x - 2, y) : OUT,
                                          y >= 1 ? at(x, y - 1) : OUT,
                                          y >= 1 && x >= 1 ? at(x - 1, y - 1) : OUT,
                                          y >= 1 && x + 1 < width ? at(x + 1, y - 1) : OUT};
      const uint64_t key = uint64_t{k[0]} | uint64_t{k[1]} << 16 | uint64_t{k[2]} << 32 | uint64_t{k[3]} << 48;
      const uint32_t key2 = uint32_t{k[4]} | uint32_t{k[5]} << 16;
      uint64_t h = (key ^ (uint64_t{key2} * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
      size_t i = static_cast<size_t>(h >> 32) & (slots - 1);
      while (table[i].entry != UINT32_MAX && (table[i].key != key || table[i].key2 != key2)) i = (i + 1) & (slots - 1);
      if (table[i].entry == UINT32_MAX) {
        if (out.keys.size() == max_distinct) return std::nullopt;
        table[i] = {key, key2, static_cast<uint32_t>(out.keys.size())};
        out.keys.push_back(k);
        out.counts.push_back(0);
      }
      ++out.counts[table[i].entry];
    }
  }
  return out;
}

float palette_order_cost(const IndexNeighbourhoods& hoods, std::span<const int32_t> positions) {
  const size_t n = hoods.n;
  TROVEX_CHECK(positions.size() >= n, "position map must cover every colour");
  TROVEX_CHECK(hoods.keys.size() == hoods.counts.size(), "one count per neighbourhood");
  TROVEX_CHECK(PALETTE_ORDER_CONTEXTS * n <= UINT32_MAX, "palette too large for the order statistics");
  IndexContextStats stats(n);
  // Outside the image a neighbour counts as position 0.
  auto position = [&](uint16_t idx) -> int32_t {
    if (idx == IndexNeighbourhoods::OUTSIDE) return 0;
    TROVEX_CHECK(idx < n, "palette index must be below the colour count");
    const int32_t v = positions[idx];
    TROVEX_CHECK(v >= 0 && static_cast<size_t>(v) < n, "palette position must be below the colour count");
    return v;
  };
  for (size_t i = 0; i < hoods.keys.size(); ++i) {
    const IndexNeighbourhoods::Key& k = hoods.keys[i];
    TROVEX_CHECK(k[0] != IndexNeighbourhoods::OUTSIDE, "a neighbourhood's own pixel lies inside the image");
    const int32_t v = position(k[0]);
    const size_t ctx = count_neighbourhood(v, position(k[1]), position(k[2]), position(k[3]), position(k[4]),
                                           position(k[5]), hoods.counts[i], stats.tokens.data(), stats.extra.data());
    stats.raw[ctx * n + static_cast<size_t>(v)] += hoods.counts[i];
  }
  return order_cost_of_stats(stats);
}

// ---------------------------------------------------------------------------
// The search.

namespace {

struct KeyHash {
  size_t operator()(const ColourKey& k) const { return static_cast<size_t>(colour_key_hash(k)); }
};

constexpr size_t kMaxGlobalColours = 4096;
// At most this many distinct neighbourhoods are gathered for the pricing of
// the orders (their hash table takes 32 bytes per allowed one).
constexpr size_t MAX_DISTINCT_NEIGHBOURHOODS = 65536;

}  // namespace

struct PaletteCollector {
  std::unordered_map<ColourKey, uint32_t, KeyHash> numbers;
  std::vector<PaletteColour> colours;  // display form, first-seen order
  std::vector<uint16_t> indices;
  bool grey = false;
  bool cache_filled = false;
  ColourKey cache_key{};
  uint32_t cache_number = 0;
};

namespace {

bool palette_collector_push(PaletteCollector& col, const ColourKey& key) {
  uint32_t number;
  if (col.cache_filled && col.cache_key == key) {
    number = col.cache_number;
  } else {
    auto it = col.numbers.find(key);
    if (it != col.numbers.end()) {
      number = it->second;
    } else {
      number = static_cast<uint32_t>(col.colours.size());
      PaletteColour display;
      if (col.grey) {
        display = {key.c[0], key.c[0], key.c[0], key.c[3]};
      } else {
        const auto rgb = inverse_ycocg(key.c[0], key.c[1], key.c[2]);
        display = {rgb[0], rgb[1], rgb[2], key.c[3]};
      }
      col.colours.push_back(display);
      col.numbers.emplace(key, number);
      if (col.colours.size() > kMaxGlobalColours) return false;
    }
    col.cache_filled = true;
    col.cache_key = key;
    col.cache_number = number;
  }
  col.indices.push_back(static_cast<uint16_t>(number));
  return true;
}

}  // namespace

std::optional<PaletteColours> collect_global_palette(const Image3& planes, const AlphaPlane* alpha,
                                                     size_t colour_channels, size_t width, size_t height) {
  TROVEX_CHECK(colour_channels == 1 || colour_channels == 3, "colour channel count must be 1 or 3");
  const size_t p = width * height;
  for (size_t c = 0; c < colour_channels; ++c) {
    TROVEX_CHECK(planes.plane(c).size() >= p, "palette planes must cover the image");
  }
  if (alpha != nullptr) TROVEX_CHECK(alpha->size() >= p, "alpha plane must cover the image");
  const bool grey = colour_channels == 1;
  const size_t ch = colour_channels + (alpha != nullptr ? 1 : 0);

  PaletteCollector col;
  col.grey = grey;
  col.numbers.reserve(kMaxGlobalColours + 1);
  col.colours.reserve(kMaxGlobalColours + 1);
  col.indices.reserve(p);
  for (size_t i = 0; i < p; ++i) {
    ColourKey key;
    const int32_t v0 = planes.plane(0).i32()[i];
    if (grey) {
      key.c[0] = key.c[1] = key.c[2] = v0;
    } else {
      key.c[0] = v0;
      key.c[1] = planes.plane(1).i32()[i];
      key.c[2] = planes.plane(2).i32()[i];
    }
    key.c[3] = alpha != nullptr ? alpha_sample(*alpha, i) : 0;
    if (!palette_collector_push(col, key)) return std::nullopt;
  }
  const size_t n = col.colours.size();
  if (n == 0) return std::nullopt;

  if (ch == 1) {
    int32_t lo = col.colours[0][0];
    int32_t hi = lo;
    for (const auto& c : col.colours) {
      lo = std::min(lo, c[0]);
      hi = std::max(hi, c[0]);
    }
    if (!(2 * static_cast<int64_t>(n) <= int64_t{hi} - lo + 1)) return std::nullopt;
  } else if (!(static_cast<uint64_t>(n) * ch + p < static_cast<uint64_t>(ch) * p)) {
    return std::nullopt;
  }

  // Base order: alpha, then luma, then the components.
  std::vector<uint32_t> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = static_cast<uint32_t>(i);
  auto rank = [&](uint32_t i) {
    const auto& c = col.colours[i];
    const int64_t luma = 299 * int64_t{c[0]} + 587 * int64_t{c[1]} + 114 * int64_t{c[2]};
    return std::make_tuple(c[3], luma, c[0], c[1], c[2]);
  };
  std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return rank(a) < rank(b); });
  std::vector<uint32_t> base_of(n);
  std::vector<PaletteColour> colours(n);
  for (size_t k = 0; k < n; ++k) {
    base_of[sorted[k]] = static_cast<uint32_t>(k);
    colours[k] = col.colours[sorted[k]];
  }
  PaletteColours out;
  out.indices = std::move(col.indices);
  for (auto& idx : out.indices) idx = static_cast<uint16_t>(base_of[idx]);
  col = PaletteCollector{};
  out.colours = std::move(colours);
  out.ch = ch;
  out.grey = grey;
  return out;
}

GlobalPalette order_global_palette(PaletteColours found, size_t width, size_t height, ThreadPool& pool,
                                   size_t threads, WorkerScratch& scratch) {
  const size_t p = width * height;
  const size_t n = found.colours.size();
  const size_t ch = found.ch;
  const bool grey = found.grey;
  TROVEX_CHECK(n != 0 && found.indices.size() == p, "a found palette has colours and one index per pixel");
  const std::vector<PaletteColour>& colours = found.colours;
  std::vector<uint16_t>& indices = found.indices;

  // Candidate orders, in the order they are compared, and their costs.
  std::vector<std::vector<int32_t>> candidates;
  std::vector<float> costs;
  // Pixels that share their neighbourhood add the same counts under every
  // order: where they repeat enough, each order is priced once per distinct
  // neighbourhood (the counts, and so the costs, are the per-pixel ones).
  std::optional<IndexNeighbourhoods> hoods;
  const size_t max_hoods = std::min<size_t>(p / 4, MAX_DISTINCT_NEIGHBOURHOODS);
  auto price = [&](const std::vector<int32_t>& positions, WorkerScratch& s) {
    if (hoods) return palette_order_cost(*hoods, positions);
    return palette_order_cost(indices, width, height, positions, n, pool, threads, s);
  };
  {
    std::vector<int32_t> identity(n);
    for (size_t i = 0; i < n; ++i) identity[i] = static_cast<int32_t>(i);
    candidates.push_back(std::move(identity));
  }
  if (n >= 3) {
    // The adjacency counts, the chain and its refinement are serial: the
    // neighbourhoods and the orders that need no adjacency are made and
    // priced beside them (their pricing takes the remaining threads). The
    // chain and the refined order are priced once the adjacency counts are
    // given back.
    std::vector<uint32_t> chain, refined;
    std::vector<std::vector<int32_t>> others;  // principal axis, nearest colour
    std::vector<float> other_costs;            // identity, principal axis, nearest colour
    parallel_for(pool, threads, scratch, 2, 2, [&](size_t task, WorkerScratch& s) {
      if (task == 0) {
        const ColourAdjacency m = build_colour_adjacency(indices, width, height, n, &pool, threads, &s);
        chain = order_palette_by_adjacency(m);
        refined = refine_palette_order(m, chain);
        return;
      }
      hoods = index_neighbourhoods(indices, width, height, n, max_hoods);
      others.push_back(principal_axis_positions(colours));
      others.push_back(nearest_colour_positions(colours));
      other_costs.push_back(price(candidates[0], s));
      for (const std::vector<int32_t>& o : others) other_costs.push_back(price(o, s));
    });
    candidates.push_back(positions_of_order(chain));
    costs = {other_costs[0], price(candidates.back(), scratch)};
    if (refined != chain) {
      candidates.push_back(positions_of_order(refined));
      costs.push_back(price(candidates.back(), scratch));
    }
    for (size_t k = 0; k < 2; ++k) {
      candidates.push_back(std::move(others[k]));
      costs.push_back(other_costs[k + 1]);
    }
  } else {
    hoods = index_neighbourhoods(indices, width, height, n, max_hoods);
    costs.push_back(price(candidates[0], scratch));
  }
  size_t best = 0;
  float best_cost = std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (costs[k] < best_cost) {
      best_cost = costs[k];
      best = k;
    }
  }
  const std::vector<int32_t>& pos = candidates[best];

  GlobalPalette result;
  result.n = n;
  result.ch = ch;
  result.values.assign(n * ch, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t q = static_cast<size_t>(pos[i]);
    const auto& c = colours[i];
    result.values[q] = c[0];
    if (ch >= 2) result.values[n + q] = grey ? c[3] : c[1];
    if (ch >= 3) result.values[2 * n + q] = c[2];
    if (ch == 4) result.values[3 * n + q] = c[3];
  }
  for (auto& idx : indices) idx = static_cast<uint16_t>(pos[idx]);
  result.indices = std::move(indices);
  return result;
}

std::optional<GlobalPalette> global_palette_search(const Image3& planes, const AlphaPlane* alpha,
                                                   size_t colour_channels, size_t width, size_t height,
                                                   ThreadPool& pool, size_t threads,
                                                   WorkerScratch& scratch) {
  std::optional<PaletteColours> found = collect_global_palette(planes, alpha, colour_channels, width, height);
  if (!found) return std::nullopt;
  return order_global_palette(std::move(*found), width, height, pool, threads, scratch);
}

}  // namespace trovex
