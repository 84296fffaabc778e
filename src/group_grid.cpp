/*
 * Derives group and LF group counts from a frame size and a group size shift, and turns a cell
 * index into a rectangle of a plane. Counts round up, so the last column and row may be partial,
 * and grid_cell_rect cuts those cells at the plane's edge.
 */
#include "group_grid.h"

#include <algorithm>

#include "check.h"

namespace trovex {

GridRect grid_cell_rect(uint64_t cells_x, uint64_t dim, uint64_t index, uint64_t plane_width,
                         uint64_t plane_height) {
  TROVEX_CHECK(cells_x != 0 && dim != 0, "a grid has at least one cell per row and a non-zero cell size");
  GridRect r;
  r.x0 = (index % cells_x) * dim;
  r.y0 = (index / cells_x) * dim;
  // The comparison comes first because the unsigned subtraction would wrap for an origin past the
  // edge.
  r.width = plane_width > r.x0 ? std::min(dim, plane_width - r.x0) : 0;
  r.height = plane_height > r.y0 ? std::min(dim, plane_height - r.y0) : 0;
  return r;
}

ModularGroupGrid modular_group_grid(uint64_t width, uint64_t height) {
  return modular_group_grid_for_shift(width, height, 1);
}

ModularGroupGrid modular_group_grid_for_shift(uint64_t width, uint64_t height, uint32_t group_size_shift) {
  TROVEX_CHECK(group_size_shift <= 3, "group size shift is 0 to 3");
  ModularGroupGrid g;
  g.width = width;
  g.height = height;
  g.group_dim = uint64_t{128} << group_size_shift;
  g.lf_group_dim = g.group_dim * 8;
  // Rounds up: width 300 with 256-sample groups gives 2 columns, and width 0 gives 0.
  g.groups_x = (width + g.group_dim - 1) / g.group_dim;
  g.groups_y = (height + g.group_dim - 1) / g.group_dim;
  g.num_groups = g.groups_x * g.groups_y;
  g.lf_groups_x = (width + g.lf_group_dim - 1) / g.lf_group_dim;
  g.lf_groups_y = (height + g.lf_group_dim - 1) / g.lf_group_dim;
  g.num_lf_groups = g.lf_groups_x * g.lf_groups_y;
  return g;
}

}  // namespace trovex
