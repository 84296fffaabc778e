/*
 * Builds the file as one growing byte vector to which every helper appends, so the order of the
 * calls is the order of the boxes. Each box goes through a header writer that needs the payload
 * size up front, since nothing is patched afterwards. Metadata takes a separate path that may
 * compress it first, and a failure there ends the whole build.
 */
#include "container.h"

#include "check.h"

namespace trovex {

namespace {

// Types are spelled as character lists because a string literal adds a terminating zero, and
// BoxType views exactly four chars.
constexpr char TYPE_SIGNATURE[4] = {'J', 'X', 'L', ' '};
constexpr char TYPE_FTYP[4] = {'f', 't', 'y', 'p'};
constexpr char TYPE_LEVEL[4] = {'j', 'x', 'l', 'l'};
constexpr char TYPE_CODESTREAM[4] = {'j', 'x', 'l', 'c'};
constexpr char TYPE_GAIN_MAP[4] = {'j', 'h', 'g', 'm'};
constexpr char TYPE_EXIF[4] = {'E', 'x', 'i', 'f'};
constexpr char TYPE_XMP[4] = {'x', 'm', 'l', ' '};
constexpr char TYPE_BROTLI[4] = {'b', 'r', 'o', 'b'};

void append_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  // Highest byte first: 20 in 4 bytes gives 00 00 00 14. Bits above the requested width are
  // dropped, so callers must pass a value that fits.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_type(std::vector<uint8_t>& out, BoxType type) {
  for (char c : type) out.push_back(static_cast<uint8_t>(c));
}

}  // namespace

void write_box_header(std::vector<uint8_t>& out, BoxType type, uint64_t payload_size) {
  // The size counts the header too: the limit 0xFFFFFFF7 plus 8 is 0xFFFFFFFF, the last value 32
  // bits hold.
  if (payload_size <= MAX_SMALL_BOX_PAYLOAD) {
    append_be(out, payload_size + 8, 4);
    append_type(out, type);
  } else {
    TROVEX_CHECK(payload_size <= UINT64_MAX - 16, "box size fits 64 bits");
    append_be(out, 1, 4);
    append_type(out, type);
    append_be(out, payload_size + 16, 8);
  }
}

void write_box(std::vector<uint8_t>& out, BoxType type, std::span<const uint8_t> payload) {
  write_box_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<EncodeError> write_metadata_box(std::vector<uint8_t>& out, BoxType type,
                                              std::span<const uint8_t> payload,
                                              const MetadataCompressor* compressor) {
  if (compressor == nullptr) {
    write_box(out, type, payload);
    return std::nullopt;
  }
  EncodeResult compressed = compressor->compress(payload);
  // Returns before anything is appended, so `out` is unchanged on failure.
  if (!compressed.ok()) return compressed.error();
  const std::vector<uint8_t>& bytes = compressed.bytes();
  // The inner type counts as payload: 100 compressed bytes give a payload of 104 and a box of 112.
  write_box_header(out, BoxType(TYPE_BROTLI), 4 + static_cast<uint64_t>(bytes.size()));
  append_type(out, type);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return std::nullopt;
}

EncodeResult write_container(std::vector<uint8_t> codestream, uint8_t level,
                             std::optional<std::span<const uint8_t>> exif,
                             std::optional<std::span<const uint8_t>> xmp,
                             const MetadataCompressor* compressor,
                             std::optional<std::span<const uint8_t>> gain_map_bundle) {
  TROVEX_CHECK(level == 5 || level == 10, "container level is 5 or 10");
  std::vector<uint8_t> out;
  // Signature, file type and level boxes, then the longest codestream header; later boxes may
  // still reallocate.
  out.reserve(12 + 20 + 9 + 16 + codestream.size());

  static constexpr uint8_t SIGNATURE_PAYLOAD[4] = {0x0D, 0x0A, 0x87, 0x0A};
  write_box(out, BoxType(TYPE_SIGNATURE), SIGNATURE_PAYLOAD);

  // Major brand "jxl ", minor version 0, one compatible brand "jxl ".
  static constexpr uint8_t FTYP_PAYLOAD[12] = {'j', 'x', 'l', ' ', 0, 0, 0, 0, 'j', 'x', 'l', ' '};
  write_box(out, BoxType(TYPE_FTYP), FTYP_PAYLOAD);

  const uint8_t level_payload[1] = {level};
  write_box(out, BoxType(TYPE_LEVEL), level_payload);

  write_box(out, BoxType(TYPE_CODESTREAM), codestream);
  // The swap releases the buffer now, whereas clear() would keep its capacity.
  std::vector<uint8_t>().swap(codestream);

  if (gain_map_bundle.has_value()) write_box(out, BoxType(TYPE_GAIN_MAP), *gain_map_bundle);

  // Presence decides, not length: an empty span still produces a box.
  if (exif.has_value()) {
    // The payload starts with the offset of the TIFF header, always 0.
    std::vector<uint8_t> payload(4, 0);
    payload.insert(payload.end(), exif->begin(), exif->end());
    if (auto error = write_metadata_box(out, BoxType(TYPE_EXIF), payload, compressor)) {
      return std::move(*error);
    }
  }
  if (xmp.has_value()) {
    if (auto error = write_metadata_box(out, BoxType(TYPE_XMP), *xmp, compressor)) {
      return std::move(*error);
    }
  }
  return out;
}

}  // namespace trovex
