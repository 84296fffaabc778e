// Dots: curves of a single point. Just before a lossy frame is written they
// leave its curves for a small reference frame of their own, which the
// frame's patches add back wherever a dot sits, so a dot that occurs many
// times costs its pixels once.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/vardct.h"

namespace trovex {

// Takes the dots out of the state's curves, writes their reference frame to
// the state's writer and appends their patch entries. No curves are
// detected yet, so a frame never carries a dot and the state stays as it is.
void encode_dots_pass(FrameVariantState& state, const std::vector<int32_t>* alpha);

}  // namespace trovex
