// Writing the encoded file so that the output path only ever holds a complete
// file: the bytes go to a new temporary file beside it, which is renamed over
// the output path once everything is written and closed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace trovexenc {

// Writes `bytes` to `path`; on failure returns the operating system's error
// text and leaves neither the temporary file nor a changed output path behind.
std::optional<std::string> write_file_replacing(const std::string& path,
                                                std::span<const uint8_t> bytes);

}  // namespace trovexenc
