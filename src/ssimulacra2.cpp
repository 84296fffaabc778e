#include "ssimulacra2.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "avx/ssimulacra2_avx2.h"
#include "check.h"
#include "kernels.h"
#include "processors.h"

namespace trovex {
namespace {

using ssimulacra2_kernels::Kernels;
using ssimulacra2_kernels::kRadius;
using ssimulacra2_kernels::kTaps;

constexpr size_t kTile = ssimulacra2_kernels::kTileColumns;  // columns per tile of norm terms
constexpr size_t kRowBlock = 64;    // rows per block of row sums
constexpr size_t kTerms = 6;        // per map: sum of v, sum of v^4
constexpr size_t kBandRows = 128;   // rows per task of a full evaluation
constexpr size_t kParallelMinPixels = 1 << 16;
constexpr size_t kMapCacheSamples = 1 << 15;  // largest update area (per scale and plane) whose maps are kept

// The weights of the sub-scores, in the order the scales computed are walked:
// the sub-score of plane c, scale s, norm n, map k of an image with K scales
// takes kWeights[6 * K * c + 6 * s + 3 * n + k] (see weight_index).
constexpr double kWeights[kSsimulacra2SubScoreCount] = {
    0.0,                     0.0007376606707406586,   0.0,
    0.0,                     0.0007793481682867309,   0.0,
    0.0,                     0.0004371155730107379,   0.0,
    1.1041726426657346,      0.00066284834129271,     0.00015231632783718752,
    0.0,                     0.0016406437456599754,   0.0,
    1.8422455520539298,      11.441172603757666,      0.0,
    0.0007989109436015163,   0.000176816438078653,    0.0,
    1.8787594979546387,      10.94906990605142,       0.0,
    0.0007289346991508072,   0.9677937080626833,      0.0,
    0.00014003424285435884,  0.9981766977854967,      0.00031949755934435053,
    0.0004550992113792063,   0.0,                     0.0,
    0.0013648766163243398,   0.0,                     0.0,
    0.0,                     0.0,                     0.0,
    7.466890328078848,       0.0,                     17.445833984131262,
    0.0006235601634041466,   0.0,                     0.0,
    6.683678146179332,       0.00037724407979611296,  1.027889937768264,
    225.20515300849274,      0.0,                     0.0,
    19.213238186143016,      0.0011401524586618361,   0.001237755635509985,
    176.39317598450694,      0.0,                     0.0,
    24.43300999870476,       0.28520802612117757,     0.0004485436923833408,
    0.0,                     0.0,                     0.0,
    34.77906344483772,       44.835625328877896,      0.0,
    0.0,                     0.0,                     0.0,
    0.0,                     0.0,                     0.0,
    0.0,                     0.0008680556573291698,   0.0,
    0.0,                     0.0,                     0.0,
    0.0,                     0.0005313191874358747,   0.0,
    0.00016533814161379112,  0.0,                     0.0,
    0.0,                     0.0,                     0.0,
    0.0004179171803251336,   0.0017290828234722833,   0.0,
    0.0020827005846636437,   0.0,                     0.0,
    8.826982764996862,       23.19243343998926,       0.0,
    95.1080498811086,        0.9863978034400682,      0.9834382792465353,
    0.0012286405048278493,   171.2667255897307,       0.9807858872435379,
    0.0,                     0.0,                     0.0,
    0.0005130064588990679,   0.0,                     0.00010854057858411537,
};

constexpr size_t weight_index(size_t scales, size_t plane, size_t scale, size_t norm, size_t map) {
  return 6 * scales * plane + 6 * scale + 3 * norm + map;
}

// The blur and map kernels come from the kernel table; a state keeps the form
// it was built with.
const Kernels& active_kernels() { return kernels().ssimulacra2; }

// The blur's taps at offsets -4 ... 4: a sum of three cosines that follows
// the recursive Gaussian (sigma 1.5) the metric was tuned with, normalised to
// sum 1. Its tap at offset 5 is exactly 0.
const float* gauss_weights() {
  static const std::array<float, kTaps> weights = [] {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double a1 = 0.17894028, a3 = 0.07272921, a5 = 0.01295175;
    std::array<double, kTaps> w{};
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      const double d = k - kRadius;
      w[k] = a1 * std::cos(kPi * d / 10.0) + a3 * std::cos(3.0 * kPi * d / 10.0) + a5 * std::cos(5.0 * kPi * d / 10.0);
      sum += w[k];
    }
    std::array<float, kTaps> out{};
    for (int k = 0; k < kTaps; ++k) out[k] = static_cast<float>(w[k] / sum);
    return out;
  }();
  return weights.data();
}

// ---------------------------------------------------------------------------
// Threads.

// Where a step's tasks run: on threads of the metric's own within a budget
// (0: the processors this process may run on), or through a caller's runner.
struct Runner {
  size_t threads = 0;
  const Ssimulacra2Parallel* on = nullptr;  // used when it has a run function
};

Runner own_threads(size_t threads) { return Runner{threads, nullptr}; }

Runner runner_of(size_t threads, const Ssimulacra2Parallel& on) {
  return Runner{threads, on.run && on.threads >= 2 ? &on : nullptr};
}

// Threads for `count` tasks within the runner's budget; 1 when the image is
// too small to share out.
size_t worker_count(size_t count, bool parallel, const Runner& runner) {
  if (!parallel) return 1;
  size_t budget = runner.on != nullptr ? runner.on->threads : runner.threads;
  if (budget == 0) budget = available_processors();
  return std::max<size_t>(1, std::min(count, budget));
}

// Runs task(i, worker) for i in [0, count) on `workers` participants, each
// with its own worker id in [0, workers) (on the metric's own threads the
// caller is worker 0); the first exception is passed on after all have
// stopped.
void run_tasks(size_t count, size_t workers, const Runner& runner,
               const std::function<void(size_t, size_t)>& task) {
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto worker = [&](size_t id) {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        task(i, id);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        next.store(count);
        return;
      }
    }
  };
  if (runner.on != nullptr) {
    // The runner's tasks are the worker ids, each run once: a participant
    // takes tasks until none is left, so a worker's buffers are only ever
    // used by the one participant that runs its id.
    runner.on->run(workers, worker);
    if (error) std::rethrow_exception(error);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

void run_tasks(size_t count, bool parallel, const Runner& runner, const std::function<void(size_t)>& task) {
  run_tasks(count, worker_count(count, parallel, runner), runner, [&](size_t i, size_t) { task(i); });
}

// ---------------------------------------------------------------------------
// Colour and pyramid.

bool view_usable(const Ssimulacra2View& v) {
  return v.planes[0] != nullptr && v.planes[1] != nullptr && v.planes[2] != nullptr && v.width > 0 &&
         v.height > 0 && v.stride >= v.width;
}

bool rect_finite(const Ssimulacra2View& v, size_t x0, size_t y0, size_t x1, size_t y1) {
  for (int c = 0; c < 3; ++c) {
    for (size_t y = y0; y < y1; ++y) {
      const float* row = v.planes[c] + y * v.stride;
      // Any non-finite sample makes the running sum non-finite... except a
      // sum of +inf and -inf, which is NaN and thus caught as well.
      float acc = 0.0f;
      for (size_t x = x0; x < x1; ++x) acc += row[x] * 0.0f;
      if (acc != 0.0f) return false;
    }
  }
  return true;
}

// Converts columns [x0, x1) of rows [y0, y1) of the view into the XYB planes.
void convert_rect(const Ssimulacra2View& v, Ssimulacra2Reference::Scale& out, size_t x0, size_t y0, size_t x1,
                  size_t y1) {
  const size_t w = out.width;
  for (size_t y = y0; y < y1; ++y) {
    const float* r = v.planes[0] + y * v.stride;
    const float* g = v.planes[1] + y * v.stride;
    const float* b = v.planes[2] + y * v.stride;
    float* ox = out.planes[0].data() + y * w;
    float* oy = out.planes[1].data() + y * w;
    float* ob = out.planes[2].data() + y * w;
    active_kernels().xyb_row(r + x0, g + x0, b + x0, x1 - x0, ox + x0, oy + x0, ob + x0);
  }
}

// Output pixels [x0, x1) x [y0, y1) of the half-size linear image `out` from
// the linear image `in`: the mean of each 2x2 block, the last row and column
// repeated where the size is odd.
void downsample_rect(const Ssimulacra2View& in, Ssimulacra2Reference::Scale& out, size_t x0, size_t y0, size_t x1,
                     size_t y1) {
  const size_t iw = in.width, ih = in.height, ow = out.width;
  for (int c = 0; c < 3; ++c) {
    for (size_t y = y0; y < y1; ++y) {
      const float* r0 = in.planes[c] + std::min(2 * y, ih - 1) * in.stride;
      const float* r1 = in.planes[c] + std::min(2 * y + 1, ih - 1) * in.stride;
      float* o = out.planes[c].data() + y * ow;
      for (size_t x = x0; x < x1; ++x) {
        const size_t xa = std::min(2 * x, iw - 1), xb = std::min(2 * x + 1, iw - 1);
        o[x] = (((r0[xa] + r0[xb]) + r1[xa]) + r1[xb]) * 0.25f;
      }
    }
  }
}

Ssimulacra2Reference::Scale make_scale(size_t w, size_t h) {
  Ssimulacra2Reference::Scale s;
  s.width = w;
  s.height = h;
  for (auto& p : s.planes) p = Ssimulacra2Buffer(w * h);
  return s;
}

Ssimulacra2View view_of(const Ssimulacra2Reference::Scale& s) {
  return {{s.planes[0].data(), s.planes[1].data(), s.planes[2].data()}, s.width, s.height, s.width};
}

// The sizes of the scales of a width x height image: a scale is made while
// the one before it is at least 8x8, so the last one can be smaller.
std::vector<std::pair<size_t, size_t>> scale_sizes(size_t width, size_t height) {
  std::vector<std::pair<size_t, size_t>> sizes{{width, height}};
  while (sizes.size() < kSsimulacra2MaxScales && sizes.back().first >= kSsimulacra2MinSize &&
         sizes.back().second >= kSsimulacra2MinSize)
    sizes.emplace_back((sizes.back().first + 1) / 2, (sizes.back().second + 1) / 2);
  return sizes;
}

// The XYB pyramid of an image whose samples are known to be finite: each
// scale is the linear image of the scale before, halved, then made XYB. With
// `linear` given, it receives the halved linear images (entry 0, the input
// itself, is left empty).
std::vector<Ssimulacra2Reference::Scale> build_pyramid(const Ssimulacra2View& v, const Runner& threads,
                                                       std::vector<Ssimulacra2Reference::Scale>* linear) {
  const auto sizes = scale_sizes(v.width, v.height);
  std::vector<Ssimulacra2Reference::Scale> scales, lin(sizes.size());
  const bool parallel = v.width * v.height >= kParallelMinPixels;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const size_t w = sizes[s].first, h = sizes[s].second;
    scales.push_back(make_scale(w, h));
    if (s > 0) lin[s] = make_scale(w, h);
    const size_t bands = (h + kBandRows - 1) / kBandRows;
    run_tasks(bands, parallel, threads, [&](size_t b) {
      const size_t y0 = b * kBandRows, y1 = std::min(h, (b + 1) * kBandRows);
      if (s > 0) downsample_rect(s == 1 ? v : view_of(lin[s - 1]), lin[s], 0, y0, w, y1);
      convert_rect(s == 0 ? v : view_of(lin[s]), scales[s], 0, y0, w, y1);
    });
    // The scale before is no longer needed unless the caller keeps it.
    if (linear == nullptr && s >= 2) lin[s - 1] = {};
  }
  if (linear != nullptr) *linear = std::move(lin);
  return scales;
}

// build_pyramid's scales of the finite linear image `top` (stride = width),
// made where they lie: each scale's linear image is halved into the next
// before it is made XYB in its own memory. `visit(s, owned)` receives each
// scale once it is XYB: scale 0 is `top`'s (`owned` empty), every later one is
// handed over in `owned`.
template <class Visit>
void pyramid_in_place(const std::array<float*, 3>& top, size_t width, size_t height, const Runner& threads,
                      Visit&& visit) {
  const auto sizes = scale_sizes(width, height);
  const bool parallel = width * height >= kParallelMinPixels;
  Ssimulacra2Reference::Scale owned;
  std::array<float*, 3> planes = top;
  for (size_t s = 0; s < sizes.size(); ++s) {
    const size_t w = sizes[s].first, h = sizes[s].second;
    const Ssimulacra2View v{{planes[0], planes[1], planes[2]}, w, h, w};
    Ssimulacra2Reference::Scale next;
    if (s + 1 < sizes.size()) {
      next = make_scale(sizes[s + 1].first, sizes[s + 1].second);
      const size_t nh = next.height, nw = next.width;
      run_tasks((nh + kBandRows - 1) / kBandRows, parallel, threads, [&](size_t b) {
        downsample_rect(v, next, 0, b * kBandRows, nw, std::min(nh, (b + 1) * kBandRows));
      });
    }
    run_tasks((h + kBandRows - 1) / kBandRows, parallel, threads, [&](size_t b) {
      for (size_t y = b * kBandRows; y < std::min(h, (b + 1) * kBandRows); ++y) {
        float* r = planes[0] + y * w;
        float* g = planes[1] + y * w;
        float* bl = planes[2] + y * w;
        active_kernels().xyb_row(r, g, bl, w, r, g, bl);
      }
    });
    visit(s, std::move(owned));
    owned = std::move(next);
    planes = {owned.planes[0].data(), owned.planes[1].data(), owned.planes[2].data()};
  }
}

bool view_finite(const Ssimulacra2View& v, const Runner& threads) {
  const bool parallel = v.width * v.height >= kParallelMinPixels;
  const size_t bands = (v.height + kBandRows - 1) / kBandRows;
  std::atomic<bool> finite{true};
  run_tasks(bands, parallel, threads, [&](size_t b) {
    if (!rect_finite(v, 0, b * kBandRows, v.width, std::min(v.height, (b + 1) * kBandRows))) finite = false;
  });
  return finite;
}

// ---------------------------------------------------------------------------
// Maps and norm terms.

// out[i] = in[i] - offset for i < n, four samples at a time (the same single
// subtraction per sample as one at a time).
void subtract_offset(const float* in, size_t n, float offset, float* out) {
  const __m128 o = _mm_set1_ps(offset);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_sub_ps(_mm_loadu_ps(in + i), o));
  for (; i < n; ++i) out[i] = in[i] - offset;
}

// Columns [x0 - kRadius, x0 + n + kRadius) of a row of width w, less
// `offset`, into `out`; samples outside the row are 0.
void pad_row(const float* row, size_t w, size_t x0, size_t n, float offset, float* out) {
  const ptrdiff_t first = static_cast<ptrdiff_t>(x0) - kRadius;
  const ptrdiff_t padded_n = static_cast<ptrdiff_t>(n + 2 * kRadius);
  // Output samples [lo, hi) lie inside the row.
  const ptrdiff_t lo = std::clamp<ptrdiff_t>(-first, 0, padded_n);
  const ptrdiff_t hi = std::clamp<ptrdiff_t>(static_cast<ptrdiff_t>(w) - first, lo, padded_n);
  std::fill(out, out + lo, 0.0f);
  subtract_offset(row + (first + lo), static_cast<size_t>(hi - lo), offset, out + lo);
  std::fill(out + hi, out + padded_n, 0.0f);
}

// The blur of the indicator of [0, n) (1 inside, 0 outside) at position i
// along one direction: exactly 1 when all taps fall inside, else the sum of
// the taps that do, added in tap order.
float border_factor(const float* gw, size_t i, size_t n) {
  const ptrdiff_t si = static_cast<ptrdiff_t>(i), sn = static_cast<ptrdiff_t>(n);
  if (si >= kRadius && si + kRadius < sn) return 1.0f;
  float sum = 0.0f;
  for (int k = 0; k < kTaps; ++k) {
    const ptrdiff_t j = si + k - kRadius;
    if (j >= 0 && j < sn) sum = sum + gw[k];
  }
  return sum;
}

struct Scratch {
  std::array<std::vector<float>, 5> padded;
  std::vector<float> ring;  // kTaps slots x 5 quantities x n
  std::array<std::vector<float>, 3> maps;
  std::vector<float> border;  // border_factor of the computed columns
  std::array<std::vector<float>, 2> centre;  // the current row of both images, less the offset (computed runs)
  std::vector<uint8_t> reused;  // per computed column: its maps come from the cache
  std::vector<std::pair<size_t, size_t>> segments;  // the other columns, as runs
  std::vector<size_t> tile_from;  // per tile: its first computed column, from the tile's start
};

// Called with each row's three maps over the computed columns.
using MapRowSink = std::function<void(size_t y, size_t x0, size_t n, const float* ssim, const float* artifact,
                                      const float* detail_lost)>;

// Computes the maps of rows [y0, y1), columns [x0, x1) of one plane (x0 a
// multiple of the tile width, x1 one too or the plane width) and stores the
// norm terms of the tiles they cover. The blur takes samples outside the
// plane as 0, in both directions.
// With `blurs` (the reference's blurs of this scale and plane) the first
// image's blurred values are read from there instead of being blurred again.
// `sums->tiles` starts at row `first_tile_row` (a band's own tiles).
// With `reuse`, the maps of columns outside [change0, change1) that it holds
// for every row computed are copied from it rather than computed (each
// column's maps depend on that column's blurs alone, so they are the same
// bits); with `keep`, every computed row's maps are stored there, with the
// partial sums of its tiles before their first computed columns. `keep` may
// be `reuse` itself when it holds exactly rows [y0, y1) and columns
// [x0, x1): the maps are then computed in place and each tile summed from
// the column its sums are held at when that is not past its first computed
// column (else from its start). With `plane_maps` (the plane's maps, [row]
// [map][column], w columns; not with `reuse`), each row's maps are computed
// in place there.
void compute_tiles(const Kernels& k, const float* p1, const float* p2, float offset, size_t w, size_t h, size_t x0,
                   size_t x1, size_t y0, size_t y1, Ssimulacra2State::Sums* sums, Scratch& s,
                   const MapRowSink* sink, const std::array<const float*, 2>* blurs, size_t first_tile_row = 0,
                   const Ssimulacra2State::MapCache* reuse = nullptr, Ssimulacra2State::MapCache* keep = nullptr,
                   size_t change0 = 0, size_t change1 = 0, Ssimulacra2State::RowBlurCache* row_cache = nullptr,
                   const uint64_t* row_versions = nullptr, float* plane_maps = nullptr) {
  const size_t n = x1 - x0;
  const size_t padded_n = n + 2 * kRadius;
  for (auto& p : s.padded) p.resize(padded_n);
  s.ring.resize(static_cast<size_t>(kTaps) * 5 * n);
  for (auto& m : s.maps) m.resize(n);
  for (auto& m : s.centre) m.resize(n);
  const float* gw = gauss_weights();
  s.border.resize(n);
  for (size_t i = 0; i < n; ++i) s.border[i] = border_factor(gw, x0 + i, w);
  const ptrdiff_t sh = static_cast<ptrdiff_t>(h);

  s.reused.assign(n, 0);
  bool any_reused = false;
  if (reuse != nullptr && !reuse->empty() && reuse->y0 <= y0 && y1 <= reuse->y1)
    for (size_t i = 0; i < n; ++i) {
      const size_t x = x0 + i;
      s.reused[i] = x >= reuse->x0 && x < reuse->x1 && !(x >= reuse->skip0 && x < reuse->skip1) &&
                    !(x >= change0 && x < change1);
      any_reused = any_reused || s.reused[i];
    }
  // Runs of computed columns, widened to whole groups of eight from x0 so
  // that the row kernels run full vectors; the columns between runs are
  // copied from `reuse`.
  s.segments.clear();
  for (size_t i = 0; i < n;) {
    if (s.reused[i]) {
      ++i;
      continue;
    }
    const size_t a = i / 8 * 8;
    while (i < n && !s.reused[i]) ++i;
    const size_t b = std::min(n, (i + 7) / 8 * 8);
    if (!s.segments.empty() && a <= s.segments.back().second)
      s.segments.back().second = std::max(s.segments.back().second, b);
    else
      s.segments.emplace_back(a, b);
  }
  const size_t reuse_n = reuse != nullptr ? reuse->x1 - reuse->x0 : 0;
  const bool in_place = keep != nullptr && keep == reuse;
  TROVEX_CHECK(plane_maps == nullptr || reuse == nullptr, "maps computed into the plane's own without reuse");
  const size_t tile_count = (n + kTile - 1) / kTile;
  if (keep != nullptr) {
    TROVEX_CHECK(!in_place || (keep->x0 == x0 && keep->x1 == x1 && keep->y0 == y0 && keep->y1 == y1),
                 "maps computed in place over the rows and columns they hold");
    keep->x0 = x0, keep->x1 = x1, keep->y0 = y0, keep->y1 = y1;
    keep->skip0 = keep->skip1 = 0;
    keep->maps.resize(3 * n * (y1 - y0));
    keep->states.resize(tile_count * ssimulacra2_kernels::kStateDoubles * (y1 - y0));
    // Each tile's first computed column: the partial sums before it stay
    // as they are and are held for the next update (a tile with none keeps
    // its terms and its state).
    if (!in_place) keep->held_to.assign(tile_count, 0);
    s.tile_from.resize(tile_count);
    for (size_t t = 0; t < tile_count; ++t) {
      const size_t t0 = t * kTile, t1 = std::min(n, t0 + kTile);
      size_t from = t1;
      for (const auto& [a, b] : s.segments)
        if (b > t0 && a < t1) {
          from = std::max(a, t0);
          break;
        }
      s.tile_from[t] = from - t0;
    }
  }

  // The quantities the row pass blurs: the first image's own come from
  // `blurs` when it is given.
  static constexpr int kAllQuantities[5] = {0, 1, 2, 3, 4};
  static constexpr int kSecondImageQuantities[3] = {1, 3, 4};
  const std::span<const int> quantities =
      blurs != nullptr ? std::span<const int>(kSecondImageQuantities) : std::span<const int>(kAllQuantities);
  // The row ring's rows [ring0, ring1) may come from the row cache, which
  // is emptied when it holds other rows or columns. A row computed now holds
  // the run of computed columns that meets the change (the next trial on
  // the block computes only columns inside it), else the longest run.
  const ptrdiff_t ring0 = static_cast<ptrdiff_t>(y0) - kRadius, ring1 = static_cast<ptrdiff_t>(y1) + kRadius;
  size_t run_lo = 0, run_hi = 0;
  if (row_cache != nullptr && row_versions != nullptr && !s.segments.empty()) {
    Ssimulacra2State::RowBlurCache& c = *row_cache;
    if (c.x0 != x0 || c.x1 != x1 || c.y0 != ring0 || c.y1 != ring1 || c.own_reference_blurs != (blurs == nullptr)) {
      c.x0 = x0, c.x1 = x1, c.y0 = ring0, c.y1 = ring1;
      c.own_reference_blurs = blurs == nullptr;
      c.rows.assign(static_cast<size_t>(ring1 - ring0), {});
      c.values.resize(static_cast<size_t>(ring1 - ring0) * quantities.size() * n);
    }
    for (const auto& [a, b] : s.segments) {
      const bool meets = x0 + a < change1 && change0 < x0 + b;
      if (meets || (run_hi - run_lo < b - a && !(x0 + run_lo < change1 && change0 < x0 + run_hi))) {
        run_lo = a;
        run_hi = b;
      }
      if (meets) break;
    }
  } else {
    row_cache = nullptr;
  }
  // Whether a held row holds every column computed now.
  const auto holds = [&](const Ssimulacra2State::RowBlurCache::Row& row) {
    for (const auto& [a, b] : s.segments)
      if (a < row.lo || b > row.hi) return false;
    return true;
  };

  auto slot_of = [](ptrdiff_t logical) { return static_cast<size_t>(((logical % kTaps) + kTaps) % kTaps); };
  auto horizontal = [&](ptrdiff_t logical) {
    float* base = s.ring.data() + slot_of(logical) * 5 * n;
    if (logical < 0 || logical >= sh) {
      std::fill(base, base + 5 * n, 0.0f);
      return;
    }
    const size_t r = static_cast<size_t>(logical);
    float* held = nullptr;
    if (row_cache != nullptr) {
      const size_t i = static_cast<size_t>(logical - ring0);
      held = row_cache->values.data() + i * quantities.size() * n;
      Ssimulacra2State::RowBlurCache::Row& row = row_cache->rows[i];
      if (row.version == row_versions[r] && holds(row)) {
        for (size_t j = 0; j < quantities.size(); ++j)
          std::copy_n(held + j * n + row.lo, row.hi - row.lo, base + quantities[j] * n + row.lo);
        return;
      }
      row = {row_versions[r], run_lo, run_hi};
    }
    float* pa = s.padded[0].data();
    float* pb = s.padded[1].data();
    float* paa = s.padded[2].data();
    float* pbb = s.padded[3].data();
    float* pab = s.padded[4].data();
    // Each run of computed columns reads its padded samples [a, b + 2 radius).
    for (const auto& [a, b] : s.segments) {
      pad_row(p1 + r * w, w, x0 + a, b - a, offset, pa + a);
      pad_row(p2 + r * w, w, x0 + a, b - a, offset, pb + a);
      const size_t end = b + 2 * kRadius;
      if (blurs != nullptr) {
        for (size_t i = a; i < end; ++i) {
          pbb[i] = pb[i] * pb[i];
          pab[i] = pa[i] * pb[i];
        }
        for (int q : {1, 3, 4}) k.blur_row(s.padded[q].data() + a, gw, base + q * n + a, b - a);
        continue;
      }
      for (size_t i = a; i < end; ++i) {
        paa[i] = pa[i] * pa[i];
        pbb[i] = pb[i] * pb[i];
        pab[i] = pa[i] * pb[i];
      }
      for (int q = 0; q < 5; ++q) k.blur_row(s.padded[q].data() + a, gw, base + q * n + a, b - a);
    }
    if (held != nullptr)
      for (size_t j = 0; j < quantities.size(); ++j)
        std::copy_n(base + quantities[j] * n + run_lo, run_hi - run_lo, held + j * n + run_lo);
  };

  const ptrdiff_t sy0 = static_cast<ptrdiff_t>(y0);
  for (ptrdiff_t l = sy0 - kRadius; l < sy0 + kRadius; ++l) horizontal(l);
  // The rows the column pass reads, of the quantities the row pass blurs
  // (the others are not read).
  const float* at[5 * kTaps] = {};
  for (size_t y = y0; y < y1; ++y) {
    const ptrdiff_t sy = static_cast<ptrdiff_t>(y);
    horizontal(sy + kRadius);
    // The ring's slot of row y - radius (rows y - radius ... y + radius
    // follow in turn).
    const size_t first_slot = slot_of(sy - kRadius);
    float* m0 = s.maps[0].data();
    float* m1 = s.maps[1].data();
    float* m2 = s.maps[2].data();
    if (in_place) {
      m0 = keep->maps.data() + (y - y0) * 3 * n;
      m1 = m0 + n;
      m2 = m1 + n;
    } else if (plane_maps != nullptr) {
      m0 = plane_maps + y * 3 * w + x0;
      m1 = m0 + w;
      m2 = m1 + w;
    }
    float* c1 = s.centre[0].data();
    float* c2 = s.centre[1].data();
    const float border_row = border_factor(gw, y, h);
    for (const auto& [a, b] : s.segments) {
      // The current row of both images, over the run's columns only.
      subtract_offset(p1 + y * w + x0 + a, b - a, offset, c1 + a);
      subtract_offset(p2 + y * w + x0 + a, b - a, offset, c2 + a);
      size_t slot = first_slot;
      for (int t = 0; t < kTaps; ++t, slot = slot + 1 == kTaps ? 0 : slot + 1) {
        const float* base = s.ring.data() + slot * 5 * n + a;
        if (blurs != nullptr) {
          for (const int q : kSecondImageQuantities) at[q * kTaps + t] = base + q * n;
        } else {
          for (const int q : kAllQuantities) at[q * kTaps + t] = base + q * n;
        }
      }
      if (blurs != nullptr) {
        const size_t held = y * w + x0 + a;
        k.blur_columns_and_maps_held(at, (*blurs)[0] + held, (*blurs)[1] + held, gw, c1 + a, c2 + a, offset,
                                     s.border.data() + a, border_row, b - a, m0 + a, m1 + a, m2 + a);
      } else {
        k.blur_columns_and_maps(at, gw, c1 + a, c2 + a, offset, s.border.data() + a, border_row, b - a, m0 + a,
                                m1 + a, m2 + a);
      }
    }
    if (any_reused && !in_place) {
      // The kept rows may start left of this update's: column `from` of
      // this row is column x0 - reuse->x0 + from of the kept one.
      const float* held = reuse->maps.data() + (y - reuse->y0) * 3 * reuse_n;
      size_t from = 0;
      for (size_t r = 0; r <= s.segments.size(); ++r) {
        const size_t to = r < s.segments.size() ? s.segments[r].first : n;
        if (to > from)
          for (int m = 0; m < 3; ++m)
            std::copy_n(held + m * reuse_n + (x0 + from - reuse->x0), to - from, s.maps[m].data() + from);
        if (r < s.segments.size()) from = s.segments[r].second;
      }
    }
    if (keep != nullptr && !in_place) {
      float* out = keep->maps.data() + (y - y0) * 3 * n;
      std::copy_n(m0, n, out);
      std::copy_n(m1, n, out + n);
      std::copy_n(m2, n, out + 2 * n);
    }
    if (sink != nullptr) (*sink)(y, x0, n, m0, m1, m2);
    if (sums == nullptr) continue;
    double* tiles = sums->tiles.data() + ((y - first_tile_row) * sums->tiles_per_row + x0 / kTile) * kTerms;
    if (keep != nullptr) {
      constexpr size_t kState = ssimulacra2_kernels::kStateDoubles;
      double* states = keep->states.data() + (y - y0) * tile_count * kState;
      for (size_t t = 0; t < tile_count; ++t) {
        const size_t t0 = t * kTile, count = std::min(kTile, n - t0);
        const size_t first = s.tile_from[t];
        if (first >= count) continue;
        const float* maps[3] = {m0 + t0, m1 + t0, m2 + t0};
        const size_t held = keep->held_to[t];
        k.tile_terms_from(maps, count, held <= first ? held : 0, first, states + t * kState, tiles + t * kTerms);
      }
      if (y + 1 == y1)
        for (size_t t = 0; t < tile_count; ++t)
          if (s.tile_from[t] < std::min(kTile, n - t * kTile)) keep->held_to[t] = s.tile_from[t];
      continue;
    }
    const float* maps[3] = {m0, m1, m2};
    k.tile_terms(maps, n, tiles);
  }
}

// The reference's blurs of one scale and plane, if it keeps them.
std::optional<std::array<const float*, 2>> blurs_of(const Ssimulacra2Reference& ref, size_t scale, size_t plane) {
  const auto& blurs = ref.blurs();
  if (blurs.empty()) return std::nullopt;
  return std::array<const float*, 2>{blurs[scale].mean[plane].data(), blurs[scale].square[plane].data()};
}

// Each of `rows` rows of tiles summed in tile order into its row's terms.
void sum_tile_rows(const double* tiles, size_t tiles_per_row, size_t rows, double* out) {
  for (size_t y = 0; y < rows; ++y, tiles += tiles_per_row * kTerms, out += kTerms) {
    double acc[kTerms] = {};
    for (size_t t = 0; t < tiles_per_row; ++t)
      for (size_t j = 0; j < kTerms; ++j) acc[j] += tiles[t * kTerms + j];
    std::copy(acc, acc + kTerms, out);
  }
}

void sum_rows(Ssimulacra2State::Sums& sums, size_t y0, size_t y1) {
  sum_tile_rows(sums.tiles.data() + y0 * sums.tiles_per_row * kTerms, sums.tiles_per_row, y1 - y0,
                sums.rows.data() + y0 * kTerms);
}

void sum_blocks(Ssimulacra2State::Sums& sums, size_t height, size_t b0, size_t b1) {
  for (size_t b = b0; b < b1; ++b) {
    double acc[kTerms] = {};
    for (size_t y = b * kRowBlock; y < std::min(height, (b + 1) * kRowBlock); ++y)
      for (size_t j = 0; j < kTerms; ++j) acc[j] += sums.rows[y * kTerms + j];
    std::copy(acc, acc + kTerms, sums.blocks.begin() + b * kTerms);
  }
  double acc[kTerms] = {};
  const size_t blocks = sums.blocks.size() / kTerms;
  for (size_t b = 0; b < blocks; ++b)
    for (size_t j = 0; j < kTerms; ++j) acc[j] += sums.blocks[b * kTerms + j];
  std::copy(acc, acc + kTerms, sums.total.begin());
}

}  // namespace

// ---------------------------------------------------------------------------

double ssimulacra2_score_from_sub_scores(const Ssimulacra2SubScores& sub) {
  const size_t scales = std::min(sub.scales, kSsimulacra2MaxScales);
  double raw = 0.0;
  for (size_t c = 0; c < 3; ++c)
    for (size_t s = 0; s < scales; ++s)
      for (size_t n = 0; n < 2; ++n)
        for (size_t m = 0; m < 3; ++m)
          raw += kWeights[weight_index(scales, c, s, n, m)] *
                 std::fabs(sub.values[Ssimulacra2SubScores::index(c, s, n, m)]);
  double x = raw * 0.9562382616834844;
  x = 2.326765642916932 * x - 0.020884521182843837 * x * x + 6.248496625763138e-05 * x * x * x;
  if (x > 0.0) return 100.0 - 10.0 * std::pow(x, 0.6276336467831387);
  return 100.0;
}

std::shared_ptr<const Ssimulacra2Reference> Ssimulacra2Reference::prepare(const Ssimulacra2View& original,
                                                                         size_t threads) {
  if (!view_usable(original) || original.width < kSsimulacra2MinSize || original.height < kSsimulacra2MinSize)
    return nullptr;
  const Runner runner = own_threads(threads);
  if (!view_finite(original, runner)) return nullptr;
  auto ref = std::make_shared<Ssimulacra2Reference>();
  ref->width_ = original.width;
  ref->height_ = original.height;
  ref->threads_ = threads;
  ref->scales_ = build_pyramid(original, runner, nullptr);
  return finish(std::move(ref), {});
}

std::shared_ptr<const Ssimulacra2Reference> Ssimulacra2Reference::prepare_in_place(
    std::array<Ssimulacra2Buffer, 3> linear, size_t width, size_t height, size_t threads,
    const Ssimulacra2Parallel& on) {
  for (const Ssimulacra2Buffer& p : linear) {
    TROVEX_CHECK(p.size() >= width * height, "every linear plane holds width x height samples");
  }
  const Ssimulacra2View original{{linear[0].data(), linear[1].data(), linear[2].data()}, width, height, width};
  if (!view_usable(original) || original.width < kSsimulacra2MinSize || original.height < kSsimulacra2MinSize)
    return nullptr;
  const Runner runner = runner_of(threads, on);
  if (!view_finite(original, runner)) return nullptr;
  auto ref = std::make_shared<Ssimulacra2Reference>();
  ref->width_ = width;
  ref->height_ = height;
  ref->threads_ = threads;
  Scale top;
  top.width = width;
  top.height = height;
  top.planes = std::move(linear);
  pyramid_in_place({top.planes[0].data(), top.planes[1].data(), top.planes[2].data()}, width, height, runner,
                   [&](size_t s, Scale&& owned) {
                     ref->scales_.push_back(s == 0 ? std::move(top) : std::move(owned));
                   });
  return finish(std::move(ref), on);
}

std::shared_ptr<const Ssimulacra2Reference> Ssimulacra2Reference::finish(std::shared_ptr<Ssimulacra2Reference> ref,
                                                                        const Ssimulacra2Parallel& on) {
  const Ssimulacra2View original{{nullptr, nullptr, nullptr}, ref->width_, ref->height_, ref->width_};
  const Runner threads = runner_of(ref->threads_, on);
  // Plane means, summed per band of rows and then over the bands in order.
  const size_t bands = (original.height + kBandRows - 1) / kBandRows;
  std::vector<double> band_sums(bands * 3, 0.0);
  run_tasks(bands, original.width * original.height >= kParallelMinPixels, threads, [&](size_t b) {
    const size_t begin = b * kBandRows * original.width;
    const size_t end = std::min(original.height, (b + 1) * kBandRows) * original.width;
    for (size_t c = 0; c < 3; ++c) {
      const float* p = ref->scales_[0].planes[c].data();
      double sum = 0.0;
      for (size_t i = begin; i < end; ++i) sum += p[i];
      band_sums[b * 3 + c] = sum;
    }
  });
  for (size_t c = 0; c < 3; ++c) {
    double sum = 0.0;
    for (size_t b = 0; b < bands; ++b) sum += band_sums[b * 3 + c];
    ref->offsets_[c] = static_cast<float>(sum / static_cast<double>(original.width * original.height));
  }
  if (original.width * original.height <= kSsimulacra2BlurMaxPixels) {
    // Each row padded with zeros and blurred as an evaluation does it over
    // any columns (an output depends only on the samples around its own
    // column), then the blurred rows blurred down the columns as the
    // evaluation's column pass does it: taps in order, rows outside the
    // image taken as rows of zeros (and added like any other). A band blurs
    // the rows its columns reach into its own buffer, so that no blurred
    // plane is held beside the result.
    const Kernels& kernels = active_kernels();
    const float* gw = gauss_weights();
    struct Task {
      size_t scale, plane, y0, y1;
    };
    std::vector<Task> tasks;
    for (size_t s = 0; s < ref->scales_.size(); ++s) {
      const size_t w = ref->scales_[s].width, h = ref->scales_[s].height;
      Ssimulacra2Reference::Blurs blurs;
      for (size_t c = 0; c < 3; ++c) {
        blurs.mean[c] = Ssimulacra2Buffer(w * h);
        blurs.square[c] = Ssimulacra2Buffer(w * h);
        for (size_t y = 0; y < h; y += kBandRows) tasks.push_back({s, c, y, std::min(h, y + kBandRows)});
      }
      ref->blurs_.push_back(std::move(blurs));
    }
    run_tasks(tasks.size(), original.width * original.height >= kParallelMinPixels, threads, [&](size_t i) {
      const Task& t = tasks[i];
      const size_t w = ref->scales_[t.scale].width, h = ref->scales_[t.scale].height;
      const float offset = ref->offsets_[t.plane];
      const float* plane = ref->scales_[t.scale].planes[t.plane].data();
      auto& blurs = ref->blurs_[t.scale];
      // Rows [first, last) blurred along the row, less the offset and squared.
      const size_t first = t.y0 >= static_cast<size_t>(kRadius) ? t.y0 - kRadius : 0;
      const size_t last = std::min(h, t.y1 + kRadius);
      std::vector<float> padded(w + 2 * kRadius), squared(w + 2 * kRadius);
      std::vector<float> mean((last - first) * w), square((last - first) * w), zero(w, 0.0f);
      for (size_t y = first; y < last; ++y) {
        pad_row(plane + y * w, w, 0, w, offset, padded.data());
        for (size_t j = 0; j < padded.size(); ++j) squared[j] = padded[j] * padded[j];
        kernels.blur_row(padded.data(), gw, mean.data() + (y - first) * w, w);
        kernels.blur_row(squared.data(), gw, square.data() + (y - first) * w, w);
      }
      for (const bool sq : {false, true}) {
        const float* in = sq ? square.data() : mean.data();
        float* out = (sq ? blurs.square : blurs.mean)[t.plane].data();
        for (size_t y = t.y0; y < t.y1; ++y) {
          const float* r[kTaps];
          for (int k = 0; k < kTaps; ++k) {
            const ptrdiff_t ry = static_cast<ptrdiff_t>(y) + k - kRadius;
            r[k] = ry >= 0 && ry < static_cast<ptrdiff_t>(h) ? in + (static_cast<size_t>(ry) - first) * w : zero.data();
          }
          float* o = out + y * w;
          for (size_t x = 0; x < w; ++x) {
            float acc = gw[0] * r[0][x];
            for (int k = 1; k < kTaps; ++k) acc = acc + gw[k] * r[k][x];
            o[x] = acc;
          }
        }
      }
    });
  }
  return ref;
}

Ssimulacra2Buffer::Ssimulacra2Buffer(size_t size) : size_(size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size > (size_t{1} << 60) / sizeof(float)) throw std::bad_alloc();
  const size_t bytes = std::max<size_t>(size, 1) * sizeof(float);
  void* p = nullptr;
  if (bytes >= 2 * kHugePage) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<float*>(p));
}

void Ssimulacra2Buffer::Free::operator()(float* p) const { std::free(p); }

void Ssimulacra2Checkpoint::clear() {
  filled_ = false;
  restored_ = false;
  owner_.reset();
  spans_.clear();
  floats_.clear();
  doubles_.clear();
}

std::optional<Ssimulacra2State> Ssimulacra2State::create(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                         const Ssimulacra2View& distorted) {
  if (!reference || !view_usable(distorted) || distorted.width != reference->width() ||
      distorted.height != reference->height())
    return std::nullopt;
  const Runner threads = own_threads(reference->threads());
  if (!view_finite(distorted, threads)) return std::nullopt;
  Ssimulacra2State state;
  state.reference_ = std::move(reference);
  const Kernels& kernels = active_kernels();
  state.kernels_ = &kernels;
  state.distorted_ = build_pyramid(distorted, threads, &state.linear_);
  const auto& ref_scales = state.reference_->scales();
  TROVEX_CHECK(ref_scales.size() == state.distorted_.size(), "reference and distorted pyramids have equal depth");
  for (const auto& scale : state.distorted_) state.row_versions_.emplace_back(scale.height, 0);

  const size_t nscales = ref_scales.size();
  state.sums_.resize(nscales * 3);
  struct Task {
    size_t scale, plane, y0, y1;
  };
  std::vector<Task> tasks;
  for (size_t s = 0; s < nscales; ++s) {
    const size_t w = ref_scales[s].width, h = ref_scales[s].height;
    for (size_t c = 0; c < 3; ++c) {
      Sums& sums = state.sums_[s * 3 + c];
      sums.tiles_per_row = (w + kTile - 1) / kTile;
      sums.tiles.assign(h * sums.tiles_per_row * kTerms, 0.0);
      sums.rows.assign(h * kTerms, 0.0);
      sums.blocks.assign((h + kRowBlock - 1) / kRowBlock * kTerms, 0.0);
      for (size_t y = 0; y < h; y += kBandRows) tasks.push_back({s, c, y, std::min(h, y + kBandRows)});
    }
  }
  const bool keep_maps = distorted.width * distorted.height <= kSsimulacra2MapsMaxPixels &&
                         !state.reference_->blurs().empty();
  if (keep_maps) {
    state.maps_.resize(nscales * 3);
    for (size_t s = 0; s < nscales; ++s)
      for (size_t c = 0; c < 3; ++c) state.maps_[s * 3 + c].resize(3 * ref_scales[s].width * ref_scales[s].height);
  }
  const size_t workers =
      worker_count(tasks.size(), distorted.width * distorted.height >= kParallelMinPixels, threads);
  std::vector<Scratch> scratch(workers);
  run_tasks(tasks.size(), workers, threads, [&](size_t i, size_t worker) {
    const Task& t = tasks[i];
    const auto& ref = ref_scales[t.scale];
    const auto blurs = blurs_of(*state.reference_, t.scale, t.plane);
    compute_tiles(kernels, ref.planes[t.plane].data(), state.distorted_[t.scale].planes[t.plane].data(),
                  state.reference_->offsets()[t.plane], ref.width, ref.height, 0, ref.width, t.y0, t.y1,
                  &state.sums_[t.scale * 3 + t.plane], scratch[worker], nullptr, blurs ? &*blurs : nullptr, 0,
                  nullptr, nullptr, 0, 0, nullptr, nullptr,
                  keep_maps ? state.maps_[t.scale * 3 + t.plane].data() : nullptr);
  });
  for (size_t s = 0; s < nscales; ++s) {
    for (size_t c = 0; c < 3; ++c) {
      Sums& sums = state.sums_[s * 3 + c];
      sum_rows(sums, 0, ref_scales[s].height);
      sum_blocks(sums, ref_scales[s].height, 0, sums.blocks.size() / kTerms);
    }
  }
  state.rescore();
  return state;
}

std::optional<double> Ssimulacra2State::score_in_place(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                       const std::array<float*, 3>& linear, size_t width,
                                                       size_t height, const Ssimulacra2Parallel& on) {
  const Ssimulacra2View distorted{{linear[0], linear[1], linear[2]}, width, height, width};
  if (!reference || !view_usable(distorted) || distorted.width != reference->width() ||
      distorted.height != reference->height())
    return std::nullopt;
  const Runner threads = runner_of(reference->threads(), on);
  if (!view_finite(distorted, threads)) return std::nullopt;
  Ssimulacra2State state;
  state.reference_ = std::move(reference);
  const Kernels& kernels = active_kernels();
  state.kernels_ = &kernels;
  const auto& ref_scales = state.reference_->scales();
  TROVEX_CHECK(ref_scales.size() == scale_sizes(width, height).size(),
               "reference and distorted pyramids have equal depth");
  const size_t nscales = ref_scales.size();
  state.sums_.resize(nscales * 3);
  const bool parallel = width * height >= kParallelMinPixels;
  std::vector<Scratch> scratch;
  // A worker's tiles of the band it computes: no tile is read again once its
  // row is summed, so the scale's tiles are never held whole.
  std::vector<std::vector<double>> band_tiles;
  // Each scale's terms as `create` sums them, from the scale while it lies in
  // memory.
  pyramid_in_place(linear, width, height, threads, [&](size_t s, Ssimulacra2Reference::Scale&& owned) {
    const auto& ref = ref_scales[s];
    const std::array<const float*, 3> planes =
        s == 0 ? std::array<const float*, 3>{linear[0], linear[1], linear[2]}
               : std::array<const float*, 3>{owned.planes[0].data(), owned.planes[1].data(), owned.planes[2].data()};
    struct Task {
      size_t plane, y0, y1;
    };
    std::vector<Task> tasks;
    const size_t w = ref.width, h = ref.height;
    for (size_t c = 0; c < 3; ++c) {
      Sums& sums = state.sums_[s * 3 + c];
      sums.tiles_per_row = (w + kTile - 1) / kTile;
      sums.rows.assign(h * kTerms, 0.0);
      sums.blocks.assign((h + kRowBlock - 1) / kRowBlock * kTerms, 0.0);
      for (size_t y = 0; y < h; y += kBandRows) tasks.push_back({c, y, std::min(h, y + kBandRows)});
    }
    const size_t workers = worker_count(tasks.size(), parallel, threads);
    if (scratch.size() < workers) scratch.resize(workers);
    if (band_tiles.size() < workers) band_tiles.resize(workers);
    run_tasks(tasks.size(), workers, threads, [&](size_t i, size_t worker) {
      const Task& t = tasks[i];
      const auto blurs = blurs_of(*state.reference_, s, t.plane);
      Sums& sums = state.sums_[s * 3 + t.plane];
      Sums band;
      band.tiles_per_row = sums.tiles_per_row;
      band.tiles = std::move(band_tiles[worker]);
      band.tiles.assign((t.y1 - t.y0) * band.tiles_per_row * kTerms, 0.0);
      compute_tiles(kernels, ref.planes[t.plane].data(), planes[t.plane], state.reference_->offsets()[t.plane],
                    ref.width, ref.height, 0, ref.width, t.y0, t.y1, &band, scratch[worker], nullptr,
                    blurs ? &*blurs : nullptr, t.y0);
      sum_tile_rows(band.tiles.data(), band.tiles_per_row, t.y1 - t.y0, sums.rows.data() + t.y0 * kTerms);
      band_tiles[worker] = std::move(band.tiles);
    });
    for (size_t c = 0; c < 3; ++c) {
      Sums& sums = state.sums_[s * 3 + c];
      sum_blocks(sums, h, 0, sums.blocks.size() / kTerms);
    }
  });
  state.rescore();
  return state.score();
}

void Ssimulacra2State::rescore() {
  const auto& scales = reference_->scales();
  Ssimulacra2SubScores sub;
  sub.scales = scales.size();
  for (size_t s = 0; s < scales.size(); ++s) {
    const double n = static_cast<double>(scales[s].width * scales[s].height);
    for (size_t c = 0; c < 3; ++c) {
      const Sums& sums = sums_[s * 3 + c];
      for (size_t m = 0; m < 3; ++m) {
        sub.values[Ssimulacra2SubScores::index(c, s, 0, m)] = sums.total[m * 2] / n;
        sub.values[Ssimulacra2SubScores::index(c, s, 1, m)] = std::pow(sums.total[m * 2 + 1] / n, 0.25);
      }
    }
  }
  sub_scores_ = sub;
  score_ = ssimulacra2_score_from_sub_scores(sub);
}

bool Ssimulacra2State::update_region(const Ssimulacra2View& distorted, const Ssimulacra2Rect& rect) {
  return update(distorted, rect, nullptr);
}

bool Ssimulacra2State::update_region(const Ssimulacra2View& distorted, const Ssimulacra2Rect& rect,
                                     Ssimulacra2Checkpoint& checkpoint) {
  return update(distorted, rect, &checkpoint);
}

namespace {
enum SpanKind : uint8_t { kPyramid = 0, kTiles = 1, kRows = 2, kBlocks = 3, kTotal = 4, kLinear = 5, kMaps = 6 };

// Empties the held partial sums when maps of rows [y0, y1), columns
// [x0, x1) that they were summed from change.
void forget_prefix(Ssimulacra2State::TilePrefix& prefix, size_t y0, size_t y1, size_t x0, size_t x1) {
  if (prefix.to == 0 || y1 <= prefix.y0 || prefix.y1 <= y0) return;
  const size_t start = prefix.tile * kTile;
  if (x1 <= start || start + prefix.to <= x0) return;
  prefix.to = 0;
}
}

bool Ssimulacra2State::update(const Ssimulacra2View& distorted, const Ssimulacra2Rect& rect,
                              Ssimulacra2Checkpoint* checkpoint) {
  const size_t width = reference_->width(), height = reference_->height();
  size_t x0 = rect.x0, y0 = rect.y0;
  size_t x1 = std::min(rect.x1, width), y1 = std::min(rect.y1, height);
  // A checkpoint that restored this state over the same rect, with no change
  // since, already holds everything the update would save (the same spans,
  // values and score).
  const bool resave = checkpoint != nullptr && checkpoint->restored_ && checkpoint->version_ == version_ &&
                      checkpoint->rect_ == std::array<size_t, 4>{x0, y0, x1, y1} &&
                      checkpoint->owner_.lock() == identity_;
  if (checkpoint != nullptr && !resave) checkpoint->clear();
  if (checkpoint != nullptr) checkpoint->restored_ = false;
  const auto fail = [&] {
    if (checkpoint != nullptr) checkpoint->clear();
    return false;
  };
  if (!view_usable(distorted) || distorted.width != width || distorted.height != height) return fail();
  if (x0 >= x1 || y0 >= y1) {
    if (checkpoint != nullptr) checkpoint->clear();
    return true;
  }
  if (!rect_finite(distorted, x0, y0, x1, y1)) return fail();
  // A roll back's maps and norm terms not yet written back: this update
  // computes every one of them again when it is over the same rect, and
  // needs them then only to save them, for the checkpoint they came from,
  // which takes its record back. Otherwise they are written back first.
  if (resave) {
    // The roll back that left the state at this version came through the
    // checkpoint (or a copy of it, which names the same record).
    TROVEX_CHECK(pending_, "a rolled-back record held for its checkpoint");
    pending_ = false;
    std::swap(pending_record_.spans_, checkpoint->spans_);
    std::swap(pending_record_.floats_, checkpoint->floats_);
    std::swap(pending_record_.doubles_, checkpoint->doubles_);
  } else if (pending_) {
    if (checkpoint != nullptr || pending_rect_ != std::array<size_t, 4>{x0, y0, x1, y1})
      settle();
    else
      pending_ = false;
  }
  ++version_;
  if (checkpoint != nullptr) checkpoint->rect_ = {x0, y0, x1, y1};

  // Records `rows` runs of `length` samples starting at `offset`, `step` apart.
  auto save = [&](uint8_t kind, size_t scale, size_t plane, size_t offset, size_t length, size_t rows,
                  size_t step) {
    if (checkpoint == nullptr || resave || length == 0 || rows == 0) return;
    checkpoint->spans_.push_back({kind, static_cast<uint8_t>(scale), static_cast<uint8_t>(plane), offset, length,
                                  rows, step});
    for (size_t r = 0; r < rows; ++r) {
      const size_t at = offset + r * step;
      if (kind == kMaps) {
        const float* src = maps_[scale * 3 + plane].data() + at;
        checkpoint->floats_.insert(checkpoint->floats_.end(), src, src + length);
      } else if (kind == kPyramid || kind == kLinear) {
        const float* src = (kind == kPyramid ? distorted_ : linear_)[scale].planes[plane].data() + at;
        checkpoint->floats_.insert(checkpoint->floats_.end(), src, src + length);
      } else {
        const Sums& sums = sums_[scale * 3 + plane];
        const double* src = kind == kTiles    ? sums.tiles.data()
                            : kind == kRows   ? sums.rows.data()
                            : kind == kBlocks ? sums.blocks.data()
                                              : sums.total.data();
        checkpoint->doubles_.insert(checkpoint->doubles_.end(), src + at, src + at + length);
      }
    }
  };
  if (checkpoint != nullptr && !resave) {
    checkpoint->sub_scores_ = sub_scores_;
    checkpoint->score_ = score_;
  }
  if (checkpoint != nullptr) checkpoint->filled_ = true;

  const Kernels& kernels = *static_cast<const Kernels*>(kernels_);
  const auto& ref_scales = reference_->scales();
  if (map_cache_.size() != ref_scales.size() * 3) map_cache_.assign(ref_scales.size() * 3, {});
  if (row_cache_.size() != ref_scales.size() * 3) row_cache_.assign(ref_scales.size() * 3, {});
  if (prefix_.size() != ref_scales.size() * 3) prefix_.assign(ref_scales.size() * 3, {});
  ++serial_;
  if (checkpoint != nullptr) checkpoint->serial_ = serial_;
  // Reused across updates: they are small and frequent.
  thread_local Scratch scratch;
  for (size_t s = 0; s < ref_scales.size(); ++s) {
    const size_t w = ref_scales[s].width, h = ref_scales[s].height;
    if (s > 0) {
      x0 /= 2;
      y0 /= 2;
      x1 = std::min(w, (x1 + 1) / 2);
      y1 = std::min(h, (y1 + 1) / 2);
    }
    if (s > 0) {
      for (size_t c = 0; c < 3; ++c) save(kLinear, s, c, y0 * w + x0, x1 - x0, y1 - y0, w);
      downsample_rect(s == 1 ? distorted : view_of(linear_[s - 1]), linear_[s], x0, y0, x1, y1);
    }
    for (size_t c = 0; c < 3; ++c) save(kPyramid, s, c, y0 * w + x0, x1 - x0, y1 - y0, w);
    convert_rect(s == 0 ? distorted : view_of(linear_[s]), distorted_[s], x0, y0, x1, y1);
    for (size_t y = y0; y < y1; ++y) ++row_versions_[s][y];
    // Maps change within the blur radius of the changed samples.
    const size_t wy0 = y0 >= static_cast<size_t>(kRadius) ? y0 - kRadius : 0;
    const size_t wy1 = std::min(h, y1 + kRadius);
    const size_t wx0 = x0 >= static_cast<size_t>(kRadius) ? x0 - kRadius : 0;
    const size_t wx1 = std::min(w, x1 + kRadius);
    const size_t t0 = wx0 / kTile, t1 = (wx1 + kTile - 1) / kTile;
    const size_t b0 = wy0 / kRowBlock, b1 = (wy1 + kRowBlock - 1) / kRowBlock;
    for (size_t c = 0; c < 3; ++c) {
      Sums& sums = sums_[s * 3 + c];
      save(kTiles, s, c, (wy0 * sums.tiles_per_row + t0) * kTerms, (t1 - t0) * kTerms, wy1 - wy0,
           sums.tiles_per_row * kTerms);
      save(kRows, s, c, wy0 * kTerms, (wy1 - wy0) * kTerms, 1, 0);
      save(kBlocks, s, c, b0 * kTerms, (b1 - b0) * kTerms, 1, 0);
      save(kTotal, s, c, 0, kTerms, 1, 0);
      const auto blurs = blurs_of(*reference_, s, c);
      if (!maps_.empty()) {
        // The maps of the columns the change reaches (in whole groups of
        // eight), into the plane's maps; every tile they meet summed again
        // from those, as a full evaluation sums it.
        std::vector<float>& maps = maps_[s * 3 + c];
        const size_t xa = wx0 / 8 * 8, xb = std::min(w, (wx1 + 7) / 8 * 8);
        save(kMaps, s, c, wy0 * 3 * w + xa, xb - xa, 3 * (wy1 - wy0), w);
        const bool small = (xb - xa) * (wy1 - wy0) <= kMapCacheSamples;
        compute_tiles(kernels, ref_scales[s].planes[c].data(), distorted_[s].planes[c].data(),
                      reference_->offsets()[c], w, h, xa, xb, wy0, wy1, nullptr, scratch, nullptr,
                      blurs ? &*blurs : nullptr, 0, nullptr, nullptr, wx0, wx1,
                      small ? &row_cache_[s * 3 + c] : nullptr, row_versions_[s].data(), maps.data());
        const size_t tx0 = t0 * kTile, tx1 = std::min(w, t1 * kTile);
        // The first tile's columns before xa keep their maps: their partial
        // sums are taken up where an update over the same rows that began
        // at the same column held them, else held for the next one.
        TilePrefix& prefix = prefix_[s * 3 + c];
        forget_prefix(prefix, wy0, wy1, xa, xb);
        const size_t to = xa - tx0, first_count = std::min(kTile, w - tx0);
        const bool resume = to != 0 && prefix.to == to && prefix.tile == t0 && prefix.y0 == wy0 && prefix.y1 == wy1;
        if (to != 0 && !resume) {
          prefix.y0 = wy0, prefix.y1 = wy1, prefix.tile = t0, prefix.to = to;
          prefix.states.resize((wy1 - wy0) * ssimulacra2_kernels::kStateDoubles);
        }
        for (size_t y = wy0; y < wy1; ++y) {
          const float* row = maps.data() + y * 3 * w + tx0;
          const float* m[3] = {row, row + w, row + 2 * w};
          double* out = sums.tiles.data() + (y * sums.tiles_per_row + t0) * kTerms;
          if (to == 0) {
            kernels.tile_terms(m, tx1 - tx0, out);
            continue;
          }
          kernels.tile_terms_from(m, first_count, resume ? to : 0, to,
                                  prefix.states.data() + (y - wy0) * ssimulacra2_kernels::kStateDoubles, out);
          if (tx1 - tx0 > first_count) {
            const float* rest[3] = {m[0] + first_count, m[1] + first_count, m[2] + first_count};
            kernels.tile_terms(rest, tx1 - tx0 - first_count, out + kTerms);
          }
        }
        sum_rows(sums, wy0, wy1);
        sum_blocks(sums, h, b0, b1);
        continue;
      }
      std::array<MapCache, 2>& cache = map_cache_[s * 3 + c];
      const size_t cx0 = t0 * kTile, cx1 = std::min(w, t1 * kTile);
      const bool small = (cx1 - cx0) * (wy1 - wy0) <= kMapCacheSamples;
      // Over the rows and columns the held maps cover, they are updated in
      // place; otherwise the other cache receives this update's maps.
      const bool same = small && !cache[0].empty() && cache[0].x0 == cx0 && cache[0].x1 == cx1 &&
                        cache[0].y0 == wy0 && cache[0].y1 == wy1;
      compute_tiles(kernels, ref_scales[s].planes[c].data(), distorted_[s].planes[c].data(),
                    reference_->offsets()[c], w, h, cx0, cx1, wy0, wy1, &sums, scratch, nullptr,
                    blurs ? &*blurs : nullptr, 0, &cache[0], small ? &cache[same ? 0 : 1] : nullptr, wx0, wx1,
                    small ? &row_cache_[s * 3 + c] : nullptr, row_versions_[s].data());
      if (small) {
        if (!same) std::swap(cache[0], cache[1]);
        cache[0].change0 = wx0;
        cache[0].change1 = wx1;
      } else {
        cache[0].x1 = cache[0].x0;  // its maps may no longer match
      }
      sum_rows(sums, wy0, wy1);
      sum_blocks(sums, h, b0, b1);
    }
  }
  rescore();
  return true;
}

void Ssimulacra2State::write_back(const Ssimulacra2Checkpoint& record, bool samples) {
  size_t fpos = 0, dpos = 0;
  for (const auto& span : record.spans_) {
    const bool pyramid = span.kind == kPyramid || span.kind == kLinear;
    if (pyramid != samples) {
      (span.kind == kMaps || pyramid ? fpos : dpos) += span.rows * span.length;
      continue;
    }
    if (span.kind == kMaps && size_t{span.scale} * 3 + span.plane < prefix_.size()) {
      // The span's rows hold the three maps of each pyramid row in turn.
      const size_t w = distorted_[span.scale].width;
      const size_t y = span.offset / (3 * w), x = span.offset % (3 * w);
      forget_prefix(prefix_[span.scale * 3 + span.plane], y, y + (span.rows + 2) / 3, x, x + span.length);
    }
    for (size_t r = 0; r < span.rows; ++r) {
      const size_t at = span.offset + r * span.row_step;
      if (span.kind == kMaps) {
        float* dst = maps_[span.scale * 3 + span.plane].data() + at;
        std::copy(record.floats_.begin() + fpos, record.floats_.begin() + fpos + span.length, dst);
        fpos += span.length;
      } else if (pyramid) {
        float* dst = (span.kind == kPyramid ? distorted_ : linear_)[span.scale].planes[span.plane].data() + at;
        if (span.kind == kPyramid) ++row_versions_[span.scale][at / distorted_[span.scale].width];
        std::copy(record.floats_.begin() + fpos, record.floats_.begin() + fpos + span.length, dst);
        fpos += span.length;
      } else {
        Sums& sums = sums_[span.scale * 3 + span.plane];
        double* dst = span.kind == kTiles    ? sums.tiles.data()
                      : span.kind == kRows   ? sums.rows.data()
                      : span.kind == kBlocks ? sums.blocks.data()
                                             : sums.total.data();
        std::copy(record.doubles_.begin() + dpos, record.doubles_.begin() + dpos + span.length, dst + at);
        dpos += span.length;
      }
    }
  }
}

void Ssimulacra2State::settle() {
  if (!pending_) return;
  pending_ = false;
  write_back(pending_record_, false);
  // The checkpoint it came from no longer names the record.
  ++version_;
}

void Ssimulacra2State::roll_back(Ssimulacra2Checkpoint& checkpoint) {
  if (!checkpoint.filled_) return;
  settle();
  // Undoing the last update brings back the maps of the columns it changed;
  // undoing an earlier one may bring back any.
  for (auto& cache : map_cache_) {
    if (checkpoint.serial_ == serial_) {
      cache[0].skip0 = cache[0].change0;
      cache[0].skip1 = cache[0].change1;
    } else {
      cache[0].x1 = cache[0].x0;
    }
  }
  // The pyramid's samples go back at once; the maps and norm terms, which
  // only updates read, when the next one needs them (an update over the
  // same rect computes every one of them again, see update).
  write_back(checkpoint, true);
  std::swap(pending_record_.spans_, checkpoint.spans_);
  std::swap(pending_record_.floats_, checkpoint.floats_);
  std::swap(pending_record_.doubles_, checkpoint.doubles_);
  pending_ = true;
  pending_rect_ = checkpoint.rect_;
  sub_scores_ = checkpoint.sub_scores_;
  score_ = checkpoint.score_;
  ++version_;
  checkpoint.filled_ = false;
  checkpoint.restored_ = true;
  checkpoint.version_ = version_;
  checkpoint.owner_ = identity_;
}

std::vector<float> Ssimulacra2State::error_map() const {
  const size_t width = reference_->width(), height = reference_->height();
  std::vector<float> map(width * height, 0.0f);
  const Kernels& kernels = *static_cast<const Kernels*>(kernels_);
  const auto& ref_scales = reference_->scales();
  std::vector<double> acc(width * height, 0.0);
  Scratch scratch;
  for (size_t s = 0; s < ref_scales.size(); ++s) {
    const size_t w = ref_scales[s].width, h = ref_scales[s].height;
    const double n = static_cast<double>(w * h);
    for (size_t c = 0; c < 3; ++c) {
      double wm[3];
      for (size_t m = 0; m < 3; ++m) wm[m] = kWeights[weight_index(ref_scales.size(), c, s, 0, m)] / n;
      const MapRowSink sink = [&](size_t y, size_t x0, size_t count, const float* m0, const float* m1,
                                  const float* m2) {
        const size_t fy0 = y << s, fy1 = std::min(height, (y + 1) << s);
        for (size_t i = 0; i < count; ++i) {
          const size_t x = x0 + i;
          const size_t fx0 = x << s, fx1 = std::min(width, (x + 1) << s);
          if (fx0 >= fx1 || fy0 >= fy1) continue;
          const double v = (wm[0] * m0[i] + wm[1] * m1[i] + wm[2] * m2[i]) /
                           static_cast<double>((fx1 - fx0) * (fy1 - fy0));
          for (size_t fy = fy0; fy < fy1; ++fy)
            for (size_t fx = fx0; fx < fx1; ++fx) acc[fy * width + fx] += v;
        }
      };
      const auto blurs = blurs_of(*reference_, s, c);
      compute_tiles(kernels, ref_scales[s].planes[c].data(), distorted_[s].planes[c].data(),
                    reference_->offsets()[c], w, h, 0, w, 0, h, nullptr, scratch, &sink, blurs ? &*blurs : nullptr);
    }
  }
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<float>(acc[i]);
  return map;
}

std::optional<double> ssimulacra2_full_score(std::shared_ptr<const Ssimulacra2Reference> reference,
                                             const Ssimulacra2View& distorted, std::vector<float>* error_map) {
  auto state = Ssimulacra2State::create(std::move(reference), distorted);
  if (!state) return std::nullopt;
  if (error_map != nullptr) *error_map = state->error_map();
  return state->score();
}

std::optional<double> ssimulacra2_score(const Ssimulacra2View& original, const Ssimulacra2View& distorted,
                                        size_t threads) {
  auto reference = Ssimulacra2Reference::prepare(original, threads);
  if (!reference) return std::nullopt;
  return ssimulacra2_full_score(std::move(reference), distorted);
}

}  // namespace trovex
