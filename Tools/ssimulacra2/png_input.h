// PNG reading for the ssimulacra2 tool: any colour type and bit depth, turned
// into linear-light float planes through the sRGB transfer.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "ssimulacra2.h"

struct LinearImage {
  size_t width = 0;
  size_t height = 0;
  bool has_alpha = false;  // the file has an alpha channel or a tRNS chunk
  // Linear R, G, B premultiplied by alpha, then alpha (only when has_alpha);
  // width * height each.
  std::array<trovex::Ssimulacra2Buffer, 4> planes;
};

// Reads a PNG file. On failure returns false and sets `error`.
bool read_png_linear(const std::string& path, LinearImage& image, std::string& error);

// The colour planes blended over a uniform grey `background` (linear light):
// a * c + (1 - a) * background per channel.
std::array<trovex::Ssimulacra2Buffer, 3> blend_over(const LinearImage& image, float background);
