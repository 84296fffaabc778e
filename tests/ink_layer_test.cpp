// Ink layers: the stroke detection and the layer build on small drawings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"
#include "ink_layer.h"
#include "thread_pool.h"

namespace trovex {
namespace {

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

Picture blank(uint64_t w, uint64_t h, std::array<uint8_t, 3> c) {
  Picture p{w, h, std::vector<uint8_t>(3 * w * h)};
  for (uint64_t i = 0; i < w * h; ++i) p.set(i % w, i / w, c);
  return p;
}

constexpr std::array<uint8_t, 3> WHITE = {250, 250, 250};
constexpr std::array<uint8_t, 3> INK = {20, 30, 120};

TEST(InkDetection, SizeAndStrokeCountGates) {
  // Below 4096 pixels nothing is analysed, whatever the content.
  Picture small = blank(64, 63, WHITE);
  for (uint64_t y = 0; y < 63; ++y) small.set(30, y, INK);
  EXPECT_FALSE(detect_ink_layer(small.rgb, std::nullopt, 64, 63));

  // Isolated dots on visited (x + y even) positions, 7 apart diagonally so
  // that no white pixel has two dots as partners: 15 dots are too few.
  for (const int dots : {15, 16}) {
    Picture p = blank(128, 128, WHITE);
    for (int k = 0; k < dots; ++k) p.set(7 + 7 * k, 7 + 7 * k, INK);
    const auto d = detect_ink_layer(p.rgb, std::nullopt, 128, 128);
    EXPECT_EQ(d.has_value(), dots == 16) << dots;
    if (d) {
      ASSERT_EQ(d->candidates.size(), 1u);
      EXPECT_FLOAT_EQ(d->candidates[0].fraction, 1.0f);
      EXPECT_EQ(d->candidates[0].tight, 1);
    }
  }
}

TEST(InkDetection, VerticalStrokeAndAlpha) {
  Picture p = blank(64, 64, WHITE);
  for (uint64_t y = 0; y < 64; ++y) p.set(30, y, INK);
  const auto d = detect_ink_layer(p.rgb, std::nullopt, 64, 64);
  ASSERT_TRUE(d.has_value());
  for (uint64_t y = 0; y < 64; ++y) {
    for (uint64_t x = 0; x < 64; ++x) {
      const bool visited = (x + y) % 2 == 0;
      EXPECT_EQ(d->stroke_mask[y * 64 + x], (x == 30 && visited) ? 1 : 0) << x << "," << y;
    }
  }
  EXPECT_EQ(d->candidates[0].red, INK[0]);
  EXPECT_EQ(d->candidates[0].blue, INK[2]);

  // Alpha below 255 drops stroke pixels: here all but 15 of them.
  std::vector<uint8_t> alpha(64 * 64, 255);
  int kept = 0;
  for (uint64_t y = 0; y < 64; ++y) {
    if ((30 + y) % 2 != 0) continue;
    if (kept < 15) {
      ++kept;
    } else {
      alpha[y * 64 + 30] = 254;
    }
  }
  EXPECT_FALSE(detect_ink_layer(p.rgb, std::span<const uint8_t>(alpha), 64, 64));
}

// Dark letters-like strokes, 2 pixels wide with a half-tone edge on one side,
// on a light background with a soft gradient.
Picture drawing() {
  Picture p = blank(96, 96, WHITE);
  for (uint64_t y = 0; y < 96; ++y) {
    for (uint64_t x = 0; x < 96; ++x) {
      const uint8_t v = static_cast<uint8_t>(230 + (x + y) / 16);
      p.set(x, y, {v, v, v});
    }
  }
  auto stroke = [&](uint64_t x0, uint64_t y0, uint64_t len, bool vertical) {
    for (uint64_t i = 0; i < len; ++i) {
      const uint64_t x = vertical ? x0 : x0 + i, y = vertical ? y0 + i : y0;
      p.set(x, y, INK);
      p.set(vertical ? x + 1 : x, vertical ? y : y + 1, INK);
      const std::array<uint8_t, 3> bg = p.at(vertical ? x + 2 : x, vertical ? y : y + 2);
      std::array<uint8_t, 3> mid;
      for (int ch = 0; ch < 3; ++ch) mid[ch] = static_cast<uint8_t>((bg[ch] + INK[ch] + 1) / 2);
      p.set(vertical ? x + 2 : x, vertical ? y : y + 2, mid);
    }
  };
  for (uint64_t k = 0; k < 6; ++k) {
    stroke(8 + 14 * k, 10, 30, true);
    stroke(8 + 14 * k, 50, 10, false);
    stroke(10 + 14 * k, 60, 25, true);
  }
  return p;
}

TEST(InkLayer, BuildsOneInkAndRepairsTheBase) {
  const Picture p = drawing();
  auto halftone = [&](uint64_t x, uint64_t y) {
    const std::array<uint8_t, 3> c = p.at(x, y);
    return c != INK && c[0] < 180;
  };
  auto d = detect_ink_layer(p.rgb, std::nullopt, p.w, p.h);
  ASSERT_TRUE(d.has_value());
  const auto layer = build_ink_layer(std::move(*d), 1.0f);
  ASSERT_TRUE(layer.has_value());
  ASSERT_EQ(layer->inks.size(), 1u);
  EXPECT_EQ(layer->inks[0], INK);
  uint64_t solid = 0, edge = 0;
  for (uint64_t y = 0; y < p.h; ++y) {
    for (uint64_t x = 0; x < p.w; ++x) {
      const uint64_t i = y * p.w + x;
      const bool ink = p.at(x, y) == INK;
      if (ink) {
        // Solid ink, and the base under it is the light background again.
        EXPECT_EQ(layer->ink_index[i], 1) << x << "," << y;
        EXPECT_EQ(layer->coverage[i], 255);
        EXPECT_GT(layer->base[3 * i], 200) << x << "," << y;
        ++solid;
      } else if (halftone(x, y)) {
        // The half-tone edge: half covered by the ink.
        EXPECT_EQ(layer->ink_index[i], 1);
        EXPECT_NEAR(layer->coverage[i], 128, 20) << x << "," << y;
        ++edge;
      } else {
        // Background: at most a trace of ink where the gradient darkens it.
        EXPECT_LE(layer->coverage[i], 8) << x << "," << y;
        EXPECT_EQ(layer->ink_index[i] != 0, layer->coverage[i] != 0);
      }
    }
  }
  EXPECT_GT(solid, 0u);
  EXPECT_GT(edge, 0u);

  // The same input always gives the same layer.
  auto d2 = detect_ink_layer(p.rgb, std::nullopt, p.w, p.h);
  const auto again = build_ink_layer(std::move(*d2), 1.0f);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->base, layer->base);
  EXPECT_EQ(again->coverage, layer->coverage);
}

// A bar of solid ink across the whole picture over a gradient along it: the
// picture is the same in every line across the bar, so the repaired base must
// be too, at the borders (a clipped neighbourhood) as inside, and under the
// bar it stays within the gradient's values beside it.
TEST(InkLayer, RepairUnderABarIsTheSameInEveryLine) {
  struct Case {
    uint64_t width;
    bool vertical;
  };
  for (const Case c : {Case{4, true}, Case{7, true}, Case{5, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << (c.vertical ? " vertical" : " horizontal"));
    const uint64_t across = 96, along = 64;
    const uint64_t w = c.vertical ? across : along, h = c.vertical ? along : across;
    Picture p = blank(w, h, WHITE);
    auto at = [&](uint64_t u, uint64_t v) {  // u across the bar, v along it
      return c.vertical ? std::array<uint64_t, 2>{u, v} : std::array<uint64_t, 2>{v, u};
    };
    const uint64_t start = 45;
    for (uint64_t u = 0; u < across; ++u) {
      for (uint64_t v = 0; v < along; ++v) {
        const auto [x, y] = at(u, v);
        const bool bar = u >= start && u < start + c.width;
        p.set(x, y, bar ? INK : std::array<uint8_t, 3>{uint8_t(30 + 2 * u), 200, uint8_t(230 - u)});
      }
    }
    auto d = detect_ink_layer(p.rgb, std::nullopt, w, h);
    ASSERT_TRUE(d.has_value());
    const auto layer = build_ink_layer(std::move(*d), 1.0f);
    ASSERT_TRUE(layer.has_value());
    auto base = [&](uint64_t u, uint64_t v, int ch) {
      const auto [x, y] = at(u, v);
      return int(layer->base[3 * (y * w + x) + ch]);
    };
    for (uint64_t u = 0; u < across; ++u) {
      for (uint64_t v = 1; v < along; ++v) {
        for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(base(u, v, ch), base(u, 0, ch), 1) << u << "," << v << " " << ch;
      }
    }
    for (uint64_t u = start; u < start + c.width; ++u) {
      EXPECT_GE(base(u, along / 2, 0), 30 + 2 * int(start) - 4) << u;
      EXPECT_LE(base(u, along / 2, 0), 30 + 2 * int(start + c.width) + 2) << u;
      EXPECT_NEAR(base(u, along / 2, 1), 200, 2) << u;
    }
  }
}

TEST(InkLayer, PhotoLikeContentGivesNoLayer) {
  // Busy colour noise: many stroke-like pixels but no ink that pays.
  Picture p = blank(80, 80, WHITE);
  uint32_t s = 12345;
  for (uint64_t i = 0; i < 80 * 80; ++i) {
    s = s * 1664525u + 1013904223u;
    p.set(i % 80, i / 80, {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)});
  }
  auto d = detect_ink_layer(p.rgb, std::nullopt, 80, 80);
  if (d) {
    EXPECT_FALSE(build_ink_layer(std::move(*d), 1.0f).has_value());
  }
}

// Spread over a pool, the detection and the build give what one thread
// gives, on a drawing large enough for several ranges of pixels and of
// unknown pixels: two inks in thick and thin strokes over a gradient, also
// with an alpha plane and with a buffer that ends inside its last row.
TEST(InkLayer, PoolGivesTheOneThreadResult) {
  const uint64_t w = 256, h = 200;
  Picture p = blank(w, h, WHITE);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) p.set(x, y, {uint8_t(200 + x / 8), uint8_t(235 - y / 10), 225});
  }
  constexpr std::array<uint8_t, 3> RED = {190, 20, 30};
  for (uint64_t x0 = 6, k = 0; x0 + 4 < w; x0 += 13, ++k) {
    const std::array<uint8_t, 3> ink = k % 2 ? RED : INK;
    for (uint64_t y = 3; y + 3 < h; ++y) {
      for (uint64_t t = 0; t < (k % 3 ? 4 : 2); ++t) p.set(x0 + t, y, ink);
      const uint64_t edge = x0 + (k % 3 ? 4 : 2);
      const std::array<uint8_t, 3> bg = p.at(edge + 1, y);
      std::array<uint8_t, 3> mid;
      for (int ch = 0; ch < 3; ++ch) mid[ch] = static_cast<uint8_t>((bg[ch] + ink[ch] + 1) / 2);
      p.set(edge, y, mid);
    }
  }
  std::vector<uint8_t> alpha(w * h, 255);
  for (uint64_t i = 0; i < w * h; i += 7) alpha[i] = 128;
  struct Case {
    const char* name;
    bool with_alpha;
    uint64_t held;  // pixels held
  };
  const Case cases[] = {{"RGB", false, w * h}, {"alpha", true, w * h}, {"short buffer", false, w * h - w / 2}};
  ThreadPool pool = thread_pool_new(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const uint8_t> pixels(p.rgb.data(), 3 * c.held);
    std::optional<std::span<const uint8_t>> a;
    if (c.with_alpha) a = std::span<const uint8_t>(alpha);
    auto one = detect_ink_layer(pixels, a, w, h);
    auto spread = detect_ink_layer(pixels, a, w, h, &pool);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(spread.has_value());
    EXPECT_EQ(spread->stroke_mask, one->stroke_mask);
    ASSERT_EQ(spread->candidates.size(), one->candidates.size());
    for (size_t k = 0; k < one->candidates.size(); ++k) {
      EXPECT_EQ(spread->candidates[k].fraction, one->candidates[k].fraction);
      EXPECT_EQ(spread->candidates[k].red, one->candidates[k].red);
      EXPECT_EQ(spread->candidates[k].green, one->candidates[k].green);
      EXPECT_EQ(spread->candidates[k].blue, one->candidates[k].blue);
    }
    const auto layer = build_ink_layer(std::move(*one), 1.0f);
    const auto spread_layer = build_ink_layer(std::move(*spread), 1.0f, &pool);
    ASSERT_TRUE(layer.has_value());
    ASSERT_TRUE(spread_layer.has_value());
    EXPECT_EQ(layer->inks.size(), 2u);
    EXPECT_EQ(spread_layer->inks, layer->inks);
    EXPECT_EQ(spread_layer->ink_index, layer->ink_index);
    EXPECT_EQ(spread_layer->coverage, layer->coverage);
    EXPECT_EQ(spread_layer->base, layer->base);
    EXPECT_EQ(spread_layer->thin, layer->thin);
  }
  thread_pool_drop(pool);
}

// The ink trial of the lossy entries: the drawing's inks as a lossless
// overlay over its repaired base. djxl decodes the file (RGB or RGBA), the
// ink exactly where it is solid.
TEST(InkLayer, TrialOfTheLossyEntries) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  test_tools::ScratchDir dir("ink_trial");
  const Picture p = drawing();
  EncoderOptions options = encoder_options_default();
  options.num_threads = 2;
  options.ink_layer_trial = true;
  EncoderOptions plain = options;
  plain.ink_layer_trial = false;
  std::vector<uint8_t> rgba(4 * p.w * p.h);
  for (uint64_t i = 0; i < p.w * p.h; ++i) {
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = p.rgb[3 * i + c];
    rgba[4 * i + 3] = 255;
  }
  for (const bool with_alpha : {false, true}) {
    SCOPED_TRACE(with_alpha ? "RGBA" : "RGB");
    const EncodeResult tried = with_alpha ? encode_rgba8(rgba.data(), rgba.size(), p.w, p.h, options)
                                          : encode_rgb8(p.rgb.data(), p.rgb.size(), p.w, p.h, options);
    const EncodeResult flat = with_alpha ? encode_rgba8(rgba.data(), rgba.size(), p.w, p.h, plain)
                                         : encode_rgb8(p.rgb.data(), p.rgb.size(), p.w, p.h, plain);
    ASSERT_TRUE(tried.ok());
    ASSERT_TRUE(flat.ok());
    // The candidate is kept: up to 1.15 times the plain file.
    EXPECT_NE(tried.bytes(), flat.bytes());
    EXPECT_LE(double(tried.bytes().size()), 1.15 * double(flat.bytes().size()));
    const std::filesystem::path jxl = dir.path() / "i.jxl", pam = dir.path() / "i.pam";
    test_tools::write_file(jxl, tried.bytes());
    ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pam, 8));
    test_tools::Pnm out;
    ASSERT_TRUE(test_tools::read_pnm(pam, out));
    ASSERT_EQ(out.channels, 4u);  // the layered file declares alpha, opaque here
    int worst_ink = 0;
    double se = 0;
    for (uint64_t i = 0; i < p.w * p.h; ++i) {
      EXPECT_EQ(out.samples[4 * i + 3], 255);
      const bool solid = p.at(i % p.w, i / p.w) == INK;
      for (int c = 0; c < 3; ++c) {
        const int d = int(out.samples[4 * i + c]) - int(p.rgb[3 * i + c]);
        se += double(d) * d;
        if (solid) worst_ink = std::max(worst_ink, std::abs(d));
      }
    }
    EXPECT_LE(worst_ink, 3);
    // The size bound of this small picture takes the coverage down to one
    // level (the half-tone edges go to the nearer of ink and base), so the
    // picture as a whole is only roughly kept.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * 3 * p.w * p.h / se), 20.0);
  }
}

// From Medium on the ink trial makes its candidate and the plain file side by
// side, both on one pool of the encode's threads; with the vector trial and
// the extra effort of the slow tiers the plain file bounds the layered
// candidate, and is made beside it and the ink candidate. The file is the
// same on 1 thread (everything made one after the other), 2, 3 and 8 (3
// alone at Slow), a layered file is kept, and djxl decodes it.
TEST(InkLayer, SideBySideTrialIsTheSameOnAnyThreadCount) {
  const Picture p = drawing();
  std::vector<uint8_t> rgba(4 * p.w * p.h);
  for (uint64_t i = 0; i < p.w * p.h; ++i) {
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = p.rgb[3 * i + c];
    rgba[4 * i + 3] = 255;
  }
  struct Case {
    const char* name;
    bool with_alpha;
    SpeedTier tier;
    bool vector_trial;  // with the extra effort
    std::vector<uint64_t> threads;  // besides 1
  };
  const Case cases[] = {{"RGB Medium", false, SpeedTier::Medium, false, {2, 3, 8}},
                        {"RGBA Medium", true, SpeedTier::Medium, false, {2, 3, 8}},
                        {"RGB Slow with the vector trial", false, SpeedTier::Slow, true, {3}}};
  test_tools::ScratchDir dir("ink_trial_threads");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOptions options = encoder_options_default();
    options.speed_tier = c.tier;
    options.ink_layer_trial = true;
    options.vector_layer_trial = c.vector_trial;
    options.extra_effort = c.vector_trial;
    auto encode = [&](const EncoderOptions& o) {
      return c.with_alpha ? encode_rgba8(rgba.data(), rgba.size(), p.w, p.h, o)
                          : encode_rgb8(p.rgb.data(), p.rgb.size(), p.w, p.h, o);
    };
    options.num_threads = 1;
    const EncodeResult one = encode(options);
    ASSERT_TRUE(one.ok());
    for (const uint64_t threads : c.threads) {
      EncoderOptions o = options;
      o.num_threads = threads;
      const EncodeResult more = encode(o);
      ASSERT_TRUE(more.ok());
      EXPECT_EQ(more.bytes(), one.bytes()) << threads << " threads";
    }
    EncoderOptions plain = options;
    plain.ink_layer_trial = plain.vector_layer_trial = false;
    const EncodeResult flat = encode(plain);
    ASSERT_TRUE(flat.ok());
    EXPECT_NE(one.bytes(), flat.bytes()) << "the layered file is no longer kept";
    if (!test_tools::have_djxl()) continue;
    const std::filesystem::path jxl = dir.path() / "t.jxl", pam = dir.path() / "t.pam";
    test_tools::write_file(jxl, one.bytes());
    ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pam, 8));
    test_tools::Pnm out;
    ASSERT_TRUE(test_tools::read_pnm(pam, out));
    ASSERT_EQ(out.width, p.w);
    ASSERT_EQ(out.height, p.h);
    ASSERT_EQ(out.channels, 4u);
    double se = 0;
    for (uint64_t i = 0; i < p.w * p.h; ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        const double d = double(out.samples[4 * i + ch]) - double(p.rgb[3 * i + ch]);
        se += d * d;
      }
    }
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * 3 * p.w * p.h / se), 20.0);
  }
}

// From Medium on the lossy frame draws patches that the estimate of a plain
// frame knows nothing of: a woven lattice, where the ink trial finds inks,
// keeps the patched plain file, far smaller than any ink candidate, instead
// of taking the candidate on the estimate alone.
TEST(InkLayer, FromMediumTheTrialWeighsThePatchedPlainFile) {
  const uint64_t w = 360, h = 240;
  std::vector<uint8_t> rgb(3 * w * h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint64_t cx = x % 6, cy = y % 5;
      const int v = (cx + cy) % 3 == 0 ? 40 : (cx * cy) % 4 == 1 ? 140 : 205;
      const int drift = int(x + y) / 16;
      uint8_t* p = &rgb[3 * (y * w + x)];
      p[0] = uint8_t(std::min(255, v + drift));
      p[1] = uint8_t(std::min(255, int(0.9 * v) + drift));
      p[2] = uint8_t(int(0.6 * v) + 25);
    }
  }
  ASSERT_TRUE(detect_ink_layer(rgb, std::nullopt, w, h).has_value());
  EncoderOptions options = encoder_options_default();
  options.num_threads = 2;
  options.speed_tier = SpeedTier::Medium;
  options.ink_layer_trial = true;
  EncoderOptions plain = options;
  plain.ink_layer_trial = false;
  const EncodeResult tried = encode_rgb8(rgb.data(), rgb.size(), w, h, options);
  const EncodeResult flat = encode_rgb8(rgb.data(), rgb.size(), w, h, plain);
  ASSERT_TRUE(tried.ok());
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(tried.bytes(), flat.bytes());
  if (!test_tools::have_djxl()) return;
  test_tools::ScratchDir dir("ink_trial_medium");
  const std::filesystem::path jxl = dir.path() / "m.jxl", ppm = dir.path() / "m.ppm";
  test_tools::write_file(jxl, tried.bytes());
  ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, ppm, 8));
  test_tools::Pnm out;
  ASSERT_TRUE(test_tools::read_pnm(ppm, out));
  EXPECT_EQ(out.width, w);
  EXPECT_EQ(out.height, h);
}

}  // namespace
}  // namespace trovex
