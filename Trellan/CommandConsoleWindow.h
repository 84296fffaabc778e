// The Command Console: a floating tool window listing every command the
// application ran (newest first) with its status, duration, command line and
// output, read from the shared console store.
#pragma once

#include "CommandConsole.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace vistrix {

// "running" while the command runs, else the seconds it took as "%.2f s".
QString consoleDurationText(const CommandConsoleEntry& entry);
// Red for a launch failure, orange while running, red for a non-zero status,
// green for status 0.
QColor consoleStatusColor(const CommandConsoleEntry& entry);
// The output without surrounding white space, or "(no output)".
QString consoleOutputText(const CommandConsoleEntry& entry);

// The card of one record.
class CommandConsoleEntryView final : public QWidget {
    Q_OBJECT
public:
    explicit CommandConsoleEntryView(const CommandConsoleEntry& entry, QWidget* parent = nullptr);
    void setEntry(const CommandConsoleEntry& entry);
    const CommandConsoleEntry& entry() const { return entry_; }

private:
    CommandConsoleEntry entry_;
    QLabel* status_;
    QLabel* duration_;
    QLabel* commandLine_;
    QLabel* output_;
};

// The panel's content: header with "Clear", then the cards or the empty state.
// Follows the store as it changes.
class CommandConsoleView final : public QWidget {
    Q_OBJECT
public:
    explicit CommandConsoleView(CommandConsoleStore& store, QWidget* parent = nullptr);
    CommandConsoleStore& store() const { return store_; }
    // The cards shown, in display order (newest first).
    QList<CommandConsoleEntryView*> cards() const;
    QPushButton* clearButton() const { return clear_; }
    bool isShowingEmptyState() const;

private:
    void reload();
    CommandConsoleStore& store_;
    QPushButton* clear_;
    QStackedWidget* stack_;
    QWidget* emptyState_;
    QScrollArea* scroll_;
    QVBoxLayout* cardLayout_;
    QHash<QUuid, CommandConsoleEntryView*> cardsByID_;
};

// Owns the console panel. The toolbar button and the console command call
// togglePanel(). Releasing the controller closes its panel.
class CommandConsoleWindowController final : public QObject {
    Q_OBJECT
public:
    // `owner` (may be null) is the widget whose window the panel floats
    // above; the controller becomes its child and goes with it.
    explicit CommandConsoleWindowController(QWidget* owner = nullptr,
                                            CommandConsoleStore& store = CommandConsoleStore::shared());
    ~CommandConsoleWindowController() override;

    // Closes and forgets a visible panel; otherwise shows it.
    void toggleConsolePanel();
    // Shows the panel (creating it centred the first time), with fresh content.
    void showConsolePanel();
    QWidget* panel() const { return panel_; }

private:
    QPointer<QWidget> owner_;
    CommandConsoleStore& store_;
    QPointer<QWidget> panel_;
};

}  // namespace vistrix
