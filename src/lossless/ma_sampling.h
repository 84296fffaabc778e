// Tree sample collection: walks a region of one channel in raster order and
// hands, for every sampled pixel, its 24 context properties, its residual
// token under each of the 14 predictors and its own value to a sink.
//
// Pixel (x, y) is sampled when x = y (mod stride), so the samples lie on
// diagonals. The collectors with the weighted predictor run it over every
// pixel (sampled or not) so that its error state matches a decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "check.h"
#include "image.h"
#include "lossless/ma_lookup.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree_learning.h"

namespace trovex {

struct NarrowYcocg;

// Where a collector puts its samples.
struct TreeSampleSink {
  void* target = nullptr;
  void (*push)(void* target, const PropertyRow& properties, const TokenRow& tokens, int32_t value) = nullptr;
};

// Number of samples a width x height region gives at the given stride (>= 1).
uint64_t tree_sample_count(uint64_t width, uint64_t height, uint64_t stride);

// The six collectors: by sample width, without and with the weighted
// predictor. `references` holds at most two reference channels of the
// region's size (first: properties 16-19, second: 20-23). A stride of 0, a row
// of another length than `width` or a reference sample outside its channel
// are invariant failures.
void collect_tree_samples(RowSource<uint8_t> rows, uint64_t width, uint64_t height, int32_t channel_property,
                          int32_t stream_property, std::span<const ReferenceChannel> references,
                          const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink);
void collect_tree_samples_u8_wp(RowSource<uint8_t> rows, uint64_t width, uint64_t height, int32_t channel_property,
                                int32_t stream_property, std::span<const ReferenceChannel> references,
                                const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink);
void collect_tree_samples_u16(RowSource<uint16_t> rows, uint64_t width, uint64_t height, int32_t channel_property,
                              int32_t stream_property, std::span<const ReferenceChannel> references,
                              const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink);
void collect_tree_samples_u16_wp(RowSource<uint16_t> rows, uint64_t width, uint64_t height, int32_t channel_property,
                                 int32_t stream_property, std::span<const ReferenceChannel> references,
                                 const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink);
void collect_tree_samples_i32(RowSource<int32_t> rows, uint64_t width, uint64_t height, int32_t channel_property,
                              int32_t stream_property, std::span<const ReferenceChannel> references,
                              const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink);
void collect_tree_samples_i32_wp(RowSource<int32_t> rows, uint64_t width, uint64_t height, int32_t channel_property,
                                 int32_t stream_property, std::span<const ReferenceChannel> references,
                                 const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink);

// ---------------------------------------------------------------------------
// Parallel collection: one job per source, each into its own slot range of
// one pre-sized sample set.

struct SampleSource {
  uint32_t kind = 0;   // 0: frame channel list, 1: a group's override list
  uint64_t group = 0;  // kind 1 only
  std::vector<ReferenceChannel> references;
  uint64_t channel = 0;
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channel_property = 0;
  uint32_t stream_property = 0;
};

// One source's share of the shared set.
// The rows go to the span of `reduced` that is not empty, in its form,
// else to `properties`; `fits` turns false when such a row lost a value (or a
// short row a reference property that is not 0).
template <class P>
using SlotsOf = std::span<P>;

struct SampleSlots {
  std::span<PropertyRow> properties;
  std::span<TokenRow> tokens;
  std::span<int32_t> values;  // empty: the set keeps no values
  size_t count = 0;
  PerReducedForm<SlotsOf> reduced{};
  bool fits = true;
  // Evenly spaced selection (`spread_count` not 0): of the `spread_total`
  // rows of the whole set, only row floor(l x spread_total / spread_count)
  // for each l below spread_count is kept, or with `spread_step` not 0 row
  // l x spread_step. `first_row` is the index in the whole set of this
  // source's first row, `seen` counts the source's rows met so far and
  // `next_kept` is the index of the next row kept.
  uint64_t spread_total = 0;
  uint64_t spread_count = 0;
  uint64_t spread_step = 0;
  uint64_t first_row = 0;
  uint64_t seen = 0;
  uint64_t next_l = 0;
  uint64_t next_kept = 0;
  // The weighted predictor's values at the source's sampled rows, two 16-bit
  // words a row (prediction, error property), in row order: a selecting
  // collection with the predictor writes them to `wp_out` (`wp_fits` turns
  // false when one does not fit 16 bits); a later selecting collection reads
  // them from `wp_in` rather than running the predictor again.
  int16_t* wp_out = nullptr;
  const int16_t* wp_in = nullptr;
  bool wp_fits = true;
  // The token rows when the set keeps them packed (`tokens` is then empty);
  // `fits` turns false when a token does not fit.
  std::span<PackedTokenRow> packed_tokens{};
  size_t capacity() const {
    size_t rows = properties.size();
    std::apply([&](const auto&... r) { static_cast<void>(((!r.empty() && (rows = r.size(), true)) || ...)); },
               reduced);
    const size_t token_rows = packed_tokens.empty() ? tokens.size() : packed_tokens.size();
    return values.empty() ? std::min(rows, token_rows) : std::min({rows, token_rows, values.size()});
  }
};

struct SampleJobContext {
  std::span<const SampleSource> sources;
  std::span<const ChannelView> channels;
  std::span<const std::optional<std::vector<ChannelView>>> overrides;  // per group
  WeightedPredictorParams wp_params;
  bool use_wp = false;
  uint64_t stride = 1;
  // Set: the frame list's first three channels are made row by row as
  // colour transform `colour_code` of these YCoCg planes (their views hold no
  // samples).
  const Image3* colour_source = nullptr;
  uint32_t colour_code = 6;
  // Set: the same planes as 16-bit samples, read in colour_source's place.
  const NarrowYcocg* colour_narrow = nullptr;
};

// Slot sink: writes the sample at slot `count`; a full slot range is the
// invariant failure "sample count".
// Always inline: the collectors call it once per sample (the compiler
// would otherwise call it since the narrowing grew).
[[gnu::always_inline]] inline void push_sample_into_slot(SampleSlots& slots, const PropertyRow& properties,
                                                         const TokenRow& tokens, int32_t value) {
  TROVEX_CHECK(slots.count < slots.capacity(), "sample count");
  // The first form whose span is not empty takes the row, else the full rows.
  const bool reduced = std::apply(
      [&](auto&... r) {
        return ((!r.empty() && (slots.fits &= store_property_row(properties, r[slots.count]), true)) || ...);
      },
      slots.reduced);
  if (!reduced) slots.properties[slots.count] = properties;
  if (!slots.packed_tokens.empty()) {
    slots.fits &= packed_token_row(tokens, slots.packed_tokens[slots.count]);
  } else {
    slots.tokens[slots.count] = tokens;
  }
  if (!slots.values.empty()) slots.values[slots.count] = value;
  ++slots.count;
}

// Index in the whole set of selection row l (l below spread_count).
inline uint64_t spread_row(uint64_t l, uint64_t total, uint64_t count) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(l) * total / count);
}

// The first selection row l whose index in the whole set is at least `row`.
inline uint64_t first_spread_row_at(uint64_t row, uint64_t total, uint64_t count) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(row) * count + total - 1) / total);
}

// Index in the whole set of the slots' selection row l (l below spread_count).
inline uint64_t selected_row(const SampleSlots& slots, uint64_t l) {
  return slots.spread_step != 0 ? l * slots.spread_step : spread_row(l, slots.spread_total, slots.spread_count);
}

// Selecting slot sink: counts the source's next row met and says whether it
// is left out of the selection (then its properties need not be computed).
inline bool spread_row_skipped(SampleSlots& slots) { return slots.first_row + slots.seen++ != slots.next_kept; }

// Writes the selected row just met (spread_row_skipped said false).
inline void push_spread_sample_into_slot(SampleSlots& slots, const PropertyRow& properties, const TokenRow& tokens,
                                         int32_t value) {
  push_sample_into_slot(slots, properties, tokens, value);
  ++slots.next_l;
  slots.next_kept = slots.next_l < slots.spread_count ? selected_row(slots, slots.next_l) : UINT64_MAX;
}

TreeSampleSink slot_sink(SampleSlots& slots);

// Collects source i into its slots with the collector matching the channel's
// sample kind and the weighted-predictor setting (only the selected rows when
// the slots select).
void collect_source_samples(const SampleJobContext& context, size_t i, SampleSlots& slots);

// Row sources over a channel view: row y is the `width` samples from
// (y0 + y) x view.width + x0; a run beyond the view's samples is an invariant
// failure. The region record must outlive the collection.
struct ChannelRegion {
  const ChannelView* view = nullptr;
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
};
RowSource<uint8_t> channel_rows_u8(const ChannelRegion& region);
RowSource<uint16_t> channel_rows_u16(const ChannelRegion& region);
RowSource<int32_t> channel_rows_i32(const ChannelRegion& region);

}  // namespace trovex
