// The decoder's edge-preserving filter over a whole three-plane float frame,
// streamed in horizontal bands that run in parallel: each band keeps only
// small ring buffers, the first pass reads the source frame and later
// passes filter the output frame in place (each band keeps the rows its
// neighbours had before the pass). The result does not depend on the
// number of bands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "epf_filter/kernels.h"
#include "image.h"
#include "unset_allocator.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// The values one filter setting resolves to, as the decoder reads them.
struct EpfFilterParams {
  uint32_t iterations = 0;
  float quant_mul = 0.46f;
  float pass0_sigma_scale = 0.9f;
  float pass2_sigma_scale = 6.5f;
  float border_sad_mul = 2.0f / 3.0f;
  std::array<float, 3> channel_scale{40.0f, 5.0f, 3.5f};
};

// The three pass shapes: the first (12 neighbours, distances over a plus of
// five pixels), the middle (4 neighbours, plus-shaped distances) and the
// last (4 neighbours, single-pixel distances).
enum class EpfShape : uint8_t { First = 0, Middle = 1, Last = 2 };

struct EpfPass {
  EpfShape shape;
  float scale;
};

// The scale every pass's sigma carries (1.65 in f32).
inline constexpr float EPF_PASS_SCALE = 1.65f;

// The passes of `iterations` (1: middle; 2: middle, last; 3 or more: first,
// middle, last), scaled by the parameters' sigma scales.
std::vector<EpfPass> epf_pass_list(const EpfFilterParams& params);

// The working set of one band, grown on demand and reused.
struct EpfBandScratch {
  std::array<std::vector<float>, 18> buffers;
};

// Filters `source` into `output` (same size, overwritten; the same image
// filters in place, with the same result) with the passes in order. inverse_sigma holds one value per 8x8 block, blocks_x per block
// row (for every block row of the frame). The band count is bands.size()
// (at least 1); the work runs on the pool with at most `threads` taking part.
void filter_epf_bands(const Image3& source, Image3& output, std::span<const float> inverse_sigma, size_t blocks_x,
                      const EpfFilterParams& params, std::span<const EpfPass> passes, const EpfKernels& k,
                      std::vector<EpfBandScratch>& bands, ThreadPool& pool, size_t threads, WorkerScratch& scratch);

// The patch distances of the first pass's six offsets ((1, 0), (2, 0),
// (0, 1), (0, 2), (1, 1), (-1, 1)) over one source frame, for the filterings
// of that frame that share its channel scales: a filtering's opening pass
// (first or middle shape) reads them here instead of forming them again.
// Plane k holds rows -2 .. height - 1 of its offset, EPF_SOURCE_DISTANCE_PAD
// mirrored columns on each side; an empty plane is not kept. Every sample
// is written when its row is formed (the columns no patch reaches as 0), so
// the planes are sized without being cleared first.
inline constexpr size_t EPF_SOURCE_DISTANCE_PAD = 3;
struct EpfSourceDistances {
  const Image3* source = nullptr;
  std::array<float, 3> channel_scale{};
  size_t width = 0, height = 0;
  std::array<std::vector<float, UnsetAllocator<float>>, 6> planes;
};

// Sizes `d` for `source` with the given channel scales, keeping the planes
// whose `keep` is set (their rows are not formed yet).
void epf_source_distances_init(EpfSourceDistances& d, const Image3& source, const std::array<float, 3>& channel_scale,
                               const std::array<bool, 6>& keep);

// Forms rows [first, end) (plane rows, row r holding frame row r - 2, end at
// most height + 2) of every kept plane. Rows are independent of one another,
// so ranges may be formed in any order or at once.
void build_epf_source_distances(EpfSourceDistances& d, const EpfKernels& k, size_t first, size_t end);

// The rows of a band of filter_epf_second_plane.
inline constexpr size_t EPF_SECOND_PLANE_BAND_ROWS = 64;

// The working set of one participant of filter_epf_second_plane: a band's
// stream buffers and two windows of the frame's three planes, each holding
// the rows of one pass.
struct EpfSecondPlaneScratch {
  EpfBandScratch band;
  std::array<std::array<std::vector<float>, 3>, 2> windows;
};

// The second plane of what filter_epf_bands makes of `source` with the same
// passes, into `output` (the frame's size), without a whole filtered frame:
// bands of EPF_SECOND_PLANE_BAND_ROWS rows are filtered one at a time
// through every pass, each pass giving the rows of the band and the rows
// its later passes reach, so only band-sized buffers are held besides
// `output`. The bands are shared among max(1, min(threads,
// workers.size())) participants on the pool, each with its own scratch.
// `distances` as for filter_epf_second_plane_band.
void filter_epf_second_plane(const Image3& source, ImagePlane& output, std::span<const float> inverse_sigma,
                             size_t blocks_x, const EpfFilterParams& params, std::span<const EpfPass> passes,
                             const EpfKernels& k, std::vector<EpfSecondPlaneScratch>& workers, ThreadPool& pool,
                             size_t threads, WorkerScratch& scratch, const EpfSourceDistances* distances = nullptr);

// The bands of filter_epf_second_plane on a frame of `height` rows.
size_t epf_second_plane_band_count(size_t height);

// One band of filter_epf_second_plane (passes not empty, band below
// epf_second_plane_band_count): writes only the band's rows of `output`,
// with `s` as its working set. Bands are independent of one another, so
// they may run in any order or at once, each with its own scratch.
// `distances` (or null) gives the opening pass's distances when it was
// formed for this source with these channel scales and keeps the planes
// the pass reads; the result is the same with or without it.
void filter_epf_second_plane_band(const Image3& source, ImagePlane& output, std::span<const float> inverse_sigma,
                                  size_t blocks_x, const EpfFilterParams& params, std::span<const EpfPass> passes,
                                  const EpfKernels& k, EpfSecondPlaneScratch& s, size_t band,
                                  const EpfSourceDistances* distances = nullptr);

}  // namespace trovex
