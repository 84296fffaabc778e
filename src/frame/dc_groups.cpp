#include "frame/dc_groups.h"

#include <algorithm>

#include "check.h"

namespace trovex {

DcGroupAnalysis dc_group_from_frame(std::span<const std::vector<int32_t>, 3> levels, uint64_t xblocks,
                                    const AcStrategyMap& strategy, const std::vector<uint8_t>& quant_field,
                                    uint64_t bx0, uint64_t by0, uint64_t bw, uint64_t bh,
                                    std::span<const int8_t> ytox, std::span<const int8_t> ytob, uint8_t sharpness) {
  TROVEX_CHECK(strategy.xsize == xblocks && bx0 + bw <= strategy.xsize && by0 + bh <= strategy.ysize,
               "the group lies inside the frame's blocks");
  TROVEX_CHECK(quant_field.size() == strategy.data.size(), "one quantiser byte per block");
  DcGroupAnalysis g;
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(levels[c].size() >= xblocks * (by0 + bh), "a level for every block");
    g.quantized[c] = DcPlane<int16_t>(bw, bh);
    for (uint64_t y = 0; y < bh; ++y) {
      const int32_t* src = levels[c].data() + (by0 + y) * xblocks + bx0;
      int16_t* dst = g.quantized[c].row(y);
      for (uint64_t x = 0; x < bw; ++x) {
        TROVEX_CHECK(src[x] >= -32768 && src[x] <= 32767, "DC levels fit 16 bits");
        dst[x] = static_cast<int16_t>(src[x]);
      }
    }
  }
  g.strategy = AcStrategyMap(bw, bh);
  g.quant_field.resize(bw * bh);
  g.quant_stride = bw;
  for (uint64_t y = 0; y < bh; ++y) {
    std::copy_n(strategy.data.begin() + static_cast<int64_t>((by0 + y) * xblocks + bx0), bw,
                g.strategy.data.begin() + static_cast<int64_t>(y * bw));
    std::copy_n(quant_field.begin() + static_cast<int64_t>((by0 + y) * xblocks + bx0), bw,
                g.quant_field.begin() + static_cast<int64_t>(y * bw));
  }
  const uint64_t tw = (bw + 7) / 8, th = (bh + 7) / 8;
  TROVEX_CHECK((ytox.empty() || ytox.size() == tw * th) && (ytob.empty() || ytob.size() == tw * th),
               "one chroma-from-luma factor per tile of the group");
  g.ytox = CflTileMap{std::vector<int8_t>(ytox.begin(), ytox.end()), tw, th};
  g.ytob = CflTileMap{std::vector<int8_t>(ytob.begin(), ytob.end()), tw, th};
  g.ytox.values.resize(tw * th, 0);
  g.ytob.values.resize(tw * th, 0);
  g.epf_sharpness.assign(bw * bh, sharpness);
  return g;
}

}  // namespace trovex
