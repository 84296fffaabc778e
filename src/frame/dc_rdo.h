// Rate-distortion passes over the quantised X and B DC of a lossy frame:
// a finer X LF step chosen by blurred error plus token bits, and a row
// trellis that moves single samples where the bits saved outweigh the
// squared error added. Y is never changed (it predicts X and B).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/dc_groups.h"
#include "frame/dc_tokens.h"
#include "frame/frame_params.h"

namespace trovex {

struct EntropyPool;
struct WorkerScratch;

// ---------------------------------------------------------------------------
// X LF multiplier search

// Cost of re-quantising every group's X DC with the multiplier ratio * mX:
// squared error (in units of the ratio-1 step) after a 19-tap Gaussian blur
// plus 0.02 times the bits of the X DC tokens. With `apply` the groups' X
// planes take the re-quantisation.
double evaluate_dc_x_scale(std::span<DcGroupAnalysis> groups, const FrameParams& params, float cfl_x, float ratio,
                           bool apply);

// Tries 25 smaller X multipliers (ratios 0.98 down to 0.5, each rounded so
// that mult / 32 is a half-precision number) and keeps the cheapest when it
// beats the current one strictly; returns (mX', mY, mB). Without groups or
// when a group lacks its X source plane nothing changes. With a pool (and
// the calling thread's scratch) the multipliers are priced side by side; the
// choice is the same.
std::array<float, 3> tune_dc_x_multiplier(std::span<DcGroupAnalysis> groups, const FrameParams& params, float cfl_x,
                                          const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr);

// ---------------------------------------------------------------------------
// DC trellis

struct DcRdoTables {
  std::array<uint8_t, DC_CONTEXTS> use_gradient{};
  // Bits of each symbol, at (token channel * 45 + context) * 128 + symbol.
  std::vector<float> symbol_cost;
  DcTokenHistograms baseline_x;
  DcTokenHistograms baseline_b;
};
// With a pool (and the caller's scratch) the three channels are counted side
// by side.
DcRdoTables build_dc_rdo_tables(std::span<const DcGroupAnalysis> groups, const EntropyPool* pool = nullptr,
                                WorkerScratch* scratch = nullptr);

// The chroma-from-luma inputs of the trellis: the frame's X factor, the base
// B correlation, the factor divisor and the frame's B DC factor.
struct DcRdoCfl {
  float cfl_x = 0.0f;
  float base_b = 1.0f;
  float colour_factor = 84.0f;
  int32_t ytob_lf = 0;
};

// Revises X and B; each pass is kept only when it saves more than 8 bits
// and lowers distortion + weight x bits. Nothing happens when a group lacks
// a source plane. With a pool (and the calling thread's scratch) the two
// passes run side by side; the planes are the same.
void optimize_dc_rdo(std::span<DcGroupAnalysis> groups, const FrameParams& params, const DcRdoCfl& cfl,
                     bool b_compensated, const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr);

// The rate weight of the trellis at distance d (the X pass uses 1.5 times it).
float dc_rdo_lambda(float d);

}  // namespace trovex
