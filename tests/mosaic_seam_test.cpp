// The mosaic seam cost on the worked regions: error steps at block edges
// against the source image's own steps, per channel weight and distance.
#include "mosaic_seam.h"

#include <gtest/gtest.h>

#include <vector>

#include "image.h"
#include "kernel_test_support.h"

namespace trovex {
namespace {

using test_support::failure_message;

const std::array<float, 3> WEIGHTS = {0.3f, 1.0f, 0.28f};

// Block error records (X, Y, B arrays of 64) of a region.
struct Region {
  std::vector<std::array<float, 192>> records;
  std::vector<const float*> pointers;
  explicit Region(size_t count) : records(count) {
    for (auto& r : records) r.fill(0.0f);
    for (auto& r : records) pointers.push_back(r.data());
  }
};

struct SeamCase {
  const char* name;
  size_t channel;           // where the error step sits
  float d;
  bool source_step;         // the source steps by 1 across the seam (in that channel)
  float total, max;
};

TEST(MosaicSeam, WorkedRegionsOfTwoBlocks) {
  // Two blocks side by side; error 1 in column 0 of the right block.
  const SeamCase cases[] = {
      {"Y, d = 1", 1, 1.0f, false, 7.9760175f, 0.9970022f},
      {"Y, d = 2.5", 1, 2.5f, false, 7.8210115f, 0.97762644f},
      {"Y, source step", 1, 1.0f, true, 1.9880179f, 0.2485022f},
      {"X, flat source (weight 0.3)", 0, 1.0f, false, 2.3928053f, 0.2991007f},
  };
  for (const SeamCase& c : cases) {
    Image3 image = image3_new(16, 8);
    if (c.source_step) {
      for (size_t y = 0; y < 8; ++y) {
        for (size_t x = 8; x < 16; ++x) image.plane(c.channel).f32()[y * 16 + x] = 1.0f;
      }
    }
    Region region(2);
    for (size_t k = 0; k < 8; ++k) region.records[1][64 * c.channel + 8 * k] = 1.0f;
    const MosaicSeamCost cost =
        mosaic_seam_cost(WEIGHTS, image, 0, 0, 2, 1, c.d, region.pointers.data(), region.pointers.size());
    EXPECT_NEAR(cost.total, c.total, 1e-5) << c.name;
    EXPECT_NEAR(cost.max, c.max, 1e-6) << c.name;
  }
  EXPECT_NEAR(seam_masking_floor(2.5f), 0.01125f, 1e-8);
  EXPECT_NEAR(seam_masking_floor(1.9f), 0.0015f * 1.9f, 1e-8);
}

TEST(MosaicSeam, NothingToMeasureAndConstantErrors) {
  Image3 image = image3_new(32, 32);
  for (size_t i = 0; i < image.plane(1).size(); ++i) image.plane(1).f32()[i] = static_cast<float>(i % 7);
  Region region(4);
  for (auto& r : region.records) r.fill(0.4f);
  const float* const* blocks = region.pointers.data();
  for (auto [bx, by] : {std::pair{1, 1}, std::pair{0, 3}, std::pair{3, 0}}) {
    const MosaicSeamCost c = mosaic_seam_cost(WEIGHTS, image, 0, 0, bx, by, 1.0f, blocks, 4);
    EXPECT_EQ(c.total, 0.0f);
    EXPECT_EQ(c.max, 0.0f);
  }
  // The same error everywhere has no jump at any seam, whatever the source.
  const MosaicSeamCost c = mosaic_seam_cost(WEIGHTS, image, 0, 0, 2, 2, 1.0f, blocks, 4);
  EXPECT_EQ(c.total, 0.0f);
  EXPECT_EQ(failure_message([&] { mosaic_seam_cost(WEIGHTS, image, 0, 0, 2, 2, 1.0f, blocks, 3); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(MosaicSeam, RegionsPastTheRightEdgeSeeNoSourceJump) {
  // The frame is 12 wide: the seam at x = 8 + 8 lies beyond it, both sides
  // read the last column, so the source's own step (at x = 11) never masks.
  Image3 image = image3_new(12, 8);
  for (size_t y = 0; y < 8; ++y) image.plane(1).f32()[y * 12 + 11] = 1.0f;
  Region region(2);
  for (size_t k = 0; k < 8; ++k) region.records[1][64 + 8 * k] = 1.0f;
  const MosaicSeamCost cost = mosaic_seam_cost(WEIGHTS, image, 8, 0, 2, 1, 1.0f, region.pointers.data(), 2);
  EXPECT_NEAR(cost.total, 7.9760175f, 1e-5);
}

}  // namespace
}  // namespace trovex
