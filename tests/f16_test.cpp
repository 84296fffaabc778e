#include "f16.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace trovex {
namespace {

struct F16Case {
  float value;
  uint16_t bits;
};

TEST(F16, ConvertsTableOfValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const F16Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.1f, 0x2E66},
      {255.0f, 0x5BF8},
      {0.145f, 0x30A4},
      {65504.0f, 0x7BFF},
      {65519.996f, 0x7BFF},  // just below the halfway point to 65536
      {65520.0f, 0x7BFF},    // tie rounds to 65536: saturates
      {1e9f, 0x7BFF},
      {-1e9f, 0xFBFF},
      {inf, 0x7BFF},
      {-inf, 0xFBFF},
      {nan, 0x7BFF},
      {-nan, 0xFBFF},
      {1.0f + 0x1p-11f, 0x3C00},         // tie, even mantissa stays
      {1.0f + 3 * 0x1p-11f, 0x3C02},     // tie, odd mantissa rounds up
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
      {2047.5f, 0x6800},                 // carry out of the mantissa into the exponent
      {0x1p-14f, 0x0400},                // smallest normal
      {0x1p-24f, 0x0001},                // smallest subnormal
      {-0x1p-24f, 0x8001},
      {0x1p-25f, 0x0000},                // tie between 0 and the smallest subnormal
      {std::nextafter(0x1p-25f, 1.0f), 0x0001},
      {0x1p-26f, 0x0000},
      {-0x1p-30f, 0x8000},
      {1.5f * 0x1p-24f, 0x0002},         // subnormal tie to even (2)
      {2.5f * 0x1p-24f, 0x0002},         // subnormal tie to even (2)
      {1023.5f * 0x1p-24f, 0x0400},      // largest subnormal rounds up into normal
      {std::numeric_limits<float>::denorm_min(), 0x0000},
  };
  for (const F16Case& c : cases) {
    EXPECT_EQ(f32_to_f16(c.value), c.bits) << "value " << c.value;
  }
}

TEST(F16, EveryFiniteHalfRoundTrips) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if (((h >> 10) & 0x1F) == 0x1F) continue;  // infinities and NaN
    const float f = f16_to_f32(static_cast<uint16_t>(h));
    EXPECT_EQ(f32_to_f16(f), h) << std::hex << h;
  }
  EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_to_f32(0x0001), 0x1p-24f);
  EXPECT_EQ(f16_to_f32(0x03FF), 1023 * 0x1p-24f);
  EXPECT_TRUE(std::isinf(f16_to_f32(0x7C00)));
}

// F16C instructions are VEX-coded: usable where AVX is (which includes the
// operating system's support) and the processor reports F16C.
bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

__attribute__((target("f16c"))) uint16_t hardware_f16(float v) {
  return static_cast<uint16_t>(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}

// The processor's conversion rounds the same way; only its overflow and NaN
// results differ (infinity and NaN instead of saturation).
TEST(F16, MatchesProcessorConversionAcrossTheFloatRange) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C conversion on this processor";
  int mismatches = 0;
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull && mismatches < 10; bits += 4093) {
    const float v = std::bit_cast<float>(static_cast<uint32_t>(bits));
    uint16_t expected = hardware_f16(v);
    if ((expected & 0x7C00) == 0x7C00) expected = (expected & 0x8000) | 0x7BFF;
    const uint16_t got = f32_to_f16(v);
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << "bits " << std::hex << bits << ": " << got << " != " << expected;
    }
  }
}

}  // namespace
}  // namespace trovex
