// The driver of the quant-field loop on a frame's own group encoder: after
// the frame's final quantisation it measures the frame's rate-distortion
// slope (all bytes one step up, half the groups one step down), ranks the
// 4 x 4 block regions by the gain a step up promises (rate share at the
// slope, error share from SSIMULACRA2's error map), then raises the best
// regions' quantiser bytes by one, re-quantises only the group a step
// touches, prices the group's tokens with the frame's cost table, asks the
// leading perceptual judge how the reconstruction changed, and keeps a step
// only when the objective
//   J = -100 ln(B / b0) lambda - V
// (B the current bits, b0 the bits of the first encode, V the leading
// judge's value, lambda that judge's slope, which the probe measures) gains
// more than 1e-7. The whole-frame bits (b0, the probes, and B after every
// round and pass) are the entropy estimate of all groups' tokens under the
// frame's cost table; within a round a step moves B by its group's token
// costs.
//
// The rounds and the layout passes hold the committed encode and the candidate
// as two trial states and encode a candidate's groups through the per-group
// block memo: the frame's group encoder takes every transform whose cache
// keys still hold from it and encodes only the others, whose blocks it
// stamps; the judge re-scores only the stamped blocks whose pixels changed,
// a kept candidate is adopted into the committed state, a rejected one
// adopted back.
//
// One judge leads: SSIMULACRA2, or the colour-aware visible-difference judge
// when the frame asks for it (`cv_judge_primary`) and its metric can model
// the source with a positive slope; the rounds, the layout passes and the
// scale search then steer by that judge's value and slope. Otherwise, at the
// slowest tier, the visible-difference judge is measured on the probes only,
// for its slope, which weighs its part in the final polish. When the leading
// visible-difference judge's metric fails during the loop, SSIMULACRA2 takes
// over from the committed encode. When the SSIMULACRA2 metric refuses the
// first encode the loop declines (the frame keeps it), and a step whose
// reconstruction the leading judge refuses is not taken.
//
// After the rounds, with the same judge and objective, the tile pass tries
// the large transforms (two 64 x 128 halves, two 128 x 64 halves, one
// 128 x 128) in every 128 x 128 pixel tile of a group, the pair-block pass
// offers every 2 x 2 block rectangle the frame's other small layouts (four
// 8 x 8, one 16 x 16, two 8 x 16, two 16 x 8) and then each layout the
// selection left to it (its alternatives) to that layout's rectangle, one
// candidate rectangle of every group at a time, each group's best layout
// kept or undone on its own measure, and the scale search walks
// the frame's two quant-matrix scales one step at a time, each candidate a
// whole-frame encode. Last, every group is encoded once more with its
// levels polished one step at a time under a perceptual arbiter whose bit
// weights are the loop's slopes (the visible-difference judge confirms each
// step when its probe slope is usable; with that judge leading there is no
// polish); a job of consecutive groups shares one arbiter, so the outcome
// depends on the frame's size, never on the thread count.
//
// The frame lends its state through LoopFrameAccess; when the driver
// returns, the frame's levels, reconstruction, quantiser bytes, layout and
// matrix scales hold the accepted encode of every group, and (when the frame
// lends its output hooks) the report holds every group's tokens and DC as the
// frame writes them. All decisions are taken in one fixed order
// on the calling thread, so the outcome never depends on the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "ac_strategy/selection.h"
#include "frame/metadata.h"
#include "image.h"
#include "cvvdp_arbiter.h"
#include "entropy/token_stream.h"
#include "frame/loop_group_map.h"
#include "ssimulacra2_judge.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;
struct PerceptualArbiter;
struct TokenCostTable;

struct LoopFrameAccess {
  uint64_t width = 0, height = 0;    // pixels
  uint64_t xblocks = 0, yblocks = 0;  // 8x8 blocks
  uint64_t group_columns = 0;         // 256-pixel groups per row, raster order
  uint64_t group_count = 0;
  std::vector<uint8_t>* quant_field = nullptr;  // one byte per block, row-major
  const Image3* source = nullptr;               // XYB the reconstruction is judged against, width x height
  // Re-quantises group g with the current quantiser bytes; its levels and
  // reconstruction replace the group's. Any worker may run it for distinct
  // groups at once.
  std::function<void(uint64_t g, WorkerScratch& scratch)> encode_group;
  // The same through the loop's cache of the group (`memo`, as the block
  // memo holds it, its stamp already advanced): each transform whose keys
  // hold is taken from the cache, the others are encoded and go into it,
  // their blocks stamped and their pixels kept there. Without it the memo
  // learns which blocks changed from the group's pixels.
  std::function<void(uint64_t g, WorkerScratch& scratch, GroupState& memo)> encode_group_memo;
  // The bits of group g's tokens as last encoded, under the frame's costs;
  // with `block_bits` (one value per frame block) also each transform's
  // bits, at its first block (the group's other blocks are left alone).
  std::function<float(uint64_t g, WorkerScratch& scratch, float* block_bits)> group_bits;
  // Copies group g's reconstructed pixels into `out` (width x height).
  std::function<void(uint64_t g, Image3& out)> read_group;
  // The same into a group-sized `out` (the group's pixel size, its origin
  // the group's top-left pixel): the rounds' block memo keeps each group's
  // pixels this way.
  std::function<void(uint64_t g, Image3& out)> read_group_pixels;
  // The first-pass tokens of group g as last encoded, and the frame's cost
  // table: with both, the frame's bits are the entropy estimate of every
  // group's tokens; without them (a frame of no codestream), the sum of
  // group_bits.
  std::function<std::vector<AcTokenStream>(uint64_t g, WorkerScratch& scratch)> group_tokens;
  const TokenCostTable* costs = nullptr;
  // The same tokens with each transform's first token (a span at its first
  // block, placed inside its 2048-pixel DC group): with them and the cost
  // table, the probe prices the regions from the tokens; without them, from
  // group_bits' per-transform bits.
  std::function<std::pair<std::vector<AcTokenStream>, std::vector<BlockSpan>>(uint64_t g, WorkerScratch& scratch)>
      group_token_spans;
  // The bits of group g's first-pass tokens as last encoded, under the
  // frame's costs, added one by one in token order to `start`, from the
  // first token of the transform whose first block is `first_block` (the
  // group's blocks in raster order; 0: every token). The tokens before it
  // are those of the transforms before it, whose sum `start` holds: a
  // transform's tokens follow only from it and the transforms before it.
  // With `memo` (the group's cache, which has just encoded it), the costs
  // of the channels whose levels and count context the memo's pricing
  // record holds come from that record; the sum is the same.
  std::function<float(uint64_t g, WorkerScratch& scratch, uint64_t first_block, float start, GroupState* memo)>
      group_token_price;

  // The tile pass: the frame's layout, which encode_group follows, changed
  // in place (it stays a complete tiling); nothing without it.
  AcStrategyMap* strategy = nullptr;
  bool tile_pass = false;
  // The pair-block pass: the small layouts of 2 x 2 block rectangles and
  // the selection's alternatives, measured through the block memo.
  bool pair_pass = false;
  // The layouts the selection left to the pair-block pass (frame blocks);
  // each is offered to its rectangle as its one other layout.
  const std::vector<LayoutAlternative>* alternatives = nullptr;
  float distance = 1.0f;  // merges the quantiser bytes of a placed transform
  // The scale search: the frame's matrix scales (X, B) as it starts and the
  // setter encode_group follows; nothing without the setter.
  std::function<void(uint32_t x_qm_scale, uint32_t b_qm_scale)> set_qm_scales;
  uint32_t x_qm_scale = 2, b_qm_scale = 2;
  // The final pass: encodes group g again with every transform's levels
  // polished under the arbiter, which holds the frame's reconstruction as
  // the pass has left it so far; nothing without it.
  std::function<void(uint64_t g, WorkerScratch& scratch, PerceptualArbiter& arbiter)> polish_group;
  // The visible-difference judge leads (else SSIMULACRA2 does).
  bool cv_judge_primary = false;
  // With SSIMULACRA2 leading: the visible-difference judge's slope is
  // measured on the probes for the final polish.
  bool secondary_cv_judge = false;

  // The loop's result in the form the frame writes a group: group g's
  // tokens made from its levels as last encoded, one stream per pass of the
  // frame and then one per order set the frame will price beside its own
  // (in their order), and its quantised DC (the group's blocks, row-major).
  // With both, the loop hands every group over this way and the frame
  // writes them as they stand. `output_priced_first`: the first stream is
  // the one group_tokens gives, so the final pass prices the handed-over
  // tokens instead of tokenising its groups again.
  std::function<LoopGroupTokens(uint64_t g, WorkerScratch& scratch)> output_tokens;
  std::function<GroupDc(uint64_t g)> output_dc;
  bool output_priced_first = false;
};

struct QuantFieldLoopReport {
  // The loop handed the frame its encode (the first one or a refined one);
  // false when it declined, which leaves the frame to go on as without it.
  bool result = false;
  bool ran = false;       // the probe found a usable slope
  uint32_t rounds = 0;
  uint64_t trials = 0;
  uint64_t accepted = 0;
  // The block memo's transforms: taken from the cache, and encoded.
  uint64_t memo_reused = 0, memo_encoded = 0;
  // Of the reused transforms, those the frame's arrays already held.
  uint64_t memo_kept = 0;
  // The pair pass's pricing: transform channels whose token costs came
  // from the memo's record of an earlier pricing.
  uint64_t price_kept = 0;
  // What the rounds and the tile pass measured through the memo: every
  // measured group's bits, summed, and the pixels of the rectangles that
  // changed (the same whether or not the memo's cache takes part).
  double measured_bits = 0.0;
  uint64_t measured_pixels = 0;
  float lambda = 0.0f;
  float base_bits = 0.0f, bits = 0.0f;
  // The tile pass: groups measured with a move, and tiles changed.
  uint64_t tile_trials = 0, tiles_changed = 0;
  // The pair-block pass: rectangles measured with a layout, and changed.
  uint64_t pair_trials = 0, pairs_changed = 0;
  // The scale search: whole-frame encodes, and the scales it left.
  uint32_t scale_trials = 0;
  uint32_t x_qm_scale = 0, b_qm_scale = 0;
  // The final pass: its jobs (each with its own arbiter) and the encode's
  // stamp the arbiters carried.
  uint64_t polish_jobs = 0;
  uint64_t polish_stamp = 0;
  // Whether the visible-difference judge confirmed the polish steps.
  bool polish_cv = false;
  // The visible-difference judge: whether it led the loop to its end, its
  // slope and its score of the accepted encode before the polish (10 - JOD).
  bool cv_judge = false;
  float cv_lambda = 0.0f;
  float cv_score = 0.0f;
  // Its slope on the probes when SSIMULACRA2 led (0 when not measured).
  float secondary_lambda = 0.0f;
  // 100 - the SSIMULACRA2 score of the accepted encode (with SSIMULACRA2
  // leading).
  float ssimulacra2_value = 0.0f;
  // With a result and the frame's output hooks: every group of the accepted
  // encode, in group order, as the frame writes it.
  std::vector<LoopGroupOutput> outputs;
  uint64_t output_groups = 0;  // the groups handed over so
};

// The final pass's job count for a w x h frame of n groups: up to 8, fewer
// as the frame grows (each job holds frame-sized judge state), one from
// 2^22 pixels, never more than the groups.
uint64_t polish_job_count(uint64_t width, uint64_t height, uint64_t groups);

// A move of the tile pass: transforms placed in a 16 x 16 block tile
// ({x, code, y} relative to the tile) over its rectangle {x, y, w, h}.
struct TileMove {
  std::vector<std::array<uint64_t, 3>> placements;
  uint64_t x = 0, y = 0, width = 16, height = 16;
};
// The seven moves in the order they are tried: the four halves (64 x 128
// left and right, 128 x 64 top and bottom), the two pairs of halves, the
// whole 128 x 128 tile.
const std::array<TileMove, 7>& tile_moves();

// The small layouts a 2 x 2 block rectangle may take in a frame with this
// layout, each as placements {x, code, y} relative to the rectangle: four
// 8 x 8 always; one 16 x 16, two 8 x 16 and two 16 x 8 where the frame
// already uses that shape or its transposed twin.
std::vector<std::vector<std::array<uint64_t, 3>>> pair_block_layouts(const AcStrategyMap& map);

// The pixel rectangle of group g: 256 x 256 at its raster position, clipped.
PixelRect loop_group_rect(const LoopFrameAccess& frame, uint64_t g);

// Refines the frame's quantiser bytes; frames under 4 blocks on a side, or
// too small for the metric, are left alone (no result).
QuantFieldLoopReport run_quant_field_loop(const LoopFrameAccess& frame, ThreadPool& pool, size_t threads,
                                          WorkerScratch& scratch);

}  // namespace trovex
