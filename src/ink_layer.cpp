#include "ink_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "check.h"
#include "thread_pool.h"

namespace trovex {

namespace {

constexpr uint64_t MIN_PIXELS = 4096;
constexpr uint32_t MIN_STROKE_PIXELS = 16;
constexpr size_t MAX_CANDIDATES = 24;
constexpr size_t MAX_INKS = 16;
constexpr uint64_t NOT_KEPT = ~uint64_t{0};

uint32_t luma(const uint8_t* p) { return (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8; }

int channel_distance(const uint8_t* a, const uint8_t* b) {
  return std::max({std::abs(int(a[0]) - int(b[0])), std::abs(int(a[1]) - int(b[1])), std::abs(int(a[2]) - int(b[2]))});
}

int channel_distance(const uint8_t* a, const InkCandidate& c) {
  const uint8_t b[3] = {c.red, c.green, c.blue};
  return channel_distance(a, b);
}

// The chroma distance: the larger change of R - G and of B - G.
int chroma_distance(const uint8_t* p, const uint8_t* q) {
  const int dr = (int(q[0]) - int(q[1])) - (int(p[0]) - int(p[1]));
  const int db = (int(q[2]) - int(q[1])) - (int(p[2]) - int(p[1]));
  return std::max(std::abs(dr), std::abs(db));
}

bool partners_agree(const uint8_t* a, const uint8_t* b) {
  return std::abs(int(a[0]) - int(b[0])) < 16 && std::abs(int(a[1]) - int(b[1])) < 16 &&
         std::abs(int(a[2]) - int(b[2])) < 16;
}

uint64_t partner_before(uint64_t v, uint64_t size) { return v >= 5 ? v - 5 : std::min(v + 5, size - 1); }
uint64_t partner_after(uint64_t v, uint64_t size) {
  if (v + 5 < size) return v + 5;
  return v >= 5 ? v - 5 : 0;
}

// Within +-2^30 the floor of the non-negative v + 0.5 (or -v + 0.5) is its
// truncation, which needs no call; the rest (NaN too) takes the floor.
float round_half_away(float v) {
  if (v >= 0.0f && v < 0x1p30f) return static_cast<float>(static_cast<int32_t>(v + 0.5f));
  if (v < 0.0f && v > -0x1p30f) return -static_cast<float>(static_cast<int32_t>(-v + 0.5f));
  return v < 0.0f ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f);
}

// Pixels per range of the spread loops: enough work per task to pay for
// handing it out.
constexpr uint64_t PIXEL_GRAIN = uint64_t{1} << 14;

// Splits [0, n) into ranges of `grain` items (the last may be shorter) and
// runs body(range, begin, end) for each, on the pool when one is given. The
// ranges do not depend on the thread count: a body writes only its own
// items or its own range's slots, and the caller combines those in range
// order, so the result is the same on any pool.
class Spread {
 public:
  explicit Spread(ThreadPool* pool) : pool_(pool != nullptr && pool->thread_count() > 1 ? pool : nullptr) {
    if (pool_ != nullptr) scratch_ = make_worker_scratch();
  }
  static size_t ranges(uint64_t n, uint64_t grain) { return static_cast<size_t>((n + grain - 1) / grain); }
  template <class F>
  void run(uint64_t n, uint64_t grain, F&& body) {
    const size_t k = ranges(n, grain);
    auto task = [&](size_t i, WorkerScratch&) { body(i, i * grain, std::min<uint64_t>(n, (i + 1) * grain)); };
    if (pool_ == nullptr || k < 2) {
      for (size_t i = 0; i < k; ++i) body(i, i * grain, std::min<uint64_t>(n, (i + 1) * grain));
      return;
    }
    parallel_for(*pool_, pool_->thread_count(), *scratch_, k, k, task);
  }

 private:
  ThreadPool* pool_;
  std::unique_ptr<WorkerScratch> scratch_;
};

// The row of a pixel index without a hardware division: for indices and
// widths below 2^32 the high half of p * ceil(2^64 / w) is exactly p / w.
class RowOf {
 public:
  RowOf(uint64_t width, uint64_t pixels)
      : width_(width), magic_(width > 1 && width <= 0xFFFFFFFFu && pixels <= 0xFFFFFFFFu ? ~uint64_t{0} / width + 1 : 0) {}
  uint64_t operator()(uint64_t p) const {
    if (magic_ == 0) return p / width_;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(magic_) * p) >> 64);
  }

 private:
  uint64_t width_;
  uint64_t magic_;
};

// One smoothing pass over the values [begin, end) of a run of pixels whose
// 3 x 3 windows are all held (3 values per pixel, `row` values per row): each
// becomes the mean of its window, the nine added in raster order.
void smooth_run(const float* __restrict before, float* __restrict after, uint64_t begin, uint64_t end,
                uint64_t row) {
  for (uint64_t j = begin; j < end; ++j) {
    float sum = 0.0f;
    sum += before[j - row - 3];
    sum += before[j - row];
    sum += before[j - row + 3];
    sum += before[j - 3];
    sum += before[j];
    sum += before[j + 3];
    sum += before[j + row - 3];
    sum += before[j + row];
    sum += before[j + row + 3];
    after[j] = sum / 9.0f;
  }
}

// Joins per-range lists in range order.
void join_in_order(std::vector<std::vector<uint64_t>>& parts, std::vector<uint64_t>& out) {
  size_t total = out.size();
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

std::optional<InkDetection> detect_ink_layer(std::span<const uint8_t> pixels,
                                             std::optional<std::span<const uint8_t>> alpha, uint64_t width,
                                             uint64_t height, ThreadPool* pool) {
  if (width == 0 || height == 0 || width * height < MIN_PIXELS) return std::nullopt;
  Spread spread(pool);
  const uint64_t count = pixels.size() / 3;
  std::vector<uint8_t> lum(count);
  spread.run(count, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) lum[i] = static_cast<uint8_t>(luma(&pixels[3 * i]));
  });

  std::vector<uint8_t> mask(count, 0);
  const uint64_t rows = count / width;
  auto px = [&](uint64_t x, uint64_t y) { return &pixels[3 * (y * width + x)]; };
  auto lm = [&](uint64_t x, uint64_t y) { return int(lum[y * width + x]); };
  const uint64_t row_grain = std::max<uint64_t>(PIXEL_GRAIN / width, 1);
  std::vector<uint64_t> range_strokes(Spread::ranges(rows, row_grain), 0);
  spread.run(rows, row_grain, [&](size_t range, uint64_t first_row, uint64_t end_row) {
  uint64_t strokes = 0;
  for (uint64_t y = first_row; y < end_row; ++y) {
    const uint64_t up = partner_before(y, height), down = partner_after(y, height);
    for (uint64_t x = y % 2; x < width; x += 2) {
      const uint64_t left = partner_before(x, width), right = partner_after(x, width);
      // Partner rows beyond the rows held (a short buffer) cannot be read.
      const bool rows_held = up < rows && down < rows;
      const int l = lm(x, y);
      auto peak = [](int d1, int d2) { return (d1 > 24 && d2 > 24) || (d1 < -24 && d2 < -24); };
      bool stroke = peak(l - lm(left, y), l - lm(right, y));
      if (!stroke && rows_held) stroke = peak(l - lm(x, up), l - lm(x, down));
      if (!stroke) {
        const uint8_t *p = px(x, y), *a = px(left, y), *b = px(right, y);
        stroke = chroma_distance(p, a) > 24 && chroma_distance(p, b) > 24 && partners_agree(a, b);
      }
      if (!stroke && rows_held) {
        const uint8_t *p = px(x, y), *a = px(x, up), *b = px(x, down);
        stroke = chroma_distance(p, a) > 24 && chroma_distance(p, b) > 24 && partners_agree(a, b);
      }
      // A pixel not fully opaque is no stroke.
      const uint64_t i = y * width + x;
      if (stroke && alpha && i < alpha->size() && (*alpha)[i] != 255) stroke = false;
      mask[i] = stroke ? 1 : 0;
      strokes += stroke ? 1 : 0;
    }
  }
  range_strokes[range] = strokes;
  });
  // The strokes before each range of rows.
  std::vector<uint64_t> strokes_before(range_strokes.size(), 0);
  uint64_t strokes = 0;
  for (size_t r = 0; r < range_strokes.size(); ++r) {
    strokes_before[r] = strokes;
    strokes += range_strokes[r];
  }
  if (strokes < MIN_STROKE_PIXELS) return std::nullopt;

  // Colour statistics of at most 4096 stroke samples: every step-th stroke
  // pixel in raster order, each range of rows listing its own.
  const uint64_t step = (strokes + 4095) / 4096;
  std::vector<std::vector<uint64_t>> range_samples(range_strokes.size());
  spread.run(rows, row_grain, [&](size_t range, uint64_t first_row, uint64_t end_row) {
    uint64_t seen = strokes_before[range];
    for (uint64_t i = first_row * width; i < end_row * width; ++i) {
      if (mask[i] == 0) continue;
      if (seen++ % step == 0) range_samples[range].push_back(i);
    }
  });
  struct Bin {
    uint32_t count = 0, r = 0, g = 0, b = 0;
  };
  std::vector<Bin> bins(4096);
  std::vector<uint64_t> sampled;
  join_in_order(range_samples, sampled);
  uint64_t samples = 0;
  for (const uint64_t i : sampled) {
    const uint8_t* p = &pixels[3 * i];
    Bin& bin = bins[(uint32_t(p[0] >> 4) << 8) | (uint32_t(p[1] >> 4) << 4) | uint32_t(p[2] >> 4)];
    ++bin.count;
    bin.r += p[0];
    bin.g += p[1];
    bin.b += p[2];
    ++samples;
  }
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < bins.size(); ++i) {
    if (bins[i].count > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bins[a].count > bins[b].count; });
  if (order.size() > MAX_CANDIDATES) order.resize(MAX_CANDIDATES);
  InkDetection d;
  for (const uint32_t i : order) {
    const Bin& b = bins[i];
    InkCandidate c;
    c.fraction = static_cast<float>(b.count) / static_cast<float>(samples);
    if (c.fraction < 0.01f) continue;
    c.red = static_cast<uint8_t>((b.r + b.count / 2) / b.count);
    c.green = static_cast<uint8_t>((b.g + b.count / 2) / b.count);
    c.blue = static_cast<uint8_t>((b.b + b.count / 2) / b.count);
    c.tight = 1;
    d.candidates.push_back(c);
  }
  if (d.candidates.empty()) return std::nullopt;
  d.stroke_mask = std::move(mask);
  d.labels.assign(width * height, 0);
  d.pixels = pixels;
  d.pixel_count = count;
  d.alpha = alpha;
  d.width = width;
  d.height = height;
  return d;
}

std::optional<InkLayer> build_ink_layer(InkDetection&& detection, float distance, ThreadPool* pool) {
  Spread spread(pool);
  InkDetection det = std::move(detection);
  const uint64_t w = det.width, h = det.height, pc = det.pixel_count;
  TROVEX_CHECK(pc <= w * h && det.labels.size() >= pc, "an ink detection covers its pixels");
  const std::span<const uint8_t> in = det.pixels;
  auto colour = [&](uint64_t p) { return &in[3 * p]; };
  auto allowed = [&](uint64_t p) { return !det.alpha || p >= det.alpha->size() || (*det.alpha)[p] == 255; };
  const float dd = std::min(distance, 1.0f) * std::min(distance, 1.0f);
  std::array<float, 256> log_table;
  for (int i = 0; i < 256; ++i) log_table[i] = std::log2(1.0f + static_cast<float>(i) * 0.25f);

  // 1. Scores: share among the strokes against share in the whole image.
  std::vector<uint64_t> sampled;
  for (uint64_t p = 0, step = (pc + 4095) / 4096; p < pc; p += step) {
    if (allowed(p)) sampled.push_back(p);
  }
  struct Scored {
    InkCandidate c;
    float score;
  };
  // The samples within 11 of each candidate, a candidate per task.
  std::vector<uint64_t> near_samples(det.candidates.size(), 0);
  spread.run(det.candidates.size(), 1, [&](size_t, uint64_t i, uint64_t) {
    uint64_t m = 0;
    for (const uint64_t p : sampled) m += channel_distance(colour(p), det.candidates[i]) <= 11 ? 1 : 0;
    near_samples[i] = m;
  });
  std::vector<Scored> scored;
  for (size_t i = 0; i < det.candidates.size(); ++i) {
    const InkCandidate& c = det.candidates[i];
    const float score = c.fraction - static_cast<float>(near_samples[i]) /
                                         static_cast<float>(std::max<uint64_t>(sampled.size(), 1));
    if (score > 0.005f) scored.push_back({c, score});
  }
  det.candidates.clear();
  // 2. The inks.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.c.tight != b.c.tight) return a.c.tight < b.c.tight;
    return a.score > b.score;
  });
  if (scored.empty()) return std::nullopt;
  if (scored[0].score >= 0.3f) scored[0].c.tight = 0;
  const float first = scored[0].score;
  std::vector<InkCandidate> inks;
  for (const Scored& s : scored) {
    if (!(s.score >= 0.2f * first)) continue;
    bool close = false;
    for (const InkCandidate& k : inks) {
      const uint8_t a[3] = {s.c.red, s.c.green, s.c.blue};
      close = close || channel_distance(a, k) <= 19;
    }
    if (close) continue;
    inks.push_back(s.c);
    if (inks.size() == MAX_INKS) break;
  }
  if (inks.empty()) return std::nullopt;
  const size_t n_inks = inks.size();
  auto ink_rgb = [&](size_t k) { return std::array<uint8_t, 3>{inks[k].red, inks[k].green, inks[k].blue}; };

  // 3. Colour table of tolerance boxes.
  std::vector<uint32_t> table(32 * 32 * 32, 0);
  for (size_t k = 0; k < n_inks; ++k) {
    const int box = inks[k].tight ? 8 : 19;
    const std::array<uint8_t, 3> c = ink_rgb(k);
    int lo[3], hi[3];
    for (int ch = 0; ch < 3; ++ch) {
      lo[ch] = std::max(int(c[ch]) - box, 0) >> 3;
      hi[ch] = std::min(int(c[ch]) + box, 255) >> 3;
    }
    for (int r = lo[0]; r <= hi[0]; ++r) {
      for (int g = lo[1]; g <= hi[1]; ++g) {
        for (int b = lo[2]; b <= hi[2]; ++b) table[(r << 10) | (g << 5) | b] |= 1u << k;
      }
    }
  }

  // 4. Seeds: stroke pixels of an ink's colour; other matches wait. Below
  // 2^32 pixels steps 5 to 7 are taken at once and need no list of seeds.
  const bool at_once = pc <= 0xFFFFFFFFu;
  std::vector<uint8_t>& labels = det.labels;
  std::vector<uint64_t>& queue = det.queue;
  queue.clear();
  std::vector<std::vector<uint64_t>> parts(Spread::ranges(pc, PIXEL_GRAIN));
  spread.run(pc, PIXEL_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
  std::vector<uint64_t>& seeds = parts[range];
  for (uint64_t p = begin; p < end; ++p) {
    labels[p] = 255;
    const uint8_t* c = colour(p);
    const uint32_t bits = table[(uint32_t(c[0] >> 3) << 10) | (uint32_t(c[1] >> 3) << 5) | uint32_t(c[2] >> 3)];
    if (!allowed(p) || bits == 0) continue;
    int best = -1, best_d = 0;
    for (size_t k = 0; k < n_inks; ++k) {
      if (!(bits & (1u << k))) continue;
      const int d = channel_distance(c, inks[k]);
      if (d >= (inks[k].tight ? 9 : 20)) continue;
      if (best < 0 || d < best_d) {
        best = static_cast<int>(k);
        best_d = d;
      }
    }
    if (best < 0) continue;
    if (det.stroke_mask[p] == 1) {
      labels[p] = static_cast<uint8_t>((best + 1) * 8);
      if (!at_once) seeds.push_back(p);
    } else {
      labels[p] = static_cast<uint8_t>((best + 1) * 8 + 1);
    }
  }
  });
  join_in_order(parts, queue);
  constexpr std::integral_constant<uint64_t, 1> ONE;
  constexpr std::integral_constant<uint64_t, 2> TWO;
  // Visits the pixels held within r of p in raster order; a short buffer
  // ends inside its last row. A window inside the image and the held rows
  // is walked without the clipping.
  const RowOf row_of(w, pc);
  auto window = [&](uint64_t p, auto radius, auto&& visit) {
    constexpr uint64_t r = decltype(radius)::value;
    const uint64_t y = row_of(p), x = p - y * w;
    if (x >= r && x + r < w && y >= r && y + r < h && p + r * w + r < pc) {
      uint64_t row = p - r * w - r;
      for (uint64_t dy = 0; dy <= 2 * r; ++dy, row += w) {
        for (uint64_t dx = 0; dx <= 2 * r; ++dx) visit(row + dx);
      }
      return;
    }
    const uint64_t x0 = x >= r ? x - r : 0, x1 = std::min(x + r, w - 1);
    const uint64_t y0 = y >= r ? y - r : 0, y1 = std::min(y + r, h - 1);
    for (uint64_t yy = y0; yy <= y1; ++yy) {
      const uint64_t row = yy * w;
      if (row + x0 >= pc) break;
      const uint64_t end = std::min(x1, pc - 1 - row);
      for (uint64_t xx = x0; xx <= end; ++xx) visit(row + xx);
    }
  };
  std::vector<uint64_t> area(n_inks, 0), components(n_inks, 0), error(n_inks, 0);
  if (at_once) {
    // 5 to 7 at once. The matches of one ink (its seeds and its other pixels
    // of the colour) fall into 8-connected sets: a set holding a seed is
    // what the growth from the seeds reaches, and it is kept when it is
    // large enough and close enough to the ink. Bands of rows are labelled
    // each on its own (union-find; a set's root is its first pixel), with a
    // record of every set of the band, then joined along the band borders
    // and their records added up; sizes and errors are integers, so their
    // order does not matter.
    std::unique_ptr<uint32_t[]> parent(new uint32_t[pc]);
    // For a set's root within its band, and then overall: its record.
    std::unique_ptr<uint32_t[]> record(new uint32_t[pc]);
    auto find = [&](uint32_t a) {
      while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
      }
      return a;
    };
    auto root_of = [&](uint32_t a) {  // without shortening the paths, for readers side by side
      while (parent[a] != a) a = parent[a];
      return a;
    };
    auto unite = [&](uint32_t a, uint32_t b) {
      a = find(a);
      b = find(b);
      if (a < b) parent[b] = a;
      if (b < a) parent[a] = b;
    };
    auto matched = [&](uint64_t p) { return (labels[p] & 7) <= 1; };
    auto same = [&](uint64_t p, uint64_t n) { return matched(n) && (labels[n] & 0xF8) == (labels[p] & 0xF8); };
    struct Record {
      uint64_t size = 0, err = 0;
      uint32_t pixel = 0;
      bool seeded = false, merged = false, kept = false;
    };
    const uint64_t rows_held = (pc + w - 1) / w;
    const uint64_t band_rows = std::max<uint64_t>(PIXEL_GRAIN / w, 1);
    std::vector<std::vector<Record>> band_records(Spread::ranges(rows_held, band_rows));
    auto record_of = [&](uint32_t root) -> Record& { return band_records[root / (band_rows * w)][record[root]]; };
    spread.run(rows_held, band_rows, [&](size_t band, uint64_t first_row, uint64_t end_row) {
      const uint64_t begin = first_row * w, end = std::min(end_row * w, pc);
      for (uint64_t p = begin, x = 0; p < end; ++p, x = x + 1 == w ? 0 : x + 1) {
        if (!matched(p)) continue;
        parent[p] = static_cast<uint32_t>(p);
        const uint32_t q = static_cast<uint32_t>(p);
        if (x > 0 && same(p, p - 1)) unite(q, q - 1);
        if (p >= begin + w) {
          if (x > 0 && same(p, p - w - 1)) unite(q, static_cast<uint32_t>(p - w - 1));
          if (same(p, p - w)) unite(q, static_cast<uint32_t>(p - w));
          if (x + 1 < w && same(p, p - w + 1)) unite(q, static_cast<uint32_t>(p - w + 1));
        }
      }
      std::vector<Record>& records = band_records[band];
      for (uint64_t p = begin; p < end; ++p) {
        if (!matched(p)) continue;
        const uint32_t r = find(static_cast<uint32_t>(p));
        if (r == p) {
          record[p] = static_cast<uint32_t>(records.size());
          records.push_back({});
          records.back().pixel = r;
        }
        Record& c = records[record[r]];
        const std::array<uint8_t, 3> ink = ink_rgb((labels[p] >> 3) - 1);
        const uint8_t* o = colour(p);
        for (int ch = 0; ch < 3; ++ch) {
          const int64_t d = int64_t(o[ch]) - int64_t(ink[ch]);
          c.err += static_cast<uint64_t>(d * d);
        }
        ++c.size;
        c.seeded = c.seeded || (labels[p] & 7) == 0;
      }
    });
    for (uint64_t first_row = band_rows; first_row < rows_held; first_row += band_rows) {
      const uint64_t begin = first_row * w, end = std::min(begin + w, pc);
      for (uint64_t p = begin; p < end; ++p) {
        if (!matched(p)) continue;
        const uint32_t q = static_cast<uint32_t>(p);
        if (p > begin && same(p, p - w - 1)) unite(q, static_cast<uint32_t>(p - w - 1));
        if (same(p, p - w)) unite(q, static_cast<uint32_t>(p - w));
        if (p + 1 < begin + w && same(p, p - w + 1)) unite(q, static_cast<uint32_t>(p - w + 1));
      }
    }
    for (std::vector<Record>& records : band_records) {
      for (Record& c : records) {
        const uint32_t r = find(c.pixel);
        if (r == c.pixel) continue;
        Record& into = record_of(r);
        into.size += c.size;
        into.err += c.err;
        into.seeded = into.seeded || c.seeded;
        c.merged = true;
      }
    }
    for (std::vector<Record>& records : band_records) {
      for (Record& c : records) {
        if (c.merged || !c.seeded) continue;
        const size_t k = (labels[c.pixel] >> 3) - 1;
        const bool tight = inks[k].tight != 0;
        if (c.size < (tight ? 4u : 16u) || static_cast<float>(c.err) > static_cast<float>(c.size) * (24.0f * dd)) {
          continue;
        }
        c.kept = true;
        area[k] += c.size;
        components[k] += 1;
        error[k] += c.err;
      }
    }
    // Labels 0 or k + 1.
    spread.run(rows_held, band_rows, [&](size_t, uint64_t first_row, uint64_t end_row) {
      const uint64_t begin = first_row * w, end = std::min(end_row * w, pc);
      for (uint64_t p = begin; p < end; ++p) {
        labels[p] = matched(p) && record_of(root_of(static_cast<uint32_t>(p))).kept ? labels[p] >> 3 : 0;
      }
    });
  } else {
    // 5. Growth through matches of the same ink.
    for (size_t i = 0; i < queue.size(); ++i) {
      const uint64_t q = queue[i];
      const uint8_t code = labels[q] & 0xF8;
      window(q, ONE, [&](uint64_t n) {
        if (n != q && labels[n] == code + 1) {
          labels[n] = code;
          queue.push_back(n);
        }
      });
    }
    // 6. Labels 0 or k + 1.
    spread.run(pc, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
      for (uint64_t p = begin; p < end; ++p) labels[p] = (labels[p] & 7) == 0 ? labels[p] >> 3 : 0;
    });

    // 7. Components.
    std::vector<uint64_t> component;
    for (uint64_t s = 0; s < pc; ++s) {
      const uint8_t v = labels[s];
      if (v == 0 || (v & 0x80) != 0) continue;
      component.assign(1, s);
      labels[s] |= 0x80;
      uint64_t err = 0;
      const std::array<uint8_t, 3> ink = ink_rgb(v - 1);
      for (size_t i = 0; i < component.size(); ++i) {
        const uint64_t q = component[i];
        const uint8_t* c = colour(q);
        for (int ch = 0; ch < 3; ++ch) {
          const int64_t d = int64_t(c[ch]) - int64_t(ink[ch]);
          err += static_cast<uint64_t>(d * d);
        }
        window(q, ONE, [&](uint64_t n) {
          if (labels[n] == v) {
            labels[n] |= 0x80;
            component.push_back(n);
          }
        });
      }
      const uint64_t size = component.size();
      const bool tight = inks[v - 1].tight != 0;
      if (size < (tight ? 4u : 16u) || static_cast<float>(err) > static_cast<float>(size) * (24.0f * dd)) {
        for (const uint64_t q : component) labels[q] = 0;
        continue;
      }
      area[v - 1] += size;
      components[v - 1] += 1;
      error[v - 1] += err;
    }
    spread.run(pc, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
      for (uint64_t p = begin; p < end; ++p) labels[p] &= 0x7F;
    });
  }

  // Drops the inks whose bit is set in `dropped` (labels are 0 or k + 1).
  auto erase = [&](uint32_t dropped) {
    if (dropped == 0) return;
    spread.run(pc, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
      for (uint64_t p = begin; p < end; ++p) {
        if (labels[p] != 0 && ((dropped >> (labels[p] - 1)) & 1) != 0) labels[p] = 0;
      }
    });
    for (size_t k = 0; k < n_inks; ++k) {
      if ((dropped >> k) & 1) area[k] = 0;
    }
  };
  // 8. Inks that touch other inks on more than half their pixels.
  std::vector<uint64_t> contact(n_inks, 0);
  std::vector<std::vector<uint64_t>> range_contact(Spread::ranges(pc, PIXEL_GRAIN), contact);
  spread.run(pc, PIXEL_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
    for (uint64_t p = begin; p < end; ++p) {
      const uint8_t v = labels[p];
      if (v == 0) continue;
      bool touches = false;
      window(p, ONE, [&](uint64_t n) { touches = touches || (labels[n] != 0 && labels[n] != v); });
      if (touches) ++range_contact[range][v - 1];
    }
  });
  for (const auto& part : range_contact) {
    for (size_t k = 0; k < n_inks; ++k) contact[k] += part[k];
  }
  uint32_t crowded = 0;
  for (size_t k = 0; k < n_inks; ++k) {
    if (contact[k] * 2 > area[k]) crowded |= 1u << k;
  }
  erase(crowded);
  // 9. Edge benefit. Each range lists its terms in raster order; they are
  // added up in that order.
  struct Term {
    uint32_t ink;
    double value;
  };
  std::vector<std::vector<Term>> range_terms(Spread::ranges(pc, PIXEL_GRAIN));
  spread.run(pc, PIXEL_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
    std::vector<Term>& terms = range_terms[range];
    uint64_t y = row_of(begin), x = begin - y * w;
    for (uint64_t p = begin; p < end; ++p, ++x) {
      if (x == w) {
        x = 0;
        ++y;
      }
      const uint8_t v = labels[p];
      if (v == 0) continue;
      auto edge = [&](uint64_t n) {
        if (n >= pc || labels[n] == v) return;
        const uint8_t *a = colour(p), *b = colour(n);
        const double t = double(log_table[std::abs(int(a[0]) - int(b[0]))]) +
                         double(log_table[std::abs(int(a[1]) - int(b[1]))]) +
                         double(log_table[std::abs(int(a[2]) - int(b[2]))]);
        terms.push_back({static_cast<uint32_t>(v - 1), 0.35 * t - 2.0});
      };
      if (x > 0) edge(p - 1);
      if (x + 1 < w) edge(p + 1);
      if (y > 0) edge(p - w);
      if (y + 1 < h) edge(p + w);
    }
  });
  std::vector<double> benefit(n_inks, 0.0);
  for (const auto& terms : range_terms) {
    for (const Term& t : terms) benefit[t.ink] += t.value;
  }
  // 10. First acceptance.
  const float pixels_f = static_cast<float>(pc);
  auto passes = [&](size_t k, double factor) {
    const float share = inks[k].tight ? 0.0005f : 0.005f;
    return static_cast<float>(area[k]) >= share * pixels_f &&
           static_cast<float>(error[k]) <= static_cast<float>(area[k]) * (24.0f * dd) &&
           benefit[k] > factor * static_cast<double>(pc);
  };
  bool any = false;
  for (size_t k = 0; k < n_inks; ++k) any = any || passes(k, 0.012);
  if (!any) return std::nullopt;
  std::vector<uint64_t> final_index(n_inks, NOT_KEPT);
  std::vector<bool> live(n_inks, false);
  uint32_t weak = 0;
  for (size_t k = 0; k < n_inks; ++k) {
    live[k] = passes(k, 0.004);
    if (!live[k]) weak |= 1u << k;
  }
  erase(weak);

  InkLayer layer;
  auto renumber = [&]() {
    layer.inks.clear();
    for (size_t k = 0; k < n_inks; ++k) {
      final_index[k] = live[k] ? layer.inks.size() : NOT_KEPT;
      if (live[k]) layer.inks.push_back(ink_rgb(k));
    }
  };
  renumber();

  // 11. Refinement rounds: unmix the edges until every ink explains them.
  layer.ink_index.assign(pc, 0);
  layer.coverage.assign(pc, 0);
  std::vector<uint8_t> near(pc, 0);
  // Per pixel of a whole picture: 1 when an ink pixel is within 1 along its
  // row (the first step of `near`).
  std::vector<uint8_t> on_row(pc == w * h ? pc : 0, 0);
  std::vector<uint8_t>& known = det.stroke_mask;
  known.resize(pc);
  // Written whole in the first round before it is read.
  std::unique_ptr<float[]> image(new float[3 * pc]);
  std::vector<uint64_t> halo;
  std::vector<double> residual(n_inks, 0.0);
  std::vector<uint64_t> edges(n_inks, 0);
  // The unmixed edge pixels of each range in raster order, and their ink and
  // residual, for the sums in raster order.
  struct Unmixed {
    uint32_t ink;
    float residual;
  };
  std::vector<std::vector<Unmixed>> unmixed(Spread::ranges(pc, PIXEL_GRAIN));
  for (;;) {
    std::fill(residual.begin(), residual.end(), 0.0);
    std::fill(edges.begin(), edges.end(), 0);
    halo.clear();
    // A pixel is near the ink when an ink pixel is within 1 of it. On a
    // whole picture the 3 x 3 window is taken in two steps, along the rows
    // (an ink pixel within 1 on the row) and then down the columns.
    if (pc == w * h) {
      const uint64_t row_grain = std::max<uint64_t>(PIXEL_GRAIN / w, 1);
      spread.run(h, row_grain, [&](size_t, uint64_t first_row, uint64_t end_row) {
        for (uint64_t y = first_row; y < end_row; ++y) {
          const uint8_t* row = &labels[y * w];
          uint8_t* out = &on_row[y * w];
          for (uint64_t x = 0; x < w; ++x) {
            const bool left = x > 0 && row[x - 1] != 0, right = x + 1 < w && row[x + 1] != 0;
            out[x] = (left || row[x] != 0 || right) ? 1 : 0;
          }
        }
      });
      spread.run(h, row_grain, [&](size_t, uint64_t first_row, uint64_t end_row) {
        for (uint64_t y = first_row; y < end_row; ++y) {
          const uint8_t* mid = &on_row[y * w];
          const uint8_t* up = y > 0 ? mid - w : nullptr;
          const uint8_t* down = y + 1 < h ? mid + w : nullptr;
          uint8_t* out = &near[y * w];
          for (uint64_t x = 0; x < w; ++x) {
            out[x] = ((up != nullptr && up[x] != 0) || mid[x] != 0 || (down != nullptr && down[x] != 0)) ? 1 : 0;
          }
        }
      });
    } else {
      spread.run(pc, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
        for (uint64_t p = begin; p < end; ++p) {
          bool inked = false;
          window(p, ONE, [&](uint64_t n) { inked = inked || labels[n] != 0; });
          near[p] = inked ? 1 : 0;
        }
      });
    }

    spread.run(pc, PIXEL_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
    std::vector<Unmixed>& sums = unmixed[range];
    sums.clear();
    std::fill(layer.ink_index.begin() + begin, layer.ink_index.begin() + end, 0);
    std::fill(layer.coverage.begin() + begin, layer.coverage.begin() + end, 0);
    std::fill(known.begin() + begin, known.begin() + end, 1);
    for (uint64_t i = 3 * begin; i < 3 * end; ++i) image[i] = in[i];
    for (uint64_t p = begin; p < end; ++p) {
      const uint8_t v = labels[p];
      if (v != 0) {
        layer.ink_index[p] = static_cast<uint8_t>(final_index[v - 1] + 1);
        layer.coverage[p] = 255;
        known[p] = 0;
        continue;
      }
      if (near[p] == 0 || !allowed(p)) continue;
      float bg[3] = {0, 0, 0};
      uint32_t fed = 0;
      window(p, TWO, [&](uint64_t n) {
        if (labels[n] != 0 || near[n] != 0 || !allowed(n)) return;
        for (int ch = 0; ch < 3; ++ch) bg[ch] += static_cast<float>(in[3 * n + ch]);
        ++fed;
      });
      uint32_t inks_near = 0;
      window(p, ONE, [&](uint64_t n) {
        if (labels[n] != 0) inks_near |= 1u << (labels[n] - 1);
      });
      if (inks_near == 0 || fed == 0) continue;
      for (int ch = 0; ch < 3; ++ch) bg[ch] /= static_cast<float>(fed);
      const uint8_t* o8 = colour(p);
      const float o[3] = {float(o8[0]), float(o8[1]), float(o8[2])};
      int best = -1;
      float best_r = 0.0f, best_alpha = 0.0f;
      for (size_t k = 0; k < n_inks; ++k) {
        if (!live[k] || !(inks_near & (1u << k))) continue;
        const std::array<uint8_t, 3> c = ink_rgb(k);
        float d[3], dot = 0.0f, norm = 0.0f;
        for (int ch = 0; ch < 3; ++ch) {
          d[ch] = bg[ch] - float(c[ch]);
          norm += d[ch] * d[ch];
          dot += (bg[ch] - o[ch]) * d[ch];
        }
        if (norm < 100.0f) continue;
        const float a = std::clamp(dot / norm, 0.0f, 1.0f);
        if (round_half_away(a * 255.0f) == 0.0f) continue;
        float r = 0.0f;
        for (int ch = 0; ch < 3; ++ch) {
          const float e = o[ch] - (bg[ch] - a * d[ch]);
          r += e * e;
        }
        if (best < 0 || r < best_r) {
          best = static_cast<int>(k);
          best_r = r;
          best_alpha = a;
        }
      }
      if (best < 0) continue;
      sums.push_back({static_cast<uint32_t>(best), best_r});
      layer.ink_index[p] = static_cast<uint8_t>(final_index[best] + 1);
      layer.coverage[p] = static_cast<uint8_t>(round_half_away(best_alpha * 255.0f));
      if (best_alpha >= 0.5f) {
        known[p] = 0;
      } else {
        const std::array<uint8_t, 3> c = ink_rgb(best);
        for (int ch = 0; ch < 3; ++ch) {
          image[3 * p + ch] = std::clamp((o[ch] - best_alpha * float(c[ch])) / (1.0f - best_alpha), 0.0f, 255.0f);
        }
      }
    }
    });
    for (const auto& part : unmixed) {
      for (const Unmixed& u : part) {
        residual[u.ink] += u.residual;
        edges[u.ink] += 1;
      }
    }
    // Halo: background-like pixels beside the ink (a pixel with coverage
    // within 1) are not fill sources.
    std::vector<std::vector<uint64_t>> halo_parts(Spread::ranges(pc, PIXEL_GRAIN));
    spread.run(pc, PIXEL_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
      for (uint64_t q = begin; q < end; ++q) {
        if (layer.coverage[q] != 0 || !allowed(q)) continue;
        bool beside = false;
        window(q, ONE, [&](uint64_t p) { beside = beside || (p != q && layer.coverage[p] != 0); });
        if (!beside) continue;
        int64_t sum[3] = {0, 0, 0};
        int64_t fed = 0;
        window(q, TWO, [&](uint64_t n) {
          if (labels[n] != 0 || near[n] != 0 || !allowed(n)) return;
          for (int ch = 0; ch < 3; ++ch) sum[ch] += in[3 * n + ch];
          ++fed;
        });
        bool like = true;
        if (fed > 0) {
          for (int ch = 0; ch < 3; ++ch) like = like && std::abs(int64_t(in[3 * q + ch]) - sum[ch] / fed) <= 24;
        }
        if (like) {
          known[q] = 0;
          halo_parts[range].push_back(q);
        }
      }
    });
    join_in_order(halo_parts, halo);
    // Inks whose edges do not unmix well.
    uint32_t dropped = 0;
    for (size_t k = 0; k < n_inks; ++k) {
      if (!live[k]) continue;
      if (residual[k] > static_cast<double>(edges[k]) * 80.0 * static_cast<double>(dd)) {
        live[k] = false;
        dropped |= 1u << k;
      }
    }
    erase(dropped);
    if (dropped == 0) break;
    renumber();
    if (layer.inks.empty()) return std::nullopt;
  }

  // 12. Thin strokes.
  double total_edges = 0.0;
  uint64_t total_area = 0, total_components = 0;
  for (size_t k = 0; k < n_inks; ++k) {
    total_edges += static_cast<double>(edges[k]);
    if (live[k]) {
      total_area += area[k];
      total_components += components[k];
    }
  }
  layer.thin = (static_cast<float>(total_edges) >= 0.7f * static_cast<float>(total_area) ||
                total_area <= 256 * total_components)
                   ? 1
                   : 0;

  // 13. Fill the unknown pixels from the known ones, frontier by frontier.
  std::vector<uint64_t> unknown;
  std::vector<std::vector<uint64_t>> unknown_parts(Spread::ranges(pc, PIXEL_GRAIN));
  spread.run(pc, PIXEL_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
    for (uint64_t p = begin; p < end; ++p) {
      if (known[p] == 0) unknown_parts[range].push_back(p);
    }
  });
  join_in_order(unknown_parts, unknown);
  std::vector<uint64_t> frontier, next;
  // Lists of pixels are spread in ranges of this many.
  constexpr uint64_t LIST_GRAIN = 4096;
  std::vector<std::vector<uint64_t>> frontier_parts(Spread::ranges(unknown.size(), LIST_GRAIN));
  spread.run(unknown.size(), LIST_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      bool touches = false;
      window(unknown[i], ONE, [&](uint64_t n) { touches = touches || known[n] == 1; });
      if (touches) frontier_parts[range].push_back(unknown[i]);
    }
  });
  join_in_order(frontier_parts, frontier);
  // Pixels in a frontier are marked 2 until they are filled.
  for (const uint64_t q : frontier) known[q] = 2;
  std::vector<float> values;
  while (!frontier.empty()) {
    values.assign(3 * frontier.size(), 0.0f);
    spread.run(frontier.size(), LIST_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      float sum[3] = {0, 0, 0};
      uint32_t fed = 0;
      window(frontier[i], ONE, [&](uint64_t n) {
        if (known[n] != 1) return;
        for (int ch = 0; ch < 3; ++ch) sum[ch] += image[3 * n + ch];
        ++fed;
      });
      for (int ch = 0; ch < 3; ++ch) values[3 * i + ch] = fed > 0 ? sum[ch] / static_cast<float>(fed) : 0.0f;
    }
    });
    next.clear();
    const size_t frontier_ranges = Spread::ranges(frontier.size(), LIST_GRAIN);
    if (frontier_ranges < 2) {
      // Filling a pixel and taking its unknown neighbours into the next
      // frontier at once leaves the rest of the frontier out of it: those
      // are marked already.
      for (size_t i = 0; i < frontier.size(); ++i) {
        const uint64_t q = frontier[i];
        for (int ch = 0; ch < 3; ++ch) image[3 * q + ch] = values[3 * i + ch];
        known[q] = 1;
        window(q, ONE, [&](uint64_t n) {
          if (known[n] == 0) {
            known[n] = 2;
            next.push_back(n);
          }
        });
      }
    } else {
      // A long frontier is filled on the pool, then each range lists the
      // unknown neighbours of its pixels in the same order, and the lists
      // are taken in range order, each pixel the first time it comes.
      spread.run(frontier.size(), LIST_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
          for (int ch = 0; ch < 3; ++ch) image[3 * frontier[i] + ch] = values[3 * i + ch];
          known[frontier[i]] = 1;
        }
      });
      frontier_parts.assign(frontier_ranges, {});
      spread.run(frontier.size(), LIST_GRAIN, [&](size_t range, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
          window(frontier[i], ONE, [&](uint64_t n) {
            if (known[n] == 0) frontier_parts[range].push_back(n);
          });
        }
      });
      for (const auto& part : frontier_parts) {
        for (const uint64_t n : part) {
          if (known[n] == 0) {
            known[n] = 2;
            next.push_back(n);
          }
        }
      }
    }
    frontier.swap(next);
  }
  // 14. Eight smoothing passes over the unknown pixels. Only they change and
  // each pass writes all of them, so the two planes agree elsewhere and
  // trade roles from pass to pass (the last pass writes `after`); a pass
  // reads only `before`, so the order of its pixels does not matter. A
  // pixel with all eight neighbours held adds them directly, in the same
  // raster order as the window.
  // The pixels with the whole window held are taken as runs of neighbours
  // along a row, a run's values side by side in the planes; each range of
  // LIST_GRAIN of them starts a run of its own.
  struct Run {
    uint64_t begin, end;  // pixels
  };
  std::vector<Run> runs;
  std::vector<size_t> range_first_run;
  std::vector<uint64_t> outer;
  uint64_t inner_count = 0;
  for (const uint64_t p : unknown) {
    const uint64_t y = row_of(p), x = p - y * w;
    if (!(x > 0 && x + 1 < w && y > 0 && y + 1 < h && p + w + 1 < pc)) {
      outer.push_back(p);
      continue;
    }
    const bool new_range = inner_count % LIST_GRAIN == 0;
    if (new_range) range_first_run.push_back(runs.size());
    if (new_range || runs.back().end != p) {
      runs.push_back({p, p + 1});
    } else {
      runs.back().end = p + 1;
    }
    ++inner_count;
  }
  range_first_run.push_back(runs.size());
  std::unique_ptr<float[]> other(new float[3 * pc]);
  spread.run(pc, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
    std::copy(&image[3 * begin], &image[3 * end], &other[3 * begin]);
  });
  float* before = other.get();
  float* after = image.get();
  // The tasks of a pass: the ranges of runs, then the clipped pixels in
  // ranges of OUTER_GRAIN.
  constexpr uint64_t OUTER_GRAIN = 512;
  const size_t run_ranges = range_first_run.size() - 1;
  const size_t tasks = run_ranges + Spread::ranges(outer.size(), OUTER_GRAIN);
  for (int pass = 0; pass < 8; ++pass) {
    if (pass > 0) std::swap(before, after);
    spread.run(tasks, 1, [&](size_t, uint64_t task, uint64_t) {
      if (task < run_ranges) {
        for (size_t r = range_first_run[task]; r < range_first_run[task + 1]; ++r) {
          smooth_run(before, after, 3 * runs[r].begin, 3 * runs[r].end, 3 * w);
        }
        return;
      }
      const uint64_t begin = (task - run_ranges) * OUTER_GRAIN;
      for (uint64_t i = begin; i < std::min<uint64_t>(begin + OUTER_GRAIN, outer.size()); ++i) {
        const uint64_t p = outer[i];
        float sum[3] = {0, 0, 0};
        uint32_t fed = 0;
        window(p, ONE, [&](uint64_t n) {
          for (int ch = 0; ch < 3; ++ch) sum[ch] += before[3 * n + ch];
          ++fed;
        });
        for (int ch = 0; ch < 3; ++ch) after[3 * p + ch] = sum[ch] / static_cast<float>(fed);
      }
    });
  }
  // 15. The halo keeps its own colours.
  spread.run(halo.size(), LIST_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      for (int ch = 0; ch < 3; ++ch) after[3 * halo[i] + ch] = in[3 * halo[i] + ch];
    }
  });
  // 16. The base.
  layer.base.resize(3 * pc);
  spread.run(pc, PIXEL_GRAIN, [&](size_t, uint64_t begin, uint64_t end) {
    for (uint64_t i = 3 * begin; i < 3 * end; ++i) {
      layer.base[i] = static_cast<uint8_t>(std::clamp(round_half_away(after[i]), 0.0f, 255.0f));
    }
  });
  return layer;
}

}  // namespace trovex
