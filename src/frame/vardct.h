// The lossy (VarDCT) frame on its thinnest road: every block an 8x8 DCT,
// the default dequantisation matrices, one quantiser value for the whole
// frame, no chroma from luma beyond the format's base correlation (B carries
// the dequantised Y), natural coefficient orders, the default block-context
// map, the DC image coded as modular streams per LF group, loop filters off
// and the decoder's DC smoothing skipped.
//
// The frame encoder also hands back its own reconstruction (what a decoder
// rebuilds from the written levels, in XYB), which tests compare against an
// independent decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bit_writer.h"

namespace trovex {

struct WorkerScratch;

// Three XYB planes (X, Y, B) of width x height samples, row-major.
struct XybPlanes {
  uint64_t width = 0;
  uint64_t height = 0;
  std::array<std::vector<float>, 3> planes;
};

// The quantiser settings of one frame.
struct VardctQuantizer {
  uint32_t global_scale = 0;  // 1 .. 73728
  uint32_t quant_lf = 0;      // 1 .. 65536
  uint32_t quant_field = 0;   // 1 .. 256, every block
};

// The quantiser of a frame at butteraugli-like `distance` (> 0).
VardctQuantizer vardct_quantizer_for_distance(float distance);

// The format's default weight of the 8x8 DCT at coefficient (row, column)
// of channel c (0 X, 1 Y, 2 B); the dequantisation step is its inverse.
float dct8_default_weight(uint32_t c, uint32_t row, uint32_t column);

// The natural (zig-zag) scan order of the 8x8 DCT: scan index to
// coefficient index.
const std::array<uint8_t, 64>& dct8_natural_order();

// The dequantised value of level q of channel c before the step: 0, the
// channel's bias for +-1, q - 0.145 / q otherwise.
float dequant_biased_level(uint32_t c, int32_t q);

// Appends the whole VarDCT frame (frame header, TOC, sections) for the XYB
// planes to `out`, which must be byte-aligned. `alpha`, when given, is the
// image's one extra channel (width x height integer samples), coded
// losslessly as a modular channel of the frame. When `reconstruction` is
// given it receives the XYB planes a decoder rebuilds. A DC level outside
// the coded range is an error (text returned), with nothing appended.
std::optional<std::string> encode_vardct_frame(const XybPlanes& xyb, const std::vector<int32_t>* alpha,
                                               float distance, WorkerScratch& scratch, BitWriter& out,
                                               XybPlanes* reconstruction);

// Test hook: the loop filters every later frame signals. With gaborish the
// frame sharpens its planes before the transforms; with filter passes every
// block carries `sharpness`; the reconstruction is then smoothed and
// filtered as the decoder does. With dc_smoothing the decoder's adaptive DC
// smoothing is left on and the reconstruction corrected for it. With noise
// values the frame signals the decoder's noise with them. Off by default (no
// byte changes).
struct VardctLoopFilters {
  bool gaborish = false;
  uint32_t iterations = 0;  // 0 .. 3
  uint32_t sharpness = 0;   // 0 .. 7, every block
  bool sigma_custom = false;
  float quant_mul = 0.46f;
  float pass0_sigma_scale = 0.9f;
  std::optional<std::array<float, 8>> noise;
  bool dc_smoothing = false;
  // Search the filter setting on the reconstruction (0.5 <= distance <= 24,
  // at least 16 x 16), starting from the fields above.
  bool search = false;
};
void set_vardct_loop_filters_for_testing(const VardctLoopFilters& filters);
// The filter fields the last frame signalled (after a search).
VardctLoopFilters vardct_loop_filters_of_last_frame();

}  // namespace trovex
