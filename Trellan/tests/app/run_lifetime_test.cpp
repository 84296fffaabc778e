// The life of a generate: it can be stopped, a panel whose settings change
// stops its own job, and whatever ends the application (a signal, a crash,
// the last window) ends its child processes and leaves no temporary folder.
// Also what a new workspace's panels start with, and what they show when the
// metrics cannot score.
#include "CodecPanelView.h"
#include "CommandConsole.h"
#include "EncoderCommands.h"
#include "MainWindow.h"
#include "ProcessInfrastructure.h"
#include "Workspace.h"
#include "shell_test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <sys/time.h>
#include <unistd.h>

using namespace vistrix;

namespace {

// A picture of noise, which keeps the encoders busy for a while.
QString writeNoiseImage(const QString& path, int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    // The fixed seed gives the same picture in every run.
    QRandomGenerator random(48);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through scanLine because QImage pads each to a multiple of 4 bytes:
        // at 3 bytes a pixel, a row 5 pixels wide uses 15 bytes and takes up 16.
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width * 3; ++x) row[x] = uchar(random.bounded(256));
    }
    // An ASSERT would not compile here, since it returns without a value; a failed save is
    // recorded and the test goes on.
    EXPECT_TRUE(image.save(path));
    return path;
}

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    QString commandLine;
};

// Every live process (zombies left out).
std::vector<ProcessInfo> liveProcesses() {
    std::vector<ProcessInfo> list;
    // Processes are the entries of /proc with a number for a name; others, such as "self", fail
    // the conversion and are skipped.
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = name.toInt(&ok);
        if (!ok) continue;
        QFile stat("/proc/" + name + "/stat");
        // A process can end between the listing and this open, so a file that is gone is no error.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // The second field is the program's name in brackets, which may itself hold spaces and
        // brackets, so the fields are counted from the last bracket. "123 (a b) S 1 ..." leaves "S
        // 1 ...": the state first, then the parent's id.
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields[0] == "Z" || fields[0] == "X") continue;
        QFile cmdline("/proc/" + name + "/cmdline");
        QString command;
        // The kernel separates the arguments with NUL bytes; spaces make them one searchable,
        // printable line. If the file cannot be opened, the process is still listed, with an empty
        // command line.
        if (cmdline.open(QIODevice::ReadOnly)) command = QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '));
        list.push_back({pid_t(pid), pid_t(fields[1].toInt()), command});
    }
    return list;
}

// Live processes other than `except` whose command line mentions `text`.
QStringList processesMentioning(const QString& text, pid_t except) {
    // The application under test is left out because its own arguments contain the test's folder,
    // and this test process is left out as well. What remains are the tools that were started.
    QStringList found;
    for (const ProcessInfo& p : liveProcesses())
        if (p.pid != except && p.pid != ::getpid() && p.commandLine.contains(text))
            found << QString::number(p.pid) + ": " + p.commandLine;
    return found;
}

// Finds direct children by the parent id in /proc, independent of the application's own count of
// its processes.
QStringList childrenOfThisProcess() {
    QStringList found;
    for (const ProcessInfo& p : liveProcesses())
        if (p.parent == ::getpid()) found << QString::number(p.pid) + ": " + p.commandLine;
    return found;
}

WorkspaceSettings parallelSettings() {
    WorkspaceSettings s;
    // Lets the panels encode at the same time, which the test that expects four jobs in flight
    // relies on.
    s.encodeInParallel = true;
    return s;
}

// Compares the whole text. The run button changes its text between "Generate" and "Stop", so a
// null result also tells which state the header is in.
QPushButton* headerButton(WorkspacePage* page, const QString& text) {
    for (QPushButton* b : page->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Waits for the loading to end either way and then asks whether a source is there, so a failed
// load returns at once instead of using up the time limit.
bool loadInto(Workspace* ws, const QString& file) {
    ws->loadSource(file);
    return shelltest::waitFor([ws] { return !ws->isLoadingSource(); }, 30000) && ws->state().sourceURL.has_value();
}

// The pointer leads into the caller's vector and is valid only as long as that vector lives, so
// callers keep the lines in a named variable.
const ResultMetricLine* lineLabelled(const std::vector<ResultMetricLine>& lines, const QString& label) {
    for (const auto& l : lines)
        if (l.label == label) return &l;
    return nullptr;
}

}  // namespace

// The application started as a person starts it, generating a large picture,
// then ended from outside while its encoders run.
TEST(AppLifetime, EndingTheAppMidRunEndsItsChildrenAndRemovesItsFolders) {
    struct Case {
        const char* name;
        int signal;
        bool cleanQuit;  // a quit that runs the application's clean-up
    };
    // SIGKILL cannot be caught, so no clean-up code runs in the application. That case therefore
    // checks just that the children end, not the exit code or the folders.
    const std::vector<Case> cases = {{"SIGTERM", SIGTERM, true}, {"SIGINT", SIGINT, true}, {"SIGKILL", SIGKILL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString runtime = dir.filePath("run");
        ASSERT_TRUE(QDir().mkpath(runtime));
        // XDG requires the runtime folder to be open to its owner alone, while the mode mkpath
        // leaves depends on the umask.
        ASSERT_TRUE(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString image = writeNoiseImage(dir.filePath("large.png"), 1200, 900);

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Private folders keep the user's own settings and runs out of the test, and put this
        // run's paths where the process search can recognise them. The offscreen platform needs no
        // display.
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        app.setProcessEnvironment(env);
        app.setProgram(VISTRIX_EXECUTABLE);
        app.setArguments({"--screenshot", dir.filePath("window.png"), "--generate", image});
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start();
        ASSERT_TRUE(app.waitForStarted(10000));
        const pid_t appPid = pid_t(app.processId());

        // An encoder (or another tool of the run) is at work.
        const QString trellan = runtime + "/Trellan";
        // The signal must arrive while a tool is at work; ending an idle application would prove
        // nothing about its children.
        ASSERT_TRUE(shelltest::waitFor([&] { return !processesMentioning(trellan, appPid).isEmpty(); }, 60000))
            << "no tool of the run started";
        ASSERT_EQ(app.state(), QProcess::Running) << "the run ended before the test could end it";
        // Kept for the failure message, to compare what ran at the signal with what was left.
        const QStringList running = processesMentioning(trellan, appPid);
        ASSERT_EQ(::kill(appPid, c.signal), 0);
        ASSERT_TRUE(app.waitForFinished(20000)) << "the application did not end";
        if (c.cleanQuit) {
            // A process that dies from the signal itself is reported as CrashExit, so a normal
            // exit with code 0 shows that the signal was turned into an ordinary quit.
            EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(app.exitCode(), 0);
        }
        // Searches for the whole test folder, which is wider than the runtime folder used above.
        // The wait gives the children a moment to end after their parent.
        EXPECT_TRUE(shelltest::waitFor([&] { return processesMentioning(dir.path(), appPid).isEmpty(); }, 3000))
            << "left running: " << processesMentioning(dir.path(), appPid).join(" | ").toStdString()
            << " (running at the signal: " << running.join(" | ").toStdString() << ")";
        if (c.cleanQuit) {
            // A folder that no longer exists also gives an empty list, so removing the root itself
            // passes too. Hidden entries are asked for, as they would otherwise go unnoticed.
            const QStringList left = QDir(trellan).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            EXPECT_TRUE(left.isEmpty()) << "left in the temporary folder: " << left.join(", ").toStdString();
        }
    }
}

// The launch-time purge reaches the folder the application works in.
TEST(AppLifetime, LaunchPurgesStaleFoldersOfTheRootInUse) {
    QTemporaryDir dir;
    const QString runtime = dir.filePath("run");
    // OLD and NEW are made alike and differ just in their times, so the outcome depends on age and
    // not on the names' content or place.
    ASSERT_TRUE(QDir().mkpath(runtime + "/Trellan/OLD"));
    ASSERT_TRUE(QDir().mkpath(runtime + "/Trellan/NEW"));
    ASSERT_TRUE(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(runtime + "/Trellan", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    struct timeval twoDaysAgo[2] = {};
    // The first entry is the access time and the second the modification time; both go back 2 *
    // 86400 = 172800 seconds.
    twoDaysAgo[0].tv_sec = twoDaysAgo[1].tv_sec = ::time(nullptr) - 2 * 86400;
    // Nothing may be created inside OLD after this, since a new entry would set the folder's
    // modification time to now.
    ASSERT_EQ(::utimes(QFile::encodeName(runtime + "/Trellan/OLD").constData(), twoDaysAgo), 0);
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(dir.filePath("small.png")));

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    app.setProcessEnvironment(env);
    // Started without --generate, so the application loads the small picture, takes the screenshot
    // and ends by itself.
    app.start(VISTRIX_EXECUTABLE, {"--screenshot", dir.filePath("window.png"), dir.filePath("small.png")});
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(runtime + "/Trellan/OLD"));
    // A purge that emptied the whole root would pass the check on OLD; NEW must survive it.
    EXPECT_TRUE(QFileInfo::exists(runtime + "/Trellan/NEW"));
}

// Stop (the Generate button while it runs) and Escape end the run's encoders
// at once; the panels keep what they had.
TEST(GenerateStop, StopButtonAndEscapeEndTheEncoders) {
    QTemporaryDir dir;
    const QString image = writeNoiseImage(dir.filePath("large.png"), 1200, 900);
    MainWindow window(parallelSettings);
    window.resize(1400, 860);
    ASSERT_TRUE(shelltest::activate(&window));
    WorkspacePage* page = window.currentPage();
    Workspace* ws = page->workspace();
    ASSERT_TRUE(loadInto(ws, image));

    // Both rounds use the same window, so the second also shows that a stopped run can be started
    // again.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Stop button");
        QPushButton* generate = headerButton(page, "Generate");
        ASSERT_NE(generate, nullptr);
        generate->click();
        // Waits for a real child process, since stopping before one exists would not test that
        // encoders are ended.
        ASSERT_TRUE(shelltest::waitFor([] { return runningChildProcessCount() > 0; }, 30000)) << "no encoder started";
        ASSERT_TRUE(ws->state().isRunning);
        QPushButton* stop = headerButton(page, "Stop");
        ASSERT_NE(stop, nullptr) << "the button does not offer to stop";
        EXPECT_TRUE(stop->isEnabled());
        // Escape goes to the window and not to the button, so it must work without the button
        // having focus.
        if (escape) shelltest::keyClick(&window, Qt::Key_Escape);
        else stop->click();
        ASSERT_TRUE(shelltest::waitFor([ws] { return !ws->state().isRunning; }, 10000)) << "the run did not stop";
        // Checked without a wait: by the time the run reports its end, its children must already
        // be gone. The check after it asks the kernel instead of the application's own count and
        // allows a short delay.
        EXPECT_EQ(runningChildProcessCount(), 0);
        EXPECT_TRUE(shelltest::waitFor([] { return childrenOfThisProcess().isEmpty(); }, 2000))
            << childrenOfThisProcess().join(" | ").toStdString();
        EXPECT_EQ(ws->state().statusMessage, "Stopped.");
        for (const CodecPanel& p : ws->state().panels) {
            EXPECT_FALSE(p.isRunning);
            // The message is built only when the check fails, and then errorMessage has a value to
            // read.
            EXPECT_FALSE(p.errorMessage.has_value()) << p.errorMessage->toStdString();
        }
        // Gives the header time to change its button back to "Generate".
        shelltest::drain();
        EXPECT_NE(headerButton(page, "Generate"), nullptr);
    }
}

// Closing the window (the last one, as the application then quits) during a
// run ends its children and removes every folder the run made.
TEST(GenerateStop, ClosingTheWindowMidRunLeavesNothing) {
    QTemporaryDir dir;
    const QString image = writeNoiseImage(dir.filePath("large.png"), 1200, 900);
    // The manager is shared by the whole process and may already list folders of earlier tests;
    // subtracting this set leaves those of this run.
    const QSet<QString> before = TemporaryDirectoryManager::shared().createdDirectories();
    // Made on the heap so that the test can destroy it in the middle of the run.
    auto* window = new MainWindow(parallelSettings);
    ASSERT_TRUE(shelltest::activate(window));
    Workspace* ws = window->currentPage()->workspace();
    ASSERT_TRUE(loadInto(ws, image));
    ws->startGenerateAll();
    ASSERT_TRUE(shelltest::waitFor([] { return runningChildProcessCount() > 0; }, 30000)) << "no encoder started";
    // Destroys the window while encoders run. The workspace pointer was obtained through this
    // window and is not used from here on.
    delete window;
    EXPECT_TRUE(shelltest::waitFor([] { return runningChildProcessCount() == 0; }, 5000));
    // The folders are looked at only after the background jobs have ended, since a job still at
    // work could be holding or removing its own.
    EXPECT_TRUE(Workspace::waitForBackgroundJobs(10000));
    shelltest::drain();
    EXPECT_TRUE(childrenOfThisProcess().isEmpty()) << childrenOfThisProcess().join(" | ").toStdString();
    const QSet<QString> made = TemporaryDirectoryManager::shared().createdDirectories() - before;
    // Without folders made by the run, the loop below would pass with nothing checked.
    EXPECT_FALSE(made.isEmpty());
    for (const QString& folder : made) EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
}

namespace {

// An engine whose encodes last until they are cancelled (or 5 s).
struct HoldingEngine {
    // Both counters are atomic because the encodes run on other threads while the test reads them.
    std::atomic<int> inFlight{0};
    std::atomic<int> cancelled{0};
    TemporaryDirectoryManager manager;
    explicit HoldingEngine(const QString& root) : manager(root) {}
    // The functions capture this object, so it must outlive each workspace that uses the engine.
    WorkspaceEngine engine() {
        WorkspaceEngine e;
        // Reads no file and writes none: the source's path is just passed on and preparedURL is a
        // mere name. That is why the test can load a picture it never creates.
        e.prepareSource = [this](const QString& file) {
            PreparedCompressionSource s;
            s.sourceURL = file;
            s.temporaryDirectory = manager.makeJobDirectory();
            s.preparedURL = s.temporaryDirectory + "/source.png";
            return s;
        };
        e.compress = [this](const PreparedCompressionSource&, const CodecPanel& panel, bool, bool,
                            const CancellationToken& token) -> CompressionResult {
            ++inFlight;
            const auto start = std::chrono::steady_clock::now();
            // Polls the token every 2 ms. The 5 second limit lets the job end even if nobody
            // cancels it, so a failing test does not hang.
            while (!token.isCancelled() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Lowered before the outcome is decided, so cancelled and finished jobs both leave the
            // count.
            --inFlight;
            if (token.isCancelled()) {
                ++cancelled;
                // Leaves by the exception that stands for a cancel, so that the workspace can tell
                // it from a failed encode.
                throw CancelledError();
            }
            // Reached only when the time ran out without a cancel. The signature is taken from the
            // panel as it was handed to this job.
            CompressionResult r;
            r.codec = panel.codec;
            r.workDirectory = manager.makeJobDirectory();
            r.settingsSignature = panelSettingsSignature(panel);
            return r;
        };
        e.loadDisplayImage = [](const QString&) {
            DisplayImage d;
            d.image = QImage(8, 8, QImage::Format_RGB32);
            d.displaySize = QSizeF(8, 8);
            return std::optional<DisplayImage>(d);
        };
        e.removePreparedSource = [](const PreparedCompressionSource& s) { removeTemporaryDirectory(s); };
        return e;
    }
};

}  // namespace

// A panel whose settings change while it runs stops its own old job; the
// other panels go on.
TEST(GenerateStop, ChangingAPanelMidRunStopsOnlyThatPanelsJob) {
    QTemporaryDir dir;
    HoldingEngine holding(dir.filePath("Trellan"));
    // Declared after the engine, so the workspace is destroyed first and its jobs still find the
    // counters and the manager.
    Workspace ws(parallelSettings, RateControlMode::manual, holding.engine(), holding.manager);
    ASSERT_TRUE(loadInto(&ws, dir.filePath("any.png")));
    ws.startGenerateAll();
    // All four jobs must be waiting before the change; otherwise the counts below could not tell a
    // stopped job from one that had not started.
    ASSERT_TRUE(shelltest::waitFor([&] { return holding.inFlight == 4; }, 5000));
    ws.editPanel(0, [](CodecPanel& p) {
        codecDidChange(p, CompressionCodec::webP);
        p.codec = CompressionCodec::webP;
    });
    // The limit is shorter than the 5 seconds a job holds, so the panel cannot pass by having its
    // old job simply run out.
    ASSERT_TRUE(shelltest::waitFor([&] { return !ws.state().panels[0].isRunning; }, 2000))
        << "the changed panel's job kept running";
    // One cancelled and three in flight add up to the four that started: the changed panel's job
    // was stopped and no other was touched.
    EXPECT_EQ(holding.cancelled, 1);
    EXPECT_EQ(holding.inFlight, 3);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(ws.state().panels[size_t(i)].isRunning) << i;
    EXPECT_FALSE(ws.state().panels[0].errorMessage.has_value());
    // The run as a whole goes on as long as the other three panels work.
    EXPECT_TRUE(ws.state().isRunning);
    ws.stopGenerating();
    ASSERT_TRUE(shelltest::waitFor([&] { return !ws.state().isRunning; }, 2000));
    // The one cancelled by the change plus the three ended here.
    EXPECT_EQ(holding.cancelled, 4);
}

// A default panel whose tools are missing starts with the first installed
// codec (in picker order) that no other panel shows.
TEST(DefaultPanels, MissingToolsSwitchToAnInstalledCodec) {
    using C = CompressionCodec;
    // Returns a test for installed codecs that keeps its own copy of the list, so it stays valid
    // after the call. With an empty list nothing counts as installed.
    auto only = [](std::vector<C> installed) {
        return [installed](C c) { return std::find(installed.begin(), installed.end(), c) != installed.end(); };
    };
    // The reverse: all codecs count as installed except those listed, so an empty list means that
    // nothing is missing.
    auto allBut = [](std::vector<C> missing) {
        return [missing](C c) { return std::find(missing.begin(), missing.end(), c) == missing.end(); };
    };
    struct Case {
        const char* name;
        std::function<bool(C)> installed;
        std::array<C, 4> want;
        int notes;
    };
    // A note is due for each panel that had to switch. Without JPEGli just the fourth panel
    // changes, taking trovex, or avifLibheif if trovex is missing too. With the system JPEG alone
    // there is no unused codec left, so all four share it and give 4 notes. With nothing installed
    // the defaults stay, without notes.
    const std::vector<Case> cases = {
        {"everything installed", allBut({}), {C::jpegXL, C::avif, C::webP, C::jpegli}, 0},
        {"no JPEGli", allBut({C::jpegli}), {C::jpegXL, C::avif, C::webP, C::trovex}, 1},
        {"no JPEGli, no trovexenc", allBut({C::jpegli, C::trovex}), {C::jpegXL, C::avif, C::webP, C::avifLibheif}, 1},
        {"only the system JPEG", only({C::jpeg}), {C::jpeg, C::jpeg, C::jpeg, C::jpeg}, 4},
        {"nothing at all", only({}), {C::jpegXL, C::avif, C::webP, C::jpegli}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList notes;
        const auto panels = defaultPanelsForInstalledTools(c.installed, &notes);
        // Compares the raw values, which print readably when a case fails.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rawValue(panels[i].codec), rawValue(c.want[i])) << i;
        EXPECT_EQ(notes.size(), c.notes) << notes.join('\n').toStdString();
    }
    QStringList notes;
    defaultPanelsForInstalledTools(allBut({C::jpegli, C::trovex}), &notes);
    ASSERT_EQ(notes.size(), 1);
    // Panels are numbered from 1 in the text, so panels[3] is "Panel 4".
    EXPECT_EQ(notes[0], "# Panel 4 starts with " + displayName(C::avifLibheif) +
                            ": JPEGli needs cjpegli and djpegli, which are not installed.");

    // Told once in the console, however many workspaces start so.
    CommandConsoleStore::shared().clear();
    WorkspaceEngine engine = WorkspaceEngine::standard();
    // Replaces just the lookup of installed tools; the rest of the engine stays the standard one.
    engine.codecToolsInstalled = allBut({C::jpegli, C::trovex});
    Workspace first(parallelSettings, RateControlMode::manual, engine);
    Workspace second(parallelSettings, RateControlMode::manual, engine);
    // The second workspace must make the same switch even though the note was already told.
    EXPECT_EQ(second.state().panels[3].codec, C::avifLibheif);
    int told = 0;
    // Each comparison adds 1 for an equal line and 0 otherwise, so the sum is the number of times
    // the note appears.
    for (const auto& e : CommandConsoleStore::shared().entries()) told += e.commandLine == notes[0];
    EXPECT_EQ(told, 1);
}

// With the real lookup: a tool folder with djpegli but no cjpegli.
TEST(DefaultPanels, ToolFolderWithoutCjpegli) {
    // The lookup also finds tools outside the custom folder, so with cjpegli on the machine the
    // situation cannot be set up.
    if (findExecutable("cjpegli")) GTEST_SKIP() << "cjpegli is installed on this machine";
    QTemporaryDir tools;
    QFile stub(tools.filePath("djpegli"));
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    stub.write("#!/bin/sh\nexit 0\n");
    stub.close();
    // The lookup is for executables, so the stub needs the execute permission, which a newly
    // written file lacks.
    stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setCustomToolDirectoryList({tools.path()});
    // Earlier lookups may be remembered, so the cache is emptied after the folder list changes.
    // The same is done at the end, once the list is empty again, so that later tests do not find
    // the stub.
    ExecutableURLCache::shared().removeAll();
    // Confirms that the folder is in use; otherwise the panel might switch merely because both
    // tools were missing.
    ASSERT_TRUE(findExecutable("djpegli"));
    Workspace ws(parallelSettings, RateControlMode::manual, WorkspaceEngine::standard());
    const CodecPanel& fourth = ws.state().panels[3];
    EXPECT_NE(fourth.codec, CompressionCodec::jpegli);
    // The replacement must be able to run, so each tool its codec needs has to be found, not just
    // one of them.
    for (const QString& tool : codecTools(fourth.codec)) EXPECT_TRUE(findExecutable(tool)) << tool.toStdString();
    for (int i = 0; i < 3; ++i) EXPECT_NE(ws.state().panels[size_t(i)].codec, fourth.codec) << i;
    setCustomToolDirectoryList({});
    ExecutableURLCache::shared().removeAll();
}

// The panels of a 4 x 4 picture show its sizes, with the scores not
// applicable; none fails.
TEST(PanelResults, FourByFourImageShowsSizesAndNotApplicableScores) {
    QTemporaryDir dir;
    QImage tiny(4, 4, QImage::Format_RGB32);
    tiny.fill(QColor(200, 80, 40));
    // One pixel of another colour, so that the picture is not a single flat area.
    tiny.setPixelColor(1, 2, Qt::white);
    ASSERT_TRUE(tiny.save(dir.filePath("tiny.png")));
    Workspace ws(parallelSettings, RateControlMode::manual, WorkspaceEngine::standard());
    ASSERT_TRUE(loadInto(&ws, dir.filePath("tiny.png")));
    ws.startGenerateAll();
    ASSERT_TRUE(shelltest::waitFor([&] { return !ws.state().isRunning; }, 60000));
    shelltest::drain();
    int shown = 0;
    for (const CodecPanel& p : ws.state().panels) {
        SCOPED_TRACE(rawValue(p.codec).toStdString());
        // A panel that failed has no result, and its own error message is then shown in the
        // output.
        ASSERT_TRUE(p.result.has_value()) << p.errorMessage.value_or("no message").toStdString();
        const auto lines = resultLines(p, ws.state().sourceFileSize, ws.state().sourcePixelCount());
        ASSERT_NE(lineLabelled(lines, "File Size"), nullptr);
        EXPECT_EQ(lineLabelled(lines, "File Size")->value, formatByteCount(p.result->encodedSize));
        // Just the form is checked, as the amount depends on the encoder, and for so few pixels a
        // file's fixed parts can outweigh the picture.
        EXPECT_TRUE(lineLabelled(lines, "Savings")->value.endsWith("%"));
        // Bytes times 8 gives bits, divided by the 4 * 4 = 16 pixels: a file of 100 bytes shows
        // "50.00 bpp".
        EXPECT_EQ(lineLabelled(lines, "Bits Per Pixel")->value,
                  QString::asprintf("%.2f bpp", double(p.result->encodedSize) * 8 / 16.0));
        // The metric lines stay in the list and give the reason in place of a number.
        EXPECT_EQ(lineLabelled(lines, "SSIMULACRA2")->value, QString::fromUtf8("n/a (image under 8\u00D78)"));
        EXPECT_EQ(lineLabelled(lines, "Butteraugli")->value, QString::fromUtf8("n/a (image under 8\u00D78)"));
        ++shown;
    }
    // Confirms that the loop saw four panels, and so did not pass on an empty or shorter list.
    EXPECT_EQ(shown, 4);
    EXPECT_FALSE(ws.state().statusMessage.contains("failed")) << ws.state().statusMessage.toStdString();
}

// JPEG of a picture with alpha: the panel says that the alpha was dropped.
TEST(PanelResults, JpegOfAnRgbaSourceSaysItDroppedTheAlpha) {
    QTemporaryDir dir;
    QImage rgba(32, 32, QImage::Format_RGBA8888);
    rgba.fill(QColor(30, 140, 200, 255));
    // The left half stays opaque blue; the right half is yellow with alpha 0, a colour that can be
    // seen only if the alpha is ignored.
    for (int y = 0; y < 32; ++y)
        for (int x = 16; x < 32; ++x) rgba.setPixelColor(x, y, QColor(255, 255, 0, 0));
    ASSERT_TRUE(rgba.save(dir.filePath("logo.png")));
    Workspace ws(parallelSettings, RateControlMode::manual, WorkspaceEngine::standard());
    ASSERT_TRUE(loadInto(&ws, dir.filePath("logo.png")));
    ws.editPanel(0, [](CodecPanel& p) {
        codecDidChange(p, CompressionCodec::jpeg);
        p.codec = CompressionCodec::jpeg;
    });
    // Generates this one panel, so the wait covers a single encode and the other panels are not
    // looked at.
    ws.generatePanel(ws.state().panels[0].id);
    ASSERT_TRUE(shelltest::waitFor([&] { return !ws.state().isRunning; }, 30000));
    shelltest::drain();
    const CodecPanel& p = ws.state().panels[0];
    ASSERT_TRUE(p.result.has_value()) << p.errorMessage.value_or("no message").toStdString();
    const auto lines = resultLines(p, ws.state().sourceFileSize, ws.state().sourcePixelCount());
    const ResultMetricLine* alpha = lineLabelled(lines, "Alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_TRUE(alpha->value.startsWith("JPEG (System) has no alpha") || alpha->value.contains("has no alpha"))
        << alpha->value.toStdString();
    // The line must be marked as a warning as well as carry the words.
    EXPECT_TRUE(alpha->warning);
    // The score needs an outside tool, so it is checked only where that is installed.
    if (findExecutable("ssimulacra2")) {
        bool ok = false;
        const double score = lineLabelled(lines, "SSIMULACRA2")->value.toDouble(&ok);
        EXPECT_TRUE(ok);
        EXPECT_GT(score, 50.0);
    }
}
