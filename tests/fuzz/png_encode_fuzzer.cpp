// Fuzzes trovexenc's PNG reader and the lossless encode behind it: any input
// is read, and an image read is encoded at the fastest speed exactly as the
// command line would (colour description and dispatch by layout). Reading may
// fail with a message and encoding with an EncodeError; nothing may crash,
// and every finished file must read back through the codestream header
// reader with the size, alpha and colour description of the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Larger images are read but not encoded, to keep each run short.
constexpr uint64_t MAX_ENCODED_PIXELS = uint64_t{1} << 20;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "png_encode_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzInputFile file;
  const std::string& path = file.hold(data, size);
  trovexenc::PngReadResult read;
  trovexenc::PngImage* const read_image = encode_road::read_checked(path, read, fault);
  if (!read_image) return 0;
  trovexenc::PngImage& image = *read_image;
  if (uint64_t{image.width} * image.height > MAX_ENCODED_PIXELS) return 0;

  const std::vector<std::string> args = {"--lossless", "--speed=ultrafast", "--num_threads=1", path,
                                         "out.jxl"};
  const trovexenc::PngColorType type = image.color_type;
  trovex::EncoderOptions options;
  const std::optional<trovex::EncodeResult> result = encode_road::encode_checked(image, args, options, fault);
  if (!result) return 0;
  codestream_check::Expected expected;
  expected.width = image.width;
  expected.height = image.height;
  expected.xyb = false;
  expected.alpha = type == trovexenc::PngColorType::Rgba || type == trovexenc::PngColorType::GrayscaleAlpha;
  expected.icc = options.icc_profile.has_value();
  if (std::optional<std::string> wrong = codestream_check::check(result->bytes(), expected)) {
    fault("the file does not read back: " + *wrong);
  }
  return 0;
}
