// The trigonometric formulas of spline detection, written once for both
// kernel forms: every intermediate is a double and the result is rounded to
// float once. `Ops` supplies the multiply-add: one fused operation in the
// AVX2 + FMA form, a multiply and an add in the baseline form, which also
// reduces its arguments with exact products of short pieces of 32/pi rather
// than with fused steps.
//
// Included only by the two files that instantiate the forms.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace trovex::trig_formulas {

// Non-template helpers such as mod64 are used by both forms. Forcing them inline lets each form
// compile them with its own instructions instead of sharing one out-of-line copy.
#define TROVEX_TRIG_INLINE [[gnu::always_inline]] inline

// sin(k pi / 32) for k = 0 .. 63; the cosine of k pi / 32 is entry k + 16.
inline constexpr std::array<double, 64> kSineTable = {
    0.0, 0.0980171403295606, 0.19509032201612828, 0.2902846772544624,
    0.3826834323650898, 0.47139673682599764, 0.5555702330196022, 0.6343932841636455,
    0.7071067811865476, 0.773010453362737, 0.8314696123025452, 0.881921264348355,
    0.9238795325112867, 0.9569403357322088, 0.9807852804032304, 0.9951847266721969,
    1.0, 0.9951847266721969, 0.9807852804032304, 0.9569403357322088,
    0.9238795325112867, 0.881921264348355, 0.8314696123025452, 0.773010453362737,
    0.7071067811865476, 0.6343932841636455, 0.5555702330196022, 0.47139673682599764,
    0.3826834323650898, 0.2902846772544624, 0.19509032201612828, 0.0980171403295606,
    0.0, -0.0980171403295606, -0.19509032201612828, -0.2902846772544624,
    -0.3826834323650898, -0.47139673682599764, -0.5555702330196022, -0.6343932841636455,
    -0.7071067811865476, -0.773010453362737, -0.8314696123025452, -0.881921264348355,
    -0.9238795325112867, -0.9569403357322088, -0.9807852804032304, -0.9951847266721969,
    -1.0, -0.9951847266721969, -0.9807852804032304, -0.9569403357322088,
    -0.9238795325112867, -0.881921264348355, -0.8314696123025452, -0.773010453362737,
    -0.7071067811865476, -0.6343932841636455, -0.5555702330196022, -0.47139673682599764,
    -0.3826834323650898, -0.2902846772544624, -0.19509032201612828, -0.0980171403295606,
};

inline constexpr double kPiOver32 = 0.09817477042468103;
// 32 / pi as two doubles (fused reduction) ...
inline constexpr double kThirtyTwoOverPi = 10.185916357881302;
inline constexpr double kThirtyTwoOverPiLow = -6.297176536058395e-16;
// ... and as pieces of 28 significant bits, whose products with a float are
// exact.
inline constexpr std::array<double, 4> kThirtyTwoOverPiPieces = {10.185916304588318, 5.329298358169865e-08,
                                                                 3.641616097175733e-17, 1.9749701219690416e-25};
inline constexpr double kTwoPow45 = 35184372088832.0;

TROVEX_TRIG_INLINE double round_half_away(double v) { return std::round(v); }

// x = (k + r) * pi / 32 with |r| <= about 0.5: k mod 64 and r.
struct Reduced {
  // k indexes kSineTable and r is the rest in units of pi / 32: x = 1 is 10.1859 units, so k = 10
  // and r = 0.1859.
  uint32_t k = 0;
  double r = 0.0;
};

// fmod comes before the cast because k can be far beyond 32 bits. Its result takes the sign of k,
// so -3 stays -3 and becomes 61 after adding 64.
TROVEX_TRIG_INLINE uint32_t mod64(double k) {
  double m = std::fmod(k, 64.0);
  if (m < 0) m += 64.0;
  return static_cast<uint32_t>(m) & 63u;
}

// Piece by piece: each exact product loses its integer part into k.
TROVEX_TRIG_INLINE Reduced reduce_by_pieces(double x) {
  // x comes from a float with 24 significant bits, so its product with a 28-bit piece fits the 53
  // bits of a double. Whole parts are cut to mod 64 at once, which is all the table needs and
  // keeps k_mod small and exact.
  double k_mod = 0.0, f = 0.0;
  for (double piece : kThirtyTwoOverPiPieces) {
    const double product = x * piece;
    const double whole = round_half_away(product);
    k_mod = std::fmod(k_mod + std::fmod(whole, 64.0), 64.0);
    f += product - whole;
  }
  // Four leftovers of up to 0.5 each can add up to more than half a unit, so one last rounding
  // moves the excess into k and brings r back into range.
  const double last = round_half_away(f);
  return {mod64(k_mod + last), f - last};
}

template <class Ops>
TROVEX_TRIG_INLINE Reduced reduce(double x) {
  // Below 2^45 the product with 32 / pi stays under 2^49, where a double still holds integers
  // exactly. Larger arguments, and the form without fused steps, go piece by piece.
  if (Ops::fused && std::fabs(x) < kTwoPow45) {
    const double k = round_half_away(x * kThirtyTwoOverPi);
    // The inner step subtracts k from the full product with one rounding, so the cancellation
    // loses no digits; the outer step adds what the rounded 32 / pi leaves out.
    const double r = Ops::mad(x, kThirtyTwoOverPiLow, Ops::mad(x, kThirtyTwoOverPi, -k));
    return {mod64(k), r};
  }
  return reduce_by_pieces(x);
}

// (sin x, cos x) in double.
template <class Ops>
TROVEX_TRIG_INLINE std::array<double, 2> sincos(float xf) {
  const double x = xf;
  // Infinity and NaN must leave here, because the reduction would turn them into a meaningless
  // table index.
  if (!std::isfinite(x)) return {NAN, NAN};
  const double ax = std::fabs(x);
  // Under 2^-12 the term x^3 / 6 is less than 2^-26 of x, so a tiny step towards zero replaces the
  // series. Zero is returned as it came, which keeps the sign of -0 for the sine.
  if (ax < 0x1p-12) {
    if (x == 0.0) return {x, 1.0};
    return {Ops::mad(-0x1p-25, x, x), Ops::mad(-0x1p-25, ax, 1.0)};
  }
  // The limit is pi / 16, two table steps. Up to there polynomials in x * x serve directly: an
  // even one for the cosine, and one multiplied by x for the sine, which keeps the sine accurate
  // relative to its size.
  if (ax < static_cast<double>(0.19634956f)) {
    const double z = x * x;
    const double c =
        Ops::mad(Ops::mad(Ops::mad(Ops::mad(0.000024775603129446914, z, -0.0013888880426739026), z,
                                   0.041666666655773635),
                          z, -0.49999999999995615),
                 z, 1.0);
    const double sp =
        Ops::mad(Ops::mad(Ops::mad(Ops::mad(2.7533705626961157e-6, z, -0.00019841262154916348), z,
                                   0.008333333332344492),
                          z, -0.1666666666666627),
                 z, 1.0);
    return {x * sp, c};
  }
  const Reduced red = reduce<Ops>(x);
  const double r = red.r, q = r * r;
  // The cosine is the sine a quarter turn later, 16 entries on; the mask wraps it, so k = 50 reads
  // entry 2.
  const double big_s = kSineTable[red.k], big_c = kSineTable[(red.k + 16) & 63u];
  const double s =
      r * Ops::mad(Ops::mad(Ops::mad(-1.743752893893391e-11, q, 7.600080971430409e-8), q, -0.00015770607849260662), q,
                   kPiOver32);
  // This is the cosine of the small angle minus 1. Keeping the 1 out preserves the digits of a
  // value close to 0.
  const double c1 = q * Ops::mad(Ops::mad(-1.2434571561604467e-9, q, 3.870689497597073e-6), q, -0.004819142773968786);
  // The angle sum formulas join table and remainder. For x = 1: 0.83147 + 0.83147 * -0.000167 +
  // 0.55557 * 0.018251 gives 0.84147.
  return {Ops::mad(big_c, s, Ops::mad(big_s, c1, big_s)), Ops::mad(-big_s, s, Ops::mad(big_c, c1, big_c))};
}

template <class Ops>
TROVEX_TRIG_INLINE float cos(float x) {
  // The cosine is even, so dropping the sign first makes x and -x give the same bits.
  return static_cast<float>(sincos<Ops>(std::fabs(x))[1]);
}

template <class Ops>
TROVEX_TRIG_INLINE std::array<float, 2> sincos_f(float x) {
  const std::array<double, 2> v = sincos<Ops>(x);
  return {static_cast<float>(v[0]), static_cast<float>(v[1])};
}

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kQuarterPi = 0.7853981633974483;

template <class Ops>
TROVEX_TRIG_INLINE float atan2(float yf, float xf) {
  const double y = yf, x = xf;
  if (std::isnan(y) || std::isnan(x)) return static_cast<float>(y + x);
  const bool y_negative = std::signbit(y), x_negative = std::signbit(x);
  // Uses the sign bit rather than y < 0, so -0 counts as negative: atan2(-0, -1) is -pi.
  auto sign_y = [&](double v) { return static_cast<float>(y_negative ? -v : v); };
  if (std::isinf(x)) {
    if (std::isinf(y)) return sign_y(x_negative ? 3.0 * kQuarterPi : kQuarterPi);
    return sign_y(x_negative ? kPi : 0.0);
  }
  if (std::isinf(y)) return sign_y(kHalfPi);
  // Settles 0 / 0 before the division. A zero y with a nonzero negative x goes on below, where z
  // is zero and base alone gives pi or -pi.
  if (y == 0.0) {
    if (x == 0.0) return sign_y(x_negative ? kPi : 0.0);
    if (!x_negative) return sign_y(0.0);
  }
  const double a = std::fabs(y), b = std::fabs(x);
  // Dividing the smaller magnitude by the larger keeps |z| at 1 or less, the range the rational
  // approximation has to cover, and the divisor nonzero.
  const bool swapped = a > b;
  const double z = swapped ? x / y : y / x;
  const double g = z * z;
  double ratio = 1.0;
  // Under this limit |z| is below 2^-30 and atan(z) equals z to double precision, so ratio stays
  // 1. Otherwise num / den approximates atan(z) / z.
  if (g >= 0x1p-60) {
    const double num = Ops::mad(
        Ops::mad(Ops::mad(Ops::mad(Ops::mad(Ops::mad(8.116266383809054e-5, g, 0.0093982071883745), g,
                                            0.15965700667756133),
                                   g, 0.9227540611112051),
                          g, 2.2855336234350774),
                 g, 2.506848521335565),
        g, 1.0);
    const double den = Ops::mad(
        Ops::mad(Ops::mad(Ops::mad(Ops::mad(Ops::mad(0.0008307046818566012, g, 0.03311601651598859), g,
                                            0.35061013533424623),
                                   g, 1.5083284691366383),
                          g, 3.03226090832491),
                 g, 2.840181854668896),
        g, 1.0);
    ratio = num / den;
  }
  double base;
  if (swapped) {
    base = y_negative ? -kHalfPi : kHalfPi;
  } else if (x_negative) {
    base = y_negative ? -kPi : kPi;
  } else {
    base = y_negative ? -0.0 : 0.0;
  }
  const double term = z * ratio;
  // If swapped, z is x / y and its angle is taken from a quarter turn: (y, x) = (2, 1) gives
  // 1.5708 - 0.4636 = 1.1071. Otherwise it is added: (1, -1) gives pi - pi / 4.
  return static_cast<float>(swapped ? base - term : base + term);
}

#undef TROVEX_TRIG_INLINE

}  // namespace trovex::trig_formulas
