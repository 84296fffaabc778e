// The main window: its tabs, each a comparison workspace page, the toolbar
// and the window-level commands.
#pragma once

#include "Workspace.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTabWidget;
class QToolButton;
class QWidget;

namespace vistrix {

class CodecPanelView;
class ComparisonCanvas;

struct WorkspaceTab {
    QUuid id;
    QString title;
    RateControlMode rateControlMode = RateControlMode::manual;
    bool operator==(const WorkspaceTab&) const = default;
};

// The tab bar's text: titles longer than 28 characters keep their first 16
// and last 9 characters around "...".
QString tabLabel(const QString& title);
// The index of the tab selected after closing tab `index` of `count`.
int tabIndexAfterClosing(int index, int count);

// Hooks for the auxiliary windows the shell provides.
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
    // The window became key while this page is active.
    void windowBecameKey();
    void chooseSourceImage();
    void exportPanel(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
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
    QWidget* badge_ = nullptr;
    QLabel* badgeName_ = nullptr;
    QLabel* badgeSummary_ = nullptr;
    QToolButton* specsButton_ = nullptr;
    QPointer<QDialog> specsPanel_;  // the Original File Specs panel while shown
    int specsGeneration_ = -1;
    void toggleOriginalSpecs();
    void fillOriginalSpecs();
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
    explicit MainWindow(std::function<WorkspaceSettings()> settings, WindowHooks hooks = {},
                        QWidget* parent = nullptr);

    const std::vector<WorkspaceTab>& tabs() const { return tabs_; }
    QUuid selectedTabID() const { return selectedTabID_; }
    WorkspacePage* page(int index) const;
    WorkspacePage* currentPage() const;

    void addTab(RateControlMode mode);
    void closeSelectedTab();
    void registerGlobalCommands();
    // Selects the tab at `index` as a click on its label does.
    void selectTab(int index);

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateTabTitles();
    std::function<WorkspaceSettings()> settings_;
    WindowHooks hooks_;
    QTabWidget* tabWidget_ = nullptr;
    QAction* closeTabAction_ = nullptr;
    std::vector<WorkspaceTab> tabs_;
    QUuid selectedTabID_;
};

}  // namespace vistrix
