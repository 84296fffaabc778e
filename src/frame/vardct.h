// The lossy (VarDCT) frame: every block's transform from the strategy map
// (every block an 8x8 DCT unless a frame plan says otherwise), the format's
// default dequantisation matrices of every transform kind, the per-frame
// quantiser and LF steps from the distance, one quantiser byte per transform
// (uniform unless a plan gives them), no chroma from luma beyond the format's
// base correlation (B carries the dequantised Y), natural coefficient orders,
// the default block-context map, the DC image coded as modular streams per LF
// group, loop filters off and the decoder's DC smoothing skipped.
//
// The frame encoder also hands back its own reconstruction (what a decoder
// rebuilds from the written levels, in XYB), which tests compare against an
// independent decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "frame/frame_params.h"
#include "frame/metadata.h"
#include "patches.h"

namespace trovex {

struct WorkerScratch;

// Three XYB planes (X, Y, B) of width x height samples, row-major.
struct XybPlanes {
  uint64_t width = 0;
  uint64_t height = 0;
  std::array<std::vector<float>, 3> planes;
};

// A forced layout of a frame, for callers that chose it themselves (tests,
// and later the strategy search and the adaptive quantiser).
struct VardctFramePlan {
  // ceil(width / 8) x ceil(height / 8) blocks; empty: every block an 8x8 DCT.
  AcStrategyMap strategy;
  // One byte (1-255) per block of the same grid; a transform is quantised
  // with the byte of its top-left block. Empty: the frame's uniform byte.
  std::vector<uint8_t> quant_field;
};

// What a lossy frame writer carries from pass to pass until the frame is
// written: the frames that go ahead of it (a dots frame), the frame's own
// XYB image and the patches it draws from those frames.
struct FrameVariantState {
  BitWriter bit_writer;
  XybPlanes image;
  std::vector<PatchEntry> patch_entries;
};

// The quantiser byte of every transform of a frame without a quantiser
// field of its own: an AC step of distance / 0.84 over the global scale.
uint8_t uniform_quant_byte(const FrameParams& params);

// The dequantised value of level q of channel c before the step: 0, the
// channel's bias for +-1, q - 0.145 / q otherwise.
float dequant_biased_level(uint32_t c, int32_t q);

// Appends the whole VarDCT frame (frame header, TOC, sections) for the XYB
// planes to `out`, which must be byte-aligned. `alpha`, when given, is the
// image's one extra channel (width x height integer samples), coded
// losslessly as a modular channel of the frame. When `reconstruction` is
// given it receives the XYB planes a decoder rebuilds. `plan`, when given,
// fixes the transforms and quantiser bytes; a plan that does not fit the
// frame is an internal error. `pass_shifts` lists the progressive passes
// (one shift per pass, never increasing, ending at 0; empty: one pass). A DC
// level outside the coded range is an error (text returned), with nothing
// appended.
std::optional<std::string> encode_vardct_frame(const XybPlanes& xyb, const std::vector<int32_t>* alpha,
                                               float distance, WorkerScratch& scratch, BitWriter& out,
                                               XybPlanes* reconstruction, const VardctFramePlan* plan = nullptr,
                                               std::span<const uint32_t> pass_shifts = {});

}  // namespace trovex
