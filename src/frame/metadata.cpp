#include "frame/metadata.h"

#include "check.h"
#include "dct.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_BLOCKS = 32;     // blocks per side of a 256 x 256 pixel group
constexpr uint64_t CFL_TILE_BLOCKS = 8;   // blocks per side of a chroma-from-luma tile

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

AcStrategyMap::AcStrategyMap(uint64_t xsize_blocks, uint64_t ysize_blocks)
    : data(xsize_blocks * ysize_blocks, 1), xsize(xsize_blocks), ysize(ysize_blocks) {}

void set_block_strategy(AcStrategyMap& map, uint64_t bx, uint64_t by, uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "a transform code below 24");
  const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
  if (bx + cw > map.xsize || by + ch > map.ysize) {
    fatal("transform out of bounds: (" + std::to_string(bx) + "," + std::to_string(by) + ") +" +
          std::to_string(cw) + "x" + std::to_string(ch) + " on " + std::to_string(map.xsize) + "x" +
          std::to_string(map.ysize));
  }
  for (uint64_t y = by; y < by + ch; ++y) {
    for (uint64_t x = bx; x < bx + cw; ++x) map.data[y * map.xsize + x] = static_cast<uint8_t>(2 * code);
  }
  map.data[by * map.xsize + bx] = static_cast<uint8_t>(2 * code + 1);
}

uint8_t codestream_strategy_at(const AcStrategyMap& map, uint64_t bx, uint64_t by) {
  return strategy_codestream_value(map.code_at(bx, by));
}

std::string strategy_map_problem(const AcStrategyMap& map) {
  if (map.data.size() != map.xsize * map.ysize) return "the map's bytes do not match its size";
  // Blocks claimed by a transform whose first block came earlier in raster
  // order.
  std::vector<uint8_t> claimed(map.data.size(), 0);
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      const uint64_t at = by * map.xsize + bx;
      const uint8_t raw = map.data[at];
      const std::string where = " at block (" + std::to_string(bx) + ", " + std::to_string(by) + ")";
      if (raw >= 2 * STRATEGY_COUNT) return "invalid strategy byte " + std::to_string(raw) + where;
      if ((raw & 1) == 0) {
        if (claimed[at] == 0) return "a covered block without its transform" + where;
        continue;
      }
      if (claimed[at] != 0) return "a transform starts inside another" + where;
      const uint8_t code = raw >> 1;
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      if (bx + cw > map.xsize || by + ch > map.ysize) return "a transform leaves the image" + where;
      if (bx / GROUP_BLOCKS != (bx + cw - 1) / GROUP_BLOCKS || by / GROUP_BLOCKS != (by + ch - 1) / GROUP_BLOCKS) {
        return "a transform crosses a group border" + where;
      }
      for (uint64_t y = by; y < by + ch; ++y) {
        for (uint64_t x = bx; x < bx + cw; ++x) {
          const uint64_t i = y * map.xsize + x;
          if (i != at && (map.data[i] != 2 * code || claimed[i] != 0)) return "a transform is not whole" + where;
          claimed[i] = 1;
        }
      }
    }
  }
  return {};
}

HfMetadata hf_metadata_for_group(const AcStrategyMap& map, const std::vector<uint8_t>& quant_field, uint64_t bx0,
                                 uint64_t by0, uint64_t bw, uint64_t bh, std::span<const int8_t> ytox,
                                 std::span<const int8_t> ytob, int32_t sharpness) {
  TROVEX_CHECK(quant_field.size() == map.data.size(), "one quantiser byte per block");
  TROVEX_CHECK(bx0 + bw <= map.xsize && by0 + bh <= map.ysize, "the group lies inside the map");
  HfMetadata m;
  std::vector<int32_t> strategies, quants;
  for (uint64_t y = by0; y < by0 + bh; ++y) {
    for (uint64_t x = bx0; x < bx0 + bw; ++x) {
      if (!map.is_first(x, y)) continue;
      strategies.push_back(codestream_strategy_at(map, x, y));
      const uint8_t q = quant_field[y * map.xsize + x];
      TROVEX_CHECK(q >= 1, "quantiser bytes are 1 to 255");
      quants.push_back(static_cast<int32_t>(q) - 1);
    }
  }
  m.first_blocks = strategies.size();
  const uint64_t tw = div_ceil(bw, CFL_TILE_BLOCKS), th = div_ceil(bh, CFL_TILE_BLOCKS);
  m.channels.resize(4);
  TROVEX_CHECK((ytox.empty() || ytox.size() == tw * th) && (ytob.empty() || ytob.size() == tw * th),
               "one chroma-from-luma factor per tile of the group");
  m.channels[0] = MetadataChannel{std::vector<int32_t>(ytox.begin(), ytox.end()), tw, th};
  m.channels[1] = MetadataChannel{std::vector<int32_t>(ytob.begin(), ytob.end()), tw, th};
  for (int c = 0; c < 2; ++c) m.channels[c].values.resize(tw * th, 0);
  MetadataChannel& aq = m.channels[2];
  aq.width = m.first_blocks;
  aq.height = 2;
  aq.values = std::move(strategies);
  aq.values.insert(aq.values.end(), quants.begin(), quants.end());
  m.channels[3] = MetadataChannel{std::vector<int32_t>(bw * bh, sharpness), bw, bh};
  return m;
}

}  // namespace trovex
