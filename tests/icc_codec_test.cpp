// Round trips of compressed ICC profiles through test-side decoders written
// from the JPEG XL format: the entropy-coded byte stream (through the shared
// test entropy reader) and the predicted ICC stream (header template, tag
// table, commands and data), plus the command-line reader on header-only
// codestreams that carry a profile.
#include "icc_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "encode_image.h"
#include "encoder_options.h"
#include "entropy_reader.h"
#include "image_header.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error. Callers rely on this:
// test_profile reports it as a failure, and a decoder run that wrote no profile shows up as a
// mismatch.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes test_profile(const char* name) {
  Bytes b = read_file(std::string(TROVEX_TEST_DATA) + "/" + name);
  // An EXPECT is used because the fatal ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

// ---------------------------------------------------------------------------
// Test-side decoder of the predicted ICC stream.

struct StreamReader {
  // Only a reference: the bytes must outlive the reader. Two readers over the same bytes with
  // different bounds walk the commands and the data side by side.
  const Bytes& s;
  size_t pos;
  size_t end;
  // Reads seven bits per byte, lowest group first, with the top bit set while more bytes follow:
  // 0x80 0x01 is 0 + (1 << 7) = 128. The tenth byte is shifted by 63; an eleventh is refused, as
  // its shift would exceed the width of the result.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (pos >= end || shift > 63) throw std::runtime_error("varint past the end");
      const uint8_t b = s[pos++];
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  uint8_t byte() {
    if (pos >= end) throw std::runtime_error("byte past the end");
    return s[pos++];
  }
};

void put_be32(uint64_t v, Bytes& out) {
  // Offsets and sizes are computed in 64 bits from values in the stream, so a sum can outgrow the
  // four-byte field. Throwing keeps it from being cut off silently.
  if (v >> 32) throw std::runtime_error("value above 32 bits");
  for (int k = 3; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
}

// Copies exactly four characters without a terminator, so the string must hold at least four;
// shorter signatures are padded with blanks, as in "XYZ ".
void put_str(const char* s, Bytes& out) { out.insert(out.end(), s, s + 4); }

// Byte k of a w-byte group from an interleaved block of n bytes.
Bytes deinterleave(const Bytes& in, size_t w) {
  const size_t n = in.size();
  // The input is read as w runs, one for each byte position of a group, and the run length is
  // rounded up. For five bytes and w = 2 there are 3 rows and the order is 0, 3, 1, 4, 2, which
  // turns 1 3 5 2 4 back into 1 2 3 4 5. An empty input has no rows and stays empty.
  const size_t rows = (n + w - 1) / w;
  Bytes out;
  size_t idx = 0;
  std::vector<size_t> order;
  for (size_t col = 0; col < rows; ++col) {
    for (size_t j = col; j < n; j += rows) order.push_back(j);
  }
  out.resize(n);
  for (size_t k = 0; k < n; ++k) out[idx++] = in[order[k]];
  return out;
}

// Reads w bytes as a big-endian number. There is no bounds check, so the caller must make sure
// that at + w lies within b.
uint64_t be_at(const Bytes& b, size_t at, size_t w) {
  uint64_t v = 0;
  for (size_t k = 0; k < w; ++k) v = (v << 8) | b[at + k];
  return v;
}

Bytes decode_predicted_stream(const Bytes& s) {
  StreamReader head{s, 0, s.size()};
  const uint64_t osize = head.varint();
  const uint64_t csize = head.varint();
  // The size is compared with what is left after the two varints. Adding it to the position first
  // could wrap around for a huge value and let it through.
  if (csize > s.size() - head.pos) throw std::runtime_error("commands past the end");
  StreamReader cmd{s, head.pos, head.pos + size_t(csize)};
  StreamReader data{s, head.pos + size_t(csize), s.size()};
  Bytes out;

  uint8_t header[128] = {};
  // The profile's length is known from the stream, so its big-endian size field can be predicted:
  // for 3144 bytes the template starts 0, 0, 12, 72.
  for (int k = 0; k < 4; ++k) header[k] = uint8_t(osize >> (24 - 8 * k));
  header[8] = 4;
  std::memcpy(header + 12, "mntrRGB XYZ ", 12);
  std::memcpy(header + 36, "acsp", 4);
  const uint8_t d50[12] = {0, 0, 246, 214, 0, 1, 0, 0, 0, 0, 211, 45};
  std::memcpy(header + 68, d50, 12);
  for (size_t i = 0; i < std::min<uint64_t>(osize, 128); ++i) {
    // The template is completed while it is in use. Bytes 4 to 7 predict bytes 80 to 83, so they
    // are copied once they have been decoded and well before position 80 is reached.
    if (i == 8) std::memcpy(header + 80, out.data() + 4, 4);
    // The first letters of the signature at byte 40 predict the remaining ones: A gives APPL, M
    // gives MSFT, SG gives SGI and a blank, SU gives SUNW. Each patch has to be made before the
    // residual of the byte it changes is added.
    if (i == 41 && out[40] == 'A') std::memcpy(header + 41, "PPL", 3);
    if (i == 41 && out[40] == 'M') std::memcpy(header + 41, "SFT", 3);
    if (i == 42 && out[40] == 'S' && out[41] == 'G') std::memcpy(header + 42, "I ", 2);
    if (i == 42 && out[40] == 'S' && out[41] == 'U') std::memcpy(header + 42, "NW", 2);
    out.push_back(uint8_t(data.byte() + header[i]));
  }
  // A profile no longer than the header consists of residuals only, so commands or data left over
  // mean that the stream is malformed.
  if (osize <= 128) {
    if (csize != 0 || data.pos != data.end) throw std::runtime_error("short profile with more bytes");
    return out;
  }

  static const char* kTags[] = {"cprt", "wtpt", "bkpt", "rXYZ", "gXYZ", "bXYZ", "kXYZ", "rTRC", "gTRC",
                                "bTRC", "kTRC", "chad", "desc", "chrm", "dmnd", "dmdd", "lumi"};
  // Tags whose element size is predicted as 20 bytes: a four-byte type, four zero bytes and three
  // 32-bit numbers.
  auto fixed20 = [](const Bytes& t) {
    for (const char* f : {"rXYZ", "gXYZ", "bXYZ", "kXYZ", "wtpt", "bkpt", "lumi"}) {
      if (std::memcmp(t.data(), f, 4) == 0) return true;
    }
    return false;
  };
  // The stored count is one above the number of tags, which keeps two cases apart: 0 means that
  // the profile has no tag table, 1 that it has a table with no entries.
  const uint64_t count = cmd.varint();
  if (count != 0) {
    const uint64_t n = count - 1;
    put_be32(n, out);
    // The first offset is predicted as 128 + 12n, which does not include the four bytes of the tag
    // count. An element that starts right behind the table, at 132 + 12n, therefore needs an
    // explicit offset.
    uint64_t prev_start = 128 + 12 * n, prev_size = 0;
    while (cmd.pos < cmd.end) {
      const uint8_t c = cmd.byte();
      // The low six bits choose the tag, bit 6 announces an explicit offset and bit 7 an explicit
      // size. The command 210 = 128 + 64 + 18 is tag code 18, dmnd, with both values given.
      const uint8_t code = c & 63;
      if (code == 0) break;
      Bytes tag(4);
      if (code == 1) {
        for (auto& t : tag) t = data.byte();
      } else if (code == 2) {
        std::memcpy(tag.data(), "rTRC", 4);
      } else if (code == 3) {
        std::memcpy(tag.data(), "rXYZ", 4);
      } else if (code >= 4 && code <= 20) {
        std::memcpy(tag.data(), kTags[code - 4], 4);
      } else {
        throw std::runtime_error("bad tag code");
      }
      // Without an explicit offset the element is taken to follow the previous one directly. The
      // offset varint comes before the size varint, so these two reads must keep their order.
      const uint64_t start = (c & 64) ? cmd.varint() : prev_start + prev_size;
      uint64_t size = fixed20(tag) ? 20 : prev_size;
      if (c & 128) size = cmd.varint();
      out.insert(out.end(), tag.begin(), tag.end());
      put_be32(start, out);
      put_be32(size, out);
      // The three curves share one element, so the two added entries repeat the same offset and
      // size.
      if (code == 2) {
        put_str("gTRC", out), put_be32(start, out), put_be32(size, out);
        put_str("bTRC", out), put_be32(start, out), put_be32(size, out);
      }
      // The three colorants lie one after another. With an offset of 300 and a size of 20 the
      // entries point to 300, 320 and 340.
      if (code == 3) {
        put_str("gXYZ", out), put_be32(start + size, out), put_be32(size, out);
        put_str("bXYZ", out), put_be32(start + 2 * size, out), put_be32(size, out);
      }
      // After a group command these values still describe its first tag alone, so the offset
      // predicted for the next tag is the end of rXYZ and not that of bXYZ.
      prev_start = start;
      prev_size = size;
    }
  }

  static const char* kTypes[] = {"XYZ ", "desc", "text", "mluc", "para", "curv", "sf32", "gbd "};
  while (cmd.pos < cmd.end) {
    const uint8_t c = cmd.byte();
    // Command 1 inserts bytes as they are, 2 undoes an interleaving by two bytes and 3 one by four
    // bytes.
    if (c >= 1 && c <= 3) {
      const uint64_t n = cmd.varint();
      Bytes block;
      for (uint64_t k = 0; k < n; ++k) block.push_back(data.byte());
      if (c > 1) block = deinterleave(block, c == 2 ? 2 : 4);
      out.insert(out.end(), block.begin(), block.end());
    } else if (c == 4) {
      // Bits 0 and 1 hold the width less one, bits 2 and 3 the order, and bit 4 says that a stride
      // follows. The value 5 is width 2 with order 1, and 21 is the same with an explicit stride.
      const uint8_t flags = cmd.byte();
      const size_t width = (flags & 3) + 1;
      const int order = (flags >> 2) & 3;
      if (width == 3 || order == 3) throw std::runtime_error("bad predict flags");
      uint64_t stride = width;
      if (flags & 16) stride = cmd.varint();
      // The run looks back up to three strides from its start. Requiring more than four strides of
      // earlier output keeps those positions inside the buffer, and a stride of at least the width
      // keeps the earlier numbers from overlapping the current one.
      if (stride < width || stride * 4 >= out.size()) throw std::runtime_error("bad stride");
      const uint64_t n = cmd.varint();
      Bytes res;
      for (uint64_t k = 0; k < n; ++k) res.push_back(data.byte());
      if (width > 1) res = deinterleave(res, width);
      const size_t start = out.size();
      const uint64_t mask = width == 4 ? 0xFFFFFFFFull : (uint64_t(1) << (8 * width)) - 1;
      for (size_t i = 0; i < n; ++i) {
        // Start of the number that byte i belongs to. Its bytes share one prediction, made only
        // from numbers that are already complete.
        const size_t base = start + (i / width) * width;
        uint64_t p[4];
        for (int k = 1; k <= 3; ++k) {
          const size_t at = base - k * stride;
          p[k] = (at + width > start + i) ? 0 : be_at(out, at, width);
        }
        // Order 0 repeats the last value, order 1 continues a straight line and order 2 a
        // parabola. After 1, 4, 9 they predict 9, 2 * 9 - 4 = 14 and 27 - 12 + 1 = 16. The
        // unsigned arithmetic may wrap; the mask below cuts the result to the width.
        uint64_t pred = order == 0 ? p[1] : order == 1 ? 2 * p[1] - p[2] : 3 * p[1] - 3 * p[2] + p[3];
        pred &= mask;
        const uint8_t byte = uint8_t(pred >> (8 * (width - 1 - i % width)));
        // The residual is added to each byte modulo 256 with no carry into the neighbouring byte,
        // so it is not a difference of whole numbers.
        out.push_back(uint8_t(byte + res[i]));
      }
    } else if (c == 10) {
      // A complete XYZ element of 20 bytes: only the last 12 come from the data, the type and the
      // four zeros are implied by the command.
      put_str("XYZ ", out);
      put_be32(0, out);
      for (int k = 0; k < 12; ++k) out.push_back(data.byte());
    } else if (c >= 16 && c < 24) {
      put_str(kTypes[c - 16], out);
      put_be32(0, out);
    } else {
      throw std::runtime_error("bad command");
    }
  }
  // Both conditions are needed: data left unread and a wrong output length can occur independently
  // of each other.
  if (data.pos != data.end || out.size() != osize) throw std::runtime_error("stream and profile length differ");
  return out;
}

// ---------------------------------------------------------------------------
// Test-side decoder of the entropy-coded ICC stream.

uint64_t read_u64(entropy_reader::BitReader& br) {
  const uint32_t sel = uint32_t(br.read(2));
  if (sel == 0) return 0;
  if (sel == 1) return 1 + br.read(4);
  if (sel == 2) return 17 + br.read(8);
  // Larger values start with 12 bits and grow by 8 bits for each set flag bit, up to bit 60, where
  // only four bits remain. For 6000 the first read gives 1904, the next group 1, and 1904 + (1 <<
  // 12) = 6000.
  uint64_t v = br.read(12);
  uint32_t shift = 12;
  while (br.read_bit()) {
    if (shift == 60) {
      v |= br.read(4) << 60;
      break;
    }
    v |= br.read(8) << shift;
    shift += 8;
  }
  return v;
}

// Sorts the previous byte into eight classes. The order of the tests matters: 255 has to be caught
// before the range above 240, and 0 and 1 before the range below 16.
uint32_t kind1(uint8_t b) {
  if (std::isalpha(b)) return 0;
  if (std::isdigit(b) || b == '.' || b == ',') return 1;
  if (b <= 1) return 2 + b;
  if (b < 16) return 4;
  if (b == 255) return 6;
  if (b > 240) return 5;
  return 7;
}
// The coarser classes for the byte before the previous one; five are enough here, and 0 and 255
// get no class of their own.
uint32_t kind2(uint8_t b) {
  if (std::isalpha(b)) return 0;
  if (std::isdigit(b) || b == '.' || b == ',') return 1;
  if (b < 16) return 2;
  if (b > 240) return 3;
  return 4;
}

// Decodes the bits appended by encode_icc_profile / write_icc_stream (which
// start at bit 0 of `bytes`); returns the predicted ICC stream.
Bytes decode_entropy_coded(const Bytes& bytes, bool* used_lz77 = nullptr) {
  entropy_reader::BitReader br(bytes);
  const uint64_t n = read_u64(br);
  const entropy_reader::Code code = entropy_reader::read_code(br, 41);
  if (used_lz77) *used_lz77 = code.lz77.enabled;
  entropy_reader::TokenDecoder dec(code, br);
  Bytes s;
  for (uint64_t i = 0; i < n; ++i) {
    // The first 129 bytes share context 0. After that the two previous bytes choose the context: a
    // letter preceded by a digit gives 1 + 0 + 8 * 1 = 9. The largest value is 1 + 7 + 8 * 4 = 40,
    // which matches the 41 contexts passed to read_code.
    const uint32_t ctx = i <= 128 ? 0 : 1 + kind1(s[i - 1]) + 8 * kind2(s[i - 2]);
    const uint32_t v = dec.read(ctx);
    if (v > 255) throw std::runtime_error("ICC stream value above 255");
    s.push_back(uint8_t(v));
  }
  // Checked after the last symbol: a damaged or misread stream can still yield plausible bytes,
  // but is unlikely to end in the required state.
  if (!dec.final_state_ok()) throw std::runtime_error("ANS state does not end in the initial state");
  return s;
}

Bytes compress(const Bytes& profile) {
  WorkerScratch scratch;
  BitWriter w;
  encode_icc_profile(profile, scratch, w);
  return w.take_bytes();
}

// Uses the two decoders of this file and not the library's own, so an error made alike in the
// library's writer and reader still shows.
Bytes full_round_trip(const Bytes& profile) { return decode_predicted_stream(decode_entropy_coded(compress(profile))); }

// ---------------------------------------------------------------------------
// Synthetic profiles

void be32(Bytes& b, size_t at, uint32_t v) {
  // Overwrites four existing bytes in big-endian order and does not grow the vector; the caller
  // has to make room first.
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (24 - 8 * k));
}

// A profile with an lut-based A2B0 (curves and a 5x5x5 16-bit CLUT), a
// gamut-boundary element, a localised description, an XYZ group and a
// curve element at an odd offset (a curve run starting at an odd position).
Bytes synthetic_profile() {
  struct Tag {
    const char* sig;
    Bytes element;
  };
  std::vector<Tag> tags;
  // Builds a curve element: type, four zero bytes, entry count, then 16-bit entries from byte 12.
  // The values k * k * step rise smoothly, so the residuals of a linear prediction stay small.
  auto curv = [](uint32_t entries, uint32_t step) {
    Bytes e(12 + 2 * entries, 0);
    std::memcpy(e.data(), "curv", 4);
    be32(e, 8, entries);
    for (uint32_t k = 0; k < entries; ++k) {
      const uint32_t v = (k * k * step) & 0xFFFF;
      e[12 + 2 * k] = uint8_t(v >> 8);
      e[13 + 2 * k] = uint8_t(v);
    }
    return e;
  };
  {  // mluc
    const char* text = "Synthetic test profile, 16-bit text";
    const size_t len = std::strlen(text);
    Bytes e(28 + 2 * len, 0);
    std::memcpy(e.data(), "mluc", 4);
    be32(e, 8, 1);
    be32(e, 12, 12);
    std::memcpy(e.data() + 16, "enUS", 4);
    be32(e, 20, uint32_t(2 * len));
    be32(e, 24, 28);
    // Only the low byte of each 16-bit character is set and the high one stays zero. Interleaving
    // therefore gathers the zeros into one run, which the interleaved insert is meant for.
    for (size_t k = 0; k < len; ++k) e[29 + 2 * k] = uint8_t(text[k]);
    tags.push_back({"desc", e});
  }
  // Three elements of 20 bytes in a row need no padding between them, so their offsets fit the
  // pattern of the XYZ group command.
  for (const char* sig : {"rXYZ", "gXYZ", "bXYZ"}) {
    Bytes e(20, 0);
    std::memcpy(e.data(), "XYZ ", 4);
    be32(e, 8, 0x6FA2 + uint32_t(sig[0]));
    be32(e, 12, 0x38F5);
    be32(e, 16, 0x0390);
    tags.push_back({sig, e});
  }
  {  // mAB with three B curves and a CLUT
    Bytes e(32, 0);
    std::memcpy(e.data(), "mAB ", 4);
    e[8] = 3;
    e[9] = 3;
    Bytes curves;
    for (int c = 0; c < 3; ++c) {
      Bytes cv = curv(12, 37 + 11 * c);
      curves.insert(curves.end(), cv.begin(), cv.end());
    }
    be32(e, 12, 32);                          // B curves
    // Offsets in this element count from its own start. A curve takes 12 + 2 * 12 = 36 bytes, so
    // the CLUT begins at 32 + 108 = 140.
    be32(e, 24, uint32_t(32 + curves.size()));  // CLUT
    e.insert(e.end(), curves.begin(), curves.end());
    Bytes clut(20, 0);
    clut[0] = clut[1] = clut[2] = 5;
    clut[16] = 2;
    for (int a = 0; a < 5; ++a) {
      for (int b = 0; b < 5; ++b) {
        for (int c = 0; c < 5; ++c) {
          for (int o = 0; o < 3; ++o) {
            // The three outputs of a grid point are 16-bit numbers, so the same output recurs
            // every six bytes; this is the stride 6 that the test expects. The largest value, at
            // most 50906, still fits into 16 bits.
            const uint32_t v = uint32_t(a * 9000 + b * 3000 + c * 700 + o * 50 + (a * b * c) % 7);
            clut.push_back(uint8_t(v >> 8));
            clut.push_back(uint8_t(v));
          }
        }
      }
    }
    e.insert(e.end(), clut.begin(), clut.end());
    tags.push_back({"A2B0", e});
  }
  {  // gamut boundary
    Bytes e(8 + 4 * 60, 0);
    std::memcpy(e.data(), "gbd ", 4);
    // Values with a constant step of 977, so the differences between neighbouring 32-bit numbers
    // are the same along the run.
    for (uint32_t k = 0; k < 60; ++k) be32(e, 8 + 4 * k, 0x10000 + k * 977);
    tags.push_back({"gbd0", e});
  }
  // This curve has to stay last in the list, as the loop below gives the odd offset to the final
  // element only.
  tags.push_back({"kTRC", curv(40, 19)});

  const size_t table = 4 + 12 * tags.size();
  Bytes p(128 + table, 0);
  std::memcpy(p.data() + 4, "trvx", 4);
  p[8] = 4;
  p[9] = 0x30;
  std::memcpy(p.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(p.data() + 36, "acspAPPL", 8);
  const uint8_t d50[12] = {0, 0, 246, 214, 0, 1, 0, 0, 0, 0, 211, 45};
  std::memcpy(p.data() + 68, d50, 12);
  be32(p, 128, uint32_t(tags.size()));
  for (size_t t = 0; t < tags.size(); ++t) {
    // Elements start on 4-byte boundaries, except the last curve, which
    // follows one stray byte.
    if (t + 1 == tags.size()) {
      while (p.size() % 4 != 1) p.push_back(0x5A);
    } else {
      while (p.size() % 4 != 0) p.push_back(0);
    }
    // The entry is filled in after the padding and before the element is appended; only at that
    // moment is p.size() the element's offset.
    std::memcpy(p.data() + 132 + 12 * t, tags[t].sig, 4);
    be32(p, 136 + 12 * t, uint32_t(p.size()));
    be32(p, 140 + 12 * t, uint32_t(tags[t].element.size()));
    p.insert(p.end(), tags[t].element.begin(), tags[t].element.end());
  }
  // The size field can only be written here, once the last element is in place.
  be32(p, 0, uint32_t(p.size()));
  return p;
}

// A 132-byte display profile: header and a tag count of 0.
Bytes empty_tag_table_profile() {
  Bytes p(132, 0);
  p[3] = 132;
  std::memcpy(&p[12], "mntrRGB XYZ ", 12);
  std::memcpy(&p[36], "acsp", 4);
  const uint8_t d50[12] = {0, 0, 246, 214, 0, 1, 0, 0, 0, 0, 211, 45};
  std::memcpy(&p[68], d50, 12);
  return p;
}

// ---------------------------------------------------------------------------
// The predicted stream

// The command stream of a predicted stream.
Bytes commands_of(const Bytes& s) {
  // Steps over the profile length and then reads the command length. The range is not checked, so
  // the input must be a well-formed stream.
  StreamReader r{s, 0, s.size()};
  r.varint();
  const uint64_t csize = r.varint();
  return Bytes(s.begin() + ptrdiff_t(r.pos), s.begin() + ptrdiff_t(r.pos + csize));
}

// Compares bytes without regard to where commands begin, so a very short sequence may also match
// inside an operand. Longer sequences make the stronger checks.
bool contains(const Bytes& commands, const Bytes& seq) {
  return std::search(commands.begin(), commands.end(), seq.begin(), seq.end()) != commands.end();
}

TEST(IccPrediction, ShortProfilesAreHeaderResidualsOnly) {
  const Bytes one = {0x42};
  const std::optional<Bytes> s1 = predict_icc_profile(one);
  ASSERT_TRUE(s1);
  // osize 1, csize 0, one residual against the template's first byte (0).
  EXPECT_EQ(*s1, (Bytes{1, 0, 0x42}));

  Bytes header(128);
  for (size_t i = 0; i < header.size(); ++i) header[i] = uint8_t(i * 7);
  const std::optional<Bytes> s128 = predict_icc_profile(header);
  ASSERT_TRUE(s128);
  // osize 128 is the varint 0x80 0x01.
  EXPECT_EQ(s128->size(), 3u + 128u);
  EXPECT_EQ((*s128)[0], 0x80);
  EXPECT_EQ((*s128)[1], 1);
  EXPECT_EQ((*s128)[2], 0);
  EXPECT_EQ(decode_predicted_stream(*s128), header);
}

TEST(IccPrediction, ProfilesOf129To131BytesInsertTheRest) {
  // Behind the 128-byte header there are only one to three bytes, too few for the four-byte tag
  // count.
  for (size_t size : {129, 130, 131}) {
    Bytes p(size, 0x11);
    const std::optional<Bytes> s = predict_icc_profile(p);
    ASSERT_TRUE(s);
    // Commands: end of the (absent) tag list, one insert of the rest.
    EXPECT_EQ(commands_of(*s), (Bytes{0, 1, uint8_t(size - 128)}));
    EXPECT_EQ(decode_predicted_stream(*s), p);
  }
}

TEST(IccPrediction, ZeroTagCountGivesTagCommandsOneZero) {
  // Bytes 128 to 131 stay zero and form the tag count. The first command is therefore 0 + 1, and
  // the 0 after it ends the empty tag list; the filler from byte 132 on must come back through the
  // commands that follow.
  Bytes p(200, 0);
  for (size_t i = 132; i < p.size(); ++i) p[i] = uint8_t(i * 13);
  const std::optional<Bytes> s = predict_icc_profile(p);
  ASSERT_TRUE(s);
  const Bytes commands = commands_of(*s);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], 1);
  EXPECT_EQ(commands[1], 0);
  EXPECT_EQ(decode_predicted_stream(*s), p);
}

TEST(IccPrediction, RealProfilesUseGroupsAndCurveRuns) {
  const Bytes chelsea = test_profile("chelsea.icc");
  const std::optional<Bytes> s = predict_icc_profile(chelsea);
  ASSERT_TRUE(s);
  // verify_icc_stream is the library's own check. The line after it decodes with the reader of
  // this file, which does not depend on the library's idea of the format.
  EXPECT_TRUE(verify_icc_stream(*s, chelsea));
  EXPECT_EQ(decode_predicted_stream(*s), chelsea);
  // The commands hold the XYZ group (code 3) and the shared-curve group
  // (code 2), and a predicted width-2 run (4, 5).
  const Bytes commands = commands_of(*s);
  // Tag list: 17 tags; rXYZ, gXYZ, bXYZ as one group (code 3, predicted
  // offset and size); rTRC, gTRC, bTRC sharing one curve as code 2 with an
  // explicit size.
  EXPECT_EQ(commands[0], 18);
  // The next tag (dmnd, code 18) is predicted after rXYZ alone: explicit
  // offset and size.
  EXPECT_TRUE(contains(commands, {3, 18 + 64 + 128}));
  EXPECT_TRUE(contains(commands, {2 + 128}));
  // The shared curve: type command, then a width-2 run of order 1.
  EXPECT_TRUE(contains(commands, {21, 4, 5}));
}

TEST(IccPrediction, SyntheticProfileExercisesEveryPredictedElement) {
  const Bytes p = synthetic_profile();
  const std::optional<Bytes> s = predict_icc_profile(p);
  ASSERT_TRUE(s);
  EXPECT_TRUE(verify_icc_stream(*s, p));
  EXPECT_EQ(decode_predicted_stream(*s), p);
  const Bytes commands = commands_of(*s);
  // The sequences are read as the decoder reads them: 19 is type 16 + 3, mluc, and 2 the two-byte
  // interleaved insert; flags 3 mean width 4 with order 0; 21 is type 16 + 5, curv, followed by a
  // run of width 2 and order 1.
  auto has = [&](const Bytes& seq) { return contains(commands, seq); };
  EXPECT_TRUE(has({19, 2}));         // mluc, interleaved text
  EXPECT_TRUE(has({4, 3}));          // gamut boundary run
  EXPECT_TRUE(has({4, 5 + 16, 6}));  // CLUT: width 2, stride 6
  EXPECT_TRUE(has({21, 4, 5}));      // curve element run
}

TEST(IccPrediction, ElementRunningPastTheEndIsNotPredicted) {
  // page.icc ends with its kTRC curve; cut the profile short so that the
  // curve's stated size runs past the end.
  Bytes p = test_profile("page.icc");
  p.resize(p.size() - 10);
  const std::optional<Bytes> s = predict_icc_profile(p);
  ASSERT_TRUE(s);
  const Bytes commands = commands_of(*s);
  // The type command may still be used, as the element's start is present; only the predicted run,
  // whose length would come from the stated size, must be missing.
  EXPECT_TRUE(contains(commands, {21}));
  EXPECT_FALSE(contains(commands, {21, 4, 5}));
  EXPECT_EQ(decode_predicted_stream(*s), p);
  EXPECT_EQ(full_round_trip(p), p);
}

TEST(IccPrediction, PlainFormDecodes) {
  for (size_t size : {1, 127, 128, 129, 1000}) {
    Bytes p(size);
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 31 + 5);
    const Bytes s = plain_icc_stream(p);
    EXPECT_EQ(decode_predicted_stream(s), p) << size;
    EXPECT_TRUE(verify_icc_stream(s, p)) << size;
  }
}

TEST(IccPrediction, SelfCheckRejectsWrongStreams) {
  const Bytes chelsea = test_profile("chelsea.icc");
  Bytes s = *predict_icc_profile(chelsea);
  Bytes changed = chelsea;
  // One flipped bit in the middle of the profile is enough: the check has to compare contents, not
  // just lengths.
  changed[2000] ^= 1;
  EXPECT_FALSE(verify_icc_stream(s, changed));
  Bytes truncated(s.begin(), s.end() - 1);
  EXPECT_FALSE(verify_icc_stream(truncated, chelsea));
  // The single byte 0x80 announces a further varint byte that does not come, and the empty stream
  // lacks even the first one. Both must give no value instead of a read past the end.
  EXPECT_FALSE(decode_icc_stream(Bytes{0x80}).has_value());
  EXPECT_FALSE(decode_icc_stream(Bytes{}).has_value());
}

TEST(IccPrediction, InterleavingIsInvertedForAnyLength) {
  for (size_t w : {2, 4}) {
    // The lengths run from 0 to 22 and so include the empty input and last groups that are only
    // partly filled. The bytes are distinct, so a misplaced one cannot go unnoticed.
    for (size_t n = 0; n < 23; ++n) {
      Bytes b(n);
      for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
      EXPECT_EQ(untranspose_bytes(transpose_bytes(b, w), w), b) << w << " " << n;
      EXPECT_EQ(deinterleave(transpose_bytes(b, w), w), b) << w << " " << n;
    }
  }
  // Whole groups: byte 0 of every group first.
  EXPECT_EQ(transpose_bytes(Bytes{1, 2, 3, 4, 5, 6}, 2), (Bytes{1, 3, 5, 2, 4, 6}));
}

// ---------------------------------------------------------------------------
// Full round trips through the entropy-coded form

TEST(IccCodec, EmptyProfileIsAnInvariantFailure) {
  WorkerScratch scratch;
  BitWriter w;
  try {
    encode_icc_profile(Bytes{}, scratch, w);
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "ICC profile must be non-empty");
  }
}

TEST(IccCodec, RealAndSyntheticProfilesRoundTrip) {
  const struct {
    const char* name;
    Bytes profile;
  } cases[] = {
      {"chelsea", test_profile("chelsea.icc")},
      {"page", test_profile("page.icc")},
      {"synthetic", synthetic_profile()},
      {"one byte", Bytes{7}},
      {"header only", Bytes(128, 0xEE)},
      {"odd length", Bytes(1001, 0x3C)},
      {"all zero", Bytes(5000, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_round_trip(c.profile), c.profile);
  }
}

TEST(IccCodec, RandomProfilesRoundTrip) {
  // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so the same
  // profiles are tested on each run.
  std::mt19937 rng(12345);
  std::vector<size_t> sizes = {1, 2, 3, 4, 127, 128, 129, 130, 131, 132, 133, 160, 161, 199, 200};
  for (size_t size = 5; size < 200; size += 11) sizes.push_back(size);
  for (size_t size : sizes) {
    Bytes p(size);
    for (auto& b : p) b = uint8_t(rng());
    // Some with a plausible tag table that points anywhere.
    if (size >= 160 && size % 2 == 0) {
      // The count says two tags but only the first entry is written; the second stays random. Both
      // fit from 160 bytes on, as 132 + 24 = 156. The offset lies inside the profile, but with a
      // size of up to 299 the element may run past its end.
      be32(p, 128, 2);
      std::memcpy(p.data() + 132, "rTRC", 4);
      be32(p, 136, uint32_t(rng() % size));
      be32(p, 140, uint32_t(rng() % 300));
    }
    ASSERT_EQ(full_round_trip(p), p) << "size " << size;
  }
}

TEST(IccCodec, RepetitiveStreamsUseCopies) {
  // A long run of one repeated pattern is cheapest with LZ77 copies.
  Bytes p(6000);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t("profile-data"[i % 12]);
  const Bytes coded = compress(p);
  bool lz77 = false;
  EXPECT_EQ(decode_predicted_stream(decode_entropy_coded(coded, &lz77)), p);
  EXPECT_TRUE(lz77);
  EXPECT_LT(coded.size(), 200u);
}

TEST(IccCodec, AppendsAtAnyBitPosition) {
  const Bytes page = test_profile("page.icc");
  WorkerScratch scratch;
  BitWriter w;
  // Three bits with the value 5 come first, so the profile starts in the middle of a byte.
  w.write_bits(3, 5);
  encode_icc_profile(page, scratch, w);
  Bytes bytes = w.take_bytes();
  // Shift the stream back by the three leading bits.
  Bytes shifted(bytes.size(), 0);
  // Bits are numbered from the lowest bit of a byte upwards. Stream bit 3 moves to bit 0, since
  // decode_entropy_coded expects its input to start there.
  for (size_t bit = 3; bit < bytes.size() * 8; ++bit) {
    if ((bytes[bit >> 3] >> (bit & 7)) & 1) shifted[(bit - 3) >> 3] |= uint8_t(1u << ((bit - 3) & 7));
  }
  EXPECT_EQ(decode_predicted_stream(decode_entropy_coded(shifted)), page);
}

// ---------------------------------------------------------------------------
// LZ77 parse

TEST(IccLz77, EqualBytesBecomeOneLongCopy) {
  const Bytes s(1000, 0x41);
  const std::vector<uint8_t> contexts = icc_stream_contexts(s);
  IccCostTable t;
  t.rows.assign(42, {});
  // A flat cost of 8 for each symbol makes the contexts irrelevant, so the parse is decided by the
  // repeats in the data.
  for (auto& row : t.rows) row.fill(8.0f);
  const std::vector<IccMatch> m = parse_icc_lz77(s, contexts, t, 8, HybridUintConfig{4, 2, 0});
  ASSERT_EQ(m.size(), 1u);
  // The fields are start, length and distance. The first byte has no source and stays a literal;
  // the other 999 are copied from distance 1, so the copy reads bytes that it has itself produced.
  EXPECT_EQ(m[0], (IccMatch{1, 999, 1}));
}

TEST(IccLz77, CopiesStayWithinLimitsAndCoverTheStream) {
  // 2000 random bytes followed by 70000 equal ones; the long run is there to press against the
  // length limit, so more than one copy is expected.
  Bytes s(70000 + 2000);
  std::mt19937 rng(7);
  for (size_t i = 0; i < 2000; ++i) s[i] = uint8_t(rng());
  for (size_t i = 2000; i < s.size(); ++i) s[i] = 0x55;
  const std::vector<uint8_t> contexts = icc_stream_contexts(s);
  IccCostTable t;
  t.rows.assign(42, {});
  for (auto& row : t.rows) row.fill(8.0f);
  const std::vector<IccMatch> m = parse_icc_lz77(s, contexts, t, 8, HybridUintConfig{4, 2, 0});
  ASSERT_GE(m.size(), 2u);
  size_t last_end = 0;
  for (const IccMatch& x : m) {
    // Starts must not fall before the end of the previous copy: the list is in stream order and
    // the copies do not overlap.
    EXPECT_GE(x.start, last_end);
    EXPECT_GE(x.length, 3u);
    EXPECT_LE(x.length, ICC_LZ77_MAX_LENGTH);
    EXPECT_LE(x.start + x.length, s.size());
    // Comparing within the finished stream is also right for copies longer than their distance,
    // since the repeated bytes are already in place.
    EXPECT_TRUE(std::equal(s.begin() + ptrdiff_t(x.start), s.begin() + ptrdiff_t(x.start + x.length),
                           s.begin() + ptrdiff_t(x.start - x.distance)));
    last_end = x.start + x.length;
  }
}

// A run of distinct bytes is repeated with one byte replaced: the parse
// copies the run up to the replaced byte and again after it, each copy as
// long as the bytes agree, wherever the difference or the stream's end falls
// against the eight-byte steps of the comparison.
TEST(IccLz77, CopiesEndExactlyWhereTheBytesDiffer) {
  const struct {
    size_t run, replaced;
  } cases[] = {{12, 5}, {16, 8}, {17, 9}, {24, 7}, {24, 3}, {40, 16}, {40, 31}, {70, 64}, {100, 63}, {100, 3}};
  std::vector<uint8_t> distinct(256);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i);
  // The result of std::shuffle may differ between standard libraries, but the test only needs 256
  // distinct bytes in some order.
  std::shuffle(distinct.begin(), distinct.end(), std::mt19937(11));
  IccCostTable t;
  t.rows.assign(42, {});
  for (auto& row : t.rows) row.fill(8.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "run " << c.run << ", replaced " << c.replaced);
    Bytes s(distinct.begin(), distinct.begin() + ptrdiff_t(c.run));
    s.insert(s.end(), distinct.begin(), distinct.begin() + ptrdiff_t(c.run));
    s[c.run + c.replaced] = distinct[255];  // a byte the run does not hold
    std::vector<IccMatch> expected;
    // Copies shorter than three bytes are not expected. For a run of 12 with byte 5 replaced, the
    // first copy starts at 12 with length 5, and the second at 18 with length 12 - 5 - 1 = 6, both
    // at distance 12.
    if (c.replaced >= 3) expected.push_back(IccMatch{c.run, c.replaced, c.run});
    if (c.run - c.replaced - 1 >= 3) expected.push_back(IccMatch{c.run + c.replaced + 1, c.run - c.replaced - 1, c.run});
    EXPECT_EQ(parse_icc_lz77(s, icc_stream_contexts(s), t, 8, HybridUintConfig{4, 2, 0}), expected);
  }
}

TEST(IccLz77, NoMatchesWithoutRepeats) {
  Bytes s(250);
  // The 250 values are all different, so no position has an earlier source to copy from.
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i);
  IccCostTable t;
  t.rows.assign(42, {});
  for (auto& row : t.rows) row.fill(8.0f);
  EXPECT_TRUE(parse_icc_lz77(s, icc_stream_contexts(s), t, 8, HybridUintConfig{4, 2, 0}).empty());
}

// ---------------------------------------------------------------------------
// The reference reader on header-only codestreams

std::string run(const std::string& cmd) {
  // Returns what the command printed. A failed popen gives an empty string and the exit status is
  // dropped, so callers judge by the text or the files; they add 2>&1 to catch error messages too.
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(IccCodec, ReferenceReaderReadsTheProfile) {
  if (access("/usr/bin/jxlinfo", X_OK) != 0) GTEST_SKIP() << "jxlinfo is not installed";
  const struct {
    const char* name;
    Bytes profile;
    const char* expect;
  } cases[] = {
      {"chelsea", test_profile("chelsea.icc"), "Color space: 3144-byte ICC profile"},
      {"synthetic", synthetic_profile(), nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodestreamSettings s = codestream_settings_default(1.0f);
    s.lossless = true;
    s.icc_profile = c.profile;
    BitWriter w = BitWriter::codestream();
    write_size_header(20, 10, w);
    write_lossless_image_header(s, nullptr, std::nullopt, w);
    Bytes cs = w.take_bytes();
    cs.push_back(0);
    // The process id keeps parallel test runs apart and the index the cases within one run.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("trovex_icc_" + std::to_string(getpid()) + "_" + std::to_string(index++) + ".jxl");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // jxlinfo opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(cs.data()), std::streamsize(cs.size()));
    const std::string out = run("/usr/bin/jxlinfo -v '" + path.string() + "' 2>&1");
    std::filesystem::remove(path);
    EXPECT_EQ(out.find("JXL_FAILURE"), std::string::npos) << out;
    const std::string expect =
        c.expect ? std::string(c.expect) : "Color space: " + std::to_string(c.profile.size()) + "-byte ICC profile";
    EXPECT_NE(out.find(expect), std::string::npos) << out;
  }
}


// Whole lossless files with the profile: the reference decoder hands back
// exactly the profile that went in.
TEST(IccCodec, ReferenceDecoderReturnsTheExactProfile) {
  if (access("/usr/bin/djxl", X_OK) != 0) GTEST_SKIP() << "djxl is not installed";
  const struct {
    const char* name;
    Bytes profile;
    bool grey;
  } cases[] = {
      {"chelsea", test_profile("chelsea.icc"), false},
      {"page", test_profile("page.icc"), true},
      {"synthetic", synthetic_profile(), false},
      {"empty tag table", empty_tag_table_profile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOptions options = encoder_options_default();
    options.lossless = true;
    options.num_threads = 1;
    options.icc_profile = c.profile;
    // The grey profile has to go with a one-channel image, the RGB ones with three channels.
    const size_t channels = c.grey ? 1 : 3;
    Bytes samples(4 * 3 * channels);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 17);
    EncodeResult r = c.grey ? encode_gray8(samples.data(), samples.size(), std::nullopt, 4, 3, options)
                            : encode_rgb8(samples.data(), samples.size(), 4, 3, options);
    ASSERT_TRUE(r.ok());
    const std::string stem = (std::filesystem::temp_directory_path() /
                              ("trovex_icc_" + std::to_string(getpid()) + "_" + c.name))
                                 .string();
    std::ofstream(stem + ".jxl", std::ios::binary)
        .write(reinterpret_cast<const char*>(r.bytes().data()), std::streamsize(r.bytes().size()));
    // The paths are quoted because the case names used in them contain blanks, as in "empty tag
    // table".
    const std::string out = run("/usr/bin/djxl '" + stem + ".jxl' '" + stem + ".png' --icc_out='" + stem +
                                ".icc' 2>&1");
    const Bytes decoded = read_file(stem + ".icc");
    // Cleaned up before the comparison, so a mismatch leaves no files behind. Removing a file that
    // was not written is no error.
    for (const char* ext : {".jxl", ".png", ".icc"}) std::filesystem::remove(stem + ext);
    EXPECT_EQ(decoded, c.profile) << out;
  }
}

// Profiles that once gave files the reference decoder refused: a tag table
// of random bytes whose command stream runs past the stream's first 1024
// bytes, and long runs of zeros (plain or after a real profile with its size
// field fixed) that code in too few bits for the stream's length. Each comes
// back byte for byte; the test-side decoder checks both limits as well.
std::vector<std::pair<std::string, Bytes>> pathological_profiles() {
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.emplace_back("fuzzed random 1260", test_profile("icc-random1260.icc"));
  std::mt19937 rng(77);
  for (size_t size : {1259u, 1261u, 5000u, 70000u}) {
    Bytes p(size);
    for (auto& b : p) b = uint8_t(rng());
    cases.emplace_back("random " + std::to_string(size), p);
  }
  for (size_t size : {65530u, 65531u, 131073u, 300000u}) cases.emplace_back("zeros " + std::to_string(size), Bytes(size));
  // The last size equals the limit itself and must still be accepted. The size field is rewritten
  // after the padding, so the header agrees with the longer profile.
  for (size_t size : {size_t(65537), size_t(262144), ICC_MAX_PROFILE_SIZE}) {
    Bytes p = test_profile("chelsea.icc");
    p.resize(size, 0);
    be32(p, 0, uint32_t(size));
    cases.emplace_back("chelsea padded to " + std::to_string(size), p);
  }
  return cases;
}

TEST(IccCodec, PathologicalProfilesStayWithinTheDecoderLimits) {
  for (const auto& [name, profile] : pathological_profiles()) {
    SCOPED_TRACE(name);
    WorkerScratch scratch;
    BitWriter w;
    encode_icc_profile(profile, scratch, w);
    // Taken before take_bytes, while the writer still holds the exact number of bits; the byte
    // count would include the padding.
    const uint64_t bits = w.total;
    const Bytes stream = decode_entropy_coded(w.take_bytes());
    ASSERT_EQ(decode_predicted_stream(stream), profile);
    StreamReader head{stream, 0, stream.size()};
    head.varint();
    const uint64_t csize = head.varint();
    // The position after both varints plus the command length is where the commands end, counted
    // from the start of the stream.
    EXPECT_LE(head.pos + csize, 1024u);
    // The division is integral, so a stream of up to 65536 bytes passes with however few bits. One
    // slightly above 300000 bytes needs the factor 5 and thus at least 4 * 2048 = 8192 bits.
    EXPECT_LE(stream.size(), 65536 * (1 + bits / 2048));
  }
}

TEST(IccCodec, ReferenceDecoderReturnsPathologicalProfiles) {
  if (access("/usr/bin/djxl", X_OK) != 0) GTEST_SKIP() << "djxl is not installed";
  for (const auto& [name, profile] : pathological_profiles()) {
    SCOPED_TRACE(name);
    EncoderOptions options = encoder_options_default();
    options.lossless = true;
    options.num_threads = 1;
    options.icc_profile = profile;
    // A single pixel is enough, as only the profile matters here.
    const Bytes samples = {10, 20, 30};
    EncodeResult r = encode_rgb8(samples.data(), samples.size(), 1, 1, options);
    ASSERT_TRUE(r.ok());
    const std::string stem =
        (std::filesystem::temp_directory_path() / ("trovex_icc_limits_" + std::to_string(getpid()))).string();
    std::ofstream(stem + ".jxl", std::ios::binary)
        .write(reinterpret_cast<const char*>(r.bytes().data()), std::streamsize(r.bytes().size()));
    const std::string out =
        run("/usr/bin/djxl '" + stem + ".jxl' '" + stem + ".png' --icc_out='" + stem + ".icc' 2>&1");
    const Bytes decoded = read_file(stem + ".icc");
    for (const char* ext : {".jxl", ".png", ".icc"}) std::filesystem::remove(stem + ext);
    // A plain truth check rather than EXPECT_EQ, so a failure prints the decoder's output and not
    // the contents of profiles of up to a megabyte.
    EXPECT_TRUE(decoded == profile) << out;
  }
}

// Profiles above the limit are refused with the limit in the message, before
// any coding work (a 64 MiB profile would otherwise take seconds).
TEST(IccCodec, ProfilesAboveTheLimitAreRefused) {
  const Bytes samples = {10, 20, 30};
  // The first size is one byte above the limit and pins the exact boundary; the second is 67108864
  // bytes.
  for (size_t size : {size_t(ICC_MAX_PROFILE_SIZE) + 1, size_t(64) << 20}) {
    EncoderOptions options = encoder_options_default();
    options.lossless = true;
    options.icc_profile = Bytes(size, 0);
    const EncodeResult r = encode_rgb8(samples.data(), samples.size(), 1, 1, options);
    ASSERT_FALSE(r.ok());
    // The message must name the actual size as well as the limit, so the limit is spelled out here
    // and this text has to follow a change of ICC_MAX_PROFILE_SIZE.
    EXPECT_EQ(r.error().message(), "invalid option: ICC profile of " + std::to_string(size) +
                                       " bytes is larger than the limit of 1048576 bytes (1 MiB)");
  }
}

}  // namespace
}  // namespace trovex
