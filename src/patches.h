// Patches of lossless frames: the records that describe repeated content
// drawn from a reference frame, the search for exactly repeated 16 x 16
// tiles, and the step that codes one image either as a plain modular frame
// or as a patch reference frame followed by a frame with patches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "image.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// The top-left corner of one occurrence of a patch in the frame.
struct PatchPosition {
  uint64_t x = 0;
  uint64_t y = 0;
  bool operator==(const PatchPosition&) const = default;
};

// One patch and all its occurrences, coded in the order of `positions`.
struct PatchEntry {
  std::vector<PatchPosition> positions;  // at least one
  uint64_t ref_x = 0;                    // top-left of the copy in the reference frame
  uint64_t ref_y = 0;
  uint64_t width = 0;   // at least 1
  uint64_t height = 0;  // at least 1
  uint32_t slot = 0;    // reference slot 0..3
  uint8_t blend = 0;    // 0 replace, 1 add
  uint8_t multiply = 0;  // 1: the patch multiplies, whatever `blend` says
};

void push_patch_entry(std::vector<PatchEntry>& entries, PatchEntry entry);

// The reference slots of the frames that patches draw from: lossless glyph
// and tile references, and the lossy VarDCT tile and region references, in
// 3; lossy glyph, palette-tile and lattice-cell references in 2; the dots
// frame in 1; slot 0 is left to layered frames.
inline constexpr uint32_t LOSSLESS_PATCH_SLOT = 3;
inline constexpr uint32_t LOSSY_TILE_SLOT = 3;
inline constexpr uint32_t LOSSY_REGION_SLOT = 3;
inline constexpr uint32_t LOSSY_GLYPH_SLOT = 2;
inline constexpr uint32_t DOTS_SLOT = 1;

// One reference frame written ahead of a frame: the slot it is saved in and
// which producer wrote it.
struct ReferenceFrameUse {
  uint32_t slot = 0;
  std::string user;
};

// The frames written ahead of one frame must not overwrite each other's
// slot, and every entry of that frame must draw from a slot one of them
// fills: otherwise an internal error naming the slot and its users.
void check_reference_slots(std::span<const ReferenceFrameUse> frames, std::span<const PatchEntry> entries);

// Tiles of identical content; the first position is the representative.
using TileGroup = std::vector<PatchPosition>;

// A lossless patch dictionary: the image of the reference frame, what is
// left to code in the frame with patches, and the entries.
struct PatchDictionary {
  Image3 reference;
  Image3 residual;
  std::vector<PatchEntry> entries;
};

// What a caller hands the frame step about patches.
struct PatchDictionarySlot {
  enum class State : uint8_t {
    NotSupplied = 0,    // the step looks for patches itself
    SuppliedEmpty = 1,  // the caller found that no patches exist
    Supplied = 2,       // the caller's dictionary, taken over
  };
  State state = State::NotSupplied;
  std::optional<PatchDictionary> dictionary;  // only with Supplied

  static PatchDictionarySlot not_supplied() { return PatchDictionarySlot{}; }
  static PatchDictionarySlot supplied_empty() {
    PatchDictionarySlot s;
    s.state = State::SuppliedEmpty;
    return s;
  }
  static PatchDictionarySlot supplied(PatchDictionary dictionary) {
    PatchDictionarySlot s;
    s.state = State::Supplied;
    s.dictionary = std::move(dictionary);
    return s;
  }
};

// One 64-bit hash per full 16 x 16 tile of tile row `r` (tiles at x = 16c
// for c < width / 16, rows 16r .. 16r + 15) over the 32-bit patterns of all
// three planes. Equal tiles hash alike.
std::vector<uint64_t> tile_rows_hash_job(const Image3& planes, size_t r);

// The groups of at least three exactly equal full 16 x 16 tiles of a colour
// image, largest first (ties by the first position's x, then y), at most
// 256; each group's positions in raster order. Empty when there are none.
std::vector<TileGroup> find_repeated_tiles(const Image3& planes, ThreadPool& pool, WorkerScratch& scratch);

// The dictionary of `groups` (as find_repeated_tiles returns them): group i
// takes reference cell (16 (i mod C), 16 (i div C)) with C = min(n, 16), its
// first tile copied there; the residual is the image with every occurrence
// set to 0. `groups` must not be empty.
PatchDictionary build_tile_dictionary(const Image3& planes, const std::vector<TileGroup>& groups);

// Codes one full image and appends the chosen frames to `writer`: one plain
// frame (ending the image unless `more_frames_follow`, in which case it is a
// first layer that later frames are drawn over), or a patch reference frame
// followed by the frame with patches, which ends the image exactly when
// `more_frames_follow` is clear. Patches are tried only for colour images
// (`channels` 3) at upsampling 1 with `patches_enabled`: from a supplied
// dictionary (taken over and released) or, when none is supplied, from the
// glyphs that detect_patches finds, else from exactly repeated 16 x 16 tiles
// covering at least 5 % of the image; the smaller coding is written.
// The other arguments are those of encode_modular_frame. `lent`, when
// given, is `planes` itself, lent to the plain frame when it is coded last
// (no patch trial follows; see encode_modular_frame_lent).
void encode_lossless_frame_with_patches(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                        bool progressive, bool patches_enabled, uint32_t channels, SpeedTier tier,
                                        DecodingSpeed decoding_speed, uint32_t upsampling, bool near_lossless,
                                        ThreadPool& pool, WorkerScratch& scratch, bool more_frames_follow,
                                        PatchDictionarySlot slot, BitWriter& writer, Image3* lent = nullptr);

// Appends to `writer` the frame that encode_modular_frame codes for `planes`
// with the kind WithPatches: its header announces patches and its global
// section opens with the dictionary; there are no palette trials and no
// progressive route. Upsampling is 1.
void encode_modular_frame_with_patches(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                       uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed,
                                       bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                                       bool more_frames, const PatchDictionary& dictionary, BitWriter& writer);

struct FrameVariantState;
struct VardctAlphaOptions;  // frame/extra_channels.h

// The last step of a lossy image of one frame: the spline search of the
// record (see search_frame_splines) and the dots pass, the frames they wrote,
// then the frame itself with its splines and the given progressive passes
// (and the LF frame ahead of it, with `lf_frame`). From Medium on the frame's
// glyphs, repeated tiles, both together, its lattice (mean or modulated
// cell) and its busy regions are patch candidates (trial_sources); the size
// estimates choose one (choose_patch_trial), and that patched frame and its
// reference frames are written instead of the plain frame when they are
// smaller and its reconstruction scores at least as well (SSIMULACRA2).
// Dots (the spline search looks for them) are add patches of the dots frame
// that the frame draws after any other patches; with splines the candidates
// whose frame codes planes made ahead of it are left out. With strokes and
// without a lattice, the frame with its tiles found first and its strokes
// kept clear of them (strokes_after_tiles) is weighed too
// (take_strokes_after_tiles) and replaces the candidate chosen above when it
// wins. A dots frame that
// cannot be coded is an error. The frame encoder's error passes through
// unchanged. Patch entries in the state other than the dots' are an internal
// error. `pool`, when given, runs the frames' parallel work. On a picture of
// more than 2^20 pixels whose patched frame is scored, the record's samples
// are released once the score's reference is made from them (the record's
// image is then empty).
std::optional<std::string> encode_dots_and_main_frame(FrameVariantState& record, float distance,
                                                      const std::vector<int32_t>* alpha,
                                                      std::span<const uint32_t> pass_shifts, WorkerScratch& scratch,
                                                      BitWriter& out, SpeedTier tier = SpeedTier::Fast,
                                                      const NoiseRequest* noise = nullptr, bool is_last = true,
                                                      bool lf_frame = false, const VardctAlphaOptions* alpha_options = nullptr,
                                                      ThreadPool* pool = nullptr);

}  // namespace trovex
