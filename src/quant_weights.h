// Quantisation weights of the lossy path: for every transform shape and
// channel, the dequantisation step of each coefficient (the inverse of its
// weight) and the weight the quantiser multiplies by.
//
// Tables are laid out as the transforms store their coefficients: the shorter
// side's 8 x blocks rows of the longer side's 8 x blocks columns (8 x 8 for
// the one-block shapes), channel-major (X, Y, B). Every value a frame signals
// goes through half precision first, so the encoder's tables are exactly the
// ones a decoder derives from the signalled parameters.
//
// The format's default tables and the encoder's preset matrix sets are built
// once per process on first use, then shared read-only; sets are never freed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace trovex {

struct BitWriter;

// ---------------------------------------------------------------------------
// Numbers

// v through IEEE half precision (nearest, ties to even), saturating at
// +-65504 with the sign kept.
float half_round(float v);
// 64 x half_round(v / 64): the rounding of every value a frame carries as a
// half-precision number scaled by 1/64.
float half_round64(float v);

// The multiplier an encoded band ratio v stands for: 1 + v when v > 0, else
// 1 / (1 - v).
float band_multiplier(float v);
// The encoded ratio of a multiplier r: r - 1 when r >= 1, else 1 - 1/r (the
// inverse of band_multiplier).
float encode_band_ratio(float r);

// ---------------------------------------------------------------------------
// Parameter records

// The band parameters of one channel in DCT band mode: the first band's
// absolute weight, then encoded ratios of each band to the one before.
struct DctBands {
  float values[16] = {};
  uint32_t count = 0;
};

// The band parameters of the three channels of one kind (at most 16 bands;
// values past band_count are 0).
struct DctBandParams {
  float bands[3][16] = {};
  uint64_t band_count = 0;

  DctBands channel(uint32_t c) const;
};

// Band records of 7 or 8 values per channel (channel-major input): the first
// value of each channel times `scale` through half_round64, the ratios
// through half_round.
DctBandParams scaled_band_params7(std::span<const float, 21> values, float scale);
DctBandParams scaled_band_params8(std::span<const float, 24> values, float scale);

// Custom identity weights (per channel: everywhere, beside the corner,
// diagonal to it).
struct IdentityQuantParams {
  uint32_t present = 0;
  float weights[3][3] = {};
};

// The parameters of the small kinds a frame signals together: the 4x4 kind's
// four band values, the 2x2 kind's six weights and the AFV kind's nine values
// (six absolute weights, then three encoded band ratios), per channel.
struct QuantExtraParams {
  float dct4x4_bands[3][4] = {};
  float dct2_weights[3][6] = {};
  float afv_weights[3][9] = {};
};

// The format's quantisation kinds in the order a frame lists them (the two
// 256-sample kinds are never built).
enum class QuantKind : uint8_t {
  Dct,
  Identity,
  Dct2x2,
  Dct4x4,
  Dct16x16,
  Dct32x32,
  Dct16x8,
  Dct32x8,
  Dct32x16,
  Dct4x8,
  Afv,
  Dct64x64,
  Dct64x32,
  Dct128x128,
  Dct128x64,
};
inline constexpr size_t QUANT_KIND_COUNT = 15;

// The kind of an encoder transform code (0-23).
QuantKind quant_kind_of_code(uint8_t code);
// Entries per channel of a kind's table.
uint32_t quant_kind_entries(QuantKind kind);

// The inputs of one kind's table; a null record means the format's defaults.
// `bands` serves the band kinds, the 4x8 kind and the 4x8 part of AFV;
// `extra` the 2x2, 4x4 and AFV kinds.
struct KindParams {
  const DctBandParams* bands = nullptr;
  const IdentityQuantParams* identity = nullptr;
  const QuantExtraParams* extra = nullptr;
};

// The dequantisation table (1 / weight, 3 x entries) of `kind`.
std::vector<float> build_kind_dequant(QuantKind kind, const KindParams& params);

// dst[i] = 1 / src[i] for 1 <= i < min(src_len, dst_len); dst[0] is left as
// it is (0 in a zeroed table: the lowest frequency travels with the DC). A
// zero length is an internal error.
void reciprocal_weights(const float* src, size_t src_len, float* dst, size_t dst_len);

// The dequantisation and weight tables of one kind, three channel rows each.
struct KindTables {
  uint32_t per_channel = 0;
  std::vector<float> dequant;
  std::vector<float> weights;

  std::span<const float> dequant_row(uint32_t c) const;
  std::span<const float> weight_row(uint32_t c) const;
};

// Builds both tables of a kind from its parameters.
KindTables build_kind_tables(QuantKind kind, const KindParams& params);

// A kind whose parameters a frame signals, with its tables.
struct QuantKindTables {
  DctBandParams params;
  KindTables tables;
};

// The encoder's own 4x8 kind (always signalled as custom): four bands per
// channel, X 1.2 times and B 0.45 times the format's first values.
const QuantKindTables& program_dct4x8_kind();

// The format's default tables of a kind, built once per run on first use
// (safe to call from any thread).
const KindTables& default_kind_tables(QuantKind kind);

// The two 128-sample kinds' tables from the format's defaults (views into
// default_kind_tables(): they are built once, in their real size).
struct LargeKindTables {
  const KindTables* dct128x128 = nullptr;
  const KindTables* dct128x64 = nullptr;
};
LargeKindTables large_kind_tables();

// The weight table of `rows` x `columns` interpolated from `bands` (row-major),
// by the format's rule: band index sqrt((x s / (C - 1))^2 + (y s / (R - 1))^2)
// with s = (bands - 1) / (sqrt 2 + 1e-6), geometric between bands.
void interpolate_band_weights(const DctBands& bands, uint32_t rows, uint32_t columns, float* out);

// The default dequantisation steps of `code` (an encoder transform code,
// 0-23) in channel c (0 X, 1 Y, 2 B): strategy_coefficient_count(code) values.
std::span<const float> default_dequant_steps(uint8_t code, uint32_t channel);

// The format's default band records of the band kinds (7 bands for 16x8 and
// 16x16, 8 for the larger ones, 6 for the 8x8 kind, 4 for 4x8).
const DctBandParams& default_band_params(QuantKind kind);

// ---------------------------------------------------------------------------
// Matrix sets

// The band-record slots of a set, in this order.
enum BandSlot : uint8_t {
  SLOT_DCT,
  SLOT_DCT16X16,
  SLOT_DCT32X32,
  SLOT_DCT16X8,
  SLOT_DCT32X16,
  SLOT_DCT4X8,
  SLOT_DCT64X32,
  SLOT_DCT64X64,
  BAND_SLOT_COUNT,
};
using BandSlots = std::array<std::optional<DctBandParams>, BAND_SLOT_COUNT>;

// The tables of every kind with the encodings a frame must signal so that a
// decoder derives the same tables. A present band slot is signalled in band
// mode (the 4x8 slot in 4x8 mode); an absent one as the format's default.
// With `extra` present the 2x2, 4x4 and AFV kinds are signalled too.
struct QuantMatrixSet {
  IdentityQuantParams identity;
  BandSlots band_slots;
  std::optional<QuantExtraParams> extra;
  // Tables by kind, up to Dct64x32; the 32x8 entry is empty (derived from
  // the 16x8 slot, compute_dequant_matrices), the 128-sample kinds are
  // always the defaults.
  std::array<const KindTables*, 13> tables{};
  // The tables this set owns (the others are the format's defaults or
  // shared with other sets).
  std::vector<std::unique_ptr<const KindTables>> owned;

  QuantMatrixSet() = default;
  QuantMatrixSet(const QuantMatrixSet&) = delete;
  QuantMatrixSet& operator=(const QuantMatrixSet&) = delete;
};

// The 32x8 kind of a set: its 8-band record resampled from the 16x8 slot (or
// the format's 16x8 defaults), and its tables. Cached per process by the
// slot's values; equal slots give the same record.
const QuantKindTables& compute_dequant_matrices(const BandSlots& slots);

// Writes a four-band record: 3 in 4 bits, then per channel the first band /
// 64 and bands 1 to 3 as half-precision values (196 bits).
void write_dct_band_params(const DctBandParams& params, BitWriter& writer);

// The weight row (entry 0 is 0) and the dequantisation row of `code` in
// channel c of a set.
std::span<const float> matrix_row_for_strategy(const QuantMatrixSet& set, uint8_t code, uint32_t c);
std::span<const float> matrix_dequant_row_for_strategy(const QuantMatrixSet& set, uint8_t code, uint32_t c);

// The switches one preset set is built from.
struct MatrixSetRecipe {
  bool alt_tuning = false;
  bool alt_luma_bands = false;
  uint8_t b_preset = 0;  // 0 none, else 1..4
  bool custom_16x8 = false;
  bool rescale_8x8 = false;
  bool b_damp = false;
  uint8_t tier16 = 2;  // 0..2
  uint8_t variant = 0;  // 0..1
};

// A new set from a recipe (the preset catalogue keeps its own, built once).
const QuantMatrixSet* build_dequant_matrix_set(const MatrixSetRecipe& recipe);

// The catalogue of preset sets. `index` is the variant (E, F, H, J, M, N),
// the high-distance switch (K), the B preset 3 or 4 (L); 0 for the others.
enum class CatalogueSet : uint8_t { A, B, C, D, E, F, G, H, I, J, K, L, M, N, O };
const QuantMatrixSet* catalogue_set(CatalogueSet set, uint8_t index = 0);

// The preset set by distance band: M[variant] from 4.3, N[variant] from 1.75
// (flag set) or 2.25, O from 1.25, I from 0.3, B below (NaN included).
const QuantMatrixSet* pick_quant_matrix_set(bool flag, uint8_t variant, float d);
// The channel-tuned preset: H[variant] for mode 0 and 4.3 <= d < 8, else
// E[variant] from 4.3, F[variant] from 2.25 (mode 0) or 1.75, G from 0.3,
// pick_quant_matrix_set below.
const QuantMatrixSet* pick_channel_quant_matrix_set(int32_t mode, uint8_t variant, float d);

// The 8x8 dequantisation table (192 entries) of the presets the XYB
// conversion averages: 1 for d >= 3.5, 2 for d >= 1.25, 3 below.
std::span<const float> preset_dct8_dequant(uint32_t variant);

// ---------------------------------------------------------------------------
// The frame's signalled matrices

// Flags of the transform families a frame uses, by the format's kind index
// where one family is one kind: 0 DCT, 1 16x16, 2 32x32, 3 16x8, 4 32x16,
// 5 4x8, 6 64x32, 7 64x64, 8 identity, 9 2x2, 10 4x4, 11 AFV, 12 32x8.
// (collect_used_strategy_kinds gives them for a frame's transform codes.)
using UsedTransformFlags = std::array<bool, 13>;

// Writes a frame's dequantisation-matrix encodings of `set` for the families
// in `used`: one bit 1 when nothing is custom, else 0 and a 3-bit mode with
// its parameters for each of the format's 17 kinds (mode 0, the default, for
// every kind that is not custom). Custom AFV tables without a custom 4x8 slot
// are an internal error.
void write_dequant_matrix_encodings(const QuantMatrixSet& set, const UsedTransformFlags& used, BitWriter& writer);

}  // namespace trovex
