// The encoder's matrix sets: the cached 32x8 kind, the preset catalogue and
// its pickers, the weight rows of every transform code.
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "bit_writer.h"
#include "check.h"
#include "dct.h"
#include "f16.h"
#include "quant_weights.h"

namespace trovex {

namespace {

// ---------------------------------------------------------------------------
// The 32x8 kind

struct Dct32x8CacheEntry {
  // Three channels of seven band values, in channel order. The record is held by pointer so that
  // references already handed out survive growth of the entry list.
  std::array<float, 21> key;
  std::unique_ptr<const QuantKindTables> record;
};

// Resamples a seven-band 16x8 curve (per channel, band 0 absolute) to the
// eight bands of the 32x8 kind, as the values a frame signals.
DctBandParams resample_to_32x8(const std::array<float, 21>& key) {
  // The fractions 6/7 down to 1/7 place eight bands evenly over seven. Band j falls at position
  // 6j/7 of the old curve: j = 1 is 6/7 of the way from band 0 to band 1, and j = 6 is 1/7 of the
  // way from band 5 to band 6.
  constexpr float FRACTIONS[6] = {0.85714287f, 0.71428573f, 0.57142854f, 0.42857146f, 0.28571415f, 0.14285707f};
  DctBandParams q;
  q.band_count = 8;
  for (uint32_t c = 0; c < 3; ++c) {
    const float* h = &key[c * 7];
    float b[7];
    b[0] = h[0];
    // Turns the encoded ratios into absolute values, which the interpolation below needs.
    for (int k = 1; k < 7; ++k) b[k] = b[k - 1] * band_multiplier(h[k]);
    float e[8];
    e[0] = b[0];
    // Geometric interpolation: the step between two bands is raised to the fraction, which suits a
    // curve stored as ratios.
    for (int j = 1; j <= 6; ++j) e[j] = b[j - 1] * std::pow(b[j] / b[j - 1], FRACTIONS[j - 1]);
    e[7] = b[6];
    // The common factor cancels in the ratios below, so in effect it changes just the first band.
    for (float& v : e) v *= 1.4142135f;
    q.bands[c][0] = half_round64(e[0]);
    for (int j = 1; j < 8; ++j) q.bands[c][j] = half_round(encode_band_ratio(e[j] / e[j - 1]));
  }
  return q;
}

// ---------------------------------------------------------------------------
// Preset sets

constexpr float DCT8_B_PRESETS[4][6] = {
    {512.0f, -1.5f, -1.0f, 0.0f, -1.0f, -2.0f},
    {512.0f, 0.024f, -0.517f, -0.011f, -0.357f, -0.674f},
    {512.0f, -0.5f, -0.25f, 0.0f, -0.25f, -0.5f},
    {512.0f, -0.13f, -0.235f, -0.276f, -0.609f, -0.339f},
};
constexpr float ALT_LUMA_BANDS[6] = {560.0f, 0.045639515f, -0.24325824f, -0.24325824f, -0.24325824f, -0.24325824f};

// The channel-major values of a default band record (n values per channel).
template <size_t N>
std::array<float, N> default_values(QuantKind kind) {
  // N counts all three channels, so 21 asks for seven bands and 24 for eight. The check stops a
  // kind whose default record has another length.
  const DctBandParams& d = default_band_params(kind);
  constexpr size_t n = N / 3;
  TROVEX_CHECK(d.band_count == n, "a default band record of the expected length");
  std::array<float, N> v{};
  for (size_t c = 0; c < 3; ++c) {
    for (size_t k = 0; k < n; ++k) v[c * n + k] = d.bands[c][k];
  }
  return v;
}

// The 8x8 slot of a preset (step 2 of a set's recipe before the rescale).
DctBandParams preset_dct8_slot(bool alt_luma, uint8_t b_preset) {
  // Channel 0 comes from the default record, channel 1 from it or the alternate luma curve,
  // channel 2 from the preset. Presets are numbered from 1; callers must not pass 0, which in a
  // recipe means that the slot stays empty.
  const DctBandParams& def = default_band_params(QuantKind::Dct);
  DctBandParams p;
  p.band_count = 6;
  for (uint32_t k = 0; k < 6; ++k) {
    p.bands[0][k] = def.bands[0][k];
    p.bands[1][k] = alt_luma ? ALT_LUMA_BANDS[k] : def.bands[1][k];
    p.bands[2][k] = DCT8_B_PRESETS[b_preset - 1][k];
  }
  for (uint32_t c = 0; c < 3; ++c) {
    // Band 0 is absolute and is rounded differently from the ratios; write_dct_band_params
    // likewise divides only band 0 by 64.
    p.bands[c][0] = half_round64(p.bands[c][0]);
    for (uint32_t k = 1; k < 6; ++k) p.bands[c][k] = half_round(p.bands[c][k]);
  }
  return p;
}

// The set keeps the tables alive, and the returned pointer stays good as further tables are added.
const KindTables* own(QuantMatrixSet& set, KindTables t) {
  set.owned.push_back(std::make_unique<const KindTables>(std::move(t)));
  return set.owned.back().get();
}

const KindTables* default_tables(QuantKind k) { return &default_kind_tables(k); }

// Tables of a band kind from its slot, or the defaults when it is absent.
const KindTables* slot_tables(QuantMatrixSet& set, BandSlot slot, QuantKind kind) {
  // The default tables are shared and do not enter the set's owned list.
  if (!set.band_slots[slot]) return default_tables(kind);
  KindParams p;
  p.bands = &*set.band_slots[slot];
  return own(set, build_kind_tables(kind, p));
}

// Ordered by set and then index, as the map in catalogue_set requires.
struct CatalogueKey {
  CatalogueSet set;
  uint8_t index;
  bool operator<(const CatalogueKey& o) const {
    return std::pair(set, index) < std::pair(o.set, o.index);
  }
};

// The index means different things by set: for E, F, H, J, M and N it is the variant, for K it
// switches on the alternate luma bands, and for L it is the blue preset itself. The remaining sets
// ignore it. A change here has to be matched in valid_index.
MatrixSetRecipe recipe_of(CatalogueSet s, uint8_t index) {
  // alt, luma, b_preset, 16x8, rescale, damp, tier16, variant
  auto r = [](bool alt, bool luma, uint8_t preset, bool c16x8, bool rescale, bool damp, uint8_t tier16,
              uint8_t variant) { return MatrixSetRecipe{alt, luma, preset, c16x8, rescale, damp, tier16, variant}; };
  const uint8_t v = index;
  switch (s) {
    case CatalogueSet::A: return r(0, 0, 1, 0, 1, 1, 2, 0);
    case CatalogueSet::B: return r(0, 0, 0, 0, 0, 1, 2, 0);
    case CatalogueSet::C: return r(0, 0, 4, 1, 0, 1, 2, 0);
    case CatalogueSet::D: return r(0, 0, 2, 1, 1, 1, 2, 0);
    case CatalogueSet::E: return r(1, 1, 2, 0, 1, 1, 2, v);
    case CatalogueSet::F: return r(1, 0, 2, 0, 1, 1, 2, v);
    case CatalogueSet::G: return r(0, 0, 2, 0, 1, 1, 2, 0);
    case CatalogueSet::H: return r(1, 1, 2, 0, 1, 1, 0, v);
    case CatalogueSet::I: return r(0, 0, 3, 0, 0, 1, 2, 0);
    case CatalogueSet::J: return r(1, 1, 4, 0, 0, 1, 0, v);
    case CatalogueSet::K: return r(1, index != 0, 4, 0, 0, 0, 2, 0);
    case CatalogueSet::L: return r(0, 0, index, 0, 0, 0, 2, 0);
    case CatalogueSet::M: return r(1, 1, 4, 0, 0, 1, 2, v);
    case CatalogueSet::N: return r(1, 0, 4, 0, 0, 1, 2, v);
    case CatalogueSet::O: return r(0, 0, 4, 0, 0, 1, 2, 0);
  }
  TROVEX_CHECK(false, "a catalogue set");
  return {};
}

bool valid_index(CatalogueSet s, uint8_t index) {
  switch (s) {
    case CatalogueSet::E:
    case CatalogueSet::F:
    case CatalogueSet::H:
    case CatalogueSet::J:
    case CatalogueSet::K:
    case CatalogueSet::M:
    case CatalogueSet::N:
      return index <= 1;
    case CatalogueSet::L:
      // The index of L goes straight into b_preset, and only presets 3 and 4 are offered.
      return index == 3 || index == 4;
    default:
      return index == 0;
  }
}

}  // namespace

// Derives the 32x8 kind from the set's 16x8 slot, or from the default curve, and keeps one record
// per distinct curve. Sets with equal 16x8 curves therefore share a record, and the returned
// reference stays good for the run.
const QuantKindTables& compute_dequant_matrices(const BandSlots& slots) {
  std::array<float, 21> key{};
  const DctBandParams& src = slots[SLOT_DCT16X8] ? *slots[SLOT_DCT16X8] : default_band_params(QuantKind::Dct16x8);
  TROVEX_CHECK(src.band_count >= 7, "the 16x8 slot has seven bands");
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < 7; ++k) key[c * 7 + k] = src.bands[c][k];
  }
  static std::mutex lock;
  static std::vector<Dct32x8CacheEntry> entries;
  std::lock_guard<std::mutex> guard(lock);
  for (const Dct32x8CacheEntry& e : entries) {
    // Compares bytes, not float values, so 0.0 and -0.0 would make two entries.
    if (std::memcmp(e.key.data(), key.data(), sizeof(key)) == 0) return *e.record;
  }
  auto record = std::make_unique<QuantKindTables>();
  record->params = resample_to_32x8(key);
  KindParams p;
  // The tables are built from the stored parameters, so these have to be filled in first.
  p.bands = &record->params;
  record->tables = build_kind_tables(QuantKind::Dct32x8, p);
  entries.push_back({key, std::move(record)});
  return *entries.back().record;
}

void write_dct_band_params(const DctBandParams& params, BitWriter& writer) {
  // A 3 in four bits, followed by four bands for each channel: 4 + 3 * 4 * 16 = 196 bits in all.
  // The record's band_count is not consulted, so the caller must supply at least four bands.
  writer.write_bits(4, 3);
  for (uint32_t c = 0; c < 3; ++c) {
    writer.write_bits(16, f32_to_f16(params.bands[c][0] / 64.0f));
    for (uint32_t k = 1; k < 4; ++k) writer.write_bits(16, f32_to_f16(params.bands[c][k]));
  }
}

// Works in two phases: the recipe first fills the band slots it changes, then the tables are made
// from whatever slots exist. A slot left empty means the format's default for that kind.
const QuantMatrixSet* build_dequant_matrix_set(const MatrixSetRecipe& r) {
  TROVEX_CHECK(r.b_preset <= 4 && r.tier16 <= 2 && r.variant <= 1, "a matrix set recipe in range");
  auto set = std::make_unique<QuantMatrixSet>();
  QuantMatrixSet& s = *set;
  // 1. Identity.
  if (r.rescale_8x8) {
    constexpr float W[3][3] = {{350.0f, 3950.0f, 3950.0f}, {60.0f, 864.0f, 864.0f}, {22.5f, 250.0f, 250.0f}};
    s.identity.present = 1;
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < 3; ++i) s.identity.weights[c][i] = half_round64(W[c][i]);
    }
    KindParams p;
    p.identity = &s.identity;
    s.tables[size_t(QuantKind::Identity)] = own(s, build_kind_tables(QuantKind::Identity, p));
  } else {
    s.tables[size_t(QuantKind::Identity)] = default_tables(QuantKind::Identity);
  }
  // 2. The 8x8 slot.
  if (r.b_preset != 0) {
    DctBandParams p = preset_dct8_slot(r.alt_luma_bands, r.b_preset);
    if (r.rescale_8x8) {
      constexpr float SCALE[3] = {1.56f, 1.07f, 0.52f};
      // Scaling the absolute first band scales the channel's whole curve, as the other bands are
      // relative to it. For the blue presets 512 * 0.52 gives 266.24 before rounding.
      for (uint32_t c = 0; c < 3; ++c) p.bands[c][0] = half_round64(p.bands[c][0] * SCALE[c]);
    } else if (r.b_damp) {
      // Reached only without the rescale, so blue is never reduced twice. Here 512 * 0.65 gives
      // 332.8 before rounding.
      p.bands[2][0] = half_round64(p.bands[2][0] * (r.alt_tuning ? 0.62f : 0.65f));
    }
    s.band_slots[SLOT_DCT] = p;
  }
  // 3. 16x16.
  if (r.tier16 < 2 || r.alt_tuning) {
    // Starts from the defaults scaled by 0.78; a tier16 below 2 then replaces the luma ratios but
    // keeps the scaled first band.
    DctBandParams p = scaled_band_params7(default_values<21>(QuantKind::Dct16x16), 0.78f);
    if (r.tier16 < 2) {
      constexpr float RATIOS[6] = {0.59728384f, 0.5532631f, 0.6900081f, 0.73602235f, 0.7614848f, 0.72666484f};
      // The factor applies to each of six successive ratios, so it compounds: the last luma band
      // of tier 0 ends near 0.65 of that of tier 1.
      const float c = r.tier16 == 0 ? 0.9307197f : 1.0f;
      for (uint32_t k = 0; k < 6; ++k) p.bands[1][k + 1] = half_round(encode_band_ratio(c * RATIOS[k]));
    }
    s.band_slots[SLOT_DCT16X16] = p;
  }
  // 4. 32x32.
  if (r.alt_tuning) s.band_slots[SLOT_DCT32X32] = scaled_band_params8(default_values<24>(QuantKind::Dct32x32), 0.89f);
  // 5. 16x8.
  if (r.custom_16x8) {
    std::array<float, 21> v = default_values<21>(QuantKind::Dct16x8);
    // Channel 2, band 1: the first blue ratio is the one default value that changes.
    v[2 * 7 + 1] = -0.35f;
    s.band_slots[SLOT_DCT16X8] = scaled_band_params7(v, 1.0f);
  }
  // 6. 32x16.
  if (r.alt_tuning) {
    s.band_slots[SLOT_DCT32X16] =
        scaled_band_params8(default_values<24>(QuantKind::Dct32x16), r.variant == 1 ? 0.85f : 1.2f);
  }
  // 7, 8. Tables of the band kinds.
  s.tables[size_t(QuantKind::Dct)] = slot_tables(s, SLOT_DCT, QuantKind::Dct);
  s.tables[size_t(QuantKind::Dct16x16)] = slot_tables(s, SLOT_DCT16X16, QuantKind::Dct16x16);
  s.tables[size_t(QuantKind::Dct32x32)] = slot_tables(s, SLOT_DCT32X32, QuantKind::Dct32x32);
  s.tables[size_t(QuantKind::Dct16x8)] = slot_tables(s, SLOT_DCT16X8, QuantKind::Dct16x8);
  s.tables[size_t(QuantKind::Dct32x16)] = slot_tables(s, SLOT_DCT32X16, QuantKind::Dct32x16);
  // 9. The encoder's own 4x8 kind, always signalled.
  s.band_slots[SLOT_DCT4X8] = program_dct4x8_kind().params;
  // Points into the shared kind instead of an owned copy; the slot above records the matching
  // curve.
  s.tables[size_t(QuantKind::Dct4x8)] = &program_dct4x8_kind().tables;
  // 10. The rest at the format's defaults.
  for (QuantKind k : {QuantKind::Dct2x2, QuantKind::Dct4x4, QuantKind::Afv, QuantKind::Dct64x64,
                      QuantKind::Dct64x32}) {
    // The 64x64 and 64x32 slots stay empty, so build_frame_set falls back to default_band_params
    // for them when it uses such a set as its base.
    s.tables[size_t(k)] = default_tables(k);
  }
  return set.release();  // the caller owns it (the catalogue keeps its sets for the run)
}

const QuantMatrixSet* catalogue_set(CatalogueSet set, uint8_t index) {
  TROVEX_CHECK(valid_index(set, index), "a catalogue set and index");
  static std::mutex lock;
  // Owned here for the whole run (released at exit).
  static std::map<CatalogueKey, std::unique_ptr<const QuantMatrixSet>> built;
  // Held while a missing set is built, so each key is built once and keeps a single address. The
  // mutex is not recursive, so building a set must not call back into this function.
  std::lock_guard<std::mutex> guard(lock);
  const CatalogueKey key{set, index};
  auto it = built.find(key);
  if (it != built.end()) return it->second.get();
  const QuantMatrixSet* s = build_dequant_matrix_set(recipe_of(set, index));
  built.emplace(key, std::unique_ptr<const QuantMatrixSet>(s));
  return s;
}

// Thresholds are tested from the top down. At distance 2.0 the flag decides between N (set) and O
// (clear). The variant matters from N upwards.
const QuantMatrixSet* pick_quant_matrix_set(bool flag, uint8_t variant, float d) {
  if (d >= 4.3f) return catalogue_set(CatalogueSet::M, variant);
  if (flag ? d >= 1.75f : d >= 2.25f) return catalogue_set(CatalogueSet::N, variant);
  if (d >= 1.25f) return catalogue_set(CatalogueSet::O);
  if (d >= 0.3f) return catalogue_set(CatalogueSet::I);
  return catalogue_set(CatalogueSet::B);
}

const QuantMatrixSet* pick_channel_quant_matrix_set(int32_t mode, uint8_t variant, float d) {
  const float t = mode == 0 ? 2.25f : 1.75f;
  // Mode 0 has a band of its own: distance 5 gives H, while distance 8 goes on to E like the other
  // modes.
  if (mode == 0 && d >= 4.3f && d < 8.0f) return catalogue_set(CatalogueSet::H, variant);
  if (d >= 4.3f) return catalogue_set(CatalogueSet::E, variant);
  if (d >= t) return catalogue_set(CatalogueSet::F, variant);
  if (d >= 0.3f) return catalogue_set(CatalogueSet::G);
  // Only distances below 0.3 get this far, where the general picker returns B whatever the flag
  // and variant.
  return pick_quant_matrix_set((mode & 0xFF) != 0, variant, d);
}

std::span<const float> preset_dct8_dequant(uint32_t variant) {
  TROVEX_CHECK(variant >= 1 && variant <= 3, "a preset 8x8 table 1 to 3");
  // Built once, on the first call, and kept for the run, so the returned spans stay good. Variants
  // 1 and 2 share blue preset 4 and differ in their luma curve; variant 3 uses preset 3 with the
  // default luma.
  static const std::array<std::vector<float>, 3> tables = [] {
    std::array<std::vector<float>, 3> t;
    const std::pair<bool, uint8_t> presets[3] = {{true, 4}, {false, 4}, {false, 3}};
    for (size_t i = 0; i < 3; ++i) {
      const DctBandParams p = preset_dct8_slot(presets[i].first, presets[i].second);
      KindParams kp;
      kp.bands = &p;
      t[i] = build_kind_dequant(QuantKind::Dct, kp);
    }
    return t;
  }();
  return tables[variant - 1];
}

}  // namespace trovex
