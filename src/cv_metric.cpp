#include "cv_metric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "check.h"
#include "cv_metric_kernels.h"
#include "kernels.h"
#include "processors.h"

namespace trovex {
namespace {

// The table's text, with its notice (generated from cv_metric_csf.txt).
constexpr std::string_view kCsfText =
#include "cv_metric_csf.inc"
    ;

// ---------------------------------------------------------------------------
// Constants of the model.

constexpr double kPeak = 200.0;                        // cd/m^2
constexpr double kBlack = kPeak / 1000.0;              // contrast 1000:1
constexpr double kReflected = 250.0 * 0.005 / 3.14159265358979323846;  // 250 lux, reflectivity 0.005
constexpr double kPixelsPerDegree = 37.842503853602885;
constexpr double kEpsilon = cv_metric_kernels::kEpsilon;
constexpr size_t kBlockColumns = 64;                   // columns per block of pixel sums
constexpr int kMaskRadius = cv_metric_kernels::kMaskRadius;  // 13-tap masking blur
constexpr size_t kMaskMinSize = 7;                     // bands smaller than this are not blurred
constexpr size_t kPowerCacheSamples = size_t{1} << 16;  // largest difference rectangle whose powers are kept
constexpr size_t kDifferenceBandSamples = size_t{1} << 15;  // masker samples per channel of one band
constexpr double kChannelGain[3] = {1.0, 1.45, 1.0};
constexpr double kMaskExponent[3] = {1.302622675895691, 2.8885908126831055, 3.6807713508605957};
constexpr double kMaskLog2[3][3] = {
    {-0.18950104713439941, -5.962151050567627, -4.31834602355957},
    {2.5655593872070312, 0.34406712651252747, -2.719646453857422},
    {3.8118371963500977, -1.0051705837249756, -0.5193376541137695},
};
constexpr double kDifferenceExponent = 2.264355182647705;
constexpr double kBaseBandWeight[3] = {0.0036334486212581396, 1.6627724170684814, 4.11874532699585};
constexpr double kStillImageFactor = 0.577918291091919;
constexpr double kJodA = 0.0439569391310215;
constexpr double kJodE = 0.9302042722702026;
constexpr double kReduceTaps[5] = {0.05, 0.25, 0.4, 0.25, 0.05};

// RGB -> XYZ (BT.709, D65), XYZ -> LMS (CIE 2006), LMS -> opponent (D65).
constexpr double kRgbToXyz[3][3] = {
    {0.4124564, 0.3575761, 0.1804375}, {0.2126729, 0.7151522, 0.0721750}, {0.0193339, 0.1191920, 0.9503041}};
constexpr double kXyzToLms[3][3] = {{0.187596268556126, 0.585168649077728, -0.026384263306304},
                                    {-0.133397430663221, 0.405505777260049, 0.034502127690364},
                                    {0.000244379021663, -0.000542995890619, 0.019406849066323}};
constexpr double kLmsToOpponent[3][3] = {{1, 1, 0}, {1, -2.311130179947035, 0}, {-1, -1, 50.977571328718781}};

struct Constants {
  double rgb_to_opponent[3][3];
  double mask_weight[3][3];  // 2^x[source][target]
  double blur[2 * kMaskRadius + 1];
  double mask_scale;
  double max_difference;
  double sensitivity_scale;
  // eps^p of the exponents used per pixel (from the same pow as (x + eps)^p,
  // so that P(0, p) stays exactly 0).
  double mask_epsilon_power[3];
  double difference_epsilon_power;
};

const Constants& constants() {
  static const Constants k = [] {
    Constants c{};
    double lms_from_rgb[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double s = 0;
        for (int k2 = 0; k2 < 3; ++k2) s += kXyzToLms[i][k2] * kRgbToXyz[k2][j];
        lms_from_rgb[i][j] = s;
      }
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double s = 0;
        for (int k2 = 0; k2 < 3; ++k2) s += kLmsToOpponent[i][k2] * lms_from_rgb[k2][j];
        c.rgb_to_opponent[i][j] = s;
      }
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) c.mask_weight[i][j] = std::pow(2.0, kMaskLog2[i][j]);
    double sum = 0;
    for (int k2 = -kMaskRadius; k2 <= kMaskRadius; ++k2) sum += std::exp(-static_cast<double>(k2 * k2) / 18.0);
    for (int k2 = -kMaskRadius; k2 <= kMaskRadius; ++k2)
      c.blur[k2 + kMaskRadius] = std::exp(-static_cast<double>(k2 * k2) / 18.0) / sum;
    c.mask_scale = std::pow(10.0, -0.7954971194267273);
    c.max_difference = std::pow(10.0, 2.5642454624176025);
    c.sensitivity_scale = std::pow(10.0, -0.2797423303127289 / 20.0);
    for (int i = 0; i < 3; ++i) c.mask_epsilon_power[i] = std::pow(kEpsilon, kMaskExponent[i]);
    c.difference_epsilon_power = std::pow(kEpsilon, kDifferenceExponent);
    return c;
  }();
  return k;
}

// P(x, p) = (x + eps)^p - eps^p: exactly 0 at x = 0.
inline double epower(double x, double p) { return std::pow(x + kEpsilon, p) - std::pow(kEpsilon, p); }
// P(x, 2), by multiplication (also exactly 0 at x = 0).
inline double square_power(double x) { return (x + kEpsilon) * (x + kEpsilon) - kEpsilon * kEpsilon; }

// ---------------------------------------------------------------------------
// The contrast-sensitivity table: log10 S over 32 luminances x 32 spatial
// frequencies, per channel.

struct CsfTable {
  double log_luminance[32];
  double log_frequency[32];
  double log_sensitivity[3][32][32];  // [channel][luminance][frequency]
  bool ok = false;
};

const CsfTable& csf_table() {
  static const CsfTable table = [] {
    CsfTable t{};
    std::vector<double> numbers;
    numbers.reserve(3136);
    size_t pos = 0;
    while (pos < kCsfText.size()) {
      size_t end = kCsfText.find('\n', pos);
      if (end == std::string_view::npos) end = kCsfText.size();
      const std::string line(kCsfText.substr(pos, end - pos));
      pos = end + 1;
      if (line.empty() || line[0] == '#') continue;
      const char* p = line.c_str();
      while (true) {
        char* next = nullptr;
        const double v = std::strtod(p, &next);
        if (next == p) break;
        numbers.push_back(v);
        p = next;
      }
    }
    if (numbers.size() != 3136) return t;
    for (int i = 0; i < 32; ++i) t.log_luminance[i] = std::log10(numbers[i]);
    for (int j = 0; j < 32; ++j) t.log_frequency[j] = std::log10(numbers[32 + j]);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) t.log_sensitivity[c][i][j] = numbers[64 + (c * 32 + i) * 32 + j];
    t.ok = true;
    return t;
  }();
  return table;
}

// log10 S of one channel at one frequency, for every table luminance: linear
// in log10 frequency between the two table columns around it (extrapolated
// beyond the table).
std::array<double, 32> sensitivity_column(int channel, double frequency) {
  const CsfTable& t = csf_table();
  const double x = std::log10(frequency);
  int first = 32;
  for (int j = 0; j < 32; ++j)
    if (t.log_frequency[j] >= x) {
      first = j;
      break;
    }
  const int j = std::clamp(first - 1, 0, 30);
  const double f = (x - t.log_frequency[j]) / (t.log_frequency[j + 1] - t.log_frequency[j]);
  std::array<double, 32> column{};
  for (int i = 0; i < 32; ++i) {
    const double a = t.log_sensitivity[channel][i][j], b = t.log_sensitivity[channel][i][j + 1];
    column[i] = a + (b - a) * f;
  }
  return column;
}

// S at luminance L from a column: linear in log10 L, clamped to the table.
double sensitivity_at(const std::array<double, 32>& column, double luminance) {
  const CsfTable& t = csf_table();
  double pos = (std::log10(luminance) - t.log_luminance[0]) / (t.log_luminance[31] - t.log_luminance[0]) * 31.0;
  pos = std::clamp(pos, 0.0, 31.0);
  const int i = static_cast<int>(pos);
  const double f = pos - i;
  const int i2 = std::min(i + 1, 31);
  const double v = column[i] * (1.0 - f) + column[i2] * f;
  return std::pow(10.0, v) * constants().sensitivity_scale;
}

// Centre frequency of band l of n (cycles per degree); the base band is 0.1.
double band_frequency(size_t l, size_t n) {
  if (l == n) return 0.1;
  if (l == 0) return kPixelsPerDegree / 2;
  return 0.3228 * std::pow(2.0, -static_cast<double>(l - 1)) * kPixelsPerDegree / 2;
}

// ---------------------------------------------------------------------------
// Geometry.

struct Rect {
  size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Rect clip(long x0, long y0, long x1, long y1, size_t w, size_t h) {
  Rect r;
  r.x0 = static_cast<size_t>(std::clamp<long>(x0, 0, static_cast<long>(w)));
  r.x1 = static_cast<size_t>(std::clamp<long>(x1, 0, static_cast<long>(w)));
  r.y0 = static_cast<size_t>(std::clamp<long>(y0, 0, static_cast<long>(h)));
  r.y1 = static_cast<size_t>(std::clamp<long>(y1, 0, static_cast<long>(h)));
  return r;
}

long floor_half(long v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Samples of a coarser level that depend on a changed span [a, b) of the
// finer one (5-tap reduce).
void reduce_dirty(long a, long b, long& out_a, long& out_b) {
  out_a = floor_half(a - 1);
  out_b = floor_half(b + 1) + 1;
}

Rect bounding(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Half-sample mirroring of the reduce (-1 -> 0, n -> n - 1).
inline size_t mirror_half(long j, long n) {
  while (j < 0 || j >= n) j = j < 0 ? -j - 1 : 2 * n - 1 - j;
  return static_cast<size_t>(j);
}

// The samples [lo, hi) of a finer level of n samples that the reduce of the
// coarser samples [a, b) reads (empty when [a, b) is).
std::pair<size_t, size_t> reduce_reads(size_t a, size_t b, size_t n) {
  if (a >= b) return {0, 0};
  size_t lo = n, hi = 0;
  for (long j = 2 * static_cast<long>(a) - 2; j <= 2 * static_cast<long>(b); ++j) {
    const size_t m = mirror_half(j, static_cast<long>(n));
    lo = std::min(lo, m);
    hi = std::max(hi, m + 1);
  }
  return {lo, hi};
}

// Whole-sample mirroring of the masking blur (-1 -> 1, n -> n - 2).
inline size_t mirror_whole(long j, long n) {
  if (n == 1) return 0;
  while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - 2 - j;
  return static_cast<size_t>(j);
}

using Planes = std::array<std::vector<float>, 3>;

// The samples of one level over a rectangle of it: sample (x, y) of channel
// c is planes[c][(y - y0) * stride + x - x0].
struct LevelRows {
  std::array<const float*, 3> planes{};
  size_t x0 = 0, y0 = 0, stride = 0;
  const float* row(int c, size_t y) const { return planes[c] + (y - y0) * stride; }
  float at(int c, size_t x, size_t y) const { return row(c, y)[x - x0]; }
};

LevelRows whole_level(const Planes& p, size_t width) { return {{p[0].data(), p[1].data(), p[2].data()}, 0, 0, width}; }

// Runs fn(a, b) over row ranges that cover [y0, y1), on at most `threads`
// threads (the calling thread one of them) when the work is large enough.
// Every sample depends only on its own inputs, so the split never changes a
// result.
template <class Fn>
void for_row_chunks(size_t y0, size_t y1, size_t samples_per_row, size_t threads, Fn&& fn) {
  constexpr size_t kMinSamplesPerThread = 1 << 15;
  const size_t rows = y1 > y0 ? y1 - y0 : 0;
  size_t workers = std::min(threads, rows);
  workers = std::min(workers, std::max<size_t>(1, rows * samples_per_row / kMinSamplesPerThread));
  if (workers <= 1) {
    if (rows) fn(y0, y1);
    return;
  }
  const size_t chunk = (rows + workers - 1) / workers;
  std::vector<std::thread> helpers;
  for (size_t a = y0 + chunk; a < y1; a += chunk) helpers.emplace_back([&fn, a, y1, chunk] { fn(a, std::min(y1, a + chunk)); });
  fn(y0, std::min(y1, y0 + chunk));
  for (std::thread& t : helpers) t.join();
}

// Level 0 over `r`: emitted light of the display, in opponent channels,
// written to out[c][(y - oy) * width + x - ox].
void level0(const CvMetricView& view, const Rect& r, Planes& out, size_t width, size_t ox = 0, size_t oy = 0) {
  const Constants& k = constants();
  for (size_t y = r.y0; y < r.y1; ++y)
    for (size_t x = r.x0; x < r.x1; ++x) {
      double light[3];
      for (int c = 0; c < 3; ++c) {
        const float v = view.planes[c][y * view.stride + x];
        const double clamped = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN counts as 0
        light[c] = (kPeak - kBlack) * clamped + kBlack + kReflected;
      }
      for (int c = 0; c < 3; ++c)
        out[c][(y - oy) * width + x - ox] = static_cast<float>(k.rgb_to_opponent[c][0] * light[0] +
                                                               k.rgb_to_opponent[c][1] * light[1] +
                                                               k.rgb_to_opponent[c][2] * light[2]);
    }
}

// Level l + 1 over `r` from level l (w x h): the 5-tap kernel, the vertical
// sums first, at every second sample.
void reduce(const LevelRows& in, size_t w, size_t h, Planes& out, size_t out_w, const Rect& r) {
  for (int c = 0; c < 3; ++c)
    for (size_t i = r.y0; i < r.y1; ++i) {
      const float* rows[5];
      for (int k = 0; k < 5; ++k)
        rows[k] = in.row(c, mirror_half(static_cast<long>(2 * i) + k - 2, static_cast<long>(h)));
      for (size_t j = r.x0; j < r.x1; ++j) {
        double acc = 0;
        for (int kx = 0; kx < 5; ++kx) {
          const size_t col = mirror_half(static_cast<long>(2 * j) + kx - 2, static_cast<long>(w)) - in.x0;
          double v = 0;
          for (int ky = 0; ky < 5; ++ky) v += kReduceTaps[ky] * rows[ky][col];
          acc += kReduceTaps[kx] * v;
        }
        out[c][i * out_w + j] = static_cast<float>(acc);
      }
    }
}

// Taps of the expand for fine index r from a coarse level of m samples.
struct ExpandTaps {
  size_t index[3];
  double weight[3];
  int count;
};
inline ExpandTaps expand_taps(size_t r, size_t m) {
  ExpandTaps t{};
  auto at = [m](long i) { return static_cast<size_t>(std::clamp<long>(i, 0, static_cast<long>(m) - 1)); };
  const long half = static_cast<long>(r / 2);
  if (r % 2 == 0) {
    t.index[0] = at(half - 1), t.index[1] = at(half), t.index[2] = at(half + 1);
    t.weight[0] = 0.1, t.weight[1] = 0.8, t.weight[2] = 0.1;
    t.count = 3;
  } else {
    t.index[0] = at(half), t.index[1] = at(half + 1);
    t.weight[0] = 0.5, t.weight[1] = 0.5;
    t.count = 2;
  }
  return t;
}

// Band contrast of one pixel of band l (scale s): the expanded coarser level
// gives the background; all channels are divided by its achromatic value.
// Writes the three contrasts and returns the background luminance.
inline double band_contrast(const LevelRows& fine, const Planes& coarse, size_t cw, size_t ch, size_t x, size_t y,
                            double scale, double out[3]) {
  const ExpandTaps ty = expand_taps(y, ch), tx = expand_taps(x, cw);
  double expanded[3];
  for (int c = 0; c < 3; ++c) {
    double acc = 0;
    for (int a = 0; a < tx.count; ++a) {
      double v = 0;
      for (int b = 0; b < ty.count; ++b) v += ty.weight[b] * coarse[c][ty.index[b] * cw + tx.index[a]];
      acc += tx.weight[a] * v;
    }
    expanded[c] = acc;
  }
  const double background = std::max(expanded[0], 0.01);
  for (int c = 0; c < 3; ++c) {
    const double band = static_cast<double>(fine.at(c, x, y)) - expanded[c];
    out[c] = std::min(band / background, 1000.0) * scale;
  }
  return background;
}

// The rectangle of band l that depends on changed level-l samples `g` and
// changed level-(l+1) samples `coarse` (through the expand).
Rect band_dirty(const Rect& g, const Rect& coarse, size_t w, size_t h) {
  Rect foot;
  if (!coarse.empty())
    foot = clip(2 * static_cast<long>(coarse.x0) - 2, 2 * static_cast<long>(coarse.y0) - 2,
                2 * static_cast<long>(coarse.x1) + 1, 2 * static_cast<long>(coarse.y1) + 1, w, h);
  return bounding(g, foot);
}

}  // namespace

// ---------------------------------------------------------------------------

const CvMetricBackend* cv_metric_backend() {
  static const CvMetricBackend backend{"portable"};
  static const bool usable = csf_table().ok;
  return usable ? &backend : nullptr;
}

size_t cv_metric_band_count(size_t width, size_t height) {
  const size_t m = std::min(width, height);
  if (m < 4) return 0;
  const long max_levels = static_cast<long>(std::bit_width(m)) - 2;  // floor(log2 m) - 1
  // The first band whose frequency is at most 0.2 cycles per degree.
  long first_low = max_levels;
  for (long k = 0; k <= 14; ++k)
    if (band_frequency(static_cast<size_t>(k), 1000) <= 0.2) {
      first_low = k;
      break;
    }
  return static_cast<size_t>(std::max<long>(0, std::min(first_low + 1, max_levels)));
}

namespace {

bool view_fits(const CvMetricView& v, size_t w, size_t h) {
  return v.width == w && v.height == h && v.stride >= w && v.planes[0] && v.planes[1] && v.planes[2];
}

std::vector<CvReferenceModel::Level> level_sizes(size_t w, size_t h, size_t bands) {
  std::vector<CvReferenceModel::Level> levels{{w, h}};
  for (size_t l = 0; l < bands; ++l) levels.push_back({(levels.back().width + 1) / 2, (levels.back().height + 1) / 2});
  return levels;
}

Planes zero_planes(size_t n) { return {std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)}; }

}  // namespace

std::shared_ptr<const CvReferenceModel> CvReferenceModel::prepare(const CvMetricView& reference, size_t threads) {
  if (!cv_metric_backend() || reference.width == 0 || reference.height == 0 ||
      !view_fits(reference, reference.width, reference.height))
    return nullptr;
  auto model = std::shared_ptr<CvReferenceModel>(new CvReferenceModel());
  const size_t w = reference.width, h = reference.height;
  model->width_ = w;
  model->height_ = h;
  model->bands_ = cv_metric_band_count(w, h);
  model->threads_ = threads == 0 ? available_processors() : threads;
  const size_t workers = model->threads_;
  model->levels_ = level_sizes(w, h, model->bands_);
  const size_t n = model->bands_;
  const auto& lv = model->levels_;

  std::vector<Planes> pyramid;
  pyramid.push_back(zero_planes(w * h));
  for_row_chunks(0, h, w, workers, [&](size_t a, size_t b) { level0(reference, {0, a, w, b}, pyramid[0], w); });
  for (size_t l = 0; l < n; ++l) {
    pyramid.push_back(zero_planes(lv[l + 1].width * lv[l + 1].height));
    for_row_chunks(0, lv[l + 1].height, lv[l + 1].width, workers, [&](size_t a, size_t b) {
      reduce(whole_level(pyramid[l], lv[l].width), lv[l].width, lv[l].height, pyramid[l + 1], lv[l + 1].width,
             {0, a, lv[l + 1].width, b});
    });
  }

  for (size_t l = 0; l < n; ++l) {
    const size_t bw = lv[l].width, bh = lv[l].height;
    std::array<std::array<double, 32>, 3> columns;
    for (int c = 0; c < 3; ++c) columns[c] = sensitivity_column(c, band_frequency(l, n));
    Planes contrast = zero_planes(bw * bh), sensitivity = zero_planes(bw * bh);
    const double scale = l == 0 ? 1.0 : 2.0;
    const LevelRows fine = whole_level(pyramid[l], bw);
    for_row_chunks(0, bh, bw, workers, [&](size_t a, size_t b) {
      for (size_t y = a; y < b; ++y)
        for (size_t x = 0; x < bw; ++x) {
          double con[3];
          const double background =
              band_contrast(fine, pyramid[l + 1], lv[l + 1].width, lv[l + 1].height, x, y, scale, con);
          for (int c = 0; c < 3; ++c) {
            const double s = sensitivity_at(columns[c], background) * kChannelGain[c];
            sensitivity[c][y * bw + x] = static_cast<float>(s);
            contrast[c][y * bw + x] = static_cast<float>(con[c] * static_cast<float>(s));
          }
        }
    });
    model->contrast_.push_back(std::move(contrast));
    model->sensitivity_.push_back(std::move(sensitivity));
  }

  // Base band: contrast against the mean background, sensitivity there.
  const Planes& base = pyramid[n];
  const size_t count = lv[n].width * lv[n].height;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += std::max(static_cast<double>(base[0][i]), 0.01);
  const double mean = sum / static_cast<double>(count);
  for (int c = 0; c < 3; ++c) {
    model->base_contrast_[c].resize(count);
    for (size_t i = 0; i < count; ++i) model->base_contrast_[c][i] = std::min(base[c][i] / mean, 1000.0);
    model->base_sensitivity_[c] = sensitivity_at(sensitivity_column(c, 0.1), mean);
  }
  return model;
}

void CvMetricCheckpoint::clear() {
  filled_ = false;
  spans_.clear();
  floats_.clear();
  doubles_.clear();
  saved_ = {};
}

namespace {
enum Kind : uint8_t { kPyramid = 0, kContrast = 1, kError = 2, kBlockSums = 3, kRowSums = 4, kTotals = 5 };
}  // namespace

float* CvMetricState::floats_of(uint8_t kind, uint8_t level, uint8_t channel) {
  switch (kind) {
    case kPyramid: return pyramid_[level][channel].data();
    case kContrast: return contrast_[level][channel].data();
    case kError: return error_[level][channel].data();
    default: TROVEX_CHECK(false, "cv metric checkpoint"); return nullptr;
  }
}

double* CvMetricState::doubles_of(uint8_t kind, uint8_t level, uint8_t channel) {
  switch (kind) {
    case kBlockSums: return sums_[level].blocks[channel].data();
    case kRowSums: return sums_[level].rows[channel].data();
    case kTotals: return sums_[level].total.data();
    default: TROVEX_CHECK(false, "cv metric checkpoint"); return nullptr;
  }
}

std::optional<CvMetricState> CvMetricState::create(std::shared_ptr<const CvReferenceModel> model,
                                                   const CvMetricView& test) {
  if (!model || !view_fits(test, model->width(), model->height())) return std::nullopt;
  CvMetricState s;
  s.model_ = std::move(model);
  const auto& lv = s.model_->levels();
  const size_t n = s.model_->bands();
  for (size_t l = 0; l <= n; ++l) {
    const size_t count = lv[l].width * lv[l].height;
    // Level 0 is kept only when it is the base band (see update_region).
    s.pyramid_.push_back(l == 0 && n > 0 ? Planes{} : zero_planes(count));
    if (l < n) {
      s.contrast_.push_back(zero_planes(count));
      s.error_.push_back(zero_planes(count));
    }
    if (l < n) s.power_cache_.emplace_back();
    Sums sums;
    sums.blocks_per_row = (lv[l].width + kBlockColumns - 1) / kBlockColumns;
    for (int c = 0; c < 3; ++c) {
      sums.blocks[c].assign(sums.blocks_per_row * lv[l].height, 0.0);
      sums.rows[c].assign(lv[l].height, 0.0);
    }
    s.sums_.push_back(std::move(sums));
  }
  // The whole-image evaluation is an update of the whole image.
  const uint8_t status = s.update_region(test, {0, 0, s.model_->width(), s.model_->height()});
  if (status != kCvMetricOk) return std::nullopt;
  return s;
}

uint8_t CvMetricState::update_region(const CvMetricView& test, const CvMetricRect& rect,
                                     CvMetricCheckpoint* checkpoint) {
  if (checkpoint) checkpoint->clear();
  const CvReferenceModel& m = *model_;
  if (!view_fits(test, m.width(), m.height())) return kCvMetricViewMismatch;
  const auto& lv = m.levels();
  const size_t n = m.bands();
  const Constants& k = constants();
  const cv_metric_kernels::Kernels& blur = kernels().cv_metric;

  auto save = [&](uint8_t kind, uint8_t level, uint8_t channel, size_t stride, const Rect& r) {
    if (!checkpoint || r.empty()) return;
    CvMetricCheckpoint::Span span{kind, level, channel, r.y0 * stride + r.x0, r.x1 - r.x0, r.y1 - r.y0, stride, 0};
    if (kind <= kError) {
      span.saved_at = checkpoint->floats_.size();
      const float* src = floats_of(kind, level, channel);
      for (size_t y = 0; y < span.rows; ++y)
        checkpoint->floats_.insert(checkpoint->floats_.end(), src + span.offset + y * stride,
                                   src + span.offset + y * stride + span.length);
    } else {
      span.saved_at = checkpoint->doubles_.size();
      const double* src = doubles_of(kind, level, channel);
      for (size_t y = 0; y < span.rows; ++y)
        checkpoint->doubles_.insert(checkpoint->doubles_.end(), src + span.offset + y * stride,
                                    src + span.offset + y * stride + span.length);
    }
    checkpoint->spans_.push_back(span);
  };
  if (checkpoint) {
    checkpoint->filled_ = true;
    checkpoint->saved_ = {score_, pooled_, base_mean_};
  }

  // Changed samples of every Gaussian level.
  std::vector<Rect> dirty(n + 1);
  dirty[0] = clip(static_cast<long>(std::min(rect.x0, m.width())), static_cast<long>(std::min(rect.y0, m.height())),
                  static_cast<long>(std::min(rect.x1, m.width())), static_cast<long>(std::min(rect.y1, m.height())),
                  m.width(), m.height());
  if (dirty[0].empty()) return kCvMetricOk;
  for (size_t l = 0; l < n; ++l) {
    long a0, b0, a1, b1;
    reduce_dirty(static_cast<long>(dirty[l].x0), static_cast<long>(dirty[l].x1), a0, b0);
    reduce_dirty(static_cast<long>(dirty[l].y0), static_cast<long>(dirty[l].y1), a1, b1);
    dirty[l + 1] = clip(a0, a1, b0, b1, lv[l + 1].width, lv[l + 1].height);
  }

  // Level 0, a function of the test image sample by sample, is kept only
  // when it is the base band; otherwise it is made over the rectangle its
  // readers need (the reduce to level 1 over its changed samples, and band 0
  // over its changed rectangle), from the test image, which holds it all.
  const size_t workers = m.threads_;
  Planes level0_rows;
  LevelRows fine0;
  if (n == 0) {
    for (uint8_t c = 0; c < 3; ++c) save(kPyramid, 0, c, lv[0].width, dirty[0]);
    for_row_chunks(dirty[0].y0, dirty[0].y1, dirty[0].x1 - dirty[0].x0, workers, [&](size_t a, size_t b) {
      level0(test, {dirty[0].x0, a, dirty[0].x1, b}, pyramid_[0], m.width());
    });
  } else {
    const Rect& d1 = dirty[1];
    const auto [rx0, rx1] = reduce_reads(d1.x0, d1.x1, lv[0].width);
    const auto [ry0, ry1] = reduce_reads(d1.y0, d1.y1, lv[0].height);
    const Rect read = bounding(band_dirty(dirty[0], d1, lv[0].width, lv[0].height), {rx0, ry0, rx1, ry1});
    const size_t rw = read.x1 - read.x0;
    level0_rows = zero_planes(rw * (read.y1 - read.y0));
    for_row_chunks(read.y0, read.y1, rw, workers, [&](size_t a, size_t b) {
      level0(test, {read.x0, a, read.x1, b}, level0_rows, rw, read.x0, read.y0);
    });
    fine0 = {{level0_rows[0].data(), level0_rows[1].data(), level0_rows[2].data()}, read.x0, read.y0, rw};
  }
  for (size_t l = 1; l <= n; ++l)
    for (uint8_t c = 0; c < 3; ++c) save(kPyramid, static_cast<uint8_t>(l), c, lv[l].width, dirty[l]);
  // The finer level of a reduce or of a band.
  const auto fine_of = [&](size_t l) { return l == 0 ? fine0 : whole_level(pyramid_[l], lv[l].width); };
  for (size_t l = 0; l < n; ++l) {
    const Rect& d = dirty[l + 1];
    const LevelRows fine = fine_of(l);
    for_row_chunks(d.y0, d.y1, d.x1 - d.x0, workers, [&](size_t a, size_t b) {
      reduce(fine, lv[l].width, lv[l].height, pyramid_[l + 1], lv[l + 1].width, {d.x0, a, d.x1, b});
    });
  }

  // Re-sums the blocks of rows [y0, y1) that meet columns [x0, x1) of a band
  // whose per-pixel terms are `terms`, then its row sums and total.
  auto resum = [&](size_t l, const Rect& d, const std::array<const double*, 3>* base_terms,
                   const Planes* terms) {
    Sums& sums = sums_[l];
    const size_t w = lv[l].width;
    const size_t b0 = d.x0 / kBlockColumns, b1 = (d.x1 + kBlockColumns - 1) / kBlockColumns;
    for (uint8_t c = 0; c < 3; ++c) {
      save(kBlockSums, static_cast<uint8_t>(l), c, sums.blocks_per_row, {b0, d.y0, b1, d.y1});
      save(kRowSums, static_cast<uint8_t>(l), c, 1, {0, d.y0, 1, d.y1});
    }
    for_row_chunks(d.y0, d.y1, 3 * (b1 - b0) * kBlockColumns, workers, [&](size_t ya, size_t yb) {
      for (int c = 0; c < 3; ++c)
        for (size_t y = ya; y < yb; ++y) {
          for (size_t b = b0; b < b1; ++b) {
            double s = 0.0;
            const size_t end = std::min(w, (b + 1) * kBlockColumns);
            for (size_t x = b * kBlockColumns; x < end; ++x)
              s += terms ? static_cast<double>((*terms)[c][y * w + x]) : (*base_terms)[c][y * w + x];
            sums.blocks[c][y * sums.blocks_per_row + b] = s;
          }
          double row = 0.0;
          for (size_t b = 0; b < sums.blocks_per_row; ++b) row += sums.blocks[c][y * sums.blocks_per_row + b];
          sums.rows[c][y] = row;
        }
    });
    save(kTotals, static_cast<uint8_t>(l), 0, 3, {0, 0, 3, 1});
    for (int c = 0; c < 3; ++c) {
      double total = 0.0;
      for (size_t y = 0; y < lv[l].height; ++y) total += sums.rows[c][y];
      sums.total[c] = total;
    }
  };

  for (size_t l = 0; l < n; ++l) {
    const size_t w = lv[l].width, h = lv[l].height;
    const Rect band = band_dirty(dirty[l], dirty[l + 1], w, h);
    if (band.empty()) continue;
    const bool blurred = w >= kMaskMinSize && h >= kMaskMinSize;
    const long reach = blurred ? kMaskRadius : 0;
    const Rect diff = clip(static_cast<long>(band.x0) - reach, static_cast<long>(band.y0) - reach,
                           static_cast<long>(band.x1) + reach, static_cast<long>(band.y1) + reach, w, h);
    for (uint8_t c = 0; c < 3; ++c) {
      save(kContrast, static_cast<uint8_t>(l), c, w, band);
      save(kError, static_cast<uint8_t>(l), c, w, diff);
    }

    // Weighted test contrast T' over the band's dirty rectangle.
    const double scale = l == 0 ? 1.0 : 2.0;
    Planes& t = contrast_[l];
    const Planes& sens = m.sensitivity_[l];
    const LevelRows fine = fine_of(l);
    for_row_chunks(band.y0, band.y1, band.x1 - band.x0, workers, [&](size_t a, size_t b) {
      for (size_t y = a; y < b; ++y)
        for (size_t x = band.x0; x < band.x1; ++x) {
          double con[3];
          band_contrast(fine, pyramid_[l + 1], lv[l + 1].width, lv[l + 1].height, x, y, scale, con);
          for (int c = 0; c < 3; ++c) t[c][y * w + x] = static_cast<float>(con[c] * sens[c][y * w + x]);
        }
    });

    // Mutual masker min(|T'|, |R'|), blurred (vertical sums first, kept in
    // double for the columns the horizontal pass reads), then the difference.
    const Planes& r = m.contrast_[l];
    const size_t cx0 = static_cast<size_t>(std::max<long>(0, static_cast<long>(diff.x0) - reach));
    const size_t cx1 = std::min(w, diff.x1 + static_cast<size_t>(reach));
    const size_t span = cx1 - cx0;
    Planes& e = error_[l];
    // The powers of the last small update are read from `kept`; this one's
    // go to `fresh` when it is small too.
    const PowerCache& kept = power_cache_[l][0];
    PowerCache& fresh = power_cache_[l][1];
    const size_t diff_columns = diff.x1 - diff.x0;
    const bool keep = diff_columns * (diff.y1 - diff.y0) <= kPowerCacheSamples;
    if (keep) {
      fresh.rect = {diff.x0, diff.y0, diff.x1, diff.y1};
      for (int c = 0; c < 3; ++c) {
        fresh.contrast[c].resize(diff_columns * (diff.y1 - diff.y0));
        fresh.power[c].resize(diff_columns * (diff.y1 - diff.y0));
      }
    }
    // Rows [a, b) of the difference: the masker once per sample that the
    // blur reads, the vertical sums, then the horizontal sums and the rest.
    auto difference_band = [&](size_t a, size_t b) {
      const size_t ry0 = static_cast<size_t>(std::max<long>(0, static_cast<long>(a) - reach));
      const size_t ry1 = std::min(h, b + static_cast<size_t>(reach));
      // Scratch without a zero fill: every value is written before it is read
      // (the first tap of a blur sets its sum: 0 + w x equals w x for the
      // non-negative maskers).
      const auto masker = std::make_unique_for_overwrite<double[]>(3 * span * (ry1 - ry0));
      const auto vertical = std::make_unique_for_overwrite<double[]>(3 * span * (b - a));
      for (size_t y = ry0; y < ry1; ++y)
        for (int c = 0; c < 3; ++c) {
          const float* tr = t[c].data() + y * w;
          const float* rr = r[c].data() + y * w;
          double* out = &masker[((y - ry0) * 3 + c) * span];
          // The smaller magnitude is taken in float: widening keeps the order.
          for (size_t x = cx0; x < cx1; ++x) out[x - cx0] = static_cast<double>(std::min(std::fabs(tr[x]), std::fabs(rr[x])));
        }
      for (size_t y = a; y < b; ++y)
        for (int c = 0; c < 3; ++c) {
          double* out = &vertical[((y - a) * 3 + c) * span];
          if (!blurred) {
            std::copy_n(&masker[((y - ry0) * 3 + c) * span], span, out);
            continue;
          }
          // All taps of a sample in one sum, in the order of the taps.
          const double* in[2 * kMaskRadius + 1];
          for (int ky = -kMaskRadius; ky <= kMaskRadius; ++ky)
            in[ky + kMaskRadius] =
                &masker[((mirror_whole(static_cast<long>(y) + ky, static_cast<long>(h)) - ry0) * 3 + c) * span];
          blur.blur_columns(in, k.blur, out, span);
        }
      // Horizontal sums of a row: the columns whose taps all fall inside the
      // band need no mirroring.
      const size_t dspan = diff.x1 - diff.x0;
      const size_t inner0 = std::min(diff.x1, std::max(diff.x0, static_cast<size_t>(kMaskRadius)));
      const size_t inner1 =
          std::max(inner0, std::min(diff.x1, w > static_cast<size_t>(kMaskRadius) ? w - kMaskRadius : 0));
      // Per row: the horizontal sums, turned into the mask powers in place,
      // and the difference powers.
      const auto horizontal = std::make_unique_for_overwrite<double[]>(3 * dspan);
      const auto powers = std::make_unique_for_overwrite<double[]>(3 * dspan);
      for (size_t y = a; y < b; ++y) {
        for (int c = 0; c < 3; ++c) {
          const double* row = &vertical[((y - a) * 3 + c) * span];
          double* out = &horizontal[c * dspan];
          if (!blurred) {
            for (size_t x = diff.x0; x < diff.x1; ++x) out[x - diff.x0] = row[x - cx0];
            continue;
          }
          // Columns [x0, x1) near an edge: the same row sums over a short
          // mirrored copy of the taps they read.
          auto edge = [&](size_t x0, size_t x1) {
            double taps[3 * kMaskRadius];
            for (size_t s = x0; s < x1; s += kMaskRadius) {
              const size_t count = std::min<size_t>(kMaskRadius, x1 - s);
              for (size_t j = 0; j < count + 2 * kMaskRadius; ++j)
                taps[j] = row[mirror_whole(static_cast<long>(s + j) - kMaskRadius, static_cast<long>(w)) - cx0];
              blur.blur_row(taps, k.blur, out + (s - diff.x0), count);
            }
          };
          edge(diff.x0, inner0);
          if (inner1 > inner0) {
            const double* in = row + (static_cast<long>(inner0) - kMaskRadius - static_cast<long>(cx0));
            blur.blur_row(in, k.blur, out + (inner0 - diff.x0), inner1 - inner0);
          }
          edge(inner1, diff.x1);
        }
        for (int c = 0; c < 3; ++c) {
          double* mask = &horizontal[c * dspan];
          for (size_t i = 0; i < dspan; ++i)
            mask[i] = std::pow(k.mask_scale * mask[i] + kEpsilon, kMaskExponent[c]) - k.mask_epsilon_power[c];
        }
        const bool row_kept = y >= kept.rect.y0 && y < kept.rect.y1;
        const size_t kept_at = row_kept ? (y - kept.rect.y0) * (kept.rect.x1 - kept.rect.x0) : 0;
        const size_t fresh_at = (y - diff.y0) * diff_columns;
        const double* masks[3] = {&horizontal[0], &horizontal[dspan], &horizontal[2 * dspan]};
        for (int c = 0; c < 3; ++c) {
          const float* test_row = t[c].data() + y * w;
          const float* reference_row = r[c].data() + y * w;
          double* power = &powers[c * dspan];
          for (size_t x = diff.x0; x < diff.x1; ++x) {
            const bool in_kept = row_kept && x >= kept.rect.x0 && x < kept.rect.x1;
            const float test_contrast = test_row[x];
            double p;
            if (in_kept && std::bit_cast<uint32_t>(kept.contrast[c][kept_at + (x - kept.rect.x0)]) ==
                               std::bit_cast<uint32_t>(test_contrast)) {
              p = kept.power[c][kept_at + (x - kept.rect.x0)];
            } else {
              const double delta =
                  std::fabs(static_cast<double>(test_contrast) - static_cast<double>(reference_row[x]));
              p = std::pow(delta + kEpsilon, kDifferenceExponent) - k.difference_epsilon_power;
            }
            if (keep) {
              fresh.contrast[c][fresh_at + (x - diff.x0)] = test_contrast;
              fresh.power[c][fresh_at + (x - diff.x0)] = p;
            }
            power[x - diff.x0] = p;
          }
          const double weights[3] = {k.mask_weight[0][c], k.mask_weight[1][c], k.mask_weight[2][c]};
          blur.masked_difference(masks, weights, power, k.max_difference, &e[c][y * w + diff.x0], dspan);
        }
      }
    };
    // Large rectangles go by bands of rows, so that the masker and the
    // vertical sums stay a few rows deep (a band's masker takes its own
    // rows beyond the band again; every row's values are the same).
    const size_t band_rows = std::max<size_t>(32, kDifferenceBandSamples / std::max<size_t>(span, 1));
    auto difference_rows = [&](size_t a, size_t b) {
      for (size_t y = a; y < b; y += band_rows) difference_band(y, std::min(b, y + band_rows));
    };
    for_row_chunks(diff.y0, diff.y1, diff.x1 - diff.x0, workers, difference_rows);
    if (keep) std::swap(power_cache_[l][0], power_cache_[l][1]);
    resum(l, diff, nullptr, &e);
  }

  // Base band, all of it: contrast against its own mean background.
  {
    const size_t w = lv[n].width, h = lv[n].height, count = w * h;
    const Planes& g = pyramid_[n];
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += std::max(static_cast<double>(g[0][i]), 0.01);
    base_mean_ = sum / static_cast<double>(count);
    std::array<std::vector<double>, 3> terms;
    for (int c = 0; c < 3; ++c) {
      terms[c].resize(count);
      for (size_t i = 0; i < count; ++i) {
        const double con = std::min(g[c][i] / base_mean_, 1000.0);
        const double d = std::fabs(con - m.base_contrast_[c][i]) * m.base_sensitivity_[c];
        terms[c][i] = square_power(d);
      }
    }
    const std::array<const double*, 3> ptrs{terms[0].data(), terms[1].data(), terms[2].data()};
    resum(n, {0, 0, w, h}, &ptrs, nullptr);
  }
  rescore();
  return kCvMetricOk;
}

std::vector<std::array<double, 3>> CvMetricState::band_differences() const {
  const auto& lv = model_->levels();
  std::vector<std::array<double, 3>> q(sums_.size());
  for (size_t l = 0; l < sums_.size(); ++l)
    for (int c = 0; c < 3; ++c)
      q[l][c] = epower(sums_[l].total[c] / static_cast<double>(lv[l].width * lv[l].height), 0.5);
  return q;
}

void CvMetricState::rescore() {
  const std::vector<std::array<double, 3>> q = band_differences();
  const size_t n = model_->bands();
  double pooled = 0.0;
  for (int c = 0; c < 3; ++c) {
    double s = 0.0;
    for (size_t l = 0; l <= n; ++l) s += epower((l == n ? kBaseBandWeight[c] : 1.0) * q[l][c], 4.0);
    pooled += epower(epower(s, 0.25), 4.0);
  }
  pooled_ = epower(pooled, 0.25) * kStillImageFactor;
  score_ = pooled_ <= 0.1 ? kJodA * std::pow(0.1, kJodE - 1.0) * pooled_ : kJodA * std::pow(pooled_, kJodE);
}

void CvMetricState::roll_back(CvMetricCheckpoint& checkpoint) {
  if (checkpoint.empty()) return;
  for (size_t i = checkpoint.spans_.size(); i-- > 0;) {
    const CvMetricCheckpoint::Span& s = checkpoint.spans_[i];
    if (s.kind <= kError) {
      float* dst = floats_of(s.kind, s.level, s.channel);
      for (size_t y = 0; y < s.rows; ++y)
        std::memcpy(dst + s.offset + y * s.row_step, checkpoint.floats_.data() + s.saved_at + y * s.length,
                    s.length * sizeof(float));
    } else {
      double* dst = doubles_of(s.kind, s.level, s.channel);
      for (size_t y = 0; y < s.rows; ++y)
        std::memcpy(dst + s.offset + y * s.row_step, checkpoint.doubles_.data() + s.saved_at + y * s.length,
                    s.length * sizeof(double));
    }
  }
  score_ = checkpoint.saved_[0];
  pooled_ = checkpoint.saved_[1];
  base_mean_ = checkpoint.saved_[2];
  checkpoint.clear();
}

std::optional<double> cv_metric_score(const CvMetricBackend& backend, std::shared_ptr<const CvReferenceModel> model,
                                      const CvMetricView& test) {
  (void)backend;
  auto state = CvMetricState::create(std::move(model), test);
  if (!state) return std::nullopt;
  return state->score();
}

}  // namespace trovex
