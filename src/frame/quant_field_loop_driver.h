// The driver of the quant-field loop on a frame's own group encoder: after
// the frame's final quantisation it measures the frame's rate-distortion
// slope (all bytes one step up, half the groups one step down), ranks the
// 4 x 4 block regions by the gain a step up promises (rate share at the
// slope, error share from the judge's error map), then raises the best
// regions' quantiser bytes by one, re-quantises only the group a step touches, prices
// the group's tokens with the frame's cost table, asks both perceptual judges
// (SSIMULACRA2 and the colour-aware visible-difference judge) how the
// reconstruction changed, and keeps a step only when both agree that it
// pays: for each judge the objective
//   J = -100 ln(B / b0) lambda - V
// (B the current bits, b0 the bits of the first encode, V the judge value,
// lambda that judge's slope, which the probe measures) must improve, the
// leading judge's by more than 1e-7.
//
// The visible-difference judge is left out when it cannot model the source,
// when its slope is not positive, or when its metric fails during the
// rounds; the SSIMULACRA2 judge then decides alone. When the SSIMULACRA2
// metric refuses the first encode the loop declines (the frame keeps it),
// and a step whose reconstruction it refuses is not taken.
//
// The frame lends its state through LoopFrameAccess; when the driver
// returns, the frame's levels, reconstruction and quantiser bytes hold the
// accepted encode of every group. All decisions are taken in one fixed order
// on the calling thread, so the outcome never depends on the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "image.h"
#include "cvvdp_arbiter.h"
#include "ssimulacra2_judge.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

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
  // The bits of group g's tokens as last encoded, under the frame's costs;
  // with `block_bits` (one value per frame block) also each transform's
  // bits, at its first block (the group's other blocks are left alone).
  std::function<float(uint64_t g, WorkerScratch& scratch, float* block_bits)> group_bits;
  // Copies group g's reconstructed pixels into `out` (width x height).
  std::function<void(uint64_t g, Image3& out)> read_group;
  // The visible-difference judge leads and SSIMULACRA2 confirms (else the
  // other way round).
  bool cv_judge_primary = false;
};

struct QuantFieldLoopReport {
  bool ran = false;       // the probe found a usable slope
  uint32_t rounds = 0;
  uint64_t trials = 0;
  uint64_t accepted = 0;
  float lambda = 0.0f;
  float base_bits = 0.0f, bits = 0.0f;
  // The visible-difference judge: whether it took part in the rounds, its
  // slope and its score of the accepted encode (10 - JOD).
  bool cv_judge = false;
  float cv_lambda = 0.0f;
  float cv_score = 0.0f;
  // 100 - the SSIMULACRA2 score of the accepted encode.
  float ssimulacra2_value = 0.0f;
};

// The pixel rectangle of group g: 256 x 256 at its raster position, clipped.
PixelRect loop_group_rect(const LoopFrameAccess& frame, uint64_t g);

// Refines the frame's quantiser bytes; frames under 4 blocks on a side, or
// too small for the metric, are left alone.
QuantFieldLoopReport run_quant_field_loop(const LoopFrameAccess& frame, ThreadPool& pool, size_t threads,
                                          WorkerScratch& scratch);

}  // namespace trovex
