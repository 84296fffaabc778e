// Baseline forms of the chroma-from-luma tile kernels and the block
// statistics: the shared bodies compiled for plain x86-64.
#include "color_correlation_body.h"

namespace trovex {

void apply_cfl_baseline(std::span<float> x, std::span<const float> y, std::span<float> b, const CflFactors& f) {
  cfl_body::apply_cfl(x, y, b, f);
}

// Takes spans, which carry their lengths, and a parameter block; the dct8 form below takes bare
// pointers and a single scale s, so there the caller alone answers for the buffer sizes.
void cfl_weighted_products_baseline(std::span<float> out_yx, std::span<float> out_x, std::span<float> out_yb,
                                    std::span<float> out_b, std::span<const float> y, std::span<const float> x,
                                    std::span<const float> b, std::span<const float> wx, std::span<const float> wb,
                                    const CflProductParams& params) {
  cfl_body::weighted_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, params);
}

void cfl_dct8_products_baseline(float* out_yx, float* out_x, float* out_yb, float* out_b, const float* y,
                                const float* x, const float* b, const float* wx, const float* wb, float s) {
  cfl_body::dct8_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, s);
}

CflFitSums cfl_fit_sums_baseline(std::span<const float> p, std::span<const float> q) {
  return cfl_body::fit_sums(p, q);
}

// Prices one factor and returns the cost. The form below takes a list of factors and goes through
// add_candidate_cost, which is also given a running value.
float cfl_candidate_cost_baseline(std::span<const float> p, std::span<const float> q, float factor,
                                  float distortion_weight, float lambda, float bias_one, float bias_num) {
  return cfl_body::candidate_cost(p, q, factor, distortion_weight, lambda, bias_one, bias_num);
}

// Each out[j] is read as well as written: its old value goes in as the last argument and the
// result replaces it. The caller must therefore set out before the first call, and out must have
// room for factors.size() values. With no factors, out is left untouched.
void cfl_candidate_costs_baseline(std::span<const float> p, std::span<const float> q, std::span<const float> factors,
                                  float distortion_weight, float lambda, float bias_one, float bias_num, float* out) {
  for (size_t j = 0; j < factors.size(); ++j) {
    out[j] = cfl_body::add_candidate_cost(p, q, factors[j], distortion_weight, lambda, bias_one, bias_num, out[j]);
  }
}

// The block is passed as a writable pointer, while the two block measures below take it as const.
void shrink_block_coefficients_baseline(float* block, float t) { cfl_body::shrink_block(block, t); }

float block_self_similarity_baseline(const float* block) { return cfl_body::self_similarity(block); }

LaplacianStats block_laplacian_stats_baseline(const float* block) { return cfl_body::laplacian_stats(block); }

std::array<float, 4> channel_gradient_activity_baseline(std::span<const float> p, std::span<const float> q,
                                                        std::span<const float> r, size_t w) {
  return cfl_body::gradient_activity(p, q, r, w);
}

}  // namespace trovex
