/*
 * Codes a list of channel rectangles as one modular stream, in one or two complete ways, and
 * appends the shorter. The fixed way gives each region a single gradient leaf; the learned way
 * grows a tree per region and joins the trees under splits on property 0. Both end in
 * write_stream, which derives the entropy code from the finished tokens and then writes tree, code
 * and tokens into a writer of its own. A region is known by its place in the list, and that number
 * must be the same in the sampling, the split chain and the tokenising.
 */
#include "lossless/squeeze/extra.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/estimate.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/write.h"
#include "lossless/ma_sampling.h"
#include "lossless/ma_source.h"
#include "lossless/predictor/tokens.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/squeeze/forest.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// Learned trees may use these predictors only: the ones that commute with
// the leaf multiplier (a prediction from samples scaled by Z is Z times the
// prediction from the unscaled ones), so the quantised samples can be coded
// directly. 0, 1, 2, 4, 5, 7, 8, 9.
constexpr uint16_t EXTRA_PREDICTOR_MASK = 0x03B7;
// Regions that yield fewer samples than this skip the search for splits in learn_region_tree and
// get a tree of one leaf.
constexpr size_t MIN_SAMPLES_TO_LEARN = 512;

// Returns a reference into `image`, so the image has to outlive its use.
const ModularChannel& rect_channel(const SqueezedExtraChannels& image, const ChannelRect& r) {
  TROVEX_CHECK(r.channel < image.channels.size(), "a region's channel lies inside the image");
  return image.channels[r.channel];
}

uint32_t rect_factor(const SqueezedExtraChannels& image, const ChannelRect& r) {
  TROVEX_CHECK(r.channel < image.factors.size(), "every channel has a quantisation factor");
  const int32_t z = image.factors[r.channel];
  TROVEX_CHECK(z >= 1, "a quantisation factor is at least 1");
  return static_cast<uint32_t>(z);
}

// The source holds the address of `record`, so callers keep the record in a named local for as
// long as rows are read.
RowSource<int32_t> rect_rows(const ExtraChannelRectRecord& record) { return {&record, &extra_channel_rect_row}; }

// No match search runs in this coder: order, contexts and values stay as they are, and each token
// becomes a literal.
std::vector<Lz77Token> as_literals(const std::vector<Token>& tokens) {
  std::vector<Lz77Token> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) out.push_back(Lz77Token{t.context, t.value, 0});
  return out;
}

// The stream's code over one token list.
EntropyCode stream_code(const std::vector<Lz77Token>& tokens, uint32_t num_contexts, uint32_t min_symbol,
                        bool full_clustering, WorkerScratch& scratch) {
  const std::span<const Lz77Token> one(tokens);
  EntropyCodeView view;
  // The list points at `one`, which is why that span is a named local and not a temporary. ANS
  // coding is on for both candidates, and no pool is passed.
  entropy_code_token_streams(view, false, StreamList<Lz77Token>(&one, 1), {}, num_contexts, min_symbol, true,
                             full_clustering, nullptr, scratch.part<StreamCoderScratch>(),
                             scratch.part<StreamPrefixWorkArea>().nodes);
  return entropy_code_from_view(view);
}

BitWriter write_stream(const std::vector<TreeToken>& tree, const std::vector<Lz77Token>& tokens,
                       uint32_t num_contexts, uint32_t min_symbol, bool full_clustering, WorkerScratch& scratch) {
  // The code must exist before the first bit is written, because the tree and code header precede
  // the tokens that the code was built from.
  const EntropyCode code = stream_code(tokens, num_contexts, min_symbol, full_clustering, scratch);
  BitWriter w;
  build_and_write_entropy_code(tree.data(), tree.size(), code.view(), min_symbol, scratch, w);
  emit_token_stream(tokens.data(), tokens.size(), 0, 0, num_contexts, code.view(), min_symbol, w);
  return w;
}

// Candidate A: one gradient leaf per region, the factor as its multiplier.
BitWriter fixed_tree_candidate(const SqueezedExtraChannels& image, std::span<const ChannelRect> rects,
                               WorkerScratch& scratch) {
  const size_t n = rects.size();
  std::vector<Token> tokens;
  std::vector<ChannelLeaf> leaves;
  for (size_t k = 0; k < n; ++k) {
    // Called for its range check alone; the returned reference is not used.
    rect_channel(image, rects[k]);
    const ExtraChannelRectRecord record{&image, rects[k]};
    // The chain tree lists its leaves from the last region to the first, so region k has context n
    // - 1 - k: with three regions, region 0 uses context 2 and region 2 uses context 0.
    tokenize_channel_single_context(static_cast<uint32_t>(n - 1 - k), rect_rows(record), rects[k].width,
                                    rects[k].height, ModularPredictor::Gradient, gradient_row_kernel(),
                                    fixed_predictor_scratch(scratch), tokens, WP_DEFAULT_PARAMS);
    leaves.emplace_back(ModularPredictor::Gradient, rect_factor(image, rects[k]));
  }
  return write_stream(channel_tree_tokens(leaves), as_literals(tokens), static_cast<uint32_t>(n), image.min_symbol,
                      false, scratch);
}

// Sink for collect_tree_samples_i32, where `target` is the TreeSampleSet given to TreeSampleSink.
// The two pushes belong together, as entry i of both lists describes the same sample; the last
// argument is dropped.
void push_sample_no_value(void* target, const PropertyRow& properties, const TokenRow& tokens, int32_t) {
  TreeSampleSet& set = *static_cast<TreeSampleSet*>(target);
  set.properties.push_back(properties);
  set.tokens.push_back(tokens);
}

// The tree of one region, learned on its samples (every N-th diagonal).
GrownTree learn_region_tree(const SqueezedExtraChannels& image, const ChannelRect& rect, size_t k, ThreadPool& pool,
                            WorkerScratch& scratch) {
  const uint64_t m = rect.width * rect.height;
  // Rounds m / 65536 up and keeps the stride odd: 65,536 samples give 1, 65,537 give 2 and then 3,
  // 200,000 give 4 and then 5. The lower bound of 1 keeps the divisions below valid for an empty
  // region.
  uint64_t stride = std::max<uint64_t>((m + 65535) / 65536, 1);
  if (stride > 1 && stride % 2 == 0) ++stride;
  TreeSampleSet samples = tree_sample_set_with_capacity(static_cast<size_t>(m / stride + 1));
  const ExtraChannelRectRecord record{&image, rect};
  collect_tree_samples_i32(rect_rows(record), rect.width, rect.height, static_cast<int32_t>(k), 0, {},
                           WP_DEFAULT_PARAMS, stride, TreeSampleSink{&samples, &push_sample_no_value});
  const uint32_t z = rect_factor(image, rect);
  if (z >= 2) {
    // Split values then apply to the samples a decoder reconstructs.
    for (PropertyRow& row : samples.properties) {
      // The product is taken in unsigned arithmetic so that an overflow wraps instead of being
      // undefined. Properties 0 to 3 are indices and positions, not sample values, and keep
      // theirs.
      for (size_t p = 4; p <= 14; ++p) row[p] = static_cast<int32_t>(static_cast<uint32_t>(row[p]) * z);
    }
  }
  TreeLearnParams params;
  params.histogram_buckets = image.min_symbol;
  params.max_leaves = 1;
  params.min_rows_to_split = 128;
  params.predictors_tried = 1;
  params.split_candidates = 32;
  // The costs cover only one sample in `stride`, so the threshold shrinks by the same factor: at
  // stride 5 a split has to gain 20 instead of 100.
  params.split_threshold = 100.0f / static_cast<float>(stride);
  params.prune_penalty = 0.0f;
  params.predictor_mask = EXTRA_PREDICTOR_MASK;
  params.wp_allowed = 0;
  params.offset_mode = 0;
  std::vector<uint32_t> rows(samples.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  if (samples.size() >= MIN_SAMPLES_TO_LEARN) {
    TreeLearnParams grown = params;
    // Allows one leaf per 1024 samples, from 1 up to 256: 100,000 samples allow 97 leaves.
    grown.max_leaves = std::min<uint64_t>(std::max<uint64_t>(m >> 10, 1), 256);
    GrownTree t = learn_tree(samples, rows, grown, pool, 1, scratch);
    const double nodes = static_cast<double>(t.nodes.size());
    // A binary tree with L leaves has 2L - 1 nodes, so the integer half is L - 1 and nodes - half
    // is L. Seven nodes are charged 10 x 7 + 200 x 4 = 870, against costs scaled by the stride
    // from the sample to the region.
    const double half = static_cast<double>(t.nodes.size() / 2);
    const double n = static_cast<double>(stride);
    // The tree's own signalling against the bits it saves on the region.
    if (10.0 * nodes + 200.0 * (nodes - half) + n * t.total_cost < n * t.base_cost) return t;
  }
  // Reached with too few samples or when the grown tree does not pay for itself. The limit of one
  // leaf still leaves the learner a choice of predictor within the mask.
  return learn_tree(samples, rows, params, pool, 1, scratch);
}

// Candidate B: a learned tree per region, joined under a chain of splits on
// property 0.
BitWriter learned_tree_candidate(const SqueezedExtraChannels& image, std::span<const ChannelRect> rects,
                                 WorkerScratch& scratch) {
  const size_t n = rects.size();
  ThreadPool private_pool;  // the calling thread only
  std::vector<GrownTree> trees;
  trees.reserve(n);
  for (size_t k = 0; k < n; ++k) trees.push_back(learn_region_tree(image, rects[k], k, private_pool, scratch));

  // Join: region k's nodes at base b_k, then (k >= 1) a split that sends
  // property 0 > k - 1 to region k and the rest to the chain so far.
  std::vector<MaTreeNode> joined;
  // Runs parallel to `joined`: each node pushed there needs an entry here, splits included, though
  // only the entries of leaves are read.
  std::vector<uint32_t> multipliers;
  std::vector<size_t> bases(n);
  size_t root = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t base = joined.size();
    bases[k] = base;
    const uint32_t z = rect_factor(image, rects[k]);
    for (MaTreeNode node : trees[k].nodes) {
      if (node.kind == MaTreeNode::SPLIT) {
        node.first += static_cast<uint32_t>(base);
        node.second += static_cast<uint32_t>(base);
      } else {
        // In a leaf `first` is the offset. push_leaf_tokens is not given it, so a value other than
        // 0 would be lost from the written tree.
        TROVEX_CHECK(node.first == 0, "a learned extra-channel leaf has no offset");
      }
      joined.push_back(node);
      multipliers.push_back(z);
    }
    // With trees of 3, 1 and 5 nodes the bases are 0, 3 and 5. The first split lands at index 4
    // and sends property 0 > 0 to node 3; the second lands at 10, sends property 0 > 1 to node 5,
    // and becomes the root.
    if (k >= 1) {
      MaTreeNode split;
      split.kind = MaTreeNode::SPLIT;
      split.property = 0;
      split.value = static_cast<int32_t>(k - 1);
      split.first = static_cast<uint32_t>(base);
      split.second = static_cast<uint32_t>(root);
      root = joined.size();
      joined.push_back(split);
      multipliers.push_back(1);
    }
  }

  // Breadth-first tokens from the root; leaves numbered as contexts.
  std::vector<TreeToken> tree_tokens;
  std::vector<uint32_t> contexts(joined.size(), NO_LEAF_CONTEXT);
  uint32_t leaf_count = 0;
  // First in, first out, with the greater child queued before the other. A decoder numbers the
  // leaves in the order it reads them, so this order fixes the contexts.
  std::deque<size_t> queue{root};
  while (!queue.empty()) {
    const size_t i = queue.front();
    queue.pop_front();
    TROVEX_CHECK(i < joined.size(), "a joined-tree child lies inside the tree");
    const MaTreeNode& node = joined[i];
    if (node.kind == MaTreeNode::LEAF) {
      TROVEX_CHECK(contexts[i] == NO_LEAF_CONTEXT, "a joined-tree leaf is reached once");
      contexts[i] = leaf_count++;
      push_leaf_tokens(tree_tokens, static_cast<uint32_t>(node.value), multipliers[i]);
    } else {
      push_split_tokens(tree_tokens, node.property, node.value);
      queue.push_back(node.first);
      queue.push_back(node.second);
    }
  }

  std::vector<Token> tokens;
  for (size_t k = 0; k < n; ++k) {
    const ChannelRect& r = rects[k];
    const ModularChannel& c = rect_channel(image, r);
    TROVEX_CHECK(r.x0 + r.width <= c.width && r.y0 + r.height <= c.height, "a region lies inside its channel");
    ExtraChannelGroupJob job;
    job.groups.push_back(ExtraChannelGroupRegion{r.x0, r.y0, r.width, r.height, 0});
    job.tree = trees[k].nodes;
    // The tokeniser walks the region's own tree with its local node indices, so the context table
    // has to start at that tree's base.
    job.leaf_contexts = std::span<const uint32_t>(contexts).subspan(bases[k]);
    job.samples = c.samples.data();
    job.sample_count = c.samples.size();
    job.row_stride = c.width;
    job.channel_property = static_cast<int32_t>(k);
    // Brings the neighbour properties to the scale that learn_region_tree used for the split
    // values; without it, samples would be sent to other leaves than a decoder picks.
    job.property_scale = static_cast<int32_t>(rect_factor(image, r));
    const std::vector<Token> region = tokenize_extra_channel_group(job, 0);
    tokens.insert(tokens.end(), region.begin(), region.end());
  }
  return write_stream(tree_tokens, as_literals(tokens), leaf_count, image.min_symbol, true, scratch);
}

}  // namespace

std::span<const int32_t> extra_channel_rect_row(const void* record, uint64_t y) {
  const ExtraChannelRectRecord& r = *static_cast<const ExtraChannelRectRecord*>(record);
  const ModularChannel& c = rect_channel(*r.image, r.rect);
  // x0 is tested before the subtraction, which could otherwise wrap below zero. In a channel 100
  // wide, row 3 of a region at x0 = 10, y0 = 20 starts at sample 23 x 100 + 10 = 2310.
  TROVEX_CHECK(y < r.rect.height && r.rect.y0 + y < c.height && r.rect.x0 <= c.width &&
                   r.rect.width <= c.width - r.rect.x0,
               "a region row lies inside its channel");
  const uint64_t start = (r.rect.y0 + y) * c.width + r.rect.x0;
  return std::span<const int32_t>(c.samples).subspan(static_cast<size_t>(start), static_cast<size_t>(r.rect.width));
}

void encode_extra_channels_squeezed(const SqueezedExtraChannels& image, std::span<const ChannelRect> rects,
                                    WorkerScratch& scratch, BitWriter& writer) {
  if (rects.empty()) return;
  BitWriter a = fixed_tree_candidate(image, rects, scratch);
  if (image.learn_trees) {
    BitWriter b = learned_tree_candidate(image, rects, scratch);
    // Both candidates are complete streams, so their bit totals compare directly; on a tie the
    // fixed tree stays.
    if (b.total < a.total) {
      bit_writer_append(writer, b);
      return;
    }
  }
  bit_writer_append(writer, a);
}

}  // namespace trovex
