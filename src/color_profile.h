// Lossy input described by an ICC profile: the samples are converted from
// the profile's colour space to linear light (sRGB primaries, D65) with
// Little CMS before the XYB conversion, so the colours the header declares
// are the colours that get coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "encoder_options.h"
#include "image.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// Interleaved input: 1 (grey) or 3 (RGB) colour channels, optionally
// followed by alpha (skipped here), 8-bit or 16-bit samples (16-bit samples
// use the full 0..65535 range).
struct ProfileInput {
  std::span<const uint8_t> samples8;
  std::span<const uint16_t> samples16;
  bool sixteen_bit = false;
  uint32_t color_channels = 3;
  bool has_alpha = false;
  uint64_t width = 0;
  uint64_t height = 0;
};

// Linear planes of the image: three planes (R, G, B in the sRGB primaries)
// for RGB input, one plane (linear grey; planes 1 and 2 empty) for grey.
// A profile that cannot be used (unreadable, of another colour space than
// the samples, or refused by the colour engine) is an InvalidOption error;
// a failed image-sized allocation is an AllocationFailed error. RGB input
// may bring its own three planes of the image's size in `into`: every sample
// of them is written and they are the result.
Fallible<Image3> linearize_with_icc_profile(std::span<const uint8_t> profile, const ProfileInput& input,
                                            ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                            Image3* into = nullptr);

}  // namespace trovex
