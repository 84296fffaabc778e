/*
 * Converts 8-bit and 16-bit grey, RGB and RGBA samples to linear float planes. make_transfer_lut
 * prepares a table indexed by sample value and, for colour, may add a 3x3 matrix to linear sRGB;
 * the row converters then look up each channel and apply the matrix through the kernels if there
 * is one. The whole-image functions split the rows into bands for the thread pool, each band
 * writing its own range of the planes. Tables for numbered transfer codes sit in a process-wide
 * cache behind a mutex, while pure gamma tables are built on each request.
 */
#include "color.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "check.h"
#include "image.h"
#include "kernels.h"
#include "matrix3.h"
#include "thread_pool.h"

namespace trovex {

namespace {

inline float clamp_signal(float x) {
  // NaN fails both comparisons and becomes 0.
  if (!(x > 0.0f)) return 0.0f;
  return x < 1.0f ? x : 1.0f;
}

}  // namespace

// Must accept exactly the codes with a non-null entry in TRANSFER_CURVES: 0 to 18 without 3.
// Calling through entry 3 would be a null call.
bool is_transfer_code(uint32_t code) { return code <= 18 && code != 3; }

float transfer_srgb(float x_in) {
  const float x = clamp_signal(x_in);
  // Linear toe, then a power curve; an input of 0.5 gives about 0.214.
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float transfer_bt709(float x_in) {
  const float x = clamp_signal(x_in);
  // Both branches give about 0.01805 at the threshold, so the curve has no visible step.
  // Regrouping the additions could alter the float rounding and with it the table values.
  return x < 0.08124286f ? x / 4.5f : std::pow(((x + 1.0992968f) - 1.0f) / 1.0992968f, 2.2222223f);
}

float transfer_smpte240(float x_in) {
  const float x = clamp_signal(x_in);
  // The two pieces meet at about 0.0228.
  return x < 0.0912f ? x * 0.25f : std::pow((x + 0.1115f) / 1.1115f, 2.2222223f);
}

float transfer_gamma22(float x) { return std::pow(clamp_signal(x), 2.2f); }
float transfer_gamma28(float x) { return std::pow(clamp_signal(x), 2.8f); }
float transfer_gamma26(float x) { return std::pow(clamp_signal(x), 2.6f); }
float transfer_identity(float x) { return clamp_signal(x); }

float transfer_pq(float x_in) {
  const float x = clamp_signal(x_in);
  const float a = std::pow(x, 0.012683313f);
  // For small signals a falls below the constant; without the floor at 0 the power below would get
  // a negative base and return NaN. Signal 0 therefore gives 0.
  const float n = std::max(a - 0.8359375f, 0.0f);
  const float d = std::max(18.8515625f - 18.6875f * a, 1.1754944e-38f);
  // Not limited to 1, unlike the other curves: at full signal n and d are equal, so the result is
  // 39.215687.
  return std::pow(n / d, 6.277395f) * 39.215687f;
}

float transfer_hlg(float x_in) {
  const float x = clamp_signal(x_in);
  // Square-law half up to 0.5, which gives 1/12; the exponential half takes over from there and
  // reaches about 1 at full signal.
  if (x <= 0.5f) return x * x / 3.0f;
  return (std::exp((x - 0.5599107f) / 0.17883277f) + 0.28466892f) / 12.0f;
}

// Indexed by transfer code, so entries must stay in code order. Codes 0, 2 and 9 to 12 share the
// sRGB curve with code 13. Check a code with is_transfer_code before indexing.
const std::array<TransferCurve, 19> TRANSFER_CURVES = {
    &transfer_srgb,      // 0 reserved
    &transfer_bt709,     // 1 BT.709
    &transfer_srgb,      // 2 unspecified
    nullptr,             // 3 does not exist
    &transfer_gamma22,   // 4 BT.470 M
    &transfer_gamma28,   // 5 BT.470 BG
    &transfer_bt709,     // 6 BT.601
    &transfer_smpte240,  // 7 SMPTE 240M
    &transfer_identity,  // 8 linear
    &transfer_srgb,      // 9 log 100
    &transfer_srgb,      // 10 log 100 sqrt 10
    &transfer_srgb,      // 11 IEC 61966
    &transfer_srgb,      // 12 BT.1361
    &transfer_srgb,      // 13 sRGB
    &transfer_bt709,     // 14 BT.2020 10-bit
    &transfer_bt709,     // 15 BT.2020 12-bit
    &transfer_pq,        // 16 PQ
    &transfer_gamma26,   // 17 SMPTE 428
    &transfer_hlg,       // 18 HLG
};

namespace {

std::vector<float> compute_transfer_table(uint32_t bit_depth, uint32_t transfer) {
  TROVEX_CHECK(bit_depth >= 1 && bit_depth <= 16, "transfer table depth must be 1 to 16");
  TROVEX_CHECK(is_transfer_code(transfer), "transfer code must exist");
  // The size follows the sample type rather than the exact depth: depths 1 to 8 get 256 entries, 9
  // to 16 get 65536. convert_rows checks for these sizes.
  const size_t n = bit_depth < 9 ? 256 : 65536;
  std::vector<float> table(n, 0.0f);
  if (bit_depth == 8 && transfer == 13) {
    // The common case is computed in double precision.
    for (int i = 0; i < 256; ++i) {
      const double x = i * 0.00392156862745098;
      const double v = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
      table[i] = static_cast<float>(v);
    }
    return table;
  }
  const size_t h = size_t{1} << bit_depth;
  TROVEX_CHECK(h <= n, "transfer table depth must fit its entries");
  const TransferCurve curve = TRANSFER_CURVES[transfer];
  // Dividing by the largest code maps it to exactly 1. At depth 10 the divisor is 1023, and
  // entries 1024 to 65535 keep their initial 0.
  const float top = static_cast<float>(h - 1);
  for (size_t i = 0; i < h; ++i) table[i] = curve(static_cast<float>(i) / top);
  return table;
}

// Tables by (bit depth, transfer code). The mutex guards the map only; the tables are const and
// shared, so callers read them without the lock.
struct TransferCache {
  std::mutex mutex;
  std::map<std::pair<uint32_t, uint32_t>, TransferTable> tables;
};

TransferCache& transfer_cache() {
  // Allocated and not destroyed, so a thread still running during process exit can use the mutex
  // and map.
  static TransferCache* cache = new TransferCache();  // lives until the process ends
  return *cache;
}

}  // namespace

// Looks up under the lock, computes outside it, then locks again to insert, so a slow build does
// not hold up threads asking for other tables.
TransferTable build_transfer_lut(uint32_t bit_depth, uint32_t transfer) {
  TransferCache& cache = transfer_cache();
  const auto key = std::make_pair(bit_depth, transfer);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.tables.find(key);
    if (it != cache.tables.end()) return it->second;
  }
  // Built without the lock; a racing builder of the same key may win.
  TransferTable built = std::make_shared<const std::vector<float>>(compute_transfer_table(bit_depth, transfer));
  std::lock_guard<std::mutex> lock(cache.mutex);
  // emplace keeps an entry that is already there. Returning it->second rather than the local table
  // gives every caller of a key the same one, even after a race.
  auto [it, inserted] = cache.tables.emplace(key, std::move(built));
  return it->second;
}

// Fills m row by row and returns true for the codes with a built-in matrix. For other codes it
// returns false and leaves m untouched, and make_transfer_lut then does not set has_matrix.
bool primaries_matrix(uint32_t primaries, std::array<float, 9>& m) {
  switch (primaries) {
    case 9:  // BT.2020 to BT.709
      m = {1.660491f, -0.5876411f, -0.07284986f, -0.1245505f, 1.1328999f, -0.00834942f,
           -0.01815076f, -0.1005789f, 1.1187297f};
      return true;
    case 11:
    case 12:  // Display P3 (D65) to sRGB
      m = {1.2247453f, -0.2249044f, -4e-08f, -0.0420579f, 1.042081f, -8e-08f,
           -0.0196423f, -0.0786549f, 1.0985372f};
      return true;
    default:
      return false;
  }
}

namespace {

// XYZ scaled to Y = 1, so c.y must not be zero. The D65 white (0.3127, 0.3290) gives about 0.9505,
// 1, 1.0891.
std::array<double, 3> xyz_of(const Chromaticity& c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

// Linear RGB of these primaries to XYZ, RGB 1, 1, 1 being the white (Y = 1).
Matrix3 rgb_to_xyz(const Chromaticity& white, const Chromaticity& red, const Chromaticity& green,
                   const Chromaticity& blue) {
  const auto r = xyz_of(red), g = xyz_of(green), b = xyz_of(blue), w = xyz_of(white);
  // The primaries form the columns. Their relative strengths are still unknown, since each was
  // scaled to Y = 1.
  const Matrix3 m = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  // Solves for the three strengths that add up to the white. The white is packed into the first
  // column of a matrix so that multiply3 can be reused, which is why the results sit at indices 0,
  // 3 and 6. The primaries must not lie on one line, or m has no inverse.
  const Matrix3 s = multiply3(inverse3(m), Matrix3{w[0], 0, 0, w[1], 0, 0, w[2], 0, 0});
  return multiply3(m, Matrix3{s[0], 0, 0, 0, s[3], 0, 0, 0, s[6]});
}

// Bradford adaptation of XYZ from one white to another.
Matrix3 adaptation(const Chromaticity& from, const Chromaticity& to) {
  static constexpr Matrix3 BRADFORD = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  // Cone response of a white, again held in the first column.
  const auto cone = [](const Chromaticity& c) {
    const auto w = xyz_of(c);
    return multiply3(BRADFORD, Matrix3{w[0], 0, 0, w[1], 0, 0, w[2], 0, 0});
  };
  const Matrix3 f = cone(from), t = cone(to);
  // Read from right to left: into cone space, scale each response by target over source, and back
  // to XYZ. Equal whites give ratios of 1, so the product is the identity up to rounding.
  return multiply3(inverse3(BRADFORD),
                   multiply3(Matrix3{t[0] / f[0], 0, 0, 0, t[3] / f[3], 0, 0, 0, t[6] / f[6]}, BRADFORD));
}

// The matrix from custom primaries (or a custom white) to linear sRGB, the
// white adapted to D65.
std::array<float, 9> custom_primaries_matrix(const ColorEncoding& e) {
  static constexpr Chromaticity D65{0.3127, 0.3290};
  const Chromaticity white = e.white_point == CUSTOM_COLOR_CODE ? e.white : D65;
  Chromaticity red{0.640, 0.330}, green{0.300, 0.600}, blue{0.150, 0.060};
  if (e.primaries == CUSTOM_COLOR_CODE) {
    red = e.red;
    green = e.green;
    blue = e.blue;
  }
  // The inverse of the sRGB matrix turns D65-based XYZ into linear sRGB.
  const Matrix3 srgb_from_xyz = inverse3(rgb_to_xyz(D65, {0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}));
  const Matrix3 m =
      multiply3(srgb_from_xyz, multiply3(adaptation(white, D65), rgb_to_xyz(white, red, green, blue)));
  // Everything above is done in double; only the finished matrix is narrowed. Source RGB 1, 1, 1
  // goes to the source white, then to D65, then back to 1, 1, 1, so white stays neutral up to
  // rounding.
  std::array<float, 9> out;
  for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

// The table of a pure power transfer, laid out as the cached tables are.
TransferTable gamma_table(uint32_t bit_depth, double gamma) {
  TROVEX_CHECK(bit_depth >= 1 && bit_depth <= 16, "transfer table depth must be 1 to 16");
  // gamma is the encoding exponent and the table applies its inverse. A value of 1/2.2 raises to
  // the power 2.2, so 8-bit sample 128 becomes about 0.2195. NaN fails this test too.
  TROVEX_CHECK(gamma > 0.0 && gamma <= 1.0, "gamma exponent must be in (0, 1]");
  std::vector<float> table(bit_depth < 9 ? 256 : 65536, 0.0f);
  const size_t h = size_t{1} << bit_depth;
  const double top = static_cast<double>(h - 1);
  for (size_t i = 0; i < h; ++i) table[i] = static_cast<float>(std::pow(static_cast<double>(i) / top, 1.0 / gamma));
  return std::make_shared<const std::vector<float>>(std::move(table));
}

}  // namespace

// An explicit gamma takes precedence, and the transfer code is then not read. With rgb false the
// primaries and white point are ignored and only the table is filled in.
TransferLut make_transfer_lut(const ColorEncoding& encoding, uint32_t bit_depth, bool rgb) {
  TransferLut lut;
  lut.table = encoding.gamma ? gamma_table(bit_depth, *encoding.gamma)
                             : build_transfer_lut(bit_depth, encoding.transfer);
  if (!rgb) return lut;
  if (encoding.primaries == CUSTOM_COLOR_CODE || encoding.white_point == CUSTOM_COLOR_CODE) {
    lut.matrix = custom_primaries_matrix(encoding);
    lut.has_matrix = 1;
  } else if (primaries_matrix(encoding.primaries, lut.matrix)) {
    lut.has_matrix = 1;
  }
  return lut;
}

// ---------------------------------------------------------------------------
// Row converters

namespace {

// Converts r.size() pixels beginning at pixel start, where step is the number of samples per
// pixel. A step of 4 passes over the alpha sample, which has no output.
template <class T>
void convert_rows(const TransferLut& lut, std::span<const T> samples, uint64_t start, size_t step,
                  std::span<float> r, std::span<float> g, std::span<float> b) {
  const uint64_t count = r.size();
  // Compares by subtraction so that a large start plus count cannot wrap around. With 30 samples
  // at step 3 there are 10 pixels: start 8 allows a count of 2 but not 3.
  TROVEX_CHECK(start <= samples.size() / step && count <= samples.size() / step - start,
               "band samples must lie inside the source");
  const T* s = samples.data() + start * step;
  TROVEX_CHECK(lut.table != nullptr, "transfer LUT must hold a table");
  const std::vector<float>& table = *lut.table;
  // Without a matrix each channel is a plain lookup. A larger table than the sample type needs is
  // accepted here, whereas the matrix path demands the exact size.
  if (!lut.has_matrix) {
    TROVEX_CHECK(g.size() >= count && b.size() >= count, "output slices must hold the band");
    const size_t max_value = sizeof(T) == 1 ? 255 : 65535;
    TROVEX_CHECK(table.size() > max_value || count == 0, "transfer LUT must cover every sample value");
    for (uint64_t i = 0; i < count; ++i) {
      const T* p = s + i * step;
      r[i] = table[p[0]];
      g[i] = table[p[1]];
      b[i] = table[p[2]];
    }
    return;
  }
  TROVEX_CHECK(table.size() == (sizeof(T) == 1 ? 256u : 65536u),
               "transfer LUT has the sample type's complete domain");
  // The kernels get raw pointers and a single count, so the lengths have to be settled before the
  // call.
  TROVEX_CHECK(r.size() == count, "red slice must hold the band");
  TROVEX_CHECK(g.size() == count, "green slice must hold the band");
  TROVEX_CHECK(b.size() == count, "blue slice must hold the band");
  const LinearMatrixKernels& k = kernels().linear_matrix;
  if constexpr (sizeof(T) == 1) {
    (step == 3 ? k.rgb8 : k.rgba8)(table.data(), lut.matrix.data(), s, count, r.data(), g.data(), b.data());
  } else {
    (step == 3 ? k.rgb16 : k.rgba16)(table.data(), lut.matrix.data(), s, count, r.data(), g.data(), b.data());
  }
}

}  // namespace

void linear_rows_rgb8(const TransferLut& lut, std::span<const uint8_t> samples, uint64_t count,
                      std::span<float> r, std::span<float> g, std::span<float> b) {
  // Here samples begins at the band's first pixel, which is why the start passed on is 0. The
  // other three row functions take the full source and a start pixel.
  TROVEX_CHECK(r.size() == count, "red slice must hold the band");
  convert_rows<uint8_t>(lut, samples, 0, 3, r, g, b);
}

void linear_rows_rgba8(const TransferLut& lut, std::span<const uint8_t> samples, uint64_t start,
                       std::span<float> r, std::span<float> g, std::span<float> b) {
  convert_rows<uint8_t>(lut, samples, start, 4, r, g, b);
}

void linear_rows_rgb(const TransferLut& lut, std::span<const uint16_t> samples, uint64_t start,
                     std::span<float> r, std::span<float> g, std::span<float> b) {
  convert_rows<uint16_t>(lut, samples, start, 3, r, g, b);
}

void linear_rows_rgba(const TransferLut& lut, std::span<const uint16_t> samples, uint64_t start,
                      std::span<float> r, std::span<float> g, std::span<float> b) {
  convert_rows<uint16_t>(lut, samples, start, 4, r, g, b);
}

namespace {

// Rows per band of the whole-image conversions: about 16K pixels each,
// derived from the image size, so that a photo of a few hundred thousand
// pixels keeps every thread busy.
size_t rows_per_band(size_t width) { return std::max<size_t>(1, (size_t{1} << 14) / width); }

template <class Sample>
void linearize_grey_bands(const TransferLut& lut, std::span<const Sample> samples, Image3& planes, ThreadPool& pool,
                          size_t threads, WorkerScratch& scratch) {
  const size_t w = planes.xsize(), h = planes.ysize();
  // Also protects rows_per_band, which divides by the width.
  if (w == 0 || h == 0) return;
  TROVEX_CHECK(samples.size() == w * h && planes.plane(1).size() == w * h && planes.plane(2).size() == w * h,
               "grey samples and linear planes must share one size");
  // Samples index this table directly, so it must hold an entry for each value they take. Only the
  // table is used, never the matrix, which suits a LUT made with rgb false.
  const float* table = lut.table->data();
  const size_t band_rows = rows_per_band(w);
  // Rounds up so that a partial last band is included. At width 4000 a band is 4 rows; a height of
  // 10 gives 3 bands, the last with rows 8 and 9.
  const size_t bands = (h + band_rows - 1) / band_rows;
  // Bands cover disjoint pixel ranges, so the tasks need no locking. The lambda captures locals by
  // reference, so they must outlive every task.
  auto task = [&](size_t i, WorkerScratch&) {
    const size_t start = i * band_rows * w;
    const size_t end = std::min(h, (i + 1) * band_rows) * w;
    float* out0 = planes.plane(0).f32();
    float* out1 = planes.plane(1).f32();
    float* out2 = planes.plane(2).f32();
    for (size_t k = start; k < end; ++k) {
      const float v = table[samples[k]];
      out0[k] = v;
      out1[k] = v;
      out2[k] = v;
    }
  };
  parallel_for(pool, threads, scratch, bands, threads, task);
}

}  // namespace

void linearize_grey_image(const TransferLut& lut, std::span<const uint8_t> samples, Image3& planes,
                          ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  linearize_grey_bands(lut, samples, planes, pool, threads, scratch);
}

void linearize_grey_image(const TransferLut& lut, std::span<const uint16_t> samples, Image3& planes,
                          ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  linearize_grey_bands(lut, samples, planes, pool, threads, scratch);
}

// layout decides which source span is read, samples8 or samples16; the other one is ignored and
// may be empty.
void linearize_rgb_image(const TransferLut& lut, LinearLayout layout, std::span<const uint8_t> samples8,
                         std::span<const uint16_t> samples16, Image3& planes, ThreadPool& pool,
                         size_t threads, WorkerScratch& scratch) {
  const size_t w = planes.xsize(), h = planes.ysize();
  if (w == 0 || h == 0) return;
  TROVEX_CHECK(planes.plane(1).size() == w * h && planes.plane(2).size() == w * h,
               "linear planes must share one size");
  const size_t band_rows = rows_per_band(w);
  const size_t bands = (h + band_rows - 1) / band_rows;
  auto task = [&](size_t i, WorkerScratch&) {
    const size_t y0 = i * band_rows;
    // The last band can be shorter than the rest.
    const size_t rows = std::min(band_rows, h - y0);
    const size_t start = y0 * w, count = rows * w;
    std::span<float> r(planes.plane(0).f32() + start, count);
    std::span<float> g(planes.plane(1).f32() + start, count);
    std::span<float> b(planes.plane(2).f32() + start, count);
    switch (layout) {
      case LinearLayout::Rgb8:
        // Has to come before subspan, whose behaviour is undefined for a range outside the source.
        // The other layouts hand over the whole span, and convert_rows does the equivalent check.
        TROVEX_CHECK(start <= samples8.size() / 3 && count <= samples8.size() / 3 - start,
                     "band samples must lie inside the source");
        linear_rows_rgb8(lut, samples8.subspan(start * 3, count * 3), count, r, g, b);
        break;
      case LinearLayout::Rgba8:
        linear_rows_rgba8(lut, samples8, start, r, g, b);
        break;
      case LinearLayout::Rgb16:
        linear_rows_rgb(lut, samples16, start, r, g, b);
        break;
      case LinearLayout::Rgba16:
        linear_rows_rgba(lut, samples16, start, r, g, b);
        break;
    }
  };
  parallel_for(pool, threads, scratch, bands, threads, task);
}

}  // namespace trovex
