/*
 * Prices one transform block. The caller's coefficients are quantised channel by channel into
 * coefficient errors, an inverse transform turns those into pixel errors, and the pixel errors are
 * compared with the source image to give weighted distortion terms beside a rate. Luma runs first
 * because its quantisation error corrects both chroma channels, so the luma step can be run alone
 * and the full step later from its result. Both steps communicate through the caller's scratch
 * buffer as well as through LumaCostTerms, so the same scratch must be passed on untouched between
 * them. Scan orders and an optional table of source window statistics spare repeated work.
 */
#include "inflated_cost.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "check.h"
#include "dct.h"
#include "image.h"

namespace trovex {

// Entry i is log2(i + 1), so index 0 gives 0, index 1 gives 1 and index 1023, the last one, gives
// 10.
const std::array<float, 1024>& log2p1_table() {
  static const std::array<float, 1024> table = [] {
    std::array<float, 1024> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::log2(static_cast<float>(i) + 1.0f);
    return t;
  }();
  return table;
}

namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The natural coefficient order of a cx x cy block shape (cx >= cy, both
// powers of two) as the position of each coefficient of the wide layout.
std::vector<uint32_t> build_scan_positions(size_t cx, size_t cy) {
  // The walk below covers a W x W square, but the block has only 8 * cy rows. Only square rows
  // divisible by ratio exist in the block, and shifting by log2(ratio) gives the real row.
  const size_t W = 8 * cx, ratio = cx / cy;
  const size_t mask = ratio - 1;
  size_t shift = 0;
  while ((size_t{1} << shift) < ratio) ++shift;
  std::vector<uint32_t> pos(64 * cx * cy, 0);
  // The cx x cy lowest frequencies take the first positions, row by row, ahead of the diagonal
  // walk.
  for (size_t y = 0; y < cy; ++y) {
    for (size_t x = 0; x < cx; ++x) pos[y * W + x] = static_cast<uint32_t>(y * cx + x);
  }
  uint32_t next = static_cast<uint32_t>(cx * cy);
  // First half of the zigzag, up to and including the longest diagonal; odd diagonals run the
  // other way. For cx = 2, cy = 1, diagonal 2 visits (0, 2), which becomes row 1 and gets position
  // 2, then skips (1, 1) as an odd row, then gives (2, 0) position 3.
  for (size_t i = 0; i < W; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      size_t x = j, y = i - j;
      if (i % 2 == 1) std::swap(x, y);
      if ((y & mask) != 0) continue;
      y >>= shift;
      if (x < cx && y < cy) continue;
      pos[y * W + x] = next++;
    }
  }
  // Second half, with the diagonals shrinking towards the far corner. No low-frequency test is
  // needed because x plus the unshifted y is at least W here. Counting with ip down to 1 keeps the
  // unsigned index from wrapping below zero.
  for (size_t ip = W - 1; ip >= 1; --ip) {
    const size_t i = ip - 1;
    for (size_t j = 0; j <= i; ++j) {
      size_t x = W - 1 - (i - j), y = W - 1 - j;
      if (i % 2 == 1) std::swap(x, y);
      if ((y & mask) != 0) continue;
      y >>= shift;
      pos[y * W + x] = next++;
    }
  }
  return pos;
}

}  // namespace

// Takes the shape in coefficients, not blocks, with the longer side as columns: 16 x 8 is found, 8
// x 16 is fatal. The span points into static storage and stays valid after the call.
std::span<const uint32_t> natural_scan_positions(size_t columns, size_t rows) {
  // The shapes of at most 4096 coefficients: (columns, rows) in blocks.
  static constexpr std::pair<size_t, size_t> SHAPES[] = {{1, 1}, {2, 1}, {2, 2}, {4, 1},
                                                         {4, 2}, {4, 4}, {8, 4}, {8, 8}};
  // All of them built at the first call (about 8,500 positions): every later
  // call is a lookup, which the rate estimates make for every block they price.
  static const std::array<std::vector<uint32_t>, std::size(SHAPES)> positions = [] {
    std::array<std::vector<uint32_t>, std::size(SHAPES)> all;
    for (size_t s = 0; s < std::size(SHAPES); ++s) all[s] = build_scan_positions(SHAPES[s].first, SHAPES[s].second);
    return all;
  }();
  for (size_t s = 0; s < std::size(SHAPES); ++s) {
    if (SHAPES[s].first * 8 == columns && SHAPES[s].second * 8 == rows) return positions[s];
  }
  fatal("scan lut shape");
}

// Derives the four thresholds handed to the quantisation kernel from the channel, the block shape
// in units of 8 coefficients and the distance d. Blocks larger than 1 x 1 get lower values, by an
// amount that grows with area up to a cap: 2 x 1 gives 0.006, while 8 x 8 would give 0.192 and is
// held to 0.12 or 0.08.
std::array<float, 4> inflated_cost_thresholds(size_t channel, uint64_t w, uint64_t h, float d, float qm_mult_b) {
  const bool multi = w > 1 || h > 1;
  const float wh = static_cast<float>(w) * 0.003f * static_cast<float>(h);
  const float c12 = std::min(0.12f, wh), c08 = std::min(0.08f, wh);
  std::array<float, 4> t{};
  if (channel == 0) {
    // s is a trapezoid over d: 0 up to 0.5, 1 from 0.75 to 1.5, and 0 again from 2. The first
    // threshold thus dips from 0.58 to 0.5 in the middle range, and the last from 0.78 to 0.7.
    const float s = std::min(clamp01(2.0f * (2.0f - d)), clamp01(4.0f * (d - 0.5f)));
    t = {0.58f - 0.07999998f * s, 0.635f + 0.08f * (1.0f - s), 0.66f + 0.08f * (1.0f - s),
         0.7f + 0.08f * (1.0f - s)};
    if (multi) {
      for (float& v : t) v -= c12;
    }
  } else if (channel == 1) {
    // u rises from 0 at d = 0.1 to 1 at d = 1, moving the thresholds from the low set to the high
    // set.
    const float u = clamp01((d - 0.1f) / 0.9f);
    if (!multi) {
      t = {0.5f + 0.07999998f * u, 0.51f + 0.125f * u, 0.52f + 0.14000005f * u, 0.54f + 0.15999997f * u};
    } else {
      static constexpr float BASE[4] = {0.5f, 0.51f, 0.52f, 0.54f}, TOP[4] = {0.58f, 0.635f, 0.66f, 0.7f};
      // Only the upper end is lowered by area, so at u = 0 the block size makes no difference. At
      // the full 0.08 the first threshold stays at about 0.5 for every d.
      for (int k = 0; k < 4; ++k) t[k] = BASE[k] + u * ((TOP[k] - c08) - BASE[k]);
    }
  } else {
    const float v = qm_mult_b > 1.0f ? 0.65f : 0.75f;
    t = {0.58f, v, v, v};
    if (multi) {
      for (float& x : t) x -= c08;
    }
  }
  return t;
}

// Computes the source statistics of each 8 x 8 window in a region once, so that pixel_terms can
// copy them for blocks aligned to the region's origin. The table keeps a pointer to the image and
// is matched by that pointer alone, so it must be rebuilt if the pixels change.
void build_source_window_table(SourceWindowTable& table, const Image3& opsin, uint64_t x0, uint64_t y0,
                               uint64_t xsize, uint64_t ysize, const CostKernels& kernels) {
  const uint64_t xs = opsin.plane(0).xsize(), ys = opsin.plane(0).ysize();
  for (size_t c = 1; c < 3; ++c) {
    TROVEX_CHECK(opsin.plane(c).xsize() == xs && opsin.plane(c).ysize() == ys, "source window table: plane sizes");
  }
  table.opsin = &opsin;
  table.x0 = x0;
  table.y0 = y0;
  // Only whole windows inside the image count. With a plane 100 wide, x0 = 64 and xsize = 64, 36
  // pixels remain, which makes 4 columns and leaves the last 4 pixels out. An origin past the edge
  // gives 0.
  table.columns = std::min(xsize, x0 < xs ? xs - x0 : 0) / 8;
  table.rows = std::min(ysize, y0 < ys ? ys - y0 : 0) / 8;
  const uint64_t columns = table.columns;
  for (size_t c = 0; c < 3; ++c) {
    std::vector<float>& stats = table.stats[c];
    // Two floats per window, stored row by row.
    stats.resize(2 * columns * table.rows);
    if (columns == 0) continue;
    for (uint64_t y = 0; y < table.rows; ++y) {
      kernels.source.window_stats(opsin.plane(c), x0, y0 + 8 * y, 8 * columns, 8,
                                  std::span<float>(stats.data() + 2 * columns * y, 2 * columns));
    }
  }
}

namespace {

// Floats in one scratch area, enough for the coefficients or pixels of a 64 x 64 block.
constexpr size_t AREA = 4096;

// The checked geometry of one block plus views into the caller's scratch; it owns no buffers, so
// it must not outlive that scratch.
struct Prepared {
  size_t n = 0;
  size_t bw = 8, bh = 8;
  // The part of the block that lies on the image; zero when the origin is beyond the edge.
  size_t vis_w = 0, vis_h = 0;
  bool inside = false;
  float floor = 0.0f;
  std::span<const uint32_t> scan;
  // Areas 0 to 2 hold the coefficient errors per channel, later replaced by pixel errors if these
  // are kept. Area 3 is the chroma pixel error, 4 the luma pixel error, 5 the corrected chroma
  // coefficients, and 6 and 7 serve pixel_terms.
  std::span<float> area[8];
};

// Validates the parameters and carves up the scratch without clearing it, which is what lets a
// separate full step find the luma results there.
Prepared prepare(std::span<float> scratch, const InflatedCostParams& p) {
  Prepared r;
  const float d = p.distance;
  // The floor per unit of distance is 0.0015 up to d = 1.9 and ramps to 0.0045 at d = 2, so d = 1
  // gives 0.0015 and d = 2 gives 0.009.
  if (p.masked_weight > 0.0f) r.floor = (clamp01((d - 1.9f) / 0.1f) * 0.0029999998f + 0.0015f) * d;
  const bool known = p.code < STRATEGY_COUNT;
  // A code outside the strategy tables is handled as an 8 x 8 block of 64 coefficients.
  r.n = known ? STRATEGY_COEFFICIENT_COUNT[p.code] : 64;
  // 8 times 2^61 is 2^64, so the limit keeps each side from wrapping before the checked
  // multiplication.
  constexpr uint64_t LIMIT = uint64_t{1} << 61;
  if (p.coeff_width >= LIMIT) fatal("coefficient width overflow");
  if (p.coeff_height >= LIMIT) fatal("coefficient height overflow");
  uint64_t product;
  if (__builtin_mul_overflow(8 * p.coeff_width, 8 * p.coeff_height, &product)) fatal("coefficient size overflow");
  if (product != r.n) {
    fatal("strategy and coefficient dimensions disagree (" + std::to_string(product) + " != " + std::to_string(r.n) +
          ")");
  }
  TROVEX_CHECK(std::all_of(p.inverse_matrices.begin(), p.inverse_matrices.end(),
                           [&](std::span<const float> m) { return m.size() >= r.n; }),
               "assertion failed: inverse_matrices.iter().all(|matrix| matrix.len() >= n)");
  TROVEX_CHECK(std::isfinite(p.qac) && p.qac > 0.0f, "assertion failed: qac.is_finite() && qac > 0.0");
  TROVEX_CHECK(std::isfinite(p.qm_mult_x) && p.qm_mult_x > 0.0f,
               "assertion failed: qm_mult_x.is_finite() && qm_mult_x > 0.0");
  TROVEX_CHECK(p.opsin != nullptr && std::all_of(p.opsin->planes.begin(), p.opsin->planes.end(),
                                                 [](const ImagePlane& q) { return q.xsize() != 0 && q.ysize() != 0; }),
               "assertion failed: (0..3).all(|c| opsin.plane(c).xsize() != 0 && opsin.plane(c).ysize() != 0)");
  // The scratch areas bound a block to 64 x 64 pixels.
  TROVEX_CHECK(r.n <= AREA, "range end index out of range for slice");
  TROVEX_CHECK(scratch.size() >= INFLATED_COST_SCRATCH, "range end index out of range for slice");
  r.bw = known ? STRATEGY_PIXEL_WIDTH[p.code] : 8;
  r.bh = known ? STRATEGY_PIXEL_HEIGHT[p.code] : 8;
  const size_t xs = p.opsin->plane(0).xsize(), ys = p.opsin->plane(0).ysize();
  const size_t avail_x = p.x0 < xs ? xs - p.x0 : 0, avail_y = p.y0 < ys ? ys - p.y0 : 0;
  r.vis_w = std::min(r.bw, avail_x);
  r.vis_h = std::min(r.bh, avail_y);
  r.inside = r.bw <= avail_x && r.bh <= avail_y;
  // The scan stays empty when no rate is wanted. When it is, the coefficient shape must be one
  // natural_scan_positions knows, or the call is fatal.
  if (p.compute_rate == 1) r.scan = natural_scan_positions(8 * p.coeff_width, 8 * p.coeff_height);
  for (size_t a = 0; a < 8; ++a) r.area[a] = scratch.subspan(a * AREA, AREA);
  return r;
}

// A checked prefix: std::span::first on its own has undefined behaviour when the span is too
// short.
std::span<const float> first(std::span<const float> s, size_t n) {
  TROVEX_CHECK(s.size() >= n, "range end index out of range for slice");
  return s.first(n);
}

// Quantises one channel into its coefficient error; returns the bits.
float quantize_channel(const CostKernels& k, const InflatedCostParams& p, const Prepared& r, size_t channel,
                       std::span<const float> coeff, float scale, std::span<float> error_area) {
  const auto th = inflated_cost_thresholds(channel, p.coeff_width, p.coeff_height, p.distance, p.qm_mult_b);
  // Both kernels take the same arguments; compute_rate decides which one runs, and only the value
  // 1 selects the rate kernel.
  const QuantErrorKernel kernel = p.compute_rate == 1 ? k.quantization_error_rate : k.quantization_error;
  const size_t columns = 8 * p.coeff_width;
  return kernel(coeff, first(p.inverse_matrices[channel], r.n), th.data(), columns, scale, p.dequant[channel][0],
                p.dequant[channel][1], 8 * p.coeff_height, columns / 2, p.coeff_width, p.coeff_height,
                error_area.first(r.n), p.log2_table, r.scan);
}

// The weighted pixel terms of one channel whose pixel error is in `error`.
// A block inside the image reads its source in place, its window statistics
// kept in area 6 (128 floats per channel); one at the edge has source and
// reconstruction extracted into areas 7 and 6.
struct PixelTerms {
  // The gradient and masked terms already include the channel weight, but ssim does not; the
  // callers multiply it in.
  float ssim = 0.0f, gradient = 0.0f, masked = 0.0f;
};
PixelTerms pixel_terms(const CostKernels& k, const InflatedCostParams& p, const Prepared& r, size_t channel,
                       std::span<const float> error) {
  const ImagePlane& plane = p.opsin->plane(channel);
  const float w = p.channel_weight[channel];
  PixelTerms t;
  if (r.inside) {
    const std::span<float> stats = r.area[6].subspan(128 * channel, 128);
    // A nonzero source_stats_kept promises that area 6 still holds this block's statistics from an
    // earlier call. The same scratch, position and block size are needed, and no edge block may
    // have been priced in between, since that overwrites area 6.
    if (p.source_stats_kept == 0) {
      const SourceWindowTable* table = p.source_windows;
      const uint64_t across = r.bw / 8, down = r.bh / 8;
      // The origin comparisons come first because the unsigned subtractions after them would wrap.
      // With the table at x0 = 64, a 16-wide block at 80 starts at window column 2 and needs at
      // least 4 columns.
      if (table != nullptr && table->opsin == p.opsin && p.x0 >= table->x0 && p.y0 >= table->y0 &&
          (p.x0 - table->x0) % 8 == 0 && (p.y0 - table->y0) % 8 == 0 &&
          (p.x0 - table->x0) / 8 + across <= table->columns && (p.y0 - table->y0) / 8 + down <= table->rows) {
        const uint64_t columns = table->columns;
        const float* from =
            table->stats[channel].data() + 2 * (((p.y0 - table->y0) / 8) * columns + (p.x0 - table->x0) / 8);
        for (uint64_t wy = 0; wy < down; ++wy) {
          // Packs the rows from the table's stride of 2 * columns floats to the block's own 2 *
          // across.
          std::copy_n(from + 2 * wy * columns, 2 * across, stats.data() + 2 * wy * across);
        }
      } else {
        k.source.window_stats(plane, p.x0, p.y0, r.bw, r.bh, stats);
      }
    }
    t.ssim = k.source.ssim_error(plane, p.x0, p.y0, error, r.bw, r.bh, stats);
    if (p.gradient_weight > 0.0f) {
      t.gradient = k.pixel.error_gradient_energy(error, r.bw, r.bh) * (p.gradient_weight * w);
    }
    if (p.masked_weight > 0.0f) {
      t.masked =
          k.source.masked_gradient_error(plane, p.x0, p.y0, error, r.bw, r.bh, r.floor) * (p.masked_weight * w);
    }
  } else {
    // Past the edge there are no source pixels to read in place, so the block is extracted and the
    // clipped functions get the visible size.
    k.extract_block_pair(plane, p.x0, p.y0, r.bw, r.bh, error, r.area[7], r.area[6]);
    t.ssim = block_ssim_error_clipped(r.area[7], r.area[6], r.bw, r.vis_w, r.vis_h);
    if (p.gradient_weight > 0.0f) {
      t.gradient = error_gradient_energy_clipped(error, r.bw, r.vis_w, r.vis_h) * (p.gradient_weight * w);
    }
    if (p.masked_weight > 0.0f) {
      t.masked =
          masked_gradient_error_clipped(error, r.area[7], r.bw, r.vis_w, r.vis_h, r.floor) * (p.masked_weight * w);
    }
  }
  return t;
}

// Whether every coefficient error of a channel (a multiple of 64 of them)
// is zero, of either sign. A busy block shows a nonzero error within its
// first few coefficients; the rest are looked at 64 at a time.
bool all_zero(std::span<const float> error) {
  // Masking off the sign bit makes -0 count as zero, while a NaN still counts as nonzero.
  constexpr uint32_t MAGNITUDE = 0x7fffffffu;
  for (size_t i = 0; i < 8 && i < error.size(); ++i) {
    if ((std::bit_cast<uint32_t>(error[i]) & MAGNITUDE) != 0) return false;
  }
  // A tail shorter than 64 would go unseen. prepare rules that out by requiring n to equal 8 *
  // width times 8 * height, a multiple of 64.
  for (size_t i = 0; i + 64 <= error.size(); i += 64) {
    uint32_t bits = 0;
    for (size_t j = 0; j < 64; ++j) bits |= std::bit_cast<uint32_t>(error[i + j]) & MAGNITUDE;
    if (bits != 0) return false;
  }
  return true;
}

// The pixel terms of a channel whose coefficient error is all zero, where
// nobody keeps its pixel error: that error is zero too (the inverse
// transform only adds, subtracts and scales), so the reconstruction is the
// source sample for sample, every window's SSIM comes out exactly 1 (both
// sides of each ratio are the same operations on the same values) and the
// gradient terms add nothing: all three terms are +0, which is what
// pixel_terms gives there, without the inverse transform and the windows.
bool zero_error_terms(const InflatedCostParams& p, std::span<const float> error) {
  // The shortcut is limited to calls that neither price the region nor keep errors, because those
  // read the pixel error areas that the skipped transform would have filled.
  return p.region_weight <= 0.0f && p.keep_errors == 0 && all_zero(error);
}

// The two steps on a prepared block (prepared once where both run).
void luma_step(LumaCostTerms& out, const InflatedCostParams& p, const CostKernels& k, const Prepared& r) {
  const float rate = quantize_channel(k, p, r, 1, first(p.coeff[1], r.n), p.qac, r.area[1]);
  PixelTerms t;
  if (!zero_error_terms(p, r.area[1].first(r.n))) {
    inverse_dct_for_strategy(p.inverse_kernels, p.code, r.area[1].data(), r.n, r.area[4].data(), AREA);
    t = pixel_terms(k, p, r, 1, r.area[4].first(r.bw * r.bh));
  }
  // Adding +0 turns a rate of -0 into +0 and changes no other value.
  out = {rate + 0.0f, p.channel_weight[1] * t.ssim, t.gradient, t.masked};
}

// Relies on areas 1 and 4 as luma_step left them for the same block, with the same region_weight
// and keep_errors settings.
void full_step(InflatedCost& out, const InflatedCostParams& p, const CostKernels& k, const Prepared& r,
               const LumaCostTerms& luma) {
  const bool keep = p.region_weight > 0.0f || p.keep_errors != 0;
  const size_t pixels = r.bw * r.bh;
  // Both chroma channels share area 5, so channel 0 must be quantised before channel 2 is
  // corrected into it.
  std::span<float> corrected = r.area[5].first(r.n);
  // Chroma coefficients corrected by the luma quantisation error.
  k.pixel.scaled_add(first(p.coeff[0], r.n), r.area[1].first(r.n), corrected, p.cfl_x);
  const float rate_x = quantize_channel(k, p, r, 0, corrected, p.qac * p.qm_mult_x, r.area[0]);
  k.pixel.scaled_add(first(p.coeff[2], r.n), r.area[1].first(r.n), corrected, p.cfl_b);
  const float rate_b = quantize_channel(k, p, r, 2, corrected, p.qac * p.qm_mult_b, r.area[2]);

  auto add_terms = [&](float acc, const PixelTerms& t, float w) {
    acc = acc + w * t.ssim;
    if (p.gradient_weight > 0.0f) acc += t.gradient;
    if (p.masked_weight > 0.0f) acc += t.masked;
    return acc;
  };
  // A chroma channel's terms; +0 each where its error is all zero (see
  // zero_error_terms), added all the same.
  auto chroma_terms = [&](size_t channel) {
    if (zero_error_terms(p, r.area[channel].first(r.n))) return PixelTerms{};
    inverse_dct_for_strategy(p.inverse_kernels, p.code, r.area[channel].data(), r.n, r.area[3].data(), AREA);
    return pixel_terms(k, p, r, channel, r.area[3].first(pixels));
  };
  float acc = 0.0f;
  acc = add_terms(acc, chroma_terms(0), p.channel_weight[0]);
  // Area 3 is saved before channel 2 reuses it; the coefficient errors in area 0 are no longer
  // needed.
  if (keep) std::copy_n(r.area[3].data(), pixels, r.area[0].data());
  acc += luma.ssim_term;
  if (p.gradient_weight > 0.0f) acc += luma.gradient_term;
  if (p.masked_weight > 0.0f) acc += luma.masked_term;
  // Safe only after both chroma corrections, which read area 1 as coefficients. From here on it
  // holds pixels, so another full step needs the luma step run again first.
  if (keep) std::copy_n(r.area[4].data(), pixels, r.area[1].data());
  acc = add_terms(acc, chroma_terms(2), p.channel_weight[2]);
  if (keep) std::copy_n(r.area[3].data(), pixels, r.area[2].data());

  float region = 0.0f;
  // Uses all three channels' pixel errors together, which is why a positive region_weight forces
  // the copies above.
  if (p.region_weight > 0.0f) {
    const std::array<std::span<const float>, 3> errors = {r.area[0].first(pixels), r.area[1].first(pixels),
                                                          r.area[2].first(pixels)};
    const float e = r.inside ? k.pixel.inflated_region_error_rows(*p.opsin, p.x0, p.y0, r.bw, r.bh, errors,
                                                                  p.opsin_matrices.data())
                             : inflated_region_error(*p.opsin, p.x0, p.y0, r.bw, r.vis_w, r.vis_h, errors,
                                                     p.opsin_matrices.data());
    region = p.region_weight * e;
    acc += region;
  }
  // The region term is already inside the first value and is also reported separately; the rate is
  // not part of that sum.
  out = {acc, (luma.rate + rate_x) + rate_b, region};
}

}  // namespace

// Runs luma alone, so a caller can look at its terms before paying for chroma.
void inflated_cost_luma(LumaCostTerms& out, std::span<float> scratch, const InflatedCostParams& p,
                        const CostKernels& k) {
  luma_step(out, p, k, prepare(scratch, p));
}

// Continues from an earlier inflated_cost_luma call. The scratch must be the one that call used,
// with its contents intact, and the parameters must describe the same block.
void inflated_cost_full_from_luma(InflatedCost& out, std::span<float> scratch, const InflatedCostParams& p,
                                  const CostKernels& k, const LumaCostTerms& luma) {
  full_step(out, p, k, prepare(scratch, p), luma);
}

void inflated_cost_full(InflatedCost& out, std::span<float> scratch, const InflatedCostParams& p,
                        const CostKernels& k) {
  // One preparation serves both steps, so the checks run once and both see the same areas.
  const Prepared r = prepare(scratch, p);
  LumaCostTerms luma;
  luma_step(luma, p, k, r);
  full_step(out, p, k, r, luma);
}

}  // namespace trovex
