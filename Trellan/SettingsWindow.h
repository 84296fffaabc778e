// The Settings window: edits the application's one settings object. Every
// control writes straight into it, so each edit is stored and reaches the
// open workspaces at once; there is no OK or Apply step.
#pragma once

#include "AppSettings.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace vistrix {

// The delay slider's write rule: rounded to whole seconds (halves away from
// zero), then at most 10 and at least 1.
double delayFromSlider(double sliderValue);
// The value label: the rounded delay, a space and "s"; a delay that is not a
// finite number or is too large to round shows as "-- s".
QString delayLabelText(double delay);
// The list without every entry equal to `path`, the others in order.
QStringList removingDirectory(const QStringList& list, const QString& path);
// The list with `path` appended, or nothing when the list already holds it.
std::optional<QStringList> addingDirectory(const QStringList& list, const QString& path);

class SettingsView final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppSettings& settings, QWidget* parent = nullptr);

    // Asks the user for a folder; the standard chooser unless replaced.
    std::function<std::optional<QString>(QWidget* parent)> chooseDirectory;

    void addCustomToolDirectory();
    void removeCustomToolDirectory(const QString& path);

    // The controls, for tests and screenshots.
    QAbstractButton* appearanceButton(AppAppearance appearance) const;
    QCheckBox* autoRegenerateToggle() const { return autoRegenerate_; }
    QWidget* delayRow() const { return delayRow_; }
    QSlider* delaySlider() const { return delaySlider_; }
    QLabel* delayLabel() const { return delayLabel_; }
    QAbstractButton* parallelButton() const { return parallel_; }
    QAbstractButton* serialButton() const { return serial_; }
    QPushButton* addDirectoryButton() const { return addDirectory_; }
    // The paths of the directory rows, in order.
    QStringList directoryRows() const;
    // Moves the slider as a user would (`value` in seconds).
    void moveDelaySlider(double value);

private:
    void refresh();
    void rebuildDirectoryRows();

    AppSettings& settings_;
    QAbstractButton* appearanceButtons_[3] = {};
    QCheckBox* autoRegenerate_ = nullptr;
    QWidget* delayRow_ = nullptr;
    QSlider* delaySlider_ = nullptr;
    QLabel* delayLabel_ = nullptr;
    QAbstractButton* parallel_ = nullptr;
    QAbstractButton* serial_ = nullptr;
    QWidget* directoryList_ = nullptr;
    QVBoxLayout* directoryLayout_ = nullptr;
    QPushButton* addDirectory_ = nullptr;
    QStringList shownDirectories_;
};

// The one Settings window of the application: created on first show, then
// reused; closing only hides it.
class SettingsWindowController final : public QObject {
    Q_OBJECT
public:
    explicit SettingsWindowController(AppSettings& settings, QObject* parent = nullptr);
    ~SettingsWindowController() override;
    void showSettingsWindow();
    QWidget* window() const { return window_; }
    SettingsView* view() const { return view_; }

private:
    AppSettings& settings_;
    QPointer<QWidget> window_;
    QPointer<SettingsView> view_;
};

}  // namespace vistrix
