// The kernel table: the processor probe, the baseline and processor tables,
// the switch that forces the baseline, and that an encode and a metric run
// give the same result whichever kernel forms run. The forms of each kernel
// are compared one by one in their areas' tests (entropy_core, lz77_units,
// predictors, modular_tokens, ssimulacra2).
#include "kernels.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "external_tools.h"
#include "kernel_test_support.h"
#include "test_png.h"
#include "xyb.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::quoted;

bool has_avx2_fma() { return cpu_features().avx2 && cpu_features().fma; }

// The probe against the compiler's own processor test, which also requires
// the operating system to save the YMM state for AVX2 and FMA.
TEST(KernelTable, ProbeAgreesWithTheCompilersProcessorTest) {
  __builtin_cpu_init();
  EXPECT_EQ(cpu_features().avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(has_avx2_fma(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}

// Each slot's forms and the features its fast form needs.
struct Slot {
  const char* name;
  const void* in_table;   // the slot as the table holds it
  const void* baseline;   // its baseline form
  const void* avx2;       // its AVX2 form
  bool needs_fma;
};

std::vector<Slot> slots_of(const KernelTable& t) {
  auto p = [](auto f) { return reinterpret_cast<const void*>(f); };
  using namespace ssimulacra2_kernels;
  const DctShapeKernels shapes_baseline = dct_shape_kernels_baseline(), shapes_avx2 = dct_shape_kernels_avx2();
  const CostKernels costs_baseline = cost_kernels_baseline(), costs_avx2 = cost_kernels_avx2();
  return {
      {"histogram_shannon_cost", p(t.histogram_shannon_cost), p(&histogram_shannon_cost_baseline),
       p(&histogram_shannon_cost_avx2), true},
      {"token_histogram_cost", p(t.token_histogram_cost), p(&token_histogram_cost_baseline),
       p(&token_histogram_cost_avx2), true},
      {"token_histogram_sum_costs", p(t.token_histogram_sum_costs), p(&token_histogram_sum_costs_baseline),
       p(&token_histogram_sum_costs_avx2), true},
      {"ans_normalize_pass", p(t.ans_normalize_pass), p(&ans_normalize_pass_baseline), p(&ans_normalize_pass_avx2),
       false},
      {"match_length", p(t.match_length), p(&match_length_baseline), p(&match_length_avx2), false},
      {"split_sweep", p(t.split_sweep), p(&split_sweep_baseline), p(&split_sweep_avx2), false},
      {"split_sweep_large", p(t.split_sweep_large), p(&split_sweep_large_baseline), p(&split_sweep_large_avx2),
       false},
      {"column_bounds", p(t.column_bounds), p(&column_bounds_baseline), p(&column_bounds_avx2), false},
      {"match_length_packed", p(t.match_length_packed), p(&match_length_packed_baseline),
       p(&match_length_packed_avx2), false},
      {"gradient_residual_row", p(t.gradient_residual_row), p(&gradient_residual_row_baseline),
       p(&gradient_residual_row_avx2), false},
      {"wp_preset_bits", p(t.wp_preset_bits), p(&wp_preset_bits_baseline), p(&wp_preset_bits_avx2), false},
      {"wp_row", p(t.wp_row), p(&wp_row_baseline), p(&wp_row_avx2), false},
      {"gradient_first_row_u8", p(t.gradient_first_row_u8), p(&gradient_first_row_u8_baseline),
       p(&gradient_first_row_u8_avx2), false},
      {"gradient_next_row_u8", p(t.gradient_next_row_u8), p(&gradient_next_row_u8_baseline),
       p(&gradient_next_row_u8_avx2), false},
      {"gradient_first_row_u16", p(t.gradient_first_row_u16), p(&gradient_first_row_u16_baseline),
       p(&gradient_first_row_u16_avx2), false},
      {"gradient_next_row_u16", p(t.gradient_next_row_u16), p(&gradient_next_row_u16_baseline),
       p(&gradient_next_row_u16_avx2), false},
      {"ssimulacra2.blur_row", p(t.ssimulacra2.blur_row), p(baseline_kernels().blur_row),
       p(avx2_kernels().blur_row), false},
      {"ssimulacra2.blur_columns_and_maps", p(t.ssimulacra2.blur_columns_and_maps),
       p(baseline_kernels().blur_columns_and_maps), p(avx2_kernels().blur_columns_and_maps), false},
      {"ssimulacra2.blur_columns_and_maps_held", p(t.ssimulacra2.blur_columns_and_maps_held),
       p(baseline_kernels().blur_columns_and_maps_held), p(avx2_kernels().blur_columns_and_maps_held), false},
      {"ssimulacra2.tile_terms", p(t.ssimulacra2.tile_terms), p(baseline_kernels().tile_terms),
       p(avx2_kernels().tile_terms), false},
      {"ssimulacra2.tile_terms_from", p(t.ssimulacra2.tile_terms_from), p(baseline_kernels().tile_terms_from),
       p(avx2_kernels().tile_terms_from), false},
      {"ssimulacra2.xyb_row", p(t.ssimulacra2.xyb_row), p(baseline_kernels().xyb_row), p(avx2_kernels().xyb_row),
       false},
      {"cv_metric.blur_columns", p(t.cv_metric.blur_columns), p(cv_metric_kernels::baseline_kernels().blur_columns),
       p(cv_metric_kernels::avx2_kernels().blur_columns), false},
      {"cv_metric.blur_row", p(t.cv_metric.blur_row), p(cv_metric_kernels::baseline_kernels().blur_row),
       p(cv_metric_kernels::avx2_kernels().blur_row), false},
      {"cv_metric.masked_difference", p(t.cv_metric.masked_difference),
       p(cv_metric_kernels::baseline_kernels().masked_difference),
       p(cv_metric_kernels::avx2_kernels().masked_difference), false},
      {"linear_matrix.rgb8", p(t.linear_matrix.rgb8), p(linear_matrix_kernels_baseline().rgb8),
       p(linear_matrix_kernels_avx2().rgb8), true},
      {"linear_matrix.rgba16", p(t.linear_matrix.rgba16), p(linear_matrix_kernels_baseline().rgba16),
       p(linear_matrix_kernels_avx2().rgba16), true},
      {"xyb_opsin_rows", p(t.xyb_opsin_rows), p(&xyb_opsin_rows_baseline), p(&xyb_opsin_rows_avx2), true},
      {"xyb_int.planes", p(t.xyb_int.planes), p(xyb_int_kernels_baseline().planes), p(xyb_int_kernels_avx2().planes),
       false},
      {"xyb_int.interleaved", p(t.xyb_int.interleaved), p(xyb_int_kernels_baseline().interleaved),
       p(xyb_int_kernels_avx2().interleaved), false},
      {"xyb_to_linear", p(t.xyb_to_linear), p(&xyb_to_linear_kernel_baseline), p(&xyb_to_linear_kernel_avx2), false},
      {"forward_dct_8x8", p(t.forward_dct_8x8), p(&forward_dct_8x8_baseline), p(&forward_dct_8x8_avx2), true},
      {"forward_dct4x4", p(t.forward_dct4x4), p(&forward_dct4x4_baseline), p(&forward_dct4x4_avx2), true},
      {"forward_dct4x8", p(t.forward_dct4x8), p(&forward_dct4x8_baseline), p(&forward_dct4x8_avx2), true},
      {"forward_dct8x4", p(t.forward_dct8x4), p(&forward_dct8x4_baseline), p(&forward_dct8x4_avx2), true},
      {"forward_identity", p(t.forward_identity), p(&forward_identity_baseline), p(&forward_identity_avx2), false},
      {"forward_dct2x2", p(t.forward_dct2x2), p(&forward_dct2x2_baseline), p(&forward_dct2x2_avx2), false},
      {"inverse_dct_8x8", p(t.inverse_dct_8x8), p(&inverse_dct_8x8_baseline), p(&inverse_dct_8x8_avx2), true},
      {"inverse_identity", p(t.inverse_identity), p(&inverse_identity_baseline), p(&inverse_identity_avx2), true},
      {"inverse_dct2x2", p(t.inverse_dct2x2), p(&inverse_dct2x2_baseline), p(&inverse_dct2x2_avx2), true},
      {"haar_quantize_rows", p(t.haar_quantize_rows), p(&haar_quantize_rows_baseline), p(&haar_quantize_rows_avx2),
       false},
      {"quantize_block", p(t.quantize_block), p(&quantize_block_baseline), p(&quantize_block_avx2), false},
      {"dequant_levels", p(t.dequant_levels), p(&dequant_levels_baseline), p(&dequant_levels_avx2), false},
      {"quant_rows.row_i16", p(t.quant_rows.row_i16), p(quant_row_kernels_baseline().row_i16),
       p(quant_row_kernels_avx2().row_i16), true},
      {"quant_rows.residual_row_i16", p(t.quant_rows.residual_row_i16),
       p(quant_row_kernels_baseline().residual_row_i16), p(quant_row_kernels_avx2().residual_row_i16), true},
      {"quant_rows.row_i32", p(t.quant_rows.row_i32), p(quant_row_kernels_baseline().row_i32),
       p(quant_row_kernels_avx2().row_i32), true},
      {"quant_rows.residual_row_i32", p(t.quant_rows.residual_row_i32),
       p(quant_row_kernels_baseline().residual_row_i32), p(quant_row_kernels_avx2().residual_row_i32), true},
      {"dc_ops.quantize_corrected_row", p(t.dc_ops.quantize_corrected_row),
       p(dc_ops_kernels_baseline().quantize_corrected_row), p(dc_ops_kernels_avx2().quantize_corrected_row), true},
      {"dc_ops.add_correction_row", p(t.dc_ops.add_correction_row), p(dc_ops_kernels_baseline().add_correction_row),
       p(dc_ops_kernels_avx2().add_correction_row), true},
      {"dc_ops.dequantize_rows", p(t.dc_ops.dequantize_rows), p(dc_ops_kernels_baseline().dequantize_rows),
       p(dc_ops_kernels_avx2().dequantize_rows), true},
      {"apply_cfl", p(t.apply_cfl), p(&apply_cfl_baseline), p(&apply_cfl_avx2), true},
      {"quantize_save_levels", p(t.quantize_save_levels), p(&quantize_save_levels_baseline),
       p(&quantize_save_levels_avx2), true},
      {"quantize_compute_rate", p(t.quantize_compute_rate), p(&quantize_compute_rate_baseline),
       p(&quantize_compute_rate_avx2), true},
      {"region_texture_stats", p(t.region_texture_stats), p(&region_texture_stats_baseline),
       p(&region_texture_stats_avx2), true},
      {"region_texture_chroma_stats", p(t.region_texture_chroma_stats), p(&region_texture_chroma_stats_baseline),
       p(&region_texture_chroma_stats_avx2), true},
      {"cfl_block_fit_sums", p(t.cfl_block_fit_sums), p(&cfl_block_fit_sums_baseline), p(&cfl_block_fit_sums_avx2),
       true},
      {"cfl_dct8_products", p(t.cfl_dct8_products), p(&cfl_dct8_products_baseline), p(&cfl_dct8_products_avx2),
       false},
      {"cfl_weighted_products", p(t.cfl_weighted_products), p(&cfl_weighted_products_baseline),
       p(&cfl_weighted_products_avx2), true},
      {"cfl_fit_sums", p(t.cfl_fit_sums), p(&cfl_fit_sums_baseline), p(&cfl_fit_sums_avx2), true},
      {"cfl_candidate_cost", p(t.cfl_candidate_cost), p(&cfl_candidate_cost_baseline), p(&cfl_candidate_cost_avx2),
       true},
      {"shrink_block_coefficients", p(t.shrink_block_coefficients), p(&shrink_block_coefficients_baseline),
       p(&shrink_block_coefficients_avx2), false},
      {"block_self_similarity", p(t.block_self_similarity), p(&block_self_similarity_baseline),
       p(&block_self_similarity_avx2), false},
      {"block_laplacian_stats", p(t.block_laplacian_stats), p(&block_laplacian_stats_baseline),
       p(&block_laplacian_stats_avx2), false},
      {"channel_gradient_activity", p(t.channel_gradient_activity), p(&channel_gradient_activity_baseline),
       p(&channel_gradient_activity_avx2), false},
      {"lf_factor_residual_row", p(t.lf_factor_residual_row), p(&lf_factor_residual_row_baseline),
       p(&lf_factor_residual_row_avx2), false},
      {"cfl_factor_histogram", p(t.cfl_factor_histogram), p(&cfl_factor_histogram_baseline),
       p(&cfl_factor_histogram_avx2), false},
      {"lf_gradient_residual_rows", p(t.lf_gradient_residual_rows), p(&lf_gradient_residual_rows_baseline),
       p(&lf_gradient_residual_rows_avx2), false},
      {"count_nonzero_coeffs", p(t.count_nonzero_coeffs), p(&count_nonzero_coeffs_baseline),
       p(&count_nonzero_coeffs_avx2), false},
      {"coef_polish_axpy", p(t.coef_polish_axpy), p(&coef_polish_axpy_baseline), p(&coef_polish_axpy_avx2), false},
      {"lp_eliminate", p(t.lp_eliminate), p(&lp_eliminate_baseline), p(&lp_eliminate_avx2), false},
      {"lattice_lag_block", p(t.lattice_lag_block), p(&lattice_lag_block_baseline), p(&lattice_lag_block_avx2),
       false},
      {"compute_adaptive_quant_field", p(t.compute_adaptive_quant_field), p(&compute_adaptive_quant_field_baseline),
       p(&compute_adaptive_quant_field_avx2), true},
      {"compute_adaptive_quant_rows", p(t.compute_adaptive_quant_rows), p(&compute_adaptive_quant_rows_baseline),
       p(&compute_adaptive_quant_rows_avx2), true},
      {"region_statistics", p(t.region_statistics), p(&region_statistics_baseline), p(&region_statistics_avx2), true},
      {"epf.weighted_row", p(t.epf.weighted_row), p(epf_kernels_baseline().weighted_row),
       p(epf_kernels_avx2().weighted_row), false},
      {"epf.smooth_row", p(t.epf.smooth_row), p(epf_kernels_baseline().smooth_row), p(epf_kernels_avx2().smooth_row),
       false},
      {"epf.scatter_llf_from_dc", p(t.epf.scatter_llf_from_dc), p(epf_kernels_baseline().scatter_llf_from_dc),
       p(epf_kernels_avx2().scatter_llf_from_dc), false},
      {"epf_proxy.ssim_error_row", p(t.epf_proxy.ssim_error_row), p(epf_proxy_kernels_baseline().ssim_error_row),
       p(epf_proxy_kernels_avx2().ssim_error_row), false},
      {"epf_proxy.box_slide3", p(t.epf_proxy.box_slide3), p(epf_proxy_kernels_baseline().box_slide3),
       p(epf_proxy_kernels_avx2().box_slide3), false},
      // One group: a member of each kind stands for the rest.
      {"dct_shapes.forward[3]", p(t.dct_shapes.forward[3]), p(shapes_baseline.forward[3]),
       p(shapes_avx2.forward[3]), true},
      {"dct_shapes.inverse[19]", p(t.dct_shapes.inverse[19]), p(shapes_baseline.inverse[19]),
       p(shapes_avx2.inverse[19]), true},
      {"dct_shapes.afv[2]", p(t.dct_shapes.afv[2]), p(shapes_baseline.afv[2]), p(shapes_avx2.afv[2]), true},
      {"cost.quantization_error_rate", p(t.cost.quantization_error_rate), p(costs_baseline.quantization_error_rate),
       p(costs_avx2.quantization_error_rate), true},
      {"cost.pixel.inflated_region_error_rows", p(t.cost.pixel.inflated_region_error_rows),
       p(costs_baseline.pixel.inflated_region_error_rows), p(costs_avx2.pixel.inflated_region_error_rows), true},
      {"dct_shapes.llf_to_dc[7]", p(t.dct_shapes.llf_to_dc[7]), p(shapes_baseline.llf_to_dc[7]),
       p(shapes_avx2.llf_to_dc[7]), true},
  };
}

TEST(KernelTable, SlotsHoldTheFormTheProcessorAllows) {
  for (const Slot& s : slots_of(baseline_kernel_table())) EXPECT_EQ(s.in_table, s.baseline) << s.name;
  // The processor's table, as kernels() gives it when the baseline is not asked for.
  const KernelTable processor(cpu_features());
  for (const Slot& s : slots_of(processor)) {
    const bool fast = cpu_features().avx2 && (!s.needs_fma || cpu_features().fma);
    EXPECT_EQ(s.in_table, fast ? s.avx2 : s.baseline) << s.name;
  }
}

// No AVX2 or FMA form runs unless the operating system saves the YMM state,
// whatever the processor's feature bits say.
TEST(KernelTable, AvxFormsNeedTheOperatingSystemToSaveTheirState) {
  constexpr unsigned FMA = 1u << 12, OSXSAVE = 1u << 27, AVX = 1u << 28, AVX2 = 1u << 5;
  struct Case {
    const char* name;
    CpuidWords words;
    bool avx2, fma;
  };
  const std::vector<Case> cases = {
      {"everything", {7, FMA | OSXSAVE | AVX, 0x7, AVX2}, true, true},
      {"no fma", {7, OSXSAVE | AVX, 0x7, AVX2}, true, false},
      {"YMM state not saved", {7, FMA | OSXSAVE | AVX, 0x3, AVX2}, false, false},
      {"XMM state not saved", {7, FMA | OSXSAVE | AVX, 0x4, AVX2}, false, false},
      {"no OSXSAVE", {7, FMA | AVX, 0x7, AVX2}, false, false},
      {"no AVX", {7, FMA | OSXSAVE, 0x7, AVX2}, false, false},
      {"no leaf 7", {6, FMA | OSXSAVE | AVX, 0x7, AVX2}, false, false},
      {"no AVX2 (FMA alone runs nothing)", {7, FMA | OSXSAVE | AVX, 0x7, 0}, false, true},
  };
  for (const Case& c : cases) {
    const CpuFeatures f = cpu_features_from(c.words);
    EXPECT_EQ(f.avx2, c.avx2) << c.name;
    EXPECT_EQ(f.fma, c.fma) << c.name;
    // A table built from these features holds a fast form only with AVX2.
    const KernelTable t(f);
    for (const Slot& s : slots_of(t)) EXPECT_EQ(s.in_table == s.avx2, f.avx2 && (!s.needs_fma || f.fma)) << c.name << " " << s.name;
  }
}

// The table is chosen once per process: the baseline one exactly when
// TROVEX_KERNELS=baseline was set at start-up, else the processor's (every
// slot as a table built from the probe holds it). Checked here and again in
// a child run with the variable set.
TEST(KernelTable, TheProcessRunsOneTableChosenAtStartUp) {
  const char* v = std::getenv("TROVEX_KERNELS");
  const bool asked = v != nullptr && std::string(v) == "baseline";
  if (asked) {
    EXPECT_EQ(&kernels(), &baseline_kernel_table());
  } else {
    EXPECT_NE(&kernels(), &baseline_kernel_table());
    const KernelTable processor(cpu_features());
    const std::vector<Slot> expected = slots_of(processor), got = slots_of(kernels());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].in_table, expected[i].in_table) << got[i].name;
  }
  test_support::also_under_baseline();
}

// Slots whose two forms must give the same bits, not merely close values:
// a last-bit difference there moves a chosen transform or a quantised level
// and so an output byte. Each row runs both forms on the inputs that once
// told them apart and reports the first differing output.
struct BitExactRow {
  const char* slot;
  // Fills `out` with the form's outputs on the row's inputs.
  std::function<void(bool avx2, std::vector<float>& out)> run;
};

// Runs one form of the split sweep (the large-node form where `large`) and
// appends what the forms must agree on to `out`: the n sums on each side, the
// n raw-bit counts and every count left in the rows (every row read is
// cleared; the rows of absent tokens keep theirs). The tokens' rows lie end
// to end in `counts` (token index t at t x bins); with `gap` they are laid
// `gap` counts further apart, each gap holding counts no form may touch.
void append_split_sweep(bool large, bool avx2, std::vector<uint32_t>& counts, size_t bins,
                        const std::vector<SplitSweepToken>& occurring, const float* log_table,
                        const std::vector<float>& l_le, const std::vector<float>& l_gt, size_t n,
                        std::vector<float>& out, size_t gap = 0) {
  std::vector<float> sum_le(32), sum_gt(32);
  std::vector<uint64_t> raw(32);
  const size_t stride = bins + gap;
  std::vector<uint32_t> spaced(counts.size() / bins * stride, 0x5eed);
  for (size_t i = 0; i < counts.size(); ++i) spaced[i / bins * stride + i % bins] = counts[i];
  std::vector<SplitSweepToken> at = occurring;
  for (SplitSweepToken& o : at) o.index = static_cast<uint32_t>(o.index * stride);
  const SplitSweepKernel form = large ? (avx2 ? &split_sweep_large_avx2 : &split_sweep_large_baseline)
                                      : (avx2 ? &split_sweep_avx2 : &split_sweep_baseline);
  form(spaced.data(), bins, at.data(), at.size(), log_table, l_le.data(), l_gt.data(), sum_le.data(), sum_gt.data(),
       raw.data());
  out.insert(out.end(), sum_le.begin(), sum_le.begin() + n);
  out.insert(out.end(), sum_gt.begin(), sum_gt.begin() + n);
  for (size_t i = 0; i < n; ++i) out.push_back(float(raw[i]));
  for (uint32_t c : spaced) out.push_back(float(c));
}

// The split sweep on tokens that each lie in one bin or a few neighbouring
// ones, as in the small nodes that most searches see: whole vectors of
// candidates then have a token on one side only, at the vector bodies'
// start, middle and end. LARGE: the large-node form, with counts past the
// table's end among them. The table's entry 1 is negative, so that a side
// whose terms are (L - 0) x 0 meets -0 terms.
void sweep_tokens_in_few_bins(bool large, bool avx2, std::vector<float>& out) {
  std::mt19937 rng(large ? 23 : 19);
  std::vector<float> log_table(4096, 0.0f);
  for (size_t i = 1; i < log_table.size(); ++i) log_table[i] = std::log2(float(i)) - (i == 1 ? 0.25f : 0.0f);
  out.clear();
  for (size_t n : {1, 7, 8, 9, 16, 24, 25, 32}) {
    const size_t bins = n + 1, tokens = 16;
    std::vector<uint32_t> counts(tokens * bins);
    std::vector<SplitSweepToken> occurring;
    uint64_t total = 0;
    for (uint32_t t = 0; t < tokens; ++t) {
      SplitSweepToken o{t, 0, t < 8 ? 0u : t - 6};
      // First bins 0, the middle, the last; one to three bins wide.
      const size_t first = t % 3 == 0 ? 0 : t % 3 == 1 ? rng() % bins : bins - 1;
      const size_t width = std::min<size_t>(1 + rng() % 3, bins - first);
      for (size_t b = first; b < first + width; ++b) {
        counts[t * bins + b] = large && t % 4 == 1 ? 4096 + rng() % 90000 : 1 + rng() % 40;
        o.node_count += counts[t * bins + b];
      }
      total += o.node_count;
      occurring.push_back(o);
    }
    std::vector<float> l_le(32, 0.0f), l_gt(32, 0.0f);
    uint64_t below = 0;
    for (size_t i = 0; i < n; ++i) {
      below += rng() % (total / bins + 1);
      l_le[i] = i % 5 == 0 ? -0.5f : std::log2(float(below + 1));
      l_gt[i] = i % 7 == 3 ? -0.5f : std::log2(float(total - std::min(below, total) + 1));
    }
    // The rows as the learner lays them: 33 counts apart, whatever the bins.
    append_split_sweep(large, avx2, counts, bins, occurring, log_table.data(), l_le, l_gt, n, out, 33 - bins);
  }
}

// A tile's columns from a multiple of kStateColumns on changed, again and
// again (the first such column in a mixed order), and its sums taken up as
// the metric's cache does: from the column its state is held at when that
// is not past the change (else from 0), storing the state at the change;
// each time beside tile_terms over the whole changed tile. Widths cover one
// state column, several, a short tile and the four-sample tails.
struct ResumedTileSums {
  std::vector<double> terms, whole;  // tile_terms_from's and tile_terms' six terms
  std::vector<double> states;        // the held partial sums after the call
  size_t n = 0, from = 0, keep_to = 0;
};

std::vector<ResumedTileSums> resumed_tile_sums(const ssimulacra2_kernels::Kernels& k) {
  using namespace ssimulacra2_kernels;
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  auto value = [&] {
    const float r = u(rng);
    return r < 0.2f ? 0.0f : r < 0.9f ? 0.01f * u(rng) : 3.0f * u(rng);
  };
  std::vector<ResumedTileSums> runs;
  for (size_t n : {1, 7, 8, 13, 30, 61, 64}) {
    std::vector<float> maps(3 * kTileColumns);
    for (float& v : maps) v = value();
    const float* rows[3] = {maps.data(), maps.data() + kTileColumns, maps.data() + 2 * kTileColumns};
    std::vector<double> states(kStateDoubles, -1.0);
    std::vector<size_t> froms{0};
    for (size_t f = kStateColumns; f < n; f += kStateColumns) froms.push_back(f);
    std::shuffle(froms.begin() + 1, froms.end(), rng);
    for (size_t f = kStateColumns; f < n; f += 2 * kStateColumns) froms.push_back(f);
    size_t held_to = 0;
    for (const size_t first : froms) {
      for (int m = 0; m < 3; ++m)
        for (size_t i = first; i < n; ++i) maps[m * kTileColumns + i] = value();
      ResumedTileSums run;
      run.n = n;
      run.from = held_to <= first ? held_to : 0;
      run.keep_to = held_to = first;
      run.terms.assign(6, -1.0);
      run.whole.assign(6, -2.0);
      k.tile_terms_from(rows, n, run.from, run.keep_to, states.data(), run.terms.data());
      k.tile_terms(rows, n, run.whole.data());
      run.states = states;
      runs.push_back(std::move(run));
    }
  }
  return runs;
}

std::vector<BitExactRow> bit_exact_rows() {
  return {
      {"split_sweep (tokens in few bins)", [](bool avx2, std::vector<float>& out) {
         sweep_tokens_in_few_bins(false, avx2, out);
       }},
      {"split_sweep_large (tokens in few bins)", [](bool avx2, std::vector<float>& out) {
         sweep_tokens_in_few_bins(true, avx2, out);
       }},
      // The tree learner's split sweep: a split cost that differs in its
      // last bit between the forms can pick another split and so another
      // tree. Candidate counts cover the vector bodies, their tails and a
      // last bin in a vector of its own; counts reach the table's end.
      {"split_sweep",
       [](bool avx2, std::vector<float>& out) {
         std::mt19937 rng(11);
         std::vector<float> log_table(4096, 0.0f);
         for (size_t i = 1; i < log_table.size(); ++i) log_table[i] = std::log2(float(i));
         out.clear();
         for (size_t n : {1, 5, 8, 9, 16, 23, 31, 32}) {
           const size_t bins = n + 1, tokens = 12;
           // Token rows laid end to end, the buffer ending with the last row.
           // The rows of absent tokens hold counts that no form may touch,
           // so that a clearing past a row's end shows.
           std::vector<uint32_t> counts(tokens * bins, 7);
           std::vector<SplitSweepToken> occurring;
           for (uint32_t t = 0; t < tokens; t += 1 + rng() % 2) {
             SplitSweepToken o{t, 0, t < 4 ? 0u : t - 3};
             for (size_t b = 0; b < bins; ++b) {
               counts[t * bins + b] = rng() % (t == 5 ? 120 : 9);
               o.node_count += counts[t * bins + b];
             }
             occurring.push_back(o);
           }
           uint64_t total = 0;
           for (const SplitSweepToken& o : occurring) total += o.node_count;
           std::vector<float> l_le(32, 0.0f), l_gt(32, 0.0f);
           uint64_t below = 0;
           for (size_t i = 0; i < n; ++i) {
             below += rng() % (total / bins + 1);
             l_le[i] = log_table[std::min<uint64_t>(below, 4095)];
             l_gt[i] = log_table[total - std::min(below, total)];
           }
           append_split_sweep(false, avx2, counts, bins, occurring, log_table.data(), l_le, l_gt, n, out);
         }
       }},
      // The sweep where the running counts of neighbouring candidates lie
      // within eight of each other, as in most vectors of small nodes: one
      // token holds nearly all rows of the node (4095 in all, the most a
      // node of the plain sweep has), in its first bin or its last, so that
      // its counts on one side or the other reach the table's last entries.
      {"split_sweep (close counts)",
       [](bool avx2, std::vector<float>& out) {
         std::mt19937 rng(19);
         std::vector<float> log_table(4096, 0.0f);
         for (size_t i = 1; i < log_table.size(); ++i) log_table[i] = std::log2(float(i));
         out.clear();
         size_t round = 0;
         for (size_t n : {3, 7, 8, 15, 16, 24, 32}) {
           const size_t bins = n + 1, tokens = 6;
           std::vector<uint32_t> counts(tokens * bins);
           std::vector<SplitSweepToken> occurring;
           uint32_t total = 0;
           for (uint32_t t = 0; t < tokens; ++t) {
             SplitSweepToken o{t, 0, t % 2 == 0 ? 0u : t + 1};
             for (size_t b = 0; b < bins; ++b) {
               counts[t * bins + b] = rng() % 3 == 0 ? 1 + rng() % 2 : 0;
               o.node_count += counts[t * bins + b];
             }
             total += o.node_count;
             occurring.push_back(o);
           }
           const size_t big_bin = round++ % 2 == 0 ? 0 : bins - 1;
           counts[big_bin] += 4095 - total;
           occurring[0].node_count += 4095 - total;
           std::vector<float> l_le(32, 0.0f), l_gt(32, 0.0f);
           uint64_t below = 0;
           for (size_t i = 0; i < n; ++i) {
             for (const SplitSweepToken& o : occurring) below += counts[o.index * bins + i];
             l_le[i] = log_table[below];
             l_gt[i] = log_table[4095 - below];
           }
           append_split_sweep(false, avx2, counts, bins, occurring, log_table.data(), l_le, l_gt, n, out);
         }
       }},
      // The same sweep for large nodes: counts on both sides of the table's
      // end (4095, 4096) and far past it, in lanes beside small ones; the
      // table here is not fast_log2's, so a form that took one log2 for the
      // other would show.
      {"split_sweep_large",
       [](bool avx2, std::vector<float>& out) {
         std::mt19937 rng(13);
         std::vector<float> log_table(4096, 0.0f);
         for (size_t i = 1; i < log_table.size(); ++i) log_table[i] = std::log2(float(i)) + 1e-3f;
         out.clear();
         for (size_t n : {1, 7, 8, 9, 17, 32}) {
           const size_t bins = n + 1, tokens = 10;
           std::vector<uint32_t> counts(tokens * bins);
           std::vector<SplitSweepToken> occurring;
           uint64_t total = 0;
           for (uint32_t t = 0; t < tokens; t += 1 + rng() % 2) {
             SplitSweepToken o{t, 0, t < 3 ? 0u : t};
             for (size_t b = 0; b < bins; ++b) {
               const uint32_t pick = rng() % 4;
               counts[t * bins + b] = pick == 0 ? 0 : pick == 1 ? rng() % 50 : pick == 2 ? 4095 + rng() % 3
                                                                                      : 1000 + rng() % 200000;
               o.node_count += counts[t * bins + b];
             }
             total += o.node_count;
             occurring.push_back(o);
           }
           std::vector<float> l_le(32, 0.0f), l_gt(32, 0.0f);
           uint64_t below = 0;
           for (size_t i = 0; i < n; ++i) {
             below += rng() % (total / bins + 1);
             l_le[i] = std::log2(float(below + 1));
             l_gt[i] = std::log2(float(total - std::min(below, total) + 1));
           }
           append_split_sweep(true, avx2, counts, bins, occurring, log_table.data(), l_le, l_gt, n, out);
         }
       }},
      // The frame's dequantisation: its values are the reconstruction the
      // frame's later choices measure. Levels of 0, +-1, larger ones, ones
      // beyond the limit and groups of zeros side by side; with and without
      // the luma share; corners of 1x1 and 2x1 blocks; lengths with tails.
      {"dequant_levels",
       [](bool avx2, std::vector<float>& out) {
         std::mt19937 rng(17);
         std::uniform_real_distribution<float> u(-2.0f, 2.0f);
         out.clear();
         struct Shape {
           size_t n, row_length, corner_columns, corner_rows;
         };
         for (const Shape& sh : {Shape{64, 8, 1, 1}, Shape{128, 16, 2, 1}, Shape{256, 16, 2, 2}, Shape{75, 15, 1, 1}}) {
           for (bool luma : {false, true}) {
             std::vector<int32_t> levels(sh.n);
             for (size_t k = 0; k < sh.n; ++k) {
               const uint32_t pick = rng() % 8;
               levels[k] = pick < 3 ? 0 : pick == 3 ? 1 : pick == 4 ? -1 : pick == 5 ? int32_t(rng() % 40) - 20
                                                    : pick == 6 ? int32_t(rng() % 3) - 1 + (1 << 20) * ((k % 2) ? 1 : -1)
                                                                : int32_t(rng() % 7) - 3;
             }
             for (size_t k = 16; k < 24 && k < sh.n; ++k) levels[k] = 0;  // a group of zeros
             std::vector<float> steps(sh.n), y(sh.n), deq(sh.n, -7.0f);
             for (size_t k = 0; k < sh.n; ++k) {
               steps[k] = 0.01f + std::fabs(u(rng));
               y[k] = u(rng);
             }
             DequantLevelsArgs a{levels.data(), deq.data(), steps.data(), luma ? y.data() : nullptr, sh.n,
                                 sh.row_length, sh.corner_columns, sh.corner_rows, 1 << 20, 0.37f, luma ? -0.61f : 0.0f,
                                 0.93f, 0.145f};
             (avx2 ? &dequant_levels_avx2 : &dequant_levels_baseline)(a);
             out.insert(out.end(), deq.begin(), deq.end());
             for (int32_t l : levels) out.push_back(float(l));
           }
         }
       }},
      // Linear RGB to XYB: a fused multiply-add in the opsin mixing once made
      // a frame's chosen transforms (and its bytes) follow the processor.
      {"xyb_opsin_rows",
       [](bool avx2, std::vector<float>& out) {
         std::mt19937 rng(5);
         std::uniform_real_distribution<float> u(0.0f, 1.0f);
         const float* m = default_opsin_matrices().forward.data();
         out.clear();
         for (size_t w : {1, 7, 8, 13, 64}) {
           const size_t rows = 3, n = w * rows;
           std::vector<float> in(3 * n), o(3 * n);
           for (float& v : in) v = u(rng);
           (avx2 ? &xyb_opsin_rows_avx2 : &xyb_opsin_rows_baseline)(m, in.data(), in.data() + n, in.data() + 2 * n,
                                                                   o.data(), o.data() + n, o.data() + 2 * n, w, rows);
           out.insert(out.end(), o.begin(), o.end());
         }
       }},
      // The metric's blur and maps: the quant-field loop keeps or drops a
      // change by a score difference in its last bits, so a fused
      // multiply-add in one form made the loop's choices (and the bytes)
      // follow the processor. Widths cover the vector bodies and the tails.
      {"ssimulacra2.blur_row",
       [](bool avx2, std::vector<float>& out) {
         using namespace ssimulacra2_kernels;
         const Kernels& k = avx2 ? avx2_kernels() : baseline_kernels();
         std::mt19937 rng(7);
         std::uniform_real_distribution<float> u(-0.6f, 0.6f);
         std::vector<float> w(kTaps);
         for (float& v : w) v = u(rng) * 0.2f + 0.08f;
         out.clear();
         for (size_t n : {1, 3, 4, 7, 8, 9, 17, 64}) {
           std::vector<float> in(n + 2 * kRadius), o(n);
           for (float& v : in) v = u(rng);
           k.blur_row(in.data(), w.data(), o.data(), n);
           out.insert(out.end(), o.begin(), o.end());
         }
       }},
      {"ssimulacra2.blur_columns_and_maps",
       [](bool avx2, std::vector<float>& out) {
         using namespace ssimulacra2_kernels;
         const Kernels& k = avx2 ? avx2_kernels() : baseline_kernels();
         std::mt19937 rng(8);
         std::uniform_real_distribution<float> u(-0.3f, 0.3f);
         std::vector<float> w(kTaps);
         for (float& v : w) v = u(rng) * 0.2f + 0.08f;
         out.clear();
         for (size_t n : {1, 5, 8, 12, 31, 64}) {
           // Rows of the five blurred quantities, then the two centre rows.
           std::vector<float> data(5 * kTaps * n), img1(n), img2(n), maps(3 * n);
           for (size_t i = 0; i < data.size(); ++i) data[i] = u(rng) * ((i / (kTaps * n)) >= 2 ? u(rng) : 1.0f);
           for (size_t i = 0; i < n; ++i) {
             img1[i] = u(rng);
             img2[i] = img1[i] + 0.05f * u(rng);
           }
           std::vector<const float*> rows(5 * kTaps);
           for (size_t r = 0; r < rows.size(); ++r) rows[r] = data.data() + r * n;
           // Border factors: 1 inside, below 1 on a few samples at each end.
           std::vector<float> border(n, 1.0f);
           for (size_t i = 0; i < n; ++i)
             if (i < 3 || i + 3 >= n) border[i] = 0.6f + 0.1f * static_cast<float>(i % 3);
           for (const float border_row : {1.0f, 0.845f}) {
             k.blur_columns_and_maps(rows.data(), w.data(), img1.data(), img2.data(), 0.21f, border.data(),
                                     border_row, n, maps.data(), maps.data() + n, maps.data() + 2 * n);
             out.insert(out.end(), maps.begin(), maps.end());
           }
         }
       }},
      // With the first image's blurs held, over the same widths; the rows of
      // quantities 0 and 2 are left null, as they are not read.
      {"ssimulacra2.blur_columns_and_maps_held",
       [](bool avx2, std::vector<float>& out) {
         using namespace ssimulacra2_kernels;
         const Kernels& k = avx2 ? avx2_kernels() : baseline_kernels();
         std::mt19937 rng(10);
         std::uniform_real_distribution<float> u(-0.3f, 0.3f);
         std::vector<float> w(kTaps);
         for (float& v : w) v = u(rng) * 0.2f + 0.08f;
         out.clear();
         for (size_t n : {1, 5, 8, 12, 31, 64}) {
           std::vector<float> data(5 * kTaps * n), img1(n), img2(n), mean(n), square(n), maps(3 * n);
           for (size_t i = 0; i < data.size(); ++i) data[i] = u(rng) * ((i / (kTaps * n)) >= 2 ? u(rng) : 1.0f);
           for (size_t i = 0; i < n; ++i) {
             img1[i] = u(rng);
             img2[i] = img1[i] + 0.05f * u(rng);
             mean[i] = img1[i] + 0.02f * u(rng);
             square[i] = mean[i] * mean[i] + 0.01f * std::fabs(u(rng));
           }
           std::vector<const float*> rows(5 * kTaps, nullptr);
           for (size_t r = 0; r < rows.size(); ++r)
             if (r / kTaps != 0 && r / kTaps != 2) rows[r] = data.data() + r * n;
           std::vector<float> border(n, 1.0f);
           for (size_t i = 0; i < n; ++i)
             if (i < 3 || i + 3 >= n) border[i] = 0.6f + 0.1f * static_cast<float>(i % 3);
           for (const float border_row : {1.0f, 0.845f}) {
             k.blur_columns_and_maps_held(rows.data(), mean.data(), square.data(), w.data(), img1.data(), img2.data(),
                                          0.21f, border.data(), border_row, n, maps.data(), maps.data() + n,
                                          maps.data() + 2 * n);
             out.insert(out.end(), maps.begin(), maps.end());
           }
         }
       }},
      // The norm terms the score sums: each double is given as the bits of
      // two floats. Row lengths cover whole tiles, a short last tile and the
      // tails of the four-sample steps; maps hold zeros, small and large values.
      {"ssimulacra2.tile_terms",
       [](bool avx2, std::vector<float>& out) {
         using namespace ssimulacra2_kernels;
         const Kernels& k = avx2 ? avx2_kernels() : baseline_kernels();
         std::mt19937 rng(9);
         std::uniform_real_distribution<float> u(0.0f, 1.0f);
         out.clear();
         for (size_t n : {1, 3, 4, 6, 63, 64, 67, 130, 199}) {
           std::vector<float> maps(3 * n);
           for (float& v : maps) {
             const float r = u(rng);
             v = r < 0.2f ? 0.0f : r < 0.9f ? 0.01f * u(rng) : 3.0f * u(rng);
           }
           const float* rows[3] = {maps.data(), maps.data() + n, maps.data() + 2 * n};
           std::vector<double> terms(6 * ((n + kTileColumns - 1) / kTileColumns), -1.0);
           k.tile_terms(rows, n, terms.data());
           const size_t at = out.size();
           out.resize(at + 2 * terms.size());
           std::memcpy(out.data() + at, terms.data(), terms.size() * sizeof(double));
         }
       }},
      // One tile's terms and held partial sums, summed whole and then taken
      // up again at each held column after the columns from there changed.
      {"ssimulacra2.tile_terms_from",
       [](bool avx2, std::vector<float>& out) {
         out.clear();
         for (const auto& run : resumed_tile_sums(avx2 ? ssimulacra2_kernels::avx2_kernels()
                                                       : ssimulacra2_kernels::baseline_kernels())) {
           const size_t at = out.size();
           out.resize(at + 2 * (run.terms.size() + run.states.size()));
           std::memcpy(out.data() + at, run.terms.data(), run.terms.size() * sizeof(double));
           std::memcpy(out.data() + at + 2 * run.terms.size(), run.states.data(),
                       run.states.size() * sizeof(double));
         }
       }},
      // The metric's XYB of linear samples, out of place and in place: every
      // sample is the one to_xyb gives, in a lane or in the tail. The samples
      // include zeros and values that take a mixed channel below 0.
      {"ssimulacra2.xyb_row",
       [](bool avx2, std::vector<float>& out) {
         using namespace ssimulacra2_kernels;
         const Kernels& k = avx2 ? avx2_kernels() : baseline_kernels();
         std::mt19937 rng(11);
         std::uniform_real_distribution<float> u(-0.05f, 1.2f);
         out.clear();
         for (size_t n : {1, 3, 4, 7, 8, 9, 17, 64}) {
           std::vector<float> in(3 * n), o(3 * n);
           for (size_t i = 0; i < in.size(); ++i) in[i] = i % 5 == 0 ? 0.0f : u(rng);
           k.xyb_row(in.data(), in.data() + n, in.data() + 2 * n, n, o.data(), o.data() + n, o.data() + 2 * n);
           for (size_t i = 0; i < n; ++i) {
             float want[3];
             to_xyb(in[i], in[n + i], in[2 * n + i], &want[0], &want[1], &want[2]);
             for (size_t c = 0; c < 3; ++c) EXPECT_EQ(std::memcmp(&o[c * n + i], &want[c], sizeof(float)), 0) << n;
           }
           out.insert(out.end(), o.begin(), o.end());
           k.xyb_row(in.data(), in.data() + n, in.data() + 2 * n, n, in.data(), in.data() + n, in.data() + 2 * n);
           EXPECT_EQ(std::memcmp(in.data(), o.data(), o.size() * sizeof(float)), 0) << n << " in place";
           out.insert(out.end(), in.begin(), in.end());
         }
       }},
  };
}

TEST(KernelTable, FormsThatMustAgreeToTheBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA on this processor: only the baseline forms run";
  for (const BitExactRow& row : bit_exact_rows()) {
    std::vector<float> base, fast;
    row.run(false, base);
    row.run(true, fast);
    ASSERT_EQ(base.size(), fast.size()) << row.slot;
    size_t first = base.size();
    for (size_t i = 0; i < base.size() && first == base.size(); ++i) {
      if (std::memcmp(&base[i], &fast[i], sizeof(float)) != 0) first = i;
    }
    EXPECT_EQ(first, base.size()) << row.slot << ": output " << first << " is " << base[first] << " and "
                                  << fast[first];
  }
}

// Sums taken up from held partial sums are those of the whole tile, to the
// bit, in each form.
TEST(KernelTable, TileSumsTakenUpFromHeldColumnsEqualWholeSums) {
  for (const bool avx2 : {false, true}) {
    if (avx2 && !has_avx2_fma()) continue;
    for (const auto& run : resumed_tile_sums(avx2 ? ssimulacra2_kernels::avx2_kernels()
                                                  : ssimulacra2_kernels::baseline_kernels()))
      for (size_t j = 0; j < 6; ++j)
        EXPECT_EQ(std::memcmp(&run.terms[j], &run.whole[j], sizeof(double)), 0)
            << (avx2 ? "AVX2" : "baseline") << ", " << run.n << " columns from " << run.from << " to "
            << run.keep_to << ", term " << j
            << ": " << run.terms[j] << " against " << run.whole[j];
  }
}

// The bounds of a 32-bit column in both forms against std::minmax_element:
// lengths around the AVX2 form's 16-value step and its tail, the least and
// greatest value placed first, last, in a step's second vector or in the
// tail, and the type's own limits among them.
TEST(KernelTable, ColumnBoundsFormsFindTheLeastAndGreatestValue) {
  struct Case {
    size_t count;
    size_t low_at, high_at;  // where the extremes go (taken modulo count)
    int32_t low, high;
  };
  const Case cases[] = {
      {1, 0, 0, -5, -5},
      {7, 6, 0, -100, 100},
      {15, 3, 14, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
      {16, 15, 8, -70000, 70000},
      {17, 16, 0, -1, 1},
      {33, 9, 32, std::numeric_limits<int32_t>::min(), 3},
      {100, 99, 50, -3, std::numeric_limits<int32_t>::max()},
      {1000, 0, 999, -65536, 65535},
      {1000, 517, 24, 0, 0},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    std::vector<int32_t> v(c.count);
    for (int32_t& x : v) x = c.low == c.high ? c.low : c.low / 2 + int32_t(rng() % 7) - 3;
    v[c.low_at % c.count] = c.low;
    v[c.high_at % c.count] = c.high;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    for (const ColumnBoundsKernel form : {&column_bounds_baseline, &column_bounds_avx2}) {
      if (form == &column_bounds_avx2 && !cpu_features().avx2) continue;
      int32_t least = 1, most = -1;
      form(v.data(), v.size(), &least, &most);
      EXPECT_EQ(least, *lo) << c.count << " values, " << (form == &column_bounds_avx2 ? "AVX2" : "baseline");
      EXPECT_EQ(most, *hi) << c.count << " values, " << (form == &column_bounds_avx2 ? "AVX2" : "baseline");
    }
  }
}

// ---------------------------------------------------------------------------
// Whole runs with TROVEX_KERNELS=baseline against the processor's forms

using test_tools::CommandResult;

CommandResult run(const std::string& command) { return test_tools::run_command(command); }

std::string with_kernels(bool baseline, const std::string& command) {
  return (baseline ? "TROVEX_KERNELS=baseline " : "TROVEX_KERNELS= ") + command;
}

class KernelRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA on this processor: only the baseline forms run";
    dir_ = test_tools::make_test_scratch_dir("trovex_kernels");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }
  fs::path dir_;
};

// An 8-bit RGB picture with smooth areas, noise, sharp edges and a repeated
// tile, so that tree learning, the cost kernels, the gradient rows and the
// LZ77 match search all have work.
std::vector<uint8_t> picture_rows(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rows;
  rows.reserve(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        uint32_t v;
        if (y >= h / 2 && x < w / 2) {
          v = ((x % 13) * 19 + (y % 7) * 31 + c * 50) & 0xFF;  // repeated tile
        } else if (x >= w / 2) {
          v = (x * 2 + y + c * 40 + (test_tools::hash32(x * 977 + y * 131 + c) & 15)) & 0xFF;
        } else {
          v = ((x / 9 + y / 5) % 2) ? 230 - 20 * c : 20 + 30 * c;
        }
        rows.push_back(uint8_t(v));
      }
  return rows;
}

// The pixels djxl gives back for `jxl`, at 8 or 16 bits per sample.
::testing::AssertionResult decode(const fs::path& jxl, uint32_t depth, test_tools::Pnm& out) {
  const fs::path pnm = fs::path(jxl).replace_extension(".ppm");
  if (!test_tools::djxl_to_pnm(jxl, pnm, depth)) return ::testing::AssertionFailure() << "djxl rejected " << jxl;
  if (!test_tools::read_pnm(pnm, out)) return ::testing::AssertionFailure() << "unreadable " << pnm;
  return ::testing::AssertionSuccess();
}

TEST_F(KernelRuns, LosslessBytesDoNotDependOnTheKernelForms) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const uint32_t w = 160, h = 96;
  const std::vector<uint8_t> rows = picture_rows(w, h);
  const fs::path picture = dir_ / "picture.png";
  test_tools::write_file(picture, test_png::simple_png(w, h, 8, 2, rows));
  // A 16-bit sample image whose file once differed between the forms (the
  // costs of the two forms then differed in their last bits); its pixels
  // are those of the reference encoder's lossless file.
  const fs::path plasma = fs::path(TROVEX_TEST_DATA) / "rgb16_plasma.png";
  const bool have_cjxl = std::system("cjxl --version > /dev/null 2>&1") == 0;
  struct Case {
    const fs::path* png;
    uint32_t depth;
    const char* options;
  };
  const Case cases[] = {{&picture, 8, "--speed=fastest"}, {&picture, 8, "--speed=fast"},
                        {&picture, 8, "--speed=medium"},  {&picture, 8, "--speed=slow"},
                        {&picture, 8, "--speed=slow --progressive"}, {&plasma, 16, "--speed=fast"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png->filename().string() + " " + c.options);
    test_tools::Pnm truth;
    if (c.png == &picture) {
      truth.width = w;
      truth.height = h;
      truth.samples.assign(rows.begin(), rows.end());
    } else {
      if (!have_cjxl) continue;
      const fs::path ref = dir_ / "ref.jxl";
      const std::string cmd = "cjxl " + quoted(*c.png) + " " + quoted(ref) + " -d 0 -e 1 --quiet > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ASSERT_TRUE(decode(ref, c.depth, truth));
    }
    std::vector<uint8_t> bytes[2];
    for (int baseline = 0; baseline < 2; ++baseline) {
      const fs::path jxl = dir_ / (std::string("out") + char('0' + baseline) + ".jxl");
      const std::string enc = std::string(TROVEXENC_PATH) + " --lossless --num_threads=2 " + c.options + " " +
                              quoted(*c.png) + " " + quoted(jxl) + " 2>&1";
      ASSERT_EQ(run(with_kernels(baseline != 0, enc)).status, 0);
      bytes[baseline] = test_tools::read_file(jxl);
      test_tools::Pnm back;
      ASSERT_TRUE(decode(jxl, c.depth, back));
      ASSERT_EQ(back.width, truth.width);
      ASSERT_EQ(back.height, truth.height);
      EXPECT_TRUE(back.samples == truth.samples) << (baseline ? "baseline" : "processor") << " forms: other pixels";
    }
    EXPECT_EQ(bytes[0], bytes[1]);
  }
}

TEST_F(KernelRuns, LossyBytesDoNotDependOnTheKernelForms) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const fs::path picture = dir_ / "picture.png";
  test_tools::write_file(picture, test_png::simple_png(160, 96, 8, 2, picture_rows(160, 96)));
  const fs::path coffee = fs::path(TROVEX_TEST_DATA) / "coffee.png";
  // The photo at the default speed; the small picture also at the speeds
  // whose block-shape search and chroma-from-luma search do more.
  struct Case {
    const fs::path* png;
    const char* speed;
  };
  const Case cases[] = {{&picture, "fast"}, {&picture, "medium"}, {&picture, "extraslow"}, {&coffee, "fast"}};
  for (const Case& c : cases) {
    const fs::path* png = c.png;
    for (const char* distance : {"1", "3"}) {
      SCOPED_TRACE(png->filename().string() + " d=" + distance + " " + c.speed);
      std::vector<uint8_t> bytes[2];
      for (int baseline = 0; baseline < 2; ++baseline) {
        const fs::path jxl = dir_ / (std::string("lossy") + char('0' + baseline) + ".jxl");
        const std::string enc = std::string(TROVEXENC_PATH) + " --distance=" + distance + " --speed=" + c.speed +
                                " --num_threads=2 " + quoted(*png) + " " + quoted(jxl) + " 2>&1";
        ASSERT_EQ(run(with_kernels(baseline != 0, enc)).status, 0);
        bytes[baseline] = test_tools::read_file(jxl);
        test_tools::Pnm back;
        ASSERT_TRUE(decode(jxl, 8, back));
      }
      EXPECT_EQ(bytes[0], bytes[1]);
    }
  }
}

std::string metric_tool() {
  std::string path = TROVEXENC_PATH;
  const std::string tail = "trovexenc/trovexenc";
  path.replace(path.size() - tail.size(), tail.size(), "ssimulacra2/ssimulacra2");
  return path;
}

TEST_F(KernelRuns, MetricScoresAgreeToTheBit) {
  const fs::path data = TROVEX_TEST_DATA;
  for (const char* distorted : {"ssimulacra2_coffee128_q30.png", "ssimulacra2_coffee128_q90.png"}) {
    SCOPED_TRACE(distorted);
    double score[2];
    for (int baseline = 0; baseline < 2; ++baseline) {
      const std::string cmd = quoted(fs::path(metric_tool())) + " " + quoted(data / "ssimulacra2_coffee128.png") + " " +
                              quoted(data / distorted) + " 2>/dev/null";
      const CommandResult r = run(with_kernels(baseline != 0, cmd));
      ASSERT_EQ(r.status, 0);
      score[baseline] = std::stod(r.out);
    }
    // Both forms run the same operations in the same order.
    EXPECT_EQ(score[0], score[1]);
  }
}

}  // namespace
}  // namespace trovex
