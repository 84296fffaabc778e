// Hybrid unsigned integers: every coded integer is a token below 128 plus raw
// extra bits. A configuration says how many of the value's leading bits stay
// in the token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bit_writer.h"

namespace trovex {

// A cluster's token split: values below 2^split_exponent are their own token;
// larger values keep msb_in_token bits below the leading one and the lowest
// lsb_in_token bits in the token. msb_in_token + lsb_in_token <= split_exponent.
struct HybridUintConfig {
  uint8_t split_exponent = 4;
  uint8_t msb_in_token = 2;
  uint8_t lsb_in_token = 0;

  constexpr HybridUintConfig() = default;
  constexpr HybridUintConfig(uint8_t e, uint8_t m, uint8_t l) : split_exponent(e), msb_in_token(m), lsb_in_token(l) {}

  // Packed form e | m << 8 | l << 16.
  constexpr uint32_t packed() const {
    return uint32_t(split_exponent) | (uint32_t(msb_in_token) << 8) | (uint32_t(lsb_in_token) << 16);
  }
  static constexpr HybridUintConfig from_packed(uint32_t p) {
    return HybridUintConfig(uint8_t(p & 0xFF), uint8_t((p >> 8) & 0xFF), uint8_t((p >> 16) & 0xFF));
  }
  constexpr bool is_default() const { return split_exponent == 4 && msb_in_token == 2 && lsb_in_token == 0; }
  constexpr bool operator==(const HybridUintConfig&) const = default;
};
static_assert(sizeof(HybridUintConfig) == 3, "HybridUintConfig is three bytes");

inline constexpr HybridUintConfig DEFAULT_HYBRID_CONFIG{4, 2, 0};

inline constexpr size_t HYBRID_CONFIG_CANDIDATE_COUNT = 12;
inline constexpr size_t DEFAULT_HYBRID_CONFIG_INDEX = 6;

// The candidate configurations, by index; index 6 is the default (4, 2, 0).
inline constexpr std::array<HybridUintConfig, HYBRID_CONFIG_CANDIDATE_COUNT> HYBRID_CONFIG_CANDIDATES = {{
    {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {4, 1, 0},
    {4, 2, 0}, {4, 1, 1}, {5, 0, 0}, {5, 1, 0}, {5, 2, 0}, {6, 1, 0},
}};

// A value split into its token and its extra bits.
struct HybridUintToken {
  uint32_t token = 0;
  uint32_t nbits = 0;  // extra-bit count
  uint32_t bits = 0;   // the extra bits, below 2^nbits
};

inline uint32_t floor_log2_nonzero(uint32_t v) { return 31u - uint32_t(__builtin_clz(v)); }

// The token rule under any configuration.
inline HybridUintToken hybrid_uint_encode_general(HybridUintConfig c, uint32_t value) {
  const uint32_t e = c.split_exponent, m = c.msb_in_token, l = c.lsb_in_token;
  if (e >= 32 || value < (1u << e)) return {value, 0, 0};
  const uint32_t n = floor_log2_nonzero(value);
  const uint32_t r = value - (1u << n);
  const uint32_t token = (1u << e) + ((n - e) << (m + l)) + ((r >> (n - m)) << l) + (r & ((1u << l) - 1));
  const uint32_t nbits = n - m - l;
  const uint32_t bits = nbits == 0 ? 0 : uint32_t((uint64_t(value) >> l) & ((uint64_t(1) << nbits) - 1));
  return {token, nbits, bits};
}

// The token rule of (4, 2, 0): below 16 the value itself, else
// 4n + ((v - 2^n) >> (n - 2)) with n - 2 extra bits.
inline HybridUintToken hybrid_uint_encode_default(uint32_t value) {
  if (value < 16) return {value, 0, 0};
  const uint32_t n = floor_log2_nonzero(value);
  const uint32_t r = value - (1u << n);
  return {4 * n + (r >> (n - 2)), n - 2, r & ((1u << (n - 2)) - 1)};
}

// Token, extra-bit count and extra bits of `value` under `c` (the (4, 2, 0)
// fast form when that is the configuration). Always inlined: it runs once per
// token in the coders' and the size counts' inner loops.
__attribute__((always_inline)) inline HybridUintToken hybrid_uint_encode(HybridUintConfig c, uint32_t value) {
  if (c.is_default()) return hybrid_uint_encode_default(value);
  return hybrid_uint_encode_general(c, value);
}

inline uint32_t hybrid_uint_token(HybridUintConfig c, uint32_t value) { return hybrid_uint_encode(c, value).token; }

// Per candidate k and value v < 256: (extra-bit count << 8) | token, at
// index k * 256 + v.
using SmallTokenTable = std::array<uint16_t, HYBRID_CONFIG_CANDIDATE_COUNT * 256>;

// The shared table, built once on first use.
const SmallTokenTable& build_small_token_tables();

// B(x) = ceil(log2(x + 1)), the width of a field holding 0..x; B(0) = 0.
inline uint32_t bits_for_range(uint32_t x) { return x == 0 ? 0 : floor_log2_nonzero(x) + 1; }

// Header bits of configuration (e, m) in an ANS code header: 3 + B(e) + B(e - m).
inline uint32_t hybrid_config_header_bits(uint32_t e, uint32_t m) { return 3 + bits_for_range(e) + bits_for_range(e - m); }

// Writes one configuration: the split exponent in `width` bits (3 for ANS
// codes, 4 for prefix codes), then, unless it equals the code's log alphabet
// size (7 or 15), msb_in_token in B(e) bits and lsb_in_token in B(e - m) bits.
void write_hybrid_uint_config(HybridUintConfig config, uint32_t width, BitWriter& writer);

}  // namespace trovex
