/*
 * Runs small shell scripts as command-line tools to check how the engine finds, starts, records
 * and cancels child processes. The fixture puts a temporary folder on the custom tool search list;
 * a test writes scripts there, runs them by bare name through runTool or runToolAsync, then
 * compares the returned text or the thrown error with the entry left in CommandConsoleStore. That
 * store is shared by the whole process, so tests clear it before they rely on positions or counts.
 * Later tests cover search order, the lookup cache, saved folder settings and requirement states,
 * and the last one drives the store directly.
 */
#include "AppSettings.h"
#include "CommandConsole.h"
#include "ProcessInfrastructure.h"
#include "ToolRequirements.h"

#include "test_support.h"

#include <QSettings>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace vistrix;
using namespace vistrix::testing;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so no test works with an invalid
    // folder. The shared store is emptied because tests address entries by index or expect none at
    // all.
    void SetUp() override {
        ASSERT_TRUE(tools.isValid());
        folders = std::make_unique<CustomToolFolders>(QStringList{tools.path()});
        CommandConsoleStore::shared().clear();
    }
    void TearDown() override { folders.reset(); }

    // The body follows the interpreter line directly and has to bring its own newlines. The final
    // true sets the executable bit, without which the lookup skips the file.
    void script(const char* name, const QByteArray& body) {
        writeFile(tools.filePath(name), "#!/bin/sh\n" + body, true);
    }

    QTemporaryDir tools;
    // Held by pointer because it can be built only once the temporary folder is known to be valid.
    // Declared after tools, so it is also destroyed before the folder is deleted.
    std::unique_ptr<CustomToolFolders> folders;
};

}  // namespace

TEST_F(ProcessTest, OutputJoinsStreamsAndIsRecorded) {
    script("both", "printf 'x\\n'\nprintf 'y' >&2\n");
    script("erronly", "printf 'only err' >&2\n");
    script("quiet", "exit 0\n");
    // A newline is put between the two streams even though the first already ends with one: "x\n"
    // and "y" give "x\n\ny". With one stream empty, as in the next case, no separator is added.
    EXPECT_EQ(runTool("both", {}, CancellationToken()), "x\n\ny");
    EXPECT_EQ(runTool("erronly", {}, CancellationToken()), "only err");
    EXPECT_EQ(runTool("quiet", {"a b", ""}, CancellationToken()), "");
    const auto& entries = CommandConsoleStore::shared().entries();
    ASSERT_EQ(entries.size(), 3);
    // An empty argument is shown as nothing, so the line ends with the space that precedes it.
    EXPECT_EQ(entries[0].commandLine, "quiet 'a b' ");  // newest first; the tool's name, never its path
    EXPECT_EQ(entries[0].statusText(), "Completed");
    EXPECT_EQ(entries[0].output, "");
    EXPECT_EQ(entries[2].output, "x\n\ny");
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged) {
    // The brackets make argument boundaries visible. A shell between runTool and the child would
    // expand $HOME and *, and would split "a b" in two.
    script("echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    EXPECT_EQ(runTool("echoargs", {"a b", "$HOME", "it's", "*"}, CancellationToken()), "[a b][$HOME][it's][*]");
}

TEST_F(ProcessTest, ChildSearchPathIsTheToolFolders) {
    script("showpath", "printf '%s' \"$PATH\"\n");
    EXPECT_EQ(runTool("showpath", {}, CancellationToken()), toolSearchDirectories().join(':'));
}

TEST_F(ProcessTest, InvalidUtf8KeepsTheMessage) {
    // Octal 351 is the byte 0xE9, which in UTF-8 must be followed by continuation bytes. A space
    // follows instead, so that byte becomes U+FFFD and the rest of the text has to survive.
    script("latin1", "printf 'caf\\351 failed: disk full' >&2\nexit 3\n");
    try {
        runTool("latin1", {}, CancellationToken());
        // FAIL returns from the test, so a run that does not throw cannot pass by skipping the
        // catch block.
        FAIL() << "expected a failure";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.kind(), CompressionError::Kind::processFailed);
        EXPECT_EQ(e.output(), QStringLiteral("caf\uFFFD failed: disk full"));
    }
    const auto& entry = CommandConsoleStore::shared().entries().first();
    EXPECT_EQ(entry.exitStatus, 3);
    EXPECT_EQ(entry.statusText(), "Failed (3)");
    EXPECT_TRUE(entry.output.endsWith("disk full"));
}

TEST_F(ProcessTest, MissingToolLeavesTheConsoleAlone) {
    try {
        runTool("no-such-tool-anywhere", {"x"}, CancellationToken());
        FAIL() << "expected missingTool";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.errorDescription(),
                  "Missing command-line tool: no-such-tool-anywhere. Install it (see Required Tools) or add it to PATH.");
    }
    // The lookup fails before an entry is begun, so a missing tool shows up in the error alone.
    EXPECT_TRUE(CommandConsoleStore::shared().entries().isEmpty());
}

TEST_F(ProcessTest, ChildThatCannotStartIsALaunchFailure) {
    // The file is executable, so the lookup accepts it and the failure comes from starting it. The
    // literal is split because "\x7fE" would be read as one longer hex escape; the length is 1 +
    // 14 = 15 bytes.
    writeFile(tools.filePath("garbage"), QByteArray("\x7f" "ELF not really", 15), true);
    try {
        runTool("garbage", {}, CancellationToken());
        FAIL() << "expected processFailed";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.kind(), CompressionError::Kind::processFailed);
        EXPECT_EQ(e.tool(), "garbage");
        EXPECT_FALSE(e.output().isEmpty());
    }
    const auto& entry = CommandConsoleStore::shared().entries().first();
    // A launch failure and an exit status are separate outcomes: a child that never ran has the
    // first and must not have the second.
    ASSERT_TRUE(entry.launchError.has_value());
    EXPECT_FALSE(entry.exitStatus.has_value());
    EXPECT_TRUE(entry.statusText().startsWith("Launch failed: "));
}

TEST_F(ProcessTest, CancelledTokenStartsNothing) {
    // The script leaves a file beside itself, which would prove that it ran despite the cancelled
    // token.
    script("marker", "touch \"$(dirname \"$0\")/ran\"\n");
    CancellationToken token;
    token.cancel();
    EXPECT_THROW(runTool("marker", {}, token), CancelledError);
    EXPECT_FALSE(QFile::exists(tools.filePath("ran")));
    EXPECT_TRUE(CommandConsoleStore::shared().entries().isEmpty());
}

// The number a tool's script wrote into a file, 0 while there is none: the
// shell makes the file before it writes the number, so a test waits for the
// number, not the file.
namespace {
pid_t pidIn(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : pid_t(0);
}
}  // namespace

TEST_F(ProcessTest, CancelTerminatesARunningChild) {
    // With exec, sleep takes over the shell's process and its pid, so the number in the file is
    // that of the process which must end.
    script("slow", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n");
    QFuture<QString> future = runToolAsync("slow", {});
    // Cancelling before the child runs would test the path that starts nothing, so the test waits
    // for the pid first.
    ASSERT_TRUE(spinUntil([&] { return pidIn(tools.filePath("pid")) > 0; }, 10000));
    QElapsedTimer clock;
    clock.start();
    future.cancel();
    waitFinished(future);
    // Far below the 30 seconds of sleep, so an early finish can only come from the child being
    // stopped.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(future.isCanceled());
    QFile pidFile(tools.filePath("pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and merely asks whether the pid exists. A zombie still exists, so
    // the call fails only after the child has been waited for.
    EXPECT_NE(::kill(pid, 0), 0);  // gone (and reaped)
    ASSERT_TRUE(spinUntil([] {
        const auto& e = CommandConsoleStore::shared().entries();
        return !e.isEmpty() && e.first().finishedAt.has_value();
    }));
    // exitStatus is an optional, and an empty one also differs from 0, so this holds with or
    // without a recorded status.
    EXPECT_NE(CommandConsoleStore::shared().entries().first().exitStatus, 0);
}

TEST_F(ProcessTest, CancelKillsAChildThatIgnoresTermination) {
    // The trap is set before the pid is written, so once the pid can be read the polite signal is
    // already ignored. The loop never ends by itself, which leaves a forced kill as the way out.
    script("deaf", "trap '' TERM\necho $$ > \"$(dirname \"$0\")/pid\"\nwhile :; do sleep 0.05; done\n");
    QFuture<QString> future = runToolAsync("deaf", {});
    ASSERT_TRUE(spinUntil([&] { return pidIn(tools.filePath("pid")) > 0; }, 10000));
    QElapsedTimer clock;
    clock.start();
    future.cancel();
    waitFinished(future);
    // One second more than in the test above, as the polite signal has to go unanswered before the
    // kill.
    EXPECT_LT(clock.elapsed(), 6000);
    EXPECT_TRUE(future.isCanceled());
    QFile pidFile(tools.filePath("pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);
}

// A tool that starts a helper of its own: the child leads a process group of
// its own (not the application's), and a cancel ends the whole group, so the
// helper goes too.
TEST_F(ProcessTest, CancelEndsTheChildsWholeProcessGroup) {
    // The helper's pid is written before the child's, so waiting for the second file guarantees
    // the first. The final wait keeps the shell alive as the helper's parent.
    script("spawner", "sleep 30 &\necho $! > \"$(dirname \"$0\")/helper\"\n"
                      "echo $$ > \"$(dirname \"$0\")/pid\"\nwait\n");
    QFuture<QString> future = runToolAsync("spawner", {});
    ASSERT_TRUE(spinUntil([&] { return pidIn(tools.filePath("pid")) > 0; }, 10000));
    EXPECT_EQ(runningChildProcessCount(), 1);
    auto readPid = [&](const char* name) {
        QFile f(tools.filePath(name));
        return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : pid_t(0);
    };
    const pid_t child = readPid("pid"), helper = readPid("helper");
    ASSERT_GT(child, 0);
    ASSERT_GT(helper, 0);
    // A group leader's group id equals its own pid, and the helper inherits that group. getpgid(0)
    // gives the group of the test process, which a group-wide signal must not reach.
    EXPECT_EQ(::getpgid(child), child);
    EXPECT_EQ(::getpgid(helper), child);
    EXPECT_NE(::getpgid(child), ::getpgid(0));
    future.cancel();
    waitFinished(future);
    EXPECT_TRUE(future.isCanceled());
    EXPECT_EQ(runningChildProcessCount(), 0);
    // The helper is no child of ours: once ended it is gone or a zombie
    // waiting for the init process.
    auto ended = [](pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return true;
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may itself contain some, so the last one is
        // taken. In "123 (sleep) Z" it is at index 10 and the state letter two further on, at 12.
        const qsizetype close = text.lastIndexOf(')');
        return close >= 0 && text.mid(close + 2, 1) == "Z";
    };
    EXPECT_TRUE(spinUntil([&] { return ended(helper); }, 3000)) << "the helper outlived the cancel";
}

TEST_F(ProcessTest, VersionProbeStopsAtTheDeadline) {
    // The child ignores the polite request and keeps the pipe open.
    script("stubborn", "trap '' TERM\necho 'stubborn 1.2.3'\nwhile :; do sleep 0.1; done\n");
    QElapsedTimer clock;
    clock.start();
    // The version line is printed before the half second is up, so it must be returned although
    // the child had to be stopped.
    const QString out = outputOf(tools.filePath("stubborn"), {"--version"}, 0.5);
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_EQ(parseVersion(out), "1.2.3");
    // A path that cannot be started gives empty text, not an exception.
    EXPECT_EQ(outputOf(tools.filePath("does-not-exist"), {}, 1.0), "");
}

TEST_F(ProcessTest, DetectInstalledToolsProbesFoundTools) {
    script("cwebp", "echo 9.8.7\n");
    script("dwebp", "echo 'no version'\n");
    ToolRequirement r;
    // Results keep this order: a version, found without a version, not found, and a tool whose
    // version is not asked for.
    r.executables = {"cwebp", "dwebp", "ssimulacra2-not-here", "jxlinfo"};
    const auto infos = detectInstalledTools(r, 2.0);
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[0].version, "9.8.7");
    EXPECT_EQ(infos[0].url, tools.filePath("cwebp"));
    EXPECT_FALSE(infos[1].version.has_value());
    EXPECT_FALSE(infos[2].isFound());
    EXPECT_FALSE(infos[3].version.has_value());  // never probed for a version
}

// ------------------------------------------------------------------ tool discovery

TEST_F(ProcessTest, SearchOrderAndCustomFolderEntries) {
    QTemporaryDir second;
    writeFile(second.filePath("tool-a"), "#!/bin/sh\necho second\n", true);
    writeFile(tools.filePath("tool-a"), "#!/bin/sh\necho first\n", false);  // not executable: skipped
    CustomToolFolders custom({"relative/bin", tools.path() + "/", second.path(), "~", "~/bin"});
    const QStringList dirs = toolSearchDirectories();
    // The relative entry is dropped, leaving four custom folders, with ~ expanded and the trailing
    // slash kept; the Helpers folder comes fifth.
    EXPECT_EQ(dirs.mid(0, 5), (QStringList{tools.path() + "/", second.path(), QDir::homePath(),
                                           QDir::homePath() + "/bin", helpersDirectoryPath()}));
    EXPECT_FALSE(dirs.contains("relative/bin"));
    EXPECT_EQ(findExecutable("tool-a"), second.filePath("tool-a"));
    EXPECT_EQ(runTool("tool-a", {}, CancellationToken()), "second\n");
}

TEST_F(ProcessTest, CacheKeepsAnswersUntilEmptied) {
    EXPECT_FALSE(ExecutableURLCache::shared().executableURL("late-tool", toolSearchDirectories()).has_value());
    script("late-tool", "echo late\n");
    // The earlier "not found" is still served from the cache, while findExecutable on the next
    // line looks at the disk again.
    EXPECT_FALSE(ExecutableURLCache::shared().executableURL("late-tool", toolSearchDirectories()).has_value());
    EXPECT_TRUE(findExecutable("late-tool").has_value());
    ExecutableURLCache::shared().removeAll();
    EXPECT_EQ(ExecutableURLCache::shared().executableURL("late-tool", toolSearchDirectories()),
              tools.filePath("late-tool"));
}

TEST_F(ProcessTest, SettingsHandTheFoldersToTheEngine) {
    QTemporaryDir settingsDir;
    QSettings store(settingsDir.filePath("settings.ini"), QSettings::IniFormat);
    QTemporaryDir other;
    writeFile(other.filePath("settings-tool"), "#!/bin/sh\necho other\n", true);
    {
        AppSettings settings(&store);
        EXPECT_TRUE(settings.customToolDirectories().isEmpty());
        // Building AppSettings on an empty store replaces the engine's list, so even the fixture's
        // folder is gone from it.
        EXPECT_TRUE(customToolDirectoryList().isEmpty());
        EXPECT_FALSE(ExecutableURLCache::shared().executableURL("settings-tool", toolSearchDirectories()));
        settings.setCustomToolDirectories({other.path()});
        EXPECT_EQ(customToolDirectoryList(), QStringList{other.path()});
        // The negative answer from before is gone.
        EXPECT_EQ(ExecutableURLCache::shared().executableURL("settings-tool", toolSearchDirectories()),
                  other.filePath("settings-tool"));
    }
    store.sync();
    // Emptied by hand so that the value checked below can have come only from constructing
    // AppSettings again.
    setCustomToolDirectoryList({});
    AppSettings reloaded(&store);
    EXPECT_EQ(reloaded.customToolDirectories(), QStringList{other.path()});
    EXPECT_EQ(customToolDirectoryList(), QStringList{other.path()});
    // One element that is not a string rejects the whole list; "/a" is not kept on its own.
    store.setValue("customToolDirectories", QVariantList{QString("/a"), 5});
    AppSettings mixed(&store);
    EXPECT_TRUE(mixed.customToolDirectories().isEmpty());
}

TEST_F(ProcessTest, IncludedToolsLieDirectlyInHelpers) {
    EXPECT_TRUE(isIncludedTool(helpersDirectoryPath() + "/trovexenc"));
    // The path is normalised before the comparison, so a detour through the parent still counts,
    // whereas a subfolder does not.
    EXPECT_TRUE(isIncludedTool(helpersDirectoryPath() + "/../Helpers/trovexenc"));
    EXPECT_FALSE(isIncludedTool(helpersDirectoryPath() + "/sub/trovexenc"));
    EXPECT_FALSE(isIncludedTool(tools.filePath("trovexenc")));
}

TEST_F(ProcessTest, RequirementStates) {
    // trovexenc ships in Helpers: included with the app, unless a copy in a
    // custom folder (searched first) wins.
    const ToolRequirement& trovex = allRequirements()[1];
    // The requirement is picked by position, so the title guards against a changed order.
    ASSERT_EQ(trovex.title, "JPEG XL (trovex)");
    if (QFileInfo(helpersDirectoryPath() + "/trovexenc").isExecutable()) {
        EXPECT_EQ(requirementInstallStatus(trovex), ToolInstallStatus::installed);
        EXPECT_TRUE(isRequirementIncludedWithApp(trovex));
        script("trovexenc", "echo 0.0.1\n");
        EXPECT_EQ(requirementInstallStatus(trovex), ToolInstallStatus::installed);
        EXPECT_FALSE(isRequirementIncludedWithApp(trovex));
        EXPECT_EQ(requirementStatusText(trovex), "Installed");
    }
    ToolRequirement partial;
    partial.executables = {"cjxl-standin", "djxl-standin", "jxlinfo-standin"};
    // An executable file is enough to count as installed; nothing is run here. The made-up names
    // keep really installed tools from interfering.
    script("cjxl-standin", "");
    EXPECT_EQ(requirementInstallStatus(partial), ToolInstallStatus::partiallyInstalled);
    EXPECT_EQ(missingExecutables(partial), (QStringList{"djxl-standin", "jxlinfo-standin"}));
    EXPECT_EQ(requirementStatusText(partial), "Missing djxl-standin, jxlinfo-standin");
    partial.executables = {"none-of-these"};
    EXPECT_EQ(requirementInstallStatus(partial), ToolInstallStatus::notInstalled);
    EXPECT_EQ(brewInstallCommand(), "sudo apt install libjxl-tools libavif-bin webp libheif-examples libjpeg-turbo-progs libimage-exiftool-perl");
    // Splitting gives one piece more than there are newlines, so seven pieces mean six newlines.
    EXPECT_EQ(allRequirements()[2].installScript->split('\n').size(), 7);
    EXPECT_EQ(allRequirements()[1].installScript->split('\n').size(), 6);
}

// ------------------------------------------------------------------ console store

TEST(CommandConsoleStore, EntriesAndStates) {
    CommandConsoleStore& store = CommandConsoleStore::shared();
    store.clear();
    EXPECT_TRUE(store.entries().isEmpty());
    const QUuid first = store.beginEntry("a");
    const QUuid second = store.beginEntry("b");
    ASSERT_EQ(store.entries().size(), 2);
    EXPECT_EQ(store.entries()[0].commandLine, "b");
    EXPECT_EQ(store.entries()[0].statusText(), "Running");
    // Entries are addressed by id: the older one now sits at index 1 and is still the one updated.
    store.finishEntry(first, 2, "out");
    EXPECT_EQ(store.entries()[1].statusText(), "Failed (2)");
    EXPECT_EQ(store.entries()[1].output, "out");
    store.finishEntry(second, 0, "");
    // A launch error takes precedence in the status text, even over an exit status of 0.
    store.failEntry(second, "no permission");
    EXPECT_EQ(store.entries()[0].statusText(), "Launch failed: no permission");
    // auto drops the reference, so this is a snapshot that later changes to the store would not
    // touch.
    const auto before = store.entries();
    store.finishEntry(QUuid::createUuid(), 1, "x");
    store.failEntry(QUuid::createUuid(), "x");
    EXPECT_EQ(store.entries(), before);
    store.clear();
    // A result that arrives after a clear must not bring its entry back.
    store.finishEntry(first, 0, "late");
    EXPECT_TRUE(store.entries().isEmpty());
}
