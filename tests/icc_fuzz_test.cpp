// The ICC profile coder against damaged input. Profiles: real ones with
// bytes changed in the header, the tag table and the data, cut short or
// lengthened, still predict into a stream that rebuilds them exactly (the
// self-check never has to fall back). Streams: the self-check accepts a
// damaged or random stream exactly when decoding it rebuilds the profile,
// and never reads past its input (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "icc_codec.h"

namespace trovex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes test_profile(const char* name) {
  std::ifstream f(std::string(TROVEX_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

uint32_t be32_at(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]
                            : 0;
}

void set_be32(Bytes& b, size_t at, uint32_t v) {
  if (at + 4 > b.size()) return;
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (24 - 8 * k));
}

// One damaged copy of `p`; `kind` picks the damage.
Bytes damage(const Bytes& p, uint32_t kind, std::mt19937& rng) {
  Bytes q = p;
  const uint32_t tags = be32_at(p, 128);
  const size_t table_end = std::min<size_t>(p.size(), 132 + 12 * size_t(std::min<uint32_t>(tags, 200)));
  switch (kind % 7) {
    case 0:  // a few bytes anywhere
      for (uint32_t n = 1 + rng() % 8; n > 0; --n) q[rng() % q.size()] ^= uint8_t(1 + rng() % 255);
      break;
    case 1:  // the header and the tag table
      for (uint32_t n = 1 + rng() % 4; n > 0; --n) q[rng() % table_end] = uint8_t(rng());
      break;
    case 2:  // cut short
      q.resize(1 + rng() % q.size());
      break;
    case 3:  // a tail of noise
      for (uint32_t n = 1 + rng() % 300; n > 0; --n) q.push_back(uint8_t(rng()));
      break;
    case 4: {  // a tag's offset or size pointing anywhere, or past the end
      if (tags == 0) break;
      const size_t entry = 132 + 12 * (rng() % tags);
      set_be32(q, entry + 4 + 4 * (rng() % 2), uint32_t(rng() % (2 * q.size() + 1)));
      break;
    }
    case 5: {  // two entries naming one element, or a changed signature
      if (tags < 2) break;
      const size_t a = 132 + 12 * (rng() % tags), b = 132 + 12 * (rng() % tags);
      if (rng() % 2 == 0) {
        set_be32(q, b + 4, be32_at(q, a + 4));
      } else {
        set_be32(q, a, be32_at(q, b));
      }
      break;
    }
    default:  // the tag count itself
      set_be32(q, 128, uint32_t(rng() % 64));
      break;
  }
  return q;
}

TEST(IccFuzz, DamagedProfilesPredictIntoStreamsThatRebuildThem) {
  std::mt19937 rng(20261216);
  size_t predicted = 0, total = 0;
  for (const char* name : {"chelsea.icc", "page.icc"}) {
    const Bytes base = test_profile(name);
    ASSERT_GT(base.size(), 200u) << name;
    for (uint32_t i = 0; i < 700; ++i) {
      const Bytes p = damage(base, i, rng);
      ++total;
      const std::optional<Bytes> s = predict_icc_profile(p);
      if (s.has_value()) {
        ++predicted;
        const std::optional<Bytes> back = decode_icc_stream(*s);
        ASSERT_TRUE(back.has_value() && *back == p) << name << " damage " << i % 7 << " #" << i;
        ASSERT_TRUE(verify_icc_stream(*s, p)) << name << " damage " << i % 7 << " #" << i;
      }
      const Bytes plain = plain_icc_stream(p);
      ASSERT_TRUE(verify_icc_stream(plain, p)) << name << " plain, damage " << i % 7 << " #" << i;
    }
  }
  // Damage may refuse a predicted run now and then, but most profiles still
  // go through the predictor.
  EXPECT_GT(predicted, total * 3 / 4);
}

TEST(IccFuzz, SelfCheckAcceptsExactlyTheStreamsThatRebuildTheProfile) {
  std::mt19937 rng(7);
  size_t accepted = 0, rejected = 0;
  for (const char* name : {"chelsea.icc", "page.icc"}) {
    const Bytes p = test_profile(name);
    const std::optional<Bytes> predicted = predict_icc_profile(p);
    ASSERT_TRUE(predicted.has_value()) << name;
    for (const Bytes& good : {*predicted, plain_icc_stream(p)}) {
      EXPECT_TRUE(verify_icc_stream(good, p)) << name;
      for (uint32_t i = 0; i < 1500; ++i) {
        Bytes s = good;
        switch (i % 5) {
          case 0:  // one byte changed
            s[rng() % s.size()] ^= uint8_t(1 + rng() % 255);
            break;
          case 1:  // the size varints and commands at the front
            s[rng() % std::min<size_t>(s.size(), 16)] = uint8_t(rng());
            break;
          case 2:  // cut short
            s.resize(rng() % s.size());
            break;
          case 3:  // one byte too many
            s.insert(s.begin() + std::ptrdiff_t(rng() % (s.size() + 1)), uint8_t(rng()));
            break;
          default:  // noise of the same length
            for (uint8_t& b : s) b = uint8_t(rng());
            break;
        }
        const std::optional<Bytes> back = decode_icc_stream(s);
        const bool rebuilds = back.has_value() && *back == p;
        ASSERT_EQ(verify_icc_stream(s, p), rebuilds) << name << " change " << i % 5 << " #" << i;
        (rebuilds ? accepted : rejected) += 1;
      }
    }
  }
  // Nearly every damaged stream is refused; those that still rebuild the
  // profile (a change in an unused byte) are accepted.
  EXPECT_GT(rejected, 10 * accepted);
}

TEST(IccFuzz, RandomStreamsNeverPassForAProfile) {
  std::mt19937 rng(99);
  const Bytes p = test_profile("page.icc");
  for (uint32_t i = 0; i < 3000; ++i) {
    Bytes s(rng() % 64);
    for (uint8_t& b : s) b = uint8_t(rng());
    // Small sizes up front, so that the header and command paths are reached.
    if (!s.empty()) s[0] &= 0x7F;
    if (s.size() > 1) s[1] &= uint8_t(rng() % 2 ? 0x0F : 0x7F);
    const std::optional<Bytes> back = decode_icc_stream(s);
    EXPECT_FALSE(verify_icc_stream(s, p)) << "#" << i;
    if (back.has_value()) {
      EXPECT_TRUE(verify_icc_stream(s, *back)) << "a stream that decodes must pass for what it decodes to, #" << i;
    }
  }
}

}  // namespace
}  // namespace trovex
