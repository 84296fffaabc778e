#include "noise.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "thread_pool.h"

namespace trovex {

std::vector<uint64_t> noise_block_starts(uint64_t size) {
  TROVEX_CHECK(size >= 8, "a noise axis holds at least one block");
  std::vector<uint64_t> starts;
  for (uint64_t p = 0; p < size - 8; p += 4) starts.push_back(p);
  starts.push_back(size - 8);
  return starts;
}

std::vector<float> mark_block_columns(uint64_t size, std::span<const uint64_t> starts) {
  std::vector<float> counts(size, 0.0f);
  for (uint64_t p : starts) {
    TROVEX_CHECK(p + 8 <= size, "a block lies inside its axis");
    for (uint64_t i = p; i < p + 8; ++i) counts[i] += 1.0f;
  }
  return counts;
}

std::array<float, 64> noise_block_mean_xy(const Image3& image, uint64_t x, uint64_t y) {
  TROVEX_CHECK(x + 8 <= image.xsize() && y + 8 <= image.ysize(), "the block lies inside the image");
  std::array<float, 64> out{};
  for (uint64_t r = 0; r < 8; ++r) {
    const float* xr = image.plane(0).row_f32(y + r) + x;
    const float* yr = image.plane(1).row_f32(y + r) + x;
    for (uint64_t c = 0; c < 8; ++c) out[8 * r + c] = (yr[c] + xr[c]) * 0.5f;
  }
  return out;
}

namespace {

// Keeps the six coefficients with row + column <= 2 and shrinks the others:
// c x max((c^2 - t) / c^2, 0); nothing changes when t <= 0.
void shrink_block_coefficients(float* c, float t) {
  if (!(t > 0.0f)) return;
  for (size_t i = 0; i < 64; ++i) {
    if (i == 0 || i == 1 || i == 2 || i == 8 || i == 9 || i == 16) continue;
    const float c2 = c[i] * c[i];
    const float q = (c2 - t) / c2;
    c[i] = c[i] * (q > 0.0f ? q : 0.0f);
  }
}

float table_value(const std::array<float, 8>& table, float s) {
  if (s >= 7.0f) return table[7];
  const size_t i = static_cast<size_t>(std::floor(s));
  return table[i] + (table[i + 1] - table[i]) * (s - static_cast<float>(i));
}

}  // namespace

void noise_block_pass(const NoisePassInput& in, uint64_t first_sample, RowBand& band) {
  TROVEX_CHECK(in.width != 0, "the noise pass has a width");
  const uint64_t w = in.width;
  const uint64_t r0 = first_sample / w;
  const uint64_t rows = band.length[0] / w;
  const uint64_t r1 = r0 + rows;
  TROVEX_CHECK(in.row_counts.size() >= r1, "row counts cover the band");
  const DctKernel forward = forward_kernel(*in.transforms, static_cast<uint8_t>(StrategyCode::Dct8x8));
  // The starts are sorted: the blocks overlapping rows r0 .. r1 - 1 run from
  // the first start with n + 8 > r0 to the first start with n >= r1.
  const auto lo = std::partition_point(in.y_starts.begin(), in.y_starts.end(), [&](uint64_t n) { return n + 8 <= r0; });
  const auto hi = std::lower_bound(in.y_starts.begin(), in.y_starts.end(), r1);
  float coefficients[3][64];
  float samples[64];
  for (auto it = lo; it < hi; ++it) {
    const uint64_t n = *it;
    const uint64_t p = r0 > n ? r0 - n : 0;
    const uint64_t q = std::min<uint64_t>(r1 - n, 8);
    for (uint64_t g : in.x_starts) {
      for (size_t c = 0; c < 3; ++c) {
        const ImagePlane& plane = in.source->plane(c);
        const BlockView view{plane.f32() + n * w + g, plane.size() - (n * w + g), w};
        forward(&view, coefficients[c]);
      }
      float s = (coefficients[0][0] + coefficients[1][0]) * 0.5f * 6.0f;
      s = s > 0.0f ? s : 0.0f;  // NaN gives 0
      const float u = (table_value(in.table, s) * 0.494f) * in.strength;
      const float ux = u * 1.5f, uy = u * 3.0f;
      shrink_block_coefficients(coefficients[0], (ux * ux) * 0.015625f);
      shrink_block_coefficients(coefficients[1], (uy * uy) * 0.015625f);
      shrink_block_coefficients(coefficients[2], (uy * uy) * 0.015625f);
      for (size_t c = 0; c < 3; ++c) {
        inverse_dct_for_strategy(&in.transforms->inverse, static_cast<uint8_t>(StrategyCode::Dct8x8), coefficients[c],
                                 64, samples, 64);
        std::span<float> out = band.f32(c);
        for (uint64_t r = p; r < q; ++r) {
          float* dst = out.data() + (n + r - r0) * w + g;
          for (size_t x = 0; x < 8; ++x) dst[x] += samples[8 * r + x];
        }
      }
    }
  }
  const uint64_t columns = std::min<uint64_t>(w, in.column_counts.size());
  for (uint64_t i = 0; i < rows; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      float* row = band.f32(c).data() + i * w;
      for (uint64_t x = 0; x < columns; ++x) row[x] /= in.column_counts[x] * in.row_counts[r0 + i];
    }
  }
}

float noise_strength_for_distance(float distance) { return std::clamp((3.0f - distance) / 1.5f, 0.0f, 1.0f); }

void apply_noise_pass(Image3& xyb, const std::array<float, 8>& table, float strength,
                      const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const uint64_t w = xyb.xsize(), h = xyb.ysize();
  if (w < 8 || h < 8 || !(strength > 0.0f)) return;
  bool any = false;
  for (float v : table) any = any || std::fabs(v) > 0.001f;
  if (!any) return;
  NoisePassInput in;
  in.width = w;
  in.y_starts = noise_block_starts(h);
  in.x_starts = noise_block_starts(w);
  in.transforms = &transforms;
  in.source = &xyb;
  for (size_t i = 0; i < 8; ++i) in.table[i] = std::min(table[i], NOISE_TABLE_CAP);
  in.strength = strength;
  in.row_counts = mark_block_columns(h, in.y_starts);
  in.column_counts = mark_block_columns(w, in.x_starts);
  Image3 out = image3_new(w, h);
  const size_t participants = std::max<size_t>(threads, 1);
  std::vector<RowBand> bands = image3_row_chunks(out, participants);
  const float* base = out.plane(0).f32();
  if (bands.size() == 1) {
    noise_block_pass(in, 0, bands[0]);
  } else {
    parallel_for(pool, participants, scratch, bands.size(), participants, [&](size_t i, WorkerScratch&) {
      const uint64_t first = static_cast<uint64_t>(static_cast<const float*>(bands[i].data[0]) - base);
      noise_block_pass(in, first, bands[i]);
    });
  }
  xyb = std::move(out);
}

}  // namespace trovex
