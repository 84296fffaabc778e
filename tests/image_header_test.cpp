/*
 * Writes JPEG XL headers with the image header writers and checks the result in two ways: by
 * reading the bits back field by field with a small reader, and by passing whole files to the
 * installed jxlinfo tool and searching its report. Most tests build an input from the shared sRGB
 * and opsin defaults, change one or two fields and serialise signature, size and metadata in that
 * order. The bit-level tests then jump to a fixed bit offset, so they depend on the exact width of
 * the fields before it. The jxlinfo tests are skipped where the tool is absent.
 */
#include "image_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "f16.h"
#include "image.h"

namespace trovex {
namespace {

// Reads fields least-significant bit first, as a decoder does.
class BitReader {
 public:
  // Keeps a reference to the bytes, so the vector must outlive the reader; that is why callers
  // store the bytes in a named local first. A start_bit above zero skips fields whose widths are
  // already known.
  explicit BitReader(const std::vector<uint8_t>& bytes, size_t start_bit = 0)
      : bytes_(bytes), pos_(start_bit) {}
  // The first bit read becomes bit 0 of the result: stream bits 1, 0, 1 read with n = 3 give 5. n
  // must not exceed 32, the width of the result.
  uint32_t read(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i, ++pos_) {
      EXPECT_LT(pos_ / 8, bytes_.size()) << "read past the end";
      // Running out of input records a test failure and returns the bits gathered so far, so the
      // test goes on without indexing outside the vector.
      if (pos_ / 8 >= bytes_.size()) return v;
      v |= static_cast<uint32_t>((bytes_[pos_ / 8] >> (pos_ % 8)) & 1) << i;
    }
    return v;
  }
  size_t position() const { return pos_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_;
};

// Takes the bytes out of the writer, so a test that also needs the bit count reads total before
// calling this.
std::vector<uint8_t> bytes_of(BitWriter& w) { return w.take_bytes(); }

// Builds a header without an ICC profile unless the input carries one. The writer from
// codestream() already holds the 16-bit signature, so the size header starts at bit 16, and
// offsets elsewhere in the tests count from the signature.
std::vector<uint8_t> header_bytes(uint64_t xsize, uint64_t ysize, const ImageMetadataInput& in) {
  BitWriter w = BitWriter::codestream();
  write_size_header(xsize, ysize, w);
  write_image_metadata(in, nullptr, w);
  return w.take_bytes();
}

// Owns the colour encoding and matrices that the inputs point to. Tests keep it as a local for as
// long as they use an input made from it.
struct Defaults {
  ColorEncoding srgb;
  OpsinMatrices opsin = opsin_matrices_default();
  // The returned input holds pointers into this object, not copies of its own, so calling this on
  // a temporary would leave them dangling.
  ImageMetadataInput xyb() const {
    ImageMetadataInput in;
    in.color_encoding = &srgb;
    in.opsin = &opsin;
    in.xyb_encoded = true;
    return in;
  }
};

// ---------------------------------------------------------------------------
// Field writers.

TEST(ImageHeader, SmallestSrgbHeaderIsTheStandardsEncoding) {
  Defaults d;
  // FF 0A is the signature and the next 26 bits, all zero, are the size. In the last byte, 0x46,
  // bit 6 is stream bit 70, the set default_m flag, and the one bit after it is zero padding.
  const std::vector<uint8_t> expected = {0xFF, 0x0A, 0x00, 0x00, 0x00, 0x80, 0x84, 0xE2, 0x46};
  EXPECT_EQ(header_bytes(1, 1, d.xyb()), expected);
}

// A dimension is stored as value - 1 behind a 2-bit selector for 9, 13, 18 or 30 bits. The cases
// sit on both sides of each limit: 512 is stored as 511 and fits 9 bits, while 513 is stored as
// 512 and needs selector 1.
TEST(ImageHeader, DimensionsUseTheSmallestDistribution) {
  struct Case {
    uint64_t value;
    uint32_t selector;
    size_t bits;
  };
  const Case cases[] = {{1, 0, 9},          {512, 0, 9},         {513, 1, 13},
                        {8192, 1, 13},      {8193, 2, 18},       {262144, 2, 18},
                        {262145, 3, 30},    {1073741823, 3, 30}};
  for (const Case& c : cases) {
    BitWriter w;
    write_dimension(c.value, w);
    const std::vector<uint8_t> bytes = bytes_of(w);
    BitReader r(bytes);
    EXPECT_EQ(r.read(2), c.selector) << c.value;
    EXPECT_EQ(r.read(c.bits), c.value - 1) << c.value;
    // Checks the width as well as the value, since a wrong width would shift the fields that
    // follow.
    EXPECT_EQ(r.position(), 2 + c.bits);
  }
}

// Each call has to throw InternalError with the exact text. FAIL() covers the call that returns
// normally, and ends the test there.
TEST(ImageHeader, OutOfRangeDimensionsStopWithTheirInvariant) {
  BitWriter w;
  try {
    write_dimension(0, w);
    FAIL() << "zero dimension accepted";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "dimension was bounds-checked against MAX_DIMENSION");
  }
  try {
    // Would wrap to 5 if the value were narrowed to 32 bits first.
    write_dimension((uint64_t{1} << 32) + 6, w);
    FAIL() << "dimension above 2^32 accepted";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "dimension was bounds-checked against MAX_DIMENSION");
  }
  try {
    // 2^30 is one more than the largest dimension, 1073741823. The size header reports it with a
    // message of its own, different from the one write_dimension gives.
    write_size_header(uint64_t{1} << 30, 1, w);
    FAIL() << "2^30 accepted";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "image too large: max dimension is 1073741823");
  }
}

// Each row lists the expected fields as pairs of bit width and value, selector first. Larger
// ranges start where the previous one ends: crop 2303 is 256 + 2047, the last 11-bit value, so
// 2304 moves to selector 2 with offset 0. Bit depths without a selector of their own are stored
// minus one in 6 bits, so 20 becomes 19, and the 8 exponent bits are stored as 7.
TEST(ImageHeader, EnumCropAndBitDepthDistributions) {
  struct Case {
    int kind;  // 0 enum, 1 crop, 2 int depth, 3 float depth (8 exponent bits)
    uint32_t value;
    std::vector<std::pair<size_t, uint32_t>> fields;
  };
  const Case cases[] = {
      {0, 0, {{2, 0}}},
      {0, 1, {{2, 1}}},
      {0, 2, {{2, 2}, {4, 0}}},
      {0, 17, {{2, 2}, {4, 15}}},
      {0, 18, {{2, 3}, {6, 0}}},
      {0, 81, {{2, 3}, {6, 63}}},
      {1, 255, {{2, 0}, {8, 255}}},
      {1, 256, {{2, 1}, {11, 0}}},
      {1, 2303, {{2, 1}, {11, 2047}}},
      {1, 2304, {{2, 2}, {14, 0}}},
      {1, 18687, {{2, 2}, {14, 16383}}},
      {1, 18688, {{2, 3}, {30, 0}}},
      {2, 8, {{1, 0}, {2, 0}}},
      {2, 10, {{1, 0}, {2, 1}}},
      {2, 12, {{1, 0}, {2, 2}}},
      {2, 16, {{1, 0}, {2, 3}, {6, 15}}},
      {3, 32, {{1, 1}, {2, 0}, {4, 7}}},
      {3, 16, {{1, 1}, {2, 1}, {4, 7}}},
      {3, 24, {{1, 1}, {2, 2}, {4, 7}}},
      {3, 20, {{1, 1}, {2, 3}, {6, 19}, {4, 7}}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    if (c.kind == 0) write_enum(c.value, w);
    if (c.kind == 1) write_crop_u32(c.value, w);
    if (c.kind == 2) write_int_bit_depth(c.value, w);
    if (c.kind == 3) write_float_bit_depth(c.value, 8, w);
    // Read before the bytes are taken, and compared with the sum of the field widths. Padding in
    // the last byte would otherwise hide surplus zero bits.
    const uint64_t total = w.total;
    const std::vector<uint8_t> bytes = bytes_of(w);
    BitReader r(bytes);
    size_t expected_bits = 0;
    for (const auto& [n, v] : c.fields) {
      EXPECT_EQ(r.read(n), v) << "kind " << c.kind << " value " << c.value;
      expected_bits += n;
    }
    EXPECT_EQ(total, expected_bits) << "kind " << c.kind << " value " << c.value;
  }
}

// With an ICC profile wanted, white point, primaries, transfer function and intent are left out,
// which leaves 1 + 1 + 2 = 4 bits.
TEST(ImageHeader, ColourEncodingWithIccStopsAfterTheColourSpace) {
  BitWriter w;
  write_color_encoding(ColorEncoding{}, /*want_icc=*/true, /*grey=*/true, w);
  EXPECT_EQ(w.total, 4u);
  const std::vector<uint8_t> bytes = bytes_of(w);
  BitReader r(bytes);
  EXPECT_EQ(r.read(1), 0u);  // all_default
  EXPECT_EQ(r.read(1), 1u);  // want_icc
  EXPECT_EQ(r.read(2), 1u);  // grey
}

// Writes the same metadata twice, first without and then with a profile, so the growth in total
// comes from the profile alone. It also pins that the writer stands on a byte boundary after a
// profile.
TEST(ImageHeader, IccProfileFollowsTheMetadata) {
  Defaults d;
  ImageMetadataInput in = d.xyb();
  BitWriter plain = BitWriter::codestream();
  write_image_metadata(in, nullptr, plain);
  const std::vector<uint8_t> profile(100, 1);
  in.icc_profile = std::span<const uint8_t>(profile);
  BitWriter with_icc = BitWriter::codestream();
  write_image_metadata(in, nullptr, with_icc);
  EXPECT_EQ(with_icc.total % 8, 0u);
  EXPECT_GT(with_icc.total, plain.total);
}

// ---------------------------------------------------------------------------
// ImageMetadata fields, read back at the bit level.

// Bit position of default_m in the header of a 1x1 8-bit sRGB image without
// extra fields: signature 16, SizeHeader 26, metadata fields 28.
constexpr size_t DEFAULT_M_BIT = 70;

// Changes one forward and one inverse entry. The expected values hold the nine inverse entries and
// seven constants, so the forward change shows up just as a cleared default flag and never as a
// written value.
TEST(ImageHeader, CustomOpsinMatrixWritesSixteenF16Values) {
  Defaults d;
  OpsinMatrices custom = d.opsin;
  custom.forward[0] = 0.31f;
  custom.inverse[4] = 4.5f;
  ImageMetadataInput in = d.xyb();
  in.opsin = &custom;
  const std::vector<uint8_t> bytes = header_bytes(1, 1, in);
  BitReader r(bytes, DEFAULT_M_BIT);
  EXPECT_EQ(r.read(1), 0u);  // default_m
  EXPECT_EQ(r.read(1), 0u);  // inverse matrix all_default
  std::vector<float> expected(custom.inverse.begin(), custom.inverse.end());
  for (int i = 0; i < 3; ++i) expected.push_back(-0.0037930734f);
  for (float v : {0.94534993f, 0.92994547f, 1.0f, 0.145f}) expected.push_back(v);
  ASSERT_EQ(expected.size(), 16u);
  for (float v : expected) EXPECT_EQ(r.read(16), f32_to_f16(v)) << v;
  EXPECT_EQ(r.read(3), 0u);  // cw_mask
  // Nothing may follow the mask but padding to a byte: 70 + 2 + 16 * 16 + 3 = 331 bits, which
  // round up to 42 bytes.
  EXPECT_EQ(bytes.size(), (r.position() + 7) / 8);
}

// Compares whole headers, so a nudge of 5e-7 must not alter a single bit, the default_m flag
// included.
TEST(ImageHeader, MatrixWithinToleranceOfTheDefaultCountsAsDefault) {
  Defaults d;
  OpsinMatrices near = d.opsin;
  near.forward[8] += 5e-7f;
  ImageMetadataInput in = d.xyb();
  in.opsin = &near;
  EXPECT_EQ(header_bytes(1, 1, in), header_bytes(1, 1, d.xyb()));
  // Without XYB the matrix is never written, however custom.
  near.forward[0] = 0.5f;
  // The input points at the matrix, so the large change just made to it is seen by the next call.
  // Both headers now go without XYB and must still be equal.
  in.xyb_encoded = false;
  Defaults plain;
  ImageMetadataInput base = plain.xyb();
  base.xyb_encoded = false;
  EXPECT_EQ(header_bytes(1, 1, in), header_bytes(1, 1, base));
}

// The number of weights alone picks the mask bit: 15 gives 1, 55 gives 2 and 210 gives 4.
// default_m has to be 0 for the weights to be written at all, while the matrix inside keeps its
// own default flag at 1.
TEST(ImageHeader, UpsamplingWeightsSetTheirMaskBit) {
  Defaults d;
  for (size_t count : {15u, 55u, 210u}) {
    std::vector<float> weights(count);
    for (size_t i = 0; i < count; ++i) weights[i] = 0.01f * static_cast<float>(i);
    ImageMetadataInput in = d.xyb();
    in.upsampling_weights = std::span<const float>(weights);
    const std::vector<uint8_t> bytes = header_bytes(1, 1, in);
    BitReader r(bytes, DEFAULT_M_BIT);
    EXPECT_EQ(r.read(1), 0u);  // default_m
    EXPECT_EQ(r.read(1), 1u);  // inverse matrix all_default
    EXPECT_EQ(r.read(3), count == 15 ? 1u : count == 55 ? 2u : 4u);
    for (float w : weights) EXPECT_EQ(r.read(16), f32_to_f16(w));
    EXPECT_EQ(bytes.size(), (r.position() + 7) / 8);
  }
}

// Negative zero equals zero and needs no extra fields, whereas NaN differs from zero and does. A
// target of 255 that is set explicitly also counts, although 255 is the value written when no
// target is given.
TEST(ImageHeader, ExtraFieldsOnlyWhenSomethingNeedsThem) {
  Defaults d;
  struct Case {
    const char* name;
    std::optional<float> intensity_target;
    float min_nits;
    float linear_below;
    bool relative;
    uint8_t orientation;
    bool extra;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"nothing", std::nullopt, 0, 0, false, 0, false},
      {"negative zero", std::nullopt, -0.0f, -0.0f, false, 0, false},
      {"target 255", 255.0f, 0, 0, false, 0, true},
      {"min_nits", std::nullopt, 0.5f, 0, false, 0, true},
      {"linear_below NaN", std::nullopt, 0, nan, false, 0, true},
      {"relative", std::nullopt, 0, 0, true, 0, true},
      {"orientation", std::nullopt, 0, 0, false, 7, true},
  };
  for (const Case& c : cases) {
    ImageMetadataInput in = d.xyb();
    in.intensity_target = c.intensity_target;
    in.min_nits = c.min_nits;
    in.linear_below = c.linear_below;
    in.relative_to_max_display = c.relative;
    in.orientation = c.orientation;
    const std::vector<uint8_t> bytes = header_bytes(1, 1, in);
    // Skips the 16-bit signature and the 26-bit size header of a 1x1 image to reach the first
    // metadata field.
    BitReader r(bytes, 16 + 26);
    EXPECT_EQ(r.read(1), 0u) << c.name;  // all_default
    // A wrong flag here would misalign all later reads, so the test stops instead of piling up
    // misleading failures.
    ASSERT_EQ(r.read(1), c.extra ? 1u : 0u) << c.name;
    if (!c.extra) continue;
    EXPECT_EQ(r.read(3), c.orientation) << c.name;
    EXPECT_EQ(r.read(3), 0u) << c.name;  // no intrinsic size, preview, animation
    // Skip bit depth (3), buffers (1), extra channels (2), xyb (1) and the
    // 17 bits of the sRGB colour encoding to reach the tone mapping.
    r.read(3 + 1 + 2 + 1 + 17);
    EXPECT_EQ(r.read(1), 0u) << c.name;  // tone mapping all_default
    // Values are compared in their encoded 16-bit form, so the NaN row can match too; as a float,
    // NaN would not equal itself.
    EXPECT_EQ(r.read(16), f32_to_f16(c.intensity_target.value_or(255.0f))) << c.name;
    EXPECT_EQ(r.read(16), f32_to_f16(c.min_nits)) << c.name;
    EXPECT_EQ(r.read(1), c.relative ? 1u : 0u) << c.name;
    EXPECT_EQ(r.read(16), f32_to_f16(c.linear_below)) << c.name;
  }
}

// With modular_frames set, the 8-bit default input must declare 16 bits, written as selector 3 and
// 16 - 1 = 15. The buffer flag turns to 0, where the plain default header has 1. The reader starts
// past all_default and the extra-fields flag.
TEST(ImageHeader, LossyModularFramesDeclareSixteenBitsAndLargeBuffers) {
  Defaults d;
  ImageMetadataInput in = d.xyb();
  in.modular_frames = true;
  const std::vector<uint8_t> bytes = header_bytes(1, 1, in);
  BitReader r(bytes, 16 + 26 + 2);
  EXPECT_EQ(r.read(1), 0u);   // integer samples
  EXPECT_EQ(r.read(2), 3u);   // explicit bit count
  EXPECT_EQ(r.read(6), 15u);  // 16 bits
  EXPECT_EQ(r.read(1), 0u);   // 16-bit buffers not sufficient
}

// ---------------------------------------------------------------------------
// Read back by the JPEG XL reference reader.

struct ToolOutput {
  // Tells just that std::system did not return -1. The exit status of the tool is not kept, so the
  // tests judge the run by its text.
  bool ran = false;
  std::string out;
  std::string err;
};

// Tests the same absolute path that run_jxlinfo executes, so a copy elsewhere on the search path
// does not count.
bool have_jxlinfo() { return access("/usr/bin/jxlinfo", X_OK) == 0; }

// A file that cannot be opened gives an empty string, and the searches for expected text then
// fail.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes the header to a temporary file, runs the tool with both output streams redirected to
// files, and reads them before removing all three. The process id keeps test processes running
// side by side apart, and the tag separates calls within one process. A tag can be reused once the
// earlier call has returned.
ToolOutput run_jxlinfo(const std::vector<uint8_t>& file, const std::string& tag) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = "trovex_header_" + std::to_string(getpid()) + "_" + tag;
  const std::filesystem::path in = dir / (stem + ".jxl");
  const std::filesystem::path out = dir / (stem + ".out");
  const std::filesystem::path err = dir / (stem + ".err");
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before the tool opens it.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const std::string cmd = "/usr/bin/jxlinfo -v '" + in.string() + "' >'" + out.string() +
                          "' 2>'" + err.string() + "'";
  ToolOutput result;
  result.ran = std::system(cmd.c_str()) != -1;
  result.out = slurp(out);
  result.err = slurp(err);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

// One header to write and the text the reader must report for it. alpha_depth matters just for the
// 16-bit kind of alpha plane; the other kinds ignore it.
struct GridCase {
  const char* name;
  uint64_t width;
  uint64_t height;
  uint8_t bit_depth_index;
  bool grey;
  bool lossless;  // lossless: not XYB
  int alpha;      // -1 none, 0 8-bit, 1 16-bit, 2 32-bit
  uint8_t alpha_depth;
  bool alpha_16bit;
  uint8_t orientation;
  ColorEncoding colour;
  // Expected in the reader's output.
  std::string summary;
  // Left empty when there is no alpha channel, which skips the searches for its type and depth.
  std::string alpha_line;
  std::string colour_line;
};

// Crosses sizes, bit depths, alpha kinds, colour encodings and orientations. No pixels are made,
// so even a width of 1073741823 costs nothing.
TEST(ImageHeader, HeaderGridIsReadBackByTheReferenceReader) {
  if (!have_jxlinfo()) GTEST_SKIP() << "jxlinfo is not installed";
  const ColorEncoding srgb{};
  // The four numbers are rendering intent, white point, transfer function and primaries: here
  // perceptual, D65, PQ and Rec.2100, as the expected colour line of the case spells out.
  const ColorEncoding pq2100{0, 1, 16, 9};
  const ColorEncoding p3_dci{3, 11, 17, 11};
  const ColorEncoding linear_e{2, 10, 8, 1};
  const ColorEncoding hlg{1, 1, 18, 9};
  const std::string srgb_line =
      "Color space: RGB, D65, sRGB primaries, sRGB transfer function, rendering intent: Relative";
  // Names no primaries, since a grey image has none, although the grey cases pass the same sRGB
  // encoding.
  const std::string grey_line =
      "Color space: Grayscale, D65, sRGB transfer function, rendering intent: Relative";
  // The two 5x7 cases with mismatched alpha show what decides the declared depth: a 16-bit plane
  // of depth 8 is reported as 8 bits, while an 8-bit plane with alpha_16bit set is reported as 16.
  const GridCase cases[] = {
      {"1x1", 1, 1, 0, false, false, -1, 0, false, 0, srgb,
       "JPEG XL image, 1x1, lossy, 8-bit RGB", "", srgb_line},
      {"512x513", 512, 513, 0, false, true, -1, 0, false, 0, srgb,
       "JPEG XL image, 512x513, (possibly) lossless, 8-bit RGB", "", srgb_line},
      {"513x512 grey", 513, 512, 0, true, true, -1, 0, false, 0, srgb,
       "JPEG XL image, 513x512, (possibly) lossless, 8-bit Grayscale", "", grey_line},
      {"widest", 1073741823, 1, 0, false, true, -1, 0, false, 0, srgb,
       "JPEG XL image, 1073741823x1, (possibly) lossless, 8-bit RGB", "", srgb_line},
      {"tallest", 3, 1073741823, 0, true, false, -1, 0, false, 0, srgb,
       "JPEG XL image, 3x1073741823, lossy, 8-bit Grayscale", "", grey_line},
      {"10-bit", 8193, 3, 1, false, true, -1, 0, false, 0, srgb,
       "JPEG XL image, 8193x3, (possibly) lossless, 10-bit RGB", "", srgb_line},
      {"12-bit grey", 5, 7, 2, true, true, -1, 0, false, 0, srgb,
       "JPEG XL image, 5x7, (possibly) lossless, 12-bit Grayscale", "", grey_line},
      {"16-bit", 5, 7, 3, false, true, -1, 0, false, 0, srgb,
       "JPEG XL image, 5x7, (possibly) lossless, 16-bit RGB", "", srgb_line},
      {"half float", 5, 7, 4, false, false, -1, 0, false, 0, srgb,
       "JPEG XL image, 5x7, lossy, 16-bit float (5 exponent bits) RGB", "", srgb_line},
      {"float", 5, 7, 5, false, false, -1, 0, false, 0, srgb,
       "JPEG XL image, 5x7, lossy, 32-bit float (8 exponent bits) RGB", "", srgb_line},
      {"alpha 8", 5, 7, 0, false, true, 0, 8, false, 0, srgb,
       "JPEG XL image, 5x7, (possibly) lossless, 8-bit RGBA", "bits_per_sample: 8", srgb_line},
      {"grey alpha 16 as 8", 5, 7, 0, true, true, 1, 8, false, 0, srgb,
       "JPEG XL image, 5x7, (possibly) lossless, 8-bit Grayscale+Alpha", "bits_per_sample: 8",
       grey_line},
      {"alpha 12", 5, 7, 2, false, true, 1, 12, false, 0, srgb,
       "JPEG XL image, 5x7, (possibly) lossless, 12-bit RGBA", "bits_per_sample: 12", srgb_line},
      {"alpha 16", 5, 7, 3, true, true, 1, 16, false, 0, srgb,
       "JPEG XL image, 5x7, (possibly) lossless, 16-bit Grayscale+Alpha", "bits_per_sample: 16",
       grey_line},
      {"alpha 8 declared 16", 5, 7, 0, false, false, 0, 8, true, 0, srgb,
       "JPEG XL image, 5x7, lossy, 8-bit RGBA", "bits_per_sample: 16", srgb_line},
      {"alpha 32", 5, 7, 5, false, false, 2, 32, false, 0, srgb,
       "JPEG XL image, 5x7, lossy, 32-bit float (8 exponent bits) RGBA", "bits_per_sample: 32",
       srgb_line},
      {"PQ", 5, 7, 3, false, false, -1, 0, false, 0, pq2100, "JPEG XL image, 5x7, lossy", "",
       "Color space: RGB, D65, Rec.2100 primaries, PQ transfer function, rendering intent: "
       "Perceptual"},
      {"DCI", 5, 7, 0, false, false, -1, 0, false, 0, p3_dci, "JPEG XL image, 5x7, lossy", "",
       "Color space: RGB, P3, P3 primaries, DCI transfer function, rendering intent: Absolute"},
      {"linear E", 5, 7, 0, false, true, -1, 0, false, 0, linear_e, "JPEG XL image, 5x7", "",
       "Color space: RGB, E, sRGB primaries, Linear transfer function, rendering intent: "
       "Saturation"},
      {"HLG", 5, 7, 0, false, false, -1, 0, false, 0, hlg, "JPEG XL image, 5x7", "",
       "Color space: RGB, D65, Rec.2100 primaries, HLG transfer function, rendering intent: "
       "Relative"},
  };
  const OpsinMatrices opsin = opsin_matrices_default();
  int index = 0;
  for (const GridCase& c : cases) {
    // Every orientation on two cases, one each on the others.
    const bool all_orientations = index == 0 || index == 2;
    // For example, case 9 uses 9 % 8 = 1, which the reader shows as orientation 2.
    const uint8_t first = all_orientations ? 0 : static_cast<uint8_t>(index % 8);
    const uint8_t last = all_orientations ? 7 : first;
    for (uint8_t orientation = first; orientation <= last; ++orientation) {
      // Declared before the input, which keeps a pointer to it until the header is written. The
      // planes hold no samples, because the header needs just their kind and depth. Kind 0 keeps
      // the default-constructed plane.
      AlphaPlane alpha;
      if (c.alpha == 1) alpha = AlphaPlane::from_u16({}, c.alpha_depth);
      if (c.alpha == 2) alpha = AlphaPlane::from_i32({});
      ImageMetadataInput in;
      in.color_encoding = &c.colour;
      in.opsin = &opsin;
      in.alpha = c.alpha >= 0 ? &alpha : nullptr;
      in.alpha_16bit = c.alpha_16bit;
      in.lossless = c.lossless;
      in.xyb_encoded = !c.lossless;
      in.grey = c.grey;
      in.bit_depth_index = c.bit_depth_index;
      in.orientation = orientation;
      std::vector<uint8_t> file = header_bytes(c.width, c.height, in);
      // The reader asks for a byte of the first frame before it reports the
      // colour encoding of a header that ends exactly on a byte boundary.
      file.push_back(0);
      const ToolOutput t = run_jxlinfo(file, std::to_string(index));
      // Adds the case and orientation to the failures below; the orientation is zero-based in the
      // header and one-based in the report.
      SCOPED_TRACE(std::string(c.name) + " orientation " + std::to_string(orientation + 1));
      ASSERT_TRUE(t.ran);
      EXPECT_EQ(t.err.find("JXL_FAILURE"), std::string::npos) << t.err;
      EXPECT_NE(t.out.find(c.summary), std::string::npos) << t.out;
      EXPECT_NE(t.out.find("num_extra_channels: " + std::to_string(c.alpha >= 0 ? 1 : 0)),
                std::string::npos)
          << t.out;
      if (!c.alpha_line.empty()) {
        EXPECT_NE(t.out.find("type: Alpha"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(c.alpha_line), std::string::npos) << t.out;
      }
      EXPECT_NE(t.out.find("Orientation: " + std::to_string(orientation + 1) + " ("),
                std::string::npos)
          << t.out;
      EXPECT_NE(t.out.find(c.colour_line), std::string::npos) << t.out;
    }
    ++index;
  }
}

// Combines a custom matrix, 55 upsampling weights and all four tone mapping fields, so the reader
// has to step over each block at its right length. The values 0.5, 0.25 and 0.125 are exact in
// half precision, which lets the report be matched digit for digit.
TEST(ImageHeader, ToneMappingAndCustomTransformDataAreReadBack) {
  if (!have_jxlinfo()) GTEST_SKIP() << "jxlinfo is not installed";
  Defaults d;
  OpsinMatrices custom = d.opsin;
  custom.forward[1] = 0.6f;
  std::vector<float> weights(55, 0.125f);
  ImageMetadataInput in = d.xyb();
  in.opsin = &custom;
  in.upsampling_weights = std::span<const float>(weights);
  // 65504 is the largest finite half-precision value, so an oversized target is clamped to it and
  // does not turn into infinity.
  in.intensity_target = 1e9f;  // saturates to 65504
  in.min_nits = 0.5f;
  in.linear_below = 0.25f;
  in.relative_to_max_display = true;
  std::vector<uint8_t> file = header_bytes(9, 11, in);
  // Gives the reader the byte after the header that it may ask for before it reports the colour
  // encoding.
  file.push_back(0);
  const ToolOutput t = run_jxlinfo(file, "tone");
  EXPECT_EQ(t.err.find("JXL_FAILURE"), std::string::npos) << t.err;
  EXPECT_NE(t.out.find("intensity_target: 65504.000000 nits"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("min_nits: 0.500000"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("relative_to_max_display: 1"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("linear_below: 0.250000"), std::string::npos) << t.out;
  // The reader reports the colour encoding only once it has read the whole
  // header, the transform data included.
  EXPECT_NE(t.out.find("Color space: RGB, D65"), std::string::npos) << t.out;
}

}  // namespace
}  // namespace trovex
