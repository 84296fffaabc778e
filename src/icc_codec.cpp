/*
 * Compresses an ICC profile in two stages: a reversible rewrite into commands and data, then
 * entropy coding of the resulting bytes. encode_icc_profile drives both; it decodes the predicted
 * stream again to compare it with the input and falls back to a plain stream when a check fails.
 * write_icc_stream alternates between parsing copies under a cost table and coding the parse, each
 * round taking its costs from an earlier code. The predictor and decode_icc_stream must change
 * together, since they share the header template, the tag rules and the byte predictor.
 */
#include "icc_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "check.h"
#include "entropy/ans.h"
#include "entropy/cluster.h"
#include "entropy/entropy_code.h"
#include "entropy/histogram.h"
#include "entropy/huffman_tree.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"

namespace trovex {

namespace {

using Keyword = std::array<uint8_t, 4>;

// The array bound of 5 is four characters plus the terminating NUL, so a literal of another length
// does not compile.
constexpr Keyword kw(const char (&s)[5]) {
  return Keyword{uint8_t(s[0]), uint8_t(s[1]), uint8_t(s[2]), uint8_t(s[3])};
}

constexpr size_t HEADER_SIZE = 128;

// Tag names with a code of their own, codes 4..20.
constexpr std::array<Keyword, 17> TAG_NAMES = {
    kw("cprt"), kw("wtpt"), kw("bkpt"), kw("rXYZ"), kw("gXYZ"), kw("bXYZ"), kw("kXYZ"), kw("rTRC"), kw("gTRC"),
    kw("bTRC"), kw("kTRC"), kw("chad"), kw("desc"), kw("chrm"), kw("dmnd"), kw("dmdd"), kw("lumi"),
};
constexpr uint8_t TAG_CODE_FIRST = 4;
constexpr uint8_t TAG_CODE_OTHER = 1;
constexpr uint8_t TAG_CODE_TRC_GROUP = 2;
constexpr uint8_t TAG_CODE_XYZ_GROUP = 3;
// The low six bits of a tag command hold the code and the top two are flags, so codes have to stay
// below 64; the named tags end at 4 + 16 = 20.
constexpr uint8_t TAG_FLAG_OFFSET = 64;
constexpr uint8_t TAG_FLAG_SIZE = 128;

// Element types with a one-byte command, codes 16..23.
constexpr std::array<Keyword, 8> TYPE_NAMES = {
    kw("XYZ "), kw("desc"), kw("text"), kw("mluc"), kw("para"), kw("curv"), kw("sf32"), kw("gbd "),
};
constexpr uint8_t CMD_INSERT = 1;
constexpr uint8_t CMD_SHUFFLE2 = 2;
constexpr uint8_t CMD_SHUFFLE4 = 3;
constexpr uint8_t CMD_PREDICT = 4;
constexpr uint8_t CMD_XYZ = 10;
// The index in TYPE_NAMES is added to this, so the order of that array is part of the stream
// format. predict_element_start also relies on it by writing + 3 for "mluc" and + 5 for "curv".
constexpr uint8_t CMD_TYPE_FIRST = 16;

// Curve bodies and lookup tables of this many bytes or more are not coded as predicted runs.
constexpr uint64_t MAX_RUN = uint64_t(1) << 28;

// For these tags the size is predicted as 20, an 8-byte element header plus three 4-byte numbers,
// instead of the previous entry's size. Encoder and decoder both ask here, so their predictions
// cannot drift apart.
bool has_fixed_size_20(const Keyword& k) {
  return k == kw("rXYZ") || k == kw("gXYZ") || k == kw("bXYZ") || k == kw("kXYZ") || k == kw("wtpt") ||
         k == kw("bkpt") || k == kw("lumi");
}

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: 300
// becomes 172, 2. Zero still takes one byte.
void push_varint(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 128) {
    out.push_back(uint8_t(128 | (value & 127)));
    value >>= 7;
  }
  out.push_back(uint8_t(value));
}

// The four bytes at pos, or four spaces past the end.
Keyword icc_keyword_at(std::span<const uint8_t> bytes, size_t pos) {
  if (pos + 4 > bytes.size()) return kw("    ");
  return Keyword{bytes[pos], bytes[pos + 1], bytes[pos + 2], bytes[pos + 3]};
}

// The big-endian 32-bit value at pos, or 0 when pos + 4 exceeds limit.
uint32_t icc_u32_be_at(std::span<const uint8_t> bytes, size_t pos, size_t limit) {
  if (pos + 4 > limit || pos + 4 > bytes.size()) return 0;
  return (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) | (uint32_t(bytes[pos + 2]) << 8) |
         uint32_t(bytes[pos + 3]);
}

// Appends nothing when the value needs more than 32 bits. The decoder ignores the result in places
// where the same value has already passed this bound.
bool push_u32_be_bounded(uint64_t value, std::vector<uint8_t>& out) {
  if (value >= (uint64_t(1) << 32)) return false;
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(value >> s));
  return true;
}

void push_keyword(const Keyword& k, std::vector<uint8_t>& out) { out.insert(out.end(), k.begin(), k.end()); }

// The header template for a profile of `size` bytes, before the changes
// that depend on the profile's own bytes.
std::array<uint8_t, HEADER_SIZE> initial_header_prediction(uint64_t size) {
  std::array<uint8_t, HEADER_SIZE> p{};
  // The size field is guessed to hold the profile's true length, big-endian, so a consistent
  // profile gets four zero residuals here. The decoder builds the same template from the size it
  // reads at the front of the stream.
  const uint32_t s = uint32_t(size);
  p[0] = uint8_t(s >> 24);
  p[1] = uint8_t(s >> 16);
  p[2] = uint8_t(s >> 8);
  p[3] = uint8_t(s);
  p[8] = 4;
  std::memcpy(&p[12], "mntrRGB XYZ ", 12);
  std::memcpy(&p[36], "acsp", 4);
  // D50 illuminant: 0.9642, 1.0, 0.8249 as s15Fixed16.
  p[70] = 246;
  p[71] = 214;
  p[73] = 1;
  p[78] = 211;
  p[79] = 45;
  return p;
}

// The change of the template just before byte `pos` is coded; `bytes` holds
// at least the first pos bytes of the profile.
void update_header_prediction(std::span<const uint8_t> bytes, size_t pos, std::array<uint8_t, HEADER_SIZE>& p) {
  // Bytes 80 to 83 are guessed to repeat bytes 4 to 7, which are all known once eight bytes have
  // been coded.
  if (pos == 8 && bytes.size() >= 8) {
    for (size_t k = 0; k < 4; ++k) p[80 + k] = bytes[4 + k];
  }
  if (pos == 41 && bytes.size() >= 41) {
    // A first letter of A or M settles the guess for the next three bytes. S begins two of the
    // known names, so that case waits for the byte at 41 and is handled at pos 42.
    if (bytes[40] == 'A') {
      p[41] = 'P';
      p[42] = 'P';
      p[43] = 'L';
    }
    if (bytes[40] == 'M') {
      p[41] = 'S';
      p[42] = 'F';
      p[43] = 'T';
    }
  }
  if (pos == 42 && bytes.size() >= 42) {
    if (bytes[40] == 'S' && bytes[41] == 'G') {
      p[42] = 'I';
      p[43] = ' ';
    }
    if (bytes[40] == 'S' && bytes[41] == 'U') {
      p[42] = 'N';
      p[43] = 'W';
    }
  }
}

// Appends the header residuals of the profile's first min(size, 128) bytes.
void push_header_residuals(std::span<const uint8_t> profile, std::vector<uint8_t>& data) {
  std::array<uint8_t, HEADER_SIZE> p = initial_header_prediction(profile.size());
  const size_t n = std::min(profile.size(), HEADER_SIZE);
  for (size_t i = 0; i < n; ++i) {
    // The update sees just the i bytes before the current one, which is what the decoder has
    // rebuilt at the same point, so both sides reach the same template.
    update_header_prediction(profile.first(i), i, p);
    // The difference wraps modulo 256 and the decoder's addition wraps back: a byte of 3 against a
    // template of 5 is stored as 254.
    data.push_back(uint8_t(profile[i] - p[i]));
  }
}

// Order 0 repeats the last value, order 1 continues a straight line through two values and any
// higher order a parabola through three. The cast back to T wraps, alike on both sides: for bytes,
// p1 = 250 and p2 = 240 give 260, which becomes 4.
template <class T>
T predict_value(T p1, T p2, T p3, uint32_t order) {
  if (order == 0) return p1;
  if (order == 1) return T(2 * p1 - p2);
  return T(3 * p1 - 3 * p2 + p3);
}

// Appends n residuals of the run at `pos` to `data` and advances pos; false
// when the run cannot be formed.
bool emit_predicted_residuals(size_t stride, size_t width, uint32_t order, size_t n,
                              std::span<const uint8_t> profile, size_t& pos, std::vector<uint8_t>& data) {
  // The last test means pos > 4 * stride, written so that the product cannot overflow; pos == 0
  // goes first because pos - 1 would wrap. decode_icc_stream accepts a run under the same bound,
  // and it leaves enough history for the three strides that predict_icc_byte looks back.
  if (pos + n > profile.size() || pos == 0 || (pos - 1) / 4 < stride) return false;
  std::vector<uint8_t> residuals(n);
  for (size_t i = 0; i < n; ++i) {
    residuals[i] = uint8_t(profile[pos + i] - predict_icc_byte(profile, pos, i, stride, width, order));
  }
  pos += n;
  // Runs of wider values are interleaved after prediction, so that residual bytes of equal
  // significance stand together. The decoder undoes this before it adds the predictions.
  if (width > 1) residuals = transpose_bytes(residuals, width);
  data.insert(data.end(), residuals.begin(), residuals.end());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interleaving and prediction

std::vector<uint8_t> transpose_bytes(std::span<const uint8_t> block, size_t width) {
  const size_t n = block.size();
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  const size_t h = (n + width - 1) / width;
  size_t k = 0;
  // Reads the block in order and scatters it with step h, the row count rounded up. With width 2,
  // bytes 0 1 2 3 4 5 come out as 0 2 4 1 3 5; for five bytes h is still 3 and the result is 0 2 4
  // 1 3.
  for (size_t start = 0; start < h && k < n; ++start) {
    for (size_t j = start; j < n; j += h) out[j] = block[k++];
  }
  return out;
}

std::vector<uint8_t> untranspose_bytes(std::span<const uint8_t> block, size_t width) {
  const size_t n = block.size();
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  const size_t h = (n + width - 1) / width;
  size_t k = 0;
  // Visits the indices in the same order as transpose_bytes with source and target exchanged,
  // which makes it the exact inverse also for lengths that width does not divide.
  for (size_t start = 0; start < h && k < n; ++start) {
    for (size_t j = start; j < n; j += h) out[k++] = block[j];
  }
  return out;
}

// Predicts the byte at start + i from the values one, two and three strides before the value it
// belongs to. All three are read whatever the order, so start must be at least 3 * stride. The
// stride must be at least width, or the look-back would reach bytes that a decoder has not yet
// produced.
uint8_t predict_icc_byte(std::span<const uint8_t> bytes, size_t start, size_t i, size_t stride, size_t width,
                         uint32_t order) {
  const size_t pos = start + i;
  if (width == 1) {
    const uint8_t p1 = bytes[pos - stride];
    const uint8_t p2 = bytes[pos - 2 * stride];
    const uint8_t p3 = bytes[pos - 3 * stride];
    return predict_value<uint8_t>(p1, p2, p3, order);
  }
  if (width == 2) {
    // Rounds i down to the start of its 16-bit value. Both bytes are cut from one prediction: an
    // even i takes the high byte, an odd i the low one.
    const size_t b = start + (i & ~size_t(1));
    auto be16 = [&](size_t at) { return uint16_t((uint16_t(bytes[at]) << 8) | bytes[at + 1]); };
    const uint16_t pred = predict_value<uint16_t>(be16(b - stride), be16(b - 2 * stride), be16(b - 3 * stride), order);
    return (i & 1) ? uint8_t(pred & 255) : uint8_t(pred >> 8);
  }
  const size_t b = start + (i & ~size_t(3));
  const uint32_t p1 = icc_u32_be_at(bytes, b - stride, pos);
  const uint32_t p2 = icc_u32_be_at(bytes, b - 2 * stride, pos);
  const uint32_t p3 = icc_u32_be_at(bytes, b - 3 * stride, pos);
  const uint32_t pred = predict_value<uint32_t>(p1, p2, p3, order);
  // Big-endian order again: byte 0 of the value is shifted by 24, byte 3 by 0.
  const uint32_t shift = 8 * (3 - uint32_t(i & 3));
  return uint8_t(pred >> shift);
}

// ---------------------------------------------------------------------------
// Predicted ICC stream

namespace {

// The tag table as read by the prediction: each entry's element offset and
// size (a group counts once), and the entry of each offset (the later entry
// wins when two share one).
struct TagTable {
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> sizes;
  // Values index the two vectors above. predict_element_start looks up the scan position here to
  // learn whether an element starts there.
  std::unordered_map<uint64_t, size_t> at_offset;
};

// The command code of one tag-table entry at `pos` (just past its 12 bytes):
// a group code when the entry starts an rTRC/gTRC/bTRC or rXYZ/gXYZ/bXYZ
// group, whose other two entries `pos` and `i` then skip.
uint8_t tag_entry_code(std::span<const uint8_t> profile, const Keyword& s, uint64_t o, uint64_t z, size_t& pos,
                       uint64_t& i) {
  const size_t size = profile.size();
  uint8_t code = TAG_CODE_OTHER;
  for (size_t k = 0; k < TAG_NAMES.size(); ++k) {
    if (TAG_NAMES[k] == s) code = uint8_t(TAG_CODE_FIRST + k);
  }
  // The eight bytes before pos are this entry's offset and size. The group code carries one offset
  // and one size for all three curves, so it applies just when both following entries repeat those
  // eight bytes exactly.
  if (s == kw("rTRC") && pos + 24 < size && icc_keyword_at(profile, pos) == kw("gTRC") &&
      icc_keyword_at(profile, pos + 12) == kw("bTRC") && std::memcmp(&profile[pos - 8], &profile[pos + 4], 8) == 0 &&
      std::memcmp(&profile[pos - 8], &profile[pos + 16], 8) == 0) {
    code = TAG_CODE_TRC_GROUP;
    pos += 24;
    i += 2;
  }
  if (s == kw("rXYZ") && pos + 24 < size && icc_keyword_at(profile, pos) == kw("gXYZ") &&
      icc_keyword_at(profile, pos + 12) == kw("bXYZ")) {
    const uint64_t go = icc_u32_be_at(profile, pos + 4, size);
    const uint64_t gz = icc_u32_be_at(profile, pos + 8, size);
    const uint64_t bo = icc_u32_be_at(profile, pos + 16, size);
    const uint64_t bz = icc_u32_be_at(profile, pos + 20, size);
    // The three elements must be 20 bytes each and lie back to back, for example at 400, 420 and
    // 440, because the decoder derives the second and third offsets from the first.
    if (z == 20 && gz == 20 && bz == 20 && go == o + 20 && bo == o + 40) {
      code = TAG_CODE_XYZ_GROUP;
      pos += 24;
      i += 2;
    }
  }
  return code;
}

// Codes the tag count and the tag table of a profile longer than the header
// and records the entries; returns the position after the table.
size_t predict_tag_list(std::span<const uint8_t> profile, std::vector<uint8_t>& commands, std::vector<uint8_t>& data,
                        TagTable& tags) {
  const size_t size = profile.size();
  size_t pos = HEADER_SIZE;
  uint64_t numtags = 0;
  if (size >= HEADER_SIZE + 4) {
    numtags = icc_u32_be_at(profile, pos, size);
    // The added 1 keeps 0 free as the mark for a profile that ends before it has a tag count.
    push_varint(numtags + 1, commands);
    pos += 4;
  }
  if (numtags > 0) {
    // The first entry is predicted at 128 + 12 * numtags, for example 236 for nine tags. The
    // decoder starts from the same formula, so changing one side alone shifts each offset
    // predicted from it.
    uint64_t prev_offset = HEADER_SIZE + 12 * numtags;
    uint64_t prev_size = 0;
    uint64_t i = 0;
    // A count larger than the profile has room for ends the loop at the last whole entry; the
    // bytes after it are left to predict_main_content.
    while (pos + 12 <= size) {
      const Keyword s = icc_keyword_at(profile, pos);
      const uint64_t o = icc_u32_be_at(profile, pos + 4, size);
      const uint64_t z = icc_u32_be_at(profile, pos + 8, size);
      tags.offsets.push_back(o);
      tags.sizes.push_back(z);
      tags.at_offset[o] = tags.offsets.size() - 1;
      pos += 12;

      // May move pos and i past two more entries. The values o and z were read before that and
      // still describe the first member of a group.
      const uint8_t code = tag_entry_code(profile, s, o, z, pos, i);
      const uint64_t predicted_offset = prev_offset + prev_size;
      const uint64_t predicted_size = has_fixed_size_20(s) ? 20 : prev_size;
      // The decoder reads in this order: the command byte, then the offset, then the size, the
      // latter two just when their flag says that the prediction missed. A name without a code of
      // its own goes to the data stream instead.
      uint8_t command = code;
      if (o != predicted_offset) command |= TAG_FLAG_OFFSET;
      if (z != predicted_size) command |= TAG_FLAG_SIZE;
      commands.push_back(command);
      if (code == TAG_CODE_OTHER) push_keyword(s, data);
      if (command & TAG_FLAG_OFFSET) push_varint(o, commands);
      if (command & TAG_FLAG_SIZE) push_varint(z, commands);
      // After a group the next prediction starts from its first member, as in the decoder: after
      // an XYZ group at 400 the next offset is expected at 420, not at 460.
      prev_offset = o;
      prev_size = z;
      i += 1;
      if (i >= numtags) break;
    }
  }
  // After a table this byte is the zero code that ends the decoder's tag loop. For a profile of
  // 129 to 131 bytes, where no count was written, the same byte is read as the count itself and
  // says that there is no table.
  commands.push_back(0);
  return pos;
}

// The state of the main-content prediction: the position, the element being
// read (its type, offset and size), the lookup table's offset, and the
// commands and data of the current step.
struct ContentState {
  ContentState(std::span<const uint8_t> p, const TagTable& t, size_t start) : profile(p), tags(t), pos(start) {}

  std::span<const uint8_t> profile;
  // Held by reference, so the table must outlive the state.
  const TagTable& tags;
  size_t pos = 0;
  std::optional<Keyword> tag_type;
  uint64_t tag_start = 0;
  uint64_t tag_size = 0;
  // Filled in when the scan passes the element's offset field, and compared with the position on
  // later steps.
  uint64_t clut_start = 0;
  std::vector<uint8_t> commands;
  std::vector<uint8_t> data;

  // Later predictors test this to stand back once an earlier one has coded something in the same
  // step, since pos has then already moved.
  bool step_empty() const { return commands.empty() && data.empty(); }
};

// At the offset of a tag entry: takes the element's type, offset and size,
// and codes a localised-text element as interleaved 16-bit text or a curve
// element as a predicted run. False when a run cannot be formed.
bool predict_element_start(ContentState& st) {
  const std::span<const uint8_t> profile = st.profile;
  const size_t size = profile.size();
  // Too few bytes left for a type is no failure: the remaining bytes simply stay literal.
  if (st.pos + 4 > size) return true;
  const auto it = st.tags.at_offset.find(st.pos);
  if (it == st.tags.at_offset.end()) return true;
  st.tag_type = icc_keyword_at(profile, st.pos);
  st.tag_start = st.tags.offsets[it->second];
  st.tag_size = st.tags.sizes[it->second];
  const uint64_t tag_size = st.tag_size;
  // icc_u32_be_at also returns 0 past the end, so the length test is what tells four real zero
  // bytes from none at all.
  const bool zero_word = icc_u32_be_at(profile, st.pos + 4, size) == 0 && st.pos + 8 <= size;
  if (*st.tag_type == kw("mluc") && st.pos + tag_size <= size && tag_size > 8 && zero_word) {
    // The type command restores the 8-byte header, type and zero word, so the shuffle covers the
    // tag_size - 8 bytes after it. Interleaving by two puts the first bytes of all 16-bit units in
    // front of the second ones.
    st.commands.push_back(CMD_TYPE_FIRST + 3);
    st.commands.push_back(CMD_SHUFFLE2);
    push_varint(tag_size - 8, st.commands);
    const std::vector<uint8_t> shuffled = transpose_bytes(profile.subspan(st.pos + 8, tag_size - 8), 2);
    st.data.insert(st.data.end(), shuffled.begin(), shuffled.end());
    st.pos += tag_size;
  }
  if (*st.tag_type == kw("curv") && st.pos + tag_size <= size && tag_size > 8 && zero_word) {
    const uint64_t n = tag_size - 8;
    // A shorter curve falls through, and predict_short_element still codes its header as one byte.
    if (n > 16 && n < MAX_RUN) {
      st.commands.push_back(CMD_TYPE_FIRST + 5);
      st.commands.push_back(CMD_PREDICT);
      // Flags 5 mean two-byte values (low bits 1, plus 1) and order 1 (bits 2 and 3). Bit 4 is
      // clear, so no stride follows and the decoder uses the width as stride.
      st.commands.push_back(5);
      push_varint(n, st.commands);
      // Steps over the header that the type command restores; the run then starts at the entry
      // count, and emit_predicted_residuals moves pos to its end.
      st.pos += 8;
      if (!emit_predicted_residuals(2, 2, 1, n, profile, st.pos, st.data)) return false;
    }
  }
  return true;
}

// Inside a multi-function (mAB / mBA) element: its curves and its lookup
// table become predicted runs. `last1` moves past the curve sub-header that
// stays literal. False when a run cannot be formed.
bool predict_multi_function(ContentState& st, size_t& last1) {
  const std::span<const uint8_t> profile = st.profile;
  const size_t size = profile.size();
  if (st.pos + 12 < size &&
      (icc_keyword_at(profile, st.pos) == kw("curv") || icc_keyword_at(profile, st.pos) == kw("vcgt")) &&
      icc_u32_be_at(profile, st.pos + 4, size) == 0) {
    // The count is widened to 64 bits before doubling, so a count of 2^31 or more cannot wrap to a
    // small run. A curve of 256 entries gives 512 bytes.
    const uint64_t n = uint64_t(icc_u32_be_at(profile, st.pos + 8, size)) * 2;
    if (n > 16 && n < MAX_RUN && st.pos + 12 + n <= size) {
      st.pos += 12;
      // The twelve bytes of type, zero word and count have no command here. Moving last1 behind
      // them makes predict_main_content write them as part of the literal insert that precedes the
      // run.
      last1 = st.pos;
      st.commands.push_back(CMD_PREDICT);
      st.commands.push_back(5);
      push_varint(n, st.commands);
      if (!emit_predicted_residuals(2, 2, 1, n, profile, st.pos, st.data)) return false;
    }
  }
  // The word at byte 24 of the element gives the table's distance from the element's start: an
  // element at 1000 with 200 there puts clut_start at 1200.
  if (st.pos == st.tag_start + 24 && st.pos + 4 < size) {
    st.clut_start = st.tag_start + icc_u32_be_at(profile, st.pos, size);
  }
  const uint64_t clut_start = st.clut_start;
  if (st.pos == clut_start && clut_start + 16 < size && st.tag_start + 9 < size) {
    const size_t inputs = profile[st.tag_start + 8];
    const size_t outputs = profile[st.tag_start + 9];
    const size_t width = profile[clut_start + 16];
    const size_t stride = width * outputs;
    // Bytes per grid point times the grid size of each input: 3 inputs of 17 points with 3 outputs
    // of 2 bytes give 6 * 4913 = 29478.
    uint64_t n = stride;
    for (size_t k = 0; k < inputs && clut_start + k < size; ++k) {
      const uint64_t g = profile[clut_start + k];
      // The product saturates instead of wrapping, so an enormous table fails the MAX_RUN test
      // rather than passing it as a small number.
      n = (g != 0 && n > std::numeric_limits<uint64_t>::max() / g) ? std::numeric_limits<uint64_t>::max() : n * g;
    }
    // The stride bound is tested here as well because failing it in emit_predicted_residuals would
    // give up the prediction of the whole profile; this way just the table stays literal.
    if ((width == 1 || width == 2) && n > 64 && n < MAX_RUN && st.pos + n <= size && st.pos > 4 * stride) {
      st.commands.push_back(CMD_PREDICT);
      // With 2-byte values and 3 outputs the stride is 6 and the flags are 1 + 4 + 16 = 21,
      // followed by the varints 6 and n. With one output the stride equals the width and is left
      // out.
      const uint8_t flags = uint8_t((width - 1) + 4 + (stride != width ? 16 : 0));
      st.commands.push_back(flags);
      if (stride != width) push_varint(stride, st.commands);
      push_varint(n, st.commands);
      if (!emit_predicted_residuals(stride, width, 1, n, profile, st.pos, st.data)) return false;
    }
  }
  return true;
}

// The body of a gamut-boundary element as a predicted run of 32-bit values.
// False when the run cannot be formed.
bool predict_gamut_boundary(ContentState& st) {
  const size_t size = st.profile.size();
  // The position tag_start + 8 is typically reached on the step after predict_short_element has
  // coded this element's header. The pos > 16 test is the bound of four strides for a stride of 4,
  // so a run that starts too early is left alone instead of failing the profile.
  if (!st.step_empty() || !st.tag_type || *st.tag_type != kw("gbd ") || st.pos != st.tag_start + 8 ||
      st.tag_size <= 8 || st.pos + st.tag_size - 8 > size || st.pos <= 16) {
    return true;
  }
  const uint64_t n = st.tag_size - 8;
  st.commands.push_back(CMD_PREDICT);
  // Flags 3 mean four-byte values with order 0: each value is predicted to equal the one before
  // it.
  st.commands.push_back(3);
  push_varint(n, st.commands);
  return emit_predicted_residuals(4, 4, 0, n, st.profile, st.pos, st.data);
}

// An XYZ element, or else the 8-byte header of a well-known element type,
// as a one-byte command.
void predict_short_element(ContentState& st) {
  const std::span<const uint8_t> profile = st.profile;
  const size_t size = profile.size();
  // Works from the bytes alone, without the tag table, so it can match at any position. The full
  // XYZ element is tried first; with fewer than 20 bytes left, the header test below can still
  // take its first 8 bytes.
  if (st.step_empty() && st.pos + 20 <= size && icc_keyword_at(profile, st.pos) == kw("XYZ ") &&
      icc_u32_be_at(profile, st.pos + 4, size) == 0) {
    st.commands.push_back(CMD_XYZ);
    st.data.insert(st.data.end(), profile.begin() + ptrdiff_t(st.pos + 8), profile.begin() + ptrdiff_t(st.pos + 20));
    st.pos += 20;
  }
  if (st.step_empty() && st.pos + 8 <= size && icc_u32_be_at(profile, st.pos + 4, size) == 0) {
    const Keyword s = icc_keyword_at(profile, st.pos);
    for (size_t k = 0; k < TYPE_NAMES.size(); ++k) {
      if (TYPE_NAMES[k] == s) {
        st.commands.push_back(uint8_t(CMD_TYPE_FIRST + k));
        st.pos += 8;
        break;
      }
    }
  }
}

// Codes everything after the tag table, starting at `pos`: the recognised
// elements as their commands, the rest as literal inserts. False when a
// predicted run cannot be formed.
bool predict_main_content(std::span<const uint8_t> profile, const TagTable& tags, size_t pos,
                          std::vector<uint8_t>& commands, std::vector<uint8_t>& data) {
  const size_t size = profile.size();
  ContentState st(profile, tags, pos);
  // Bytes from last0 on have not been coded yet; those between last0 and last1 are the literals
  // that must go out before the current step's commands.
  size_t last0 = pos;
  // The loop includes pos == size so that one last pass can flush trailing literals.
  while (st.pos <= size) {
    size_t last1 = st.pos;
    st.commands.clear();
    st.data.clear();
    // Past the end of the current element its type no longer applies, which stops the searches
    // that depend on it until another tag offset is reached.
    if (st.pos > st.tag_start + st.tag_size) st.tag_type.reset();

    if (!predict_element_start(st)) return false;
    if (st.tag_type && (*st.tag_type == kw("mAB ") || *st.tag_type == kw("mBA "))) {
      if (!predict_multi_function(st, last1)) return false;
    }
    if (!predict_gamut_boundary(st)) return false;
    predict_short_element(st);

    const bool produced = !st.step_empty();
    if (produced || st.pos == size) {
      if (last1 > last0) {
        // The insert goes in front of the step's own commands, in both streams, because the
        // decoder rebuilds the profile strictly from front to back.
        commands.push_back(CMD_INSERT);
        push_varint(last1 - last0, commands);
        data.insert(data.end(), profile.begin() + ptrdiff_t(last0), profile.begin() + ptrdiff_t(last1));
      }
      commands.insert(commands.end(), st.commands.begin(), st.commands.end());
      data.insert(data.end(), st.data.begin(), st.data.end());
      last0 = st.pos;
    }
    // A step that coded something has moved pos itself. Otherwise one byte is skipped, and it
    // joins the pending literals because last0 stays where it is.
    if (!produced) st.pos += 1;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> predict_icc_profile(std::span<const uint8_t> profile) {
  const size_t size = profile.size();
  std::vector<uint8_t> result;
  result.reserve(size + 64);
  std::vector<uint8_t> commands;
  std::vector<uint8_t> data;
  data.reserve(size);

  // The residuals must come first in the data, since the decoder rebuilds the header before it
  // looks at the commands.
  push_header_residuals(profile, data);
  // A profile within the header has no commands; the decoder insists on a command length of 0 for
  // such a size.
  if (size <= HEADER_SIZE) {
    push_varint(size, result);
    result.push_back(0);
    result.insert(result.end(), data.begin(), data.end());
    return result;
  }

  TagTable tags;
  const size_t pos = predict_tag_list(profile, commands, data, tags);
  if (!predict_main_content(profile, tags, pos, commands, data)) return std::nullopt;

  push_varint(size, result);
  push_varint(commands.size(), result);
  result.insert(result.end(), commands.begin(), commands.end());
  result.insert(result.end(), data.begin(), data.end());
  return result;
}

std::vector<uint8_t> plain_icc_stream(std::span<const uint8_t> profile) {
  const size_t size = profile.size();
  std::vector<uint8_t> result;
  result.reserve(size + 16);
  push_varint(size, result);
  if (size <= HEADER_SIZE) {
    result.push_back(0);
    push_header_residuals(profile, result);
    return result;
  }
  // The 0 stands for no tag table, so the tag count and table travel inside the single insert. A
  // profile of 1000 bytes gives the commands 0, 1, 232, 6, the last two being 872 as a varint.
  std::vector<uint8_t> commands = {0, CMD_INSERT};
  push_varint(size - HEADER_SIZE, commands);
  push_varint(commands.size(), result);
  result.insert(result.end(), commands.begin(), commands.end());
  push_header_residuals(profile, result);
  result.insert(result.end(), profile.begin() + HEADER_SIZE, profile.end());
  return result;
}

namespace {

// Reads a varint of at most ten bytes below 2^32 at pos of [0, end).
std::optional<uint64_t> read_varint(std::span<const uint8_t> s, size_t& pos, size_t end) {
  uint64_t value = 0;
  for (uint32_t shift = 0; shift < 70; shift += 7) {
    if (pos >= end) return std::nullopt;
    const uint8_t b = s[pos++];
    if (shift < 64) value |= uint64_t(b & 127) << shift;
    if ((b & 128) == 0) {
      // Keeping values below 2^32 means that the decoder's 64-bit sums, such as out.size() + *n,
      // cannot overflow.
      if (value >= (uint64_t(1) << 32)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_icc_stream(std::span<const uint8_t> stream) {
  const size_t end = stream.size();
  size_t pos = 0;
  const std::optional<uint64_t> osize_v = read_varint(stream, pos, end);
  if (!osize_v) return std::nullopt;
  const std::optional<uint64_t> csize_v = read_varint(stream, pos, end);
  if (!csize_v) return std::nullopt;
  const uint64_t osize = *osize_v;
  const uint64_t csize = *csize_v;
  if (csize > end - pos) return std::nullopt;
  // Two cursors run from here: cpos through the commands up to commands_end, and dpos through the
  // data from there to the end. Each read is checked against the end of its own part.
  size_t cpos = pos;
  const size_t commands_end = pos + size_t(csize);
  size_t dpos = commands_end;

  std::vector<uint8_t> out;
  // The declared size is unproven at this point, so the reservation is also bounded by the
  // stream's length: a 100-byte stream reserves at most 1824 bytes, whatever size it declares.
  out.reserve(std::min<uint64_t>(osize, uint64_t(end) * 8 + 1024));

  // Header.
  std::array<uint8_t, HEADER_SIZE> p = initial_header_prediction(osize);
  const size_t header = size_t(std::min<uint64_t>(osize, HEADER_SIZE));
  if (header > end - dpos) return std::nullopt;
  for (size_t i = 0; i < header; ++i) {
    update_header_prediction(out, i, p);
    out.push_back(uint8_t(stream[dpos++] + p[i]));
  }
  if (osize <= HEADER_SIZE) {
    if (csize != 0 || dpos != end) return std::nullopt;
    return out;
  }

  // Tag list.
  const std::optional<uint64_t> numtags_v = read_varint(stream, cpos, commands_end);
  if (!numtags_v) return std::nullopt;
  if (*numtags_v != 0) {
    const uint64_t numtags = *numtags_v - 1;
    if (!push_u32_be_bounded(numtags, out)) return std::nullopt;
    uint64_t prev_offset = HEADER_SIZE + 12 * numtags;
    uint64_t prev_size = 0;
    // A zero code or the end of the commands stops this loop. The tag count does not; it just goes
    // into the output and the first offset prediction.
    for (;;) {
      if (cpos >= commands_end) break;
      const uint8_t command = stream[cpos++];
      const uint8_t code = command & 63;
      if (code == 0) break;
      Keyword tag;
      if (code == TAG_CODE_OTHER) {
        if (end - dpos < 4) return std::nullopt;
        tag = Keyword{stream[dpos], stream[dpos + 1], stream[dpos + 2], stream[dpos + 3]};
        dpos += 4;
      } else if (code == TAG_CODE_TRC_GROUP) {
        tag = kw("rTRC");
      } else if (code == TAG_CODE_XYZ_GROUP) {
        tag = kw("rXYZ");
      } else if (code >= TAG_CODE_FIRST && code < TAG_CODE_FIRST + TAG_NAMES.size()) {
        tag = TAG_NAMES[code - TAG_CODE_FIRST];
      } else {
        return std::nullopt;
      }
      push_keyword(tag, out);
      uint64_t offset = prev_offset + prev_size;
      if (command & TAG_FLAG_OFFSET) {
        const std::optional<uint64_t> v = read_varint(stream, cpos, commands_end);
        if (!v) return std::nullopt;
        offset = *v;
      }
      uint64_t tsize = has_fixed_size_20(tag) ? 20 : prev_size;
      if (command & TAG_FLAG_SIZE) {
        const std::optional<uint64_t> v = read_varint(stream, cpos, commands_end);
        if (!v) return std::nullopt;
        tsize = *v;
      }
      if (!push_u32_be_bounded(offset, out) || !push_u32_be_bounded(tsize, out)) return std::nullopt;
      prev_offset = offset;
      prev_size = tsize;
      // The first member is already written. The other two repeat an offset and size that have
      // passed the 32-bit bound, so these results need no test.
      if (code == TAG_CODE_TRC_GROUP) {
        for (const Keyword& k : {kw("gTRC"), kw("bTRC")}) {
          push_keyword(k, out);
          push_u32_be_bounded(offset, out);
          push_u32_be_bounded(tsize, out);
        }
      }
      if (code == TAG_CODE_XYZ_GROUP) {
        push_keyword(kw("gXYZ"), out);
        // This offset is a new sum and can exceed 32 bits although the first one fitted, so it is
        // tested again, unlike the size.
        if (!push_u32_be_bounded(offset + tsize, out)) return std::nullopt;
        push_u32_be_bounded(tsize, out);
        push_keyword(kw("bXYZ"), out);
        if (!push_u32_be_bounded(offset + 2 * tsize, out)) return std::nullopt;
        push_u32_be_bounded(tsize, out);
      }
      if (out.size() > osize) return std::nullopt;
    }
  }

  // Main content.
  while (cpos < commands_end) {
    const uint8_t command = stream[cpos++];
    if (command == CMD_INSERT || command == CMD_SHUFFLE2 || command == CMD_SHUFFLE4) {
      const std::optional<uint64_t> n = read_varint(stream, cpos, commands_end);
      // Both limits are needed: the data must hold n more bytes, and the output must not grow past
      // the declared size.
      if (!n || *n > end - dpos || out.size() + *n > osize) return std::nullopt;
      std::span<const uint8_t> block = stream.subspan(dpos, size_t(*n));
      dpos += size_t(*n);
      if (command == CMD_INSERT) {
        out.insert(out.end(), block.begin(), block.end());
      } else {
        const std::vector<uint8_t> plain = untranspose_bytes(block, command == CMD_SHUFFLE2 ? 2 : 4);
        out.insert(out.end(), plain.begin(), plain.end());
      }
    } else if (command == CMD_PREDICT) {
      if (cpos >= commands_end) return std::nullopt;
      const uint8_t flags = stream[cpos++];
      // Bits 0 and 1 hold the width minus one, bits 2 and 3 the order, and bit 4 says that a
      // stride follows. A width of 3 and an order of 3 can be written this way but have no meaning
      // here, so they are refused.
      const size_t width = size_t(flags & 3) + 1;
      const uint32_t order = (flags >> 2) & 3;
      if (width == 3 || order == 3) return std::nullopt;
      uint64_t stride = width;
      if (flags & 16) {
        const std::optional<uint64_t> v = read_varint(stream, cpos, commands_end);
        if (!v || *v < width) return std::nullopt;
        stride = *v;
      }
      // The same bound as in emit_predicted_residuals. Without it the look-back of three strides
      // could start before the first output byte.
      if (stride * 4 >= out.size()) return std::nullopt;
      const std::optional<uint64_t> n = read_varint(stream, cpos, commands_end);
      if (!n || *n > end - dpos || out.size() + *n > osize) return std::nullopt;
      std::vector<uint8_t> residuals(stream.begin() + ptrdiff_t(dpos), stream.begin() + ptrdiff_t(dpos + *n));
      dpos += size_t(*n);
      if (width > 1) residuals = untranspose_bytes(residuals, width);
      const size_t start = out.size();
      for (size_t i = 0; i < residuals.size(); ++i) {
        // Each byte is appended before the next is predicted, because the look-back enters the run
        // itself once i reaches the stride. The span over `out` is made anew for each call, so
        // growth of the vector does no harm.
        const uint8_t pred = predict_icc_byte(out, start, i, size_t(stride), width, order);
        out.push_back(uint8_t(pred + residuals[i]));
      }
    } else if (command == CMD_XYZ) {
      if (end - dpos < 12 || out.size() + 20 > osize) return std::nullopt;
      push_keyword(kw("XYZ "), out);
      for (int k = 0; k < 4; ++k) out.push_back(0);
      out.insert(out.end(), stream.begin() + ptrdiff_t(dpos), stream.begin() + ptrdiff_t(dpos + 12));
      dpos += 12;
    } else if (command >= CMD_TYPE_FIRST && command < CMD_TYPE_FIRST + TYPE_NAMES.size()) {
      if (out.size() + 8 > osize) return std::nullopt;
      push_keyword(TYPE_NAMES[command - CMD_TYPE_FIRST], out);
      for (int k = 0; k < 4; ++k) out.push_back(0);
    } else {
      return std::nullopt;
    }
  }
  // Leftover data or a short output also counts as failure, so an accepted stream is used up
  // completely and yields exactly the declared size.
  if (dpos != end || out.size() != osize) return std::nullopt;
  return out;
}

bool verify_icc_stream(std::span<const uint8_t> stream, std::span<const uint8_t> profile) {
  const std::optional<std::vector<uint8_t>> decoded = decode_icc_stream(stream);
  // The sizes are compared first because std::equal takes its length from the decoded bytes alone.
  return decoded && decoded->size() == profile.size() && std::equal(decoded->begin(), decoded->end(), profile.begin());
}

bool icc_commands_in_window(std::span<const uint8_t> stream) {
  size_t pos = 0;
  if (!read_varint(stream, pos, stream.size())) return false;
  const std::optional<uint64_t> csize = read_varint(stream, pos, stream.size());
  // pos has passed both varints here, so the window covers them as well as the commands.
  return csize && *csize <= ICC_COMMANDS_WINDOW && pos + *csize <= ICC_COMMANDS_WINDOW;
}

bool icc_stream_size_accepted(size_t stream_size, uint64_t coded_bits) {
  if (stream_size <= ICC_STREAM_BYTES_FREE) return true;
  // Counts the blocks beyond the first, each of which must be matched by enough coded bits. A
  // stream of exactly twice the free size has one extra block, and one byte more makes it two.
  return (stream_size - 1) / ICC_STREAM_BYTES_FREE <= coded_bits / ICC_BITS_PER_EXTRA_STREAM_BLOCK;
}

// ---------------------------------------------------------------------------
// Entropy coding of the stream

namespace {

// The order of the tests matters: 0, 1 and 255 are taken out before the ranges below 16 and above
// 240 that contain them. The result lies in 0 to 7.
uint8_t byte_kind1(uint8_t b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return 0;
  if ((b >= '0' && b <= '9') || b == '.' || b == ',') return 1;
  if (b == 0) return 2;
  if (b == 1) return 3;
  if (b < 16) return 4;
  if (b == 255) return 6;
  if (b > 240) return 5;
  return 7;
}

// A coarser split into 0 to 4, used for the byte two back, where 0, 1 and 255 get no class of
// their own.
uint8_t byte_kind2(uint8_t b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return 0;
  if ((b >= '0' && b <= '9') || b == '.' || b == ',') return 1;
  if (b < 16) return 2;
  if (b > 240) return 3;
  return 4;
}

// One coded symbol, followed in the bitstream by nbits raw bits. A copy takes two of these: its
// length, in the context of the byte where it starts, and its distance, in ICC_DISTANCE_CONTEXT.
struct IccToken {
  uint32_t bits = 0;
  uint8_t context = 0;
  uint8_t symbol = 0;
  uint8_t nbits = 0;
};

enum class IccCodeKind : uint8_t { Prefix, Ans };

using FixedMap = std::array<uint8_t, 42>;

// Context 0 is in cluster 0, contexts 1 to 40 share `rest`, and the copy distance at 41 gets its
// own choice. MAP_A is thus a single cluster, MAP_B splits off context 0, and MAP_C separates the
// distances too.
constexpr FixedMap make_fixed_map(uint8_t rest, uint8_t distance) {
  FixedMap m{};
  for (size_t i = 1; i < 41; ++i) m[i] = rest;
  m[41] = distance;
  return m;
}
constexpr FixedMap MAP_A = make_fixed_map(0, 0);
constexpr FixedMap MAP_B = make_fixed_map(1, 1);
constexpr FixedMap MAP_C = make_fixed_map(1, 2);

struct IccCandidate {
  IccCodeKind kind = IccCodeKind::Prefix;
  const FixedMap* map = nullptr;  // none: clustered
};

// Besides the bits, a result carries what the next parse needs: the price of each symbol per
// context, and min_symbol, from which copy lengths are numbered.
struct IccCodedStream {
  BitWriter writer;
  IccCostTable costs;
  uint32_t min_symbol = 8;
  HybridUintConfig config;
};

// The pricing part of a coded stream, kept apart because the cheapest clustered code may lose to a
// fixed map and its bits are then dropped.
struct HeldCosts {
  IccCostTable costs;
  uint32_t min_symbol = 8;
  HybridUintConfig config;
};

constexpr std::array<HybridUintConfig, 5> ICC_CONFIGS = {{{4, 2, 0}, {4, 1, 0}, {4, 0, 0}, {5, 2, 0}, {6, 1, 0}}};
// Copy lengths use this configuration whatever the literals and distances use, which is why their
// costs in parse_icc_lz77 are computed with it too.
constexpr HybridUintConfig LENGTH_CONFIG{4, 0, 0};

// Reusable Huffman working nodes of the prefix-code builders.
struct IccCoderScratch {
  std::vector<HuffmanNode> nodes;
};

// A 2-bit selector picks the form: 0 for zero, 1 for 1 to 16, 2 for 17 to 272, and 3 for twelve
// bits followed by groups of eight, each announced by a 1 bit. 5000 is written as selector 3, then
// 904, then 1 and the byte 1, then a closing 0.
void write_u64(uint64_t value, BitWriter& writer) {
  if (value == 0) {
    writer.write_bits(2, 0);
  } else if (value <= 16) {
    writer.write_bits(2, 1);
    writer.write_bits(4, value - 1);
  } else if (value <= 272) {
    writer.write_bits(2, 2);
    writer.write_bits(8, value - 17);
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(12, value & 4095);
    value >>= 12;
    uint32_t shift = 12;
    while (value > 0) {
      writer.write_bits(1, 1);
      // After 60 bits just four of the 64 are left, so the last group is four bits wide and needs
      // no closing bit.
      if (shift == 60) {
        writer.write_bits(4, value & 15);
        return;
      }
      writer.write_bits(8, value & 255);
      value >>= 8;
      shift += 8;
    }
    writer.write_bits(1, 0);
  }
}

std::optional<std::pair<std::vector<IccToken>, uint32_t>> tokenize_icc_stream(std::span<const uint8_t> stream,
                                                                              std::span<const uint8_t> contexts,
                                                                              std::span<const IccMatch> matches,
                                                                              HybridUintConfig config) {
  // min_symbol from the literal bytes.
  uint32_t largest = 0;
  bool any_literal = false;
  {
    size_t m = 0;
    for (size_t i = 0; i < stream.size();) {
      // Relies on matches being sorted by start and not overlapping, as parse_icc_lz77 returns
      // them. Copied bytes are skipped because they produce no literal symbol.
      if (m < matches.size() && matches[m].start == i) {
        i += matches[m].length;
        ++m;
        continue;
      }
      largest = std::max(largest, hybrid_uint_encode(config, stream[i]).token);
      any_literal = true;
      ++i;
    }
  }
  // Copy lengths are numbered above the largest literal symbol, which is how a decoder tells the
  // two apart: with 40 as the largest, a length token of 3 becomes symbol 44. The floor of 8 is
  // there because the header stores min_symbol - 8.
  const uint32_t min_symbol = std::max<uint32_t>(8, any_literal ? largest + 1 : 0);

  std::vector<IccToken> tokens;
  tokens.reserve(stream.size());
  size_t m = 0;
  for (size_t i = 0; i < stream.size();) {
    if (m < matches.size() && matches[m].start == i) {
      const IccMatch& match = matches[m];
      const HybridUintToken len = hybrid_uint_encode_general(LENGTH_CONFIG, uint32_t(match.length - 3));
      const uint32_t len_symbol = len.token + min_symbol;
      const HybridUintToken dist = hybrid_uint_encode(config, uint32_t(match.distance - 1));
      // Histograms and cost rows have 128 entries, so a larger symbol rules out this configuration
      // for these matches, and the caller moves on to the next.
      if (len_symbol >= 128 || dist.token >= 128) return std::nullopt;
      tokens.push_back(IccToken{len.bits, contexts[i], uint8_t(len_symbol), uint8_t(len.nbits)});
      tokens.push_back(IccToken{dist.bits, uint8_t(ICC_DISTANCE_CONTEXT), uint8_t(dist.token), uint8_t(dist.nbits)});
      i += match.length;
      ++m;
      continue;
    }
    const HybridUintToken t = hybrid_uint_encode(config, stream[i]);
    tokens.push_back(IccToken{t.bits, contexts[i], uint8_t(t.token), uint8_t(t.nbits)});
    ++i;
  }
  return std::make_pair(std::move(tokens), min_symbol);
}

std::optional<IccCodedStream> entropy_code_icc_stream(std::span<const IccToken> tokens, bool lz77,
                                                      uint32_t min_symbol, HybridUintConfig config,
                                                      IccCandidate candidate, WorkerScratch& scratch) {
  const size_t num_contexts = lz77 ? 42 : 41;
  std::vector<TokenHistogram> histograms;
  std::vector<uint8_t> context_map(num_contexts, 0);
  if (candidate.map != nullptr) {
    uint8_t largest = 0;
    // Without copies just the first 41 entries are read, and MAP_C then yields the same clusters
    // as MAP_B.
    for (size_t c = 0; c < num_contexts; ++c) {
      context_map[c] = (*candidate.map)[c];
      largest = std::max(largest, context_map[c]);
    }
    histograms.resize(size_t(largest) + 1);
    for (const IccToken& t : tokens) {
      TokenHistogram& h = histograms[context_map[t.context]];
      ++h.counts[t.symbol];
      ++h.total;
    }
    for (const TokenHistogram& h : histograms) {
      // A fixed map that leaves a cluster without tokens is dropped. Without copies, a stream of
      // up to 129 bytes has context 0 alone, so MAP_B and MAP_C end here.
      if (h.total == 0) return std::nullopt;
    }
  } else {
    histograms.resize(num_contexts);
    for (const IccToken& t : tokens) {
      ++histograms[t.context].counts[t.symbol];
      ++histograms[t.context].total;
    }
    if (candidate.kind == IccCodeKind::Ans) {
      const size_t g = cluster_histograms(histograms, num_contexts, context_map, nullptr, true, 128, 2);
      histograms.resize(g);
    } else {
      cluster_histograms_shannon(histograms, context_map, 128, scratch.part<IccCoderScratch>().nodes, nullptr);
    }
  }
  const size_t clusters = histograms.size();

  EntropyCode code;
  code.context_map = context_map;
  code.configs.assign(clusters, config);
  code.num_contexts = num_contexts;
  if (candidate.kind == IccCodeKind::Ans) {
    AnsStreamTables t = build_ans_tables_for_clusters(histograms);
    code.ans.histograms = std::move(t.histograms);
    code.ans.enc_symbols = std::move(t.enc_symbols);
    code.ans.alias_map = std::move(t.alias_map);
    code.use_prefix_code = 0;
  } else {
    code.prefix_codes = build_prefix_codes(histograms, scratch.part<IccCoderScratch>().nodes);
    code.use_prefix_code = 1;
  }
  TROVEX_CHECK(code.ans.enc_symbols.size() == (candidate.kind == IccCodeKind::Ans ? clusters : 0) &&
                   code.prefix_codes.size() == (candidate.kind == IccCodeKind::Prefix ? clusters : 0),
               "one ICC code per cluster");

  IccCodedStream result;
  result.config = config;
  BitWriter& w = result.writer;
  if (lz77) {
    // min_symbol - 8 sits from bit 3 upwards, so a value below 8 would wrap and spoil the other
    // bits.
    w.write_bits(30, (uint64_t(min_symbol - 8) << 3) | 0x400007u);
  } else {
    w.write_bits(1, 0);
  }
  write_entropy_code_header(code.view(), scratch, w);

  if (candidate.kind == IccCodeKind::Ans) {
    std::vector<uint32_t> words(tokens.size(), 0);
    std::vector<uint8_t> has_word(tokens.size(), 0);
    // ANS is last in, first out: pushing from the last token to the first lets a decoder, which
    // starts from the final state, read them forwards. The words come out in reverse, so they are
    // parked per token and written in a second, forward pass.
    uint32_t state = ANS_INITIAL_STATE;
    for (size_t i = tokens.size(); i-- > 0;) {
      const IccToken& t = tokens[i];
      const size_t cluster = context_map[t.context];
      const AnsPushResult r =
          ans_push_symbol(state, code.ans.enc_symbols[cluster][t.symbol], code.ans.alias_map, cluster);
      state = r.state;
      if (r.emits_word) {
        words[i] = r.word;
        has_word[i] = 1;
      }
    }
    w.write_bits(32, state);
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The refill word precedes the token's raw bits, because the decoder refills its state right
      // after it has taken the symbol.
      if (has_word[i]) w.write_bits(16, words[i]);
      if (tokens[i].nbits) w.write_bits(tokens[i].nbits, tokens[i].bits);
    }
  } else {
    for (const IccToken& t : tokens) {
      const PrefixCode& pc = code.prefix_codes[context_map[t.context]];
      // A cluster with one symbol spends no bits on it; just the token's raw bits are written.
      if (!pc.single_symbol) {
        TROVEX_CHECK(pc.depth[t.symbol] != 0, "ICC token has a code in its cluster");
        w.write_bits(pc.depth[t.symbol], pc.bits[t.symbol]);
      }
      if (t.nbits) w.write_bits(t.nbits, t.bits);
    }
  }

  // Cost table.
  std::vector<std::array<float, 128>> cluster_rows(clusters);
  for (size_t c = 0; c < clusters; ++c) {
    std::array<float, 128>& row = cluster_rows[c];
    // Symbols without a code get a high but finite price, so the parser avoids them without ruling
    // them out.
    row.fill(15.0f);
    for (size_t s = 0; s < 128; ++s) {
      if (candidate.kind == IccCodeKind::Ans) {
        const std::vector<AnsEncSymbol>& e = code.ans.enc_symbols[c];
        // The ideal cost in bits for frequencies that sum to 4096: a frequency of 1024 costs 2
        // bits.
        if (s < e.size() && e[s].freq != 0) row[s] = float(std::log2(4096.0 / e[s].freq));
      } else {
        const PrefixCode& pc = code.prefix_codes[c];
        if (pc.single_symbol) {
          if (histograms[c].counts[s] != 0) row[s] = 0.0f;
        } else if (pc.depth[s] != 0) {
          row[s] = float(pc.depth[s]);
        }
      }
    }
  }
  result.costs.rows.resize(num_contexts);
  for (size_t ctx = 0; ctx < num_contexts; ++ctx) result.costs.rows[ctx] = cluster_rows[context_map[ctx]];
  // No distance has been coded in this case, but parse_icc_lz77 requires a 42nd row, so each
  // distance symbol is priced at a flat 6 bits.
  if (!lz77) {
    std::array<float, 128> flat;
    flat.fill(6.0f);
    result.costs.rows.push_back(flat);
    uint32_t largest = 0;
    for (const IccToken& t : tokens) largest = std::max<uint32_t>(largest, t.symbol);
    result.min_symbol = std::max<uint32_t>(8, tokens.empty() ? 0 : largest + 1);
  } else {
    result.min_symbol = min_symbol;
  }
  return result;
}

// Codes every candidate under every configuration of the list, keeps the
// smallest in `best` and returns the cost table of the smallest clustered one.
std::optional<HeldCosts> search_icc_codes(std::span<const uint8_t> stream, std::span<const uint8_t> contexts,
                                          std::span<const IccMatch> matches,
                                          std::span<const HybridUintConfig> configs, bool force_ans,
                                          WorkerScratch& scratch, std::optional<IccCodedStream>& best) {
  std::optional<HeldCosts> held;
  uint64_t held_bits = 0;
  const bool lz77 = !matches.empty();
  for (const HybridUintConfig& config : configs) {
    auto tokenized = tokenize_icc_stream(stream, contexts, matches, config);
    if (!tokenized) continue;
    const std::vector<IccToken>& tokens = tokenized->first;
    const uint32_t min_symbol = tokenized->second;
    std::vector<IccCandidate> candidates = {{IccCodeKind::Prefix, nullptr}};
    // Below 2000 tokens the three fixed maps are tried beside the clustered one.
    const bool small = tokens.size() < 2000;
    if (small) {
      candidates.push_back({IccCodeKind::Prefix, &MAP_A});
      candidates.push_back({IccCodeKind::Prefix, &MAP_B});
      candidates.push_back({IccCodeKind::Prefix, &MAP_C});
    }
    // With force_ans, ANS is tried at any length, and with the fixed maps too when the stream is
    // small. Otherwise it joins from 1000 tokens on, and just in clustered form.
    if (force_ans) {
      candidates.push_back({IccCodeKind::Ans, nullptr});
      if (small) {
        candidates.push_back({IccCodeKind::Ans, &MAP_A});
        candidates.push_back({IccCodeKind::Ans, &MAP_B});
        candidates.push_back({IccCodeKind::Ans, &MAP_C});
      }
    } else if (tokens.size() >= 1000) {
      candidates.push_back({IccCodeKind::Ans, nullptr});
    }
    for (const IccCandidate& candidate : candidates) {
      std::optional<IccCodedStream> coded =
          entropy_code_icc_stream(tokens, lz77, min_symbol, config, candidate, scratch);
      if (!coded) continue;
      const uint64_t bits = coded->writer.total;
      // The costs are copied here because the move into `best` below may take the stream's
      // contents away.
      if (candidate.map == nullptr && (!held || bits < held_bits)) {
        held = HeldCosts{coded->costs, coded->min_symbol, coded->config};
        held_bits = bits;
      }
      // `best` persists across calls and is replaced on a strictly smaller size, so later rounds
      // cannot make the result worse, and a tie keeps the earlier candidate.
      if (!best || bits < best->writer.total) best = std::move(coded);
    }
  }
  return held;
}

}  // namespace

std::vector<uint8_t> icc_stream_contexts(std::span<const uint8_t> stream) {
  std::vector<uint8_t> contexts(stream.size(), 0);
  // The first 129 bytes, which start with the size varint and therefore do not line up with the
  // 128 header bytes, keep context 0.
  for (size_t i = HEADER_SIZE + 1; i < stream.size(); ++i) {
    // The classes 0 to 7 and 0 to 4 combine into 1 to 40, leaving 0 for the bytes before. Two
    // preceding zero bytes give 1 + 2 + 8 * 2 = 19.
    contexts[i] = uint8_t(1 + byte_kind1(stream[i - 1]) + 8 * byte_kind2(stream[i - 2]));
  }
  return contexts;
}

// Streams up to this length are searched without a work budget.
constexpr size_t SEARCH_BUDGET_FREE = 65536;

namespace {

// The count of leading bytes that `a` and `b` share, at most `limit`; eight
// bytes at a time, the first differing byte found from the lowest set bit
// of the difference of two little-endian words.
size_t common_prefix_length(const uint8_t* a, const uint8_t* b, size_t limit) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the word's lowest");
  size_t m = 0;
  while (m + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + m, 8);
    std::memcpy(&y, b + m, 8);
    // The lowest differing bit falls in the first differing byte: bit 19 gives 19 >> 3 = 2, so two
    // more bytes match.
    if (x != y) return m + static_cast<size_t>(std::countr_zero(x ^ y) >> 3);
    m += 8;
  }
  while (m < limit && a[m] == b[m]) ++m;
  return m;
}

}  // namespace

std::vector<IccMatch> parse_icc_lz77(std::span<const uint8_t> stream, std::span<const uint8_t> contexts,
                                     const IccCostTable& costs, uint32_t min_symbol, HybridUintConfig config) {
  const size_t n = stream.size();
  TROVEX_CHECK(costs.rows.size() == 42 && contexts.size() == n, "ICC cost table has 42 rows and one context per byte");
  constexpr float INF = std::numeric_limits<float>::infinity();
  constexpr uint32_t NONE = 0xFFFFFFFFu;

  // Copy-length costs.
  auto length_cost = [&](size_t ctx, size_t length) -> float {
    const HybridUintToken t = hybrid_uint_encode_general(LENGTH_CONFIG, uint32_t(length - 3));
    const uint64_t symbol = uint64_t(t.token) + min_symbol;
    // Such a length has no symbol. The infinite price keeps it off the path, so
    // tokenize_icc_stream is not handed a length it must refuse under this configuration.
    if (symbol > 127) return INF;
    return float(t.nbits) + costs.rows[ctx][symbol];
  };
  // Lengths up to 64 are priced in advance because the inner loop tries each of them for many
  // candidates. Lengths below 3 are infinite, since the coded value is the length minus 3.
  std::vector<std::array<float, 65>> length_costs(ICC_BYTE_CONTEXTS);
  for (size_t c = 0; c < ICC_BYTE_CONTEXTS; ++c) {
    length_costs[c][0] = length_costs[c][1] = length_costs[c][2] = INF;
    for (size_t len = 3; len <= 64; ++len) length_costs[c][len] = length_cost(c, len);
  }
  auto distance_cost = [&](size_t d) -> float {
    const HybridUintToken t = hybrid_uint_encode(config, uint32_t(d - 1));
    if (t.token > 127) return INF;
    return float(t.nbits) + costs.rows[ICC_DISTANCE_CONTEXT][t.token];
  };

  // The hash table gets the first power of two above n, within 256 to 32768 slots: 1000 bytes give
  // 10 bits.
  size_t bits = 0;
  while ((size_t(1) << bits) <= n) ++bits;
  bits = std::clamp<size_t>(bits, 8, 15);
  // head holds the latest position for each hash and chain links a position to the previous one
  // with the same hash, so a walk goes from near to far.
  std::vector<uint32_t> head(size_t(1) << bits, NONE);
  std::vector<uint32_t> chain(n, NONE);
  // A shortest path over stream positions: cost[i] is the lowest estimated price found for the
  // first i bytes, and choice[i] is the last step there as length and distance, {1, 0} for a
  // literal. Steps lead forward, so cost[i] is final when the loop reaches i.
  std::vector<float> cost(n + 1, INF);
  cost[0] = 0.0f;
  std::vector<std::pair<uint32_t, uint32_t>> choice(n + 1, {0, 0});
  const size_t candidate_limit = n <= 65536 ? 64 : 32;
  size_t skip_until = 0;
  // The search of a longer stream has a budget of work (chain candidates
  // visited plus bytes compared) that grows linearly with the stream; once
  // it is spent, each position tries only its most recent candidate.
  const uint64_t budget = n <= SEARCH_BUDGET_FREE ? std::numeric_limits<uint64_t>::max()
                                                  : SEARCH_BUDGET_FREE * 64 + uint64_t(n - SEARCH_BUDGET_FREE) * 16;
  // For n = 100000 the budget is 65536 * 64 + 34464 * 16 = 4745728.
  uint64_t work = 0;

  for (size_t i = 0; i < n; ++i) {
    const HybridUintToken lit = hybrid_uint_encode(config, stream[i]);
    TROVEX_CHECK(lit.token < 128, "ICC literal symbol below 128");
    const float literal = cost[i] + float(lit.nbits) + costs.rows[contexts[i]][lit.token];
    if (literal < cost[i + 1]) {
      cost[i + 1] = literal;
      choice[i + 1] = {1, 0};
    }
    // The hash needs three bytes, the shortest copy; the last two positions can still be reached
    // and left by literals.
    if (i + 3 > n) continue;
    const uint32_t key = uint32_t(stream[i]) | (uint32_t(stream[i + 1]) << 8) | (uint32_t(stream[i + 2]) << 16);
    // The multiplication wraps at 32 bits and the top bits select the slot. Different triples may
    // share one, which is harmless because candidates are compared byte by byte.
    const uint32_t h = uint32_t(key * 0x9E3779B1u) >> (32 - bits);
    if (i >= skip_until) {
      const size_t max_len = std::min(n - i, ICC_LZ77_MAX_LENGTH);
      size_t best = 2;
      uint32_t cand = head[h];
      size_t examined = 0;
      const size_t ctx = contexts[i];
      const size_t limit = work < budget ? candidate_limit : 1;
      while (cand != NONE) {
        const size_t d = i - cand;
        // Candidates get older along the chain, so once one is too far away the rest are as well.
        if (d > ICC_LZ77_MAX_DISTANCE) break;
        // A candidate can beat `best` just when it also matches at that offset, so one byte
        // rejects most others cheaply. The bound on max_len comes first and keeps the read inside
        // the stream.
        if (best < max_len && stream[cand + best] == stream[i + best]) {
          // The two ranges may overlap: at distance 1, a long match stands for a run of one
          // repeated byte.
          const size_t m = common_prefix_length(&stream[cand], &stream[i], max_len);
          work += m;
          if (m > best) {
            const float base = cost[i] + distance_cost(d);
            const size_t top = std::min<size_t>(m, 64);
            // Each new length up to 64 is offered, so the path may end a copy early; lengths up to
            // `best` were offered by a nearer candidate. Above 64 just the full match length is
            // offered, which bounds the work per candidate.
            for (size_t len = best + 1; len <= top; ++len) {
              const float c = base + length_costs[ctx][len];
              if (c < cost[i + len]) {
                cost[i + len] = c;
                choice[i + len] = {uint32_t(len), uint32_t(d)};
              }
            }
            if (m > 64) {
              const float c = base + length_cost(ctx, m);
              if (c < cost[i + m]) {
                cost[i + m] = c;
                choice[i + m] = {uint32_t(m), uint32_t(d)};
              }
            }
            if (m > 255 || m == max_len) {
              best = m;
              break;
            }
            best = m;
          }
        }
        cand = chain[cand];
        ++work;
        if (++examined >= limit) break;
      }
      // Inside a match this long no further search is made, which keeps long runs from costing a
      // full search at each byte. The positions still get their literal step and are still entered
      // in the chains.
      if (best >= 256) skip_until = i + best;
    }
    // Entering i after its own search means a candidate is always older than i, so the distance is
    // at least 1 and d - 1 cannot wrap.
    chain[i] = head[h];
    head[h] = uint32_t(i);
  }

  std::vector<IccMatch> matches;
  // Walks the chosen steps back from the end. Literal steps have distance 0 and leave no entry,
  // and the list is reversed afterwards because tokenize_icc_stream expects rising starts.
  for (size_t p = n; p > 0;) {
    const auto [len, d] = choice[p];
    TROVEX_CHECK(len != 0 && len <= p, "every parsed position has a choice");
    p -= len;
    if (d != 0) matches.push_back(IccMatch{p, len, d});
  }
  std::reverse(matches.begin(), matches.end());
  return matches;
}

void write_icc_stream(std::span<const uint8_t> stream, WorkerScratch& scratch, BitWriter& out) {
  write_u64(stream.size(), out);
  const std::vector<uint8_t> contexts = icc_stream_contexts(stream);

  // Rank the configurations by their clustered prefix-code size.
  std::vector<std::pair<uint64_t, HybridUintConfig>> ranked;
  for (const HybridUintConfig& config : ICC_CONFIGS) {
    auto tokenized = tokenize_icc_stream(stream, contexts, {}, config);
    if (!tokenized) continue;
    std::optional<IccCodedStream> coded = entropy_code_icc_stream(
        tokenized->first, false, tokenized->second, config, IccCandidate{IccCodeKind::Prefix, nullptr}, scratch);
    if (coded) ranked.emplace_back(coded->writer.total, config);
  }
  TROVEX_CHECK(!ranked.empty(), "the default config always tokenizes");
  // The sort is stable, so configurations of equal size keep their order in ICC_CONFIGS and the
  // output stays deterministic.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HybridUintConfig> configs;
  for (size_t k = 0; k < std::min<size_t>(2, ranked.size()); ++k) configs.push_back(ranked[k].second);

  std::optional<IccCodedStream> best;
  const HybridUintConfig first[1] = {configs[0]};
  // The first search has no copies and uses the top configuration alone. It sets the size that
  // later rounds have to beat and supplies the prices for the first parse.
  std::optional<HeldCosts> table = search_icc_codes(stream, contexts, {}, first, true, scratch, best);
  if (table) {
    for (size_t r = 0; r < ICC_BYTE_CONTEXTS; ++r) {
      // No copy has been coded yet, so the length symbols still have the 15-bit default. A guess
      // of 5 bits lets the first parse choose copies at all where they would pay off.
      for (size_t s = table->min_symbol; s < 128; ++s) table->costs.rows[r][s] = 5.0f;
    }
  }

  if (stream.size() > 3 && table) {
    // Each round parses with the prices of the last accepted code and codes the result, which
    // gives better prices for the next. It stops after four rounds, when no copy is found, or when
    // the size does not shrink.
    for (int pass = 0; pass < 4; ++pass) {
      const std::vector<IccMatch> matches =
          parse_icc_lz77(stream, contexts, table->costs, table->min_symbol, table->config);
      if (matches.empty()) break;
      const uint64_t before = best ? best->writer.total : std::numeric_limits<uint64_t>::max();
      std::optional<HeldCosts> next = search_icc_codes(stream, contexts, matches, configs, false, scratch, best);
      if (next && best && best->writer.total < before) {
        table = std::move(next);
        // After the first successful round just the configuration that produced the new prices is
        // kept, so tokens and prices agree in the rounds that follow.
        configs.assign(1, table->config);
      } else {
        break;
      }
    }
  }

  TROVEX_CHECK(best.has_value(), "the default config always tokenizes");
  if (!icc_stream_size_accepted(stream.size(), best->writer.total)) {
    // The stream is too long for so few bits (long runs of one byte code in
    // next to nothing). One prefix-coded cluster without copies spends at
    // least a bit on every byte: a stream longer than the free size holds a
    // zero and a byte of 128 or more, so the code has two symbols.
    auto tokenized = tokenize_icc_stream(stream, contexts, {}, configs[0]);
    TROVEX_CHECK(tokenized.has_value(), "a stream without copies always tokenizes");
    best = entropy_code_icc_stream(tokenized->first, false, tokenized->second, configs[0],
                                   IccCandidate{IccCodeKind::Prefix, &MAP_A}, scratch);
    TROVEX_CHECK(best.has_value() && icc_stream_size_accepted(stream.size(), best->writer.total),
                 "one prefix-coded cluster gives every ICC stream byte at least one bit");
  }
  append_bits(out, best->writer);
}

void encode_icc_profile(std::span<const uint8_t> profile, WorkerScratch& scratch, BitWriter& out) {
  TROVEX_CHECK(!profile.empty(), "ICC profile must be non-empty");
  std::vector<uint8_t> stream;
  // Profiles of 2^30 bytes or more skip prediction and take the plain form directly.
  if (profile.size() > (size_t(1) << 30) - 1) {
    stream = plain_icc_stream(profile);
  } else {
    std::optional<std::vector<uint8_t>> predicted = predict_icc_profile(profile);
    // The tests run from cheap to costly: the window test reads two varints, while the
    // verification decodes the whole stream. Because of it, a predicted stream is used just when
    // it reproduces the profile byte for byte.
    if (predicted && icc_commands_in_window(*predicted) && verify_icc_stream(*predicted, profile)) {
      stream = std::move(*predicted);
    } else {
      stream = plain_icc_stream(profile);
    }
  }
  write_icc_stream(stream, scratch, out);
}

}  // namespace trovex
