// AVX2 forms of the LF chroma-from-luma kernels: the shared integer bodies
// compiled for AVX2 (identical results to the baseline).
#include "color_correlation_body.h"

namespace trovex {

// The attribute raises the instruction set only for the functions it marks, so the rest of the
// file still builds for the baseline. It does not enable FMA, so float products and sums are not
// fused into differently rounded results.
#define TROVEX_AVX2_ONLY __attribute__((target("avx2")))

// Call this and the other two kernels only on a CPU with AVX2, since others fault on its
// instructions.
TROVEX_AVX2_ONLY void cfl_factor_histogram_avx2(std::span<const int32_t> num, std::span<const int32_t> den,
                                                std::span<uint64_t> histogram, float scale) {
  cfl_body::factor_histogram(num, den, histogram, scale);
}

TROVEX_AVX2_ONLY void lf_gradient_residual_rows_avx2(std::span<int32_t> out_a, std::span<int32_t> out_b,
                                                     std::span<const int16_t> cur_a, std::span<const int16_t> cur_b,
                                                     std::span<const int16_t> prev_a,
                                                     std::span<const int16_t> prev_b) {
  cfl_body::gradient_rows(out_a, out_b, cur_a, cur_b, prev_a, prev_b);
}

TROVEX_AVX2_ONLY void lf_factor_residual_row_avx2(std::span<int32_t> out, std::span<const int16_t> b,
                                                  std::span<const int16_t> y, float s) {
  cfl_body::factor_residual_row(out, b, y, s);
}

}  // namespace trovex
