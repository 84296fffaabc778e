// One modular stream of a squeezed extra-channel image (the alpha of a lossy
// frame): the listed channel regions are coded once under a fixed chain tree
// (gradient predictor, the channel's quantisation factor as multiplier) and,
// when allowed, once more under trees learned per region and joined into one;
// the shorter coding is appended.
//
// Built ahead of the lossy path: the extra-channel coder of VarDCT frames uses
// this for a squeezed alpha channel; the lossless route does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "squeeze.h"
#include "worker_scratch.h"

namespace trovex {

// The squeezed and quantised extra channels of one frame (read only here).
struct SqueezedExtraChannels {
  std::vector<ModularChannel> channels;
  std::vector<int32_t> factors;  // one per channel; 1 for an unquantised one
  std::vector<SqueezeParams> steps;
  uint64_t global_channels = 0;  // leading channels coded in the global stream
  uint32_t min_symbol = 64;      // token bound and histogram bucket count
  uint8_t learn_trees = 0;       // allow the learned-tree coding
};

// One region of one channel; the k-th region of a stream has property 0 = k.
struct ChannelRect {
  uint64_t channel = 0;
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

// Row source record of a region: row y is the `width` samples from
// (y0 + y) x channel width + x0.
struct ExtraChannelRectRecord {
  const SqueezedExtraChannels* image = nullptr;
  ChannelRect rect;
};
std::span<const int32_t> extra_channel_rect_row(const void* record, uint64_t y);

// Appends the stream's tree, code header and tokens to `writer` (nothing for
// an empty list). The caller has written the stream's header before.
void encode_extra_channels_squeezed(const SqueezedExtraChannels& image, std::span<const ChannelRect> rects,
                                    WorkerScratch& scratch, BitWriter& writer);

}  // namespace trovex
