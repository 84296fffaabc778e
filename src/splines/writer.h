// The splines section of a frame's global section: the number of splines,
// their start points, the quantisation adjustment, then per spline its
// control points as second-order differences and its four coefficient
// series, all as tokens in six contexts under one entropy code. The order of
// the splines is free; the writer tries a greedy nearest-start order and a
// path-ordered one and keeps the shorter encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "patches.h"
#include "splines/splines.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// Token contexts of the section.
enum : uint32_t {
  kSplineAdjustmentContext = 0,
  kSplineStartContext = 1,
  kSplineCountContext = 2,
  kSplineNumPointsContext = 3,
  kSplineDeltaContext = 4,
  kSplineCoefficientContext = 5,
  kSplineContexts = 6,
};

// The packing of a signed value: 2v for v >= 0, -2v - 1 below. The value
// must lie in the signed 32-bit range.
uint32_t spline_zigzag(int64_t v);

// Whether a record can be written so that a decoder draws it: at least two
// control points, no two equal consecutive ones, a positive mean width
// (sigma coefficient 0 > 0) and control-point differences inside the 32-bit
// range.
bool spline_record_writable(const QuantizedSpline& spline);

// The most control points that the splines of a width x height frame may
// have in all: a decoder refuses a frame whose splines hold more than one
// control point per two pixels, or more than 2^20.
uint64_t spline_control_point_budget(uint64_t width, uint64_t height);

// The most pixels that the splines of a width x height frame may reckon to
// cover in all (spline_covered_area summed): a decoder refuses a frame whose
// splines cover more than 8 times its pixels plus 2^15; never more than
// 2^30.
double spline_area_budget(uint64_t width, uint64_t height);

// Keeps, in order, the curves that fit the frame's control-point and area
// budgets together with the curves kept before them; a curve that would
// take either past its budget is dropped. One-point records are kept as
// they are (they are drawn by their own frame, not by the section).
void keep_splines_within_frame_budgets(const KernelTable& kernels, std::vector<QuantizedSpline>& splines,
                                       uint64_t width, uint64_t height);

// The tokens of one record: its control-point count, the second-order
// differences of its points, then 32 coefficients each of X, Y, B, sigma.
std::vector<Token> spline_tokens(const QuantizedSpline& spline);

// The tokens of the whole section with the splines in writing order.
std::vector<Token> spline_section_tokens(int32_t quantization_adjustment,
                                         std::span<const QuantizedSpline* const> splines);

// The entropy-coded section: the LZ77 flag (off), the code and the tokens.
BitWriter encode_spline_tokens(std::span<const Token> tokens, WorkerScratch& scratch);

// The greedy writing order: from (0, 0), repeatedly the spline whose start
// is cheapest to reach (fewest bits, then shortest distance).
std::vector<const QuantizedSpline*> greedy_spline_order(const SplineSet& set);

// Appends the section of a non-empty set to `writer`. Every record must be
// writable (see spline_record_writable), the adjustment 4 and the first
// start point written non-negative.
void write_splines_section(const SplineSet& set, WorkerScratch& scratch, BitWriter& writer);

// The bits of the patch dictionary of `entries` (no alpha channel).
float patch_dictionary_bits(std::span<const PatchEntry> entries, WorkerScratch& scratch);

}  // namespace trovex
