// PNG reading for the ssimulacra2 tool: any colour type and bit depth, turned
// into linear sRGB float planes through the file's ICC profile when it has a
// usable one, else through the sRGB transfer.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "colour_profile.h"
#include "ssimulacra2.h"

struct LinearImage {
  size_t width = 0;
  size_t height = 0;
  bool has_alpha = false;  // the file has an alpha channel or a tRNS chunk
  // Linear R, G, B premultiplied by alpha, then alpha (only when has_alpha);
  // width * height each.
  std::array<std::vector<float>, 4> planes;
  // Only when has_alpha: the stored R, G, B codes as read (grey files give
  // three equal planes), which the metric blends over a background before
  // making them linear.
  std::array<std::vector<float>, 3> encoded;
  int colour_channels = 3;   // 1 for grey files
  SampleDecoding decoding;   // how the stored samples were made linear
  std::string colour_note;   // why an embedded profile was not used, if it was not
};

// Reads a PNG file. On failure returns false and sets `error`. Sample memory
// is taken as rows are decoded, so a file declaring more rows than its data
// holds fails with its read error without first reserving the declared size.
// With `description`, the samples are made linear by it instead of by the
// file's own colour chunks.
bool read_png_linear(const std::string& path, LinearImage& image, std::string& error,
                     const SampleDecoding* description = nullptr);

// The colour planes of an image with alpha blended over a uniform background
// given as a stored value: a * c + (1 - a) * background per channel on the
// stored samples, then made linear as the file's samples are.
std::array<trovex::Ssimulacra2Buffer, 3> blend_over(const LinearImage& image, float background);
