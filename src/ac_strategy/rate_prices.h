// Rate prices: per transform shape an entropy model of the AC tokens as the
// codestream codes them, learned from blocks of a trial choice of shapes,
// so that the final choice prices candidates with the image's own
// statistics instead of a generic estimate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "adaptive_quant.h"
#include "color_correlation.h"
#include "frame/metadata.h"

namespace trovex {

struct Image3;
struct LossySettings;
struct StrategyScratch;
class ThreadPool;
struct QuantMatrixSet;
struct WorkerScratch;

inline constexpr uint32_t RATE_PRICE_CONTEXTS = 2970;  // 6 block contexts x 495

struct RatePriceEntry {
  std::vector<float> prices;            // 64 per cluster, in bits
  std::vector<uint16_t> context_map;    // cluster of each of the 2970 contexts
  std::array<std::array<float, 2>, 3> zero_block_cost{};  // [channel][block bit]
  // The fewest bits any block of the entry's shape can cost, empty or not,
  // per channel and block bit (0 until the prices are complete).
  std::array<std::array<float, 2>, 3> rate_floor{};
};

struct RatePrices {
  std::array<std::optional<RatePriceEntry>, 24> entries;
  uint32_t quant_threshold = 0;
  float inverse_quant_scale = 1.0f;
  float bit_ratio = 1.0f;
};

// The token of an unsigned value (split 16, two mantissa bits in the token)
// and its extra bits.
uint32_t price_token(uint32_t u, uint32_t& extra_bits);

// The block bit (quantiser class) of a quantiser value under the prices.
uint32_t rate_price_block_bit(const RatePrices& prices, float qac);

// The per-shape factor on priced bits at distance d (1 for shapes without).
float rate_price_factor(uint8_t code, float distance);

// The bits of one channel's levels (rows of 8a, 64 a b of them) under the
// entry, with block bit `bit`.
float coefficient_token_cost(const RatePriceEntry& entry, uint8_t code, uint32_t channel, const int32_t* levels,
                             size_t levels_len, uint64_t a, uint64_t b, uint32_t bit);

// The rate floor of an entry of `code`: per channel and block bit the
// cheaper of the empty block and the cheapest block with j non-zero
// coefficients (its count token priced exactly, every coefficient at the
// cheapest non-zero symbol of the coefficient contexts, no extra bits), kept
// on the low side of rounding.
std::array<std::array<float, 2>, 3> rate_floor_table(const RatePriceEntry& entry, uint8_t code);

// Prices turned from one group of histogram rows (64 weights each, none
// negative), given one by one, null where a row is empty (all its weights
// zero): the counted rows are priced in place, and the prices every empty
// row takes go to empty_prices (64).
void histogram_group_prices(float* const* rows, size_t count, float* empty_prices);

struct PricedCost {
  bool valid = false;
  float distortion = 0.0f;
  float bits = 0.0f;
};
// The (distortion, bits) of one candidate's chroma-corrected coefficients
// (X at 0, Y at 4096, B at 8192); invalid when the shape is not priced.
PricedCost rate_price_cost(const RatePrices& prices, const LossySettings& settings, uint8_t code,
                           const float* coefficients, uint64_t a, uint64_t b, float qac, float qm_mult_x,
                           float distance, const QuantMatrixSet* matrices = nullptr);

// One channel (0 X, 1 Y, 2 B) of rate_price_cost: the channel's squared
// error and bits before the sum and its factors (zero when the shape is not
// priced).
struct PricedChannel {
  float squared_error = 0.0f;
  float bits = 0.0f;
};
PricedChannel rate_price_channel(const RatePrices& prices, const LossySettings& settings, uint8_t code,
                                 const float* coefficients, uint64_t a, uint64_t b, float qac, float qm_mult_x,
                                 float distance, const QuantMatrixSet* matrices, uint32_t channel);

// rate_price_cost's bits from the three channels' bits.
float rate_price_bits(const RatePrices& prices, uint8_t code, float distance, const std::array<float, 3>& bits);

// A floor of rate_price_cost's bits of a candidate of a priced shape whose
// Y channel costs luma_bits: X and B at their rate floors. Each channel's
// bits are at or above its floor, and the sum and the (positive) factors
// keep that order, so the priced bits are never below it.
float rate_price_bits_floor(const RatePrices& prices, uint8_t code, float qac, float distance, float luma_bits);

// Prices from a trial map of the DC group at pixel (x0, y0) (map and field
// in the group's blocks). The jobs run on `pool` (the settings' pool when
// null).
std::shared_ptr<const RatePrices> build_rate_prices(const LossySettings& settings, WorkerScratch& scratch,
                                                    const Image3& image, uint64_t x0, uint64_t y0,
                                                    const QuantField& quant_field, const CflMaps& cfl,
                                                    const AcStrategyMap* trial_map, float quant_scale,
                                                    float qm_mult_x, float distance, size_t threads,
                                                    const QuantMatrixSet* matrices = nullptr, ThreadPool* pool = nullptr);

}  // namespace trovex
