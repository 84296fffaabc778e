// The command-line encoder on PNG files whose ICC profile reaches the PNG
// reader's 64 MiB chunk limit or the encoder's 1 MiB profile limit: each is
// refused with its limit in the message, and no output file is written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "test_png.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 64 << 20 is 67108864, so the case one byte below it expects 67108863 in its message.
constexpr size_t CHUNK_LIMIT = size_t{64} << 20;

// A zlib stream of `size` zero bytes.
Bytes deflated_zeros(size_t size) {
  // Zero initialisation leaves the allocator hooks null, which makes zlib use its own, and
  // avail_in at 0, which makes the loop load input on its first pass.
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  // One block of 1 MiB is fed again and again, so even a 64 MiB profile never sits in memory
  // whole.
  const Bytes zeros(size_t{1} << 20, 0);
  Bytes out;
  Bytes buffer(size_t{1} << 16);
  size_t left = size;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Refill only once deflate has used up the last block. For 1 MiB + 1 bytes the first pass
    // takes 1 MiB and leaves 1; the final byte goes in on a later pass.
    if (z.avail_in == 0 && left > 0) {
      const size_t n = std::min(left, zeros.size());
      z.next_in = const_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    // Once the last block has been handed over, left stays 0, so Z_FINISH is repeated until the
    // stream ends, as zlib requires. A size of 0 goes straight to Z_FINISH.
    status = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible in this call; the next pass offers an
    // empty output buffer again.
    EXPECT_TRUE(status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR);
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
  }
  deflateEnd(&z);
  return out;
}

// A 1x1 RGB PNG whose iCCP profile is `profile_size` zero bytes.
Bytes png_with_zero_profile(size_t profile_size) {
  using namespace test_png;
  Bytes png = signature();
  put_chunk(png, "IHDR", ihdr(1, 1, 8, RGB));
  // The chunk starts with the profile name "p", its terminating zero and compression method 0
  // (deflate); the zlib stream follows directly.
  Bytes iccp = {'p', 0, 0};
  const Bytes z = deflated_zeros(profile_size);
  iccp.insert(iccp.end(), z.begin(), z.end());
  put_chunk(png, "iCCP", iccp);
  put_chunk(png, "IDAT", idat({10, 20, 30}, 1));
  put_chunk(png, "IEND", {});
  return png;
}

using ToolRun = test_tools::CommandResult;

// Standard error is merged into the captured output, which is where the tests look for the refusal
// message.
ToolRun run_trovexenc(const fs::path& input, const fs::path& output) {
  return test_tools::run_command(std::string("'") + TROVEXENC_PATH + "' --lossless '" + input.string() + "' '" +
                                 output.string() + "' 2>&1");
}

TEST(PngIccLimit, ProfilesAtTheLimitsAreRefusedWithTheirLimit) {
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("png_icc_limit_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const struct {
    const char* name;
    std::string input;  // a path, or empty for a generated profile of `size` bytes
    size_t size;
    const char* message;
  } cases[] = {
      {"just below the chunk limit", "", CHUNK_LIMIT - 1,
       "invalid option: ICC profile of 67108863 bytes is larger than the limit of 1048576 bytes (1 MiB)"},
      {"at the chunk limit", "", CHUNK_LIMIT, "the ICC profile reaches the 64 MiB limit"},
      {"fuzzed 64 MiB profile", std::string(TROVEX_TEST_DATA) + "/icc-64mib.png", 0,
       "the ICC profile reaches the 64 MiB limit"},
      {"one byte above the encoder limit", "", (size_t{1} << 20) + 1,
       "invalid option: ICC profile of 1048577 bytes is larger than the limit of 1048576 bytes (1 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path input = c.input;
    if (c.input.empty()) {
      input = dir / "in.png";
      const Bytes png = png_with_zero_profile(c.size);
      // The temporary stream is destroyed at the end of this statement, so the file is flushed and
      // closed before the encoder opens it.
      std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    // All cases share this path, so the check below also relies on no earlier case having left a
    // file there.
    const fs::path output = dir / "out.jxl";
    const ToolRun r = run_trovexenc(input, output);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(output));
  }
  fs::remove_all(dir);
}

// The largest accepted profile, written and read back exactly by the
// reference decoder.
TEST(PngIccLimit, ProfileAtTheEncoderLimitIsKept) {
  if (access("/usr/bin/djxl", X_OK) != 0) GTEST_SKIP() << "djxl is not installed";
  const fs::path dir = fs::temp_directory_path() / ("png_icc_limit_test_kept_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Exactly 1048576 bytes: the limit itself is accepted, while one byte more is refused in the
  // test above.
  const Bytes png = png_with_zero_profile(size_t{1} << 20);
  std::ofstream(dir / "in.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  const ToolRun r = run_trovexenc(dir / "in.png", dir / "out.jxl");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string command = "/usr/bin/djxl '" + (dir / "out.jxl").string() + "' '" + (dir / "out.png").string() +
                              "' --icc_out='" + (dir / "out.icc").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream f(dir / "out.icc", std::ios::binary);
  const Bytes icc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of two vectors of a
  // million bytes.
  EXPECT_TRUE(icc == Bytes(size_t{1} << 20, 0));
  fs::remove_all(dir);
}

}  // namespace
