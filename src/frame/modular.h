// Modular frame pieces that every modular frame shares: the frame kinds and
// their frame headers, the transform descriptors of a modular stream header,
// and the small prefix-coded streams of tree sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bit_writer.h"
#include "epf_filter.h"
#include "entropy/entropy_code.h"
#include "token.h"

namespace trovex {

struct WorkerScratch;

struct PatchDictionary;
struct SqueezeParams;

// The role of a modular frame, with the payload its frame header needs. Build
// it with the named constructors below; they fill exactly the fields of
// their kind.
struct ModularFrameKind {
  enum : uint8_t {
    Plain = 0,           // a regular full frame that ends the image
    PatchSource = 1,     // reference-only frame holding a patch reference image
    SavedReference = 2,  // reference-only frame saved in a slot (XYB images)
    InkOverlay = 3,      // blended overlay of an XYB codestream (needs alpha)
    Base = 4,            // first frame of a layered sequence, stays visible
    Overlay = 5,         // last frame of a layered sequence, blended (needs alpha)
    Region = 6,          // cropped frame replacing a rectangle
    Cell = 7,            // cropped, upsampled frame blended over a rectangle (needs alpha)
    WithPatches = 8,     // regular frame whose global section opens with patches
  };

  uint8_t kind = Plain;
  uint64_t width = 0;         // PatchSource, SavedReference, Region, Cell
  uint64_t height = 0;        // PatchSource, SavedReference, Region, Cell
  uint32_t save_slot = 0;     // SavedReference, 0..3
  uint8_t is_last = 0;        // InkOverlay, Region
  uint64_t x0 = 0;            // Region, Cell (full-resolution pixels)
  uint64_t y0 = 0;            // Region, Cell
  uint64_t image_width = 0;   // Region: the image size, which tells whether
  uint64_t image_height = 0;  //   the rectangle leaves part of it uncovered
  uint8_t more_frames = 0;    // WithPatches
  const PatchDictionary* patches = nullptr;  // WithPatches; owned by the caller
  // Test hook, Plain and WithPatches only: a coded splines section. The frame
  // header then sets the splines flag and the section follows the patch
  // dictionary (if any) at the start of the first section. Owned by the caller.
  const BitWriter* splines = nullptr;
  // Test hook, Plain and WithPatches only: the restoration filter the frame
  // header carries (null: none), so that tests can check the decoder's
  // smoothing and edge-preserving filter on exactly known samples. Owned by
  // the caller.
  const RestorationFilterFields* restoration_filter = nullptr;

  static ModularFrameKind plain() { return ModularFrameKind{}; }
  static ModularFrameKind with_patches(bool more, const PatchDictionary* dictionary = nullptr) {
    ModularFrameKind k;
    k.kind = WithPatches;
    k.more_frames = more ? 1 : 0;
    k.patches = dictionary;
    return k;
  }
  static ModularFrameKind patch_source(uint64_t ref_width, uint64_t ref_height) {
    ModularFrameKind k;
    k.kind = PatchSource;
    k.width = ref_width;
    k.height = ref_height;
    return k;
  }
  static ModularFrameKind saved_reference(uint32_t slot, uint64_t frame_width, uint64_t frame_height) {
    ModularFrameKind k;
    k.kind = SavedReference;
    k.save_slot = slot;
    k.width = frame_width;
    k.height = frame_height;
    return k;
  }
  static ModularFrameKind ink_overlay(bool last) {
    ModularFrameKind k;
    k.kind = InkOverlay;
    k.is_last = last ? 1 : 0;
    return k;
  }
  static ModularFrameKind base() {
    ModularFrameKind k;
    k.kind = Base;
    return k;
  }
  static ModularFrameKind overlay() {
    ModularFrameKind k;
    k.kind = Overlay;
    return k;
  }
  // A frame of `w` x `h` samples placed at (x, y) of an image of
  // `img_w` x `img_h` pixels.
  static ModularFrameKind region(bool last, uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t img_w,
                                 uint64_t img_h) {
    ModularFrameKind k;
    k.kind = Region;
    k.is_last = last ? 1 : 0;
    k.x0 = x;
    k.y0 = y;
    k.width = w;
    k.height = h;
    k.image_width = img_w;
    k.image_height = img_h;
    return k;
  }
  // The rectangle in full-resolution pixels; the frame's samples cover it at
  // 1 / upsampling of its size.
  static ModularFrameKind cell(uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
    ModularFrameKind k;
    k.kind = Cell;
    k.x0 = x;
    k.y0 = y;
    k.width = w;
    k.height = h;
    return k;
  }

  // Whether the frame ends the image.
  bool ends_image() const;
  // Whether the frame covers only part of the image (Region and Cell
  // rectangles that leave pixels of the image uncovered).
  bool is_partial() const;
};

// The frame header of a modular frame of `kind`, at the writer's current bit
// position, no alignment before or after. `upsampling` is 1, 2, 4 or 8 and
// `group_size_shift` 0..3. Overlay, InkOverlay and Cell blend by the alpha
// channel and need `has_alpha`; a Region needs its image size, and writes the
// fields of a partial frame only when it leaves part of the image uncovered.
// PatchSource, SavedReference and InkOverlay always declare upsampling 1.
// SavedReference and InkOverlay belong in XYB images (no YCbCr flag).
void write_modular_frame_header(bool has_alpha, const ModularFrameKind& kind, uint32_t group_size_shift,
                                uint32_t upsampling, BitWriter& writer);

// The header of a reference-only frame of width x height saved in `save_slot`
// (0..3) before the colour transform, in an XYB image.
void write_reference_frame_header(uint64_t width, uint64_t height, uint32_t save_slot, bool has_alpha,
                                  uint32_t group_size_shift, BitWriter& writer);

// The header of a full-size layered frame: the first layer (overlay false:
// replaces, does not end the image) or the last one (overlay true: blended by
// the alpha channel, ends the image; needs `has_alpha`).
void write_modular_frame_header_variant(bool has_alpha, bool overlay, uint32_t group_size_shift,
                                        uint32_t upsampling, BitWriter& writer);

// The header of a regular full frame that replaces the canvas: `flags` 0, 2
// (patches), 16 (splines) or 18 (both), is_last = !more_frames; a frame that is not last is saved in no
// slot and not before the colour transform.
void write_regular_modular_frame_header(bool has_alpha, uint64_t flags, bool more_frames,
                                        uint32_t group_size_shift, uint32_t upsampling, BitWriter& writer,
                                        const RestorationFilterFields* restoration_filter = nullptr);

// The upsampling factor (1, 2, 4 or 8) as its 2-bit selector, then, with
// alpha, the same selector as the extra channel's upsampling.
void write_frame_upsampling(bool has_alpha, uint32_t upsampling, BitWriter& writer);

// One reversible-colour-transform entry (begin channel 0) of the given type,
// 0..41 (permutation x 7 + kind).
void write_rct_transform(uint32_t rct_type, BitWriter& writer);

// One Squeeze entry with its explicit steps; an empty list is written as the
// decoder's default steps. Each step's begin_c is below 8 and num_c 1..19;
// at most 296 steps.
void write_squeeze_transform(std::span<const SqueezeParams> steps, BitWriter& writer);

// The transform list of a squeezed stream of three colour channels:
// nb_transforms 2, the YCoCg RCT, then the Squeeze entry.
void write_rct_squeeze_transforms(std::span<const SqueezeParams> steps, BitWriter& writer);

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
