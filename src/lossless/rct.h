// Reversible colour transform choice for modular frames. The colour planes
// arrive as YCoCg (code 6); each candidate code is priced by a small context
// model over its transformed channels and the cheapest one is applied.
//
// A code is permutation x 7 + type (permutation 0..5, type 0..6).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "encoder_options.h"
#include "image.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// The seven codes tried, in index order.
inline constexpr std::array<uint32_t, 7> RCT_CANDIDATES = {0, 6, 5, 10, 26, 40, 12};

// Context bucket of a local spread 0..500: 16 (flat) down to 0 (busiest).
extern const std::array<uint8_t, 501> RCT_SPREAD_BUCKETS;

// R, G, B from Y, Co, Cg.
std::array<int32_t, 3> inverse_ycocg(int32_t y, int32_t co, int32_t cg);

// Estimated bits of each of the seven candidates (index order) over the YCoCg
// planes, counting every `row_step`-th row (1, 4 or 16) with its predecessor
// as context. The channels that candidates share are priced once, by
// `threads` threads of the pool.
std::array<float, 7> rct_candidate_costs(const Image3& planes, size_t width, size_t height, size_t row_step,
                                         ThreadPool& pool, size_t threads, WorkerScratch& scratch);

// Transform `code` of the `count` inverse-YCoCg source samples from `offset`
// on, into d0, d1 and d2 (code 6 copies them).
void rct_run_from_ycocg(const Image3& source, size_t offset, size_t count, uint32_t code, int32_t* d0, int32_t* d1,
                        int32_t* d2);

// The three colour planes held as 16-bit samples while nothing needs them
// as 32-bit ones (every sample fits).
struct NarrowYcocg {
  size_t xsize = 0, ysize = 0;
  std::array<std::vector<int16_t>, 3> planes;
};

// Whether every sample of the three planes of `planes` fits 16 bits.
bool ycocg_fits_narrow(const Image3& planes);

// Moves the three planes into 16-bit form, one plane at a time (each 32-bit
// plane goes as soon as it is narrowed): `planes` is left empty. Every
// sample must fit (ycocg_fits_narrow).
NarrowYcocg narrow_ycocg_planes(Image3& planes);

// Makes the 32-bit planes again from the narrow ones, one plane at a time
// (each narrow plane goes as soon as it is widened).
void widen_ycocg_planes(NarrowYcocg&& narrow, Image3& planes);

// rct_run_from_ycocg of narrow planes.
void rct_run_from_narrow_ycocg(const NarrowYcocg& source, size_t offset, size_t count, uint32_t code, int32_t* d0,
                               int32_t* d1, int32_t* d2);

// Band job of image3_parallel_map_rows: writes transform `code` of the
// inverse-YCoCg source samples from `offset` on into the band (code 6
// copies the source).
void apply_rct_candidate_rows(const Image3& source, size_t offset, RowBand& band, uint32_t code);

// The frame encoder's choice: the chosen code, when it is not 6 the
// transformed planes that replace the YCoCg ones, and when the search ran its
// ranking (code, cost), cheapest first.
struct RctChoice {
  uint32_t code = 6;
  std::optional<Image3> planes;
  std::optional<std::array<std::pair<uint32_t, float>, 7>> ranking;
};

// Runs the candidate search when the tier's flag 47 or `near_lossless` is
// set (row step from flags 48 and 49); otherwise keeps code 6.
RctChoice choose_rct(const Image3& planes, size_t width, size_t height, SpeedTier tier,
                     bool near_lossless, ThreadPool& pool, size_t threads, WorkerScratch& scratch);

}  // namespace trovex
