// The box container around a codestream: signature, file type and level
// boxes, the codestream box, then the gain-map and metadata boxes. Metadata
// boxes are written compressed ("brob") when the caller supplies a
// compressor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoder_options.h"

namespace trovex {

// A box type: four bytes, for example {'J', 'X', 'L', ' '}.
using BoxType = std::span<const char, 4>;

// Payloads longer than this need the 64-bit size form.
inline constexpr uint64_t MAX_SMALL_BOX_PAYLOAD = 0xFFFFFFF7u;

// Appends a box header for a payload of `payload_size` bytes: a 32-bit
// big-endian size of the whole box and the type, or, for payloads above
// MAX_SMALL_BOX_PAYLOAD, size 1, the type and a 64-bit big-endian size.
void write_box_header(std::vector<uint8_t>& out, BoxType type, uint64_t payload_size);

// Appends one box, header and payload.
void write_box(std::vector<uint8_t>& out, BoxType type, std::span<const uint8_t> payload);

// Appends `payload` as a box of `type`, or, with a compressor, as a "brob"
// box holding the type followed by the compressed bytes. A compressor's
// error is returned unchanged.
std::optional<EncodeError> write_metadata_box(std::vector<uint8_t>& out, BoxType type,
                                              std::span<const uint8_t> payload,
                                              const MetadataCompressor* compressor);

// The whole file: "JXL " signature box, "ftyp", "jxll" holding `level` (5 or
// 10), "jxlc" holding the codestream (consumed), then "jhgm" with the
// gain-map bundle, the "Exif" box (payload: 4 zero bytes, then the Exif
// bytes) and the "xml " box, each when given. A compressor failure returns
// its error and no bytes.
EncodeResult write_container(std::vector<uint8_t> codestream, uint8_t level,
                             std::optional<std::span<const uint8_t>> exif,
                             std::optional<std::span<const uint8_t>> xmp,
                             const MetadataCompressor* compressor,
                             std::optional<std::span<const uint8_t>> gain_map_bundle);

}  // namespace trovex
