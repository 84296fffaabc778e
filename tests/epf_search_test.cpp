// The edge-preserving filter's setting search: the statistics row kernels
// and box filters, the proxy evaluation with its cache and skip rules, and
// the search's sequence of settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bit_writer.h"
#include "epf_proxy.h"
#include "f16.h"
#include "external_tools.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using test_tools::hash32;

float rnd(uint32_t i, uint32_t salt) { return static_cast<float>(hash32(i * 2654435761u ^ salt) % 100000) / 100000.0f; }

std::vector<float> random_plane(size_t n, uint32_t salt) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = rnd(static_cast<uint32_t>(i), salt);
  return v;
}

TEST(EpfProxyKernelForms, AvxAndBaselineGiveIdenticalBits) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2: only the baseline forms run";
  const EpfProxyKernels a = epf_proxy_kernels_avx2(), b = epf_proxy_kernels_baseline();
  for (size_t n : {1, 5, 8, 13, 37}) {
    std::vector<std::vector<float>> in(6);
    for (size_t i = 0; i < in.size(); ++i) in[i] = random_plane(2 * n + 2, static_cast<uint32_t>(i));
    for (auto kernel : {&EpfProxyKernels::downsample2x_rows, &EpfProxyKernels::downsample2x_offset_rows}) {
      std::vector<float> oa(n), ob(n);
      (a.*kernel)(in[0].data(), in[1].data(), oa.data(), n);
      (b.*kernel)(in[0].data(), in[1].data(), ob.data(), n);
      EXPECT_EQ(oa, ob) << n;
    }
    std::vector<float> oa(n), ob(n);
    a.variance_row(in[0].data(), in[1].data(), oa.data(), n);
    b.variance_row(in[0].data(), in[1].data(), ob.data(), n);
    EXPECT_EQ(oa, ob) << n;
    float sa[3] = {0.5f, 0, 0}, sb[3] = {0.5f, 0, 0};
    a.ssim_error_row(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), n, sa[0], sa[1]);
    b.ssim_error_row(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), n, sb[0], sb[1]);
    a.gradient_error_row(in[0].data(), in[1].data(), in[2].data(), in[3].data(), n, sa[0], sa[1], sa[2]);
    b.gradient_error_row(in[0].data(), in[1].data(), in[2].data(), in[3].data(), n, sb[0], sb[1], sb[2]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sa[i], sb[i]) << n;
    std::vector<std::vector<float>> ba(6, std::vector<float>(4 * n)), bb = ba;
    for (auto* v : {&ba, &bb}) {
      (*v)[0] = in[5];
      (*v)[0].resize(4 * n);
    }
    a.box_accumulate3(ba[0].data(), ba[1].data(), ba[2].data(), in[0].data(), in[1].data(), n);
    b.box_accumulate3(bb[0].data(), bb[1].data(), bb[2].data(), in[0].data(), in[1].data(), n);
    a.box_slide3(ba[0].data(), ba[1].data(), ba[2].data(), ba[3].data(), ba[4].data(), ba[5].data(), in[2].data(),
                 in[3].data(), in[0].data(), in[1].data(), n);
    b.box_slide3(bb[0].data(), bb[1].data(), bb[2].data(), bb[3].data(), bb[4].data(), bb[5].data(), in[2].data(),
                 in[3].data(), in[0].data(), in[1].data(), n);
    a.box_slide2(ba[0].data(), ba[1].data(), ba[3].data(), ba[4].data(), in[4].data(), in[2].data(), n);
    b.box_slide2(bb[0].data(), bb[1].data(), bb[3].data(), bb[4].data(), in[4].data(), in[2].data(), n);
    a.box_finish3(ba[0].data(), ba[1].data(), ba[2].data(), ba[3].data(), ba[4].data(), ba[5].data(), n);
    b.box_finish3(bb[0].data(), bb[1].data(), bb[2].data(), bb[3].data(), bb[4].data(), bb[5].data(), n);
    a.box_horizontal_rows4(ba[3].data(), n, ba[4].data());
    b.box_horizontal_rows4(bb[3].data(), n, bb[4].data());
    EXPECT_EQ(ba, bb) << n;
  }
}

// The sums of the structural and gradient differences are added one sample
// after another in pixel order, by both forms, whatever the row's length
// (whole chunks, a short tail, or both); the horizontal mean gives the
// running sum's bits at every width.
TEST(EpfProxyKernels, SumsFollowPixelOrder) {
  std::vector<EpfProxyKernels> forms{epf_proxy_kernels_baseline()};
  if (cpu_features().avx2) forms.push_back(epf_proxy_kernels_avx2());
  for (size_t n : {1, 31, 32, 33, 97}) {
    std::vector<std::vector<float>> in(5);
    for (size_t i = 0; i < in.size(); ++i) in[i] = random_plane(n, static_cast<uint32_t>(20 + i));
    // Magnitudes far apart, so that any other order of the sums shows.
    for (size_t i = 0; i < n; i += 5) in[1][i] *= 300.0f;
    float want[5] = {0.25f, 0.5f, 0.75f, 1.0f, 1.25f};
    float a1 = want[0], a4 = want[1];
    for (size_t i = 0; i < n; ++i) {
      const float mx = in[0][i], mx2 = in[1][i], mxr = in[2][i], mr = in[3][i], vr = in[4][i];
      const float vx = std::max(0.0f, mx2 - mx * mx);
      const float cov = vr != 0.0f && vx != 0.0f ? mxr - mx * mr : 0.0f;
      const float dm = mr - mx;
      const float d = std::max(0.0f, 1.0f - ((1.0f - dm * dm) * (2.0f * cov + 0.0009f)) / ((vr + vx) + 0.0009f));
      a1 += d;
      a4 += ((d * d) * d) * d;
    }
    float ga = want[2], gb = want[3], gc = want[4];
    for (size_t i = 0; i < n; ++i) {
      const float dr = in[1][i] - in[0][i], dc = in[3][i] - in[2][i];
      ga += std::abs(dc - dr);
      gb += std::max(0.0f, std::abs(dc) - std::abs(dr));
      const float t = std::max(0.0f, std::abs(dr) - std::abs(dc));
      gc += ((t * t) * t) * t;
    }
    for (const EpfProxyKernels& k : forms) {
      float got[5] = {want[0], want[1], want[2], want[3], want[4]};
      k.ssim_error_row(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), n, got[0], got[1]);
      k.gradient_error_row(in[0].data(), in[1].data(), in[2].data(), in[3].data(), n, got[2], got[3], got[4]);
      EXPECT_EQ(got[0], a1) << n;
      EXPECT_EQ(got[1], a4) << n;
      EXPECT_EQ(got[2], ga) << n;
      EXPECT_EQ(got[3], gb) << n;
      EXPECT_EQ(got[4], gc) << n;
    }
  }
  for (size_t w : {1, 2, 4, 5, 6, 9, 40}) {
    // Four rows, as the four-row kernels take them; each row's means are its
    // own running sum's.
    const std::vector<float> rows = random_plane(4 * w, static_cast<uint32_t>(w));
    std::vector<float> want(4 * w);
    for (size_t r = 0; r < 4; ++r) {
      const float* row = rows.data() + r * w;
      float sum = row[mirror_index(-2, w)] + row[mirror_index(-1, w)];
      for (long long x = 0; x <= 2; ++x) sum += row[mirror_index(x, w)];
      for (long long x = 0; x < static_cast<long long>(w); ++x) {
        want[r * w + x] = sum / 5.0f;
        sum = (sum + row[mirror_index(x + 3, w)]) - row[mirror_index(x - 2, w)];
      }
    }
    std::vector<float> got(w);
    box_horizontal_row(rows.data(), w, got.data());
    EXPECT_EQ(got, std::vector<float>(want.begin(), want.begin() + w)) << w;
    for (const EpfProxyKernels& k : forms) {
      std::vector<float> got4(4 * w);
      k.box_horizontal_rows4(rows.data(), w, got4.data());
      EXPECT_EQ(got4, want) << w;
    }
  }
}

// The 5x5 mirrored box mean and variance, in double.
void brute_box(const std::vector<float>& p, size_t w, size_t h, std::vector<double>& mean, std::vector<double>& var) {
  mean.assign(w * h, 0);
  var.assign(w * h, 0);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      double s = 0, s2 = 0;
      for (long long dy = -2; dy <= 2; ++dy) {
        for (long long dx = -2; dx <= 2; ++dx) {
          const double v = p[mirror_index(static_cast<long long>(y) + dy, h) * w + mirror_index(static_cast<long long>(x) + dx, w)];
          s += v;
          s2 += v * v;
        }
      }
      mean[y * w + x] = s / 25;
      var[y * w + x] = std::max(0.0, s2 / 25 - (s / 25) * (s / 25));
    }
  }
}

TEST(EpfBoxFilter, MeansAndVariancesOfMirroredNeighbourhoods) {
  for (auto [w, h] : {std::pair<size_t, size_t>{1, 1}, {1, 6}, {6, 1}, {7, 9}, {13, 5}, {16, 8}}) {
    const std::vector<float> plane = random_plane(w * h, 3);
    BoxScratch scratch;
    const BoxStats stats = box_filter_planes(plane, w, h, kernels().epf_proxy, scratch);
    std::vector<double> mean, var;
    brute_box(plane, w, h, mean, var);
    for (size_t i = 0; i < w * h; ++i) {
      EXPECT_NEAR(stats.mean[i], mean[i], 2e-6) << w << "x" << h << " " << i;
      EXPECT_NEAR(stats.variance[i], var[i], 1e-5) << w << "x" << h << " " << i;
    }
    EXPECT_EQ(stats.image, plane);
  }
}

TEST(EpfBoxFilter, IdenticalPlanesDifferByNothingAndFlatPlanesIgnoreCovariance) {
  const size_t w = 11, h = 6;
  const std::vector<float> plane = random_plane(w * h, 4);
  BoxScratch scratch;
  const BoxStats stats = box_filter_planes(plane, w, h, kernels().epf_proxy, scratch);
  const auto same = box_filter_plane(stats, plane.data(), plane.size(), scratch, kernels().epf_proxy);
  EXPECT_EQ(same.first, 0.0f);
  EXPECT_EQ(same.second, 0.0f);
  // A flat candidate: s = (1 - (mr - mx)^2) 0.0009 / (vr + 0.0009) at every
  // pixel, so the mean difference is the mean of 1 - s.
  const std::vector<float> flat(w * h, 0.5f);
  const auto got = box_filter_plane(stats, flat.data(), flat.size(), scratch, kernels().epf_proxy);
  double want = 0;
  for (size_t i = 0; i < w * h; ++i) {
    const double dm = stats.mean[i] - 0.5;
    want += std::max(0.0, 1 - (1 - dm * dm) * 0.0009 / (stats.variance[i] + 0.0009)) / (w * h);
  }
  EXPECT_NEAR(got.first, want, 1e-5);
}

TEST(EpfBoxFilter, DownsamplingDropsTheOddRowAndColumn) {
  std::vector<float> p(5 * 7);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i);
  std::vector<float> out;
  downsample2x_image(p.data(), p.size(), 5, 7, out, kernels().epf_proxy.downsample2x_rows);
  EXPECT_EQ(out, (std::vector<float>{3, 5, 13, 15, 23, 25}));  // 2 x 3
  downsample2x_image(p.data(), p.size(), 5, 7, out, kernels().epf_proxy.downsample2x_offset_rows);
  EXPECT_FLOAT_EQ(out[0], 3.01f);
  downsample2x_in_place(p.data(), p.size(), 5, 7, kernels().epf_proxy);
  EXPECT_EQ(std::vector<float>(p.begin(), p.begin() + 6), (std::vector<float>{3, 5, 13, 15, 23, 25}));
}

// ---------------------------------------------------------------------------
// Proxy and search

TEST(EpfProxy, ResolvedValuesAreWhatTheHeaderCarries) {
  EpfConfig c;
  c.iterations = 3;
  EpfFilterParams p = resolve_epf_params(c, std::nullopt);
  EXPECT_EQ(p.quant_mul, 0.46f);
  EXPECT_EQ(p.pass0_sigma_scale, 0.9f);
  EXPECT_EQ(p.pass2_sigma_scale, 6.5f);
  EXPECT_EQ(p.border_sad_mul, 0.6666667f);
  EXPECT_EQ(p.channel_scale, (std::array<float, 3>{40, 5, 3.5f}));
  c.custom_quant_mul = 1;
  p = resolve_epf_params(c, std::array<float, 3>{5, 5, 2.5f});
  EXPECT_EQ(p.quant_mul, 0.4599609375f);
  EXPECT_EQ(p.pass0_sigma_scale, 0.89990234375f);
  EXPECT_EQ(p.border_sad_mul, 0.66650390625f);
  EXPECT_EQ(p.channel_scale, (std::array<float, 3>{5, 5, 2.5f}));
}

// The header fields of a lossy frame, bit by bit.
std::vector<uint32_t> header_bits(const EpfConfig& c, bool gaborish,
                                  const std::optional<std::array<float, 3>>& scales = std::nullopt) {
  BitWriter w;
  write_restoration_filter(restoration_fields_for(c, gaborish, scales), false, w);
  const uint64_t n = w.total;
  const std::vector<uint8_t> bytes = w.take_bytes();
  std::vector<uint32_t> bits(n);
  for (uint64_t i = 0; i < n; ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1u;
  return bits;
}

std::vector<uint32_t> f16_bits(float v) {
  std::vector<uint32_t> bits(16);
  for (size_t i = 0; i < 16; ++i) bits[i] = (f32_to_f16(v) >> i) & 1u;
  return bits;
}

TEST(EpfHeaderFields, AllDefaultOnlyWhenNothingIsCustom) {
  EpfConfig c;
  c.iterations = 2;
  EXPECT_EQ(header_bits(c, true), (std::vector<uint32_t>{1}));
  // all_default 0, gab 1, gab_custom 0, epf_iters 2, sharp 0, weight 0,
  // sigma_custom 1, then four 16-bit floats and the extensions.
  c.custom_pass0 = 1;
  c.pass0_sigma_scale = 3.6f;
  std::vector<uint32_t> want = {0, 1, 0, 0, 1, 0, 0, 1};
  for (float v : {0.46f, 3.6f, 6.5f, 0.6666667f}) {
    const std::vector<uint32_t> b = f16_bits(v);
    want.insert(want.end(), b.begin(), b.end());
  }
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(header_bits(c, true), want);
  // Without gaborish, with custom channel scales or another pass count the
  // defaults no longer hold either.
  c = EpfConfig{};
  c.iterations = 2;
  EXPECT_EQ(header_bits(c, false), (std::vector<uint32_t>{0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_GT(header_bits(c, true, std::array<float, 3>{5, 5, 2.5f}).size(), 1u);
  c.iterations = 0;
  EXPECT_EQ(header_bits(c, true), (std::vector<uint32_t>{0, 1, 0, 0, 0, 0, 0}));
}

// A smooth reference, and a reconstruction with blocky noise on it.
struct SearchFixture {
  size_t w = 48, h = 40;
  Image3 reference = image3_new(w, h), frame = image3_new(w, h);
  EpfBlockMap map;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();

  explicit SearchFixture(float noise_amplitude = 0.01f, size_t height = 40) : h(height) {
    for (size_t c = 0; c < 3; ++c) {
      for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
          const float v = 0.3f + 0.2f * std::sin(0.15f * x) * std::cos(0.1f * y) + 0.01f * c;
          reference.plane(c).row_f32(y)[x] = v;
          frame.plane(c).row_f32(y)[x] =
              v + noise_amplitude * (rnd(static_cast<uint32_t>(y * w + x), 9 + c) - 0.5f);
        }
      }
    }
    map.blocks_x = (w + 7) / 8;
    map.blocks_y = (h + 7) / 8;
    map.values.assign(map.blocks_x * map.blocks_y, 0.02f * EPF_SIGMA_FACTOR);
  }
};

struct ProxyRun {
  ThreadPool pool = thread_pool_new(2);
  EpfCostContext cost;
  EpfProxyContext ctx;
  std::vector<EpfCandidate> list;
  explicit ProxyRun(SearchFixture& f) : cost(build_epf_cost_context(f.reference.plane(1), kernels().epf_proxy)) {
    ctx.frame = &f.frame;
    ctx.map = &f.map;
    ctx.pool = &pool;
    ctx.threads = 2;
    ctx.scratch = f.scratch.get();
    ctx.kernels = &kernels().epf;
    ctx.cost = &cost;
    ctx.workers.resize(2);
  }
};

TEST(EpfProxy, CachesSkipsAndScoresTheUnfilteredFrame) {
  SearchFixture f;
  ProxyRun run(f);
  EpfConfig off;
  const EpfCandidate unfiltered = evaluate_epf_proxy(run.list, run.ctx, off);
  EXPECT_EQ(run.ctx.filterings, 0u);
  // Iterations 0 with other unread words is the same configuration.
  EpfConfig off2 = off;
  off2.quant_mul = 3.0f;
  off2.pass0_sigma_scale = 7.0f;
  EXPECT_EQ(evaluate_epf_proxy(run.list, run.ctx, off2).cost, unfiltered.cost);
  EXPECT_EQ(run.list.size(), 1u);
  // Sharpness 0, and a map whose every block is below the threshold: the
  // unfiltered frame's cost, with no filtering.
  EpfConfig blunt;
  blunt.iterations = 2;
  blunt.sharpness = 0;
  EXPECT_EQ(evaluate_epf_proxy(run.list, run.ctx, blunt).cost, unfiltered.cost);
  EpfBlockMap fine = f.map;
  std::fill(fine.values.begin(), fine.values.end(), -100.0f);
  run.ctx.map = &fine;
  EpfConfig on;
  on.iterations = 1;
  EXPECT_EQ(evaluate_epf_proxy(run.list, run.ctx, on).cost, unfiltered.cost);
  EXPECT_EQ(run.ctx.filterings, 0u);
  // A filtering configuration is filtered once, then answered from the list.
  run.ctx.map = &f.map;
  on.iterations = 2;
  const EpfCandidate first = evaluate_epf_proxy(run.list, run.ctx, on);
  const size_t listed = run.list.size();
  const EpfCandidate again = evaluate_epf_proxy(run.list, run.ctx, on);
  EXPECT_EQ(run.ctx.filterings, 1u);
  EXPECT_EQ(run.list.size(), listed);
  EXPECT_EQ(again.cost, first.cost);
  EXPECT_NE(first.cost, unfiltered.cost);
  // The same values written as custom go through 16-bit floats and make a
  // different configuration.
  EpfConfig custom = on;
  custom.custom_quant_mul = 1;
  evaluate_epf_proxy(run.list, run.ctx, custom);
  EXPECT_EQ(run.list.size(), listed + 1);
  EXPECT_EQ(run.ctx.filterings, 2u);
}

TEST(EpfSearch, TriesTheFixedSequenceAndKeepsTheCheapest) {
  SearchFixture f;
  EpfConfig current;
  current.iterations = 2;
  current.sharpness = 5;
  std::vector<EpfCandidate> tried;
  ThreadPool pool = thread_pool_new(4);
  const EpfConfig chosen =
      search_epf_settings(pool, 4, *f.scratch, std::nullopt, f.reference.plane(1), f.frame, f.map, 1.0f, current, &tried);
  ASSERT_GE(tried.size(), 8u);
  ASSERT_LE(tried.size(), 9u);
  EXPECT_TRUE(same_epf_config(tried[0].config, current));
  EXPECT_EQ(tried[1].config.iterations, 0u);
  EXPECT_EQ(tried[1].config.sharpness, 5u);
  const uint32_t iterations[4] = {1, 2, 3, 3};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tried[2 + i].config.quant_mul, 0.46f * 2.0f);  // K = 2 at distance 1
    EXPECT_EQ(tried[2 + i].config.iterations, iterations[i]);
    EXPECT_EQ(tried[2 + i].config.sharpness, 7u);
  }
  EXPECT_EQ(tried[4].config.pass0_sigma_scale, 0.9f);
  EXPECT_EQ(tried[5].config.pass0_sigma_scale, 3.6f);
  EXPECT_EQ(tried[6].config.quant_mul, 0.46f);  // lo = 1
  EXPECT_EQ(tried[7].config.quant_mul, 0.46f * 4.0f);  // hi = 4
  float best = INFINITY;
  for (const EpfCandidate& c : tried) best = std::min(best, c.cost);
  size_t first_best = 0;
  while (tried[first_best].cost != best) ++first_best;
  EXPECT_TRUE(same_epf_config(chosen, tried[first_best].config));
  // Noise on a smooth picture: some filtering beats none.
  EXPECT_GT(chosen.iterations, 0u);
  EXPECT_LT(best, tried[1].cost);
}

// What a decoder draws after its filters (a frame's splines) is added to
// every candidate before it is scored: the residual frame with the strokes
// as overlay scores as the whole frame where nothing is filtered, and far
// worse without the overlay; an empty overlay changes no cost.
TEST(EpfSearch, AnOverlayIsScoredOverEveryCandidate) {
  SearchFixture f;
  Image3 strokes = image3_new(f.w, f.h), residual = image3_clone(f.frame);
  for (size_t y = 0; y < f.h; ++y) {
    for (size_t x = 5; x < f.w; x += 11) {
      strokes.plane(1).row_f32(y)[x] = -0.25f;
      residual.plane(1).row_f32(y)[x] -= -0.25f;
    }
  }
  EpfConfig current;
  current.iterations = 1;
  current.sharpness = 7;
  ThreadPool pool = thread_pool_new(2);
  std::vector<EpfCandidate> whole, overlaid, bare, empty;
  search_epf_settings(pool, 2, *f.scratch, std::nullopt, f.reference.plane(1), f.frame, f.map, 1.0f, current, &whole);
  search_epf_settings(pool, 2, *f.scratch, std::nullopt, f.reference.plane(1), residual, f.map, 1.0f, current, &overlaid,
                      &strokes);
  search_epf_settings(pool, 2, *f.scratch, std::nullopt, f.reference.plane(1), residual, f.map, 1.0f, current, &bare);
  const Image3 nothing = image3_new(f.w, f.h);
  search_epf_settings(pool, 2, *f.scratch, std::nullopt, f.reference.plane(1), f.frame, f.map, 1.0f, current, &empty,
                      &nothing);
  ASSERT_GE(overlaid.size(), 2u);
  ASSERT_EQ(overlaid[1].config.iterations, 0u);  // the unfiltered candidate
  // Equal up to the rounding of taking the strokes out and putting them back.
  EXPECT_NEAR(overlaid[1].cost, whole[1].cost, 1e-3f * std::fabs(whole[1].cost));
  EXPECT_GT(bare[1].cost, 2.0f * whole[1].cost);
  for (const EpfCandidate& c : overlaid) EXPECT_TRUE(std::isfinite(c.cost));
  ASSERT_EQ(empty.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(empty[i].cost, whole[i].cost) << i;
}

TEST(EpfSearch, ClampedStrengthsAskNothingTwiceAndThreadsChangeNothing) {
  // One band of filtering per candidate, and three.
  for (size_t height : {40, 150}) {
    SearchFixture f(0.01f, height);
    EpfConfig current;
    current.sharpness = 3;
    std::vector<EpfCandidate> reference_list[2];
    EpfConfig reference_choice[2];
    // A thread count of 0 still makes one band; with several threads the
    // candidates of a round are scored side by side, which must not change
    // the list nor its order.
    for (size_t threads : {1, 0, 2, 3, 8}) {
      ThreadPool pool = thread_pool_new(threads);
      for (size_t di = 0; di < 2; ++di) {
        const float d = di == 0 ? 40.0f : 0.25f;
        std::vector<EpfCandidate> tried;
        const EpfConfig chosen = search_epf_settings(pool, threads, *f.scratch, std::nullopt, f.reference.plane(1),
                                                     f.frame, f.map, d, current, &tried);
        // One end of the refinement is clamped onto K: that setting is best's
        // or repeats a listed one, and no parabola step runs.
        EXPECT_LE(tried.size(), 7u) << d;
        if (threads == 1) {
          reference_list[di] = tried;
          reference_choice[di] = chosen;
        } else {
          ASSERT_EQ(tried.size(), reference_list[di].size()) << threads << " " << d;
          for (size_t i = 0; i < tried.size(); ++i) {
            EXPECT_TRUE(same_epf_config(tried[i].config, reference_list[di][i].config))
                << threads << " " << d << " " << i;
            EXPECT_EQ(tried[i].cost, reference_list[di][i].cost) << threads << " " << d << " " << i;
          }
          EXPECT_TRUE(same_epf_config(chosen, reference_choice[di])) << threads << " " << d;
        }
      }
    }
  }
}

// The whole search, filtering included, gives the same bits with the
// baseline forms as with the processor's.
TEST(EpfSearch, KernelFormsGiveTheSameSearch) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2: only the baseline forms run";
  SearchFixture f;
  EpfConfig current;
  current.iterations = 3;
  current.sharpness = 6;
  ThreadPool pool = thread_pool_new(3);
  std::vector<EpfCandidate> fast;
  search_epf_settings(pool, 3, *f.scratch, std::nullopt, f.reference.plane(1), f.frame, f.map, 1.5f, current, &fast);
  // The same search in a child run under the baseline forms.
  const auto records = test_support::baseline_records({test_support::bytes_of(fast)});
  if (!records) return;
  ASSERT_EQ(records->size(), 1u);
  const std::vector<EpfCandidate> baseline = test_support::values_of<EpfCandidate>((*records)[0]);
  ASSERT_EQ(fast.size(), baseline.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_TRUE(same_epf_config(fast[i].config, baseline[i].config)) << i;
    EXPECT_EQ(fast[i].cost, baseline[i].cost) << i;
  }
}

TEST(EpfSearch, AnUnfilterableFrameKeepsTheCallersSetting) {
  // Reconstruction = reference: every filtering costs more or the same, and
  // ties go to the earlier entry, the caller's own setting.
  SearchFixture f(0.0f);
  EpfConfig current;
  current.sharpness = 4;
  ThreadPool pool = thread_pool_new(2);
  const EpfConfig chosen =
      search_epf_settings(pool, 2, *f.scratch, std::nullopt, f.reference.plane(1), f.reference, f.map, 2.0f, current);
  EXPECT_TRUE(same_epf_config(chosen, current));
}

}  // namespace
}  // namespace trovex
