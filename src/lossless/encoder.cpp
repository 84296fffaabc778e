#include "lossless/encoder.h"

#include <algorithm>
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

namespace trovex {

uint32_t modular_min_symbol(uint32_t bit_depth) { return bit_depth < 14 ? 64 : 4 * bit_depth + 24; }

ModularGroupGrid modular_group_grid(uint64_t width, uint64_t height) {
  ModularGroupGrid g;
  g.width = width;
  g.height = height;
  g.groups_x = (width + MODULAR_GROUP_DIM - 1) / MODULAR_GROUP_DIM;
  g.groups_y = (height + MODULAR_GROUP_DIM - 1) / MODULAR_GROUP_DIM;
  g.num_groups = g.groups_x * g.groups_y;
  g.num_lf_groups = ((width + MODULAR_LF_GROUP_DIM - 1) / MODULAR_LF_GROUP_DIM) *
                    ((height + MODULAR_LF_GROUP_DIM - 1) / MODULAR_LF_GROUP_DIM);
  return g;
}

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

// The flat layout; `write_tokens(g, writer)` writes the token data of group g
// (g = SIZE_MAX: the empty stream of the LF global section).
template <class WriteTokens>
void write_flat_layout(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid, const EntropyCode& data_code,
                       WorkerScratch& scratch, BitWriter& target, WriteTokens&& write_tokens) {
  TROVEX_CHECK(fields.kind.kind != ModularFrameKind::WithPatches, "frames with patches need a patch dictionary");
  std::vector<BitWriter> sections;
  if (grid.num_groups == 1) {
    BitWriter s;
    s.write_bits(1, 1);  // LfChannelDequantization.all_default
    s.write_bits(1, 0);  // no global tree
    write_global_stream_header(fields, false, s);
    write_tree_and_data_code(fields, data_code, scratch, s);
    write_tokens(size_t(0), s);
    s.zero_pad_to_byte();
    sections.push_back(std::move(s));
  } else {
    sections.resize(grid.num_groups + grid.num_lf_groups + 2);
    BitWriter& lf_global = sections[0];
    lf_global.write_bits(1, 1);  // LfChannelDequantization.all_default
    lf_global.write_bits(1, 1);  // a global tree follows
    write_tree_and_data_code(fields, data_code, scratch, lf_global);
    write_global_stream_header(fields, true, lf_global);
    write_tokens(SIZE_MAX, lf_global);  // every channel is larger than a group
    lf_global.zero_pad_to_byte();
    for (uint64_t i = 0; i < grid.num_lf_groups; ++i) {
      BitWriter& s = sections[1 + i];
      s.write_bits(1, 1);  // use_global_tree
      write_wp_header(fields.wp_params, s);
      s.write_bits(2, 0);  // nb_transforms: 0
      s.zero_pad_to_byte();
    }
    BitWriter& hf_global = sections[1 + grid.num_lf_groups];
    hf_global.write_bits(1, 1);
    write_wp_header(fields.wp_params, hf_global);
    hf_global.zero_pad_to_byte();
    for (uint64_t g = 0; g < grid.num_groups; ++g) {
      BitWriter& s = sections[2 + grid.num_lf_groups + g];
      s.write_bits(1, 1);  // use_global_tree
      write_wp_header(fields.wp_params, s);
      s.write_bits(2, 0);  // nb_transforms: 0
      write_tokens(size_t(g), s);
      s.zero_pad_to_byte();
    }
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

void write_flat_modular_frame(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid,
                              const EntropyCode& data_code, std::span<const std::vector<Token>> group_streams,
                              WorkerScratch& scratch, BitWriter& target) {
  TROVEX_CHECK(group_streams.size() == grid.num_groups, "one token stream per group");
  const EntropyCodeView code = data_code.view();
  write_flat_layout(fields, grid, data_code, scratch, target, [&](size_t g, BitWriter& w) {
    if (g == SIZE_MAX) {
      write_stream_tokens({}, code, w);
    } else {
      write_stream_tokens(group_streams[g], code, w);
    }
  });
}

void write_flat_modular_frame_lz77(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid,
                                   const EntropyCode& data_code, std::span<const std::vector<Lz77Token>> group_streams,
                                   std::span<const ConstantTail> tails, uint32_t num_contexts,
                                   WorkerScratch& scratch, BitWriter& target) {
  TROVEX_CHECK(group_streams.size() == grid.num_groups && tails.size() == grid.num_groups,
               "one token stream and one constant tail per group");
  const EntropyCodeView code = data_code.view();
  write_flat_layout(fields, grid, data_code, scratch, target, [&](size_t g, BitWriter& w) {
    if (g == SIZE_MAX) {
      emit_token_stream(nullptr, 0, 0, 0, num_contexts, code, fields.min_symbol, w);
    } else {
      const std::vector<Lz77Token>& s = group_streams[g];
      emit_token_stream(s.data(), s.size(), tails[g].count, tails[g].context, num_contexts, code, fields.min_symbol,
                        w);
    }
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

// The flat candidate on the stream coders: one fixed predictor per coded
// channel (the tier's cost pass, the weighted predictor or the gradient), one
// leaf per channel; each group becomes one Lz77Token stream (run-coded on the
// fast tiers, rewritten by the match search on the others) and all groups
// share one clustered code.
void encode_flat_candidate_streams(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                   uint32_t channels, bool use_wp, uint32_t upsampling, SpeedTier tier,
                                   std::optional<uint32_t> forced_predictor, ThreadPool& pool,
                                   WorkerScratch& scratch, const ModularFrameKind& kind, BitWriter& writer) {
  const size_t width = planes.xsize(), height = planes.ysize();
  const ModularGroupGrid grid = modular_group_grid(width, height);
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
      job.params = WP_DEFAULT_PARAMS;
      job.weighted_allowed = use_wp;
      job.alpha = alpha;
      parallel_for_slots(pool, threads, scratch, predictors, threads,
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

  FlatFrameHeaderFields fields;
  fields.has_alpha = alpha != nullptr;
  fields.kind = kind;
  fields.group_size_shift = 1;
  fields.upsampling = upsampling;
  fields.wp_params = WP_DEFAULT_PARAMS;  // no parameter search yet
  fields.rct_code = channels == 3 ? 6 : 0;
  fields.coded_channels = coded;
  fields.min_symbol = modular_min_symbol(bit_depth);
  fields.tree_tokens = fixed_tree_for_kind(predictors);
  // Leaves come in reverse channel order: the k-th offset token is channel coded - 1 - k.
  size_t k = 0;
  for (TreeToken& t : fields.tree_tokens) {
    if (t.context == TREE_CTX_OFFSET) t.value = zigzag_encode(offsets[coded - 1 - k++]);
  }

  FixedRegion whole;
  whole.planes = &planes;
  whole.alpha = alpha;
  whole.alpha_stride = width;
  whole.num_colour = channels;
  whole.predictors = predictors;
  whole.kernel = gradient_row_kernel();
  whole.wp_params = fields.wp_params;
  auto group_region = [&](size_t g) {
    FixedRegion r = whole;
    r.x0 = (g % grid.groups_x) * MODULAR_GROUP_DIM;
    r.y0 = (g / grid.groups_x) * MODULAR_GROUP_DIM;
    r.width = std::min<size_t>(MODULAR_GROUP_DIM, width - r.x0);
    r.height = std::min<size_t>(MODULAR_GROUP_DIM, height - r.y0);
    return r;
  };

  // Constant alpha: its zero tokens are a tail in context 0, never produced.
  std::vector<ConstantTail> tails(grid.num_groups);
  if (alpha_constant) {
    for (size_t g = 0; g < grid.num_groups; ++g) {
      const FixedRegion r = group_region(g);
      tails[g] = ConstantTail{r.width * r.height, 0};
    }
  }

  const bool searched = speed_profile_flag(tier, 44);
  const size_t group_participants = searched ? std::min<size_t>(threads, 8) : threads;
  std::vector<std::vector<Lz77Token>> streams(grid.num_groups);
  if (!searched && grid.num_groups > 1) {
    parallel_for_slots(pool, threads, scratch, streams, group_participants, [&](size_t g, WorkerScratch& s) {
      return tokenize_group_fixed_predictors(group_region(g), s, alpha_constant, {});
    });
  } else {
    // Token lists: per channel for one group, per group (channels in order) for several.
    std::vector<std::vector<Token>> lists;
    if (grid.num_groups == 1) {
      FixedChannelJob job;
      job.region = group_region(0);
      job.skip_alpha = alpha_constant;
      std::vector<std::vector<Token>> per_channel(coded);
      parallel_for_slots(pool, threads, scratch, per_channel, threads,
                         [&](size_t c, WorkerScratch& s) { return tokenize_channel_fixed_job(job, c, s); });
      if (!searched) {
        streams[0] = concat_streams_as_lz77_runs(std::move(per_channel));
      } else {
        lists.resize(1);
        for (const std::vector<Token>& l : per_channel) lists[0].insert(lists[0].end(), l.begin(), l.end());
      }
    } else {
      lists.resize(grid.num_groups);
      parallel_for_slots(pool, threads, scratch, lists, group_participants, [&](size_t g, WorkerScratch& s) {
        const FixedRegion r = group_region(g);
        FixedPredictorScratch& fs = fixed_predictor_scratch(s);
        std::vector<Token> out;
        out.reserve(size_t(coded) * r.width * r.height);
        for (uint32_t c = 0; c < coded; ++c) {
          if (alpha_constant && c >= channels) continue;
          tokenize_channel_fixed(r, c, fs, out, nullptr);
        }
        return out;
      });
    }
    if (searched) {
      const std::vector<uint64_t> run_counts = count_run_tokens_parallel(pool, threads, scratch, lists);
      streams = search_lz77_streams_wide(tier, lists, coded, run_counts, pool, threads, scratch);
    }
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
                             tails, coded, fields.min_symbol, speed_profile_flag(tier, 45), false, &entropy_pool,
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
  write_flat_modular_frame_lz77(fields, grid, code, streams, tails, coded, scratch, writer);
}
}  // namespace

bool encode_modular_frame(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth, bool progressive,
                          uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed, uint32_t upsampling,
                          bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                          const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                          BitWriter& writer, std::optional<uint32_t> forced_predictor) {
  // Palettes, the progressive route, the colour-transform and weighted-
  // predictor searches and learned trees are not part of the encoder yet:
  // every frame is the flat candidate, colour planes in YCoCg (RCT 6).
  (void)progressive;
  (void)allow_palette;
  (void)try_local_trees;
  TROVEX_CHECK(channels == 1 || channels == 3, "a modular frame has one or three colour channels");
  TROVEX_CHECK(planes.xsize() >= 1 && planes.ysize() >= 1, "a modular frame is at least 1 x 1");
  for (uint32_t c = 0; c < channels; ++c) {
    TROVEX_CHECK(planes.plane(c).xsize() == planes.xsize() && planes.plane(c).ysize() == planes.ysize(),
                 "colour planes share one size");
  }
  TROVEX_CHECK(alpha == nullptr || alpha->size() == planes.xsize() * planes.ysize(),
               "alpha plane has one sample per pixel");
  // The weighted predictor only at the slowest decoding speed; with
  // near-lossless input only on the tiers that allow it there.
  const bool use_wp = decoding_speed == DecodingSpeed::Slow && (!near_lossless || speed_profile_flag(tier, 55));
  encode_flat_candidate_streams(planes, alpha, bit_depth, channels, use_wp, upsampling, tier, forced_predictor, pool,
                                scratch, kind, writer);
  return false;
}

}  // namespace trovex
