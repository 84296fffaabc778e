// The loop filters' models on their own: the sharpening pre-filter and the
// 3x3 smoothing, the edge-preserving filter's kernels and banding, the block
// map, the DC smoothing correction and the noise pass. (Their agreement with
// the decoder is loop_filters_djxl_test.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bit_writer.h"
#include "dct.h"
#include "epf_filter.h"
#include "epf_filter/stream.h"
#include "external_tools.h"
#include "gaborish.h"
#include "kernels.h"
#include "smoothing_model.h"
#include "noise.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using test_tools::hash32;

float rnd(uint32_t i, uint32_t salt) { return static_cast<float>(hash32(i * 2654435761u ^ salt) % 100000) / 100000.0f; }

Image3 random_image(size_t w, size_t h, uint32_t salt, float amplitude = 1.0f) {
  Image3 img = image3_new(w, h);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < w * h; ++i) img.plane(c).f32()[i] = amplitude * rnd(static_cast<uint32_t>(i), salt + c);
  }
  return img;
}

Image3 constant_image(size_t w, size_t h, float v) {
  Image3 img = image3_new(w, h);
  for (size_t c = 0; c < 3; ++c) std::fill_n(img.plane(c).f32(), w * h, v + c);
  return img;
}

bool identical(const Image3& a, const Image3& b) {
  if (a.xsize() != b.xsize() || a.ysize() != b.ysize()) return false;
  for (size_t c = 0; c < 3; ++c) {
    if (std::memcmp(a.plane(c).f32(), b.plane(c).f32(), a.plane(c).size() * 4) != 0) return false;
  }
  return true;
}

float max_difference(const Image3& a, const Image3& b) {
  float m = 0;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < a.plane(c).size(); ++i) m = std::max(m, std::fabs(a.plane(c).f32()[i] - b.plane(c).f32()[i]));
  }
  return m;
}

// ---------------------------------------------------------------------------
// Sharpening and smoothing

TEST(Gaborish, SharpensOnlyWhenBitZeroIsSet) {
  for (uint8_t flags : {0, 2, 254, 1, 3, 255}) {
    const Image3 source = random_image(13, 11, 7);
    Image3 image = image3_clone(source);
    apply_gaborish(image, flags);
    EXPECT_EQ(identical(image, source), (flags & 1) == 0) << int(flags);
  }
}

// Constant planes stay constant under both filters, at every size including
// the degenerate ones where every tap mirrors onto the same samples.
TEST(Gaborish, ConstantPlanesStayConstant) {
  for (auto [w, h] : {std::pair<size_t, size_t>{1, 1}, {1, 5}, {5, 1}, {2, 2}, {4, 3}, {17, 9}}) {
    Image3 sharp = constant_image(w, h, 0.3f);
    apply_gaborish(sharp, 1);
    Image3 smooth = constant_image(w, h, 0.3f);
    gaborish_smooth_in_place(smooth);
    const Image3 want = constant_image(w, h, 0.3f);
    EXPECT_LE(max_difference(sharp, want), 2e-6f) << w << "x" << h;
    EXPECT_LE(max_difference(smooth, want), 2e-6f) << w << "x" << h;
  }
}

// The sharpening approximately undoes the decoder's smoothing on smooth
// content: smoothing the sharpened frame comes back close to the source.
TEST(Gaborish, SmoothingUndoesTheSharpening) {
  Image3 image = image3_new(40, 30);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = 0; y < 30; ++y) {
      for (size_t x = 0; x < 40; ++x) image.plane(c).row_f32(y)[x] = std::sin(0.3f * x + c) * std::cos(0.2f * y);
    }
  }
  const Image3 source = image3_clone(image);
  apply_gaborish(image, 1);
  const Image3 back = gaborish_smooth_copy(image);
  EXPECT_GT(max_difference(image, source), 0.02f);  // the sharpening did something
  // Interior samples (the borders mirror differently in the two filters).
  float worst = 0;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = 3; y < 27; ++y) {
      for (size_t x = 3; x < 37; ++x) {
        worst = std::max(worst, std::fabs(back.plane(c).row_f32(y)[x] - source.plane(c).row_f32(y)[x]));
      }
    }
  }
  EXPECT_LT(worst, 0.005f);
}

TEST(Gaborish, SmoothingWeightsAreTheNormalisedDefaults) {
  const SmoothingWeights w = gaborish_smoothing_weights();
  EXPECT_NEAR(w.centre + 4 * w.axial + 4 * w.diagonal, 1.0f, 1e-6f);
  EXPECT_NEAR(w.axial / w.centre, 0.115169525f, 1e-7f);
  EXPECT_NEAR(w.diagonal / w.centre, 0.061248592f, 1e-7f);
}

TEST(Gaborish, SmoothingInPlaceEqualsTheCopyAndReadsRepeatedEdges) {
  for (auto [w, h] : {std::pair<size_t, size_t>{1, 1}, {3, 1}, {1, 4}, {2, 2}, {19, 14}}) {
    Image3 image = random_image(w, h, 3);
    const Image3 copy = gaborish_smooth_copy(image);
    // One plane smoothed alone is that plane of the copy.
    const ImagePlane second = gaborish_smooth_plane_copy(image.plane(1));
    EXPECT_TRUE(std::equal(second.f32(), second.f32() + w * h, copy.plane(1).f32())) << w << "x" << h;
    gaborish_smooth_in_place(image);
    EXPECT_TRUE(identical(image, copy)) << w << "x" << h;
  }
  // A single bright corner sample: the corner output reads it for its own,
  // its two missing axial and its three missing diagonal neighbours.
  Image3 corner = image3_new(4, 4);
  corner.plane(0).f32()[0] = 1.0f;
  const Image3 out = gaborish_smooth_copy(corner);
  const SmoothingWeights sw = gaborish_smoothing_weights();
  EXPECT_NEAR(out.plane(0).f32()[0], sw.centre + 2 * sw.axial + sw.diagonal, 1e-6f);
  EXPECT_NEAR(out.plane(0).f32()[1], sw.axial + sw.diagonal, 1e-6f);
}

// ---------------------------------------------------------------------------
// Kernel forms

TEST(EpfKernelForms, AvxAndBaselineGiveIdenticalBits) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2: only the baseline forms run";
  const EpfKernels a = epf_kernels_avx2(), b = epf_kernels_baseline();
  for (size_t n : {1, 3, 7, 8, 13, 37, 64}) {
    std::vector<std::vector<float>> rows(20, std::vector<float>(n + 16));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t i = 0; i < rows[r].size(); ++i) rows[r][i] = rnd(static_cast<uint32_t>(i), 100 + r) * 2 - 0.5f;
    }
    std::vector<float> oa(n), ob(n), oa1(n), ob1(n), oa2(n), ob2(n);
    const float* A[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    const float* B[3] = {rows[3].data(), rows[4].data(), rows[5].data()};
    const float s[3] = {40, 5, 3.5f};
    a.difference_row(A, B, s, oa.data(), n);
    b.difference_row(A, B, s, ob.data(), n);
    EXPECT_EQ(oa, ob) << "difference " << n;
    a.patch_row(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data(), oa.data(), n);
    b.patch_row(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data(), ob.data(), n);
    EXPECT_EQ(oa, ob) << "patch " << n;
    a.smooth_row(rows[0].data(), rows[1].data(), rows[2].data(), 0.5f, 0.1f, 0.025f, oa.data(), n);
    b.smooth_row(rows[0].data(), rows[1].data(), rows[2].data(), 0.5f, 0.1f, 0.025f, ob.data(), n);
    EXPECT_EQ(oa, ob) << "smooth " << n;
    std::vector<float> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = -rows[6][i] * 0.01f;
    m[0] = 0.0f;
    a.inverse_sigma(m.data(), oa.data(), n, 5.0f / 7, 0.46f);
    b.inverse_sigma(m.data(), ob.data(), n, 5.0f / 7, 0.46f);
    EXPECT_EQ(oa, ob) << "inverse sigma " << n;
    oa = rows[7];
    ob = rows[7];
    a.add_row(oa.data(), n, rows[8].data());
    b.add_row(ob.data(), n, rows[8].data());
    a.add_scalar(oa.data(), n, 0.3f);
    b.add_scalar(ob.data(), n, 0.3f);
    EXPECT_EQ(oa, ob) << "add " << n;
    // The weighted mean: inverse sigmas on both sides of the threshold, a NaN.
    std::vector<float> sig((n + 7) / 8);
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = i % 3 == 0 ? -0.7f : i % 3 == 1 ? -5.0f : NAN;
    EpfNeighbour nb[4];
    for (size_t q = 0; q < 4; ++q) nb[q] = {{rows[9 + q].data(), rows[10 + q].data(), rows[11 + q].data()}, rows[15 + q].data()};
    const EpfWeightedRow row{{rows[0].data(), rows[1].data(), rows[2].data()}, nb, 4, sig.data(), 1.65f, 1.1f, false};
    a.weighted_row(row, oa.data(), oa1.data(), oa2.data(), n);
    b.weighted_row(row, ob.data(), ob1.data(), ob2.data(), n);
    EXPECT_EQ(oa, ob) << "weighted " << n;
    EXPECT_EQ(oa1, ob1) << "weighted " << n;
    EXPECT_EQ(oa2, ob2) << "weighted " << n;
  }
}

TEST(EpfKernels, WeightedRowCopiesBelowThresholdAndAveragesAtZeroSigma) {
  const EpfKernels& k = epf_kernels();
  const size_t n = 16;
  std::vector<float> c(n), u(n), d(n);
  for (size_t i = 0; i < n; ++i) {
    c[i] = 1.0f + i;
    u[i] = 10.0f * i;
    d[i] = 0.5f;
  }
  const EpfNeighbour nb[2] = {{{u.data(), u.data(), u.data()}, d.data()}, {{c.data(), c.data(), c.data()}, d.data()}};
  std::vector<float> o0(n), o1(n), o2(n);
  std::vector<float> sig = {-4.0f, 0.0f};  // block 0 skipped, block 1 plain mean
  EpfWeightedRow row{{c.data(), c.data(), c.data()}, nb, 2, sig.data(), 1.0f, 1.0f, false};
  k.weighted_row(row, o0.data(), o1.data(), o2.data(), n);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(o0[i], c[i]) << i;
  for (size_t i = 8; i < 16; ++i) EXPECT_FLOAT_EQ(o0[i], (2 * c[i] + u[i]) / 3) << i;
  // Border columns 0 and 7 of a block take the border factor: with sigma
  // -1, distance 0.5, inner factor 1 (weight 0.5) and border factor 2
  // (weight 0).
  sig = {-1.0f, -1.0f};
  row.inverse_sigma = sig.data();
  row.border_factor = 2.0f;
  k.weighted_row(row, o0.data(), o1.data(), o2.data(), n);
  for (size_t i : {0, 7, 8, 15}) EXPECT_EQ(o0[i], c[i]) << i;
  for (size_t i : {1, 6, 9, 14}) EXPECT_FLOAT_EQ(o0[i], (c[i] + 0.5f * u[i] + 0.5f * c[i]) / 2) << i;
  row.all_border = true;
  k.weighted_row(row, o0.data(), o1.data(), o2.data(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(o0[i], c[i]) << i;
}

// Every column of the weighted mean, whole blocks of eight or a short last
// one, is the mean formed column by column with the neighbours in order; with
// the first and third outputs null the second plane alone is computed, the
// same, and nothing of the other planes is read.
TEST(EpfKernels, WeightedRowIsTheColumnByColumnMean) {
  std::vector<EpfKernels> forms{epf_kernels_baseline()};
  if (cpu_features().avx2) forms.push_back(epf_kernels_avx2());
  const size_t count = 12;
  for (size_t n : {8, 13, 24}) {
    std::vector<std::vector<float>> rows(4 * count + 3);
    for (size_t r = 0; r < rows.size(); ++r) {
      rows[r].resize(n);
      for (size_t i = 0; i < n; ++i) rows[r][i] = rnd(static_cast<uint32_t>(i), 300 + r) * 3 - 1;
    }
    EpfNeighbour nb[count];
    EpfNeighbour second_only[count];
    for (size_t q = 0; q < count; ++q) {
      nb[q] = {{rows[3 + q].data(), rows[3 + count + q].data(), rows[3 + 2 * count + q].data()},
               rows[3 + 3 * count + q].data()};
      second_only[q] = {{nullptr, nb[q].samples[1], nullptr}, nb[q].distance};
    }
    const float sig_values[3] = {-0.3f, -5.0f, NAN};
    std::vector<float> sig((n + 7) / 8);
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = sig_values[i % 3];
    const EpfWeightedRow row{{rows[0].data(), rows[1].data(), rows[2].data()}, nb, count, sig.data(), 1.65f, 1.1f,
                             false};
    std::vector<float> want[3];
    for (size_t p = 0; p < 3; ++p) want[p].resize(n);
    for (size_t x = 0; x < n; ++x) {
      const float s = sig[x / 8];
      const bool on = s >= EPF_MIN_INVERSE_SIGMA;
      const float k = on ? s * (x % 8 == 0 || x % 8 == 7 ? 1.1f : 1.65f) : 0.0f;
      for (size_t p = 0; p < 3; ++p) {
        float acc = rows[p][x], wsum = 1.0f;
        for (size_t q = 0; q < count; ++q) {
          const float t = nb[q].distance[x] * k + 1.0f;
          const float w = (t > 0.0f ? t : 0.0f) * (on ? 1.0f : 0.0f);
          acc += nb[q].samples[p][x] * w;
          wsum += w;
        }
        want[p][x] = acc / wsum;
      }
    }
    for (const EpfKernels& k : forms) {
      std::vector<float> got[3];
      for (size_t p = 0; p < 3; ++p) got[p].assign(n, -1.0f);
      k.weighted_row(row, got[0].data(), got[1].data(), got[2].data(), n);
      for (size_t p = 0; p < 3; ++p) EXPECT_EQ(got[p], want[p]) << n << " plane " << p;
      EpfWeightedRow alone = row;
      alone.centre[0] = alone.centre[2] = nullptr;
      alone.neighbours = second_only;
      std::vector<float> o1(n, -1.0f);
      k.weighted_row(alone, nullptr, o1.data(), nullptr, n);
      EXPECT_EQ(o1, want[1]) << n << " second plane alone";
    }
  }
}

TEST(EpfKernels, InverseSigmaBoundsAndScatterPositions) {
  const EpfKernels& k = epf_kernels();
  const float m[4] = {0.0f, 0.5f, -0.46f, NAN};
  float out[4];
  k.inverse_sigma(m, out, 4, 1.0f, 0.46f);
  EXPECT_EQ(out[0], -10000.0f);  // +infinite product
  EXPECT_EQ(out[1], -10000.0f);  // positive product
  EXPECT_FLOAT_EQ(out[2], -1.0f);
  EXPECT_EQ(out[3], -10000.0f);  // NaN
  struct Case {
    size_t n, m;
    std::vector<size_t> positions;
  };
  for (const Case& c : {Case{2, 2, {0, 1}}, Case{4, 2, {0, 1, 16, 17}}, Case{1, 1, {0}}}) {
    std::vector<float> matrix(c.n * c.n), v(c.n, 1.0f), coefficients(64 * c.n, -1.0f);
    for (size_t i = 0; i < c.n; ++i) matrix[i * c.n + i] = static_cast<float>(i + 1);
    k.scatter_llf_from_dc(matrix.data(), v.data(), c.n, c.m, coefficients.data());
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(coefficients[c.positions[i]], static_cast<float>(i + 1));
    EXPECT_EQ(std::count(coefficients.begin(), coefficients.end(), -1.0f), static_cast<long>(64 * c.n - c.n));
  }
}

// ---------------------------------------------------------------------------
// The streamed filter

// With `in_place` the filter works in a copy of the source.
Image3 filtered(const Image3& source, uint32_t iterations, const std::vector<float>& sigma, size_t blocks_x,
                size_t bands, size_t threads, bool in_place = false) {
  EpfFilterParams params;
  params.iterations = iterations;
  Image3 out = in_place ? image3_clone(source) : image3_new(source.xsize(), source.ysize());
  std::vector<EpfBandScratch> scratch_bands(bands);
  ThreadPool pool = thread_pool_new(threads);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<EpfPass> passes = epf_pass_list(params);
  filter_epf_bands(in_place ? out : source, out, sigma, blocks_x, params, passes, epf_kernels(), scratch_bands, pool,
                   threads, *scratch);
  return out;
}

// Neither do they, nor filtering in place.
TEST(EpfStream, BandsAndThreadsDoNotChangeTheResult) {
  struct Case {
    size_t w, h;
  };
  for (const Case& c : {Case{1, 9}, Case{20, 2}, Case{33, 5}, Case{29, 41}}) {
    const Image3 source = random_image(c.w, c.h, 11, 0.2f);
    const size_t bx = (c.w + 7) / 8, by = (c.h + 7) / 8;
    std::vector<float> sigma(bx * by);
    for (size_t i = 0; i < sigma.size(); ++i) sigma[i] = i % 4 == 3 ? -5.0f : -0.05f * (1 + i % 3);
    for (uint32_t iterations : {1u, 2u, 3u}) {
      const Image3 one = filtered(source, iterations, sigma, bx, 1, 1);
      EXPECT_GT(max_difference(one, source), 1e-3f) << c.w << "x" << c.h;
      for (auto [bands, threads] : {std::pair<size_t, size_t>{2, 1}, {4, 4}, {7, 3}, {64, 8}, {3, 0}}) {
        EXPECT_TRUE(identical(filtered(source, iterations, sigma, bx, bands, threads), one))
            << c.w << "x" << c.h << " iterations " << iterations << " bands " << bands;
        EXPECT_TRUE(identical(filtered(source, iterations, sigma, bx, bands, threads, true), one))
            << c.w << "x" << c.h << " iterations " << iterations << " bands " << bands << " in place";
      }
    }
  }
}

// The filter that keeps the second plane alone gives the whole filter's
// second plane: across its bands (frames of several bands, one row over a
// band, and a last band of one row), at frame edges where a later pass
// reaches beyond a band, and with any number of participants.
TEST(EpfStream, SecondPlaneAloneIsTheWholeFiltersSecondPlane) {
  struct Case {
    size_t w, h;
  };
  const size_t band = EPF_SECOND_PLANE_BAND_ROWS;
  for (const Case& c : {Case{1, 9}, Case{20, 2}, Case{13, 2 * band + 1}, Case{9, 4 * band + 1}, Case{6, 6 * band + 8}}) {
    const Image3 source = random_image(c.w, c.h, 17, 0.2f);
    const size_t bx = (c.w + 7) / 8, by = (c.h + 7) / 8;
    std::vector<float> sigma(bx * by);
    for (size_t i = 0; i < sigma.size(); ++i) sigma[i] = i % 5 == 4 ? -5.0f : -0.04f * (1 + i % 3);
    for (uint32_t iterations : {0u, 1u, 2u, 3u}) {
      const Image3 whole = filtered(source, iterations, sigma, bx, 3, 2);
      EpfFilterParams params;
      params.iterations = iterations;
      const std::vector<EpfPass> passes = epf_pass_list(params);
      for (auto [workers, threads] : {std::pair<size_t, size_t>{1, 1}, {3, 3}, {4, 2}}) {
        ImagePlane alone(c.w, c.h);
        std::vector<EpfSecondPlaneScratch> scratch_workers(workers);
        ThreadPool pool = thread_pool_new(threads);
        std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
        filter_epf_second_plane(source, alone, sigma, bx, params, passes, epf_kernels(), scratch_workers, pool,
                                threads, *scratch);
        EXPECT_EQ(std::memcmp(alone.f32(), whole.plane(1).f32(), c.w * c.h * sizeof(float)), 0)
            << c.w << "x" << c.h << " iterations " << iterations << " workers " << workers;
      }
    }
  }
}

// Distances formed once for a source frame (in uneven row ranges, last
// range first) give every filtering of it the result it forms alone; a set
// formed for other channel scales, for another frame, or missing a plane
// the opening pass reads is left aside.
TEST(EpfStream, SharedSourceDistancesGiveTheSameResult) {
  struct Case {
    size_t w, h;
  };
  const size_t band = EPF_SECOND_PLANE_BAND_ROWS;
  for (const Case& c : {Case{1, 7}, Case{5, 1}, Case{19, 3}, Case{23, band + 3}, Case{10, 3 * band + 2}}) {
    const Image3 source = random_image(c.w, c.h, 29, 0.3f);
    const Image3 other = random_image(c.w, c.h, 31, 0.3f);
    const size_t bx = (c.w + 7) / 8, by = (c.h + 7) / 8;
    std::vector<float> sigma(bx * by);
    for (size_t i = 0; i < sigma.size(); ++i) sigma[i] = i % 4 == 3 ? -5.0f : -0.05f * (1 + i % 3);
    for (uint32_t iterations : {1u, 2u, 3u}) {
      for (const std::array<float, 3>& scales :
           {std::array<float, 3>{40.0f, 5.0f, 3.5f}, std::array<float, 3>{12.5f, 7.0f, 0.75f}}) {
        EpfFilterParams params;
        params.iterations = iterations;
        params.channel_scale = scales;
        const std::vector<EpfPass> passes = epf_pass_list(params);
        ThreadPool pool = thread_pool_new(2);
        std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
        const auto run = [&](const EpfSourceDistances* d) {
          ImagePlane out(c.w, c.h);
          std::vector<EpfSecondPlaneScratch> workers(2);
          filter_epf_second_plane(source, out, sigma, bx, params, passes, epf_kernels(), workers, pool, 2, *scratch,
                                  d);
          return out;
        };
        const ImagePlane alone = run(nullptr);
        const auto formed = [&](const Image3& frame, const std::array<float, 3>& with, std::array<bool, 6> keep) {
          EpfSourceDistances d;
          epf_source_distances_init(d, frame, with, keep);
          const size_t rows = c.h + 2;
          for (size_t end = rows; end > 0; end = end > 5 ? end - 5 : 0) {
            build_epf_source_distances(d, epf_kernels(), end > 5 ? end - 5 : 0, end);
          }
          return d;
        };
        const std::array<float, 3> wrong{scales[0], scales[1] + 1.0f, scales[2]};
        const std::array<bool, 6> all{true, true, true, true, true, true};
        const std::array<bool, 6> plus{true, false, true, false, false, false};
        const std::array<bool, 6> no_first{false, true, true, true, true, true};
        struct Set {
          const char* name;
          EpfSourceDistances d;
        };
        Set sets[] = {{"shared", formed(source, scales, all)},
                      {"plus offsets alone", formed(source, scales, plus)},
                      {"other scales", formed(source, wrong, all)},
                      {"another frame", formed(other, scales, all)},
                      {"first plane missing", formed(source, scales, no_first)}};
        for (const Set& set : sets) {
          const ImagePlane with = run(&set.d);
          EXPECT_EQ(std::memcmp(with.f32(), alone.f32(), c.w * c.h * sizeof(float)), 0)
              << c.w << "x" << c.h << " iterations " << iterations << " " << set.name;
        }
      }
    }
  }
}

TEST(EpfStream, SkippedBlocksKeepTheirPixels) {
  const Image3 source = random_image(24, 16, 5, 0.02f);
  std::vector<float> sigma(3 * 2, -0.05f);
  sigma[1] = -4.0f;  // block (1, 0): below the threshold
  const Image3 out = filtered(source, 1, sigma, 3, 2, 2);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = 0; y < 8; ++y) {
      for (size_t x = 8; x < 16; ++x) EXPECT_EQ(out.plane(c).row_f32(y)[x], source.plane(c).row_f32(y)[x]);
    }
  }
  EXPECT_GT(max_difference(out, source), 1e-3f);
}

// ---------------------------------------------------------------------------
// Block map and DC smoothing correction

TEST(EpfBlockMap, TransformsFillTheirBlocksInsideTheFrame) {
  // One group of 4 x 3 blocks: a 16x16 transform at (0, 0), a 32x32 at
  // (2, 0) that leaves the frame on the right and bottom, 8x8 at (0, 2) and
  // (1, 2).
  std::vector<uint8_t> strategy(12, 0), qf(12, 0);
  strategy[0] = 3 << 1 | 1;
  qf[0] = 10;
  strategy[2] = 4 << 1 | 1;
  qf[2] = 20;
  strategy[8] = 1;
  qf[8] = 30;
  strategy[9] = 1;
  qf[9] = 40;
  const EpfGroupMaps group{4, 3, 0, 0, strategy, qf};
  const EpfBlockMap map = build_epf_block_map(std::span(&group, 1), 4, 3, 65536 / 2);
  const float s = 0.5f * EPF_SIGMA_FACTOR;
  const std::vector<float> want = {10 * s, 10 * s, 20 * s, 20 * s, 10 * s, 10 * s, 20 * s, 20 * s,
                                   30 * s, 40 * s, 20 * s, 20 * s};
  EXPECT_EQ(map.values, want);
}

struct DcFixture {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  ThreadPool pool = thread_pool_new(3);
  TransformKernelRefs transforms = transform_kernel_refs();
};

TEST(DcSmoothingCorrection, AddsTheDcChangeOfEveryTransform) {
  DcFixture f;
  // 44 x 300 pixels: 6 x 38 blocks in one group, two bands of rows (the
  // last band 44 rows, its last block row 4 rows tall, the last block column
  // 4 wide). One-block transforms other than the 8x8 DCT go through the
  // matrix path: DCT4X4 at (0, 33), IDENTITY at (1, 33), DCT2X2 at (2, 33),
  // DCT4X8 at (5, 37) on the corner.
  const size_t bw = 6, bh = 38;
  std::vector<uint8_t> strategy(bw * bh, 1), qf(bw * bh, 1);
  strategy[33 * bw + 0] = 5 << 1 | 1;
  strategy[33 * bw + 1] = 17 << 1 | 1;
  strategy[33 * bw + 2] = 18 << 1 | 1;
  strategy[37 * bw + 5] = 6 << 1 | 1;
  const EpfGroupMaps group{bw, bh, 0, 0, strategy, qf};
  Image3 smoothed = image3_new(bw, bh), gathered = image3_new(bw, bh);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < bw * bh; ++i) {
      gathered.plane(c).f32()[i] = rnd(static_cast<uint32_t>(i), 50 + c);
      smoothed.plane(c).f32()[i] = gathered.plane(c).f32()[i] + (i % 7 == 0 ? -0.25f : 0.5f) * (c + 1);
    }
  }
  const Image3 start = random_image(44, 300, 9);
  Image3 recon = image3_clone(start);
  apply_dc_smoothing_correction(f.transforms, f.pool, 3, *f.scratch, recon, gathered, gathered, std::span(&group, 1));
  EXPECT_TRUE(identical(recon, start));  // no DC change, no change
  apply_dc_smoothing_correction(f.transforms, f.pool, 3, *f.scratch, recon, smoothed, gathered, std::span(&group, 1));
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = 0; y < 300; ++y) {
      for (size_t x = 0; x < 44; ++x) {
        const size_t i = (y / 8) * bw + x / 8;
        const float delta = smoothed.plane(c).f32()[i] - gathered.plane(c).f32()[i];
        const float added = recon.plane(c).row_f32(y)[x] - start.plane(c).row_f32(y)[x];
        ASSERT_NEAR(added, delta, 1e-4f) << c << " " << x << "," << y;
      }
    }
  }
}

// The matrix of a multi-block transform inverts the map from its lowest
// frequencies to its blocks' DC values: scattering a DC change and reading
// the DC values back gives the change.
TEST(DcSmoothingCorrection, LowestFrequencyMatricesInvertTheDcMap) {
  DcFixture f;
  const EpfKernels& k = epf_kernels();
  for (uint8_t code : {1, 2, 3, 4, 8, 9, 14, 15, 16, 19, 22, 23}) {
    const size_t cx = STRATEGY_COVERED_X[code], cy = STRATEGY_COVERED_Y[code];
    const size_t n = cx * cy, m = std::max(cx, cy);
    std::vector<float> delta(n), coefficients(64 * n, 0.0f), back(n);
    for (size_t i = 0; i < n; ++i) delta[i] = rnd(static_cast<uint32_t>(i), code) - 0.5f;
    const std::vector<float>& matrix = dc_to_llf_matrix(f.transforms, code);
    ASSERT_EQ(matrix.size(), n * n);
    k.scatter_llf_from_dc(matrix.data(), delta.data(), n, m, coefficients.data());
    lowest_frequencies_to_dc(f.transforms, code, coefficients.data(), coefficients.size(), back.data(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], delta[i], 1e-4f) << int(code) << " block " << i;
  }
}

// ---------------------------------------------------------------------------
// Noise pass

TEST(NoisePass, BlockStartsAndCoverage) {
  EXPECT_EQ(noise_block_starts(8), (std::vector<uint64_t>{0}));
  EXPECT_EQ(noise_block_starts(9), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(noise_block_starts(16), (std::vector<uint64_t>{0, 4, 8}));
  EXPECT_EQ(noise_block_starts(17), (std::vector<uint64_t>{0, 4, 8, 9}));
  const std::vector<uint64_t> s9 = noise_block_starts(9);
  EXPECT_EQ(mark_block_columns(9, s9), (std::vector<float>{1, 2, 2, 2, 2, 2, 2, 2, 1}));
}

Image3 noise_removed(const Image3& source, const std::array<float, 8>& table, float strength, size_t threads) {
  DcFixture f;
  ThreadPool pool = thread_pool_new(threads);
  Image3 image = image3_clone(source);
  apply_noise_pass(image, table, strength, f.transforms, pool, threads, *f.scratch);
  return image;
}

TEST(NoisePass, RemovesHighFrequenciesOnlyWhereTheTableSaysAndIndependentlyOfBands) {
  // Plane 0 and 1 around 0.1 (intensity 0.6: between entries 0 and 1), with
  // the same fine noise on X and Y.
  Image3 source = image3_new(37, 29);
  for (size_t i = 0; i < 37 * 29; ++i) {
    const float fine = 0.02f * (rnd(static_cast<uint32_t>(i), 1) - 0.5f);
    source.plane(0).f32()[i] = 0.1f + fine;
    source.plane(1).f32()[i] = 0.1f + fine;
    source.plane(2).f32()[i] = 0.3f + fine;
  }
  const std::array<float, 8> table = {0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
  // Zero strength, or a table of zeros: nothing happens at all.
  EXPECT_TRUE(identical(noise_removed(source, table, 0.0f, 1), source));
  EXPECT_TRUE(identical(noise_removed(source, std::array<float, 8>{}, 1.0f, 1), source));
  const Image3 one = noise_removed(source, table, 1.0f, 1);
  for (size_t threads : {0, 2, 3, 8}) EXPECT_TRUE(identical(noise_removed(source, table, 1.0f, threads), one)) << threads;
  // The energy of the fine noise drops, more in Y (full variance) than in X
  // (a quarter of it).
  auto energy = [&](const Image3& img, size_t c, float mean) {
    double e = 0;
    for (size_t i = 0; i < img.plane(c).size(); ++i) e += std::pow(img.plane(c).f32()[i] - mean, 2);
    return e;
  };
  EXPECT_LT(energy(one, 1, 0.1f), 0.5 * energy(source, 1, 0.1f));
  EXPECT_LT(energy(one, 1, 0.1f), energy(one, 0, 0.1f));
  // The mean is kept.
  double mean = 0;
  for (size_t i = 0; i < one.plane(1).size(); ++i) mean += one.plane(1).f32()[i];
  EXPECT_NEAR(mean / one.plane(1).size(), 0.1, 1e-3);
}

TEST(NoisePass, StrengthFollowsTheDistance) {
  EXPECT_EQ(noise_strength_for_distance(0.5f), 1.0f);
  EXPECT_EQ(noise_strength_for_distance(1.5f), 1.0f);
  EXPECT_FLOAT_EQ(noise_strength_for_distance(2.25f), 0.5f);
  EXPECT_EQ(noise_strength_for_distance(3.0f), 0.0f);
  EXPECT_EQ(noise_strength_for_distance(6.0f), 0.0f);
}

// ---------------------------------------------------------------------------
// Noise parameters

TEST(NoiseParams, WrittenInTenBitsRoundedHalfAwayFromZero) {
  const std::array<float, 8> values = {0.0f, 0.5f, 0.5f / 1024, 0.9995116f, 2.0f, -1.0f, NAN, 0.1f};
  BitWriter w;
  write_noise_params(values, w);
  EXPECT_EQ(w.total, 80u);
  const std::vector<uint8_t> bytes = w.take_bytes();
  auto field = [&](size_t i) {
    uint32_t v = 0;
    for (size_t b = 0; b < 10; ++b) {
      const size_t bit = 10 * i + b;
      v |= ((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
    }
    return v;
  };
  const uint32_t want[8] = {0, 512, 1, 1023, 1023, 0, 0, 102};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(field(i), want[i]) << i;
}

NoiseParams params_of(uint8_t kind, std::array<float, 8> p, Image3& image, float distance) {
  DcFixture f;
  NoiseRequest request;
  request.kind = kind;
  request.params = p;
  return noise_params_for_frame(request, image, distance, f.transforms, f.pool, 3, *f.scratch);
}

TEST(NoiseParams, ModesAndPresence) {
  Image3 image = random_image(32, 24, 2, 0.01f);
  const Image3 untouched = image3_clone(image);
  // Explicit values pass through unclamped once one exceeds 0.001.
  EXPECT_FALSE(params_of(3, {0.001f, -0.001f}, image, 1.0f).present);
  const NoiseParams explicit_values = params_of(3, {0, 0, 1.5f, 0.002f}, image, 1.0f);
  EXPECT_TRUE(explicit_values.present);
  EXPECT_EQ(explicit_values.values[2], 1.5f);
  // The sensor model: nothing without an ISO; values within the table's range.
  EXPECT_FALSE(params_of(1, {0.0f}, image, 1.0f).present);
  const NoiseParams sensor = params_of(1, {6400.0f}, image, 1.0f);
  EXPECT_TRUE(sensor.present);
  for (float v : sensor.values) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, NOISE_TABLE_CAP);
  }
  EXPECT_GT(params_of(1, {25600.0f}, image, 1.0f).values[4], sensor.values[4]);  // more ISO, more noise
  // The estimate needs a positive strength and a frame of 8 x 8 at least.
  EXPECT_FALSE(params_of(2, {0.0f}, image, 1.0f).present);
  Image3 small = random_image(7, 30, 2);
  EXPECT_FALSE(params_of(2, {1.0f}, small, 1.0f).present);
  EXPECT_TRUE(identical(image, untouched));
}

// A flat picture at intensity about 0.25 with white noise of the given
// deviation in X, Y and B.
Image3 noisy_flat(float deviation) {
  Image3 image = image3_new(96, 64);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < image.plane(c).size(); ++i) {
      // Sum of four uniforms: close to normal, deviation 1 after scaling.
      float n = 0;
      for (uint32_t k = 0; k < 4; ++k) n += rnd(static_cast<uint32_t>(i * 4 + k), 17 + c) - 0.5f;
      image.plane(c).f32()[i] = 0.25f + deviation * n * std::sqrt(3.0f);
    }
  }
  return image;
}

TEST(NoiseParams, EstimateGrowsWithTheNoiseAndDenoisesOnlyBelowDistanceThree) {
  Image3 clean = noisy_flat(0.0f);
  EXPECT_FALSE(params_of(2, {1.0f}, clean, 1.0f).present);
  Image3 light = noisy_flat(0.004f), heavy = noisy_flat(0.012f);
  const Image3 heavy_source = image3_clone(heavy);
  const NoiseParams a = params_of(2, {1.0f}, light, 1.0f);
  const NoiseParams b = params_of(2, {1.0f}, heavy, 1.0f);
  ASSERT_TRUE(a.present);
  ASSERT_TRUE(b.present);
  // Intensity 0.25 lies between entries 1 and 2 (at 1/6 and 2/6).
  EXPECT_GT(b.values[1] + b.values[2], 2 * (a.values[1] + a.values[2]));
  for (float v : b.values) EXPECT_GE(v, 0.0f);
  EXPECT_FALSE(identical(heavy, heavy_source));  // denoised at distance 1
  Image3 far = image3_clone(heavy_source);
  const NoiseParams c = params_of(2, {0.5f}, far, 3.0f);
  EXPECT_TRUE(identical(far, heavy_source));  // not at distance 3
  for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(c.values[i], std::min(b.values[i] * 0.5f, NOISE_TABLE_CAP));
}

}  // namespace
}  // namespace trovex
