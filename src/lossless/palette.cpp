/*
 * Turns an image, or a rectangle of it, into a table of distinct colours plus one index per pixel.
 * Both builders read the pixels twice: first to gather colours in a ColourSet, giving up once it
 * overflows, then to look each pixel up in a map from colour to its rank in the sorted table.
 * build_palette keys on the plane samples as stored and returns the Palette, while
 * try_global_palette converts YCoCg to RGB and goes on to tokenize, code and write a frame. Its
 * section has a separate writer, so the output stays untouched when it returns false.
 */
#include "lossless/palette.h"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/write.h"
#include "lossless/encoder.h"
#include "lossless/palette/coding.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/tokens.h"
#include "lossless/rct.h"
#include "lossless/tree.h"
#include "worker_scratch.h"

namespace trovex {

// Packs the four components into two 64-bit words and mixes them by multiply and rotate. The casts
// through uint32_t stop a negative component from sign-extending over its neighbour's half.
// Rotating by 29 brings high product bits, which depend on more of the input, down to the low bits
// that the ColourSet mask keeps.
uint64_t colour_key_hash(const ColourKey& key) {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ull;
  const uint64_t d = static_cast<uint64_t>(static_cast<uint32_t>(key.c[0])) |
                     (static_cast<uint64_t>(static_cast<uint32_t>(key.c[1])) << 32);
  const uint64_t e = static_cast<uint64_t>(static_cast<uint32_t>(key.c[2])) |
                     (static_cast<uint64_t>(static_cast<uint32_t>(key.c[3])) << 32);
  return std::rotl((std::rotl(d * K, 29) ^ e) * K, 29);
}

namespace {

// Doubles from 16 slots until the keys fit: 14 keys fit in 16 slots (16 - 2), 15 need 32, and 1025
// need 2048 because 1024 slots offer just 896.
size_t bucket_count_for(size_t keys) {
  // Load factor at most 7/8.
  size_t buckets = 16;
  while (buckets - buckets / 8 < keys) buckets *= 2;
  return buckets;
}

struct KeyHasher {
  size_t operator()(const ColourKey& k) const { return static_cast<size_t>(colour_key_hash(k)); }
};

}  // namespace

ColourSet::ColourSet(size_t limit) : ColourSet(limit, bucket_count_for(limit + 1)) {}

ColourSet::ColourSet(size_t limit, size_t buckets)
    : slots_(buckets), used_(buckets, 0), limit_(limit) {
  // The mask in colour_set_insert needs a power of two, and a slot left free even after limit + 1
  // keys guarantees that its probe loop ends.
  TROVEX_CHECK(std::has_single_bit(buckets) && buckets > limit + 1,
               "colour set must have room for limit + 1 keys");
}

std::vector<ColourKey> ColourSet::keys() const {
  std::vector<ColourKey> out;
  out.reserve(count_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (used_[i]) out.push_back(slots_[i]);
  }
  return out;
}

bool colour_set_insert(ColourSet& set, const ColourKey& key) {
  // Neighbouring pixels often share a colour, so a repeat of the last key skips hashing and
  // probing. The result still depends on the count, so a repeat cannot hide that the limit was
  // passed.
  if (set.cache_filled_ && set.cache_ == key) return set.count_ <= set.limit_;
  const size_t mask = set.slots_.size() - 1;
  // Linear probing stops at the key itself or at the first free slot, wrapping through the mask.
  // Keys are not removed, so a free slot proves the key absent.
  size_t i = static_cast<size_t>(colour_key_hash(key)) & mask;
  while (set.used_[i] && !(set.slots_[i] == key)) i = (i + 1) & mask;
  // The key that breaks the limit is still stored: with limit 2, the third colour raises the count
  // to 3 and returns false, and a fourth is refused without being stored.
  if (!set.used_[i]) {
    // Past the limit the set stops accepting: the caller abandons it.
    if (set.count_ > set.limit_) return false;
    TROVEX_CHECK(set.count_ + 1 < set.slots_.size(), "colour set must not fill up");
    set.used_[i] = 1;
    set.slots_[i] = key;
    ++set.count_;
  }
  set.cache_ = key;
  set.cache_filled_ = true;
  return set.count_ <= set.limit_;
}

int32_t alpha_sample(const AlphaPlane& alpha, size_t offset) {
  switch (alpha.kind) {
    case AlphaPlane::Kind::U8:
      TROVEX_CHECK(offset < alpha.u8.size(), "alpha sample must lie inside the alpha plane");
      return alpha.u8[offset];
    case AlphaPlane::Kind::U16:
      TROVEX_CHECK(offset < alpha.u16.size(), "alpha sample must lie inside the alpha plane");
      return alpha.u16[offset];
    case AlphaPlane::Kind::I32:
      TROVEX_CHECK(offset < alpha.i32.size(), "alpha sample must lie inside the alpha plane");
      return alpha.i32[offset];
  }
  return 0;
}

void sort_colour_keys(std::vector<ColourKey>& keys) {
  auto less = [](const ColourKey& a, const ColourKey& b) {
    return std::lexicographical_compare(a.c, a.c + 4, b.c, b.c + 4);
  };
  // Short lists use an insertion sort that swaps each key down past larger ones. As the keys are
  // distinct, both branches give the same order, so the cut-off does not affect palette numbering.
  if (keys.size() <= 20) {
    for (size_t i = 1; i < keys.size(); ++i) {
      for (size_t j = i; j > 0 && less(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
    }
  } else {
    std::sort(keys.begin(), keys.end(), less);
  }
}

std::optional<Palette> build_palette(const Image3& planes, const AlphaPlane* alpha, size_t stride,
                                     size_t x0, size_t y0, const PaletteRect& rect) {
  const size_t w = rect.width;
  const size_t h = rect.height;
  if (w == 0 || h == 0) return std::nullopt;
  TROVEX_CHECK(x0 + w <= stride, "palette rectangle must lie inside the image width");
  // One past the last sample: with stride 100, x0 10, y0 5, width 8 and height 4 it is 8 * 100 +
  // 18 = 818. The width check above is needed too, since a rectangle running past its row could
  // read the next row and still end inside the plane.
  const size_t end = (y0 + h - 1) * stride + x0 + w;
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(end <= planes.plane(c).size(), "palette rectangle must lie inside the planes");
  }
  if (alpha != nullptr) {
    TROVEX_CHECK(end <= alpha->size(), "palette rectangle must lie inside the alpha plane");
  }
  const int32_t* p0 = planes.plane(0).i32();
  const int32_t* p1 = planes.plane(1).i32();
  const int32_t* p2 = planes.plane(2).i32();
  auto key_at = [&](size_t x, size_t y) {
    const size_t o = (y0 + y) * stride + x0 + x;
    ColourKey k;
    k.c[0] = p0[o];
    k.c[1] = p1[o];
    k.c[2] = p2[o];
    k.c[3] = alpha != nullptr ? alpha_sample(*alpha, o) : 0;
    return k;
  };

  ColourSet set(rect.limit);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      if (!colour_set_insert(set, key_at(x, y))) return std::nullopt;
    }
  }
  const size_t n = set.size();
  if (n == 0) return std::nullopt;
  const uint64_t ch = alpha != nullptr ? 4 : 3;
  const uint64_t p = static_cast<uint64_t>(w) * h;
  // Compares sample counts: p indices, n * ch table entries and a margin of 16 must total less
  // than the p * ch direct samples. An 8 x 8 rectangle without alpha passes with 37 colours (64 +
  // 111 + 16 = 191 < 192) and fails with 38 (194).
  if (!(p + n * ch + 16 < p * ch)) return std::nullopt;

  std::vector<ColourKey> sorted = set.keys();
  sort_colour_keys(sorted);
  std::unordered_map<ColourKey, uint32_t, KeyHasher> number;
  number.reserve(n);
  for (size_t i = 0; i < n; ++i) number.emplace(sorted[i], static_cast<uint32_t>(i));

  Palette palette;
  palette.n = n;
  palette.w = w;
  palette.h = h;
  palette.values.resize(n * ch);
  for (size_t c = 0; c < ch; ++c) {
    for (size_t i = 0; i < n; ++i) palette.values[c * n + i] = sorted[i].c[c];
  }
  palette.indices.resize(w * h);
  ColourKey last{};
  uint32_t last_number = 0;
  // Forces a lookup for the first pixel; otherwise a pixel equal to the zeroed initial key would
  // take number 0 without one.
  bool have_last = false;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const ColourKey k = key_at(x, y);
      if (!have_last || !(k == last)) {
        auto it = number.find(k);
        TROVEX_CHECK(it != number.end(), "every colour of the rectangle must be in the palette");
        last = k;
        last_number = it->second;
        have_last = true;
      }
      // Indices have 16 bits, so rect.limit must be at most 65536 for the numbers to fit.
      palette.indices[y * w + x] = static_cast<uint16_t>(last_number);
    }
  }
  return palette;
}

ColourKey rgb_colour_key(int32_t y, int32_t co, int32_t cg, int32_t a) {
  const std::array<int32_t, 3> rgb = inverse_ycocg(y, co, cg);
  ColourKey k;
  k.c[0] = rgb[0];
  k.c[1] = rgb[1];
  k.c[2] = rgb[2];
  k.c[3] = a;
  return k;
}

bool try_global_palette(const Image3& planes, const AlphaPlane* alpha, uint64_t width, uint64_t height,
                        uint32_t min_symbol, GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp,
                        const ModularFrameKind& kind, uint32_t upsampling, WorkerScratch& scratch, BitWriter& out) {
  const uint64_t pixels = width * height;
  if (pixels == 0) return false;
  for (size_t c = 0; c < 3; ++c) {
    // Rows must have no padding because the loops below walk the image with one running offset and
    // no stride.
    TROVEX_CHECK(planes.plane(c).xsize() == width && planes.plane(c).size() >= pixels,
                 "palette image must lie inside the planes, rows of the image width");
  }
  TROVEX_CHECK(alpha == nullptr || alpha->size() >= pixels, "palette image must lie inside the alpha plane");
  const int32_t* p0 = planes.plane(0).i32();
  const int32_t* p1 = planes.plane(1).i32();
  const int32_t* p2 = planes.plane(2).i32();
  auto key_at = [&](size_t o) {
    return rgb_colour_key(p0[o], p1[o], p2[o], alpha != nullptr ? alpha_sample(*alpha, o) : 0);
  };

  // 1. Colours, refusing the 1025th.
  std::vector<ColourKey> sorted;
  {
    ColourSet set(GLOBAL_PALETTE_TRIAL_COLOURS, 2048);
    for (uint64_t o = 0; o < pixels; ++o) {
      if (!colour_set_insert(set, key_at(o))) return false;
    }
    if (set.size() == 0) return false;
    sorted = set.keys();
  }

  // 2. The palette, sorted; every count from 1 to 1024 goes on.
  sort_colour_keys(sorted);
  const size_t n = sorted.size();
  const size_t ch = alpha != nullptr ? 4 : 3;
  std::unordered_map<ColourKey, uint32_t, KeyHasher> number;
  number.reserve(n);
  for (size_t i = 0; i < n; ++i) number.emplace(sorted[i], static_cast<uint32_t>(i));
  std::vector<int32_t> values(n * ch);
  for (size_t c = 0; c < ch; ++c) {
    for (size_t i = 0; i < n; ++i) values[c * n + i] = sorted[i].c[c];
  }
  std::vector<uint16_t> indices(pixels);
  {
    ColourKey last{};
    uint32_t last_number = 0;
    bool have_last = false;
    for (uint64_t o = 0; o < pixels; ++o) {
      const ColourKey k = key_at(o);
      if (!have_last || !(k == last)) {
        auto it = number.find(k);
        TROVEX_CHECK(it != number.end(), "every colour of the image must be in the palette");
        last = k;
        last_number = it->second;
        have_last = true;
      }
      indices[o] = static_cast<uint16_t>(last_number);
    }
  }

  PalettedChannels channels;
  channels.values = values;
  channels.indices = indices;
  channels.colours = n;
  channels.rows = ch;
  channels.width = width;
  channels.height = height;

  // 3. Predictors.
  const bool weighted = use_wp != 0;
  // Without scoring, both channels share this default. With it, each gets its own winner, since
  // sorted colour components and pixel indices vary in different ways.
  uint32_t p_pal = weighted ? ModularPredictor::Weighted : ModularPredictor::Gradient;
  uint32_t p_idx = p_pal;
  if (speed_profile_flag(tier, SpeedFlag::PredictorScoring)) {
    PredictorCostAccumulator meta = score_palette_meta_channel(channels, weighted);
    p_pal = best_candidate_predictor(meta, weighted);
    PredictorCostAccumulator idx = score_palette_index_channel(channels, weighted);
    p_idx = best_candidate_predictor(idx, weighted);
  }

  // 4. Section start: LF dequantisation default, no global tree,
  //    use_global_tree 0, default WP header, then the palette transform.
  BitWriter section;
  section.write_bits(1, 1);
  section.write_bits(1, 0);
  section.write_bits(1, 0);
  section.write_bits(1, 1);
  write_palette_transform(static_cast<uint32_t>(ch), static_cast<uint32_t>(n), section);

  // 5. Tokens: the meta-channel in context 1, the index channel in context 0.
  const std::vector<Lz77Token> tokens =
      tokenize_paletted_channels(channels, 1, 0, p_pal, p_idx, 2, kernel,
                                 speed_profile_flag(tier, SpeedFlag::LzMatchSearch), tier, scratch, nullptr);

  // 6.-8. Code, tree and tokens.
  const std::span<const Lz77Token> stream(tokens);
  // Tokenizing used contexts 0 and 1 for samples and 2 for distances, so the code is built with a
  // context count of 2. emit_token_stream must get the same 2 and the same min_symbol.
  const EntropyCode code = palette_streams_code({&stream, 1}, 2, min_symbol, tier, scratch, nullptr, 1);
  // The meta-channel's predictor comes first, matching the order in which
  // tokenize_paletted_channels emits the channels.
  const std::vector<uint32_t> predictors{p_pal, p_idx};
  const std::vector<TreeToken> tree = fixed_tree_for_kind(predictors);
  build_and_write_entropy_code(tree.data(), tree.size(), code.view(), min_symbol, scratch, section);
  emit_token_stream(tokens.data(), tokens.size(), 0, 0, 2, code.view(), min_symbol, section);
  // write_table_of_contents_and_sections checks that a section is a whole number of bytes, so the
  // padding must come before the section is handed over.
  section.zero_pad_to_byte();

  // 9. The frame: header, table of contents of one section, the section.
  write_modular_frame_header(alpha != nullptr, kind, 1, upsampling, out);
  std::vector<BitWriter> sections;
  sections.push_back(std::move(section));
  write_table_of_contents_and_sections(sections, out);
  return true;
}

}  // namespace trovex
