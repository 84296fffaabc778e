// Repeated tiles of lossy frames: grouping exact and near copies, the packed
// reference and its entries, 8 x 8 tiles drawn from 16 x 16 quarters, and
// the whole chain, whose reference and entries redraw the frame exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "image.h"
#include "encoder_options.h"
#include "lossless/xyb.h"
#include "lossy_settings.h"
#include "patch_test_support.h"
#include "xyb_patch_files.h"
#include "patches.h"
#include "patches/tiles.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using patch_test::copy_tile;
using patch_test::draw_patches;
using patch_test::expect_codable;
using patch_test::noise_image;
using patch_test::same_samples;

struct Pool {
  explicit Pool(size_t n) : pool(thread_pool_new(n)), threads(n), scratch(worker_scratch_new(false)) {}
  ~Pool() { thread_pool_drop(pool); }
  ThreadPool pool;
  size_t threads;
  std::unique_ptr<WorkerScratch> scratch;
};

std::optional<std::vector<TileGroup>> detect(const Image3& im, uint64_t t, float s, size_t workers = 1) {
  Pool p(workers);
  return detect_repeated_patches(im, t, p.pool, p.threads, *p.scratch, s);
}

// Stamps the t x t tile at (0, 0) of `tile` at every position.
void stamp(Image3& im, const Image3& tile, const std::vector<PatchPosition>& at, uint64_t t) {
  for (const PatchPosition& p : at) copy_tile(tile, 0, 0, im, p.x, p.y, t);
}

Image3 flat_image(size_t w, size_t h, float x, float y, float b) {
  Image3 im = image3_new(w, h);
  for (float& v : im.plane(0).f32_span()) v = x;
  for (float& v : im.plane(1).f32_span()) v = y;
  for (float& v : im.plane(2).f32_span()) v = b;
  return im;
}

const std::vector<PatchPosition> kFive = {{48, 16}, {16, 0}, {80, 48}, {0, 80}, {32, 32}};
// kFive with the earliest in raster order first, the rest in (y, x) order.
const TileGroup kFiveGrouped = {{16, 0}, {48, 16}, {32, 32}, {80, 48}, {0, 80}};

TEST(TileHash, AlongARowAsTileByTile) {
  // Samples of every kind of bit pattern: random values, both zeros, NaN.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  Image3 im = image3_new(9 * 16 + 5, 40);
  for (size_t c = 0; c < 3; ++c) {
    float* s = im.plane(c).f32();
    for (size_t i = 0; i < im.plane(c).size(); ++i) s[i] = value(rng);
    s[3] = -0.0f;
    s[17] = std::numeric_limits<float>::quiet_NaN();
  }
  for (const uint64_t n : {uint64_t{8}, uint64_t{16}}) {
    for (const uint64_t y : {uint64_t{0}, uint64_t{3}, 40 - n}) {
      for (uint64_t count = 0; count <= im.xsize() / n; ++count) {
        std::vector<uint64_t> row(count + 1, 0);
        tile_hashes_along_row(im, y, n, count, row.data());
        for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(row[i], tile_hash(im, i * n, y, n)) << n << " " << i;
        EXPECT_EQ(row[count], 0u);
      }
    }
  }
}

TEST(RepeatedTiles, GroupsOfFiveOrMore) {
  const Image3 tile = noise_image(16, 16, 99);
  struct Case {
    std::string tag;
    size_t w, h;
    std::vector<PatchPosition> at;
    float s;
    std::optional<std::vector<TileGroup>> want;
  };
  const std::vector<Case> cases = {
      {"narrower than a tile", 15, 96, {}, 0.0f, std::nullopt},
      {"four copies, exact", 96, 96, {{0, 0}, {16, 0}, {32, 0}, {48, 0}}, 0.0f, std::nullopt},
      {"four copies, tolerant", 96, 96, {{0, 0}, {16, 0}, {32, 0}, {48, 0}}, 1.0f, std::nullopt},
      {"five copies, exact", 96, 96, kFive, 0.0f, std::vector<TileGroup>{kFiveGrouped}},
      {"five copies, tolerant", 96, 96, kFive, 1.5f, std::vector<TileGroup>{kFiveGrouped}},
      // The strip right of the last full tile column holds no tile.
      {"copies in the strip", 100, 96, {{0, 0}, {84, 0}, {84, 16}, {84, 32}, {84, 48}, {84, 64}}, 0.0f,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Image3 im = noise_image(c.w, c.h, 1);
    stamp(im, tile, c.at, 16);
    EXPECT_EQ(detect(im, 16, c.s), c.want) << c.tag;
  }
}

TEST(RepeatedTiles, FlatFramesAndNaNTilesFormNoGroup) {
  EXPECT_EQ(detect(flat_image(96, 96, 0.01f, 0.5f, 0.3f), 16, 0.0f), std::nullopt);
  EXPECT_EQ(detect(flat_image(96, 96, 0.01f, 0.5f, 0.3f), 16, 1.0f), std::nullopt);
  // Six copies, one of them with a NaN sample: the other five group.
  Image3 tile = noise_image(16, 16, 98);
  tile.plane(1).row_f32(3)[4] = std::numeric_limits<float>::quiet_NaN();
  const Image3 clean = noise_image(16, 16, 98);
  for (float s : {0.0f, 1.0f}) {
    Image3 im = noise_image(96, 96, 2);
    stamp(im, clean, kFive, 16);
    stamp(im, tile, {{64, 64}}, 16);
    EXPECT_EQ(detect(im, 16, s), std::vector<TileGroup>{kFiveGrouped}) << s;
    // Five NaN copies never group.
    Image3 bad = noise_image(96, 96, 2);
    stamp(bad, tile, kFive, 16);
    EXPECT_EQ(detect(bad, 16, s), std::nullopt) << s;
  }
}

TEST(RepeatedTiles, NearCopiesJoinTheEarliestWithinTheTolerances) {
  // The copies differ from the first by a plane-1 step at one sample. Noise
  // tiles are textured (scale 4): a step of 0.01 is within 4 x 0.0035 at
  // s = 1, 0.02 is not.
  const Image3 tile = noise_image(16, 16, 97);
  for (const auto& [step, groups] : {std::pair<float, bool>{0.01f, true}, {0.02f, false}}) {
    Image3 im = noise_image(96, 96, 3);
    stamp(im, tile, kFive, 16);
    for (size_t i = 1; i < kFiveGrouped.size(); ++i) {
      im.plane(1).row_f32(kFiveGrouped[i].y + 5)[kFiveGrouped[i].x + 2 + i] += step;
    }
    const auto got = detect(im, 16, 1.0f);
    if (groups) {
      EXPECT_EQ(got, std::vector<TileGroup>{kFiveGrouped}) << step;
    } else {
      EXPECT_EQ(got, std::nullopt) << step;
    }
    EXPECT_EQ(detect(im, 16, 0.0f), std::nullopt) << "exact only, step " << step;
  }
}

TEST(RepeatedTiles, ToleranceScalesPerSampleBoundForTexturedTilesOnly) {
  const std::array<float, 3> tol = tile_tolerances(1.0f);
  struct Case {
    std::string tag;
    bool textured;
    size_t plane;
    float step;
    bool match;
  };
  const std::vector<Case> cases = {
      {"flat, Y within", false, 1, 0.003f, true},
      {"flat, Y over", false, 1, 0.004f, false},
      {"textured, Y over the flat bound", true, 1, 0.01f, true},
      {"textured, Y over four bounds", true, 1, 0.015f, false},
      {"textured, X over four bounds", true, 0, 0.0021f, false},
      {"textured, B within", true, 2, 0.02f, true},
      {"NaN", true, 1, std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    Image3 im = c.textured ? noise_image(32, 16, 4) : flat_image(32, 16, 0.0f, 0.5f, 0.3f);
    copy_tile(im, 0, 0, im, 16, 0, 16);
    EXPECT_FLOAT_EQ(tile_flatness_scale(im, 0, 0, 16), c.textured ? 4.0f : 1.0f) << c.tag;
    im.plane(c.plane).row_f32(7)[16 + 9] += c.step;
    EXPECT_EQ(tiles_within_tolerance(im, 16, tol, 0, 0, 16, 0, tile_flatness_scale(im, 0, 0, 16)), c.match)
        << c.tag;
  }
  // The root-mean-square bound does not scale: 0.013 at every sample of a
  // textured tile stays under the per-sample bound but not under it.
  Image3 im = noise_image(32, 16, 5);
  copy_tile(im, 0, 0, im, 16, 0, 16);
  for (size_t r = 0; r < 16; ++r) {
    for (size_t i = 0; i < 16; ++i) im.plane(1).row_f32(r)[16 + i] += 0.013f;
  }
  EXPECT_FALSE(tiles_within_tolerance(im, 16, tol, 0, 0, 16, 0, 4.0f));
}

TEST(RepeatedTiles, LargestGroupFirstAndIndependentOfWorkers) {
  // 512 x 512 at t = 8 is 4096 tiles, where the key step runs on the pool.
  Image3 im = noise_image(512, 512, 6);
  const Image3 a = noise_image(8, 8, 7), b = noise_image(8, 8, 8);
  std::vector<PatchPosition> at_a, at_b;
  for (uint64_t i = 0; i < 9; ++i) at_a.push_back({40 * i + 8, 16 * i});
  for (uint64_t i = 0; i < 5; ++i) at_b.push_back({8 * i, 400});
  stamp(im, a, at_a, 8);
  stamp(im, b, at_b, 8);
  // A near copy of a (one plane-1 sample off by 0.005) joins only at s > 0.
  copy_tile(a, 0, 0, im, 256, 256, 8);
  im.plane(1).row_f32(259)[260] += 0.005f;
  const auto exact = detect(im, 8, 0.0f, 1);
  ASSERT_TRUE(exact.has_value());
  ASSERT_EQ(exact->size(), 2u);
  EXPECT_EQ((*exact)[0], at_a);
  EXPECT_EQ((*exact)[1], at_b);
  const auto one = detect(im, 8, 1.0f, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].size(), 10u);
  EXPECT_EQ(detect(im, 8, 1.0f, 4), one);
  EXPECT_EQ(detect(im, 8, 0.0f, 4), exact);
}

// A group of five positions in row `row` for each tile value, for the
// packing tests (positions matter only for the entries).
TileGroup row_group(uint64_t t, uint64_t row) {
  TileGroup g;
  for (uint64_t i = 0; i < 5; ++i) g.push_back({i * t, row * t});
  return g;
}

// An image whose tile row k is flat with Y = y[k], X = B = 0.
Image3 rows_of_flat_tiles(uint64_t t, const std::vector<float>& y) {
  Image3 im = image3_new(5 * t, y.size() * t);
  for (size_t k = 0; k < y.size(); ++k) {
    for (uint64_t r = 0; r < t; ++r) {
      for (uint64_t i = 0; i < 5 * t; ++i) im.plane(1).row_f32(k * t + r)[i] = y[k];
    }
  }
  return im;
}

// The entries point at a copy of each group's first tile.
void expect_reference_holds_representatives(const Image3& im, const PatchReference& ref) {
  for (const PatchEntry& e : ref.entries) {
    Image3 drawn = image3_new(e.width, e.height);
    Image3 want = image3_new(e.width, e.height);
    copy_tile(ref.reference, e.ref_x, e.ref_y, drawn, 0, 0, e.width);
    copy_tile(im, e.positions[0].x, e.positions[0].y, want, 0, 0, e.width);
    EXPECT_TRUE(same_samples(drawn, want)) << e.ref_x << "," << e.ref_y;
  }
  expect_codable(ref.entries, im.xsize(), im.ysize(), ref.reference.xsize(), ref.reference.ysize());
}

TEST(TilePatchDictionary, GridAndGreedyColourChain) {
  struct Case {
    std::string tag;
    uint64_t t;
    std::vector<float> y;
    size_t ref_w, ref_h;
    std::vector<size_t> order;  // group of each packed cell
  };
  const std::vector<Case> cases = {
      {"one group", 16, {0.1f}, 16, 16, {0}},
      {"two keep their order", 16, {0.9f, 0.1f}, 32, 16, {0, 1}},
      {"three by the chain", 16, {0.0f, 0.5f, 0.125f}, 48, 16, {0, 2, 1}},
      // Ties keep the earlier element of the remaining list, which the
      // swap-removals reorder: after 0, 1 the list is [4, 2, 3].
      {"ties by list place", 16, {0.0f, 0.25f, 0.75f, 4.0f, -0.25f}, 80, 16, {0, 1, 4, 2, 3}},
  };
  for (const Case& c : cases) {
    const Image3 im = rows_of_flat_tiles(c.t, c.y);
    std::vector<TileGroup> groups;
    for (size_t k = 0; k < c.y.size(); ++k) groups.push_back(row_group(c.t, k));
    const PatchReference ref = build_tile_patch_dictionary(im, groups, c.t, 2);
    EXPECT_EQ(ref.reference.xsize(), c.ref_w) << c.tag;
    EXPECT_EQ(ref.reference.ysize(), c.ref_h) << c.tag;
    ASSERT_EQ(ref.entries.size(), c.order.size()) << c.tag;
    for (size_t k = 0; k < c.order.size(); ++k) {
      EXPECT_EQ(ref.entries[k].positions, groups[c.order[k]]) << c.tag << " cell " << k;
      EXPECT_EQ(ref.entries[k].ref_x, k * c.t) << c.tag;
      EXPECT_EQ(ref.entries[k].ref_y, 0u) << c.tag;
      EXPECT_EQ(ref.entries[k].slot, 2u) << c.tag;
      EXPECT_EQ(ref.entries[k].blend, 0) << c.tag;
    }
    expect_reference_holds_representatives(im, ref);
  }
}

TEST(TilePatchDictionary, WideListsWrapAndLargeListsTakeTheMortonChain) {
  struct Case {
    uint64_t t;
    size_t n;
    size_t ref_w, ref_h;
  };
  for (const Case c : {Case{16, 17, 256, 32}, Case{8, 17, 136, 8}, Case{8, 257, 256, 72}}) {
    const std::string tag = std::to_string(c.t) + "x" + std::to_string(c.n);
    std::vector<float> y(c.n);
    for (size_t k = 0; k < c.n; ++k) y[k] = float((k * 37) % 101) / 101.0f;
    const Image3 im = rows_of_flat_tiles(c.t, y);
    std::vector<TileGroup> groups;
    for (size_t k = 0; k < c.n; ++k) groups.push_back(row_group(c.t, k));
    const PatchReference ref = build_tile_patch_dictionary(im, groups, c.t, 3);
    EXPECT_EQ(ref.reference.xsize(), c.ref_w) << tag;
    EXPECT_EQ(ref.reference.ysize(), c.ref_h) << tag;
    ASSERT_EQ(ref.entries.size(), c.n) << tag;
    EXPECT_EQ(ref.entries[0].positions, groups[0]) << tag;
    std::vector<bool> seen(c.n, false);
    for (const PatchEntry& e : ref.entries) {
      const size_t k = e.positions[0].y / c.t;
      EXPECT_FALSE(seen[k]) << tag;
      seen[k] = true;
    }
    expect_reference_holds_representatives(im, ref);
    // Cells after the last group are zero.
    if (c.n == 17 && c.t == 16) {
      for (size_t i = 16; i < 256; ++i) EXPECT_EQ(ref.reference.plane(1).row_f32(20)[i], 0.0f);
    }
  }
}

TEST(TilePatchDictionary, ChainsWalkTheColoursUpward) {
  // Group k's tiles are flat with Y = perm(k) / 512 (perm(0) = 0, the
  // smallest): from group 0 the nearest unplaced colour is always the next
  // one up, so both chains place the groups in increasing Y, the greedy one
  // up to 256 groups and the Morton one above.
  for (size_t n : {size_t{200}, size_t{257}}) {
    std::vector<size_t> perm(n);
    for (size_t k = 0; k < n; ++k) perm[k] = k;
    std::mt19937 rng{static_cast<uint32_t>(n)};
    std::shuffle(perm.begin() + 1, perm.end(), rng);
    std::vector<float> y(n);
    for (size_t k = 0; k < n; ++k) y[k] = float(perm[k]) / 512.0f;
    const Image3 im = rows_of_flat_tiles(8, y);
    std::vector<TileGroup> groups;
    for (size_t k = 0; k < n; ++k) groups.push_back(row_group(8, k));
    const PatchReference ref = build_tile_patch_dictionary(im, groups, 8, 3);
    ASSERT_EQ(ref.entries.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(perm[ref.entries[i].positions[0].y / 8], i) << n << " cell " << i;
    }
  }
}

TEST(TilePatchDictionary, EightByEightTilesFromQuarters) {
  Image3 im = noise_image(64, 64, 9);
  // Entry 0: a 16 x 16 replace entry whose first tile is at (16, 16) and
  // whose copy sits at (32, 16) of its reference in slot 1.
  PatchEntry big;
  big.positions = {{16, 16}, {48, 48}};
  big.ref_x = 32;
  big.ref_y = 16;
  big.width = big.height = 16;
  big.slot = 1;
  // Group a: the bottom-right quarter of that tile. Group b: nothing alike.
  copy_tile(im, 24, 24, im, 0, 0, 8);
  const TileGroup a = {{0, 0}, {8, 0}};
  const TileGroup b = {{0, 56}, {8, 56}};
  const Tile8Matches m = build_tile8_patch_dictionary(im, {big}, {b, a});
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].positions, a);
  EXPECT_EQ(m.entries[0].ref_x, 40u);
  EXPECT_EQ(m.entries[0].ref_y, 24u);
  EXPECT_EQ(m.entries[0].width, 8u);
  EXPECT_EQ(m.entries[0].slot, 1u);
  EXPECT_EQ(m.remaining, std::vector<TileGroup>{b});
  // Add entries are not drawn from; without entries every group remains.
  big.blend = 1;
  EXPECT_EQ(build_tile8_patch_dictionary(im, {big}, {a, b}).remaining, (std::vector<TileGroup>{a, b}));
  EXPECT_EQ(build_tile8_patch_dictionary(im, {}, {a, b}).remaining, (std::vector<TileGroup>{a, b}));

  Image3 cleared = image3_clone(im);
  clear_tiles8(cleared, {a});
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(cleared.plane(c).row_f32(7)[15], 0.0f);
    EXPECT_EQ(cleared.plane(c).row_f32(8)[0], im.plane(c).row_f32(8)[0]);
  }
}

TEST(TilePatchDictionary, MergeStacksBelowTheRoundedHeight) {
  Image3 first = noise_image(48, 40, 10), second = noise_image(256, 8, 11);
  const Image3 first_copy = image3_clone(first), second_copy = image3_clone(second);
  PatchEntry e;
  e.positions = {{0, 0}};
  e.ref_x = 8;
  e.ref_y = 0;
  e.width = e.height = 8;
  std::vector<PatchEntry> entries = {e};
  const Image3 merged = merge_patch_dictionaries(std::move(first), std::move(second), entries);
  EXPECT_EQ(merged.xsize(), 256u);
  EXPECT_EQ(merged.ysize(), 56u);
  EXPECT_EQ(entries[0].ref_y, 48u);
  EXPECT_EQ(merged.plane(2).row_f32(39)[47], first_copy.plane(2).row_f32(39)[47]);
  EXPECT_EQ(merged.plane(2).row_f32(44)[10], 0.0f);
  EXPECT_EQ(merged.plane(2).row_f32(50)[200], second_copy.plane(2).row_f32(2)[200]);
}

TEST(TilePatchGrid, ClearsCoveredCellsAndKeepsTheEdges) {
  // 100 x 40: two full cell rows, an 8-row bottom strip, a 4-column strip.
  Image3 im = noise_image(100, 40, 12);
  const Image3 tile = noise_image(16, 16, 13);
  const std::vector<PatchPosition> at = {{0, 0}, {32, 0}, {64, 0}, {16, 16}, {80, 16}};
  stamp(im, tile, at, 16);
  Pool p(3);
  const std::optional<RepeatedTiles> grid = build_patch_grid(im, p.pool, p.threads, *p.scratch, 0.0f);
  ASSERT_TRUE(grid.has_value());
  ASSERT_EQ(grid->groups.size(), 1u);
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < 40; ++y) {
      for (uint64_t x = 0; x < 100; ++x) {
        const bool in_cell =
            y < 32 && x < 96 && std::find(at.begin(), at.end(), PatchPosition{x / 16 * 16, y / 16 * 16}) != at.end();
        const float want = in_cell ? 0.0f : im.plane(c).row_f32(y)[x];
        ASSERT_EQ(grid->image.plane(c).row_f32(y)[x], want) << c << " " << x << "," << y;
      }
    }
  }
}

TEST(TilePatches, ReferenceAndEntriesRedrawTheFrame) {
  Image3 frame = noise_image(128, 128, 14);
  const Image3 a = noise_image(16, 16, 15), c8 = noise_image(8, 8, 16);
  const std::vector<PatchPosition> at_a = {{0, 0}, {32, 0}, {64, 32}, {96, 96}, {16, 112}};
  stamp(frame, a, at_a, 16);
  // b: a's bottom-right quarter at 8-aligned places outside a's cells.
  Image3 b = image3_new(8, 8);
  copy_tile(a, 8, 8, b, 0, 0, 8);
  const std::vector<PatchPosition> at_b = {{8, 48}, {40, 56}, {104, 8}, {120, 64}, {48, 96}};
  const std::vector<PatchPosition> at_c = {{0, 64}, {24, 80}, {80, 80}, {112, 40}, {56, 120}};
  stamp(frame, b, at_b, 8);
  stamp(frame, c8, at_c, 8);
  for (size_t workers : {1, 4}) {
    Pool p(workers);
    std::optional<TilePatches> tiles = build_tile_patches(frame, p.pool, p.threads, *p.scratch, 1.0f, 3);
    ASSERT_TRUE(tiles.has_value());
    ASSERT_EQ(tiles->entries.size(), 3u);
    EXPECT_EQ(tiles->entries[0].width, 16u);
    EXPECT_EQ(tiles->entries[1].ref_x, 8u) << "b is drawn from a's quarter";
    EXPECT_EQ(tiles->entries[1].ref_y, 8u);
    EXPECT_EQ(tiles->entries[2].ref_y, 16u) << "c sits below the 16 x 16 reference";
    EXPECT_EQ(tiles->reference.xsize(), 16u);
    EXPECT_EQ(tiles->reference.ysize(), 24u);
    // Covered tiles are zero in the image left to code; drawing the entries
    // over it gives the frame back.
    EXPECT_EQ(tiles->image.plane(1).row_f32(32 + 3)[64 + 5], 0.0f);
    EXPECT_EQ(tiles->image.plane(1).row_f32(80 + 3)[24 + 5], 0.0f);
    Image3 drawn = image3_clone(tiles->image);
    draw_patches(drawn, tiles->reference, tiles->entries);
    EXPECT_TRUE(same_samples(drawn, frame)) << workers;
    expect_codable(tiles->entries, 128, 128, tiles->reference.xsize(), tiles->reference.ysize());
  }
  // Under 3 % of the frame: five 8 x 8 tiles of 128 x 128 is 1.95 %.
  Image3 sparse = noise_image(128, 128, 17);
  stamp(sparse, c8, at_c, 8);
  Pool p(1);
  EXPECT_FALSE(build_tile_patches(sparse, p.pool, p.threads, *p.scratch, 1.0f, 3).has_value());
}

TEST(ReferenceSlots, ProducersOfOneFrameDoNotCollide) {
  auto entry_in = [](uint32_t slot) {
    PatchEntry e;
    e.positions = {{0, 0}};
    e.width = e.height = 8;
    e.slot = slot;
    return e;
  };
  struct Case {
    std::string tag;
    std::vector<ReferenceFrameUse> frames;
    std::vector<uint32_t> entry_slots;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"glyphs and tiles", {{LOSSY_GLYPH_SLOT, "glyphs"}, {LOSSY_TILE_SLOT, "tiles"}}, {2, 3, 3}, true},
      {"dots, glyphs, tiles", {{DOTS_SLOT, "dots"}, {2, "glyphs"}, {3, "tiles"}}, {3, 2}, true},
      {"no patches", {}, {}, true},
      {"glyphs and palette tiles share 2", {{2, "glyphs"}, {2, "palette tiles"}}, {2}, false},
      {"an entry without its frame", {{3, "tiles"}}, {3, 2}, false},
      {"slot out of range", {{4, "tiles"}}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<PatchEntry> entries;
    for (uint32_t s : c.entry_slots) entries.push_back(entry_in(s));
    if (c.ok) {
      EXPECT_NO_THROW(check_reference_slots(c.frames, entries)) << c.tag;
    } else {
      EXPECT_THROW(check_reference_slots(c.frames, entries), InternalError) << c.tag;
    }
  }
}

// The tiles' reference coded as an exact integer XYB frame saved in slot 3,
// then the frame left to code with the replace entries: djxl decodes it like
// the whole frame.
TEST(TilePatches, FileWithATileReferenceDecodesLikeTheWholeFrame) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  Image3 frame = noise_image(96, 64, 18, 0.1f, 0.4f);
  const Image3 a = noise_image(16, 16, 19, 0.1f, 0.4f), b = noise_image(8, 8, 20, 0.1f, 0.4f);
  stamp(frame, a, {{0, 0}, {32, 0}, {64, 16}, {16, 48}, {80, 48}}, 16);
  stamp(frame, b, {{56, 0}, {0, 24}, {40, 32}, {88, 8}, {64, 56}}, 8);
  EncoderOptions o = encoder_options_default();
  o.num_threads = 2;
  auto settings = build_lossy_settings(o, frame.xsize() * frame.ysize(), 1.0f);
  auto scratch = worker_scratch_new(false);
  std::optional<TilePatches> tiles = build_tile_patches(frame, settings->pool, 2, *scratch, 0.0f, 3);
  ASSERT_TRUE(tiles.has_value());
  ASSERT_EQ(tiles->entries.size(), 2u);
  auto ints = xyb_planes_to_int(tiles->reference, 1);
  const XybIntPlanes& r = std::get<XybIntPlanes>(ints);
  BitWriter reference_bits;
  ASSERT_FALSE(encode_ycocg_planes_modular(r[0], r[1], r[2], tiles->reference.xsize(), tiles->reference.ysize(),
                                           nullptr, SpeedTier::Fast, *settings, *scratch, 3, reference_bits)
                   .has_value());
  patch_test::expect_decode_alike(
      patch_test::xyb_file(frame, nullptr, nullptr, settings->pool, *scratch),
      patch_test::xyb_file(tiles->image, &reference_bits, &tiles->entries, settings->pool, *scratch), "tiles");
}

}  // namespace
}  // namespace trovex
