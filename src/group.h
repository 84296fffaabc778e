// The cached encoding state of one AC group and the rectangle snapshots that
// let a trial change to the group be undone.
//
// The state holds, per 8x8 block of the group (index = block row x the
// group's width in blocks + block column), what the last encoding of the
// group left: per channel a key (all bits set = empty, so the next encoding
// recomputes the block), 64 levels, a quantised DC value in a plane of its
// own stride, a DC value; token spans into the group's token vectors (one
// span per block, channel and token vector); the nonzero-plane values and
// token costs of the three channels; the stamp of the round that encoded
// the block. Beside them the group's three pixel planes and the token
// vectors themselves.
//
// A snapshot copies a rectangle of blocks out and back; it never copies the
// token vectors, which only grow between compactions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "token.h"

namespace trovex {

inline constexpr uint32_t EMPTY_BLOCK_KEY = 0xFFFFFFFFu;
// A block whose cached content the frame's own arrays do not hold as it is.
inline constexpr uint32_t FRAME_COPY_NONE = 0xFFFFFFFFu;

struct BlockTokenSpan {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const BlockTokenSpan&) const = default;
};

struct GroupState {
  size_t width_blocks = 0;
  std::array<std::vector<uint32_t>, 3> keys;
  std::array<std::vector<int32_t>, 3> levels;  // 64 per block
  std::array<std::vector<int16_t>, 3> dc_levels;
  std::array<size_t, 3> dc_stride{};
  std::array<std::vector<float>, 3> dc_values;
  // Per block, channel-major, one entry per token vector:
  // spans[(block x 3 + channel) x e + vector], e = span_count().
  std::vector<BlockTokenSpan> spans;
  std::vector<uint8_t> nonzero;     // 3 per block
  std::vector<float> token_costs;   // 3 per block
  std::vector<uint32_t> stamps;     // per block
  std::array<std::vector<float>, 3> pixels;
  std::array<size_t, 3> pixel_stride{};
  size_t pixel_width = 0, pixel_height = 0;
  std::vector<std::vector<Token>> token_vectors;
  uint32_t stamp = 0;
  // Transforms the encodings took from the cache whole, and transforms
  // they encoded (wholly or in some channels), over the state's life.
  uint64_t reused_transforms = 0, encoded_transforms = 0;
  // Of the reused transforms, those the frame's arrays already held, so
  // that nothing was copied back.
  uint64_t kept_transforms = 0;
  // Per block, where the frame's own arrays hold exactly this block's
  // cached content: the offset of its 64 levels in the group's share of the
  // frame's levels (its DC, DC value and pixels at the block's own place),
  // or FRAME_COPY_NONE. Set when an encoding through the cache loads or
  // stores the block; cleared where anything else writes the cache's
  // content. The record holds only while `frame_mark` is the frame's count
  // of writes to the group after this state's last encoding: any other write
  // of the frame's arrays moves that count on.
  std::vector<uint32_t> frame_copy;
  uint64_t frame_mark = 0;
  // The pricing's record of the tokens it made, 3 entries per block (per
  // channel, at transforms' first blocks; empty before the first pricing):
  // the cache key of the channel's levels when it was priced
  // (EMPTY_BLOCK_KEY: none), their nonzero count, the count context its
  // tokens were made in, and the span of their costs in `price_costs`, in
  // token order. A key
  // names the channel's levels, so a channel priced again under the same
  // key and count context makes the same tokens; `price_live` counts the
  // costs the spans reference. `priced_kept` counts the channels whose
  // costs came from the record, over the state's life.
  std::vector<uint32_t> price_keys, price_counts, price_contexts;
  std::vector<BlockTokenSpan> price_spans;
  std::vector<float> price_costs;
  uint64_t price_live = 0;
  uint64_t priced_kept = 0;
  // The last encoding through the cache as it walked the group, so that the
  // next one can start below the rows it would find as they were: the
  // strategy and quantiser bytes it read (per block, raster order), the
  // keys, nonzero shares and record of the frame's copy it left, the matrix
  // scales of its keys, and per block row r (and one past the last) the group's levels
  // of the transforms whose first blocks lie above r, their count, and
  // whether none of them reaches row r or below. Empty until the first
  // encoding.
  std::vector<uint8_t> walked_strategy, walked_quant, walked_nonzero;
  std::array<std::vector<uint32_t>, 3> walked_keys;
  std::vector<uint32_t> walked_copy;
  std::vector<uint32_t> row_levels, row_transforms;
  std::vector<uint8_t> row_clean;
  uint32_t walked_x_qm = 0, walked_b_qm = 0;
  // Whether the cost table the encodings trellis with (which stays the same
  // while the cache lives) prices every token at 0 bits or more, once known
  // (`rates_table` names the table asked about).
  const void* rates_table = nullptr;
  bool rates_nonnegative = false;

  size_t block_count() const { return keys[0].size(); }
  // Token spans per block and channel (0 before the first encoding).
  size_t span_count() const { return block_count() == 0 ? 0 : spans.size() / (3 * block_count()); }
};

// An empty cache of a group of width_blocks x height_blocks blocks: every
// key empty, every stamp 0, no block recorded as held by the frame's
// arrays, no token vectors (no spans), the token costs unknown (NaN); its
// pixel planes pixel_width x pixel_height (the group's pixel size) inside
// rows and columns of whole blocks (8 x the block counts), so that a
// transform reaching into the frame's padding keeps its pixels there too.
GroupState new_group_memo_state(size_t width_blocks, size_t height_blocks, size_t pixel_width, size_t pixel_height);

// The group encoder's cache keys of one transform's channels (X, Y, B),
// from its strategy code (below 32), its quantiser byte, the nonzero counts
// predicted for its three channels and the frame's X and B matrix scales
// (below 8):
//   Y: code << 16 | Y prediction << 8 | qf
//   X: code << 27 | x_qm_scale << 24 | Y prediction << 16 | X prediction << 8 | qf
//   B: code << 27 | b_qm_scale << 24 | Y prediction << 16 | B prediction << 8 | qf
// The code makes a key hold only for the same transform at the same place;
// X and B hold Y's prediction because they are coded against Y's result.
// No key is ever EMPTY_BLOCK_KEY.
// (Here, so that the encoder's walk over a group's transforms inlines it.)
inline std::array<uint32_t, 3> group_block_keys(uint32_t code, uint32_t qf, std::array<uint32_t, 3> predictions,
                                                uint32_t x_qm_scale, uint32_t b_qm_scale) {
  TROVEX_CHECK(code < 32 && qf < 256 && x_qm_scale < 8 && b_qm_scale < 8 && predictions[0] < 256 &&
                   predictions[1] < 256 && predictions[2] < 256,
               "a block's cache key holds its inputs");
  const uint32_t y = predictions[1] << 8 | qf;
  return {code << 27 | x_qm_scale << 24 | predictions[1] << 16 | predictions[0] << 8 | qf, code << 16 | y,
          code << 27 | b_qm_scale << 24 | predictions[1] << 16 | predictions[2] << 8 | qf};
}

// Where one channel of one transform lives in the encoder's own arrays:
// its levels (64 per covered block, the covered blocks in raster order),
// its blocks' quantised DC and DC values (planes of the given stride at the
// transform's first block) and its blocks' nonzero shares (a plane of the
// given stride at the same place).
struct MemoChannelView {
  int32_t* levels = nullptr;
  int32_t* dc_levels = nullptr;
  float* dc_values = nullptr;
  size_t dc_stride = 0;
  uint32_t* shares = nullptr;
  size_t share_stride = 0;
};

struct BlockRect {
  size_t x0 = 0, y0 = 0, width = 0, height = 0;  // in blocks
};

// A transform of cx x cy blocks with its first block at (x, y) of the group.
struct MemoTransform {
  size_t x = 0, y = 0, cx = 1, cy = 1;
};

// Stores channel c of the transform under `key` (its other blocks' keys
// emptied, so that a later layout never reads them) and stamps its blocks
// with the state's stamp; loads it back into the encoder's arrays.
void store_memo_channel(GroupState& state, const MemoTransform& t, size_t c, uint32_t key, const MemoChannelView& v);
void load_memo_channel(const GroupState& state, const MemoTransform& t, size_t c, const MemoChannelView& v);

// Whether the frame's arrays hold every block of the transform as the cache
// does, its levels at `level_offset` in the group's share (state.frame_copy);
// and the record that they now do.
bool frame_holds_memo(const GroupState& state, const MemoTransform& t, uint32_t level_offset);
void mark_frame_holds_memo(GroupState& state, const MemoTransform& t, uint32_t level_offset);
// When the frame's arrays hold the transform (frame_holds_memo), loads only
// the nonzero shares of its three channels, into planes of the given stride
// at its first block, and gives true; else leaves the shares, giving false.
bool load_held_memo_shares(const GroupState& state, const MemoTransform& t, uint32_t level_offset,
                           const std::array<uint32_t*, 3>& shares, size_t stride);
// Clears the record over a rectangle of blocks (clipped to the group).
void forget_frame_copy(GroupState& state, BlockRect rect);

// The transform's 8 cx x 8 cy pixels of the three planes (rows of the given
// stride at the transform's first pixel) into the state's pixel planes, and
// back.
void store_memo_pixels(GroupState& state, const MemoTransform& t, const std::array<const float*, 3>& planes,
                       size_t stride);
void load_memo_pixels(const GroupState& state, const MemoTransform& t, const std::array<float*, 3>& planes,
                      size_t stride);

struct GroupStateSnapshot {
  std::vector<uint32_t> keys;
  std::vector<int32_t> levels;
  std::vector<int16_t> dc_levels;
  std::vector<float> dc_values;
  std::vector<BlockTokenSpan> spans;
  std::vector<uint8_t> nonzero;
  std::vector<float> token_costs;
  std::vector<uint32_t> stamps;
  std::vector<float> pixels;
  BlockRect rect;
  size_t span_count = 0;
};

// Copies the rectangle's part of every per-block buffer and of the pixel
// planes (clipped to the planes). A rectangle outside the group is an
// invariant failure.
GroupStateSnapshot snapshot_group_block_rect(const GroupState& state, BlockRect rect);

// Writes a snapshot back into the same places. The spans come back only
// when the state still has the snapshot's span count; otherwise the restored
// blocks' keys are emptied (every bit set) so that the next encoding
// recomputes them instead of reading spans that no longer match. The
// restored blocks take the state's current stamp, and lose their record of
// the frame's copy (the frame's arrays still hold what they held).
void copy_group_buffers(GroupState& state, const GroupStateSnapshot& snapshot);

// Rebuilds the pricing's costs when they hold more than max(4096, 2 n)
// values, n being those its spans reference, with exactly those values
// (span by span in block and channel order), and moves the spans.
void compact_price_record(GroupState& state);

// Rebuilds each token vector that holds more than max(4096, 2 n) tokens,
// n being the tokens its spans reference, with exactly those tokens (span by
// span in span order), and moves the spans to the new offsets.
void compact_group_token_spans(GroupState& state);

// The width bytes at x0 of rows y0 .. y0 + height - 1 of a byte plane of the
// given stride, row after row (empty when width or height is 0), and the
// inverse write.
std::vector<uint8_t> copy_byte_rect_rows(const std::vector<uint8_t>& plane, size_t stride, BlockRect rect);
void write_byte_rect_rows(std::vector<uint8_t>& plane, size_t stride, BlockRect rect, const std::vector<uint8_t>& bytes);

}  // namespace trovex
