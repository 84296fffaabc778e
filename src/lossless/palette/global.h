// One palette over the whole image: colour collection, the order of the
// palette entries that makes the index channel cheapest, and the pricing of
// candidate orders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "image.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

using PaletteColour = std::array<int32_t, 4>;

// Adjacency counts of the colours of an index channel: M[a][b] counts the
// horizontally or vertically adjacent pixel pairs with colours a != b.
struct ColourAdjacency {
  struct FreeCounts {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  size_t n = 0;
  // n x n, row-major, symmetric. Allocated zeroed by the system, so rows of
  // colours that touch few others cost no clearing and few page faults.
  std::unique_ptr<uint32_t[], FreeCounts> counts;
  std::vector<uint64_t> row_sums;    // S[a]
  std::vector<uint32_t> neighbours;  // colours b with M[a][b] != 0, increasing
  std::vector<size_t> offsets;       // n + 1 offsets into neighbours

  uint32_t at(size_t a, size_t b) const { return counts[a * n + b]; }
};

// With a pool of two threads or more, the pages of a large matrix are
// faulted in by its threads first: clearing fresh pages is most of the cost.
ColourAdjacency build_colour_adjacency(std::span<const uint16_t> indices, size_t width, size_t height,
                                       size_t n, ThreadPool* pool = nullptr, size_t threads = 1,
                                       WorkerScratch* scratch = nullptr);

// The free colour with the largest count against `a` (ties to the lower
// number) and that count; (0, n) when every colour is placed.
std::pair<uint32_t, size_t> strongest_free_neighbour(const ColourAdjacency& m, size_t a,
                                                     const std::vector<uint8_t>& placed);

// Greedy chain that follows the strongest adjacencies.
std::vector<uint32_t> order_palette_by_adjacency(const ColourAdjacency& m);

// The chain improved by segment reversals and moves (at most 16 passes).
std::vector<uint32_t> refine_palette_order(const ColourAdjacency& m, const std::vector<uint32_t>& chain);

// Colour numbers sorted by key in IEEE total order, ties to the lower number.
std::vector<uint32_t> sort_by_projection(const std::vector<float>& keys);

// Position maps (colour number -> position).
std::vector<int32_t> principal_axis_positions(const std::vector<PaletteColour>& colours);
std::vector<int32_t> nearest_colour_positions(const std::vector<PaletteColour>& colours);
std::vector<int32_t> positions_of_order(const std::vector<uint32_t>& order);

// Statistics of the index channel under a candidate order.
inline constexpr size_t PALETTE_ORDER_CONTEXTS = 81;

struct IndexContextStats {
  size_t n = 0;
  std::vector<uint64_t> tokens;  // [ctx][k][bin], 81 x 3 x 64
  std::vector<uint64_t> extra;   // [ctx][k], 81 x 3
  std::vector<uint64_t> raw;     // [ctx][v], 81 x n

  explicit IndexContextStats(size_t colours);
};

IndexContextStats index_context_stats_job(std::span<const uint16_t> indices, size_t width, size_t height,
                                          std::span<const int32_t> positions, size_t n, size_t band,
                                          size_t rows_per_band);

// Estimated bits of the index channel with every index replaced by its position.
float palette_order_cost(std::span<const uint16_t> indices, size_t width, size_t height,
                         std::span<const int32_t> positions, size_t n, ThreadPool& pool, size_t threads,
                         WorkerScratch& scratch);

// The distinct neighbourhoods of an index channel with their pixel counts:
// the colour numbers of a pixel and of its W, WW, N, NW and NE neighbours,
// OUTSIDE for a neighbour outside the image.
struct IndexNeighbourhoods {
  static constexpr uint16_t OUTSIDE = 0xFFFF;
  using Key = std::array<uint16_t, 6>;
  std::vector<Key> keys;
  std::vector<uint64_t> counts;
  size_t n = 0;  // the colour count
};

// The neighbourhoods of a width x height index channel of n colours (fewer
// than 65535); none when there are more than max_distinct of them.
std::optional<IndexNeighbourhoods> index_neighbourhoods(std::span<const uint16_t> indices, size_t width,
                                                        size_t height, size_t n, size_t max_distinct);

// The cost that palette_order_cost gives for the channel of the neighbourhoods.
float palette_order_cost(const IndexNeighbourhoods& hoods, std::span<const int32_t> positions);

// The whole-image palette: meta-channel of ch rows of n, indices of w x h.
struct GlobalPalette {
  std::vector<int32_t> values;
  std::vector<uint16_t> indices;
  size_t n = 0;
  size_t ch = 0;
};

// Colour collection in first-seen order, up to 4096 colours.
struct PaletteCollector;

// The colours of an image found by collect_global_palette, in base order
// (alpha, then luma, then the components), and its index channel.
struct PaletteColours {
  std::vector<PaletteColour> colours;  // display form
  std::vector<uint16_t> indices;
  size_t ch = 0;
  bool grey = false;
};

// The colours of an image of at most 4096 colours when a palette is worth
// trying, else none. Colour planes arrive as YCoCg; a grey image uses plane
// 0 only.
std::optional<PaletteColours> collect_global_palette(const Image3& planes, const AlphaPlane* alpha,
                                                     size_t colour_channels, size_t width, size_t height);

// The palette of the found colours in the order that prices cheapest.
GlobalPalette order_global_palette(PaletteColours found, size_t width, size_t height, ThreadPool& pool,
                                   size_t threads, WorkerScratch& scratch);

// A palette for an image of at most 4096 colours when it is worth trying:
// collect_global_palette, then order_global_palette.
std::optional<GlobalPalette> global_palette_search(const Image3& planes, const AlphaPlane* alpha,
                                                   size_t colour_channels, size_t width, size_t height,
                                                   ThreadPool& pool, size_t threads,
                                                   WorkerScratch& scratch);

}  // namespace trovex
