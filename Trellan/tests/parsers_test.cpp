/*
 * Runs the parsers for tool output over captured fixtures and over short texts written for edge
 * cases. The fixtures hold the parsers to the wording of real tools, while the short texts mark
 * where a match must stop. Most parsers answer unusable text with nullopt or an empty list, but
 * the SSIMULACRA2 parser throws, so its callers need a handler.
 */
#include "EncodedFileInspection.h"
#include "ToolRequirements.h"

#include "test_support.h"

#include <cmath>

using namespace vistrix;
using vistrix::testing::readFixture;

TEST(ParseVersion, RealDebianOutputs) {
    const struct {
        const char* fixture;
        const char* version;
    } cases[] = {{"cwebp_version.txt", "1.2.4"},
                 {"cjpeg_version.txt", "2.1.5"},
                 {"exiftool_version.txt", "12.57"},
                 {"cjxl_version.txt", "0.7.0"},
                 {"avifenc_version.txt", "0.11.1"}};
    for (const auto& c : cases) {
        const QString text = readFixture(c.fixture);
        // Without this stop, an empty fixture would look like a fault in the parser.
        ASSERT_FALSE(text.isEmpty()) << c.fixture;
        EXPECT_EQ(parseVersion(text), QString::fromLatin1(c.version)) << c.fixture;
    }
}

// Blank lines, including those ending in CR LF, are skipped, and then a single line decides: a
// version below a Usage line is not found. A version needs at least one dot, so 2024 does not
// count, and a leading v is left out of the result.
TEST(ParseVersion, OnlyTheFirstNonBlankLineCounts) {
    const struct {
        const char* text;
        std::optional<QString> version;
    } cases[] = {{"cwebp 1.4.0", "1.4.0"},
                 {"\n  \nlibavif version: 1.0.4 (dav1d)", "1.0.4"},
                 {"Usage:\n1.2.3", std::nullopt},
                 {"release 2024", std::nullopt},
                 {"", std::nullopt},
                 {" \t\n\r\n", std::nullopt},
                 {"\r\nv10.20.30.40 beta", "10.20.30.40"}};
    for (const auto& c : cases) EXPECT_EQ(parseVersion(QString::fromUtf8(c.text)), c.version) << c.text;
}

TEST(JxlInfo, RealDebianOutputs) {
    // The image size and the bare word lossy are dropped from the header line, which leaves only
    // the pixel format.
    EXPECT_EQ(jxlInfoLines(readFixture("jxlinfo_lossy.txt")),
              (QStringList{"Pixel Format: 16-bit RGB",
                           "Color Space: RGB, D65, sRGB primaries, gamma(0.454550) transfer function, rendering "
                           "intent: Perceptual"}));
    // This jxlinfo calls a lossless file "(possibly) lossless"; that piece is
    // not the bare word and so stays.
    const QStringList container = jxlInfoLines(readFixture("jxlinfo_lossless_container.txt"));
    // Stops the test here if the size is wrong, since the indexing below would run past the end.
    ASSERT_EQ(container.size(), 2);
    EXPECT_EQ(container[0], "Pixel Format: (possibly) lossless, 16-bit RGB");
    EXPECT_EQ(jxlInfoLines(readFixture("jxlinfo_pq.txt")),
              (QStringList{"Pixel Format: 16-bit RGB", "Intensity Target: 10000.0 nits", "Minimum Nits: 0.0",
                           "Relative to Max Display: 0", "Linear Below: 0.0",
                           "Color Space: RGB, D65, Rec.2100 primaries, PQ transfer function, rendering intent: "
                           "Relative"}));
}

// The header line is taken apart at its commas, and what survives becomes the pixel format. If
// only the size and a bare lossless remain, nothing is left to show and the result is nullopt, as
// it is for blank or unknown lines.
TEST(JxlInfo, LineExamples) {
    EXPECT_EQ(parseJXLInfo("JPEG XL image, 1024x768, lossy, 8-bit RGB"), "Pixel Format: 8-bit RGB");
    EXPECT_EQ(parseJXLInfo("  intensity_target: 10000.000000 nits \n"), "Intensity Target: 10000.0 nits");
    EXPECT_FALSE(parseJXLInfo("JPEG XL image, 512x512, lossless").has_value());
    EXPECT_FALSE(parseJXLInfo("   ").has_value());
    EXPECT_FALSE(parseJXLInfo("Orientation: 1 (Normal)").has_value());
    EXPECT_FALSE(parseJXLInfo("color space: RGB").has_value());  // prefixes are case-sensitive
}

// Trailing zeros go but one decimal stays, so 255.000000 becomes 255.0, while 203 has no decimal
// point and is untouched. A unit after a space is cut off. Text that is not a plain decimal, such
// as 1e3 or 1.5x, passes through unchanged.
TEST(FormatMetadataNumber, Examples) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"203", "203"},        {"0.500000", "0.5"}, {"255.000000", "255.0"}, {"10000", "10000"},
                 {"0.000000", "0.0"},   {"1e3", "1e3"},      {"0.25 nits", "0.25"},   {"1.5x", "1.5x"}};
    for (const auto& c : cases) EXPECT_EQ(formatMetadataNumber(c.in), c.out) << c.in;
    // The first argument is the number of decimals to keep at least: with 2, 1.000 loses one zero.
    // In 100 the zeros belong to the whole part and must stay.
    EXPECT_EQ(trimTrailingZeros(2, "1.000"), "1.00");
    EXPECT_EQ(trimTrailingZeros(1, "100"), "100");
}

TEST(HdrInfo, FromJxlInfo) {
    const HdrInfo pq = hdrInfoFromJXLInfo(readFixture("jxlinfo_pq_verbose.txt"));
    ASSERT_TRUE(pq.colorSpace.has_value());
    EXPECT_EQ(pq.colorSpace->hdrTransfer, HdrTransfer::pq);
    EXPECT_EQ(pq.headroom, 100.0);
    // An sRGB line yields no HDR colour space, and a dim target of 80 nits still reads as a
    // headroom of 1.0.
    const HdrInfo dim = hdrInfoFromJXLInfo("intensity_target: 80 nits\nColor space: RGB, D65, sRGB primaries");
    EXPECT_FALSE(dim.colorSpace.has_value());
    EXPECT_EQ(dim.headroom, 1.0);
    const HdrInfo none = hdrInfoFromJXLInfo(readFixture("jxlinfo_lossy.txt"));
    EXPECT_FALSE(none.colorSpace.has_value());
    // No headroom at all is kept apart from a headroom of 1.0: here the text gave no target to
    // derive it from.
    EXPECT_FALSE(none.headroom.has_value());
    // The key is found in the middle of a line and needs no space after its colon.
    EXPECT_EQ(intensityTarget("x intensity_target:203.5 nits"), 203.5);
}

TEST(AvifInfo, RealDebianOutputsAndExamples) {
    // This avifdec prints its facts as " * Format : YUV444", which is not a
    // format line; the depth is still found.
    EXPECT_EQ(avifInfoLines(readFixture("avifdec_info.txt")), QStringList{"Pixel Depth: 12-bit"});
    EXPECT_EQ(avifInfoLines(readFixture("avifdec_decode.txt")), QStringList{"Pixel Depth: 12-bit"});
    EXPECT_EQ(avifInfoLines("Depth: 10"), QStringList{"Pixel Depth: 10-bit"});
    // The first format line wins, so the later one is ignored. Only the first word after the colon
    // is kept, which drops the bracketed part.
    EXPECT_EQ(avifInfoLines("Image format: YUV420 (8-bit)\nbit depth = 8\nFormat: later"),
              (QStringList{"Format: YUV420", "Pixel Depth: 8-bit"}));
    EXPECT_EQ(avifInfoLines("FORMAT:   YUV444 full\n"), QStringList{"Format: YUV444"});
    // The number does not fit a 32-bit integer, so the line is left out instead of showing a
    // wrapped value.
    EXPECT_EQ(avifInfoLines("depth 99999999999999"), QStringList{});
    EXPECT_EQ(avifInfoLines("bitdepth 10"), QStringList{});  // "depth" must be a word of its own
}

TEST(Ssimulacra2Output, FirstNumberIsTheScore) {
    EXPECT_EQ(parseSSIMULACRA2Output("87.12345678\n"), 87.12345678);
    EXPECT_EQ(parseSSIMULACRA2Output("Score: 87.5"), 87.5);
    // Commas end the number, and the sign is kept because scores can be negative.
    EXPECT_EQ(parseSSIMULACRA2Output("score,-12.25,extra"), -12.25);
    // A try block is used because the kind and the message are checked as well as the throw. FAIL
    // is reached only if nothing was thrown.
    try {
        parseSSIMULACRA2Output("no score here");
        FAIL() << "expected an error";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.kind(), CompressionError::Kind::processFailed);
        EXPECT_EQ(e.errorDescription(), "ssimulacra2 failed. no score here");
    }
}

TEST(ButteraugliOutput, NeedsBothNumbers) {
    EXPECT_EQ(parseButteraugliOutput("1.834\n3-norm: 0.912\n"), (ButteraugliScore{1.834, 0.912}));
    // The first line gives the main score, so 7.0 is passed over, and the 3-norm is found by its
    // label. Spaces and tabs around the numbers do not matter.
    EXPECT_EQ(parseButteraugliOutput("\t2.5 \n7.0\n3-norm:\t1.25\t"), (ButteraugliScore{2.5, 1.25}));
    EXPECT_FALSE(parseButteraugliOutput("3-norm: 0.912").has_value());
    // A later 3-norm line that cannot be read cancels the earlier good one, so no score comes
    // back.
    EXPECT_FALSE(parseButteraugliOutput("1.834\n3-norm: 0.9\n3-norm: n/a").has_value());
    EXPECT_FALSE(parseButteraugliOutput("").has_value());
}

// The whole text must be the number, so surrounding spaces are refused, unlike strtod, which skips
// leading ones. A comma is not a decimal point.
TEST(ReadsAsDouble, WholeTextInCSyntax) {
    EXPECT_EQ(readsAsDouble("1.5"), 1.5);
    EXPECT_EQ(readsAsDouble("-2e3"), -2000.0);
    // Infinity and NaN are accepted as numbers, so a caller that needs a finite value has to check
    // for it. NaN never equals itself, hence isnan.
    EXPECT_TRUE(std::isinf(*readsAsDouble("inf")));
    EXPECT_TRUE(std::isnan(*readsAsDouble("nan")));
    EXPECT_FALSE(readsAsDouble(" 1.5").has_value());
    EXPECT_FALSE(readsAsDouble("1.5 ").has_value());
    EXPECT_FALSE(readsAsDouble("1,5").has_value());
    EXPECT_FALSE(readsAsDouble("").has_value());
}
