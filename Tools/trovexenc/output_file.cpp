#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace trovexenc {

namespace {

// Removes the temporary file unless the write went through.
struct TemporaryFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

std::optional<std::string> write_file_replacing(const std::string& path,
                                                std::span<const uint8_t> bytes) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  TemporaryFile temp;
  std::random_device random;
  for (int attempt = 0; attempt < 100 && temp.fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    const std::string candidate = dir + "." + base + suffix;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp.fd = fd;
      temp.path = candidate;
    } else if (errno != EEXIST) {
      return error_text(errno);
    }
  }
  if (temp.fd < 0) return error_text(EEXIST);

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_text(errno);
    }
    done += static_cast<size_t>(n);
  }
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return error_text(errno);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return error_text(errno);
  temp.keep = true;
  return std::nullopt;
}

}  // namespace trovexenc
