// Ink layers: a few colours drawn as thin strokes over the rest of an RGB
// image, found from a sparse sample (detect_ink_layer), then settled, with
// the strokes' anti-aliased edges unmixed and the picture under them
// repaired (build_ink_layer). The encoder codes the repaired base as a lossy
// frame and the inks as a lossless overlay.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace trovex {

class ThreadPool;

struct InkCandidate {
  float fraction = 0.0f;  // share of the stroke samples, 0.01 .. 1
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t tight = 1;  // 0: a dominant ink with the loose tolerances
};

struct InkDetection {
  std::vector<uint8_t> stroke_mask;  // per pixel, 1 on stroke pixels
  std::vector<uint8_t> labels;       // work plane of the build, zeros
  std::vector<uint64_t> queue;       // work list of the build, empty
  std::span<const uint8_t> pixels;   // the caller's interleaved RGB (borrowed)
  uint64_t pixel_count = 0;
  std::vector<InkCandidate> candidates;  // at most 24
  std::optional<std::span<const uint8_t>> alpha;  // the caller's alpha (borrowed)
  uint64_t width = 0;
  uint64_t height = 0;
};

struct InkLayer {
  std::vector<uint8_t> base;  // repaired image, interleaved RGB
  std::vector<std::array<uint8_t, 3>> inks;  // at most 16; ink k is k + 1 in ink_index
  std::vector<uint8_t> ink_index;  // per pixel: 0, or k + 1
  std::vector<uint8_t> coverage;   // per pixel: 255 solid, 1..255 edge coverage, 0 no ink
  uint8_t thin = 0;                // thin or small strokes
};

// Stroke-like pixels on a checkerboard (luma or chroma peaks against the
// pixels 5 away on both sides) and the colours most common among them; none
// below 4096 pixels, below 16 stroke pixels or without a colour holding 1 %
// of the samples. The views stay borrowed by the result. With a pool the
// rows are spread over its threads; the result is the same on any pool or
// none (one thread).
std::optional<InkDetection> detect_ink_layer(std::span<const uint8_t> pixels,
                                             std::optional<std::span<const uint8_t>> alpha, uint64_t width,
                                             uint64_t height, ThreadPool* pool = nullptr);

// Settles at most 16 inks, labels their pixels, unmixes their edges and
// repairs the base under them; none when no ink is worth a layer. With a
// pool the pixel loops are spread over its threads, with the same result as
// on one thread.
std::optional<InkLayer> build_ink_layer(InkDetection&& detection, float distance, ThreadPool* pool = nullptr);

}  // namespace trovex
