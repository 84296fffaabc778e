// The dequantisation-matrix encodings a frame signals for its matrix set.
#include "bit_writer.h"
#include "check.h"
#include "dct.h"
#include "f16.h"
#include "quant_weights.h"

namespace trovex {

namespace {

// Encoding modes of one kind.
enum : uint32_t {
  MODE_DEFAULT = 0,
  MODE_IDENTITY = 1,
  MODE_DCT2 = 2,
  MODE_DCT4 = 3,
  MODE_DCT4X8 = 4,
  MODE_AFV = 5,
  MODE_DCT = 6,
};

// Two more than QUANT_KIND_COUNT: the last two have no tables here and are written as default.
constexpr uint32_t KIND_ENCODING_COUNT = 17;
constexpr float F16_SCALE = 1.0f / 64.0f;

void write_f16(BitWriter& w, float v) { w.write_bits(16, f32_to_f16(v)); }

// A band record in band form: band count minus one in 4 bits, then per
// channel the first band / 64 and the ratios.
void write_band_record(const DctBandParams& p, BitWriter& w) {
  TROVEX_CHECK(p.band_count >= 1 && p.band_count <= 16, "a signalled band record has 1 to 16 bands");
  // Storing the count minus one lets 1 to 16 fit in 4 bits. A record of 8 bands takes 4 + 3 * 8 *
  // 16 = 388 bits.
  w.write_bits(4, p.band_count - 1);
  for (uint32_t c = 0; c < 3; ++c) {
    write_f16(w, p.bands[c][0] * F16_SCALE);
    for (uint64_t k = 1; k < p.band_count; ++k) write_f16(w, p.bands[c][k]);
  }
}

DctBandParams four_band_record(const float bands[3][4]) {
  DctBandParams p;
  p.band_count = 4;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < 4; ++k) p.bands[c][k] = bands[c][k];
  }
  return p;
}

}  // namespace

void write_dequant_matrix_encodings(const QuantMatrixSet& set, const UsedTransformFlags& used, BitWriter& w) {
  const BandSlots& slots = set.band_slots;
  // The flags in `used` follow the family order of UsedTransformFlags, not the kind order, so the
  // indices below jump: flag 7 (64x64) comes before flag 6 (64x32).
  const bool extra = set.extra.has_value();
  // Which of the kinds are custom, in the format's kind order.
  const bool custom[KIND_ENCODING_COUNT] = {
      used[0] && slots[SLOT_DCT].has_value(),
      used[8] && set.identity.present == 1,
      used[9] && extra,
      used[10] && extra,
      used[1] && slots[SLOT_DCT16X16].has_value(),
      used[2] && slots[SLOT_DCT32X32].has_value(),
      used[3] && slots[SLOT_DCT16X8].has_value(),
      used[12],
      used[4] && slots[SLOT_DCT32X16].has_value(),
      used[5] && slots[SLOT_DCT4X8].has_value(),
      used[11] && extra,
      used[7] && slots[SLOT_DCT64X64].has_value(),
      used[6] && slots[SLOT_DCT64X32].has_value(),
      false,
      false,
      false,
      false,
  };
  bool any = false;
  for (bool c : custom) any = any || c;
  if (!any) {
    w.write_bits(1, 1);  // every kind at the format's defaults
    return;
  }
  w.write_bits(1, 0);
  // The band slot of the kinds in band mode, by kind index.
  constexpr int SLOT_OF_KIND[KIND_ENCODING_COUNT] = {
      SLOT_DCT, -1, -1, -1, SLOT_DCT16X16, SLOT_DCT32X32, SLOT_DCT16X8, -1, SLOT_DCT32X16, -1, -1,
      SLOT_DCT64X64, SLOT_DCT64X32, -1, -1, -1, -1};
  for (uint32_t k = 0; k < KIND_ENCODING_COUNT; ++k) {
    if (!custom[k]) {
      // Unused families also end up here, even if the set holds custom tables for them, so their
      // parameters cost no bits.
      w.write_bits(3, MODE_DEFAULT);
      continue;
    }
    switch (k) {
      case 1:
        w.write_bits(3, MODE_IDENTITY);
        for (uint32_t c = 0; c < 3; ++c) {
          // All nine values are absolute weights, so each one is divided by 64.
          for (uint32_t i = 0; i < 3; ++i) write_f16(w, set.identity.weights[c][i] * F16_SCALE);
        }
        break;
      case 2:
        w.write_bits(3, MODE_DCT2);
        for (uint32_t c = 0; c < 3; ++c) {
          for (uint32_t i = 0; i < 6; ++i) write_f16(w, set.extra->dct2_weights[c][i] * F16_SCALE);
        }
        break;
      case 3:
        w.write_bits(3, MODE_DCT4);
        // The tables are built without multipliers, so 1 is signalled for each to derive the same
        // values.
        for (uint32_t i = 0; i < 6; ++i) write_f16(w, 1.0f);  // two multipliers per channel
        write_dct_band_params(four_band_record(set.extra->dct4x4_bands), w);
        break;
      case 7:
        w.write_bits(3, MODE_DCT);
        // This kind is custom whenever it is used, even with an empty 16x8 slot, because its
        // record is resampled rather than the format's default.
        write_band_record(compute_dequant_matrices(slots).params, w);
        break;
      case 9:
        w.write_bits(3, MODE_DCT4X8);
        for (uint32_t i = 0; i < 3; ++i) write_f16(w, 1.0f);  // one multiplier per channel
        write_band_record(*slots[SLOT_DCT4X8], w);
        break;
      case 10: {
        // The AFV encoding carries its own copy of the 4x8 bands, and `custom` tests just `extra`
        // for this kind, so the slot must be verified before it is dereferenced.
        TROVEX_CHECK(slots[SLOT_DCT4X8].has_value(), "custom AFV tables come with a custom DCT4X8 table");
        w.write_bits(3, MODE_AFV);
        for (uint32_t c = 0; c < 3; ++c) {
          // The first six values are absolute weights and are divided by 64; the last three are
          // ratios and go out unscaled.
          for (uint32_t i = 0; i < 9; ++i) write_f16(w, set.extra->afv_weights[c][i] * (i < 6 ? F16_SCALE : 1.0f));
        }
        write_dct_band_params(*slots[SLOT_DCT4X8], w);
        write_dct_band_params(four_band_record(set.extra->dct4x4_bands), w);
        break;
      }
      default:
        w.write_bits(3, MODE_DCT);
        // Kinds 0, 4, 5, 6, 8, 11 and 12 arrive here. Each has a slot index in the table above and
        // is custom only if that slot is filled, which makes the dereference valid.
        write_band_record(*slots[SLOT_OF_KIND[k]], w);
        break;
    }
  }
}

}  // namespace trovex
