/*
 * Reads a linear RGB image on a grid of every eighth pixel and decides how far to raise the blue
 * weight of the S row. choose_opsin_variant drives the work. yellow_score picks the samples that
 * matter, then texture in those areas can raise the weight (Part A), and a simulated quantisation
 * round trip under three candidate matrices can replace it (Part B). Both parts change one shared
 * weight and two flags, which the finish turns into matrices, quant biases, seam weights and a
 * tuning level.
 */
#include "yellow_opsin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "check.h"
#include "f16.h"
#include "image.h"
#include "lossy_settings.h"
#include "quant_weights.h"

namespace trovex {

namespace {

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Statistics of the search use the XYB of a pixel under a forward matrix.
struct Xyb3 {
  float x, y, s;  // X, Y and S' (= B)
};

// The clamp at 0 matters because the cube root's bit estimate does not hold for negative input.
Xyb3 xyb_exact(const std::array<float, 9>& m, float r, float g, float b) {
  const float c = OPSIN_CBRT_BIAS;
  const float l = std::max(m[0] * r + m[1] * g + m[2] * b + OPSIN_BIAS, 0.0f);
  const float mm = std::max(m[3] * r + m[4] * g + m[5] * b + OPSIN_BIAS, 0.0f);
  const float s = std::max(m[6] * r + m[7] * g + m[8] * b + OPSIN_BIAS, 0.0f);
  const float lp = cbrt_exact_estimate(l) - c, mp = cbrt_exact_estimate(mm) - c, sp = cbrt_exact_estimate(s) - c;
  return {(lp - mp) * 0.5f, (lp + mp) * 0.5f, sp};
}

float luma(float r, float g, float b) { return 0.3f * r + 0.6f * g + 0.1f * b; }

// If either argument is NaN the first one is returned, so the result depends on argument order.
float nan_max(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return a;
  return std::max(a, b);
}
float nan_min(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return a;
  return std::min(a, b);
}

float cube(float v) { return (v * v) * v; }

struct YellowSample {
  float r, g, b, score;
};

}  // namespace

// Needs v >= 0. Dividing the bit pattern by 3 divides the exponent by 3, and the added constant
// restores about two thirds of the exponent bias. For v = 1 the estimate is about 0.9835, and the
// first Halley step already brings it to about 0.999999.
float cbrt_exact_estimate(float v) {
  // The steps would only halve the estimate for zero, never reach it, so zero leaves early.
  if (v == 0.0f) return 0.0f;
  uint32_t u;
  std::memcpy(&u, &v, 4);
  const uint32_t e = u / 3 + 709958130u;
  float y;
  std::memcpy(&y, &e, 4);
  for (int i = 0; i < 2; ++i) {
    const float y3 = cube(y);
    y = (((v + v) + y3) / ((y3 + y3) + v)) * y;
  }
  return y;
}

OpsinMatrices opsin_matrices_for_blue_weight(float w) {
  if (std::fabs(w - DEFAULT_BLUE_WEIGHT) < 1e-6f) return default_opsin_matrices();
  const float t = 1.0f - w;
  const float sr = t * 0.54312366f, sg = t * 0.45687634f;
  // Blue is taken as the remainder, so the row sums to 1 like the other two and a gray pixel gets
  // equal L, M and S. For w = 0.7 the row is about 0.163, 0.137, 0.7.
  const float b = 1.0f - sr - sg;
  OpsinMatrices m;
  m.forward = {0.3f, 0.622f, 0.078f, 0.23f, 0.692f, 0.078f, sr, sg, b};
  double f[9];
  for (int i = 0; i < 9; ++i) f[i] = m.forward[i];
  const double det = f[0] * (f[4] * f[8] - f[5] * f[7]) - f[1] * (f[3] * f[8] - f[5] * f[6]) +
                     f[2] * (f[3] * f[7] - f[4] * f[6]);
  // The determinant is about 0.07 (w - 0.078): it vanishes when the S row gives blue the same
  // share as the L and M rows do.
  if (std::fabs(det) < 1e-12) return default_opsin_matrices();
  const double adj[9] = {f[4] * f[8] - f[5] * f[7], f[2] * f[7] - f[1] * f[8], f[1] * f[5] - f[2] * f[4],
                         f[5] * f[6] - f[3] * f[8], f[0] * f[8] - f[2] * f[6], f[2] * f[3] - f[0] * f[5],
                         f[3] * f[7] - f[4] * f[6], f[1] * f[6] - f[0] * f[7], f[0] * f[4] - f[1] * f[3]};
  for (int i = 0; i < 9; ++i) m.inverse[i] = static_cast<float>(adj[i] / det);
  return m;
}

std::array<std::array<float, 2>, 3> yellow_opsin_channel_params(bool custom) {
  if (!custom) return DEFAULT_QUANT_BIASES;
  auto h = [](float v) { return f16_to_f32(f32_to_f16(v)); };
  return {{{h(0.94534993f), h(0.145f)}, {h(0.92994547f), h(0.145f)}, {h(1.0f), h(0.145f)}}};
}

// Reads settings.opsin_matrices, so the matrices must be stored first. Only the forward matrix is
// compared, and a mode other than 0 gets the default biases whatever the matrices are.
void set_yellow_opsin_params(LossySettings& settings) {
  bool custom = false;
  if (settings.mode == 0) {
    static constexpr float DEFAULT_FORWARD[9] = {0.3f,  0.622f, 0.078f,      0.23f,      0.692f,
                                                 0.078f, 0.24342269f, 0.20476745f, 0.55180985f};
    for (int i = 0; i < 9; ++i) {
      if (std::fabs(settings.opsin_matrices.forward[i] - DEFAULT_FORWARD[i]) > 1e-6f) {
        custom = true;
        break;
      }
    }
  }
  settings.quant_biases = yellow_opsin_channel_params(custom);
}

// A product of three ramps, so failing one gives 0: brightness from 0.55 to 0.85, saturation from
// 0.15 to 0.45, and closeness of red to green from 0.2 to 0.8. For (0.8, 0.7, 0.1) the last two
// reach 1 and brightness gives 0.25 / 0.3, about 0.83.
float yellow_score(float r, float g, float b) {
  const float mx = nan_max(r, g), mn = nan_min(r, g);
  const float inv = 1.0f / std::max(mx, 1e-5f);
  const float sat = std::max(mn - b, 0.0f) * inv;
  const float hue = std::fabs(r - g) * inv;
  return clamp01((mx - 0.55f) / 0.3f) * clamp01((sat - 0.15f) / 0.29999998f) *
         clamp01(((1.0f - hue) - 0.2f) / 0.6f);
}

std::pair<float, float> opsin_y_and_blue_difference(const Image3& image, size_t i) {
  TROVEX_CHECK(i < image.plane(0).size() && i < image.plane(1).size() && i < image.plane(2).size(),
               "pixel index must lie inside the planes");
  const Xyb3 v = xyb_exact(default_opsin_matrices().forward, image.plane(0).f32()[i], image.plane(1).f32()[i],
                           image.plane(2).f32()[i]);
  // The difference is about 0 for grays, whose L, M and S are equal, so it responds to colour
  // rather than brightness.
  return {v.y, v.s - v.y};
}

float blue_edge_ratio(const Image3& image) {
  const size_t w = image.xsize(), h = image.ysize();
  float sum_d = 0.0f, sum_y = 0.0f;
  for (size_t y = 0; y < h; y += 8) {
    for (size_t x = 0; x < w; x += 8) {
      const auto [py, pd] = opsin_y_and_blue_difference(image, y * w + x);
      if (x + 1 < w) {
        const auto [ny, nd] = opsin_y_and_blue_difference(image, y * w + x + 1);
        sum_d += std::fabs(nd - pd);
        sum_y += std::fabs(ny - py);
      }
      if (y + 1 < h) {
        const auto [ny, nd] = opsin_y_and_blue_difference(image, (y + 1) * w + x);
        sum_d += std::fabs(nd - pd);
        sum_y += std::fabs(ny - py);
      }
    }
  }
  // A flat or one-pixel image gives 0, which choose_opsin_variant treats as outside its accepted
  // range.
  return sum_y > 1.1920929e-7f ? sum_d / sum_y : 0.0f;
}

std::span<const float> opsin_variant_weight_set(bool high) {
  // The preset 8x8 tables whose B bands begin 512, -0.13, ... (distances of
  // 1.25 and up) and 512, -0.5, ... (below).
  const std::span<const float> set = preset_dct8_dequant(high ? 2 : 3);
  TROVEX_CHECK(set.size() >= 192, "an opsin-variant weight set holds three 8x8 tables");
  return set;
}

void choose_opsin_variant(LossySettings& settings, const Image3& image, float d) {
  // 1. Gate.
  if (!speed_profile_flag(settings.speed_tier, SpeedFlag::OpsinVariantChoice) || settings.mode != 0) return;
  const float W0 = DEFAULT_BLUE_WEIGHT;
  float w = W0;
  // flag_e marks a Part A weight kept on an image with few yellow samples; flag_b marks a Part B
  // gain.
  bool flag_e = false, flag_b = false;
  const size_t W = image.xsize(), H = image.ysize();
  const float* R = image.plane(0).f32();
  const float* G = image.plane(1).f32();
  const float* B = image.plane(2).f32();

  auto search = [&] {
    // 2. Empty image.
    if (W == 0 || H == 0) return;
    // 3. Pre-scan.
    bool decisive = false;
    // One sample of 0.4 or more settles it, or the fourth of at least 0.1 counted over the whole
    // image. Other images leave before samples are stored.
    int weak = 0;
    for (size_t y = 0; y < H && !decisive; y += 8) {
      for (size_t x = 0; x < W; x += 8) {
        const size_t i = y * W + x;
        const float sc = yellow_score(R[i], G[i], B[i]);
        if (sc >= 0.4f || (sc >= 0.1f && ++weak == 4)) {
          decisive = true;
          break;
        }
      }
    }
    if (!decisive) return;
    // 4. Samples.
    std::vector<YellowSample> samples;
    samples.reserve(((W + 7) / 8) * ((H + 7) / 8));
    float grad_sum = 0.0f, score_sum = 0.0f;
    size_t pairs = 0, count2 = 0;
    for (size_t y = 0; y < H; y += 8) {
      for (size_t x = 0; x < W; x += 8) {
        const size_t i = y * W + x;
        const float sc = yellow_score(R[i], G[i], B[i]);
        samples.push_back({R[i], G[i], B[i], sc});
        score_sum += sc;
        // Gradients are taken at yellow samples only, so mean_grad describes the texture of the
        // yellow areas, while score_sum covers the whole grid.
        if (sc > 0.1f) {
          ++count2;
          const float l = luma(R[i], G[i], B[i]);
          if (x + 1 < W) {
            grad_sum += std::fabs(luma(R[i + 1], G[i + 1], B[i + 1]) - l);
            ++pairs;
          }
          if (y + 1 < H) {
            grad_sum += std::fabs(luma(R[i + W], G[i + W], B[i + W]) - l);
            ++pairs;
          }
        }
      }
    }
    // Without pairs the mean is 0, which keeps both parts from running.
    const float mean_grad = pairs ? grad_sum / static_cast<float>(pairs) : 0.0f;
    const size_t n = samples.size();
    const float n_f = static_cast<float>(std::max<size_t>(n, 1));
    const float frac = static_cast<float>(count2) / n_f;
    const float mean_score = n ? score_sum / static_cast<float>(n) : 0.0f;

    // 5. Part A, the luma-texture weight.
    const float f_d = clamp01(2.0f * (d - 0.3f)) * (1.0f - clamp01(2.0f * (d - 2.0f)));
    const float aa = clamp01((mean_grad - 0.01f) / 0.028f);
    if (n > 0 && f_d > 0.0f && frac >= 0.01f && aa > 0.0f) {
      const float g1 = clamp01((mean_grad - 0.055f) / 0.025f);
      const float s1 = clamp01((mean_score - 0.1f) / 0.12f);
      // Full texture alone gives 0.65; strong gradient and score together add up to 0.05 more.
      const float w_raw = g1 * s1 * 0.0500000119f + (aa * 0.0981901288f + W0);
      const float w_q = std::round(w_raw * 40.0f) / 40.0f;
      // Rounding to steps of 0.025 can land below the default (0.5518 becomes 0.55), hence the
      // max. f_d rises over distances 0.3 to 0.8 and falls over 2.0 to 2.5: at 2.25 a w_q of 0.65
      // gives about 0.601.
      w = f_d * (std::max(w_q, W0) - W0) + W0;
      if (frac < 0.1f && w > W0) {
        // 6. Edge ratio.
        const float ratio = blue_edge_ratio(image);
        if (!(ratio >= 0.18f && ratio < 0.45f)) w = W0;
        flag_e = w > W0;
      }
    }

    // 7. Part B, the candidate search.
    if (!(mean_grad >= 0.24f)) return;
    // Above distance 2.5, images whose X changes are under 4% of their Y changes fade out,
    // reaching no effect at 3.0; at 2.75 the strength is 0.5.
    float strength = 1.0f;
    if (d > 2.5f) {
      const auto& m = default_opsin_matrices().forward;
      float gx = 0.0f, gy = 0.0f;
      for (size_t y = 0; y < H; y += 8) {
        for (size_t x = 0; x < W; x += 8) {
          const size_t i = y * W + x;
          const Xyb3 p = xyb_exact(m, R[i], G[i], B[i]);
          if (x + 1 < W) {
            const Xyb3 q = xyb_exact(m, R[i + 1], G[i + 1], B[i + 1]);
            gx += std::fabs(q.x - p.x);
            gy += std::fabs(q.y - p.y);
            if (y + 1 < H) {
              const Xyb3 r = xyb_exact(m, R[i + W], G[i + W], B[i + W]);
              gx += std::fabs(r.x - p.x);
              gy += std::fabs(r.y - p.y);
            }
          }
        }
      }
      if (!(gy > 1.1920929e-7f && gx >= 0.04f * gy)) {
        strength = 1.0f - clamp01(2.0f * (d - 2.5f));
        if (strength == 0.0f) return;
      }
    }
    // b. Step estimates.
    const float dq = std::min(d, 1.25f);
    float q[3];
    if (dq < 0.3f) {
      q[0] = dq * 0.000392864546f * 1.25f;
      q[1] = dq * 0.00210338598f * 1.25f;
      q[2] = dq * 0.00845416076f * 1.25f;
    } else {
      const std::span<const float> weights = opsin_variant_weight_set(!(d < 1.25f));
      // The 20 positions whose row and column add up to 5 or less, without the DC at 0.
      static constexpr int LOW[20] = {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 16, 17, 18, 19, 24, 25, 26, 32, 33, 40};
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int k : LOW) sum += weights[64 * c + k];
        q[c] = (sum / 20.0f) * dq * 1.25f;
      }
    }
    // c. Candidates.
    const float candidates[3] = {W0, 0.7f, 0.85f};
    float z[3], u0 = 0.0f;
    // The default weight must come first: its error u0 is the baseline for the other two.
    for (int k = 0; k < 3; ++k) {
      const OpsinMatrices K = opsin_matrices_for_blue_weight(candidates[k]);
      const auto& inv = K.inverse;
      float u = 0.0f, e_sum = 0.0f, e_weight = 0.0f;
      std::vector<float> top;
      // Room for 17, because a new value goes in before the smallest of the 16 kept is dropped.
      top.reserve(17);
      for (const YellowSample& sp : samples) {
        const Xyb3 v = xyb_exact(K.forward, sp.r, sp.g, sp.b);
        const float xq = std::round(v.x / q[0]) * q[0];
        const float yq = std::round(v.y / q[1]) * q[1];
        // B is coded as a remainder after a prediction from Y. The remainder uses the exact Y but
        // the rebuild uses the rounded one, so Y's rounding error carries into B.
        const float bq = 0.935669f * yq + std::round((v.s - 0.935669f * v.y) / q[2]) * q[2];
        const float c = OPSIN_CBRT_BIAS;
        const float lr = cube(xq + yq + c) - OPSIN_BIAS;
        const float mr = cube(yq - xq + c) - OPSIN_BIAS;
        const float sr = cube(bq + c) - OPSIN_BIAS;
        const float rr = inv[0] * lr + inv[1] * mr + inv[2] * sr;
        const float gr = inv[3] * lr + inv[4] * mr + inv[5] * sr;
        const float br = inv[6] * lr + inv[7] * mr + inv[8] * sr;
        u += 0.25f * (sp.r - rr) * (sp.r - rr) + 0.5f * (sp.g - gr) * (sp.g - gr) +
             0.25f * (sp.b - br) * (sp.b - br);
        if (sp.score > 0.0f) {
          const float sat = std::max(std::min(sp.r, sp.g) - sp.b, 0.0f);
          // Relative change in saturation: 0.6 decoded as 0.54 gives 0.1. Below 0.02 it counts as
          // 0, since the ratio would mean little there.
          const float e = sat < 0.02f ? 0.0f
                                      : std::fabs(sat - std::max(std::min(rr, gr) - br, 0.0f)) /
                                            std::max(sat, 0.02f);
          const float es = e * sp.score;
          e_sum += es;
          e_weight += sp.score;
          // The list is kept in descending order, and a value ranking past 16th is skipped.
          const auto pos = std::upper_bound(top.begin(), top.end(), es, std::greater<float>());
          if (pos - top.begin() < 16) {
            top.insert(pos, es);
            if (top.size() > 16) top.pop_back();
          }
        }
      }
      float top_mean = 0.0f;
      if (!top.empty()) {
        float t = 0.0f;
        for (float v : top) t += v;
        top_mean = t / static_cast<float>(top.size());
      }
      const float score_k = 0.6f * (e_weight > 0.0f ? e_sum / e_weight : 0.0f) + 0.4f * top_mean;
      const float u_k = u / n_f;
      if (k == 0) {
        z[0] = score_k;
        u0 = u_k;
      } else {
        // Only added error is penalised: 10% more than the default adds 0.4.
        z[k] = score_k + 4.0f * std::max((u_k - u0) / std::max(u0, 1e-9f), 0.0f);
      }
    }
    int best = 0;
    for (int k = 1; k < 3; ++k) {
      if (z[k] < z[best]) best = k;
    }
    // d. Apply only a clear gain.
    if (z[0] >= 0.0005f && z[best] <= 0.9f * z[0]) {
      // The default cannot get here, since its score is not 10% below itself, so best is 1 or 2.
      float target = candidates[best];
      if (best == 2) target = 0.85f + 0.0499999523f * clamp01((d - 1.25f) / 0.75f);
      // At strength 1 this replaces Part A's weight. A strength below 1 needs a distance above
      // 2.5, where Part A has left w at the default.
      w = w + strength * (target - w);
      flag_b = true;
      flag_e = false;
    }
  };
  search();

  // 9. Finish.
  uint32_t level = 2;
  // Reached from each exit of the search; an unchanged weight leaves the matrices alone and still
  // passes level 2 on.
  if (std::fabs(w - W0) >= 1e-6f) {
    if (flag_b && d < 1.3f) {
      level = 5;
    } else if (flag_b && d < 1.4f) {
      level = 4;
    } else if (flag_b && d < 1.5f) {
      level = 3;
    }
    settings.opsin_matrices = opsin_matrices_for_blue_weight(w);
    set_yellow_opsin_params(settings);
    // A flag_e weight changes the matrices, but the seam weights stay at their default-weight
    // values.
    const float wp = flag_e ? W0 : w;
    const float b = clamp01((wp - W0) / 0.298190176f);
    const float a = clamp01((wp - 0.7f) / 0.15f);
    const float e = clamp01(4.0f * (d - 1.25f));
    // At a weight of 0.85 this gives about (0.1, 1, 0.83) up to distance 1.25, and the third value
    // falls back to 0.28 by 1.5.
    settings.seam_channel_weights = {0.3f - 0.200000018f * b, 1.0f,
                                     0.28f + 0.549999952f * b * (1.0f - e * a)};
  }
  raise_tuning_level(settings, level);
}

}  // namespace trovex
