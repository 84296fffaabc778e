/*
 * Walks a traced line onward from one end through the Y plane and decides which walks become lines
 * of their own. extend_line only reads its inputs, so jobs over the same lines and occupancy do
 * not affect one another; it scores trial steps by correlating samples across the stroke with a
 * fixed profile and counts the new points on unoccupied pixels. accept_extensions then takes the
 * collected results in one ordered pass and writes the occupancy through mark_occupied, so later
 * results lose the points that earlier ones took. The occupancy must hold width times height bytes
 * in row order.
 */
#include "splines/extend.h"

#include <algorithm>
#include <cmath>

#include "splines/dot_template.h"

namespace trovex {

namespace {

using P2 = std::array<float, 2>;

// The taps are symmetric and sum to about zero, so a constant or evenly sloping background gives
// no response; what remains is the response to a bump or dip across the line.
constexpr std::array<float, 7> kProfile = {-0.34688383f, -0.22265756f, 0.24853782f, 0.6420072f,
                                           0.24853782f,  -0.22265756f, -0.34688383f};
// The sum of the squared taps, 2 * (0.1203 + 0.0496 + 0.0618) + 0.4122 = 0.8755. Dividing by it
// makes samples equal to a times the profile measure a.
constexpr float kProfileEnergy = 0.8755249f;

// Bilinear read. Clamping u and v repeats the edge outside the plane, and the capped second
// neighbour keeps the last column and row from indexing past the end.
float sample(std::span<const float> y, uint64_t w, uint64_t h, float u, float v) {
  u = std::clamp(u, 0.0f, static_cast<float>(w - 1));
  v = std::clamp(v, 0.0f, static_cast<float>(h - 1));
  const uint64_t x0 = static_cast<uint64_t>(std::floor(u)), y0 = static_cast<uint64_t>(std::floor(v));
  const uint64_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
  return fy * (fx * y[y1 * w + x1] + (1 - fx) * y[y1 * w + x0]) + (1 - fy) * (fx * y[y0 * w + x1] + (1 - fx) * y[y0 * w + x0]);
}

// The kernel's amplitude across the stroke at p, and the seven samples.
float amplitude(std::span<const float> y, uint64_t w, uint64_t h, const P2& p, const P2& d, float q,
                std::array<float, 7>* samples = nullptr) {
  // The normal is the unit direction turned by a quarter; q is the spacing in pixels between the
  // seven samples.
  const P2 n = {-d[1], d[0]};
  float sum = 0.0f;
  for (int k = -3; k <= 3; ++k) {
    const float s = sample(y, w, h, p[0] + static_cast<float>(k) * q * n[0], p[1] + static_cast<float>(k) * q * n[1]);
    if (samples != nullptr) (*samples)[k + 3] = s;
    sum += kProfile[k + 3] * s;
  }
  return sum / kProfileEnergy;
}

// A plain cross product, which is a distance only because d has unit length.
float off_line(const P2& p, const P2& c, const P2& d) {
  return std::fabs((p[1] - c[1]) * d[0] - (p[0] - c[0]) * d[1]);
}

bool inside_pixel(const P2& p, uint64_t w, uint64_t h, uint64_t& index) {
  const int64_t x = round_to_i32(p[0]), y = round_to_i32(p[1]);
  if (x < 0 || y < 0 || x >= static_cast<int64_t>(w) || y >= static_cast<int64_t>(h)) return false;
  index = static_cast<uint64_t>(y) * w + static_cast<uint64_t>(x);
  return true;
}

}  // namespace

std::optional<LineExtension> extend_line(const std::vector<RidgeLine>& lines, size_t job,
                                         std::span<const float> y, uint64_t w, uint64_t h,
                                         std::span<const uint8_t> occupancy) {
  const RidgeLine& line = lines.at(job / 2);
  std::vector<P2> p = line.points;
  if (job % 2 == 1) std::reverse(p.begin(), p.end());
  const size_t n = p.size();
  // The last 12 points must span 8 pixels or more and stay within a pixel of their chord, since
  // that chord alone sets the starting direction.
  if (n < 28) return std::nullopt;
  const P2 s = p[n - 12], c = p[n - 1];
  const float len = std::hypot(c[0] - s[0], c[1] - s[1]);
  if (!(len >= 8.0f)) return std::nullopt;
  const P2 d = {(c[0] - s[0]) / len, (c[1] - s[1]) / len};
  for (size_t i = n - 12; i < n; ++i) {
    if (off_line(p[i], c, d) > 1.0f) return std::nullopt;
  }
  // A mean_scale of 2 gives 1.51 pixels between profile samples; narrow lines stop at 0.7.
  const float q = std::max(0.86f * line.mean_scale - 0.21f, 0.7f);
  float a = 0.0f;
  for (size_t i = n - 12; i < n; ++i) a += amplitude(y, w, h, p[i], d, q);
  a /= 12.0f;
  if (!(std::fabs(a) >= 0.003f)) return std::nullopt;
  // Dark strokes measure negative. Folding the sign in lets the tests below ask for positive
  // responses in both cases.
  const float sign = a > 0 ? 1.0f : -1.0f;
  float amp = std::fabs(a);
  const size_t lowest = n >= 64 ? n - 64 : 0;
  size_t tail = lowest;
  // Keeps at most the last 64 points, cut at the first one more than a pixel off the chord.
  for (size_t i = n - 12; i-- > lowest;) {  // from point n - 13 back
    if (off_line(p[i], c, d) > 1.0f) {
      tail = i + 1;
      break;
    }
  }
  P2 pos = c, dir = d;
  std::vector<P2> pending, output;
  uint64_t accepted = 0;
  int failures = 0;
  const float lo_x = 4.0f, hi_x = static_cast<float>(w) - 5.0f, lo_y = 4.0f, hi_y = static_cast<float>(h) - 5.0f;
  for (int step = 0; step < 31; ++step) {
    bool found = false;
    float best_score = 0.0f, best_g = 0.0f;
    P2 best_end{};
    const P2 nrm = {-dir[1], dir[0]};
    // Each trial drifts sideways evenly and reaches its offset o only at the eighth pixel. A trial
    // that leaves the border margin at some pixel is dropped whole.
    for (float o : {0.0f, -0.5f, 0.5f, -1.0f, 1.0f}) {
      std::array<float, 8> amps{};
      std::array<float, 7> mean{};
      bool ok = true;
      P2 end{};
      for (int t = 1; t <= 8 && ok; ++t) {
        const float ft = static_cast<float>(t);
        const P2 r = {pos[0] + ft * dir[0] + (o * ft / 8.0f) * nrm[0], pos[1] + ft * dir[1] + (o * ft / 8.0f) * nrm[1]};
        if (!(r[0] >= lo_x && r[0] <= hi_x && r[1] >= lo_y && r[1] <= hi_y)) {
          ok = false;
          break;
        }
        std::array<float, 7> sm;
        amps[t - 1] = amplitude(y, w, h, r, dir, q, &sm) * sign;
        for (int k = 0; k < 7; ++k) mean[k] += sm[k] / 8.0f;
        end = r;
      }
      if (!ok) continue;
      float g = 0.0f;
      int positive = 0;
      for (float v : amps) {
        g += v;
        positive += v > 0.0f ? 1 : 0;
      }
      g /= 8.0f;
      float var = 0.0f;
      for (float v : amps) var += (v - g) * (v - g);
      const float sd = std::sqrt(var / 8.0f);
      if (g <= std::max(0.12f * amp, 0.003f) || positive < 6 || g <= 0.7f * sd) continue;
      float m0 = 0.0f, slope = 0.0f;
      for (int k = 0; k < 7; ++k) m0 += mean[k];
      m0 /= 7.0f;
      for (int k = -3; k <= 3; ++k) slope += static_cast<float>(k) * mean[k + 3];
      // 28 is the sum of k * k for k from -3 to 3, the divisor of a least squares slope.
      slope /= 28.0f;
      float fit_a = 0.0f;
      for (int k = 0; k < 7; ++k) fit_a += kProfile[k] * mean[k];
      fit_a /= kProfileEnergy;
      float rr = 0.0f, res = 0.0f;
      for (int k = -3; k <= 3; ++k) {
        const float r = mean[k + 3] - m0 - slope * static_cast<float>(k);
        rr += r * r;
        const float e = r - fit_a * kProfile[k + 3];
        res += e * e;
      }
      // With mean and slope removed, the profile must explain more than 70 % of the averaged
      // cross-section; the floor on rr avoids dividing by zero on a flat one.
      if (1.0f - res / std::max(rr, 1e-12f) <= 0.7f) continue;
      const float score = g - 0.00015f * std::fabs(o);
      if (!found || score > best_score) {
        found = true;
        best_score = score;
        best_g = g;
        best_end = end;
      }
    }
    if (found) {
      const P2 v = {best_end[0] - pos[0], best_end[1] - pos[1]};
      const float vl = std::hypot(v[0], v[1]);
      const P2 u = {v[0] / vl, v[1] / vl};
      // Compared with the starting direction d, not the latest one, so small turns cannot add up
      // beyond about 20 degrees.
      if (u[0] * d[0] + u[1] * d[1] < 0.94f) break;
      // Gap points are released only once a step succeeds beyond them, so the output never ends in
      // a gap.
      output.insert(output.end(), pending.begin(), pending.end());
      pending.clear();
      for (int i = 1; i <= 8; ++i) {
        output.push_back({pos[0] + static_cast<float>(i) / 8.0f * v[0], pos[1] + static_cast<float>(i) / 8.0f * v[1]});
      }
      ++accepted;
      const P2 nd = {dir[0] + u[0], dir[1] + u[1]};
      const float ndl = std::hypot(nd[0], nd[1]);
      dir = {nd[0] / ndl, nd[1] / ndl};
      amp = 0.75f * amp + 0.25f * best_g;
      pos = best_end;
      failures = 0;
    } else {
      if (++failures >= 3) break;
      // Stops when gaps outweigh measured steps: one accepted step after a 16-pixel gap gives 24 +
      // 8 points, more than (8 + 16) / 0.8 = 30.
      if (static_cast<float>(output.size() + 8 + pending.size()) > static_cast<float>(8 * accepted + 16) / 0.8f) break;
      for (int i = 1; i <= 8; ++i) {
        pending.push_back({pos[0] + static_cast<float>(i) * dir[0], pos[1] + static_cast<float>(i) * dir[1]});
      }
      pos = {pos[0] + 8.0f * dir[0], pos[1] + 8.0f * dir[1]};
    }
  }
  const uint64_t t = output.size();
  // Three quarters of the new points must be measured: 5 accepted steps allow 48 points (36 <= 40)
  // but not 56 (42 > 40).
  if (t < 24 || 0.75f * static_cast<float>(t) > static_cast<float>(8 * accepted)) return std::nullopt;
  LineExtension e;
  e.points.assign(p.begin() + static_cast<std::ptrdiff_t>(tail), p.end());
  e.new_start = e.points.size();
  e.points.insert(e.points.end(), output.begin(), output.end());
  e.mean_scale = line.mean_scale;
  for (const P2& pt : output) {
    uint64_t i = 0;
    if (inside_pixel(pt, w, h, i) && occupancy[i] == 0) ++e.free_count;
  }
  if (e.free_count < 24) return std::nullopt;
  e.order_key = 8 * accepted;
  return e;
}

// Each neighbour is bounds-checked on its own, as x + 1 at the right edge would otherwise mark the
// first pixel of the next row.
void mark_occupied(std::vector<uint8_t>& occupancy, uint64_t w, uint64_t h, const std::vector<P2>& points) {
  for (const P2& p : points) {
    const int64_t x = round_to_i32(p[0]), y = round_to_i32(p[1]);
    const int64_t cells[5][2] = {{x, y}, {x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
    for (const auto& c : cells) {
      if (c[0] >= 0 && c[1] >= 0 && c[0] < static_cast<int64_t>(w) && c[1] < static_cast<int64_t>(h)) {
        occupancy[static_cast<uint64_t>(c[1]) * w + static_cast<uint64_t>(c[0])] = 1;
      }
    }
  }
}

std::vector<RidgeLine> accept_extensions(std::vector<uint8_t>& occupancy, uint64_t w, uint64_t h,
                                         std::vector<LineExtension> results) {
  std::stable_sort(results.begin(), results.end(), [](const LineExtension& a, const LineExtension& b) {
    return a.free_count != b.free_count ? a.free_count > b.free_count : a.order_key > b.order_key;
  });
  std::vector<RidgeLine> accepted;
  for (const LineExtension& e : results) {
    if (accepted.size() == 32) break;
    // free_count dates from before the first acceptance, so the points are counted afresh: a
    // result that began with 60 free points needs 30 left, and no result passes with fewer than
    // 24.
    uint64_t r = 0;
    for (size_t t = e.new_start; t < e.points.size(); ++t) {
      uint64_t i = 0;
      if (inside_pixel(e.points[t], w, h, i) && occupancy[i] == 0) ++r;
    }
    if (r < 24 || 2 * r < e.free_count) continue;
    mark_occupied(occupancy, w, h, e.points);
    accepted.push_back(RidgeLine{e.points, e.mean_scale});
  }
  return accepted;
}

}  // namespace trovex
