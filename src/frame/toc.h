// The table of contents of a lossy frame and the order of its sections. A
// frame's sections are its LF global section (index 0), one per LF group
// (1 + i), the HF global section (1 + LF groups) and one per pass and group
// (2 + LF groups + pass x groups + g). The settings may ask for the groups
// to be stored nearest the image centre first (mode 1: rings outward,
// clockwise from the top) or nearest the image diagonals first (mode 2);
// the table of contents then carries the permutation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"

namespace trovex {

struct WorkerScratch;

// The groups of a cols x rows grid of size x size pixel groups over a
// width x height image, in the order `mode` (1 or 2) stores them.
std::vector<uint64_t> group_order(uint8_t mode, uint64_t width, uint64_t height, uint64_t cols, uint64_t rows,
                                  uint64_t size);

// The stored order of a frame's sections (entry k: the index of the section
// stored k-th): the LF global and HF global sections where they stand, the
// LF groups and, in every pass, the groups in `mode`'s order.
std::vector<uint64_t> frame_section_order(uint8_t mode, uint64_t width, uint64_t height, uint64_t passes);

// Appends the table of contents and the sections (in index order; each is
// padded to whole bytes) to the byte-aligned `out`. A frame of four sections
// is stored as one. A non-empty `order` that is not the identity stores the
// sections in that order and signals the permutation.
void write_toc_and_sections(std::vector<BitWriter>& sections, std::span<const uint64_t> order,
                            WorkerScratch& scratch, BitWriter& out);

}  // namespace trovex
