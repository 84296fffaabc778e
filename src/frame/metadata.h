// The per-block side information of a lossy frame: which transform covers
// each 8x8 block (the strategy map) and the values an LF group carries about
// its blocks besides the DC (the HF metadata: chroma-from-luma tiles,
// transform and quantiser byte of every transform, filter sharpness).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "token.h"

namespace trovex {

// One byte per 8x8 block, row-major: 2 s + 1 on the top-left block of a
// transform of encoder code s (0-23), 2 s on its other blocks. A new map
// holds 1 everywhere: every block its own 8x8 DCT.
struct AcStrategyMap {
  std::vector<uint8_t> data;
  uint64_t xsize = 0;  // blocks across
  uint64_t ysize = 0;  // blocks down

  AcStrategyMap() = default;
  AcStrategyMap(uint64_t xsize_blocks, uint64_t ysize_blocks);

  uint8_t code_at(uint64_t bx, uint64_t by) const { return data[by * xsize + bx] >> 1; }
  bool is_first(uint64_t bx, uint64_t by) const { return (data[by * xsize + bx] & 1) != 0; }
};

// Places transform `code` with its top-left block at (bx, by). A transform
// that leaves the map is an internal error ("transform out of bounds: ...");
// nothing is written then.
void set_block_strategy(AcStrategyMap& map, uint64_t bx, uint64_t by, uint8_t code);

// The codestream's transform value of the block at (bx, by) (first and
// covered blocks alike).
uint8_t codestream_strategy_at(const AcStrategyMap& map, uint64_t bx, uint64_t by);

// Why `map` cannot be coded, or empty when it can: every byte a valid
// strategy, every transform whole (its top-left block odd, the rest of its
// rectangle even with the same code) and inside one 256 x 256 pixel group.
std::string strategy_map_problem(const AcStrategyMap& map);

// Token lists of one DC group for its LF section. Contexts are those of the
// static DC tree: 0..10 the metadata leaves, 11..44 the DC leaves.
struct DcGroupAnalysis;
struct DcTokenSet {
  std::vector<Token> dc_tokens;              // Y, X, B planes, raster order
  std::vector<uint16_t> dc_properties;       // channel * 1024 + error bucket, per DC token
  std::vector<Token> gradient_tokens;        // clamped-gradient residual of every DC sample
  std::vector<Token> metadata_tokens;        // the four HF metadata channels
  std::vector<uint16_t> metadata_properties;  // W + 512 (0..1023) per metadata token
};

struct DcTokenizeOptions {
  bool try_wp = false;           // weighted predictor in every DC context, plus gradient tokens
  bool lf_frame = false;         // the DC goes elsewhere: no DC lists
  bool with_properties = false;  // DC and metadata property lists
  int32_t epf_sharpness = 0;     // the value of every block's sharpness sample
};

// The lists of `group` in parts that may be made side by side: parts 0, 1
// and 2 hold the DC lists of the Y, X and B planes (each plane has a
// predictor of its own; none with `lf_frame`; without `try_wp` the DC tokens
// are clamped-gradient residuals in every context), part 3 the metadata
// lists. Joined in part order they are the group's lists.
inline constexpr size_t DC_GROUP_PARTS = 4;
DcTokenSet tokenize_dc_group_part(const DcGroupAnalysis& group, const DcTokenizeOptions& options, size_t part);
DcTokenSet join_dc_group_parts(std::span<DcTokenSet> parts);

// The HF metadata tokens (and properties when `properties` is given) of a
// group with sharpness `s` on every block, appended in coding order.
void hf_metadata_tokens(const DcGroupAnalysis& group, int32_t s, std::vector<Token>& tokens,
                        std::vector<uint16_t>* properties);

// Filter sharpness level (1..7) of a frame at distance d, without the
// flat-content rule of the frame.
uint32_t metadata_sharpness_for_distance(float d);

// Bits of the group's HF metadata tokens under a prefix code built from
// their own histograms (the code's description not counted).
struct WorkerScratch;
uint64_t estimate_metadata_bits(const DcGroupAnalysis& group, float distance, WorkerScratch& scratch);

}  // namespace trovex
