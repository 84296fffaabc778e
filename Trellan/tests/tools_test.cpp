// What the installed encoders accept, and commands that fit them: help texts
// of older and newer versions, and the real tools where the system has them.
#include "CompressionRunner.h"
#include "EncoderCommands.h"
#include "ToolCapabilities.h"
#include "ToolRequirements.h"

#include "test_support.h"

#include <QImageWriter>
#include <QProcess>

using namespace vistrix;
using namespace vistrix::testing;

namespace {

// A newer avifenc's help, cut to the lines that matter.
const char* kNewAvifencHelp =
    "Syntax: avifenc [options] input.[jpg|jpeg|png|y4m] output.avif\n"
    "    -s,--speed S                      : Encoder speed (0-10, slowest-fastest)\n"
    "    -q,--qcolor Q                     : Set quality for color (0-100, where 100 is lossless)\n"
    "    --progressive                     : EXPERIMENTAL: Encode a progressive image\n"
    "Version: 1.0.4 (aom [enc/dec]:3.8.0)\n";

// Returns a reference into the list that allRequirements() hands out, so the result is only good
// while that list lives. An executable that no requirement names throws instead of returning, and
// GoogleTest reports the exception as a failure of the calling test.
const ToolRequirement& requirementWith(const QString& executable) {
    for (const ToolRequirement& r : allRequirements()) {
        if (r.executables.contains(executable)) return r;
    }
    throw std::runtime_error("no requirement");
}

// Forgets the kept probes when a test ends, so that tests do not share them.
struct ForgetProbes {
    // A destructor does this because GTEST_SKIP and the ASSERT macros return from the test body
    // early; a call at the end of the body would then be passed over.
    ~ForgetProbes() { forgetToolCapabilities(); }
};

}  // namespace

TEST(ToolCapabilities, HelpTextsOfOlderAndNewerVersions) {
    struct Case {
        const char* name;
        QString tool;
        QString help;
        // False when the text is not recognised as help. The lacking list is then empty, because
        // absence from such a text proves nothing about the tool.
        bool probed;
        std::optional<QString> version;
        // Compared as a list, so the order counts: --qcolor comes before --progressive, as it does
        // in the status text and in the notes of a command.
        QStringList lacking;
    };
    const std::vector<Case> cases = {
        {"avifenc 0.11 (Debian 12)", "avifenc", readFixture("avifenc_0.11_help.txt"), true, "0.11.1",
         {"--qcolor", "--progressive"}},
        {"avifenc 1.0", "avifenc", kNewAvifencHelp, true, "1.0.4", {}},
        {"heif-enc 1.15 (Debian 12)", "heif-enc", readFixture("heif-enc_1.15_help.txt"), true, "1.15.1", {"--hevc"}},
        {"heif-enc with --hevc", "heif-enc",
         "heif-enc libheif version: 1.17.6\n  -q, --quality  set output quality\n  --hevc  encode as HEVC\n", true,
         "1.17.6", {}},
        // No help text at all, or noise in its place: every option assumed.
        {"silent tool", "avifenc", "", false, std::nullopt, {}},
        {"crash message", "avifenc", "Segmentation fault\n", false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // readFixture returns a null string when the file cannot be opened. Stopping here keeps a
        // missing fixture from being taken for a tool that printed no help.
        ASSERT_FALSE(c.help.isNull()) << c.name;
        const ToolCapabilities caps = capabilitiesFromHelpText(c.tool, c.help);
        EXPECT_EQ(caps.probed, c.probed) << c.name;
        EXPECT_EQ(caps.version, c.version) << c.name;
        EXPECT_EQ(caps.lackingOptions, c.lacking) << c.name;
    }
}

// The search has to check what follows a match. A comma and short form before the name, or a
// space, line end or '=' after it, still leave a whole option; a letter or underscore after it
// makes it a different one.
TEST(ToolCapabilities, AnOptionIsFoundOnlyAsAWholeOption) {
    EXPECT_TRUE(helpTextListsOption("    -l,--lossless  : lossless", "--lossless"));
    EXPECT_TRUE(helpTextListsOption("  --progressive\n", "--progressive"));
    EXPECT_TRUE(helpTextListsOption("  --distance=D  distance", "--distance"));
    EXPECT_FALSE(helpTextListsOption("  --progressive_level=N", "--progressive"));
    // Only one dash stands directly before "progressive" here, so the text does not even contain
    // "--progressive" as a substring.
    EXPECT_FALSE(helpTextListsOption("  --no-progressive", "--progressive"));
    EXPECT_FALSE(helpTextListsOption("  --qcolorx", "--qcolor"));
}

// Runs panels through encoderArguments with capabilities read from help texts, so no encoder needs
// to be installed. An option the tool lacks is either replaced by an older equivalent or dropped,
// and each such change leaves a note.
TEST(EncoderArguments, AnOldToolGetsOnlyWhatItAcceptsAndTheConsoleIsTold) {
    const ToolCapabilities oldAvifenc = capabilitiesFromHelpText("avifenc", readFixture("avifenc_0.11_help.txt"));
    CodecPanel avif = makePanel(CompressionCodec::avif, 79, 6);
    avif.isAVIFProgressive = true;
    const ToolCommand a = encoderArguments(avif, "/w/in.png", "/w/out.avif", std::nullopt, oldAvifenc);
    // Quality 79 is the quantizer 13 that newer versions derive from it.
    EXPECT_EQ(a.arguments, (QStringList{"--speed", "4", "--min", "13", "--max", "13", "/w/in.png", "/w/out.avif"}));
    // One note for --qcolor, which is replaced by --min and --max, and one for --progressive,
    // which is dropped. This is an ASSERT because the next lines index both notes.
    ASSERT_EQ(a.notes.size(), 2);
    EXPECT_TRUE(a.notes[0].startsWith("avifenc 0.11.1 does not accept --qcolor")) << a.notes[0].toStdString();
    EXPECT_TRUE(a.notes[1].startsWith("avifenc 0.11.1 does not accept --progressive")) << a.notes[1].toStdString();
    // The progressive flag is still set from above and still has to stay out of the arguments.
    // Lossless puts -l in the place of the --min and --max pair, so quality 79 no longer shows up.
    avif.isAVIFLossless = true;
    EXPECT_EQ(encoderArguments(avif, "/i", "/o", std::nullopt, oldAvifenc).arguments,
              (QStringList{"--speed", "4", "-l", "/i", "/o"}));

    const ToolCapabilities oldHeifEnc = capabilitiesFromHelpText("heif-enc", readFixture("heif-enc_1.15_help.txt"));
    const ToolCommand h = encoderArguments(makePanel(CompressionCodec::heifLibheif, 50, 5), "/i", "/o", std::nullopt,
                                           oldHeifEnc);
    // The 1.15 help does not list --hevc, so the command goes without it and the single note
    // accounts for that.
    EXPECT_EQ(h.arguments, (QStringList{"-q", "50", "/i", "-o", "/o"}));
    EXPECT_EQ(h.notes.size(), 1);

    // A version that has the options gets them, without notes.
    const ToolCommand n = encoderArguments(makePanel(CompressionCodec::avif, 79, 6), "/i", "/o", std::nullopt,
                                           capabilitiesFromHelpText("avifenc", kNewAvifencHelp));
    // The tool accepts --progressive too, but this panel never asked for it, so neither the option
    // nor a note appears.
    EXPECT_EQ(n.arguments, (QStringList{"--speed", "4", "--qcolor", "79", "/i", "/o"}));
    EXPECT_TRUE(n.notes.isEmpty());
    // The two scales run in opposite directions: quality 100 is quantizer 0 and quality 0 is
    // quantizer 63. On a straight line between them quality 79 gives 21 * 63 / 100 = 13.23, which
    // fits the 13 expected above.
    EXPECT_EQ(avifQuantizerForQuality(100), 0);
    EXPECT_EQ(avifQuantizerForQuality(0), 63);
}

TEST(FirstErrorLine, TheLineThatSaysWhatWentWrong) {
    const QString usage = readFixture("avifenc_0.11_help.txt");
    struct Case {
        QString output;
        QString line;
    };
    // The first case puts a whole help text before the error, so the first line of output is not
    // good enough. "bad quality 300" has no error word to go by and must still win over the usage
    // line and the option line before it. Output of nothing but white space gives an empty line.
    const std::vector<Case> cases = {
        {usage + "ERROR: unrecognized option --qcolor\n", "ERROR: unrecognized option --qcolor"},
        {"heif-enc: ./av1/encoder/bitstream.c:2442: write_color_config: Assertion `x == 1' failed.\n",
         "heif-enc: ./av1/encoder/bitstream.c:2442: write_color_config: Assertion `x == 1' failed."},
        {"cjpeg: Unrecognized input file format --- perhaps you need -targa\n",
         "cjpeg: Unrecognized input file format --- perhaps you need -targa"},
        {"Usage: tool [options]\n  -q quality\n\nbad quality 300\n", "bad quality 300"},
        {"  \n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(firstErrorLine(c.output), c.line);
    // The error takes the tool's complete output, but its description shows only the line picked
    // by firstErrorLine, so the help text does not reach the user.
    EXPECT_EQ(CompressionError::processFailed("avifenc", usage + "ERROR: unrecognized option --qcolor\n")
                  .errorDescription(),
              "avifenc failed. ERROR: unrecognized option --qcolor");
}

TEST(RequiredTools, AToolTooOldForAnOptionIsInstalledLimited) {
    ForgetProbes forget;
    // The capabilities below are set by hand, but the programs themselves are looked up on the
    // system, and the expected states presuppose that both are there.
    if (!findExecutable("avifenc") || !findExecutable("avifdec")) GTEST_SKIP() << "avifenc/avifdec not installed";
    const ToolRequirement& avif = requirementWith("avifenc");
    // Puts the old version's capabilities in place of a real probe, so the result does not depend
    // on which avifenc is installed. Without the guard above, this entry would stay for later
    // tests in the same process.
    setToolCapabilities("avifenc", capabilitiesFromHelpText("avifenc", readFixture("avifenc_0.11_help.txt")));
    EXPECT_EQ(requirementInstallStatus(avif), ToolInstallStatus::limited);
    EXPECT_EQ(requirementStatusText(avif), "Installed (limited): avifenc 0.11.1 lacks --qcolor, --progressive");
    // Setting the same tool again replaces its entry, and the status must follow at once rather
    // than stick to the earlier answer.
    setToolCapabilities("avifenc", capabilitiesFromHelpText("avifenc", kNewAvifencHelp));
    EXPECT_EQ(requirementInstallStatus(avif), ToolInstallStatus::installed);
    EXPECT_EQ(requirementStatusText(avif), "Installed");
}

// The installed tools as they are: what the probe finds must be what the
// tool accepts, so the command built from it runs.
TEST(InstalledTools, TheProbeMatchesWhatTheToolAccepts) {
    ForgetProbes forget;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath("in.png");
    ASSERT_TRUE(testImage(32, 32).save(png));
    int checked = 0;
    struct Probe {
        QString tool;
        QString option;
        QStringList withOption;  // a command that uses the option
    };
    // Each row has its own output file, so a result left by one command cannot influence another.
    const std::vector<Probe> probes = {
        {"avifenc", "--qcolor", {"--qcolor", "60", png, dir.filePath("a.avif")}},
        {"avifenc", "--progressive", {"--progressive", png, dir.filePath("b.avif")}},
        {"heif-enc", "--hevc", {"--hevc", "-q", "50", png, "-o", dir.filePath("c.heic")}},
    };
    for (const Probe& p : probes) {
        const auto url = findExecutable(p.tool);
        if (!url) continue;
        const ToolCapabilities caps = toolCapabilities(p.tool);
        ASSERT_TRUE(caps.probed) << p.tool.toStdString();
        EXPECT_TRUE(caps.version.has_value()) << p.tool.toStdString();
        QProcess process;
        process.start(*url, p.withOption);
        // Returns false on a failed start as well as after 60 seconds. In the latter case leaving
        // the test destroys the QProcess, which kills the tool.
        ASSERT_TRUE(process.waitForFinished(60000));
        // The exit code means something only after a normal exit, so a crash has to count as not
        // having run.
        const bool ran = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        // Both channels are joined because the complaint about an option may arrive on either of
        // them.
        const QString out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        const bool rejected = out.contains("unrecognized option") || out.contains("unknown option");
        // A tool that lacks the option fails on it or warns about it (heif-enc
        // warns and goes on); one that has it may still fail for other
        // reasons (no encoder built in), but never for the option.
        if (!caps.accepts(p.option)) {
            // Either sign is enough: a tool that merely warns exits with 0 but is caught by its
            // message, and one that stops with other words is caught by its exit code.
            EXPECT_TRUE(rejected || !ran) << p.tool.toStdString() << " " << p.option.toStdString();
        } else {
            EXPECT_FALSE(rejected) << out.toStdString();
        }
        // Counts rows, not tools: avifenc alone adds two. Zero means nothing was compared, which
        // is reported as a skip instead of a pass.
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "neither avifenc nor heif-enc installed";
}

class InstalledEncoders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        manager = std::make_unique<TemporaryDirectoryManager>(base.filePath("Trellan"));
        // The console store is shared by the whole process. Clearing it makes sure that entryOf
        // finds an entry of this test and not one from an earlier test.
        CommandConsoleStore::shared().clear();
    }
    void TearDown() override { forgetToolCapabilities(); }

    CompressionResult run(const QString& sourcePath, const CodecPanel& panel) {
        // The source is kept in the fixture, so it stays alive while the test looks at the result
        // and its work directory.
        source = prepareSource(sourcePath, *manager);
        return CompressionRunner::compress(source, panel, false, false, CancellationToken(), *manager);
    }

    std::optional<CommandConsoleEntry> entryOf(const QString& tool) {
        // Worker threads queue their console reports, so the entry may not be in the store until
        // the event loop has run.
        drainEvents();
        for (const auto& e : CommandConsoleStore::shared().entries()) {
            // The added space makes the tool name match as a whole word, so a program whose name
            // merely starts the same way is not taken.
            if (e.commandLine.startsWith(tool + ' ')) return e;
        }
        return std::nullopt;
    }

    // Declared first and therefore destroyed last: the source and the manager are gone before the
    // directory they work in is removed.
    QTemporaryDir base;
    std::unique_ptr<TemporaryDirectoryManager> manager;
    PreparedCompressionSource source;
};

// The default AVIF panel on the installed avifenc, with the notes of what
// it left out in the console entry.
TEST_F(InstalledEncoders, AvifencEncodesTheDefaultPanel) {
    if (!findExecutable("avifenc") || !findExecutable("avifdec")) GTEST_SKIP() << "avifenc/avifdec not installed";
    const QString png = base.filePath("holiday.png");
    ASSERT_TRUE(testImage().save(png));
    CodecPanel panel = makePanel(CompressionCodec::avif, 79, 6);
    // Asks for --progressive on top of the quality, so an old avifenc has both of its lacking
    // options to leave out.
    panel.isAVIFProgressive = true;
    const CompressionResult r = run(png, panel);
    EXPECT_GT(r.encodedSize, 0);
    const auto entry = entryOf("avifenc");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->exitStatus, 0);
    const ToolCapabilities caps = toolCapabilities("avifenc");
    // On a version that lacks nothing the list is empty, and the test then rests on the encode and
    // the exit status alone.
    for (const QString& option : caps.lackingOptions) {
        EXPECT_FALSE(r.commandLine.contains(option)) << r.commandLine.toStdString();
        // The text matches the wording of the notes from encoderArguments, which shows that they
        // reach the console entry of the real run.
        EXPECT_TRUE(entry->output.contains("does not accept " + option)) << entry->output.toStdString();
    }
}

// cjpeg reads PNG only in some builds: it always gets a PPM.
TEST_F(InstalledEncoders, CjpegEncodesAPngSource) {
    if (!findExecutable("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    const QString png = base.filePath("holiday.png");
    ASSERT_TRUE(testImage().save(png));
    const CompressionResult r = run(png, makePanel(CompressionCodec::jpegTurbo, 80, 5));
    EXPECT_GT(r.encodedSize, 0);
    // The PPM in the work directory is the evidence that the PNG was converted before cjpeg was
    // started.
    EXPECT_TRUE(QFileInfo::exists(r.workDirectory + "/source.ppm"));
}

// heif-enc gets 8-bit samples from a 16-bit PNG (Debian's version fails or
// aborts on the 16-bit file when asked for an 8-bit or AVIF result).
TEST_F(InstalledEncoders, HeifEncEncodesA16BitPng) {
    if (!findExecutable("heif-enc")) GTEST_SKIP() << "heif-enc not installed";
    if (!QFileInfo(helpersDirectoryPath() + "/heif-dec").isExecutable()) GTEST_SKIP() << "no Helpers/heif-dec";
    const QString png = base.filePath("deep.png");
    // RGBX64 holds 16 bits per channel, which makes the PNG writer store 16-bit samples.
    QImage deep = testImage().convertToFormat(QImage::Format_RGBX64);
    ASSERT_TRUE(QImageWriter(png, "png").write(deep));
    // Had the file been written with 8 bits, the rest would pass without any conversion being
    // exercised.
    ASSERT_EQ(pngBitDepth(png), 16);
    for (CompressionCodec codec : {CompressionCodec::heifLibheif, CompressionCodec::avifLibheif}) {
        // Both codecs run heif-enc, so the first one's entry has to go before entryOf looks for
        // the second one's.
        CommandConsoleStore::shared().clear();
        CodecPanel panel = makePanel(codec, 60, 5);
        panel.heifBitDepth = HEIFDepth::eight;
        CompressionResult r;
        try {
            r = run(png, panel);
        } catch (const CompressionError& e) {
            // A libheif built without the codec's encoder says so; that is no
            // fault of the input.
            if (e.output().contains("No encoder") || e.output().contains("Unsupported compression"))
                continue;
            // FAIL returns from the test, so after a real error the other codec is not tried.
            FAIL() << rawValue(codec).toStdString() << ": " << e.what();
        }
        EXPECT_GT(r.encodedSize, 0);
        EXPECT_EQ(pngBitDepth(r.workDirectory + "/source-8bit.png"), 8);
        const auto entry = entryOf("heif-enc");
        ASSERT_TRUE(entry.has_value());
        EXPECT_TRUE(entry->output.contains("8-bit copy")) << entry->output.toStdString();
    }
}
