#include "frame/quant_field_loop_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "check.h"
#include "cvvdp_arbiter.h"
#include "dct.h"
#include "entropy/estimate.h"
#include "frame/loop_arbiter.h"
#include "frame/quant_field_loop.h"
#include "group.h"
#include "lossless/ma_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t kGroupPixels = 256;
constexpr uint32_t kRounds = 3;
constexpr uint64_t kExaminedPerRound = 300;
constexpr float kMinGain = 1e-7f;

float sum_in_order(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x;
  return s;
}

void copy_rect(const Image3& from, Image3& to, const PixelRect& r) {
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = r.y0; y < r.y1; ++y) {
      std::copy(from.plane(c).row_f32(y) + r.x0, from.plane(c).row_f32(y) + r.x1, to.plane(c).row_f32(y) + r.x0);
    }
  }
}

// The bounding box of the pixels of `area` where a and b differ (empty:
// all zero).
PixelRect changed_rect(const Image3& a, const Image3& b, const PixelRect& area) {
  PixelRect r{area.x1, area.y1, area.x0, area.y0};
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = area.y0; y < area.y1; ++y) {
      const float* pa = a.plane(c).row_f32(y);
      const float* pb = b.plane(c).row_f32(y);
      for (uint64_t x = area.x0; x < area.x1; ++x) {
        if (pa[x] == pb[x]) continue;
        r.x0 = std::min(r.x0, x);
        r.y0 = std::min(r.y0, y);
        r.x1 = std::max(r.x1, x + 1);
        r.y1 = std::max(r.y1, y + 1);
      }
    }
  }
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return PixelRect{};
  return r;
}

bool rect_empty(const PixelRect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// The frame lends its groups' tokens and the cost table that prices them.
bool lends_tokens(const LoopFrameAccess& frame) { return frame.group_token_spans && frame.costs != nullptr; }

// The frame takes the loop's result as the groups' records it writes.
bool hands_over(const LoopFrameAccess& frame) { return frame.output_tokens && frame.output_dc; }

// Group g's record in `state` from the frame's encode of it as it stands.
void take_group_output(const LoopFrameAccess& frame, uint64_t g, WorkerScratch& s, LoopTrialState& state) {
  state.tokens[g] = frame.output_tokens(g, s);
  state.group_dc[g] = frame.output_dc(g);
}

// The frame's AC groups (256-pixel groups in raster order) inside its
// 2048-pixel DC groups (raster order too).
std::vector<LoopAcGroup> frame_ac_groups(const LoopFrameAccess& frame) {
  const uint64_t dc_columns = (frame.xblocks + kDcGroupBlocks - 1) / kDcGroupBlocks;
  const uint64_t per_dc = kDcGroupBlocks / kAcGroupBlocks;
  std::vector<LoopAcGroup> groups;
  groups.reserve(frame.group_count);
  for (uint64_t g = 0; g < frame.group_count; ++g) {
    const uint64_t gx = g % frame.group_columns, gy = g / frame.group_columns;
    groups.push_back({(gy / per_dc) * dc_columns + gx / per_dc, gx % per_dc, gy % per_dc});
  }
  return groups;
}

// Where the pricing of a measured group starts: a block of the group (its
// blocks in raster order) that is a transform's first block in the committed
// encode and in the candidate alike, and the committed bits of the tokens
// before that transform's.
struct PriceStart {
  uint64_t first_block = 0;
  float start = -0.0f;
};

// The frame's group encoder as the rounds' evaluation calls it: group g
// encoded with the frame's current bytes (without `encode`, taken as the
// frame holds it, which is the encode of its current bytes), with its
// tokens and block spans when the frame lends them. With a memo payload and
// the frame's cached encoder, the encode goes through the payload's cache
// (made empty on the first call), which keeps the group's pixels and stamps
// the blocks it encoded; else the group's pixels go into the payload, whose
// per-block generations then mark the blocks whose pixels changed since the
// payload's last encode (the first look at a group leaves its cache
// empty). Without tokens the group's bits are reported as the payload's
// extra bits. Without a payload the pixels are the evaluation's capture.
//
// With `price` (and the frame's cached encoder and pricing), the group is
// only priced: its bits, from the price's first block on and added to the
// price's start, go to the payload's extra bits, and no tokens come back.
GroupEvaluation encode_frame_group(const LoopFrameAccess& frame, bool encode, uint64_t g,
                                   std::optional<LoopMemoPayload>* payload, WorkerScratch& s,
                                   const PriceStart* price = nullptr) {
  const PixelRect r = loop_group_rect(frame, g);
  const uint64_t gw = r.x1 - r.x0, gh = r.y1 - r.y0;
  const bool cached = encode && payload != nullptr && frame.encode_group_memo;
  if (cached) {
    if (!*payload) *payload = new_memo_payload(new_group_memo_state((gw + 7) / 8, (gh + 7) / 8, gw, gh));
    GroupState& state = *(**payload).state;
    ++state.stamp;
    frame.encode_group_memo(g, s, state);
    if (price != nullptr && frame.group_token_price) {
      (*payload)->extra_bits += frame.group_token_price(g, s, price->first_block, price->start, &state);
      return GroupEvaluation();
    }
  } else if (encode) {
    frame.encode_group(g, s);
  }
  GroupEvaluation out;
  float bits = 0.0f;
  if (lends_tokens(frame)) {
    std::pair<LoopGroupTokens, std::vector<BlockSpan>> t = frame.group_token_spans(g, s);
    out.tokens = std::move(t.first);
    out.spans = std::move(t.second);
  } else {
    bits = frame.group_bits(g, s, nullptr);
  }
  if (cached) {
    if (!lends_tokens(frame)) (*payload)->extra_bits += bits;
    return out;
  }
  Image3 pixels = image3_new(gw, gh);
  frame.read_group_pixels(g, pixels);
  if (payload == nullptr) {
    out.recon = std::move(pixels);
    return out;
  }
  record_group_pixels(*payload, pixels);
  if (!lends_tokens(frame)) (*payload)->extra_bits += bits;
  return out;
}

struct RegionTrial {
  RegionStep step;
  uint64_t group = 0;
  std::vector<RegionUndo> undo;
};

// The frame's quantiser bytes as the region steps change them: the frame's
// geometry (its 256-pixel groups in raster order inside 2048-pixel DC
// groups), one record per DC group holding that part of the bytes, and the
// frame's own byte plane, which follows every step and every undo.
struct RegionField {
  LoopGeometry geometry;
  std::vector<LoopDcGroup> dc_groups;
  std::vector<uint8_t>* field = nullptr;

  RegionApplication apply(std::span<const RegionStep> steps) {
    RegionApplication a = apply_region_offsets(steps, geometry, dc_groups);
    follow(a.undo);
    return a;
  }
  void undo(std::span<const RegionUndo> entries) {
    undo_region_offsets(entries, dc_groups);
    follow(entries);
  }
  // The AC group of region r's first block.
  uint64_t group_of(uint64_t r) const {
    const RegionBlocks b = region_blocks(geometry, r);
    return geometry.group_at(b.x0, b.y0);
  }

 private:
  void follow(std::span<const RegionUndo> entries) {
    for (const RegionUndo& e : entries) {
      const LoopDcGroup& dc = dc_groups[e.dc_group];
      const LoopDcPosition& at = geometry.dc_positions[e.dc_group];
      const uint64_t x = kDcGroupBlocks * at.x + e.bx, y = kDcGroupBlocks * at.y + e.by;
      (*field)[y * geometry.bw + x] = dc.quant_field[e.by * dc.quant_stride + e.bx];
    }
  }
};

RegionField region_field(const LoopFrameAccess& frame) {
  const uint64_t bw = frame.xblocks, bh = frame.yblocks;
  const uint64_t dc_columns = (bw + kDcGroupBlocks - 1) / kDcGroupBlocks;
  const uint64_t dc_rows = (bh + kDcGroupBlocks - 1) / kDcGroupBlocks;
  std::vector<LoopDcPosition> positions;
  for (uint64_t y = 0; y < dc_rows; ++y)
    for (uint64_t x = 0; x < dc_columns; ++x) positions.push_back({x, y});
  RegionField f;
  f.geometry = build_loop_geometry(frame.width, frame.height, frame_ac_groups(frame), std::move(positions));
  TROVEX_CHECK(f.geometry.bw == bw && f.geometry.bh == bh, "the loop's frame view covers the frame");
  f.field = frame.quant_field;
  f.dc_groups.resize(f.geometry.dc_positions.size());
  for (uint64_t d = 0; d < f.dc_groups.size(); ++d) {
    const LoopDcPosition& at = f.geometry.dc_positions[d];
    const uint64_t x0 = kDcGroupBlocks * at.x, y0 = kDcGroupBlocks * at.y;
    const uint64_t w = std::min(kDcGroupBlocks, bw - x0), h = std::min(kDcGroupBlocks, bh - y0);
    LoopDcGroup& dc = f.dc_groups[d];
    dc.quant_stride = w;
    dc.quant_field.resize(w * h);
    for (uint64_t y = 0; y < h; ++y)
      std::copy_n(frame.quant_field->data() + (y0 + y) * bw + x0, w, dc.quant_field.data() + y * w);
  }
  return f;
}

// What the loop's stages share: the frame, the leading judge and the
// committed encode (its reconstruction, bits per group, total bits B and the
// leading judge's value V), the base bits b0 and the leading judge's slope.
struct LoopRun {
  const LoopFrameAccess& frame;
  ThreadPool& pool;
  size_t threads;
  WorkerScratch& scratch;
  const std::shared_ptr<const Ssimulacra2Reference>& reference;
  QuantFieldLoopReport& report;

  LoopRun(const LoopFrameAccess& f, ThreadPool& p, size_t t, WorkerScratch& s,
          const std::shared_ptr<const Ssimulacra2Reference>& r, QuantFieldLoopReport& out)
      : frame(f), pool(p), threads(t), scratch(s), reference(r), report(out) {}

  // The committed encode and the candidate the rounds measure, as trial
  // states; their reconstructions are the frame-sized images every stage
  // judges (`committed`, `trial`).
  LoopTrialState committed_state, trial_state;
  // Set when the final pass left every group's record, as the frame writes
  // it, in the committed state.
  bool committed_outputs = false;
  Image3& committed = committed_state.recon;
  Image3& trial = trial_state.recon;
  // The block memo of the groups' encodes, through which the rounds and the
  // tile pass measure their candidates (dropped after them), on the frame's
  // geometry.
  std::optional<BlockMemo> memo;
  const LoopGeometry* geometry = nullptr;
  std::vector<float> committed_bits;
  float bits = 0.0f, value = 0.0f, b0 = 1.0f;
  float lambda = 0.0f;    // the leading judge's slope
  float lambda_s = 0.0f;  // SSIMULACRA2's slope
  // The leading judge: the visible-difference judge when `cv` holds one,
  // else SSIMULACRA2. The visible-difference judge's DC image is the
  // source's block means: the frame's reconstruction already carries its
  // decoded DC, so the judge sees the reconstruction as it is.
  std::optional<Ssimulacra2Judge> ssimulacra2;
  std::optional<CvJudge> cv;
  Image3 cv_dc;
  // The final polish's visible-difference part: the judge's slope on the
  // probes with SSIMULACRA2 leading, and its DC image. Its model (frame-sized)
  // is not kept through the rounds: the polish makes it again from the
  // source, the same model.
  float lambda2 = 0.0f;
  bool secondary_cv = false;
  Image3 secondary_dc;

  float objective(float b, float v) const { return -100.0f * std::log(b / b0) * lambda - v; }
  // Whether a stage measures its groups beside its other work: with
  // SSIMULACRA2 leading, two threads or more and a frame whose metric
  // states keep their maps (so that an update is small).
  bool measures_beside() const {
    return !cv && ssimulacra2 && threads > 1 &&
           ssimulacra2->width() * ssimulacra2->height() <= kSsimulacra2MapsMaxPixels;
  }
  float current() const { return objective(bits, value); }

  struct Checkpoint {
    Ssimulacra2JudgeCheckpoint ssimulacra2;
    CvCheckpoint cv;
    bool updated = false;
  };
  // The leading judge's value of the trial reconstruction, changed inside
  // `rect` (an empty rect: V, nothing kept). A reconstruction the judge
  // refuses is never kept (NaN, or an infinitely bad value); the caller
  // rolls back either way.
  float judge_trial(const PixelRect& rect, Checkpoint& checkpoint) { return judge_trial(trial, rect, checkpoint); }
  // The same with the changed pixels taken from `image` (frame-sized; only
  // its pixels inside `rect` are read).
  float judge_trial(const Image3& image, const PixelRect& rect, Checkpoint& checkpoint) {
    if (rect_empty(rect)) return value;
    if (cv) {
      checkpoint.updated = true;
      return update_judge_region(*cv, image, cv_dc, rect, checkpoint.cv);
    }
    checkpoint.updated = true;
    if (!ssimulacra2_trial_region(*ssimulacra2, image, rect, checkpoint.ssimulacra2))
      return std::numeric_limits<float>::infinity();
    return ssimulacra2->value();
  }
  void roll_back(Checkpoint& checkpoint) {
    if (!checkpoint.updated) return;
    if (cv) {
      rollback_cv_judge(*cv, checkpoint.cv);
    } else {
      ssimulacra2_roll_back(*ssimulacra2, checkpoint.ssimulacra2);
    }
    checkpoint.updated = false;
  }
  // Encodes (or only prices) the listed groups in parallel; out[g] is set
  // for each, and with `block_bits` the bits of their transforms.
  void run_groups(const std::vector<uint64_t>& list, bool encode, std::vector<float>& out, float* block_bits) {
    parallel_for(pool, threads, scratch, list.size(), threads, [&](size_t i, WorkerScratch& s) {
      if (encode) frame.encode_group(list[i], s);
      out[list[i]] = frame.group_bits(list[i], s, block_bits);
    });
  }
  // The bits of the frame as now encoded (its groups' bits `per_group`):
  // the entropy estimate of every group's tokens under the frame's cost
  // table, or the sum of the groups' bits without tokens.
  float frame_bits(const std::vector<float>& per_group) {
    if (!frame.group_tokens || frame.costs == nullptr) return sum_in_order(per_group);
    const uint64_t n = frame.group_count;
    std::vector<std::optional<std::vector<AcTokenStream>>> tokens(n);
    parallel_for(pool, threads, scratch, n, threads,
                 [&](size_t g, WorkerScratch& s) { tokens[g] = frame.group_tokens(g, s); });
    return token_sets_bit_cost(*frame.costs, tokens);
  }
  // Group g's bits in `state`: its tokens' costs under the frame's table
  // (with its extra bits), or without lent tokens the bits its encoder
  // reported.
  float state_group_bits(const LoopTrialState& state, uint64_t g) const {
    return lends_tokens(frame) ? trial_group_bits(*frame.costs, state, g) : state.extra_bits[g];
  }
  // Re-encodes the listed groups into the candidate through the memo: their
  // bits go to trial_bits, and per group the rectangle of the blocks whose
  // pixels changed comes back (all zero: none).
  // With `prices` (one per frame group) and the frame's pricing, the groups
  // that have one are only priced: their bits are the same, and the
  // candidate keeps no tokens of them.
  std::vector<PixelRect> evaluate_candidate(std::span<const uint64_t> groups, std::vector<float>& trial_bits,
                                            const std::vector<std::optional<PriceStart>>* prices = nullptr) {
    return evaluate_candidate(groups, trial_bits, prices, scratch);
  }
  // The same with the scratch of the participant that runs it.
  std::vector<PixelRect> evaluate_candidate(std::span<const uint64_t> groups, std::vector<float>& trial_bits,
                                            const std::vector<std::optional<PriceStart>>* prices,
                                            WorkerScratch& own) {
    const auto price_of = [&](uint64_t g) -> const PriceStart* {
      if (prices == nullptr || !frame.group_token_price || !frame.encode_group_memo || !(*prices)[g]) return nullptr;
      return &*(*prices)[g];
    };
    const GroupEncoder encode = [&](uint64_t g, std::optional<LoopMemoPayload>* payload, WorkerScratch& s) {
      return encode_frame_group(frame, true, g, payload, s, price_of(g));
    };
    run_memo_job_locked(*memo, groups);
    const std::vector<PixelRect> changed =
        evaluate_quant_field_candidate({*geometry, encode, pool, threads, own}, groups, &*memo, trial_state);
    for (size_t i = 0; i < groups.size(); ++i) {
      const uint64_t g = groups[i];
      if (price_of(g) != nullptr) {
        trial_state.tokens[g].reset();
        trial_state.spans[g].clear();
      }
      trial_bits[g] = state_group_bits(trial_state, g);
      report.measured_bits += trial_bits[g];
      if (!rect_empty(changed[i])) report.measured_pixels += (changed[i].x1 - changed[i].x0) * (changed[i].y1 - changed[i].y0);
    }
    return changed;
  }
  // Drops the two states' tokens: the later stages price the frame afresh.
  void drop_state_tokens() {
    for (LoopTrialState* state : {&committed_state, &trial_state}) {
      state->tokens.assign(state->tokens.size(), std::nullopt);
      state->spans.assign(state->spans.size(), {});
    }
  }
  // Weighs group g of the candidate (evaluated, its changed pixels inside
  // `rect`, its bits in trial_bits[g]) against the committed encode: kept
  // when the objective gains more than the minimum (the reference takes
  // the group's pixels, tokens and bits, the judge its value), else the
  // judge rolls back, the candidate takes the reference's view of the group
  // back and the caller undoes its move.
  bool keep_candidate(uint64_t g, const PixelRect& rect, const std::vector<float>& trial_bits) {
    Checkpoint checkpoint;
    const float v = judge_trial(rect, checkpoint);
    const float b = bits + trial_bits[g] - committed_bits[g];
    const std::span<const uint64_t> touched(&g, 1);
    if (objective(b, v) > current() + kMinGain) {
      adopt_group_results(trial_state, committed_state, touched, rect);
      std::swap(committed_state.tokens[g], trial_state.tokens[g]);
      std::swap(committed_state.spans[g], trial_state.spans[g]);
      committed_state.extra_bits[g] = trial_state.extra_bits[g];
      committed_bits[g] = trial_bits[g];
      bits = b;
      value = v;
      return true;
    }
    roll_back(checkpoint);
    adopt_group_results(committed_state, trial_state, touched, rect);
    return false;
  }
  // Brings the committed frame to group g's reconstruction as now encoded
  // (bits trial_bits[g]), whatever the judge says: the judge follows the
  // pixels that changed inside `area`.
  void follow_group(uint64_t g, const PixelRect& area, const std::vector<float>& trial_bits) {
    frame.read_group(g, trial);
    const PixelRect rect = changed_rect(trial, committed, area);
    Checkpoint checkpoint;
    const float v = judge_trial(rect, checkpoint);
    if (!rect_empty(rect)) copy_rect(trial, committed, rect);
    bits += trial_bits[g] - committed_bits[g];
    committed_bits[g] = trial_bits[g];
    value = v;
  }
};

constexpr uint64_t kTileBlocks = 16;
constexpr float kMinScaleGain = 1e-6f;

// The frame's strategy and quantiser bytes, one record per DC group.
std::vector<LoopDcGroup> layout_dc_groups(const LoopFrameAccess& frame, const LoopGeometry& geometry) {
  std::vector<LoopDcGroup> out(geometry.dc_positions.size());
  for (uint64_t d = 0; d < out.size(); ++d) {
    const LoopDcPosition& at = geometry.dc_positions[d];
    const uint64_t x0 = kDcGroupBlocks * at.x, y0 = kDcGroupBlocks * at.y;
    const BlockRect rect{x0, y0, std::min(kDcGroupBlocks, frame.xblocks - x0),
                         std::min(kDcGroupBlocks, frame.yblocks - y0)};
    LoopDcGroup& dc = out[d];
    dc.quant_stride = rect.width;
    dc.quant_field = copy_byte_rect_rows(*frame.quant_field, frame.xblocks, rect);
    dc.strategy.xsize = rect.width;
    dc.strategy.ysize = rect.height;
    dc.strategy.data = copy_byte_rect_rows(frame.strategy->data, frame.strategy->xsize, rect);
  }
  return out;
}

// The tile pass's layout: the frame's strategy and quantiser bytes held per
// DC group, where the layout moves save, change and restore them together
// with the block memo's blocks; the frame's own map and byte plane follow
// every move and every undo.
struct TileLayout {
  const LoopFrameAccess& frame;
  const LoopGeometry& geometry;
  std::vector<LoopDcGroup> dc_groups;
  LayoutContext context;
  LayoutFrameView view;  // the frame's own map and byte plane

  TileLayout(const LoopFrameAccess& f, const LoopGeometry& g, BlockMemo* memo)
      : frame(f),
        geometry(g),
        dc_groups(layout_dc_groups(f, g)),
        context{g, dc_groups, f.distance, memo},
        view{f.strategy, f.quant_field} {}
  // `context` views `dc_groups`.
  TileLayout(const TileLayout&) = delete;
  TileLayout& operator=(const TileLayout&) = delete;

  // Frame block of DC group d's block (x, y).
  uint64_t frame_x(uint64_t d, uint64_t x) const { return kDcGroupBlocks * geometry.dc_positions[d].x + x; }
  uint64_t frame_y(uint64_t d, uint64_t y) const { return kDcGroupBlocks * geometry.dc_positions[d].y + y; }

  // Applies `move` to group g's tile at `tile` (blocks of its DC group).
  GroupUndo apply(uint64_t g, const TileOrigin& tile, std::span<const StrategyPlacement> placements,
                  const TileMove& move) {
    const uint64_t d = geometry.groups[g].dc_group;
    TROVEX_CHECK(layout_rect_is_closed(*frame.strategy, frame_x(d, tile.x) + move.x, frame_y(d, tile.y) + move.y,
                                       move.width, move.height),
                 "a tile move replaces whole transforms only");
    GroupUndo undo = save_tile_state(context, g, tile.x, tile.y, placements);
    follow_layout_rect(context, view, d, {tile.x, tile.y, kTileBlocks, kTileBlocks});
    return undo;
  }
  void restore(GroupUndo undo) {
    const uint64_t d = geometry.groups[undo.group].dc_group;
    const BlockRect rect{undo.x, undo.y, undo.width, undo.height};
    restore_group_state(context, std::move(undo));
    follow_layout_rect(context, view, d, rect);
  }
};

// The tile pass. In every tile slot (up to four 16 x 16 block tiles per
// group) each move is measured on every group it applies to in one parallel
// encode, the judge rolled back after each group; then each group's best
// move is applied for real, encoded, and kept when the objective improves.
// A move is tried only where its rectangle holds whole transforms and its
// blocks cost at most one bit per pixel.
void run_tile_pass(LoopRun& run) {
  const LoopFrameAccess& frame = run.frame;
  if (frame.strategy == nullptr || !frame.tile_pass) return;
  TROVEX_CHECK(frame.strategy->xsize == frame.xblocks && frame.strategy->ysize == frame.yblocks,
               "the loop's layout covers the frame");
  const uint64_t n = frame.group_count;
  TROVEX_CHECK(run.geometry != nullptr && run.geometry->group_count() == n, "the loop's geometry");
  TileLayout layout(frame, *run.geometry, run.memo ? &*run.memo : nullptr);
  const std::vector<std::vector<TileOrigin>> tiles = group_tile_origins(*run.geometry, layout.dc_groups);
  uint64_t slots = 0;
  for (const std::vector<TileOrigin>& t : tiles) slots = std::max<uint64_t>(slots, t.size());
  if (slots == 0) return;

  std::vector<uint64_t> all(n);
  std::iota(all.begin(), all.end(), uint64_t{0});
  std::vector<float> trial_bits(n, 0.0f), block_map(frame.xblocks * frame.yblocks, 0.0f);
  // Groups whose frame encode is a measured move's, not the committed one.
  std::vector<uint8_t> stale(n, 0);
  const auto flush_stale = [&] {
    std::vector<uint64_t> list;
    for (uint64_t g = 0; g < n; ++g)
      if (stale[g]) list.push_back(g);
    run.run_groups(list, true, trial_bits, nullptr);
    std::fill(stale.begin(), stale.end(), 0);
  };
  const std::array<TileMove, 7>& moves = tile_moves();
  std::array<std::vector<StrategyPlacement>, 7> placements;
  std::array<LayoutMove, 7> layout_moves;
  for (size_t m = 0; m < moves.size(); ++m) {
    for (const auto& [px, code, py] : moves[m].placements)
      placements[m].push_back({px, static_cast<uint8_t>(code), py});
    layout_moves[m] = {placements[m], moves[m].x, moves[m].y, moves[m].width, moves[m].height};
  }
  // The moves are measured through the block memo on the frame's encoder.
  const GroupEncoder encode = [&frame](uint64_t g, std::optional<LoopMemoPayload>* payload, WorkerScratch& s) {
    return encode_frame_group(frame, true, g, payload, s);
  };
  const EvaluationContext evaluation{*run.geometry, encode, run.pool, run.threads, run.scratch};
  // Without lent tokens a group's bits are those its encoder reported.
  const TokenCostTable no_costs{};
  const TokenCostTable& costs = frame.costs != nullptr ? *frame.costs : no_costs;
  Ssimulacra2JudgeCheckpoint ssimulacra2_checkpoint;
  CvCheckpoint cv_checkpoint;
  LoopJudgeRef judge;
  if (run.cv) {
    judge.cv = &*run.cv;
    judge.cv_checkpoint = &cv_checkpoint;
    judge.dc_image = &run.cv_dc;
  } else {
    judge.ssimulacra2 = run.ssimulacra2 ? &*run.ssimulacra2 : nullptr;
    judge.ssimulacra2_checkpoint = &ssimulacra2_checkpoint;
  }
  for (uint64_t k = 0; k < slots; ++k) {
    const float objective = run.current();
    std::vector<uint64_t> slot_groups;
    for (uint64_t g = 0; g < n; ++g)
      if (tiles[g].size() > k) slot_groups.push_back(g);
    std::fill(block_map.begin(), block_map.end(), 0.0f);
    run.run_groups(all, false, trial_bits, block_map.data());
    std::vector<std::array<float, 4>> single(n);
    for (auto& v : single) v.fill(-std::numeric_limits<float>::infinity());
    std::vector<std::pair<float, int>> best(n, {objective, -1});

    // Every move on every group it applies to: the four halves on all, each
    // pair of halves where both its halves gain, the whole tile where any
    // half gains.
    ArbitrationContext context{evaluation, layout.context, costs,  run.committed_state, run.trial_state,
                               judge,      run.value,      run.bits, run.b0,              run.lambda,
                               run.committed_bits,         tiles,    k,                   block_map,
                               layout.view};
    for (size_t m = 0; m < moves.size(); ++m) {
      const GroupPredicate passes = [&, m](uint64_t g) {
        const std::array<float, 4>& v = single[g];
        if (m < 4) return true;
        if (m == 4) return v[0] > objective && v[1] > objective;
        if (m == 5) return v[2] > objective && v[3] > objective;
        return v[0] > objective || v[1] > objective || v[2] > objective || v[3] > objective;
      };
      for (const auto& [g, j] : arbitrate_group_change(context, slot_groups, layout_moves[m], passes)) {
        if (m < 4) single[g][m] = j;
        if (j > best[g].first + kMinGain) best[g] = {j, static_cast<int>(m)};
        ++run.report.tile_trials;
        stale[g] = 1;
      }
    }
    run.report.measured_bits += context.measured_bits;
    run.report.measured_pixels += context.measured_pixels;

    // Confirmation of each group's best move, in group order.
    std::vector<uint64_t> confirm;
    std::vector<GroupUndo> undo;
    for (const uint64_t g : slot_groups) {
      if (best[g].second < 0) continue;
      const size_t m = static_cast<size_t>(best[g].second);
      confirm.push_back(g);
      undo.push_back(layout.apply(g, tiles[g][k], placements[m], moves[m]));
      stale[g] = 0;
    }
    const std::vector<PixelRect> changed = run.evaluate_candidate(confirm, trial_bits);
    for (size_t i = 0; i < confirm.size(); ++i) {
      const uint64_t g = confirm[i];
      if (run.keep_candidate(g, changed[i], trial_bits)) {
        ++run.report.tiles_changed;
      } else {
        layout.restore(std::move(undo[i]));
        stale[g] = 1;
      }
    }
    flush_stale();
    TROVEX_CHECK(strategy_map_problem(*frame.strategy).empty(), "the tile pass leaves a complete tiling");
  }
  run.bits = run.frame_bits(run.committed_bits);
}

// The pair-block pass's layout: like the tile pass's, the frame's strategy
// and quantiser bytes held per DC group (with the layouts the selection
// left, in the DC group's blocks), where a candidate's rectangle is saved,
// given a layout and restored together with the memo's blocks; the frame's
// own map and byte plane follow every change and every undo.
struct PairLayout {
  const LoopFrameAccess& frame;
  const LoopGeometry& geometry;
  std::vector<LoopDcGroup> dc_groups;
  LayoutContext context;
  LayoutFrameView view;  // the frame's own map and byte plane

  PairLayout(const LoopFrameAccess& f, const LoopGeometry& g, BlockMemo* memo)
      : frame(f),
        geometry(g),
        dc_groups(pair_dc_groups(f, g)),
        context{g, dc_groups, f.distance, memo},
        view{f.strategy, f.quant_field} {}
  // `context` views `dc_groups`.
  PairLayout(const PairLayout&) = delete;
  PairLayout& operator=(const PairLayout&) = delete;

  GroupUndo apply(uint64_t g, const LayoutCandidate& c, std::span<const StrategyPlacement> placements) {
    GroupUndo undo = save_group_state(context, g, c.x, c.y, c.width, c.height, placements);
    follow_layout_rect(context, view, geometry.groups[g].dc_group, {c.x, c.y, c.width, c.height});
    return undo;
  }
  void restore(GroupUndo undo) {
    const uint64_t d = geometry.groups[undo.group].dc_group;
    const BlockRect rect{undo.x, undo.y, undo.width, undo.height};
    restore_group_state(context, std::move(undo));
    follow_layout_rect(context, view, d, rect);
  }

 private:
  // A layout the selection left is offered only when it tiles its
  // rectangle exactly and the rectangle lies inside one group of the frame:
  // anything else would leave holes, overlaps or a change in a group that
  // is not encoded with it.
  static bool tiles_inside_a_group(const LayoutAlternative& a, const LoopFrameAccess& frame) {
    if (a.width == 0 || a.height == 0 || a.x + a.width > frame.xblocks || a.y + a.height > frame.yblocks) return false;
    if (a.x / kAcGroupBlocks != (a.x + a.width - 1) / kAcGroupBlocks ||
        a.y / kAcGroupBlocks != (a.y + a.height - 1) / kAcGroupBlocks)
      return false;
    std::vector<uint8_t> covered(a.width * a.height, 0);
    for (const auto& [px, code, py] : a.placements) {
      if (code >= STRATEGY_COUNT) return false;
      const uint64_t cx = STRATEGY_COVERED_X[code], cy = STRATEGY_COVERED_Y[code];
      if (px + cx > a.width || py + cy > a.height) return false;
      for (uint64_t y = py; y < py + cy; ++y)
        for (uint64_t x = px; x < px + cx; ++x)
          if (covered[y * a.width + x]++ != 0) return false;
    }
    return std::all_of(covered.begin(), covered.end(), [](uint8_t c) { return c == 1; });
  }
  static std::vector<LoopDcGroup> pair_dc_groups(const LoopFrameAccess& frame, const LoopGeometry& geometry) {
    std::vector<LoopDcGroup> out = layout_dc_groups(frame, geometry);
    if (frame.alternatives == nullptr) return out;
    for (const LayoutAlternative& a : *frame.alternatives) {
      if (!tiles_inside_a_group(a, frame)) continue;
      const uint64_t d = geometry.groups[geometry.group_at(a.x, a.y)].dc_group;
      const LoopDcPosition& at = geometry.dc_positions[d];
      LayoutCandidate c{std::vector<StrategyPlacement>{}, a.x - kDcGroupBlocks * at.x, a.y - kDcGroupBlocks * at.y,
                        a.width, a.height};
      for (const auto& [px, code, py] : a.placements) c.placements->push_back({px, static_cast<uint8_t>(code), py});
      out[d].decisions.push_back(std::move(c));
    }
    return out;
  }
};

bool placement_order(const StrategyPlacement& a, const StrategyPlacement& b) {
  if (a.strategy != b.strategy) return a.strategy < b.strategy;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

// The transforms inside the candidate's rectangle of the DC group's map,
// sorted by (strategy, x, y) and relative to the rectangle; nothing when
// the rectangle is empty or a transform crosses its border (its layout
// cannot change without cutting that transform).
std::optional<std::vector<StrategyPlacement>> current_placements(const LoopDcGroup& dc, const LayoutCandidate& c) {
  if (c.width == 0 || c.height == 0 || c.x + c.width > dc.width() || c.y + c.height > dc.height()) return std::nullopt;
  std::vector<StrategyPlacement> out;
  uint64_t covered = 0;
  for (uint64_t by = c.y; by < c.y + c.height; ++by)
    for (uint64_t bx = c.x; bx < c.x + c.width; ++bx) {
      if (!dc.strategy.is_first(bx, by)) continue;
      const uint8_t s = dc.strategy.code_at(bx, by);
      const uint64_t cx = STRATEGY_COVERED_X[s], cy = STRATEGY_COVERED_Y[s];
      if (bx - c.x + cx > c.width || by - c.y + cy > c.height) return std::nullopt;
      covered += cx * cy;
      out.push_back({bx - c.x, s, by - c.y});
    }
  if (covered != c.width * c.height) return std::nullopt;
  std::stable_sort(out.begin(), out.end(), placement_order);
  return out;
}

// The pair-block pass. Every group has its list of candidate rectangles:
// the 2 x 2 block rectangles on the even grid, then shifted by one block
// across, down and both (never across a group's 8-block lines), then the
// layouts the selection left inside it. Candidate k of every group is
// decided at once: each group's options are the small layouts the frame
// uses (four 8 x 8, one 16 x 16, two 8 x 16, two 16 x 8), or a recorded
// layout's own, other than what its rectangle holds; option j is applied
// to every group that has it and measured in one evaluation through the
// memo, each group against the committed frame (the judge rolled back at
// once), and undone. Then every group's best option is applied again,
// evaluated, and kept or undone on its own objective, in group order.
void run_pair_pass(LoopRun& run) {
  const LoopFrameAccess& frame = run.frame;
  if (frame.strategy == nullptr || !frame.pair_pass || !run.memo) return;
  TROVEX_CHECK(frame.strategy->xsize == frame.xblocks && frame.strategy->ysize == frame.yblocks,
               "the loop's layout covers the frame");
  const uint64_t n = frame.group_count;
  TROVEX_CHECK(run.geometry != nullptr && run.geometry->group_count() == n, "the loop's geometry");
  PairLayout layout(frame, *run.geometry, &*run.memo);
  std::vector<std::vector<StrategyPlacement>> layouts;
  for (const std::vector<std::array<uint64_t, 3>>& l : pair_block_layouts(*frame.strategy)) {
    layouts.emplace_back();
    for (const auto& [px, code, py] : l) layouts.back().push_back({px, static_cast<uint8_t>(code), py});
  }
  std::array<bool, 24> present{};
  for (const uint8_t byte : frame.strategy->data)
    if ((byte & 1) != 0 && (byte >> 1) < present.size()) present[byte >> 1] = true;
  const std::vector<std::vector<LayoutCandidate>> candidates =
      collect_layout_candidates(*run.geometry, layout.dc_groups, expand_allowed_strategies(present));
  uint64_t n_cand = 0;
  for (const std::vector<LayoutCandidate>& c : candidates) n_cand = std::max<uint64_t>(n_cand, c.size());
  if (n_cand == 0) return;

  // The committed groups' tokens the earlier stages let go, from the frame
  // (which holds the committed encode).
  if (lends_tokens(frame))
    parallel_for(run.pool, run.threads, run.scratch, n, run.threads, [&](size_t g, WorkerScratch& s) {
      if (run.committed_state.tokens[g]) return;
      std::pair<LoopGroupTokens, std::vector<BlockSpan>> t = frame.group_token_spans(g, s);
      run.committed_state.tokens[g] = std::move(t.first);
      run.committed_state.spans[g] = std::move(t.second);
    });
  run.trial_state = derive_loop_trial_state(n, run.committed_state);
  run.committed_bits = lends_tokens(frame) ? group_bits_list(*frame.costs, run.committed_state, 0, n)
                                           : run.committed_state.extra_bits;
  std::vector<float> trial_bits(n, 0.0f);
  // Groups whose frame encode is a measured option's, not the committed one.
  std::vector<uint8_t> stale(n, 0);
  std::vector<std::vector<const std::vector<StrategyPlacement>*>> options(n);
  // An option changes only its rectangle's transforms and, through their
  // counts, the transforms after them: the committed tokens before the
  // rectangle's first transform are the option's too, and its bits start
  // from their sum. Per group the committed sums before each transform's
  // tokens, made again when a group keeps a change.
  std::vector<std::vector<float>> span_sums(n);
  std::vector<uint8_t> sums_made(n, 0);
  const auto price_start = [&](uint64_t g, const LayoutCandidate& c) {
    PriceStart p;
    const std::optional<LoopGroupTokens>& tokens = run.committed_state.tokens[g];
    const std::vector<BlockSpan>& spans = run.committed_state.spans[g];
    if (!lends_tokens(frame) || !tokens || tokens->empty() || spans.empty()) return p;
    if (!sums_made[g]) {
      std::vector<float>& sums = span_sums[g];
      sums.assign(spans.size(), 0.0f);
      float bits = -0.0f;
      size_t i = 0, next = 0;
      (*tokens)[0].view().for_each([&](uint32_t context, uint32_t value) {
        while (next < spans.size() && spans[next].first_token <= i) sums[next++] = bits;
        bits += token_cost_lookup(*frame.costs, context, value);
        ++i;
      });
      while (next < spans.size()) sums[next++] = bits;
      sums_made[g] = 1;
    }
    const LoopAcGroup& ac = run.geometry->groups[g];
    const uint64_t ox = kAcGroupBlocks * ac.x, oy = kAcGroupBlocks * ac.y;
    const PixelRect r = loop_group_rect(frame, g);
    const uint64_t bw = (r.x1 - r.x0 + 7) / 8;
    if (c.x < ox || c.y < oy) return p;
    const uint64_t first = (c.y - oy) * bw + (c.x - ox);
    for (size_t i = 0; i < spans.size(); ++i) {
      if (spans[i].bx < ox || spans[i].by < oy) continue;
      if ((spans[i].by - oy) * bw + (spans[i].bx - ox) != first) continue;
      p.first_block = first;
      p.start = span_sums[g][i];
      break;
    }
    return p;
  };
  // The groups of an option are measured beside the next option's step,
  // each from the pixels its own step held in one of two frame-sized
  // images.
  const bool side_by_side = run.measures_beside();
  std::array<Image3, 2> held_pixels;
  if (side_by_side)
    for (Image3& image : held_pixels) image = image3_new(run.trial.xsize(), run.trial.ysize());
  // The leading judge's values of the changes inside `rects` of `image`,
  // the judge rolled back at once (through one checkpoint, which may take
  // up its record again for the same group's next option).
  LoopRun::Checkpoint checkpoint;
  const auto measure_all = [&](const std::vector<PixelRect>& rects, const Image3& image) {
    std::vector<float> values(rects.size());
    for (size_t i = 0; i < rects.size(); ++i) {
      values[i] = run.judge_trial(image, rects[i], checkpoint);
      run.roll_back(checkpoint);
    }
    return values;
  };
  std::vector<std::optional<PriceStart>> prices(n);
  for (uint64_t k = 0; k < n_cand; ++k) {
    uint64_t n_opt = 0;
    for (uint64_t g = 0; g < n; ++g) {
      options[g].clear();
      prices[g].reset();
      if (candidates[g].size() <= k) continue;
      const LayoutCandidate& c = candidates[g][k];
      const std::optional<std::vector<StrategyPlacement>> current =
          current_placements(layout.dc_groups[run.geometry->groups[g].dc_group], c);
      if (!current) continue;
      if (c.placements) {
        if (!same_placements(*current, *c.placements)) options[g].push_back(&*c.placements);
      } else {
        for (const std::vector<StrategyPlacement>& l : layouts)
          if (!same_placements(*current, l)) options[g].push_back(&l);
      }
      if (!options[g].empty()) prices[g] = price_start(g, c);
      n_opt = std::max<uint64_t>(n_opt, options[g].size());
    }
    if (n_opt == 0) continue;
    std::vector<std::pair<float, int>> best(n, {run.current(), -1});
    // Option j's step: applied to every group that has it, evaluated (its
    // bits and changed rectangles kept), the groups' pixels that changed
    // measured at once or, with `held`, copied there to be measured later,
    // then the groups taken back to the committed pixels and the option
    // undone.
    struct Measured {
      std::vector<uint64_t> listed;
      std::vector<PixelRect> changed;
      std::vector<float> bits, values;
      int j = 0;
    };
    const auto step = [&](uint64_t j, Image3* held, WorkerScratch& own) {
      Measured m;
      m.j = static_cast<int>(j);
      std::vector<GroupUndo> undo;
      for (uint64_t g = 0; g < n; ++g) {
        if (options[g].size() <= j) continue;
        m.listed.push_back(g);
        undo.push_back(layout.apply(g, candidates[g][k], *options[g][j]));
      }
      run.trial_state.cost_flag = 1;
      m.changed = run.evaluate_candidate(m.listed, trial_bits, &prices, own);
      run.trial_state.cost_flag = 0;
      for (const uint64_t g : m.listed) m.bits.push_back(trial_bits[g]);
      if (held == nullptr) {
        m.values = measure_all(m.changed, run.trial);
      } else {
        for (const PixelRect& r : m.changed)
          if (!rect_empty(r)) copy_rect(run.trial, *held, r);
      }
      for (size_t i = 0; i < m.listed.size(); ++i) {
        const uint64_t g = m.listed[i];
        adopt_group_rect(run.committed_state, run.trial_state, g, m.changed[i]);
        stale[g] = 1;
        ++run.report.pair_trials;
      }
      for (GroupUndo& u : undo) layout.restore(std::move(u));
      return m;
    };
    // Each group's best option so far, the options in order.
    const auto settle = [&](const Measured& m, const std::vector<float>& values) {
      for (size_t i = 0; i < m.listed.size(); ++i) {
        const uint64_t g = m.listed[i];
        const float objective = run.objective(run.bits + m.bits[i] - run.committed_bits[g], values[i]);
        if (objective > best[g].first + kMinGain) best[g] = {objective, m.j};
      }
    };
    if (!side_by_side) {
      for (uint64_t j = 0; j < n_opt; ++j) {
        const Measured m = step(j, nullptr, run.scratch);
        settle(m, m.values);
      }
    } else {
      // The measures of option j - 1 run beside option j's step, from the
      // pixels its step held (in the other of the two images).
      std::optional<Measured> pending;
      for (uint64_t j = 0; j <= n_opt; ++j) {
        std::optional<Measured> next;
        std::vector<float> values;
        Image3& held = held_pixels[j % 2];
        if (!pending) {
          if (j < n_opt) next = step(j, &held, run.scratch);
        } else if (j == n_opt) {
          values = measure_all(pending->changed, held_pixels[(j + 1) % 2]);
        } else {
          parallel_for(run.pool, run.threads, run.scratch, 2, 2, [&](size_t t, WorkerScratch& own) {
            if (t == 0) {
              values = measure_all(pending->changed, held_pixels[(j + 1) % 2]);
            } else {
              next = step(j, &held, own);
            }
          });
        }
        if (pending) settle(*pending, values);
        pending = std::move(next);
      }
    }

    // Confirmation of each group's best option, in group order.
    std::vector<uint64_t> confirm;
    std::vector<GroupUndo> undo;
    for (uint64_t g = 0; g < n; ++g) {
      if (best[g].second < 0) continue;
      confirm.push_back(g);
      undo.push_back(layout.apply(g, candidates[g][k], *options[g][static_cast<size_t>(best[g].second)]));
    }
    const std::vector<PixelRect> changed = run.evaluate_candidate(confirm, trial_bits);
    for (size_t i = 0; i < confirm.size(); ++i) {
      const uint64_t g = confirm[i];
      if (run.keep_candidate(g, changed[i], trial_bits)) {
        ++run.report.pairs_changed;
        stale[g] = 0;
        sums_made[g] = 0;
      } else {
        layout.restore(std::move(undo[i]));
        stale[g] = 1;
      }
    }
  }
  // The groups whose last encode was a measured or rejected option are
  // encoded once more with their committed bytes, which gives the
  // committed encode again.
  std::vector<uint64_t> restore;
  for (uint64_t g = 0; g < n; ++g)
    if (stale[g]) restore.push_back(g);
  const std::vector<PixelRect> back = run.evaluate_candidate(restore, trial_bits);
  for (const PixelRect& r : back) TROVEX_CHECK(rect_empty(r), "a group's encode is a function of its bytes");
  TROVEX_CHECK(strategy_map_problem(*frame.strategy).empty(), "the pair-block pass leaves a complete tiling");
  run.bits = lends_tokens(frame) ? token_sets_bit_cost(*frame.costs, run.committed_state.tokens)
                                 : run.frame_bits(run.committed_bits);
}

// The scale search: the X scale, then the B scale, each first one step up
// then one step down, a direction going on while a whole-frame encode at
// the next pair improves the objective by more than 1e-6 and stopping at
// the first that does not, at the bounds or at a pair already measured. The
// frame ends at the best pair.
void run_scale_search(LoopRun& run) {
  const LoopFrameAccess& frame = run.frame;
  if (!frame.set_qm_scales) return;
  const uint64_t n = frame.group_count;
  std::vector<uint64_t> all(n);
  std::iota(all.begin(), all.end(), uint64_t{0});
  int32_t a = static_cast<int32_t>(frame.x_qm_scale);
  int32_t b = std::clamp(static_cast<int32_t>(frame.b_qm_scale), 2, 7);
  std::pair<int32_t, int32_t> at{a, b};  // the scales the frame is encoded with
  std::vector<std::pair<int32_t, int32_t>> visited{{a, b}};
  float best = run.current();
  std::vector<float> fresh_bits(n, 0.0f);
  Image3 fresh = image3_new(frame.width, frame.height);
  // Each candidate is scored whole by the leading judge (a score its metric
  // cannot give is no gain).
  const auto score = [&](const Image3& image) {
    return run.cv ? cv_frame_score(*run.cv, image, run.cv_dc) : ssimulacra2_frame_score(run.reference, image);
  };
  for (int axis = 0; axis < 2; ++axis) {
    for (const int32_t step : {1, -1}) {
      for (;;) {
        const std::pair<int32_t, int32_t> next = axis == 0 ? std::pair{a + step, b} : std::pair{a, b + step};
        if (next.first < 1 || next.first > 7 || next.second < 2 || next.second > 7) break;
        if (std::find(visited.begin(), visited.end(), next) != visited.end()) break;
        visited.push_back(next);
        frame.set_qm_scales(static_cast<uint32_t>(next.first), static_cast<uint32_t>(next.second));
        at = next;
        run.run_groups(all, true, fresh_bits, nullptr);
        for (uint64_t g = 0; g < n; ++g) frame.read_group(g, fresh);
        const float total = run.frame_bits(fresh_bits);
        const float d = score(fresh);
        const float j = run.objective(total, d);
        ++run.report.scale_trials;
        if (!(j > best + kMinScaleGain)) break;
        best = j;
        a = next.first;
        b = next.second;
        run.committed_bits = fresh_bits;
        run.bits = total;
        run.value = d;
        std::swap(run.committed, fresh);
      }
    }
  }
  if (at != std::pair{a, b}) {
    frame.set_qm_scales(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    run.run_groups(all, true, fresh_bits, nullptr);
  }
  run.report.x_qm_scale = static_cast<uint32_t>(a);
  run.report.b_qm_scale = static_cast<uint32_t>(b);
}

// The final pass: jobs of consecutive groups, each job building its own
// arbiter from the reconstruction the earlier stages left and lending it to
// every encode of its groups. The arbiters carry this encode's own stamp;
// nothing outside the encode counts the passes.
void run_polish_pass(LoopRun& run) {
  const LoopFrameAccess& frame = run.frame;
  // With the visible-difference judge leading, the frame is not polished.
  if (!frame.polish_group || frame.cv_judge_primary || !frame.secondary_cv_judge) return;
  const uint64_t n = frame.group_count;
  const float weight = 100.0f * run.lambda_s / run.bits;
  if (!(std::isfinite(weight) && weight > 0.0f)) return;
  // The visible-difference judge confirms each polish step when its slope
  // on the probes is usable; every job builds its own judge from the
  // shared model.
  const float cv_weight = 100.0f * run.lambda2 / run.bits;
  // The loop's own judges are done: their frame-sized state goes before the
  // model and the jobs' judges are built.
  run.cv.reset();
  run.ssimulacra2.reset();
  // The heaps still hold what the rounds' memo and records freed; on a large
  // frame that goes back to the system before the polish's frame-sized
  // buffers are made beside it.
  return_free_memory(frame.width * frame.height);
  std::shared_ptr<const CvReferenceModel> cv_model;
  if (run.secondary_cv && std::isfinite(cv_weight) && cv_weight > 0.0f) cv_model = cv_reference_model(*frame.source);
  run.report.polish_cv = cv_model != nullptr;
  const uint64_t jobs = polish_job_count(frame.width, frame.height, n);
  const uint64_t chunk = (n + jobs - 1) / jobs;
  const uint64_t stamp = ++run.report.polish_stamp;
  // The jobs build their arbiters one at a time: a build passes through
  // scratch of its own beside the arbiter it makes, which the jobs then run
  // side by side without. An arbiter is the same whenever
  // it is built, so the order of the builds changes nothing. Nothing reads
  // the committed reconstruction after the builds: the last one takes it.
  // Where the jobs together cover at most two megapixels, the builds' scratch
  // is small and they run side by side, each from a copy of the
  // reconstruction (one at a time, the job built last starts its polish only
  // after the builds of all the others).
  const bool side_by_side = jobs > 1 && jobs * frame.width * frame.height <= (uint64_t{1} << 21);
  std::mutex building;
  uint64_t built = 0;
  parallel_for(run.pool, run.threads, run.scratch, jobs, run.threads, [&](size_t job, WorkerScratch& s) {
    std::unique_ptr<PerceptualArbiter> arbiter;
    const Image3* dc = cv_model ? &run.secondary_dc : nullptr;
    if (side_by_side) {
      arbiter =
          build_perceptual_arbiter(run.reference, run.committed, *frame.source, dc, cv_model, cv_weight, weight, stamp);
    } else {
      const std::lock_guard<std::mutex> hold(building);
      arbiter = ++built == jobs ? build_perceptual_arbiter(run.reference, std::move(run.committed), *frame.source, dc,
                                                           cv_model, cv_weight, weight, stamp)
                                : build_perceptual_arbiter(run.reference, run.committed, *frame.source, dc, cv_model,
                                                           cv_weight, weight, stamp);
    }
    for (uint64_t g = job * chunk; g < std::min(n, (job + 1) * chunk); ++g) frame.polish_group(g, s, *arbiter);
  });
  if (side_by_side) run.committed = Image3();
  run.report.polish_jobs = jobs;
  if (hands_over(frame) && frame.output_priced_first && frame.group_tokens && lends_tokens(frame)) {
    // The polished groups' records, as the frame writes them, are the
    // committed state; their first streams are the tokens the frame's bits
    // are priced from. The two frame-sized reconstructions are read no
    // more: they go before the records are made.
    run.trial_state = LoopTrialState();
    LoopTrialState& state = run.committed_state;
    state.recon = Image3();
    state.tokens.assign(n, std::nullopt);
    state.group_dc.assign(n, std::nullopt);
    parallel_for(run.pool, run.threads, run.scratch, n, run.threads, [&](size_t g, WorkerScratch& s) {
      take_group_output(frame, g, s, state);
      run.committed_bits[g] = group_token_bits(*frame.costs, state, g);
    });
    run.bits = token_sets_bit_cost(*frame.costs, state.tokens);
    run.committed_outputs = true;
    return;
  }
  std::vector<uint64_t> all(n);
  std::iota(all.begin(), all.end(), uint64_t{0});
  run.run_groups(all, false, run.committed_bits, nullptr);
  run.bits = run.frame_bits(run.committed_bits);
}

// The loop's result: every group of the accepted encode as the frame writes
// it, from the records the final pass left or, without them, from the
// frame's encode as it stands (at every way out of the loop the frame holds
// the accepted encode).
std::vector<LoopGroupOutput> commit_frame_groups(const LoopFrameAccess& frame, ThreadPool& pool, size_t threads,
                                                 WorkerScratch& scratch, std::optional<LoopTrialState>& handed) {
  const uint64_t n = frame.group_count;
  LoopTrialState state;
  if (handed) {
    state = std::move(*handed);
    handed.reset();
  } else {
    state.tokens.resize(n);
    state.group_dc.resize(n);
    parallel_for(pool, threads, scratch, n, threads,
                 [&](size_t g, WorkerScratch& s) { take_group_output(frame, g, s, state); });
  }
  return commit_quant_field(frame_ac_groups(frame), std::move(state));
}

}  // namespace

uint64_t polish_job_count(uint64_t width, uint64_t height, uint64_t groups) {
  const uint64_t p = 256 * width * height;
  uint64_t jobs = p > (uint64_t{1} << 30) ? 1 : std::min<uint64_t>(8, (uint64_t{1} << 30) / std::max<uint64_t>(p, 1));
  return std::max<uint64_t>(1, std::min(jobs, groups));
}

const std::array<TileMove, 7>& tile_moves() {
  // Codes: 19 = 128 x 128, 20 = 64 wide x 128 high, 21 = 128 wide x 64 high.
  static const std::array<TileMove, 7> moves = {
      TileMove{{{0, 20, 0}}, 0, 0, 8, 16},           TileMove{{{8, 20, 0}}, 8, 0, 8, 16},
      TileMove{{{0, 21, 0}}, 0, 0, 16, 8},           TileMove{{{0, 21, 8}}, 0, 8, 16, 8},
      TileMove{{{0, 20, 0}, {8, 20, 0}}, 0, 0, 16, 16}, TileMove{{{0, 21, 0}, {0, 21, 8}}, 0, 0, 16, 16},
      TileMove{{{0, 19, 0}}, 0, 0, 16, 16}};
  return moves;
}

std::vector<std::vector<std::array<uint64_t, 3>>> pair_block_layouts(const AcStrategyMap& map) {
  std::array<bool, 24> present{};
  for (const uint8_t byte : map.data)
    if ((byte & 1) != 0 && (byte >> 1) < present.size()) present[byte >> 1] = true;
  const std::array<bool, 24> allowed = expand_allowed_strategies(present);
  // Codes: 0 = 8 x 8, 1 = 8 wide x 16 high, 2 = 16 wide x 8 high, 3 = 16 x 16.
  std::vector<std::vector<std::array<uint64_t, 3>>> out = {{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}}};
  if (allowed[3]) out.push_back({{0, 3, 0}});
  if (allowed[1]) out.push_back({{0, 1, 0}, {1, 1, 0}});
  if (allowed[2]) out.push_back({{0, 2, 0}, {0, 2, 1}});
  return out;
}

PixelRect loop_group_rect(const LoopFrameAccess& frame, uint64_t g) {
  const uint64_t x0 = (g % frame.group_columns) * kGroupPixels, y0 = (g / frame.group_columns) * kGroupPixels;
  return PixelRect{x0, y0, std::min(x0 + kGroupPixels, frame.width), std::min(y0 + kGroupPixels, frame.height)};
}

namespace {

// The loop's stages; `handed` takes the committed state when the final pass
// left the groups' records in it.
QuantFieldLoopReport refine_quant_field(const LoopFrameAccess& frame, ThreadPool& pool, size_t threads,
                                        WorkerScratch& scratch, std::optional<LoopTrialState>& handed) {
  QuantFieldLoopReport report;
  const uint64_t bw = frame.xblocks, bh = frame.yblocks;
  if (bw < 4 || bh < 4) return report;
  TROVEX_CHECK(frame.quant_field != nullptr && frame.quant_field->size() == bw * bh && frame.source != nullptr &&
                   frame.source->xsize() == frame.width && frame.source->ysize() == frame.height &&
                   frame.read_group_pixels,
               "the loop's frame view covers the frame");
  const std::shared_ptr<const Ssimulacra2Reference> reference = prepare_ssimulacra2_reference(*frame.source);
  if (!reference) return report;
  const uint64_t n = frame.group_count;

  // Encodes (or only prices) the listed groups in parallel; bits[g] is set
  // for each, and with `block_bits` the bits of their transforms.
  const auto run_groups = [&](const std::vector<uint64_t>& list, bool encode, std::vector<float>& bits,
                              float* block_bits) {
    parallel_for(pool, threads, scratch, list.size(), threads, [&](size_t i, WorkerScratch& s) {
      if (encode) frame.encode_group(list[i], s);
      bits[list[i]] = frame.group_bits(list[i], s, block_bits);
    });
  };
  std::vector<uint64_t> all(n);
  std::iota(all.begin(), all.end(), uint64_t{0});
  const auto read_all = [&](Image3& out) {
    for (uint64_t g = 0; g < n; ++g) frame.read_group(g, out);
  };
  // The 4 x 4 block regions and the quantiser bytes their steps change.
  RegionField regions_field = region_field(frame);
  const LoopGeometry& geometry = regions_field.geometry;
  const uint64_t rw = geometry.regions_per_row;
  const uint64_t regions = geometry.region_count();
  LoopRun run(frame, pool, threads, scratch, reference, report);
  // The first encode: its bits, per group and per transform, and its judge
  // value and error map.
  run.committed_bits.assign(n, 0.0f);
  std::vector<float>& committed_bits = run.committed_bits;
  std::vector<float> base_blocks(bw * bh, 0.0f), up_blocks(bw * bh, 0.0f);
  // With the groups' tokens and block spans lent, the frame is priced from
  // them: a group's bits are its tokens' costs, a transform's bits those of
  // its span, the frame's bits the entropy estimate of every group's tokens.
  const bool token_priced = frame.group_token_spans && frame.costs != nullptr;
  // Encodes the listed groups (with `encode`) and takes their tokens and
  // spans into `state`, their bits into per_group.
  const auto encode_priced = [&](const std::vector<uint64_t>& list, bool encode, LoopTrialState& state,
                                 std::vector<float>& per_group) {
    parallel_for(pool, threads, scratch, list.size(), threads, [&](size_t i, WorkerScratch& s) {
      const uint64_t g = list[i];
      if (encode) frame.encode_group(g, s);
      std::pair<LoopGroupTokens, std::vector<BlockSpan>> t = frame.group_token_spans(g, s);
      state.tokens[g] = std::move(t.first);
      state.spans[g] = std::move(t.second);
      per_group[g] = group_token_bits(*frame.costs, state, g);
    });
  };
  // Bits of the groups' tokens only (no pixels).
  const auto token_state = [&]() {
    LoopTrialState state;
    state.tokens.resize(n);
    state.spans.resize(n);
    return state;
  };
  // Prices every group as now encoded (encoding them first with `encode`):
  // the groups' bits, and the frame's bits returned; `blocks` takes each
  // transform's bits at its first block. With tokens, `state` keeps them.
  const auto price_all = [&](bool encode, std::vector<float>& per_group, std::vector<float>& blocks,
                             LoopTrialState& state) {
    if (!token_priced) {
      run_groups(all, encode, per_group, blocks.data());
      return run.frame_bits(per_group);
    }
    encode_priced(all, encode, state, per_group);
    blocks = update_group_bit_costs(geometry, *frame.costs, state);
    return token_sets_bit_cost(*frame.costs, state.tokens);
  };
  float b0;
  {
    LoopTrialState base_tokens = token_state();
    b0 = price_all(false, committed_bits, base_blocks, base_tokens);
  }
  run.b0 = run.bits = b0;
  report.base_bits = report.bits = b0;
  // Nothing to price: the first encode is the loop's result as it stands.
  if (!(b0 > 0.0f)) {
    report.result = true;
    return report;
  }
  run.committed_state = new_loop_trial_state(frame.width, frame.height, n);
  Image3& committed = run.committed;
  read_all(committed);
  // A first encode that the metric refuses (a sample that is not finite) is
  // not refined: the loop declines and the frame keeps it.
  run.ssimulacra2 = try_new_ssimulacra2_judge_state(reference, committed);
  if (!run.ssimulacra2) return report;
  report.result = true;
  const float d0 = run.ssimulacra2->value();
  // Each region's share of the first encode's error; the frame-sized map is
  // dropped at once.
  std::vector<double> region_error(regions, 0.0);
  {
    const std::vector<float> error_map = run.ssimulacra2->state->error_map();
    for (uint64_t y = 0; y < frame.height; ++y) {
      for (uint64_t x = 0; x < frame.width; ++x) region_error[x / 32 + rw * (y / 32)] += error_map[y * frame.width + x];
    }
  }
  // The probes score whole frames and never read the judge's frame-sized
  // state: it goes before them and is made again from the same encode (the
  // probes leave `committed` as it is) once they are done and SSIMULACRA2
  // leads, so that it never stands beside the probes' own images and scores.
  run.ssimulacra2.reset();

  // The visible-difference judge, when its metric can model the source:
  // leading when the frame asks for it, else (at the slowest tier) measured
  // on the probes for its slope only. The probes take whole-frame scores;
  // a leading judge's incremental state (frame-sized, like the scores' own)
  // is made only once its slope proves usable, so that the two never
  // coexist. Like the SSIMULACRA2 reference it runs on the calling thread
  // alone: the pool's workers already hold the rest of the encode's thread
  // budget.
  std::optional<CvJudge> cv;
  if (frame.cv_judge_primary || frame.secondary_cv_judge) cv = prepare_cv_judge(*frame.source);
  Image3 cv_dc;
  if (cv) cv_dc = image3_clone(cv->reference_means);
  const float cv0 = cv ? cv_frame_score(*cv, committed, cv_dc) : 0.0f;

  // The slope. Upward: every byte one step up, the rate and distortion it
  // moves; downward: the regions of every other group one step down. After
  // each, the first encode is restored (the encode is a function of the
  // bytes).
  std::vector<RegionStep> up_steps(regions);
  for (uint64_t r = 0; r < regions; ++r) up_steps[r] = {r, 1};
  RegionApplication step = regions_field.apply(up_steps);
  std::vector<float> probe_bits(n, 0.0f);
  float bits_up;
  {
    LoopTrialState up_tokens = token_state();
    bits_up = price_all(true, probe_bits, up_blocks, up_tokens);
  }
  Image3 probe = image3_new(frame.width, frame.height);
  read_all(probe);
  const float d_up = ssimulacra2_frame_score(reference, probe);
  const float cv_up = cv ? cv_frame_score(*cv, probe, cv_dc) : 0.0f;
  const float rate_up = 100.0f * std::log(bits_up / b0);
  regions_field.undo(step.undo);
  run_groups(all, true, probe_bits, nullptr);
  if (rate_up < 0.001f) return report;
  std::vector<uint64_t> half;
  for (uint64_t g = 0; g < n; g += 2) half.push_back(g);
  std::vector<RegionStep> down_steps;
  RegionCursor region_cursor{0, regions};
  while (const std::optional<RegionStep> s = next_group_region_proposal(region_cursor, geometry, half))
    down_steps.push_back(*s);
  step = regions_field.apply(down_steps);
  probe_bits = committed_bits;
  run_groups(half, true, probe_bits, nullptr);
  copy_rect(committed, probe, PixelRect{0, 0, frame.width, frame.height});
  for (uint64_t g : half) frame.read_group(g, probe);
  const float d_half = ssimulacra2_frame_score(reference, probe);
  const float cv_half = cv ? cv_frame_score(*cv, probe, cv_dc) : 0.0f;
  probe = Image3();
  const float rate_half = -100.0f * std::log(run.frame_bits(probe_bits) / b0);
  regions_field.undo(step.undo);
  step = RegionApplication();
  run_groups(half, true, probe_bits, nullptr);
  const float s1 = (d0 - d_up) / rate_up;
  const float s2 = rate_half > 0.001f ? (d_half - d0) / rate_half : s1;
  const float lambda = 0.425f * (s1 + s2);
  if (!(std::isfinite(lambda) && lambda > 0.0f)) return report;
  report.ran = true;
  report.lambda = lambda;
  run.lambda_s = run.lambda = lambda;
  run.value = d0;
  // The visible-difference judge's slope, measured on the same probes. A
  // leading judge whose slope is not a positive number gives the lead to
  // SSIMULACRA2; with SSIMULACRA2 leading the slope only weighs the final
  // polish.
  if (cv) {
    const float c1 = (cv0 - cv_up) / rate_up;
    const float c2 = rate_half > 0.001f ? (cv_half - cv0) / rate_half : c1;
    const float cv_lambda = 0.425f * (c1 + c2);
    if (frame.cv_judge_primary) {
      if (std::isfinite(cv_lambda) && cv_lambda > 0.0f) {
        evaluate_cvvdp_judge(*cv, committed, cv_dc);
        run.lambda = report.cv_lambda = cv_lambda;
        run.value = cv->score();
        run.cv = std::move(cv);
        run.cv_dc = std::move(cv_dc);
        // SSIMULACRA2 only ranks the regions below; its state goes.
        run.ssimulacra2.reset();
      }
    } else {
      run.lambda2 = report.secondary_lambda = cv_lambda;
      run.secondary_cv = true;
      run.secondary_dc = std::move(cv_dc);
    }
    cv.reset();
  }
  if (!run.cv) {
    run.ssimulacra2 = try_new_ssimulacra2_judge_state(reference, committed);
    TROVEX_CHECK(run.ssimulacra2.has_value(), "the judge takes the first encode again");
  }

  // The proposals: each region's expected gain from one step up, its rate
  // share priced at SSIMULACRA2's slope plus its share of the error the
  // step removes; the best 30 % of the regions, best first.
  double error_total = 0.0;
  for (double e : region_error) error_total += e;
  if (error_total <= 0.0) return report;
  const std::vector<float> up_sums = region_bit_sums(geometry, up_blocks);
  const std::vector<float> base_sums = region_bit_sums(geometry, base_blocks);
  // The net step of every region so far, the steps kept and those rejected.
  std::vector<int8_t> offsets(regions, 0);
  std::vector<RegionStep> accepted_steps;
  TriedSteps tried;
  std::vector<RegionProposal> proposals;
  for (uint64_t r = 0; r < regions; ++r) {
    const float share = static_cast<float>(region_error[r] / error_total);
    const float gain = (-100.0f * (up_sums[r] - base_sums[r]) / b0) * lambda + share * (d0 - d_up);
    if (gain > kMinGain && offsets[r] < 2) proposals.push_back({r, gain, 1});
  }
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const RegionProposal& a, const RegionProposal& b) { return a.gain > b.gain; });
  const uint64_t keep = std::max<uint64_t>(1, static_cast<uint64_t>(0.3f * static_cast<float>(regions)));
  if (proposals.size() > keep) proposals.resize(keep);

  // The rounds measure candidates through the block memo: every group's
  // encode as the probes left it (the first encode's) goes into the memo
  // and the reference (its tokens, taken once more here so that no two
  // token sets of the whole frame are held at once; its pixels already
  // there), and the candidate starts as a copy of the reference. A trial
  // re-encodes its group into the candidate, and the judge re-scores only
  // the blocks whose pixels changed.
  run.memo.emplace(n);
  run.geometry = &geometry;
  const GroupEncoder held = [&frame](uint64_t g, std::optional<LoopMemoPayload>* payload, WorkerScratch& s) {
    return encode_frame_group(frame, false, g, payload, s);
  };
  evaluate_quant_field_candidate({geometry, held, pool, threads, scratch}, all, &*run.memo, run.committed_state);
  // The groups' bits are their tokens' costs (a frame that lends tokens
  // reports no bits beside them).
  committed_bits =
      token_priced ? group_token_bits_list(*frame.costs, run.committed_state, 0, n) : run.committed_state.extra_bits;
  run.trial_state = derive_loop_trial_state(n, run.committed_state);

  // Round 0 takes the list as it stands, the later rounds the proposals
  // neither kept nor rejected yet. A round examines at most 300 of them and
  // tries at most 12 of any group.
  std::vector<float> trial_bits(n, 0.0f);
  for (uint32_t round = 0; round < kRounds; ++round) {
    std::vector<RegionProposal> allowed;
    if (round == 0) {
      allowed = proposals;
    } else {
      ProposalCursor cursor{proposals};
      while (const std::optional<RegionProposal> p = next_allowed_proposal(cursor, offsets, accepted_steps, tried))
        allowed.push_back(*p);
    }
    std::vector<RegionStep> candidates;
    {
      ProposalCursor cursor{allowed};
      uint64_t remaining = kExaminedPerRound;
      std::vector<uint32_t> per_group(n, 0);
      while (const std::optional<RegionStep> c = next_capped_proposal(cursor, remaining, per_group, geometry))
        candidates.push_back(*c);
    }
    if (candidates.empty()) break;
    ++report.rounds;
    bool accepted_any = false;
    while (!candidates.empty()) {
      // One trial per group; a second trial of a group waits for the next
      // batch and is decided against what the first left.
      std::vector<RegionTrial> batch;
      std::vector<RegionStep> deferred;
      std::vector<uint64_t> touched;
      std::vector<uint8_t> in_batch(n, 0);
      for (const RegionStep& c : candidates) {
        const uint64_t g = regions_field.group_of(c.region);
        if (in_batch[g]) {
          deferred.push_back(c);
          continue;
        }
        RegionApplication a = regions_field.apply(std::span<const RegionStep>(&c, 1));
        // A region lies inside one group (32 blocks hold eight regions).
        TROVEX_CHECK(a.touched.size() == 1 && a.touched[0] == g, "a region inside one group");
        in_batch[g] = 1;
        touched.push_back(g);
        batch.push_back({c, g, std::move(a.undo)});
      }
      const std::vector<PixelRect> changed = run.evaluate_candidate(touched, trial_bits);
      std::vector<uint64_t> restore;
      for (size_t i = 0; i < batch.size(); ++i) {
        const RegionTrial& t = batch[i];
        const uint64_t g = t.group;
        ++report.trials;
        if (run.keep_candidate(g, changed[i], trial_bits)) {
          accepted_any = true;
          ++report.accepted;
          offsets[t.step.region] = static_cast<int8_t>(offsets[t.step.region] + t.step.step);
          accepted_steps.push_back(t.step);
        } else {
          tried.insert(t.step);
          regions_field.undo(t.undo);
          restore.push_back(g);
        }
      }
      // Rejected groups are encoded again from their restored bytes, which
      // brings the frame and the memo back to the reference's encode (the
      // candidate already holds its pixels: nothing changes there).
      run.evaluate_candidate(restore, trial_bits);
      candidates = std::move(deferred);
    }
    run.bits = token_priced ? token_sets_bit_cost(*frame.costs, run.committed_state.tokens) : run.frame_bits(committed_bits);
    if (!accepted_any) break;
  }

  run.drop_state_tokens();

  // The layout and the matrix scales, against the state the rounds left;
  // the stages after the tile pass judge the two reconstructions only.
  run_tile_pass(run);
  run_pair_pass(run);
  run.drop_state_tokens();
  for (uint64_t g = 0; g < n; ++g) {
    run.memo->with_slot(g, [&](std::optional<LoopMemoPayload>& payload) {
      if (!payload) return;
      report.memo_reused += payload->state->reused_transforms;
      report.memo_encoded += payload->state->encoded_transforms;
      report.memo_kept += payload->state->kept_transforms;
      report.price_kept += payload->state->priced_kept;
    });
  }
  run.memo.reset();
  // The candidate and SSIMULACRA2's incremental state are read no more: the
  // scale search scores whole frames against the committed reconstruction,
  // and the polish builds its own judges.
  run.trial_state = LoopTrialState();
  run.ssimulacra2.reset();
  report.cv_judge = run.cv.has_value();
  if (!run.cv) report.cv_lambda = 0.0f;
  if (run.cv) report.cv_score = run.value;
  if (!run.cv) report.ssimulacra2_value = run.value;
  run_scale_search(run);
  if (run.cv) report.cv_score = run.value;
  if (!run.cv) report.ssimulacra2_value = run.value;
  run_polish_pass(run);
  report.bits = run.bits;
  if (run.committed_outputs) handed = std::move(run.committed_state);
  return report;
}

}  // namespace

QuantFieldLoopReport run_quant_field_loop(const LoopFrameAccess& frame, ThreadPool& pool, size_t threads,
                                          WorkerScratch& scratch) {
  std::optional<LoopTrialState> handed;
  QuantFieldLoopReport report = refine_quant_field(frame, pool, threads, scratch, handed);
  if (report.result && hands_over(frame)) {
    report.outputs = commit_frame_groups(frame, pool, threads, scratch, handed);
    report.output_groups = report.outputs.size();
  }
  return report;
}

}  // namespace trovex
