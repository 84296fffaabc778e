// Unit tests of the modular frame pieces: fixed trees and tree tokens, the
// frame header, transform descriptors, group header fields, the flat frame's
// sections and table of contents, and the small stream codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "external_tools.h"
#include "check.h"
#include "codestream.h"
#include "entropy/builder.h"
#include "entropy/huffman_tree.h"
#include "entropy/write.h"
#include "frame/modular.h"
#include "image.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "cell_layer.h"
#include "lossless/predictor/predictors.h"
#include "lossless/tree.h"
#include "ma_tree.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Reads bits least-significant first, as the decoder does.
struct BitReader {
  // Filled once by the constructor; reads go through at(), so running past the end throws instead
  // of yielding stray bits.
  std::vector<uint8_t> bytes;
  // A bit index, not a byte index. Tests also assign it directly to jump over a frame header or a
  // whole section.
  uint64_t pos = 0;

  // Takes the writer by value and drains it, so a test that still needs the length must copy total
  // before moving its writer in.
  explicit BitReader(BitWriter w) : bytes(w.take_bytes()) {}
  // The first bit read lands in bit 0 of the result. A width of 0 returns 0 and moves nothing; n
  // must not exceed 32, because the result and the shift are 32 bits wide.
  uint32_t read(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++pos) {
      const uint32_t bit = (bytes.at(pos / 8) >> (pos % 8)) & 1;
      v |= bit << i;
    }
    return v;
  }
  // Rounds up to the next byte boundary and leaves an aligned position alone: 28 becomes 32, and
  // 32 stays 32.
  void align() { pos = (pos + 7) / 8 * 8; }
  // The standard's table-of-contents entry.
  uint32_t read_toc_entry() {
    static constexpr uint32_t BITS[4] = {10, 14, 22, 30};
    // Each offset is the previous one plus the previous range's size, so the four ranges meet
    // without overlap: 1024 is 2^10, 17408 is 1024 + 2^14, and 4211712 is 17408 + 2^22. Each size
    // therefore has exactly one selector.
    static constexpr uint32_t OFFSET[4] = {0, 1024, 17408, 4211712};
    // The selector must be consumed first, since it decides how many payload bits follow.
    const uint32_t s = read(2);
    return OFFSET[s] + read(BITS[s]);
  }
};

// ---------------------------------------------------------------------------
// Tree tokens and fixed trees

TEST(TreeTokens, LeafWithMultiplierSplitsItIntoShiftAndBits) {
  std::vector<TreeToken> t;
  // The multiplier is written as (bits + 1) << shift: 12 is 3 << 2, which gives shift 2 in context
  // 4 and bits 2 in context 5.
  push_leaf_tokens(t, 5, 12);
  EXPECT_EQ(t, (std::vector<TreeToken>{{1, 0}, {2, 5}, {3, 0}, {4, 2}, {5, 2}}));
  t.clear();
  // Multiplier 1 is the smallest value of that form, with shift 0 and bits 0.
  push_leaf_tokens(t, 6, 1);
  EXPECT_EQ(t, (std::vector<TreeToken>{{1, 0}, {2, 6}, {3, 0}, {4, 0}, {5, 0}}));
  // No shift and bits can express 0, so it has to be refused rather than written as some other
  // multiplier.
  EXPECT_THROW(push_leaf_tokens(t, 5, 0), InternalError);
}

TEST(TreeTokens, LeafWithOffsetIsZigzagCoded) {
  std::vector<TreeToken> t;
  // Zigzag coding maps a negative offset v to -2v - 1, so -2 becomes 3 in context 3. The
  // multiplier tokens stay at those of multiplier 1.
  push_leaf_tokens_with_offset(t, 5, -2);
  EXPECT_EQ(t, (std::vector<TreeToken>{{1, 0}, {2, 5}, {3, 3}, {4, 0}, {5, 0}}));
}

TEST(FixedTree, OneChannelIsOneLeaf) {
  const std::vector<uint32_t> p = {5};
  EXPECT_EQ(fixed_tree_for_kind(p), (std::vector<TreeToken>{{1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}}));
}

TEST(FixedTree, FourChannelsWriteTheirThreeSplitsFirst) {
  const std::vector<uint32_t> p = {5, 5, 5, 0};
  const std::vector<TreeToken> t = fixed_tree_for_kind(p);
  ASSERT_EQ(t.size(), 6u + 4 * 5u);
  // Each split is the property plus one, as 0 marks a leaf, followed by its zigzag threshold. The
  // values 2, 4, 0 mean thresholds 1, 2, 0: the root asks c > 1, its greater side c > 2 and its
  // other side c > 0. The four leaves of five tokens each come after them.
  EXPECT_EQ(std::vector<TreeToken>(t.begin(), t.begin() + 6),
            (std::vector<TreeToken>{{1, 1}, {0, 2}, {1, 1}, {0, 4}, {1, 1}, {0, 0}}));
}

TEST(FixedTree, NoChannelIsAnInvariantFailure) {
  EXPECT_THROW(fixed_tree_for_kind(std::span<const uint32_t>()), InternalError);
}

// Rebuilds the tree from its tokens as a decoder does (children of a split
// are the next two nodes still to be read, breadth first) and walks it for
// every channel: channel c must reach leaf n - 1 - c with its own predictor.
TEST(FixedTree, EveryChannelReachesItsOwnLeafAndContext) {
  struct Node {
    bool leaf;
    // A split keeps its property here, already lowered by one, and a leaf keeps its predictor.
    uint32_t property_or_predictor;
    int32_t split;
    size_t first, second;
    // Leaves are numbered in the order they are read, which is how the tree implies the entropy
    // context of each one.
    uint32_t context;
  };
  for (uint32_t n = 1; n <= 9; ++n) {
    std::vector<uint32_t> predictors(n);
    // The formula gives 1, 4, 7, 10, 13, 2, 5, 8, 11 for nine channels. No two are equal, so a
    // channel that ends in another channel's leaf fails the predictor check as well.
    for (uint32_t c = 0; c < n; ++c) predictors[c] = (c * 3 + 1) % 14;
    const std::vector<TreeToken> t = fixed_tree_for_kind(predictors);
    std::vector<Node> nodes;
    // to_decode counts the nodes promised but not yet read. It starts at 1 for the root; each node
    // read takes one off and each split adds two, so the loop ends exactly when the tree is
    // complete.
    size_t at = 0, to_decode = 1;
    uint32_t leaves = 0;
    while (to_decode > 0) {
      ASSERT_LT(at, t.size());
      ASSERT_EQ(t[at].context, TREE_CTX_PROPERTY);
      const uint32_t prop = t[at++].value;
      --to_decode;
      if (prop == 0) {
        ASSERT_EQ(t[at].context, TREE_CTX_PREDICTOR);
        const uint32_t pred = t[at].value;
        EXPECT_EQ(t[at + 1].value, 0u);  // offset
        EXPECT_EQ(t[at + 2].value, 0u);  // multiplier 1
        EXPECT_EQ(t[at + 3].value, 0u);
        // Steps over the predictor, offset, shift and bits tokens that follow a leaf's zero
        // property.
        at += 4;
        nodes.push_back({true, pred, 0, 0, 0, leaves++});
      } else {
        ASSERT_EQ(t[at].context, TREE_CTX_SPLIT_VALUE);
        const uint32_t z = t[at++].value;
        // Undoes the zigzag coding: odd values are negative, so 3 gives -2 and 4 gives 2.
        const int32_t split = (z & 1) ? -int32_t((z + 1) / 2) : int32_t(z / 2);
        // nodes.size() is this node's own index, and the to_decode nodes still queued are all read
        // before its children. For four channels the root gets children 1 and 2, node 1 gets 1 + 1
        // + 1 = 3, and node 2 gets 2 + 2 + 1 = 5.
        const size_t first = nodes.size() + to_decode + 1;
        nodes.push_back({false, prop - 1, split, first, first + 1, 0});
        to_decode += 2;
      }
    }
    // Tokens left over would mean that the writer emitted more nodes than its own splits announce.
    EXPECT_EQ(at, t.size());
    EXPECT_EQ(leaves, n);
    for (uint32_t c = 0; c < n; ++c) {
      size_t i = 0;
      while (!nodes[i].leaf) {
        ASSERT_EQ(nodes[i].property_or_predictor, 0u);  // splits on the channel
        // The first child is the greater side. Widening the channel to a signed type keeps the
        // comparison correct for a negative threshold, which an unsigned comparison would turn
        // into a huge number.
        i = int64_t(c) > nodes[i].split ? nodes[i].first : nodes[i].second;
      }
      EXPECT_EQ(nodes[i].context, n - 1 - c) << "n = " << n << ", channel " << c;
      EXPECT_EQ(nodes[i].property_or_predictor, predictors[c]);
    }
  }
}

// ---------------------------------------------------------------------------
// Frame header

TEST(ModularFrameHeader, HeaderLengthsByKindAndAlpha) {
  struct Case {
    ModularFrameKind kind;
    bool alpha;
    uint64_t bits;
  };
  // Where a kind is listed both ways, alpha adds four bits: two for its upsampling and two for its
  // blend mode.
  const Case cases[] = {
      {ModularFrameKind::plain(), false, 27},
      {ModularFrameKind::plain(), true, 31},
      {ModularFrameKind::with_patches(false), false, 31},
      {ModularFrameKind::with_patches(true), false, 34},
      {ModularFrameKind::with_patches(true), true, 38},
  };
  for (const Case& c : cases) {
    BitWriter w;
    write_modular_frame_header(c.alpha, c.kind, 1, 1, w);
    EXPECT_EQ(w.total, c.bits) << "kind " << int(c.kind.kind) << " alpha " << c.alpha;
  }
}

TEST(ModularFrameHeader, PlainFieldsInOrder) {
  BitWriter w;
  // The widths read below add up to the 31 bits that the length table gives for a plain header
  // with alpha, so the final position check catches a field that is missing or too wide.
  write_modular_frame_header(true, ModularFrameKind::plain(), 2, 4, w);
  BitReader r(std::move(w));
  EXPECT_EQ(r.read(1), 0u);  // all_default
  EXPECT_EQ(r.read(2), 0u);  // regular frame
  EXPECT_EQ(r.read(1), 1u);  // modular
  EXPECT_EQ(r.read(2), 0u);  // flags 0
  EXPECT_EQ(r.read(1), 0u);  // do_YCbCr
  // Upsampling is stored as its base-two logarithm, so a factor of 4 reads back as 2.
  EXPECT_EQ(r.read(2), 2u);  // upsampling 4
  EXPECT_EQ(r.read(2), 2u);  // alpha upsampling 4
  EXPECT_EQ(r.read(2), 2u);  // group_size_shift
  EXPECT_EQ(r.read(2), 0u);  // one pass
  EXPECT_EQ(r.read(1), 0u);  // no crop
  EXPECT_EQ(r.read(2), 0u);  // replace
  EXPECT_EQ(r.read(2), 0u);  // alpha: replace
  EXPECT_EQ(r.read(1), 1u);  // is_last
  EXPECT_EQ(r.read(2), 0u);  // empty name
  EXPECT_EQ(r.read(6), 0u);  // no restoration filter
  EXPECT_EQ(r.read(2), 0u);  // no extensions
  EXPECT_EQ(r.pos, 31u);
}

TEST(ModularFrameHeader, ContinuesAtAnyBitPosition) {
  BitWriter alone;
  write_modular_frame_header(true, ModularFrameKind::with_patches(true), 1, 2, alone);
  BitWriter after;
  // Sixty bits of alternating pattern come first, so the header starts at bit 4 of a byte and
  // crosses bit 64 of the stream. Bits that leak either way show up in the comparison.
  after.write_bits(30, 0x2AAAAAAA);
  after.write_bits(30, 0x15555555);
  write_modular_frame_header(true, ModularFrameKind::with_patches(true), 1, 2, after);
  ASSERT_EQ(after.total, 60 + alone.total);
  // Saved here because the writer is moved into a reader on the next line.
  const uint64_t n = alone.total;
  BitReader a(std::move(alone)), b(std::move(after));
  // Two steps, since one read returns at most 32 bits.
  b.read(30);
  b.read(30);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(a.read(1), b.read(1)) << "bit " << i;
}

TEST(ModularFrameHeader, KindsWithoutAWriterFail) {
  ModularFrameKind k;
  k.kind = ModularFrameKind::Region;
  BitWriter w;
  EXPECT_THROW(write_modular_frame_header(false, k, 1, 1, w), InternalError);
  // A factor of 3 is not a power of two, so the two-bit field has no value for it.
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::plain(), 1, 3, w), InternalError);
}

// ---------------------------------------------------------------------------
// Transform descriptors and group header fields

TEST(TransformDescriptors, RctTypeFieldWidths) {
  struct Case {
    uint32_t type;
    uint64_t bits;
  };
  // The fixed part is 2 + 5 + 2 = 9 bits, and the selector adds 0, 2, 4 or 6. The types sit on the
  // edges of the ranges: 3 and 4 part selectors 1 and 2, while 17 and 18 part selectors 2 and 3.
  for (const Case c : {Case{6, 9}, Case{0, 11}, Case{3, 11}, Case{4, 13}, Case{5, 13}, Case{7, 13}, Case{17, 13},
                       Case{18, 15}, Case{41, 15}}) {
    BitWriter w;
    write_rct_transform(c.type, w);
    ASSERT_EQ(w.total, c.bits) << "type " << c.type;
    BitReader r(std::move(w));
    EXPECT_EQ(r.read(2), 0u);  // RCT
    EXPECT_EQ(r.read(5), 0u);  // begin_c 0
    const uint32_t sel = r.read(2);
    // The ranges overlap, so type 3 could be coded with selector 1 or 2 and type 6 with 0 or 2.
    // The expected widths require the shortest form.
    const uint32_t type = sel == 0 ? 6 : sel == 1 ? r.read(2) : sel == 2 ? 2 + r.read(4) : 10 + r.read(6);
    EXPECT_EQ(type, c.type);
  }
}

TEST(TransformDescriptors, RctOnlyForMoreThanTwoChannels) {
  for (uint64_t channels : {1u, 2u, 3u, 4u}) {
    BitWriter w;
    write_optional_rct_transform(channels, 6, w);
    // With a transform this is a two-bit count plus the nine bits of type 6; without one only the
    // zero count is written.
    EXPECT_EQ(w.total, channels > 2 ? 11u : 2u);
    BitReader r(std::move(w));
    EXPECT_EQ(r.read(2), channels > 2 ? 1u : 0u);
  }
}

TEST(GroupHeaderFields, PaletteColourCountSelectors) {
  struct Case {
    uint32_t colours, selector, extra_bits, value;
  };
  // Pairs the last count of each range with the first of the next. Range bases are 0, 256, 1280
  // and 5376, so 1279 is stored as 1023 above 256, and 1280 as 0 above 1280.
  for (const Case c : {Case{255, 0, 8, 255}, Case{256, 1, 10, 0}, Case{1279, 1, 10, 1023}, Case{1280, 2, 12, 0},
                       Case{5375, 2, 12, 4095}, Case{5376, 3, 16, 0}}) {
    BitWriter w;
    write_palette_transform(3, c.colours, w);
    BitReader r(std::move(w));
    EXPECT_EQ(r.read(2), 1u);  // one transform
    EXPECT_EQ(r.read(2), 1u);  // palette
    EXPECT_EQ(r.read(5), 0u);  // begin_c 0
    EXPECT_EQ(r.read(2), 1u);  // num_c 3
    EXPECT_EQ(r.read(2), c.selector);
    EXPECT_EQ(r.read(c.extra_bits), c.value);
    EXPECT_EQ(r.read(6), 0u);  // no deltas, d_pred 0
    // The 11 bits are the count, the transform id, begin_c and num_c (2 + 2 + 5 + 2), and the 2 is
    // the colour selector.
    EXPECT_EQ(r.pos, 11 + 2 + c.extra_bits + 6);
  }
}

TEST(GroupHeaderFields, PaletteChannelCounts) {
  BitWriter w;
  write_palette_transform(3, 10, w);
  // 11 + 2 + 8 + 6 bits: ten colours fit the smallest range and three channels have a selector of
  // their own.
  EXPECT_EQ(w.total, 27u);
  BitWriter two;
  write_palette_transform(2, 10, two);
  BitReader r(std::move(two));
  // Skips the transform count, the id and begin_c to reach num_c.
  r.read(9);
  EXPECT_EQ(r.read(2), 3u);
  // Two channels have no short selector, so the count goes into 13 bits as itself less one.
  EXPECT_EQ(r.read(13), 1u);
}

// ---------------------------------------------------------------------------
// Frame geometry, bit depths

TEST(ModularGeometry, GroupAndSectionCounts) {
  struct Case {
    uint64_t w, h, groups, lf_groups, sections;
  };
  // One group collapses to a single section. Otherwise there are two global sections plus the LF
  // groups and the groups: 600x300 has 3 x 2 groups, hence 2 + 1 + 6 = 9, and 2049x10 has 2 + 2 +
  // 9 = 13. Groups are 256 wide and LF groups 2048, so 257 and 2049 are the first widths to need
  // another.
  for (const Case c : {Case{1, 1, 1, 1, 1}, Case{256, 256, 1, 1, 1}, Case{257, 1, 2, 1, 5}, Case{600, 300, 6, 1, 9},
                       Case{2049, 10, 9, 2, 13}}) {
    const ModularGroupGrid g = modular_group_grid(c.w, c.h);
    EXPECT_EQ(g.num_groups, c.groups) << c.w << "x" << c.h;
    EXPECT_EQ(g.num_lf_groups, c.lf_groups) << c.w << "x" << c.h;
    EXPECT_EQ(g.sections(), c.sections) << c.w << "x" << c.h;
  }
}

TEST(ModularGeometry, MinSymbolAndFrameBitDepth) {
  EXPECT_EQ(modular_min_symbol(8), 64u);
  EXPECT_EQ(modular_min_symbol(13), 64u);
  EXPECT_EQ(modular_min_symbol(14), 80u);
  EXPECT_EQ(modular_min_symbol(16), 88u);
  EXPECT_EQ(lossless_frame_bit_depth(8, nullptr), 8u);
  const AlphaPlane a8 = AlphaPlane::from_u8({1});
  const AlphaPlane a12 = AlphaPlane::from_u16({1}, 12);
  const AlphaPlane a32 = AlphaPlane::from_i32({1});
  // The result is the larger of the colour and alpha depths, so 8-bit alpha leaves 16 alone and
  // 12-bit alpha raises 10 to 12.
  EXPECT_EQ(lossless_frame_bit_depth(16, &a8), 16u);
  EXPECT_EQ(lossless_frame_bit_depth(10, &a12), 12u);
  EXPECT_EQ(lossless_frame_bit_depth(8, &a32), 32u);
}

// ---------------------------------------------------------------------------
// Flat frames

Image3 ramp_planes(size_t w, size_t h, size_t channels) {
  // A grey image has only its first plane allocated; the other two stay empty.
  Image3 im(ImagePlane(w, h), channels == 3 ? ImagePlane(w, h) : ImagePlane(),
            channels == 3 ? ImagePlane(w, h) : ImagePlane());
  for (size_t c = 0; c < channels; ++c) {
    // Channel 0 spans 0 to 250, channel 1 spans -60 to 190 and channel 2 spans -120 to 130, so
    // colour frames also carry negative samples.
    for (size_t i = 0; i < w * h; ++i) im.plane(c).i32()[i] = int32_t((i * (c + 3)) % 251) - int32_t(c) * 60;
  }
  return im;
}

BitWriter encode_frame(const Image3& planes, const AlphaPlane* alpha, uint32_t channels) {
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  BitWriter w;
  // The layout under test: no palette, the YCoCg transform kept.
  ModularFrameTestHooks hooks;
  // Pinning the transform lets the tests predict the header bits. One-channel frames still write
  // no transform.
  hooks.forced_rct = 6;
  // EXPECT is required here, because a fatal ASSERT only compiles in a function that returns void.
  EXPECT_FALSE(encode_modular_frame_with_hooks(planes, alpha, 8, false, channels, SpeedTier::Fast,
                                               DecodingSpeed::Slow, 1, false, pool, *scratch,
                                               ModularFrameKind::plain(), false, true, w, hooks));
  return w;
}

TEST(FlatFrame, SeveralGroupsTocMatchesTheSections) {
  const Image3 planes = ramp_planes(600, 300, 3);
  BitWriter w = encode_frame(planes, nullptr, 3);
  const uint64_t total_bytes = w.total / 8;
  EXPECT_EQ(w.total % 8, 0u);
  BitReader r(std::move(w));
  // A reader starts at the frame header, as the helper writes no image header before it.
  r.pos = 27;                // the Plain header without alpha
  EXPECT_EQ(r.read(1), 0u);  // no permutation
  r.align();
  std::vector<uint32_t> sizes;
  // Nine sections: LF global, one LF group, HF global, then the six groups in order.
  for (int i = 0; i < 9; ++i) sizes.push_back(r.read_toc_entry());
  r.align();
  uint64_t sum = 0;
  for (uint32_t s : sizes) sum += s;
  // Sections follow the table without gaps, so the position after it plus all sizes must equal the
  // frame's length.
  EXPECT_EQ(r.pos / 8 + sum, total_bytes);
  EXPECT_EQ(sizes[1], 1u);  // LF group: 1, default WP, no transforms
  EXPECT_EQ(sizes[2], 1u);  // HF global: 1, default WP
  const uint64_t lf_global = r.pos;
  EXPECT_EQ(r.read(1), 1u);  // LF channel dequantisation all default
  EXPECT_EQ(r.read(1), 1u);  // global tree
  EXPECT_EQ(r.read(1), 0u);  // the tree code has no LZ77
  // Jumps by the table's size instead of parsing the rest of LF global; landing on the expected LF
  // group bits confirms that entry.
  r.pos = lf_global + 8 * sizes[0];
  EXPECT_EQ(r.read(1), 1u);  // LF group: use_global_tree
  EXPECT_EQ(r.read(1), 1u);  //   default WP
  EXPECT_EQ(r.read(2), 0u);  //   no transforms
  r.align();
  // Reading the whole byte also checks that the six padding bits are zero.
  EXPECT_EQ(r.read(8), 3u);  // HF global: bits 1, 1
  for (int g = 0; g < 6; ++g) {
    EXPECT_EQ(r.read(4), 3u) << "group " << g;  // use_global_tree, default WP, no transforms
    // Four bits of the section are already consumed, so only the rest is skipped.
    r.pos += 8 * sizes[3 + g] - 4;
  }
  EXPECT_EQ(r.pos / 8, total_bytes);
}

TEST(FlatFrame, OneGroupSectionOpensWithTheStreamHeader) {
  const struct {
    uint32_t channels;
    bool alpha;
    uint32_t transforms;  // nb_transforms selector
  } cases[] = {{3, false, 1}, {3, true, 1}, {1, false, 0}, {1, true, 0}};
  for (const auto& c : cases) {
    const Image3 planes = ramp_planes(40, 30, c.channels);
    const AlphaPlane alpha = AlphaPlane::from_u8(std::vector<uint8_t>(40 * 30, 7));
    BitWriter w = encode_frame(planes, c.alpha ? &alpha : nullptr, c.channels);
    const uint64_t total_bytes = w.total / 8;
    BitReader r(std::move(w));
    r.pos = c.alpha ? 31 : 27;
    EXPECT_EQ(r.read(1), 0u);
    r.align();
    const uint32_t size = r.read_toc_entry();
    r.align();
    EXPECT_EQ(r.pos / 8 + size, total_bytes);
    // The first bit read is the lowest: all_default is bit 0 and the default WP flag is bit 3.
    EXPECT_EQ(r.read(4), 0b1001u);  // all_default 1, no global tree, use_global_tree 0, default WP
    EXPECT_EQ(r.read(2), c.transforms);
    if (c.transforms == 1) {
      // Two bits of id, five of begin_c and a two-bit selector, where selector 0 alone means type
      // 6.
      EXPECT_EQ(r.read(9), 0u);  // RCT at channel 0, type 6 (YCoCg)
    }
  }
}

// A several-group grey frame under a prefix code (the ANS coder is what the
// frame encoder usually picks), with the zero predictor so that the tokens
// are the zigzag samples: the decoder must give back the samples.
TEST(FlatFrame, PrefixCodedSeveralGroupFrameDecodes) {
  if (std::system("djxl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "djxl is not installed";
  const uint32_t W = 300, H = 260;
  std::vector<uint8_t> pixels(W * H);
  // The product wraps modulo 2^32, which is well defined for unsigned values, and its top byte
  // scatters the samples over the 8-bit range.
  for (uint32_t i = 0; i < W * H; ++i) pixels[i] = uint8_t((i * 2654435761u) >> 24);
  const ModularGroupGrid grid = modular_group_grid(W, H);
  std::vector<std::vector<Lz77Token>> streams(grid.num_groups);
  std::vector<Token> all;
  for (uint64_t g = 0; g < grid.num_groups; ++g) {
    // Groups are numbered row by row. The 300x260 image gives a 2 x 2 grid whose right column is
    // 44 wide and whose bottom row is 4 high, hence the min() limits below.
    const uint32_t x0 = uint32_t(g % grid.groups_x) * 256, y0 = uint32_t(g / grid.groups_x) * 256;
    for (uint32_t y = y0; y < std::min(H, y0 + 256); ++y) {
      for (uint32_t x = x0; x < std::min(W, x0 + 256); ++x) {
        const uint32_t v = zigzag_encode(pixels[y * W + x]);
        streams[g].push_back({0, v, 0});
        // The same tokens go into one flat list, so the code built from it covers each symbol that
        // the group streams use.
        all.emplace_back(0, v);
      }
    }
  }
  const std::vector<ConstantTail> tails(grid.num_groups);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const EntropyCode code = build_entropy_code(all.data(), all.size(), 2, *scratch);
  // Without this the test could pass through the other coder and say nothing about prefix codes.
  ASSERT_EQ(code.use_prefix_code, 1);

  FlatFrameHeaderFields fields;
  fields.coded_channels = 1;
  fields.rct_code = 0;
  const std::vector<uint32_t> predictors = {ModularPredictor::Zero};
  // The tree must name the predictor the tokens were made with, or the decoder would add
  // predictions that were never subtracted.
  fields.tree_tokens = fixed_tree_for_kind(predictors);

  CodestreamSettings settings = codestream_settings_default(1.0f);
  settings.lossless = true;
  settings.grey = true;
  BitWriter w = BitWriter::codestream();
  write_size_header(W, H, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);
  write_flat_modular_frame_lz77(fields, grid, code, streams, tails, 1, *scratch, w);
  const std::vector<uint8_t> bytes = w.take_bytes();

  const test_tools::ScratchDir dir("trovex_prefix_frame");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before djxl opens it.
  std::ofstream(dir / "f.jxl", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string cmd = "djxl '" + (dir / "f.jxl").string() + "' '" + (dir / "f.pgm").string() +
                          "' --num_threads=1 --quiet > /dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(dir / "f.pgm", std::ios::binary);
  const std::vector<uint8_t> pgm((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(status, 0) << "djxl rejected the frame";
  const std::string header = "P5\n300 260\n255\n";
  // Must be fatal: the comparisons below index up to this size.
  ASSERT_EQ(pgm.size(), header.size() + pixels.size());
  EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + header.size()), header);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), pgm.begin() + header.size()));
}

// The driver's output form: 8-bit samples give a bare codestream, 16-bit
// samples or a 16-bit alpha of depth 16 the box container.
TEST(LosslessDriver, BareCodestreamOrContainerByDepth) {
  struct Case {
    uint32_t depth;
    bool grey;
    int alpha;  // 0 none, 8, 12 or 16 bits
    bool container;
  };
  for (const Case c : {Case{8, false, 0, false}, Case{8, true, 8, false}, Case{16, true, 0, true},
                       Case{12, true, 12, false}, Case{8, false, 16, true}}) {
    CodestreamSettings settings = codestream_settings_default(1.0f);
    settings.lossless = true;
    settings.grey = c.grey;
    settings.num_threads = 1;
    // Maps depths 8, 12 and 16 to the setting's indices 0, 2 and 3.
    settings.bit_depth_index = c.depth == 8 ? 0 : c.depth == 12 ? 2 : 3;
    Image3 planes = ramp_planes(9, 7, c.grey ? 1 : 3);
    std::optional<AlphaPlane> alpha;
    // 63 samples match the 9x7 planes.
    if (c.alpha == 8) alpha = AlphaPlane::from_u8(std::vector<uint8_t>(63, 200));
    if (c.alpha > 8) alpha = AlphaPlane::from_u16(std::vector<uint16_t>(63, 1000), uint8_t(c.alpha));
    if (c.grey) {
      for (int32_t& v : planes.plane(0).i32_span()) v = std::abs(v);
    }
    EncodeResult r = encode_lossless_codestream(std::move(planes), std::move(alpha), c.depth, settings);
    ASSERT_TRUE(r.ok());
    const std::vector<uint8_t>& b = r.bytes();
    // Keeps the signature checks below within the buffer.
    ASSERT_GE(b.size(), 12u);
    if (c.container) {
      // A box starts with a four-byte length, so its type is at bytes 4 to 7.
      EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 8), "JXL ") << "depth " << c.depth;
    } else {
      EXPECT_EQ(b[0], 0xFF) << "depth " << c.depth;
      EXPECT_EQ(b[1], 0x0A);
    }
  }
}

// ---------------------------------------------------------------------------
// Small stream codes

size_t used_symbols(const PrefixCode& pc) {
  size_t n = 0;
  // A depth of 0 means that the symbol has no code word, so a code that spends no bits counts as 0
  // symbols.
  for (uint8_t d : pc.depth) n += d != 0;
  return n;
}

TEST(ModularStreamCode, SingleZeroTokenCostsNothing) {
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const std::vector<Token> tokens = {{0, 0}};
  const EntropyCode code = build_modular_stream_code(tokens, 1, *scratch);
  ASSERT_EQ(code.prefix_codes.size(), 1u);
  EXPECT_EQ(used_symbols(code.prefix_codes[0]), 0u);
  EXPECT_EQ(code.prefix_codes[0].single_symbol, 0);
  EXPECT_EQ(code.use_prefix_code, 1);
}

TEST(ModularStreamCode, ThreeContextsKeepTheirOwnCodes) {
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  // Contexts 0 and 1 have identical histograms on purpose: the map must still give each its own
  // code, although the two codes come out equal.
  const std::vector<Token> tokens = {{0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 7}, {2, 7}};
  const EntropyCode code = build_modular_stream_code(tokens, 3, *scratch);
  EXPECT_EQ(code.context_map, (std::vector<uint8_t>{0, 1, 2}));
  ASSERT_EQ(code.prefix_codes.size(), 3u);
  EXPECT_EQ(code.prefix_codes[0], code.prefix_codes[1]);
  EXPECT_EQ(used_symbols(code.prefix_codes[0]), 2u);
  // Only symbol 7: two one-bit words, symbol 0 and symbol 7.
  const PrefixCode& only7 = code.prefix_codes[2];
  EXPECT_EQ(used_symbols(only7), 2u);
  EXPECT_EQ(only7.depth[0], 1);
  EXPECT_EQ(only7.bits[0], 0);
  EXPECT_EQ(only7.depth[7], 1);
  EXPECT_EQ(only7.bits[7], 1);
  // The lone zero token's code also has 0 here, so the depths are what tell the two apart.
  EXPECT_EQ(only7.single_symbol, 0);
  for (const HybridUintConfig& c : code.configs) EXPECT_TRUE(c.is_default());
}

TEST(ModularStreamCode, GradientLeafTreeBlockIsTheSameForEveryDataCode) {
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  std::vector<uint64_t> tree_bits;
  std::vector<BitWriter> blocks;
  for (const std::vector<Token>& tokens :
       {std::vector<Token>{{0, 0}}, std::vector<Token>{{0, 3}, {0, 9}, {0, 40}, {0, 3}}}) {
    const EntropyCode code = build_modular_stream_code(tokens, 1, *scratch);
    BitWriter header;
    // Writes the data code's histograms alone, to learn how many bits they take at the end of the
    // full block.
    write_histogram_codes(code.prefix_codes, code.configs, scratch->part<std::vector<HuffmanNode>>(), header);
    BitWriter w;
    write_gradient_leaf_tree(code, *scratch, w);
    // Also keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(w.total, header.total + 1);
    tree_bits.push_back(w.total - header.total - 1);  // before the data code's LZ77 bit
    blocks.push_back(std::move(w));
  }
  ASSERT_EQ(tree_bits[0], tree_bits[1]);
  BitReader a(std::move(blocks[0])), b(std::move(blocks[1]));
  EXPECT_EQ(a.read(1), 0u);  // the tree code has no LZ77
  // Brings the second reader level with the first, which has just consumed bit 0; the loop
  // therefore starts at 1.
  b.read(1);
  for (uint64_t i = 1; i < tree_bits[0]; ++i) ASSERT_EQ(a.read(1), b.read(1)) << "bit " << i;
  // Both readers now stand just past the tree block, on the data code's own flag.
  EXPECT_EQ(a.read(1), 0u);  // the data code has no LZ77
  EXPECT_EQ(b.read(1), 0u);
}

}  // namespace
}  // namespace trovex
