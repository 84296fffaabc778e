/*
 * Turns channel views and a learned decision tree into a modular frame: header, section sizes,
 * then the sections. Pixels are tokenised through the tree, the token streams go to coding
 * candidates, and a candidate whose estimated size is near the best so far is written out in full,
 * the shortest result being kept. A frame of one group becomes a single section; a larger one
 * becomes a list of sections sharing one tree or, when that tree is very large, with a tree per
 * group. A constant channel takes no tokens: it gets its own leaf in the tree and a repeat count,
 * the tail, at the end of its stream.
 */
#include "lossless/ma_encoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "frame/modular.h"
#include "lossless/encoder.h"
#include "lossless/header.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/write.h"
#include "lossless/ma_local.h"
#include "lossless/ma_lookup.h"
#include "lossless/ma_streams.h"
#include "lossless/predictor/predictors.h"
#include "lossless/token_buffer.h"

namespace trovex {

// Puts a new root above the tree: node 0 splits on the channel index, node 1 is the constant
// channel's leaf, and the old tree follows from node 2 on. The tokens and the leaf contexts are
// derived again from the enlarged node list, so contexts taken from the old tree no longer apply
// to the result. The cost figures are copied unchanged, as the added leaf is not priced.
LearnedTree add_constant_channel_leaf(const LearnedTree& tree, uint32_t class_index, int32_t constant) {
  TROVEX_CHECK(class_index != 0, "a constant channel follows the color channels");
  TROVEX_CHECK(tree.constant_leaf == 0, "one constant channel per tree");
  std::vector<MaTreeNode> nodes;
  nodes.reserve(tree.nodes.size() + 2);
  MaTreeNode root;
  root.kind = MaTreeNode::SPLIT;
  root.property = 0;
  // Values above the threshold go to the first child. With class_index 3 the threshold is 2, so
  // channels 0 to 2 descend into the old tree and channel 3 reaches the constant leaf. The check
  // above keeps class_index - 1 from wrapping at 0.
  root.value = static_cast<int32_t>(class_index - 1);
  root.first = 1;
  root.second = 2;
  nodes.push_back(root);
  MaTreeNode leaf;
  leaf.kind = MaTreeNode::LEAF;
  leaf.value = static_cast<int32_t>(ModularPredictor::Zero);
  // A leaf keeps its offset in `first`, as the bits of a signed value. The Zero predictor plus
  // this offset gives the constant itself, so the residuals of the channel are zero.
  leaf.first = static_cast<uint32_t>(constant);
  nodes.push_back(leaf);
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    MaTreeNode n = tree.nodes[i];
    if (n.kind == MaTreeNode::SPLIT) {
      // Child links are node indices, and two nodes now stand in front of the old ones: a link to
      // old node 5 becomes 7.
      n.first += 2;
      n.second += 2;
    } else if (i < tree.leaf_contexts.size() && tree.leaf_contexts[i] < tree.leaf_offsets.size()) {
      // The offsets the old tokens carry (they may have been refined after
      // growth), so that the rebuilt tokens code exactly the same tree.
      n.first = static_cast<uint32_t>(tree.leaf_offsets[tree.leaf_contexts[i]]);
    }
    nodes.push_back(n);
  }
  TreeTokensBfs bfs = tree_to_tokens_bfs(nodes);
  LearnedTree out;
  // Contexts are numbered by the breadth-first walk, not by node position, so the offsets are
  // gathered again under the new numbers.
  out.leaf_offsets.assign(bfs.leaf_count, 0);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (bfs.leaf_contexts[i] != NO_LEAF_CONTEXT)
      out.leaf_offsets[bfs.leaf_contexts[i]] = static_cast<int32_t>(nodes[i].first);
  // The walk meets the new leaf before it enters the old tree, which is why its context number is
  // known in advance and can be stored as a fixed 0 below.
  TROVEX_CHECK(bfs.leaf_contexts[1] == 0, "the constant leaf is context 0");
  out.nodes = std::move(nodes);
  out.tokens = std::move(bfs.tokens);
  out.leaf_contexts = std::move(bfs.leaf_contexts);
  out.context_count = static_cast<uint32_t>(bfs.leaf_count);
  // This is a node index. Node 0 is the new root, so 0 is free to mean that a tree has no constant
  // leaf, which is what the check at the top relies on.
  out.constant_leaf = 1;
  out.constant_leaf_context = 0;
  out.total_cost = tree.total_cost;
  out.base_cost = tree.base_cost;
  out.estimated_bits = tree.estimated_bits;
  out.baseline_bits = tree.baseline_bits;
  out.relative_saving = tree.relative_saving;
  return out;
}

// Makes the tokens the authority on leaf offsets: the k-th offset token belongs to context k, and
// its value is copied to leaf_offsets and then to the leaf node. Both checks together demand
// exactly one offset token per context.
void sync_leaf_offsets_with_tokens(LearnedTree& tree) {
  tree.leaf_offsets.assign(tree.context_count, 0);
  size_t k = 0;
  for (const TreeToken& t : tree.tokens) {
    if (t.context != TREE_CTX_OFFSET) continue;
    TROVEX_CHECK(k < tree.leaf_offsets.size(), "one offset token per context");
    const uint32_t z = t.value;
    // Undoes the zigzag mapping: 6 gives 3, 5 gives -(2) - 1 = -3, and 0 stays 0. Subtracting the
    // 1 after negating lets the largest odd value reach the lowest int32_t without overflow.
    tree.leaf_offsets[k++] = (z & 1) ? -static_cast<int32_t>(z >> 1) - 1 : static_cast<int32_t>(z >> 1);
  }
  TROVEX_CHECK(k == tree.leaf_offsets.size(), "one offset token per context");
  for (size_t i = 0; i < tree.nodes.size() && i < tree.leaf_contexts.size(); ++i)
    if (tree.leaf_contexts[i] != NO_LEAF_CONTEXT)
      tree.nodes[i].first = static_cast<uint32_t>(tree.leaf_offsets[tree.leaf_contexts[i]]);
}

// Copies out of the tree what the token loops need: nodes, a context per node and an offset per
// context. Split nodes get context 0 as a filler, so a context means something just at a leaf. The
// offsets are compared with the tree tokens, because a mismatch would make the decoder add other
// offsets than the encoder subtracted.
StreamTree learned_stream_tree(const LearnedTree& tree) {
  StreamTree s;
  s.nodes = tree.nodes;
  s.contexts.assign(tree.nodes.size(), 0);
  for (size_t i = 0; i < tree.nodes.size() && i < tree.leaf_contexts.size(); ++i) {
    if (tree.leaf_contexts[i] != NO_LEAF_CONTEXT) s.contexts[i] = tree.leaf_contexts[i];
  }
  s.offsets = tree.leaf_offsets;
  TROVEX_CHECK(s.offsets.size() == tree.context_count, "one leaf offset per context");
  // The decoder reads the offsets from the tokens; the token loops from here.
  size_t k = 0;
  for (const TreeToken& t : tree.tokens) {
    if (t.context != TREE_CTX_OFFSET) continue;
    TROVEX_CHECK(k < s.offsets.size() && t.value == zigzag_encode(s.offsets[k]),
                 "leaf offsets agree with the tree tokens");
    ++k;
  }
  return s;
}

void keep_shorter_writer(std::optional<BitWriter>& kept, BitWriter&& candidate) {
  // The comparison is strict, so on a tie the earlier candidate stays and the outcome depends on
  // the candidate order alone.
  if (!kept.has_value() || candidate.total < kept->total) kept.emplace(std::move(candidate));
}

namespace {

using Inf = std::numeric_limits<double>;

// What every section writer of one frame shares.
struct FrameContext {
  // The views, the tree and the pool are borrowed and must outlive the context. The tree has to be
  // in its final form, constant leaf included, before `contexts` is taken from it.
  SpeedTier tier;
  const ChannelViewSet* views;
  const LearnedTree* tree;
  // With C = 5 the data contexts are 0 to 4, context 5 codes distances, and the candidate search
  // is told of 6 contexts.
  uint32_t contexts;  // C: data contexts; C is also the distance context
  uint32_t min_symbol;
  WeightedPredictorParams wp;
  ThreadPool* pool;
  size_t threads;
  double run_factor;
};

// The stream header's transform list.
void write_frame_transforms(const ChannelViewSet& set, BitWriter& w) {
  // The frame carries either a palette or an optional colour transform, not both; transform_code
  // is handed to whichever writer is chosen.
  if (set.palette == 1) {
    write_palette_transform(set.transform_code, set.palette_colours, w);
  } else {
    write_optional_rct_transform(set.views.size(), set.transform_code, w);
  }
}

// Per token kind: the code builder, the estimator and the token writer.
template <class T>
struct TokenKind;

// The primary template has no definition, so a token type without a specialisation fails to
// compile. The specialisations share the same three signatures, which lets one template build,
// weigh and emit a candidate whatever its token type. Here the streams already hold LZ77 tokens.
template <>
struct TokenKind<Lz77Token> {
  static void build(EntropyCodeView& code, bool extra, StreamList<Lz77Token> s, std::span<const ConstantTail> tails,
                    uint32_t c, uint32_t ms, const EntropyPool* ep, StreamCoderScratch& cs,
                    std::vector<HuffmanNode>& nodes) {
    entropy_code_token_streams(code, extra, s, tails, c, ms, true, true, ep, cs, nodes);
  }
  static double estimate(StreamList<Lz77Token> s, uint32_t c, const EntropyCodeView& code, uint32_t ms,
                         const EntropyPool* ep) {
    return estimate_lz77_stream_bits(s, c, code, ms, ep);
  }
  static void emit(std::span<const Lz77Token> s, const ConstantTail& tail, uint32_t c, const EntropyCodeView& code,
                   uint32_t ms, BitWriter& w) {
    emit_token_stream(s.data(), s.size(), tail.count, tail.context, c, code, ms, w);
  }
};

// Plain tokens in the wide form, used for the whole frame when the unified streams are wide.
template <>
struct TokenKind<Token> {
  static void build(EntropyCodeView& code, bool extra, StreamList<Token> s, std::span<const ConstantTail> tails,
                    uint32_t c, uint32_t ms, const EntropyPool* ep, StreamCoderScratch& cs,
                    std::vector<HuffmanNode>& nodes) {
    encode_streams_lz77_wide(code, extra, s, tails, c, ms, ep, cs, nodes);
  }
  static double estimate(StreamList<Token> s, uint32_t c, const EntropyCodeView& code, uint32_t ms,
                         const EntropyPool* ep) {
    return estimate_wide_stream_bits(s, c, code, ms, ep);
  }
  static void emit(std::span<const Token> s, const ConstantTail& tail, uint32_t c, const EntropyCodeView& code,
                   uint32_t ms, BitWriter& w) {
    emit_wide_token_stream(s.data(), s.size(), tail.count, tail.context, c, code, ms, w);
  }
};

// Plain tokens in the packed form, the counterpart of the wide one; a frame's plain streams are of
// one form or the other, not a mixture.
template <>
struct TokenKind<PackedModularToken> {
  static void build(EntropyCodeView& code, bool extra, StreamList<PackedModularToken> s,
                    std::span<const ConstantTail> tails, uint32_t c, uint32_t ms, const EntropyPool* ep,
                    StreamCoderScratch& cs, std::vector<HuffmanNode>& nodes) {
    encode_streams_lz77(code, extra, s, tails, c, ms, ep, cs, nodes);
  }
  static double estimate(StreamList<PackedModularToken> s, uint32_t c, const EntropyCodeView& code, uint32_t ms,
                         const EntropyPool* ep) {
    return estimate_packed_stream_bits(s, c, code, ms, ep);
  }
  static void emit(std::span<const PackedModularToken> s, const ConstantTail& tail, uint32_t c,
                   const EntropyCodeView& code, uint32_t ms, BitWriter& w) {
    emit_packed_token_stream(s.data(), s.size(), tail.count, tail.context, c, code, ms, w);
  }
};

// Builds the code of the candidate's streams and returns its estimate; the
// code stays valid until the scratch's next build.
template <class T>
double build_candidate_code(const FrameContext& f, std::span<const std::span<const T>> streams,
                            std::span<const ConstantTail> tails, WorkerScratch& scratch, EntropyCodeView& code) {
  // The thread count is raised to at least 1, so a context with no threads still describes a pool
  // that can do the work.
  const EntropyPool ep{f.pool, std::max<size_t>(f.threads, 1)};
  StreamCoderScratch& cs = scratch.part<StreamCoderScratch>();
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  TokenKind<T>::build(code, speed_profile_flag(f.tier, SpeedFlag::EntropyExtraEffort),
                      StreamList<T>(streams.data(), streams.size()), tails, f.contexts, f.min_symbol, &ep, cs, nodes);
  // The estimate is made with the code just built and the same min_symbol, so estimates of
  // candidates with different token types can be compared with each other.
  return TokenKind<T>::estimate(StreamList<T>(streams.data(), streams.size()), f.contexts, code, f.min_symbol, &ep);
}

// One-group candidate: writes the single section when the estimate is within
// 0.5 % of the best so far and keeps it when it is the shortest.
template <class T>
void try_one_section(const FrameContext& f, std::span<const T> stream, const ConstantTail& tail,
                     const BitWriter* prefix, WorkerScratch& scratch, double& best_estimate,
                     std::optional<BitWriter>& kept) {
  const std::span<const T> one[1] = {stream};
  const ConstantTail tails[1] = {tail};
  EntropyCodeView code;
  const double e = build_candidate_code<T>(f, one, tails, scratch, code);
  // An estimate can be slightly off, so a candidate a little worse than the best still gets
  // written and measured: with a best of 100000, anything below 100500 goes on. The first
  // candidate meets an infinite best and passes with any finite estimate. The negated form also
  // turns away a NaN.
  if (!(e < 1.005 * best_estimate)) return;
  // The minimum matters because a candidate let in by the margin may have a higher estimate;
  // storing that one would let the limit creep upwards from candidate to candidate.
  best_estimate = std::min(best_estimate, e);
  BitWriter w;
  if (prefix != nullptr) bit_writer_append(w, *prefix);
  w.write_bits(1, 1);  // LfChannelDequantization.all_default
  w.write_bits(1, 0);  // no global tree
  w.write_bits(1, 0);  // use_global_tree: the tree follows the header
  write_wp_header(f.wp, w);
  write_frame_transforms(*f.views, w);
  // Here the tree comes after the stream header and the transforms, since it belongs to this
  // stream. With several groups it is written before the header, as a global tree to which the
  // group sections refer.
  build_and_write_entropy_code(f.tree->tokens.data(), f.tree->tokens.size(), code, f.min_symbol, scratch, w);
  TokenKind<T>::emit(stream, tail, f.contexts, code, f.min_symbol, w);
  // Section sizes are stored in whole bytes. Padding before the comparison also means that
  // candidates compete with the length they will really take up.
  w.zero_pad_to_byte();
  keep_shorter_writer(kept, std::move(w));
}

// The running best of the several-group candidates. The starting values are the largest possible,
// so the first written candidate is kept. The lowest estimate and the shortest total are tracked
// apart and may come from different candidates.
struct SectionList {
  double best_estimate = Inf::infinity();
  std::optional<std::vector<BitWriter>> kept;
  uint64_t kept_total = std::numeric_limits<uint64_t>::max();
};

// Sums the section bits without the size table in front of them; that table is written later, for
// the winner alone.
uint64_t total_bits(const std::vector<BitWriter>& sections) {
  uint64_t t = 0;
  for (const BitWriter& s : sections) t += s.total;
  return t;
}

// Several-group candidate: the member of the token kind T, with its code
// `code` (estimate `e`) built from `scratch`.
template <class T>
void write_built_sections(const FrameContext& f, const std::vector<std::vector<T>>& streams,
                          std::span<const ConstantTail> tails, uint64_t num_lf_groups, uint64_t groups,
                          const BitWriter* prefix, const EntropyCodeView& code, double e, WorkerScratch& scratch,
                          SectionList& list) {
  // Stream and tail 0 belong to the global section, and group g uses index 1 + g in both lists.
  TROVEX_CHECK(streams.size() == groups + 1 && tails.size() == groups + 1, "one stream and tail per section stream");
  std::vector<std::span<const T>> spans(streams.begin(), streams.end());
  if (!(e < 1.005 * list.best_estimate)) return;
  list.best_estimate = std::min(list.best_estimate, e);

  // The order is LF global, the LF groups, HF global, then the groups. With 2 LF groups and 6
  // groups there are 10 sections: 0 is LF global, 1 and 2 the LF groups, 3 HF global, and 4 to 9
  // the groups.
  std::vector<BitWriter> sections(2 + num_lf_groups + groups);
  BitWriter& lf_global = sections[0];
  if (prefix != nullptr) bit_writer_append(lf_global, *prefix);
  lf_global.write_bits(1, 1);  // LfChannelDequantization.all_default
  lf_global.write_bits(1, 1);  // a global tree follows
  // The tree and the data code are written once, here, and the group sections below code their
  // tokens with them. The tree therefore has to come before the stream header, which refers back
  // to it with its first bit.
  build_and_write_entropy_code(f.tree->tokens.data(), f.tree->tokens.size(), code, f.min_symbol, scratch, lf_global);
  lf_global.write_bits(1, 1);  // use_global_tree
  write_wp_header(f.wp, lf_global);
  write_frame_transforms(*f.views, lf_global);
  TokenKind<T>::emit(spans[0], tails[0], f.contexts, code, f.min_symbol, lf_global);
  lf_global.zero_pad_to_byte();
  for (uint64_t i = 0; i < num_lf_groups; ++i) write_channel_less_lf_group_section(f.wp, sections[1 + i]);
  write_channel_less_hf_global_section(f.wp, sections[1 + num_lf_groups]);

  const std::vector<GroupOverride>& overrides = f.views->group_overrides;
  // Builds the section of one group in a writer of its own. It reads shared data without changing
  // it, which is what allows groups to be written at the same time.
  auto write_group = [&](size_t g) {
    BitWriter w;
    w.write_bits(1, 1);  // use_global_tree
    write_wp_header(f.wp, w);
    // A group with its own channels announces its own palette. The override list may be shorter
    // than the number of groups, and groups beyond its end count as having none.
    if (g < overrides.size() && overrides[g].channels.has_value()) {
      write_palette_transform(overrides[g].palette_channels, overrides[g].palette_colours, w);
    } else {
      w.write_bits(2, 0);  // nb_transforms: 0
    }
    TokenKind<T>::emit(spans[1 + g], tails[1 + g], f.contexts, code, f.min_symbol, w);
    w.zero_pad_to_byte();
    return w;
  };
  // Without a pool the groups are written with a thread count of 1.
  const EntropyPool section_pool{f.pool, f.pool != nullptr ? std::max<size_t>(f.pool->thread_count(), 1) : 1};
  // Each chunk covers a contiguous range of groups and returns their writers in group order.
  std::vector<std::vector<BitWriter>> chunks = run_stream_chunks<std::vector<BitWriter>>(
      size_t(groups), &section_pool, [&](size_t begin, size_t end) {
        std::vector<BitWriter> out;
        out.reserve(end - begin);
        for (size_t g = begin; g < end; ++g) out.push_back(write_group(g));
        return out;
      });
  // The chunks are laid end to end after the sections that precede the groups; in the example with
  // 2 LF groups the first group lands at index 4. The check after the loop catches a chunk that
  // returned too few or too many writers.
  size_t at = 2 + num_lf_groups;
  for (std::vector<BitWriter>& chunk : chunks)
    for (BitWriter& w : chunk) sections[at++] = std::move(w);
  TROVEX_CHECK(at == sections.size(), "every group section is written");

  const uint64_t total = total_bits(sections);
  // Totals are real lengths, so a candidate with a poorer estimate can still win here. An equal
  // total leaves the earlier candidate in place.
  if (total < list.kept_total) {
    list.kept = std::move(sections);
    list.kept_total = total;
  }
}

template <class T>
void write_learned_tree_sections(const FrameContext& f, const std::vector<std::vector<T>>& streams,
                                 std::span<const ConstantTail> tails, uint64_t num_lf_groups, uint64_t groups,
                                 const BitWriter* prefix, WorkerScratch& scratch, SectionList& list) {
  const std::vector<std::span<const T>> spans(streams.begin(), streams.end());
  EntropyCodeView code;
  // Building and writing follow each other directly, so one scratch can serve candidate after
  // candidate.
  const double e = build_candidate_code<T>(f, spans, tails, scratch, code);
  write_built_sections<T>(f, streams, tails, num_lf_groups, groups, prefix, code, e, scratch, list);
}

// The several-group candidates of one stream set, written in list order. With
// workers the candidates' codes, which read nothing but their own streams, are
// built side by side first, each in a scratch of its own (the first in
// `scratch`), and each candidate is then weighed and written with the scratch
// that holds its code, as when they are built one after another.
template <class T>
void write_candidate_sections(const FrameContext& f, const std::vector<StreamSetCandidate<T>>& candidates,
                              std::span<const ConstantTail> tails, uint64_t num_lf_groups, uint64_t groups,
                              const BitWriter* prefix, WorkerScratch& scratch, SectionList& list) {
  const size_t n = candidates.size();
  for (const StreamSetCandidate<T>& c : candidates)
    TROVEX_CHECK(c.kind == 1 ? !c.lz77.empty() : !c.plain.empty(), "one stream");
  // With one candidate, no pool or a single thread there is nothing to run side by side, and the
  // caller's scratch is enough for all of them.
  if (n < 2 || f.pool == nullptr || f.threads < 2) {
    for (const StreamSetCandidate<T>& c : candidates) {
      if (c.kind == 1) {
        write_learned_tree_sections<Lz77Token>(f, c.lz77, tails, num_lf_groups, groups, prefix, scratch, list);
      } else {
        write_learned_tree_sections<T>(f, c.plain, tails, num_lf_groups, groups, prefix, scratch, list);
      }
    }
    return;
  }
  // Entry 0 stays null because the first candidate uses the caller's scratch; scratch_of hides
  // that difference.
  std::vector<std::unique_ptr<WorkerScratch>> own(n);
  for (size_t i = 1; i < n; ++i) own[i] = make_worker_scratch();
  const auto scratch_of = [&](size_t i) -> WorkerScratch& { return i == 0 ? scratch : *own[i]; };
  std::vector<EntropyCodeView> codes(n);
  std::vector<double> estimates(n, 0.0);
  // The scratch offered by the worker is ignored on purpose. A code refers to memory of the
  // scratch that built it and is needed after this loop, while a worker's scratch could be used
  // again for another candidate. Tasks write to their own index of `codes` and `estimates`, so
  // they need no lock.
  parallel_for(*f.pool, f.threads, scratch, n, n, [&](size_t i, WorkerScratch&) {
    const StreamSetCandidate<T>& c = candidates[i];
    if (c.kind == 1) {
      const std::vector<std::span<const Lz77Token>> spans(c.lz77.begin(), c.lz77.end());
      estimates[i] = build_candidate_code<Lz77Token>(f, spans, tails, scratch_of(i), codes[i]);
    } else {
      const std::vector<std::span<const T>> spans(c.plain.begin(), c.plain.end());
      estimates[i] = build_candidate_code<T>(f, spans, tails, scratch_of(i), codes[i]);
    }
  });
  // Writing stays sequential and in list order, because each step compares with the estimate and
  // the total left by the ones before. That gives the same winner as the path without workers.
  for (size_t i = 0; i < n; ++i) {
    const StreamSetCandidate<T>& c = candidates[i];
    if (c.kind == 1) {
      write_built_sections<Lz77Token>(f, c.lz77, tails, num_lf_groups, groups, prefix, codes[i], estimates[i],
                                      scratch_of(i), list);
    } else {
      write_built_sections<T>(f, c.plain, tails, num_lf_groups, groups, prefix, codes[i], estimates[i],
                              scratch_of(i), list);
    }
  }
}

// Expects the frame header to be in `out` already. Sizes are listed in section order, followed by
// the sections in that same order.
void write_toc_and_sections(std::vector<BitWriter>& sections, BitWriter& out) {
  out.write_bits(1, 0);  // no permutation
  out.zero_pad_to_byte();
  for (const BitWriter& s : sections) {
    // The division below drops a remainder: a section of 801 bits would be listed as 100 bytes and
    // the sections after it would be read from the wrong place.
    TROVEX_CHECK(s.total % 8 == 0, "every section ends on a byte boundary");
    write_count_u32(s.total / 8, out);
  }
  out.zero_pad_to_byte();
  concat_sections(out, sections);
  out.zero_pad_to_byte();
}

// The candidates of one stream set, in list order.
template <class T>
std::vector<StreamSetCandidate<T>> stream_candidates(const FrameContext& f, std::vector<std::vector<T>>&& streams,
                                                     WorkerScratch& scratch) {
  // The token type picks the search at compile time. The streams are moved in, so the caller must
  // have taken what it needs from them beforehand.
  if constexpr (std::is_same_v<T, Token>) {
    return lz77_candidates_wide(f.tier, std::move(streams), f.contexts, f.contexts + 1, f.min_symbol, f.run_factor,
                                *f.pool, f.threads, scratch);
  } else {
    return lz77_candidates_packed(f.tier, std::move(streams), f.contexts, f.contexts + 1, f.min_symbol, f.run_factor,
                                  *f.pool, f.threads, scratch);
  }
}

// Runs the candidates of one stream set, in list order, through `handle_plain`
// and `handle_lz77`.
template <class T, class Plain, class Lz>
void for_each_stream_candidate(const FrameContext& f, std::vector<std::vector<T>>&& streams, WorkerScratch& scratch,
                               Plain&& handle_plain, Lz&& handle_lz77) {
  // The handlers run one after another on the calling thread, so they may share a running best
  // without locking.
  std::vector<StreamSetCandidate<T>> candidates = stream_candidates<T>(f, std::move(streams), scratch);
  for (StreamSetCandidate<T>& c : candidates) {
    if (c.kind == 1) {
      TROVEX_CHECK(!c.lz77.empty(), "one stream");
      handle_lz77(c.lz77);
    } else {
      TROVEX_CHECK(!c.plain.empty(), "one stream");
      handle_plain(c.plain);
    }
  }
}


// The several-group frame with one tree per group: LF global with the
// stream's header and a one-leaf gradient tree (no channel is global), the
// channel-less LF group and HF global sections, then the group sections.
std::vector<BitWriter> write_local_tree_sections(const FrameContext& f, const std::vector<ChannelPlacement>& placements,
                                                 const ModularGroupGrid& grid, std::optional<size_t> constant_view,
                                                 bool wp_allowed, const BitWriter* prefix, ThreadPool& pool,
                                                 WorkerScratch& scratch) {
  // Learns a tree for each group, codes the groups with them, then assembles the same section
  // layout as the shared-tree path, so that the two totals can be compared. It codes no global
  // pixels, so the caller must make sure the global stream is empty.
  const ChannelViewSet& views = *f.views;
  const size_t threads = pool.thread_count();
  LocalTreeJob job;
  job.groups_per_row = grid.groups_x;
  job.group_size = grid.group_dim;
  job.num_lf_groups = static_cast<uint32_t>(grid.num_lf_groups);
  job.items = placements;
  job.views = &views;
  job.group_dimension = grid.group_dim;
  job.sample_budget = 0x100000;
  job.wp_params = f.wp;
  job.wp_allowed = wp_allowed;
  job.normal_mode = views.palette == 0;
  job.histogram_buckets = f.min_symbol;
  job.split_candidates = views.palette == 1 ? 16 : 32;
  job.pool = &pool;
  // The optional slots let workers fill results in whatever order they finish, and show afterwards
  // whether a group was left out.
  std::vector<std::optional<LearnedTree>> slots(grid.num_groups);
  parallel_for(pool, threads, scratch, grid.num_groups, 4,
               [&](size_t g, WorkerScratch& s) { slots[g].emplace(learn_local_tree(job, g, s)); });
  std::vector<LearnedTree> trees;
  trees.reserve(grid.num_groups);
  for (std::optional<LearnedTree>& t : slots) {
    TROVEX_CHECK(t.has_value(), "every group learns a local tree");
    // This has to come before the constant leaf is added, since that step rebuilds the leaves from
    // leaf_offsets and would otherwise carry stale values into the new tokens.
    sync_leaf_offsets_with_tokens(*t);
    if (constant_view) {
      const ChannelPlacement& cp = placements[*constant_view];
      t = add_constant_channel_leaf(*t, cp.class_index,
                                    static_cast<int32_t>(views.views[*constant_view].constant_value));
    }
    trees.push_back(std::move(*t));
  }
  bool any_override = false;
  for (const GroupOverride& o : views.group_overrides) any_override |= o.channels.has_value();
  // The number of match tables is capped at 8 when match search is on: 16 threads then share 8
  // tables. Otherwise there is one per thread, and at least one in both cases.
  const size_t buffers = speed_profile_flag(f.tier, SpeedFlag::LzMatchSearch) ? std::min<size_t>(threads, 8)
                                                                              : std::max<size_t>(threads, 1);
  BufferPool<Lz77MatchTable> tables(std::vector<Lz77MatchTable>(std::max<size_t>(buffers, 1)));
  LocalGroupJob gjob;
  gjob.groups_per_row = grid.groups_x;
  gjob.group_size = grid.group_dim;
  gjob.num_lf_groups = static_cast<uint32_t>(grid.num_lf_groups);
  gjob.items = placements;
  gjob.views = &views;
  gjob.trees = trees;
  gjob.wp_params = f.wp;
  gjob.wp_allowed = wp_allowed;
  gjob.tier = f.tier;
  gjob.histogram_buckets = f.min_symbol;
  // Follows the same rule as run_factor for the shared tree: 1.01 when neither the frame nor a
  // group has a palette, 1.6 otherwise.
  gjob.run_cost_ratio = (views.palette == 0 && !any_override) ? 1.01 : 1.6;
  gjob.tables = &tables;
  std::vector<BitWriter> groups = write_sections_parallel(
      pool, threads, scratch, grid.num_groups, threads,
      [&](size_t g, WorkerScratch& s) { return encode_group_local_tree(gjob, g, s); });

  std::vector<BitWriter> sections(2 + grid.num_lf_groups + grid.num_groups);
  BitWriter& lf_global = sections[0];
  if (prefix != nullptr) bit_writer_append(lf_global, *prefix);
  lf_global.write_bits(1, 1);  // LfChannelDequantization.all_default
  lf_global.write_bits(1, 0);  // no global tree
  lf_global.write_bits(1, 0);  // use_global_tree: the stream's own tree
  write_wp_header(f.wp, lf_global);
  write_frame_transforms(views, lf_global);
  const Token zero(0, 0);
  // The global stream has no pixels to code, yet its header still calls for a tree and a code. A
  // single zero token in one context is enough to build a small one.
  const EntropyCode code = build_modular_stream_code(std::span<const Token>(&zero, 1), 1, scratch);
  write_gradient_leaf_tree(code, scratch, lf_global);
  lf_global.zero_pad_to_byte();
  for (uint64_t i = 0; i < grid.num_lf_groups; ++i) write_channel_less_lf_group_section(f.wp, sections[1 + i]);
  write_channel_less_hf_global_section(f.wp, sections[1 + grid.num_lf_groups]);
  for (uint64_t g = 0; g < grid.num_groups; ++g) sections[2 + grid.num_lf_groups + g] = std::move(groups[g]);
  return sections;
}

}  // namespace


// Runs the whole encoding and appends the frame to `out`, returning the tree's relative saving.
// The tree is taken by value because a constant channel replaces it with an enlarged one. The
// order matters at the start: first the constant leaf, then the context count, the stream tree and
// the frame context, which depend on the final tree.
double encode_sources_with_learned_trees(SpeedTier tier, const ChannelViewSet& views, bool has_alpha,
                                         const ModularFrameKind& kind, uint64_t width, uint64_t height,
                                         uint32_t group_size_shift, uint32_t upsampling, uint32_t histogram_buckets,
                                         ThreadPool& pool, WorkerScratch& scratch,
                                         const WeightedPredictorParams& wp_params, bool wp_allowed, LearnedTree tree,
                                         bool try_local_trees, BitWriter& out,
                                         const std::optional<LocalTreeTestHook>& local_tree_hook) {
  TROVEX_CHECK(group_size_shift <= 53, "group size shift must leave the LF group size in range");
  const ModularGroupGrid grid = modular_group_grid_for_shift(width, height, group_size_shift);
  const std::vector<ChannelPlacement> placements = channel_placements(views, grid);
  const size_t nv = views.views.size();
  // The list of marks may be shorter than the list of views; a view beyond its end counts as not
  // constant.
  auto is_constant = [&](size_t i) { return i < views.constant.size() && views.constant[i] != 0; };
  for (size_t i = 0; i < nv; ++i) {
    TROVEX_CHECK((views.views[i].constant != 0) == is_constant(i), "a constant view is marked in its view too");
  }

  // The constant channel: its own Zero-predictor leaf, coded as a tail.
  std::optional<size_t> constant_view;
  for (size_t i = 0; i < nv; ++i) {
    if (!is_constant(i)) continue;
    TROVEX_CHECK(!constant_view.has_value(), "one constant channel per source");
    constant_view = i;
  }
  if (constant_view) {
    const ChannelPlacement& cp = placements[*constant_view];
    for (size_t i = 0; i < nv; ++i) {
      // The new root sends this channel index and those above it to the constant leaf, so a later
      // channel in the same stream would be caught by it too. The tail is also coded after the
      // stream's tokens, which fits just the last channel.
      TROVEX_CHECK(placements[i].global != cp.global || placements[i].class_index <= cp.class_index,
                   "the constant channel is the last of its stream");
    }
    tree = add_constant_channel_leaf(tree, cp.class_index,
                                     static_cast<int32_t>(views.views[*constant_view].constant_value));
  }
  const uint32_t C = tree.context_count;
  const StreamTree stream_tree = learned_stream_tree(tree);
  const size_t threads = pool.thread_count();

  std::vector<SourceChannel> channels(nv);
  for (size_t i = 0; i < nv; ++i) channels[i] = {i, placements[i].class_index, placements[i].global, 0, 0};

  bool any_override = false;
  for (const GroupOverride& o : views.group_overrides) any_override |= o.channels.has_value();
  // The struct stores the address of `tree`, so the tree must not be replaced from here on.
  FrameContext f{tier,      &views,  &tree, C, histogram_buckets, wp_params, &pool, threads,
                 (views.palette == 0 && !any_override) ? 1.01 : 1.6};
  // A frame with patches opens its global section with the dictionary.
  BitWriter dictionary;
  write_frame_patch_dictionary(kind, has_alpha, scratch, dictionary);
  // A null prefix stands for an empty dictionary, so the section writers need a single test.
  const BitWriter* prefix = dictionary.total != 0 ? &dictionary : nullptr;

  write_modular_frame_header(has_alpha, kind, group_size_shift, upsampling, out);

  auto constant_tail_of = [&](uint64_t count) {
    TROVEX_CHECK(tree.constant_leaf == 1, "constant channel leaf");
    return ConstantTail{count, tree.constant_leaf_context};
  };

  // With at most one group, everything goes into one stream and one section.
  if (grid.num_groups <= 1) {
    TokenizeChannelJob job{views.views, channels, &stream_tree, wp_params, wp_allowed};
    std::vector<size_t> all_channels(nv);
    for (size_t i = 0; i < nv; ++i) all_channels[i] = i;
    std::vector<TokenBuffer> buffers = tokenize_channels_in_bands(job, all_channels, pool, threads, scratch);
    ConstantTail tail{0, 0};
    if (constant_view) {
      const ChannelView& v = views.views[*constant_view];
      tail = constant_tail_of(uint64_t(v.width) * v.height);
    }
    UnifiedTokenStreams unified = unify_token_buffers(std::move(buffers));
    CandidateBest best;
    const CandidateTree candidate_tree{tree.tokens, C};
    const SourceTransform transform{nv, views.palette == 1 ? 1u : 0u, views.transform_code, views.palette_colours};
    // Joins the token pieces in their order into a single stream and tries its candidates. The
    // lambda is generic because the token type is known just after unification, and T is read off
    // the nested vector it receives.
    auto run = [&](auto&& per_channel) {
      using T = typename std::decay_t<decltype(per_channel)>::value_type::value_type;
      size_t total = 0;
      for (const auto& s : per_channel) total += s.size();
      std::vector<std::vector<T>> streams(1);
      streams[0].reserve(total);
      for (auto& s : per_channel) streams[0].insert(streams[0].end(), s.begin(), s.end());
      // The pieces have been copied, so they are released before the candidate search adds memory
      // of its own.
      per_channel.clear();
      for_each_stream_candidate<T>(
          f, std::move(streams), scratch,
          [&](const std::vector<std::vector<T>>& s) {
            // Plain and LZ77 candidates update the same `best`, so they compete on one estimate
            // and one shortest section.
            try_one_section<T>(f, s[0], tail, prefix, scratch, best.estimate, best.section);
          },
          [&](const std::vector<std::vector<Lz77Token>>& s) {
            try_lz77_group_stream(tier, s[0], tail.count, tail.context, candidate_tree, histogram_buckets, wp_params,
                                  prefix, transform, &pool, threads, scratch, best);
          });
    };
    if (unified.wide) {
      run(unified.wide_streams);
    } else {
      run(unified.packed);
    }
    TROVEX_CHECK(best.section.has_value(), "learned-tree section");
    std::vector<BitWriter> sections;
    sections.push_back(std::move(*best.section));
    write_toc_and_sections(sections, out);
    return tree.relative_saving;
  }

  // Several groups. Global channels come first, as a decoder reads them.
  for (size_t i = 1; i < nv; ++i) {
    // The flag may drop from true to false along the list but not rise again: 1, 1, 0, 0 passes
    // and 1, 0, 1 fails.
    TROVEX_CHECK(placements[i].global <= placements[i - 1].global, "global channels come before group channels");
  }
  TokenBuffer global_tokens = token_buffer_with_capacity(0);
  ConstantTail global_tail{0, 0};
  std::vector<size_t> global_channels;
  std::vector<size_t> group_channels;
  for (size_t i = 0; i < nv; ++i) {
    const ChannelView& v = views.views[i];
    if (placements[i].global) {
      if (is_constant(i)) {
        // A constant channel contributes a count instead of tokens. The product is taken in 64
        // bits, as 65536 by 65536 is already one more than 32 bits can hold.
        global_tail = constant_tail_of(uint64_t(v.width) * v.height);
      } else {
        global_channels.push_back(i);
      }
    } else if (!is_constant(i)) {
      group_channels.push_back(i);
    }
  }
  {
    TokenizeChannelJob job{views.views, channels, &stream_tree, wp_params, wp_allowed};
    std::vector<TokenBuffer> parts = tokenize_channels_in_bands(job, global_channels, pool, threads, scratch);
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k == 0) {
        // The first part takes over the empty buffer and the rest are appended in order. Without
        // global channels the buffer simply stays empty.
        global_tokens = std::move(parts[0]);
      } else {
        token_buffer_append(global_tokens, std::move(parts[k]));
      }
    }
  }
  std::vector<std::optional<std::vector<ChannelView>>> overrides(views.group_overrides.size());
  for (size_t g = 0; g < overrides.size(); ++g) overrides[g] = views.group_overrides[g].channels;
  TokenizeGroupJob gjob;
  gjob.groups_per_row = grid.groups_x;
  gjob.group_dim = grid.group_dim;
  gjob.num_dc_groups = grid.num_lf_groups;
  gjob.views = views.views;
  gjob.local_channels = overrides;
  gjob.channels = channels;
  gjob.group_channels = group_channels;
  gjob.tree = &stream_tree;
  gjob.params = wp_params;
  gjob.wp_enabled = wp_allowed;
  // Buffer 0 is the global stream and group g uses 1 + g, the numbering that the tails and the
  // section writers follow.
  std::vector<TokenBuffer> buffers(1 + grid.num_groups);
  {
    // Each group's channels are tokenised by jobs of their own: groups cut by
    // the frame's edges are much smaller than whole ones, and one job per
    // group would leave the threads waiting for the whole groups.
    std::vector<std::pair<size_t, size_t>> parts;  // (group, part)
    for (size_t g = 0; g < grid.num_groups; ++g) {
      for (size_t k = 0; k < tokenize_group_job_parts(gjob, g); ++k) parts.emplace_back(g, k);
    }
    std::vector<TokenBuffer> part_buffers(parts.size());
    // Match search lowers the cap to 8 here as well, so 16 threads have 8 as their limit and 4
    // threads keep 4.
    const size_t cap = speed_profile_flag(tier, SpeedFlag::LzMatchSearch) ? std::min<size_t>(threads, 8) : threads;
    parallel_for_slots(pool, threads, scratch, part_buffers, cap, [&](size_t i, WorkerScratch&) {
      return tokenize_group_job_part(gjob, parts[i].first, parts[i].second);
    });
    buffers[0] = std::move(global_tokens);
    // The pairs were listed by group and then by part, so this walk meets part 0 of a group first
    // and its later parts in coding order. For (0,0), (0,1), (1,0), buffer 1 receives the first
    // two and buffer 2 the third.
    for (size_t i = 0; i < parts.size(); ++i) {
      TokenBuffer& group = buffers[1 + parts[i].first];
      if (parts[i].second == 0) {
        group = std::move(part_buffers[i]);
      } else {
        token_buffer_append(group, std::move(part_buffers[i]));
      }
    }
  }
  std::vector<ConstantTail> tails(1 + grid.num_groups, ConstantTail{0, 0});
  tails[0] = global_tail;
  if (constant_view && !placements[*constant_view].global) {
    const ChannelView& v = views.views[*constant_view];
    for (uint64_t g = 0; g < grid.num_groups; ++g) {
      // Such a group codes its own set of channels in place of the frame's, so it keeps a tail
      // count of 0.
      if (g < overrides.size() && overrides[g].has_value()) continue;
      const GridRect r = grid.group_rect(g, v.width, v.height);
      // The rectangle is cut at the channel's edge. With groups of 256 pixels, a channel 300 wide
      // and 200 high gives 256 * 200 = 51200 for group 0 and 44 * 200 = 8800 for group 1.
      tails[1 + g] = constant_tail_of(r.width * r.height);
    }
  }
  UnifiedTokenStreams unified = unify_token_buffers(std::move(buffers));
  // This must be read before the streams are moved into the candidate search. A constant global
  // channel has no tokens but does have a tail count, so both are tested.
  const bool global_stream_empty = tails[0].count == 0 &&
                                   (unified.wide ? unified.wide_streams[0].empty() : unified.packed[0].empty());
  SectionList list;
  auto run = [&](auto&& streams) {
    using T = typename std::decay_t<decltype(streams)>::value_type::value_type;
    const std::vector<StreamSetCandidate<T>> candidates = stream_candidates<T>(f, std::move(streams), scratch);
    write_candidate_sections<T>(f, candidates, tails, grid.num_lf_groups, grid.num_groups, prefix, scratch, list);
  };
  if (unified.wide) {
    run(std::move(unified.wide_streams));
  } else {
    run(std::move(unified.packed));
  }
  TROVEX_CHECK(list.kept.has_value(), "learned-tree sections");

  // Very large shared trees: every group with a tree of its own.
  uint64_t coded_pixels = 0;
  // Constant channels are left out, since they yield no tokens and would make the bits per pixel
  // look lower than they are.
  for (size_t i = 0; i < nv; ++i)
    if (!is_constant(i)) coded_pixels += uint64_t(views.views[i].width) * views.views[i].height;
  const uint32_t limit = local_tree_hook ? local_tree_hook->context_limit : LOCAL_TREE_CONTEXT_LIMIT;
  const bool keep_local = local_tree_hook && local_tree_hook->keep_local;
  // Per-group trees are tried just when the shared tree has more contexts than the limit, no
  // global pixels need coding, and the estimate is at most half a bit per coded pixel: for 1000000
  // pixels, 500000 bits or fewer. The hook can change the limit and force the result to be kept,
  // but the other conditions still apply.
  if (try_local_trees && C > limit && global_stream_empty && tree.estimated_bits <= 0.5 * double(coded_pixels)) {
    std::vector<BitWriter> local = write_local_tree_sections(f, placements, grid, constant_view, wp_allowed, prefix,
                                                             pool, scratch);
    // Both lists have the same number of sections, so the totals compare like with like; a tie
    // keeps the shared tree.
    if (total_bits(local) < list.kept_total || keep_local) {
      list.kept = std::move(local);
      // The total is taken from the kept list because `local` has just been moved from.
      list.kept_total = total_bits(*list.kept);
    }
  }

  write_toc_and_sections(*list.kept, out);
  return tree.relative_saving;
}

}  // namespace trovex
