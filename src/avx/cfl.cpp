// AVX2 forms of the chroma-from-luma tile kernels and the block statistics:
// the shared bodies compiled for AVX2. They perform the baseline's operations
// in the baseline's order (no fused multiply-adds are formed, sums run in
// index order), so the chosen factors, and with them the output bytes, never
// depend on the processor.
#include "color_correlation_body.h"

namespace trovex {

#define TROVEX_AVX2_FMA __attribute__((target("avx2,fma")))
#define TROVEX_AVX2_ONLY __attribute__((target("avx2")))

TROVEX_AVX2_FMA void apply_cfl_avx2(std::span<float> x, std::span<const float> y, std::span<float> b,
                                    const CflFactors& f) {
  cfl_body::apply_cfl(x, y, b, f);
}

TROVEX_AVX2_FMA void cfl_weighted_products_avx2(std::span<float> out_yx, std::span<float> out_x,
                                                std::span<float> out_yb, std::span<float> out_b,
                                                std::span<const float> y, std::span<const float> x,
                                                std::span<const float> b, std::span<const float> wx,
                                                std::span<const float> wb, const CflProductParams& p) {
  cfl_body::weighted_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, p);
}

TROVEX_AVX2_ONLY void cfl_dct8_products_avx2(float* out_yx, float* out_x, float* out_yb, float* out_b,
                                             const float* y, const float* x, const float* b, const float* wx,
                                             const float* wb, float s) {
  cfl_body::dct8_products(out_yx, out_x, out_yb, out_b, y, x, b, wx, wb, s);
}

TROVEX_AVX2_FMA CflFitSums cfl_fit_sums_avx2(std::span<const float> p, std::span<const float> q) {
  return cfl_body::fit_sums(p, q);
}

TROVEX_AVX2_FMA float cfl_candidate_cost_avx2(std::span<const float> p, std::span<const float> q, float factor,
                                              float distortion_weight, float lambda, float bias_one,
                                              float bias_num) {
  return cfl_body::candidate_cost(p, q, factor, distortion_weight, lambda, bias_one, bias_num);
}

TROVEX_AVX2_ONLY void shrink_block_coefficients_avx2(float* block, float t) { cfl_body::shrink_block(block, t); }

TROVEX_AVX2_ONLY float block_self_similarity_avx2(const float* block) { return cfl_body::self_similarity(block); }

TROVEX_AVX2_ONLY LaplacianStats block_laplacian_stats_avx2(const float* block) {
  return cfl_body::laplacian_stats(block);
}

TROVEX_AVX2_ONLY std::array<float, 4> channel_gradient_activity_avx2(std::span<const float> p,
                                                                     std::span<const float> q,
                                                                     std::span<const float> r, size_t w) {
  return cfl_body::gradient_activity(p, q, r, w);
}

}  // namespace trovex
