// Tokens of quantised DC planes under the weighted predictor (or the clamped
// gradient, per context), with contexts from the weighted predictor's
// maximum-error property, and the bit prices of such tokens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/dc_groups.h"
#include "token.h"

namespace trovex {

inline constexpr uint32_t DC_CONTEXTS = 45;          // 0..10 metadata leaves, 11..44 DC leaves
inline constexpr uint32_t DC_FIRST_DC_CONTEXT = 11;
inline constexpr uint32_t DC_SYMBOLS = 128;

// Context (11..44) of a DC sample by its clamped maximum error
// q = clamp(max_error + 512, 0, 1023): the DC leaves of the static DC tree in
// their breadth-first order.
extern const std::array<uint8_t, 1024> MAX_ERROR_CONTEXT;

inline uint32_t dc_error_bucket(int64_t max_error) {
  const int64_t q = max_error + 512;
  return static_cast<uint32_t>(q < 0 ? 0 : (q > 1023 ? 1023 : q));
}

// Symbol (below 128) and extra-bit count of a token value: values below 16
// are their own symbol; otherwise the two bits after the leading one go into
// the symbol and the rest are extra bits.
uint32_t dc_token_symbol(uint32_t value);
uint32_t dc_token_extra_bits(uint32_t value);

// A view of one plane: w x h samples, row y starting at y * stride.
template <typename T>
struct DcPlaneView {
  const T* samples = nullptr;
  size_t count = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t stride = 0;
};

// One DC token per sample in raster order: residual against the clamped
// gradient where `use_gradient[context]` holds, else against the weighted
// predictor (default parameters). Optionally one property per sample
// (channel * 1024 + error bucket) and one gradient token per sample.
void wp_dc_row_pass(const DcPlaneView<int16_t>& plane, uint32_t channel, std::span<const uint8_t> use_gradient,
                    std::vector<uint16_t>* properties, std::vector<Token>& dc_tokens,
                    std::vector<Token>* gradient_tokens);
void wp_dc_row_pass(const DcPlaneView<int32_t>& plane, uint32_t channel, std::span<const uint8_t> use_gradient,
                    std::vector<uint16_t>* properties, std::vector<Token>& dc_tokens,
                    std::vector<Token>* gradient_tokens);

// Reusable histograms of weighted-predictor DC tokens.
struct DcTokenHistograms {
  std::vector<Token> tokens;
  std::vector<std::array<uint32_t, DC_SYMBOLS>> histograms;
  uint64_t extra_bits = 0;

  explicit DcTokenHistograms(size_t count = DC_CONTEXTS) : histograms(count) {}
};

// Adds the weighted-predictor tokens of `plane` to the histograms (which it
// does not clear).
void histogram_dc_group_tokens(DcTokenHistograms& record, const DcPlaneView<int16_t>& plane);

// The same counts and extra bits, with no token kept (`record.tokens` is
// left as it is).
void count_dc_plane_tokens(DcTokenHistograms& record, const DcPlaneView<int16_t>& plane);

// Shannon bits of the histograms plus their extra bits.
double token_histograms_cost_bits(const DcTokenHistograms& record);

// Estimated bits of a 32-bit plane under the weighted predictor.
double wp_dc_cost_pass(const DcPlaneView<int32_t>& plane);


template <typename T>
DcPlaneView<T> dc_plane_view(const DcPlane<T>& p) {
  return DcPlaneView<T>{p.samples.data(), p.samples.size(), p.width, p.height, p.width};
}

}  // namespace trovex
