// The parts of the loop's group map that reach into the group encoder's
// cache: the memo payloads and the evaluation that folds re-encoded groups
// into a trial state.
#include <algorithm>
#include <cstring>

#include "check.h"
#include "frame/loop_group_map.h"
#include "group.h"
#include "thread_pool.h"

namespace trovex {
namespace {

// Plus and minus zero compare equal, so a block whose only change is the sign of a zero keeps its
// old bytes.
bool differs(float a, float b) { return !(a == b); }  // NaN on either side differs

}  // namespace

void GroupStateDeleter::operator()(GroupState* state) const { delete state; }

LoopMemoPayload new_memo_payload(GroupState state) {
  LoopMemoPayload p;
  p.state.reset(new GroupState(std::move(state)));
  return p;
}

// Compares the new pixels with the stored copy block by block and stamps the blocks that changed;
// sync_pixels later reads these stamps to find what a trial still lacks. An empty slot first gets
// a payload sized to the image, rounded up to whole blocks: a width of 20 gives (20 + 7) / 8 = 3.
void record_group_pixels(std::optional<LoopMemoPayload>& payload, const Image3& pixels) {
  const uint64_t gw = pixels.xsize(), gh = pixels.ysize();
  if (!payload) payload = new_memo_payload(new_group_memo_state((gw + 7) / 8, (gh + 7) / 8, gw, gh));
  GroupState& state = *payload->state;
  // The block loop divides by width_blocks, so zero must be ruled out here.
  TROVEX_CHECK(state.pixel_width == gw && state.pixel_height == gh && state.width_blocks > 0,
               "a group's pixels keep their size");
  // The counter rises on each call, even when no pixel changed; a block takes the new value only
  // if it changed.
  ++state.stamp;
  for (uint64_t k = 0; k < state.stamps.size(); ++k) {
    const uint64_t x0 = 8 * (k % state.width_blocks), y0 = 8 * (k / state.width_blocks);
    const uint64_t x1 = std::min(gw, x0 + 8), y1 = std::min(gh, y0 + 8);
    // At stamp 1 there is nothing earlier to compare with, so the comparison is skipped and the
    // block is stored as it comes.
    bool changed = state.stamp == 1;
    for (size_t c = 0; c < 3 && !changed; ++c) {
      for (uint64_t y = y0; y < y1 && !changed; ++y) {
        const float* a = pixels.plane(c).row_f32(y);
        const float* b = state.pixels[c].data() + y * state.pixel_stride[c];
        for (uint64_t x = x0; x < x1; ++x) {
          if (differs(a[x], b[x])) {
            changed = true;
            break;
          }
        }
      }
    }
    if (!changed) continue;
    state.stamps[k] = state.stamp;
    forget_frame_copy(state, {k % state.width_blocks, k / state.width_blocks, 1, 1});
    for (size_t c = 0; c < 3; ++c)
      for (uint64_t y = y0; y < y1; ++y)
        std::memcpy(state.pixels[c].data() + y * state.pixel_stride[c] + x0, pixels.plane(c).row_f32(y) + x0,
                    4 * (x1 - x0));
  }
}

// Encodes the listed groups in parallel, then folds the results into the trial one after another
// in list order, and returns one rectangle per list entry. With a memo the pixels come from the
// group's payload and the rectangle bounds the blocks that differed; without one the whole
// captured reconstruction is copied.
std::vector<PixelRect> evaluate_quant_field_candidate(const EvaluationContext& context,
                                                      std::span<const uint64_t> groups, BlockMemo* memo,
                                                      LoopTrialState& trial) {
  struct Result {
    GroupEvaluation evaluation;
    float extra = 0.0f;
    PixelRect rect;
  };
  std::vector<std::optional<Result>> results(groups.size());
  const uint8_t cost_flag = trial.cost_flag;
  const uint64_t fw = trial.recon.xsize(), fh = trial.recon.ysize();
  // The blocks of the group's payload stamped after the trial's generation
  // whose pixels differ from the trial's go into it; their rectangle (empty:
  // none) comes back. Each group writes only its own pixels and generation.
  const auto sync_pixels = [&](uint64_t g, const GroupState& s) {
    const uint64_t ox = 8 * context.geometry.origin_x(g), oy = 8 * context.geometry.origin_y(g);
    PixelRect rect;
    const uint32_t synced = trial.synced_generation[g];
    bool any = false;
    const uint64_t per_row = std::max<uint64_t>(s.width_blocks, 1);
    // Clips to the image without unsigned wrap-around: fw = 300 and ox = 256 leave at most 44
    // columns, and an origin past the edge leaves 0, which skips the group's blocks.
    const uint64_t gw = std::min<uint64_t>(s.pixel_width, fw - std::min(fw, ox));
    const uint64_t gh = std::min<uint64_t>(s.pixel_height, fh - std::min(fh, oy));
    for (uint64_t k = 0; k < s.stamps.size(); ++k) {
      // Blocks stamped at or before the last sync are not compared again, so the trial's pixels
      // must still be what that sync left.
      if (!(s.stamps[k] > synced)) continue;
      const uint64_t x0 = 8 * (k % per_row), y0 = 8 * (k / per_row);
      const uint64_t x1 = std::min(gw, x0 + 8), y1 = std::min(gh, y0 + 8);
      if (x0 >= x1 || y0 >= y1) continue;
      bool changed = false;
      for (size_t c = 0; c < 3 && !changed; ++c)
        for (uint64_t y = y0; y < y1 && !changed; ++y) {
          const float* a = s.pixels[c].data() + y * s.pixel_stride[c];
          const float* b = trial.recon.plane(c).row_f32(oy + y) + ox;
          for (uint64_t x = x0; x < x1; ++x)
            if (differs(a[x], b[x])) {
              changed = true;
              break;
            }
        }
      if (!changed) continue;
      for (size_t c = 0; c < 3; ++c)
        for (uint64_t y = y0; y < y1; ++y)
          std::memcpy(trial.recon.plane(c).row_f32(oy + y) + ox + x0, s.pixels[c].data() + y * s.pixel_stride[c] + x0,
                      4 * (x1 - x0));
      const PixelRect b{ox + x0, oy + y0, ox + x1, oy + y1};
      // The first changed block starts the rectangle and later ones stretch it, so it may also
      // cover unchanged blocks in between.
      rect = any ? PixelRect{std::min(rect.x0, b.x0), std::min(rect.y0, b.y0), std::max(rect.x1, b.x1),
                             std::max(rect.y1, b.y1)}
                 : b;
      any = true;
    }
    // Set even when no block differed, so the next sync skips the blocks compared here.
    trial.synced_generation[g] = s.stamp;
    return rect;
  };
  // Through the memo, each group's pixels are taken into the trial in the
  // group's own task when no group is listed twice (else one after another,
  // in list order).
  bool distinct = true;
  if (memo != nullptr) {
    std::vector<uint64_t> sorted(groups.begin(), groups.end());
    std::sort(sorted.begin(), sorted.end());
    // Sorting brings repeats together: 5, 2, 5 becomes 2, 5, 5 and distinct is false. Two tasks
    // for one group could otherwise write the same pixels and generation at once.
    distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    // Checked before the tasks start, because sync_pixels indexes the trial by group inside them.
    for (const uint64_t g : groups) TROVEX_CHECK(g < trial.tokens.size(), "loop group index");
  }
  parallel_for(context.pool, context.threads, context.scratch, groups.size(), groups.size(),
               [&](size_t i, WorkerScratch& scratch) {
                 const uint64_t g = groups[i];
                 Result r;
                 if (memo != nullptr) {
                   memo->with_slot(g, [&](std::optional<LoopMemoPayload>& payload) {
                     if (payload) {
                       // The flag is lent to the payload for this encode and set back to 0
                       // afterwards; clearing extra_bits keeps an earlier candidate's count from
                       // being read as this one's.
                       payload->cost_flag = cost_flag;
                       payload->extra_bits = 0.0;
                     }
                     r.evaluation = context.encode(g, &payload, scratch);
                     if (payload) {
                       r.extra = static_cast<float>(payload->extra_bits);
                       payload->cost_flag = 0;
                     }
                     if (distinct) {
                       TROVEX_CHECK(payload.has_value(), "memo filled by the evaluation");
                       r.rect = sync_pixels(g, *payload->state);
                     }
                   });
                 } else {
                   r.evaluation = context.encode(g, nullptr, scratch);
                   TROVEX_CHECK(r.evaluation.recon.xsize() != 0, "recon capture");
                 }
                 results[i] = std::move(r);
               });

  std::vector<PixelRect> out;
  out.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    TROVEX_CHECK(results[i].has_value(), "round task");
    const uint64_t g = groups[i];
    TROVEX_CHECK(g < trial.tokens.size(), "loop group index");
    Result& r = *results[i];
    trial.extra_bits[g] = r.extra;
    trial.tokens[g] = std::move(r.evaluation.tokens);
    trial.group_dc[g] = std::move(r.evaluation.group_dc);
    trial.spans[g] = std::move(r.evaluation.spans);
    const uint64_t ox = 8 * context.geometry.origin_x(g), oy = 8 * context.geometry.origin_y(g);
    PixelRect rect;
    if (memo != nullptr) {
      if (distinct) {
        rect = r.rect;
      } else {
        // Runs after the last task has finished. For a repeated group the first entry takes the
        // changes and advances the generation, so a second entry finds nothing newer and returns
        // an empty rectangle.
        memo->with_slot(g, [&](std::optional<LoopMemoPayload>& payload) {
          TROVEX_CHECK(payload.has_value(), "memo filled by the evaluation");
          rect = sync_pixels(g, *payload->state);
        });
      }
    } else {
      const Image3& capture = r.evaluation.recon;
      const uint64_t gw = std::min<uint64_t>(capture.xsize(), fw - std::min(fw, ox));
      const uint64_t gh = std::min<uint64_t>(capture.ysize(), fh - std::min(fh, oy));
      for (size_t c = 0; c < 3; ++c)
        for (uint64_t y = 0; y < gh; ++y)
          std::memcpy(trial.recon.plane(c).row_f32(oy + y) + ox, capture.plane(c).row_f32(y), 4 * gw);
      rect = {ox, oy, ox + gw, oy + gh};
    }
    out.push_back(rect);
  }
  return out;
}

// Compacts the token spans of the listed groups that have a payload and passes over empty slots.
void run_memo_job_locked(BlockMemo& memo, std::span<const uint64_t> groups) {
  for (const uint64_t g : groups)
    memo.with_slot(g, [](std::optional<LoopMemoPayload>& payload) {
      if (payload) compact_group_token_spans(*payload->state);
    });
}

}  // namespace trovex
