// Fuzzes trovexenc's lossy road: the input's first byte picks the speed and
// whether the encode is progressive, its second the distance (0.05 to 25,
// spaced by ratio), and the rest is the PNG, read and encoded exactly as the
// command line would (options from a command line, colour description,
// dispatch by layout). Reading may fail with a message and encoding with an
// EncodeError the file can cause; nothing may crash, and every finished file
// must read back through the codestream header reader with the size, alpha
// and colour description of the image.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The tool's own colour description and dispatch are used as they are: its
// main file is compiled in here with its entry point renamed.
#define main trovexenc_tool_main
#include "main.cpp"
#undef main

#include "codestream_check.h"
#include "encode_road.h"
#include "fuzz_input_file.h"

namespace {

struct Speed {
  const char* name;
  // Larger images are read but not encoded, so that a run stays under a
  // second with the sanitizers on (measured on smooth pictures at the
  // limit and a small distance: 0.4 to 0.7 s). The layer trials, from medium on, need 4096
  // pixels, which only medium reaches within its second.
  uint64_t max_pixels;
};
constexpr Speed SPEEDS[] = {{"ultrafast", 1 << 17}, {"fastest", 1 << 17}, {"fast", 1 << 16},
                            {"medium", 1 << 13},    {"slow", 1 << 11},    {"extraslow", 1 << 10}};
constexpr size_t SPEED_COUNT = sizeof SPEEDS / sizeof SPEEDS[0];

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "png_lossy_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Speed& speed = SPEEDS[data[0] % SPEED_COUNT];
  const bool progressive = (data[0] / SPEED_COUNT) % 2 == 1;
  const double distance = 0.05 * std::pow(500.0, data[1] / 255.0);
  static FuzzInputFile file;
  const std::string& path = file.hold(data + 2, size - 2);
  trovexenc::PngReadResult read;
  trovexenc::PngImage* const read_image = encode_road::read_checked(path, read, fault);
  if (!read_image) return 0;
  trovexenc::PngImage& image = *read_image;
  if (uint64_t{image.width} * image.height > speed.max_pixels) return 0;

  char distance_text[32];
  std::snprintf(distance_text, sizeof distance_text, "--distance=%.4f", distance);
  std::vector<std::string> args = {std::string("--speed=") + speed.name, distance_text, "--num_threads=1", path,
                                   "out.jxl"};
  if (progressive) args.insert(args.begin(), "--progressive");
  const trovexenc::PngColorType type = image.color_type;
  const bool alpha = type == trovexenc::PngColorType::Rgba || type == trovexenc::PngColorType::GrayscaleAlpha;
  const bool rgb8 = type == trovexenc::PngColorType::Rgb && image.bit_depth == 8;
  trovex::EncoderOptions options;
  const std::optional<trovex::EncodeResult> result = encode_road::encode_checked(image, args, options, fault);
  if (!result) return 0;
  codestream_check::Expected expected;
  expected.width = image.width;
  expected.height = image.height;
  // 8-bit RGB may become a layered file: a vector layer (not XYB) or an ink
  // overlay (with an alpha channel); every other image is one XYB frame.
  if (!rgb8) expected.xyb = true;
  if (alpha || !rgb8) expected.alpha = alpha;
  // A profile may be written as the colour space it names.
  if (!options.icc_profile) expected.icc = false;
  if (std::optional<std::string> wrong = codestream_check::check(result->bytes(), expected)) {
    fault("the file does not read back: " + *wrong);
  }
  return 0;
}
