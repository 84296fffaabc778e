// Spline records on their own: the section's tokens and writing order, the
// records the writer refuses, sampling and dequantisation, the drawing into
// planes and into gathered blocks, dots, polyline distances, and the two
// kernel forms against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "check.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "lossless/header.h"
#include "splines/dot_template.h"
#include "splines/geometry.h"
#include "splines/render.h"
#include "splines/splines.h"
#include "splines/writer.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Builds small spline records by hand and checks each stage they pass through: tokens and section
// writing, sampling and dequantisation, rendering to segments, and drawing into planes or 8x8
// blocks. Most tests start from this helper, which sets only the constant Y code and constant
// width code, so a test adds X, B or higher coefficients itself. Rendering tests feed the output
// of render_spline to both render_region_segments and build_spline_block_index, and compare the
// two results. The later tests cover the polyline distances and sample grid, then run the baseline
// and AVX2 kernels on equal inputs. Random inputs come from fixed seeds, so a failure repeats.
QuantizedSpline spline(std::vector<SplinePoint> points, int32_t y = 0, int32_t sigma = 0) {
  QuantizedSpline s;
  s.control_points = std::move(points);
  s.color_dct[1][0] = y;
  s.sigma_dct[0] = sigma;
  return s;
}

// ---------------------------------------------------------------------------
// Tokens and order

TEST(SplineTokens, OneSplineSection) {
  // The point tokens hold differences of differences. The steps are (3, 4) and (7, 0), so the
  // second step is stored as (4, -4), and zigzag turns 3, 4, 4, -4 into 6, 8, 8, 7. The adjustment
  // 4 becomes 8 the same way. The spline count and the point count are both stored less one, as 0
  // and 2.
  const QuantizedSpline s = spline({{10, 10}, {13, 14}, {20, 14}});
  const QuantizedSpline* list[] = {&s};
  const std::vector<Token> t = spline_section_tokens(4, list);
  std::vector<Token> want = {{2, 0}, {1, 10}, {1, 10}, {0, 8}, {3, 2}, {4, 6}, {4, 8}, {4, 8}, {4, 7}};
  // Four series of 32 coefficients (X, Y, B, width) are written in full even when they are zero,
  // which gives 128 tokens.
  want.insert(want.end(), 128, Token(5, 0));
  EXPECT_EQ(t, want);
}

TEST(SplineTokens, OnePointRecordAndSignedCoefficients) {
  QuantizedSpline s = spline({{3, 4}});
  s.color_dct[0][0] = -1;
  s.color_dct[2][31] = -2;
  s.sigma_dct[5] = 7;
  const std::vector<Token> t = spline_tokens(s);
  // With one point there are no difference tokens: one count token plus 4 x 32 coefficients. X
  // therefore starts at index 1, Y at 33, B at 65 and width at 97, which is where the indices
  // below come from.
  ASSERT_EQ(t.size(), 129u);
  EXPECT_EQ(t[0], Token(3, 0));
  EXPECT_EQ(t[1], Token(5, 1));        // X coefficient 0
  EXPECT_EQ(t[96], Token(5, 3));       // B coefficient 31
  EXPECT_EQ(t[97 + 5], Token(5, 14));  // sigma coefficient 5
}

TEST(SplineTokens, ZigzagCoversTheSigned32BitRangeAndNoMore) {
  EXPECT_EQ(spline_zigzag(0), 0u);
  EXPECT_EQ(spline_zigzag(-1), 1u);
  // Non-negative v maps to 2v and negative v to -2v - 1, so the largest value lands on 2^32 - 2
  // and the smallest on 2^32 - 1, filling the unsigned range exactly.
  EXPECT_EQ(spline_zigzag(INT32_MAX), UINT32_MAX - 1);
  EXPECT_EQ(spline_zigzag(INT32_MIN), UINT32_MAX);
  // The argument is built as 64 bits so that the value just past the range reaches the function
  // instead of wrapping before the call.
  EXPECT_THROW(spline_zigzag(int64_t{INT32_MAX} + 1), InternalError);
  EXPECT_THROW(spline_zigzag(int64_t{INT32_MIN} - 1), InternalError);
}

// Reduces an order to its start points so that it can be compared by value. Records that share a
// start point look the same here. Each record needs at least one control point.
std::vector<SplinePoint> firsts(const std::vector<const QuantizedSpline*>& order) {
  std::vector<SplinePoint> p;
  for (const QuantizedSpline* s : order) p.push_back(s->control_points[0]);
  return p;
}

TEST(SplineOrder, GreedyTakesTheCheapestStartThenTheNearest) {
  struct Case {
    std::vector<SplinePoint> starts;
    std::vector<SplinePoint> want;
  };
  const std::vector<Case> cases = {
      // (3, 0) and (1, 1) both cost 2 bits; (1, 1) is nearer.
      {{{3, 0}, {1, 1}}, {{1, 1}, {3, 0}}},
      // After the first (5, 5) the last spline moves into its slot, and the
      // other (5, 5), at distance 0, comes next.
      {{{5, 5}, {2, 9}, {5, 5}}, {{5, 5}, {5, 5}, {2, 9}}},
  };
  for (const Case& c : cases) {
    SplineSet set;
    // The second point lies one pixel to the right, so each record is a two-point curve whose
    // start point is the only thing that tells it from the others.
    for (const SplinePoint& p : c.starts) set.splines.push_back(spline({p, {p.x + 1, p.y}}));
    const std::vector<const QuantizedSpline*> order = greedy_spline_order(set);
    EXPECT_EQ(firsts(order), c.want);
  }
  // The second case really took spline 2 (moved into slot 0) before spline 1.
  SplineSet set;
  for (const SplinePoint& p : std::vector<SplinePoint>{{5, 5}, {2, 9}, {5, 5}}) {
    set.splines.push_back(spline({p, {p.x + 1, p.y}}));
  }
  // Two records start at (5, 5), so comparing start points cannot show which was taken first;
  // comparing addresses can. The order holds pointers into set.splines, so the set must outlive it
  // and must not grow while it is in use.
  const std::vector<const QuantizedSpline*> order = greedy_spline_order(set);
  EXPECT_EQ(order[0], &set.splines[0]);
  EXPECT_EQ(order[1], &set.splines[2]);
}

TEST(SplineWriter, NeverLongerThanTheGreedyOrder) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  std::mt19937 rng(7);
  SplineSet set;
  for (int i = 0; i < 40; ++i) {
    // Separate declarators are evaluated left to right, so x takes the first draw and y the
    // second, and the set is the same on each run.
    const int32_t x = static_cast<int32_t>(rng() % 900), y = static_cast<int32_t>(rng() % 700);
    set.splines.push_back(spline({{x, y}, {x + 5, y + 3}}, 3, 9));
  }
  BitWriter written;
  write_splines_section(set, *scratch, written);
  // The baseline must use the same adjustment as the set, or the two lengths would not describe
  // the same content. The writer may settle on another order than the greedy one, hence the
  // comparison below allows a shorter section but not a longer one.
  const BitWriter greedy = encode_spline_tokens(spline_section_tokens(4, greedy_spline_order(set)), *scratch);
  EXPECT_GT(written.total, 0u);
  EXPECT_LE(written.total, greedy.total);
}

TEST(SplineWriter, RefusesRecordsADecoderCannotDraw) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  struct Case {
    const char* name;
    QuantizedSpline s;
    // The adjustment the writer accepts, so a case that leaves it out is refused for its record
    // alone.
    int32_t adjustment = 4;
  };
  // Each record is sound apart from the one defect it is named for, so a throw can be put down to
  // that defect. In the 32-bit case both coordinates fit, but the step from INT32_MAX to INT32_MIN
  // is -(2^32 - 1), which does not.
  const std::vector<Case> cases = {
      {"one control point", spline({{5, 5}}, 3, 9)},
      {"equal consecutive points", spline({{5, 5}, {9, 9}, {9, 9}, {12, 3}}, 3, 9)},
      {"zero width", spline({{5, 5}, {9, 9}}, 3, 0)},
      {"negative width", spline({{5, 5}, {9, 9}}, 3, -4)},
      {"difference beyond 32 bits", spline({{0, 0}, {INT32_MAX, 0}, {INT32_MIN, 0}}, 3, 9)},
      {"negative first start point", spline({{-1, 5}, {9, 9}}, 3, 9)},
      {"another adjustment", spline({{5, 5}, {9, 9}}, 3, 9), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplineSet set;
    set.splines.push_back(c.s);
    set.quantization_adjustment = c.adjustment;
    BitWriter w;
    EXPECT_THROW(write_splines_section(set, *scratch, w), InternalError);
    EXPECT_EQ(w.total, 0u);  // nothing reaches the caller's writer
  }
  // A set without splines is refused too: the section stores the count less one, so it has no way
  // to say zero.
  SplineSet empty;
  BitWriter w;
  EXPECT_THROW(write_splines_section(empty, *scratch, w), InternalError);
}

TEST(SplineWriter, PatchDictionaryBitsAndPositionsThatWouldWrap) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  PatchEntry e;
  // The x coordinates go up and then down (4, 40, 12), so the offsets between positions include a
  // negative one.
  e.positions = {{4, 5}, {40, 9}, {12, 30}};
  e.width = 3;
  e.height = 3;
  e.slot = 1;
  e.blend = 1;
  BitWriter w;
  write_patch_dictionary(std::vector<PatchEntry>{e}, false, *scratch, w);
  // The predicted cost must match the written length in bits exactly, not just approximately,
  // because it is compared with the writer's own total.
  EXPECT_EQ(patch_dictionary_bits(std::vector<PatchEntry>{e}, *scratch), static_cast<float>(w.total));
  PatchEntry far = e;
  // 2^32 is the first coordinate that no longer fits in 32 bits; cut down to 32 bits it would pass
  // for 0.
  far.positions = {{uint64_t{1} << 32, 5}};
  EXPECT_THROW(patch_dictionary_tokens(std::vector<PatchEntry>{far}, false), InternalError);
  PatchEntry jump = e;
  // 3 x 2^30 = 3221225472 fits in 32 unsigned bits, so the coordinate alone is acceptable. The
  // offset from 0 is what exceeds 2^31 - 1.
  jump.positions = {{0, 5}, {uint64_t{3} << 30, 5}};  // an offset beyond the signed 32-bit range
  EXPECT_THROW(patch_dictionary_tokens(std::vector<PatchEntry>{jump}, false), InternalError);
}

// ---------------------------------------------------------------------------
// Sampling and dequantisation

TEST(SplineSampling, StraightTwoPointSpline) {
  // One span between two points is cut into 16 steps, and both ends are kept, which makes 17
  // points.
  const std::vector<std::array<float, 2>> curve = catmull_rom_upsample({{0, 0}, {10, 0}}, 0, 1);
  EXPECT_EQ(curve.size(), 17u);
  const SampledSpline s = sample_spline_points({{0, 0}, {10, 0}});
  // Samples lie one pixel apart along the arc: 0 to 10 gives 11 samples of weight 1. One more
  // closes the curve at its end, weighted by the length left over, which is about 0 here.
  ASSERT_EQ(s.samples.size(), 12u);
  EXPECT_NEAR(s.arc_length, 10.0f, 1e-4);
  for (size_t i = 0; i <= 10; ++i) {
    EXPECT_NEAR(s.samples[i].x, static_cast<float>(i), 1e-4) << i;
    EXPECT_EQ(s.samples[i].weight, 1.0f);
  }
  EXPECT_NEAR(s.samples[11].x, 10.0f, 1e-4);
  EXPECT_NEAR(s.samples[11].weight, 0.0f, 1e-4);
}

TEST(SplineSampling, EqualConsecutivePointsAreLeftOut) {
  const SampledSpline plain = sample_spline_points({{0, 0}, {10, 4}, {20, 0}});
  const SampledSpline doubled = sample_spline_points({{0, 0}, {0, 0}, {10, 4}, {10, 4}, {20, 0}, {20, 0}});
  ASSERT_EQ(plain.samples.size(), doubled.samples.size());
  for (size_t i = 0; i < plain.samples.size(); ++i) {
    // Exact equality is intended: repeated points are dropped before the curve is computed, so
    // both inputs go through the same arithmetic. The writer refuses such records, but sampling
    // and rendering accept them.
    EXPECT_EQ(plain.samples[i].x, doubled.samples[i].x);
    EXPECT_EQ(plain.samples[i].y, doubled.samples[i].y);
  }
  const RenderedSpline r = render_spline(kernels(), spline({{5, 5}, {5, 5}, {20, 9}, {20, 9}}, 10, 9), 32, 32);
  ASSERT_FALSE(r.segments.empty());
  // A repeated point left in would make a span of zero length, and dividing by that length would
  // show up here as a NaN or infinite centre.
  for (const SplineSegment& s : r.segments) EXPECT_TRUE(std::isfinite(s.center_x) && std::isfinite(s.center_y));
}

TEST(SplineDequantization, WeightsAndColourCorrelation) {
  QuantizedSpline s;
  s.control_points = {{0, 0}, {1, 0}};
  s.color_dct[0][0] = 100;
  s.color_dct[1][3] = 10;
  s.sigma_dct[1] = 3;
  // The result is indexed by coefficient first and channel second, the reverse of color_dct, with
  // the width as channel 3. For example, color_dct[1][3] ends up in d.c[3][1].
  const DequantizedSpline d = dequantize_spline(s);
  EXPECT_NEAR(d.c[0][0], 0.28f, 1e-6);
  // Worked through: 10 x 0.075 = 0.75, times 2/3 is 0.5, times the square root of two is about
  // 0.7071.
  const float y3 = 10 * 0.075f * 0.6666667f * 1.4142135f;
  EXPECT_NEAR(d.c[3][1], y3, 1e-6);
  EXPECT_NEAR(d.c[3][2], y3, 1e-6);  // B takes Y once
  EXPECT_EQ(d.c[3][0], 0.0f);        // X takes none
  EXPECT_NEAR(d.c[1][3], 3 * 0.3333f * 0.6666667f * 1.4142135f, 1e-6);
}

TEST(SplineRendering, RecordsThatDrawNothing) {
  struct Case {
    const char* name;
    QuantizedSpline s;
  };
  // The first record has two control points, so it is not handled as a dot even though both points
  // coincide. The last has a normal width and colour and fails only by lying off the 32 x 32
  // image.
  const std::vector<Case> cases = {
      {"no arc length", spline({{7, 7}, {7, 7}}, 10, 9)},
      {"zero width everywhere", spline({{2, 2}, {20, 9}}, 10, 0)},
      {"wholly outside", spline({{100, 100}, {140, 120}}, 10, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedSpline r = render_spline(kernels(), c.s, 32, 32);
    EXPECT_TRUE(r.segments.empty());
    EXPECT_FALSE(r.bounding_box.has_value());
    // A render without segments can still be indexed; the result is simply an index without
    // blocks, so this call needs no check before it.
    EXPECT_TRUE(build_spline_block_index(r).blocks.empty());
  }
}

TEST(SplineRendering, RowKernelAtTheCentre) {
  SplineSegment s;
  s.center_x = 3.0f;
  s.color = {1.0f, 2.0f, -1.0f};
  s.inv_sigma = 1.0f;
  // At the centre the profile along one axis is the difference of two erf values at plus and minus
  // 0.35355338, which is twice one of them: about 2 x 0.383 = 0.766. Both axes contribute, so a
  // colour of 1 gives 0.766 squared, about 0.59.
  const float v = 2.0f * erf_approx(0.35355338f);
  for (const KernelTable* table : {&baseline_kernel_table(), &kernels()}) {
    float x[5] = {}, y[5] = {}, b[5] = {};
    table->draw_spline_segment_row(s, 1, x, y, b, 5, 0.0f, 1.0f);  // columns 1..5, centre at index 2
    EXPECT_FLOAT_EQ(x[2], v * v);
    EXPECT_NEAR(x[2], 0.59f, 0.01f);
    EXPECT_FLOAT_EQ(y[2], 2 * v * v);
    EXPECT_FLOAT_EQ(b[2], -v * v);
    EXPECT_LT(x[0], x[2]);
    EXPECT_FLOAT_EQ(x[1], x[3]);  // symmetric about the centre
  }
}

// ---------------------------------------------------------------------------
// Planes and blocks

// Every 8x8 block of a w x h image as a region.
std::vector<RegionBlock> all_blocks(uint64_t w, uint64_t h) {
  std::vector<RegionBlock> r;
  // Rounds up so that partial blocks at the right and bottom edges count: 67 x 58 gives 9 x 8 = 72
  // blocks. Block numbers run along rows, and planes_of must use the same width in blocks to find
  // them again.
  const uint64_t bw = (w + 7) / 8, bh = (h + 7) / 8;
  for (uint64_t b = 0; b < bw * bh; ++b) {
    RegionBlock blk;
    blk.block = b;
    r.push_back(blk);
  }
  return r;
}

// The blocks of a drawn region pasted back into planes.
Image3 planes_of(const std::vector<RegionBlock>& regions, uint64_t w, uint64_t h) {
  Image3 img = image3_new(w, h);
  const uint64_t bw = (w + 7) / 8;
  for (const RegionBlock& r : regions) {
    // For a 67-pixel width there are 9 blocks per row, so block 17 starts at x = 17 % 9 * 8 = 64
    // and y = 17 / 9 * 8 = 8.
    const uint64_t x0 = r.block % bw * 8, y0 = r.block / bw * 8;
    for (uint64_t y = y0; y < std::min(y0 + 8, h); ++y) {
      // Edge blocks keep all 64 samples, but only those inside the image are copied. The index k
      // still steps by 8 per row, even when just three columns are used.
      for (uint64_t x = x0; x < std::min(x0 + 8, w); ++x) {
        const uint64_t k = (y - y0) * 8 + (x - x0);
        img.plane(0).f32()[y * w + x] = r.x[k];
        img.plane(1).f32()[y * w + x] = r.y[k];
        img.plane(2).f32()[y * w + x] = r.b[k];
      }
    }
  }
  return img;
}

struct DrawCase {
  const char* name;
  QuantizedSpline s;
  // Matters only for one-point records; rendered_of ignores it for curves.
  uint8_t dot_variant = kDotSamples;
};

// Order matters: the block index test picks the wide curve by its position, index 1.
std::vector<DrawCase> draw_cases() {
  QuantizedSpline dot = spline({{2, 13}}, 14, 9);  // clipped on the left
  dot.color_dct[0][0] = 20;
  dot.color_dct[2][0] = -3;
  QuantizedSpline wide = spline({{3, 30}, {60, 5}, {20, 50}}, 9, 40);  // many (block, segment) pairs
  wide.color_dct[0][0] = 30;
  return {{"curve", spline({{5, 6}, {30, 20}, {12, 40}}, 8, 8)},
          {"wide curve", wide},
          {"dot samples", dot, kDotSamples},
          {"dot dequantised", dot, kDotDequantized}};
}

RenderedSpline rendered_of(const DrawCase& c, uint64_t w, uint64_t h) {
  if (c.s.control_points.size() == 1 && c.dot_variant == kDotDequantized) {
    // The key lists width, Y, X and B codes in that order, not in the X, Y, B order of color_dct.
    const DotKey key{c.s.sigma_dct[0], c.s.color_dct[1][0], c.s.color_dct[0][0], c.s.color_dct[2][0]};
    return render_dot_segments(kernels(), c.s.control_points, std::make_shared<const DotTemplate>(render_dot(key)), w,
                               h, kDotDequantized);
  }
  return render_spline(kernels(), c.s, w, h);
}

TEST(SplineDrawing, BlocksHoldWhatThePlanesHoldAndMinusUndoesPlus) {
  // Neither side is a multiple of 8, so the last column and the last row of blocks are partial and
  // edge handling is exercised.
  const uint64_t w = 67, h = 58;
  for (const DrawCase& c : draw_cases()) {
    SCOPED_TRACE(c.name);
    Image3 whole = image3_new(w, h);
    const RenderedSpline r = rendered_of(c, w, h);
    ASSERT_TRUE(r.bounding_box.has_value());
    render_region_segments(r, whole, 1.0f);
    const SplineBlockIndex index = build_spline_block_index(r);
    std::vector<RegionBlock> regions = all_blocks(w, h);
    draw_spline_into_region(regions, index, 1.0f);
    const Image3 pasted = planes_of(regions, w, h);
    double drawn = 0;
    for (int p = 0; p < 3; ++p) {
      for (uint64_t i = 0; i < w * h; ++i) {
        // Planes and blocks both start from zero, so what they hold is the drawing alone.
        EXPECT_NEAR(pasted.plane(p).f32()[i], whole.plane(p).f32()[i], 1e-6) << p << " " << i;
        drawn += std::fabs(whole.plane(p).f32()[i]);
      }
    }
    // Guards against a vacuous pass, since two empty drawings would also agree.
    EXPECT_GT(drawn, 0.1);
    draw_spline_into_region(regions, index, -1.0f);
    for (const RegionBlock& b : regions) {
      // All 64 samples are checked, including those of edge blocks that lie beyond the image and
      // that the comparison above does not see. The tolerance covers what float rounding leaves
      // after adding and then subtracting.
      for (int k = 0; k < 64; ++k) EXPECT_NEAR(std::fabs(b.x[k]) + std::fabs(b.y[k]) + std::fabs(b.b[k]), 0.0f, 1e-6);
    }
  }
}

TEST(SplineDrawing, BlockIndexListsEveryTouchedBlockWithItsSegmentsInOrder) {
  const uint64_t w = 67, h = 58, bw = (w + 7) / 8;
  for (const DrawCase& c : draw_cases()) {
    // The expected lists are built from segment rectangles, so this test takes only the curves.
    if (c.s.control_points.size() == 1) continue;
    SCOPED_TRACE(c.name);
    const RenderedSpline r = rendered_of(c, w, h);
    std::map<uint64_t, std::vector<uint64_t>> want;
    for (uint64_t n = 0; n < r.segments.size(); ++n) {
      const SplineSegment& s = r.segments[n];
      // The ends y1 and x1 are exclusive, hence the subtraction: rows 0 to 8 give (8 - 1) / 8 = 0
      // and touch only the first block row, while an end of 9 also touches the second.
      for (uint64_t by = s.y0 / 8; by <= (s.y1 - 1) / 8; ++by) {
        for (uint64_t bx = s.x0 / 8; bx <= (s.x1 - 1) / 8; ++bx) want[by * bw + bx].push_back(n);
      }
    }
    const SplineBlockIndex index = build_spline_block_index(r);
    ASSERT_EQ(index.blocks.size(), want.size());
    size_t i = 0;
    // The map walks blocks in ascending number, so stepping through index.blocks beside it also
    // demands that the index is sorted. Each block owns the half-open range from start to end in
    // the shared segment_indices.
    for (const auto& [block, segments] : want) {
      const SplineBlockIndex::Block& b = index.blocks[i++];
      EXPECT_EQ(b.block, block);
      EXPECT_EQ(std::vector<uint64_t>(index.segment_indices.begin() + b.start, index.segment_indices.begin() + b.end),
                segments);
    }
  }
  // The wide curve has more than 255 pairs: its index came from the counting sort.
  EXPECT_GT(build_spline_block_index(rendered_of(draw_cases()[1], w, h)).segment_indices.size(), 255u);
}

TEST(SplineDots, TemplatePlacementAndClipping) {
  QuantizedSpline dot = spline({{2, 13}}, 14, 9);
  dot.color_dct[0][0] = 20;
  // These codes must match those of the dot above, since the template computed from them serves as
  // the expected picture.
  const DotKey key{9, 14, 20, 0};
  const DotTemplate t = render_dot(key);
  ASSERT_GT(t.radius, 2);  // the window reaches past column 0
  Image3 img = image3_new(30, 30);
  render_region_segments(render_spline(kernels(), dot, 30, 30), img, 1.0f);
  const int64_t side = static_cast<int64_t>(t.side);
  for (int64_t y = 0; y < 30; ++y) {
    for (int64_t x = 0; x < 30; ++x) {
      // The window's top left corner is the dot's position less the radius, so x = 2 falls on
      // column j = radius, the centre. Column x = 0 is j = radius - 2, and the template columns
      // before it are clipped. Signed arithmetic keeps positions before the window negative.
      const int64_t i = y - (13 - t.radius), j = x - (2 - t.radius);
      const bool inside = i >= 0 && i < side && j >= 0 && j < side;
      for (int p = 0; p < 3; ++p) {
        // The template stores three whole planes one after another, each side x side in rows. The
        // comparison is exact because a dot is expected to be the template's samples placed
        // without change.
        const float want = inside ? t.samples[p * side * side + i * side + j] : 0.0f;
        EXPECT_EQ(img.plane(p).f32()[y * 30 + x], want) << x << "," << y;
      }
    }
  }
  // A window wholly outside the image draws nothing and touches no block.
  const RenderedSpline outside = render_spline(kernels(), spline({{-40, 5}}, 14, 9), 30, 30);
  EXPECT_FALSE(outside.bounding_box.has_value());
  EXPECT_TRUE(build_spline_block_index(outside).blocks.empty());
}

TEST(SplineDots, DegenerateAndFaintKeys) {
  // A width code of 0 yields the smallest valid template rather than an empty one: one zero sample
  // per plane, so the arrays still have three entries.
  const DotTemplate none = render_dot({0, 5, 3, 1});
  EXPECT_EQ(none.radius, 0);
  EXPECT_EQ(none.side, 1u);
  EXPECT_TRUE(none.all_zero);
  EXPECT_EQ(none.crop_radius, 0);
  EXPECT_EQ(none.quantized.size(), 3u);
  EXPECT_EQ(none.dequantized.size(), 3u);
  // The peak is never taken below 0.01: a faint dot still reaches
  // sigma sqrt(2 ln 1000).
  const DotTemplate faint = render_dot({1, -20, 0, 0});
  EXPECT_EQ(faint.radius, 1);
  EXPECT_EQ(faint.grid_radius, 1);
  const DotTemplate big = render_dot({12, 20, 5, -2});
  EXPECT_LE(big.crop_radius, big.grid_radius);
  EXPECT_FALSE(big.all_zero);
}

TEST(SplineApproximations, ExactPointsOfTheFastFunctions) {
  for (int k = -20; k <= 20; ++k) EXPECT_EQ(fast_log2(std::ldexp(1.0f, k)), static_cast<float>(k)) << k;
  EXPECT_EQ(fast_exp2(0.0f), 1.0f);
  // The error of the exponential is measured as a ratio, because its results run from below 0.01
  // to about a million. The logarithm below uses an absolute error.
  for (float z : {-7.3f, -0.5f, 0.26f, 3.9f, 20.0f}) EXPECT_NEAR(fast_exp2(z) / std::exp2(z), 1.0f, 1e-5) << z;
  for (float v : {0.013f, 0.7f, 3.0f, 1234.5f}) EXPECT_NEAR(fast_log2(v), std::log2(v), 1e-5) << v;
  EXPECT_LT(erf_approx(0.0f), 0.0f + 1e-7f);
  EXPECT_NEAR(erf_approx(-1.0f), -std::erf(1.0f), 5e-4);
  // Halves round away from zero; rounding halves to even would give -2 and 2. NaN and values
  // beyond the range get defined results, where a plain cast would be undefined behaviour.
  EXPECT_EQ(round_to_i32(-2.5f), -3);
  EXPECT_EQ(round_to_i32(2.5f), 3);
  EXPECT_EQ(round_to_i32(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(round_to_i32(1e20f), INT32_MAX);
}

// ---------------------------------------------------------------------------
// Polyline distances

TEST(SplineGeometry, RangeQueriesAgreeWithEachSegmentMeasuredAlone) {
  std::vector<std::array<float, 2>> pts;
  for (int i = 0; i < 10; ++i) pts.push_back({static_cast<float>(3 * i), static_cast<float>((i * 7) % 5)});
  // Points 5 and 6 coincide at (15, 0), so segment 5 has zero length and segment 6 runs on from
  // the same place to (21, 4).
  pts[6] = pts[5];  // one degenerate segment
  for (const KernelTable* table : {&baseline_kernel_table(), &kernels()}) {
    const PolylineGeometry g = build_segment_records(*table, pts);
    ASSERT_EQ(g.count, 9u);
    // An empty range gives infinity, the neutral value for a minimum, so partial results can be
    // combined without a special case.
    EXPECT_EQ(min_distance_to_segments(g, 4, 4, 1.0f, 1.0f), std::numeric_limits<float>::infinity());
    for (const auto& [px, py] : std::vector<std::pair<float, float>>{{13.0f, 9.0f}, {-2.0f, 0.5f}, {22.0f, 2.0f}}) {
      for (uint64_t a = 0; a <= 9; ++a) {
        // The 55 half-open ranges include empty ones and ones that begin or end off a multiple of
        // four, the number of lanes in a SegmentQuad.
        for (uint64_t b = a; b <= 9; ++b) {
          float want = std::numeric_limits<float>::infinity();
          for (uint64_t k = a; k < b; ++k) {
            const PolylineGeometry one = build_segment_records(*table, {pts[k], pts[k + 1]});
            want = std::min(want, min_distance_to_segments(one, 0, 1, px, py));
          }
          EXPECT_EQ(min_distance_to_segments(g, a, b, px, py), want) << a << ".." << b;
        }
      }
    }
    // The degenerate segment measures to its start point.
    const PolylineGeometry d = build_segment_records(*table, {pts[5], pts[6]});
    const float ex = 1.0f - pts[5][0], ey = 1.0f - pts[5][1];
    // Distances are squared: from (1, 1) to (15, 0) this is 14 x 14 + 1 = 197.
    EXPECT_EQ(min_distance_to_segments(d, 0, 1, 1.0f, 1.0f), ex * ex + ey * ey);
    // A range end beyond the 9 segments is refused rather than clamped.
    EXPECT_THROW(min_distance_to_segments(g, 3, 10, 0.0f, 0.0f), InternalError);
  }
}

// ---------------------------------------------------------------------------
// Samples along curves

TEST(SplineSamples, TangentsLookTwoPointsEachWay) {
  // A lone point has no direction and gets a zero tangent, which the parallel test in
  // count_nearby_samples then rejects.
  EXPECT_EQ(polyline_unit_tangents({{4, 4}}), (std::vector<Vec2>{{0, 0}}));
  // A right angle: the middle point's tangent runs from point 0 to point 4.
  const std::vector<Vec2> pts = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}};
  const std::vector<Vec2> t = polyline_unit_tangents(pts);
  EXPECT_EQ(t[0], (Vec2{1, 0}));  // from point 0 to point 2
  EXPECT_NEAR(t[2][0], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_NEAR(t[2][1], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_EQ(t[4], (Vec2{0, 1}));  // from point 2 to point 4
}

TEST(SplineSamples, NearCountNeedsCloseAndParallel) {
  const float c = 0.9f, s = std::sqrt(1 - c * c);
  struct Case {
    const char* name;
    Vec2 grid_point, grid_tangent, query_point, query_tangent;
    uint64_t want;
  };
  // Both limits are inclusive: a distance of 2.5 and a cosine of 0.9 still count. The sign of the
  // cosine is ignored, so strokes drawn in opposite directions match. In the diagonal case the
  // points are only about 0.28 apart but sit in cells 1 and 2, so a search of the query's own cell
  // would miss the match.
  const std::vector<Case> cases = {
      {"2.5 pixels, parallel", {10, 10}, {1, 0}, {10, 12.5f}, {1, 0}, 1},
      {"2.5 pixels, anti-parallel", {10, 10}, {1, 0}, {12.5f, 10}, {-1, 0}, 1},
      {"just beyond 2.5 pixels", {10, 10}, {1, 0}, {10, 12.51f}, {1, 0}, 0},
      {"cos just under 0.9", {10, 10}, {1, 0}, {10, 11}, {c - 1e-4f, std::sqrt(1 - (c - 1e-4f) * (c - 1e-4f))}, 0},
      {"cos 0.9", {10, 10}, {1, 0}, {10, 11}, {c, s}, 1},
      {"diagonal neighbour cell", {7.9f, 7.9f}, {0, 1}, {8.1f, 8.1f}, {0, 1}, 1},
      {"zero query tangent", {10, 10}, {1, 0}, {10, 10}, {0, 0}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const SampleCellGrid g = build_sample_cell_grid({k.grid_point}, {k.grid_tangent});
    EXPECT_EQ(count_nearby_samples(g, {k.query_point}, {k.query_tangent}), k.want);
  }
  // Cells are 4 pixels wide and the division truncates toward zero, so cell 0 covers everything
  // between -4 and 4; rounding down would put -3.9 in cell -1. Huge coordinates saturate instead
  // of overflowing.
  EXPECT_EQ(sample_cell({-3.9f, 3.9f}), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(sample_cell({-4.0f, 1e30f}), (std::pair<int32_t, int32_t>{-1, INT32_MAX}));
  const SampleCellGrid empty = build_sample_cell_grid({}, {});
  EXPECT_EQ(count_nearby_samples(empty, {{1, 1}}, {{1, 0}}), 0u);
  const SampleCellGrid one = build_sample_cell_grid({{1, 1}}, {{1, 0}});
  EXPECT_EQ(count_nearby_samples(one, {}, {}), 0u);
}

TEST(SplineSamples, TwoStrokesAlongEachOther) {
  // A stroke and its copy two pixels lower run along each other; a crossing
  // stroke shares only the crossing.
  const SplineOutline a = *spline_outline(spline({{5, 20}, {60, 24}}));
  const SplineOutline b = *spline_outline(spline({{5, 22}, {60, 26}}));
  const SplineOutline cross = *spline_outline(spline({{30, 0}, {34, 50}}));
  EXPECT_EQ(a.x_min, 5);
  EXPECT_EQ(a.y_max, 24);
  const SampleCellGrid grid = build_sample_cell_grid(a.samples, a.tangents);
  // The strokes are 2 pixels apart, inside the 2.5 limit; up to two samples may still find no
  // partner.
  EXPECT_GE(count_nearby_samples(grid, b.samples, b.tangents), b.samples.size() - 2);
  // The directions (55, 4) and (4, 50) have a cosine of about 0.15, far below 0.9, so not even the
  // samples at the crossing count.
  EXPECT_EQ(count_nearby_samples(grid, cross.samples, cross.tangents), 0u);
  EXPECT_FALSE(spline_outline(spline({{5, 5}})).has_value());
  QuantizedSpline grey = spline({{1, 1}, {5, 5}}, 9);
  EXPECT_FALSE(spline_has_chroma(grey));
  // A single nonzero B code is enough, even in the last coefficient, so the check has to look past
  // the constant terms.
  grey.color_dct[2][31] = -1;
  EXPECT_TRUE(spline_has_chroma(grey));
}

// ---------------------------------------------------------------------------
// Kernel forms

TEST(SplineKernels, BothFormsGiveTheSameBits) {
  if (!test_support::has_avx2()) GTEST_SKIP() << "no AVX2: only the baseline forms run";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  DequantizedSpline d;
  for (auto& c : d.c) {
    for (float& v : c) v = u(rng);
  }
  // Covers whole and fractional positions and both ends of the 0 to 31 range.
  for (float t : {0.0f, 0.37f, 5.5f, 17.25f, 30.999f, 31.0f}) {
    EXPECT_EQ(continuous_idct32_baseline(d, t), continuous_idct32_avx2(d, t)) << t;
  }
  SplineSegment s;
  s.center_x = 9.3f;
  s.color = {0.2f, -0.7f, 0.4f};
  s.inv_sigma = 0.6f;
  // An AVX2 register holds 8 floats, so these lengths give a tail alone (1, 7), whole registers
  // alone (8, 24) and one register followed by a tail of 5 (13).
  for (size_t n : {1, 7, 8, 13, 24}) {
    std::vector<float> a(3 * n), b(3 * n);
    // Drawing adds to what the buffers hold, so both start from the same nonzero values. Each
    // buffer packs its three rows of n samples end to end.
    for (size_t i = 0; i < 3 * n; ++i) a[i] = b[i] = u(rng);
    draw_spline_segment_row_baseline(s, 3, a.data(), a.data() + n, a.data() + 2 * n, n, 1.7f, -0.8f);
    draw_spline_segment_row_avx2(s, 3, b.data(), b.data() + n, b.data() + 2 * n, n, 1.7f, -0.8f);
    EXPECT_EQ(a, b) << n;
  }
  std::vector<SegmentQuad> q(5);
  for (SegmentQuad& r : q) {
    for (int l = 0; l < 4; ++l) {
      r.ax[l] = 10 * u(rng);
      r.ay[l] = 10 * u(rng);
      r.dx[l] = 5 * u(rng);
      r.dy[l] = 5 * u(rng);
      // The squared length is stored beside the direction and has to agree with it, so it is
      // computed here from the same values.
      r.len_sq[l] = r.dx[l] * r.dx[l] + r.dy[l] * r.dy[l];
    }
  }
  q[2].ax[1] = std::numeric_limits<float>::quiet_NaN();  // a NaN lane never wins
  // The NaN sits in the third quad, so only the count of 5 reaches it; counts 1 and 2 compare
  // ordinary lanes.
  for (size_t count : {1, 2, 5}) {
    const float base = min_segment_distance_sq_baseline(q.data(), count, 1.5f, -2.0f);
    EXPECT_FALSE(std::isnan(base));
    EXPECT_EQ(base, min_segment_distance_sq_avx2(q.data(), count, 1.5f, -2.0f)) << count;
  }
}

}  // namespace
}  // namespace trovex
