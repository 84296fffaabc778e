/*
 * Shows the command records as a column of cards in a tool window. The view listens to the store's
 * change signal and, on each one, matches its cards to the records by id, so a card survives while
 * its record is updated from running to finished. The controller creates the window on first use,
 * puts a newly built view in it each time it is shown, and closes it when toggled or destroyed.
 * The store is held by reference and must outlive both the view and the controller.
 */
#include "CommandConsoleWindow.h"

#include "AuxiliaryWindowsStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vistrix {

using namespace ui;

QString consoleDurationText(const CommandConsoleEntry& entry) {
    if (!entry.finishedAt) return QStringLiteral("running");
    // Both times are wall-clock times, so a clock change during the run shows up in the result. A
    // difference of 1530 ms gives "1.53 s".
    const double seconds = double(entry.startedAt.msecsTo(*entry.finishedAt)) / 1000.0;
    return QString::asprintf("%.2f s", seconds);
}

QColor consoleStatusColor(const CommandConsoleEntry& entry) {
    // Tested before the exit status, which a failed launch leaves empty; the other order would
    // show the failure in orange.
    if (entry.launchError) return red();
    if (!entry.exitStatus) return orange();
    return *entry.exitStatus != 0 ? red() : green();
}

QString consoleOutputText(const CommandConsoleEntry& entry) {
    const QString trimmed = entry.output.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("(no output)") : trimmed;
}

// ---------------------------------------------------------------- card

CommandConsoleEntryView::CommandConsoleEntryView(const CommandConsoleEntry& entry, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new RoundedBox(QPalette::AlternateBase, 8, 0.12);
    outer->addWidget(card);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    status_ = label({}, TextStyle::caption, QFont::DemiBold);
    status_->setObjectName(QStringLiteral("status"));
    duration_ = label({}, TextStyle::caption);
    duration_->setObjectName(QStringLiteral("duration"));
    setSecondaryTextColor(duration_);
    row->addWidget(status_);
    row->addWidget(duration_);
    row->addStretch(1);
    layout->addLayout(row);

    commandLine_ = label({}, TextStyle::caption, QFont::Normal, true, true);
    commandLine_->setObjectName(QStringLiteral("commandLine"));
    commandLine_->setWordWrap(true);
    layout->addWidget(commandLine_);

    auto* outputBox = new RoundedBox(QPalette::Base, 6);
    auto* outputLayout = new QVBoxLayout(outputBox);
    outputLayout->setContentsMargins(10, 10, 10, 10);
    output_ = label({}, TextStyle::caption, QFont::Normal, true, true);
    output_->setObjectName(QStringLiteral("output"));
    output_->setWordWrap(true);
    output_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSecondaryTextColor(output_);
    outputLayout->addWidget(output_);
    layout->addWidget(outputBox);

    // The labels were created empty; this call fills them the same way as later updates do.
    setEntry(entry);
}

void CommandConsoleEntryView::setEntry(const CommandConsoleEntry& entry) {
    // The copy is what reload() compares with the store's record to decide whether the labels need
    // setting again.
    entry_ = entry;
    status_->setText(entry.statusText());
    setTextColor(status_, consoleStatusColor(entry));
    duration_->setText(consoleDurationText(entry));
    commandLine_->setText(entry.commandLine);
    output_->setText(consoleOutputText(entry));
}

// ---------------------------------------------------------------- console view

CommandConsoleView::CommandConsoleView(CommandConsoleStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    setMinimumSize(760, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new RoundedBox(QPalette::AlternateBase, 0);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 12, 12, 12);
    headerLayout->addWidget(iconLabel(QStringLiteral("terminal"), QStringLiteral("Command Console"),
                                      textFont(TextStyle::headline)));
    headerLayout->addStretch(1);
    clear_ = new QPushButton(QStringLiteral("Clear"));
    connect(clear_, &QPushButton::clicked, this, [this] { store_.clear(); });
    headerLayout->addWidget(clear_);
    layout->addWidget(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    stack_ = new QStackedWidget;
    layout->addWidget(stack_, 1);

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setBackgroundRole(QPalette::Window);
    auto* cards = new QWidget;
    cards->setBackgroundRole(QPalette::Window);
    cardLayout_ = new QVBoxLayout(cards);
    cardLayout_->setContentsMargins(12, 12, 12, 12);
    cardLayout_->setSpacing(10);
    // The stretch stays the last item and pushes the cards to the top. reload() inserts at indexes
    // below the number of records, hence ahead of it.
    cardLayout_->addStretch(1);
    scroll_->setWidget(cards);
    stack_->addWidget(scroll_);

    emptyState_ = new QWidget;
    emptyState_->setBackgroundRole(QPalette::Window);
    auto* emptyLayout = new QVBoxLayout(emptyState_);
    emptyLayout->setSpacing(10);
    emptyLayout->addStretch(1);
    auto* symbol = new QLabel;
    symbol->setPixmap(symbolIcon(QStringLiteral("terminal")).pixmap(36, 36));
    symbol->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(symbol);
    auto* title = label(QStringLiteral("No command output yet"), TextStyle::callout, QFont::Medium);
    title->setAlignment(Qt::AlignCenter);
    title->setObjectName(QStringLiteral("emptyTitle"));
    emptyLayout->addWidget(title);
    auto* hint = label(
        QStringLiteral("Run a compression job to capture encoder, decoder, metadata, and metric command output."),
        TextStyle::caption);
    hint->setObjectName(QStringLiteral("emptyHint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setMaximumWidth(420);
    setSecondaryTextColor(hint);
    emptyLayout->addWidget(hint, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    stack_->addWidget(emptyState_);

    // The signal only reports later changes, so reload() is also called once here to show the
    // records the store already holds.
    connect(&store_, &CommandConsoleStore::entriesChanged, this, &CommandConsoleView::reload);
    reload();
}

QList<CommandConsoleEntryView*> CommandConsoleView::cards() const {
    QList<CommandConsoleEntryView*> list;
    for (int i = 0; i < cardLayout_->count(); ++i) {
        // The trailing stretch has no widget; the cast then gives null and the item is skipped.
        if (auto* card = qobject_cast<CommandConsoleEntryView*>(cardLayout_->itemAt(i)->widget())) list << card;
    }
    return list;
}

bool CommandConsoleView::isShowingEmptyState() const { return stack_->currentWidget() == emptyState_; }

// Brings the cards in line with the store: existing cards are updated in
// place, new ones made, removed ones deleted, and the order set newest first.
void CommandConsoleView::reload() {
    const QList<CommandConsoleEntry>& entries = store_.entries();
    QHash<QUuid, CommandConsoleEntryView*> next;
    next.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const CommandConsoleEntry& entry = entries[i];
        // Taking the card out of the old map means that whatever is left there after the loop
        // belongs to records no longer in the store.
        CommandConsoleEntryView* card = cardsByID_.take(entry.id);
        if (!card) {
            card = new CommandConsoleEntryView(entry);
        } else if (!(card->entry() == entry)) {
            card->setEntry(entry);
        }
        next.insert(entry.id, card);
        // Positions before i are already right. With cards A, B and records C, A, B, the new card
        // C goes in at 0 and shifts the others, which then match at 1 and 2 and are not touched.
        // With cards A, B, C and records A, C, card C moves ahead of B, and B is removed below.
        QLayoutItem* at = cardLayout_->itemAt(int(i));
        if (!at || at->widget() != card) {
            cardLayout_->removeWidget(card);
            cardLayout_->insertWidget(int(i), card);
        }
    }
    // These cards have been pushed behind the current ones by the loop above. Each is deleted at
    // once, so a pointer obtained earlier from cards() may dangle after a reload.
    for (CommandConsoleEntryView* gone : std::as_const(cardsByID_)) {
        cardLayout_->removeWidget(gone);
        delete gone;
    }
    cardsByID_ = std::move(next);
    clear_->setEnabled(!entries.isEmpty());
    // The cast gives both branches of the conditional the same pointer type.
    stack_->setCurrentWidget(entries.isEmpty() ? emptyState_ : static_cast<QWidget*>(scroll_));
}

// ---------------------------------------------------------------- controller

CommandConsoleWindowController::CommandConsoleWindowController(QWidget* owner, CommandConsoleStore& store)
    : QObject(owner), owner_(owner), store_(store) {}

CommandConsoleWindowController::~CommandConsoleWindowController() {
    if (!panel_) return;
    // The panel goes from a task of the main thread, as the other shell
    // windows do.
    QPointer<QWidget> panel = panel_;
    // The lambda holds its own guarded pointer because the controller is gone when it runs. With
    // the panel as context object, the call is dropped if the panel is destroyed first.
    QTimer::singleShot(0, panel, [panel] {
        if (!panel) return;
        panel->close();
        panel->deleteLater();
    });
}

void CommandConsoleWindowController::toggleConsolePanel() {
    // A panel the user has closed still exists but is not visible, so it takes the path below and
    // is shown again.
    if (panel_ && panel_->isVisible()) {
        panel_->close();
        panel_->deleteLater();
        // deleteLater() leaves the object alive until the event loop runs, so the guarded pointer
        // would not be null yet. Without the reset, showing the console again right away would
        // reuse a panel about to be destroyed.
        panel_ = nullptr;
        return;
    }
    showConsolePanel();
}

void CommandConsoleWindowController::showConsolePanel() {
    auto* content = new CommandConsoleView(store_);
    if (panel_) {
        // An existing panel keeps its size and place; only its content is replaced.
        setContent(panel_, content);
        bringToFront(panel_);
        return;
    }
    QWidget* panel = makeToolWindow(owner_, QStringLiteral("Command Console"));
    panel->setMinimumSize(560, 320);
    setContent(panel, content);
    panel->resize(760, 460);
    centreOnScreen(panel, owner_);
    bringToFront(panel);
    panel_ = panel;
}

}  // namespace vistrix
