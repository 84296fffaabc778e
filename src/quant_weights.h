// Quantisation weights of the lossy path: for every transform shape and
// channel, the dequantisation step of each coefficient (the inverse of its
// weight), as a decoder derives it when the frame leaves every matrix at the
// format's defaults.
//
// Tables are laid out as the transforms store their coefficients: the shorter
// side's 8 x blocks rows of the longer side's 8 x blocks columns (8 x 8 for
// the one-block shapes). Built once per process on first use, then shared
// read-only.
#pragma once

#include <cstdint>
#include <span>

namespace trovex {

// The format's band parameters of one channel in DCT band mode: the first
// band's absolute weight, then encoded ratios of each band to the one before.
struct DctBands {
  float values[8] = {};
  uint32_t count = 0;
};

// The multiplier an encoded band ratio v stands for: 1 + v when v > 0, else
// 1 / (1 - v).
float band_multiplier(float v);

// The weight table of `rows` x `columns` interpolated from `bands` (row-major),
// by the format's rule: band index sqrt((x s / (C - 1))^2 + (y s / (R - 1))^2)
// with s = (bands - 1) / (sqrt 2 + 1e-6), geometric between bands.
void interpolate_band_weights(const DctBands& bands, uint32_t rows, uint32_t columns, float* out);

// The default dequantisation steps of `code` (an encoder transform code,
// 0-23) in channel c (0 X, 1 Y, 2 B): strategy_coefficient_count(code) values.
std::span<const float> default_dequant_steps(uint8_t code, uint32_t channel);

}  // namespace trovex
