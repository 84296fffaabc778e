#include "cell_layer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "bit_writer.h"
#include "check.h"
#include "frame/modular.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "patches.h"
#include "patches/estimate.h"
#include "patches/glyphs.h"
#include "thread_pool.h"
#include "unset_allocator.h"
#include "upsampling.h"
#include "worker_scratch.h"

namespace trovex {

uint32_t lossless_frame_bit_depth(uint32_t colour_bit_depth, const AlphaPlane* alpha) {
  uint32_t alpha_depth = 0;
  if (alpha != nullptr) {
    switch (alpha->kind) {
      case AlphaPlane::Kind::U8: alpha_depth = 8; break;
      case AlphaPlane::Kind::U16: alpha_depth = alpha->bit_depth; break;
      case AlphaPlane::Kind::I32: alpha_depth = 32; break;
    }
  }
  return std::max(colour_bit_depth & 0xFF, alpha_depth);
}

namespace {

bool alpha_all_opaque_u8(const AlphaPlane& a) {
  return a.kind == AlphaPlane::Kind::U8 && std::all_of(a.u8.begin(), a.u8.end(), [](uint8_t v) { return v == 255; });
}

// Everything the frame encoders are told about the frames of one image.
struct FrameJob {
  uint32_t bit_depth = 8;
  bool progressive = false;
  bool patches = false;
  uint32_t channels = 3;
  SpeedTier tier = SpeedTier::Fast;
  DecodingSpeed decoding_speed = DecodingSpeed::Slow;
  uint32_t upsampling = 1;
  bool near_lossless = false;
  ThreadPool* pool = nullptr;
  WorkerScratch* scratch = nullptr;
};

// The frames of one full image (a plain frame, or a patch reference frame
// and a frame with patches) that end the image, or, with
// `more_frames_follow`, the first layer that later frames are drawn over.
// A forced predictor (see CodestreamSettings) codes one plain frame through the flat
// frame, its header carrying `restoration_filter` when given. `lent`, when
// given, is `planes` itself, lent to the frame encoder (see
// encode_modular_frame_lent).
void write_image_frames(const Image3& planes, const AlphaPlane* alpha, const FrameJob& job, bool more_frames_follow,
                        PatchDictionarySlot slot, BitWriter& writer,
                        std::optional<uint32_t> forced_predictor = std::nullopt,
                        const RestorationFilterFields* restoration_filter = nullptr, Image3* lent = nullptr) {
  if (forced_predictor.has_value()) {
    ModularFrameKind kind = more_frames_follow ? ModularFrameKind::base() : ModularFrameKind::plain();
    kind.restoration_filter = restoration_filter;
    encode_modular_frame(planes, alpha, job.bit_depth, job.progressive, job.channels, job.tier, job.decoding_speed,
                         job.upsampling, job.near_lossless, *job.pool, *job.scratch, kind, true, true, writer,
                         forced_predictor);
    return;
  }
  encode_lossless_frame_with_patches(planes, alpha, job.bit_depth, job.progressive, job.patches, job.channels,
                                     job.tier, job.decoding_speed, job.upsampling, job.near_lossless, *job.pool,
                                     *job.scratch, more_frames_follow, std::move(slot), writer, lent);
}

// ---------------------------------------------------------------------------
// Upsampling detection

template <class T>
bool rows_repeat(const T* samples, size_t width, size_t height, uint32_t k) {
  for (size_t y = 0; y < height; ++y) {
    const T* row = samples + y * width;
    const size_t q = y % k;
    if (q != 0) {
      if (!std::equal(row, row + width, row - q * width)) return false;
    } else {
      for (size_t x = 0; x < width; x += k) {
        const size_t end = std::min(width, x + k);
        for (size_t i = x + 1; i < end; ++i) {
          if (row[i] != row[x]) return false;
        }
      }
    }
  }
  return true;
}

template <class T>
std::vector<T> reduce_samples(const std::vector<T>& in, size_t width, size_t height, uint32_t k) {
  const size_t rw = (width + k - 1) / k, rh = (height + k - 1) / k;
  std::vector<T> out(rw * rh);
  for (size_t y = 0; y < rh; ++y) {
    for (size_t x = 0; x < rw; ++x) out[y * rw + x] = in[y * k * width + x * k];
  }
  return out;
}

}  // namespace

uint32_t detect_nearest_upscale(const Image3& image, const AlphaPlane* alpha) {
  const size_t width = image.xsize(), height = image.ysize();
  for (const uint32_t k : {8u, 4u, 2u}) {
    bool pass = true;
    for (size_t c = 0; c < 3 && pass; ++c) {
      const ImagePlane& p = image.plane(c);
      if (p.xsize() == 0) continue;
      pass = rows_repeat(p.i32(), p.xsize(), p.ysize(), k);
    }
    if (pass && alpha != nullptr) {
      TROVEX_CHECK(alpha->size() == width * height, "the alpha holds one sample per pixel");
      switch (alpha->kind) {
        case AlphaPlane::Kind::U8: pass = rows_repeat(alpha->u8.data(), width, height, k); break;
        case AlphaPlane::Kind::U16: pass = rows_repeat(alpha->u16.data(), width, height, k); break;
        case AlphaPlane::Kind::I32: pass = rows_repeat(alpha->i32.data(), width, height, k); break;
      }
    }
    if (pass) return k;
  }
  return 1;
}

ReducedImage downsample_nearest(const Image3& image, const AlphaPlane* alpha, uint32_t k) {
  TROVEX_CHECK(k == 2 || k == 4 || k == 8, "an upsampling factor is 2, 4 or 8");
  const size_t width = image.xsize(), height = image.ysize();
  const size_t rw = (width + k - 1) / k, rh = (height + k - 1) / k;
  ReducedImage out;
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    if (p.xsize() == 0) continue;  // the empty planes of a grey image stay empty
    ImagePlane r(rw, rh);
    for (size_t y = 0; y < rh; ++y) {
      for (size_t x = 0; x < rw; ++x) r.row_i32(y)[x] = p.row_i32(y * k)[x * k];
    }
    out.image.plane(c) = std::move(r);
  }
  if (alpha != nullptr) {
    switch (alpha->kind) {
      case AlphaPlane::Kind::U8: out.alpha = AlphaPlane::from_u8(reduce_samples(alpha->u8, width, height, k)); break;
      case AlphaPlane::Kind::U16:
        out.alpha = AlphaPlane::from_u16(reduce_samples(alpha->u16, width, height, k), alpha->bit_depth);
        break;
      case AlphaPlane::Kind::I32:
        out.alpha = AlphaPlane::from_i32(reduce_samples(alpha->i32, width, height, k));
        break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cell and region layering

namespace {

constexpr uint64_t CELL = 32;

// One key per pixel, row by row on `pool`.
std::vector<uint64_t, UnsetAllocator<uint64_t>> image_keys(const Image3& image, const AlphaPlane* alpha,
                                                           ThreadPool& pool, WorkerScratch& scratch) {
  const size_t width = image.xsize();
  // Every key is written by the row tasks: the buffer is not zeroed first.
  std::vector<uint64_t, UnsetAllocator<uint64_t>> keys(width * image.ysize());
  const int32_t* p0 = image.plane(0).i32();
  const int32_t* p1 = image.plane(1).i32();
  const int32_t* p2 = image.plane(2).i32();
  parallel_for(pool, pool.thread_count(), scratch, image.ysize(), pool.thread_count(), [&](size_t y, WorkerScratch&) {
    for (size_t i = y * width; i < (y + 1) * width; ++i) {
      keys[i] = pixel_key(p0[i], p1[i], p2[i], alpha != nullptr ? uint32_t(alpha->u8[i]) : 0);
    }
  });
  return keys;
}

// Occurrence counts of 64-bit keys: open addressing, at most half full.
class KeyCounts {
 public:
  KeyCounts() : slots_(1024) {}
  // Counts `times` (at least 1) more occurrences of `key`.
  void add(uint64_t key, uint32_t times) {
    Slot& s = find(key);
    if (s.count != 0) {
      s.count += times;
      return;
    }
    s = {key, times};
    if (2 * ++used_ > slots_.size()) grow();
  }
  uint32_t count(uint64_t key) const {
    for (size_t i = start(key);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.count == 0) return 0;
      if (s.key == key) return s.count;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t count = 0;  // 0: empty
  };
  size_t start(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  Slot& find(uint64_t key) {
    for (size_t i = start(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.count == 0 || s.key == key) return s;
    }
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.count != 0) find(s.key) = s;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Whether the keys of a cell hold at least a given number of distinct
// values: an open-addressed table of twice a cell's pixels, its slots marked
// by the cell they were filled for (so nothing is cleared between cells),
// left as soon as the count is reached.
class CellDistinct {
 public:
  CellDistinct() : keys_(SLOTS), marks_(SLOTS, 0) {}
  // True when the width x height keys at `first` (rows `stride` apart) hold
  // at least `enough` distinct values.
  bool at_least(const uint64_t* first, uint64_t width, uint64_t height, uint64_t stride, uint64_t enough) {
    if (enough == 0) return true;
    if (++mark_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      mark_ = 1;
    }
    uint64_t distinct = 0;
    for (uint64_t y = 0; y < height; ++y) {
      const uint64_t* row = first + y * stride;
      for (uint64_t x = 0; x < width; ++x) {
        const uint64_t key = row[x];
        size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - BITS));
        while (marks_[slot] == mark_ && keys_[slot] != key) slot = (slot + 1) & (SLOTS - 1);
        if (marks_[slot] == mark_) continue;
        marks_[slot] = mark_;
        keys_[slot] = key;
        if (++distinct == enough) return true;
      }
    }
    return false;
  }

 private:
  static constexpr unsigned BITS = 11;
  static constexpr size_t SLOTS = size_t{1} << BITS;
  static_assert(SLOTS >= 2 * CELL * CELL, "the table stays at most half full");
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> marks_;
  uint32_t mark_ = 0;
};

// The busy cells' connected groups (8 neighbours) as pixel rectangles, in
// the order they are found.
std::vector<RegionRect> busy_cell_rects(std::span<const uint64_t> keys, std::span<const uint8_t> rare,
                                        uint64_t width, uint64_t height, ThreadPool& pool, WorkerScratch& scratch) {
  const uint64_t cols = (width + CELL - 1) / CELL, rows = (height + CELL - 1) / CELL;
  std::vector<uint8_t> busy(cols * rows);
  // One row of cells per task.
  parallel_for(pool, pool.thread_count(), scratch, rows, pool.thread_count(), [&](size_t r, WorkerScratch&) {
    CellDistinct distinct;
    for (uint64_t c = 0; c < cols; ++c) {
      const uint64_t x0 = c * CELL, x1 = std::min(width, x0 + CELL);
      const uint64_t y0 = r * CELL, y1 = std::min(height, y0 + CELL);
      uint32_t n_rare = 0;
      for (uint64_t y = y0; y < y1; ++y) {
        for (uint64_t x = x0; x < x1; ++x) n_rare += rare[y * width + x];
      }
      const float n = float((x1 - x0) * (y1 - y0));
      // A cell with enough rare pixels is busy whatever its colour count:
      // its colours are only counted otherwise.
      bool is_busy = float(n_rare) >= 0.3f * n;
      if (!is_busy) {
        // Busy with a quarter of its pixels distinct: float(d) >= n / 4 for
        // the whole numbers d from ceil(n / 4) on (n is at most a cell's
        // pixels, so both sides are exact).
        const uint64_t area = (x1 - x0) * (y1 - y0);
        is_busy = distinct.at_least(&keys[y0 * width + x0], x1 - x0, y1 - y0, width, (area + 3) / 4);
      }
      busy[r * cols + c] = is_busy ? 1 : 0;
    }
  });
  std::vector<RegionRect> rects;
  if (std::find(busy.begin(), busy.end(), uint8_t{1}) == busy.end()) return rects;

  std::vector<uint8_t> seen(busy.size());
  std::vector<uint64_t> stack;
  for (uint64_t start = 0; start < busy.size(); ++start) {
    if (!busy[start] || seen[start]) continue;
    uint64_t c0 = start % cols, c1 = c0, r0 = start / cols, r1 = r0;
    seen[start] = 1;
    stack.assign(1, start);
    while (!stack.empty()) {
      const uint64_t at = stack.back();
      stack.pop_back();
      const uint64_t r = at / cols, c = at % cols;
      c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int64_t nr = int64_t(r) + dr, nc = int64_t(c) + dc;
          if (nr < 0 || nc < 0 || nr >= int64_t(rows) || nc >= int64_t(cols)) continue;
          const uint64_t ni = uint64_t(nr) * cols + uint64_t(nc);
          if (busy[ni] && !seen[ni]) {
            seen[ni] = 1;
            stack.push_back(ni);
          }
        }
      }
    }
    rects.push_back({CELL * c0, CELL * r0, std::min(width, CELL * (c1 + 1)), std::min(height, CELL * (r1 + 1))});
  }
  return rects;
}

// Shrinks `r` to the bounding box of the rare pixels inside it, when any.
void tighten_to_rare(RegionRect& r, std::span<const uint8_t> rare, uint64_t width) {
  uint64_t x0 = r.x1, y0 = r.y1, x1 = r.x0, y1 = r.y0;
  for (uint64_t y = r.y0; y < r.y1; ++y) {
    for (uint64_t x = r.x0; x < r.x1; ++x) {
      if (!rare[y * width + x]) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
  }
  if (x0 < x1) r = {x0, y0, x1, y1};
}

// Grows `r` over nearby pixels that differ from the background, by at most 7
// pixels per side and pass, for at most 128 passes.
void grow_over_surroundings(RegionRect& r, std::span<const uint64_t> keys, uint64_t bg, uint64_t width,
                            uint64_t height) {
  const auto row_differs = [&](uint64_t y, uint64_t x0, uint64_t x1) {
    for (uint64_t x = x0; x < x1; ++x) {
      if (keys[y * width + x] != bg) return true;
    }
    return false;
  };
  const auto column_differs = [&](uint64_t x, uint64_t y0, uint64_t y1) {
    for (uint64_t y = y0; y < y1; ++y) {
      if (keys[y * width + x] != bg) return true;
    }
    return false;
  };
  for (int pass = 0; pass < 128; ++pass) {
    uint64_t top = 0, bottom = 0, left = 0, right = 0;
    for (uint64_t j = 1; j <= 7 && j <= r.y0; ++j) {
      if (row_differs(r.y0 - j, r.x0, r.x1)) {
        top = j;
        break;
      }
    }
    for (uint64_t j = 1; j <= 7 && r.y1 + j - 1 < height; ++j) {
      if (row_differs(r.y1 + j - 1, r.x0, r.x1)) {
        bottom = j;
        break;
      }
    }
    for (uint64_t j = 1; j <= 7 && j <= r.x0; ++j) {
      if (column_differs(r.x0 - j, r.y0, r.y1)) {
        left = j;
        break;
      }
    }
    for (uint64_t j = 1; j <= 7 && r.x1 + j - 1 < width; ++j) {
      if (column_differs(r.x1 + j - 1, r.y0, r.y1)) {
        right = j;
        break;
      }
    }
    if (top + bottom + left + right == 0) return;
    r.y0 -= top, r.y1 += bottom, r.x0 -= left, r.x1 += right;
  }
}

}  // namespace

std::vector<RegionPlan> plan_region_layers(const Image3& image, const AlphaPlane* alpha) {
  ThreadPool pool;
  const std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  return plan_region_layers(image, alpha, pool, *scratch);
}

std::vector<RegionPlan> plan_region_layers(const Image3& image, const AlphaPlane* alpha, ThreadPool& pool,
                                           WorkerScratch& scratch) {
  TROVEX_CHECK(alpha == nullptr || alpha->kind == AlphaPlane::Kind::U8, "region layering plans 8-bit alpha only");
  const uint64_t width = image.xsize(), height = image.ysize();
  const std::vector<uint64_t, UnsetAllocator<uint64_t>> keys = image_keys(image, alpha, pool, scratch);
  // A pixel is rare when its colour occurs fewer than 32 times in the image
  // (every flag is written by the row tasks below).
  std::vector<uint8_t, UnsetAllocator<uint8_t>> rare(keys.size());
  {
    // The colours are shared out by a hash of their key, one table per
    // participant, so that every colour is counted whole in one table: the
    // counts are the same however many tables there are.
    const size_t parts = pool.thread_count();
    const auto part_of = [parts](uint64_t k) {
      return parts == 1 ? size_t{0} : static_cast<size_t>((k * 0xD6E8FEB86659FD93ull) >> 40) % parts;
    };
    // A run of one key (flat runs are common in the pictures this plans) is
    // counted, and looked up, once.
    std::vector<KeyCounts> counts(parts);
    parallel_for(pool, parts, scratch, parts, parts, [&](size_t part, WorkerScratch&) {
      for (size_t i = 0; i < keys.size();) {
        const uint64_t k = keys[i];
        size_t j = i + 1;
        while (j < keys.size() && j - i < UINT32_MAX && keys[j] == k) ++j;
        if (part_of(k) == part) counts[part].add(k, static_cast<uint32_t>(j - i));
        i = j;
      }
    });
    // The counts are only read here: one row of pixels per task.
    parallel_for(pool, parts, scratch, height, parts, [&](size_t y, WorkerScratch&) {
      for (size_t i = y * width; i < (y + 1) * width; ++i) {
        if (i > y * width && keys[i] == keys[i - 1]) {
          rare[i] = rare[i - 1];
          continue;
        }
        rare[i] = counts[part_of(keys[i])].count(keys[i]) < 32 ? 1 : 0;
      }
    });
  }
  std::vector<RegionRect> rects = busy_cell_rects(keys, rare, width, height, pool, scratch);
  if (rects.empty()) return {};
  merge_close_rects(rects);
  // Every rectangle is fitted on its own (it reads only the keys and the
  // rare flags): one rectangle per task.
  parallel_for(pool, pool.thread_count(), scratch, rects.size(), pool.thread_count(), [&](size_t i, WorkerScratch&) {
    RegionRect& r = rects[i];
    tighten_to_rare(r, rare, width);
    const uint64_t bg = ring_background_value(keys, r, width, height);
    grow_over_surroundings(r, keys, bg, width, height);
  });
  merge_close_rects(rects);

  std::vector<RegionPlan> plans;
  RegionRectFinder finder(std::move(rects), keys, width, height);
  for (RegionCrop crop = finder.next(); crop.found; crop = finder.next()) plans.push_back(crop.plan);
  if (plans.size() >= 2) {
    sort_region_plans_by_area(plans);
    if (plans.size() > 8) plans.resize(8);
    sort_region_plans_by_position(plans);
  }
  float area = 0.0f;
  for (const RegionPlan& p : plans) area += float(p.width * p.height);
  if (area > 0.5f * float(width * height)) return {};
  return plans;
}

namespace {

// Layering: a base frame with every region painted in its background, then
// one region frame per region, kept when smaller than the plain image. False
// when the step declines and nothing was written.
bool try_region_layering(const Image3& image, const AlphaPlane* alpha, const FrameJob& job, PatchDictionarySlot& slot,
                         BitWriter& main) {
  std::vector<RegionPlan> plans = plan_region_layers(image, alpha, *job.pool, *job.scratch);
  if (plans.empty()) return false;

  std::vector<RegionFrame> regions;
  for (const RegionPlan& p : plans) {
    regions.push_back(crop_region_frames(image, alpha, p.x, p.y, p.width, p.height));
    // A region frame is blended over the base by its alpha: a sample that is
    // not fully opaque would come out mixed with the base, so the layered
    // form is exact only for opaque regions.
    if (regions.back().alpha.has_value() && !alpha_all_opaque_u8(*regions.back().alpha)) return false;
  }
  // Size estimates of the candidate frames, all on one scale.
  const auto estimate_frame_bits = [&](const Image3& pixels, const AlphaPlane* a) {
    return estimate_modular_frame_bits(pixels, a, 64, job.decoding_speed == DecodingSpeed::Slow, *job.pool,
                                       *job.scratch);
  };
  std::vector<std::optional<double>> estimates;
  for (const RegionFrame& r : regions) {
    estimates.push_back(estimate_frame_bits(r.pixels, r.alpha ? &*r.alpha : nullptr));
  }
  // Glyph patches over the whole image; the result goes to the patch slot,
  // for the plain alternative or, when this step declines, the default
  // frames. A region that the patches shrink below 90 % of its estimate is
  // left to them rather than coded as a region frame.
  if (job.patches) {
    std::optional<PatchDictionary> found = detect_patches(image, *job.pool, *job.scratch);
    if (found.has_value()) {
      size_t kept = 0;
      for (size_t i = 0; i < plans.size(); ++i) {
        const RegionPlan& p = plans[i];
        const RegionFrame cut = crop_region_frames(found->residual, alpha, p.x, p.y, p.width, p.height);
        const std::optional<double> residual_bits =
            estimate_frame_bits(cut.pixels, cut.alpha ? &*cut.alpha : nullptr);
        if (residual_bits && estimates[i] && *residual_bits < 0.9 * *estimates[i]) continue;
        if (kept != i) {
          plans[kept] = std::move(plans[i]);
          regions[kept] = std::move(regions[i]);
          estimates[kept] = estimates[i];
        }
        ++kept;
      }
      plans.resize(kept);
      regions.resize(kept);
      estimates.resize(kept);
      slot = PatchDictionarySlot::supplied(std::move(*found));
    } else {
      slot = PatchDictionarySlot::supplied_empty();
    }
  }

  RegionFrame base = crop_region_frames(image, alpha, 0, 0, image.xsize(), image.ysize());
  for (const RegionPlan& p : plans) {
    for (uint64_t y = p.y; y < p.y + p.height; ++y) {
      for (size_t c = 0; c < 3; ++c) {
        std::fill_n(base.pixels.plane(c).row_i32(y) + p.x, p.width, p.background[c]);
      }
      if (base.alpha.has_value()) {
        std::fill_n(base.alpha->u8.begin() + y * image.xsize() + p.x, p.width, uint8_t(p.background[3]));
      }
    }
  }
  const AlphaPlane* base_alpha = base.alpha ? &*base.alpha : nullptr;
  const std::optional<double> plain_bits = estimate_frame_bits(image, alpha);
  const std::optional<double> base_bits = estimate_frame_bits(base.pixels, base_alpha);
  if (!plain_bits || !base_bits || plans.empty()) return false;
  double sum = 0.0;
  for (const std::optional<double>& e : estimates) {
    if (!e) return false;
    sum += *e;
  }
  if (!(sum + *base_bits + 1600.0 * double(plans.size()) < 0.99 * *plain_bits)) return false;

  FrameJob layer_job = job;
  layer_job.progressive = false;
  layer_job.upsampling = 1;
  BitWriter layered;
  write_image_frames(base.pixels, base_alpha, layer_job, true, PatchDictionarySlot::not_supplied(), layered);
  for (size_t i = 0; i < plans.size(); ++i) {
    const RegionPlan& p = plans[i];
    const ModularFrameKind kind = ModularFrameKind::region(i + 1 == plans.size(), p.x, p.y, p.width, p.height,
                                                           image.xsize(), image.ysize());
    encode_modular_frame(regions[i].pixels, regions[i].alpha ? &*regions[i].alpha : nullptr, 8, false, 3,
                         job.tier, job.decoding_speed, 1, job.near_lossless, *job.pool, *job.scratch, kind, true,
                         true, layered);
  }
  BitWriter plain;
  write_image_frames(image, alpha, layer_job, false, std::move(slot), plain);
  slot = PatchDictionarySlot::not_supplied();
  bit_writer_append(main, plain.total < layered.total ? plain : layered);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Upscaled region frame

std::optional<UpscaleCandidate> find_upscaled_region(const Image3& image) {
  const uint64_t W = image.xsize(), H = image.ysize();
  const int32_t* pl[3] = {image.plane(0).i32(), image.plane(1).i32(), image.plane(2).i32()};
  const auto same = [&](uint64_t a, uint64_t b) {
    return pl[0][a] == pl[0][b] && pl[1][a] == pl[1][b] && pl[2][a] == pl[2][b];
  };
  std::vector<uint8_t> hmask(W * H), vmask(W * H);
  for (uint64_t y = 0; y < H; ++y) {
    for (uint64_t x = 0; x < W; ++x) {
      const uint64_t i = y * W + x;
      hmask[i] = x + 1 < W && same(i, i + 1);
      vmask[i] = y + 1 < H && same(i, i + W);
    }
  }
  const SummedAreaTable hsat = mask_summed_area_table(hmask, W, H);
  const SummedAreaTable vsat = mask_summed_area_table(vmask, W, H);
  hmask = {};
  vmask = {};

  std::optional<UpscaleCandidate> best;
  for (const uint32_t k : {8u, 4u, 2u}) {
    for (uint32_t py = 0; py < k; ++py) {
      for (uint32_t px = 0; px < k; ++px) {
        if (px >= W || py >= H) continue;
        const uint64_t R = (H - py + k - 1) / k, C = (W - px + k - 1) / k;
        if (R == 1 || C == 1) continue;
        const auto bx0 = [&](uint64_t c) { return px + k * c; };
        const auto bx1 = [&](uint64_t c) { return std::min(W, px + k * (c + 1)); };
        const auto by0 = [&](uint64_t r) { return py + k * r; };
        const auto by1 = [&](uint64_t r) { return std::min(H, py + k * (r + 1)); };

        std::vector<uint8_t> constant(R * C), marked(R * C);
        for (uint64_t r = 0; r < R; ++r) {
          for (uint64_t c = 0; c < C; ++c) {
            const uint64_t x0 = bx0(c), x1 = bx1(c), y0 = by0(r), y1 = by1(r);
            const bool h_ok = hsat.sum(x0, y0, x1 - 1, y1) == int64_t((x1 - 1 - x0) * (y1 - y0));
            const bool v_ok = vsat.sum(x0, y0, x1, y1 - 1) == int64_t((x1 - x0) * (y1 - 1 - y0));
            constant[r * C + c] = h_ok && v_ok;
          }
        }
        bool any_marked = false;
        for (uint64_t r = 1; r < R; ++r) {
          for (uint64_t c = 1; c < C; ++c) {
            if (!constant[r * C + c] || !constant[r * C + c - 1] || !constant[(r - 1) * C + c]) continue;
            const uint64_t self = by0(r) * W + bx0(c);
            const uint64_t left = by0(r) * W + bx0(c - 1);
            const uint64_t up = by0(r - 1) * W + bx0(c);
            if (!same(self, left) && !same(self, up)) {
              marked[r * C + c] = 1;
              any_marked = true;
            }
          }
        }
        if (!any_marked) continue;
        const SummedAreaTable msat = mask_summed_area_table(marked, C, R);
        std::vector<uint8_t> dense(R * C), region(R * C), outside(R * C);
        for (uint64_t r = 0; r < R; ++r) {
          for (uint64_t c = 0; c < C; ++c) {
            if (!marked[r * C + c]) continue;
            const uint64_t c0 = c >= 2 ? c - 2 : 0, r0 = r >= 2 ? r - 2 : 0;
            dense[r * C + c] = msat.sum(c0, r0, std::min(C, c + 3), std::min(R, r + 3)) >= 6;
          }
        }
        const SummedAreaTable dsat = mask_summed_area_table(dense, C, R);
        for (uint64_t r = 0; r < R; ++r) {
          for (uint64_t c = 0; c < C; ++c) {
            if (!constant[r * C + c]) continue;
            const uint64_t c0 = c >= 1 ? c - 1 : 0, r0 = r >= 1 ? r - 1 : 0;
            region[r * C + c] = dsat.sum(c0, r0, std::min(C, c + 2), std::min(R, r + 2)) > 0;
          }
        }
        std::vector<uint64_t> stack;
        for (uint64_t r = 0; r < R; ++r) {
          for (uint64_t c = 0; c < C; ++c) {
            const uint64_t i = r * C + c;
            if ((r == 0 || c == 0 || r + 1 == R || c + 1 == C) && !region[i] && !outside[i]) {
              outside[i] = 1;
              stack.push_back(i);
            }
          }
        }
        while (!stack.empty()) {
          const uint64_t i = stack.back();
          stack.pop_back();
          const uint64_t r = i / C, c = i % C;
          const auto visit = [&](uint64_t j) {
            if (!region[j] && !outside[j]) {
              outside[j] = 1;
              stack.push_back(j);
            }
          };
          if (r > 0) visit(i - C);
          if (r + 1 < R) visit(i + C);
          if (c > 0) visit(i - 1);
          if (c + 1 < C) visit(i + 1);
        }
        uint64_t rc0 = C, rc1 = 0, rr0 = R, rr1 = 0;
        for (uint64_t i = 0; i < R * C; ++i) {
          if (constant[i] && !region[i] && !outside[i]) region[i] = 1;
          if (region[i]) {
            const uint64_t r = i / C, c = i % C;
            rc0 = std::min(rc0, c), rc1 = std::max(rc1, c + 1), rr0 = std::min(rr0, r), rr1 = std::max(rr1, r + 1);
          }
        }
        if (rc0 >= rc1) continue;
        // Every dense group's box, widened by one block, joins with its
        // constant blocks.
        std::vector<uint8_t> seen(R * C);
        for (uint64_t start = 0; start < R * C; ++start) {
          if (!dense[start] || seen[start]) continue;
          uint64_t c0 = start % C, c1 = c0, r0 = start / C, r1 = r0;
          seen[start] = 1;
          stack.assign(1, start);
          while (!stack.empty()) {
            const uint64_t i = stack.back();
            stack.pop_back();
            const uint64_t r = i / C, c = i % C;
            c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
            for (int dr = -1; dr <= 1; ++dr) {
              for (int dc = -1; dc <= 1; ++dc) {
                const int64_t nr = int64_t(r) + dr, nc = int64_t(c) + dc;
                if (nr < 0 || nc < 0 || nr >= int64_t(R) || nc >= int64_t(C)) continue;
                const uint64_t j = uint64_t(nr) * C + uint64_t(nc);
                if (dense[j] && !seen[j]) {
                  seen[j] = 1;
                  stack.push_back(j);
                }
              }
            }
          }
          const uint64_t wc0 = c0 > 0 ? c0 - 1 : 0, wr0 = r0 > 0 ? r0 - 1 : 0;
          const uint64_t wc1 = std::min(C, c1 + 2), wr1 = std::min(R, r1 + 2);
          for (uint64_t r = wr0; r < wr1; ++r) {
            for (uint64_t c = wc0; c < wc1; ++c) {
              if (constant[r * C + c]) region[r * C + c] = 1;
            }
          }
        }
        UpscaleCandidate cand;
        cand.factor = k;
        cand.px = px;
        cand.py = py;
        cand.first_col = rc0;
        cand.first_row = rr0;
        cand.bw = rc1 - rc0;
        cand.bh = rr1 - rr0;
        cand.mask.resize(cand.bw * cand.bh);
        uint64_t count = 0;
        for (uint64_t r = 0; r < cand.bh; ++r) {
          for (uint64_t c = 0; c < cand.bw; ++c) {
            const uint8_t m = region[(rr0 + r) * C + rc0 + c];
            cand.mask[r * cand.bw + c] = m;
            count += m;
          }
        }
        const double kk = double(k) * double(k);
        if (double(count) * kk < 16384.0) continue;
        cand.score = double(count) * kk * (1.0 - 1.0 / kk);
        cand.x0 = px + uint64_t(k) * rc0;
        cand.y0 = py + uint64_t(k) * rr0;
        cand.pw = std::min(W - cand.x0, uint64_t(k) * cand.bw);
        cand.ph = std::min(H - cand.y0, uint64_t(k) * cand.bh);
        if (!best || cand.score > best->score) best = std::move(cand);
      }
    }
  }
  return best;
}

namespace {

// The alternative codestream of an enlarged part: a base frame with the part
// flattened, then the part at 1/k of its size as an upsampled frame over it.
// Replaces `main` when smaller. The input alpha is 8-bit and fully opaque.
void detect_upscaled_region(const Image3& image, const AlphaPlane& alpha, const CodestreamSettings& settings,
                            BitWriter& main) {
  std::optional<UpscaleCandidate> found = find_upscaled_region(image);
  if (!found) return;
  const UpscaleCandidate& cand = *found;
  const uint64_t W = image.xsize(), H = image.ysize(), k = cand.factor;

  Image3 base = image3_clone(image);
  for (uint64_t r = 0; r < cand.bh; ++r) {
    for (uint64_t c = 0; c < cand.bw; ++c) {
      if (!cand.mask[r * cand.bw + c]) continue;
      const uint64_t xb = cand.x0 + k * c, yb = cand.y0 + k * r;
      const uint64_t xe = std::min(W, xb + k), ye = std::min(H, yb + k);
      for (uint64_t y = yb; y < ye; ++y) {
        for (size_t p = 0; p < 3; ++p) {
          int32_t* row = base.plane(p).row_i32(y);
          const int32_t v = xb > 0 ? row[xb - 1] : y > 0 ? base.plane(p).row_i32(y - 1)[0] : 0;
          std::fill(row + xb, row + xe, v);
        }
      }
    }
  }
  Image3 region = image3_new(cand.bw, cand.bh);
  std::vector<uint8_t> region_alpha(cand.bw * cand.bh);
  for (uint64_t r = 0; r < cand.bh; ++r) {
    for (uint64_t c = 0; c < cand.bw; ++c) {
      const uint64_t i = r * cand.bw + c;
      for (size_t p = 0; p < 3; ++p) {
        int32_t* out = region.plane(p).i32();
        if (cand.mask[i]) {
          out[i] = image.plane(p).row_i32(cand.y0 + k * r)[cand.x0 + k * c];
        } else {
          out[i] = c >= 1 ? out[i - 1] : r >= 1 ? out[i - cand.bw] : 0;
        }
      }
      region_alpha[i] = cand.mask[i] ? 255 : 0;
    }
  }
  const AlphaPlane region_alpha_plane = AlphaPlane::from_u8(std::move(region_alpha));

  BitWriter alt = BitWriter::codestream();
  write_size_header(W, H, alt);
  const std::vector<float> weights = nearest_upsampling_weights(uint32_t(k));
  write_lossless_image_header(settings, &alpha, std::span<const float>(weights), alt);
  ThreadPool pool = thread_pool_new(settings.num_threads, make_worker_scratch);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  FrameJob job;
  job.bit_depth = 8;
  job.patches = settings.extra_effort;
  job.tier = settings.speed_tier;
  job.decoding_speed = settings.decoding_speed;
  job.near_lossless = settings.near_lossless != 0;
  job.pool = &pool;
  job.scratch = scratch.get();
  write_image_frames(base, &alpha, job, true, PatchDictionarySlot::not_supplied(), alt);
  encode_modular_frame(region, &region_alpha_plane, 8, false, 3, job.tier, job.decoding_speed, uint32_t(k),
                       job.near_lossless, pool, *scratch, ModularFrameKind::cell(cand.x0, cand.y0, cand.pw, cand.ph),
                       true, true, alt);
  thread_pool_drop(pool);
  if (alt.total < main.total) main = std::move(alt);
}

EncodeResult encode_lossless(Image3 planes, std::optional<AlphaPlane> alpha, uint32_t bit_depth,
                             const CodestreamSettings& settings, std::optional<uint32_t> forced_predictor,
                             const RestorationFilterFields* restoration_filter = nullptr) {
  const uint32_t colour_depth = bit_depth & 0xFF;
  TROVEX_CHECK(colour_depth == 8 || colour_depth == 10 || colour_depth == 12 || colour_depth == 16,
               "lossless input bit depth is 8, 10, 12 or 16");
  // The image header takes the depth from the settings, the container
  // decision from either: they must agree.
  TROVEX_CHECK(settings.bit_depth_index == (colour_depth == 8 ? 0 : colour_depth == 10 ? 1 : colour_depth == 12 ? 2 : 3),
               "the lossless colour depth matches the settings' depth index");
  TROVEX_CHECK(settings.grey ? planes.plane(1).empty() && planes.plane(2).empty()
                             : planes.plane(1).size() == planes.plane(0).size() &&
                                   planes.plane(2).size() == planes.plane(0).size(),
               "lossless planes match the grey flag");
  TROVEX_CHECK(!alpha.has_value() || alpha->size() == planes.plane(0).size(),
               "the alpha holds one sample per pixel");
  const uint64_t width = planes.xsize(), height = planes.ysize();
  const bool stages = !forced_predictor.has_value();

  BitWriter writer = BitWriter::codestream();
  write_size_header(width, height, writer);

  // A nearest-neighbour enlargement is coded at its reduced size.
  uint32_t factor = 1;
  std::vector<float> weights;
  if (stages && settings.upsampling_detection && !settings.progressive && (width >= 2 || height >= 2)) {
    factor = detect_nearest_upscale(planes, alpha ? &*alpha : nullptr);
    if (factor > 1) {
      ReducedImage reduced = downsample_nearest(planes, alpha ? &*alpha : nullptr, factor);
      planes = std::move(reduced.image);
      alpha = std::move(reduced.alpha);
      weights = nearest_upsampling_weights(factor);
    }
  }
  const AlphaPlane* alpha_ptr = alpha.has_value() ? &*alpha : nullptr;
  write_lossless_image_header(settings, alpha_ptr,
                              factor > 1 ? std::optional<std::span<const float>>(weights) : std::nullopt, writer);

  FrameJob job;
  job.bit_depth = lossless_frame_bit_depth(colour_depth, alpha_ptr);
  job.progressive = settings.progressive;
  job.patches = settings.extra_effort;
  job.channels = settings.grey ? 1 : 3;
  job.tier = settings.speed_tier;
  job.decoding_speed = settings.decoding_speed;
  job.upsampling = factor;
  job.near_lossless = settings.near_lossless != 0;
  {
    ThreadPool pool = thread_pool_new(settings.num_threads, make_worker_scratch);
    std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
    job.pool = &pool;
    job.scratch = scratch.get();
    PatchDictionarySlot slot = PatchDictionarySlot::not_supplied();
    const bool layering = stages && !settings.progressive && !settings.grey &&
                          speed_profile_flag(settings.speed_tier, SpeedFlag::CellLayering) && job.bit_depth == 8 &&
                          factor == 1 && (alpha_ptr == nullptr || alpha_ptr->kind == AlphaPlane::Kind::U8) &&
                          width >= 64 && height >= 64;
    if (!(layering && try_region_layering(planes, alpha_ptr, job, slot, writer))) {
      // The planes are lent to the frame's learning: nothing else reads
      // them until it is done.
      write_image_frames(planes, alpha_ptr, job, false, std::move(slot), writer, forced_predictor, restoration_filter,
                         &planes);
    }
    job.pool = nullptr;
    job.scratch = nullptr;
    thread_pool_drop(pool);
  }

  // An enlarged part of the image may code better as an upsampled frame over
  // a base frame. That form needs an alpha channel to blend by, so it is
  // tried only when the input has an opaque 8-bit alpha of its own: adding
  // one would change the file's channel layout.
  if (stages && factor == 1 && settings.upsampling_detection && alpha_ptr != nullptr &&
      alpha_all_opaque_u8(*alpha_ptr) && colour_depth == 8 && !settings.progressive && !settings.grey &&
      width >= 16 && height >= 16) {
    detect_upscaled_region(planes, *alpha_ptr, settings, writer);
  }
  return finish_codestream(writer.take_bytes(), settings, alpha_ptr);
}

}  // namespace

EncodeResult encode_lossless_codestream(Image3 planes, std::optional<AlphaPlane> alpha, uint32_t bit_depth,
                                        const CodestreamSettings& settings) {
  const RestorationFilterFields* restoration_filter = settings.lossless_restoration_filter;
  TROVEX_CHECK(!settings.lossless_forced_predictor.has_value() || *settings.lossless_forced_predictor <= 13,
               "a forced predictor is one of the fourteen modular predictors");
  TROVEX_CHECK(restoration_filter == nullptr || settings.lossless_forced_predictor.has_value(),
               "a restoration filter is written only with a forced predictor");
  TROVEX_CHECK(restoration_filter == nullptr || restoration_filter->epf_iterations <= 3,
               "the edge-preserving filter runs 0 to 3 passes");
  return encode_lossless(std::move(planes), std::move(alpha), bit_depth, settings,
                         settings.lossless_forced_predictor, restoration_filter);
}

}  // namespace trovex
