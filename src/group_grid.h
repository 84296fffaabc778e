// How a frame splits into groups and LF (DC) groups, and the id of every
// modular stream of a frame. A decoder derives both from the frame size and
// the group size shift, so every part of the encoder takes them from here.
#pragma once

#include <cstdint>

namespace trovex {

// Group side of frames with group size shift 1, and LF group side.
inline constexpr uint64_t MODULAR_GROUP_DIM = 256;
inline constexpr uint64_t MODULAR_LF_GROUP_DIM = 2048;

// A rectangle of a plane: origin and extent.
struct GridRect {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const GridRect&) const = default;
};

// Cell `index` of a grid of `cells_x` cells per row, each `dim` on a side, as
// it lies in a plane of plane_width x plane_height: the cell's origin, and its
// extent cut at the plane's edge (0 where the plane ends before the origin).
// `cells_x` or `dim` of 0 is an invariant failure.
GridRect grid_cell_rect(uint64_t cells_x, uint64_t dim, uint64_t index, uint64_t plane_width,
                         uint64_t plane_height);

// Group and LF group counts of a frame of width x height.
struct ModularGroupGrid {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t groups_x = 0;
  uint64_t groups_y = 0;
  uint64_t num_groups = 0;
  uint64_t lf_groups_x = 0;
  uint64_t lf_groups_y = 0;
  uint64_t num_lf_groups = 0;
  uint64_t group_dim = MODULAR_GROUP_DIM;
  uint64_t lf_group_dim = MODULAR_LF_GROUP_DIM;

  // 1 for one group, else groups + LF groups + 2.
  uint64_t sections() const { return num_groups == 1 ? 1 : num_groups + num_lf_groups + 2; }
  // Group g (LF group g) within the frame, or within a plane of another size.
  GridRect group_rect(uint64_t g) const { return group_rect(g, width, height); }
  GridRect group_rect(uint64_t g, uint64_t plane_width, uint64_t plane_height) const {
    return grid_cell_rect(groups_x, group_dim, g, plane_width, plane_height);
  }
  GridRect lf_group_rect(uint64_t g) const { return grid_cell_rect(lf_groups_x, lf_group_dim, g, width, height); }
};

// The grid with 256 x 256 groups.
ModularGroupGrid modular_group_grid(uint64_t width, uint64_t height);
// The same for groups of 128 << shift (shift 0 to 3) and LF groups eight times larger.
ModularGroupGrid modular_group_grid_for_shift(uint64_t width, uint64_t height, uint32_t group_size_shift);

// ---------------------------------------------------------------------------
// Modular stream ids, in the order a decoder numbers them: the global stream,
// then per LF group its DC stream, its modular LF stream and its AC metadata,
// then the dequantisation tables, then every pass's groups.

inline constexpr uint32_t GLOBAL_STREAM_ID = 0;
inline constexpr uint64_t NUM_DEQUANT_TABLE_STREAMS = 17;

inline uint32_t dc_group_stream_id(uint64_t lf_group) { return static_cast<uint32_t>(1 + lf_group); }
inline uint32_t lf_group_stream_id(uint64_t num_lf_groups, uint64_t lf_group) {
  return static_cast<uint32_t>(1 + num_lf_groups + lf_group);
}
inline uint32_t ac_metadata_stream_id(uint64_t num_lf_groups, uint64_t lf_group) {
  return static_cast<uint32_t>(1 + 2 * num_lf_groups + lf_group);
}
// Group `group` of pass `pass` in a frame of `num_groups` groups: the streams
// of later passes follow those of earlier ones.
inline uint32_t group_stream_id(uint64_t num_lf_groups, uint64_t group, uint64_t num_groups = 0, uint64_t pass = 0) {
  return static_cast<uint32_t>(1 + 3 * num_lf_groups + NUM_DEQUANT_TABLE_STREAMS + num_groups * pass + group);
}

}  // namespace trovex
