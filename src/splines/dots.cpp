#include "splines/dots.h"

namespace trovex {

void encode_dots_pass(FrameVariantState& state, const std::vector<int32_t>* alpha) {
  // Without a curve set there are no dots: nothing to move, no frame, no
  // entries.
  (void)state;
  (void)alpha;
}

}  // namespace trovex
