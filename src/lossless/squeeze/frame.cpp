/*
 * Writes whole modular frames from squeezed channels. encode_single_group_squeeze_frame and
 * encode_squeeze_path take pixel planes and squeeze them here, while encode_squeezed_frame takes
 * channels that are already squeezed and may be quantised. The routes share their stages: pick a
 * predictor or tree per channel, tokenise, build one entropy code over the streams, check the
 * literals against it, then write header, table of contents and sections. Where a channel is coded
 * follows from squeeze_global_channel_count, squeeze_shift_in_range and squeeze_channel_region, so
 * scoring, planning and tokenising have to use them with the same arguments. The context a token
 * carries must be the number its leaf receives in the written tree.
 */
#include "lossless/squeeze/frame.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "check.h"
#include "f16.h"
#include "group_grid.h"
#include "entropy/builder.h"
#include "entropy/estimate.h"
#include "entropy/hybrid_uint.h"
#include "entropy/write.h"
#include "lossless/encoder.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/write.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/tokens.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/squeeze/forest.h"
#include "lossless/ma_sampling.h"
#include "lossless/ma_properties.h"
#include "lossless/ma_source.h"
#include "ma_tree_learning.h"
#include "lossless/tokens.h"
#include "lossless/tree.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_DIM = MODULAR_GROUP_DIM;
constexpr uint64_t LF_GROUP_DIM = MODULAR_LF_GROUP_DIM;
// Shift ranges (of min(hshift, vshift)) of the channels an LF group and a
// group hold.
constexpr int32_t LF_MIN_SHIFT = 3;
// Stands for no upper limit; squeeze shifts grow by one per step and stay far below it.
constexpr int32_t LF_MAX_SHIFT = 1000;
constexpr int32_t GROUP_MIN_SHIFT = 0;
// Ends just below LF_MIN_SHIFT, so the two ranges neither overlap nor leave a gap, and a channel
// outside the global section belongs to one kind of section only.
constexpr int32_t GROUP_MAX_SHIFT = 2;

// The match table of a worker that runs the LZ77 search without a shared pool.
struct SqueezeMatchTable {
  std::vector<uint32_t> table;
};

// Shifting a 64-bit value by 64 or more is undefined in C++, so such shifts give the 0 that the
// arithmetic would.
uint64_t shifted(uint64_t v, int32_t shift) { return shift >= 64 ? 0 : v >> shift; }

// The source holds the address of `record`; the record must be a local that lives until the rows
// have been read.
RowSource<int32_t> channel_rows(const ChannelRowRecord<int32_t>& record) { return {&record, &channel_row_i32}; }

// Describes the rectangle as first row, row stride, first column, samples and width. It views the
// channel's samples in place, so the channel must not change or go while the record is in use.
ChannelRowRecord<int32_t> region_record(const ModularChannel& c, const SqueezeRegion& r) {
  return ChannelRowRecord<int32_t>{r.y0, c.width, r.x0, std::span<const int32_t>(c.samples), r.width};
}

// LZ77 over one token list with `num_contexts` data contexts.
std::vector<Lz77Token> compress_tokens(const std::vector<Token>& tokens, uint32_t num_contexts, SpeedTier tier,
                                       std::vector<uint32_t>& match_table, WorkerScratch& scratch) {
  // The match table comes in separately from the scratch, because region jobs may borrow one from
  // a shared pool while the other callers pass the one kept with their worker.
  Lz77SearchScratch& s = scratch.part<Lz77SearchScratch>();
  return lz77_compress_wide_tokens(tokens.data(), tokens.size(), num_contexts, tier, s.sample_table, match_table,
                                   s.trial, scratch.part<StreamCoderScratch>(), s.prefix_nodes, false, 0);
}

// Every literal of the streams must stay below min_symbol under the code, or
// a decoder would read it as a copy length.
void check_literals_below_min_symbol(std::span<const std::vector<Lz77Token>> streams, const EntropyCode& code,
                                     uint32_t min_symbol) {
  for (const std::vector<Lz77Token>& stream : streams) {
    for (const Lz77Token& t : stream) {
      // Symbols from min_symbol up stand for copy lengths, so only literals have to stay below it.
      if (t.is_copy()) continue;
      TROVEX_CHECK(t.context < code.context_map.size(), "token context within the context map");
      const uint32_t cluster = code.context_map[t.context];
      TROVEX_CHECK(cluster < code.configs.size(), "token cluster within the code");
      // The token of a value depends on the hybrid integer configuration of its cluster, so this
      // can be tested only after clustering has finished, on the final code.
      TROVEX_CHECK(hybrid_uint_encode(code.configs[cluster], t.value).token < min_symbol,
                   "literal token must be below the frame's min_symbol");
    }
  }
}

// The table of contents and the sections, appended to the writer that holds
// the frame header.
void write_toc_and_sections(std::vector<BitWriter>& sections, BitWriter& writer) {
  writer.write_bits(1, 0);  // sections in their natural order
  writer.zero_pad_to_byte();
  for (const BitWriter& s : sections) {
    // `total` counts bits while the table stores bytes: a section of 1200 bits is entered as 150.
    // A section with loose bits would have no exact size, and the ones after it would be found at
    // the wrong place.
    TROVEX_CHECK(s.total % 8 == 0, "every section ends on a byte boundary");
    write_count_u32(s.total / 8, writer);
  }
  writer.zero_pad_to_byte();
  // The sections follow in the order in which their sizes were written, which is what the
  // natural-order bit above promises.
  concat_sections(writer, sections);
  writer.zero_pad_to_byte();
}

// A worker's predictor-cost accumulator, kept between channels so that the
// histograms (up to 2^18 entries for 16-bit samples) keep their memory.
struct SqueezeCostScratch {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
};

// The accumulator belongs to the worker and is shared by everything that runs on it. A second call
// clears the counts behind a reference obtained earlier, so one channel has to be finished before
// the next is begun.
PredictorCostAccumulator& reset_cost_accumulator(WorkerScratch& scratch) {
  PredictorCostAccumulator& acc = scratch.part<SqueezeCostScratch>().acc;
  clear_predictor_cost_accumulator(acc);
  return acc;
}

// These stand when the tier does not score predictors; with scoring, each entry is overwritten by
// the choice for its channel.
std::vector<uint32_t> default_predictors(size_t n, bool use_wp) {
  return std::vector<uint32_t>(n, use_wp ? ModularPredictor::Weighted : ModularPredictor::Gradient);
}

// Samples of a channel that the LF-group or group regions (by its shifts)
// cover; a decoder places the channels from the global count on the same way.
uint64_t covered_samples(const ModularChannel& c, uint64_t lf_groups_x, uint64_t lf_groups_y, uint64_t groups_x,
                         uint64_t groups_y) {
  const bool lf = squeeze_shift_in_range(c, LF_MIN_SHIFT, LF_MAX_SHIFT);
  // A channel in neither range is met by no section, which counts as nothing covered.
  if (!lf && !squeeze_shift_in_range(c, GROUP_MIN_SHIFT, GROUP_MAX_SHIFT)) return 0;
  const uint64_t size = lf ? LF_GROUP_DIM : GROUP_DIM;
  const uint64_t nx = lf ? lf_groups_x : groups_x;
  const uint64_t ny = lf ? lf_groups_y : groups_y;
  uint64_t covered = 0;
  for (uint64_t gy = 0; gy < ny; ++gy) {
    for (uint64_t gx = 0; gx < nx; ++gx) {
      // Regions may fall short of the channel. With a side of 256 and a horizontal shift of 9 the
      // region is 256 >> 9 = 0 samples wide, so no group would hold any of the channel.
      const SqueezeRegion r = squeeze_channel_region(c, size, gx, gy);
      covered += r.width * r.height;
    }
  }
  return covered;
}

// Every sample of the channels from `global_count` on lies in exactly one LF
// group or group region; a sample outside every region could not be coded.
void check_region_coverage(std::span<const ModularChannel> channels, size_t global_count, uint64_t lf_groups_x,
                           uint64_t lf_groups_y, uint64_t groups_x, uint64_t groups_y) {
  for (size_t i = global_count; i < channels.size(); ++i) {
    const ModularChannel& c = channels[i];
    // Comparing counts is enough: neighbouring regions start at least one region width apart,
    // since rounding down gx x size >> shift never shortens a step below size >> shift. They
    // cannot overlap, so an equal total means each sample is held once.
    TROVEX_CHECK(covered_samples(c, lf_groups_x, lf_groups_y, groups_x, groups_y) == c.width * c.height,
                 "every squeezed sample lies in exactly one section");
  }
}

// The predictor of every channel; with the tier's predictor search, the
// cheapest candidate over the regions in which a decoder meets the channel
// (the whole channel in the global section, else its LF-group or group
// regions, each scanned as an image of its own). Histogram counts do not
// depend on the order in which regions are fed, so every channel is scored
// on its own, as one pool task, and its accumulator released before the next.
std::vector<uint32_t> choose_path_predictors(std::span<const ModularChannel> channels, size_t global_count,
                                             uint64_t lf_groups_x, uint64_t lf_groups_y, uint64_t groups_x,
                                             uint64_t groups_y, SpeedTier tier, bool use_wp, ThreadPool& pool,
                                             WorkerScratch& scratch) {
  std::vector<uint32_t> predictors = default_predictors(channels.size(), use_wp);
  if (!speed_profile_flag(tier, SpeedFlag::PredictorScoring)) return predictors;
  // A pool may report no threads of its own; the calling thread still counts as one.
  const size_t threads = std::max<size_t>(pool.thread_count(), 1);
  // Each job returns the predictor for slot i and touches only its own worker's scratch, so the
  // result does not depend on how the channels are shared out.
  parallel_for_slots(pool, threads, scratch, predictors, threads, [&](size_t i, WorkerScratch& s) {
    const ModularChannel& c = channels[i];
    PredictorCostAccumulator& acc = reset_cost_accumulator(s);
    auto score = [&](const SqueezeRegion& r) {
      const ChannelRowRecord<int32_t> record = region_record(c, r);
      score_predictors_channel(acc, channel_rows(record), r.width, r.height, use_wp);
    };
    auto score_grid = [&](uint64_t size, uint64_t nx, uint64_t ny) {
      for (uint64_t gy = 0; gy < ny; ++gy) {
        for (uint64_t gx = 0; gx < nx; ++gx) {
          const SqueezeRegion r = squeeze_channel_region(c, size, gx, gy);
          // Grid positions past the right or bottom edge of the channel give empty regions, which
          // a decoder does not visit either.
          if (!r.empty()) score(r);
        }
      }
    };
    // Follows the same three-way placement as plan_squeeze_streams. If the two differed, a
    // predictor would be chosen on other region borders than the ones it is used with.
    if (i < global_count) {
      if (c.width != 0 && c.height != 0) score(SqueezeRegion{0, 0, c.width, c.height});
    } else if (squeeze_shift_in_range(c, LF_MIN_SHIFT, LF_MAX_SHIFT)) {
      score_grid(LF_GROUP_DIM, lf_groups_x, lf_groups_y);
    } else if (squeeze_shift_in_range(c, GROUP_MIN_SHIFT, GROUP_MAX_SHIFT)) {
      score_grid(GROUP_DIM, groups_x, groups_y);
    }
    return best_candidate_predictor(acc, use_wp);
  });
  return predictors;
}

// The squeezed modular image of the frame and the step list applied to it.
std::pair<std::vector<ModularChannel>, std::vector<SqueezeParams>> squeezed_image(const Image3& planes,
                                                                                   const AlphaPlane* alpha,
                                                                                   uint64_t width, uint64_t height,
                                                                                   bool several_groups) {
  std::vector<ModularChannel> channels = squeeze_input_channels(planes, alpha, width, height);
  // In a frame of one group the whole pyramid fits the global section, so the step list needs no
  // limit. With several groups the list may have to be cut until each channel can be placed in a
  // section.
  std::vector<SqueezeParams> steps = several_groups ? progressive_squeeze_steps(width, height, channels.size())
                                                    : default_squeeze_params(width, height, channels.size(),
                                                                             SQUEEZE_NO_LIMIT);
  // The steps build on each other and must run in list order. The list is returned with the
  // channels because it is also written to the stream, where a decoder needs it to undo them.
  for (const SqueezeParams& step : steps) squeeze_step(channels, step);
  return {std::move(channels), std::move(steps)};
}

}  // namespace

// Looks for the longest step list whose channels all find a place. It starts from the unlimited
// list, works out the channel shapes without any samples, tests them with covered_samples, and
// drops one iteration at a time until the test passes.
std::vector<SqueezeParams> progressive_squeeze_steps(uint64_t width, uint64_t height, uint64_t num_channels) {
  std::vector<SqueezeParams> steps = default_squeeze_params(width, height, num_channels, SQUEEZE_NO_LIMIT);
  const ModularGroupGrid grid = modular_group_grid(width, height);
  const uint64_t groups_x = grid.groups_x;
  const uint64_t groups_y = grid.groups_y;
  const uint64_t lf_groups_x = grid.lf_groups_x;
  const uint64_t lf_groups_y = grid.lf_groups_y;
  // The shapes of one colour channel's pyramid stand for all channels: every
  // step squeezes all of them alike.
  uint64_t iterations = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // An iteration starts with its horizontal step, or is a vertical step alone.
    iterations += (i == 0 || steps[i].horizontal || !steps[i - 1].horizontal) ? 1 : 0;
  }
  for (;;) {
    // The shapes start again from the full frame in each round, as a shorter list changes the
    // whole pyramid.
    std::vector<ModularChannel> shapes(1);
    shapes[0].width = width;
    shapes[0].height = height;
    for (SqueezeParams step : steps) {
      ModularChannel& c = shapes[0];
      ModularChannel residual;
      residual.hshift = c.hshift + (step.horizontal ? 1 : 0);
      residual.vshift = c.vshift + (step.horizontal ? 0 : 1);
      // The average keeps the odd sample: a width of 5 splits into an average 3 wide and a
      // residual 2 wide. Both carry the shift raised by one.
      residual.width = step.horizontal ? c.width / 2 : c.width;
      residual.height = step.horizontal ? c.height : c.height / 2;
      c.width = step.horizontal ? (c.width + 1) / 2 : c.width;
      c.height = step.horizontal ? c.height : (c.height + 1) / 2;
      c.hshift = residual.hshift;
      c.vshift = residual.vshift;
      // Each residual goes right behind the average, so the newest and smallest comes first. The
      // list runs from coarse to fine, as squeeze_global_channel_count needs it.
      shapes.insert(shapes.begin() + 1, residual);
    }
    const size_t global_count = squeeze_global_channel_count(shapes, GROUP_DIM);
    bool covered = true;
    for (size_t i = global_count; i < shapes.size() && covered; ++i) {
      covered = covered_samples(shapes[i], lf_groups_x, lf_groups_y, groups_x, groups_y) ==
                shapes[i].width * shapes[i].height;
    }
    // At zero iterations the list is returned whatever the test says, which also ends the loop.
    // encode_squeeze_path tests the real channels once more with check_region_coverage.
    if (covered || iterations == 0) return steps;
    --iterations;
    steps = default_squeeze_params(width, height, num_channels, iterations);
  }
}

std::vector<ModularChannel> squeeze_input_channels(const Image3& planes, const AlphaPlane* alpha, uint64_t width,
                                                   uint64_t height) {
  // Dividing the limit avoids the overflow that width x height x 4 could run into, and the test
  // for height 0 comes first because of the division.
  TROVEX_CHECK(height == 0 || width <= SIZE_MAX / sizeof(int32_t) / height, "frame size must fit the address space");
  const size_t count = static_cast<size_t>(width * height);
  const size_t colour = squeeze_colour_channels(planes);
  // Colour comes first and alpha last, at index `colour`. The reversible colour transform applies
  // to the leading channels, so alpha may not stand before them.
  std::vector<ModularChannel> channels(colour + (alpha != nullptr ? 1 : 0));
  for (size_t p = 0; p < colour; ++p) {
    const ImagePlane& plane = planes.plane(p);
    // A plane may be larger than the frame; the row-by-row copy leaves out whatever lies to the
    // right or below.
    TROVEX_CHECK(plane.xsize() >= width && plane.ysize() >= height, "colour plane must cover the frame");
    ModularChannel& c = channels[p];
    c.width = width;
    c.height = height;
    c.samples.resize(count);
    for (uint64_t y = 0; y < height; ++y) {
      const int32_t* row = plane.row_i32(static_cast<size_t>(y));
      std::copy(row, row + width, c.samples.begin() + static_cast<std::ptrdiff_t>(y * width));
    }
  }
  if (alpha != nullptr) {
    // Unlike the colour planes, alpha is copied in one run, so it must hold the frame's samples
    // with no padding between rows.
    TROVEX_CHECK(alpha->size() == count, "alpha plane has one sample per pixel");
    ModularChannel& c = channels[colour];
    c.width = width;
    c.height = height;
    c.samples.resize(count);
    // Whatever the stored type, the values are widened to 32 bits and not rescaled.
    switch (alpha->kind) {
      case AlphaPlane::Kind::U8: std::copy(alpha->u8.begin(), alpha->u8.end(), c.samples.begin()); break;
      case AlphaPlane::Kind::U16: std::copy(alpha->u16.begin(), alpha->u16.end(), c.samples.begin()); break;
      case AlphaPlane::Kind::I32: std::copy(alpha->i32.begin(), alpha->i32.end(), c.samples.begin()); break;
    }
  }
  return channels;
}

// Counts the leading channels that fit a group on both sides and stops at the first that does not.
// With sides 40, 80, 300 and 200 the answer is 2: the last fits but comes after a larger one. A
// side equal to group_dim still fits.
size_t squeeze_global_channel_count(std::span<const ModularChannel> channels, uint64_t group_dim) {
  for (size_t i = 0; i < channels.size(); ++i) {
    if (channels[i].width > group_dim || channels[i].height > group_dim) return i;
  }
  return channels.size();
}

// Maps a grid cell given in frame samples to the channel's own samples by its shifts. For a
// channel 150 wide with shift 2 and cells of 256, cell 2 starts at 512 >> 2 = 128 and is min(150 -
// 128, 64) = 22 wide; cell 3 would start at 192 and is empty.
SqueezeRegion squeeze_channel_region(const ModularChannel& channel, uint64_t size, uint64_t gx, uint64_t gy) {
  TROVEX_CHECK(channel.hshift >= 0 && channel.vshift >= 0, "squeeze shifts are never negative");
  SqueezeRegion r;
  const uint64_t x0 = shifted(gx * size, channel.hshift);
  const uint64_t y0 = shifted(gy * size, channel.vshift);
  // Returns the zero-sized region, which callers detect with empty(). It also keeps the
  // subtractions below from wrapping.
  if (x0 >= channel.width || y0 >= channel.height) return r;
  r.x0 = x0;
  r.y0 = y0;
  r.width = std::min(channel.width - x0, shifted(size, channel.hshift));
  r.height = std::min(channel.height - y0, shifted(size, channel.vshift));
  return r;
}

bool squeeze_shift_in_range(const ModularChannel& channel, int32_t min_shift, int32_t max_shift) {
  // The smaller shift decides: a channel with shifts 3 and 2 counts as 2 and goes to the groups,
  // and only with 3 in both directions does it go to the LF groups.
  const int32_t s = std::min(channel.hshift, channel.vshift);
  return min_shift <= s && s <= max_shift;
}

// Tokenises channel i in full, whatever section it belongs to, so it suits global channels and
// frames of one group. tokenize_squeeze_region is the counterpart for channels cut into regions.
std::vector<Token> tokenize_squeeze_channel(const SqueezeChannelJob& job, size_t i, WorkerScratch& scratch) {
  TROVEX_CHECK(i < job.channels.size() && i < job.predictors.size(), "squeezed channel index inside the image");
  const ModularChannel& c = job.channels[i];
  std::vector<Token> out;
  out.reserve(c.samples.size());
  TROVEX_CHECK(job.contexts.empty() || i < job.contexts.size(), "a squeezed channel has a context");
  const uint32_t context =
      job.contexts.empty() ? static_cast<uint32_t>(job.channels.size() - 1 - i) : job.contexts[i];
  const ChannelRowRecord<int32_t> record = region_record(c, SqueezeRegion{0, 0, c.width, c.height});
  tokenize_channel_single_context(context, channel_rows(record), c.width, c.height, job.predictors[i], job.kernel,
                                  fixed_predictor_scratch(scratch), out, WP_DEFAULT_PARAMS);
  return out;
}

// Decides which channels each stream holds and builds one tree for all of them. The tree first
// splits on the stream id to find a run of streams with equal channel lists, then on the channel's
// position in the list, and ends in one leaf per channel of the run. The numbers of those leaves
// come back as the contexts of each stream.
SqueezeTreePlan plan_squeeze_streams(std::span<const ModularChannel> channels, size_t global_count,
                                     std::span<const uint32_t> predictors, uint64_t lf_groups_x,
                                     uint64_t lf_groups_y, uint64_t groups_x, uint64_t groups_y) {
  const size_t n = channels.size();
  TROVEX_CHECK(predictors.size() == n && global_count <= n, "every squeezed channel has a predictor");
  const uint64_t num_lf_groups = lf_groups_x * lf_groups_y;
  const uint64_t num_groups = groups_x * groups_y;
  SqueezeTreePlan plan;
  // Stream 0 is the global one, streams 1 to num_lf_groups are the LF groups, and the groups
  // follow. Both region loops in encode_squeeze_path index the plan by this layout.
  plan.streams.resize(static_cast<size_t>(1 + num_lf_groups + num_groups));
  for (size_t i = 0; i < global_count; ++i) plan.streams[0].channels.push_back(static_cast<uint32_t>(i));
  auto fill = [&](SqueezeStreamPlan& s, uint32_t id, uint64_t size, uint64_t gx, uint64_t gy, int32_t lo,
                  int32_t hi) {
    s.stream_id = id;
    for (size_t i = global_count; i < n; ++i) {
      if (!squeeze_shift_in_range(channels[i], lo, hi)) continue;
      // Channels without samples in the region are left out, as a decoder does not count them. The
      // place in the list is therefore the value that property 0 takes when the stream is decoded.
      if (squeeze_channel_region(channels[i], size, gx, gy).empty()) continue;
      s.channels.push_back(static_cast<uint32_t>(i));
    }
  };
  // Groups are numbered row by row, so g gives column g % lf_groups_x and row g / lf_groups_x.
  for (uint64_t g = 0; g < num_lf_groups; ++g) {
    fill(plan.streams[1 + g], lf_group_stream_id(num_lf_groups, g), LF_GROUP_DIM, g % lf_groups_x,
         g / lf_groups_x, LF_MIN_SHIFT, LF_MAX_SHIFT);
  }
  for (uint64_t g = 0; g < num_groups; ++g) {
    fill(plan.streams[1 + num_lf_groups + g], group_stream_id(num_lf_groups, g), GROUP_DIM, g % groups_x,
         g / groups_x, GROUP_MIN_SHIFT, GROUP_MAX_SHIFT);
  }

  // Runs of streams (ids rising) with the same channels; a stream without
  // channels never walks the tree and joins whichever run covers its id.
  struct Run {
    uint32_t last_id = 0;
    std::vector<size_t> members;
    std::vector<uint32_t> leaves;  // leaf identifier of each channel
  };
  std::vector<Run> runs;
  for (size_t k = 0; k < plan.streams.size(); ++k) {
    const SqueezeStreamPlan& s = plan.streams[k];
    // The tree separates runs by comparing ids with a threshold, which works only if ids rise
    // along the stream list.
    TROVEX_CHECK(k == 0 || s.stream_id > plan.streams[k - 1].stream_id, "stream ids rise along the frame");
    if (s.channels.empty()) continue;
    // Comparing with the run's first member is enough, since each member was admitted for having
    // the same list. Streams without channels were skipped above and do not break a run.
    if (runs.empty() || plan.streams[runs.back().members[0]].channels != s.channels) runs.emplace_back();
    // Moves the end of the run along; this id later becomes the split value that parts the run
    // from the next.
    runs.back().last_id = s.stream_id;
    runs.back().members.push_back(k);
  }
  TROVEX_CHECK(!runs.empty(), "a squeezed image has at least one channel to code");

  uint32_t next_leaf = 0;
  // Builds a balanced tree over positions a to b, which keeps paths short compared with a chain.
  // Positions 0 to 4 split at 2: 3 and 4 go to the greater side, 0 to 2 to the other.
  std::function<std::unique_ptr<BoxedTreeNode>(Run&, size_t, size_t)> channel_tree =
      [&](Run& run, size_t a, size_t b) {
        auto node = std::make_unique<BoxedTreeNode>();
        if (a == b) {
          node->kind = BoxedTreeNode::LEAF;
          node->predictor = predictors[plan.streams[run.members[0]].channels[a]];
          // A provisional number given in the order of recursion. The final context follows the
          // breadth-first order of the written tree, so the identifier is translated through the
          // map from emit_tree_tokens_bfs.
          node->identifier = next_leaf;
          run.leaves[a] = next_leaf++;
          return node;
        }
        const size_t mid = a + (b - a) / 2;
        node->kind = BoxedTreeNode::SPLIT;
        node->property = 0;
        node->split_value = static_cast<int32_t>(mid);
        node->greater = channel_tree(run, mid + 1, b);
        node->less_equal = channel_tree(run, a, mid);
        return node;
      };
  // Splits the runs by stream id in the same balanced way. With last ids 4, 9 and 20 the root
  // tests id > 9, which sends id 12 to the third run; id 3 goes down to the test id > 4 and ends
  // in the first.
  std::function<std::unique_ptr<BoxedTreeNode>(size_t, size_t)> run_tree = [&](size_t a, size_t b) {
    if (a == b) {
      Run& run = runs[a];
      const size_t count = plan.streams[run.members[0]].channels.size();
      run.leaves.assign(count, 0);
      // The count is at least 1, since streams without channels never enter a run; otherwise count
      // - 1 would wrap.
      return channel_tree(run, 0, count - 1);
    }
    const size_t mid = a + (b - a) / 2;
    auto node = std::make_unique<BoxedTreeNode>();
    node->kind = BoxedTreeNode::SPLIT;
    node->property = 1;
    node->split_value = static_cast<int32_t>(runs[mid].last_id);
    node->greater = run_tree(mid + 1, b);
    node->less_equal = run_tree(a, mid);
    return node;
  };
  const std::unique_ptr<BoxedTreeNode> root = run_tree(0, runs.size() - 1);
  const std::unordered_map<uint32_t, uint32_t> contexts = emit_tree_tokens_bfs(*root, plan.tree);
  // Read after the recursion has finished, when next_leaf equals the number of leaves.
  plan.num_contexts = next_leaf;
  // Members of a run share its leaves, so the k-th channel has the same context in each of them.
  // Streams outside the runs keep an empty context list, matching their empty channel list.
  for (const Run& run : runs) {
    for (size_t m : run.members) {
      SqueezeStreamPlan& s = plan.streams[m];
      s.contexts.resize(s.channels.size());
      for (size_t k = 0; k < s.channels.size(); ++k) {
        const uint32_t ctx = contexts.at(run.leaves[k]);
        TROVEX_CHECK(ctx < plan.num_contexts, "a leaf's context lies below the context count");
        s.contexts[k] = ctx;
      }
    }
  }
  return plan;
}

// Produces the stream of one LF group or group: its channels in listed order, each cut to the
// region, with a match search over the joined tokens. `size`, `gx` and `gy` must be the values the
// plan was made with.
std::vector<Lz77Token> tokenize_squeeze_region(const SqueezeRegionJob& job, const SqueezeStreamPlan& stream,
                                               uint64_t size, uint64_t gx, uint64_t gy, WorkerScratch& scratch) {
  TROVEX_CHECK(stream.contexts.size() == stream.channels.size(), "every channel of a stream has a context");
  std::vector<Token> tokens;
  for (size_t k = 0; k < stream.channels.size(); ++k) {
    const size_t i = stream.channels[k];
    TROVEX_CHECK(i < job.channels.size() && i < job.predictors.size(), "a region's channel has a predictor");
    const ModularChannel& c = job.channels[i];
    const SqueezeRegion r = squeeze_channel_region(c, size, gx, gy);
    // The plan left out empty regions, so one met here means that the grid arguments differ from
    // those of the plan.
    TROVEX_CHECK(!r.empty(), "a stream lists only channels with samples in its region");
    const ChannelRowRecord<int32_t> record = region_record(c, r);
    tokenize_channel_single_context(stream.contexts[k], channel_rows(record), r.width, r.height, job.predictors[i],
                                    job.kernel, fixed_predictor_scratch(scratch), tokens, WP_DEFAULT_PARAMS);
  }
  // Returns before a match table is borrowed, so sections without tokens hold up no other worker.
  if (tokens.empty()) return {};
  if (job.tables != nullptr) {
    PooledBuffer<std::vector<uint32_t>> table = buffer_pool_take(*job.tables);
    std::vector<Lz77Token> out = compress_tokens(tokens, job.num_contexts, job.tier, *table, scratch);
    // The table goes back only after the search has finished, as another worker may pick it up at
    // once.
    buffer_pool_give_back(table);
    return out;
  }
  // Without a table pool, each worker uses the table kept in its own scratch.
  return compress_tokens(tokens, job.num_contexts, job.tier, scratch.part<SqueezeMatchTable>().table, scratch);
}

EntropyCode entropy_code_squeeze_streams(bool coder_setting, const std::vector<Lz77Token>* global_stream,
                                         std::span<const std::vector<Lz77Token>> lf_group_streams,
                                         std::span<const std::vector<Lz77Token>> group_streams,
                                         uint32_t num_contexts, uint32_t min_symbol, bool use_ans,
                                         bool full_clustering, ThreadPool* pool, WorkerScratch& scratch) {
  std::vector<std::span<const Lz77Token>> spans;
  // Empty streams carry no statistics and are left out. The global stream is passed by pointer so
  // that it can be absent.
  if (global_stream != nullptr && !global_stream->empty()) spans.emplace_back(*global_stream);
  for (const std::vector<Lz77Token>& s : lf_group_streams) {
    if (!s.empty()) spans.emplace_back(s);
  }
  for (const std::vector<Lz77Token>& s : group_streams) {
    if (!s.empty()) spans.emplace_back(s);
  }
  const EntropyPool entropy_pool{pool, pool != nullptr ? std::max<size_t>(pool->thread_count(), 1) : 1};
  EntropyCodeView view;
  // The list refers to the data of `spans`, so all spans are collected first; adding one later
  // could move the vector's storage. `entropy_pool` likewise has to stay alive during the call.
  entropy_code_token_streams(view, coder_setting, StreamList<Lz77Token>(spans.data(), spans.size()), {},
                             num_contexts, min_symbol, use_ans, full_clustering,
                             pool != nullptr ? &entropy_pool : nullptr, scratch.part<StreamCoderScratch>(),
                             scratch.part<StreamPrefixWorkArea>().nodes);
  return entropy_code_from_view(view);
}

// Writes the transforms in the order the encoder applied them: the colour transform, if there is
// one, then the squeeze. Without colour channels to transform and without steps, the list is
// empty.
void write_progressive_transform_list(std::span<const SqueezeParams> steps, BitWriter& writer, bool with_rct) {
  if (!with_rct) {
    writer.write_bits(2, steps.empty() ? 0 : 1);  // nb_transforms: 0 or 1
    if (!steps.empty()) write_squeeze_transform(steps, writer);
    return;
  }
  if (steps.empty()) {
    writer.write_bits(2, 1);  // nb_transforms: 1
    // Code 6 is YCoCg, the form in which the colour planes arrive, so a decoder is told to undo it
    // even when no squeeze follows.
    write_rct_transform(6, writer);
    return;
  }
  write_rct_squeeze_transforms(steps, writer);
}

// An empty second plane marks a grey image, which has one colour channel and no colour transform.
size_t squeeze_colour_channels(const Image3& planes) { return planes.plane(1).empty() ? 1 : 3; }

// Codes a frame that fits one group, with everything in a single section: the transforms, a tree
// of its own with one leaf per channel, the entropy code, and the tokens of all channels in one
// stream.
void encode_single_group_squeeze_frame(const Image3& planes, const AlphaPlane* alpha, uint64_t width,
                                       uint64_t height, uint32_t min_symbol, GradientRowKernel gradient_kernel,
                                       SpeedTier tier, bool use_wp, const ModularFrameKind& kind, uint32_t upsampling,
                                       ThreadPool& pool, WorkerScratch& scratch, BitWriter& writer) {
  TROVEX_CHECK(width >= 1 && height >= 1 && width <= GROUP_DIM && height <= GROUP_DIM,
               "a single-group frame is 1 .. 256 samples on each side");
  const size_t threads = std::max<size_t>(pool.thread_count(), 1);
  auto [channels, steps] = squeezed_image(planes, alpha, width, height, false);
  const size_t n = channels.size();

  std::vector<uint32_t> predictors = default_predictors(n, use_wp);
  if (speed_profile_flag(tier, SpeedFlag::PredictorScoring)) {
    std::vector<SqueezedChannelSamples> samples;
    samples.reserve(n);
    for (const ModularChannel& c : channels) samples.push_back({c.samples, c.width, c.height});
    const ChooseSqueezedChannelPredictorJob job{samples, use_wp};
    // Here each channel is scored whole, because with one section no channel is cut into regions.
    parallel_for_slots(pool, threads, scratch, predictors, threads,
                       [&](size_t i, WorkerScratch&) { return choose_squeezed_channel_predictor(job, i); });
  }

  // The empty context list selects n - 1 - i for channel i. The tree made from the same predictors
  // below must number its leaves in that order.
  const SqueezeChannelJob job{channels, predictors, gradient_kernel, {}};
  std::vector<std::vector<Token>> per_channel(n);
  parallel_for_slots(pool, threads, scratch, per_channel, threads,
                     [&](size_t i, WorkerScratch& s) { return tokenize_squeeze_channel(job, i, s); });
  std::vector<Token> joined;
  // A decoder reads the channels one after another, so the lists are joined by index, not by the
  // order in which the workers finish.
  for (const std::vector<Token>& t : per_channel) joined.insert(joined.end(), t.begin(), t.end());
  per_channel.clear();
  std::vector<std::vector<Lz77Token>> stream(1);
  // The search runs on the joined list, so a match may reach back into an earlier channel.
  stream[0] = compress_tokens(joined, static_cast<uint32_t>(n), tier, scratch.part<SqueezeMatchTable>().table,
                              scratch);
  joined = {};

  // Built from the tokens after the match search, as copies and remaining literals have other
  // statistics than the raw list.
  const EntropyCode code =
      entropy_code_squeeze_streams(tier == SpeedTier::ExtraSlow, &stream[0], {}, {}, static_cast<uint32_t>(n),
                                   min_symbol, speed_profile_flag(tier, SpeedFlag::AnsCoding), false, &pool, scratch);
  check_literals_below_min_symbol(stream, code, min_symbol);
  const std::vector<TreeToken> tree = fixed_tree_for_kind(predictors);

  std::vector<BitWriter> sections(1);
  BitWriter& s = sections[0];
  // LF dequantisation all default, no global tree, the stream's own tree,
  // default weighted-predictor parameters.
  s.write_bits(4, 9);
  write_progressive_transform_list(steps, s, squeeze_colour_channels(planes) == 3);
  // The tree and code header come after the transform list and before the tokens; a decoder reads
  // them in this order and has no marker to find them otherwise.
  build_and_write_entropy_code(tree.data(), tree.size(), code.view(), min_symbol, scratch, s);
  emit_token_stream(stream[0].data(), stream[0].size(), 0, 0, static_cast<uint32_t>(n), code.view(), min_symbol, s);
  s.zero_pad_to_byte();

  // The frame header goes out once the section is finished, directly followed by the table of
  // contents, which needs the section's final size.
  write_modular_frame_header(alpha != nullptr, kind, 1, upsampling, writer);
  write_toc_and_sections(sections, writer);
}

// Codes a frame of several groups. The small channels go whole into the global section, and the
// others are cut into LF-group and group regions that can be decoded apart. One tree and one
// entropy code, both stored in section 0, serve all sections.
void encode_squeeze_path(const Image3& planes, const AlphaPlane* alpha, uint64_t width, uint64_t height,
                         uint32_t min_symbol, uint64_t groups_x, uint64_t groups_y, uint64_t lf_groups_x,
                         uint64_t lf_groups_y, uint64_t num_lf_groups, uint64_t num_groups,
                         GradientRowKernel gradient_kernel, SpeedTier tier, bool use_wp, const ModularFrameKind& kind,
                         uint32_t upsampling, ThreadPool& pool, WorkerScratch& scratch, BitWriter& writer) {
  const ModularGroupGrid grid = modular_group_grid(width, height);
  // The grid is worked out again from the frame size, as a decoder does. Counts that disagree
  // would shift stream numbers and section order.
  TROVEX_CHECK(groups_x == grid.groups_x && groups_y == grid.groups_y && num_groups == grid.num_groups &&
                   num_groups > 1,
               "the squeeze path codes a frame of several 256 x 256 groups");
  TROVEX_CHECK(lf_groups_x == grid.lf_groups_x && lf_groups_y == grid.lf_groups_y &&
                   num_lf_groups == grid.num_lf_groups,
               "LF group counts match the frame size");
  const size_t threads = std::max<size_t>(pool.thread_count(), 1);
  auto [channels, steps] = squeezed_image(planes, alpha, width, height, true);
  const size_t global_count = squeeze_global_channel_count(channels, GROUP_DIM);
  // Tests the real channels, alpha included, and so stops before coding if the shortened step list
  // still leaves samples without a section.
  check_region_coverage(channels, global_count, lf_groups_x, lf_groups_y, groups_x, groups_y);

  // Has to come before the plan, since the leaves of the plan's tree carry the predictors.
  const std::vector<uint32_t> predictors =
      choose_path_predictors(channels, global_count, lf_groups_x, lf_groups_y, groups_x, groups_y, tier, use_wp,
                             pool, scratch);

  const SqueezeTreePlan plan =
      plan_squeeze_streams(channels, global_count, predictors, lf_groups_x, lf_groups_y, groups_x, groups_y);
  const uint32_t contexts = plan.num_contexts;

  // The global stream: the small channels, whole, in channel order.
  const SqueezeChannelJob channel_job{channels, predictors, gradient_kernel, plan.streams[0].contexts};
  // Slot i is channel i. The global stream lists channels 0 to global_count - 1, so its context
  // table can be indexed by channel number.
  std::vector<std::vector<Token>> global_lists(global_count);
  parallel_for_slots(pool, threads, scratch, global_lists, threads,
                     [&](size_t i, WorkerScratch& s) { return tokenize_squeeze_channel(channel_job, i, s); });
  std::vector<Token> global_tokens;
  for (const std::vector<Token>& t : global_lists) global_tokens.insert(global_tokens.end(), t.begin(), t.end());
  global_lists.clear();
  // Each stream is searched by itself, since a section must be decodable without the others and a
  // copy may not refer to another stream's tokens.
  std::vector<Lz77Token> global_stream =
      compress_tokens(global_tokens, contexts, tier, scratch.part<SqueezeMatchTable>().table, scratch);
  global_tokens = {};

  // LF-group and group streams.
  const bool searched = speed_profile_flag(tier, SpeedFlag::LzMatchSearch);
  std::optional<BufferPool<std::vector<uint32_t>>> tables;
  // One table per participant, at most eight. The same cap applies to the workers below, so the
  // number of large tables in memory stays bounded however many threads there are.
  if (searched) tables.emplace(std::vector<std::vector<uint32_t>>(std::min<size_t>(threads, 8)));
  const size_t participants = searched ? std::min<size_t>(threads, 8) : threads;
  SqueezeRegionJob region_job;
  region_job.channels = channels;
  region_job.predictors = predictors;
  region_job.num_contexts = contexts;
  region_job.kernel = gradient_kernel;
  region_job.tier = tier;
  // Null when the tier does no match search with shared tables; compress_tokens then gets the
  // worker's own table.
  region_job.tables = tables ? &*tables : nullptr;
  std::vector<std::vector<Lz77Token>> lf_streams(num_lf_groups);
  parallel_for_slots(pool, threads, scratch, lf_streams, participants, [&](size_t g, WorkerScratch& s) {
    // Plan entry 0 is the global stream, so LF group g is entry 1 + g.
    return tokenize_squeeze_region(region_job, plan.streams[1 + g], LF_GROUP_DIM, g % lf_groups_x,
                                   g / lf_groups_x, s);
  });
  std::vector<std::vector<Lz77Token>> group_streams(num_groups);
  parallel_for_slots(pool, threads, scratch, group_streams, participants, [&](size_t g, WorkerScratch& s) {
    // Groups come after the global stream and all LF groups, hence the offset 1 + num_lf_groups.
    return tokenize_squeeze_region(region_job, plan.streams[1 + num_lf_groups + g], GROUP_DIM, g % groups_x,
                                   g / groups_x, s);
  });
  // Both parallel passes have returned and no worker holds a table, so the memory can go before
  // entropy coding starts.
  tables.reset();

  // All sections share this one code, so it cannot be built before the last stream is complete.
  const EntropyCode code = entropy_code_squeeze_streams(
      speed_profile_flag(tier, SpeedFlag::EntropyExtraEffort), &global_stream, lf_streams, group_streams, contexts,
      min_symbol, speed_profile_flag(tier, SpeedFlag::AnsCoding), false, &pool, scratch);
  check_literals_below_min_symbol(std::span<const std::vector<Lz77Token>>(&global_stream, 1), code, min_symbol);
  check_literals_below_min_symbol(lf_streams, code, min_symbol);
  check_literals_below_min_symbol(group_streams, code, min_symbol);
  const EntropyCodeView view = code.view();
  const std::vector<TreeToken>& tree = plan.tree;
  const auto& squeeze_steps = steps;  // a structured binding cannot be captured by every compiler

  // The two extra sections are the global one at index 0 and the HF global one between LF groups
  // and groups. With one LF group and four groups there are 7: index 1 is the LF group, 2 the HF
  // global section, and 3 to 6 the groups.
  const size_t count = num_lf_groups + num_groups + 2;
  std::vector<BitWriter> sections = write_sections_parallel(
      pool, threads, scratch, count, std::min<size_t>(threads, 8), [&](size_t i, WorkerScratch& s) {
        BitWriter w;
        if (i == 0) {
          w.write_bits(1, 1);  // LfChannelDequantization.all_default
          w.write_bits(1, 1);  // a global tree follows
          // Only section 0 stores the tree and the code. The other sections set the flag for the
          // global tree and use the same `view`, which the workers only read.
          build_and_write_entropy_code(tree.data(), tree.size(), view, min_symbol, s, w);
          w.write_bits(1, 1);  // use_global_tree
          write_wp_header(WP_DEFAULT_PARAMS, w);
          write_progressive_transform_list(squeeze_steps, w, squeeze_colour_channels(planes) == 3);
          emit_token_stream(global_stream.data(), global_stream.size(), 0, 0, contexts, view, min_symbol, w);
          w.zero_pad_to_byte();
        } else if (i == num_lf_groups + 1) {
          write_channel_less_hf_global_section(WP_DEFAULT_PARAMS, w);
        } else {
          const std::vector<Lz77Token>& stream =
              i <= num_lf_groups ? lf_streams[i - 1] : group_streams[i - num_lf_groups - 2];
          if (stream.empty()) {
            // No channel reaches this section (every region of every channel is
            // coded elsewhere): the form of every channel-less section.
            write_channel_less_lf_group_section(WP_DEFAULT_PARAMS, w);
            return w;
          }
          w.write_bits(1, 1);  // use_global_tree
          write_wp_header(WP_DEFAULT_PARAMS, w);
          // The transforms concern the whole image and are listed in section 0 only.
          w.write_bits(2, 0);  // nb_transforms: 0
          emit_token_stream(stream.data(), stream.size(), 0, 0, contexts, view, min_symbol, w);
          w.zero_pad_to_byte();
        }
        return w;
      });

  // All sections are finished here, so the table of contents behind the header can state their
  // sizes.
  write_modular_frame_header(alpha != nullptr, kind, 1, upsampling, writer);
  write_toc_and_sections(sections, writer);
}

}  // namespace trovex

// ---------------------------------------------------------------------------
// Squeezed lossy frames.

namespace trovex {

namespace {

// U32/U64 header fields written as their selector 0 (value 0 or 1 by field).
void write_selector0(BitWriter& out) { out.write_bits(2, 0); }

}  // namespace

// Writes the end of a frame header, the loop filter and both extension fields, so nothing of the
// header may follow it. Smoothing (gab) is off; `epf_sigma` matters only when there are filter
// iterations.
void write_modular_loop_filter(uint32_t epf_iters, BitWriter& out, float epf_sigma) {
  TROVEX_CHECK(epf_iters <= 3, "edge-preserving filter iterations fit two bits");
  out.write_bits(1, 0);  // all_default
  out.write_bits(1, 0);  // gab
  out.write_bits(2, epf_iters);
  // With no iterations a decoder expects none of these three fields; writing them would shift all
  // later bits.
  if (epf_iters > 0) {
    out.write_bits(1, 0);  // epf_weight_custom
    out.write_bits(1, 0);  // epf_sigma_custom
    out.write_bits(16, f32_to_f16(epf_sigma));
  }
  out.write_bits(2, 0);  // restoration filter extensions
  out.write_bits(2, 0);  // frame header extensions
}

void write_lf_channel_dequantization(bool all_default, BitWriter& out) {
  out.write_bits(1, all_default ? 1 : 0);
  if (all_default) return;
  // The three factors are 1/512, 1/32 and 1/32. As powers of two they are exact in a 16-bit float,
  // so a decoder gets the same values.
  out.write_bits(16, f32_to_f16(0.001953125f));
  out.write_bits(16, f32_to_f16(0.03125f));
  out.write_bits(16, f32_to_f16(0.03125f));
}

// Writes the header field by field, because a frame with its own filter settings cannot use the
// all-default form. Which fields exist depends on the values before them, so each condition has to
// match the one a decoder applies.
void write_squeezed_frame_header(const SqueezedFrameParams& desc, uint32_t epf_iters, float epf_sigma,
                                 BitWriter& out) {
  const bool non_xyb = desc.non_xyb == 1;
  out.write_bits(1, 0);  // all_default
  out.write_bits(2, 0);  // regular frame
  out.write_bits(1, 1);  // modular
  write_selector0(out);  // flags
  // The YCbCr bit exists only when the image is not XYB, and the three subsampling fields only
  // when that bit is set.
  if (non_xyb) {
    out.write_bits(1, desc.do_ycbcr != 0 ? 1 : 0);
    if (desc.do_ycbcr != 0) {
      for (int i = 0; i < 3; ++i) out.write_bits(2, 0);  // jpeg_upsampling
    }
  }
  write_selector0(out);  // upsampling 1
  if (non_xyb) {
    for (uint64_t i = 0; i < desc.extra_channels; ++i) write_selector0(out);  // ec_upsampling 1
  }
  // The group side is 128 << 1 = 256, which must agree with GROUP_DIM, as the channels were
  // divided into sections by it.
  out.write_bits(2, 1);  // group_size_shift: 256
  write_selector0(out);  // one pass
  out.write_bits(1, 0);  // have_crop
  write_selector0(out);  // blending: replace
  if (non_xyb) {
    for (uint64_t i = 0; i < desc.extra_channels; ++i) write_selector0(out);  // extra-channel blending
  }
  out.write_bits(1, 1);  // is_last
  write_selector0(out);  // no name
  write_modular_loop_filter(epf_iters, out, epf_sigma);
}

// Turns the mean absolute luma difference between neighbouring pixels into a factor from about
// 0.72 for flat images to about 1.12 for busy ones. The middle is a mean difference of 0.0231,
// which gives exactly 1.
float modular_frame_quality_factor(const Image3& image) {
  const uint64_t w = image.xsize(), h = image.ysize();
  std::vector<float> luma(w * h);
  for (uint64_t y = 0; y < h; ++y) {
    // Reads the planes as float samples whose rows lie w samples apart, so they must have no
    // padding between rows.
    const float* p0 = image.plane(0).f32() + y * w;
    const float* p1 = image.plane(1).f32() + y * w;
    const float* p2 = image.plane(2).f32() + y * w;
    // The Rec. 709 luma weights. The brackets fix the order of the additions, on which the last
    // bits of a float sum depend.
    for (uint64_t x = 0; x < w; ++x) luma[y * w + x] = (0.2126f * p0[x] + 0.7152f * p1[x]) + 0.0722f * p2[x];
  }
  double horizontal = 0.0, vertical = 0.0;
  for (uint64_t y = 0; y < h; ++y) {
    // Written as x + 1 < w because w - 1 would wrap for a width of 0.
    for (uint64_t x = 0; x + 1 < w; ++x) horizontal += std::fabs(luma[y * w + x + 1] - luma[y * w + x]);
  }
  for (uint64_t x = 0; x < w; ++x) {
    for (uint64_t y = 0; y + 1 < h; ++y) vertical += std::fabs(luma[(y + 1) * w + x] - luma[y * w + x]);
  }
  // There are h x (w - 1) horizontal pairs; an image one pixel wide has none and contributes 0
  // instead of a division by zero.
  const double mean_h = w >= 2 ? horizontal / (static_cast<double>(h) * static_cast<double>(w - 1)) : 0.0;
  const double mean_v = h >= 2 ? vertical / (static_cast<double>(w) * static_cast<double>(h - 1)) : 0.0;
  // Mean differences of 0.02 across and 0.04 down average 0.03, so g is about 1.30 and the result
  // 1.30 to the power 0.08, about 1.02.
  const float g = static_cast<float>(0.5 * (mean_h + mean_v)) / 0.0231f;
  const float clamped = std::clamp(g, 0.13f, 4.3f);
  // The smaller exponent above 1 lets busy images raise the factor more slowly than flat ones
  // lower it. Both branches give 1 at g = 1, so there is no jump. The clamp keeps the base above
  // zero.
  return std::pow(clamped, g < 1.0f ? 0.16f : 0.08f);
}

// Sizes the literal token range to the largest sample magnitude. The result serves as token bound
// and as histogram bucket count; check_literals_below_min_symbol later tests the actual literals
// against it.
uint32_t squeezed_frame_min_symbol(std::span<const ModularChannel> channels) {
  uint64_t largest = 0;
  for (const ModularChannel& c : channels) {
    // Negated in 64 bits, because the most negative 32-bit value has no positive 32-bit
    // counterpart.
    for (const int32_t v : c.samples) largest = std::max<uint64_t>(largest, v < 0 ? -int64_t{v} : int64_t{v});
  }
  // Doubled because signed values are folded into unsigned ones, which takes twice the range. A
  // magnitude of 2047 gives 4094 and stays at 64.
  uint64_t v = 2 * largest;
  if (v == 0) v = 1;
  if (v < 4096) return 64;
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) <= v) ++bits;
  // `bits` is the bit length of v. A magnitude of 3000 gives v = 6000, which needs 13 bits, so the
  // bound is 4 x 13 + 28 = 80.
  return 4 * bits + 28;
}

// Scores the candidates over the whole channel. An unquantised channel may take any candidate, the
// weighted one included; a quantised one is limited to predictors that still hold when the samples
// are scaled by the multiplier.
uint32_t choose_squeezed_predictor(const ModularChannel& channel, uint32_t multiplier, WorkerScratch& scratch) {
  // An unquantised channel without samples has nothing to score and gets the same predictor as in
  // tiers without scoring.
  if (multiplier <= 1 && (channel.width == 0 || channel.height == 0)) return ModularPredictor::Weighted;
  PredictorCostAccumulator& acc = reset_cost_accumulator(scratch);
  // Must be set before scoring: the histogram of raw values is what prices the zero predictor
  // below. It is assigned on each call because the accumulator is reused between channels.
  acc.keep_raw = multiplier >= 2;
  const ChannelRowRecord<int32_t> record =
      region_record(channel, SqueezeRegion{0, 0, channel.width, channel.height});
  score_predictors_channel(acc, channel_rows(record), channel.width, channel.height, true);
  if (multiplier <= 1) return best_candidate_predictor(acc, true);
  // Quantised: the zero predictor first, then the four cheap neighbours;
  // never the weighted predictor or the six-neighbour average.
  uint32_t best = ModularPredictor::Zero;
  float best_cost = predictor_histogram_cost(acc, RAW_HISTOGRAM);
  // i also selects the histogram, so unwanted candidates are skipped in place and not filtered
  // into a shorter list.
  for (size_t i = 0; i < PREDICTOR_CANDIDATES.size(); ++i) {
    const uint32_t p = PREDICTOR_CANDIDATES[i];
    if (p != ModularPredictor::Gradient && p != ModularPredictor::Select && p != ModularPredictor::West &&
        p != ModularPredictor::North) {
      continue;
    }
    const float c = predictor_histogram_cost(acc, i);
    // A candidate has to be strictly cheaper, so on a tie the earlier choice stays, the zero
    // predictor first of all.
    if (c < best_cost) {
      best = p;
      best_cost = c;
    }
  }
  return best;
}

namespace {

// Trees of the channels of a squeezed frame of several sections, one per
// channel position, joined into one forest by splits on the stream id and on
// the channel's position within its section.
struct ChannelForest {
  // Node indices in each of these trees are local to it. They stay that way when copies are joined
  // into the forest, because the tokenisers walk the local trees.
  std::vector<std::vector<MaTreeNode>> trees;  // by position
  std::vector<TreeToken> tokens;
  std::vector<uint32_t> contexts;  // per forest node; NO_LEAF_CONTEXT for splits
  std::vector<int32_t> roots;      // per position: the forest index of its tree
  uint32_t num_contexts = 0;
};

// The sampling stride for n samples: n / 65536 rounded up, at least 1, and raised to the next odd
// number. 65,537 samples give 3 and 1,000,000 give 17. Sampling and learning both call it and must
// pass the same count.
uint64_t channel_sample_stride(uint64_t n) {
  uint64_t d = std::max<uint64_t>(1, (n + 65535) / 65536);
  if (d % 2 == 0) ++d;
  return d;
}

// One leaf per 1024 samples, from 1 to 256; the upper limit is reached at 262,144 samples.
uint64_t channel_leaf_allowance(uint64_t n) { return std::max<uint64_t>(1, std::min<uint64_t>(256, n / 1024)); }

TreeLearnParams channel_tree_params(uint32_t min_symbol, uint64_t max_leaves, uint64_t stride) {
  TreeLearnParams p;
  p.histogram_buckets = min_symbol;
  p.max_leaves = max_leaves;
  p.min_rows_to_split = 128;
  p.predictors_tried = 1;
  p.split_candidates = 32;
  // Only one sample in `stride` is priced, so the gain demanded of a split shrinks alike: at
  // stride 17 it is about 5.9.
  p.split_threshold = 100.0f / static_cast<float>(stride);
  p.prune_penalty = 0.0f;
  p.predictor_mask = 0x03B7;  // zero, W, N, Select, Gradient, NE, NW, WW
  p.wp_allowed = 0;
  p.offset_mode = 0;
  return p;
}

// Each split has two children, so L leaves come with L - 1 splits: 7 nodes hold 4 leaves.
size_t leaf_count(const std::vector<MaTreeNode>& nodes) { return (nodes.size() + 1) / 2; }

// Appends the tree of `position` to the forest; returns its root.
uint32_t append_channel_tree(const ChannelForest& f, std::vector<MaTreeNode>& nodes,
                             std::vector<uint32_t>& node_multipliers, std::span<const uint32_t> multipliers,
                             size_t position) {
  const uint32_t root = static_cast<uint32_t>(nodes.size());
  // Takes each node by value: the child indices are moved to the forest's numbering in the copy,
  // while the local tree stays as it is for further copies and for the tokenisers.
  for (MaTreeNode n : f.trees[position]) {
    if (n.kind == MaTreeNode::SPLIT) {
      n.first += root;
      n.second += root;
    }
    nodes.push_back(n);
    // Keeps node_multipliers parallel to `nodes`; only the entries of leaves end up in the written
    // tree.
    node_multipliers.push_back(multipliers[position]);
  }
  return root;
}

// The sub-forest of `positions` (ranked in that order; the tree of the first
// alone when there is one), each tree appended as a copy of its own whose
// root goes to `roots`; returns the sub-forest's root.
uint32_t build_section_forest(ChannelForest& f, std::vector<MaTreeNode>& nodes, std::vector<uint32_t>& node_multipliers,
                              std::span<const uint32_t> multipliers, std::span<const size_t> positions,
                              std::vector<uint32_t>& roots) {
  // Joins the trees by a chain of splits on rank. For three positions the result is S(1){tree 2,
  // S(0){tree 1, tree 0}}, so rank 2 passes one split and ranks 1 and 0 pass two. A single
  // position needs no split.
  TROVEX_CHECK(!positions.empty(), "a section forest has a channel");
  roots.assign(positions.size(), 0);
  uint32_t result = append_channel_tree(f, nodes, node_multipliers, multipliers, positions[0]);
  roots[0] = result;
  for (size_t i = 0; i + 1 < positions.size(); ++i) {
    const uint32_t tree = append_channel_tree(f, nodes, node_multipliers, multipliers, positions[i + 1]);
    roots[i + 1] = tree;
    MaTreeNode split;
    split.kind = MaTreeNode::SPLIT;
    split.property = 0;
    split.value = static_cast<int32_t>(i);
    // `first` is the child taken when the property is greater than the value, so rank i + 1
    // reaches its own tree here and lower ranks go on down the chain.
    split.first = tree;
    split.second = result;
    result = static_cast<uint32_t>(nodes.size());
    nodes.push_back(split);
    node_multipliers.push_back(1);
  }
  return result;
}

// `first` is followed when the property is greater than `value`, `second` otherwise. Both children
// must already be in `nodes`; the returned index is the new split.
uint32_t push_split(std::vector<MaTreeNode>& nodes, std::vector<uint32_t>& node_multipliers, uint8_t property,
                    int32_t value, uint32_t first, uint32_t second) {
  MaTreeNode split;
  split.kind = MaTreeNode::SPLIT;
  split.property = property;
  split.value = value;
  split.first = first;
  split.second = second;
  nodes.push_back(split);
  node_multipliers.push_back(1);
  return static_cast<uint32_t>(nodes.size() - 1);
}

// Breadth-first tokens of the forest; leaves numbered in that order.
void forest_tree_tokens(ChannelForest& f, const std::vector<MaTreeNode>& nodes,
                        const std::vector<uint32_t>& node_multipliers, uint32_t root) {
  // Nodes that cannot be reached from `root` keep NO_LEAF_CONTEXT, as splits do.
  f.contexts.assign(nodes.size(), NO_LEAF_CONTEXT);
  std::vector<uint32_t> queue{root};
  uint32_t leaves = 0;
  for (size_t head = 0; head < queue.size(); ++head) {
    // Copied out of the queue because the pushes below may move its storage.
    const uint32_t i = queue[head];
    TROVEX_CHECK(i < nodes.size(), "forest node inside the forest");
    const MaTreeNode& n = nodes[i];
    if (n.kind == MaTreeNode::LEAF) {
      push_leaf_tokens(f.tokens, static_cast<uint32_t>(n.value), node_multipliers[i]);
      // Leaves are numbered as their tokens are written, which is how a decoder numbers them.
      // Copies of one tree get separate numbers, and so separate contexts.
      f.contexts[i] = leaves++;
    } else {
      push_split_tokens(f.tokens, n.property, n.value);
      queue.push_back(n.first);
      queue.push_back(n.second);
    }
  }
  f.num_contexts = leaves;
}

// The rectangle of a channel in group (gx, gy) of side `dim`; empty when the
// group lies beyond the channel.
SqueezeRegion group_rectangle(const ModularChannel& c, uint64_t dim, uint64_t gx, uint64_t gy) {
  return squeeze_channel_region(c, dim, gx, gy);
}

// Up to two earlier global channels of the same size and shifts as channel
// `position`, nearest first, read from the reference copies.
std::vector<ReferenceChannel> squeezed_reference_channels(std::span<const ModularChannel> channels,
                                                          std::span<const size_t> order,
                                                          const std::vector<std::vector<int32_t>>& copies,
                                                          size_t position) {
  std::vector<ReferenceChannel> refs;
  // Only LF frames fill `copies`, so other frames get no references here, and neither does the
  // first channel.
  if (copies.empty() || position == 0) return refs;
  const ModularChannel& c = channels[order[position]];
  // Runs backwards from the channel just before `position`; for position 5 it tries 4, 3 and so on
  // until two match.
  for (size_t j = std::min(position, copies.size()); j-- > 0 && refs.size() < 2;) {
    const ModularChannel& r = channels[order[j]];
    // A reference is read at the same x and y as the current sample, so its size must match, and
    // the shifts must match for both to show the same part of the image.
    if (r.width != c.width || r.height != c.height || r.hshift != c.hshift || r.vshift != c.vshift) continue;
    ReferenceChannel ref;
    ref.kind = 2;
    // Points into `copies`, which therefore has to stay unchanged while the references are in use.
    ref.samples = copies[j].data();
    ref.length = copies[j].size();
    ref.stride = r.width;
    refs.push_back(ref);
  }
  return refs;
}

// The tokens of a whole global channel with reference properties.
std::vector<Token> tokenize_referenced_channel(const ModularChannel& c, std::span<const ReferenceChannel> refs,
                                               std::span<const MaTreeNode> tree,
                                               std::span<const uint32_t> leaf_contexts, int32_t position,
                                               uint32_t multiplier) {
  std::vector<Token> out;
  out.reserve(c.width * c.height);
  // The context writes into `out` and carries the multiplier along with the tree and its leaf
  // contexts.
  TreeApplyContext ctx{static_cast<int32_t>(multiplier), tree, &out, leaf_contexts, 0};
  // Starts at zero and is reused for all samples. Slots that are never filled stay 0, among them
  // property 1, which matches the global stream's id, and those of absent references.
  PropertyRow props{};
  props[0] = position;
  std::span<const int32_t> prev, prev2;
  for (uint64_t y = 0; y < c.height; ++y) {
    const std::span<const int32_t> cur(c.samples.data() + y * c.width, c.width);
    // Each row starts without a left neighbour, so the carried gradient term begins at 0 again.
    int64_t left_gradient = 0;
    for (uint64_t x = 0; x < c.width; ++x) {
      PredictorNeighbours nb;
      if (y == 0) {
        nb = predictor_neighbours_first_row<int32_t>(cur, x);
      } else {
        // The second row has no row two above it, so the row directly above is passed in its
        // place.
        nb = predictor_neighbours_at<int32_t>(PredictorRows<int32_t>{cur, prev, y > 1 ? prev2 : prev}, x);
      }
      fill_position_neighbour_properties(props.data(), x, y, nb, left_gradient);
      // Updated only after the properties were filled: they need the term of the sample to the
      // left, not the current one.
      left_gradient = gradient_property_term(nb);
      // Each reference takes four slots after the sixteen basic properties: the nearest uses 16 to
      // 19, the second 20 to 23.
      for (size_t r = 0; r < refs.size(); ++r) fill_reference_properties(refs[r], x, y, &props[16 + 4 * r]);
      tree_predict_sample(ctx, cur[x], props, nb);
    }
    // prev2 must take the old value of prev before prev moves on. Both are views into the channel,
    // so nothing is copied.
    prev2 = prev;
    prev = cur;
  }
  return out;
}

// The header of an LF frame of an XYB codestream: LF level 1, one pass, no
// crop, blending or naming fields, no loop filter.
void write_lf_frame_header(BitWriter& out) {
  out.write_bits(1, 0);  // all_default
  out.write_bits(2, 1);  // LF frame
  out.write_bits(1, 1);  // modular
  write_selector0(out);  // flags
  write_selector0(out);  // upsampling 1
  out.write_bits(2, 1);  // group_size_shift: 256
  write_selector0(out);  // one pass
  write_selector0(out);  // LF level 1
  write_selector0(out);  // no name
  // With zero iterations the sigma argument is not written.
  write_modular_loop_filter(0, out, 0.0f);
}

}  // namespace

// Codes quantised channels with a learned tree per channel. It sorts the channels by kind of
// section, groups sections that hold the same channels, samples and learns the trees, trims them
// to a leaf budget, joins them into one forest, and only then tokenises, because the contexts are
// leaf numbers of that forest. Apart from `order` and `channels` themselves, per-channel data is
// indexed by position in `order`.
bool encode_multi_section_squeezed_frame(SqueezedFrameParams&& params, SpeedTier tier, ThreadPool& pool,
                                         WorkerScratch& scratch, BitWriter& out) {
  const std::vector<ModularChannel>& channels = params.channels;
  const size_t n = channels.size();
  TROVEX_CHECK(n >= 1 && params.multipliers.size() == n, "one multiplier per squeezed channel");
  const ModularGroupGrid grid = modular_group_grid(params.width, params.height);
  const size_t threads = std::max<size_t>(pool.thread_count(), 1);
  // Needed early, since it is the histogram size for learning as well as the token bound for
  // coding.
  const uint32_t min_symbol = squeezed_frame_min_symbol(channels);

  // Positions: the global channels, then the LF channels, then the rest.
  const size_t global = squeeze_global_channel_count(channels, GROUP_DIM);
  // Maps a position to a channel index. Within each of the three parts the channels keep their
  // original order, which is the order a decoder ranks them in.
  std::vector<size_t> order;
  for (size_t i = 0; i < global; ++i) order.push_back(i);
  for (size_t i = global; i < n; ++i) {
    if (squeeze_shift_in_range(channels[i], LF_MIN_SHIFT, LF_MAX_SHIFT)) order.push_back(i);
  }
  const size_t lf_count = order.size() - global;
  for (size_t i = global; i < n; ++i) {
    if (squeeze_shift_in_range(channels[i], GROUP_MIN_SHIFT, GROUP_MAX_SHIFT)) order.push_back(i);
  }
  // The two shift ranges do not overlap, so no channel is added twice and an equal count means
  // that each has a place.
  TROVEX_CHECK(order.size() == n, "every squeezed channel has a section");
  const size_t group_start = global + lf_count;
  std::vector<uint32_t> multipliers(n);
  // Brought into position order once, so that later code can use the same index for trees, samples
  // and multipliers.
  for (size_t k = 0; k < n; ++k) multipliers[k] = params.multipliers[order[k]];
  // LF frames: the global channels as a decoder sees them, multiplied back,
  // feed the reference properties of the later global channels.
  std::vector<std::vector<int32_t>> copies;
  if (params.lf_frame != 0) {
    for (size_t k = 0; k < global; ++k) {
      std::vector<int32_t> copy = channels[order[k]].samples;
      // Multiplied as unsigned so that an overflow wraps instead of being undefined.
      for (int32_t& v : copy) v = static_cast<int32_t>(static_cast<uint32_t>(v) * multipliers[k]);
      copies.push_back(std::move(copy));
    }
  }

  // A decoder ranks the channels a section holds by their order in it; a
  // channel missing from a section (an empty rectangle at the right or
  // bottom edge) moves the later ones down a rank. The sections are taken
  // in runs of consecutive stream ids that hold the same channels, and each
  // run gets its own copy of its channels' trees, ranked as it holds them.
  struct SectionRun {
    uint32_t last_id = 0;          // stream id of the run's last section
    std::vector<size_t> held;      // positions, in rank order
    std::vector<uint32_t> roots;   // forest index of each held position's copy
  };
  // A section that holds a first run of the channels (or none) ranks them
  // as one that holds them all, so it shares their trees.
  auto section_runs = [&](size_t first, size_t end, uint64_t dim, uint64_t nx, uint64_t ny, uint32_t first_id) {
    // Walks the sections in id order, lists the channels that have samples in each, and merges
    // neighbours with equal lists. Fewer runs mean fewer copies of the trees and fewer leaves to
    // signal.
    std::vector<SectionRun> runs;
    for (uint64_t g = 0; g < nx * ny; ++g) {
      std::vector<size_t> held;
      for (size_t k = first; k < end; ++k) {
        if (!group_rectangle(channels[order[k]], dim, g % nx, g / nx).empty()) held.push_back(k);
      }
      // True when `held` is an unbroken start of the range. With positions 5 to 8, a section
      // holding 5 and 6 has 6 = 5 + 2 - 1 and is widened to all four, as ranks 0 and 1 do not
      // change; 5 and 7 fail the test, since 7 has moved to rank 1.
      if (held.empty() || held.back() == first + held.size() - 1) {
        held.resize(end - first);
        for (size_t i = 0; i < held.size(); ++i) held[i] = first + i;
      }
      const uint32_t id = first_id + static_cast<uint32_t>(g);
      if (!runs.empty() && runs.back().held == held) {
        // The split between runs uses the last id only, so extending a run is a matter of moving
        // that id along.
        runs.back().last_id = id;
      } else {
        runs.push_back(SectionRun{id, std::move(held), {}});
      }
    }
    return runs;
  };
  // Sections are numbered from these first ids by adding g, so the ids of one kind have to be
  // consecutive.
  const uint32_t lf_first_id = lf_group_stream_id(grid.num_lf_groups, 0);
  const uint32_t group_first_id = group_stream_id(grid.num_lf_groups, 0);
  std::vector<SectionRun> lf_runs =
      section_runs(global, group_start, LF_GROUP_DIM, grid.lf_groups_x, grid.lf_groups_y, lf_first_id);
  std::vector<SectionRun> group_runs =
      section_runs(group_start, n, GROUP_DIM, grid.groups_x, grid.groups_y, group_first_id);

  // Samples of every channel, one pool task each.
  std::vector<TreeSampleSet> samples(n);
  parallel_for_slots(pool, threads, scratch, samples, threads, [&](size_t k, WorkerScratch&) {
    const ModularChannel& c = channels[order[k]];
    const uint64_t count = c.width * c.height;
    const uint64_t stride = channel_sample_stride(count);
    // The capacity is an estimate of one sample in `stride`, plus one so that a small channel
    // still has room.
    TreeSampleSet set = tree_sample_set_with_capacity(count / stride + 1);
    // The rank a channel has when its section holds all channels of its kind, counted from the
    // start of its part. With 4 global and 2 LF channels, position 5 is rank 1 of the LF part and
    // position 6 rank 0 of the group part.
    const int32_t position = static_cast<int32_t>(k < global ? k : (k < group_start ? k - global : k - group_start));
    if (count > 0) {
      const ChannelRowRecord<int32_t> record = region_record(c, SqueezeRegion{0, 0, c.width, c.height});
      const TreeSampleSink sink{&set, [](void* target, const PropertyRow& p, const TokenRow& t, int32_t v) {
                                  push_sample(*static_cast<TreeSampleSet*>(target), p, t, v);
                                }};
      const std::vector<ReferenceChannel> refs =
          k < global ? squeezed_reference_channels(channels, order, copies, k) : std::vector<ReferenceChannel>{};
      collect_tree_samples_i32(channel_rows(record), c.width, c.height, position, 0, refs, WP_DEFAULT_PARAMS, stride,
                               sink);
    }
    const uint32_t m = multipliers[k];
    if (m >= 2) {
      for (PropertyRow& row : set.properties) {
        // The neighbour properties come from quantised samples and are scaled to what a decoder
        // sees. Those from 16 on were read from `copies`, which are multiplied already, and must
        // not be scaled twice.
        for (size_t p = 4; p <= 14; ++p) {
          row[p] = static_cast<int32_t>(static_cast<uint32_t>(row[p]) * m);
        }
      }
    }
    return set;
  });

  // One tree per channel, then the leaf budget.
  ChannelForest forest;
  forest.trees.resize(n);
  // Learns the tree of one position from its stored samples. The calls run one after another and
  // each may use all threads. The budget loop calls it again, so the samples have to be kept until
  // then.
  auto learn = [&](size_t k, uint64_t max_leaves) {
    const ModularChannel& c = channels[order[k]];
    const uint64_t stride = channel_sample_stride(c.width * c.height);
    std::vector<uint32_t> rows(samples[k].size());
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<uint32_t>(r);
    return learn_tree(samples[k], std::move(rows), channel_tree_params(min_symbol, max_leaves, stride), pool,
                      threads, scratch);
  };
  for (size_t k = 0; k < n; ++k) {
    const ModularChannel& c = channels[order[k]];
    const uint64_t count = c.width * c.height;
    const uint64_t stride = channel_sample_stride(count);
    // With fewer samples than this, no splits are tried and the channel gets one leaf.
    if (samples[k].size() >= 512) {
      GrownTree tree = learn(k, channel_leaf_allowance(count));
      const double nodes = static_cast<double>(tree.nodes.size());
      const double leaves = std::ceil(nodes / 2.0);
      const double d = static_cast<double>(stride);
      // The grown tree must save more than it costs to signal. Seven nodes with four leaves are
      // charged 70 + 800 = 870, and both costs are scaled by the stride to stand for the full
      // channel.
      if (d * tree.base_cost > (10.0 * nodes + 200.0 * leaves) + d * tree.total_cost) {
        forest.trees[k] = std::move(tree.nodes);
        continue;
      }
    }
    forest.trees[k] = learn(k, 1).nodes;
  }
  // Limits the forest to 960 leaves by halving the allowance of the largest tree and learning it
  // again. Five trees of 256 leaves hold 1280; three rounds bring three of them to at most 128,
  // for 896 or fewer. The loop also ends when no tree has more than one leaf.
  for (;;) {
    size_t total = 0, largest = 0, largest_at = 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t l = leaf_count(forest.trees[k]);
      total += l;
      // With >=, the last of equally large trees is taken, so the later positions are cut first.
      if (l >= largest) {
        largest = l;
        largest_at = k;
      }
    }
    if (total <= 960 || largest <= 1) break;
    forest.trees[largest_at] = learn(largest_at, std::max<uint64_t>(1, largest / 2)).nodes;
  }
  samples = {};

  // The forest and its tokens: the global channels, then the runs of LF
  // groups and of groups told apart by their stream ids.
  std::vector<MaTreeNode> nodes;
  // Grows in step with `nodes` through append_channel_tree, push_split and the plain leaf below.
  std::vector<uint32_t> node_multipliers;
  forest.roots.assign(n, 0);
  // (Without global channels the first tree stands in: no stream reads it.)
  std::vector<size_t> global_positions(std::max<size_t>(global, 1));
  // Global channels come first in `order`, and section 0 holds all of them, so rank and position
  // are the same number.
  for (size_t k = 0; k < global_positions.size(); ++k) global_positions[k] = k;
  std::vector<uint32_t> global_roots;
  const uint32_t global_root =
      build_section_forest(forest, nodes, node_multipliers, multipliers, global_positions, global_roots);
  for (size_t k = 0; k < global; ++k) forest.roots[k] = static_cast<int32_t>(global_roots[k]);
  // The sub-forest of the runs: sections past the last id of a run go on to
  // the next run.
  auto runs_forest = [&](std::vector<SectionRun>& runs) {
    std::vector<uint32_t> run_roots(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].held.empty()) {
        // A section that holds no channel reads nothing: a plain leaf serves.
        MaTreeNode leaf;
        leaf.kind = MaTreeNode::LEAF;
        leaf.value = 0;
        // The index is taken before the push, when it equals the size of the list.
        run_roots[r] = static_cast<uint32_t>(nodes.size());
        nodes.push_back(leaf);
        node_multipliers.push_back(1);
        continue;
      }
      run_roots[r] = build_section_forest(forest, nodes, node_multipliers, multipliers, runs[r].held, runs[r].roots);
    }
    // Builds the chain from the last run backwards. Last ids 3, 5 and 8 give S(3){S(5){run 2, run
    // 1}, run 0}; the final 8 needs no split, as whatever passes 5 belongs to the last run.
    uint32_t root = run_roots.back();
    for (size_t r = runs.size() - 1; r-- > 0;) {
      root = push_split(nodes, node_multipliers, 1, static_cast<int32_t>(runs[r].last_id), root, run_roots[r]);
    }
    return root;
  };
  uint32_t root = global_root;
  // Without group channels there is nothing to tell apart by stream id, and the global sub-forest
  // is the whole tree.
  if (group_start < n) {
    const uint32_t group_root = runs_forest(group_runs);
    uint32_t lower = global_root;
    if (lf_count > 0) {
      const uint32_t lf_root = runs_forest(lf_runs);
      // The global stream has id 0, so any id above 0 that gets this far belongs to an LF group.
      lower = push_split(nodes, node_multipliers, 1, 0, lf_root, global_root);
    }
    // LF-group streams end at id 2 x num_lf_groups and group streams lie above it: with three LF
    // groups, the split is at 6.
    root = push_split(nodes, node_multipliers, 1, static_cast<int32_t>(2 * grid.num_lf_groups), group_root, lower);
  } else {
    TROVEX_CHECK(lf_count == 0, "LF channels come with group channels");
  }
  forest_tree_tokens(forest, nodes, node_multipliers, root);
  const uint32_t contexts = forest.num_contexts;

  // Tokens: the global channels whole, then every LF group and group.
  auto tokens_of = [&](size_t k, int32_t rank, const SqueezeRegion& r, uint32_t tree_root) {
    const ModularChannel& c = channels[order[k]];
    ExtraChannelGroupJob job;
    job.groups = {ExtraChannelGroupRegion{r.x0, r.y0, r.width, r.height, 0}};
    job.tree = forest.trees[k];
    // `tree_root` is where one particular copy of the tree begins in the forest. The local tree is
    // the same for all copies, but each copy has its own leaf numbers, so the caller must pass the
    // root that belongs to the section's run.
    job.leaf_contexts = std::span<const uint32_t>(forest.contexts).subspan(tree_root);
    job.samples = c.samples.data();
    job.sample_count = c.samples.size();
    job.row_stride = c.width;
    // The rank within the section being coded, which is what property 0 holds when a decoder reads
    // it.
    job.channel_property = rank;
    job.property_scale = static_cast<int32_t>(multipliers[k]);
    return tokenize_extra_channel_group(job, 0);
  };
  auto append_lz = [](std::vector<Lz77Token>& to, const std::vector<Token>& from) {
    // This route makes no match search; tokens go into the stream as literals.
    for (const Token& t : from) to.push_back(Lz77Token{t.context, t.value, 0});
  };
  std::vector<std::vector<Token>> global_lists(global);
  parallel_for_slots(pool, threads, scratch, global_lists, threads, [&](size_t k, WorkerScratch&) {
    const ModularChannel& c = channels[order[k]];
    // Copies exist only for LF frames. There the trees may split on reference properties, so the
    // tokeniser that fills those has to be used, even for a channel that finds no reference.
    if (copies.empty()) {
      return tokens_of(k, static_cast<int32_t>(k), SqueezeRegion{0, 0, c.width, c.height}, global_roots[k]);
    }
    const std::vector<ReferenceChannel> refs = squeezed_reference_channels(channels, order, copies, k);
    return tokenize_referenced_channel(
        c, refs, forest.trees[k],
        std::span<const uint32_t>(forest.contexts).subspan(static_cast<size_t>(forest.roots[k])),
        static_cast<int32_t>(k), multipliers[k]);
  });
  std::vector<Lz77Token> global_stream;
  // Joined by position, the order in which a decoder reads the global channels.
  for (const std::vector<Token>& t : global_lists) append_lz(global_stream, t);
  global_lists = {};
  const size_t participants = speed_profile_flag(tier, SpeedFlag::LzMatchSearch) ? std::min<size_t>(threads, 8)
                                                                                   : threads;
  auto section_tokens = [&](const std::vector<SectionRun>& runs, uint32_t first_id, uint64_t dim, uint64_t nx,
                            size_t g) {
    const uint64_t gx = g % nx, gy = g / nx;
    const uint32_t id = first_id + static_cast<uint32_t>(g);
    // Finds the run whose last id is the first not below `id`, the same choice the splits on
    // property 1 make. The last run ends at the last section, so the search stops there at the
    // latest.
    const SectionRun* run = &runs.front();
    while (run->last_id < id) ++run;
    std::vector<Lz77Token> stream;
    for (size_t rank = 0; rank < run->held.size(); ++rank) {
      const size_t k = run->held[rank];
      const SqueezeRegion r = group_rectangle(channels[order[k]], dim, gx, gy);
      // Occurs where section_runs widened the list. The missing channels are at its end, so the
      // ranks before them hold.
      if (r.empty()) continue;  // past the channels the section holds
      append_lz(stream, tokens_of(k, static_cast<int32_t>(rank), r, run->roots[rank]));
    }
    return stream;
  };
  std::vector<std::vector<Lz77Token>> lf_streams(grid.num_lf_groups);
  parallel_for_slots(pool, threads, scratch, lf_streams, participants, [&](size_t g, WorkerScratch&) {
    return section_tokens(lf_runs, lf_first_id, LF_GROUP_DIM, grid.lf_groups_x, g);
  });
  std::vector<std::vector<Lz77Token>> group_streams(grid.num_groups);
  parallel_for_slots(pool, threads, scratch, group_streams, participants, [&](size_t g, WorkerScratch&) {
    return section_tokens(group_runs, group_first_id, GROUP_DIM, grid.groups_x, g);
  });

  // Clusters contexts with full effort, unlike the routes with one leaf per channel, since learned
  // trees can bring many more contexts.
  const EntropyCode code = entropy_code_squeeze_streams(
      speed_profile_flag(tier, SpeedFlag::EntropyExtraEffort), &global_stream, lf_streams, group_streams, contexts,
      min_symbol, speed_profile_flag(tier, SpeedFlag::AnsCoding), true, &pool, scratch);
  check_literals_below_min_symbol(std::span<const std::vector<Lz77Token>>(&global_stream, 1), code, min_symbol);
  check_literals_below_min_symbol(lf_streams, code, min_symbol);
  check_literals_below_min_symbol(group_streams, code, min_symbol);
  const EntropyCodeView view = code.view();

  const size_t num_lf = grid.num_lf_groups;
  // Same layout as in encode_squeeze_path: global, LF groups, HF global, groups.
  const size_t count = num_lf + grid.num_groups + 2;
  std::vector<BitWriter> sections = write_sections_parallel(
      pool, threads, scratch, count, std::min<size_t>(threads, 8), [&](size_t i, WorkerScratch& s) {
        BitWriter w;
        if (i == 0) {
          // Non-XYB frames use the default factors; XYB frames write the three explicit ones.
          write_lf_channel_dequantization(params.non_xyb == 1, w);
          w.write_bits(1, 1);  // a global tree follows
          build_and_write_entropy_code(forest.tokens.data(), forest.tokens.size(), view, min_symbol, s, w);
          w.write_bits(1, 1);  // use_global_tree
          w.write_bits(1, 1);  // default weighted-predictor parameters
          // The colour transform is listed only if the frame is not XYB and the caller applied
          // one; otherwise the squeeze is the sole transform.
          if (params.non_xyb == 1 && params.has_rct == 1) {
            write_rct_squeeze_transforms(params.squeeze_steps, w);
          } else {
            w.write_bits(2, 1);  // one transform
            write_squeeze_transform(params.squeeze_steps, w);
          }
          emit_token_stream(global_stream.data(), global_stream.size(), 0, 0, contexts, view, min_symbol, w);
        } else if (i == num_lf + 1) {
          w.write_bits(2, 3);  // the HF global section of a modular frame holds nothing a decoder reads
        } else {
          const std::vector<Lz77Token>& stream = i <= num_lf ? lf_streams[i - 1] : group_streams[i - num_lf - 2];
          // Also written for sections without tokens, which then consist of this header and
          // padding.
          w.write_bits(1, 1);  // use_global_tree
          w.write_bits(1, 1);  // default weighted-predictor parameters
          w.write_bits(2, 0);  // no transforms
          if (!stream.empty()) emit_token_stream(stream.data(), stream.size(), 0, 0, contexts, view, min_symbol, w);
        }
        // Padding is needed for all kinds of section, because write_toc_and_sections accepts whole
        // bytes only.
        w.zero_pad_to_byte();
        return w;
      });

  // An LF frame of one group holds every channel in its global section, the
  // only section it has.
  if (grid.num_groups == 1) sections.resize(1);
  // The header goes out here, after the sections were built apart, and must come before their
  // table of contents.
  if (params.lf_frame != 0) {
    write_lf_frame_header(out);
  } else {
    write_squeezed_frame_header(params, params.epf_iters, params.epf_sigma, out);
  }
  write_toc_and_sections(sections, out);
  return true;
}

// Entry point for channels that are already squeezed. Frames with several groups, and all LF
// frames, go to encode_multi_section_squeezed_frame; a regular frame of one group is coded here
// with one leaf per channel. Invalid input trips a check, and both routes return true.
bool encode_squeezed_frame(SqueezedFrameParams&& params_in, SpeedTier tier, ThreadPool& pool, WorkerScratch& scratch,
                           BitWriter& out) {
  // Takes the channels over from the caller, whose object is left moved-from and should not be
  // read afterwards.
  SqueezedFrameParams params = std::move(params_in);
  const ModularGroupGrid grid = modular_group_grid(params.width, params.height);
  if (grid.num_groups != 1 || params.lf_frame != 0) {
    return encode_multi_section_squeezed_frame(std::move(params), tier, pool, scratch, out);
  }
  std::vector<ModularChannel>& channels = params.channels;
  const size_t n = channels.size();
  TROVEX_CHECK(n >= 1 && params.multipliers.size() >= 1, "a squeezed frame has channels and multipliers");
  for (const uint32_t m : params.multipliers) TROVEX_CHECK(m >= 1, "every multiplier is at least 1");
  const uint32_t min_symbol = squeezed_frame_min_symbol(channels);
  const size_t threads = std::max<size_t>(pool.thread_count(), 1);
  // A channel past the end of the list counts as unquantised.
  auto multiplier = [&](size_t i) { return i < params.multipliers.size() ? params.multipliers[i] : 1u; };

  // One predictor per channel.
  std::vector<uint32_t> predictors(n);
  if (speed_profile_flag(tier, SpeedFlag::PredictorScoring)) {
    parallel_for_slots(pool, threads, scratch, predictors, threads,
                       [&](size_t i, WorkerScratch& s) { return choose_squeezed_predictor(channels[i], multiplier(i), s); });
  } else {
    for (size_t i = 0; i < n; ++i) {
      // Follows the same rule as the scored choice: the weighted predictor is for unquantised
      // channels only.
      predictors[i] = multiplier(i) <= 1 ? ModularPredictor::Weighted : ModularPredictor::Gradient;
    }
  }

  // Tokens: channel i in context n - 1 - i, the channels joined in order.
  const SqueezeChannelJob job{channels, predictors, gradient_row_kernel(), {}};
  std::vector<std::vector<Token>> per_channel(n);
  // With no contexts given in the job, each channel can be tokenised on its own, as its context
  // depends only on its index.
  parallel_for_slots(pool, threads, scratch, per_channel, threads,
                     [&](size_t i, WorkerScratch& s) { return tokenize_squeeze_channel(job, i, s); });
  std::vector<Token> joined;
  for (const std::vector<Token>& t : per_channel) joined.insert(joined.end(), t.begin(), t.end());
  per_channel = {};
  std::vector<std::vector<Lz77Token>> stream(1);
  // One match search over all channels, so copies may cross from one channel into the next.
  stream[0] = compress_tokens(joined, static_cast<uint32_t>(n), tier, scratch.part<SqueezeMatchTable>().table,
                              scratch);
  joined = {};
  const EntropyCode code = entropy_code_squeeze_streams(
      tier == SpeedTier::ExtraSlow, &stream[0], {}, {}, static_cast<uint32_t>(n), min_symbol,
      speed_profile_flag(tier, SpeedFlag::AnsCoding), false, &pool, scratch);
  check_literals_below_min_symbol(stream, code, min_symbol);

  // The chain tree: one leaf per channel with its predictor and multiplier.
  std::vector<ChannelLeaf> leaves;
  const size_t leaf_count = std::min(params.multipliers.size(), n);
  for (size_t i = 0; i < leaf_count; ++i) leaves.emplace_back(predictors[i], params.multipliers[i]);
  // Lists the leaves from the last channel to the first, the order that the contexts n - 1 - i are
  // based on.
  const std::vector<TreeToken> tree = channel_tree_tokens(leaves);

  write_squeezed_frame_header(params, params.epf_iters, params.epf_sigma, out);
  std::vector<BitWriter> sections(1);
  BitWriter& s = sections[0];
  // For a non-XYB frame this and the next three writes give the bits 1, 0, 0, 1, the same as the
  // value 9 in encode_single_group_squeeze_frame. An XYB frame has its three factors after the
  // first bit.
  write_lf_channel_dequantization(params.non_xyb == 1, s);
  s.write_bits(1, 0);  // no global tree
  s.write_bits(1, 0);  // the stream's own tree
  s.write_bits(1, 1);  // default weighted-predictor parameters
  // The list must name the transforms that were applied to these channels, as a decoder undoes
  // exactly what it reads here.
  if (params.non_xyb == 1 && params.has_rct == 1) {
    write_rct_squeeze_transforms(params.squeeze_steps, s);
  } else {
    s.write_bits(2, 1);  // one transform
    write_squeeze_transform(params.squeeze_steps, s);
  }
  build_and_write_entropy_code(tree.data(), tree.size(), code.view(), min_symbol, scratch, s);
  emit_token_stream(stream[0].data(), stream[0].size(), 0, 0, static_cast<uint32_t>(n), code.view(), min_symbol, s);
  // Fills the last byte, as the table of contents gives the section's size in bytes.
  s.zero_pad_to_byte();
  write_toc_and_sections(sections, out);
  return true;
}

}  // namespace trovex
