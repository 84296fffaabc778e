// The fuzzers' seed corpus (tests/fuzz/corpus: every PNG layout and colour
// chunk, and inputs that once went wrong) through trovexenc, lossless and
// lossy: every run ends with status 0 and a file djxl decodes (lossless to
// exactly the pixels of the reference encoder's lossless file of the same
// PNG), or with status 1 and one message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "external_tools.h"
#include "sample_images.h"

namespace {

using namespace test_tools;
namespace fs = std::filesystem;

const fs::path CORPUS = fs::path(TROVEX_TEST_DATA) / ".." / "fuzz" / "corpus";

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(CORPUS)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// djxl's picture of `jxl` in whichever of PGM, PPM and PAM suits its
// channels, at the depth (8 or 16 bits) it writes its samples at; false also
// when djxl refuses to write the file as it is (a PNG in the file's own
// colour space).
bool decode_pnm(const fs::path& jxl, Pnm& out, uint32_t& depth) {
  const std::string as_is = "djxl " + quoted(jxl) + " " + quoted(fs::path(jxl.string() + ".png")) +
                            " --num_threads=1 --quiet > /dev/null 2>&1";
  if (std::system(as_is.c_str()) != 0) return false;
  for (const char* ext : {".pgm", ".ppm", ".pam"}) {
    for (const uint32_t d : {8u, 16u}) {
      const fs::path pnm = jxl.string() + ext;
      if (djxl_to_pnm(jxl, pnm, d)) {
        depth = d;
        return read_pnm(pnm, out);
      }
    }
  }
  return false;
}

struct Setting {
  const char* name;
  const char* flags;
  bool lossless;
};
constexpr Setting SETTINGS[] = {{"lossless", "--lossless --speed=ultrafast", true},
                                {"fast", "--speed=fast", false},
                                {"medium_d3", "--speed=medium --distance=3", false},
                                {"fastest_progressive", "--speed=fastest --progressive --distance=0.3", false}};

class CorpusFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusFiles, EncodeToFilesDjxlDecodes) {
  if (!have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const std::string& name = GetParam();
  ScratchDir dir("fuzz_corpus");
  const fs::path png = CORPUS / name;
  Pnm reference;
  bool have_reference = false;
  for (const Setting& s : SETTINGS) {
    SCOPED_TRACE(s.name);
    const fs::path jxl = dir / (std::string(s.name) + ".jxl");
    const fs::path err = dir / "stderr.txt";
    const std::string cmd = std::string(TROVEXENC_PATH) + " --num_threads=2 " + s.flags + " " + quoted(png) + " " +
                            quoted(jxl) + " > /dev/null 2> " + quoted(err);
    const int status = std::system(cmd.c_str());
    const std::vector<uint8_t> message = read_file(err);
    const std::string text(message.begin(), message.end());
    if (status != 0) {
      ASSERT_TRUE(WIFEXITED(status)) << text;
      EXPECT_EQ(WEXITSTATUS(status), 1) << text;
      const size_t last = text.rfind("trovexenc: ");
      ASSERT_NE(last, std::string::npos) << text;
      EXPECT_EQ(text.find('\n', last), text.size() - 1) << "one message, last";
      EXPECT_FALSE(fs::exists(jxl));
      continue;
    }
    Pnm out;
    uint32_t depth = 0;
    ASSERT_TRUE(decode_pnm(jxl, out, depth)) << "djxl refused the file; trovexenc said: " << text;
    // The reference encoder refuses some of the corpus (a cHRM chunk of
    // zeros; 16-bit alpha, which it stores at 8 bits); the lossless matrix
    // covers those layouts exactly.
    if (!s.lossless || !have_cjxl()) continue;
    if (!have_reference && !reference_pixels(png, out.channels, depth, dir.path(), "ref", reference)) continue;
    have_reference = true;
    EXPECT_EQ(out.width, reference.width);
    EXPECT_EQ(out.height, reference.height);
    EXPECT_EQ(out.channels, reference.channels);
    EXPECT_TRUE(out.samples == reference.samples) << "lossless pixels differ from the reference's";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusFiles, ::testing::ValuesIn(corpus_files()), [](const auto& info) {
  std::string n = info.param.substr(0, info.param.rfind('.'));
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

}  // namespace
