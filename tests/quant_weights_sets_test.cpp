// Matrix sets: the half-precision discipline, the kind builders' layouts,
// the cached 32x8 kind, the preset catalogue and its distance bands, the
// frame's own set, and the encodings read back by an independent reader.
// That decoders derive the same tables from the encodings is proven by the
// frame tests that djxl decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "dct.h"
#include "encoder_options.h"
#include "entropy_reader.h"
#include "frame/ac_entropy.h"
#include "image.h"
#include "lossy_settings.h"
#include "quant_weights.h"
#include "quant_weights_frame.h"

namespace trovex {
namespace {

// IEEE binary16 to float, written here from the format of the numbers.
float half_bits_to_float(uint64_t h) {
  const int sign = (h >> 15) & 1, exp = (h >> 10) & 31;
  const int mant = h & 1023;
  const float v = exp == 0 ? std::ldexp(static_cast<float>(mant), -24)
                           : std::ldexp(static_cast<float>(mant + 1024), exp - 25);
  return sign ? -v : v;
}

TEST(QuantNumbers, HalfPrecisionRoundingAndBandRatios) {
  struct Case {
    float in, half, half64;
  };
  const Case cases[] = {
      {3150.0f, 3150.0f, 3150.0f},
      {2637.66f, 2638.0f, 2638.0f},       // 41.213... / 64 in half precision is 41.21875 / 64
      {41.213448f, 41.21875f, 41.21875f},
      {-0.7f, -0.7001953125f, -0.7001953125f},
      {1.0e6f, 65504.0f, 999936.0f},       // saturates; / 64 stays in range (15624 x 64)
      {-1.0e6f, -65504.0f, -999936.0f},
      {1.0e7f, 65504.0f, 64.0f * 65504.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(half_round(c.in), c.half);
    EXPECT_EQ(half_round64(c.in), c.half64);
  }
  for (float v : {0.0f, -0.4f, 0.5f, -3.6f, 2.0f}) {
    EXPECT_NEAR(encode_band_ratio(band_multiplier(v)), v, 1e-6f) << v;
  }
}

TEST(QuantKinds, WeightTablesAreZeroAtEntryZeroAndReciprocalElsewhere) {
  std::vector<const KindTables*> tables;
  for (size_t k = 0; k < QUANT_KIND_COUNT; ++k) tables.push_back(&default_kind_tables(static_cast<QuantKind>(k)));
  tables.push_back(&program_dct4x8_kind().tables);
  tables.push_back(&compute_dequant_matrices(BandSlots{}).tables);
  for (const KindTables* t : tables) {
    ASSERT_EQ(t->weights.size(), 3 * size_t{t->per_channel});
    for (uint32_t c = 0; c < 3; ++c) {
      const std::span<const float> w = t->weight_row(c), d = t->dequant_row(c);
      EXPECT_EQ(w[0], 0.0f);
      for (size_t i = 1; i < w.size(); ++i) ASSERT_EQ(w[i], 1.0f / d[i]) << t->per_channel << " " << c << " " << i;
    }
  }
  float src[4] = {1.0f, 2.0f, 4.0f, 8.0f}, dst[3] = {7.0f, 0.0f, 0.0f};
  reciprocal_weights(src, 4, dst, 3);  // min(4, 3) - 1 entries from index 1; index 0 untouched
  EXPECT_EQ(dst[0], 7.0f);
  EXPECT_EQ(dst[1], 0.5f);
  EXPECT_EQ(dst[2], 0.25f);
  EXPECT_THROW(reciprocal_weights(src, 0, dst, 3), InternalError);
}

TEST(QuantKinds, TheEncodersFourByEightKind) {
  const QuantKindTables& k = program_dct4x8_kind();
  EXPECT_EQ(k.params.band_count, 4u);
  EXPECT_EQ(k.params.bands[0][0], 2638.0f);            // 41.213448 through half precision, x 64
  EXPECT_EQ(k.params.bands[1][0], half_round64(764.36554f));
  EXPECT_EQ(k.params.bands[2][1], half_round(-1.4594386f));
  for (uint32_t c = 0; c < 3; ++c) {
    const std::span<const float> d = k.tables.dequant_row(c);
    EXPECT_EQ(d[0], 1.0f / k.params.bands[c][0]);
    for (uint32_t y = 0; y < 8; y += 2) {
      for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(d[y * 8 + x], d[(y + 1) * 8 + x]);
    }
  }
  // The format's default 8x8 kind: 1/3150 and 1/560 first.
  EXPECT_FLOAT_EQ(default_kind_tables(QuantKind::Dct).dequant_row(0)[0], 1.0f / 3150.0f);
  EXPECT_FLOAT_EQ(default_kind_tables(QuantKind::Dct).dequant_row(1)[0], 1.0f / 560.0f);
}

TEST(QuantKinds, ScaledBandRecordsRoundEveryValue) {
  std::array<float, 21> v{};
  for (size_t i = 0; i < 21; ++i) v[i] = i % 7 == 0 ? 1000.3f + static_cast<float>(i) : -0.3f - 0.01f * i;
  const DctBandParams p = scaled_band_params7(v, 0.78f);
  EXPECT_EQ(p.band_count, 7u);
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(p.bands[c][0], half_round64(v[c * 7] * 0.78f));
    for (uint32_t k = 1; k < 7; ++k) EXPECT_EQ(p.bands[c][k], half_round(v[c * 7 + k]));
    for (uint32_t k = 7; k < 16; ++k) EXPECT_EQ(p.bands[c][k], 0.0f);
  }
}

TEST(DequantCache, TheThirtyTwoByEightKindIsDerivedAndShared) {
  const QuantMatrixSet& b = *catalogue_set(CatalogueSet::B);
  const QuantMatrixSet& i = *catalogue_set(CatalogueSet::I);
  const QuantMatrixSet& c = *catalogue_set(CatalogueSet::C);
  const QuantMatrixSet& d = *catalogue_set(CatalogueSet::D);
  // Without a 16x8 slot: one entry; equal 16x8 slots: one entry.
  EXPECT_EQ(&compute_dequant_matrices(b.band_slots), &compute_dequant_matrices(i.band_slots));
  EXPECT_EQ(matrix_row_for_strategy(c, 22, 1).data(), matrix_row_for_strategy(d, 23, 1).data());
  EXPECT_NE(&compute_dequant_matrices(b.band_slots), &compute_dequant_matrices(c.band_slots));
  const QuantKindTables& k = compute_dequant_matrices(b.band_slots);
  EXPECT_EQ(k.params.band_count, 8u);
  EXPECT_EQ(k.params.bands[0][0], half_round64(7240.7734f * 1.4142135f));
  for (uint32_t ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(k.tables.dequant_row(ch).size(), 256u);
    EXPECT_FLOAT_EQ(k.tables.dequant_row(ch)[0], 1.0f / k.params.bands[ch][0]);
    EXPECT_EQ(k.tables.weight_row(ch)[0], 0.0f);
  }
}

TEST(MatrixSets, CatalogueSlots) {
  // Slot 5 (the encoder's 4x8 kind) in every set, slots 6 and 7 in none.
  const std::pair<CatalogueSet, std::vector<uint8_t>> all[] = {
      {CatalogueSet::A, {0}},    {CatalogueSet::B, {0}},    {CatalogueSet::C, {0}}, {CatalogueSet::D, {0}},
      {CatalogueSet::E, {0, 1}}, {CatalogueSet::F, {0, 1}}, {CatalogueSet::G, {0}}, {CatalogueSet::H, {0, 1}},
      {CatalogueSet::I, {0}},    {CatalogueSet::J, {0, 1}}, {CatalogueSet::K, {0, 1}}, {CatalogueSet::L, {3, 4}},
      {CatalogueSet::M, {0, 1}}, {CatalogueSet::N, {0, 1}}, {CatalogueSet::O, {0}}};
  for (const auto& [set, indices] : all) {
    for (uint8_t index : indices) {
      const QuantMatrixSet& s = *catalogue_set(set, index);
      SCOPED_TRACE(int(set) * 10 + index);
      EXPECT_TRUE(s.band_slots[SLOT_DCT4X8].has_value());
      EXPECT_FALSE(s.band_slots[SLOT_DCT64X32].has_value() || s.band_slots[SLOT_DCT64X64].has_value());
      EXPECT_FALSE(s.extra.has_value());
      EXPECT_EQ(catalogue_set(set, index), &s);  // built once
      for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
        for (uint32_t c = 0; c < 3; ++c) {
          ASSERT_EQ(matrix_row_for_strategy(s, code, c).size(), strategy_coefficient_count(code)) << int(code);
        }
      }
    }
  }
  // B: no 8x8 slot, no identity record; A: both, with the rescaled values.
  const QuantMatrixSet& b = *catalogue_set(CatalogueSet::B);
  EXPECT_FALSE(b.band_slots[SLOT_DCT].has_value());
  EXPECT_EQ(b.identity.present, 0u);
  const QuantMatrixSet& a = *catalogue_set(CatalogueSet::A);
  ASSERT_TRUE(a.band_slots[SLOT_DCT].has_value());
  EXPECT_EQ(a.identity.present, 1u);
  EXPECT_EQ(a.identity.weights[2][0], 22.5f);
  EXPECT_EQ(a.band_slots[SLOT_DCT]->bands[0][0], half_round64(3150.0f * 1.56f));
  EXPECT_EQ(a.band_slots[SLOT_DCT]->bands[2][1], -1.5f);  // preset 1's B curve
  EXPECT_FLOAT_EQ(matrix_dequant_row_for_strategy(a, 0, 0)[0], 1.0f / half_round64(3150.0f * 1.56f));
  EXPECT_THROW(catalogue_set(CatalogueSet::L, 1), InternalError);
  // The presets the XYB conversion averages.
  EXPECT_FLOAT_EQ(preset_dct8_dequant(3)[128], 1.0f / 512.0f);
  EXPECT_NE(preset_dct8_dequant(1)[64 + 63], preset_dct8_dequant(2)[64 + 63]);  // the alternative Y curve
}

TEST(MatrixSets, PickersDistanceBands) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    bool flag;
    uint8_t variant;
    float d;
    CatalogueSet set;
    uint8_t index;
  };
  const Case picks[] = {
      {false, 0, 2.0f, CatalogueSet::O, 0}, {true, 0, 2.0f, CatalogueSet::N, 0}, {false, 0, 4.3f, CatalogueSet::M, 0},
      {false, 1, 9.0f, CatalogueSet::M, 1}, {false, 1, 2.25f, CatalogueSet::N, 1}, {false, 0, 1.25f, CatalogueSet::O, 0},
      {false, 0, 0.3f, CatalogueSet::I, 0}, {false, 0, 0.29f, CatalogueSet::B, 0}, {true, 0, nan, CatalogueSet::B, 0},
  };
  for (const Case& c : picks) {
    EXPECT_EQ(pick_quant_matrix_set(c.flag, c.variant, c.d), catalogue_set(c.set, c.index)) << c.flag << " " << c.d;
  }
  struct ChannelCase {
    int32_t mode;
    uint8_t variant;
    float d;
    CatalogueSet set;
    uint8_t index;
  };
  const ChannelCase channel[] = {
      {0, 1, 5.0f, CatalogueSet::H, 1}, {1, 1, 5.0f, CatalogueSet::E, 1}, {0, 1, 8.0f, CatalogueSet::E, 1},
      {0, 0, 2.25f, CatalogueSet::F, 0}, {0, 0, 2.0f, CatalogueSet::G, 0}, {1, 0, 1.75f, CatalogueSet::F, 0},
      {0, 0, 0.3f, CatalogueSet::G, 0}, {1, 0, 0.2f, CatalogueSet::B, 0},
  };
  for (const ChannelCase& c : channel) {
    EXPECT_EQ(pick_channel_quant_matrix_set(c.mode, c.variant, c.d), catalogue_set(c.set, c.index))
        << c.mode << " " << c.d;
  }
}

// ---------------------------------------------------------------------------
// Encodings

// What a reader takes from a frame's matrix encodings: per kind its mode and
// the values in their order (scaled back where the writer scaled them).
struct ReadKind {
  uint32_t mode = 0;
  std::vector<float> values;
};

void read_band_record(entropy_reader::BitReader& r, std::vector<float>& out) {
  const uint32_t n = static_cast<uint32_t>(r.read(4)) + 1;
  out.push_back(static_cast<float>(n));
  for (int c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < n; ++k) out.push_back(half_bits_to_float(r.read(16)) * (k == 0 ? 64.0f : 1.0f));
  }
}

std::vector<ReadKind> read_encodings(std::vector<uint8_t> bytes, uint64_t& bits) {
  entropy_reader::BitReader r(std::move(bytes));
  std::vector<ReadKind> kinds;
  if (r.read(1) == 1) {
    bits = r.position();
    return kinds;
  }
  for (int k = 0; k < 17; ++k) {
    ReadKind rk;
    rk.mode = static_cast<uint32_t>(r.read(3));
    auto f16s = [&](int n, float scale) {
      for (int i = 0; i < n; ++i) rk.values.push_back(half_bits_to_float(r.read(16)) * scale);
    };
    switch (rk.mode) {
      case 0: break;
      case 1: f16s(9, 64.0f); break;
      case 2: f16s(18, 64.0f); break;
      case 3: f16s(6, 1.0f); read_band_record(r, rk.values); break;
      case 4: f16s(3, 1.0f); read_band_record(r, rk.values); break;
      case 5:
        for (int c = 0; c < 3; ++c) {
          f16s(6, 64.0f);
          f16s(3, 1.0f);
        }
        read_band_record(r, rk.values);
        read_band_record(r, rk.values);
        break;
      case 6: read_band_record(r, rk.values); break;
      default: ADD_FAILURE() << "mode " << rk.mode;
    }
    kinds.push_back(rk);
  }
  bits = r.position();
  return kinds;
}

std::vector<float> record_values(const DctBandParams& p) {
  std::vector<float> v{static_cast<float>(p.band_count)};
  for (int c = 0; c < 3; ++c) {
    for (uint64_t k = 0; k < p.band_count; ++k) v.push_back(p.bands[c][k]);
  }
  return v;
}

std::vector<ReadKind> encode_and_read(const QuantMatrixSet& set, std::vector<uint8_t> codes, uint64_t& bits) {
  BitWriter w;
  write_dequant_matrix_encodings(set, collect_used_strategy_kinds(codes), w);
  const uint64_t written = w.total;
  w.zero_pad_to_byte();
  std::vector<ReadKind> kinds = read_encodings(w.take_bytes(), bits);
  EXPECT_EQ(bits, written);
  return kinds;
}

TEST(MatrixEncodings, OnlyUsedCustomKindsAreSignalled) {
  uint64_t bits = 0;
  // Set B with only 8x8 transforms: nothing custom, one bit.
  EXPECT_TRUE(encode_and_read(*catalogue_set(CatalogueSet::B), {0, 0, 17}, bits).empty());
  EXPECT_EQ(bits, 1u);
  // Set B with a 4x8 transform: the bit 0, sixteen default modes and the 4x8
  // kind: mode, three multipliers of 1, band count, 3 x 4 bands.
  const QuantMatrixSet& b = *catalogue_set(CatalogueSet::B);
  std::vector<ReadKind> kinds = encode_and_read(b, {0, 7}, bits);
  EXPECT_EQ(bits, 1u + 16 * 3 + (3 + 3 * 16 + 4 + 12 * 16));
  ASSERT_EQ(kinds.size(), 17u);
  for (int k = 0; k < 17; ++k) EXPECT_EQ(kinds[k].mode, k == 9 ? 4u : 0u) << k;
  std::vector<float> expect4x8 = {1.0f, 1.0f, 1.0f};
  for (float v : record_values(*b.band_slots[SLOT_DCT4X8])) expect4x8.push_back(v);
  EXPECT_EQ(kinds[9].values, expect4x8);
  // The 32x8 kind is custom whenever it is used, with the derived record.
  kinds = encode_and_read(b, {22}, bits);
  ASSERT_EQ(kinds.size(), 17u);
  EXPECT_EQ(kinds[7].mode, 6u);
  EXPECT_EQ(kinds[7].values, record_values(compute_dequant_matrices(b.band_slots).params));
  // Set A with 8x8, identity and 4x8 used: exactly those three.
  const QuantMatrixSet& a = *catalogue_set(CatalogueSet::A);
  kinds = encode_and_read(a, {0, 17, 6, 19}, bits);
  ASSERT_EQ(kinds.size(), 17u);
  for (int k = 0; k < 17; ++k) EXPECT_EQ(kinds[k].mode, k == 0 ? 6u : k == 1 ? 1u : k == 9 ? 4u : 0u) << k;
  EXPECT_EQ(kinds[0].values, record_values(*a.band_slots[SLOT_DCT]));
  const std::vector<float> identity(&a.identity.weights[0][0], &a.identity.weights[0][0] + 9);
  EXPECT_EQ(kinds[1].values, identity);
}

TEST(MatrixEncodings, TheFramesOwnSetSignalsEveryUsedKind) {
  std::unique_ptr<LossySettings> s = build_lossy_settings(encoder_options_default(), 64, 1.0f);
  apply_mode_tuning(*s, 0, 1.0f);
  const Image3 planes = image3_new(8, 8);
  const QuantMatrixSet& f = *frame_quant_params(*s, planes);
  std::vector<uint8_t> all_codes;
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) all_codes.push_back(code);
  uint64_t bits = 0;
  const std::vector<ReadKind> kinds = encode_and_read(f, all_codes, bits);
  ASSERT_EQ(kinds.size(), 17u);
  const uint32_t modes[17] = {6, 1, 2, 3, 6, 6, 6, 6, 6, 4, 5, 6, 6, 0, 0, 0, 0};
  for (int k = 0; k < 17; ++k) EXPECT_EQ(kinds[k].mode, modes[k]) << k;
  // AFV: nine values per channel, the 4x8 slot's bands, the 4x4 bands.
  std::vector<float> afv;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 9; ++i) afv.push_back(f.extra->afv_weights[c][i]);
  }
  for (float v : record_values(*f.band_slots[SLOT_DCT4X8])) afv.push_back(v);
  DctBandParams four;
  four.band_count = 4;
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 4; ++k) four.bands[c][k] = f.extra->dct4x4_bands[c][k];
  }
  for (float v : record_values(four)) afv.push_back(v);
  EXPECT_EQ(kinds[10].values, afv);
  drop_lossy_settings(s);

  // Custom AFV without a custom 4x8 slot cannot be signalled.
  QuantMatrixSet broken;
  broken.extra = QuantExtraParams{};
  BitWriter w;
  EXPECT_THROW(write_dequant_matrix_encodings(broken, collect_used_strategy_kinds(std::vector<uint8_t>{10}), w),
               InternalError);
}

TEST(MatrixEncodings, FourBandRecordsTake196Bits) {
  BitWriter w;
  write_dct_band_params(program_dct4x8_kind().params, w);
  EXPECT_EQ(w.total, 196u);
  w.zero_pad_to_byte();
  entropy_reader::BitReader r(w.take_bytes());
  std::vector<float> v;
  read_band_record(r, v);
  EXPECT_EQ(v, record_values(program_dct4x8_kind().params));
}

// ---------------------------------------------------------------------------
// The frame's own set

Image3 planes_of(uint64_t w, uint64_t h, const std::function<std::array<float, 3>(uint64_t, uint64_t)>& f) {
  Image3 p = image3_new(w, h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const auto v = f(x, y);
      for (size_t c = 0; c < 3; ++c) p.plane(c).f32()[y * w + x] = v[c];
    }
  }
  return p;
}

TEST(FrameQuantParams, ScalesFollowTheColourModeAndTheRedAndBlueContrast) {
  std::unique_ptr<LossySettings> s = build_lossy_settings(encoder_options_default(), 64, 1.0f);
  // Mode 0: every channel carries the base set's luma curve; equal keys
  // share one set, and the frame cell keeps it until the mode is set again.
  apply_mode_tuning(*s, 0, 1.0f);
  const Image3 flat = image3_new(16, 16);
  const QuantMatrixSet* f0 = frame_quant_params(*s, flat);
  EXPECT_EQ(build_frame_quant_params(*s, flat), f0);
  for (uint32_t slot = 0; slot < BAND_SLOT_COUNT; ++slot) {
    ASSERT_TRUE(f0->band_slots[slot].has_value());
    const DctBandParams& p = *f0->band_slots[slot];
    for (uint64_t k = 0; k < p.band_count; ++k) {
      EXPECT_EQ(p.bands[0][k], p.bands[1][k]);
      EXPECT_EQ(p.bands[2][k], p.bands[1][k]);
    }
  }
  EXPECT_EQ(f0->identity.weights[0][0], 60.0f);
  apply_mode_tuning(*s, 0, 1.0f);
  EXPECT_EQ(s->frame_quant_set.load(), nullptr);

  struct Case {
    const char* name;
    uint8_t mode;
    std::function<std::array<float, 3>(uint64_t, uint64_t)> pixel;
    std::array<float, 3> scale;
  };
  // Mode 1 planes are Cb, Y - 0.5019608, Cr. A red picture whose green stays
  // level carries nearly all its contrast in red: tR = 1, s = (1.375, 2, 1.375).
  const auto red_ycc = [](uint64_t x, uint64_t y) {
    const float t = 0.05f * std::sin(0.9f * x + 0.4f * y);
    return std::array<float, 3>{0.0f, 0.3f + 0.71413624f * t - 0.5019608f, 0.3f + t};
  };
  const auto red_rgb = [](uint64_t x, uint64_t y) {
    return std::array<float, 3>{0.6f + 0.2f * std::sin(0.9f * x + 0.4f * y), 0.1f, 0.1f};
  };
  const Case cases[] = {
      {"uniform ycc", 1, [](uint64_t, uint64_t) { return std::array<float, 3>{0.0f, 0.0f, 0.0f}; },
       {0.321f, 1.0f, 0.487f}},
      {"red ycc", 1, red_ycc, {0.321f * 1.375f, 2.0f, 0.487f * 1.375f}},
      {"red rgb", 2, red_rgb, {0.486f * 1.375f, 1.0f, 0.271f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply_mode_tuning(*s, c.mode, 1.0f);
    const QuantMatrixSet& f = *frame_quant_params(*s, planes_of(24, 20, c.pixel));
    for (uint32_t ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(f.identity.weights[ch][0], half_round64(60.0f * c.scale[ch]));
      EXPECT_EQ(f.extra->dct4x4_bands[ch][0], half_round64(392.0f * c.scale[ch]));
    }
  }
  drop_lossy_settings(s);
}

TEST(FrameQuantParams, NeutralTiltAndScaleReproduceTheCurve) {
  const float curve[6] = {560.0f, 0.0f, -0.3f, -0.3f, -0.3f, 0.25f};
  const DctBandParams p = interpolate_dequant_weights({1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, curve, 6);
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < 6; ++k) EXPECT_NEAR(p.bands[c][k], half_round(curve[k]), 1e-3f) << k;
  }
  // A tilt of 4 over 5 ratios moves the last band 4 times relative to the first.
  const DctBandParams t = interpolate_dequant_weights({4.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 1.0f}, curve, 6);
  float last_t = t.bands[0][0], last_c = curve[0];
  for (uint32_t k = 1; k < 6; ++k) {
    last_t *= band_multiplier(t.bands[0][k]);
    last_c *= band_multiplier(curve[k]);
  }
  EXPECT_EQ(t.bands[0][0], 1120.0f);
  EXPECT_NEAR(last_t / t.bands[0][0], 4.0f * last_c / curve[0], 0.01f);
}

}  // namespace
}  // namespace trovex

namespace trovex {
namespace {

// The plain XYB encode quantises with the tier's base set of its distance
// band (no frame set, every matrix switch clear).
TEST(MatrixSets, ThePlainXybFrameTakesTheBaseSetOfItsTierAndDistance) {
  struct Case {
    SpeedTier tier;
    float d;
    CatalogueSet set;
    uint8_t index;
  };
  const Case cases[] = {
      {SpeedTier::Fast, 0.2f, CatalogueSet::B, 0},   {SpeedTier::Fast, 1.0f, CatalogueSet::L, 3},
      {SpeedTier::Fast, 1.25f, CatalogueSet::L, 4},  {SpeedTier::Fast, 2.0f, CatalogueSet::L, 4},
      {SpeedTier::Fast, 2.25f, CatalogueSet::K, 0},  {SpeedTier::Medium, 3.5f, CatalogueSet::K, 1},
      {SpeedTier::MediumSlow, 2.0f, CatalogueSet::O, 0}, {SpeedTier::Slow, 0.5f, CatalogueSet::I, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(&xyb_frame_matrix_set(c.tier, c.d, MatrixSetSwitches{}), catalogue_set(c.set, c.index))
        << speed_tier_name(c.tier) << " d=" << c.d;
  }
}

// A frame's set is one of those the encode's settings of the same tier,
// distance and judge hold: the alternate switch takes the override set, the
// custom switch the low-distance set where the tier has custom tables and
// the band has one, else the (colour, edges) pair picks among the four.
TEST(MatrixSets, TheFrameSetIsTheOneTheSettingsChoose) {
  for (const SpeedTier tier : {SpeedTier::Fast, SpeedTier::MediumSlow, SpeedTier::Slow, SpeedTier::ExtraSlow}) {
    for (const float d : {0.1f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 5.0f, 9.0f}) {
      for (const bool cv : {false, true}) {
        EncoderOptions options = encoder_options_default();
        options.speed_tier = tier;
        options.num_threads = 1;
        options.cv_judge_primary = cv;
        std::unique_ptr<LossySettings> s = build_lossy_settings(options, 1, d);
        for (uint32_t bits = 0; bits < 16; ++bits) {
          const MatrixSetSwitches sw{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, cv};
          const QuantMatrixSet* pair = sw.colour ? (sw.edges ? s->quant_set_ab : s->quant_set_a)
                                                 : (sw.edges ? s->quant_set_b : s->quant_set_base);
          const bool low = sw.custom && s->quant_set_low != nullptr;  // only tiers with custom tables have one
          const QuantMatrixSet* expected = sw.alternate ? s->quant_set_override : low ? s->quant_set_low : pair;
          EXPECT_EQ(&xyb_frame_matrix_set(tier, d, sw), expected)
              << speed_tier_name(tier) << " d=" << d << " cv=" << cv << " switches=" << bits;
        }
        drop_lossy_settings(s);
      }
    }
  }
}

}  // namespace
}  // namespace trovex
