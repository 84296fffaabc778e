// The top of the application: the objects that live as long as it does (the
// settings, the update check, the Settings window), its main windows with
// their menus, and the clean-up of temporary folders at launch and at quit.
#pragma once

#include "TemporaryDirectories.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMainWindow;
class QMenuBar;

namespace vistrix {

class AppSettings;
class MainWindow;
class SettingsWindowController;
class SoftwareUpdater;
class UpdateChannel;

// Folders under the temporary root older than this are purged at launch.
inline constexpr double kStaleTemporaryFolderAge = 86400;

class AppShell final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Where work folders live; the shared manager when null.
        TemporaryDirectoryManager* temporaryDirectories = nullptr;
        // Makes the settings object (the user's standard store when unset).
        std::function<std::unique_ptr<AppSettings>()> makeSettings;
        // Makes the update channel (the unconfigured channel when unset).
        std::function<std::unique_ptr<UpdateChannel>()> makeUpdateChannel;
    };

    // Purges stale temporary folders at once; the settings and the update
    // check are made on first use.
    AppShell();
    explicit AppShell(Options options);
    ~AppShell() override;

    AppSettings& settings();
    SoftwareUpdater& softwareUpdater();
    TemporaryDirectoryManager& temporaryDirectories() const { return *temporaryDirectories_; }

    // Opens a further main window, with the menus, sharing the settings.
    MainWindow* openMainWindow();
    const std::vector<QPointer<MainWindow>>& mainWindows() const { return windows_; }

    void showSettingsWindow();
    SettingsWindowController& settingsWindow();
    void showAboutWindow();
    void checkForUpdates();

    // Deletes every temporary folder tracked in this run (at quit).
    void applicationWillTerminate();

    // Builds the menus of `window` on its menu bar.
    void installAppCommands(QMainWindow& window);

private:
    Options options_;
    TemporaryDirectoryManager* temporaryDirectories_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<SoftwareUpdater> softwareUpdater_;
    std::unique_ptr<SettingsWindowController> settingsWindow_;
    std::vector<QPointer<MainWindow>> windows_;
};

}  // namespace vistrix
