// Progressive lossless frames: the colour planes (already in YCoCg) and the
// optional alpha plane are squeezed into a pyramid of averages and residuals,
// every squeezed channel gets one fixed predictor of its own (and one context
// per run of streams that hold the same channels), and the frame is written
// so that a decoder can show a coarse image from its first sections. One entry writes a frame of one 256 x 256 group (a single
// section), the other a frame of several groups, where the small channels go
// to the global section, the channels squeezed at least 8x both ways to the
// LF groups and the rest to the groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "frame/modular.h"
#include "image.h"
#include "lossless/lz77/lz77.h"
#include "lossless/predictor/predictors.h"
#include "ma_tree.h"
#include "squeeze.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// Appends one complete progressive frame of more than one group (frame
// header, table of contents, sections) to `writer`. `planes` hold Y, Co, Cg,
// or grey samples in plane 0 with planes 1 and 2 empty;
// `alpha` (optional) one sample per pixel. The counts are those of 256 x 256
// groups and 2048 x 2048 LF groups of width x height; `min_symbol` is the
// frame's token bound and `use_wp` whether the weighted predictor may be used.
void encode_squeeze_path(const Image3& planes, const AlphaPlane* alpha, uint64_t width, uint64_t height,
                         uint32_t min_symbol, uint64_t groups_x, uint64_t groups_y, uint64_t lf_groups_x,
                         uint64_t lf_groups_y, uint64_t num_lf_groups, uint64_t num_groups,
                         GradientRowKernel gradient_kernel, SpeedTier tier, bool use_wp, const ModularFrameKind& kind,
                         uint32_t upsampling, ThreadPool& pool, WorkerScratch& scratch, BitWriter& writer);

// Appends one complete progressive frame of an image of one group (at most
// 256 x 256): one section holding the transforms, the tree, the code and all
// squeezed channels. Same arguments as above without the group counts.
void encode_single_group_squeeze_frame(const Image3& planes, const AlphaPlane* alpha, uint64_t width,
                                       uint64_t height, uint32_t min_symbol, GradientRowKernel gradient_kernel,
                                       SpeedTier tier, bool use_wp, const ModularFrameKind& kind, uint32_t upsampling,
                                       ThreadPool& pool, WorkerScratch& scratch, BitWriter& writer);

// ---------------------------------------------------------------------------
// Pieces shared by both frames (and by the lossy squeezed frames).

// The modular image of the frame before squeezing: the colour planes (width x
// height each; one for grey planes), then the alpha plane widened to 32 bits
// when present.
std::vector<ModularChannel> squeeze_input_channels(const Image3& planes, const AlphaPlane* alpha, uint64_t width,
                                                   uint64_t height);

// The step list of a several-group frame: the default list, cut short by
// whole iterations when its last steps would squeeze a channel so far in one
// direction that the group regions (256 >> shift samples) could not hold it
// (very long, narrow images such as 1 x 262145).
std::vector<SqueezeParams> progressive_squeeze_steps(uint64_t width, uint64_t height, uint64_t num_channels);

// Index of the first channel wider or taller than `group_dim`; the channel
// count when there is none. Channels before it are coded in the global section.
size_t squeeze_global_channel_count(std::span<const ModularChannel> channels, uint64_t group_dim);

// Region of one channel inside group (gx, gy) of side `size`, as a decoder
// places it: origin ((gx * size) >> hshift, (gy * size) >> vshift), clipped to
// the channel and to (size >> hshift) x (size >> vshift). Empty when the
// origin lies outside the channel.
struct SqueezeRegion {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  bool empty() const { return width == 0 || height == 0; }
};
SqueezeRegion squeeze_channel_region(const ModularChannel& channel, uint64_t size, uint64_t gx, uint64_t gy);

// Whether min(hshift, vshift) of the channel lies in [min_shift, max_shift].
bool squeeze_shift_in_range(const ModularChannel& channel, int32_t min_shift, int32_t max_shift);

// Pool job: the tokens of whole channel i with predictor predictors[i] and
// context contexts[i], or C - 1 - i (C = channel count) when `contexts` is
// empty.
struct SqueezeChannelJob {
  std::span<const ModularChannel> channels;
  std::span<const uint32_t> predictors;
  GradientRowKernel kernel = nullptr;
  std::span<const uint32_t> contexts;
};
std::vector<Token> tokenize_squeeze_channel(const SqueezeChannelJob& job, size_t i, WorkerScratch& scratch);

// The streams of the several-group frame and the one tree all of them share.
// A decoder walks the tree with property 0 = the channel's index within its
// stream and property 1 = the stream id, and a stream holds only the channels
// whose region in it is not empty, so at the right and bottom edges the same
// index can stand for different channels. The tree therefore first tells
// apart runs of consecutive stream ids holding the same channels (one run for
// each of the global section, the LF groups and the groups unless an edge
// drops channels) and then gives every channel of a run its own leaf with
// that channel's own predictor.
struct SqueezeStreamPlan {
  uint32_t stream_id = 0;
  std::vector<uint32_t> channels;  // squeezed channel indices, in stream order
  std::vector<uint32_t> contexts;  // the context of each of them
};
struct SqueezeTreePlan {
  std::vector<TreeToken> tree;
  uint32_t num_contexts = 0;  // one per leaf; the LZ77 distance context follows
  // The global stream, then the LF groups, then the groups, in raster order.
  std::vector<SqueezeStreamPlan> streams;
};
SqueezeTreePlan plan_squeeze_streams(std::span<const ModularChannel> channels, size_t global_count,
                                     std::span<const uint32_t> predictors, uint64_t lf_groups_x,
                                     uint64_t lf_groups_y, uint64_t groups_x, uint64_t groups_y);

// Pool job of the several-group frame: the stream of one LF group (size 2048)
// or one group (size 256) as `stream` lists it, each channel with its own
// predictor (predictors[channel]) and the context the plan gives it; the
// stream is then LZ77-compressed (distance context `num_contexts`) with a
// table from `tables` (or the worker's own when null).
struct SqueezeRegionJob {
  std::span<const ModularChannel> channels;
  std::span<const uint32_t> predictors;
  uint32_t num_contexts = 0;
  GradientRowKernel kernel = nullptr;
  SpeedTier tier = SpeedTier::Fast;
  BufferPool<std::vector<uint32_t>>* tables = nullptr;
};
std::vector<Lz77Token> tokenize_squeeze_region(const SqueezeRegionJob& job, const SqueezeStreamPlan& stream,
                                               uint64_t size, uint64_t gx, uint64_t gy, WorkerScratch& scratch);

// The one clustered code of the streams in the order global (skipped when
// absent), LF groups, groups; contexts 0 .. num_contexts - 1 plus the LZ77
// distance context. `coder_setting` asks for extra effort, `use_ans` for ANS
// (else prefix codes), `full_clustering` for the full clustering search.
EntropyCode entropy_code_squeeze_streams(bool coder_setting, const std::vector<Lz77Token>* global_stream,
                                         std::span<const std::vector<Lz77Token>> lf_group_streams,
                                         std::span<const std::vector<Lz77Token>> group_streams,
                                         uint32_t num_contexts, uint32_t min_symbol, bool use_ans,
                                         bool full_clustering, ThreadPool* pool, WorkerScratch& scratch);

// The transform list of a progressive stream: RCT type 6 on channels 0..2
// (unless `with_rct` is false: grey images), then the squeeze with exactly
// `steps`. An empty step list is not written as a squeeze (a decoder would
// read an empty list as its own default steps): the list is then the RCT
// alone, or empty.
void write_progressive_transform_list(std::span<const SqueezeParams> steps, BitWriter& writer,
                                      bool with_rct = true);

// The colour channels of lossless planes: 1 when planes 1 and 2 are empty
// (grey), else 3.
size_t squeeze_colour_channels(const Image3& planes);

}  // namespace trovex

namespace trovex {

// ---------------------------------------------------------------------------
// Squeezed lossy frames: channels that a caller has squeezed and divided by a
// multiplier of their own, written as one modular frame whose tree leaves
// carry the multipliers, so that a decoder multiplies the residuals back.

struct SqueezedFrameParams {
  std::vector<ModularChannel> channels;  // squeezed and quantised, in order
  std::vector<uint32_t> multipliers;     // one per channel, at least 1
  std::vector<SqueezeParams> squeeze_steps;
  uint8_t non_xyb = 0;  // 1: the codestream is not XYB-encoded
  uint8_t do_ycbcr = 0;
  uint8_t has_rct = 0;  // the channels are in YCoCg (non-XYB frames only)
  uint64_t extra_channels = 0;  // declared extra channels (non-XYB frames only)
  uint32_t epf_iters = 0;       // 0 .. 2
  float epf_sigma = 0.0f;       // the edge-preserving filter's sigma for modular frames
  uint64_t width = 0;
  uint64_t height = 0;
  uint8_t lf_frame = 0;  // 1: an LF frame of an XYB codestream
};

// Writes the frame of `params` (consumed) into `out` and returns true (every
// frame is coded; the result stays for the callers' other routes).
bool encode_squeezed_frame(SqueezedFrameParams&& params, SpeedTier tier, ThreadPool& pool, WorkerScratch& scratch,
                           BitWriter& out);

// The frame of several sections: one learned tree per channel joined into
// one forest. Sections in which channels drop out at the right or bottom
// edge (an empty rectangle) have the trees of the channels they hold,
// ranked as they hold them. Returns true.
bool encode_multi_section_squeezed_frame(SqueezedFrameParams&& params, SpeedTier tier, ThreadPool& pool,
                                         WorkerScratch& scratch, BitWriter& out);

// The header of a regular squeezed frame; of `desc` it reads non_xyb,
// do_ycbcr and extra_channels.
void write_squeezed_frame_header(const SqueezedFrameParams& desc, uint32_t epf_iters, float epf_sigma,
                                 BitWriter& out);

// The restoration filter of a modular frame (no gaborish, `epf_iters`
// edge-preserving iterations with `epf_sigma` as half float) and the frame
// header's closing extensions field.
void write_modular_loop_filter(uint32_t epf_iters, BitWriter& out, float epf_sigma);

// The LF channel dequantisation field that opens the LF global section: all
// default, or the XYB multipliers 1/512, 1/32, 1/32 as half floats.
void write_lf_channel_dequantization(bool all_default, BitWriter& out);

// The image-activity factor (about 0.72 .. 1.12) by which the squeeze routes
// scale their distance: 1 for a mean luma gradient of 0.0231.
float modular_frame_quality_factor(const Image3& image);

// The minimum symbol of a squeezed frame's data code: 64 below a largest
// absolute sample of 2048, else 4 x (bit length of twice it) + 28.
uint32_t squeezed_frame_min_symbol(std::span<const ModularChannel> channels);

// The predictor of one squeezed channel with multiplier `multiplier` under
// the tier's predictor scoring: unquantised channels pick among 6, 5, 13, 4,
// 1, 2; quantised ones start from 0 and try 5, 4, 1, 2; a later candidate
// wins only when strictly cheaper.
uint32_t choose_squeezed_predictor(const ModularChannel& channel, uint32_t multiplier, WorkerScratch& scratch);

}  // namespace trovex
