#include "color_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "check.h"
#include "thread_pool.h"

namespace trovex {

namespace {

struct ProfileCloser {
  void operator()(void* p) const {
    if (p) cmsCloseProfile(p);
  }
};
struct TransformDeleter {
  void operator()(void* t) const {
    if (t) cmsDeleteTransform(t);
  }
};
struct CurveDeleter {
  void operator()(cmsToneCurve* c) const {
    if (c) cmsFreeToneCurve(c);
  }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

EncodeError unusable(const char* why) {
  return EncodeError::InvalidOption{std::string("ICC profile cannot be converted to linear light: ") + why};
}

// Linear sRGB (BT.709 primaries, D65) or linear grey.
Profile linear_profile(bool grey) {
  std::unique_ptr<cmsToneCurve, CurveDeleter> linear(cmsBuildGamma(nullptr, 1.0));
  if (!linear) return nullptr;
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  if (grey) return Profile(cmsCreateGrayProfile(&d65, linear.get()));
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {linear.get(), linear.get(), linear.get()};
  return Profile(cmsCreateRGBProfile(&d65, &primaries, curves));
}

// Converts `rows` rows of 8-bit pixels (spp samples each) from row y0 on
// into the planes. The engine converts every pixel on its own, so each
// distinct pixel (all its samples alike) is converted once and its values
// are copied to every place it occurs: the same values as converting every
// pixel, at the cost of the distinct ones (photos repeat many colours).
void convert_distinct_pixels(void* transform, const uint8_t* src, size_t spp, size_t w, size_t rows,
                             size_t out_channels, Image3& planes, size_t y0) {
  struct Work {
    std::vector<uint32_t> slots, keys, which;
    std::vector<uint8_t> distinct;
    std::vector<float> values;
  };
  thread_local Work work;
  const size_t count = w * rows;
  size_t bits = 4;
  while ((size_t{1} << bits) < 2 * count) ++bits;
  const uint32_t mask = static_cast<uint32_t>((size_t{1} << bits) - 1);
  work.slots.assign(size_t{1} << bits, 0);  // 0: empty, else distinct index + 1
  work.keys.clear();
  work.distinct.clear();
  work.which.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* px = src + i * spp;
    uint32_t key = 0;
    for (size_t k = 0; k < spp; ++k) key |= uint32_t{px[k]} << (8 * k);
    uint32_t at = (key * 0x9E3779B1u) >> (32 - bits);
    while (work.slots[at] != 0 && work.keys[work.slots[at] - 1] != key) at = (at + 1) & mask;
    if (work.slots[at] == 0) {
      work.keys.push_back(key);
      work.distinct.insert(work.distinct.end(), px, px + spp);
      work.slots[at] = static_cast<uint32_t>(work.keys.size());
    }
    work.which[i] = work.slots[at] - 1;
  }
  work.values.resize(work.keys.size() * out_channels);
  cmsDoTransform(transform, work.distinct.data(), work.values.data(), static_cast<cmsUInt32Number>(work.keys.size()));
  for (size_t c = 0; c < out_channels; ++c) {
    for (size_t y = 0; y < rows; ++y) {
      float* row = planes.plane(c).row_f32(y0 + y);
      const uint32_t* index = work.which.data() + y * w;
      for (size_t x = 0; x < w; ++x) row[x] = work.values[index[x] * out_channels + c];
    }
  }
}

}  // namespace

Fallible<Image3> linearize_with_icc_profile(std::span<const uint8_t> profile, const ProfileInput& in,
                                            ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  TROVEX_CHECK(in.color_channels == 1 || in.color_channels == 3, "profile input must be grey or RGB");
  const bool grey = in.color_channels == 1;
  const size_t spp = in.color_channels + (in.has_alpha ? 1 : 0);
  const size_t pixels = in.width * in.height;
  TROVEX_CHECK((in.sixteen_bit ? in.samples16.size() : in.samples8.size()) >= pixels * spp,
               "profile input must hold every sample");
  if (profile.empty()) return unusable("the profile is empty");

  Profile source(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!source) return unusable("the profile is not readable");
  const cmsColorSpaceSignature space = cmsGetColorSpace(source.get());
  if (space != (grey ? cmsSigGrayData : cmsSigRgbData)) {
    return unusable(grey ? "a grey image needs a grey profile" : "an RGB image needs an RGB profile");
  }
  Profile target = linear_profile(grey);
  if (!target) return unusable("the linear target profile could not be made");

  cmsUInt32Number in_format;
  if (grey) {
    in_format = in.sixteen_bit ? (in.has_alpha ? TYPE_GRAYA_16 : TYPE_GRAY_16)
                               : (in.has_alpha ? TYPE_GRAYA_8 : TYPE_GRAY_8);
  } else {
    in_format = in.sixteen_bit ? (in.has_alpha ? TYPE_RGBA_16 : TYPE_RGB_16)
                               : (in.has_alpha ? TYPE_RGBA_8 : TYPE_RGB_8);
  }
  const cmsUInt32Number out_format = grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
  const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(source.get());
  // No cache: one transform serves every band at once.
  Transform transform(cmsCreateTransform(source.get(), in_format, target.get(), out_format,
                                         intent <= 3 ? intent : INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOCACHE | cmsFLAGS_HIGHRESPRECALC));
  if (!transform) return unusable("the colour engine refused it");

  Fallible<Image3> made = grey ? [&]() -> Fallible<Image3> {
    std::optional<ImagePlane> p = ImagePlane::try_new(in.width, in.height);
    if (!p) {
      return EncodeError(EncodeError::AllocationFailed{4 * in.width * in.height, in.width, in.height});
    }
    return Image3(std::move(*p), ImagePlane(), ImagePlane());
  }()
                               : image3_try_new(in.width, in.height);
  if (!made) return made;
  Image3 planes = made.take();
  if (pixels == 0) return planes;

  // Bands of whole rows, from the image size alone.
  const size_t w = in.width, h = in.height;
  const size_t rows_per_band = std::max<size_t>(1, (size_t{1} << 15) / w);
  const size_t bands = (h + rows_per_band - 1) / rows_per_band;
  const size_t out_channels = in.color_channels;
  auto task = [&](size_t band, WorkerScratch&) {
    const size_t y0 = band * rows_per_band;
    const size_t rows = std::min(rows_per_band, h - y0);
    if (!in.sixteen_bit) {
      convert_distinct_pixels(transform.get(), in.samples8.data() + y0 * w * spp, spp, w, rows, out_channels, planes,
                              y0);
      return;
    }
    std::vector<float> out(w * out_channels);
    for (size_t y = y0; y < y0 + rows; ++y) {
      const void* src = in.sixteen_bit ? static_cast<const void*>(in.samples16.data() + y * w * spp)
                                       : static_cast<const void*>(in.samples8.data() + y * w * spp);
      cmsDoTransform(transform.get(), src, out.data(), static_cast<cmsUInt32Number>(w));
      for (size_t c = 0; c < out_channels; ++c) {
        float* row = planes.plane(c).row_f32(y);
        for (size_t x = 0; x < w; ++x) row[x] = out[x * out_channels + c];
      }
    }
  };
  parallel_for(pool, threads, scratch, bands, threads, task);
  return planes;
}

}  // namespace trovex
