// Colour description of an image's samples, as the four codes of the JPEG XL
// colour encoding. Transfer and primaries codes share the ITU-T H.273
// numbering (primaries 11 is P3 with the white point given separately);
// rendering intents follow the ICC numbering.
#pragma once

#include <cstdint>

namespace trovex {

struct ColorEncoding {
  uint32_t rendering_intent = 1;  // 0 perceptual, 1 relative, 2 saturation, 3 absolute
  uint32_t white_point = 1;       // 1 = D65
  uint32_t transfer = 13;         // 13 = sRGB
  uint32_t primaries = 1;         // 1 = BT.709 / sRGB

  friend bool operator==(const ColorEncoding&, const ColorEncoding&) = default;
};

}  // namespace trovex
