#include "f16.h"

#include <bit>

namespace trovex {

uint16_t f32_to_f16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;

  // 65520 lies halfway between 65504 (odd mantissa) and 65536: the tie goes
  // to the even neighbour, which overflows. Everything from there up,
  // infinities and NaN included, saturates.
  constexpr uint32_t SATURATE_FROM = 0x477FF000u;  // 65520.0f
  if (magnitude >= SATURATE_FROM) return static_cast<uint16_t>(sign | 0x7BFFu);

  const int32_t exponent = static_cast<int32_t>(magnitude >> 23) - 127;
  const uint32_t mantissa = magnitude & 0x7FFFFFu;

  if (exponent >= -14) {
    // Normal result: keep 10 mantissa bits, round on the 13 dropped ones. A
    // carry out of the mantissa moves correctly into the exponent.
    uint32_t half = (static_cast<uint32_t>(exponent + 15) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }

  // Subnormal result in units of 2^-24. Below 2^-25 everything rounds to 0.
  if (exponent < -25) return sign;
  const uint32_t full = mantissa | 0x800000u;  // value = full * 2^(exponent - 23)
  const uint32_t shift = static_cast<uint32_t>(-exponent - 1);  // 14..24
  uint32_t half = full >> shift;
  const uint32_t rest = full & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

float f16_to_f32(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1Fu;
  uint32_t mantissa = bits & 0x3FFu;
  uint32_t out;
  if (exponent == 0x1F) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal: normalise the mantissa.
    uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    out = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(out);
}

}  // namespace trovex
