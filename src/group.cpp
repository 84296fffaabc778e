/*
 * Moves cached encoding results between a group's state, the encoder's arrays and snapshots, and
 * keeps the state's indices valid. A new state starts with empty keys; the memo functions store a
 * transform's channels and pixels and load them back, while frame_copy records which blocks the
 * frame already holds so that a load can be skipped. Snapshots save and restore a rectangle around
 * a trial change. Compaction moves the spans to new offsets, so a snapshot taken before
 * compact_group_token_spans has moved them must not be restored afterwards.
 */
#include "group.h"

#include <algorithm>
#include <limits>

#include "check.h"

namespace trovex {

namespace {

// Guards the copies below, which index without bounds checks. DC planes have their own stride and
// need only reach the rectangle's last block: rows 1 and 2, columns 3 to 6 at stride 32 need 2 x
// 32 + 7 = 71 entries. A height of 0 skips that test, because height - 1 would wrap at y0 = 0.
void check_rect(const GroupState& state, const BlockRect& r) {
  const size_t blocks = state.block_count();
  const size_t rows = state.width_blocks == 0 ? 0 : blocks / state.width_blocks;
  TROVEX_CHECK(r.x0 + r.width <= state.width_blocks && r.y0 + r.height <= rows,
               "a snapshot rectangle lies inside its group");
  const size_t e = state.span_count();
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(state.keys[c].size() == blocks && state.levels[c].size() == 64 * blocks &&
                     state.dc_values[c].size() == blocks &&
                     (r.height == 0 || state.dc_levels[c].size() >= (r.y0 + r.height - 1) * state.dc_stride[c] +
                                                                        r.x0 + r.width),
                 "every per-block buffer covers the group");
  }
  // span_count() rounds down, so this equality also catches a span vector that does not divide
  // evenly among blocks and channels.
  TROVEX_CHECK(state.spans.size() == 3 * e * blocks && state.nonzero.size() == 3 * blocks &&
                   state.token_costs.size() == 3 * blocks && state.stamps.size() == blocks,
               "every per-block buffer covers the group");
}

// Half-open ranges in pixels: x1 and y1 lie one past the end.
struct PixelRect {
  size_t x0, x1, y0, y1;
};

// Both ends are clipped, so a block wholly beyond the pixel size gives an empty range, not a
// negative one. At a pixel width of 60, block column 7 covers 56 to 60.
PixelRect pixel_rect(const GroupState& s, const BlockRect& r) {
  return {std::min(s.pixel_width, r.x0 * 8), std::min(s.pixel_width, (r.x0 + r.width) * 8),
          std::min(s.pixel_height, r.y0 * 8), std::min(s.pixel_height, (r.y0 + r.height) * 8)};
}

template <class T>
void append(std::vector<T>& out, const std::vector<T>& from, size_t start, size_t count) {
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(start),
             from.begin() + static_cast<std::ptrdiff_t>(start + count));
}

// Overwrites elements that must already exist and returns the read position after the copied run,
// which callers pass back in to walk a packed vector.
template <class T>
size_t put(std::vector<T>& to, size_t start, const std::vector<T>& from, size_t offset, size_t count) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), count, to.begin() + static_cast<std::ptrdiff_t>(start));
  return offset + count;
}

}  // namespace

// Packs the rectangle row by row, and within a row channel by channel, without storing offsets, so
// copy_group_buffers has to visit everything in exactly this order. Spans are copied as offsets
// only; their tokens stay in the state.
GroupStateSnapshot snapshot_group_block_rect(const GroupState& state, BlockRect rect) {
  check_rect(state, rect);
  GroupStateSnapshot s;
  s.rect = rect;
  s.span_count = state.span_count();
  const size_t e = s.span_count, w = rect.width;
  for (size_t y = rect.y0; y < rect.y0 + rect.height; ++y) {
    // Index of the row's first block. Buffers scale it by their entries per block, such as 64 for
    // levels, while dc_levels goes by its own stride.
    const size_t first = y * state.width_blocks + rect.x0;
    for (size_t c = 0; c < 3; ++c) {
      append(s.keys, state.keys[c], first, w);
      append(s.levels, state.levels[c], 64 * first, 64 * w);
      append(s.dc_levels, state.dc_levels[c], y * state.dc_stride[c] + rect.x0, w);
      append(s.dc_values, state.dc_values[c], first, w);
    }
    if (e > 0) append(s.spans, state.spans, 3 * e * first, 3 * e * w);
    append(s.nonzero, state.nonzero, 3 * first, 3 * w);
    append(s.token_costs, state.token_costs, 3 * first, 3 * w);
    append(s.stamps, state.stamps, first, w);
  }
  // Pixels are packed plane after plane in a separate pass, since clipping can leave fewer than 8
  // pixel rows in a block row.
  const PixelRect p = pixel_rect(state, rect);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = p.y0; y < p.y1; ++y) append(s.pixels, state.pixels[c], y * state.pixel_stride[c] + p.x0, p.x1 - p.x0);
  }
  return s;
}

// Each packed vector has its own read cursor, advanced by put, so these loops must mirror those of
// snapshot_group_block_rect step by step.
void copy_group_buffers(GroupState& state, const GroupStateSnapshot& snapshot) {
  const BlockRect& rect = snapshot.rect;
  check_rect(state, rect);
  const size_t e = state.span_count(), w = rect.width;
  // A snapshot taken before the first encoding has span count 0. If the group has been encoded
  // since, the counts differ and the blocks' keys are emptied.
  const bool spans_match = snapshot.span_count == e;
  size_t keys = 0, levels = 0, dc_levels = 0, dc_values = 0, spans = 0, nonzero = 0, costs = 0;
  for (size_t y = rect.y0; y < rect.y0 + rect.height; ++y) {
    const size_t first = y * state.width_blocks + rect.x0;
    for (size_t c = 0; c < 3; ++c) {
      keys = put(state.keys[c], first, snapshot.keys, keys, w);
      levels = put(state.levels[c], 64 * first, snapshot.levels, levels, 64 * w);
      dc_levels = put(state.dc_levels[c], y * state.dc_stride[c] + rect.x0, snapshot.dc_levels, dc_levels, w);
      dc_values = put(state.dc_values[c], first, snapshot.dc_values, dc_values, w);
    }
    if (spans_match) {
      if (e > 0) spans = put(state.spans, 3 * e * first, snapshot.spans, spans, 3 * e * w);
    } else {
      // The token vectors changed shape since the snapshot: its spans no
      // longer point at these blocks' tokens. Empty keys force a re-encode.
      for (size_t c = 0; c < 3; ++c) std::fill_n(state.keys[c].begin() + static_cast<std::ptrdiff_t>(first), w, EMPTY_BLOCK_KEY);
      spans += 3 * snapshot.span_count * w;
    }
    nonzero = put(state.nonzero, 3 * first, snapshot.nonzero, nonzero, 3 * w);
    costs = put(state.token_costs, 3 * first, snapshot.token_costs, costs, 3 * w);
    std::fill_n(state.stamps.begin() + static_cast<std::ptrdiff_t>(first), w, state.stamp);
  }
  // The cache content changed but the frame's arrays did not. A record left in place would let
  // frame_holds_memo report a match that no longer exists.
  forget_frame_copy(state, rect);
  const PixelRect p = pixel_rect(state, rect);
  size_t pixels = 0;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = p.y0; y < p.y1; ++y) {
      pixels = put(state.pixels[c], y * state.pixel_stride[c] + p.x0, snapshot.pixels, pixels, p.x1 - p.x0);
    }
  }
  // Both cursors must have used up their vectors; a remainder means the rectangle or the pixel
  // size is not the one the snapshot was taken with.
  TROVEX_CHECK(pixels == snapshot.pixels.size() && keys == snapshot.keys.size(),
               "a snapshot goes back into the rectangle it came from");
}

// Handles one token vector at a time: copies the referenced tokens into a new vector, points each
// span at its copy and drops the rest. Counts stay, only starts move.
void compact_group_token_spans(GroupState& state) {
  const size_t e = state.span_count();
  if (e == 0) return;
  TROVEX_CHECK(state.token_vectors.size() >= e, "every span's token vector exists");
  for (size_t p = 0; p < e; ++p) {
    std::vector<Token>& tokens = state.token_vectors[p];
    uint64_t live = 0;
    // Entries of the e vectors alternate, so stepping by e stays with vector p: for e = 2 and p =
    // 1 it visits 1, 3, 5.
    for (size_t i = p; i < state.spans.size(); i += e) live += state.spans[i].count;
    // A rewrite waits until more than half the tokens are dead, and small vectors are left alone:
    // 1000 live tokens allow 4096, 3000 allow 6000.
    if (tokens.size() <= std::max<uint64_t>(4096, 2 * live)) continue;
    std::vector<Token> kept;
    kept.reserve(live);
    for (size_t i = p; i < state.spans.size(); i += e) {
      BlockTokenSpan& s = state.spans[i];
      // Summed in 64 bits, since start + count could wrap in 32 bits and pass the test.
      TROVEX_CHECK(uint64_t{s.start} + s.count <= tokens.size(), "a token span lies inside its vector");
      // Taken before the insert, while the size is still the offset where the copy will begin.
      const uint32_t start = static_cast<uint32_t>(kept.size());
      kept.insert(kept.end(), tokens.begin() + s.start, tokens.begin() + s.start + s.count);
      s.start = start;
    }
    tokens = std::move(kept);
  }
}

// Works like the token compaction, but on a single cost vector and with the live count kept in the
// state. price_keys runs parallel to price_spans and decides which entries are live.
void compact_price_record(GroupState& state) {
  if (state.price_costs.size() <= std::max<uint64_t>(4096, 2 * state.price_live)) return;
  std::vector<float> kept;
  kept.reserve(state.price_live);
  for (size_t i = 0; i < state.price_spans.size(); ++i) {
    BlockTokenSpan& s = state.price_spans[i];
    // An entry without a key keeps no costs, so its span is reset rather than left pointing at an
    // old offset.
    if (state.price_keys[i] == EMPTY_BLOCK_KEY) {
      s = BlockTokenSpan{};
      continue;
    }
    TROVEX_CHECK(uint64_t{s.start} + s.count <= state.price_costs.size(), "a priced span lies inside the costs");
    const uint32_t start = static_cast<uint32_t>(kept.size());
    kept.insert(kept.end(), state.price_costs.begin() + s.start, state.price_costs.begin() + s.start + s.count);
    s.start = start;
  }
  // price_live also sets the threshold above, so a count that drifted from the spans is treated as
  // an invariant failure.
  TROVEX_CHECK(kept.size() == state.price_live, "the priced spans hold the live costs");
  state.price_costs = std::move(kept);
}

// Leaves spans and token_vectors empty, so span_count() is 0 at first. Planes are sized in whole
// blocks: 60 x 60 pixels in 8 x 8 blocks get 64 x 64 planes.
GroupState new_group_memo_state(size_t width_blocks, size_t height_blocks, size_t pixel_width, size_t pixel_height) {
  TROVEX_CHECK(pixel_width <= 8 * width_blocks && pixel_height <= 8 * height_blocks,
               "a group's pixels lie inside its blocks");
  GroupState s;
  s.width_blocks = width_blocks;
  const size_t blocks = width_blocks * height_blocks;
  for (size_t c = 0; c < 3; ++c) {
    s.keys[c].assign(blocks, EMPTY_BLOCK_KEY);
    s.levels[c].assign(64 * blocks, 0);
    s.dc_stride[c] = width_blocks;
    s.dc_levels[c].assign(blocks, 0);
    s.dc_values[c].assign(blocks, 0.0f);
    s.pixel_stride[c] = 8 * width_blocks;
    s.pixels[c].assign(64 * blocks, 0.0f);
  }
  s.nonzero.assign(3 * blocks, 0);
  // NaN compares unequal even to itself, so an unknown cost has to be detected with isnan, not
  // with ==.
  s.token_costs.assign(3 * blocks, std::numeric_limits<float>::quiet_NaN());
  s.stamps.assign(blocks, 0);
  s.frame_copy.assign(blocks, FRAME_COPY_NONE);
  s.pixel_width = pixel_width;
  s.pixel_height = pixel_height;
  return s;
}

namespace {

// A group of width 0 cannot slip through the product test, because cx > 0 and x + cx <= width
// already fail for it.
void check_transform(const GroupState& s, const MemoTransform& t) {
  // (y + cy) x width <= blocks is y + cy <= the group's rows, without the
  // division.
  TROVEX_CHECK(t.cx > 0 && t.cy > 0 && t.x + t.cx <= s.width_blocks && (t.y + t.cy) * s.width_blocks <= s.block_count(),
               "a cached transform lies inside its group");
}

}  // namespace

// Walks the covered blocks in raster order, j = dy x cx + dx. The view packs levels by j, the
// state by block index k: in a group 32 blocks wide, the last block of a 2 x 2 transform at (4, 2)
// has j = 3 and k = 3 x 32 + 5 = 101. Pixels, spans and frame_copy are not touched here.
void store_memo_channel(GroupState& state, const MemoTransform& t, size_t c, uint32_t key, const MemoChannelView& v) {
  check_transform(state, t);
  for (size_t j = 0; j < t.cx * t.cy; ++j) {
    const size_t dx = j % t.cx, dy = j / t.cx;
    const size_t k = (t.y + dy) * state.width_blocks + t.x + dx;
    state.keys[c][k] = j == 0 ? key : EMPTY_BLOCK_KEY;
    std::copy_n(v.levels + 64 * j, 64, state.levels[c].begin() + static_cast<std::ptrdiff_t>(64 * k));
    const int32_t dc = v.dc_levels[dy * v.dc_stride + dx];
    // Checked before the cast to 16 bits, which would otherwise change the value silently.
    TROVEX_CHECK(dc >= -32768 && dc <= 32767, "a quantised DC is coded in 16 bits");
    state.dc_levels[c][(t.y + dy) * state.dc_stride[c] + t.x + dx] = static_cast<int16_t>(dc);
    state.dc_values[c][k] = v.dc_values[dy * v.dc_stride + dx];
    const uint32_t share = v.shares[dy * v.share_stride + dx];
    TROVEX_CHECK(share < 256, "a block's nonzero share fits its byte");
    state.nonzero[3 * k + c] = static_cast<uint8_t>(share);
    state.stamps[k] = state.stamp;
  }
}

// Mirrors store_memo_channel. It does not look at the keys, so the caller must already know that
// the cached content is the one it wants.
void load_memo_channel(const GroupState& state, const MemoTransform& t, size_t c, const MemoChannelView& v) {
  check_transform(state, t);
  for (size_t j = 0; j < t.cx * t.cy; ++j) {
    const size_t dx = j % t.cx, dy = j / t.cx;
    const size_t k = (t.y + dy) * state.width_blocks + t.x + dx;
    std::copy_n(state.levels[c].begin() + static_cast<std::ptrdiff_t>(64 * k), 64, v.levels + 64 * j);
    v.dc_levels[dy * v.dc_stride + dx] = state.dc_levels[c][(t.y + dy) * state.dc_stride[c] + t.x + dx];
    v.dc_values[dy * v.dc_stride + dx] = state.dc_values[c][k];
    v.shares[dy * v.share_stride + dx] = state.nonzero[3 * k + c];
  }
}

// Each covered block must be recorded at the offset it has when levels run in raster order from
// level_offset: a 2 x 1 transform at 128 needs 128 and 192. frame_mark is not consulted here, so
// comparing it is up to the caller.
bool frame_holds_memo(const GroupState& state, const MemoTransform& t, uint32_t level_offset) {
  check_transform(state, t);
  if (state.frame_copy.size() != state.block_count()) return false;
  uint32_t expected = level_offset;
  for (size_t dy = 0; dy < t.cy; ++dy) {
    const uint32_t* held = &state.frame_copy[(t.y + dy) * state.width_blocks + t.x];
    for (size_t dx = 0; dx < t.cx; ++dx, expected += 64) {
      if (held[dx] != expected) return false;
    }
  }
  return true;
}

bool load_held_memo_shares(const GroupState& state, const MemoTransform& t, uint32_t level_offset,
                           const std::array<uint32_t*, 3>& shares, size_t stride) {
  if (!frame_holds_memo(state, t, level_offset)) return false;
  for (size_t dy = 0; dy < t.cy; ++dy) {
    // Shares are stored three per block, so one pointer to the row's first block serves all
    // channels.
    const uint8_t* nonzero = &state.nonzero[3 * ((t.y + dy) * state.width_blocks + t.x)];
    for (size_t dx = 0; dx < t.cx; ++dx) {
      for (size_t c = 0; c < 3; ++c) shares[c][dy * stride + dx] = nonzero[3 * dx + c];
    }
  }
  return true;
}

void mark_frame_holds_memo(GroupState& state, const MemoTransform& t, uint32_t level_offset) {
  check_transform(state, t);
  // The strict bound keeps every offset written below distinct from FRAME_COPY_NONE, and makes the
  // cast to 32 bits lossless.
  TROVEX_CHECK(level_offset + 64 * t.cx * t.cy < FRAME_COPY_NONE, "a group's levels are counted in 32 bits");
  // A record of the wrong size is rebuilt with no block held before this transform is entered.
  if (state.frame_copy.size() != state.block_count()) state.frame_copy.assign(state.block_count(), FRAME_COPY_NONE);
  for (size_t j = 0; j < t.cx * t.cy; ++j) {
    state.frame_copy[(t.y + j / t.cx) * state.width_blocks + t.x + j % t.cx] = static_cast<uint32_t>(level_offset + 64 * j);
  }
}

void forget_frame_copy(GroupState& state, BlockRect rect) {
  // Without a record of the right size there is nothing to clear, as frame_holds_memo already
  // answers false.
  if (state.width_blocks == 0 || state.frame_copy.size() != state.block_count()) return;
  const size_t rows = state.block_count() / state.width_blocks;
  for (size_t y = rect.y0; y < std::min(rows, rect.y0 + rect.height); ++y) {
    for (size_t x = rect.x0; x < std::min(state.width_blocks, rect.x0 + rect.width); ++x) {
      state.frame_copy[y * state.width_blocks + x] = FRAME_COPY_NONE;
    }
  }
}

// Block coordinates become pixels by a factor of 8: a transform at (3, 2) starts at column 24 of
// row 16. Bounds are those of the padded planes, not pixel_width, so a transform reaching into the
// padding is stored whole.
void store_memo_pixels(GroupState& state, const MemoTransform& t, const std::array<const float*, 3>& planes,
                       size_t stride) {
  check_transform(state, t);
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(state.pixels[c].size() >= 8 * (t.y + t.cy) * state.pixel_stride[c] &&
                     8 * (t.x + t.cx) <= state.pixel_stride[c],
                 "a cached transform's pixels lie inside the group's planes");
    for (size_t y = 0; y < 8 * t.cy; ++y) {
      std::copy_n(planes[c] + y * stride, 8 * t.cx,
                  state.pixels[c].begin() + static_cast<std::ptrdiff_t>((8 * t.y + y) * state.pixel_stride[c] + 8 * t.x));
    }
  }
}

// Reads the same region that store_memo_pixels writes, padding included; `stride` belongs to the
// caller's planes and may differ from the state's.
void load_memo_pixels(const GroupState& state, const MemoTransform& t, const std::array<float*, 3>& planes,
                      size_t stride) {
  check_transform(state, t);
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(state.pixels[c].size() >= 8 * (t.y + t.cy) * state.pixel_stride[c] &&
                     8 * (t.x + t.cx) <= state.pixel_stride[c],
                 "a cached transform's pixels lie inside the group's planes");
    for (size_t y = 0; y < 8 * t.cy; ++y) {
      std::copy_n(state.pixels[c].begin() + static_cast<std::ptrdiff_t>((8 * t.y + y) * state.pixel_stride[c] + 8 * t.x),
                  8 * t.cx, planes[c] + y * stride);
    }
  }
}

// The early return also keeps height - 1 from wrapping. The last row need only reach the
// rectangle's right edge, not a full stride.
std::vector<uint8_t> copy_byte_rect_rows(const std::vector<uint8_t>& plane, size_t stride, BlockRect rect) {
  std::vector<uint8_t> out;
  if (rect.width == 0 || rect.height == 0) return out;
  TROVEX_CHECK(rect.x0 + rect.width <= stride && (rect.y0 + rect.height - 1) * stride + rect.x0 + rect.width <= plane.size(),
               "a byte rectangle lies inside its plane");
  for (size_t y = rect.y0; y < rect.y0 + rect.height; ++y) append(out, plane, y * stride + rect.x0, rect.width);
  return out;
}

// `bytes` must hold exactly width x height values, packed as copy_byte_rect_rows returns them. An
// empty rectangle writes nothing, whatever `bytes` holds.
void write_byte_rect_rows(std::vector<uint8_t>& plane, size_t stride, BlockRect rect, const std::vector<uint8_t>& bytes) {
  if (rect.width == 0 || rect.height == 0) return;
  TROVEX_CHECK(bytes.size() == rect.width * rect.height && rect.x0 + rect.width <= stride &&
                   (rect.y0 + rect.height - 1) * stride + rect.x0 + rect.width <= plane.size(),
               "a byte rectangle lies inside its plane");
  size_t offset = 0;
  for (size_t y = rect.y0; y < rect.y0 + rect.height; ++y) offset = put(plane, y * stride + rect.x0, bytes, offset, rect.width);
}

}  // namespace trovex
