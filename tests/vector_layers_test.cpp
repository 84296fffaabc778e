// Vector layers: flat-colour pictures split into hard-edged base and an
// anti-aliased edge layer, and their two-frame lossless files decoded by
// djxl.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "external_tools.h"
#include "encode_image.h"
#include "vector_layers.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

TEST(VectorLayerRules, IndexOfLastMax) {
  const std::vector<uint64_t> counts = {3, 7, 7, 2};
  EXPECT_EQ(index_of_last_max(4, counts), 2u);
  EXPECT_EQ(index_of_last_max(1, counts), 0u);
  EXPECT_FALSE(index_of_last_max(0, counts).has_value());
}

TEST(VectorLayerRules, LossySizeEstimate) {
  const std::vector<uint8_t> flat(3 * 16 * 4, 77);
  EXPECT_EQ(estimate_lossy_size_rgb8(flat, 16, 4, 1.0f), 0.0);
  // Two pixels 8 apart on their largest channel: log2(1 + 8 / (4 dd)).
  const std::vector<uint8_t> pair = {0, 0, 0, 8, 3, 1};
  const double at_01 = std::log2(1.0 + 8.0 / 0.4) * 1.16 * 0.125 * std::pow(0.1, -0.41);
  EXPECT_NEAR(estimate_lossy_size_rgb8(pair, 2, 1, 0.1f), at_01, 1e-4);
  EXPECT_EQ(estimate_lossy_size_rgb8(pair, 2, 1, 0.05f), estimate_lossy_size_rgb8(pair, 2, 1, 0.1f));
}

TEST(VectorLayerRules, ColourCountsOfTheTrial) {
  EXPECT_EQ(vector_trial_colours(1.0f), 15u);
  EXPECT_EQ(vector_trial_colours(30.0f), 1u);
  EXPECT_EQ(vector_trial_colours(0.001f), 255u);
  // The retry after a first file of 6000 base and 5000 layer bytes at
  // distance 1 (15 colours, at least 8 on the retry).
  struct Case {
    uint32_t n;
    double bound;
    float distance;
    uint32_t retry;
  };
  const Case cases[] = {{15, 10500, 1.0f, 10}, {15, 10000, 1.0f, 0}, {15, 11500, 1.0f, 0},
                        {1, 20000, 30.0f, 0},  {255, 10500, 0.001f, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(vector_trial_retry_colours(c.n, c.bound, 6000, 5000, c.distance), c.retry) << c.bound;
  }
}

struct Picture {
  uint64_t w, h;
  std::vector<uint8_t> rgb;
  void set(uint64_t x, uint64_t y, std::array<uint8_t, 3> c) {
    for (int ch = 0; ch < 3; ++ch) rgb[3 * (y * w + x) + ch] = c[ch];
  }
  std::array<uint8_t, 3> at(uint64_t x, uint64_t y) const {
    return {rgb[3 * (y * w + x)], rgb[3 * (y * w + x) + 1], rgb[3 * (y * w + x) + 2]};
  }
};

constexpr std::array<uint8_t, 3> WHITE = {255, 255, 255};
constexpr std::array<uint8_t, 3> BLUE = {20, 40, 160};
constexpr std::array<uint8_t, 3> ORANGE = {240, 140, 20};

std::array<uint8_t, 3> mix(std::array<uint8_t, 3> fg, std::array<uint8_t, 3> bg, float a) {
  std::array<uint8_t, 3> m;
  for (int ch = 0; ch < 3; ++ch) m[ch] = static_cast<uint8_t>(std::lround(a * fg[ch] + (1 - a) * bg[ch]));
  return m;
}

// A white picture with a blue disc and an orange bar, their edges
// anti-aliased by their exact coverage.
Picture drawing() {
  Picture p{120, 100, std::vector<uint8_t>(3 * 120 * 100)};
  for (uint64_t y = 0; y < p.h; ++y) {
    for (uint64_t x = 0; x < p.w; ++x) {
      // Coverage of the disc by 4 x 4 subsamples.
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double dx = x + (sx + 0.5) / 4 - 45.0, dy = y + (sy + 0.5) / 4 - 50.0;
          inside += dx * dx + dy * dy < 30.0 * 30.0;
        }
      }
      std::array<uint8_t, 3> c = mix(BLUE, WHITE, inside / 16.0f);
      if (x >= 90 && x < 110 && y >= 20 && y < 80) c = ORANGE;
      p.set(x, y, c);
    }
  }
  return p;
}

TEST(VectorLayers, FlatDrawingSplitsIntoHardBaseAndEdgeLayer) {
  const Picture p = drawing();
  const auto v = build_vector_layers(p.rgb, p.w, p.h, 15);
  ASSERT_TRUE(v.has_value());
  uint64_t edge_pixels = 0;
  for (uint64_t i = 0; i < p.w * p.h; ++i) {
    const std::array<uint8_t, 3> base = {v->base[3 * i], v->base[3 * i + 1], v->base[3 * i + 2]};
    EXPECT_TRUE(base == WHITE || base == BLUE || base == ORANGE) << i;  // every edge explained
    if (v->mask[i] != 0) {
      ++edge_pixels;
      const std::array<uint8_t, 3> layer = {v->layer[3 * i], v->layer[3 * i + 1], v->layer[3 * i + 2]};
      EXPECT_EQ(layer, BLUE) << i;  // the less frequent colour of the edge
      // Laid over the base with the mask, the edge comes back within the
      // quantisation of 15 levels.
      for (int ch = 0; ch < 3; ++ch) {
        const float m = v->mask[i] / 255.0f;
        const float composed = m * layer[ch] + (1 - m) * base[ch];
        EXPECT_NEAR(composed, p.rgb[3 * i + ch], 255.0 / 15 / 2 + 2) << i;
      }
    }
  }
  EXPECT_GT(edge_pixels, 50u);
}

TEST(VectorLayers, PicturesThatAreNotFlatColourGiveNone) {
  // Under 4096 pixels.
  EXPECT_FALSE(build_vector_layers(std::vector<uint8_t>(3 * 4095, 9), 4095, 1, 15));
  // Noise.
  Picture noise{80, 80, std::vector<uint8_t>(3 * 80 * 80)};
  uint32_t s = 7;
  for (uint8_t& b : noise.rgb) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  EXPECT_FALSE(build_vector_layers(noise.rgb, 80, 80, 15));
  // A smooth gradient: flat nowhere.
  Picture ramp{100, 100, std::vector<uint8_t>(3 * 100 * 100)};
  for (uint64_t y = 0; y < 100; ++y) {
    for (uint64_t x = 0; x < 100; ++x) ramp.set(x, y, {uint8_t(x * 2), uint8_t(y * 2), uint8_t(x + y)});
  }
  EXPECT_FALSE(build_vector_layers(ramp.rgb, 100, 100, 15));
}

TEST(VectorLayerRules, FramesOfTheLayersTakeSlowOnlyFromExtraSlow) {
  const std::pair<SpeedTier, SpeedTier> cases[] = {
      {SpeedTier::UltraFast, SpeedTier::Medium}, {SpeedTier::Fast, SpeedTier::Medium},
      {SpeedTier::Medium, SpeedTier::Medium},    {SpeedTier::Slow, SpeedTier::Medium},
      {SpeedTier::ExtraSlow, SpeedTier::Slow},
  };
  for (const auto& [options_tier, frames] : cases) {
    EXPECT_EQ(layered_frame_tier(options_tier), frames) << int(options_tier);
  }
}

TEST(VectorLayers, GreyBetweenBlackAndWhiteOfEqualCounts) {
  // 64 black columns, a grey column, 64 white columns: equal counts, black
  // found first among the neighbours. The grey alternates 128 and 127 down
  // the column so that it is not a flat colour itself.
  Picture p{129, 64, std::vector<uint8_t>(3 * 129 * 64)};
  for (uint64_t y = 0; y < 64; ++y) {
    const uint8_t grey = y % 2 == 0 ? 128 : 127;
    for (uint64_t x = 0; x < 129; ++x) {
      p.set(x, y, x < 64 ? std::array<uint8_t, 3>{0, 0, 0} : x == 64 ? std::array<uint8_t, 3>{grey, grey, grey} : WHITE);
    }
  }
  const auto v = build_vector_layers(p.rgb, p.w, p.h, 15);
  ASSERT_TRUE(v.has_value());
  const uint64_t i = 10 * p.w + 64;
  // t = 128 / 255; white is the foreground with alpha t, q = 8; the base
  // takes black and the mask (8 x 255 + 7) / 15.
  EXPECT_EQ(v->mask[i], 136);
  EXPECT_EQ(v->base[3 * i], 0);
  EXPECT_EQ(v->layer[3 * i], 255);
}

// The two-frame file decodes in djxl to the base with the layer blended over
// it by the mask; a mask of zeros gives one plain frame.
TEST(VectorLayers, LayeredFileDecodesToTheComposition) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("vector_layers");
  const Picture p = drawing();
  const auto v = build_vector_layers(p.rgb, p.w, p.h, 15);
  ASSERT_TRUE(v.has_value());
  EncoderOptions options = encoder_options_default();
  options.num_threads = 2;
  for (const bool with_layer : {true, false}) {
    VectorLayers layers = *v;
    if (!with_layer) std::fill(layers.mask.begin(), layers.mask.end(), 0);
    auto encoded = encode_layered_candidate(layers, p.w, p.h, options);
    ASSERT_TRUE(std::holds_alternative<LayeredEncoding>(encoded));
    const LayeredEncoding& e = std::get<LayeredEncoding>(encoded);
    EXPECT_EQ(e.bytes[0], 0xFF);
    EXPECT_EQ(e.bytes[1], 0x0A);
    EXPECT_GT(e.base_frame_bytes, 0u);
    EXPECT_EQ(e.layer_frame_bytes > 0, with_layer);
    const fs::path jxl = dir.path() / "v.jxl", pam = dir.path() / "v.pam";
    write_file(jxl, e.bytes);
    ASSERT_TRUE(djxl_to_pnm(jxl, pam, 8));
    Pnm out;
    ASSERT_TRUE(read_pnm(pam, out));
    ASSERT_EQ(out.channels, 4u);
    int worst = 0;
    for (uint64_t i = 0; i < p.w * p.h; ++i) {
      EXPECT_EQ(out.samples[4 * i + 3], 255) << i;
      const float m = layers.mask[i] / 255.0f;
      for (int ch = 0; ch < 3; ++ch) {
        const float composed = m * layers.layer[3 * i + ch] + (1 - m) * layers.base[3 * i + ch];
        worst = std::max(worst, int(std::lround(std::fabs(out.samples[4 * i + ch] - composed))));
      }
    }
    EXPECT_LE(worst, 1);
  }
}

// From two threads on the base and layer frames are coded side by side, each
// on its own share of the pool, and within a frame the global palette's tree
// is learned beside the writing of the plain candidate (a frame's pool is a
// share with two frames, the candidate's own with one): the file and the
// frames' sizes are those of one thread, which does all of it one step after
// the other, at every tier that codes layered frames, and a mask of zeros
// (one frame) is coded alone.
TEST(VectorLayers, LayeredCandidateIsTheSameAtEveryThreadCount) {
  const Picture p = drawing();
  const auto v = build_vector_layers(p.rgb, p.w, p.h, 15);
  ASSERT_TRUE(v.has_value());
  VectorLayers one_frame = *v;
  std::fill(one_frame.mask.begin(), one_frame.mask.end(), 0);
  for (const SpeedTier tier : {SpeedTier::Medium, SpeedTier::ExtraSlow}) {
    for (const VectorLayers* layers : {&v.value(), static_cast<const VectorLayers*>(&one_frame)}) {
      std::optional<LayeredEncoding> alone;
      for (const uint32_t threads : {1u, 2u, 4u}) {
        EncoderOptions options = encoder_options_default();
        options.speed_tier = tier;
        options.num_threads = threads;
        auto encoded = encode_layered_candidate(*layers, p.w, p.h, options);
        ASSERT_TRUE(std::holds_alternative<LayeredEncoding>(encoded));
        LayeredEncoding& e = std::get<LayeredEncoding>(encoded);
        EXPECT_EQ(e.layer_frame_bytes > 0, layers == &v.value());
        if (!alone) {
          alone = std::move(e);
          continue;
        }
        EXPECT_EQ(e.bytes, alone->bytes) << threads << " threads, tier " << int(tier);
        EXPECT_EQ(e.base_frame_bytes, alone->base_frame_bytes);
        EXPECT_EQ(e.layer_frame_bytes, alone->layer_frame_bytes);
      }
    }
  }
}

// A lossy encode of a flat drawing with the vector trial: the layered file
// is the result, and djxl decodes it close to the source; without the trial
// (or for a photograph, where the trial finds no layers) the plain route runs.
TEST(VectorLayers, TrialOfTheLossyEntry) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("vector_trial");
  const Picture p = drawing();
  EncoderOptions options = encoder_options_default();
  options.num_threads = 2;
  options.vector_layer_trial = true;
  const EncodeResult tried = encode_rgb8(p.rgb.data(), p.rgb.size(), p.w, p.h, options);
  ASSERT_TRUE(tried.ok());
  const auto layered = encode_layered_candidate(*build_vector_layers(p.rgb, p.w, p.h, 15), p.w, p.h, options);
  ASSERT_TRUE(std::holds_alternative<LayeredEncoding>(layered));
  EXPECT_EQ(tried.bytes(), std::get<LayeredEncoding>(layered).bytes);
  const fs::path jxl = dir.path() / "t.jxl", pam = dir.path() / "t.pam";
  write_file(jxl, tried.bytes());
  ASSERT_TRUE(djxl_to_pnm(jxl, pam, 8));
  Pnm out;
  ASSERT_TRUE(read_pnm(pam, out));
  for (uint64_t i = 0; i < p.w * p.h; ++i) {
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out.samples[4 * i + ch], p.rgb[3 * i + ch], 10) << i;
  }

  EncoderOptions plain = options;
  plain.vector_layer_trial = false;
  EXPECT_NE(encode_rgb8(p.rgb.data(), p.rgb.size(), p.w, p.h, plain).bytes(), tried.bytes());
  Picture photo{96, 96, std::vector<uint8_t>(3 * 96 * 96)};
  for (uint64_t i = 0; i < photo.rgb.size(); ++i) photo.rgb[i] = static_cast<uint8_t>((i * 7919) % 251);
  EXPECT_EQ(encode_rgb8(photo.rgb.data(), photo.rgb.size(), 96, 96, options).bytes(),
            encode_rgb8(photo.rgb.data(), photo.rgb.size(), 96, 96, plain).bytes());
}

}  // namespace
}  // namespace trovex
