// The per-sample properties a context tree tests. Every path that computes
// them (tokenisation, tree-sample collection, the node-by-node tree walkers)
// uses these definitions, so the values an encoder splits on are exactly the
// ones a decoder derives:
//   0  channel index             1  stream id
//   2  y                         3  x
//   4  |N|                       5  |W|
//   6  N                         7  W
//   8  W - (gradient of the pixel to the left, 0 at x = 0)
//   9  gradient W + N - NW       10 W - NW
//   11 NW - N                    12 N - NE
//   13 N - NN                    14 W - WW
//   15 the weighted predictor's maximum error
//   16-19, 20-23  the first and second reference channel: |R|, R,
//                 |R - g|, R - g with g the clamped gradient of R's neighbours
// All terms are computed in 64 bits and stored as their low 32 bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "check.h"
#include "lossless/ma_lookup.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

// Low 32 bits of a 64-bit property term, as a signed property value.
inline int32_t property_value(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

inline int64_t property_abs(int64_t v) { return v < 0 ? -v : v; }

// Property 9 of a sample: the gradient W + N - NW. The next sample's
// property 8 is taken against it.
inline int64_t gradient_property_term(const PredictorNeighbours& nb) { return nb.w + nb.n - nb.nw; }

// Properties 2 to 14 of the sample at (x, y) into props[2..14]. `left_gradient`
// is gradient_property_term of the sample to the left, 0 at x = 0.
inline void fill_position_neighbour_properties(int32_t* props, uint64_t x, uint64_t y, const PredictorNeighbours& nb,
                                               int64_t left_gradient) {
  props[2] = property_value(static_cast<int64_t>(y));
  props[3] = property_value(static_cast<int64_t>(x));
  props[4] = property_value(property_abs(nb.n));
  props[5] = property_value(property_abs(nb.w));
  props[6] = property_value(nb.n);
  props[7] = property_value(nb.w);
  props[8] = property_value(nb.w - left_gradient);
  props[9] = property_value(gradient_property_term(nb));
  props[10] = property_value(nb.w - nb.nw);
  props[11] = property_value(nb.nw - nb.n);
  props[12] = property_value(nb.n - nb.ne);
  props[13] = property_value(nb.n - nb.nn);
  props[14] = property_value(nb.w - nb.ww);
}

// Property 15 from the weighted predictor's maximum error.
inline int32_t weighted_error_property(int64_t max_error) { return property_value(max_error); }

// The four properties of a reference channel from its sample and the
// sample's W, N and NW neighbours (with the fallbacks below applied).
inline void reference_properties_of(int64_t rc, int64_t rw, int64_t rn, int64_t rnw, int32_t* out) {
  const int64_t g = std::clamp(rw + rn - rnw, std::min(rw, rn), std::max(rw, rn));
  out[0] = property_value(property_abs(rc));
  out[1] = property_value(rc);
  out[2] = property_value(property_abs(rc - g));
  out[3] = property_value(rc - g);
}

// The four properties of one reference channel at (x, y) into out[0..3]
// (properties 16-19 for the first reference, 20-23 for the second). Outside
// the channel W is 0, N and NW fall back to W.
inline void fill_reference_properties(const ReferenceChannel& ref, uint64_t x, uint64_t y, int32_t* out) {
  const int64_t rc = ref.at(x, y);
  const int64_t rw = x > 0 ? ref.at(x - 1, y) : 0;
  const int64_t rn = y > 0 ? ref.at(x, y - 1) : rw;
  const int64_t rnw = (x > 0 && y > 0) ? ref.at(x - 1, y - 1) : rw;
  reference_properties_of(rc, rw, rn, rnw, out);
}

// One reference channel read row by row: the region's row y and the one
// above it, checked once per row, so that a walk along the row reads its
// samples in place (fill gives the same values as fill_reference_properties).
class ReferenceRowReader {
 public:
  ReferenceRowReader() = default;
  explicit ReferenceRowReader(const ReferenceChannel& ref) : ref_(&ref) {}

  // Moves to row y of a region `width` samples wide.
  void start_row(uint64_t y, uint64_t width) {
    y_ = y;
    if (ref_->constant) return;
    if (ref_->made_row != nullptr) {
      // Row y - 1 first: a made row stays valid while the next one is made.
      if (y > 0) prev_ = ref_->made_row(ref_->made_rows, y - 1);
      cur_ = ref_->made_row(ref_->made_rows, y);
      return;
    }
    const size_t size = ref_->kind == 0 ? 1 : ref_->kind == 1 ? 2 : 4;
    cur_ = static_cast<const char*>(ref_->samples) + row_at(y, width) * size;
    prev_ = y > 0 ? static_cast<const char*>(ref_->samples) + row_at(y - 1, width) * size : nullptr;
  }

  [[gnu::always_inline]] void fill(uint64_t x, int32_t* out) const {
    const int64_t rc = sample(cur_, x);
    const int64_t rw = x > 0 ? sample(cur_, x - 1) : 0;
    const int64_t rn = y_ > 0 ? sample(prev_, x) : rw;
    const int64_t rnw = (x > 0 && y_ > 0) ? sample(prev_, x - 1) : rw;
    reference_properties_of(rc, rw, rn, rnw, out);
  }

 private:
  // Index of the row's first sample, its whole run checked to lie inside the
  // channel.
  size_t row_at(uint64_t y, uint64_t width) const {
    const size_t i = static_cast<size_t>((ref_->y0 + y) * ref_->stride + ref_->x0);
    TROVEX_CHECK(i <= ref_->length && width <= ref_->length - i, "reference sample must lie inside its channel");
    return i;
  }
  [[gnu::always_inline]] int64_t sample(const void* row, uint64_t x) const {
    if (ref_->constant) return ref_->constant_value;
    switch (ref_->kind) {
      case 0:
        return static_cast<const uint8_t*>(row)[x];
      case 1:
        return static_cast<const uint16_t*>(row)[x];
      default:
        return static_cast<const int32_t*>(row)[x];
    }
  }

  const ReferenceChannel* ref_ = nullptr;
  uint64_t y_ = 0;
  const void* cur_ = nullptr;
  const void* prev_ = nullptr;
};

}  // namespace trovex
