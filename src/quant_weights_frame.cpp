/*
 * Derives the quantisation matrix set of one frame and chooses among prebuilt sets. For colour
 * modes 1 and 2 the pixels are first measured for strongly red or blue contrast, which yields
 * three coarse channel scales. Those scales, the mode and a base set picked by distance and speed
 * tier form a key into a mutex-guarded list that keeps finished sets for the process. On a miss,
 * the luma curves of the base set are spread over three channels and turned into tables. The frame
 * cell in the settings short-cuts all of this after the first call, while the XYB path picks a
 * ready set without building one here.
 */
#include "quant_weights_frame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <vector>

#include "check.h"
#include "image.h"
#include "lossy_settings.h"

namespace trovex {

namespace {

// Rounds to a sixteenth, halves away from zero.
float q16(float v) { return std::round(16.0f * v) / 16.0f; }

// Scales of one leave the mode's fixed factors unchanged, and are what modes other than 1 and 2
// put in the cache key.
struct ChannelScales {
  float s0 = 1.0f, s1 = 1.0f, s2 = 1.0f;
};

// How much of the frame's local contrast sits in strongly red or blue
// pixels, turned into the three scales of the colour mode.
ChannelScales colour_scales(uint8_t mode, const Image3& planes) {
  const size_t w = planes.xsize(), h = planes.ysize();
  std::vector<float> row(3 * w), below(3 * w);
  double total = 0.0, red = 0.0, blue = 0.0;
  // Row 0 is converted up front. Each pass then converts only the row below and swaps the buffers,
  // so every row goes through plane_colour_row once although it takes part in two vertical
  // differences.
  if (h > 0) plane_colour_row(mode, planes, 0, row);
  for (size_t y = 0; y < h; ++y) {
    const bool has_below = y + 1 < h;
    if (has_below) plane_colour_row(mode, planes, y + 1, below);
    for (size_t x = 0; x < w; ++x) {
      const float* p = &row[3 * x];
      float e[3] = {0.0f, 0.0f, 0.0f};
      for (int c = 0; c < 3; ++c) {
        // The last column has no right neighbour and the last row none below, so these pixels
        // contribute fewer differences and no read leaves the buffers.
        if (x + 1 < w) {
          const float d = p[c] - row[3 * (x + 1) + c];
          e[c] += d * d;
        }
        if (has_below) {
          const float d = p[c] - below[3 * x + c];
          e[c] += d * d;
        }
      }
      total += double{e[0]} + double{e[1]} + double{e[2]};
      // A pixel counts as red when red exceeds 0.15 and 1.6 times the larger other channel. Only
      // its red energy is added, while total takes all three channels. No pixel can pass both
      // tests, since each channel would have to exceed the other by 1.6.
      if (p[0] > 0.15f && p[0] > 1.6f * std::max(p[1], p[2])) red += e[0];
      if (p[2] > 0.15f && p[2] > 1.6f * std::max(p[0], p[1])) blue += e[2];
    }
    std::swap(row, below);
  }
  // A flat or empty image has zero total contrast; its shares become 0 here instead of the result
  // of 0/0.
  const float r_red = total > 0.0 ? static_cast<float>(red / total) : 0.0f;
  const float r_blue = total > 0.0 ? static_cast<float>(blue / total) : 0.0f;
  const float lo = mode == 1 ? 0.3f : 0.04f, hi = mode == 1 ? 0.8f : 0.2f;
  // Linear ramp from lo to hi, held to 0..1. In mode 1 a red share of 0.55 gives (0.55 - 0.3) /
  // 0.5 = 0.5, so with no blue s0 and s2 become 1.1875 and s1 becomes 1.5.
  const float t_red = std::clamp((r_red - lo) / (hi - lo), 0.0f, 1.0f);
  const float t_blue = std::clamp((r_blue - lo) / (hi - lo), 0.0f, 1.0f);
  ChannelScales s;
  if (mode == 1) {
    // Rounding to sixteenths makes frames with similar contrast land on equal scales, and so on
    // one cached set.
    s.s0 = q16(std::max(1.0f + 0.375f * t_red, 1.0f + 0.375f * t_blue));
    s.s1 = q16(std::max(1.0f + t_red, 1.0f + 1.8125f * t_blue));
    s.s2 = q16(1.0f + 0.375f * t_red);
  } else {
    s.s0 = q16(1.0f + 0.375f * t_red);
    s.s1 = 1.0f;
    s.s2 = q16(1.0f + t_blue);
  }
  return s;
}

// Everything that decides the content of a built set. The base is compared by address, which works
// because catalogue_set returns one lasting pointer per set and index. The scales are compared by
// bit pattern.
struct FrameSetKey {
  const QuantMatrixSet* base;
  uint8_t tier_flag;
  uint8_t mode;
  ChannelScales scales;
  bool operator==(const FrameSetKey& o) const {
    return base == o.base && tier_flag == o.tier_flag && mode == o.mode &&
           std::bit_cast<uint32_t>(scales.s0) == std::bit_cast<uint32_t>(o.scales.s0) &&
           std::bit_cast<uint32_t>(scales.s1) == std::bit_cast<uint32_t>(o.scales.s1) &&
           std::bit_cast<uint32_t>(scales.s2) == std::bit_cast<uint32_t>(o.scales.s2);
  }
};

// The base contributes nothing but the luma row of its band slots. Slots are filled before any
// table is built, because the parameter records passed to build_kind_tables point into the set
// itself. The caller takes ownership of the result.
const QuantMatrixSet* build_frame_set(const QuantMatrixSet& base, const std::array<float, 3>& scale,
                                      const std::array<float, 3>& tilt) {
  auto set = std::make_unique<QuantMatrixSet>();
  QuantMatrixSet& s = *set;
  // Band slots: each from the base set's luma curve, or the format's.
  constexpr QuantKind SLOT_KIND[BAND_SLOT_COUNT] = {QuantKind::Dct,     QuantKind::Dct16x16, QuantKind::Dct32x32,
                                                    QuantKind::Dct16x8, QuantKind::Dct32x16, QuantKind::Dct4x8,
                                                    QuantKind::Dct64x32, QuantKind::Dct64x64};
  for (uint32_t slot = 0; slot < BAND_SLOT_COUNT; ++slot) {
    const DctBandParams& src = base.band_slots[slot] ? *base.band_slots[slot] : default_band_params(SLOT_KIND[slot]);
    TROVEX_CHECK(src.band_count >= 1 && src.band_count <= 16, "a band curve of 1 to 16 bands");
    const uint32_t n = static_cast<uint32_t>(src.band_count);
    // Row 1 is the luma curve; all three channels are derived from it. The tilt comes before the
    // scale in this call, and both have the same type, so a swap would compile.
    s.band_slots[slot] = interpolate_dequant_weights(tilt, scale, std::span<const float>(src.bands[1], n), n);
  }
  s.identity.present = 1;
  constexpr float IDENTITY[3] = {60.0f, 864.0f, 864.0f};
  constexpr float DCT2[6] = {960.0f, 640.0f, 320.0f, 180.0f, 140.0f, 120.0f};
  constexpr float AFV[6] = {1024.0f, 1024.0f, 50.0f, 50.0f, 50.0f, 58.0f};
  QuantExtraParams extra;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < 3; ++i) s.identity.weights[c][i] = half_round64(IDENTITY[i] * scale[c]);
    for (uint32_t i = 0; i < 6; ++i) extra.dct2_weights[c][i] = half_round64(DCT2[i] * scale[c]);
    extra.dct4x4_bands[c][0] = half_round64(392.0f * scale[c]);
    for (uint32_t i = 1; i < 4; ++i) extra.dct4x4_bands[c][i] = 0.0f;
    for (uint32_t i = 0; i < 6; ++i) extra.afv_weights[c][i] = half_round64(AFV[i] * scale[c]);
    for (uint32_t i = 6; i < 9; ++i) extra.afv_weights[c][i] = 0.0f;
  }
  // Must be stored before the kinds below are built, since they take the address of this member.
  s.extra = extra;
  // The tables sit on the heap behind owned, so the raw pointers in tables stay good when owned
  // grows.
  auto own = [&s](QuantKind k, const KindParams& p) {
    s.owned.push_back(std::make_unique<const KindTables>(build_kind_tables(k, p)));
    s.tables[static_cast<size_t>(k)] = s.owned.back().get();
  };
  auto band = [&s](BandSlot slot) {
    KindParams p;
    p.bands = &*s.band_slots[slot];
    return p;
  };
  own(QuantKind::Dct, band(SLOT_DCT));
  own(QuantKind::Identity, KindParams{nullptr, &s.identity, nullptr});
  own(QuantKind::Dct2x2, KindParams{nullptr, nullptr, &*s.extra});
  own(QuantKind::Dct16x8, band(SLOT_DCT16X8));
  own(QuantKind::Dct16x16, band(SLOT_DCT16X16));
  own(QuantKind::Dct32x32, band(SLOT_DCT32X32));
  own(QuantKind::Dct64x64, band(SLOT_DCT64X64));
  own(QuantKind::Dct64x32, band(SLOT_DCT64X32));
  own(QuantKind::Dct4x4, KindParams{nullptr, nullptr, &*s.extra});
  own(QuantKind::Dct4x8, band(SLOT_DCT4X8));
  own(QuantKind::Dct32x16, band(SLOT_DCT32X16));
  // This kind needs two sources: the 4x8 band curve as well as its own extra weights.
  own(QuantKind::Afv, KindParams{&*s.band_slots[SLOT_DCT4X8], nullptr, &*s.extra});
  return set.release();  // the cache below owns it for the run
}

}  // namespace

DctBandParams interpolate_dequant_weights(const std::array<float, 3>& tilt, const std::array<float, 3>& scale,
                                          std::span<const float> curve, uint32_t n) {
  TROVEX_CHECK(n >= 1 && n <= 16 && curve.size() >= n, "a band curve of 1 to 16 bands");
  DctBandParams out;
  out.band_count = n;
  for (uint32_t c = 0; c < 3; ++c) {
    out.bands[c][0] = half_round64(curve[0] * scale[c]);
    // Each of the n - 1 ratios gets the same factor, and their product is the tilt. With 6 bands
    // and a tilt of 0.768 the factor is about 0.9486, and five steps of it give 0.768 again. A
    // single band has no ratios; the exponent 1 avoids dividing by zero.
    const float g = std::pow(tilt[c], n > 1 ? 1.0f / static_cast<float>(n - 1) : 1.0f);
    // Curve entries after the first are encoded ratios, so they are decoded, multiplied and
    // encoded again.
    for (uint32_t k = 1; k < n; ++k) out.bands[c][k] = half_round(encode_band_ratio(band_multiplier(curve[k]) * g));
  }
  return out;
}

void plane_colour_row(uint8_t colour_mode, const Image3& planes, size_t row, std::span<float> out) {
  const size_t w = planes.xsize();
  TROVEX_CHECK(row < planes.ysize() && out.size() >= 3 * w, "index out of bounds");
  const float* p0 = planes.plane(0).row_f32(row);
  const float* p1 = planes.plane(1).row_f32(row);
  const float* p2 = planes.plane(2).row_f32(row);
  for (size_t x = 0; x < w; ++x) {
    if (colour_mode == 1) {
      // Adding 128/255 undoes the centring of Y. With Cb and Cr at zero all three outputs equal y.
      // Results are not clamped and can leave 0..1.
      const float cb = p0[x], y = p1[x] + 0.5019608f, cr = p2[x];
      out[3 * x] = y + 1.402f * cr;
      out[3 * x + 1] = y - 0.34413627f * cb - 0.71413624f * cr;
      out[3 * x + 2] = y + 1.772f * cb;
    } else {
      out[3 * x] = p0[x];
      out[3 * x + 1] = p1[x];
      out[3 * x + 2] = p2[x];
    }
  }
}

const QuantMatrixSet* build_frame_quant_params(const LossySettings& settings, const Image3& planes) {
  const uint8_t mode = settings.mode;
  // In modes other than 1 and 2 these defaults stay in force and the planes are not read.
  ChannelScales sc;
  std::array<float, 3> scale = {1.0f, 1.0f, 1.0f}, tilt = {1.0f, 1.0f, 1.0f};
  if (mode == 1 || mode == 2) {
    sc = colour_scales(mode, planes);
    if (mode == 1) {
      scale = {0.321f * sc.s0, sc.s1, 0.487f * sc.s2};
      tilt = {0.768f, 0.609f, 1.561f};
    } else {
      scale = {0.486f * sc.s0, sc.s1, 0.271f * sc.s2};
      tilt = {0.546f, 1.542f, 0.766f};
    }
  }
  // The base set.
  const float d = settings.mode_distance;
  const bool cv = settings.cv_judge_primary;
  const SpeedProfile& profile = speed_profile(settings.speed_tier);
  const bool f15 = profile.flag(SpeedFlag::RectangularTransforms);
  const QuantMatrixSet* base;
  if (f15) {
    const uint8_t variant =
        profile.flag(SpeedFlag::LayoutPasses) ? (profile.flag(SpeedFlag::PairBlockPass) ? 0 : 1) : 0;
    base = pick_quant_matrix_set(cv, variant, d);
  } else if (d < 0.3f) {
    base = pick_quant_matrix_set(cv, 0, d);
  } else if (d >= (cv ? 1.75f : 2.25f)) {
    base = catalogue_set(CatalogueSet::K, d >= 3.5f ? 1 : 0);
  } else if (d >= 1.25f) {
    base = catalogue_set(CatalogueSet::L, 4);
  } else {
    base = catalogue_set(CatalogueSet::L, 3);
  }
  // The final scale and tilt need no place in the key, because they follow from mode and sc alone.
  const FrameSetKey key{base, static_cast<uint8_t>(f15 ? 1 : 0), mode, sc};
  static std::mutex lock;
  // Owned here for the whole run (released at exit).
  static std::vector<std::pair<FrameSetKey, std::unique_ptr<const QuantMatrixSet>>> cache;
  // Held during the build too, so two threads with the same key cannot both add a set.
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [k, set] : cache) {
    if (k == key) return set.get();
  }
  const QuantMatrixSet* set = build_frame_set(*base, scale, tilt);
  cache.emplace_back(key, std::unique_ptr<const QuantMatrixSet>(set));
  return set;
}

// Once the cell is filled the planes are ignored until it is reset to null. Two threads that both
// find it null with the same settings and planes store the same pointer, because the cache keeps
// one set per key.
const QuantMatrixSet* frame_quant_params(LossySettings& settings, const Image3& planes) {
  const QuantMatrixSet* s = settings.frame_quant_set.load();
  if (s == nullptr) {
    s = build_frame_quant_params(settings, planes);
    settings.frame_quant_set.store(s);
  }
  return s;
}

const QuantMatrixSet& xyb_frame_matrix_set(SpeedTier tier, float d, const MatrixSetSwitches& switches) {
  const QuantMatrixSets sets = quant_matrix_sets(tier, switches.cv_judge_primary, d);
  const QuantMatrixSet* set = nullptr;
  if (switches.alternate) {
    set = sets.override_set;
  } else if (switches.custom && speed_profile(tier).flag(SpeedFlag::CustomQuantMatrices) && sets.low != nullptr) {
    set = sets.low;
  } else {
    set = switches.colour ? (switches.edges ? sets.ab : sets.a) : (switches.edges ? sets.b : sets.base);
  }
  TROVEX_CHECK(set != nullptr, "every band has its matrix sets");
  return *set;
}

}  // namespace trovex
