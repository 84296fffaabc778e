// The patch dictionary as the first item of a frame's global section: its
// tokens in the ten patch contexts and the writer that codes them.
#pragma once

#include <span>
#include <vector>

#include "bit_writer.h"
#include "frame/modular.h"
#include "patches.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// The tokens of `entries` in their order: the entry count, then per entry its
// slot, reference position, size, occurrence count, the positions (the first
// absolute, the others as zigzag offsets from the previous one) each followed
// by its blend mode (1 replace, 2 add, 3 multiply, with the clamp flag after a
// multiply), and blend mode none for the alpha channel when `has_alpha`.
std::vector<Token> patch_dictionary_tokens(std::span<const PatchEntry> entries, bool has_alpha);

// Whether the occurrences of `entry` may be coded in another order without
// changing the decoded frame: add and multiply patches always (with two or
// more occurrences), replace patches when no two occurrences overlap.
bool patch_positions_reorderable(const PatchEntry& entry);

// Appends the coded patch dictionary of `entries` to `out`.
void write_patch_dictionary(std::span<const PatchEntry> entries, bool has_alpha, WorkerScratch& scratch,
                            BitWriter& out);

// The patch dictionary that opens the global section of a frame of `kind`
// WithPatches (kind.patches must be set), then the splines section the kind
// carries (a test hook); nothing for the other kinds. Every frame layout
// calls it first thing in its first section.
void write_frame_patch_dictionary(const ModularFrameKind& kind, bool has_alpha, WorkerScratch& scratch,
                                  BitWriter& section);

}  // namespace trovex
