/*
 * Turns the samples of one channel, or of a group's channels in order, into context-tagged tokens
 * of their prediction residuals. A row source hands out rows; channel_loop sends them to the
 * gradient, weighted or general loop, while the group drivers run weighted channels through
 * wp_driver_channel. The loops are templates over sample type and output form, a plain token
 * vector or a run builder. Row 0 has its own rule and must come first, because later rows read the
 * rows above and the weighted state carries on between rows. The scratch lends that state and the
 * row buffers to one channel at a time.
 */
#include "lossless/predictor/tokens.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "check.h"
#include "lossless/ma_properties.h"
#include "worker_scratch.h"

namespace trovex {

FixedPredictorScratch& fixed_predictor_scratch(WorkerScratch& scratch) { return scratch.part<FixedPredictorScratch>(); }

namespace {

// The two overloads of emit let one loop template fill either output form; the type of out picks
// the overload at compile time.
__attribute__((always_inline)) inline void emit(std::vector<Token>& out, uint32_t context, uint32_t value) {
  out.emplace_back(context, value);
}
__attribute__((always_inline)) inline void emit(TokenRunBuilder& out, uint32_t context, uint32_t value) {
  push_run_token(out, context, value);
}

// Ignores the max error, so the weighted row loops can call it just as they call BucketedContext.
struct FixedContext {
  uint32_t context;
  uint32_t operator()(int64_t) const { return context; }
};
// Picks a context per sample from the weighted predictor's max error. It keeps a pointer to the
// table, which must therefore outlive the row loop that uses it.
struct BucketedContext {
  const WpContextTable* table;
  // The fixed tree that states this rule to a decoder splits on the 32-bit
  // max-error property, so the bucket is taken from its low 32 bits.
  uint32_t operator()(int64_t max_error) const {
    return table->contexts[wp_error_bucket(weighted_error_property(max_error), table->shift)];
  }
};

[[noreturn]] void unsupported(uint32_t id) {
  fatal("internal error: entered unreachable code: unsupported modular predictor " + std::to_string(id));
}

// Narrows the seven neighbours to the five that the weighted predictor takes, dropping WW and NEE.
// The initialiser is positional: N, W, NE, NW, NN, and not the W-first order of
// PredictorNeighbours.
inline WpNeighbours wp_neighbours(const PredictorNeighbours& nb) { return WpNeighbours{nb.n, nb.w, nb.ne, nb.nw, nb.nn}; }

// Emits one weighted-predictor token per sample of a row y >= 1. The first
// and last columns take the edge rules; the columns between them read their
// neighbours directly.
template <class Sample, class Ctx, class Out>
void wp_row(const WpRows<Sample>& rows, WeightedPredictorState& state, const WpRowOffsets& offsets, Ctx ctx,
            Out& out) {
  // The interior loop below reads all three rows through raw pointers, so equal lengths are
  // established here once instead of at each access. At y = 1 the callers pass row 0 as both prev
  // and prev2.
  TROVEX_CHECK(rows.prev.size() == rows.cur.size(), "previous row must have the current row's length");
  TROVEX_CHECK(rows.prev2.size() == rows.prev.size(), "second previous row must have the previous row's length");
  const size_t width = rows.cur.size();
  if (width == 0) return;
  TROVEX_CHECK(width <= state.width, "row must fit the weighted predictor's width");
  check_weighted_predictor_row(state, offsets.current, offsets.previous);
  const wp_detail::Core core(state);
  const PredictorRows<Sample> pr{rows.cur, rows.prev, rows.prev2};
  const Sample* cur = rows.cur.data();
  const Sample* prev = rows.prev.data();
  const Sample* prev2 = rows.prev2.data();
  // One prediction record serves the whole row: each step refills it, and what the last step
  // leaves is stored in the state after the row.
  wp_detail::Prediction p{};
  auto one = [&](size_t x, const WpNeighbours& nb) {
    const int64_t sample = static_cast<int64_t>(cur[x]);
    const int64_t prediction = core.step(sample, x, offsets.current, offsets.previous, nb, p);
    // The context comes from the max error that the step for this same sample has just left in p,
    // so the step must run before ctx is evaluated.
    emit(out, ctx(p.max_error), zigzag_residual(sample, prediction));
  };
  // At x = 0 this makes W and NW equal to N, and in the last column it makes NE equal to N.
  auto edge = [&](size_t x) { one(x, wp_neighbours(predictor_neighbours_at(pr, x))); };
  edge(0);
  // Written as x + 1 < width so that the last column is left to the edge rule, since prev[x + 1]
  // does not exist there. A row of width 2 skips this loop and is coded by the two edge calls
  // alone.
  for (size_t x = 1; x + 1 < width; ++x) {
    const WpNeighbours nb{static_cast<int64_t>(prev[x]), static_cast<int64_t>(cur[x - 1]),
                          static_cast<int64_t>(prev[x + 1]), static_cast<int64_t>(prev[x - 1]),
                          static_cast<int64_t>(prev2[x])};
    one(x, nb);
  }
  // In a row of width 1, column 0 is also the last column and already has its token; without this
  // test it would get a second one.
  if (width > 1) edge(width - 1);
  weighted_predictor_record(state, p);
}

// Row 0 of a weighted channel. There is no row above, so N, NE, NW and NN all take the value of W,
// which is 0 at x = 0. The state must have been set up for this channel just before, and the
// offsets are those that wp_driver_channel also uses for its row 0.
template <class Sample, class Ctx, class Out>
void wp_first_row(std::span<const Sample> row, WeightedPredictorState& state, Ctx ctx, Out& out) {
  const WpRowOffsets offsets{state.width + 2, 0};
  if (row.empty()) return;
  TROVEX_CHECK(row.size() <= state.width, "row must fit the weighted predictor's width");
  check_weighted_predictor_row(state, offsets.current, offsets.previous);
  const wp_detail::Core core(state);
  wp_detail::Prediction p{};
  for (size_t x = 0; x < row.size(); ++x) {
    const PredictorNeighbours nb = predictor_neighbours_first_row(row, x);
    const int64_t sample = static_cast<int64_t>(row[x]);
    const int64_t prediction = core.step(sample, x, offsets.current, offsets.previous, wp_neighbours(nb), p);
    emit(out, ctx(p.max_error), zigzag_residual(sample, prediction));
  }
  weighted_predictor_record(state, p);
}

// Fetches a row and insists on the exact channel width. The loops index rows by the channel width
// without further checks, so a shorter row would be read past its end.
template <class Sample>
std::span<const Sample> fetch_row(const RowSource<Sample>& source, uint64_t y, uint64_t width) {
  const std::span<const Sample> row = source.row(y);
  TROVEX_CHECK(row.size() == width, "row source must return rows of the channel width");
  return row;
}

// Readies the scratch's single weighted state for a new channel. An existing state is reset to the
// new width and parameters instead of being allocated again, so a reference from an earlier call
// must not be used for its old channel any more.
WeightedPredictorState& scratch_wp_state(FixedPredictorScratch& scratch, uint64_t width,
                                         const WeightedPredictorParams& params) {
  if (scratch.wp) {
    weighted_predictor_reset(*scratch.wp, width, params);
  } else {
    scratch.wp = std::make_unique<WeightedPredictorState>(weighted_predictor_new(width, params));
  }
  return *scratch.wp;
}

// A whole weighted channel: row 0 by the first-row rule, then the row loop.
template <class Sample, class Ctx, class Out>
void wp_channel(const RowSource<Sample>& source, uint64_t width, uint64_t height, Ctx ctx,
                FixedPredictorScratch& scratch, Out& out, const WeightedPredictorParams& params) {
  WeightedPredictorState& state = scratch_wp_state(scratch, width, params);
  // Row 0 is fetched without a test, so height must be at least 1; channel_loop returns early for
  // empty channels.
  std::span<const Sample> prev = fetch_row(source, 0, width);
  wp_first_row(prev, state, ctx, out);
  // Row 1 has no second row above it. Starting prev2 at row 0 makes its NN equal to N, as the edge
  // rules require.
  std::span<const Sample> prev2 = prev;
  for (uint64_t y = 1; y < height; ++y) {
    const std::span<const Sample> cur = fetch_row(source, y, width);
    wp_row(WpRows<Sample>{cur, prev, prev2}, state, wp_row_offsets(width, y), ctx, out);
    // Only the spans move down, no samples are copied, so the source must keep three rows valid at
    // once. At y = 3 they are rows 3, 2 and 1. prev2 has to be assigned before prev is
    // overwritten.
    prev2 = prev;
    prev = cur;
  }
}

// Appends one row of finished tokens under a single context. A vector is grown ahead of the loop,
// at least doubling: with capacity 1000, size 900 and a row of 256, the need is 1156 and 2000 is
// reserved. Reserving just the need could reallocate on every row.
template <class Sample, class Out>
void emit_residual_row(uint32_t context, std::span<const uint32_t> residual, Out& out) {
  if constexpr (std::is_same_v<Out, std::vector<Token>>) {
    const size_t need = out.size() + residual.size();
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  }
  for (uint32_t v : residual) emit(out, context, v);
}

// Gradient channel by way of the row kernel, which takes 32-bit rows. Samples of 32 bits are used
// in place, while narrower ones are first widened into scratch buffers. Width and height must not
// be zero, because entry 0 of row 0 is touched unconditionally.
template <class Sample, class Out>
void gradient_channel(uint32_t context, const RowSource<Sample>& source, uint64_t width, uint64_t height,
                      GradientRowKernel kernel, FixedPredictorScratch& scratch, Out& out) {
  constexpr bool widen = !std::is_same_v<Sample, int32_t>;
  scratch.residual.resize(width);
  // Widened rows alternate between the two buffers by the parity of y. Row 2 overwrites the buffer
  // of row 0 while row 1, then the row above, stays intact in the other; with a single buffer,
  // prev and cur would be the same memory.
  std::vector<int32_t>* bufs[2] = {&scratch.row_b, &scratch.row_a};
  if (widen) {
    scratch.row_a.resize(width);
    scratch.row_b.resize(width);
  }
  auto row_i32 = [&](uint64_t y) -> std::span<const int32_t> {
    const std::span<const Sample> row = fetch_row(source, y, width);
    if constexpr (widen) {
      std::vector<int32_t>& b = *bufs[y & 1];
      for (size_t x = 0; x < width; ++x) b[x] = static_cast<int32_t>(row[x]);
      return std::span<const int32_t>(b.data(), width);
    } else {
      return row;
    }
  };
  // A single residual buffer serves every row, so each row's tokens must be emitted before the
  // next row is computed.
  std::span<uint32_t> residual(scratch.residual.data(), width);
  std::span<const int32_t> prev = row_i32(0);
  // Row 0 is predicted by 0 at its first sample and by W after that, the same rule as in
  // gradient_residual_row_zigzag.
  residual[0] = zigzag_residual(prev[0], 0);
  for (size_t x = 1; x < width; ++x) residual[x] = zigzag_residual(prev[x], prev[x - 1]);
  emit_residual_row<Sample>(context, residual, out);
  for (uint64_t y = 1; y < height; ++y) {
    const std::span<const int32_t> cur = row_i32(y);
    // Column 0 has no west neighbour. W and NW both take the value of N there, so the gradient N +
    // N - N is simply N.
    residual[0] = zigzag_residual(cur[0], prev[0]);
    kernel(cur, prev, residual, width);
    emit_residual_row<Sample>(context, residual, out);
    prev = cur;
  }
}

// These overloads choose the single-sample function that matches the output form, so that
// other_channel can code its first row with one call.
inline void push_fixed_prediction(uint32_t predictor, std::vector<Token>& out, uint32_t context, int32_t sample,
                                  const PredictorNeighbours& nb) {
  push_fixed_prediction_token(predictor, out, context, sample, nb);
}
inline void push_fixed_prediction(uint32_t predictor, TokenRunBuilder& out, uint32_t context, int32_t sample,
                                  const PredictorNeighbours& nb) {
  push_fixed_prediction_run_token(predictor, out, context, sample, nb);
}

// The general loop for predictors that need neither a row kernel nor running state. It tests the
// identifier once before any row is fetched. Identifier 6 passes that test but fails in
// predict_fixed_value, so weighted channels must be routed elsewhere, as channel_loop does.
template <class Sample, class Out>
void other_channel(uint32_t context, const RowSource<Sample>& source, uint64_t width, uint64_t height,
                   uint32_t predictor, Out& out) {
  if (predictor >= NUM_MA_PREDS) unsupported(predictor);
  std::span<const Sample> prev = fetch_row(source, 0, width);
  for (size_t x = 0; x < width; ++x) {
    push_fixed_prediction(predictor, out, context, static_cast<int32_t>(prev[x]),
                          predictor_neighbours_first_row(prev, x));
  }
  std::span<const Sample> prev2 = prev;
  for (uint64_t y = 1; y < height; ++y) {
    const std::span<const Sample> cur = fetch_row(source, y, width);
    const PredictorRows<Sample> pr{cur, prev, prev2};
    for (size_t x = 0; x < width; ++x) {
      const PredictorNeighbours nb = predictor_neighbours_at(pr, x);
      // With predictor 3, W = 5 and N = 8 the prediction is 13 / 2 = 6; a sample of 4 then has
      // residual -2 and token 3.
      emit(out, context, zigzag_residual(static_cast<int64_t>(cur[x]), predict_fixed_value(predictor, nb)));
    }
    prev2 = prev;
    prev = cur;
  }
}

template <class Sample, class Out>
void channel_loop(uint32_t context, const RowSource<Sample>& source, uint64_t width, uint64_t height,
                  uint32_t predictor, GradientRowKernel kernel, FixedPredictorScratch& scratch, Out& out,
                  const WeightedPredictorParams& wp_params) {
  // An empty channel yields no tokens. The loops below rely on this return, since each of them
  // fetches row 0 at once.
  if (width == 0 || height == 0) return;
  if (predictor == ModularPredictor::Gradient) {
    // The kernel is needed on this path alone, so callers may pass null with any other predictor.
    TROVEX_CHECK(kernel != nullptr, "gradient row kernel must be given");
    gradient_channel(context, source, width, height, kernel, scratch, out);
  } else if (predictor == ModularPredictor::Weighted) {
    wp_channel(source, width, height, FixedContext{context}, scratch, out, wp_params);
  } else {
    other_channel(context, source, width, height, predictor, out);
  }
}

}  // namespace

// --- weighted row loops -----------------------------------------------------

#define TROVEX_WP_ROW(name, Sample, CtxArg, CtxMake, Out)                                                    \
  void name(WpRows<Sample> rows, WeightedPredictorState& state, const WpRowOffsets& offsets, CtxArg ctx,    \
            Out& out) {                                                                                      \
    wp_row(rows, state, offsets, CtxMake, out);                                           \
  }

// Twelve row functions come from one body: three sample types, fixed or bucketed context, vector
// or run output. The bucketed ones take the table by reference and hold its address just for the
// call.
TROVEX_WP_ROW(wp_tokenize_row, int32_t, uint32_t, FixedContext{ctx}, std::vector<Token>)
TROVEX_WP_ROW(wp_tokenize_row_u8, uint8_t, uint32_t, FixedContext{ctx}, std::vector<Token>)
TROVEX_WP_ROW(wp_tokenize_row_u16, uint16_t, uint32_t, FixedContext{ctx}, std::vector<Token>)
TROVEX_WP_ROW(wp_tokenize_row_bucketed, int32_t, const WpContextTable&, BucketedContext{&ctx}, std::vector<Token>)
TROVEX_WP_ROW(wp_tokenize_row_bucketed_u8, uint8_t, const WpContextTable&, BucketedContext{&ctx}, std::vector<Token>)
TROVEX_WP_ROW(wp_tokenize_row_bucketed_u16, uint16_t, const WpContextTable&, BucketedContext{&ctx},
              std::vector<Token>)
TROVEX_WP_ROW(wp_tokenize_row_runs, int32_t, uint32_t, FixedContext{ctx}, TokenRunBuilder)
TROVEX_WP_ROW(wp_tokenize_row_runs_u8, uint8_t, uint32_t, FixedContext{ctx}, TokenRunBuilder)
TROVEX_WP_ROW(wp_tokenize_row_runs_u16, uint16_t, uint32_t, FixedContext{ctx}, TokenRunBuilder)
TROVEX_WP_ROW(wp_tokenize_row_runs_bucketed, int32_t, const WpContextTable&, BucketedContext{&ctx}, TokenRunBuilder)
TROVEX_WP_ROW(wp_tokenize_row_runs_bucketed_u8, uint8_t, const WpContextTable&, BucketedContext{&ctx},
              TokenRunBuilder)
TROVEX_WP_ROW(wp_tokenize_row_runs_bucketed_u16, uint16_t, const WpContextTable&, BucketedContext{&ctx},
              TokenRunBuilder)

#undef TROVEX_WP_ROW

void wp_tokenize_first_row_runs(uint32_t context, std::span<const int32_t> row, WeightedPredictorState& state,
                                TokenRunBuilder& out) {
  // Both first-row run functions expect a state freshly prepared for the channel and append to the
  // builder without flushing it.
  wp_first_row(row, state, FixedContext{context}, out);
}

void wp_tokenize_first_row_runs_bucketed(const WpContextTable& table, std::span<const int32_t> row,
                                         WeightedPredictorState& state, TokenRunBuilder& out) {
  wp_first_row(row, state, BucketedContext{&table}, out);
}

// --- single samples -----------------------------------------------------------

void push_fixed_prediction_token(uint32_t predictor, std::vector<Token>& out, uint32_t context, int32_t sample,
                                 const PredictorNeighbours& nb) {
  // This test rejects identifiers from 14 up. Identifier 6 gets past it and is stopped by the
  // check inside predict_fixed_value, because no weighted prediction is available here.
  if (predictor >= NUM_MA_PREDS) unsupported(predictor);
  out.emplace_back(context, zigzag_residual(sample, predict_fixed_value(predictor, nb)));
}

void push_fixed_prediction_run_token(uint32_t predictor, TokenRunBuilder& out, uint32_t context, int32_t sample,
                                     const PredictorNeighbours& nb) {
  if (predictor >= NUM_MA_PREDS) unsupported(predictor);
  push_run_token(out, context, zigzag_residual(sample, predict_fixed_value(predictor, nb)));
}

// --- row sources ----------------------------------------------------------------

namespace {
// Finds row y of a rectangle inside a flat sample array. The record arrives as an untyped pointer,
// so it must really be a ChannelRowRecord of the same sample type; nothing at run time can detect
// a mismatch.
template <class Sample>
std::span<const Sample> channel_row(const void* record, uint64_t y) {
  const auto& r = *static_cast<const ChannelRowRecord<Sample>*>(record);
  // With first_row 2, stride 10 and first_column 3, row y = 1 starts at (1 + 2) x 10 + 3 = 33, and
  // a width of 4 covers entries 33 to 36.
  const uint64_t start = (y + r.first_row) * r.stride + r.first_column;
  // The first comparison keeps the subtraction from wrapping below zero, and subtracting instead
  // of adding the width to start keeps the second from overflowing.
  TROVEX_CHECK(start <= r.samples.size() && r.width <= r.samples.size() - start,
               "channel row must lie inside its samples");
  return r.samples.subspan(start, r.width);
}
}  // namespace

std::span<const uint8_t> channel_row_u8(const void* record, uint64_t y) { return channel_row<uint8_t>(record, y); }
std::span<const uint16_t> channel_row_u16(const void* record, uint64_t y) { return channel_row<uint16_t>(record, y); }
std::span<const int32_t> channel_row_i32(const void* record, uint64_t y) { return channel_row<int32_t>(record, y); }

std::span<const int32_t> image3_plane_row(const void* record, uint64_t y) {
  const auto& r = *static_cast<const Image3PlaneRowRecord*>(record);
  TROVEX_CHECK(r.plane <= 2, "image plane index must be at most 2");
  const ImagePlane& plane = r.image->planes[r.plane];
  const uint64_t row = y + r.first_row;
  // Tests the column bound before subtracting it, for the same reason as in channel_row. The
  // returned span points into the plane itself, so it stays usable only while the image does.
  TROVEX_CHECK(row < plane.ysize() && r.first_column <= plane.xsize() && r.width <= plane.xsize() - r.first_column,
               "plane row must lie inside its plane");
  return std::span<const int32_t>(plane.row_i32(row) + r.first_column, r.width);
}

// --- channel loops ----------------------------------------------------------------

void tokenize_channel_single_context(uint32_t context, const RowSource<int32_t>& source, uint64_t width,
                                     uint64_t height, uint32_t predictor, GradientRowKernel kernel,
                                     FixedPredictorScratch& scratch, std::vector<Token>& out,
                                     const WeightedPredictorParams& wp_params) {
  // The four channel entry points differ in sample type and output form alone. Each appends to out
  // and leaves what it already holds in place.
  channel_loop(context, source, width, height, predictor, kernel, scratch, out, wp_params);
}
void tokenize_channel_single_context_u16(uint32_t context, const RowSource<uint16_t>& source, uint64_t width,
                                         uint64_t height, uint32_t predictor, GradientRowKernel kernel,
                                         FixedPredictorScratch& scratch, std::vector<Token>& out,
                                         const WeightedPredictorParams& wp_params) {
  channel_loop(context, source, width, height, predictor, kernel, scratch, out, wp_params);
}
void tokenize_channel_runs(uint32_t context, const RowSource<int32_t>& source, uint64_t width, uint64_t height,
                           uint32_t predictor, GradientRowKernel kernel, FixedPredictorScratch& scratch,
                           TokenRunBuilder& out, const WeightedPredictorParams& wp_params) {
  // The builder is not flushed here, so the caller must do that once the channel's tokens are in,
  // as tokenize_group_fixed_predictors does.
  channel_loop(context, source, width, height, predictor, kernel, scratch, out, wp_params);
}
void tokenize_channel_runs_u16(uint32_t context, const RowSource<uint16_t>& source, uint64_t width,
                               uint64_t height, uint32_t predictor, GradientRowKernel kernel,
                               FixedPredictorScratch& scratch, TokenRunBuilder& out,
                               const WeightedPredictorParams& wp_params) {
  channel_loop(context, source, width, height, predictor, kernel, scratch, out, wp_params);
}

// --- group tokenisation ------------------------------------------------------------

uint32_t fixed_channel_context(const FixedRegion& region, uint32_t channel, const WpContextTable* table) {
  // With a table, a channel that is not weighted puts all its tokens in the table's first context.
  // A weighted channel ignores this value and picks a context per sample.
  if (table != nullptr) return table->contexts[0];
  // Contexts run opposite to channels: of four channels, channel 0 gets context 3 and channel 3
  // gets context 0. The channel must be below the total, or the unsigned subtraction wraps.
  return region.total_channels() - 1 - channel;
}

namespace {

// One row y >= 1 of a weighted channel through the row loop of its sample
// type, context mode and output form.
template <class Sample, class Ctx, class Out>
void wp_driver_row(const WpRows<Sample>& rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                   const Ctx& ctx, Out& out) {
  // The choice is made at compile time, so a combination of types instantiates just the call that
  // fits it. The bucketed case is recognised by the context being the table itself and not a
  // number.
  constexpr bool runs = std::is_same_v<Out, TokenRunBuilder>;
  constexpr bool bucketed = std::is_same_v<Ctx, WpContextTable>;
  if constexpr (std::is_same_v<Sample, int32_t>) {
    if constexpr (runs && bucketed) wp_tokenize_row_runs_bucketed(rows, state, offsets, ctx, out);
    else if constexpr (runs) wp_tokenize_row_runs(rows, state, offsets, ctx, out);
    else if constexpr (bucketed) wp_tokenize_row_bucketed(rows, state, offsets, ctx, out);
    else wp_tokenize_row(rows, state, offsets, ctx, out);
  } else if constexpr (std::is_same_v<Sample, uint16_t>) {
    if constexpr (runs && bucketed) wp_tokenize_row_runs_bucketed_u16(rows, state, offsets, ctx, out);
    else if constexpr (runs) wp_tokenize_row_runs_u16(rows, state, offsets, ctx, out);
    else if constexpr (bucketed) wp_tokenize_row_bucketed_u16(rows, state, offsets, ctx, out);
    else wp_tokenize_row_u16(rows, state, offsets, ctx, out);
  } else {
    static_assert(std::is_same_v<Sample, uint8_t>);
    if constexpr (runs && bucketed) wp_tokenize_row_runs_bucketed_u8(rows, state, offsets, ctx, out);
    else if constexpr (runs) wp_tokenize_row_runs_u8(rows, state, offsets, ctx, out);
    else if constexpr (bucketed) wp_tokenize_row_bucketed_u8(rows, state, offsets, ctx, out);
    else wp_tokenize_row_u8(rows, state, offsets, ctx, out);
  }
}

// A weighted channel of the group drivers, with the parameters that the
// stream signals. Row 0 of i32 samples in run form goes through the first-row
// run loops; every other row 0 is predicted here sample by sample.
template <class Sample, class Ctx, class Out>
void wp_driver_channel(const RowSource<Sample>& source, uint64_t width, uint64_t height, const Ctx& ctx,
                       FixedPredictorScratch& scratch, Out& out, const WeightedPredictorParams& params) {
  constexpr bool runs = std::is_same_v<Out, TokenRunBuilder>;
  constexpr bool bucketed = std::is_same_v<Ctx, WpContextTable>;
  // The state takes the channel's own width, so the width + 2 used below for row 0 equals the
  // offset that wp_first_row derives from state.width.
  WeightedPredictorState& state = scratch_wp_state(scratch, width, params);
  std::span<const Sample> prev = fetch_row(source, 0, width);
  if constexpr (runs && std::is_same_v<Sample, int32_t>) {
    if constexpr (bucketed) wp_tokenize_first_row_runs_bucketed(ctx, prev, state, out);
    else wp_tokenize_first_row_runs(ctx, prev, state, out);
  } else {
    for (size_t x = 0; x < width; ++x) {
      const int64_t sample = static_cast<int64_t>(prev[x]);
      const int64_t p =
          weighted_predict(state, sample, x, width + 2, 0, wp_neighbours(predictor_neighbours_first_row(prev, x)));
      uint32_t context;
      // state.max_error belongs to the sample just predicted, so the context must be read after
      // weighted_predict and before the next column.
      if constexpr (bucketed) context = BucketedContext{&ctx}(state.max_error);
      else context = ctx;
      emit(out, context, zigzag_residual(sample, p));
    }
  }
  std::span<const Sample> prev2 = prev;
  for (uint64_t y = 1; y < height; ++y) {
    const std::span<const Sample> cur = fetch_row(source, y, width);
    wp_driver_row(WpRows<Sample>{cur, prev, prev2}, state, wp_row_offsets(width, y), ctx, out);
    prev2 = prev;
    prev = cur;
  }
}

// Routes one channel of a region. Weighted channels go to the driver, with either the table or the
// plain context number as the context argument, and the type of that argument selects the bucketed
// or the fixed row functions.
template <class Sample, class Out>
void fixed_channel(const FixedRegion& region, const RowSource<Sample>& source, uint32_t predictor, uint32_t context,
                   const WpContextTable* table, FixedPredictorScratch& scratch, Out& out) {
  if (region.width == 0 || region.height == 0) return;
  if (predictor == ModularPredictor::Weighted) {
    // The stream signals region.wp_params; predict with exactly those.
    if (table != nullptr) {
      wp_driver_channel(source, region.width, region.height, *table, scratch, out, region.wp_params);
    } else {
      wp_driver_channel(source, region.width, region.height, context, scratch, out, region.wp_params);
    }
    return;
  }
  // The weighted case has already returned, so channel_loop takes its gradient or general path
  // here and does not use the parameters.
  channel_loop(context, source, region.width, region.height, predictor, region.kernel, scratch, out,
               region.wp_params);
}

// Picks the samples behind a channel index: indices below num_colour read a colour plane, any
// other reads alpha. Each row record lives on the stack and the row source merely points to it,
// which is enough because the channel is finished before the record goes out of scope.
template <class Out>
void fixed_channel_any(const FixedRegion& region, uint32_t channel, FixedPredictorScratch& scratch, Out& out,
                       const WpContextTable* table) {
  TROVEX_CHECK(channel < region.predictors.size(), "channel index must be inside the predictor list");
  const uint32_t predictor = region.predictors[channel];
  const uint32_t context = fixed_channel_context(region, channel, table);
  if (channel < region.num_colour) {
    TROVEX_CHECK(channel <= 2 && region.planes != nullptr, "colour channel index must be at most 2");
    const Image3PlaneRowRecord rec{region.planes, channel, region.y0, region.x0, region.width};
    fixed_channel(region, RowSource<int32_t>{&rec, &image3_plane_row}, predictor, context, table, scratch, out);
    return;
  }
  TROVEX_CHECK(region.alpha != nullptr, "alpha channel must exist");
  const AlphaPlane& a = *region.alpha;
  // Alpha is read in the sample type it is stored in. Record and callback must be of the same type
  // in each case, since the row source erases the record's type.
  switch (a.kind) {
    case AlphaPlane::Kind::U8: {
      const ChannelRowRecord<uint8_t> rec{region.y0, region.alpha_stride, region.x0, a.u8, region.width};
      fixed_channel(region, RowSource<uint8_t>{&rec, &channel_row_u8}, predictor, context, table, scratch, out);
      break;
    }
    case AlphaPlane::Kind::U16: {
      const ChannelRowRecord<uint16_t> rec{region.y0, region.alpha_stride, region.x0, a.u16, region.width};
      fixed_channel(region, RowSource<uint16_t>{&rec, &channel_row_u16}, predictor, context, table, scratch, out);
      break;
    }
    case AlphaPlane::Kind::I32: {
      const ChannelRowRecord<int32_t> rec{region.y0, region.alpha_stride, region.x0, a.i32, region.width};
      fixed_channel(region, RowSource<int32_t>{&rec, &channel_row_i32}, predictor, context, table, scratch, out);
      break;
    }
  }
}

// Multiplies sizes for a reservation and fails on 64-bit overflow, where a plain product would
// wrap to a small number: 2^32 x 2^32 would come out as 0.
size_t checked_product(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  TROVEX_CHECK(!__builtin_mul_overflow(a, b, &r), "token count must fit the address space");
  return static_cast<size_t>(r);
}

}  // namespace

void tokenize_channel_fixed(const FixedRegion& region, uint32_t channel, FixedPredictorScratch& scratch,
                            std::vector<Token>& out, const WpContextTable* table) {
  fixed_channel_any(region, channel, scratch, out, table);
}

void tokenize_channel_fixed_runs(const FixedRegion& region, uint32_t channel, FixedPredictorScratch& scratch,
                                 TokenRunBuilder& out, const WpContextTable* table) {
  fixed_channel_any(region, channel, scratch, out, table);
}

std::vector<Token> tokenize_channel_fixed_job(const FixedChannelJob& job, size_t channel, WorkerScratch& scratch) {
  const FixedRegion& r = job.region;
  std::vector<Token> out;
  // A skipped alpha channel still returns a vector, an empty one, so the caller gets a result for
  // every channel index.
  if (job.skip_alpha && channel >= r.num_colour) return out;
  // Each sample gives exactly one token, so this reservation is the final size and the row loops
  // do not have to grow the vector.
  out.reserve(checked_product(r.width, r.height));
  const WpContextTable* table = nullptr;
  // An empty table list means fixed contexts throughout; a list that is given must reach this
  // channel's index.
  if (!job.tables.empty()) {
    TROVEX_CHECK(channel < job.tables.size(), "context table list must cover every channel");
    table = &job.tables[channel];
  }
  tokenize_channel_fixed(r, static_cast<uint32_t>(channel), fixed_predictor_scratch(scratch), out, table);
  return out;
}

std::vector<Token> FixedChannelJob::operator()(size_t channel, WorkerScratch& scratch) const {
  return tokenize_channel_fixed_job(*this, channel, scratch);
}

std::vector<Lz77Token> tokenize_group_fixed_predictors(const FixedRegion& region, WorkerScratch& scratch,
                                                       bool skip_alpha, std::span<const WpContextTable> tables) {
  const uint32_t total = region.total_channels();
  // Sized for one entry per sample of every channel, with alpha counted even when it is skipped.
  TokenRunBuilder builder =
      token_run_builder_with_capacity(checked_product(checked_product(region.width, region.height), total));
  FixedPredictorScratch& fs = fixed_predictor_scratch(scratch);
  for (uint32_t c = 0; c < total; ++c) {
    if (skip_alpha && c >= region.num_colour) continue;
    const WpContextTable* table = nullptr;
    if (!tables.empty()) {
      TROVEX_CHECK(c < tables.size(), "context table list must cover every channel");
      table = &tables[c];
    }
    tokenize_channel_fixed_runs(region, c, fs, builder, table);
    // Flushed after each channel, before the next one pushes tokens into the same builder; the
    // last flush also precedes taking the output.
    flush_run_tokens(builder);
  }
  // The output is a member of a local object, which a return statement would copy, so the move is
  // spelled out.
  return std::move(builder.output);
}

}  // namespace trovex
