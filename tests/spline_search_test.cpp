// The parts of the line search that take a faster road on large inputs and
// must give what the plain road gives: seeds traced as pool jobs over bins of
// mask components, the end-point tree of the straight-segment grouping, and
// the trigonometric kernels (both forms against each other and against the
// maths library).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kernel_test_support.h"
#include "kernels.h"
#include "splines/detect.h"
#include "splines/lines.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

struct Workers {
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  SplineWorkers w;
  explicit Workers(size_t threads) : pool(thread_pool_new(threads)) { w = {&pool, threads, scratch.get()}; }
  ~Workers() { thread_pool_drop(pool); }
};

// Maps of side `side` whose ridge mask is random: in cells of `cell` pixels
// with a blank border of two (components never cross a cell) or, with cell
// 0, over the whole plane (one giant component). Strengths take few values,
// so that equal strengths are common; the seed keys are in raster order.
struct SeedField {
  RidgeMaps maps;
  std::vector<SeedKey> keys;
};
SeedField seed_field(uint64_t side, uint64_t cell, float density, uint32_t seed) {
  SeedField f;
  RidgeMaps& m = f.maps;
  m.width = m.height = side;
  const size_t n = side * side;
  m.strength.assign(n, 0.0f);
  m.normal_x.assign(n, 0.0f);
  m.normal_y.assign(n, 0.0f);
  m.scale.assign(n, 0.0f);
  m.polarity.assign(n, 0);
  m.offset.assign(n, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t y = 0; y < side; ++y) {
    for (uint64_t x = 0; x < side; ++x) {
      const size_t i = y * side + x;
      const bool border = cell != 0 && (x % cell < 2 || y % cell < 2);
      if (border || unit(rng) >= density) continue;
      m.polarity[i] = unit(rng) < 0.7f ? 1 : -1;
      m.strength[i] = 0.01f + static_cast<float>(static_cast<int>(unit(rng) * 40.0f)) / 40.0f;
      const float a = unit(rng) * 6.2831855f;
      m.normal_x[i] = std::cos(a);
      m.normal_y[i] = std::sin(a);
      m.scale[i] = 0.7f + unit(rng);
      m.offset[i] = (unit(rng) - 0.5f) * 1.5f;
    }
  }
  // A stroke across every cell: a bright straight run of 24 pixels whose
  // normals lie across it, strong enough to seed.
  for (uint64_t cy = 0; cell != 0 && cy + cell <= side; cy += cell) {
    for (uint64_t cx = 0; cx + cell <= side; cx += cell) {
      const int kind = static_cast<int>(unit(rng) * 3.0f);  // across, down, diagonal
      for (uint64_t k = 0; k < 24; ++k) {
        const uint64_t x = cx + 3 + (kind == 1 ? 10 : k), y = cy + 3 + (kind == 0 ? 10 : k);
        const size_t i = y * side + x;
        m.polarity[i] = 1;
        m.strength[i] = 0.5f + unit(rng) * 0.1f;
        m.normal_x[i] = kind == 0 ? 0.0f : (kind == 1 ? 1.0f : 0.70710677f);
        m.normal_y[i] = kind == 0 ? 1.0f : (kind == 1 ? 0.0f : -0.70710677f);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (m.polarity[i] != 0 && m.strength[i] > 0.02f) {
      f.keys.push_back((static_cast<uint64_t>(~std::bit_cast<uint32_t>(m.strength[i])) << 32) | i);
    }
  }
  return f;
}

void expect_same_lines(const std::vector<RidgeLine>& a, const std::vector<RidgeLine>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].points, b[i].points) << "line " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(a[i].mean_scale), std::bit_cast<uint32_t>(b[i].mean_scale)) << "line " << i;
  }
}

// Above the key threshold, two or more workers trace bins of components and
// the lines are those of the serial pass, in its order; the partition leaves
// the mask as it found it.
TEST(SplineSeedPartition, ParallelTracingGivesTheSerialLines) {
  const SeedField field = seed_field(1056, 32, 0.58f, 7);
  ASSERT_GE(field.keys.size(), kParallelSeedKeys);
  RidgeMaps serial_maps = field.maps;
  const std::vector<RidgeLine> serial = trace_ridge_lines(serial_maps, field.keys);
  ASSERT_GT(serial.size(), 400u);  // strokes the noise beside them leaves whole, and more
  {
    RidgeMaps m = field.maps;
    const auto bins = partition_seeds(m, field.keys, 2);
    ASSERT_TRUE(bins.has_value());
    EXPECT_EQ(bins->size(), 8u);  // four per worker
    EXPECT_EQ(m.polarity, field.maps.polarity);
  }
  for (size_t threads : {2u, 8u}) {
    Workers workers(threads);
    RidgeMaps m = field.maps;
    expect_same_lines(trace_seeds(m, field.keys, workers.w), serial);
  }
}

// One component beyond the flood fill's limit sends the frame to the serial
// pass, with its lines.
TEST(SplineSeedPartition, AGiantComponentFallsBackToTheSerialPass) {
  const SeedField field = seed_field(1000, 0, 0.75f, 11);
  ASSERT_GE(field.keys.size(), kParallelSeedKeys);
  {
    RidgeMaps m = field.maps;
    EXPECT_FALSE(partition_seeds(m, field.keys, 2).has_value());
    EXPECT_EQ(m.polarity, field.maps.polarity);
  }
  RidgeMaps serial_maps = field.maps;
  const std::vector<RidgeLine> serial = trace_ridge_lines(serial_maps, field.keys);
  Workers workers(2);
  RidgeMaps m = field.maps;
  expect_same_lines(trace_seeds(m, field.keys, workers.w), serial);
}

// Dashed straight lines at several angles, some pieces off the axis or
// zig-zagging: many straight segments for the grouping.
std::vector<RidgeLine> dashed_lines(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<RidgeLine> lines;
  for (int stroke = 0; stroke < 60; ++stroke) {
    const float angle = unit(rng) * 3.1415927f;
    const float dx = std::cos(angle), dy = std::sin(angle);
    const float ox = 100.0f + unit(rng) * 800.0f, oy = 100.0f + unit(rng) * 800.0f;
    float t = 0.0f;
    for (int piece = 0; piece < 6; ++piece) {
      RidgeLine l;
      l.mean_scale = 0.5f + unit(rng);
      const int count = 20 + static_cast<int>(unit(rng) * 40.0f);
      const float off = unit(rng) < 0.2f ? 1.0f + 2.0f * unit(rng) : 0.0f;  // some pieces beside the axis
      const bool reversed = unit(rng) < 0.3f;
      for (int k = 0; k < count; ++k) {
        const float s = t + static_cast<float>(k);
        const float jitter = (unit(rng) - 0.5f) * 0.6f + off;
        l.points.push_back({ox + s * dx - jitter * dy, oy + s * dy + jitter * dx});
      }
      if (reversed) std::reverse(l.points.begin(), l.points.end());
      lines.push_back(std::move(l));
      t += static_cast<float>(count) + 2.0f + unit(rng) * 30.0f;
    }
  }
  return lines;
}

// From 256 segments the candidates come from the end-point tree: the groups,
// merged lines and straight groups are those of offering every segment.
TEST(SplineEndpointTree, GroupsAreThoseOfTheFullScan) {
  for (uint32_t seed : {1u, 2u}) {
    const std::vector<RidgeLine> lines = dashed_lines(seed);
    ASSERT_GE(straight_segments(lines).size(), kEndpointTreeSegments);
    const StraightGrouping tree = group_straight_segments(lines);
    const StraightGrouping scan = group_straight_segments(lines, std::numeric_limits<size_t>::max());
    EXPECT_EQ(tree.straight_groups, scan.straight_groups);
    expect_same_lines(tree.merged_lines, scan.merged_lines);
    EXPECT_GT(tree.straight_groups.size(), 5u);
  }
}

uint32_t ulps_apart(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : UINT32_MAX;
  auto ordered = [](float v) {
    const int32_t i = std::bit_cast<int32_t>(v);
    return i < 0 ? INT32_MIN - i : i;
  };
  const int64_t d = static_cast<int64_t>(ordered(a)) - static_cast<int64_t>(ordered(b));
  return static_cast<uint32_t>(d < 0 ? -d : d);
}

// Each form within one float step of the maths library in double precision,
// and the two forms within one step of each other (almost always equal).
TEST(SplineTrigKernels, BothFormsFollowTheMathsLibrary) {
  std::vector<const KernelTable*> tables = {&baseline_kernel_table()};
  if (test_support::has_avx2_fma()) tables.push_back(&kernels());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> angle(-120.0f, 120.0f), wide(-1.0e6f, 1.0e6f), coord(-50.0f, 50.0f);
  size_t differing = 0, count = 0;
  for (int i = 0; i < 200000; ++i) {
    const float x = i % 10 == 0 ? wide(rng) : (i % 3 == 0 ? angle(rng) * 1e-3f : angle(rng));
    const float y = coord(rng), z = i % 7 == 0 ? coord(rng) * 1e-6f : coord(rng);
    const float cos_ref = static_cast<float>(std::cos(static_cast<double>(x)));
    const float sin_ref = static_cast<float>(std::sin(static_cast<double>(x)));
    const float atan_ref = static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(z)));
    std::array<float, 3> first{};
    for (size_t t = 0; t < tables.size(); ++t) {
      const TrigKernels& k = tables[t]->trig;
      const std::array<float, 2> sc = k.sincos(x);
      const std::array<float, 3> v = {k.cos(x), sc[0], k.atan2(y, z)};
      ASSERT_LE(ulps_apart(v[0], cos_ref), 1u) << x;
      ASSERT_EQ(std::bit_cast<uint32_t>(v[0]), std::bit_cast<uint32_t>(sc[1])) << x;
      ASSERT_LE(ulps_apart(v[1], sin_ref), 1u) << x;
      ASSERT_LE(ulps_apart(v[2], atan_ref), 1u) << y << " " << z;
      if (t == 0) {
        first = v;
      } else {
        for (size_t j = 0; j < 3; ++j) {
          ASSERT_LE(ulps_apart(v[j], first[j]), 1u) << x << " " << y << " " << z;
          differing += v[j] != first[j];
        }
        count += 3;
      }
    }
  }
  if (count > 0) {
    EXPECT_LT(differing, count / 1000);
  }
}

TEST(SplineTrigKernels, SpecialValues) {
  std::vector<const KernelTable*> tables = {&baseline_kernel_table()};
  if (test_support::has_avx2_fma()) tables.push_back(&kernels());
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float pi = 3.14159265f, half_pi = 1.57079633f;
  for (const KernelTable* table : tables) {
    const TrigKernels& k = table->trig;
    EXPECT_EQ(k.cos(0.0f), 1.0f);
    EXPECT_EQ(k.sincos(0.0f)[0], 0.0f);
    EXPECT_TRUE(std::signbit(k.sincos(-0.0f)[0]));
    EXPECT_EQ(k.sincos(-0.0f)[1], 1.0f);
    for (float v : {nan, inf, -inf}) {
      EXPECT_TRUE(std::isnan(k.cos(v)));
      EXPECT_TRUE(std::isnan(k.sincos(v)[0]) && std::isnan(k.sincos(v)[1]));
    }
    EXPECT_EQ(k.atan2(0.0f, -1.0f), pi);
    EXPECT_EQ(k.atan2(-0.0f, -1.0f), -pi);
    EXPECT_EQ(k.atan2(1.0f, 0.0f), half_pi);
    EXPECT_EQ(k.atan2(0.0f, 0.0f), 0.0f);
    EXPECT_FALSE(std::signbit(k.atan2(0.0f, 0.0f)));
    EXPECT_TRUE(std::signbit(k.atan2(-0.0f, 0.0f)));
    EXPECT_EQ(k.atan2(-0.0f, -0.0f), -pi);
    EXPECT_EQ(k.atan2(1.0f, 1.0f), 0.785398163f);
    EXPECT_EQ(k.atan2(inf, inf), 0.785398163f);
    EXPECT_EQ(k.atan2(-inf, -inf), -2.35619449f);
    EXPECT_EQ(k.atan2(1.0f, -inf), pi);
    EXPECT_EQ(k.atan2(-inf, 2.0f), -half_pi);
    EXPECT_TRUE(std::isnan(k.atan2(nan, 1.0f)));
    // Tiny ratios: the angle is the ratio.
    EXPECT_EQ(k.atan2(1e-30f, 1e10f), 1e-40f);
  }
}

}  // namespace
}  // namespace trovex
