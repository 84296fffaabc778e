/*
 * Checks the text that the compression model derives from panels, results and errors, compared
 * literally so that any change of wording shows up. Panels come from makePanel and are then
 * altered field by field to see which settings reach the signature or the label. A label made by
 * encodeLabel is stored in a result and read back through resultCompressionLabel, which turns to
 * the panel's mode only when no label is stored. The number formatters are tested mainly at values
 * where rounding or the choice of unit could go wrong.
 */
#include "CompressionModel.h"

#include "test_support.h"

#include <cmath>

using namespace vistrix;

// Rounding comes first and zeros are stripped afterwards: 0.999 becomes 1.00 and then 1, while
// 25.00 loses its decimals but keeps its whole part. 0.125 is exact in binary, so it is a true
// tie, and it must round up to 0.13 where rounding half to even would give 0.12.
TEST(FormatDistance, RoundsToTwoDecimalsWithoutTrailingZeros) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{1.0, "1"},   {0.5, "0.5"},   {0.999, "1"},   {0.00001, "0"}, {1.234, "1.23"},
                 {0.05, "0.05"}, {25.0, "25"}, {1.5, "1.5"},   {0.25, "0.25"},
                 {0.125, "0.13"}, {10.10, "10.1"}};
    for (const auto& c : cases) EXPECT_EQ(formatDistance(c.value), c.text) << c.value;
}

// Units step by 1000, with one decimal for KB and two above it. 999999 is below a million, so it
// stays in KB and rounds to 1000.0 instead of moving up to 1.00 MB. TB is the last unit, so larger
// counts just grow in front of it.
TEST(FormatByteCount, ChoosesTheUnitBeforeRounding) {
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {{999, "999 bytes"},       {-5, "-5 bytes"},          {0, "0 bytes"},
                 {1000, "1.0 KB"},         {1500000, "1.50 MB"},      {999999, "1000.0 KB"},
                 {1000000, "1.00 MB"},     {2500000000, "2.50 GB"},   {2000000000000000, "2000.00 TB"}};
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(PanelSettingsSignature, FirstPanelOfANewWorkspace) {
    const CodecPanel panel = makePanel(CompressionCodec::jpegXL, 85, 7);
    // The signature also carries settings of other codecs, such as avifDepth and webpZ on this
    // JPEG XL panel. Adding, renaming or reordering a field changes the string and fails here.
    EXPECT_EQ(panelSettingsSignature(panel),
              "JPEG XL|effort=7|jpegliChroma=Auto|progressive=2|avifDepth=-|avifChroma=Auto|avifProgressive=false|"
              "heifDepth=-|jpegTurboProgressive=true|jpegTurboOptimize=true|jxlProgressive=false|"
              "jxlGroupOrder=Scanline|jxlGaborish=Auto|jxlEPF=Auto|jxlResampling=Auto|mode=manual|quality=85|"
              "distance=1|webpLossless=false|webpZ=6|avifLossless=false|heifLossless=false|jxlLosslessJPEG=false");
}

TEST(PanelSettingsSignature, TargetModeIgnoresTheRateAndLosslessSwitches) {
    CodecPanel a = makePanel(CompressionCodec::webP, 85, 5);
    a.rateControlMode = RateControlMode::targetScore;
    a.targetScore = 85.01;
    CodecPanel b = a;
    // In target mode the signature ends with the score, so quality, distance and the lossless
    // switches may differ without making the panels distinct.
    b.quality = 12;
    b.distance = 3.0;
    b.isWebPLossless = true;
    b.isJPEGLosslessTranscode = true;
    // The score is signed with one decimal: 85.01 and 85.04 both read 85.0, while 85.1 below does
    // not.
    b.targetScore = 85.04;
    EXPECT_EQ(panelSettingsSignature(a), panelSettingsSignature(b));
    EXPECT_TRUE(panelSettingsSignature(a).endsWith("|mode=target|target=85.0"));
    b.targetScore = 85.1;
    EXPECT_NE(panelSettingsSignature(a), panelSettingsSignature(b));
    // Settings that every mode signs still count.
    b = a;
    // The raw value ends in a multiplication sign, not the letter x, so it is written as an
    // escape.
    b.jpegXLResampling = JPEGXLResampling::two;
    EXPECT_TRUE(panelSettingsSignature(b).contains(QStringLiteral("jxlResampling=2\u00D7")));
}

TEST(ModeLabel, FollowsEachCodecsSwitch) {
    CodecPanel jxl = makePanel(CompressionCodec::jpegXL, 85, 7);
    jxl.isJPEGLosslessTranscode = true;
    // Both conditions for a special label hold now, and the transcode must win over the zero
    // distance.
    jxl.distance = 0;
    EXPECT_EQ(modeLabel(jxl), "lossless JPEG transcode");
    jxl.isJPEGLosslessTranscode = false;
    EXPECT_EQ(modeLabel(jxl), "lossless");
    // Comparisons with NaN are false, so an invalid distance must not pass for lossless.
    jxl.distance = std::nan("");
    EXPECT_EQ(modeLabel(jxl), "lossy");
    CodecPanel trovex = makePanel(CompressionCodec::trovex, 85, 3);
    // Matches the command builder, which passes --lossless to trovexenc for this same distance.
    trovex.distance = 0.0001;
    EXPECT_EQ(modeLabel(trovex), "lossless");
    // With a target score the panel's own distance no longer decides the outcome, so it must not
    // yield a lossless label.
    trovex.rateControlMode = RateControlMode::targetScore;
    EXPECT_EQ(modeLabel(trovex), "lossy");
    CodecPanel webp = makePanel(CompressionCodec::webP, 85, 5);
    webp.isAVIFLossless = true;  // another codec's switch
    EXPECT_EQ(modeLabel(webp), "lossy");
    webp.isWebPLossless = true;
    EXPECT_EQ(modeLabel(webp), "lossless");
}

// The Compression line tells what the shown result is: switching the panel
// to Target Score afterwards does not relabel a lossless encode.
TEST(ResultCompressionLabel, FollowsTheResultNotTheMode) {
    CodecPanel trovex = makePanel(CompressionCodec::trovex, 85, 3);
    trovex.distance = 0;
    EXPECT_EQ(encodeLabel(trovex, false), "lossless");
    CompressionResult r;
    // The label is fixed when the result is made. Later changes to the panel leave it alone.
    r.compressionLabel = encodeLabel(trovex, false);
    trovex.result = r;
    trovex.rateControlMode = RateControlMode::targetScore;
    EXPECT_EQ(resultCompressionLabel(trovex), "lossless");
    // A target-score probe is labelled by what its command ran.
    EXPECT_EQ(encodeLabel(trovex, false), "lossless");
    trovex.distance = 1.5;
    EXPECT_EQ(encodeLabel(trovex, false), "lossy");
    // Without a result (or one from before the label existed): the mode.
    trovex.result->compressionLabel.clear();
    EXPECT_EQ(resultCompressionLabel(trovex), "lossy");
    // cjxl's transcode flag counts only when cjxl transcoded.
    CodecPanel jxl = makePanel(CompressionCodec::jpegXL, 85, 7);
    jxl.isJPEGLosslessTranscode = true;
    EXPECT_EQ(encodeLabel(jxl, true), "lossless JPEG transcode");
    // The switch is set but no transcode took place, so the default distance of 1 decides.
    EXPECT_EQ(encodeLabel(jxl, false), "lossy");
}

// Decimals are added as the value shrinks, enough to reach its first nonzero digit: 0.034 gets two
// and 0.0034 gets three. The count is settled before rounding, so 0.00099 gets four and prints as
// 0.0010. Exact zero has no such digit and is written plainly.
TEST(FormatMegapixelsPerSecond, SlowEncodesDoNotReadAsZero) {
    const std::vector<std::pair<double, const char*>> cases = {
        {123.456, "123.5 MP/s"}, {1.0, "1.0 MP/s"},     {0.25, "0.25 MP/s"},  {0.1, "0.10 MP/s"},
        {0.034, "0.03 MP/s"},    {0.0034, "0.003 MP/s"}, {0.00099, "0.0010 MP/s"}, {0.0, "0 MP/s"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatMegapixelsPerSecond(value), text) << value;
}

// Both found values are optional, and without either there is no label. The distance set first
// stays in place when the quality is added, so the last check proves the precedence.
TEST(FoundValueLabel, QualityWinsOverDistance) {
    CompressionResult r;
    EXPECT_FALSE(foundValueLabel(r).has_value());
    r.foundDistance = 0.4;
    EXPECT_EQ(*foundValueLabel(r), "Distance 0.4");
    r.foundQuality = 72;
    EXPECT_EQ(*foundValueLabel(r), "Quality 72");
}

TEST(CompressionCodec, RawValuesReadBackExactly) {
    // Runs over allCodecs, so a codec added there without a matching raw value fails here.
    for (CompressionCodec c : allCodecs()) EXPECT_EQ(codecFromRawValue(rawValue(c)), c);
    EXPECT_FALSE(codecFromRawValue("jpeg xl").has_value());
    EXPECT_FALSE(codecFromRawValue("JPEG XL ").has_value());
    EXPECT_EQ(displayName(CompressionCodec::heif), "HEIF (System)");
    // The dash is the raw value for automatic depth, the same text that the signature shows.
    EXPECT_EQ(fromRawValue<AVIFDepth>("-"), AVIFDepth::automatic);
    EXPECT_EQ(fromRawValue<JPEGXLResampling>(QStringLiteral("8\u00D7")), JPEGXLResampling::eight);
    // Automatic is not among the explicit choices.
    EXPECT_EQ(explicitChromaSubsamplings().size(), 4u);
    EXPECT_EQ(explicitChromaSubsamplings().front(), ChromaSubsampling::fourFourFour);
}

TEST(CompressionError, Descriptions) {
    EXPECT_EQ(CompressionError::missingTool("cjxl").errorDescription(),
              "Missing command-line tool: cjxl. Install it (see Required Tools) or add it to PATH.");
    // Tool output is trimmed at both ends before it joins the message. With no output the message
    // keeps the space after the full stop, as the next check shows.
    EXPECT_EQ(CompressionError::processFailed("cjxl", "\n  bad input \n").errorDescription(), "cjxl failed. bad input");
    EXPECT_EQ(CompressionError::processFailed("cjxl", "").errorDescription(), "cjxl failed. ");
    // Only the file name is shown, not the folder.
    EXPECT_EQ(CompressionError::missingOutput("/w/x/photo.jxl").errorDescription(),
              "Expected output was not created: photo.jxl.");
    EXPECT_EQ(CompressionError::unreadableImage("/w/photo-decoded.png").errorDescription(),
              "Could not read decoded image: photo-decoded.png.");
}

TEST(ButteraugliScore, Text) {
    // A missing score gets a placeholder, so it cannot be mistaken for a score of zero.
    EXPECT_EQ(formatButteraugli(std::nullopt), "--");
    EXPECT_EQ(formatButteraugli(ButteraugliScore{1.834, 0.912}), "1.83 (3-norm 0.91)");
}
