// What the lossy frame keeps of one DC group (256 x 256 blocks at most) while
// it refines and codes the DC: the quantised DC planes, the unquantised DC
// when the frame keeps it, and the HF metadata the group's LF section
// carries (transform layout, quantiser bytes, chroma-from-luma tiles, filter
// sharpness).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "adaptive_quant.h"
#include "frame/metadata.h"

namespace trovex {

// One plane of a DC group, one sample per 8x8 block, row stride = width.
template <typename T>
struct DcPlane {
  std::vector<T> samples;
  uint64_t width = 0;
  uint64_t height = 0;

  DcPlane() = default;
  DcPlane(uint64_t w, uint64_t h) : samples(w * h, T{}), width(w), height(h) {}
  T* row(uint64_t y) { return samples.data() + y * width; }
  const T* row(uint64_t y) const { return samples.data() + y * width; }
};

// One chroma-from-luma factor per 64 x 64 pixel tile.
struct CflTileMap {
  std::vector<int8_t> values;
  uint64_t width = 0;   // tiles across
  uint64_t height = 0;  // tiles down
};

// Channel indices of the DC planes.
inline constexpr int DC_X = 0;
inline constexpr int DC_Y = 1;
inline constexpr int DC_B = 2;

struct DcGroupAnalysis {
  // X and B hold the residual after their LF chroma-from-luma prediction,
  // Y the quantised Y DC.
  std::array<DcPlane<int16_t>, 3> quantized;
  // The unquantised DC of every block; present only while the frame keeps it.
  std::array<std::optional<DcPlane<float>>, 3> source;
  // Transform layout of the group's blocks (first-block bit and code).
  AcStrategyMap strategy;
  // Quantiser byte (1..255) of every block, row stride `quant_stride`.
  std::vector<uint8_t> quant_field;
  uint64_t quant_stride = 0;
  CflTileMap ytox;
  CflTileMap ytob;
  // Filter sharpness of every block (row stride = the strategy map's width).
  std::vector<uint8_t> epf_sharpness;
  // AC groups of the DC group.
  uint64_t ac_groups_x = 0;
  uint64_t ac_groups_y = 0;

  bool has_source() const { return source[0].has_value() && source[1].has_value() && source[2].has_value(); }
};

// The DC group of the frame's blocks [bx0, bx0 + bw) x [by0, by0 + bh): its
// quantised DC from the frame's X, Y, B level planes (row stride `xblocks`,
// every level within 16 bits), its part of the strategy map and quantiser
// bytes (one per block of the map), its chroma-from-luma tiles (all 0 when
// empty) and the filter sharpness of its blocks.
DcGroupAnalysis dc_group_from_frame(std::span<const std::vector<int32_t>, 3> levels, uint64_t xblocks,
                                    const AcStrategyMap& strategy, const std::vector<uint8_t>& quant_field,
                                    uint64_t bx0, uint64_t by0, uint64_t bw, uint64_t bh,
                                    std::span<const int8_t> ytox, std::span<const int8_t> ytob, uint8_t sharpness);

// Raises the quantiser bytes (the group's bw x bh blocks, row stride bw) of
// blocks whose detail lies in the chroma rather than in the luma, for a
// group at pixel origin (x0, y0) of the frame's XYB planes at distance d:
// per block (clipped to the frame) p = how far its mean chroma passes 0.025,
// q = how far its mean chroma step passes 0.006, u = how far the chroma's
// share of all steps passes 0.25, each ramped to 0..1; the byte grows by the
// factor 1 + pqu (1.4 u^2 + 0.35) s, rounded, at most to 255, where the
// strength s peaks at 0.4 for d 0.75..1 and is 0 outside 0.35 < d < 2.
void boost_chroma_texture_blocks(std::span<uint8_t> quant_field, uint64_t bw, uint64_t bh, const XybView& xyb,
                                 uint64_t x0, uint64_t y0, float distance);

}  // namespace trovex
