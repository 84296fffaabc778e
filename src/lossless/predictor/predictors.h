// The fourteen modular predictors, their neighbourhood under the codestream's
// edge rules, the residual-to-token mapping and the gradient residual row.
//
// A decoder repeats every prediction, so the formulas, integer widths and
// rounding here are fixed: all arithmetic is on signed 64-bit values, "/"
// truncates toward zero, and a residual is the 32-bit wrapped difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel_forms.h"

namespace trovex {

// Predictor identifiers (0 to 13). Identifiers are passed around as u32.
struct ModularPredictor {
  static constexpr uint32_t Zero = 0;
  static constexpr uint32_t West = 1;
  static constexpr uint32_t North = 2;
  static constexpr uint32_t AverageWestNorth = 3;
  static constexpr uint32_t Select = 4;
  static constexpr uint32_t Gradient = 5;
  static constexpr uint32_t Weighted = 6;
  static constexpr uint32_t NorthEast = 7;
  static constexpr uint32_t NorthWest = 8;
  static constexpr uint32_t WestWest = 9;
  static constexpr uint32_t AverageWestNorthWest = 10;
  static constexpr uint32_t AverageNorthNorthWest = 11;
  static constexpr uint32_t AverageNorthNorthEast = 12;
  static constexpr uint32_t AverageAll = 13;
};

// Number of predictor identifiers; identifiers at or above it are invalid.
inline constexpr uint32_t NUM_MA_PREDS = 14;

// The neighbours of one sample, widened to 64 bits (8- and 16-bit samples
// zero-extended, 32-bit samples sign-extended).
struct PredictorNeighbours {
  int64_t w = 0;    // west
  int64_t n = 0;    // north
  int64_t nw = 0;   // north-west
  int64_t ne = 0;   // north-east
  int64_t ww = 0;   // two to the west
  int64_t nn = 0;   // two to the north
  int64_t nee = 0;  // north, two to the east
  bool operator==(const PredictorNeighbours&) const = default;
};

// The value of predictor `id` for one sample. `weighted` is the weighted
// prediction, returned unchanged for id 6 and ignored otherwise. An id of 14
// or more is an invariant failure.
// Defined here, so that a caller that runs through every id in a loop gets
// each formula without a call or a switch.
[[noreturn]] void unsupported_predictor(uint32_t id);

namespace predictor_detail {

inline int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The clamped gradient, exact for any 32-bit inputs: W + N - NW lies between
// min(W, N) and max(W, N) exactly when NW does, and is pinned to the far
// bound otherwise.
inline int64_t clamped_gradient(int64_t w, int64_t n, int64_t nw) {
  const int64_t lo = w < n ? w : n;
  const int64_t hi = w < n ? n : w;
  const int64_t g = w + n - nw;
  return g < lo ? lo : (hi < g ? hi : g);
}

}  // namespace predictor_detail

inline int64_t predict_value(uint32_t id, const PredictorNeighbours& nb, int64_t weighted) {
  using predictor_detail::abs64;
  switch (id) {
    case ModularPredictor::Zero:
      return 0;
    case ModularPredictor::West:
      return nb.w;
    case ModularPredictor::North:
      return nb.n;
    case ModularPredictor::AverageWestNorth:
      return (nb.w + nb.n) / 2;
    case ModularPredictor::Select:
      return abs64(nb.n - nb.nw) < abs64(nb.w - nb.nw) ? nb.w : nb.n;
    case ModularPredictor::Gradient:
      return predictor_detail::clamped_gradient(nb.w, nb.n, nb.nw);
    case ModularPredictor::Weighted:
      return weighted;
    case ModularPredictor::NorthEast:
      return nb.ne;
    case ModularPredictor::NorthWest:
      return nb.nw;
    case ModularPredictor::WestWest:
      return nb.ww;
    case ModularPredictor::AverageWestNorthWest:
      return (nb.w + nb.nw) / 2;
    case ModularPredictor::AverageNorthNorthWest:
      return (nb.n + nb.nw) / 2;
    case ModularPredictor::AverageNorthNorthEast:
      return (nb.n + nb.ne) / 2;
    case ModularPredictor::AverageAll:
      return (6 * nb.n - 2 * nb.nn + 7 * nb.w + nb.ww + nb.nee + 3 * nb.ne + 8) / 16;
    default:
      unsupported_predictor(id);
  }
}

// The same for a caller that runs no weighted predictor: id 6 is an invariant
// failure here, because a decoder would predict that sample with the weighted
// predictor and not with a stand-in value.
int64_t predict_fixed_value(uint32_t id, const PredictorNeighbours& nb);

// Token value of a residual: 0, -1, 1, -2, 2 map to 0, 1, 2, 3, 4.
inline uint32_t zigzag_encode(int32_t r) {
  return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
}

// Token value of value - prediction, the difference wrapped to 32 bits.
inline uint32_t zigzag_residual(int64_t value, int64_t prediction) {
  const uint32_t r = static_cast<uint32_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(prediction));
  return zigzag_encode(static_cast<int32_t>(r));
}

// The rows around a sample of row y >= 1: `cur` (only entries left of x are
// read), `prev` (row y - 1, whose length is the channel width) and `prev2`
// (row y - 2; at y = 1 the caller passes `prev` again, which gives NN = N).
template <typename Sample>
struct PredictorRows {
  std::span<const Sample> cur;
  std::span<const Sample> prev;
  std::span<const Sample> prev2;
};

// Neighbourhood of sample x of a row y >= 1 under the edge rules. Needs
// x < prev.size() and x < prev2.size().
template <typename Sample>
inline PredictorNeighbours predictor_neighbours_at(const PredictorRows<Sample>& rows, size_t x) {
  static_assert(sizeof(Sample) <= 4, "samples are at most 32 bits wide");
  const auto& cur = rows.cur;
  const auto& prev = rows.prev;
  PredictorNeighbours nb;
  nb.n = static_cast<int64_t>(prev[x]);
  nb.w = x > 0 ? static_cast<int64_t>(cur[x - 1]) : static_cast<int64_t>(prev[0]);
  nb.ne = x + 1 < prev.size() ? static_cast<int64_t>(prev[x + 1]) : nb.n;
  nb.nw = x > 0 ? static_cast<int64_t>(prev[x - 1]) : nb.w;
  nb.ww = x >= 2 ? static_cast<int64_t>(cur[x - 2]) : nb.w;
  nb.nn = static_cast<int64_t>(rows.prev2[x]);
  nb.nee = x + 2 < prev.size() ? static_cast<int64_t>(prev[x + 2]) : nb.ne;
  return nb;
}

// The same for a column away from both edges (2 <= x and x + 2 < prev.size()),
// where no edge rule applies.
template <typename Sample>
[[gnu::always_inline]] inline PredictorNeighbours predictor_neighbours_inner(const PredictorRows<Sample>& rows,
                                                                             size_t x) {
  const Sample* cur = rows.cur.data();
  const Sample* prev = rows.prev.data();
  PredictorNeighbours nb;
  nb.n = static_cast<int64_t>(prev[x]);
  nb.w = static_cast<int64_t>(cur[x - 1]);
  nb.ne = static_cast<int64_t>(prev[x + 1]);
  nb.nw = static_cast<int64_t>(prev[x - 1]);
  nb.ww = static_cast<int64_t>(cur[x - 2]);
  nb.nn = static_cast<int64_t>(rows.prev2.data()[x]);
  nb.nee = static_cast<int64_t>(prev[x + 2]);
  return nb;
}

// Neighbourhood of sample x of a region's first row: everything is W (0 at
// x = 0) except WW, the sample two to the left (W when x <= 1).
template <typename Sample>
inline PredictorNeighbours predictor_neighbours_first_row(std::span<const Sample> row, size_t x) {
  PredictorNeighbours nb;
  const int64_t w = x > 0 ? static_cast<int64_t>(row[x - 1]) : 0;
  nb.w = nb.n = nb.nw = nb.ne = nb.nn = nb.nee = w;
  nb.ww = x >= 2 ? static_cast<int64_t>(row[x - 2]) : w;
  return nb;
}

// Neighbourhood of sample x of row y of a region: the first row's rule at
// y = 0, else the edge rules, or none where kInner says x is away from both
// edges.
template <typename Sample, bool kInner>
[[gnu::always_inline]] inline PredictorNeighbours predictor_neighbours_in_row(const PredictorRows<Sample>& rows,
                                                                              size_t x, uint64_t y) {
  if (y == 0) return predictor_neighbours_first_row<Sample>(rows.cur, x);
  if constexpr (kInner) {
    return predictor_neighbours_inner<Sample>(rows, x);
  } else {
    return predictor_neighbours_at<Sample>(rows, x);
  }
}

// A source of a channel's rows: an opaque record and a callback that returns
// row y (first sample and length, the channel width). Earlier rows must stay
// valid while later ones are fetched.
template <typename Sample>
struct RowSource {
  const void* record = nullptr;
  std::span<const Sample> (*fetch)(const void* record, uint64_t y) = nullptr;
  std::span<const Sample> row(uint64_t y) const { return fetch(record, y); }
};

// The token value of one sample's clamped-gradient residual (W + N - NW
// pinned to [min(W, N), max(W, N)]): the scalar step of the gradient row
// kernels.
inline uint32_t gradient_residual_token(int32_t value, int32_t w, int32_t n, int32_t nw) {
  const int64_t lo = w < n ? w : n;
  const int64_t hi = w < n ? n : w;
  const int64_t g = int64_t{w} + n - nw;
  return zigzag_residual(value, g < lo ? lo : (g > hi ? hi : g));
}

// The gradient row kernel of this process: the kernel table's
// gradient_residual_row slot (GradientRowKernel, kernel_forms.h).
GradientRowKernel gradient_row_kernel();

// Token values of the clamped-gradient predictor for one row. `prev` is absent
// for a region's first row (whose samples are then predicted by W, and the
// first by 0); otherwise it must have the row's length, as must `out`.
void gradient_residual_row_zigzag(std::span<const int32_t> cur, std::optional<std::span<const int32_t>> prev,
                                  std::span<uint32_t> out, GradientRowKernel kernel);

}  // namespace trovex
