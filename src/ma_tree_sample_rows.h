// The samples of MA tree learning: the rows a sample set keeps (its
// properties in one of several stored forms, its tokens, its values), the
// conversion of a collected row into each form, and the sets' storage.
//
// A sample carries its 24 context properties, its residual token under each
// of the 14 predictors and (optionally) its own value. A set keeps its
// property rows in the smallest form that holds them: which columns are
// stored (all 24, the 18 that are not absolute values of another one, or
// the 14 of those among the first 16 properties) and how wide each column
// is (32, 20, 16 or 12 bits). The learner reads every form alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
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

// The rows without reference channels: properties 16-23 are 0 in every row
// and are not stored, so a row holds properties 0-15 less 4 and 5: the
// first 14 stored columns. The learner reads such a row as one whose last
// eight properties are 0 (it never splits on a property that has one value).
inline constexpr size_t NUM_SHORT_MA_PROPS = 16;
inline constexpr size_t NUM_SHORT_STORED_PROPS = 14;

// Packed rows (BITS 12) hold the 18 or 14 stored columns of rows whose every
// property value lies in [-2048, 2047] (as 8-bit samples' do) at 12 bits
// each, two columns in three bytes, less the columns of properties 9 and 10,
// which those of 6, 7 and 11 give; the row padded to whole 32-bit words (24
// bytes a narrow row, 20 a short one: rows of a size that is a multiple of 4
// are moved faster than tighter ones). The learner reads them as the 16-bit
// rows, column by column.
//
// Wide packed rows (BITS 20) hold the same columns of rows whose every
// property value lies in [-2^19, 2^19 - 1] (as 16-bit
// samples' do: their differences and gradients take 17 to 19 bits, the
// weighted predictor's error up to 20), two columns in five bytes, less the
// columns of properties 9 and 10 as well: 40 bytes a row where a compact row
// takes 72, 32 where a compact short one takes 56. The learner reads them as
// the 32-bit rows.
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
  // Packed rows leave out columns 7 and 8 (properties 9 and 10): each is
  // given by the columns of properties 6, 7 and 11 (9 = 7 - 11, 10 = 7 - 11
  // - 6), as the collector's rows always have them. kStoredColumns columns
  // take room in the row.
  static constexpr bool kDerivesGradients = true;
  static constexpr size_t kStoredColumns = kDerivesGradients ? N - 2 : N;
  static constexpr size_t kBytes = 4 * ((BITS * kStoredColumns + 31) / 32);
  std::array<uint8_t, kBytes> bytes;

  // Whether column c is given by other columns rather than kept.
  static constexpr bool derived_column(size_t c) { return kDerivesGradients && (c == 7 || c == 8); }
  // The place among the kept columns of column c (not a derived one).
  static constexpr size_t stored_index(size_t c) { return kDerivesGradients && c > 8 ? c - 2 : c; }
  // Kept column i lies at bits BITS i to BITS (i + 1) - 1. An even one is
  // read from the word that starts at its first byte (its low BITS bits), an
  // odd one from the word that ends with its last byte (12 bits: the 12 above
  // the word's low 4; 20: the word's high 20), so that no read passes the
  // row's end.
  static constexpr size_t column_byte(size_t c) {
    const size_t i = stored_index(c);
    return i % 2 == 0 ? (BITS * i) >> 3 : ((BITS * (i + 1)) >> 3) - sizeof(word_type);
  }
  static constexpr unsigned column_shift(size_t c) {
    const size_t i = stored_index(c);
    return kWordBits - BITS - static_cast<unsigned>(BITS * i - 8 * column_byte(c));
  }
  static constexpr unsigned kEvenShift = column_shift(0);
  static constexpr unsigned kOddShift = column_shift(1);
  static_assert(column_byte(N - 1) + sizeof(word_type) <= kBytes && column_byte(N - 2) + sizeof(word_type) <= kBytes,
                "every column's word lies inside the row");
  // The column whose word starts `byte` bytes into a row, shifted up by
  // `shift` (column_byte and column_shift of the column).
  static value_type decode(const uint8_t* byte, unsigned shift) {
    word_type w;
    std::memcpy(&w, byte, sizeof(w));
    using Signed = std::make_signed_t<word_type>;
    return static_cast<value_type>(static_cast<Signed>(static_cast<word_type>(w << shift)) >> (kWordBits - BITS));
  }
  // Column C of the row that starts at `row`, a derived one worked out from
  // the columns that give it (exact: every property of the row fits BITS).
  template <size_t C>
  [[gnu::always_inline]] static value_type column_value(const uint8_t* row) {
    if constexpr (derived_column(C)) {
      int32_t v = int32_t{column_value<5>(row)} - int32_t{column_value<9>(row)};
      if constexpr (C == 8) v -= int32_t{column_value<4>(row)};
      return static_cast<value_type>(v);
    } else {
      return decode(row + column_byte(C), column_shift(C));
    }
  }
  value_type operator[](size_t c) const {
    if (derived_column(c)) return c == 7 ? column_value<7>(bytes.data()) : column_value<8>(bytes.data());
    return decode(bytes.data() + column_byte(c), column_shift(c));
  }
};

}  // namespace trovex

template <size_t N, unsigned BITS>
struct std::tuple_size<trovex::PackedPropertyRow<N, BITS>> : std::integral_constant<size_t, N> {};

namespace trovex {

// A property row in its stored form: COLUMNS columns (NUM_MA_PROPS: every
// property; NUM_NARROW_STORED_PROPS: all but the absolute values, which are
// those of their signed partners; NUM_SHORT_STORED_PROPS: those of
// properties 0-15, properties 16-23 being 0) of BITS bits each (32 or 16:
// an array of such integers; 20 or 12: packed). A row of fewer than 24
// columns is kept so when each absolute-value property is that of its
// signed partner and no value is the least 32-bit one; a row of BITS below
// 32 when every value it gives fits the width.
//
// Sizes a row: 96 bytes (24 x 32), 72 (18 x 32), 56 (14 x 32), 40 (18 x 20,
// two of them derived), 36 (18 x 16), 32 (14 x 20, two derived), 24 (18 x
// 12, two derived), 20 (14 x 12, two derived) and 28 (14 x 16).
template <size_t COLUMNS, unsigned BITS>
using StoredPropertyRow =
    std::conditional_t<BITS == 32, std::array<int32_t, COLUMNS>,
                       std::conditional_t<BITS == 16, std::array<int16_t, COLUMNS>, PackedPropertyRow<COLUMNS, BITS>>>;

static_assert(std::is_same_v<StoredPropertyRow<NUM_MA_PROPS, 32>, PropertyRow>);
using NarrowPropertyRow = StoredPropertyRow<NUM_NARROW_STORED_PROPS, 16>;
using ShortPropertyRow = StoredPropertyRow<NUM_SHORT_STORED_PROPS, 16>;
using CompactPropertyRow = StoredPropertyRow<NUM_NARROW_STORED_PROPS, 32>;
using CompactShortPropertyRow = StoredPropertyRow<NUM_SHORT_STORED_PROPS, 32>;
using PackedNarrowPropertyRow = StoredPropertyRow<NUM_NARROW_STORED_PROPS, 12>;
using PackedShortPropertyRow = StoredPropertyRow<NUM_SHORT_STORED_PROPS, 12>;
using WidePackedNarrowPropertyRow = StoredPropertyRow<NUM_NARROW_STORED_PROPS, 20>;
using WidePackedShortPropertyRow = StoredPropertyRow<NUM_SHORT_STORED_PROPS, 20>;
static_assert(sizeof(NarrowPropertyRow) == 36 && sizeof(ShortPropertyRow) == 28);
static_assert(sizeof(CompactPropertyRow) == 72 && sizeof(CompactShortPropertyRow) == 56);
static_assert(sizeof(PackedNarrowPropertyRow) == 24 && sizeof(PackedShortPropertyRow) == 20);
static_assert(sizeof(WidePackedNarrowPropertyRow) == 40 && sizeof(WidePackedShortPropertyRow) == 32);

template <class P>
inline constexpr bool is_packed_row = false;
template <size_t N, unsigned BITS>
inline constexpr bool is_packed_row<PackedPropertyRow<N, BITS>> = true;

// The width of the columns of rows of type P.
template <class P>
inline constexpr unsigned row_bits = 8 * sizeof(typename P::value_type);
template <size_t N, unsigned BITS>
inline constexpr unsigned row_bits<PackedPropertyRow<N, BITS>> = BITS;

// A stored form as a value: the columns and their width.
struct RowForm {
  size_t columns = NUM_MA_PROPS;
  unsigned bits = 32;
  bool operator==(const RowForm&) const = default;
};
template <class P>
inline constexpr RowForm row_form_of = {std::tuple_size_v<P>, row_bits<P>};

// Every stored form but the full one, in the order a collector tries them.
template <class... P>
struct RowForms {};
using ReducedRowForms = RowForms<PackedShortPropertyRow, PackedNarrowPropertyRow, ShortPropertyRow, NarrowPropertyRow,
                                 CompactPropertyRow, CompactShortPropertyRow, WidePackedNarrowPropertyRow,
                                 WidePackedShortPropertyRow>;
// Every stored form.
using AllRowForms = RowForms<PackedShortPropertyRow, PackedNarrowPropertyRow, ShortPropertyRow, NarrowPropertyRow,
                             CompactPropertyRow, CompactShortPropertyRow, WidePackedNarrowPropertyRow,
                             WidePackedShortPropertyRow, PropertyRow>;

// A tuple of Of<P> for each reduced form P.
template <template <class> class Of, class Forms>
struct PerFormTuple;
template <template <class> class Of, class... P>
struct PerFormTuple<Of, RowForms<P...>> {
  using type = std::tuple<Of<P>...>;
};
template <template <class> class Of>
using PerReducedForm = typename PerFormTuple<Of, ReducedRowForms>::type;

namespace detail {
template <class F, class... P>
void for_each_row_form_in(F& f, RowForms<P...>) {
  (f(std::type_identity<P>{}), ...);
}
template <class F, class P, class... Rest>
decltype(auto) with_row_type_in(RowForm form, F& f, RowForms<P, Rest...>) {
  if constexpr (sizeof...(Rest) == 0) {
    return f(std::type_identity<P>{});
  } else {
    if (form == row_form_of<P>) return f(std::type_identity<P>{});
    return with_row_type_in(form, f, RowForms<Rest...>{});
  }
}
}  // namespace detail

// Calls f(std::type_identity<P>{}) for each stored form P in turn.
template <class F>
void for_each_row_form(F&& f) {
  detail::for_each_row_form_in(f, AllRowForms{});
}

// Calls f(std::type_identity<P>{}) with the stored form P that `form`
// names (the full form for any other) and returns what it returns.
template <class F>
decltype(auto) with_row_type(RowForm form, F&& f) {
  return detail::with_row_type_in(form, f, AllRowForms{});
}

// Whether sets with property rows of type P keep their tokens packed: those
// of 12-bit packed rows (the residuals of samples whose properties fit 12
// bits are small); wide packed rows keep full token rows.
template <class P>
inline constexpr bool has_packed_tokens = is_packed_row<P> && row_bits<P> == 12;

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
// ones kept in fewer columns.
inline bool absolute_pairs_hold(const PropertyRow& in, size_t props) {
  // 0 or 1 per pair, combined without branches.
  auto holds = [&in](size_t a, size_t s) {
    return static_cast<unsigned>(static_cast<uint32_t>(in[a]) == absolute_bits(in[s]));
  };
  unsigned hold = holds(4, 6) & holds(5, 7);
  if (props > NUM_SHORT_MA_PROPS) hold &= holds(16, 17) & holds(18, 19) & holds(20, 21) & holds(22, 23);
  return hold != 0;
}

// The stored columns of a row, `columns` values (18 or 14) of type T (the
// low bits of each value when T is narrower).
template <class T>
inline void store_columns(const PropertyRow& in, T* out, size_t columns) {
  static_assert(kNarrowStoredProperty[3] == 3 && kNarrowStoredProperty[4] == 6 && kNarrowStoredProperty[13] == 15);
  const T* all = nullptr;
  std::array<T, NUM_MA_PROPS> narrowed;
  if constexpr (std::is_same_v<T, int32_t>) {
    all = in.data();
  } else {
    for (size_t p = 0; p < NUM_MA_PROPS; ++p) narrowed[p] = static_cast<T>(in[p]);  // a few vector operations
    all = narrowed.data();
  }
  std::memcpy(out, all, 4 * sizeof(T));           // properties 0-3
  std::memcpy(out + 4, all + 6, 10 * sizeof(T));  // 6-15
  if (columns > NUM_SHORT_STORED_PROPS) {
    for (size_t c = NUM_SHORT_STORED_PROPS; c < NUM_NARROW_STORED_PROPS; ++c) out[c] = all[kNarrowStoredProperty[c]];
  }
}

// The least and greatest value that rows of BITS-bit columns hold (32 bits:
// every value but INT32_MIN, whose absolute value 32 bits do not hold).
template <unsigned BITS>
inline constexpr int32_t kStoredMin = BITS == 32 ? INT32_MIN + 1 : -(1 << (BITS - 1));
template <unsigned BITS>
inline constexpr int32_t kStoredMax = BITS == 32 ? INT32_MAX : (1 << (BITS - 1)) - 1;

// The m values at `in`, whose least is lo and greatest hi, sorted and without
// repeats into `out`: the step the split plans take their candidates from.
// `seen` is the bitmap's storage, kept by the caller for the next call.
void sorted_distinct_values(const int32_t* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out,
                            std::vector<uint64_t>& seen);
void sorted_distinct_values(const int16_t* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out,
                            std::vector<uint64_t>& seen);
}  // namespace detail

// Writes the row into `out` in the form of P; false when one of the
// properties that the form gives does not fit its columns (the value is
// then truncated), an absolute-value property is not that of its signed
// partner (then lost), or (short rows) one of properties 16-23 is not 0.
// Always true for the full form.
template <class P>
[[gnu::always_inline]] inline bool store_property_row(const PropertyRow& in, P& out) {
  if constexpr (std::is_same_v<P, PropertyRow>) {
    out = in;
    return true;
  } else {
    constexpr size_t N = std::tuple_size_v<P>;
    constexpr unsigned BITS = row_bits<P>;
    constexpr size_t props = row_property_count<P>;
    // Plain loops of their own, so that each becomes a few vector operations.
    int32_t lo = in[0];
    int32_t hi = in[0];
    for (size_t p = 1; p < props; ++p) {
      lo = in[p] < lo ? in[p] : lo;
      hi = in[p] > hi ? in[p] : hi;
    }
    int32_t rest = 0;
    for (size_t p = props; p < NUM_MA_PROPS; ++p) rest |= in[p];
    if constexpr (!is_packed_row<P>) {
      detail::store_columns(in, out.data(), N);
    } else {
      using Column = std::conditional_t<BITS == 12, int16_t, int32_t>;
      uint8_t* at = out.bytes.data();
      std::array<Column, N> all;
      detail::store_columns(in, all.data(), N);
      // The kept columns: all but 7 and 8, which the row gives from others.
      constexpr size_t K = P::kStoredColumns;
      static_assert(P::kDerivesGradients && K == N - 2);
      std::array<Column, K> columns;
      std::memcpy(columns.data(), all.data(), 7 * sizeof(Column));
      std::memcpy(columns.data() + 7, all.data() + 9, (N - 9) * sizeof(Column));
      static_assert(K % 2 == 0 && P::kBytes >= BITS * K / 8);
      std::memset(out.bytes.data() + BITS * K / 8, 0, P::kBytes - BITS * K / 8);
      if constexpr (BITS == 12) {
        // Two columns in three bytes: the first's low 12 bits, then the
        // second's (written four bytes at a time, the fourth rewritten by the
        // next pair; the last pair's three bytes on their own, the padding
        // zeros).
#pragma GCC unroll 16
        for (size_t c = 0; c < K; c += 2, at += 3) {
          const uint32_t pair = (static_cast<uint32_t>(columns[c]) & 0x0fffu) |
                                ((static_cast<uint32_t>(columns[c + 1]) & 0x0fffu) << 12);
          std::memcpy(at, &pair, c + 2 < K ? sizeof(pair) : 3);
        }
      } else {
        // Two columns in five bytes: the first's low 20 bits, then the
        // second's (written eight bytes at a time, the last three rewritten by
        // the next pair; the last pair's five bytes on their own, the padding
        // zeros).
#pragma GCC unroll 16
        for (size_t c = 0; c < K; c += 2, at += 5) {
          const uint64_t pair = (static_cast<uint64_t>(static_cast<uint32_t>(columns[c]) & 0xfffffu)) |
                                (static_cast<uint64_t>(static_cast<uint32_t>(columns[c + 1]) & 0xfffffu) << 20);
          std::memcpy(at, &pair, c + 2 < K ? sizeof(pair) : 5);
        }
      }
      // Rows whose properties 9 and 10 are not those the kept columns give
      // are not kept in this form (the collector's rows always are).
      const bool derived = static_cast<uint32_t>(in[9]) == static_cast<uint32_t>(in[7]) - static_cast<uint32_t>(in[11]) &&
                           static_cast<uint32_t>(in[10]) == static_cast<uint32_t>(in[9]) - static_cast<uint32_t>(in[6]);
      if (!derived) return false;
    }
    return lo >= detail::kStoredMin<BITS> && hi <= detail::kStoredMax<BITS> && rest == 0 &&
           detail::absolute_pairs_hold(in, props);
  }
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

template <class P>
using RowsOf = std::vector<P>;

// The samples of one learning. A set keeps its property rows in one stored
// form: full rows in `properties`, the rows of another form in that form's
// vector of `reduced` (`rows<P>()` gives either), all others empty. The
// property rows and the token rows (`packed_tokens` for 12-bit packed
// property rows, else `tokens`; the other empty) always have the same
// length; `values` has that length too or is empty.
struct TreeSampleSet {
  std::vector<PropertyRow> properties;
  PerReducedForm<RowsOf> reduced;
  std::vector<TokenRow> tokens;
  std::vector<PackedTokenRow> packed_tokens;
  std::vector<int32_t> values;

  template <class P>
  std::vector<P>& rows() {
    if constexpr (std::is_same_v<P, PropertyRow>) {
      return properties;
    } else {
      return std::get<std::vector<P>>(reduced);
    }
  }
  template <class P>
  const std::vector<P>& rows() const {
    return const_cast<TreeSampleSet*>(this)->rows<P>();
  }
  // The form of the rows the set keeps (the full one when it keeps none).
  RowForm form() const;
  size_t size() const;
};

namespace detail {
template <class Set, class F, class P, class... Rest>
decltype(auto) with_kept_rows(Set& s, F& f, RowForms<P, Rest...>) {
  if constexpr (sizeof...(Rest) == 0) {
    return f(s.template rows<P>());
  } else {
    if (!s.template rows<P>().empty()) return f(s.template rows<P>());
    return with_kept_rows(s, f, RowForms<Rest...>{});
  }
}
}  // namespace detail

// Calls f with the property rows that the set keeps (a vector of the set,
// const when the set is) and returns what it returns.
template <class Set, class F>
decltype(auto) with_property_rows(Set& s, F&& f) {
  return detail::with_kept_rows(s, f, AllRowForms{});
}

inline RowForm TreeSampleSet::form() const {
  return with_property_rows(*this, [](const auto& v) {
    using P = typename std::decay_t<decltype(v)>::value_type;
    return row_form_of<P>;
  });
}

inline size_t TreeSampleSet::size() const {
  return with_property_rows(*this, [](const auto& v) { return v.size(); });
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
  return with_property_rows(s, [&](const auto& rows) { return row_property(rows[r], p); });
}

// An empty set with room for n property and token rows (values unreserved).
TreeSampleSet tree_sample_set_with_capacity(size_t n);

// Sample-set buffers given back by finished learnings, kept in the scratch of
// the thread that learns so that the next learning of the same encode writes
// memory that is already faulted in. At most kKept buffers of each kind stay;
// a request that none fits releases them all before allocating, so the
// buffers held (in use or kept) never exceed the peak of those in use plus
// the slack of one reused buffer that is larger than asked.
struct SampleSetCache {
  static constexpr size_t kKept = 2;
  template <class T>
  using Kept = std::vector<std::vector<T>>;
  Kept<PropertyRow> properties;
  PerReducedForm<Kept> reduced;
  Kept<TokenRow> tokens;
  Kept<PackedTokenRow> packed_tokens;
  Kept<int32_t> values;

  template <class P>
  Kept<P>& rows() {
    if constexpr (std::is_same_v<P, PropertyRow>) {
      return properties;
    } else {
      return std::get<Kept<P>>(reduced);
    }
  }
};

// A set of n rows of the given form (and n values when asked) whose contents
// are unspecified: the caller must write every row (and value) before reading
// any. Storage comes from the scratch's cache where a kept buffer is large
// enough; fresh storage is faulted in by the pool's threads.
TreeSampleSet tree_sample_set_for_overwrite(RowForm form, size_t n, bool with_values, WorkerScratch& scratch,
                                            ThreadPool& pool, size_t threads);

// A set of the listed rows of `samples` in their order, in the same form,
// storage from the scratch's cache.
TreeSampleSet copy_sample_rows(const TreeSampleSet& samples, std::span<const uint32_t> rows, ThreadPool& pool,
                               size_t threads, WorkerScratch& scratch);

// Gives the set's storage to the scratch's cache; the set is left empty.
void recycle_tree_sample_set(TreeSampleSet&& set, WorkerScratch& scratch);

// Prepares a large buffer that is about to be written for the first time:
// asks for huge pages, so that its first writes fault it in a few large
// pages at a time rather than page by page. (Faulting the whole buffer in
// ahead with one call is several times slower than the writes' own faults.)
// A hint only: nothing changes where it is not supported.
void advise_huge_pages(const void* data, size_t bytes);

// Moves every row r of the set (and its value, when the set has values) to
// position dest[r], in place, in parallel row parts. `dest` must be a
// permutation of the rows.
void permute_rows_in_place(TreeSampleSet& set, std::span<const uint32_t> dest, ThreadPool& pool, size_t threads,
                           WorkerScratch& scratch);

// Appending sink: adds one sample to the set.
void push_sample(TreeSampleSet& set, const PropertyRow& properties, const TokenRow& tokens, int32_t value);

}  // namespace trovex
