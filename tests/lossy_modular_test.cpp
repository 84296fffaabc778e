// The lossy modular frame of codestreams without XYB: its header writers,
// its distance factors and predictor choice, and whole codestreams around one
// such frame decoded by djxl.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "color_encoding.h"
#include "encode_image.h"
#include "encoder_options.h"
#include "external_tools.h"
#include "frame/dc_smoothing.h"
#include "image.h"
#include "image_header.h"
#include "lossless/squeeze/frame.h"
#include "lossless/squeeze/quantize.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

std::string bits_of(const BitWriter& w) {
  std::string s;
  const std::vector<uint8_t> bytes = BitWriter(w).take_bytes();
  for (uint64_t i = 0; i < w.total; ++i) s += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
  return s;
}

// The restoration filter in the order the bits are written (least
// significant bit of each field first).
TEST(LossyModularHeader, RestorationFilterBits) {
  BitWriter one;
  write_modular_loop_filter(1, one, 1.5f);
  // all_default 0, gab 0, iterations 1 (10), weight 0, sigma 0, 0x3E00, then
  // the two extension fields.
  std::string sigma;
  for (int i = 0; i < 16; ++i) sigma += ((0x3E00 >> i) & 1) ? '1' : '0';
  EXPECT_EQ(bits_of(one), "00" "10" "00" + sigma + "0000");

  BitWriter none;
  write_modular_loop_filter(0, none, 3.0f);
  EXPECT_EQ(bits_of(none), "00000000");  // no sigma without iterations
}

TEST(LossyModularHeader, FieldsOfNonXybFrames) {
  struct Case {
    uint8_t non_xyb, do_ycbcr;
    uint64_t extra;
    uint64_t bits;
  };
  // 1+2+1+2 flags, then do_YCbCr (1) and 3x2 jpeg upsampling, upsampling 2,
  // 2 per extra channel, group size 2, passes 2, crop 1, blending 2, 2 per
  // extra channel, is_last 1, name 2, filter 8 (no iterations).
  const Case cases[] = {
      {0, 0, 0, 6 + 2 + 2 + 2 + 1 + 2 + 1 + 2 + 8},
      {0, 1, 1, 6 + 2 + 2 + 2 + 1 + 2 + 1 + 2 + 8},  // an XYB frame has neither field
      {1, 0, 0, 6 + 1 + 2 + 2 + 2 + 1 + 2 + 1 + 2 + 8},
      {1, 1, 1, 6 + 1 + 6 + 2 + 2 + 2 + 2 + 1 + 2 + 2 + 1 + 2 + 8},
  };
  for (const Case& c : cases) {
    SqueezedFrameParams p;
    p.non_xyb = c.non_xyb;
    p.do_ycbcr = c.do_ycbcr;
    p.extra_channels = c.extra;
    BitWriter w;
    write_squeezed_frame_header(p, 0, 0.0f, w);
    EXPECT_EQ(w.total, c.bits) << int(c.non_xyb) << int(c.do_ycbcr) << c.extra;
    // Regular frame, modular.
    EXPECT_EQ(bits_of(w).substr(0, 6), "000100");
  }
}

TEST(LossyModularHeader, LfChannelDequantisation) {
  BitWriter d;
  write_lf_channel_dequantization(true, d);
  EXPECT_EQ(bits_of(d), "1");
  BitWriter x;
  write_lf_channel_dequantization(false, x);
  EXPECT_EQ(x.total, 49u);
}

TEST(LossyModularRules, TargetFactorTable) {
  struct Case {
    float d;
    uint8_t mode;
    float t;
  };
  const Case cases[] = {{0.5f, 2, 1.527f}, {1.0f, 2, 1.527f}, {1.25f, 2, 1.813f}, {7.0f, 2, 2.641f},
                        {1.0f, 1, 2.383f}, {2.5f, 1, 3.9285f}, {9.0f, 1, 3.766f}};
  for (const Case& c : cases) EXPECT_NEAR(lossy_modular_target_factor(c.d, c.mode), c.t, 1e-5) << c.d;
}

TEST(LossyModularRules, MinimumSymbol) {
  struct Case {
    int32_t largest;
    uint32_t min_symbol;
  };
  const Case cases[] = {{0, 64}, {2047, 64}, {-2047, 64}, {2048, 80}, {4095, 80}, {4096, 84}};
  for (const Case& c : cases) {
    std::vector<ModularChannel> ch(1);
    ch[0].width = 2;
    ch[0].height = 1;
    ch[0].samples = {0, c.largest};
    EXPECT_EQ(squeezed_frame_min_symbol(ch), c.min_symbol) << c.largest;
  }
}

Image3 planes_of(uint64_t w, uint64_t h, const std::function<float(uint64_t, uint64_t, size_t)>& f) {
  Image3 img = image3_new(w, h);
  for (size_t c = 0; c < 3; ++c) {
    float* p = img.plane(c).f32();
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) p[y * w + x] = f(x, y, c);
    }
  }
  return img;
}

TEST(LossyModularRules, QualityFactor) {
  const Image3 flat = planes_of(16, 16, [](uint64_t, uint64_t, size_t) { return 0.5f; });
  EXPECT_NEAR(modular_frame_quality_factor(flat), std::pow(0.13f, 0.16f), 1e-6);
  // Grey steps of 0.0231 in x only: mean_h 0.0231, mean_v 0, g = 0.5.
  const Image3 ramp = planes_of(16, 16, [](uint64_t x, uint64_t, size_t) { return 0.0231f * x; });
  EXPECT_NEAR(modular_frame_quality_factor(ramp), std::pow(0.5f, 0.16f), 1e-4);
  const Image3 busy = planes_of(16, 16, [](uint64_t x, uint64_t y, size_t) { return ((x + y) % 2) * 1.0f; });
  EXPECT_NEAR(modular_frame_quality_factor(busy), std::pow(4.3f, 0.08f), 1e-6);
}

TEST(LossyModularRules, PredictorOfQuantisedAndEmptyChannels) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  ModularChannel zeros;
  zeros.width = 8;
  zeros.height = 8;
  zeros.samples.assign(64, 0);
  EXPECT_EQ(choose_squeezed_predictor(zeros, 2, *scratch), 0u);  // nothing beats the zero predictor
  ModularChannel empty;
  EXPECT_EQ(choose_squeezed_predictor(empty, 1, *scratch), 6u);
  // A horizontal ramp, quantised: the west neighbour (or gradient) predicts it
  // exactly, never the weighted or six-neighbour predictor.
  ModularChannel ramp;
  ramp.width = 32;
  ramp.height = 32;
  for (uint64_t y = 0; y < 32; ++y) {
    for (uint64_t x = 0; x < 32; ++x) ramp.samples.push_back(static_cast<int32_t>(y * 7));
  }
  const uint32_t p = choose_squeezed_predictor(ramp, 3, *scratch);
  EXPECT_TRUE(p == 1 || p == 4 || p == 5) << p;
}

// A deterministic picture: smooth colour waves with some texture.
float picture(uint64_t x, uint64_t y, size_t c) {
  const float wave = 0.5f + 0.3f * std::sin(0.11f * x + 0.7f * c) * std::cos(0.07f * y - 0.3f * c);
  const float grain = ((hash32(static_cast<uint32_t>(x * 7919 + y * 104729 + c)) & 255) - 127.5f) / 2550.0f;
  return std::clamp(wave + grain, 0.0f, 1.0f);
}

// The LF image as a squeezed LF frame: nothing for 8 x 8 blocks or fewer,
// else an LF frame header (LF level 1, no crop, blending or name fields).
TEST(LossyModularLfFrame, HeaderAndSizes) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::array<float, 3> steps = {1.0f / 4096.0f, 1.0f / 512.0f, 1.0f / 256.0f};
  BitWriter none;
  EXPECT_EQ(encode_lf_frame(image3_new(8, 8), steps, SpeedTier::Fast, *scratch, none).xsize(), 0u);
  EXPECT_EQ(none.total, 0u);
  for (const auto& [w, h] : {std::pair<uint64_t, uint64_t>{9, 4}, {40, 300}}) {
    const Image3 lf = planes_of(w, h, [](uint64_t x, uint64_t y, size_t c) { return 0.01f * picture(x, y, c); });
    BitWriter out;
    EXPECT_EQ(encode_lf_frame(lf, steps, SpeedTier::Fast, *scratch, out).xsize(), w);
    // all_default 0, LF frame (10), modular 1, flags, upsampling, group size
    // 256 (10), one pass, LF level 1, no name; then the filter's 8 bits.
    EXPECT_EQ(bits_of(out).substr(0, 24), "0" "10" "1" "00" "00" "10" "00" "00" "00" "00000000") << w;
  }
}

struct Encoded {
  std::vector<uint8_t> bytes;
  bool coded = false;
};

// A codestream of 16-bit sRGB samples (alpha 8 or 16 bits) around one lossy
// modular frame.
Encoded codestream_of(const Image3& planes, uint8_t mode, bool grey, const AlphaPlane* alpha, float alpha_term,
                      float distance) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  ThreadPool pool = thread_pool_new(2);
  LossyModularInput in;
  in.colour_mode = mode;
  in.tier = SpeedTier::Fast;
  in.alpha_term = alpha_term;
  in.pool = &pool;
  in.planes = &planes;
  in.grey = grey;
  in.alpha = alpha;
  in.target_distance = distance;
  in.activity_image = &planes;
  std::optional<BitWriter> frame = encode_lossy_modular_frame(in, *scratch);
  Encoded e;
  if (!frame) return e;
  e.coded = true;
  BitWriter w = BitWriter::codestream();
  write_size_header(planes.xsize(), planes.ysize(), w);
  ColorEncoding ce;
  ImageMetadataInput meta;
  meta.color_encoding = &ce;
  const OpsinMatrices opsin = opsin_matrices_default();
  meta.opsin = &opsin;
  meta.modular_frames = true;
  meta.grey = grey;
  meta.alpha = alpha;
  meta.alpha_16bit = alpha != nullptr && alpha_term > 0.0f;
  write_image_metadata(meta, scratch.get(), w);
  bit_writer_append(w, *frame);
  e.bytes = w.take_bytes();
  return e;
}

TEST(LossyModularFrame, SizesTheRouteCodes) {
  struct Case {
    uint64_t w, h;
    bool coded;
  };
  // Up to 8 x 8 there is nothing to squeeze.
  const Case cases[] = {{8, 8, false}, {1, 1, false}, {9, 8, true}, {256, 256, true}, {300, 40, true}};
  for (const Case& c : cases) {
    const Image3 img = planes_of(c.w, c.h, picture);
    EXPECT_EQ(codestream_of(img, 2, false, nullptr, 0.0f, 1.0f).coded, c.coded) << c.w << "x" << c.h;
  }
}

double psnr16(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, size_t stride, size_t channels) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % stride >= channels) continue;
    const double d = (double(a[i]) - double(b[i])) / 65535.0;
    se += d * d;
    ++n;
  }
  return se == 0 ? 200.0 : 10.0 * std::log10(double(n) / se);
}

// Widths one past a group edge leave some squeezed channels out of the last
// group column: the frame still codes, and djxl decodes it.
TEST(LossyModularFrame, EdgeWidthsDecode) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("lossy_modular_edges");
  int coded = 0;
  for (const uint64_t w : {257u, 258u, 513u, 520u, 769u}) {
    const Image3 img = planes_of(w, 24, picture);
    const Encoded e = codestream_of(img, 2, false, nullptr, 0.0f, 2.0f);
    ASSERT_TRUE(e.coded) << w;
    ++coded;
    const fs::path jxl = dir.path() / "e.jxl";
    write_file(jxl, e.bytes);
    ASSERT_TRUE(djxl_to_pnm(jxl, dir.path() / "e.ppm", 16)) << w;
    Pnm out;
    ASSERT_TRUE(read_pnm(dir.path() / "e.ppm", out));
    std::vector<uint16_t> source(w * 24 * 3);
    for (uint64_t i = 0; i < w * 24; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        source[i * 3 + c] = static_cast<uint16_t>(std::lround(img.plane(c).f32()[i] * 65535.0f));
      }
    }
    EXPECT_GT(psnr16(out.samples, source, 3, 3), 28.0) << w;
  }
  EXPECT_EQ(coded, 5);
}

// djxl decodes every kind of frame the route writes; the error grows with the
// distance and alpha comes back exactly when its distance is 0.
TEST(LossyModularFrame, DecodesCloseToTheSource) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("lossy_modular");
  struct Case {
    const char* name;
    uint8_t mode;
    bool grey;
    bool alpha;
    float alpha_term;
    double min_psnr_d1;
  };
  const Case cases[] = {
      // The picture's grain (+-5 %) alone is about 31 dB; at distance 1 the
      // route drops most of it and keeps the waves.
      {"rgb", 2, false, false, 0.0f, 30.0},       {"grey", 2, false, false, 0.0f, 35.0},
      {"ycbcr", 1, false, false, 0.0f, 29.0},     {"rgba", 2, false, true, 0.0f, 30.0},
      {"rgba_lossy_alpha", 2, false, true, 4.0f, 30.0},
  };
  // One section, and 2 x 2 groups (several sections, learned trees).
  for (const auto& [w, h] : {std::pair<uint64_t, uint64_t>{96, 72}, {300, 280}})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const bool grey = std::string(c.name) == "grey";
    // The YCbCr planes hold Cb, Y - 128/255, Cr of the RGB picture.
    const Image3 rgb = planes_of(w, h, grey ? [](uint64_t x, uint64_t y, size_t) { return picture(x, y, 1); }
                                            : std::function<float(uint64_t, uint64_t, size_t)>(picture));
    Image3 coded = planes_of(w, h, [&](uint64_t x, uint64_t y, size_t ch) {
      const float r = picture(x, y, 0), g = picture(x, y, 1), b = picture(x, y, 2);
      if (c.mode == 2) return grey ? g : picture(x, y, ch);
      const float luma = 0.299f * r + 0.587f * g + 0.114f * b;
      if (ch == 1) return luma - 128.0f / 255.0f;
      return ch == 0 ? -0.168736f * r - 0.331264f * g + 0.5f * b : 0.5f * r - 0.418688f * g - 0.081312f * b;
    });
    // 16-bit alpha: djxl writes images only with the alpha depth equal to
    // the colour depth, which this route declares as 16 bits.
    AlphaPlane alpha;
    if (c.alpha) {
      std::vector<uint16_t> a(w * h);
      for (uint64_t i = 0; i < w * h; ++i) a[i] = static_cast<uint16_t>((i * 9277 / 5) % 65536);
      alpha = AlphaPlane::from_u16(std::move(a), 16);
    }
    double previous = 1e9;
    for (const float d : {1.0f, 4.0f, 12.0f}) {
      SCOPED_TRACE(std::string(c.name) + " d" + std::to_string(d));
      const Encoded e = codestream_of(coded, c.mode, grey, c.alpha ? &alpha : nullptr, c.alpha_term, d);
      ASSERT_TRUE(e.coded);
      const fs::path jxl = dir.path() / (std::string(c.name) + ".jxl");
      const uint32_t channels = (grey ? 1 : 3) + (c.alpha ? 1 : 0);
      const fs::path pnm = dir.path() / (std::string(c.name) + pnm_extension(channels));
      write_file(jxl, e.bytes);
      ASSERT_TRUE(djxl_to_pnm(jxl, pnm, 16)) << "djxl rejected the file";
      Pnm out;
      ASSERT_TRUE(read_pnm(pnm, out));
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      ASSERT_EQ(out.channels, channels);
      std::vector<uint16_t> source(w * h * channels);
      for (uint64_t i = 0; i < w * h; ++i) {
        const uint64_t x = i % w, y = i / w;
        for (uint32_t ch = 0; ch < (grey ? 1u : 3u); ++ch) {
          const float v = grey ? picture(x, y, 1) : rgb.plane(ch).f32()[i];
          source[i * channels + ch] = static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
        }
        if (c.alpha) source[i * channels + channels - 1] = alpha.u16[i];
      }
      const size_t colour = grey ? 1 : 3;
      const double psnr = psnr16(out.samples, source, channels, colour);
      if (d == 1.0f) {
        EXPECT_GT(psnr, c.min_psnr_d1);
      }
      EXPECT_LT(psnr, previous + 0.5);  // falls with the distance (within noise)
      previous = psnr;
      if (c.alpha) {
        uint32_t worst = 0;
        for (uint64_t i = 0; i < w * h; ++i) {
          const int diff = int(out.samples[i * channels + channels - 1]) - int(source[i * channels + channels - 1]);
          worst = std::max<uint32_t>(worst, std::abs(diff));
        }
        if (c.alpha_term == 0.0f) {
          EXPECT_EQ(worst, 0u) << "alpha at distance 0 must be exact";
        } else {
          EXPECT_GT(worst, 0u);
        }
      }
    }
  }
}



// The squeeze route of XYB codestreams: the squeezed XYB planes of the
// quantiser, written by the same frame encoder with the XYB LF multipliers,
// decode back to the linear picture.
TEST(LossyModularFrame, XybSqueezeRouteDecodes) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("xyb_squeeze");
  for (const auto& [w, h] : {std::pair<uint64_t, uint64_t>{80, 64}, {300, 200}}) {
  const Image3 linear = planes_of(w, h, [](uint64_t x, uint64_t y, size_t c) {
    const float v = picture(x, y, c);
    return v * v;  // roughly linear light
  });
  double previous = 1e9;
  for (const float x : {1.0f, 6.0f}) {
    SCOPED_TRACE(x);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    ThreadPool pool = thread_pool_new(2);
    Image3 xyb = image3_clone(linear);
    xyb_convert_planes(xyb, default_opsin_matrices().forward.data(), choose_xyb_kernel(), pool, 2, *scratch);
    const SqueezedFrameEncoder encode = [&](SqueezedImage&& image, BitWriter& out) {
      SqueezedFrameParams p;
      p.channels = std::move(image.channels);
      p.multipliers.assign(image.factors.begin(), image.factors.end());
      p.squeeze_steps = std::move(image.steps);
      p.epf_iters = image.epf_iterations;
      p.epf_sigma = image.epf_sigma;
      p.width = image.width;
      p.height = image.height;
      ASSERT_TRUE(encode_squeezed_frame(std::move(p), SpeedTier::Medium, pool, *scratch, out));
    };
    BitWriter frame;
    ASSERT_TRUE(squeeze_quantize_and_encode(xyb, x, encode, frame));

    BitWriter cs = BitWriter::codestream();
    write_size_header(w, h, cs);
    ColorEncoding ce;
    ce.transfer = 8;  // linear
    const OpsinMatrices opsin = opsin_matrices_default();
    ImageMetadataInput meta;
    meta.color_encoding = &ce;
    meta.opsin = &opsin;
    meta.xyb_encoded = true;
    meta.bit_depth_index = 5;  // float, so that djxl writes PFM
    write_image_metadata(meta, scratch.get(), cs);
    bit_writer_append(cs, frame);
    const fs::path jxl = dir.path() / "x.jxl";
    const fs::path pfm = dir.path() / "x.pfm";
    write_file(jxl, cs.take_bytes());
    ASSERT_EQ(run_command("djxl " + quoted(jxl) + " " + quoted(pfm) + " --quiet").status, 0);
    uint64_t dw = 0, dh = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(read_pfm(pfm, dw, dh, rgb));
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    double se = 0;
    for (uint64_t i = 0; i < w * h; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        const double d = rgb[i * 3 + c] - linear.plane(c).f32()[i];
        se += d * d;
      }
    }
    const double psnr = 10.0 * std::log10(double(w * h * 3) / se);
    if (x == 1.0f) {
      EXPECT_GT(psnr, 28.0);  // the grain alone is about 31 dB
    }
    EXPECT_LT(psnr, previous);
    previous = psnr;
  }
  }
}

// The frame route of the lossy entries: route 2 codes an XYB image as the
// squeeze route's modular frame (djxl decodes it close to the source), route
// 1 keeps the VarDCT file unless it is more than 1.08 times the modular one,
// and alpha keeps every route on VarDCT.
TEST(LossyModularRoute, EntriesFollowTheFrameRoute) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("lossy_route");
  const uint64_t w = 120, h = 90;
  std::vector<uint8_t> rgb(3 * w * h), rgba(4 * w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      const uint8_t v = static_cast<uint8_t>(std::lround(255.0f * picture(i % w, i / w, c)));
      rgb[3 * i + c] = v;
      rgba[4 * i + c] = v;
    }
    rgba[4 * i + 3] = static_cast<uint8_t>(i % 256);
  }
  auto encode = [&](uint8_t route, SpeedTier tier, bool alpha) {
    EncoderOptions o = encoder_options_default();
    o.num_threads = 2;
    o.lossy_route = route;
    o.speed_tier = tier;
    const EncodeResult r = alpha ? encode_rgba8(rgba.data(), rgba.size(), w, h, o)
                                 : encode_rgb8(rgb.data(), rgb.size(), w, h, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.bytes() : std::vector<uint8_t>{};
  };
  const std::vector<uint8_t> vardct = encode(0, SpeedTier::Fast, false);
  const std::vector<uint8_t> modular = encode(2, SpeedTier::Fast, false);
  EXPECT_NE(modular, vardct);
  const fs::path jxl = dir.path() / "m.jxl", ppm = dir.path() / "m.ppm";
  write_file(jxl, modular);
  ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8));
  Pnm out;
  ASSERT_TRUE(read_pnm(ppm, out));
  double se = 0;
  for (size_t i = 0; i < rgb.size(); ++i) se += (double(out.samples[i]) - rgb[i]) * (double(out.samples[i]) - rgb[i]);
  EXPECT_GT(10 * std::log10(255.0 * 255.0 * rgb.size() / se), 28.0);

  // Route 1 weighs the two only at the tiers that try the modular frame.
  EXPECT_EQ(encode(1, SpeedTier::Fast, false), vardct);
  const std::vector<uint8_t> weighed = encode(1, SpeedTier::Slow, false);
  const std::vector<uint8_t> slow_vardct = encode(0, SpeedTier::Slow, false);
  const std::vector<uint8_t> slow_modular = encode(2, SpeedTier::Slow, false);
  const bool modular_wins = 8.0 * slow_vardct.size() > 1.08 * 8.0 * slow_modular.size() + 64;
  if (modular_wins) {
    EXPECT_EQ(weighed, slow_modular);
  } else if (8.0 * slow_vardct.size() < 1.08 * 8.0 * slow_modular.size() - 64) {
    EXPECT_EQ(weighed, slow_vardct);
  }
  // Alpha: VarDCT whatever the route.
  EXPECT_EQ(encode(2, SpeedTier::Fast, true), encode(0, SpeedTier::Fast, true));
}

// Route 1 weighs the complete files: it writes the modular file exactly when
// the VarDCT file is more than 1.08 times its size. Smooth fields are the
// VarDCT frame's case, as is a flat colour (the modular frame spends its
// bytes on the per-channel trees and codes of the squeezed channels); fine
// two-pixel stripes are the modular frame's. djxl decodes whichever is written.
TEST(LossyModularRoute, RouteOneKeepsTheModularFileOnlyBelowTheRatio) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  ScratchDir dir("lossy_route_ratio");
  struct Case {
    const char* name;
    uint64_t w, h;
    std::function<float(uint64_t, uint64_t, size_t)> f;
    bool modular_expected;
    double min_psnr;
  };
  const std::vector<Case> cases = {
      {"flat colour", 160, 120, [](uint64_t, uint64_t, size_t c) { return c == 0 ? 0.8f : c == 1 ? 0.4f : 0.2f; },
       false, 30.0},
      {"smooth", 256, 256,
       [](uint64_t x, uint64_t y, size_t c) {
         return 0.5f + 0.4f * std::sin(x / 40.0f + static_cast<float>(c)) * std::cos(y / 50.0f);
       },
       false, 30.0},
      {"fine stripes", 256, 256,
       [](uint64_t x, uint64_t, size_t c) { return (x / 2) % 2 == 0 ? 0.8f : 0.2f + 0.1f * static_cast<float>(c); },
       true, 25.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> rgb(3 * k.w * k.h);
    for (uint64_t i = 0; i < k.w * k.h; ++i) {
      for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(std::lround(255.0f * k.f(i % k.w, i / k.w, c)));
    }
    auto encode = [&](uint8_t route) {
      EncoderOptions o = encoder_options_default();
      o.lossy_route = route;
      o.speed_tier = SpeedTier::Slow;
      const EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), k.w, k.h, o);
      EXPECT_TRUE(r.ok());
      return r.ok() ? r.bytes() : std::vector<uint8_t>{};
    };
    const std::vector<uint8_t> vardct = encode(0), modular = encode(2), weighed = encode(1);
    ASSERT_NE(vardct, modular);
    const bool modular_wins = 8.0 * vardct.size() > 1.08 * 8.0 * modular.size();
    EXPECT_EQ(modular_wins, k.modular_expected) << vardct.size() << " vs " << modular.size();
    EXPECT_EQ(weighed, modular_wins ? modular : vardct);
    const fs::path jxl = dir.path() / "w.jxl", ppm = dir.path() / "w.ppm";
    write_file(jxl, weighed);
    ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8));
    Pnm out;
    ASSERT_TRUE(read_pnm(ppm, out));
    ASSERT_EQ(out.samples.size(), rgb.size());
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) se += (double(out.samples[i]) - rgb[i]) * (double(out.samples[i]) - rgb[i]);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * rgb.size() / std::max(se, 1e-9)), k.min_psnr);
  }
}

}  // namespace
}  // namespace trovex
