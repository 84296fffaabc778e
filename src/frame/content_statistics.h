// How much sharp colour detail a lossy frame holds, condensed into two
// levels that tune the lossy settings; and the frame's content analysis,
// which turns those levels and a sampled survey of the image into the
// frame's matrix scale levels and matrix-set switches.
#pragma once

#include <cstdint>
#include <array>
#include <utility>
#include <vector>

#include "encoder_options.h"
#include "image.h"

namespace trovex {

class ThreadPool;

// The three planes the analysis reads, borrowed: an image's, or rows the
// caller holds (read in place, never copied).
struct ContentPlanes {
  std::array<const float*, 3> samples{};
  std::array<uint64_t, 3> sizes{};  // samples in each plane
  uint64_t xsize = 0, ysize = 0;
};

// An image's planes.
inline ContentPlanes content_planes_of(const Image3& image) {
  ContentPlanes p;
  for (size_t c = 0; c < 3; ++c) {
    p.samples[c] = image.plane(c).f32();
    p.sizes[c] = image.plane(c).size();
  }
  p.xsize = image.xsize();
  p.ysize = image.ysize();
  return p;
}

// (X-edge level, blue-edge level), each 0..3, of the XYB image (planes X, Y,
// B): counts of pixels whose X gradient reaches 0.015, 0.022, 0.026, whose
// B - Y gradient exceeds 0.28, 0.33, 0.38, and whose blue-edge measure
// (B - 1.2 Y)(|B - B_up| + |B - B_left|) reaches 0.13; a level counts the
// thresholds met by at least 4 pixels (the blue level one less without any
// blue edge). Pixels of the first row and column are not centres. With a
// pool and more than one thread, the rows are counted in bands on up to
// `threads` of the pool's threads (the same levels).
std::pair<uint32_t, uint32_t> content_statistics(const ContentPlanes& image, ThreadPool* pool = nullptr,
                                                 size_t threads = 1);

// The sampled survey of an XYB image: every fourth column of every fourth
// row, the interior samples (4 or more from every border) with their
// neighbours at distance 1 and 4 on Y, and the horizontal gradient sums of
// every fourth row.
struct ContentSurvey {
  float chroma_sum = 0.0f;     // sum of |B - Y| + |X| over the samples
  uint64_t dark = 0;           // samples with Y < 0.3
  uint64_t samples = 0;
  uint64_t interior = 0;
  uint64_t points = 0;         // interior peaks: c - max N4 > 0.1, mean N4 < 0.35
  double d1 = 0.0, d4 = 0.0;   // sums of (c - mean N1)^2, (c - mean N4)^2
  double p1 = 0.0, p4 = 0.0;   // sums of max(0, c - max N1)^2, likewise for N4
  float k0 = 0.0f;             // sum of |dX| over horizontal pairs
  float k1 = 0.0f;             // sum of |dY|
  float k2 = 0.0f;             // sum of |d(B - Y)|
  uint64_t pairs = 0;          // max(W - 1, 0) x ceil(H / 4)
};

ContentSurvey survey_content(const ContentPlanes& xyb);

// What the analysis decides for one frame: the floors of the header's X and
// B matrix scale levels (2..7), the four matrix-set switches, the blue-edge
// switch and whether the frame is mostly flat 8x8 blocks.
struct ContentTuning {
  uint32_t min_x_qm_scale = 2;
  uint32_t b_qm_scale = 2;
  bool matrix_switch_colour = false;
  bool custom_matrix_switch = false;
  bool alternate_matrix_switch = false;
  bool matrix_switch_edges = false;
  bool b_edge_switch = false;
  bool flat_content = false;
};

// The six tests the switches are built from (all false without a survey).
struct ContentTests {
  bool steep_colour = false;      // gradient over chroma, G / C >= 0.12
  bool dark = false;              // half the samples or more below Y 0.3
  bool fine_peaks = false;        // sum P1^2 / sum D1^2 >= 0.12
  bool wide_peaks = false;        // sum P4^2 / sum D4^2 >= 0.35
  bool x_detail = false;          // k0 / k1 >= 0.04
  bool blue_detail = false;       // k2 / k1 >= 0.45
  float chroma = 0.0f;            // C: mean chroma of the samples
  float point_share = 0.0f;       // F: peaks per interior sample
};

ContentTests content_tests(const ContentSurvey& s);

// At least 15 % of the full 8x8 blocks are flat: every sample of each
// plane equals the block's top-left sample of that plane.
bool mostly_flat_blocks(const ContentPlanes& xyb);

// The decisions from the six tests (`surveyed`: the survey ran), the X-edge
// level a and the blue-edge level b at distance d, for a frame whose
// parameters carry `frame_x_qm_scale`: from 1.25 up the levels follow a and
// b; the colour switch wants a mean chroma of 0.055, the edges switch steep
// colour between 1.25 and 2.25; the alternate set follows the X detail (and
// with any blue edge takes B level 7); the custom tables want a dark,
// sparsely peaked picture without the alternate set, and below 2.25 raise
// both levels by one. Levels only grow from `start`; flat_content is kept.
ContentTuning content_tuning(const ContentTests& tests, bool surveyed, uint32_t a, uint32_t b, float d,
                             uint32_t frame_x_qm_scale, const ContentTuning& start = ContentTuning{});

// The analysis of an XYB frame coded at distance d on `tier`, whose frame
// parameters carry `frame_x_qm_scale`. `grey` (greyscale input) turns the
// survey and the edge levels off; with a pool, the edge levels are counted
// on its threads.
ContentTuning analyse_frame_content(const ContentPlanes& xyb, float d, uint32_t frame_x_qm_scale, SpeedTier tier,
                                    bool grey, ThreadPool* pool = nullptr);
// The same for three row-major planes of width x height samples.
ContentTuning analyse_frame_content(const std::array<std::vector<float>, 3>& planes, uint64_t width, uint64_t height,
                                    float d, uint32_t frame_x_qm_scale, SpeedTier tier, bool grey,
                                    ThreadPool* pool = nullptr);

}  // namespace trovex
