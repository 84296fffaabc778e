/*
 * Pins down the exact program names and argument lists built for the encoders and decoders,
 * without running any of those tools. A panel made by makePanel is adjusted and passed to
 * encoderArguments, which maps settings to flags, or to encoderCommand, which also looks at the
 * source file and may write a converted copy first. The lists are compared element by element, so
 * a changed flag order fails as surely as a wrong value. The last tests cover the text side: shell
 * quoting and the shortened command line for display.
 */
#include "EncodedFileInspection.h"
#include "EncoderCommands.h"

#include "test_support.h"

using namespace vistrix;

namespace {

// One row of the table below, filled by position, so the field order must match the initializers.
// The name only labels failures.
struct CommandCase {
    const char* name;
    CodecPanel panel;
    QString tool;
    QStringList arguments;
};

// Starts from the makePanel defaults so that a row states just what differs. An empty
// std::function tests false, and calling one would throw std::bad_function_call, hence the check
// before the edit.
CodecPanel panelWith(CompressionCodec codec, int quality, int effort, const std::function<void(CodecPanel&)>& edit = {}) {
    CodecPanel p = makePanel(codec, quality, effort);
    if (edit) edit(p);
    return p;
}

}  // namespace

TEST(EncoderArguments, EveryCodec) {
    const QString in = "/w/in.png", out = "/w/out.x";
    // Flags for settings left on automatic are absent from the expected lists, which is why the
    // default rows are short. Settings for the other mode are dropped too: the lossy cwebp row
    // sets a lossless level of 9 yet expects -q and -m, while the lossless row expects -z 6, the
    // default level, and no -q.
    const std::vector<CommandCase> cases = {
        {"cjxl defaults", panelWith(CompressionCodec::jpegXL, 85, 7), "cjxl",
         {"--lossless_jpeg=0", "--effort", "7", "--distance", "1", in, out}},
        {"cjxl advanced", panelWith(CompressionCodec::jpegXL, 85, 3, [](CodecPanel& p) {
             // Each choice moved off automatic adds its own flag: centerFirst becomes 1, gaborish
             // off becomes 0, and resampling off becomes 1, not 0.
             p.isJPEGXLProgressive = true;
             p.jpegXLGroupOrder = JPEGXLGroupOrder::centerFirst;
             p.jpegXLGaborish = JPEGXLGaborish::off;
             p.jpegXLEdgePreservingFilter = JPEGXLEdgePreservingFilter::three;
             p.jpegXLResampling = JPEGXLResampling::off;
             // cjxl takes zero as an ordinary distance, so no separate lossless flag appears. The
             // trovex rows below differ here.
             p.distance = 0;
         }),
         "cjxl",
         {"--lossless_jpeg=0", "--effort", "3", "--progressive", "--group_order=1", "--gaborish=0", "--epf=3",
          "--resampling=1", "--distance", "0", in, out}},
        {"trovex slow", panelWith(CompressionCodec::trovex, 85, 5, [](CodecPanel& p) {
             p.distance = 2.5;
             // The switch named for JPEG XL also drives trovexenc's progressive flag.
             p.isJPEGXLProgressive = true;
         }),
         "trovexenc", {"--speed=slow", "--distance=2.5", "--progressive", in, out}},
        {"trovex lossless, effort below range", panelWith(CompressionCodec::trovex, 85, 0, [](CodecPanel& p) {
             // A distance this close to zero must turn into --lossless; rounded to two decimals it
             // would read as 0. Effort 0 still yields a valid speed word, ultrafast, just as
             // effort 9 in the next row ends at extraslow.
             p.distance = 0.0001;
         }),
         "trovexenc", {"--speed=ultrafast", "--lossless", in, out}},
        {"trovex effort above range", panelWith(CompressionCodec::trovex, 85, 9), "trovexenc",
         {"--speed=extraslow", "--distance=1", in, out}},
        {"avifenc lossless", panelWith(CompressionCodec::avif, 79, 6, [](CodecPanel& p) {
             // Speed runs opposite to effort: effort 6 gives speed 4, and effort 10 in the next
             // row gives speed 0. In lossless mode -l takes the place of --qcolor, so the quality
             // of 79 does not appear.
             p.isAVIFLossless = true;
             p.avifDepth = AVIFDepth::ten;
             p.avifChromaSubsampling = AVIFChromaSubsampling::fourFourFour;
         }),
         "avifenc", {"--speed", "4", "-l", "-d", "10", "-y", "444", in, out}},
        {"avifenc lossy progressive", panelWith(CompressionCodec::avif, 79, 10, [](CodecPanel& p) {
             p.avifChromaSubsampling = AVIFChromaSubsampling::fourTwoZero;
             p.isAVIFProgressive = true;
         }),
         "avifenc", {"--speed", "0", "--qcolor", "79", "-y", "420", "--progressive", in, out}},
        {"heif-enc hevc lossless 10-bit", panelWith(CompressionCodec::heifLibheif, 50, 5, [](CodecPanel& p) {
             // One tool serves two codecs, so the leading --hevc or --avif selects the format. -L
             // replaces -q here, and the effort is not passed in either row.
             p.isHEIFLossless = true;
             p.heifBitDepth = HEIFDepth::ten;
         }),
         "heif-enc", {"--hevc", "-L", "-b", "10", in, "-o", out}},
        {"heif-enc avif", panelWith(CompressionCodec::avifLibheif, 50, 5), "heif-enc",
         {"--avif", "-q", "50", in, "-o", out}},
        {"cwebp lossy", panelWith(CompressionCodec::webP, 85, 5, [](CodecPanel& p) { p.webPLosslessLevel = 9; }),
         "cwebp", {"-q", "85", "-m", "5", "-metadata", "all", in, "-o", out}},
        {"cwebp lossless", panelWith(CompressionCodec::webP, 85, 5, [](CodecPanel& p) { p.isWebPLossless = true; }),
         "cwebp", {"-lossless", "-z", "6", "-metadata", "all", in, "-o", out}},
        {"cjpegli auto chroma", panelWith(CompressionCodec::jpegli, 82, 5), "cjpegli",
         {"--distance=1", "--progressive_level=2", in, out}},
        {"cjpegli 420", panelWith(CompressionCodec::jpegli, 82, 5, [](CodecPanel& p) {
             // cjpegli is driven by distance, so the quality of 82 does not show up. Automatic
             // chroma, in the row above, leaves the subsampling flag out.
             p.chromaSubsampling = ChromaSubsampling::fourTwoZero;
             p.distance = 0.25;
         }),
         "cjpegli", {"--distance=0.25", "--chroma_subsampling=420", "--progressive_level=2", in, out}},
        {"cjpeg 440", panelWith(CompressionCodec::jpegTurbo, 70, 5, [](CodecPanel& p) {
             // cjpeg wants sampling factors instead of a ratio name: 4:4:0 halves only the
             // vertical chroma resolution, which is 1x2. It also takes the input last, after
             // -outfile.
             p.chromaSubsampling = ChromaSubsampling::fourFourZero;
         }),
         "cjpeg", {"-quality", "70", "-progressive", "-optimize", "-sample", "1x2", "-outfile", out, in}},
        {"cjpeg plain", panelWith(CompressionCodec::jpegTurbo, 70, 5, [](CodecPanel& p) {
             // Both switches are on by default, as the row above shows, so they must be cleared to
             // get the bare command.
             p.isJPEGTurboProgressive = false;
             p.isJPEGTurboOptimized = false;
         }),
         "cjpeg", {"-quality", "70", "-outfile", out, in}},
    };
    for (const CommandCase& c : cases) {
        const ToolCommand command = encoderArguments(c.panel, in, out);
        EXPECT_EQ(command.tool, c.tool) << c.name;
        // The joined text is there for reading a failure; the comparison itself uses the list, so
        // an argument containing a space cannot pass as two.
        EXPECT_EQ(command.arguments, c.arguments) << c.name << ": " << command.arguments.join(' ').toStdString();
    }
}

TEST(EncoderArguments, LosslessJpegTranscodeIgnoresTheLossySettings) {
    CodecPanel p = makePanel(CompressionCodec::jpegXL, 85, 9);
    p.isJPEGLosslessTranscode = true;
    p.isJPEGXLProgressive = true;
    p.distance = 3;
    // The fourth argument is the original JPEG, and it replaces the prepared PNG as input, since a
    // transcode needs the JPEG data itself and not decoded pixels. Effort still applies, while
    // distance and progressive are dropped.
    const ToolCommand c = encoderArguments(p, "/w/prepared.png", "/w/out.jxl", QStringLiteral("/u/photo.jpg"));
    EXPECT_EQ(c.arguments, (QStringList{"--lossless_jpeg=1", "--effort", "9", "/u/photo.jpg", "/w/out.jxl"}));
}

TEST(EncoderCommand, TranscodesOnlyAJpegSourceAndConvertsForCjpeg) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath("holiday.png");
    const QString jpg = dir.filePath("photo.jpg");
    // Real images are needed: the cjpeg step at the end reads this PNG to make its PPM.
    ASSERT_TRUE(vistrix::testing::testImage(16, 16).save(png));
    ASSERT_TRUE(vistrix::testing::testImage(16, 16).save(jpg, "jpeg"));

    CodecPanel p = makePanel(CompressionCodec::jpegXL, 85, 7);
    p.isJPEGLosslessTranscode = true;
    PreparedCompressionSource source;
    source.sourceURL = png;
    source.preparedURL = png;
    // The transcode switch is on, but the source is a PNG, so the command falls back to a normal
    // encode.
    EXPECT_EQ(encoderCommand(p, source, png, "/w/o.jxl", dir.path()).arguments.first(), "--lossless_jpeg=0");
    source.sourceURL = jpg;
    EXPECT_EQ(encoderCommand(p, source, jpg, "/w/o.jxl", dir.path()).arguments,
              (QStringList{"--lossless_jpeg=1", "--effort", "7", jpg, "/w/o.jxl"}));

    // cjpeg gets a PPM copy of the prepared PNG when it does not read the
    // source itself; the copy stays in the work folder.
    CodecPanel t = makePanel(CompressionCodec::jpegTurbo, 70, 5);
    // Only the path matters here; no such file is created. The pixels come from the prepared PNG.
    source.sourceURL = dir.filePath("photo.heic");
    const ToolCommand c = encoderCommand(t, source, png, "/w/o.jpg", dir.path());
    // The input is cjpeg's last argument, so this shows which file it will read.
    EXPECT_EQ(c.arguments.last(), dir.filePath("source.ppm"));
    QFile ppm(dir.filePath("source.ppm"));
    ASSERT_TRUE(ppm.open(QIODevice::ReadOnly));
    // Header of a binary PPM: 16 by 16 pixels with a maximum sample of 255, so 8 bits per channel.
    EXPECT_TRUE(ppm.readAll().startsWith("P6\n16 16\n255\n"));
}

// The result is optional: a codec without a decoder tool of its own gives nullopt, which callers
// must check before using it. Trovex files go to djxl, the JPEG XL decoder, and dwebp needs -o
// before the output where djxl takes it by position.
TEST(DecoderCommand, PerCodec) {
    EXPECT_EQ(decoderCommand(CompressionCodec::trovex, "/e.jxl", "/d.png"), (ToolCommand{"djxl", {"/e.jxl", "/d.png"}, {}}));
    EXPECT_EQ(decoderCommand(CompressionCodec::webP, "/e.webp", "/d.png"),
              (ToolCommand{"dwebp", {"/e.webp", "-o", "/d.png"}, {}}));
    EXPECT_EQ(decoderCommand(CompressionCodec::avifLibheif, "/e", "/d")->tool, "heif-dec");
    EXPECT_EQ(decoderCommand(CompressionCodec::jpegli, "/e", "/d")->tool, "djpegli");
    EXPECT_EQ(decoderCommand(CompressionCodec::avif, "/e", "/d")->tool, "avifdec");
    EXPECT_FALSE(decoderCommand(CompressionCodec::jpegTurbo, "/e", "/d").has_value());
    EXPECT_FALSE(decoderCommand(CompressionCodec::heif, "/e", "/d").has_value());
    EXPECT_FALSE(decoderCommand(CompressionCodec::jpeg, "/e", "/d").has_value());
}

// Text with special characters is wrapped in single quotes, inside which a shell expands nothing.
// A single quote cannot be escaped there, so it closes the quoting, adds an escaped quote and
// reopens: it's becomes 'it'\''s'. Tabs and line breaks stay as literal characters.
TEST(ShellQuoted, QuotesOnlyWhatAShellWouldSplitOrExpand) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "abc"},       {"a b", "'a b'"},      {"it's", "'it'\\''s'"}, {"", ""},
                 {"$HOME", "'$HOME'"}, {"a\\b", "'a\\b'"},    {"say\"hi\"", "'say\"hi\"'"},
                 {"tab\there", "'tab\there'"}, {"line\nbreak", "'line\nbreak'"}, {"--distance=1", "--distance=1"}};
    for (const auto& c : cases) EXPECT_EQ(shellQuoted(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// Arguments that begin with a slash are dropped along with -o and -outfile, leaving the settings.
// The result is meant for reading, since it names no input or output.
TEST(DisplayCommandLine, DropsPathsAndOutputFlags) {
    EXPECT_EQ(displayCommandLine("cwebp", {"-q", "85", "-m", "5", "-metadata", "all", "/in.png", "-o", "/out.webp"}),
              "cwebp -q 85 -m 5 -metadata all");
    EXPECT_EQ(displayCommandLine("cjpegli", {"--distance=1", "/a b/in.png", "/out.jpg"}), "cjpegli --distance=1");
    EXPECT_EQ(displayCommandLine("cjpeg", {"-quality", "70", "-outfile", "/o.jpg", "/i.ppm"}), "cjpeg -quality 70");
    // A relative path is kept because it does not begin with a slash. What remains is quoted as
    // shellQuoted does it.
    EXPECT_EQ(displayCommandLine("x", {"it's", "$HOME", "rel/path.png"}), "x 'it'\\''s' '$HOME' rel/path.png");
}
