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
  trovexenc::PngReadResult read = trovexenc::read_png(path);
  if (!read.image) {
    if (read.error.empty()) fault("a failed read gave no message");
    return 0;
  }
  trovexenc::PngImage& image = *read.image;  // the encode frees its samples
  const uint64_t pixels = uint64_t{image.width} * image.height;
  const uint64_t samples = pixels * trovexenc::png_channel_count(image.color_type);
  if (pixels == 0) fault("an image without pixels was read");
  if (image.bit_depth != 8 && image.bit_depth != 16) fault("bit depth not 8 or 16");
  if (image.sample_count() != samples || !image.samples.data) fault("sample count differs from the size");
  if (pixels > MAX_ENCODED_PIXELS) return 0;

  const std::vector<std::string> args = {"--lossless", "--speed=ultrafast", "--num_threads=1", path,
                                         "out.jxl"};
  const trovexenc::ParseResult parsed = trovexenc::parse_command_line(args);
  if (parsed.action != trovexenc::ParseResult::Action::Encode) fault("fixed command line refused");
  trovex::EncoderOptions options = trovexenc::options_from_command_line(parsed.command_line);
  trovexenc::apply_color_description(image, options);
  const trovex::EncodeResult result = trovexenc::encode(image, options);
  if (!result.ok()) {
    // Only what the file itself can cause: its colour description, or memory.
    using Kind = trovex::EncodeError::Kind;
    const Kind kind = result.error().kind();
    if (kind != Kind::InvalidOption && kind != Kind::AllocationFailed) {
      fault("encoding a read image failed: " + result.error().message());
    }
    return 0;
  }
  codestream_check::Expected expected;
  expected.width = image.width;
  expected.height = image.height;
  expected.xyb = false;
  expected.alpha = image.color_type == trovexenc::PngColorType::Rgba ||
                   image.color_type == trovexenc::PngColorType::GrayscaleAlpha;
  expected.icc = options.icc_profile.has_value();
  if (std::optional<std::string> wrong = codestream_check::check(result.bytes(), expected)) {
    fault("the file does not read back: " + *wrong);
  }
  return 0;
}
