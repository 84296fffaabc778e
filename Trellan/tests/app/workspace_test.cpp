// The workspace's state model and job flow, with a scripted engine in place
// of the encoders.
#include "Workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace vistrix;

namespace {

// Workspace results reach the state through events on this thread, so waiting has to keep the
// event loop turning instead of sleeping. The condition is tested before the clock, so one that
// already holds returns true without handling any event. With a condition that is never true, this
// becomes a timed pause that still delivers events and returns false.
template <class F> bool spinUntil(F done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Handles events that are already queued, without any condition to wait for. It gives a late
// delivery the chance to show up but doesn't wait for work still going on in a worker thread.
void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Loads run on a worker thread: start one and run the event loop until the
// workspace has applied its result.
void loadAndWait(Workspace& ws, const QString& file) {
    // The call returns before the decode is done, so the state still describes the previous source
    // until the wait ends. A timeout is reported as a non-fatal failure: the calling test carries
    // on.
    ws.loadSource(file);
    if (!spinUntil([&] { return !ws.isLoadingSource(); })) ADD_FAILURE() << "the load of " << file.toStdString() << " never finished";
}

// A scripted engine: every encode makes a real work folder under the test
// root, so folder ownership can be checked.
struct FakeEngine {
    explicit FakeEngine(const QString& root) : manager(root) {}
    TemporaryDirectoryManager manager;
    // The switches and counters are atomic because the test thread and the worker threads use them
    // at the same time. The plain members realPrepare and heldFile have to be set before the work
    // that reads them starts.
    std::atomic<int> compressCalls{0};
    std::atomic<bool> failPrepare{false};
    std::atomic<bool> missingEncoder{false};
    std::atomic<int> delayMs{0};
    std::atomic<bool> holdUntilCancelled{false};
    // Preparation makes its folder, then waits until it is released.
    std::atomic<bool> holdPrepare{false};
    std::atomic<bool> prepareHeld{false};
    std::atomic<bool> releasePrepare{false};
    // When set, sources are prepared by the real engine (under `manager`).
    bool realPrepare = false;
    // The decode of this file waits until it is released.
    QString heldFile;
    std::atomic<bool> decodeHeld{false};
    std::atomic<bool> releaseHeldDecode{false};
    // Guards preparedFolders and completionOrder, which worker threads append to. A test that
    // reads them while a job may still be running must take this lock too.
    std::mutex mutex;
    QStringList preparedFolders;
    std::vector<int> completionOrder;

    // The callbacks capture this object, so it must outlive the workspace and any job still
    // running on a worker thread.
    WorkspaceEngine engine() {
        WorkspaceEngine e;
        e.prepareSource = [this](const QString& source) {
            // Thrown before a folder is made, so a failed preparation leaves nothing to remove.
            if (failPrepare) throw CompressionError::unreadableImage("/x/source.png");
            PreparedCompressionSource s;
            if (realPrepare) {
                s = prepareSource(source, manager);
            } else {
                // Only the folder is real. No file is written at preparedURL, which is enough
                // because the scripted encode checks the folder and not the file.
                s.temporaryDirectory = manager.makeJobDirectory();
                s.preparedURL = s.temporaryDirectory + "/source.png";
            }
            {
                // The folder is recorded before the hold below, so a test that sees prepareHeld
                // can already look the folder up. The lock is released before the wait, otherwise
                // that lookup would block.
                std::lock_guard lock(mutex);
                preparedFolders << s.temporaryDirectory;
            }
            if (holdPrepare) {
                prepareHeld = true;
                QElapsedTimer t;
                t.start();
                while (!releasePrepare && t.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return s;
        };
        e.compress = [this](const PreparedCompressionSource& source, const CodecPanel& panel, bool, bool butter,
                            const CancellationToken& token) {
            // Counted before any failure, delay or cancellation, so the number says how many
            // encodes were started, not how many finished.
            ++compressCalls;
            // The run's prepared source must outlive every job.
            if (!QDir(source.temporaryDirectory).exists()) throw CompressionError::missingOutput(source.preparedURL);
            if (missingEncoder) throw CompressionError::missingTool("cjxl");
            QElapsedTimer t;
            t.start();
            // Two waits share this loop: a hold that lasts until cancellation, but at most 5
            // seconds, and a fixed delay. With delayMs at 300 and no hold it loops until 300 ms
            // have passed, polling the token about every 2 ms. With neither set the body never
            // runs.
            while ((holdUntilCancelled && t.elapsed() < 5000) || t.elapsed() < delayMs) {
                token.throwIfCancelled();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Without a delay this is the one cancellation check of the job. It comes before the
            // work folder is made, so a cancel noticed here leaves no folder behind.
            token.throwIfCancelled();
            CompressionResult r;
            r.id = QUuid::createUuid();
            r.codec = panel.codec;
            r.workDirectory = manager.makeJobDirectory();
            r.decodedURL = r.workDirectory + "/decoded.png";
            // Sizes are predictable so that tests can check texts and tell runs apart: WebP gives
            // 123456 bytes whatever its quality, the other codecs 1000 plus the quality, so
            // quality 50 gives 1050.
            r.encodedSize = panel.codec == CompressionCodec::webP ? 123456 : 1000 + panel.quality;
            // Ties the result to the settings it was made with. Regenerating unchanged panels can
            // then be recognised as having nothing to do.
            r.settingsSignature = panelSettingsSignature(panel);
            // These scores differ from those of computeButteraugli below, so a test can tell which
            // of the two callbacks a result's score came from.
            if (butter) r.butteraugli = ButteraugliScore{1.5, 0.5};
            std::lock_guard lock(mutex);
            completionOrder.push_back(int(panel.codec));
            return r;
        };
        e.searchTargetScore = [](const CodecPanel& panel, const CompressionRunner::ProgressReport& progress,
                                 const CompressionRunner::ProbeCompress& probe, const CancellationToken& token) {
            progress("Probe 1");
            CodecPanel variant = panel;
            // The search is reduced to one probe at quality 72, made on a copy of the panel. The
            // caller's panel is const here, so the found value is handed back through
            // foundQuality.
            variant.quality = 72;
            CompressionResult r = probe(variant, token);
            r.foundQuality = 72;
            return r;
        };
        e.computeButteraugli = [](const QString&, const QString&, const CancellationToken&) {
            return std::optional<ButteraugliScore>(ButteraugliScore{2.0, 0.75});
        };
        e.loadDisplayImage = [this](const QString& file) -> std::optional<DisplayImage> {
            // Unlike the hold in preparation, this wait has no time limit: a test that sets
            // heldFile must also set releaseHeldDecode, or the worker thread never returns.
            if (file == heldFile) {
                decodeHeld = true;
                while (!releaseHeldDecode) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            QImage image(file);
            // A file that Qt can't decode gives no image, which the workspace has to treat as a
            // failed load.
            if (image.isNull()) return std::nullopt;
            return DisplayImage{image, QSizeF(image.size()), std::nullopt, std::nullopt};
        };
        // Deletes the whole folder, so it may run only after the last job using the prepared
        // source has ended. The encode callback throws if the folder is gone too early.
        e.removePreparedSource = [](const PreparedCompressionSource& s) { QDir(s.temporaryDirectory).removeRecursively(); };
        return e;
    }
};

// Members are destroyed in reverse order, so the engine goes before the temporary directory that
// holds its folders. A workspace is a local of the test body and is gone before both.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // rely on the engine and the image being there.
        ASSERT_TRUE(dir.isValid());
        // The engine gets its own subfolder, so tests can list the root and expect it to be empty
        // although the images lie beside it.
        fake = std::make_unique<FakeEngine>(dir.filePath("root"));
        imagePath = dir.filePath("photo.png");
        // Width and height differ, so swapped dimensions would show up in the size checks.
        QImage image(8, 6, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(imagePath));
    }
    std::unique_ptr<Workspace> make(RateControlMode mode = RateControlMode::manual) {
        // The workspace gets a function instead of a copy of the settings. A test can therefore
        // change settings after this call and the workspace sees the new values the next time it
        // asks.
        return std::make_unique<Workspace>([this] { return settings; }, mode, fake->engine(), fake->manager);
    }
    QTemporaryDir dir;
    std::unique_ptr<FakeEngine> fake;
    QString imagePath;
    WorkspaceSettings settings{false, 0.05, false};
};

}  // namespace

TEST_F(WorkspaceTest, NewWorkspaceStartsEmpty) {
    auto ws = make();
    const auto& s = ws->state();
    EXPECT_EQ(s.statusMessage, "Choose an image to begin.");
    EXPECT_EQ(s.differenceGain, 2);
    EXPECT_EQ(s.zoom, 1.0);
    EXPECT_EQ(s.comparisonX, 0.5);
    EXPECT_EQ(s.comparisonY, 0.5);
    // Other tests address panels by index and depend on this order: 0 is JPEG XL, 1 is AVIF, 2 is
    // WebP and 3 is JPEGli.
    EXPECT_EQ(s.panels[0].codec, CompressionCodec::jpegXL);
    EXPECT_EQ(s.panels[1].quality, 79);
    EXPECT_EQ(s.panels[2].effort, 5);
    EXPECT_EQ(s.panels[3].codec, CompressionCodec::jpegli);
}

TEST_F(WorkspaceTest, DifferenceGainLadder) {
    struct Case { int start; bool setStep; int arg; int expected; };
    // The ladder is 1, 2, 4, 8, 16, 32. Relative steps stop at the ends: 1 moved by 10 gives 32.
    // Absolute steps outside 0 to 5 are ignored: step 6 leaves 2 as it was. A start of 8 is step
    // 3, so moving by -2 reaches step 1, which is 2.
    const Case cases[] = {{2, false, 1, 4},  {32, false, 1, 32}, {1, false, -1, 1}, {1, false, 10, 32},
                          {3, false, 1, 4},  {2, true, 0, 1},    {2, true, 5, 32},  {2, true, 6, 2},
                          {2, true, -1, 2},  {8, false, -2, 2}};
    for (const Case& c : cases) {
        auto ws = make();
        // Reach the start value through the ladder where possible.
        if (c.start == 3) {
            // Off-ladder values only come from outside; step 1 is then assumed.
            ws->setDifferenceGainStep(1);
            // A move by zero must leave the gain alone. The case for 3 therefore really starts
            // from 2, and one step up gives 4.
            ws->stepDifferenceGain(0);
            EXPECT_EQ(ws->state().differenceGain, 2);
            ws->stepDifferenceGain(c.arg);
            EXPECT_EQ(ws->state().differenceGain, c.expected);
            continue;
        }
        // Taking begin and end from separate calls works only if differenceGainLadder() returns
        // the same container both times. A start missing from the ladder would give step 6, which
        // the setter ignores.
        auto it = std::find(Workspace::differenceGainLadder().begin(), Workspace::differenceGainLadder().end(), c.start);
        ws->setDifferenceGainStep(int(it - Workspace::differenceGainLadder().begin()));
        if (c.setStep) ws->setDifferenceGainStep(c.arg);
        else ws->stepDifferenceGain(c.arg);
        EXPECT_EQ(ws->state().differenceGain, c.expected) << c.start << " " << c.arg;
    }
}

TEST_F(WorkspaceTest, TargetScoreRoundsAndReachesEveryPanel) {
    auto ws = make();
    ws->setRateControlMode(RateControlMode::targetScore);
    // The middle value is the boundary: 87.5 goes up to 88, while 87.4 goes down to 87. The other
    // pairs take their type from the first one.
    for (auto [value, stored] : {std::pair{87.6, 88.0}, {87.5, 88.0}, {87.4, 87.0}}) {
        ws->setTargetScore(value);
        EXPECT_EQ(ws->state().targetScore, stored);
        for (const auto& p : ws->state().panels) {
            EXPECT_EQ(p.rateControlMode, RateControlMode::targetScore);
            EXPECT_EQ(p.targetScore, stored);
        }
    }
}

TEST_F(WorkspaceTest, InactiveTabTurnsOverlaysOff) {
    auto ws = make();
    // The tab is made active first, so that the later call is a change from active to inactive
    // with an overlay switched on.
    ws->setActive(true);
    ws->showDifference();
    ws->setActive(false);
    EXPECT_FALSE(ws->state().isShowingDifference);
    EXPECT_FALSE(ws->state().isShowingOriginal);
}

TEST_F(WorkspaceTest, JobsWithoutSourceChangeNothing) {
    auto ws = make();
    ws->startGenerateAll();
    ws->regenerateChangedPanels();
    ws->generatePanel(ws->state().panels[0].id);
    // The refused calls must not have queued anything either, so pending events get a chance to
    // run before the state is checked.
    drain();
    EXPECT_EQ(ws->state().statusMessage, "Choose an image to begin.");
    EXPECT_FALSE(ws->state().isRunning);
    EXPECT_EQ(fake->compressCalls, 0);
}

TEST_F(WorkspaceTest, LoadFailureKeepsPreviousSource) {
    auto ws = make();
    loadAndWait(*ws, imagePath);
    const QString notes = dir.filePath("notes.txt");
    QFile f(notes);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file exists and can be read but isn't an image, so the failure comes from the decode and
    // not from a missing file.
    f.write("hello");
    f.close();
    loadAndWait(*ws, notes);
    EXPECT_EQ(ws->state().statusMessage, "Could not load notes.txt.");
    EXPECT_TRUE(ws->state().loadErrorMessage->startsWith(QString::fromUtf8("\u201Cnotes.txt\u201D")));
    EXPECT_EQ(*ws->state().sourceURL, imagePath);
    // The generation counts loads that were applied. A failed load must not raise it, because a
    // higher number would make outcomes of the current source look stale.
    EXPECT_EQ(ws->state().sourceGeneration, 1);
    EXPECT_EQ(ws->state().tabTitle, "photo.png");
    EXPECT_EQ(ws->state().sourceFileSize, QFileInfo(imagePath).size());
}

// The decode runs off the main thread: the call returns at once and the
// state changes only when the result arrives; a later load wins over an
// earlier one still decoding, whose result is then dropped.
TEST_F(WorkspaceTest, LoadIsAsynchronousAndTheLatestLoadWins) {
    const QString slow = dir.filePath("slow.png");
    QImage big(16, 16, QImage::Format_RGB32);
    big.fill(Qt::blue);
    ASSERT_TRUE(big.save(slow));
    // Set before the load starts, because the worker thread reads this string without a lock.
    fake->heldFile = slow;
    auto ws = make();
    ws->loadSource(slow);
    EXPECT_TRUE(ws->isLoadingSource());
    // Waits until the worker is really inside the decode, so the checks below see a load in
    // progress and not one that hasn't begun.
    ASSERT_TRUE(spinUntil([&] { return bool(fake->decodeHeld); }));
    EXPECT_EQ(ws->state().sourceGeneration, 0);
    EXPECT_FALSE(ws->state().sourceImage.has_value());
    EXPECT_EQ(ws->state().statusMessage, "Choose an image to begin.");

    // A generate asked for meanwhile acts on the source loaded before it.
    ws->startGenerateAll();
    EXPECT_FALSE(ws->state().isRunning);
    EXPECT_EQ(fake->compressCalls, 0);

    loadAndWait(*ws, imagePath);
    EXPECT_EQ(ws->state().sourceGeneration, 1);
    EXPECT_EQ(ws->state().tabTitle, "photo.png");
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    // No further generate is asked for after the second load. The four encodes come from the
    // request made while the first load was pending, which was kept until a source arrived.
    EXPECT_EQ(fake->compressCalls, 4);

    fake->releaseHeldDecode = true;
    // The condition never holds, so this just handles events for 200 ms, long enough for the
    // released decode to report back and be dropped. The checks below would mean little without
    // it.
    spinUntil([] { return false; }, 200);
    const auto& s = ws->state();
    EXPECT_EQ(s.sourceGeneration, 1);
    EXPECT_EQ(s.sourceURL.value_or(""), imagePath);
    ASSERT_TRUE(s.sourceImage.has_value());
    EXPECT_EQ(s.sourceImage->displaySize, QSizeF(8, 6));
    EXPECT_EQ(s.sourceMetadata->pixelWidth, 8);
    EXPECT_TRUE(s.panels[0].result.has_value()) << "the dropped load reset the panels";
    EXPECT_FALSE(ws->isLoadingSource());
}

TEST_F(WorkspaceTest, SerialGenerateAllAppliesInPanelOrder) {
    auto ws = make();
    loadAndWait(*ws, imagePath);
    ws->startGenerateAll();
    // The running flag and the status change within the call itself, before any event is handled,
    // so a second request made right away can already be refused.
    EXPECT_TRUE(ws->state().isRunning);
    EXPECT_EQ(ws->state().statusMessage, "Encoding all panels...");
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    drain();
    const auto& s = ws->state();
    // Each finished panel writes its own message, so the one that remains belongs to the last
    // panel in order.
    EXPECT_EQ(s.statusMessage, "Generated JPEGli: 1.1 KB.");
    for (const auto& p : s.panels) {
        ASSERT_TRUE(p.result.has_value());
        EXPECT_FALSE(p.isRunning);
        EXPECT_TRUE(QDir(p.result->workDirectory).exists());
        EXPECT_TRUE(ws->temporaryFiles().directories().contains(p.result->workDirectory));
    }
    EXPECT_EQ(fake->completionOrder, (std::vector<int>{int(CompressionCodec::jpegXL), int(CompressionCodec::avif),
                                                       int(CompressionCodec::webP), int(CompressionCodec::jpegli)}));
    // The prepared source is prepared once and removed after the run.
    ASSERT_EQ(fake->preparedFolders.size(), 1);
    EXPECT_FALSE(QDir(fake->preparedFolders[0]).exists());

    // Regenerating over unchanged settings does nothing at all.
    ws->setStatusMessage("marker");
    ws->regenerateChangedPanels();
    EXPECT_EQ(ws->state().statusMessage, "marker");
    EXPECT_FALSE(ws->state().isRunning);

    // A second run replaces results and deletes the replaced folders.
    const QString oldFolder = s.panels[0].result->workDirectory;
    // Only this panel's settings now differ from those its result was made with, so it alone runs
    // again. The new size is 1000 + 50 = 1050.
    ws->editPanel(0, [](CodecPanel& p) { p.quality = 50; });
    ws->regenerateChangedPanels();
    EXPECT_EQ(ws->state().statusMessage, "Regenerating changed panels...");
    EXPECT_TRUE(ws->state().panels[0].isRunning);
    EXPECT_FALSE(ws->state().panels[1].isRunning);
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    EXPECT_FALSE(QDir(oldFolder).exists());
    EXPECT_EQ(ws->state().panels[0].result->encodedSize, 1050);
}

TEST_F(WorkspaceTest, ParallelRunAppliesEveryOutcome) {
    settings.encodeInParallel = true;
    auto ws = make();
    loadAndWait(*ws, imagePath);
    ws->startGenerateAll();
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    for (const auto& p : ws->state().panels) EXPECT_TRUE(p.result.has_value());
    // Only the start of the message is checked, because in a parallel run it isn't fixed which
    // panel finishes last.
    EXPECT_TRUE(ws->state().statusMessage.startsWith("Generated "));
    drain();
    EXPECT_FALSE(QDir(fake->preparedFolders[0]).exists());
}

TEST_F(WorkspaceTest, PreparationFailureFailsEveryPanel) {
    auto ws = make();
    loadAndWait(*ws, imagePath);
    fake->failPrepare = true;
    ws->startGenerateAll();
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    // The scripted error carries a full path, but the text shown to the user holds just the file
    // name.
    const QString description = "Could not read decoded image: source.png.";
    for (const auto& p : ws->state().panels) {
        EXPECT_FALSE(p.result.has_value());
        EXPECT_EQ(p.errorMessage.value_or(""), description);
    }
    // The summary counts all failures but quotes a single one, that of the last panel in order.
    EXPECT_EQ(ws->state().statusMessage, "4 panels failed. JPEGli failed: " + description);
    EXPECT_EQ(fake->compressCalls, 0);
}

TEST_F(WorkspaceTest, SinglePanelPlainJob) {
    auto ws = make();
    loadAndWait(*ws, imagePath);
    ws->generatePanel(ws->state().panels[2].id);  // WebP
    EXPECT_EQ(ws->state().statusMessage, "Encoding WebP...");
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    const auto& p = ws->state().panels[2];
    // Sizes use decimal units: 123456 bytes are 123.456 thousand, shown as 123.5 KB.
    EXPECT_EQ(ws->state().statusMessage, "Generated WebP: 123.5 KB.");
    ASSERT_TRUE(p.result.has_value());
    EXPECT_TRUE(p.result->butteraugli.has_value());
    EXPECT_FALSE(p.errorMessage.has_value());
    EXPECT_FALSE(p.progressMessage.has_value());
    EXPECT_FALSE(ws->state().panels[0].result.has_value());
}

TEST_F(WorkspaceTest, SinglePanelTargetJobTakesFoundQuality) {
    auto ws = make(RateControlMode::targetScore);
    loadAndWait(*ws, imagePath);
    ws->generatePanel(ws->state().panels[1].id);
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    drain();
    const auto& p = ws->state().panels[1];
    ASSERT_TRUE(p.result.has_value());
    // The scripted search reports 72, and the panel takes over that value as its own quality.
    EXPECT_EQ(p.quality, 72);
    // This pair comes from computeButteraugli, not from the encode callback, which would have
    // given 1.5 and 0.5. It shows that the score of a target job is computed after the search.
    EXPECT_EQ(p.result->butteraugli, (ButteraugliScore{2.0, 0.75}));
    EXPECT_FALSE(p.progressMessage.has_value());  // the ending clears it, late texts included
}

TEST_F(WorkspaceTest, MissingEncoderShowsError) {
    auto ws = make();
    loadAndWait(*ws, imagePath);
    fake->missingEncoder = true;
    ws->generatePanel(ws->state().panels[0].id);
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    // The expected text is built from the same error type, so the test checks that it reaches the
    // panel and the status line, not its wording.
    const QString text = CompressionError::missingTool("cjxl").errorDescription();
    EXPECT_EQ(ws->state().panels[0].errorMessage.value_or(""), text);
    EXPECT_EQ(ws->state().statusMessage, "1 panel failed. JPEG XL failed: " + text);
}

TEST_F(WorkspaceTest, NewSourceDuringRunDiscardsOutcomes) {
    settings.encodeInParallel = true;
    auto ws = make();
    loadAndWait(*ws, imagePath);
    // The delay keeps the encode busy while the new source is loaded. Without it the job could
    // finish first, and there would be no stale outcome to discard.
    fake->delayMs = 300;
    ws->generatePanel(ws->state().panels[0].id);  // not cancelled by the load
    // The source is prepared off the main thread; load once the encode runs.
    ASSERT_TRUE(spinUntil([&] { return fake->compressCalls == 1; }));
    loadAndWait(*ws, imagePath);
    EXPECT_FALSE(ws->state().isRunning);
    EXPECT_EQ(ws->state().sourceGeneration, 2);
    // Twice the encode delay, so the old job has time to finish, report its result and have its
    // folder deleted before the checks.
    spinUntil([] { return false; }, 600);
    EXPECT_FALSE(ws->state().panels[0].result.has_value());
    EXPECT_EQ(ws->state().statusMessage, "Loaded photo.png.");
    // The stale result's folder was deleted: only the root's leftovers stay.
    EXPECT_TRUE(QDir(fake->manager.rootDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(WorkspaceTest, CancelledRunKeepsPreviousResults) {
    auto ws = make();
    loadAndWait(*ws, imagePath);
    ws->startGenerateAll();
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    const QString firstFolder = ws->state().panels[0].result->workDirectory;
    fake->holdUntilCancelled = true;
    ws->startGenerateAll();
    // The first run made four calls. The fifth is the first panel of the second run, which is
    // serial, so the other three are still waiting when the cancel arrives.
    ASSERT_TRUE(spinUntil([&] { return fake->compressCalls == 5; }));
    ws->setStatusMessage("before cancel");
    ws->startGenerateAll();  // refused while running
    ASSERT_NE(ws->generateTask(), nullptr);
    ws->generateTask()->cancel();
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    EXPECT_EQ(fake->compressCalls, 5);  // the jobs not yet started never ran
    // Cancellation writes no message and no panel error. The earlier text also shows that the
    // refused second request didn't touch the status.
    EXPECT_EQ(ws->state().statusMessage, "before cancel");
    for (const auto& p : ws->state().panels) {
        EXPECT_FALSE(p.isRunning);
        EXPECT_TRUE(p.result.has_value());
        EXPECT_FALSE(p.errorMessage.has_value());
    }
    EXPECT_EQ(ws->state().panels[0].result->workDirectory, firstFolder);
    EXPECT_TRUE(QDir(firstFolder).exists());
}

TEST_F(WorkspaceTest, AutoRegenerationIsScheduledOnlyWhenEnabledWithSource) {
    auto ws = make();
    ws->editPanel(0, [](CodecPanel& p) { p.quality = 60; });
    EXPECT_EQ(ws->autoRegenerateTask(), nullptr);
    settings.autoRegenerate = true;
    ws->editPanel(0, [](CodecPanel& p) { p.quality = 61; });
    EXPECT_EQ(ws->autoRegenerateTask(), nullptr);  // no source yet
    loadAndWait(*ws, imagePath);
    // The load itself schedules a regeneration, since the panels have no results yet for the new
    // source.
    auto first = ws->autoRegenerateTask();
    ASSERT_NE(first, nullptr);
    ws->editPanel(1, [](CodecPanel& p) { p.quality = 50; });
    ws->editPanel(1, [](CodecPanel& p) { p.quality = 51; });
    // Each edit that changes a signature cancels the pending task and schedules a new one, so a
    // quick series of edits ends in one run.
    EXPECT_TRUE(first->isCancelled());
    auto pending = ws->autoRegenerateTask();
    EXPECT_FALSE(pending->isCancelled());
    // An edit that leaves the signatures as they were schedules nothing.
    ws->editPanel(1, [](CodecPanel& p) { p.isRunning = p.isRunning; });
    EXPECT_EQ(ws->autoRegenerateTask(), pending);
    // Waiting for the running flag alone would succeed at once, before the scheduled run has
    // started. Panel 3 is the last in serial order, so its result shows that the run took place.
    ASSERT_TRUE(spinUntil([&] { return ws->state().panels[3].result.has_value() && !ws->state().isRunning; }));
    // The load and the two later edits each scheduled a run, yet there are just four encodes, one
    // per panel.
    EXPECT_EQ(fake->compressCalls, 4);
}

TEST_F(WorkspaceTest, LoadResetsViewAndTranscodeFlag) {
    auto ws = make();
    ws->editPanel(0, [](CodecPanel& p) { p.isJPEGLosslessTranscode = true; });
    ws->setZoom(3, QSizeF(5, 5), 300);
    ws->setComparisonPoint(0.2, 0.7);
    // Step 4 of the ladder is a gain of 16. This and the overlay are choices that survive a load,
    // while zoom, pan and comparison point go back to their defaults.
    ws->setDifferenceGainStep(4);
    ws->showOriginal();
    loadAndWait(*ws, imagePath);  // a PNG
    const auto& s = ws->state();
    EXPECT_FALSE(s.panels[0].isJPEGLosslessTranscode);
    EXPECT_EQ(s.zoom, 1.0);
    EXPECT_EQ(s.panOffset, QSizeF(0, 0));
    EXPECT_EQ(s.comparisonX, 0.5);
    EXPECT_EQ(s.differenceGain, 16);
    EXPECT_TRUE(s.isShowingOriginal);
}

TEST_F(WorkspaceTest, ExportCopiesThroughTemporaryFile) {
    auto ws = make();
    CompressionResult r;
    r.encodedURL = dir.filePath("encoded.jxl");
    QFile f(r.encodedURL);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("jxl-bytes");
    f.close();
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    const QString dest = out + "/copy.jxl";
    QFile existing(dest);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    // The destination already exists with other content, so the export has to replace it. A plain
    // QFile::copy refuses to overwrite an existing file.
    existing.write("old");
    existing.close();
    ws->exportResult(r, dest);
    EXPECT_EQ(ws->state().statusMessage, "Exported copy.jxl.");
    QFile check(dest);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("jxl-bytes"));
    // Hidden files are counted as well, so a temporary file left beside the destination would make
    // this 2.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden).size(), 1);
    EXPECT_TRUE(QFile::exists(r.encodedURL));
    // The parent folder doesn't exist. The export must report that in the status and not create
    // the folder.
    ws->exportResult(r, dir.filePath("missing-folder/x.jxl"));
    EXPECT_TRUE(ws->state().statusMessage.startsWith("Export failed: "));
}

TEST(ExifToolOutput, DropsFileSystemLines) {
    const QString out = "ExifTool Version Number         : 12.57\n"
                        "File Name                       : a.jxl\n"
                        "File Size                       : 12 kB\n"
                        "Image Width                     : 451";
    // Lines go by their full tag name, not by a shared first word: File Name and File Size are
    // dropped, while File Type in the next case stays.
    EXPECT_EQ(parseExifToolOutput(out),
              "ExifTool Version Number         : 12.57\nImage Width                     : 451");
    // The tag is matched with its case, so Directory goes and directory stays. The missing space
    // after the colon doesn't matter, and the final line break is not kept.
    EXPECT_EQ(parseExifToolOutput("Directory:/tmp\ndirectory: x\nFile Type : JXL\n"), "directory: x\nFile Type : JXL");
    // Carriage return and line feed each end a line, so a Windows line ending leaves an empty line
    // between the two entries.
    EXPECT_EQ(parseExifToolOutput("A: 1\r\nB: 2"), "A: 1\n\nB: 2");
}

TEST_F(WorkspaceTest, ExifToolReportsReachThePanel) {
    auto ws = make();
    std::vector<std::array<QString, 3>> shown;
    ws->exifToolPanel = [&](const QString& t, const QString& f, const QString& m) { shown.push_back({t, f, m}); };
    CompressionResult r;
    r.codec = CompressionCodec::jpegXL;
    r.encodedURL = dir.filePath("missing.jxl");
    ws->showExifToolMetadata(r);
    // The tool's report arrives later through the event loop, so the callback has not necessarily
    // run when showExifToolMetadata returns.
    ASSERT_TRUE(spinUntil([&] { return shown.size() == 1; }));
    EXPECT_EQ(shown[0][1], "missing.jxl");
    // exiftool may or may not be installed here; either outcome is a panel.
    EXPECT_TRUE(shown[0][0] == "JPEG XL Metadata" || shown[0][0] == "ExifTool Failed");
}

TEST_F(WorkspaceTest, ClosingTheTabMidRunLeavesNoFolders) {
    settings.encodeInParallel = true;
    fake->delayMs = 100;
    {
        auto ws = make();
        loadAndWait(*ws, imagePath);
        // The scope ends right after this call, so the workspace is destroyed while its jobs are
        // still preparing or encoding. The engine and its folder manager live on in the fixture.
        ws->startGenerateAll();
    }
    // The jobs are cancelled with the workspace; whatever they leave (the
    // prepared source, late results) is deleted once they report back.
    EXPECT_TRUE(spinUntil([&] {
        return QDir(fake->manager.rootDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
    }, 3000));
    EXPECT_TRUE(QDir(fake->manager.rootDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// A run whose source is still being prepared when it is cancelled or its
// source replaced starts no encode, and the prepared folder is removed.
struct PreparationInterruption {
    const char* label;
    bool singlePanel;
    bool newSource;  // otherwise the generate task is cancelled
    const char* status;
    // Whether the results of the earlier complete run are still there at the end: a cancel keeps
    // them, while a new source clears them.
    bool keepsResults;
};

// Found by the test framework through argument-dependent lookup, so a failing case prints its
// label instead of the raw bytes of the struct.
void PrintTo(const PreparationInterruption& c, std::ostream* os) { *os << c.label; }

class InterruptedPreparation : public WorkspaceTest, public ::testing::WithParamInterface<PreparationInterruption> {};

TEST_P(InterruptedPreparation, RemovesThePreparedFolderAndStartsNoPanel) {
    const PreparationInterruption c = GetParam();
    settings.encodeInParallel = true;
    auto ws = make();
    loadAndWait(*ws, imagePath);
    ws->startGenerateAll();
    ASSERT_TRUE(spinUntil([&] { return !ws->state().isRunning; }));
    // The complete run before this gives the panels results to keep or lose, and its call count is
    // the number that must not grow later.
    const int calls = fake->compressCalls;

    // Switched on only after the first run, so that just the second preparation is held.
    fake->holdPrepare = true;
    if (c.singlePanel) ws->generatePanel(ws->state().panels[0].id);
    else ws->startGenerateAll();
    ASSERT_TRUE(spinUntil([&] { return fake->prepareHeld.load(); }));
    EXPECT_TRUE(ws->state().isRunning);
    if (c.newSource) loadAndWait(*ws, imagePath);
    else ws->generateTask()->cancel();
    // Released after the cancel or the new load, so the preparation returns into a run that has
    // already been given up.
    fake->releasePrepare = true;
    QString folder;
    {
        std::lock_guard lock(fake->mutex);
        // The first folder belongs to the complete run, the second to the interrupted one.
        ASSERT_EQ(fake->preparedFolders.size(), 2);
        folder = fake->preparedFolders[1];
    }
    ASSERT_TRUE(spinUntil([&] { return !QDir(folder).exists() && !ws->state().isRunning; }));
    // An encode started by mistake would come only after the preparation has returned, so events
    // are handled a little longer before the calls are counted.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(fake->compressCalls, calls);
    EXPECT_EQ(ws->state().statusMessage, c.status);
    for (const auto& p : ws->state().panels) {
        EXPECT_FALSE(p.isRunning);
        EXPECT_EQ(p.result.has_value(), c.keepsResults);
        EXPECT_FALSE(p.errorMessage.has_value());
    }
}

// The labels become part of the test names, so they must be unique and made of letters and digits
// without spaces. A cancelled run leaves its starting message in place, while a new load
// overwrites it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedPreparation,
    ::testing::Values(PreparationInterruption{"CancelledRun", false, false, "Encoding all panels...", true},
                      PreparationInterruption{"RunWithNewSource", false, true, "Loaded photo.png.", false},
                      PreparationInterruption{"PanelWithNewSource", true, true, "Loaded photo.png.", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Preparing a large source (a decode and a 16-bit PNG write) happens off the
// main thread: a 10 ms timer keeps firing while it runs.
TEST_F(WorkspaceTest, GenerateKeepsEventsFlowingWhileALargeSourceIsPrepared) {
    const QString large = dir.filePath("large.png");
    {
        constexpr int side = 2000;  // about a second to prepare
        QImage image(side, side, QImage::Format_RGB32);
        for (int y = 0; y < side; ++y) {
            // Treating the row as QRgb values is valid because this format stores 32 bits per
            // pixel.
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            // qRgb keeps the low 8 bits of each argument, so the values wrap: x = 100 and y = 0
            // give red 700 & 255 = 188. The largest product, 1999 * 1999, still fits an int.
            for (int x = 0; x < side; ++x) row[x] = qRgb(x * 7 + y, y * 3 ^ x, (x * y) >> 4);
        }
        ASSERT_TRUE(image.save(large, "png", 90));
    }

    // Only the preparation is real here; the encodes stay scripted, so the run's time is spent
    // mostly on the work being measured.
    fake->realPrepare = true;
    settings.encodeInParallel = true;
    auto ws = make();
    loadAndWait(*ws, large);
    ASSERT_EQ(ws->state().sourceURL.value_or(""), large);

    QElapsedTimer clock;
    std::vector<qint64> ticks;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    // The timer fires on this thread only while events are being handled, so a gap between two
    // recorded times shows how long the loop was held up.
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ticks.push_back(clock.elapsed()); });
    clock.start();
    heartbeat.start();
    // Started from inside the event loop after 30 ms, so that ticks can be recorded before the run
    // as well as during it.
    QTimer::singleShot(30, [&] { ws->startGenerateAll(); });
    // The call count is needed because the running flag is still false before the delayed start
    // fires.
    ASSERT_TRUE(spinUntil([&] { return fake->compressCalls == 4 && !ws->state().isRunning; }, 60000));
    // This time also sets the limit at the end: a run of 2400 ms allows a pause of 1200 ms, while
    // one of 800 ms gets the minimum of 500.
    const qint64 doneAt = clock.elapsed();
    // A pause is measured by the tick that ends it, so the timer must go on for a moment after the
    // run. Otherwise a stall at the very end would go unrecorded.
    spinUntil([&] { return clock.elapsed() > doneAt + 50; }, 1000);
    heartbeat.stop();

    for (const auto& p : ws->state().panels) EXPECT_TRUE(p.result.has_value());
    ASSERT_EQ(fake->preparedFolders.size(), 1);
    EXPECT_FALSE(QDir(fake->preparedFolders[0]).exists());
    // With fewer than two ticks there is no gap to measure, and the longest pause would stay 0 and
    // pass the limit without proving anything.
    ASSERT_GE(ticks.size(), 2u);
    qint64 longestPause = 0;
    for (size_t i = 1; i < ticks.size(); ++i) longestPause = std::max(longestPause, ticks[i] - ticks[i - 1]);
    // Preparing on the main thread would stop the timer for about the whole
    // run; on a busy machine (two cores, other tests beside this one) the
    // scheduler alone may hold it back for a fraction of the run.
    EXPECT_LT(longestPause, std::max<qint64>(500, doneAt / 2)) << "no events were handled for " << longestPause << " ms (run took " << doneAt
                                 << " ms)";
}
