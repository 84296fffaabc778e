// End-to-end runs of the engine with the real tools where the system has
// them, and with small stand-in tools for the failure paths.
#include "CompressionRunner.h"
#include "EncodedFileInspection.h"

#include "test_support.h"

#include <QBuffer>
#include <QtEndian>

#include <cmath>
#include <csignal>

using namespace vistrix;
using namespace vistrix::testing;
using vistrix::CompressionRunner::compress;

namespace {

// Gives each test its own root folder, a saved test picture and the source prepared from it. Tests
// pass a codec panel to run(), then check the result, the files under the root and the tools
// listed in the console.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        manager = std::make_unique<TemporaryDirectoryManager>(base.filePath("Trellan"));
        sourcePath = base.filePath("holiday.png");
        ASSERT_TRUE(testImage().save(sourcePath));
        source = prepareSource(sourcePath, *manager);
        CommandConsoleStore::shared().clear();
        hasSsimulacra2 = findExecutable("ssimulacra2").has_value();
    }

    // Job folders under the root other than the prepared source's.
    QStringList workFolders() const {
        QStringList folders = QDir(manager->rootDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        folders.removeAll(QFileInfo(source.temporaryDirectory).fileName());
        return folders;
    }

    // The fourth argument asks for Butteraugli as well; the search probes further down pass false
    // there. Failures come out as exceptions, so tests of failure paths wrap this call in a try
    // block.
    CompressionResult run(const CodecPanel& panel, bool ssim) {
        return compress(source, panel, ssim, true, CancellationToken(), *manager);
    }

    QStringList consoleTools() const {
        QStringList tools;
        // Entries are stored newest first, so prepending restores the order in which tools
        // started. The first word of the command line is the tool's name, as the console shows no
        // path for it.
        for (const auto& e : CommandConsoleStore::shared().entries()) tools.prepend(e.commandLine.section(' ', 0, 0));
        return tools;
    }

    // Checks what successful runs have in common, whichever codec was used. It expects the 64 x 64
    // test picture, a source file named "holiday", and a run that was asked for a score exactly
    // when hasSsimulacra2 is set; otherwise the score branch below does not match.
    void expectCommonResult(const CompressionResult& r, const CodecPanel& panel, const QString& extension) {
        EXPECT_EQ(QFileInfo(r.workDirectory).absolutePath(), manager->rootDirectory());
        // fromString gives a null id for text it cannot parse, so this requires the work folder to
        // be named by a UUID.
        EXPECT_FALSE(QUuid::fromString(QFileInfo(r.workDirectory).fileName()).isNull());
        EXPECT_EQ(r.encodedURL, r.workDirectory + "/holiday." + extension);
        EXPECT_EQ(r.decodedURL, r.workDirectory + "/holiday-decoded.png");
        EXPECT_TRUE(QFileInfo::exists(r.decodedURL));
        EXPECT_EQ(r.encodedSize, QFileInfo(r.encodedURL).size());
        EXPECT_GT(r.encodedSize, 0);
        EXPECT_EQ(r.decodedImage.displaySize, QSizeF(64, 64));
        EXPECT_EQ(r.codec, panel.codec);
        EXPECT_EQ(r.settingsSignature, panelSettingsSignature(panel));
        EXPECT_GE(r.encodeDuration, 0.0);
        EXPECT_GE(r.decodeDuration, 0.0);
        EXPECT_FALSE(r.butteraugli.has_value());  // butteraugli_main is not installed here
        if (hasSsimulacra2) {
            EXPECT_TRUE(std::isfinite(r.ssimulacra2Score));
            EXPECT_GT(r.ssimulacra2Score, 30.0);
            EXPECT_LE(r.ssimulacra2Score, 100.0);
        } else {
            // NaN means that there is no score. It is unequal to everything, itself included, so
            // it has to be tested with isnan.
            EXPECT_TRUE(std::isnan(r.ssimulacra2Score));
        }
    }

    // Declared first and therefore destroyed last, after the manager whose root lies inside it.
    QTemporaryDir base;
    std::unique_ptr<TemporaryDirectoryManager> manager;
    QString sourcePath;
    PreparedCompressionSource source;
    bool hasSsimulacra2 = false;
};

}  // namespace

TEST_F(RunnerTest, JpegXLWithTheReferenceTools) {
    if (!findExecutable("cjxl") || !findExecutable("djxl")) GTEST_SKIP() << "cjxl/djxl not installed";
    // The lambda allows a const panel although one field is changed after makePanel.
    const CodecPanel panel = [] {
        CodecPanel p = makePanel(CompressionCodec::jpegXL, 85, 3);
        p.distance = 1.5;
        return p;
    }();
    const CompressionResult r = run(panel, hasSsimulacra2);
    expectCommonResult(r, panel, "jxl");
    // The command line in the result leaves out the input and output paths, so it can be compared
    // as a fixed text. The distance is what reaches the encoder; the panel's quality of 85 does
    // not appear.
    EXPECT_EQ(r.commandLine, "cjxl --lossless_jpeg=0 --effort 3 --distance 1.5");
    EXPECT_TRUE(r.encodedMetadataLines.contains("Pixel Format: 8-bit RGB")) << r.encodedMetadataLines.join('|').toStdString();
    EXPECT_TRUE(r.encodedMetadataLines.last().startsWith("Color Space: RGB")) << r.encodedMetadataLines.join('|').toStdString();
    // Pending events are handled first, so that the entries of this run are in the store before it
    // is read.
    drainEvents();
    // Encoder, decoder, metadata reader, then the metric: the list pins the order as well as the
    // set of tools.
    QStringList expected{"cjxl", "djxl", "jxlinfo"};
    if (hasSsimulacra2) expected << "ssimulacra2";
    EXPECT_EQ(consoleTools(), expected);
    for (const auto& e : CommandConsoleStore::shared().entries()) EXPECT_EQ(e.statusText(), "Completed");
}

TEST_F(RunnerTest, WebPWithTheLibwebpTools) {
    if (!findExecutable("cwebp") || !findExecutable("dwebp")) GTEST_SKIP() << "cwebp/dwebp not installed";
    const CodecPanel panel = makePanel(CompressionCodec::webP, 85, 5);
    const CompressionResult r = run(panel, hasSsimulacra2);
    expectCommonResult(r, panel, "webp");
    EXPECT_EQ(r.commandLine, "cwebp -q 85 -m 5 -metadata all");
    EXPECT_TRUE(r.encodedMetadataLines.isEmpty());
    drainEvents();
    // Cut to two because a score tool may follow, depending on the machine.
    EXPECT_EQ(consoleTools().mid(0, 2), (QStringList{"cwebp", "dwebp"}));
}

TEST_F(RunnerTest, SystemJpeg) {
    const CodecPanel panel = makePanel(CompressionCodec::jpeg, 85, 5);
    const CompressionResult r = run(panel, hasSsimulacra2);
    expectCommonResult(r, panel, "jpg");
    EXPECT_EQ(r.commandLine, "Qt JPEG writer quality=85");
    // The format is named explicitly, so the file must really be a JPEG and not merely carry the
    // extension.
    QImage encoded(r.encodedURL, "jpeg");
    EXPECT_EQ(encoded.size(), QSize(64, 64));
    drainEvents();
    // The system encoder and decoder leave no console entry.
    EXPECT_EQ(consoleTools(), hasSsimulacra2 ? QStringList{"ssimulacra2"} : QStringList{});
}

TEST_F(RunnerTest, SystemHeif) {
    const CodecPanel panel = makePanel(CompressionCodec::heif, 70, 5);
    // Declared outside the try block because the checks come after it. An encoder that cannot do
    // HEVC shows up as a CompressionError, which skips the test; whether libheif has one depends
    // on the system.
    CompressionResult r;
    try {
        r = run(panel, hasSsimulacra2);
    } catch (const CompressionError& e) {
        GTEST_SKIP() << "no HEVC encoder in libheif: " << e.what();
    }
    expectCommonResult(r, panel, "heic");
    EXPECT_EQ(r.commandLine, "libheif HEIF quality=70");
}

TEST_F(RunnerTest, LibjpegTurboReadsAPpmCopyOfASourceItCannotRead) {
    if (!findExecutable("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    // The same base name keeps the output names that expectCommonResult looks for.
    const QString jpegSource = base.filePath("holiday.jpg");
    ASSERT_TRUE(testImage().save(jpegSource, "jpeg", 95));
    // Replaces the fixture's source, so run() now starts from the JPEG file.
    source = prepareSource(jpegSource, *manager);
    CodecPanel panel = makePanel(CompressionCodec::jpegTurbo, 80, 5);
    panel.chromaSubsampling = ChromaSubsampling::fourTwoZero;
    const CompressionResult r = run(panel, hasSsimulacra2);
    expectCommonResult(r, panel, "jpg");
    // 4:2:0 stores one chroma sample for 2 x 2 pixels, which cjpeg spells as "-sample 2x2".
    EXPECT_EQ(r.commandLine, "cjpeg -quality 80 -progressive -optimize -sample 2x2");
    EXPECT_TRUE(QFileInfo::exists(r.workDirectory + "/source.ppm"));
}

// Debian's avifenc lacks --qcolor; stand-ins keep the command line as it is
// and let the metadata flow be checked.
TEST_F(RunnerTest, AvifFactsComeFromTheDecoderElseFromInfo) {
    QTemporaryDir tools;
    // The stand-in encoder copies its input (the next-to-last argument).
    writeFile(tools.filePath("avifenc"),
              "#!/bin/sh\nfor a in \"$@\"; do prev=$last; last=$a; done\ncp \"$prev\" \"$last\"\n", true);
    // Called with --info, the script prints YUV420 and depth 10 and stops there. Called with any
    // other first argument, it copies the first file to the second.
    const QString decoder = "#!/bin/sh\nif [ \"$1\" = --info ]; then printf 'Format: YUV420\\nDepth: 10\\n'; exit 0; fi\n"
                            "cp \"$1\" \"$2\"\n";
    // The added line is reached when decoding, since --info has exited by then. It reports YUV444
    // and 12 bits, different from the --info answer, so the values tell which of the two calls the
    // facts came from.
    writeFile(tools.filePath("avifdec"), (decoder + "printf ' * Bit Depth : 12\\nimage format: YUV444 x\\n'\n").toUtf8(),
              true);
    CustomToolFolders folders({tools.path()});
    const CodecPanel panel = makePanel(CompressionCodec::avif, 79, 6);
    CompressionResult r = run(panel, false);
    EXPECT_EQ(r.commandLine, "avifenc --speed 4 --qcolor 79");
    // The two spellings are brought into one form: " * Bit Depth : 12" becomes "Pixel Depth:
    // 12-bit", and the text after YUV444 is dropped.
    EXPECT_EQ(r.encodedMetadataLines, (QStringList{"Format: YUV444", "Pixel Depth: 12-bit"}));
    drainEvents();
    EXPECT_FALSE(consoleEntryStartingWith("avifdec --info").has_value());

    // This decoder is silent about the format when it decodes, so the facts have to come from a
    // second call with --info, which then appears in the console.
    writeFile(tools.filePath("avifdec"), decoder.toUtf8(), true);
    r = run(panel, false);
    EXPECT_EQ(r.encodedMetadataLines, (QStringList{"Format: YUV420", "Pixel Depth: 10-bit"}));
    drainEvents();
    EXPECT_TRUE(consoleEntryStartingWith("avifdec --info").has_value());
}

TEST_F(RunnerTest, WithoutSsimulacra2TheScoreIsNaNAndNothingRuns) {
    const CompressionResult r = run(makePanel(CompressionCodec::jpeg, 60, 5), false);
    EXPECT_TRUE(std::isnan(r.ssimulacra2Score));
    drainEvents();
    // The JPEG codec works inside the process, so with the metric switched off no tool is started
    // at all.
    EXPECT_TRUE(CommandConsoleStore::shared().entries().isEmpty());
}

TEST_F(RunnerTest, Ssimulacra2WithoutAScoreFailsTheRunAndRemovesTheFolder) {
    QTemporaryDir tools;
    // The tool exits with 0 but prints no number. Success therefore depends on a score in the
    // output, not on the exit status alone.
    writeFile(tools.filePath("ssimulacra2"), "#!/bin/sh\necho 'images differ in size'\n", true);
    CustomToolFolders folders({tools.path()});
    try {
        run(makePanel(CompressionCodec::jpeg, 60, 5), true);
        FAIL() << "expected processFailed";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.errorDescription(), "ssimulacra2 failed. images differ in size");
    }
    // The encode and decode had already succeeded, yet their files go too once the metric fails.
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST_F(RunnerTest, ButteraugliRunsBesideSsimulacra2WhenInstalled) {
    QTemporaryDir tools;
    // Each metric waits until the other has started, so the run only ends
    // when the two overlap.
    writeFile(tools.filePath("ssimulacra2"),
              "#!/bin/sh\nd=$(dirname \"$0\")\ntouch \"$d/s-started\"\n"
              "i=0; while [ ! -e \"$d/b-started\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
              "echo 77.25\n",
              true);
    writeFile(tools.filePath("butteraugli_main"),
              "#!/bin/sh\nd=$(dirname \"$0\")\ntouch \"$d/b-started\"\n"
              "i=0; while [ ! -e \"$d/s-started\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
              "printf '1.834\\n3-norm: 0.912\\n'\n",
              true);
    CustomToolFolders folders({tools.path()});
    QElapsedTimer clock;
    clock.start();
    const CompressionResult r = run(makePanel(CompressionCodec::jpeg, 60, 5), true);
    // Run one after the other, the first metric would wait its full 5 s for the second and miss
    // this limit of 4 s. Overlapping ones release each other almost at once.
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_EQ(r.ssimulacra2Score, 77.25);
    ASSERT_TRUE(r.butteraugli.has_value());
    // The first number printed is the main score, the one after "3-norm:" the second value.
    EXPECT_EQ(*r.butteraugli, (ButteraugliScore{1.834, 0.912}));
    // Probes of a search ask for no Butteraugli: the tool is not run.
    drainEvents();
    // Events are drained before the clear, so that no late entry of the first run turns up
    // afterwards and is taken for one of the probe.
    CommandConsoleStore::shared().clear();
    const CompressionResult probe =
        compress(source, makePanel(CompressionCodec::jpeg, 60, 5), true, false, CancellationToken(), *manager);
    EXPECT_FALSE(probe.butteraugli.has_value());
    drainEvents();
    EXPECT_FALSE(consoleEntryStartingWith("butteraugli_main").has_value());
    // A failing Butteraugli gives no score and no error.
    writeFile(tools.filePath("butteraugli_main"), "#!/bin/sh\nexit 4\n", true);
    // Called directly with the files of the first run. Exit status 4 must give an empty optional;
    // an exception would end the test here.
    EXPECT_FALSE(CompressionRunner::computeButteraugli(source.preparedURL, r.decodedURL, CancellationToken()));
}

// Relies on cjpegli not being installed, as the lookup itself has to fail. No process is started,
// so the console stays empty, and no work folder remains.
TEST_F(RunnerTest, MissingEncoderGivesExactlyTheMissingToolText) {
    try {
        run(makePanel(CompressionCodec::jpegli, 82, 5), false);
        FAIL() << "expected missingTool";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.kind(), CompressionError::Kind::missingTool);
        EXPECT_EQ(e.errorDescription(),
                  "Missing command-line tool: cjpegli. Install it (see Required Tools) or add it to PATH.");
    }
    EXPECT_TRUE(workFolders().isEmpty());
    drainEvents();
    EXPECT_TRUE(CommandConsoleStore::shared().entries().isEmpty());
}

TEST_F(RunnerTest, EncoderThatWritesNothingIsBlamedNotTheDecoder) {
    QTemporaryDir tools;
    // Exit status 0 with no file written: the run has to look for the output itself before it goes
    // on to decode.
    writeFile(tools.filePath("cwebp"), "#!/bin/sh\nexit 0\n", true);
    // The marker file shows whether the decoder was started. It would also fail, so an error from
    // the wrong step would carry a different text.
    writeFile(tools.filePath("dwebp"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/decoder-ran\"\nexit 1\n", true);
    CustomToolFolders folders({tools.path()});
    try {
        run(makePanel(CompressionCodec::webP, 85, 5), false);
        FAIL() << "expected missingOutput";
    } catch (const CompressionError& e) {
        // The message names the file without its folder, which keeps the random folder name out of
        // it.
        EXPECT_EQ(e.errorDescription(), "Expected output was not created: holiday.webp.");
    }
    EXPECT_FALSE(QFile::exists(tools.filePath("decoder-ran")));
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST_F(RunnerTest, CancelTerminatesTheEncoderAndRemovesTheFolder) {
    QTemporaryDir tools;
    // exec lets sleep keep the pid that the shell has written, so the check at the end looks at
    // the process which did the waiting.
    writeFile(tools.filePath("cjxl"), "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n", true);
    CustomToolFolders folders({tools.path()});
    const CodecPanel panel = makePanel(CompressionCodec::jpegXL, 85, 7);
    // The task runs on another thread, so it captures a plain pointer to the manager and its own
    // copies of source and panel. The manager has to outlive the task, which waitFinished ensures
    // below.
    TemporaryDirectoryManager* m = manager.get();
    const PreparedCompressionSource src = source;
    QFuture<CompressionResult> future = runAsync<CompressionResult>(
        [m, src, panel](const CancellationToken& token) { return compress(src, panel, true, true, token, *m); });
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(tools.filePath("pid")); }, 10000));
    // The run's folder exists while the encoder works, so its absence later is the result of the
    // cleanup.
    EXPECT_EQ(workFolders().size(), 1);
    QElapsedTimer clock;
    clock.start();
    future.cancel();
    // Cancelling merely asks the run to stop. The folder and the process can be checked once the
    // task has ended.
    waitFinished(future);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(future.isCanceled());
    EXPECT_TRUE(workFolders().isEmpty());
    QFile pidFile(tools.filePath("pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);
    // The trailing space keeps the prefix from matching a longer tool name that starts the same
    // way.
    const auto entry = consoleEntryStartingWith("cjxl ");
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->finishedAt.has_value());
}

// A failing trovexenc (a stand-in: the real one encodes every lossless
// request): the failure arrives as a process failure naming the tool, with
// its console entry and the tool's own words, and no decoder runs.
TEST_F(RunnerTest, FailingTrovexencStandInIsReportedWithItsConsoleEntry) {
    QTemporaryDir tools;
    // Both lines go to stderr: the first is plain progress, the second names the cause. The short
    // message must pick the second, while the full output keeps both with their newlines.
    writeFile(tools.filePath("trovexenc"),
              "#!/bin/sh\necho 'Read 64x64 Rgb 8-bit image, sRGB.' >&2\n"
              "echo 'trovexenc: lossless frames are not available yet' >&2\nexit 1\n",
              true);
    // Leaves a marker if it is started, to show that a failed encode goes no further.
    writeFile(tools.filePath("djxl"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/decoder-ran\"\n", true);
    CustomToolFolders folders({tools.path()});
    CodecPanel panel = makePanel(CompressionCodec::trovex, 85, 4);
    // Distance 0 selects --lossless; the panel's quality of 85 plays no part.
    panel.distance = 0;
    QString output;
    try {
        run(panel, false);
        FAIL() << "expected processFailed";
    } catch (const CompressionError& e) {
        // The message carries the line that says what went wrong; the whole
        // output stays with the error and in the console.
        EXPECT_EQ(e.kind(), CompressionError::Kind::processFailed);
        EXPECT_EQ(e.tool(), "trovexenc");
        EXPECT_EQ(e.errorDescription(), "trovexenc failed. trovexenc: lossless frames are not available yet");
        EXPECT_EQ(e.output(),
                  "Read 64x64 Rgb 8-bit image, sRGB.\n"
                  "trovexenc: lossless frames are not available yet\n");
        output = e.output();
    }
    drainEvents();
    // The console shows the complete call with its paths, unlike the commandLine of a result, so
    // the test matches the start here and the output name below.
    const auto entry = consoleEntryStartingWith("trovexenc --speed=medium --lossless ");
    ASSERT_TRUE(entry.has_value());
    // The encoder reads the user's own file, here a PNG, and writes into a folder under the
    // manager's root.
    EXPECT_TRUE(entry->commandLine.startsWith("trovexenc --speed=medium --lossless " + sourcePath + " " +
                                              manager->rootDirectory() + "/"));
    EXPECT_TRUE(entry->commandLine.endsWith("/holiday.jxl"));
    EXPECT_EQ(entry->statusText(), "Failed (1)");
    ASSERT_TRUE(entry->exitStatus.has_value());
    EXPECT_EQ(*entry->exitStatus, 1);
    EXPECT_EQ(entry->output, output);
    EXPECT_TRUE(entry->output.endsWith("lossless frames are not available yet\n"));
    EXPECT_FALSE(QFile::exists(tools.filePath("decoder-ran")));
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST_F(RunnerTest, TrovexLosslessRoundTrip) {
    if (!QFileInfo(helpersDirectoryPath() + "/trovexenc").isExecutable()) GTEST_SKIP() << "no Helpers/trovexenc";
    if (!findExecutable("djxl")) GTEST_SKIP() << "djxl not installed";
    CodecPanel panel = makePanel(CompressionCodec::trovex, 85, 3);
    // Together with the panel's effort of 3 this gives "--speed=fast --lossless"; the test above
    // has effort 4 and gets "--speed=medium".
    panel.distance = 0;
    const CompressionResult r = run(panel, hasSsimulacra2);
    expectCommonResult(r, panel, "jxl");
    EXPECT_EQ(r.commandLine, "trovexenc --speed=fast --lossless");
    // The label is the result's, whatever mode the panel switches to later.
    EXPECT_EQ(r.compressionLabel, "lossless");
    panel.rateControlMode = RateControlMode::targetScore;
    panel.result = r;
    EXPECT_EQ(resultCompressionLabel(panel), "lossless");
    // Both pictures are brought to one pixel format, so a different storage layout does not count
    // as a difference.
    const QImage original = QImage(sourcePath).convertToFormat(QImage::Format_RGB32);
    const QImage decoded = r.decodedImage.image.convertToFormat(QImage::Format_RGB32);
    // Fatal on purpose: the loops use the original's size for both pictures, and pixel() needs
    // coordinates inside the image.
    ASSERT_EQ(decoded.size(), original.size());
    int differing = 0;
    for (int y = 0; y < original.height(); ++y) {
        // The comparison yields 0 or 1, so the sum is the number of differing pixels, and a
        // failure reports how many there are.
        for (int x = 0; x < original.width(); ++x) differing += original.pixel(x, y) != decoded.pixel(x, y);
    }
    EXPECT_EQ(differing, 0);
}

// A trovex panel above distance 0 runs the lossy road: the command carries
// the distance, the label says lossy and djxl's picture stays close to the
// source without being identical to it.
TEST_F(RunnerTest, TrovexLossyAtDistanceOne) {
    if (!QFileInfo(helpersDirectoryPath() + "/trovexenc").isExecutable()) GTEST_SKIP() << "no Helpers/trovexenc";
    if (!findExecutable("djxl")) GTEST_SKIP() << "djxl not installed";
    CodecPanel panel = makePanel(CompressionCodec::trovex, 85, 3);
    panel.distance = 1;
    const CompressionResult r = run(panel, hasSsimulacra2);
    expectCommonResult(r, panel, "jxl");
    EXPECT_EQ(r.commandLine, "trovexenc --speed=fast --distance=1");
    EXPECT_EQ(r.compressionLabel, "lossy");
    if (hasSsimulacra2) {
        EXPECT_GT(r.ssimulacra2Score, 70.0);
    }
    const QImage original = QImage(sourcePath).convertToFormat(QImage::Format_RGB32);
    const QImage decoded = r.decodedImage.image.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(decoded.size(), original.size());
    // Sums the squared differences over red, green and blue. For 64 x 64 pixels that is 3 * 4096 =
    // 12288 samples, by which the mean is taken below.
    double squaredError = 0;
    for (int y = 0; y < original.height(); ++y) {
        for (int x = 0; x < original.width(); ++x) {
            const QRgb a = original.pixel(x, y);
            const QRgb b = decoded.pixel(x, y);
            for (int d : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)}) squaredError += d * d;
        }
    }
    const double mse = squaredError / (3.0 * original.width() * original.height());
    // Equal pictures would divide by zero, so they get a fixed high value.
    const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    // 35 dB corresponds to a mean squared error of about 20.6, or roughly 4.5 levels out of 255 in
    // a typical sample.
    EXPECT_GT(psnr, 35.0);
}

namespace {

// The CRC-32 that PNG requires after each chunk, worked out bit by bit without a table. The
// register starts with all bits set and is inverted at the end.
quint32 pngCrc(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        // Without the cast, a char above 127 could be negative and would flip the upper bits of
        // the register too.
        crc ^= static_cast<unsigned char>(ch);
        // 0u - 1u wraps to all ones and 0u - 0u stays 0, so the polynomial is applied exactly when
        // the lowest bit is set, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The test image as ImageMagick writes an untagged source it has resized:
// gAMA 0.45455 and sRGB's chromaticities in cHRM, with or without an sRGB
// chunk after them.
void writeMagickStylePng(const QString& path, bool withSrgbChunk) {
    QByteArray png;
    {
        // The inner block destroys the buffer before the bytes are edited, so nothing is still
        // writing to the array.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // In a helper a fatal assertion returns from the helper alone; the calling test goes on
        // with the failure recorded.
        ASSERT_TRUE(testImage().convertToFormat(QImage::Format_RGB888).save(&buffer, "png"));
    }
    // Builds one PNG chunk: length, type, data, checksum, with the numbers in big-endian order.
    // Data is given as 32-bit words, as raw bytes, or as both in that order.
    auto chunk = [](const char* type, const QList<quint32>& words, const QByteArray& bytes = {}) {
        QByteArray body(type, 4);
        char be[4];
        for (quint32 w : words) {
            qToBigEndian<quint32>(w, be);
            body.append(be, 4);
        }
        body.append(bytes);
        QByteArray out;
        // The length counts the data without the four type bytes, whereas the checksum covers
        // both. For gAMA with one word the body has 8 bytes, the length field says 4 and the chunk
        // takes 16 bytes.
        qToBigEndian<quint32>(static_cast<quint32>(body.size() - 4), be);
        out.append(be, 4);
        out.append(body);
        qToBigEndian<quint32>(pngCrc(body), be);
        out.append(be, 4);
        return out;
    };
    // PNG stores these values multiplied by 100000, so 0.45455 becomes 45455. cHRM lists x and y
    // for white, red, green and blue; the first pair is 0.3127 and 0.3290.
    QByteArray chunks = chunk("gAMA", {45455}) +
                        chunk("cHRM", {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000});
    if (withSrgbChunk) chunks += chunk("sRGB", {}, QByteArray(1, '\0'));
    // The signature takes 8 bytes and IHDR 4 + 4 + 13 + 4 = 25, so the chunks go in at offset 33.
    // They must stand ahead of the pixel data, and IHDR has to remain the first chunk.
    png.insert(8 + 25, chunks);  // signature + IHDR chunk
    writeFile(path, png);
}

}  // namespace

// Identical pixels score 100 whatever colour chunks the source carries: the
// prepared copy, the encoder, djxl's file and the metric all take gAMA and
// cHRM (or the sRGB chunk that overrides them) alike.
TEST_F(RunnerTest, TrovexLosslessOfAGammaTaggedSourceScoresOneHundred) {
    if (!QFileInfo(helpersDirectoryPath() + "/trovexenc").isExecutable()) GTEST_SKIP() << "no Helpers/trovexenc";
    if (!findExecutable("djxl")) GTEST_SKIP() << "djxl not installed";
    if (!hasSsimulacra2) GTEST_SKIP() << "no ssimulacra2";
    for (bool withSrgbChunk : {false, true}) {
        // Names the variant in each failure message, as both go through the same lines.
        SCOPED_TRACE(withSrgbChunk ? "gAMA, cHRM and sRGB" : "gAMA and cHRM");
        const QString path = base.filePath(withSrgbChunk ? "magick_srgb.png" : "magick.png");
        writeMagickStylePng(path, withSrgbChunk);
        const PreparedCompressionSource magick = prepareSource(path, *manager);
        CodecPanel panel = makePanel(CompressionCodec::trovex, 85, 3);
        panel.distance = 0;
        // compress is called directly because run() would take the fixture's source instead of
        // this one.
        const CompressionResult r = compress(magick, panel, true, true, CancellationToken(), *manager);
        EXPECT_EQ(r.commandLine, "trovexenc --speed=fast --lossless");
        // An exact comparison is meant: any difference in how one step reads the colour chunks
        // would pull the score below 100.
        EXPECT_EQ(r.ssimulacra2Score, 100.0);
        // Each round prepares a source of its own, so its folder is removed here.
        removeTemporaryDirectory(magick);
    }
}

// A source with alpha through the JPEG codecs, which have none: the codec
// gets the source drawn over black and is scored against that same picture,
// so the score stays meaningful (not the -300 of a comparison with the
// transparent original), and the result says what happened. A codec that
// keeps alpha is scored against the source itself.
TEST(RunnerAlpha, JpegOfATransparentSourceIsScoredAgainstWhatItWasGiven) {
    QTemporaryDir base;
    TemporaryDirectoryManager manager(base.filePath("Trellan"));
    // A smooth gradient whose right half is fully transparent (its colour
    // there is bright, so a codec that kept it would differ from black).
    QImage rgba(64, 64, QImage::Format_RGBA8888);
    // The left half stays in range: red reaches 40 + 31 * 4 = 164 and green 60 + 63 * 2 = 186. Its
    // alpha is full, the right half's is 0.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            rgba.setPixelColor(x, y, x < 32 ? QColor(40 + x * 4, 60 + y * 2, 120, 255) : QColor(250, 240, 20, 0));
    const QString sourcePath = base.filePath("logo.png");
    ASSERT_TRUE(rgba.save(sourcePath));
    const PreparedCompressionSource source = prepareSource(sourcePath, manager);
    EXPECT_TRUE(source.hasTransparency);
    const bool scores = findExecutable("ssimulacra2").has_value();

    // A codec with the tools it needs; an empty list means that it is built in and can run
    // anywhere.
    struct Case {
        CompressionCodec codec;
        QStringList tools;
    };
    const std::vector<Case> cases = {{CompressionCodec::jpeg, {}},
                                     {CompressionCodec::jpegTurbo, {"cjpeg"}},
                                     {CompressionCodec::jpegli, {"cjpegli", "djpegli"}}};
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.codec).toStdString());
        if (std::any_of(c.tools.begin(), c.tools.end(), [](const QString& t) { return !findExecutable(t); })) continue;
        ++ran;
        const CompressionResult r = compress(source, makePanel(c.codec, 90, 5), scores, false, CancellationToken(), manager);
        ASSERT_TRUE(r.alphaNote.has_value());
        // The note starts with the codec's display name, so the user can see which codec dropped
        // the alpha.
        EXPECT_TRUE(r.alphaNote->startsWith(displayName(c.codec) + " has no alpha")) << r.alphaNote->toStdString();
        ASSERT_FALSE(r.scoreReference.isEmpty());
        // The flattened reference lies in the work folder, beside the files it is compared with.
        EXPECT_EQ(QFileInfo(r.scoreReference).absolutePath(), r.workDirectory);
        const QImage reference(r.scoreReference);
        ASSERT_FALSE(reference.isNull());
        EXPECT_FALSE(reference.hasAlphaChannel());
        // x = 48 is in the transparent half and must be pure black; the next point, at x = 10, is
        // opaque and must keep its exact colour.
        EXPECT_EQ(reference.pixelColor(48, 10), QColor(0, 0, 0));
        EXPECT_EQ(reference.pixelColor(10, 10).rgb(), rgba.pixelColor(10, 10).rgb());
        // What the codec wrote is what it was given: black where the source
        // was transparent.
        const QImage decoded(r.decodedURL);
        ASSERT_FALSE(decoded.isNull());
        // JPEG is lossy, so a little above black is allowed. The hidden colour of that half has a
        // grey value of about 209, so a codec that had kept it would be far over the limit.
        EXPECT_LT(qGray(decoded.pixel(56, 56)), 16);
        if (scores) {
            EXPECT_GT(r.ssimulacra2Score, 60.0);
        }
    }
    // The built-in JPEG needs no tool, so at least one case must have run; this keeps a loop that
    // skips everything from passing.
    EXPECT_GE(ran, 1);

    if (findExecutable("cwebp") && findExecutable("dwebp")) {
        const CompressionResult webp =
            compress(source, makePanel(CompressionCodec::webP, 90, 5), scores, false, CancellationToken(), manager);
        // WebP keeps alpha, so there is neither a note nor a separate reference. The empty path
        // stands for scoring against the source.
        EXPECT_FALSE(webp.alphaNote.has_value());
        EXPECT_TRUE(webp.scoreReference.isEmpty());
    }
}

// An image under 8 x 8 pixels: every codec still encodes and decodes it and
// reports the size; the metrics, which need 8 x 8, are left out with the
// reason instead of failing the panel.
TEST(RunnerTinyImage, UnderEightByEightKeepsTheSizeWithoutScores) {
    QTemporaryDir base;
    TemporaryDirectoryManager manager(base.filePath("Trellan"));
    const QString sourcePath = base.filePath("dot.png");
    ASSERT_TRUE(testImage(4, 4).save(sourcePath));
    const PreparedCompressionSource source = prepareSource(sourcePath, manager);
    CommandConsoleStore::shared().clear();
    for (CompressionCodec codec : {CompressionCodec::jpegXL, CompressionCodec::webP, CompressionCodec::jpeg}) {
        SCOPED_TRACE(rawValue(codec).toStdString());
        if (codec == CompressionCodec::jpegXL && !findExecutable("cjxl")) continue;
        if (codec == CompressionCodec::webP && !findExecutable("cwebp")) continue;
        // Both metrics are requested, so their absence below is due to the size of the picture and
        // not to the arguments.
        const CompressionResult r = compress(source, makePanel(codec, 85, 5), true, true, CancellationToken(), manager);
        EXPECT_GT(r.encodedSize, 0);
        EXPECT_EQ(r.decodedImage.image.size(), QSize(4, 4));
        // value_or puts a readable word into the failure message when no reason was given.
        EXPECT_EQ(r.scoresUnavailable.value_or("<none>"), QString::fromUtf8("image under 8\u00D78"));
        EXPECT_TRUE(std::isnan(r.ssimulacra2Score));
        EXPECT_FALSE(r.butteraugli.has_value());
    }
    drainEvents();
    // Looks through the entries of all codecs at once: the metric tools must not even be started,
    // which a missing score alone would not show.
    for (const auto& e : CommandConsoleStore::shared().entries()) {
        EXPECT_FALSE(e.commandLine.startsWith("ssimulacra2")) << e.commandLine.toStdString();
        EXPECT_FALSE(e.commandLine.startsWith("butteraugli_main")) << e.commandLine.toStdString();
    }

    // A target-score search has nothing to search by: its first probe is the
    // result.
    CodecPanel target = makePanel(CompressionCodec::jpeg, 85, 5);
    target.rateControlMode = RateControlMode::targetScore;
    int probes = 0;
    // The search gets a panel, a callback for its texts, a function that runs one probe, and a
    // token. Counting inside the probe function shows how often it tries.
    const CompressionResult found = CompressionRunner::searchTargetScore(
        target, [](const QString&) {},
        [&](const CodecPanel& p, const CancellationToken& t) {
            ++probes;
            return compress(source, p, true, false, t, manager);
        },
        CancellationToken());
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(found.scoresUnavailable.has_value());
    // The quality of the single probe is the panel's own 85, and -1 would show that none was
    // reported.
    EXPECT_EQ(found.foundQuality.value_or(-1), 85);
}
