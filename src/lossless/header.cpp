/*
 * Writes the patch dictionary of a frame, followed by its spline data if there is any. Entries are
 * flattened to context-tagged tokens and entropy coded. Where the order of an entry's positions
 * does not affect the picture, a second order is tried and coded as well, and the shorter of the
 * two results is appended. Tokens have to be rebuilt for each order, because positions after the
 * first are stored as offsets from their predecessor.
 */
#include "lossless/header.h"

#include <algorithm>
#include <cstdlib>

#include "check.h"
#include "entropy/builder.h"
#include "path_order.h"

namespace trovex {

namespace {

// Contexts of the patch dictionary.
enum : uint32_t {
  kNumEntriesContext = 0,
  kSlotContext = 1,
  kSizeContext = 2,
  kRefPositionContext = 3,
  kFirstPositionContext = 4,
  kBlendModeContext = 5,
  kPositionOffsetContext = 6,
  kCountContext = 7,
  // Value 8 is skipped on purpose of numbering: the contexts are fixed indices, and no token built
  // here uses 8.
  kClampContext = 9,
};

// A coordinate or size of the dictionary as its 32-bit token value; larger
// values would wrap and name another place.
uint32_t low32(uint64_t v) {
  TROVEX_CHECK(v <= UINT32_MAX, "patch coordinates and sizes fit 32 bits");
  return static_cast<uint32_t>(v);
}

// The packed difference of two positions, which must fit the signed 32-bit range.
uint32_t zigzag(uint32_t current, uint32_t previous) {
  // Subtracting in 64 bits keeps the true difference, so the range check sees it before anything
  // can wrap.
  const int64_t d64 = static_cast<int64_t>(current) - static_cast<int64_t>(previous);
  TROVEX_CHECK(d64 >= INT32_MIN && d64 <= INT32_MAX, "a patch position offset fits the signed 32-bit range");
  const int32_t d = static_cast<int32_t>(d64);
  // Small differences of either sign become small values: going from 3 to 5 gives d = 2 and yields
  // 4, going from 5 to 3 gives d = -2 and yields 3.
  return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
}

}  // namespace

// The sequence of tokens is the format itself: the entry count, then per entry the slot, reference
// corner, size and position count, then the positions, each followed by its blend modes.
// Reordering any of these lines changes what a reader would decode.
std::vector<Token> patch_dictionary_tokens(std::span<const PatchEntry> entries, bool has_alpha) {
  std::vector<Token> tokens;
  TROVEX_CHECK(entries.size() <= UINT32_MAX, "patch entry count fits 32 bits");
  tokens.emplace_back(kNumEntriesContext, static_cast<uint32_t>(entries.size()));
  for (const PatchEntry& e : entries) {
    TROVEX_CHECK(!e.positions.empty(), "a patch entry has at least one position");
    TROVEX_CHECK(e.width >= 1 && e.height >= 1, "a patch is at least one pixel");
    TROVEX_CHECK(e.slot <= 3, "patch reference slot is 0..3");
    TROVEX_CHECK(e.blend <= 1, "patch blend is replace or add");
    // Multiply takes precedence over blend: it gives mode 3, while blend 0 gives 1 (replace) and
    // blend 1 gives 2 (add).
    const uint32_t mode = e.multiply ? 3u : e.blend + 1u;
    tokens.emplace_back(kSlotContext, e.slot);
    tokens.emplace_back(kRefPositionContext, low32(e.ref_x));
    tokens.emplace_back(kRefPositionContext, low32(e.ref_y));
    // Sizes and the position count are stored minus one, which relies on the checks above that
    // rule out zero. A patch 8 wide is stored as 7.
    tokens.emplace_back(kSizeContext, low32(e.width - 1));
    tokens.emplace_back(kSizeContext, low32(e.height - 1));
    tokens.emplace_back(kCountContext, static_cast<uint32_t>(e.positions.size() - 1));
    for (size_t i = 0; i < e.positions.size(); ++i) {
      const PatchPosition& p = e.positions[i];
      if (i == 0) {
        tokens.emplace_back(kFirstPositionContext, low32(p.x));
        tokens.emplace_back(kFirstPositionContext, low32(p.y));
      } else {
        const PatchPosition& q = e.positions[i - 1];
        // Moving from (100, 40) to (90, 44) stores 19 and 8, so the cost of an entry depends on
        // the order of its positions.
        tokens.emplace_back(kPositionOffsetContext, zigzag(low32(p.x), low32(q.x)));
        tokens.emplace_back(kPositionOffsetContext, zigzag(low32(p.y), low32(q.y)));
      }
      tokens.emplace_back(kBlendModeContext, mode);
      // The clamp token exists only for mode 3. The alpha channel gets a blend token of its own,
      // always 0, so has_alpha must match the frame.
      if (mode == 3) tokens.emplace_back(kClampContext, 0);
      if (has_alpha) tokens.emplace_back(kBlendModeContext, 0);
    }
  }
  return tokens;
}

// Add and multiply entries count as reorderable without a geometry test. A replace entry qualifies
// only if no two of its rectangles overlap, since the later one would otherwise cover the earlier.
bool patch_positions_reorderable(const PatchEntry& entry) {
  if (entry.positions.size() < 2) return false;
  if (entry.blend != 0 || entry.multiply != 0) return true;
  std::vector<PatchPosition> sorted = entry.positions;
  std::sort(sorted.begin(), sorted.end(),
            [](const PatchPosition& a, const PatchPosition& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Sorting by y lets the inner loop stop at the first rectangle that starts below the current
    // one. For 8x8 patches, (0, 0) and (5, 6) overlap because 6 < 8 and 5 < 8, while (0, 0) and
    // (8, 6) only touch columns and pass. Duplicate positions count as overlapping.
    for (size_t j = i + 1; j < sorted.size() && sorted[j].y < sorted[i].y + entry.height; ++j) {
      const uint64_t dx = sorted[i].x > sorted[j].x ? sorted[i].x - sorted[j].x : sorted[j].x - sorted[i].x;
      if (dx < entry.width) return false;
    }
  }
  return true;
}

void write_patch_dictionary(std::span<const PatchEntry> entries, bool has_alpha, WorkerScratch& scratch,
                            BitWriter& out) {
  const std::vector<Token> tokens = patch_dictionary_tokens(entries, has_alpha);
  // The order as given is coded first, and serves both as the fallback and as the size to beat.
  BitWriter incoming = encode_tokens_best_code(tokens.data(), tokens.size(), scratch);

  std::vector<uint8_t> flags(entries.size());
  bool any_reorderable = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    flags[i] = patch_positions_reorderable(entries[i]) ? 1 : 0;
    any_reorderable |= flags[i] != 0;
  }
  if (!any_reorderable) {
    bit_writer_append(out, incoming);
    return;
  }

  // Try a cheaper visiting order for the occurrences that may be reordered.
  std::vector<PathPoints> lists(entries.size());
  // The identity orders are the starting point for the search and also the reference for detecting
  // that nothing moved, in which case the second coding is skipped.
  std::vector<PathOrder> identity(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::vector<PatchPosition>& positions = entries[i].positions;
    lists[i].reserve(positions.size());
    for (const PatchPosition& p : positions) {
      lists[i].push_back({static_cast<int32_t>(low32(p.x)), static_cast<int32_t>(low32(p.y))});
    }
    identity[i].resize(positions.size());
    for (size_t k = 0; k < positions.size(); ++k) identity[i][k] = k;
  }
  const std::vector<PathOrder> orders = order_paths(lists, flags, identity, false);
  TROVEX_CHECK(orders.size() == entries.size(), "one occurrence order per patch entry");
  if (orders == identity) {
    bit_writer_append(out, incoming);
    return;
  }

  std::vector<PatchEntry> reordered(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (orders[i] == identity[i]) continue;
    const std::vector<PatchPosition>& positions = entries[i].positions;
    TROVEX_CHECK(orders[i].size() == positions.size(), "an occurrence order covers every occurrence");
    // Positions are read from the untouched input rather than from the copy being filled, so no
    // position is overwritten before it is used. The order {2, 0, 1} puts old position 2 first,
    // then 0, then 1.
    for (size_t k = 0; k < positions.size(); ++k) reordered[i].positions[k] = positions[orders[i][k]];
  }
  const std::vector<Token> reordered_tokens = patch_dictionary_tokens(reordered, has_alpha);
  BitWriter shorter = encode_tokens_best_code(reordered_tokens.data(), reordered_tokens.size(), scratch);
  // The incoming order wins ties.
  bit_writer_append(out, shorter.total < incoming.total ? shorter : incoming);
}

// Patches come before splines in the section. The spline bits are already coded and are appended
// for any frame kind that carries them.
void write_frame_patch_dictionary(const ModularFrameKind& kind, bool has_alpha, WorkerScratch& scratch,
                                  BitWriter& section) {
  if (kind.kind == ModularFrameKind::WithPatches) {
    TROVEX_CHECK(kind.patches != nullptr, "a frame with patches has its patch dictionary");
    write_patch_dictionary(kind.patches->entries, has_alpha, scratch, section);
  }
  if (kind.splines != nullptr) bit_writer_append(section, *kind.splines);
}

}  // namespace trovex
