// The shared-tree coding of a lossy frame's alpha: a context tree learned for
// the alpha samples joins the frame's global tree under a root that splits on
// the stream id, so that the DC, AC-metadata and alpha streams share one tree
// and one entropy code. Its building blocks: tree tokens decoded back into
// nodes, two trees merged, stream contexts remapped to the merged leaves, and
// the bits a global tree with its streams costs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "entropy/token_stream.h"
#include "image.h"
#include "ma_tree.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

struct ExtraChannelOutput;
struct FrameGroupLayout;

// One decoded node of a tree in its coded form.
struct ExtraTreeNode {
  bool leaf = true;
  // Split: the property token (property + 1) and the split value's code.
  uint32_t property_token = 0;
  uint32_t split_code = 0;
  uint64_t first = 0;   // taken when the property is above the split value
  uint64_t second = 0;
  // Leaf: predictor, offset code, multiplier log and multiplier bits.
  uint32_t predictor = 0;
  uint32_t offset_code = 0;
  uint32_t multiplier_log = 0;
  uint32_t multiplier_bits = 0;
};

struct MergedTree {
  std::vector<TreeToken> tokens;
  std::vector<uint32_t> first_map;   // leaf c of the first tree -> merged leaf
  std::vector<uint32_t> second_map;  // the same for the second tree
  uint32_t leaf_count = 0;
};

// The nodes of a breadth-first tree token list (contexts ignored). Running out
// of tokens before every referenced node is decoded is an internal error.
std::vector<ExtraTreeNode> parse_tree_tokens(std::span<const TreeToken> tokens);

// The tree whose root sends stream ids above `split` to `first` and the rest
// to `second`, in breadth-first order, with each tree's leaf map.
MergedTree merge_trees_on_stream_id(int32_t split, std::span<const ExtraTreeNode> first,
                                    std::span<const ExtraTreeNode> second);

// Copies of the streams with every context c replaced by map[c].
std::vector<std::vector<Token>> remap_stream_contexts(const std::vector<std::vector<Token>>& streams,
                                                      std::span<const uint32_t> map);

// Views of the DC, then the AC-metadata, then the alpha streams.
std::vector<TokenStreamView> gather_token_streams(const std::vector<std::vector<Token>>& dc,
                                                  const std::vector<std::vector<Token>>& ac_meta,
                                                  const std::vector<std::vector<Token>>& alpha);

// The bits of the global tree section with `code`'s header, the AC-metadata
// streams and, with `include_dc`, the DC streams, all coded with `code`.
uint64_t measure_shared_code_bits(bool include_dc, std::span<const TreeToken> tree, const EntropyCode& code,
                                  const std::vector<std::vector<Token>>& dc,
                                  const std::vector<std::vector<Token>>& ac_meta, WorkerScratch& scratch);

// The frame's shared modular tree state: its global tree (expanded to tokens),
// the code of every stream under it, and the DC and AC-metadata streams.
struct GlobalTreeState {
  std::vector<TreeToken> tree;
  EntropyCode code;
  std::vector<std::vector<Token>> dc_streams;
  std::vector<std::vector<Token>> ac_meta_streams;
  bool dc_streams_use_code = true;
};

struct SharedTreeCandidate {
  std::vector<BitWriter> writers;  // one per alpha stream (global, or per group)
  std::vector<TreeToken> tree;
  EntropyCode code;
  std::vector<std::vector<Token>> dc_streams;
  std::vector<std::vector<Token>> ac_meta_streams;
  int64_t saving = 0;  // bits; adopted only when positive
};

// The alpha's own half of the shared-tree candidate, which reads nothing of
// the frame's tree state: the tree learned on the coded plane, as tokens,
// and one token stream per coded rectangle under it.
struct AlphaTreeHalf {
  std::vector<TreeToken> tree;
  std::vector<std::vector<Token>> streams;
};

// The coded plane is the alpha, or a palette's index plane with its colours
// (then `colours` is given); `palette_global` says the frame is one group and
// a palette is held. With `pool` (null: the calling thread alone) the tree's
// learning and the streams spread over `threads`; the half is the same for
// any thread count.
AlphaTreeHalf learn_alpha_tree_half(const AlphaPlane& plane, const std::vector<int32_t>* colours,
                                    const FrameGroupLayout& layout, uint64_t pass, bool palette_global,
                                    WorkerScratch& scratch, ThreadPool* pool, size_t threads);

// The plane, colours, layout, pass and `palette_global` as above. `fixed` is
// the fixed-kernel coding the candidate is measured against. `made`, when
// given, is learn_alpha_tree_half of the same plane, colours, layout, pass
// and `palette_global`, made ahead. With `pool` the tree's learning, the
// streams and the code spread over `threads`; the candidate is the same for
// any thread count.
SharedTreeCandidate encode_shared_tree_candidate(SpeedTier tier, const AlphaPlane& plane,
                                                 const std::vector<int32_t>* colours, const FrameGroupLayout& layout,
                                                 uint64_t pass, const GlobalTreeState& shared,
                                                 const ExtraChannelOutput& fixed, bool palette_global,
                                                 WorkerScratch& scratch, ThreadPool* pool,
                                                 size_t threads, const AlphaTreeHalf* made = nullptr);

// Puts the candidate's writers in place of the fixed coding's where they are
// shorter and installs its tree, code and remapped streams. A frame of several
// groups whose global alpha stream is the empty one under the global tree gets
// that stream again for the new code (with or without the empty ANS state).
void apply_shared_tree_candidate(ExtraChannelOutput& fixed, SharedTreeCandidate candidate, GlobalTreeState& shared,
                                 const FrameGroupLayout& layout, bool palette_held);

}  // namespace trovex
