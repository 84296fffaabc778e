// The bit writer every byte of the codestream passes through.
//
// Fields are written least-significant bit first; the first bit written is bit
// 0 of the first byte. Pending bits wait in a 64-bit buffer that is flushed as
// eight little-endian bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"

namespace trovex {

struct BitWriter {
  std::vector<uint8_t> bytes;  // finished whole bytes
  uint64_t buffer = 0;         // pending bits, bit 0 the oldest
  uint64_t count = 0;          // pending bits in `buffer`, 0..63
  uint64_t total = 0;          // bits written since creation, pending included

  BitWriter() = default;

  // A writer for a whole codestream: the signature FF 0A is already in it.
  static BitWriter codestream() {
    BitWriter w;
    w.buffer = 0x0AFF;
    w.count = 16;
    w.total = 16;
    return w;
  }

  // Appends the low n bits of `value` (n <= 56; no bits at or above n).
  inline void write_bits(uint64_t n, uint64_t value) {
    buffer |= value << count;
    if (n < 64 - count) {
      count += n;
    } else {
      flush_full_buffer();
      const uint64_t used = 64 - count;
      buffer = (n == used) ? 0 : (value >> used);
      count = count + n - 64;
    }
    total += n;
  }

  // Pads with zero bits to the next byte boundary of `total`, then moves every
  // whole buffered byte into `bytes`.
  void zero_pad_to_byte();

  // Moves the whole bytes of the buffer into `bytes` without padding.
  void move_whole_bytes();

  // Pads and hands out the finished bytes; the writer is left empty.
  std::vector<uint8_t> take_bytes();

 private:
  inline void flush_full_buffer() {
    const size_t at = bytes.size();
    bytes.resize(at + 8);
    uint64_t le = buffer;  // x86-64 is little-endian: one 64-bit store
    std::memcpy(bytes.data() + at, &le, 8);
  }
};

// Appends all of `src` to `dst` bit-exactly at any alignment, byte by byte.
void bit_writer_append(BitWriter& dst, const BitWriter& src);

// The same result as bit_writer_append, in steps of up to 7 bytes.
void append_bits(BitWriter& dst, const BitWriter& src);

// Byte-wise concatenation of padded sections onto a byte-aligned destination.
// Every section is padded first (the sections are changed).
void concat_sections(BitWriter& dst, std::vector<BitWriter>& sections);

}  // namespace trovex
