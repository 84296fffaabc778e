// MA tree learning: the sample set that the collectors fill, the leaf cost
// and split search over a node's samples, and best-first growth of a tree.
//
// A sample carries its 24 context properties, its residual token under each
// of the 14 predictors and (optionally) its own value. The learner prices a
// node as a leaf with its cheapest predictor, searches every property for the
// split value whose two sides are cheapest, and grows the tree by always
// splitting the leaf that saves the most bits. The tree it returns depends
// neither on the thread count nor on scheduling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "lossless/predictor/predictors.h"
#include "ma_tree.h"
#include "ma_tree_model.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

using PropertyRow = std::array<int32_t, NUM_MA_PROPS>;
using TokenRow = std::array<uint8_t, NUM_MA_PREDS>;

// Six properties are the absolute value of another one: 4 = |6|, 5 = |7|,
// and for each reference channel |R| and |R - g| (16 = |17|, 18 = |19|,
// 20 = |21|, 22 = |23|). Narrow, short, compact and compact short rows store
// only the signed one of each pair and give its absolute value when the other
// is read.
inline constexpr uint32_t kAbsoluteProperties =
    (1u << 4) | (1u << 5) | (1u << 16) | (1u << 18) | (1u << 20) | (1u << 22);
inline constexpr bool absolute_property(uint32_t p) { return ((kAbsoluteProperties >> p) & 1u) != 0; }

// The properties a narrow row stores, in the order it stores them: all but
// the six absolute values.
inline constexpr size_t NUM_NARROW_STORED_PROPS = 18;
inline constexpr std::array<uint8_t, NUM_NARROW_STORED_PROPS> kNarrowStoredProperty = {
    0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 19, 21, 23};
// The stored column that gives each property (the signed one's for an
// absolute value).
inline constexpr std::array<uint8_t, NUM_MA_PROPS> kNarrowPropertyColumn = {
    0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 15, 15, 16, 16, 17, 17};

// The property row of a narrow set, whose every property value fits 16 bits
// and whose absolute-value properties are those of their signed partners:
// 36 bytes where a full row takes 96. The learner reads both alike.
using NarrowPropertyRow = std::array<int16_t, NUM_NARROW_STORED_PROPS>;

// The property row of a narrow set whose rows have no reference channel:
// properties 16-23 are 0 in every row and are not stored, so a row holds
// properties 0-15 (less 4 and 5, as in a narrow row): the first 14 columns
// of a narrow row. The learner reads it as a narrow row whose last eight
// properties are 0 (it never splits on a property that has one value).
inline constexpr size_t NUM_SHORT_MA_PROPS = 16;
inline constexpr size_t NUM_SHORT_STORED_PROPS = 14;
using ShortPropertyRow = std::array<int16_t, NUM_SHORT_STORED_PROPS>;

// The property rows of a set whose values do not all fit 16 bits: the
// columns of a narrow row (72 bytes) or of a short row (56 bytes) at 32 bits,
// read as those are. A row is kept so when each absolute-value property is
// that of its signed partner and no value is the least 32-bit one.
using CompactPropertyRow = std::array<int32_t, NUM_NARROW_STORED_PROPS>;
using CompactShortPropertyRow = std::array<int32_t, NUM_SHORT_STORED_PROPS>;

// The property rows of a narrow or short set whose every property value
// lies in [-2048, 2047] (as 8-bit samples' do): the same columns at 12 bits
// each (BITS 12), two columns in three bytes, the row padded to whole 32-bit
// words (28 bytes a narrow row, 24 a short one: rows of a size that is a
// multiple of 4 are moved faster than tighter ones). The learner reads them
// as the 16-bit rows, column by column.
//
// Wide packed rows (BITS 20) hold the columns of a compact or compact short
// set whose every property value lies in [-2^19, 2^19 - 1] (as 16-bit
// samples' do: their differences and gradients take 17 to 19 bits, the
// weighted predictor's error up to 20), two columns in five bytes: 48 bytes
// a row where a compact row takes 72, 36 where a compact short one takes 56.
// The learner reads them as the 32-bit rows.
inline constexpr int32_t kPackedPropertyMin = -2048;
inline constexpr int32_t kPackedPropertyMax = 2047;
inline constexpr int32_t kWidePackedPropertyMin = -(1 << 19);
inline constexpr int32_t kWidePackedPropertyMax = (1 << 19) - 1;
template <size_t N, unsigned BITS = 12>
struct PackedPropertyRow {
  static_assert(BITS == 12 || BITS == 20, "columns of 12 or 20 bits");
  static_assert(N % 2 == 0, "columns are written by pairs");
  using value_type = std::conditional_t<BITS == 12, int16_t, int32_t>;
  // The word a column is read from: 16 bits for 12-bit columns, 32 for 20.
  using word_type = std::conditional_t<BITS == 12, uint16_t, uint32_t>;
  static constexpr unsigned kBits = BITS;
  static constexpr unsigned kWordBits = 8 * sizeof(word_type);
  static constexpr size_t kBytes = 4 * ((BITS * N + 31) / 32);
  std::array<uint8_t, kBytes> bytes;

  // Column c starts at bit BITS c: the low BITS bits of the word at byte
  // BITS c / 8 for an even c, the BITS bits above its low 4 for an odd one.
  static constexpr size_t column_byte(size_t c) { return (BITS * c) >> 3; }
  static constexpr unsigned column_shift(size_t c) {
    return kWordBits - BITS - static_cast<unsigned>((BITS * c) & 7u);
  }
  static constexpr unsigned kEvenShift = column_shift(0);
  static constexpr unsigned kOddShift = column_shift(1);
  static_assert(column_byte(N - 1) + sizeof(word_type) <= kBytes, "every column's word lies inside the row");
  // The column whose word starts `byte` bytes into a row, shifted up by
  // `shift` (column_byte and column_shift of the column).
  static value_type decode(const uint8_t* byte, unsigned shift) {
    word_type w;
    std::memcpy(&w, byte, sizeof(w));
    using Signed = std::make_signed_t<word_type>;
    return static_cast<value_type>(static_cast<Signed>(static_cast<word_type>(w << shift)) >> (kWordBits - BITS));
  }
  value_type operator[](size_t c) const { return decode(bytes.data() + column_byte(c), column_shift(c)); }
};
using PackedNarrowPropertyRow = PackedPropertyRow<NUM_NARROW_STORED_PROPS>;
using PackedShortPropertyRow = PackedPropertyRow<NUM_SHORT_STORED_PROPS>;
using WidePackedNarrowPropertyRow = PackedPropertyRow<NUM_NARROW_STORED_PROPS, 20>;
using WidePackedShortPropertyRow = PackedPropertyRow<NUM_SHORT_STORED_PROPS, 20>;
static_assert(sizeof(PackedNarrowPropertyRow) == 28 && sizeof(PackedShortPropertyRow) == 24);
static_assert(sizeof(WidePackedNarrowPropertyRow) == 48 && sizeof(WidePackedShortPropertyRow) == 36);

}  // namespace trovex

template <size_t N, unsigned BITS>
struct std::tuple_size<trovex::PackedPropertyRow<N, BITS>> : std::integral_constant<size_t, N> {};

namespace trovex {

template <class P>
inline constexpr bool is_packed_row = false;
template <size_t N, unsigned BITS>
inline constexpr bool is_packed_row<PackedPropertyRow<N, BITS>> = true;

// Whether sets with property rows of type P keep their tokens packed: those
// of 12-bit packed rows (the residuals of samples whose properties fit 12
// bits are small); wide packed rows keep full token rows.
template <class P>
inline constexpr bool has_packed_tokens = false;
template <size_t N>
inline constexpr bool has_packed_tokens<PackedPropertyRow<N, 12>> = true;

// The properties that rows of type P give: 16 for rows of a short row's
// columns, else all.
template <class P>
inline constexpr size_t row_property_count =
    std::tuple_size_v<P> == NUM_SHORT_STORED_PROPS ? NUM_SHORT_MA_PROPS : NUM_MA_PROPS;

// Where rows of type P keep property p (below row_property_count<P>): the
// column read, and whether its absolute value is the property.
struct PropertyColumn {
  uint32_t column = 0;
  bool absolute = false;
};
template <class P>
constexpr PropertyColumn property_column(uint32_t p) {
  if constexpr (std::tuple_size_v<P> == NUM_MA_PROPS) {
    return {p, false};
  } else {
    return {kNarrowPropertyColumn[p], absolute_property(p)};
  }
}

namespace detail {
// The absolute value of v as 32 bits (exact for every v but INT32_MIN).
inline uint32_t absolute_bits(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }
}  // namespace detail

// Property p of a row (0 for a property that short rows do not store).
template <class P>
inline int32_t row_property(const P& row, uint32_t p) {
  if (p >= row_property_count<P>) return 0;
  const PropertyColumn c = property_column<P>(p);
  const int32_t v = row[c.column];
  return c.absolute ? static_cast<int32_t>(detail::absolute_bits(v)) : v;
}

namespace detail {

// True when each absolute-value property among the first `props` (16 or 24)
// is that of its signed partner. Exact for rows without INT32_MIN, the only
// ones kept narrow or compact.
inline bool absolute_pairs_hold(const PropertyRow& in, size_t props) {
  // 0 or 1 per pair, combined without branches.
  auto holds = [&in](size_t a, size_t s) {
    return static_cast<unsigned>(static_cast<uint32_t>(in[a]) == absolute_bits(in[s]));
  };
  unsigned hold = holds(4, 6) & holds(5, 7);
  if (props > NUM_SHORT_MA_PROPS) hold &= holds(16, 17) & holds(18, 19) & holds(20, 21) & holds(22, 23);
  return hold != 0;
}

// The stored columns of a row narrowed to `columns` values (18 or 14).
inline void store_narrow_columns(const PropertyRow& in, int16_t* out, size_t columns) {
  std::array<int16_t, NUM_MA_PROPS> all;
  for (size_t p = 0; p < NUM_MA_PROPS; ++p) all[p] = static_cast<int16_t>(in[p]);  // a few vector operations
  static_assert(kNarrowStoredProperty[3] == 3 && kNarrowStoredProperty[4] == 6 && kNarrowStoredProperty[13] == 15);
  std::memcpy(out, all.data(), 4 * sizeof(int16_t));            // properties 0-3
  std::memcpy(out + 4, all.data() + 6, 10 * sizeof(int16_t));   // 6-15
  if (columns > NUM_SHORT_STORED_PROPS) {
    for (size_t c = NUM_SHORT_STORED_PROPS; c < NUM_NARROW_STORED_PROPS; ++c) out[c] = all[kNarrowStoredProperty[c]];
  }
}

// The stored columns of a row kept at 32 bits, `columns` values (18 or 14).
inline void store_compact_columns(const PropertyRow& in, int32_t* out, size_t columns) {
  std::memcpy(out, in.data(), 4 * sizeof(int32_t));           // properties 0-3
  std::memcpy(out + 4, in.data() + 6, 10 * sizeof(int32_t));  // 6-15
  if (columns > NUM_SHORT_STORED_PROPS) {
    for (size_t c = NUM_SHORT_STORED_PROPS; c < NUM_NARROW_STORED_PROPS; ++c) out[c] = in[kNarrowStoredProperty[c]];
  }
}

// The m values at `in`, whose least is lo and greatest hi, sorted and without
// repeats into `out`: the step the split plans take their candidates from.
void sorted_distinct_values(const int32_t* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out);
void sorted_distinct_values(const int16_t* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out);
}  // namespace detail

// Writes the row narrowed into `out`; false when a value does not fit (that
// value is then truncated) or an absolute-value property is not that of its
// signed partner (then lost).
inline bool narrow_property_row(const PropertyRow& in, NarrowPropertyRow& out) {
  // Plain loops of their own, so that each becomes a few vector operations.
  int32_t lo = in[0];
  int32_t hi = in[0];
  for (size_t p = 1; p < NUM_MA_PROPS; ++p) {
    lo = in[p] < lo ? in[p] : lo;
    hi = in[p] > hi ? in[p] : hi;
  }
  detail::store_narrow_columns(in, out.data(), NUM_NARROW_STORED_PROPS);
  return lo >= INT16_MIN && hi <= INT16_MAX && detail::absolute_pairs_hold(in, NUM_MA_PROPS);
}

// Writes the row's first 16 properties narrowed into `out`; false when one
// of them does not fit 16 bits, property 4 or 5 is not the absolute value of
// 6 or 7, or one of properties 16-23 is not 0.
inline bool short_property_row(const PropertyRow& in, ShortPropertyRow& out) {
  int32_t lo = in[0];
  int32_t hi = in[0];
  for (size_t p = 1; p < NUM_SHORT_MA_PROPS; ++p) {
    lo = in[p] < lo ? in[p] : lo;
    hi = in[p] > hi ? in[p] : hi;
  }
  int32_t rest = 0;
  for (size_t p = NUM_SHORT_MA_PROPS; p < NUM_MA_PROPS; ++p) rest |= in[p];
  detail::store_narrow_columns(in, out.data(), NUM_SHORT_STORED_PROPS);
  return lo >= INT16_MIN && hi <= INT16_MAX && rest == 0 && detail::absolute_pairs_hold(in, NUM_SHORT_MA_PROPS);
}

// Writes the row's stored columns into `out` at 32 bits; false when an
// absolute-value property is not that of its signed partner (then lost) or a
// value is INT32_MIN (whose absolute value 32 bits do not hold).
inline bool compact_property_row(const PropertyRow& in, CompactPropertyRow& out) {
  int32_t lo = in[0];
  for (size_t p = 1; p < NUM_MA_PROPS; ++p) lo = in[p] < lo ? in[p] : lo;
  detail::store_compact_columns(in, out.data(), NUM_NARROW_STORED_PROPS);
  return lo != INT32_MIN && detail::absolute_pairs_hold(in, NUM_MA_PROPS);
}

// The same for the first 16 properties; false also when one of properties
// 16-23 is not 0.
inline bool compact_short_property_row(const PropertyRow& in, CompactShortPropertyRow& out) {
  int32_t lo = in[0];
  for (size_t p = 1; p < NUM_SHORT_MA_PROPS; ++p) lo = in[p] < lo ? in[p] : lo;
  int32_t rest = 0;
  for (size_t p = NUM_SHORT_MA_PROPS; p < NUM_MA_PROPS; ++p) rest |= in[p];
  detail::store_compact_columns(in, out.data(), NUM_SHORT_STORED_PROPS);
  return lo != INT32_MIN && rest == 0 && detail::absolute_pairs_hold(in, NUM_SHORT_MA_PROPS);
}

// Writes the row packed into `out` (a narrow row's columns, or with N = 14 a
// short row's); false when one of the properties that the row gives lies
// outside [-2048, 2047] (wide packed rows: [-2^19, 2^19 - 1]; the value is
// then truncated), an absolute-value property is not that of its signed
// partner, or (short rows) one of properties 16-23 is not 0.
template <size_t N, unsigned BITS>
[[gnu::always_inline]] inline bool packed_property_row(const PropertyRow& in, PackedPropertyRow<N, BITS>& out) {
  using Row = PackedPropertyRow<N, BITS>;
  constexpr size_t props = N == NUM_NARROW_STORED_PROPS ? NUM_MA_PROPS : NUM_SHORT_MA_PROPS;
  int32_t lo = in[0];
  int32_t hi = in[0];
  for (size_t p = 1; p < props; ++p) {
    lo = in[p] < lo ? in[p] : lo;
    hi = in[p] > hi ? in[p] : hi;
  }
  int32_t rest = 0;
  for (size_t p = props; p < NUM_MA_PROPS; ++p) rest |= in[p];
  uint8_t* at = out.bytes.data();
  if constexpr (BITS == 12) {
    std::array<int16_t, N> columns;
    detail::store_narrow_columns(in, columns.data(), N);
    // Two columns in three bytes: the first's low 12 bits, then the second's
    // (written four bytes at a time, the fourth rewritten by the next pair;
    // the padding holds the last pair's fourth and zeros).
    static_assert(Row::kBytes >= 3 * N / 2 + 1);
    std::memset(out.bytes.data() + 3 * N / 2, 0, Row::kBytes - 3 * N / 2);
    for (size_t c = 0; c < N; c += 2, at += 3) {
      const uint32_t pair = (static_cast<uint32_t>(columns[c]) & 0x0fffu) |
                            ((static_cast<uint32_t>(columns[c + 1]) & 0x0fffu) << 12);
      std::memcpy(at, &pair, sizeof(pair));
    }
  } else {
    std::array<int32_t, N> columns;
    detail::store_compact_columns(in, columns.data(), N);
    // Two columns in five bytes: the first's low 20 bits, then the second's
    // (written eight bytes at a time, the last three rewritten by the next
    // pair; the last pair's five bytes on their own, the padding zeros).
    static_assert(Row::kBytes >= 5 * N / 2);
    std::memset(out.bytes.data() + 5 * N / 2, 0, Row::kBytes - 5 * N / 2);
    for (size_t c = 0; c < N; c += 2, at += 5) {
      const uint64_t pair = (static_cast<uint64_t>(static_cast<uint32_t>(columns[c]) & 0xfffffu)) |
                            (static_cast<uint64_t>(static_cast<uint32_t>(columns[c + 1]) & 0xfffffu) << 20);
      std::memcpy(at, &pair, c + 2 < N ? sizeof(pair) : 5);
    }
  }
  constexpr int32_t kMin = BITS == 12 ? kPackedPropertyMin : kWidePackedPropertyMin;
  constexpr int32_t kMax = BITS == 12 ? kPackedPropertyMax : kWidePackedPropertyMax;
  return lo >= kMin && hi <= kMax && rest == 0 && detail::absolute_pairs_hold(in, props);
}

// Token of a zigzag residual code z: z itself below 16, else
// 16 + 4 (n - 4) + the two bits below the leading one (n = floor(log2 z)),
// capped at 255. A token t >= 16 stands for (t >> 2) - 2 raw bits.
inline uint32_t residual_token(uint32_t z) {
  if (z < 16) return z;
  const uint32_t n = 31u - static_cast<uint32_t>(__builtin_clz(z));
  const uint32_t t = 4 * n + ((z - (1u << n)) >> (n - 2));
  return t > 255 ? 255 : t;
}

inline uint32_t residual_token_raw_bits(uint32_t token) { return token >= 16 ? (token >> 2) - 2 : 0; }

// The token rows of a packed or packed short set: the 14 tokens at 6 bits
// each, token p at bits 6p to 6p + 5 of the row read as one little-endian
// number, 11 bytes where a TokenRow takes 14. Every token of such a set is at
// most kPackedTokenMax (the residuals of samples whose properties fit 12 bits
// are small); a set with a larger one is collected again with narrow rows.
inline constexpr uint32_t kPackedTokenMax = 63;

namespace detail {
// The eight bytes of x (each below 64) as eight 6-bit fields, byte i at bit
// 6i: pairs, then fours, then all eight joined, a few operations for all.
inline uint64_t gather_6bit_fields(uint64_t x) {
  x = (x & 0x003F003F003F003Full) | ((x & 0x3F003F003F003F00ull) >> 2);
  x = (x & 0x00000FFF00000FFFull) | ((x & 0x0FFF00000FFF0000ull) >> 4);
  return (x & 0xFFFFFFull) | ((x & 0x00FFFFFF00000000ull) >> 8);
}
}  // namespace detail

struct PackedTokenRow {
  std::array<uint8_t, 11> bytes;

  // The token whose 6 bits start `shift` bits into the two bytes from `at`
  // (token p: at = 6p / 8, shift = 6p % 8).
  static uint8_t field(const uint8_t* at, unsigned shift) {
    uint16_t w;
    std::memcpy(&w, at, sizeof(w));
    return static_cast<uint8_t>((w >> shift) & kPackedTokenMax);
  }
  uint8_t operator[](size_t p) const { return field(bytes.data() + ((6 * p) >> 3), (6 * p) & 7); }
  // Sets token p to t (at most kPackedTokenMax).
  void set(size_t p, uint32_t t) {
    uint16_t w;
    uint8_t* at = bytes.data() + ((6 * p) >> 3);
    std::memcpy(&w, at, sizeof(w));
    const unsigned shift = (6 * p) & 7;
    w = static_cast<uint16_t>((w & ~(kPackedTokenMax << shift)) | (t << shift));
    std::memcpy(at, &w, sizeof(w));
  }
  // The row as two words: bits 0-63 (tokens 0-9 and the low 4 bits of token
  // 10) and bits 56-87 (the 4 bytes from byte 7 on).
  [[gnu::always_inline]] void words(uint64_t& lo, uint32_t& hi) const {
    std::memcpy(&lo, bytes.data(), sizeof(lo));
    std::memcpy(&hi, bytes.data() + 7, sizeof(hi));
  }
  // Calls f(p, token p) for each of the 14 tokens in turn, read from the two
  // words held in registers.
  template <class F>
  [[gnu::always_inline]] void for_each(F&& f) const {
    uint64_t lo;
    uint32_t hi;
    words(lo, hi);
    for (uint32_t p = 0; p < 10; ++p) f(p, static_cast<uint32_t>((lo >> (6 * p)) & kPackedTokenMax));
    for (uint32_t p = 10; p < NUM_MA_PREDS; ++p) f(p, (hi >> (6 * p - 56)) & kPackedTokenMax);
  }
  // All 14 tokens.
  TokenRow unpacked() const {
    TokenRow out;
    for_each([&](uint32_t p, uint32_t t) { out[p] = static_cast<uint8_t>(t); });
    return out;
  }
};
static_assert(sizeof(PackedTokenRow) == 11 && NUM_MA_PREDS == 14);

// Writes the tokens packed into `out`; false when one of them is above
// kPackedTokenMax (then truncated).
inline bool packed_token_row(const TokenRow& in, PackedTokenRow& out) {
  uint64_t first;  // tokens 0-7
  uint64_t last;   // tokens 6-13, shifted down to 8-13
  std::memcpy(&first, in.data(), sizeof(first));
  std::memcpy(&last, in.data() + NUM_MA_PREDS - 8, sizeof(last));
  last >>= 16;
  constexpr uint64_t kHigh = 0xC0C0C0C0C0C0C0C0ull;
  const bool fits = ((first | last) & kHigh) == 0;
  const uint64_t a = detail::gather_6bit_fields(first & ~kHigh);  // 48 bits
  const uint64_t b = detail::gather_6bit_fields(last & ~kHigh);   // 36 bits
  const uint64_t lo = a | (b << 48);
  const uint32_t hi = static_cast<uint32_t>(b >> 16);  // bits 64-83
  std::memcpy(out.bytes.data(), &lo, sizeof(lo));
  const std::array<uint8_t, 3> tail = {static_cast<uint8_t>(hi), static_cast<uint8_t>(hi >> 8),
                                       static_cast<uint8_t>(hi >> 16)};
  std::memcpy(out.bytes.data() + 8, tail.data(), tail.size());
  return fits;
}

// Sets token p of a row of either kind.
inline void set_row_token(TokenRow& row, size_t p, uint32_t t) { row[p] = static_cast<uint8_t>(t); }
inline void set_row_token(PackedTokenRow& row, size_t p, uint32_t t) { row.set(p, t); }

// The token rows that sets with property rows of type P keep.
template <class P>
using token_row_t = std::conditional_t<has_packed_tokens<P>, PackedTokenRow, TokenRow>;

// The samples of one learning. A set keeps its property rows full
// (`properties`), narrow (`narrow_properties`), short (`short_properties`),
// compact (`compact_properties`), compact short
// (`compact_short_properties`), packed (`packed_properties`), packed short
// (`packed_short_properties`), wide packed (`wide_packed_properties`) or
// wide packed short (`wide_packed_short_properties`), the others empty; the
// property rows and the token rows (`packed_tokens` for packed and packed
// short rows, else `tokens`; the other empty) always have the same length;
// `values` has that length too or is empty.
struct TreeSampleSet {
  std::vector<PropertyRow> properties;
  std::vector<NarrowPropertyRow> narrow_properties;
  std::vector<TokenRow> tokens;
  std::vector<int32_t> values;
  std::vector<ShortPropertyRow> short_properties;
  std::vector<CompactPropertyRow> compact_properties;
  std::vector<CompactShortPropertyRow> compact_short_properties;
  std::vector<PackedNarrowPropertyRow> packed_properties;
  std::vector<PackedShortPropertyRow> packed_short_properties;
  std::vector<PackedTokenRow> packed_tokens;
  std::vector<WidePackedNarrowPropertyRow> wide_packed_properties;
  std::vector<WidePackedShortPropertyRow> wide_packed_short_properties;

  bool narrow() const { return !narrow_properties.empty(); }
  bool short_rows() const { return !short_properties.empty(); }
  bool compact() const { return !compact_properties.empty(); }
  bool compact_short() const { return !compact_short_properties.empty(); }
  bool packed() const { return !packed_properties.empty(); }
  bool packed_short() const { return !packed_short_properties.empty(); }
  bool wide_packed() const { return !wide_packed_properties.empty(); }
  bool wide_packed_short() const { return !wide_packed_short_properties.empty(); }
  size_t size() const {
    return narrow()              ? narrow_properties.size()
           : short_rows()        ? short_properties.size()
           : compact()           ? compact_properties.size()
           : compact_short()     ? compact_short_properties.size()
           : packed()            ? packed_properties.size()
           : packed_short()      ? packed_short_properties.size()
           : wide_packed()       ? wide_packed_properties.size()
           : wide_packed_short() ? wide_packed_short_properties.size()
                                 : properties.size();
  }
};

// Calls f with the property rows that the set keeps (a vector of the set,
// const when the set is) and returns what it returns.
template <class Set, class F>
decltype(auto) with_property_rows(Set& s, F&& f) {
  if (s.narrow()) return f(s.narrow_properties);
  if (s.short_rows()) return f(s.short_properties);
  if (s.compact()) return f(s.compact_properties);
  if (s.compact_short()) return f(s.compact_short_properties);
  if (s.packed()) return f(s.packed_properties);
  if (s.packed_short()) return f(s.packed_short_properties);
  if (s.wide_packed()) return f(s.wide_packed_properties);
  if (s.wide_packed_short()) return f(s.wide_packed_short_properties);
  return f(s.properties);
}

// The token rows that a set with property rows of type P keeps.
template <class P, class Set>
auto& token_rows_of(Set& s) {
  if constexpr (has_packed_tokens<P>) {
    return s.packed_tokens;
  } else {
    return s.tokens;
  }
}

// Token of predictor p in row r, from whichever token rows the set keeps.
inline uint32_t sample_token(const TreeSampleSet& s, size_t r, uint32_t p) {
  return s.packed_tokens.empty() ? s.tokens[r][p] : s.packed_tokens[r][p];
}

// Property p of row r, from whichever rows the set keeps.
inline int32_t sample_property(const TreeSampleSet& s, size_t r, uint32_t p) {
  if (s.narrow()) return row_property(s.narrow_properties[r], p);
  if (s.short_rows()) return row_property(s.short_properties[r], p);
  if (s.compact()) return row_property(s.compact_properties[r], p);
  if (s.compact_short()) return row_property(s.compact_short_properties[r], p);
  if (s.packed()) return row_property(s.packed_properties[r], p);
  if (s.packed_short()) return row_property(s.packed_short_properties[r], p);
  if (s.wide_packed()) return row_property(s.wide_packed_properties[r], p);
  if (s.wide_packed_short()) return row_property(s.wide_packed_short_properties[r], p);
  return s.properties[r][p];
}

// An empty set with room for n property and token rows (values unreserved).
TreeSampleSet tree_sample_set_with_capacity(size_t n);

// A set of n zeroed rows (and n zeroed values when asked).
TreeSampleSet tree_sample_set_zeroed(size_t n, bool with_values);

// Sample-set buffers given back by finished learnings, kept in the scratch of
// the thread that learns so that the next learning of the same encode writes
// memory that is already faulted in. At most kKept buffers of each kind stay;
// a request that none fits releases them all before allocating, so the
// buffers held (in use or kept) never exceed the peak of those in use plus
// the slack of one reused buffer that is larger than asked.
struct SampleSetCache {
  static constexpr size_t kKept = 2;
  std::vector<std::vector<PropertyRow>> properties;
  std::vector<std::vector<NarrowPropertyRow>> narrow_properties;
  std::vector<std::vector<TokenRow>> tokens;
  std::vector<std::vector<int32_t>> values;
  std::vector<std::vector<ShortPropertyRow>> short_properties;
  std::vector<std::vector<CompactPropertyRow>> compact_properties;
  std::vector<std::vector<CompactShortPropertyRow>> compact_short_properties;
  std::vector<std::vector<PackedNarrowPropertyRow>> packed_properties;
  std::vector<std::vector<PackedShortPropertyRow>> packed_short_properties;
  std::vector<std::vector<PackedTokenRow>> packed_tokens;
  std::vector<std::vector<WidePackedNarrowPropertyRow>> wide_packed_properties;
  std::vector<std::vector<WidePackedShortPropertyRow>> wide_packed_short_properties;
};

// A set of n rows (and n values when asked) whose contents are unspecified:
// the caller must write every row (and value) before reading any. Storage
// comes from the scratch's cache where a kept buffer is large enough.
TreeSampleSet tree_sample_set_for_overwrite(size_t n, bool with_values, WorkerScratch& scratch);
// The same, with fresh storage faulted in by the pool's threads.
TreeSampleSet tree_sample_set_for_overwrite(size_t n, bool with_values, WorkerScratch& scratch, ThreadPool& pool,
                                            size_t threads);

// The same with narrow property rows.
TreeSampleSet narrow_tree_sample_set_for_overwrite(size_t n, bool with_values, WorkerScratch& scratch,
                                                   ThreadPool& pool, size_t threads);

// The same with short property rows.
TreeSampleSet short_tree_sample_set_for_overwrite(size_t n, bool with_values, WorkerScratch& scratch,
                                                  ThreadPool& pool, size_t threads);

// The same with compact (or, with `short_rows`, compact short) property rows.
TreeSampleSet compact_tree_sample_set_for_overwrite(size_t n, bool short_rows, bool with_values,
                                                    WorkerScratch& scratch, ThreadPool& pool, size_t threads);

// The same with packed (or, with `short_rows`, packed short) property rows.
TreeSampleSet packed_tree_sample_set_for_overwrite(size_t n, bool short_rows, bool with_values,
                                                   WorkerScratch& scratch, ThreadPool& pool, size_t threads);

// The same with wide packed (or, with `short_rows`, wide packed short)
// property rows.
TreeSampleSet wide_packed_tree_sample_set_for_overwrite(size_t n, bool short_rows, bool with_values,
                                                        WorkerScratch& scratch, ThreadPool& pool, size_t threads);

// Gives the set's storage to the scratch's cache; the set is left empty.
void recycle_tree_sample_set(TreeSampleSet&& set, WorkerScratch& scratch);

// Prepares a large buffer that is about to be written for the first time:
// asks for huge pages, so that its first writes fault it in a few large
// pages at a time rather than page by page. (Faulting the whole buffer in
// ahead with one call is several times slower than the writes' own faults.)
// A hint only: nothing changes where it is not supported.
void advise_huge_pages(const void* data, size_t bytes);

// Releases the learning buffers that the scratch keeps between learnings
// (kept sample sets, the growth's private row copies, the split search's
// buffers): for a caller that learns no more trees for a while, so that the
// memory of the last learning is not held through the steps that follow.
void release_tree_learning_buffers(WorkerScratch& scratch);

// Releases only the split search's buffers (sized by the largest node that
// the scratch's thread searched): for the end of a learning, so that they are
// not held while the next one collects its samples.
void release_split_search_buffers(WorkerScratch& scratch);

// Moves every row r of the set (and its value, when the set has values) to
// position dest[r], in place, in parallel row parts. `dest` must be a
// permutation of the rows.
void permute_rows_in_place(TreeSampleSet& set, std::span<const uint32_t> dest, ThreadPool& pool, size_t threads,
                           WorkerScratch& scratch);

// Appending sink: adds one sample to the set.
void push_sample(TreeSampleSet& set, const PropertyRow& properties, const TokenRow& tokens, int32_t value);

// Per-node leaf statistics: what the node costs as a leaf, with which
// predictor and offset. Kept for split nodes too so pruning can undo a split.
struct TreeLeafStats {
  float cost = 0.0f;
  int32_t predictor = 0;
  int32_t offset = 0;
};

struct TreeLearnParams {
  uint64_t histogram_buckets = 64;
  uint64_t max_leaves = 4095;
  uint64_t min_rows_to_split = 128;
  uint64_t predictors_tried = 4;   // 0 acts as 1
  uint64_t split_candidates = 32;  // above 32 acts as 32
  float split_threshold = 100.0f;
  float prune_penalty = 0.0f;  // > 0: prune splits that do not pay this many bits
  uint16_t predictor_mask = 0xffff;
  uint8_t wp_allowed = 1;
  uint8_t offset_mode = 0;
};

struct TreeLearnState {
  std::vector<MaTreeNode> nodes;
  std::vector<TreeLeafStats> leaf_stats;
  TreeLearnParams params;
  TreeSampleSet* samples = nullptr;
  double total_cost = 0.0;
  uint32_t leaf_count = 0;
};

struct SplitCandidate {
  uint64_t row_begin = 0;
  uint64_t row_end = 0;
  uint32_t has_split = 0;
  uint8_t property = 0;
  int32_t split_value = 0;
  uint32_t node = 0;
  uint32_t predictor = 0;
  int32_t offset = 0;
  float leaf_cost = 0.0f;
  float gain = 0.0f;
  uint16_t depth = 0;
};

struct GrownTree {
  std::vector<MaTreeNode> nodes;
  double total_cost = 0.0;
  double base_cost = 0.0;
};

// Takes the tree, borrows the samples and copies the parameters. Leaves get
// statistics (0, predictor, offset), splits (+inf, 0, 0); leaf_count counts
// the leaves; total_cost is 0.
TreeLearnState init_tree_learn_state(std::vector<MaTreeNode> nodes, TreeSampleSet& samples,
                                     const TreeLearnParams& params);

// ---------------------------------------------------------------------------
// Leaf cost and split search

// log2 of a positive count (table for counts below 4096).
float count_log2(uint64_t n);

// Shannon bits of a token histogram plus the raw bits of its tokens >= 16.
float token_histogram_cost(std::span<const uint32_t> counts);

// Float ordering key under the IEEE total order.
inline int32_t float_order_key(float f) {
  int32_t x;
  __builtin_memcpy(&x, &f, 4);
  return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
}

// Baseline cost of all samples: rows grouped by property 0 clamped to 0..3,
// each group priced with its cheapest allowed predictor.
double leaf_base_cost(const TreeLearnState& state);

// The most frequent value of the range (0 when the range is wider than 4095
// or empty; ties to the smaller value); rewrites each row's Zero-predictor
// token relative to it.
int32_t retokenize_with_mode_offset(std::span<TokenRow> tokens, std::span<const int32_t> values);
int32_t retokenize_with_mode_offset(std::span<PackedTokenRow> tokens, std::span<const int32_t> values);

// Prices the rows as a leaf and finds their best split. `properties` and
// `tokens` are the node's rows; node, row range and depth are recorded.
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const PropertyRow> properties, std::span<const TokenRow> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);
// The same over narrow rows: the same result as over the rows widened.
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const NarrowPropertyRow> properties, std::span<const TokenRow> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);
// The same over short rows: the same result as over the rows widened.
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const ShortPropertyRow> properties, std::span<const TokenRow> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);
// The same over compact and compact short rows.
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const CompactPropertyRow> properties, std::span<const TokenRow> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const CompactShortPropertyRow> properties, std::span<const TokenRow> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);
// The same over packed and packed short rows.
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const PackedNarrowPropertyRow> properties,
                               std::span<const PackedTokenRow> tokens, uint16_t depth, int32_t offset,
                               ThreadPool& pool, size_t threads, WorkerScratch& scratch);
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const PackedShortPropertyRow> properties,
                               std::span<const PackedTokenRow> tokens, uint16_t depth, int32_t offset,
                               ThreadPool& pool, size_t threads, WorkerScratch& scratch);
// The same over wide packed and wide packed short rows.
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const WidePackedNarrowPropertyRow> properties,
                               std::span<const TokenRow> tokens, uint16_t depth, int32_t offset, ThreadPool& pool,
                               size_t threads, WorkerScratch& scratch);
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const WidePackedShortPropertyRow> properties,
                               std::span<const TokenRow> tokens, uint16_t depth, int32_t offset, ThreadPool& pool,
                               size_t threads, WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Best-first growth

// Reorders the rows so that those whose property is greater than the split
// value come first; returns their count. `values` may be empty.
size_t partition_rows_by_split(std::span<PropertyRow> properties, std::span<TokenRow> tokens, std::span<int32_t> values,
                               uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<NarrowPropertyRow> properties, std::span<TokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<ShortPropertyRow> properties, std::span<TokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<CompactPropertyRow> properties, std::span<TokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<CompactShortPropertyRow> properties, std::span<TokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<PackedNarrowPropertyRow> properties, std::span<PackedTokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<PackedShortPropertyRow> properties, std::span<PackedTokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<WidePackedNarrowPropertyRow> properties, std::span<TokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);
size_t partition_rows_by_split(std::span<WidePackedShortPropertyRow> properties, std::span<TokenRow> tokens,
                               std::span<int32_t> values, uint32_t property, int32_t split_value);

// Max-heap of split candidates ordered by gain (total order of floats).
class SplitQueue {
 public:
  void push(const SplitCandidate& c);
  SplitCandidate pop();
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  const std::vector<SplitCandidate>& entries() const { return heap_; }

 private:
  void sift_up(size_t i);
  std::vector<SplitCandidate> heap_;
};

// Grows the state's tree from the queue until max_leaves or no profitable split.
GrownTree grow_tree_best_first(TreeLearnState& state, SplitQueue& queue, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch, double base_cost);

// Learns a tree on all rows of `samples`, permuting them in place.
GrownTree learn_tree_from_rows(TreeSampleSet& samples, const TreeLearnParams& params, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);

// Learns a tree on the listed rows of `samples` (copied; the source is unchanged).
GrownTree learn_tree(const TreeSampleSet& samples, std::vector<uint32_t> rows, const TreeLearnParams& params,
                     ThreadPool& pool, size_t threads, WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Learned trees in coded form

inline constexpr uint32_t NO_LEAF_CONTEXT = 0xFFFFFFFFu;

struct TreeTokensBfs {
  std::vector<TreeToken> tokens;
  std::vector<uint32_t> leaf_contexts;  // per node; NO_LEAF_CONTEXT for splits
  size_t node_count = 0;
  size_t leaf_count = 0;
};

// The tree's tokens in breadth-first order (greater child first); leaves are
// numbered as contexts in the order they are written. A child index outside
// the tree or not above its parent is an invariant failure.
TreeTokensBfs tree_to_tokens_bfs(std::span<const MaTreeNode> nodes);

struct LearnedTree {
  std::vector<MaTreeNode> nodes;
  double total_cost = 0.0;
  double base_cost = 0.0;
  std::vector<TreeToken> tokens;
  std::vector<uint32_t> leaf_contexts;
  std::vector<int32_t> leaf_offsets;  // per context
  uint32_t constant_leaf = 0;
  uint32_t constant_leaf_context = 0;
  double estimated_bits = 0.0;
  double baseline_bits = 0.0;
  double relative_saving = 0.0;
  uint32_t context_count = 0;
};

// Tokens, contexts and the bit estimates of a grown tree: signalling
// 200 x min(leaves, 128) plus bits_per_leaf x leaves (per-leaf mode) or
// 10 x tokens + 8 x leaves, plus scale x total cost.
LearnedTree encode_learned_tree_tokens(GrownTree tree, bool per_leaf_mode, double scale, double bits_per_leaf);

// The coded tree when it beats its baseline, else nothing. With samples the
// leaf offsets are refined to the lower median of each leaf's small residuals
// (every fourth row), unless residual 0 dominates.
std::optional<LearnedTree> learned_tree_output(GrownTree tree, const TreeSampleSet* samples, bool per_leaf_mode,
                                               double scale, double bits_per_leaf);

}  // namespace trovex
