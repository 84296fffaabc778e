// A small PNG writer for generated test inputs: filter-0 rows in stored
// (uncompressed) deflate blocks, chunks with their CRC; and a reader of the
// one chunk tests look into, the ICC profile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace test_png {

using Bytes = std::vector<uint8_t>;

enum ColourType : uint8_t { GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6 };

inline uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Appends a chunk; `bad_crc` flips the CRC's lowest bit.
inline void put_chunk(Bytes& out, const char* type, const Bytes& data, bool bad_crc = false) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_be32(out, crc32(body.data(), body.size()) ^ (bad_crc ? 1u : 0u));
}

// A zlib stream of stored deflate blocks (one empty final block for no data).
inline Bytes zlib_stored(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - pos, 65535);
    out.push_back(pos + n == raw.size() ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
               raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

inline Bytes signature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }

// The IHDR data of a non-interlaced image.
inline Bytes ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type) {
  Bytes d;
  put_be32(d, width);
  put_be32(d, height);
  d.insert(d.end(), {depth, colour_type, 0, 0, 0});
  return d;
}

// The IDAT data of `height` packed rows of equal length, each given filter 0.
inline Bytes idat(const Bytes& packed_rows, uint32_t height) {
  const size_t row = height == 0 ? 0 : packed_rows.size() / height;
  Bytes raw;
  raw.reserve(packed_rows.size() + height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), packed_rows.begin() + static_cast<std::ptrdiff_t>(y * row),
               packed_rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  return zlib_stored(raw);
}

// A whole PNG of packed rows (samples big-endian at 16 bits), no other chunks.
inline Bytes simple_png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
                        const Bytes& packed_rows) {
  Bytes png = signature();
  put_chunk(png, "IHDR", ihdr(width, height, depth, colour_type));
  put_chunk(png, "IDAT", idat(packed_rows, height));
  put_chunk(png, "IEND", {});
  return png;
}

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The ICC profile of a PNG's iCCP chunk; empty when there is none.
inline Bytes icc_profile_of(const Bytes& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(&png[at]);
    if (std::memcmp(&png[at + 4], "iCCP", 4) == 0) {
      const uint8_t* data = &png[at + 8];
      const size_t name = std::strlen(reinterpret_cast<const char*>(data));
      Bytes profile(1 << 20);
      uLongf size = profile.size();
      if (uncompress(profile.data(), &size, data + name + 2, length - name - 2) != Z_OK) return {};
      profile.resize(size);
      return profile;
    }
    at += 12 + size_t{length};
  }
  return {};
}

}  // namespace test_png
