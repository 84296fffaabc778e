/*
 * Smooths images with a normalised 3x3 kernel, carries a change in the DC image over to the
 * full-size reconstruction, and prepares the block values and header fields of the edge-preserving
 * filter. Group maps drive the block work: a strategy byte with its low bit set starts a
 * transform, and the bits above name its kind. The DC correction works in bands of 256 rows that
 * run in parallel, turning DC differences into low-frequency coefficients through matrices shared
 * by the whole process and built on first use.
 */
#include "epf_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "bit_writer.h"
#include "check.h"
#include "f16.h"
#include "kernels.h"
#include "thread_pool.h"

namespace trovex {

const EpfKernels& epf_kernels() { return kernels().epf; }

// Scales the centre, four axial and four diagonal weights to sum to 1, so a flat area keeps its
// level. The Gaborish weights below give a sum of about 1.706 and a centre of about 0.586. The sum
// is taken in double and rounded to float only at the end.
SmoothingWeights normalised_smoothing_weights(float axial, float diagonal) {
  const double sum = 1.0 + 4.0 * static_cast<double>(axial) + 4.0 * static_cast<double>(diagonal);
  return SmoothingWeights{static_cast<float>(1.0 / sum), static_cast<float>(axial / sum),
                          static_cast<float>(diagonal / sum)};
}

SmoothingWeights gaborish_smoothing_weights() {
  static const SmoothingWeights w = normalised_smoothing_weights(0.115169525f, 0.061248592f);
  return w;
}

namespace {

// The smoothing loops use plane 0's width and height for all three planes, so a smaller plane
// would be overrun.
void check_equal_planes(const Image3& image) {
  for (size_t c = 1; c < 3; ++c) {
    TROVEX_CHECK(image.plane(c).xsize() == image.xsize() && image.plane(c).ysize() == image.ysize(),
                 "smoothed planes share plane 0's size");
  }
}

// Needs an output separate from the input, because each row is computed from unsmoothed
// neighbours. At the top and bottom the edge row stands in for the missing one.
void smooth_plane_into(const ImagePlane& p, ImagePlane& out, const EpfKernels& k) {
  const size_t w = p.xsize(), h = p.ysize();
  const SmoothingWeights sw = gaborish_smoothing_weights();
  for (size_t y = 0; y < h; ++y) {
    const float* top = p.row_f32(y == 0 ? 0 : y - 1);
    const float* bottom = p.row_f32(y + 1 < h ? y + 1 : h - 1);
    k.smooth_row(top, p.row_f32(y), bottom, sw.centre, sw.axial, sw.diagonal, out.row_f32(y), w);
  }
}

}  // namespace

ImagePlane gaborish_smooth_plane_copy(const ImagePlane& plane, const EpfKernels& k) {
  ImagePlane out(plane.xsize(), plane.ysize());
  smooth_plane_into(plane, out, k);
  return out;
}

// Smooths without a second image by keeping the original samples of three rows in a ring, since
// writing row y destroys input that row y + 1 still needs.
void gaborish_smooth_in_place(Image3& image, const EpfKernels& k) {
  check_equal_planes(image);
  const size_t w = image.xsize(), h = image.ysize();
  if (w == 0 || h == 0) return;
  const SmoothingWeights sw = gaborish_smoothing_weights();
  std::vector<float> ring(3 * w, 0.0f);
  // Row i lives in slot i % 3. At y = 5 the slots hold rows 4, 5 and 6, and row 6 has replaced row
  // 3, which is no longer read.
  auto slot = [&](size_t i) { return ring.data() + (i % 3) * w; };
  for (size_t c = 0; c < 3; ++c) {
    ImagePlane& p = image.plane(c);
    std::memcpy(slot(0), p.row_f32(0), w * sizeof(float));
    for (size_t y = 0; y < h; ++y) {
      // Must come before row y is smoothed, and copies the next row while it is still untouched.
      // The last row has nothing to load and serves as its own lower neighbour.
      if (y + 1 < h) std::memcpy(slot(y + 1), p.row_f32(y + 1), w * sizeof(float));
      const float* top = slot(y == 0 ? 0 : y - 1);
      const float* bottom = slot(y + 1 < h ? y + 1 : h - 1);
      k.smooth_row(top, slot(y), bottom, sw.centre, sw.axial, sw.diagonal, p.row_f32(y), w);
    }
  }
}

// Spreads the value of a transform's first block over all the blocks the transform covers. Blocks
// that no transform reaches keep 0.
EpfBlockMap build_epf_block_map(std::span<const EpfGroupMaps> groups, uint64_t blocks_x, uint64_t blocks_y,
                                int32_t global_scale) {
  EpfBlockMap map;
  map.blocks_x = blocks_x;
  map.blocks_y = blocks_y;
  map.values.assign(blocks_x * blocks_y, 0.0f);
  const float step = static_cast<float>(global_scale) * (1.0f / 65536.0f);
  for (const EpfGroupMaps& g : groups) {
    const uint64_t count = g.width * g.height;
    if (count == 0) continue;
    TROVEX_CHECK(g.strategy.size() >= count && g.quant_field.size() >= count, "group maps hold every block");
    for (uint64_t by = 0; by < g.height; ++by) {
      for (uint64_t bx = 0; bx < g.width; ++bx) {
        const uint8_t u = g.strategy[by * g.width + bx];
        // Only first blocks carry a transform: u = 7 is the first block of code 3, while an even
        // byte is skipped, its value coming from the block that covers it.
        if ((u & 1) == 0) continue;
        const uint8_t code = u >> 1;
        TROVEX_CHECK(code < STRATEGY_COUNT, "strategy byte names a transform");
        const float value = (static_cast<float>(g.quant_field[by * g.width + bx]) * step) * EPF_SIGMA_FACTOR;
        for (uint64_t dy = 0; dy < STRATEGY_COVERED_Y[code]; ++dy) {
          for (uint64_t dx = 0; dx < STRATEGY_COVERED_X[code]; ++dx) {
            // Groups are 256 blocks on a side, so block 3 of the group at g.x = 1 lands in column
            // 259. The test below drops the part of a transform that reaches past the map.
            const uint64_t row = g.y * 256 + by + dy, col = g.x * 256 + bx + dx;
            if (row < blocks_y && col < blocks_x) map.values[row * blocks_x + col] = value;
          }
        }
      }
    }
  }
  return map;
}

namespace {

// One lazily built matrix with the flag that guards it. A once_flag can be neither copied nor
// moved, so the slots live in a fixed array.
struct MatrixSlot {
  std::once_flag once;
  std::vector<float> matrix;
};

std::array<MatrixSlot, STRATEGY_COUNT>& matrix_slots() {
  static std::array<MatrixSlot, STRATEGY_COUNT> slots;
  return slots;
}

// Finds the matrix from DC values to lowest-frequency coefficients by inverting the opposite
// mapping. Feeding in one unit coefficient at a time yields the columns of that mapping in a, and
// elimination then turns the identity in r into its inverse.
std::vector<float> build_strategy_transform_inverse(const TransformKernelRefs& transforms, uint8_t code) {
  const size_t cx = STRATEGY_COVERED_X[code], cy = STRATEGY_COVERED_Y[code];
  const size_t n = cx * cy, m = std::max(cx, cy);
  std::vector<float> a(n * n, 0.0f), r(n * n, 0.0f), coefficients(64 * n, 0.0f), dc(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    // Coefficient rows are 8 * m long, with m the longer side in blocks. For a 2x2 transform i = 3
    // sits at 1 * 16 + 1 = 17; for a 1x2 or 2x1 transform i = 1 sits at 1.
    const size_t pos = (i / m) * 8 * m + i % m;
    coefficients[pos] = 1.0f;
    lowest_frequencies_to_dc(transforms, code, coefficients.data(), coefficients.size(), dc.data(), dc.size());
    // Back to zero, so that the next column again measures a single coefficient.
    coefficients[pos] = 0.0f;
    for (size_t j = 0; j < n; ++j) a[j * n + i] = dc[j];
  }
  for (size_t i = 0; i < n; ++i) r[i * n + i] = 1.0f;
  // Gauss-Jordan elimination with partial pivoting (a tie goes to the later row).
  for (size_t j = 0; j < n; ++j) {
    size_t pivot = j;
    for (size_t row = j + 1; row < n; ++row) {
      if (std::abs(a[row * n + j]) >= std::abs(a[pivot * n + j])) pivot = row;
    }
    if (pivot != j) {
      for (size_t c = 0; c < n; ++c) {
        std::swap(a[j * n + c], a[pivot * n + c]);
        std::swap(r[j * n + c], r[pivot * n + c]);
      }
    }
    const float inv = 1.0f / a[j * n + j];
    for (size_t c = 0; c < n; ++c) {
      a[j * n + c] *= inv;
      r[j * n + c] *= inv;
    }
    for (size_t row = 0; row < n; ++row) {
      // Copied first, because the loop below overwrites this element while f is still needed.
      const float f = a[row * n + j];
      if (row == j || f == 0.0f) continue;
      for (size_t c = 0; c < n; ++c) {
        a[row * n + c] -= f * a[j * n + c];
        r[row * n + c] -= f * r[j * n + c];
      }
    }
  }
  return r;
}

// Read-only inputs common to the bands, held by reference; they must stay alive until parallel_for
// returns.
struct DcSmoothingShared {
  const TransformKernelRefs& transforms;
  const EpfKernels& k;
  const Image3& smoothed;
  const Image3& gathered;
  std::span<const EpfGroupMaps> groups;
  size_t xsize, ysize;
};

// One band of 256 rows; writes only its rows of the reconstruction.
void apply_dc_smoothing_band(const DcSmoothingShared& s, Image3& recon, size_t band) {
  const uint64_t bx_count = s.smoothed.xsize(), by_count = s.smoothed.ysize();
  const uint64_t row_lo = 256 * band, row_hi = std::min<uint64_t>(s.ysize, row_lo + 256);
  std::vector<float> coefficients, pixels;
  float delta[256];
  for (const EpfGroupMaps& g : s.groups) {
    if (g.width == 0) continue;
    // A band covers 32 block rows, converted here to rows within the group. Band 9 in a group with
    // g.y = 1 takes rows 32 to 63; band 0 gets an empty range there. Signed arithmetic is needed
    // because the difference can be negative.
    const int64_t first = std::max<int64_t>(0, int64_t(32 * band) - int64_t(256 * g.y));
    const int64_t last = std::min<int64_t>(int64_t(g.height), std::max<int64_t>(0, int64_t(32 * band + 32) - int64_t(256 * g.y)));
    for (int64_t by = first; by < last; ++by) {
      for (uint64_t bx = 0; bx < g.width; ++bx) {
        const uint8_t u = g.strategy[by * g.width + bx];
        if ((u & 1) == 0) continue;
        const uint64_t X = 256 * g.x + bx, Y = 256 * g.y + by;
        const size_t px = 8 * X, py = 8 * Y;
        if (px >= s.xsize || py >= s.ysize) continue;
        // Code 0 covers a single block, and changing only its lowest coefficient shifts all its
        // pixels equally, so the difference is added directly without an inverse transform.
        if (u == 1) {
          const size_t cols = std::min<size_t>(8, s.xsize - px);
          const size_t rows = std::min<size_t>(8, s.ysize - py);
          for (size_t p = 0; p < 3; ++p) {
            const float d = s.smoothed.plane(p).row_f32(Y)[X] - s.gathered.plane(p).row_f32(Y)[X];
            for (size_t r = 0; r < rows; ++r) s.k.add_scalar(recon.plane(p).row_f32(py + r) + px, cols, d);
          }
          continue;
        }
        const uint8_t code = u >> 1;
        TROVEX_CHECK(code < STRATEGY_COUNT, "strategy byte names a transform");
        const size_t cx = STRATEGY_COVERED_X[code], cy = STRATEGY_COVERED_Y[code];
        const size_t n = cx * cy, m = std::max(cx, cy);
        const std::vector<float>& matrix = dc_to_llf_matrix(s.transforms, code);
        // The buffers only grow. Growth fills with zeros, and positions used earlier were cleared
        // at the end of their transform.
        if (coefficients.size() < 64 * n) coefficients.resize(64 * n, 0.0f);
        if (pixels.size() < 64 * n) pixels.resize(64 * n, 0.0f);
        const size_t rows = std::min<size_t>(8 * cy, s.ysize - py);
        const size_t cols = std::min<size_t>(8 * cx, s.xsize - px);
        // Bands run at the same time, so a transform crossing into the next band would have two
        // threads adding to the same rows.
        TROVEX_CHECK(py + rows <= row_hi && py >= row_lo, "a transform stays inside its band of rows");
        for (size_t p = 0; p < 3; ++p) {
          for (size_t r = 0; r < cy; ++r) {
            for (size_t c = 0; c < cx; ++c) {
              const bool inside = X + c < bx_count && Y + r < by_count;
              // Covered blocks outside the DC image count as unchanged.
              delta[r * cx + c] = inside ? s.smoothed.plane(p).row_f32(Y + r)[X + c] -
                                               s.gathered.plane(p).row_f32(Y + r)[X + c]
                                         : 0.0f;
            }
          }
          s.k.scatter_llf_from_dc(matrix.data(), delta, n, m, coefficients.data());
          inverse_dct_for_strategy(&s.transforms.inverse, code, coefficients.data(), 64 * n, pixels.data(), 64 * n);
          // Rows of pixels are 8 * cx apart even when fewer columns are added at the right edge.
          for (size_t r = 0; r < rows; ++r) s.k.add_row(recon.plane(p).row_f32(py + r) + px, cols, pixels.data() + r * 8 * cx);
        }
        // Clears the positions just used: the next transform may have another shape and would
        // otherwise pick up stale coefficients.
        for (size_t i = 0; i < n; ++i) coefficients[(i / m) * 8 * m + i % m] = 0.0f;
      }
    }
  }
}

}  // namespace

// Bands may ask for the same matrix at once; call_once lets one build it while the others wait.
// The first caller's transforms decide the contents, and later ones are not consulted. The
// reference stays valid because the slots are static.
const std::vector<float>& dc_to_llf_matrix(const TransformKernelRefs& transforms, uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "strategy byte names a transform");
  MatrixSlot& slot = matrix_slots()[code];
  std::call_once(slot.once, [&] { slot.matrix = build_strategy_transform_inverse(transforms, code); });
  return slot.matrix;
}

void apply_dc_smoothing_correction(const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads,
                                   WorkerScratch& scratch, Image3& reconstruction, const Image3& smoothed_dc,
                                   const Image3& gathered_dc, std::span<const EpfGroupMaps> groups,
                                   const EpfKernels& k) {
  check_equal_planes(reconstruction);
  const size_t xsize = reconstruction.xsize(), ysize = reconstruction.ysize();
  TROVEX_CHECK(xsize > 0, "the reconstruction has a width");
  for (const EpfGroupMaps& g : groups) {
    TROVEX_CHECK(g.strategy.size() >= g.width * g.height, "group maps hold every block");
  }
  const DcSmoothingShared shared{transforms, k, smoothed_dc, gathered_dc, groups, xsize, ysize};
  // Rounds up, so 257 rows make two bands, the second one row high.
  const size_t bands = (ysize + 255) / 256;
  parallel_for(pool, std::max<size_t>(threads, 1), scratch, bands, std::max<size_t>(threads, 1),
               [&](size_t band, WorkerScratch&) { apply_dc_smoothing_band(shared, reconstruction, band); });
}

bool restoration_filter_is_default(const RestorationFilterFields& f, bool modular) {
  // The modular sigma matters only in modular mode, the one case where it is written.
  return f.gaborish && f.epf_iterations == 2 && !f.channel_scales && !f.sigma_custom &&
         (!modular || f.modular_sigma == 1.0f);
}

// Fields appear only when earlier ones call for them, so the order and conditions are part of the
// format. With zero passes, nothing stands between the pass count and the extensions.
void write_restoration_filter(const RestorationFilterFields& f, bool modular, BitWriter& writer) {
  TROVEX_CHECK(f.epf_iterations <= 3, "the edge-preserving filter runs 0 to 3 passes");
  if (f.allow_all_default && restoration_filter_is_default(f, modular)) {
    writer.write_bits(1, 1);  // all_default
    return;
  }
  writer.write_bits(1, 0);  // all_default
  writer.write_bits(1, f.gaborish ? 1 : 0);
  if (f.gaborish) writer.write_bits(1, 0);  // gab_custom: the default weights
  writer.write_bits(2, f.epf_iterations);
  if (f.epf_iterations > 0) {
    if (!modular) writer.write_bits(1, 0);  // epf_sharp_custom: the default table
    writer.write_bits(1, f.channel_scales ? 1 : 0);  // epf_weight_custom
    if (f.channel_scales) {
      for (float v : *f.channel_scales) writer.write_bits(16, f32_to_f16(v));
      writer.write_bits(16, f32_to_f16(0.45f));
      writer.write_bits(16, f32_to_f16(0.6f));
    }
    writer.write_bits(1, f.sigma_custom ? 1 : 0);  // epf_sigma_custom
    if (f.sigma_custom) {
      // The quantiser factor exists only outside modular mode; the modular sigma further down is
      // its counterpart and does not depend on sigma_custom.
      if (!modular) writer.write_bits(16, f32_to_f16(f.quant_mul));
      writer.write_bits(16, f32_to_f16(f.pass0_sigma_scale));
      writer.write_bits(16, f32_to_f16(f.pass2_sigma_scale));
      writer.write_bits(16, f32_to_f16(f.border_sad_mul));
    }
    if (modular) writer.write_bits(16, f32_to_f16(f.modular_sigma));
  }
  writer.write_bits(2, 0);  // extensions
}

}  // namespace trovex
