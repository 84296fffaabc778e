// The group grid and the modular stream numbering a decoder derives from the
// frame size: worked values for a few frame sizes.
#include "group_grid.h"

#include <gtest/gtest.h>

#include "check.h"

namespace trovex {
namespace {

TEST(GroupGrid, CountsForFrameSizesAndShifts) {
  struct Case {
    uint64_t w, h;
    uint32_t shift;
    uint64_t dim, groups_x, groups_y, lf_x, lf_y;
  };
  const Case cases[] = {
      {1, 1, 1, 256, 1, 1, 1, 1},           {256, 256, 1, 256, 1, 1, 1, 1},
      {257, 256, 1, 256, 2, 1, 1, 1},       {600, 300, 1, 256, 3, 2, 1, 1},
      {3000, 2000, 1, 256, 12, 8, 2, 1},    {2048, 2049, 1, 256, 8, 9, 1, 2},
      {300, 129, 0, 128, 3, 2, 1, 1},       {1025, 1024, 2, 512, 3, 2, 1, 1},
      {8193, 1, 3, 1024, 9, 1, 2, 1},
  };
  for (const Case& c : cases) {
    const ModularGroupGrid g = modular_group_grid_for_shift(c.w, c.h, c.shift);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " shift " << c.shift);
    EXPECT_EQ(g.group_dim, c.dim);
    EXPECT_EQ(g.lf_group_dim, 8 * c.dim);
    EXPECT_EQ(g.groups_x, c.groups_x);
    EXPECT_EQ(g.groups_y, c.groups_y);
    EXPECT_EQ(g.num_groups, c.groups_x * c.groups_y);
    EXPECT_EQ(g.lf_groups_x, c.lf_x);
    EXPECT_EQ(g.lf_groups_y, c.lf_y);
    EXPECT_EQ(g.num_lf_groups, c.lf_x * c.lf_y);
  }
  EXPECT_THROW(modular_group_grid_for_shift(10, 10, 4), InternalError);
}

TEST(GroupGrid, RectanglesAreCutAtThePlaneEdge) {
  const ModularGroupGrid g = modular_group_grid(600, 300);
  struct Case {
    uint64_t group, plane_w, plane_h;
    GridRect want;
  };
  const Case cases[] = {
      {0, 600, 300, {0, 0, 256, 256}},   {2, 600, 300, {512, 0, 88, 256}},
      {5, 600, 300, {512, 256, 88, 44}}, {4, 600, 300, {256, 256, 256, 44}},
      // A smaller plane (a colour table, a subsampled channel): nothing of it
      // reaches a group whose origin lies beyond its edge.
      {2, 300, 3, {512, 0, 0, 3}},       {3, 300, 3, {0, 256, 256, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(g.group_rect(c.group, c.plane_w, c.plane_h), c.want) << c.group;
  EXPECT_EQ(g.group_rect(5), (GridRect{512, 256, 88, 44}));
  const ModularGroupGrid big = modular_group_grid(3000, 2000);
  EXPECT_EQ(big.lf_group_rect(1), (GridRect{2048, 0, 952, 2000}));
  EXPECT_THROW(grid_cell_rect(0, 256, 0, 10, 10), InternalError);
}

TEST(StreamIds, FollowTheDecoderNumbering) {
  // 3000 x 2000: 2 LF groups, 96 groups. The global stream, then 2 DC
  // streams, 2 modular LF streams, 2 AC metadata streams, 17 dequantisation
  // table streams, then the groups of pass 0, pass 1, ...
  const ModularGroupGrid g = modular_group_grid(3000, 2000);
  ASSERT_EQ(g.num_lf_groups, 2u);
  ASSERT_EQ(g.num_groups, 96u);
  struct Case {
    uint32_t got, want;
  };
  const Case cases[] = {
      {GLOBAL_STREAM_ID, 0},
      {dc_group_stream_id(0), 1},
      {dc_group_stream_id(1), 2},
      {lf_group_stream_id(g.num_lf_groups, 0), 3},
      {lf_group_stream_id(g.num_lf_groups, 1), 4},
      {ac_metadata_stream_id(g.num_lf_groups, 0), 5},
      {ac_metadata_stream_id(g.num_lf_groups, 1), 6},
      {group_stream_id(g.num_lf_groups, 0), 24},
      {group_stream_id(g.num_lf_groups, 95), 119},
      {group_stream_id(g.num_lf_groups, 0, g.num_groups, 1), 120},
      {group_stream_id(g.num_lf_groups, 5, g.num_groups, 2), 221},
      // One LF group: the first group stream is 21.
      {group_stream_id(1, 0), 21},
      {group_stream_id(1, 2), 23},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

}  // namespace
}  // namespace trovex
