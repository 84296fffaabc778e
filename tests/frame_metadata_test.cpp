// The strategy map and the HF metadata an LF group carries about its blocks.
#include "frame/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"

namespace trovex {
namespace {

// Raw bytes after placing one transform on a new map: (x, y, byte) of every
// block that differs from 1.
struct Placement {
  uint64_t xsize, ysize, bx, by;
  uint8_t code;
  std::vector<std::array<uint64_t, 3>> changed;  // x, y, byte
};

TEST(StrategyMap, PlacesATransformOverTheBlocksItCovers) {
  const std::vector<Placement> rows = {
      {4, 4, 2, 3, 0, {}},                      // an 8x8 DCT: its byte was already 1
      {4, 4, 2, 3, 17, {{2, 3, 35}}},          // identity
      {1, 4, 0, 0, 22, {{0, 0, 45}, {0, 1, 44}, {0, 2, 44}, {0, 3, 44}}},  // 8 x 32: one across, four down
      {4, 8, 0, 7, 23, {{0, 7, 47}, {1, 7, 46}, {2, 7, 46}, {3, 7, 46}}},  // 32 x 8
  };
  for (const Placement& p : rows) {
    SCOPED_TRACE("code " + std::to_string(p.code));
    AcStrategyMap map(p.xsize, p.ysize);
    set_block_strategy(map, p.bx, p.by, p.code);
    std::vector<uint8_t> want(p.xsize * p.ysize, 1);
    for (const auto& c : p.changed) want[c[1] * p.xsize + c[0]] = static_cast<uint8_t>(c[2]);
    EXPECT_EQ(map.data, want);
  }
  // A 32 x 32 transform: 9 on its first block, 8 on the other fifteen; a
  // first and a covered block of a 16 x 16 carry its codestream value 4.
  AcStrategyMap map(8, 8);
  set_block_strategy(map, 0, 0, 4);
  set_block_strategy(map, 4, 4, 3);
  uint32_t nines = 0, eights = 0;
  for (uint8_t b : map.data) {
    nines += b == 9;
    eights += b == 8;
  }
  EXPECT_EQ(nines, 1u);
  EXPECT_EQ(eights, 15u);
  EXPECT_EQ(codestream_strategy_at(map, 4, 4), 4);
  EXPECT_EQ(codestream_strategy_at(map, 5, 5), 4);
  EXPECT_EQ(codestream_strategy_at(map, 1, 1), 5);
}

TEST(StrategyMap, ATransformThatLeavesTheMapIsRefusedAndWritesNothing) {
  AcStrategyMap map(8, 8);
  try {
    set_block_strategy(map, 6, 0, 4);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "transform out of bounds: (6,0) +4x4 on 8x8");
  }
  EXPECT_EQ(map.data, std::vector<uint8_t>(64, 1));
}

TEST(StrategyMap, ProblemsThatMakeAMapUncodable) {
  const auto with = [](uint64_t xs, uint64_t ys, std::vector<std::pair<uint64_t, uint8_t>> bytes) {
    AcStrategyMap m(xs, ys);
    for (const auto& [i, b] : bytes) m.data[i] = b;
    return m;
  };
  AcStrategyMap crossing(40, 4);
  set_block_strategy(crossing, 30, 0, 4);  // blocks 30..33: across the group border at 32
  AcStrategyMap aligned(40, 4);
  set_block_strategy(aligned, 28, 0, 4);
  const struct {
    const char* name;
    AcStrategyMap map;
    bool codable;
  } rows[] = {
      {"a new map", AcStrategyMap(5, 3), true},
      {"a 32 x 32 inside a group", aligned, true},
      {"a 32 x 32 across groups", crossing, false},
      {"a byte past the codes", with(2, 2, {{1, 48}}), false},
      {"a covered block alone", with(2, 2, {{3, 6}}), false},
      {"a 16 x 16 without its last block", with(2, 2, {{0, 7}, {1, 6}, {2, 6}}), false},
      {"a 16 x 16 that leaves the map", with(3, 1, {{2, 7}}), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(strategy_map_problem(row.map).empty(), row.codable) << row.name << ": " << strategy_map_problem(row.map);
  }
}

}  // namespace
}  // namespace trovex
