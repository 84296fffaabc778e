// What the two encode harnesses share: a PNG read as trovexenc reads it, and
// an image read encoded exactly as the command line would (options from a
// command line, colour description, dispatch by layout). Included after the
// tool's main file, whose functions it calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace encode_road {

// Reports a fault of the road and does not return.
using Fault = void (*)(const std::string&);

// The image the reader made of `path`, checked for a consistent size, layout
// and sample count; nothing when the reader refused the file (which it must
// do with a message).
inline trovexenc::PngImage* read_checked(const std::string& path, trovexenc::PngReadResult& read, Fault fault) {
  read = trovexenc::read_png(path);
  if (!read.image) {
    if (read.error.empty()) fault("a failed read gave no message");
    return nullptr;
  }
  trovexenc::PngImage& image = *read.image;
  const uint64_t pixels = uint64_t{image.width} * image.height;
  const uint64_t samples = pixels * trovexenc::png_channel_count(image.color_type);
  if (pixels == 0) fault("an image without pixels was read");
  if (image.bit_depth != 8 && image.bit_depth != 16) fault("bit depth not 8 or 16");
  if (image.sample_count() != samples || !image.samples.data) fault("sample count differs from the size");
  return &image;
}

// The image encoded with the options of the command line `args` (which must
// be one that encodes), `options` left holding them; nothing when the encode
// was refused for what the file itself can cause: its colour description, or
// memory. The encode frees the image's samples.
inline std::optional<trovex::EncodeResult> encode_checked(trovexenc::PngImage& image,
                                                          const std::vector<std::string>& args,
                                                          trovex::EncoderOptions& options, Fault fault) {
  const trovexenc::ParseResult parsed = trovexenc::parse_command_line(args);
  if (parsed.action != trovexenc::ParseResult::Action::Encode) fault("command line refused");
  options = trovexenc::options_from_command_line(parsed.command_line);
  trovexenc::apply_color_description(image, options);
  trovex::EncodeResult result = trovexenc::encode(image, options);
  if (!result.ok()) {
    using Kind = trovex::EncodeError::Kind;
    const Kind kind = result.error().kind();
    if (kind != Kind::InvalidOption && kind != Kind::AllocationFailed) {
      fault("encoding a read image failed: " + result.error().message());
    }
    return std::nullopt;
  }
  return result;
}

}  // namespace encode_road
