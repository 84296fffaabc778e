// Group state snapshots: a rectangle of blocks out and back, the span-count
// rule, token-vector compaction and byte rectangles.
#include "group.h"

#include <gtest/gtest.h>

#include <random>

namespace trovex {
namespace {

// A group of 5 x 4 blocks whose pixel planes (37 x 29, so the last blocks
// are partly outside) have strides of their own; `e` spans per block and
// channel; every buffer filled from `seed`.
GroupState make_state(size_t e, uint32_t seed) {
  std::mt19937 rng(seed);
  GroupState s;
  s.width_blocks = 5;
  const size_t blocks = 20;
  for (size_t c = 0; c < 3; ++c) {
    s.keys[c].resize(blocks);
    s.levels[c].resize(64 * blocks);
    s.dc_stride[c] = 5 + c;
    s.dc_levels[c].resize(4 * s.dc_stride[c]);
    s.dc_values[c].resize(blocks);
    s.pixel_stride[c] = 40 + c;
    s.pixels[c].resize(29 * s.pixel_stride[c]);
  }
  s.pixel_width = 37;
  s.pixel_height = 29;
  s.spans.resize(3 * e * blocks);
  s.nonzero.resize(3 * blocks);
  s.token_costs.resize(3 * blocks);
  s.stamps.resize(blocks);
  s.token_vectors.resize(e);
  for (size_t c = 0; c < 3; ++c) {
    for (auto& v : s.keys[c]) v = rng() % 1000;
    for (auto& v : s.levels[c]) v = int32_t(rng() % 21) - 10;
    for (auto& v : s.dc_levels[c]) v = int16_t(rng() % 2001) - 1000;
    for (auto& v : s.dc_values[c]) v = float(rng() % 1000) * 0.25f;
    for (auto& v : s.pixels[c]) v = float(rng() % 1000) * 0.5f;
  }
  for (auto& sp : s.spans) sp = BlockTokenSpan{uint32_t(rng() % 100), uint32_t(rng() % 7)};
  for (auto& v : s.nonzero) v = uint8_t(rng());
  for (auto& v : s.token_costs) v = float(rng() % 500);
  for (auto& v : s.stamps) v = 1;
  s.stamp = 7;
  return s;
}

void expect_same_buffers(const GroupState& a, const GroupState& b) {
  EXPECT_EQ(a.keys, b.keys);
  EXPECT_EQ(a.levels, b.levels);
  EXPECT_EQ(a.dc_levels, b.dc_levels);
  EXPECT_EQ(a.dc_values, b.dc_values);
  EXPECT_EQ(a.spans, b.spans);
  EXPECT_EQ(a.nonzero, b.nonzero);
  EXPECT_EQ(a.token_costs, b.token_costs);
  EXPECT_EQ(a.pixels, b.pixels);
}

TEST(GroupSnapshot, RestoreGivesBackTheRectangleExactlyAndLeavesTheRest) {
  struct Case {
    const char* name;
    BlockRect rect;
  };
  const Case cases[] = {
      {"whole group", {0, 0, 5, 4}},
      {"right and bottom edge (pixels clipped)", {3, 2, 2, 2}},
      {"one block", {1, 1, 1, 1}},
      {"no rows", {0, 0, 5, 0}},
  };
  for (const Case& c : cases) {
    const GroupState original = make_state(2, 1);
    GroupState state = original;
    const GroupStateSnapshot snap = snapshot_group_block_rect(state, c.rect);
    const GroupState changed = make_state(2, 2);  // every buffer different
    state = changed;
    state.stamp = 9;
    copy_group_buffers(state, snap);
    // Expected: the original inside the rectangle, the changed state outside.
    GroupState expected = changed;
    for (size_t y = c.rect.y0; y < c.rect.y0 + c.rect.height; ++y) {
      for (size_t x = c.rect.x0; x < c.rect.x0 + c.rect.width; ++x) {
        const size_t b = y * 5 + x;
        for (size_t ch = 0; ch < 3; ++ch) {
          expected.keys[ch][b] = original.keys[ch][b];
          std::copy_n(&original.levels[ch][64 * b], 64, &expected.levels[ch][64 * b]);
          expected.dc_levels[ch][y * expected.dc_stride[ch] + x] = original.dc_levels[ch][y * original.dc_stride[ch] + x];
          expected.dc_values[ch][b] = original.dc_values[ch][b];
          expected.nonzero[3 * b + ch] = original.nonzero[3 * b + ch];
          expected.token_costs[3 * b + ch] = original.token_costs[3 * b + ch];
        }
        std::copy_n(&original.spans[6 * b], 6, &expected.spans[6 * b]);
        EXPECT_EQ(state.stamps[b], 9u) << c.name;
      }
    }
    for (size_t ch = 0; ch < 3; ++ch) {
      for (size_t y = c.rect.y0 * 8; y < std::min<size_t>(29, (c.rect.y0 + c.rect.height) * 8); ++y) {
        for (size_t x = c.rect.x0 * 8; x < std::min<size_t>(37, (c.rect.x0 + c.rect.width) * 8); ++x) {
          const size_t i = y * expected.pixel_stride[ch] + x;
          expected.pixels[ch][i] = original.pixels[ch][i];
        }
      }
    }
    expect_same_buffers(state, expected);
  }
}

TEST(GroupSnapshot, ChangedSpanCountEmptiesTheRestoredKeys) {
  // (span count at the snapshot, span count at the restore): a snapshot
  // taken before the first encoding (0) is restored into an encoded state too.
  const std::pair<size_t, size_t> cases[] = {{2, 3}, {0, 2}, {2, 0}};
  for (auto [before, after] : cases) {
    GroupState state = make_state(before, 3);
    const BlockRect rect{1, 1, 2, 2};
    const GroupStateSnapshot snap = snapshot_group_block_rect(state, rect);
    GroupState changed = make_state(after, 4);
    state = changed;
    copy_group_buffers(state, snap);
    EXPECT_EQ(state.spans, changed.spans) << before << " -> " << after;
    for (size_t b = 0; b < 20; ++b) {
      const bool inside = b % 5 >= 1 && b % 5 < 3 && b / 5 >= 1 && b / 5 < 3;
      for (size_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(state.keys[ch][b], inside ? EMPTY_BLOCK_KEY : changed.keys[ch][b]) << before << " -> " << after;
      }
    }
  }
}

TEST(GroupTokens, CompactionKeepsReferencedTokensOnlyPastTheLimits) {
  struct Case {
    size_t vector_size, live;
    bool compacted;
  };
  const Case cases[] = {{4096, 10, false}, {5000, 2400, true}, {5000, 2600, false}};
  for (const Case& c : cases) {
    GroupState s = make_state(1, 5);
    s.token_vectors[0].resize(c.vector_size);
    for (size_t i = 0; i < c.vector_size; ++i) s.token_vectors[0][i] = Token(uint32_t(i), uint32_t(i * 3));
    // Spans of the 60 (block, channel) pairs, back to front and spaced out.
    size_t left = c.live;
    for (size_t i = 0; i < s.spans.size(); ++i) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, c.live / 60 + 1));
      left -= n;
      s.spans[i] = BlockTokenSpan{static_cast<uint32_t>(c.vector_size - (i + 1) * (c.vector_size / 61)), n};
    }
    ASSERT_EQ(left, 0u);
    const GroupState before = s;
    compact_group_token_spans(s);
    EXPECT_EQ(s.token_vectors[0].size(), c.compacted ? c.live : c.vector_size) << c.vector_size << " " << c.live;
    for (size_t i = 0; i < s.spans.size(); ++i) {
      const BlockTokenSpan a = before.spans[i], b = s.spans[i];
      ASSERT_EQ(a.count, b.count);
      for (uint32_t k = 0; k < a.count; ++k) {
        EXPECT_EQ(s.token_vectors[0][b.start + k], before.token_vectors[0][a.start + k]);
      }
    }
  }
}

// The pricing's record keeps the costs of the entries that still have a
// key, in their spans, once its dead costs pass the limits.
TEST(GroupTokens, PriceRecordCompactionKeepsTheLiveCostsPastTheLimits) {
  struct Case {
    size_t cost_count, live;
    bool compacted;
  };
  const Case cases[] = {{4096, 10, false}, {5000, 2400, true}, {5000, 2600, false}};
  for (const Case& c : cases) {
    GroupState s = make_state(2, 5);
    const size_t entries = 3 * s.block_count();
    s.price_keys.assign(entries, EMPTY_BLOCK_KEY);
    s.price_contexts.assign(entries, 0);
    s.price_spans.assign(entries, BlockTokenSpan{});
    s.price_costs.resize(c.cost_count);
    for (size_t i = 0; i < c.cost_count; ++i) s.price_costs[i] = 0.5f * static_cast<float>(i);
    // Every other entry live, back to front and spaced out; the dead ones
    // keep spans that overlap the live ones'.
    const size_t live_entries = (entries + 1) / 2;
    size_t left = c.live;
    for (size_t i = 0; i < entries; ++i) {
      const uint32_t start = static_cast<uint32_t>(c.cost_count - (i / 2 + 1) * (c.cost_count / (live_entries + 1)));
      if (i % 2 == 1) {
        s.price_spans[i] = BlockTokenSpan{start, 3};
        continue;
      }
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, c.live / live_entries + 1));
      left -= n;
      s.price_keys[i] = static_cast<uint32_t>(i);
      s.price_spans[i] = BlockTokenSpan{start, n};
    }
    ASSERT_EQ(left, 0u);
    s.price_live = c.live;
    const GroupState before = s;
    compact_price_record(s);
    EXPECT_EQ(s.price_costs.size(), c.compacted ? c.live : c.cost_count) << c.cost_count << " " << c.live;
    EXPECT_EQ(s.price_keys, before.price_keys);
    for (size_t i = 0; i < entries; i += 2) {
      const BlockTokenSpan a = before.price_spans[i], b = s.price_spans[i];
      ASSERT_EQ(a.count, b.count);
      for (uint32_t k = 0; k < a.count; ++k) EXPECT_EQ(s.price_costs[b.start + k], before.price_costs[a.start + k]);
    }
  }
}

// Each input of a transform's coding changes the keys of exactly the
// channels coded with it; no key is ever the empty one.
TEST(GroupMemoKeys, EachInputReachesTheChannelsCodedWithIt) {
  const auto keys = [](uint32_t code, uint32_t qf, std::array<uint32_t, 3> p, uint32_t xs, uint32_t bs) {
    return group_block_keys(code, qf, p, xs, bs);
  };
  const std::array<uint32_t, 3> base = keys(3, 40, {5, 6, 7}, 2, 3);
  struct Case {
    const char* input;
    std::array<uint32_t, 3> changed;
    std::array<bool, 3> differs;  // X, Y, B
  };
  const Case cases[] = {
      {"code", keys(4, 40, {5, 6, 7}, 2, 3), {true, true, true}},
      {"quantiser byte", keys(3, 41, {5, 6, 7}, 2, 3), {true, true, true}},
      {"X prediction", keys(3, 40, {9, 6, 7}, 2, 3), {true, false, false}},
      {"Y prediction", keys(3, 40, {5, 9, 7}, 2, 3), {true, true, true}},
      {"B prediction", keys(3, 40, {5, 6, 9}, 2, 3), {false, false, true}},
      {"X matrix scale", keys(3, 40, {5, 6, 7}, 5, 3), {true, false, false}},
      {"B matrix scale", keys(3, 40, {5, 6, 7}, 2, 5), {false, false, true}},
  };
  for (const Case& c : cases)
    for (size_t ch = 0; ch < 3; ++ch) EXPECT_EQ(c.changed[ch] != base[ch], c.differs[ch]) << c.input << " " << ch;
  for (const uint32_t k : keys(23, 255, {255, 255, 255}, 7, 7)) EXPECT_NE(k, EMPTY_BLOCK_KEY);
}

// A transform of 2 x 4 blocks goes into its own blocks' buffers (level
// chunks in raster order), empties its other blocks' keys and comes back
// whole, so that a snapshot of its rectangle holds all of it.
TEST(GroupMemoKeys, ATransformLivesInTheBlocksItCovers) {
  GroupState s = new_group_memo_state(5, 6, 37, 45);
  s.stamp = 4;
  const MemoTransform t{1, 2, 2, 4};
  std::vector<int32_t> levels(512), dc(8 * 3, 0);
  std::vector<float> values(8 * 3, 0.0f);
  std::vector<uint32_t> shares(8 * 4, 0);
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = int32_t(i) - 200;
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 2; ++x) {
      dc[y * 3 + x] = int32_t(10 * y + x) - 15;
      values[y * 3 + x] = 0.5f * float(y * 3 + x);
      shares[y * 4 + x] = 7;
    }
  store_memo_channel(s, t, 2, 1234, {levels.data(), dc.data(), values.data(), 3, shares.data(), 4});
  for (size_t k = 0; k < 30; ++k) {
    const size_t bx = k % 5, by = k / 5;
    const bool covered = bx >= 1 && bx < 3 && by >= 2 && by < 6;
    EXPECT_EQ(s.stamps[k], covered ? 4u : 0u) << k;
    EXPECT_EQ(s.keys[2][k], k == 11 ? 1234u : EMPTY_BLOCK_KEY) << k;
    EXPECT_EQ(s.keys[0][k], EMPTY_BLOCK_KEY) << k;
    if (covered) {
      EXPECT_EQ(s.levels[2][64 * k], levels[64 * ((by - 2) * 2 + bx - 1)]) << k;
    }
  }
  std::vector<int32_t> levels_back(512), dc_back(8 * 3, 0);
  std::vector<float> values_back(8 * 3, 0.0f);
  std::vector<uint32_t> shares_back(8 * 4, 0);
  load_memo_channel(s, t, 2, {levels_back.data(), dc_back.data(), values_back.data(), 3, shares_back.data(), 4});
  EXPECT_EQ(levels_back, levels);
  EXPECT_EQ(dc_back, dc);
  EXPECT_EQ(values_back, values);
  EXPECT_EQ(shares_back, shares);
  GroupState copy = s;
  const GroupStateSnapshot snap = snapshot_group_block_rect(s, BlockRect{1, 2, 2, 4});
  s = new_group_memo_state(5, 6, 37, 45);
  copy_group_buffers(s, snap);
  EXPECT_EQ(s.levels, copy.levels);
  EXPECT_EQ(s.keys, copy.keys);
  EXPECT_EQ(s.dc_levels, copy.dc_levels);
}

// The record of the frame's copy of a 2 x 2 transform at (1, 1) with its
// levels at 128 holds for that transform at that offset only, and a restore
// or a new empty state drops it where it touches the transform's blocks;
// only where it holds are the transform's nonzero shares loaded.
TEST(GroupMemoKeys, TheFrameCopyRecordHoldsUntilTheCacheChanges) {
  const MemoTransform t{1, 1, 2, 2};
  struct Case {
    const char* name;
    MemoTransform asked;
    uint32_t offset;
    bool restore;
    BlockRect rect;
    bool holds;
  };
  const Case cases[] = {
      {"as marked", t, 128, false, {}, true},
      {"other levels", t, 192, false, {}, false},
      {"a part of it", MemoTransform{1, 1, 1, 1}, 128, false, {}, true},
      {"its second row", MemoTransform{1, 2, 2, 1}, 128, false, {}, false},
      {"larger", MemoTransform{1, 1, 2, 3}, 128, false, {}, false},
      {"restored beside it", t, 128, true, BlockRect{3, 0, 1, 4}, true},
      {"restored over one block", t, 128, true, BlockRect{2, 2, 1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupState s = new_group_memo_state(4, 4, 32, 30);
    EXPECT_FALSE(frame_holds_memo(s, t, 128));
    mark_frame_holds_memo(s, t, 128);
    if (c.restore) copy_group_buffers(s, snapshot_group_block_rect(s, c.rect));
    EXPECT_EQ(frame_holds_memo(s, c.asked, c.offset), c.holds);
    // Where the record holds, the transform's shares come from the cache
    // (channel by channel, in planes of stride 5 at its first block); where
    // it does not, the planes are left as they were.
    for (size_t i = 0; i < s.nonzero.size(); ++i) s.nonzero[i] = static_cast<uint8_t>(i + 1);
    std::array<std::vector<uint32_t>, 3> planes;
    for (auto& p : planes) p.assign(5 * 4, 999);
    EXPECT_EQ(load_held_memo_shares(s, c.asked, c.offset, {&planes[0][1], &planes[1][1], &planes[2][1]}, 5), c.holds);
    for (size_t ch = 0; ch < 3; ++ch) {
      for (size_t y = 0; y < 4; ++y) {
        for (size_t x = 0; x < 5; ++x) {
          const bool inside = x >= 1 && x < 1 + c.asked.cx && y < c.asked.cy;
          const size_t k = (c.asked.y + y) * 4 + c.asked.x + x - 1;
          const uint32_t expected = c.holds && inside ? s.nonzero[3 * k + ch] : 999u;
          EXPECT_EQ(planes[ch][y * 5 + x], expected) << ch << " " << x << " " << y;
        }
      }
    }
  }
}

TEST(ByteRect, RowsOutAndBack) {
  std::vector<uint8_t> plane(6 * 4);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = uint8_t(i);
  EXPECT_TRUE(copy_byte_rect_rows(plane, 6, BlockRect{2, 1, 0, 2}).empty());
  const std::vector<uint8_t> rows = copy_byte_rect_rows(plane, 6, BlockRect{2, 1, 3, 2});
  EXPECT_EQ(rows, (std::vector<uint8_t>{8, 9, 10, 14, 15, 16}));
  std::vector<uint8_t> other(6 * 4, 0);
  write_byte_rect_rows(other, 6, BlockRect{2, 1, 3, 2}, rows);
  EXPECT_EQ(copy_byte_rect_rows(other, 6, BlockRect{2, 1, 3, 2}), rows);
  EXPECT_EQ(other[7], 0);
  EXPECT_EQ(other[11], 0);
}

}  // namespace
}  // namespace trovex
