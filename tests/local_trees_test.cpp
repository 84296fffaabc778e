// Per-group trees: every group learns its own tree and is written as a group
// section with that tree. A frame built from such sections is decoded by
// djxl and must give back the samples exactly, which needs the refined leaf
// offsets in the tree tokens and in the coder's offsets alike.
#include "lossless/ma_local.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "entropy/write.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "lossless/predictor/predictors.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

constexpr uint64_t W = 300, H = 200, GROUP = 128;  // 3 x 2 groups of 128

// Three 32-bit planes: sparse binary noise (its best coding is the Zero
// predictor with offset 1 where most samples are 1), a smooth ramp, and the
// ramp plus noise.
struct Frame {
  std::vector<std::vector<int32_t>> planes;
  ChannelViewSet set;
  std::vector<ChannelPlacement> items;
};

Frame make_frame() {
  Frame f;
  std::mt19937 rng(11);
  f.planes.assign(3, std::vector<int32_t>(W * H));
  for (uint64_t y = 0; y < H; ++y) {
    for (uint64_t x = 0; x < W; ++x) {
      f.planes[0][y * W + x] = rng() % 10 < 7 ? 1 : 0;
      f.planes[1][y * W + x] = static_cast<int32_t>((x + 2 * y) / 3);
      f.planes[2][y * W + x] = static_cast<int32_t>((x * y / 64) % 200 + rng() % 3);
    }
  }
  for (size_t c = 0; c < 3; ++c) {
    ChannelView v;
    v.kind = 2;
    v.samples = f.planes[c].data();
    v.length = W * H;
    v.width = W;
    v.height = H;
    f.set.views.push_back(v);
  }
  for (size_t c = 0; c < 3; ++c) f.items.push_back({c, static_cast<uint32_t>(c), 0});
  return f;
}

LocalTreeJob tree_job(const Frame& f, ThreadPool& pool) {
  LocalTreeJob job;
  job.groups_per_row = 3;
  job.group_size = GROUP;
  job.num_lf_groups = 1;
  job.items = f.items;
  job.views = &f.set;
  job.group_dimension = GROUP;
  job.wp_allowed = true;
  job.pool = &pool;
  return job;
}

uint32_t zigzag(int32_t v) { return zigzag_encode(v); }

TEST(LocalTrees, RefinedOffsetsReachTokensNodesAndCoder) {
  const Frame f = make_frame();
  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  const LocalTreeJob job = tree_job(f, pool);
  bool nonzero = false;
  for (size_t g = 0; g < 6; ++g) {
    const LearnedTree t = learn_local_tree(job, g, *scratch);
    ASSERT_EQ(t.leaf_offsets.size(), t.context_count);
    size_t k = 0;
    for (const TreeToken& tok : t.tokens) {
      if (tok.context != TREE_CTX_OFFSET) continue;
      ASSERT_LT(k, t.leaf_offsets.size());
      EXPECT_EQ(tok.value, zigzag(t.leaf_offsets[k])) << "group " << g << " context " << k;
      nonzero |= t.leaf_offsets[k] != 0;
      ++k;
    }
    EXPECT_EQ(k, t.context_count);
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      if (t.nodes[i].kind != MaTreeNode::LEAF) continue;
      EXPECT_EQ(static_cast<int32_t>(t.nodes[i].first), t.leaf_offsets[t.leaf_contexts[i]]);
    }
  }
  // The binary noise plane makes offset 1 pay somewhere.
  EXPECT_TRUE(nonzero);
}

TEST(LocalTrees, FewSamplesGiveOneLeaf) {
  // A frame of 20 x 20 pixels per channel: at most 511 samples per group.
  std::vector<int32_t> small(20 * 20);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<int32_t>(i % 7);
  ChannelViewSet set;
  ChannelView v;
  v.kind = 2;
  v.samples = small.data();
  v.length = small.size();
  v.width = v.height = 20;
  set.views = {v};
  const std::vector<ChannelPlacement> items = {{0, 0, 0}};
  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  LocalTreeJob job;
  job.groups_per_row = 1;
  job.group_size = GROUP;
  job.items = items;
  job.views = &set;
  job.group_dimension = GROUP;
  job.pool = &pool;
  const LearnedTree t = learn_local_tree(job, 0, *scratch);
  EXPECT_EQ(t.context_count, 1u);
  EXPECT_EQ(t.nodes.size(), 1u);
}

// A group keeps its sample rows in the narrowest form its samples' bounds
// allow. The group at (0, 128), 128 x 72, sampled at stride 3, never samples
// its last pixel, which is no other pixel's neighbour either: a far value
// there widens the rows' form (16 bits, 20, 32) and leaves the tree as it is,
// with the frame's three channels (reference properties) and with the last
// one alone (short rows).
TEST(LocalTrees, TreeDoesNotDependOnTheFormOfTheRows) {
  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  for (const size_t channels : {3u, 1u}) {
    Frame f = make_frame();
    if (channels == 1) {  // the ramp plus noise alone
      f.set.views = {f.set.views[2]};
      f.items = {{0, 0, 0}};
    }
    LocalTreeJob job = tree_job(f, pool);
    job.sample_budget = 3400 * channels;  // 128 x 72 samples a channel: stride 3
    const size_t g = 3;
    const LearnedTree packed = learn_local_tree(job, g, *scratch);
    ASSERT_GT(packed.nodes.size(), 1u) << channels;
    int32_t& last = f.planes[2][(H - 1) * W + 127];
    for (const int32_t far : {5000, 40000, 1 << 21, -(1 << 21)}) {
      last = far;
      const LearnedTree t = learn_local_tree(job, g, *scratch);
      ASSERT_EQ(t.nodes.size(), packed.nodes.size()) << channels << " " << far;
      for (size_t i = 0; i < t.nodes.size(); ++i) {
        EXPECT_EQ(t.nodes[i].kind, packed.nodes[i].kind);
        EXPECT_EQ(t.nodes[i].property, packed.nodes[i].property);
        EXPECT_EQ(t.nodes[i].value, packed.nodes[i].value);
        EXPECT_EQ(t.nodes[i].first, packed.nodes[i].first);
        EXPECT_EQ(t.nodes[i].second, packed.nodes[i].second);
      }
      ASSERT_EQ(t.tokens.size(), packed.tokens.size());
      for (size_t i = 0; i < t.tokens.size(); ++i) {
        EXPECT_EQ(t.tokens[i].context, packed.tokens[i].context);
        EXPECT_EQ(t.tokens[i].value, packed.tokens[i].value);
      }
      EXPECT_EQ(t.leaf_offsets, packed.leaf_offsets) << channels << " " << far;
    }
  }
}

// Writes the frame as the per-group tree layout does: LfGlobal with a
// channel-less global stream, LfGroup and HfGlobal, the group sections.
std::vector<uint8_t> local_tree_codestream(const Frame& f, const std::vector<LearnedTree>& trees) {
  auto scratch = worker_scratch_new(false);
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  BitWriter w = BitWriter::codestream();
  write_size_header(W, H, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);
  write_modular_frame_header(false, ModularFrameKind::plain(), 0, 1, w);

  std::vector<BitWriter> sections(2 + 1 + 6);
  BitWriter& global = sections[0];
  global.write_bits(1, 1);  // all-default LF dequantisation
  global.write_bits(1, 0);  // no global tree
  global.write_bits(1, 0);  // the global stream has its own tree
  write_wp_header(WP_DEFAULT_PARAMS, global);
  write_optional_rct_transform(3, 0, global);
  const std::vector<Token> zero = {Token(0, 0)};
  const EntropyCode code = build_modular_stream_code(zero, 1, *scratch);
  write_gradient_leaf_tree(code, *scratch, global);
  global.zero_pad_to_byte();
  for (BitWriter* s : {&sections[1], &sections[2]}) {
    s->write_bits(1, 1);
    write_wp_header(WP_DEFAULT_PARAMS, *s);
    if (s == &sections[1]) s->write_bits(2, 0);
    s->zero_pad_to_byte();
  }
  BufferPool<Lz77MatchTable> tables(std::vector<Lz77MatchTable>(1));
  LocalGroupJob job;
  job.groups_per_row = 3;
  job.group_size = GROUP;
  job.num_lf_groups = 1;
  job.items = f.items;
  job.views = &f.set;
  job.trees = trees;
  job.wp_allowed = true;
  job.tier = SpeedTier::Medium;
  job.histogram_buckets = 64;
  job.run_cost_ratio = 1.01;
  job.tables = &tables;
  for (size_t g = 0; g < 6; ++g) sections[3 + g] = encode_group_local_tree(job, g, *scratch);

  w.write_bits(1, 0);  // no permutation
  w.zero_pad_to_byte();
  for (const BitWriter& s : sections) write_count_u32(s.total / 8, w);
  w.zero_pad_to_byte();
  concat_sections(w, sections);
  return w.take_bytes();
}

TEST(LocalTrees, FrameOfLocalTreeSectionsDecodesExactly) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const Frame f = make_frame();
  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  const LocalTreeJob tjob = tree_job(f, pool);
  std::vector<LearnedTree> trees;
  for (size_t g = 0; g < 6; ++g) trees.push_back(learn_local_tree(tjob, g, *scratch));
  const std::vector<uint8_t> bytes = local_tree_codestream(f, trees);

  const test_tools::ScratchDir dir("trovex_local_trees");
  test_tools::write_file(dir / "frame.jxl", bytes);
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "frame.jxl", dir / "frame.ppm", 8));
  test_tools::Pnm pnm;
  ASSERT_TRUE(test_tools::read_pnm(dir / "frame.ppm", pnm));
  ASSERT_EQ(pnm.width, W);
  ASSERT_EQ(pnm.height, H);
  for (uint64_t i = 0; i < W * H; ++i)
    for (size_t c = 0; c < 3; ++c)
      ASSERT_EQ(pnm.samples[3 * i + c], f.planes[c][i]) << "pixel " << i << " channel " << c;
}

TEST(LocalTrees, GroupWithItsOwnPaletteStatesItInItsHeader) {
  Frame f = make_frame();
  // Group 4 codes two channels of its own (a colour table of 1 x 3 and an
  // index channel of the group's size), announced as a 3-channel palette of
  // 3 colours.
  const uint64_t gw = W - 128, gh = H - 128;  // group 4 is at (128, 128), 128 x 72
  (void)gw;
  std::vector<int32_t> meta = {10, 20, 30};
  std::vector<int32_t> index(128 * gh);
  for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<int32_t>(i % 3);
  ChannelView mv, iv;
  mv.kind = iv.kind = 2;
  mv.samples = meta.data();
  mv.length = 3;
  mv.width = 3;
  mv.height = 1;
  mv.colour_table = 1;
  iv.samples = index.data();
  iv.length = index.size();
  iv.width = 128;
  iv.height = gh;
  f.set.group_overrides.resize(5);
  f.set.group_overrides[4].channels = std::vector<ChannelView>{mv, iv};
  f.set.group_overrides[4].palette_channels = 3;
  f.set.group_overrides[4].palette_colours = 3;

  ThreadPool pool;
  auto scratch = worker_scratch_new(false);
  const LocalTreeJob tjob = tree_job(f, pool);
  std::vector<LearnedTree> trees;
  for (size_t g = 0; g < 6; ++g) trees.push_back(learn_local_tree(tjob, g, *scratch));
  BufferPool<Lz77MatchTable> tables(std::vector<Lz77MatchTable>(1));
  LocalGroupJob job;
  job.groups_per_row = 3;
  job.group_size = GROUP;
  job.num_lf_groups = 1;
  job.items = f.items;
  job.views = &f.set;
  job.trees = trees;
  job.wp_allowed = true;
  job.tier = SpeedTier::Medium;
  job.tables = &tables;

  // Expected openings: 0 (own tree), 1 (default WP), then the transforms.
  auto opening = [](bool palette) {
    BitWriter b;
    b.write_bits(1, 0);
    write_wp_header(WP_DEFAULT_PARAMS, b);
    if (palette) {
      write_palette_transform(3, 3, b);
    } else {
      b.write_bits(2, 0);
    }
    return b;
  };
  for (size_t g : {3u, 4u}) {
    BitWriter section = encode_group_local_tree(job, g, *scratch);
    BitWriter expected = opening(g == 4);
    const uint64_t n = expected.total;
    const std::vector<uint8_t> got = section.take_bytes();
    const std::vector<uint8_t> want = expected.take_bytes();
    for (uint64_t bit = 0; bit < n; ++bit)
      ASSERT_EQ((got[bit / 8] >> (bit % 8)) & 1, (want[bit / 8] >> (bit % 8)) & 1) << "group " << g << " bit " << bit;
  }
}

}  // namespace
}  // namespace trovex
