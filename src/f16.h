// Conversion of header values to IEEE 754 binary16.
//
// Every F16 field of the codestream headers goes through f32_to_f16, so that
// out-of-range values saturate instead of becoming infinities that a decoder
// would reject.
#pragma once

#include <cstdint>

namespace trovex {

// The largest finite binary16 magnitude.
inline constexpr float F16_MAX = 65504.0f;

// Binary16 bits of `value`: round to nearest, ties to even. Magnitudes that
// would round above 65504, infinities and NaN give +-65504 with the input's
// sign bit; magnitudes below 2^-25 give +-0; subnormal results are rounded
// the same way as normal ones.
uint16_t f32_to_f16(float value);

// The exact f32 value of binary16 bits (infinities and NaN included).
float f16_to_f32(uint16_t bits);

}  // namespace trovex
