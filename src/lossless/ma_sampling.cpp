/*
 * Turns the pixels on the sampling diagonals of a channel region into rows of context properties,
 * predictor tokens and values. A source enters through collect_source_samples, which picks the
 * view, the row source and the sink and calls one of six collectors that differ in sample type and
 * in whether they run the weighted predictor. All six share one templated loop, where a hook may
 * drop a pixel before the costly work and a push callable stores it. Selection keeps its position
 * in SampleSlots, so a source's rows must be met in raster order and counted once each. Colour
 * channels without stored samples are made in a three-row ring shared by the channel and its
 * references.
 */
#include "lossless/ma_sampling.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "check.h"
#include "lossless/ma_properties.h"
#include "lossless/rct.h"

namespace trovex {

namespace {

// A collection's hook at each sampled pixel: it may take the weighted
// predictor's values from a table (kFromTable, `read`) and may leave the
// sample out before its properties and tokens are computed (`skip`). This one
// keeps every sample.
struct KeepAll {
  // With false here, collect compiles the call to read away, and skip is handed the values collect
  // computed itself, or zeros when it runs no predictor.
  static constexpr bool kFromTable = false;
  void read(int64_t&, int64_t&) const {}
  bool skip(int64_t, int64_t) const { return false; }
};

// Selecting slots: records the predictor's values of every sampled pixel when
// asked, and leaves out the rows outside the selection.
struct SpreadHook {
  SampleSlots& slots;
  static constexpr bool kFromTable = false;
  void read(int64_t&, int64_t&) const {}
  // Runs for every sampled pixel, kept or not, so the recorded table has an entry for each row a
  // later pass will count.
  bool skip(int64_t wpred, int64_t max_error) const {
    if (slots.wp_out != nullptr) {
      // Uses `seen` before spread_row_skipped advances it: the third sampled row has seen = 2 and
      // fills words 4 and 5.
      int16_t* out = slots.wp_out + 2 * slots.seen;
      const int32_t error = weighted_error_property(max_error);
      out[0] = static_cast<int16_t>(wpred);
      out[1] = static_cast<int16_t>(error);
      // A value that changes in the narrowing clears the flag for good: a prediction of 40000
      // becomes -25536 and no longer compares equal.
      slots.wp_fits &= out[0] == wpred && out[1] == error;
    }
    // Advances `seen` on each call, so it must run exactly once per sampled row. With first_row
    // 100 and next_kept 102 the first two calls skip and the third keeps.
    return spread_row_skipped(slots);
  }
};

// Selecting slots with the predictor's values recorded before.
struct SpreadTableHook {
  SampleSlots& slots;
  static constexpr bool kFromTable = true;
  // Reads at the current `seen`, so it has to come before skip, which moves `seen` on to the next
  // row.
  void read(int64_t& wpred, int64_t& max_error) const {
    const int16_t* in = slots.wp_in + 2 * slots.seen;
    wpred = in[0];
    max_error = in[1];
  }
  bool skip(int64_t, int64_t) const { return spread_row_skipped(slots); }
};

// `push` takes each sample: a slot sink's write inlined, or the sink's call.
template <class Sample, bool kWp, class Push, class Hook = KeepAll>
void collect(RowSource<Sample> rows, uint64_t width, uint64_t height, int32_t channel_property, int32_t stream_property,
             std::span<const ReferenceChannel> references, const WeightedPredictorParams& wp_params, uint64_t stride,
             Push push, Hook hook = {}) {
  // The stride is a divisor in the countdown below, and the reference limit matches the two
  // readers and the eight property places 16 to 23.
  TROVEX_CHECK(stride >= 1, "sampling stride must be at least 1");
  TROVEX_CHECK(references.size() <= 2, "at most two reference channels");
  WeightedPredictorState wp;
  WpRowPredictions wp_row;
  if constexpr (kWp) wp = weighted_predictor_new(width, wp_params);
  std::span<const Sample> prev;
  std::span<const Sample> prev2;
  PropertyRow props{};
  TokenRow tokens{};
  // Properties 0 and 1 hold for the whole region and are set once; the others are overwritten for
  // each sample that is kept.
  props[0] = channel_property;
  props[1] = stream_property;
  std::array<ReferenceRowReader, 2> reference_rows;
  for (size_t r = 0; r < references.size(); ++r) reference_rows[r] = ReferenceRowReader(references[r]);
  for (uint64_t y = 0; y < height; ++y) {
    for (size_t r = 0; r < references.size(); ++r) reference_rows[r].start_row(y, width);
    const std::span<const Sample> cur = rows.row(y);
    TROVEX_CHECK(cur.size() == width, "sample row length must equal the region width");
    if (y > 0) TROVEX_CHECK(prev.size() == width, "previous row length must equal the region width");
    // The predictor sees the whole row, not just the sampled pixels, because its error state
    // depends on every earlier pixel. In row 1 there is no second row above, so row 0 stands in
    // for it, as it does in `prow`.
    if constexpr (kWp) wp_row.compute(wp, y, cur, prev, y > 1 ? prev2 : prev);
    // The countdown reaches 0 at x = y mod stride and then every stride pixels. With stride 4, row
    // 6 starts at 3 and samples x = 2, 6, 10 and so on.
    uint64_t countdown = (y % stride) + 1;
    int64_t prev_gradient = 0;
    const PredictorRows<Sample> prow{cur, prev, y > 1 ? prev2 : prev};
    // Columns [x0, x1); kInner: every one has two columns on either side.
    auto run = [&]<bool kInner>(uint64_t x0, uint64_t x1) __attribute__((always_inline)) {
      // The countdown and the left gradient live outside this lambda, so they carry over from one
      // column range to the next.
      for (uint64_t x = x0; x < x1; ++x) {
        const PredictorNeighbours nb = predictor_neighbours_in_row<Sample, kInner>(prow, x, y);
        const int64_t value = static_cast<int64_t>(cur[x]);
        int64_t wpred = 0;
        int64_t max_error = 0;
        if constexpr (kWp) {
          wpred = wp_row.prediction(x);
          max_error = wp_row.max_error(x);
        }
        const int64_t left_gradient = prev_gradient;
        // Updated before the sampling test, since a sampled pixel needs the gradient of its left
        // neighbour even when that neighbour is not sampled itself.
        prev_gradient = gradient_property_term(nb);
        if (--countdown != 0) continue;
        // Reset before the hook can leave the pixel out; a countdown left at 0 would wrap at the
        // next decrement and the row would give no more samples.
        countdown = stride;
        // The table's values replace the zeros here, so both property 15 and the tokens below are
        // computed from the recorded prediction and error.
        if constexpr (Hook::kFromTable) hook.read(wpred, max_error);
        if (hook.skip(wpred, max_error)) continue;
        fill_position_neighbour_properties(props.data(), x, y, nb, left_gradient);
        props[15] = weighted_error_property(max_error);
        for (size_t r = 0; r < 2; ++r) {
          int32_t* out = &props[16 + 4 * r];
          if (r < references.size()) {
            reference_rows[r].fill(x, out);
          } else {
            // `props` is reused between samples, and a missing reference channel reads as four
            // zero properties.
            out[0] = out[1] = out[2] = out[3] = 0;
          }
        }
        // Unrolled, so that each predictor's formula stands on its own.
        [&]<uint32_t... P>(std::integer_sequence<uint32_t, P...>) {
          ((tokens[P] = static_cast<uint8_t>(residual_token(zigzag_residual(value, predict_value(P, nb, wpred))))),
           ...);
        }(std::make_integer_sequence<uint32_t, NUM_MA_PREDS>{});
        push(props, tokens, property_value(value));
      }
    };
    // Splits the row into two edge ranges and an inner one. Width 10 gives [0, 2), [2, 8) and [8,
    // 10); width 3 gives [0, 2), an empty inner range and [2, 3); width 1 gives just [0, 1).
    const uint64_t inner_begin = std::min<uint64_t>(2, width);
    const uint64_t inner_end = std::max(inner_begin, width >= 2 ? width - 2 : 0);
    // The three ranges must run left to right, because they share the countdown and the previous
    // gradient.
    run.template operator()<false>(0, inner_begin);
    run.template operator()<true>(inner_begin, inner_end);
    run.template operator()<false>(inner_end, width);
    // The spans are shifted, not copied, so a row source must keep a row's storage intact while
    // the next two rows are fetched.
    prev2 = prev;
    prev = cur;
  }
}

// Its address also serves as a mark: collect_into compares against it and then inlines the slot
// write instead of calling through the pointer.
void push_slot_thunk(void* target, const PropertyRow& p, const TokenRow& t, int32_t v) {
  push_sample_into_slot(*static_cast<SampleSlots*>(target), p, t, v);
}

// Does the selection itself when called through the pointer. collect_into recognises the address
// and moves that test into a hook, so `seen` still advances once per row.
void push_spread_thunk(void* target, const PropertyRow& p, const TokenRow& t, int32_t v) {
  SampleSlots& slots = *static_cast<SampleSlots*>(target);
  if (!spread_row_skipped(slots)) push_spread_sample_into_slot(slots, p, t, v);
}

// Rows are spaced by the view's width, and the sample type must match the view's kind, as the
// pointer is cast without a test. The bound is checked by subtraction after start <= length, so it
// cannot wrap.
template <class Sample>
std::span<const Sample> fetch_region_row(const void* record, uint64_t y) {
  const ChannelRegion& r = *static_cast<const ChannelRegion*>(record);
  const ChannelView& v = *r.view;
  const uint64_t start = (r.y0 + y) * static_cast<uint64_t>(v.width) + r.x0;
  TROVEX_CHECK(start <= v.length && r.width <= v.length - start, "sample row must lie inside the channel");
  return std::span<const Sample>(static_cast<const Sample*>(v.samples) + start, r.width);
}

// Chooses the push and the hook from the sink's function address, so that the two slot sinks are
// inlined into the loop and other sinks are called for each sample.
template <class Sample, bool kWp>
void collect_into(RowSource<Sample> rows, uint64_t width, uint64_t height, int32_t channel_property,
                  int32_t stream_property, std::span<const ReferenceChannel> references,
                  const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink) {
  if (sink.push == &push_slot_thunk) {
    SampleSlots& slots = *static_cast<SampleSlots*>(sink.target);
    // Recorded predictor values are read only by selecting collections.
    TROVEX_CHECK(slots.wp_in == nullptr, "a collection of every row runs the predictor itself");
    collect<Sample, kWp>(rows, width, height, channel_property, stream_property, references, wp_params, stride,
                         [&](const PropertyRow& p, const TokenRow& t, int32_t v) {
                           push_sample_into_slot(slots, p, t, v);
                         });
    return;
  }
  if (sink.push == &push_spread_thunk) {
    SampleSlots& slots = *static_cast<SampleSlots*>(sink.target);
    // Recorded values stand in for the predictor: the loop is instantiated without it and the hook
    // supplies prediction and error for each sampled row. A collector without the predictor
    // ignores `wp_in`.
    if (kWp && slots.wp_in != nullptr) {
      collect<Sample, false>(rows, width, height, channel_property, stream_property, references, wp_params, stride,
                             [&](const PropertyRow& p, const TokenRow& t, int32_t v) {
                               push_spread_sample_into_slot(slots, p, t, v);
                             },
                             SpreadTableHook{slots});
      return;
    }
    collect<Sample, kWp>(rows, width, height, channel_property, stream_property, references, wp_params, stride,
                         [&](const PropertyRow& p, const TokenRow& t, int32_t v) {
                           push_spread_sample_into_slot(slots, p, t, v);
                         },
                         SpreadHook{slots});
    return;
  }
  // An unknown sink receives every sampled pixel; no selection is applied here.
  collect<Sample, kWp>(rows, width, height, channel_property, stream_property, references, wp_params, stride,
                       [&](const PropertyRow& p, const TokenRow& t, int32_t v) { sink.push(sink.target, p, t, v); });
}

// The colour channels of a region made row by row: the last three rows of
// all three, each made once when first asked for (rows are asked for in
// order, none more than two below the newest).
class ColourRows {
 public:
  // `stride`: the samples a row of the planes holds.
  // `narrow`, when given, holds the planes' samples in their place.
  ColourRows(const Image3& source, const NarrowYcocg* narrow, uint32_t code, uint64_t stride, uint64_t x0, uint64_t y0,
             uint64_t width)
      : source_(source), narrow_(narrow), code_(code), stride_(stride), x0_(x0), y0_(y0), width_(width), rows_(9 * width) {
    // The records point back at this object, which is why copying is deleted: a copy's records
    // would still refer to the original.
    for (uint32_t c = 0; c < 3; ++c) channels_[c] = {this, c};
  }
  ColourRows(const ColourRows&) = delete;
  ColourRows& operator=(const ColourRows&) = delete;

  // The first channel to ask for a row makes it for all three, and the others find it ready. The
  // pointer stays valid until row y + 3 is made, which takes over the same slot.
  const int32_t* row(uint32_t c, uint64_t y) {
    // With made_ at 5 the ring holds rows 2, 3 and 4: asking for row 2 passes, and row 1 fails
    // because row 4 has overwritten it.
    TROVEX_CHECK(made_ <= y + 3, "colour rows are asked for in order");
    for (; made_ <= y; ++made_) {
      int32_t* d = slot(made_);
      // `made_` counts rows within the region, so the region's origin is added to find the row in
      // the planes.
      const size_t offset = static_cast<size_t>((y0_ + made_) * stride_ + x0_);
      if (narrow_ != nullptr) {
        rct_run_from_narrow_ycocg(*narrow_, offset, static_cast<size_t>(width_), code_, d, d + width_,
                                  d + 2 * width_);
      } else {
        rct_run_from_ycocg(source_, offset, static_cast<size_t>(width_), code_, d, d + width_, d + 2 * width_);
      }
    }
    return slot(y) + c * width_;
  }

  RowSource<int32_t> rows_of(uint32_t c) const { return {&channels_[c], &fetch}; }
  // Channel c as a reference channel of the region.
  ReferenceChannel reference_of(uint32_t c) const {
    // The origin stays 0 because made rows already begin at the region's corner, and `samples` and
    // `stride` are not read once made_row is set.
    ReferenceChannel r;
    r.kind = 2;
    r.view_index = c;
    r.made_row = &fetch_reference;
    r.made_rows = &channels_[c];
    return r;
  }

 private:
  // A row callback receives a single record pointer, so the record carries both the owner and the
  // channel number.
  struct Channel {
    ColourRows* rows;
    uint32_t c;
  };
  // Each slot holds the three channel rows one after another. With width 10, row 4 goes to slot 1
  // at offset 30, and its channel 2 covers samples 50 to 59 of 90.
  int32_t* slot(uint64_t y) { return rows_.data() + (y % 3) * 3 * width_; }
  static std::span<const int32_t> fetch(const void* record, uint64_t y) {
    const Channel& ch = *static_cast<const Channel*>(record);
    return {ch.rows->row(ch.c, y), static_cast<size_t>(ch.rows->width_)};
  }
  static const int32_t* fetch_reference(const void* record, uint64_t y) {
    const Channel& ch = *static_cast<const Channel*>(record);
    return ch.rows->row(ch.c, y);
  }

  // Held by reference, as `narrow_` is by pointer, so the planes must outlive this object.
  const Image3& source_;
  const NarrowYcocg* narrow_;
  uint32_t code_;
  uint64_t stride_, x0_, y0_, width_;
  // Rows made so far, which is also the index of the next row to make.
  uint64_t made_ = 0;
  std::vector<int32_t> rows_;
  std::array<Channel, 3> channels_{};
};

}  // namespace

// Each full run of `stride` rows samples every column once, giving `width` samples. A leftover row
// gives width / stride, and one more while its index is below width % stride. For 10 x 7 at stride
// 4 that is 10 + 3 x 2 + 2 = 18.
uint64_t tree_sample_count(uint64_t width, uint64_t height, uint64_t stride) {
  TROVEX_CHECK(stride >= 1, "sampling stride must be at least 1");
  return (height / stride) * width + (height % stride) * (width / stride) + std::min(height % stride, width % stride);
}

// The expansions for one sample type share a signature, so collect_source_samples can choose
// between the plain and the predictor form with a conditional expression.
#define TROVEX_COLLECTOR(name, Sample, wp)                                                                            \
  void name(RowSource<Sample> rows, uint64_t width, uint64_t height, int32_t channel_property,                        \
            int32_t stream_property, std::span<const ReferenceChannel> references,                                    \
            const WeightedPredictorParams& wp_params, uint64_t stride, TreeSampleSink sink) {                         \
    collect_into<Sample, wp>(rows, width, height, channel_property, stream_property, references, wp_params, stride,  \
                             sink);                                                                                   \
  }
TROVEX_COLLECTOR(collect_tree_samples, uint8_t, false)
TROVEX_COLLECTOR(collect_tree_samples_u8_wp, uint8_t, true)
TROVEX_COLLECTOR(collect_tree_samples_u16, uint16_t, false)
TROVEX_COLLECTOR(collect_tree_samples_u16_wp, uint16_t, true)
TROVEX_COLLECTOR(collect_tree_samples_i32, int32_t, false)
TROVEX_COLLECTOR(collect_tree_samples_i32_wp, int32_t, true)
#undef TROVEX_COLLECTOR

TreeSampleSink slot_sink(SampleSlots& slots) { return {&slots, &push_slot_thunk}; }

// The source keeps only the region's address, and the caller must pick the function whose type
// matches the view's kind.
RowSource<uint8_t> channel_rows_u8(const ChannelRegion& region) { return {&region, &fetch_region_row<uint8_t>}; }
RowSource<uint16_t> channel_rows_u16(const ChannelRegion& region) { return {&region, &fetch_region_row<uint16_t>}; }
RowSource<int32_t> channel_rows_i32(const ChannelRegion& region) { return {&region, &fetch_region_row<int32_t>}; }

// Resolves the source's channel list first, since the channel index and the references' view
// indices count within that list.
void collect_source_samples(const SampleJobContext& context, size_t i, SampleSlots& slots) {
  TROVEX_CHECK(i < context.sources.size(), "sample source index must lie inside the source list");
  const SampleSource& src = context.sources[i];
  std::span<const ChannelView> list = context.channels;
  // An override source needs its group's list to be present; an empty optional is an invariant
  // failure, not a fall back to the frame list.
  if (src.kind == 1) {
    TROVEX_CHECK(src.group < context.overrides.size() && context.overrides[src.group].has_value(), "override group");
    list = *context.overrides[src.group];
  }
  TROVEX_CHECK(src.channel < list.size(), "sample source channel must lie inside its list");
  const ChannelView& view = list[src.channel];
  const ChannelRegion region{&view, src.x0, src.y0, src.width};
  const int32_t cp = static_cast<int32_t>(src.channel_property);
  const int32_t sp = static_cast<int32_t>(src.stream_property);
  // A non-zero `spread_count` is what marks the slots as selecting.
  const TreeSampleSink sink = slots.spread_count != 0 ? TreeSampleSink{&slots, &push_spread_thunk} : slot_sink(slots);
  const bool wp = context.use_wp;
  // Colour channels made row by row: the channel's own rows when it is one,
  // and its references to them.
  std::optional<ColourRows> made;
  std::vector<ReferenceChannel> made_references;
  std::span<const ReferenceChannel> references = src.references;
  // Only the frame list has made colour channels; override lists are read from their own views.
  if (context.colour_source != nullptr && src.kind == 0) {
    bool reads_colour = src.channel < 3;
    // A reference whose view is unknown carries UINT64_MAX and so does not count as colour.
    for (const ReferenceChannel& r : src.references) reads_colour |= r.view_index < 3;
    if (reads_colour) {
      TROVEX_CHECK(context.channels.size() >= 3, "a set with made colour rows has three colour channels");
      const ChannelView& colour = context.channels[0];
      // Made rows bypass the bounds check of fetch_region_row, so the whole region is checked here
      // once.
      TROVEX_CHECK(src.x0 + src.width <= colour.width && src.y0 + src.height <= colour.height,
                   "a made colour region must lie inside the colour channels");
      made.emplace(*context.colour_source, context.colour_narrow, context.colour_code, colour.width, src.x0, src.y0,
                   src.width);
      // The source is shared and const, so its references are copied before the colour ones are
      // redirected to made rows; the others keep their own storage.
      made_references = src.references;
      for (ReferenceChannel& r : made_references)
        if (r.view_index < 3) r = made->reference_of(static_cast<uint32_t>(r.view_index));
      references = made_references;
    }
  }
  // A later channel may have `made` set just for its references; it then falls through to the
  // switch and reads its own samples from its view.
  if (made && src.channel < 3) {
    (wp ? collect_tree_samples_i32_wp : collect_tree_samples_i32)(made->rows_of(static_cast<uint32_t>(src.channel)),
                                                                  src.width, src.height, cp, sp, references,
                                                                  context.wp_params, context.stride, sink);
    return;
  }
  switch (view.kind) {
    case 0:
      (wp ? collect_tree_samples_u8_wp : collect_tree_samples)(channel_rows_u8(region), src.width, src.height, cp, sp,
                                                               references, context.wp_params, context.stride, sink);
      break;
    case 1:
      (wp ? collect_tree_samples_u16_wp : collect_tree_samples_u16)(channel_rows_u16(region), src.width, src.height, cp,
                                                                    sp, references, context.wp_params,
                                                                    context.stride, sink);
      break;
    default:
      (wp ? collect_tree_samples_i32_wp : collect_tree_samples_i32)(channel_rows_i32(region), src.width, src.height, cp,
                                                                    sp, references, context.wp_params,
                                                                    context.stride, sink);
      break;
  }
}

}  // namespace trovex
