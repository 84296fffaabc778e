// The public encode entry points: one per sample layout and depth.
//
// Every entry takes the caller's interleaved samples (rows top to bottom, no
// padding; 16-bit samples in native byte order), the buffer's length counted
// in samples (not bytes), the width and height in pixels and read-only
// options, and returns the finished file's bytes or one EncodeError.
//
// Each entry validates its arguments in a fixed order and reports the first
// failure, then takes the lossless route when options.lossless is set and the
// lossy route otherwise. An entry keeps no state between calls; everything it
// creates is released before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "encoder_options.h"

namespace trovex {

// Called by an entry, at most once, when it reads the caller's samples no
// more: the lossless route calls it as soon as its planes are made, the
// entries of interleaved grey and alpha once the samples are split, the lossy
// colour entries once their linear planes are made. A caller
// that owns a large sample buffer frees it there rather than holding it
// through the encode. Entries given none call nothing.
using SamplesRead = std::function<void()>;

// Depth code of 16-bit samples. The samples of 10- and 12-bit images still
// occupy 16-bit containers; the largest sample value is 2^bits - 1.
enum class SampleDepth : uint8_t {
  Bits10 = 1,  // largest sample 1023
  Bits12 = 2,  // largest sample 4095
  Bits16 = 3,  // largest sample 65535
};

// Bits per sample of a depth code (10, 12 or 16); 0 for an invalid code.
uint32_t sample_depth_bits(SampleDepth depth);

// Grey, 8 bits, 1 sample per pixel. `alpha`, when given, is a separate plane
// of one 8-bit sample per pixel; it passes into the call's ownership.
EncodeResult encode_gray8(const uint8_t* samples, size_t length,
                          std::optional<std::vector<uint8_t>> alpha,
                          uint64_t width, uint64_t height,
                          const EncoderOptions& options, const SamplesRead& samples_read = {});

// Grey and alpha, 8 bits, 2 samples per pixel.
EncodeResult encode_gray_alpha8(const uint8_t* samples, size_t length,
                                uint64_t width, uint64_t height,
                                const EncoderOptions& options, const SamplesRead& samples_read = {});

// R, G, B, 8 bits, 3 samples per pixel.
EncodeResult encode_rgb8(const uint8_t* samples, size_t length,
                         uint64_t width, uint64_t height,
                         const EncoderOptions& options, const SamplesRead& samples_read = {});

// R, G, B, alpha, 8 bits, 4 samples per pixel.
EncodeResult encode_rgba8(const uint8_t* samples, size_t length,
                          uint64_t width, uint64_t height,
                          const EncoderOptions& options, const SamplesRead& samples_read = {});

// Grey, 16-bit containers, 1 sample per pixel. `alpha`, when given, is a
// separate plane of one 16-bit sample per pixel; it passes into the call's
// ownership.
EncodeResult encode_gray16(const uint16_t* samples, size_t length,
                           std::optional<std::vector<uint16_t>> alpha,
                           uint64_t width, uint64_t height,
                           const EncoderOptions& options, SampleDepth depth,
                           const SamplesRead& samples_read = {});

// Grey and alpha, 16 bits (depth code Bits16 implied), 2 samples per pixel.
EncodeResult encode_gray_alpha16(const uint16_t* samples, size_t length,
                                 uint64_t width, uint64_t height,
                                 const EncoderOptions& options, const SamplesRead& samples_read = {});

// R, G, B (and alpha when `has_alpha`), 16-bit containers, 3 or 4 samples
// per pixel.
EncodeResult encode_rgb16(const uint16_t* samples, size_t length,
                          uint64_t width, uint64_t height, bool has_alpha,
                          const EncoderOptions& options, SampleDepth depth,
                          const SamplesRead& samples_read = {});

}  // namespace trovex
