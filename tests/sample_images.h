// The sample images of tests/data with the layout djxl writes them in, and
// the pixels the reference encoder's lossless file of one decodes to: the
// truth the command-line tests compare trovexenc's files against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "external_tools.h"

namespace test_tools {

struct SampleImage {
  const char* file;
  uint32_t channels, depth;  // as djxl writes them
  // The reference encoder stores the 16-bit alpha of the plasma images at 8
  // bits, and djxl then refuses to write its file at one depth for all
  // channels; those images have no reference pixels.
  bool reference = true;
};

inline constexpr SampleImage SAMPLE_IMAGES[] = {
    {"block.png", 3, 8},
    {"bw_text.png", 3, 8},
    {"camera.png", 1, 8},
    {"chelsea.png", 3, 8},
    {"chessboard_RGB.png", 3, 16},
    {"cicp_p3_coffee.png", 3, 8},
    {"cicp_pq16_plasma.png", 3, 16},
    {"coffee.png", 3, 8},
    {"foo3x5x4indexed.png", 4, 8},
    {"gray16_plasma.png", 1, 16},
    {"gray1_text.png", 1, 8},
    {"graya16_plasma.png", 2, 16, false},
    {"graya8_horse.png", 2, 8},
    {"green_palette.png", 3, 8},
    {"horse.png", 4, 8},
    {"logo.png", 4, 8},
    {"page.png", 1, 8},
    {"pal4_chelsea.png", 3, 8},
    {"rgb16_plasma.png", 3, 16},
    {"rgba16_plasma.png", 4, 16, false},
};

// A parameterised test's case names its image.
inline void PrintTo(const SampleImage& s, std::ostream* os) { *os << s.file; }

// The entries of SAMPLE_IMAGES named in `files`, in that order.
inline std::vector<SampleImage> sample_images(std::initializer_list<const char*> files) {
  std::vector<SampleImage> out;
  for (const char* f : files) {
    for (const SampleImage& s : SAMPLE_IMAGES) {
      if (std::string(s.file) == f) out.push_back(s);
    }
  }
  return out;
}

// One small image of each layout: grey, RGB and RGBA at 8 bits, a palette
// image, grey and RGB at 16 bits.
inline std::vector<SampleImage> layout_samples() {
  return sample_images({"camera.png", "coffee.png", "logo.png", "block.png", "gray16_plasma.png", "rgb16_plasma.png"});
}

inline fs::path sample_path(const SampleImage& s) { return fs::path(TROVEX_TEST_DATA) / s.file; }

// The file name without its extension, as a test name.
inline std::string sample_stem(const SampleImage& s) {
  const std::string n = s.file;
  return n.substr(0, n.find('.'));
}

inline bool have_cjxl() { return std::system("cjxl --version > /dev/null 2>&1") == 0; }

// The pixels of the reference encoder's lossless file of `png` as djxl writes
// them at `depth` bits per sample (files named `<tag>_ref.*` in `dir`).
inline ::testing::AssertionResult reference_pixels(const fs::path& png, uint32_t channels, uint32_t depth,
                                                   const fs::path& dir, const std::string& tag, Pnm& out) {
  const fs::path jxl = dir / (tag + "_ref.jxl");
  const fs::path pnm = dir / (tag + "_ref" + pnm_extension(channels));
  const std::string cmd =
      "cjxl " + quoted(png) + " " + quoted(jxl) + " -d 0 -e 1 --num_threads=1 --quiet > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return ::testing::AssertionFailure() << "cjxl failed on " << png;
  if (!djxl_to_pnm(jxl, pnm, depth)) return ::testing::AssertionFailure() << "djxl rejected cjxl's file of " << png;
  if (!read_pnm(pnm, out)) return ::testing::AssertionFailure() << "unreadable decoder output " << pnm;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult reference_pixels(const SampleImage& s, const fs::path& dir, Pnm& out) {
  return reference_pixels(sample_path(s), s.channels, s.depth, dir, sample_stem(s), out);
}

}  // namespace test_tools
