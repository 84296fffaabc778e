// Colour description of an image's samples, as the four codes of the JPEG XL
// colour encoding. Transfer and primaries codes share the ITU-T H.273
// numbering (primaries 11 is P3 with the white point given separately);
// rendering intents follow the ICC numbering. White point and primaries code
// 2 mean "custom": the chromaticities below are then written as they are. A
// set gamma replaces the transfer code with a pure power curve.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace trovex {

// A CIE 1931 chromaticity.
struct Chromaticity {
  double x = 0.0;
  double y = 0.0;

  friend bool operator==(const Chromaticity&, const Chromaticity&) = default;
};

inline constexpr uint32_t CUSTOM_COLOR_CODE = 2;

struct ColorEncoding {
  uint32_t rendering_intent = 1;  // 0 perceptual, 1 relative, 2 saturation, 3 absolute
  uint32_t white_point = 1;       // 1 = D65, 2 = custom (`white`)
  uint32_t transfer = 13;         // 13 = sRGB; unused when `gamma` is set
  uint32_t primaries = 1;         // 1 = BT.709 / sRGB, 2 = custom (`red`, `green`, `blue`)
  // Custom chromaticities; read only when the codes above say custom.
  Chromaticity white{0.3127, 0.3290};
  Chromaticity red{0.640, 0.330};
  Chromaticity green{0.300, 0.600};
  Chromaticity blue{0.150, 0.060};
  // Encoding exponent of a pure power transfer: stored = linear^gamma, with
  // 0 < gamma < 1 (0.45455 is the common "gamma 2.2"). Written in steps of
  // 1e-7.
  std::optional<double> gamma = std::nullopt;

  friend bool operator==(const ColorEncoding&, const ColorEncoding&) = default;
};

}  // namespace trovex
