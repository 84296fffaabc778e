// The flat lossless frame on its stream coders, decoded by djxl: every
// modular predictor forced on every channel, the speed tiers of trovexenc on
// the sample images (identical bytes for any thread count), LZ77 copies at
// short and window-length distances, and patterns that lead the encoder to its
// learned-tree, local-palette and flat frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "external_tools.h"
#include "sample_images.h"
#include "codestream.h"
#include "encode_image.h"
#include "encoder_options.h"
#include "entropy/huffman_tree.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/encoder.h"
#include "cell_layer.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/predictor/predictors.h"
#include "lossless/tree.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::have_djxl;
using test_tools::Pnm;
using test_tools::pnm_extension;
using test_tools::quoted;
using test_tools::read_file;
using test_tools::read_pnm;
using test_tools::write_file;

// A per-test scratch folder.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_routes");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  // Decodes `bytes` with djxl at `depth` bits into a PNM of `channels`.
  ::testing::AssertionResult decode(const std::vector<uint8_t>& bytes, const std::string& name, uint32_t channels,
                                    uint32_t depth, Pnm& out) {
    const fs::path jxl = dir_ / (name + ".jxl");
    const fs::path pnm = dir_ / (name + pnm_extension(channels));
    write_file(jxl, bytes);
    if (!test_tools::djxl_to_pnm(jxl, pnm, depth)) return ::testing::AssertionFailure() << "djxl rejected " << name;
    if (!read_pnm(pnm, out)) return ::testing::AssertionFailure() << "unreadable decoder output for " << name;
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
};

using test_tools::hash32;

// ---------------------------------------------------------------------------
// Every predictor forced on every channel

struct Layout {
  uint32_t channels;  // 1 grey, 3 RGB, 4 RGBA
  uint32_t depth;     // 8 or 16
};

// Interleaved samples: ramps, noisy patches and runs of the extreme values,
// so that the predictors meet large residuals of both signs.
std::vector<uint16_t> make_samples(uint32_t w, uint32_t h, const Layout& l, uint32_t seed) {
  const uint32_t maxval = l.depth == 16 ? 65535 : 255;
  std::vector<uint16_t> s(size_t(w) * h * l.channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < l.channels; ++c) {
        const uint32_t r = hash32(seed * 7919u + (y * w + x) * 4 + c);
        uint32_t v;
        switch ((x / 5 + y / 3 + c) % 4) {
          case 0: v = (x * (3 + 5 * c) + y * (7 + c)) * (maxval / 255); break;
          case 1: v = r; break;
          case 2: v = (r & 1) ? maxval : 0; break;
          default: v = maxval - (x * 11 + y * 13) % (maxval + 1); break;
        }
        s[(size_t(y) * w + x) * l.channels + c] = uint16_t(v % (maxval + 1));
      }
    }
  }
  return s;
}

// The driver's input for the samples: grey plane 0, or YCoCg-R planes, and alpha.
std::vector<uint8_t> encode_forced(const std::vector<uint16_t>& s, uint32_t w, uint32_t h, const Layout& l,
                                   uint32_t predictor, SpeedTier tier) {
  const uint32_t colour = l.channels == 1 ? 1 : 3;
  Image3 planes(ImagePlane(w, h), colour == 3 ? ImagePlane(w, h) : ImagePlane(),
                colour == 3 ? ImagePlane(w, h) : ImagePlane());
  for (uint32_t c = 0; c < colour; ++c) {
    for (size_t i = 0; i < size_t(w) * h; ++i) planes.plane(c).i32()[i] = s[i * l.channels + c];
  }
  if (colour == 3) ycocg_r_forward(planes);
  std::optional<AlphaPlane> alpha;
  if (l.channels == 4) {
    if (l.depth == 8) {
      std::vector<uint8_t> a(size_t(w) * h);
      for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(s[i * 4 + 3]);
      alpha = AlphaPlane::from_u8(std::move(a));
    } else {
      std::vector<uint16_t> a(size_t(w) * h);
      for (size_t i = 0; i < a.size(); ++i) a[i] = s[i * 4 + 3];
      alpha = AlphaPlane::from_u16(std::move(a), 16);
    }
  }
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = colour == 1;
  settings.num_threads = 2;
  settings.bit_depth_index = l.depth == 8 ? 0 : 3;
  settings.speed_tier = tier;
  settings.lossless_forced_predictor = predictor;
  EncodeResult r = encode_lossless_codestream(std::move(planes), std::move(alpha), l.depth, settings);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.bytes() : std::vector<uint8_t>{};
}

class ForcedPredictor : public RoutesTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ForcedPredictor, EveryLayoutAndWidthDecodesBitExactly) {
  const uint32_t predictor = GetParam();
  // Widths 1 .. 9, 129 and 257, with heights that give single rows, one
  // column, two groups across and (9 x 257) two groups down.
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {2, 3}, {3, 2}, {4, 5}, {5, 1}, {6, 4}, {7, 7}, {8, 2}, {9, 257}, {129, 3}, {257, 5}, {1, 6}};
  const Layout layouts[] = {{1, 8}, {3, 8}, {4, 8}, {1, 16}, {3, 16}, {4, 16}};
  // The run-coded tiers and a tier with the LZ77 match search take turns, and
  // so do the layouts: over the fourteen predictors every width meets every
  // layout and tier.
  const SpeedTier tiers[] = {SpeedTier::UltraFast, SpeedTier::Fastest, SpeedTier::Fast, SpeedTier::Medium};
  for (uint32_t k = 0; k < std::size(sizes); ++k) {
    const auto& sz = sizes[k];
    const Layout& l = layouts[(k + predictor) % 6];
    const std::vector<uint16_t> s = make_samples(sz.w, sz.h, l, k * 16 + predictor);
    const SpeedTier tier = tiers[(k + predictor / 2) % 4];
    std::string name = "p";
    for (uint32_t part : {predictor, l.channels, l.depth, sz.w, sz.h, uint32_t(tier)}) {
      name += std::to_string(part);
      name += '_';
    }
    const std::vector<uint8_t> bytes = encode_forced(s, sz.w, sz.h, l, predictor, tier);
    Pnm d;
    ASSERT_TRUE(decode(bytes, name, l.channels, l.depth, d));
    ASSERT_EQ(d.width, sz.w) << name;
    ASSERT_EQ(d.height, sz.h) << name;
    ASSERT_EQ(d.channels, l.channels) << name;
    size_t first = s.size();
    for (size_t i = 0; i < s.size() && first == s.size(); ++i) {
      if (d.samples[i] != s[i]) first = i;
    }
    ASSERT_EQ(first, s.size()) << name << ": first mismatch at sample " << first << ", decoded "
                               << d.samples[first] << ", input " << s[first];
  }
}

INSTANTIATE_TEST_SUITE_P(Predictors, ForcedPredictor, ::testing::Range(0u, 14u));

// ---------------------------------------------------------------------------
// trovexenc's fast tiers on the sample images

class SampleTiers : public RoutesTest, public ::testing::WithParamInterface<test_tools::SampleImage> {};

TEST_P(SampleTiers, DecodeLikeTheReferenceAndIgnoreTheThreadCount) {
  if (!test_tools::have_cjxl()) GTEST_SKIP() << "cjxl is not installed";
  const test_tools::SampleImage& c = GetParam();
  const fs::path png = test_tools::sample_path(c);
  Pnm reference;
  ASSERT_TRUE(test_tools::reference_pixels(c, dir_, reference));

  for (const char* speed : {"ultrafast", "fastest", "fast"}) {
    std::vector<uint8_t> first;
    for (int threads : {1, 2, 8}) {
      const std::string tag = std::string(speed) + "_t" + std::to_string(threads);
      const fs::path jxl = dir_ / (tag + ".jxl");
      const std::string enc = std::string(TROVEXENC_PATH) + " --lossless --speed=" + speed +
                              " --num_threads=" + std::to_string(threads) + " " + quoted(png) + " " + quoted(jxl) +
                              " > /dev/null 2>&1";
      ASSERT_EQ(std::system(enc.c_str()), 0) << tag;
      const std::vector<uint8_t> bytes = read_file(jxl);
      if (threads == 1) {
        first = bytes;
        Pnm d;
        ASSERT_TRUE(decode(bytes, tag + "_dec", c.channels, c.depth, d));
        EXPECT_EQ(d.width, reference.width) << tag;
        EXPECT_EQ(d.height, reference.height) << tag;
        EXPECT_TRUE(d.samples == reference.samples) << c.file << " at " << tag << " decodes to different pixels";
      } else {
        EXPECT_TRUE(bytes == first) << c.file << " at " << tag << " differs from the one-thread file";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SampleTiers, ::testing::ValuesIn(test_tools::layout_samples()),
                         [](const ::testing::TestParamInfo<test_tools::SampleImage>& info) {
                           return test_tools::sample_stem(info.param);
                         });

// ---------------------------------------------------------------------------
// LZ77 copies at chosen distances through the flat frame writer

// One 1024 x 1024 grey group (group size shift 3), Zero predictor: the
// tokens are the samples doubled. The stream holds literals and copies of
// distances 1, 2, 17 and 2^20 - 1000 (the last reaching back almost the whole
// window); the decoder must give back the samples the copies stand for.
TEST_F(RoutesTest, CopiesAtShortAndWindowDistancesDecode) {
  const uint32_t side = 1024;
  const size_t n = size_t(side) * side;
  std::vector<uint8_t> samples;
  samples.reserve(n);
  std::vector<Lz77Token> stream;
  auto literal = [&](uint8_t v) {
    stream.push_back(Lz77Token{0, 2u * v, 0});
    samples.push_back(v);
  };
  auto copy = [&](uint32_t distance, uint32_t length) {
    ASSERT_GE(samples.size(), distance);
    stream.push_back(Lz77Token{0, length - 3, lz77_distance_symbol(distance)});
    for (uint32_t i = 0; i < length; ++i) samples.push_back(samples[samples.size() - distance]);
  };
  uint32_t seed = 1;
  auto noise = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) literal(uint8_t(hash32(seed++)));
  };
  const uint32_t far = LZ77_WINDOW - 1000;
  noise(40);
  copy(1, 9);  // a run
  noise(3);
  copy(2, 30);  // period 2, overlapping itself
  noise(17);
  copy(17, 100);  // period 17
  noise(far - samples.size() + 50);
  copy(far, 500);  // the first samples again
  noise(20);
  copy(2, 5);
  copy(17, 3);
  copy(1, 4);
  while (samples.size() < n) {
    const size_t left = n - samples.size();
    if (left >= 3) {
      copy(far, uint32_t(std::min<size_t>(left, 500)));
    } else {
      noise(left);
    }
  }
  ASSERT_EQ(samples.size(), n);

  const uint32_t coded = 1, min_symbol = 64;
  FlatFrameHeaderFields fields;
  fields.coded_channels = coded;
  fields.rct_code = 0;
  fields.group_size_shift = 3;
  fields.min_symbol = min_symbol;
  const std::vector<uint32_t> predictors = {ModularPredictor::Zero};
  fields.tree_tokens = fixed_tree_for_kind(predictors);
  ModularGroupGrid grid;
  grid.width = grid.height = side;
  grid.groups_x = grid.groups_y = grid.num_groups = grid.num_lf_groups = 1;

  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const std::vector<std::vector<Lz77Token>> streams = {stream};
  const std::vector<ConstantTail> tails = {ConstantTail{0, 0}};
  const std::span<const Lz77Token> one(streams[0]);
  StreamCoderScratch coder;
  std::vector<HuffmanNode> nodes;
  for (const bool ans : {false, true}) {
    EntropyCodeView view;
    entropy_code_token_streams(view, false, StreamList<Lz77Token>(&one, 1), tails, coded, min_symbol, ans, false,
                               nullptr, coder, nodes);
    const EntropyCode code = entropy_code_from_view(view);
    CodestreamSettings settings = codestream_settings_default(0.0f);
    settings.lossless = true;
    settings.grey = true;
    BitWriter w = BitWriter::codestream();
    write_size_header(side, side, w);
    write_lossless_image_header(settings, nullptr, std::nullopt, w);
    write_flat_modular_frame_lz77(fields, grid, code, streams, tails, coded, *scratch, w);
    Pnm d;
    ASSERT_TRUE(decode(w.take_bytes(), ans ? "ans" : "prefix", 1, 8, d));
    ASSERT_EQ(d.samples.size(), n);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), d.samples.begin())) << (ans ? "ans" : "prefix");
  }
}

// Repeats at distances 2 and 17 and whole repeated rows in a real several-
// group image through the encoder's match search (Zero predictor forced, so
// the repeats survive prediction) and through the run-coded tiers.
TEST_F(RoutesTest, RepeatsInSeveralGroupImagesDecode) {
  const uint32_t w = 300, h = 270;
  std::vector<uint16_t> s(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v;
      if (y % 4 == 0) {
        v = (x % 2) ? 200 : 13;  // period 2
      } else if (y % 4 == 1) {
        v = hash32(x % 17) & 255;  // period 17
      } else {
        v = hash32(y / 8 * 1000 + x) & 255;  // rows repeating in blocks
      }
      s[size_t(y) * w + x] = uint16_t(v);
    }
  }
  const Layout grey{1, 8};
  for (const SpeedTier tier : {SpeedTier::Fastest, SpeedTier::Medium}) {
    for (const uint32_t predictor : {0u, 5u}) {
      std::string name = "t";
      name += std::to_string(int(tier));
      name += "_p";
      name += std::to_string(predictor);
      Pnm d;
      ASSERT_TRUE(decode(encode_forced(s, w, h, grey, predictor, tier), name, 1, 8, d));
      EXPECT_TRUE(d.samples == s) << name;
    }
  }
}

// ---------------------------------------------------------------------------
// The modular stream writers on the encoder's own choices

// Interleaved 8-bit samples of one of three kinds: random tiles repeated
// across the image (LZ77 matches within one group), groups of a few dozen
// colours each (local palettes), and smooth noise (the flat frame).
std::vector<uint16_t> make_pattern(int kind, uint32_t w, uint32_t h, uint32_t channels) {
  std::vector<uint16_t> s(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        uint32_t v;
        if (kind == 0) {
          v = hash32(((y % 16) * 24 + x % 24) * 4 + c);
        } else if (kind == 1) {
          const uint32_t group = (y / 256) * 8 + x / 256;
          const uint32_t colour = hash32(y * w + x) % (20 + 7 * group);
          v = hash32(group * 4096 + colour * 4 + c);
        } else {
          v = (x * (2 + c) + y * 3) / 4 + hash32(y * w + x + c) % 5;
        }
        s[(size_t(y) * w + x) * channels + c] = uint16_t(v & 255);
      }
    }
  }
  return s;
}

TEST_F(RoutesTest, StreamWritersDecodeAndIgnoreTheThreadCount) {
  struct Case {
    const char* name;
    int kind;
    uint32_t w, h, channels;
    SpeedTier tier;
  };
  const Case cases[] = {
      {"tiles_medium", 0, 192, 160, 3, SpeedTier::Medium},
      {"tiles_grey_slow", 0, 120, 100, 1, SpeedTier::Slow},
      {"palettes_fast", 1, 400, 300, 3, SpeedTier::Fast},
      {"palettes_medium", 1, 400, 300, 4, SpeedTier::Medium},
      {"smooth_fast", 2, 300, 270, 3, SpeedTier::Fast},
      {"smooth_medium", 2, 300, 270, 3, SpeedTier::Medium},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> s = make_pattern(c.kind, c.w, c.h, c.channels);
    std::vector<uint8_t> first;
    for (const size_t threads : {1, 4}) {
      std::vector<uint8_t> rgb(s.begin(), s.end());
      EncoderOptions o = encoder_options_default();
      o.lossless = true;
      o.speed_tier = c.tier;
      o.num_threads = threads;
      const EncodeResult r = c.channels == 1   ? encode_gray8(rgb.data(), rgb.size(), std::nullopt, c.w, c.h, o)
                             : c.channels == 3 ? encode_rgb8(rgb.data(), rgb.size(), c.w, c.h, o)
                                               : encode_rgba8(rgb.data(), rgb.size(), c.w, c.h, o);
      ASSERT_TRUE(r.ok());
      if (threads == 1) {
        first = r.bytes();
        Pnm d;
        ASSERT_TRUE(decode(first, c.name, c.channels, 8, d));
        EXPECT_TRUE(d.samples == s) << c.name << " decodes to different samples";
      } else {
        EXPECT_TRUE(r.bytes() == first) << c.name << " differs from the one-thread file";
      }
    }
  }
}

}  // namespace
}  // namespace trovex
