// Palettes: a table of the distinct colours of a rectangle (the palette
// meta-channel) and a channel of indices into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "frame/modular.h"
#include "image.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

struct WorkerScratch;

// A pixel's colour: the three plane samples and the widened alpha (0 without).
struct ColourKey {
  int32_t c[4] = {0, 0, 0, 0};
  bool operator==(const ColourKey& o) const {
    return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2] && c[3] == o.c[3];
  }
};

uint64_t colour_key_hash(const ColourKey& key);

// Counts distinct colours up to a limit; sized for limit + 1 keys up front.
class ColourSet {
 public:
  explicit ColourSet(size_t limit);
  // A set with `buckets` slots (a power of two) and the given limit.
  ColourSet(size_t limit, size_t buckets);

  size_t size() const { return count_; }
  size_t limit() const { return limit_; }
  // The distinct keys, in no particular order.
  std::vector<ColourKey> keys() const;

 private:
  friend bool colour_set_insert(ColourSet& set, const ColourKey& key);
  std::vector<ColourKey> slots_;
  std::vector<uint8_t> used_;
  size_t count_ = 0;
  size_t limit_ = 0;
  ColourKey cache_{};
  bool cache_filled_ = false;
};

// Adds the key when absent; true while the distinct count is at most the limit.
bool colour_set_insert(ColourSet& set, const ColourKey& key);

struct Palette {
  // Channel-planar: values[c * n + i] is component c of colour i.
  std::vector<int32_t> values;
  // Row-major over the rectangle: indices[y * w + x].
  std::vector<uint16_t> indices;
  size_t n = 0;
  size_t w = 0;
  size_t h = 0;
};

struct PaletteRect {
  size_t width = 0;
  size_t height = 0;
  size_t limit = 0;
};

// The alpha sample at `offset` widened to 32 bits.
int32_t alpha_sample(const AlphaPlane& alpha, size_t offset);

// Sorts distinct keys ascending by (c0, c1, c2, c3), signed.
void sort_colour_keys(std::vector<ColourKey>& keys);

// The palette of the rectangle at (x0, y0), or none when it is empty, has
// more than rect.limit colours, or would not pay for its table.
std::optional<Palette> build_palette(const Image3& planes, const AlphaPlane* alpha, size_t stride,
                                     size_t x0, size_t y0, const PaletteRect& rect);

// The most colours the single-group palette frame takes.
inline constexpr size_t GLOBAL_PALETTE_TRIAL_COLOURS = 1024;

// The key (R, G, B, a) of a pixel whose colour planes hold (Y, Co, Cg).
ColourKey rgb_colour_key(int32_t y, int32_t co, int32_t cg, int32_t a);

// Colours of a single-group image: when the image (YCoCg planes, optional
// alpha) has 1 to 1024 distinct colours, appends a complete modular frame
// coded as one palette meta-channel and one index channel to `out` and
// returns true; otherwise writes nothing and returns false. `use_wp` (0 or 1)
// allows the weighted predictor; `min_symbol` is the frame's token bound.
bool try_global_palette(const Image3& planes, const AlphaPlane* alpha, uint64_t width, uint64_t height,
                        uint32_t min_symbol, GradientRowKernel kernel, SpeedTier tier, uint8_t use_wp,
                        const ModularFrameKind& kind, uint32_t upsampling, WorkerScratch& scratch, BitWriter& out);

}  // namespace trovex
