// Shared test support: running the external JPEG XL tools (files in and out,
// djxl's PGM/PPM/PAM output, jxlinfo's listing), reproducible noise and
// per-test scratch folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_tools {

namespace fs = std::filesystem;

// A cheap integer hash for reproducible noise in generated test images.
inline uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// A fresh folder for the running test: <tmp>/<prefix>_<pid>_<test name>.
inline fs::path make_test_scratch_dir(const std::string& prefix) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  const fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(getpid()) + "_" + name);
  fs::create_directories(dir);
  return dir;
}

inline void remove_test_scratch_dir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

// The running test's scratch folder, removed with the object (also when an
// assertion leaves the test early).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) : path_(make_test_scratch_dir(prefix)) {}
  ~ScratchDir() { remove_test_scratch_dir(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline bool have_djxl() { return std::system("djxl --version > /dev/null 2>&1") == 0; }

// A path in single quotes for a shell command (test paths hold no quotes).
inline std::string quoted(const fs::path& p) {
  std::string q = p.string();
  q.insert(q.begin(), '\'');
  q.push_back('\'');
  return q;
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A decoded PGM (P5), PPM (P6) or PAM (P7).
struct Pnm {
  uint32_t width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<uint16_t> samples;
};

inline bool read_pnm(const fs::path& p, Pnm& out) {
  const std::vector<uint8_t> bytes = read_file(p);
  size_t pos = 0;
  auto token = [&]() {
    std::string t;
    while (pos < bytes.size()) {
      const char c = static_cast<char>(bytes[pos]);
      if (c == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos;
        if (!t.empty()) break;
      } else {
        t += c;
        ++pos;
      }
    }
    return t;
  };
  const std::string magic = token();
  if (magic == "P5" || magic == "P6") {
    out.channels = magic == "P5" ? 1 : 3;
    out.width = std::stoul(token());
    out.height = std::stoul(token());
    out.maxval = std::stoul(token());  // exactly one whitespace byte follows, consumed
  } else if (magic == "P7") {
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH") out.width = std::stoul(token());
      if (t == "HEIGHT") out.height = std::stoul(token());
      if (t == "DEPTH") out.channels = std::stoul(token());
      if (t == "MAXVAL") out.maxval = std::stoul(token());
      if (t == "TUPLTYPE") token();
    }
  } else {
    return false;
  }
  const size_t n = size_t(out.width) * out.height * out.channels;
  const size_t bps = out.maxval > 255 ? 2 : 1;
  if (bytes.size() < pos + n * bps) return false;
  out.samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    out.samples[i] = bps == 2 ? static_cast<uint16_t>(bytes[pos + 2 * i] << 8 | bytes[pos + 2 * i + 1])
                              : bytes[pos + i];
  }
  return true;
}

inline const char* pnm_extension(uint32_t channels) {
  return channels == 1 ? ".pgm" : channels == 3 ? ".ppm" : ".pam";
}


// djxl's float RGB output (PFM, rows bottom to top, either byte order) as
// row-major RGB floats; false when the file is not a 3-channel PFM.
inline bool read_pfm(const fs::path& p, uint64_t& w, uint64_t& h, std::vector<float>& rgb) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return false;
  char kind[3] = {};
  double scale = 0;
  unsigned long ww = 0, hh = 0;
  if (std::fscanf(f, "%2s %lu %lu %lf", kind, &ww, &hh, &scale) != 4 || std::string(kind) != "PF") {
    std::fclose(f);
    return false;
  }
  std::fgetc(f);
  w = ww;
  h = hh;
  std::vector<float> raw(w * h * 3);
  const size_t got = std::fread(raw.data(), 4, raw.size(), f);
  std::fclose(f);
  if (got != raw.size()) return false;
  if (scale > 0) {  // big-endian samples
    for (float& v : raw) {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&v, &u, 4);
    }
  }
  rgb.resize(raw.size());
  for (uint64_t y = 0; y < h; ++y) std::copy_n(&raw[(h - 1 - y) * w * 3], w * 3, &rgb[y * w * 3]);
  return true;
}

// djxl's float RGB picture of a codestream (written to `dir`); with an alpha
// channel djxl writes the colour to a "-ec0" file, which `alpha` reads
// instead. Earlier outputs are removed first, so a failed decode never reads
// a stale picture.
inline bool djxl_float_rgb(const fs::path& dir, const std::vector<uint8_t>& bytes, uint64_t& w, uint64_t& h,
                           std::vector<float>& rgb, bool alpha = false) {
  const fs::path jxl = dir / "f.jxl", pfm = dir / "f.pfm", colour = dir / "f-ec0.pfm";
  for (const fs::path& f : {pfm, colour}) fs::remove(f);
  write_file(jxl, bytes);
  return std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()) == 0 &&
         read_pfm(alpha ? colour : pfm, w, h, rgb);
}

// Decodes `jxl` with djxl into `pnm` at `depth` bits per sample; true on success.
inline bool djxl_to_pnm(const fs::path& jxl, const fs::path& pnm, uint32_t depth) {
  const std::string cmd = "djxl " + quoted(jxl) + " " + quoted(pnm) + " --bits_per_sample=" + std::to_string(depth) +
                          " --num_threads=1 --quiet > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline bool have_jxlinfo() { return access("/usr/bin/jxlinfo", X_OK) == 0; }

// What `jxlinfo -v` prints for `file` (standard output and error together).
inline std::string run_jxlinfo(const std::vector<uint8_t>& file, const std::string& tag) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "trovex_jxlinfo_" + std::to_string(getpid()) + "_" + tag;
  const fs::path in = dir / (stem + ".jxl");
  const fs::path out = dir / (stem + ".out");
  write_file(in, file);
  const std::string cmd = "/usr/bin/jxlinfo -v " + quoted(in) + " >" + quoted(out) + " 2>&1";
  if (std::system(cmd.c_str()) == -1) return "could not run jxlinfo";
  const std::vector<uint8_t> text = read_file(out);
  fs::remove(in);
  fs::remove(out);
  return std::string(text.begin(), text.end());
}

// A shell command's exit status (-1 when it did not exit normally) and what it
// printed on its standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

}  // namespace test_tools
