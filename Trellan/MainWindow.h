// The main window: its tabs, each a comparison workspace page, the toolbar
// and the window-level commands.
#pragma once

#include "Workspace.h"

#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QSlider;
class QStackedWidget;
class QTabWidget;
class QToolButton;
class QWidget;

namespace vistrix {

class AppHelpWindowController;
class AppSettings;
class CodecPanelView;
class CommandConsoleWindowController;
class ComparisonCanvas;
class ExifToolInfoWindowController;
class KeyboardShortcutMonitor;
class OriginalFileSpecsWindowController;
class RequiredToolsWindowController;

struct WorkspaceTab {
    QUuid id;
    QString title;
    RateControlMode rateControlMode = RateControlMode::manual;
    bool operator==(const WorkspaceTab&) const = default;
};

// The tab bar's text: titles longer than 28 characters keep their first 16
// and last 9 characters around "...".
QString tabLabel(const QString& title);
// The width of each panel column on a page `pageWidth` wide: 30% of it, from
// 330 to 600 points, so that wide windows show the panels' results beside
// their controls.
int panelColumnWidth(int pageWidth);
// The index of the tab selected after closing tab `index` of `count`.
int tabIndexAfterClosing(int index, int count);
// Where a file dialog starts: the folder used last while it exists, else the
// user's Pictures folder, else the home folder.
QString fileDialogFolder(const QString& lastUsed);
// A window's content rectangle moved and shrunk so that, with its frame, it
// lies within `available` (a screen's area without panels).
QRect fittedWindowGeometry(const QRect& geometry, const QMargins& frame, const QRect& available);
// A page's smallest size: with the menus, tabs and toolbar it leaves room on
// a 1366 × 768 screen for a title bar and a desktop panel.
inline constexpr QSize kMinimumPageSize{960, 540};

// Replacements for the window's own auxiliary windows (an unset hook uses
// the window's own controller).
struct WindowHooks {
    std::function<void()> toggleCommandConsole;
    std::function<void()> showRequiredTools;
    std::function<void()> showHelp;
};

// One tab's page: header bar, panel columns, canvas area and status bar.
class WorkspacePage final : public QWidget {
    Q_OBJECT
public:
    WorkspacePage(std::function<WorkspaceSettings()> settings, RateControlMode mode,
                  std::function<void()> reactivateGlobalCommands, QWidget* parent = nullptr,
                  WorkspaceEngine engine = {});
    ~WorkspacePage() override;
    Workspace* workspace() const { return workspace_; }
    ComparisonCanvas* canvas() const { return canvas_; }
    CodecPanelView* panelView(int index) const { return panelViews_[size_t(index)]; }
    KeyboardShortcutMonitor* keyboardMonitor() const { return monitor_; }
    OriginalFileSpecsWindowController* originalFileSpecsWindow() const { return specsWindow_; }
    ExifToolInfoWindowController* exifToolWindow() const { return exifToolWindow_; }
    // The window became key while this page is active.
    void windowBecameKey();
    // File > Open… and the Open button: asks for an image, starting in the
    // folder used last, and loads it.
    void chooseSourceImage();
    void exportPanel(int index);
    // The dialogs, replaceable (tests): the image to open, given the folder
    // to start in, and the export destination, given the proposed path; an
    // empty answer cancels.
    std::function<QString(QWidget* parent, const QString& folder)> chooseImageFile;
    std::function<QString(QWidget* parent, const QString& proposed)> chooseExportFile;
    // The folder of the last file opened or exported, shared by the window's
    // tabs (the page keeps its own when unset).
    std::function<QString()> lastFolder;
    std::function<void(const QString&)> rememberFolder;
    QString dialogFolder() const;
    // The specs button: shows or hides the Original File Specs panel.
    void toggleOriginalSpecs();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void rememberFolderOf(const QString& file);
    QString ownLastFolder_;
    std::array<QWidget*, 2> columns_{};
    Workspace* workspace_;
    std::function<void()> reactivateGlobalCommands_;
    std::array<CodecPanelView*, 4> panelViews_{};
    ComparisonCanvas* canvas_ = nullptr;
    QToolButton* manualButton_ = nullptr;
    QToolButton* targetButton_ = nullptr;
    QWidget* targetRow_ = nullptr;
    QSlider* targetSlider_ = nullptr;
    QLabel* targetValue_ = nullptr;
    QPushButton* generateButton_ = nullptr;
    QShortcut* stopKey_ = nullptr;  // Escape while a generate runs
    QWidget* badge_ = nullptr;
    QLabel* badgeName_ = nullptr;
    QLabel* badgeSummary_ = nullptr;
    QToolButton* specsButton_ = nullptr;
    KeyboardShortcutMonitor* monitor_ = nullptr;
    OriginalFileSpecsWindowController* specsWindow_ = nullptr;
    ExifToolInfoWindowController* exifToolWindow_ = nullptr;
    int specsGeneration_ = -1;
    QStackedWidget* canvasStack_ = nullptr;
    QWidget* canvasArea_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* percentButton_ = nullptr;
    bool showingAlert_ = false;
};

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    // A window whose workspaces read `settings`; on its first showing it opens
    // the Required Tools window once per user.
    explicit MainWindow(AppSettings& settings, WindowHooks hooks = {}, QWidget* parent = nullptr);
    explicit MainWindow(std::function<WorkspaceSettings()> settings, WindowHooks hooks = {},
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    const std::vector<WorkspaceTab>& tabs() const { return tabs_; }
    QUuid selectedTabID() const { return selectedTabID_; }
    WorkspacePage* page(int index) const;
    WorkspacePage* currentPage() const;

    void addTab(RateControlMode mode);
    void closeSelectedTab();
    void registerGlobalCommands();
    // Selects the tab at `index` as a click on its label does.
    void selectTab(int index);

    // The window's auxiliary windows, each made on first use.
    CommandConsoleWindowController& consoleWindow();
    RequiredToolsWindowController& requiredToolsWindow();
    AppHelpWindowController& helpWindow();
    void toggleCommandConsole();
    void showRequiredTools();
    void showHelp();

    // Gives the window the frame stored when a window last closed; false
    // when none is stored (or the window reads no settings).
    bool restoreSavedGeometry();
    // Shrinks and moves the window so that it lies within its screen's
    // available area (done when it is first shown).
    void fitIntoScreen();

protected:
    void showEvent(QShowEvent* event) override;
    // Stores the window's frame for the next launch.
    void closeEvent(QCloseEvent* event) override;

private:
    void updateTabTitles();
    // "<image> — Vistrix: Trellan Tool" for the selected tab's image.
    void updateWindowTitle();
    bool fittedOnce_ = false;
    QString lastFolder_;
    std::function<WorkspaceSettings()> settings_;
    AppSettings* appSettings_ = nullptr;
    WindowHooks hooks_;
    CommandConsoleWindowController* consoleWindow_ = nullptr;
    RequiredToolsWindowController* requiredToolsWindow_ = nullptr;
    AppHelpWindowController* helpWindow_ = nullptr;
    QTabWidget* tabWidget_ = nullptr;
    QAction* closeTabAction_ = nullptr;
    std::vector<WorkspaceTab> tabs_;
    QUuid selectedTabID_;
};

}  // namespace vistrix
