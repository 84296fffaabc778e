// Patches on the lossy frame: the decoder's blending and its undoing, whole
// files of a lossy frame drawing glyph patches decoded by djxl exactly as the
// encoder reconstructs them, and the lossy entry's trial keeping the patched
// file only when it is smaller.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "color.h"
#include "encode_image.h"
#include "encode_record.h"
#include "encoder_options.h"
#include "external_tools.h"
#include "frame/content_plan.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "patches.h"
#include "patches/lossy_frame.h"
#include "patches/lossy_glyphs.h"
#include "patches/lossy_regions.h"
#include "patches/lossy_trials.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "spline_test_support.h"
#include "splines/dots.h"
#include "splines/render.h"
#include "ssimulacra2.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb.h"
#include "yellow_opsin.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

XybPlanes planes_of(uint64_t w, uint64_t h, float seed) {
  XybPlanes p;
  p.width = w;
  p.height = h;
  for (size_t c = 0; c < 3; ++c) {
    p.planes[c].resize(w * h);
    for (uint64_t i = 0; i < w * h; ++i) p.planes[c][i] = seed * float(c + 1) + 0.01f * float(i % 17);
  }
  return p;
}

TEST(LossyFramePatches, ResidualUndoesWhatTheDecoderBlends) {
  // A 12 x 10 frame; the reference 4 x 4 in slot 2 and 3 x 3 in slot 3.
  FramePatches patches;
  patches.references[2] = planes_of(4, 4, 0.25f);
  patches.references[3] = planes_of(3, 3, -0.5f);
  struct Case {
    const char* name;
    std::vector<PatchEntry> entries;
  };
  const std::vector<Case> cases = {
      {"one add", {{{{1, 2}}, 0, 0, 4, 4, 2, 1, 0}}},
      {"overlapping adds", {{{{1, 2}, {3, 3}}, 1, 1, 3, 3, 2, 1, 0}, {{{2, 2}}, 0, 0, 3, 3, 3, 1, 0}}},
      {"replace over add", {{{{0, 0}, {8, 6}}, 0, 0, 4, 4, 2, 1, 0}, {{{1, 1}, {9, 7}}, 0, 0, 3, 3, 3, 0, 0}}},
      {"add over replace", {{{{5, 5}}, 0, 0, 3, 3, 3, 0, 0}, {{{4, 4}}, 0, 0, 4, 4, 2, 1, 0}}},
  };
  const XybPlanes image = planes_of(12, 10, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    patches.entries = c.entries;
    const XybPlanes residual = patch_residual(image, patches);
    // Taken out where the samples lie, the same residual to the bit; each
    // plane then goes back as it was, whatever the order.
    XybPlanes lent = image;
    CoveredSamples kept = take_patches_out(lent, patches);
    for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(lent.planes[k] == residual.planes[k]) << "plane " << k;
    put_back_covered(lent, kept, 2);
    EXPECT_TRUE(lent.planes[2] == image.planes[2]);
    EXPECT_TRUE(lent.planes[1] == residual.planes[1]);
    put_back_covered(lent, kept, 0);
    put_back_covered(lent, kept, 1);
    put_back_covered(lent, kept, 2);
    for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(lent.planes[k] == image.planes[k]) << "plane " << k;
    XybPlanes decoded = residual;
    blend_patches(patches, decoded);
    // Pixels under a replace patch end as the decoder draws them whatever
    // the frame codes there; the frame codes 0 under them.
    XybPlanes drawn = image;
    std::vector<uint8_t> replaced(12 * 10, 0);
    for (const PatchEntry& e : c.entries) {
      for (const PatchPosition& p : e.positions) {
        for (uint64_t y = 0; y < e.height; ++y) {
          for (uint64_t x = 0; x < e.width; ++x) {
            const uint64_t i = (p.y + y) * 12 + p.x + x;
            for (size_t k = 0; k < 3; ++k) {
              const float r = patches.references[e.slot].planes[k][(e.ref_y + y) * patches.references[e.slot].width +
                                                                   e.ref_x + x];
              drawn.planes[k][i] = e.blend == 0 ? r : drawn.planes[k][i] + r;
            }
            if (e.blend == 0) replaced[i] = 1;
          }
        }
      }
    }
    for (uint64_t i = 0; i < 12 * 10; ++i) {
      for (size_t k = 0; k < 3; ++k) {
        if (replaced[i]) {
          EXPECT_EQ(residual.planes[k][i], 0.0f) << i;
        } else {
          EXPECT_NEAR(decoded.planes[k][i], image.planes[k][i], 1e-6) << i;
        }
      }
    }
    // Blending twice over the same picture in the "add over replace" case
    // shows the order counts: the add lands on the replaced pixels.
    if (std::string(c.name) == "add over replace") {
      const uint64_t i = 5 * 12 + 5;
      EXPECT_NEAR(decoded.planes[1][i],
                  patches.references[3].planes[1][0] + patches.references[2].planes[1][1 * 4 + 1], 1e-6);
    }
  }
}

TEST(LossyFramePatches, EntriesOutsideTheirPicturesAreInternalErrors) {
  FramePatches patches;
  patches.references[2] = planes_of(4, 4, 0.25f);
  const XybPlanes image = planes_of(12, 10, 0.1f);
  const std::vector<PatchEntry> bad = {
      {{{9, 0}}, 0, 0, 4, 4, 2, 1, 0},  // past the right edge of the frame
      {{{0, 0}}, 1, 0, 4, 4, 2, 1, 0},  // past the reference's edge
      {{{0, 0}}, 0, 0, 2, 2, 3, 1, 0},  // an empty slot
  };
  for (const PatchEntry& e : bad) {
    patches.entries = {e};
    EXPECT_THROW(patch_residual(image, patches), InternalError);
    XybPlanes copy = image;
    EXPECT_THROW(blend_patches(patches, copy), InternalError);
  }
  // A multiply patch blends (the product) but cannot be taken out.
  patches.entries = {{{{3, 2}}, 1, 1, 2, 2, 2, 1, 1}};
  EXPECT_THROW(patch_residual(image, patches), InternalError);
  XybPlanes product = image;
  blend_patches(patches, product);
  EXPECT_EQ(product.planes[1][3 * 12 + 4], image.planes[1][3 * 12 + 4] * patches.references[2].planes[1][2 * 4 + 2]);
  EXPECT_EQ(product.planes[1][0], image.planes[1][0]);
}

// ---------------------------------------------------------------------------
// Whole files

// A page of text in linear RGB: rows of a few letters in dark ink on paper.
std::function<std::array<float, 3>(uint64_t, uint64_t)> text_page(uint64_t seed) {
  static const std::vector<std::vector<std::string>> glyphs = {
      {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"},
      {"####.", "#...#", "####.", "#...#", "#...#", "####."},
      {".####", "#....", "#....", "#....", ".####"},
      {"#...#", "##.##", "#.#.#", "#...#", "#...#"},
      {"#####", "..#..", "..#..", "..#..", "..#.."},
  };
  return [seed](uint64_t x, uint64_t y) -> std::array<float, 3> {
    const std::array<float, 3> paper = {0.92f, 0.9f, 0.85f}, ink = {0.05f, 0.06f, 0.12f};
    const uint64_t row = y / 12, col = x / 8, gy = y % 12, gx = x % 8;
    const uint64_t k = hash32(static_cast<uint32_t>(row * 131 + col * 7 + seed)) % 7;
    if (k >= glyphs.size() || gy < 2 || gx < 1) return paper;
    const std::vector<std::string>& g = glyphs[k];
    if (gy - 2 >= g.size() || gx - 1 >= g[gy - 2].size()) return paper;
    return g[gy - 2][gx - 1] == '#' ? ink : paper;
  };
}

// The linear-RGB picture of `f`, plane by plane.
std::array<std::vector<float>, 3> linear_planes(uint64_t w, uint64_t h,
                                                const std::function<std::array<float, 3>(uint64_t, uint64_t)>& f) {
  std::array<std::vector<float>, 3> out;
  for (auto& p : out) p.resize(w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    const auto v = f(i % w, i / w);
    for (size_t c = 0; c < 3; ++c) out[c][i] = v[c];
  }
  return out;
}


double ssimulacra2_of(const std::array<std::vector<float>, 3>& source, const std::vector<float>& rgb, uint64_t w,
                      uint64_t h) {
  std::array<std::vector<float>, 3> planes;
  for (size_t c = 0; c < 3; ++c) {
    planes[c].resize(w * h);
    for (uint64_t i = 0; i < w * h; ++i) planes[c][i] = rgb[i * 3 + c];
  }
  const Ssimulacra2View a{{source[0].data(), source[1].data(), source[2].data()}, w, h, w};
  const Ssimulacra2View b{{planes[0].data(), planes[1].data(), planes[2].data()}, w, h, w};
  return ssimulacra2_score(a, b, 1).value_or(-1000.0);
}

struct FileFigures {
  size_t plain_bytes = 0, patched_bytes = 0;
  double plain_quality = 0, patched_quality = 0;
};

// Codes `xyb` plain and with the patches of `sources`, expects djxl to
// decode the patched file exactly as the frame encoder reconstructed it,
// and gives the sizes and SSIMULACRA2 scores of both files.
FileFigures check_patched_file(const fs::path& dir, const XybPlanes& xyb,
                               const std::array<std::vector<float>, 3>& source, LossyPatchSources& sources, float d,
                               SpeedTier tier) {
  FileFigures out;
  const uint64_t w = xyb.width, h = xyb.height;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::unique_ptr<LossySettings> record = encode_record(tier, w * h, d);
  BitWriter plain = test_tools::float_xyb_codestream_head(w, h, *scratch);
  VardctFramePlan plain_plan;
  plain_plan.lossy = record.get();
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, plain, nullptr, &plain_plan, {}, tier));
  BitWriter patched = test_tools::float_xyb_codestream_head(w, h, *scratch);
  bit_writer_append(patched, sources.reference_frames);
  VardctFramePlan plan;
  plan.patches = &sources.patches;
  plan.lossy = record.get();
  XybPlanes recon;
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, patched, &recon, &plan, {}, tier));
  const std::vector<uint8_t> plain_bytes = plain.take_bytes(), patched_bytes = patched.take_bytes();
  uint64_t dw = 0, dh = 0;
  std::vector<float> rgb_patched, rgb_plain;
  EXPECT_TRUE(djxl_float_rgb(dir, patched_bytes, dw, dh, rgb_patched));
  if (dw != w || dh != h) {
    ADD_FAILURE() << "djxl gave " << dw << " x " << dh;
    return out;
  }
  // djxl draws the patches from the reference frames exactly as the frame
  // encoder added them to its reconstruction.
  EXPECT_LT(worst_reconstruction_difference(recon, rgb_patched), 1e-4);
  EXPECT_TRUE(djxl_float_rgb(dir, plain_bytes, dw, dh, rgb_plain));
  out.plain_bytes = plain_bytes.size();
  out.patched_bytes = patched_bytes.size();
  out.plain_quality = ssimulacra2_of(source, rgb_plain, w, h);
  out.patched_quality = ssimulacra2_of(source, rgb_patched, w, h);
  std::printf("d=%.2f plain %zu bytes ssimulacra2 %.2f, patched %zu bytes ssimulacra2 %.2f\n", d, out.plain_bytes,
              out.plain_quality, out.patched_bytes, out.patched_quality);
  return out;
}

TEST(LossyFramePatchFiles, GlyphPatchedFrameDecodesAsReconstructedAndIsSmaller) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_patches");
  const uint64_t w = 200, h = 144;
  const auto f = text_page(3);
  const XybPlanes xyb = xyb_of_linear(w, h, f);
  const std::array<std::vector<float>, 3> source = linear_planes(w, h, f);
  for (float d : {1.0f, 2.5f}) {
    SCOPED_TRACE("d=" + std::to_string(d));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Medium, w * h, d);
    std::optional<LossyPatchSources> glyphs = lossy_glyph_sources(xyb, d, SpeedTier::Medium, false, *scratch, *record);
    ASSERT_TRUE(glyphs.has_value());
    ASSERT_GE(glyphs->patches.entries.size(), 2u);
    const FileFigures fig = check_patched_file(dir, xyb, source, *glyphs, d, SpeedTier::Medium);
    EXPECT_LT(fig.patched_bytes, fig.plain_bytes);
    EXPECT_GE(fig.patched_quality, fig.plain_quality - 0.5);
  }
  remove_test_scratch_dir(dir);
}

// A screen of icons: four 16 x 16 icons of a few colours, repeated on the
// 16-pixel grid over the left part, and a soft gradient on the right.
std::function<std::array<float, 3>(uint64_t, uint64_t)> icon_screen() {
  return [](uint64_t x, uint64_t y) -> std::array<float, 3> {
    if (x >= 160) return {0.3f + 0.002f * float(x - 160), 0.4f, 0.2f + 0.003f * float(y)};
    const uint64_t kind = (x / 16 + 3 * (y / 16)) % 4, ix = x % 16, iy = y % 16;
    const bool ring = std::max(ix > 7 ? ix - 8 : 7 - ix, iy > 7 ? iy - 8 : 7 - iy) == 5;
    const bool bar = (kind & 1) ? ix == iy : ix + iy == 15;
    if (ring) return kind < 2 ? std::array<float, 3>{0.8f, 0.1f, 0.1f} : std::array<float, 3>{0.1f, 0.2f, 0.8f};
    if (bar) return {0.05f, 0.05f, 0.05f};
    return kind == 3 ? std::array<float, 3>{0.9f, 0.9f, 0.6f} : std::array<float, 3>{0.95f, 0.95f, 0.95f};
  };
}

TEST(LossyFramePatchFiles, TilePatchedFramesDecodeAsReconstructedAndAreSmaller) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_tiles");
  const uint64_t w = 224, h = 160;
  const auto f = icon_screen();
  const XybPlanes xyb = xyb_of_linear(w, h, f);
  const std::array<std::vector<float>, 3> source = linear_planes(w, h, f);
  struct Case {
    float d;
    SpeedTier tier;
    bool palette_allowed;
  };
  for (const Case& c : {Case{1.0f, SpeedTier::Medium, false}, Case{1.0f, SpeedTier::Medium, true},
                        Case{2.0f, SpeedTier::Slow, true}}) {
    SCOPED_TRACE("d=" + std::to_string(c.d) + " palette " + std::to_string(c.palette_allowed));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const std::unique_ptr<LossySettings> record = encode_record(c.tier, w * h, c.d);
    std::optional<LossyPatchSources> tiles =
        lossy_tile_sources(xyb, c.d, c.tier, false, c.palette_allowed, *scratch, *record);
    ASSERT_TRUE(tiles.has_value());
    // Without the palette frame the tiles come from the lossy reference in
    // slot 3; with it, from whichever reference is smaller.
    const uint32_t slot = tiles->patches.entries.front().slot;
    if (!c.palette_allowed) {
      EXPECT_EQ(slot, 3u);
    }
    for (const PatchEntry& e : tiles->patches.entries) EXPECT_EQ(e.slot, slot);
    const FileFigures fig = check_patched_file(dir, xyb, source, *tiles, c.d, c.tier);
    EXPECT_LT(fig.patched_bytes, fig.plain_bytes);
    EXPECT_GE(fig.patched_quality, fig.plain_quality - 0.5);
  }
  remove_test_scratch_dir(dir);
}

// A patched frame given its planes with the patches already taken out where
// the samples lie, each plane put back as the frame says it is done with it,
// codes the frame it codes from the samples themselves, to the byte, and
// leaves the samples as they were.
TEST(LossyFramePatches, PlanesLentWithThePatchesTakenOutCodeTheSameFrame) {
  const uint64_t w = 192, h = 64;
  const XybPlanes xyb = xyb_of_linear(w, h, icon_screen());
  const float d = 1.5f;
  const SpeedTier tier = SpeedTier::Slow;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::unique_ptr<LossySettings> record = encode_record(tier, w * h, d);
  std::optional<LossyPatchSources> tiles = lossy_tile_sources(xyb, d, tier, false, false, *scratch, *record);
  ASSERT_TRUE(tiles.has_value());
  VardctFramePlan plan;
  plan.patches = &tiles->patches;
  plan.lossy = record.get();
  BitWriter expected;
  XybPlanes expected_recon;
  ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, d, *scratch, expected, &expected_recon, &plan, {}, tier));

  FramePatches lent = tiles->patches;
  XybPlanes samples = xyb;
  CoveredSamples covered = take_patches_out(samples, lent);
  lent.coded = std::move(samples);
  std::vector<size_t> told;
  const std::function<void(size_t)> put_back = [&](size_t c) {
    told.push_back(c);
    put_back_covered(*lent.coded, covered, c);
  };
  VardctFramePlan lent_plan = plan;
  lent_plan.patches = &lent;
  lent_plan.coded_plane_done = &put_back;
  BitWriter out;
  XybPlanes recon;
  ASSERT_FALSE(encode_vardct_frame(*lent.coded, nullptr, d, *scratch, out, &recon, &lent_plan, {}, tier));
  EXPECT_TRUE(out.take_bytes() == expected.take_bytes());
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(recon.planes[c] == expected_recon.planes[c]) << "plane " << c;
    EXPECT_TRUE(lent.coded->planes[c] == xyb.planes[c]) << "plane " << c;
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<size_t>{0, 1, 2}));
}

// A screen of both: icons on the left, text on the right.
std::function<std::array<float, 3>(uint64_t, uint64_t)> icons_and_text() {
  const auto icons = icon_screen();
  const auto text = text_page(11);
  return [icons, text](uint64_t x, uint64_t y) { return x < 128 ? icons(x, y) : text(x, y); };
}

TEST(LossyFramePatchFiles, GlyphsOverTilesDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_glyphs_tiles");
  const uint64_t w = 288, h = 160;
  const auto f = icons_and_text();
  const XybPlanes xyb = xyb_of_linear(w, h, f);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Medium, w * h, 1.0f);
  std::optional<LossyPatchSources> glyphs =
      lossy_glyph_sources(xyb, 1.0f, SpeedTier::Medium, false, *scratch, *record);
  ASSERT_TRUE(glyphs.has_value());
  std::optional<LossyPatchSources> both =
      glyphs_over_tiles(xyb, *glyphs, 1.0f, SpeedTier::Medium, false, *scratch, *record);
  ASSERT_TRUE(both.has_value());
  // The tiles' replace patches from slot 3 come first, the glyphs' add
  // patches from slot 2 after them.
  const std::vector<PatchEntry>& e = both->patches.entries;
  ASSERT_GT(e.size(), glyphs->patches.entries.size());
  const size_t tiles = e.size() - glyphs->patches.entries.size();
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].slot, i < tiles ? 3u : 2u) << i;
    EXPECT_EQ(e[i].blend, i < tiles ? 0u : 1u) << i;
  }
  // Two frames ahead of the main one, each in its own slot.
  ASSERT_EQ(both->frames.size(), 2u);
  EXPECT_EQ(both->frames[0].slot, 2u);
  EXPECT_EQ(both->frames[1].slot, 3u);
  const FileFigures fig = check_patched_file(dir, xyb, linear_planes(w, h, f), *both, 1.0f, SpeedTier::Medium);
  EXPECT_LT(fig.patched_bytes, fig.plain_bytes);
  EXPECT_GE(fig.patched_quality, fig.plain_quality - 0.5);
  remove_test_scratch_dir(dir);
}

// A lattice: a 6 x 5 cell of a few shades repeated over the frame, with a
// slow drift of the paper beneath it.
std::function<std::array<float, 3>(uint64_t, uint64_t)> woven() {
  return [](uint64_t x, uint64_t y) -> std::array<float, 3> {
    const uint64_t cx = x % 6, cy = y % 5;
    const float v = (cx + cy) % 3 == 0 ? 0.15f : (cx * cy) % 4 == 1 ? 0.55f : 0.8f;
    const float drift = 0.0004f * float(x + y);
    return {v + drift, 0.9f * v + drift, 0.6f * v + 0.1f};
  };
}

// The lossy entry's last step: a lattice and icons with text keep the
// patched frame, which djxl decodes; a photo-like picture has nothing the
// trials take, or they lose, and its bytes are those of the plain frame. So
// has the page of text: its patched frame is far smaller (3560 bits against
// 29584) but scores 91.1 against the plain frame's 94.2 in SSIMULACRA2 2.1,
// and the trial keeps patches only at an equal or higher score.
TEST(LossyFramePatchTrial, KeepsPatchesOnlyWhereTheyMakeTheFileSmaller) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_patch_trial");
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
    bool patched;
  };
  const std::vector<Case> cases = {
      {"text", 144, 96, text_page(5), false},
      {"lattice", 120, 100, woven(), true},
      {"icons and text", 224, 112, icons_and_text(), true},
      {"photo-like", 128, 96,
       [](uint64_t x, uint64_t y) -> std::array<float, 3> {
         const float n = float(hash32(static_cast<uint32_t>(y * 4099 + x)) % 1000) / 1000.0f;
         return {0.4f + 0.3f * std::sin(float(x) / 13.0f) + 0.05f * n, 0.5f + 0.2f * std::cos(float(y) / 7.0f),
                 0.3f + 0.1f * n};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
    BitWriter plain = test_tools::float_xyb_codestream_head(c.w, c.h, *scratch);
    // The plain frame with the matrix set and levels its content picks.
    const std::unique_ptr<LossySettings> lossy = encode_record(SpeedTier::Medium, c.w * c.h, 1.0f);
    VardctFramePlan content;
    plan_from_content(content, xyb, 1.0f, SpeedTier::Medium, false);
    content.lossy = lossy.get();
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, plain, nullptr, &content, {}, SpeedTier::Medium));
    FrameVariantState record;
    record.image = xyb;
    record.lossy = lossy.get();
    BitWriter tried = test_tools::float_xyb_codestream_head(c.w, c.h, *scratch);
    static constexpr uint32_t ONE_PASS[1] = {0};
    ASSERT_FALSE(encode_dots_and_main_frame(record, 1.0f, nullptr, ONE_PASS, *scratch, tried, SpeedTier::Medium));
    const std::vector<uint8_t> plain_bytes = plain.take_bytes(), tried_bytes = tried.take_bytes();
    if (c.patched) {
      EXPECT_LT(tried_bytes.size(), plain_bytes.size());
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir, tried_bytes, w, h, rgb));
      const double q_tried = ssimulacra2_of(linear_planes(c.w, c.h, c.f), rgb, w, h);
      ASSERT_TRUE(djxl_float_rgb(dir, plain_bytes, w, h, rgb));
      const double q_plain = ssimulacra2_of(linear_planes(c.w, c.h, c.f), rgb, w, h);
      EXPECT_GE(q_tried, q_plain - 0.5);
    } else {
      EXPECT_EQ(tried_bytes, plain_bytes);
    }
  }
  remove_test_scratch_dir(dir);
}

// With a pool the frames with and without the chosen patches are coded side
// by side: the bytes are those of the frame coded on the calling thread
// alone, with pools of 2, 3 and 8 threads, where the patches are kept (the
// lattice, the icons) and where the patched frame is weighed and dropped (a
// page of text).
TEST(LossyFramePatchTrial, SideBySideFramesAreThoseOfOneThread) {
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
  };
  const std::vector<Case> cases = {{"lattice", 120, 100, woven()},
                                   {"icons and text", 224, 112, icons_and_text()},
                                   {"text", 144, 96, text_page(5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
    const std::unique_ptr<LossySettings> lossy = encode_record(SpeedTier::Medium, c.w * c.h, 1.0f);
    static constexpr uint32_t ONE_PASS[1] = {0};
    const auto encode = [&](ThreadPool* pool) {
      FrameVariantState record;
      record.image = xyb;
      record.lossy = lossy.get();
      BitWriter out = test_tools::float_xyb_codestream_head(c.w, c.h, *scratch);
      EXPECT_FALSE(encode_dots_and_main_frame(record, 1.0f, nullptr, ONE_PASS, *scratch, out, SpeedTier::Medium,
                                              nullptr, true, false, nullptr, pool));
      return out.take_bytes();
    };
    const std::vector<uint8_t> alone = encode(nullptr);
    for (const size_t threads : {2, 3, 8}) {
      ThreadPool pool = thread_pool_new(threads, make_full_worker_scratch);
      EXPECT_EQ(encode(&pool), alone) << threads << " threads";
      thread_pool_drop(pool);
    }
  }
}

// The patch trial scores both of its frames against one prepared reference
// of the samples: each score, in any order and however often the reference
// was used before, is the one made against a reference of its own.
TEST(ReconstructionScore, OneReferenceScoresEveryReconstructionAsItsOwnWould) {
  const uint64_t w = 64, h = 48;
  const XybPlanes source = xyb_of_linear(w, h, woven());
  XybPlanes dimmer = source, blocky = source;
  for (float& v : dimmer.planes[1]) v *= 0.97f;
  for (uint64_t y = 8; y < 24; ++y) {
    for (uint64_t x = 16; x < 40; ++x) {
      for (size_t c = 0; c < 3; ++c) blocky.planes[c][y * w + x] = source.planes[c][(y & ~7u) * w + (x & ~7u)];
    }
  }
  const std::optional<double> alone_dimmer = reconstruction_score(source, dimmer);
  const std::optional<double> alone_blocky = reconstruction_score(source, blocky);
  const std::optional<double> alone_same = reconstruction_score(source, source);
  ASSERT_TRUE(alone_dimmer.has_value() && alone_blocky.has_value() && alone_same.has_value());
  ASSERT_NE(*alone_dimmer, *alone_blocky);
  const std::shared_ptr<const Ssimulacra2Reference> reference = reconstruction_score_reference(source);
  for (const XybPlanes* r : std::array<const XybPlanes*, 4>{&blocky, &dimmer, &blocky, &source}) {
    const std::optional<double> shared = reconstruction_score(reference, *r);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(*shared, r == &blocky ? *alone_blocky : r == &dimmer ? *alone_dimmer : *alone_same);
  }
  // A picture the metric does not take has no reference and no score.
  const XybPlanes tiny = xyb_of_linear(7, 7, woven());
  EXPECT_EQ(reconstruction_score_reference(tiny), nullptr);
  EXPECT_FALSE(reconstruction_score(reconstruction_score_reference(tiny), tiny).has_value());
}

// On the encode's pool the reference and the scores are the ones made on the
// calling thread alone, bit for bit, also when two scores run side by side in
// tasks of the same pool (as the patch trial runs them). The picture is large
// enough for the metric to share its bands and the conversions out.
TEST(ReconstructionScore, OnThePoolScoresAsOnOneThread) {
  const uint64_t w = 288, h = 260;
  const XybPlanes source = xyb_of_linear(w, h, woven());
  XybPlanes dimmer = source;
  for (float& v : dimmer.planes[1]) v *= 0.97f;
  const std::optional<double> alone = reconstruction_score(source, dimmer);
  ASSERT_TRUE(alone.has_value());
  ASSERT_NE(*alone, 100.0);
  for (const size_t threads : {2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadPool pool = thread_pool_new(threads, make_full_worker_scratch);
    std::unique_ptr<WorkerScratch> scratch = make_full_worker_scratch();
    EXPECT_EQ(reconstruction_score(source, dimmer, &pool, scratch.get()), alone);
    const std::shared_ptr<const Ssimulacra2Reference> reference =
        reconstruction_score_reference(source, &pool, scratch.get());
    std::array<std::optional<double>, 2> side_by_side;
    parallel_for(pool, pool.thread_count(), *scratch, 2, 2, [&](size_t i, WorkerScratch& s) {
      side_by_side[i] = reconstruction_score(reference, dimmer, &pool, &s);
    });
    EXPECT_EQ(side_by_side[0], alone);
    EXPECT_EQ(side_by_side[1], alone);
    thread_pool_drop(pool);
  }
}

TEST(LossyFramePatchFiles, LatticePatchedFrameDecodesAsReconstructedAndIsSmaller) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_lattice");
  const uint64_t w = 144, h = 120;
  const auto f = woven();
  const XybPlanes xyb = xyb_of_linear(w, h, f);
  const std::array<std::vector<float>, 3> source = linear_planes(w, h, f);
  for (float d : {1.0f, 2.0f}) {
    SCOPED_TRACE("d=" + std::to_string(d));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Medium, w * h, d);
    std::vector<LossyPatchSources> lattice =
        lossy_lattice_sources(xyb, d, SpeedTier::Medium, false, *scratch, *record);
    ASSERT_EQ(lattice.size(), 2u);
    // The mean cell: one add patch at every cell of the 6 x 5 grid.
    ASSERT_EQ(lattice[0].patches.entries.size(), 1u);
    const PatchEntry& e = lattice[0].patches.entries[0];
    EXPECT_EQ(e.width, 6u);
    EXPECT_EQ(e.height, 5u);
    EXPECT_EQ(e.positions.size(), (w / 6) * (h / 5));
    EXPECT_FALSE(lattice[0].patches.coded.has_value());
    const FileFigures fig = check_patched_file(dir, xyb, source, lattice[0], d, SpeedTier::Medium);
    EXPECT_LT(fig.patched_bytes, fig.plain_bytes);
    EXPECT_GE(fig.patched_quality, fig.plain_quality - 0.5);
    // The modulated cell: the amplitudes coded, the basis multiplied in at
    // every cell, then the rest of the picture added from slot 3; djxl
    // rebuilds it as the encoder does.
    ASSERT_EQ(lattice[1].patches.entries.size(), 2u);
    EXPECT_EQ(lattice[1].patches.entries[0].multiply, 1u);
    EXPECT_EQ(lattice[1].patches.entries[1].slot, 3u);
    EXPECT_TRUE(lattice[1].patches.coded.has_value());
    check_patched_file(dir, xyb, source, lattice[1], d, SpeedTier::Medium);
  }
  remove_test_scratch_dir(dir);
}

// A screen with a picture on it: flat paper, two flat bars, and a busy
// photo-like area of 120 x 96 pixels at (40, 36).
std::function<std::array<float, 3>(uint64_t, uint64_t)> screen_with_photo() {
  return [](uint64_t x, uint64_t y) -> std::array<float, 3> {
    if (x >= 40 && x < 160 && y >= 36 && y < 132) {
      const float n = float(hash32(static_cast<uint32_t>(y * 4099 + x)) % 1000) / 1000.0f;
      return {0.35f + 0.25f * std::sin(float(x) / 9.0f) + 0.08f * n, 0.45f + 0.2f * std::cos(float(y) / 6.0f),
              0.25f + 0.15f * n};
    }
    if (y >= 150 && y < 160 && x >= 20 && x < 230) return {0.1f, 0.3f, 0.7f};
    if (x >= 200 && x < 212 && y >= 10 && y < 140) return {0.8f, 0.2f, 0.1f};
    return {0.93f, 0.93f, 0.9f};
  };
}

// The encode's visible-difference lead reaches the lossy reference frame of
// the busy region: at the slowest tier its loop runs with that judge leading
// (no polish under SSIMULACRA2's lead); without the setting it polishes.
TEST(LossyFramePatches, RegionReferenceFrameTakesTheVisibleDifferenceLead) {
  const XybPlanes xyb = xyb_of_linear(256, 176, screen_with_photo());
  for (const bool cv : {false, true}) {
    SCOPED_TRACE(cv);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    VardctFrameReport frame;
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::ExtraSlow, 256 * 176, 2.0f, cv);
    ASSERT_TRUE(
        lossy_region_sources(xyb, 2.0f, SpeedTier::ExtraSlow, false, *scratch, *record, cv, &frame).has_value());
    const QuantFieldLoopReport report = frame.quant_field_loop;
    ASSERT_TRUE(report.ran);
    EXPECT_EQ(report.cv_judge, cv);
    EXPECT_EQ(report.polish_jobs == 0, cv);
  }
}

// The regions are planned on the picture's samples keyed to integers: X x
// 4096, Y x 512, B x 256, divided by the sample step, rounded to the
// nearest, halves away from zero, as the library's rounding does it; on
// halves, their neighbours, whole numbers, signs, values past 2^30 and NaN.
TEST(LossyRegionPlans, IntegerColoursRoundHalvesAwayFromZero) {
  const uint64_t w = 64, h = 64;
  XybPlanes xyb;
  xyb.width = w;
  xyb.height = h;
  const std::array<float, 3> scale = {4096.0f, 512.0f, 256.0f};
  for (float d : {1.0f, 2.5f}) {
    SCOPED_TRACE(d);
    const float step = static_cast<float>(glyph_sample_step(d));
    for (size_t c = 0; c < 3; ++c) {
      xyb.planes[c].resize(w * h);
      for (uint64_t i = 0; i < w * h; ++i) {
        const uint32_t r = hash32(uint32_t(i * 3 + c));
        // A target around a half, a whole number or anywhere, then the
        // sample that lands next to it.
        const float whole = static_cast<float>(int32_t(r % 2001) - 1000);
        float t = whole + ((r >> 11) % 3 == 0 ? 0.5f : ((r >> 11) % 3 == 1 ? 0.0f : float(r >> 20) / 4096.0f));
        const uint32_t nudge = (r >> 13) % 3;
        if (nudge != 0) t = std::nextafter(t, nudge == 1 ? -1e30f : 1e30f);
        if (i == 7) t = 3.0e9f;
        if (i == 8) t = -1.5e12f;
        xyb.planes[c][i] = i == 9 ? std::numeric_limits<float>::quiet_NaN() : t * step / scale[c];
      }
    }
    Image3 colours;
    plan_lossy_regions(xyb, d, nullptr, nullptr, &colours);
    ASSERT_EQ(colours.xsize(), w);
    ASSERT_EQ(colours.ysize(), h);
    // Planes of the colours: Y, X, B.
    const std::array<size_t, 3> source = {1, 0, 2};
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t i = 0; i < w * h; ++i) {
        const float v = xyb.planes[source[c]][i];
        const int32_t expected = static_cast<int32_t>(std::lround(v * scale[source[c]] / step));
        ASSERT_EQ(colours.plane(c).i32()[i], expected) << "plane " << c << " sample " << i << " value " << v;
      }
    }
  }
}

TEST(LossyFramePatchFiles, RegionFramesDecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_regions");
  const uint64_t w = 256, h = 176;
  const auto f = screen_with_photo();
  const XybPlanes xyb = xyb_of_linear(w, h, f);
  // The busy area is the one region, trimmed to what differs from the paper.
  const std::vector<RegionPlan> plans = plan_lossy_regions(xyb, 1.0f);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].x, 40u);
  EXPECT_EQ(plans[0].y, 36u);
  EXPECT_EQ(plans[0].width, 120u);
  EXPECT_EQ(plans[0].height, 96u);
  // The integer colours handed back are those the plan was made on: the
  // region's background is the paper's.
  for (float d : {1.0f, 2.5f}) {
    Image3 colours;
    const std::vector<RegionPlan> again = plan_lossy_regions(xyb, d, nullptr, nullptr, &colours);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(colours.xsize(), w);
    ASSERT_EQ(colours.ysize(), h);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(colours.plane(c).row_i32(5)[5], again[0].background[c]) << c;
  }
  for (float d : {1.0f, 2.5f}) {
    SCOPED_TRACE("d=" + std::to_string(d));
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::Medium, w * h, d);
    std::optional<LossyPatchSources> regions =
        lossy_region_sources(xyb, d, SpeedTier::Medium, false, *scratch, *record);
    ASSERT_TRUE(regions.has_value());
    ASSERT_EQ(regions->patches.entries.size(), 1u);
    const PatchEntry& e = regions->patches.entries[0];
    EXPECT_EQ(e.slot, 3u);
    EXPECT_EQ(e.blend, 0u);
    EXPECT_EQ(e.positions, (std::vector<PatchPosition>{{40, 36}}));
    // The main frame codes the paper where the picture was.
    ASSERT_TRUE(regions->patches.coded.has_value());
    const uint64_t inside = 80 * w + 100, paper = 5 * w + 5;
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(regions->patches.coded->planes[c][inside], xyb.planes[c][paper]);
    }
    check_patched_file(dir, xyb, linear_planes(w, h, f), *regions, d, SpeedTier::Medium);
  }
  // A picture without a flat surrounding has no regions.
  EXPECT_FALSE(lossy_region_sources(xyb_of_linear(128, 96, [](uint64_t x, uint64_t y) -> std::array<float, 3> {
                                      const float n = float(hash32(static_cast<uint32_t>(y * 131 + x)) % 100) / 100.0f;
                                      return {n, 0.5f, 0.3f};
                                    }),
                                    1.0f, SpeedTier::Medium, false, *make_worker_scratch(),
                                    *encode_record(SpeedTier::Medium, 128 * 96, 1.0f))
                   .has_value());
  remove_test_scratch_dir(dir);
}

// Dots and curves over a page of text: the glyph candidates are found on the
// page without them, the dots are added after the glyphs, the curves over
// all, and djxl shows every dot once, where the source has it.
TEST(LossyFramePatchTrial, DotsAndCurvesAreDrawnOverTheGlyphPatches) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_patch_dots");
  const uint64_t w = 200, h = 144;
  const XybPlanes page = xyb_of_linear(w, h, text_page(4));
  const std::vector<SplinePoint> centres = {{30, 21}, {101, 70}, {150, 118}, {57, 100}};
  const auto linear_of = [&](const XybPlanes& p) {
    std::array<std::vector<float>, 3> rgb;
    for (auto& v : rgb) v.resize(w * h);
    for (uint64_t i = 0; i < w * h; ++i) {
      xyb_to_linear_pixel(p.planes[0][i], p.planes[1][i], p.planes[2][i], rgb[0][i], rgb[1][i], rgb[2][i]);
    }
    return rgb;
  };
  for (const bool curve : {false, true}) {
    SCOPED_TRACE(curve ? "dots and a curve" : "dots");
    SplineSet set;
    for (const SplinePoint& c : centres) set.splines.push_back(test_tools::spline_dot(c.x, c.y, 6, 24));
    if (curve) set.splines.push_back(test_tools::spline_curve({{10, 130}, {90, 126}, {190, 134}}, 0, 8, 0, 6));
    Image3 drawn = image_of(page);
    draw_splines(kernels(), set.splines, drawn, 1.0f);
    const XybPlanes xyb = planes_of(drawn);
    const std::array<std::vector<float>, 3> source = linear_of(xyb), bare = linear_of(page);

    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter plain = test_tools::float_xyb_codestream_head(w, h, *scratch);
    const std::unique_ptr<LossySettings> lossy = encode_record(SpeedTier::Medium, w * h, 1.0f);
    VardctFramePlan content;
    plan_from_content(content, xyb, 1.0f, SpeedTier::Medium, false);
    content.lossy = lossy.get();
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, plain, nullptr, &content, {}, SpeedTier::Medium));
    VardctFrameControls controls;
    controls.splines = set;
    FrameVariantState record;
    record.image = xyb;
    record.lossy = lossy.get();
    record.controls = &controls;
    BitWriter tried = test_tools::float_xyb_codestream_head(w, h, *scratch);
    static constexpr uint32_t ONE_PASS[1] = {0};
    const std::optional<std::string> failed =
        encode_dots_and_main_frame(record, 1.0f, nullptr, ONE_PASS, *scratch, tried, SpeedTier::Medium);
    ASSERT_FALSE(failed) << *failed;
    const std::vector<uint8_t> plain_bytes = plain.take_bytes(), tried_bytes = tried.take_bytes();
    // The glyphs still pay with the dots' frame ahead of them.
    EXPECT_LT(tried_bytes.size(), plain_bytes.size());
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, tried_bytes, dw, dh, rgb));
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    // Around each dot the decoded picture is far closer to the source than
    // the dot's own height: a dot missing or drawn twice is not.
    for (const SplinePoint& c : centres) {
      double height = 0, error = 0;
      for (uint64_t y = c.y - 2; y <= uint64_t(c.y) + 2; ++y) {
        for (uint64_t x = c.x - 2; x <= uint64_t(c.x) + 2; ++x) {
          const uint64_t i = y * w + x;
          for (size_t k = 0; k < 3; ++k) {
            height = std::max(height, double(std::abs(source[k][i] - bare[k][i])));
            error = std::max(error, double(std::abs(rgb[i * 3 + k] - source[k][i])));
          }
        }
      }
      EXPECT_GT(height, 0.05) << c.x << "," << c.y;
      EXPECT_LT(error, 0.4 * height) << c.x << "," << c.y;
    }
    std::vector<float> plain_rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, plain_bytes, dw, dh, plain_rgb));
    EXPECT_GE(ssimulacra2_of(source, rgb, w, h), ssimulacra2_of(source, plain_rgb, w, h) - 0.5);
  }
  remove_test_scratch_dir(dir);
}

// Through the 8-bit RGBA entry at Medium: a page of text with a varying
// alpha. The reference frames carry an all-zero alpha the patches never
// draw, so djxl gives the alpha back exactly and the colours close to the
// page; the bytes do not depend on the thread count.
TEST(LossyFramePatchTrial, RgbaTextThroughTheEntryAtEveryThreadCount) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_patch_rgba");
  const uint64_t w = 200, h = 144;
  const auto f = text_page(9);
  std::vector<uint8_t> rgba(4 * w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    const auto v = f(i % w, i / w);
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = v[c] > 0.5f ? 240 : 12;
    rgba[4 * i + 3] = static_cast<uint8_t>(128 + (i % w) / 2);
  }
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Medium;
  std::vector<uint8_t> first;
  for (uint32_t threads : {1u, 2u, 8u}) {
    options.num_threads = threads;
    const EncodeResult r = encode_rgba8(rgba.data(), rgba.size(), w, h, options);
    ASSERT_TRUE(r.ok());
    if (first.empty()) {
      first = r.bytes();
    } else {
      EXPECT_EQ(r.bytes(), first) << threads << " threads";
    }
  }
  const fs::path jxl = dir / "t.jxl", pam = dir / "t.pam";
  write_file(jxl, first);
  ASSERT_TRUE(djxl_to_pnm(jxl, pam, 8));
  Pnm out;
  ASSERT_TRUE(read_pnm(pam, out));
  ASSERT_EQ(out.channels, 4u);
  double se = 0;
  for (uint64_t i = 0; i < w * h; ++i) {
    EXPECT_EQ(out.samples[4 * i + 3], rgba[4 * i + 3]) << i;
    for (int c = 0; c < 3; ++c) {
      const double d = double(out.samples[4 * i + c]) - double(rgba[4 * i + c]);
      se += d * d;
    }
  }
  EXPECT_GT(10 * std::log10(255.0 * 255.0 * 3 * w * h / se), 30.0);
  remove_test_scratch_dir(dir);
}

// With the encoder's opsin variant the image metadata gives a decoder the
// half-precision quant biases for every frame: the lossy reference frames of
// the tiles, the lattice's rest and the regions dequantise with the encode's
// biases as the main frame does, so that djxl draws from them exactly what
// the encoder reconstructed.
TEST(LossyFramePatchFiles, ReferenceFramesDequantiseWithTheEncodeBiases) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("lossy_reference_biases");
  const OpsinMatrices m = opsin_matrices_for_blue_weight(0.85f);
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(encoder_options_default(), 1, 1.0f);
  lossy->opsin_matrices = m;
  set_yellow_opsin_params(*lossy);
  ASSERT_EQ(lossy->quant_biases, yellow_opsin_channel_params(true));
  const test_tools::DecodedOpsin inverse = test_tools::decoded_opsin(m);
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
  };
  const Case cases[] = {{"tiles", 224, 160, icon_screen()},
                        {"lattice rest", 144, 120, woven()},
                        {"regions", 256, 176, screen_with_photo()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<std::vector<float>, 3> linear = linear_planes(c.w, c.h, c.f);
    XybPlanes xyb;
    xyb.width = c.w;
    xyb.height = c.h;
    for (auto& p : xyb.planes) p.resize(c.w * c.h);
    xyb_opsin_rows(choose_xyb_kernel(), m.forward.data(), linear[0], linear[1], linear[2], xyb.planes[0],
                   xyb.planes[1], xyb.planes[2], c.w);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    std::optional<LossyPatchSources> sources;
    const std::string name = c.name;
    if (name == "tiles") {
      sources = lossy_tile_sources(xyb, 1.0f, SpeedTier::Medium, false, false, *scratch, *lossy);
    } else if (name == "regions") {
      sources = lossy_region_sources(xyb, 1.0f, SpeedTier::Medium, false, *scratch, *lossy);
    } else {
      std::vector<LossyPatchSources> lattice =
          lossy_lattice_sources(xyb, 1.0f, SpeedTier::Medium, false, *scratch, *lossy);
      ASSERT_EQ(lattice.size(), 2u);
      sources = std::move(lattice[1]);
    }
    ASSERT_TRUE(sources.has_value());
    ASSERT_TRUE(std::any_of(sources->frames.begin(), sources->frames.end(),
                            [](const ReferenceFrameUse& u) { return u.slot == 3; }))
        << "a lossy reference frame";
    BitWriter out = BitWriter::codestream();
    write_size_header(c.w, c.h, out);
    ColorEncoding ce;
    ce.transfer = 8;  // linear light
    ImageMetadataInput in;
    in.color_encoding = &ce;
    in.opsin = &m;
    in.xyb_encoded = true;
    in.bit_depth_index = 5;
    write_image_metadata(in, scratch.get(), out);
    bit_writer_append(out, sources->reference_frames);
    VardctFramePlan plan;
    plan.patches = &sources->patches;
    plan.lossy = lossy.get();
    XybPlanes recon;
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, out, &recon, &plan, {}, SpeedTier::Medium));
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir, out.take_bytes(), w, h, rgb));
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    double worst = 0;
    for (uint64_t i = 0; i < w * h; ++i) {
      float v[3];
      test_tools::xyb_to_linear_pixel(inverse, recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], v[0], v[1],
                                      v[2]);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, static_cast<double>(std::fabs(v[k] - rgb[i * 3 + k])));
    }
    std::printf("%s: worst difference %.3g\n", c.name, worst);
    EXPECT_LT(worst, 2e-5);
  }
  remove_test_scratch_dir(dir);
}


void expect_same_planes(const XybPlanes& a, const XybPlanes& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(a.planes[c] == b.planes[c]) << "plane " << c;
}

// The tile, lattice and region searches share out their work over the
// encode's pool: every candidate found with four threads is the one found on
// the calling thread alone, to the bit (reference frames, entries, pictures).
TEST(LossyFramePatchTrial, CandidatesOnThePoolAreThoseOfOneThread) {
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
    SpeedTier tier;
    std::optional<size_t> PatchTrialMenu::*found;  // the candidate the picture must give (none: the lattice)
  };
  const Case cases[] = {{"icons and text", 224, 160, icon_screen(), SpeedTier::Slow, &PatchTrialMenu::tiles},
                        {"lattice", 144, 120, woven(), SpeedTier::Medium, nullptr},
                        {"regions", 256, 176, screen_with_photo(), SpeedTier::Medium, &PatchTrialMenu::regions}};
  ThreadPool pool = thread_pool_new(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
    const std::unique_ptr<LossySettings> record = encode_record(c.tier, c.w * c.h, 1.0f);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const LossyTrials one = trial_sources(xyb, nullptr, nullptr, 1.0f, c.tier, false, *scratch, *record);
    const LossyTrials four = trial_sources(xyb, nullptr, nullptr, 1.0f, c.tier, false, *scratch, *record, false, &pool);
    if (c.found != nullptr) {
      ASSERT_TRUE((one.menu.*c.found).has_value());
    } else {
      ASSERT_FALSE(one.menu.lattice.empty());
    }
    EXPECT_EQ(one.menu.glyphs, four.menu.glyphs);
    EXPECT_EQ(one.menu.glyphs_over_tiles, four.menu.glyphs_over_tiles);
    EXPECT_EQ(one.menu.tiles, four.menu.tiles);
    EXPECT_EQ(one.menu.lattice, four.menu.lattice);
    EXPECT_EQ(one.menu.regions, four.menu.regions);
    ASSERT_EQ(one.sources.size(), four.sources.size());
    for (size_t i = 0; i < one.sources.size(); ++i) {
      SCOPED_TRACE(i);
      const LossyPatchSources &a = one.sources[i], &b = four.sources[i];
      EXPECT_EQ(a.reference_frames.total, b.reference_frames.total);
      EXPECT_TRUE(a.reference_frames.bytes == b.reference_frames.bytes);
      EXPECT_EQ(a.reference_frames.buffer, b.reference_frames.buffer);
      ASSERT_EQ(a.frames.size(), b.frames.size());
      for (size_t f = 0; f < a.frames.size(); ++f) EXPECT_EQ(a.frames[f].slot, b.frames[f].slot);
      ASSERT_EQ(a.patches.entries.size(), b.patches.entries.size());
      for (size_t e = 0; e < a.patches.entries.size(); ++e) {
        const PatchEntry &x = a.patches.entries[e], &y = b.patches.entries[e];
        EXPECT_TRUE(x.positions == y.positions);
        EXPECT_EQ(std::tie(x.ref_x, x.ref_y, x.width, x.height, x.slot, x.blend, x.multiply),
                  std::tie(y.ref_x, y.ref_y, y.width, y.height, y.slot, y.blend, y.multiply));
      }
      for (size_t slot = 0; slot < 4; ++slot) expect_same_planes(a.patches.references[slot], b.patches.references[slot]);
      ASSERT_EQ(a.patches.coded.has_value(), b.patches.coded.has_value());
      if (a.patches.coded.has_value()) expect_same_planes(*a.patches.coded, *b.patches.coded);
    }
  }
}

// The candidates' estimates, made side by side on a pool, choose the frame
// one thread chooses, whatever the pool's size. A picture of more than 2^20
// pixels codes and scores its frames one after the other (the last score
// releasing the record's samples once its reference is made).
TEST(LossyFramePatchTrial, EstimatesOnThePoolChooseWhatOneThreadChooses) {
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
  };
  const Case cases[] = {{"lattice", 144, 120, woven()},
                        {"regions", 256, 176, screen_with_photo()},
                        {"large lattice", 1040, 1024, woven()}};
  static constexpr uint32_t ONE_PASS[1] = {0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
    const std::unique_ptr<LossySettings> lossy = encode_record(SpeedTier::Medium, c.w * c.h, 1.0f);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    std::vector<uint8_t> alone;
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(threads);
      ThreadPool pool = thread_pool_new(threads);
      FrameVariantState record;
      record.image = xyb;
      record.lossy = lossy.get();
      BitWriter out;
      ASSERT_FALSE(encode_dots_and_main_frame(record, 1.0f, nullptr, ONE_PASS, *scratch, out, SpeedTier::Medium,
                                              nullptr, true, false, nullptr, threads == 1 ? nullptr : &pool));
      if (threads == 1) {
        alone = out.take_bytes();
      } else {
        EXPECT_TRUE(out.take_bytes() == alone);
      }
    }
  }
}

// With a pool the candidate searches run side by side on a small picture:
// the candidates and the menu are those of the calling thread alone, with
// pools of 2, 3 and 8 threads, on pictures where the glyph, tile, lattice
// and region searches find something.
TEST(LossyTrialSources, SideBySideSearchesFindTheCandidatesOfOneThread) {
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
  };
  const std::vector<Case> cases = {{"icons and text", 224, 112, icons_and_text()},
                                   {"lattice", 120, 100, woven()},
                                   {"screen with a photo", 240, 176, screen_with_photo()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
    const std::unique_ptr<LossySettings> lossy = encode_record(SpeedTier::Medium, c.w * c.h, 1.0f);
    const LossyTrials alone =
        trial_sources(xyb, nullptr, nullptr, 1.0f, SpeedTier::Medium, false, *scratch, *lossy);
    ASSERT_GE(alone.sources.size(), 2u);
    for (const size_t threads : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ThreadPool pool = thread_pool_new(threads, make_full_worker_scratch);
      const LossyTrials side =
          trial_sources(xyb, nullptr, nullptr, 1.0f, SpeedTier::Medium, false, *scratch, *lossy, false, &pool);
      thread_pool_drop(pool);
      EXPECT_EQ(side.menu.glyphs_over_tiles, alone.menu.glyphs_over_tiles);
      EXPECT_EQ(side.menu.glyphs, alone.menu.glyphs);
      EXPECT_EQ(side.menu.tiles, alone.menu.tiles);
      EXPECT_EQ(side.menu.lattice, alone.menu.lattice);
      EXPECT_EQ(side.menu.regions, alone.menu.regions);
      ASSERT_EQ(side.sources.size(), alone.sources.size());
      for (size_t i = 0; i < alone.sources.size(); ++i) {
        const LossyPatchSources &a = alone.sources[i], &b = side.sources[i];
        EXPECT_EQ(b.reference_frames.bytes, a.reference_frames.bytes) << i;
        EXPECT_EQ(b.reference_frames.total, a.reference_frames.total) << i;
        ASSERT_EQ(b.frames.size(), a.frames.size()) << i;
        for (size_t k = 0; k < a.frames.size(); ++k) EXPECT_EQ(b.frames[k].user, a.frames[k].user) << i;
        ASSERT_EQ(b.patches.entries.size(), a.patches.entries.size()) << i;
        for (size_t k = 0; k < a.patches.entries.size(); ++k) {
          EXPECT_EQ(b.patches.entries[k].positions, a.patches.entries[k].positions) << i;
          EXPECT_EQ(b.patches.entries[k].slot, a.patches.entries[k].slot) << i;
        }
        for (size_t slot = 0; slot < 4; ++slot) {
          EXPECT_EQ(b.patches.references[slot].planes, a.patches.references[slot].planes) << i << " " << slot;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trovex
