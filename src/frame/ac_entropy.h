// Entropy coding of a lossy frame's AC tokens: the choice of the frame's
// block-context map, the renumbering of every token from its raw context to
// its final one, and one entropy code per AC pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ac_context.h"
#include "encoder_options.h"
#include "entropy/builder.h"
#include "entropy/entropy_code.h"
#include "entropy/estimate.h"
#include "entropy/token_stream.h"

namespace trovex {

struct BitWriter;
struct WorkerScratch;

// The AC tokens of one AC group: one stream per AC pass.
using AcGroupStreams = std::vector<AcTokenStream>;

struct AcTokenCoding {
  BlockContextMap map;
  std::vector<EntropyCode> codes;  // one per AC pass, for 495 x map.cluster_count contexts
};

// One code per pass over the pass's streams of every group (contexts final
// under a map of `cluster_count` clusters), with the tier's builder options.
std::vector<EntropyCode> build_candidate_ac_codes(std::span<const AcGroupStreams> groups, size_t pass_count,
                                                  uint32_t cluster_count, SpeedTier tier, WorkerScratch& scratch,
                                                  const EntropyPool* pool);

// Estimated bits of the map, the codes' headers and every pass's tokens.
uint64_t ac_code_set_bits(std::span<const AcGroupStreams> groups, std::span<const EntropyCode> codes,
                          const BlockContextMap& map, WorkerScratch& scratch);

// Chooses the block-context map of the frame and builds the codes. The
// streams come with raw contexts and leave renumbered to final ones.
//   - tiers with flag StrategySelection start from the pair map, UltraFast
//     from the single map;
//   - with flag AcContextHistograms the raw block contexts are clustered
//     (cluster_block_contexts with `qf_threshold`), and the clustered map is
//     kept only when its estimated size is more than 256 bits below the
//     initial map's;
//   - with an `effort` other than AC_NO_PREFIX_TRIAL (a refinement mode of
//     0 to 3), each ANS code is refined at that mode and replaced by its
//     prefix-code twin (derived before the refinement) when that is
//     estimated strictly smaller.
inline constexpr uint8_t AC_NO_PREFIX_TRIAL = 255;
AcTokenCoding encode_ac_tokens(std::span<AcGroupStreams> groups, size_t pass_count, uint32_t qf_threshold,
                               SpeedTier tier, WorkerScratch& scratch, const EntropyPool* pool,
                               uint8_t effort = AC_NO_PREFIX_TRIAL);

// The closing configuration passes of the most thorough refinement
// (sampled and exhaustive hybrid-uint choice, then the unused context-map
// entries) on each ANS code of a finished coding, pass p's code over the
// groups' pass-p streams; true when a code changed.
bool refine_ac_code_configs(std::span<const AcGroupStreams> groups, std::vector<EntropyCode>& codes,
                            const EntropyPool* pool, WorkerScratch& scratch);

// One pass of one AC group's section: its tokens under the pass's code. A
// prefix code writes them in order; an ANS code pushes them last to first
// from the initial state, then writes the final state in 32 bits and
// replays each token's word and extra bits in token order. Not padded.
void write_ac_group_tokens(std::span<const Token> tokens, const EntropyCodeView& code, BitWriter& writer);

// The transform kinds a frame uses, for its size estimate: flag f is set
// when some transform of kind f is in the list of codes (StrategyCode
// values): 0 DCT8x8; 1 DCT16x16; 2 DCT32x32; 3 DCT8x16/16x8; 4 DCT16x32/32x16;
// 5 DCT4x8/8x4; 6 DCT32x64/64x32; 7 DCT64x64; 8 identity; 9 DCT2x2;
// 10 DCT4x4; 11 AFV; 12 DCT8x32/32x8. The 128-pixel transforms set no flag.
std::array<bool, 13> collect_used_strategy_kinds(std::span<const uint8_t> transform_codes);

}  // namespace trovex
