/*
 * Precomputes how small values split into token and extra bits under the candidate configurations,
 * and writes a single configuration into a code header.
 */
#include "entropy/hybrid_uint.h"

namespace trovex {

const SmallTokenTable& build_small_token_tables() {
  static const SmallTokenTable table = [] {
    SmallTokenTable t{};
    for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
      for (uint32_t v = 0; v < 256; ++v) {
        const HybridUintToken h = hybrid_uint_encode(HYBRID_CONFIG_CANDIDATES[k], v);
        // Both halves fit a byte: under (4, 2, 0), v = 255 gives token 31 and 5 extra bits, stored
        // as 0x051F.
        t[k * 256 + v] = uint16_t((h.nbits << 8) | h.token);
      }
    }
    return t;
  }();
  return table;
}

void write_hybrid_uint_config(HybridUintConfig config, uint32_t width, BitWriter& writer) {
  TROVEX_CHECK(width == 3 || width == 4, "hybrid config split field is 3 or 4 bits wide");
  const uint32_t log_alpha = width == 3 ? 7 : 15;
  const uint32_t e = config.split_exponent, m = config.msb_in_token, l = config.lsb_in_token;
  TROVEX_CHECK(e <= log_alpha && (e == log_alpha || m + l <= e), "hybrid config fits its alphabet");
  writer.write_bits(width, e);
  if (e == log_alpha) return;
  writer.write_bits(bits_for_range(e), m);
  // e - m cannot wrap, because the check above keeps m + l within e.
  writer.write_bits(bits_for_range(e - m), l);
}

}  // namespace trovex
