/*
 * Codes a small XYB image exactly, as a reference-only modular frame with one section. The samples
 * become integers and their distinct colours are counted; the count picks either a palette with an
 * index channel or the plain channels without a transform. Both paths leave the same results
 * (tokens, one predictor per channel, a context count and a symbol bound), from which the shared
 * tail builds the entropy code and the tree. The section is written in the order a decoder reads
 * it, and the frame header and table of contents go ahead of it once it is complete.
 */
#include "patches/palette_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <variant>

#include "check.h"
#include "entropy/builder.h"
#include "f16.h"
#include "frame/modular.h"
#include "lossless/encoder.h"
#include "lossless/lz77/write.h"
#include "lossless/palette/coding.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/tokens.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/tree.h"
#include "patches.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {

namespace {

constexpr size_t kMaxColours = 256;
// Multiplies the base integer scales 4096, 512 and 256 of X, Y and B, giving the 32768, 4096 and
// 2048 from which the dequantisation factors below follow.
constexpr int32_t kFineScale = 8;
constexpr uint32_t kPaletteSlot = 2;

struct PlaneRows {
  const int32_t* data;
  uint64_t width;
};

// The row source carries a bare pointer to a PlaneRows, so that record has to outlive the call
// that fetches the rows. Rows lie back to back, without padding.
std::span<const int32_t> fetch_plane_row(const void* record, uint64_t y) {
  const PlaneRows* p = static_cast<const PlaneRows*>(record);
  return {p->data + y * p->width, p->width};
}

// The cheapest predictor of a channel: 13 unless 6 or 5 is no dearer, 6
// before 5 on equal costs, then 4, 1 and 2 each only when strictly cheaper.
uint32_t choose_predictor(const PlaneRows& rows, uint64_t height) {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  score_predictors_channel(acc, RowSource<int32_t>{&rows, fetch_plane_row}, rows.width, height, true);
  const uint32_t chosen = best_candidate_predictor(acc, true);
  drop_predictor_cost_accumulator(acc);
  return chosen;
}

// The bound of the stream's token values from the largest absolute sample.
uint32_t min_symbol_for(int64_t largest) {
  if (largest <= 4095) return 64;
  // For 5000 the loop stops at log2 = 12, since 8192 is larger, and the bound is 32 + 4 * 12 = 80.
  uint32_t log2 = 0;
  while ((int64_t{1} << (log2 + 1)) <= largest) ++log2;
  return 32 + 4 * log2;
}

}  // namespace

BitWriter encode_palette_reference_frame(const Image3& reference, bool has_alpha, SpeedTier tier,
                                         WorkerScratch& scratch) {
  const uint64_t w = reference.xsize(), h = reference.ysize();
  TROVEX_CHECK(w >= 1 && h >= 1 && w <= 256 && h <= 256, "a palette reference is one group of 1 to 256 pixels a side");
  // ExtraSlow codes this frame as Slow.
  const SpeedTier t = tier == SpeedTier::ExtraSlow ? SpeedTier::Slow : tier;
  const bool scored = speed_profile_flag(t, SpeedFlag::PredictorScoring);

  auto converted = xyb_planes_to_int(reference, kFineScale);
  TROVEX_CHECK(std::holds_alternative<XybIntPlanes>(converted), "a palette reference fits in memory");
  const XybIntPlanes& ints = std::get<XybIntPlanes>(converted);
  const uint64_t pixels = w * h;
  const uint64_t nc = has_alpha ? 4 : 3;

  // Colours in raster order; the scan stops at the 257th.
  std::set<std::array<int32_t, 3>> colours;
  for (uint64_t i = 0; i < pixels && colours.size() <= kMaxColours; ++i) {
    colours.insert({ints[0][i], ints[1][i], ints[2][i]});
  }
  // A set of 257 means the scan broke off and the set may be incomplete. At 256 or fewer every
  // pixel was scanned, which the index lookup below relies on.
  const bool palette = colours.size() <= kMaxColours;

  BitWriter section;
  // LF channel dequantisation: 128 over each channel's integer scale.
  section.write_bits(1, 0);
  // 128 / 32768 = 1/256, 128 / 4096 = 1/32 and 128 / 2048 = 1/16. Being powers of two, they are
  // exact as half floats.
  for (float v : {1.0f / 256.0f, 1.0f / 32.0f, 1.0f / 16.0f}) section.write_bits(16, f32_to_f16(v));
  section.write_bits(1, 0);  // global modular: use_global_tree 0
  section.write_bits(1, 0);  // group: use_global_tree 0
  section.write_bits(1, 1);  // default weighted-predictor parameters

  std::vector<Lz77Token> tokens;
  std::vector<uint32_t> predictors;
  uint32_t min_symbol = 64;
  uint32_t num_contexts = 0;
  if (palette) {
    const uint64_t n = colours.size();
    write_palette_transform(static_cast<uint32_t>(nc), static_cast<uint32_t>(n), section);
    // The meta channel: row c holds component c of the sorted colours (the
    // alpha row stays 0); the index channel the colour of every pixel.
    std::vector<int32_t> values(n * nc, 0);
    // The set iterates in ascending order, so this copy is sorted as the binary search below
    // requires. With n = 3, component 2 of colour 1 lands in values[2 * 3 + 1] = values[7].
    std::vector<std::array<int32_t, 3>> sorted(colours.begin(), colours.end());
    int64_t largest = 0;
    for (uint64_t k = 0; k < n; ++k) {
      for (size_t c = 0; c < 3; ++c) {
        values[c * n + k] = sorted[k][c];
        largest = std::max<int64_t>(largest, std::llabs(sorted[k][c]));
      }
    }
    std::vector<uint16_t> indices(pixels);
    for (uint64_t i = 0; i < pixels; ++i) {
      const std::array<int32_t, 3> key = {ints[0][i], ints[1][i], ints[2][i]};
      // The key is always present, so lower_bound returns its exact position, at most 255.
      indices[i] = static_cast<uint16_t>(std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin());
    }
    // The indices share the token stream with the palette values, so the bound has to cover the
    // largest index too.
    largest = std::max<int64_t>(largest, static_cast<int64_t>(n) - 1);
    PalettedChannels ch;
    ch.values = values;
    ch.indices = indices;
    ch.colours = n;
    ch.rows = nc;
    ch.width = w;
    ch.height = h;
    uint32_t p_meta = ModularPredictor::Weighted, p_index = ModularPredictor::Weighted;
    if (scored) {
      PredictorCostAccumulator meta = score_palette_meta_channel(ch, true);
      p_meta = best_candidate_predictor(meta, true);
      drop_predictor_cost_accumulator(meta);
      PredictorCostAccumulator idx = score_palette_index_channel(ch, true);
      p_index = best_candidate_predictor(idx, true);
      drop_predictor_cost_accumulator(idx);
    }
    num_contexts = 2;
    min_symbol = min_symbol_for(largest);
    tokens = tokenize_paletted_channels(ch, 1, 0, p_meta, p_index, num_contexts, gradient_row_kernel(),
                                        speed_profile_flag(t, SpeedFlag::LzMatchSearch), t, scratch, nullptr);
    predictors = {p_meta, p_index};
  } else {
    section.write_bits(2, 0);  // no transforms
    std::vector<const int32_t*> channels = {ints[0].data(), ints[1].data(), ints[2].data()};
    // Declared outside the condition because `channels` keeps a pointer into it until the tokens
    // are made; it is empty without alpha.
    const std::vector<int32_t> zero_alpha(has_alpha ? pixels : 0, 0);
    if (has_alpha) channels.push_back(zero_alpha.data());
    num_contexts = static_cast<uint32_t>(channels.size());
    int64_t largest = 0;
    for (const int32_t* c : channels) {
      for (uint64_t i = 0; i < pixels; ++i) largest = std::max<int64_t>(largest, std::llabs(c[i]));
    }
    min_symbol = min_symbol_for(largest);
    std::vector<Token> plain;
    FixedPredictorScratch& fixed = fixed_predictor_scratch(scratch);
    for (size_t i = 0; i < channels.size(); ++i) {
      const PlaneRows rows{channels[i], w};
      const bool alpha = i == 3;
      // The alpha plane is all zero, so scoring predictors for it is skipped.
      const uint32_t p = (scored && !alpha) ? choose_predictor(rows, h) : ModularPredictor::Weighted;
      predictors.push_back(p);
      // Contexts are numbered from the last channel back: with alpha, channel 0 gets context 3 and
      // alpha gets context 0. The predictors, in contrast, are listed in channel order.
      tokenize_channel_single_context(num_contexts - 1 - static_cast<uint32_t>(i),
                                      RowSource<int32_t>{&rows, fetch_plane_row}, w, h, p, gradient_row_kernel(),
                                      fixed, plain, WP_DEFAULT_PARAMS);
    }
    tokens = search_token_list(plain, num_contexts, t, scratch, nullptr);
  }

  const std::span<const Lz77Token> stream(tokens);
  const EntropyCode code = palette_streams_code({&stream, 1}, num_contexts, min_symbol, t, scratch, nullptr, 1);
  const std::vector<TreeToken> tree = fixed_tree_for_kind(predictors);
  // The tree and the code precede the tokens because a decoder needs both to read them. The
  // context count and the symbol bound must be the ones the code was built with.
  build_and_write_entropy_code(tree.data(), tree.size(), code.view(), min_symbol, scratch, section);
  emit_token_stream(tokens.data(), tokens.size(), 0, 0, num_contexts, code.view(), min_symbol, section);
  section.zero_pad_to_byte();

  // The section is finished before the frame is assembled, as the table of contents written ahead
  // of it states its length.
  BitWriter out;
  write_reference_frame_header(w, h, kPaletteSlot, has_alpha, 1, out);
  std::vector<BitWriter> sections;
  sections.push_back(std::move(section));
  write_table_of_contents_and_sections(sections, out);
  return out;
}

}  // namespace trovex
