#include "lattice_patches.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "kernels.h"
#include "thread_pool.h"

namespace trovex {

namespace {

constexpr uint64_t kLineStep = 4;
constexpr uint64_t kMaxLag = 96;
constexpr uint64_t kMinPeriod = 4;
constexpr uint64_t kMaxSampledCells = 4096;
constexpr double kEnergyFloor = 1e-12;

// Half away from zero, saturating to 32 bits; NaN gives 0.
int32_t round_saturating(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(static_cast<double>(v));
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

}  // namespace

namespace {

// Lag sums of one line r of n samples, made in single precision: out[3 k],
// out[3 k + 1], out[3 k + 2] are the sums of r[i] r[i + k], r[i]^2 and
// r[i + k]^2 over i + k < n, for k = 0 .. len - 1, each added in the order of
// i. `sq` (n floats) holds the squares. The sum of r[i]^2 over i < n - k is
// the running sum of the squares at n - k; the other two are made for
// kLagBlock lags at once by the kernel table's lag-block kernel, each lag's
// own sum still in the order of i, over the samples every lag of the block
// reaches, then each lag's tail.
constexpr uint64_t kLagBlock = kLatticeLagBlock;

void line_lag_sums(const float* r, uint64_t n, uint64_t len, float* sq, float* out) {
  TROVEX_CHECK(len <= n + 1, "no lag is longer than its line");
  for (uint64_t i = 0; i < n; ++i) sq[i] = r[i] * r[i];
  {
    float run = 0.0f;
    uint64_t k = len;
    for (uint64_t i = 0; i < n; ++i) {
      // The running sum of the squares of r[0 .. i - 1] is lag n - i's.
      while (k > 0 && n - (k - 1) == i) out[3 * --k + 1] = run;
      run += sq[i];
    }
    while (k > 0) out[3 * --k + 1] = run;
  }
  for (uint64_t k0 = 0; k0 < len; k0 += kLagBlock) {
    const uint64_t lanes = std::min(kLagBlock, len - k0);
    // Samples i with i + k0 + kLagBlock - 1 < n: every lane of the block
    // reads r[i + k0 + j] within the line.
    const uint64_t common = n > k0 + kLagBlock - 1 ? n - (k0 + kLagBlock - 1) : 0;
    float x[kLagBlock] = {};
    float z[kLagBlock] = {};
    if (common > 0) kernels().lattice_lag_block(r, r + k0, sq + k0, common, x, z);
    for (uint64_t j = 0; j < lanes; ++j) {
      const uint64_t k = k0 + j;
      float xk = x[j], zk = z[j];
      for (uint64_t i = common; i + k < n; ++i) {
        xk += r[i] * r[i + k];
        zk += sq[i + k];
      }
      out[3 * k] = xk;
      out[3 * k + 2] = zk;
    }
  }
}

// The profile, its sampled lines' sums made on `pool` when one is given
// (one task per line, each writing its own slot) and added over the lines in
// line order, so that the result is the same with any number of threads.
std::vector<float> autocorrelation_profile(const Image3& image, bool along_rows, ThreadPool* pool, size_t threads,
                                           WorkerScratch* scratch) {
  const ImagePlane& y = image.plane(1);
  const uint64_t w = y.xsize(), h = y.ysize();
  const uint64_t n = along_rows ? w : h;
  const uint64_t lines = along_rows ? h : w;
  TROVEX_CHECK(n >= 1 && lines >= 1, "a lattice profile needs one sample per line");
  auto at = [&](uint64_t line, uint64_t i) { return along_rows ? y.row_f32(line)[i] : y.row_f32(i)[line]; };

  double sum = 0.0;
  uint64_t count = 0;
  for (uint64_t l = 0; l < lines; l += kLineStep) {
    for (uint64_t i = 0; i < n; ++i) sum += at(l, i);
    count += n;
  }
  const float mean = static_cast<float>(sum / static_cast<double>(count));

  const uint64_t len = std::min(n / 2, kMaxLag) + 1;
  const uint64_t sampled = (lines + kLineStep - 1) / kLineStep;
  const auto line_sums = [&](uint64_t s, std::vector<float>& r, float* out) {
    const uint64_t l = s * kLineStep;
    for (uint64_t i = 0; i < n; ++i) r[i] = at(l, i) - mean;
    line_lag_sums(r.data(), n, len, r.data() + n, out);
  };
  std::vector<double> xs(len, 0.0), ys(len, 0.0), zs(len, 0.0);
  const auto add_line = [&](const float* sums) {
    for (uint64_t k = 0; k < len; ++k) {
      xs[k] += sums[3 * k];
      ys[k] += sums[3 * k + 1];
      zs[k] += sums[3 * k + 2];
    }
  };
  if (pool != nullptr && threads >= 2 && sampled >= 2) {
    std::vector<float> sums(sampled * 3 * len);
    parallel_for(*pool, threads, *scratch, sampled, threads, [&](size_t s, WorkerScratch&) {
      std::vector<float> r(2 * n);
      line_sums(s, r, &sums[s * 3 * len]);
    });
    for (uint64_t s = 0; s < sampled; ++s) add_line(&sums[s * 3 * len]);
  } else {
    std::vector<float> r(2 * n), sums(3 * len);
    for (uint64_t s = 0; s < sampled; ++s) {
      line_sums(s, r, sums.data());
      add_line(sums.data());
    }
  }
  std::vector<float> profile(len, 0.0f);
  for (uint64_t k = 0; k < len; ++k) {
    const double d = ys[k] * zs[k];
    if (d > 0.0) profile[k] = static_cast<float>(xs[k] / std::sqrt(d));
  }
  return profile;
}

}  // namespace

std::vector<float> lattice_autocorrelation_profile(const Image3& image, bool along_rows) {
  return autocorrelation_profile(image, along_rows, nullptr, 1, nullptr);
}

std::vector<float> lattice_autocorrelation_profile(const Image3& image, bool along_rows, ThreadPool& pool,
                                                   size_t threads, WorkerScratch& scratch) {
  return autocorrelation_profile(image, along_rows, &pool, threads, &scratch);
}

std::optional<uint64_t> lattice_period(const std::vector<float>& p) {
  if (p.size() < 6) return std::nullopt;
  for (uint64_t k = kMinPeriod; k + 2 <= p.size(); ++k) {
    if (p[k] >= 0.5f && p[k] >= p[k - 1] && p[k] >= p[k + 1]) return k;
  }
  return std::nullopt;
}

QuantizedLatticeCell quantize_lattice_cells(const LatticeCell& cell) {
  QuantizedLatticeCell q;
  for (float v : cell[1]) q[0].push_back(round_saturating(512.0f * v));
  for (float v : cell[0]) q[1].push_back(round_saturating(4096.0f * v));
  const size_t n = std::min(cell[1].size(), cell[2].size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t b = int64_t{round_saturating(256.0f * cell[2][i])} - q[0][i];
    q[2].push_back(static_cast<int32_t>(std::clamp<int64_t>(b, std::numeric_limits<int32_t>::min(),
                                                            std::numeric_limits<int32_t>::max())));
  }
  return q;
}

LatticeCell dequantize_lattice_cells(const QuantizedLatticeCell& q) {
  LatticeCell cell;
  for (int32_t v : q[1]) cell[0].push_back(static_cast<float>(v) * (1.0f / 4096.0f));
  for (int32_t v : q[0]) cell[1].push_back(static_cast<float>(v) * (1.0f / 512.0f));
  const size_t n = std::min(q[0].size(), q[2].size());
  for (size_t i = 0; i < n; ++i) {
    cell[2].push_back(static_cast<float>(int64_t{q[0][i]} + q[2][i]) * (1.0f / 256.0f));
  }
  return cell;
}

std::vector<ResampleTap> lattice_resample_taps(uint64_t period, float scale, uint64_t count, uint64_t start,
                                               uint64_t end) {
  std::vector<ResampleTap> taps;
  if (end <= start) return taps;
  TROVEX_CHECK(count >= 1, "taps interpolate between at least one cell");
  const float centre = static_cast<float>(period - 1) / 2.0f;
  const float last = static_cast<float>(count - 1);
  taps.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) {
    const float e = std::clamp((static_cast<float>(i) - centre) * scale, 0.0f, last);
    const float lo = std::floor(e);
    ResampleTap t;
    t.lo = static_cast<uint64_t>(lo);
    t.hi = std::min(t.lo + 1, count - 1);
    t.frac = e - lo;
    taps.push_back(t);
  }
  return taps;
}

namespace {

std::optional<LatticeLayers> find_lattice_layers(const Image3& planes, ThreadPool* pool, size_t threads,
                                                 WorkerScratch* scratch) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  for (size_t c = 1; c < 3; ++c) {
    TROVEX_CHECK(planes.plane(c).xsize() == w && planes.plane(c).ysize() == h,
                 "the lattice search reads three planes of one size");
  }
  if (w < 8 || h < 8) return std::nullopt;
  const auto profile = [&](bool along_rows) {
    return pool != nullptr ? lattice_autocorrelation_profile(planes, along_rows, *pool, threads, *scratch)
                           : lattice_autocorrelation_profile(planes, along_rows);
  };
  const std::optional<uint64_t> px = lattice_period(profile(true));
  if (!px) return std::nullopt;
  const std::optional<uint64_t> py = lattice_period(profile(false));
  if (!py) return std::nullopt;
  const uint64_t cw = *px, ch = *py, area = cw * ch;
  const uint64_t cols = w / cw, rows = h / ch, n = cols * rows;
  TROVEX_CHECK(n >= 1, "a lattice period fits the frame");

  LatticeLayers out;
  out.cell_width = cw;
  out.cell_height = ch;
  out.positions.reserve(n);
  for (uint64_t cy = 0; cy < rows; ++cy) {
    for (uint64_t cx = 0; cx < cols; ++cx) out.positions.push_back({cx * cw, cy * ch});
  }
  const uint64_t m = std::min(n, kMaxSampledCells);
  std::vector<uint64_t> sampled(m);
  for (uint64_t k = 0; k < m; ++k) sampled[k] = k * n / m;

  // Calls f(j, sample j) for the samples of cell `cell` of plane c, j from 0
  // in raster order within the cell.
  auto each_sample = [&](size_t c, uint64_t cell, auto&& f) {
    const PatchPosition& p = out.positions[cell];
    uint64_t j = 0;
    for (uint64_t r = 0; r < ch; ++r) {
      const float* row = planes.plane(c).row_f32(p.y + r) + p.x;
      for (uint64_t x = 0; x < cw; ++x, ++j) f(j, row[x]);
    }
  };

  // The planes' models are made apart (each plane's sums in its own order),
  // on `pool` a plane per task when one is given; only the cells' integers
  // join the planes.
  const auto per_plane = [&](const auto& f) {
    if (pool != nullptr && threads >= 2) {
      parallel_for(*pool, threads, *scratch, 3, threads, [&](size_t c, WorkerScratch&) { f(c); });
    } else {
      for (size_t c = 0; c < 3; ++c) f(c);
    }
  };

  // Model A: the mean of the sampled cells, made zero-mean. Model B: a basis
  // cell by power iteration over the sampled cells from that mean, unit
  // root-mean-square, and every cell's amplitude along it.
  LatticeCell mean;
  LatticeCell basis;
  std::array<std::vector<float>, 3> amplitude;
  per_plane([&](size_t c) {
    std::vector<double> acc(area, 0.0);
    for (uint64_t cell : sampled) each_sample(c, cell, [&](uint64_t j, float v) { acc[j] += v; });
    mean[c].resize(area);
    double total = 0.0;
    for (uint64_t j = 0; j < area; ++j) {
      mean[c][j] = static_cast<float>(acc[j] * (1.0 / static_cast<double>(m)));
      total += mean[c][j];
    }
    const float own = static_cast<float>(total * (1.0 / static_cast<double>(area)));
    for (float& v : mean[c]) v -= own;

    std::vector<float> t = mean[c];
    auto dot_cell = [&](uint64_t cell) {
      double d = 0.0;
      each_sample(c, cell, [&](uint64_t j, float v) { d += static_cast<double>(v) * t[j]; });
      return d;
    };
    auto energy = [&]() {
      double e = 0.0;
      for (float v : t) e += static_cast<double>(v) * v;
      return e;
    };
    for (int round = 0; round < 3; ++round) {
      const double q = std::max(energy(), kEnergyFloor);
      std::fill(acc.begin(), acc.end(), 0.0);
      double s = 0.0;
      for (uint64_t cell : sampled) {
        const double a = dot_cell(cell) / q;
        each_sample(c, cell, [&](uint64_t j, float v) { acc[j] += a * v; });
        s += a * a;
      }
      s = std::max(s, kEnergyFloor);
      for (uint64_t j = 0; j < area; ++j) t[j] = static_cast<float>(acc[j] / s);
    }
    const double rms = std::sqrt(energy() / static_cast<double>(area));
    if (rms > 1e-6) {
      for (float& v : t) v = static_cast<float>(v / rms);
    }
    const double q = std::max(energy(), kEnergyFloor);
    amplitude[c].resize(n);
    for (uint64_t i = 0; i < n; ++i) amplitude[c][i] = static_cast<float>(dot_cell(i) / q);
    basis[c] = std::move(t);
  });
  out.cell_a = quantize_lattice_cells(mean);
  const LatticeCell mean_hat = dequantize_lattice_cells(out.cell_a);
  out.cell_b = quantize_lattice_cells(basis);
  const LatticeCell basis_hat = dequantize_lattice_cells(out.cell_b);

  const std::vector<ResampleTap> tx = lattice_resample_taps(cw, 1.0f / static_cast<float>(cw), cols, 0, cols * cw);
  const std::vector<ResampleTap> ty = lattice_resample_taps(ch, 1.0f / static_cast<float>(ch), rows, 0, rows * ch);
  out.image_a = image3_clone(planes);
  out.image_b = image3_clone(planes);
  out.base_b = image3_new(w, h);
  per_plane([&](size_t c) {
    for (uint64_t y = 0; y < rows * ch; ++y) {
      float* row = out.image_a.plane(c).row_f32(y);
      const float* cell_row = mean_hat[c].data() + (y % ch) * cw;
      for (uint64_t x0 = 0; x0 < cols * cw; x0 += cw) {
        for (uint64_t i = 0; i < cw; ++i) row[x0 + i] -= cell_row[i];
      }
    }
    const std::vector<float>& a = amplitude[c];
    for (uint64_t y = 0; y < rows * ch; ++y) {
      const ResampleTap& v = ty[y];
      const float* in = planes.plane(c).row_f32(y);
      float* amp_row = out.image_b.plane(c).row_f32(y);
      float* base_row = out.base_b.plane(c).row_f32(y);
      const float* basis_row = basis_hat[c].data() + (y % ch) * cw;
      for (uint64_t x = 0, i = 0; x < cols * cw; ++x, i = i + 1 == cw ? 0 : i + 1) {
        const ResampleTap& u = tx[x];
        const float top = (1.0f - u.frac) * a[v.lo * cols + u.lo] + u.frac * a[v.lo * cols + u.hi];
        const float bottom = (1.0f - u.frac) * a[v.hi * cols + u.lo] + u.frac * a[v.hi * cols + u.hi];
        const float amp = (1.0f - v.frac) * top + v.frac * bottom;
        amp_row[x] = amp;
        base_row[x] = in[x] - amp * basis_row[i];
      }
    }
  });
  return out;
}

}  // namespace

std::optional<LatticeLayers> detect_lattice_layers(const Image3& planes) {
  return find_lattice_layers(planes, nullptr, 1, nullptr);
}

std::optional<LatticeLayers> detect_lattice_layers(const Image3& planes, ThreadPool& pool, size_t threads,
                                                   WorkerScratch& scratch) {
  return find_lattice_layers(planes, &pool, threads, &scratch);
}

}  // namespace trovex
