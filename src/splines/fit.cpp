/*
 * Turns traced polylines into quantised splines: control points are chosen, a least squares fit
 * finds the colours along the curve, and the result is priced against leaving the image as it is.
 * Each fitting entry point tries several widths through build_fit_system and solve_fit_system and
 * quantises the best solutions into variants; fit_line_alternatives alone leaves the pricing out.
 * The FitScratch carries cached samples, cosines and profiles from call to call, and also the
 * design rows of the last build, which build_gradient_fit_system reads, so one scratch must not
 * serve two fits at the same time.
 */
#include "splines/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "splines/filter.h"
#include "splines/render.h"

namespace trovex {

namespace {

// An index k stands for a width of 0.2222 * k. The list must stay ascending, because
// sigma_neighbourhood takes adjacent entries as adjacent widths.
constexpr std::array<int32_t, 8> kSigmaChoices = {1, 2, 3, 4, 5, 6, 8, 10};

int64_t round_half_away_i64(float v) { return round_to_i32(v); }

SplinePoint round_point(const FPoint& p) { return {round_to_i32(p[0]), round_to_i32(p[1])}; }

// Rounding to whole pixels easily yields the same point twice in a row, which would make a segment
// of no length.
void append_distinct(std::vector<SplinePoint>& out, const SplinePoint& p) {
  if (out.empty() || !(out.back() == p)) out.push_back(p);
}

std::vector<FPoint> as_float(const std::vector<SplinePoint>& p) {
  std::vector<FPoint> out;
  out.reserve(p.size());
  for (const SplinePoint& q : p) out.push_back({static_cast<float>(q.x), static_cast<float>(q.y)});
  return out;
}

// The spline drawing's error function at the profile's sample points.
float profile_erf(float x) { return spline_erf(x); }

}  // namespace

float spline_cosf(float x) { return kernels().trig.cos(x); }

// Models each pixel near the curve as a weighted sum of n cosine terms and gathers the normal
// equations for the three planes. A design row holds what one unit of each coefficient draws on
// one pixel; gram is the rows' product with themselves and the right-hand sides are their products
// with the detail planes. Returns nothing when the curve is shorter than 4, misses the image or
// touches no pixel. The rows stay in the scratch afterwards.
std::optional<FitSystem> build_fit_system(const Image3& detail, uint64_t width, uint64_t height,
                                          const std::vector<SplinePoint>& control_points, int32_t sigma_index,
                                          FitMode mode, FitScratch& sc) {
  // Samples depend on the control points alone, so trying another width on the same points reuses
  // them. New samples invalidate the cosines, which is why cosine_terms is reset, but not the
  // profiles, which depend on width and radius only.
  if (sc.control_points != control_points || sc.samples.empty()) {
    sc.control_points = control_points;
    const SampledSpline s = sample_spline_points(control_points);
    sc.samples = s.samples;
    sc.arc_length = s.arc_length;
    sc.cosine_terms = 0;
  }
  const float length = sc.arc_length;
  if (!(length >= 4.0f)) return std::nullopt;
  const float nf = length / 10.0f + 0.5f;
  // About one term per 10 units of length: 87 gives 9.2, cut to 9, which Compact lowers to 6 and
  // Local to 3. The size test precedes the cast so that a huge length cannot overflow it.
  uint64_t n = nf >= 4.0e9f ? 32 : static_cast<uint64_t>(nf);
  n = std::clamp<uint64_t>(n, 1, 32);
  if (mode == FitMode::Local) n = std::min<uint64_t>(n, 3);
  if (mode == FitMode::Compact) n = std::min<uint64_t>(n, 6);
  const float s = 0.2222f * static_cast<float>(sigma_index);
  // For sigma_index 3, s is 0.6666 and the radius is ceil(3.9) = 4, or ceil(2.73) = 3 in Local
  // mode, which trades reach for fewer pixels.
  const int64_t radius = mode == FitMode::Local ? static_cast<int64_t>(std::ceil(2.6f * s + 1.0f))
                                                : static_cast<int64_t>(std::ceil(3.6f * s + 1.5f));
  const size_t count = sc.samples.size();
  if (sc.cosine_terms != n) {
    sc.cosines.assign(count * n, 0.0);
    for (size_t j = 0; j < count; ++j) {
      // Takes j as the arc position and maps the curve onto 0.5 to 31.5; 0.09817477 is pi / 32, so
      // term i is the i-th cosine of a 32-point DCT. The minimum holds a sample past the end at
      // the last position.
      const float t = std::min(static_cast<float>(j) / length, 1.0f) * 31.0f + 0.5f;
      for (uint64_t i = 0; i < n; ++i) {
        sc.cosines[j * n + i] =
            static_cast<double>(spline_cosf((static_cast<float>(i) * 0.09817477f) * t)) * std::sqrt(2.0);
      }
    }
    sc.cosine_terms = n;
  }
  const FitScratch::Profile* profile = nullptr;
  for (const FitScratch::Profile& p : sc.profiles) {
    if (p.radius == static_cast<uint64_t>(radius) && p.sigma_index == sigma_index) profile = &p;
  }
  if (profile == nullptr) {
    FitScratch::Profile p;
    p.radius = static_cast<uint64_t>(radius);
    p.sigma_index = sigma_index;
    // One entry per 1/32 pixel of distance, out to the corner of a square one pixel larger than
    // the radius. Radius 4 gives 226 + 2 = 228 entries; the spare ones let the interpolation read
    // its upper neighbour.
    const size_t size = static_cast<size_t>(std::floor(static_cast<float>(radius + 1) * 1.4142135f * 32.0f)) + 2;
    p.table.resize(size);
    const float inv = 1.0f / s;
    for (size_t j = 0; j < size; ++j) {
      const float u = (static_cast<float>(j) / 32.0f) / 2.0f;
      const float v = profile_erf((u + 0.35355338f) * inv) - profile_erf((u - 0.35355338f) * inv);
      p.table[j] = v * v;
    }
    sc.profiles.push_back(std::move(p));
    // Taken after push_back, which may move the earlier profiles.
    profile = &sc.profiles.back();
  }
  // The design box.
  int64_t min_x = INT64_MAX, min_y = INT64_MAX, max_x = INT64_MIN, max_y = INT64_MIN;
  for (const SplineSample& q : sc.samples) {
    const int64_t rx = round_half_away_i64(q.x), ry = round_half_away_i64(q.y);
    min_x = std::min(min_x, rx - radius);
    max_x = std::max(max_x, rx + radius);
    min_y = std::min(min_y, ry - radius);
    max_y = std::max(max_y, ry + radius);
  }
  const int64_t x0 = std::max<int64_t>(min_x, 0), x1 = std::min<int64_t>(max_x, static_cast<int64_t>(width) - 1);
  const int64_t y0 = std::max<int64_t>(min_y, 0), y1 = std::min<int64_t>(max_y, static_cast<int64_t>(height) - 1);
  // The box around all samples, widened by the radius and cut to the image, is empty when the
  // curve lies wholly outside.
  if (x0 > x1 || y0 > y1) return std::nullopt;
  const uint64_t box_w = static_cast<uint64_t>(x1 - x0 + 1), box_h = static_cast<uint64_t>(y1 - y0 + 1);
  // Maps each box cell to its design row, with -1 for none. Rows are created when a pixel is first
  // touched, so their order follows the curve rather than the image.
  sc.pixel_rows.assign(box_w * box_h, -1);
  sc.rows.clear();
  sc.pixels.clear();
  sc.box_x0 = static_cast<uint64_t>(x0);
  sc.box_y0 = static_cast<uint64_t>(y0);
  sc.box_width = box_w;
  const float a_base = s * 0.25f;
  for (size_t j = 0; j < count; ++j) {
    const SplineSample& q = sc.samples[j];
    const float a_scale = q.weight * a_base;
    const int64_t rx = round_half_away_i64(q.x), ry = round_half_away_i64(q.y);
    for (int64_t y = std::max(ry - radius, y0); y <= std::min(ry + radius, y1); ++y) {
      for (int64_t x = std::max(rx - radius, x0); x <= std::min(rx + radius, x1); ++x) {
        const float dx = static_cast<float>(x) - q.x, dy = static_cast<float>(y) - q.y;
        const float r = std::sqrt(dx * dx + dy * dy) * 32.0f;
        const size_t qi = static_cast<size_t>(r);
        if (qi + 1 >= profile->table.size()) continue;  // beyond the profile: nothing drawn there
        const float f = r - static_cast<float>(qi);
        const float value = ((1.0f - f) * profile->table[qi] + f * profile->table[qi + 1]) * a_scale;
        // Negligible contributions, and NaN ones through the negated test, create no row, which
        // keeps the system small.
        if (!(std::fabs(value) > 1e-7f)) continue;
        int32_t& row = sc.pixel_rows[static_cast<uint64_t>(y - y0) * box_w + static_cast<uint64_t>(x - x0)];
        if (row < 0) {
          row = static_cast<int32_t>(sc.pixels.size());
          sc.pixels.push_back(static_cast<uint32_t>(static_cast<uint64_t>(y) * width + static_cast<uint64_t>(x)));
          sc.rows.resize(sc.rows.size() + n, 0.0);
        }
        // Fetched after the resize above, which may move the rows. Neighbouring samples reach the
        // same pixel, so their contributions add up.
        double* a = sc.rows.data() + static_cast<size_t>(row) * n;
        for (uint64_t i = 0; i < n; ++i) a[i] += sc.cosines[j * n + i] * static_cast<double>(value);
      }
    }
  }
  if (sc.pixels.empty()) return std::nullopt;
  FitSystem sys;
  sys.terms = n;
  sys.sigma_index = sigma_index;
  sys.arc_length = length;
  const float* px = detail.plane(0).f32();
  const float* py = detail.plane(1).f32();
  const float* pb = detail.plane(2).f32();
  for (size_t r = 0; r < sc.pixels.size(); ++r) {
    const double* a = sc.rows.data() + r * n;
    const uint32_t p = sc.pixels[r];
    const double vx = px[p], vy = py[p], vb = pb[p];
    for (uint64_t i = 0; i < n; ++i) {
      // The matrix keeps a stride of 32 whatever n is, which lets the solver take any leading
      // block of it.
      for (uint64_t k = 0; k < n; ++k) sys.gram[i * 32 + k] += a[i] * a[k];
      sys.rhs_x[i] += a[i] * vx;
      sys.rhs_y[i] += a[i] * vy;
      sys.rhs_b[i] += a[i] * vb;
    }
    // These energies cover touched pixels only. Elsewhere the spline draws nothing, so those
    // pixels could not change the difference between energy and error.
    sys.sum_x2 += vx * vx;
    sys.sum_y2 += vy * vy;
    sys.sum_b2 += vb * vb;
  }
  return sys;
}

// Fits the differences between neighbouring pixels instead of their values, so a constant offset
// of the background has no influence inside the stroke. It reuses the rows and pixels in the
// scratch, so it must follow a successful build_fit_system for the same curve, with n equal to
// that build's term count; otherwise the row stride is wrong.
FitSystem build_gradient_fit_system(const FitScratch& sc, const Image3& detail, uint64_t width, uint64_t height,
                                    uint64_t n, int32_t sigma_index, float arc_length) {
  FitSystem sys;
  sys.terms = n;
  sys.sigma_index = sigma_index;
  sys.arc_length = arc_length;
  const uint64_t box_h = sc.box_width == 0 ? 0 : sc.pixel_rows.size() / sc.box_width;
  const float* planes[3] = {detail.plane(0).f32(), detail.plane(1).f32(), detail.plane(2).f32()};
  std::array<double, 32>* rhs[3] = {&sys.rhs_x, &sys.rhs_y, &sys.rhs_b};
  double* sums[3] = {&sys.sum_x2, &sys.sum_y2, &sys.sum_b2};
  std::array<double, 32> d{};
  const int64_t steps[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (size_t r = 0; r < sc.pixels.size(); ++r) {
    const uint32_t p = sc.pixels[r];
    const int64_t x = p % width, y = p / width;
    const double* ap = sc.rows.data() + r * n;
    for (const auto& st : steps) {
      const int64_t qx = x + st[0], qy = y + st[1];
      if (qx < 0 || qy < 0 || qx >= static_cast<int64_t>(width) || qy >= static_cast<int64_t>(height)) continue;
      int32_t q_row = -1;
      const int64_t bx = qx - static_cast<int64_t>(sc.box_x0), by = qy - static_cast<int64_t>(sc.box_y0);
      if (bx >= 0 && by >= 0 && bx < static_cast<int64_t>(sc.box_width) && by < static_cast<int64_t>(box_h)) {
        q_row = sc.pixel_rows[static_cast<uint64_t>(by) * sc.box_width + static_cast<uint64_t>(bx)];
      }
      // A pair with two rows is taken once, from the lower row: rows 5 and 9 count at r = 5 and
      // are skipped at r = 9.
      if (q_row >= 0 && static_cast<size_t>(q_row) < r) continue;  // counted from q
      for (uint64_t i = 0; i < n; ++i) d[i] = ap[i];
      // A neighbour without a row has nothing drawn on it, so the difference is simply p's own
      // row. Such pairs make the fit answer for the stroke's outer edge.
      if (q_row >= 0) {
        const double* aq = sc.rows.data() + static_cast<size_t>(q_row) * n;
        for (uint64_t i = 0; i < n; ++i) d[i] -= aq[i];
      }
      const uint64_t q = static_cast<uint64_t>(qy) * width + static_cast<uint64_t>(qx);
      for (uint64_t i = 0; i < n; ++i) {
        // Only the lower triangle is summed here; the loop at the end mirrors it, because
        // quadratic and solve_fit_system read full rows.
        for (uint64_t k = 0; k <= i; ++k) sys.gram[i * 32 + k] += d[i] * d[k];
      }
      for (int c = 0; c < 3; ++c) {
        const double e = static_cast<double>(planes[c][p]) - static_cast<double>(planes[c][q]);
        for (uint64_t i = 0; i < n; ++i) (*rhs[c])[i] += d[i] * e;
        *sums[c] += e * e;
      }
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = 0; k < i; ++k) sys.gram[k * 32 + i] = sys.gram[i * 32 + k];
  }
  return sys;
}

// Solves the leading m by m block by Cholesky factorisation and leaves the entries from m on at
// zero, so a smaller m gives the best fit with that many terms. With m = 0 the result is all
// zeros.
std::array<double, 32> cholesky_solve32(const std::array<double, 32 * 32>& a, uint64_t m,
                                        const std::array<double, 32>& rhs) {
  std::array<double, 32> x{};
  if (m == 0) return x;
  TROVEX_CHECK(m <= 32, "at most 32 terms");
  std::array<double, 32 * 32> l{};
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j <= i; ++j) {
      // The small addition to the diagonal and the floor under the square root keep nearly
      // dependent terms from producing a zero pivot or a NaN.
      double sum = a[i * 32 + j] + (i == j ? 1e-9 : 0.0);
      for (uint64_t k = 0; k < j; ++k) sum -= l[i * 32 + k] * l[j * 32 + k];
      if (i == j) {
        l[i * 32 + i] = std::sqrt(std::max(sum, 1e-30));
      } else {
        l[i * 32 + j] = sum / l[j * 32 + j];
      }
    }
  }
  std::array<double, 32> z{};
  // Forward substitution with l, then backward substitution with its transpose, hence the swapped
  // index l[k * 32 + i] in the second loop.
  for (uint64_t i = 0; i < m; ++i) {
    double sum = rhs[i];
    for (uint64_t k = 0; k < i; ++k) sum -= l[i * 32 + k] * z[k];
    z[i] = sum / l[i * 32 + i];
  }
  for (uint64_t i = m; i-- > 0;) {
    double sum = z[i];
    for (uint64_t k = i + 1; k < m; ++k) sum -= l[k * 32 + i] * x[k];
    x[i] = sum / l[i * 32 + i];
  }
  return x;
}

namespace {

// c^T gram c over the first n entries.
double quadratic(const FitSystem& s, const std::array<double, 32>& c) {
  double q = 0;
  for (uint64_t i = 0; i < s.terms; ++i) {
    double row = 0;
    for (uint64_t k = 0; k < s.terms; ++k) row += s.gram[i * 32 + k] * c[k];
    q += c[i] * row;
  }
  return q;
}

double dot(const std::array<double, 32>& a, const std::array<double, 32>& b, uint64_t n) {
  double s = 0;
  for (uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// Y and X are solved independently, while B is solved as a correction on top of Y, matching how
// quantize_fit stores it. Limiting B to one term therefore means that B follows Y except for a
// constant, and a limit of zero makes coef_b equal to coef_y.
FitSolution solve_fit_system(const FitSystem& s, const CoefficientLimits& limits) {
  const uint64_t n = s.terms;
  auto used = [&](uint64_t m) { return limits.limited ? std::min(m, n) : n; };
  FitSolution f;
  f.terms = n;
  f.sigma_index = s.sigma_index;
  f.arc_length = s.arc_length;
  f.coef_y = cholesky_solve32(s.gram, used(limits.y), s.rhs_y);
  f.coef_x = cholesky_solve32(s.gram, used(limits.x), s.rhs_x);
  std::array<double, 32> rhs_b = s.rhs_b;
  // Takes what the Y coefficients already draw out of B's right-hand side, which leaves the system
  // for the correction alone.
  for (uint64_t i = 0; i < n; ++i) {
    double g = 0;
    for (uint64_t k = 0; k < n; ++k) g += s.gram[i * 32 + k] * f.coef_y[k];
    rhs_b[i] -= g;
  }
  const std::array<double, 32> delta_b = cholesky_solve32(s.gram, used(limits.b), rhs_b);
  for (uint64_t i = 0; i < 32; ++i) f.coef_b[i] = f.coef_y[i] + delta_b[i];
  // The squared error from the normal equations, sum - 2 c.rhs + c^T G c, without visiting pixels
  // again. Rounding can push a near-perfect fit slightly below zero, hence the clamps that follow.
  const double ey = s.sum_y2 - 2 * dot(f.coef_y, s.rhs_y, n) + quadratic(s, f.coef_y);
  const double ex = s.sum_x2 - 2 * dot(f.coef_x, s.rhs_x, n) + quadratic(s, f.coef_x);
  const double eb = s.sum_b2 - 2 * dot(f.coef_b, s.rhs_b, n) + quadratic(s, f.coef_b);
  f.err = std::max(ey, 0.0) + 196.0 * std::max(ex, 0.0) + 0.36 * std::max(eb, 0.0);
  // Uses the same channel weights as err, so that total - err and err / total are meaningful.
  f.total = s.sum_y2 + 196.0 * s.sum_x2 + 0.36 * s.sum_b2;
  return f;
}

QuantizedSpline quantize_fit(const std::vector<SplinePoint>& control_points, const FitSolution& f) {
  // Rounds halves away from zero, turns NaN into 0 and saturates before the cast, which would be
  // undefined for values outside the integer range.
  auto rnd = [](double v) -> int32_t {
    if (std::isnan(v)) return 0;
    const double r = std::trunc(v + std::copysign(0.5, v));
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
  };
  const double sqrt2 = std::sqrt(2.0);
  const double step_x = static_cast<double>(0.0042f), step_y = static_cast<double>(0.075f),
               step_b = static_cast<double>(0.07f);
  QuantizedSpline q;
  q.control_points = control_points;
  for (uint64_t i = 0; i < std::min<uint64_t>(f.terms, 32); ++i) {
    // The design matrix scales every cosine by sqrt(2), including the constant one, so the first
    // coefficient takes that factor along when it is stored.
    const double first = i == 0 ? sqrt2 : 1.0;
    q.color_dct[1][i] = rnd(f.coef_y[i] * first * 1.5 / step_y);
    q.color_dct[0][i] = rnd(f.coef_x[i] * first * 1.5 / step_x);
    // B is coded against the Y value as it comes back from its integer, not the exact one. For i >
    // 0, coef_y = 0.12 gives 2.4, stored as 2, and y_back = 0.1; a coef_b of 0.12 then leaves 0.02
    // * 1.5 / 0.07 = 0.43, stored as 0.
    const double y_back = (i == 0 ? q.color_dct[1][i] / sqrt2 : q.color_dct[1][i]) * step_y / 1.5;
    q.color_dct[2][i] = rnd((f.coef_b[i] - y_back) * first * 1.5 / step_b);
  }
  q.sigma_dct[0] = f.sigma_index;
  return q;
}

// Swapping with an empty vector really releases the memory, where clear() would keep the capacity.
// Call it between fits only, since a gradient build still needs the rows and pixels.
void trim_fit_scratch(FitScratch& sc) {
  if (sc.pixel_rows.capacity() > 8388608) std::vector<int32_t>().swap(sc.pixel_rows);
  if (sc.pixels.capacity() > 8388608) std::vector<uint32_t>().swap(sc.pixels);
  if (sc.rows.capacity() > 4194304) std::vector<double>().swap(sc.rows);
  if (sc.cosines.capacity() > 4194304) {
    std::vector<double>().swap(sc.cosines);
    // Without this reset the next build on the same points would take the released table for a
    // valid one.
    sc.cosine_terms = 0;
  }
}

// Prices one spline on its own: the change in block cost once it is taken out of the image, plus
// its own bits at the weight for this distance. A spline that draws nothing, whose region is
// refused, or that merely breaks even is rejected.
bool accept_fitted_spline(const SplinePricingContext& context, const Image3& image,
                          std::span<const float> block_field, const QuantizedSpline& spline) {
  const SplineBlockIndex index = build_spline_block_index(render_spline(kernels(), spline, image.xsize(), image.ysize()));
  if (!index.rendered.bounding_box.has_value()) return false;
  const SplineBlockIndex* one = &index;
  std::vector<RegionBlock> region = gather_region_blocks(image, std::span<const SplineBlockIndex* const>(&one, 1));
  // The factor -1 subtracts the spline, leaving in the region what the blocks would still have to
  // code.
  draw_spline_into_region(region, index, -1.0f);
  const RegionDelta d = region_cost_delta(region, context, image, block_field, {}, {});
  if (!d.accepted) return false;
  const float bits = spline_token_bits(spline_rate_model_new(1.0f), spline);
  const float w = bit_weight(context.distance);
  return d.delta + bits * (w * 0.0202167928f) < 0.0f;
}

// ---------------------------------------------------------------------------
// Control points

std::vector<FPoint> smooth_polyline(const std::vector<FPoint>& points, float sigma) {
  const std::vector<float> w = gaussian_weights(sigma).value;
  const int64_t n = static_cast<int64_t>(points.size()), k = static_cast<int64_t>(w.size());
  std::vector<FPoint> out(points.size());
  for (int64_t i = 0; i < n; ++i) {
    float sx = 0.0f, sy = 0.0f;
    for (int64_t t = 0; t < k; ++t) {
      // Positions beyond the line repeat its end points, which pulls the ends of a straight line
      // slightly inward and keeps the point count unchanged.
      const FPoint& p = points[std::clamp<int64_t>(i + t - k / 2, 0, n - 1)];
      sx += w[t] * p[0];
      sy += w[t] * p[1];
    }
    out[i] = {sx, sy};
  }
  return out;
}

// Places points at equal steps of arc length on the smoothed line. A length of 200 with spacing 64
// gives 3.6, cut to 3 steps of 66.7 and four points. Rounding may merge points on a very short
// line, so callers still check the size of the result.
std::vector<SplinePoint> equal_arc_control_points(const std::vector<FPoint>& points, float spacing) {
  TROVEX_CHECK(points.size() >= 2, "a line of two or more points");
  const std::vector<FPoint> q = smooth_polyline(points, 1.5f);
  std::vector<float> c(q.size(), 0.0f);
  for (size_t j = 1; j < q.size(); ++j) c[j] = c[j - 1] + std::hypot(q[j][0] - q[j - 1][0], q[j][1] - q[j - 1][1]);
  const float length = c.back();
  const float df = length / spacing + 0.5f;
  const uint64_t d = std::max<uint64_t>(1, std::isnan(df) ? 0 : (df >= 1.8e19f ? UINT64_MAX : static_cast<uint64_t>(df)));
  std::vector<SplinePoint> out;
  // h only grows, so this cursor moves forward through the line once.
  size_t j = 0;
  for (uint64_t f = 0; f <= d; ++f) {
    const float h = static_cast<float>(f) * length / static_cast<float>(d);
    while (j + 2 < q.size() && c[j + 1] < h) ++j;
    // Repeated points give a stretch of zero length; the floor avoids the division by zero and the
    // clamp keeps the point on its segment.
    const float t = std::clamp((h - c[j]) / std::max(c[j + 1] - c[j], 1e-9f), 0.0f, 1.0f);
    append_distinct(out, round_point({q[j][0] + t * (q[j + 1][0] - q[j][0]), q[j][1] + t * (q[j + 1][1] - q[j][1])}));
  }
  return out;
}

// Starts with the two ends and, round by round, adds the line point farthest from the curve drawn
// so far, until every point lies within the tolerance. Each round redraws the whole curve, because
// a new control point also bends the neighbouring segments.
std::vector<SplinePoint> insert_control_points(const KernelTable& kernels, const std::vector<FPoint>& points,
                                               uint64_t max_points, float tolerance) {
  const std::vector<FPoint> q = smooth_polyline(points, 1.5f);
  if (q.empty()) return {};
  std::vector<size_t> chosen = {0, q.size() - 1};
  if (q.size() == 1) chosen = {0};
  const float tol2 = tolerance * tolerance;
  while (true) {
    std::vector<SplinePoint> p;
    for (size_t i : chosen) append_distinct(p, round_point(q[i]));
    // Also ends when rounding has merged chosen points or 24 are chosen. Passing max_points
    // returns the oversized list, which fit_straight_group uses as its sign that two points do not
    // suffice.
    if (p.size() < 2 || p.size() < chosen.size() || chosen.size() > 23 || p.size() > max_points) return p;
    const std::vector<FPoint> curve = catmull_rom_upsample(as_float(p), 0, p.size() - 1);
    const PolylineGeometry g = build_segment_records(kernels, curve);
    size_t best = SIZE_MAX;
    float best_d = 0.0f;
    for (size_t j = 0; j < q.size(); ++j) {
      if (std::binary_search(chosen.begin(), chosen.end(), j)) continue;
      // Compared with the squared tolerance, so distances here are squared.
      const float d = min_distance_to_segments(g, 0, g.count, q[j][0], q[j][1]);
      if (d > tol2 && (best == SIZE_MAX || d > best_d)) {
        best = j;
        best_d = d;
      }
    }
    if (best == SIZE_MAX) return p;
    // Inserting in order keeps chosen sorted, which the binary search above and the order of the
    // control points along the line both rely on.
    chosen.insert(std::upper_bound(chosen.begin(), chosen.end(), best), best);
  }
}

// Splits the smoothed line at its farthest point from the chord for as long as that distance
// exceeds 0.6 pixels. The explicit stack replaces recursion; the order of the splits does not
// matter, as the marks are read in line order afterwards.
std::vector<SplinePoint> douglas_peucker_control_points(const std::vector<FPoint>& points) {
  TROVEX_CHECK(!points.empty(), "a line has points");
  const std::vector<FPoint> q = smooth_polyline(points, 1.5f);
  const size_t n = q.size();
  std::vector<uint8_t> marked(n, 0);
  marked[0] = marked[n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack = {{0, n - 1}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b <= a + 1) continue;
    const float cx = q[b][0] - q[a][0], cy = q[b][1] - q[a][1];
    const float chord = std::sqrt(cx * cx + cy * cy);
    size_t m = a + 1;
    float best = -1.0f;
    for (size_t j = a + 1; j < b; ++j) {
      const float ex = q[j][0] - q[a][0], ey = q[j][1] - q[a][1];
      // When both ends coincide, as on a closed loop, there is no chord direction and the distance
      // to the end point is used instead.
      const float d = chord < 1e-9f ? std::sqrt(ex * ex + ey * ey) : std::fabs(ex * cy - ey * cx) / chord;
      if (d > best) {
        best = d;
        m = j;
      }
    }
    if (best > 0.6f) {
      marked[m] = 1;
      stack.push_back({a, m});
      stack.push_back({m, b});
    }
  }
  std::vector<SplinePoint> out;
  size_t a = 0;
  out.push_back(round_point(q[0]));
  for (size_t b = 1; b < n; ++b) {
    if (!marked[b]) continue;
    // Long straight stretches still get a point every 24 samples: marks at 0 and 60 add samples 24
    // and 48 between them.
    for (size_t j = a + 24; j < b; j += 24) append_distinct(out, round_point(q[j]));
    const SplinePoint pb = round_point(q[b]);
    if (!(out.back() == pb)) out.push_back(pb);
    a = b;
  }
  return out;
}

// Repeatedly drops the interior point whose removal moves the curve least, while the curve stays
// within half a pixel (0.25 squared). Deviations are measured against the starting curve rather
// than the previous one, so small errors cannot build up over many removals.
std::vector<SplinePoint> remove_redundant_control_points(const KernelTable& kernels,
                                                         std::vector<SplinePoint> points) {
  if (points.size() <= 2) return points;
  const std::vector<FPoint> start_curve = catmull_rom_upsample(as_float(points), 0, points.size() - 1);
  const PolylineGeometry start_geometry = build_segment_records(kernels, start_curve);
  // Tells where each surviving point sat in the starting list. The curve has 16 steps per segment,
  // so point i begins at curve position 16 * start_index[i].
  std::vector<size_t> start_index(points.size());
  for (size_t i = 0; i < points.size(); ++i) start_index[i] = i;
  std::vector<std::pair<bool, float>> cache(points.size(), {false, 0.0f});
  while (points.size() > 2) {
    const size_t count = points.size();
    for (size_t i = 1; i + 1 < count; ++i) {
      if (cache[i].first) continue;
      std::vector<SplinePoint> r = points;
      r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
      std::vector<size_t> rs = start_index;
      rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(i));
      // Only the stretch from two points before to two points after the removed one is redrawn. In
      // the shortened list r, index i + 1 is the second point after it.
      const size_t a = i >= 2 ? i - 2 : 0, b = std::min(i + 1, count - 2);
      const std::vector<FPoint> local = catmull_rom_upsample(as_float(r), a, b);
      const PolylineGeometry local_geometry = build_segment_records(kernels, local);
      const uint64_t s0 = 16 * rs[a], s1 = std::min<uint64_t>(16 * rs[b], start_geometry.count);
      float worst = 0.0f;
      for (const FPoint& p : local) {
        // From 0.25 on the point is kept anyway, so the exact figure no longer matters.
        if (worst >= 0.25f) break;
        worst = std::max(worst, min_distance_to_segments(start_geometry, s0, std::max(s0, s1), p[0], p[1]));
      }
      // Checks the opposite direction too: a shortcut across a bend can lie near the old curve
      // while the bend itself is far from the shortcut.
      for (uint64_t k = s0; k <= std::min<uint64_t>(16 * rs[b], start_curve.size() - 1) && worst < 0.25f; ++k) {
        worst = std::max(worst, min_distance_to_segments(local_geometry, 0, local_geometry.count, start_curve[k][0],
                                                         start_curve[k][1]));
      }
      cache[i] = {true, worst};
    }
    size_t best = 0;
    float best_cost = 0.25f;
    for (size_t i = 1; i + 1 < count; ++i) {
      if (cache[i].second < best_cost) {
        best = i;
        best_cost = cache[i].second;
      }
    }
    // Index 0 can stand for none, because the end points are never candidates.
    if (best == 0) break;
    points.erase(points.begin() + static_cast<std::ptrdiff_t>(best));
    start_index.erase(start_index.begin() + static_cast<std::ptrdiff_t>(best));
    cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(best));
    // Removal changes the curve around its neighbours, so their costs are measured again; the
    // others stay cached. Removing index 5 resets entries 2 to 8.
    for (size_t k = best >= 3 ? best - 3 : 0; k < std::min(best + 4, points.size()); ++k) cache[k].first = false;
  }
  return points;
}

namespace {

float local_curve_error(uint64_t a, const PolylineGeometry& target, const std::vector<SplinePoint>& p, size_t i) {
  const size_t n = p.size();
  for (size_t k = 1; k < n; ++k) {
    // An infinite error makes the caller undo a move that puts a point on its neighbour.
    if (p[k] == p[k - 1]) return std::numeric_limits<float>::infinity();
  }
  const size_t lo = i >= 2 ? i - 2 : 0, hi = std::min(i + 2, n - 1);
  const std::vector<FPoint> curve = catmull_rom_upsample(as_float(p), lo, hi);
  // Assumes control points are spread evenly to guess which target segments face the redrawn
  // stretch, then widens that window generously. With 608 target points, 20 control points and i =
  // 10, h is 2 and the margin 99, so segments 157 to 484 are searched.
  const float h = static_cast<float>(a) / static_cast<float>(16 * (n - 1));
  const float margin = static_cast<float>((3 * a) / n + 8);
  const uint64_t start = std::min<uint64_t>(a - 2, static_cast<uint64_t>(std::max(16.0f * lo * h - margin, 0.0f)));
  const uint64_t end = std::min<uint64_t>(a, static_cast<uint64_t>(16.0f * hi * h + margin) + 2) - 1;
  float sum = 0.0f;
  for (const FPoint& c : curve) {
    sum += min_distance_to_segments(target, std::min(start, end), end, c[0], c[1]);
  }
  return sum;
}

}  // namespace

// Moves each control point by single pixels to bring the curve closer to the traced line, sweeping
// at most twice. An accepted move is the base for the next ones, so a point can travel several
// pixels in one sweep.
std::vector<SplinePoint> nudge_control_points(const KernelTable& kernels, std::vector<SplinePoint> p,
                                              const std::vector<FPoint>& target) {
  const std::vector<FPoint> q = smooth_polyline(target, 1.0f);
  if (q.size() < 2 || p.size() < 2) return p;
  const PolylineGeometry g = build_segment_records(kernels, q);
  const uint64_t a = q.size();
  const int32_t moves[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  for (int sweep = 0; sweep < 2; ++sweep) {
    bool moved = false;
    for (size_t i = 0; i < p.size(); ++i) {
      float best = local_curve_error(a, g, p, i);
      for (const auto& m : moves) {
        const SplinePoint keep = p[i];
        p[i] = {keep.x + m[0], keep.y + m[1]};
        const float e = local_curve_error(a, g, p, i);
        // The small margin stops rounding noise from counting as progress.
        if (e < best - 1e-6f) {
          best = e;
          moved = true;
        } else {
          p[i] = keep;
        }
      }
    }
    if (!moved) break;
  }
  return p;
}

// Tunes the points against the image instead of the traced line: a one-pixel move stays if the
// spline then explains more of the detail. It makes a single pass, and it overwrites the scratch
// with windows of the curve, so rows from an earlier build are gone afterwards.
std::vector<SplinePoint> refine_control_points_by_energy(const Image3& detail, uint64_t width, uint64_t height,
                                                         std::vector<SplinePoint> p, int32_t sigma_index,
                                                         FitScratch& scratch) {
  auto objective = [&](size_t i) {
    // Fits only a window of up to seven points, as a separate short spline, since a move has no
    // effect farther away and a full fit per trial would be slow.
    const size_t lo = i >= 3 ? i - 3 : 0, hi = std::min(i + 3, p.size() - 1);
    const std::vector<SplinePoint> w(p.begin() + static_cast<std::ptrdiff_t>(lo),
                                     p.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    for (size_t k = 1; k < w.size(); ++k) {
      if (w[k] == w[k - 1]) return std::numeric_limits<double>::infinity();
    }
    const std::optional<FitSystem> s = build_fit_system(detail, width, height, w, sigma_index, FitMode::Local, scratch);
    if (!s.has_value()) return std::numeric_limits<double>::infinity();
    const FitSolution f = solve_fit_system(*s, {});
    // The negated gain, so that smaller is better and infinity can mark windows that cannot be
    // fitted.
    return -(f.total - f.err);
  };
  const int32_t moves[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (size_t i = 0; i < p.size(); ++i) {
    double current = objective(i);
    for (const auto& m : moves) {
      const SplinePoint keep = p[i];
      p[i] = {keep.x + m[0], keep.y + m[1]};
      const double o = objective(i);
      if (o < current - 1e-12) {
        current = o;
      } else {
        p[i] = keep;
      }
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Fitting one traced line

namespace {

// Keeps control points three pixels clear of each edge: with a width of 100, x may run from 3 to
// 96.
bool usable(const std::vector<SplinePoint>& p, uint64_t width, uint64_t height) {
  if (p.size() < 2) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].x < 3 || p[i].y < 3 || p[i].x > static_cast<int64_t>(width) - 4 ||
        p[i].y > static_cast<int64_t>(height) - 4) {
      return false;
    }
    if (i > 0 && p[i] == p[i - 1]) return false;
  }
  return true;
}

// Sorts by distance from the predicted width. A mean_scale of 1 predicts 0.65, so index 3 (0.667)
// comes first and index 2 (0.444) second. Ties keep the given order.
std::vector<int32_t> order_sigma_choices(std::vector<int32_t> list, float predicted) {
  std::stable_sort(list.begin(), list.end(), [&](int32_t a, int32_t b) {
    return std::fabs(0.2222f * static_cast<float>(a) - predicted) < std::fabs(0.2222f * static_cast<float>(b) - predicted);
  });
  return list;
}

// The chosen width and its neighbours in the list, fewer at the ends: 6 gives {5, 6, 8}, 1 gives
// {1, 2} and 10 gives {8, 10}.
std::vector<int32_t> sigma_neighbourhood(int32_t k) {
  size_t q = 0;
  for (size_t i = 0; i < kSigmaChoices.size(); ++i) {
    if (kSigmaChoices[i] == k) q = i;
  }
  std::vector<int32_t> out;
  for (size_t i = q > 0 ? q - 1 : 0; i <= std::min<size_t>(q, 6) + 1; ++i) out.push_back(kSigmaChoices[i]);
  return out;
}

bool y_free(const QuantizedSpline& s) {
  return std::all_of(s.color_dct[1].begin(), s.color_dct[1].end(), [](int32_t v) { return v == 0; });
}

bool same_spline(const QuantizedSpline& a, const QuantizedSpline& b) {
  return a.control_points == b.control_points && a.color_dct == b.color_dct && a.sigma_dct == b.sigma_dct;
}

// Comparable between widths even though each touches different pixels, since untouched pixels
// would add equally to both terms.
double gain(const FitSolution& f) { return f.total - f.err; }

double explained(const FitSolution& f) { return 1.0 - f.err / std::max(f.total, 1e-12); }

}  // namespace

// Works from cheap to costly: a first fit on reduced points, a price test, then refinement of the
// points for lines that fit well. What survives is expanded into variants with other control
// points, fewer coefficients and gradient fits, leaving the choice among them to the caller. The
// first variant is the best plain fit.
std::optional<SplineCandidate> fit_traced_line(const FitEnvironment& env, const RidgeLine& line, FitScratch& scratch) {
  const uint64_t w = env.width, h = env.height;
  const Image3& detail = *env.detail;
  std::vector<SplinePoint> points =
      remove_redundant_control_points(*env.kernels, douglas_peucker_control_points(line.points));
  if (!usable(points, w, h)) return std::nullopt;
  const float predicted = 0.86f * line.mean_scale - 0.21f;
  const std::vector<int32_t> order =
      order_sigma_choices(std::vector<int32_t>(kSigmaChoices.begin(), kSigmaChoices.end()), predicted);
  std::optional<FitSolution> best;
  for (size_t i = 0; i < 2; ++i) {
    const std::optional<FitSystem> s = build_fit_system(detail, w, h, points, order[i], FitMode::Full, scratch);
    if (!s.has_value()) continue;
    const FitSolution f = solve_fit_system(*s, {});
    if (!best.has_value() || gain(f) > gain(*best)) best = f;
  }
  if (!best.has_value()) return std::nullopt;
  double r = explained(*best);
  if (r < 0.27) return std::nullopt;
  // Fits read the detail planes, but the price is taken on env.image. Testing here spares hopeless
  // lines the slower steps below.
  if (!accept_fitted_spline(*env.pricing, *env.image, env.block_field, quantize_fit(points, *best))) {
    return std::nullopt;
  }
  if (r > 0.6) {
    std::vector<SplinePoint> refined = nudge_control_points(*env.kernels, points, line.points);
    refined = refine_control_points_by_energy(detail, w, h, refined, best->sigma_index, scratch);
    std::optional<FitSolution> refit;
    // Moved points may suit another width, so the neighbouring ones are tried again; the result
    // replaces the old fit only if it gains more.
    for (int32_t k : sigma_neighbourhood(best->sigma_index)) {
      const std::optional<FitSystem> s = build_fit_system(detail, w, h, refined, k, FitMode::Full, scratch);
      if (!s.has_value()) continue;
      const FitSolution f = solve_fit_system(*s, {});
      if (!refit.has_value() || gain(f) > gain(*refit)) refit = f;
    }
    if (refit.has_value() && gain(*refit) > gain(*best)) {
      points = refined;
      best = refit;
      r = explained(*best);
    }
  }
  if (r < 0.3) return std::nullopt;
  SplineCandidate cand;
  const QuantizedSpline main = quantize_fit(points, *best);
  bool any = false;
  for (int c = 0; c < 3; ++c) {
    any |= std::any_of(main.color_dct[c].begin(), main.color_dct[c].end(), [](int32_t v) { return v != 0; });
  }
  if (!any) return std::nullopt;
  cand.variants.push_back(main);
  // One Y term per 30 units of length: a length of 100 gives 3.83, cut to 3.
  const uint64_t n_lum = std::max<uint64_t>(1, static_cast<uint64_t>(best->arc_length / 30.0f + 0.5f));
  const int32_t k_kept = best->sigma_index;

  std::vector<std::vector<SplinePoint>> sets = {points};
  for (float tolerance : {1.0f, 1.5f}) {
    std::vector<SplinePoint> p = insert_control_points(*env.kernels, line.points, 24, tolerance);
    if (p.size() < 2) continue;
    p = nudge_control_points(*env.kernels, p, line.points);
    // The energy pass is slow, so it is spent only on sets with fewer points than the first one.
    if (p.size() < sets[0].size()) p = refine_control_points_by_energy(detail, w, h, p, k_kept, scratch);
    if (std::find(sets.begin(), sets.end(), p) == sets.end()) sets.push_back(p);
  }
  const CoefficientLimits lum{true, 1, n_lum, 1};
  for (size_t si = 0; si < sets.size(); ++si) {
    const std::vector<SplinePoint>& p = sets[si];
    // The sets were nudged after they were built, which may have moved a point into the edge
    // margin.
    if (!usable(p, w, h)) continue;
    const std::optional<FitSystem> s = build_fit_system(detail, w, h, p, k_kept, FitMode::Full, scratch);
    if (!s.has_value()) continue;
    auto add = [&](const FitSolution& f, bool check_duplicate) {
      const QuantizedSpline q = quantize_fit(p, f);
      if (y_free(q)) return;
      if (check_duplicate &&
          std::any_of(cand.variants.begin(), cand.variants.end(), [&](const QuantizedSpline& v) { return same_spline(v, q); })) {
        return;
      }
      cand.variants.push_back(q);
    };
    // For the first set the unrestricted fit is already in the list as the main variant.
    if (si > 0) add(solve_fit_system(*s, {}), false);
    add(solve_fit_system(*s, lum), false);
    // Relies on the rows that the build just above left in the scratch; no other build may come
    // between them.
    const FitSystem g = build_gradient_fit_system(scratch, detail, w, h, s->terms, s->sigma_index, s->arc_length);
    add(solve_fit_system(g, {}), true);
    add(solve_fit_system(g, lum), true);
  }
  const float rf = static_cast<float>(r);
  // A weaker fit gets a larger factor: r = 0.4 gives 1.25 squared, 1.5625, while 0.5 and above
  // give 1.
  const float factor = std::max(0.5f / rf, 1.0f);
  cand.bit_factor = factor * factor;
  cand.kind = 0;
  return cand;
}

// A lighter version of fit_traced_line: Compact fits, no energy refinement and no minimum share of
// explained detail. The pricing at the end decides alone, and one paying variant carries the whole
// candidate.
std::optional<SplineCandidate> fit_extension_line(const FitEnvironment& env, const RidgeLine& line,
                                                  FitScratch& scratch) {
  const uint64_t w = env.width, h = env.height;
  const Image3& detail = *env.detail;
  const std::vector<SplinePoint> points = douglas_peucker_control_points(line.points);
  if (!usable(points, w, h)) return std::nullopt;
  const float predicted = 0.86f * line.mean_scale - 0.21f;
  const std::vector<int32_t> order =
      order_sigma_choices(std::vector<int32_t>(kSigmaChoices.begin(), kSigmaChoices.end()), predicted);
  std::optional<FitSolution> best;
  for (size_t i = 0; i < 2; ++i) {
    const std::optional<FitSystem> s = build_fit_system(detail, w, h, points, order[i], FitMode::Compact, scratch);
    if (!s.has_value()) continue;
    const FitSolution f = solve_fit_system(*s, {});
    if (!best.has_value() || gain(f) > gain(*best)) best = f;
  }
  if (!best.has_value()) return std::nullopt;
  SplineCandidate cand;
  auto add = [&](const QuantizedSpline& q) {
    if (y_free(q)) return;
    if (std::any_of(cand.variants.begin(), cand.variants.end(), [&](const QuantizedSpline& v) { return same_spline(v, q); })) {
      return;
    }
    cand.variants.push_back(q);
  };
  const QuantizedSpline first = quantize_fit(points, *best);
  if (!y_free(first)) cand.variants.push_back(first);
  const uint64_t n_lum = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<float>(line.points.size()) / 30.0f + 0.5f));
  const std::vector<int32_t> around = sigma_neighbourhood(best->sigma_index);
  for (float tolerance : {1.0f, 1.5f}) {
    std::vector<SplinePoint> p = insert_control_points(*env.kernels, line.points, 24, tolerance);
    // Other point sets are worth trying only when they are cheaper to code, that is, have fewer
    // points than the first.
    if (p.size() <= 1 || p.size() >= points.size()) continue;
    p = nudge_control_points(*env.kernels, p, line.points);
    if (!usable(p, w, h)) continue;
    // The first limits allow X and B one constant term each; the second leave the spline with Y
    // alone.
    for (const CoefficientLimits& limits : {CoefficientLimits{true, 1, n_lum, 1}, CoefficientLimits{true, 0, n_lum, 0}}) {
      std::optional<FitSolution> pick;
      for (int32_t k : around) {
        const std::optional<FitSystem> s = build_fit_system(detail, w, h, p, k, FitMode::Compact, scratch);
        if (!s.has_value()) continue;
        const FitSolution f = solve_fit_system(*s, limits);
        if (!pick.has_value() || gain(f) > gain(*pick)) pick = f;
      }
      if (!pick.has_value()) continue;
      QuantizedSpline q = quantize_fit(p, *pick);
      if (limits.x == 0) {
        // Clearing B matters even with a limit of zero: coef_b then equals coef_y, and the
        // rounding error of Y, up to half a step, can reach 0.5 * 0.075 / 0.07 = 0.54 and be
        // stored as 1.
        q.color_dct[0].fill(0);
        q.color_dct[2].fill(0);
      }
      add(q);
    }
  }
  if (cand.variants.empty()) return std::nullopt;
  cand.bit_factor = 1.0f;
  cand.kind = 0;
  for (const QuantizedSpline& v : cand.variants) {
    if (accept_fitted_spline(*env.pricing, *env.image, env.block_field, v)) return cand;
  }
  return std::nullopt;
}

namespace {

// The first variant that pays on its own lets the candidate through.
std::optional<SplineCandidate> final_test(const FitEnvironment& env, SplineCandidate cand) {
  for (const QuantizedSpline& v : cand.variants) {
    if (accept_fitted_spline(*env.pricing, *env.image, env.block_field, v)) return cand;
  }
  return std::nullopt;
}

bool has_duplicate(const std::vector<QuantizedSpline>& list, const QuantizedSpline& q) {
  return std::any_of(list.begin(), list.end(), [&](const QuantizedSpline& v) { return same_spline(v, q); });
}

}  // namespace

// Accepts only lines that two control points describe within 0.7 pixels, then tries widths 1 to 6
// with up to 1, 3 and 6 terms each. Short curves have fewer terms than asked for, so several
// limits can yield the same spline; the duplicate test removes those.
std::optional<SplineCandidate> fit_straight_group(const FitEnvironment& env, const RidgeLine& line,
                                                  FitScratch& scratch) {
  const uint64_t w = env.width, h = env.height;
  const std::vector<SplinePoint> points = insert_control_points(*env.kernels, line.points, 2, 0.7f);
  if (points.size() != 2 || !usable(points, w, h)) return std::nullopt;
  SplineCandidate cand;
  for (int32_t k = 1; k <= 6; ++k) {
    const std::optional<FitSystem> s = build_fit_system(*env.detail, w, h, points, k, FitMode::Compact, scratch);
    if (!s.has_value()) continue;
    for (uint64_t n : {1, 3, 6}) {
      const FitSolution f = solve_fit_system(*s, {true, n, n, n});
      if (explained(f) < 0.3) continue;
      const QuantizedSpline q = quantize_fit(points, f);
      if (!y_free(q) && !has_duplicate(cand.variants, q)) cand.variants.push_back(q);
    }
  }
  if (cand.variants.empty()) return std::nullopt;
  // Stored for the caller only: final_test prices the variants without this factor.
  cand.bit_factor = 4.0f;
  return final_test(env, std::move(cand));
}

// Describes a long line with few control points: 300 points give a spacing of 100 and, at about
// one pixel per point, four control points. Variants carry Y alone, with one to three terms, each
// at the width that gains most.
std::optional<SplineCandidate> fit_merged_line(const FitEnvironment& env, const RidgeLine& line, FitScratch& scratch) {
  const uint64_t w = env.width, h = env.height;
  if (line.points.size() < 2) return std::nullopt;
  std::vector<SplinePoint> points =
      equal_arc_control_points(line.points, std::max(static_cast<float>(line.points.size()) / 3.0f, 64.0f));
  if (points.size() < 2) return std::nullopt;
  // Tested before nudging, which is the expensive step, and again afterwards by usable, because
  // nudging can move points outward.
  for (const SplinePoint& p : points) {
    if (p.x < 3 || p.y < 3 || p.x > static_cast<int64_t>(w) - 4 || p.y > static_cast<int64_t>(h) - 4) return std::nullopt;
  }
  points = nudge_control_points(*env.kernels, points, line.points);
  if (!usable(points, w, h)) return std::nullopt;
  const std::vector<int32_t> order = order_sigma_choices({2, 3, 4, 5, 6}, 0.86f * line.mean_scale - 0.21f);
  std::vector<FitSystem> systems;
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<FitSystem> s = build_fit_system(*env.detail, w, h, points, order[i], FitMode::Compact, scratch);
    if (s.has_value()) systems.push_back(*s);
  }
  SplineCandidate cand;
  // A non-empty list of systems guarantees that pick is set when it is read below.
  for (uint64_t y = 1; y <= 3 && !systems.empty(); ++y) {
    std::optional<FitSolution> pick;
    for (const FitSystem& s : systems) {
      const FitSolution f = solve_fit_system(s, {true, 0, y, 0});
      if (!pick.has_value() || gain(f) > gain(*pick)) pick = f;
    }
    QuantizedSpline q = quantize_fit(points, *pick);
    q.color_dct[0].fill(0);
    q.color_dct[2].fill(0);
    if (!y_free(q) && !has_duplicate(cand.variants, q)) cand.variants.push_back(q);
  }
  if (cand.variants.empty()) return std::nullopt;
  cand.bit_factor = 4.0f;
  return final_test(env, std::move(cand));
}

// Offers other fits for a line, but only if it runs along one of the reference outlines. The
// variants are returned unpriced, together with the traced points.
std::optional<LineAlternatives> fit_line_alternatives(const FitEnvironment& env, const RidgeLine& line,
                                                      std::span<const SplineOutline> references, FitScratch& scratch) {
  const uint64_t w = env.width, h = env.height;
  const std::vector<FPoint>& pts = line.points;
  if (pts.size() < 2) return std::nullopt;
  float min_x = std::numeric_limits<float>::infinity(), min_y = min_x, max_x = -min_x, max_y = -min_x;
  for (const FPoint& p : pts) {
    // NaN coordinates are left out of the bounds, so one bad point cannot spoil the box test
    // below.
    if (!std::isnan(p[0])) {
      min_x = std::min(min_x, p[0]);
      max_x = std::max(max_x, p[0]);
    }
    if (!std::isnan(p[1])) {
      min_y = std::min(min_y, p[1]);
      max_y = std::max(max_y, p[1]);
    }
  }
  const SampleCellGrid grid = build_sample_cell_grid(pts, polyline_unit_tangents(pts));
  bool matched = false;
  for (const SplineOutline& r : references) {
    // A cheap test first: boxes more than 8 pixels apart cannot match, which saves the sample
    // count. Outlines with fewer than two samples are passed over.
    if (!(min_x - 8 <= static_cast<float>(r.x_max) && max_x + 8 >= static_cast<float>(r.x_min) &&
          min_y - 8 <= static_cast<float>(r.y_max) && max_y + 8 >= static_cast<float>(r.y_min)) ||
        r.samples.size() <= 1) {
      continue;
    }
    const uint64_t c = count_nearby_samples(grid, r.samples, r.tangents);
    // Either 60 % of the reference's samples or 24 of them will do: 12 are enough for a reference
    // of 20 samples, and 24 for one of 100.
    if (static_cast<float>(c) >= 0.6f * static_cast<float>(r.samples.size()) || c > 23) {
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  std::vector<std::vector<SplinePoint>> lists;
  const std::vector<SplinePoint> makers[3] = {
      equal_arc_control_points(pts, std::max(static_cast<float>(pts.size()) / 3.0f, 64.0f)),
      insert_control_points(*env.kernels, pts, 24, 1.0f), insert_control_points(*env.kernels, pts, 24, 1.5f)};
  for (const std::vector<SplinePoint>& m : makers) {
    if (m.size() <= 1) continue;
    // Drops a list with a point in the edge margin before paying for the nudging.
    bool placed = true;
    for (const SplinePoint& p : m) {
      placed &= p.x >= 3 && p.y >= 3 && p.x <= static_cast<int64_t>(w) - 4 && p.y <= static_cast<int64_t>(h) - 4;
    }
    if (!placed) continue;
    const std::vector<SplinePoint> nudged = nudge_control_points(*env.kernels, m, pts);
    if (usable(nudged, w, h) && std::find(lists.begin(), lists.end(), nudged) == lists.end()) lists.push_back(nudged);
  }
  const std::vector<int32_t> order = order_sigma_choices({2, 3, 4, 5, 6}, 0.86f * line.mean_scale - 0.21f);
  LineAlternatives out;
  for (const std::vector<SplinePoint>& p : lists) {
    std::vector<FitSystem> systems;
    for (size_t i = 0; i < 3; ++i) {
      const std::optional<FitSystem> s = build_fit_system(*env.detail, w, h, p, order[i], FitMode::Compact, scratch);
      if (s.has_value()) systems.push_back(*s);
    }
    if (systems.empty()) continue;
    for (uint64_t y = 1; y <= 3; ++y) {
      // Each point list yields up to six variants: one to three Y terms, each without colour and
      // with one constant term for X and B.
      for (uint64_t xb = 0; xb <= 1; ++xb) {
        std::optional<FitSolution> pick;
        for (const FitSystem& s : systems) {
          const FitSolution f = solve_fit_system(s, {true, xb, y, xb});
          if (!pick.has_value() || gain(f) > gain(*pick)) pick = f;
        }
        QuantizedSpline q = quantize_fit(p, *pick);
        if (xb == 0) {
          q.color_dct[0].fill(0);
          q.color_dct[2].fill(0);
        }
        if (!y_free(q) && !has_duplicate(out.fits, q)) out.fits.push_back(q);
      }
    }
  }
  if (out.fits.empty()) return std::nullopt;
  out.points = pts;
  return out;
}

}  // namespace trovex
