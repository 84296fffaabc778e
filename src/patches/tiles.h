// Repeated tiles of lossy frames: tiles of side 16 or 8 that repeat exactly
// or within small per-plane tolerances are grouped, one copy of each group
// goes into a reference image, and every occurrence is drawn back from it
// through replace patches. The planes are the frame's float planes in the
// order the frame encoder holds them (X, Y, B).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"
#include "patches.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// Hash of the n x n tile at (x, y): the rows of plane 0, 1, 2 read as 64-bit
// words of two adjacent 32-bit sample patterns, the left one low. n = 0
// gives the seed.
uint64_t tile_hash(const Image3& image, uint64_t x, uint64_t y, uint64_t n);

// tile_hash of each of the `count` n x n tiles side by side along the row of
// tiles at y, the first at x = 0, into out[0 .. count).
void tile_hashes_along_row(const Image3& image, uint64_t y, uint64_t n, uint64_t count, uint64_t* out);

// Mean absolute deviation from the plane's tile mean, summed over the three
// planes, over the n x n tile at (x, y).
float tile_activity(const Image3& image, uint64_t x, uint64_t y, uint64_t n);

// 1 when more than 55 % of the horizontally adjacent pairs of plane 1 in the
// t x t tile at (x, y) differ by at most 0.00175 (a flat tile), else 4.
float tile_flatness_scale(const Image3& image, uint64_t x, uint64_t y, uint64_t t);

// The per-plane tolerances (X, Y, B) of the approximate match at scale s.
std::array<float, 3> tile_tolerances(float s);

// The coarse colour key of a tile: two hashes of its six features (the four
// quadrant means of plane 1 and the whole-tile means of planes 0 and 2, each
// in units of 16 tolerances of its plane) floored and rounded.
struct TileKey {
  uint64_t key_floor = 0;
  uint64_t key_round = 0;
  std::array<float, 6> features{};
};
TileKey tile_approx_key(const Image3& image, uint64_t x, uint64_t y, uint64_t t, const std::array<float, 3>& tolerance);

// Whether the t x t tile at (x2, y2) matches the one at (x1, y1): no sample
// differs by more than scale x the plane's tolerance and no plane's
// root-mean-square difference exceeds its tolerance. NaN never matches.
bool tiles_within_tolerance(const Image3& image, uint64_t t, const std::array<float, 3>& tolerance, uint64_t x1,
                            uint64_t y1, uint64_t x2, uint64_t y2, float scale);

// Groups of at least five tiles of side t (16 or 8) of the full tile grid:
// exactly equal tiles, and with s > 0 also tiles within the tolerances of
// scale s of a group's first tile. Position 0 of each group is the tile the
// others were compared with; the rest follow in (y, x) order. Groups whose
// first tile is nearly flat (activity below 0.017) are left out. Largest
// groups first (ties by the first position's x, then y), at most 16384.
// None when nothing repeats. The result does not depend on `workers`.
std::optional<std::vector<TileGroup>> detect_repeated_patches(const Image3& image, uint64_t t, ThreadPool& pool,
                                                              size_t workers, WorkerScratch& scratch, float s);

// The 16 x 16 groups of a frame and a copy of it in which every full 16 x 16
// cell holding a tile of a group is zero in all three planes.
struct RepeatedTiles {
  Image3 image;
  std::vector<TileGroup> groups;
};
std::optional<RepeatedTiles> build_patch_grid(const Image3& image, ThreadPool& pool, size_t workers,
                                              WorkerScratch& scratch, float s);

// A reference image of packed tiles and the replace entries that draw them.
struct PatchReference {
  Image3 reference;
  std::vector<PatchEntry> entries;
};

// Packs the first tile of each group (groups of side t, not empty; their
// positions move into the entries) into a reference image of at most 256 /
// t columns, similar colours next to each other, and makes one replace
// entry per group in packing order for reference slot `slot`.
PatchReference build_tile_patch_dictionary(const Image3& image, std::vector<TileGroup> groups, uint64_t t,
                                           uint32_t slot);

// Zeroes the 8 x 8 tile at every position of every group, in all planes.
void clear_tiles8(Image3& image, const std::vector<TileGroup>& groups);

// 8 x 8 groups whose first tile equals a quarter of the first tile of a
// 16 x 16 replace entry: they draw that quarter from the entry's reference.
struct Tile8Matches {
  std::vector<PatchEntry> entries;
  std::vector<TileGroup> remaining;  // in their input order
};
Tile8Matches build_tile8_patch_dictionary(const Image3& image, const std::vector<PatchEntry>& entries,
                                          std::vector<TileGroup> groups);

// Stacks `second` below `first` (whose height is rounded up to a multiple
// of 16) and moves `second_entries` down by that offset.
Image3 merge_patch_dictionaries(Image3 first, Image3 second, std::vector<PatchEntry>& second_entries);

// The tile patches of one lossy frame: the image left to code (covered
// cells zero), the reference image of all repeated 16 x 16 and 8 x 8 tiles
// and the entries (slot `slot`) that draw them. None when the tiles cover
// less than 3 % of the frame.
struct TilePatches {
  Image3 image;
  Image3 reference;
  std::vector<PatchEntry> entries;
};
std::optional<TilePatches> build_tile_patches(const Image3& frame, ThreadPool& pool, size_t workers,
                                              WorkerScratch& scratch, float s, uint32_t slot);

}  // namespace trovex
