// Dots in the luminance plane: small round blobs found by a morphological
// top-hat, measured against a robust local background, fitted with the
// Gaussian templates that a decoder draws for a one-point spline, and
// turned into dot candidates (one-point records whose coefficient 0 values
// carry radius, amplitude and colour) with shared colour alternatives.
#pragma once

#include <cstdint>
#include <vector>

#include "image.h"
#include "splines/splines.h"

namespace trovex {

struct DotCandidate {
  uint64_t x = 0;
  float strength = 0.0f;  // the top-hat; negative for a dark dot
  uint64_t y = 0;
};

struct DotFit {
  SplineCandidate candidate;  // kind 1, one variant per accepted radius
  uint64_t candidate_index = 0;
  std::vector<float> scores;  // the share of the window's energy each variant explains
};

// Local maxima of the bright (>= 0.025) and dark (>= 0.015) top-hats of the
// Y plane, 5 pixels or more from every border, row by row, bright first.
std::vector<DotCandidate> find_dot_candidates(const Image3& planes, const SplineWorkers& workers);

// The fits of candidates [first, end) of the list.
std::vector<DotFit> fit_dots(const Image3& planes, const std::vector<DotCandidate>& candidates, uint64_t first,
                             uint64_t end);

// The dot candidates of a frame: fits ordered by strength, filtered by
// score unless dots are dense, given the common colours of their polarity
// as alternatives, and kept only where their template fits in the image.
std::vector<SplineCandidate> detect_dots(const Image3& planes, const SplineWorkers& workers);

}  // namespace trovex
