// Patches of lossless frames: the dictionary tokens, the search for repeated
// 16 x 16 tiles, and whole files with a patch reference frame and a frame
// with patches, decoded bit-exactly by djxl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "entropy/builder.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/encoder.h"
#include "lossless/header.h"
#include "patches.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

// Checks lossless patches from the token list up to decoded files. The first tests build entries
// by hand, here with a fixed reference corner and slot, and compare tokens, reordering and written
// length. The tile tests stamp known patterns on a canvas, search it and turn the groups into a
// dictionary of reference, residual and entries. The file tests encode a synthetic screenshot or
// canvas with and without patches, compare sizes or bytes, and in several cases decode with djxl
// and compare samples. Thread pools are created and dropped explicitly, and an encode needs its
// pool and scratch alive throughout.
PatchEntry entry(std::vector<PatchPosition> positions, uint64_t w = 16, uint64_t h = 16, uint8_t blend = 0,
                 uint8_t multiply = 0) {
  PatchEntry e;
  e.positions = std::move(positions);
  e.ref_x = 32;
  e.ref_y = 16;
  e.width = w;
  e.height = h;
  e.slot = 3;
  e.blend = blend;
  e.multiply = multiply;
  return e;
}

// Tokens are pairs of context and value. Sizes and the occurrence count are stored less one, so a
// 16 x 8 entry gives 15 and 7 and a single occurrence gives 0.
TEST(PatchDictionaryTokens, Layout) {
  using T = std::vector<Token>;
  // An empty list still codes its entry count, a single zero token.
  EXPECT_EQ(patch_dictionary_tokens({}, false), (T{{0, 0}}));
  const std::vector<PatchEntry> one = {entry({{5, 7}}, 16, 8)};
  EXPECT_EQ(patch_dictionary_tokens(one, false),
            (T{{0, 1}, {1, 3}, {3, 32}, {3, 16}, {2, 15}, {2, 7}, {7, 0}, {4, 5}, {4, 7}, {5, 1}}));
  // Offsets from the previous position as zigzag values, the alpha channel's
  // mode none after every position, clamp after a multiply.
  const std::vector<PatchEntry> two = {entry({{10, 4}, {7, 9}}, 4, 4, 0, 1)};
  // From (10, 4) to (7, 9) the offsets are -3 and 5, which zigzag to 5 and 10. With alpha and
  // multiply an occurrence takes five tokens instead of three, so the list has 7 + 2 x 5 = 17.
  EXPECT_EQ(patch_dictionary_tokens(two, true), (T{{0, 1},
                                                    {1, 3},
                                                    {3, 32},
                                                    {3, 16},
                                                    {2, 3},
                                                    {2, 3},
                                                    {7, 1},
                                                    {4, 10},
                                                    {4, 4},
                                                    {5, 3},
                                                    {9, 0},
                                                    {5, 0},
                                                    {6, 5},
                                                    {6, 10},
                                                    {5, 3},
                                                    {9, 0},
                                                    {5, 0}}));
  // The last token is the blend mode of the only occurrence: add codes as 2 where replace codes as
  // 1.
  const std::vector<PatchEntry> add = {entry({{0, 0}}, 2, 2, 1)};
  EXPECT_EQ(patch_dictionary_tokens(add, false).back(), (Token{5, 2}));
}

// Reordering is allowed only if the drawn result can't change. Overlapping replaces depend on
// which is drawn last, while add and multiply give the same result in either order. A single
// occurrence has nothing to reorder and reports false.
TEST(PatchDictionaryTokens, ReorderableOccurrences) {
  struct Case {
    PatchEntry e;
    bool reorderable;
  };
  // At 16 x 16, (40, 20) and (30, 10) share columns 40 to 45 and rows 20 to 25, so this pair must
  // be rejected although the second position lies before the first.
  const Case cases[] = {
      {entry({{0, 0}}), false},
      {entry({{0, 0}, {16, 0}}), true},          // side by side
      {entry({{0, 0}, {15, 0}}), false},         // overlap by one column
      {entry({{0, 0}, {15, 16}}), true},         // rows apart
      {entry({{40, 20}, {30, 10}}), false},      // overlap whatever the incoming order
      {entry({{0, 0}, {1, 1}}, 16, 16, 1), true},  // add commutes
      {entry({{0, 0}, {1, 1}}, 16, 16, 0, 1), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(patch_positions_reorderable(cases[i].e), cases[i].reorderable) << "case " << i;
  }
}

// Occurrences on a 6 x 5 grid 40 apart, each row visited alternately from the
// far left and the far right, so that every offset jumps across the row.
std::vector<PatchPosition> zigzag_positions() {
  std::vector<PatchPosition> positions;
  for (uint64_t row = 0; row < 5; ++row) {
    for (uint64_t k = 0; k < 6; ++k) {
      // Even k counts up from column 0 and odd k counts down from column 5, giving 0, 5, 1, 4, 2,
      // 3. Each column is visited once per row, so the set of positions equals that of a row-major
      // walk.
      const uint64_t col = k % 2 == 0 ? k / 2 : 5 - k / 2;
      positions.push_back({20 + 40 * col, 10 + 40 * row});
    }
  }
  return positions;
}

// The writer is measured against the same tokens coded in the order they came in. It may change
// the order of occurrences where drawing allows it, but must not produce more bits than the
// incoming order.
TEST(PatchDictionaryWriter, OccurrencesReorderedOnlyWhenShorter) {
  std::vector<PatchPosition> row_major;
  for (uint64_t row = 0; row < 5; ++row) {
    for (uint64_t col = 0; col < 6; ++col) row_major.push_back({20 + 40 * col, 10 + 40 * row});
  }
  // kNotLonger adds no check beyond the common upper bound, since a row-major list may or may not
  // leave room for a saving.
  enum Outcome { kShorter, kSame, kNotLonger };
  struct Case {
    const char* tag;
    std::vector<PatchEntry> entries;
    bool alpha;
    Outcome outcome;
  };
  // The grid pitch is 40, so add at 50 x 50 and multiply at 60 x 60 overlap their neighbours and
  // may still be reordered. Replace at width 41 overlaps by one column, which is enough to pin the
  // order.
  const Case cases[] = {
      {"zigzag replace", {entry(zigzag_positions())}, false, kShorter},
      {"zigzag add, overlapping", {entry(zigzag_positions(), 50, 50, 1)}, true, kShorter},
      {"zigzag multiply next to a fixed entry", {entry({{3, 4}}), entry(zigzag_positions(), 60, 60, 0, 1)}, false,
       kShorter},
      // Replace occurrences 40 apart overlap at width 41: kept in order.
      {"overlapping replace", {entry(zigzag_positions(), 41, 8)}, false, kSame},
      {"single occurrences", {entry({{9, 9}}), entry({{100, 2}})}, false, kSame},
      {"already in rows", {entry(row_major)}, false, kNotLonger},
  };
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  for (const Case& c : cases) {
    const std::vector<Token> tokens = patch_dictionary_tokens(c.entries, c.alpha);
    // This is the baseline: the incoming token order, coded with the same scratch and the same
    // token coder for all cases.
    BitWriter incoming = encode_tokens_best_code(tokens.data(), tokens.size(), *scratch);
    BitWriter written;
    write_patch_dictionary(c.entries, c.alpha, *scratch, written);
    EXPECT_LE(written.total, incoming.total) << c.tag;
    if (c.outcome == kShorter) {
      EXPECT_LT(written.total, incoming.total) << c.tag;
    }
    if (c.outcome == kSame) {
      EXPECT_EQ(written.total, incoming.total) << c.tag;
      // Equal length alone could hide a different order of the same cost, so the bytes must match
      // too.
      EXPECT_EQ(written.take_bytes(), incoming.take_bytes()) << c.tag;
    }
  }
  // Two mirrored occurrences: both orders code to the same length, and the
  // ordering picks the other one; the incoming order wins the tie.
  const std::vector<PatchEntry> mirrored = {entry({{5, 0}, {0, 5}}, 2, 2, 1)};
  const std::vector<PatchEntry> swapped = {entry({{0, 5}, {5, 0}}, 2, 2, 1)};
  const std::vector<Token> a = patch_dictionary_tokens(mirrored, false), b = patch_dictionary_tokens(swapped, false);
  BitWriter coded_a = encode_tokens_best_code(a.data(), a.size(), *scratch);
  const BitWriter coded_b = encode_tokens_best_code(b.data(), b.size(), *scratch);
  // The tie is a precondition. If the two orders coded to different lengths, the byte comparison
  // below would no longer test how ties are settled.
  ASSERT_EQ(coded_a.total, coded_b.total);
  BitWriter written;
  write_patch_dictionary(mirrored, false, *scratch, written);
  EXPECT_EQ(written.take_bytes(), coded_a.take_bytes());
}

// ---------------------------------------------------------------------------
// Tile search

// An image whose 16 x 16 tiles are all different, except where `stamp` puts
// copies of tile pattern k.
struct TileCanvas {
  Image3 planes;
  // Background samples come from a hash of the pixel index, masked to 0 to 255. Because the index
  // covers the whole image, the pattern doesn't restart at tile borders.
  explicit TileCanvas(size_t w, size_t h) : planes(image3_new(w, h)) {
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < w * h; ++i) planes.plane(c).i32()[i] = int32_t((i * 2654435761u + c * 977) >> 7) & 255;
    }
  }
  // tx and ty count tiles, not pixels. The samples depend on k, the plane and the place inside the
  // tile but not on the tile's position, so equal k gives equal tiles in all three planes. A later
  // stamp overwrites an earlier one.
  void stamp(size_t tx, size_t ty, int32_t k) {
    for (size_t c = 0; c < 3; ++c) {
      for (size_t y = 0; y < 16; ++y) {
        for (size_t x = 0; x < 16; ++x) {
          // The place and plane part reaches at most 45 + 75 + 14 = 134, far below the step of
          // 40503 between patterns, so hash inputs of different patterns don't overlap.
          const uint32_t v = (uint32_t(x * 3 + y * 5 + c * 7) + uint32_t(k) * 40503u) * 2654435761u;
          // The top byte less 100 gives -100 to 155, so the search and the dictionary also meet
          // negative samples.
          planes.plane(c).row_i32(ty * 16 + y)[tx * 16 + x] = int32_t(v >> 24) - 100;
        }
      }
    }
  }
};

struct PoolFixture : ::testing::Test {
  ThreadPool pool = thread_pool_new(4);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  // Dropping the pool here covers tests that stop early: a failed ASSERT returns from the test
  // body, but the fixture is still destroyed. The scratch member outlives this body and is freed
  // after the pool.
  ~PoolFixture() override { thread_pool_drop(pool); }
};

using TileSearch = PoolFixture;

// Three copies are the smallest group. Pattern 1 starts with two copies and pattern 2 never gets a
// third, so pattern 2 must stay out even after pattern 1 qualifies.
TEST_F(TileSearch, ThreeEqualTilesMakeAGroupTwoDoNot) {
  TileCanvas canvas(100, 70);  // 6 x 4 full tiles; the strips right and below belong to none
  canvas.stamp(0, 0, 1);
  canvas.stamp(5, 3, 1);
  canvas.stamp(2, 1, 2);
  canvas.stamp(3, 1, 2);
  EXPECT_TRUE(find_repeated_tiles(canvas.planes, pool, *scratch).empty());
  // The third copy of pattern 1 is stamped last but lies between the others. The expected group
  // lists it second, so positions come out sorted and not in stamping order.
  canvas.stamp(4, 0, 1);
  const std::vector<TileGroup> groups = find_repeated_tiles(canvas.planes, pool, *scratch);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (TileGroup{{0, 0}, {64, 0}, {80, 48}}));
  // An image 15 wide holds no full 16 x 16 tile, and the search must return an empty list rather
  // than read past the row.
  EXPECT_TRUE(find_repeated_tiles(TileCanvas(15, 100).planes, pool, *scratch).empty());
}

// Larger groups come first. Between the two groups of three, the one starting at (0, 16) precedes
// the one at (16, 0) although it lies lower in the image, so x is compared before y.
TEST_F(TileSearch, GroupsOrderedBySizeThenFirstPosition) {
  TileCanvas canvas(160, 64);  // 10 x 4 tiles
  for (size_t x : {1, 3, 5}) canvas.stamp(x, 0, 1);           // 3 at x = 16
  for (size_t x : {0, 2, 4}) canvas.stamp(x, 1, 2);           // 3 at x = 0
  for (size_t x : {6, 7, 8, 9}) canvas.stamp(x, 3, 3);        // 4
  const std::vector<TileGroup> groups = find_repeated_tiles(canvas.planes, pool, *scratch);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 4u);
  EXPECT_EQ(groups[1].front(), (PatchPosition{0, 16}));
  EXPECT_EQ(groups[2].front(), (PatchPosition{16, 0}));
}

// Reference cells are laid out 16 to a row. One group needs 16 x 16 samples, 17 groups need a
// second row and give 256 x 32, and 300 groups are cut to 256, which fill 256 x 256.
TEST_F(TileSearch, DictionaryLayout) {
  struct Case {
    int32_t groups;
    size_t kept, ref_w, ref_h;
  };
  for (const Case c : {Case{1, 1, 16, 16}, Case{17, 17, 256, 32}, Case{300, 256, 256, 256}}) {
    // Three copies of each pattern, one pattern per row of 3 tiles.
    TileCanvas canvas(48, 16 * size_t(c.groups));
    // Pattern k fills row k, so the number of rows is the number of distinct groups and all of
    // them have three members.
    for (int32_t k = 0; k < c.groups; ++k) {
      for (size_t x = 0; x < 3; ++x) canvas.stamp(x, size_t(k), k);
    }
    const std::vector<TileGroup> groups = find_repeated_tiles(canvas.planes, pool, *scratch);
    ASSERT_EQ(groups.size(), c.kept) << c.groups;
    const PatchDictionary d = build_tile_dictionary(canvas.planes, groups);
    EXPECT_EQ(d.reference.xsize(), c.ref_w) << c.groups;
    EXPECT_EQ(d.reference.ysize(), c.ref_h) << c.groups;
    ASSERT_EQ(d.entries.size(), c.kept);
    // Entry i's cell holds its first tile; every occurrence is 0 in the residual.
    for (size_t i = 0; i < d.entries.size(); ++i) {
      const PatchEntry& e = d.entries[i];
      // Cells follow entry order: entry 16 starts the second row at (0, 16).
      EXPECT_EQ(e.ref_x, 16 * (i % 16));
      EXPECT_EQ(e.ref_y, 16 * (i / 16));
      for (size_t ch = 0; ch < 3; ++ch) {
        for (size_t y = 0; y < 16; ++y) {
          for (size_t x = 0; x < 16; ++x) {
            // Any occurrence would do for the comparison, since the members of a group are equal;
            // the first one is used.
            const int32_t want = canvas.planes.plane(ch).row_i32(e.positions[0].y + y)[e.positions[0].x + x];
            ASSERT_EQ(d.reference.plane(ch).row_i32(e.ref_y + y)[e.ref_x + x], want);
            for (const PatchPosition& p : e.positions) {
              ASSERT_EQ(d.residual.plane(ch).row_i32(p.y + y)[p.x + x], 0);
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole files

// A synthetic screenshot: a light background with a few text lines made of
// 16 x 16 glyph cells drawn from a small alphabet, and a photo-like block.
struct Screenshot {
  size_t w, h;
  std::vector<int32_t> rgb;  // interleaved
  // The same arguments give the same picture on any platform: the engine's sequence is fixed by
  // the standard and is reduced with % instead of a library distribution. Adding, removing or
  // moving a draw changes everything drawn after it, and with it the sizes the tests compare.
  Screenshot(size_t width, size_t height, uint32_t seed, size_t alphabet = 12)
      : w(width), h(height), rgb(width * height * 3) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < w * h; ++i) {
      rgb[3 * i] = 236;
      rgb[3 * i + 1] = 238;
      rgb[3 * i + 2] = 242;
    }
    // `alphabet` glyphs: strokes in a dark ink with anti-aliased, colour-fringed
    // edges (every glyph has its own fringe values), as text on screen has.
    std::vector<std::vector<std::array<int32_t, 3>>> glyphs(alphabet, std::vector<std::array<int32_t, 3>>(256));
    for (auto& g : glyphs) {
      for (auto& p : g) p = {236, 238, 242};
      for (int s = 0; s < 4; ++s) {
        // Stroke centres lie in 3 to 12 and lengths in 4 to 11, so a long stroke can leave the
        // cell: a centre of 3 and a length of 11 start at 3 - 5 = -2.
        const int x0 = int(rng() % 10) + 3, y0 = int(rng() % 10) + 3, len = int(rng() % 8) + 4;
        const bool horizontal = rng() & 1;
        for (int t = 0; t < len; ++t) {
          const int x = horizontal ? x0 + t - len / 2 : x0, y = horizontal ? y0 : y0 + t - len / 2;
          for (int d = -1; d <= 1; ++d) {
            const int px = horizontal ? x : x + d, py = horizontal ? y + d : y;
            // Samples outside the cell are dropped before indexing; px = -1 would otherwise land
            // in the row above or before the array.
            if (px < 0 || px >= 16 || py < 0 || py >= 16) continue;
            std::array<int32_t, 3>& p = g[size_t(py * 16 + px)];
            // The core of a stroke overwrites whatever is there. Its fringe is written only where
            // red is above 120; ink has red below 40, so a crossing stroke can't erase ink already
            // drawn.
            if (d == 0) {
              p = {int32_t(rng() % 40), int32_t(rng() % 40), int32_t(rng() % 60)};
            } else if (p[0] > 120) {
              p = {int32_t(100 + rng() % 120), int32_t(100 + rng() % 120), int32_t(100 + rng() % 120)};
            }
          }
        }
      }
    }
    // Text keeps to whole cells in the top three quarters. With h = 96 the limit is 72, so lines
    // start at 0, 16, 32 and 48, and rows 64 to 71 stay background.
    for (size_t ty = 0; ty + 16 <= h * 3 / 4; ty += 16) {
      for (size_t tx = 0; tx + 16 <= w; tx += 16) {
        // About one cell in five stays background, which makes the blank cells equal to each other
        // too.
        if (rng() % 5 == 0) continue;  // spaces
        const auto& g = glyphs[rng() % glyphs.size()];
        for (size_t y = 0; y < 16; ++y) {
          for (size_t x = 0; x < 16; ++x) {
            for (size_t c = 0; c < 3; ++c) rgb[3 * ((ty + y) * w + tx + x) + c] = g[y * 16 + x][c];
          }
        }
      }
    }
    for (size_t y = h * 3 / 4; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        // The gradient has a different slope per channel and noise of 0 to 8 on top, so this part
        // offers the tile search little to repeat.
        for (size_t c = 0; c < 3; ++c) rgb[3 * (y * w + x) + c] = int32_t((x * (c + 1) + y * 3 + (rng() % 9)) % 256);
      }
    }
  }
  // Returns the planes the encoder takes. The transform works in place on a copy and is reversible
  // on integers, so rgb stays as the reference for decoded samples.
  Image3 ycocg() const {
    Image3 p = image3_new(w, h);
    for (size_t i = 0; i < w * h; ++i) {
      for (size_t c = 0; c < 3; ++c) p.plane(c).i32()[i] = rgb[3 * i + c];
    }
    ycocg_r_forward(p);
    return p;
  }
};

struct FileOptions {
  bool patches = true;
  SpeedTier tier = SpeedTier::Fast;
  uint64_t threads = 2;
  // The frame keeps the screenshot's size; the image header declares that size times this factor.
  uint32_t upsampling = 1;
  // Borrowed: the plane must outlive the call to encode_file, and it holds one sample per
  // screenshot pixel.
  const AlphaPlane* alpha = nullptr;
  uint32_t channels = 3;
  // Draw a region frame of the screenshot's top-left 16 x 16 over it.
  bool region_on_top = false;
};

// Writes size header, image header and frames into one writer in the order a decoder reads them.
// The result depends only on the screenshot and the options, which lets callers compare two files
// byte by byte.
std::vector<uint8_t> encode_file(const Screenshot& s, const FileOptions& o) {
  BitWriter w = BitWriter::codestream();
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  write_size_header(s.w * o.upsampling, s.h * o.upsampling, w);
  std::vector<float> weights;
  if (o.upsampling == 2) {
    // Factor 2 replaces the default upsampling weights by a table with a single nonzero entry.
    // UpsampledFileDecodes relies on it to find each sample repeated as a 2 x 2 block.
    weights.assign(15, 0.0f);
    weights[9] = 1.0f;
  }
  write_lossless_image_header(settings, o.alpha,
                              o.upsampling > 1 ? std::optional<std::span<const float>>(weights) : std::nullopt, w);
  ThreadPool pool = thread_pool_new(o.threads);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const Image3 planes = s.ycocg();
  encode_lossless_frame_with_patches(planes, o.alpha, 8, false, o.patches, o.channels, o.tier, DecodingSpeed::Slow,
                                     o.upsampling, false, pool, *scratch, o.region_on_top,
                                     PatchDictionarySlot::not_supplied(), w);
  // The region repeats the samples already under it, so the finished picture still equals the
  // screenshot and callers need no second reference. A wrong blend or offset would show up as
  // differing pixels.
  if (o.region_on_top) {
    Image3 part = image3_new(16, 16);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t y = 0; y < 16; ++y) {
        for (size_t x = 0; x < 16; ++x) part.plane(c).row_i32(y)[x] = planes.plane(c).row_i32(y)[x];
      }
    }
    std::optional<AlphaPlane> part_alpha;
    if (o.alpha) {
      std::vector<uint8_t> a(256);
      for (size_t y = 0; y < 16; ++y) {
        // The source row is s.w long and the copy's row is 16, so the two indices use different
        // strides.
        for (size_t x = 0; x < 16; ++x) a[y * 16 + x] = o.alpha->u8[y * s.w + x];
      }
      part_alpha = AlphaPlane::from_u8(std::move(a));
    }
    // part_alpha is passed by address and lives until the end of this block, past the call.
    encode_modular_frame(part, part_alpha ? &*part_alpha : nullptr, 8, false, 3, o.tier, DecodingSpeed::Slow, 1,
                         false, pool, *scratch, ModularFrameKind::region(true, 0, 0, 16, 16, s.w, s.h), true, true,
                         w);
  }
  thread_pool_drop(pool);
  return w.take_bytes();
}

// The number of frames djxl reports isn't needed: bit-exact pixels are.
void expect_lossless(const std::vector<uint8_t>& file, const Screenshot& s, const std::string& tag,
                     const AlphaPlane* alpha = nullptr) {
  // The skip returns from this helper only. The caller goes on, so size checks in later rounds of
  // its loop still run without the decoder.
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = fs::temp_directory_path();
  // The process id keeps test processes running at the same time apart, and the tag separates
  // files within one process.
  const std::string stem = "trovex_patches_" + std::to_string(getpid()) + "_" + tag;
  const fs::path jxl = dir / (stem + ".jxl"), pnm = dir / (stem + (alpha ? ".pam" : ".ppm"));
  test_tools::write_file(jxl, file);
  test_tools::Pnm out;
  // If decoding fails, the output isn't read. Both files are removed before ok is asserted, so a
  // failure leaves nothing behind, and removing a file that was never written is not an error.
  const bool ok = test_tools::djxl_to_pnm(jxl, pnm, 8) && test_tools::read_pnm(pnm, out);
  fs::remove(jxl);
  fs::remove(pnm);
  ASSERT_TRUE(ok) << tag << ": djxl rejected the file";
  ASSERT_EQ(out.width, s.w);
  ASSERT_EQ(out.height, s.h);
  const size_t ch = alpha ? 4 : 3;
  ASSERT_EQ(out.channels, ch);
  // Differences are counted and reported once, so a broken file gives one failure with its extent
  // instead of one per sample.
  size_t bad = 0;
  for (size_t i = 0; i < s.w * s.h; ++i) {
    for (size_t c = 0; c < 3; ++c) bad += out.samples[i * ch + c] != uint16_t(s.rgb[3 * i + c]);
    if (alpha) bad += out.samples[i * ch + 3] != alpha->u8[i];
  }
  EXPECT_EQ(bad, 0u) << tag;
}

TEST(PatchFiles, ScreenshotWithRepeatedGlyphsIsSmallerAndExact) {
  const Screenshot s(128, 96, 7);
  for (SpeedTier tier : {SpeedTier::Slow, SpeedTier::ExtraSlow}) {
    FileOptions on;
    on.tier = tier;
    // Copying the options first keeps the tier equal, so the size difference comes from patches
    // alone.
    FileOptions off = on;
    off.patches = false;
    const std::vector<uint8_t> with = encode_file(s, on), without = encode_file(s, off);
    EXPECT_LT(with.size(), without.size()) << "tier " << int(tier);
    expect_lossless(with, s, "screen" + std::to_string(int(tier)));
  }
}

TEST(PatchFiles, AlphaAndLaterFramesKeepTheImageExact) {
  const Screenshot s(160, 96, 3);
  std::vector<uint8_t> a(s.w * s.h);
  // The alpha edge at column 40 falls inside the tile covering columns 32 to 47, so alpha doesn't
  // follow the tile grid.
  for (size_t i = 0; i < a.size(); ++i) a[i] = (i % s.w) < 40 ? 128 : 255;
  const AlphaPlane alpha = AlphaPlane::from_u8(a);
  struct Case {
    const char* tag;
    const AlphaPlane* alpha;
    bool region_on_top;
  };
  // The cases cover alpha, a later frame, and both together. Each file must beat the same options
  // without patches, which shows that patches were really used before the pixels are compared.
  for (const Case c : {Case{"alpha", &alpha, false}, Case{"layered", nullptr, true},
                       Case{"layered_alpha", &alpha, true}}) {
    FileOptions o;
    o.alpha = c.alpha;
    // The frame with patches as a first layer, a region frame drawn over it.
    o.region_on_top = c.region_on_top;
    const std::vector<uint8_t> file = encode_file(s, o);
    FileOptions plain = o;
    plain.patches = false;
    EXPECT_LT(file.size(), encode_file(s, plain).size()) << c.tag;
    expect_lossless(file, s, c.tag, c.alpha);
  }
}

TEST(PatchFiles, NoPatchesWhereTheyCannotApply) {
  const Screenshot s(128, 96, 5);
  FileOptions upsampled;
  upsampled.upsampling = 2;
  FileOptions upsampled_off = upsampled;
  upsampled_off.patches = false;
  // Upsampled frames draw patches at full resolution: patches stay off.
  EXPECT_EQ(encode_file(s, upsampled), encode_file(s, upsampled_off));
  // Too little repeated content (3 tiles, 4.3 % of the image) for patches.
  TileCanvas canvas(160, 112);
  // Three copies are enough to form a group, so the search alone wouldn't rule patches out. The
  // frame encoder has to decline, and its bytes must equal those of the plain frame.
  for (size_t x : {1, 4, 8}) canvas.stamp(x, 5, 4);
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  BitWriter tried, plain;
  encode_lossless_frame_with_patches(canvas.planes, nullptr, 8, false, true, 3, SpeedTier::Fast, DecodingSpeed::Slow,
                                     1, false, pool, *scratch, false, PatchDictionarySlot::not_supplied(), tried);
  encode_modular_frame(canvas.planes, nullptr, 8, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool,
                       *scratch, ModularFrameKind::plain(), true, true, plain);
  EXPECT_EQ(tried.take_bytes(), plain.take_bytes());
  // A grey image (plane 0 only) has no patches, however many tiles repeat.
  TileCanvas grey_canvas(96, 64);
  // Six of the 24 tiles are equal, a quarter of the image, so too little repetition can't be the
  // reason for the plain result here.
  for (size_t x = 0; x < 6; ++x) grey_canvas.stamp(x, 1, 2);
  // Only plane 0 holds samples. The other two are default-constructed, and the channel count of 1
  // passed below goes with that.
  const Image3 grey(std::move(grey_canvas.planes.plane(0)), ImagePlane(), ImagePlane());
  BitWriter grey_tried, grey_plain;
  encode_lossless_frame_with_patches(grey, nullptr, 8, false, true, 1, SpeedTier::Fast, DecodingSpeed::Slow, 1, false,
                                     pool, *scratch, false, PatchDictionarySlot::not_supplied(), grey_tried);
  encode_modular_frame(grey, nullptr, 8, false, 1, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool, *scratch,
                       ModularFrameKind::plain(), true, true, grey_plain);
  EXPECT_EQ(grey_tried.take_bytes(), grey_plain.take_bytes());
  thread_pool_drop(pool);
}

TEST(PatchFiles, UpsampledFileDecodes) {
  const Screenshot s(64, 48, 9);
  FileOptions o;
  o.upsampling = 2;
  const std::vector<uint8_t> file = encode_file(s, o);
  // The check comes after encoding, so the encoder still runs where djxl is missing.
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path jxl = fs::temp_directory_path() / ("trovex_patches_ups_" + std::to_string(getpid()) + ".jxl");
  const fs::path ppm = jxl.string() + ".ppm";
  test_tools::write_file(jxl, file);
  test_tools::Pnm out;
  ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, ppm, 8) && test_tools::read_pnm(ppm, out));
  fs::remove(jxl);
  fs::remove(ppm);
  ASSERT_EQ(out.width, 128u);
  size_t bad = 0;
  for (size_t y = 0; y < 96; ++y) {
    for (size_t x = 0; x < 128; ++x) {
      // Halving both coordinates finds the source sample: output (5, 3) must equal screenshot
      // pixel (2, 1).
      for (size_t c = 0; c < 3; ++c) bad += out.samples[(y * 128 + x) * 3 + c] != s.rgb[((y / 2) * 64 + x / 2) * 3 + c];
    }
  }
  EXPECT_EQ(bad, 0u);
}

TEST(PatchFiles, SameBytesForAnyThreadCount) {
  // Two glyphs on 64 x 48: the patch frames are coded and weighed too.
  const Screenshot s(64, 48, 11, 2);
  FileOptions o;
  o.tier = SpeedTier::Medium;
  o.threads = 1;
  const std::vector<uint8_t> one = encode_file(s, o);
  FileOptions off = o;
  off.patches = false;
  // Proves that the file uses patches; otherwise the comparison between thread counts would only
  // cover the plain path.
  EXPECT_LT(one.size(), encode_file(s, off).size());
  // The whole files are compared, so the search, the weighing of candidates and the coded frames
  // must all be independent of how work is split.
  for (uint64_t threads : {2u, 8u}) {
    o.threads = threads;
    EXPECT_EQ(encode_file(s, o), one) << threads << " threads";
  }
}

TEST(PatchFiles, SuppliedDictionary) {
  // A supplied dictionary is weighed against the plain frame and used when
  // it codes smaller; the image stays exact.
  const Screenshot s(160, 96, 13);
  const Image3 planes = s.ycocg();
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const std::vector<TileGroup> groups = find_repeated_tiles(planes, pool, *scratch);
  // An empty dictionary would turn this into a test of the plain frame.
  ASSERT_FALSE(groups.empty());
  BitWriter w = BitWriter::codestream();
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  write_size_header(s.w, s.h, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);
  // Taken after the headers, so the difference below counts only frame bits, including the
  // reference frame that the patches need.
  const uint64_t start = w.total;
  encode_lossless_frame_with_patches(planes, nullptr, 8, false, true, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1,
                                     false, pool, *scratch, false,
                                     PatchDictionarySlot::supplied(build_tile_dictionary(planes, groups)), w);
  BitWriter plain;
  encode_modular_frame(planes, nullptr, 8, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool, *scratch,
                       ModularFrameKind::plain(), true, false, plain);
  EXPECT_LT(w.total - start, plain.total);
  thread_pool_drop(pool);
  expect_lossless(w.take_bytes(), s, "supplied");
}

TEST(PatchFiles, ScatteredOccurrencesCodeShorterAndExact) {
  // A supplied tile dictionary whose occurrences come in a scattered order
  // (alternately from the front and the back of the sorted list): the writer
  // may code them in a cheaper order; the image stays exact.
  const Screenshot s(320, 160, 21, 3);
  const Image3 planes = s.ycocg();
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const std::vector<TileGroup> groups = find_repeated_tiles(planes, pool, *scratch);
  ASSERT_FALSE(groups.empty());
  PatchDictionary dict = build_tile_dictionary(planes, groups);
  size_t occurrences = 0;
  // Taking from both ends turns a, b, c, d, e into a, e, b, d, c. The second test of lo < hi keeps
  // the middle element of an odd list from being added twice.
  for (PatchEntry& e : dict.entries) {
    std::vector<PatchPosition> scattered;
    for (size_t lo = 0, hi = e.positions.size(); lo < hi;) {
      scattered.push_back(e.positions[lo++]);
      if (lo < hi) scattered.push_back(e.positions[--hi]);
    }
    // The set of positions is unchanged and the tiles don't overlap, so the residual built earlier
    // still fits the entries.
    e.positions = std::move(scattered);
    occurrences += e.positions.size();
  }
  ASSERT_GE(occurrences, 40u);
  const std::vector<Token> tokens = patch_dictionary_tokens(dict.entries, false);
  const BitWriter incoming = encode_tokens_best_code(tokens.data(), tokens.size(), *scratch);
  BitWriter written;
  // The length is checked here because the dictionary is moved into the encoder below and its
  // entries can't be used afterwards.
  write_patch_dictionary(dict.entries, false, *scratch, written);
  EXPECT_LT(written.total, incoming.total);

  BitWriter w = BitWriter::codestream();
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  write_size_header(s.w, s.h, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);
  encode_lossless_frame_with_patches(planes, nullptr, 8, false, true, 3, SpeedTier::Slow, DecodingSpeed::Slow, 1,
                                     false, pool, *scratch, false, PatchDictionarySlot::supplied(std::move(dict)), w);
  thread_pool_drop(pool);
  expect_lossless(w.take_bytes(), s, "scattered");
}

TEST(PatchFiles, GlyphsFoundUnlessTheCallerFoundNone) {
  // Text at an uneven pitch: glyphs of a small alphabet that no 16 x 16 tile
  // grid repeats.
  const size_t w = 180, h = 96;
  Image3 planes = image3_new(w, h);
  // The flat background is -40, 20, 80 across the planes and the ink below is -7, 4, 15, so text
  // and background differ in all three.
  for (size_t c = 0; c < 3; ++c) std::fill_n(planes.plane(c).i32(), w * h, int32_t(60 * c) - 40);
  std::mt19937 rng(17);
  std::vector<std::array<uint8_t, 35>> alphabet(7);
  for (auto& g : alphabet) {
    // A glyph is 5 wide and 7 high, stored by rows. Its left column is always set, so none is
    // empty and all span the full height; the other cells are set about one time in three.
    for (size_t i = 0; i < g.size(); ++i) g[i] = i % 5 == 0 || rng() % 3 == 0;
  }
  for (size_t y0 = 2; y0 + 8 < h; y0 += 10) {
    // The pitch varies from 6 to 8 for glyphs 5 wide, which leaves 1 to 3 blank columns between
    // neighbours. The start also shifts with the line, so equal glyphs rarely meet the tile grid
    // at the same offset.
    for (size_t x0 = 1 + y0 % 3; x0 + 6 < w; x0 += 6 + rng() % 3) {
      const auto& g = alphabet[rng() % alphabet.size()];
      for (size_t i = 0; i < g.size(); ++i) {
        if (!g[i]) continue;
        // Index 13 is row 2, column 3. The loop limits keep the whole glyph inside the image.
        for (size_t c = 0; c < 3; ++c) planes.plane(c).row_i32(y0 + i / 5)[x0 + i % 5] = int32_t(11 * c) - 7;
      }
    }
  }
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  // Only the slot changes between calls, so a difference in the output comes from how the
  // dictionary was supplied.
  const auto encode = [&](PatchDictionarySlot slot) {
    BitWriter out;
    encode_lossless_frame_with_patches(planes, nullptr, 8, false, true, 3, SpeedTier::Slow, DecodingSpeed::Slow, 1,
                                       false, pool, *scratch, false, std::move(slot), out);
    return out.take_bytes();
  };
  BitWriter plain;
  encode_modular_frame(planes, nullptr, 8, false, 3, SpeedTier::Slow, DecodingSpeed::Slow, 1, false, pool, *scratch,
                       ModularFrameKind::plain(), true, true, plain);
  // Kept in a variable because both checks below need it: the first wants a file more than 10 %
  // smaller, the second wants identical bytes.
  const std::vector<uint8_t> plain_bytes = plain.take_bytes();
  // Not supplied: the frame step finds the glyphs itself.
  EXPECT_LT(encode(PatchDictionarySlot::not_supplied()).size() * 10, plain_bytes.size() * 9);
  // Supplied empty: no detection, and no tile repeats either.
  EXPECT_EQ(encode(PatchDictionarySlot::supplied_empty()), plain_bytes);
  thread_pool_drop(pool);
}

}  // namespace
}  // namespace trovex
