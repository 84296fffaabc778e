#include "frame/vardct.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <span>

#include "coeff_order.h"
#include "dct.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "f16.h"
#include "frame/modular.h"
#include "quant_weights.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_DIM = 256;     // pixels per pass-group side
constexpr uint64_t GROUP_BLOCKS = GROUP_DIM / 8;
constexpr uint64_t LF_GROUP_DIM = 2048;  // pixels per LF-group side
constexpr uint64_t LF_GROUP_BLOCKS = LF_GROUP_DIM / 8;
constexpr uint32_t BLOCK_CONTEXTS = 15;  // clusters of the default block-context map
constexpr uint32_t NONZERO_BUCKETS = 37;
constexpr uint32_t ZERO_DENSITY_CONTEXTS = 458;
constexpr uint32_t AC_CONTEXTS = BLOCK_CONTEXTS * (NONZERO_BUCKETS + ZERO_DENSITY_CONTEXTS);  // 7425
constexpr uint64_t SKIP_DC_SMOOTHING = 128;  // frame flag
constexpr int32_t LEVEL_LIMIT = 1 << 30;     // AC levels saturate here
constexpr int64_t DC_LEVEL_LIMIT = int64_t{1} << 28;
constexpr uint64_t MAX_COEFFICIENTS = 128 * 128;

// The default block-context map: rows Y, X, B of the 13 order groups.
constexpr uint8_t DEFAULT_BLOCK_CTX_MAP[3][13] = {
    {0, 1, 2, 2, 3, 3, 4, 5, 6, 6, 6, 6, 6},
    {7, 8, 9, 9, 10, 11, 12, 13, 14, 14, 14, 14, 14},
    {7, 8, 9, 9, 10, 11, 12, 13, 14, 14, 14, 14, 14},
};
constexpr uint32_t BLOCK_CTX_ROW[3] = {1, 0, 2};  // of channels X, Y, B

constexpr std::array<uint16_t, 64> COEFF_FREQ_CONTEXT = {
    0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 15, 16, 16, 17, 17,
    18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 23, 23, 23, 23, 24, 24, 24, 24, 25, 25, 25, 25,
    26, 26, 26, 26, 27, 27, 27, 27, 28, 28, 28, 28, 29, 29, 29, 29, 30, 30, 30, 30};
constexpr std::array<uint16_t, 64> NONZERO_COUNT_CONTEXT = {
    0,   0,   31,  62,  62,  93,  93,  93,  93,  123, 123, 123, 123, 152, 152, 152,
    152, 152, 152, 152, 152, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180,
    180, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206,
    206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206};

constexpr std::array<float, 3> QUANT_BIAS = {0.94534993f, 0.92994547f, 0.9500649f};
constexpr float QUANT_BIAS_NUMERATOR = 0.145f;

// The format's LF dequantisation of X, Y, B (before its further 1/128),
// which the frame's LF multipliers scale.
constexpr std::array<float, 3> LF_DEQUANT_DEFAULT = {1.0f / 32.0f, 1.0f / 4.0f, 1.0f / 2.0f};

// The AC quantiser value (global scale x quantiser byte / 65536) at
// distance 1; it falls as 1 / distance.
constexpr float AC_QUANT_AT_DISTANCE_ONE = 0.84f;

// Chroma from luma: the base correlations of X and B with Y (the frame
// signals no factor maps and no LF factors yet).
constexpr std::array<float, 3> CFL_BASE = {0.0f, 0.0f, 1.0f};

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t ceil_log2(uint64_t v) {
  uint32_t n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

uint32_t pack_signed(int64_t v) { return v >= 0 ? static_cast<uint32_t>(2 * v) : static_cast<uint32_t>(-2 * v - 1); }

// The decoder's map from the DC values of a transform's covered blocks to its
// lowest-frequency coefficients: the inverse of lowest_frequencies_to_dc,
// found once per shape by sending unit coefficients through it.
struct DcToLlf {
  uint64_t blocks = 0;       // covered blocks (DC values)
  uint64_t llf_rows = 0;     // lowest-frequency corner of the wide layout
  uint64_t llf_columns = 0;
  uint64_t row_length = 0;   // coefficients per row of the wide layout
  std::vector<float> matrix;  // blocks x blocks: corner entry r * columns + c from DC j
};

const DcToLlf& dc_to_llf(const TransformKernelRefs& refs, uint8_t code) {
  struct Cell {
    std::once_flag once;
    DcToLlf map;
  };
  static std::array<Cell, STRATEGY_COUNT> cells;
  Cell& cell = cells[code];
  std::call_once(cell.once, [&] {
    DcToLlf& m = cell.map;
    const uint64_t bx = strategy_covered_x(code), by = strategy_covered_y(code);
    const uint64_t n = strategy_coefficient_count(code);
    m.blocks = bx * by;
    m.llf_rows = std::min(bx, by);
    m.llf_columns = std::max(bx, by);
    m.row_length = 8 * m.llf_columns;
    const uint64_t k = m.blocks;
    // Forward: a[j][i] = DC of block j from corner entry i.
    std::vector<double> a(k * k), inv(k * k, 0.0);
    std::vector<float> coeff(n, 0.0f), dc(k);
    for (uint64_t i = 0; i < k; ++i) {
      const uint64_t pos = (i / m.llf_columns) * m.row_length + i % m.llf_columns;
      coeff[pos] = 1.0f;
      lowest_frequencies_to_dc(refs, code, coeff.data(), n, dc.data(), k);
      coeff[pos] = 0.0f;
      for (uint64_t j = 0; j < k; ++j) a[j * k + i] = dc[j];
    }
    for (uint64_t i = 0; i < k; ++i) inv[i * k + i] = 1.0;
    // Gauss-Jordan with partial pivoting.
    for (uint64_t col = 0; col < k; ++col) {
      uint64_t pivot = col;
      for (uint64_t r = col + 1; r < k; ++r) {
        if (std::fabs(a[r * k + col]) > std::fabs(a[pivot * k + col])) pivot = r;
      }
      TROVEX_CHECK(std::fabs(a[pivot * k + col]) > 1e-12, "the lowest-frequency conversion is invertible");
      if (pivot != col) {
        for (uint64_t c = 0; c < k; ++c) {
          std::swap(a[pivot * k + c], a[col * k + c]);
          std::swap(inv[pivot * k + c], inv[col * k + c]);
        }
      }
      const double p = a[col * k + col];
      for (uint64_t c = 0; c < k; ++c) {
        a[col * k + c] /= p;
        inv[col * k + c] /= p;
      }
      for (uint64_t r = 0; r < k; ++r) {
        if (r == col || a[r * k + col] == 0.0) continue;
        const double f = a[r * k + col];
        for (uint64_t c = 0; c < k; ++c) {
          a[r * k + c] -= f * a[col * k + c];
          inv[r * k + c] -= f * inv[col * k + c];
        }
      }
    }
    m.matrix.resize(k * k);
    for (uint64_t i = 0; i < k * k; ++i) m.matrix[i] = static_cast<float>(inv[i]);
  });
  return cell.map;
}

// U32 field with four (offset, bits) choices; the first that holds `value`.
void write_u32(uint32_t value, const std::array<std::pair<uint32_t, uint32_t>, 4>& dist, BitWriter& w) {
  for (uint32_t s = 0; s < 4; ++s) {
    const auto [offset, bits] = dist[s];
    if (value < offset) continue;
    const uint64_t rest = value - offset;
    if ((bits == 0 && rest == 0) || (bits > 0 && rest < (uint64_t{1} << bits))) {
      w.write_bits(2, s);
      if (bits > 0) w.write_bits(bits, rest);
      return;
    }
  }
  throw InternalError("value does not fit its field");
}

// Tokens of one channel under a one-leaf Gradient tree.
void gradient_tokens(const std::vector<int32_t>& v, uint64_t w, uint64_t h, std::vector<Token>& out) {
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const int64_t n = y > 0 ? v[(y - 1) * w + x] : 0;
      const int64_t wv = x > 0 ? v[y * w + x - 1] : 0;
      const int64_t left = x > 0 ? wv : (y > 0 ? n : 0);
      const int64_t top = y > 0 ? n : left;
      const int64_t topleft = (x > 0 && y > 0) ? v[(y - 1) * w + x - 1] : left;
      const int64_t lo = std::min(left, top), hi = std::max(left, top);
      const int64_t pred = std::clamp(left + top - topleft, lo, hi);
      out.emplace_back(0, pack_signed(v[y * w + x] - pred));
    }
  }
}

struct ModularChannel {
  std::vector<int32_t> values;
  uint64_t width = 0;
  uint64_t height = 0;
};

// A modular stream with its own one-leaf Gradient tree: header, tree, code,
// then the tokens of every channel in order.
void write_gradient_stream(const std::vector<ModularChannel>& channels, WorkerScratch& scratch, BitWriter& w) {
  w.write_bits(1, 0);  // use_global_tree
  w.write_bits(1, 1);  // default weighted-predictor parameters
  w.write_bits(2, 0);  // no transforms
  std::vector<Token> tokens;
  for (const ModularChannel& ch : channels) gradient_tokens(ch.values, ch.width, ch.height, tokens);
  const EntropyCode code = build_modular_stream_code(tokens, 1, scratch);
  write_gradient_leaf_tree(code, scratch, w);
  const EntropyCodeView view = code.view();
  for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, w);
}

void write_frame_header(bool has_alpha, uint32_t x_qm_scale, std::span<const uint32_t> pass_shifts, BitWriter& w) {
  w.write_bits(1, 0);  // all_default
  w.write_bits(2, 0);  // regular frame
  w.write_bits(1, 0);  // VarDCT
  w.write_bits(2, 2);  // flags: 17 + u(8)
  w.write_bits(8, SKIP_DC_SMOOTHING - 17);
  w.write_bits(2, 0);  // upsampling 1
  if (has_alpha) w.write_bits(2, 0);  // the extra channel's upsampling 1
  w.write_bits(3, x_qm_scale);
  w.write_bits(3, 2);  // b_qm_scale: factor 1
  const uint32_t passes = static_cast<uint32_t>(pass_shifts.size());
  if (passes <= 3) {
    w.write_bits(2, passes - 1);
  } else {
    w.write_bits(2, 3);
    w.write_bits(3, passes - 4);
  }
  if (passes > 1) {
    w.write_bits(2, 0);  // no downsampled passes
    for (uint32_t i = 0; i + 1 < passes; ++i) w.write_bits(2, pass_shifts[i]);
  }
  w.write_bits(1, 0);  // no custom size or origin
  w.write_bits(2, 0);  // blending: replace
  if (has_alpha) w.write_bits(2, 0);  // the extra channel's blending: replace
  w.write_bits(1, 1);  // is_last
  w.write_bits(2, 0);  // no name
  // Loop filters: off until the frame searches their settings (the
  // parameters' gaborish and EPF fields are not written yet).
  w.write_bits(1, 0);  // loop filter: not all default
  w.write_bits(1, 0);  // gaborish off
  w.write_bits(2, 0);  // no edge-preserving filter iterations
  w.write_bits(2, 0);  // loop filter extensions
  w.write_bits(2, 0);  // frame header extensions
}

// The LF multipliers as the frame writes them (relative multiplier x the
// default step, through half precision), or the defaults when all three
// multipliers are 1.
struct LfDequant {
  bool all_default = true;
  std::array<float, 3> value = LF_DEQUANT_DEFAULT;
  std::array<uint16_t, 3> f16{};
};

LfDequant lf_dequant_of(const FrameParams& p) {
  LfDequant d;
  const std::array<float, 3> mult = {p.lf_mult_x, p.lf_mult_y, p.lf_mult_b};
  d.all_default = mult[0] == 1.0f && mult[1] == 1.0f && mult[2] == 1.0f;
  if (!d.all_default) {
    for (int c = 0; c < 3; ++c) {
      d.f16[c] = f32_to_f16(mult[c] * LF_DEQUANT_DEFAULT[c]);
      d.value[c] = f16_to_f32(d.f16[c]);
    }
  }
  return d;
}

// One transform's levels: its encoder code, its quantiser byte and the
// levels of its coefficients per channel (wide layout, the lowest-frequency
// corner 0).
struct TransformLevels {
  uint8_t code = 0;
  uint8_t quant = 1;
  uint64_t offset = 0;  // into the per-channel level arrays
};

// Padded copy of the W x H block at pixel (x0, y0) of a plane: edge samples
// repeat past the image.
void copy_block(const std::vector<float>& plane, uint64_t w, uint64_t h, uint64_t x0, uint64_t y0, uint64_t bw,
                uint64_t bh, float* out) {
  for (uint64_t y = 0; y < bh; ++y) {
    const float* row = &plane[std::min(y0 + y, h - 1) * w];
    for (uint64_t x = 0; x < bw; ++x) out[y * bw + x] = row[std::min(x0 + x, w - 1)];
  }
}

}  // namespace

uint8_t uniform_quant_byte(const FrameParams& params) {
  const float ac_quant = AC_QUANT_AT_DISTANCE_ONE / params.distance;
  const float byte = std::trunc(ac_quant / params.scale + 0.5f);
  return static_cast<uint8_t>(std::clamp(byte, 1.0f, 255.0f));
}

float dequant_biased_level(uint32_t c, int32_t q) {
  if (q == 0) return 0.0f;
  if (q == 1) return QUANT_BIAS[c];
  if (q == -1) return -QUANT_BIAS[c];
  const float f = static_cast<float>(q);
  return f - QUANT_BIAS_NUMERATOR / f;
}

std::optional<std::string> encode_vardct_frame(const XybPlanes& xyb, const std::vector<int32_t>* alpha,
                                               float distance, WorkerScratch& scratch, BitWriter& out,
                                               XybPlanes* reconstruction, const VardctFramePlan* plan,
                                               std::span<const uint32_t> pass_shifts) {
  const uint64_t w = xyb.width, h = xyb.height;
  // The progressive passes: their shifts never increase and end at 0.
  static constexpr uint32_t ONE_PASS[1] = {0};
  const std::span<const uint32_t> shifts = pass_shifts.empty() ? std::span<const uint32_t>(ONE_PASS) : pass_shifts;
  TROVEX_CHECK(shifts.size() <= 11 && shifts.back() == 0 &&
                   std::is_sorted(shifts.begin(), shifts.end(), std::greater<uint32_t>()) && shifts.front() < 4,
               "pass shifts are 1 to 11 values below 4 that never increase and end at 0");
  TROVEX_CHECK(w > 0 && h > 0, "a frame has pixels");
  TROVEX_CHECK(alpha == nullptr || alpha->size() == w * h, "the alpha holds one sample per pixel");
  // A channel that fits one group is coded in the global section, a larger
  // one group by group.
  const bool alpha_global = alpha != nullptr && w <= GROUP_DIM && h <= GROUP_DIM;
  const uint64_t xblocks = div_ceil(w, 8), yblocks = div_ceil(h, 8);
  const uint64_t pw = xblocks * 8, ph = yblocks * 8;
  const uint64_t nblocks = xblocks * yblocks;
  const FrameParams params = frame_params_from_distance(distance);
  const LfDequant lf = lf_dequant_of(params);

  // The layout: the plan's, or every block an 8x8 DCT with the uniform byte.
  AcStrategyMap strategy(xblocks, yblocks);
  std::vector<uint8_t> quant_field(nblocks, uniform_quant_byte(params));
  if (plan != nullptr && !plan->strategy.data.empty()) {
    TROVEX_CHECK(plan->strategy.xsize == xblocks && plan->strategy.ysize == yblocks,
                 "a frame plan's strategy map covers the frame's blocks");
    const std::string problem = strategy_map_problem(plan->strategy);
    TROVEX_CHECK(problem.empty(), "a frame plan's strategy map is codable: " + problem);
    strategy = plan->strategy;
  }
  if (plan != nullptr && !plan->quant_field.empty()) {
    TROVEX_CHECK(plan->quant_field.size() == nblocks, "a frame plan's quantiser field covers the frame's blocks");
    TROVEX_CHECK(std::find(plan->quant_field.begin(), plan->quant_field.end(), 0) == plan->quant_field.end(),
                 "quantiser bytes are 1 to 255");
    quant_field = plan->quant_field;
  }

  // The transform kernels are taken once, so one frame never mixes forms.
  const TransformKernelRefs transforms = transform_kernel_refs();

  // The decoder's steps, in its own float arithmetic. AC: matrix step x
  // 65536 / (global scale x quantiser byte), X further scaled by the header's
  // x_qm_scale. DC: LF step / 128 x 65536 / (global scale x quant_lf).
  const float inv_global_scale = 65536.0f / static_cast<float>(params.global_scale);
  const float inv_qdc = inv_global_scale / static_cast<float>(params.quant_lf);
  const std::array<float, 3> channel_ac_mult = {
      std::pow(1.0f / 1.25f, static_cast<float>(params.x_qm_scale) - 2.0f), 1.0f, 1.0f};
  std::array<float, 3> dc_step;
  for (int c = 0; c < 3; ++c) dc_step[c] = lf.value[c] * (1.0f / 128.0f) * inv_qdc;

  // Levels: DC per block and channel; AC per transform, channel and
  // coefficient, transforms in the raster order of their first blocks.
  std::array<std::vector<int32_t>, 3> dc_levels;
  for (auto& v : dc_levels) v.resize(nblocks);
  std::array<std::vector<int32_t>, 3> ac_levels;
  for (auto& v : ac_levels) v.reserve(nblocks * 64);
  std::vector<TransformLevels> transforms_at(nblocks);  // valid on first blocks
  std::array<std::vector<float>, 3> recon;
  if (reconstruction != nullptr) {
    for (auto& p : recon) p.assign(pw * ph, 0.0f);
  }

  std::vector<float> block(MAX_COEFFICIENTS), pixels(MAX_COEFFICIENTS);
  std::array<std::vector<float>, 3> coeff, deq;
  for (int c = 0; c < 3; ++c) {
    coeff[c].resize(MAX_COEFFICIENTS);
    deq[c].resize(MAX_COEFFICIENTS);
  }
  std::array<std::array<float, 256>, 3> dc_values, dc_dequant;
  for (uint64_t by = 0; by < yblocks; ++by) {
    for (uint64_t bx = 0; bx < xblocks; ++bx) {
      if (!strategy.is_first(bx, by)) continue;
      const uint8_t code = strategy.code_at(bx, by);
      const uint64_t W = strategy_pixel_width(code), H = strategy_pixel_height(code);
      const uint64_t cx = strategy_covered_x(code);
      const uint64_t n = W * H;
      const DcToLlf& llf = dc_to_llf(transforms, code);
      const DctKernel forward = forward_kernel(transforms, code);
      TransformLevels& t = transforms_at[by * xblocks + bx];
      t.code = code;
      t.offset = ac_levels[0].size();
      // The transform's quantiser byte: the field's value at its first block
      // (uniform until the adaptive field fills it).
      t.quant = quant_field[by * xblocks + bx];
      const float inv_qac = inv_global_scale / static_cast<float>(t.quant);
      // Chroma from luma: how much of the dequantised Y each channel carries,
      // in the DC and in the AC. Only the frame's base correlations for now;
      // per-tile AC factors and frame LF factors will add to these.
      const std::array<float, 3> cfl_dc = CFL_BASE;
      const std::array<float, 3> cfl_ac = CFL_BASE;

      // Forward transform of each channel, and the DC of every covered block.
      for (int c = 0; c < 3; ++c) {
        copy_block(xyb.planes[c], w, h, bx * 8, by * 8, W, H, block.data());
        const BlockView view{block.data(), n, W};
        forward(&view, coeff[c].data());
        lowest_frequencies_to_dc(transforms, code, coeff[c].data(), n, dc_values[c].data(), llf.blocks);
      }

      // Quantisation, Y first: X and B are coded as their difference from the
      // dequantised Y times their correlation, in DC and AC alike; the DC of
      // X and B comes from their coefficients before any AC subtraction.
      const std::span<const float> y_deq(deq[1].data(), n);
      for (int c : {1, 0, 2}) {
        // DC of each covered block, then the lowest frequencies the decoder
        // derives from the dequantised DC.
        for (uint64_t j = 0; j < llf.blocks; ++j) {
          const float y_dc = c == 1 ? 0.0f : dc_dequant[1][j];
          const float target = dc_values[c][j] - cfl_dc[c] * y_dc;
          const double level = std::nearbyint(static_cast<double>(target) / dc_step[c]);
          if (!(std::fabs(level) < static_cast<double>(DC_LEVEL_LIMIT))) {
            return "a DC value of the image is outside the range the frame can code";
          }
          const int32_t dcl = static_cast<int32_t>(level);
          dc_levels[c][(by + j / cx) * xblocks + bx + j % cx] = dcl;
          dc_dequant[c][j] = static_cast<float>(dcl) * dc_step[c] + cfl_dc[c] * y_dc;
        }
        // AC: every coefficient outside the lowest-frequency corner, with the
        // kind's default matrix, the transform's quantiser byte and the
        // channel's multiplier; rounded to the nearest level (the place for a
        // rate-aware rounding later).
        const std::span<const float> steps = default_dequant_steps(code, static_cast<uint32_t>(c));
        const float scale = inv_qac * channel_ac_mult[c];
        std::vector<int32_t>& levels = ac_levels[c];
        levels.resize(t.offset + n, 0);
        int32_t* lv = &levels[t.offset];
        float* dq = deq[c].data();
        for (uint64_t k = 0; k < n; ++k) {
          if (k % llf.row_length < llf.llf_columns && k / llf.row_length < llf.llf_rows) {
            lv[k] = 0;
            dq[k] = 0.0f;
            continue;
          }
          const float step = steps[k] * scale;
          const float y_ac = c == 1 ? 0.0f : y_deq[k];
          const float target = coeff[c][k] - cfl_ac[c] * y_ac;
          const double v = std::nearbyint(static_cast<double>(target) / step);
          const int32_t l = static_cast<int32_t>(std::clamp(v, -double(LEVEL_LIMIT), double(LEVEL_LIMIT)));
          lv[k] = l;
          dq[k] = dequant_biased_level(c, l) * step + cfl_ac[c] * y_ac;
        }
        if (reconstruction != nullptr) {
          // The corner from the DC, as the decoder fills it.
          for (uint64_t i = 0; i < llf.blocks; ++i) {
            float sum = 0.0f;
            for (uint64_t j = 0; j < llf.blocks; ++j) sum += llf.matrix[i * llf.blocks + j] * dc_dequant[c][j];
            dq[(i / llf.llf_columns) * llf.row_length + i % llf.llf_columns] = sum;
          }
        }
      }
      if (reconstruction != nullptr) {
        for (int c = 0; c < 3; ++c) {
          inverse_dct_for_strategy(&transforms.inverse, code, deq[c].data(), n, pixels.data(), n);
          for (uint64_t y = 0; y < H; ++y) {
            std::copy_n(&pixels[y * W], W, &recon[c][(by * 8 + y) * pw + bx * 8]);
          }
        }
      }
    }
  }
  if (reconstruction != nullptr) {
    reconstruction->width = w;
    reconstruction->height = h;
    for (int c = 0; c < 3; ++c) {
      reconstruction->planes[c].resize(w * h);
      for (uint64_t y = 0; y < h; ++y) {
        std::copy_n(&recon[c][y * pw], w, &reconstruction->planes[c][y * w]);
      }
    }
  }

  // AC tokens per pass and pass group. A progressive frame sends each level
  // in pieces: pass p carries what is left of the level after the earlier
  // passes, shifted down by the pass's shift, and the decoder adds the
  // pieces back shifted up. Per transform and channel (Y, X, B) the count of
  // nonzero values, predicted from the neighbours' shares, then the values
  // in natural order up to the last nonzero one.
  const uint64_t gx = div_ceil(w, GROUP_DIM), gy = div_ceil(h, GROUP_DIM);
  const uint64_t num_groups = gx * gy;
  const uint64_t num_passes = shifts.size();
  std::vector<std::vector<std::vector<Token>>> pass_tokens(num_passes, std::vector<std::vector<Token>>(num_groups));
  std::vector<int32_t> values(MAX_COEFFICIENTS);
  for (uint64_t gi = 0; gi < num_groups; ++gi) {
    const uint64_t bx0 = (gi % gx) * GROUP_BLOCKS, by0 = (gi / gx) * GROUP_BLOCKS;
    const uint64_t bw = std::min(GROUP_BLOCKS, xblocks - bx0), bh = std::min(GROUP_BLOCKS, yblocks - by0);
    for (uint64_t pass = 0; pass < num_passes; ++pass) {
      // Per-block share of its transform's nonzero count, per channel.
      std::array<std::vector<uint32_t>, 3> nz;
      for (auto& v : nz) v.assign(bw * bh, 0);
      std::vector<Token>& tokens = pass_tokens[pass][gi];
      for (uint64_t y = 0; y < bh; ++y) {
        for (uint64_t x = 0; x < bw; ++x) {
          if (!strategy.is_first(bx0 + x, by0 + y)) continue;
          const TransformLevels& t = transforms_at[(by0 + y) * xblocks + bx0 + x];
          const uint64_t cx = strategy_covered_x(t.code), cy = strategy_covered_y(t.code);
          const uint32_t covered = static_cast<uint32_t>(cx * cy);
          const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(covered));
          const uint64_t n = strategy_coefficient_count(t.code);
          const std::span<const uint32_t> order = natural_order_for_strategy(t.code);
          const uint32_t group = strategy_order_group(strategy_codestream_value(t.code));
          for (int c : {1, 0, 2}) {
            const uint32_t bctx = DEFAULT_BLOCK_CTX_MAP[BLOCK_CTX_ROW[c]][group];
            const int32_t* levels = &ac_levels[c][t.offset];
            uint32_t count = 0;
            for (uint64_t k = 0; k < n; ++k) {
              int32_t rest = levels[k], v = 0;
              for (uint64_t q = 0; q <= pass; ++q) {
                v = rest >= 0 ? (rest >> shifts[q]) : -((-rest) >> shifts[q]);
                rest -= v * (1 << shifts[q]);
              }
              values[k] = v;
              count += v != 0;
            }
            uint32_t pred;
            if (x == 0) {
              pred = y == 0 ? 32 : nz[c][(y - 1) * bw + x];
            } else if (y == 0) {
              pred = nz[c][y * bw + x - 1];
            } else {
              pred = (nz[c][(y - 1) * bw + x] + nz[c][y * bw + x - 1] + 1) / 2;
            }
            const uint32_t share = (count + covered - 1) >> shift;
            for (uint64_t yy = y; yy < y + cy; ++yy) {
              for (uint64_t xx = x; xx < x + cx; ++xx) nz[c][yy * bw + xx] = share;
            }
            const uint32_t bucket = pred >= 64 ? 36 : (pred >= 8 ? 4 + pred / 2 : pred);
            tokens.emplace_back(bucket * BLOCK_CONTEXTS + bctx, count);
            const uint32_t offset = BLOCK_CONTEXTS * NONZERO_BUCKETS + ZERO_DENSITY_CONTEXTS * bctx;
            uint32_t left = count;
            uint32_t prev = count <= n / 16 ? 1 : 0;
            for (uint64_t k = covered; k < n && left > 0; ++k) {
              const uint32_t ctx = offset +
                                   (NONZERO_COUNT_CONTEXT[(left + covered - 1) >> shift] +
                                    COEFF_FREQ_CONTEXT[k >> shift]) * 2 +
                                   prev;
              const int32_t v = values[order[k]];
              tokens.emplace_back(ctx, pack_signed(v));
              prev = v != 0 ? 1 : 0;
              left -= prev;
            }
          }
        }
      }
    }
  }
  // One entropy code per pass.
  std::vector<EntropyCode> ac_codes;
  for (uint64_t pass = 0; pass < num_passes; ++pass) {
    std::vector<TokenStreamView> views;
    for (const auto& t : pass_tokens[pass]) views.push_back(TokenStreamView::wide(t));
    ac_codes.push_back(build_clustered_entropy_code(views, AC_CONTEXTS, scratch, false, 1.0, ClusteringOptions{},
                                                    nullptr));
  }

  // Sections.
  const uint64_t lgx = div_ceil(w, LF_GROUP_DIM), lgy = div_ceil(h, LF_GROUP_DIM);
  const uint64_t num_lf_groups = lgx * lgy;
  std::vector<BitWriter> sections(2 + num_lf_groups + num_passes * num_groups);

  BitWriter& lf_global = sections[0];
  lf_global.write_bits(1, lf.all_default ? 1 : 0);  // LF channel dequantisation
  if (!lf.all_default) {
    for (int c = 0; c < 3; ++c) lf_global.write_bits(16, lf.f16[c]);
  }
  write_u32(static_cast<uint32_t>(params.global_scale), {{{1, 11}, {2049, 11}, {4097, 12}, {8193, 16}}}, lf_global);
  write_u32(static_cast<uint32_t>(params.quant_lf), {{{16, 0}, {1, 5}, {1, 8}, {1, 16}}}, lf_global);
  lf_global.write_bits(1, 1);  // default block-context map
  lf_global.write_bits(1, 1);  // LF chroma from luma: defaults
  lf_global.write_bits(1, 0);  // no global tree
  if (alpha_global) {
    write_gradient_stream({ModularChannel{*alpha, w, h}}, scratch, lf_global);
  } else if (alpha != nullptr) {
    // The global stream decodes no channel; its tree is never used.
    lf_global.write_bits(1, 0);  // use_global_tree
    lf_global.write_bits(1, 1);  // default weighted-predictor parameters
    lf_global.write_bits(2, 0);  // no transforms
    const Token zero(0, 0);
    const EntropyCode code = build_modular_stream_code(std::span<const Token>(&zero, 1), 1, scratch);
    write_gradient_leaf_tree(code, scratch, lf_global);
  }

  for (uint64_t li = 0; li < num_lf_groups; ++li) {
    BitWriter& s = sections[1 + li];
    const uint64_t bx0 = (li % lgx) * LF_GROUP_BLOCKS, by0 = (li / lgx) * LF_GROUP_BLOCKS;
    const uint64_t bw = std::min(LF_GROUP_BLOCKS, xblocks - bx0), bh = std::min(LF_GROUP_BLOCKS, yblocks - by0);
    s.write_bits(2, 0);  // extra precision of the DC
    std::vector<ModularChannel> dc(3);
    const int plane_of_channel[3] = {1, 0, 2};  // Y, X, B
    for (int ch = 0; ch < 3; ++ch) {
      dc[ch].width = bw;
      dc[ch].height = bh;
      dc[ch].values.resize(bw * bh);
      for (uint64_t y = 0; y < bh; ++y) {
        for (uint64_t x = 0; x < bw; ++x) {
          dc[ch].values[y * bw + x] = dc_levels[plane_of_channel[ch]][(by0 + y) * xblocks + bx0 + x];
        }
      }
    }
    write_gradient_stream(dc, scratch, s);
    // HF metadata: the count of transforms, then the chroma-from-luma maps,
    // the transforms with their quantiser bytes, and the filter sharpness.
    HfMetadata meta = hf_metadata_for_group(strategy, quant_field, bx0, by0, bw, bh);
    const uint32_t count_bits = ceil_log2(bw * bh);
    if (count_bits > 0) s.write_bits(count_bits, meta.first_blocks - 1);
    std::vector<ModularChannel> channels;
    for (MetadataChannel& m : meta.channels) channels.push_back(ModularChannel{std::move(m.values), m.width, m.height});
    write_gradient_stream(channels, scratch, s);
  }

  BitWriter& hf_global = sections[1 + num_lf_groups];
  hf_global.write_bits(1, 1);  // all dequantisation matrices default
  const uint32_t histo_bits = ceil_log2(num_groups);
  if (histo_bits > 0) hf_global.write_bits(histo_bits, 0);  // one histogram set
  for (uint64_t pass = 0; pass < num_passes; ++pass) {
    hf_global.write_bits(2, 2);  // used orders: none, every order natural
    hf_global.write_bits(1, 0);  // no LZ77
    write_entropy_code_header(ac_codes[pass].view(), scratch, hf_global);
  }

  for (uint64_t pass = 0; pass < num_passes; ++pass) {
    const EntropyCodeView ac_view = ac_codes[pass].view();
    for (uint64_t gi = 0; gi < num_groups; ++gi) {
      BitWriter& s = sections[2 + num_lf_groups + pass * num_groups + gi];
      const std::vector<Token>& t = pass_tokens[pass][gi];
      if (ac_view.use_prefix_code) {
        for (const Token& tok : t) write_prefix_coded_token(tok.context, tok.value, ac_view, s);
      } else {
        ans_encode_tokens(t.data(), t.size(), ac_view, s);
      }
      // The full-resolution extra channel belongs to the last pass.
      if (alpha != nullptr && !alpha_global && pass + 1 == num_passes) {
        const uint64_t x0 = (gi % gx) * GROUP_DIM, y0 = (gi / gx) * GROUP_DIM;
        ModularChannel rect;
        rect.width = std::min(GROUP_DIM, w - x0);
        rect.height = std::min(GROUP_DIM, h - y0);
        rect.values.resize(rect.width * rect.height);
        for (uint64_t y = 0; y < rect.height; ++y) {
          std::copy_n(&(*alpha)[(y0 + y) * w + x0], rect.width, &rect.values[y * rect.width]);
        }
        write_gradient_stream({rect}, scratch, s);
      }
    }
  }

  write_frame_header(alpha != nullptr, params.x_qm_scale, shifts, out);
  out.write_bits(1, 0);  // no section permutation
  out.zero_pad_to_byte();
  if (sections.size() == 4) {
    BitWriter all;
    for (const BitWriter& s : sections) bit_writer_append(all, s);
    all.zero_pad_to_byte();
    write_count_u32(all.total / 8, out);
    out.zero_pad_to_byte();
    std::vector<BitWriter> one(1);
    one[0] = std::move(all);
    concat_sections(out, one);
  } else {
    for (BitWriter& s : sections) s.zero_pad_to_byte();
    for (const BitWriter& s : sections) write_count_u32(s.total / 8, out);
    out.zero_pad_to_byte();
    concat_sections(out, sections);
  }
  out.zero_pad_to_byte();
  return std::nullopt;
}

}  // namespace trovex
