/*
 * Keeps the application's long-lived objects and puts together its main windows and their menus.
 * Settings, updater and settings window are built on first request and then kept, and one settings
 * object is lent to all the windows. openMainWindow creates a window, passes it to
 * installAppCommands and tracks it through a QPointer, since windows delete themselves on close.
 * Menu items take two routes: some call back into the shell, others fetch a closure from
 * KeyboardCommandRegistry when triggered. Folder clean-up at quit is a separate call that the
 * destructor does not make.
 */
#include "AppShell.h"

#include "AboutWindow.h"
#include "AppSettings.h"
#include "AuxiliaryWindowsStyle.h"
#include "KeyboardCommands.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "SoftwareUpdater.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace vistrix {

AppShell::AppShell() : AppShell(Options{}) {}

// options_ has to be initialised before temporaryDirectories_, whose initialiser reads it; the
// order of declaration in the class ensures that. The manager is a plain pointer and not owned, so
// one passed in must outlive the shell.
AppShell::AppShell(Options options)
    : options_(std::move(options)),
      temporaryDirectories_(options_.temporaryDirectories ? options_.temporaryDirectories
                                                          : &TemporaryDirectoryManager::shared()) {
    // The platform's style with legible check boxes and selected segments
    // in both appearances, before any window or palette exists.
    ui::installApplicationStyle();
    // Work folders of earlier runs older than a day go before any window
    // exists; those of this run go at quit.
    temporaryDirectories_->purgeStaleDirectories(kStaleTemporaryFolderAge);
}

AppShell::~AppShell() {
    // A QPointer does not own its window, so windows still open are deleted by hand, while the
    // settings object they were built on still exists. Windows already closed read as null and are
    // skipped.
    for (const auto& w : windows_)
        if (w) delete w.data();
    settingsWindow_.reset();
}

AppSettings& AppShell::settings() {
    // A supplied factory must return an object, because the result is dereferenced without a
    // check. Later calls return the same object, so references lent to windows stay valid as long
    // as the shell.
    if (!settings_) settings_ = options_.makeSettings ? options_.makeSettings() : std::make_unique<AppSettings>();
    return *settings_;
}

SoftwareUpdater& AppShell::softwareUpdater() {
    if (!softwareUpdater_)
        softwareUpdater_ = std::make_unique<SoftwareUpdater>(
            options_.makeUpdateChannel ? options_.makeUpdateChannel() : std::unique_ptr<UpdateChannel>());
    return *softwareUpdater_;
}

MainWindow* AppShell::openMainWindow() {
    auto* window = new MainWindow(settings());
    window->setAttribute(Qt::WA_DeleteOnClose);
    installAppCommands(*window);
    // Windows closed since the last call now read as null. Dropping them here keeps the list from
    // growing with repeated opening, but mainWindows() can still hold nulls between calls.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](const auto& w) { return w.isNull(); }),
                   windows_.end());
    windows_.emplace_back(window);
    // The caller sizes and shows the window, as the New Window item does.
    return window;
}

SettingsWindowController& AppShell::settingsWindow() {
    if (!settingsWindow_) settingsWindow_ = std::make_unique<SettingsWindowController>(settings());
    return *settingsWindow_;
}

void AppShell::showSettingsWindow() { settingsWindow().showSettingsWindow(); }
void AppShell::showAboutWindow() { AboutWindowController::shared().showAboutWindow(); }
void AppShell::checkForUpdates() { softwareUpdater().checkForUpdates(); }

void AppShell::applicationWillTerminate() { temporaryDirectories_->removeAllTracked(); }

namespace {

// A menu item that calls a registry closure when it is set.
template <class F> QAction* registryItem(QMenu* menu, const QString& title, const QKeySequence& shortcut, F call) {
    QAction* action = menu->addAction(title);
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    // The registry is read when the item is triggered, not when the menu is built, so a closure
    // set later still takes effect. The action is its own context object, which ends the
    // connection when the action is destroyed.
    QObject::connect(action, &QAction::triggered, action, [call] { call(KeyboardCommandRegistry::shared()); });
    return action;
}

}  // namespace

void AppShell::installAppCommands(QMainWindow& window) {
    using R = KeyboardCommandRegistry;
    QMenuBar* bar = window.menuBar();
    const auto ctrl = [](int key) { return QKeySequence(Qt::CTRL | key); };

    // Application group: About, then updates and tools, then the standard
    // Settings and Quit items.
    QMenu* app = bar->addMenu(QStringLiteral("&Vistrix"));
    QAction* about = app->addAction(QStringLiteral("About Vistrix"), this, [this] { showAboutWindow(); });
    // On macOS, Qt uses the role to place the item in the application menu; elsewhere the item
    // stays in the menu it was added to.
    about->setMenuRole(QAction::AboutRole);
    app->addSeparator();
    QAction* updates = app->addAction(QStringLiteral("Check for Updates…"), this, [this] { checkForUpdates(); });
    updates->setMenuRole(QAction::ApplicationSpecificRole);
    updates->setObjectName(QStringLiteral("checkForUpdates"));
    // This call creates the updater if nothing has asked for it before. The item takes the current
    // state once and then follows the signal; with the action as receiver, the connection ends
    // with its window while the updater lives on.
    SoftwareUpdater& updater = softwareUpdater();
    updates->setEnabled(updater.canCheckForUpdates());
    connect(&updater, &SoftwareUpdater::canCheckForUpdatesChanged, updates, &QAction::setEnabled);
    registryItem(app, QStringLiteral("Required Tools…"), {}, [](R& r) { R::call(r.showRequiredTools); })
        ->setMenuRole(QAction::NoRole);
    app->addSeparator();
    QAction* preferences =
        app->addAction(QStringLiteral("Settings…"), this, [this] { showSettingsWindow(); });
    preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences->setMenuRole(QAction::PreferencesRole);
    app->addSeparator();
    QAction* quit = app->addAction(QStringLiteral("Quit Vistrix"), qApp, [] { QApplication::closeAllWindows(); QApplication::quit(); });
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);

    // New-item group.
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    // The window group's standard command: a further window sharing the
    // settings.
    QAction* newWindow = file->addAction(QStringLiteral("New Window"), this, [this] {
        MainWindow* w = openMainWindow();
        w->resize(1400, 860);
        w->show();
    });
    newWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    file->addSeparator();
    registryItem(file, QStringLiteral("New Tab"), ctrl(Qt::Key_T), [](R& r) { R::call(r.newTab); });
    registryItem(file, QStringLiteral("New Target Comparison Tab"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_T),
                 [](R& r) { R::call(r.newTargetTab); });
    file->addSeparator();
    registryItem(file, QStringLiteral("Open…"), QKeySequence::Open, [](R& r) { R::call(r.openImage); })
        ->setObjectName(QStringLiteral("openImage"));

    // View: generate and zoom.
    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    view->addSeparator();
    registryItem(view, QStringLiteral("Generate"), ctrl(Qt::Key_G), [](R& r) { R::call(r.generate); });
    view->addSeparator();
    registryItem(view, QStringLiteral("Zoom In"), ctrl(Qt::Key_Plus), [](R& r) { R::call(r.zoomIn); });
    registryItem(view, QStringLiteral("Zoom Out"), ctrl(Qt::Key_Minus), [](R& r) { R::call(r.zoomOut); });
    registryItem(view, QStringLiteral("Reset Image"), ctrl(Qt::Key_0), [](R& r) { R::call(r.resetImage); });
    registryItem(view, QStringLiteral("Actual Size"), ctrl(Qt::Key_1), [](R& r) { R::call(r.zoomActualSize); });
    const std::pair<int, int> scales[] = {{2, Qt::Key_2}, {4, Qt::Key_4}, {6, Qt::Key_6}, {8, Qt::Key_8}};
    // The entry {4, Key_4} gives the title "400%", the shortcut Ctrl+4 and a call of zoomToScale
    // with 4.0. The scale is copied into the closure because the loop variable is gone by the time
    // the item is used.
    for (auto [scale, key] : scales)
        registryItem(view, QString::number(scale * 100) + QLatin1Char('%'), ctrl(key),
                     [scale = scale](R& r) { R::call(r.zoomToScale, double(scale)); });

    // Before the window list.
    QMenu* windows = bar->addMenu(QStringLiteral("&Window"));
    registryItem(windows, QStringLiteral("Command Console"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
                 [](R& r) { R::call(r.toggleCommandConsole); });

    // Help group.
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    // F1 as well, the key for help on Linux and Windows.
    registryItem(help, QStringLiteral("Vistrix Help"), ctrl(Qt::Key_Question), [](R& r) { R::call(r.showHelp); })
        ->setShortcuts({ctrl(Qt::Key_Question), QKeySequence(Qt::Key_F1)});
    registryItem(help, QStringLiteral("Required Tools…"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R),
                 [](R& r) { R::call(r.showRequiredTools); });
}

}  // namespace vistrix
