// Palette construction, ordering heuristics and order pricing.
#include "lossless/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace trovex {
namespace {

// The pixel list is repeated in raster order over the whole image, not restarted per row: five
// colours on a 4 x 4 image start the second row with colour 4. The list must not be empty, because
// its size is the divisor of the remainder.
Image3 image_from(size_t w, size_t h, const std::vector<std::array<int32_t, 3>>& pixels) {
  Image3 img = image3_new(w, h);
  for (size_t i = 0; i < w * h; ++i) {
    for (size_t c = 0; c < 3; ++c) img.plane(c).i32()[i] = pixels[i % pixels.size()][c];
  }
  return img;
}

// Decoder-side inverse: every index becomes its colour.
void expect_inverse_matches(const Palette& p, const Image3& img, const AlphaPlane* alpha, size_t stride,
                            size_t x0, size_t y0) {
  // The colour table is planar: n values of the first component, then n of the second, and so on,
  // with a fourth run only when alpha is given. Component c of entry idx is therefore at c * n +
  // idx.
  const size_t ch = alpha != nullptr ? 4 : 3;
  ASSERT_EQ(p.values.size(), p.n * ch);
  ASSERT_EQ(p.indices.size(), p.w * p.h);
  for (size_t y = 0; y < p.h; ++y) {
    for (size_t x = 0; x < p.w; ++x) {
      const size_t idx = p.indices[y * p.w + x];
      // The range is checked before the index is used as a subscript into the table. A failed
      // ASSERT leaves only this helper, so the calling test goes on.
      ASSERT_LT(idx, p.n);
      // Two row lengths are in play: indices advance by the rectangle's own width p.w, while the
      // image is read with its full stride, shifted by the rectangle's corner.
      const size_t o = (y0 + y) * stride + x0 + x;
      for (size_t c = 0; c < 3; ++c) ASSERT_EQ(p.values[c * p.n + idx], img.plane(c).i32()[o]);
      if (alpha != nullptr) {
        ASSERT_EQ(p.values[3 * p.n + idx], alpha_sample(*alpha, o));
      }
    }
  }
}

// Each case fills an image from its pixel list and checks whether a palette comes back and with
// how many entries; accepted palettes are also inverted pixel by pixel. The two blocks after the
// loop pin the exact layout of values and indices.
TEST(PaletteBuild, Examples) {
  struct Case {
    const char* name;
    size_t w, h;
    std::vector<std::array<int32_t, 3>> pixels;  // repeated over the image
    size_t limit;
    size_t expected_n;  // 0: no palette
  };
  // The two limit cases differ only in the fifth colour. By the worth test that colour would still
  // pay on 16 x 16 (256 + 15 + 16 = 287 < 768), so the refusal comes from the limit of 4 alone.
  const std::vector<Case> cases = {
      {"one colour 4x4", 4, 4, {{7, 8, 9}}, 256, 1},
      {"one colour 2x2 does not pay", 2, 2, {{7, 8, 9}}, 256, 0},
      // Worth test p + 3n + 16 < 3p: 4 x 4 pays for 5 colours (47 < 48), not 6 (50).
      {"five colours 4x4 pay", 4, 4, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, 256, 5},
      {"six colours 4x4 do not", 4, 4, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}}, 256, 0},
      {"empty rectangle", 0, 4, {{1, 1, 1}}, 256, 0},
      {"exactly the limit", 16, 16, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 4, 4},
      {"one over the limit", 16, 16, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, 4, 0},
      {"signed order", 4, 4, {{0, 0, 0}, {-1, 5, 5}}, 256, 2},
  };
  for (const auto& c : cases) {
    // The empty rectangle still needs an image to point into, so the image gets at least one
    // column, while the width handed over in the last argument stays 0.
    const Image3 img = image_from(std::max<size_t>(c.w, 1), c.h, c.pixels);
    const auto p = build_palette(img, nullptr, std::max<size_t>(c.w, 1), 0, 0, {c.w, c.h, c.limit});
    if (c.expected_n == 0) {
      EXPECT_FALSE(p.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->n, c.expected_n) << c.name;
    expect_inverse_matches(*p, img, nullptr, c.w, 0, 0);
  }
  const Image3 one = image_from(4, 4, {{7, 8, 9}});
  const auto p = build_palette(one, nullptr, 4, 0, 0, {4, 4, 256});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->values, (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(p->indices, std::vector<uint16_t>(16, 0));
  // Entries are sorted as signed numbers, so (-1, 5, 5) precedes (0, 0, 0) although it appears
  // second in the image. The planar table is then -1 0, 5 0, 5 0, and the first pixel gets index
  // 1.
  const Image3 neg = image_from(4, 4, {{0, 0, 0}, {-1, 5, 5}});
  const auto q = build_palette(neg, nullptr, 4, 0, 0, {4, 4, 256});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->values, (std::vector<int32_t>{-1, 0, 5, 0, 5, 0}));
  EXPECT_EQ(q->indices[0], 1);
  EXPECT_EQ(q->indices[1], 0);
}

// All sixteen pixels share one colour and only pixel 5 has another alpha, so the second entry
// exists purely because of alpha. Alpha is also the last sort key: 0 comes before 65535, both
// unscaled.
TEST(PaletteBuild, AlphaIsAFourthComponent) {
  const Image3 img = image_from(4, 4, {{1, 2, 3}});
  std::vector<uint16_t> a(16, 65535);
  a[5] = 0;
  const AlphaPlane alpha = AlphaPlane::from_u16(a, 16);
  const auto p = build_palette(img, &alpha, 4, 0, 0, {4, 4, 256});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->n, 2u);
  EXPECT_EQ(p->values, (std::vector<int32_t>{1, 1, 2, 2, 3, 3, 0, 65535}));
  expect_inverse_matches(*p, img, &alpha, 4, 0, 0);
}

// The rectangle starts at (5, 3) and is 21 x 13 within a 33 x 17 image, so a mix-up of image
// stride and rectangle width, or a dropped corner offset, would show up as wrong colours.
TEST(PaletteBuild, SubRectangleIndicesUseRectangleWidth) {
  std::mt19937 rng(3);
  const size_t w = 33, h = 17;
  Image3 img = image3_new(w, h);
  std::uniform_int_distribution<int32_t> d(0, 5);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < w * h; ++i) img.plane(c).i32()[i] = d(rng) * 1000 - 2000;
  }
  std::vector<uint8_t> a(w * h);
  for (auto& v : a) v = static_cast<uint8_t>(d(rng) > 3 ? 255 : 0);
  const AlphaPlane alpha = AlphaPlane::from_u8(a);
  const auto p = build_palette(img, &alpha, w, 5, 3, {21, 13, 1024});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->w, 21u);
  EXPECT_EQ(p->h, 13u);
  expect_inverse_matches(*p, img, &alpha, w, 5, 3);
  // Sorted ascending, no duplicates.
  for (size_t i = 1; i < p->n; ++i) {
    std::array<int32_t, 4> prev{}, cur{};
    for (size_t c = 0; c < 4; ++c) {
      prev[c] = p->values[c * p->n + i - 1];
      cur[c] = p->values[c * p->n + i];
    }
    // Arrays compare lexicographically, first component first and alpha last. A strict comparison
    // of each entry with its predecessor therefore proves the order and rules out duplicates at
    // once.
    EXPECT_LT(prev, cur);
  }
}

// The single-group palette keys pixels by RGB: the inverse of the forward
// YCoCg, exact over the whole 32-bit range (sums wrap, never overflow).
TEST(PaletteBuild, RgbKeyInvertsYCoCgWithWrapAround) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> any(INT32_MIN, INT32_MAX);
  // Keeps the low 32 bits of a 64-bit result. Going through unsigned types makes the reduction
  // modulo 2^32 explicit, and the sums themselves are formed in 64 bits, where they cannot
  // overflow.
  auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
  std::vector<std::array<int32_t, 3>> rgbs = {{INT32_MAX, INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX, INT32_MIN},
                                              {0, 255, 0}, {-1, 0, 1}};
  for (int i = 0; i < 200; ++i) rgbs.push_back({wrap(any(rng)), wrap(any(rng)), wrap(any(rng))});
  for (const auto& [r, g, b] : rgbs) {
    // The forward transform, wrapped after each step. For r = b = INT32_MAX and g = INT32_MIN: co
    // = 0, t = INT32_MAX, cg = -2^32 + 1 wraps to 1, and y = INT32_MAX. The inverse has to wrap
    // again to get g back from cg + t.
    const int32_t co = wrap(int64_t{r} - b);
    const int32_t t = wrap(int64_t{b} + (co >> 1));
    const int32_t cg = wrap(int64_t{g} - t);
    const int32_t y = wrap(int64_t{t} + (cg >> 1));
    EXPECT_EQ(rgb_colour_key(y, co, cg, 9), (ColourKey{{r, g, b, 9}})) << r << " " << g << " " << b;
  }
}

// Repeats must succeed even when the set is already full, which the second insertion at i = 1023
// covers. The refused colour is still stored, so the size ends at 1025 and itself tells that the
// limit was passed.
TEST(ColourSet, RefusesOneOverTheLimit) {
  ColourSet set(1024);
  for (int32_t i = 0; i < 1024; ++i) {
    ColourKey k;
    k.c[0] = i;
    ASSERT_TRUE(colour_set_insert(set, k));
    ASSERT_TRUE(colour_set_insert(set, k));  // a repeat changes nothing
  }
  ColourKey extra;
  extra.c[3] = 1;
  EXPECT_FALSE(colour_set_insert(set, extra));
  EXPECT_EQ(set.size(), 1025u);
}

}  // namespace
}  // namespace trovex

// ---- Whole-image palette: orders, pricing, search ----

#include "lossless/palette/global.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Sums the contact counts of colours that sit next to each other in the order; a higher sum is a
// better order. The loop starts at 1, so an empty or one-colour order weighs 0.
size_t order_weight(const ColourAdjacency& m, const std::vector<uint32_t>& order) {
  size_t w = 0;
  for (size_t k = 1; k < order.size(); ++k) w += m.at(order[k - 1], order[k]);
  return w;
}

// Sorting a copy and comparing it with 0..n-1 shows that no colour is lost, doubled or out of
// range, which the weight of an order alone would not reveal.
void expect_permutation(const std::vector<uint32_t>& order, size_t n) {
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
}

TEST(PaletteOrder, AdjacencyChainAndRefinement) {
  // Colours 0..5 laid out as stripes in the order 3 1 4 0 5 2, plus colour 6
  // that touches nothing except a lone row at the end.
  const std::vector<uint16_t> stripe = {3, 1, 4, 0, 5, 2};
  std::vector<uint16_t> idx;
  const size_t w = 6, h = 4;
  for (size_t y = 0; y < h; ++y) idx.insert(idx.end(), stripe.begin(), stripe.end());
  // The colour count is 7 although the indices stop at 5, so colour 6 has an empty row in the
  // matrix. Orders must still place it.
  const ColourAdjacency m = build_colour_adjacency(idx, w, h, 7);
  // Each of the four rows has one 3-1 contact, counted in both directions of the matrix. Vertical
  // neighbours here always have the same colour, and such contacts are not counted, so the
  // diagonal stays 0.
  EXPECT_EQ(m.at(3, 1), 4u);
  EXPECT_EQ(m.at(1, 3), 4u);
  EXPECT_EQ(m.at(3, 3), 0u);
  EXPECT_EQ(m.row_sums[6], 0u);
  // The stripes have five borders of four contacts each, so 5 * 4 = 20 is all the weight there is
  // and no order can do better. Refinement may therefore only keep it.
  const auto chain = order_palette_by_adjacency(m);
  expect_permutation(chain, 7);
  // The stripe order is recovered (either direction), and the isolated colour goes last.
  EXPECT_EQ(order_weight(m, chain), 20u);
  EXPECT_EQ(chain.back(), 6u);
  const auto refined = refine_palette_order(m, chain);
  expect_permutation(refined, 7);
  EXPECT_GE(order_weight(m, refined), order_weight(m, chain));
}

// A pool faults a large matrix in from its threads before the counting: the
// counts, row sums and neighbour lists are those of the one-thread build, with
// the matrix just above and well above the size that is faulted so, and below.
TEST(PaletteOrder, AdjacencyWithAPoolMatchesTheOneThreadBuild) {
  // The matrix has n * n counts: 1,000,000, then 2,099,601, then 5,760,000. Its size depends on
  // the colour count only, so a small 96 x 64 index image is enough to reach the large sizes.
  for (const size_t n : {size_t(1000), size_t(1449), size_t(2400)}) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    const size_t w = 96, h = 64;
    std::vector<uint16_t> idx(w * h);
    for (uint16_t& i : idx) i = static_cast<uint16_t>(rng() % n);
    const ColourAdjacency plain = build_colour_adjacency(idx, w, h, n);
    for (const size_t threads : {size_t(2), size_t(4)}) {
      ThreadPool pool = thread_pool_new(threads);
      auto scratch = worker_scratch_new(false);
      const ColourAdjacency m = build_colour_adjacency(idx, w, h, n, &pool, threads, scratch.get());
      const std::string at = std::to_string(n) + " colours, threads " + std::to_string(threads);
      // The counts are compared through a raw pointer that carries no length, so the size n has to
      // agree before n * n elements are read.
      ASSERT_EQ(m.n, n) << at;
      EXPECT_TRUE(std::equal(plain.counts.get(), plain.counts.get() + n * n, m.counts.get())) << at;
      EXPECT_EQ(m.row_sums, plain.row_sums) << at;
      EXPECT_EQ(m.neighbours, plain.neighbours) << at;
      EXPECT_EQ(m.offsets, plain.offsets) << at;
    }
  }
}

TEST(PaletteOrder, RefinementImprovesABadChain) {
  std::mt19937 rng(11);
  const size_t w = 40, h = 30, n = 12;
  // A smooth ramp of colours along x, so consecutive colours touch.
  std::vector<uint16_t> idx(w * h);
  for (size_t y = 0; y < h; ++y) {
    // Twelve steps across 40 columns, raised by one in every third row. The raise makes
    // consecutive colours touch vertically as well, and the remainder turns 12 into 0, so colours
    // 11 and 0 also touch.
    for (size_t x = 0; x < w; ++x) idx[y * w + x] = static_cast<uint16_t>((x * n / w + (y % 3 == 0)) % n);
  }
  const ColourAdjacency m = build_colour_adjacency(idx, w, h, n);
  std::vector<uint32_t> scrambled(n);
  for (size_t i = 0; i < n; ++i) scrambled[i] = static_cast<uint32_t>(i);
  std::shuffle(scrambled.begin(), scrambled.end(), rng);
  const auto refined = refine_palette_order(m, scrambled);
  expect_permutation(refined, n);
  // The gain must be strict: a shuffled order of a ramp leaves weight to recover, so a refinement
  // that returned its input unchanged would fail here.
  EXPECT_GT(order_weight(m, refined), order_weight(m, scrambled));
}

// The refinement in its plain form, every count read from the matrix: the
// reference that the refinement's working arrays must reproduce move for move.
std::vector<uint32_t> plain_refinement(const ColourAdjacency& m, const std::vector<uint32_t>& chain) {
  std::vector<uint32_t> order = chain;
  const size_t n = order.size();
  // pos is the inverse of order: pos[order[k]] == k. The candidate searches below go from a
  // neighbouring colour to its position, so place() must run after every change of order and
  // before the next search.
  std::vector<size_t> pos(n);
  auto place = [&] {
    for (size_t k = 0; k < n; ++k) pos[order[k]] = k;
  };
  place();
  // The contact count between two positions. A position outside the order counts as 0, and the
  // value none is SIZE_MAX, so a missing predecessor of the first element needs no special case.
  auto w = [&](size_t p, size_t q) -> int64_t { return p >= n || q >= n ? 0 : m.at(order[p], order[q]); };
  const size_t none = SIZE_MAX;
  // Each pass first reverses stretches, then moves short segments. Passes end when one changes
  // nothing, or after 16.
  for (int pass = 0; pass < 16; ++pass) {
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      // Reversing positions i..j replaces the links (i-1, i) and (j, j+1) by (i-1, j) and (i,
      // j+1). A gain needs at least one new link with a nonzero count, so only neighbours of
      // order[i-1], as j, and of order[i], as j + 1, are worth trying.
      std::vector<size_t> ends;
      if (i > 0) {
        for (size_t k = m.offsets[order[i - 1]]; k < m.offsets[order[i - 1] + 1]; ++k) {
          if (pos[m.neighbours[k]] > i) ends.push_back(pos[m.neighbours[k]]);
        }
      }
      for (size_t k = m.offsets[order[i]]; k < m.offsets[order[i] + 1]; ++k) {
        // The neighbour is to land just behind the reversed stretch, so the stretch ends one
        // position before it. At pos == i + 1 the stretch would be the single element i, which
        // changes nothing.
        if (pos[m.neighbours[k]] > i + 1) ends.push_back(pos[m.neighbours[k]] - 1);
      }
      int64_t best = 0;
      size_t best_j = none;
      const size_t before = i > 0 ? i - 1 : none;
      for (size_t j : ends) {
        const int64_t gain = (w(before, j) + w(i, j + 1)) - (w(before, i) + w(j, j + 1));
        // Strictly greater wins, so among equal gains the candidate listed first is kept. The
        // comparison is move for move, so the listing order and this tie rule are part of the
        // expected result.
        if (gain > best) {
          best = gain;
          best_j = j;
        }
      }
      if (best_j != none) {
        std::reverse(order.begin() + i, order.begin() + best_j + 1);
        place();
        changed = true;
      }
    }
    // Segments of 1 to 8 colours are moved elsewhere, always leaving at least two colours outside.
    // The guard also keeps the unsigned n - 2 from wrapping for very short orders.
    if (n >= 3) {
      for (size_t len = 1; len <= std::min<size_t>(n - 2, 8); ++len) {
        for (size_t s = 0; s + len <= n; ++s) {
          const uint32_t a = order[s], b = order[s + len - 1];
          // The cost of cutting the segment out: its two outer links go, and the link between the
          // colours that then meet is gained. The result can be negative when those two touch more
          // often than they touched the segment.
          const int64_t loss = (s > 0 ? int64_t{m.at(order[s - 1], a)} : 0) +
                               (s + len < n ? int64_t{m.at(b, order[s + len])} : 0) -
                               (s > 0 && s + len < n ? int64_t{m.at(order[s - 1], order[s + len])} : 0);
          int64_t best = 0;
          size_t target = 0;
          bool reversed = false;
          // Inserting the segment between x and y (either may be missing).
          auto consider = [&](std::optional<uint32_t> x, std::optional<uint32_t> y, size_t t) {
            // Inserting breaks the link x-y. g0 keeps the direction, so a follows x and b precedes
            // y; g1 turns the segment round, so b follows x and a precedes y.
            const int64_t bridge = x && y ? int64_t{m.at(*x, *y)} : 0;
            const int64_t g0 = (x ? int64_t{m.at(*x, a)} : 0) + (y ? int64_t{m.at(b, *y)} : 0) - bridge - loss;
            const int64_t g1 = (x ? int64_t{m.at(*x, b)} : 0) + (y ? int64_t{m.at(a, *y)} : 0) - bridge - loss;
            if (g0 > best) best = g0, target = t, reversed = false;
            if (g1 > best) best = g1, target = t, reversed = true;
          };
          // The two ends of the remaining order. With s == 0 the first remaining colour is
          // order[len], so this candidate is the old place and only the reversed form can gain.
          consider(std::nullopt, s == 0 ? order[len] : order[0], 0);
          consider(s + len == n ? order[s - 1] : order[n - 1], std::nullopt, n - len);
          for (uint32_t e : {a, b}) {
            for (size_t k = m.offsets[e]; k < m.offsets[e + 1]; ++k) {
              const uint32_t c = m.neighbours[k];
              const size_t p = pos[c];
              if (p >= s && p < s + len) continue;
              // Targets count positions after the segment has been taken out, so a colour behind
              // it moves forward by len. With s = 2, len = 2 and c at position 4, inserting before
              // c gives target 2 and after c gives 3.
              const size_t d = p >= s + len ? len : 0;
              // The colour that follows c once the segment is gone. If c stands directly before
              // the segment, that is the one behind it: with s = 2, len = 2 and p = 1, r is 4 and
              // not 2. The search for left below mirrors this.
              const size_t r = p + 1 == s ? s + len : p + 1;
              consider(c, r < n ? std::optional<uint32_t>(order[r]) : std::nullopt, p + 1 - d);
              std::optional<uint32_t> left;
              if (p == s + len) {
                if (s > 0) left = order[s - 1];
              } else if (p >= 1) {
                left = order[p - 1];
              }
              consider(left, c, p - d);
            }
          }
          if (best > 0) {
            // The segment is copied and erased before it is inserted, because target refers to the
            // shortened order.
            std::vector<uint32_t> seg(order.begin() + s, order.begin() + s + len);
            order.erase(order.begin() + s, order.begin() + s + len);
            if (reversed) std::reverse(seg.begin(), seg.end());
            order.insert(order.begin() + target, seg.begin(), seg.end());
            place();
            changed = true;
          }
        }
      }
    }
    if (!changed) break;
  }
  return order;
}

TEST(PaletteOrder, RefinementMatchesThePlainForm) {
  // Index images of several kinds; each refinement starts from the greedy
  // chain and from a shuffled order (which makes many moves).
  enum Kind { Noise, Blocks, Ramp, Sparse };
  struct Case {
    Kind kind;
    size_t w, h, n;
    uint32_t seed;
  };
  // The smallest cases keep the segment search at the ends of the order: with 3 colours only
  // segments of one colour are tried, with 4 at most two. The larger ones exceed the segment bound
  // of 8.
  const Case cases[] = {{Noise, 3, 1, 3, 1},     {Noise, 2, 2, 4, 2},     {Noise, 16, 16, 5, 3},
                        {Noise, 64, 48, 40, 4},  {Blocks, 96, 80, 60, 5}, {Blocks, 200, 150, 300, 6},
                        {Ramp, 120, 90, 50, 7},  {Sparse, 90, 70, 200, 8}, {Sparse, 160, 120, 700, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case seed " << c.seed);
    std::mt19937 rng(c.seed);
    std::vector<uint16_t> idx(c.w * c.h);
    for (size_t y = 0; y < c.h; ++y) {
      for (size_t x = 0; x < c.w; ++x) {
        size_t v = 0;
        switch (c.kind) {
          case Noise: v = rng() % c.n; break;
          case Blocks: v = ((x / 7) * 31 + (y / 5) * 17 + (rng() % 8 == 0 ? rng() : 0)) % c.n; break;
          case Ramp: v = ((x + y) * c.n / (c.w + c.h) + rng() % 3) % c.n; break;
          case Sparse: v = rng() % 4 == 0 ? rng() % c.n : (x * y / 3) % c.n; break;
        }
        idx[y * c.w + x] = static_cast<uint16_t>(v);
      }
    }
    const ColourAdjacency m = build_colour_adjacency(idx, c.w, c.h, c.n);
    std::vector<uint32_t> shuffled(c.n);
    for (size_t i = 0; i < c.n; ++i) shuffled[i] = static_cast<uint32_t>(i);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const std::vector<uint32_t>& start : {order_palette_by_adjacency(m), shuffled}) {
      const std::vector<uint32_t> refined = refine_palette_order(m, start);
      // Equality of the whole order, not just of its weight: two different orders can weigh the
      // same, and a change in tie-breaking would otherwise go unnoticed.
      EXPECT_EQ(refined, plain_refinement(m, start));
      EXPECT_GE(order_weight(m, refined), order_weight(m, start));
    }
  }
}

TEST(PaletteOrder, StrongestFreeNeighbour) {
  const std::vector<uint16_t> idx = {0, 1, 0, 2, 2, 2};  // 3 x 2
  // The rows are 0 1 0 and 2 2 2. Colour 0 meets colour 1 twice horizontally and colour 2 twice
  // vertically, which is the tie; colour 3 does not occur and has no contacts.
  const ColourAdjacency m = build_colour_adjacency(idx, 3, 2, 4);
  std::vector<uint8_t> placed(4, 0);
  placed[0] = 1;
  EXPECT_EQ(strongest_free_neighbour(m, 0, placed), (std::pair<uint32_t, size_t>{2, 1}));  // ties -> 1
  // Only the colour without contacts is left. It is still returned, with count 0, so a chain can
  // go on to colours that touch nothing.
  placed[1] = placed[2] = 1;
  EXPECT_EQ(strongest_free_neighbour(m, 0, placed), (std::pair<uint32_t, size_t>{0, 3}));
  placed[3] = 1;
  EXPECT_EQ(strongest_free_neighbour(m, 0, placed).first, 0u);
}

TEST(PaletteOrder, GeometricOrders) {
  // A grey ramp given out of order: the axis order is ascending grey.
  const std::vector<PaletteColour> grey = {{50, 50, 50, 7}, {10, 10, 10, 7}, {30, 30, 30, 7}, {20, 20, 20, 7}};
  // The result is indexed by colour and gives its position: grey 50 is the brightest of four,
  // hence 3. The other orders compared in this test by position use the same form.
  EXPECT_EQ(principal_axis_positions(grey), (std::vector<int32_t>{3, 0, 2, 1}));
  // Nearest chain from colour 0; ties to the lower number.
  const std::vector<PaletteColour> pts = {{0, 0, 0, 0}, {10, 0, 0, 0}, {-1, 0, 0, 0}, {1, 0, 0, 0}};
  // From 0, the colours -1 and 1 are both at distance 1, and -1 has the lower number. From -1 the
  // nearest is 1 (squared distance 4 against 121), and 10 comes last.
  EXPECT_EQ(nearest_colour_positions(pts), (std::vector<int32_t>{0, 3, 1, 2}));
  // Distances past 64 bits: four components of -2^31 lie 2^64 away from 0,
  // farther than 2^40.
  const std::vector<PaletteColour> wide = {
      {0, 0, 0, 0}, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, {1 << 20, 0, 0, 0}};
  // A sum kept in 64 bits would wrap from 2^64 to 0 and make the farthest colour look like the
  // nearest, giving 0, 1, 2 instead.
  EXPECT_EQ(nearest_colour_positions(wide), (std::vector<int32_t>{0, 2, 1}));
  // Many ties (components from a small range): the walk as stated, from
  // colour 0 on to the nearest unplaced colour, the lowest number among equals.
  std::mt19937 rng(5);
  std::vector<PaletteColour> many(300);
  // At most 4 * 4 * 3 = 48 different colours among 300 entries, so many lie at distance 0 from
  // each other and the tie rule decides often.
  for (auto& c : many) c = {int32_t(rng() % 4), int32_t(rng() % 4), int32_t(rng() % 3), 255};
  std::vector<int32_t> expected(many.size(), 0);
  std::vector<bool> placed(many.size(), false);
  placed[0] = true;
  for (size_t k = 1, current = 0; k < many.size(); ++k) {
    size_t best = many.size();
    int64_t best_d = 0;
    for (size_t i = 0; i < many.size(); ++i) {
      int64_t d = 0;
      for (size_t c = 0; c < 4; ++c) d += int64_t(many[i][c] - many[current][c]) * (many[i][c] - many[current][c]);
      // best == many.size() means that no candidate has been found yet. The strict comparison
      // keeps the lowest number among equal distances, since i rises.
      if (!placed[i] && (best == many.size() || d < best_d)) best = i, best_d = d;
    }
    expected[best] = int32_t(k);
    placed[best] = true;
    current = best;
  }
  EXPECT_EQ(nearest_colour_positions(many), expected);
  // Unlike the position lists above, this result names the elements in sorted order: element 3
  // (-2) first, and the two values 1.0 at 0 and 4 last, in their original order.
  EXPECT_EQ(sort_by_projection({1.0f, -0.0f, 0.0f, -2.0f, 1.0f}), (std::vector<uint32_t>{3, 1, 2, 0, 4}));
}

TEST(PaletteOrderCost, DistinctNeighbourhoodsPriceLikePixels) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  std::mt19937 rng(9);
  struct Case {
    size_t w, h, colours;
    bool blocks;  // runs of one colour, so that neighbourhoods repeat
  };
  for (const Case& c : {Case{33, 17, 9, false}, Case{64, 40, 5, true}, Case{1, 7, 3, false}, Case{2, 1, 2, false},
                        Case{50, 30, 300, true}}) {
    std::vector<uint16_t> idx(c.w * c.h);
    for (size_t i = 0; i < idx.size(); ++i) {
      idx[i] = c.blocks && i > 0 && rng() % 4 != 0 ? idx[i - 1] : static_cast<uint16_t>(rng() % c.colours);
    }
    // There cannot be more distinct neighbourhoods than pixels, so with this limit a result is
    // certain. Their counts must add up to the pixel count, each pixel belonging to one
    // neighbourhood.
    const std::optional<IndexNeighbourhoods> hoods = index_neighbourhoods(idx, c.w, c.h, c.colours, idx.size());
    ASSERT_TRUE(hoods.has_value());
    uint64_t pixels = 0;
    for (uint64_t k : hoods->counts) pixels += k;
    EXPECT_EQ(pixels, idx.size());
    for (int order = 0; order < 3; ++order) {
      std::vector<int32_t> pos(c.colours);
      for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
      if (order == 1) std::reverse(pos.begin(), pos.end());
      if (order == 2) std::shuffle(pos.begin(), pos.end(), rng);
      // The two ways of pricing must agree exactly, without a tolerance, for the identity, the
      // reversed and a shuffled order. One set of neighbourhoods serves all three, as it is built
      // from the indices before any order is applied.
      EXPECT_EQ(palette_order_cost(*hoods, pos), palette_order_cost(idx, c.w, c.h, pos, c.colours, pool, 2, *scratch))
          << c.w << "x" << c.h << " order " << order;
    }
    // Past the limit of distinct neighbourhoods there is no result.
    EXPECT_FALSE(index_neighbourhoods(idx, c.w, c.h, c.colours, hoods->keys.size() - 1).has_value());
  }
}

TEST(PaletteOrderCost, ContextsAndBands) {
  ThreadPool pool = thread_pool_new(4);
  auto scratch = worker_scratch_new(false);
  // One colour: every residual 0, cost 0.
  const std::vector<uint16_t> flat(35, 0);
  EXPECT_EQ(palette_order_cost(flat, 7, 5, std::vector<int32_t>{0}, 1, pool, 4, *scratch), 0.0f);
  // One row: the context depends on W and WW only.
  const std::vector<uint16_t> row = {0, 1, 2, 3};
  // The counts are laid out as context * number of colours + symbol, with 4 colours here, so
  // context 68 with symbol 2 is entry 274. The last two arguments are the band of rows, here the
  // single row.
  const auto stats = index_context_stats_job(row, 4, 1, std::vector<int32_t>{0, 1, 2, 3}, 4, 0, 1);
  // Pixel x=0: all 0 -> ctx 27+9+3+1 = 40; x=1: W=0, WW=0 -> 40; x=2: W=1 > NW=0 -> 27*2+9+3+2 = 68.
  EXPECT_EQ(stats.raw[40 * 4 + 0], 1u);
  EXPECT_EQ(stats.raw[40 * 4 + 1], 1u);
  EXPECT_EQ(stats.raw[68 * 4 + 2], 1u);
  // Band split does not change the result; more threads than rows is fine.
  std::mt19937 rng(2);
  std::vector<uint16_t> idx(33 * 17);
  for (auto& v : idx) v = static_cast<uint16_t>(rng() % 9);
  std::vector<int32_t> pos = {8, 7, 6, 5, 4, 3, 2, 1, 0};
  const float one = palette_order_cost(idx, 33, 17, pos, 9, pool, 1, *scratch);
  const float many = palette_order_cost(idx, 33, 17, pos, 9, pool, 4, *scratch);
  // Exact equality of floats: splitting the rows into bands must not even change the rounding of
  // the cost.
  EXPECT_EQ(one, many);
  const float tall = palette_order_cost(std::span(idx).first(33 * 3), 33, 3, pos, 9, pool, 4, *scratch);
  EXPECT_GT(tall, 0.0f);
  // An order that follows a horizontal ramp is cheaper than a scrambled one.
  std::vector<uint16_t> ramp(64 * 8);
  // Eight steps of eight pixels per row. In identity order each step changes the position by 1,
  // while the scrambled order jumps, for example from 3 to 6 at the first step.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint16_t>((i % 64) / 8);
  std::vector<int32_t> scrambled = {3, 6, 0, 5, 1, 7, 2, 4};
  std::vector<int32_t> identity = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_LT(palette_order_cost(ramp, 64, 8, identity, 8, pool, 2, *scratch),
            palette_order_cost(ramp, 64, 8, scrambled, 8, pool, 2, *scratch));
}

// Inverse of the whole-image palette: colour rows of the meta-channel per index.
TEST(GlobalPaletteSearch, InverseRestoresColours) {
  ThreadPool pool = thread_pool_new(2);
  auto scratch = worker_scratch_new(false);
  std::mt19937 rng(4);
  const size_t w = 37, h = 23;
  Image3 ycocg = image3_new(w, h);
  std::vector<uint8_t> a(w * h);
  std::vector<std::array<int32_t, 3>> rgb(w * h);
  for (size_t i = 0; i < w * h; ++i) {
    // Red takes 7 values over the columns, green 5 over the rows and blue 2 at random, so there
    // are at most 70 colours, or 140 entries with alpha, for 851 pixels.
    const int32_t r = static_cast<int32_t>((i % w) / 6) * 40;
    const int32_t g = static_cast<int32_t>((i / w) / 5) * 50;
    const int32_t b = static_cast<int32_t>(rng() % 2) * 255;
    rgb[i] = {r, g, b};
    // The search takes YCoCg planes but returns RGB values, so the test transforms by hand and
    // keeps the RGB for comparison. For (40, 50, 255): co = -215, t = 255 - 108 = 147, cg = -97, y
    // = 147 - 49 = 98; the shifts round down.
    const int32_t co = r - b;
    const int32_t t = b + (co >> 1);
    const int32_t cg = g - t;
    ycocg.plane(0).i32()[i] = t + (cg >> 1);
    ycocg.plane(1).i32()[i] = co;
    ycocg.plane(2).i32()[i] = cg;
    a[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : 255);
  }
  const AlphaPlane alpha = AlphaPlane::from_u8(a);
  const auto gp = global_palette_search(ycocg, &alpha, 3, w, h, pool, 2, *scratch);
  ASSERT_TRUE(gp.has_value());
  EXPECT_EQ(gp->ch, 4u);
  ASSERT_EQ(gp->indices.size(), w * h);
  for (size_t i = 0; i < w * h; ++i) {
    const size_t q = gp->indices[i];
    ASSERT_LT(q, gp->n);
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(gp->values[c * gp->n + q], rgb[i][c]);
    ASSERT_EQ(gp->values[3 * gp->n + q], a[i]);
  }
}

TEST(GlobalPaletteSearch, GreyWorthTestAndBaseOrder) {
  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  // Makes a two-row ramp with the given number of values and step. Only plane 0 is filled,
  // matching the channel count of 1 passed to the search.
  auto grey = [](size_t step, size_t count) {
    Image3 img = image3_new(count, 2);
    for (size_t i = 0; i < 2 * count; ++i) img.plane(0).i32()[i] = static_cast<int32_t>((i % count) * step);
    return img;
  };
  // 256 values, and also 128 values at step 2, are too many for a grey palette to be returned; 64
  // values at step 4 are accepted.
  EXPECT_FALSE(global_palette_search(grey(1, 256), nullptr, 1, 256, 2, pool, 1, *scratch).has_value());
  EXPECT_FALSE(global_palette_search(grey(2, 128), nullptr, 1, 128, 2, pool, 1, *scratch).has_value());
  const auto sparse = global_palette_search(grey(4, 64), nullptr, 1, 64, 2, pool, 1, *scratch);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->n, 64u);
  // Two colours keep the base order: smaller alpha first, then darker.
  Image3 two = image3_new(4, 4);
  // Even pixels are bright and odd ones dark, so the first pixel's colour does not come first in
  // the table: dark-first ordering gives pixel 0 index 1.
  for (size_t i = 0; i < 16; ++i) two.plane(0).i32()[i] = i % 2 ? 10 : 200;
  const auto dark_first = global_palette_search(two, nullptr, 3, 4, 4, pool, 1, *scratch);
  ASSERT_TRUE(dark_first.has_value());
  EXPECT_EQ(dark_first->values, (std::vector<int32_t>{10, 200, 10, 200, 10, 200}));
  EXPECT_EQ(dark_first->indices[0], 1);
  std::vector<uint8_t> a(16, 9);
  for (size_t i = 0; i < 16; i += 2) a[i] = 3;  // the bright colour has the smaller alpha
  const AlphaPlane alpha = AlphaPlane::from_u8(a);
  const auto by_alpha = global_palette_search(two, &alpha, 3, 4, 4, pool, 1, *scratch);
  ASSERT_TRUE(by_alpha.has_value());
  // Alpha outranks brightness: the bright colour has alpha 3 against 9, so it now leads although
  // it came second before.
  EXPECT_EQ(by_alpha->values[0], 200);
}

TEST(GlobalPaletteSearch, ColourLimit) {
  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  for (size_t colours : {4096u, 4097u}) {
    const size_t w = 128, h = 64;  // enough pixels for 4096 colours to pay
    Image3 img = image3_new(w, h);
    // Plane 0 alone tells the colours apart. With 8192 pixels, each of the 4096 colours occurs
    // exactly twice; one more colour must make the search give up.
    for (size_t i = 0; i < w * h; ++i) img.plane(0).i32()[i] = static_cast<int32_t>(i % colours);
    const auto gp = global_palette_search(img, nullptr, 3, w, h, pool, 1, *scratch);
    EXPECT_EQ(gp.has_value(), colours == 4096) << colours;
  }
}

// The adjacency order and its refinement run beside the other orders and
// their pricing: any pool gives the one-thread palette, with and without
// the distinct-neighbourhood pricing, with two colours (no adjacency order)
// and with alpha.
TEST(GlobalPaletteSearch, PoolSizeDoesNotChangeThePalette) {
  struct Case {
    size_t w, h, colours;
    bool blocks;  // runs of one colour: neighbourhoods repeat
    bool alpha;
  };
  const Case cases[] = {{16, 8, 2, false, false},  {40, 30, 3, true, false},  {64, 48, 12, true, true},
                        {33, 17, 9, false, false}, {96, 80, 300, true, false}, {128, 64, 1500, false, false}};
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<uint32_t>(c.w * 31 + c.colours));
    Image3 img = image3_new(c.w, c.h);
    std::vector<uint8_t> a(c.w * c.h);
    uint32_t colour = 0;
    for (size_t i = 0; i < c.w * c.h; ++i) {
      if (!(c.blocks && i > 0 && rng() % 4 != 0)) colour = static_cast<uint32_t>(rng() % c.colours);
      // Splits the colour number into base-16 digits, so different numbers give different samples.
      // Number 300 gives 12 * 9 = 108, 2 * 7 - 50 = -36 and 1 * 11 - 30 = -19.
      img.plane(0).i32()[i] = static_cast<int32_t>(colour % 16) * 9;
      img.plane(1).i32()[i] = static_cast<int32_t>(colour / 16 % 16) * 7 - 50;
      img.plane(2).i32()[i] = static_cast<int32_t>(colour / 256) * 11 - 30;
      // Alpha follows from the colour number, so it never splits a colour into two entries.
      a[i] = static_cast<uint8_t>(colour % 3 == 0 ? 0 : 255);
    }
    const AlphaPlane alpha = AlphaPlane::from_u8(a);
    const AlphaPlane* al = c.alpha ? &alpha : nullptr;
    std::optional<GlobalPalette> first;
    for (const size_t threads : {1u, 2u, 4u}) {
      ThreadPool pool = thread_pool_new(threads);
      auto scratch = worker_scratch_new(false);
      const auto gp = global_palette_search(img, al, 3, c.w, c.h, pool, threads, *scratch);
      thread_pool_drop(pool);
      const std::string at = std::to_string(c.colours) + " colours, threads " + std::to_string(threads);
      ASSERT_TRUE(gp.has_value()) << at;
      // The one-thread result comes first in the list and becomes the reference for the larger
      // pools of the same image.
      if (!first) {
        first = gp;
        continue;
      }
      EXPECT_EQ(gp->n, first->n) << at;
      EXPECT_EQ(gp->values, first->values) << at;
      EXPECT_EQ(gp->indices, first->indices) << at;
    }
  }
}

}  // namespace
}  // namespace trovex
