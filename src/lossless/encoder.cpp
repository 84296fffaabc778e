#include "lossless/encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

// The tokens of one stream under `code`, literals only, in stream order.
void write_stream_tokens(std::span<const Token> tokens, const EntropyCodeView& code, BitWriter& writer) {
  if (code.use_prefix_code) {
    for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, code, writer);
  } else {
    ans_encode_tokens(tokens.data(), tokens.size(), code, writer);
  }
}

// The tree, its code, the data code's LZ77 parameters and header.
void write_tree_and_data_code(const FlatFrameHeaderFields& f, const EntropyCode& data_code, WorkerScratch& scratch,
                              BitWriter& w) {
  build_and_write_entropy_code(f.tree_tokens.data(), f.tree_tokens.size(), data_code.view(), f.min_symbol, scratch,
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

void write_frame_patch_dictionary(const ModularFrameKind& kind, bool has_alpha, WorkerScratch& scratch,
                                  BitWriter& section) {
  if (kind.kind != ModularFrameKind::WithPatches) return;
  TROVEX_CHECK(kind.patches != nullptr, "a frame with patches has its patch dictionary");
  write_patch_dictionary(kind.patches->entries, has_alpha, scratch, section);
}

void write_flat_modular_frame(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid,
                              const EntropyCode& data_code, std::span<const std::vector<Token>> group_streams,
                              WorkerScratch& scratch, BitWriter& target) {
  TROVEX_CHECK(group_streams.size() == grid.num_groups, "one token stream per group");
  const EntropyCodeView code = data_code.view();
  write_flat_layout(
      fields, grid, data_code, scratch, target, [&](BitWriter& w) { write_stream_tokens(group_streams[0], code, w); },
      [&](BitWriter& w) { write_stream_tokens({}, code, w); },
      [&](std::span<BitWriter> groups) {
        for (size_t g = 0; g < groups.size(); ++g) {
          BitWriter& s = groups[g];
          s.write_bits(1, 1);  // use_global_tree
          write_wp_header(fields.wp_params, s);
          s.write_bits(2, 0);  // nb_transforms: 0
          write_stream_tokens(group_streams[g], code, s);
          s.zero_pad_to_byte();
        }
      });
}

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
    if (speed_profile_flag(tier, 46)) {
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
      speed_profile_flag(tier, 53) && use_wp && !forced_predictor.has_value()) {
    for (uint32_t c = 0; c < coded; ++c) {
      const bool is_alpha = c >= channels;
      flags[c] = predictors[c] == ModularPredictor::Weighted && !(is_alpha && alpha_constant) ? 1 : 0;
    }
  }
  const bool any_flag = std::find(flags.begin(), flags.end(), 1) != flags.end();

  if (choices.context_candidate != nullptr && use_wp && speed_profile_flag(tier, 64) && !forced_predictor) {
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
    fields.tree_tokens = fixed_tree_for_kind(predictors);
    // Leaves come in reverse channel order: the k-th offset token is channel coded - 1 - k.
    size_t k = 0;
    for (TreeToken& t : fields.tree_tokens) {
      if (t.context == TREE_CTX_OFFSET) t.value = zigzag_encode(offsets[coded - 1 - k++]);
    }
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

  const bool searched = speed_profile_flag(tier, 44);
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
                             tails, context_count, fields.min_symbol, speed_profile_flag(tier, 45), false, &entropy_pool,
                             coder, nodes);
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

RctDecision search_rct(const Image3& planes, size_t width, size_t height, SpeedTier tier, ThreadPool& pool,
                       size_t threads, WorkerScratch& scratch) {
  const size_t row_step = speed_profile_flag(tier, 48) ? 1 : speed_profile_flag(tier, 49) ? 4 : 16;
  std::array<std::optional<float>, 7> costs;
  parallel_for(pool, threads, scratch, costs.size(), threads, [&](size_t i, WorkerScratch& s) {
    costs[i] = rct_candidate_cost(planes, width, height, row_step, i, s);
  });
  std::array<std::pair<uint32_t, float>, 7> ranked{};
  for (size_t i = 0; i < costs.size(); ++i) {
    TROVEX_CHECK(costs[i].has_value(), "every colour transform candidate must be priced");
    ranked[i] = {RCT_CANDIDATES[i], *costs[i]};
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    const int32_t ka = float_order_key(a.second), kb = float_order_key(b.second);
    return ka != kb ? ka < kb : a.first < b.first;
  });
  RctDecision d;
  d.code = ranked[0].first;
  d.ranking = ranked;
  return d;
}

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

// A probe learning and the budgets it was learned with.
struct Probe {
  std::optional<TreeLearningResult> result;
  Budgets budgets;
};

std::optional<TreeLearningResult> reusable(Probe& probe, const Budgets& now) {
  std::optional<TreeLearningResult> out;
  if (probe.result && probe.budgets == now && probe.result->samples.size() > 65536) out = std::move(probe.result);
  probe.result.reset();
  return out;
}

// The learned-tree candidates: probes, the plain candidate, the global-palette
// candidate. `planes` and `rct` may be replaced by the runner-up transform.
LearnedStageResult run_learned_stage(const LearnedStageInput& in, std::optional<Image3>& owned_planes,
                                     const Image3*& planes, uint32_t& rct_code, const RctDecision& rct,
                                     WeightedPredictorParams& wp_params, ThreadPool& pool, WorkerScratch& scratch) {
  LearnedStageResult out;
  out.upsampling = in.upsampling;
  const SpeedTier tier = in.tier;
  if (!speed_profile_flag(tier, 55) || in.decoding_speed == DecodingSpeed::Fastest ||
      !(in.channels == 1 || in.channels == 3))
    return out;
  out.ran = true;
  const size_t threads = pool.thread_count();
  const uint64_t w = in.width, h = in.height;
  const uint64_t samples = saturating_mul(saturating_mul(w, h), in.channels + (in.alpha_coded ? 1 : 0));
  const bool slow_decoding = in.decoding_speed == DecodingSpeed::Slow;
  const uint8_t kind = in.kind->kind;

  std::optional<GlobalPalette> global_palette;
  if (speed_profile_flag(tier, 62)) {
    global_palette = global_palette_search(*in.input_planes, in.alpha, in.channels, w, h, pool, threads, scratch);
  }
  std::vector<GroupGeometryCandidate> geometries;
  if (slow_decoding && speed_profile_flag(tier, 59) && (w > 256 || h > 256)) {
    geometries = {{3, in.upsampling}, {1, in.upsampling}};
  } else {
    geometries = {{1, in.upsampling}};
  }
  const size_t probe_count = (geometries.size() == 2 && samples > 0x100000) ? 1 : geometries.size();
  Budgets budgets;
  if (speed_profile_flag(tier, 58)) budgets = {0x200000, 0x400000};
  const Budgets first_budgets = budgets;

  PlainViews plain = plain_views(*planes, in, rct_code);
  std::optional<ChannelViewSet> palette_set;
  if (global_palette) palette_set = global_palette_views(*global_palette, w, h);
  WeightedPredictorParams palette_params = wp_params;
  Probe plain_probe, palette_probe;
  bool plain_ok = true;
  bool palette_ok = global_palette.has_value();
  constexpr double inf = std::numeric_limits<double>::infinity();

  if (slow_decoding && speed_profile_flag(tier, 56)) {
    const uint32_t shift0 = geometries[0].group_size_shift;
    if (!(kind == ModularFrameKind::InkOverlay && global_palette)) {
      plain_probe.result = learn_trees_for_subsets(plain.set, w, h, shift0, in.min_symbol, wp_params, in.use_wp, 32,
                                                   budgets.sample_budget, budgets.stride3_threshold, pool, scratch);
      plain_probe.budgets = budgets;
    }
    if (palette_set) {
      palette_probe.result = learn_trees_for_subsets(*palette_set, w, h, shift0, in.min_symbol, wp_params, in.use_wp,
                                                     32, budgets.sample_budget, budgets.stride3_threshold, pool,
                                                     scratch);
      palette_probe.budgets = budgets;
    }
    const double plain_cost =
        plain_probe.result ? plain_probe.result->tree.estimated_bits + wp_header_bits(wp_params, in.sections) : inf;
    const double palette_cost = palette_probe.result ? palette_probe.result->tree.estimated_bits +
                                                           wp_header_bits(palette_params, in.sections)
                                                     : inf;
    if (speed_profile_flag(tier, 57) && plain_probe.result &&
        plain_probe.result->tree.estimated_bits >= double(samples)) {
      budgets = {0x800000, 0x1000000};
    }
    plain_ok = plain_cost <= 1.1 * palette_cost;
    palette_ok = palette_probe.result.has_value() && palette_cost <= 1.1 * plain_cost;

    if (samples >= 0x80000) {
      const bool flag61 = speed_profile_flag(tier, 61);
      if (plain_ok) {
        WpRefinement r = refine_wp_params_for_tree(
            plain.set, w, h, in.min_symbol, in.use_wp, std::move(plain_probe.result), wp_params, in.sections,
            speed_profile_flag(tier, 77), shift0, first_budgets.sample_budget, first_budgets.stride3_threshold,
            !flag61, pool, scratch);
        wp_params = r.params;
        plain_probe.result = std::move(r.result);
        plain_probe.budgets = first_budgets;
        if (rct.ranking && (*rct.ranking)[0].second * 1.02f >= (*rct.ranking)[1].second) {
          plain_probe.result.reset();
          const uint32_t runner_code = (*rct.ranking)[1].first;
          std::optional<Image3> runner_planes = planes_for_rct(*in.input_planes, runner_code, pool, threads, scratch);
          const Image3& rp = runner_planes ? *runner_planes : *in.input_planes;
          PlainViews runner = plain_views(rp, in, runner_code);
          std::optional<TreeLearningResult> learned = learn_trees_for_subsets(
              runner.set, w, h, shift0, in.min_symbol, wp_params, in.use_wp, 32, first_budgets.sample_budget,
              first_budgets.stride3_threshold, pool, scratch);
          if (learned) {
            const double header = wp_header_bits(wp_params, in.sections);
            const double c = learned->tree.estimated_bits + header;
            double m = std::min(learned->tree.estimated_bits, learned->tree.baseline_bits);
            if (std::isnan(m)) m = learned->tree.estimated_bits;
            if (c <= 1.005 * r.min_candidate_total && m + header < r.best_total) {
              rct_code = runner_code;
              owned_planes = std::move(runner_planes);
              planes = owned_planes ? &*owned_planes : in.input_planes;
              plain = plain_views(*planes, in, rct_code);
              if (!flag61) plain_probe.result = std::move(learned);
            }
          }
        }
      }
      if (palette_ok && speed_profile_flag(tier, 77)) {
        WpRefinement r = refine_wp_params_for_tree(*palette_set, w, h, in.min_symbol, in.use_wp,
                                                   std::move(palette_probe.result), palette_params, in.sections, true,
                                                   shift0, first_budgets.sample_budget,
                                                   first_budgets.stride3_threshold, !flag61, pool, scratch);
        palette_params = r.params;
        palette_probe.result = std::move(r.result);
        palette_probe.budgets = first_budgets;
      }
    }
    if (speed_profile_flag(tier, 61)) {
      plain_probe.result.reset();
      palette_probe.result.reset();
    }
  }

  std::optional<BitWriter>& kept = out.kept;
  bool strong = false;
  double plain_min_cost = inf, plain_final_cost = inf;
  bool have_plain_choice = false;
  if (plain_ok) {
    std::vector<GroupGeometryCandidate> tried(geometries.begin(), geometries.begin() + probe_count);
    std::optional<GeometryChoice> choice = choose_group_geometry(
        tier, plain.set, w, h, tried, inf, inf, in.min_symbol, wp_params, in.use_wp, false, budgets.sample_budget,
        budgets.stride3_threshold, reusable(plain_probe, budgets), pool, scratch);
    if (choice) {
      have_plain_choice = true;
      out.group_size_shift = choice->group_size_shift;
      out.upsampling = choice->upsampling;
      plain_min_cost = choice->min_probe_cost;
      plain_final_cost = 1.03 * choice->tree.estimated_bits;
      BitWriter wr;
      const double saving = encode_sources_with_learned_trees(
          tier, plain.set, in.alpha != nullptr, *in.kind, w, h, choice->group_size_shift, choice->upsampling,
          in.min_symbol, pool, scratch, wp_params, in.use_wp, std::move(choice->tree), in.try_local_trees, wr);
      kept.emplace(std::move(wr));
      strong = saving >= 0.05;
      out.decisive = saving >= 0.18;
    }
  }
  plain_probe.result.reset();
  if (!have_plain_choice) {
    out.group_size_shift = geometries[0].group_size_shift;
    out.upsampling = geometries[0].upsampling;
  }

  bool palette_kept = false;
  if (palette_ok && palette_set) {
    std::optional<GeometryChoice> choice = choose_group_geometry(
        tier, *palette_set, w, h, geometries, 1.1 * plain_min_cost, 1.04 * plain_final_cost, in.min_symbol,
        palette_params, in.use_wp, true, budgets.sample_budget, budgets.stride3_threshold,
        reusable(palette_probe, budgets), pool, scratch);
    if (choice) {
      const double probe_min = choice->min_probe_cost;
      if (choice->tree.estimated_bits <= plain_final_cost) {
        BitWriter wr;
        const double saving = encode_sources_with_learned_trees(
            tier, *palette_set, in.alpha != nullptr, *in.kind, w, h, choice->group_size_shift, choice->upsampling,
            in.min_symbol, pool, scratch, palette_params, in.use_wp, std::move(choice->tree), in.try_local_trees,
            wr);
        if (saving >= 0.18) out.decisive = true;
        if (!kept || wr.total < kept->total) {
          kept.emplace(std::move(wr));
          palette_kept = true;
        }
      }
      if (probe_min < plain_min_cost) plain_min_cost = probe_min;
    }
  }
  // Local palettes: a palette per group where the group has few colours.
  const ModularGroupGrid groups256 = modular_group_grid(w, h);
  if (speed_profile_flag(tier, 63) && in.three_colour && groups256.num_groups >= 2 && !palette_kept) {
    std::vector<std::optional<Palette>> palettes(groups256.num_groups);
    parallel_for_slots(pool, threads, scratch, palettes, threads, [&](size_t g, WorkerScratch&) {
      const uint64_t x0 = (g % groups256.groups_x) * MODULAR_GROUP_DIM;
      const uint64_t y0 = (g / groups256.groups_x) * MODULAR_GROUP_DIM;
      const PaletteRect rect{std::min<size_t>(w - x0, MODULAR_GROUP_DIM), std::min<size_t>(h - y0, MODULAR_GROUP_DIM),
                             1024};
      return build_palette(*in.input_planes, in.alpha, w, x0, y0, rect);
    });
    uint64_t palette_area = 0;
    for (const std::optional<Palette>& p : palettes) {
      if (!p) continue;
      TROVEX_CHECK(p->n != 0, "a group palette has colours");
      palette_area += uint64_t(p->w) * p->h;
    }
    if (!(2 * palette_area < w * h)) {
      PlainViews local = plain_views(*in.input_planes, in, 6);
      local.set.group_overrides.resize(groups256.num_groups);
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
      bool any_constant = false;
      for (uint8_t c : local.set.constant) any_constant |= c != 0;
      const uint64_t leaves = any_constant ? 4094 : 4095;
      std::optional<TreeLearningResult> learned =
          learn_trees_for_subsets(local.set, w, h, 1, in.min_symbol, wp_params, in.use_wp, leaves,
                                  budgets.sample_budget, budgets.stride3_threshold, pool, scratch);
      if (learned && learned->tree.estimated_bits < plain_min_cost) {
        LearnedTree tree =
            finish_learned_tree(tier, std::move(*learned), in.min_symbol, in.use_wp, leaves, pool, scratch);
        BitWriter wr;
        const double saving =
            encode_sources_with_learned_trees(tier, local.set, in.alpha != nullptr, *in.kind, w, h, 1, in.upsampling,
                                              in.min_symbol, pool, scratch, wp_params, in.use_wp, std::move(tree),
                                              in.try_local_trees, wr);
        if (saving >= 0.18) out.decisive = true;
        if (in.keep_local_palettes) kept.reset();
        keep_shorter_writer(kept, std::move(wr));
      }
    }
  }

  if (strong || out.decisive) {
    TROVEX_CHECK(kept.has_value(), "decisive learned-tree candidate");
    out.finished = true;
  }
  return out;
}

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

bool encode_modular_frame_with_hooks(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                     bool progressive, uint32_t channels, SpeedTier tier,
                                     DecodingSpeed decoding_speed, uint32_t upsampling, bool near_lossless,
                                     ThreadPool& pool, WorkerScratch& scratch, const ModularFrameKind& kind,
                                     bool allow_palette, bool try_local_trees, BitWriter& writer,
                                     const ModularFrameTestHooks& hooks) {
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
  const bool use_wp = decoding_speed == DecodingSpeed::Slow && (!near_lossless || speed_profile_flag(tier, 55));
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
      if (speed_profile_flag(tier, 54)) {
        BitWriter w2;
        const bool result = encode_modular_frame_with_hooks(planes, alpha, bit_depth, progressive, channels, tier,
                                                            decoding_speed, upsampling, near_lossless, pool, scratch,
                                                            kind, false, try_local_trees, w2, hooks);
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

  // Progressive route: the squeezed frame.
  if (progressive && plain_role && three_colour) {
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
    } else if (near_lossless || speed_profile_flag(tier, 47)) {
      rct = search_rct(planes, width, height, tier, pool, threads, scratch);
    }
    owned = planes_for_rct(planes, rct.code, pool, threads, scratch);
    if (owned) current = &*owned;
  }
  uint32_t rct_code = rct.code;

  // Weighted-predictor parameters.
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  if (hooks.forced_wp_preset.has_value()) {
    TROVEX_CHECK(*hooks.forced_wp_preset < WP_PARAM_PRESETS.size(), "a forced preset is one of the four");
    wp_params = WP_PARAM_PRESETS[*hooks.forced_wp_preset];
  } else if (speed_profile_flag(tier, 50) && use_wp) {
    WpResidualCostJob job;
    job.num_colour = channels;
    job.planes = current;
    job.width = width;
    job.height = height;
    job.alpha = alpha;
    job.coded_samples = saturating_mul(saturating_mul(width, height), channels + (alpha != nullptr ? 1 : 0));
    job.wp_headers = sections;
    std::array<std::optional<double>, 4> costs;
    parallel_for(pool, threads, scratch, costs.size(), threads,
                 [&](size_t i, WorkerScratch&) { costs[i] = wp_residual_cost_pass(job, i); });
    size_t best = 0;
    for (size_t i = 0; i < costs.size(); ++i) {
      TROVEX_CHECK(costs[i].has_value(), "every weighted-predictor preset must be priced");
      if (double_order_key(*costs[i]) < double_order_key(*costs[best])) best = i;
    }
    wp_params = WP_PARAM_PRESETS[best];
  }

  // Learned-tree candidates.
  LearnedStageResult learned;
  if (!forced && !hooks.skip_learned_trees) {
    LearnedStageInput in;
    in.input_planes = &planes;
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

}  // namespace trovex
