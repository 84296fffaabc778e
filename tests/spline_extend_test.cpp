// Prolonging traced lines along a faint stroke, and accepting prolongations
// that cover free ground.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "splines/extend.h"

namespace trovex {
namespace {

constexpr uint64_t kW = 160, kH = 64;

// A Y plane of 0.5 with a horizontal stroke along row 30 from x0 to x1.
std::vector<float> stroke_plane(float amplitude, float x0, float x1) {
  std::vector<float> y(kW * kH, 0.5f);
  for (uint64_t r = 0; r < kH; ++r) {
    for (uint64_t x = 0; x < kW; ++x) {
      if (x < x0 || x > x1) continue;
      const float d = static_cast<float>(r) - 30.0f;
      y[r * kW + x] += amplitude * std::exp(-d * d / (2 * 0.9f * 0.9f));
    }
  }
  return y;
}

RidgeLine traced(float x0, size_t n, float step = 1.0f) {
  RidgeLine l;
  for (size_t i = 0; i < n; ++i) l.points.push_back({x0 + step * i, 30.0f});
  l.mean_scale = 1.0f;
  return l;
}

TEST(SplineExtension, FollowsAStrokeThatGoesOn) {
  const std::vector<float> y = stroke_plane(0.2f, 4, 130);
  const std::vector<uint8_t> occupancy(kW * kH, 0);
  const std::vector<RidgeLine> lines = {traced(20, 40)};
  const std::optional<LineExtension> e = extend_line(lines, 0, y, kW, kH, occupancy);  // the last end
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->new_start, 40u);  // the straight tail is the whole line
  EXPECT_GE(e->points.size() - e->new_start, 48u);
  for (size_t i = e->new_start; i < e->points.size(); ++i) {
    EXPECT_GT(e->points[i][0], 59.0f);
    EXPECT_LE(e->points[i][0], 140.0f);  // ends where the stroke ends, give or take a bridged step
    EXPECT_NEAR(e->points[i][1], 30.0f, 1.0f);
  }
  EXPECT_EQ(e->free_count, e->points.size() - e->new_start);
  EXPECT_EQ(e->order_key % 8, 0u);
  // The first end: the stroke goes on to x = 4, but the margin stops it early.
  EXPECT_FALSE(extend_line(lines, 1, y, kW, kH, occupancy).has_value());
}

TEST(SplineExtension, LinesThatAreNotProlonged) {
  const std::vector<uint8_t> occupancy(kW * kH, 0);
  struct Case {
    const char* name;
    RidgeLine line;
    std::vector<float> plane;
  };
  RidgeLine bent = traced(20, 40);
  bent.points[33][1] += 1.5f;
  const std::vector<Case> cases = {
      {"27 points", traced(20, 27), stroke_plane(0.2f, 4, 130)},
      {"end spans under 8 px", traced(20, 28, 0.5f), stroke_plane(0.2f, 4, 130)},
      {"bent end", bent, stroke_plane(0.2f, 4, 130)},
      {"the stroke ends with the line", traced(20, 40), stroke_plane(0.2f, 4, 60)},
      {"opposite polarity beyond the end", traced(20, 40),
       [] {
         std::vector<float> y = stroke_plane(0.2f, 4, 60);
         const std::vector<float> dark = stroke_plane(-0.2f, 61, 130);
         for (size_t i = 0; i < y.size(); ++i) y[i] += dark[i] - 0.5f;
         return y;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(extend_line({c.line}, 0, c.plane, kW, kH, occupancy).has_value());
  }
  // Along a line that is already there: too few free points.
  std::vector<uint8_t> covered(kW * kH, 0);
  mark_occupied(covered, kW, kH, traced(20, 120).points);
  EXPECT_FALSE(extend_line({traced(20, 40)}, 0, stroke_plane(0.2f, 4, 130), kW, kH, covered).has_value());
}

LineExtension extension(float x0, size_t new_points, uint64_t free_count, uint64_t order_key) {
  LineExtension e;
  e.points = traced(x0, new_points + 4).points;
  e.new_start = 4;
  e.free_count = free_count;
  e.order_key = order_key;
  return e;
}

TEST(SplineExtension, AcceptanceOverFreeGround) {
  std::vector<uint8_t> occupancy(kW * kH, 0);
  // Two prolongations over the same ground: the one with more free points
  // wins, the other keeps too few free points.
  std::vector<RidgeLine> accepted =
      accept_extensions(occupancy, kW, kH, {extension(10, 40, 40, 8), extension(5, 50, 50, 8)});
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].points.front()[0], 5.0f);
  // More than 32 acceptable ones: the first 32 in order.
  std::vector<LineExtension> many;
  for (int i = 0; i < 40; ++i) {
    LineExtension e = extension(i < 20 ? 4.0f : 80.0f, 30, 30, 8);
    for (auto& p : e.points) p[1] = 2.0f + static_cast<float>(3 * (i % 20));
    many.push_back(e);
  }
  std::vector<uint8_t> fresh(kW * kH, 0);
  EXPECT_EQ(accept_extensions(fresh, kW, kH, many).size(), 32u);
}

}  // namespace
}  // namespace trovex
