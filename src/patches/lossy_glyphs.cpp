/*
 * Finds small repeated shapes in a frame and turns them into patches, then codes the image those
 * patches copy from. The search narrows in stages: a cheap sample of blocks rejects unsuitable
 * frames, tiles vote for their background colours, pixels matching no nearby background are joined
 * into labelled shapes, and shapes with equal content are grouped. Groups are then filtered,
 * sorted, cut to a budget and packed onto shelves. Each stage reads what the one before has
 * completed, through the shared sample planes, keys, mask and labels, so their order is fixed. An
 * unsuitable frame leaves early with no result.
 */
#include "patches/lossy_glyphs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "check.h"
#include "lossless/xyb.h"
#include "lossy_settings.h"
#include "patches/glyphs.h"
#include "thread_pool.h"
#include "unset_allocator.h"
#include "xyb.h"

namespace trovex {

namespace {

// Side of the tiles that each vote for one background, and also the smallest frame side the search
// accepts.
constexpr uint64_t kTile = 32;
// Largest width or height of a shape's box; anything bigger is labelled but never becomes a
// candidate.
constexpr uint64_t kMaxGlyph = 64;
// Upper limit on the summed box areas of the representatives, in reference pixels before packing.
constexpr uint64_t kReferenceBudget = 0x300000;
constexpr uint64_t kMaxReferenceRows = 4096;

// Folds one value into a running hash; the multiplication wraps modulo 2^64. Collisions do no harm
// to the grouping, because find_identical_candidate compares the contents of shapes that share a
// bucket.
uint64_t mix(uint64_t h, uint64_t v) {
  const uint64_t u = (h ^ v) * 0xff51afd7ed558ccdull;
  return u ^ (u >> 29);
}

// Members of a group have equal size and content, so the first one's box stands for all of them.
// Only its position is its own, which the sorts use to break ties.
const PatchCandidate& rep(const CandidateGroup& g, const std::vector<PatchCandidate>& candidates) {
  TROVEX_CHECK(!g.empty() && g.front() < candidates.size(), "a candidate group has a representative");
  return candidates[g.front()];
}

// Counts whole boxes, not just shape pixels: five occurrences of an 8 x 12 glyph give 480.
uint64_t covered_of(const CandidateGroup& g, const std::vector<PatchCandidate>& candidates) {
  const PatchCandidate& r = rep(g, candidates);
  return g.size() * r.width * r.height;
}

// Sorts by covered area descending, then the representative's (y0, x0).
void sort_by_coverage(std::vector<CandidateGroup>& groups, const std::vector<PatchCandidate>& candidates) {
  // std::sort does not preserve the order of equal elements, so groups of equal coverage are
  // settled by the place of their representatives.
  std::sort(groups.begin(), groups.end(), [&](const CandidateGroup& a, const CandidateGroup& b) {
    const uint64_t ca = covered_of(a, candidates), cb = covered_of(b, candidates);
    if (ca != cb) return ca > cb;
    const PatchCandidate &ra = rep(a, candidates), &rb = rep(b, candidates);
    return ra.y0 != rb.y0 ? ra.y0 < rb.y0 : ra.x0 < rb.x0;
  });
}

}  // namespace

int32_t candidate_content(const CandidatePlanes& planes, const PatchCandidate& candidate, size_t c, uint64_t x,
                          uint64_t y) {
  // The caller keeps x and y inside the candidate's box; nothing is checked here.
  const uint64_t i = (candidate.y0 + y) * planes.width + candidate.x0 + x;
  // A box can also enclose background pixels and parts of other shapes. They read as 0, so two
  // equal glyphs still match when their boxes catch different neighbours.
  if (planes.labels[i] != candidate.label) return 0;
  // The subtraction is done unsigned because it wraps there, while overflow of a signed
  // subtraction would be undefined.
  return static_cast<int32_t>(static_cast<uint32_t>(planes.samples[c][i]) - static_cast<uint32_t>(candidate.offset[c]));
}

std::optional<size_t> find_identical_candidate(const std::vector<CandidateGroup>& groups,
                                               std::span<const size_t> bucket,
                                               const std::vector<PatchCandidate>& candidates,
                                               const CandidatePlanes& planes, uint64_t candidate) {
  // Comparing with the representative alone is enough: equality is exact, so a match with it is a
  // match with every member.
  const PatchCandidate& k = candidates[candidate];
  for (size_t g : bucket) {
    const PatchCandidate& r = rep(groups[g], candidates);
    // The size must agree before the pixel loops, which use the candidate's width and height to
    // index into both boxes.
    if (r.width != k.width || r.height != k.height) continue;
    bool same = true;
    for (size_t c = 0; c < 3 && same; ++c) {
      for (uint64_t y = 0; y < k.height && same; ++y) {
        for (uint64_t x = 0; x < k.width; ++x) {
          if (candidate_content(planes, r, c, x, y) != candidate_content(planes, k, c, x, y)) {
            same = false;
            break;
          }
        }
      }
    }
    if (same) return g;
  }
  return std::nullopt;
}

void retain_groups_by_area(std::vector<CandidateGroup>& groups, const std::vector<PatchCandidate>& candidates,
                           uint64_t threshold) {
  // A single occurrence is counted as if there were two, so it scores its full area: one 5 x 7
  // glyph scores 35, three score 70. With a threshold of 0 no group is removed, as an unsigned
  // product is never below 0.
  std::erase_if(groups, [&](const CandidateGroup& g) {
    const PatchCandidate& r = rep(g, candidates);
    return (std::max<uint64_t>(g.size(), 2) - 1) * r.width * r.height < threshold;
  });
}

uint64_t singleton_candidate_area(const std::vector<CandidateGroup>& groups,
                                  const std::vector<PatchCandidate>& candidates) {
  uint64_t sum = 0;
  for (const CandidateGroup& g : groups) {
    if (g.size() == 1) sum += rep(g, candidates).width * rep(g, candidates).height;
  }
  return sum;
}

void retain_repeated_groups(std::vector<CandidateGroup>& groups, const std::vector<PatchCandidate>& candidates,
                            uint64_t threshold) {
  // The score is the area saved by storing the glyph once. At a threshold of 48, two 5 x 7 glyphs
  // score 35 and go, while three score 70 and stay.
  std::erase_if(groups, [&](const CandidateGroup& g) {
    const PatchCandidate& r = rep(g, candidates);
    return g.size() < 2 || (g.size() - 1) * r.width * r.height < threshold;
  });
}

size_t count_groups_within_budget(const std::vector<CandidateGroup>& groups,
                                  const std::vector<PatchCandidate>& candidates, uint64_t& running_total,
                                  uint64_t budget) {
  size_t n = 0;
  for (const CandidateGroup& g : groups) {
    running_total += rep(g, candidates).width * rep(g, candidates).height;
    // Counting ends at the first group that does not fit; a smaller one after it is not tried.
    // With a budget of 100 and areas 60, 30, 20, 5 the result is 2 and the running total is left
    // at 110.
    if (running_total > budget) break;
    ++n;
  }
  return n;
}

// Adds onto `start`, so the totals of several lists can be chained by passing one result into the
// next call.
CandidateTotals candidate_group_totals(const std::vector<CandidateGroup>& groups,
                                       const std::vector<PatchCandidate>& candidates, CandidateTotals start) {
  for (const CandidateGroup& g : groups) {
    const PatchCandidate& r = rep(g, candidates);
    start.covered += g.size() * r.width * r.height;
    start.area += r.width * r.height;
    start.max_width = std::max(start.max_width, r.width);
  }
  return start;
}

// A distance equal to a limit takes the coarser step: 1.5 gives 2 and 6.0 gives 8. NaN fails every
// comparison and also gives 8.
int32_t glyph_sample_step(float d) {
  if (d < 1.5f) return 1;
  if (d < 2.0f) return 2;
  if (d < 6.0f) return 4;
  return 8;
}

// The sample steps 1, 2 and 4 all give 6, and 8 stays 8.
int32_t glyph_content_step(int32_t sample_step) { return sample_step >= 7 ? sample_step : 6; }

int32_t round_to_multiple(int32_t v, int32_t step) {
  if (step <= 1) return v;
  // Works on the magnitude in 64 bits, so negating the smallest int32 cannot overflow and both
  // signs round alike. With step 4, 5 becomes (5 + 2) / 4 * 4 = 4, and -6 becomes -8.
  const int64_t half = step / 2;
  const int64_t a = v < 0 ? -int64_t{v} : int64_t{v};
  const int64_t r = (a + half) / step * step;
  return static_cast<int32_t>(v < 0 ? -r : r);
}

std::optional<LossyGlyphs> find_lossy_glyphs(const Image3& planes, float d, ThreadPool* pool, WorkerScratch* scratch,
                                             bool with_residual) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  // The block count below also relies on this: it computes h - 17 unsigned, which would wrap for a
  // very low frame.
  if (w < kTile || h < kTile) return std::nullopt;
  for (size_t c = 1; c < 3; ++c) {
    TROVEX_CHECK(planes.plane(c).xsize() == w && planes.plane(c).ysize() == h,
                 "the glyph search reads three planes of one size");
  }
  const int32_t q = glyph_sample_step(d);
  const int32_t s = glyph_content_step(q);
  const double frame_area = static_cast<double>(w) * static_cast<double>(h);
  // f(i) for i in [0, n), on the pool when there is one: every step below
  // writes only its own part of the search's planes, so the pool's size
  // changes nothing.
  const auto each = [&](size_t n, auto&& f) {
    // Both a pool and a scratch are needed for parallel work; otherwise the steps run here in
    // order. The code after each call reads the results at once, so all n steps must be finished
    // when it returns.
    if (pool == nullptr || scratch == nullptr || pool->thread_count() < 2 || n < 2) {
      for (size_t i = 0; i < n; ++i) f(i);
      return;
    }
    parallel_for(*pool, pool->thread_count(), *scratch, n, pool->thread_count(),
                 [&](size_t i, WorkerScratch&) { f(i); });
  };

  // Sample gate: one 16 x 16 block per 64 x 64 area, a row of blocks per
  // step.
  {
    // Number of rows r with 64 * r + 16 < h, the same strict test the x loop uses. A height of 80
    // gives 1 row and 81 gives 2.
    const uint64_t block_rows = (h - 17) / 64 + 1;
    // One counter per block row, so parallel steps never add to a shared total.
    std::vector<uint64_t> differing(block_rows, 0), blocks(block_rows, 0);
    each(block_rows, [&](size_t r) {
      const uint64_t y0 = 64 * r;
      std::array<int32_t, 768> seg;
      std::array<uint64_t, 256> keys;
      for (uint64_t x0 = 0; x0 + 16 < w; x0 += 64) {
        xyb_segment_to_int(planes, x0, y0, 1, seg);
        for (size_t i = 0; i < 256; ++i) {
          keys[i] = glyph_pixel_key(round_to_multiple(seg[3 * i], q), round_to_multiple(seg[3 * i + 1], q),
                                    round_to_multiple(seg[3 * i + 2], q));
        }
        // The commonest colour of the block is taken as its background, and all other pixels count
        // as differing.
        const uint64_t mode = most_frequent_key(keys);
        differing[r] +=
            static_cast<uint64_t>(std::count_if(keys.begin(), keys.end(), [&](uint64_t k) { return k != mode; }));
        ++blocks[r];
      }
    });
    uint64_t all_differing = 0, all_blocks = 0;
    for (uint64_t r = 0; r < block_rows; ++r) all_differing += differing[r], all_blocks += blocks[r];
    // Above 60 % differing pixels the frame is treated as having no flat backgrounds, before any
    // full-size plane is allocated.
    if (static_cast<double>(all_differing) > 0.6 * static_cast<double>(all_blocks * 256)) return std::nullopt;
  }

  // Integer planes t0 = Y, t1 = X, t2 = B, rounded to multiples of q, and
  // their keys, a row of tiles per step.
  CandidatePlanes cp;
  cp.width = w;
  cp.height = h;
  // Sample planes too large to allocate mean no glyphs rather than an exception for the caller.
  try {
    for (auto& v : cp.samples) v.assign(w * h, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  // Every key and (below) every mask flag is written by its row of tiles:
  // neither buffer is zeroed first.
  std::vector<uint64_t, UnsetAllocator<uint64_t>> keys(w * h);
  // Rounded up, so a partial tile at the right or bottom edge counts: a width of 100 gives 4
  // tiles, the last one 4 pixels wide.
  const uint64_t tiles_x = (w + kTile - 1) / kTile, tiles_y = (h + kTile - 1) / kTile;
  std::vector<uint64_t> modes(tiles_x * tiles_y);
  each(tiles_y, [&](size_t ty) {
    const uint64_t y_end = std::min(h, ty * kTile + kTile);
    // The tile row as one contiguous run of samples, since planes are stored row by row. Bands of
    // different ty do not overlap.
    const uint64_t begin = ty * kTile * w, n = (y_end - ty * kTile) * w;
    const auto band = [&](size_t c) { return std::span<int32_t>(cp.samples[c].data() + begin, n); };
    quantize_xyb_planes({planes.plane(0).f32() + begin, n}, {planes.plane(1).f32() + begin, n},
                        {planes.plane(2).f32() + begin, n}, band(0), band(1), band(2), xyb_int_factors(1));
    for (uint64_t i = begin; i < begin + n; ++i) {
      // Adding Y back turns the third plane from B - Y into B. It has to come before the rounding
      // below, which would otherwise put an already rounded Y into the sum. Unsigned arithmetic
      // lets it wrap.
      cp.samples[2][i] = static_cast<int32_t>(static_cast<uint32_t>(cp.samples[2][i]) +
                                              static_cast<uint32_t>(cp.samples[0][i]));
      for (size_t c = 0; c < 3; ++c) cp.samples[c][i] = round_to_multiple(cp.samples[c][i], q);
    }
    for (uint64_t i = begin; i < begin + n; ++i) {
      keys[i] = glyph_pixel_key(cp.samples[0][i], cp.samples[1][i], cp.samples[2][i]);
    }
    // The row's tile backgrounds.
    std::vector<uint64_t> tile_keys;
    tile_keys.reserve(kTile * kTile);
    for (uint64_t tx = 0; tx < tiles_x; ++tx) {
      tile_keys.clear();
      for (uint64_t y = ty * kTile; y < y_end; ++y) {
        const uint64_t* row = keys.data() + y * w;
        tile_keys.insert(tile_keys.end(), row + tx * kTile, row + std::min(w, tx * kTile + kTile));
      }
      // The tile's background is its most frequent key, which the foreground pass reads from
      // neighbouring tile rows too. That is why this pass and the next cannot be merged into one.
      modes[ty * tiles_x + tx] = most_frequent_key(tile_keys);
    }
  });

  // The foreground: pixels that match none of the backgrounds of their own
  // and the surrounding tiles.
  std::vector<uint8_t, UnsetAllocator<uint8_t>> mask(w * h);
  std::vector<uint64_t> row_foreground(tiles_y, 0);
  each(tiles_y, [&](size_t ty) {
    for (uint64_t tx = 0; tx < tiles_x; ++tx) {
      // Holds the distinct backgrounds of up to 3 x 3 tiles, fewer at the frame's edges. Dropping
      // duplicates shortens the search done for every pixel: on a plain page n is 1.
      std::array<uint64_t, 9> near;
      size_t n = 0;
      for (uint64_t ny = ty == 0 ? 0 : ty - 1; ny <= std::min(tiles_y - 1, ty + 1); ++ny) {
        for (uint64_t nx = tx == 0 ? 0 : tx - 1; nx <= std::min(tiles_x - 1, tx + 1); ++nx) {
          const uint64_t m = modes[ny * tiles_x + nx];
          if (std::find(near.begin(), near.begin() + n, m) == near.begin() + n) near[n++] = m;
        }
      }
      uint64_t foreground = 0;
      for (uint64_t y = ty * kTile; y < std::min(h, ty * kTile + kTile); ++y) {
        for (uint64_t x = tx * kTile; x < std::min(w, tx * kTile + kTile); ++x) {
          // Looking at the surrounding tiles keeps a background that reaches into a tile where
          // another colour dominates from being taken for a shape.
          const bool fg = std::find(near.begin(), near.begin() + n, keys[y * w + x]) == near.begin() + n;
          mask[y * w + x] = fg ? 1 : 0;
          foreground += fg ? 1 : 0;
        }
      }
      row_foreground[ty] += foreground;
    }
  });
  uint64_t foreground = 0;
  for (uint64_t f : row_foreground) foreground += f;
  // With more than 60 % foreground there is no dominant background for glyphs to stand on.
  if (static_cast<double>(foreground) > 0.6 * frame_area) return std::nullopt;

  // Components, labelled from 1 in raster order of their first pixel; those
  // that may be glyphs (box, background and content) in that order.
  cp.labels.assign(w * h, 0);
  std::vector<PatchCandidate> shapes;
  {
    int32_t next_label = 1;
    // The pixels still to visit, as (x, y).
    std::vector<std::pair<uint64_t, uint64_t>> stack;
    for (uint64_t start = 0; start < w * h; ++start) {
      // Skips background and pixels already claimed by an earlier component; label 0 means
      // unclaimed.
      if (mask[start] == 0 || cp.labels[start] != 0) continue;
      const int32_t label = next_label++;
      uint64_t x0 = start % w, x1 = x0, y0 = start / w, y1 = y0, count = 0;
      bool touched = false, unique = true;
      // Whether the shape may still be a glyph: once its background is not
      // one colour or its box too large it is only labelled.
      bool open = true;
      uint64_t bg = 0;
      cp.labels[start] = label;
      stack.assign(1, {x0, y0});
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        ++count;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
        // The box may span 64 columns or rows: from x = 10, a pixel at 73 is still accepted and
        // one at 74 closes the shape.
        if (open && (x1 - x0 >= kMaxGlyph || y1 - y0 >= kMaxGlyph)) open = false;
        for (uint64_t ny = y == 0 ? 0 : y - 1; ny <= std::min(h - 1, y + 1); ++ny) {
          for (uint64_t nx = x == 0 ? 0 : x - 1; nx <= std::min(w - 1, x + 1); ++nx) {
            const uint64_t j = ny * w + nx;
            if (mask[j] == 0) {
              // A closed shape no longer cares about its background, but the fill goes on.
              // Stopping would leave unlabelled pixels that the outer scan would later take for a
              // new, smaller shape.
              if (!open) continue;
              // The first background pixel met sets the colour, and every other one touching the
              // shape, diagonals and enclosed holes included, must have the same key.
              if (!touched) {
                touched = true;
                bg = keys[j];
              } else if (keys[j] != bg) {
                unique = false;
                open = false;
              }
            } else if (cp.labels[j] == 0) {
              // Labelled when pushed, not when popped, so no pixel enters the stack twice and
              // `count` is exact.
              cp.labels[j] = label;
              stack.push_back({nx, ny});
            }
          }
        }
      }
      const uint64_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
      // Single pixels are dropped, as are shapes that touch no background and so have nothing to
      // be measured against.
      if (!open || !touched || !unique || count < 2 || bw > kMaxGlyph || bh > kMaxGlyph) continue;
      PatchCandidate k;
      k.x0 = x0;
      k.y0 = y0;
      k.width = bw;
      k.height = bh;
      k.label = label;
      // The offset comes from the background's key, so contents are differences from it, and the
      // same glyph on two background colours can match.
      for (size_t c = 0; c < 3; ++c) k.offset[c] = glyph_key_sample(bg, c);
      shapes.push_back(k);
    }
  }
  // Each shape's hash and contrast read only its own labelled pixels: a
  // share of the shapes per step. The candidates are the shapes of enough
  // contrast, in order.
  constexpr size_t kShapesPerStep = 256;
  // One byte per shape: the packed bits of a vector<bool> could not be written from several
  // threads at once.
  std::vector<uint8_t> contrasted(shapes.size(), 0);
  // The share count is rounded up: 600 shapes make 3 steps of 256, 256 and 88.
  each((shapes.size() + kShapesPerStep - 1) / kShapesPerStep, [&](size_t part) {
    for (size_t i = part * kShapesPerStep; i < std::min(shapes.size(), (part + 1) * kShapesPerStep); ++i) {
      PatchCandidate& k = shapes[i];
      // Starting from the size separates boxes whose contents would list the same values in a
      // different shape. The contents follow in the fixed order plane, row, column.
      uint64_t hash = (k.width << 32 | k.height) ^ 0x9e3779b97f4a7c15ull;
      int64_t contrast = 0;
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t y = 0; y < k.height; ++y) {
          for (uint64_t x = 0; x < k.width; ++x) {
            const int32_t v = candidate_content(cp, k, c, x, y);
            contrast = std::max<int64_t>(contrast, v < 0 ? -int64_t{v} : int64_t{v});
            hash = mix(hash, static_cast<uint32_t>(v));
          }
        }
      }
      k.hash = hash;
      // The strongest difference in any plane must reach two sample steps: with q = 4, 8 passes
      // and 4 does not, which drops shapes that rounding alone could produce.
      contrasted[i] = contrast >= 2 * int64_t{q} ? 1 : 0;
    }
  });
  std::vector<PatchCandidate> candidates;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (contrasted[i] != 0) candidates.push_back(shapes[i]);
  }
  if (candidates.size() < 4) return std::nullopt;

  // Groups of identical candidates, in the order they open.
  std::vector<CandidateGroup> groups;
  {
    std::unordered_map<uint64_t, std::vector<size_t>> buckets;
    // Candidates are visited in order, so a group's first member is its earliest and the groups do
    // not depend on the iteration order of the hash map, which is only looked up.
    for (uint64_t i = 0; i < candidates.size(); ++i) {
      std::vector<size_t>& bucket = buckets[candidates[i].hash];
      if (const std::optional<size_t> g = find_identical_candidate(groups, bucket, candidates, cp, i)) {
        groups[*g].push_back(i);
      } else {
        bucket.push_back(groups.size());
        groups.push_back(CandidateGroup{i});
      }
    }
  }
  // Above distance 1, glyphs seen once are dropped along with groups that save too little, unless
  // single glyphs cover half the frame or more; then everything stays. At distance 1 and below,
  // the threshold of 0 keeps every group.
  if (d > 1.0f) {
    if (static_cast<double>(singleton_candidate_area(groups, candidates)) < 0.5 * frame_area) {
      retain_repeated_groups(groups, candidates, 48);
    }
  } else {
    retain_groups_by_area(groups, candidates, 0);
  }
  if (groups.size() < 2) return std::nullopt;
  // Must precede the budget cut, which keeps a prefix of the list: this way the groups covering
  // least are the ones lost.
  sort_by_coverage(groups, candidates);
  uint64_t running = 0;
  // The count never exceeds the present size, so the resize only drops groups from the end.
  groups.resize(count_groups_within_budget(groups, candidates, running, kReferenceBudget));
  const CandidateTotals totals = candidate_group_totals(groups, candidates);
  if (static_cast<double>(totals.covered) < 0.005 * frame_area) return std::nullopt;

  // Shelf packing, tallest first.
  std::sort(groups.begin(), groups.end(), [&](const CandidateGroup& a, const CandidateGroup& b) {
    const PatchCandidate &ra = rep(a, candidates), &rb = rep(b, candidates);
    if (ra.height != rb.height) return ra.height > rb.height;
    const uint64_t ca = covered_of(a, candidates), cb = covered_of(b, candidates);
    if (ca != cb) return ca > cb;
    return ra.y0 != rb.y0 ? ra.y0 < rb.y0 : ra.x0 < rb.x0;
  });
  const uint64_t side = static_cast<uint64_t>(std::sqrt(static_cast<double>(totals.area)));
  // About one and a half times the side of a square of the same area: an area of 10000 gives 150
  // columns. It is at least the widest glyph, and since boxes are at most 64 wide, the limit of
  // 1024 never makes it narrower than one.
  const uint64_t ref_w = std::clamp<uint64_t>(std::max((3 * side) >> 1, totals.max_width), 16, 1024);
  std::vector<PatchPosition> places;
  uint64_t cx = 0, shelf_y = 0, shelf_h = 0;
  for (const CandidateGroup& g : groups) {
    const PatchCandidate& r = rep(g, candidates);
    // A glyph that does not fit opens a new shelf below the current one. The first glyph always
    // fits, so no empty shelf is made.
    if (cx + r.width > ref_w) {
      cx = 0;
      shelf_y += shelf_h;
      shelf_h = r.height;
    } else {
      shelf_h = std::max(shelf_h, r.height);
    }
    // places[k] belongs to groups[k]; the list must not be reordered after this.
    places.push_back({cx, shelf_y});
    cx += r.width;
  }
  const uint64_t ref_h = shelf_y + shelf_h;
  if (ref_h > kMaxReferenceRows) return std::nullopt;

  LossyGlyphs out;
  out.reference = image3_new(ref_w, ref_h);
  if (with_residual) out.residual = image3_clone(planes);
  // Inverse of the integer scales in the order Y, X, B: a content of 8 in Y is 8 / 512 = 0.015625
  // in the float plane.
  constexpr std::array<float, 3> kToFloat = {1.0f / 512.0f, 1.0f / 4096.0f, 1.0f / 256.0f};
  // The integer planes run Y, X, B but the float planes X, Y, B, so this maps the one index to the
  // other.
  constexpr std::array<size_t, 3> kFloatPlane = {1, 0, 2};  // Y, X, B
  for (size_t k = 0; k < groups.size(); ++k) {
    const CandidateGroup& g = groups[k];
    const PatchCandidate& r = rep(g, candidates);
    for (uint64_t y = 0; y < r.height; ++y) {
      for (uint64_t x = 0; x < r.width; ++x) {
        const int32_t dy = round_to_multiple(candidate_content(cp, r, 0, x, y), s);
        const int32_t dx = round_to_multiple(candidate_content(cp, r, 1, x, y), s);
        const int32_t db = round_to_multiple(candidate_content(cp, r, 2, x, y), s);
        out.reference.plane(0).row_i32(places[k].y + y)[places[k].x + x] = dy;
        out.reference.plane(1).row_i32(places[k].y + y)[places[k].x + x] = dx;
        // The reference stores B - Y, whereas the removal below works on B itself. Both start from
        // contents rounded to s, so B as the patch restores it equals what was taken out.
        out.reference.plane(2).row_i32(places[k].y + y)[places[k].x + x] = db - dy;
      }
    }
    PatchEntry e;
    for (uint64_t member : g) {
      const PatchCandidate& m = candidates[member];
      e.positions.push_back({m.x0, m.y0});
      if (!with_residual) continue;
      for (uint64_t y = 0; y < m.height; ++y) {
        for (uint64_t x = 0; x < m.width; ++x) {
          for (size_t c = 0; c < 3; ++c) {
            // The same rounding as for the reference. Members share the representative's content,
            // so each occurrence loses exactly what its patch adds; a different step here would
            // leave a visible error.
            const int32_t v = round_to_multiple(candidate_content(cp, m, c, x, y), s);
            if (v == 0) continue;
            // Only the rounded difference from the background is subtracted. What rounding left
            // out stays in the residual, for example a content of 2, which becomes 0 at step 6.
            out.residual.plane(kFloatPlane[c]).row_f32(m.y0 + y)[m.x0 + x] -= static_cast<float>(v) * kToFloat[c];
          }
        }
      }
    }
    // Members come in the order of their first pixel; this puts them in row, then column order of
    // their box corners.
    std::sort(e.positions.begin(), e.positions.end(), [](const PatchPosition& a, const PatchPosition& b) {
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    e.ref_x = places[k].x;
    e.ref_y = places[k].y;
    e.width = r.width;
    e.height = r.height;
    e.slot = LOSSY_GLYPH_SLOT;
    // The patch is added to the frame, as the subtraction above requires; replacing would lose the
    // background kept in the residual.
    e.blend = 1;
    push_patch_entry(out.entries, std::move(e));
  }
  return out;
}

bool code_glyph_reference(LossySettings& settings, SpeedTier tier, WorkerScratch& scratch, const Image3& reference,
                          const AlphaPlane* alpha, BitWriter& out, ThreadPool* pool) {
  const Image3& ref = reference;
  // The alpha is sized for the reference, not the frame, and is absent when the input has none.
  const std::optional<AlphaPlane> zero_alpha = alpha_plane_zeroed_like(alpha, ref.xsize() * ref.ysize());
  // The encoder reports failure as true, so its result is inverted. The planes are passed in the
  // order find_lossy_glyphs filled them: Y, X, B - Y.
  return !encode_ycocg_planes_modular(ref.plane(0).i32_span(), ref.plane(1).i32_span(), ref.plane(2).i32_span(),
                                      ref.xsize(), ref.ysize(), zero_alpha ? &*zero_alpha : nullptr, tier, settings,
                                      scratch, LOSSY_GLYPH_SLOT, out, pool);
}

}  // namespace trovex
