/*
 * Codes a frame group by group, each group either as a small palette plus an index channel or as
 * plain samples, all under one tree and one entropy code. try_local_palette drives the work: it
 * decides the palette groups, picks one predictor per channel slot, turns each group into tokens,
 * builds the shared code from all streams, then writes the sections. LocalPaletteFrame carries the
 * frame's inputs through these steps. Nothing reaches the output writer until a palette has won
 * somewhere, so a false return leaves it as it was. decide_group_palette offers the same two-way
 * pricing for a single group.
 */
#include "lossless/palette/local.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "entropy/builder.h"
#include "lossless/encoder.h"
#include "lossless/groups.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/write.h"
#include "lossless/palette/coding.h"
#include "lossless/predictor/cost.h"
#include "lossless/predictor/tokens.h"
#include "lossless/tree.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// Side of the cells that rect() cuts from the frame. It has to agree with the grid of
// modular_group_grid, against which try_local_palette checks the caller's group counts.
constexpr uint64_t GROUP_DIM = MODULAR_GROUP_DIM;
// Colour limit handed to build_palette for one group. A group for which no palette comes back is
// coded plainly.
constexpr size_t LOCAL_PALETTE_COLOURS = 256;

// Predictor used wherever no scoring is done. The pricing and the frame's predictor list both
// start from it.
uint32_t default_predictor(uint8_t use_wp) {
  return use_wp != 0 ? ModularPredictor::Weighted : ModularPredictor::Gradient;
}

// Describes a palette as two channels: the meta channel with the colour values, in as many rows as
// the group has channels, and the index channel of the group's size. Callers pass 3 rows, or 4
// with alpha.
PalettedChannels paletted_channels(const Palette& p, uint64_t rows) {
  PalettedChannels ch;
  ch.values = p.values;
  ch.indices = p.indices;
  ch.colours = p.n;
  ch.rows = rows;
  ch.width = p.w;
  ch.height = p.h;
  return ch;
}

// Wraps the alpha samples in their stored width, so that one scoring call serves all three sample
// kinds. The pointer must not be null; callers reach this only for channel 3, which exists only
// with alpha.
SamplePlane alpha_samples(const AlphaPlane* alpha) {
  TROVEX_CHECK(alpha != nullptr, "alpha channel must exist");
  switch (alpha->kind) {
    case AlphaPlane::Kind::U8: return std::span<const uint8_t>(alpha->u8);
    case AlphaPlane::Kind::U16: return std::span<const uint16_t>(alpha->u16);
    case AlphaPlane::Kind::I32: return std::span<const int32_t>(alpha->i32);
  }
  // Reached for a kind outside the three cases. No value is returned after it, so the function
  // relies on fatal not coming back.
  fatal("alpha plane kind must be 8, 16 or 32 bits");
}

// Adds channel c (a colour plane, or alpha for c = 3) of the rectangle to acc.
void score_rect_channel(PredictorCostAccumulator& acc, const Image3& planes, const AlphaPlane* alpha, uint32_t c,
                        uint64_t stride, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, bool use_wp) {
  // The colour planes hold 32-bit samples, while alpha may be narrower and goes through
  // alpha_samples. Both use the same stride, so alpha rows must be as long as the frame's.
  if (c < 3) {
    score_predictors_channel_indexed(acc, std::span<const int32_t>(planes.plane(c).i32_span()), stride, x0, y0, w, h,
                                     use_wp);
  } else {
    score_predictors_channel_indexed(acc, alpha_samples(alpha), stride, x0, y0, w, h, use_wp);
  }
}

// Describes a rectangle to be tokenised without a palette. It keeps pointers to the planes and a
// span over the predictors, so both must live until the region has been tokenised.
FixedRegion plain_region(const Image3& planes, const AlphaPlane* alpha, uint64_t stride, uint64_t x0, uint64_t y0,
                         uint64_t w, uint64_t h, std::span<const uint32_t> predictors, GradientRowKernel kernel) {
  FixedRegion r;
  r.planes = &planes;
  r.alpha = alpha;
  r.alpha_stride = stride;
  r.x0 = x0;
  r.y0 = y0;
  r.width = w;
  r.height = h;
  r.num_colour = 3;
  r.predictors = predictors;
  r.kernel = kernel;
  r.wp_params = WP_DEFAULT_PARAMS;
  return r;
}

}  // namespace

namespace {

// The group's palette version priced as a stand-alone section, in bits, and
// the index channel's predictor statistics (steps 1.-4. of the decision).
struct PaletteVersionPrice {
  // Section price plus the palette transform header, comparable with what price_plain_version
  // returns.
  uint64_t bits = 0;
  // Stays freshly created unless the tier has PredictorScoring; the other tiers price with the
  // default predictor and gather nothing here.
  PredictorCostAccumulator index_stats = new_predictor_cost_accumulator();
};

// Chooses a predictor for each of the two channels, tokenises them and prices the tokens with a
// tree of their own. The real frame shares one tree and code among its groups, so this is an
// estimate used for comparison, not the size finally written.
PaletteVersionPrice price_palette_version(const Palette& palette, uint32_t nch, uint32_t min_symbol,
                                          GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp,
                                          WorkerScratch& scratch) {
  PaletteVersionPrice out;
  const bool weighted = use_wp != 0;
  const bool scored = speed_profile_flag(tier, SpeedFlag::PredictorScoring);
  const PalettedChannels ch = paletted_channels(palette, nch);
  uint32_t p_meta = default_predictor(use_wp);
  uint32_t p_idx = p_meta;
  if (scored) {
    const PredictorCostAccumulator meta = score_palette_meta_channel(ch, weighted);
    p_meta = best_candidate_predictor(meta, weighted);
    out.index_stats = score_palette_index_channel(ch, weighted);
    p_idx = best_candidate_predictor(out.index_stats, weighted);
  }
  // The arguments 1, 0 and 2 are nch - 1, nch - 2 and nch for a section of just two channels.
  // local_palette_group_streams passes the same three with the frame's channel count.
  const std::vector<Lz77Token> palette_tokens =
      tokenize_paletted_channels(ch, 1, 0, p_meta, p_idx, 2, kernel, false, tier, scratch, nullptr);
  BitWriter header;
  write_palette_transform(nch, static_cast<uint32_t>(palette.n), header);
  const uint32_t palette_predictors[2] = {p_meta, p_idx};
  // The transform header is written to a throwaway BitWriter just to count its bits. Without it
  // the palette version would look cheaper than it is.
  out.bits = local_tree_section_bits(palette_tokens, palette_predictors, 2, min_symbol, tier, scratch) + header.total;
  return out;
}

// The group's samples priced plainly as a stand-alone section, in bits
// (steps 5.-7. of the decision).
uint64_t price_plain_version(const Palette& palette, const Image3& planes, const AlphaPlane* alpha, uint64_t x0,
                             uint64_t y0, uint64_t stride, uint32_t min_symbol, GradientRowKernel kernel,
                             SpeedTier tier, uint8_t use_wp, WorkerScratch& scratch) {
  // Must follow the same rule as the frame's nch: three colour channels, and a fourth exactly when
  // alpha is present.
  const uint32_t nch = alpha != nullptr ? 4 : 3;
  const bool weighted = use_wp != 0;
  const bool scored = speed_profile_flag(tier, SpeedFlag::PredictorScoring);
  const uint64_t w = palette.w, h = palette.h;
  std::vector<uint32_t> predictors(nch, default_predictor(use_wp));
  // A rectangle without samples gives nothing to score, so its channels keep the default
  // predictor.
  if (scored && w != 0 && h != 0) {
    for (uint32_t c = 0; c < nch; ++c) {
      PredictorCostAccumulator acc = new_predictor_cost_accumulator();
      score_rect_channel(acc, planes, alpha, c, stride, x0, y0, w, h, weighted);
      predictors[c] = best_candidate_predictor(acc, weighted);
    }
  }
  const std::vector<Lz77Token> plain_tokens = tokenize_group_fixed_predictors(
      plain_region(planes, alpha, stride, x0, y0, w, h, predictors, kernel), scratch, false, {});
  // The 2 added bits are the empty transform list that write_local_palette_groups writes for a
  // plain group, the counterpart of the palette header counted on the other side.
  return local_tree_section_bits(plain_tokens, predictors, nch, min_symbol, tier, scratch) + 2;
}

}  // namespace

// Prices one group both ways. The group's size comes from the palette, while x0, y0 and stride
// place it inside the frame's planes, so the palette must have been built from that same
// rectangle. The index statistics are returned whichever version wins.
GroupPaletteDecision decide_group_palette(const Palette& palette, const Image3& planes, const AlphaPlane* alpha,
                                          uint64_t x0, uint64_t y0, uint64_t stride, uint32_t min_symbol,
                                          GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp,
                                          WorkerScratch& scratch) {
  GroupPaletteDecision out;
  // Set before the early return, so that an empty table still yields statistics that can be
  // merged.
  out.index_stats = new_predictor_cost_accumulator();
  // An empty table cannot describe the group's samples; there is nothing to
  // price (and no colour count to divide by).
  if (palette.n == 0) return out;
  const uint32_t nch = alpha != nullptr ? 4 : 3;
  PaletteVersionPrice as_palette = price_palette_version(palette, nch, min_symbol, kernel, tier, use_wp, scratch);
  out.index_stats = std::move(as_palette.index_stats);
  const uint64_t cost_plain =
      price_plain_version(palette, planes, alpha, x0, y0, stride, min_symbol, kernel, tier, use_wp, scratch);
  // The palette must be strictly cheaper: at 5000 bits against 5000 the group stays plain.
  out.palette_wins = as_palette.bits < cost_plain;
  return out;
}

namespace {

// What every step of the local-palette frame reads of the frame.
struct LocalPaletteFrame {
  // References and pointers to the caller's data, so a LocalPaletteFrame must not outlive the
  // try_local_palette call that made it. The parallel jobs share it and only read it.
  const Image3& planes;
  const AlphaPlane* alpha;
  // The width is also the row stride of every plane, alpha included.
  uint64_t width, height;
  uint64_t groups_x;
  // Groups are numbered row by row: group g lies in column g % groups_x and row g / groups_x.
  size_t num_groups;
  uint32_t min_symbol;
  GradientRowKernel kernel;
  SpeedTier tier;
  uint8_t use_wp;
  // 3, or 4 with alpha. Palette groups have just two channels but still use this count, because
  // all groups share one tree and code.
  uint32_t nch;
  size_t threads;
  ThreadPool& pool;

  // Cells at the right and bottom edges are cut to the frame, so the width and height of a group
  // can be smaller than GROUP_DIM.
  GridRect rect(size_t g) const { return grid_cell_rect(groups_x, GROUP_DIM, g, width, height); }
  std::optional<Palette> build(size_t g) const {
    const GridRect r = rect(g);
    return build_palette(planes, alpha, width, r.x0, r.y0, PaletteRect{r.width, r.height, LOCAL_PALETTE_COLOURS});
  }
  GroupPaletteDecision decide(const Palette& p, size_t g, WorkerScratch& s) const {
    const GridRect r = rect(g);
    return decide_group_palette(p, planes, alpha, r.x0, r.y0, width, min_symbol, kernel, tier, use_wp, s);
  }
  PaletteVersionPrice price_palette(const Palette& p, WorkerScratch& s) const {
    return price_palette_version(p, alpha != nullptr ? 4 : 3, min_symbol, kernel, tier, use_wp, s);
  }
  uint64_t price_plain(const Palette& p, size_t g, WorkerScratch& s) const {
    const GridRect r = rect(g);
    return price_plain_version(p, planes, alpha, r.x0, r.y0, width, min_symbol, kernel, tier, use_wp, s);
  }
};

// The groups' palettes, present only where the palette wins, and the index
// statistics of the winning groups.
struct GroupPalettes {
  // One slot per group. An empty slot means plain coding, whether no palette could be built or the
  // palette lost on price.
  std::vector<std::optional<Palette>> palettes;
  PredictorCostAccumulator shared_index = new_predictor_cost_accumulator();
};

// Builds and decides every group's palette; none when the palettes cover less
// than a quarter of the frame (tiers with the coverage test).
std::optional<GroupPalettes> decide_group_palettes(const LocalPaletteFrame& f, WorkerScratch& scratch) {
  GroupPalettes out;
  out.palettes.resize(f.num_groups);
  std::vector<std::optional<Palette>>& palettes = out.palettes;
  // Without the coverage test, each group is built and decided within one job, and a losing
  // palette is dropped at once. The statistics from decide are not kept here, so shared_index
  // stays as created.
  if (!speed_profile_flag(f.tier, SpeedFlag::LocalPaletteCoverage)) {
    parallel_for_slots(f.pool, f.threads, scratch, palettes, f.threads, [&](size_t g, WorkerScratch& s) {
      std::optional<Palette> p = f.build(g);
      if (p.has_value() && !f.decide(*p, g, s).palette_wins) p.reset();
      return p;
    });
    return out;
  }
  // All palettes are built before any is priced, so that a frame with too little coverage skips
  // the costly pricing.
  parallel_for_slots(f.pool, f.threads, scratch, palettes, f.threads,
                     [&](size_t g, WorkerScratch&) { return f.build(g); });
  uint64_t covered = 0;
  for (const std::optional<Palette>& p : palettes) {
    if (p.has_value()) covered += uint64_t(p->w) * p->h;
  }
  // Multiplying avoids a rounded division. In a 1000 x 800 frame the palettes must cover 200000
  // pixels: exactly 200000 goes on, since 800000 < 800000 is false, and 199999 gives up.
  if (4 * covered < f.width * f.height) return std::nullopt;
  // Each group's two versions are priced by jobs of their own (job 2g the
  // palette version, job 2g + 1 the plain one), so that a large group's
  // decision is not one long job that the others wait for.
  std::vector<std::optional<PaletteVersionPrice>> as_palette(f.num_groups);
  // Kept apart from as_palette so that the two jobs of a group write to different slots and need
  // no lock.
  std::vector<std::optional<uint64_t>> as_plain(f.num_groups);
  // Job 7, for example, prices group 3 plainly and job 6 prices its palette. The palettes are only
  // read here; losing ones are dropped after all jobs have finished.
  parallel_for(f.pool, f.threads, scratch, 2 * f.num_groups, f.threads, [&](size_t job, WorkerScratch& s) {
    const size_t g = job / 2;
    // An empty table cannot describe the group's samples: nothing to price.
    if (!palettes[g].has_value() || palettes[g]->n == 0) return;
    if (job % 2 == 0) {
      as_palette[g] = f.price_palette(*palettes[g], s);
    } else {
      as_plain[g] = f.price_plain(*palettes[g], g, s);
    }
  });
  // Runs on one thread in group order, so the merged statistics do not depend on which job
  // finished first.
  for (size_t g = 0; g < f.num_groups; ++g) {
    if (!palettes[g].has_value()) continue;
    const bool priced = as_palette[g].has_value() && as_plain[g].has_value();
    TROVEX_CHECK(priced || palettes[g]->n == 0, "every group's palette decision is made");
    // Same strict comparison as in decide_group_palette. An unpriced empty table falls to the else
    // branch and its group becomes plain.
    if (priced && as_palette[g]->bits < *as_plain[g]) {
      add_predictor_cost_accumulator(out.shared_index, as_palette[g]->index_stats);
    } else {
      palettes[g].reset();
    }
  }
  return out;
}

// One predictor list for the frame: the palette groups' meta channels and the
// shared index statistics, the plain groups' channels (every group, or every
// fourth on the tiers with sparse scoring).
std::vector<uint32_t> frame_channel_predictors(const LocalPaletteFrame& f, GroupPalettes& decided,
                                               WorkerScratch& scratch) {
  const uint32_t nch = f.nch;
  const bool weighted = f.use_wp != 0;
  // Slot 0 serves both the meta channel of palette groups and the first channel of plain groups,
  // and slot 1 both the index channel and the second channel. One list must suit both kinds of
  // group.
  std::vector<uint32_t> predictors(nch, default_predictor(f.use_wp));
  if (!speed_profile_flag(f.tier, SpeedFlag::PredictorScoring) &&
      !speed_profile_flag(f.tier, SpeedFlag::SparsePredictorScoring)) {
    return predictors;
  }
  const std::vector<std::optional<Palette>>& palettes = decided.palettes;
  const size_t num_groups = f.num_groups;
  const size_t period = speed_profile_flag(f.tier, SpeedFlag::PredictorScoring) ? 1 : 4;
  // At least one chunk and at most eight. With 10 groups and 4 threads there are 4 chunks of up to
  // 3 groups: 0-2, 3-5, 6-8 and 9.
  const size_t chunks = std::min<size_t>(std::max<size_t>(std::min(f.threads, num_groups), 1), 8);
  const size_t per_chunk = (num_groups + chunks - 1) / chunks;
  using ChunkStats = std::vector<PredictorCostAccumulator>;
  std::vector<ChunkStats> chunk_stats(chunks);
  parallel_for_slots(f.pool, f.threads, scratch, chunk_stats, f.threads, [&](size_t j, WorkerScratch&) {
    ChunkStats acc(4);
    for (PredictorCostAccumulator& a : acc) a = new_predictor_cost_accumulator();
    // Rounding up can leave late chunks without groups. With 9 groups in 8 chunks of 2, chunk 5
    // starts at 10 and ends at 9, so its loop does not run.
    const size_t end = std::min((j + 1) * per_chunk, num_groups);
    for (size_t g = j * per_chunk; g < end; ++g) {
      // Palette groups are counted on sparse tiers too. Only their meta channel is scored, since
      // index statistics come from shared_index.
      if (palettes[g].has_value()) {
        add_predictor_cost_accumulator(acc[0], score_palette_meta_channel(paletted_channels(*palettes[g], nch),
                                                                          weighted));
        continue;
      }
      // Sparse scoring takes every fourth diagonal, which spreads the sample over rows and
      // columns. With 5 groups per row, group 8 (column 3, row 1) is scored and group 7 (column 2,
      // row 1) is skipped.
      if ((g % f.groups_x + g / f.groups_x) % period != 0) continue;
      const GridRect r = f.rect(g);
      for (uint32_t c = 0; c < std::min<uint32_t>(nch, 3); ++c) {
        score_rect_channel(acc[c], f.planes, f.alpha, c, f.width, r.x0, r.y0, r.width, r.height, weighted);
      }
      if (nch == 4) {
        TROVEX_CHECK(f.alpha != nullptr, "alpha slot requires alpha channel");
        score_rect_channel(acc[3], f.planes, f.alpha, 3, f.width, r.x0, r.y0, r.width, r.height, weighted);
      }
    }
    return acc;
  });
  std::vector<PredictorCostAccumulator> merged(4);
  for (PredictorCostAccumulator& a : merged) a = new_predictor_cost_accumulator();
  // Moves the statistics out of decided, so shared_index must not be read after this. It has to
  // come before the loop below, which adds the plain groups' second channel to the same slot.
  merged[1] = std::move(decided.shared_index);
  for (const ChunkStats& cs : chunk_stats) {
    for (size_t c = 0; c < 4; ++c) add_predictor_cost_accumulator(merged[c], cs[c]);
  }
  // Without alpha the fourth accumulator stays unused, as nch is 3.
  for (uint32_t c = 0; c < nch; ++c) predictors[c] = best_candidate_predictor(merged[c], weighted);
  return predictors;
}

// The LZ77 token stream of every group: palette groups as meta and index
// channels, plain groups with the frame's predictors.
std::vector<std::vector<Lz77Token>> local_palette_group_streams(const LocalPaletteFrame& f,
                                                                const std::vector<std::optional<Palette>>& palettes,
                                                                std::span<const uint32_t> predictors,
                                                                WorkerScratch& scratch) {
  const uint32_t nch = f.nch;
  const size_t threads = f.threads;
  const SpeedTier tier = f.tier;
  ThreadPool& pool = f.pool;
  const bool searched = speed_profile_flag(tier, SpeedFlag::LzMatchSearch);
  // One match table per search running at once (held by pointer: GCC 12
  // warns falsely about an optional pool here).
  std::unique_ptr<MatchTablePool> tables;
  // The number of tables equals the limit on group jobs running at once in the loop below. Change
  // both together.
  if (searched) {
    tables = std::make_unique<MatchTablePool>(std::vector<Lz77MatchTable>(std::min<size_t>(threads, 8)));
  }
  std::vector<std::vector<Lz77Token>> streams(f.num_groups);
  parallel_for_slots(pool, threads, scratch, streams, searched ? std::min<size_t>(threads, 8) : threads,
                     [&](size_t g, WorkerScratch& s) -> std::vector<Lz77Token> {
                       const GridRect r = f.rect(g);
                       if (palettes[g].has_value()) {
                         // After the palette transform the meta channel comes first and the index
                         // channel second, hence predictors 0 and 1. The numbers count down from
                         // nch - 1, for instance 3 and 2 with alpha.
                         return tokenize_paletted_channels(paletted_channels(*palettes[g], nch), nch - 1, nch - 2,
                                                           predictors[0], predictors[1], nch, f.kernel, searched,
                                                           tier, s, tables.get());
                       }
                       const FixedRegion region =
                           plain_region(f.planes, f.alpha, f.width, r.x0, r.y0, r.width, r.height, predictors, f.kernel);
                       // Without a match search the whole group is tokenised in one call, and no
                       // separate channel lists are needed.
                       if (!searched) return tokenize_group_fixed_predictors(region, s, false, {});
                       FixedChannelJob job;
                       job.region = region;
                       std::vector<std::vector<Token>> per_channel(nch);
                       // The channels are tokenised by nested jobs, each filling its own slot. The
                       // loop must end before the lists are joined, and job is captured by
                       // reference.
                       parallel_for_slots(pool, threads, s, per_channel, threads, [&](size_t c, WorkerScratch& cs) {
                         return tokenize_channel_fixed_job(job, c, cs);
                       });
                       // Joined in channel order, whichever job finished first, so that the search
                       // sees the group as one sequence and can match across channel borders.
                       std::vector<Token> joined;
                       joined.reserve(size_t(nch) * r.width * r.height);
                       for (const std::vector<Token>& l : per_channel) joined.insert(joined.end(), l.begin(), l.end());
                       return search_token_list(joined, nch, tier, s, tables.get());
                     });
  return streams;
}

// The global section of the local-palette frame: the fixed tree, its code and
// the channel-less global stream.
void write_local_palette_global(const LocalPaletteFrame& f, std::span<const uint32_t> predictors,
                                const EntropyCodeView& view, WorkerScratch& scratch, BitWriter& lf_global) {
  // The order of the writes in this function is the order in which a decoder reads the fields, so
  // none can be moved.
  lf_global.write_bits(1, 1);  // LF channel dequantisation: all default
  lf_global.write_bits(1, 1);  // a global tree follows
  const std::vector<TreeToken> tree = fixed_tree_for_kind(predictors);
  build_and_write_entropy_code(tree.data(), tree.size(), view, f.min_symbol, scratch, lf_global);
  lf_global.write_bits(1, 1);  // use_global_tree
  write_wp_header(WP_DEFAULT_PARAMS, lf_global);
  write_optional_rct_transform(f.nch, 6, lf_global);
  // A stream without tokens: the samples are all carried by the group sections.
  emit_token_stream(nullptr, 0, 0, 0, f.nch, view, f.min_symbol, lf_global);
  // Sections are listed by size in whole bytes, so each one has to end on a byte boundary.
  lf_global.zero_pad_to_byte();
}

// The group sections, in parallel when the writers' memory allows it.
void write_local_palette_groups(const LocalPaletteFrame& f, std::span<const uint32_t> colours,
                                const std::vector<std::vector<Lz77Token>>& streams, const EntropyCodeView& view,
                                WorkerScratch& scratch, std::span<BitWriter> group_sections) {
  const uint32_t nch = f.nch;
  const size_t num_groups = f.num_groups;
  // Touches only the section of group g and otherwise reads shared data, so groups can be written
  // in any order or at the same time.
  auto write_group = [&](size_t g) {
    BitWriter& s = group_sections[g];
    s.write_bits(1, 1);  // use_global_tree
    write_wp_header(WP_DEFAULT_PARAMS, s);
    // A count of 0 marks a plain group. The transform header must match how the stream was
    // tokenised, and both follow from the same palette slot.
    if (colours[g] != 0) {
      write_palette_transform(nch, colours[g], s);
    } else {
      s.write_bits(2, 0);  // no transforms
    }
    emit_token_stream(streams[g].data(), streams[g].size(), 0, 0, nch, view, f.min_symbol, s);
    s.zero_pad_to_byte();
  };
  // ANS sections hold their whole token list while they are written: bound
  // the writers running at once by the memory they take.
  uint64_t per_writer = 1;
  // With prefix codes per_writer stays 1, so the memory budget below sets no practical limit and
  // the thread and group counts decide.
  if (!view.use_prefix_code) {
    size_t largest = 0;
    for (const std::vector<Lz77Token>& st : streams) largest = std::max(largest, st.size());
    // Estimated from the largest stream at 8 bytes a token. The lower bound of 1 keeps the
    // division below valid when all streams are empty.
    per_writer = std::max<uint64_t>(1, uint64_t(largest) * 8);
  }
  // With a largest stream of 1000000 tokens, 33554432 / 8000000 allows 4 writers. At 5000000
  // tokens the quotient is 0, is raised to 1, and the groups are written one after another.
  const size_t writers = std::min<size_t>(
      {f.threads, num_groups, size_t(std::max<uint64_t>(1, (uint64_t(1) << 25) / per_writer))});
  if (writers < 2) {
    for (size_t g = 0; g < num_groups; ++g) write_group(g);
  } else {
    parallel_for(f.pool, f.threads, scratch, num_groups, std::min<size_t>(writers, 8),
                 [&](size_t g, WorkerScratch&) { write_group(g); });
  }
}

}  // namespace

// Tries the whole frame with local palettes and returns true once it is written. False means that
// the frame is empty, the coverage is too low or no palette won; out is then unchanged and the
// caller can code the frame another way.
bool try_local_palette(const Image3& planes, const AlphaPlane* alpha, uint64_t width, uint64_t height,
                       uint64_t groups_x, uint64_t groups_y, uint64_t num_lf_groups, uint32_t min_symbol,
                       GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp, const ModularFrameKind& kind,
                       uint32_t upsampling, ThreadPool& pool, WorkerScratch& scratch, BitWriter& out) {
  const ModularGroupGrid grid = modular_group_grid(width, height);
  TROVEX_CHECK(groups_x == grid.groups_x && groups_y == grid.groups_y, "group counts match the frame size");
  const uint64_t pixels = width * height;
  for (size_t c = 0; c < 3; ++c) {
    // The row length must equal the frame width exactly, because the width is used as the stride
    // everywhere. Wider rows would shift each row's samples.
    TROVEX_CHECK(planes.plane(c).xsize() == width && planes.plane(c).size() >= pixels,
                 "local palette frame must lie inside the planes, rows of the frame width");
  }
  TROVEX_CHECK(alpha == nullptr || alpha->size() >= pixels, "local palette frame must lie inside the alpha plane");
  const size_t num_groups = groups_x * groups_y;
  if (num_groups == 0) return false;
  const LocalPaletteFrame f{.planes = planes,
                            .alpha = alpha,
                            .width = width,
                            .height = height,
                            .groups_x = groups_x,
                            .num_groups = num_groups,
                            .min_symbol = min_symbol,
                            .kernel = kernel,
                            .tier = tier,
                            .use_wp = use_wp,
                            .nch = alpha != nullptr ? 4u : 3u,
                            .threads = std::max<size_t>(pool.thread_count(), 1),
                            .pool = pool};

  std::optional<GroupPalettes> decided = decide_group_palettes(f, scratch);
  if (!decided) return false;
  std::vector<std::optional<Palette>>& palettes = decided->palettes;
  // With no palette left, the frame would be coded plainly throughout, which is not this
  // function's task.
  if (std::none_of(palettes.begin(), palettes.end(), [](const auto& p) { return p.has_value(); })) return false;

  // Has to follow the decisions and precede tokenising: the residuals in the streams depend on
  // these predictors, and the global tree is later written from the same list.
  const std::vector<uint32_t> predictors = frame_channel_predictors(f, *decided, scratch);
  const std::vector<std::vector<Lz77Token>> streams = local_palette_group_streams(f, palettes, predictors, scratch);

  // What the group sections need of the palettes.
  std::vector<uint32_t> colours(num_groups, 0);
  // Filled before the palettes are released. The streams already hold the coded values and
  // indices, so the sections need just the colour count.
  for (size_t g = 0; g < num_groups; ++g) {
    if (palettes[g].has_value()) colours[g] = static_cast<uint32_t>(palettes[g]->n);
  }
  // Empties decided->palettes, to which this name refers. No later step may look up a group's
  // palette.
  palettes.clear();

  // One code for all groups.
  const EntropyPool entropy_pool{&pool, std::max<size_t>(f.threads, 1)};
  // Built over all streams together. The channel count and min_symbol must be the same as those
  // given to emit_token_stream later.
  const EntropyCode code = entropy_code_token_buffers(tier == SpeedTier::ExtraSlow, streams, f.nch, min_symbol,
                                                      speed_profile_flag(tier, SpeedFlag::AnsCoding), &entropy_pool,
                                                      scratch);
  const EntropyCodeView view = code.view();

  // The first write to out. From here on the function always returns true.
  write_modular_frame_header(alpha != nullptr, kind, 1, upsampling, out);
  // One global section, the LF groups, one HF global section, then the groups. With 1 LF group and
  // 20 groups there are 23: LF global at 0, the LF group at 1, HF global at 2 and the groups at 3
  // to 22.
  std::vector<BitWriter> sections(num_groups + num_lf_groups + 2);
  write_local_palette_global(f, predictors, view, scratch, sections[0]);
  for (uint64_t i = 0; i < num_lf_groups; ++i) {
    write_channel_less_lf_group_section(WP_DEFAULT_PARAMS, sections[1 + i]);
  }
  write_channel_less_hf_global_section(WP_DEFAULT_PARAMS, sections[1 + num_lf_groups]);
  write_local_palette_groups(f, colours, streams, view, scratch,
                             std::span<BitWriter>(sections).subspan(2 + num_lf_groups, num_groups));
  // Comes last, because the table needs the final size of every section.
  write_table_of_contents_and_sections(sections, out);
  return true;
}

}  // namespace trovex
