// The ssimulacra2 command-line tool, run as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "ssimulacra2.h"
#include "test_png.h"

namespace {

namespace fs = std::filesystem;

std::string tool_path() {
  std::string path = TROVEXENC_PATH;
  const std::string tail = "trovexenc/trovexenc";
  if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
    path.replace(path.size() - tail.size(), tail.size(), "ssimulacra2/ssimulacra2");
  return path;
}

using ToolRun = test_tools::CommandResult;

// The address sanitizer reserves terabytes of address space at start-up, so
// a tool built with it cannot start under an address-space limit.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOOL_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOOL_UNDER_ADDRESS_SANITIZER 1
#endif
#if defined(TOOL_UNDER_ADDRESS_SANITIZER)
constexpr bool kAddressLimitUsable = false;
#else
constexpr bool kAddressLimitUsable = true;
#endif

ToolRun run_tool(const std::string& a, const std::string& b) {
  std::string command = "'";
  command += tool_path();
  for (const std::string* arg : {&a, &b}) {
    command += "' '";
    command += *arg;
  }
  command += "' 2>/dev/null";
  return test_tools::run_command(command);
}

double score_of(const ToolRun& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  return std::stod(r.out);
}

std::string data(const std::string& name) { return std::string(TROVEX_TEST_DATA) + "/" + name; }

// --- Synthetic inputs. ---

using test_png::put_be32;
using test_png::zlib_stored;

// samples: row-major, `channels` per pixel, each 0..(2^depth - 1).
// colour_type: 0 grey, 2 RGB, 4 grey+alpha, 6 RGBA. A non-empty `icc`
// profile is embedded as an iCCP chunk.
void write_png(const fs::path& path, uint32_t w, uint32_t h, int colour_type, int depth,
               const std::vector<uint16_t>& samples, const std::vector<uint8_t>& icc = {}) {
  const uint32_t channels = colour_type == 0 ? 1 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 4;
  std::vector<uint8_t> packed;
  for (size_t i = 0; i < size_t(w) * h * channels; ++i) {
    if (depth == 16) packed.push_back(static_cast<uint8_t>(samples[i] >> 8));
    packed.push_back(static_cast<uint8_t>(samples[i]));
  }
  std::vector<uint8_t> png = test_png::signature();
  test_png::put_chunk(png, "IHDR", test_png::ihdr(w, h, static_cast<uint8_t>(depth), static_cast<uint8_t>(colour_type)));
  if (!icc.empty()) {
    std::vector<uint8_t> body = {'p', 0, 0};
    const std::vector<uint8_t> z = zlib_stored(icc);
    body.insert(body.end(), z.begin(), z.end());
    test_png::put_chunk(png, "iCCP", body);
  }
  test_png::put_chunk(png, "IDAT", test_png::idat(packed, h));
  test_png::put_chunk(png, "IEND", {});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
}

// --- A minimal ICC profile writer: matrix/TRC (RGB) or grey TRC profiles. ---

struct IccTag {
  const char* signature;
  std::vector<uint8_t> data;
};

void put_s15f16(std::vector<uint8_t>& out, double v) {
  put_be32(out, static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))));
}

std::vector<uint8_t> xyz_tag(double x, double y, double z) {
  std::vector<uint8_t> d = {'X', 'Y', 'Z', ' ', 0, 0, 0, 0};
  for (double v : {x, y, z}) put_s15f16(d, v);
  return d;
}

// A curv tag: no entries is the identity, one entry a gamma (u8.8).
std::vector<uint8_t> curv_tag(const std::vector<uint16_t>& entries) {
  std::vector<uint8_t> d = {'c', 'u', 'r', 'v', 0, 0, 0, 0};
  put_be32(d, static_cast<uint32_t>(entries.size()));
  for (uint16_t e : entries) d.insert(d.end(), {static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)});
  while (d.size() % 4 != 0) d.push_back(0);
  return d;
}

// A para tag of function type 3, the sRGB curve.
std::vector<uint8_t> srgb_para_tag() {
  std::vector<uint8_t> d = {'p', 'a', 'r', 'a', 0, 0, 0, 0, 0, 3, 0, 0};
  for (double v : {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}) put_s15f16(d, v);
  return d;
}

std::vector<uint8_t> icc_profile(const char* colour_space, const std::vector<IccTag>& tags) {
  std::vector<uint8_t> header(128, 0);
  std::memcpy(&header[12], "mntr", 4);
  std::memcpy(&header[16], colour_space, 4);
  std::memcpy(&header[20], "XYZ ", 4);
  std::memcpy(&header[36], "acsp", 4);
  header[8] = 4;  // version 4.3
  header[9] = 0x30;
  std::vector<uint8_t> table;
  put_be32(table, static_cast<uint32_t>(tags.size()));
  size_t offset = 128 + 4 + 12 * tags.size();
  std::vector<uint8_t> data;
  for (const IccTag& t : tags) {
    table.insert(table.end(), t.signature, t.signature + 4);
    put_be32(table, static_cast<uint32_t>(offset + data.size()));
    put_be32(table, static_cast<uint32_t>(t.data.size()));
    data.insert(data.end(), t.data.begin(), t.data.end());
  }
  std::vector<uint8_t> out = std::move(header);
  for (const std::vector<uint8_t>* part : {&table, &data})
    for (uint8_t b : *part) out.push_back(b);
  const uint32_t size = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return out;
}

// sRGB primaries adapted to D50, with the given tone curve for all three.
std::vector<uint8_t> srgb_primaries_profile(const std::vector<uint8_t>& trc) {
  return icc_profile("RGB ", {{"rXYZ", xyz_tag(0.4360747, 0.2225045, 0.0139322)},
                              {"gXYZ", xyz_tag(0.3850649, 0.7168786, 0.0971045)},
                              {"bXYZ", xyz_tag(0.1430804, 0.0606169, 0.7141733)},
                              {"rTRC", trc},
                              {"gTRC", trc},
                              {"bTRC", trc}});
}

class Ssimulacra2ToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_tools::make_test_scratch_dir("trovex_ssimulacra2_tool");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A smooth RGB gradient with some texture, 8-bit.
std::vector<uint16_t> rgb8_picture(uint32_t w, uint32_t h) {
  std::vector<uint16_t> s;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      s.push_back(static_cast<uint16_t>((x * 255) / (w - 1)));
      s.push_back(static_cast<uint16_t>((y * 255) / (h - 1)));
      s.push_back(static_cast<uint16_t>(((x / 4 + y / 4) % 2) * 120 + 60));
    }
  return s;
}

double srgb8_to_linear(uint16_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

TEST(Ssimulacra2Tool, IdenticalImagesScoreExactly100) {
  for (const char* name : {"ssimulacra2_coffee128.png", "ssimulacra2_coffee128_q30.png"}) {
    const ToolRun r = run_tool(data(name), data(name));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "100.00000000\n");
  }
}

// A 74-byte interlaced file whose header declares 16000 x 16000 RGBA 16-bit
// samples (2 GB decoded): refused from its header, before any sample memory
// is taken, with the encoder's decoded-size limit.
TEST(Ssimulacra2Tool, RefusesImagesAboveTheDecodedSizeLimit) {
  const std::string bomb = data("ssim-bomb-interlaced.png");
  std::string command = "'";
  command += tool_path();
  command += "' '" + bomb + "' '" + bomb + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int raw = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
  EXPECT_NE(out.find("image too large: 16000x16000 pixels decode to more than 1073741824 bytes"), std::string::npos)
      << out;
}

// The tool's stdout and stderr together, and its exit status, of a shell
// command line that runs it (`prefix` goes before the tool's path).
struct ToolOutput {
  int status = -1;
  std::string text;
};
ToolOutput run_tool_with_stderr(const std::string& prefix, const std::string& a, const std::string& b) {
  const std::string command = prefix + "'" + tool_path() + "' '" + a + "' '" + b + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ToolOutput result;
  if (pipe == nullptr) return result;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.text.append(buf, n);
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// 140 bytes declaring a 32768 x 32768 grey image (1 GiB of samples, within
// the decoded-size limit) with almost no data: the tool must end with the
// read error the missing rows give, taking sample memory only for the rows
// that arrive, so that a 500 MB address-space limit is never reached.
TEST(Ssimulacra2Tool, TakesSampleMemoryOnlyForTheRowsTheFileHolds) {
  if (!kAddressLimitUsable) GTEST_SKIP() << "the sanitizer build cannot run under an address-space limit";
  const std::string file = data("ssim-declared-32768.png");
  const ToolOutput r = run_tool_with_stderr("ulimit -v 500000; ", file, file);
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_NE(r.text.find("cannot read"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("too large"), std::string::npos) << r.text;
}

// An interlaced image is decoded whole before its rows are converted, so a
// file that cannot hold its declared rows (8000 x 8000 grey, 64 MB of
// samples, within the decoded-size limit, from a few bytes of data) is
// refused before the sample memory is taken.
TEST_F(Ssimulacra2ToolFiles, RefusesAnInterlacedFileTooShortForItsRows) {
  if (!kAddressLimitUsable) GTEST_SKIP() << "the sanitizer build cannot run under an address-space limit";
  std::vector<uint8_t> png = test_png::signature();
  std::vector<uint8_t> header = test_png::ihdr(8000, 8000, 8, 0);
  header.back() = 1;  // Adam7
  test_png::put_chunk(png, "IHDR", header);
  test_png::put_chunk(png, "IDAT", test_png::idat(std::vector<uint8_t>(16, 0), 1));
  test_png::put_chunk(png, "IEND", {});
  std::ofstream(file("short.png"), std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  const ToolOutput r = run_tool_with_stderr("ulimit -v 500000; ", file("short.png"), file("short.png"));
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_NE(r.text.find("the file is too short for an image of 8000x8000 pixels"), std::string::npos) << r.text;
}

// The scores of the published version 2.1 tool on these pairs. The two rows
// with alpha (drawn and bilevel content) come out about 0.3 and 1 point
// higher here, as they do in a double-precision evaluation of the
// definition, with or without their alpha channels: the published tool
// scores small changes on large flat bright areas lower than its definition
// does (flat white with every tenth pixel one code darker: 94.65 there,
// 97.88 here and in double precision), hence the wider tolerance.
TEST(Ssimulacra2Tool, GivesThePublishedScores) {
  const struct {
    const char* orig;
    const char* dist;
    double score;
    double tolerance;
  } cases[] = {
      {"coffee.png", "ssimulacra2/coffee_d1.png", 85.24055938, 0.2},
      {"coffee.png", "ssimulacra2/coffee_d3.png", 66.53450006, 0.2},
      {"chelsea.png", "ssimulacra2/chelsea_d2.png", 79.51519589, 0.2},  // ICC profiles
      {"camera.png", "ssimulacra2/camera_q60.png", 59.59752503, 0.2},  // grey; gAMA on the JPEG
      {"logo.png", "ssimulacra2/logo_d2.png", 83.02433684, 1.2},       // alpha
      {"rgb16_plasma.png", "ssimulacra2/rgb16_plasma_d1.png", 82.75714910, 0.2},  // 16 bits
      {"coffee.png", "ssimulacra2/coffee_blur1.png", 41.20186965, 0.2},
      {"coffee.png", "ssimulacra2/coffee_noise.png", 51.49971654, 0.2},
      {"graya8_horse.png", "ssimulacra2/graya8_horse_d1.5.png", 91.75448909, 1.2},  // grey + alpha
      {"bw_text.png", "ssimulacra2/bw_text_q50.png", 61.58922678, 0.2},
      {"ssimulacra2/coffee_599.png", "ssimulacra2/coffee_599_q90.png", 86.17773053, 0.2},  // 600x399
      {"ssimulacra2/coffee_17x9.png", "ssimulacra2/coffee_17x9_noise.png", 89.90243094, 0.2},  // 2 scales
      {"ssimulacra2/coffee_100x60.png", "ssimulacra2/coffee_100x60_q70.png", 66.79031232, 0.2},  // 5 scales
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(score_of(run_tool(data(c.orig), data(c.dist))), c.score, c.tolerance) << c.orig << " " << c.dist;
  }
}

// Two rows fewer must not move the score of a like distortion: coffee.png
// and its first 399 rows, each through JPEG at quality 90, score 86.18 both
// in the published tool.
TEST(Ssimulacra2Tool, ScoreHoldsWhenRowsAreCropped) {
  const double full = score_of(run_tool(data("coffee.png"), data("cv_coffee_q90.png")));
  const double cropped = score_of(run_tool(data("ssimulacra2/coffee_599.png"), data("ssimulacra2/coffee_599_q90.png")));
  EXPECT_NEAR(full, cropped, 0.3);
  EXPECT_NEAR(full, 86.18280754, 0.2);
}

TEST(Ssimulacra2Tool, RanksJpegQualities) {
  const std::string orig = data("ssimulacra2_coffee128.png");
  double previous = 100.0;
  for (const char* q : {"90", "70", "50", "30"}) {
    const double score = score_of(run_tool(orig, data(std::string("ssimulacra2_coffee128_q") + q + ".png")));
    EXPECT_LT(score, previous - 2.0) << "quality " << q;
    EXPECT_GT(score, 0.0) << "quality " << q;
    previous = score;
  }
}

TEST_F(Ssimulacra2ToolFiles, RejectsSizeMismatchUnreadableAndTooSmallInput) {
  write_png(file("a.png"), 16, 12, 2, 8, rgb8_picture(16, 12));
  write_png(file("b.png"), 12, 16, 2, 8, rgb8_picture(12, 16));
  write_png(file("tiny.png"), 7, 12, 2, 8, rgb8_picture(7, 12));
  std::ofstream(file("junk.png")) << "not a picture";
  EXPECT_EQ(run_tool(file("a.png"), file("b.png")).status, 1);
  EXPECT_EQ(run_tool(file("a.png"), file("b.png")).out, "");
  EXPECT_EQ(run_tool(file("tiny.png"), file("tiny.png")).status, 1);
  EXPECT_EQ(run_tool(file("a.png"), file("junk.png")).status, 1);
  EXPECT_EQ(run_tool(file("missing.png"), file("a.png")).status, 1);
  EXPECT_EQ(run_tool(file("a.png"), file("a.png")).out, "100.00000000\n");
}

TEST_F(Ssimulacra2ToolFiles, TakesTheWorseOfTheTwoBackgrounds) {
  // Original: opaque dark left half, half-transparent right half. Distorted:
  // same colours, but the right half fully transparent: the change shows
  // differently over a light background and over a dark one.
  const uint32_t w = 48, h = 40;
  std::vector<uint16_t> orig, dist;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint16_t grey = static_cast<uint16_t>(40 + (x * 3 + y) % 50);
      const uint16_t alpha = x < w / 2 ? 255 : 128;
      for (auto* img : {&orig, &dist}) img->insert(img->end(), {grey, grey, grey});
      orig.push_back(alpha);
      dist.push_back(x < w / 2 ? 255 : 0);
    }
  write_png(file("orig.png"), w, h, 6, 8, orig);
  write_png(file("dist.png"), w, h, 6, 8, dist);
  const double got = score_of(run_tool(file("orig.png"), file("dist.png")));

  // The same blend done here on the stored values, made linear and scored
  // through the library.
  auto blended = [&](const std::vector<uint16_t>& s, float bg) {
    std::array<std::vector<float>, 3> p;
    for (size_t i = 0; i < w * h; ++i) {
      const double a = s[i * 4 + 3] / 255.0;
      for (int c = 0; c < 3; ++c) {
        const double v = a * (s[i * 4 + c] / 255.0) + (1.0 - a) * bg;
        p[c].push_back(static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4)));
      }
    }
    return p;
  };
  auto score_over = [&](float bg) {
    const auto a = blended(orig, bg), b = blended(dist, bg);
    return *trovex::ssimulacra2_score({{a[0].data(), a[1].data(), a[2].data()}, w, h, w},
                                      {{b[0].data(), b[1].data(), b[2].data()}, w, h, w});
  };
  const double dark = score_over(0.1f), light = score_over(0.9f);
  ASSERT_GT(std::fabs(dark - light), 1.0);  // the two backgrounds really differ
  EXPECT_NEAR(got, std::min(dark, light), 1e-4);
}

TEST_F(Ssimulacra2ToolFiles, ReadsEveryLayout) {
  const uint32_t w = 24, h = 20;
  // The same grey picture as grey, grey+alpha (opaque), RGB and RGBA files.
  std::vector<uint16_t> grey, grey_alpha, rgb, rgba;
  for (uint32_t i = 0; i < w * h; ++i) {
    const uint16_t v = static_cast<uint16_t>((i * 37) % 256);
    grey.push_back(v);
    grey_alpha.insert(grey_alpha.end(), {v, 255});
    rgb.insert(rgb.end(), {v, v, v});
    rgba.insert(rgba.end(), {v, v, v, 255});
  }
  write_png(file("g.png"), w, h, 0, 8, grey);
  write_png(file("ga.png"), w, h, 4, 8, grey_alpha);
  write_png(file("rgb.png"), w, h, 2, 8, rgb);
  write_png(file("rgba.png"), w, h, 6, 8, rgba);
  for (const char* other : {"ga.png", "rgb.png", "rgba.png"})
    EXPECT_EQ(run_tool(file("g.png"), file(other)).out, "100.00000000\n") << other;

  // 16-bit: the same values scaled by 257 read as the 8-bit file does.
  std::vector<uint16_t> rgb16;
  for (uint16_t v : rgb) rgb16.push_back(static_cast<uint16_t>(v * 257));
  write_png(file("rgb16.png"), w, h, 2, 16, rgb16);
  EXPECT_EQ(run_tool(file("rgb.png"), file("rgb16.png")).out, "100.00000000\n");
}

TEST_F(Ssimulacra2ToolFiles, Keeps16BitPrecision) {
  // A dark 16-bit gradient against a copy with a faint pattern finer than an
  // 8-bit step and one visible block: the score must be that of the exact
  // 16-bit samples, which differs from that of the samples cut to 8 bits.
  const uint32_t w = 40, h = 32;
  std::vector<uint16_t> orig, dist;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint16_t v = static_cast<uint16_t>(300 + 37 * x + 23 * y);
      const bool block = x >= 8 && x < 16 && y >= 8 && y < 16;
      const uint16_t d = static_cast<uint16_t>(v + ((x + y) % 2 == 0 ? 120 : 0) + (block ? 1500 : 0));
      orig.insert(orig.end(), {v, v, v});
      dist.insert(dist.end(), {d, d, d});
    }
  write_png(file("o16.png"), w, h, 2, 16, orig);
  write_png(file("d16.png"), w, h, 2, 16, dist);
  const double got = score_of(run_tool(file("o16.png"), file("d16.png")));

  auto score = [&](bool cut_to_8_bits) {
    std::array<std::array<std::vector<float>, 3>, 2> planes;
    for (int k = 0; k < 2; ++k) {
      const std::vector<uint16_t>& samples = k == 0 ? orig : dist;
      for (size_t i = 0; i < samples.size(); ++i) {
        const double c = cut_to_8_bits ? std::round(samples[i] / 257.0) / 255.0 : samples[i] / 65535.0;
        const double lin = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        planes[k][i % 3].push_back(static_cast<float>(lin));
      }
    }
    auto view = [&](const std::array<std::vector<float>, 3>& p) {
      return trovex::Ssimulacra2View{{p[0].data(), p[1].data(), p[2].data()}, w, h, w};
    };
    return *trovex::ssimulacra2_score(view(planes[0]), view(planes[1]));
  };
  const double exact = score(false), cut = score(true);
  ASSERT_GT(std::fabs(exact - cut), 0.02);
  EXPECT_NEAR(got, exact, 2e-3);
  EXPECT_LT(got, 100.0);
}

// Files that store the same picture in other colour descriptions must score
// as (almost) identical to the sRGB original: the tool reads each through its
// own profile. A profile it cannot use leaves sRGB, with a note on stderr.
TEST_F(Ssimulacra2ToolFiles, ReadsSamplesThroughTheEmbeddedProfile) {
  const uint32_t w = 48, h = 40;
  const std::vector<uint16_t> srgb = rgb8_picture(w, h);
  write_png(file("srgb.png"), w, h, 2, 8, srgb);
  std::vector<uint16_t> linear16(srgb.size()), grey8, grey_linear16, wide16(srgb.size());
  for (size_t i = 0; i < srgb.size(); ++i)
    linear16[i] = static_cast<uint16_t>(std::lround(srgb8_to_linear(srgb[i]) * 65535.0));
  for (size_t i = 0; i < srgb.size(); i += 3) {
    grey8.push_back(srgb[i + 1]);
    grey_linear16.push_back(linear16[i + 1]);
  }
  // The same colours in linear Rec. 2020 primaries: linear sRGB times the
  // sRGB-to-2020 matrix.
  static const double kToBt2020[9] = {0.6274039, 0.3292830, 0.0433131, 0.0690973, 0.9195404,
                                      0.0113623, 0.0163914, 0.0880133, 0.8955953};
  for (size_t i = 0; i < srgb.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += kToBt2020[3 * c + k] * srgb8_to_linear(srgb[i + k]);
      wide16[i + c] = static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
    }
  }
  const std::vector<uint8_t> bt2020_linear = icc_profile(
      "RGB ", {{"rXYZ", xyz_tag(0.6734241, 0.2790177, -0.0019300)},
               {"gXYZ", xyz_tag(0.1656411, 0.6753402, 0.0299784)},
               {"bXYZ", xyz_tag(0.1251286, 0.0456377, 0.7973330)},
               {"rTRC", curv_tag({})},
               {"gTRC", curv_tag({})},
               {"bTRC", curv_tag({})}});
  write_png(file("grey.png"), w, h, 0, 8, grey8);
  write_png(file("linear.png"), w, h, 2, 16, linear16, srgb_primaries_profile(curv_tag({})));
  write_png(file("para.png"), w, h, 2, 8, srgb, srgb_primaries_profile(srgb_para_tag()));
  write_png(file("wide.png"), w, h, 2, 16, wide16, bt2020_linear);
  write_png(file("grey_linear.png"), w, h, 0, 16, grey_linear16, icc_profile("GRAY", {{"kTRC", curv_tag({})}}));
  // A profile without a tone curve cannot be used: the samples read as sRGB.
  write_png(file("unusable.png"), w, h, 2, 8, srgb, icc_profile("RGB ", {{"rXYZ", xyz_tag(0.4, 0.2, 0.01)}}));

  struct Case {
    const char* orig;
    const char* dist;
    double min_score;
  };
  for (const Case& c : {Case{"srgb.png", "linear.png", 99.0}, Case{"linear.png", "srgb.png", 99.0},
                        Case{"srgb.png", "para.png", 99.9}, Case{"srgb.png", "wide.png", 98.0},
                        Case{"grey.png", "grey_linear.png", 99.0}, Case{"srgb.png", "unusable.png", 99.9}}) {
    EXPECT_GT(score_of(run_tool(file(c.orig), file(c.dist))), c.min_score) << c.orig << " vs " << c.dist;
  }
  // Read as sRGB, the linear file is far darker: the profile is what makes it match.
  write_png(file("linear_untagged.png"), w, h, 2, 16, linear16);
  EXPECT_LT(score_of(run_tool(file("srgb.png"), file("linear_untagged.png"))), 60.0);
}

// Identical samples whose files name one colour space in other words (no
// chunk, which reads as sRGB, and an sRGB profile with its curve in fixed
// point) score exactly 100: both are made linear alike. A gamma of 2.2 is
// another colour space, close to sRGB but not it.
TEST_F(Ssimulacra2ToolFiles, OneColourSpaceInOtherWordsScores100) {
  const uint32_t w = 48, h = 40;
  const std::vector<uint16_t> srgb = rgb8_picture(w, h);
  write_png(file("plain.png"), w, h, 2, 8, srgb);
  write_png(file("tagged.png"), w, h, 2, 8, srgb, srgb_primaries_profile(srgb_para_tag()));
  write_png(file("gamma22.png"), w, h, 2, 8, srgb, srgb_primaries_profile(curv_tag({563})));  // 2.2 in u8.8
  EXPECT_EQ(score_of(run_tool(file("plain.png"), file("tagged.png"))), 100.0);
  EXPECT_EQ(score_of(run_tool(file("tagged.png"), file("plain.png"))), 100.0);
  const double other = score_of(run_tool(file("plain.png"), file("gamma22.png")));
  EXPECT_LT(other, 100.0);
  EXPECT_GT(other, 90.0);
}

}  // namespace
