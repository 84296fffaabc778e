/*
 * Orders a frame's sections for storage and writes the table of contents ahead of their bytes. The
 * order is built in two layers: the group sort ranks one grid of groups by integer keys, and the
 * section order applies it to the LF groups and to the groups of each pass, shifted to their
 * section indices. The writer then takes that order, or an empty one, and emits the permutation
 * flag, the permutation if there is one, the byte sizes in stored order and finally the section
 * data, consuming the sections it is given.
 */
#include "frame/toc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "check.h"
#include "coeff_order.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "token.h"

namespace trovex {

namespace {

constexpr uint64_t AC_GROUP_DIM = 256;
constexpr uint64_t LF_GROUP_DIM = 2048;
// The largest size the table of contents can list.
constexpr uint64_t MAX_SECTION_BYTES = 4211712 + (uint64_t{1} << 30) - 1;

// Rounds up, so a partly filled last group counts: 600 pixels in groups of 256 give 3. The divisor
// must not be 0.
uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A floor as a 64-bit integer, saturated, NaN as 0.
int64_t saturating_floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  // As a double this literal rounds up to 2^63, so the test catches every value whose cast to
  // int64_t would be undefined.
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The IEEE total order of doubles as signed integers.
int64_t total_order_key(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v);
  // Flipping the 63 low bits of a negative value makes larger magnitudes sort lower; -0.0 becomes
  // -1, just before +0.0 at 0.
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

}  // namespace

std::vector<uint64_t> group_order(uint8_t mode, uint64_t width, uint64_t height, uint64_t cols, uint64_t rows,
                                  uint64_t size) {
  struct Key {
    int64_t ring;
    int64_t second;
    int64_t angle;
    uint64_t index;
    bool operator<(const Key& o) const {
      if (ring != o.ring) return ring < o.ring;
      if (second != o.second) return second < o.second;
      if (angle != o.angle) return angle < o.angle;
      // The index settles full ties, so the unstable sort below still has exactly one possible
      // result.
      return index < o.index;
    }
  };
  const double W = static_cast<double>(width), H = static_cast<double>(height), s = static_cast<double>(size);
  std::vector<Key> keys(cols * rows);
  for (uint64_t i = 0; i < keys.size(); ++i) {
    const double x0 = static_cast<double>(i % cols) * s, y0 = static_cast<double>(i / cols) * s;
    // The centre is that of the group's visible part: at width 600 the third 256-pixel column
    // starts at 512, is 88 wide and has its centre at 556.
    const double cx = x0 + std::min(W - x0, s) / 2, cy = y0 + std::min(H - y0, s) / 2;
    const double dx = cx - W / 2, dy = cy - H / 2;
    const double r = std::hypot(dx, dy);
    // 0 straight above the centre, growing clockwise on screen.
    double angle = std::fmod(std::atan2(dx, -dy), 2 * std::numbers::pi);
    if (angle < 0) angle += 2 * std::numbers::pi;
    int64_t ring;
    double second = 0;
    if (mode == 2) {
      const double d = std::hypot(W, H);
      // Distances from the group's centre to the image's two diagonals; the nearer one counts, in
      // bands half a group wide, and the distance from the image centre orders the groups within a
      // band.
      const double e1 = std::fabs(cy * W - cx * H) / d, e2 = std::fabs((H - cy) * W - cx * H) / d;
      const double e = std::isnan(std::min(e1, e2)) ? e1 : std::min(e1, e2);
      ring = saturating_floor(e / (s / 2));
      second = r;
    } else {
      // For a 600 x 256 image the three centres lie 172, 84 and 256 pixels from the middle, giving
      // rings 0, 0 and 1. Group 1 (to the right, a quarter turn) precedes group 0 (three
      // quarters), so the order is 1, 0, 2.
      ring = saturating_floor(r / s);
    }
    keys[i] = Key{ring, total_order_key(second), total_order_key(angle), i};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint64_t> order(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].index;
  return order;
}

std::vector<uint64_t> frame_section_order(uint8_t mode, uint64_t width, uint64_t height, uint64_t passes) {
  const uint64_t lf_cols = div_ceil(width, LF_GROUP_DIM), lf_rows = div_ceil(height, LF_GROUP_DIM);
  const uint64_t cols = div_ceil(width, AC_GROUP_DIM), rows = div_ceil(height, AC_GROUP_DIM);
  const uint64_t lf_groups = lf_cols * lf_rows, groups = cols * rows;
  std::vector<uint64_t> order = {0};
  for (uint64_t d : group_order(mode, width, height, lf_cols, lf_rows, LF_GROUP_DIM)) order.push_back(1 + d);
  order.push_back(1 + lf_groups);
  const std::vector<uint64_t> ac = group_order(mode, width, height, cols, rows, AC_GROUP_DIM);
  for (uint64_t p = 0; p < passes; ++p) {
    // With one LF group, one pass and group order 1, 0, 2, the base is 3 and the whole order
    // becomes 0, 1, 2, 4, 3, 5.
    for (uint64_t g : ac) order.push_back(2 + lf_groups + p * groups + g);
  }
  return order;
}

void write_toc_and_sections(std::vector<BitWriter>& sections, std::span<const uint64_t> order,
                            WorkerScratch& scratch, BitWriter& out) {
  const auto write_size = [&](uint64_t bytes) {
    TROVEX_CHECK(bytes <= MAX_SECTION_BYTES, "section size " + std::to_string(bytes) + " too large for TOC");
    write_count_u32(bytes, out);
  };
  if (sections.size() == 4) {
    // One LF group, one group and one pass: the four sections as one.
    BitWriter all;
    // The sections are joined bit by bit with no padding between them; only the joined whole is
    // padded. The requested order plays no part here.
    for (const BitWriter& s : sections) bit_writer_append(all, s);
    all.zero_pad_to_byte();
    out.write_bits(1, 0);  // not permuted
    out.zero_pad_to_byte();
    write_size(all.total / 8);
    out.zero_pad_to_byte();
    std::vector<BitWriter> one(1);
    one[0] = std::move(all);
    concat_sections(out, one);
    return;
  }
  bool permuted = false;
  for (size_t k = 0; k < order.size(); ++k) permuted = permuted || order[k] != k;
  // Padding must come before the sizes are taken, since total / 8 would drop a partial last byte.
  for (BitWriter& s : sections) s.zero_pad_to_byte();
  if (!permuted) {
    out.write_bits(1, 0);
    out.zero_pad_to_byte();
    for (const BitWriter& s : sections) write_size(s.total / 8);
    out.zero_pad_to_byte();
    concat_sections(out, sections);
    return;
  }
  // The permutation gives every section's stored position.
  TROVEX_CHECK(order.size() == sections.size(), "permutation");
  std::vector<uint32_t> position(sections.size(), UINT32_MAX);
  for (size_t k = 0; k < order.size(); ++k) {
    // Together with the equal lengths, the range test and the unseen marker prove that each
    // section is stored exactly once.
    TROVEX_CHECK(order[k] < sections.size() && position[order[k]] == UINT32_MAX, "permutation");
    // This is the inverse of the order: with 4 stored at place 3, position[4] is 3.
    position[order[k]] = static_cast<uint32_t>(k);
  }
  std::vector<BitWriter> stored(sections.size());
  for (size_t k = 0; k < order.size(); ++k) stored[k] = std::move(sections[order[k]]);
  out.write_bits(1, 1);
  std::vector<Token> tokens;
  encode_permutation_lehmer(position, 0, tokens);
  const EntropyCode code = build_entropy_code(tokens.data(), tokens.size(), PERMUTATION_CONTEXTS, scratch);
  const EntropyCodeView view = code.view();
  TROVEX_CHECK(view.use_prefix_code, "the permutation tokens take a prefix code");
  out.write_bits(1, 0);  // no LZ77
  write_entropy_code_header(view, scratch, out);
  for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, out);
  out.zero_pad_to_byte();
  // Sizes follow the stored order, matching the data appended after them.
  for (const BitWriter& s : stored) write_size(s.total / 8);
  out.zero_pad_to_byte();
  concat_sections(out, stored);
}

}  // namespace trovex
