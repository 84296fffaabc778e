// The lossless codestream driver and its optional stages: integer planes in,
// a complete file out. Besides the ordinary frame sequence it can code a
// nearest-neighbour enlargement at its reduced size, lay busy regions of a
// flat image over a base frame, and code an enlarged part of an image as an
// upsampled frame over a base frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codestream.h"
#include "encoder_options.h"
#include "epf_filter.h"
#include "image.h"
#include "region_frames.h"

namespace trovex {

struct WorkerScratch;

// Writes a complete lossless file: signature, SizeHeader, image metadata,
// the frames and, when the bit depth or the metadata ask for one, the box
// container. Grey images come as plane 0 only (planes 1 and 2 empty) with
// the settings' grey flag set; colour images as three planes in YCoCg-R form
// (Y, Co, Cg). `bit_depth` is that of the input samples (8, 10, 12 or 16;
// only the low byte is read). The alpha plane, when given, holds exactly one
// sample per pixel.
EncodeResult encode_lossless_codestream(Image3 planes, std::optional<AlphaPlane> alpha,
                                        uint32_t bit_depth, const CodestreamSettings& settings);

// The bit depth of a frame: the larger of the colour depth (its low byte)
// and the alpha's (8 for 8-bit alpha, the stored depth of 16-bit alpha, 32
// for 32-bit alpha).
uint32_t lossless_frame_bit_depth(uint32_t colour_bit_depth, const AlphaPlane* alpha);

// ---------------------------------------------------------------------------
// Upsampling detection

// The largest of 8, 4, 2 for which every row of every non-empty plane and of
// the alpha is a nearest-neighbour enlargement on blocks aligned to the
// image's corner (partial edge blocks constant themselves); 1 when none.
uint32_t detect_nearest_upscale(const Image3& image, const AlphaPlane* alpha);

struct ReducedImage {
  Image3 image;  // ceil(W / k) x ceil(H / k); planes 1 and 2 stay empty for grey input
  std::optional<AlphaPlane> alpha;
};

// The top-left sample of every k x k block of the planes and the alpha.
ReducedImage downsample_nearest(const Image3& image, const AlphaPlane* alpha, uint32_t k);

// ---------------------------------------------------------------------------
// Cell and region layering

// The regions that layering would lay over a base frame, in position order:
// busy 32 x 32 cells grouped into rectangles, grown over their surroundings,
// trimmed to what differs from their background, at most eight of them and
// together at most half the image. Empty when the image has none. Expects an
// 8-bit colour image (YCoCg planes) and an 8-bit alpha or none.
// The per-cell pass runs on `pool`, one row of cells per task; the plan does
// not depend on the pool's size.
std::vector<RegionPlan> plan_region_layers(const Image3& image, const AlphaPlane* alpha);
std::vector<RegionPlan> plan_region_layers(const Image3& image, const AlphaPlane* alpha, ThreadPool& pool,
                                           WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Upscaled region frame

// The most valuable part of an image that is a nearest-neighbour enlargement
// on a grid of k x k blocks with phase (px, py), found over k = 8, 4, 2.
struct UpscaleCandidate {
  uint32_t factor = 1;
  uint32_t px = 0;
  uint32_t py = 0;
  uint64_t first_col = 0;  // block box on the candidate's grid
  uint64_t first_row = 0;
  uint64_t bw = 0;
  uint64_t bh = 0;
  uint64_t x0 = 0;  // pixel box
  uint64_t y0 = 0;
  uint64_t pw = 0;
  uint64_t ph = 0;
  std::vector<uint8_t> mask;  // bw x bh blocks of the region
  double score = 0.0;
};

// The best candidate over the colour planes 0..2, or none.
std::optional<UpscaleCandidate> find_upscaled_region(const Image3& image);

}  // namespace trovex
