// Lossy images without XYB: the frame colour modes YCbCr (1) and RGB (2) on
// the VarDCT frame and on the lossy modular frame, with and without alpha,
// through the encode entry points; djxl decodes every file, the VarDCT
// frame's to the encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "codestream.h"
#include "color.h"
#include "encode_image.h"
#include "external_tools.h"
#include "frame/frame_modes.h"
#include "image.h"
#include "quant_weights_frame.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using namespace test_tools;

Image3 three_planes(uint64_t w, uint64_t h, float (*f)(uint64_t, uint64_t, size_t)) {
  Image3 img = image3_try_new(w, h).take();
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) img.plane(c).row_f32(y)[x] = f(x, y, c);
    }
  }
  return img;
}

// The coded planes of a few samples: 8-bit colour in YCbCr (Cb, Y - 128/255,
// Cr) and as RGB; grey 12-bit samples (clamped to 4095) in all three planes.
TEST(FrameModes, CodedPlanesOfTheSamples) {
  const std::vector<uint8_t> rgb = {255, 0, 0, 10, 200, 30};
  Image3 ycc = coded_planes_of(rgb, {}, 8, 3, false, 1, 2, 1).take();
  const float r = 1.0f, g = 0.0f, b = 0.0f, y = 0.299f * r + 0.587f * g + 0.114f * b;
  EXPECT_FLOAT_EQ(ycc.plane(0).f32()[0], (b - y) / 1.772f);
  EXPECT_FLOAT_EQ(ycc.plane(1).f32()[0], y - 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(ycc.plane(2).f32()[0], (r - y) / 1.402f);
  Image3 plain = coded_planes_of(rgb, {}, 8, 3, false, 2, 2, 1).take();
  EXPECT_FLOAT_EQ(plain.plane(0).f32()[1], 10 / 255.0f);
  EXPECT_FLOAT_EQ(plain.plane(1).f32()[1], 200 / 255.0f);
  EXPECT_FLOAT_EQ(plain.plane(2).f32()[1], 30 / 255.0f);
  const std::vector<uint16_t> grey = {0, 2048, 4095, 65535};
  Image3 g12 = coded_planes_of({}, grey, 12, 1, true, 2, 4, 1).take();
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(g12.plane(c).f32()[1], 2048.0f / 4095.0f);
    EXPECT_FLOAT_EQ(g12.plane(c).f32()[2], 1.0f);
    EXPECT_FLOAT_EQ(g12.plane(c).f32()[3], 1.0f);
  }
  // Grey in YCbCr has no chroma.
  Image3 gy = coded_planes_of({}, grey, 12, 1, true, 1, 4, 1).take();
  EXPECT_NEAR(gy.plane(0).f32()[1], 0.0f, 1e-6f);
  EXPECT_NEAR(gy.plane(2).f32()[1], 0.0f, 1e-6f);
}

// The base correlation of coded planes: the slopes of planes 0 and 2 over
// plane 1, clamped to [-4, 4], 0 for a flat plane 1.
TEST(FrameModes, BaseCorrelationFollowsTheSecondPlane) {
  struct Case {
    const char* name;
    float (*f)(uint64_t, uint64_t, size_t);
    float x, b;
  };
  const Case cases[] = {
      {"flat", [](uint64_t, uint64_t, size_t c) { return 0.1f * static_cast<float>(c); }, 0.0f, 0.0f},
      {"twice and once",
       [](uint64_t x, uint64_t y, size_t c) {
         const float v = std::sin(0.3f * static_cast<float>(x)) + 0.01f * static_cast<float>(y * y % 17);
         return c == 0 ? 2.0f * v : v;
       },
       2.0f, 1.0f},
      {"clamped",
       [](uint64_t x, uint64_t y, size_t c) {
         const float v = 0.01f * static_cast<float>((x * 7 + y * 3) % 11);
         return c == 0 ? 10.0f * v : c == 1 ? v : -0.5f * v;
       },
       4.0f, -0.5f},
  };
  for (const Case& k : cases) {
    for (const uint8_t mode : {1, 2}) {
      const CflParams p = coded_planes_base_correlation(three_planes(70, 66, k.f), mode);
      EXPECT_FLOAT_EQ(p.base_correlation_x, k.x) << k.name;
      EXPECT_FLOAT_EQ(p.base_correlation_b, k.b) << k.name;
      EXPECT_EQ(p.color_factor, 84.0f);
    }
  }
  // A row or a column: only the pairs along it count.
  const CflParams row = coded_planes_base_correlation(three_planes(90, 1, cases[1].f), 2);
  EXPECT_FLOAT_EQ(row.base_correlation_x, 2.0f);
}

// With YCbCr planes the global slope stays while it is no worse than any
// other (one tile of four off it); when another slope leaves fewer tiles more
// than 1.4 away (two tiles of slope 3 and two of slope 0 around a global
// slope of about 1.5), the first such slope on the 1/64 grid nearest the
// global one wins. RGB planes always keep the global slope.
TEST(FrameModes, YcbcrBaseCorrelationTakesTheTilesMajority) {
  for (const uint64_t steep : {1u, 2u}) {
    Image3 img = image3_try_new(128, 128).take();
    for (uint64_t y = 0; y < 128; ++y) {
      for (uint64_t x = 0; x < 128; ++x) {
        const uint64_t tile = (y / 64) * 2 + x / 64;
        const float v = 0.02f * static_cast<float>(hash32(static_cast<uint32_t>(y * 128 + x)) % 50);
        img.plane(1).row_f32(y)[x] = v;
        img.plane(0).row_f32(y)[x] = tile < steep ? 3.0f * v : 0.0f;
        img.plane(2).row_f32(y)[x] = 0.0f;
      }
    }
    const PlaneGradientStatistics stats = plane_gradient_statistics(img);
    ASSERT_EQ(stats.tiles.size(), 4u);
    const float global = std::clamp(static_cast<float>(stats.global[1] / stats.global[0]), -4.0f, 4.0f);
    EXPECT_FLOAT_EQ(estimate_base_correlation(stats, 1, 2), global);
    EXPECT_FLOAT_EQ(estimate_base_correlation(stats, 2, 1), 0.0f);
    const float r = estimate_base_correlation(stats, 1, 1);
    if (steep == 1) {
      EXPECT_FLOAT_EQ(r, global);
    } else {
      EXPECT_NE(r, global);
      EXPECT_TRUE(std::fabs(r) <= 1.4f || std::fabs(r - 3.0f) <= 1.4f) << r;
      EXPECT_EQ(r * 64.0f, std::round(r * 64.0f)) << r;
      EXPECT_LT(std::fabs(r - global), 0.7f) << r << " " << global;
    }
  }
}

// A picture with smooth areas, edges, texture and colour, over [0, 1].
float picture(uint64_t x, uint64_t y, size_t c) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  float v = 0.5f + 0.3f * std::sin(fx / 11.0f + 1.7f * static_cast<float>(c)) * std::cos(fy / 13.0f);
  if ((x / 24 + y / 20) % 3 == 0) v += c == 0 ? 0.25f : -0.15f;
  v += 0.04f * static_cast<float>(static_cast<int>(hash32(static_cast<uint32_t>(y * 1000 + x * 3 + c)) % 100) - 50) /
       50.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

// The picture as interleaved RGB or RGBA samples of 8 or 16 bits; the alpha
// has a transparent corner, a ramp and opaque pixels.
struct Picture {
  uint64_t w = 0, h = 0;
  bool alpha = false;
  bool sixteen = false;
  std::vector<uint8_t> samples8;
  std::vector<uint16_t> samples16;
  uint32_t channels() const { return alpha ? 4 : 3; }
  float max() const { return sixteen ? 65535.0f : 255.0f; }
  float value(uint64_t i, size_t c) const {
    return (sixteen ? samples16[channels() * i + c] : samples8[channels() * i + c]) / max();
  }
};

Picture make_picture(uint64_t w, uint64_t h, bool alpha, bool sixteen = false) {
  Picture p{w, h, alpha, sixteen, {}, {}};
  const uint32_t n = p.channels();
  std::vector<uint32_t> v(n * w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    const uint64_t x = i % w, y = i / w;
    for (size_t c = 0; c < 3; ++c) v[n * i + c] = static_cast<uint32_t>(std::lround(p.max() * picture(x, y, c)));
    if (alpha) {
      const uint32_t a = x < 20 && y < 16 ? 0 : y > h / 2 ? 255 : static_cast<uint32_t>((x * 255) / w);
      v[n * i + 3] = sixteen ? a * 257 : a;
    }
  }
  if (sixteen) {
    p.samples16.assign(v.begin(), v.end());
  } else {
    p.samples8.assign(v.begin(), v.end());
  }
  return p;
}

EncodeResult encode_picture(const Picture& p, const EncoderOptions& o) {
  if (p.sixteen) {
    return encode_rgb16(p.samples16.data(), p.samples16.size(), p.w, p.h, p.alpha, o, SampleDepth::Bits16);
  }
  return p.alpha ? encode_rgba8(p.samples8.data(), p.samples8.size(), p.w, p.h, o)
                 : encode_rgb8(p.samples8.data(), p.samples8.size(), p.w, p.h, o);
}

// The codestream settings the colour entries build from default options
// with these changes (no metadata).
CodestreamSettings settings_like_the_entry(const EncoderOptions& o, bool sixteen) {
  CodestreamSettings s = codestream_settings_default(std::max(o.distance, 0.05f));
  s = copy_options_to_settings(std::move(s), o);
  s.color_encoding = o.color_encoding;
  s.num_threads = o.num_threads;
  s.orientation = o.orientation;
  s.intensity_target = o.intensity_target;
  s.min_nits = o.min_nits;
  s.linear_below = o.linear_below;
  s.relative_to_max_display = o.relative_to_max_display;
  s.bit_depth_index = sixteen ? 3 : 0;
  return s;
}

double psnr(const std::vector<float>& rgb, const Picture& p) {
  double se = 0;
  size_t count = 0;
  for (uint64_t i = 0; i < p.w * p.h; ++i) {
    if (p.alpha && p.value(i, 3) == 0.0f) continue;  // invisible
    for (size_t c = 0; c < 3; ++c) {
      const double d = rgb[3 * i + c] - p.value(i, c);
      se += d * d;
      ++count;
    }
  }
  return 10 * std::log10(double(count) / std::max(se, 1e-12));
}

// djxl's picture of a file at the depth its header declares (djxl writes
// nothing finer for an image without XYB; the lossy modular frame's samples
// are 16-bit): the colour over [0, 1] and, with alpha, the alpha over [0, 1].
bool decode(const fs::path& dir, const std::vector<uint8_t>& bytes, const Picture& p, uint32_t depth,
            std::vector<float>& rgb, std::vector<float>* alpha) {
  const uint32_t n = p.channels();
  const fs::path jxl = dir / "f.jxl", pnm = dir / (std::string("f") + pnm_extension(n));
  fs::remove(pnm);
  write_file(jxl, bytes);
  Pnm out;
  const uint32_t max = (1u << depth) - 1;
  if (!djxl_to_pnm(jxl, pnm, depth) || !read_pnm(pnm, out) || out.channels != n || out.width != p.w ||
      out.height != p.h || out.maxval != max) {
    return false;
  }
  rgb.assign(3 * p.w * p.h, 0.0f);
  if (alpha != nullptr) alpha->assign(p.w * p.h, 0.0f);
  for (uint64_t i = 0; i < p.w * p.h; ++i) {
    for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = out.samples[n * i + c] / static_cast<float>(max);
    if (alpha != nullptr) (*alpha)[i] = out.samples[n * i + 3] / static_cast<float>(max);
  }
  return true;
}

struct ModeCase {
  const char* name;
  uint8_t mode;
  uint8_t route;  // 0 VarDCT, 2 lossy modular
  bool alpha;
  bool sixteen;
  SpeedTier tier;
};

class FrameModeFiles : public ::testing::TestWithParam<ModeCase> {};

// Each mode on each route through the entry points: the file is the one the
// coded-planes encode writes, djxl decodes it (a VarDCT frame to the
// encoder's reconstruction, in the mode's colour transform, as closely as
// djxl's output depth shows it), close to the picture, with its alpha.
TEST_P(FrameModeFiles, DecodeAsReconstructed) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const ModeCase& k = GetParam();
  ScratchDir dir("frame_modes");
  const Picture p = make_picture(120, 88, k.alpha, k.sixteen);
  EncoderOptions o = encoder_options_default();
  o.num_threads = 2;
  o.frame_mode = k.mode;
  o.lossy_route = k.route;
  o.speed_tier = k.tier;
  const EncodeResult file = encode_picture(p, o);
  ASSERT_TRUE(file.ok());
  // The XYB file of the same picture is another file.
  EncoderOptions xyb = o;
  xyb.frame_mode = 0;
  EXPECT_NE(encode_picture(p, xyb).bytes(), file.bytes());

  // The same file from the coded-planes encode, with its report, under the
  // encode's lossy settings as the entry builds them.
  const CodestreamSettings settings = settings_like_the_entry(o, p.sixteen);
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(o, p.w * p.h, settings.distance);
  apply_mode_tuning(*lossy, k.mode, settings.distance);
  ThreadPool& pool = lossy->pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const uint32_t n = p.channels();
  Image3 coded = coded_planes_of(p.samples8, p.samples16, 16, n, false, k.mode, p.w, p.h).take();
  // The picture's linear planes as the entries make them.
  Image3 linear = image3_try_new(p.w, p.h).take();
  const LinearLayout layout = p.sixteen ? (p.alpha ? LinearLayout::Rgba16 : LinearLayout::Rgb16)
                                        : (p.alpha ? LinearLayout::Rgba8 : LinearLayout::Rgb8);
  linearize_rgb_image(make_transfer_lut(o.color_encoding, p.sixteen ? 16 : 8, true), layout, p.samples8, p.samples16,
                      linear, pool, pool.thread_count(), *scratch);
  std::optional<AlphaPlane> alpha;
  if (k.alpha) {
    if (p.sixteen) {
      std::vector<uint16_t> a(p.w * p.h);
      for (uint64_t i = 0; i < a.size(); ++i) a[i] = p.samples16[4 * i + 3];
      alpha = AlphaPlane::from_u16(std::move(a), 16);
    } else {
      std::vector<uint8_t> a(p.w * p.h);
      for (uint64_t i = 0; i < a.size(); ++i) a[i] = p.samples8[4 * i + 3];
      alpha = AlphaPlane::from_u8(std::move(a));
    }
  }
  CodedPlanesReport report;
  const EncodeResult again =
      encode_coded_planes_image(std::move(coded), &linear, std::move(alpha), settings, *lossy, *scratch, &report);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.bytes(), file.bytes()) << "the entry codes the picture as coded planes";
  EXPECT_EQ(report.modular, k.route == 2);

  std::vector<float> rgb, decoded_alpha;
  const uint32_t depth = p.sixteen || report.modular ? 16 : 8;
  ASSERT_TRUE(decode(dir.path(), file.bytes(), p, depth, rgb, k.alpha ? &decoded_alpha : nullptr))
      << "djxl rejected it";
  if (!report.modular) {
    // The reconstruction in the mode's colour transform against djxl's
    // picture: 16-bit samples within 1e-4, 8-bit ones within a step (nearly
    // all exactly).
    const Image3 recon = image_of(report.reconstruction);
    std::vector<float> row(3 * p.w);
    double worst = 0;
    uint64_t off = 0;
    for (uint64_t y = 0; y < p.h; ++y) {
      plane_colour_row(k.mode, recon, y, row);
      for (uint64_t x = 0; x < 3 * p.w; ++x) {
        const float mine = std::round(std::clamp(row[x], 0.0f, 1.0f) * p.max()) / p.max();
        const float d = std::fabs(mine - rgb[3 * y * p.w + x]);
        worst = std::max(worst, static_cast<double>(d));
        off += d > 0.0f ? 1 : 0;
      }
    }
    if (p.sixteen) {
      EXPECT_LT(worst, 1e-4);
    } else {
      EXPECT_LE(worst, 1.001 / 255.0);
      EXPECT_LT(off, 3 * p.w * p.h / 200) << "samples a step away";
    }
  }
  EXPECT_GT(psnr(rgb, p), k.route == 2 ? 28.0 : 30.0);
  if (k.alpha) {
    // Alpha is coded lossily at four times the distance; the transparent
    // corner stays transparent.
    double se = 0;
    for (uint64_t i = 0; i < p.w * p.h; ++i) {
      const double d = decoded_alpha[i] - p.value(i, 3);
      se += d * d;
      if (i % p.w < 16 && i / p.w < 12) {
        EXPECT_LE(decoded_alpha[i], 0.03f) << i;
      }
    }
    EXPECT_GT(10 * std::log10(double(p.w * p.h) / std::max(se, 1e-12)), 30.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FrameModeFiles,
    ::testing::Values(ModeCase{"ycbcr_vardct", 1, 0, false, false, SpeedTier::Fast},
                      ModeCase{"ycbcr_vardct_alpha16", 1, 0, true, true, SpeedTier::Medium},
                      ModeCase{"rgb_vardct16", 2, 0, false, true, SpeedTier::Medium},
                      ModeCase{"rgb_vardct_alpha", 2, 0, true, false, SpeedTier::Fast},
                      ModeCase{"ycbcr_modular", 1, 2, false, false, SpeedTier::Fast},
                      ModeCase{"ycbcr_modular_alpha", 1, 2, true, false, SpeedTier::Fast},
                      ModeCase{"rgb_modular16", 2, 2, false, true, SpeedTier::Fast},
                      ModeCase{"rgb_modular_alpha", 2, 2, true, false, SpeedTier::Fast}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Grey input in either mode and either route: grey in all three coded
// planes (YCbCr: no chroma) under a grey header; djxl decodes one channel
// close to the picture.
TEST(FrameModes, GreyFilesDecodeCloseToThePicture) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("frame_modes_grey");
  const uint64_t w = 96, h = 80;
  std::vector<uint8_t> grey(w * h);
  for (uint64_t i = 0; i < w * h; ++i) grey[i] = static_cast<uint8_t>(std::lround(255.0f * picture(i % w, i / w, 1)));
  for (const uint8_t mode : {1, 2}) {
    for (const uint8_t route : {0, 2}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " route " + std::to_string(route));
      EncoderOptions o = encoder_options_default();
      o.num_threads = 2;
      o.frame_mode = mode;
      o.lossy_route = route;
      const EncodeResult r = encode_gray8(grey.data(), grey.size(), std::nullopt, w, h, o);
      ASSERT_TRUE(r.ok());
      const fs::path jxl = dir / "g.jxl", pgm = dir / "g.pgm";
      write_file(jxl, r.bytes());
      // The lossy modular frame's samples are 16-bit (and djxl writes
      // them at that depth only).
      const uint32_t depth = route == 2 ? 16 : 8;
      Pnm out;
      ASSERT_TRUE(djxl_to_pnm(jxl, pgm, depth) && read_pnm(pgm, out)) << "djxl rejected it";
      ASSERT_EQ(out.channels, 1u);
      ASSERT_EQ(out.maxval, (1u << depth) - 1);
      ASSERT_EQ(out.samples.size(), grey.size());
      double se = 0;
      for (size_t i = 0; i < grey.size(); ++i) {
        const double d = double(out.samples[i]) / out.maxval - grey[i] / 255.0;
        se += d * d;
      }
      EXPECT_GT(10 * std::log10(double(grey.size()) / std::max(se, 1e-12)), 30.0);
    }
  }
}

// The bytes of a mode's file do not depend on the thread count.
TEST(FrameModes, BytesDoNotDependOnTheThreadCount) {
  const Picture p = make_picture(200, 136, true);
  std::vector<uint8_t> first;
  for (const uint64_t threads : {1u, 2u, 8u}) {
    EncoderOptions o = encoder_options_default();
    o.num_threads = threads;
    o.frame_mode = 1;
    o.speed_tier = SpeedTier::Medium;
    const EncodeResult r = encode_picture(p, o);
    ASSERT_TRUE(r.ok());
    if (first.empty()) {
      first = r.bytes();
    } else {
      EXPECT_EQ(r.bytes(), first) << threads << " threads";
    }
  }
}

// A frame colour mode beyond RGB is refused.
TEST(FrameModes, AnUnknownModeIsRefused) {
  const Picture p = make_picture(16, 16, false);
  EncoderOptions o = encoder_options_default();
  o.frame_mode = 3;
  const EncodeResult r = encode_picture(p, o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("frame colour mode"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace trovex
