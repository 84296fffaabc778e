/*
 * Turns a quantised DC plane into residual tokens and prices them in bits. One raster-order walk
 * yields a weighted prediction and a maximum error per sample; the error is bucketed and looked up
 * in a table to give the context, and the residual is folded to an unsigned value. The token
 * passes store these values, while the counting pass puts them straight into histograms. Pricing
 * reads the histograms and the extra-bit sum, which keep adding up over calls until the caller
 * starts a new record.
 */
#include "frame/dc_tokens.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

// Lowest maximum error of each context's range, from the top range down.
struct ErrorRange {
  int32_t from;
  uint8_t context;
};
// Searched from the top with the first match winning, so the bounds must stay in descending order.
// An error of 3 fails 4 and then matches 2, giving context 41. The last bound, -512, is the lowest
// clamped error, so every bucket finds an entry.
constexpr ErrorRange ERROR_RANGES[] = {
    {501, 11}, {393, 12}, {256, 13}, {192, 14}, {128, 15}, {96, 16},  {64, 17},  {48, 18},  {32, 19},
    {24, 20},  {16, 21},  {12, 22},  {8, 23},   {6, 24},   {4, 25},   {2, 41},   {1, 42},   {0, 26},
    {-2, 27},  {-3, 28},  {-6, 29},  {-10, 30}, {-14, 31}, {-22, 32}, {-30, 33}, {-46, 34}, {-62, 35},
    {-94, 36}, {-126, 37}, {-190, 38}, {-254, 39}, {-391, 40}, {-499, 43}, {-512, 44},
};

// Folds the sign into the lowest bit so that small residuals stay small: 0, -1, 1, -2 become 0, 1,
// 2, 3.
uint32_t zigzag(int64_t r) {
  return r >= 0 ? static_cast<uint32_t>(2 * r) : static_cast<uint32_t>(-2 * r - 1);
}

// The weighted predictor over the plane a row at a time (predictions and
// max errors as the per-sample steps give them): `sample(row, up, x, y,
// prediction, max_error)` for every sample in raster order.
template <typename T, class Sample>
void wp_samples(const DcPlaneView<T>& p, Sample&& sample) {
  // Also keeps the unsigned height - 1 below from wrapping.
  if (p.width == 0 || p.height == 0) return;
  // The last row needs only its width, not a full stride.
  TROVEX_CHECK(p.stride >= p.width && p.count >= (p.height - 1) * p.stride + p.width,
               "the plane holds its samples");
  WeightedPredictorState wp = weighted_predictor_new(p.width, WP_DEFAULT_PARAMS);
  WpRowPredictions predicted;
  for (uint64_t y = 0; y < p.height; ++y) {
    const T* row = p.samples + y * p.stride;
    const T* up = y > 0 ? row - p.stride : nullptr;
    // Row 1 has no second row above it, so the row above stands in for both.
    const T* up2 = y > 1 ? row - 2 * p.stride : up;
    predicted.compute(wp, y, std::span<const T>(row, p.width),
                      y > 0 ? std::span<const T>(up, p.width) : std::span<const T>(),
                      y > 0 ? std::span<const T>(up2, p.width) : std::span<const T>());
    for (uint64_t x = 0; x < p.width; ++x) sample(row, up, x, y, predicted.prediction(x), predicted.max_error(x));
  }
}

// The context comes from the weighted predictor's error even where the gradient supplies the
// prediction, so both token lists carry the same context at each position.
template <typename T>
void row_pass(const DcPlaneView<T>& p, uint32_t channel, std::span<const uint8_t> use_gradient,
              std::vector<uint16_t>* properties, std::vector<Token>& dc_tokens, std::vector<Token>* gradient_tokens) {
  if (p.width == 0 || p.height == 0) return;
  TROVEX_CHECK(use_gradient.size() >= DC_CONTEXTS, "one gradient flag per context");
  wp_samples(p, [&](const T* row, const T* up, uint64_t x, uint64_t y, int64_t p_wp, int64_t max_error) {
    // Missing neighbours are filled so that the gradient collapses to the one that exists: the
    // left sample in row 0, the upper one in column 0, and 0 at the origin.
    int64_t n, w, nw;
    if (y == 0) {
      w = x > 0 ? row[x - 1] : 0;
      n = nw = w;
    } else {
      n = up[x];
      w = x > 0 ? row[x - 1] : n;
      nw = x > 0 ? up[x - 1] : n;
    }
    const int64_t v = row[x];
    const uint32_t q = dc_error_bucket(max_error);
    const uint32_t ctx = MAX_ERROR_CONTEXT[q];
    // Fits 16 bits only for channels below 64.
    if (properties != nullptr) properties->push_back(static_cast<uint16_t>(channel * 1024 + q));
    // With w = 10, n = 14, nw = 8 the gradient 16 is clamped to 14.
    const int64_t p_grad = std::clamp(w + n - nw, std::min(w, n), std::max(w, n));
    dc_tokens.emplace_back(ctx, zigzag(v - (use_gradient[ctx] != 0 ? p_grad : p_wp)));
    if (gradient_tokens != nullptr) gradient_tokens->emplace_back(ctx, zigzag(v - p_grad));
  });
}

constexpr std::array<uint8_t, DC_CONTEXTS> ALL_WEIGHTED{};

}  // namespace

const std::array<uint8_t, 1024> MAX_ERROR_CONTEXT = [] {
  std::array<uint8_t, 1024> t{};
  for (int q = 0; q < 1024; ++q) {
    const int e = q - 512;
    for (const ErrorRange& r : ERROR_RANGES) {
      if (e >= r.from) {
        t[static_cast<size_t>(q)] = r.context;
        break;
      }
    }
  }
  return t;
}();

// For 50 (binary 110010) e is 5 and the symbol 20 + (18 >> 3) = 22, leaving 3 extra bits. Symbols
// continue without a gap, as 16 maps to 16, and the largest 32-bit value gives 127.
uint32_t dc_token_symbol(uint32_t value) {
  if (value < 16) return value;
  const uint32_t e = 31 - static_cast<uint32_t>(__builtin_clz(value));
  return 4 * e + ((value - (1u << e)) >> (e - 2));
}

uint32_t dc_token_extra_bits(uint32_t value) {
  if (value < 16) return 0;
  return 31 - static_cast<uint32_t>(__builtin_clz(value)) - 2;
}

void wp_dc_row_pass(const DcPlaneView<int16_t>& plane, uint32_t channel, std::span<const uint8_t> use_gradient,
                    std::vector<uint16_t>* properties, std::vector<Token>& dc_tokens,
                    std::vector<Token>* gradient_tokens) {
  row_pass(plane, channel, use_gradient, properties, dc_tokens, gradient_tokens);
}

void wp_dc_row_pass(const DcPlaneView<int32_t>& plane, uint32_t channel, std::span<const uint8_t> use_gradient,
                    std::vector<uint16_t>* properties, std::vector<Token>& dc_tokens,
                    std::vector<Token>* gradient_tokens) {
  row_pass(plane, channel, use_gradient, properties, dc_tokens, gradient_tokens);
}

namespace {

void count_tokens(DcTokenHistograms& record) {
  for (const Token& t : record.tokens) {
    // A record can be built with fewer histograms than there are contexts.
    TROVEX_CHECK(t.context < record.histograms.size(), "a DC context inside the histogram set");
    ++record.histograms[t.context][dc_token_symbol(t.value)];
    record.extra_bits += dc_token_extra_bits(t.value);
  }
}

}  // namespace

void histogram_dc_group_tokens(DcTokenHistograms& record, const DcPlaneView<int16_t>& plane) {
  // Tokens of an earlier plane would otherwise be counted twice.
  record.tokens.clear();
  wp_dc_row_pass(plane, 0, ALL_WEIGHTED, nullptr, record.tokens, nullptr);
  count_tokens(record);
}

// Bucket, context and residual must be derived as in row_pass, or the counts drift from those of
// histogram_dc_group_tokens.
void count_dc_plane_tokens(DcTokenHistograms& record, const DcPlaneView<int16_t>& plane) {
  // Each token is counted as the pass makes it: the weighted predictor's
  // residual in the context of its maximum error.
  auto& histograms = record.histograms;
  uint64_t extra_bits = 0;
  wp_samples(plane, [&](const int16_t* row, const int16_t*, uint64_t x, uint64_t, int64_t p_wp, int64_t max_error) {
    const uint32_t ctx = MAX_ERROR_CONTEXT[dc_error_bucket(max_error)];
    TROVEX_CHECK(ctx < histograms.size(), "a DC context inside the histogram set");
    const uint32_t value = zigzag(int64_t{row[x]} - p_wp);
    ++histograms[ctx][dc_token_symbol(value)];
    extra_bits += dc_token_extra_bits(value);
  });
  record.extra_bits += extra_bits;
}

// Each symbol costs log2(n / c) bits within its context: counts 4, 2, 2 give 4 + 4 + 4 = 12. The
// cost of sending the histograms themselves is not included.
double token_histograms_cost_bits(const DcTokenHistograms& record) {
  double bits = static_cast<double>(record.extra_bits);
  for (const auto& h : record.histograms) {
    uint64_t total = 0;
    for (uint32_t c : h) total += c;
    if (total == 0) continue;
    const double n = static_cast<double>(total);
    for (uint32_t c : h) {
      // A zero count would divide by zero, and a context with a single symbol costs nothing.
      if (c == 0 || c == total) continue;
      bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c));
    }
  }
  return bits;
}

// Starts from a fresh record, so an empty plane costs 0.
double wp_dc_cost_pass(const DcPlaneView<int32_t>& plane) {
  DcTokenHistograms record;
  if (plane.width != 0 && plane.height != 0) {
    wp_dc_row_pass(plane, 0, ALL_WEIGHTED, nullptr, record.tokens, nullptr);
    count_tokens(record);
  }
  return token_histograms_cost_bits(record);
}

}  // namespace trovex
