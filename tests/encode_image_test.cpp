/*
 * Tests the image encoding entries through eight configurations: seven functions, with
 * encode_rgb16 counted once without and once with alpha. Most tests loop over ALL_ENTRIES, let
 * call_entry build a zeroed buffer and make the call, and compare the Outcome that run distils
 * from it with an expected error. The order of the validation steps is itself under test, so many
 * requests are wrong in two ways at once and the expected error shows which check comes first.
 * Where djxl or jxlinfo is at hand, files are also decoded or listed to confirm samples and
 * container boxes.
 */
#include "encode_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "check.h"
#include "external_tools.h"

namespace trovex {
namespace {

// What an entry did: returned bytes, returned an error, or raised an
// internal error (the honest "not available yet" of unbuilt routes).
struct Outcome {
  // Selects which of the fields below means anything: bytes for Bytes, error for Error, raised for
  // Raised.
  enum { Bytes, Error, Raised } what = Raised;
  // Empty unless what is Error, so test what before dereferencing it.
  std::optional<EncodeError> error;
  std::string raised;
  std::vector<uint8_t> bytes;
};

// Turns the three ways a call can end into one value that a test can compare. Only InternalError
// is caught; any other exception leaves through run and fails the test that made the call.
Outcome run(const std::function<EncodeResult()>& call) {
  Outcome o;
  try {
    EncodeResult r = call();
    if (r.ok()) {
      o.what = Outcome::Bytes;
      o.bytes = r.take_bytes();
    } else {
      o.what = Outcome::Error;
      o.error = r.error();
    }
  } catch (const InternalError& e) {
    o.what = Outcome::Raised;
    o.raised = e.what();
  }
  return o;
}

// The order matters: the 8-bit entries come before Gray16, and ValidRequestsEncodeOnBothRoads uses
// e >= Entry::Gray16 to recognise 16-bit input. A new entry must also be added to ALL_ENTRIES and
// to the switches below.
enum class Entry { Gray8, GrayAlpha8, Rgb8, Rgba8, Gray16, GrayAlpha16, Rgb16, Rgba16 };

// Labels for failure messages. Rgba16 is no function of its own but encode_rgb16 called with its
// alpha flag set, hence its longer label.
const char* entry_name(Entry e) {
  switch (e) {
    case Entry::Gray8: return "gray8";
    case Entry::GrayAlpha8: return "gray_alpha8";
    case Entry::Rgb8: return "rgb8";
    case Entry::Rgba8: return "rgba8";
    case Entry::Gray16: return "gray16";
    case Entry::GrayAlpha16: return "gray_alpha16";
    case Entry::Rgb16: return "rgb16";
    case Entry::Rgba16: return "rgb16 with alpha";
  }
  return "";
}

// Interleaved samples in one pixel, alpha included. The 64-bit result keeps products with the huge
// sides used below in 64-bit arithmetic: 4 x 2^30 x 3 is about 12.9 billion and would not fit 32
// bits.
uint64_t samples_per_pixel(Entry e) {
  switch (e) {
    case Entry::Gray8:
    case Entry::Gray16: return 1;
    case Entry::GrayAlpha8:
    case Entry::GrayAlpha16: return 2;
    case Entry::Rgb8:
    case Entry::Rgb16: return 3;
    case Entry::Rgba8:
    case Entry::Rgba16: return 4;
  }
  return 0;
}

// Calls an entry on a zero-filled buffer of `buffer` samples that claims to
// hold `length` samples. Only validation failures may pass a length above the
// buffer: the entries return before they read a sample.
Outcome call_entry(Entry e, uint64_t width, uint64_t height, size_t length,
                   const EncoderOptions& options, size_t buffer = 0) {
  // The allocation is capped at 2^20 samples, so a test may claim billions without reserving them.
  // Up to that cap the buffer really holds length samples, which lets valid small requests encode;
  // beyond it a larger buffer argument would be needed for samples to be read.
  std::vector<uint8_t> s8(std::max(buffer, std::min<size_t>(length, 1 << 20)));
  std::vector<uint16_t> s16(s8.size());
  return run([&]() -> EncodeResult {
    switch (e) {
      case Entry::Gray8: return encode_gray8(s8.data(), length, std::nullopt, width, height, options);
      case Entry::GrayAlpha8: return encode_gray_alpha8(s8.data(), length, width, height, options);
      case Entry::Rgb8: return encode_rgb8(s8.data(), length, width, height, options);
      case Entry::Rgba8: return encode_rgba8(s8.data(), length, width, height, options);
      case Entry::Gray16:
        // The three depths passed in this switch differ on purpose: 16 bits for grey, 12 for rgb16
        // and 10 for rgb16 with alpha. The decoding test below repeats these depths and has to
        // change along with them.
        return encode_gray16(s16.data(), length, std::nullopt, width, height, options,
                             SampleDepth::Bits16);
      case Entry::GrayAlpha16: return encode_gray_alpha16(s16.data(), length, width, height, options);
      case Entry::Rgb16:
        return encode_rgb16(s16.data(), length, width, height, false, options, SampleDepth::Bits12);
      case Entry::Rgba16:
        return encode_rgb16(s16.data(), length, width, height, true, options, SampleDepth::Bits10);
    }
    // Reached only for a value outside the enumeration; the lambda still has to return something.
    return EncodeError::ZeroDimensions{};
  });
}

const Entry ALL_ENTRIES[] = {Entry::Gray8,  Entry::GrayAlpha8,  Entry::Rgb8,  Entry::Rgba8,
                             Entry::Gray16, Entry::GrayAlpha16, Entry::Rgb16, Entry::Rgba16};

// Tells which entries compare the length with the expected count before they look at zero or
// oversized sides. The others report the dimensions first, so the same bad request gives a
// different error on either side of this split.
bool splits_or_rgb16(Entry e) {
  return e == Entry::GrayAlpha8 || e == Entry::GrayAlpha16 || e == Entry::Rgb16 ||
         e == Entry::Rgba16;
}

// Everything but the route stays at its default, so a test that adds one option knows that option
// is the cause of a changed outcome.
EncoderOptions lossless_options() {
  EncoderOptions o;
  o.lossless = true;
  return o;
}

// Requires a returned error equal to expected in kind and in fields, not just in kind.
void expect_error(const Outcome& o, const EncodeError& expected, const std::string& context) {
  // A fatal assertion guards the dereference on the next line, as error is empty for the other
  // outcomes. It leaves only this helper; the calling test runs on.
  ASSERT_EQ(o.what, Outcome::Error) << context << " raised: " << o.raised;
  EXPECT_EQ(*o.error, expected) << context << ": " << o.error->message();
}

TEST(EncodeImage, ZeroWidth) {
  for (Entry e : ALL_ENTRIES) {
    const std::string name = entry_name(e);
    // A non-empty buffer: the splitting entries and rgb16 test the length first.
    const Outcome o = call_entry(e, 0, 5, 10, EncoderOptions{});
    // With width 0 the expected length is 0 whatever the samples per pixel, so the ten claimed
    // samples are reported as a mismatch of 0 against 10.
    if (splits_or_rgb16(e)) {
      expect_error(o, EncodeError::BufferSizeMismatch{0, 10}, name);
    } else {
      expect_error(o, EncodeError::ZeroDimensions{}, name);
    }
    // An empty buffer reaches the dimension test everywhere.
    expect_error(call_entry(e, 0, 5, 0, EncoderOptions{}), EncodeError::ZeroDimensions{}, name);
    // The zero height is tried on the lossless route, so both routes and both sides are covered
    // between this call and the one above.
    expect_error(call_entry(e, 7, 0, 0, lossless_options()), EncodeError::ZeroDimensions{}, name);
  }
}

TEST(EncodeImage, SidesOfTwoToTheThirtyAreTooLarge) {
  // One more than the largest side accepted, 2^30 - 1 = 1073741823, which is the number quoted in
  // the message below.
  const uint64_t big = uint64_t{1} << 30;
  for (Entry e : ALL_ENTRIES) {
    const std::string name = entry_name(e);
    const uint64_t spp = samples_per_pixel(e);
    // With the expected length every entry reports the size.
    for (const auto& [w, h] : {std::pair{big, uint64_t{3}}, std::pair{uint64_t{3}, big}}) {
      // The length is the true product, for example 3 x 2^30 x 3 samples for rgb8. That gets the
      // request past the length check, so the side limit is what refuses it. Only 2^20 samples are
      // really allocated.
      const Outcome o = call_entry(e, w, h, static_cast<size_t>(spp * w * h), EncoderOptions{});
      expect_error(o, EncodeError::DimensionsTooLarge{w, h}, name);
      // The separator is the multiplication sign U+00D7, not the letter x.
      EXPECT_EQ(o.error->message(), "image dimensions " + std::to_string(w) + "\u00D7" +
                                        std::to_string(h) + " exceed the maximum (1073741823)");
    }
    // With a short buffer only the entries that test the size first report it.
    const Outcome o = call_entry(e, big, 1, 5, EncoderOptions{});
    // These entries compare lengths before they test the side limit: rgb8 with alpha at 16 bits
    // expects 4 x 2^30 samples, is given 5, and reports exactly that pair.
    if (splits_or_rgb16(e)) {
      expect_error(o, EncodeError::BufferSizeMismatch{spp * big, 5}, name);
    } else {
      expect_error(o, EncodeError::DimensionsTooLarge{big, 1}, name);
    }
  }
}

TEST(EncodeImage, ByteSizesBeyondSignedSixtyFourBitsAreTooLarge) {
  // 2 x 2^31 x 2^30 samples of 2 bytes: 2^63 bytes.
  const uint64_t w = uint64_t{1} << 31;
  // Three and four samples per pixel go further than the two in the sum above: 3 x 2^62 bytes for
  // rgb16 and 2^64 with alpha, which no longer fits an unsigned 64-bit integer.
  const uint64_t h = uint64_t{1} << 30;
  for (Entry e : {Entry::GrayAlpha16, Entry::Rgb16, Entry::Rgba16}) {
    // The length 0 does not match the expected count either, yet the size is what gets reported.
    // So the check for an unrepresentable byte size comes before the length comparison, while the
    // plain side limit of the previous test comes after it in these entries.
    expect_error(call_entry(e, w, h, 0, EncoderOptions{}), EncodeError::DimensionsTooLarge{w, h},
                 entry_name(e));
  }
  // 2 bytes x 2^31 x 2^31 for the 8-bit grey-alpha entry.
  expect_error(call_entry(Entry::GrayAlpha8, w, w, 0, EncoderOptions{}),
               EncodeError::DimensionsTooLarge{w, w}, "gray_alpha8");
  // Products that wrap around 2^64 are caught too.
  expect_error(call_entry(Entry::GrayAlpha16, uint64_t{1} << 32, uint64_t{1} << 32, 0,
                          EncoderOptions{}),
               EncodeError::DimensionsTooLarge{uint64_t{1} << 32, uint64_t{1} << 32},
               "gray_alpha16 wrapping");
}

TEST(EncodeImage, BufferOneSampleShort) {
  for (Entry e : ALL_ENTRIES) {
    for (bool lossless : {false, true}) {
      EncoderOptions o;
      o.lossless = lossless;
      // 6 x 4 pixels, so rgb8 expects 72 samples and is given 71. One sample short is the tightest
      // miss, which a check that rounds to whole pixels or rows would let through.
      const uint64_t expected = samples_per_pixel(e) * 6 * 4;
      expect_error(call_entry(e, 6, 4, expected - 1, o),
                   EncodeError::BufferSizeMismatch{expected, expected - 1}, entry_name(e));
    }
  }
}

TEST(EncodeImage, InvalidDistancesInBothRoutes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (Entry e : ALL_ENTRIES) {
    for (bool lossless : {false, true}) {
      // Covers both zeros, both infinities and NaN besides a plain negative number. NaN fails
      // every ordered comparison, so a check written as d <= 0 alone would not stop it.
      for (float d : {-1.0f, 0.0f, -0.0f, inf, -inf, nan}) {
        EncoderOptions o;
        o.lossless = lossless;
        o.distance = d;
        const std::string context = std::string(entry_name(e)) + " distance " +
                                    std::to_string(d) + (lossless ? " lossless" : " lossy");
        // The length is right for 3 x 2 pixels, so nothing but the distance can be refused.
        const Outcome r = call_entry(e, 3, 2, samples_per_pixel(e) * 6, o);
        ASSERT_EQ(r.what, Outcome::Error) << context;
        ASSERT_EQ(r.error->kind(), EncodeError::Kind::InvalidDistance) << context;
        const float got = r.error->get_if<EncodeError::InvalidDistance>()->distance;
        // Compared as bit patterns because NaN never equals itself and -0.0f equals 0.0f. The
        // error must carry the caller's exact value, down to the sign of a zero.
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(d)) << context;
      }
    }
  }
}

// A NaN quality reaches the encoder as a NaN distance and is refused like
// any other unusable distance, in both routes.
TEST(EncodeImage, NanQualityIsRefusedAsAnInvalidDistance) {
  for (bool lossless : {false, true}) {
    EncoderOptions o;
    o.lossless = lossless;
    // The conversion itself must let the NaN through without raising; the refusal is expected only
    // from the entry called below.
    o = distance_from_quality(o, std::numeric_limits<float>::quiet_NaN());
    const Outcome r = call_entry(Entry::Rgb8, 3, 2, 18, o);
    ASSERT_EQ(r.what, Outcome::Error) << lossless;
    ASSERT_EQ(r.error->kind(), EncodeError::Kind::InvalidDistance) << lossless;
    EXPECT_EQ(r.error->message(),
              "butteraugli distance must be a positive finite number, got NaN");
  }
}

// Decodes `file` with djxl at `depth` bits into `channels` interleaved
// samples; false when djxl rejects it.
bool djxl_decode(const std::vector<uint8_t>& file, uint32_t channels, uint32_t depth, test_tools::Pnm& out) {
  namespace fs = std::filesystem;
  // Gives each call its own file names, and the process id in the stem keeps test processes
  // running at the same time apart. The counter is a plain int, so call this helper from one
  // thread at a time.
  static int serial = 0;
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "trovex_entry_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  const fs::path jxl = dir / (stem + ".jxl");
  const fs::path pnm = dir / (stem + test_tools::pnm_extension(channels));
  test_tools::write_file(jxl, file);
  // The short circuit keeps read_pnm away from a file that djxl did not produce. When the result
  // is false, out is not to be used.
  const bool ok = test_tools::djxl_to_pnm(jxl, pnm, depth) && test_tools::read_pnm(pnm, out);
  // Both files go whether or not decoding worked; fs::remove only returns false for one that was
  // never written.
  fs::remove(jxl);
  fs::remove(pnm);
  // For 10- and 12-bit images djxl writes the header's maximum but samples
  // scaled to 16 bits; scale them back (exactly, as the scaling is 1 : 1).
  const uint32_t maxval = out.maxval;
  if (ok && maxval < 65535 && std::any_of(out.samples.begin(), out.samples.end(), [&](uint16_t v) { return v > maxval; })) {
    // Rounds to nearest. At 10 bits, 512 is stored as 32800, and (32800 x 1023 + 32767) / 65535
    // gives 512 again. With maxval below 65535 the sum stays under 2^32, so uint32_t is wide
    // enough. A sample above maxval is the sign that scaling took place; an image without one,
    // such as all black, is left as read.
    for (uint16_t& v : out.samples) v = uint16_t((uint32_t(v) * maxval + 32767) / 65535);
  }
  return ok;
}

TEST(EncodeImage, ValidRequestsEncodeOnBothRoads) {
  const bool djxl = test_tools::have_djxl();
  for (Entry e : ALL_ENTRIES) {
    for (bool lossless : {false, true}) {
      EncoderOptions o;
      o.lossless = lossless;
      // A positive subnormal number is finite and above zero, so it has to pass the same check
      // that refuses 0.0f. The value is set on the lossless route too.
      o.distance = std::numeric_limits<float>::denorm_min();  // the smallest valid distance
      const Outcome r = call_entry(e, 5, 3, samples_per_pixel(e) * 15, o);
      if (lossless) {
        EXPECT_EQ(r.what, Outcome::Bytes) << entry_name(e) << " raised: " << r.raised;
        if (djxl && r.what == Outcome::Bytes) {
          // The zero-filled input decodes to zeros at the entry's depth
          // (call_entry: 12 bits for rgb16, 10 with alpha).
          const uint32_t depth = e == Entry::Rgb16 ? 12 : e == Entry::Rgba16 ? 10 : e >= Entry::Gray16 ? 16 : 8;
          test_tools::Pnm d;
          // The decoder is asked for the depth the entry was given, so the samples come back
          // without a change of range.
          ASSERT_TRUE(djxl_decode(r.bytes, uint32_t(samples_per_pixel(e)), depth, d)) << entry_name(e);
          EXPECT_EQ(d.samples, std::vector<uint16_t>(samples_per_pixel(e) * 15, 0)) << entry_name(e);
        }
      } else {
        // Every entry takes the lossy road: black comes back black, the
        // alpha (zero too) exactly.
        ASSERT_EQ(r.what, Outcome::Bytes) << entry_name(e) << " raised: " << r.raised;
        if (djxl) {
          // djxl writes 16-bit alpha only at the file's own depth.
          const uint32_t channels = uint32_t(samples_per_pixel(e));
          // Alpha decides the depth here: the two 16-bit entries that carry it are read at their
          // own depth, 10 and 16 bits. The rest, including gray16 and rgb16, are read at 8 bits,
          // where black is still 0.
          const uint32_t depth = e == Entry::Rgba16 ? 10 : e == Entry::GrayAlpha16 ? 16 : 8;
          test_tools::Pnm d;
          ASSERT_TRUE(djxl_decode(r.bytes, channels, depth, d)) << entry_name(e);
          EXPECT_EQ(d.samples, std::vector<uint16_t>(channels * 15, 0)) << entry_name(e);
        }
      }
    }
  }
}

// Calls an entry on the given samples (8-bit entries read the low bytes),
// passing `samples_read` on.
EncodeResult call_entry_on(Entry e, uint64_t width, uint64_t height, std::vector<uint8_t>& s8,
                           std::vector<uint16_t>& s16, const EncoderOptions& options,
                           const SamplesRead& samples_read) {
  // The exact length is always passed, so both vectors must hold at least this many samples. They
  // come in by reference and are not copied here, which lets the caller's callback overwrite the
  // very storage the entry was handed.
  const size_t n = samples_per_pixel(e) * width * height;
  switch (e) {
    case Entry::Gray8: return encode_gray8(s8.data(), n, std::nullopt, width, height, options, samples_read);
    case Entry::GrayAlpha8: return encode_gray_alpha8(s8.data(), n, width, height, options, samples_read);
    case Entry::Rgb8: return encode_rgb8(s8.data(), n, width, height, options, samples_read);
    case Entry::Rgba8: return encode_rgba8(s8.data(), n, width, height, options, samples_read);
    case Entry::Gray16:
      return encode_gray16(s16.data(), n, std::nullopt, width, height, options, SampleDepth::Bits16, samples_read);
    case Entry::GrayAlpha16: return encode_gray_alpha16(s16.data(), n, width, height, options, samples_read);
    case Entry::Rgb16:
      return encode_rgb16(s16.data(), n, width, height, false, options, SampleDepth::Bits12, samples_read);
    case Entry::Rgba16:
      return encode_rgb16(s16.data(), n, width, height, true, options, SampleDepth::Bits10, samples_read);
  }
  return EncodeError::ZeroDimensions{};
}

// An entry tells its caller once it reads the samples no more: the lossless
// route once its planes are made, the grey-and-alpha entries once they have
// split the samples (either route); the lossy colour and grey routes never.
// Overwriting the samples from then on changes no byte of the file.
TEST(EncodeImage, SamplesReadIsCalledOnceTheSamplesAreReadNoMore) {
  // Odd sides that differ, 391 pixels in all, so a mix-up of width and height or a skipped last
  // row can show in the bytes.
  constexpr uint64_t w = 23, h = 17;
  for (Entry e : ALL_ENTRIES) {
    for (bool lossless : {true, false}) {
      // These two flags leave out just Gray8 and Gray16, the entries for which the lossy route is
      // expected to make no call.
      const bool splits = e == Entry::GrayAlpha8 || e == Entry::GrayAlpha16;
      const bool colour = e == Entry::Rgb8 || e == Entry::Rgba8 || e == Entry::Rgb16 || e == Entry::Rgba16;
      const size_t n = samples_per_pixel(e) * w * h;
      std::vector<uint8_t> s8(n);
      std::vector<uint16_t> s16(n);
      for (size_t i = 0; i < n; ++i) {
        // Varied content makes overwritten samples visible in the file; a flat image could hide
        // them. For i = 23 the sums are 862 and 28762, giving 94 here and 90 on the next line.
        s8[i] = static_cast<uint8_t>((i * 37 + i / 23 * 11) % 256);
        s16[i] = static_cast<uint16_t>((i * 1237 + i / 23 * 311) % 1024);  // fits every depth used
      }
      EncoderOptions o;
      o.lossless = lossless;
      o.speed_tier = SpeedTier::Fast;
      // Must be encoded before scribble exists to run, as scribble destroys the input. For the
      // same reason the buffers are filled anew in every round of the loops.
      EncodeResult reference = call_entry_on(e, w, h, s8, s16, o, {});
      ASSERT_TRUE(reference.ok()) << entry_name(e) << " lossless " << lossless;
      int calls = 0;
      // Runs inside the encode, at the moment the entry gives the samples up. The 16-bit filler
      // 0x2a5 is 677, within the 10 bits of the shallowest entry, so a late read would show up as
      // different bytes and not as a range error.
      const SamplesRead scribble = [&] {
        ++calls;
        std::fill(s8.begin(), s8.end(), uint8_t{0x5a});
        std::fill(s16.begin(), s16.end(), uint16_t{0x2a5});
      };
      EncodeResult told = call_entry_on(e, w, h, s8, s16, o, scribble);
      ASSERT_TRUE(told.ok()) << entry_name(e) << " lossless " << lossless;
      // The condition groups as (lossless || splits || colour) ? 1 : 0. One call is expected
      // everywhere except for lossy gray8 and gray16, which make none.
      EXPECT_EQ(calls, lossless || splits || colour ? 1 : 0) << entry_name(e) << " lossless " << lossless;
      // A callback made too early would let filler values into the planes and change the file.
      EXPECT_EQ(told.bytes(), reference.bytes()) << entry_name(e) << " lossless " << lossless;
    }
  }
}

// Each request with a NaN distance and a short alpha plane has two faults, and the one reported
// reveals the order of the checks. The entries differ: gray16 names the alpha plane, gray8 the
// distance.
TEST(EncodeImage, AlphaPlaneLengthIsTestedWhereEachEntryTestsIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<uint16_t> grey16(12);
  const std::vector<uint8_t> grey8(12);
  for (bool lossless : {false, true}) {
    EncoderOptions bad = lossless_options();
    bad.lossless = lossless;
    bad.distance = nan;
    // Same route as bad, with only the distance repaired, so the alpha check of gray8 can be
    // reached.
    EncoderOptions good = bad;
    good.distance = 1.0f;
    // gray16: before the distance.
    Outcome r = run([&] {
      // 11 alpha samples for 4 x 3 = 12 pixels, together with the NaN distance in bad.
      return encode_gray16(grey16.data(), 12, std::vector<uint16_t>(11), 4, 3, bad,
                           SampleDepth::Bits16);
    });
    expect_error(r, EncodeError::AlphaSizeMismatch{12, 11}, "gray16");
    // gray8: after the distance, in both routes.
    r = run([&] { return encode_gray8(grey8.data(), 12, std::vector<uint8_t>(11), 4, 3, bad); });
    ASSERT_EQ(r.what, Outcome::Error);
    EXPECT_EQ(r.error->kind(), EncodeError::Kind::InvalidDistance);
    // One sample too many this time, after one too few above: the alpha plane has to match the
    // pixel count exactly.
    r = run([&] { return encode_gray8(grey8.data(), 12, std::vector<uint8_t>(13), 4, 3, good); });
    expect_error(r, EncodeError::AlphaSizeMismatch{12, 13}, "gray8");
    EXPECT_EQ(r.error->message(), "alpha plane size mismatch: expected 12 pixels, got 13");
  }
}

// An empty buffer matches the expected count of 2 x 0 x 3 = 0 samples, so the length check passes
// and the zero side has to be found afterwards. One entry is tried with zero width, the other with
// zero height.
TEST(EncodeImage, SplittingEntriesHandEmptyBuffersOn) {
  expect_error(call_entry(Entry::GrayAlpha8, 0, 3, 0, EncoderOptions{}),
               EncodeError::ZeroDimensions{}, "gray_alpha8");
  expect_error(call_entry(Entry::GrayAlpha16, 3, 0, 0, EncoderOptions{}),
               EncodeError::ZeroDimensions{}, "gray_alpha16");
}

// An empty gain-map request: the gain-map step refuses its zero size.
const EncodeError GAIN_MAP_REFUSED = EncodeError::GainMapError{"gain map dimensions must be non-zero"};

TEST(EncodeImage, GainMapRequestsAreCheckedInTheRouteOrder) {
  EncoderOptions o = lossless_options();
  // Stays set for the whole test; only the route and the entry vary from here on.
  o.gain_map = GainMapInput{};
  // The lossless 16-bit colour route builds its settings before its last
  // checks, so the gain map is reported before the zero width.
  expect_error(call_entry(Entry::Rgb16, 0, 3, 0, o), GAIN_MAP_REFUSED, "lossless rgb16");
  o.lossless = false;
  expect_error(call_entry(Entry::Rgb16, 0, 3, 0, o), EncodeError::ZeroDimensions{}, "lossy rgb16");
  for (Entry e : ALL_ENTRIES) {
    for (bool lossless : {false, true}) {
      o.lossless = lossless;
      // Size, length and distance are all valid here, which leaves the gain map as the one thing
      // to refuse on either route.
      const Outcome r = call_entry(e, 2, 2, samples_per_pixel(e) * 4, o);
      expect_error(r, GAIN_MAP_REFUSED, std::string(entry_name(e)) + (lossless ? " lossless" : " lossy"));
      // The "gain map: " prefix is added by message(); the error itself holds only the text after
      // it.
      EXPECT_EQ(r.error->message(), "gain map: gain map dimensions must be non-zero");
    }
  }
}

// A metadata compressor that fails the way it is told to.
class FailingCompressor : public MetadataCompressor {
 public:
  explicit FailingCompressor(std::function<void()> fail) : fail_(std::move(fail)) {}
  EncodeResult compress(std::span<const uint8_t>) const override {
    // Expected to throw. Should it return, the compressor yields an empty but successful result
    // and the test sees no failure from it.
    fail_();
    return std::vector<uint8_t>{};
  }

 private:
  std::function<void()> fail_;
};

// Requests the caller caused, and a machine out of memory, come back as the
// entry's error of the proper kind rather than as an internal error.
TEST(EncodeImage, CallerCausedFailuresReturnTheirErrorKinds) {
  // Room for 3 x 2 pixels of four samples, the largest request below; the cases with fewer samples
  // use the front of the buffer.
  const std::vector<uint16_t> s16(4 * 6);
  const std::vector<uint8_t> s8(4 * 6);
  // The flags combine freely, so a case can carry a gain map, a compressor that runs out of
  // memory, or neither on either route.
  auto options = [](bool lossless, bool gain_map, bool out_of_memory) {
    EncoderOptions o;
    o.lossless = lossless;
    if (gain_map) o.gain_map = GainMapInput{};
    if (out_of_memory) {
      // The metadata is what brings the compressor into play, so its bad_alloc is thrown in the
      // middle of an encode.
      o.exif = std::vector<uint8_t>{'E', 'x', 'i', 'f'};
      o.metadata_compressor = std::make_shared<FailingCompressor>([] { throw std::bad_alloc(); });
    }
    return o;
  };
  auto depth = [](unsigned code) { return static_cast<SampleDepth>(code); };
  // Codes 0 and 4 lie just outside the accepted 1 to 3, and 255 lies far outside.
  auto bad_depth = [](unsigned code) -> EncodeError {
    return EncodeError::InvalidOption{"sample depth code must be 1, 2 or 3, got " + std::to_string(code)};
  };
  // The lambdas refer to the buffers and helpers of this test by reference, so they must be called
  // before it ends, as the loop at the bottom does.
  struct Case {
    const char* name;
    std::function<EncodeResult()> call;
    EncodeError expected;
  };
  const Case cases[] = {
      {"gray8 lossless, gain map",
       [&] { return encode_gray8(s8.data(), 6, std::nullopt, 3, 2, options(true, true, false)); }, GAIN_MAP_REFUSED},
      {"rgba8 lossy, gain map", [&] { return encode_rgba8(s8.data(), 24, 3, 2, options(false, true, false)); },
       GAIN_MAP_REFUSED},
      {"gray16 depth code 0",
       [&] { return encode_gray16(s16.data(), 6, std::nullopt, 3, 2, options(true, false, false), depth(0)); },
       bad_depth(0)},
      {"gray16 depth code 4, lossy",
       [&] { return encode_gray16(s16.data(), 6, std::nullopt, 3, 2, options(false, false, false), depth(4)); },
       bad_depth(4)},
      // The depth code is the first thing the 16-bit entries test.
      {"rgb16 depth code 255 and zero width",
       [&] { return encode_rgb16(s16.data(), 0, 0, 2, false, options(true, true, false), depth(255)); },
       bad_depth(255)},
      {"rgb8 lossless, out of memory in the compressor",
       [&] { return encode_rgb8(s8.data(), 18, 3, 2, options(true, false, true)); },
       EncodeError::AllocationFailed{0, 3, 2}},
      {"gray_alpha16 lossless, out of memory in the compressor",
       [&] { return encode_gray_alpha16(s16.data(), 12, 3, 2, options(true, false, true)); },
       EncodeError::AllocationFailed{0, 3, 2}},
  };
  // An InternalError would come back from run as Raised and fail in expect_error, which is how the
  // two kinds of failure are told apart.
  for (const Case& c : cases) expect_error(run(c.call), c.expected, c.name);
}

// Anything else that fails inside an encode passes on as it was raised.
TEST(EncodeImage, OtherFailuresPassOnUnchanged) {
  const std::vector<uint8_t> s8(6);
  EncoderOptions o = lossless_options();
  o.xmp = std::vector<uint8_t>{'<', 'x', '/', '>'};
  o.metadata_compressor =
      std::make_shared<FailingCompressor>([] { throw std::domain_error("compressor lost its dictionary"); });
  // Called directly and not through run, since the exception is the expected result here. Its type
  // and its text must both arrive unchanged.
  try {
    (void)encode_gray8(s8.data(), 6, std::nullopt, 3, 2, o);
    // Reached when the entry returns normally, for instance after turning the exception into an
    // error value.
    FAIL() << "the compressor's failure did not reach the caller";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "compressor lost its dictionary");
  }
}

// Option values that the image header would carry out of range, or that a
// decoder would refuse, are caller errors.
TEST(EncodeImage, OptionFieldsOutOfRangeAreRefused) {
  // One change to otherwise valid lossless options. Accepted values sit next to refused ones, such
  // as orientation 7 and 8, to pin the exact limit of a range.
  struct Case {
    const char* name;
    std::function<void(EncoderOptions&)> set;
    bool valid;
  };
  // Not a constant expression, so the lambdas that use it capture it with [=].
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"orientation 7", [](EncoderOptions& o) { o.orientation = 7; }, true},
      {"orientation 8", [](EncoderOptions& o) { o.orientation = 8; }, false},
      {"orientation 255", [](EncoderOptions& o) { o.orientation = 255; }, false},
      {"rendering intent 4", [](EncoderOptions& o) { o.color_encoding.rendering_intent = 4; }, false},
      {"white point DCI", [](EncoderOptions& o) { o.color_encoding.white_point = 11; }, true},
      {"custom white point", [](EncoderOptions& o) { o.color_encoding.white_point = 2; }, true},
      {"custom white point NaN",
       [](EncoderOptions& o) {
         o.color_encoding.white_point = 2;
         // The case before this one shows that the custom white point is accepted with its default
         // coordinates, so the NaN alone causes the refusal.
         o.color_encoding.white.x = std::numeric_limits<double>::quiet_NaN();
       },
       false},
      {"white point 3", [](EncoderOptions& o) { o.color_encoding.white_point = 3; }, false},
      {"primaries P3", [](EncoderOptions& o) { o.color_encoding.primaries = 11; }, true},
      {"primaries 12", [](EncoderOptions& o) { o.color_encoding.primaries = 12; }, false},
      {"custom primaries", [](EncoderOptions& o) { o.color_encoding.primaries = 2; }, true},
      {"custom primaries beyond the field",
       [](EncoderOptions& o) {
         o.color_encoding.primaries = 2;
         // Only one coordinate of one primary is out of range; that must be enough to refuse the
         // whole set.
         o.color_encoding.blue.y = 2.1;
       },
       false},
      {"gamma 0.45455", [](EncoderOptions& o) { o.color_encoding.gamma = 0.45455; }, true},
      {"gamma 1", [](EncoderOptions& o) { o.color_encoding.gamma = 1.0; }, true},
      {"gamma above 1", [](EncoderOptions& o) { o.color_encoding.gamma = 1.0000001; }, false},
      {"gamma 0", [](EncoderOptions& o) { o.color_encoding.gamma = 0.0; }, false},
      {"transfer HLG", [](EncoderOptions& o) { o.color_encoding.transfer = 18; }, true},
      {"transfer 3", [](EncoderOptions& o) { o.color_encoding.transfer = 3; }, false},
      {"transfer 82", [](EncoderOptions& o) { o.color_encoding.transfer = 82; }, false},
      {"speed tier 7", [](EncoderOptions& o) { o.speed_tier = static_cast<SpeedTier>(7); }, false},
      {"decoding speed 3",
       [](EncoderOptions& o) { o.decoding_speed = static_cast<DecodingSpeed>(3); }, false},
      {"intensity target 1e9 saturates", [](EncoderOptions& o) { o.intensity_target = 1e9f; },
       true},
      {"intensity target 0", [](EncoderOptions& o) { o.intensity_target = 0.0f; }, false},
      {"intensity target tiny", [](EncoderOptions& o) { o.intensity_target = 1e-9f; }, false},
      {"intensity target NaN", [=](EncoderOptions& o) { o.intensity_target = nan; }, false},
      {"min_nits at target", [](EncoderOptions& o) { o.min_nits = 255.0f; }, true},
      {"min_nits above target", [](EncoderOptions& o) { o.min_nits = 256.0f; }, false},
      {"min_nits negative", [](EncoderOptions& o) { o.min_nits = -1.0f; }, false},
      {"min_nits NaN", [=](EncoderOptions& o) { o.min_nits = nan; }, false},
      {"linear_below 2", [](EncoderOptions& o) { o.linear_below = 2.0f; }, true},
      {"linear_below 2 relative",
       [](EncoderOptions& o) {
         o.linear_below = 2.0f;
         // The same 2.0 is accepted in the previous case. This flag gives the limit a different
         // range, so the two fields have to be checked together.
         o.relative_to_max_display = true;
       },
       false},
      {"linear_below negative", [](EncoderOptions& o) { o.linear_below = -0.5f; }, false},
      {"linear_below NaN", [=](EncoderOptions& o) { o.linear_below = nan; }, false},
  };
  for (const Case& c : cases) {
    // One 8-bit grey and one 16-bit colour entry stand in for the rest, so an option check missing
    // from either path is noticed.
    for (Entry e : {Entry::Gray8, Entry::Rgb16}) {
      EncoderOptions o = lossless_options();
      c.set(o);
      const Outcome r = call_entry(e, 2, 2, samples_per_pixel(e) * 4, o);
      const std::string context = std::string(c.name) + " " + entry_name(e);
      // Accepted values must produce a file and not merely escape refusal, so an InternalError
      // further on also fails the case.
      if (c.valid) {
        EXPECT_EQ(r.what, Outcome::Bytes) << context << " raised: " << r.raised;
      } else {
        ASSERT_EQ(r.what, Outcome::Error) << context << " raised: " << r.raised;
        EXPECT_EQ(r.error->kind(), EncodeError::Kind::InvalidOption) << context;
      }
    }
  }
  EncoderOptions o;
  o.orientation = 9;
  // The options outside the table keep the default route, so the orientation check is seen in a
  // request that is not marked lossless.
  const Outcome r = call_entry(Entry::Rgb8, 2, 2, 12, o);
  ASSERT_EQ(r.what, Outcome::Error);
  EXPECT_NE(r.error->message().find("orientation must be 0 to 7"), std::string::npos)
      << r.error->message();
  // The caller's size errors come first.
  expect_error(call_entry(Entry::Rgb8, 0, 2, 0, o), EncodeError::ZeroDimensions{}, "rgb8");
}

// The file form follows the samples and the metadata: a bare codestream for
// 8-bit samples without metadata, container level 5 with Exif or XMP, level
// 10 for 16-bit samples or a 16-bit alpha. Every file decodes exactly.
TEST(EncodeImage, FilesCarryTheContainerLevelTheyNeed) {
  if (!test_tools::have_djxl() || !test_tools::have_jxlinfo()) GTEST_SKIP() << "djxl or jxlinfo is not installed";
  struct Case {
    const char* name;
    Entry entry;
    SampleDepth depth;
    bool exif, xmp;
    // No value means a bare codestream is expected, without any boxes.
    std::optional<uint8_t> level;
  };
  const Case cases[] = {
      {"rgb8 without metadata", Entry::Rgb8, SampleDepth::Bits16, false, false, std::nullopt},
      {"rgba8 with xmp", Entry::Rgba8, SampleDepth::Bits16, false, true, 5},
      {"grey8 with exif", Entry::Gray8, SampleDepth::Bits16, true, false, 5},
      {"rgb16", Entry::Rgb16, SampleDepth::Bits16, false, false, 10},
      {"12-bit rgb with 12-bit alpha", Entry::Rgba16, SampleDepth::Bits12, false, false, std::nullopt},
      {"10-bit grey with exif and xmp", Entry::Gray16, SampleDepth::Bits10, true, true, 5},
      {"16-bit grey and alpha with exif", Entry::GrayAlpha16, SampleDepth::Bits16, true, false, 10},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Here n is the number of samples per pixel, not the total; it is passed to the decoder as the
    // channel count.
    const uint64_t w = 9, h = 7, n = samples_per_pixel(c.entry);
    const uint32_t bits = c.entry == Entry::Gray8 || c.entry == Entry::Rgb8 || c.entry == Entry::Rgba8
                              ? 8
                              : sample_depth_bits(c.depth);
    std::vector<uint16_t> s16(w * h * n);
    // Scatters the values over the full range of the depth. For i = 1 the shifted product is
    // 20737779, which the mask cuts to 243 at 8 bits and to 28403 at 16.
    for (size_t i = 0; i < s16.size(); ++i) s16[i] = uint16_t((i * 2654435761u >> 7) & ((1u << bits) - 1));
    // Exact for the 8-bit entries, whose values were masked to 255, so s16 can serve as the
    // reference for them as well. For deeper entries this copy is cut short but not used.
    std::vector<uint8_t> s8(s16.begin(), s16.end());
    EncoderOptions o = lossless_options();
    if (c.exif) o.exif = std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8};
    if (c.xmp) o.xmp = std::vector<uint8_t>{'<', 'x', '/', '>'};
    EncodeResult r = [&]() -> EncodeResult {
      switch (c.entry) {
        case Entry::Rgb8: return encode_rgb8(s8.data(), s8.size(), w, h, o);
        case Entry::Rgba8: return encode_rgba8(s8.data(), s8.size(), w, h, o);
        case Entry::Gray8: return encode_gray8(s8.data(), s8.size(), std::nullopt, w, h, o);
        case Entry::Rgb16: return encode_rgb16(s16.data(), s16.size(), w, h, false, o, c.depth);
        case Entry::Rgba16: return encode_rgb16(s16.data(), s16.size(), w, h, true, o, c.depth);
        case Entry::Gray16: return encode_gray16(s16.data(), s16.size(), std::nullopt, w, h, o, c.depth);
        case Entry::GrayAlpha16: return encode_gray_alpha16(s16.data(), s16.size(), w, h, o);
        // Entry::GrayAlpha8 does not occur in the table; adding it there needs a branch here
        // first.
        default: return EncodeError::ZeroDimensions{};
      }
    }();
    ASSERT_TRUE(r.ok()) << c.name;
    const std::vector<uint8_t>& file = r.bytes();
    const std::string info = test_tools::run_jxlinfo(file, "level" + std::to_string(index++));
    if (c.level.has_value()) {
      // The level box ends at offset 41, so a longer file proves that something follows it and
      // makes the read of byte 40 valid.
      ASSERT_GT(file.size(), 41u) << c.name;
      // A 12-byte signature box and a 20-byte file type box come first, then the 8-byte header of
      // the level box: 12 + 20 + 8 = 40. The box size of 9 on the next line is that header plus
      // this one byte.
      EXPECT_EQ(file[40], *c.level) << c.name;  // the level box's byte
      EXPECT_NE(info.find("box: type: \"jxll\" size: 9"), std::string::npos) << c.name << "\n" << info;
    } else {
      // FF 0A is the signature that opens a bare JPEG XL codestream.
      EXPECT_EQ(file[0], 0xFF) << c.name;
      EXPECT_EQ(file[1], 0x0A) << c.name;
      EXPECT_EQ(info.find("box: type:"), std::string::npos) << c.name << "\n" << info;
    }
    // Compared both ways: a metadata box must be there when it was asked for and absent when it
    // was not.
    EXPECT_EQ(info.find("box: type: \"Exif\"") != std::string::npos, c.exif) << c.name << "\n" << info;
    EXPECT_EQ(info.find("box: type: \"xml \"") != std::string::npos, c.xmp) << c.name << "\n" << info;
    test_tools::Pnm d;
    ASSERT_TRUE(djxl_decode(file, uint32_t(n), bits, d)) << c.name;
    // Equality of every sample, at the depth the file was encoded with.
    EXPECT_EQ(d.samples, s16) << c.name;
  }
}

// Entries keep no state: the same call gives the same outcome before and
// after other calls, and calls on several threads at once do not interfere.
TEST(EncodeImage, ReEntryKeepsNoState) {
  // A lossless success, a buffer one sample short (47 of 48), a lossy success and a zero width, so
  // that errors and successes of both routes follow one another.
  std::vector<std::function<Outcome()>> calls = {
      [] { return call_entry(Entry::Rgb8, 4, 4, 48, lossless_options()); },
      [] { return call_entry(Entry::Rgb8, 4, 4, 47, EncoderOptions{}); },
      [] { return call_entry(Entry::GrayAlpha16, 4, 4, 32, EncoderOptions{}); },
      [] { return call_entry(Entry::Gray8, 0, 4, 0, lossless_options()); },
  };
  // Compares the kind of outcome, the error and the raised text. The bytes are not part of it, so
  // two successes count as the same whatever their files hold.
  auto same = [](const Outcome& a, const Outcome& b) {
    return a.what == b.what && a.error == b.error && a.raised == b.raised;
  };
  std::vector<Outcome> first;
  for (auto& c : calls) first.push_back(c());
  for (size_t round = 0; round < 2; ++round) {
    // Runs backwards so that each call follows a different one than in the first pass. Testing i--
    // > 0 lets the unsigned index end after 0 without wrapping into the body.
    for (size_t i = calls.size(); i-- > 0;) EXPECT_TRUE(same(calls[i](), first[i])) << i;
  }
  std::vector<std::thread> threads;
  // One int per thread and not vector<bool>, which packs its flags so that neighbours share memory
  // and writes from several threads would race.
  std::vector<int> agree(8, 0);
  for (size_t t = 0; t < agree.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is shared by reference; first and calls are only read, and each thread writes its own
    // element of agree.
    threads.emplace_back([&, t] {
      bool ok = true;
      // Thread t starts at call t % 4 and steps through the list, so different calls overlap in
      // time: thread 5 begins with call 1, then 2, 3 and 0. Twenty steps make each call five
      // times, and the first mismatch stops further ones.
      for (int k = 0; k < 20; ++k) ok = ok && same(calls[(t + k) % calls.size()](), first[(t + k) % calls.size()]);
      agree[t] = ok ? 1 : 0;
    });
  }
  // All threads must be joined before agree is read and before the locals they refer to go away.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < agree.size(); ++t) EXPECT_EQ(agree[t], 1) << "thread " << t;

  // The layer trials re-enter the 8-bit colour entries with their trial
  // switches cleared; either way the request reaches the lossy route.
  EncoderOptions trials;
  trials.ink_layer_trial = true;
  trials.vector_layer_trial = true;
  EncoderOptions cleared = trials;
  // Copied from trials and then reset, so the two requests differ in these switches and in nothing
  // else.
  cleared.ink_layer_trial = cleared.vector_layer_trial = false;
  for (Entry e : {Entry::Rgb8, Entry::Rgba8}) {
    EXPECT_TRUE(same(call_entry(e, 4, 4, samples_per_pixel(e) * 16, trials),
                     call_entry(e, 4, 4, samples_per_pixel(e) * 16, cleared)));
  }
}

}  // namespace
}  // namespace trovex
