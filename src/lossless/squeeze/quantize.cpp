/*
 * Turns float image planes into squeezed, quantised integer channels for a modular frame, along
 * three paths: XYB planes handed to a callback, non-XYB planes encoded into a bit writer, and LF
 * planes that can also be rebuilt as floats. Each path scales samples to integers, runs the
 * squeeze steps over the channel list, then divides each channel by a factor recorded beside it.
 * Squeezing must come before the division, because the factor depends on the channel's shifts.
 * Decoding runs backwards: multiply, then undo the steps from last to first. Images too small for
 * any default squeeze step give no result.
 */
#include "lossless/squeeze/quantize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "check.h"
#include "xyb.h"
#include "lossless/squeeze/frame.h"

namespace trovex {

// The step halves with each k. Components 1 and 2 stop halving once they reach 1.0 (at k = 10 and
// k = 11) and stay at 0.5 from there on, while component 0 keeps halving down to 0.005 at k = 15.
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

// Casting a float outside the 32-bit range is undefined, so both ends are settled before the cast.
// The float 2^31 is already one too large, hence >= at the top; -2^31 is itself a valid result,
// hence < at the bottom.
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

// Integer division truncates toward zero, so a negative v is negated, rounded as a positive number
// and negated back, which keeps the result symmetric. With q = 4, half is 2: v = 6 gives 8 / 4 = 2
// and v = -6 gives -2. A q of 0 would divide by zero, so callers only pass factors of 2 or more.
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
  // A step that is not in place puts its residual channels at the end of the list instead of right
  // after the averages. The size test guards the read of steps[1].
  const bool chroma_last = steps.size() >= 2 && steps[1].in_place == 0;

  // The modular form of XYB: Y, X and B - Y, at 4096, 65536 and 4096 steps
  // per unit (the frame's LF multipliers 1/32, 1/512, 1/32 over 128 undo it).
  std::vector<ModularChannel> channels(3);
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(planes.plane(c).size() >= w * h, "lossy modular planes must cover the image");
    channels[c].width = w;
    channels[c].height = h;
    channels[c].samples.resize(w * h);
  }
  // Inputs and scales run in plane order X, Y, B, but the outputs are in channel order Y, X, B -
  // Y. X therefore gets the 65536 scale although it lands in channels[1].
  quantize_xyb_planes({planes.plane(0).f32(), w * h}, {planes.plane(1).f32(), w * h}, {planes.plane(2).f32(), w * h},
                      channels[0].samples, channels[1].samples, channels[2].samples, {65536.0f, 4096.0f, 4096.0f});
  for (const SqueezeParams& step : steps) squeeze_step(channels, step);

  const size_t n = channels.size();
  const float m = (0.25f * x) * 4.8f;
  std::vector<int32_t> factors(n, 1);
  for (size_t i = 0; i < n; ++i) {
    ModularChannel& ch = channels[i];
    const int32_t s = ch.hshift + ch.vshift;
    // Total shifts of 0 and 1 share class 0, a shift of 3 gives class 2, and anything from 16 up
    // stays at class 15, the last index squeeze_quant_step accepts.
    const uint32_t k = s > 0 ? static_cast<uint32_t>(std::min(s, 16) - 1) : 0;
    uint32_t component = static_cast<uint32_t>(i % 3);
    // Appended residuals break the i % 3 pattern, so the last four channels all take component 1.
    // With n = 13 these are channels 9 to 12.
    if (chroma_last && i + 4 >= n) component = 1;
    // For x = 1, m is 1.2, so component 0 at class 0 gives 163.84 * 1.2 * 1.265 = 248.7, cut to a
    // factor of 248. At class 2 it is 62.
    const float qf = (squeeze_quant_step(component, k) * m) * SQUEEZE_COMPONENT_WEIGHTS[component];
    int32_t q;
    if (std::isnan(qf)) {
      // Zero falls under the q < 2 test below, so a factor that is not a number leaves the channel
      // unquantised.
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
  // Tested only once there is an image, so a too small image returns false even when encode_frame
  // is empty.
  TROVEX_CHECK(static_cast<bool>(encode_frame), "a squeezed image needs a frame encoder");
  encode_frame(std::move(*image), writer);
  return true;
}

}  // namespace trovex

namespace trovex {

namespace {

constexpr float LOSSY_MODULAR_LEVEL_SCALE[16] = {163.84f, 81.92f, 40.96f, 20.48f, 10.24f, 5.12f, 2.56f, 1.28f,
                                                 0.64f,   0.32f,  0.16f,  0.08f,  0.04f,  0.02f, 0.01f, 0.005f};
// 65535 / 4096: the 16-bit samples against the 12-bit scale of the levels.
constexpr float SIXTEEN_BIT_SCALE = 15.999756f;

// Truncates instead of rounding, so 2.9 becomes 2. Anything below 2, including negative values and
// not-a-number, becomes 1, which the caller takes as "do not divide".
int32_t multiplier_from(float q) {
  int32_t m;
  if (std::isnan(q)) {
    m = 0;
  } else if (q > 2147483520.0f) {
    m = std::numeric_limits<int32_t>::max();
  } else if (q < -2147483648.0f) {
    m = std::numeric_limits<int32_t>::min();
  } else {
    m = static_cast<int32_t>(q);
  }
  return m < 2 ? 1 : m;
}

}  // namespace

float lossy_modular_target_factor(float distance, uint8_t colour_mode) {
  struct Point {
    float d, rgb, ycbcr;
  };
  static constexpr Point POINTS[] = {{1.0f, 1.527f, 2.383f}, {1.5f, 2.099f, 3.324f}, {2.0f, 2.599f, 3.905f},
                                     {3.0f, 2.701f, 3.952f}, {4.0f, 2.745f, 3.895f}, {5.0f, 2.641f, 3.766f}};
  auto value = [&](const Point& p) { return colour_mode == 1 ? p.ycbcr : p.rgb; };
  // Written as a negated comparison so that a distance that is not a number also ends here and
  // takes the first point's value.
  if (!(distance > POINTS[0].d)) return value(POINTS[0]);
  for (size_t i = 1; i < std::size(POINTS); ++i) {
    if (distance <= POINTS[i].d) {
      const Point& a = POINTS[i - 1];
      const Point& b = POINTS[i];
      // For distance 2.5 in RGB mode the points at 2 and 3 apply: 2.599 + 0.5 * (2.701 - 2.599) /
      // 1 = 2.65.
      return value(a) + (distance - a.d) * (value(b) - value(a)) / (b.d - a.d);
    }
  }
  return value(POINTS[std::size(POINTS) - 1]);
}

std::optional<BitWriter> encode_lossy_modular_frame(const LossyModularInput& input, WorkerScratch& scratch) {
  if (!input.enabled) return std::nullopt;
  TROVEX_CHECK(input.planes != nullptr && input.pool != nullptr && input.activity_image != nullptr,
               "the lossy modular route has its planes, pool and activity image");
  TROVEX_CHECK(input.colour_mode == 1 || input.colour_mode == 2, "the lossy modular route codes non-XYB planes");
  const Image3& planes = *input.planes;
  const uint64_t w = planes.xsize(), h = planes.ysize();
  const size_t count = w * h;

  // Integer channels at 16-bit scale.
  std::vector<ModularChannel> channels;
  // Appends one channel at 16-bit scale. A non-zero offset is added to a copy because the source
  // planes are read-only; with a zero offset the samples are scaled straight from the plane.
  auto add_channel = [&](const float* samples, float offset) {
    ModularChannel c;
    c.width = w;
    c.height = h;
    c.samples.resize(count);
    if (offset == 0.0f) {
      quantize_float_plane(samples, c.samples.data(), count, 65535.0f);
    } else {
      std::vector<float> shifted(samples, samples + count);
      for (float& v : shifted) v += offset;
      quantize_float_plane(shifted.data(), c.samples.data(), count, 65535.0f);
    }
    channels.push_back(std::move(c));
  };
  for (size_t c = 0; c < 3; ++c) TROVEX_CHECK(planes.plane(c).size() >= count, "the coded planes cover the image");
  if (!input.grey) {
    for (size_t c = 0; c < 3; ++c) add_channel(planes.plane(c).f32(), 0.0f);
  } else {
    add_channel(planes.plane(1).f32(), input.colour_mode == 1 ? 0.50196081f : 0.0f);
  }

  if (input.alpha != nullptr) {
    const AlphaPlane& a = *input.alpha;
    if (a.kind == AlphaPlane::Kind::I32) return std::nullopt;
    TROVEX_CHECK(a.size() >= count, "the alpha plane covers the image");
    ModularChannel c;
    c.width = w;
    c.height = h;
    c.samples.resize(count);
    const uint32_t bits = a.kind == AlphaPlane::Kind::U8 ? 8 : a.bit_depth;
    if (input.alpha_term > 0.0f) {
      // Stretches alpha so that its largest code lands on 65535: for 8 bits the scale is 65535 /
      // 255 = 257. The lossy alpha multiplier further down assumes this 16-bit scale.
      const float scale = 65535.0f / static_cast<float>((uint64_t{1} << bits) - 1);
      std::vector<float> f(count);
      for (size_t i = 0; i < count; ++i) f[i] = a.kind == AlphaPlane::Kind::U8 ? a.u8[i] : a.u16[i];
      quantize_float_plane(f.data(), c.samples.data(), count, scale);
    } else {
      // Lossless alpha keeps its own integer codes, since its multiplier stays 1 and rescaling
      // would gain nothing.
      for (size_t i = 0; i < count; ++i) c.samples[i] = a.kind == AlphaPlane::Kind::U8 ? a.u8[i] : a.u16[i];
    }
    channels.push_back(std::move(c));
  }
  const size_t n = channels.size();

  // This d, not the raw target distance, drives the colour multipliers and the filter settings
  // below. At target distance 1 in RGB mode it is 1.527 times the activity-based quality factor.
  const float d = (input.target_distance * lossy_modular_target_factor(input.target_distance, input.colour_mode)) *
                  modular_frame_quality_factor(*input.activity_image);
  if (default_squeeze_params(w, h, n, SQUEEZE_NO_LIMIT).empty()) return std::nullopt;

  // Colour transform and roles.
  std::vector<ChannelRole> roles(n, ChannelRole::Luma);
  if (input.alpha != nullptr) roles[n - 1] = ChannelRole::Alpha;
  std::vector<size_t> chroma;
  uint8_t has_rct = 0, do_ycbcr = 0;
  if (!input.grey && input.colour_mode == 2) {
    int32_t* r = channels[0].samples.data();
    int32_t* g = channels[1].samples.data();
    int32_t* b = channels[2].samples.data();
    // Reversible integer YCoCg, done in place; each shift can be repeated exactly when decoding.
    // For r, g, b = 10, 7, 3: co = 7, m = 3 + 3 = 6, cg = 1 and Y = 6 + 0 = 6. Going back, m = 6 -
    // 0, g = 6 + 1, b = 6 - 3 and r = 3 + 7.
    for (size_t i = 0; i < count; ++i) {
      const int32_t co = r[i] - b[i];
      const int32_t m = b[i] + (co >> 1);
      const int32_t cg = g[i] - m;
      r[i] = m + (cg >> 1);  // Y
      g[i] = co;
      b[i] = cg;
    }
    chroma = {1, 2};
    has_rct = 1;
  } else if (!input.grey) {
    chroma = {0, 2};
    do_ycbcr = 1;
  }
  for (const size_t c : chroma) roles[c] = ChannelRole::Chroma;

  // Squeeze: chroma once more (residuals at the end), then the default steps.
  std::vector<SqueezeParams> steps;
  // These steps run first, while the indices in chroma still name the original channels. Each
  // chroma channel is halved in both directions and leaves two residual channels at the end of the
  // list.
  for (const size_t c : chroma) {
    steps.push_back({c, 1, 1, 0});
    steps.push_back({c, 1, 0, 0});
  }
  // Must be summed before the default steps join the list, because it counts only the extra chroma
  // residuals: 4 for colour input, 0 for grey.
  uint64_t appended = 0;
  for (const SqueezeParams& s : steps) appended += s.num_c;
  for (const SqueezeParams& s : default_squeeze_params(w, h, n, SQUEEZE_NO_LIMIT)) steps.push_back(s);
  for (const SqueezeParams& s : steps) squeeze_step(channels, s);

  // Multipliers.
  const float chroma_factor = input.colour_mode == 1 ? 2.5f : 4.0f;
  const float base = (0.25f * d) * 4.8f;
  const size_t total = channels.size();
  std::vector<uint32_t> multipliers(total, 1);
  for (size_t j = 0; j < total; ++j) {
    ModularChannel& ch = channels[j];
    const int32_t s = ch.hshift + ch.vshift;
    const size_t level = s > 0 ? static_cast<size_t>(std::min(s, 16) - 1) : 0;
    const float l = LOSSY_MODULAR_LEVEL_SCALE[level];
    // Channels ahead of the appended ones repeat the original roles in groups of n. With n = 3,
    // appended = 4 and total = 13, channel 7 takes roles[1], while channels 9 to 12 are chroma
    // whatever their index.
    const ChannelRole role = j + appended < total ? roles[j % n] : ChannelRole::Chroma;
    int32_t m = 1;
    switch (role) {
      case ChannelRole::Luma:
        // With d = 1 at level 0 this is 163.84 * 1.2 * 15.999756 = 3145.7, so 3145. RGB chroma,
        // four times coarser, gets 12582.
        m = multiplier_from((l * base) * SIXTEEN_BIT_SCALE);
        break;
      case ChannelRole::Chroma:
        m = multiplier_from(((l * base) * SIXTEEN_BIT_SCALE) * chroma_factor);
        break;
      case ChannelRole::Alpha:
        // Lossy alpha is scaled by its own term and ignores d, so the colour distance does not
        // affect it.
        if (input.alpha_term > 0.0f) {
          m = multiplier_from((((input.alpha_term * 0.25f) * 4.8f) * l) * SIXTEEN_BIT_SCALE);
        }
        break;
    }
    multipliers[j] = static_cast<uint32_t>(m);
    if (m >= 2) {
      for (int32_t& v : ch.samples) v = quantize_by_factor(v, m);
    }
  }

  SqueezedFrameParams params;
  params.channels = std::move(channels);
  params.multipliers = std::move(multipliers);
  params.squeeze_steps = std::move(steps);
  params.non_xyb = 1;
  params.do_ycbcr = do_ycbcr;
  params.has_rct = has_rct;
  params.extra_channels = input.alpha != nullptr ? 1 : 0;
  params.epf_iters = (has_rct == 1 || d >= 10.0f) ? 2 : 1;
  params.epf_sigma = has_rct == 1 ? 1.5f + d * 0.29f : 1.6f + d * 0.055f;
  params.width = w;
  params.height = h;
  // The writer is local, so when the encoder declines the frame the caller gets nothing rather
  // than partial bits.
  BitWriter out;
  if (!encode_squeezed_frame(std::move(params), input.tier, *input.pool, scratch, out)) return std::nullopt;
  return out;
}

}  // namespace trovex

namespace trovex {

namespace {

// A pair back from its average and its difference: the sum a + b is twice
// the average, less one for an odd positive difference and plus one for an
// odd negative one (the average rounds an odd sum toward the first sample).
inline void unsqueeze_pair(int64_t average, int64_t diff, int32_t& a, int32_t& b) {
  // For the pair 7, 4 the average is 6 and the difference 3: the sum is 12 - 1 = 11, a = (11 + 3)
  // >> 1 = 7 and b = 4. For 4, 7 the average is 5 and the difference -3: the sum is 10 + 1 = 11, a
  // = 4 and b = 7.
  const int64_t odd = diff & 1;
  const int64_t sum = 2 * average + (odd != 0 ? (diff > 0 ? -1 : 1) : 0);
  const int64_t first = (sum + diff) >> 1;
  a = static_cast<int32_t>(first);
  b = static_cast<int32_t>(first - diff);
}

// The decoder's inverse of one squeeze step: the averages of channels
// begin .. begin + num - 1 and their residual channels become the channels
// they were squeezed from.
void unsqueeze_step(std::vector<ModularChannel>& image, const SqueezeParams& step) {
  if (step.num_c == 0) return;
  const uint64_t n = image.size();
  TROVEX_CHECK(step.num_c <= n && step.begin_c + 2 * step.num_c <= n, "squeezed channels and their residuals");
  // The check above keeps base at or past begin_c + num_c, so writing a rebuilt channel over its
  // averages never destroys a residual that is still to be read.
  const uint64_t base = step.in_place ? step.begin_c + step.num_c : n - step.num_c;
  for (uint64_t i = 0; i < step.num_c; ++i) {
    const ModularChannel& avg = image[step.begin_c + i];
    const ModularChannel& res = image[base + i];
    ModularChannel out;
    if (step.horizontal != 0) {
      out.width = avg.width + res.width;
      out.height = avg.height;
      out.hshift = avg.hshift - 1;
      out.vshift = avg.vshift;
      TROVEX_CHECK(res.height == avg.height && (res.width == avg.width || res.width + 1 == avg.width),
                   "a residual channel fits its averages");
      out.samples.assign(out.width * out.height, 0);
      const uint64_t pairs = res.width;
      for (uint64_t y = 0; y < out.height; ++y) {
        const int32_t* a = avg.samples.data() + y * avg.width;
        const int32_t* r = res.samples.data() + y * res.width;
        int32_t* o = out.samples.data() + y * out.width;
        // Pairs must be rebuilt from left to right: prev is the second sample of the pair just
        // written, while next is still an average. At either edge the missing neighbour is
        // replaced by the current average.
        for (uint64_t x = 0; x < pairs; ++x) {
          const int64_t next = x + 1 < avg.width ? a[x + 1] : a[x];
          const int64_t prev = x > 0 ? o[2 * x - 1] : a[x];
          // The residual holds the difference less the predicted tendency. Adding in unsigned
          // arithmetic wraps, where a signed overflow would be undefined.
          const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(r[x]) +
                                                    static_cast<uint32_t>(smooth_tendency(prev, a[x], next)));
          unsqueeze_pair(a[x], diff, o[2 * x], o[2 * x + 1]);
        }
        // An odd width leaves a last average without a partner, which is the sample itself: width
        // 5 comes as 3 averages and 2 residuals, and o[4] = a[2].
        if (avg.width > pairs) o[out.width - 1] = a[avg.width - 1];
      }
    } else {
      out.width = avg.width;
      out.height = avg.height + res.height;
      out.hshift = avg.hshift;
      out.vshift = avg.vshift - 1;
      TROVEX_CHECK(res.width == avg.width && (res.height == avg.height || res.height + 1 == avg.height),
                   "a residual channel fits its averages");
      out.samples.assign(out.width * out.height, 0);
      const uint64_t w = out.width, pairs = res.height;
      // The same rebuild by rows, top to bottom, since each row pair needs the finished row 2y - 1
      // above it.
      for (uint64_t y = 0; y < pairs; ++y) {
        const int32_t* a = avg.samples.data() + y * w;
        const int32_t* next_row = y + 1 < avg.height ? a + w : a;
        const int32_t* r = res.samples.data() + y * w;
        int32_t* o0 = out.samples.data() + (2 * y) * w;
        int32_t* o1 = o0 + w;
        for (uint64_t x = 0; x < w; ++x) {
          const int64_t before = y > 0 ? out.samples[(2 * y - 1) * w + x] : a[x];
          const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(r[x]) +
                                                    static_cast<uint32_t>(smooth_tendency(before, a[x], next_row[x])));
          unsqueeze_pair(a[x], diff, o0[x], o1[x]);
        }
      }
      if (avg.height > pairs) {
        std::copy_n(avg.samples.data() + (avg.height - 1) * w, w, out.samples.data() + (out.height - 1) * w);
      }
    }
    // Done last, because avg refers to this very slot and is read until here.
    image[step.begin_c + i] = std::move(out);
  }
  // Residuals are dropped only after the loop; erasing earlier would shift the indices still in
  // use.
  image.erase(image.begin() + static_cast<std::ptrdiff_t>(base),
              image.begin() + static_cast<std::ptrdiff_t>(base + step.num_c));
}

}  // namespace

std::optional<SqueezedFrameParams> squeeze_lf_planes(const Image3& lf_planes, const std::array<float, 3>& dc_steps,
                                                     bool limited, uint32_t limit) {
  const uint64_t w = lf_planes.xsize(), h = lf_planes.ysize();
  // The size test ignores the limit, so only the dimensions decide whether there is a result. A
  // limit of 0 counts as 1 below.
  if (default_squeeze_params(w, h, 3, SQUEEZE_NO_LIMIT).empty()) return std::nullopt;
  const std::vector<SqueezeParams> steps =
      default_squeeze_params(w, h, 3, limited ? std::max<uint64_t>(limit, 1) : SQUEEZE_NO_LIMIT);

  std::vector<ModularChannel> channels(3);
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(lf_planes.plane(c).size() >= w * h, "LF planes cover the LF image");
    channels[c].width = w;
    channels[c].height = h;
    channels[c].samples.resize(w * h);
  }
  quantize_xyb_planes({lf_planes.plane(0).f32(), w * h}, {lf_planes.plane(1).f32(), w * h},
                      {lf_planes.plane(2).f32(), w * h}, channels[0].samples, channels[1].samples,
                      channels[2].samples, {65536.0f, 4096.0f, 4096.0f});
  for (const SqueezeParams& s : steps) squeeze_step(channels, s);

  // Each channel's DC step in its own fixed-point units: Y, X, B - Y.
  const float factors[3] = {dc_steps[1] * 4096.0f, dc_steps[0] * 65536.0f, dc_steps[2] * 4096.0f};
  const float weights[3] = {1.5f, 2.5f, 1.5f};
  std::vector<uint32_t> multipliers(channels.size(), 1);
  for (size_t i = 0; i < channels.size(); ++i) {
    ModularChannel& ch = channels[i];
    const int32_t e = std::max(ch.hshift + ch.vshift - 1, 0);
    float scale = 1.0f, base = 0.6f;
    // For e = 5 (binary 101), scale takes 0.6, skips 0.36, then takes 0.1296, giving 0.07776.
    for (int32_t k = e; k > 0; k >>= 1) {  // 0.6^e by repeated squaring
      if (k & 1) scale *= base;
      base *= base;
    }
    // A Y step of 1/512 is 8 units, times 1.5 is 12: the factor is 12 at e = 0, 7 at e = 1 (7.2)
    // and 4 at e = 2 (4.32).
    const float v = std::round(factors[i % 3] * weights[i % 3] * scale);
    int32_t step;
    if (std::isnan(v)) {
      step = 0;
    } else if (v >= 2147483648.0f || v < -2147483648.0f) {
      step = std::numeric_limits<int32_t>::max();
    } else {
      step = static_cast<int32_t>(v);
    }
    if (step < 2) continue;
    multipliers[i] = static_cast<uint32_t>(step);
    for (int32_t& s : ch.samples) s = quantize_by_factor(s, step);
  }

  SqueezedFrameParams params;
  params.channels = std::move(channels);
  params.multipliers = std::move(multipliers);
  params.squeeze_steps = steps;
  params.width = w;
  params.height = h;
  params.lf_frame = 1;
  return params;
}

Image3 decoded_lf_planes(const SqueezedFrameParams& lf) {
  TROVEX_CHECK(lf.multipliers.size() == lf.channels.size(), "one multiplier per squeezed channel");
  std::vector<ModularChannel> channels = lf.channels;
  for (size_t i = 0; i < channels.size(); ++i) {
    const uint32_t m = lf.multipliers[i];
    // Brings back the quantised value, not the original: 13 with step 5 was stored as 3 and
    // returns as 15. Unsigned arithmetic makes an oversized product wrap instead of being
    // undefined.
    for (int32_t& v : channels[i].samples) v = static_cast<int32_t>(static_cast<uint32_t>(v) * m);
  }
  // A step's channel indices refer to the list as it stood when that step ran, so the steps can
  // only be undone from last to first.
  for (size_t k = lf.squeeze_steps.size(); k-- > 0;) unsqueeze_step(channels, lf.squeeze_steps[k]);
  TROVEX_CHECK(channels.size() == 3 && channels[0].width == lf.width && channels[0].height == lf.height,
               "the LF image comes back whole");
  // The decoder's XYB of the fixed-point channels Y, X, B - Y (the LF
  // frame's dequantisation: 1/4096, 1/65536, 1/4096).
  Image3 out = image3_new(lf.width, lf.height);
  const uint64_t n = lf.width * lf.height;
  float* x = out.plane(0).f32();
  float* y = out.plane(1).f32();
  float* b = out.plane(2).f32();
  for (uint64_t i = 0; i < n; ++i) {
    // Y has to be written before B, which adds it back to undo B - Y.
    y[i] = static_cast<float>(channels[0].samples[i]) * (1.0f / 4096.0f);
    x[i] = static_cast<float>(channels[1].samples[i]) * (1.0f / 65536.0f);
    b[i] = static_cast<float>(channels[2].samples[i]) * (1.0f / 4096.0f) + y[i];
  }
  return out;
}

}  // namespace trovex
