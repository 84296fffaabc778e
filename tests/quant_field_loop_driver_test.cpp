// The quant-field loop's driver: on a fake group encoder its bookkeeping
// (the size limit, the bits it reports against the bytes it leaves), and on
// the slowest tier's lossy frame the decoder's agreement with the encoder's
// reconstruction and bytes that do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bit_writer.h"
#include "color.h"
#include "cvvdp_arbiter.h"
#include "external_tools.h"
#include "dct.h"
#include "encode_image.h"
#include "encode_record.h"
#include "frame/content_plan.h"
#include "frame/quant_field_loop_driver.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "spline_test_support.h"
#include "splines/splines.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

float texture(uint64_t x, uint64_t y, uint32_t salt) {
  return static_cast<float>(hash32(static_cast<uint32_t>(y * 7919 + x) ^ salt) % 1000) / 1000.0f;
}

// A fake frame: a group's reconstruction is the source plus an error that
// shrinks as its blocks' quantiser bytes grow, and its bits grow with them.
// With a layout, a transform's bits shrink with its size; with matrix
// scales, the error grows with the X scale and the bits shrink.
struct FakeFrame {
  uint64_t w, h, xblocks, yblocks;
  std::vector<uint8_t> field;
  Image3 source, recon;
  std::vector<int> encodes;
  LoopFrameAccess access;
  float bit_scale = 40.0f;
  AcStrategyMap layout;
  uint32_t x_qm = 3, b_qm = 2;

  FakeFrame(uint64_t width, uint64_t height) : w(width), h(height), xblocks((w + 7) / 8), yblocks((h + 7) / 8) {
    field.assign(xblocks * yblocks, 8);
    source = image3_new(w, h);
    recon = image3_new(w, h);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        source.plane(0).row_f32(y)[x] = 0.01f * texture(x, y, 1);
        source.plane(1).row_f32(y)[x] = 0.2f + 0.5f * texture(x / 4, y / 4, 2);
        source.plane(2).row_f32(y)[x] = 0.2f + 0.3f * texture(x, y, 3);
      }
    }
    const uint64_t columns = (w + 255) / 256;
    encodes.assign(columns * ((h + 255) / 256), 0);
    access.width = w;
    access.height = h;
    access.xblocks = xblocks;
    access.yblocks = yblocks;
    access.group_columns = columns;
    access.group_count = encodes.size();
    access.quant_field = &field;
    access.source = &source;
    access.encode_group = [this](uint64_t g, WorkerScratch&) {
      ++encodes[g];
      const PixelRect r = loop_group_rect(access, g);
      for (uint64_t y = r.y0; y < r.y1; ++y) {
        for (uint64_t x = r.x0; x < r.x1; ++x) {
          const float err = (texture(x, y, 9) - 0.5f) * 0.4f * (1.0f + 0.3f * x_qm) / field[(y / 8) * xblocks + x / 8];
          for (size_t c = 0; c < 3; ++c) recon.plane(c).row_f32(y)[x] = source.plane(c).row_f32(y)[x] + err * (c == 1);
        }
      }
    };
    access.group_bits = [this](uint64_t g, WorkerScratch&, float* block_bits) {
      const PixelRect r = loop_group_rect(access, g);
      float bits = 0.0f;
      for (uint64_t by = r.y0 / 8; by < (r.y1 + 7) / 8; ++by) {
        for (uint64_t bx = r.x0 / 8; bx < (r.x1 + 7) / 8; ++bx) {
          float b = bit_scale * std::log2(field[by * xblocks + bx]) * (1.0f - 0.05f * x_qm);
          if (access.strategy != nullptr) {
            const uint8_t code = layout.code_at(bx, by);
            b /= std::sqrt(static_cast<float>(strategy_covered_x(code) * strategy_covered_y(code)));
          }
          bits += b;
          if (block_bits != nullptr) block_bits[by * xblocks + bx] = b;
        }
      }
      return bits;
    };
    access.read_group = [this](uint64_t g, Image3& out) {
      const PixelRect r = loop_group_rect(access, g);
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t y = r.y0; y < r.y1; ++y) {
          for (uint64_t x = r.x0; x < r.x1; ++x) out.plane(c).row_f32(y)[x] = recon.plane(c).row_f32(y)[x];
        }
      }
    };
    access.read_group_pixels = [this](uint64_t g, Image3& out) {
      const PixelRect r = loop_group_rect(access, g);
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t y = r.y0; y < r.y1; ++y) {
          for (uint64_t x = r.x0; x < r.x1; ++x) out.plane(c).row_f32(y - r.y0)[x - r.x0] = recon.plane(c).row_f32(y)[x];
        }
      }
    };
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    for (uint64_t g = 0; g < encodes.size(); ++g) access.encode_group(g, *scratch);
  }
  void lend_layout() {
    layout = AcStrategyMap(xblocks, yblocks);
    access.strategy = &layout;
    access.tile_pass = true;
  }
  // The pair-block pass alone, on the same layout.
  void lend_pairs() {
    lend_layout();
    access.tile_pass = false;
    access.pair_pass = true;
  }
  // The report's bits are the bits of the bytes the frame was left with, and
  // the frame holds their encode (rejected and measured moves were undone).
  void expect_holds_its_encode(const QuantFieldLoopReport& report, WorkerScratch& scratch) {
    float bits = 0.0f;
    for (uint64_t g = 0; g < encodes.size(); ++g) bits += access.group_bits(g, scratch, nullptr);
    EXPECT_FLOAT_EQ(report.bits, bits);
    Image3 left = image3_new(w, h);
    for (uint64_t g = 0; g < encodes.size(); ++g) access.read_group(g, left);
    for (uint64_t g = 0; g < encodes.size(); ++g) access.encode_group(g, scratch);
    for (size_t c = 0; c < 3; ++c)
      for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) ASSERT_EQ(left.plane(c).row_f32(y)[x], recon.plane(c).row_f32(y)[x]);
  }
  void lend_scales() {
    access.x_qm_scale = x_qm;
    access.b_qm_scale = b_qm;
    access.set_qm_scales = [this](uint32_t a, uint32_t b) {
      x_qm = a;
      b_qm = b;
    };
  }
};

TEST(QuantFieldLoopDriver, SmallFramesAreLeftAlone) {
  struct Case {
    uint64_t w, h;
    bool considered;
  };
  for (const Case& c : {Case{24, 100, false}, Case{100, 24, false}, Case{25, 100, true}, Case{100, 32, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    FakeFrame frame(c.w, c.h);
    const std::vector<uint8_t> before = frame.field;
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
    EXPECT_EQ(report.base_bits > 0.0f, c.considered);
    if (!c.considered) {
      EXPECT_FALSE(report.ran);
      EXPECT_EQ(frame.field, before);
      EXPECT_EQ(frame.encodes[0], 1);
    }
  }
}

// Two groups side by side: the loop raises some regions and keeps others;
// the bits it reports are the bits of the bytes it leaves, the frame's
// reconstruction is the encode of those bytes, and any thread count gives
// the same bytes.
TEST(QuantFieldLoopDriver, ReportsTheBitsOfTheBytesItLeaves) {
  std::vector<uint8_t> first_field;
  for (size_t threads : {1, 3}) {
    FakeFrame frame(300, 72);
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, threads, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.accepted, 0u);
    EXPECT_LT(report.accepted, report.trials);
    frame.expect_holds_its_encode(report, *scratch);
    for (uint8_t q : frame.field) EXPECT_TRUE(q == 8 || q == 9);
    if (first_field.empty()) first_field = frame.field;
    EXPECT_EQ(frame.field, first_field);
  }
}

// A frame wider than one DC group (256 blocks): the region steps change the
// quantiser bytes of both DC groups through their own records, and the
// frame's byte plane follows every kept step and every undo, for any thread
// count.
TEST(QuantFieldLoopDriver, RegionStepsReachEveryDcGroup) {
  std::vector<uint8_t> first_field;
  for (size_t threads : {1, 2}) {
    FakeFrame frame(2600, 72);
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, threads, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.accepted, 0u);
    EXPECT_LT(report.accepted, report.trials);
    frame.expect_holds_its_encode(report, *scratch);
    bool raised_left = false, raised_right = false;
    for (uint64_t by = 0; by < frame.yblocks; ++by) {
      for (uint64_t bx = 0; bx < frame.xblocks; ++bx) {
        const uint8_t q = frame.field[by * frame.xblocks + bx];
        ASSERT_TRUE(q == 8 || q == 9);
        // A kept step raises its whole 4 x 4 region.
        ASSERT_EQ(q, frame.field[(by / 4 * 4) * frame.xblocks + bx / 4 * 4]);
        if (q == 9) (bx < 256 ? raised_left : raised_right) = true;
      }
    }
    EXPECT_TRUE(raised_left);
    EXPECT_TRUE(raised_right);
    if (first_field.empty()) first_field = frame.field;
    EXPECT_EQ(frame.field, first_field);
  }
}

// A rectangle may take a new layout only when no transform crosses its
// border.
TEST(QuantFieldLoopDriver, ClosedRectanglesHoldOnlyWholeTransforms) {
  AcStrategyMap map(32, 32);
  set_block_strategy(map, 15, 0, 3);   // 16 x 16 over columns 15-16, rows 0-1
  set_block_strategy(map, 16, 16, 19);  // 128 x 128 at (16, 16)
  set_block_strategy(map, 0, 30, 1);    // 8 x 16 over rows 30-31
  struct Case {
    uint64_t x, y, w, h;
    bool closed;
  };
  for (const Case& c : {Case{0, 0, 8, 16, true}, Case{8, 0, 8, 16, false}, Case{0, 0, 16, 16, false},
                        Case{16, 0, 16, 16, false}, Case{15, 0, 2, 2, true}, Case{16, 16, 16, 16, true},
                        Case{16, 16, 8, 16, false}, Case{24, 24, 8, 8, false}, Case{0, 16, 16, 16, true},
                        Case{0, 16, 16, 15, false}, Case{0, 0, 0, 4, false}, Case{24, 0, 16, 16, false}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    EXPECT_EQ(layout_rect_is_closed(map, c.x, c.y, c.w, c.h), c.closed);
  }
}

// Large transforms are cheap on the fake, so the tile pass places them;
// a 16 x 16 transform across the line between a group's first two tiles
// keeps every move that would cut it off that tile, and the layout stays a
// complete tiling. The bits reported are those of the layout left.
TEST(QuantFieldLoopDriver, TilePassNeverCutsATransform) {
  std::vector<uint8_t> first_layout;
  for (size_t threads : {1, 3}) {
    FakeFrame frame(300, 136);
    frame.bit_scale = 4.0f;
    frame.lend_layout();
    set_block_strategy(frame.layout, 15, 4, 3);
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, threads, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.tiles_changed, 0u);
    EXPECT_EQ(strategy_map_problem(frame.layout), "");
    EXPECT_TRUE(frame.layout.is_first(15, 4));
    EXPECT_EQ(frame.layout.code_at(15, 4), 3);
    EXPECT_EQ(frame.layout.code_at(16, 5), 3);
    // The second group (columns 32-37) is too narrow for a tile.
    for (uint64_t y = 0; y < frame.yblocks; ++y)
      for (uint64_t x = 32; x < frame.xblocks; ++x) EXPECT_EQ(frame.layout.code_at(x, y), 0);
    frame.expect_holds_its_encode(report, *scratch);
    if (first_layout.empty()) first_layout = frame.layout.data;
    EXPECT_EQ(frame.layout.data, first_layout);
  }
}

// A tile move or a pair layout whose reconstruction the metric refuses
// (pixels that are not numbers wherever the layout changed, at a tempting
// bit price) is never kept: the layout stays as it was and every pixel
// finite, whether the groups are measured one by one or side by side.
TEST(QuantFieldLoopDriver, TilePassNeverKeepsARefusedReconstruction) {
  for (const auto& [pairs, threads] : {std::pair<bool, size_t>{false, 1}, {true, 1}, {true, 3}}) {
    SCOPED_TRACE(std::string(pairs ? "pair-block pass" : "tile pass") + ", threads " + std::to_string(threads));
    FakeFrame frame(300, 136);
    frame.bit_scale = 4.0f;
    if (pairs) {
      frame.lend_pairs();
      set_block_strategy(frame.layout, 3, 1, 3);  // brings in the 16 x 16 layout
    } else {
      frame.lend_layout();
    }
    const std::vector<uint8_t> start = frame.layout.data;
    const auto encode = frame.access.encode_group;
    frame.access.encode_group = [&frame, &start, encode](uint64_t g, WorkerScratch& s) {
      encode(g, s);
      const PixelRect r = loop_group_rect(frame.access, g);
      for (uint64_t y = r.y0; y < r.y1; ++y)
        for (uint64_t x = r.x0; x < r.x1; ++x) {
          const uint64_t at = (y / 8) * frame.xblocks + x / 8;
          if (frame.layout.data[at] != start[at]) frame.recon.plane(0).row_f32(y)[x] = std::nanf("");
        }
    };
    for (uint64_t g = 0; g < frame.encodes.size(); ++g) frame.access.encode_group(g, *make_worker_scratch());
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    QuantFieldLoopReport report;
    EXPECT_NO_THROW(report = run_quant_field_loop(frame.access, pool, threads, *scratch));
    ASSERT_TRUE(report.ran);
    EXPECT_GT(pairs ? report.pair_trials : report.tile_trials, 0u);
    EXPECT_EQ(report.tiles_changed + report.pairs_changed, 0u);
    EXPECT_EQ(frame.layout.data, start);
    for (size_t c = 0; c < 3; ++c)
      for (uint64_t y = 0; y < frame.h; ++y)
        for (uint64_t x = 0; x < frame.w; ++x) ASSERT_TRUE(std::isfinite(frame.recon.plane(c).row_f32(y)[x])) << x << "," << y;
  }
}

// The small layouts a rectangle may take follow the shapes the frame uses:
// a shape or its transposed twin brings the shape in.
// A layout move can change pixels outside its tile (the levels of the
// blocks after a transform follow its count): the judge sees every pixel
// the encode changed, so its value stays that of the frame as left. Here a
// changed block also spoils its mirror block in the group's other tile.
TEST(QuantFieldLoopDriver, TilePassJudgesThePixelsAMoveChangesOutsideItsTile) {
  FakeFrame frame(300, 136);
  frame.bit_scale = 4.0f;
  frame.lend_layout();
  const std::vector<uint8_t> start = frame.layout.data;
  const auto encode = frame.access.encode_group;
  frame.access.encode_group = [&frame, &start, encode](uint64_t g, WorkerScratch& s) {
    encode(g, s);
    if (g != 0) return;
    for (uint64_t by = 0; by < 16; ++by)
      for (uint64_t bx = 0; bx < 32; ++bx) {
        if (frame.layout.data[by * frame.xblocks + bx] == start[by * frame.xblocks + bx]) continue;
        for (uint64_t y = 8 * by; y < 8 * by + 8; ++y)
          for (uint64_t x = 8 * (bx ^ 16); x < 8 * (bx ^ 16) + 8; ++x) frame.recon.plane(1).row_f32(y)[x] += 0.05f;
      }
  };
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (uint64_t g = 0; g < frame.encodes.size(); ++g) frame.access.encode_group(g, *scratch);
  const std::shared_ptr<const Ssimulacra2Reference> reference = prepare_ssimulacra2_reference(frame.source);
  ASSERT_TRUE(reference);
  ThreadPool pool;
  const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
  ASSERT_TRUE(report.ran);
  EXPECT_GT(report.tile_trials, 0u);
  EXPECT_EQ(report.ssimulacra2_value, ssimulacra2_frame_score(reference, frame.recon));
  frame.expect_holds_its_encode(report, *scratch);
}

TEST(QuantFieldLoopDriver, PairLayoutsFollowTheFramesShapes) {
  using Layout = std::vector<std::array<uint64_t, 3>>;
  const Layout four = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}}, square = {{0, 3, 0}},
               tall = {{0, 1, 0}, {1, 1, 0}}, wide = {{0, 2, 0}, {0, 2, 1}};
  const struct {
    std::vector<uint8_t> codes;  // placed at (0, 0), (4, 0), ...
    std::vector<Layout> layouts;
  } cases[] = {{{}, {four}},
               {{3}, {four, square}},
               {{1}, {four, tall, wide}},
               {{2, 3}, {four, square, tall, wide}},
               {{4}, {four}},
               {{5}, {four}}};
  for (const auto& c : cases) {
    AcStrategyMap map(16, 4);
    for (size_t i = 0; i < c.codes.size(); ++i) set_block_strategy(map, 4 * i, 0, c.codes[i]);
    EXPECT_EQ(pair_block_layouts(map), c.layouts) << c.codes.size();
  }
}

// Merges are cheap on the fake, so the pair-block pass takes them where
// they pay; a transform across a rectangle's border is never cut, the
// layout stays a complete tiling, the bits reported are those of the layout
// left, the frame holds the encode of that layout, and the outcome does not
// follow the thread count.
TEST(QuantFieldLoopDriver, PairPassKeepsWholeTransformsAndItsOwnEncode) {
  std::vector<uint8_t> first_layout;
  for (size_t threads : {1, 3}) {
    FakeFrame frame(300, 72);
    frame.bit_scale = 4.0f;
    frame.lend_pairs();
    set_block_strategy(frame.layout, 3, 1, 3);   // across the even grid's rectangles
    set_block_strategy(frame.layout, 20, 4, 4);  // 32 x 32, a shape no rectangle may take
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, threads, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.pairs_changed, 0u);
    EXPECT_LE(report.pairs_changed, report.pair_trials);
    EXPECT_EQ(report.tile_trials, 0u);
    EXPECT_EQ(strategy_map_problem(frame.layout), "");
    for (const auto& [x, y, code] : {std::array<uint64_t, 3>{3, 1, 3}, {20, 4, 4}}) {
      EXPECT_TRUE(frame.layout.is_first(x, y));
      EXPECT_EQ(frame.layout.code_at(x, y), code);
    }
    for (uint64_t y = 0; y < frame.yblocks; ++y)
      for (uint64_t x = 0; x < frame.xblocks; ++x) EXPECT_LE(frame.layout.code_at(x, y), 4) << x << "," << y;
    frame.expect_holds_its_encode(report, *scratch);
    if (first_layout.empty()) first_layout = frame.layout.data;
    EXPECT_EQ(frame.layout.data, first_layout);
  }
}

// Each rectangle of the pair-block pass is kept or undone on its own: on a
// fake where merges pay on the right of the first group but blur its left
// (a large error under any merged transform there), the right takes merges
// and the left keeps its 8 x 8 blocks, within the one group.
TEST(QuantFieldLoopDriver, PairPassDecidesEachRectangleAlone) {
  FakeFrame frame(256, 72);
  frame.bit_scale = 4.0f;
  frame.lend_pairs();
  set_block_strategy(frame.layout, 28, 4, 3);  // a 16 x 16 on the right: the shape may be used
  const auto encode = frame.access.encode_group;
  frame.access.encode_group = [&frame, encode](uint64_t g, WorkerScratch& s) {
    encode(g, s);
    const PixelRect r = loop_group_rect(frame.access, g);
    for (uint64_t y = r.y0; y < r.y1; ++y)
      for (uint64_t x = r.x0; x < std::min<uint64_t>(r.x1, 128); ++x)
        if (frame.layout.code_at(x / 8, y / 8) != 0) frame.recon.plane(1).row_f32(y)[x] += 0.2f * texture(x, y, 21);
  };
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
  ASSERT_TRUE(report.ran);
  EXPECT_EQ(frame.encodes.size(), 1u);
  uint64_t left = 0, right = 0;
  for (uint64_t y = 0; y < frame.yblocks; ++y)
    for (uint64_t x = 0; x < frame.xblocks; ++x) (x < 16 ? left : right) += frame.layout.code_at(x, y) != 0;
  EXPECT_EQ(left, 0u);
  EXPECT_GT(right, 4u);
  EXPECT_EQ(strategy_map_problem(frame.layout), "");
  frame.expect_holds_its_encode(report, *scratch);
}

// The layouts the selection leaves to the loop: around each changed block
// the smallest rectangle holding whole transforms of both layouts, with the
// proposed transforms placed in it (row-major); nothing where the layouts
// agree.
TEST(QuantFieldLoopDriver, LayoutAlternativesAreTheSmallestWholeRectangles) {
  using Placements = std::vector<std::array<uint64_t, 3>>;
  struct Place {
    uint64_t x, y;
    uint8_t code;
  };
  const struct {
    const char* name;
    std::vector<Place> current, proposed;
    std::vector<LayoutAlternative> expected;
  } cases[] = {
      {"same layouts", {{2, 2, 3}}, {{2, 2, 3}}, {}},
      {"a merge", {}, {{2, 2, 3}}, {{Placements{{0, 3, 0}}, 2, 2, 2, 2}}},
      {"a split", {{6, 0, 4}}, {}, {{Placements{}, 6, 0, 4, 4}}},
      {"overlapping shapes grow the rectangle",
       {{2, 2, 3}},
       {{3, 2, 2}},
       {{Placements{{0, 0, 0}, {1, 2, 0}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}}, 2, 2, 3, 2}}},
      {"two changes, row-major",
       {{30, 4, 3}},
       {{12, 0, 1}, {33, 1, 2}},
       {{Placements{{0, 1, 0}}, 12, 0, 1, 2}, {Placements{{0, 2, 0}}, 33, 1, 2, 1},
        {Placements{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}}, 30, 4, 2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcStrategyMap current(40, 8), proposed(40, 8);
    for (const Place& p : c.current) set_block_strategy(current, p.x, p.y, p.code);
    for (const Place& p : c.proposed) set_block_strategy(proposed, p.x, p.y, p.code);
    std::vector<LayoutAlternative> expected = c.expected;
    // An all-8x8 rectangle of the proposed layout.
    for (LayoutAlternative& a : expected)
      if (a.placements.empty())
        for (uint64_t y = 0; y < a.height; ++y)
          for (uint64_t x = 0; x < a.width; ++x) a.placements.push_back({x, 0, y});
    EXPECT_EQ(layout_alternatives(current, proposed), expected);
  }
}

// The pair-block pass offers each recorded alternative its own layout: on
// the fake a 32 x 32 transform pays, so it is placed where the alternative
// says. Alternatives that do not tile their rectangle, cross a group line,
// leave the frame or use a shape the frame does not use are passed over.
// The outcome does not follow the thread count.
TEST(QuantFieldLoopDriver, PairPassTriesTheRecordedAlternatives) {
  using Placements = std::vector<std::array<uint64_t, 3>>;
  const std::vector<LayoutAlternative> alternatives = {
      {Placements{{0, 4, 0}}, 8, 4, 4, 4},                       // taken
      {Placements{{0, 0, 0}}, 0, 0, 2, 2},                       // leaves three blocks bare
      {Placements{{0, 3, 0}, {0, 3, 0}}, 14, 0, 2, 2},           // two transforms on one place
      {Placements{{0, 2, 0}, {0, 2, 1}}, 31, 0, 2, 2},           // across the group line
      {Placements{{0, 4, 0}}, 36, 6, 4, 4},                      // out of the frame
      {Placements{{0, 5, 0}, {1, 5, 0}}, 0, 6, 2, 1},            // a shape the frame does not use
  };
  std::vector<uint8_t> first_layout;
  for (size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    FakeFrame frame(300, 72);
    frame.bit_scale = 4.0f;
    frame.lend_pairs();
    frame.access.alternatives = &alternatives;
    set_block_strategy(frame.layout, 20, 4, 4);  // brings in the 32 x 32 shape
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, threads, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_EQ(strategy_map_problem(frame.layout), "");
    EXPECT_TRUE(frame.layout.is_first(8, 4));
    EXPECT_EQ(frame.layout.code_at(8, 4), 4);
    EXPECT_EQ(frame.layout.code_at(11, 7), 4);
    for (uint64_t y = 0; y < frame.yblocks; ++y)
      for (uint64_t x = 0; x < frame.xblocks; ++x) EXPECT_NE(frame.layout.code_at(x, y), 5) << x << "," << y;
    frame.expect_holds_its_encode(report, *scratch);
    if (first_layout.empty()) first_layout = frame.layout.data;
    EXPECT_EQ(frame.layout.data, first_layout);
  }
}

// The final pass runs under SSIMULACRA2's lead with the visible-difference
// judge, measured on the probes only, confirming; with that judge leading,
// the frame is not polished.
TEST(QuantFieldLoopDriver, NoPolishWhenTheVisibleDifferenceJudgeLeads) {
  for (const bool cv_primary : {false, true}) {
    SCOPED_TRACE(cv_primary);
    FakeFrame frame(300, 72);
    uint64_t polished = 0;
    bool confirmed = false;
    frame.access.polish_group = [&](uint64_t, WorkerScratch&, PerceptualArbiter& arbiter) {
      ++polished;
      confirmed = arbiter.has_cv();
    };
    frame.access.cv_judge_primary = cv_primary;
    frame.access.secondary_cv_judge = true;
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_EQ(report.cv_judge, cv_primary);
    EXPECT_EQ(report.secondary_lambda > 0.0f, !cv_primary);
    EXPECT_EQ(polished, cv_primary ? 0u : 2u);
    EXPECT_EQ(report.polish_cv, !cv_primary);
    EXPECT_EQ(confirmed, !cv_primary);
  }
}

// The scale search ends with the frame encoded at the pair it reports; a
// start at the top X scale steps down first.
TEST(QuantFieldLoopDriver, ScaleSearchLeavesTheFrameAtItsBestPair) {
  for (uint32_t start : {3u, 7u}) {
    SCOPED_TRACE(start);
    FakeFrame frame(300, 72);
    frame.x_qm = start;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    for (uint64_t g = 0; g < 2; ++g) frame.access.encode_group(g, *scratch);
    frame.lend_scales();
    ThreadPool pool;
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.scale_trials, 0u);
    EXPECT_EQ(frame.x_qm, report.x_qm_scale);
    EXPECT_EQ(frame.b_qm, report.b_qm_scale);
    EXPECT_GE(report.x_qm_scale, 1u);
    EXPECT_LE(report.x_qm_scale, 7u);
    EXPECT_GE(report.b_qm_scale, 2u);
    frame.expect_holds_its_encode(report, *scratch);
  }
}

// The final pass splits the groups into at most 8 jobs, fewer as the frame
// grows; never more jobs than groups.
TEST(QuantFieldLoopDriver, PolishJobsShrinkWithTheFrame) {
  const struct {
    uint64_t w, h, groups, jobs;
  } cases[] = {{256, 256, 1, 1},    {512, 1024, 8, 8},   {512, 1024, 3, 3},  {1024, 1024, 16, 4},
               {2048, 2048, 64, 1}, {4096, 4096, 256, 1}, {600, 400, 6, 6}, {700, 800, 12, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(polish_job_count(c.w, c.h, c.groups), c.jobs) << c.w << "x" << c.h;
  }
}

// One judge leads the rounds, the layout passes and the scale search, and
// follows their accepted changes exactly: the value the loop reports is
// that judge's fresh evaluation of the encode it leaves, the loop steers by
// that judge's own slope, and as every kept change had to pay under it,
// its objective is better than at the first encode. The other judge has no
// say: with SSIMULACRA2 leading the visible-difference judge is not even
// measured without the final polish.
TEST(QuantFieldLoopDriver, EachJudgeLeadsEveryStage) {
  for (const bool cv_leads : {false, true}) {
    for (const char* stages : {"rounds", "layout passes", "scale search"}) {
      SCOPED_TRACE(std::string(stages) + (cv_leads ? ", visible-difference judge" : ", SSIMULACRA2"));
      FakeFrame frame(300, 136);
      const std::string lent = stages;
      if (lent == "layout passes") {
        frame.bit_scale = 4.0f;
        frame.lend_pairs();
        frame.access.tile_pass = true;
        set_block_strategy(frame.layout, 3, 1, 3);
      } else if (lent == "scale search") {
        frame.lend_scales();
      }
      frame.access.cv_judge_primary = cv_leads;
      const std::shared_ptr<const Ssimulacra2Reference> reference = prepare_ssimulacra2_reference(frame.source);
      std::optional<CvJudge> cv = prepare_cv_judge(frame.source);
      ASSERT_TRUE(reference && cv);
      const Image3 block_means = image3_clone(cv->reference_means);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      for (uint64_t g = 0; g < frame.encodes.size(); ++g) frame.access.encode_group(g, *scratch);
      const float cv0 = cv_frame_score(*cv, frame.recon, block_means);
      const float d0 = ssimulacra2_frame_score(reference, frame.recon);
      ThreadPool pool;
      const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
      ASSERT_TRUE(report.ran);
      EXPECT_EQ(report.cv_judge, cv_leads);
      EXPECT_EQ(report.secondary_lambda, 0.0f);
      EXPECT_GT(report.accepted, 0u);
      if (lent == "layout passes") {
        EXPECT_GT(report.tile_trials + report.pair_trials, 0u);
      }
      if (lent == "scale search") {
        EXPECT_GT(report.scale_trials, 0u);
      }
      const float rate = -100.0f * std::log(report.bits / report.base_bits);
      if (cv_leads) {
        EXPECT_GT(report.cv_lambda, 0.0f);
        EXPECT_NE(report.cv_lambda, report.lambda);
        EXPECT_EQ(report.cv_score, cv_frame_score(*cv, frame.recon, block_means));
        EXPECT_GT(rate * report.cv_lambda - report.cv_score, -cv0);
      } else {
        EXPECT_EQ(report.cv_lambda, 0.0f);
        EXPECT_EQ(report.ssimulacra2_value, ssimulacra2_frame_score(reference, frame.recon));
        EXPECT_GT(rate * report.lambda - report.ssimulacra2_value, -d0);
      }
      frame.expect_holds_its_encode(report, *scratch);
    }
  }
}

// The two leads decide differently on the same frame: a change that only
// one judge's objective favours is kept under that judge's lead, so the
// bytes the loop leaves differ between the leads.
TEST(QuantFieldLoopDriver, TheLeadingJudgeAloneDecides) {
  std::vector<uint8_t> fields[2];
  for (const bool cv_leads : {false, true}) {
    FakeFrame frame(300, 136);
    frame.access.cv_judge_primary = cv_leads;
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.accepted, 0u);
    fields[cv_leads] = frame.field;
  }
  EXPECT_NE(fields[0], fields[1]);
}

// A metric that refuses a reconstruction never aborts the encode. When it
// refuses the first encode, the loop declines and leaves the bytes alone;
// when it refuses a trial (here a group encoder that, for a step ending
// next to an unraised block, returns pixels that are not numbers at a
// tempting bit price), that step is not taken.
TEST(QuantFieldLoopDriver, AReconstructionTheMetricRefusesIsNeverKept) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    FakeFrame frame(300, 72);
    frame.recon.plane(1).row_f32(40)[100] = nan;
    const std::vector<uint8_t> before = frame.field;
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    QuantFieldLoopReport report;
    EXPECT_NO_THROW(report = run_quant_field_loop(frame.access, pool, 1, *scratch));
    EXPECT_FALSE(report.ran);
    EXPECT_EQ(frame.field, before);
  }
  // Alike with either judge leading (a score that is not a number pays
  // under no objective).
  for (const bool cv_leads : {false, true}) {
    SCOPED_TRACE(cv_leads);
    FakeFrame frame(300, 72);
    frame.access.cv_judge_primary = cv_leads;
    const auto broken = [&frame](uint64_t bx, uint64_t by) {
      return frame.field[by * frame.xblocks + bx] == 9 && bx + 1 < frame.xblocks &&
             frame.field[by * frame.xblocks + bx + 1] == 8;
    };
    const auto encode = frame.access.encode_group;
    frame.access.encode_group = [&frame, encode, broken, nan](uint64_t g, WorkerScratch& s) {
      encode(g, s);
      const PixelRect r = loop_group_rect(frame.access, g);
      for (uint64_t y = r.y0; y < r.y1; ++y)
        for (uint64_t x = r.x0; x < r.x1; ++x)
          if (broken(x / 8, y / 8)) frame.recon.plane(1).row_f32(y)[x] = nan;
    };
    const auto bits = frame.access.group_bits;
    frame.access.group_bits = [&frame, bits, broken](uint64_t g, WorkerScratch& s, float* block_bits) {
      const PixelRect r = loop_group_rect(frame.access, g);
      float cut = 0.0f;
      for (uint64_t by = r.y0 / 8; by < (r.y1 + 7) / 8; ++by)
        for (uint64_t bx = r.x0 / 8; bx < (r.x1 + 7) / 8; ++bx) cut += broken(bx, by) ? 100.0f : 0.0f;
      return bits(g, s, block_bits) - cut;
    };
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    QuantFieldLoopReport report;
    EXPECT_NO_THROW(report = run_quant_field_loop(frame.access, pool, 1, *scratch));
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.trials, 0u);
    EXPECT_EQ(report.cv_judge, cv_leads);
    for (size_t c = 0; c < 3; ++c)
      for (uint64_t y = 0; y < frame.h; ++y)
        for (uint64_t x = 0; x < frame.w; ++x)
          ASSERT_TRUE(std::isfinite(frame.recon.plane(c).row_f32(y)[x])) << x << "," << y;
    if (!cv_leads) {
      EXPECT_EQ(report.ssimulacra2_value,
                ssimulacra2_frame_score(prepare_ssimulacra2_reference(frame.source), frame.recon));
    }
  }
}

// One frame coded with `controls` when given.
std::vector<uint8_t> vardct_codestream(const XybPlanes& xyb, float distance, XybPlanes* recon, size_t threads,
                                       SpeedTier tier, const VardctFrameControls* controls = nullptr,
                                       const VardctFramePlan* plan = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  ThreadPool pool = thread_pool_new(threads);
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, distance);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                   false, nullptr, &pool, nullptr, controls)
                   .has_value());
  return w.take_bytes();
}

// The slowest tier's frame; `report`, when given, receives its report.
std::vector<uint8_t> extraslow_codestream(const XybPlanes& xyb, float distance, XybPlanes* recon, size_t threads,
                                          VardctFrameReport* report = nullptr) {
  VardctFrameControls controls;
  controls.report = report;
  return vardct_codestream(xyb, distance, recon, threads, SpeedTier::ExtraSlow, &controls);
}

// The slowest tier's frame over two groups: the loop runs with both judges,
// djxl decodes the reconstruction the frame reports, and 1, 2 or 8 threads
// give one file.
TEST(QuantFieldLoopDriver, ExtraSlowFrameDecodesAsReconstructedForAnyThreadCount) {
  ScratchDir dir("trovex_quant_field_loop");
  const XybPlanes xyb = xyb_of_linear(290, 48, [](uint64_t x, uint64_t y) {
    // Smooth shading on the left, fine texture on the right.
    const float t = texture(x, y, 5);
    const float shade = 0.2f + 0.4f * std::sin(x / 19.0f) * std::cos(y / 13.0f);
    const float v = x < 150 ? shade : 0.3f + 0.4f * t;
    return std::array<float, 3>{v, 0.5f * v + 0.2f * std::sin(y / 7.0f) * (x < 150), 0.6f - 0.3f * v};
  });
  // (Whether the loop finds a slope worth trying at a distance depends on
  // the layout the frame chose; over the two distances it runs and keeps
  // steps.)
  uint64_t accepted = 0, trials = 0, with_cv_slope = 0;
  for (float distance : {1.0f, 2.0f}) {
    SCOPED_TRACE(distance);
    XybPlanes recon;
    VardctFrameReport frame;
    const std::vector<uint8_t> bytes = extraslow_codestream(xyb, distance, &recon, 1, &frame);
    const QuantFieldLoopReport report = frame.quant_field_loop;
    EXPECT_LE(report.accepted, report.trials);
    accepted += report.accepted;
    trials += report.trials;
    // SSIMULACRA2 leads; the visible-difference judge's probe slope, when
    // usable, has it confirm the polish.
    EXPECT_FALSE(report.cv_judge);
    with_cv_slope += report.secondary_lambda > 0.0f;
    EXPECT_EQ(report.polish_cv, report.secondary_lambda > 0.0f && report.polish_jobs > 0);
    for (size_t threads : {2, 8}) {
      XybPlanes other;
      EXPECT_EQ(extraslow_codestream(xyb, distance, &other, threads), bytes) << threads << " threads";
    }
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  // Some steps were tried and kept, so the decoder read a changed field.
  EXPECT_GT(trials, 0u);
  EXPECT_GT(accepted, 0u);
  // The visible-difference judge took part in the polish, so its scores did
  // not make the bytes follow the thread count either.
  EXPECT_GT(with_cv_slope, 0u);
}

// A smooth frame tall enough for a row of tiles: the tile pass measures its
// moves, the scale search its pairs, and the file still decodes as the
// frame reconstructed it, alike for 1, 2 and 8 threads.
TEST(QuantFieldLoopDriver, ExtraSlowLayoutAndScalesDecodeAsReconstructed) {
  ScratchDir dir("trovex_quant_field_loop_layout");
  const XybPlanes xyb = xyb_of_linear(264, 136, [](uint64_t x, uint64_t y) {
    const float v = 0.3f + 0.25f * std::sin(x / 41.0f) * std::cos(y / 37.0f) + 0.02f * texture(x / 8, y / 8, 4);
    return std::array<float, 3>{v, 0.8f * v + 0.05f, 0.5f - 0.2f * v};
  });
  XybPlanes recon;
  VardctFrameReport frame;
  const std::vector<uint8_t> bytes = extraslow_codestream(xyb, 2.0f, &recon, 1, &frame);
  const QuantFieldLoopReport report = frame.quant_field_loop;
  ASSERT_TRUE(report.ran);
  EXPECT_GT(report.tile_trials, 0u);
  EXPECT_GT(report.pair_trials, 0u);
  EXPECT_GT(report.scale_trials, 0u);
  EXPECT_EQ(report.polish_jobs, 2u);
  EXPECT_EQ(report.polish_stamp, 1u);
  for (size_t threads : {2, 8}) {
    XybPlanes other;
    EXPECT_EQ(extraslow_codestream(xyb, 2.0f, &other, threads), bytes) << threads << " threads";
  }
  uint64_t w = 0, h = 0;
  std::vector<float> rgb;
  ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
  ASSERT_EQ(w, xyb.width);
  ASSERT_EQ(h, xyb.height);
  EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
}

// Each judge scores what a decoder shows: on a photo crop at the slowest
// tier, with nothing after the loop that changes the pixels (no filters, no
// DC refinements, no DC smoothing), the leading judge's last value equals its
// score of the frame's reconstruction, which djxl decodes; alike for 1, 2
// and 8 threads. With SSIMULACRA2 leading, the final polish still moves the
// pixels after that value by its own small steps.
TEST(QuantFieldLoopDriver, TheLeadingJudgeScoresWhatTheDecoderShows) {
  ScratchDir dir("trovex_quant_field_loop_decoded");
  const XybPlanes xyb =
      xyb_of_linear(192, 128, linear_photo_crop(dir.path(), TROVEXENC_PATH, fs::path(TROVEX_TEST_DATA) / "coffee.png", 160, 96));
  const Image3 source = image_of(xyb);
  const std::shared_ptr<const Ssimulacra2Reference> reference = prepare_ssimulacra2_reference(source);
  std::optional<CvJudge> cv = prepare_cv_judge(source);
  ASSERT_TRUE(reference && cv);
  const Image3 means = image3_clone(cv->reference_means);
  VardctLoopFilters none;
  none.gaborish = false;
  none.iterations = 0;
  none.dc_smoothing = false;
  none.search = false;
  for (const bool cv_leads : {false, true}) {
    SCOPED_TRACE(cv_leads ? "visible-difference judge" : "SSIMULACRA2");
    VardctFramePlan plan;
    plan.cv_judge_primary = cv_leads;
    VardctFrameReport frame;
    VardctFrameControls controls;
    controls.loop_filters = none;
    controls.dc_refinements = DcRefinementSwitches{false, false, false, false, false};
    controls.report = &frame;
    XybPlanes recon;
    const std::vector<uint8_t> bytes = vardct_codestream(xyb, 1.5f, &recon, 1, SpeedTier::ExtraSlow, &controls, &plan);
    const QuantFieldLoopReport report = frame.quant_field_loop;
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.accepted, 0u);
    EXPECT_EQ(report.cv_judge, cv_leads);
    const Image3 decoded = image_of(recon);
    if (cv_leads) {
      const float score = cv_frame_score(*cv, decoded, means);
      EXPECT_NEAR(report.cv_score, score, 1e-3f * score);
    } else {
      // The polish after the value moves the score by a few tenths here; a
      // judge seeing its DC counted twice, or none, is points off.
      EXPECT_GT(report.polish_jobs, 0u);
      EXPECT_NEAR(report.ssimulacra2_value, ssimulacra2_frame_score(reference, decoded), 0.5f);
    }
    controls.report = nullptr;
    for (size_t threads : {2, 8}) {
      XybPlanes other;
      EXPECT_EQ(vardct_codestream(xyb, 1.5f, &other, threads, SpeedTier::ExtraSlow, &controls, &plan), bytes)
          << threads << " threads";
    }
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

// The rounds' and the tile pass's trials re-encode only the transforms
// whose cache keys changed: most come from the block memo, every trial
// measures the bits and changed pixels, and the frame is the one, byte for
// byte and pixel for pixel, that re-encoding every trial's whole group
// (counting each transform's colours again) gives; it decodes as
// reconstructed. (The slow cases
// above run the memo on two groups at several thread counts.)
TEST(QuantFieldLoopDriver, BlockMemoTrialsGiveTheFrameOfWholeGroupEncodes) {
  ScratchDir dir("trovex_quant_field_loop_memo");
  // Shading with texture in one corner and a hard-edged bar, one 128-pixel
  // tile and a partial one.
  const XybPlanes xyb = xyb_of_linear(136, 136, [](uint64_t x, uint64_t y) {
    const float t = x > 70 && y < 60 ? 0.3f * texture(x, y, 11) : 0.02f * texture(x / 8, y / 8, 12);
    const float v = 0.3f + 0.25f * std::sin(x / 23.0f) * std::cos(y / 17.0f) + t + (x > 20 && x < 50 && y > 60 ? 0.3f : 0.0f);
    return std::array<float, 3>{v, 0.7f * v + 0.1f * std::cos(x / 9.0f), 0.5f - 0.2f * v};
  });
  std::vector<uint8_t> files[2];
  XybPlanes recons[2];
  QuantFieldLoopReport reports[2];
  for (const bool memo : {false, true}) {
    VardctFrameControls controls;
    controls.quantisation.block_memo = memo;
    // The whole-group encodes count every transform's colours afresh.
    controls.quantisation.colour_counts = memo;
    VardctFrameReport frame;
    controls.report = &frame;
    files[memo] = vardct_codestream(xyb, 1.0f, &recons[memo], 1, SpeedTier::ExtraSlow, &controls);
    reports[memo] = frame.quant_field_loop;
  }
  EXPECT_EQ(reports[0].memo_reused + reports[0].memo_encoded, 0u);
  const QuantFieldLoopReport& report = reports[1];
  ASSERT_TRUE(report.ran);
  EXPECT_GT(report.trials, 0u);
  EXPECT_GT(report.tile_trials, 0u);
  // The pair-block pass measures options through the memo (priced from
  // their rectangles on) and keeps some of them.
  EXPECT_GT(report.pair_trials, 0u);
  EXPECT_GT(report.pairs_changed, 0u);
  EXPECT_EQ(report.pair_trials, reports[0].pair_trials);
  EXPECT_EQ(report.pairs_changed, reports[0].pairs_changed);
  // Every trial re-encodes something, and most transforms are reused.
  EXPECT_GT(report.memo_encoded, 0u);
  EXPECT_GT(report.memo_reused, 2 * report.memo_encoded);
  // Most reused transforms are still in the frame's arrays from the
  // group's last encode and are left there; one left in place after a
  // restore or another write changed what the memo holds would leave stale
  // levels or pixels, and the bits, pixels or bytes below would differ.
  EXPECT_GT(2 * report.memo_kept, report.memo_reused);
  // The pair pass prices most channels from the memo's record of an earlier
  // pricing; a channel taken from it whose tokens changed (its levels or its
  // count context) would change the measured bits below.
  EXPECT_EQ(reports[0].price_kept, 0u);
  EXPECT_GT(report.price_kept, 0u);
  // Each trial measured what the whole group's encode gives (a colour
  // count kept for another code at a block would move the trellis's levels,
  // so the bits).
  EXPECT_EQ(report.measured_bits, reports[0].measured_bits);
  EXPECT_EQ(report.measured_pixels, reports[0].measured_pixels);
  EXPECT_GT(report.measured_pixels, 0u);
  EXPECT_TRUE(files[1] == files[0]);
  for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(recons[1].planes[c] == recons[0].planes[c]) << c;
  uint64_t w = 0, h = 0;
  std::vector<float> rgb;
  ASSERT_TRUE(djxl_float_rgb(dir.path(), files[1], w, h, rgb));
  ASSERT_EQ(w, xyb.width);
  ASSERT_EQ(h, xyb.height);
  EXPECT_LT(worst_reconstruction_difference(recons[1], rgb), 1e-4);
}

// The loop hands the frame its result as every group's tokens (in the
// frame's orders, then in each order set the frame prices beside them) and
// DC, and the frame writes them as they stand. Over two groups, with
// SSIMULACRA2 leading (the final polish leaves the records) and with the
// visible-difference judge leading (no polish: the records are made at the
// commit): the same file and reconstruction as a frame that tokenises its
// groups again after the loop, and djxl decodes it as reconstructed.
TEST(QuantFieldLoopDriver, FrameWritesTheGroupsTheLoopCommitted) {
  ScratchDir dir("trovex_quant_field_loop_commit");
  const XybPlanes xyb = xyb_of_linear(290, 40, [](uint64_t x, uint64_t y) {
    const float shade = 0.25f + 0.3f * std::sin(x / 15.0f) * std::cos(y / 11.0f);
    const float v = x < 140 ? shade : 0.3f + 0.35f * texture(x, y, 21);
    return std::array<float, 3>{v, 0.6f * v + 0.1f * std::sin(y / 5.0f), 0.55f - 0.25f * v};
  });
  for (const bool cv_leads : {false, true}) {
    SCOPED_TRACE(cv_leads ? "visible-difference judge" : "SSIMULACRA2");
    VardctFramePlan plan;
    plan.cv_judge_primary = cv_leads;
    std::vector<uint8_t> files[2];
    XybPlanes recons[2];
    VardctFrameReport reports[2];
    for (const bool handed : {false, true}) {
      VardctFrameControls controls;
      controls.quantisation.loop_outputs = handed;
      controls.report = &reports[handed];
      files[handed] = vardct_codestream(xyb, 1.0f, &recons[handed], 2, SpeedTier::ExtraSlow, &controls, &plan);
    }
    const QuantFieldLoopReport& loop = reports[1].quant_field_loop;
    ASSERT_TRUE(loop.ran);
    EXPECT_GT(loop.accepted, 0u);
    EXPECT_EQ(loop.cv_judge, cv_leads);
    EXPECT_EQ(loop.polish_jobs > 0, !cv_leads);
    EXPECT_EQ(loop.output_groups, 2u);
    EXPECT_EQ(reports[0].quant_field_loop.output_groups, 0u);
    // The other order sets are priced from the handed-over streams too.
    EXPECT_GT(reports[1].order_set_bits.size(), 1u);
    EXPECT_EQ(reports[1].order_set_bits, reports[0].order_set_bits);
    EXPECT_TRUE(files[1] == files[0]);
    for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(recons[1].planes[c] == recons[0].planes[c]) << c;
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), files[1], w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recons[1], rgb), 1e-4);
  }
}

// The encode's setting that lets the visible-difference judge lead reaches
// the lossy frame: an extraslow encode of the library's options runs the loop
// with that judge leading (so the frame is not polished under SSIMULACRA2's
// lead), and off it polishes as before, alike for 1 and 3 threads. A frame
// planned with the setting decodes as it reconstructed itself.
TEST(QuantFieldLoopDriver, EncodeSettingLetsTheVisibleDifferenceJudgeLead) {
  ScratchDir dir("trovex_quant_field_loop_cv_lead");
  const auto shade = [](uint64_t x, uint64_t y) {
    const float v = 0.3f + 0.25f * std::sin(x / 17.0f) * std::cos(y / 13.0f) + 0.04f * texture(x / 4, y / 4, 9);
    return std::array<float, 3>{v, 0.8f * v + 0.05f, 0.5f - 0.2f * v};
  };
  const uint64_t w = 64, h = 64;
  std::vector<uint8_t> rgb(w * h * 3);
  for (uint64_t i = 0; i < w * h; ++i) {
    const std::array<float, 3> v = shade(i % w, i / w);
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(std::lround(255.0f * v[c]));
  }
  std::vector<uint8_t> files[2];
  for (const bool cv : {false, true}) {
    SCOPED_TRACE(cv);
    EncoderOptions o = encoder_options_default();
    o.distance = 2.0f;
    o.speed_tier = SpeedTier::ExtraSlow;
    o.num_threads = 1;
    o.cv_judge_primary = cv;
    VardctFrameReport frame;
    VardctFrameControls controls;
    controls.report = &frame;
    o.frame_controls = &controls;
    EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const QuantFieldLoopReport report = frame.quant_field_loop;
    ASSERT_TRUE(report.ran);
    EXPECT_EQ(report.cv_judge, cv);
    EXPECT_EQ(report.polish_jobs == 0, cv);
    EXPECT_EQ(report.polish_cv, !cv);
    const fs::path jxl = dir.path() / "lead.jxl", ppm = dir.path() / "lead.ppm";
    write_file(jxl, r.bytes());
    Pnm decoded;
    ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, decoded));
    EXPECT_EQ(decoded.width, w);
    EXPECT_EQ(decoded.height, h);
    files[cv] = r.bytes();
    o.num_threads = 3;
    EncodeResult threaded = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
    ASSERT_TRUE(threaded.ok()) << threaded.error().message();
    EXPECT_TRUE(threaded.bytes() == files[cv]) << "3 threads";
  }
  EXPECT_TRUE(files[0] != files[1]) << "the setting changes the lossy frame";

  const XybPlanes xyb = xyb_of_linear(w, h, shade);
  VardctFramePlan plan;
  plan_from_content(plan, xyb, 2.0f, SpeedTier::ExtraSlow, false, true);
  ASSERT_TRUE(plan.cv_judge_primary);
  const std::unique_ptr<LossySettings> record = encode_record(SpeedTier::ExtraSlow, w * h, 2.0f, true);
  plan.lossy = record.get();
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out = float_xyb_codestream_head(w, h, *scratch);
  XybPlanes recon;
  VardctFrameReport frame;
  ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 2.0f, *scratch, out, &recon, &plan, {}, SpeedTier::ExtraSlow, nullptr,
                                   true, false, nullptr, nullptr, nullptr, nullptr, &frame)
                   .has_value());
  const QuantFieldLoopReport report = frame.quant_field_loop;
  ASSERT_TRUE(report.ran);
  EXPECT_TRUE(report.cv_judge);
  EXPECT_EQ(report.polish_jobs, 0u);
  uint64_t dw = 0, dh = 0;
  std::vector<float> decoded;
  ASSERT_TRUE(djxl_float_rgb(dir.path(), out.take_bytes(), dw, dh, decoded));
  ASSERT_EQ(dw, w);
  ASSERT_EQ(dh, h);
  EXPECT_LT(worst_reconstruction_difference(recon, decoded), 1e-4);
}

// The filter setting is searched on the frame's final encode: at the
// slowest tier after the loop has handed the frame its encode, also on a
// frame with splines (on the planes left once they are taken out, which a
// decoder filters before it draws them), as on a frame the loop declines
// (under 4 blocks on a side) and at a tier without the loop. The start is
// the test hook's setting with no filter at all, so a setting with
// iterations is the search's. Every file decodes as the frame
// reconstructed it, and 1 and 3 threads give one file.
TEST(QuantFieldLoopDriver, FilterSearchRunsAfterTheLoop) {
  ScratchDir dir("trovex_quant_field_loop_filters");
  struct Case {
    const char* name;
    uint64_t w, h;
    SpeedTier tier;
    bool loop_result;
    bool splines;
  };
  const Case cases[] = {
      {"after the loop", 96, 80, SpeedTier::ExtraSlow, true, false},
      {"after the loop, with splines", 96, 80, SpeedTier::ExtraSlow, true, true},
      {"loop declines a small frame", 24, 24, SpeedTier::ExtraSlow, false, false},
      {"tier without the loop", 96, 80, SpeedTier::Slow, false, false},
  };
  VardctLoopFilters start;
  start.iterations = 0;
  start.sharpness = 0;
  start.search = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VardctFrameReport frame;
    VardctFrameControls controls;
    controls.loop_filters = start;
    controls.report = &frame;
    SplineSet set;
    set.splines = {spline_curve({{8, 20}, {40, 44}, {90, 16}}, 10, 40, -10, 6)};
    VardctFramePlan plan;
    plan.splines = &set;
    const VardctFramePlan* with = c.splines ? &plan : nullptr;
    const XybPlanes xyb = xyb_of_linear(c.w, c.h, [](uint64_t x, uint64_t y) {
      // Hard edges over texture: blocky at this distance, so a filter pays.
      const float edge = ((x / 12) ^ (y / 10)) & 1 ? 0.35f : 0.05f;
      const float v = edge + 0.15f * texture(x, y, 11);
      return std::array<float, 3>{v, 0.7f * v + 0.1f, 0.6f - 0.4f * v};
    });
    XybPlanes recon;
    const std::vector<uint8_t> bytes = vardct_codestream(xyb, 3.0f, &recon, 1, c.tier, &controls, with);
    const QuantFieldLoopReport report = frame.quant_field_loop;
    const VardctLoopFilters filters = frame.loop_filters;
    EXPECT_EQ(report.result, c.loop_result);
    EXPECT_GT(filters.iterations, 0u) << "the search chose a filter";
    XybPlanes other;
    EXPECT_EQ(vardct_codestream(xyb, 3.0f, &other, 3, c.tier, &controls, with), bytes) << "3 threads";
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
}

}  // namespace
}  // namespace trovex
