#include "lossless/encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <tuple>
#include <cstdint>
#include <utility>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/write.h"
#include "lossless/ma_streams.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/tokens.h"
#include "lossless/tree.h"
#include "lossless/context.h"
#include "lossless/groups.h"
#include "lossless/header.h"
#include "lossless/ma_encoding.h"
#include "lossless/ma_learning.h"
#include "lossless/palette.h"
#include "lossless/palette/global.h"
#include "lossless/palette/local.h"
#include "lossless/squeeze/frame.h"
#include "lossless/rct.h"
#include "patches.h"

namespace trovex {

uint32_t modular_min_symbol(uint32_t bit_depth) { return bit_depth < 14 ? 64 : 4 * bit_depth + 24; }

void write_palette_transform(uint32_t num_c, uint32_t nb_colours, BitWriter& writer) {
  writer.write_bits(2, 1);  // nb_transforms: 1
  writer.write_bits(2, 1);  // transform id: palette
  writer.write_bits(2, 0);  // begin_c: selector 0
  writer.write_bits(3, 0);  //   channel 0
  if (num_c == 1) {
    writer.write_bits(2, 0);
  } else if (num_c == 3) {
    writer.write_bits(2, 1);
  } else if (num_c == 4) {
    writer.write_bits(2, 2);
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(13, num_c - 1);
  }
  if (nb_colours < 256) {
    writer.write_bits(2, 0);
    writer.write_bits(8, nb_colours);
  } else if (nb_colours < 1280) {
    writer.write_bits(2, 1);
    writer.write_bits(10, nb_colours - 256);
  } else if (nb_colours < 5376) {
    writer.write_bits(2, 2);
    writer.write_bits(12, nb_colours - 1280);
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(16, nb_colours - 5376);
  }
  writer.write_bits(2, 0);  // nb_deltas: 0
  writer.write_bits(4, 0);  // d_pred
}

void write_channel_less_lf_group_section(const WeightedPredictorParams& wp_params, BitWriter& section) {
  section.write_bits(1, 1);  // use_global_tree
  write_wp_header(wp_params, section);
  section.write_bits(2, 0);  // nb_transforms: 0
  section.zero_pad_to_byte();
}

void write_channel_less_hf_global_section(const WeightedPredictorParams& wp_params, BitWriter& section) {
  section.write_bits(1, 1);
  write_wp_header(wp_params, section);
  section.zero_pad_to_byte();
}

namespace {

// The tree, its code, the data code's LZ77 parameters and header.
void write_tree_and_data_code(const FlatFrameHeaderFields& f, const EntropyCode& data_code, WorkerScratch& scratch,
                              BitWriter& w) {
  std::optional<std::span<const TreeToken>> tokens;
  if (!f.tree_tokens.empty()) tokens = f.tree_tokens;
  write_tree_and_code_header(tokens, f.channel_predictors, f.channel_offsets, data_code.view(), f.min_symbol, scratch,
                             w);
}

// use_global_tree, the WP header and the frame's transform list.
void write_global_stream_header(const FlatFrameHeaderFields& f, bool use_global_tree, BitWriter& w) {
  w.write_bits(1, use_global_tree ? 1 : 0);
  write_wp_header(f.wp_params, w);
  write_optional_rct_transform(f.coded_channels, f.rct_code, w);
}

}  // namespace

namespace {

// The flat layout. `write_tokens(writer)` writes the token data of the one
// group of a one-section frame; `write_empty(writer)` the empty stream of the
// LF global section; `write_groups(writers)` the complete group sections, one
// writer per group in raster order.
template <class WriteTokens, class WriteEmpty, class WriteGroups>
void write_flat_layout(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid, const EntropyCode& data_code,
                       WorkerScratch& scratch, BitWriter& target, WriteTokens&& write_tokens, WriteEmpty&& write_empty,
                       WriteGroups&& write_groups) {
  std::vector<BitWriter> sections;
  if (grid.num_groups == 1) {
    BitWriter s;
    write_frame_patch_dictionary(fields.kind, fields.has_alpha, scratch, s);
    s.write_bits(1, 1);  // LfChannelDequantization.all_default
    s.write_bits(1, 0);  // no global tree
    write_global_stream_header(fields, false, s);
    write_tree_and_data_code(fields, data_code, scratch, s);
    write_tokens(s);
    s.zero_pad_to_byte();
    sections.push_back(std::move(s));
  } else {
    sections.resize(grid.num_groups + grid.num_lf_groups + 2);
    BitWriter& lf_global = sections[0];
    write_frame_patch_dictionary(fields.kind, fields.has_alpha, scratch, lf_global);
    lf_global.write_bits(1, 1);  // LfChannelDequantization.all_default
    lf_global.write_bits(1, 1);  // a global tree follows
    write_tree_and_data_code(fields, data_code, scratch, lf_global);
    write_global_stream_header(fields, true, lf_global);
    write_empty(lf_global);  // every channel is larger than a group
    lf_global.zero_pad_to_byte();
    for (uint64_t i = 0; i < grid.num_lf_groups; ++i) {
      write_channel_less_lf_group_section(fields.wp_params, sections[1 + i]);
    }
    write_channel_less_hf_global_section(fields.wp_params, sections[1 + grid.num_lf_groups]);
    write_groups(std::span<BitWriter>(sections).subspan(2 + grid.num_lf_groups));
  }

  write_modular_frame_header(fields.has_alpha, fields.kind, fields.group_size_shift, fields.upsampling, target);
  target.write_bits(1, 0);  // no section permutation
  target.zero_pad_to_byte();
  for (const BitWriter& s : sections) write_count_u32(s.total / 8, target);
  target.zero_pad_to_byte();
  concat_sections(target, sections);
  target.zero_pad_to_byte();
}

}  // namespace

void write_flat_modular_frame_lz77(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid,
                                   const EntropyCode& data_code, std::span<const std::vector<Lz77Token>> group_streams,
                                   std::span<const ConstantTail> tails, uint32_t num_contexts,
                                   WorkerScratch& scratch, BitWriter& target, ThreadPool* pool) {
  TROVEX_CHECK(group_streams.size() == grid.num_groups && tails.size() == grid.num_groups,
               "one token stream and one constant tail per group");
  const EntropyCodeView code = data_code.view();
  write_flat_layout(
      fields, grid, data_code, scratch, target,
      [&](BitWriter& w) {
        const std::vector<Lz77Token>& s = group_streams[0];
        emit_token_stream(s.data(), s.size(), tails[0].count, tails[0].context, num_contexts, code,
                          fields.min_symbol, w);
      },
      [&](BitWriter& w) { emit_token_stream(nullptr, 0, 0, 0, num_contexts, code, fields.min_symbol, w); },
      [&](std::span<BitWriter> groups) {
        write_modular_group_sections(group_streams, tails, code, num_contexts, fields.min_symbol, fields.wp_params,
                                     pool, pool != nullptr ? pool->thread_count() : 1, groups);
      });
}

namespace {

// Whether every alpha sample equals the first, and that sample. An empty
// plane is not constant.
std::pair<bool, int32_t> alpha_constant_value(const AlphaPlane& alpha) {
  auto check = [](const auto& v) -> std::pair<bool, int32_t> {
    if (v.empty()) return {false, 0};
    const auto first = v[0];
    const bool constant = std::all_of(v.begin(), v.end(), [&](auto s) { return s == first; });
    return {constant, static_cast<int32_t>(first)};
  };
  switch (alpha.kind) {
    case AlphaPlane::Kind::U8: return check(alpha.u8);
    case AlphaPlane::Kind::U16: return check(alpha.u16);
    case AlphaPlane::Kind::I32: return check(alpha.i32);
  }
  return {false, 0};
}

// What the frame's earlier steps fixed for the flat candidate.
struct FlatFrameChoices {
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  uint32_t rct_code = 6;
  uint32_t group_size_shift = 1;
  // Set when the learned stage ran: the context-tree candidate (tiers with
  // flag 64) lands here.
  std::optional<BitWriter>* context_candidate = nullptr;
};

// The flat candidate on the stream coders: one fixed predictor per coded
// channel (the tier's cost pass, the weighted predictor or the gradient), one
// leaf per channel; each group becomes one Lz77Token stream (run-coded on the
// fast tiers, rewritten by the match search on the others) and all groups
// share one clustered code.
void encode_flat_candidate_streams(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                   uint32_t channels, bool use_wp, uint32_t upsampling, SpeedTier tier,
                                   std::optional<uint32_t> forced_predictor, ThreadPool& pool,
                                   WorkerScratch& scratch, const ModularFrameKind& kind, BitWriter& writer,
                                   const FlatFrameChoices& choices) {
  const size_t width = planes.xsize(), height = planes.ysize();
  const ModularGroupGrid grid = modular_group_grid_for_shift(width, height, choices.group_size_shift);
  const uint64_t group_dim = grid.group_dim;
  const uint32_t coded = channels + (alpha != nullptr ? 1 : 0);
  TROVEX_CHECK(coded <= 4, "a flat frame codes at most four channels");
  const size_t threads = std::max<size_t>(pool.thread_count(), 1);

  std::vector<uint32_t> predictors(coded, use_wp ? ModularPredictor::Weighted : ModularPredictor::Gradient);
  std::vector<int32_t> offsets(coded, 0);
  bool alpha_constant = false;
  if (forced_predictor.has_value()) {
    TROVEX_CHECK(*forced_predictor <= 13, "a forced predictor is one of the fourteen modular predictors");
    std::fill(predictors.begin(), predictors.end(), *forced_predictor);
  } else {
    if (speed_profile_flag(tier, SpeedFlag::PredictorScoring)) {
      ChooseChannelPredictorJob job;
      job.num_colour = channels;
      job.planes = &planes;
      job.width = width;
      job.height = height;
      job.params = choices.wp_params;
      job.weighted_allowed = use_wp;
      job.alpha = alpha;
      predictors = parallel_map_u32_slots(pool, threads, scratch, coded, threads,
                                          [&](size_t i, WorkerScratch&) { return choose_channel_predictor(job, i); });
    }
    if (alpha != nullptr) {
      const auto [constant, value] = alpha_constant_value(*alpha);
      alpha_constant = constant;
      if (constant) {
        predictors[coded - 1] = ModularPredictor::Zero;
        offsets[coded - 1] = value;
      }
    }
  }
  for (uint32_t p : predictors) TROVEX_CHECK(p <= 13, "a channel predictor is one of the fourteen");

  // Weighted channels get contexts by the weighted predictor's error.
  std::vector<uint8_t> flags(coded, 0);
  if (kind.kind != ModularFrameKind::PatchSource && kind.kind != ModularFrameKind::SavedReference &&
      speed_profile_flag(tier, SpeedFlag::WpErrorContexts) && use_wp && !forced_predictor.has_value()) {
    for (uint32_t c = 0; c < coded; ++c) {
      const bool is_alpha = c >= channels;
      flags[c] = predictors[c] == ModularPredictor::Weighted && !(is_alpha && alpha_constant) ? 1 : 0;
    }
  }
  const bool any_flag = std::find(flags.begin(), flags.end(), 1) != flags.end();

  if (choices.context_candidate != nullptr && use_wp && speed_profile_flag(tier, SpeedFlag::ContextTreeCandidate) &&
      !forced_predictor) {
    ContextTreeFrame frame;
    frame.planes = &planes;
    frame.alpha = alpha;
    frame.channels = channels;
    frame.bit_depth = bit_depth;
    frame.min_symbol = modular_min_symbol(bit_depth);
    frame.predictors = predictors;
    frame.alpha_constant = alpha_constant;
    frame.alpha_value = alpha_constant ? offsets[coded - 1] : 0;
    frame.wp_params = choices.wp_params;
    frame.rct_code = choices.rct_code;
    frame.group_size_shift = choices.group_size_shift;
    frame.upsampling = upsampling;
    frame.tier = tier;
    frame.kind = &kind;
    *choices.context_candidate = encode_context_tree_candidate(frame, pool, scratch);
  }

  FlatFrameHeaderFields fields;
  fields.has_alpha = alpha != nullptr;
  fields.kind = kind;
  fields.group_size_shift = choices.group_size_shift;
  fields.upsampling = upsampling;
  // Without a weighted channel every WP header takes its one-bit default form.
  const bool any_weighted =
      std::find(predictors.begin(), predictors.end(), uint32_t(ModularPredictor::Weighted)) != predictors.end();
  fields.wp_params = any_weighted ? choices.wp_params : WP_DEFAULT_PARAMS;
  fields.rct_code = channels == 3 ? choices.rct_code : 0;
  fields.coded_channels = coded;
  fields.min_symbol = modular_min_symbol(bit_depth);
  std::vector<WpContextTable> tables;
  uint32_t context_count = coded;
  if (any_flag) {
    ChannelThresholdTree t = build_flat_threshold_tree(bit_depth, flags, predictors, offsets);
    fields.tree_tokens = std::move(t.tokens);
    tables = std::move(t.tables);
    context_count = t.context_count;
  } else {
    fields.channel_predictors = predictors;
    fields.channel_offsets = offsets;
  }
  // The alpha channel's context (alpha is the last leaf of the channel tree).
  const uint32_t alpha_context = tables.empty() ? 0 : tables[coded - 1].contexts[0];

  GroupJobContext ctx;
  ctx.groups_per_row = grid.groups_x;
  ctx.group_dim = group_dim;
  ctx.width = width;
  ctx.height = height;
  ctx.tier = tier;
  ctx.planes = &planes;
  ctx.alpha = alpha;
  ctx.num_colour = channels;
  ctx.predictors = predictors;
  ctx.kernel = gradient_row_kernel();
  ctx.wp_params = fields.wp_params;
  ctx.skip_alpha = alpha_constant;
  ctx.tables = tables;
  ctx.pool = &pool;
  ctx.threads = threads;
  ctx.num_contexts = context_count;

  // Constant alpha: its zero tokens are a tail in context 0, never produced.
  std::vector<ConstantTail> tails(grid.num_groups);
  if (alpha_constant) {
    for (size_t g = 0; g < grid.num_groups; ++g) {
      const FixedRegion r = modular_group_region(ctx, g);
      tails[g] = ConstantTail{r.width * r.height, alpha_context};
    }
  }

  const bool searched = speed_profile_flag(tier, SpeedFlag::LzMatchSearch);
  std::vector<std::vector<Lz77Token>> streams;
  if (grid.num_groups > 1) {
    // The match search holds a hash table per group in flight; at most eight.
    const size_t group_participants = searched ? std::min<size_t>(threads, 8) : threads;
    BufferPool<std::vector<uint32_t>> buffers{std::vector<std::vector<uint32_t>>(searched ? group_participants : 0)};
    if (searched) ctx.search_buffers = &buffers;
    streams = parallel_map_vec_slots_capped(pool, threads, scratch, grid.num_groups, group_participants,
                                            [&](size_t g, WorkerScratch& s) { return encode_modular_group(ctx, g, s); });
  } else {
    FixedChannelJob job;
    job.region = modular_group_region(ctx, 0);
    job.skip_alpha = alpha_constant;
    job.tables = tables;
    std::vector<std::vector<Token>> per_channel = parallel_map_vec_slots_capped(
        pool, threads, scratch, coded, threads,
        [&](size_t c, WorkerScratch& s) { return tokenize_channel_fixed_job(job, c, s); });
    std::vector<uint32_t> search_buffer;  // the one group's; unused by the run-coding tiers
    streams.push_back(encode_group_tokens_lz77(std::move(per_channel), context_count, tier, search_buffer, scratch));
  }
  TROVEX_CHECK(streams.size() == grid.num_groups, "one token stream per group");

  std::vector<std::span<const Lz77Token>> spans;
  spans.reserve(streams.size());
  for (const std::vector<Lz77Token>& s : streams) spans.emplace_back(s);
  const EntropyPool entropy_pool{&pool, threads};
  EntropyCodeView view;
  StreamCoderScratch& coder = scratch.part<StreamCoderScratch>();
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  // Leaf contexts, then the LZ77 distance context.
  entropy_code_token_streams(view, tier == SpeedTier::ExtraSlow, StreamList<Lz77Token>(spans.data(), spans.size()),
                             tails, context_count, fields.min_symbol, speed_profile_flag(tier, SpeedFlag::AnsCoding),
                             false, &entropy_pool, coder, nodes);
  const EntropyCode code = entropy_code_from_view(view);
  // A literal at or above min_symbol would read as a copy length; the stream
  // writer does not check this, so it is checked here under the code's own
  // per-cluster configurations.
  parallel_for(pool, threads, scratch, streams.size(), threads, [&](size_t g, WorkerScratch&) {
    for (const Lz77Token& t : streams[g]) {
      if (t.is_copy()) continue;
      TROVEX_CHECK(t.context < code.context_map.size(), "token context within the context map");
      const uint32_t cluster = code.context_map[t.context];
      TROVEX_CHECK(cluster < code.configs.size(), "token cluster within the code");
      TROVEX_CHECK(hybrid_uint_encode(code.configs[cluster], t.value).token < fields.min_symbol,
                   "literal token must be below the frame's min_symbol");
    }
  });
  write_flat_modular_frame_lz77(fields, grid, code, streams, tails, context_count, scratch, writer, &pool);
}
}  // namespace

namespace {

// The colour-transform choice and, when the search ran, its ranking
// (code, cost), cheapest first.
struct RctDecision {
  uint32_t code = 6;
  std::optional<std::array<std::pair<uint32_t, float>, 7>> ranking;
};

// The planes of colour transform `code` made from the YCoCg input planes.
std::optional<Image3> planes_for_rct(const Image3& input, uint32_t code, ThreadPool& pool, size_t threads,
                                     WorkerScratch& scratch) {
  if (code == 6) return std::nullopt;
  return image3_parallel_map_rows(input, input.xsize(), input.ysize(), code, pool, threads, scratch,
                                  apply_rct_candidate_rows);
}

// 64-bit float order key under the IEEE total order.
int64_t double_order_key(double d) {
  int64_t x;
  __builtin_memcpy(&x, &d, 8);
  return x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Everything the learned-tree stage reads of the frame.
struct LearnedStageInput {
  const Image3* input_planes = nullptr;  // YCoCg
  // Set: the same planes, lent while the plain candidate's tree grows (see
  // encode_modular_frame_lent).
  Image3* lent_planes = nullptr;
  const AlphaPlane* alpha = nullptr;
  uint64_t width = 0, height = 0;
  uint32_t channels = 1;
  SpeedTier tier = SpeedTier::Medium;
  DecodingSpeed decoding_speed = DecodingSpeed::Slow;
  uint32_t upsampling = 1;
  const ModularFrameKind* kind = nullptr;
  bool use_wp = false;
  uint32_t min_symbol = 64;
  uint64_t sections = 1;
  bool alpha_constant = false;
  int32_t alpha_value = 0;
  bool alpha_coded = false;
  bool three_colour = false;
  bool try_local_trees = false;
  bool keep_local_palettes = false;  // test hook
  std::optional<LocalTreeTestHook> local_trees;  // test hook
};

// What the learned-tree stage leaves to the flat candidates.
struct LearnedStageResult {
  bool ran = false;
  bool finished = false;
  bool decisive = false;
  std::optional<BitWriter> kept;
  uint32_t group_size_shift = 1;
  uint32_t upsampling = 1;
};

// The frame's plain channels: colour planes under `rct_code`, then alpha.
struct PlainViews {
  ChannelViewList list;
  ChannelViewSet set;
};

PlainViews plain_views(const Image3& planes, const LearnedStageInput& in, uint32_t rct_code) {
  PlainViews p;
  p.list = image3_channel_views(planes, in.alpha, in.width, 0, in.alpha_constant ? 1 : 0,
                                static_cast<uint32_t>(in.alpha_value), in.channels);
  p.set.views = p.list.views;
  p.set.constant.assign(p.set.views.size(), 0);
  if (in.alpha != nullptr && in.alpha_constant) p.set.constant.back() = 1;
  p.set.transform_code = in.channels == 3 ? rct_code : 0;
  return p;
}

ChannelViewSet global_palette_views(const GlobalPalette& palette, uint64_t width, uint64_t height) {
  ChannelViewSet set;
  ChannelView table;
  table.kind = 2;
  table.samples = palette.values.data();
  table.length = palette.values.size();
  table.width = palette.n;
  table.height = palette.ch;
  table.colour_table = 1;
  ChannelView index;
  index.kind = 1;
  index.samples = palette.indices.data();
  index.length = palette.indices.size();
  index.width = width;
  index.height = height;
  set.views = {table, index};
  set.constant = {0, 0};
  set.palette = 1;
  set.transform_code = static_cast<uint32_t>(palette.ch);
  set.palette_colours = static_cast<uint32_t>(palette.n);
  return set;
}

double wp_header_bits(const WeightedPredictorParams& p, uint64_t sections) {
  return p == WP_DEFAULT_PARAMS ? 0.0 : double(WP_HEADER_EXTRA_BITS) * double(sections);
}

struct Budgets {
  uint64_t sample_budget = 0x80000;
  uint64_t stride3_threshold = 0x80000;
  bool operator==(const Budgets&) const = default;
};

// The learning budgets on the tiers with larger ones, and after a costly probe.
constexpr Budgets LARGER_BUDGETS{0x200000, 0x400000};
constexpr Budgets RAISED_BUDGETS{0x800000, 0x1000000};

// Thresholds of the learned-tree candidate choice.
//
// A probe keeps its candidate in the running while its cost is at most this
// factor of the other probe's cost.
constexpr double PROBE_COST_MARGIN = 1.1;
// The runner-up colour transform is tried when the best one's cost times this
// factor reaches the runner-up's cost.
constexpr float RCT_RUNNER_UP_TRIAL_MARGIN = 1.02f;
// The runner-up transform replaces the best one when its tree costs at most
// this factor of the refinement's cheapest candidate.
constexpr double RCT_RUNNER_UP_WIN_MARGIN = 1.005;
// The plain candidate's cost that later candidates must beat: its tree's
// estimate with this allowance for what the estimate leaves out.
constexpr double PLAIN_FINAL_COST_ALLOWANCE = 1.03;
// The palette candidate's geometry search stops past this factor of the plain
// candidate's final cost.
constexpr double PALETTE_STOP_MARGIN = 1.04;
// A written learned candidate saving at least this fraction of its baseline
// finishes the frame without the flat candidates.
constexpr double STRONG_SAVING = 0.05;
// A saving at least this large is decisive: the frame ends with the shortest
// learned candidate, whatever the flat candidates might give.
constexpr double DECISIVE_SAVING = 0.18;
// Above this many samples the plain candidate tries the first geometry only.
constexpr uint64_t FIRST_GEOMETRY_ONLY_SAMPLES = 0x100000;
// Above this many samples the global palette's tree is not learned beside the
// plain frame's writing.
constexpr uint64_t PALETTE_BESIDE_WRITE_MAX_SAMPLES = uint64_t{1} << 22;
// Above this many pixels a frame's palettes are not tried beside the frame
// without them.
constexpr uint64_t PALETTE_FREE_BESIDE_MAX_PIXELS = uint64_t{1} << 22;
// The refinement after the probes and the runner-up transform trial run from
// this many samples on.
constexpr uint64_t REFINEMENT_MIN_SAMPLES = 0x80000;
// A probe's learning is handed on only with more sample rows than this.
constexpr size_t PROBE_REUSE_MIN_ROWS = 65536;
// Leaves of a probe learning.
constexpr uint64_t PROBE_LEAVES = 32;
// On the tiers that relearn after the probes, a probe learning of at most
// this many sample rows is still handed on: relearning it would repeat the
// same collection and first phase, and it is small enough to be held while
// the other candidates learn. Larger ones are dropped to keep the peak down.
constexpr size_t KEPT_PROBE_MAX_ROWS = size_t{1} << 20;
// Colour limit of the local palettes of the learned stage.
constexpr size_t LEARNED_LOCAL_PALETTE_COLOURS = 1024;

// A probe learning and the budgets it was learned with.
struct Probe {
  std::optional<TreeLearningResult> result;
  Budgets budgets;
};

// Whether a probe learning is held past the probes: always where the tier
// hands probes on, else only a small one.
bool probe_kept(const std::optional<TreeLearningResult>& result, bool relearn) {
  return !relearn || (result.has_value() && result->sample_rows() <= KEPT_PROBE_MAX_ROWS);
}

// A probe's learning when the candidate about to learn the same set would
// sample it at the same stride (the budgets set nothing else); the probe is
// emptied either way.
std::optional<TreeLearningResult> reusable(Probe& probe, const ChannelViewSet& set, const Budgets& now) {
  std::optional<TreeLearningResult> out;
  if (probe.result && probe.result->sample_rows() > PROBE_REUSE_MIN_ROWS &&
      (probe.budgets == now ||
       learning_stride_of_set(set, now.sample_budget, now.stride3_threshold) == probe.result->stride)) {
    out = std::move(probe.result);
  }
  probe.result.reset();
  return out;
}

// The learned stage compares candidates only on the tiers with learned trees,
// above the fastest decoding speed, for one or three colour channels.
bool learned_stage_runs(const LearnedStageInput& in) {
  return speed_profile_flag(in.tier, SpeedFlag::LearnedTrees) && in.decoding_speed != DecodingSpeed::Fastest &&
         (in.channels == 1 || in.channels == 3);
}

// The group geometries to try: groups of 1024 and then of 256 for large frames
// on the tiers that allow them at slow decoding, else groups of 256.
std::vector<GroupGeometryCandidate> geometry_candidates(const LearnedStageInput& in) {
  if (in.decoding_speed == DecodingSpeed::Slow && speed_profile_flag(in.tier, SpeedFlag::LargeGroupGeometry) &&
      (in.width > 256 || in.height > 256)) {
    return {{3, in.upsampling}, {1, in.upsampling}};
  }
  return {{1, in.upsampling}};
}

// The local palette set: the plain views of the input planes and, for every
// group of 256 x 256 with a palette, its colour table and index channel.
PlainViews local_palette_views(const std::vector<std::optional<Palette>>& palettes, const LearnedStageInput& in,
                               size_t num_groups) {
  PlainViews local = plain_views(*in.input_planes, in, 6);
  local.set.group_overrides.resize(num_groups);
  const size_t ch = in.channels + (in.alpha != nullptr ? 1 : 0);
  for (size_t g = 0; g < palettes.size(); ++g) {
    if (!palettes[g]) continue;
    const Palette& p = *palettes[g];
    ChannelView table;
    table.kind = 2;
    table.samples = p.values.data();
    table.length = p.values.size();
    table.width = p.n;
    table.height = ch;
    table.colour_table = 1;
    ChannelView index;
    index.kind = 1;
    index.samples = p.indices.data();
    index.length = p.indices.size();
    index.width = p.w;
    index.height = p.h;
    GroupOverride& o = local.set.group_overrides[g];
    o.channels = std::vector<ChannelView>{table, index};
    o.palette_colours = static_cast<uint32_t>(p.n);
    o.palette_channels = static_cast<uint32_t>(ch);
  }
  return local;
}

// A release for release_pool_scratch: each thread's own match table.
void release_thread_match_tables(WorkerScratch&) { release_thread_lz77_table(); }

// The learned-tree stage of one frame, step by step. `planes` and `rct_code`
// may be replaced by the runner-up transform.
class LearnedStage {
 public:
  LearnedStage(const LearnedStageInput& in, std::optional<Image3>& owned_planes, const Image3*& planes,
               uint32_t& rct_code, const RctDecision& rct, WeightedPredictorParams& wp_params, ThreadPool& pool,
               WorkerScratch& scratch)
      : in_(in),
        owned_planes_(owned_planes),
        planes_(planes),
        rct_code_(rct_code),
        rct_(rct),
        wp_params_(wp_params),
        pool_(pool),
        scratch_(scratch),
        threads_(pool.thread_count()),
        samples_(saturating_mul(saturating_mul(in.width, in.height), in.channels + (in.alpha_coded ? 1 : 0))) {
    out_.upsampling = in.upsampling;
    out_.ran = true;
  }

  // Global palette, geometry candidates, budgets and the view sets.
  void prepare();
  // The probe learnings (slow decoding, on the tiers with probes) and the
  // refinement after them; they decide which candidates stay in the running.
  void run_probes();
  // Chooses the plain candidate's geometry and tree; the frame is written
  // by write_plain_and_try_global_palette.
  void try_plain_candidate();
  // Writes the plain candidate chosen and tries the global-palette one. The
  // palette's tree is learned beside the plain frame's writing where
  // palette_learned_beside_write says so.
  void write_plain_and_try_global_palette();
  // A palette per group of 256 x 256 where the groups have few colours.
  void try_local_palette_candidate();
  LearnedStageResult finish();

 private:
  // Whether run_probes learns any probe.
  bool probes_run() const;
  void refine_after_probes(uint32_t shift0);
  // Learns trees for the runner-up colour transform and takes it when it is
  // cheaper than the refined best one.
  void try_runner_up_rct(uint32_t shift0, const WpRefinement& refined, bool relearn);
  // The transformed planes are given back while a tree grows on rows taken
  // from them already, and made again from the input planes after it.
  void drop_transformed_planes();
  void remake_transformed_planes();
  // The lent input planes are held as 16-bit samples while the plain
  // candidate's tree grows (when every sample fits), the colour views read
  // through them, and made again after it.
  void narrow_input_planes();
  void widen_input_planes();
  // Writes the frame of a view set with a learned tree; returns its saving.
  double write_candidate(const ChannelViewSet& set, uint32_t group_size_shift, uint32_t upsampling,
                         const WeightedPredictorParams& params, LearnedTree tree, BitWriter& wr);
  // write_candidate in its three steps: the learning's buffers given back,
  // the frame written on `pool` with `scratch`, the match tables given back.
  void release_before_write();
  double write_frame(const ChannelViewSet& set, uint32_t group_size_shift, uint32_t upsampling,
                     const WeightedPredictorParams& params, LearnedTree tree, BitWriter& wr, ThreadPool& pool,
                     WorkerScratch& scratch);
  void release_after_write();
  // The plain candidate's frame written; keeps it and what its saving says.
  void write_plain(ThreadPool& pool, WorkerScratch& scratch);
  void keep_plain(BitWriter wr, double saving);
  bool palette_candidate_runs() const { return palette_ok_ && palette_set_.has_value(); }
  // The global-palette candidate's geometry and tree, learned on `pool`
  // with the stage's scratch, and the rest of its trial.
  std::optional<GeometryChoice> choose_global_palette_geometry(ThreadPool& pool);
  void finish_global_palette_candidate(std::optional<GeometryChoice> choice);
  bool palette_learned_beside_write() const;

  const LearnedStageInput& in_;
  std::optional<Image3>& owned_planes_;
  const Image3*& planes_;
  uint32_t& rct_code_;
  const RctDecision& rct_;
  WeightedPredictorParams& wp_params_;
  ThreadPool& pool_;
  WorkerScratch& scratch_;
  const size_t threads_;
  const uint64_t samples_;

  LearnedStageResult out_;
  std::optional<GlobalPalette> global_palette_;
  // The palette's colours, found in prepare and ordered beside the plain probe.
  std::optional<PaletteColours> unordered_palette_;
  std::vector<GroupGeometryCandidate> geometries_;
  size_t probe_count_ = 1;
  Budgets budgets_;
  Budgets first_budgets_;
  PlainViews plain_;
  std::optional<ChannelViewSet> palette_set_;
  WeightedPredictorParams palette_params_;
  Probe plain_probe_, palette_probe_;
  bool plain_ok_ = true;
  bool palette_ok_ = false;
  bool strong_ = false;
  bool palette_kept_ = false;
  double plain_min_cost_ = std::numeric_limits<double>::infinity();
  double plain_final_cost_ = std::numeric_limits<double>::infinity();
  bool planes_dropped_ = false;
  std::optional<NarrowYcocg> narrow_;
  // The plain candidate's choice, held until its frame is written.
  std::optional<GeometryChoice> plain_choice_;
};

void LearnedStage::prepare() {
  const uint64_t w = in_.width, h = in_.height;
  if (speed_profile_flag(in_.tier, SpeedFlag::GlobalPalette)) {
    if (probes_run() && in_.kind->kind != ModularFrameKind::InkOverlay) {
      // Ordered beside the plain probe, which needs to know only that there
      // is a palette.
      unordered_palette_ = collect_global_palette(*in_.input_planes, in_.alpha, in_.channels, w, h);
    } else {
      global_palette_ = global_palette_search(*in_.input_planes, in_.alpha, in_.channels, w, h, pool_, threads_,
                                              scratch_);
    }
    // Its trial codings searched with the threads' own match tables, which
    // the tree learning that follows need not hold.
    release_pool_scratch(pool_, scratch_, release_thread_match_tables);
  }
  geometries_ = geometry_candidates(in_);
  probe_count_ = (geometries_.size() == 2 && samples_ > FIRST_GEOMETRY_ONLY_SAMPLES) ? 1 : geometries_.size();
  if (speed_profile_flag(in_.tier, SpeedFlag::LargerTreeBudgets)) budgets_ = LARGER_BUDGETS;
  first_budgets_ = budgets_;

  plain_ = plain_views(*planes_, in_, rct_code_);
  if (global_palette_) palette_set_ = global_palette_views(*global_palette_, w, h);
  palette_params_ = wp_params_;
  palette_ok_ = global_palette_.has_value() || unordered_palette_.has_value();
}

bool LearnedStage::probes_run() const {
  return in_.decoding_speed == DecodingSpeed::Slow && speed_profile_flag(in_.tier, SpeedFlag::LearnedTreeProbes);
}

void LearnedStage::run_probes() {
  if (!probes_run()) return;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const uint64_t w = in_.width, h = in_.height;
  const uint32_t shift0 = geometries_[0].group_size_shift;
  const bool presets = speed_profile_flag(in_.tier, SpeedFlag::WpPresetTrial);
  // With a palette probe to follow, each probe is held through the learnings
  // that follow without its samples (the order of its refinement is worked
  // out first): its whole set is then not collected at all where it can be.
  const bool with_palette = global_palette_.has_value() || unordered_palette_.has_value();
  const auto plain_probe = [&] {
    plain_probe_.result =
        with_palette ? learn_trees_released(plain_.set, w, h, shift0, in_.min_symbol, wp_params_, in_.use_wp,
                                            PROBE_LEAVES, budgets_.sample_budget, budgets_.stride3_threshold,
                                            presets, pool_, scratch_)
                     : learn_trees_for_subsets(plain_.set, w, h, shift0, in_.min_symbol, wp_params_, in_.use_wp,
                                               PROBE_LEAVES, budgets_.sample_budget, budgets_.stride3_threshold,
                                               pool_, scratch_);
    plain_probe_.budgets = budgets_;
  };
  if (unordered_palette_) {
    // The palette order is found mostly on one thread: the plain probe takes
    // the others meanwhile. The probe learns with the stage's scratch on
    // whichever thread runs it; the order's steps, with a scratch of their
    // own, use no scratch part of the stage.
    const std::unique_ptr<WorkerScratch> order_scratch = make_worker_scratch();
    parallel_for(pool_, threads_, scratch_, 2, 2, [&](size_t task, WorkerScratch&) {
      if (task == 0) {
        global_palette_ = order_global_palette(std::move(*unordered_palette_), w, h, pool_, threads_, *order_scratch);
      } else {
        plain_probe();
      }
    });
    unordered_palette_.reset();
    palette_set_ = global_palette_views(*global_palette_, w, h);
  } else if (!(in_.kind->kind == ModularFrameKind::InkOverlay && global_palette_)) {
    plain_probe();
  }
  if (palette_set_) {
    palette_probe_.result = learn_trees_released(*palette_set_, w, h, shift0, in_.min_symbol, wp_params_,
                                                 in_.use_wp, PROBE_LEAVES, budgets_.sample_budget,
                                                 budgets_.stride3_threshold, true, pool_, scratch_);
    palette_probe_.budgets = budgets_;
  }
  const double plain_cost =
      plain_probe_.result ? plain_probe_.result->tree.estimated_bits + wp_header_bits(wp_params_, in_.sections) : inf;
  const double palette_cost = palette_probe_.result ? palette_probe_.result->tree.estimated_bits +
                                                          wp_header_bits(palette_params_, in_.sections)
                                                    : inf;
  if (speed_profile_flag(in_.tier, SpeedFlag::ProbeBudgetRaise) && plain_probe_.result &&
      plain_probe_.result->tree.estimated_bits >= double(samples_)) {
    budgets_ = RAISED_BUDGETS;
  }
  plain_ok_ = plain_cost <= PROBE_COST_MARGIN * palette_cost;
  palette_ok_ = palette_probe_.result.has_value() && palette_cost <= PROBE_COST_MARGIN * plain_cost;

  if (samples_ >= REFINEMENT_MIN_SAMPLES) refine_after_probes(shift0);
  const bool relearn = speed_profile_flag(in_.tier, SpeedFlag::RelearnAfterProbes);
  if (!probe_kept(plain_probe_.result, relearn)) plain_probe_.result.reset();
  if (!probe_kept(palette_probe_.result, relearn)) palette_probe_.result.reset();
}

void LearnedStage::refine_after_probes(uint32_t shift0) {
  const uint64_t w = in_.width, h = in_.height;
  const bool relearn = speed_profile_flag(in_.tier, SpeedFlag::RelearnAfterProbes);
  if (plain_ok_) {
    const bool keep = probe_kept(plain_probe_.result, relearn);
    WpRefinement r = refine_wp_params_for_tree(
        plain_.set, w, h, in_.min_symbol, in_.use_wp, std::move(plain_probe_.result), wp_params_, in_.sections,
        speed_profile_flag(in_.tier, SpeedFlag::WpPresetTrial), shift0, first_budgets_.sample_budget,
        first_budgets_.stride3_threshold, keep, pool_, scratch_);
    wp_params_ = r.params;
    plain_probe_.result = std::move(r.result);
    plain_probe_.budgets = first_budgets_;
    if (rct_.ranking && (*rct_.ranking)[0].second * RCT_RUNNER_UP_TRIAL_MARGIN >= (*rct_.ranking)[1].second) {
      try_runner_up_rct(shift0, r, relearn);
    }
  }
  if (palette_ok_ && speed_profile_flag(in_.tier, SpeedFlag::WpPresetTrial)) {
    if (plain_probe_.result) release_learning_samples(*plain_probe_.result, {});
    const bool keep = probe_kept(palette_probe_.result, relearn);
    WpRefinement r = refine_wp_params_for_tree(*palette_set_, w, h, in_.min_symbol, in_.use_wp,
                                               std::move(palette_probe_.result), palette_params_, in_.sections, true,
                                               shift0, first_budgets_.sample_budget,
                                               first_budgets_.stride3_threshold, keep, pool_, scratch_);
    palette_params_ = r.params;
    palette_probe_.result = std::move(r.result);
    palette_probe_.budgets = first_budgets_;
  }
}

void LearnedStage::try_runner_up_rct(uint32_t shift0, const WpRefinement& refined, bool relearn) {
  plain_probe_.result.reset();
  const uint32_t runner_code = (*rct_.ranking)[1].first;
  std::optional<Image3> runner_planes = planes_for_rct(*in_.input_planes, runner_code, pool_, threads_, scratch_);
  const Image3& rp = runner_planes ? *runner_planes : *in_.input_planes;
  PlainViews runner = plain_views(rp, in_, runner_code);
  // The trial reads the tree's estimates; the rows are wanted only when the
  // runner-up wins and its learning is handed on, so they are not collected
  // where the tree comes first (the scratch's memo gives them after a win).
  const auto learn = [&](double samples_cost_limit) {
    return learn_trees_for_subsets(runner.set, in_.width, in_.height, shift0, in_.min_symbol, wp_params_, in_.use_wp,
                                   PROBE_LEAVES, first_budgets_.sample_budget, first_budgets_.stride3_threshold,
                                   pool_, scratch_, samples_cost_limit);
  };
  std::optional<TreeLearningResult> learned = learn(-std::numeric_limits<double>::infinity());
  if (!learned) return;
  const double header = wp_header_bits(wp_params_, in_.sections);
  const double c = learned->tree.estimated_bits + header;
  double m = std::min(learned->tree.estimated_bits, learned->tree.baseline_bits);
  if (std::isnan(m)) m = learned->tree.estimated_bits;
  if (c <= RCT_RUNNER_UP_WIN_MARGIN * refined.min_candidate_total && m + header < refined.best_total) {
    if (!relearn && learned->sample_rows() == 0) learned = learn(std::numeric_limits<double>::infinity());
    rct_code_ = runner_code;
    owned_planes_ = std::move(runner_planes);
    planes_ = owned_planes_ ? &*owned_planes_ : in_.input_planes;
    plain_ = plain_views(*planes_, in_, rct_code_);
    if (!relearn) plain_probe_.result = std::move(learned);
  }
}

double LearnedStage::write_candidate(const ChannelViewSet& set, uint32_t group_size_shift, uint32_t upsampling,
                                     const WeightedPredictorParams& params, LearnedTree tree, BitWriter& wr) {
  release_before_write();
  const double saving =
      write_frame(set, group_size_shift, upsampling, params, std::move(tree), wr, pool_, scratch_);
  release_after_write();
  return saving;
}

void LearnedStage::release_before_write() {
  // The tree is learned: the learning's kept sample sets and buffers (the
  // workers' too) are not held through the encode, which has large buffers
  // of its own; what the allocator keeps of them goes back to the system.
  release_pool_scratch(pool_, scratch_, release_tree_learning_buffers);
  return_free_memory(in_.width * in_.height);
}

double LearnedStage::write_frame(const ChannelViewSet& set, uint32_t group_size_shift, uint32_t upsampling,
                                 const WeightedPredictorParams& params, LearnedTree tree, BitWriter& wr,
                                 ThreadPool& pool, WorkerScratch& scratch) {
  return encode_sources_with_learned_trees(in_.tier, set, in_.alpha != nullptr, *in_.kind, in_.width, in_.height,
                                           group_size_shift, upsampling, in_.min_symbol, pool, scratch, params,
                                           in_.use_wp, std::move(tree), in_.try_local_trees, wr, in_.local_trees);
}

void LearnedStage::release_after_write() {
  // Nor are the match tables of its searches held through the learning of
  // the next candidate.
  release_pool_scratch(pool_, scratch_, release_thread_match_tables);
}

void LearnedStage::drop_transformed_planes() {
  if (!owned_planes_) return;
  owned_planes_.reset();
  planes_ = nullptr;
  // The colour views lead the set; what the set says of its channels stays.
  for (size_t c = 0; c < in_.channels; ++c) plain_.list.views[c].samples = plain_.set.views[c].samples = nullptr;
  planes_dropped_ = true;
}

void LearnedStage::remake_transformed_planes() {
  if (!planes_dropped_) return;
  owned_planes_ = planes_for_rct(*in_.input_planes, rct_code_, pool_, threads_, scratch_);
  TROVEX_CHECK(owned_planes_.has_value(), "dropped planes are those of a colour transform");
  planes_ = &*owned_planes_;
  plain_ = plain_views(*planes_, in_, rct_code_);
  planes_dropped_ = false;
}

void LearnedStage::narrow_input_planes() {
  if (in_.lent_planes == nullptr || in_.channels != 3 || !ycocg_fits_narrow(*in_.lent_planes)) return;
  TROVEX_CHECK(in_.lent_planes == in_.input_planes, "the lent planes are the input planes");
  if (plain_.set.colour_source == nullptr) {
    read_colour_views_through_transform(plain_.set, *in_.input_planes, rct_code_);
  }
  for (size_t c = 0; c < 3; ++c) plain_.list.views[c].samples = nullptr;
  narrow_.emplace(narrow_ycocg_planes(*in_.lent_planes));
  plain_.set.colour_narrow = &*narrow_;
}

void LearnedStage::widen_input_planes() {
  if (!narrow_) return;
  widen_ycocg_planes(std::move(*narrow_), *in_.lent_planes);
  narrow_.reset();
  plain_.set.colour_narrow = nullptr;
  // Views into the planes made again; dropped transformed planes are made
  // again (with their views) after this.
  if (!planes_dropped_) plain_ = plain_views(*planes_, in_, rct_code_);
}

void LearnedStage::try_plain_candidate() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  bool have_plain_choice = false;
  if (plain_ok_) {
    std::vector<GroupGeometryCandidate> tried(geometries_.begin(), geometries_.begin() + probe_count_);
    std::optional<TreeLearningResult> first = reusable(plain_probe_, plain_.set, budgets_);
    // The collections make the colour rows from the YCoCg planes as they
    // read them, so the transformed planes go before any row is collected:
    // neither the collection of all rows nor the growth on them, the peaks of
    // the learning, holds them. (The choice's call once it is done reading the
    // views then finds nothing left to let go.)
    if (owned_planes_) {
      read_colour_views_through_transform(plain_.set, *in_.input_planes, rct_code_);
      drop_transformed_planes();
    }
    narrow_input_planes();
    std::optional<GeometryChoice> choice = choose_group_geometry(
        in_.tier, plain_.set, in_.width, in_.height, tried, inf, inf, in_.min_symbol, wp_params_, in_.use_wp, false,
        budgets_.sample_budget, budgets_.stride3_threshold, std::move(first), pool_, scratch_,
        [this] { drop_transformed_planes(); });
    // The learning's rows, kept in the scratch, go first (as write_candidate
    // would have them go), so that the planes made again are not held beside
    // them.
    if ((planes_dropped_ || narrow_) && choice) release_pool_scratch(pool_, scratch_, release_tree_learning_buffers);
    widen_input_planes();
    remake_transformed_planes();
    if (choice) {
      have_plain_choice = true;
      out_.group_size_shift = choice->group_size_shift;
      out_.upsampling = choice->upsampling;
      plain_min_cost_ = choice->min_probe_cost;
      plain_final_cost_ = PLAIN_FINAL_COST_ALLOWANCE * choice->tree.estimated_bits;
      plain_choice_ = std::move(choice);
    }
  }
  plain_probe_.result.reset();
  if (!have_plain_choice) {
    out_.group_size_shift = geometries_[0].group_size_shift;
    out_.upsampling = geometries_[0].upsampling;
  }
}

void LearnedStage::write_plain(ThreadPool& pool, WorkerScratch& scratch) {
  BitWriter wr;
  GeometryChoice& c = *plain_choice_;
  const double saving =
      write_frame(plain_.set, c.group_size_shift, c.upsampling, wp_params_, std::move(c.tree), wr, pool, scratch);
  keep_plain(std::move(wr), saving);
}

void LearnedStage::keep_plain(BitWriter wr, double saving) {
  plain_choice_.reset();
  out_.kept.emplace(std::move(wr));
  strong_ = saving >= STRONG_SAVING;
  out_.decisive = saving >= DECISIVE_SAVING;
}

bool LearnedStage::palette_learned_beside_write() const {
  // Two threads at least, and a frame small enough that the palette's
  // learning and the plain frame's buffers stay modest side by side.
  return plain_choice_.has_value() && palette_candidate_runs() && threads_ >= 2 &&
         samples_ <= PALETTE_BESIDE_WRITE_MAX_SAMPLES;
}

void LearnedStage::write_plain_and_try_global_palette() {
  if (!palette_learned_beside_write()) {
    if (plain_choice_) {
      release_before_write();
      write_plain(pool_, scratch_);
      release_after_write();
    }
    finish_global_palette_candidate(palette_candidate_runs() ? choose_global_palette_geometry(pool_)
                                                             : std::nullopt);
    return;
  }
  // The palette's learning reads neither the plain frame nor its saving,
  // only the plain choice's costs: the frame is written on a share of the
  // pool with a scratch of its own while the palette's tree is learned with
  // the stage's scratch, on a share of its own where the pool's waiting
  // callers help any batch (the thread done with its part then helps the
  // other). On a share, whose waiting callers help only its own later
  // batches, the learning runs on the stage's pool itself, so that the
  // thread done with the frame helps it. The learning's buffers go first,
  // as before a write; the match tables once both are done.
  release_before_write();
  ThreadPool write_share = thread_pool_share(pool_, threads_);
  std::optional<ThreadPool> palette_share;
  if (!pool_.is_share()) palette_share.emplace(thread_pool_share(pool_, threads_));
  ThreadPool& palette_pool = palette_share ? *palette_share : pool_;
  const std::unique_ptr<WorkerScratch> write_scratch = make_worker_scratch();
  std::optional<GeometryChoice> palette_choice;
  std::array<std::exception_ptr, 2> failures;
  parallel_for(pool_, threads_, scratch_, 2, 2, [&](size_t task, WorkerScratch&) {
    try {
      if (task == 0) {
        write_plain(write_share, *write_scratch);
      } else {
        palette_choice = choose_global_palette_geometry(palette_pool);
      }
    } catch (...) {
      failures[task] = std::current_exception();
    }
  });
  // What the two raised, in the order they would have run one after the
  // other.
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  release_after_write();
  finish_global_palette_candidate(std::move(palette_choice));
}

std::optional<GeometryChoice> LearnedStage::choose_global_palette_geometry(ThreadPool& pool) {
  return choose_group_geometry(in_.tier, *palette_set_, in_.width, in_.height, geometries_,
                               PROBE_COST_MARGIN * plain_min_cost_, PALETTE_STOP_MARGIN * plain_final_cost_,
                               in_.min_symbol, palette_params_, in_.use_wp, true, budgets_.sample_budget,
                               budgets_.stride3_threshold, reusable(palette_probe_, *palette_set_, budgets_), pool,
                               scratch_);
}

void LearnedStage::finish_global_palette_candidate(std::optional<GeometryChoice> choice) {
  if (!palette_candidate_runs()) {
    palette_probe_.result.reset();
    return;
  }
  if (!choice) return;
  const double probe_min = choice->min_probe_cost;
  if (choice->tree.estimated_bits <= plain_final_cost_) {
    BitWriter wr;
    const double saving = write_candidate(*palette_set_, choice->group_size_shift, choice->upsampling,
                                          palette_params_, std::move(choice->tree), wr);
    if (saving >= DECISIVE_SAVING) out_.decisive = true;
    if (!out_.kept || wr.total < out_.kept->total) {
      out_.kept.emplace(std::move(wr));
      palette_kept_ = true;
    }
  }
  if (probe_min < plain_min_cost_) plain_min_cost_ = probe_min;
}

void LearnedStage::try_local_palette_candidate() {
  const uint64_t w = in_.width, h = in_.height;
  const ModularGroupGrid groups256 = modular_group_grid(w, h);
  if (!speed_profile_flag(in_.tier, SpeedFlag::LocalPalettes) || !in_.three_colour || groups256.num_groups < 2 ||
      palette_kept_) {
    return;
  }
  std::vector<std::optional<Palette>> palettes(groups256.num_groups);
  parallel_for_slots(pool_, threads_, scratch_, palettes, threads_, [&](size_t g, WorkerScratch&) {
    const GridRect r = groups256.group_rect(g);
    const PaletteRect rect{r.width, r.height, LEARNED_LOCAL_PALETTE_COLOURS};
    return build_palette(*in_.input_planes, in_.alpha, w, r.x0, r.y0, rect);
  });
  uint64_t palette_area = 0;
  for (const std::optional<Palette>& p : palettes) {
    if (!p) continue;
    TROVEX_CHECK(p->n != 0, "a group palette has colours");
    palette_area += uint64_t(p->w) * p->h;
  }
  // Palettes must cover at least half the frame.
  if (2 * palette_area < w * h) return;
  PlainViews local = local_palette_views(palettes, in_, groups256.num_groups);
  bool any_constant = false;
  for (uint8_t c : local.set.constant) any_constant |= c != 0;
  const uint64_t leaves = any_constant ? 4094 : 4095;
  std::optional<TreeLearningResult> learned =
      learn_trees_for_subsets(local.set, w, h, 1, in_.min_symbol, wp_params_, in_.use_wp, leaves,
                              budgets_.sample_budget, budgets_.stride3_threshold, pool_, scratch_);
  if (!learned || !(learned->tree.estimated_bits < plain_min_cost_)) return;
  LearnedTree tree = finish_learned_tree(in_.tier, std::move(*learned), in_.min_symbol, in_.use_wp, leaves, pool_,
                                         scratch_);
  BitWriter wr;
  const double saving = write_candidate(local.set, 1, in_.upsampling, wp_params_, std::move(tree), wr);
  if (saving >= DECISIVE_SAVING) out_.decisive = true;
  if (in_.keep_local_palettes) out_.kept.reset();
  keep_shorter_writer(out_.kept, std::move(wr));
}

LearnedStageResult LearnedStage::finish() {
  if (strong_ || out_.decisive) {
    TROVEX_CHECK(out_.kept.has_value(), "decisive learned-tree candidate");
    out_.finished = true;
  }
  return std::move(out_);
}

// The learned-tree candidates: probes, the plain candidate, the global-palette
// candidate, the local-palette candidate. `planes` and `rct` may be replaced by
// the runner-up transform.
LearnedStageResult run_learned_stage(const LearnedStageInput& in, std::optional<Image3>& owned_planes,
                                     const Image3*& planes, uint32_t& rct_code, const RctDecision& rct,
                                     WeightedPredictorParams& wp_params, ThreadPool& pool, WorkerScratch& scratch) {
  if (!learned_stage_runs(in)) {
    LearnedStageResult out;
    out.upsampling = in.upsampling;
    return out;
  }
  LearnedStage stage(in, owned_planes, planes, rct_code, rct, wp_params, pool, scratch);
  stage.prepare();
  stage.run_probes();
  stage.try_plain_candidate();
  stage.write_plain_and_try_global_palette();
  stage.try_local_palette_candidate();
  return stage.finish();
}

bool encode_modular_frame_of(const Image3& planes, Image3* lent, const AlphaPlane* alpha, uint32_t bit_depth,
                             bool progressive, uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed,
                             uint32_t upsampling, bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                             const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                             BitWriter& writer, const ModularFrameTestHooks& hooks);

}  // namespace

bool encode_modular_frame(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth, bool progressive,
                          uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed, uint32_t upsampling,
                          bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                          const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                          BitWriter& writer, std::optional<uint32_t> forced_predictor) {
  ModularFrameTestHooks hooks;
  hooks.forced_predictor = forced_predictor;
  return encode_modular_frame_with_hooks(planes, alpha, bit_depth, progressive, channels, tier, decoding_speed,
                                         upsampling, near_lossless, pool, scratch, kind, allow_palette,
                                         try_local_trees, writer, hooks);
}

bool encode_modular_frame_lent(Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth, bool progressive,
                               uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed, uint32_t upsampling,
                               bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                               const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                               BitWriter& writer, const ModularFrameTestHooks& hooks) {
  return encode_modular_frame_of(planes, &planes, alpha, bit_depth, progressive, channels, tier, decoding_speed,
                                 upsampling, near_lossless, pool, scratch, kind, allow_palette, try_local_trees,
                                 writer, hooks);
}

bool encode_modular_frame_with_hooks(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                     bool progressive, uint32_t channels, SpeedTier tier,
                                     DecodingSpeed decoding_speed, uint32_t upsampling, bool near_lossless,
                                     ThreadPool& pool, WorkerScratch& scratch, const ModularFrameKind& kind,
                                     bool allow_palette, bool try_local_trees, BitWriter& writer,
                                     const ModularFrameTestHooks& hooks) {
  return encode_modular_frame_of(planes, nullptr, alpha, bit_depth, progressive, channels, tier, decoding_speed,
                                 upsampling, near_lossless, pool, scratch, kind, allow_palette, try_local_trees,
                                 writer, hooks);
}

namespace {

// The frame encoder; `lent` is null or `planes` itself, lent (see
// encode_modular_frame_lent).
bool encode_modular_frame_of(const Image3& planes, Image3* lent, const AlphaPlane* alpha, uint32_t bit_depth,
                             bool progressive, uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed,
                             uint32_t upsampling, bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                             const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                             BitWriter& writer, const ModularFrameTestHooks& hooks) {
  TROVEX_CHECK(lent == nullptr || lent == &planes, "lent planes are the frame's planes");
  TROVEX_CHECK(channels == 1 || channels == 3, "a modular frame has one or three colour channels");
  TROVEX_CHECK(planes.xsize() >= 1 && planes.ysize() >= 1, "a modular frame is at least 1 x 1");
  for (uint32_t c = 0; c < channels; ++c) {
    TROVEX_CHECK(planes.plane(c).xsize() == planes.xsize() && planes.plane(c).ysize() == planes.ysize(),
                 "colour planes share one size");
  }
  TROVEX_CHECK(alpha == nullptr || alpha->size() == planes.xsize() * planes.ysize(),
               "alpha plane has one sample per pixel");
  const uint64_t width = planes.xsize(), height = planes.ysize();
  const size_t threads = pool.thread_count();
  // The weighted predictor only at the slowest decoding speed; with
  // near-lossless input only on the tiers that allow it there.
  const bool use_wp =
      decoding_speed == DecodingSpeed::Slow && (!near_lossless || speed_profile_flag(tier, SpeedFlag::LearnedTrees));
  const uint32_t min_symbol = modular_min_symbol(bit_depth);
  bool alpha_constant = false;
  int32_t alpha_value = 0;
  if (alpha != nullptr) std::tie(alpha_constant, alpha_value) = alpha_constant_value(*alpha);
  const bool alpha_coded = alpha != nullptr && !alpha_constant;
  const ModularGroupGrid grid = modular_group_grid(width, height);
  const uint64_t sections = grid.sections();
  const bool three_colour = channels == 3;
  const bool plain_role = kind.kind == ModularFrameKind::Plain || kind.kind == ModularFrameKind::Base ||
                          kind.kind == ModularFrameKind::Overlay || kind.kind == ModularFrameKind::Region ||
                          kind.kind == ModularFrameKind::Cell;
  const bool forced = hooks.forced_predictor.has_value();

  // Palette trials.
  if (allow_palette && plain_role && three_colour && !forced &&
      speed_profile_flag(tier, SpeedFlag::PaletteFreeRetry) && threads >= 2 && writer.total % 8 == 0 &&
      saturating_mul(width, height) <= PALETTE_FREE_BESIDE_MAX_PIXELS) {
    // The palette frame (one palette for a frame of one group, local ones
    // for several groups) and the frame without a palette, which is tried
    // after it when it is written, do not depend on each other: both are
    // made side by side, and without a palette written the frame without
    // one is the one this call makes (past the trials nothing reads
    // `allow_palette`). The palette frame runs on a share of the pool with
    // a scratch of its own; the other on the pool itself, so that the thread
    // done with the palette helps it (a waiting caller of a share helps
    // only that share's later batches). The lent planes stay whole while
    // the palette frame reads them.
    BitWriter w1, w2;
    bool palette_written = false, result = false;
    ThreadPool palette_share = thread_pool_share(pool, threads);
    const std::unique_ptr<WorkerScratch> palette_scratch = make_worker_scratch();
    std::array<std::exception_ptr, 2> failures;
    parallel_for(pool, threads, scratch, 2, 2, [&](size_t task, WorkerScratch&) {
      try {
        if (task == 0 && grid.num_groups == 1) {
          palette_written = try_global_palette(planes, alpha, width, height, min_symbol, gradient_row_kernel(), tier,
                                               use_wp ? 1 : 0, kind, upsampling, *palette_scratch, w1);
        } else if (task == 0) {
          palette_written = try_local_palette(planes, alpha, width, height, grid.groups_x, grid.groups_y,
                                              grid.num_lf_groups, min_symbol, gradient_row_kernel(), tier,
                                              use_wp ? 1 : 0, kind, upsampling, palette_share, *palette_scratch, w1);
        } else {
          result = encode_modular_frame_of(planes, nullptr, alpha, bit_depth, progressive, channels, tier,
                                           decoding_speed, upsampling, near_lossless, pool, scratch, kind, false,
                                           try_local_trees, w2, hooks);
        }
      } catch (...) {
        failures[task] = std::current_exception();
      }
    });
    // What the two raised, in the order they would have run one after the
    // other.
    for (const std::exception_ptr& f : failures) {
      if (f) std::rethrow_exception(f);
    }
    if (palette_written && w2.total >= w1.total) {
      bit_writer_append(writer, w1);
      return false;
    }
    bit_writer_append(writer, w2);
    return result;
  }
  if (allow_palette && plain_role && three_colour && !forced) {
    BitWriter w1;
    bool palette_written = false;
    if (grid.num_groups == 1) {
      palette_written = try_global_palette(planes, alpha, width, height, min_symbol, gradient_row_kernel(), tier,
                                           use_wp ? 1 : 0, kind, upsampling, scratch, w1);
    } else {
      palette_written = try_local_palette(planes, alpha, width, height, grid.groups_x, grid.groups_y,
                                          grid.num_lf_groups, min_symbol, gradient_row_kernel(), tier, use_wp ? 1 : 0,
                                          kind, upsampling, pool, scratch, w1);
    }
    if (palette_written) {
      if (speed_profile_flag(tier, SpeedFlag::PaletteFreeRetry)) {
        BitWriter w2;
        const bool result = encode_modular_frame_of(planes, lent, alpha, bit_depth, progressive, channels, tier,
                                                    decoding_speed, upsampling, near_lossless, pool, scratch, kind,
                                                    false, try_local_trees, w2, hooks);
        if (w2.total >= w1.total) {
          bit_writer_append(writer, w1);
          return false;
        }
        bit_writer_append(writer, w2);
        return result;
      }
      bit_writer_append(writer, w1);
      return false;
    }
  }

  // Progressive route: the squeezed frame, of three colour channels or of
  // grey planes (planes 1 and 2 empty).
  if (progressive && plain_role && squeeze_colour_channels(planes) == channels) {
    if (grid.num_groups > 1) {
      encode_squeeze_path(planes, alpha, width, height, min_symbol, grid.groups_x, grid.groups_y, grid.lf_groups_x,
                          grid.lf_groups_y, grid.num_lf_groups, grid.num_groups, gradient_row_kernel(), tier, use_wp,
                          kind, upsampling, pool, scratch, writer);
    } else {
      encode_single_group_squeeze_frame(planes, alpha, width, height, min_symbol, gradient_row_kernel(), tier, use_wp,
                                        kind, upsampling, pool, scratch, writer);
    }
    return false;
  }

  // Colour transform.
  const Image3* current = &planes;
  std::optional<Image3> owned;
  RctDecision rct;
  rct.code = three_colour ? 6 : 0;
  if (three_colour) {
    if (hooks.forced_rct.has_value()) {
      TROVEX_CHECK(std::find(RCT_CANDIDATES.begin(), RCT_CANDIDATES.end(), *hooks.forced_rct) != RCT_CANDIDATES.end(),
                   "a forced colour transform is one of the candidates");
      rct.code = *hooks.forced_rct;
      owned = planes_for_rct(planes, rct.code, pool, threads, scratch);
    } else {
      RctChoice choice = choose_rct(planes, width, height, tier, near_lossless, pool, threads, scratch);
      rct.code = choice.code;
      rct.ranking = choice.ranking;
      owned = std::move(choice.planes);
    }
    if (owned) current = &*owned;
  }
  uint32_t rct_code = rct.code;

  // Weighted-predictor parameters.
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  if (hooks.forced_wp_preset.has_value()) {
    TROVEX_CHECK(*hooks.forced_wp_preset < WP_PARAM_PRESETS.size(), "a forced preset is one of the four");
    wp_params = WP_PARAM_PRESETS[*hooks.forced_wp_preset];
  } else if (speed_profile_flag(tier, SpeedFlag::WpPresetSearch) && use_wp) {
    WpResidualCostJob job;
    job.num_colour = channels;
    job.planes = current;
    job.width = width;
    job.height = height;
    job.alpha = alpha;
    job.coded_samples = saturating_mul(saturating_mul(width, height), channels + (alpha != nullptr ? 1 : 0));
    job.wp_headers = sections;
    const std::array<double, 4> costs = wp_preset_costs(job, pool, threads, scratch);
    size_t best = 0;
    for (size_t i = 0; i < costs.size(); ++i) {
      if (double_order_key(costs[i]) < double_order_key(costs[best])) best = i;
    }
    wp_params = WP_PARAM_PRESETS[best];
  }

  // Learned-tree candidates.
  LearnedStageResult learned;
  if (!forced && !hooks.skip_learned_trees) {
    LearnedStageInput in;
    in.input_planes = &planes;
    in.lent_planes = lent;
    in.alpha = alpha;
    in.width = width;
    in.height = height;
    in.channels = channels;
    in.tier = tier;
    in.decoding_speed = decoding_speed;
    in.upsampling = upsampling;
    in.kind = &kind;
    in.use_wp = use_wp;
    in.min_symbol = min_symbol;
    in.sections = sections;
    in.alpha_constant = alpha_constant;
    in.alpha_value = alpha_value;
    in.alpha_coded = alpha_coded;
    in.three_colour = three_colour;
    in.try_local_trees = try_local_trees;
    in.keep_local_palettes = hooks.keep_local_palettes;
    in.local_trees = hooks.local_trees;
    learned = run_learned_stage(in, owned, current, rct_code, rct, wp_params, pool, scratch);
    if (learned.finished) {
      bit_writer_append(writer, *learned.kept);
      return learned.decisive;
    }
  }

  // Flat candidates.
  FlatFrameChoices choices;
  choices.wp_params = wp_params;
  choices.rct_code = rct_code;
  choices.group_size_shift = learned.ran ? learned.group_size_shift : 1;
  const uint32_t flat_upsampling = learned.ran ? learned.upsampling : upsampling;
  if (!learned.ran) {
    encode_flat_candidate_streams(*current, alpha, bit_depth, channels, use_wp, flat_upsampling, tier,
                                  hooks.forced_predictor, pool, scratch, kind, writer, choices);
    return false;
  }
  BitWriter flat;
  std::optional<BitWriter> context_candidate;
  choices.context_candidate = &context_candidate;
  encode_flat_candidate_streams(*current, alpha, bit_depth, channels, use_wp, flat_upsampling, tier,
                                hooks.forced_predictor, pool, scratch, kind, flat, choices);
  if (context_candidate) keep_shorter_writer(learned.kept, std::move(*context_candidate));
  if (learned.kept && flat.total >= learned.kept->total) {
    bit_writer_append(writer, *learned.kept);
  } else {
    bit_writer_append(writer, flat);
  }
  return false;
}

}  // namespace

}  // namespace trovex
