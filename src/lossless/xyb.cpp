/*
 * Converts three integer planes to an invertible luma and chroma form and codes the result as a
 * modular frame that is kept as a reference. The conversion allocates its own output, so it can
 * fail, and the encode step returns that error before it touches the writer. The tier is narrowed
 * first, which bounds the effort spent on such frames. A separate helper builds zero alpha planes
 * shaped after a template.
 */
#include "lossless/xyb.h"

#include "bit_writer.h"
#include "check.h"
#include "frame/modular.h"
#include "lossless/encoder.h"
#include "lossy_settings.h"

namespace trovex {

Fallible<Image3> ycocg_planes(std::span<const int32_t> first, std::span<const int32_t> second,
                              std::span<const int32_t> third, size_t width, size_t height) {
  Fallible<Image3> made = image3_try_new(width, height);
  if (!made) return made;
  Image3 out = made.take();
  const size_t n = width * height;
  if (n == 0) return out;
  TROVEX_CHECK(first.size() >= n && second.size() >= n && third.size() >= n,
               "YCoCg source planes must hold width x height samples");
  int32_t* y = out.plane(0).i32();
  int32_t* co = out.plane(1).i32();
  int32_t* cg = out.plane(2).i32();
  // Sums are formed in 64 bits and cut to their low 32, so extreme samples wrap instead of
  // overflowing a signed int: 2147483647 - (-1) becomes -2147483648. An inverse that wraps the
  // same way still recovers the input.
  auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = first[i], g = second[i], b = third[i];
    // With r = 5, g = 20, b = 10: c = -5, c >> 1 = -3 (rounded down), t = 7, k = 13, y = 13.
    // Undoing the steps backwards gives t = 13 - 6 = 7, g = 20, b = 10, r = 5.
    const int32_t c = wrap(int64_t{r} - b);
    const int32_t t = wrap(int64_t{b} + (c >> 1));
    const int32_t k = wrap(int64_t{g} - t);
    co[i] = c;
    cg[i] = k;
    y[i] = wrap(int64_t{t} + (k >> 1));
  }
  return out;
}

SpeedTier ycocg_frame_tier(SpeedTier speed) {
  if (speed < SpeedTier::Medium) return SpeedTier::Medium;
  if (speed > SpeedTier::Slow) return SpeedTier::Slow;
  return speed;
}

std::optional<EncodeError> encode_ycocg_planes_modular(std::span<const int32_t> first,
                                                       std::span<const int32_t> second,
                                                       std::span<const int32_t> third, size_t width,
                                                       size_t height, const AlphaPlane* alpha, SpeedTier speed,
                                                       LossySettings& settings, WorkerScratch& scratch,
                                                       uint32_t save_slot, BitWriter& writer, ThreadPool* pool) {
  Fallible<Image3> planes = ycocg_planes(first, second, third, width, height);
  if (!planes) return planes.error();
  encode_modular_frame(planes.value(), alpha, 14, false, 3, ycocg_frame_tier(speed), DecodingSpeed::Slow, 1,
                       false, pool != nullptr ? *pool : settings.pool, scratch,
                       ModularFrameKind::saved_reference(save_slot, width, height),
                       true, false, writer);
  return std::nullopt;
}

std::optional<AlphaPlane> alpha_plane_zeroed_like(const AlphaPlane* templ, size_t count) {
  if (templ == nullptr) return std::nullopt;
  switch (templ->kind) {
    case AlphaPlane::Kind::U8:
      return AlphaPlane::from_u8(std::vector<uint8_t>(count, 0));
    case AlphaPlane::Kind::U16:
      // Only the 16-bit kind takes its depth from the template.
      return AlphaPlane::from_u16(std::vector<uint16_t>(count, 0), templ->bit_depth);
    case AlphaPlane::Kind::I32:
      return AlphaPlane::from_i32(std::vector<int32_t>(count, 0));
  }
  return std::nullopt;
}

}  // namespace trovex
