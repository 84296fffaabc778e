/*
 * Turns repeated small shapes of an image into a patch dictionary. Packed pixel keys give each
 * tile a background, keys and backgrounds give a foreground mask, and a flood fill uses up the
 * mask to yield boxes. Boxes with equal samples are grouped, sorted and packed on shelves; the
 * sorted order fixes both the places in the reference and the order of the entries. The two tile
 * passes run in parallel, the rest serially.
 */
#include "patches/glyphs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "check.h"

namespace trovex {

namespace {

constexpr uint64_t kTile = 32;          // background tiles
constexpr uint64_t kMaxGlyphSide = 64;  // larger shapes are no glyphs
constexpr uint32_t kGlyphSlot = 3;

struct GlyphComponent {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t hash = 0;
};

// All occurrences of one box content; the representative is the first one found and supplies the
// pixels copied into the reference.
struct GlyphGroup {
  std::vector<PatchPosition> positions;
  GlyphComponent representative;
};

uint64_t mix(uint64_t h, uint64_t v) {
  const uint64_t u = (h ^ v) * 0xFF51AFD7ED558CCDull;
  return u ^ (u >> 29);
}

// Hash of a box of the image: its size, then the samples of plane 0, 1, 2
// row by row.
uint64_t box_hash(const Image3& image, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
  uint64_t hash = (w << 32 | h) ^ 0x9E3779B97F4A7C15ull;
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = y0; y < y0 + h; ++y) {
      const int32_t* row = image.plane(c).row_i32(y) + x0;
      for (uint64_t x = 0; x < w; ++x) hash = mix(hash, uint64_t(uint32_t(row[x])));
    }
  }
  return hash;
}

// Exact comparison behind the hash: a collision must not merge two shapes, since one reference
// copy is drawn at all positions of a group.
bool boxes_equal(const Image3& image, const GlyphComponent& a, const GlyphComponent& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    for (uint64_t y = 0; y < a.height; ++y) {
      if (std::memcmp(p.row_i32(a.y0 + y) + a.x0, p.row_i32(b.y0 + y) + b.x0, a.width * sizeof(int32_t)) != 0) {
        return false;
      }
    }
  }
  return true;
}

void fill_box(Image3& image, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, uint64_t key) {
  for (size_t c = 0; c < 3; ++c) {
    const int32_t v = glyph_key_sample(key, c);
    for (uint64_t y = y0; y < y0 + h; ++y) std::fill_n(image.plane(c).row_i32(y) + x0, w, v);
  }
}

}  // namespace

// Sorting brings equal keys together, so the longest run is the mode. The strict comparison keeps
// the earlier run on a tie, which is the smaller key: 5, 9, 5, 9 gives 5.
uint64_t tile_mode_value(std::vector<uint64_t>& keys) {
  TROVEX_CHECK(!keys.empty(), "a tile has at least one pixel");
  std::sort(keys.begin(), keys.end());
  uint64_t best = keys[0];
  size_t best_run = 0;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    if (j - i > best_run) {
      best_run = j - i;
      best = keys[i];
    }
    i = j;
  }
  return best;
}

// Counts runs into a table of 16 keys and falls back to sorting when a 17th distinct key turns up.
// Both routes must settle ties alike, or the background would depend on how many colours a tile
// has.
uint64_t most_frequent_key(std::span<const uint64_t> keys) {
  TROVEX_CHECK(!keys.empty(), "a tile has at least one pixel");
  // The distinct keys and their counts while they are few; a run of one key
  // is counted at once.
  constexpr size_t FEW = 16;
  std::array<uint64_t, FEW> seen;
  std::array<size_t, FEW> counts;
  size_t distinct = 0;
  for (size_t i = 0; i < keys.size();) {
    const uint64_t key = keys[i];
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == key) ++j;
    size_t at = 0;
    while (at < distinct && seen[at] != key) ++at;
    if (at == distinct) {
      if (distinct == FEW) {
        std::vector<uint64_t> sorted(keys.begin(), keys.end());
        return tile_mode_value(sorted);
      }
      seen[distinct] = key;
      counts[distinct++] = 0;
    }
    counts[at] += j - i;
    i = j;
  }
  uint64_t best = seen[0];
  size_t best_count = counts[0];
  for (size_t k = 1; k < distinct; ++k) {
    if (counts[k] > best_count || (counts[k] == best_count && seen[k] < best)) {
      best = seen[k];
      best_count = counts[k];
    }
  }
  return best;
}

Fallible<Image3> image3_new_alt(size_t xsize, size_t ysize) { return image3_try_new(xsize, ysize); }

std::optional<PatchDictionary> detect_patches(const Image3& image, ThreadPool& pool, WorkerScratch& scratch) {
  const uint64_t w = image.xsize(), h = image.ysize();
  if (w < kTile || h < kTile) return std::nullopt;
  for (size_t c = 1; c < 3; ++c) {
    if (image.plane(c).xsize() != w || image.plane(c).ysize() != h) return std::nullopt;
  }
  // Rounded up, so the right and bottom edges may hold partial tiles: a width of 70 gives 3 tiles,
  // the last 6 pixels wide.
  const uint64_t tiles_x = (w + kTile - 1) / kTile, tiles_y = (h + kTile - 1) / kTile;
  const size_t threads = pool.thread_count();

  // Each tile row's keys, then each of its tiles' background: its most
  // frequent colour.
  std::vector<uint64_t> keys(w * h);
  std::vector<uint64_t> modes(tiles_x * tiles_y);
  // Each task writes only the keys and modes of its own tile row. The mask needs the modes of
  // neighbouring rows too, so it has to be a second pass.
  parallel_for(pool, threads, scratch, tiles_y, threads, [&](size_t ty, WorkerScratch&) {
    const int32_t* p0 = image.plane(0).i32();
    const int32_t* p1 = image.plane(1).i32();
    const int32_t* p2 = image.plane(2).i32();
    const uint64_t y_end = std::min(h, (ty + 1) * kTile);
    for (uint64_t i = ty * kTile * w; i < y_end * w; ++i) keys[i] = glyph_pixel_key(p0[i], p1[i], p2[i]);
    std::vector<uint64_t> tile_keys;
    tile_keys.reserve(kTile * kTile);
    for (uint64_t tx = 0; tx < tiles_x; ++tx) {
      tile_keys.clear();
      for (uint64_t y = ty * kTile; y < y_end; ++y) {
        const uint64_t* row = keys.data() + y * w;
        tile_keys.insert(tile_keys.end(), row + tx * kTile, row + std::min(w, (tx + 1) * kTile));
      }
      modes[ty * tiles_x + tx] = most_frequent_key(tile_keys);
    }
  });

  // Foreground: pixels that match none of the backgrounds around their tile.
  std::vector<uint8_t> mask(w * h);
  parallel_for(pool, threads, scratch, tiles_y, threads, [&](size_t ty, WorkerScratch&) {
    for (uint64_t tx = 0; tx < tiles_x; ++tx) {
      // At most nine distinct backgrounds, from the 3 x 3 tiles around this one, cut at the image
      // edges. The neighbours keep a flat area's colour from becoming foreground where it spills
      // into a tile with another mode.
      uint64_t near[9];
      size_t n = 0;
      for (uint64_t ny = ty > 0 ? ty - 1 : 0; ny <= std::min(tiles_y - 1, ty + 1); ++ny) {
        for (uint64_t nx = tx > 0 ? tx - 1 : 0; nx <= std::min(tiles_x - 1, tx + 1); ++nx) {
          const uint64_t m = modes[ny * tiles_x + nx];
          if (std::find(near, near + n, m) == near + n) near[n++] = m;
        }
      }
      for (uint64_t y = ty * kTile; y < std::min(h, (ty + 1) * kTile); ++y) {
        for (uint64_t x = tx * kTile; x < std::min(w, (tx + 1) * kTile); ++x) {
          const uint64_t k = keys[y * w + x];
          mask[y * w + x] = std::find(near, near + n, k) == near + n ? 1 : 0;
        }
      }
    }
  });

  // 8-connected foreground shapes with their bounding boxes.
  std::vector<GlyphComponent> components;
  std::vector<uint64_t> stack;
  for (uint64_t start = 0; start < w * h; ++start) {
    if (!mask[start]) continue;
    mask[start] = 0;
    stack.assign(1, start);
    uint64_t count = 0;
    uint64_t x0 = start % w, x1 = x0, y0 = start / w, y1 = y0;
    while (!stack.empty()) {
      const uint64_t at = stack.back();
      stack.pop_back();
      ++count;
      const uint64_t x = at % w, y = at / w;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      for (uint64_t ny = y > 0 ? y - 1 : 0; ny <= std::min(h - 1, y + 1); ++ny) {
        for (uint64_t nx = x > 0 ? x - 1 : 0; nx <= std::min(w - 1, x + 1); ++nx) {
          const uint64_t j = ny * w + nx;
          if (mask[j]) {
            // Cleared on pushing, not on popping, so that no pixel enters the stack twice.
            mask[j] = 0;
            stack.push_back(j);
          }
        }
      }
    }
    const uint64_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    // Single pixels and oversized shapes get no patch of their own; a box side of 64 passes, 65
    // does not.
    if (count < 2 || bw > kMaxGlyphSide || bh > kMaxGlyphSide) continue;
    components.push_back({x0, y0, bw, bh, box_hash(image, x0, y0, bw, bh)});
  }
  mask = {};
  if (components.size() <= 3) return std::nullopt;

  // Identical boxes form one group, in the order they were found.
  std::vector<GlyphGroup> groups;
  {
    std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
    for (const GlyphComponent& g : components) {
      // The buckets hold indices, not pointers, because groups may reallocate as it grows.
      std::vector<size_t>& bucket = by_hash[g.hash];
      auto it = std::find_if(bucket.begin(), bucket.end(),
                             [&](size_t i) { return boxes_equal(image, groups[i].representative, g); });
      if (it == bucket.end()) {
        bucket.push_back(groups.size());
        groups.push_back({{PatchPosition{g.x0, g.y0}}, g});
      } else {
        groups[*it].positions.push_back(PatchPosition{g.x0, g.y0});
      }
    }
  }
  if (groups.size() < 2) return std::nullopt;
  uint64_t covered = 0, glyph_area = 0, widest = 0;
  for (const GlyphGroup& g : groups) {
    const uint64_t area = g.representative.width * g.representative.height;
    covered += area * g.positions.size();
    glyph_area += area;
    widest = std::max(widest, g.representative.width);
  }
  // The coverage test in integers: a 1000 x 1000 image needs at least 5000 covered pixels.
  // Overlapping boxes are counted in full.
  if (covered * 200 < w * h) return std::nullopt;

  // Tallest first, so that shelves fill evenly; then the most repeated area.
  std::stable_sort(groups.begin(), groups.end(), [](const GlyphGroup& a, const GlyphGroup& b) {
    const GlyphComponent& ra = a.representative;
    const GlyphComponent& rb = b.representative;
    if (ra.height != rb.height) return ra.height > rb.height;
    // The area saved by repetition, as one copy has to be stored anyway: a 10 x 12 box seen 4
    // times scores 120 * 3 = 360, a single one 0.
    const uint64_t sa = ra.width * ra.height * (a.positions.size() - 1);
    const uint64_t sb = rb.width * rb.height * (b.positions.size() - 1);
    if (sa != sb) return sa > sb;
    if (ra.y0 != rb.y0) return ra.y0 < rb.y0;
    return ra.x0 < rb.x0;
  });

  // The floating-point root may be rounded, so the two loops settle the exact integer root: an
  // area of 1000 gives 31, as 31 * 31 = 961 and 32 * 32 = 1024.
  uint64_t root = uint64_t(std::sqrt(double(glyph_area)));
  while (root * root > glyph_area) --root;
  while ((root + 1) * (root + 1) <= glyph_area) ++root;
  // Wider than a square of the total area: root 31 gives 46. Each box fits, since widest is at
  // most 64, below the cap of 1024.
  const uint64_t ref_w = std::min<uint64_t>(1024, std::max<uint64_t>({root * 3 / 2, widest, 16}));

  // Shelf packing in the sorted order.
  std::vector<PatchPosition> places;
  uint64_t cx = 0, shelf_y = 0, shelf_h = 0;
  for (const GlyphGroup& g : groups) {
    const GlyphComponent& r = g.representative;
    // Heights never grow in the sorted order, so the box that opens a shelf sets its height. With
    // a width of 46 and boxes 20 wide, two go at x = 0 and 20, and the third opens a new shelf
    // because 40 + 20 exceeds 46.
    if (cx + r.width > ref_w) {
      cx = 0;
      shelf_y += shelf_h;
      shelf_h = r.height;
    } else {
      shelf_h = std::max(shelf_h, r.height);
    }
    places.push_back({cx, shelf_y});
    cx += r.width;
  }
  Fallible<Image3> made = image3_new_alt(ref_w, shelf_y + shelf_h);
  if (!made) return std::nullopt;

  PatchDictionary dict;
  dict.reference = made.take();
  fill_box(dict.reference, 0, 0, ref_w, shelf_y + shelf_h, tile_mode_value(modes));
  dict.residual = image3_clone(image);
  for (size_t i = 0; i < groups.size(); ++i) {
    GlyphGroup& g = groups[i];
    const GlyphComponent& r = g.representative;
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t y = 0; y < r.height; ++y) {
        // The whole box is copied from the untouched input, background pixels included, so drawing
        // it restores an occurrence exactly, even where boxes overlap.
        std::memcpy(dict.reference.plane(c).row_i32(places[i].y + y) + places[i].x,
                    image.plane(c).row_i32(r.y0 + y) + r.x0, r.width * sizeof(int32_t));
      }
    }
    for (const PatchPosition& p : g.positions) {
      fill_box(dict.residual, p.x, p.y, r.width, r.height, modes[(p.y / kTile) * tiles_x + p.x / kTile]);
    }
    std::sort(g.positions.begin(), g.positions.end(), [](const PatchPosition& a, const PatchPosition& b) {
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    PatchEntry e;
    e.positions = std::move(g.positions);
    e.ref_x = places[i].x;
    e.ref_y = places[i].y;
    e.width = r.width;
    e.height = r.height;
    // The blend stays at its default, replace, so a drawn box does not depend on what the residual
    // holds beneath it.
    e.slot = kGlyphSlot;
    push_patch_entry(dict.entries, std::move(e));
  }
  return dict;
}

}  // namespace trovex
