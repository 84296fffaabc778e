// Modular frames of the slower tiers, decoded by djxl: learned trees with one
// and several groups (constant and varying alpha, 16-bit samples), every
// colour transform and weighted-predictor preset forced through the frame
// encoder, per-group trees, the constant-channel leaf, and the section forms
// shared by every frame layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "external_tools.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/context.h"
#include "lossless/encoder.h"
#include "lossless/ma_encoding.h"
#include "lossless/ma_learning.h"
#include "lossless/ma_local.h"
#include "lossless/predictor/predictors.h"
#include "lossless/rct.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::have_djxl;
using test_tools::Pnm;
using test_tools::pnm_extension;
using test_tools::read_pnm;
using test_tools::write_file;

using test_tools::hash32;

enum class AlphaKind { None, Constant, Varying };

struct Picture {
  uint32_t width = 0, height = 0, channels = 3, depth = 8;  // channels: colour channels (1 or 3)
  AlphaKind alpha = AlphaKind::None;
  bool smooth = false;  // no texture: well below half a bit per sample
};

// Interleaved samples (colour channels then alpha) with smooth areas, texture
// whose statistics change across the picture, and a few flat regions, so that
// learned trees find splits on position, channel and neighbourhood.
std::vector<uint32_t> make_samples(const Picture& p, uint32_t seed) {
  const uint32_t maxval = (1u << p.depth) - 1;
  const uint32_t n = p.channels + (p.alpha != AlphaKind::None ? 1 : 0);
  std::vector<uint32_t> s(size_t(p.width) * p.height * n);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint32_t noise_amp = 1u + ((x / 64 + 2 * (y / 48)) % 5) * 6;
      for (uint32_t c = 0; c < n; ++c) {
        uint32_t v;
        if (c == p.channels) {
          v = p.alpha == AlphaKind::Constant ? maxval : (x * 5 + y * 3 + hash32(seed + x * 131 + y) % 7) % (maxval + 1);
        } else if ((x / 40 + y / 30) % 7 == 3) {
          v = (c * 60 + 20) * (maxval / 255);
        } else {
          const uint32_t base = (x * (2 + c) + y * (3 - c % 2)) * (maxval / 255) / 2;
          v = base + (p.smooth ? 0 : hash32(seed * 977 + (y * p.width + x) * 5 + c) % (noise_amp * (maxval / 255)));
        }
        s[(size_t(y) * p.width + x) * n + c] = v % (maxval + 1);
      }
    }
  }
  return s;
}

struct Frame {
  Image3 planes;
  std::optional<AlphaPlane> alpha;
};

Frame frame_of(const std::vector<uint32_t>& s, const Picture& p) {
  const uint32_t n = p.channels + (p.alpha != AlphaKind::None ? 1 : 0);
  Frame f;
  f.planes = Image3(ImagePlane(p.width, p.height), p.channels == 3 ? ImagePlane(p.width, p.height) : ImagePlane(),
                    p.channels == 3 ? ImagePlane(p.width, p.height) : ImagePlane());
  for (uint32_t c = 0; c < p.channels; ++c) {
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i) f.planes.plane(c).i32()[i] = int32_t(s[i * n + c]);
  }
  if (p.channels == 3) ycocg_r_forward(f.planes);
  if (p.alpha != AlphaKind::None) {
    if (p.depth == 8) {
      std::vector<uint8_t> a(size_t(p.width) * p.height);
      for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(s[i * n + p.channels]);
      f.alpha = AlphaPlane::from_u8(std::move(a));
    } else {
      std::vector<uint16_t> a(size_t(p.width) * p.height);
      for (size_t i = 0; i < a.size(); ++i) a[i] = uint16_t(s[i * n + p.channels]);
      f.alpha = AlphaPlane::from_u16(std::move(a), 16);
    }
  }
  return f;
}

std::vector<uint32_t> offset_token_values(const LearnedTree& t) {
  std::vector<uint32_t> v;
  for (const TreeToken& tok : t.tokens)
    if (tok.context == TREE_CTX_OFFSET) v.push_back(tok.value);
  return v;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  bool decisive = false;
};

// A whole codestream: size header, image metadata, then the one frame.
Encoded encode(const Picture& p, const Frame& f, SpeedTier tier, size_t threads, const ModularFrameTestHooks& hooks,
               bool try_local_trees = true, bool allow_palette = true) {
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = p.channels == 1;
  settings.bit_depth_index = p.depth == 8 ? 0 : 3;
  settings.speed_tier = tier;
  const AlphaPlane* alpha = f.alpha ? &*f.alpha : nullptr;
  BitWriter w = BitWriter::codestream();
  write_size_header(p.width, p.height, w);
  write_lossless_image_header(settings, alpha, std::nullopt, w);
  ThreadPool pool = thread_pool_new(threads);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  Encoded e;
  e.decisive = encode_modular_frame_with_hooks(f.planes, alpha, p.depth, false, p.channels, tier, DecodingSpeed::Slow,
                                               1, false, pool, *scratch, ModularFrameKind::plain(), allow_palette,
                                               try_local_trees, w, hooks);
  w.zero_pad_to_byte();
  e.bytes = w.take_bytes();
  return e;
}

class LearnedFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_learned");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  // djxl's pixels of `bytes` equal the samples.
  ::testing::AssertionResult decodes_to(const std::vector<uint8_t>& bytes, const Picture& p,
                                        const std::vector<uint32_t>& samples, const std::string& tag) {
    const uint32_t n = p.channels + (p.alpha != AlphaKind::None ? 1 : 0);
    const fs::path jxl = dir_ / (tag + ".jxl");
    const fs::path pnm = dir_ / (tag + pnm_extension(n));
    write_file(jxl, bytes);
    if (!test_tools::djxl_to_pnm(jxl, pnm, p.depth)) return ::testing::AssertionFailure() << "djxl rejected " << tag;
    Pnm d;
    if (!read_pnm(pnm, d)) return ::testing::AssertionFailure() << "unreadable decoder output for " << tag;
    if (d.width != p.width || d.height != p.height) return ::testing::AssertionFailure() << tag << ": wrong size";
    if (d.samples.size() != samples.size()) return ::testing::AssertionFailure() << tag << ": wrong sample count";
    for (size_t i = 0; i < samples.size(); ++i) {
      if (d.samples[i] != samples[i])
        return ::testing::AssertionFailure() << tag << ": sample " << i << " is " << d.samples[i] << ", not "
                                             << samples[i];
    }
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Learned-tree frames by layout and tier; the bytes do not depend on threads.

struct LayoutCase {
  const char* name;
  Picture picture;
  SpeedTier tier;
};

class LearnedLayouts : public LearnedFramesTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LearnedLayouts, DecodeBitExactlyWithAnyThreadCount) {
  const LayoutCase& c = GetParam();
  const std::vector<uint32_t> samples = make_samples(c.picture, 11);
  const Frame f = frame_of(samples, c.picture);
  const Encoded one = encode(c.picture, f, c.tier, 1, {});
  ASSERT_TRUE(decodes_to(one.bytes, c.picture, samples, c.name));
  const Encoded four = encode(c.picture, f, c.tier, 4, {});
  EXPECT_TRUE(four.bytes == one.bytes) << c.name << ": four threads give other bytes";
  EXPECT_EQ(four.decisive, one.decisive);
  // The learned frame is never longer than the fixed-tree frame of the same tier.
  ModularFrameTestHooks flat_only;
  flat_only.skip_learned_trees = true;
  EXPECT_LE(one.bytes.size(), encode(c.picture, f, c.tier, 2, flat_only).bytes.size()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LearnedLayouts,
    ::testing::Values(LayoutCase{"rgb_one_group", {96, 80, 3, 8, AlphaKind::None}, SpeedTier::Medium},
                      LayoutCase{"rgb_groups_slow", {300, 40, 3, 8, AlphaKind::None}, SpeedTier::Slow},
                      LayoutCase{"grey16_groups", {270, 40, 1, 16, AlphaKind::None}, SpeedTier::Medium},
                      LayoutCase{"rgba_constant_groups", {280, 48, 3, 8, AlphaKind::Constant}, SpeedTier::Medium},
                      LayoutCase{"rgba_constant_one_group", {100, 90, 3, 8, AlphaKind::Constant}, SpeedTier::Slow},
                      LayoutCase{"rgba16_varying", {120, 64, 3, 16, AlphaKind::Varying}, SpeedTier::ExtraSlow},
                      LayoutCase{"grey_one_pixel", {1, 1, 1, 8, AlphaKind::None}, SpeedTier::ExtraSlow}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Where the learned stage probes and the image has a whole-image palette, the
// palette's order is found beside the plain probe: the bytes are those of
// one thread, for palettes of a few colours and of hundreds, one group and
// several, with and without alpha.
TEST(LearnedPaletteBesideProbe, SameBytesForAnyThreadCount) {
  struct Case {
    Picture picture;
    uint32_t colours;
    SpeedTier tier;
  };
  const Case cases[] = {{{96, 80, 3, 8, AlphaKind::None}, 12, SpeedTier::Slow},
                        {{300, 120, 3, 8, AlphaKind::None}, 3000, SpeedTier::Slow},
                        {{270, 90, 3, 8, AlphaKind::Varying}, 200, SpeedTier::Medium}};
  for (const Case& c : cases) {
    // Smooth samples reduced to a few levels per channel: at most `colours`
    // colours, in runs and gradients.
    Picture smooth = c.picture;
    smooth.smooth = true;
    std::vector<uint32_t> samples = make_samples(smooth, 5);
    const uint32_t n = c.picture.alpha != AlphaKind::None ? 4 : 3;
    uint32_t levels = 1;
    while ((levels + 1) * (levels + 1) * (levels + 1) <= c.colours) ++levels;
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = i % n < 3 ? samples[i] * levels / 256 * (255 / std::max(levels - 1, 1u)) : samples[i] % 2 * 255;
    }
    const Frame f = frame_of(samples, c.picture);
    const Encoded one = encode(c.picture, f, c.tier, 1, {});
    for (const size_t threads : {size_t(2), size_t(4)}) {
      EXPECT_TRUE(encode(c.picture, f, c.tier, threads, {}).bytes == one.bytes)
          << c.colours << " colours, " << threads << " threads give other bytes";
    }
  }
}

// ---------------------------------------------------------------------------
// trovexenc's slower tiers on sample images: the pixels of the fast tier, no
// more bytes, and the same bytes for any thread count.

TEST_F(LearnedFramesTest, SlowerTiersOfTrovexencMatchTheFastTier) {
  struct Case {
    const char* file;
    const char* speed;
    uint32_t channels, depth;
  };
  for (const Case& c : {Case{"gray16_plasma.png", "extraslow", 1, 16}, Case{"green_palette.png", "medium", 3, 8},
                        Case{"block.png", "slow", 3, 8}}) {
    const fs::path png = fs::path(TROVEX_TEST_DATA) / c.file;
    auto run = [&](const std::string& speed, int threads) {
      const fs::path jxl = dir_ / (speed + "_" + std::to_string(threads) + ".jxl");
      const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=" + speed +
                              " --num_threads=" + std::to_string(threads) + " " + test_tools::quoted(png) + " " +
                              test_tools::quoted(jxl) + " > /dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << c.file << " " << speed;
      return jxl;
    };
    auto pixels = [&](const fs::path& jxl) {
      const fs::path pnm = dir_ / (jxl.stem().string() + pnm_extension(c.channels));
      Pnm d;
      EXPECT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, c.depth) && read_pnm(pnm, d)) << jxl;
      return d.samples;
    };
    const fs::path fast = run("fast", 1);
    const fs::path one = run(c.speed, 1);
    const fs::path eight = run(c.speed, 8);
    EXPECT_TRUE(test_tools::read_file(one) == test_tools::read_file(eight)) << c.file << " " << c.speed;
    EXPECT_LE(fs::file_size(one), fs::file_size(fast)) << c.file << " " << c.speed;
    EXPECT_TRUE(pixels(one) == pixels(fast)) << c.file << " " << c.speed;
  }
}

// ---------------------------------------------------------------------------
// Every colour transform and every weighted-predictor preset, forced.

TEST_F(LearnedFramesTest, EveryColourTransformDecodesOnBothRoutes) {
  const Picture p{64, 48, 3, 8, AlphaKind::None};
  const std::vector<uint32_t> samples = make_samples(p, 3);
  const Frame f = frame_of(samples, p);
  for (uint32_t code : RCT_CANDIDATES) {
    for (bool learned : {true, false}) {
      ModularFrameTestHooks hooks;
      hooks.forced_rct = code;
      hooks.skip_learned_trees = !learned;
      const std::string tag = "rct" + std::to_string(code) + (learned ? "_learned" : "_flat");
      EXPECT_TRUE(decodes_to(encode(p, f, SpeedTier::Medium, 2, hooks).bytes, p, samples, tag));
    }
  }
}

// With more sample rows than a first phase learns on, the medium tier grows
// the plain candidate's tree on the probe's rows without the transformed
// planes, which are made again from the input planes to write the frame: it
// decodes under every transform that has planes of its own, with the bytes
// of one thread.
TEST_F(LearnedFramesTest, PlanesMadeAgainAfterTheGrowthDecode) {
  const Picture p{200, 120, 3, 8, AlphaKind::None};
  const std::vector<uint32_t> samples = make_samples(p, 7);
  const Frame f = frame_of(samples, p);
  for (uint32_t code : RCT_CANDIDATES) {
    if (code == 6) continue;  // the input planes themselves
    ModularFrameTestHooks hooks;
    hooks.forced_rct = code;
    const Encoded one = encode(p, f, SpeedTier::Medium, 1, hooks);
    EXPECT_TRUE(decodes_to(one.bytes, p, samples, "again" + std::to_string(code)));
    EXPECT_TRUE(encode(p, f, SpeedTier::Medium, 4, hooks).bytes == one.bytes) << code;
  }
}

// Planes lent to the frame encoder are held as 16-bit samples while the
// plain candidate's tree grows, where every sample fits: the bytes are those
// of planes not lent, and the planes come back sample for sample. Under the
// input planes' own transform (no transformed planes), under another, at 12
// bits, and at 16 bits, whose YCoCg planes do not fit and are kept as they
// are; 8 bits decoded by djxl.
TEST_F(LearnedFramesTest, LentPlanesGiveTheBytesOfPlanesNotLent) {
  struct Case {
    uint32_t depth, code;
  };
  for (const Case& c : {Case{8, 6}, Case{8, 10}, Case{12, 40}, Case{16, 6}}) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, transform " << c.code);
    const Picture p{96, 64, 3, c.depth, AlphaKind::None};
    const std::vector<uint32_t> samples = make_samples(p, 5);
    const Frame f = frame_of(samples, p);
    ModularFrameTestHooks hooks;
    hooks.forced_rct = c.code;
    const Encoded kept = encode(p, f, SpeedTier::Medium, 2, hooks);
    Image3 lent = image3_clone(f.planes);
    BitWriter w = BitWriter::codestream();
    CodestreamSettings settings = codestream_settings_default(0.0f);
    settings.lossless = true;
    settings.bit_depth_index = p.depth == 8 ? 0 : 3;
    settings.speed_tier = SpeedTier::Medium;
    write_size_header(p.width, p.height, w);
    write_lossless_image_header(settings, nullptr, std::nullopt, w);
    {
      ThreadPool pool = thread_pool_new(2);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      encode_modular_frame_lent(lent, nullptr, p.depth, false, 3, SpeedTier::Medium, DecodingSpeed::Slow, 1, false,
                                pool, *scratch, ModularFrameKind::plain(), true, true, w, hooks);
    }
    w.zero_pad_to_byte();
    EXPECT_TRUE(w.take_bytes() == kept.bytes);
    for (size_t ch = 0; ch < 3; ++ch) {
      ASSERT_EQ(lent.plane(ch).size(), f.planes.plane(ch).size()) << ch;
      EXPECT_TRUE(std::equal(f.planes.plane(ch).i32_span().begin(), f.planes.plane(ch).i32_span().end(),
                             lent.plane(ch).i32()))
          << ch;
    }
    if (c.depth == 8) {
      EXPECT_TRUE(decodes_to(kept.bytes, p, samples, "lent" + std::to_string(c.code)));
    }
  }
}

TEST_F(LearnedFramesTest, EveryWeightedPredictorPresetDecodes) {
  const Picture p{140, 48, 3, 8, AlphaKind::Varying};
  const std::vector<uint32_t> samples = make_samples(p, 5);
  const Frame f = frame_of(samples, p);
  for (uint32_t preset = 0; preset < WP_PARAM_PRESETS.size(); ++preset) {
    for (bool learned : {true, false}) {
      ModularFrameTestHooks hooks;
      hooks.forced_wp_preset = preset;
      hooks.skip_learned_trees = !learned;
      const std::string tag = "wp" + std::to_string(preset) + (learned ? "_learned" : "_flat");
      EXPECT_TRUE(decodes_to(encode(p, f, SpeedTier::Medium, 2, hooks).bytes, p, samples, tag));
    }
  }
}

// ---------------------------------------------------------------------------
// Per-group trees, forced by lowering the context limit.

TEST_F(LearnedFramesTest, PerGroupTreesDecode) {
  struct Case {
    Picture p;
    const char* tag;
  };
  for (const Case& c : {Case{{300, 64, 3, 8, AlphaKind::Constant, true}, "rgba_constant"},
                        Case{{270, 80, 1, 8, AlphaKind::None, true}, "grey"}}) {
    const std::vector<uint32_t> samples = make_samples(c.p, 9);
    const Frame f = frame_of(samples, c.p);
    const Encoded shared = encode(c.p, f, SpeedTier::Medium, 2, {});
    ModularFrameTestHooks hooks;
    hooks.local_trees = LocalTreeTestHook{1, true};
    const Encoded local = encode(c.p, f, SpeedTier::Medium, 2, hooks);
    const Encoded not_asked = encode(c.p, f, SpeedTier::Medium, 2, hooks, false);
    EXPECT_TRUE(local.bytes != shared.bytes) << c.tag << ": the per-group trees were not written";
    EXPECT_TRUE(not_asked.bytes == shared.bytes) << c.tag << ": per-group trees without being asked for";
    EXPECT_TRUE(decodes_to(local.bytes, c.p, samples, c.tag));
  }
}

// A grey picture whose gradient residual is +1 almost everywhere
// (v = x + y + x y), so that refined leaf offsets are not 0.
TEST_F(LearnedFramesTest, PerGroupTreesWithRefinedOffsetsDecode) {
  const Picture p{300, 64, 1, 16, AlphaKind::None};
  std::vector<uint32_t> samples(size_t(p.width) * p.height);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) samples[size_t(y) * p.width + x] = (x + y + x * y) & 0xFFFF;
  const Frame f = frame_of(samples, p);
  ModularFrameTestHooks hooks;
  hooks.local_trees = LocalTreeTestHook{1, true};
  const Encoded local = encode(p, f, SpeedTier::Medium, 2, hooks);
  EXPECT_TRUE(decodes_to(local.bytes, p, samples, "offsets"));
}

// A palette for the left group (six colours), none for the textured right one.
TEST_F(LearnedFramesTest, PerGroupPalettesUnderOneTreeDecode) {
  const Picture p{512, 48, 3, 8, AlphaKind::Varying};
  std::vector<uint32_t> samples = make_samples(p, 21);
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      const uint32_t k = ((x / 7) * 3 + (y / 5) * 5 + (x * y) % 3) % 6;
      for (uint32_t c = 0; c < 4; ++c) samples[(size_t(y) * p.width + x) * 4 + c] = (k * 41 + c * 90) % 256;
    }
  }
  const Frame f = frame_of(samples, p);
  ModularFrameTestHooks hooks;
  hooks.keep_local_palettes = true;
  const Encoded with = encode(p, f, SpeedTier::Medium, 2, hooks, true, false);
  EXPECT_TRUE(decodes_to(with.bytes, p, samples, "local_palettes"));
  // Left to itself the frame encoder keeps it too: it is the shortest here.
  EXPECT_TRUE(encode(p, f, SpeedTier::Medium, 2, {}, true, false).bytes == with.bytes);
}

// Local trees state their refined offsets in the tokens and in leaf_offsets.
TEST(LocalTrees, LeafOffsetsAgreeWithTheTokens) {
  const uint32_t w = 300, h = 64;
  std::vector<int32_t> plane(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) plane[size_t(y) * w + x] = int32_t(x + y + x * y);
  ChannelViewSet set;
  set.views = {ChannelView{2, plane.data(), plane.size(), 0, 0, w, h, 0}};
  set.constant = {0};
  const ModularGroupGrid grid = modular_group_grid_for_shift(w, h, 1);
  const std::vector<ChannelPlacement> placements = channel_placements(set, grid);
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  LocalTreeJob job;
  job.groups_per_row = grid.groups_x;
  job.group_size = grid.group_dim;
  job.num_lf_groups = static_cast<uint32_t>(grid.num_lf_groups);
  job.items = placements;
  job.views = &set;
  job.group_dimension = grid.group_dim;
  job.wp_allowed = true;
  job.histogram_buckets = 88;
  job.pool = &pool;
  const LearnedTree t = learn_local_tree(job, 0, *scratch);
  std::vector<uint32_t> from_offsets;
  for (int32_t o : t.leaf_offsets) from_offsets.push_back(zigzag_encode(o));
  EXPECT_EQ(offset_token_values(t), from_offsets);
  bool any_nonzero = false;
  for (uint32_t v : offset_token_values(t)) any_nonzero |= v != 0;
  EXPECT_TRUE(any_nonzero) << "the picture should give refined offsets";
}

// The three-context tree on the weighted predictor's error, one group and several.
TEST_F(LearnedFramesTest, ContextTreeCandidateDecodes) {
  for (const Picture& p : {Picture{256, 200, 3, 8, AlphaKind::Varying}, Picture{300, 180, 1, 8, AlphaKind::Constant}}) {
    const std::vector<uint32_t> samples = make_samples(p, 17);
    const Frame f = frame_of(samples, p);
    const AlphaPlane* alpha = f.alpha ? &*f.alpha : nullptr;
    const std::vector<uint32_t> predictors(p.channels + (alpha ? 1 : 0), 6);
    std::vector<uint32_t> chosen = predictors;
    if (p.alpha == AlphaKind::Constant) chosen.back() = 0;
    ContextTreeFrame frame;
    frame.planes = &f.planes;
    frame.alpha = alpha;
    frame.channels = p.channels;
    frame.predictors = chosen;
    frame.alpha_constant = p.alpha == AlphaKind::Constant;
    frame.alpha_value = 255;
    const ModularFrameKind kind = ModularFrameKind::plain();
    frame.kind = &kind;
    ThreadPool pool = thread_pool_new(2);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const std::optional<BitWriter> candidate = encode_context_tree_candidate(frame, pool, *scratch);
    ASSERT_TRUE(candidate.has_value()) << "textured pictures pay for the context tree";
    CodestreamSettings settings = codestream_settings_default(0.0f);
    settings.lossless = true;
    settings.grey = p.channels == 1;
    BitWriter w = BitWriter::codestream();
    write_size_header(p.width, p.height, w);
    write_lossless_image_header(settings, alpha, std::nullopt, w);
    bit_writer_append(w, *candidate);
    EXPECT_TRUE(decodes_to(w.take_bytes(), p, samples, "context_tree_" + std::to_string(p.channels)));
  }
}

// ---------------------------------------------------------------------------
// Trees in coded form

LearnedTree two_leaf_tree(int32_t low_offset, int32_t high_offset) {
  GrownTree g;
  MaTreeNode root;
  root.kind = MaTreeNode::SPLIT;
  root.property = 9;
  root.value = 4;
  root.first = 1;
  root.second = 2;
  MaTreeNode high;
  high.value = 6;
  high.first = static_cast<uint32_t>(high_offset);
  MaTreeNode low;
  low.value = 5;
  low.first = static_cast<uint32_t>(low_offset);
  g.nodes = {root, high, low};
  g.total_cost = 10.0;
  g.base_cost = 20.0;
  return encode_learned_tree_tokens(std::move(g), false, 1.0, 0.0);
}

TEST(ConstantChannelLeaf, NewRootSendsTheConstantClassToAZeroLeaf) {
  LearnedTree t = two_leaf_tree(0, 0);
  // Offsets refined after growth live in the tokens and leaf_offsets only.
  t.leaf_offsets = {-3, 2};
  size_t k = 0;
  for (TreeToken& tok : t.tokens)
    if (tok.context == TREE_CTX_OFFSET) tok.value = k++ == 0 ? 5 : 4;  // zigzag(-3), zigzag(2)

  const LearnedTree c = add_constant_channel_leaf(t, 3, 255);
  ASSERT_GE(c.tokens.size(), 2u);
  EXPECT_EQ(c.tokens[0], TreeToken(TREE_CTX_PROPERTY, 1));     // split on property 0
  EXPECT_EQ(c.tokens[1], TreeToken(TREE_CTX_SPLIT_VALUE, 4));  // zigzag(3 - 1)
  EXPECT_EQ(c.context_count, 3u);
  EXPECT_EQ(c.constant_leaf, 1u);
  EXPECT_EQ(c.constant_leaf_context, 0u);
  EXPECT_EQ(c.leaf_offsets, (std::vector<int32_t>{255, -3, 2}));
  EXPECT_EQ(offset_token_values(c), (std::vector<uint32_t>{510, 5, 4}));
  // Every leaf node carries the offset its context codes.
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    if (c.nodes[i].kind == MaTreeNode::LEAF) {
      EXPECT_EQ(static_cast<int32_t>(c.nodes[i].first), c.leaf_offsets[c.leaf_contexts[i]]);
    }
  }
  EXPECT_THROW(add_constant_channel_leaf(c, 4, 0), InternalError);
  EXPECT_THROW(add_constant_channel_leaf(t, 0, 0), InternalError);
}

TEST(LearnedTreeOutput, RefinedOffsetsReachTokensNodesAndLeafOffsets) {
  // Residual +2 everywhere: the refined offset of the leaf is 2.
  TreeSampleSet s;
  for (int i = 0; i < 400; ++i) {
    PropertyRow p{};
    p[9] = i % 10;
    TokenRow tok{};
    tok.fill(4);  // zigzag(2)
    push_sample(s, p, tok, 0);
  }
  GrownTree g;
  MaTreeNode root;
  root.kind = MaTreeNode::SPLIT;
  root.property = 9;
  root.value = 4;
  root.first = 1;
  root.second = 2;
  MaTreeNode leaf;
  leaf.value = 5;
  g.nodes = {root, leaf, leaf};
  g.total_cost = 10.0;
  g.base_cost = 1e6;
  ThreadPool pool = thread_pool_new(1);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::optional<LearnedTree> t = learned_tree_output(std::move(g), &s, false, 1.0, 0.0, pool, 1, *scratch);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->leaf_offsets, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(offset_token_values(*t), (std::vector<uint32_t>{4, 4}));
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(static_cast<int32_t>(t->nodes[i].first), 2);
}

// ---------------------------------------------------------------------------
// Section forms and channel placement

TEST(ChannelLessSections, OneByteWithDefaultParametersAndSevenWithOthers) {
  BitWriter lf, hf, lf_custom;
  write_channel_less_lf_group_section(WP_DEFAULT_PARAMS, lf);
  write_channel_less_hf_global_section(WP_DEFAULT_PARAMS, hf);
  write_channel_less_lf_group_section(WP_PARAM_PRESETS[1], lf_custom);
  EXPECT_EQ(lf.take_bytes(), (std::vector<uint8_t>{0x03}));  // 1, default WP, nb_transforms 0
  EXPECT_EQ(hf.take_bytes(), (std::vector<uint8_t>{0x03}));  // 1, default WP
  EXPECT_EQ(lf_custom.total, 56u);                           // 1 + 52 + 2 bits, padded
}

TEST(ChannelPlacement, GroupChannelsFollowTheGlobalOnes) {
  std::vector<int32_t> big(600 * 300), small(100 * 3);
  ChannelView large{2, big.data(), big.size(), 0, 0, 600, 300, 0};
  ChannelView table{2, small.data(), small.size(), 0, 0, 100, 3, 1};
  ChannelViewSet ok;
  ok.views = {table, large};
  const ModularGroupGrid grid = modular_group_grid_for_shift(600, 300, 1);
  const std::vector<ChannelPlacement> p = channel_placements(ok, grid);
  EXPECT_EQ(p[0].global, 1);
  EXPECT_EQ(p[1].global, 0);
  EXPECT_EQ(p[1].class_index, 0u);
  ChannelViewSet bad;
  bad.views = {large, table};
  EXPECT_THROW(channel_placements(bad, grid), InternalError);
}

}  // namespace
}  // namespace trovex
