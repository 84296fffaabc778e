// Lossy input described by an ICC profile: the samples are converted from
// the profile's colour space to linear light (sRGB primaries, D65) with
// Little CMS before the XYB conversion, so the colours the header declares
// are the colours that get coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "color_encoding.h"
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

// The largest colour difference (CIEDE2000, over the sample grid of
// named_color_encoding_of_profile) at which a profile counts as the named
// colour space it stands for.
inline constexpr double NAMED_PROFILE_TOLERANCE = 0.5;

// The colour description the image header can name (white point D65;
// primaries sRGB, BT.2020 or P3; transfer sRGB, BT.709, linear or the DCI
// gamma of 2.6; grey with those curves) whose transform matches the profile's
// within NAMED_PROFILE_TOLERANCE on every sample of a grid over the profile's
// input (9 levels per channel, dense in the shadows), compared in CIELAB
// through Little CMS; the closest one when several do, with the profile's
// rendering intent. None when the profile is unreadable, of another colour
// space than `grey` says, or matches none of them.
std::optional<ColorEncoding> named_color_encoding_of_profile(std::span<const uint8_t> profile, bool grey);

}  // namespace trovex
