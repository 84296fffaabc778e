/*
 * Builds the secondary windows: source file facts, ExifTool output, the tool checklist and help.
 * Panel classes lay out widgets from the data they get, while controllers create, place and bring
 * forward the window around them, tracking it by QPointer so that a destroyed window reads as
 * null. The checklist alone works in the background: a row first draws itself from the file
 * system, starts a probe, and redraws with versions and paths when the probe ends. The shared
 * executable cache must be cleared before new rows are made, or a re-check could repeat old
 * answers.
 */
#include "AuxiliaryWindows.h"

#include "AuxiliaryWindowsStyle.h"
#include "CompressionModel.h"
#include "ProcessInfrastructure.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

namespace vistrix {

using namespace ui;

namespace {

// Closes the window from a task of the main thread (used when a controller
// goes away while its window is open).
void closeLater(const QPointer<QWidget>& window) {
    if (!window) return;
    // The window is the timer's context, so nothing runs if it is destroyed first. The closure
    // keeps its own QPointer copy because the controller's member no longer exists when the timer
    // fires.
    QTimer::singleShot(0, window.data(), [window] {
        if (!window) return;
        window->close();
        window->deleteLater();
    });
}

// The layout is installed on the host, which owns it, so callers need not delete it. The padding
// applies to all four sides; the spacing lies between the items.
QVBoxLayout* paddedColumn(QWidget* host, int padding, int spacing) {
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    return layout;
}

// A scroll area whose viewport lets its parent's drawing show through.
QScrollArea* transparentScrollArea(QWidget* content) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so word-wrapped labels wrap again on a resize
    // instead of forcing a horizontal scroll bar.
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget switched it on
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return scroll;
}

}  // namespace

// ---------------------------------------------------------------- Original File Specs

OriginalFileSpecsPanel::OriginalFileSpecsPanel(const QString& sourceURL, int64_t fileSize,
                                               const SourceImageMetadata& metadata, QWidget* parent)
    : QWidget(parent) {
    // Matches the fixed window width that showOriginalFileSpecs sets, so the card fills the window
    // from side to side.
    setFixedWidth(360);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new RoundedBox(QPalette::AlternateBase, 8, 0.16);
    outer->addWidget(card);
    QVBoxLayout* layout = paddedColumn(card, 12, 12);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(iconLabel(QStringLiteral("doc.richtext"), QStringLiteral("Original"),
                                 textFont(TextStyle::callout, QFont::DemiBold)));
    heading->addStretch(1);
    layout->addLayout(heading);

    // The label gets just the last path component: "/pictures/cat.png" shows as "cat.png". The
    // label may shorten this in the middle, which is why fileName() asks for the full text.
    name_ = new MiddleElidedLabel(QFileInfo(sourceURL).fileName(), textFont(TextStyle::caption, QFont::Medium));
    name_->setObjectName(QStringLiteral("fileName"));
    layout->addWidget(name_);

    auto* facts = new RoundedBox(QPalette::Window, 8, 0, 0.72);
    QVBoxLayout* factLayout = paddedColumn(facts, 12, 6);
    // One label is made for each line that specLines returns, so the number of lines decides the
    // panel's height hint. The labels are also kept in lines_, from which lines() reads the texts
    // back in the same order.
    for (const QString& line : specLines(fileSize, metadata)) {
        QLabel* l = label(line, TextStyle::callout, QFont::Medium);
        l->setWordWrap(true);
        lines_ << l;
        factLayout->addWidget(l);
    }
    layout->addWidget(facts);
}

// The cast is valid because the constructor stores a MiddleElidedLabel in name_. Changing the type
// of label there means changing this too.
QString OriginalFileSpecsPanel::fileName() const { return static_cast<MiddleElidedLabel*>(name_)->fullText(); }

QStringList OriginalFileSpecsPanel::lines() const {
    QStringList list;
    for (const QLabel* l : lines_) list << l->text();
    return list;
}

OriginalFileSpecsWindowController::OriginalFileSpecsWindowController(QWidget* owner) : QObject(owner), owner_(owner) {}

OriginalFileSpecsWindowController::~OriginalFileSpecsWindowController() { closeLater(panel_); }

// A panel that exists but is hidden counts as not visible. toggle then shows it again, and
// refreshIfVisible leaves it alone.
bool OriginalFileSpecsWindowController::isPanelVisible() const { return panel_ && panel_->isVisible(); }

void OriginalFileSpecsWindowController::toggle(const QString& sourceURL, int64_t fileSize,
                                               const SourceImageMetadata& metadata) {
    if (isPanelVisible()) {
        panel_->close();
        panel_->deleteLater();
        // deleteLater destroys the panel only once control is back in the event loop, so the
        // pointer is cleared now. Otherwise a call made before then would put new content into a
        // window about to vanish.
        panel_ = nullptr;
        return;
    }
    showOriginalFileSpecs(sourceURL, fileSize, metadata);
}

void OriginalFileSpecsWindowController::showOriginalFileSpecs(const QString& sourceURL, int64_t fileSize,
                                                              const SourceImageMetadata& metadata) {
    // The content is made before the window is chosen, because both branches need its size hint to
    // settle the height.
    auto* content = new OriginalFileSpecsPanel(sourceURL, fileSize, metadata);
    if (panel_) {
        setContent(panel_, content, Qt::AlignCenter);
        panel_->setWindowTitle(QStringLiteral("Original File Specs"));
        // Grows only when a longer list would not fit; otherwise stays put.
        const int needed = content->sizeHint().height();
        // For a panel 310 high, content needing 280 changes nothing and content needing 350 makes
        // it 350. It then stays at 350 for shorter lists, so the window does not jump between
        // files.
        if (needed > panel_->height()) panel_->setFixedHeight(needed);
        bringToFront(panel_);
        return;
    }
    QWidget* panel = makeToolWindow(owner_, QStringLiteral("Original File Specs"));
    setContent(panel, content, Qt::AlignCenter);
    // Not resizable: 360 × 310, taller only when the facts need it.
    panel->setFixedSize(360, std::max(310, content->sizeHint().height()));
    // Placed after the size is fixed, since centring depends on the final size. A panel that is
    // reused skips this step and keeps the place the user gave it.
    centreOnScreen(panel, owner_);
    bringToFront(panel);
    panel_ = panel;
}

void OriginalFileSpecsWindowController::refreshIfVisible(const QString& sourceURL, int64_t fileSize,
                                                         const SourceImageMetadata& metadata) {
    // This never opens a panel. It takes the reuse branch of showOriginalFileSpecs, so a refresh
    // also brings the panel to the front.
    if (isPanelVisible()) showOriginalFileSpecs(sourceURL, fileSize, metadata);
}

// ---------------------------------------------------------------- ExifTool info

ExifToolInfoPanel::ExifToolInfoPanel(const QString& filename, const QString& metadata, QWidget* parent)
    : QWidget(parent) {
    setMinimumSize(560, 420);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    QVBoxLayout* layout = paddedColumn(this, 12, 12);
    layout->addWidget(iconLabel(QStringLiteral("info.circle"), QStringLiteral("ExifTool"), textFont(TextStyle::headline)));
    filename_ = new MiddleElidedLabel(filename, textFont(TextStyle::caption, QFont::Medium));
    filename_->setObjectName(QStringLiteral("fileName"));
    layout->addWidget(filename_);

    auto* box = new RoundedBox(QPalette::Base, 6);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* textHost = new QWidget;
    QVBoxLayout* textLayout = paddedColumn(textHost, 10, 0);
    // Empty output is replaced by a sentence, so shownText() returns that sentence and not an
    // empty string. Callers cannot use it to test for missing metadata.
    metadata_ = label(metadata.isEmpty() ? QStringLiteral("No ExifTool metadata returned.") : metadata,
                      TextStyle::caption, QFont::Normal, true, true);
    metadata_->setObjectName(QStringLiteral("metadata"));
    metadata_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    textLayout->addWidget(metadata_);
    // The stretch takes the spare height below, which keeps short metadata at the top of the box.
    textLayout->addStretch(1);
    boxLayout->addWidget(transparentScrollArea(textHost));
    layout->addWidget(box, 1);
}

QString ExifToolInfoPanel::filename() const { return static_cast<MiddleElidedLabel*>(filename_)->fullText(); }
QString ExifToolInfoPanel::shownText() const { return metadata_->text(); }

ExifToolInfoWindowController::ExifToolInfoWindowController(QWidget* owner) : QObject(owner), owner_(owner) {}

ExifToolInfoWindowController::~ExifToolInfoWindowController() {
    // The loop schedules the closing and does not close at once, so the list is not changed while
    // it is being walked. Null entries are ignored by closeLater.
    for (const QPointer<QWidget>& panel : std::as_const(panels_)) closeLater(panel);
}

void ExifToolInfoWindowController::showPanel(const QString& title, const QString& filename, const QString& metadata) {
    // Forget panels the user has closed (they free themselves).
    panels_.removeIf([](const QPointer<QWidget>& p) { return p.isNull(); });
    // Each call opens a window of its own, so the metadata of several files can be compared side
    // by side. The other controllers here keep a single window and reuse it.
    QWidget* panel = makeToolWindow(owner_, title);
    // Closing destroys the window, which turns its entry in panels_ to null. The clean-up at the
    // start of the next call depends on that.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setMinimumSize(480, 320);
    setContent(panel, new ExifToolInfoPanel(filename, metadata));
    panel->resize(620, 520);
    centreOnScreen(panel, owner_);
    bringToFront(panel);
    panels_ << panel;
}

QList<QWidget*> ExifToolInfoWindowController::panels() const {
    QList<QWidget*> list;
    for (const QPointer<QWidget>& p : panels_) {
        // Entries of closed windows remain in panels_ until the next showPanel call, so they are
        // filtered out here as well.
        if (p) list << p.data();
    }
    return list;
}

// ---------------------------------------------------------------- Required Tools

std::optional<QString> singleVersion(const std::vector<InstalledToolInfo>& tools) {
    // The set merges equal versions, and tools without one are ignored. Versions "1.2", none and
    // "1.2" give "1.2"; "1.2" and "1.3" give nothing, as does a list where no tool reports a
    // version.
    std::set<QString> versions;
    for (const InstalledToolInfo& t : tools) {
        if (t.version) versions.insert(*t.version);
    }
    if (versions.size() != 1) return std::nullopt;
    return *versions.begin();
}

QString toolStatusText(ToolInstallStatus status, bool includedWithApp, const std::vector<InstalledToolInfo>& tools,
                       const QStringList& missing) {
    // The limited case leaves the switch and returns an empty string, so a caller that can meet it
    // needs the overload taking a requirement. The switch has no default branch, which lets
    // compilers warn about a status added later.
    switch (status) {
    case ToolInstallStatus::installed: {
        QString text = includedWithApp ? QStringLiteral("Included with app") : QStringLiteral("Installed");
        // The version is added when the tools agree on one: "Installed 1.2", or plain "Installed"
        // when they differ or have not been probed yet.
        if (const auto version = singleVersion(tools)) text += ' ' + *version;
        return text;
    }
    case ToolInstallStatus::partiallyInstalled: return "Missing " + missing.join(QStringLiteral(", "));
    case ToolInstallStatus::notInstalled: return QStringLiteral("Not installed");
    case ToolInstallStatus::limited: break;  // its reasons come from the requirement
    }
    return {};
}

QString toolStatusText(const ToolRequirement& requirement, const std::vector<InstalledToolInfo>& tools) {
    // Limited and missing rows say in words what is wrong (and what no
    // package provides).
    if (requirementInstallStatus(requirement) != ToolInstallStatus::installed) return requirementStatusText(requirement);
    // Reached just for installed requirements, so of the other overload's cases the first one
    // applies here: the origin of the tool plus a version.
    return toolStatusText(requirementInstallStatus(requirement), isRequirementIncludedWithApp(requirement), tools,
                          missingExecutables(requirement));
}

void copyToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

namespace {

// A command in a selectable block with a copy button beside it.
QWidget* commandBlock(const QString& command, Qt::Alignment rowAlignment) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("commandBlock"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* box = new RoundedBox(QPalette::Base, 6);
    QVBoxLayout* boxLayout = paddedColumn(box, 8, 0);
    QLabel* text = label(command, TextStyle::caption, QFont::Normal, true, true);
    text->setObjectName(QStringLiteral("command"));
    text->setWordWrap(true);
    boxLayout->addWidget(text);
    // The alignment passed in is vertical, so the box still fills the row's width and long
    // commands wrap inside it. The button has no stretch and keeps its natural width.
    layout->addWidget(box, 1, rowAlignment);
    auto* copy = new QToolButton;
    copy->setObjectName(QStringLiteral("copyButton"));
    copy->setIcon(symbolIcon(QStringLiteral("doc.on.doc")));
    copy->setToolTip(QStringLiteral("Copy command"));
    copy->setAutoRaise(true);
    // The command is captured by value because the click comes long after this function has
    // returned.
    QObject::connect(copy, &QToolButton::clicked, copy, [command] { copyToClipboard(command); });
    layout->addWidget(copy, 0, rowAlignment);
    return row;
}

}  // namespace

// The card is drawn at once with no probe results, so the user sees the install status and the
// executable names while the probe is still to run. layout_ is the card's inner column, which
// rebuild() empties and fills again.
RequiredToolRow::RequiredToolRow(const ToolRequirement& requirement, QWidget* parent)
    : QWidget(parent), requirement_(requirement) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new RoundedBox(QPalette::AlternateBase, 8, 0.12);
    outer->addWidget(card);
    layout_ = paddedColumn(card, 12, 8);
    rebuild();
}

RequiredToolRow::~RequiredToolRow() {
    // A probe still running finishes on its own; its result is dropped.
    if (watcher_) watcher_->disconnect(this);
}

void RequiredToolRow::startProbe() {
    // A row probes once in its life; further calls do nothing. Re-checking therefore replaces the
    // rows instead of restarting them.
    if (watcher_) return;
    watcher_ = new QFutureWatcher<std::vector<InstalledToolInfo>>(this);
    // Connected before setFuture, so that a probe that ends very quickly cannot finish unnoticed.
    // The slot runs on the row's own thread, which makes it fit to touch widgets.
    connect(watcher_, &QFutureWatcherBase::finished, this, [this] {
        const QFuture<std::vector<InstalledToolInfo>> future = watcher_->future();
        try {
            // A future that ended without a result has a count of zero, and asking it for one
            // would be invalid. An exception thrown in the probe is raised again by result(), and
            // the row then falls back to an empty tool list.
            if (future.resultCount() > 0) tools_ = future.result();
        } catch (...) {
            tools_.clear();
        }
        // Set before the redraw and the signal, so whoever listens to probeDone finds the flag,
        // the tools and the widgets already up to date.
        probeFinished_ = true;
        rebuild();
        emit probeDone();
    });
    // The worker gets its own copy of the requirement and no pointer to the row, because the row
    // may be deleted by a re-check while the probe is running.
    const ToolRequirement requirement = requirement_;
    watcher_->setFuture(runAsync<std::vector<InstalledToolInfo>>(
        [requirement](const CancellationToken&) { return detectInstalledTools(requirement, 5.0); }));
}

QString RequiredToolRow::statusText() const { return toolStatusText(requirement_, tools_); }

// Lays the card out again from the file system's current state and the probe
// results.
void RequiredToolRow::rebuild() {
    // A layout item does not own its widget, so the widget is deleted separately from the item.
    // Taking index 0 until null comes back works because the remaining items move down after each
    // removal.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        if (QLayout* l = item->layout()) {
            while (QLayoutItem* inner = l->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    // The status is worked out anew from the requirement and does not come from tools_. A failed
    // probe thus loses the versions and paths but leaves the colour, the symbol and the warning
    // intact.
    const ToolInstallStatus status = requirementInstallStatus(requirement_);
    const bool included = isRequirementIncludedWithApp(requirement_);
    const bool warn = status == ToolInstallStatus::partiallyInstalled || status == ToolInstallStatus::limited;
    // Installed gives a green check, partly installed or limited an orange warning, and what
    // remains, not installed, a red cross. The symbol chain below tests in the same order, so the
    // two must be changed together.
    const QColor colour = status == ToolInstallStatus::installed ? green() : warn ? orange() : red();
    const StatusSymbol symbol = status == ToolInstallStatus::installed ? StatusSymbol::check
                                : warn                                 ? StatusSymbol::warning
                                                                       : StatusSymbol::cross;

    auto* header = new QWidget;
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(8);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("statusSymbol"));
    // The symbol is as high as a line of the title's text size, so it grows with the font.
    const int side = QFontMetrics(textFont(TextStyle::callout)).height();
    icon->setPixmap(statusPixmap(symbol, colour, side));
    // A pixmap cannot be asked which colour it was drawn in, so the colour is kept on the label as
    // a property too.
    icon->setProperty("statusColor", colour);
    headerLayout->addWidget(icon, 0, Qt::AlignVCenter);
    QLabel* title = label(requirement_.title, TextStyle::callout, QFont::DemiBold);
    title->setObjectName(QStringLiteral("title"));
    headerLayout->addWidget(title, 0, Qt::AlignVCenter);
    headerLayout->addStretch(1);
    // statusText() reads tools_, so a version can appear here only in the redraw after the probe.
    QLabel* statusLabel = label(statusText(), TextStyle::caption, QFont::DemiBold);
    statusLabel->setObjectName(QStringLiteral("status"));
    statusLabel->setWordWrap(true);
    statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextColor(statusLabel, colour);
    headerLayout->addWidget(statusLabel, 0, Qt::AlignVCenter);
    layout_->addWidget(header);

    // Holds before the probe ends, after it fails and when it finds no tools to list. The row then
    // names the executables without claiming that any of them is present or missing.
    if (tools_.empty()) {
        QLabel* names = label(requirement_.executables.join(QStringLiteral(", ")), TextStyle::caption2, QFont::Normal,
                              true, true);
        names->setObjectName(QStringLiteral("executables"));
        setSecondaryTextColor(names);
        layout_->addWidget(names);
    } else {
        auto* grid = new QWidget;
        grid->setObjectName(QStringLiteral("toolGrid"));
        auto* g = new QGridLayout(grid);
        g->setContentsMargins(0, 0, 0, 0);
        g->setHorizontalSpacing(12);
        g->setVerticalSpacing(3);
        int row = 0;
        // Columns are name, version and path. A missing tool puts "not found" across the last two,
        // so its text does not widen the version column.
        for (const InstalledToolInfo& tool : tools_) {
            QLabel* name = label(tool.name, TextStyle::caption2, QFont::Normal, true);
            name->setObjectName(QStringLiteral("toolName"));
            if (!tool.isFound()) setSecondaryTextColor(name);
            g->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
            if (!tool.isFound()) {
                QLabel* missing = label(QStringLiteral("not found"), TextStyle::caption2);
                missing->setObjectName(QStringLiteral("notFound"));
                setTextColor(missing, red());
                g->addWidget(missing, row, 1, 1, 2, Qt::AlignLeft | Qt::AlignTop);
            } else {
                // A tool can be found and still report no version. It gets a dash, and the tooltip
                // says why.
                QLabel* version = label(tool.version.value_or(QStringLiteral("\u2014")), TextStyle::caption2);
                version->setObjectName(QStringLiteral("version"));
                version->setToolTip(tool.version ? "Version " + *tool.version
                                                 : QStringLiteral("This tool does not report a version."));
                setSecondaryTextColor(version);
                g->addWidget(version, row, 1, Qt::AlignLeft | Qt::AlignTop);
                // The url is dereferenced without a check, so this branch relies on isFound()
                // being true only when a url is set.
                auto* path = new MiddleElidedLabel(*tool.url, textFont(TextStyle::caption2, QFont::Normal, true));
                path->setObjectName(QStringLiteral("path"));
                setSecondaryTextColor(path);
                g->addWidget(path, row, 2);
            }
            ++row;
        }
        // The path column takes all the spare width, so the other two stay as narrow as their text
        // and the path is shortened as little as possible.
        g->setColumnStretch(2, 1);
        layout_->addWidget(grid);
    }

    // The prefix ends in a space, so a formula "foo" gives "sudo apt install foo". The command is
    // shown even when the tool is installed, while the script below is left out for tools included
    // with the app.
    if (requirement_.formula)
        layout_->addWidget(commandBlock(requiredToolsTexts().installCommand + *requirement_.formula, Qt::AlignTop));
    if (requirement_.installScript && !included) layout_->addWidget(commandBlock(*requirement_.installScript, Qt::AlignTop));
    // An included tool shows its bundled note or none at all; there is no fallback to the general
    // note, which is meant for the other case.
    const std::optional<QString>& note = included ? requirement_.bundledNote : requirement_.note;
    if (note) {
        QLabel* n = label(*note, TextStyle::caption2);
        n->setObjectName(QStringLiteral("note"));
        n->setWordWrap(true);
        setSecondaryTextColor(n);
        layout_->addWidget(n);
    }
}

// The Required Tools window's words for this platform: how packages are
// installed and what serves the "(System)" codecs.
const RequiredToolsTexts& requiredToolsTexts() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The values are matched to the fields by position: install command, introduction,
    // caption.
    static const RequiredToolsTexts texts{
        QStringLiteral("sudo apt install "),
        QStringLiteral("This app runs command-line encoders, decoders, and the SSIMULACRA2 metric. trovexenc, "
                       "ssimulacra2 and heif-dec are included with the app (its Helpers folder). Install the rest "
                       "with the package commands below (Debian and Ubuntu), then click Re-check. JPEG "
                       "\u201C(System)\u201D uses Qt\u2019s JPEG writer and HEIF \u201C(System)\u201D uses libheif; "
                       "they need nothing."),
        QStringLiteral("Install all packages:"),
    };
    return texts;
}

RequiredToolsView::RequiredToolsView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(520, 460);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    QVBoxLayout* layout = paddedColumn(this, 16, 14);

    auto* header = new QHBoxLayout;
    header->addWidget(iconLabel(QStringLiteral("wrench.and.screwdriver"), QStringLiteral("Required Command-Line Tools"),
                                textFont(TextStyle::headline)));
    header->addStretch(1);
    auto* recheckButton = new QPushButton(symbolIcon(QStringLiteral("arrow.clockwise")), QStringLiteral("Re-check"));
    recheckButton->setObjectName(QStringLiteral("recheck"));
    connect(recheckButton, &QPushButton::clicked, this, &RequiredToolsView::recheck);
    header->addWidget(recheckButton);
    layout->addLayout(header);

    QLabel* intro = label(requiredToolsTexts().intro, TextStyle::callout);
    intro->setObjectName(QStringLiteral("intro"));
    intro->setWordWrap(true);
    setSecondaryTextColor(intro);
    layout->addWidget(intro);

    auto* combined = new QVBoxLayout;
    combined->setSpacing(6);
    QLabel* caption = label(requiredToolsTexts().installAllCaption, TextStyle::caption, QFont::DemiBold);
    setSecondaryTextColor(caption);
    combined->addWidget(caption);
    QWidget* all = commandBlock(brewInstallCommand(), Qt::AlignVCenter);
    // Replaces the name "commandBlock" that the helper gave the row, so a search by that name
    // finds just the blocks inside the cards.
    all->setObjectName(QStringLiteral("installAll"));
    combined->addWidget(all);
    layout->addLayout(combined);

    // Comes last because buildRows appends to this view's layout, and the scrolling list belongs
    // below the header and the combined command.
    buildRows();
}

void RequiredToolsView::buildRows() {
    QLayout* layout = this->layout();
    if (rowsHost_) {
        // The scroll area holding the old cards goes with them (their probes'
        // results are dropped).
        QWidget* oldScroll = rowsHost_->parentWidget() ? rowsHost_->parentWidget()->parentWidget() : nullptr;
        layout->removeWidget(oldScroll);
        // Deletes the host and its rows as well, which leaves rowsHost_ dangling until the next
        // line clears it.
        delete oldScroll;
        rowsHost_ = nullptr;
    }
    rowsHost_ = new QWidget;
    auto* rows = new QVBoxLayout(rowsHost_);
    rows->setContentsMargins(0, 2, 0, 2);
    rows->setSpacing(10);
    // The probes are started one after another without waiting, so the rows fill in whatever order
    // the probes finish while their places in the list stay fixed.
    for (const ToolRequirement& requirement : allRequirements()) {
        auto* row = new RequiredToolRow(requirement);
        rows->addWidget(row);
        row->startProbe();
    }
    rows->addStretch(1);
    QScrollArea* scroll = transparentScrollArea(rowsHost_);
    // The cast relies on the constructor having installed a QVBoxLayout through paddedColumn. The
    // stretch of 1 gives the list the height left over by the parts above.
    static_cast<QVBoxLayout*>(layout)->addWidget(scroll, 1);
}

void RequiredToolsView::recheck() {
    // Emptied before the rows are rebuilt, because building them already looks up the tools. The
    // button that was clicked sits in the header, outside the part that buildRows deletes, so it
    // survives its own click.
    ExecutableURLCache::shared().removeAll();
    ++recheckToken_;
    buildRows();
}

QList<RequiredToolRow*> RequiredToolsView::rows() const {
    QList<RequiredToolRow*> list;
    if (!rowsHost_) return list;
    for (QObject* child : rowsHost_->children()) {
        // The host's layout is among its children too, so the cast filters for rows.
        if (auto* row = qobject_cast<RequiredToolRow*>(child)) list << row;
    }
    return list;
}

RequiredToolsWindowController::RequiredToolsWindowController(QWidget* owner) : QObject(owner), owner_(owner) {}

RequiredToolsWindowController::~RequiredToolsWindowController() { closeLater(panel_); }

RequiredToolsView* RequiredToolsWindowController::view() const {
    return qobject_cast<RequiredToolsView*>(content(panel_));
}

void RequiredToolsWindowController::showRequiredToolsWindow() {
    // Tools installed or removed since the last look are found afresh.
    ExecutableURLCache::shared().removeAll();
    if (panel_) {
        // The view's constructor starts the probes, so it has to come after the cache is cleared.
        // A new view also replaces results left over from the last time the window was shown.
        setContent(panel_, new RequiredToolsView);
        bringToFront(panel_);
        return;
    }
    QWidget* panel = makeToolWindow(owner_, QStringLiteral("Required Command-Line Tools"));
    panel->setMinimumSize(480, 400);
    setContent(panel, new RequiredToolsView);
    panel->resize(560, 560);
    centreOnScreen(panel, owner_);
    bringToFront(panel);
    panel_ = panel;
}

// ---------------------------------------------------------------- Help

const std::vector<HelpSection>& helpSections() {
    // An item with an empty key is a plain paragraph; otherwise the key stands to the left of its
    // text. The shortcuts are written out by hand here, so a change in
    // AppShell::installAppCommands, such as to Ctrl+Alt+R or the 200% to 800% keys, has to be
    // repeated in these texts.
    static const std::vector<HelpSection> sections = {
        {QStringLiteral("Getting Started"),
         QStringLiteral("play.circle"),
         {
             {{}, QStringLiteral("Open (Ctrl+O) or drag in a still image, choose a codec and settings in each panel, "
                                 "then click Generate or press Ctrl+G. The four decoded results appear as aligned "
                                 "quadrants. F1 opens this help.")},
             {{}, QStringLiteral("Set Quality gives each panel independent quality controls. Target Score searches for "
                                 "the smallest result near the selected SSIMULACRA2 score.")},
         }},
        {QStringLiteral("Inspecting the Comparison"),
         QStringLiteral("viewfinder"),
         {
             {QStringLiteral("Space"), QStringLiteral("Hold to show the original image.")},
             {QStringLiteral("Shift"),
              QStringLiteral("Hold to show the amplified difference between each decoded result and the original.")},
             {QStringLiteral("Shift-scroll"),
              QStringLiteral("Change difference gain through 1\u00D7, 2\u00D7, 4\u00D7, 8\u00D7, 16\u00D7, and "
                             "32\u00D7. New tabs start at 2\u00D7.")},
             {QStringLiteral("Shift-1 \u2026 Shift-6"),
              QStringLiteral("Jump directly to 1\u00D7, 2\u00D7, 4\u00D7, 8\u00D7, 16\u00D7, or 32\u00D7 respectively.")},
             {{}, QStringLiteral("Difference uses absolute per-channel error at the selected gain. Black pixels are "
                                 "identical; brighter pixels differ more, and their color shows which channels changed.")},
             {QStringLiteral("Drag"), QStringLiteral("Move the four-way comparison split.")},
             {QStringLiteral("Two-finger scroll"), QStringLiteral("Pan a zoomed image.")},
             {QStringLiteral("Ctrl-hover"), QStringLiteral("Pan a zoomed image toward the pointer.")},
             {QStringLiteral("Ctrl-scroll"),
              QStringLiteral("Zoom around the pointer (Alt-scroll too, where the window manager leaves it to the "
                             "app). Ctrl-Shift-scroll zooms while the difference is visible.")},
         }},
        {QStringLiteral("Zoom"),
         QStringLiteral("magnifyingglass"),
         {
             {QStringLiteral("Ctrl++ / Ctrl+\u2212"), QStringLiteral("Zoom in or out.")},
             {QStringLiteral("Ctrl+0"), QStringLiteral("Fit the image and reset its pan.")},
             {QStringLiteral("Ctrl+1"), QStringLiteral("Show actual size.")},
             {QStringLiteral("Ctrl+2 / Ctrl+4 / Ctrl+6 / Ctrl+8"),
              QStringLiteral("Jump to 200%, 400%, 600%, or 800%.")},
             {{}, QStringLiteral("The percentage button shows the current displayed scale and returns to actual size "
                                 "when clicked.")},
         }},
        {QStringLiteral("Results and Files"),
         QStringLiteral("doc.badge.gearshape"),
         {
             {{}, QStringLiteral("Each panel reports encoded size, savings, bits per pixel, SSIMULACRA2, Butteraugli "
                                 "distance, and encode/decode performance.")},
             {{}, QStringLiteral("Use a panel\u2019s metadata action to inspect the encoded file with ExifTool, or "
                                 "Export to save that encoded result.")},
             {{}, QStringLiteral("Original File Specs shows dimensions, format, bit depth, color profile, alpha, DPI, "
                                 "and orientation when available.")},
         }},
        {QStringLiteral("Tabs and Tools"),
         QStringLiteral("square.on.square"),
         {
             {QStringLiteral("Ctrl+T"), QStringLiteral("Create a comparison tab.")},
             {QStringLiteral("Ctrl+Alt+T"), QStringLiteral("Create a Target Score comparison tab.")},
             {QStringLiteral("Ctrl+Shift+C"), QStringLiteral("Open the command console.")},
             {QStringLiteral("Ctrl+Alt+R"),
              QStringLiteral("Open Required Tools. Also in the toolbar and the Help menu.")},
             {{}, QStringLiteral("Required Tools lists external encoders and decoders, their installation status, and "
                                 "install commands. Status is re-checked each time it opens. Custom tool directories "
                                 "can be added in Settings.")},
         }},
    };
    return sections;
}

AppHelpView::AppHelpView(QWidget* parent) : QWidget(parent) {
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* page = new QWidget;
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("helpColumn"));
    // 760 points including the padding; narrower windows wrap the text.
    column->setMaximumWidth(760);
    // Only the vertical alignment is given, so the column still takes the width on offer up to its
    // maximum. On a page 1000 wide it stops at 760 and the spacer after it takes the other 240,
    // which keeps the text at the left.
    pageLayout->addWidget(column, 1, Qt::AlignTop);
    pageLayout->addStretch(0);
    // With 28 of padding on both sides, the text is at most 760 - 56 = 704 wide.
    QVBoxLayout* stack = paddedColumn(column, 28, 24);

    stack->addWidget(iconLabel(QStringLiteral("photo.on.rectangle.angled"), QStringLiteral("Vistrix"),
                               textFont(TextStyle::largeTitle, QFont::Bold)));
    for (const HelpSection& section : helpSections()) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("helpSection"));
        auto* sectionLayout = new QVBoxLayout(box);
        sectionLayout->setContentsMargins(0, 0, 0, 0);
        sectionLayout->setSpacing(10);
        sectionLayout->addWidget(iconLabel(section.symbol, section.title, textFont(TextStyle::title3, QFont::DemiBold)));
        for (const HelpItem& item : section.items) {
            QLabel* text = label(item.text, TextStyle::callout);
            text->setWordWrap(true);
            setSecondaryTextColor(text);
            // Paragraphs take the whole width of the section and skip the key row built below.
            if (item.key.isEmpty()) {
                text->setObjectName(QStringLiteral("paragraph"));
                sectionLayout->addWidget(text);
                continue;
            }
            text->setObjectName(QStringLiteral("description"));
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            QLabel* key = label(item.key, TextStyle::callout, QFont::DemiBold);
            key->setObjectName(QStringLiteral("key"));
            // The same width for all keys lines up the descriptions across sections. At full width
            // a description gets 704 - 150 - 12 = 542.
            key->setFixedWidth(150);
            key->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            row->addWidget(key, 0, Qt::AlignTop);
            row->addWidget(text, 1, Qt::AlignTop);
            sectionLayout->addLayout(row);
        }
        stack->addWidget(box);
    }
    stack->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The page must follow the window's width for the labels to wrap; without this it would keep
    // its own size inside the scroll area.
    scroll->setWidgetResizable(true);
    scroll->setBackgroundRole(QPalette::Window);
    scroll->setWidget(page);
    outer->addWidget(scroll);
}

AppHelpWindowController::AppHelpWindowController(QWidget* owner) : QObject(owner), owner_(owner) {}

AppHelpWindowController::~AppHelpWindowController() { closeLater(window_); }

void AppHelpWindowController::showHelpWindow() {
    // The help text does not change while the program runs, so an existing window is brought
    // forward as it is, with its size and scroll position kept. The tools window, by contrast,
    // gets a new view each time.
    if (window_) {
        bringToFront(window_);
        return;
    }
    // The Qt::Window flag makes this a window of its own despite having a parent. The owner still
    // deletes it when it goes, and window_ then reads as null.
    auto* window = new QWidget(owner_, Qt::Window);
    window->setWindowTitle(QStringLiteral("Vistrix Help"));
    closeWithKeys(window);
    window->setMinimumSize(560, 440);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AppHelpView);
    window->resize(680, 660);
    // Sized first and then centred, because the position is worked out from the final size.
    centreOnScreen(window, owner_);
    bringToFront(window);
    window_ = window;
}

}  // namespace vistrix
