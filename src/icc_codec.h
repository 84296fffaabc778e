// Compression of ICC profiles for the image header.
//
// A profile is stored in two stages. First it is rewritten as a "predicted
// ICC stream": a command stream and a data stream in which the 128-byte
// header becomes residuals against a template, the tag table becomes short
// commands with predicted offsets and sizes, well-known element types become
// one-byte commands and the numeric arrays of curves, lookup tables and gamut
// boundaries become prediction residuals. Every predicted stream is decoded
// again before use; a stream that does not reproduce the profile exactly is
// replaced by the plain form. Second, the stream is entropy-coded byte by byte
// with 41 byte contexts (42 with LZ77 copies), choosing the smallest of
// several token configurations, code shapes and cost-based LZ77 parses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "entropy/hybrid_uint.h"
#include "worker_scratch.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Entry point

// The largest profile the encoder accepts, in bytes. Real profiles are far
// smaller; the encode entry points refuse larger ones before any work.
inline constexpr size_t ICC_MAX_PROFILE_SIZE = size_t(1) << 20;

// Decoders read the two leading lengths and the whole command stream of a
// predicted ICC stream from its first 1024 bytes; a stream whose commands end
// later is refused.
inline constexpr size_t ICC_COMMANDS_WINDOW = 1024;

// Decoders refuse a stream that is long for the bits it is coded in: a stream
// of n bytes needs at least (ceil(n / 65536) - 1) * 2048 coded bits.
inline constexpr size_t ICC_STREAM_BYTES_FREE = 65536;
inline constexpr uint64_t ICC_BITS_PER_EXTRA_STREAM_BLOCK = 2048;

// Whether the lengths and commands of `stream` lie within the first
// ICC_COMMANDS_WINDOW bytes (false for a stream whose lengths do not parse).
bool icc_commands_in_window(std::span<const uint8_t> stream);

// Whether a decoder accepts a stream of `stream_size` bytes coded in
// `coded_bits` bits.
bool icc_stream_size_accepted(size_t stream_size, uint64_t coded_bits);

// Appends the compressed form of `profile` (non-empty) to `out`: the
// predicted (or plain) ICC stream's length and its entropy-coded bytes.
// Every profile up to ICC_MAX_PROFILE_SIZE gets a form decoders accept.
void encode_icc_profile(std::span<const uint8_t> profile, WorkerScratch& scratch, BitWriter& out);

// ---------------------------------------------------------------------------
// Predicted ICC stream

// The predicted stream of the profile; none when a predicted run cannot be
// formed.
std::optional<std::vector<uint8_t>> predict_icc_profile(std::span<const uint8_t> profile);

// The fallback stream: header residuals and one literal insert of the rest.
std::vector<uint8_t> plain_icc_stream(std::span<const uint8_t> profile);

// Decodes a predicted stream; none when it is malformed.
std::optional<std::vector<uint8_t>> decode_icc_stream(std::span<const uint8_t> stream);

// Whether the stream decodes to exactly `profile`.
bool verify_icc_stream(std::span<const uint8_t> stream, std::span<const uint8_t> profile);

// Interleaving of a block of n bytes with width w (h = ceil(n / w)): the
// block's bytes go, in order, to positions 0, h, 2h, ..., then 1, 1 + h, ...
std::vector<uint8_t> transpose_bytes(std::span<const uint8_t> block, size_t width);
// The inverse: reads the block from those positions in that order.
std::vector<uint8_t> untranspose_bytes(std::span<const uint8_t> block, size_t width);

// The predictor of predicted runs: the byte expected at start + i from the
// values one, two and three strides back (width 1, 2 or 4; order 0, 1 or 2).
uint8_t predict_icc_byte(std::span<const uint8_t> bytes, size_t start, size_t i, size_t stride, size_t width,
                         uint32_t order);

// ---------------------------------------------------------------------------
// Entropy coding of the stream

inline constexpr size_t ICC_BYTE_CONTEXTS = 41;
inline constexpr size_t ICC_DISTANCE_CONTEXT = 41;

// The context of every stream position (0..40).
std::vector<uint8_t> icc_stream_contexts(std::span<const uint8_t> stream);

// An LZ77 copy of the stream onto itself.
struct IccMatch {
  size_t start = 0;
  size_t length = 0;    // 3 .. 65536
  size_t distance = 0;  // 1 .. 2^20
  bool operator==(const IccMatch&) const = default;
};

inline constexpr size_t ICC_LZ77_MAX_LENGTH = 65536;
inline constexpr size_t ICC_LZ77_MAX_DISTANCE = size_t(1) << 20;

// Bit costs per context (41 byte contexts and the distance context), 128
// symbols each.
struct IccCostTable {
  std::vector<std::array<float, 128>> rows;
};

// The cheapest parse of the stream into literals and copies under the costs.
std::vector<IccMatch> parse_icc_lz77(std::span<const uint8_t> stream, std::span<const uint8_t> contexts,
                                     const IccCostTable& costs, uint32_t min_symbol, HybridUintConfig config);

// Writes U64(stream length) and the smallest coded form of the stream.
void write_icc_stream(std::span<const uint8_t> stream, WorkerScratch& scratch, BitWriter& out);

}  // namespace trovex
