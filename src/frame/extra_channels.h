// The alpha plane of a lossy frame, coded as modular data spread over the
// frame's sections: the global image data at the end of the LF-global
// section, one stream per LF group (behind its DC) and one per group at the
// end of the last pass's group section.
//
// Up to three codings compete and the one with fewer bits is kept:
//   - fixed kernels: self-contained streams under tiny fixed Gradient trees
//     and prefix codes, optionally through a palette of the plane's few
//     distinct values; lossless, always built;
//   - squeezed: the plane squeezed and every squeezed channel quantised by a
//     step that grows with the extra-channel distance and the channel's
//     downsampling; built only for a positive distance;
//   - shared tree (slow tiers, frames whose global code uses ANS): a tree
//     learned for the alpha joins the frame's global tree, and one code
//     serves the DC, AC-metadata and alpha streams (frame/extra_tree.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "frame/extra_tree.h"
#include "image.h"
#include "kernels.h"
#include "lossless/squeeze/extra.h"
#include "squeeze.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

class ThreadPool;
struct DcCodingResult;
struct GlobalTreeState;

// The frame's group grid: groups of 256 x 256 pixels, LF groups of 2048.
struct FrameGroupLayout {
  uint64_t xsize = 0;
  uint64_t ysize = 0;
  uint64_t groups_x = 0;
  uint64_t num_groups = 0;
  uint64_t num_lf_groups = 0;

  static FrameGroupLayout of(uint64_t xsize, uint64_t ysize);
  // The frame is one group: its alpha lives in the global section.
  bool small() const { return xsize <= 256 && ysize <= 256; }
};

// An LF group's column and row in LF-group units.
struct LfGroupPosition {
  uint64_t x = 0;
  uint64_t y = 0;
};

// The coded alpha: `global` goes behind the global tree and code at the end
// of the LF-global section, lf_groups[i] behind LF group i's DC stream
// (before its AC metadata), groups[g] at the end of group g's section of the
// last pass. Every writer ends unaligned; any may be empty.
struct ExtraChannelOutput {
  BitWriter global;
  std::vector<BitWriter> lf_groups;
  std::vector<BitWriter> groups;

  uint64_t total_bits() const;
};

struct ExtraChannelSettings {
  // Four times the alpha's distance; 0 keeps the alpha lossless.
  float distance = 0.0f;
  // The slow tiers: the palette form is kept without trying the plain one,
  // the squeezed streams may learn their trees, and the shared tree is tried.
  bool search = false;
  SpeedTier tier = SpeedTier::Fast;
  // The pool that the section writers run on (nullptr: the calling thread
  // only) and its thread count.
  ThreadPool* pool = nullptr;
  size_t threads = 1;
};

// A palette of the plane's distinct values: ascending colours and the plane
// of 8-bit indices into them.
struct SparsePalette {
  std::vector<int32_t> colours;
  AlphaPlane indices;
};

// The palette of a non-constant 8-bit or 16-bit plane with 2 to 256 distinct
// values spanning at least twice their count; none otherwise (dense values,
// 32-bit planes, a 16-bit sample above its bit depth).
std::optional<SparsePalette> find_sparse_palette(const AlphaPlane& plane);

// Whether every sample equals the first (an empty plane is constant).
bool alpha_plane_is_constant(const AlphaPlane& plane);

// Gradient tokens of a rectangle of a plane of `stride`-wide rows, the
// rectangle treated as an image of its own (its first row and column follow
// the edge rules), with the two-way context of W + N - NW > 0 (0) or not (1).
// `out` holds width x height tokens, row by row.
void gradient_tokens_u8(const KernelTable& kernels, std::span<const uint8_t> data, uint64_t stride, uint64_t x0,
                        uint64_t y0, uint64_t width, uint64_t height, std::span<Token> out);
void gradient_tokens_u16(const KernelTable& kernels, std::span<const uint16_t> data, uint64_t stride, uint64_t x0,
                         uint64_t y0, uint64_t width, uint64_t height, std::span<Token> out);
void gradient_tokens_i32(std::span<const int32_t> data, uint64_t stride, uint64_t x0, uint64_t y0, uint64_t width,
                         uint64_t height, std::span<Token> out);
// The tokens of a whole plane (stride = width), every context 0.
std::vector<Token> tokenize_plane_fixed(const AlphaPlane& plane, uint64_t width, uint64_t height);

// The fixed-kernel coding of the plane (or of the palette's index plane):
// with a palette the global stream holds the colours and the groups the
// indices; without one a one-group frame holds the channel in its global
// stream and a larger frame in its group streams. `use_ans` says whether the
// frame's global code uses ANS (an empty global stream then carries the final
// state of an empty ANS stream).
ExtraChannelOutput encode_modular_channel_set(const ExtraChannelSettings& settings, const AlphaPlane& plane,
                                              const SparsePalette* palette, const FrameGroupLayout& layout,
                                              bool use_ans, WorkerScratch& scratch);

// The squeezed, quantised plane (8-bit or 16-bit) under the given non-empty
// default step list.
SqueezedExtraChannels squeeze_extra_channel(const ExtraChannelSettings& settings, const AlphaPlane& alpha,
                                            const FrameGroupLayout& layout, std::vector<SqueezeParams> steps);

// The squeezed coding: the global channels in `global`, channels downsampled
// at least 8 times both ways in the LF groups, the rest in the groups.
ExtraChannelOutput encode_squeezed_extra_channels(const ExtraChannelSettings& settings,
                                                  const SqueezedExtraChannels& image, const FrameGroupLayout& layout,
                                                  std::span<const LfGroupPosition> lf_groups, WorkerScratch& scratch);

// How a lossy frame codes its alpha: the samples' bit depth (up to 8: 8-bit
// samples, else 16-bit ones of that depth), four times the alpha's distance
// (0: lossless) and whether the tier searches.
struct VardctAlphaOptions {
  uint32_t bit_depth = 8;
  float distance = 0.0f;
  bool search = false;
  SpeedTier tier = SpeedTier::Fast;
};

// The frame's alpha samples (xsize x ysize) as a plane of the options' depth
// (8-bit without options), coded by encode_extra_channels on `pool` with
// `threads` participants (the calling thread alone without a pool), in two
// steps; the bytes are the same at any thread count. The first reads only the
// samples: the plane, its groups and settings, and with `make_squeezed` its
// squeezed coding, which needs nothing of the frame's DC coding and so may be
// made beside it. The second makes the rest once the DC coding is known: `dc`
// is the frame's DC coding (global tree, code, DC and AC-metadata streams),
// replaced when the shared tree wins; `pass` the index of the last pass.
// The fixed-kernel coding of a plane under an ANS-coded or a prefix-coded
// frame (`use_ans`), with the palette it codes the plane with, if any.
struct FixedAlphaCoding {
  bool use_ans = true;
  ExtraChannelOutput coding;
  std::optional<SparsePalette> palette;
};
// With `make_squeezed` the first step also makes the fixed-kernel coding
// under an ANS-coded frame, the frame's usual code, which the second step
// takes when the DC coding turns out ANS-coded, and on the searching tiers
// the alpha's half of the shared-tree candidate for the last pass `pass`
// where that candidate would be tried (the second step takes it for the
// same pass).
struct FrameAlphaStart {
  AlphaPlane plane;
  uint64_t xsize = 0, ysize = 0;
  ExtraChannelSettings settings;
  std::vector<LfGroupPosition> lf_groups;
  bool squeezed_made = false;
  std::optional<ExtraChannelOutput> squeezed;  // when made: the coding, or none where it does not apply
  std::optional<FixedAlphaCoding> fixed;       // when made
  uint64_t pass = 0;
  std::optional<AlphaTreeHalf> tree_half;  // when made
};
FrameAlphaStart start_frame_alpha(const std::vector<int32_t>& samples, const VardctAlphaOptions* options,
                                  uint64_t xsize, uint64_t ysize, bool make_squeezed, WorkerScratch& scratch,
                                  ThreadPool* pool = nullptr, size_t threads = 1, uint64_t pass = 0);
ExtraChannelOutput finish_frame_alpha(const FrameAlphaStart& start, uint64_t pass, DcCodingResult& dc,
                                      WorkerScratch& scratch, ThreadPool* pool = nullptr, size_t threads = 1);

// The alpha plane's coding for the frame: the smallest of the candidates
// above. The plane holds exactly xsize x ysize samples. `use_ans`: the
// frame's global code uses ANS. `shared`, when given, is the frame's global
// tree state, which the shared-tree coding replaces when it wins; without it
// that coding is not tried. `pass` is the index of the frame's last pass.
// `made_squeezed`, when given, is the squeezed coding made ahead (as this
// function would make it), taken instead of making it again; so is
// `made_fixed`, the fixed-kernel coding made ahead, when it was made under
// the same `use_ans`, and `made_tree`, the alpha's half of the shared-tree
// candidate of the coded plane for `pass`.
ExtraChannelOutput encode_extra_channels(const ExtraChannelSettings& settings, const AlphaPlane& alpha,
                                         const FrameGroupLayout& layout, std::span<const LfGroupPosition> lf_groups,
                                         uint64_t pass, bool use_ans, GlobalTreeState* shared,
                                         WorkerScratch& scratch,
                                         const std::optional<ExtraChannelOutput>* made_squeezed = nullptr,
                                         const FixedAlphaCoding* made_fixed = nullptr,
                                         const AlphaTreeHalf* made_tree = nullptr);

}  // namespace trovex
