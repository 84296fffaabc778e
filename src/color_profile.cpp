#include "color_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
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

// Below this many pixels the colour set costs more than it saves.
constexpr size_t MIN_PIXELS_FOR_COLOUR_SET = size_t{1} << 16;
constexpr size_t COLOURS_PER_TASK = 4096;
constexpr size_t RGB_COLOURS = size_t{1} << 24;
// The most colours converted through the set (16 bytes each at most).
constexpr uint32_t MAX_COLOUR_SET = uint32_t{1} << 22;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The set bits of a word, in registers: the baseline build has no popcount
// instruction and would call the runtime's routine for every pixel.
inline uint32_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// An RGB colour's key: the bits of R, G and B interleaved (R7 G7 B7 R6 ...
// B0), so that colours near each other, as most neighbouring pixels of a
// photo are, fall in the same or nearby words of the colour tables.
constexpr std::array<uint32_t, 256> spread_bits() {
  std::array<uint32_t, 256> spread{};
  for (uint32_t v = 0; v < 256; ++v) {
    for (uint32_t b = 0; b < 8; ++b) spread[v] |= ((v >> b) & 1u) << (3 * b);
  }
  return spread;
}
constexpr std::array<uint32_t, 256> SPREAD_BITS = spread_bits();

inline uint32_t colour_key(const uint8_t* pixel) {
  return (SPREAD_BITS[pixel[0]] << 2) | (SPREAD_BITS[pixel[1]] << 1) | SPREAD_BITS[pixel[2]];
}

// The 8-bit value whose bits are every third bit of `key` from bit 0 up.
inline uint8_t gather_bits(uint32_t key) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < 8; ++b) v |= ((key >> (3 * b)) & 1u) << b;
  return static_cast<uint8_t>(v);
}

// The distinct colours of 8-bit samples, in increasing order of their key
// (each colour is converted on its own, so the order changes no value),
// each as one pixel of the input format (alpha, which the conversion skips,
// set to 255), and after conversion their linear values.
struct ColourTable {
  bool grey = false;
  std::vector<uint8_t> colours;
  std::vector<float> linear;
  // RGB: one bit per possible colour key (pages never touched stay
  // unmapped), and for each word holding a colour the count of colours in
  // the words before it (the other words' counts are never set nor read).
  std::unique_ptr<uint64_t[], FreeDeleter> present;
  std::unique_ptr<uint32_t[]> before;

  size_t index_of(const uint8_t* pixel) const {
    if (grey) return pixel[0];
    const uint32_t key = colour_key(pixel);
    const uint64_t word = present[key >> 6];
    return before[key >> 6] + bit_count(word & ((uint64_t{1} << (key & 63)) - 1));
  }
};

// Every grey level, whether the image holds it or not.
std::optional<ColourTable> grey_colour_table(size_t spp) {
  ColourTable t;
  t.grey = true;
  t.colours.assign(256 * spp, 255);
  for (size_t v = 0; v < 256; ++v) t.colours[v * spp] = static_cast<uint8_t>(v);
  return t;
}

// The image's RGB colours; none when most pixels have a colour of their own,
// when the colours are too many, or when the table's memory is not there.
std::optional<ColourTable> rgb_colour_table(const ProfileInput& in, size_t spp) {
  constexpr size_t WORDS = RGB_COLOURS / 64;
  ColourTable t;
  t.present.reset(static_cast<uint64_t*>(std::calloc(WORDS, sizeof(uint64_t))));
  t.before.reset(new (std::nothrow) uint32_t[WORDS]);
  if (!t.present || !t.before) return std::nullopt;
  // One bit per word of `present` that holds a colour.
  std::vector<uint64_t> used_words(WORDS / 64, 0);
  const size_t pixels = in.width * in.height;
  const uint8_t* p = in.samples8.data();
  for (size_t i = 0; i < pixels; ++i, p += spp) {
    const uint32_t key = colour_key(p);
    t.present[key >> 6] |= uint64_t{1} << (key & 63);
    used_words[key >> 12] |= uint64_t{1} << ((key >> 6) & 63);
  }
  uint32_t count = 0;
  for (size_t u = 0; u < used_words.size(); ++u) {
    for (uint64_t bits = used_words[u]; bits != 0; bits &= bits - 1) {
      const size_t k = 64 * u + static_cast<size_t>(std::countr_zero(bits));
      t.before[k] = count;
      count += bit_count(t.present[k]);
    }
  }
  if (2 * size_t{count} > pixels || count > MAX_COLOUR_SET) return std::nullopt;
  t.colours.assign(size_t{count} * spp, 255);
  size_t at = 0;
  for (size_t u = 0; u < used_words.size(); ++u) {
    for (uint64_t bits = used_words[u]; bits != 0; bits &= bits - 1) {
      const size_t k = 64 * u + static_cast<size_t>(std::countr_zero(bits));
      for (uint64_t word = t.present[k]; word != 0; word &= word - 1) {
        const uint32_t key = static_cast<uint32_t>(64 * k) + static_cast<uint32_t>(std::countr_zero(word));
        t.colours[at] = gather_bits(key >> 2);
        t.colours[at + 1] = gather_bits(key >> 1);
        t.colours[at + 2] = gather_bits(key);
        at += spp;
      }
    }
  }
  return t;
}

// The named colour spaces a profile is compared with.
struct NamedPrimaries {
  uint32_t code;
  cmsCIExyYTRIPLE xy;
};
constexpr NamedPrimaries NAMED_PRIMARIES[] = {
    {1, {{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}}},
    {9, {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}}},
    {11, {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}}},
};
constexpr uint32_t NAMED_TRANSFERS[] = {13, 1, 8, 17};

// The decoding curve of a named transfer code.
std::unique_ptr<cmsToneCurve, CurveDeleter> named_curve(uint32_t transfer) {
  switch (transfer) {
    case 13: {
      const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
      return std::unique_ptr<cmsToneCurve, CurveDeleter>(cmsBuildParametricToneCurve(nullptr, 4, p));
    }
    case 1: {
      const cmsFloat64Number p[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
      return std::unique_ptr<cmsToneCurve, CurveDeleter>(cmsBuildParametricToneCurve(nullptr, 4, p));
    }
    case 8: return std::unique_ptr<cmsToneCurve, CurveDeleter>(cmsBuildGamma(nullptr, 1.0));
    default: return std::unique_ptr<cmsToneCurve, CurveDeleter>(cmsBuildGamma(nullptr, 2.6));
  }
}

// The grid the profiles are compared on: every channel at these levels,
// dense near black, where a curve's difference shows most.
constexpr double GRID_LEVELS[] = {0.0, 0.01, 0.03, 0.06, 0.1, 0.2, 0.4, 0.7, 1.0};

// CIELAB (D50) of the grid samples through one profile, made a row of the
// grid at a time as a comparison reaches them: a candidate far from the
// profile shows it within its first samples, and the rest are then never
// made. The engine converts each sample by itself, so every value is the
// one a conversion of the whole grid at once gives.
class LabGrid {
 public:
  // `samples`: the grid (grey levels, or RGB triples), outliving the grid.
  LabGrid(void* profile, bool grey, cmsUInt32Number intent, const std::vector<double>& samples)
      : lab_profile_(cmsCreateLab4Profile(nullptr)), samples_(samples), channels_(grey ? 1 : 3) {
    if (!lab_profile_) return;
    transform_.reset(cmsCreateTransform(profile, grey ? TYPE_GRAY_DBL : TYPE_RGB_DBL, lab_profile_.get(),
                                        TYPE_Lab_DBL, intent, cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE));
    if (transform_) lab_.resize(samples_.size() / channels_);
  }

  // The number of samples; none when the colour engine refuses the profile.
  size_t size() const { return lab_.size(); }

  const cmsCIELab& operator[](size_t i) {
    if (i >= made_) {
      const size_t end = std::min(lab_.size(), (i / ROW + 1) * ROW);
      cmsDoTransform(transform_.get(), &samples_[made_ * channels_], &lab_[made_],
                     static_cast<cmsUInt32Number>(end - made_));
      made_ = end;
    }
    return lab_[i];
  }

 private:
  static constexpr size_t ROW = std::size(GRID_LEVELS);
  Profile lab_profile_;
  Transform transform_;
  const std::vector<double>& samples_;
  size_t channels_;
  std::vector<cmsCIELab> lab_;
  size_t made_ = 0;
};

// The grid's samples: 65 grey levels, dense near black, or every RGB triple
// of GRID_LEVELS (blue the fastest).
std::vector<double> grid_samples(bool grey) {
  std::vector<double> in;
  if (grey) {
    for (int i = 0; i <= 64; ++i) in.push_back(i / 64.0 * (i / 64.0));
  } else {
    for (double r : GRID_LEVELS)
      for (double g : GRID_LEVELS)
        for (double b : GRID_LEVELS) in.insert(in.end(), {r, g, b});
  }
  return in;
}

}  // namespace

Fallible<Image3> linearize_with_icc_profile(std::span<const uint8_t> profile, const ProfileInput& in,
                                            ThreadPool& pool, size_t threads, WorkerScratch& scratch, Image3* into) {
  TROVEX_CHECK(in.color_channels == 1 || in.color_channels == 3, "profile input must be grey or RGB");
  TROVEX_CHECK(into == nullptr || (in.color_channels == 3 && into->xsize() == in.width && into->ysize() == in.height &&
                                   into->plane(1).size() == in.width * in.height &&
                                   into->plane(2).size() == in.width * in.height),
               "the planes brought for RGB input are of the image's size");
  const bool grey = in.color_channels == 1;
  const size_t spp = in.color_channels + (in.has_alpha ? 1 : 0);
  const size_t pixels = in.width * in.height;
  TROVEX_CHECK((in.sixteen_bit ? in.samples16.size() : in.samples8.size()) >= pixels * spp,
               "profile input must hold every sample");
  if (profile.empty()) return unusable("the profile is empty");

  // The colour engine's transform and the image's colour table (8-bit
  // samples: each distinct colour is converted once and its pixels copy the
  // result) need nothing from each other, so two workers make them at once.
  Profile source, target;
  Transform transform;
  const char* failure = nullptr;
  const auto make_transform = [&]() -> const char* {
    source.reset(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
    if (!source) return "the profile is not readable";
    const cmsColorSpaceSignature space = cmsGetColorSpace(source.get());
    if (space != (grey ? cmsSigGrayData : cmsSigRgbData)) {
      return grey ? "a grey image needs a grey profile" : "an RGB image needs an RGB profile";
    }
    target = linear_profile(grey);
    if (!target) return "the linear target profile could not be made";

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
    transform.reset(cmsCreateTransform(source.get(), in_format, target.get(), out_format,
                                       intent <= 3 ? intent : INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOCACHE | cmsFLAGS_HIGHRESPRECALC));
    if (!transform) return "the colour engine refused it";
    return nullptr;
  };
  std::optional<ColourTable> table;
  const bool wants_table = !in.sixteen_bit && (grey || pixels >= MIN_PIXELS_FOR_COLOUR_SET);
  parallel_for(pool, threads, scratch, 2, 2, [&](size_t task, WorkerScratch&) {
    if (task == 0) {
      failure = make_transform();
    } else if (wants_table) {
      table = grey ? grey_colour_table(spp) : rgb_colour_table(in, spp);
    }
  });
  if (failure != nullptr) return unusable(failure);

  Fallible<Image3> made = [&]() -> Fallible<Image3> {
    if (into != nullptr) return std::move(*into);
    if (!grey) return image3_try_new(in.width, in.height);
    std::optional<ImagePlane> p = ImagePlane::try_new(in.width, in.height);
    if (!p) {
      return EncodeError(EncodeError::AllocationFailed{4 * in.width * in.height, in.width, in.height});
    }
    return Image3(std::move(*p), ImagePlane(), ImagePlane());
  }();
  if (!made) return made;
  Image3 planes = made.take();
  if (pixels == 0) return planes;

  // Bands of whole rows, from the image size alone.
  const size_t w = in.width, h = in.height;
  const size_t rows_per_band = std::max<size_t>(1, (size_t{1} << 14) / w);
  const size_t bands = (h + rows_per_band - 1) / rows_per_band;
  const size_t out_channels = in.color_channels;
  // 8-bit samples hold few colours next to their pixels: with a table each
  // distinct colour is converted once and its pixels copy the result. The
  // engine converts every pixel on its own, so the planes are the same
  // either way.
  if (!in.sixteen_bit) {
    if (table) {
      const size_t count = table->colours.size() / spp;
      table->linear.resize(count * out_channels);
      const size_t chunks = (count + COLOURS_PER_TASK - 1) / COLOURS_PER_TASK;
      parallel_for(pool, threads, scratch, chunks, threads, [&](size_t chunk, WorkerScratch&) {
        const size_t first = chunk * COLOURS_PER_TASK, n = std::min(COLOURS_PER_TASK, count - first);
        cmsDoTransform(transform.get(), &table->colours[first * spp], &table->linear[first * out_channels],
                       static_cast<cmsUInt32Number>(n));
      });
      parallel_for(pool, threads, scratch, bands, threads, [&](size_t band, WorkerScratch&) {
        const size_t y0 = band * rows_per_band;
        const size_t y1 = std::min(h, y0 + rows_per_band);
        for (size_t y = y0; y < y1; ++y) {
          const uint8_t* src = in.samples8.data() + y * w * spp;
          float* rows[3] = {planes.plane(0).row_f32(y), grey ? nullptr : planes.plane(1).row_f32(y),
                            grey ? nullptr : planes.plane(2).row_f32(y)};
          // A pixel of its left neighbour's colour takes the same values
          // without looking its colour up again.
          const float* v = nullptr;
          uint32_t last = 0;
          for (size_t x = 0; x < w; ++x, src += spp) {
            const uint32_t colour = grey ? src[0] : (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | src[2];
            if (v == nullptr || colour != last) {
              v = &table->linear[table->index_of(src) * out_channels];
              last = colour;
            }
            for (size_t c = 0; c < out_channels; ++c) rows[c][x] = v[c];
          }
        }
      });
      return planes;
    }
  }
  auto task = [&](size_t band, WorkerScratch&) {
    const size_t y0 = band * rows_per_band;
    const size_t rows = std::min(rows_per_band, h - y0);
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

std::optional<ColorEncoding> named_color_encoding_of_profile(std::span<const uint8_t> profile, bool grey) {
  if (profile.empty()) return std::nullopt;
  Profile source(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!source || cmsGetColorSpace(source.get()) != (grey ? cmsSigGrayData : cmsSigRgbData)) return std::nullopt;
  const cmsUInt32Number header_intent = cmsGetHeaderRenderingIntent(source.get());
  const cmsUInt32Number intent = header_intent <= 3 ? header_intent : INTENT_RELATIVE_COLORIMETRIC;
  const std::vector<double> samples = grid_samples(grey);
  LabGrid reference(source.get(), grey, intent, samples);
  if (reference.size() == 0) return std::nullopt;

  // Each transfer's curve serves the candidates of every primaries.
  std::unique_ptr<cmsToneCurve, CurveDeleter> named_curves[std::size(NAMED_TRANSFERS)];
  for (size_t t = 0; t < std::size(NAMED_TRANSFERS); ++t) named_curves[t] = named_curve(NAMED_TRANSFERS[t]);

  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  std::optional<ColorEncoding> best;
  double best_difference = NAMED_PROFILE_TOLERANCE;
  for (const NamedPrimaries& primaries : NAMED_PRIMARIES) {
    if (grey && primaries.code != 1) continue;  // a grey profile has no primaries
    for (size_t t = 0; t < std::size(NAMED_TRANSFERS); ++t) {
      const uint32_t transfer = NAMED_TRANSFERS[t];
      cmsToneCurve* curve = named_curves[t].get();
      if (!curve) continue;
      cmsToneCurve* curves[3] = {curve, curve, curve};
      Profile candidate(grey ? cmsCreateGrayProfile(&d65, curve) : cmsCreateRGBProfile(&d65, &primaries.xy, curves));
      if (!candidate) continue;
      LabGrid lab(candidate.get(), grey, intent, samples);
      if (lab.size() != reference.size()) continue;
      double worst = 0.0;
      for (size_t i = 0; i < lab.size() && worst <= best_difference; ++i) {
        const double d = cmsCIE2000DeltaE(&reference[i], &lab[i], 1.0, 1.0, 1.0);
        worst = std::isnan(d) ? HUGE_VAL : std::max(worst, d);
      }
      // The first of equally close candidates stays.
      if (worst < best_difference || (!best && worst <= best_difference)) {
        best_difference = worst;
        ColorEncoding named;
        named.rendering_intent = intent;
        named.white_point = 1;
        named.transfer = transfer;
        named.primaries = primaries.code;
        best = named;
      }
    }
  }
  return best;
}

}  // namespace trovex
