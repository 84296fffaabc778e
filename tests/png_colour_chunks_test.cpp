// PNG files whose gAMA and cHRM chunks describe their samples, through the
// whole chain: trovexenc writes their gamma and chromaticities, djxl gives the
// samples back unchanged and tags its PNG with the same colour space, and the
// ssimulacra2 tool reads both files alike. An sRGB chunk overrides both; a
// usable cICP chunk (wide gamut, PQ, HLG) overrides everything.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "external_tools.h"
#include "test_png.h"

namespace {

using namespace test_tools;
using Bytes = std::vector<uint8_t>;
using test_png::be32;
using test_png::icc_profile_of;

constexpr uint32_t kSide = 32;

std::string ssimulacra2_path() {
  std::string path = TROVEXENC_PATH;
  const std::string tail = "trovexenc/trovexenc";
  path.replace(path.size() - tail.size(), tail.size(), "ssimulacra2/ssimulacra2");
  return path;
}

struct Chunk {
  const char* type;
  Bytes data;
};

Bytes be32s(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) test_png::put_be32(out, v);
  return out;
}

Chunk gama(uint32_t v) { return {"gAMA", be32s({v})}; }
// White, red, green, blue chromaticities in 1/100000.
Chunk chrm(std::array<uint32_t, 8> v) {
  return {"cHRM", be32s({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]})};
}
Chunk srgb() { return {"sRGB", {0}}; }
// Primaries, transfer, matrix, full range.
Chunk cicp(uint8_t primaries, uint8_t transfer, uint8_t full_range = 1) {
  return {"cICP", {primaries, transfer, 0, full_range}};
}

// Smooth gradients with some texture, every sample value from dark to light.
Bytes test_samples() {
  Bytes rgb;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      rgb.push_back(static_cast<uint8_t>(x * 8 + (hash32(y * kSide + x) & 7)));
      rgb.push_back(static_cast<uint8_t>(y * 8));
      rgb.push_back(static_cast<uint8_t>(255 - (x + y) * 4));
    }
  }
  return rgb;
}

// An 8-bit RGB PNG of the test samples with these chunks after the header.
Bytes png_with(const std::vector<Chunk>& chunks) {
  Bytes png = test_png::signature();
  test_png::put_chunk(png, "IHDR", test_png::ihdr(kSide, kSide, 8, 2));
  for (const Chunk& c : chunks) test_png::put_chunk(png, c.type, c.data);
  test_png::put_chunk(png, "IDAT", test_png::idat(test_samples(), kSide));
  test_png::put_chunk(png, "IEND", {});
  return png;
}

using Matrix = std::array<double, 9>;

Matrix inverse(const Matrix& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
          (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
          (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
          (m[0] * m[4] - m[1] * m[3]) / det};
}

// What a matrix/TRC profile says about its colour space: the gamma of its
// red tone curve when that is a pure power curve, and the chromaticities of
// its white point and primaries before adaptation to the connection space
// (through the inverse of its "chad" tag).
struct ProfileFacts {
  std::optional<double> gamma;
  std::array<double, 8> chromaticities{};  // white, red, green, blue
};

std::optional<ProfileFacts> facts_of(const Bytes& p) {
  if (p.size() < 132) return std::nullopt;
  const auto s15f16 = [&p](size_t at) { return static_cast<int32_t>(be32(&p[at])) / 65536.0; };
  const auto tag = [&](const char* sig) -> std::optional<size_t> {
    for (uint32_t i = 0, n = be32(&p[128]); i < n && 144 + 12 * size_t{i} <= p.size(); ++i) {
      const size_t entry = 132 + 12 * size_t{i};
      if (std::memcmp(&p[entry], sig, 4) == 0) return be32(&p[entry + 4]);
    }
    return std::nullopt;
  };
  const auto xyz = [&](const char* sig) -> std::array<double, 3> {
    const size_t at = *tag(sig);
    return {s15f16(at + 8), s15f16(at + 12), s15f16(at + 16)};
  };
  if (!tag("rTRC") || !tag("rXYZ") || !tag("gXYZ") || !tag("bXYZ") || !tag("wtpt") || !tag("chad")) {
    return std::nullopt;
  }
  ProfileFacts f;
  const size_t trc = *tag("rTRC");
  if (std::memcmp(&p[trc], "para", 4) == 0) {
    const uint16_t type = static_cast<uint16_t>(p[trc + 8] << 8 | p[trc + 9]);
    // Type 0 is a power curve; type 3 is one when a = 1, b = 0, d = 0.
    if (type == 0 || (type == 3 && s15f16(trc + 16) == 1.0 && s15f16(trc + 20) == 0.0 &&
                      s15f16(trc + 28) == 0.0)) {
      f.gamma = s15f16(trc + 12);
    }
  } else if (std::memcmp(&p[trc], "curv", 4) == 0 && be32(&p[trc + 8]) == 1) {
    f.gamma = (p[trc + 12] << 8 | p[trc + 13]) / 256.0;
  }
  Matrix chad;
  for (int i = 0; i < 9; ++i) chad[i] = s15f16(*tag("chad") + 8 + 4 * size_t(i));
  const Matrix unadapt = inverse(chad);
  const char* sigs[4] = {"wtpt", "rXYZ", "gXYZ", "bXYZ"};
  for (int k = 0; k < 4; ++k) {
    const std::array<double, 3> v = xyz(sigs[k]);
    double o[3];
    for (int i = 0; i < 3; ++i) o[i] = unadapt[3 * i] * v[0] + unadapt[3 * i + 1] * v[1] + unadapt[3 * i + 2] * v[2];
    const double sum = o[0] + o[1] + o[2];
    f.chromaticities[2 * k] = o[0] / sum;
    f.chromaticities[2 * k + 1] = o[1] / sum;
  }
  return f;
}

int run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

double score(const fs::path& a, const fs::path& b) {
  const std::string command = quoted(fs::path(ssimulacra2_path())) + " " + quoted(a) + " " + quoted(b) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return NAN;
  char text[64] = {};
  const size_t n = fread(text, 1, sizeof text - 1, pipe);
  text[n] = 0;
  return pclose(pipe) == 0 ? std::atof(text) : NAN;
}

constexpr std::array<uint32_t, 8> kSrgbChromaticities = {31270, 32900, 64000, 33000,
                                                         30000, 60000, 15000, 6000};

struct ChunkCase {
  const char* name;
  std::vector<Chunk> chunks;
  std::string colour_line;  // jxlinfo's colour-space line
  // The decoded file's profile: the decoding gamma of a power curve (none:
  // not a power curve), and the chromaticities it must carry.
  std::optional<double> decoding_gamma;
  std::array<uint32_t, 8> chromaticities;
};

std::vector<ChunkCase> chunk_cases() {
  const std::array<uint32_t, 8> wide = {31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000};
  const std::array<uint32_t, 8> p3_d50 = {34570, 35850, 68000, 32000, 26500, 69000, 15000, 6000};
  return {
      {"gamma 1/1.8 alone",
       {gama(55556)},
       "Color space: RGB, D65, sRGB primaries, gamma(0.555560) transfer function",
       1.8,
       kSrgbChromaticities},
      // What ImageMagick writes for an untagged source.
      {"gamma 0.45455 and sRGB chromaticities",
       {gama(45455), chrm(kSrgbChromaticities)},
       "Color space: RGB, D65, sRGB primaries, gamma(0.454550) transfer function",
       2.2,
       kSrgbChromaticities},
      {"gamma 0.45455 and custom primaries",
       {gama(45455), chrm(wide)},
       "Color space: RGB, D65, Custom primaries: red(x=0.640000,y=0.330000),  green(x=0.210000,y=0.710000),  "
       "blue(x=0.150000,y=0.060000)gamma(0.454550) transfer function",
       2.2,
       wide},
      {"P3 primaries with a D50 white, no gamma",
       {chrm(p3_d50)},
       "Color space: RGB, Custom, white_point(x=0.345700,y=0.358500), P3 primaries, sRGB transfer function",
       std::nullopt,
       p3_d50},
      {"sRGB chunk overrides gamma and chromaticities",
       {srgb(), gama(55556), chrm(wide)},
       "Color space: RGB, D65, sRGB primaries, sRGB transfer function",
       std::nullopt,
       kSrgbChromaticities},
      {"gamma 1 is linear",
       {gama(100000)},
       "Color space: RGB, D65, sRGB primaries, Linear transfer function",
       1.0,
       kSrgbChromaticities},
  };
}

class PngColourChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_djxl() || !have_jxlinfo()) GTEST_SKIP() << "djxl/jxlinfo not installed";
    dir = make_test_scratch_dir("png_colour_chunks");
  }
  void TearDown() override {
    if (!dir.empty()) remove_test_scratch_dir(dir);
  }
  fs::path dir;
};

TEST_F(PngColourChunks, TrovexencWritesTheirColourSpaceAndDjxlReproducesIt) {
  int index = 0;
  for (const ChunkCase& c : chunk_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir / ("in" + std::to_string(index) + ".png");
    const fs::path jxl = dir / ("out" + std::to_string(index) + ".jxl");
    const fs::path decoded = dir / ("decoded" + std::to_string(index) + ".png");
    const fs::path ppm = dir / ("decoded" + std::to_string(index) + ".ppm");
    ++index;
    write_file(input, png_with(c.chunks));
    ASSERT_EQ(run(quoted(fs::path(TROVEXENC_PATH)) + " --lossless " + quoted(input) + " " + quoted(jxl)), 0);
    const std::string info = run_jxlinfo(read_file(jxl), "chunks");
    EXPECT_NE(info.find(c.colour_line), std::string::npos) << info;

    // The samples come back unchanged ...
    ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8));
    Pnm pnm;
    ASSERT_TRUE(read_pnm(ppm, pnm));
    const Bytes expected = test_samples();
    ASSERT_EQ(pnm.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(pnm.samples[i], expected[i]) << "sample " << i;

    // ... and djxl's PNG says what they mean.
    ASSERT_EQ(run("djxl " + quoted(jxl) + " " + quoted(decoded)), 0);
    const std::optional<ProfileFacts> facts = facts_of(icc_profile_of(read_file(decoded)));
    ASSERT_TRUE(facts.has_value()) << "djxl's PNG carries no matrix profile";
    if (c.decoding_gamma) {
      ASSERT_TRUE(facts->gamma.has_value());
      EXPECT_NEAR(*facts->gamma, *c.decoding_gamma, 1e-3);
    }
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(facts->chromaticities[i], c.chromaticities[i] / 100000.0, 2e-3) << i;

    // The metric tool reads the source through its chunks and djxl's file
    // through its profile: the same picture (to the rounding of the
    // profile's curves and primaries, which the metric sees: it has no dead
    // zone near 100).
    EXPECT_GE(score(input, decoded), 99.8);
  }
}

TEST_F(PngColourChunks, MetricToolReadsGammaUnlessAnSrgbChunkOverridesIt) {
  const fs::path untagged = dir / "untagged.png";
  const fs::path gamma = dir / "gamma.png";
  const fs::path overridden = dir / "overridden.png";
  const fs::path primaries = dir / "primaries.png";
  write_file(untagged, png_with({}));
  write_file(gamma, png_with({gama(55556)}));
  write_file(overridden, png_with({srgb(), gama(55556), chrm({31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000})}));
  write_file(primaries, png_with({chrm({31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000})}));
  EXPECT_LT(score(untagged, gamma), 95.0);
  EXPECT_LT(score(untagged, primaries), 95.0);
  EXPECT_EQ(score(untagged, overridden), 100.0);
  // sRGB's own chromaticities and the sRGB-like gamma of a plain file.
  const fs::path srgb_chromaticities = dir / "srgb_chromaticities.png";
  write_file(srgb_chromaticities, png_with({chrm(kSrgbChromaticities)}));
  EXPECT_EQ(score(untagged, srgb_chromaticities), 100.0);
}

// Files tagged by a cICP chunk, through the whole chain: djxl tags its PNG
// with a profile and the same cICP, and the metric tool must read the source
// and the decoded file alike, lossless or not (read as sRGB, a PQ source
// scored far below zero against its own lossless round trip).
TEST_F(PngColourChunks, MetricToolReadsCicpTaggedFilesLikeDjxlsOutput) {
  struct CicpCase {
    const char* name;
    uint8_t primaries, transfer;
  };
  const CicpCase cases[] = {{"Display P3, sRGB transfer", 12, 13},
                            {"BT.2020, PQ", 9, 16},
                            {"BT.2020, HLG", 9, 18},
                            {"sRGB primaries, linear", 1, 8}};
  int index = 0;
  for (const CicpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(index++);
    const fs::path input = dir / ("cicp" + n + ".png");
    write_file(input, png_with({cicp(c.primaries, c.transfer)}));
    for (const char* mode : {"--lossless", "--distance=1"}) {
      SCOPED_TRACE(mode);
      const fs::path jxl = dir / ("cicp" + n + mode + ".jxl");
      const fs::path decoded = dir / ("cicp" + n + mode + ".png");
      ASSERT_EQ(run(quoted(fs::path(TROVEXENC_PATH)) + " " + mode + " " + quoted(input) + " " + quoted(jxl)), 0);
      ASSERT_EQ(run("djxl " + quoted(jxl) + " " + quoted(decoded)), 0);
      const double s = score(input, decoded);
      EXPECT_GE(s, std::string(mode) == "--lossless" ? 99.99 : 50.0);
    }
  }
}

TEST_F(PngColourChunks, MetricToolLetsAUsableCicpChunkOutrankTheOthers) {
  const fs::path untagged = dir / "untagged.png";
  const fs::path p3 = dir / "p3.png";
  const fs::path p3_with_gamma = dir / "p3_with_gamma.png";
  const fs::path limited_range = dir / "limited_range.png";
  const fs::path pq = dir / "pq.png";
  write_file(untagged, png_with({}));
  write_file(p3, png_with({cicp(12, 13)}));
  write_file(p3_with_gamma, png_with({cicp(12, 13), gama(55556), srgb()}));
  // Limited-range samples are not described: the file reads as untagged.
  write_file(limited_range, png_with({cicp(9, 16, 0)}));
  write_file(pq, png_with({cicp(9, 16)}));
  EXPECT_LT(score(untagged, p3), 95.0);
  EXPECT_EQ(score(p3, p3_with_gamma), 100.0);
  EXPECT_EQ(score(untagged, limited_range), 100.0);
  EXPECT_LT(score(untagged, pq), 50.0);
}

}  // namespace
