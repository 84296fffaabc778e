/*
 * Finds tiles of 16 x 16 and then 8 x 8 samples that repeat across a three-plane float picture,
 * and turns them into a reference image, patch entries pointing into it, and the picture with
 * those tiles cut out. build_tile_patches drives it: the search at 16 yields a picture without its
 * tiles, the search at 8 runs on that, and the dictionaries are packed from the untouched frame.
 * In a group the first position is the representative whose samples are stored, so later sorting
 * must leave it in front. Parallel tasks write to slots of their own and the merging steps run
 * serially, which keeps the result independent of the thread count.
 */
#include "patches/tiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "check.h"

namespace trovex {

namespace {

constexpr uint64_t kHashSeed = 0x9e3779b97f4a7c15ull;
// A seed of its own keeps the two kinds of key apart: the same six cell numbers hashed from
// different seeds never give the same value, because mix is reversible in h.
constexpr uint64_t kRoundSeed = kHashSeed ^ 0x3f000000ull;
constexpr size_t kMinGroup = 5;
constexpr size_t kMaxGroups = 16384;
// Bounds how many groups are compared per key, so a crowded key cannot make the approximate search
// quadratic.
constexpr size_t kKeyVectorLimit = 24;
constexpr float kMinActivity = 0.017f;
// Frames of at least this many tiles make the keys of their uncovered tiles
// on the pool (a row of tiles per task) before the approximate search.
constexpr uint64_t kPooledKeyTiles = 256;

// One step of a hash chain. The odd multiplier and the shifted xor can both be undone, so for a
// fixed v different h stay different, and the result depends on the order of the words.
uint64_t mix(uint64_t h, uint64_t v) {
  const uint64_t u = (h ^ v) * 0xff51afd7ed558ccdull;
  return u ^ (u >> 29);
}

// A float's position in the IEEE total order, as a signed integer.
int32_t total_order_key(float f) {
  int32_t i;
  std::memcpy(&i, &f, 4);
  // Negative floats have their lower 31 bits flipped so that larger magnitudes sort lower. -0.0
  // becomes -1, just below +0.0 at 0, and NaNs get a fixed place as well, so comparing keys is
  // consistent for any input.
  return i ^ ((i >> 31) & 0x7fffffff);
}

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast. The upper limit is 2^63, which is itself already too large; -2^63 still
// fits.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void check_tile(const Image3& image, uint64_t x, uint64_t y, uint64_t n) {
  TROVEX_CHECK(x + n <= image.xsize() && y + n <= image.ysize(), "a tile lies inside the planes");
}

// Sorts groups largest first, ties by the first position's x, then y.
void sort_groups_by_size(std::vector<TileGroup>& groups) {
  std::sort(groups.begin(), groups.end(), [](const TileGroup& a, const TileGroup& b) {
    // Groups must not be empty. A tile belongs to at most one group, so first positions differ and
    // the order is fully determined even though std::sort is not stable.
    if (a.size() != b.size()) return a.size() > b.size();
    if (a.front().x != b.front().x) return a.front().x < b.front().x;
    return a.front().y < b.front().y;
  });
}

bool position_less(const PatchPosition& a, const PatchPosition& b) {
  return a.y != b.y ? a.y < b.y : a.x < b.x;
}

bool uniform_tile(const Image3& image, uint64_t x, uint64_t y, uint64_t t) {
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    const uint32_t first = bits_of(p.row_f32(y)[x]);
    for (uint64_t r = 0; r < t; ++r) {
      const float* row = p.row_f32(y + r) + x;
      for (uint64_t i = 0; i < t; ++i) {
        if (bits_of(row[i]) != first) return false;
      }
    }
  }
  return true;
}

// Two uniform tiles need one comparison per plane instead of t * t. Equality is that of floats:
// -0.0 equals +0.0, and a tile containing NaN equals nothing, itself included.
bool tiles_equal_as_floats(const Image3& image, uint64_t t, const PatchPosition& a, bool a_uniform,
                           const PatchPosition& b, bool b_uniform) {
  if (a_uniform && b_uniform) {
    for (size_t c = 0; c < 3; ++c) {
      if (!(image.plane(c).row_f32(a.y)[a.x] == image.plane(c).row_f32(b.y)[b.x])) return false;
    }
    return true;
  }
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    for (uint64_t r = 0; r < t; ++r) {
      const float* ra = p.row_f32(a.y + r) + a.x;
      const float* rb = p.row_f32(b.y + r) + b.x;
      for (uint64_t i = 0; i < t; ++i) {
        if (!(ra[i] == rb[i])) return false;
      }
    }
  }
  return true;
}

struct TileHashRow {
  std::vector<uint64_t> hashes;
  std::vector<uint8_t> uniform;
};

struct Bucket {
  std::vector<uint64_t> tiles;  // tile indices, ascending
};

// The feature test of a group's features against a tile's key.
bool features_close(const std::array<float, 6>& g, const std::array<float, 6>& k) {
  // The features are means divided by 16 tolerances, so 0.12625 is 2.02 tolerances and 0.063125 is
  // 1.01. tiles_within_tolerance limits the root mean square difference to one tolerance, which
  // lets a whole tile's mean differ by at most one and a quarter's mean by at most two. The test
  // is thus a cheap filter that, with 1% to spare for rounding, turns away no pair the full
  // comparison would accept. The negated form rejects NaN.
  for (size_t i = 0; i < 4; ++i) {
    if (!(std::fabs(g[i] - k[i]) <= 0.12625f)) return false;
  }
  for (size_t i = 4; i < 6; ++i) {
    if (!(std::fabs(g[i] - k[i]) <= 0.063125f)) return false;
  }
  return true;
}

// The key is filled in only when `active` is set.
struct KeyedTile {
  bool active = false;
  TileKey key;
};

}  // namespace

// Chains the raw bits of plane 0, then 1, then 2, row by row, two samples to a word with the left
// one in the low half. An 8 x 8 tile gives 3 * 8 * 4 = 96 words. With an odd n the last column
// would not be hashed; the callers here use 8 and 16. Equal hashes do not prove equal tiles, so
// users of the hash compare the samples afterwards.
uint64_t tile_hash(const Image3& image, uint64_t x, uint64_t y, uint64_t n) {
  uint64_t h = kHashSeed;
  if (n == 0) return h;
  check_tile(image, x, y, n);
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    for (uint64_t r = y; r < y + n; ++r) {
      const float* s = p.row_f32(r) + x;
      for (uint64_t i = 0; i + 1 < n; i += 2) {
        const uint64_t word = uint64_t(bits_of(s[i])) | uint64_t(bits_of(s[i + 1])) << 32;
        h = mix(h, word);
      }
    }
  }
  return h;
}

// Four tiles' chains run side by side: each chain mixes the same words in
// the same order as tile_hash, and the four no longer wait on one another's
// multiplies.
void tile_hashes_along_row(const Image3& image, uint64_t y, uint64_t n, uint64_t count, uint64_t* out) {
  constexpr uint64_t LANES = 4;
  uint64_t first = 0;
  for (; first + LANES <= count; first += LANES) {
    // Checking the rightmost of the four tiles covers the other three, which lie to its left in
    // the same rows.
    check_tile(image, (first + LANES - 1) * n, y, n);
    uint64_t h[LANES] = {kHashSeed, kHashSeed, kHashSeed, kHashSeed};
    for (size_t c = 0; c < 3; ++c) {
      const ImagePlane& p = image.plane(c);
      for (uint64_t r = y; r < y + n; ++r) {
        const float* s = p.row_f32(r) + first * n;
        for (uint64_t i = 0; i + 1 < n; i += 2) {
          for (uint64_t k = 0; k < LANES; ++k) {
            const float* at = s + k * n + i;
            h[k] = mix(h[k], uint64_t(bits_of(at[0])) | uint64_t(bits_of(at[1])) << 32);
          }
        }
      }
    }
    for (uint64_t k = 0; k < LANES; ++k) out[first + k] = h[k];
  }
  // The tiles left over when count is not a multiple of four: with count = 10 the lanes take tiles
  // 0 to 7 and this loop takes 8 and 9.
  for (; first < count; ++first) out[first] = tile_hash(image, first * n, y, n);
}

// Adds up the mean absolute deviation of each plane from its own mean, without dividing by the
// number of planes. A constant tile scores about zero, and tiles below kMinActivity are not worth
// a patch.
float tile_activity(const Image3& image, uint64_t x, uint64_t y, uint64_t n) {
  check_tile(image, x, y, n);
  const float area = static_cast<float>(n * n);
  float total = 0.0f;
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    float sum = 0.0f;
    for (uint64_t r = 0; r < n; ++r) {
      const float* row = p.row_f32(y + r) + x;
      // Samples are summed per row and then per tile; adding floats in another order can round
      // differently and tip a tile across the threshold.
      float row_sum = 0.0f;
      for (uint64_t i = 0; i < n; ++i) row_sum += row[i];
      sum += row_sum;
    }
    const float mean = sum / area;
    float dev = 0.0f;
    for (uint64_t r = 0; r < n; ++r) {
      const float* row = p.row_f32(y + r) + x;
      for (uint64_t i = 0; i < n; ++i) dev += std::fabs(row[i] - mean);
    }
    total += dev;
  }
  return total / area;
}

// Tells how far a single sample may stray when tiles are matched to this one. It counts horizontal
// neighbours in plane 1 that are nearly equal: with t = 16 there are 16 * 15 = 240 pairs, and 133
// or more flat ones give the strict factor 1. Busier tiles get 4, as small errors are harder to
// see in them.
float tile_flatness_scale(const Image3& image, uint64_t x, uint64_t y, uint64_t t) {
  check_tile(image, x, y, t);
  const ImagePlane& p = image.plane(1);
  uint64_t flat = 0;
  for (uint64_t r = 0; r < t; ++r) {
    const float* row = p.row_f32(y + r) + x;
    for (uint64_t i = 0; i + 1 < t; ++i) {
      if (std::fabs(row[i + 1] - row[i]) <= 0.00175f) ++flat;
    }
  }
  return static_cast<double>(flat) > 0.55 * static_cast<double>(t * (t - 1)) ? 1.0f : 4.0f;
}

std::array<float, 3> tile_tolerances(float s) { return {s * 0.0005f, s * 0.0035f, s * 0.006f}; }

// Describes a tile by the plane 1 means of its four quarters and the whole-tile means of planes 0
// and 2, measured in cells 16 tolerances wide. The tolerances must be above zero because they are
// divisors.
TileKey tile_approx_key(const Image3& image, uint64_t x, uint64_t y, uint64_t t,
                        const std::array<float, 3>& tolerance) {
  check_tile(image, x, y, t);
  const uint64_t half = t / 2;
  const float e = 1.0f / (16.0f * tolerance[1]);
  auto mean = [&](size_t c, uint64_t x0, uint64_t y0, uint64_t n) {
    const ImagePlane& p = image.plane(c);
    double sum = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
      const float* row = p.row_f32(y0 + r) + x0;
      for (uint64_t i = 0; i < n; ++i) sum += row[i];
    }
    return static_cast<float>(sum / static_cast<double>(n * n));
  };
  TileKey k;
  k.features[0] = mean(1, x, y, half) * e;
  k.features[1] = mean(1, x + half, y, half) * e;
  k.features[2] = mean(1, x, y + half, half) * e;
  k.features[3] = mean(1, x + half, y + half, half) * e;
  k.features[4] = mean(0, x, y, t) / (16.0f * tolerance[0]);
  k.features[5] = mean(2, x, y, t) / (16.0f * tolerance[2]);
  uint64_t hf = kHashSeed, hr = kRoundSeed;
  // The same features are hashed on two grids half a cell apart, so that close tiles split by a
  // cell border on one grid can still meet on the other. Values 8.98 and 9.02 have floors 8 and 9,
  // but both round to 9. All six cells must agree on one grid for the keys to match.
  for (float f : k.features) {
    hf = mix(hf, static_cast<uint64_t>(saturating_i64(std::floor(static_cast<double>(f)))));
    hr = mix(hr, static_cast<uint64_t>(saturating_i64(std::floor(static_cast<double>(f) + 0.5))));
  }
  k.key_floor = hf;
  k.key_round = hr;
  return k;
}

bool tiles_within_tolerance(const Image3& image, uint64_t t, const std::array<float, 3>& tolerance, uint64_t x1,
                            uint64_t y1, uint64_t x2, uint64_t y2, float scale) {
  check_tile(image, x1, y1, t);
  check_tile(image, x2, y2, t);
  // Eight scattered samples per plane are tried first, plane 1 leading, to reject most mismatches
  // early. For t = 16 they lie in rows 0, 2, 4 and so on, at columns 8, 13, 2, 7, 12, 1, 6, 11.
  // The bound is that of the full pass below, so the probes save time without changing the answer.
  for (size_t c : {size_t{1}, size_t{0}, size_t{2}}) {
    const ImagePlane& p = image.plane(c);
    const float bound = scale * tolerance[c];
    for (uint64_t k = 0; k < 8; ++k) {
      const uint64_t r = k * t / 8, col = (t / 2 + 5 * k) % t;
      const float d = p.row_f32(y1 + r)[x1 + col] - p.row_f32(y2 + r)[x2 + col];
      if (!(std::fabs(d) <= bound)) return false;
    }
  }
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = image.plane(c);
    const float bound = scale * tolerance[c];
    // The budget for the squared differences leaves `scale` out. With scale 4, single samples may
    // be off by 4 tolerances, but each such sample uses 16 of the 256 units a 16 x 16 tile has, so
    // at most 16 of them fit.
    const float sum_bound = tolerance[c] * tolerance[c] * static_cast<float>(t * t);
    float sum = 0.0f;
    for (uint64_t r = 0; r < t; ++r) {
      const float* a = p.row_f32(y1 + r) + x1;
      const float* b = p.row_f32(y2 + r) + x2;
      for (uint64_t i = 0; i < t; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
        if (!(std::fabs(d) <= bound) || !(sum <= sum_bound)) return false;
      }
    }
  }
  return true;
}

// Returns groups of at least five matching tiles on the t x t grid, largest first, or none. Tiles
// are bucketed by hash and split into exactly equal groups; with s above zero, close groups are
// then merged and the remaining tiles matched within tolerance. Flat groups are dropped at the
// end.
std::optional<std::vector<TileGroup>> detect_repeated_patches(const Image3& image, uint64_t t, ThreadPool& pool,
                                                              size_t workers, WorkerScratch& scratch, float s) {
  TROVEX_CHECK(t == 16 || t == 8, "tiles are 16 or 8 samples wide");
  const uint64_t w = image.xsize(), h = image.ysize();
  if (w < t || h < t) return std::nullopt;
  for (size_t c = 1; c < 3; ++c) {
    TROVEX_CHECK(image.plane(c).xsize() == w && image.plane(c).ysize() == h,
                 "the tile search reads three planes of one size");
  }
  // Partial tiles at the right and bottom edges are left out: a 100 x 50 picture has 6 x 3 tiles
  // of 16.
  const uint64_t tiles_x = w / t, tiles_y = h / t;

  // Hashes and uniform flags, one task per tile row.
  std::vector<TileHashRow> rows(tiles_y);
  parallel_for(pool, workers, scratch, tiles_y, workers, [&](size_t r, WorkerScratch&) {
    TileHashRow out;
    out.hashes.resize(tiles_x);
    out.uniform.resize(tiles_x);
    for (uint64_t c = 0; c < tiles_x; ++c) out.uniform[c] = uniform_tile(image, c * t, r * t, t) ? 1 : 0;
    tile_hashes_along_row(image, r * t, t, tiles_x, out.hashes.data());
    rows[r] = std::move(out);
  });
  auto uniform_at = [&](const PatchPosition& p) { return rows[p.y / t].uniform[p.x / t] != 0; };
  // Tile indices run in raster order: with 6 tiles per row and t = 16, index 8 is column 2 of row
  // 1, at (32, 16).
  auto position_of = [&](uint64_t index) { return PatchPosition{t * (index % tiles_x), t * (index / tiles_x)}; };

  // Buckets: runs of at least five equal hashes, tiles in raster order.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(tiles_x * tiles_y);
  for (uint64_t r = 0; r < tiles_y; ++r) {
    for (uint64_t c = 0; c < tiles_x; ++c) pairs.emplace_back(rows[r].hashes[c], r * tiles_x + c);
  }
  // Sorting by hash and then by index brings equal hashes together and keeps each run in raster
  // order, so the earliest tile becomes the first of its group.
  std::sort(pairs.begin(), pairs.end());
  std::vector<Bucket> buckets;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    if (j - i >= kMinGroup) {
      Bucket b;
      for (size_t k = i; k < j; ++k) b.tiles.push_back(pairs[k].second);
      buckets.push_back(std::move(b));
    }
    i = j;
  }

  // Exact groups, one task per bucket.
  std::vector<std::vector<TileGroup>> split(buckets.size());
  parallel_for(pool, workers, scratch, buckets.size(), workers, [&](size_t bi, WorkerScratch&) {
    std::vector<TileGroup> groups;
    for (uint64_t index : buckets[bi].tiles) {
      const PatchPosition p = position_of(index);
      const bool pu = uniform_at(p);
      // Tiles sharing a hash may still differ, so each is compared with the first tile of every
      // group the bucket has so far.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const TileGroup& g) {
        return tiles_equal_as_floats(image, t, g.front(), uniform_at(g.front()), p, pu);
      });
      if (it == groups.end()) {
        groups.push_back(TileGroup{p});
      } else {
        it->push_back(p);
      }
    }
    std::erase_if(groups, [](const TileGroup& g) { return g.size() < kMinGroup; });
    split[bi] = std::move(groups);
  });
  std::vector<TileGroup> groups;
  for (std::vector<TileGroup>& b : split) {
    for (TileGroup& g : b) groups.push_back(std::move(g));
  }

  if (s > 0.0f) {
    // Larger groups enter the table first, so when two groups merge, the representative of the
    // larger one is kept.
    sort_groups_by_size(groups);
    const std::array<float, 3> tolerance = tile_tolerances(s);
    std::vector<uint8_t> covered(tiles_x * tiles_y, 0);
    for (const TileGroup& g : groups) {
      for (const PatchPosition& p : g) covered[(p.y / t) * tiles_x + p.x / t] = 1;
    }

    // table, scales and features are parallel and share one index, which is also what the
    // candidate lists store. add_group must therefore extend the three together.
    std::vector<TileGroup> table;
    std::vector<float> scales;
    std::vector<std::array<float, 6>> features;
    std::unordered_map<uint64_t, std::vector<uint32_t>> candidates;
    auto search = [&](const TileKey& k, const PatchPosition& p) -> std::optional<size_t> {
      // The floor key is tried before the round key, and the first group that passes is taken, not
      // the closest one. The order of the lists thus decides the result.
      for (uint64_t key : {k.key_floor, k.key_round}) {
        auto it = candidates.find(key);
        if (it == candidates.end()) continue;
        const std::vector<uint32_t>& v = it->second;
        for (size_t i = 0; i < v.size() && i < kKeyVectorLimit; ++i) {
          const uint32_t g = v[i];
          if (features_close(features[g], k.features) &&
              tiles_within_tolerance(image, t, tolerance, table[g].front().x, table[g].front().y, p.x, p.y,
                                     scales[g])) {
            return g;
          }
        }
      }
      return std::nullopt;
    };
    auto add_group = [&](TileGroup g, const TileKey& k) {
      scales.push_back(tile_flatness_scale(image, g.front().x, g.front().y, t));
      features.push_back(k.features);
      table.push_back(std::move(g));
    };

    for (TileGroup& g : groups) {
      const TileKey k = tile_approx_key(image, g.front().x, g.front().y, t, tolerance);
      if (const std::optional<size_t> m = search(k, g.front())) {
        table[*m].insert(table[*m].end(), g.begin(), g.end());
        continue;
      }
      const uint32_t index = static_cast<uint32_t>(table.size());
      // The index is registered before the group exists in the table; this holds because add_group
      // appends it at that very index before the next search.
      candidates[k.key_floor].push_back(index);
      candidates[k.key_round].push_back(index);
      add_group(std::move(g), k);
    }
    // Entries below this index began as exact groups and already have five tiles; later ones start
    // with a single tile and have to earn their place.
    const size_t n_exact = table.size();

    // The activity test and keys of the uncovered tiles, on the pool for
    // large frames; the values are the same either way.
    auto keyed = [&](uint64_t index) {
      KeyedTile out;
      const PatchPosition p = position_of(index);
      if (covered[index] != 0 || tile_activity(image, p.x, p.y, t) < kMinActivity) return out;
      out.active = true;
      out.key = tile_approx_key(image, p.x, p.y, t, tolerance);
      return out;
    };
    std::vector<KeyedTile> precomputed;
    const bool on_pool = workers >= 2 && tiles_x * tiles_y >= kPooledKeyTiles;
    // Only the keys are made in parallel. The matching below stays serial because each tile may
    // join a group that an earlier tile started.
    if (on_pool) {
      precomputed.resize(tiles_x * tiles_y);
      parallel_for(pool, workers, scratch, tiles_y, workers, [&](size_t r, WorkerScratch&) {
        for (uint64_t c = 0; c < tiles_x; ++c) precomputed[r * tiles_x + c] = keyed(r * tiles_x + c);
      });
    }
    for (uint64_t index = 0; index < tiles_x * tiles_y; ++index) {
      if (covered[index] != 0) continue;
      const KeyedTile kt = on_pool ? precomputed[index] : keyed(index);
      if (!kt.active) continue;
      const PatchPosition p = position_of(index);
      if (const std::optional<size_t> m = search(kt.key, p)) {
        table[*m].push_back(p);
        continue;
      }
      const uint32_t new_index = static_cast<uint32_t>(table.size());
      // A tile whose two lists are both full could not be found by later tiles, so no group is
      // started for it. Once its index is in a list the group must be added, or the list would
      // point past the table.
      bool taken = false;
      for (uint64_t key : {kt.key.key_floor, kt.key.key_round}) {
        std::vector<uint32_t>& v = candidates[key];
        if (v.size() < kKeyVectorLimit) {
          v.push_back(new_index);
          taken = true;
        }
      }
      if (taken) add_group(TileGroup{p}, kt.key);
    }
    groups.clear();
    for (size_t i = 0; i < table.size(); ++i) {
      if (i < n_exact || table[i].size() >= kMinGroup) groups.push_back(std::move(table[i]));
    }
  }

  // The representative's activity decides for the whole group. This also removes exact groups of
  // flat tiles, such as an even background, which the hash stage lets through.
  std::erase_if(groups, [&](const TileGroup& g) {
    return tile_activity(image, g.front().x, g.front().y, t) < kMinActivity;
  });
  if (groups.size() >= 2) sort_groups_by_size(groups);
  // The groups are sorted by size at this point, so the cut drops the smallest ones.
  if (groups.size() > kMaxGroups) groups.resize(kMaxGroups);
  for (TileGroup& g : groups) {
    // Sorting starts after the representative, which has to stay in front even when merging
    // brought in tiles that precede it in raster order.
    if (g.size() > 2) std::sort(g.begin() + 1, g.end(), position_less);
  }
  if (groups.empty()) return std::nullopt;
  return groups;
}

// Copies into a new image just the samples outside the 16 x 16 repeated tiles; the tiles
// themselves stay as image3_new made them.
std::optional<RepeatedTiles> build_patch_grid(const Image3& image, ThreadPool& pool, size_t workers,
                                              WorkerScratch& scratch, float s) {
  constexpr uint64_t t = 16;
  std::optional<std::vector<TileGroup>> groups = detect_repeated_patches(image, t, pool, workers, scratch, s);
  if (!groups) return std::nullopt;
  const uint64_t w = image.xsize(), h = image.ysize();
  const uint64_t cells_x = w / t, cells_y = h / t;
  std::vector<uint8_t> marked(cells_x * cells_y, 0);
  for (const TileGroup& g : *groups) {
    for (const PatchPosition& p : g) marked[(p.y / t) * cells_x + p.x / t] = 1;
  }
  // Free runs [start, end) of columns of each cell row.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> runs((h + t - 1) / t);
  for (uint64_t r = 0; r < runs.size(); ++r) {
    // The partial row of cells below the last full one holds no tiles and is copied whole.
    if (r >= cells_y) {
      runs[r].emplace_back(0, w);
      continue;
    }
    // With w = 100 and cells 1 and 2 marked, the runs are [0, 16) and [48, 100). The last run also
    // takes in the partial column at the right edge.
    uint64_t a = 0;
    for (uint64_t c = 0; c < cells_x; ++c) {
      if (marked[r * cells_x + c] == 0) continue;
      if (a < t * c) runs[r].emplace_back(a, t * c);
      a = t * c + t;
    }
    if (a < w) runs[r].emplace_back(a, w);
  }
  RepeatedTiles out;
  out.image = image3_new(w, h);
  const uint64_t bands = std::min<uint64_t>(h, 4 * std::max<size_t>(workers, 1));
  const uint64_t per_band = (h + bands - 1) / bands;
  // Counted again because rounding per_band up can leave fewer bands: 20 rows and 4 workers give
  // 16 bands at first, then 2 rows per band and 10 bands.
  const uint64_t band_count = (h + per_band - 1) / per_band;
  parallel_for(pool, workers, scratch, band_count, workers, [&](size_t b, WorkerScratch&) {
    for (uint64_t y = b * per_band; y < std::min(h, (b + 1) * per_band); ++y) {
      for (size_t c = 0; c < 3; ++c) {
        const float* src = image.plane(c).row_f32(y);
        float* dst = out.image.plane(c).row_f32(y);
        for (const auto& [a, e] : runs[y / t]) std::memcpy(dst + a, src + a, (e - a) * sizeof(float));
      }
    }
  });
  out.groups = std::move(*groups);
  return out;
}

// Packs one tile per group into a reference image at most 256 samples wide and makes one entry per
// group. With three or more groups, the tiles are laid out as a greedy chain from group 0, each
// followed by an unplaced one of similar mean colour, so that neighbours in the reference resemble
// one another.
PatchReference build_tile_patch_dictionary(const Image3& image, std::vector<TileGroup> groups, uint64_t t,
                                           uint32_t slot) {
  TROVEX_CHECK(!groups.empty(), "a tile dictionary has at least one group");
  TROVEX_CHECK(t == 16 || t == 8, "tiles are 16 or 8 samples wide");
  const size_t n = groups.size();
  std::vector<size_t> order;
  order.reserve(n);
  if (n <= 2) {
    for (size_t i = 0; i < n; ++i) order.push_back(i);
  } else {
    std::vector<std::array<float, 3>> means(n);
    for (size_t g = 0; g < n; ++g) {
      TROVEX_CHECK(!groups[g].empty(), "a tile group has a representative");
      const PatchPosition& p = groups[g].front();
      check_tile(image, p.x, p.y, t);
      for (size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (uint64_t r = 0; r < t; ++r) {
          const float* row = image.plane(c).row_f32(p.y + r) + p.x;
          for (uint64_t i = 0; i < t; ++i) sum += row[i];
        }
        means[g][c] = sum / static_cast<float>(t * t);
      }
    }
    auto distance = [&](size_t a, size_t b) {
      // Plane 0 is weighted by 8 to make up for its smaller range of values.
      const float dx = 8.0f * (means[a][0] - means[b][0]);
      const float dy = means[a][1] - means[b][1];
      const float db = means[a][2] - means[b][2];
      return total_order_key((dx * dx + dy * dy) + db * db);
    };
    order.push_back(0);
    if (n <= 256) {
      std::vector<size_t> remaining;
      for (size_t i = 1; i < n; ++i) remaining.push_back(i);
      while (!remaining.empty()) {
        size_t best = 0;
        int32_t best_d = distance(order.back(), remaining[0]);
        for (size_t i = 1; i < remaining.size(); ++i) {
          const int32_t d = distance(order.back(), remaining[i]);
          if (d < best_d) {
            best_d = d;
            best = i;
          }
        }
        order.push_back(remaining[best]);
        // Removal by swapping reorders the remaining groups, and among equal distances the earlier
        // one wins. An order-preserving erase could therefore change the layout.
        remaining[best] = remaining.back();
        remaining.pop_back();
      }
    } else {
      std::array<float, 3> lo = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::infinity()};
      std::array<float, 3> hi = {-lo[0], -lo[1], -lo[2]};
      std::vector<std::array<float, 3>> f(n);
      for (size_t g = 0; g < n; ++g) {
        f[g] = {8.0f * means[g][0], means[g][1], means[g][2]};
        for (size_t c = 0; c < 3; ++c) {
          lo[c] = std::min(lo[c], f[g][c]);
          hi[c] = std::max(hi[c], f[g][c]);
        }
      }
      // One range serves all three axes, so distances keep their proportions. The floor avoids a
      // division by zero when all means are equal.
      float range = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
      if (!(range > 1e-20f)) range = 1e-20f;
      std::vector<std::pair<uint32_t, size_t>> keyed(n);
      for (size_t g = 0; g < n; ++g) {
        uint32_t key = 0;
        for (size_t c = 0; c < 3; ++c) {
          const float v = (f[g][c] - lo[c]) / range * 1023.0f;
          const uint32_t q = (v > 0.0f) ? static_cast<uint32_t>(std::min(std::trunc(v), 1023.0f)) : 0;
          // Interleaves three 10-bit values into a 30-bit Morton key, bit b of component c going
          // to position 3 * b + c. The values (3, 1, 0) set bits 0, 3 and 1, giving 11. Groups
          // with similar means tend to end up close together.
          for (uint32_t bit = 0; bit < 10; ++bit) key |= ((q >> bit) & 1u) << (3 * bit + c);
        }
        keyed[g] = {key, g};
      }
      std::sort(keyed.begin(), keyed.end());
      // A doubly linked list over the Morton order; SIZE_MAX ends it.
      constexpr size_t kNone = std::numeric_limits<size_t>::max();
      std::vector<size_t> at(n), prev(n), next(n);
      for (size_t i = 0; i < n; ++i) {
        at[keyed[i].second] = i;
        prev[i] = i == 0 ? kNone : i - 1;
        next[i] = i + 1 == n ? kNone : i + 1;
      }
      // The removed node keeps its own links. The search below starts from them, and they are
      // still valid because nothing else is unlinked in between.
      auto unlink = [&](size_t node) {
        if (prev[node] != kNone) next[prev[node]] = next[node];
        if (next[node] != kNone) prev[next[node]] = prev[node];
      };
      size_t current = at[0];
      unlink(current);
      while (order.size() < n) {
        size_t best = kNone;
        int32_t best_d = 0;
        auto consider = [&](size_t node) {
          const size_t g = keyed[node].second;
          const int32_t d = distance(order.back(), g);
          if (best == kNone || d < best_d || (d == best_d && g < keyed[best].second)) {
            best = node;
            best_d = d;
          }
        };
        size_t p = prev[current], q = next[current];
        // Looks at up to 32 unplaced nodes on each side, so a step costs at most 64 distances
        // however many groups there are. Equal distances go to the lower group number.
        for (int k = 0; k < 32 && (p != kNone || q != kNone); ++k) {
          if (p != kNone) {
            consider(p);
            p = prev[p];
          }
          if (q != kNone) {
            consider(q);
            q = next[q];
          }
        }
        TROVEX_CHECK(best != kNone, "an unplaced tile group is in reach");
        order.push_back(keyed[best].second);
        unlink(best);
        current = best;
      }
    }
  }

  // With 20 tiles of 16 there are 16 columns and 2 rows, so the reference is 256 x 32 and tile 17
  // sits at (16, 16).
  const uint64_t cols = n >= 3 ? std::min<uint64_t>(256 / t, n) : n;
  const uint64_t rows = (n + cols - 1) / cols;
  PatchReference out;
  out.reference = image3_new(cols * t, rows * t);
  for (size_t k = 0; k < n; ++k) {
    TileGroup& g = groups[order[k]];
    TROVEX_CHECK(!g.empty(), "a tile group has a representative");
    const uint64_t rx = t * (k % cols), ry = t * (k / cols);
    const PatchPosition& p = g.front();
    check_tile(image, p.x, p.y, t);
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t r = 0; r < t; ++r) {
        std::memcpy(out.reference.plane(c).row_f32(ry + r) + rx, image.plane(c).row_f32(p.y + r) + p.x,
                    t * sizeof(float));
      }
    }
    PatchEntry e;
    // Takes the positions out of the group, so the samples have to be copied first; `p` refers
    // into the same list and must not be used afterwards.
    e.positions = std::move(g);
    e.ref_x = rx;
    e.ref_y = ry;
    e.width = t;
    e.height = t;
    e.slot = slot;
    push_patch_entry(out.entries, std::move(e));
  }
  return out;
}

void clear_tiles8(Image3& image, const std::vector<TileGroup>& groups) {
  for (const TileGroup& g : groups) {
    for (const PatchPosition& p : g) {
      check_tile(image, p.x, p.y, 8);
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t r = 0; r < 8; ++r) std::memset(image.plane(c).row_f32(p.y + r) + p.x, 0, 8 * sizeof(float));
      }
    }
  }
}

// Reuses what the reference already holds: an 8 x 8 tile equal to a quarter of a stored 16 x 16
// tile gets an entry pointing at that quarter and needs no space of its own. `image` must be the
// picture the 16 x 16 tiles were taken from, as the quarters are read at their first positions.
// Groups without a match are handed back in `remaining`.
Tile8Matches build_tile8_patch_dictionary(const Image3& image, const std::vector<PatchEntry>& entries,
                                          std::vector<TileGroup> groups) {
  struct Quarter {
    uint64_t dx, dy, x, y;
    size_t entry;
  };
  std::unordered_map<uint64_t, std::vector<Quarter>> quarters;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PatchEntry& e = entries[i];
    if (e.blend != 0 || e.width != 16 || e.height != 16 || e.positions.empty()) continue;
    const PatchPosition& p = e.positions.front();
    for (const auto& [dx, dy] : {std::pair<uint64_t, uint64_t>{0, 0}, {8, 0}, {0, 8}, {8, 8}}) {
      quarters[tile_hash(image, p.x + dx, p.y + dy, 8)].push_back(Quarter{dx, dy, p.x + dx, p.y + dy, i});
    }
  }
  auto same = [&](uint64_t x1, uint64_t y1, uint64_t x2, uint64_t y2) {
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t r = 0; r < 8; ++r) {
        const float* a = image.plane(c).row_f32(y1 + r) + x1;
        const float* b = image.plane(c).row_f32(y2 + r) + x2;
        for (uint64_t i = 0; i < 8; ++i) {
          if (!(a[i] == b[i])) return false;
        }
      }
    }
    return true;
  };
  Tile8Matches out;
  for (TileGroup& g : groups) {
    TROVEX_CHECK(!g.empty(), "a tile group has a representative");
    const PatchPosition p = g.front();
    const Quarter* found = nullptr;
    if (auto it = quarters.find(tile_hash(image, p.x, p.y, 8)); it != quarters.end()) {
      // The hash only narrows the choice, so the samples are compared too. The pointer stays valid
      // because the map is not changed after this point.
      for (const Quarter& q : it->second) {
        if (same(q.x, q.y, p.x, p.y)) {
          found = &q;
          break;
        }
      }
    }
    if (found == nullptr) {
      out.remaining.push_back(std::move(g));
      continue;
    }
    const PatchEntry& src = entries[found->entry];
    PatchEntry e;
    e.positions = std::move(g);
    // For a stored tile at ref_x 32, a match with its right half (dx = 8) refers to column 40.
    e.ref_x = src.ref_x + found->dx;
    e.ref_y = src.ref_y + found->dy;
    e.width = 8;
    e.height = 8;
    e.slot = src.slot;
    push_patch_entry(out.entries, std::move(e));
  }
  return out;
}

// Stacks the second image below the first, starting at a multiple of 16: a first height of 24 puts
// it at row 32. The second image's entries are moved down in place, so this has to happen before
// they are copied elsewhere.
Image3 merge_patch_dictionaries(Image3 first, Image3 second, std::vector<PatchEntry>& second_entries) {
  const uint64_t h1 = first.ysize(), h2 = second.ysize();
  const uint64_t b = (h1 + 15) / 16 * 16;
  Image3 out = image3_new(std::max(first.xsize(), second.xsize()), b + h2);
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t r = 0; r < h1; ++r) {
      std::memcpy(out.plane(c).row_f32(r), first.plane(c).row_f32(r), first.xsize() * sizeof(float));
    }
    for (uint64_t r = 0; r < h2; ++r) {
      std::memcpy(out.plane(c).row_f32(b + r), second.plane(c).row_f32(r), second.xsize() * sizeof(float));
    }
  }
  for (PatchEntry& e : second_entries) e.ref_y += b;
  return out;
}

std::optional<TilePatches> build_tile_patches(const Image3& frame, ThreadPool& pool, size_t workers,
                                              WorkerScratch& scratch, float s, uint32_t slot) {
  std::optional<RepeatedTiles> grid = build_patch_grid(frame, pool, workers, scratch, s);
  // Searches the picture with the 16 x 16 tiles already cut out, so that their samples are not
  // claimed a second time.
  std::optional<std::vector<TileGroup>> groups8 =
      detect_repeated_patches(grid ? grid->image : frame, 8, pool, workers, scratch, s);
  uint64_t covered = 0;
  if (grid) {
    for (const TileGroup& g : grid->groups) covered += 256 * g.size();
  }
  if (groups8) {
    for (const TileGroup& g : *groups8) covered += 64 * g.size();
  }
  // Patches must cover at least 3% of the picture, which for 1920 x 1080 is about 243 tiles of 16
  // x 16. Finding no groups at all also ends here.
  if (static_cast<double>(covered) < 0.03 * static_cast<double>(frame.xsize()) * static_cast<double>(frame.ysize())) {
    return std::nullopt;
  }
  TilePatches out;
  std::optional<Image3> reference;
  if (grid) {
    // The samples come from `frame`, since grid->image no longer contains the tiles.
    PatchReference a = build_tile_patch_dictionary(frame, std::move(grid->groups), 16, slot);
    reference = std::move(a.reference);
    out.entries = std::move(a.entries);
    out.image = std::move(grid->image);
  } else {
    out.image = image3_clone(frame);
  }
  if (groups8) {
    // Clearing comes first because the next call takes the groups away. That call reads `frame`,
    // which still has the samples.
    clear_tiles8(out.image, *groups8);
    Tile8Matches m = build_tile8_patch_dictionary(frame, out.entries, std::move(*groups8));
    for (PatchEntry& e : m.entries) push_patch_entry(out.entries, std::move(e));
    if (!m.remaining.empty()) {
      PatchReference b = build_tile_patch_dictionary(frame, std::move(m.remaining), 8, slot);
      if (reference) {
        reference = merge_patch_dictionaries(std::move(*reference), std::move(b.reference), b.entries);
      } else {
        reference = std::move(b.reference);
      }
      for (PatchEntry& e : b.entries) push_patch_entry(out.entries, std::move(e));
    }
  }
  // Past the coverage test some group exists. Without 16 x 16 entries there are no quarters to
  // match, so every 8 x 8 group remains and yields a reference.
  TROVEX_CHECK(reference.has_value(), "covered > 0");
  out.reference = std::move(*reference);
  return out;
}

}  // namespace trovex
