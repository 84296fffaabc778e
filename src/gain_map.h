// The gain-map bundle: the payload of the container's "jhgm" box, holding
// the ISO 21496-1 metadata, an optional alternate colour encoding and ICC
// profile, and the gain-map image's own codestream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "encoder_options.h"

namespace trovex {

// The bundle and whether the container must declare level 10.
struct GainMapBundle {
  std::vector<uint8_t> bytes;
  bool needs_level_10 = false;
};

// Nothing (no gain map requested), the bundle, or the error that ends the
// encode.
using GainMapResult = std::variant<std::monostate, GainMapBundle, EncodeError>;

// Validates the request of the options, encodes the gain-map image with the
// entry point of its layout and builds the bundle.
GainMapResult prepare_gain_map(const EncoderOptions& options);

// The options of the gain-map image's own encode.
EncoderOptions gain_map_encode_options(const EncoderOptions& options, const GainMapInput& input);

// The ISO 21496-1 binary form of the metadata (big-endian; one channel when
// the three are equal; the common-denominator form when it fits).
std::variant<std::vector<uint8_t>, EncodeError> write_gain_map_metadata(const GainMapMetadata& metadata);

// Packs the bundle fields.
std::variant<std::vector<uint8_t>, EncodeError> write_gain_map_bundle(
    std::span<const uint8_t> metadata, const std::optional<ColorEncoding>& alternate_color_encoding,
    const std::optional<std::vector<uint8_t>>& alternate_icc, std::span<const uint8_t> codestream);

}  // namespace trovex
