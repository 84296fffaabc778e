// A test-side decoder of entropy-coded streams, written from the JPEG XL
// format and independent of the encoder's writers: LZ77 parameters, context
// maps (simple and entropy-coded, with move-to-front), prefix codes (simple
// codes and the code-length code), ANS distributions (simple, flat and full
// encodings) with the decoder's alias table, hybrid-integer tokens and LZ77
// copies. Malformed input raises std::runtime_error.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace entropy_reader {

// Decoding runs in two stages over one shared BitReader, whose position is the sole record of
// progress, so calls must follow the order of the stream. read_code consumes a header: LZ77
// parameters, context map, coder choice, integer configs, then one prefix code or ANS distribution
// per cluster. A TokenDecoder built on that Code and the same reader then turns each context into
// a cluster, a token and finally a value. A context map can itself be a token stream, so
// read_context_map and read_code call each other. Errors found on the way are thrown from here.
[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error("entropy reader: " + what); }

class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The first bit read becomes the lowest bit of the result, so bits 1, 0, 1 give 5. A width of 0
  // gives 0 and consumes nothing, even at the very end of the stream; callers rely on this for
  // empty fields. n must not exceed 64.
  uint64_t read(uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint64_t(read_bit()) << i;
    return v;
  }
  uint32_t read_bit() {
    if (pos_ >= bytes_.size() * 8) fail("read past the end of the stream");
    const uint32_t b = (bytes_[pos_ >> 3] >> (pos_ & 7)) & 1u;
    ++pos_;
    return b;
  }
  uint64_t position() const { return pos_; }
  uint64_t size_bits() const { return bytes_.size() * 8; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Covers 0 to 255: a 0 bit means 0, otherwise a 3-bit n is followed by n more bits on top of 1 <<
// n. With n = 3 and extra bits 5 the result is 8 + 5 = 13.
inline uint32_t read_u8(BitReader& br) {
  if (br.read_bit() == 0) return 0;
  const uint32_t n = uint32_t(br.read(3));
  return (1u << n) + uint32_t(br.read(n));
}

// Counts the powers of two not above x: 7 needs 3 bits and 8 needs 4. For x = 0 the loop does not
// run, so the field takes no bits at all.
inline uint32_t ceil_log2_plus1(uint32_t x) {  // bits of a field holding 0..x
  uint32_t b = 0;
  while ((1u << b) <= x) ++b;
  return b;
}

// How a token stands for an integer. Tokens below 1 << split_exponent are the value itself; larger
// ones carry the msb bits after the leading one and the lowest lsb bits, with the bits between
// read raw. decode_uint subtracts on the basis that msb + lsb does not exceed split_exponent,
// which read_config enforces.
struct Config {
  uint32_t split_exponent = 4, msb = 2, lsb = 0;
};

// Each field's width depends on the value before it, so the checks in between also keep the next
// width's subtraction from wrapping.
inline Config read_config(BitReader& br, uint32_t log_alpha) {
  Config c;
  c.split_exponent = uint32_t(br.read(ceil_log2_plus1(log_alpha)));
  if (c.split_exponent > log_alpha) fail("split exponent above log alphabet size");
  if (c.split_exponent != log_alpha) {
    c.msb = uint32_t(br.read(ceil_log2_plus1(c.split_exponent)));
    if (c.msb > c.split_exponent) fail("msb_in_token above split exponent");
    c.lsb = uint32_t(br.read(ceil_log2_plus1(c.split_exponent - c.msb)));
    if (c.msb + c.lsb > c.split_exponent) fail("msb + lsb above split exponent");
  } else {
    // No token below 1 << log_alpha can reach the split here, so the stream carries neither field.
    // The struct's default msb of 2 has to be cleared.
    c.msb = c.lsb = 0;
  }
  return c;
}

// With split_exponent 4, msb 2 and lsb 0, token 18 gives n = 2 + ((18 - 16) >> 2) = 2 raw bits.
// Its low two bits, 2, under the restored leading one make high = 6, so raw bits 1 yield 6 * 4 + 1
// = 25.
inline uint32_t decode_uint(const Config& c, uint32_t token, BitReader& br) {
  const uint32_t split = 1u << c.split_exponent;
  if (token < split) return token;
  const uint32_t n = c.split_exponent - (c.msb + c.lsb) + ((token - split) >> (c.msb + c.lsb));
  // Bounding n here keeps the 64-bit shifts below from losing bits, so the later check against 32
  // bits sees the true value.
  if (n >= 32) fail("hybrid integer too large");
  const uint32_t low = token & ((1u << c.lsb) - 1);
  token >>= c.lsb;
  const uint64_t bits = br.read(n);
  const uint64_t high = (uint64_t(1) << c.msb) | (token & ((1u << c.msb) - 1));
  const uint64_t v = (((high << n) | bits) << c.lsb) | low;
  if (v > 0xFFFFFFFFull) fail("hybrid integer above 32 bits");
  return uint32_t(v);
}

// ---------------------------------------------------------------------------
// Prefix codes (canonical, read first bit = most significant code bit)

struct PrefixDecoder {
  bool single = true;  // alphabet of one symbol, or one used symbol: 0 bits
  uint32_t single_symbol = 0;
  std::vector<uint8_t> lengths;
  // count, first_code and offset are indexed by code length: how many symbols have it, its first
  // code word, and where its symbols start in sorted.
  uint32_t count[16] = {};
  uint32_t first_code[16] = {};
  uint32_t offset[16] = {};
  std::vector<uint32_t> sorted;

  // Expects a fresh object, since count is added to and not cleared. Length 0 marks an unused
  // symbol. Lengths {1, 2, 2} give first_code 0 for length 1 and (0 + 1) << 1 = 2 for length 2, so
  // the code words are 0, 10 and 11. Completeness is not checked here; read_prefix_code does that
  // for codes whose lengths come from the stream.
  void build(const std::vector<uint8_t>& lens) {
    lengths = lens;
    uint32_t used = 0;
    for (size_t s = 0; s < lens.size(); ++s) {
      if (lens[s] > 15) fail("code length above 15");
      if (lens[s]) {
        ++count[lens[s]];
        ++used;
        single_symbol = uint32_t(s);
      }
    }
    single = used <= 1;
    if (single) return;
    uint32_t code = 0, off = 0;
    for (uint32_t l = 1; l <= 15; ++l) {
      first_code[l] = code;
      offset[l] = off;
      off += count[l];
      code = (code + count[l]) << 1;
    }
    sorted.resize(off);
    uint32_t fill[16];
    std::copy(offset, offset + 16, fill);
    // Sorting by length and then by symbol number is what makes the code canonical; another order
    // among equal lengths would swap their code words.
    for (uint32_t l = 1; l <= 15; ++l) {
      for (size_t s = 0; s < lens.size(); ++s) {
        if (lens[s] == l) sorted[fill[l]++] = uint32_t(s);
      }
    }
  }

  uint32_t read(BitReader& br) const {
    if (single) return single_symbol;
    uint32_t code = 0;
    for (uint32_t l = 1; l <= 15; ++l) {
      code = (code << 1) | br.read_bit();
      // Code words of length l form one consecutive range, so a single unsigned comparison
      // decides. With lengths {1, 2, 2}, a first bit 1 gives 1 - 0, not below 1, and a following 0
      // gives 2 - 2 = 0, the first symbol of length 2.
      if (code - first_code[l] < count[l]) return sorted[offset[l] + code - first_code[l]];
    }
    fail("invalid prefix code word");
  }
};

// Needs an alphabet of at least two symbols; read_code handles size 1 without calling this. The
// first two bits select the simple form when they are 1, and otherwise say how many leading
// entries of the code-length order are left out.
inline PrefixDecoder read_prefix_code(BitReader& br, uint32_t alphabet_size) {
  PrefixDecoder d;
  std::vector<uint8_t> lengths(alphabet_size, 0);
  const uint32_t hskip = uint32_t(br.read(2));
  if (hskip == 1) {  // simple code
    const uint32_t nsym = uint32_t(br.read(2)) + 1;
    const uint32_t max_bits = ceil_log2_plus1(alphabet_size - 1);
    uint32_t symbols[4];
    for (uint32_t i = 0; i < nsym; ++i) {
      symbols[i] = uint32_t(br.read(max_bits));
      if (symbols[i] >= alphabet_size) fail("simple code symbol beyond the alphabet");
      for (uint32_t j = 0; j < i; ++j) {
        if (symbols[j] == symbols[i]) fail("simple code repeats a symbol");
      }
    }
    static const uint8_t shapes[5][4] = {{0}, {1, 1}, {1, 2, 2}, {2, 2, 2, 2}, {1, 2, 3, 3}};
    uint32_t shape = nsym - 1;
    if (nsym == 4 && br.read(1)) shape = 4;
    // Set directly, because build would see all lengths as zero and leave single_symbol at 0
    // whatever symbol was read.
    if (nsym == 1) {
      d.single = true;
      d.single_symbol = symbols[0];
      d.lengths = lengths;
      return d;
    }
    // Stream order decides which symbol gets which length; among equal lengths build goes by
    // symbol number.
    for (uint32_t i = 0; i < nsym; ++i) lengths[symbols[i]] = shapes[shape][i];
    d.build(lengths);
    return d;
  }
  // Complex code: the code-length code first.
  static const uint8_t order[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> cl_lengths(18, 0);
  // Room left in the code-length code, in units of 1/32: length v uses 32 >> v. Lengths 1, 2 and 2
  // use 16 + 8 + 8 and fill it, which ends the loop with the remaining entries left at 0.
  int space = 32, num_codes = 0;
  for (uint32_t i = hskip; i < 18; ++i) {
    // Fixed code, bits as read: 00->0, 0111->1 (read 1,1,1,0), 011->2, 10->3, 01->4, 1111->5.
    uint32_t v;
    const uint32_t b0 = br.read_bit(), b1 = br.read_bit();
    if (b0 == 0 && b1 == 0) v = 0;
    else if (b0 == 0 && b1 == 1) v = 3;
    else if (b0 == 1 && b1 == 0) v = 4;
    else {
      const uint32_t b2 = br.read_bit();
      if (b2 == 0) v = 2;
      else v = br.read_bit() ? 5 : 1;
    }
    cl_lengths[order[i]] = uint8_t(v);
    if (v != 0) {
      space -= 32 >> v;
      ++num_codes;
      if (space <= 0) break;
    }
  }
  // A lone code length is allowed although it leaves room, because build then makes it cost no
  // bits. An overfull code has negative space and fails too.
  if (!(num_codes == 1 || space == 0)) fail("code-length code is incomplete");
  PrefixDecoder cl;
  cl.build(cl_lengths);
  // prev_len starts at 8, so a repeat code 16 that comes before the first nonzero length repeats
  // 8.
  uint32_t symbol = 0, prev_len = 8, repeat = 0, repeat_len = 0;
  // The same accounting in units of 2^-15. Once it reaches zero the code is full, and the symbols
  // not yet reached keep length 0.
  int32_t sym_space = 32768;
  while (symbol < alphabet_size && sym_space > 0) {
    const uint32_t code_len = cl.read(br);
    if (code_len < 16) {
      repeat = 0;
      lengths[symbol++] = uint8_t(code_len);
      if (code_len != 0) {
        // Zero lengths do not update this, so code 16 repeats the last nonzero length.
        prev_len = code_len;
        sym_space -= 32768 >> code_len;
      }
    } else {
      const uint32_t extra_bits = code_len == 16 ? 2 : 3;
      const uint32_t new_len = code_len == 16 ? prev_len : 0;
      // Switching between repeating zeros and repeating a nonzero length starts a new run instead
      // of extending the old one.
      if (repeat_len != new_len) {
        repeat = 0;
        repeat_len = new_len;
      }
      const uint32_t old_repeat = repeat;
      // Consecutive repeat codes build one longer count, and just the growth is written out. Code
      // 17 with extra bits 2 gives 5 zeros; another with extra bits 1 makes the count (5 - 2) * 8
      // + 1 + 3 = 28, so 23 more follow.
      if (repeat > 0) {
        repeat -= 2;
        repeat <<= extra_bits;
      }
      repeat += uint32_t(br.read(extra_bits)) + 3;
      const uint32_t delta = repeat - old_repeat;
      if (symbol + delta > alphabet_size) fail("code length repeat beyond the alphabet");
      for (uint32_t i = 0; i < delta; ++i) lengths[symbol++] = uint8_t(repeat_len);
      if (repeat_len != 0) sym_space -= int32_t(delta << (15 - repeat_len));
    }
  }
  // Rejects overfull codes as well as incomplete ones. One nonzero length cannot fill the space,
  // so a one-symbol code has to use the simple form.
  if (sym_space != 0) fail("prefix code is not complete");
  d.build(lengths);
  return d;
}

// ---------------------------------------------------------------------------
// ANS distributions

constexpr uint32_t ANS_LOG_TAB = 12;
constexpr uint32_t ANS_TAB = 1u << ANS_LOG_TAB;

// One symbol distribution over 4096 slots, with its alias table. The slots are split into one
// bucket per symbol; in bucket i, positions below cutoff[i] belong to symbol i and the rest to
// right[i], with offset[i] added to the position.
struct AnsDist {
  std::vector<uint32_t> counts;  // 1 << log_alpha entries
  std::vector<uint32_t> cutoff, right, offset;
  uint32_t log_bucket = 5;
};

// Matches the bits read so far against patterns of that length: symbol 6, length 3 and pattern 4,
// is read as 0, 0, 1. Result 13 is not a log count but the mark of a run.
inline uint32_t read_log_count(BitReader& br) {
  // The fixed log-count code: lengths and bit patterns (least significant
  // bit read first) of the symbols 0..13.
  static const uint8_t len[14] = {5, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 6, 7, 7};
  static const uint8_t pat[14] = {17, 11, 15, 3, 9, 7, 4, 2, 5, 6, 0, 33, 1, 65};
  uint32_t v = 0;
  for (uint32_t n = 1; n <= 7; ++n) {
    v |= br.read_bit() << (n - 1);
    for (uint32_t s = 0; s < 14; ++s) {
      if (len[s] == n && pat[s] == v) return s;
    }
  }
  fail("invalid log-count code word");
}

// Needs 1 << log_alpha counts that sum to 4096. Buckets short of slots are topped up from symbols
// that have too many.
inline void build_alias(AnsDist& d, uint32_t log_alpha) {
  const uint32_t table_size = 1u << log_alpha;
  d.log_bucket = ANS_LOG_TAB - log_alpha;
  const uint32_t entry = 1u << d.log_bucket;
  d.cutoff.assign(table_size, 0);
  d.right.assign(table_size, 0);
  d.offset.assign(table_size, 0);
  for (uint32_t s = 0; s < table_size; ++s) {
    // One symbol owns every slot. A cutoff of 0 sends each position to it, and i * entry + pos is
    // the slot itself, so decoding it leaves the ANS state unchanged and reads no bits.
    if (d.counts[s] == ANS_TAB) {
      for (uint32_t i = 0; i < table_size; ++i) {
        d.cutoff[i] = 0;
        d.right[i] = s;
        d.offset[i] = i * entry;
      }
      return;
    }
  }
  std::vector<uint32_t> under, over;
  for (uint32_t i = 0; i < table_size; ++i) {
    d.cutoff[i] = d.counts[i];
    if (d.cutoff[i] > entry) over.push_back(i);
    else if (d.cutoff[i] < entry) under.push_back(i);
  }
  while (!over.empty()) {
    if (under.empty()) fail("alias table cannot be built");
    // Taking both from the back is part of the table's definition: another pairing would give
    // symbols other slots and decode the same stream differently.
    const uint32_t o = over.back(), u = under.back();
    const uint32_t by = entry - d.cutoff[u];
    d.cutoff[o] -= by;
    d.right[u] = o;
    // The slots given away are the top ones of o. With 128 slots per bucket, counts 100 for u and
    // 300 for o: 28 move, cutoff[o] becomes 272, and u's positions 100 to 127 stand for o's slots
    // 272 to 299.
    d.offset[u] = d.cutoff[o];
    under.pop_back();
    if (d.cutoff[o] < entry) {
      over.pop_back();
      under.push_back(o);
    } else if (d.cutoff[o] == entry) {
      over.pop_back();
    }
  }
  for (uint32_t i = 0; i < table_size; ++i) {
    if (d.cutoff[i] == entry) {
      d.right[i] = i;
      d.offset[i] = 0;
      d.cutoff[i] = 0;
    } else {
      // Subtracted ahead of time so that read_symbol can add the whole position. The result may
      // wrap below zero; adding a position at or above the cutoff wraps it back.
      d.offset[i] -= d.cutoff[i];
    }
  }
}

inline AnsDist read_ans_distribution(BitReader& br, uint32_t log_alpha) {
  const uint32_t table_size = 1u << log_alpha;
  AnsDist d;
  d.counts.assign(table_size, 0);
  if (br.read_bit()) {  // simple: one or two symbols
    const uint32_t nsym = uint32_t(br.read(1)) + 1;
    uint32_t s[2];
    for (uint32_t i = 0; i < nsym; ++i) {
      s[i] = read_u8(br);
      if (s[i] >= table_size) fail("simple distribution symbol beyond the alphabet");
    }
    if (nsym == 1) {
      d.counts[s[0]] = ANS_TAB;
    } else {
      if (s[0] == s[1]) fail("simple distribution repeats a symbol");
      // Twelve bits hold at most 4095, so the second symbol gets at least one slot.
      d.counts[s[0]] = uint32_t(br.read(ANS_LOG_TAB));
      d.counts[s[1]] = ANS_TAB - d.counts[s[0]];
    }
  } else if (br.read_bit()) {  // flat
    const uint32_t n = read_u8(br) + 1;
    if (n > table_size) fail("flat distribution beyond the alphabet");
    // The remainder goes to the first symbols: n = 3 gives 1366, 1365, 1365.
    for (uint32_t i = 0; i < n; ++i) d.counts[i] = ANS_TAB / n + (i < ANS_TAB % n ? 1 : 0);
  } else {
    uint32_t log = 0;
    while (log < 3 && br.read_bit()) ++log;
    // Up to three 1 bits set the width, and the value has an implied leading one: width 3 with
    // bits 5 gives (5 | 8) - 1 = 12.
    const uint32_t shift = (uint32_t(br.read(log)) | (1u << log)) - 1;
    if (shift > ANS_LOG_TAB + 1) fail("distribution shift out of range");
    const uint32_t length = read_u8(br) + 3;
    if (length > table_size) fail("distribution longer than the alphabet");
    std::vector<uint32_t> logcounts(length, 0), same(length, 0);
    int omit_log = -1, omit_pos = -1;
    for (uint32_t i = 0; i < length; ++i) {
      logcounts[i] = read_log_count(br);
      if (logcounts[i] == ANS_LOG_TAB + 1) {
        const uint32_t rle = read_u8(br);
        // A run covers rle + 4 positions counting this one. same holds one more than that so that
        // 0 can mean no run, and the loop's own increment completes the skip.
        same[i] = rle + 5;
        i += rle + 3;
        continue;
      }
      // The strict comparison picks the first of the largest log counts. That symbol's count is
      // not stored but follows from the others.
      if (int(logcounts[i]) > omit_log) {
        omit_log = int(logcounts[i]);
        omit_pos = int(i);
      }
    }
    if (omit_pos < 0) fail("distribution without an omitted symbol");
    // A run copies the count before it, and the omitted count is not known until the second pass
    // has ended.
    if (uint32_t(omit_pos) + 1 < length && logcounts[omit_pos + 1] == ANS_LOG_TAB + 1) {
      fail("run right after the omitted symbol");
    }
    int total = 0;
    uint32_t prev = 0, numsame = 0;
    // The extra bits of all counts follow the whole list of log counts, hence a second pass. A run
    // at position 0 repeats zero.
    for (uint32_t i = 0; i < length; ++i) {
      if (same[i]) {
        numsame = same[i] - 1;
        prev = i > 0 ? d.counts[i - 1] : 0;
      }
      if (numsame > 0) {
        d.counts[i] = prev;
        --numsame;
      } else {
        const uint32_t code = logcounts[i];
        if (int(i) == omit_pos || code == 0) continue;
        if (code == 1) {
          d.counts[i] = 1;
        } else {
          const int lc = int(code) - 1;
          // A smaller shift keeps fewer of the bits below the leading one. For code 8 and shift 5,
          // lc is 7 and bitcount is min(7, 5 - 2) = 3, so bits 5 give 128 + (5 << 4) = 208.
          const int bitcount = std::max(0, std::min(lc, int(shift) - int((ANS_LOG_TAB - lc) >> 1)));
          d.counts[i] = (1u << lc) + (uint32_t(br.read(uint32_t(bitcount))) << (lc - bitcount));
        }
      }
      total += int(d.counts[i]);
    }
    if (total >= int(ANS_TAB)) fail("distribution leaves nothing for the omitted symbol");
    d.counts[omit_pos] = ANS_TAB - uint32_t(total);
  }
  build_alias(d, log_alpha);
  return d;
}

// ---------------------------------------------------------------------------
// Entropy codes

struct Lz77 {
  bool enabled = false;
  // When LZ77 is on, tokens from min_symbol up start a copy; the excess over min_symbol, decoded
  // with length_config, is added to min_length.
  uint32_t min_symbol = 224, min_length = 3;
  Config length_config{0, 0, 0};
};

// Each row holds a number of extra bits and a base: {8, 9} covers 9 to 264.
inline uint32_t read_u32(BitReader& br, const uint32_t dist[4][2]) {
  const uint32_t sel = uint32_t(br.read(2));
  return dist[sel][1] + uint32_t(br.read(dist[sel][0]));
}

inline Lz77 read_lz77(BitReader& br) {
  Lz77 p;
  p.enabled = br.read_bit() != 0;
  if (!p.enabled) return p;
  static const uint32_t min_symbol[4][2] = {{0, 224}, {0, 512}, {0, 4096}, {15, 8}};
  static const uint32_t min_length[4][2] = {{0, 3}, {0, 4}, {2, 5}, {8, 9}};
  p.min_symbol = read_u32(br, min_symbol);
  p.min_length = read_u32(br, min_length);
  // Uses a fixed 8, as the code's own log_alpha comes later in the stream.
  p.length_config = read_config(br, 8);
  return p;
}

struct Code {
  Lz77 lz77;
  std::vector<uint8_t> context_map;  // per context, the LZ77 distance context included
  size_t num_clusters = 1;
  bool use_prefix = false;
  uint32_t log_alpha = 15;
  std::vector<Config> configs;
  std::vector<PrefixDecoder> prefix;
  std::vector<AnsDist> ans;
};

std::vector<uint8_t> read_context_map(BitReader& br, size_t num_contexts);

// Reads LZ77 parameters (when `with_lz77`) and the code header for
// `num_contexts` contexts.
inline Code read_code(BitReader& br, size_t num_contexts, bool with_lz77 = true, bool disallow_lz77 = false) {
  Code c;
  if (with_lz77) c.lz77 = read_lz77(br);
  if (c.lz77.enabled && disallow_lz77) fail("LZ77 where the format forbids it");
  // The added context is the last one and serves copy distances.
  if (c.lz77.enabled) ++num_contexts;
  if (num_contexts > 1) {
    c.context_map = read_context_map(br, num_contexts);
  } else {
    c.context_map.assign(num_contexts, 0);
  }
  uint32_t max_entry = 0;
  for (uint8_t v : c.context_map) max_entry = std::max<uint32_t>(max_entry, v);
  c.num_clusters = max_entry + 1;
  // Cluster numbers must run from 0 to the largest without gaps, since a config and a code are
  // read for each.
  std::vector<bool> named(c.num_clusters, false);
  for (uint8_t v : c.context_map) named[v] = true;
  for (bool b : named) {
    if (!b) fail("context map skips a cluster");
  }
  c.use_prefix = br.read_bit() != 0;
  c.log_alpha = c.use_prefix ? 15 : 5 + uint32_t(br.read(2));
  for (size_t i = 0; i < c.num_clusters; ++i) c.configs.push_back(read_config(br, c.log_alpha));
  if (c.use_prefix) {
    // All alphabet sizes come before the first prefix code, so they are collected first. Size 1 is
    // the default; n = 3 with bits 2 gives 1 + 8 + 2 = 11.
    std::vector<uint32_t> sizes(c.num_clusters, 1);
    for (size_t i = 0; i < c.num_clusters; ++i) {
      if (br.read_bit()) {
        const uint32_t n = uint32_t(br.read(4));
        sizes[i] = 1 + (1u << n) + uint32_t(br.read(n));
      }
    }
    for (size_t i = 0; i < c.num_clusters; ++i) {
      if (sizes[i] == 1) {
        c.prefix.emplace_back();  // one symbol, 0 bits
      } else {
        c.prefix.push_back(read_prefix_code(br, sizes[i]));
      }
    }
  } else {
    for (size_t i = 0; i < c.num_clusters; ++i) c.ans.push_back(read_ans_distribution(br, c.log_alpha));
  }
  return c;
}

// Reads tokens of one stream: the ANS state at construction (ANS codes),
// then one value per read(context), with LZ77 copies.
class TokenDecoder {
 public:
  // Keeps references, so the code and the reader must outlive this object. Construct it when the
  // reader stands at the start of the token stream, because an ANS state is consumed at once.
  TokenDecoder(const Code& code, BitReader& br) : code_(code), br_(br) {
    if (!code.use_prefix) state_ = uint32_t(br.read(32));
    window_.assign(1u << 20, 0);
  }

  uint32_t read(uint32_t context) {
    // During a copy no bits are read and the context is ignored. Writing each value back lets a
    // copy overlap itself: distance 1 repeats the last value.
    if (copies_left_ > 0) {
      const uint32_t v = window_[copy_pos_++ & MASK];
      --copies_left_;
      window_[decoded_++ & MASK] = v;
      return v;
    }
    const size_t num_data_contexts = code_.context_map.size() - (code_.lz77.enabled ? 1 : 0);
    if (context >= num_data_contexts) fail("token context beyond the code");
    const uint32_t cluster = code_.context_map[context];
    const uint32_t token = read_symbol(cluster);
    if (code_.lz77.enabled && token >= code_.lz77.min_symbol) {
      copies_left_ = decode_uint(code_.lz77.length_config, token - code_.lz77.min_symbol, br_) + code_.lz77.min_length;
      const uint32_t dist_cluster = code_.context_map.back();
      const uint32_t dist_token = read_symbol(dist_cluster);
      uint64_t distance = uint64_t(decode_uint(code_.configs[dist_cluster], dist_token, br_)) + 1;
      // Tested before the cap to the window size, so a distance beyond the first value fails
      // however large it is. The addition above is done in 64 bits so that the largest coded
      // distance cannot wrap to 0.
      if (distance > decoded_) fail("LZ77 copy before the first value");
      distance = std::min<uint64_t>(distance, MASK + 1);
      copy_pos_ = decoded_ - distance;
      return read(context);
    }
    const uint32_t v = decode_uint(code_.configs[cluster], token, br_);
    window_[decoded_++ & MASK] = v;
    return v;
  }

  // ANS codes end in the initial state.
  bool final_state_ok() const { return code_.use_prefix || state_ == 0x130000; }

 private:
  static constexpr uint64_t MASK = (1u << 20) - 1;

  uint32_t read_symbol(uint32_t cluster) {
    if (code_.use_prefix) return code_.prefix[cluster].read(br_);
    const AnsDist& d = code_.ans[cluster];
    const uint32_t slot = state_ & (ANS_TAB - 1);
    const uint32_t bucket = slot >> d.log_bucket;
    const uint32_t pos = slot & ((1u << d.log_bucket) - 1);
    uint32_t symbol, off;
    if (pos < d.cutoff[bucket]) {
      symbol = bucket;
      off = pos;
    } else {
      symbol = d.right[bucket];
      off = d.offset[bucket] + pos;
    }
    // Undoes one encoding step. From state 0x130000, state >> 12 is 304; a count of 1024 gives
    // 311296 or more and needs no refill, while a count of 1 gives 304 and takes in 16 bits. A
    // state of at least 65536 leaves at least 16 here, so one refill is enough.
    state_ = d.counts[symbol] * (state_ >> ANS_LOG_TAB) + off;
    if (state_ < (1u << 16)) state_ = (state_ << 16) | uint32_t(br_.read(16));
    return symbol;
  }

  const Code& code_;
  BitReader& br_;
  uint32_t state_ = 0;
  std::vector<uint32_t> window_;
  // Both are running totals of values, masked just when the window is accessed, which lets
  // distance be compared with everything decoded so far.
  uint64_t decoded_ = 0, copy_pos_ = 0;
  uint32_t copies_left_ = 0;
};

inline std::vector<uint8_t> read_context_map(BitReader& br, size_t num_contexts) {
  std::vector<uint8_t> map(num_contexts, 0);
  if (br.read_bit()) {  // simple
    // Entries of 0 to 3 bits name up to 8 clusters; with 0 bits all contexts share cluster 0.
    const uint32_t bits = uint32_t(br.read(2));
    for (size_t i = 0; i < num_contexts; ++i) map[i] = uint8_t(br.read(bits));
    return map;
  }
  const bool mtf = br.read_bit() != 0;
  // Recursion ends because a nested code has one data context. If it uses LZ77 it needs a map for
  // two contexts, and the code nested in that one is refused LZ77, so it needs no map.
  const Code nested = read_code(br, 1, true, num_contexts <= 2);
  TokenDecoder dec(nested, br);
  for (size_t i = 0; i < num_contexts; ++i) {
    const uint32_t v = dec.read(0);
    if (v > 255) fail("context-map entry above 255");
    map[i] = uint8_t(v);
  }
  if (!dec.final_state_ok()) fail("context-map stream does not end in the initial ANS state");
  if (mtf) {
    uint8_t list[256];
    for (int i = 0; i < 256; ++i) list[i] = uint8_t(i);
    // Each entry is a position in a list whose last used value moves to the front: positions 2, 0,
    // 1 decode to clusters 2, 2, 0.
    for (size_t i = 0; i < num_contexts; ++i) {
      const uint8_t index = map[i];
      const uint8_t value = list[index];
      map[i] = value;
      for (int j = index; j > 0; --j) list[j] = list[j - 1];
      list[0] = value;
    }
  }
  return map;
}

}  // namespace entropy_reader
