// The modular frame encoder of lossless frames: the frame layouts with their
// table of contents and sections, the group header fields, and the entry that
// turns integer planes into one modular frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "frame/modular.h"
#include "group_grid.h"
#include "image.h"
#include "lossless/lz77/lz77.h"
#include "lossless/ma_encoding.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// The token bound of every stream of a frame: 64 below bit depth 14, else
// 4 x depth + 24.
uint32_t modular_min_symbol(uint32_t bit_depth);

// Writes a transform list of exactly one palette transform: nb_transforms 1,
// a palette over channels 0 .. num_c - 1 with nb_colours colours, no deltas,
// delta predictor 0. num_c at most 8192, nb_colours at most 70911.
void write_palette_transform(uint32_t num_c, uint32_t nb_colours, BitWriter& writer);

// The sections of a several-group frame that carry no channel data when the
// frame has no squeeze: each LF group section (use_global_tree 1, the WP
// header, nb_transforms 0) and the HF global section (one bit 1, the WP
// header), each padded to a byte boundary. Every frame layout of the library
// writes these two sections through this one helper.
void write_channel_less_lf_group_section(const WeightedPredictorParams& wp_params, BitWriter& section);
void write_channel_less_hf_global_section(const WeightedPredictorParams& wp_params, BitWriter& section);

// Everything the flat frame layout writes besides its token streams.
struct FlatFrameHeaderFields {
  bool has_alpha = false;
  ModularFrameKind kind;
  uint32_t group_size_shift = 1;
  uint32_t upsampling = 1;
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  uint32_t rct_code = 6;
  uint64_t coded_channels = 1;  // colour channels plus alpha
  std::vector<TreeToken> tree_tokens;  // breadth first, leaf offsets filled in
  // Without tree tokens: the per-channel tree of these predictors and offsets.
  std::vector<uint32_t> channel_predictors;
  std::vector<int32_t> channel_offsets;
  uint32_t min_symbol = 64;
};

// Appends a complete flat frame: frame header, table of contents and the
// sections; a frame of kind WithPatches opens its first section with the
// patch dictionary. One group stream gives the one-section layout; several (one per
// group of `grid`, in raster order) give the LF global, LF group, HF global
// and group sections. `data_code` covers the tree's leaf contexts plus the
// LZ77 distance context right after them. The group streams are Lz77Token
// streams (literals and copies), each followed by its constant tail;
// `num_contexts` is the code's distance context.
// With a pool the group sections are written on it (see
// write_modular_group_sections); the bytes are the same either way.
void write_flat_modular_frame_lz77(const FlatFrameHeaderFields& fields, const ModularGroupGrid& grid,
                                   const EntropyCode& data_code, std::span<const std::vector<Lz77Token>> group_streams,
                                   std::span<const ConstantTail> tails, uint32_t num_contexts,
                                   WorkerScratch& scratch, BitWriter& target, ThreadPool* pool = nullptr);

// Encodes one lossless modular frame of the planes (Y, Co, Cg for three
// channels; plane 0 only for one) and the optional alpha, and appends it to
// `writer`. Returns whether a learned-tree candidate was decisive (a relative
// saving of at least 0.18). `forced_predictor` (tests only) codes every
// channel of the fixed-tree frame with that predictor, 0 .. 13, and skips
// palettes and learned trees.
bool encode_modular_frame(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth, bool progressive,
                          uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed, uint32_t upsampling,
                          bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                          const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                          BitWriter& writer, std::optional<uint32_t> forced_predictor = std::nullopt);

// Test hooks of the frame encoder: fixed choices instead of the searches.
struct ModularFrameTestHooks {
  std::optional<uint32_t> forced_predictor;  // every channel, flat frame only
  std::optional<uint32_t> forced_rct;        // one of RCT_CANDIDATES (three colour channels)
  std::optional<uint32_t> forced_wp_preset;  // index into WP_PARAM_PRESETS
  bool skip_learned_trees = false;
  bool keep_local_palettes = false;  // the per-group palette candidate wins whenever it is written
  std::optional<LocalTreeTestHook> local_trees;  // the per-group tree alternative's setting
};

// encode_modular_frame with test hooks.
bool encode_modular_frame_with_hooks(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                     bool progressive, uint32_t channels, SpeedTier tier,
                                     DecodingSpeed decoding_speed, uint32_t upsampling, bool near_lossless,
                                     ThreadPool& pool, WorkerScratch& scratch, const ModularFrameKind& kind,
                                     bool allow_palette, bool try_local_trees, BitWriter& writer,
                                     const ModularFrameTestHooks& hooks);

// encode_modular_frame of planes the caller lends: while the plain
// candidate's tree grows they may be held as 16-bit samples only (their
// 32-bit planes given back), and they are made again, sample for sample,
// before it returns; nothing may read them meanwhile. The bytes are those of
// encode_modular_frame.
bool encode_modular_frame_lent(Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth, bool progressive,
                               uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed, uint32_t upsampling,
                               bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                               const ModularFrameKind& kind, bool allow_palette, bool try_local_trees,
                               BitWriter& writer, const ModularFrameTestHooks& hooks = {});

}  // namespace trovex
