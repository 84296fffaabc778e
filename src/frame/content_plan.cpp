/*
 * Runs the content analysis once and copies its outcome into the frame plan, so that the matrix
 * set, the scale levels and the flags all follow from the same switches.
 */
#include "frame/content_plan.h"

#include <algorithm>

#include "frame/content_statistics.h"
#include "frame/frame_params.h"
#include "quant_weights_frame.h"

namespace trovex {

void plan_from_content(VardctFramePlan& plan, const XybPlanes& image, float distance, SpeedTier tier, bool grey,
                       bool cv_judge_primary, ThreadPool* pool) {
  const ContentTuning t = analyse_frame_content(image.planes, image.width, image.height, distance,
                                                frame_params_from_distance(distance).x_qm_scale, tier, grey, pool);
  plan.matrices = &xyb_frame_matrix_set(
      tier, distance,
      MatrixSetSwitches{t.matrix_switch_colour, t.matrix_switch_edges, t.alternate_matrix_switch, t.custom_matrix_switch,
                        cv_judge_primary});
  // The floor is 2, or 3 with the alternate set: an analysed level of 2 becomes 3 under that set,
  // while a level of 5 stays 5 either way.
  plan.qm_levels.min_x_qm_scale = std::max(t.min_x_qm_scale, t.alternate_matrix_switch ? 3u : 2u);
  plan.qm_levels.b_qm_scale = t.b_qm_scale;
  plan.flat_content = t.flat_content;
  plan.chroma_texture_boost = t.b_edge_switch || t.alternate_matrix_switch;
  plan.alternate_matrices = t.alternate_matrix_switch;
  plan.custom_matrices = t.custom_matrix_switch;
  plan.cv_judge_primary = cv_judge_primary;
}

}  // namespace trovex
