// Speed of the block transforms and the inflated block cost: forward and
// inverse transform of one block per shape, and one full cost of an 8x8 and a
// 32x32 candidate (without and with the colour-edge term), each in the
// baseline form (argument 0) and the processor's form (argument 1).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dct.h"
#include "image.h"
#include "inflated_cost.h"
#include "kernels.h"

namespace {

using namespace trovex;

// Argument 0 of each benchmark here is the kernel form, so both must list it first in their
// argument products.
const KernelTable& table_of(const benchmark::State& state) {
  return state.range(0) == 0 ? baseline_kernel_table() : kernels();
}

// A fixed mix of a sine and a cosine of rising frequency, with values within -1.25 to 1.25. It has
// no random part, so both kernel forms get the same input.
std::vector<float> smooth_block(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(0.011 * i * i));
  return v;
}

void BM_ForwardInverse(benchmark::State& state) {
  const uint8_t code = static_cast<uint8_t>(state.range(1));
  const TransformKernelRefs refs = transform_kernel_refs(table_of(state));
  const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
  const std::vector<float> block = smooth_block(n);
  std::vector<float> coefficients(n), back(n);
  // The stride equals the pixel width of the shape, so the block's rows are packed with no gap.
  const BlockView view{block.data(), n, STRATEGY_PIXEL_WIDTH[code]};
  for (auto _ : state) {
    // The forward transform refills the coefficients in each pass, so the inverse starts from
    // fresh ones.
    forward_kernel(refs, code)(&view, coefficients.data());
    inverse_dct_for_strategy(&refs.inverse, code, coefficients.data(), n, back.data(), n);
    benchmark::DoNotOptimize(back.data());
  }
  // A round trip counts its n samples once, though two transforms run over them.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
// Two kernel forms times nine shape codes give 18 runs.
BENCHMARK(BM_ForwardInverse)->ArgsProduct({{0, 1}, {0, 5, 10, 18, 3, 4, 14, 22, 19}});

void BM_InflatedCost(benchmark::State& state) {
  const uint8_t code = static_cast<uint8_t>(state.range(1));
  const KernelTable& table = table_of(state);
  const TransformKernelRefs refs = transform_kernel_refs(table);
  Image3 opsin = image3_new(64, 64);
  for (size_t c = 0; c < 3; ++c) {
    const auto v = smooth_block(64 * 64);
    std::copy(v.begin(), v.end(), opsin.plane(c).f32());
  }
  const size_t n = STRATEGY_COEFFICIENT_COUNT[code];
  std::vector<float> coeff = smooth_block(n), inv(n, 8.0f), scratch(INFLATED_COST_SCRATCH);
  InflatedCostParams p;
  // The larger side is the width whatever the block's orientation, so a tall shape and its wide
  // twin get the same coefficient dimensions.
  p.coeff_width = std::max(STRATEGY_COVERED_X[code], STRATEGY_COVERED_Y[code]);
  p.coeff_height = std::min(STRATEGY_COVERED_X[code], STRATEGY_COVERED_Y[code]);
  p.code = code;
  // The parameters point at locals of this function, which must stay alive through the timed loop.
  p.opsin = &opsin;
  p.inverse_kernels = &refs.inverse;
  p.log2_table = log2p1_table().data();
  p.coeff = {coeff, coeff, coeff};
  p.inverse_matrices = {inv, inv, inv};
  p.dequant = {{{0.94f, 0.145f}, {0.93f, 0.145f}, {0.95f, 0.145f}}};
  p.compute_rate = 1;
  p.channel_weight = {0.3f, 1.0f, 0.28f};
  p.gradient_weight = 0.5f;
  p.masked_weight = 0.5f;
  // Argument 2 switches this term on by its weight; the other weights stay equal, so the two runs
  // differ in nothing else.
  p.region_weight = state.range(2) ? 1.0f : 0.0f;
  // Entries 0, 4, 8, 12 and 16 become 1 and the other thirteen 0.1.
  for (size_t c = 0; c < 18; ++c) p.opsin_matrices[c] = c % 4 == 0 ? 1.0f : 0.1f;
  InflatedCost cost;
  for (auto _ : state) {
    inflated_cost_full(cost, scratch, p, table.cost);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_InflatedCost)->ArgsProduct({{0, 1}, {0, 4}, {0, 1}});

}  // namespace
