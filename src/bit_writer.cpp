/*
 * Moves pending bits into finished bytes and joins writers together. Bit-exact appends replay the
 * source through write_bits, whole bytes first and pending bits last, while section joining pads
 * each source and copies its bytes directly, so it needs an aligned destination.
 */
#include "bit_writer.h"

#include <algorithm>

namespace trovex {

void BitWriter::move_whole_bytes() {
  const uint64_t whole = count / 8;
  if (whole == 0) return;
  TROVEX_CHECK(whole <= 8, "at most 8 bytes are taken from the bit buffer");
  for (uint64_t i = 0; i < whole; ++i) bytes.push_back(static_cast<uint8_t>(buffer >> (8 * i)));
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  buffer = (whole == 8) ? 0 : (buffer >> (8 * whole));
  count -= 8 * whole;
}

void BitWriter::zero_pad_to_byte() {
  // Bytes leave the buffer whole, so total and count agree modulo 8; a total of 13 gives a pad of
  // 3.
  const uint64_t pad = (8 - (total & 7)) & 7;
  if (pad > 0) write_bits(pad, 0);
  move_whole_bytes();
}

std::vector<uint8_t> BitWriter::take_bytes() {
  zero_pad_to_byte();
  std::vector<uint8_t> out = std::move(bytes);
  *this = BitWriter();
  return out;
}

static void append_pending(BitWriter& dst, const BitWriter& src) {
  const uint64_t c = src.count;
  if (c == 0) return;
  // Up to 63 bits can be pending but write_bits takes at most 56, so 63 go as 56 and 7.
  const uint64_t low = std::min<uint64_t>(c, 56);
  const uint64_t mask = (low == 64) ? ~0ull : ((1ull << low) - 1);
  dst.write_bits(low, src.buffer & mask);
  if (c > 56) dst.write_bits(c - 56, src.buffer >> 56);
}

void bit_writer_append(BitWriter& dst, const BitWriter& src) {
  for (uint8_t b : src.bytes) dst.write_bits(8, b);
  append_pending(dst, src);
}

void append_bits(BitWriter& dst, const BitWriter& src) {
  const uint8_t* p = src.bytes.data();
  size_t left = src.bytes.size();
  while (left > 0) {
    const size_t k = std::min<size_t>(left, 7);
    // Zeroed so that a tail shorter than 7 bytes leaves no stray high bits.
    uint64_t v = 0;
    std::memcpy(&v, p, k);
    dst.write_bits(8 * k, v);
    p += k;
    left -= k;
  }
  append_pending(dst, src);
}

void concat_sections(BitWriter& dst, std::vector<BitWriter>& sections) {
  uint64_t total_bytes = 0;
  for (const BitWriter& s : sections) total_bytes += (s.total + 7) / 8;
  if (total_bytes == 0) return;
  TROVEX_CHECK(dst.total % 8 == 0, "sections are joined at a byte boundary");
  // Empties the aligned buffer first, as the inserts below bypass it.
  dst.move_whole_bytes();
  dst.bytes.reserve(dst.bytes.size() + total_bytes);
  for (BitWriter& s : sections) s.zero_pad_to_byte();
  for (const BitWriter& s : sections) {
    if (s.total < 8) continue;
    const uint64_t n = s.total / 8;
    TROVEX_CHECK(s.bytes.size() >= n, "section holds its whole bytes");
    dst.bytes.insert(dst.bytes.end(), s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(n));
  }
  // The inserts also bypass write_bits, so total is advanced here.
  dst.total += 8 * total_bytes;
}

}  // namespace trovex
