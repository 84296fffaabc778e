/*
 * Checks the bit packing of BitWriter through its public fields as well as its output bytes. The
 * tests write known bit runs, then inspect bytes, buffer, count and total, or drain the writer
 * with take_bytes. Two ways of appending one writer to another are compared with each other at
 * each bit offset within a byte, and joining a list of sections is checked for its padding.
 */
#include "bit_writer.h"

#include <gtest/gtest.h>

#include <random>

namespace trovex {
namespace {

void expect_same(const BitWriter& a, const BitWriter& b) {
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.buffer, b.buffer);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.total, b.total);
}

TEST(BitWriter, CodestreamWriterHoldsSignature) {
  BitWriter w = BitWriter::codestream();
  EXPECT_EQ(w.take_bytes(), (std::vector<uint8_t>{0xFF, 0x0A}));
}

TEST(BitWriter, LeastSignificantBitFirst) {
  BitWriter w;
  w.write_bits(1, 1);
  w.write_bits(3, 0b010);
  w.write_bits(12, 0xABC);
  EXPECT_EQ(w.total, 16u);
  // The first bit and the three after it form the low nibble 0101, and 0xABC sits above it, giving
  // 0xABC5, stored low byte first.
  EXPECT_EQ(w.take_bytes(), (std::vector<uint8_t>{0xC5, 0xAB}));
}

TEST(BitWriter, FullBufferFlushesExactly) {
  struct Case { uint64_t first, second; uint64_t count_after; };
  // 40 + 30 makes 70 bits, so 64 leave as eight bytes and 6 stay buffered.
  for (const Case& c : {Case{8, 56, 0}, Case{63, 1, 0}, Case{40, 30, 6}}) {
    BitWriter w;
    w.write_bits(c.first, 0);
    w.write_bits(c.second, 0);
    EXPECT_EQ(w.bytes.size(), 8u) << c.first << "+" << c.second;
    EXPECT_EQ(w.count, c.count_after);
    EXPECT_EQ(w.total, c.first + c.second);
  }
}

TEST(BitWriter, PaddingAlignedMovesBufferedBytes) {
  BitWriter w;
  w.write_bits(16, 0x1234);
  w.zero_pad_to_byte();
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.bytes, (std::vector<uint8_t>{0x34, 0x12}));
}

TEST(BitWriter, AppendFormsAgreeAtEveryAlignment) {
  std::mt19937_64 rng(7);
  for (uint64_t src_bits : {0ull, 7ull, 63ull, 64ull, 200ull, 517ull}) {
    BitWriter src;
    for (uint64_t left = src_bits; left > 0;) {
      // At most 56 bits are drawn per write, which also keeps the mask shift below the width of
      // the type.
      const uint64_t n = std::min<uint64_t>(left, 1 + rng() % 56);
      src.write_bits(n, rng() & ((1ull << n) - 1));
      left -= n;
    }
    for (uint64_t align = 0; align < 8; ++align) {
      BitWriter a, b;
      a.write_bits(align, 0x55 & ((1u << align) - 1));
      b.write_bits(align, 0x55 & ((1u << align) - 1));
      bit_writer_append(a, src);
      append_bits(b, src);
      expect_same(a, b);
      EXPECT_EQ(a.total, align + src_bits);
    }
  }
}

TEST(BitWriter, ConcatSections) {
  BitWriter dst;
  dst.write_bits(8, 0x77);
  std::vector<BitWriter> none;
  BitWriter before = dst;
  concat_sections(dst, none);
  expect_same(dst, before);

  std::vector<BitWriter> empty(3);
  concat_sections(dst, empty);
  expect_same(dst, before);

  std::vector<BitWriter> sections(3);
  sections[0].write_bits(1, 1);
  sections[1].write_bits(9, 0x1FF);
  sections[2].write_bits(16, 0xBEEF);
  concat_sections(dst, sections);
  // The sections of 1, 9 and 16 bits are padded to 8, 16 and 16, which is 40 bits.
  EXPECT_EQ(dst.total, 8u + 40u);
  EXPECT_EQ(dst.take_bytes(), (std::vector<uint8_t>{0x77, 0x01, 0xFF, 0x01, 0xEF, 0xBE}));
  for (const BitWriter& s : sections) EXPECT_EQ(s.total % 8, 0u);
}

}  // namespace
}  // namespace trovex
