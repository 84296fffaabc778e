// The encoder's opsin variant: on the slower tiers, images with bright,
// saturated yellow get a larger blue weight in the S row of the opsin
// matrix, which keeps their saturation through quantisation. The changed
// matrix is signalled in the image metadata, with the half-precision quant
// biases that go with it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "xyb.h"

namespace trovex {

struct LossySettings;
struct Image3;

inline constexpr float DEFAULT_BLUE_WEIGHT = 0.55180985f;

// The matrices whose S row gives blue the weight w (the rest split between
// red and green as in the default row); the default record when w is within
// 1e-6 of the default weight or the matrix is singular.
OpsinMatrices opsin_matrices_for_blue_weight(float w);

// Per channel (X, Y, B): (quant bias, numerator). The defaults, or with
// `custom` their half-precision forms as the metadata carries them.
std::array<std::array<float, 2>, 3> yellow_opsin_channel_params(bool custom);

// Stores the quant biases that fit the settings' matrices and mode.
void set_yellow_opsin_params(LossySettings& settings);

// Cube root with an exact division by 3 in the estimate (the statistics'
// form), two Halley steps.
float cbrt_exact_estimate(float v);

// The yellow score of one linear pixel, in [0, 1].
float yellow_score(float r, float g, float b);

// (Y, B' - Y) of pixel i under the default matrix.
std::pair<float, float> opsin_y_and_blue_difference(const Image3& image, size_t i);

// Sum |dD| / sum |dY| over the 1-in-8 grid and its right and lower
// neighbours (0 when the luma sum is tiny). Scalar form.
float blue_edge_ratio(const Image3& image);

// The 8x8 DCT dequantisation weights (3 x 64, channels X, Y, B) that give
// the step estimates of the candidate search: `high` for distances of 1.25
// and up. Built once per process, shared read-only.
std::span<const float> opsin_variant_weight_set(bool high);

// Decides the opsin variant of a linear RGB image at distance d and updates
// the settings (matrices, quant biases, seam weights, tuning level).
void choose_opsin_variant(LossySettings& settings, const Image3& image, float d);

}  // namespace trovex
