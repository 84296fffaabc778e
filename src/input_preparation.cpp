/*
 * Turns caller sample buffers into the integer planes of the lossless route. Colour input passes
 * the guards, is split from interleaved RGB or RGBA into three int32 planes, snapped to a coarser
 * grid if near-lossless is on, then transformed in place to YCoCg-R; alpha is clamped and kept
 * apart. Grey input fills plane 0 alone and skips the colour transform. Bad colour input and
 * failed plane allocations come back as an EncodeError, while broken internal preconditions go to
 * TROVEX_CHECK or fatal.
 */
#include "input_preparation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace trovex {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr uint64_t SIDE_LIMIT = uint64_t{1} << 30;

// The guards of the lossless colour route, in order.
std::optional<EncodeError> check_rgb_input(size_t length, uint64_t width, uint64_t height,
                                           uint64_t channels, uint64_t sample_bytes,
                                           float distance) {
  // Rejecting zero sides first keeps an empty image with an empty buffer from passing as a match.
  if (width == 0 || height == 0) return EncodeError(EncodeError::ZeroDimensions{});
  uint64_t expected = 0;
  uint64_t bytes = 0;
  // `expected` counts samples and `bytes` their storage: 2x2 RGBA at 16 bits gives 16 and 32. Once
  // this passes, the later size products in rgb_planes cannot overflow.
  if (__builtin_mul_overflow(width, height, &expected) ||
      __builtin_mul_overflow(expected, channels, &expected) ||
      __builtin_mul_overflow(expected, sample_bytes, &bytes) ||
      bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return EncodeError(EncodeError::DimensionsTooLarge{width, height});
  }
  // The length is in samples, not bytes, and must match exactly; the pixel loop in rgb_planes
  // indexes the buffer with no further check.
  if (static_cast<uint64_t>(length) != expected) {
    return EncodeError(EncodeError::BufferSizeMismatch{expected, static_cast<uint64_t>(length)});
  }
  if (width >= SIDE_LIMIT || height >= SIDE_LIMIT) {
    return EncodeError(EncodeError::DimensionsTooLarge{width, height});
  }
  // The negated comparison also catches NaN, for which every ordered comparison is false; isfinite
  // then rejects infinity.
  if (!(distance > 0.0f) || !std::isfinite(distance)) {
    return EncodeError(EncodeError::InvalidDistance{distance});
  }
  return std::nullopt;
}

// Fills R, G, B into planes 0, 1, 2 and alpha into its buffer; every sample
// is clamped to `largest`.
template <class Sample>
Fallible<LosslessPlanes> rgb_planes(const Sample* samples, size_t length, uint64_t width,
                                    uint64_t height, bool has_alpha, uint32_t largest,
                                    float distance, uint16_t near_lossless, uint8_t alpha_bits) {
  const uint64_t channels = has_alpha ? 4 : 3;
  if (std::optional<EncodeError> e =
          check_rgb_input(length, width, height, channels, sizeof(Sample), distance)) {
    return *e;
  }
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  Fallible<Image3> made = alloc_image3_zeroed({{{w, h}, {w, h}, {w, h}}});
  if (!made) return made.error();
  LosslessPlanes out;
  out.planes = made.take();
  const size_t pixels = w * h;

  // Stays empty without alpha. A failed allocation becomes an error value here, and the colour
  // planes already made are released with `out`.
  std::vector<Sample> alpha;
  if (has_alpha) {
    try {
      if constexpr (sizeof(Sample) == 1) {
        alpha = alloc_filled_bytes(0, pixels);
      } else {
        alpha.assign(pixels, Sample{0});
      }
    } catch (const std::bad_alloc&) {
      return EncodeError(EncodeError::AllocationFailed{pixels * sizeof(Sample), width, height});
    }
  }
  int32_t* r = out.planes.planes[0].i32();
  int32_t* g = out.planes.planes[1].i32();
  int32_t* b = out.planes.planes[2].i32();
  const int32_t m = static_cast<int32_t>(largest);
  for (size_t i = 0; i < pixels; ++i) {
    const Sample* p = samples + i * channels;
    r[i] = std::min<int32_t>(p[0], m);
    g[i] = std::min<int32_t>(p[1], m);
    b[i] = std::min<int32_t>(p[2], m);
    if (has_alpha) alpha[i] = static_cast<Sample>(std::min<uint32_t>(p[3], largest));
  }
  // Snapping must come before the transform: it needs non-negative samples and the RGB maximum,
  // while Co and Cg can be negative. Alpha is not snapped.
  snap_near_lossless(out.planes, m, near_lossless);
  ycocg_r_forward(out.planes);
  if (has_alpha) {
    if constexpr (sizeof(Sample) == 1) {
      out.alpha = AlphaPlane::from_u8(std::move(alpha));
    } else {
      out.alpha = AlphaPlane::from_u16(std::move(alpha), alpha_bits);
    }
  }
  return out;
}

}  // namespace

uint32_t sample_depth_max(SampleDepth depth) {
  switch (depth) {
    case SampleDepth::Bits10:
      return 1023;
    case SampleDepth::Bits12:
      return 4095;
    case SampleDepth::Bits16:
      return 65535;
  }
  // Reached only by a value outside the enumerators, such as a bad code cast to SampleDepth.
  fatal("sample depth code must be 1, 2 or 3");
}

// Rounds each sample to the nearest multiple of 2 * step + 1, so none moves by more than `step`.
// With step 2 the grid is 5: 7 becomes 9 - 4 = 5, and 8 becomes 10 - 0 = 10. Samples must lie in
// 0..largest, since % truncates toward zero and would round negatives unevenly.
void snap_near_lossless(Image3& planes, int32_t largest, uint16_t step) {
  if (step == 0) return;
  const int32_t s = step;
  const int32_t grid = 2 * s + 1;
  for (ImagePlane& plane : planes.planes) {
    for (int32_t& v : plane.i32_span()) {
      const int32_t t = v + s;
      // The cap matters when the top multiple overshoots: 255 with step 6 (grid 13) gives 260,
      // which is cut back to 255.
      v = std::min(t - t % grid, largest);
    }
  }
}

// Reversible because each step adds or subtracts a value the decoder can recompute. R, G, B = 200,
// 100, 50 gives Co 150, t = 50 + 75 = 125, Cg -25 and Y = 125 - 13 = 112. Going back, t = 112 +
// 13, G = Cg + t, B = t - 75, R = Co + B.
void ycocg_r_forward(Image3& planes) {
  const size_t n = planes.planes[0].size();
  TROVEX_CHECK(planes.planes[1].size() == n && planes.planes[2].size() == n,
               "YCoCg-R needs three planes of one size");
  int32_t* p0 = planes.planes[0].i32();
  int32_t* p1 = planes.planes[1].i32();
  int32_t* p2 = planes.planes[2].i32();
  for (size_t i = 0; i < n; ++i) {
    // All three samples are read before any is written, as the results replace them in place.
    const int32_t r = p0[i];
    const int32_t g = p1[i];
    const int32_t b = p2[i];
    const int32_t co = r - b;
    // The shift rounds down for negatives too (-25 >> 1 is -13); an inverse using / 2 would not
    // restore odd negative values.
    const int32_t t = b + (co >> 1);
    const int32_t cg = g - t;
    p0[i] = t + (cg >> 1);
    p1[i] = co;
    p2[i] = cg;
  }
}

// Each plane has its own size, and {0, 0} is allowed, which the grey paths use for the two planes
// they leave empty.
Fallible<Image3> alloc_image3_zeroed(const std::array<std::pair<size_t, size_t>, 3>& sizes) {
  Image3 image;
  for (size_t c = 0; c < 3; ++c) {
    const auto [w, h] = sizes[c];
    size_t count = 0;
    // Counts below 2^62 keep the 4 * count byte figure below within 64 bits. U64_MAX is reported
    // when the size is beyond that.
    if (__builtin_mul_overflow(w, h, &count) || count >= (size_t{1} << 62)) {
      return EncodeError(EncodeError::AllocationFailed{U64_MAX, w, h});
    }
    std::optional<ImagePlane> plane = ImagePlane::try_new(w, h);
    if (!plane) return EncodeError(EncodeError::AllocationFailed{uint64_t{4} * count, w, h});
    image.planes[c] = std::move(*plane);  // planes made so far go with `image` on failure
  }
  return image;
}

AlphaPlane alpha_plane_u16_clamped(std::span<const uint16_t> alpha, SampleDepth depth) {
  const uint32_t m = sample_depth_max(depth);
  std::vector<uint16_t> samples(alpha.size());
  for (size_t i = 0; i < alpha.size(); ++i) {
    samples[i] = static_cast<uint16_t>(std::min<uint32_t>(alpha[i], m));
  }
  const uint8_t bits = depth == SampleDepth::Bits10 ? 10 : depth == SampleDepth::Bits12 ? 12 : 16;
  return AlphaPlane::from_u16(std::move(samples), bits);
}

std::vector<uint8_t> alloc_filled_bytes(uint8_t fill, size_t count) {
  // Parentheses are needed: braces would make a two-element vector of count and fill. A
  // std::bad_alloc passes to the caller, and rgb_planes catches it.
  return std::vector<uint8_t>(count, fill);
}

Fallible<LosslessPlanes> lossless_rgb_planes8(const uint8_t* samples, size_t length,
                                              uint64_t width, uint64_t height, bool has_alpha,
                                              float distance, uint16_t near_lossless) {
  return rgb_planes<uint8_t>(samples, length, width, height, has_alpha, 255, distance,
                             near_lossless, 8);
}

Fallible<LosslessPlanes> lossless_rgb_planes16(const uint16_t* samples, size_t length,
                                               uint64_t width, uint64_t height, bool has_alpha,
                                               SampleDepth depth, float distance,
                                               uint16_t near_lossless) {
  const uint32_t m = sample_depth_max(depth);
  // The depth is read back from the maximum, 1023 to 10 and 4095 to 12, so the alpha bits agree
  // with the clamp.
  const uint8_t bits = m == 1023 ? 10 : m == 4095 ? 12 : 16;
  return rgb_planes<uint16_t>(samples, length, width, height, has_alpha, m, distance,
                              near_lossless, bits);
}

Fallible<Image3> lossless_gray_planes8(std::span<const uint8_t> samples, uint64_t width,
                                       uint64_t height, uint16_t near_lossless) {
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // Only plane 0 gets samples; snapping loops over the empty planes without effect, and
  // ycocg_r_forward would refuse them for unequal sizes.
  Fallible<Image3> made = alloc_image3_zeroed({{{w, h}, {0, 0}, {0, 0}}});
  if (!made) return made;
  Image3& image = made.value();
  // A longer span is accepted and its tail ignored, unlike the exact match asked of colour input.
  TROVEX_CHECK(samples.size() >= image.planes[0].size(), "grey samples must cover the plane");
  int32_t* p = image.planes[0].i32();
  for (size_t i = 0; i < image.planes[0].size(); ++i) p[i] = samples[i];
  snap_near_lossless(image, 255, near_lossless);
  return made;
}

Fallible<Image3> lossless_gray_planes16(std::span<const uint16_t> samples, uint64_t width,
                                        uint64_t height, SampleDepth depth, uint16_t near_lossless) {
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const int32_t m = static_cast<int32_t>(sample_depth_max(depth));
  Fallible<Image3> made = alloc_image3_zeroed({{{w, h}, {0, 0}, {0, 0}}});
  if (!made) return made;
  Image3& image = made.value();
  TROVEX_CHECK(samples.size() >= image.planes[0].size(), "grey samples must cover the plane");
  int32_t* p = image.planes[0].i32();
  // Clamping before the snap keeps samples within 0..m, as snap_near_lossless requires.
  for (size_t i = 0; i < image.planes[0].size(); ++i) p[i] = std::min<int32_t>(samples[i], m);
  snap_near_lossless(image, m, near_lossless);
  return made;
}

}  // namespace trovex
