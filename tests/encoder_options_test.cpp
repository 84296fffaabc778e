/*
 * Checks how encoder options are built and how an encode's outcome is reported: quality mapped to
 * distance, the default options, the work flags of each speed tier, and the error and result
 * types. The quality tests pass options in and read a changed copy back. The speed tests loop over
 * plain tier numbers and cast them to the enum, so they rely on tiers counting up from 0, the
 * fastest. No test leaves state behind for another, so they can run in any order. The default
 * thread count is compared with the CPU affinity mask, which ties these tests to Linux.
 */
#include "encoder_options.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "check.h"

namespace trovex {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// One input quality and the distance it must map to.
struct QualityCase {
  float quality;
  float distance;
};

// The cases pin the shape of the curve. From 99 to 100 and from 90 to 99 the distance moves
// geometrically: 99.5 gives sqrt(0.05 * 0.1) = 0.0707, and 95 gives 10^(-1 + 4/9) = 0.278. Between
// 90 and 30 the points lie on a line of 0.09 per step: 50 gives 1 + 40 * 0.09 = 4.6. Qualities
// outside 0 to 100, infinities included, take the value of the nearer end.
TEST(DistanceFromQuality, MapsQualityToDistance) {
  const QualityCase cases[] = {
      {100.0f, 0.05f}, {99.0f, 0.1f},  {95.0f, 0.27825594f},  {90.0f, 1.0f},  {50.0f, 4.6f},
      {30.0f, 6.4f},   {20.0f, 7.24f}, {0.0f, 25.0f},         {-5.0f, 25.0f}, {-INF, 25.0f},
      {150.0f, 0.05f}, {INF, 0.05f},   {99.5f, 0.070710681f},
  };
  for (const QualityCase& c : cases) {
    const EncoderOptions options = distance_from_quality(encoder_options_default(), c.quality);
    // The tolerance scales with the expected value, because distances span 0.05 to 25: a fixed one
    // that suits 25 would be too loose near 0.05.
    EXPECT_NEAR(options.distance, c.distance, c.distance * 1e-5f) << "quality " << c.quality;
  }
}

// The curve changes formula at these qualities, so each is compared with the next float below it,
// which falls in the neighbouring segment. A wrong constant in either formula would show as a step
// between the two.
TEST(DistanceFromQuality, SegmentsMeetWithoutJumps) {
  for (float q : {99.0f, 90.0f, 30.0f}) {
    const float at = distance_from_quality(EncoderOptions{}, q).distance;
    const float below = distance_from_quality(EncoderOptions{}, std::nextafter(q, 0.0f)).distance;
    EXPECT_NEAR(at, below, 1e-4f) << "quality " << q;
  }
}

TEST(DistanceFromQuality, CopiesEveryOtherField) {
  EncoderOptions options = encoder_options_default();
  options.icc_profile = std::vector<uint8_t>{1, 2, 3};
  options.speed_tier = SpeedTier::Slow;
  options.lossless = true;
  options.num_threads = 3;
  options.color_encoding.transfer = 16;
  const EncoderOptions result = distance_from_quality(options, 90.0f);
  EXPECT_EQ(result.icc_profile, options.icc_profile);
  EXPECT_EQ(result.speed_tier, SpeedTier::Slow);
  EXPECT_TRUE(result.lossless);
  EXPECT_EQ(result.num_threads, 3u);
  EXPECT_EQ(result.color_encoding.transfer, 16u);
  EXPECT_FLOAT_EQ(result.distance, 1.0f);
}

// Comparisons with NaN are false, so a clamp written with them could quietly turn a NaN quality
// into an ordinary distance. The NaN has to survive into the result, with the other options still
// copied.
TEST(DistanceFromQuality, NanQualityGivesANanDistance) {
  EncoderOptions options = encoder_options_default();
  options.speed_tier = SpeedTier::Slow;
  const EncoderOptions result = distance_from_quality(options, std::nanf(""));
  EXPECT_TRUE(std::isnan(result.distance));
  EXPECT_EQ(result.speed_tier, SpeedTier::Slow);
}

TEST(EncoderOptionsDefault, HasTheDocumentedDefaults) {
  const EncoderOptions o = encoder_options_default();
  // An optional field tests false only when unset; one holding an empty buffer would test true and
  // fail here.
  EXPECT_FALSE(o.icc_profile);
  EXPECT_FALSE(o.exif);
  EXPECT_FALSE(o.xmp);
  EXPECT_FALSE(o.pass_shifts);
  EXPECT_FALSE(o.gain_map);
  EXPECT_FALSE(o.extra_channel_distance);
  EXPECT_FALSE(o.pass_count);
  EXPECT_FALSE(o.intensity_target);
  EXPECT_FALSE(o.noise);
  EXPECT_EQ(o.metadata_compressor, nullptr);
  EXPECT_EQ(o.color_encoding, (ColorEncoding{1, 1, 13, 1}));
  EXPECT_EQ(o.distance, 1.0f);
  EXPECT_EQ(o.speed_tier, SpeedTier::Fast);
  EXPECT_EQ(o.decoding_speed, DecodingSpeed::Slow);
  // The number is pinned as well as the name, so renumbering the enumerators fails here even
  // though the line above still passes.
  EXPECT_EQ(static_cast<int>(o.decoding_speed), 2);
  EXPECT_TRUE(o.frame_switch);
  EXPECT_TRUE(o.block_analysis_switch);
  // Joined into one check, so a failure says that some switch is on by default but not which one.
  EXPECT_FALSE(o.lossless || o.progressive || o.extra_effort || o.spline_strokes || o.spline_dots ||
               o.relative_to_max_display || o.cv_judge_primary || o.upsampling_detection ||
               o.ink_layer_trial || o.vector_layer_trial || o.squeeze_switch);
  EXPECT_EQ(o.near_lossless, 0);
  EXPECT_EQ(o.min_nits, 0.0f);
  EXPECT_EQ(o.linear_below, 0.0f);
  EXPECT_EQ(o.lossy_route + o.group_order + o.frame_mode + o.orientation, 0);
  // The processors this process may run on, not every online one.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // An assertion rather than an expectation: if the call fails, the mask stays empty and the count
  // below would mean nothing. Pid 0 asks for the calling thread's own mask.
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // A process pinned to 2 of 8 processors must default to 2 threads, not 8.
  EXPECT_EQ(o.num_threads, static_cast<uint64_t>(CPU_COUNT(&allowed)));
}

// Reports its own destruction through a counter owned by the test, which makes the lifetime of a
// shared compressor visible. The counter is held by raw pointer and must outlive the object.
class CountingCompressor : public MetadataCompressor {
 public:
  explicit CountingCompressor(int* destroyed) : destroyed_(destroyed) {}
  ~CountingCompressor() override { ++*destroyed_; }
  EncodeResult compress(std::span<const uint8_t> bytes) const override {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  int* destroyed_;
};

// Copying options duplicates the buffers but only adds an owner to the compressor. The nested
// blocks end the copy first and the original second, so the owner count goes 2, 1, and the
// compressor is destroyed once, with its last owner.
TEST(EncoderOptions, CopiesOwnTheirBuffersAndShareTheCompressor) {
  int destroyed = 0;
  {
    EncoderOptions original;
    original.exif = std::vector<uint8_t>{1, 2};
    original.pass_shifts = std::vector<uint32_t>{2, 0};
    original.metadata_compressor = std::make_shared<CountingCompressor>(&destroyed);
    {
      EncoderOptions copy = original;
      EXPECT_EQ(original.metadata_compressor.use_count(), 2);
      // Changes go to the copy and are looked for in the original: its exif must still hold 2
      // bytes and its first pass shift must still be 2.
      copy.exif->push_back(3);
      (*copy.pass_shifts)[0] = 1;
      EXPECT_EQ(original.exif->size(), 2u);
      EXPECT_EQ((*original.pass_shifts)[0], 2u);
      EXPECT_EQ(copy.metadata_compressor, original.metadata_compressor);
    }
    EXPECT_EQ(original.metadata_compressor.use_count(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// Each slower tier keeps everything the faster one does and adds to it; the
// fastest does none of the optional work and the slowest all of it. What the
// flags do is checked where they act (e.g. the colour transform search in
// rct_test).
TEST(SpeedProfile, EachSlowerTierAddsWork) {
  size_t previous_count = 0;
  for (size_t tier = 0; tier < SPEED_TIER_COUNT; ++tier) {
    const SpeedProfile& row = speed_profile(static_cast<SpeedTier>(tier));
    size_t count = 0;
    for (size_t f = 0; f < SPEED_PROFILE_FLAG_COUNT; ++f) {
      // Flags are summed into the count below, so a value above 1 would count as several flags and
      // could hide a missing one in the final total.
      ASSERT_LE(row.flags[f], 1) << "tier " << tier << " flag " << f;
      EXPECT_EQ(speed_profile_flag(static_cast<SpeedTier>(tier), static_cast<SpeedFlag>(f)), row.flags[f] != 0);
      count += row.flags[f];
      // The check on tier comes first because the fastest tier has no predecessor, and tier - 1
      // would wrap around for an unsigned 0.
      if (tier > 0 && speed_profile(static_cast<SpeedTier>(tier - 1)).flag(f)) {
        EXPECT_TRUE(row.flag(f)) << "tier " << tier << " drops flag " << f;
      }
    }
    if (tier == 0) {
      EXPECT_EQ(count, 0u);
    } else {
      // Strictly greater: together with the check that no flag is dropped, this means every step
      // to a slower tier turns on at least one new flag.
      EXPECT_GT(count, previous_count) << "tier " << tier << " adds nothing to the faster one";
    }
    previous_count = count;
  }
  // After the loop this holds the slowest tier's count. As each flag adds at most 1, equality
  // means that all of them are set.
  EXPECT_EQ(previous_count, SPEED_PROFILE_FLAG_COUNT);
}

TEST(SpeedProfile, FlagsStartAtTheirTier) {
  struct FirstTier {
    SpeedFlag flag;
    SpeedTier first;
  };
  // A sample with at least two flags for each tier above the fastest. Each flag is checked at
  // every tier, so LzMatchSearch must be off in the tiers before Medium and on from Medium to
  // ExtraSlow. Moving a listed flag to another tier means changing its row here.
  const FirstTier cases[] = {
      {SpeedFlag::StrategySelection, SpeedTier::Fastest},
      {SpeedFlag::AcClusterLimit, SpeedTier::Fastest},
      {SpeedFlag::LossyPoolAllThreads, SpeedTier::Fast},
      {SpeedFlag::WpErrorContexts, SpeedTier::Fast},
      {SpeedFlag::LzMatchSearch, SpeedTier::Medium},
      {SpeedFlag::LocalPalettes, SpeedTier::Medium},
      {SpeedFlag::BlockRatePricing, SpeedTier::MediumSlow},
      {SpeedFlag::LargerTreeBudgets, SpeedTier::MediumSlow},
      {SpeedFlag::ExtraEffort, SpeedTier::Slow},
      {SpeedFlag::VectorLayerTrial, SpeedTier::Slow},
      {SpeedFlag::CellLayering, SpeedTier::Slow},
      {SpeedFlag::QuantFieldLoop, SpeedTier::ExtraSlow},
      {SpeedFlag::WideLz77Pricing, SpeedTier::ExtraSlow},
      {SpeedFlag::MorePredictors, SpeedTier::ExtraSlow},
  };
  for (const FirstTier& c : cases) {
    const size_t index = static_cast<size_t>(c.flag);
    for (size_t tier = 0; tier < SPEED_TIER_COUNT; ++tier) {
      EXPECT_EQ(speed_profile_flag(static_cast<SpeedTier>(tier), c.flag),
                tier >= static_cast<size_t>(c.first))
          << "flag " << index << " tier " << tier;
    }
  }
}

// Both numbers are literals, so a table that grows to include flag 79 or tier 7 makes the lookup
// valid and the number here has to be raised.
TEST(SpeedProfile, RejectsOutOfRangeLookups) {
  EXPECT_THROW((void)speed_profile(SpeedTier::Fast).flag(79), InternalError);
  EXPECT_THROW((void)speed_profile(static_cast<SpeedTier>(7)), InternalError);
}

TEST(SpeedTier, NamesAsTheStatusLineShowsThem) {
  // Indexed by the tier's numeric value, so a new tier needs its name at the matching position.
  const char* names[] = {"UltraFast",  "Fastest", "Fast",     "Medium",
                         "MediumSlow", "Slow",    "ExtraSlow"};
  for (size_t tier = 0; tier < SPEED_TIER_COUNT; ++tier) {
    EXPECT_STREQ(speed_tier_name(static_cast<SpeedTier>(tier)), names[tier]);
  }
}

struct MessageCase {
  EncodeError error;
  EncodeError::Kind kind;
  const char* message;
};

TEST(EncodeError, MessagesAreExact) {
  using E = EncodeError;
  // The smallest float above zero, whose shortest round-trip decimal is 1e-45. Its message shows
  // that tiny values are written out in full, without an exponent.
  const float smallest_subnormal = std::numeric_limits<float>::denorm_min();
  // Floats print with the fewest digits that identify them, so 0.1f reads 0.1, and negative zero
  // keeps its sign. The dimension 1073741824 is one past the stated maximum. An allocation size of
  // 0 drops the byte count from the text, and the other two numbers of that error never appear in
  // it.
  const MessageCase cases[] = {
      {E::ZeroDimensions{}, E::Kind::ZeroDimensions, "image dimensions must be non-zero"},
      {E::BufferSizeMismatch{15, 14}, E::Kind::BufferSizeMismatch,
       "input buffer size mismatch: expected 15 samples, got 14"},
      {E::AlphaSizeMismatch{6, 5}, E::Kind::AlphaSizeMismatch,
       "alpha plane size mismatch: expected 6 pixels, got 5"},
      {E::InvalidDistance{0.0f}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got 0"},
      {E::InvalidDistance{-0.0f}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got -0"},
      {E::InvalidDistance{-1.5f}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got -1.5"},
      {E::InvalidDistance{0.1f}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got 0.1"},
      {E::InvalidDistance{std::nanf("")}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got NaN"},
      {E::InvalidDistance{INF}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got inf"},
      {E::InvalidDistance{-INF}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got -inf"},
      {E::InvalidDistance{-smallest_subnormal}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got "
       "-0.000000000000000000000000000000000000000000001"},
      {E::InvalidDistance{-3e38f}, E::Kind::InvalidDistance,
       "butteraugli distance must be a positive finite number, got "
       "-300000000000000000000000000000000000000"},
      {E::DimensionsTooLarge{1073741824, 7}, E::Kind::DimensionsTooLarge,
       "image dimensions 1073741824\u00d77 exceed the maximum (1073741823)"},
      {E::AllocationFailed{UINT64_MAX, 1, 2}, E::Kind::AllocationFailed,
       "failed to allocate an encoding buffer of 18446744073709551615 bytes"},
      {E::AllocationFailed{0, 1, 2}, E::Kind::AllocationFailed, "failed to allocate an encoding buffer"},
      {E::InvalidGainMapMetadata{"denominator is zero"}, E::Kind::InvalidGainMapMetadata,
       "invalid gain map metadata: denominator is zero"},
      {E::GainMapError{"empty image"}, E::Kind::GainMapError, "gain map: empty image"},
      {E::InvalidOption{"orientation must be 0 to 7 (orientation minus one), got 9"},
       E::Kind::InvalidOption,
       "invalid option: orientation must be 0 to 7 (orientation minus one), got 9"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    std::ostringstream out;
    // Streaming an error must give exactly the text that message() returns.
    out << c.error;
    EXPECT_EQ(out.str(), c.message);
  }
}

TEST(EncodeResult, HoldsBytesOrOneError) {
  EncodeResult ok(std::vector<uint8_t>{0xFF, 0x0A});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.bytes(), (std::vector<uint8_t>{0xFF, 0x0A}));
  // Asking a result for the side it does not hold throws; the last line checks the same for the
  // bytes of a failed result.
  EXPECT_THROW((void)ok.error(), InternalError);

  // An error converts to a failed result implicitly, so a function returning EncodeResult can
  // return the error itself.
  const EncodeResult failed = EncodeError::BufferSizeMismatch{6, 5};
  ASSERT_FALSE(failed.ok());
  // get_if returns a pointer for the kind of error held and null for any other. The assertion
  // stops the test before the next line could dereference a null.
  ASSERT_NE(failed.error().get_if<EncodeError::BufferSizeMismatch>(), nullptr);
  EXPECT_EQ(failed.error().get_if<EncodeError::BufferSizeMismatch>()->actual, 5u);
  EXPECT_EQ(failed.error().get_if<EncodeError::ZeroDimensions>(), nullptr);
  EXPECT_THROW((void)failed.bytes(), InternalError);
}

}  // namespace
}  // namespace trovex
