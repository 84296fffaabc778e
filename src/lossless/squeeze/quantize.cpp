#include "lossless/squeeze/quantize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "check.h"

namespace trovex {

float squeeze_quant_step(uint32_t component, uint32_t k) {
  TROVEX_CHECK(component < 3 && k < 16, "quantisation table index must be inside the table");
  switch (component) {
    case 0:
      return 163.84f / static_cast<float>(1u << k);
    case 1:
      return k <= 10 ? 1024.0f / static_cast<float>(1u << k) : 0.5f;
    default:
      return k <= 11 ? 2048.0f / static_cast<float>(1u << k) : 0.5f;
  }
}

namespace {

int32_t saturate_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

void quantize_float_plane(const float* in, int32_t* out, size_t count, float scale) {
  for (size_t i = 0; i < count; ++i) {
    const float scaled = in[i] * scale;
    out[i] = saturate_to_i32(std::round(scaled));
  }
}

int32_t quantize_by_factor(int32_t v, int32_t q) {
  const int64_t half = q >> 1;
  // 64-bit, so that samples near the 32-bit limits do not overflow.
  if (v >= 0) return static_cast<int32_t>((int64_t{v} + half) / q);
  return static_cast<int32_t>(-((half - int64_t{v}) / q));
}

std::optional<SqueezedImage> squeeze_quantize(const Image3& planes, float x) {
  const uint64_t w = planes.xsize();
  const uint64_t h = planes.ysize();
  if (default_squeeze_params(w, h, 3, SQUEEZE_NO_LIMIT).empty()) return std::nullopt;
  std::vector<SqueezeParams> steps = lossy_squeeze_params(w, h);
  const bool chroma_last = steps.size() >= 2 && steps[1].in_place == 0;

  constexpr float kScales[3] = {65536.0f, 4096.0f, 4096.0f};
  std::vector<ModularChannel> channels(3);
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(planes.plane(c).size() >= w * h, "lossy modular planes must cover the image");
    channels[c].width = w;
    channels[c].height = h;
    channels[c].samples.resize(w * h);
    quantize_float_plane(planes.plane(c).f32(), channels[c].samples.data(), w * h, kScales[c]);
  }
  for (const SqueezeParams& step : steps) squeeze_step(channels, step);

  const size_t n = channels.size();
  const float m = (0.25f * x) * 4.8f;
  std::vector<int32_t> factors(n, 1);
  for (size_t i = 0; i < n; ++i) {
    ModularChannel& ch = channels[i];
    const int32_t s = ch.hshift + ch.vshift;
    const uint32_t k = s > 0 ? static_cast<uint32_t>(std::min(s, 16) - 1) : 0;
    uint32_t component = static_cast<uint32_t>(i % 3);
    if (chroma_last && i + 4 >= n) component = 1;
    const float qf = (squeeze_quant_step(component, k) * m) * SQUEEZE_COMPONENT_WEIGHTS[component];
    int32_t q;
    if (std::isnan(qf)) {
      q = 0;
    } else if (qf > 2147483520.0f) {
      q = std::numeric_limits<int32_t>::max();
    } else {
      q = saturate_to_i32(std::trunc(qf));
    }
    if (q < 2) continue;
    factors[i] = q;
    for (int32_t& v : ch.samples) v = quantize_by_factor(v, q);
  }

  SqueezedImage out;
  out.channels = std::move(channels);
  out.factors = std::move(factors);
  out.steps = std::move(steps);
  out.epf_iterations = (x >= 5.0f || std::isnan(x)) ? 2 : 1;
  out.epf_sigma = x * 0.25f + 0.69f;
  out.width = w;
  out.height = h;
  out.mode_flag = 0;
  return out;
}

bool squeeze_quantize_and_encode(const Image3& planes, float x, const SqueezedFrameEncoder& encode_frame,
                                 BitWriter& writer) {
  std::optional<SqueezedImage> image = squeeze_quantize(planes, x);
  if (!image) return false;
  TROVEX_CHECK(static_cast<bool>(encode_frame), "a squeezed image needs a frame encoder");
  encode_frame(std::move(*image), writer);
  return true;
}

}  // namespace trovex
