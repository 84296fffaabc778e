// Fitting splines to traced lines: integer control points that follow a
// line (made from its smoothed points and refined geometrically and by the
// colour they explain), the least-squares fit of the X, Y and B cosine
// series for one width, its quantisation, the acceptance test that asks
// whether a fitted spline pays for its bits on its own, and the fitting of
// one traced line into a candidate with its variants.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "splines/detect.h"
#include "splines/geometry.h"
#include "splines/select.h"
#include "splines/splines.h"

namespace trovex {

// ---------------------------------------------------------------------------
// The colour and width fit

enum class FitMode : uint8_t { Full = 0, Local = 1, Compact = 2 };

// One worker's reusable fit state: the samples of the last control points,
// their cosine table, width profiles and the design rows of the last fit.
struct FitScratch {
  std::vector<int32_t> pixel_rows;
  std::vector<double> rows;
  std::vector<uint32_t> pixels;
  struct Profile {
    uint64_t radius = 0;
    int32_t sigma_index = 0;
    std::vector<float> table;
  };
  std::vector<Profile> profiles;
  std::vector<SplinePoint> control_points;
  std::vector<SplineSample> samples;
  float arc_length = 0.0f;
  std::vector<double> cosines;
  uint64_t cosine_terms = 0;
  uint64_t box_x0 = 0, box_y0 = 0, box_width = 0;
};

// The normal equations of one fit.
struct FitSystem {
  std::array<double, 32 * 32> gram{};
  std::array<double, 32> rhs_x{}, rhs_y{}, rhs_b{};
  double sum_x2 = 0, sum_y2 = 0, sum_b2 = 0;
  uint64_t terms = 1;
  int32_t sigma_index = 0;
  float arc_length = 0.0f;
};

struct CoefficientLimits {
  bool limited = false;
  uint64_t x = 0, y = 0, b = 0;
};

struct FitSolution {
  std::array<double, 32> coef_x{}, coef_y{}, coef_b{};
  double err = 0, total = 0;
  uint64_t terms = 1;
  int32_t sigma_index = 0;
  float arc_length = 0.0f;
};

// The cosine of the fit's tables, rounded to float once.
float spline_cosf(float x);

std::optional<FitSystem> build_fit_system(const Image3& detail, uint64_t width, uint64_t height,
                                          const std::vector<SplinePoint>& control_points, int32_t sigma_index,
                                          FitMode mode, FitScratch& scratch);

// The same coefficients fitted to differences of neighbouring pixels, from
// the design rows the last build_fit_system left in the scratch.
FitSystem build_gradient_fit_system(const FitScratch& scratch, const Image3& detail, uint64_t width, uint64_t height,
                                    uint64_t terms, int32_t sigma_index, float arc_length);

FitSolution solve_fit_system(const FitSystem& system, const CoefficientLimits& limits);

// Solves the leading m x m block of (A + 1e-9 I) x = rhs; zeros beyond m.
std::array<double, 32> cholesky_solve32(const std::array<double, 32 * 32>& a, uint64_t m,
                                        const std::array<double, 32>& rhs);

QuantizedSpline quantize_fit(const std::vector<SplinePoint>& control_points, const FitSolution& solution);

// Releases the large buffers when they have grown past their limits.
void trim_fit_scratch(FitScratch& scratch);

// Whether the spline, drawn out of the image, lowers the residual's cost by
// more than a quarter of the selection's price of its bits.
bool accept_fitted_spline(const SplinePricingContext& context, const Image3& image,
                          std::span<const float> block_field, const QuantizedSpline& spline);

// ---------------------------------------------------------------------------
// Control points

using FPoint = std::array<float, 2>;

std::vector<FPoint> smooth_polyline(const std::vector<FPoint>& points, float sigma);
std::vector<SplinePoint> equal_arc_control_points(const std::vector<FPoint>& points, float spacing);
std::vector<SplinePoint> insert_control_points(const KernelTable& kernels, const std::vector<FPoint>& points,
                                               uint64_t max_points, float tolerance);
std::vector<SplinePoint> douglas_peucker_control_points(const std::vector<FPoint>& points);
std::vector<SplinePoint> remove_redundant_control_points(const KernelTable& kernels,
                                                         std::vector<SplinePoint> control_points);
std::vector<SplinePoint> nudge_control_points(const KernelTable& kernels, std::vector<SplinePoint> control_points,
                                              const std::vector<FPoint>& target);
std::vector<SplinePoint> refine_control_points_by_energy(const Image3& detail, uint64_t width, uint64_t height,
                                                         std::vector<SplinePoint> control_points, int32_t sigma_index,
                                                         FitScratch& scratch);

// ---------------------------------------------------------------------------
// Fitting one traced line

struct FitEnvironment {
  const KernelTable* kernels = nullptr;
  const Image3* detail = nullptr;  // the frame's planes minus their local background
  const Image3* image = nullptr;   // the frame's XYB planes
  uint64_t width = 0, height = 0;
  const SplinePricingContext* pricing = nullptr;
  std::span<const float> block_field;
};

// The candidate of one traced line: its main fit (accepted on its own) and
// alternative fits with other control points and term counts.
std::optional<SplineCandidate> fit_traced_line(const FitEnvironment& env, const RidgeLine& line, FitScratch& scratch);

// The candidate of a straight group: two-point fits of few terms.
std::optional<SplineCandidate> fit_straight_group(const FitEnvironment& env, const RidgeLine& line,
                                                  FitScratch& scratch);

// The candidate of a merged line: luminance-only fits on evenly spaced points.
std::optional<SplineCandidate> fit_merged_line(const FitEnvironment& env, const RidgeLine& line, FitScratch& scratch);

// Simple alternative fits (few terms, luminance alone or with one chroma
// term) of a merged line that runs along one of the fitted splines
// (`references`, the outlines of every candidate variant); nothing for a
// line no fitted spline follows.
std::optional<LineAlternatives> fit_line_alternatives(const FitEnvironment& env, const RidgeLine& line,
                                                      std::span<const SplineOutline> references, FitScratch& scratch);

// The candidate of one prolongation: compact fits of its points and of
// inserted control points, offered when one of them pays on its own.
std::optional<SplineCandidate> fit_extension_line(const FitEnvironment& env, const RidgeLine& line,
                                                  FitScratch& scratch);

}  // namespace trovex
