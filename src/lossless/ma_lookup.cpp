/*
 * Flattens a decision tree for one channel of one stream and finds the earlier channels that a
 * channel can use as references. compile_tree_lookup settles the tests on channel and stream id in
 * advance, so its table holds only splits on other properties. The two find functions walk back
 * from a channel and return up to two matches, one working on a tile of the frame and the other on
 * a group's own views. Their results borrow the views' samples and are read in region coordinates.
 */
#include "lossless/ma_lookup.h"

#include <string>

#include "check.h"
#include "lossless/lz77/lz77.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

// Returns a code for the subtree at `node`: a slot in lookup.entries for a split, or a value with
// LOOKUP_LEAF_BIT for a leaf. Slots are handed out from lookup.count, so the first split gets slot
// 0 only if the lookup starts empty.
int32_t compile_tree_lookup(CompiledTreeLookup& lookup, std::span<const MaTreeNode> nodes,
                            std::span<const uint32_t> contexts, uint32_t channel_property, uint32_t stream_id,
                            size_t node) {
  for (;;) {
    TROVEX_CHECK(node < nodes.size(), "tree node index must be inside the tree");
    const MaTreeNode& nd = nodes[node];
    if (nd.kind == MaTreeNode::LEAF) {
      const uint32_t pred = static_cast<uint32_t>(nd.value);
      TROVEX_CHECK(pred < NUM_MA_PREDS, "assertion failed: pred < NUM_MA_PREDS as u32");
      TROVEX_CHECK(node < contexts.size(), "leaf context map must cover every tree node");
      const uint32_t context = contexts[node];
      TROVEX_CHECK(context < LZ77_MAX_CONTEXTS, "assertion failed: context < LZ77_MAX_CONTEXTS as u32");
      if (pred == ModularPredictor::Weighted) lookup.uses_weighted_predictor = true;
      // The predictor is below 14 and fits the low 4 bits: context 5 with predictor 6 gives 5 * 16
      // + 6 = 86, plus the leaf bit.
      return static_cast<int32_t>(LOOKUP_LEAF_BIT | context << 4 | pred);
    }
    TROVEX_CHECK(nd.property < NUM_MA_PROPS, "assertion failed: (prop as usize) < NUM_MA_PROPS");
    // As each step moves forward in the list, the loop and the recursion must end.
    TROVEX_CHECK(nd.first > node && nd.second > node, "tree children must follow their parent");
    if (nd.property <= 1) {
      // Both ids are fixed for this lookup, so the other branch is dropped and cannot set the
      // weighted-predictor flag.
      const int64_t v = nd.property == 0 ? static_cast<int32_t>(channel_property) : static_cast<int32_t>(stream_id);
      node = v > nd.value ? nd.first : nd.second;
      continue;
    }
    // The slot is taken before the recursion, so the children get later ones. Its entry is filled
    // once both child codes are known.
    const size_t slot = lookup.count;
    TROVEX_CHECK(slot < SPLIT_CAPACITY, "assertion failed: slot < SPLIT_CAPACITY");
    ++lookup.count;
    if (nd.property == MA_PROP_WP_MAX_ERROR) lookup.uses_weighted_predictor = true;
    const int32_t le = compile_tree_lookup(lookup, nodes, contexts, channel_property, stream_id, nd.second);
    const int32_t gt = compile_tree_lookup(lookup, nodes, contexts, channel_property, stream_id, nd.first);
    lookup.entries[slot] = CompiledSplit{le, gt, nd.property, nd.value};
    return static_cast<int32_t>(slot);
  }
}

int64_t ReferenceChannel::at(uint64_t x, uint64_t y) const {
  if (constant) return constant_value;
  // Made rows are indexed by region coordinates, so x0 and y0 are not added.
  if (made_row != nullptr) return made_row(made_rows, y)[x];
  // With stride 300, x0 = y0 = 256, x = 3 and y = 1 this is 257 * 300 + 259 = 77359.
  const size_t i = static_cast<size_t>((y0 + y) * stride + x0 + x);
  TROVEX_CHECK(i < length, "reference sample must lie inside its channel");
  switch (kind) {
    case 0:
      return static_cast<const uint8_t*>(samples)[i];
    case 1:
      return static_cast<const uint16_t*>(samples)[i];
    default:
      return static_cast<const int32_t*>(samples)[i];
  }
}

namespace {

// Copies the pointer and not the samples, so the view's samples must outlive the reference.
ReferenceChannel reference_of(const ChannelView& v, uint64_t x0, uint64_t y0, uint64_t view_index) {
  ReferenceChannel r;
  r.view_index = view_index;
  r.kind = v.kind;
  r.samples = v.samples;
  r.length = v.length;
  r.stride = v.width;
  r.x0 = x0;
  r.y0 = y0;
  r.constant = v.constant != 0;
  r.constant_value = static_cast<int32_t>(v.constant_value);
  return r;
}

// Columns (or rows) that a channel of `size` contributes at `origin`.
uint64_t region_extent(uint64_t size, uint64_t origin, uint64_t limit) {
  // 300 columns at origin 256 with limit 256 give 44, and origin 300 gives 0. A limit of 0 means
  // none.
  if (size <= origin) return 0;
  const uint64_t e = size - origin;
  return limit != 0 && e > limit ? limit : e;
}

bool is_meta_channel(const ChannelView& v) { return v.colour_table != 0; }

struct Shifts {
  int32_t h, v;
  bool operator==(const Shifts&) const = default;
};

Shifts shifts_of(const SourceChannel& c, const ChannelView& v) {
  // The -1 pair lets colour tables match each other but no channel with shifts of 0.
  return is_meta_channel(v) ? Shifts{-1, -1} : Shifts{c.hshift, c.vshift};
}

}  // namespace

std::vector<ReferenceChannel> find_reference_channels(std::span<const ChannelView> views,
                                                      std::span<const SourceChannel> channels, size_t n,
                                                      uint8_t in_global_section, uint64_t x0, uint64_t y0,
                                                      uint64_t width, uint64_t height, uint64_t region_limit) {
  TROVEX_CHECK(n < channels.size(), "channel index must be inside the channel list");
  TROVEX_CHECK(channels[n].view_index < views.size(), "channel view index must be inside the view list");
  const SourceChannel& cur = channels[n];
  const Shifts cur_shifts = shifts_of(cur, views[cur.view_index]);
  std::vector<ReferenceChannel> refs;
  refs.reserve(2);
  // Going down from n - 1 puts the nearest match first; channel 0 gets none. Constant views
  // qualify as well.
  for (size_t k = n; k-- > 0 && refs.size() < 2;) {
    const SourceChannel& c = channels[k];
    if (c.in_global_section != in_global_section) continue;
    TROVEX_CHECK(c.view_index < views.size(), "channel view index must be inside the view list");
    const ChannelView& v = views[c.view_index];
    if (!(shifts_of(c, v) == cur_shifts)) continue;
    if (region_extent(v.width, x0, region_limit) != width || region_extent(v.height, y0, region_limit) != height)
      continue;
    refs.push_back(reference_of(v, x0, y0, c.view_index));
  }
  return refs;
}

std::vector<ReferenceChannel> find_local_reference_channels(std::span<const ChannelView> views, size_t n) {
  TROVEX_CHECK(n < views.size(), "channel index must be inside the view list");
  std::vector<ReferenceChannel> refs;
  for (size_t k = n; k-- > 0 && refs.size() < 2;) {
    // Override views cover the whole group, so their full sizes are compared and no origin or
    // limit is needed.
    if (views[k].width == views[n].width && views[k].height == views[n].height &&
        is_meta_channel(views[k]) == is_meta_channel(views[n]))
      refs.push_back(reference_of(views[k], 0, 0, k));
  }
  return refs;
}

}  // namespace trovex
