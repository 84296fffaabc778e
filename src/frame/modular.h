// Modular frame pieces that every modular frame shares: the frame kinds and
// their frame headers, the transform descriptors of a modular stream header,
// and the small prefix-coded streams of tree sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bit_writer.h"
#include "entropy/entropy_code.h"
#include "token.h"

namespace trovex {

struct WorkerScratch;

// The role of a modular frame, with the payload its frame header needs.
struct ModularFrameKind {
  enum : uint8_t {
    Plain = 0,           // a regular frame that is the last frame
    PatchSource = 1,     // reference-only frame holding a patch reference image
    SavedReference = 2,  // reference-only frame saved in a slot
    InkOverlay = 3,      // blended overlay of an XYB codestream
    Base = 4,            // first frame of a layered sequence
    Overlay = 5,         // last frame of a layered sequence, blended
    Region = 6,          // cropped frame replacing a rectangle
    Cell = 7,            // cropped, upsampled frame blended over a rectangle
    WithPatches = 8,     // regular frame whose global section holds patches
  };

  uint8_t kind = Plain;
  uint64_t width = 0;       // PatchSource, SavedReference, Region, Cell
  uint64_t height = 0;      // PatchSource, SavedReference, Region, Cell
  uint32_t save_slot = 0;   // SavedReference
  uint8_t is_last = 0;      // InkOverlay, Region
  uint64_t x0 = 0;          // Region, Cell
  uint64_t y0 = 0;          // Region, Cell
  uint8_t more_frames = 0;  // WithPatches

  static ModularFrameKind plain() { return ModularFrameKind{}; }
  static ModularFrameKind with_patches(bool more) {
    ModularFrameKind k;
    k.kind = WithPatches;
    k.more_frames = more ? 1 : 0;
    return k;
  }
};

// The frame header of a modular frame of `kind`, at the writer's current bit
// position, no alignment before or after. `upsampling` is 1, 2, 4 or 8 and
// `group_size_shift` 0..3. Kinds Plain and WithPatches are written; the other
// kinds have no header writer yet and fail an invariant.
void write_modular_frame_header(bool has_alpha, const ModularFrameKind& kind, uint32_t group_size_shift,
                                uint32_t upsampling, BitWriter& writer);

// The header of a regular full frame that replaces the canvas: `flags` 0 or 2
// (patches), is_last = !more_frames; a frame that is not last is saved in no
// slot and not before the colour transform.
void write_regular_modular_frame_header(bool has_alpha, uint64_t flags, bool more_frames,
                                        uint32_t group_size_shift, uint32_t upsampling, BitWriter& writer);

// The upsampling factor (1, 2, 4 or 8) as its 2-bit selector, then, with
// alpha, the same selector as the extra channel's upsampling.
void write_frame_upsampling(bool has_alpha, uint32_t upsampling, BitWriter& writer);

// One reversible-colour-transform entry (begin channel 0) of the given type.
void write_rct_transform(uint32_t rct_type, BitWriter& writer);

// The transform list of a stream header: one RCT of `rct_type` for more than
// two channels, else no transform.
void write_optional_rct_transform(uint64_t channel_count, uint32_t rct_type, BitWriter& writer);

// The prefix-coded code of a small stream without clustering: one code per
// context (1 to 3 contexts), each with the configuration (4, 2, 0). A code
// that uses one symbol is normalised so that it still has two code words when
// that symbol is not 0, and none (all tokens free) when it is 0.
EntropyCode build_modular_stream_code(std::span<const Token> tokens, size_t num_contexts, WorkerScratch& scratch);

// The tree block of a one-context stream: a one-leaf Gradient tree with its
// own code (no LZ77), then the data code's prefix-code header (no LZ77).
void write_gradient_leaf_tree(const EntropyCode& data_code, WorkerScratch& scratch, BitWriter& writer);

}  // namespace trovex
