// The settings' load rules, writes and change notices, the typed store across
// a restart, and the rules of the Settings window.
#include "AppSettings.h"
#include "ProcessInfrastructure.h"
#include "SettingsWindow.h"
#include "Workspace.h"
#include "shell_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPalette>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace vistrix;

namespace {

// An in-memory store that records every write.
class RecordingStore final : public SettingsStore {
public:
    // A key that was never stored gives an invalid QVariant, which is how a setting without a
    // saved value reaches AppSettings.
    QVariant value(const QString& key) const override {
        auto it = values.find(key);
        return it == values.end() ? QVariant() : it->second;
    }
    // Logs the key even when the value is unchanged, so a test can tell a repeated write from no
    // write.
    void setValue(const QString& key, const QVariant& value) override {
        values[key] = value;
        writes << key;
    }
    // Public so that a test can seed it directly before AppSettings is built; such seeding
    // bypasses setValue and leaves the write log empty.
    std::map<QString, QVariant> values;
    QStringList writes;
};

// The QFile closes, and so flushes, when it goes out of scope, so the content is on disk by the
// time the caller opens the path. The check is an EXPECT because a fatal gtest assertion cannot be
// used in a function that returns a value.
QString writeJson(const QTemporaryDir& dir, const QByteArray& json) {
    const QString path = dir.filePath("settings.json");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(json);
    return path;
}

// Lightness runs from 0 to 255, so 128 splits it in half. The palette belongs to the whole
// application, not to one AppSettings, so a test that turns it dark has to turn it back.
bool paletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

}  // namespace

// Each row writes a settings file, loads it, and compares every setting with the expected value. A
// value of the wrong type falls back to that setting's default without disturbing the others in
// the same file.
TEST(AppSettingsTest, LoadRules) {
    struct Case {
        const char* json;
        AppAppearance appearance;
        bool autoRegenerate;
        double delay;
        bool parallel;
        bool seen;
        QStringList folders;
    };
    const QStringList none;
    // The rules differ by key. The text "true" does not switch autoRegenerate on, yet "YES" and
    // the number 1 both count for hasSeenToolRequirements. A delay of 40 loads as it is, though
    // the slider ends at 10. One entry that is not text, as in ["/a",5], discards the whole folder
    // list.
    const Case cases[] = {
        {"{}", AppAppearance::automatic, false, 1.0, true, false, none},
        {R"({"appAppearance":"Dark"})", AppAppearance::automatic, false, 1.0, true, false, none},
        {R"({"appAppearance":"dark","autoRegenerate":true})", AppAppearance::dark, true, 1.0, true, false, none},
        {R"({"appAppearance":5,"autoRegenerateDelay":0.25})", AppAppearance::automatic, false, 0.25, true, false, none},
        {R"({"appAppearance":"light","autoRegenerateDelay":40})", AppAppearance::light, false, 40, true, false, none},
        {R"({"autoRegenerate":"true","encodeInParallel":"no","autoRegenerateDelay":"3"})", AppAppearance::automatic,
         false, 1.0, true, false, none},
        {R"({"encodeInParallel":false,"autoRegenerateDelay":true,"hasSeenToolRequirements":"YES"})",
         AppAppearance::automatic, false, 1.0, false, true, none},
        {R"({"hasSeenToolRequirements":1,"customToolDirectories":["/a",5]})", AppAppearance::automatic, false, 1.0,
         true, true, none},
        {R"({"hasSeenToolRequirements":"no","customToolDirectories":"/a"})", AppAppearance::automatic, false, 1.0,
         true, false, none},
        {R"({"customToolDirectories":["/b","/a"]})", AppAppearance::automatic, false, 1.0, true, false,
         QStringList{"/b", "/a"}},
        {"not json", AppAppearance::automatic, false, 1.0, true, false, none},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString path = writeJson(dir, c.json);
        // The bytes as they stand before any store opens the file, to compare with after loading.
        const QByteArray before = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        {
            // The inner scope destroys the settings and the store before the file is read again,
            // so a write made on destruction would show up too.
            JsonSettingsStore store(path);
            AppSettings s(store);
            EXPECT_EQ(s.appearance(), c.appearance) << c.json;
            EXPECT_EQ(s.autoRegenerate(), c.autoRegenerate) << c.json;
            EXPECT_EQ(s.autoRegenerateDelay(), c.delay) << c.json;
            EXPECT_EQ(s.encodeInParallel(), c.parallel) << c.json;
            EXPECT_EQ(s.hasSeenToolRequirements(), c.seen) << c.json;
            EXPECT_EQ(s.customToolDirectories(), c.folders) << c.json;
            // This free function takes no settings object: loading alone must already have
            // published the folders to the code that searches for tools.
            EXPECT_EQ(customToolDirectoryList(), c.folders) << c.json;
            // Rows with the automatic appearance expect a light palette, so the check relies on
            // the platform's own palette being light.
            EXPECT_EQ(paletteIsDark(), c.appearance == AppAppearance::dark) << c.json;
        }
        // Loading writes nothing back.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before) << c.json;
    }
    // No file at all: defaults, and no file is made.
    QTemporaryDir dir;
    // The parent folder does not exist either, so the store has to cope with a missing directory
    // as well as a missing file.
    JsonSettingsStore store(dir.filePath("none/settings.json"));
    AppSettings s(store);
    EXPECT_TRUE(s.encodeInParallel());
    EXPECT_FALSE(QFile::exists(dir.filePath("none/settings.json")));
    applyApplicationAppearance(AppAppearance::automatic);
}

TEST(AppSettingsTest, EveryAssignmentWritesButOnlyChangesNotify) {
    RecordingStore store;
    AppSettings s(store);
    EXPECT_TRUE(store.writes.isEmpty());
    using shelltest::SignalCount;
    // The counters are attached after construction, so they count only what the setters below
    // emit.
    SignalCount appearance(&s, &AppSettings::appearanceChanged), regenerate(&s, &AppSettings::autoRegenerateChanged),
        delay(&s, &AppSettings::autoRegenerateDelayChanged), parallel(&s, &AppSettings::encodeInParallelChanged),
        seen(&s, &AppSettings::hasSeenToolRequirementsChanged), folders(&s, &AppSettings::customToolDirectoriesChanged);

    // The current values: each key is written, nobody is told.
    s.setAppearance(AppAppearance::automatic);
    s.setAutoRegenerate(false);
    s.setAutoRegenerateDelay(1.0);
    s.setEncodeInParallel(true);
    s.setHasSeenToolRequirements(false);
    s.setCustomToolDirectories({});
    // The log keeps call order, so this also shows that each setter writes its own key exactly
    // once.
    EXPECT_EQ(store.writes, (QStringList{"appAppearance", "autoRegenerate", "autoRegenerateDelay", "encodeInParallel",
                                         "hasSeenToolRequirements", "customToolDirectories"}));
    for (SignalCount* spy : {&appearance, &regenerate, &delay, &parallel, &seen, &folders}) EXPECT_EQ(spy->count, 0);

    // Each value here differs from the one in force, so each signal must fire exactly once.
    s.setAppearance(AppAppearance::dark);
    s.setAutoRegenerate(true);
    s.setAutoRegenerateDelay(3);
    s.setEncodeInParallel(false);
    s.setHasSeenToolRequirements(true);
    s.setCustomToolDirectories({"/x"});
    for (SignalCount* spy : {&appearance, &regenerate, &delay, &parallel, &seen, &folders}) EXPECT_EQ(spy->count, 1);
    EXPECT_TRUE(paletteIsDark());
    EXPECT_EQ(store.values["appAppearance"], QVariant("dark"));
    // The setter was given the integer 3, but the store must receive a double, so that the type
    // stays the same whatever the caller passes.
    EXPECT_EQ(store.values["autoRegenerateDelay"].typeId(), QMetaType::Double);
    EXPECT_EQ(store.values["encodeInParallel"], QVariant(false));

    // A delay that is not a number always counts as a change.
    s.setAutoRegenerateDelay(std::nan(""));
    // NaN compares unequal even to itself, so the second identical assignment notifies again: one
    // notice for the earlier 3 plus two here makes 3.
    s.setAutoRegenerateDelay(std::nan(""));
    EXPECT_EQ(delay.count, 3);
    s.setAppearance(AppAppearance::automatic);
    EXPECT_FALSE(paletteIsDark());
}

TEST(AppSettingsTest, AssigningTheSameFoldersSearchesAgain) {
    QTemporaryDir tools;
    RecordingStore store;
    AppSettings s(store);
    s.setCustomToolDirectories({tools.path()});
    // The lookup has to miss before the tool exists. Any remembered miss would then hide the tool
    // created below, unless assigning the folders makes the search start afresh.
    EXPECT_FALSE(ExecutableURLCache::shared().executableURL("late-settings-tool", toolSearchDirectories()));
    QFile tool(tools.filePath("late-settings-tool"));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\n");
    tool.close();
    // The execute permission matters: the search is for executables, and a newly written file
    // normally lacks it.
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The list is equal to the current one, so no change is notified, but the assignment must
    // still lead to a new search.
    s.setCustomToolDirectories({tools.path()});
    EXPECT_EQ(ExecutableURLCache::shared().executableURL("late-settings-tool", toolSearchDirectories()),
              tools.filePath("late-settings-tool"));
    // The folder list outlives this AppSettings, and the temporary folder is about to be deleted,
    // so later tests must not go on searching it.
    s.setCustomToolDirectories({});
}

TEST(AppSettingsTest, ValuesSurviveARestart) {
    QTemporaryDir dir;
    // The config folder does not exist yet, so saving has to create it.
    const QString path = dir.filePath("config/settings.json");
    {
        // Ending this scope stands in for quitting: the second store below can learn the values
        // only from the file.
        JsonSettingsStore store(path);
        AppSettings s(store);
        s.setAppearance(AppAppearance::light);
        s.setAutoRegenerate(true);
        s.setAutoRegenerateDelay(7);
        s.setEncodeInParallel(false);
        s.setHasSeenToolRequirements(true);
        s.setCustomToolDirectories({"/opt/tools", "/usr/local/other"});
    }
    JsonSettingsStore store(path);
    AppSettings s(store);
    EXPECT_EQ(s.appearance(), AppAppearance::light);
    EXPECT_TRUE(s.autoRegenerate());
    EXPECT_EQ(s.autoRegenerateDelay(), 7);
    EXPECT_FALSE(s.encodeInParallel());
    EXPECT_TRUE(s.hasSeenToolRequirements());
    EXPECT_EQ(s.customToolDirectories(), (QStringList{"/opt/tools", "/usr/local/other"}));
    // The file keeps the types: a Boolean is no text.
    EXPECT_EQ(store.value("autoRegenerate").typeId(), QMetaType::Bool);
    // Restores the shared folder list and palette for the tests that follow.
    s.setCustomToolDirectories({});
    s.setAppearance(AppAppearance::automatic);
}

TEST(AppSettingsTest, WorkspacesReadTheSettingsNowAndSafely) {
    RecordingStore store;
    AppSettings s(store);
    s.setAutoRegenerate(true);
    s.setEncodeInParallel(false);
    // Pairs of the stored delay and the delay a workspace uses. Negative values become 0 and huge
    // finite ones stop at 86400, while NaN and infinity give 1.0, so infinity is not treated as
    // merely very large.
    const std::pair<double, double> delays[] = {
        {2.5, 2.5}, {40, 40}, {-3, 0}, {1e300, 86400}, {std::nan(""), 1.0}, {INFINITY, 1.0}};
    for (auto [stored, used] : delays) {
        s.setAutoRegenerateDelay(stored);
        // Taken afresh after each assignment, since the result is a plain value that must reflect
        // the settings at that moment.
        const WorkspaceSettings w = workspaceSettingsFrom(s);
        EXPECT_TRUE(w.autoRegenerate);
        EXPECT_FALSE(w.encodeInParallel);
        EXPECT_EQ(w.autoRegenerateDelay, used) << stored;
    }
}

TEST(SettingsWindowTest, DelayAndFolderRules) {
    // The slider position is rounded to a whole number, halves upward, and kept within 1 to 10:
    // 3.5 gives 4, 0.2 would round to 0 but gives 1, and 12 gives 10.
    const std::pair<double, double> slider[] = {{3.4, 3}, {3.5, 4}, {0.2, 1}, {1, 1}, {9.5, 10}, {12, 10}};
    for (auto [in, out] : slider) EXPECT_EQ(delayFromSlider(in), out) << in;
    EXPECT_EQ(delayLabelText(3), "3 s");
    // Halves round up here too, not to the even neighbour, which would give 2. The label does not
    // apply the slider's limits, so 40 is shown as it is.
    EXPECT_EQ(delayLabelText(2.5), "3 s");
    EXPECT_EQ(delayLabelText(40), "40 s");
    EXPECT_EQ(delayLabelText(std::nan("")), "-- s");
    // Finite, but far too large to show as a whole number of seconds, so it gets the same dashes
    // as NaN.
    EXPECT_EQ(delayLabelText(1e300), "-- s");
    EXPECT_EQ(removingDirectory({"/a", "/b", "/a"}, "/a"), QStringList{"/b"});
    EXPECT_EQ(addingDirectory({"/a"}, "/b"), (QStringList{"/a", "/b"}));
    // An empty optional means the folder is already listed, which lets the caller skip the write
    // altogether.
    EXPECT_FALSE(addingDirectory({"/a"}, "/a").has_value());
}

TEST(SettingsWindowTest, ControlsWriteTheSettings) {
    RecordingStore store;
    // Seeded before AppSettings is constructed, because the settings are loaded then.
    store.values["autoRegenerateDelay"] = 2.5;
    store.values["customToolDirectories"] = QStringList{"/a", "/b", "/a"};
    AppSettings s(store);
    SettingsView view(s);
    EXPECT_EQ(view.width(), 420);
    EXPECT_EQ(view.directoryRows(), (QStringList{"/a", "/b", "/a"}));

    // A stored 2.5 shows as 3 s and stays until the slider moves.
    EXPECT_TRUE(view.delayRow()->isHidden());
    view.autoRegenerateToggle()->click();
    EXPECT_TRUE(s.autoRegenerate());
    // The view is never shown, so isVisible would be false either way; isHidden reports whether
    // the row itself was hidden.
    EXPECT_FALSE(view.delayRow()->isHidden());
    EXPECT_EQ(view.delayLabel()->text(), "3 s");
    // Only the label rounds. Showing the row must not write the rounded 3 back over the stored
    // 2.5.
    EXPECT_EQ(s.autoRegenerateDelay(), 2.5);
    view.moveDelaySlider(3.4);
    EXPECT_EQ(s.autoRegenerateDelay(), 3);
    EXPECT_EQ(view.delayLabel()->text(), "3 s");
    view.moveDelaySlider(3.5);
    EXPECT_EQ(s.autoRegenerateDelay(), 4);
    // Switching off hides the row and keeps the delay.
    view.autoRegenerateToggle()->click();
    EXPECT_TRUE(view.delayRow()->isHidden());
    EXPECT_EQ(s.autoRegenerateDelay(), 4);

    view.serialButton()->click();
    EXPECT_EQ(store.values["encodeInParallel"], QVariant(false));
    view.appearanceButton(AppAppearance::dark)->click();
    EXPECT_EQ(s.appearance(), AppAppearance::dark);
    // Goes back to automatic so that the dark palette does not leak into later tests.
    view.appearanceButton(AppAppearance::automatic)->click();

    // Removing a doubled path removes both entries.
    view.removeCustomToolDirectory("/a");
    EXPECT_EQ(s.customToolDirectories(), QStringList{"/b"});
    EXPECT_EQ(view.directoryRows(), QStringList{"/b"});
    // A folder the list holds changes nothing and writes nothing.
    const qsizetype writes = store.writes.size();
    // Replaces the folder picker, so the test runs without a dialog waiting for input.
    view.chooseDirectory = [](QWidget*) { return std::optional<QString>("/b"); };
    view.addCustomToolDirectory();
    EXPECT_EQ(store.writes.size(), writes);
    // An empty optional stands for a cancelled picker, which must not write either.
    view.chooseDirectory = [](QWidget*) { return std::optional<QString>(); };
    view.addCustomToolDirectory();
    EXPECT_EQ(store.writes.size(), writes);
    view.chooseDirectory = [](QWidget*) { return std::optional<QString>("/c"); };
    view.addCustomToolDirectory();
    EXPECT_EQ(s.customToolDirectories(), (QStringList{"/b", "/c"}));
    EXPECT_EQ(view.directoryRows(), (QStringList{"/b", "/c"}));
    s.setCustomToolDirectories({});
}
