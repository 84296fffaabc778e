// Writing the encoded file to the file the output path names.
//
// A regular file (or a path that does not exist yet) is replaced in one step:
// the bytes go to a temporary file in the same directory, which takes the
// place of the old file only once it is complete, so the path only ever holds
// a complete file. The temporary has no name while it is written where the
// file system allows it; otherwise it is named, and removed again should the
// process be ended by a signal. A symbolic link is followed and its final
// target replaced (the link stays a link). A replaced file keeps its mode and,
// where the process may set them, its owner and group; a new file gets
// 0666 less the umask. A device, FIFO or any other existing file that is not
// a regular file is opened and written directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace trovexenc {

// Whether `output` names the file `input` names: the same file, also through
// symbolic links or another path or hard link (same device and inode). False
// when either does not exist.
bool names_same_file(const std::string& input, const std::string& output);

// Writes `bytes` to `path`; on failure returns the operating system's error
// text and leaves neither a temporary file nor a changed output path behind.
std::optional<std::string> write_file_replacing(const std::string& path,
                                                std::span<const uint8_t> bytes);

}  // namespace trovexenc
