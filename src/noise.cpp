/*
 * Produces the eight-entry noise table of a frame, smooths noise out of the image when the table
 * is estimated from it, and writes the table as 10-bit fields. The table is indexed by intensity
 * and comes from a sensor formula, from flat blocks of the image, or directly from the request.
 * Smoothing transforms overlapping 8x8 blocks, shrinks their higher coefficients by an amount read
 * from the table, and averages the overlapping results. Row bands can run in parallel because they
 * share only read-only input and write separate rows.
 */
#include "noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "check.h"
#include "thread_pool.h"

namespace trovex {

// Starts advance by 4 and the last block is pulled back to end exactly at size: 13 gives 0, 4, 5
// and 8 gives just 0. The list is ascending, which the binary searches in noise_block_pass rely
// on, and leaves no sample uncovered.
std::vector<uint64_t> noise_block_starts(uint64_t size) {
  TROVEX_CHECK(size >= 8, "a noise axis holds at least one block");
  std::vector<uint64_t> starts;
  for (uint64_t p = 0; p < size - 8; p += 4) starts.push_back(p);
  starts.push_back(size - 8);
  return starts;
}

// Counts how many blocks cover each position of one axis. Size 10 with starts 0 and 2 gives 1 1 2
// 2 2 2 2 2 1 1. The row count times the column count is the number of blocks over a sample.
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
    // With c = 0.3 and t = 0.05, q is 0.04 / 0.09 and c becomes about 0.133. A zero coefficient
    // makes q minus infinity, so it stays zero.
    const float q = (c2 - t) / c2;
    c[i] = c[i] * (q > 0.0f ? q : 0.0f);
  }
}

// Interpolates linearly between entries: s = 2.25 gives a quarter of the way from table[2] to
// table[3]. s must not be negative or NaN; the early return for 7 and above keeps i + 1 inside the
// table.
float table_value(const std::array<float, 8>& table, float s) {
  if (s >= 7.0f) return table[7];
  const size_t i = static_cast<size_t>(std::floor(s));
  return table[i] + (table[i + 1] - table[i]) * (s - static_cast<float>(i));
}

}  // namespace

// Adds the filtered blocks into one band of output rows, then divides by the coverage, so the band
// must hold zeros on entry. first_sample is the band's offset within a plane. Blocks are read from
// the whole source image, so a block that straddles two bands is transformed in both, and each
// band keeps only its own rows.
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
    // p and q bound the block rows inside the band: for rows 6 to 11, the block at n = 4
    // contributes its rows 2 to 7 and the one at n = 8 its rows 0 to 3.
    const uint64_t p = r0 > n ? r0 - n : 0;
    const uint64_t q = std::min<uint64_t>(r1 - n, 8);
    for (uint64_t g : in.x_starts) {
      for (size_t c = 0; c < 3; ++c) {
        const ImagePlane& plane = in.source->plane(c);
        const BlockView view{plane.f32() + n * w + g, plane.size() - (n * w + g), w};
        forward(&view, coefficients[c]);
      }
      // The factor 6 matches the entry spacing used in estimate_noise_values: an average of 0.5
      // lands on entry 3.
      float s = (coefficients[0][0] + coefficients[1][0]) * 0.5f * 6.0f;
      s = s > 0.0f ? s : 0.0f;  // NaN gives 0
      const float u = (table_value(in.table, s) * 0.494f) * in.strength;
      const float ux = u * 1.5f, uy = u * 3.0f;
      // 0.015625 is 1/64, so coefficients of magnitude up to ux / 8 vanish. The other two channels
      // use twice that magnitude, hence four times the threshold.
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
      // The counts are at least 1 because the starts cover both axes completely.
      for (uint64_t x = 0; x < columns; ++x) row[x] /= in.column_counts[x] * in.row_counts[r0 + i];
    }
  }
}

// Full strength up to distance 1.5, half at 2.25, none from 3 on.
float noise_strength_for_distance(float distance) { return std::clamp((3.0f - distance) / 1.5f, 0.0f, 1.0f); }

void apply_noise_pass(Image3& xyb, const std::array<float, 8>& table, float strength,
                      const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const uint64_t w = xyb.xsize(), h = xyb.ysize();
  // The negated test also turns away a NaN strength.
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
  // The result needs its own image: overlapping blocks and other bands still read the unfiltered
  // samples through in.source. For the same reason xyb is replaced only after the bands are done.
  Image3 out = image3_new(w, h);
  const size_t participants = std::max<size_t>(threads, 1);
  std::vector<RowBand> bands = image3_row_chunks(out, participants);
  const float* base = out.plane(0).f32();
  if (bands.size() == 1) {
    noise_block_pass(in, 0, bands[0]);
  } else {
    parallel_for(pool, participants, scratch, bands.size(), participants, [&](size_t i, WorkerScratch&) {
      // The band's distance from the start of plane 0, in samples, tells the pass which row it
      // begins at.
      const uint64_t first = static_cast<uint64_t>(static_cast<const float*>(bands[i].data[0]) - base);
      noise_block_pass(in, first, bands[i]);
    });
  }
  xyb = std::move(out);
}

}  // namespace trovex

namespace trovex {

// Evaluates a noise formula at eight fixed levels. A higher iso or more pixels lowers e18 and so
// raises the noise; an iso that is not positive gives zeros.
std::array<float, 8> sensor_noise_values(float iso, uint64_t pixels) {
  std::array<float, 8> v{};
  if (!(iso > 0.0f)) return v;
  static constexpr float C[8] = {-0.003793073f, 0.0055809435f, 0.13320774f, 0.6013095f,
                                 1.6321084f,    3.4478261f,    6.270686f,   10.32291f};
  static constexpr float L[8] = {2.587007e-9f, 0.05207787f, 0.7611156f, 3.3616807f,
                                 9.088342f,    19.175661f,  34.85822f,  57.37057f};
  const float n_pixels = static_cast<float>(std::max<uint64_t>(pixels, 1));
  // iso 100 and 24 million pixels give 2252 * 0.1 * 36 = 8107.2.
  const float e18 = 2252.0f * (10.0f / iso) * (864000000.0f / n_pixels);
  for (size_t i = 0; i < 8; ++i) {
    const float e = e18 * L[i];
    const float noise = std::sqrt(9.0f + e + (0.005f * e) * (0.005f * e)) * (0.18f / e18);
    const float c = std::cbrt(C[i]);
    // The derivative of the cube root at C[i], which carries the noise over to the cube-root
    // scale. Squaring c keeps it positive for the negative first entry.
    const float derivative = (1.0f / 3.0f) / (c * c);
    v[i] = std::clamp(noise * derivative / 0.3515735f, 0.0f, NOISE_TABLE_CAP);
  }
  return v;
}

float noise_block_score(const std::array<float, 64>& b) {
  float sum = 0.0f;
  for (size_t r = 0; r < 8; ++r) {
    for (size_t c = 0; c < 8; ++c) {
      if (c + 1 < 8) sum += std::fabs(b[8 * r + c + 1] - b[8 * r + c]);
      if (r + 1 < 8) sum += std::fabs(b[8 * (r + 1) + c] - b[8 * r + c]);
    }
  }
  // An 8x8 block has 56 horizontal and 56 vertical neighbour pairs, so this is the mean absolute
  // step.
  return sum / 112.0f;
}

// Returns the block mean and an estimated noise deviation. Only the inner 6x6 samples are used, as
// they have four neighbours within the block. A flat area or an even ramp leaves no residual, so
// smooth shading does not count as noise.
std::pair<float, float> noise_block_estimate(const std::array<float, 64>& b) {
  float mean = 0.0f;
  for (float v : b) mean += v;
  mean *= 1.0f / 64.0f;
  float squares = 0.0f;
  for (size_t r = 1; r < 7; ++r) {
    for (size_t c = 1; c < 7; ++c) {
      const float around = (b[8 * r + c - 1] + b[8 * r + c + 1] + b[8 * (r - 1) + c] + b[8 * (r + 1) + c]) * 0.25f;
      const float d = b[8 * r + c] - around;
      squares += d * d;
    }
  }
  // White noise of variance s^2 leaves a residual of variance 1.25 s^2.
  return {mean, std::sqrt(squares / 36.0f / 1.25f)};
}

namespace {

// Buckets are 1/24 wide: 0.5 falls in 12, negatives in 0, and 1.125 or more in 27.
size_t intensity_bucket(float v) {
  return static_cast<size_t>(std::min(std::trunc(std::max(v, 0.0f) * 24.0f), 27.0f));
}

// The IEEE total order of f32.
bool total_less(float a, float b) {
  auto key = [](float v) {
    int32_t i;
    std::memcpy(&i, &v, 4);
    // Flipping the magnitude bits of negatives makes larger magnitudes sort lower. Unlike a plain
    // <, this stays a valid ordering for std::sort when NaNs are present.
    return i < 0 ? static_cast<int32_t>(i ^ 0x7FFFFFFF) : i;
  };
  return key(a) < key(b);
}

}  // namespace

// Scores the whole 8x8 blocks first, ignoring partial ones at the right and bottom, and finds the
// commonest score in each intensity bucket. A second pass measures noise in the blocks at or below
// that level, and a smoothed, non-negative least-squares fit turns those samples into the table.
// Without usable samples the table is zero.
std::array<float, 8> estimate_noise_values(const Image3& xyb) {
  std::array<float, 8> out{};
  const uint64_t w = xyb.xsize(), h = xyb.ysize();
  if (w < 8 || h < 8) return out;
  const uint64_t bw = w / 8, bh = h / 8;
  struct Block {
    float score;
    size_t bucket;
  };
  std::vector<Block> blocks;
  blocks.reserve(bw * bh);
  std::vector<std::array<uint32_t, 256>> histogram(28, std::array<uint32_t, 256>{});
  for (uint64_t by = 0; by < bh; ++by) {
    for (uint64_t bx = 0; bx < bw; ++bx) {
      const std::array<float, 64> values = noise_block_mean_xy(xyb, 8 * bx, 8 * by);
      float mean = 0.0f;
      for (float v : values) mean += v;
      mean *= 1.0f / 64.0f;
      const float score = noise_block_score(values);
      const size_t bucket = intensity_bucket(mean);
      const float bin = std::trunc(score * 256.0f);
      ++histogram[bucket][static_cast<size_t>(bin > 0.0f ? std::min(bin, 255.0f) : 0.0f)];
      blocks.push_back({score, bucket});
    }
  }
  std::array<bool, 28> flat{};
  std::array<float, 28> threshold{};
  for (size_t b = 0; b < 28; ++b) {
    size_t m = 0;
    for (size_t i = 1; i < 256; ++i) {
      // The strict comparison keeps the lowest bin on a tie. The bucket counts as flat when that
      // bin is at most 38, since 38 / 256 is about 0.148.
      if (histogram[b][i] > histogram[b][m]) m = i;
    }
    flat[b] = static_cast<float>(m) / 256.0f <= 0.15f;
    threshold[b] = static_cast<float>(m + 1) / 256.0f;
  }
  std::vector<std::pair<float, float>> samples;
  for (uint64_t by = 0; by < bh; ++by) {
    for (uint64_t bx = 0; bx < bw; ++bx) {
      const Block& blk = blocks[by * bw + bx];
      if (!flat[blk.bucket] || !(blk.score < threshold[blk.bucket])) continue;
      const auto pair = noise_block_estimate(noise_block_mean_xy(xyb, 8 * bx, 8 * by));
      // Rejects blocks whose variation is concentrated in a few samples. One spike of 0.1 well
      // inside a constant block scores 0.4 / 112 = 0.0036, but its estimate is 0.1 / 6 = 0.0167,
      // more than twice that.
      if (pair.second > 2.0f * blk.score + 0.000001f) continue;
      samples.push_back(pair);
    }
  }
  if (samples.empty()) return out;
  std::array<std::vector<float>, 28> lists;
  for (const auto& [intensity, noise] : samples) lists[intensity_bucket(intensity)].push_back(noise);
  std::array<float, 28> median{};
  for (size_t b = 0; b < 28; ++b) {
    if (lists[b].empty()) {
      median[b] = INFINITY;
      continue;
    }
    std::sort(lists[b].begin(), lists[b].end(), total_less);
    median[b] = lists[b][lists[b].size() / 2];
  }
  double a[8][8] = {};
  double r[8] = {};
  for (const auto& [intensity, noise] : samples) {
    // Keeps only the quieter part of each bucket, so blocks with leftover texture do not pull the
    // fit upwards.
    if (noise > median[intensity_bucket(intensity)]) continue;
    // Each sample is shared between two neighbouring entries: intensity 0.4 gives u = 2.4, so
    // entry 2 weighs 0.6 and entry 3 weighs 0.4. The cap below 7 keeps k + 1 within the arrays.
    const double u = std::min(6.0 * std::max(intensity, 0.0f), 6.9999);
    const size_t k = std::min<size_t>(static_cast<size_t>(std::floor(u)), 6);
    const double t = u - static_cast<double>(k);
    const double y = noise / 1.157;
    a[k][k] += (1 - t) * (1 - t);
    a[k + 1][k + 1] += t * t;
    a[k][k + 1] += t * (1 - t);
    a[k + 1][k] += t * (1 - t);
    r[k] += (1 - t) * y;
    r[k + 1] += t * y;
  }
  // Adds lambda times the squared difference of neighbouring entries to the fit, so entries
  // without samples follow their neighbours. Scaling with the sample count keeps the balance the
  // same for large and small images.
  const double lambda = 0.005 * static_cast<double>(samples.size());
  a[0][0] += lambda;
  a[7][7] += lambda;
  for (size_t k = 1; k <= 6; ++k) a[k][k] += 2 * lambda;
  for (size_t k = 0; k <= 6; ++k) {
    a[k][k + 1] -= lambda;
    a[k + 1][k] -= lambda;
  }
  double x[8] = {};
  // Gauss-Seidel sweeps that reuse updated entries at once and clip negative ones to zero as they
  // go.
  for (int sweep = 0; sweep < 200; ++sweep) {
    for (size_t k = 0; k < 8; ++k) {
      double sum = r[k];
      for (size_t j = 0; j < 8; ++j) {
        if (j != k) sum -= a[k][j] * x[j];
      }
      const double v = a[k][k] > 1e-12 ? sum / a[k][k] : 0.0;
      x[k] = v > 0 ? v : 0.0;
    }
  }
  for (size_t i = 0; i < 8; ++i) out[i] = std::min(static_cast<float>(x[i]), NOISE_TABLE_CAP);
  return out;
}

// Kind 2 is the one that modifies xyb; the others only fill in values, and an unknown kind leaves
// noise absent.
NoiseParams noise_params_for_frame(const NoiseRequest& request, Image3& xyb, float distance,
                                   const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads,
                                   WorkerScratch& scratch) {
  NoiseParams params;
  switch (request.kind) {
    case 1:
      params.values = sensor_noise_values(request.params[0], xyb.xsize() * xyb.ysize());
      break;
    case 2: {
      if (!(request.params[0] > 0.0f)) break;
      params.values = estimate_noise_values(xyb);
      // The estimate has to precede this call, which removes the noise being measured. Filtering
      // uses the unscaled table; the requested multiplier applies afterwards, to the stored values
      // only.
      apply_noise_pass(xyb, params.values, noise_strength_for_distance(distance), transforms, pool, threads, scratch);
      for (float& v : params.values) v = std::clamp(v * request.params[0], 0.0f, NOISE_TABLE_CAP);
      break;
    }
    case 3:
      params.values = request.params;
      break;
    default:
      break;
  }
  for (float v : params.values) params.present = params.present || std::fabs(v) > 0.001f;
  if (!params.present) params.values = {};
  return params;
}

void write_noise_params(const std::array<float, 8>& values, BitWriter& writer) {
  for (float v : values) {
    const float clamped = std::clamp(v, 0.0f, NOISE_TABLE_CAP);  // NaN stays NaN
    const float scaled = clamped * 1024.0f;
    // Rounds to nearest. Adding a full 0.5 would push the float just below one half up to 1.
    const float rounded = std::trunc(scaled + std::copysign(0.49999997f, scaled));
    uint32_t q = rounded >= 0.0f ? static_cast<uint32_t>(rounded) : 0;  // NaN fails the test: 0
    writer.write_bits(10, std::min<uint32_t>(q, 1023));
  }
}

}  // namespace trovex
