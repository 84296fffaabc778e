// The encoder's model of the decoder's restoration filters on a
// reconstructed frame: the 3x3 smoothing (decoder-exact), the per-block map
// from which the edge-preserving filter's sigma is derived, and the
// correction of a reconstruction for the decoder's adaptive DC smoothing.
// The edge-preserving filter passes themselves are in epf_filter/stream.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dct.h"
#include "epf_filter/kernels.h"
#include "image.h"

namespace trovex {

struct BitWriter;
class ThreadPool;
struct WorkerScratch;

// The kernel table's restoration-filter kernels (AVX2 or baseline).
const EpfKernels& epf_kernels();

// The decoder's default smoothing weights (centre 1, axial 0.115169525,
// diagonal 0.061248592) normalised to sum 1, as the decoder applies them.
struct SmoothingWeights {
  float centre, axial, diagonal;
};
SmoothingWeights gaborish_smoothing_weights();
// Any weights normalised the decoder's way: each divided by the sum of all
// nine taps.
SmoothingWeights normalised_smoothing_weights(float axial, float diagonal);

// The 3x3 smoothing of one plane with edge rows and columns repeated, into a
// new plane.
ImagePlane gaborish_smooth_plane_copy(const ImagePlane& plane, const EpfKernels& k = epf_kernels());
// The smoothing of every plane (all of plane 0's size), written back into the
// image (three rows of scratch).
void gaborish_smooth_in_place(Image3& image, const EpfKernels& k = epf_kernels());

// 2 sqrt 2 - 4 in f32: the factor between a block's quantiser step and its
// map value.
inline constexpr float EPF_SIGMA_FACTOR = -1.1715729f;

// The maps of one DC group that the filter models read: its size in blocks
// (at most 256 x 256), its position in units of 256 blocks, one strategy
// byte per block (bit 0 marks a transform's top-left block, bits 1-7 its
// StrategyCode) and one quant-field byte per block, row-major.
struct EpfGroupMaps {
  uint64_t width = 0, height = 0;
  uint64_t x = 0, y = 0;
  std::span<const uint8_t> strategy;
  std::span<const uint8_t> quant_field;
};

// One value per 8x8 block, row-major: the quantiser step of the transform
// covering it times EPF_SIGMA_FACTOR (0 for uncovered blocks).
struct EpfBlockMap {
  std::vector<float> values;
  uint64_t blocks_x = 0, blocks_y = 0;
};

// The map of a frame of blocks_x x blocks_y blocks; global_scale is the
// quantiser's, whose step is global_scale / 65536.
EpfBlockMap build_epf_block_map(std::span<const EpfGroupMaps> groups, uint64_t blocks_x, uint64_t blocks_y,
                                int32_t global_scale);

// Adds to the reconstruction (in place) the pixel-domain effect of the
// decoder's DC smoothing: for every transform, the change of its blocks' DC
// (smoothed - gathered, one sample per block and plane) becomes the change
// of its lowest frequencies, inverse-transformed and added. Runs in bands of
// 256 rows on the pool. No transform may cross a multiple of 256 rows.
void apply_dc_smoothing_correction(const TransformKernelRefs& transforms, ThreadPool& pool, size_t threads,
                                   WorkerScratch& scratch, Image3& reconstruction, const Image3& smoothed_dc,
                                   const Image3& gathered_dc, std::span<const EpfGroupMaps> groups,
                                   const EpfKernels& k = epf_kernels());

// The inverse of the map from a transform's n lowest-frequency coefficients
// to its n blocks' DC values (n x n, row-major), built once per process and
// code.
const std::vector<float>& dc_to_llf_matrix(const TransformKernelRefs& transforms, uint8_t code);

// The restoration-filter fields of a frame header.
struct RestorationFilterFields {
  bool gaborish = false;
  uint32_t epf_iterations = 0;  // 0 .. 3
  // Custom channel scales of the filter's distances (else 40, 5, 3.5).
  std::optional<std::array<float, 3>> channel_scales;
  // Custom sigma values: the quantiser multiplier (VarDCT frames only), the
  // first and last passes' sigma scales and the border factor (else 0.46,
  // 0.9, 6.5, 2/3).
  bool sigma_custom = false;
  float quant_mul = 0.46f;
  float pass0_sigma_scale = 0.9f;
  float pass2_sigma_scale = 6.5f;
  float border_sad_mul = 2.0f / 3.0f;
  // The sigma of every block of a modular frame.
  float modular_sigma = 1.0f;
  // Write the single all_default bit when the fields are the defaults.
  bool allow_all_default = true;
};

// Whether the fields are the format's defaults (smoothing on, two filter
// passes, nothing custom; a modular frame's sigma 1).
bool restoration_filter_is_default(const RestorationFilterFields& f, bool modular);

// Writes the fields (the filter's extensions included): the all_default bit
// alone when allowed and the fields are the defaults; otherwise every field,
// the sigma values and channel scales as 16-bit floats.
void write_restoration_filter(const RestorationFilterFields& f, bool modular, BitWriter& writer);

}  // namespace trovex
