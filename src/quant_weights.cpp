/*
 * Turns band records and fixed small-kind parameters into per-coefficient quantisation tables,
 * three channels each. A transform code selects a kind, the kind selects a shape and a weight
 * rule, and build_kind_dequant fills the weights and inverts them into steps. build_kind_tables
 * then inverts the steps back into multipliers, leaving the first entry of each channel at 0.
 * Default tables are built lazily, once per kind, and handed out as references to static storage.
 * The row lookups take a matrix set and choose between its own tables, the resampled 32x8 tables
 * and the shared 128-sample defaults.
 */
#include "quant_weights.h"

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "check.h"
#include "dct.h"
#include "f16.h"

namespace trovex {

namespace {

// The format's default parameters of the kinds in DCT band mode, per channel
// X, Y, B.
using KindBands = std::array<DctBands, 3>;  // values up to 8 used here

// The first value is an absolute weight and the rest are encoded ratios. X expands to about 3150,
// 3150, 2250, 1607.1, 1148 and 382.7: ratio 0 keeps the weight, -0.4 divides it by 1.4 and -2
// divides it by 3.
constexpr KindBands DCT8_BANDS = {{
    {{3150.0f, 0.0f, -0.4f, -0.4f, -0.4f, -2.0f}, 6},
    {{560.0f, 0.0f, -0.3f, -0.3f, -0.3f, -0.3f}, 6},
    {{512.0f, -2.0f, -1.0f, 0.0f, -1.0f, -2.0f}, 6},
}};
constexpr KindBands DCT16X16_BANDS = {{
    {{8996.873f, -1.3000778f, -0.4942453f, -0.43909377f, -0.6350102f, -0.9017726f, -1.6162099f}, 7},
    {{3191.4836f, -0.67424583f, -0.80745816f, -0.4492584f, -0.3586544f, -0.3132239f, -0.37615025f}, 7},
    {{1157.504f, -2.0531423f, -1.4f, -0.5068713f, -0.4270873f, -1.4856834f, -4.920914f}, 7},
}};
constexpr KindBands DCT32X32_BANDS = {{
    {{15718.408f, -1.025f, -0.98f, -0.9012f, -0.4f, -0.48819396f, -0.421064f, -0.27f}, 8},
    {{7305.7637f, -0.8041958f, -0.76330364f, -0.5566038f, -0.49785304f, -0.43699592f, -0.40180868f, -0.27321684f},
     8},
    {{3803.5317f, -3.0607336f, -2.041327f, -2.023565f, -0.54953897f, -0.4f, -0.4f, -0.3f}, 8},
}};
constexpr KindBands DCT16X8_BANDS = {{
    {{7240.7734f, -0.7f, -0.7f, -0.2f, -0.2f, -0.2f, -0.5f}, 7},
    {{1448.1547f, -0.5f, -0.5f, -0.5f, -0.2f, -0.2f, -0.2f}, 7},
    {{506.85413f, -1.4f, -0.2f, -0.5f, -0.5f, -1.5f, -3.6f}, 7},
}};
constexpr KindBands DCT32X8_BANDS = {{
    {{16283.249f, -1.7812846f, -1.6309059f, -1.0382179f, -0.85f, -0.7f, -0.9f, -1.2360638f}, 8},
    {{5089.1577f, -0.3200494f, -0.3536285f, -0.3034f, -0.61f, -0.5f, -0.5f, -0.6f}, 8},
    {{3397.7761f, -0.32132736f, -0.3450762f, -0.7034f, -0.9f, -1.0f, -1.0f, -1.1754606f}, 8},
}};
constexpr KindBands DCT32X16_BANDS = {{
    {{13844.971f, -0.971138f, -0.658f, -0.42026f, -0.22712f, -0.2206f, -0.226f, -0.6f}, 8},
    {{4798.964f, -0.6112531f, -0.8377079f, -0.7901486f, -0.26927274f, -0.38272768f, -0.22924222f, -0.20719099f},
     8},
    {{1807.2369f, -1.2f, -1.2f, -0.7f, -0.7f, -0.7f, -0.4f, -0.5f}, 8},
}};
// The largest kinds share their ratios and differ in the first weights.
constexpr float LARGE_RATIOS[3][7] = {
    {-1.025f, -0.78f, -0.65012f, -0.19041574f, -0.20819396f, -0.421064f, -0.32733846f},
    {-0.30419582f, -0.36330363f, -0.3566038f, -0.34430745f, -0.33699593f, -0.30180866f, -0.27321684f},
    {-1.2f, -1.2f, -0.8f, -0.7f, -0.7f, -0.4f, -0.5f},
};
constexpr float DCT64X64_FIRST[3] = {23966.166f, 8380.191f, 4493.024f};
constexpr float DCT64X32_FIRST[3] = {15358.898f, 5597.3604f, 2919.9617f};
constexpr float DCT128X128_FIRST[3] = {47932.332f, 16760.383f, 8986.048f};
constexpr float DCT128X64_FIRST[3] = {30717.797f, 11194.721f, 5839.9233f};

constexpr KindBands DCT4X8_BANDS = {{
    {{2198.0505f, -0.96269625f, -0.7619425f, -0.65511405f}, 4},
    {{764.36554f, -0.926302f, -0.967523f, -0.2784529f}, 4},
    {{527.10754f, -1.4594386f, -1.4500821f, -1.5843723f}, 4},
}};
constexpr KindBands DCT4X4_BANDS = {{
    {{2200.0f, 0.0f, 0.0f, 0.0f}, 4},
    {{392.0f, 0.0f, 0.0f, 0.0f}, 4},
    {{112.0f, -0.25f, -0.25f, -0.5f}, 4},
}};
// The two multipliers of the 4x4 kind and the one of the 4x8 kind are 1 in
// every channel, so they leave the tables as interpolated.
constexpr float IDENTITY_WEIGHTS[3][3] = {{280.0f, 3160.0f, 3160.0f}, {60.0f, 864.0f, 864.0f}, {18.0f, 200.0f, 200.0f}};
constexpr float DCT2X2_WEIGHTS[3][6] = {
    {3840.0f, 2560.0f, 1280.0f, 640.0f, 480.0f, 300.0f},
    {960.0f, 640.0f, 320.0f, 180.0f, 140.0f, 120.0f},
    {640.0f, 320.0f, 128.0f, 64.0f, 32.0f, 16.0f},
};
constexpr float AFV_VALUES[3][9] = {
    {3072.0f, 3072.0f, 256.0f, 256.0f, 256.0f, 414.0f, 0.0f, 0.0f, 0.0f},
    {1024.0f, 1024.0f, 50.0f, 50.0f, 50.0f, 58.0f, 0.0f, 0.0f, 0.0f},
    {384.0f, 384.0f, 12.0f, 12.0f, 12.0f, 22.0f, -0.25f, -0.25f, -0.25f},
};
// The frequency of each coefficient of the AFV corner (4 y + x), which
// places it on the corner's band curve; entries 0, 1, 4 and 5 are not read.
constexpr float AFV_FREQUENCIES[16] = {0.0f,      0.0f,      0.8517779f, 5.3777843f, 0.0f,      0.0f,
                                       4.734748f, 5.4492455f, 1.659827f, 4.0f,       7.275749f, 10.423227f,
                                       2.6629324f, 7.6306577f, 8.962389f, 12.971662f};

// One first weight plus seven shared ratios make the eight bands, so scaling the first weight
// scales the whole curve of that channel.
KindBands large_bands(const float first[3]) {
  KindBands b{};
  for (int c = 0; c < 3; ++c) {
    b[c].count = 8;
    b[c].values[0] = first[c];
    for (int k = 0; k < 7; ++k) b[c].values[k + 1] = LARGE_RATIOS[c][k];
  }
  return b;
}

// The record has a single band count, taken here from channel X, so the three channels of a
// KindBands must agree on theirs. Values past the count stay 0.
DctBandParams params_of(const KindBands& k) {
  DctBandParams p;
  p.band_count = k[0].count;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t i = 0; i < k[c].count; ++i) p.bands[c][i] = k[c].values[i];
  }
  return p;
}

// The absolute band weights of a band record.
std::array<float, 16> absolute_bands(const DctBands& bands) {
  std::array<float, 16> b{};
  b[0] = bands.values[0];
  // Each band is a running product: the ratio applies to the band before it, not to the first one.
  // Entries from bands.count on stay 0 and must not be read as weights.
  for (uint32_t k = 1; k < bands.count; ++k) b[k] = b[k - 1] * band_multiplier(bands.values[k]);
  return b;
}

// Weight at band position `pos` of absolute bands b (geometric between bands).
float band_weight(const std::array<float, 16>& b, uint32_t count, float pos) {
  // The clamp keeps i + 1 inside the bands: with 6 bands, position 5 gives i = 4 and a fraction of
  // 1, which yields the last band. The count must be at least 2, since count - 2 is unsigned and
  // would wrap.
  const uint32_t i = std::min(static_cast<uint32_t>(pos), count - 2);
  const float frac = pos - static_cast<float>(i);
  // Interpolation is linear in the logarithm of the weight, so halfway between 2250 and 1607.1
  // lies their geometric mean, about 1901.6. Both weights must be positive.
  return b[i] * std::pow(b[i + 1] / b[i], frac);
}

// The 8x8 weights of the 4x8 kind: row y of the 8x8 takes row y / 2 of the
// 4 x 8 interpolation.
void dct4x8_weights(const DctBands& bands, float* out) {
  float w4[32];
  interpolate_band_weights(bands, 4, 8, w4);
  for (uint32_t y = 0; y < 8; ++y) {
    // Rows 2k and 2k + 1 come out equal; row 5, for example, copies interpolated row 2.
    for (uint32_t x = 0; x < 8; ++x) out[y * 8 + x] = w4[(y / 2) * 8 + x];
  }
}

// The 8x8 weights of the 4x4 kind: each entry of the 4 x 4 interpolation
// fills a 2 x 2 cell.
void dct4x4_weights(const DctBands& bands, float* out) {
  float w4[16];
  interpolate_band_weights(bands, 4, 4, w4);
  for (uint32_t y = 0; y < 8; ++y) {
    // For y = 2 and x = 5 this reads entry 1 * 4 + 2 = 6 of the small table.
    for (uint32_t x = 0; x < 8; ++x) out[y * 8 + x] = w4[(y / 2) * 4 + x / 2];
  }
}

// Tests the outermost region first, so each later branch can assume both coordinates are below the
// previous bound. In each region the block diagonal to the corner gets the odd-numbered weight and
// the two blocks beside it share the even-numbered one: (5, 1) takes w[4], (5, 6) takes w[5].
void dct2x2_weights(const float w[6], float* out) {
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      float v;
      if (x >= 4 || y >= 4) {
        v = (x >= 4 && y >= 4) ? w[5] : w[4];
      } else if (x >= 2 || y >= 2) {
        v = (x >= 2 && y >= 2) ? w[3] : w[2];
      } else {
        v = (x == 1 && y == 1) ? w[1] : w[0];
      }
      out[y * 8 + x] = v;
    }
  }
  // The loop gave this entry w[0]. It is replaced by 1, so the later inversion gives a step of 1
  // here whatever the parameters are.
  out[0] = 1.0f;
}

// Fills the block with the general weight, then overrides the two neighbours of the corner and the
// diagonal one. The corner itself is set to 1 rather than to a parameter.
void identity_weights(const float w[3], float* out) {
  for (uint32_t i = 0; i < 64; ++i) out[i] = w[0];
  out[1] = w[1];
  out[8] = w[1];
  out[9] = w[2];
  out[0] = 1.0f;
}

// The AFV kind: the 4 x 8 table in the odd rows, the 4 x 4 table in the even
// rows' odd columns, and the corner's own coefficients in the even rows' even
// columns, with five of them fixed by the parameters.
void afv_weights(const float p[9], const DctBands& bands4x8, const DctBands& bands4x4, float* out) {
  float w48[32], w44[16];
  interpolate_band_weights(bands4x8, 4, 8, w48);
  interpolate_band_weights(bands4x4, 4, 4, w44);
  for (uint32_t k = 0; k < 4; ++k) {
    // Row k of the 4 x 8 table lands in row 2k + 1, so the four rows fill rows 1, 3, 5 and 7
    // completely.
    for (uint32_t x = 0; x < 8; ++x) out[(2 * k + 1) * 8 + x] = w48[k * 8 + x];
    for (uint32_t m = 0; m < 4; ++m) out[(2 * k) * 8 + 2 * m + 1] = w44[k * 4 + m];
  }
  // These two writes must follow the loop above, because they replace the first entry of each
  // interpolated table: w48[0] was placed at index 8 and w44[0] at index 1.
  out[8] = p[0];  // (1, 0)
  out[1] = p[1];  // (0, 1)
  std::array<float, 16> a{};
  a[0] = p[5];
  // The corner has its own four-band curve: p[5] is its first absolute weight and p[6] to p[8] are
  // encoded ratios.
  for (uint32_t k = 1; k < 4; ++k) a[k] = a[k - 1] * band_multiplier(p[5 + k]);
  // The lowest and highest frequencies that the curve is evaluated at; they map to its two ends.
  const float lo = AFV_FREQUENCIES[2], hi = AFV_FREQUENCIES[15];
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      float v;
      if (x == 0 && y == 0) {
        v = 1.0f;
      } else if (x == 0 && y == 1) {
        v = p[2];
      } else if (x == 1 && y == 0) {
        v = p[3];
      } else if (x == 1 && y == 1) {
        v = p[4];
      } else {
        // Maps lo to 0 and hi to just under 3, the last of the four bands. For x = 1, y = 2 the
        // frequency is 4, so t is about 0.779; with the default B values (22, then ratios of
        // -0.25) the weight is 22 * 0.8^0.779, about 18.49.
        const float t = 3.0f * (AFV_FREQUENCIES[4 * y + x] - lo) / (hi - lo + 1e-6f);
        v = band_weight(a, 4, t);
      }
      // Doubling both coordinates reaches the even rows' even columns, which the two interpolated
      // tables left unset. Position (x = 1, y = 2) goes to index 34.
      out[(2 * y) * 8 + 2 * x] = v;
    }
  }
}

DctBands four_bands(const float v[4]) {
  DctBands b;
  b.count = 4;
  for (int i = 0; i < 4; ++i) b.values[i] = v[i];
  return b;
}

// Dimensions as stored, with rows no greater than columns, so the 32x8 kind is 8 rows of 32.
struct KindShape {
  uint32_t rows, columns;
};

// Indexed by QuantKind, so the order must match the enum. The 4x8, 4x4, 2x2, identity and AFV
// kinds all fill a full 8 x 8 table.
constexpr std::array<KindShape, QUANT_KIND_COUNT> KIND_SHAPE = {{
    {8, 8}, {8, 8}, {8, 8}, {8, 8}, {16, 16}, {32, 32}, {8, 16}, {8, 32},
    {16, 32}, {8, 8}, {8, 8}, {64, 64}, {32, 64}, {128, 128}, {64, 128},
}};

// The kind of each encoder transform code.
constexpr std::array<QuantKind, STRATEGY_COUNT> KIND_OF_CODE = {
    QuantKind::Dct,        QuantKind::Dct16x8,   QuantKind::Dct16x8,   QuantKind::Dct16x16, QuantKind::Dct32x32,
    QuantKind::Dct4x4,     QuantKind::Dct4x8,    QuantKind::Dct4x8,    QuantKind::Dct32x16, QuantKind::Dct32x16,
    QuantKind::Afv,        QuantKind::Afv,       QuantKind::Afv,       QuantKind::Afv,      QuantKind::Dct64x64,
    QuantKind::Dct64x32,   QuantKind::Dct64x32,  QuantKind::Identity,  QuantKind::Dct2x2,   QuantKind::Dct128x128,
    QuantKind::Dct128x64,  QuantKind::Dct128x64, QuantKind::Dct32x8,   QuantKind::Dct32x8,
};

// The format's default band records by kind (empty for the kinds that are
// not in band mode).
struct DefaultBandRecords {
  // Identity, 2x2, 4x4 and AFV keep a band count of 0, which DctBandParams::channel rejects. The
  // 4x8 record is filled because build_kind_dequant uses it both for that kind and for the 4x8
  // part of AFV.
  std::array<DctBandParams, QUANT_KIND_COUNT> by_kind{};
  DefaultBandRecords() {
    by_kind[size_t(QuantKind::Dct)] = params_of(DCT8_BANDS);
    by_kind[size_t(QuantKind::Dct16x16)] = params_of(DCT16X16_BANDS);
    by_kind[size_t(QuantKind::Dct32x32)] = params_of(DCT32X32_BANDS);
    by_kind[size_t(QuantKind::Dct16x8)] = params_of(DCT16X8_BANDS);
    by_kind[size_t(QuantKind::Dct32x8)] = params_of(DCT32X8_BANDS);
    by_kind[size_t(QuantKind::Dct32x16)] = params_of(DCT32X16_BANDS);
    by_kind[size_t(QuantKind::Dct4x8)] = params_of(DCT4X8_BANDS);
    by_kind[size_t(QuantKind::Dct64x64)] = params_of(large_bands(DCT64X64_FIRST));
    by_kind[size_t(QuantKind::Dct64x32)] = params_of(large_bands(DCT64X32_FIRST));
    by_kind[size_t(QuantKind::Dct128x128)] = params_of(large_bands(DCT128X128_FIRST));
    by_kind[size_t(QuantKind::Dct128x64)] = params_of(large_bands(DCT128X64_FIRST));
  }
};

const DefaultBandRecords& default_band_records() {
  // Initialised once on first call, even with several threads calling, so references into it stay
  // valid while the program runs.
  static const DefaultBandRecords r;
  return r;
}

// The 4x8 kind counts as a non-band kind although it has a band record: its table is interpolated
// at half height and its rows doubled, not interpolated at full shape.
bool is_band_kind(QuantKind k) {
  switch (k) {
    case QuantKind::Identity:
    case QuantKind::Dct2x2:
    case QuantKind::Dct4x4:
    case QuantKind::Dct4x8:
    case QuantKind::Afv:
      return false;
    default:
      return true;
  }
}

}  // namespace

float half_round(float v) { return f16_to_f32(f32_to_f16(v)); }

// Dividing by 64 extends the representable range to 64 * 65504. For 47932.332 the quotient is
// about 748.94, where half precision steps by 0.5, so it rounds to 749 and gives 47936.
float half_round64(float v) { return 64.0f * half_round(v / 64.0f); }

// A ratio of 0.5 gives 1.5, 0 gives 1 and -2 gives 1/3. With v at or below 0 the divisor is at
// least 1, so no input of that branch divides by zero and the weights keep their sign.
float band_multiplier(float v) { return v > 0.0f ? 1.0f + v : 1.0f / (1.0f - v); }

// A multiplier of 0.5 becomes -1, and 1/1.4 becomes about -0.4. r must be positive to have a
// matching ratio.
float encode_band_ratio(float r) { return r >= 1.0f ? r - 1.0f : 1.0f - 1.0f / r; }

DctBands DctBandParams::channel(uint32_t c) const {
  // The range test runs on the 64-bit count before it is narrowed, and also keeps the copy within
  // the 16 values.
  TROVEX_CHECK(c < 3 && band_count >= 1 && band_count <= 16, "a band record of 1 to 16 bands per channel");
  DctBands b;
  b.count = static_cast<uint32_t>(band_count);
  for (uint32_t i = 0; i < b.count; ++i) b.values[i] = bands[c][i];
  return b;
}

namespace {

DctBandParams scaled_band_params(const float* values, uint32_t n, float scale) {
  DctBandParams p;
  p.band_count = n;
  for (uint32_t c = 0; c < 3; ++c) {
    // Only the first weight is scaled. The later bands are products that start from it, so the
    // whole curve of the channel scales along.
    p.bands[c][0] = half_round64(values[c * n] * scale);
    for (uint32_t k = 1; k < n; ++k) p.bands[c][k] = half_round(values[c * n + k]);
  }
  return p;
}

}  // namespace

DctBandParams scaled_band_params7(std::span<const float, 21> values, float scale) {
  return scaled_band_params(values.data(), 7, scale);
}

DctBandParams scaled_band_params8(std::span<const float, 24> values, float scale) {
  return scaled_band_params(values.data(), 8, scale);
}

QuantKind quant_kind_of_code(uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "a transform code below 24");
  return KIND_OF_CODE[code];
}

// The kind indexes the shape table directly, so it must be below QUANT_KIND_COUNT. Dct32x8 gives 8
// * 32 = 256.
uint32_t quant_kind_entries(QuantKind kind) {
  const KindShape s = KIND_SHAPE[static_cast<size_t>(kind)];
  return s.rows * s.columns;
}

const DctBandParams& default_band_params(QuantKind kind) {
  TROVEX_CHECK(static_cast<size_t>(kind) < QUANT_KIND_COUNT, "a quantisation kind");
  return default_band_records().by_kind[static_cast<size_t>(kind)];
}

std::vector<float> build_kind_dequant(QuantKind kind, const KindParams& params) {
  const size_t k = static_cast<size_t>(kind);
  TROVEX_CHECK(k < QUANT_KIND_COUNT, "a quantisation kind");
  const KindShape shape = KIND_SHAPE[k];
  const uint32_t n = shape.rows * shape.columns;
  std::vector<float> w(3 * size_t{n});
  // The 128-sample kinds use their defaults even when a custom record is passed. AFV has no
  // default record of its own and borrows the 4x8 one, so a custom record passed for AFV must also
  // be a four-band 4x8 record. For the identity, 2x2 and 4x4 kinds the reference is not read.
  const DctBandParams& bands =
      params.bands != nullptr && kind != QuantKind::Dct128x128 && kind != QuantKind::Dct128x64
          ? *params.bands
          : default_band_params(kind == QuantKind::Afv ? QuantKind::Dct4x8 : kind);
  for (uint32_t c = 0; c < 3; ++c) {
    float* out = &w[c * size_t{n}];
    const float* dct4x4 = params.extra != nullptr ? params.extra->dct4x4_bands[c] : DCT4X4_BANDS[c].values;
    switch (kind) {
      case QuantKind::Identity:
        // A record that is supplied but not marked present still falls back to the defaults.
        identity_weights(params.identity != nullptr && params.identity->present ? params.identity->weights[c]
                                                                                : IDENTITY_WEIGHTS[c],
                         out);
        break;
      case QuantKind::Dct2x2:
        dct2x2_weights(params.extra != nullptr ? params.extra->dct2_weights[c] : DCT2X2_WEIGHTS[c], out);
        break;
      case QuantKind::Dct4x4:
        dct4x4_weights(four_bands(dct4x4), out);
        break;
      case QuantKind::Dct4x8:
        TROVEX_CHECK(bands.band_count == 4, "the 4x8 kind has four bands");
        dct4x8_weights(bands.channel(c), out);
        break;
      case QuantKind::Afv:
        TROVEX_CHECK(bands.band_count == 4, "the 4x8 part of AFV has four bands");
        afv_weights(params.extra != nullptr ? params.extra->afv_weights[c] : AFV_VALUES[c], bands.channel(c),
                    four_bands(dct4x4), out);
        break;
      default:
        // The kinds that is_band_kind excludes all have a case above; this check catches a kind
        // added to that list without one.
        TROVEX_CHECK(is_band_kind(kind), "a band kind");
        interpolate_band_weights(bands.channel(c), shape.rows, shape.columns, out);
        break;
    }
  }
  // Everything above produced weights; the caller gets steps. A weight of 3150 becomes a step of
  // about 0.000317.
  for (float& v : w) v = 1.0f / v;
  return w;
}

void reciprocal_weights(const float* src, size_t src_len, float* dst, size_t dst_len) {
  TROVEX_CHECK(src_len > 0 && dst_len > 0, "reciprocal weights of an empty table");
  const size_t n = std::min(src_len, dst_len);
  for (size_t i = 1; i < n; ++i) dst[i] = 1.0f / src[i];
}

std::span<const float> KindTables::dequant_row(uint32_t c) const {
  TROVEX_CHECK(c < 3 && dequant.size() == 3 * size_t{per_channel}, "heap matrix has its declared dimensions");
  // A view into the vector: it is valid as long as this object lives and its table is not resized.
  return {dequant.data() + c * size_t{per_channel}, per_channel};
}

std::span<const float> KindTables::weight_row(uint32_t c) const {
  TROVEX_CHECK(c < 3 && weights.size() == 3 * size_t{per_channel}, "heap matrix has its declared dimensions");
  return {weights.data() + c * size_t{per_channel}, per_channel};
}

// The rows of a set's kinds by transform code, here beside the kind map and
// the tables' rows so that the rate estimates' lookups inline them.
std::span<const float> matrix_row_for_strategy(const QuantMatrixSet& set, uint8_t code, uint32_t c) {
  const QuantKind kind = quant_kind_of_code(code);
  // The set's table array has 13 entries, up to Dct64x32. The 128-sample kinds would index past
  // its end and the 32x8 entry is empty, so all three must be handled before the array is read.
  if (kind == QuantKind::Dct32x8) return compute_dequant_matrices(set.band_slots).tables.weight_row(c);
  if (kind == QuantKind::Dct128x128) return large_kind_tables().dct128x128->weight_row(c);
  if (kind == QuantKind::Dct128x64) return large_kind_tables().dct128x64->weight_row(c);
  const KindTables* t = set.tables[static_cast<size_t>(kind)];
  TROVEX_CHECK(t != nullptr, "a matrix set has every kind's tables");
  return t->weight_row(c);
}

// Follows the same selection as matrix_row_for_strategy, and the two must stay in step so that
// steps and weights come from the same tables. Entry 0 here is a real step, not 0.
std::span<const float> matrix_dequant_row_for_strategy(const QuantMatrixSet& set, uint8_t code, uint32_t c) {
  const QuantKind kind = quant_kind_of_code(code);
  if (kind == QuantKind::Dct32x8) return compute_dequant_matrices(set.band_slots).tables.dequant_row(c);
  if (kind == QuantKind::Dct128x128) return large_kind_tables().dct128x128->dequant_row(c);
  if (kind == QuantKind::Dct128x64) return large_kind_tables().dct128x64->dequant_row(c);
  const KindTables* t = set.tables[static_cast<size_t>(kind)];
  TROVEX_CHECK(t != nullptr, "a matrix set has every kind's tables");
  return t->dequant_row(c);
}

KindTables build_kind_tables(QuantKind kind, const KindParams& params) {
  KindTables t;
  t.per_channel = quant_kind_entries(kind);
  t.dequant = build_kind_dequant(kind, params);
  // The zero fill matters: reciprocal_weights skips index 0, so this is what makes the first
  // weight of each channel 0.
  t.weights.assign(t.dequant.size(), 0.0f);
  for (uint32_t c = 0; c < 3; ++c) {
    const size_t o = c * size_t{t.per_channel};
    // Called per channel so that entry 0 of every row is skipped; one call over the whole table
    // would leave just X's first weight at 0.
    reciprocal_weights(&t.dequant[o], t.per_channel, &t.weights[o], t.per_channel);
  }
  return t;
}

const QuantKindTables& program_dct4x8_kind() {
  static const QuantKindTables k = [] {
    constexpr float V[3][4] = {{41.213448f, -0.96269625f, -0.7619425f, -0.65511405f},
                               {11.943212f, -0.9263020f, -0.9675230f, -0.2784529f},
                               {3.706225f, -1.4594386f, -1.4500821f, -1.5843723f}};
    QuantKindTables q;
    q.params.band_count = 4;
    for (uint32_t c = 0; c < 3; ++c) {
      // Here the first values are stored already divided by 64. 41.213448 rounds to 41.21875 and
      // gives 2638, and dividing by 64 again when the record is written recovers that
      // half-precision value exactly.
      q.params.bands[c][0] = half_round(V[c][0]) * 64.0f;
      for (uint32_t i = 1; i < 4; ++i) q.params.bands[c][i] = half_round(V[c][i]);
    }
    KindParams p;
    // The pointer is needed just while the tables are built; they keep no reference to q.params,
    // so returning q is fine.
    p.bands = &q.params;
    q.tables = build_kind_tables(QuantKind::Dct4x8, p);
    return q;
  }();
  return k;
}

const KindTables& default_kind_tables(QuantKind kind) {
  const size_t k = static_cast<size_t>(kind);
  TROVEX_CHECK(k < QUANT_KIND_COUNT, "a quantisation kind");
  // Each kind is built by whichever thread first asks for it; most encodes
  // never touch the largest kinds, whose tables cost the most to build.
  static std::array<std::once_flag, QUANT_KIND_COUNT> once;
  static std::array<KindTables, QUANT_KIND_COUNT> tables;
  // Empty parameters select the defaults throughout. The entry is written once, so the returned
  // reference stays valid and unchanged.
  std::call_once(once[k], [&] { tables[k] = build_kind_tables(kind, {}); });
  return tables[k];
}

// Fetching either pointer builds both kinds, so the first lookup of one 128-sample kind pays for
// the two tables.
LargeKindTables large_kind_tables() {
  return {&default_kind_tables(QuantKind::Dct128x128), &default_kind_tables(QuantKind::Dct128x64)};
}

void interpolate_band_weights(const DctBands& bands, uint32_t rows, uint32_t columns, float* out) {
  TROVEX_CHECK(bands.count >= 1 && bands.count <= 16, "a band record holds 1 to 16 bands");
  const std::array<float, 16> b = absolute_bands(bands);
  // Places the far corner, at distance sqrt 2, just below the last band. In the 8 x 8 table with 6
  // bands the scale is about 3.5355, so x = 7, y = 0 lies between bands 3 and 4 and gets about
  // 1342 for X by default.
  const float scale = static_cast<float>(bands.count - 1) / (std::sqrt(2.0f) + 1e-6f);
  // A square table is symmetric (the distance's two squares add the same
  // either way round): the lower triangle copies the upper one instead of
  // taking a power per entry again.
  const bool square = rows == columns;
  for (uint32_t y = 0; y < rows; ++y) {
    const float dy = rows > 1 ? static_cast<float>(y) / static_cast<float>(rows - 1) : 0.0f;
    for (uint32_t x = 0; x < columns; ++x) {
      if (square && x < y) {
        // Row x is above row y and already complete, so the mirrored entry is available. This
        // relies on rows being filled from top to bottom.
        out[y * columns + x] = out[x * columns + y];
        continue;
      }
      const float dx = columns > 1 ? static_cast<float>(x) / static_cast<float>(columns - 1) : 0.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      // A single band gives a flat table and must bypass band_weight, which needs two bands to
      // interpolate between.
      out[y * columns + x] = bands.count == 1 ? b[0] : band_weight(b, bands.count, d * scale);
    }
  }
}

std::span<const float> default_dequant_steps(uint8_t code, uint32_t channel) {
  TROVEX_CHECK(code < STRATEGY_COUNT && channel < 3, "a transform code below 24 and a channel below 3");
  const KindTables& t = default_kind_tables(KIND_OF_CODE[code]);
  // Ties the kind's shape to the transform's own coefficient count, so the row has one step for
  // each coefficient.
  TROVEX_CHECK(t.per_channel == strategy_coefficient_count(code), "a kind's table covers its shape");
  return t.dequant_row(channel);
}

}  // namespace trovex
