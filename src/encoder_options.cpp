/*
 * Implements the option, speed-tier and result types that an encode starts from and ends with. The
 * speed table is built at compile time from one "first enabled" tier per flag, and the flag
 * lookups read rows of it. A quality becomes a butteraugli distance in a copy of the caller's
 * options. Errors are a variant whose text is composed only when asked for, and results hold
 * either bytes or an error, so callers must test ok() before using the matching accessor. The only
 * shared state is the constant table.
 */
#include "encoder_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include "check.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// The tier at which each feature flag is first enabled; a flag stays enabled
// at every slower tier.
constexpr std::array<uint8_t, SPEED_PROFILE_FLAG_COUNT> first_tier_of_flags() {
  // The lists below name flags 0..65 once each. If a flag were named in two lists, the later call
  // would win. An index of 79 or more stops the build, because the function is evaluated as a
  // constant expression.
  std::array<uint8_t, SPEED_PROFILE_FLAG_COUNT> first{};
  for (auto& t : first) t = 6;  // ExtraSlow: flags 66..78 and anything not listed below
  auto enable_from = [&first](uint8_t tier, std::initializer_list<int> flags) {
    for (int f : flags) first[static_cast<size_t>(f)] = tier;
  };
  // The lowest tier named is 1, so the UltraFast row has every flag clear.
  enable_from(1, {1, 7, 11});
  enable_from(2, {0, 2, 3, 4, 5, 6, 9, 10, 12, 13, 14, 23, 25, 47, 52, 53});
  enable_from(
      3, {8, 18, 20, 24, 26, 28, 29, 32, 33, 39, 41, 44, 45, 46, 49, 50, 51, 54, 55, 56, 62, 63});
  enable_from(4, {15, 16, 17, 19, 21, 27, 31, 34, 35, 42, 43, 58});
  enable_from(5, {22, 30, 36, 37, 38, 40, 48, 57, 59, 60, 61, 64, 65});
  return first;
}

// Flag 8 first appears at tier 3, so rows 0..2 hold 0 and rows 3..6 hold 1. The <= comparison is
// what makes each row contain the row before it.
constexpr std::array<SpeedProfile, SPEED_TIER_COUNT> build_speed_profiles() {
  constexpr auto first = first_tier_of_flags();
  std::array<SpeedProfile, SPEED_TIER_COUNT> rows{};
  for (size_t tier = 0; tier < SPEED_TIER_COUNT; ++tier) {
    for (size_t f = 0; f < SPEED_PROFILE_FLAG_COUNT; ++f) {
      rows[tier].flags[f] = first[f] <= tier ? 1 : 0;
    }
  }
  return rows;
}

constexpr std::array<SpeedProfile, SPEED_TIER_COUNT> SPEED_PROFILES = build_speed_profiles();

// Shortest plain decimal text that reads back to the same f32: the shortest
// round-trip digits, written without an exponent ("0.1", "-0", "3" followed
// by 38 zeros); "NaN", "inf" and "-inf" for the non-finite values.
std::string format_distance(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific form puts exactly one digit before the point, which the exponent arithmetic below
  // relies on.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  TROVEX_CHECK(ec == std::errc(), "distance text must fit its buffer");
  const std::string text(buffer, end);  // [-]d[.ddd]e(+|-)xx
  const size_t e = text.find('e');
  const bool negative = text[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  // stoi accepts the explicit sign, so "+01" gives 1 and "-02" gives -2.
  const int exponent = std::stoi(text.substr(e + 1));
  // The value is 0.digits × 10^point.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // 0.05 arrives as "5e-02": digits "5", point -1, hence one zero after "0." and the text "0.05".
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 100 arrives as "1e+02": digits "1", point 3, so two zeros are appended. Zero has point 1 and
    // stays "0".
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 25.5 arrives as "2.55e+01": digits "255", point 2, split into "25" and "5".
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

const char* speed_tier_name(SpeedTier tier) {
  switch (tier) {
    case SpeedTier::UltraFast: return "UltraFast";
    case SpeedTier::Fastest: return "Fastest";
    case SpeedTier::Fast: return "Fast";
    case SpeedTier::Medium: return "Medium";
    case SpeedTier::MediumSlow: return "MediumSlow";
    case SpeedTier::Slow: return "Slow";
    case SpeedTier::ExtraSlow: return "ExtraSlow";
  }
  // Reached only by a value cast from outside the enumerators.
  fatal("speed tier must be 0..6");
}

bool SpeedProfile::flag(size_t index) const {
  TROVEX_CHECK(index < SPEED_PROFILE_FLAG_COUNT, "speed profile flag index must be below 79");
  return flags[index] != 0;
}

// The reference points into the constant table, so it stays valid for the whole run.
const SpeedProfile& speed_profile(SpeedTier tier) {
  const auto row = static_cast<size_t>(tier);
  TROVEX_CHECK(row < SPEED_TIER_COUNT, "speed tier must be 0..6");
  return SPEED_PROFILES[row];
}

bool speed_profile_flag(SpeedTier tier, SpeedFlag f) { return speed_profile(tier).flag(f); }

std::string EncodeError::message() const {
  struct Visitor {
    std::string operator()(const ZeroDimensions&) const {
      return "image dimensions must be non-zero";
    }
    std::string operator()(const BufferSizeMismatch& e) const {
      return "input buffer size mismatch: expected " + std::to_string(e.expected) + " samples, got " +
             std::to_string(e.actual);
    }
    std::string operator()(const AlphaSizeMismatch& e) const {
      return "alpha plane size mismatch: expected " + std::to_string(e.expected) + " pixels, got " +
             std::to_string(e.got);
    }
    std::string operator()(const InvalidDistance& e) const {
      return "butteraugli distance must be a positive finite number, got " +
             format_distance(e.distance);
    }
    std::string operator()(const DimensionsTooLarge& e) const {
      return "image dimensions " + std::to_string(e.width) + "\u00d7" + std::to_string(e.height) +
             " exceed the maximum (" + std::to_string(MAX_DIMENSION) + ")";
    }
    std::string operator()(const AllocationFailed& e) const {
      if (e.bytes == 0) return "failed to allocate an encoding buffer";
      return "failed to allocate an encoding buffer of " + std::to_string(e.bytes) + " bytes";
    }
    std::string operator()(const InvalidGainMapMetadata& e) const {
      return "invalid gain map metadata: " + e.text;
    }
    std::string operator()(const GainMapError& e) const { return "gain map: " + e.text; }
    std::string operator()(const InvalidOption& e) const { return "invalid option: " + e.text; }
  };
  // The visitor needs an overload for every alternative of the variant; a new error kind without
  // one does not compile.
  return std::visit(Visitor{}, value_);
}

std::ostream& operator<<(std::ostream& out, const EncodeError& error) {
  return out << error.message();
}

// The reference points into this result and must not outlive it.
const std::vector<uint8_t>& EncodeResult::bytes() const& {
  TROVEX_CHECK(ok(), "encode result must hold bytes");
  return std::get<0>(value_);
}

std::vector<uint8_t>& EncodeResult::bytes() & {
  TROVEX_CHECK(ok(), "encode result must hold bytes");
  return std::get<0>(value_);
}

// Moves the buffer out without copying. Afterwards ok() is still true but the bytes are empty, so
// a second call returns an empty vector.
std::vector<uint8_t> EncodeResult::take_bytes() {
  TROVEX_CHECK(ok(), "encode result must hold bytes");
  return std::move(std::get<0>(value_));
}

const EncodeError& EncodeResult::error() const {
  TROVEX_CHECK(!ok(), "encode result must hold an error");
  return std::get<1>(value_);
}

uint64_t available_processor_count() { return available_processors(); }

// The default thread count is a member initialiser, so each call asks available_processor_count()
// again.
EncoderOptions encoder_options_default() { return EncoderOptions{}; }

EncoderOptions distance_from_quality(const EncoderOptions& options, float quality) {
  // A NaN quality has no distance: it is carried through as a NaN distance,
  // which every encode entry refuses with InvalidDistance like any other
  // unusable distance, instead of stopping the caller's process.
  if (std::isnan(quality)) {
    EncoderOptions result = options;
    result.distance = quality;
    return result;
  }
  // Infinities are clamped too: plus infinity counts as 100, minus infinity as 0.
  const float q = std::min(std::max(quality, 0.0f), 100.0f);
  float d;
  // The four curves meet at their borders: both sides give 0.1 at quality 99, 1.0 at 90 and 6.4 at
  // 30. Changing a constant in one branch opens a jump there unless its neighbour changes as well.
  if (q >= 99.0f) {
    d = std::pow(2.0f, 100.0f - q) * 0.05f;
  } else if (q >= 90.0f) {
    d = std::pow(10.0f, (99.0f - q) / 9.0f - 1.0f);
  } else if (q >= 30.0f) {
    d = (100.0f - q) * 0.09f + 0.1f;
  } else {
    d = std::pow(2.5f, (30.0f - q) / 5.0f) / 6.25f + 6.24f;
  }
  EncoderOptions result = options;
  // Only the lowest branch reaches the cap: quality 0 computes about 45.3, and from about quality
  // 4 downwards the distance is 25.
  result.distance = std::min(d, 25.0f);
  return result;
}

}  // namespace trovex
