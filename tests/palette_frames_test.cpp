// The palette frames: a single-group image written as one palette, and
// several-group frames whose groups choose a palette of their own. Every
// frame is wrapped in a codestream and decoded by djxl, bit-exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "codestream.h"
#include "external_tools.h"
#include "sample_images.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/encoder.h"
#include "lossless/palette.h"
#include "lossless/palette/local.h"
#include "lossless/predictor/predictors.h"
#include "test_png.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::Pnm;

constexpr SpeedTier ALL_TIERS[] = {SpeedTier::UltraFast, SpeedTier::Fastest, SpeedTier::Fast,  SpeedTier::Medium,
                                   SpeedTier::MediumSlow, SpeedTier::Slow,   SpeedTier::ExtraSlow};

// An 8-bit RGB(A) test image; planes() gives the encoder's YCoCg form.
struct RgbImage {
  uint32_t w = 0, h = 0;
  std::vector<std::array<int32_t, 3>> rgb;
  std::optional<std::vector<uint8_t>> alpha;

  Image3 planes() const {
    Image3 im = image3_new(w, h);
    for (size_t i = 0; i < rgb.size(); ++i) {
      for (size_t c = 0; c < 3; ++c) im.plane(c).i32()[i] = rgb[i][c];
    }
    ycocg_r_forward(im);
    return im;
  }
  std::optional<AlphaPlane> alpha_plane() const {
    if (!alpha) return std::nullopt;
    return AlphaPlane::from_u8(*alpha);
  }
};

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// Flat-coloured art: rectangles, stripes and a dither from `colours` colours.
RgbImage art(uint32_t w, uint32_t h, uint32_t colours, uint32_t seed) {
  std::vector<std::array<int32_t, 3>> table(colours);
  for (uint32_t i = 0; i < colours; ++i) {
    const uint32_t r = mix(seed * 7919 + i);
    table[i] = {int32_t(r & 255), int32_t((r >> 8) & 255), int32_t((r >> 16) & 255)};
  }
  RgbImage im{w, h, {}, std::nullopt};
  im.rgb.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t k = (x / 13 + (y / 9) * 5) % colours;
      if ((x + y) % 7 == 0) k = (k + 1) % colours;
      im.rgb[size_t(y) * w + x] = table[k];
    }
  }
  return im;
}

// Every pixel its own colour (n distinct colours in raster order).
RgbImage distinct_colours(uint32_t w, uint32_t h) {
  RgbImage im{w, h, {}, std::nullopt};
  for (uint32_t i = 0; i < w * h; ++i) {
    im.rgb.push_back({int32_t(i % 64 * 4), int32_t(i / 64 * 9 % 256), int32_t((i / 64 / 29) * 40 + i % 3)});
  }
  return im;
}

// Noise in the given rectangle (many colours there).
void add_noise(RgbImage& im, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t seed) {
  for (uint32_t y = y0; y < std::min(y1, im.h); ++y) {
    for (uint32_t x = x0; x < std::min(x1, im.w); ++x) {
      const uint32_t r = mix(seed + y * 65537 + x);
      im.rgb[size_t(y) * im.w + x] = {int32_t(r & 255), int32_t((r >> 8) & 255), int32_t((r >> 16) & 255)};
    }
  }
}

// A smooth two-dimensional ramp in the given rectangle: more than 256
// colours in any 256 x 256 group, yet cheap to code.
void add_ramp(RgbImage& im, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  for (uint32_t y = y0; y < std::min(y1, im.h); ++y) {
    for (uint32_t x = x0; x < std::min(x1, im.w); ++x) {
      im.rgb[size_t(y) * im.w + x] = {int32_t(x & 255), int32_t(y & 255), int32_t((x >> 8) * 50 & 255)};
    }
  }
}

// The frame writers under test: append one frame, or return false.
using FrameWriter = std::function<bool(const Image3&, const AlphaPlane*, BitWriter&)>;

struct Encoded {
  bool written = false;
  std::vector<uint8_t> frame;     // the frame's bytes
  std::vector<uint8_t> codestream;
};

Encoded encode(const RgbImage& im, const FrameWriter& write_frame) {
  const Image3 planes = im.planes();
  const std::optional<AlphaPlane> alpha = im.alpha_plane();
  Encoded e;
  BitWriter frame;
  e.written = write_frame(planes, alpha ? &*alpha : nullptr, frame);
  if (!e.written) {
    EXPECT_EQ(frame.total, 0u) << "a refused palette writes nothing";
    return e;
  }
  EXPECT_EQ(frame.total % 8, 0u);
  e.frame = frame.take_bytes();
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  BitWriter w = BitWriter::codestream();
  write_size_header(im.w, im.h, w);
  write_lossless_image_header(settings, alpha ? &*alpha : nullptr, std::nullopt, w);
  std::vector<uint8_t> bytes = w.take_bytes();
  bytes.insert(bytes.end(), e.frame.begin(), e.frame.end());
  e.codestream = std::move(bytes);
  return e;
}

// Decodes with djxl and compares every sample. Tests call it from several
// threads at once: each call has a folder of its own.
void expect_decodes_exactly(const Encoded& e, const RgbImage& im, const std::string& tag) {
  ASSERT_TRUE(e.written) << tag;
  const test_tools::ScratchDir dir("trovex_palette_frames_" + tag);
  const fs::path jxl = dir / (tag + ".jxl");
  const uint32_t channels = im.alpha ? 4 : 3;
  const fs::path pnm = dir / (tag + test_tools::pnm_extension(channels));
  test_tools::write_file(jxl, e.codestream);
  const bool ok = test_tools::djxl_to_pnm(jxl, pnm, 8);
  Pnm d;
  const bool read = ok && test_tools::read_pnm(pnm, d);
  fs::remove(jxl);
  fs::remove(pnm);
  ASSERT_TRUE(ok) << tag << ": djxl rejected the frame";
  ASSERT_TRUE(read) << tag;
  ASSERT_EQ(d.width, im.w) << tag;
  ASSERT_EQ(d.height, im.h) << tag;
  ASSERT_EQ(d.channels, channels) << tag;
  for (size_t i = 0; i < im.rgb.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(d.samples[i * channels + c], uint16_t(im.rgb[i][c])) << tag << " pixel " << i << " channel " << c;
    }
    if (im.alpha) {
      ASSERT_EQ(d.samples[i * channels + 3], (*im.alpha)[i]) << tag << " alpha of pixel " << i;
    }
  }
}

// Decodes a batch of frames with a few djxl processes at once.
struct DecodeJob {
  Encoded encoded;
  const RgbImage* image = nullptr;
  std::string tag;
};

void expect_all_decode_exactly(const std::vector<DecodeJob>& jobs) {
  constexpr size_t AT_ONCE = 4;
  for (size_t first = 0; first < jobs.size(); first += AT_ONCE) {
    std::vector<std::future<void>> running;
    for (size_t i = first; i < std::min(jobs.size(), first + AT_ONCE); ++i) {
      running.push_back(std::async(std::launch::async, [&jobs, i] {
        expect_decodes_exactly(jobs[i].encoded, *jobs[i].image, jobs[i].tag);
      }));
    }
    for (auto& r : running) r.get();
  }
}

FrameWriter global_writer(SpeedTier tier, uint8_t use_wp) {
  return [tier, use_wp](const Image3& planes, const AlphaPlane* alpha, BitWriter& out) {
    std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
    return try_global_palette(planes, alpha, planes.xsize(), planes.ysize(), 64, gradient_row_kernel(), tier, use_wp,
                              ModularFrameKind::plain(), 1, *scratch, out);
  };
}

FrameWriter local_writer(SpeedTier tier, uint8_t use_wp, size_t threads) {
  return [tier, use_wp, threads](const Image3& planes, const AlphaPlane* alpha, BitWriter& out) {
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
    const uint64_t w = planes.xsize(), h = planes.ysize();
    const uint64_t lf = ((w + 2047) / 2048) * ((h + 2047) / 2048);
    return try_local_palette(planes, alpha, w, h, (w + 255) / 256, (h + 255) / 256, lf, 64, gradient_row_kernel(),
                             tier, use_wp, ModularFrameKind::plain(), 1, pool, *scratch, out);
  };
}

class PaletteFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  }
};

// ---------------------------------------------------------------------------
// Single-group palette frames

TEST_F(PaletteFrames, SingleGroupPaletteUpTo1024Colours) {
  RgbImage with_alpha = art(200, 150, 40, 5);
  with_alpha.alpha.emplace(size_t(200) * 150);
  for (size_t i = 0; i < with_alpha.alpha->size(); ++i) (*with_alpha.alpha)[i] = uint8_t(i % 3 == 0 ? 0 : 255);
  // Two colours that differ only in alpha are two entries.
  RgbImage alpha_only = art(16, 16, 1, 9);
  alpha_only.alpha.emplace(256, 255);
  (*alpha_only.alpha)[17] = 4;
  struct Case {
    const char* name;
    RgbImage image;
  };
  const std::vector<Case> cases = {
      {"colours1024", distinct_colours(32, 32)},
      {"one_pixel", art(1, 1, 1, 3)},
      {"art", art(256, 256, 200, 1)},
      {"alpha", with_alpha},
      {"alpha_only", alpha_only},
  };
  // Every tier for the full table; the rest at one tier of each
  // coding route (run-coded, searched and scored, extra effort).
  std::vector<DecodeJob> jobs;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    for (const SpeedTier tier : ALL_TIERS) {
      if (k >= 1 && tier != SpeedTier::Fastest && tier != SpeedTier::Medium && tier != SpeedTier::ExtraSlow) continue;
      for (const uint8_t use_wp : {uint8_t(0), uint8_t(1)}) {
        if (use_wp == 1 && (k >= 1 || (tier != SpeedTier::Fast && tier != SpeedTier::ExtraSlow))) continue;
        const std::string tag = std::string(c.name) + "_t" + std::to_string(int(tier)) + "_wp" + std::to_string(use_wp);
        jobs.push_back({encode(c.image, global_writer(tier, use_wp)), &c.image, tag});
      }
    }
  }
  expect_all_decode_exactly(jobs);
}

TEST_F(PaletteFrames, SingleGroupRefusesTheColour1025) {
  const RgbImage im = distinct_colours(41, 25);  // 1025 distinct colours
  for (const SpeedTier tier : {SpeedTier::UltraFast, SpeedTier::ExtraSlow}) {
    EXPECT_FALSE(encode(im, global_writer(tier, 0)).written);
  }
  // The same image less its last pixel (a repeat of the first) is taken.
  RgbImage fewer = im;
  fewer.rgb.back() = fewer.rgb.front();
  expect_decodes_exactly(encode(fewer, global_writer(SpeedTier::Medium, 0)), fewer, "colours1024_of_1025");
}

// The palette holds RGB: its colour is what the decoder shows, whatever the
// transform the image had.
TEST_F(PaletteFrames, SingleGroupPaletteHoldsRgbColours) {
  RgbImage grey{5, 4, std::vector<std::array<int32_t, 3>>(20, {10, 10, 10}), std::nullopt};
  const Image3 planes = grey.planes();
  EXPECT_EQ(planes.plane(0).i32()[0], 10);
  EXPECT_EQ(planes.plane(1).i32()[0], 0);
  EXPECT_EQ(planes.plane(2).i32()[0], 0);
  EXPECT_EQ(rgb_colour_key(10, 0, 0, 0), (ColourKey{{10, 10, 10, 0}}));
  expect_decodes_exactly(encode(grey, global_writer(SpeedTier::Fast, 0)), grey, "grey10");
}

// ---------------------------------------------------------------------------
// Local palettes

// 300 x 270 (2 x 2 groups, three of them clipped): art, with noise in group 1.
RgbImage mixed_groups(bool with_alpha) {
  RgbImage im = art(300, 270, 30, 11);
  add_noise(im, 256, 0, 300, 256, 1);
  if (with_alpha) {
    im.alpha.emplace(size_t(300) * 270);
    for (size_t i = 0; i < im.alpha->size(); ++i) (*im.alpha)[i] = uint8_t((i / 300) % 50 < 10 ? 0 : 255);
  }
  return im;
}

// One group priced both ways: flat art pays for its palette, a ramp that the
// gradient predicts perfectly does not, and an empty table is never chosen.
TEST(GroupPaletteDecision, PalettePaysOnlyWhereItIsCheaper) {
  RgbImage ramp{256, 256, {}, std::nullopt};
  for (uint32_t i = 0; i < 256 * 256; ++i) {
    const int32_t v = int32_t(i % 256 / 2);
    ramp.rgb.push_back({v, v, v});
  }
  struct Case {
    const char* name;
    RgbImage image;
    bool wins;
  };
  const std::vector<Case> cases = {{"art", art(256, 256, 30, 2), true}, {"ramp", ramp, false}};
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  for (const Case& c : cases) {
    const Image3 planes = c.image.planes();
    const std::optional<Palette> p = build_palette(planes, nullptr, 256, 0, 0, {256, 256, 256});
    ASSERT_TRUE(p.has_value()) << c.name;
    for (const SpeedTier tier : {SpeedTier::Fastest, SpeedTier::Medium}) {
      const GroupPaletteDecision d = decide_group_palette(*p, planes, nullptr, 0, 0, 256, 64, gradient_row_kernel(),
                                                          tier, 0, *scratch);
      EXPECT_EQ(d.palette_wins, c.wins) << c.name << " tier " << int(tier);
      // Index statistics only where predictors are scored.
      EXPECT_EQ(d.index_stats.count, tier == SpeedTier::Medium ? 256u * 256u : 0u) << c.name;
    }
  }
  Palette empty;
  empty.w = 4;
  empty.h = 4;
  empty.indices.assign(16, 0);
  const Image3 planes = cases[0].image.planes();
  EXPECT_FALSE(decide_group_palette(empty, planes, nullptr, 0, 0, 256, 64, gradient_row_kernel(), SpeedTier::Medium,
                                    0, *scratch)
                   .palette_wins);
}

TEST_F(PaletteFrames, LocalPalettesDecodeAtEveryTier) {
  const RgbImage images[2] = {mixed_groups(false), mixed_groups(true)};
  std::vector<DecodeJob> jobs;
  for (const RgbImage& im : images) {
    for (const SpeedTier tier : ALL_TIERS) {
      for (const uint8_t use_wp : {uint8_t(0), uint8_t(1)}) {
        // Every tier with alpha; the weighted predictor once run-coded, once scored.
        if (use_wp == 1 && (im.alpha || (tier != SpeedTier::Fastest && tier != SpeedTier::Medium))) continue;
        if (!im.alpha && use_wp == 0) continue;
        const std::string tag = std::string(im.alpha ? "alpha" : "rgb") + "_t" + std::to_string(int(tier)) + "_wp" +
                                std::to_string(use_wp);
        jobs.push_back({encode(im, local_writer(tier, use_wp, 4)), &im, tag});
      }
    }
  }
  expect_all_decode_exactly(jobs);
}

TEST_F(PaletteFrames, LocalPalettesNeedAPaletteGroup) {
  RgbImage noise = art(300, 260, 2, 1);
  add_noise(noise, 0, 0, 300, 260, 5);
  for (const SpeedTier tier : {SpeedTier::UltraFast, SpeedTier::Fast, SpeedTier::Medium, SpeedTier::ExtraSlow}) {
    EXPECT_FALSE(encode(noise, local_writer(tier, 0, 2)).written) << int(tier);
  }
}

// From tier 3 on, palettes must be possible on at least a quarter of the
// pixels; the tiers below decide every group on its own.
TEST_F(PaletteFrames, LocalPaletteCoverageIsAQuarter) {
  RgbImage quarter = art(1024, 256, 12, 4);  // group 0 of four: exactly a quarter
  add_ramp(quarter, 256, 0, 1024, 256);
  RgbImage less = art(1025, 256, 12, 4);     // a fifth group, one column wide, no palette
  add_ramp(less, 256, 0, 1025, 256);
  expect_decodes_exactly(encode(quarter, local_writer(SpeedTier::Medium, 0, 2)), quarter, "quarter_t3");
  EXPECT_FALSE(encode(less, local_writer(SpeedTier::Medium, 0, 2)).written);
  expect_decodes_exactly(encode(less, local_writer(SpeedTier::Fast, 0, 2)), less, "less_t2");
}

TEST_F(PaletteFrames, SameBytesForAnyThreadCount) {
  const RgbImage im = mixed_groups(true);
  // Fast decides each group on its own; Medium and ExtraSlow price each
  // group's two versions by jobs of their own after the coverage test.
  for (const SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium, SpeedTier::ExtraSlow}) {
    const Encoded one = encode(im, local_writer(tier, 1, 1));
    ASSERT_TRUE(one.written);
    for (const size_t threads : {size_t(2), size_t(8)}) {
      EXPECT_EQ(encode(im, local_writer(tier, 1, threads)).frame, one.frame)
          << "tier " << int(tier) << ", " << threads << " threads";
    }
  }
}

// On the tiers that code a frame both with a palette and without one
// (Medium here, the layered candidates' tier of the lossy encodes), the two
// are made side by side from two threads on: the frame is that of one
// thread, with one group (one palette) or several (local palettes), whether
// its palettes are written (flat art) or not (noise), and its palette frame
// is chosen where it is the shorter.
TEST(LocalPalettes, FrameBesideThePaletteFreeOneIsTheSameAtEveryThreadCount) {
  RgbImage noise = art(300, 260, 2, 1);
  add_noise(noise, 0, 0, 300, 260, 5);
  RgbImage small_noise = art(120, 90, 2, 3);
  add_noise(small_noise, 0, 0, 120, 90, 5);
  const RgbImage images[4] = {mixed_groups(true), noise, art(200, 150, 40, 5), small_noise};
  for (const SpeedTier tier : {SpeedTier::Medium}) {
    for (const RgbImage& im : images) {
      const Image3 planes = im.planes();
      const std::optional<AlphaPlane> alpha = im.alpha_plane();
      std::vector<uint8_t> one;
      for (const size_t threads : {size_t(1), size_t(2), size_t(4)}) {
        ThreadPool pool = thread_pool_new(threads);
        std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
        BitWriter w;
        encode_modular_frame(planes, alpha ? &*alpha : nullptr, 8, false, 3, tier, DecodingSpeed::Slow, 1, false,
                             pool, *scratch, ModularFrameKind::plain(), true, true, w);
        std::vector<uint8_t> bytes = w.take_bytes();
        ASSERT_FALSE(bytes.empty());
        if (threads == 1) {
          one = std::move(bytes);
        } else {
          EXPECT_EQ(bytes, one) << "tier " << int(tier) << ", " << threads << " threads";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Through the command line: palette images of the sample data, on the tiers
// where the palette frames are kept (one group: the single-group palette;
// several groups: local palettes), decode like the reference encoder's files.

TEST_F(PaletteFrames, CommandLinePaletteImagesDecodeExactly) {
  if (!test_tools::have_cjxl()) GTEST_SKIP() << "cjxl is not installed";
  const test_tools::ScratchDir dir("trovex_palette_cli");
  struct Case {
    const char* file;
    uint32_t channels;
    std::vector<const char*> speeds;
  };
  const std::vector<Case> cases = {
      {"foo3x5x4indexed.png", 4, {"ultrafast", "medium"}},
      {"block.png", 3, {"fast"}},
      {"green_palette.png", 3, {"fastest", "fast"}},
  };
  for (const Case& c : cases) {
    const fs::path png = fs::path(TROVEX_TEST_DATA) / c.file;
    const char* ext = test_tools::pnm_extension(c.channels);
    Pnm reference;
    ASSERT_TRUE(test_tools::reference_pixels(png, c.channels, 8, dir.path(), "sample", reference)) << c.file;
    for (const char* speed : c.speeds) {
      const fs::path jxl = dir / "ours.jxl", pnm = dir / (std::string("ours") + ext);
      const std::string enc = std::string(TROVEXENC_PATH) + " --lossless --num_threads=2 --speed=" + speed + " " +
                              test_tools::quoted(png) + " " + test_tools::quoted(jxl) + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(enc.c_str()), 0) << c.file << " " << speed;
      ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, 8)) << c.file << " " << speed;
      Pnm decoded;
      ASSERT_TRUE(test_tools::read_pnm(pnm, decoded)) << c.file << " " << speed;
      EXPECT_EQ(decoded.channels, reference.channels) << c.file << " " << speed;
      EXPECT_TRUE(decoded.samples == reference.samples) << c.file << " " << speed;
    }
  }
}

// An 8-bit grey (1 channel) or RGB PNG of interleaved samples.
std::vector<uint8_t> png_of(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& samples) {
  return test_png::simple_png(w, h, 8, channels == 1 ? test_png::GREY : test_png::RGB, samples);
}

// Images for the whole-image palette of the slower tiers, through every
// speed: sparse grey values, and art of up to 4096 colours over two groups.
TEST_F(PaletteFrames, CommandLineArtAndSparseGreyAtEverySpeed) {
  const uint32_t w = 264, h = 40;
  std::vector<uint8_t> grey(size_t(w) * h), rgb;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) grey[size_t(y) * w + x] = uint8_t(4 * ((x / 7 + y / 5 * 3) % 64));
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t r = mix((y / 2) * 132 + x / 2);  // 2640 blocks, one colour each
      for (int c = 0; c < 3; ++c) rgb.push_back(uint8_t(r >> (8 * c)));
    }
  }
  const test_tools::ScratchDir dir("trovex_palette_art");
  struct Case {
    const char* name;
    uint32_t channels;
    const std::vector<uint8_t>* samples;
    std::vector<const char*> speeds;  // the art's slower tiers take the same route as medium
  };
  const std::vector<Case> cases = {
      {"sparse_grey", 1, &grey, {"ultrafast", "fast", "medium", "slow", "extraslow"}},
      {"art2640", 3, &rgb, {"ultrafast", "fast", "medium"}},
  };
  for (const Case& c : cases) {
    const fs::path png = dir / (std::string(c.name) + ".png");
    test_tools::write_file(png, png_of(w, h, c.channels, *c.samples));
    for (const char* speed : c.speeds) {
      const fs::path jxl = dir / "o.jxl", pnm = dir / (std::string("o") + test_tools::pnm_extension(c.channels));
      const std::string enc = std::string(TROVEXENC_PATH) + " --lossless --num_threads=2 --speed=" + speed + " " +
                              test_tools::quoted(png) + " " + test_tools::quoted(jxl) + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(enc.c_str()), 0) << c.name << " " << speed;
      ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, 8)) << c.name << " " << speed;
      Pnm d;
      ASSERT_TRUE(test_tools::read_pnm(pnm, d)) << c.name << " " << speed;
      ASSERT_EQ(d.samples.size(), c.samples->size()) << c.name << " " << speed;
      EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), c.samples->begin())) << c.name << " " << speed;
    }
  }
}

}  // namespace
}  // namespace trovex
