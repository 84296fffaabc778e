// Fuzzes the ssimulacra2 tool's PNG reader: any input is read into linear
// planes (through its ICC profile when it has a usable one) and, with alpha,
// blended over grey. Reading may fail with a message, nothing may crash, and
// an image read has planes of its size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input_file.h"
#include "png_input.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ssimulacra2_png_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzInputFile file;
  const std::string& path = file.hold(data, size);
  LinearImage image;
  std::string error;
  if (!read_png_linear(path, image, error)) {
    if (error.empty()) fault("a failed read gave no message");
    return 0;
  }
  const size_t pixels = image.width * image.height;
  if (pixels == 0) fault("an image without pixels was read");
  for (size_t c = 0; c < (image.has_alpha ? 4u : 3u); ++c) {
    if (image.planes[c].size() != pixels) fault("a plane differs from the image size");
  }
  if (image.has_alpha) {  // as the tool does, only images with alpha are blended
    const auto blended = blend_over(image, 0.5f);
    for (const auto& plane : blended) {
      if (plane.size() != pixels) fault("a blended plane differs from the image size");
    }
  }
  return 0;
}
