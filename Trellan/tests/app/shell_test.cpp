// The application shell: launch and quit clean-up, the update check, the
// About window, window sizes, the first-launch Required Tools window, and
// every window opened from its menu command and its shortcut.
#include "AboutWindow.h"
#include "AppSettings.h"
#include "AppShell.h"
#include "AuxiliaryWindows.h"
#include "CommandConsoleWindow.h"
#include "KeyboardCommands.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "SoftwareUpdater.h"
#include "shell_test_support.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace vistrix;
using namespace shelltest;

namespace {

// Backdates a path's access and modification times so that clean-up by age can be tested without
// waiting. The seconds count back from now, and 0 means just created. It returns false when utimes
// fails, and callers assert on that: a folder left at its real age would make the purge checks
// meaningless.
bool setAge(const QString& path, double seconds) {
    struct timeval times[2];
    const double t = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - seconds;
    times[0].tv_sec = times[1].tv_sec = time_t(t);
    // The part lost by cutting t to whole seconds is kept as microseconds: a t of 1000.25 gives
    // tv_sec 1000 and tv_usec 250000. Both entries, access and modification, get the same moment.
    times[0].tv_usec = times[1].tv_usec = suseconds_t((t - double(time_t(t))) * 1e6);
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

// An update channel whose state the test sets, reporting from any thread.
class FakeChannel final : public UpdateChannel {
public:
    // Atomic because the tests write it from a worker thread, while the updater under test reads
    // it through canCheckForUpdates().
    std::atomic<bool> can{false};
    int checks = 0;
    bool canCheckForUpdates() const override { return can; }
    void checkForUpdates() override { ++checks; }
    // The signal carries no value and is emitted on whichever thread calls this. A receiver has to
    // ask canCheckForUpdates() itself, and the moment at which it asks decides what it sees.
    void report() { emit canCheckForUpdatesChanged(); }
};

// A shell on its own settings file and temporary root.
struct ShellFixture {
    // By default the first-run flag is stored before the shell exists, so the Required Tools
    // window does not open by itself in tests about something else. The channel factory may be
    // empty, which leaves the shell without an update channel of the test's making.
    explicit ShellFixture(bool seenTools = true, std::function<std::unique_ptr<UpdateChannel>()> channel = {}) {
        store = std::make_unique<JsonSettingsStore>(dir.filePath("settings.json"));
        if (seenTools) store->setValue("hasSeenToolRequirements", true);
        manager = std::make_unique<TemporaryDirectoryManager>(dir.filePath("tmp"));
        AppShell::Options options;
        options.temporaryDirectories = manager.get();
        // The lambda reads the store through this, so the fixture must stay at one address and the
        // store must outlive the shell. The shell calls it when settings are first needed, not
        // here.
        options.makeSettings = [this] { return std::make_unique<AppSettings>(*store); };
        options.makeUpdateChannel = std::move(channel);
        shell = std::make_unique<AppShell>(options);
    }
    ~ShellFixture() {
        // The shell goes first, while the store and the directory manager it points to still
        // exist. Top-level windows that outlive it are then hidden, so that a later test in the
        // same process does not find them visible.
        shell.reset();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->hide();
    }
    // Members are destroyed in reverse order, so the temporary folder, declared first, is removed
    // from disk last, after the objects that hold paths inside it.
    QTemporaryDir dir;
    std::unique_ptr<JsonSettingsStore> store;
    std::unique_ptr<TemporaryDirectoryManager> manager;
    std::unique_ptr<AppShell> shell;
};

// Finds a menu command by its visible names. The mnemonic mark is stripped from the menu title, so
// "&File" matches "File", but the item text is compared exactly, including the "…" character. It
// returns null when nothing matches, so callers that are unsure should assert on the result.
QAction* menuAction(QMainWindow* window, const QString& menu, const QString& text) {
    for (QAction* top : window->menuBar()->actions()) {
        if (!top->menu() || top->text().remove('&') != menu) continue;
        for (QAction* a : top->menu()->actions())
            if (a->text() == text) return a;
    }
    return nullptr;
}

// Null counts as not shown, so a test can ask about a window whose controller has not created it
// yet.
bool shown(QWidget* w) { return w && w->isVisible(); }

}  // namespace

TEST(AppShellTest, LaunchPurgesFoldersOlderThanADay) {
    QTemporaryDir dir;
    TemporaryDirectoryManager manager(dir.filePath("tmp"));
    manager.ensureRootDirectory();
    // The three folders have ages of 0, 86399 and 86401 seconds, on either side of the 86400
    // seconds in a day. The edge folder is just one second inside the limit, so its age has to be
    // set right before the shell is built.
    const QString fresh = manager.makeJobDirectory(), edge = manager.makeJobDirectory(),
                  stale = manager.makeJobDirectory();
    ASSERT_TRUE(setAge(edge, 86399));
    ASSERT_TRUE(setAge(stale, 86401));
    AppShell::Options options;
    options.temporaryDirectories = &manager;
    bool settingsMade = false;
    // Handing back a null pointer is enough here, since the factory only records whether it was
    // called. The launch clean-up must work without settings.
    options.makeSettings = [&] {
        settingsMade = true;
        return std::unique_ptr<AppSettings>();
    };
    // Constructing the shell is the launch: the purge has to be finished when the constructor
    // returns, because neither the event loop nor another shell method runs before the checks.
    AppShell shell(options);
    EXPECT_TRUE(QDir(fresh).exists());
    EXPECT_TRUE(QDir(edge).exists());
    EXPECT_FALSE(QDir(stale).exists());
    // The settings are made when a window first needs them, not at launch.
    EXPECT_FALSE(settingsMade);
}

TEST(AppShellTest, QuitDeletesTheFoldersOfEveryWindow) {
    ShellFixture f;
    MainWindow* a = f.shell->openMainWindow();
    MainWindow* b = f.shell->openMainWindow();
    // This compares addresses, not contents: repeated calls must return one and the same settings
    // object.
    EXPECT_EQ(&f.shell->settings(), &f.shell->settings());
    EXPECT_NE(a, b);
    // The folders are new, far below the one-day limit, so age cannot be the reason they
    // disappear. They are tracked with the manager that was handed to the shell, and quitting must
    // delete them through it.
    f.manager->ensureRootDirectory();
    const QString one = f.manager->makeJobDirectory(), two = f.manager->makeJobDirectory();
    f.manager->trackDirectory(one);
    f.manager->trackDirectory(two);
    f.shell->applicationWillTerminate();
    EXPECT_FALSE(QDir(one).exists());
    EXPECT_FALSE(QDir(two).exists());
    // Clean-up also empties the manager's own list, so it does not keep paths of folders that no
    // longer exist.
    EXPECT_TRUE(f.manager->trackedDirectories().isEmpty());
}

TEST(SoftwareUpdaterTest, ReportsArriveThroughMainThreadTasks) {
    auto owned = std::make_unique<FakeChannel>();
    // Ownership moves into the updater below. This plain pointer keeps the fake within reach and
    // is valid only while the updater lives.
    FakeChannel* channel = owned.get();
    channel->can = true;
    SoftwareUpdater updater(std::move(owned));
    // Connected before the event loop runs, so the very first change, from false to true, is
    // counted too.
    SignalCount changes(&updater, &SoftwareUpdater::canCheckForUpdatesChanged);
    // The channel already says true, but the updater starts from false and takes the value over in
    // a queued task, which drain() then runs.
    EXPECT_FALSE(updater.canCheckForUpdates());  // until the first task runs
    drain();
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_EQ(changes.count, 1);
    // A repeated value tells nobody.
    std::thread([channel] { channel->report(); }).join();
    // The worker has been joined, so its report is already made and draining is enough to handle
    // it. The value is still true, as the updater already holds, and the count stays at 1.
    drain();
    EXPECT_EQ(changes.count, 1);
    // Each task assigns the value the channel held when it reported.
    std::thread([channel] {
        // The two reports carry false and then true, raising the count from 1 to 2 and then 3. The
        // last write is not reported, so the updater ends on true although the channel now says
        // false. Tasks that read the channel only when they ran would see false both times and
        // stop at a count of 2.
        channel->can = false;
        channel->report();
        channel->can = true;
        channel->report();
        channel->can = false;
    }).join();
    drain();
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_EQ(changes.count, 3);
    updater.checkForUpdates();
    EXPECT_EQ(channel->checks, 1);
}

TEST(SoftwareUpdaterTest, MenuItemFollowsTheChannel) {
    FakeChannel* channel = nullptr;
    // The shell takes ownership of the fake it gets from this factory. The outer pointer stays
    // null until the factory has been called, so it must not be used before the shell has asked
    // for its channel.
    ShellFixture f(true, [&channel] {
        auto c = std::make_unique<FakeChannel>();
        channel = c.get();
        return c;
    });
    MainWindow* window = f.shell->openMainWindow();
    QAction* check = menuAction(window, "Vistrix", QString::fromUtf8("Check for Updates…"));
    ASSERT_NE(check, nullptr);
    // A new fake reports that it cannot check, so the item starts disabled, and it follows the
    // channel only after a report has been made and drained.
    EXPECT_FALSE(check->isEnabled());
    channel->can = true;
    channel->report();
    drain();
    EXPECT_TRUE(check->isEnabled());
    check->trigger();
    EXPECT_EQ(channel->checks, 1);
}

TEST(SoftwareUpdaterTest, WithoutAChannelTheCheckOnlyReports) {
    // With no channel the command stays available, and using it tells the user that nothing is
    // configured instead of running a check.
    SoftwareUpdater updater;
    drain();
    EXPECT_TRUE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    // The updater offers no access to its message box here, so the box is looked up by object name
    // among the visible top-level widgets. This needs checkForUpdates() to return while the box is
    // still open. The box is closed at the end so that it does not linger into later tests.
    QMessageBox* report = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "updateCheckReport" && w->isVisible()) report = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->text().contains("No update channel is configured"));
    report->close();
}

TEST(AboutWindowTest, Texts) {
    EXPECT_EQ(versionText(QVariant(QString("2.1"))), "Version 2.1");
    EXPECT_EQ(versionText(QVariant()), QString::fromUtf8("Version –"));
    // Only text counts as a version. The number 7 could be converted to a string, yet it gives the
    // same dash as a missing value.
    EXPECT_EQ(versionText(QVariant(7)), QString::fromUtf8("Version –"));
    const QString footer = aboutFooterText(QDate(2026, 3, 1));
    EXPECT_TRUE(footer.contains("2026"));
    // Guards against the year being formatted as a quantity, which would put a thousands separator
    // into it.
    EXPECT_FALSE(footer.contains("2,026"));
    const auto& rows = openSourceAttributions();
    QStringList names;
    for (const auto& r : rows) {
        names << r.name;
        // QUrl also accepts relative references as valid, so the scheme is checked as well. A bare
        // host name would otherwise pass.
        EXPECT_TRUE(r.url.isValid() && !r.url.scheme().isEmpty()) << r.name.toStdString();
    }
    EXPECT_EQ(names, (QStringList{"libjxl (JPEG XL)", "SSIMULACRA 2", "trovex", "jpegli", "libavif", "libwebp",
                                  "libheif", "libjpeg-turbo", "ExifTool", "APT"}));
    // The rows are addressed by position: 6 is libheif and 9 is APT in the list just compared.
    // Adding or moving an entry means changing these indexes, that list and the count of 10 in
    // BundleContents.
    EXPECT_EQ(rows[6].license, "LGPL 3.0 library; MIT example tools");
    EXPECT_EQ(rows[9].role, "Debian and Ubuntu package manager for installing the tools above.");
}

namespace {
// QDesktopServices calls its handler by slot name, so this needs Q_OBJECT and a slot that takes a
// QUrl. Because the class lives in a .cpp file, its generated code is pulled in by the moc include
// at the end.
struct UrlCatcher : QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};
}  // namespace

// The build places the third-party notices beside the executable, where the
// About window finds them; they carry the licence of the metric's table.
TEST(AboutWindowTest, BuiltBundleCarriesTheThirdPartyNotices) {
    // Reads the real resource folder, unlike BundleContents, which makes its own folders. It
    // therefore fails when the build did not copy the notices, even if the reading code works.
    const AboutContent content = AboutContent::read(AboutContent::resourceDirectory(), QVariant());
    ASSERT_TRUE(content.licenseTexts.has_value());
    QFile file(content.licenseTexts->toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains("Copyright (c) 2024 Graphics and Displays group"));
    EXPECT_TRUE(text.contains("Permission is hereby granted, free of charge, to any person obtaining a copy"));
}

TEST(AboutWindowTest, BundleContents) {
    QTemporaryDir bare;
    // An empty folder is a valid input: both optionals stay empty, and the view built from them
    // shows a text title, leaves out the notices button and prints a dash for the version.
    const AboutContent none = AboutContent::read(bare.path(), QVariant());
    EXPECT_FALSE(none.logo.has_value());
    EXPECT_FALSE(none.licenseTexts.has_value());
    AboutView plain(none);
    EXPECT_NE(plain.findChild<QLabel*>("logoTitle"), nullptr);
    EXPECT_EQ(plain.findChild<QPushButton*>("thirdPartyNotices"), nullptr);
    EXPECT_EQ(plain.findChild<QLabel*>("version")->text(), QString::fromUtf8("Version –"));

    QTemporaryDir bundle;
    QFile notices(bundle.filePath("ThirdPartyNotices.txt"));
    ASSERT_TRUE(notices.open(QIODevice::WriteOnly));
    notices.write("licences\n");
    notices.close();
    const AboutContent full = AboutContent::read(bundle.path(), QVariant(QString("3.0")));
    ASSERT_TRUE(full.licenseTexts.has_value());
    AboutView view(full);
    auto* button = view.findChild<QPushButton*>("thirdPartyNotices");
    ASSERT_NE(button, nullptr);
    UrlCatcher catcher;
    // Qt sends file URLs to the catcher instead of the desktop, so the click starts no program.
    // The handler must be removed before the catcher goes out of scope, because Qt keeps a pointer
    // to it.
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    button->click();
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(bundle.filePath("ThirdPartyNotices.txt"))});
    EXPECT_EQ(view.findChild<QLabel*>("version")->text(), "Version 3.0");
    EXPECT_EQ(view.findChildren<QWidget*>("attribution").size(), 10);
}

TEST(AboutWindowTest, OneWindowKeptAsTheUserLeftIt) {
    // A controller of its own, not the shared one, so the default size is not disturbed by what
    // other tests did to the shared window.
    AboutWindowController controller;
    controller.showAboutWindow();
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "About Vistrix");
    EXPECT_EQ(window->size(), QSize(680, 540));
    EXPECT_EQ(window->minimumSize(), QSize(352, 420));
    window->resize(100, 100);
    EXPECT_EQ(window->size(), QSize(352, 420));
    window->resize(500, 450);
    // Closing must only hide the window. The next show has to bring back the same object at 500 x
    // 450, the size set here, and not a new one at the default 680 x 540.
    window->close();
    EXPECT_FALSE(window->isVisible());
    controller.showAboutWindow();
    EXPECT_EQ(controller.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(500, 450));
    window->hide();
}

TEST(AppShellTest, WindowSizes) {
    ShellFixture f;
    MainWindow* window = f.shell->openMainWindow();
    EXPECT_EQ(window->windowTitle(), "Vistrix: Trellan Tool");
    // Room for the header, both panel columns and the canvas, and still small
    // enough for a 1366 x 768 screen (screen_layout_test.cpp).
    EXPECT_GE(window->minimumSizeHint().width(), kMinimumPageSize.width());
    EXPECT_GE(window->minimumSizeHint().height(), kMinimumPageSize.height());
    f.shell->showSettingsWindow();
    QWidget* settings = f.shell->settingsWindow().window();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->width(), 420);
    // The height is read from the window as it opened, while the width is fixed at 420. Asking for
    // 200 x 100 must change neither.
    const int height = settings->height();
    settings->resize(200, 100);
    EXPECT_EQ(settings->size(), QSize(420, height));
}

TEST(AppShellTest, FirstLaunchShowsRequiredToolsOnce) {
    QTemporaryDir dir;
    JsonSettingsStore store(dir.filePath("settings.json"));
    TemporaryDirectoryManager manager(dir.filePath("tmp"));
    // Each pass builds and destroys a whole shell on the same store, standing for one run of the
    // application. The panel must show in pass 0 only. ShellFixture does not fit here, since it
    // builds a single shell for its store.
    for (int launch = 0; launch < 2; ++launch) {
        AppShell::Options options;
        options.temporaryDirectories = &manager;
        options.makeSettings = [&store] { return std::make_unique<AppSettings>(store); };
        AppShell shell(options);
        MainWindow* window = shell.openMainWindow();
        window->show();
        // Lets an opening that was queued at show time happen before the check. The second pass
        // needs the same wait, or "not shown" might only mean "not yet".
        drain();
        EXPECT_EQ(shown(window->requiredToolsWindow().panel()), launch == 0) << launch;
        EXPECT_TRUE(shell.settings().hasSeenToolRequirements());
        window->hide();
    }
    // Stored for the next run.
    EXPECT_EQ(JsonSettingsStore(dir.filePath("settings.json")).value("hasSeenToolRequirements"), QVariant(true));
}

TEST(AppShellTest, EveryWindowOpensFromItsMenuAndItsShortcut) {
    ShellFixture f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    // Shortcuts are handled by the active window, so the main window must really be active before
    // keys are sent to it.
    ASSERT_TRUE(activate(window));
    // Runs after each opening. Hiding the window keeps the next wait from succeeding on one left
    // open, and the main window must be active again to receive the next shortcut.
    auto reset = [&](QWidget* opened) {
        if (opened) opened->hide();
        ASSERT_TRUE(activate(window));
    };
    const auto Ctrl = Qt::ControlModifier;
    struct Case {
        const char* name;
        const char* menu;
        QString item;
        int key;  // 0: no shortcut
        Qt::KeyboardModifiers modifiers;
        // A function rather than a pointer, since the window may not exist when the table is
        // built. It is asked again at every check.
        std::function<QWidget*()> opened;
    };
    // A command appears twice when it has two ways in: Required Tools sits in two menus but has
    // its shortcut on the Help row, and Help answers to both Ctrl+? and F1.
    const Case cases[] = {
        {"About", "Vistrix", "About Vistrix", 0, {}, [] { return AboutWindowController::shared().window(); }},
        {"Settings", "Vistrix", QString::fromUtf8("Settings…"), Qt::Key_Comma, Ctrl,
         [&] { return f.shell->settingsWindow().window(); }},
        {"Console", "Window", "Command Console", Qt::Key_C, Ctrl | Qt::ShiftModifier,
         [&] { return window->consoleWindow().panel(); }},
        {"Required Tools (app menu)", "Vistrix", QString::fromUtf8("Required Tools…"), 0, {},
         [&] { return window->requiredToolsWindow().panel(); }},
        {"Required Tools", "Help", QString::fromUtf8("Required Tools…"), Qt::Key_R, Ctrl | Qt::AltModifier,
         [&] { return window->requiredToolsWindow().panel(); }},
        {"Help", "Help", "Vistrix Help", Qt::Key_Question, Ctrl, [&] { return window->helpWindow().window(); }},
        {"Help (F1)", "Help", "Vistrix Help", Qt::Key_F1, {}, [&] { return window->helpWindow().window(); }},
    };
    for (const Case& c : cases) {
        QAction* action = menuAction(window, c.menu, c.item);
        ASSERT_NE(action, nullptr) << c.name;
        action->trigger();
        EXPECT_TRUE(waitFor([&] { return shown(c.opened()); })) << c.name << " from the menu";
        reset(c.opened());
        if (!c.key) continue;
        keyClick(window, c.key, c.modifiers);
        EXPECT_TRUE(waitFor([&] { return shown(c.opened()); })) << c.name << " from its shortcut";
        reset(c.opened());
    }
    // The console command toggles: a second press closes the panel.
    keyClick(window, Qt::Key_C, Ctrl | Qt::ShiftModifier);
    ASSERT_TRUE(waitFor([&] { return shown(window->consoleWindow().panel()); }));
    // Opening the panel may have taken activation away, so the main window is activated again
    // before the second press. Unlike opening, closing is checked at once, without waiting.
    ASSERT_TRUE(activate(window));
    keyClick(window, Qt::Key_C, Ctrl | Qt::ShiftModifier);
    EXPECT_FALSE(shown(window->consoleWindow().panel()));
    // Tabs from the File menu's shortcuts.
    keyClick(window, Qt::Key_T, Ctrl);
    keyClick(window, Qt::Key_T, Ctrl | Qt::AltModifier);
    // One tab from the start, one from Ctrl+T and one from Ctrl+Alt+T. The last of them, at index
    // 2, is the target-score tab.
    ASSERT_EQ(window->tabs().size(), 3u);
    EXPECT_EQ(window->tabs()[2].rateControlMode, RateControlMode::targetScore);
    menuAction(window, "File", "New Tab")->trigger();
    EXPECT_EQ(window->tabs().size(), 4u);
    // A further window shares the settings object.
    keyClick(window, Qt::Key_N, Ctrl);
    ASSERT_EQ(f.shell->mainWindows().size(), 2u);
    EXPECT_TRUE(f.shell->mainWindows()[1]->isVisible());
}

// The application itself, launched twice on a private configuration and
// runtime folder: the first launch stores the first-run flag, a stale work
// folder from an earlier run is purged at the next launch, and a setting
// stored between the runs is in force from the start.
TEST(AppLaunch, SettingsAndPurgeAcrossRestarts) {
    // The program is expected beside the test executable. Where it was not built the test is
    // skipped, not failed.
    const QString app = QCoreApplication::applicationDirPath() + "/Vistrix";
    if (!QFileInfo(app).isExecutable()) GTEST_SKIP() << "Vistrix is not built";
    QTemporaryDir dir;
    const QString config = dir.filePath("config"), runtime = dir.filePath("runtime");
    ASSERT_TRUE(QDir().mkpath(config) && QDir().mkpath(runtime + "/Trellan"));
    // The XDG rules ask for a runtime folder that only its owner can enter, so the permissions are
    // set explicitly instead of being left to the umask.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(runtime + "/Trellan", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Runs the program to its end with private folders and no display. With --screenshot it has to
    // write the picture and quit by itself within 60 seconds. The failures are EXPECTs, so the
    // lines after a launch still run.
    auto launch = [&](const QString& picture) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(app, {"--screenshot", picture});
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    };
    const QString settingsFile = config + "/Trellan/Vistrix/settings.json";
    launch(dir.filePath("first.png"));
    ASSERT_EQ(JsonSettingsStore(settingsFile).value("hasSeenToolRequirements"), QVariant(true));

    // Both folders are made after the first run, so only the second launch can have removed one.
    // Their ages, two days and one hour, lie well on either side of the one-day limit.
    const QString stale = runtime + "/Trellan/stale", fresh = runtime + "/Trellan/fresh";
    ASSERT_TRUE(QDir().mkpath(stale) && QDir().mkpath(fresh));
    ASSERT_TRUE(setAge(stale, 2 * 86400));
    ASSERT_TRUE(setAge(fresh, 3600));
    // Written while no instance is running. The temporary store is gone before the second launch,
    // so the value must be in the file by then.
    JsonSettingsStore(settingsFile).setValue("appAppearance", "dark");
    launch(dir.filePath("second.png"));
    EXPECT_FALSE(QDir(stale).exists());
    EXPECT_TRUE(QDir(fresh).exists());
    const QImage first(dir.filePath("first.png")), second(dir.filePath("second.png"));
    ASSERT_FALSE(first.isNull() || second.isNull());
    // The toolbar's background: light on the first run, dark on the second.
    const QPoint toolbar(first.width() - 10, 40);
    EXPECT_GT(QColor(first.pixel(toolbar)).lightness(), 128);
    EXPECT_LT(QColor(second.pixel(toolbar)).lightness(), 128);
    EXPECT_EQ(JsonSettingsStore(settingsFile).value("hasSeenToolRequirements"), QVariant(true));
}

// Pictures of every window for review, taken when VISTRIX_SCREENSHOT_DIR
// names a folder (scripts/screenshots.sh runs this under a virtual display).
TEST(Screenshots, AllWindows) {
    const QString out = qEnvironmentVariable("VISTRIX_SCREENSHOT_DIR");
    const QString image = qEnvironmentVariable("VISTRIX_SCREENSHOT_IMAGE");
    if (out.isEmpty() || image.isEmpty()) GTEST_SKIP() << "set VISTRIX_SCREENSHOT_DIR and VISTRIX_SCREENSHOT_IMAGE";
    QDir().mkpath(out);
    QStringList saved;
    // An ASSERT inside this lambda leaves only the lambda, so one failed picture is reported and
    // the rest are still taken. Only paths that were really written are listed at the end.
    auto save = [&](QPixmap picture, const QString& name) {
        ASSERT_FALSE(picture.isNull()) << name.toStdString();
        const QString path = out + "/" + name + ".png";
        ASSERT_TRUE(picture.save(path)) << path.toStdString();
        saved << path;
    };
    // Runs the event loop for a fixed 400 ms, so that layout, repaints and short animations are
    // done before a picture is taken.
    auto settle = [] {
        const qint64 until = QDateTime::currentMSecsSinceEpoch() + 400;
        waitFor([until] { return QDateTime::currentMSecsSinceEpoch() > until; });
    };

    ShellFixture f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    window->move(0, 0);
    ASSERT_TRUE(activate(window));
    Workspace* workspace = window->currentPage()->workspace();
    workspace->loadSource(image);
    // Loading and encoding both go on while the event loop runs, each with its own time limit, and
    // encoding needs the source in place. The second wait tests isRunning straight away, so the
    // run must already be marked as started when startGenerateAll() returns.
    ASSERT_TRUE(waitFor([&] { return workspace->state().sourceImage.has_value(); }, 30000));
    workspace->startGenerateAll();
    ASSERT_TRUE(waitFor([&] { return !workspace->state().isRunning; }, 180000));
    settle();
    save(window->grab(), "main-window");
    // The common screen sizes, and the dark appearance.
    for (QSize size : {QSize(1400, 900), QSize(1920, 1080)}) {
        window->resize(size);
        settle();
        save(window->grab(), QStringLiteral("main-window-%1x%2").arg(size.width()).arg(size.height()));
    }
    f.shell->settings().setAppearance(AppAppearance::dark);
    settle();
    save(window->grab(), "main-window-dark");
    f.shell->settings().setAppearance(AppAppearance::automatic);
    window->resize(1400, 860);
    settle();

    // Each menu open over the window.
    for (QAction* top : window->menuBar()->actions()) {
        QMenu* menu = top->menu();
        if (!menu) continue;
        window->menuBar()->setActiveAction(top);
        ASSERT_TRUE(waitFor([menu] { return menu->isVisible(); })) << top->text().toStdString();
        settle();
        // Grabbing the window leaves out the open menu, which is a separate top-level popup. The
        // menu is grabbed on its own and painted in where it stands on screen. The painter has to
        // end before the picture is passed on.
        QPixmap picture = window->grab();
        QPainter painter(&picture);
        painter.drawPixmap(window->mapFromGlobal(menu->mapToGlobal(QPoint(0, 0))), menu->grab());
        painter.end();
        save(picture, "main-window-menu-" + top->text().remove('&').toLower());
        menu->hide();
        settle();
    }

    window->consoleWindow().showConsolePanel();
    settle();
    save(window->consoleWindow().panel()->grab(), "command-console");

    WorkspacePage* page = window->currentPage();
    page->toggleOriginalSpecs();
    settle();
    ASSERT_TRUE(shown(page->originalFileSpecsWindow()->panel()));
    save(page->originalFileSpecsWindow()->panel()->grab(), "original-file-specs");

    // Takes the first panel that has a result. If none has one, the wait below runs out after 30
    // seconds and records a failure, and the remaining pictures are still taken.
    for (const auto& panel : workspace->state().panels) {
        if (!panel.result) continue;
        workspace->showExifToolMetadata(*panel.result);
        break;
    }
    if (waitFor([&] { return !page->exifToolWindow()->panels().isEmpty(); }, 30000)) {
        settle();
        save(page->exifToolWindow()->panels().last()->grab(), "exiftool-info");
    } else {
        ADD_FAILURE() << "no encoded result to inspect";
    }

    window->requiredToolsWindow().showRequiredToolsWindow();
    // Each row probes for its tool on its own, so the picture waits until the view exists and
    // every row is finished. The outcome is ignored: after 60 seconds the window is taken as it
    // stands.
    waitFor([&] {
        RequiredToolsView* view = window->requiredToolsWindow().view();
        if (!view) return false;
        for (RequiredToolRow* row : view->rows())
            if (!row->probeFinished()) return false;
        return true;
    }, 60000);
    settle();
    save(window->requiredToolsWindow().panel()->grab(), "required-tools");

    window->helpWindow().showHelpWindow();
    settle();
    save(window->helpWindow().window()->grab(), "help");

    AboutWindowController::shared().showAboutWindow();
    settle();
    save(AboutWindowController::shared().window()->grab(), "about");
    // Hidden by hand because it belongs to the shared controller and not to this test's shell.
    AboutWindowController::shared().window()->hide();

    f.shell->settings().setAutoRegenerate(true);
    f.shell->settings().setAutoRegenerateDelay(3);
    f.shell->showSettingsWindow();
    settle();
    save(f.shell->settingsWindow().window()->grab(), "settings");
    // The same windows in dark appearance, and in light again after it.
    f.shell->settings().setAppearance(AppAppearance::dark);
    settle();
    save(f.shell->settingsWindow().window()->grab(), "settings-dark");
    save(window->requiredToolsWindow().panel()->grab(), "required-tools-dark");
    // Light is set explicitly here, not left to automatic, so the picture shows whether an open
    // window fully leaves the dark look.
    f.shell->settings().setAppearance(AppAppearance::light);
    settle();
    save(f.shell->settingsWindow().window()->grab(), "settings-light-after-dark");
    f.shell->settings().setAppearance(AppAppearance::automatic);
    f.shell->settings().setAutoRegenerate(false);
    for (const QString& path : saved) std::printf("screenshot: %s\n", qPrintable(path));
}

#include "shell_test.moc"
