// Glyph patches of lossy frames: the group filters and budget, the identity
// of glyphs measured against their own backgrounds, the search on frames of
// text, and a file whose glyphs come back through add patches from a saved
// integer reference frame, decoded by djxl like the same frame coded whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bit_writer.h"
#include "codestream.h"
#include "encoder_options.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "lossless/xyb.h"
#include "lossy_settings.h"
#include "patch_test_support.h"
#include "xyb_patch_files.h"
#include "patches.h"
#include "patches/lossy_glyphs.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {

PatchCandidate box(uint64_t w, uint64_t h, uint64_t x0 = 0, uint64_t y0 = 0) {
  PatchCandidate c;
  c.x0 = x0;
  c.y0 = y0;
  c.width = w;
  c.height = h;
  return c;
}

// Groups of the given sizes, candidate i being the representative of group i
// (the other members reuse it; only their count matters).
std::vector<CandidateGroup> groups_of(const std::vector<size_t>& occurrences) {
  std::vector<CandidateGroup> g;
  for (size_t i = 0; i < occurrences.size(); ++i) g.push_back(CandidateGroup(occurrences[i], i));
  return g;
}

TEST(LossyGlyphGroups, AreaFiltersBudgetAndTotals) {
  const std::vector<PatchCandidate> c = {box(4, 4), box(4, 4), box(4, 4), box(10, 3)};
  struct Case {
    std::string tag;
    std::vector<size_t> occurrences;
    bool repeated;  // retain_repeated_groups, else retain_groups_by_area
    uint64_t threshold;
    std::vector<size_t> kept;
  };
  const std::vector<Case> cases = {
      {"two 4x4 below 48, four at 48", {2, 4, 1}, true, 48, {1}},
      {"repeated keeps no singleton", {1, 2, 1, 1}, true, 0, {1}},
      {"by area: one and two count once", {1, 2, 3, 1}, false, 30, {2, 3}},
      {"by area at 0 keeps all", {1, 2, 3, 1}, false, 0, {0, 1, 2, 3}},
      {"by area: three count twice", {1, 2, 3, 1}, false, 32, {2}},
  };
  for (const Case& k : cases) {
    std::vector<CandidateGroup> g = groups_of(k.occurrences);
    if (k.repeated) {
      retain_repeated_groups(g, c, k.threshold);
    } else {
      retain_groups_by_area(g, c, k.threshold);
    }
    std::vector<size_t> kept;
    for (const CandidateGroup& x : g) kept.push_back(x.front());
    EXPECT_EQ(kept, k.kept) << k.tag;
  }
  EXPECT_EQ(singleton_candidate_area(groups_of({1, 2, 1, 1}), c), 16u + 16u + 30u);

  // Budget 100: areas 60, 40, 1 admit two (100 is not above); 60, 41 one.
  const std::vector<PatchCandidate> areas = {box(60, 1), box(40, 1), box(1, 1), box(41, 1)};
  uint64_t total = 0;
  EXPECT_EQ(count_groups_within_budget(groups_of({1, 1, 1}), areas, total, 100), 2u);
  EXPECT_EQ(total, 101u) << "the exceeding group is added";
  std::vector<CandidateGroup> g = {{0}, {3}};
  total = 0;
  EXPECT_EQ(count_groups_within_budget(g, areas, total, 100), 1u);

  EXPECT_EQ(candidate_group_totals(groups_of({3, 1, 1, 2}), c, CandidateTotals{5, 5, 2}),
            (CandidateTotals{5 + 48 + 16 + 16 + 60, 5 + 16 + 16 + 16 + 30, 10}));
}

TEST(LossyGlyphGroups, StepsAndRounding) {
  struct Step {
    float d;
    int32_t q, s;
  };
  for (const Step k : {Step{1.0f, 1, 6}, Step{1.49f, 1, 6}, Step{1.5f, 2, 6}, Step{1.99f, 2, 6}, Step{2.0f, 4, 6},
                       Step{5.99f, 4, 6}, Step{6.0f, 8, 8}}) {
    EXPECT_EQ(glyph_sample_step(k.d), k.q) << k.d;
    EXPECT_EQ(glyph_content_step(glyph_sample_step(k.d)), k.s) << k.d;
  }
  struct Round {
    int32_t v, step, want;
  };
  for (const Round r : {Round{2, 6, 0}, Round{3, 6, 6}, Round{-3, 6, -6}, Round{-2, 6, 0}, Round{9, 6, 12},
                        Round{4, 8, 8}, Round{-12, 8, -16}, Round{5, 1, 5}, Round{-7, 4, -8}}) {
    EXPECT_EQ(round_to_multiple(r.v, r.step), r.want) << r.v << " / " << r.step;
  }
}

TEST(LossyGlyphGroups, IdenticalMeansEqualContentAgainstOwnBackground) {
  // Three 3 x 2 glyphs on a 12 x 4 canvas, labels 1, 2, 3; glyph 2 is glyph 1
  // shifted by +10 with a background 10 higher; glyph 3 has a pixel of label
  // 9 inside its box, which counts as 0; glyph 4 differs in one pixel.
  CandidatePlanes p;
  p.width = 16;
  p.height = 4;
  p.labels.assign(64, 0);
  for (auto& s : p.samples) s.assign(64, 0);
  const int32_t shape[6] = {5, 7, 5, 0, 9, 0};
  auto put = [&](uint64_t x0, int32_t label, int32_t base) {
    for (uint64_t i = 0; i < 6; ++i) {
      const uint64_t at = (i / 3) * 16 + x0 + i % 3;
      if (shape[i] == 0) continue;
      p.labels[at] = label;
      for (size_t c = 0; c < 3; ++c) p.samples[c][at] = base + shape[i] * int32_t(c + 1);
    }
  };
  put(0, 1, 100);
  put(4, 2, 110);
  put(8, 3, 100);
  p.labels[16 + 8] = 9;  // another glyph's pixel inside glyph 3's box
  p.samples[1][16 + 8] = 555;
  put(12, 4, 100);
  p.samples[2][16 + 13] += 1;
  std::vector<PatchCandidate> c;
  for (int32_t i = 0; i < 4; ++i) {
    PatchCandidate k = box(3, 2, 4 * uint64_t(i), 0);
    k.label = i + 1;
    const int32_t bg = i == 1 ? 110 : 100;
    k.offset = {bg, bg, bg};
    c.push_back(k);
  }
  const std::vector<CandidateGroup> groups = {{0}};
  const std::vector<size_t> bucket = {0};
  EXPECT_EQ(find_identical_candidate(groups, bucket, c, p, 1), 0u);
  EXPECT_EQ(find_identical_candidate(groups, bucket, c, p, 2), 0u);
  EXPECT_EQ(find_identical_candidate(groups, bucket, c, p, 3), std::nullopt);
  PatchCandidate wider = c[1];
  wider.width = 4;
  c.push_back(wider);
  EXPECT_EQ(find_identical_candidate(groups, bucket, c, p, 4), std::nullopt);
}

// ---------------------------------------------------------------------------
// Frames of text

using Bitmap = std::vector<std::string>;
const Bitmap kA = {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"};
const Bitmap kB = {"#####.", "#....#", "#....#", "#####.", "#....#", "#....#", "#####."};
const Bitmap kC = {".###", "#...", "#...", "#...", ".###"};

struct Xyb {
  float x, y, b;
};

Image3 flat_xyb(size_t w, size_t h, Xyb v) {
  Image3 im = image3_new(w, h);
  for (float& s : im.plane(0).f32_span()) s = v.x;
  for (float& s : im.plane(1).f32_span()) s = v.y;
  for (float& s : im.plane(2).f32_span()) s = v.b;
  return im;
}

void draw(Image3& im, const Bitmap& g, uint64_t x0, uint64_t y0, Xyb ink) {
  for (size_t y = 0; y < g.size(); ++y) {
    for (size_t x = 0; x < g[y].size(); ++x) {
      if (g[y][x] != '#') continue;
      im.plane(0).row_f32(y0 + y)[x0 + x] = ink.x;
      im.plane(1).row_f32(y0 + y)[x0 + x] = ink.y;
      im.plane(2).row_f32(y0 + y)[x0 + x] = ink.b;
    }
  }
}

constexpr Xyb kPaper = {0.0f, 0.5f, 0.45f};
constexpr Xyb kInk = {0.004f, 0.2f, 0.3f};

// 192 x 128: A twelve times, B eight times, C once.
Image3 text_frame() {
  Image3 im = flat_xyb(192, 128, kPaper);
  for (uint64_t i = 0; i < 12; ++i) draw(im, kA, 10 + 14 * i, 10 + 40 * (i % 3), kInk);
  for (uint64_t i = 0; i < 8; ++i) draw(im, kB, 12 + 20 * i, 30 + 50 * (i % 2), kInk);
  draw(im, kC, 170, 110, kInk);
  return im;
}

// The reference's integers as a decoder reads them back: X = ch1 / 4096,
// Y = ch0 / 512, B = (ch0 + ch2) / 256.
Image3 reference_floats(const Image3& ref) {
  Image3 f = image3_new(ref.xsize(), ref.ysize());
  for (size_t i = 0; i < ref.plane(0).size(); ++i) {
    const int32_t y = ref.plane(0).i32()[i], x = ref.plane(1).i32()[i], b = ref.plane(2).i32()[i];
    f.plane(0).f32()[i] = float(x) / 4096.0f;
    f.plane(1).f32()[i] = float(y) / 512.0f;
    f.plane(2).f32()[i] = float(y + b) / 256.0f;
  }
  return f;
}

TEST(LossyGlyphSearch, TextFramePacksGroupsAndRemovesTheirGlyphs) {
  const Image3 in = text_frame();
  struct Case {
    float d;
    size_t entries;
  };
  // At d = 1 single glyphs stay; above 1 they must repeat.
  for (const Case k : {Case{1.0f, 3}, Case{1.01f, 2}, Case{3.0f, 2}}) {
    const std::optional<LossyGlyphs> g = find_lossy_glyphs(in, k.d);
    ASSERT_TRUE(g.has_value()) << k.d;
    ASSERT_EQ(g->entries.size(), k.entries) << k.d;
    // Tallest first, then the larger coverage: A (12 x 35) before B (8 x 42).
    EXPECT_EQ(g->entries[0].positions.size(), 12u);
    EXPECT_EQ(g->entries[0].width, 5u);
    EXPECT_EQ(g->entries[1].positions.size(), 8u);
    EXPECT_EQ(g->entries[1].ref_x, 5u);
    EXPECT_EQ(g->entries[1].ref_y, 0u);
    EXPECT_EQ(g->reference.xsize(), 16u);
    EXPECT_EQ(g->reference.ysize(), 7u);
    if (k.entries == 3) {
      EXPECT_EQ(g->entries[2].ref_x, 11u);
      EXPECT_EQ(g->entries[2].positions, (std::vector<PatchPosition>{{170, 110}}));
    }
    for (const PatchEntry& e : g->entries) {
      EXPECT_EQ(e.slot, 2u);
      EXPECT_EQ(e.blend, 1);
      EXPECT_TRUE(std::is_sorted(e.positions.begin(), e.positions.end(),
                                 [](const PatchPosition& a, const PatchPosition& b) {
                                   return a.y != b.y ? a.y < b.y : a.x < b.x;
                                 }));
    }
    patch_test::expect_codable(g->entries, 192, 128, g->reference.xsize(), g->reference.ysize());

    // The residual is paper where the patched glyphs were; adding the
    // patches back gives the frame within the content step (6 of 512 in Y,
    // 6 of 256 in B); elsewhere nothing changed.
    Image3 redrawn = image3_clone(g->residual);
    patch_test::draw_patches(redrawn, reference_floats(g->reference), g->entries);
    for (size_t i = 0; i < in.plane(0).size(); ++i) {
      const bool ink = in.plane(1).f32()[i] != kPaper.y;
      const bool patched = ink && (k.entries == 3 || i % 192 < 170);
      if (patched) {
        ASSERT_NEAR(g->residual.plane(1).f32()[i], kPaper.y, 6.0 / 512) << i;
        ASSERT_NEAR(g->residual.plane(2).f32()[i], kPaper.b, 6.0 / 256) << i;
      } else {
        ASSERT_EQ(g->residual.plane(1).f32()[i], in.plane(1).f32()[i]) << i;
      }
      ASSERT_NEAR(redrawn.plane(1).f32()[i], in.plane(1).f32()[i], 1e-5) << i;
      ASSERT_NEAR(redrawn.plane(0).f32()[i], in.plane(0).f32()[i], 1e-5) << i;
      ASSERT_NEAR(redrawn.plane(2).f32()[i], in.plane(2).f32()[i], 1e-5) << i;
    }
  }
}

TEST(LossyGlyphSearch, GlyphsOnTwoBackgroundsAndDeclinedFrames) {
  // Left half paper, right half a lighter paper from x = 96: A drawn 0.3
  // below its own background on both sides forms one group; copies across
  // the border touch both backgrounds and are left out.
  Image3 im = flat_xyb(192, 96, kPaper);
  const Xyb light = {0.0f, 0.6f, 0.45f};
  for (size_t y = 0; y < 96; ++y) {
    for (size_t x = 96; x < 192; ++x) im.plane(1).row_f32(y)[x] = light.y;
  }
  std::vector<PatchPosition> want;
  for (uint64_t i = 0; i < 6; ++i) {
    draw(im, kA, 8 + 14 * i, 8, {0.0f, 0.2f, 0.45f});
    draw(im, kA, 106 + 14 * i, 40, {0.0f, 0.3f, 0.45f});
    want.push_back({8 + 14 * i, 8});
    want.push_back({106 + 14 * i, 40});
  }
  for (uint64_t i = 0; i < 3; ++i) draw(im, kA, 94, 60 + 10 * i, {0.0f, 0.25f, 0.45f});
  for (uint64_t i = 0; i < 4; ++i) draw(im, kB, 20 + 16 * i, 70, {0.0f, 0.2f, 0.45f});
  std::sort(want.begin(), want.end(), [](const PatchPosition& a, const PatchPosition& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  const std::optional<LossyGlyphs> g = find_lossy_glyphs(im, 2.0f);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->entries.size(), 2u);
  EXPECT_EQ(g->entries[0].positions, want);

  // Declined: narrower than 32; a noisy frame (most sampled pixels differ
  // from their block's most frequent value); three glyphs; glyphs under
  // 0.5 % of the frame.
  EXPECT_FALSE(find_lossy_glyphs(flat_xyb(31, 64, kPaper), 1.0f).has_value());
  EXPECT_FALSE(find_lossy_glyphs(patch_test::noise_image(128, 128, 3), 1.0f).has_value());
  Image3 three = flat_xyb(64, 64, kPaper);
  for (uint64_t i = 0; i < 3; ++i) draw(three, kA, 4 + 14 * i, 4, kInk);
  EXPECT_FALSE(find_lossy_glyphs(three, 1.0f).has_value());
  Image3 sparse = flat_xyb(640, 640, kPaper);
  for (uint64_t i = 0; i < 8; ++i) draw(sparse, i % 2 ? kA : kB, 10 + 20 * i, 10, kInk);
  EXPECT_FALSE(find_lossy_glyphs(sparse, 1.0f).has_value());
}

// 640 x 256 in two inks, on a paper that changes at x = 320: a grid of
// some 900 glyphs, enough for the search to share its shapes out over
// several steps.
Image3 crowded_frame() {
  Image3 im = flat_xyb(640, 256, kPaper);
  for (size_t y = 0; y < 256; ++y) {
    for (size_t x = 320; x < 640; ++x) im.plane(1).row_f32(y)[x] = 0.6f;
  }
  const Bitmap* shapes[3] = {&kA, &kB, &kC};
  for (uint64_t row = 0; row < 18; ++row) {
    for (uint64_t col = 0; col < 52; ++col) {
      const Xyb ink = (row + col) % 5 == 0 ? Xyb{0.0f, 0.3f, 0.35f} : kInk;
      draw(im, *shapes[(row * 7 + col) % 3], 4 + 12 * col, 3 + 14 * row, ink);
    }
  }
  return im;
}

// The search on a pool finds, to the bit, what it finds on the calling
// thread alone (entries, reference and residual), whatever the pool's size;
// without the residual the rest is the same.
TEST(LossyGlyphSearch, PoolsOfAnySizeFindTheGlyphsOfOneThread) {
  struct Case {
    const char* name;
    Image3 frame;
    float d;
  };
  const Case cases[] = {{"text", text_frame(), 1.0f}, {"crowded", crowded_frame(), 1.0f},
                        {"crowded, far", crowded_frame(), 3.0f}};
  const auto same_planes = [](const Image3& a, const Image3& b, bool ints) {
    ASSERT_EQ(a.xsize(), b.xsize());
    ASSERT_EQ(a.ysize(), b.ysize());
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < a.plane(c).size(); ++i) {
        if (ints) {
          ASSERT_EQ(a.plane(c).i32()[i], b.plane(c).i32()[i]) << c << " " << i;
        } else {
          ASSERT_EQ(a.plane(c).f32()[i], b.plane(c).f32()[i]) << c << " " << i;
        }
      }
    }
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::optional<LossyGlyphs> alone = find_lossy_glyphs(k.frame, k.d);
    ASSERT_TRUE(alone.has_value());
    ASSERT_GE(alone->entries.size(), 2u);
    for (const size_t threads : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      for (const bool residual : {true, false}) {
        const std::optional<LossyGlyphs> g = find_lossy_glyphs(k.frame, k.d, &pool, scratch.get(), residual);
        ASSERT_TRUE(g.has_value());
        ASSERT_EQ(g->entries.size(), alone->entries.size());
        for (size_t e = 0; e < g->entries.size(); ++e) {
          const PatchEntry &a = alone->entries[e], &b = g->entries[e];
          EXPECT_EQ(b.positions, a.positions) << e;
          EXPECT_EQ(std::tie(b.ref_x, b.ref_y, b.width, b.height, b.slot, b.blend),
                    std::tie(a.ref_x, a.ref_y, a.width, a.height, a.slot, a.blend))
              << e;
        }
        same_planes(g->reference, alone->reference, true);
        if (residual) {
          same_planes(g->residual, alone->residual, false);
        } else {
          EXPECT_EQ(g->residual.xsize(), 0u);
        }
      }
      thread_pool_drop(pool);
    }
  }
}

// ---------------------------------------------------------------------------
// A whole file

TEST(LossyGlyphFile, PatchedFrameDecodesLikeTheWholeFrame) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const Image3 in = text_frame();
  EncoderOptions o = encoder_options_default();
  o.num_threads = 2;
  auto settings = build_lossy_settings(o, in.xsize() * in.ysize(), 1.0f);
  auto scratch = worker_scratch_new(false);
  std::optional<LossyGlyphs> g = find_lossy_glyphs(in, 1.0f);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->entries.size(), 3u);
  BitWriter reference_bits;
  ASSERT_TRUE(code_glyph_reference(*settings, SpeedTier::Fast, *scratch, g->reference, nullptr, reference_bits));
  const std::vector<uint8_t> plain = patch_test::xyb_file(in, nullptr, nullptr, settings->pool, *scratch);
  const std::vector<uint8_t> patched =
      patch_test::xyb_file(g->residual, &reference_bits, &g->entries, settings->pool, *scratch);
  patch_test::expect_decode_alike(plain, patched, "glyphs");
  // The glyphs are really drawn: the paper and the ink differ by far more.
  const std::optional<test_tools::Pnm> decoded = patch_test::djxl_rgb8(patched, "glyphs_ink");
  ASSERT_TRUE(decoded.has_value());
  const size_t ink_at = ((10 + 3) * 192 + 10) * 3 + 1;
  EXPECT_GT(std::abs(int(decoded->samples[ink_at]) - int(decoded->samples[1])), 40);
}

}  // namespace
}  // namespace trovex
