/*
 * Chooses how the DC values and block metadata of a frame are coded, and writes the result.
 * encode_dc_groups tokenises the groups, builds up to three rival candidates (the fixed tree, one
 * refined from histograms, one learned from samples), compares them by size in bits and returns
 * the winner's tokens, code and tree. write_dc_tree_and_code then writes the shared tree and code
 * header, and write_dc_group_stream codes a token list against them. Token contexts are leaf
 * numbers of the chosen tree, so tokens, code and tree have to come from the same candidate.
 * Parallel tasks write to separate results, which are compared only after both have finished.
 */
#include "frame/dc_entropy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "check.h"
#include "dc_tree.h"
#include "entropy/builder.h"
#include "entropy/estimate.h"
#include "entropy/write.h"
#include "frame/metadata.h"
#include "group_grid.h"
#include "lossless/ma_lookup.h"
#include "lossless/ma_sampling.h"
#include "lossless/ma_source.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// Tree tokens store a split's property plus one, because a property token of 0 marks a leaf; hence
// the + 1 wherever these numbers are compared with token values.
constexpr uint32_t PROP_STREAM = 1;
constexpr uint32_t PROP_GRADIENT = 9;
constexpr uint32_t PROP_WP_ERROR = 15;
constexpr uint32_t PRED_GRADIENT = 5;
constexpr uint32_t PRED_WEIGHTED = 6;
// A context moves to the gradient predictor only with at least this many tokens and an estimated
// saving of more than half a percent; otherwise it keeps the weighted one.
constexpr uint64_t MIN_GRADIENT_TOKENS = 256;
constexpr double GRADIENT_MARGIN = 0.995;
// A more elaborate candidate has to beat the simpler one by more than this many bits, so near ties
// stay with the simpler tree.
constexpr uint64_t REFINED_TREE_MARGIN_BITS = 64;

bool flag(SpeedTier tier, uint8_t f) { return speed_profile_flag(tier, static_cast<SpeedFlag>(f)); }

// Interleaves signs so that small magnitudes give small values: 3 becomes 6 and -3 becomes 5.
uint32_t zigzag(int64_t r) { return r >= 0 ? static_cast<uint32_t>(2 * r) : static_cast<uint32_t>(-2 * r - 1); }
// Inverse of zigzag: 5 is odd and gives -(5 + 1) / 2 = -3. The widening to 64 bits keeps v + 1
// from wrapping at the largest 32-bit value.
int64_t unzigzag(uint32_t v) { return (v & 1) != 0 ? -(int64_t{v} + 1) / 2 : int64_t{v} / 2; }

// The lists of a candidate in coding order: all DC lists, then all metadata
// lists.
std::vector<TokenStreamView> chain(const std::vector<std::vector<Token>>& dc,
                                   const std::vector<std::vector<Token>>& meta) {
  std::vector<TokenStreamView> v;
  v.reserve(dc.size() + meta.size());
  for (const auto& l : dc) v.push_back(TokenStreamView::wide(l));
  for (const auto& l : meta) v.push_back(TokenStreamView::wide(l));
  return v;
}

EntropyPool entropy_pool(const DcCoderSettings& s) { return EntropyPool{s.pool, s.threads}; }

}  // namespace

// Distance matters only for Fast and Medium: 3.0 gives mode 1 and 2.9 gives mode 0. The return
// after the switch covers a tier value outside the listed ones.
uint8_t dc_final_refine_mode(SpeedTier tier, float distance) {
  switch (tier) {
    case SpeedTier::UltraFast:
    case SpeedTier::Fastest:
      return DC_NO_REFINEMENT;
    case SpeedTier::Fast:
    case SpeedTier::Medium:
      return distance >= 3.0f ? 1 : 0;
    case SpeedTier::MediumSlow:
    case SpeedTier::Slow:
      return 2;
    case SpeedTier::ExtraSlow:
      return 3;
  }
  return DC_NO_REFINEMENT;
}

// Patches a copy of the constant token list in one walk. A split takes two tokens (property plus
// one, threshold) and a leaf five, so the step must match the node kind or later nodes are
// misread. Leaves are numbered in the order they are met, and that number is the context the
// gradient flags are indexed by.
std::vector<Token> build_static_dc_tree(uint32_t num_dc_groups, std::span<const uint8_t> use_gradient) {
  TROVEX_CHECK(use_gradient.size() >= DC_CONTEXTS, "one gradient flag per context");
  std::vector<Token> t(STATIC_DC_TREE.begin(), STATIC_DC_TREE.end());
  // The second token is the root's threshold, the same number of groups plus one that
  // histogram_refined_candidate puts at its root. Four groups give a threshold of 5, stored as 10.
  t[1].value = zigzag(static_cast<int64_t>(num_dc_groups) + 1);
  uint32_t leaf = 0;
  for (size_t i = 0; i < t.size();) {
    if (t[i].value == 0) {  // leaf: property token 0, then predictor, offset, multiplier
      TROVEX_CHECK(leaf < DC_CONTEXTS, "the static tree has 45 leaves");
      // Leaves before the first DC context keep the predictor of the constant table; their
      // gradient flags are not consulted.
      if (leaf >= DC_FIRST_DC_CONTEXT) t[i + 1].value = use_gradient[leaf] != 0 ? PRED_GRADIENT : PRED_WEIGHTED;
      ++leaf;
      i += 5;
    } else {
      // The DC side splits on the weighted predictor's maximum error, the
      // property its token contexts are chosen by.
      if (t[i].value == PROP_GRADIENT + 1) t[i].value = PROP_WP_ERROR + 1;
      i += 2;
    }
  }
  // Fewer leaves than contexts would leave tokens whose context has no leaf in the written tree.
  TROVEX_CHECK(leaf == DC_CONTEXTS, "the static tree has 45 leaves");
  return t;
}

// Ideal entropy of the symbols plus the raw extra bits. Symbol counts of 3 and 1 cost 3 x
// log2(4/3) + 1 x log2(4), about 3.25 bits, before the extra bits. In the caller's layout the
// weighted predictor's contexts come first and the gradient's follow at an offset of DC_CONTEXTS.
double dc_context_cost(std::span<const std::array<uint32_t, DC_SYMBOLS>> histograms,
                       std::span<const uint64_t> extra_bits, size_t i) {
  TROVEX_CHECK(i < 2 * DC_CONTEXTS && i < histograms.size() && i < extra_bits.size(), "a context histogram index");
  uint64_t total = 0;
  for (uint32_t c : histograms[i]) total += c;
  // An unused context is free; its extra bits are not looked at.
  if (total == 0) return 0.0;
  double bits = 0.0;
  const double n = static_cast<double>(total);
  for (uint32_t c : histograms[i]) {
    // A zero count would divide by zero and turn the sum into NaN; a symbol that makes up the
    // whole histogram costs nothing, as log2(1) is 0.
    if (c != 0 && c != total) bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c));
  }
  return bits + static_cast<double>(extra_bits[i]);
}

EntropyCode build_dc_entropy_code(std::span<const TokenStreamView> streams, size_t num_contexts,
                                  WorkerScratch& scratch, bool select_configs, const DcCoderSettings& settings) {
  const double factor = flag(settings.tier, 43) ? 1.0 : 0.995;
  ClusteringOptions options;
  options.enabled = 1;
  // The comparison relies on the order of the enum: tiers up to Fastest are held to 16 clusters,
  // later ones to 128.
  options.max_clusters = settings.tier <= SpeedTier::Fastest ? 16 : 128;
  const EntropyPool pool = entropy_pool(settings);
  return build_clustered_entropy_code(streams, num_contexts, scratch, select_configs, factor, options,
                                      settings.pool != nullptr ? &pool : nullptr);
}

// Refines the code in place, then replaces it by a prefix code if that is estimated to be smaller.
// A code that already is a prefix code returns unchanged. The streams must be the ones the code
// was built for, since both prices are taken over them.
void refine_dc_entropy_code(EntropyCode& code, std::span<const TokenStreamView> streams, uint8_t mode,
                            const DcCoderSettings& settings, WorkerScratch& scratch) {
  if (code.use_prefix_code != 0) return;
  TROVEX_CHECK(mode <= 3, "a refinement mode of 0 to 3");
  const EntropyPool pool = entropy_pool(settings);
  // The prefix code derived from the code as it was and the refined code,
  // each with its price, are two tasks: neither reads the other.
  const EntropyCode original = code;
  // The local refinement and the twin start from the same counts of every
  // token under the code: counted once, before the two tasks.
  std::optional<CodeTokenCounts> counted;
  // The shared counts exist only for local refinement of a code with more than one config. In the
  // other cases both tasks go through the streams themselves.
  if (static_cast<RefineMode>(mode) == RefineMode::Local && code.configs.size() > 1) {
    counted = count_code_tokens(code, streams);
  }
  EntropyCode prefix;
  uint64_t prefix_bits = 0, refined_bits = 0;
  const auto task = [&](size_t t, WorkerScratch& task_scratch) {
    if (t == 0) {
      uint64_t token_bits = 0;
      // Both tasks read `counted`, so neither may change it.
      prefix = counted ? prefix_code_from_counts(original, counted->per_cluster, counted->extra_bits, task_scratch,
                                                 &token_bits)
                       : derive_prefix_code(original, streams, task_scratch, &token_bits);
      // This header is written only to learn its length; the bits are thrown away.
      BitWriter header;
      write_entropy_code_header(prefix.view(), task_scratch, header);
      // Header plus tokens, to compare like with like: the refined price below also covers both
      // the code and its tokens.
      prefix_bits = header.total + token_bits;
    } else {
      refine_entropy_code(code, streams, static_cast<RefineMode>(mode), pool, task_scratch,
                          counted ? &*counted : nullptr);
      refined_bits = estimate_code_and_token_bits(code.view(), streams, task_scratch);
    }
  };
  if (settings.pool != nullptr) {
    parallel_for(*settings.pool, settings.threads, scratch, 2, settings.threads, task);
  } else {
    task(0, scratch);
    task(1, scratch);
  }
  // On equal prices the refined code stays. The choice can turn an ANS code into a prefix code, so
  // later steps have to look at use_prefix_code again.
  if (prefix_bits < refined_bits) code = std::move(prefix);
}

namespace {

// Returns a reference either into `tree` or to `storage`, so both must outlive its use. Storage is
// filled only for the static tree, which is kept as gradient flags and not as tokens.
const std::vector<Token>& tree_tokens_of(uint32_t num_dc_groups, const DcTreeChoice& tree,
                                         std::vector<Token>& storage) {
  if (tree.kind == DcTreeChoice::Kind::TreeTokens) return tree.tree_tokens;
  storage = build_static_dc_tree(num_dc_groups, tree.use_gradient);
  return storage;
}

}  // namespace

// Measures by running the real writer into a throwaway buffer, so this part of a price is exact
// and follows any change in write_dc_tree_and_code.
uint64_t dc_tree_section_bits(uint32_t num_dc_groups, const DcTreeChoice& tree, const EntropyCode& code,
                              WorkerScratch& scratch) {
  BitWriter w;
  // The token lists can stay empty and the refinement mode is arbitrary, as the writer reads only
  // the code and the tree.
  write_dc_tree_and_code(DcCodingResult{{}, {}, code, tree, DC_NO_REFINEMENT}, num_dc_groups, scratch, w);
  return w.total;
}

void write_dc_tree_and_code(const DcCodingResult& result, uint32_t num_dc_groups, WorkerScratch& scratch,
                            BitWriter& writer) {
  std::vector<Token> storage;
  const std::vector<Token>& tokens = tree_tokens_of(num_dc_groups, result.tree, storage);
  write_global_tree_section(tokens.data(), tokens.size(), scratch, writer);
  writer.write_bits(1, 0);  // no LZ77
  write_entropy_code_header(result.code.view(), scratch, writer);
}

// Tokens go out in list order, and their contexts must belong to the tree and code written by
// write_dc_tree_and_code. The header bits tell the decoder to use that global tree.
void write_dc_group_stream(std::span<const Token> tokens, const EntropyCode& code, BitWriter& writer) {
  writer.write_bits(1, 1);  // use the global tree
  writer.write_bits(1, 1);  // default weighted-predictor parameters
  writer.write_bits(2, 0);  // no transforms
  const EntropyCodeView view = code.view();
  if (view.use_prefix_code) {
    for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, writer);
  } else {
    // An ANS encoder works from the last symbol back to the first, so it needs the whole list at
    // once, while prefix codes can be written token by token.
    ans_encode_tokens(tokens.data(), tokens.size(), view, writer);
  }
}

namespace {

// One complete way of coding the frame's DC data. The contexts in both sets of lists are leaves of
// `tree`, and `code` is built over those contexts, so a change to one member calls for rebuilding
// the others.
struct Candidate {
  std::vector<std::vector<Token>> dc;
  std::vector<std::vector<Token>> meta;
  EntropyCode code;
  DcTreeChoice tree;
};

// Exact size of the tree and code header plus an estimate for the tokens. The header bits of the
// group streams are left out, being the same for every candidate.
uint64_t price(const Candidate& c, uint32_t num_dc_groups, WorkerScratch& scratch) {
  const std::vector<TokenStreamView> streams = chain(c.dc, c.meta);
  return dc_tree_section_bits(num_dc_groups, c.tree, c.code, scratch) +
         estimate_token_stream_bits(streams, c.code.view());
}

// The tree refined from histograms of the error property: the metadata side
// of the static tree refined by the W property, the DC side grown by splits
// on the channel and the error property, each leaf with the cheaper of the
// two predictors.
Candidate histogram_refined_candidate(const std::vector<DcTokenSet>& sets, uint32_t num_dc_groups,
                                      WorkerScratch& scratch, const DcCoderSettings& settings) {
  // The two sides read different tokens and build their own subtrees: with
  // workers they are grown side by side.
  std::unique_ptr<DcTreeNode> dc_side;
  std::unique_ptr<DcTreeNode> metadata_side;
  // Gathers statistics for both predictors under the same channel and error bucket, so that a
  // split or a leaf can compare their costs on the same samples.
  const auto grow_dc_side = [&](WorkerScratch& task_scratch) {
    auto stats = std::make_unique<DcRangeStatistics>(dc_range_statistics([&](auto&& add) {
      const auto sample = [&](uint32_t a, uint16_t property, uint32_t value) {
        // A property packs the channel above the error bucket. With 1024 buckets, 2053 is channel
        // 2, bucket 5.
        const uint32_t channel = property / DC_BUCKETS;
        TROVEX_CHECK(channel < 3, "a DC property below 3072");
        // Rows 0 to 2 hold the weighted predictor's channels and rows 3 to 5 the gradient's;
        // gradient tokens of channel 1 land in row 4.
        add(3 * a + channel, property % DC_BUCKETS, dc_token_symbol(value), dc_token_extra_bits(value));
      };
      for (const DcTokenSet& s : sets) {
        // The three lists run in parallel by index, so entries beyond the shortest are ignored.
        // The remapping below uses the same limit, which keeps the statistics and the coded tokens
        // in agreement.
        const size_t n = std::min({s.dc_tokens.size(), s.gradient_tokens.size(), s.dc_properties.size()});
        for (size_t j = 0; j < n; ++j) {
          sample(0, s.dc_properties[j], s.dc_tokens[j].value);
          sample(1, s.dc_properties[j], s.gradient_tokens[j].value);
        }
      }
    }));
    uint32_t budget = DC_GROWN_SPLIT_BUDGET;
    dc_side = settings.pool != nullptr && settings.threads > 1
                  ? refine_dc_tree_split(*stats, DcRange{}, budget, *settings.pool, settings.threads, task_scratch)
                  : refine_dc_tree_split(*stats, DcRange{}, budget);
  };
  const auto refine_metadata_side = [&] {
    std::vector<std::vector<DcStaticSample>> values(sets.size());
    std::vector<std::vector<uint16_t>> buckets(sets.size());
    for (size_t g = 0; g < sets.size(); ++g) {
      for (const Token& t : sets[g].metadata_tokens) values[g].push_back({t.context, t.value});
      buckets[g] = sets[g].metadata_properties;
    }
    metadata_side = build_dc_tree_histograms(values, buckets);
  };
  // The tasks share only read access to `sets`; each fills its own subtree pointer, and the root
  // is put together after both are done.
  if (settings.pool != nullptr && settings.threads > 1) {
    parallel_for(*settings.pool, settings.threads, scratch, 2, 2, [&](size_t task, WorkerScratch& task_scratch) {
      if (task == 0) {
        grow_dc_side(task_scratch);
      } else {
        refine_metadata_side();
      }
    });
  } else {
    grow_dc_side(scratch);
    refine_metadata_side();
  }
  auto root = std::make_unique<DcTreeNode>();
  root->kind = DcTreeNode::SPLIT;
  root->property = PROP_STREAM;
  // Streams numbered above this threshold go to the metadata side, the others to the DC side. With
  // four groups the threshold is 5, so stream 5 is still on the DC side and stream 6 is metadata.
  root->split_value = static_cast<int32_t>(num_dc_groups) + 1;
  root->greater = std::move(metadata_side);
  root->less_equal = std::move(dc_side);
  // Takes ownership of the tree and turns it into tokens plus the maps from old properties and
  // contexts to the new leaf numbers.
  const DcContextTree tree = dc_tree_resolve(std::move(root));

  Candidate c;
  c.dc.resize(sets.size());
  c.meta.resize(sets.size());
  for (size_t g = 0; g < sets.size(); ++g) {
    const DcTokenSet& s = sets[g];
    const size_t n = std::min({s.dc_tokens.size(), s.gradient_tokens.size(), s.dc_properties.size()});
    c.dc[g].reserve(n);
    for (size_t j = 0; j < n; ++j) {
      TROVEX_CHECK(s.dc_properties[j] < tree.dc_context_map.size(), "a DC property inside the DC map");
      const uint32_t ctx = tree.dc_context_map[s.dc_properties[j]];
      // The value must come from the predictor its leaf names: a residual taken against the other
      // one would decode to a wrong sample.
      c.dc[g].emplace_back(ctx, tree.gradient_flags[ctx] != 0 ? s.gradient_tokens[j].value : s.dc_tokens[j].value);
    }
    const size_t m = std::min(s.metadata_tokens.size(), s.metadata_properties.size());
    c.meta[g].reserve(m);
    for (size_t j = 0; j < m; ++j) {
      // The map has one row of buckets per old context: context 2 with bucket 5 reads entry 2 x
      // 1024 + 5 = 2053. The mask keeps the bucket inside its row.
      const size_t at = size_t{s.metadata_tokens[j].context} * DC_BUCKETS + (s.metadata_properties[j] & 1023);
      TROVEX_CHECK(at < tree.static_context_map.size(), "a metadata index inside the metadata map");
      c.meta[g].emplace_back(tree.static_context_map[at], s.metadata_tokens[j].value);
    }
  }
  const std::vector<TokenStreamView> streams = chain(c.dc, c.meta);
  // Built with the same config setting as the static candidate, so the price difference between
  // the two comes from the trees.
  c.code = build_dc_entropy_code(streams, tree.context_count, scratch, flag(settings.tier, 10), settings);
  c.tree.kind = DcTreeChoice::Kind::TreeTokens;
  c.tree.tree_tokens = tree.tokens;
  return c;
}

// Build, refine (mode 2) and price one candidate.
void evaluate_dc_candidate(Candidate& c, size_t contexts, uint32_t num_dc_groups, WorkerScratch& scratch,
                           const DcCoderSettings& settings, uint64_t& total) {
  const std::vector<TokenStreamView> streams = chain(c.dc, c.meta);
  // Configs are selected here whatever the tier, unlike in the first two candidates.
  c.code = build_dc_entropy_code(streams, contexts, scratch, true, settings);
  refine_dc_entropy_code(c.code, streams, 2, settings, scratch);
  // The same sum as price(), which is what the caller sets this total against.
  total = dc_tree_section_bits(num_dc_groups, c.tree, c.code, scratch) +
          estimate_token_stream_bits(streams, c.code.view());
}

// The record behind plane_row's untyped pointer. It borrows the plane, so the plane must outlive
// any row handed out.
struct PlaneRows {
  const std::vector<int32_t>* plane;
  uint64_t width;
};
std::span<const int32_t> plane_row(const void* record, uint64_t y) {
  const PlaneRows* r = static_cast<const PlaneRows*>(record);
  // Rows are taken as tightly packed, with no padding between them, and y must be below the
  // plane's height.
  return std::span<const int32_t>(r->plane->data() + y * r->width, r->width);
}

// Adapter from the collector's untyped callback; the target has to be a TreeSampleSet, as the cast
// is unchecked.
void push_to_set(void* target, const PropertyRow& properties, const TokenRow& tokens, int32_t value) {
  push_sample(*static_cast<TreeSampleSet*>(target), properties, tokens, value);
}

constexpr uint64_t MA_SAMPLE_TARGET = 524288;
constexpr size_t MA_MIN_ROWS = 256;

// The candidate with a DC tree learned from samples of the planes (weighted
// predictor and the earlier planes as reference channels); none when the
// planes give fewer than 256 samples.
std::optional<Candidate> learned_tree_candidate(std::span<const DcGroupAnalysis> groups,
                                                const std::vector<DcTokenSet>& sets, uint32_t num_dc_groups,
                                                WorkerScratch& scratch, const DcCoderSettings& settings,
                                                uint64_t& total) {
  std::vector<DcGroupPlanes> planes(groups.size());
  uint64_t t = 0;
  // Planes are coded in the order Y, X, B. From here on index 0 means Y, and the reference
  // channels below depend on this order.
  const int plane_of_channel[3] = {DC_Y, DC_X, DC_B};
  for (size_t g = 0; g < groups.size(); ++g) {
    const DcPlane<int16_t>& y = groups[g].quantized[DC_Y];
    planes[g].width = y.width;
    planes[g].height = y.height;
    for (int c = 0; c < 3; ++c) {
      const DcPlane<int16_t>& p = groups[g].quantized[plane_of_channel[c]];
      TROVEX_CHECK(p.width == y.width && p.height == y.height, "the planes of a DC group share their size");
      planes[g].planes[c].assign(p.samples.begin(), p.samples.end());
    }
    t += 3 * y.width * y.height;
  }
  // Rounded up so the sample stays near the target, then made odd. Three planes of 1000 x 1000 are
  // 3,000,000 samples: the division gives 6, which becomes 7.
  uint64_t stride = std::max<uint64_t>(1, (t + MA_SAMPLE_TARGET - 1) / MA_SAMPLE_TARGET);
  if (stride > 1 && stride % 2 == 0) ++stride;
  uint64_t capacity = 0;
  for (const DcGroupPlanes& p : planes) capacity += 3 * tree_sample_count(p.width, p.height, stride);
  // Each plane's samples are a task of their own, collected into a set of
  // their own (the first into one with room for them all); the sets are
  // joined in group and channel order, the order one pass over the planes
  // pushes them in.
  std::vector<TreeSampleSet> parts(3 * planes.size());
  // Index i stands for group i / 3 and channel i % 3, so 7 is channel 1 of group 2. A task writes
  // only parts[i], so no lock is needed.
  const auto collect_part = [&](size_t i, WorkerScratch&) {
    const DcGroupPlanes& p = planes[i / 3];
    const int c = static_cast<int>(i % 3);
    parts[i] = tree_sample_set_with_capacity(i == 0 ? capacity : tree_sample_count(p.width, p.height, stride));
    if (p.width == 0 || p.height == 0) return;
    std::vector<ReferenceChannel> refs;
    // Nearest earlier channel first: channel 2 refers to channel 1, then 0, and channel 0 has no
    // references. The entries point into `planes`, which must not be resized meanwhile.
    for (int r = c; r-- > 0;) {
      ReferenceChannel ref;
      ref.kind = 2;
      ref.samples = p.planes[r].data();
      ref.length = p.planes[r].size();
      ref.stride = p.width;
      refs.push_back(ref);
    }
    const PlaneRows rows{&p.planes[c], p.width};
    collect_tree_samples_i32_wp(RowSource<int32_t>{&rows, plane_row}, p.width, p.height, c,
                                static_cast<int32_t>(dc_group_stream_id(i / 3)), refs, WP_DEFAULT_PARAMS, stride,
                                TreeSampleSink{&parts[i], push_to_set});
  };
  if (settings.pool != nullptr && settings.threads > 1) {
    parallel_for(*settings.pool, settings.threads, scratch, parts.size(), settings.threads, collect_part);
  } else {
    for (size_t i = 0; i < parts.size(); ++i) collect_part(i, scratch);
  }
  if (parts.empty()) return std::nullopt;
  // The first part was given room for the full sample, so the others can be appended to it.
  TreeSampleSet samples = std::move(parts[0]);
  samples.values.reserve(capacity);
  for (TreeSampleSet& part : std::span<TreeSampleSet>(parts).subspan(1)) {
    // Properties, tokens and values are appended in step, because row i of all three describes the
    // same sample.
    samples.properties.insert(samples.properties.end(), part.properties.begin(), part.properties.end());
    samples.tokens.insert(samples.tokens.end(), part.tokens.begin(), part.tokens.end());
    samples.values.insert(samples.values.end(), part.values.begin(), part.values.end());
    // Drops a part's memory as soon as it is copied, so the sample is not held twice for longer
    // than needed.
    part = TreeSampleSet{};
  }
  // Too few samples to learn from. `total` is not set on this path, so a caller must test the
  // result before reading it.
  if (samples.size() < MA_MIN_ROWS) return std::nullopt;

  TreeLearnParams params;
  uint32_t largest = 0;
  for (const TokenRow& r : samples.tokens) {
    for (uint8_t v : r) largest = std::max<uint32_t>(largest, v);
  }
  // One bucket per token value from 0 up to the largest seen: a largest token of 17 gives 18.
  params.histogram_buckets = 1 + largest;
  params.max_leaves = 160;
  params.min_rows_to_split = 64;
  params.predictors_tried = 4;
  params.split_candidates = 32;
  // Gains are measured on the sample and not on the whole planes, so the bar drops as the sample
  // thins: a stride of 7 lowers 50 to about 7.1.
  params.split_threshold = 50.0f / static_cast<float>(stride);
  params.prune_penalty = 0.0f;
  params.predictor_mask = 0xffff;
  params.wp_allowed = 1;
  std::vector<uint32_t> rows(samples.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  // Learning needs a pool even when the caller has none. The optional is declared outside the
  // branch so that a pool made there lives until learning ends.
  std::optional<ThreadPool> own_pool;
  ThreadPool* pool = settings.pool;
  if (pool == nullptr) {
    own_pool.emplace(thread_pool_new(1));
    pool = &*own_pool;
  }
  const GrownTree learned = learn_tree(samples, std::move(rows), params, *pool,
                                       settings.pool != nullptr ? settings.threads : 1, scratch);
  // The samples are no longer needed; freeing them here lowers the peak before the full planes are
  // tokenised.
  samples = TreeSampleSet{};

  std::vector<std::vector<DcStaticSample>> values(sets.size());
  std::vector<std::vector<uint16_t>> buckets(sets.size());
  for (size_t g = 0; g < sets.size(); ++g) {
    for (const Token& tk : sets[g].metadata_tokens) values[g].push_back({tk.context, tk.value});
    buckets[g] = sets[g].metadata_properties;
  }
  const std::vector<int32_t> offsets(learned.nodes.size(), 0);
  const DcLearnedContextTree tree =
      build_dc_context_tree(static_cast<int32_t>(num_dc_groups), learned.nodes, offsets, values, buckets);
  std::vector<uint32_t> leaf_contexts(tree.node_contexts.size(), 0);
  for (size_t i = 0; i < leaf_contexts.size(); ++i) {
    // A negative number marks a node without a context. It becomes 0 only to fit the unsigned
    // list, so the entry means something only at nodes that have a context.
    leaf_contexts[i] = tree.node_contexts[i] < 0 ? 0 : static_cast<uint32_t>(tree.node_contexts[i]);
  }

  Candidate c;
  c.dc.resize(planes.size());
  const DcTreeJob job{planes, learned.nodes, leaf_contexts};
  // The learned tree is applied to the full planes, not just to the sampled positions, since these
  // are the tokens that will be coded.
  auto tokenise = [&](size_t g, WorkerScratch&) { c.dc[g] = tokenize_dc_group_with_tree(job, g); };
  if (settings.pool != nullptr) {
    parallel_for(*settings.pool, settings.threads, scratch, planes.size(), settings.threads, tokenise);
  } else {
    for (size_t g = 0; g < planes.size(); ++g) tokenise(g, scratch);
  }
  c.meta.resize(sets.size());
  for (size_t g = 0; g < sets.size(); ++g) {
    const DcTokenSet& s = sets[g];
    const size_t m = std::min(s.metadata_tokens.size(), s.metadata_properties.size());
    for (size_t j = 0; j < m; ++j) {
      const size_t at = size_t{s.metadata_tokens[j].context} * DC_BUCKETS + (s.metadata_properties[j] & 1023);
      TROVEX_CHECK(at < tree.static_context_map.size(), "a metadata index inside the metadata map");
      c.meta[g].emplace_back(tree.static_context_map[at], s.metadata_tokens[j].value);
    }
  }
  c.tree.kind = DcTreeChoice::Kind::TreeTokens;
  c.tree.tree_tokens = tree.tokens;

  // The same tree with the median residual of each leaf as its offset; kept
  // only when it codes in fewer bits. The offsets read the tokens alone, so
  // the two candidates are built from the tokens first and then evaluated,
  // with workers side by side.
  const std::vector<int32_t> context_offsets = dc_leaf_offsets(c.dc, tree.context_count);
  std::optional<Candidate> shifted;
  size_t shifted_contexts = 0;
  // With all offsets zero the second tree would equal the first, so it is neither built nor
  // priced.
  if (std::any_of(context_offsets.begin(), context_offsets.end(), [](int32_t o) { return o != 0; })) {
    std::vector<int32_t> node_offsets(learned.nodes.size(), 0);
    for (size_t i = 0; i < node_offsets.size(); ++i) {
      // Offsets were found per context but the tree builder wants them per node; nodes without a
      // context keep 0.
      if (tree.node_contexts[i] >= 0) node_offsets[i] = context_offsets[static_cast<size_t>(tree.node_contexts[i])];
    }
    const DcLearnedContextTree shifted_tree =
        build_dc_context_tree(static_cast<int32_t>(num_dc_groups), learned.nodes, node_offsets, values, buckets);
    // The shifted candidate reuses the token contexts of the first one, which is valid only while
    // both trees number their leaves alike.
    TROVEX_CHECK(shifted_tree.node_contexts == tree.node_contexts && shifted_tree.context_count == tree.context_count,
                 "leaf offsets leave the contexts of the learned tree as they are");
    shifted.emplace();
    shifted->dc = c.dc;
    for (std::vector<Token>& list : shifted->dc) {
      // The leaf's offset is added back in decoding, so it is taken off the residual here. With an
      // offset of 2, a residual of 5 (stored as 10) becomes 3 (stored as 6).
      for (Token& t : list) t.value = zigzag(int64_t{unzigzag(t.value)} - context_offsets[t.context]);
    }
    shifted->meta = c.meta;
    shifted->tree.kind = DcTreeChoice::Kind::TreeTokens;
    shifted->tree.tree_tokens = shifted_tree.tokens;
    shifted_contexts = shifted_tree.context_count;
  }
  uint64_t shifted_total = 0;
  // The tasks write to different candidates and different totals. Task 1 runs only when the
  // shifted candidate exists, so the dereference is valid.
  const auto evaluate = [&](size_t task, WorkerScratch& task_scratch) {
    if (task == 0) {
      evaluate_dc_candidate(c, tree.context_count, num_dc_groups, task_scratch, settings, total);
    } else {
      evaluate_dc_candidate(*shifted, shifted_contexts, num_dc_groups, task_scratch, settings, shifted_total);
    }
  };
  const size_t evaluations = shifted ? 2 : 1;
  if (settings.pool != nullptr && settings.threads > 1 && evaluations > 1) {
    parallel_for(*settings.pool, settings.threads, scratch, evaluations, settings.threads, evaluate);
  } else {
    for (size_t task = 0; task < evaluations; ++task) evaluate(task, scratch);
  }
  if (shifted && shifted_total < total) {
    // `total` has to describe the candidate that is returned, so it changes along with it.
    total = shifted_total;
    return std::move(*shifted);
  }
  return c;
}

}  // namespace

// Finds each context's lower median by adding up a 17-bin histogram from -8 until half the
// residuals are covered. With 6 residuals of 0, 5 of 2 and 9 of 3, the running count reaches 11 of
// 20 at 2, so the offset is 2. Contexts with fewer than 16 residuals keep 0.
std::vector<int32_t> dc_leaf_offsets(const std::vector<std::vector<Token>>& dc_lists, size_t contexts) {
  constexpr int32_t LIMIT = 8;
  constexpr uint64_t MIN_RESIDUALS = 16;
  std::vector<std::array<uint64_t, 2 * LIMIT + 1>> counts(contexts);
  for (const std::vector<Token>& list : dc_lists) {
    for (const Token& t : list) {
      TROVEX_CHECK(t.context < contexts, "a DC token's context lies inside the tree");
      // Outliers are counted in the end bins, which leaves a median inside the range exact; one
      // beyond the range comes out as -8 or 8.
      const int64_t r = std::clamp<int64_t>(unzigzag(t.value), -LIMIT, LIMIT);
      ++counts[t.context][static_cast<size_t>(r + LIMIT)];
    }
  }
  std::vector<int32_t> offsets(contexts, 0);
  for (size_t c = 0; c < contexts; ++c) {
    uint64_t total = 0;
    for (uint64_t n : counts[c]) total += n;
    if (total < MIN_RESIDUALS) continue;
    uint64_t below = 0;
    for (int32_t v = -LIMIT; v <= LIMIT; ++v) {
      below += counts[c][static_cast<size_t>(v + LIMIT)];
      if (2 * below >= total) {
        offsets[c] = v;
        break;
      }
    }
  }
  return offsets;
}

// `winner` points at one of three locals, and its contents are moved into the result only at the
// very end. Learning is tried only with error properties, outside LF frames and on tiers with its
// flag; whether it produced a candidate also decides which final refinement runs.
DcCodingResult encode_dc_groups(const DcCoderSettings& settings, WorkerScratch& scratch,
                                std::span<const DcGroupAnalysis> groups, uint32_t num_dc_groups, float distance,
                                int32_t epf_sharpness, bool lf_frame) {
  // The refined candidate needs the tokens of both predictors, so asking for properties also turns
  // the weighted predictor on.
  const bool try_wp = flag(settings.tier, 7) || flag(settings.tier, 9);
  const bool with_properties = flag(settings.tier, 9);

  // 1. Token lists of every group: its three planes and its metadata are
  // four tasks, joined in that order.
  std::vector<DcTokenSet> parts(groups.size() * DC_GROUP_PARTS);
  DcTokenizeOptions options;
  options.try_wp = try_wp;
  options.lf_frame = lf_frame;
  options.with_properties = with_properties;
  options.epf_sharpness = epf_sharpness;
  auto job = [&](size_t i, WorkerScratch&) {
    // Parts lie group by group, so index i is part i % DC_GROUP_PARTS of its group. The join below
    // depends on this layout.
    parts[i] = tokenize_dc_group_part(groups[i / DC_GROUP_PARTS], options, i % DC_GROUP_PARTS);
  };
  if (settings.pool != nullptr) {
    parallel_for(*settings.pool, settings.threads, scratch, parts.size(), settings.threads, job);
  } else {
    for (size_t i = 0; i < parts.size(); ++i) job(i, scratch);
  }
  std::vector<DcTokenSet> sets;
  sets.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    sets.push_back(join_dc_group_parts(std::span<DcTokenSet>(parts).subspan(g * DC_GROUP_PARTS, DC_GROUP_PARTS)));
  }
  parts.clear();

  // 2. Per-context choice between the two predictors.
  Candidate stat;
  // Without the weighted predictor the DC tokens are taken over unchanged further down, and the
  // tree must then name the gradient predictor for all DC contexts.
  stat.tree.use_gradient.fill(try_wp ? 0 : 1);
  stat.dc.resize(sets.size());
  stat.meta.resize(sets.size());
  if (try_wp) {
    // The first half holds the weighted predictor's contexts and the second half the gradient's,
    // the layout dc_context_cost is indexed with.
    std::vector<std::array<uint32_t, DC_SYMBOLS>> hist(2 * DC_CONTEXTS);
    std::vector<uint64_t> extra(2 * DC_CONTEXTS, 0);
    for (const DcTokenSet& s : sets) {
      for (const Token& t : s.dc_tokens) {
        TROVEX_CHECK(t.context < DC_CONTEXTS, "a DC context below 45");
        ++hist[t.context][dc_token_symbol(t.value)];
        extra[t.context] += dc_token_extra_bits(t.value);
      }
      for (const Token& t : s.gradient_tokens) {
        TROVEX_CHECK(t.context < DC_CONTEXTS, "a gradient context below 45");
        ++hist[DC_CONTEXTS + t.context][dc_token_symbol(t.value)];
        extra[DC_CONTEXTS + t.context] += dc_token_extra_bits(t.value);
      }
    }
    for (size_t c = 0; c < DC_CONTEXTS; ++c) {
      uint64_t tokens = 0;
      for (uint32_t n : hist[c]) tokens += n;
      const double a = dc_context_cost(hist, extra, c);
      const double g = dc_context_cost(hist, extra, DC_CONTEXTS + c);
      // If the weighted tokens of a context cost 10,000 bits, the gradient has to come in below
      // 9,950. A context without tokens fails the count test and stays weighted.
      stat.tree.use_gradient[c] = (g < GRADIENT_MARGIN * a && tokens >= MIN_GRADIENT_TOKENS) ? 1 : 0;
    }
    for (size_t i = 0; i < sets.size(); ++i) {
      const DcTokenSet& s = sets[i];
      const size_t n = std::min(s.dc_tokens.size(), s.gradient_tokens.size());
      stat.dc[i].reserve(n);
      for (size_t j = 0; j < n; ++j) {
        // The two lists are paired by index, and the weighted token's context decides for the
        // pair, the same flag the static tree's leaf is written from.
        stat.dc[i].push_back(stat.tree.use_gradient[s.dc_tokens[j].context] != 0 ? s.gradient_tokens[j]
                                                                                  : s.dc_tokens[j]);
      }
    }
  } else {
    for (size_t i = 0; i < sets.size(); ++i) stat.dc[i] = sets[i].dc_tokens;
  }
  // Copied rather than moved, because the refined and learned candidates still read the metadata
  // from `sets`.
  for (size_t i = 0; i < sets.size(); ++i) stat.meta[i] = sets[i].metadata_tokens;

  // 3. The static candidate and 4. the histogram-refined one, kept when it
  // saves more than 64 bits. Neither reads the other: with workers the two
  // are built and priced side by side.
  std::optional<Candidate> refined;
  const bool try_refined = with_properties && !lf_frame;
  Candidate* winner = &stat;
  const auto choose_first_winner = [&](WorkerScratch& caller) {
    uint64_t bits_s = 0, bits_h = 0;
    const auto candidate = [&](size_t task, WorkerScratch& task_scratch) {
      if (task == 0) {
        stat.code = build_dc_entropy_code(chain(stat.dc, stat.meta), DC_CONTEXTS, task_scratch,
                                          flag(settings.tier, 10), settings);
        // With no rival there is nothing to compare, so the pricing work is skipped.
        if (try_refined) bits_s = price(stat, num_dc_groups, task_scratch);
      } else {
        refined = histogram_refined_candidate(sets, num_dc_groups, task_scratch, settings);
        bits_h = price(*refined, num_dc_groups, task_scratch);
      }
    };
    const size_t candidates = try_refined ? 2 : 1;
    if (settings.pool != nullptr) {
      parallel_for(*settings.pool, settings.threads, caller, candidates, settings.threads, candidate);
    } else {
      for (size_t task = 0; task < candidates; ++task) candidate(task, caller);
    }
    // Against a static price of 10,000 bits, a refined price of 9,936 still loses and 9,935 wins.
    if (try_refined && bits_h + REFINED_TREE_MARGIN_BITS < bits_s) winner = &*refined;
  };

  // 5, 6. The learned tree, priced 64 bits above its own total, against the
  // winner refined the same way.
  std::optional<Candidate> learned;
  if (with_properties && !lf_frame && flag(settings.tier, 31)) {
    uint64_t bits_m = 0;
    if (settings.pool != nullptr && settings.threads > 1) {
      // The learned tree reads nothing of the first candidates, and they
      // and the winner's refinement nothing of the learned tree: with
      // workers the learned tree is one task, and the first candidates
      // followed by the winner's refinement the other. The refinement works
      // on a copy of the winner's code that is kept only when there is a
      // learned candidate to price it against.
      EntropyCode refined_code;
      parallel_for(*settings.pool, settings.threads, scratch, 2, settings.threads,
                   [&](size_t task, WorkerScratch& task_scratch) {
                     if (task == 0) {
                       learned = learned_tree_candidate(groups, sets, num_dc_groups, task_scratch, settings, bits_m);
                     } else {
                       choose_first_winner(task_scratch);
                       refined_code = winner->code;
                       refine_dc_entropy_code(refined_code, chain(winner->dc, winner->meta), 2, settings,
                                              task_scratch);
                     }
                   });
      // Without a learned candidate the copy is dropped and the winner keeps its unrefined code,
      // which the final step then refines in the tier's own mode. The sequential branch gets the
      // same outcome by refining only after learning succeeds.
      if (learned) winner->code = std::move(refined_code);
    } else {
      choose_first_winner(scratch);
      learned = learned_tree_candidate(groups, sets, num_dc_groups, scratch, settings, bits_m);
      if (learned) refine_dc_entropy_code(winner->code, chain(winner->dc, winner->meta), 2, settings, scratch);
    }
    // Both sides have been through mode 2 refinement by now, so the comparison is even. The margin
    // again favours the simpler tree.
    if (learned && bits_m + REFINED_TREE_MARGIN_BITS < price(*winner, num_dc_groups, scratch)) winner = &*learned;
  } else {
    choose_first_winner(scratch);
  }

  // 7. Final refinement.
  DcCodingResult result;
  result.refine_mode = dc_final_refine_mode(settings.tier, distance);
  // When a learned candidate existed, the winner has already been refined, whichever it is, so
  // this pass is skipped. The mode is recorded in the result either way.
  if (!learned && result.refine_mode != DC_NO_REFINEMENT) {
    refine_dc_entropy_code(winner->code, chain(winner->dc, winner->meta), result.refine_mode, settings, scratch);
  } else if (learned && flag(settings.tier, 73) && winner->code.use_prefix_code == 0) {
    const std::vector<TokenStreamView> streams = chain(winner->dc, winner->meta);
    const EntropyPool pool = entropy_pool(settings);
    const EntropyPool* p = settings.pool != nullptr ? &pool : nullptr;
    // These steps work on a code that is not a prefix code, hence the test above: mode 2
    // refinement may have switched the winner to one.
    refine_hybrid_configs_sampled(winner->code, streams, p, scratch);
    refine_hybrid_configs_parallel(winner->code, streams, p, scratch);
    fill_unused_context_map_entries(winner->code, streams, scratch);
  }
  // Moving comes last, because the streams used for refinement are built from the winner's lists.
  result.dc_tokens = std::move(winner->dc);
  result.metadata_tokens = std::move(winner->meta);
  result.code = std::move(winner->code);
  result.tree = std::move(winner->tree);
  return result;
}

}  // namespace trovex
