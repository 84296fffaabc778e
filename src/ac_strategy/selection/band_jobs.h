// How the independent pieces of one band's work (its 64-pixel regions, its
// transforms, its rows) are spread over the worker pool. Every piece reads
// only what no other piece of the same step writes and leaves its result in
// a slot of its own; the band then applies the slots in their fixed order,
// so the outcome is the one of the plain loop whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ac_strategy.h"
#include "ac_strategy/selection/leaf_first.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// Where a band's pieces run: the pool, its thread count as the caller knows
// it and the caller's scratch. Without a pool every piece runs in order on
// the calling thread.
struct BandJobs {
  ThreadPool* pool = nullptr;
  size_t threads = 1;
  WorkerScratch* scratch = nullptr;
};

// The working areas one participant lends to the pieces it runs: a strategy
// scratch (its pricing set up from the band's before every piece), the
// reconstruction costs' buffers, and a leaf-first work record for a strip of
// rows (its results are taken out after each strip, its pricing is set up
// by the piece).
struct BandJobBuffers {
  StrategyScratch scratch;
  InflatedCostScratch cost_scratch;
  SelectionBand strip;
};

// Runs piece(i, buffers) for every i in 0 .. n - 1; `pricing` gives the
// prices, matrices and colour-edge weight every piece prices with.
template <class F>
void run_band_pieces(const BandJobs& jobs, const StrategyScratch& pricing, size_t n, F&& piece) {
  const auto prepare = [&](BandJobBuffers& b) -> BandJobBuffers& {
    b.scratch.prices = pricing.prices;
    b.scratch.matrices = pricing.matrices;
    b.scratch.region_weight = pricing.region_weight;
    return b;
  };
  if (jobs.pool == nullptr || jobs.scratch == nullptr) {
    BandJobBuffers local;
    prepare(local);
    for (size_t i = 0; i < n; ++i) piece(i, local);
    return;
  }
  const size_t threads = jobs.threads < 1 ? 1 : jobs.threads;
  parallel_for(*jobs.pool, threads, *jobs.scratch, n, threads,
               [&](size_t i, WorkerScratch& ws) { piece(i, prepare(ws.part<BandJobBuffers>())); });
}

// The leaf-first pass over a band's rows [first, end) (first a multiple of
// 4). Its decisions never reach past a 4-row strip and read only their own
// blocks, so the strips run as pieces of their own on the band's map, each
// writing its own rows; their records are joined in row order and the fast
// mode's gains summed in block order. Map, records and result are those of
// leaf_first_select over the whole band, at any thread count.
float leaf_first_in_strips(bool full_mode, const LeafFirstParams& params, SelectionBand& band, AcStrategyMap& map,
                           uint64_t first, uint64_t end, const BandJobs& jobs);

}  // namespace trovex
