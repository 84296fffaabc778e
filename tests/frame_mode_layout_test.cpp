// The layout search of a frame reads the encode's frame colour mode: YCbCr
// and RGB frames (any mode but XYB) leave out the layout passes, the 8x32 /
// 32x8 strips and the bounded frontier search, and the search only asks
// whether the mode is XYB, so modes 1 and 2 choose the same layout.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "ac_strategy/selection.h"
#include "encoder_options.h"
#include "external_tools.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "image.h"
#include "lossy_settings.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using namespace test_tools;

TEST(FrameModeLayout, LayoutSearchTakesTheEncodeColourMode) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("frame_mode_layout");
  constexpr uint64_t W = 128, H = 128;
  const XybPlanes planes =
      xyb_of_linear(W, H, linear_photo_crop(dir.path(), TROVEXENC_PATH, fs::path(TROVEX_TEST_DATA) / "coffee.png", 96, 64));
  const Image3 image = image_of(planes);
  auto scratch = make_worker_scratch();
  struct Case {
    const char* name;
    SpeedTier tier;
    float distance;
  };
  const Case cases[] = {{"fast d1", SpeedTier::Fast, 1.0f}, {"slow d1", SpeedTier::Slow, 1.0f},
                        {"slow d2", SpeedTier::Slow, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameParams params = frame_params_from_distance(c.distance);
    std::vector<AcStrategyMap> maps;
    for (const uint8_t mode : {0, 1, 2}) {
      EncoderOptions options = encoder_options_default();
      options.speed_tier = c.tier;
      std::unique_ptr<LossySettings> encode = build_lossy_settings(options, W * H, c.distance);
      encode->mode = mode;
      AcStrategyMap map(W / 8, H / 8);
      std::vector<uint8_t> bytes(map.xsize * map.ysize, uniform_quant_byte(params));
      choose_frame_layout(*encode, image, c.tier, c.distance, params.x_qm_scale, params.scale, *scratch, map, bytes,
                          nullptr, nullptr, 2, false, nullptr, nullptr, nullptr, true);
      ASSERT_EQ(strategy_tiling_problem(map), "");
      maps.push_back(map);
      drop_lossy_settings(encode);
    }
    EXPECT_NE(maps[0].data, maps[1].data);
    EXPECT_EQ(maps[1].data, maps[2].data);
  }
}

// A frame reads the encode's record through a view of its own: the level
// its B channel is quantised at and the tuning its own distance derives (a
// reference frame's distance is not the encode's) stay in the view, so the
// encode's record is left as it was and the layout is the one a record built
// at the frame's distance gives.
TEST(FrameModeLayout, FrameKeepsItsOwnLevelAndDistanceTuning) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("frame_view_layout");
  constexpr uint64_t W = 128, H = 128;
  const XybPlanes planes =
      xyb_of_linear(W, H, linear_photo_crop(dir.path(), TROVEXENC_PATH, fs::path(TROVEX_TEST_DATA) / "coffee.png", 96, 64));
  const Image3 image = image_of(planes);
  auto scratch = make_worker_scratch();
  constexpr float ENCODE_DISTANCE = 1.0f, FRAME_DISTANCE = 5.0f;
  const FrameParams params = frame_params_from_distance(FRAME_DISTANCE);
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Slow;
  const auto layout = [&](const LossySettings& record) {
    AcStrategyMap map(W / 8, H / 8);
    std::vector<uint8_t> bytes(map.xsize * map.ysize, uniform_quant_byte(params));
    choose_frame_layout(record, image, SpeedTier::Slow, FRAME_DISTANCE, params.x_qm_scale, params.scale, *scratch,
                        map, bytes, nullptr, nullptr, 5, false, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(strategy_tiling_problem(map), "");
    return std::make_pair(map.data, bytes);
  };
  std::unique_ptr<LossySettings> encode = build_lossy_settings(options, W * H, ENCODE_DISTANCE);
  std::unique_ptr<LossySettings> own = build_lossy_settings(options, W * H, FRAME_DISTANCE);
  const std::array<float, 2> encode_tuning = encode->strategy_tuning_a;
  const auto from_encode = layout(*encode);
  EXPECT_EQ(encode->tuning_level.load(), 2u);
  EXPECT_EQ(encode->strategy_tuning_a, encode_tuning);
  EXPECT_EQ(from_encode, layout(*own));
  EXPECT_EQ(own->tuning_level.load(), 2u);
  drop_lossy_settings(encode);
  drop_lossy_settings(own);
}

}  // namespace
}  // namespace trovex
