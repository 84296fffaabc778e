// Helpers shared by the tests of lossy patch producers: float images, the
// decoder's drawing of patch entries, and the check that a producer's entry
// list is one the patch dictionary writer codes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bit_writer.h"
#include "image.h"
#include "lossless/header.h"
#include "patches.h"
#include "worker_scratch.h"

namespace trovex::patch_test {

// A w x h float image of uniform noise in [lo, hi) per plane, from `seed`.
inline Image3 noise_image(size_t w, size_t h, uint32_t seed, float lo = 0.0f, float hi = 0.5f) {
  Image3 im = image3_new(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  for (size_t c = 0; c < 3; ++c) {
    for (float& v : im.plane(c).f32_span()) v = d(rng);
  }
  return im;
}

// Copies the n x n tile at (sx, sy) of `src` to (dx, dy) of `dst`.
inline void copy_tile(const Image3& src, uint64_t sx, uint64_t sy, Image3& dst, uint64_t dx, uint64_t dy,
                      uint64_t n) {
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t r = 0; r < n; ++r) {
      for (uint64_t i = 0; i < n; ++i) dst.plane(c).row_f32(dy + r)[dx + i] = src.plane(c).row_f32(sy + r)[sx + i];
    }
  }
}

// Draws every entry onto `image` from `reference` as a decoder does: replace
// copies, add adds.
inline void draw_patches(Image3& image, const Image3& reference, const std::vector<PatchEntry>& entries) {
  for (const PatchEntry& e : entries) {
    for (const PatchPosition& p : e.positions) {
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t r = 0; r < e.height; ++r) {
          for (uint64_t i = 0; i < e.width; ++i) {
            const float v = reference.plane(c).row_f32(e.ref_y + r)[e.ref_x + i];
            float& out = image.plane(c).row_f32(p.y + r)[p.x + i];
            out = e.blend == 0 ? v : out + v;
          }
        }
      }
    }
  }
}

inline bool same_samples(const Image3& a, const Image3& b) {
  if (a.xsize() != b.xsize() || a.ysize() != b.ysize()) return false;
  for (size_t c = 0; c < 3; ++c) {
    const auto sa = a.plane(c).f32_span(), sb = b.plane(c).f32_span();
    for (size_t i = 0; i < sa.size(); ++i) {
      if (!(sa[i] == sb[i])) return false;
    }
  }
  return true;
}

// Every entry lies inside the frame (w x h) and the reference (rw x rh), and
// the dictionary writer codes the list: one token per the dictionary's
// layout (six per entry, then two position tokens and one blend token per
// occurrence) and a non-empty bundle.
inline void expect_codable(const std::vector<PatchEntry>& entries, uint64_t w, uint64_t h, uint64_t rw, uint64_t rh) {
  size_t expected_tokens = 1;
  for (const PatchEntry& e : entries) {
    ASSERT_FALSE(e.positions.empty());
    ASSERT_GE(e.width, 1u);
    ASSERT_GE(e.height, 1u);
    ASSERT_LE(e.slot, 3u);
    EXPECT_LE(e.ref_x + e.width, rw);
    EXPECT_LE(e.ref_y + e.height, rh);
    for (const PatchPosition& p : e.positions) {
      EXPECT_LE(p.x + e.width, w);
      EXPECT_LE(p.y + e.height, h);
    }
    expected_tokens += 6 + 3 * e.positions.size();
  }
  EXPECT_EQ(patch_dictionary_tokens(entries, false).size(), expected_tokens);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  BitWriter out;
  write_patch_dictionary(entries, false, *scratch, out);
  EXPECT_GT(out.total, 0u);
}

}  // namespace trovex::patch_test
