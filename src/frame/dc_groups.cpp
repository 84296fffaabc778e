/*
 * Cuts one DC group's share out of frame-wide arrays, and separately raises the quantiser bytes of
 * blocks whose detail is mostly chroma. The cut copies levels, strategy entries and quantiser
 * bytes row by row from the frame stride into planes as wide as the group. It leaves the
 * unquantised source planes unset, so code that needs them must be given them another way. The
 * boost edits a group's quantiser bytes in place and reads pixels from the frame's XYB planes.
 */
#include "frame/dc_groups.h"

#include <algorithm>
#include <cmath>

#include "check.h"

namespace trovex {

DcGroupAnalysis dc_group_from_frame(std::span<const std::vector<int32_t>, 3> levels, uint64_t xblocks,
                                    const AcStrategyMap& strategy, const std::vector<uint8_t>& quant_field,
                                    uint64_t bx0, uint64_t by0, uint64_t bw, uint64_t bh,
                                    std::span<const int8_t> ytox, std::span<const int8_t> ytob, uint8_t sharpness) {
  // The map, the quantiser bytes and the level planes are all indexed with the stride xblocks
  // below, so their widths must agree.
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
  // Partial tiles count as whole ones: 20 blocks across need (20 + 7) / 8 = 3 tiles.
  const uint64_t tw = (bw + 7) / 8, th = (bh + 7) / 8;
  TROVEX_CHECK((ytox.empty() || ytox.size() == tw * th) && (ytob.empty() || ytob.size() == tw * th),
               "one chroma-from-luma factor per tile of the group");
  g.ytox = CflTileMap{std::vector<int8_t>(ytox.begin(), ytox.end()), tw, th};
  g.ytob = CflTileMap{std::vector<int8_t>(ytob.begin(), ytob.end()), tw, th};
  // An empty input span becomes a full map of zeros here; a map already of full size is unchanged.
  g.ytox.values.resize(tw * th, 0);
  g.ytob.values.resize(tw * th, 0);
  g.epf_sharpness.assign(bw * bh, sharpness);
  return g;
}

void boost_chroma_texture_blocks(std::span<uint8_t> quant_field, uint64_t bw, uint64_t bh, const XybView& xyb,
                                 uint64_t x0, uint64_t y0, float distance) {
  TROVEX_CHECK(quant_field.size() == bw * bh, "one quantiser byte per block of the group");
  // Written as a negation so that a NaN distance also returns.
  if (!(distance >= 0.35f)) return;
  // Distances 0.55 and 1.5 both give strength 0.2: the first is halfway up the rising ramp, the
  // second halfway down the falling one.
  const float strength = 0.4f * std::clamp((distance - 0.35f) / 0.4f, 0.0f, 1.0f) *
                         (1.0f - std::clamp(distance - 1.0f, 0.0f, 1.0f));
  if (!(strength > 0.0f)) return;
  for (uint64_t r = 0; r < bh; ++r) {
    for (uint64_t c = 0; c < bw; ++c) {
      const uint64_t px = x0 + 8 * c, py = y0 + 8 * r;
      // Skipping blocks outside the frame also keeps the unsigned subtractions below from
      // wrapping.
      if (px >= xyb.xsize || py >= xyb.ysize) continue;
      const uint64_t pw = std::min<uint64_t>(xyb.xsize - px, 8), ph = std::min<uint64_t>(xyb.ysize - py, 8);
      const RegionStats st = region_statistics(xyb, px, py, pw, ph);
      // A block without neighbouring pairs, such as a single pixel, would divide by zero below.
      if (st.pair_count == 0) continue;
      const float p = std::clamp((st.chroma_level / static_cast<float>(pw * ph) - 0.025f) / 0.075f, 0.0f, 1.0f);
      const float q = std::clamp((st.chroma_gradient / static_cast<float>(st.pair_count) - 0.006f) / 0.03f, 0.0f, 1.0f);
      const float u = std::clamp(
          (st.chroma_gradient / (st.chroma_gradient + st.luma_gradient + 0.0001f) - 0.25f) / 0.55f, 0.0f, 1.0f);
      const float m = q * p * u;
      if (!(m > 0.0f)) continue;
      uint8_t& qf = quant_field[r * bw + c];
      // With m, u and strength at their peaks the factor is 1 + 1.75 * 0.4 = 1.7, so 100 becomes
      // 170 and 200 is capped at 255.
      const float raised = std::round(static_cast<float>(qf) * (1.0f + m * (1.4f * u * u + 0.35f) * strength));
      qf = static_cast<uint8_t>(std::clamp(raised, 1.0f, 255.0f));
    }
  }
}

}  // namespace trovex
