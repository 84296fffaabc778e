// Compiled MA tree lookup and reference-channel search of the tree-driven
// token loops.
//
// Before a channel (or one group's share of it) is tokenised, its tree is
// compiled into a flat table: splits on the channel property (0) and the
// stream property (1) are decided once for the pair and vanish, every other
// split becomes one table entry and every leaf one 32-bit word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image.h"
#include "ma_tree_model.h"

namespace trovex {

// Split entries one compiled tree may hold.
inline constexpr size_t SPLIT_CAPACITY = 4096;

// A kept split: follow `le_word` when property <= split_value, else `gt_word`.
struct CompiledSplit {
  int32_t le_word = 0;
  int32_t gt_word = 0;
  uint32_t property = 0;
  int32_t split_value = 0;
};

// A lookup word with bit 31 set is a leaf (predictor in bits 0-3, context in
// bits 4-30); with bit 31 clear it is the index of a CompiledSplit.
inline constexpr uint32_t LOOKUP_LEAF_BIT = 0x80000000u;
inline bool lookup_word_is_leaf(int32_t word) { return (static_cast<uint32_t>(word) & LOOKUP_LEAF_BIT) != 0; }
inline uint32_t lookup_leaf_predictor(int32_t word) { return static_cast<uint32_t>(word) & 0xF; }
inline uint32_t lookup_leaf_context(int32_t word) { return (static_cast<uint32_t>(word) >> 4) & 0x7FFFFFF; }

struct CompiledTreeLookup {
  std::vector<CompiledSplit> entries = std::vector<CompiledSplit>(SPLIT_CAPACITY);
  size_t count = 0;
  // Set when a reached leaf uses predictor 6 or a kept split tests property 15.
  bool uses_weighted_predictor = false;
};

// Compiles the subtree of `nodes[node]` for the given channel property
// (property 0) and stream id (property 1) and returns its word. `contexts`
// holds one context per node (read for leaves). Invariant failures: a node
// index outside the tree, a child index not above its parent's, a leaf
// predictor above 13, a leaf context above 4095, a split property above 23,
// more than SPLIT_CAPACITY kept splits.
int32_t compile_tree_lookup(CompiledTreeLookup& lookup, std::span<const MaTreeNode> nodes,
                            std::span<const uint32_t> contexts, uint32_t channel_property, uint32_t stream_id,
                            size_t node = 0);

// Follows a compiled tree to its leaf word for one property row.
inline int32_t walk_compiled_tree(const CompiledTreeLookup& lookup, int32_t word, const int32_t* properties) {
  while (!lookup_word_is_leaf(word)) {
    const CompiledSplit& e = lookup.entries[static_cast<uint32_t>(word) & 0xFFF];
    word = properties[e.property] > e.split_value ? e.gt_word : e.le_word;
  }
  return word;
}

// One coded channel of a modular source: entry k of a source's channel list
// describes view k.
struct SourceChannel {
  uint64_t view_index = 0;
  uint32_t channel_property = 0;  // MA property 0: position among its section's channels
  uint8_t in_global_section = 0;  // coded in the global section (1) or per group (0)
  // Subsampling shifts of the channel; a decoder only pairs channels whose
  // shifts agree. A palette's colour table (a view with `colour_table` set) counts
  // as a meta channel with shifts -1, whatever is stored here.
  int32_t hshift = 0;
  int32_t vshift = 0;
};

// Where a reference channel is read for the rectangle being coded: sample
// (x, y) of the rectangle is sample (x0 + x, y0 + y) of the channel.
struct ReferenceChannel {
  uint8_t kind = 2;  // 0: 8-bit, 1: 16-bit, 2: 32-bit samples
  const void* samples = nullptr;
  size_t length = 0;
  uint64_t stride = 0;
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  bool constant = false;  // every sample is `constant_value` (storage not read)
  int32_t constant_value = 0;
  // The view the channel was found in (its index in the list searched), when
  // known.
  uint64_t view_index = UINT64_MAX;
  // Rows made on demand (kind 2 only): row y of the rectangle is
  // made_row(made_rows, y), `samples` not read. A reader asks for row y only
  // after rows below y - 1 are done with.
  const int32_t* (*made_row)(const void* record, uint64_t y) = nullptr;
  const void* made_rows = nullptr;

  // Sample (x, y) of the rectangle, widened (8- and 16-bit zero-extended).
  int64_t at(uint64_t x, uint64_t y) const;
};

// The reference channels of channel list entry `n` for the rectangle at
// (x0, y0) of width x height, nearest first, at most two: the earlier entries
// of the same section whose channel, as a decoder of that section's stream
// sees it, has the same shifts and the same width and height as the
// rectangle. A decoder pairs channels by their decoded size and shifts
// alone, so the sample kind and a constant marker do not matter. `region_limit` is the most
// columns and rows a channel contributes to this stream at (x0, y0): the group
// dimension for a group stream, 0 for whole channels (no limit).
std::vector<ReferenceChannel> find_reference_channels(std::span<const ChannelView> views,
                                                      std::span<const SourceChannel> channels, size_t n,
                                                      uint8_t in_global_section, uint64_t x0, uint64_t y0,
                                                      uint64_t width, uint64_t height, uint64_t region_limit);

// The same among one group's local channels (each the whole group): the
// earlier views of the list with the width and height of view n, a colour
// table pairing only with colour tables.
std::vector<ReferenceChannel> find_local_reference_channels(std::span<const ChannelView> views, size_t n);

}  // namespace trovex
