// The lossy settings of an encode for tests that code frames on their own:
// the record an encode builds (build_lossy_settings from the options, then
// the colour mode's tuning), and a frame's plan carrying it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "encoder_options.h"
#include "frame/vardct.h"
#include "lossy_settings.h"

namespace test_tools {

// The record of an encode with `options` of `pixels` pixels at `distance`,
// in the colour mode `mode`. Its pool has one thread: the frames run on the
// pools their callers give them.
inline std::unique_ptr<trovex::LossySettings> encode_record(trovex::EncoderOptions options, uint64_t pixels,
                                                            float distance, uint8_t mode = 0) {
  options.num_threads = 1;
  const float d = std::max(distance, 0.05f);
  std::unique_ptr<trovex::LossySettings> record = trovex::build_lossy_settings(options, pixels, d);
  trovex::apply_mode_tuning(*record, mode, d);
  return record;
}

// The same at `tier`, the other options at their defaults but the judge.
inline std::unique_ptr<trovex::LossySettings> encode_record(trovex::SpeedTier tier, uint64_t pixels, float distance,
                                                            bool cv_judge_primary = false) {
  trovex::EncoderOptions options = trovex::encoder_options_default();
  options.speed_tier = tier;
  options.cv_judge_primary = cv_judge_primary;
  return encode_record(options, pixels, distance);
}

// A frame's plan with the encode's record: the given plan's fields (null:
// an empty plan) and, unless that plan carries a record already, the one an
// encode of the frame's pixels at `distance` and `tier` builds, with the
// judge the plan asks for.
struct PlanWithRecord {
  std::unique_ptr<trovex::LossySettings> record;
  trovex::VardctFramePlan plan;
};
inline PlanWithRecord plan_with_record(const trovex::VardctFramePlan* plan, trovex::SpeedTier tier,
                                       const trovex::XybPlanes& xyb, float distance) {
  PlanWithRecord out;
  if (plan != nullptr) out.plan = *plan;
  if (out.plan.lossy == nullptr) {
    out.record = encode_record(tier, xyb.width * xyb.height, distance, out.plan.cv_judge_primary);
    out.plan.lossy = out.record.get();
  }
  return out;
}

}  // namespace test_tools
