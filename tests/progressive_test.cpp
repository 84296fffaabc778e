// Progressive (squeezed) lossless frames, decoded by djxl: one-group and
// several-group frames of RGB and RGBA images at 8 and 16 bits, including
// sizes whose squeeze regions are odd (2049 x 257) and images one pixel wide
// or tall; identical bytes for any thread count; partial decoding of a
// truncated file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "codestream.h"
#include "external_tools.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/encoder.h"
#include "cell_layer.h"
#include "lossless/predictor/predictors.h"
#include "lossless/squeeze/frame.h"
#include "ma_tree.h"
#include "squeeze.h"
#include "thread_pool.h"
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

using test_tools::hash32;

struct Layout {
  uint32_t channels;  // 3 RGB, 4 RGBA
  uint32_t depth;     // 8 or 16
};

// Interleaved samples: smooth ramps, noise and hard edges at the extremes.
std::vector<uint16_t> make_samples(uint32_t w, uint32_t h, const Layout& l, uint32_t seed) {
  const uint32_t maxval = l.depth == 16 ? 65535 : 255;
  std::vector<uint16_t> s(size_t(w) * h * l.channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < l.channels; ++c) {
        const uint32_t r = hash32(seed * 7919u + (y * w + x) * 4 + c);
        uint32_t v;
        switch ((x / 37 + y / 23 + c) % 4) {
          case 0: v = (x * (3 + 5 * c) + y * (7 + c)) * (maxval / 255); break;
          case 1: v = r; break;
          case 2: v = (r & 1) ? maxval : 0; break;
          default: v = maxval - ((x * 11 + y * 13) * (maxval / 255)) % (maxval + 1); break;
        }
        s[(size_t(y) * w + x) * l.channels + c] = uint16_t(v % (maxval + 1));
      }
    }
  }
  return s;
}

// A complete codestream whose one frame is the progressive frame of the
// samples, built the way the lossless driver builds its files.
std::vector<uint8_t> encode_progressive(const std::vector<uint16_t>& s, uint32_t w, uint32_t h, const Layout& l,
                                        SpeedTier tier, uint64_t threads) {
  Image3 planes(ImagePlane(w, h), ImagePlane(w, h), ImagePlane(w, h));
  for (uint32_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < size_t(w) * h; ++i) planes.plane(c).i32()[i] = s[i * l.channels + c];
  }
  ycocg_r_forward(planes);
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
  const AlphaPlane* alpha_ptr = alpha ? &*alpha : nullptr;
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.progressive = true;
  settings.num_threads = threads;
  settings.bit_depth_index = l.depth == 8 ? 0 : 3;
  settings.speed_tier = tier;

  BitWriter writer = BitWriter::codestream();
  write_size_header(w, h, writer);
  write_lossless_image_header(settings, alpha_ptr, std::nullopt, writer);
  const uint32_t min_symbol = modular_min_symbol(lossless_frame_bit_depth(l.depth, alpha_ptr));
  {
    ThreadPool pool = thread_pool_new(threads, make_worker_scratch);
    std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
    const ModularGroupGrid grid = modular_group_grid(w, h);
    if (grid.num_groups == 1) {
      encode_single_group_squeeze_frame(planes, alpha_ptr, w, h, min_symbol, gradient_row_kernel(), tier, true,
                                        ModularFrameKind::plain(), 1, pool, *scratch, writer);
    } else {
      const uint64_t lfx = (w + 2047) / 2048;
      const uint64_t lfy = (h + 2047) / 2048;
      encode_squeeze_path(planes, alpha_ptr, w, h, min_symbol, grid.groups_x, grid.groups_y, lfx, lfy, lfx * lfy,
                          grid.num_groups, gradient_row_kernel(), tier, true, ModularFrameKind::plain(), 1, pool,
                          *scratch, writer);
    }
    thread_pool_drop(pool);
  }
  EncodeResult r = finish_codestream(writer.take_bytes(), settings, alpha_ptr);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.bytes() : std::vector<uint8_t>{};
}

class ProgressiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_progressive");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  ::testing::AssertionResult decode(const std::vector<uint8_t>& bytes, const std::string& name, uint32_t channels,
                                    uint32_t depth, Pnm& out, const std::string& extra = "") {
    const fs::path jxl = dir_ / (name + ".jxl");
    const fs::path pnm = dir_ / (name + pnm_extension(channels));
    write_file(jxl, bytes);
    const std::string cmd = "djxl " + quoted(jxl) + " " + quoted(pnm) + " --bits_per_sample=" +
                            std::to_string(depth) + " --num_threads=1 --quiet " + extra + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return ::testing::AssertionFailure() << "djxl rejected " << name;
    if (!read_pnm(pnm, out)) return ::testing::AssertionFailure() << "unreadable decoder output for " << name;
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
};

struct Case {
  uint32_t w, h;
  Layout layout;
  SpeedTier tier;
};

class ProgressiveRoundTrip : public ProgressiveTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ProgressiveRoundTrip, DecodesBitExactly) {
  const Case c = GetParam();
  const std::vector<uint16_t> s = make_samples(c.w, c.h, c.layout, c.w * 31 + c.h);
  const std::vector<uint8_t> bytes = encode_progressive(s, c.w, c.h, c.layout, c.tier, 4);
  Pnm d;
  ASSERT_TRUE(decode(bytes, "case", c.layout.channels, c.layout.depth, d));
  ASSERT_EQ(d.width, c.w);
  ASSERT_EQ(d.height, c.h);
  ASSERT_EQ(d.channels, c.layout.channels);
  ASSERT_EQ(d.samples.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    ASSERT_EQ(d.samples[i], s[i]) << "sample " << i << " of " << c.w << "x" << c.h;
  }
}

constexpr Layout RGB8{3, 8}, RGBA8{4, 8}, RGB16{3, 16}, RGBA16{4, 16};

INSTANTIATE_TEST_SUITE_P(
    Sizes, ProgressiveRoundTrip,
    ::testing::Values(
        // One group: no squeeze step at all (at most 8 x 8), one step each way,
        // a pyramid, the largest single group, one pixel wide and tall.
        Case{1, 1, RGB8, SpeedTier::Fast}, Case{5, 8, RGBA16, SpeedTier::Fast}, Case{9, 9, RGB8, SpeedTier::Medium},
        Case{100, 30, RGB16, SpeedTier::Fast}, Case{256, 256, RGBA8, SpeedTier::Medium},
        Case{1, 200, RGBA8, SpeedTier::Fast}, Case{200, 1, RGB16, SpeedTier::Medium},
        // Several groups: one pixel wide or tall, groups of every edge size,
        // LF groups with odd squeezed regions (2049 x 257), 16-bit alpha.
        Case{1, 600, RGB8, SpeedTier::Fast}, Case{600, 1, RGBA16, SpeedTier::Medium},
        Case{257, 257, RGBA8, SpeedTier::Fast}, Case{600, 300, RGBA16, SpeedTier::Medium},
        Case{2049, 257, RGB8, SpeedTier::Medium}, Case{2049, 257, RGBA16, SpeedTier::Fast},
        Case{2100, 9, RGB16, SpeedTier::Fast}, Case{65, 2100, RGBA8, SpeedTier::Medium},
        // So tall that the full default list would squeeze rows 512 times
        // while columns stay whole: a group could not hold those channels.
        Case{1, 262145, RGB8, SpeedTier::Fast}));

TEST_F(ProgressiveTest, ThreadCountDoesNotChangeTheBytes) {
  struct Size {
    uint32_t w, h;
    Layout layout;
  };
  for (const Size& z : {Size{200, 120, RGBA8}, Size{520, 270, RGBA16}}) {
    const std::vector<uint16_t> s = make_samples(z.w, z.h, z.layout, 5);
    // Medium: the predictor search per channel and the pooled LZ77 search.
    const std::vector<uint8_t> one = encode_progressive(s, z.w, z.h, z.layout, SpeedTier::Medium, 1);
    EXPECT_EQ(encode_progressive(s, z.w, z.h, z.layout, SpeedTier::Medium, 2), one) << z.w << "x" << z.h;
    EXPECT_EQ(encode_progressive(s, z.w, z.h, z.layout, SpeedTier::Medium, 8), one) << z.w << "x" << z.h;
  }
}

// djxl decodes a truncated several-group progressive file as a coarser
// image when every section up to the groups is complete: the groups that
// are missing are filled from the squeezed averages. (It does not decode a
// truncated one-section file.)
TEST_F(ProgressiveTest, TruncatedFileDecodesAsACoarserImage) {
  const uint32_t w = 600, h = 400;
  const Layout l = RGB8;
  std::vector<uint16_t> s(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        s[(size_t(y) * w + x) * 3 + c] = uint16_t((x * (c + 1) / 3 + y / 2 + (hash32(y * w + x + c) & 7)) % 256);
      }
    }
  }
  const std::vector<uint8_t> full = encode_progressive(s, w, h, l, SpeedTier::Fast, 2);
  // The finest residuals (half of all samples) live in the group sections at
  // the end of the file: cutting 10 % removes part of them only.
  const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() * 9 / 10));
  Pnm strict;
  EXPECT_FALSE(decode(cut, "strict", 3, 8, strict));
  Pnm d;
  ASSERT_TRUE(decode(cut, "partial", 3, 8, d, "--allow_partial_files"));
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  ASSERT_EQ(d.samples.size(), s.size());
  uint64_t differing = 0;
  uint64_t error = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    differing += d.samples[i] != s[i];
    error += uint64_t(std::abs(int(d.samples[i]) - int(s[i])));
  }
  EXPECT_GT(differing, 0u) << "the cut file should lack some detail";
  EXPECT_LT(double(error) / double(s.size()), 6.0) << "the missing detail is small on a smooth image";
}

// ---------------------------------------------------------------------------
// Through trovexenc --lossless --progressive: sample images and generated
// PNGs (made by djxl from a progressive file of the functions above).

struct CliCase {
  const char* name;  // a file of tests/data, or "WxH" generated
  uint32_t w, h;
  Layout layout;
  const char* speed;
  bool compare_threads;  // also encode with 8 threads and compare the bytes
};

class ProgressiveCli : public ProgressiveTest, public ::testing::WithParamInterface<CliCase> {
 protected:
  ::testing::AssertionResult run_trovexenc(const fs::path& png, const fs::path& jxl, uint32_t threads,
                                           const std::string& speed) {
    const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --progressive --speed=" + speed +
                            " --num_threads=" + std::to_string(threads) + " " + quoted(png) + " " + quoted(jxl) +
                            " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return ::testing::AssertionFailure() << "trovexenc failed on " << png;
    return ::testing::AssertionSuccess();
  }
};

TEST_P(ProgressiveCli, DecodesBitExactlyWhateverTheThreadCount) {
  const CliCase c = GetParam();
  fs::path png = fs::path(TROVEX_TEST_DATA) / c.name;
  Pnm truth;
  if (!fs::exists(png)) {
    // A PNG of generated samples: djxl writes it from a file whose pixels
    // are known.
    const std::vector<uint16_t> s = make_samples(c.w, c.h, c.layout, 11);
    const fs::path src = dir_ / "source.jxl";
    write_file(src, encode_progressive(s, c.w, c.h, c.layout, SpeedTier::Fast, 2));
    png = dir_ / "source.png";
    ASSERT_EQ(std::system(("djxl " + quoted(src) + " " + quoted(png) + " --quiet > /dev/null 2>&1").c_str()), 0);
    truth.width = c.w;
    truth.height = c.h;
    truth.channels = c.layout.channels;
    truth.samples = s;
  } else {
    // The sample image's pixels, as the reference encoder's lossless file holds them.
    if (std::system("cjxl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "cjxl is not installed";
    const fs::path ref = dir_ / "ref.jxl";
    ASSERT_EQ(std::system(("cjxl " + quoted(png) + " " + quoted(ref) + " -d 0 -e 1 --quiet > /dev/null 2>&1").c_str()),
              0);
    ASSERT_TRUE(decode(read_file(ref), "ref", c.layout.channels, c.layout.depth, truth));
  }
  const fs::path one = dir_ / "t1.jxl";
  ASSERT_TRUE(run_trovexenc(png, one, 1, c.speed));
  const std::vector<uint8_t> bytes = read_file(one);
  Pnm d;
  ASSERT_TRUE(decode(bytes, "out", c.layout.channels, c.layout.depth, d));
  ASSERT_EQ(d.width, truth.width);
  ASSERT_EQ(d.height, truth.height);
  EXPECT_TRUE(d.samples == truth.samples) << c.name;
  if (c.compare_threads && c.w > 256) {
    // Squeezed, not flat: without its last tenth the file still decodes to
    // the whole image, only a little less sharp (a flat frame would lose the
    // last groups' pixels outright).
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 9 / 10));
    Pnm partial;
    ASSERT_TRUE(decode(cut, "cut", c.layout.channels, c.layout.depth, partial, "--allow_partial_files"));
    ASSERT_EQ(partial.samples.size(), truth.samples.size());
    uint64_t error = 0;
    for (size_t i = 0; i < truth.samples.size(); ++i) {
      error += uint64_t(std::abs(int(partial.samples[i]) - int(truth.samples[i])));
    }
    EXPECT_LT(double(error) / double(truth.samples.size()), 4.0) << c.name;
  }
  if (c.compare_threads) {
    const fs::path eight = dir_ / "t8.jxl";
    ASSERT_TRUE(run_trovexenc(png, eight, 8, c.speed));
    EXPECT_TRUE(read_file(eight) == bytes) << c.name << ": 1 and 8 threads give different files";
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ProgressiveCli,
                         ::testing::Values(CliCase{"coffee.png", 600, 400, RGB8, "fast", true},
                                           CliCase{"logo.png", 500, 500, RGBA8, "medium", true},
                                           CliCase{"rgb16_plasma.png", 256, 192, RGB16, "fast", false},
                                           CliCase{"2049x257", 2049, 257, RGBA8, "fast", false},
                                           CliCase{"1x700", 1, 700, RGB16, "medium", false},
                                           CliCase{"300x1", 300, 1, RGBA16, "fast", false}),
                         [](const ::testing::TestParamInfo<CliCase>& info) {
                           std::string n = info.param.name;
                           n = n.substr(0, n.find('.'));
                           return "i" + n;
                         });

// A decoder's walk of a tree in token form: the leaf reached by a sample of
// stream `stream_id` in its channel `index` (no other property is split on).
struct LeafReached {
  uint32_t predictor = 0;
  uint32_t context = 0;
};
LeafReached walk_tree(const std::vector<TreeToken>& tokens, uint32_t index, uint32_t stream_id) {
  struct Node {
    bool leaf = false;
    uint32_t property = 0;
    int32_t value = 0;
    uint32_t predictor = 0;
    uint32_t context = 0;
    size_t greater = 0;
  };
  std::vector<Node> nodes;
  size_t pos = 0;
  auto take = [&](uint32_t ctx) {
    EXPECT_LT(pos, tokens.size());
    EXPECT_EQ(tokens[pos].context, ctx);
    return tokens[pos++].value;
  };
  // Breadth first: every split adds two nodes to read (greater, then the other).
  size_t to_read = 1;
  uint32_t leaves = 0;
  for (size_t i = 0; i < to_read && pos < tokens.size(); ++i) {
    Node n;
    const uint32_t p = take(TREE_CTX_PROPERTY);
    if (p == 0) {
      n.leaf = true;
      n.predictor = take(TREE_CTX_PREDICTOR);
      EXPECT_EQ(take(TREE_CTX_OFFSET), 0u);
      EXPECT_EQ(take(TREE_CTX_MUL_LOG), 0u);
      EXPECT_EQ(take(TREE_CTX_MUL_BITS), 0u);
      n.context = leaves++;
    } else {
      n.property = p - 1;
      const uint32_t z = take(TREE_CTX_SPLIT_VALUE);
      n.value = static_cast<int32_t>(z >> 1) ^ -static_cast<int32_t>(z & 1);
      n.greater = to_read;
      to_read += 2;
    }
    nodes.push_back(n);
  }
  EXPECT_EQ(pos, tokens.size());
  size_t at = 0;
  while (at < nodes.size() && !nodes[at].leaf) {
    const Node& n = nodes[at];
    EXPECT_TRUE(n.property == 0 || n.property == 1) << "split on property " << n.property;
    const int64_t v = n.property == 0 ? index : stream_id;
    at = v > n.value ? n.greater : n.greater + 1;
  }
  EXPECT_LT(at, nodes.size());
  return at < nodes.size() ? LeafReached{nodes[at].predictor, nodes[at].context} : LeafReached{};
}

struct PlanCase {
  uint64_t w, h;
  uint32_t channels;
};

class ProgressiveTreePlan : public ::testing::TestWithParam<PlanCase> {};

// Every channel of every stream must reach, by its index in the stream and
// the stream id, a leaf carrying that channel's own predictor, and be coded in
// that leaf's context. Predictors differ from channel to channel (cycling
// through all of them), so a stream whose k-th channel borrowed channel k's
// choice, or an edge stream that lost a channel and shifted the rest, fails.
TEST_P(ProgressiveTreePlan, EachStreamChannelReachesItsOwnPredictor) {
  const PlanCase c = GetParam();
  std::vector<ModularChannel> image(c.channels);
  for (ModularChannel& ch : image) {
    ch.width = c.w;
    ch.height = c.h;
    ch.samples.assign(c.w * c.h, 0);
  }
  for (const SqueezeParams& step : progressive_squeeze_steps(c.w, c.h, c.channels)) squeeze_step(image, step);
  const size_t global_count = squeeze_global_channel_count(image, 256);
  std::vector<uint32_t> predictors(image.size());
  for (size_t i = 0; i < predictors.size(); ++i) predictors[i] = static_cast<uint32_t>((i * 5 + 1) % 14);
  const uint64_t gx = (c.w + 255) / 256, gy = (c.h + 255) / 256;
  const uint64_t lx = (c.w + 2047) / 2048, ly = (c.h + 2047) / 2048;
  const SqueezeTreePlan plan = plan_squeeze_streams(image, global_count, predictors, lx, ly, gx, gy);
  ASSERT_EQ(plan.streams.size(), 1 + lx * ly + gx * gy);

  std::vector<uint32_t> seen(image.size(), 0);
  std::vector<std::vector<uint32_t>> group_lists;
  for (const SqueezeStreamPlan& s : plan.streams) {
    ASSERT_EQ(s.contexts.size(), s.channels.size());
    if (&s - plan.streams.data() > static_cast<std::ptrdiff_t>(lx * ly)) group_lists.push_back(s.channels);
    for (size_t k = 0; k < s.channels.size(); ++k) {
      const uint32_t i = s.channels[k];
      ASSERT_LT(i, image.size());
      ++seen[i];
      const LeafReached leaf = walk_tree(plan.tree, static_cast<uint32_t>(k), s.stream_id);
      EXPECT_EQ(leaf.predictor, predictors[i]) << "stream " << s.stream_id << " channel " << k;
      EXPECT_EQ(leaf.context, s.contexts[k]) << "stream " << s.stream_id << " channel " << k;
      EXPECT_LT(leaf.context, plan.num_contexts);
    }
  }
  for (size_t i = 0; i < image.size(); ++i) EXPECT_GE(seen[i], 1u) << "channel " << i << " in no stream";
  // One column or row past a group edge leaves some residuals without samples
  // in the edge groups: their lists differ from the inner groups' lists.
  std::sort(group_lists.begin(), group_lists.end());
  const auto distinct = std::unique(group_lists.begin(), group_lists.end()) - group_lists.begin();
  if ((c.w > 256 && c.w % 256 == 1) || (c.h > 256 && c.h % 256 == 1)) {
    EXPECT_GE(distinct, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProgressiveTreePlan,
                         ::testing::Values(PlanCase{512, 512, 3}, PlanCase{257, 257, 4}, PlanCase{600, 300, 4},
                                           PlanCase{2049, 257, 3}, PlanCase{65, 2100, 4}, PlanCase{1, 600, 3}));

}  // namespace
}  // namespace trovex
