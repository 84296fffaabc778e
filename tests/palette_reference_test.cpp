// The palette reference frame of tile patches: tiles packed into a
// reference coded exactly (a palette of at most 256 colours, else plain
// channels), saved in slot 2 and drawn by replace patches; djxl decodes the
// file like the whole frame coded at once.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "encoder_options.h"
#include "external_tools.h"
#include "image.h"
#include "patch_test_support.h"
#include "patches.h"
#include "patches/palette_reference.h"
#include "patches/tiles.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb_patch_files.h"

namespace trovex {
namespace {

// XYB samples on the integer grid of a modular frame (X in 1/4096, Y in
// 1/512, B in 1/256), so that both integer scales hold them exactly.
void set_grid(Image3& im, uint64_t x, uint64_t y, int32_t xi, int32_t yi, int32_t bi) {
  im.plane(0).row_f32(y)[x] = float(xi) / 4096.0f;
  im.plane(1).row_f32(y)[x] = float(yi) / 512.0f;
  im.plane(2).row_f32(y)[x] = float(bi) / 256.0f;
}

Image3 grid_noise(size_t w, size_t h, uint32_t seed) {
  Image3 im = image3_new(w, h);
  std::mt19937 rng(seed);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      set_grid(im, x, y, int32_t(rng() % 64) - 32, 80 + int32_t(rng() % 200), 60 + int32_t(rng() % 80));
    }
  }
  return im;
}

TEST(PaletteReference, TilesDrawnFromTheFrameDecodeLikeTheWholeFrame) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  struct Case {
    std::string tag;
    size_t extra_colours;  // one colour per 16 x 16 tile of group b
    SpeedTier tier;
    bool alpha = false;
  };
  // Tile a alone has 256 distinct colours (a palette of exactly 256); with
  // tile b's one more colour there are 257 and the channels are coded
  // plainly. Fast predicts every channel with the weighted predictor,
  // Medium and ExtraSlow score the predictors.
  const std::vector<Case> cases = {
      {"256_fast", 0, SpeedTier::Fast},
      {"256_medium", 0, SpeedTier::Medium},
      {"257_fast", 1, SpeedTier::Fast},
      {"257_extraslow", 1, SpeedTier::ExtraSlow},
      // With alpha the palette covers four channels (alpha all 0 in the
      // reference); the frame's own alpha stays.
      {"256_alpha", 0, SpeedTier::Medium, true},
      {"257_alpha", 1, SpeedTier::Fast, true},
  };
  for (const Case& c : cases) {
    Image3 frame = grid_noise(96, 64, 21);
    const TileGroup a = {{0, 0}, {32, 16}, {64, 48}};
    const TileGroup b = {{80, 0}, {16, 48}};
    for (const PatchPosition& p : a) {
      for (uint64_t i = 0; i < 256; ++i) set_grid(frame, p.x + i % 16, p.y + i / 16, int32_t(i % 16) - 8, 100 + int32_t(i), 120 + int32_t(i / 16));
    }
    if (c.extra_colours > 0) {
      for (const PatchPosition& p : b) {
        for (uint64_t i = 0; i < 256; ++i) set_grid(frame, p.x + i % 16, p.y + i / 16, 5, 90, 200);
      }
    }
    std::vector<TileGroup> groups = {a};
    if (c.extra_colours > 0) groups.push_back(b);
    PatchReference ref = build_tile_patch_dictionary(frame, groups, 16, 2);
    Image3 image = image3_clone(frame);
    for (const TileGroup& g : groups) {
      for (const PatchPosition& p : g) {
        for (size_t ch = 0; ch < 3; ++ch) {
          for (uint64_t r = 0; r < 16; ++r) {
            for (uint64_t i = 0; i < 16; ++i) image.plane(ch).row_f32(p.y + r)[p.x + i] = 0.0f;
          }
        }
      }
    }
    ThreadPool pool = thread_pool_new(2);
    auto scratch = worker_scratch_new(false);
    std::vector<uint8_t> alpha_bytes(96 * 64);
    for (size_t i = 0; i < alpha_bytes.size(); ++i) alpha_bytes[i] = uint8_t(128 + i % 100);
    const AlphaPlane alpha = AlphaPlane::from_u8(alpha_bytes);
    const AlphaPlane* al = c.alpha ? &alpha : nullptr;
    const BitWriter reference_bits = encode_palette_reference_frame(ref.reference, c.alpha, c.tier, *scratch);
    patch_test::expect_decode_alike(patch_test::xyb_file(frame, nullptr, nullptr, pool, *scratch, al),
                                    patch_test::xyb_file(image, &reference_bits, &ref.entries, pool, *scratch, al),
                                    "palette_" + c.tag, c.alpha);
    thread_pool_drop(pool);
  }
}

}  // namespace
}  // namespace trovex
