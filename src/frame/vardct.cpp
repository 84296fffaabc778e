#include "frame/vardct.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "dct.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "epf_filter.h"
#include "epf_filter/stream.h"
#include "epf_proxy.h"
#include "f16.h"
#include "frame/modular.h"
#include "gaborish.h"
#include "noise.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_DIM = 256;     // pixels per pass-group side
constexpr uint64_t LF_GROUP_DIM = 2048;  // pixels per LF-group side
constexpr uint32_t BLOCK_CONTEXTS = 15;  // clusters of the default block-context map
constexpr uint32_t NONZERO_BUCKETS = 37;
constexpr uint32_t ZERO_DENSITY_CONTEXTS = 458;
constexpr uint32_t AC_CONTEXTS = BLOCK_CONTEXTS * (NONZERO_BUCKETS + ZERO_DENSITY_CONTEXTS);  // 7425
constexpr uint64_t SKIP_DC_SMOOTHING = 128;  // frame flag
constexpr int32_t LEVEL_LIMIT = 1 << 30;     // AC levels saturate here
constexpr int64_t DC_LEVEL_LIMIT = int64_t{1} << 28;

// The default block-context map for 8x8 blocks: Y, then X and B.
constexpr uint32_t BLOCK_CONTEXT_Y = 0;
constexpr uint32_t BLOCK_CONTEXT_XB = 7;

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

// Default 8x8 DCT band parameters per channel: first weight, then ratios.
constexpr float DCT8_BANDS[3][6] = {
    {3150.0f, 0.0f, -0.4f, -0.4f, -0.4f, -2.0f},
    {560.0f, 0.0f, -0.3f, -0.3f, -0.3f, -0.3f},
    {512.0f, -2.0f, -1.0f, 0.0f, -1.0f, -2.0f},
};

// LF steps before the quantiser: 1/32, 1/4, 1/2 over 128.
constexpr std::array<float, 3> LF_DEQUANT = {1.0f / 4096.0f, 1.0f / 512.0f, 1.0f / 256.0f};

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t ceil_log2(uint64_t v) {
  uint32_t n = 0;
  while ((uint64_t{1} << n) < v) ++n;
  return n;
}

uint32_t pack_signed(int64_t v) { return v >= 0 ? static_cast<uint32_t>(2 * v) : static_cast<uint32_t>(-2 * v - 1); }

struct WeightTables {
  // Dequantisation step per channel and coefficient (1 / weight).
  float step[3][64];
  WeightTables() {
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < 64; ++i) step[c][i] = 1.0f / dct8_default_weight(c, i / 8, i % 8);
    }
  }
};

const WeightTables& weight_tables() {
  static const WeightTables t;
  return t;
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

VardctLoopFilters& test_loop_filters() {
  static VardctLoopFilters filters;
  return filters;
}

RestorationFilterFields restoration_fields(const VardctLoopFilters& f) {
  RestorationFilterFields r;
  r.gaborish = f.gaborish;
  r.epf_iterations = f.iterations;
  r.sigma_custom = f.sigma_custom;
  r.quant_mul = f.quant_mul;
  r.pass0_sigma_scale = f.pass0_sigma_scale;
  return r;
}

// The decoder's adaptive smoothing of the DC image (interior samples only;
// every neighbour read from the unsmoothed image), with the DC steps.
Image3 smoothed_dc(const Image3& d, const std::array<float, 3>& step) {
  Image3 s = image3_clone(d);
  const size_t w = d.xsize(), h = d.ysize();
  if (w < 3 || h < 3) return s;
  for (size_t y = 1; y + 1 < h; ++y) {
    for (size_t x = 1; x + 1 < w; ++x) {
      float sm[3];
      float gap = 0.5f;
      for (size_t c = 0; c < 3; ++c) {
        const ImagePlane& p = d.plane(c);
        auto at = [&](size_t xx, size_t yy) { return p.row_f32(yy)[xx]; };
        sm[c] = 0.052262723f * at(x, y) +
                0.2034514f * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) +
                0.03348292f * (at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1));
        const float g = std::fabs(at(x, y) - sm[c]) / step[c];
        if (g > gap) gap = g;  // NaN terms ignored
      }
      const float factor = std::max(0.0f, 3.0f - 4.0f * gap);
      for (size_t c = 0; c < 3; ++c) {
        const float v = d.plane(c).row_f32(y)[x];
        s.plane(c).row_f32(y)[x] = v + factor * (sm[c] - v);
      }
    }
  }
  return s;
}

Image3 image_of(const XybPlanes& planes) {
  Image3 image = image3_new(planes.width, planes.height);
  for (size_t c = 0; c < 3; ++c) std::copy(planes.planes[c].begin(), planes.planes[c].end(), image.plane(c).f32());
  return image;
}

// The frame's map of the filter: every block at the one quantiser value.
EpfBlockMap constant_block_map(const VardctQuantizer& q, uint64_t width, uint64_t height) {
  EpfBlockMap map;
  map.blocks_x = div_ceil(width, 8);
  map.blocks_y = div_ceil(height, 8);
  const float step = static_cast<float>(q.global_scale) * (1.0f / 65536.0f);
  map.values.assign(map.blocks_x * map.blocks_y, (static_cast<float>(q.quant_field) * step) * EPF_SIGMA_FACTOR);
  return map;
}

// The decoder's stages before its edge-preserving filter on the
// reconstruction: the DC smoothing correction and the 3x3 smoothing.
void apply_stages_before_epf(const VardctLoopFilters& f, const Image3& gathered_dc, const std::array<float, 3>& dc_step,
                             Image3& image) {
  if (f.dc_smoothing) {
    // Every block an 8x8 DCT: one group map per DC group of 256 x 256 blocks.
    const size_t bx = gathered_dc.xsize(), by = gathered_dc.ysize();
    std::vector<std::vector<uint8_t>> strategy;
    std::vector<EpfGroupMaps> groups;
    for (size_t gy = 0; gy * 256 < by; ++gy) {
      for (size_t gx = 0; gx * 256 < bx; ++gx) {
        const size_t gw = std::min<size_t>(256, bx - gx * 256), gh = std::min<size_t>(256, by - gy * 256);
        strategy.emplace_back(gw * gh, uint8_t{1});
        groups.push_back(EpfGroupMaps{gw, gh, gx, gy, strategy.back(), strategy.back()});
      }
    }
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    apply_dc_smoothing_correction(transform_kernel_refs(), pool, 1, *scratch, image, smoothed_dc(gathered_dc, dc_step),
                                  gathered_dc, groups);
  }
  if (f.gaborish) gaborish_smooth_in_place(image);
}

// The decoder's edge-preserving filter, every block's sigma from the frame's
// one quantiser value and the sharpness.
void apply_epf(const VardctLoopFilters& f, const VardctQuantizer& q, Image3& image) {
  if (f.iterations > 0) {
    EpfFilterParams params;
    params.iterations = f.iterations;
    if (f.sigma_custom) {
      const auto as_read = [](float v) { return f16_to_f32(f32_to_f16(v)); };
      params.quant_mul = as_read(f.quant_mul);
      params.pass0_sigma_scale = as_read(f.pass0_sigma_scale);
      params.pass2_sigma_scale = as_read(params.pass2_sigma_scale);
      params.border_sad_mul = as_read(0.6666667f);
    }
    const EpfBlockMap map = constant_block_map(q, image.xsize(), image.ysize());
    std::vector<float> inverse_sigma(map.values.size());
    epf_kernels().inverse_sigma(map.values.data(), inverse_sigma.data(), map.values.size(),
                                static_cast<float>(f.sharpness) / 7.0f, params.quant_mul);
    Image3 out = image3_new(image.xsize(), image.ysize());
    std::vector<EpfBandScratch> bands(1);
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    filter_epf_bands(image, out, inverse_sigma, map.blocks_x, params, epf_pass_list(params), epf_kernels(), bands,
                     pool, 1, *scratch);
    image = std::move(out);
  }
}

// The filter setting searched on the reconstruction before the filter (the
// coded planes, smoothed when gaborish is on, as the reference); the winner
// replaces the filter fields.
void search_filter_setting(VardctLoopFilters& f, const VardctQuantizer& q, const XybPlanes& coded, const Image3& image,
                           float distance) {
  Image3 reference = image_of(coded);
  if (f.gaborish) reference = gaborish_smooth_copy(reference);
  EpfConfig current;
  current.iterations = f.iterations;
  current.sharpness = f.sharpness;
  current.custom_quant_mul = f.sigma_custom ? 1 : 0;
  current.quant_mul = f.quant_mul;
  current.custom_pass0 = f.sigma_custom ? 1 : 0;
  current.pass0_sigma_scale = f.pass0_sigma_scale;
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const EpfConfig best = search_epf_settings(pool, 1, *scratch, std::nullopt, reference, image,
                                             constant_block_map(q, image.xsize(), image.ysize()), distance, current);
  f.iterations = best.iterations;
  f.sharpness = best.sharpness;
  f.sigma_custom = best.custom_quant_mul != 0 || best.custom_pass0 != 0;
  f.quant_mul = best.custom_quant_mul != 0 ? best.quant_mul : 0.46f;
  f.pass0_sigma_scale = best.custom_pass0 != 0 ? best.pass0_sigma_scale : 0.9f;
}

VardctLoopFilters& last_loop_filters() {
  static VardctLoopFilters filters;
  return filters;
}

void write_frame_header(bool has_alpha, const VardctLoopFilters& filters, BitWriter& w) {
  w.write_bits(1, 0);  // all_default
  w.write_bits(2, 0);  // regular frame
  w.write_bits(1, 0);  // VarDCT
  const uint64_t flags = (filters.dc_smoothing ? 0 : SKIP_DC_SMOOTHING) | (filters.noise ? 1 : 0);
  if (flags == 0) {
    w.write_bits(2, 0);
  } else if (flags <= 16) {
    w.write_bits(2, 1);
    w.write_bits(4, flags - 1);
  } else {
    w.write_bits(2, 2);
    w.write_bits(8, flags - 17);
  }
  w.write_bits(2, 0);  // upsampling 1
  if (has_alpha) w.write_bits(2, 0);  // the extra channel's upsampling 1
  w.write_bits(3, 2);  // x_qm_scale: factor 1
  w.write_bits(3, 2);  // b_qm_scale: factor 1
  w.write_bits(2, 0);  // one pass
  w.write_bits(1, 0);  // no custom size or origin
  w.write_bits(2, 0);  // blending: replace
  if (has_alpha) w.write_bits(2, 0);  // the extra channel's blending: replace
  w.write_bits(1, 1);  // is_last
  w.write_bits(2, 0);  // no name
  write_restoration_filter(restoration_fields(filters), false, w);
  w.write_bits(2, 0);  // frame header extensions
}

struct BlockGrid {
  uint64_t bx = 0, by = 0;  // blocks across and down
};

}  // namespace

VardctQuantizer vardct_quantizer_for_distance(float distance) {
  const double d = std::max(0.01, static_cast<double>(distance));
  const double ac = 0.84 / d;  // AC quantiser value of every block
  VardctQuantizer q;
  uint32_t qf = 8;
  double gs = 65536.0 * ac / qf;
  while (gs > 65535.0 && qf < 256) {
    qf *= 2;
    gs = 65536.0 * ac / qf;
  }
  q.quant_field = qf;
  q.global_scale = static_cast<uint32_t>(std::clamp(std::lround(gs), 1L, 65535L));
  const double dc_step = 0.00174 * (d <= 1.0 ? d : std::pow(d, 0.66));
  q.quant_lf = static_cast<uint32_t>(std::clamp(std::lround(128.0 / (q.global_scale * dc_step)), 1L, 65536L));
  return q;
}

float dct8_default_weight(uint32_t c, uint32_t row, uint32_t column) {
  float bands[6];
  bands[0] = DCT8_BANDS[c][0];
  for (int i = 1; i < 6; ++i) {
    const float v = DCT8_BANDS[c][i];
    bands[i] = bands[i - 1] * (v > 0.0f ? 1.0f + v : 1.0f / (1.0f - v));
  }
  const float scale = 5.0f / (std::sqrt(2.0f) + 1e-6f);
  const float dx = column * scale / 7.0f;
  const float dy = row * scale / 7.0f;
  const float d = std::sqrt(dx * dx + dy * dy);
  const int i = std::min(4, static_cast<int>(d));
  return bands[i] * std::pow(bands[i + 1] / bands[i], d - i);
}

const std::array<uint8_t, 64>& dct8_natural_order() {
  static const std::array<uint8_t, 64> order = [] {
    std::array<uint8_t, 64> o{};
    size_t cur = 0;
    for (int i = 0; i < 15; ++i) {
      for (int j = 0; j <= i; ++j) {
        int x = j, y = i - j;
        if (i % 2) std::swap(x, y);
        if (x >= 8 || y >= 8) continue;
        o[cur++] = static_cast<uint8_t>(y * 8 + x);
      }
    }
    return o;
  }();
  return order;
}

float dequant_biased_level(uint32_t c, int32_t q) {
  if (q == 0) return 0.0f;
  if (q == 1) return QUANT_BIAS[c];
  if (q == -1) return -QUANT_BIAS[c];
  const float f = static_cast<float>(q);
  return f - QUANT_BIAS_NUMERATOR / f;
}

void set_vardct_loop_filters_for_testing(const VardctLoopFilters& filters) {
  TROVEX_CHECK(filters.iterations <= 3 && filters.sharpness <= 7, "loop filter settings in range");
  test_loop_filters() = filters;
}

VardctLoopFilters vardct_loop_filters_of_last_frame() { return last_loop_filters(); }

std::optional<std::string> encode_vardct_frame(const XybPlanes& source, const std::vector<int32_t>* alpha,
                                               float distance, WorkerScratch& scratch, BitWriter& out,
                                               XybPlanes* reconstruction) {
  VardctLoopFilters filters = test_loop_filters();
  // With the decoder's smoothing on, the frame codes its sharpened planes.
  XybPlanes sharpened;
  if (filters.gaborish) {
    Image3 image = image3_new(source.width, source.height);
    for (size_t c = 0; c < 3; ++c) std::copy(source.planes[c].begin(), source.planes[c].end(), image.plane(c).f32());
    apply_gaborish(image, 1);
    sharpened.width = source.width;
    sharpened.height = source.height;
    for (size_t c = 0; c < 3; ++c) sharpened.planes[c].assign(image.plane(c).f32(), image.plane(c).f32() + image.plane(c).size());
  }
  const XybPlanes& xyb = filters.gaborish ? sharpened : source;
  const uint64_t w = xyb.width, h = xyb.height;
  TROVEX_CHECK(w > 0 && h > 0, "a frame has pixels");
  TROVEX_CHECK(alpha == nullptr || alpha->size() == w * h, "the alpha holds one sample per pixel");
  // A channel that fits one group is coded in the global section, a larger
  // one group by group.
  const bool alpha_global = alpha != nullptr && w <= GROUP_DIM && h <= GROUP_DIM;
  BlockGrid g{div_ceil(w, 8), div_ceil(h, 8)};
  const uint64_t pw = g.bx * 8, ph = g.by * 8;
  const uint64_t nblocks = g.bx * g.by;
  const VardctQuantizer q = vardct_quantizer_for_distance(distance);
  const WeightTables& wt = weight_tables();
  const std::array<uint8_t, 64>& order = dct8_natural_order();
  // The transform kernels are taken once, so one frame never mixes forms.
  // The 8x8 DCT stores C(kx, ky) at 8 kx + ky with C(0, 0) the block mean:
  // the layout the weights and the natural order are defined on.
  const TransformKernelRefs transforms = transform_kernel_refs();
  const DctKernel forward_dct8 = forward_kernel(transforms, static_cast<uint8_t>(StrategyCode::Dct8x8));

  // The decoder's steps, in its own float arithmetic.
  const float inv_global_scale = 65536.0f / static_cast<float>(q.global_scale);
  const float inv_qac = inv_global_scale / static_cast<float>(q.quant_field);
  const float inv_qdc = inv_global_scale / static_cast<float>(q.quant_lf);
  std::array<float, 3> dc_step;
  for (int c = 0; c < 3; ++c) dc_step[c] = LF_DEQUANT[c] * inv_qdc;

  // Levels: DC per block and channel, AC per block, channel and coefficient.
  std::array<std::vector<int32_t>, 3> dc_levels;
  std::array<std::vector<int32_t>, 3> ac_levels;
  for (int c = 0; c < 3; ++c) {
    dc_levels[c].resize(nblocks);
    ac_levels[c].resize(nblocks * 64);
  }
  // A search needs the reconstruction even when the caller does not.
  const bool search = filters.search && w >= 16 && h >= 16 && distance >= 0.5f && distance <= 24.0f;
  XybPlanes own_reconstruction;
  if (search && reconstruction == nullptr) reconstruction = &own_reconstruction;
  std::array<std::vector<float>, 3> recon;
  if (reconstruction != nullptr) {
    for (auto& p : recon) p.assign(pw * ph, 0.0f);
  }

  // The dequantised DC of every block, for the DC smoothing correction.
  Image3 gathered_dc;
  if (reconstruction != nullptr && filters.dc_smoothing) gathered_dc = image3_new(g.bx, g.by);

  float block[64], coeff[3][64], deq[3][64], pixels[64];
  const BlockView block_view{block, 64, 8};
  for (uint64_t by = 0; by < g.by; ++by) {
    for (uint64_t bx = 0; bx < g.bx; ++bx) {
      const uint64_t b = by * g.bx + bx;
      for (int c = 0; c < 3; ++c) {
        const std::vector<float>& p = xyb.planes[c];
        for (uint64_t y = 0; y < 8; ++y) {
          const uint64_t sy = std::min(by * 8 + y, h - 1);
          for (uint64_t x = 0; x < 8; ++x) block[y * 8 + x] = p[sy * w + std::min(bx * 8 + x, w - 1)];
        }
        forward_dct8(&block_view, coeff[c]);
      }
      // Y first: B is coded as B minus the dequantised Y (base correlation 1).
      for (int c : {1, 0, 2}) {
        const float dc_target = c == 2 ? coeff[2][0] - deq[1][0] : coeff[c][0];
        const double level = std::nearbyint(static_cast<double>(dc_target) / dc_step[c]);
        if (!(std::fabs(level) < static_cast<double>(DC_LEVEL_LIMIT))) {
          return "a DC value of the image is outside the range the frame can code";
        }
        const int32_t dcl = static_cast<int32_t>(level);
        dc_levels[c][b] = dcl;
        deq[c][0] = static_cast<float>(dcl) * dc_step[c] + (c == 2 ? deq[1][0] : 0.0f);
        if (reconstruction != nullptr && filters.dc_smoothing) gathered_dc.plane(c).row_f32(by)[bx] = deq[c][0];
        int32_t* levels = &ac_levels[c][b * 64];
        levels[0] = 0;
        for (int k = 1; k < 64; ++k) {
          const float step = wt.step[c][k] * inv_qac;
          const float target = c == 2 ? coeff[2][k] - deq[1][k] : coeff[c][k];
          const double v = std::nearbyint(static_cast<double>(target) / step);
          const int32_t l = static_cast<int32_t>(std::clamp(v, -double(LEVEL_LIMIT), double(LEVEL_LIMIT)));
          levels[k] = l;
          deq[c][k] = dequant_biased_level(c, l) * wt.step[c][k] * inv_qac + (c == 2 ? deq[1][k] : 0.0f);
        }
        if (reconstruction != nullptr) {
          inverse_dct_for_strategy(&transforms.inverse, static_cast<uint8_t>(StrategyCode::Dct8x8), deq[c], 64,
                                   pixels, 64);
          for (uint64_t y = 0; y < 8; ++y) std::copy_n(&pixels[y * 8], 8, &recon[c][(by * 8 + y) * pw + bx * 8]);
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
    if (filters.gaborish || filters.iterations > 0 || filters.dc_smoothing || search) {
      Image3 image = image_of(*reconstruction);
      apply_stages_before_epf(filters, gathered_dc, dc_step, image);
      if (search) search_filter_setting(filters, q, xyb, image, distance);
      apply_epf(filters, q, image);
      for (size_t c = 0; c < 3; ++c) std::copy_n(image.plane(c).f32(), w * h, reconstruction->planes[c].begin());
    }
  }

  // AC tokens per pass group.
  const uint64_t gx = div_ceil(w, GROUP_DIM), gy = div_ceil(h, GROUP_DIM);
  const uint64_t num_groups = gx * gy;
  std::vector<std::vector<Token>> group_tokens(num_groups);
  for (uint64_t gi = 0; gi < num_groups; ++gi) {
    const uint64_t bx0 = (gi % gx) * 32, by0 = (gi / gx) * 32;
    const uint64_t bw = std::min<uint64_t>(32, g.bx - bx0), bh = std::min<uint64_t>(32, g.by - by0);
    std::array<std::vector<uint32_t>, 3> nz;
    for (auto& v : nz) v.assign(bw * bh, 0);
    std::vector<Token>& tokens = group_tokens[gi];
    for (uint64_t y = 0; y < bh; ++y) {
      for (uint64_t x = 0; x < bw; ++x) {
        const uint64_t b = (by0 + y) * g.bx + bx0 + x;
        for (int c : {1, 0, 2}) {
          const uint32_t bctx = c == 1 ? BLOCK_CONTEXT_Y : BLOCK_CONTEXT_XB;
          const int32_t* levels = &ac_levels[c][b * 64];
          uint32_t count = 0;
          for (int k = 1; k < 64; ++k) count += levels[order[k]] != 0;
          nz[c][y * bw + x] = count;
          uint32_t pred;
          if (x == 0) {
            pred = y == 0 ? 32 : nz[c][(y - 1) * bw + x];
          } else if (y == 0) {
            pred = nz[c][y * bw + x - 1];
          } else {
            pred = (nz[c][(y - 1) * bw + x] + nz[c][y * bw + x - 1] + 1) / 2;
          }
          const uint32_t bucket = pred >= 64 ? 36 : (pred >= 8 ? 4 + pred / 2 : pred);
          tokens.emplace_back(bucket * BLOCK_CONTEXTS + bctx, count);
          const uint32_t offset = BLOCK_CONTEXTS * NONZERO_BUCKETS + ZERO_DENSITY_CONTEXTS * bctx;
          uint32_t left = count;
          uint32_t prev = count > 4 ? 0 : 1;
          for (int k = 1; k < 64 && left > 0; ++k) {
            const uint32_t ctx = offset + (NONZERO_COUNT_CONTEXT[left] + COEFF_FREQ_CONTEXT[k]) * 2 + prev;
            const int32_t l = levels[order[k]];
            tokens.emplace_back(ctx, pack_signed(l));
            prev = l != 0 ? 1 : 0;
            left -= prev;
          }
        }
      }
    }
  }
  std::vector<TokenStreamView> views;
  for (const auto& t : group_tokens) views.push_back(TokenStreamView::wide(t));
  const EntropyCode ac_code = build_clustered_entropy_code(views, AC_CONTEXTS, scratch, false, 1.0,
                                                           ClusteringOptions{}, nullptr);
  const EntropyCodeView ac_view = ac_code.view();

  // Sections.
  const uint64_t lgx = div_ceil(w, LF_GROUP_DIM), lgy = div_ceil(h, LF_GROUP_DIM);
  const uint64_t num_lf_groups = lgx * lgy;
  std::vector<BitWriter> sections(2 + num_lf_groups + num_groups);

  BitWriter& lf_global = sections[0];
  if (filters.noise) write_noise_params(*filters.noise, lf_global);
  lf_global.write_bits(1, 1);  // LF channel dequantisation: defaults
  write_u32(q.global_scale, {{{1, 11}, {2049, 11}, {4097, 12}, {8193, 16}}}, lf_global);
  write_u32(q.quant_lf, {{{16, 0}, {1, 5}, {1, 8}, {1, 16}}}, lf_global);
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
    const uint64_t bx0 = (li % lgx) * 256, by0 = (li / lgx) * 256;
    const uint64_t bw = std::min<uint64_t>(256, g.bx - bx0), bh = std::min<uint64_t>(256, g.by - by0);
    s.write_bits(2, 0);  // extra precision of the DC
    std::vector<ModularChannel> dc(3);
    const int plane_of_channel[3] = {1, 0, 2};  // Y, X, B
    for (int ch = 0; ch < 3; ++ch) {
      dc[ch].width = bw;
      dc[ch].height = bh;
      dc[ch].values.resize(bw * bh);
      for (uint64_t y = 0; y < bh; ++y) {
        for (uint64_t x = 0; x < bw; ++x) {
          dc[ch].values[y * bw + x] = dc_levels[plane_of_channel[ch]][(by0 + y) * g.bx + bx0 + x];
        }
      }
    }
    write_gradient_stream(dc, scratch, s);
    // AC metadata: block count, then the chroma-from-luma maps, the block
    // strategies with their quantiser values, and the filter sharpness.
    const uint64_t count = bw * bh;
    const uint32_t count_bits = ceil_log2(count);
    if (count_bits > 0) s.write_bits(count_bits, count - 1);
    std::vector<ModularChannel> meta(4);
    const uint64_t tw = div_ceil(bw, 8), th = div_ceil(bh, 8);
    meta[0] = ModularChannel{std::vector<int32_t>(tw * th, 0), tw, th};
    meta[1] = ModularChannel{std::vector<int32_t>(tw * th, 0), tw, th};
    meta[2] = ModularChannel{std::vector<int32_t>(count * 2, 0), count, 2};
    for (uint64_t i = 0; i < count; ++i) meta[2].values[count + i] = static_cast<int32_t>(q.quant_field) - 1;
    meta[3] = ModularChannel{std::vector<int32_t>(count, static_cast<int32_t>(filters.sharpness)), bw, bh};
    write_gradient_stream(meta, scratch, s);
  }

  BitWriter& hf_global = sections[1 + num_lf_groups];
  hf_global.write_bits(1, 1);  // all dequantisation matrices default
  const uint32_t histo_bits = ceil_log2(num_groups);
  if (histo_bits > 0) hf_global.write_bits(histo_bits, 0);  // one histogram set
  hf_global.write_bits(2, 2);  // used orders: none, every order natural
  hf_global.write_bits(1, 0);  // no LZ77
  write_entropy_code_header(ac_view, scratch, hf_global);

  for (uint64_t gi = 0; gi < num_groups; ++gi) {
    BitWriter& s = sections[2 + num_lf_groups + gi];
    const std::vector<Token>& t = group_tokens[gi];
    if (ac_view.use_prefix_code) {
      for (const Token& tok : t) write_prefix_coded_token(tok.context, tok.value, ac_view, s);
    } else {
      ans_encode_tokens(t.data(), t.size(), ac_view, s);
    }
    if (alpha != nullptr && !alpha_global) {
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

  last_loop_filters() = filters;
  write_frame_header(alpha != nullptr, filters, out);
  out.write_bits(1, 0);  // no section permutation
  out.zero_pad_to_byte();
  if (num_groups == 1) {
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
