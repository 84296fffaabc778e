// A shell of the app for a test: its own settings file (Required Tools
// already seen) and its own temporary root, both in a folder of the test's.
// Leaving puts back what a test may have changed for the whole process: the
// appearance, the pointer state of the key registry, visible windows.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

#include "AppSettings.h"
#include "AppShell.h"
#include "KeyboardCommands.h"
#include "TemporaryDirectories.h"

namespace shelltest {

struct IsolatedShell {
    IsolatedShell() {
        store = std::make_unique<vistrix::JsonSettingsStore>(dir.filePath("settings.json"));
        store->setValue("hasSeenToolRequirements", true);
        manager = std::make_unique<vistrix::TemporaryDirectoryManager>(dir.filePath("tmp"));
        vistrix::AppShell::Options options;
        options.temporaryDirectories = manager.get();
        options.makeSettings = [this] { return std::make_unique<vistrix::AppSettings>(*store); };
        shell = std::make_unique<vistrix::AppShell>(options);
    }
    ~IsolatedShell() {
        shell->settings().setAppearance(vistrix::AppAppearance::automatic);
        shell.reset();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->hide();
        vistrix::KeyboardCommandRegistry::shared().isPointerOverComparison = false;
        vistrix::KeyboardCommandRegistry::shared().lastPointerLocation.reset();
    }
    QTemporaryDir dir;
    std::unique_ptr<vistrix::JsonSettingsStore> store;
    std::unique_ptr<vistrix::TemporaryDirectoryManager> manager;
    std::unique_ptr<vistrix::AppShell> shell;
};

}  // namespace shelltest
