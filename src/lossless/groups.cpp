/*
 * Takes one group of a modular frame from pixels to finished section bytes. A group index becomes
 * a clipped rectangle, the rectangle becomes per-channel tokens, and those become one Lz77Token
 * list, either in run form or through the tier's match search. The lists of a frame can then be
 * given one shared entropy code, which must exist before the section writers run, since each
 * section is emitted with it. Jobs read a shared context and keep their temporary state in the
 * WorkerScratch they are handed, so groups can be processed in parallel and results stay in index
 * order.
 */
#include "lossless/groups.h"

#include <algorithm>
#include <utility>

#include "group_grid.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/write.h"

namespace trovex {

// Combines the frame-wide fields of the context with the group's own rectangle. With a width of
// 600, group_dim 256 and three groups per row, index 2 starts at x0 = 512 and is clipped to a
// width of 88.
FixedRegion modular_group_region(const GroupJobContext& ctx, size_t index) {
  TROVEX_CHECK(ctx.groups_per_row != 0, "a group grid has at least one group per row");
  FixedRegion r;
  r.planes = ctx.planes;
  r.alpha = ctx.alpha;
  // The stride is that of the whole alpha plane, not of the clipped rectangle, because rows are
  // addressed within the full image.
  r.alpha_stride = ctx.width;
  r.num_colour = ctx.num_colour;
  r.predictors = ctx.predictors;
  r.kernel = ctx.kernel;
  r.wp_params = ctx.wp_params;
  const GridRect rect = grid_cell_rect(ctx.groups_per_row, ctx.group_dim, index, ctx.width, ctx.height);
  TROVEX_CHECK(rect.width != 0 && rect.height != 0, "a group index lies inside the image");
  r.x0 = rect.x0;
  r.y0 = rect.y0;
  r.width = rect.width;
  r.height = rect.height;
  return r;
}

std::vector<Lz77Token> encode_modular_group(const GroupJobContext& ctx, size_t index, WorkerScratch& scratch) {
  const FixedRegion region = modular_group_region(ctx, index);
  // Without the match search, tokenizing already yields the finished list, so the pool and search
  // buffers of the context may be null on this path.
  if (!speed_profile_flag(ctx.tier, SpeedFlag::LzMatchSearch)) {
    return tokenize_group_fixed_predictors(region, scratch, ctx.skip_alpha, ctx.tables);
  }
  TROVEX_CHECK(ctx.pool != nullptr && ctx.search_buffers != nullptr, "a searching group job has its pool and buffers");
  FixedChannelJob job;
  job.region = region;
  job.skip_alpha = ctx.skip_alpha;
  job.tables = ctx.tables;
  // Nested pool work: the group job itself runs on the pool.
  std::vector<std::vector<Token>> channels =
      parallel_map_vec_slots_capped(*ctx.pool, ctx.threads, scratch, region.total_channels(), ctx.threads,
                                    [&](size_t c, WorkerScratch& s) { return tokenize_channel_fixed_job(job, c, s); });
  // The pooled buffer goes back when it leaves scope, also when the search unwinds.
  PooledBuffer<std::vector<uint32_t>> buffer = buffer_pool_take(*ctx.search_buffers);
  // The channel lists arrive in channel order whichever worker produced them, so the joined stream
  // does not depend on scheduling.
  std::vector<Lz77Token> out = encode_group_tokens_lz77(std::move(channels), ctx.num_contexts, ctx.tier, *buffer, scratch);
  buffer_pool_give_back(buffer);
  return out;
}

// The rvalue parameter is emptied on the search path, so a caller must not expect its token lists
// to survive. The search buffer is borrowed and stays the caller's.
std::vector<Lz77Token> encode_group_tokens_lz77(std::vector<std::vector<Token>>&& channel_tokens,
                                                uint32_t num_contexts, SpeedTier tier,
                                                std::vector<uint32_t>& search_buffer, WorkerScratch& scratch) {
  if (!speed_profile_flag(tier, SpeedFlag::LzMatchSearch))
    return concat_streams_as_lz77_runs(std::move(channel_tokens));
  std::vector<Token> joined;
  if (!channel_tokens.empty()) {
    size_t total = 0;
    for (const std::vector<Token>& l : channel_tokens) total += l.size();
    // The first list is moved and grown once to the full size, and each later list is freed right
    // after it is copied. Lists of 5, 3 and 2 tokens thus end in one list with room for 10,
    // without holding all the copies until the end.
    joined = std::move(channel_tokens[0]);
    joined.reserve(total);
    for (size_t c = 1; c < channel_tokens.size(); ++c) {
      joined.insert(joined.end(), channel_tokens[c].begin(), channel_tokens[c].end());
      std::vector<Token>().swap(channel_tokens[c]);
    }
  }
  channel_tokens.clear();
  Lz77SearchScratch& s = scratch.part<Lz77SearchScratch>();
  // The run form's capacity is its exact size, so the list is never grown.
  const uint64_t runs = run_token_count(joined.data(), joined.size());
  return lz77_compress_wide_tokens(joined.data(), joined.size(), num_contexts, tier, s.sample_table, search_buffer,
                                   s.trial, scratch.part<StreamCoderScratch>(), s.prefix_nodes, true, size_t(runs));
}

// The order of the fields is the order in the bitstream. The final padding makes the section a
// whole number of bytes.
void write_modular_group_section(const GroupSectionContext& ctx, size_t index, BitWriter& writer) {
  TROVEX_CHECK(index < ctx.streams.size(), "a group section has its token stream");
  writer.write_bits(1, 1);  // use_global_tree
  write_wp_header(ctx.wp_params, writer);
  writer.write_bits(2, 0);  // nb_transforms: 0
  const std::vector<Lz77Token>& s = ctx.streams[index];
  // A group beyond the end of the tail list gets a tail of count 0, which lets callers without
  // constant channels pass an empty list.
  const ConstantTail tail = index < ctx.tails.size() ? ctx.tails[index] : ConstantTail{0, 0};
  emit_token_stream(s.data(), s.size(), tail.count, tail.context, ctx.distance_context, ctx.code, ctx.min_symbol,
                    writer);
  writer.zero_pad_to_byte();
}

// For ANS, 1,000,000 tokens in the largest stream make a unit of 8,000,000 bytes, and 2^25 /
// 8,000,000 gives 4 sections at once if there are enough threads and sections. At 5,000,000 tokens
// the quotient is 0, which is raised to 1 and means serial writing. The lower bound of 1 on the
// unit keeps empty streams from dividing by zero.
size_t group_section_parallelism(bool prefix_code, uint64_t largest_stream, size_t threads, size_t sections) {
  const uint64_t unit = prefix_code ? 1 : std::max<uint64_t>(1, 8 * largest_stream);
  uint64_t k = std::max<uint64_t>(1, (uint64_t{1} << 25) / unit);
  k = std::min<uint64_t>(k, threads);
  k = std::min<uint64_t>(k, sections);
  if (k < 2) return 1;
  return size_t(std::min<uint64_t>(k, 8));
}

void write_modular_group_sections(std::span<const std::vector<Lz77Token>> streams,
                                  std::span<const ConstantTail> tails, const EntropyCodeView& code,
                                  uint32_t distance_context, uint32_t min_symbol, const WeightedPredictorParams& wp,
                                  ThreadPool* pool, size_t threads, std::span<BitWriter> writers) {
  TROVEX_CHECK(writers.size() == streams.size(), "one section writer per token stream");
  GroupSectionContext ctx;
  ctx.wp_params = wp;
  ctx.tails = tails;
  ctx.streams = streams;
  ctx.distance_context = distance_context;
  ctx.code = code;
  ctx.min_symbol = min_symbol;
  uint64_t largest = 0;
  // The largest stream stands for all of them, so the memory bound holds whichever sections happen
  // to be in flight together.
  for (const std::vector<Lz77Token>& s : streams) largest = std::max<uint64_t>(largest, s.size());
  const size_t k =
      pool == nullptr ? 1 : group_section_parallelism(code.use_prefix_code, largest, threads, streams.size());
  if (k < 2) {
    for (size_t i = 0; i < streams.size(); ++i) write_modular_group_section(ctx, i, writers[i]);
    return;
  }
  // parallel_for wants a scratch for the calling thread, but the section jobs ignore theirs. Each
  // job writes only to writers[i] and reads the shared context, so no locking is needed.
  std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
  parallel_for(*pool, threads, *caller, streams.size(), k,
               [&](size_t i, WorkerScratch&) { write_modular_group_section(ctx, i, writers[i]); });
}

EntropyCode entropy_code_token_buffers(bool extra_effort, std::span<const std::vector<Lz77Token>> buffers,
                                       uint32_t num_contexts, uint32_t min_symbol, bool use_ans,
                                       const EntropyPool* pool, WorkerScratch& scratch) {
  // The spans only point into the buffers, so nothing may change the buffers while the code is
  // built.
  std::vector<std::span<const Lz77Token>> views(buffers.begin(), buffers.end());
  EntropyCodeView view;
  entropy_code_token_streams(view, extra_effort, StreamList<Lz77Token>(views.data(), views.size()), {}, num_contexts,
                             min_symbol, use_ans, false, pool, scratch.part<StreamCoderScratch>(),
                             scratch.part<StreamPrefixWorkArea>().nodes);
  return entropy_code_from_view(view);
}

}  // namespace trovex
