#include "lossless/ma_lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "check.h"

namespace trovex {
namespace {

MaTreeNode split(uint8_t prop, int32_t value, uint32_t gt, uint32_t le) {
  return MaTreeNode{MaTreeNode::SPLIT, prop, value, gt, le};
}
MaTreeNode leaf(int32_t pred) { return MaTreeNode{MaTreeNode::LEAF, 0, pred, 0, 0}; }

TEST(CompileTreeLookup, FoldsStaticSplitsAndNumbersEntriesInPreOrder) {
  // S0(ch > 0){ S9(> 5){L7, S15(> 3){L6, L2}}, L1 }
  const std::vector<MaTreeNode> nodes = {split(0, 0, 1, 2), split(9, 5, 3, 4), leaf(1),
                                         leaf(7),           split(15, 3, 5, 6), leaf(6), leaf(2)};
  const std::vector<uint32_t> contexts = {0, 0, 11, 12, 0, 13, 14};
  CompiledTreeLookup a;
  const int32_t root_a = compile_tree_lookup(a, nodes, contexts, 1, 0);
  EXPECT_EQ(root_a, 0);
  ASSERT_EQ(a.count, 2u);
  EXPECT_TRUE(a.uses_weighted_predictor);
  // Entry 0 is the split on 9; its <= side (the split on 15) is entry 1.
  EXPECT_EQ(a.entries[0].property, 9u);
  EXPECT_EQ(a.entries[0].le_word, 1);
  EXPECT_EQ(a.entries[0].gt_word, static_cast<int32_t>(0x80000000u | 12u << 4 | 7u));
  EXPECT_EQ(a.entries[1].property, 15u);
  EXPECT_EQ(a.entries[1].gt_word, static_cast<int32_t>(0x80000000u | 13u << 4 | 6u));
  EXPECT_EQ(a.entries[1].le_word, static_cast<int32_t>(0x80000000u | 14u << 4 | 2u));

  int32_t props[NUM_MA_PROPS] = {};
  props[9] = 5;
  props[15] = 4;
  EXPECT_EQ(lookup_leaf_predictor(walk_compiled_tree(a, root_a, props)), 6u);
  props[9] = 6;
  EXPECT_EQ(lookup_leaf_context(walk_compiled_tree(a, root_a, props)), 12u);

  // Channel 0 takes the <= side: one leaf, no entries, no weighted predictor.
  CompiledTreeLookup b;
  const int32_t root_b = compile_tree_lookup(b, nodes, contexts, 0, 0);
  EXPECT_TRUE(lookup_word_is_leaf(root_b));
  EXPECT_EQ(lookup_leaf_context(root_b), 11u);
  EXPECT_EQ(b.count, 0u);
  EXPECT_FALSE(b.uses_weighted_predictor);
}

TEST(CompileTreeLookup, StreamPropertyIsStatic) {
  const std::vector<MaTreeNode> nodes = {split(1, 20, 1, 2), leaf(3), leaf(4)};
  const std::vector<uint32_t> contexts = {0, 1, 2};
  CompiledTreeLookup a, b;
  EXPECT_EQ(lookup_leaf_predictor(compile_tree_lookup(a, nodes, contexts, 0, 21)), 3u);
  EXPECT_EQ(lookup_leaf_predictor(compile_tree_lookup(b, nodes, contexts, 0, 20)), 4u);
}

TEST(CompileTreeLookup, RejectsBrokenTrees) {
  struct Case {
    std::vector<MaTreeNode> nodes;
    std::vector<uint32_t> contexts;
  };
  const std::vector<Case> cases = {
      {{leaf(14)}, {0}},                         // predictor out of range
      {{leaf(1)}, {4096}},                       // context out of range
      {{split(24, 0, 1, 2), leaf(0), leaf(0)}, {0, 0, 0}},  // property out of range
      {{split(5, 0, 0, 1), leaf(0)}, {0, 0}},    // child not after its parent (a cycle)
      {{split(5, 0, 1, 7), leaf(0)}, {0, 0}},    // child outside the tree
  };
  for (const Case& c : cases) {
    CompiledTreeLookup lookup;
    EXPECT_THROW(compile_tree_lookup(lookup, c.nodes, c.contexts, 0, 0), InternalError);
  }
}

TEST(CompileTreeLookup, RejectsMoreSplitsThanCapacity) {
  // A chain of 4097 kept splits.
  std::vector<MaTreeNode> nodes;
  const uint32_t n = SPLIT_CAPACITY + 1;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t self = static_cast<uint32_t>(nodes.size());
    nodes.push_back(split(3, static_cast<int32_t>(i), self + 1, self + 2));
    nodes.push_back(leaf(0));
  }
  nodes.push_back(leaf(0));
  std::vector<uint32_t> contexts(nodes.size(), 0);
  CompiledTreeLookup lookup;
  EXPECT_THROW(compile_tree_lookup(lookup, nodes, contexts, 0, 0), InternalError);
  nodes.resize(nodes.size() - 3);
  nodes.push_back(leaf(0));
  contexts.assign(nodes.size(), 0);
  CompiledTreeLookup fits;
  EXPECT_NO_THROW(compile_tree_lookup(fits, nodes, contexts, 0, 0));
  EXPECT_EQ(fits.count, SPLIT_CAPACITY);
}

// Reference channels are what a decoder of the stream pairs: earlier channels
// of the same section with the same decoded size and shifts, whatever their
// sample storage or a constant marker.
TEST(FindReferenceChannels, PairsLikeTheDecoder) {
  std::vector<uint8_t> u8(12, 7);
  std::vector<uint16_t> u16(12, 9);
  std::vector<int32_t> i32a(12, -3), i32b(20, 5), i32c(12, 1);
  auto view = [](uint8_t kind, const void* p, size_t len, size_t w, size_t h) {
    ChannelView v;
    v.kind = kind;
    v.samples = p;
    v.length = len;
    v.width = w;
    v.height = h;
    return v;
  };
  std::vector<ChannelView> views = {view(0, u8.data(), 12, 4, 3), view(1, u16.data(), 12, 4, 3),
                                    view(2, i32b.data(), 20, 5, 4), view(2, i32a.data(), 12, 4, 3),
                                    view(2, i32c.data(), 12, 4, 3)};
  views[0].constant = 1;  // constant channel
  views[0].constant_value = 7;
  std::vector<SourceChannel> channels;
  for (uint64_t i = 0; i < views.size(); ++i) channels.push_back(SourceChannel{i, static_cast<uint32_t>(i), 1, 0, 0});

  // Channel 4: nearest first; the 5x4 channel is skipped; 16-bit counts.
  auto refs = find_reference_channels(views, channels, 4, 1, 0, 0, 4, 3, 0);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].at(1, 1), -3);
  EXPECT_EQ(refs[1].at(1, 1), 9);

  // Channel 1 sees the constant 8-bit channel.
  refs = find_reference_channels(views, channels, 1, 1, 0, 0, 4, 3, 0);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].at(3, 2), 7);

  // Another section or other shifts never pair.
  channels[3].in_global_section = 0;
  channels[1].hshift = 1;
  refs = find_reference_channels(views, channels, 4, 1, 0, 0, 4, 3, 0);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].at(0, 0), 7);

  // Group streams pair by the shares inside the group (dimension 2): at
  // (2, 0) the 5x4 and the 4x3 channel both give 2 x 2; at (2, 2) the shares
  // are 2 x 2 and 2 x 1.
  channels = {SourceChannel{2, 0, 0, 0, 0}, SourceChannel{3, 1, 0, 0, 0}};
  EXPECT_EQ(find_reference_channels(views, channels, 1, 0, 2, 0, 2, 2, 2).size(), 1u);
  EXPECT_EQ(find_reference_channels(views, channels, 1, 0, 2, 2, 2, 1, 2).size(), 0u);
}

}  // namespace
}  // namespace trovex
