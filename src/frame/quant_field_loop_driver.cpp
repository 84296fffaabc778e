#include "frame/quant_field_loop_driver.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "check.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t kGroupPixels = 256;
constexpr uint64_t kRegionBlocks = 4;
constexpr uint32_t kRounds = 3;
constexpr uint64_t kExaminedPerRound = 300;
constexpr uint32_t kPerGroupPerRound = 12;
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

struct RegionTrial {
  uint64_t region = 0;
  uint64_t group = 0;
  std::vector<std::pair<uint64_t, uint8_t>> undo;  // block index, old byte
};

}  // namespace

PixelRect loop_group_rect(const LoopFrameAccess& frame, uint64_t g) {
  const uint64_t x0 = (g % frame.group_columns) * kGroupPixels, y0 = (g / frame.group_columns) * kGroupPixels;
  return PixelRect{x0, y0, std::min(x0 + kGroupPixels, frame.width), std::min(y0 + kGroupPixels, frame.height)};
}

QuantFieldLoopReport run_quant_field_loop(const LoopFrameAccess& frame, ThreadPool& pool, size_t threads,
                                          WorkerScratch& scratch) {
  QuantFieldLoopReport report;
  const uint64_t bw = frame.xblocks, bh = frame.yblocks;
  if (bw < 4 || bh < 4) return report;
  TROVEX_CHECK(frame.quant_field != nullptr && frame.quant_field->size() == bw * bh && frame.source != nullptr &&
                   frame.source->xsize() == frame.width && frame.source->ysize() == frame.height,
               "the loop's frame view covers the frame");
  const std::shared_ptr<const Ssimulacra2Reference> reference = prepare_ssimulacra2_reference(*frame.source);
  if (!reference) return report;
  std::vector<uint8_t>& field = *frame.quant_field;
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
  const uint64_t rw = (bw + kRegionBlocks - 1) / kRegionBlocks, rh = (bh + kRegionBlocks - 1) / kRegionBlocks;
  const uint64_t regions = rw * rh;
  const uint64_t blocks_per_group = kGroupPixels / 8;
  const auto group_of_region = [&](uint64_t r) {
    const uint64_t bx = (r % rw) * kRegionBlocks, by = (r / rw) * kRegionBlocks;
    return (by / blocks_per_group) * frame.group_columns + bx / blocks_per_group;
  };
  // Adds `step` to every byte of region r (clamped to 1..255), recording the
  // old bytes.
  const auto step_region = [&](uint64_t r, int step, std::vector<std::pair<uint64_t, uint8_t>>& undo) {
    const uint64_t x0 = (r % rw) * kRegionBlocks, y0 = (r / rw) * kRegionBlocks;
    for (uint64_t y = y0; y < std::min(y0 + kRegionBlocks, bh); ++y) {
      for (uint64_t x = x0; x < std::min(x0 + kRegionBlocks, bw); ++x) {
        uint8_t& q = field[y * bw + x];
        undo.emplace_back(y * bw + x, q);
        q = static_cast<uint8_t>(std::clamp<int>(q + step, 1, 255));
      }
    }
  };
  const auto region_sums = [&](const std::vector<float>& block_bits) {
    std::vector<float> sums(regions, 0.0f);
    for (uint64_t r = 0; r < regions; ++r) {
      const uint64_t x0 = (r % rw) * kRegionBlocks, y0 = (r / rw) * kRegionBlocks;
      for (uint64_t y = y0; y < std::min(y0 + kRegionBlocks, bh); ++y) {
        for (uint64_t x = x0; x < std::min(x0 + kRegionBlocks, bw); ++x) sums[r] += block_bits[y * bw + x];
      }
    }
    return sums;
  };

  // The first encode: its bits, per group and per transform, and its judge
  // value and error map.
  std::vector<float> committed_bits(n, 0.0f);
  std::vector<float> base_blocks(bw * bh, 0.0f), up_blocks(bw * bh, 0.0f);
  run_groups(all, false, committed_bits, base_blocks.data());
  const float b0 = sum_in_order(committed_bits);
  report.base_bits = report.bits = b0;
  if (!(b0 > 0.0f)) return report;
  Image3 committed = image3_new(frame.width, frame.height);
  read_all(committed);
  // A first encode that the metric refuses (a sample that is not finite) is
  // not refined: the loop declines and the frame keeps it.
  std::optional<Ssimulacra2Judge> first_judge = try_new_ssimulacra2_judge_state(reference, committed);
  if (!first_judge) return report;
  Ssimulacra2Judge judge = std::move(*first_judge);
  const float d0 = judge.value();
  // Each region's share of the first encode's error; the frame-sized map is
  // dropped at once.
  std::vector<double> region_error(regions, 0.0);
  {
    const std::vector<float> error_map = judge.state->error_map();
    for (uint64_t y = 0; y < frame.height; ++y) {
      for (uint64_t x = 0; x < frame.width; ++x) region_error[x / 32 + rw * (y / 32)] += error_map[y * frame.width + x];
    }
  }

  // The visible-difference judge, when its metric can model the source. The
  // frame's reconstruction already carries its decoded DC, so the judge's DC
  // image is the source's own block means: the judge then sees the
  // reconstruction as it is. The probes take whole-frame scores; the judge's
  // incremental state (frame-sized, like the scores' own) is made only once
  // its slope proves usable, so that the two never coexist. Like the
  // SSIMULACRA2 reference it runs on the calling thread alone: the pool's
  // workers already hold the rest of the encode's thread budget.
  std::optional<CvJudge> cv = prepare_cv_judge(*frame.source);
  Image3 cv_dc;
  if (cv) cv_dc = image3_clone(cv->reference_means);
  const float cv0 = cv ? try_cv_frame_score(*cv, committed, cv_dc) : 0.0f;

  // The slope. Upward: every byte one step up, the rate and distortion it
  // moves; downward: the regions of every other group one step down. After
  // each, the first encode is restored (the encode is a function of the
  // bytes).
  const std::vector<uint8_t> saved = field;
  for (uint8_t& q : field) q = static_cast<uint8_t>(std::min<uint32_t>(255, q + 1u));
  std::vector<float> probe_bits(n, 0.0f);
  run_groups(all, true, probe_bits, up_blocks.data());
  Image3 probe = image3_new(frame.width, frame.height);
  read_all(probe);
  const float d_up = ssimulacra2_frame_score(reference, probe);
  const float cv_up = cv ? try_cv_frame_score(*cv, probe, cv_dc) : 0.0f;
  const float rate_up = 100.0f * std::log(sum_in_order(probe_bits) / b0);
  field = saved;
  run_groups(all, true, probe_bits, nullptr);
  if (rate_up < 0.001f) return report;
  std::vector<uint64_t> half;
  for (uint64_t g = 0; g < n; g += 2) half.push_back(g);
  std::vector<std::pair<uint64_t, uint8_t>> undo;
  for (uint64_t r = 0; r < regions; ++r) {
    if (group_of_region(r) % 2 == 0) step_region(r, -1, undo);
  }
  probe_bits = committed_bits;
  run_groups(half, true, probe_bits, nullptr);
  copy_rect(committed, probe, PixelRect{0, 0, frame.width, frame.height});
  for (uint64_t g : half) frame.read_group(g, probe);
  const float d_half = ssimulacra2_frame_score(reference, probe);
  const float cv_half = cv ? try_cv_frame_score(*cv, probe, cv_dc) : 0.0f;
  probe = Image3();
  const float rate_half = -100.0f * std::log(sum_in_order(probe_bits) / b0);
  field = saved;
  run_groups(half, true, probe_bits, nullptr);
  const float s1 = (d0 - d_up) / rate_up;
  const float s2 = rate_half > 0.001f ? (d_half - d0) / rate_half : s1;
  const float lambda = 0.425f * (s1 + s2);
  if (!(std::isfinite(lambda) && lambda > 0.0f)) return report;
  report.ran = true;
  report.lambda = lambda;
  // The visible-difference judge's slope, measured on the same probes; a
  // judge whose slope is not positive (or whose metric failed on a probe)
  // is left out.
  float cv_lambda = 0.0f;
  if (cv) {
    const float c1 = (cv0 - cv_up) / rate_up;
    const float c2 = rate_half > 0.001f ? (cv_half - cv0) / rate_half : c1;
    cv_lambda = 0.425f * (c1 + c2);
    if (!(std::isfinite(cv_lambda) && cv_lambda > 0.0f) || !try_evaluate_cvvdp_judge(*cv, committed, cv_dc)) cv.reset();
  }

  // The proposals: each region's expected gain from one step up, its rate
  // share priced at the slope plus its share of the error the step removes;
  // the best 30 % of the regions, best first.
  double error_total = 0.0;
  for (double e : region_error) error_total += e;
  if (error_total <= 0.0) return report;
  const std::vector<float> up_sums = region_sums(up_blocks), base_sums = region_sums(base_blocks);
  std::vector<std::pair<uint64_t, float>> proposals;
  for (uint64_t r = 0; r < regions; ++r) {
    const float share = static_cast<float>(region_error[r] / error_total);
    const float gain = (-100.0f * (up_sums[r] - base_sums[r]) / b0) * lambda + share * (d0 - d_up);
    if (gain > kMinGain) proposals.emplace_back(r, gain);
  }
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const uint64_t keep = std::max<uint64_t>(1, static_cast<uint64_t>(0.3f * static_cast<float>(regions)));
  if (proposals.size() > keep) proposals.resize(keep);

  float value = d0;
  float cv_value = cv ? cv->score() : 0.0f;
  float bits = b0;
  // The leading judge must gain more than kMinGain, the other must gain.
  const float ssimulacra2_margin = frame.cv_judge_primary ? 0.0f : kMinGain;
  const float cv_margin = frame.cv_judge_primary ? kMinGain : 0.0f;
  Image3 trial = image3_new(frame.width, frame.height);
  copy_rect(committed, trial, PixelRect{0, 0, frame.width, frame.height});

  // Each proposal is tried once; a round examines at most 300 of them and
  // tries at most 12 of any group.
  std::vector<uint8_t> tried(regions, 0);
  std::vector<float> trial_bits(n, 0.0f);
  for (uint32_t round = 0; round < kRounds; ++round) {
    std::vector<uint64_t> candidates;
    std::vector<uint32_t> per_group(n, 0);
    uint64_t examined = 0;
    for (size_t i = 0; i < proposals.size() && examined < kExaminedPerRound; ++i) {
      const uint64_t r = proposals[i].first;
      if (tried[r]) continue;
      ++examined;
      const uint64_t g = group_of_region(r);
      if (++per_group[g] > kPerGroupPerRound) continue;
      candidates.push_back(r);
    }
    if (candidates.empty()) break;
    ++report.rounds;
    float objective = -100.0f * std::log(bits / b0) * lambda - value;
    float cv_objective = -100.0f * std::log(bits / b0) * cv_lambda - cv_value;
    bool accepted_any = false;
    while (!candidates.empty()) {
      // One trial per group; a second trial of a group waits for the next
      // batch and is decided against what the first left.
      std::vector<RegionTrial> batch;
      std::vector<uint64_t> deferred, touched;
      std::vector<uint8_t> in_batch(n, 0);
      for (uint64_t r : candidates) {
        const uint64_t g = group_of_region(r);
        if (in_batch[g]) {
          deferred.push_back(r);
          continue;
        }
        in_batch[g] = 1;
        touched.push_back(g);
        RegionTrial t;
        t.region = r;
        t.group = g;
        step_region(r, 1, t.undo);
        batch.push_back(std::move(t));
      }
      run_groups(touched, true, trial_bits, nullptr);
      std::vector<uint64_t> restore;
      for (RegionTrial& t : batch) {
        const uint64_t g = t.group;
        tried[t.region] = 1;
        ++report.trials;
        frame.read_group(g, trial);
        const PixelRect rect = changed_rect(trial, committed, loop_group_rect(frame, g));
        Ssimulacra2JudgeCheckpoint checkpoint;
        CvCheckpoint cv_checkpoint;
        float new_value = value, new_cv_value = cv_value;
        // A change the SSIMULACRA2 metric refuses is never taken.
        bool measured = true;
        if (!rect_empty(rect)) {
          measured = ssimulacra2_trial_region(judge, trial, rect, checkpoint);
          new_value = judge.value();
          if (measured && cv) {
            const std::optional<float> score = try_update_judge_region(*cv, trial, cv_dc, rect, cv_checkpoint);
            if (score) {
              new_cv_value = *score;
            } else {
              // Its metric failed: the SSIMULACRA2 judge goes on alone.
              cv.reset();
            }
          }
        }
        const float new_bits = bits + (trial_bits[g] - committed_bits[g]);
        const float rate = -100.0f * std::log(new_bits / b0);
        const float new_objective = rate * lambda - new_value;
        const float new_cv_objective = rate * cv_lambda - new_cv_value;
        const bool ssimulacra2_agrees = measured && new_objective > objective + (cv ? ssimulacra2_margin : kMinGain);
        const bool cv_agrees = !cv || new_cv_objective > cv_objective + cv_margin;
        if (ssimulacra2_agrees && cv_agrees) {
          if (!rect_empty(rect)) copy_rect(trial, committed, rect);
          committed_bits[g] = trial_bits[g];
          bits = new_bits;
          value = new_value;
          objective = new_objective;
          cv_value = new_cv_value;
          cv_objective = new_cv_objective;
          accepted_any = true;
          ++report.accepted;
        } else {
          if (!rect_empty(rect)) {
            ssimulacra2_roll_back(judge, checkpoint);
            if (cv) rollback_cv_judge(*cv, cv_checkpoint);
            copy_rect(committed, trial, rect);
          }
          for (auto it = t.undo.rbegin(); it != t.undo.rend(); ++it) field[it->first] = it->second;
          restore.push_back(g);
        }
      }
      // Rejected groups are encoded again from their restored bytes.
      run_groups(restore, true, trial_bits, nullptr);
      candidates = std::move(deferred);
    }
    bits = sum_in_order(committed_bits);
    if (!accepted_any) break;
  }
  report.bits = bits;
  report.ssimulacra2_value = value;
  report.cv_judge = cv.has_value();
  report.cv_lambda = cv ? cv_lambda : 0.0f;
  report.cv_score = cv ? cv_value : 0.0f;
  return report;
}

}  // namespace trovex
