/*
 * Builds the application's main window: a row of tabs, each holding a page with four codec panels
 * around a comparison canvas. A page's controls call methods of its workspace, and the workspace's
 * changed signal brings control back to refresh(), which sets the widgets from the workspace
 * state. The window keeps its own list of tabs in the same order as the tab widget and marks the
 * selected page's workspace active and the others inactive. Menu commands come in through the
 * shared command registry, whose window-level closures a window overwrites when it is built, shown
 * or activated.
 */
#include "MainWindow.h"

#include "AppSettings.h"
#include "AuxiliaryWindows.h"
#include "AuxiliaryWindowsStyle.h"
#include "CodecPanelView.h"
#include "CommandConsoleWindow.h"
#include "ComparisonCanvas.h"
#include "KeyboardCommands.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace vistrix {

// Titles of up to 28 characters come back whole; a longer one keeps its first 16 and last 9 around
// three dots, which again makes 28.
QString tabLabel(const QString& title) {
    // Count user-perceived characters (grapheme clusters).
    QList<qsizetype> boundaries;
    // toNextBoundary() gives the end offset of each cluster in turn, so boundaries[0] is where the
    // first character ends. Cutting at these offsets cannot split an emoji or a combining accent.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, title);
    for (qsizetype p = finder.toNextBoundary(); p != -1; p = finder.toNextBoundary()) boundaries << p;
    const qsizetype count = boundaries.size();
    if (count <= 28) return title;
    // The end of the 16th character.
    const qsizetype headEnd = boundaries[15];
    // The end of character count - 9, which leaves 9 for the tail. With 29 characters this is
    // boundaries[19], the end of the 20th, so characters 21 to 29 are kept.
    const qsizetype tailStart = boundaries[count - 10];
    return title.left(headEnd) + "..." + title.mid(tailStart);
}

// Three tenths of the page width, held between 330 and 600. A 1000-wide page gets 330 (300 is
// raised), a 1400-wide one 420, and from 2000 on the width stays at 600.
int panelColumnWidth(int pageWidth) { return std::clamp(pageWidth * 3 / 10, 330, 600); }

// Picks the right-hand neighbour, or the left one when the last tab closes. The result is a
// position before the removal: with three tabs, closing 1 gives 2 and closing 2 gives 1. The
// caller must therefore turn it into a tab id before it erases anything. A single tab gives 0,
// which is itself.
int tabIndexAfterClosing(int index, int count) {
    if (index == count - 1) return index == 0 ? 0 : index - 1;
    return index + 1;
}

namespace {

// Lays out two panel views: 14-point insets and spacing (8 in a short
// column), each at least 200 points high (they overflow a column shorter
// than the page's minimum allows). The page sets its width.
class PanelColumn final : public QWidget {
public:
    // At 700 the column still uses the wide gaps; at 699 it changes to the narrow ones.
    static constexpr int kRoomyColumnHeight = 700;
    // The column becomes the parent of both panels, so they are deleted with it. The starting
    // width is the minimum of 330 until the page's first resize sets another.
    PanelColumn(CodecPanelView* top, CodecPanelView* bottom) : top_(top), bottom_(bottom) {
        top->setParent(this);
        bottom->setParent(this);
        setFixedWidth(panelColumnWidth(0));
        setAutoFillBackground(true);
        updateShade();
    }

protected:
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        // A new appearance reaches the column as a palette change: shade
        // the new window colour (setting it comes back here once, unchanged).
        if (event->type() != QEvent::PaletteChange || shading_) return;
        updateShade();
        // The panels' sheets hold their own colours; they follow once the
        // change has reached every child.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Queued with the column as context object, so Qt drops the call if the column is
                // deleted first.
                for (CodecPanelView* view : {top_, bottom_}) view->followAppearance();
            },
            Qt::QueuedConnection);
    }

    void resizeEvent(QResizeEvent*) override {
        // A short column (a laptop screen) keeps more of its height for the
        // panels: 8-point insets and spacing instead of 14.
        const int gap = height() < kRoomyColumnHeight ? 8 : 14;
        // The width cannot go below zero, even while the column is narrower than its two insets.
        const int w = std::max(width() - 2 * gap, 0);
        // Three gaps (above, between, below) are taken off before halving. At height 800 each
        // panel gets (800 - 42) / 2 = 379; at height 400 the result of 188 is raised to 200.
        const int h = std::max(int((height() - 3 * gap) / 2), 200);
        const int total = 2 * h + gap;
        // Centres the pair. At height 800 this equals the gap of 14; at height 400 the pair needs
        // 408, so y0 is -4 and it overflows equally at both ends.
        const int y0 = (height() - total) / 2;
        top_->setGeometry(gap, y0, w, h);
        bottom_->setGeometry(gap, y0 + h + gap, w, h);
    }

private:
    // A shade darker than the window, taken from the application's palette
    // so that it follows light and dark appearance.
    void updateShade() {
        // Read from the application and not from the column's own palette, which already holds a
        // shade; otherwise each change would shade the shade again.
        const QColor window = QApplication::palette(this).color(QPalette::Window);
        // Only the window colour is set: the rest follows the application.
        QPalette p;
        // On a dark window a darker shade would hardly show, so below the middle lightness of 128
        // the column is made lighter instead.
        const QColor shade = window.lightness() < 128 ? window.lighter(118) : window.darker(115);
        // Without this test each call would set an equal palette again and send needless change
        // events to the panels.
        if (palette().color(QPalette::Window) == shade) return;
        p.setColor(QPalette::Window, shade);
        // setPalette() can deliver a PaletteChange to changeEvent() before it returns. The flag
        // makes that call stop early, so it neither shades again nor queues another update of the
        // panels.
        shading_ = true;
        setPalette(p);
        shading_ = false;
    }
    CodecPanelView* top_;
    CodecPanelView* bottom_;
    bool shading_ = false;
};

// The line is returned without a parent; the layout it is added to gives it one. The
// half-transparent grey shows on both light and dark backgrounds.
QFrame* divider(bool vertical) {
    auto* line = new QFrame;
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(128,128,128,90);");
    return line;
}

// The action is connected without a context object, so it stays connected as long as the button
// exists. Whatever it captures must live at least that long: here the process-wide registry, or
// the page that owns the button.
template <class F> QToolButton* iconButton(const QIcon& icon, const QString& tip, F action) {
    auto* b = new QToolButton;
    b->setIcon(icon);
    b->setToolTip(tip);
    QObject::connect(b, &QToolButton::clicked, action);
    return b;
}

}  // namespace

// ---------------------------------------------------------------- page

WorkspacePage::WorkspacePage(std::function<WorkspaceSettings()> settings, RateControlMode mode,
                             std::function<void()> reactivateGlobalCommands, QWidget* parent, WorkspaceEngine engine)
    : QWidget(parent), reactivateGlobalCommands_(std::move(reactivateGlobalCommands)) {
    // Not a child: the views that read it are deleted before it (destructor).
    workspace_ = new Workspace(std::move(settings), mode, std::move(engine), TemporaryDirectoryManager::shared());
    // Small enough for a 1366 × 768 screen with a title bar and a panel; the
    // panels and the header lay themselves out for the space there is.
    setMinimumSize(kMinimumPageSize);
    // Three bands from top to bottom: header, main row and status bar, with dividers between them.
    // The main row alone has a stretch factor, so it takes the spare height.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header bar.
    auto* header = new QWidget;
    header->setAutoFillBackground(true);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(18, 10, 18, 10);
    headerLayout->setSpacing(12);
    auto* modeBox = new QWidget;
    auto* modeLayout = new QHBoxLayout(modeBox);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    modeLayout->setSpacing(0);
    modeBox->setToolTip("Set Quality: set quality or distance per panel. Target Score: automatically search each "
                        "codec's quality for the target SSIMULACRA2 score.");
    modeBox->setAccessibleName("Rate Control");
    manualButton_ = new QToolButton;
    manualButton_->setText("Set Quality");
    targetButton_ = new QToolButton;
    targetButton_->setText("Target Score");
    // A button group is exclusive by default, so checking one mode unchecks the other.
    auto* modeGroup = new QButtonGroup(this);
    for (auto* b : {manualButton_, targetButton_}) {
        b->setCheckable(true);
        modeGroup->addButton(b);
        modeLayout->addWidget(b);
    }
    // Connected to clicked, which setChecked() does not emit, so refresh() can set the buttons
    // without changing the mode again.
    connect(manualButton_, &QToolButton::clicked, this, [this] { workspace_->setRateControlMode(RateControlMode::manual); });
    connect(targetButton_, &QToolButton::clicked, this,
            [this] { workspace_->setRateControlMode(RateControlMode::targetScore); });
    headerLayout->addWidget(modeBox);

    targetRow_ = new QWidget;
    auto* targetLayout = new QHBoxLayout(targetRow_);
    targetLayout->setContentsMargins(0, 0, 0, 0);
    targetLayout->setSpacing(8);
    targetRow_->setToolTip("Target SSIMULACRA2 score. Each panel searches its quality or distance to hit this score, "
                           "then reports the file size.");
    auto* targetTitle = new QLabel("Target");
    QFont semibold = targetTitle->font();
    semibold.setWeight(QFont::DemiBold);
    targetTitle->setFont(semibold);
    targetLayout->addWidget(targetTitle);
    targetSlider_ = new QSlider(Qt::Horizontal);
    targetSlider_->setRange(500, 990);  // tenths, so the store rounds like a continuous slider
    targetSlider_->setFixedWidth(130);
    // The slider's 500 to 990 stand for scores of 50.0 to 99.0; a position of 755 is passed on as
    // 75.5.
    connect(targetSlider_, &QSlider::valueChanged, this, [this](int v) { workspace_->setTargetScore(v / 10.0); });
    targetLayout->addWidget(targetSlider_);
    targetValue_ = new QLabel;
    targetValue_->setFixedWidth(26);
    targetValue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    targetLayout->addWidget(targetValue_);
    headerLayout->addWidget(targetRow_);

    headerLayout->addStretch(1);
    badge_ = new QFrame;
    badge_->setObjectName("sourceBadge");
    // The selector names the badge itself, so the background and rounded corners are not applied
    // to the labels inside it.
    badge_->setStyleSheet("#sourceBadge { background: rgba(48,120,220,51); border-radius: 6px; }");
    badge_->setMaximumWidth(420);
    auto* badgeLayout = new QHBoxLayout(badge_);
    badgeLayout->setContentsMargins(12, 6, 12, 6);
    badgeLayout->setSpacing(10);
    auto* badgeText = new QVBoxLayout;
    badgeText->setSpacing(2);
    badgeName_ = new QLabel;
    badgeName_->setAlignment(Qt::AlignCenter);
    badgeSummary_ = new QLabel;
    badgeSummary_->setAlignment(Qt::AlignCenter);
    QFont small = badgeSummary_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    badgeSummary_->setFont(small);
    badgeText->addWidget(badgeName_);
    badgeText->addWidget(badgeSummary_);
    badgeLayout->addLayout(badgeText);
    specsButton_ = new QToolButton;
    specsButton_->setAutoRaise(true);
    specsButton_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    specsButton_->setToolTip("Show original file specs");
    connect(specsButton_, &QToolButton::clicked, this, &WorkspacePage::toggleOriginalSpecs);
    badgeLayout->addWidget(specsButton_);
    headerLayout->addWidget(badge_);
    headerLayout->addStretch(1);

    auto* openButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogOpenButton), "Open");
    connect(openButton, &QPushButton::clicked, this, &WorkspacePage::chooseSourceImage);
    headerLayout->addWidget(openButton);
    // While a generate runs the button stops it ("Stop", or Escape);
    // Ctrl+Return only ever starts one.
    generateButton_ = new QPushButton(style()->standardIcon(QStyle::SP_MediaPlay), "Generate");
    // The state is read at the moment of the click, so one connection serves both the start and
    // the stop.
    connect(generateButton_, &QPushButton::clicked, this, [this] {
        if (workspace_->state().isRunning) workspace_->stopGenerating();
        else workspace_->startGenerateAll();
    });
    headerLayout->addWidget(generateButton_);
    auto* generateKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // Every tab's page has this shortcut in the same window. Qt skips shortcuts whose widget is
    // hidden, so the page on show answers and the keys do not become ambiguous.
    generateKey->setContext(Qt::WindowShortcut);
    connect(generateKey, &QShortcut::activated, this, [this] { workspace_->startGenerateAll(); });
    stopKey_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    stopKey_->setContext(Qt::WindowShortcut);
    // Off until refresh() sees a running generate, so that Escape stays free for other uses the
    // rest of the time.
    stopKey_->setEnabled(false);
    connect(stopKey_, &QShortcut::activated, this, [this] { workspace_->stopGenerating(); });
    root->addWidget(header);
    root->addWidget(divider(false));

    // Main row: panel columns around the canvas area.
    for (int i = 0; i < 4; ++i) {
        auto* view = new CodecPanelView(workspace_, i);
        connect(view, &CodecPanelView::exportRequested, this, &WorkspacePage::exportPanel);
        // The request does nothing for a panel that has no result yet.
        connect(view, &CodecPanelView::inspectRequested, this, [this](int index) {
            if (const auto& result = workspace_->state().panels[size_t(index)].result)
                workspace_->showExifToolMetadata(*result);
        });
        panelViews_[size_t(i)] = view;
    }
    auto* mainRow = new QHBoxLayout;
    mainRow->setSpacing(0);
    // Panels 0 and 2 go left, 1 and 3 go right, so read row by row the page shows 0, 1 and then 2,
    // 3.
    columns_[0] = new PanelColumn(panelViews_[0], panelViews_[2]);
    columns_[1] = new PanelColumn(panelViews_[1], panelViews_[3]);
    mainRow->addWidget(columns_[0]);
    mainRow->addWidget(divider(true));
    canvasArea_ = new QWidget;
    canvasArea_->setAcceptDrops(true);
    // Drags over the canvas area are handled by this page's eventFilter(); accepting drops alone
    // would load nothing.
    canvasArea_->installEventFilter(this);
    canvasArea_->setAutoFillBackground(true);
    QPalette dark = canvasArea_->palette();
    // Black with an alpha of 224, as int(0.88 * 255) cuts 224.4 down.
    dark.setColor(QPalette::Window, QColor(0, 0, 0, int(0.88 * 255)));
    canvasArea_->setPalette(dark);
    auto* areaLayout = new QVBoxLayout(canvasArea_);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    canvasStack_ = new QStackedWidget;
    auto* empty = new QWidget;
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(14);
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel;
    emptyIcon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(52, 52));
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel("Open a PNG, JPEG, TIFF, HEIC, or other still image");
    QFont titleFont = emptyTitle->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::Medium);
    emptyTitle->setFont(titleFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyTitle->setStyleSheet("color: white;");
    auto* emptyText = new QLabel("The app will encode it with four configurable panels, then decode each result into a "
                                 "quadrant for visual comparison.");
    emptyText->setWordWrap(true);
    emptyText->setMaximumWidth(520);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setStyleSheet("color: rgba(255,255,255,150);");
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    // The empty view must be added first: refresh() picks the view by position, 0 without an image
    // and 1 with one.
    canvasStack_->addWidget(empty);
    auto* canvasHolder = new QWidget;
    auto* holderLayout = new QVBoxLayout(canvasHolder);
    holderLayout->setContentsMargins(18, 18, 18, 18);
    canvas_ = new ComparisonCanvas(workspace_);
    holderLayout->addWidget(canvas_);
    canvasStack_->addWidget(canvasHolder);
    areaLayout->addWidget(canvasStack_);
    // The columns have fixed widths, so with this stretch factor the canvas receives all the width
    // they leave.
    mainRow->addWidget(canvasArea_, 1);
    mainRow->addWidget(divider(true));
    mainRow->addWidget(columns_[1]);
    root->addLayout(mainRow, 1);
    root->addWidget(divider(false));

    // Status bar with the zoom controls.
    auto* statusBar = new QWidget;
    auto* statusLayout = new QHBoxLayout(statusBar);
    statusLayout->setContentsMargins(14, 4, 14, 4);
    statusLayout->setSpacing(12);
    busy_ = new QProgressBar;
    // An equal minimum and maximum makes Qt show a moving busy bar instead of a percentage.
    busy_->setRange(0, 0);
    busy_->setFixedSize(16, 16);
    busy_->setTextVisible(false);
    QSizePolicy keep = busy_->sizePolicy();
    // The hidden bar keeps its place, so the status text does not jump sideways when a run starts
    // or ends.
    keep.setRetainSizeWhenHidden(true);
    busy_->setSizePolicy(keep);
    statusLayout->addWidget(busy_);
    status_ = new QLabel;
    status_->setObjectName("statusMessage");
    status_->setMinimumWidth(100);
    statusLayout->addWidget(status_, 1);
    // The reference can be captured because the registry lives as long as the process. The buttons
    // look up the closure at each click, so they reach whichever canvas has registered last and do
    // the same as the shortcuts.
    auto& registry = KeyboardCommandRegistry::shared();
    statusLayout->addWidget(iconButton(style()->standardIcon(QStyle::SP_ArrowDown), "Zoom out",
                                       [&registry] { KeyboardCommandRegistry::call(registry.zoomOut); }));
    statusLayout->addWidget(iconButton(style()->standardIcon(QStyle::SP_TitleBarNormalButton), "Fit image",
                                       [&registry] { KeyboardCommandRegistry::call(registry.resetImage); }));
    statusLayout->addWidget(iconButton(style()->standardIcon(QStyle::SP_ArrowUp), "Zoom in",
                                       [&registry] { KeyboardCommandRegistry::call(registry.zoomIn); }));
    // The pan belongs to this page's own workspace, so this button goes to it directly and not
    // through the registry.
    statusLayout->addWidget(iconButton(style()->standardIcon(QStyle::SP_BrowserReload), "Reset pan",
                                       [this] { workspace_->setPanOffset(QSizeF(0, 0)); }));
    percentButton_ = new QPushButton;
    percentButton_->setObjectName("zoomPercent");
    percentButton_->setFixedWidth(58);
    connect(percentButton_, &QPushButton::clicked, this,
            [&registry] { KeyboardCommandRegistry::call(registry.zoomActualSize); });
    statusLayout->addWidget(percentButton_);
    root->addWidget(statusBar);

    specsWindow_ = new OriginalFileSpecsWindowController(this);
    exifToolWindow_ = new ExifToolInfoWindowController(this);
    // The callback captures the page, which is valid because the page's destructor deletes the
    // workspace that holds it.
    workspace_->exifToolPanel = [this](const QString& title, const QString& filename, const QString& metadata) {
        exifToolWindow_->showPanel(title, filename, metadata);
    };
    // Keyboard shortcuts and scroll gestures while this page is the selected
    // tab of the active window.
    monitor_ = new KeyboardShortcutMonitor(this);
    // Activation of the window is noticed by the monitor, which calls back here so that the shared
    // commands can be pointed at this page.
    monitor_->setOnWindowBecameKey([this] { windowBecameKey(); });
    connect(workspace_, &Workspace::changed, this, &WorkspacePage::refresh);
    // No change has been signalled yet, so the first state is shown by hand. This must stay last,
    // since refresh() uses the monitor and the widgets made above.
    refresh();
}

// Does nothing until a source and its metadata are both there.
void WorkspacePage::toggleOriginalSpecs() {
    const auto& s = workspace_->state();
    if (!s.sourceURL || !s.sourceMetadata) return;
    // Records which source the panel shows, so that refresh() can tell when a newer one has been
    // loaded.
    specsGeneration_ = s.sourceGeneration;
    specsWindow_->toggle(*s.sourceURL, s.sourceFileSize, *s.sourceMetadata);
}

// The base class would delete the child widgets only after this body, when the workspace is
// already gone, yet the panel views and the canvas hold a pointer to it. So the direct children
// are deleted first, taking their own children with them, and the workspace after them.
WorkspacePage::~WorkspacePage() {
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    delete workspace_;
}

// The registry has one slot for each command, so a window that becomes active has to write its
// closures again to take over from the window that was active before. The window's part comes
// through a callback, which may be empty.
void WorkspacePage::windowBecameKey() {
    workspace_->registerWorkspaceCommands();
    if (reactivateGlobalCommands_) reactivateGlobalCommands_();
    workspace_->bumpCanvasCommandToken();
}

// Runs on each change of the workspace and once at construction. It derives every setting from the
// state and not from the previous look of the widgets, so it can be called at any time and any
// number of times.
void WorkspacePage::refresh() {
    const auto& s = workspace_->state();
    // Makes the monitor follow the tab selection: selectTab() sets the workspace active or
    // inactive, and the resulting state arrives here.
    monitor_->setActive(s.isActive);
    {
        // Without the blocker on the slider, setValue() would emit valueChanged, write the score
        // back to the workspace and start another refresh.
        QSignalBlocker a(manualButton_), b(targetButton_), c(targetSlider_);
        manualButton_->setChecked(s.rateControlMode == RateControlMode::manual);
        targetButton_->setChecked(s.rateControlMode == RateControlMode::targetScore);
        // Compares whole points, so the handle is not pulled about while it is dragged: at 758 it
        // counts as 76 and stays put for a score of 76. For a score of 80 it moves to 800.
        if (int(std::round(targetSlider_->value() / 10.0)) != int(s.targetScore))
            targetSlider_->setValue(int(s.targetScore * 10));
    }
    targetRow_->setVisible(s.rateControlMode == RateControlMode::targetScore);
    targetValue_->setText(formatC("%.0f", s.targetScore));
    generateButton_->setEnabled(s.sourceURL.has_value());
    generateButton_->setText(s.isRunning ? QStringLiteral("Stop") : QStringLiteral("Generate"));
    generateButton_->setIcon(style()->standardIcon(s.isRunning ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
    generateButton_->setToolTip(s.isRunning ? QStringLiteral("Stop generating (Esc)")
                                            : QStringLiteral("Generate all panels (Ctrl+Return)"));
    stopKey_->setEnabled(s.isRunning);
    badge_->setVisible(s.sourceURL.has_value());
    if (s.sourceURL) {
        const QString name = QFileInfo(*s.sourceURL).fileName();
        // Cutting in the middle keeps the start of the name and its extension readable.
        badgeName_->setText(badgeName_->fontMetrics().elidedText(name, Qt::ElideMiddle, 390));
        badgeSummary_->setVisible(s.sourceMetadata.has_value());
        if (s.sourceMetadata) badgeSummary_->setText(summaryLine(s.sourceFileSize, *s.sourceMetadata));
        specsButton_->setVisible(s.sourceMetadata.has_value());
        // An open panel follows a newly loaded source.
        if (s.sourceMetadata && specsGeneration_ != s.sourceGeneration && specsWindow_->isPanelVisible()) {
            // Stored before the panel is refreshed, so later changes with the same source do not
            // fill the panel again.
            specsGeneration_ = s.sourceGeneration;
            specsWindow_->refreshIfVisible(*s.sourceURL, s.sourceFileSize, *s.sourceMetadata);
        }
    }
    canvasStack_->setCurrentIndex(s.sourceImage ? 1 : 0);
    busy_->setVisible(s.isRunning);
    // Fitted to the label's present width, with 100 as the floor for a label not yet laid out. The
    // tooltip carries the whole message.
    status_->setText(status_->fontMetrics().elidedText(s.statusMessage, Qt::ElideMiddle, std::max(status_->width(), 100)));
    status_->setToolTip(s.statusMessage);
    percentButton_->setText(QString::number(s.displayedImageScalePercent) + "%");

    if (s.loadErrorMessage && !showingAlert_) {
        // The error stays in the state until it is dismissed, and further changes may arrive
        // meanwhile. The flag is set before the timer fires, so they do not queue a second box.
        // The zero timer lets the current signal finish before the modal box opens.
        showingAlert_ = true;
        QPointer<WorkspacePage> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            QMessageBox box(QMessageBox::Warning, "Couldn't Open Image",
                            self->workspace_->state().loadErrorMessage.value_or(QString()), QMessageBox::NoButton, self);
            box.addButton("OK", QMessageBox::RejectRole);
            box.exec();
            if (!self) return;
            self->showingAlert_ = false;
            self->workspace_->dismissLoadError();
        });
    }
}

// Takes the first folder that exists: the last used one, then Pictures, then home. A remembered
// folder that has since been removed or unplugged is passed over.
QString fileDialogFolder(const QString& lastUsed) {
    if (!lastUsed.isEmpty() && QFileInfo(lastUsed).isDir()) return lastUsed;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    return QDir::homePath();
}

// Inside a window the callback returns a folder shared by all its tabs; a page without the
// callback uses its own.
QString WorkspacePage::dialogFolder() const {
    return fileDialogFolder(lastFolder ? lastFolder() : ownLastFolder_);
}

// Keeps the folder part of the path: "/a/b.png" leaves "/a". It goes to the same place that
// dialogFolder() reads from.
void WorkspacePage::rememberFolderOf(const QString& file) {
    const QString folder = QFileInfo(file).absolutePath();
    if (rememberFolder) rememberFolder(folder);
    else ownLastFolder_ = folder;
}

// Serves both the Open button and the openImage command. When chooseImageFile is set it replaces
// the system dialog.
void WorkspacePage::chooseSourceImage() {
    const QString folder = dialogFolder();
    const QString file = chooseImageFile ? chooseImageFile(this, folder)
                                         : QFileDialog::getOpenFileName(
                                               this, QStringLiteral("Open Image"), folder,
                                               "Images (*.png *.jpg *.jpeg *.tif *.tiff *.heic *.heif *.avif *.webp "
                                               "*.gif *.bmp *.jxl *.ppm *.pgm);;All files (*)");
    // An empty path means the dialog was cancelled; the current source and the remembered folder
    // stay as they are.
    if (file.isEmpty()) return;
    // Remembered before loading, so the next dialog opens there even if the file turns out to be
    // unreadable.
    rememberFolderOf(file);
    workspace_->loadSource(file);
}

// The index must be a valid panel number, as it is used without a check. A panel without a result
// exports nothing.
void WorkspacePage::exportPanel(int index) {
    const auto& result = workspace_->state().panels[size_t(index)].result;
    if (!result) return;
    const QString name = QFileInfo(result->encodedURL).fileName();
    const QString ext = QFileInfo(result->encodedURL).suffix();
    // Proposes the encoded file's own name in the folder used last. Its suffix also makes the
    // filter, such as "*.webp", or no filter when there is none.
    const QString proposed = QDir(dialogFolder()).filePath(name);
    const QString destination =
        chooseExportFile ? chooseExportFile(this, proposed)
                         : QFileDialog::getSaveFileName(this, QStringLiteral("Export"), proposed,
                                                        ext.isEmpty() ? QString() : "*." + ext);
    if (destination.isEmpty()) return;
    rememberFolderOf(destination);
    // The dialog runs an event loop in which the panel's result may change, so the result is read
    // again here: what is exported is what the panel holds once the dialog has closed.
    workspace_->exportResult(workspace_->state().panels[size_t(index)].result, destination);
}

void WorkspacePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The panels widen with the window; the canvas takes the rest.
    const int w = panelColumnWidth(width());
    // At a page width of 1366 each column gets 409, which leaves about 548 for the canvas.
    for (QWidget* column : columns_) column->setFixedWidth(w);
}

// Returning true ends the handling of the event; all but DragEnter and Drop on the canvas area go
// on as usual.
bool WorkspacePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched != canvasArea_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::DragEnter) {
        auto* e = static_cast<QDragEnterEvent*>(event);
        // A drag without URLs, such as plain text, is left unaccepted, and Qt then delivers no
        // drop for it.
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
        return true;
    }
    if (event->type() == QEvent::Drop) {
        auto* e = static_cast<QDropEvent*>(event);
        const QList<QUrl> urls = e->mimeData()->urls();
        if (urls.isEmpty()) {
            e->ignore();
            return true;
        }
        e->acceptProposedAction();
        // Only the first dropped item is loaded.
        const QUrl url = urls.first();
        // A URL that is not a local file, such as an image dragged from a web page, has no path to
        // load and is reported instead.
        if (url.isLocalFile()) workspace_->loadSource(url.toLocalFile());
        else workspace_->reportUnreadableDrop();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- window

MainWindow::MainWindow(AppSettings& settings, WindowHooks hooks, QWidget* parent)
    : MainWindow([&settings] { return workspaceSettingsFrom(settings); }, std::move(hooks), parent) {
    // Set after the other constructor has already added the first tab. This works because that
    // tab's folder callbacks look at appSettings_ when they are called, not when they are made.
    // The settings object must outlive the window, which keeps a reference and a pointer to it.
    appSettings_ = &settings;
}

MainWindow::MainWindow(std::function<WorkspaceSettings()> settings, WindowHooks hooks, QWidget* parent)
    : QMainWindow(parent), settings_(std::move(settings)), hooks_(std::move(hooks)) {
    setWindowTitle("Vistrix: Trellan Tool");
    tabWidget_ = new QTabWidget;
    tabWidget_->setDocumentMode(true);
    setCentralWidget(tabWidget_);
    // Every change of the current tab, by click or by code, ends in selectTab().
    connect(tabWidget_, &QTabWidget::currentChanged, this, [this](int index) { selectTab(index); });

    // The toolbar shares the row of the tabs, which leaves the height of a
    // row to the panels on a laptop screen.
    auto* toolbar = new QToolBar("Tabs");
    toolbar->setObjectName("tabsToolbar");
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(16, 16));
    tabWidget_->setCornerWidget(toolbar, Qt::TopRightCorner);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Ctrl+T belongs to the menu's "New Tab", which reaches this window
    // through the command registry while it is the active one; a second
    // action with the same shortcut would make both ambiguous.
    auto* newTab = toolbar->addAction(style()->standardIcon(QStyle::SP_FileIcon), "New Tab",
                                      [this] { addTab(RateControlMode::manual); });
    newTab->setToolTip("New Tab (Ctrl+T)");
    closeTabAction_ = toolbar->addAction(style()->standardIcon(QStyle::SP_DialogCloseButton), "Close Tab",
                                         [this] { closeSelectedTab(); });
    auto* console = toolbar->addAction(style()->standardIcon(QStyle::SP_ComputerIcon), "Console",
                                       [this] { toggleCommandConsole(); });
    console->setToolTip("Show command output console");
    auto* tools = toolbar->addAction(style()->standardIcon(QStyle::SP_DriveHDIcon), "Required Tools",
                                     [this] { showRequiredTools(); });
    tools->setToolTip("Show which command-line tools are installed and how to install the rest");

    // The window starts with one tab, and closeSelectedTab() refuses to remove the last, so a page
    // is there until the destructor runs.
    addTab(RateControlMode::manual);
    registerGlobalCommands();
    updateWindowTitle();
    // Ctrl+W closes the window; Escape stays with the workspace.
    ui::closeWithKeys(this, false);
}

// The pages go first: their workspaces may still report to the window.
MainWindow::~MainWindow() {
    // Each removal would otherwise emit currentChanged and have selectTab() activate a page that
    // is about to be deleted.
    QSignalBlocker block(tabWidget_);
    while (tabWidget_->count() > 0) {
        QWidget* w = tabWidget_->widget(0);
        // removeTab() takes the page out of the tab widget without deleting it, so it is deleted
        // by hand.
        tabWidget_->removeTab(0);
        delete w;
    }
}

// Like the two functions below, makes its controller on the first call and returns the same one
// afterwards, so a window that was never asked for costs nothing.
CommandConsoleWindowController& MainWindow::consoleWindow() {
    if (!consoleWindow_) consoleWindow_ = new CommandConsoleWindowController(this);
    return *consoleWindow_;
}
RequiredToolsWindowController& MainWindow::requiredToolsWindow() {
    if (!requiredToolsWindow_) requiredToolsWindow_ = new RequiredToolsWindowController(this);
    return *requiredToolsWindow_;
}
AppHelpWindowController& MainWindow::helpWindow() {
    if (!helpWindow_) helpWindow_ = new AppHelpWindowController(this);
    return *helpWindow_;
}

// A hook, when set, takes the place of this window's own console. The toolbar and the registry
// both come through here, so they behave alike.
void MainWindow::toggleCommandConsole() {
    if (hooks_.toggleCommandConsole) return KeyboardCommandRegistry::call(hooks_.toggleCommandConsole);
    consoleWindow().toggleConsolePanel();
}
void MainWindow::showRequiredTools() {
    if (hooks_.showRequiredTools) return KeyboardCommandRegistry::call(hooks_.showRequiredTools);
    requiredToolsWindow().showRequiredToolsWindow();
}
void MainWindow::showHelp() {
    if (hooks_.showHelp) return KeyboardCommandRegistry::call(hooks_.showHelp);
    helpWindow().showHelpWindow();
}

// Takes the rectangle inside the frame and returns one that fits together with the frame. With
// 1366 × 728 available at the origin and frame margins of 1, 30, 1 and 1, a window of 1400 × 800
// at (200, 100) shrinks to 1364 × 697 and moves to (1, 30). An empty available area leaves the
// geometry as it was.
QRect fittedWindowGeometry(const QRect& geometry, const QMargins& frame, const QRect& available) {
    if (available.isEmpty()) return geometry;
    const QSize room(available.width() - frame.left() - frame.right(),
                     available.height() - frame.top() - frame.bottom());
    QRect fitted(geometry.topLeft(), geometry.size().boundedTo(room));
    // The frame goes inside the available area, top-left first.
    QRect outer = fitted.marginsAdded(frame);
    // These calls move the rectangle without resizing it. Left and top are tested last, so the
    // corner with the start of the title bar has the final say.
    if (outer.right() > available.right()) outer.moveRight(available.right());
    if (outer.bottom() > available.bottom()) outer.moveBottom(available.bottom());
    if (outer.left() < available.left()) outer.moveLeft(available.left());
    if (outer.top() < available.top()) outer.moveTop(available.top());
    return outer.marginsRemoved(frame);
}

void MainWindow::fitIntoScreen() {
    // A picture of a window without a display has no screen to fit.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    // The size of a maximized or full-screen window is the window manager's business, and resizing
    // it here would work against that state.
    if (isMaximized() || isFullScreen() || !screen()) return;
    const QRect frameRect = frameGeometry(), inner = geometry();
    // The margins are the differences between the outer and inner rectangles. They are zero while
    // the window has no frame yet, which is why showEvent() calls this more than once.
    const QMargins frame(inner.left() - frameRect.left(), inner.top() - frameRect.top(),
                         frameRect.right() - inner.right(), frameRect.bottom() - inner.bottom());
    const QRect fitted = fittedWindowGeometry(inner, frame, screen()->availableGeometry());
    if (fitted.size() != inner.size()) resize(fitted.size());
    // move() expects the corner of the frame, while the fitted rectangle is the inside: an inner
    // corner of (1, 30) with margins 1 and 30 becomes (0, 0).
    if (fitted.topLeft() != inner.topLeft()) move(fitted.topLeft() - QPoint(frame.left(), frame.top()));
}

void MainWindow::updateWindowTitle() {
    const WorkspacePage* page = currentPage();
    // The conditional yields a temporary optional, which the reference keeps alive to the end of
    // the function. Without a page or a source the title is the application name alone.
    const auto& source = page ? page->workspace()->state().sourceURL : std::nullopt;
    const QString app = QStringLiteral("Vistrix: Trellan Tool");
    setWindowTitle(source ? QFileInfo(*source).fileName() + QStringLiteral(" — ") + app : app);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only the first showing fits the window; after that, a position chosen by the user is left
    // alone when the window is hidden and shown again.
    if (!fittedOnce_) {
        // Within the screen from the first showing on: now, and again once
        // the window manager has put its frame around the window.
        fittedOnce_ = true;
        fitIntoScreen();
        QPointer<MainWindow> self(this);
        for (int delay : {0, 300})
            QTimer::singleShot(delay, this, [self] {
                if (self) self->fitIntoScreen();
            });
    }
    // Runs at every showing, so the commands go to the window shown last even before it is
    // activated.
    registerGlobalCommands();
    // The first window the user ever sees opens the Required Tools window.
    if (appSettings_ && !appSettings_->hasSeenToolRequirements()) {
        // Noted before the window opens, so neither a later showing nor another window with the
        // same settings opens it again.
        appSettings_->setHasSeenToolRequirements(true);
        showRequiredTools();
    }
}

// Returns false when there are no settings, nothing has been saved, or Qt rejects the saved bytes,
// so the caller can choose a size itself. A restored position off the present screen is pulled
// back in by the first showEvent().
bool MainWindow::restoreSavedGeometry() {
    if (!appSettings_) return false;
    const QByteArray geometry = appSettings_->mainWindowGeometry();
    return !geometry.isEmpty() && restoreGeometry(geometry);
}

// Each closing window overwrites the saved geometry, so the one closed last decides it.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (appSettings_) appSettings_->setMainWindowGeometry(saveGeometry());
    QMainWindow::closeEvent(event);
}

// Gives null for an index out of range, including the -1 that currentIndex() returns for an empty
// tab widget.
WorkspacePage* MainWindow::page(int index) const { return qobject_cast<WorkspacePage*>(tabWidget_->widget(index)); }
WorkspacePage* MainWindow::currentPage() const { return page(tabWidget_->currentIndex()); }

void MainWindow::addTab(RateControlMode mode) {
    WorkspaceTab tab{QUuid::createUuid(), QStringLiteral("Untitled"), mode};
    // The entry must be in the list before the page enters the tab widget: adding the first page
    // emits currentChanged at once, and selectTab() ignores an index beyond the list.
    tabs_.push_back(tab);
    // The callback lets the page ask this window to take over the shared commands when the window
    // becomes active.
    auto* page = new WorkspacePage(settings_, mode, [this] { registerGlobalCommands(); });
    const QUuid id = tab.id;
    // The tab is found by id, because its position shifts when a tab before it closes. Comparing
    // titles first avoids relabelling every tab on each small change of state.
    connect(page->workspace(), &Workspace::changed, this, [this, page, id] {
        for (size_t i = 0; i < tabs_.size(); ++i) {
            if (tabs_[i].id == id && tabs_[i].title != page->workspace()->state().tabTitle) {
                tabs_[i].title = page->workspace()->state().tabTitle;
                updateTabTitles();
            }
        }
        if (page == currentPage()) updateWindowTitle();
    });
    // The file dialogs of every tab start in the folder used last.
    page->lastFolder = [this] { return appSettings_ ? appSettings_->lastUsedFolder() : lastFolder_; };
    page->rememberFolder = [this](const QString& folder) {
        if (appSettings_) appSettings_->setLastUsedFolder(folder);
        else lastFolder_ = folder;
    };
    const int index = tabWidget_->addTab(page, tabLabel(tab.title));
    tabWidget_->setTabToolTip(index, tab.title);
    tabWidget_->setCurrentIndex(index);
    // setCurrentIndex() emits nothing when the page is already current, so the selection is also
    // made directly; repeating it sets the same values again.
    selectTab(index);
    closeTabAction_->setEnabled(tabs_.size() >= 2);
    tabWidget_->tabBar()->setVisible(true);
}

// Ignores -1, which Qt reports for an empty tab widget, and any index without an entry in the
// list.
void MainWindow::selectTab(int index) {
    if (index < 0 || size_t(index) >= tabs_.size()) return;
    if (tabWidget_->currentIndex() != index) {
        tabWidget_->setCurrentIndex(index);  // comes back here through currentChanged
        return;
    }
    selectedTabID_ = tabs_[size_t(index)].id;
    // The other pages are switched off before the selected one is switched on, so two monitors are
    // not active at the same time.
    for (int i = 0; i < tabWidget_->count(); ++i)
        if (i != index) page(i)->workspace()->setActive(false);
    page(index)->workspace()->setActive(true);
    updateWindowTitle();
}

// The last tab stays open, in keeping with the disabled toolbar action.
void MainWindow::closeSelectedTab() {
    if (tabs_.size() < 2) return;
    int index = -1;
    for (size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i].id == selectedTabID_) index = int(i);
    if (index < 0) return;
    // The neighbour is remembered by id because the erase shifts positions: when tab 1 of three
    // closes, the next tab moves from 2 to 1.
    const QUuid next = tabs_[size_t(tabIndexAfterClosing(index, int(tabs_.size())))].id;
    tabs_.erase(tabs_.begin() + index);
    QWidget* doomed = tabWidget_->widget(index);
    {
        // removeTab() selects a neighbour of its own choice; with signals blocked, that choice
        // does not reach selectTab().
        QSignalBlocker block(tabWidget_);
        tabWidget_->removeTab(index);
    }
    // Deleted once control is back in the event loop, so code of the page that may still be
    // running can finish first.
    doomed->deleteLater();
    for (size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i].id == next) {
            // Qt may already have made this tab current during the blocked removal, and then no
            // signal comes; the direct call below still activates its workspace.
            tabWidget_->setCurrentIndex(int(i));
            selectTab(int(i));
        }
    closeTabAction_->setEnabled(tabs_.size() >= 2);
}

// Relies on entry i of the list describing tab i of the widget, an order that adding and closing
// both preserve.
void MainWindow::updateTabTitles() {
    for (size_t i = 0; i < tabs_.size(); ++i) {
        tabWidget_->setTabText(int(i), tabLabel(tabs_[i].title));
        tabWidget_->setTabToolTip(int(i), tabs_[i].title);
    }
}

// Overwrites the window-level slots and leaves those of the canvas and workspace alone. The
// registry outlives any window, so the closures hold a guarded pointer: after the window is
// deleted they do nothing until another window registers.
void MainWindow::registerGlobalCommands() {
    auto& r = KeyboardCommandRegistry::shared();
    QPointer<MainWindow> self(this);
    r.openImage = [self] {
        // The page is looked up when the command runs, so the chooser opens for the tab selected
        // at that moment.
        if (self && self->currentPage()) self->currentPage()->chooseSourceImage();
    };
    r.newTab = [self] { if (self) self->addTab(RateControlMode::manual); };
    r.newTargetTab = [self] { if (self) self->addTab(RateControlMode::targetScore); };
    r.toggleCommandConsole = [self] { if (self) self->toggleCommandConsole(); };
    r.showRequiredTools = [self] { if (self) self->showRequiredTools(); };
    r.showHelp = [self] { if (self) self->showHelp(); };
}

}  // namespace vistrix
