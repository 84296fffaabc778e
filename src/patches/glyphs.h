// Glyph patches of lossless frames: small shapes (text, icons, line art)
// that repeat on a locally flat background are packed once into a reference
// image, and every occurrence is painted over with its tile's background in
// a residual image that the frame with patches then codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image.h"
#include "patches.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// One pixel's three samples in one 64-bit key: per plane the low 21 bits of
// the sample with bit 20 flipped, plane 0 highest. Samples in
// [-2^20, 2^20) keep their order.
inline uint64_t glyph_pixel_key(int32_t s0, int32_t s1, int32_t s2) {
  const auto field = [](int32_t s) { return (uint64_t(uint32_t(s)) & 0x1FFFFF) ^ 0x100000; };
  return field(s0) << 42 | field(s1) << 21 | field(s2);
}

// The sample of plane `c` (0, 1 or 2) that a key holds.
inline int32_t glyph_key_sample(uint64_t key, size_t c) {
  return int32_t((key >> (42 - 21 * c)) & 0x1FFFFF) - 0x100000;
}

// The most frequent key; on equal counts the smaller key. `keys` must not be
// empty; it is left sorted.
uint64_t tile_mode_value(std::vector<uint64_t>& keys);

// The same key as tile_mode_value, with `keys` left as they are: a tile of
// few colours is counted in place, one of many sorted in a copy.
uint64_t most_frequent_key(std::span<const uint64_t> keys);

// Finds glyphs on a locally flat background in a three-plane integer image:
// each 32 x 32 tile's most frequent colour is its background, a pixel that
// matches none of the backgrounds of its own and the eight surrounding tiles
// is foreground, and every 8-connected foreground shape of at least two
// pixels whose box is at most 64 x 64 is a glyph. Glyphs with identical
// boxes form one entry (slot 3, replace), single occurrences included; the
// reference image packs one box per entry in shelves on the image's overall
// background; the residual is the image with every occurrence's box filled
// with its tile's background. None for images under 32 x 32, for three
// glyphs or fewer, for fewer than two entries, or when the occurrences cover
// less than 0.5 % of the image.
// The per-pixel and per-tile passes run on `pool` in bands of tile rows; the
// result does not depend on the pool's size.
std::optional<PatchDictionary> detect_patches(const Image3& image, ThreadPool& pool, WorkerScratch& scratch);

// Three zero-filled planes of xsize x ysize samples, or AllocationFailed
// with the byte size of one plane (the largest u64 when it overflows).
Fallible<Image3> image3_new_alt(size_t xsize, size_t ysize);

}  // namespace trovex
