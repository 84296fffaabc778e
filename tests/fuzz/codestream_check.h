// A reader of the headers of a JPEG XL file, written from the format and
// independent of the encoder's writers, for the fuzz harnesses to check
// every file they make: the box container (when there is one) around the
// codestream, the size header and the image metadata, and then, for an
// image without an ICC profile, every frame header and its table of section
// sizes, the sections skipped by those sizes, up to the last frame, which
// must end the codestream. Returns a description of the first thing that
// does not read, or nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace codestream_check {

// What the file must declare; a field left empty may be either way (a
// lossy encode may keep a layered file, coded without XYB or with an alpha
// channel the input did not have).
struct Expected {
  // Unlike the optional fields, these two are compared on every call. Left at 0 they fail the
  // check, as the size header cannot express a zero dimension.
  uint64_t width = 0, height = 0;
  std::optional<bool> xyb;    // coded in XYB
  std::optional<bool> alpha;  // one extra channel (else none)
  std::optional<bool> icc;    // the colour encoding is an ICC profile
};

namespace detail {

// Thrown by the readers below and caught in check(), which returns `what` as its result, so no
// reader has to hand a status back through its callers.
struct Failure {
  std::string what;
};

// Holds a view, not a copy: the bytes must outlive the reader. pos_ counts bits, and every advance
// is checked against the end first, so it does not pass bytes_.size() * 8.
class Bits {
 public:
  explicit Bits(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Bits come lowest first within each byte, and the first one read becomes bit 0 of the result:
  // the bytes FF 0A read as 16 bits give 0x0AFF. n may be at most 64, or the shift by i would be
  // undefined; n = 0 gives 0 and consumes nothing, even at the end.
  uint64_t read(uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) throw Failure{"the codestream ends inside a header"};
      v |= uint64_t((bytes_[pos_ >> 3] >> (pos_ & 7)) & 1u) << i;
      ++pos_;
    }
    return v;
  }
  bool flag() { return read(1) != 0; }
  // U32 of four distributions: {bits, offset} each (bits 0: the offset alone).
  uint32_t u32(const uint32_t (&d)[4][2]) {
    // The two-bit selector picks the row. With DIM below, selector 1 followed by 13 bits holding
    // 1919 gives 1919 + 1 = 1920.
    const uint32_t s = static_cast<uint32_t>(read(2));
    return static_cast<uint32_t>(read(d[s][0]) + d[s][1]);
  }
  uint64_t u64() {
    switch (read(2)) {
      case 0: return 0;
      case 1: return 1 + read(4);
      case 2: return 17 + read(8);
      default: {
        // The long form: 12 bits, then groups of 8, each announced by a set flag. Six groups bring
        // shift to 60, where only 4 bits of the result remain, so the seventh group is 4 bits wide
        // and no flag follows it.
        uint64_t v = read(12);
        uint32_t shift = 12;
        while (flag()) {
          if (shift == 60) {
            v |= read(4) << shift;
            break;
          }
          v |= read(8) << shift;
          shift += 8;
        }
        return v;
      }
    }
  }
  uint32_t enumeration() {
    static constexpr uint32_t d[4][2] = {{0, 0}, {0, 1}, {4, 2}, {6, 18}};
    return u32(d);
  }
  void f16() {
    const uint64_t v = read(16);
    // Bits 10 to 14 are the exponent; all ones mark infinity or NaN. The value itself is dropped,
    // as only its validity matters here.
    if (((v >> 10) & 31) == 31) throw Failure{"a half-precision field is infinite or NaN"};
  }
  void pad_to_byte() {
    while (pos_ % 8 != 0) {
      if (read(1) != 0) throw Failure{"padding bits are not zero"};
    }
  }
  uint64_t position() const { return pos_; }
  void skip_bytes(uint64_t n) {
    // The alignment is tested first because pos_ / 8 would otherwise round down. Comparing by
    // subtraction cannot wrap, since pos_ stays within the stream, and bounding n by the bytes
    // left keeps 8 * n from overflowing.
    if (pos_ % 8 != 0 || n > bytes_.size() - pos_ / 8) throw Failure{"a section runs past the end of the codestream"};
    pos_ += 8 * n;
  }
  bool at_end() const { return pos_ == bytes_.size() * 8; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

inline void extensions(Bits& b) {
  const uint64_t mask = b.u64();
  for (int i = 0; i < 64; ++i) {
    if ((mask >> i) & 1) {
      const uint64_t n = b.u64();
      // The length is in bits and is walked one bit at a time, so the limit also bounds the time
      // spent in the loop.
      if (n > (uint64_t{1} << 30)) throw Failure{"an extension is too long"};
      for (uint64_t k = 0; k < n; ++k) b.read(1);
    }
  }
}

inline void size_fields(Bits& b, uint64_t& width, uint64_t& height) {
  // Row 0 is a placeholder: ratio 0 means the width is coded explicitly, so the division by zero
  // it would cause is not reached.
  static constexpr uint32_t RATIO[8][2] = {{0, 0}, {1, 1}, {12, 10}, {4, 3}, {3, 2}, {16, 9}, {5, 4}, {2, 1}};
  static constexpr uint32_t DIM[4][2] = {{9, 1}, {13, 1}, {18, 1}, {30, 1}};
  if (b.flag()) {
    // The short form holds multiples of 8 from 8 to 256.
    height = 8 * (b.read(5) + 1);
    const uint64_t ratio = b.read(3);
    width = ratio == 0 ? 8 * (b.read(5) + 1) : height * RATIO[ratio][0] / RATIO[ratio][1];
  } else {
    height = b.u32(DIM);
    const uint64_t ratio = b.read(3);
    // Height comes first because the width may be derived from it, rounded down: height 1080 with
    // ratio 5 gives 1080 * 16 / 9 = 1920.
    width = ratio == 0 ? b.u32(DIM) : height * RATIO[ratio][0] / RATIO[ratio][1];
  }
}

inline void bit_depth(Bits& b) {
  if (b.flag()) {
    static constexpr uint32_t d[4][2] = {{0, 32}, {0, 16}, {0, 24}, {6, 1}};
    b.u32(d);
    b.read(4);
  } else {
    static constexpr uint32_t d[4][2] = {{0, 8}, {0, 10}, {0, 12}, {6, 1}};
    // The last row reaches 64, so the limit can be exceeded by a header that otherwise reads well.
    if (b.u32(d) > 31) throw Failure{"an integer bit depth above 31"};
  }
}

inline void customxy(Bits& b) {
  // The ranges join without gaps: 19 bits from 0 end just below 524288, 19 more end just below
  // 1048576, and 20 more just below 2097152.
  static constexpr uint32_t d[4][2] = {{19, 0}, {19, 524288}, {20, 1048576}, {21, 2097152}};
  b.u32(d);
  b.u32(d);
}

// The initial values are those of an all-default header, which image_metadata() returns untouched.
struct Metadata {
  uint32_t extra_channels = 0;
  bool xyb = true;
  bool icc = false;
  bool animation = false;
  bool preview = false;
};

inline Metadata image_metadata(Bits& b) {
  Metadata m;
  if (b.flag()) return m;  // all default: 8-bit sRGB in XYB, nothing else
  // Kept for later: this flag also decides whether the tone mapping flag is present after the
  // colour encoding.
  const bool extra_fields = b.flag();
  if (extra_fields) {
    b.read(3);  // orientation
    if (b.flag()) {
      uint64_t w, h;
      // A separate intrinsic size; it is read only to move past it and is not compared with the
      // expected size.
      size_fields(b, w, h);
    }
    m.preview = b.flag();
    if (m.preview) throw Failure{"a preview, which the encoder never writes"};
    m.animation = b.flag();
    if (m.animation) throw Failure{"an animation, which the encoder never writes"};
  }
  bit_depth(b);
  b.read(1);  // 16-bit buffers suffice
  static constexpr uint32_t EC[4][2] = {{0, 0}, {0, 1}, {4, 2}, {12, 1}};
  m.extra_channels = b.u32(EC);
  for (uint32_t i = 0; i < m.extra_channels; ++i) {
    if (b.flag()) continue;  // all default: 8-bit alpha
    const uint32_t type = b.enumeration();
    bit_depth(b);
    static constexpr uint32_t SHIFT[4][2] = {{0, 0}, {0, 3}, {0, 4}, {3, 1}};
    b.u32(SHIFT);
    static constexpr uint32_t NAME[4][2] = {{0, 0}, {4, 0}, {5, 16}, {10, 48}};
    const uint32_t name = b.u32(NAME);
    for (uint32_t k = 0; k < name; ++k) b.read(8);
    if (type == 0) b.read(1);  // alpha associated
    // Types 2 and 5 carry fields of their own (a spot colour's four values, a colour filter array
    // index); leaving them unread would shift everything after them.
    if (type == 2) {
      for (int k = 0; k < 4; ++k) b.f16();
    }
    if (type == 5) {
      static constexpr uint32_t CFA[4][2] = {{0, 1}, {2, 0}, {4, 3}, {8, 19}};
      b.u32(CFA);
    }
  }
  m.xyb = b.flag();
  // The colour encoding.
  if (!b.flag()) {
    m.icc = b.flag();
    const uint32_t space = b.enumeration();
    if (space > 3) throw Failure{"an unknown colour space"};
    // With an ICC profile the encoding ends after the colour space; the profile itself comes after
    // all the metadata.
    if (!m.icc) {
      // Space 2 has neither white point nor primaries, and space 1 (grey) has a white point only.
      // Value 2 of either enumeration means custom: one coordinate pair for the white point, three
      // for the primaries.
      if (space != 2) {
        const uint32_t white = b.enumeration();
        if (white == 2) customxy(b);
      }
      if (space != 1 && space != 2) {
        if (b.enumeration() == 2) {
          customxy(b);
          customxy(b);
          customxy(b);
        }
      }
      if (b.flag()) {
        if (b.read(24) == 0) throw Failure{"a gamma of zero"};
      } else {
        b.enumeration();
      }
      b.enumeration();  // rendering intent
    }
  }
  // The order of the operands matters: the flag exists only when extra_fields is set, and && keeps
  // it from being read otherwise.
  if (extra_fields && !b.flag()) {  // tone mapping not all default
    b.f16();
    b.f16();
    b.read(1);
    b.f16();
  }
  extensions(b);
  if (!b.flag()) {  // default_m
    // The flag for the default inverse matrix exists only for XYB, so m.xyb must be tested before
    // it is read.
    if (m.xyb && !b.flag()) {
      for (int k = 0; k < 16; ++k) b.f16();
    }
    // One bit for each set of custom upsampling weights (2, 4 and 8 times). The sets are stored as
    // triangles of symmetric matrices: 5 * 6 / 2 = 15, 10 * 11 / 2 = 55 and 20 * 21 / 2 = 210.
    const uint64_t cw = b.read(3);
    if (cw & 1) for (int k = 0; k < 15; ++k) b.f16();
    if (cw & 2) for (int k = 0; k < 55; ++k) b.f16();
    if (cw & 4) for (int k = 0; k < 210; ++k) b.f16();
  }
  return m;
}

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Returns the blend mode.
inline uint32_t blending_info(Bits& b, uint32_t extra_channels, bool partial) {
  // The last row yields 3 to 6, so modes 5 and 6 can be coded and have to be refused.
  static constexpr uint32_t MODE[4][2] = {{0, 0}, {0, 1}, {0, 2}, {2, 3}};
  const uint32_t mode = b.u32(MODE);
  if (mode > 4) throw Failure{"an unknown blend mode"};
  if (extra_channels > 0 && (mode == 2 || mode == 3)) {
    static constexpr uint32_t ALPHA[4][2] = {{0, 0}, {0, 1}, {0, 2}, {3, 3}};
    if (b.u32(ALPHA) >= extra_channels) throw Failure{"blending by an extra channel that does not exist"};
    b.read(1);  // clamp
  } else if (mode == 4) {
    b.read(1);  // clamp
  }
  // The source names the stored frame to blend with. It is needed when the mode is not plain
  // replacement, or when the frame leaves part of the image uncovered.
  if (mode != 0 || partial) b.read(2);  // source
  return mode;
}

// Reads one frame (header, table of sections, sections); returns whether it
// was the last.
inline bool frame(Bits& b, const Metadata& m, uint64_t width, uint64_t height) {
  b.pad_to_byte();
  // These values stand when the header is all default: a regular, last VarDCT frame of one pass,
  // with groups of 128 << 1 = 256 samples.
  uint32_t type = 0, upsampling = 1, shift = 1, passes = 1, lf_level = 0;
  bool modular = false, last = true;
  uint64_t fw = width, fh = height;
  static constexpr uint32_t UPSAMPLING[4][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}};
  static constexpr uint32_t CROP[4][2] = {{8, 0}, {11, 256}, {14, 2304}, {30, 18688}};
  if (!b.flag()) {
    type = static_cast<uint32_t>(b.read(2));
    modular = b.flag();
    const uint64_t flags = b.u64();
    bool ycbcr = false;
    if (!m.xyb) ycbcr = b.flag();
    // A frame that takes its LF data from an LF frame has no subsampling or upsampling fields, so
    // upsampling stays 1.
    if ((flags & 32) == 0) {  // no LF frame used
      if (ycbcr) b.read(6);
      upsampling = b.u32(UPSAMPLING);
      for (uint32_t i = 0; i < m.extra_channels; ++i) b.u32(UPSAMPLING);
    }
    if (modular) shift = static_cast<uint32_t>(b.read(2));
    if (m.xyb && !modular) b.read(6);  // x and b quantisation matrix scales
    if (type != 2) {
      static constexpr uint32_t PASSES[4][2] = {{0, 1}, {0, 2}, {0, 3}, {3, 4}};
      passes = b.u32(PASSES);
      if (passes != 1) {
        static constexpr uint32_t DS[4][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 3}};
        const uint32_t ds = b.u32(DS);
        if (ds >= passes) throw Failure{"more downsampled passes than passes"};
        // Two bits of shift for each pass but the last; at most 11 passes make this 20 bits,
        // within what one read can return.
        b.read(2 * (passes - 1));
        for (uint32_t i = 0; i < ds; ++i) b.u32(UPSAMPLING);
        static constexpr uint32_t LAST[4][2] = {{0, 0}, {0, 1}, {0, 2}, {3, 0}};
        for (uint32_t i = 0; i < ds; ++i) b.u32(LAST);
      }
    }
    if (type == 1) lf_level = static_cast<uint32_t>(b.read(2)) + 1;
    bool crop = false;
    int64_t x0 = 0, y0 = 0;
    if (type != 1) crop = b.flag();
    if (crop) {
      // Signed offsets are folded into unsigned ones, odd values being negative: 3 gives -2 and 4
      // gives 2.
      auto unpack = [](uint32_t v) { return (v & 1) ? -(int64_t(v) + 1) / 2 : int64_t(v) / 2; };
      // A reference-only frame (type 2) has a size but no origin.
      if (type != 2) {
        x0 = unpack(b.u32(CROP));
        y0 = unpack(b.u32(CROP));
      }
      fw = b.u32(CROP);
      fh = b.u32(CROP);
      if (fw == 0 || fh == 0) throw Failure{"a cropped frame without pixels"};
    }
    // A crop still counts as full when it covers the image: at width 100, x0 = -10 with fw = 110
    // reaches exactly 100. The result decides which blending fields are present.
    const bool full = !crop || (x0 <= 0 && y0 <= 0 && int64_t(fw) + x0 >= int64_t(width) &&
                                int64_t(fh) + y0 >= int64_t(height));
    uint32_t mode = 0;
    // Only regular frames (0) and those skipping progressive rendering (3) have blending and a
    // last flag; after the other types another frame must follow.
    if (type == 0 || type == 3) {
      // The colour channels' mode is kept for the save_before_ct condition; the extra channels'
      // modes are read and dropped.
      mode = blending_info(b, m.extra_channels, !full);
      for (uint32_t i = 0; i < m.extra_channels; ++i) blending_info(b, m.extra_channels, !full);
      last = b.flag();
    } else {
      last = false;
    }
    if (type != 1 && !last) b.read(2);  // save_as_reference
    if (type == 2 || ((type == 0 || type == 3) && full && mode == 0 && !last)) b.read(1);  // save_before_ct
    static constexpr uint32_t NAME[4][2] = {{0, 0}, {4, 0}, {5, 16}, {10, 48}};
    const uint32_t name = b.u32(NAME);
    for (uint32_t k = 0; k < name; ++k) b.read(8);
    // Restoration filter.
    if (!b.flag()) {
      // The second flag, for custom weights, exists only when the first switches the smoothing on.
      if (b.flag() && b.flag()) {
        for (int k = 0; k < 6; ++k) b.f16();
      }
      const uint64_t epf = b.read(2);
      // With zero iterations none of the filter's parameters are present. Modular frames have no
      // sharpness table and one sigma field fewer, but close with a sigma of their own.
      if (epf > 0) {
        if (!modular && b.flag()) {
          for (int k = 0; k < 8; ++k) b.f16();
        }
        if (b.flag()) {
          for (int k = 0; k < 5; ++k) b.f16();
        }
        if (b.flag()) {
          for (int k = 0; k < (modular ? 3 : 4); ++k) b.f16();
        }
        if (modular) b.f16();
      }
      // These extensions belong to the filter and vanish when it is all default; the frame
      // header's own follow separately.
      extensions(b);
    }
    extensions(b);
  }
  // The frame's size in its own samples.
  fw = ceil_div(fw, upsampling);
  fh = ceil_div(fh, upsampling);
  if (lf_level > 0) {
    // Each LF level divides the size by 8 again, rounding up: 1000 samples become 125 at level 1
    // and 16 at level 2.
    fw = ceil_div(fw, uint64_t{1} << (3 * lf_level));
    fh = ceil_div(fh, uint64_t{1} << (3 * lf_level));
  }
  const uint64_t group = uint64_t{128} << shift;
  const uint64_t groups = ceil_div(fw, group) * ceil_div(fh, group);
  const uint64_t dc_groups = ceil_div(fw, 8 * group) * ceil_div(fh, 8 * group);
  // A single group in a single pass is stored as one section. Otherwise there is one global
  // section, one per DC group, one for the HF globals and one per group and pass: 1920x1080 in
  // groups of 256 has 8 * 5 = 40 groups and 1 DC group, so one pass makes 1 + 1 + 1 + 40 = 43.
  const uint64_t entries = groups == 1 && passes == 1 ? 1 : 1 + dc_groups + 1 + uint64_t{passes} * groups;
  if (b.flag()) return true;  // a permuted table, which the encoder never writes: stop here
  b.pad_to_byte();
  static constexpr uint32_t TOC[4][2] = {{10, 0}, {14, 1024}, {22, 17408}, {30, 4211712}};
  uint64_t total = 0;
  // Each entry takes at least 12 bits, so a huge count runs into the end of the stream and throws
  // instead of looping on.
  for (uint64_t i = 0; i < entries; ++i) total += b.u32(TOC);
  b.pad_to_byte();
  b.skip_bytes(total);
  return last;
}

// The codestream inside a container: the jxlc box, or the jxlp boxes
// joined.
inline std::vector<uint8_t> unboxed(std::span<const uint8_t> file) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  bool codestream = false;
  while (pos < file.size()) {
    if (file.size() - pos < 8) throw Failure{"a box header is cut short"};
    uint64_t size = 0;
    // Box sizes are big-endian and include the header. Size 1 announces a 64-bit size after the
    // type, and size 0 a box that runs to the end of the file.
    for (int i = 0; i < 4; ++i) size = size << 8 | file[pos + i];
    const std::string type(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    size_t header = 8;
    if (size == 1) {
      if (file.size() - pos < 16) throw Failure{"a box header is cut short"};
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | file[pos + 8 + i];
      header = 16;
    } else if (size == 0) {
      size = file.size() - pos;
    }
    // The lower bound keeps size - header from wrapping and makes pos advance on every round; the
    // upper bound keeps pos within the file.
    if (size < header || size > file.size() - pos) throw Failure{"a box runs past the end of the file"};
    const auto body = file.subspan(pos + header, size - header);
    if (type == "jxlc") {
      out.assign(body.begin(), body.end());
      codestream = true;
    } else if (type == "jxlp") {
      if (body.size() < 4) throw Failure{"a partial codestream box without its index"};
      // The first 4 bytes are the part's index, not codestream data. Parts are appended in file
      // order.
      out.insert(out.end(), body.begin() + 4, body.end());
      codestream = true;
    }
    pos += size;
  }
  if (!codestream) throw Failure{"a container without a codestream"};
  return out;
}

}  // namespace detail

inline std::optional<std::string> check(std::span<const uint8_t> file, const Expected& expected) {
  using namespace detail;
  // The signature is itself a box of 12 bytes, so unboxed() can start at the beginning of the file
  // and pass over it like any other box it does not need.
  static constexpr uint8_t CONTAINER[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  try {
    // Declared outside the branch because stream, and the Bits made from it, point into this
    // buffer until the end of the check.
    std::vector<uint8_t> boxed;
    std::span<const uint8_t> stream = file;
    if (file.size() >= 12 && std::equal(CONTAINER, CONTAINER + 12, file.begin())) {
      boxed = unboxed(file);
      stream = boxed;
    }
    if (stream.size() < 2 || stream[0] != 0xFF || stream[1] != 0x0A) return "no codestream signature";
    Bits b(stream);
    b.read(16);
    uint64_t width = 0, height = 0;
    size_fields(b, width, height);
    if (width != expected.width || height != expected.height) {
      return "size " + std::to_string(width) + "x" + std::to_string(height) + " instead of " +
             std::to_string(expected.width) + "x" + std::to_string(expected.height);
    }
    const Metadata m = image_metadata(b);
    if (expected.xyb && m.xyb != *expected.xyb) return m.xyb ? "coded in XYB" : "not coded in XYB";
    // More than one extra channel is refused even when expected.alpha is empty.
    if (m.extra_channels > 1 || (expected.alpha && m.extra_channels != (*expected.alpha ? 1u : 0u))) {
      return std::to_string(m.extra_channels) + " extra channels";
    }
    if (expected.icc && m.icc != *expected.icc) return m.icc ? "an unexpected ICC profile" : "no ICC profile";
    // The frames follow the ICC profile's entropy-coded stream, which this
    // reader does not decode.
    if (m.icc) return std::nullopt;
    for (uint32_t frames = 0;; ++frames) {
      // Tested before reading, so 1000 frames are accepted and a 1001st is not read.
      if (frames == 1000) return "more than 1000 frames";
      if (frame(b, m, width, height)) break;
    }
    b.pad_to_byte();
    if (!b.at_end()) return "bytes after the last frame";
  } catch (const Failure& f) {
    return f.what;
  }
  return std::nullopt;
}

}  // namespace codestream_check
