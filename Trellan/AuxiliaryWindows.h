// The small floating windows of the shell: Original File Specs, ExifTool
// info, Required Tools and Help. Each controller owns its window, creates it
// on first use, reuses it when shown again and closes it when released. A
// controller made with an owner widget is that widget's child (it goes with
// it), and its windows float above the owner's window.
#pragma once

#include "SourcePreparation.h"
#include "ToolRequirements.h"

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace vistrix {

// ---------------------------------------------------------------- Original File Specs

// The panel's content: heading, file name and the fact lines of specLines().
class OriginalFileSpecsPanel final : public QWidget {
    Q_OBJECT
public:
    OriginalFileSpecsPanel(const QString& sourceURL, int64_t fileSize, const SourceImageMetadata& metadata,
                           QWidget* parent = nullptr);
    QString fileName() const;
    QStringList lines() const;

private:
    QLabel* name_;
    QList<QLabel*> lines_;
};

// One per workspace page: the specs button calls toggle(); after a new source
// has loaded, call refreshIfVisible() with its facts.
class OriginalFileSpecsWindowController final : public QObject {
    Q_OBJECT
public:
    explicit OriginalFileSpecsWindowController(QWidget* owner = nullptr);
    ~OriginalFileSpecsWindowController() override;

    void toggle(const QString& sourceURL, int64_t fileSize, const SourceImageMetadata& metadata);
    void showOriginalFileSpecs(const QString& sourceURL, int64_t fileSize, const SourceImageMetadata& metadata);
    // Replaces the content of a panel that is on screen; does nothing otherwise.
    void refreshIfVisible(const QString& sourceURL, int64_t fileSize, const SourceImageMetadata& metadata);
    QWidget* panel() const { return panel_; }
    bool isPanelVisible() const;

private:
    QPointer<QWidget> owner_;
    QPointer<QWidget> panel_;
};

// ---------------------------------------------------------------- ExifTool info

class ExifToolInfoPanel final : public QWidget {
    Q_OBJECT
public:
    ExifToolInfoPanel(const QString& filename, const QString& metadata, QWidget* parent = nullptr);
    QString filename() const;
    QString shownText() const;

private:
    QLabel* filename_;
    QLabel* metadata_;
};

// One per workspace page; assign showPanel to Workspace::exifToolPanel. Every
// request opens a further panel; a panel the user closes is freed, and the
// panels still open are closed when the controller is released.
class ExifToolInfoWindowController final : public QObject {
    Q_OBJECT
public:
    explicit ExifToolInfoWindowController(QWidget* owner = nullptr);
    ~ExifToolInfoWindowController() override;

    void showPanel(const QString& title, const QString& filename, const QString& metadata);
    // The panels still open, in opening order.
    QList<QWidget*> panels() const;

private:
    QPointer<QWidget> owner_;
    QList<QPointer<QWidget>> panels_;
};

// ---------------------------------------------------------------- Required Tools

// The card's status text: "Included with app" or "Installed" (plus the one
// version all probed executables agree on), "Missing a, b" or "Not installed".
QString toolStatusText(ToolInstallStatus status, bool includedWithApp, const std::vector<InstalledToolInfo>& tools,
                       const QStringList& missing);
QString toolStatusText(const ToolRequirement& requirement, const std::vector<InstalledToolInfo>& tools);
// The version shared by every probed executable that reports one, if exactly one.
std::optional<QString> singleVersion(const std::vector<InstalledToolInfo>& tools);
// Puts the text on the clipboard (plain text).
void copyToClipboard(const QString& text);

// One card of the list. Its probe runs off the main thread once it is shown.
class RequiredToolRow final : public QWidget {
    Q_OBJECT
public:
    explicit RequiredToolRow(const ToolRequirement& requirement, QWidget* parent = nullptr);
    ~RequiredToolRow() override;
    const ToolRequirement& requirement() const { return requirement_; }
    const std::vector<InstalledToolInfo>& tools() const { return tools_; }
    QString statusText() const;
    bool probeFinished() const { return probeFinished_; }
    // Starts the version probe (done by the window when it builds the card).
    void startProbe();

signals:
    void probeDone();

private:
    void rebuild();
    ToolRequirement requirement_;
    std::vector<InstalledToolInfo> tools_;
    bool probeFinished_ = false;
    QFutureWatcher<std::vector<InstalledToolInfo>>* watcher_ = nullptr;
    QVBoxLayout* layout_;
};

// The window's content; "Re-check" empties the tool cache and rebuilds every card.
class RequiredToolsView final : public QWidget {
    Q_OBJECT
public:
    explicit RequiredToolsView(QWidget* parent = nullptr);
    int recheckToken() const { return recheckToken_; }
    void recheck();
    QList<RequiredToolRow*> rows() const;

private:
    void buildRows();
    int recheckToken_ = 0;
    QWidget* rowsHost_ = nullptr;
};

// One per main window: the toolbar button, the menu command and the first
// launch call showRequiredToolsWindow().
class RequiredToolsWindowController final : public QObject {
    Q_OBJECT
public:
    explicit RequiredToolsWindowController(QWidget* owner = nullptr);
    ~RequiredToolsWindowController() override;
    void showRequiredToolsWindow();
    QWidget* panel() const { return panel_; }
    RequiredToolsView* view() const;

private:
    QPointer<QWidget> owner_;
    QPointer<QWidget> panel_;
};

// ---------------------------------------------------------------- Help

struct HelpItem {
    QString key;   // empty for a paragraph
    QString text;  // the paragraph, or the key's description
};
// The Required Tools window's platform words: the command that installs a
// package (followed by the package names), the introduction, and the caption
// of the all-in-one command.
struct RequiredToolsTexts {
    QString installCommand;
    QString intro;
    QString installAllCaption;
};
const RequiredToolsTexts& requiredToolsTexts();

struct HelpSection {
    QString title;
    QString symbol;
    std::vector<HelpItem> items;
};
const std::vector<HelpSection>& helpSections();

class AppHelpView final : public QWidget {
    Q_OBJECT
public:
    explicit AppHelpView(QWidget* parent = nullptr);
};

// One per main window: the "Vistrix Help" command calls showHelpWindow().
class AppHelpWindowController final : public QObject {
    Q_OBJECT
public:
    explicit AppHelpWindowController(QWidget* owner = nullptr);
    ~AppHelpWindowController() override;
    void showHelpWindow();
    QWidget* window() const { return window_; }

private:
    QPointer<QWidget> owner_;
    QPointer<QWidget> window_;
};

}  // namespace vistrix
