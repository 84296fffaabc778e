// The Command Console window: card texts, following the store, the panel's
// life cycle, and the bound on the output a record keeps.
#include "CommandConsoleWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

using namespace vistrix;

namespace {

// Drives the shared command store and the widgets built on it, then compares what their labels
// show with literal texts. The store outlives each test, so the fixture empties it before and
// after. Records start with beginEntry, whose id later pairs finishEntry with the right one; the
// view must have followed by the next line, since its test runs no event loop. The panel test does
// pump events, because widget deletion is deferred. Output capping is tested alone and then
// through the store.
class ConsoleWindowTest : public ::testing::Test {
protected:
    void SetUp() override { CommandConsoleStore::shared().clear(); }
    void TearDown() override {
        CommandConsoleStore::shared().clear();
        // StoreKeepsCappedOutput lowers the limit on the shared store to 100; without this reset,
        // later tests in the same process would inherit it.
        CommandConsoleStore::shared().setOutputLimit(kConsoleOutputLimit);
    }
};

// A label that is absent gives a marker text, so a renamed object name fails the comparison
// readably instead of dereferencing null.
QString childText(const QWidget* w, const char* name) {
    const QLabel* l = w->findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text() : QStringLiteral("<missing>");
}

// Runs the queued tasks (deferred deletes included).
void drainEvents() {
    // Outside a running event loop, processEvents() leaves deferred deletes alone, so they are
    // sent explicitly. Several rounds catch deletes and events posted by the round before.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace

TEST_F(ConsoleWindowTest, StatusDurationColourAndOutputOfARecord) {
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    struct Case {
        std::optional<int> finishedAfterMs;
        std::optional<int32_t> exitStatus;
        std::optional<QString> launchError;
        QString output;
        QString status, duration, shownOutput;
        QColor colour;
    };
    // Durations stay in seconds past a minute, with two decimals: 61'005 ms reads 61.01 s. Output
    // is trimmed at both ends, and output of nothing but whitespace counts as none.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "", "Running", "running", "(no output)", QColor(0xe8, 0x84, 0x00)},
        {500, 0, std::nullopt, "  done\n", "Completed", "0.50 s", "done", QColor(0x28, 0xa7, 0x45)},
        {1234, 2, std::nullopt, "bad\n", "Failed (2)", "1.23 s", "bad", QColor(0xd9, 0x30, 0x25)},
        {61'005, -9, std::nullopt, " \n\t\n ", "Failed (-9)", "61.01 s", "(no output)", QColor(0xd9, 0x30, 0x25)},
        // A launch failure wins over a status written before it.
        {10, 0, QString("No such file"), "", "Launch failed: No such file", "0.01 s", "(no output)",
         QColor(0xd9, 0x30, 0x25)},
    };
    for (const Case& c : cases) {
        CommandConsoleEntry e;
        e.id = QUuid::createUuid();
        e.commandLine = "/usr/bin/cjxl 'a b.png' out.jxl";
        e.startedAt = start;
        // Without a finish time the record counts as still running, and its duration reads
        // "running" instead of a number.
        if (c.finishedAfterMs) e.finishedAt = start.addMSecs(*c.finishedAfterMs);
        e.exitStatus = c.exitStatus;
        e.launchError = c.launchError;
        e.output = c.output;
        EXPECT_EQ(e.statusText(), c.status);
        EXPECT_EQ(consoleDurationText(e), c.duration) << c.status.toStdString();
        EXPECT_EQ(consoleOutputText(e), c.shownOutput) << c.status.toStdString();
        EXPECT_EQ(consoleStatusColor(e), c.colour) << c.status.toStdString();

        // The card shows the same texts.
        CommandConsoleEntryView card(e);
        EXPECT_EQ(childText(&card, "status"), c.status);
        EXPECT_EQ(childText(&card, "duration"), c.duration);
        EXPECT_EQ(childText(&card, "commandLine"), e.commandLine);
        EXPECT_EQ(childText(&card, "output"), c.shownOutput);
        EXPECT_EQ(card.findChild<QLabel*>("status")->palette().color(QPalette::WindowText), c.colour);
    }
}

TEST_F(ConsoleWindowTest, ViewFollowsTheStore) {
    CommandConsoleStore& store = CommandConsoleStore::shared();
    CommandConsoleView view(store);
    EXPECT_TRUE(view.isShowingEmptyState());
    EXPECT_FALSE(view.clearButton()->isEnabled());
    EXPECT_EQ(view.findChild<QLabel*>("emptyTitle")->text(), "No command output yet");

    const QUuid first = store.beginEntry("/usr/bin/cwebp in.png");
    ASSERT_EQ(view.cards().size(), 1);
    EXPECT_FALSE(view.isShowingEmptyState());
    EXPECT_TRUE(view.clearButton()->isEnabled());
    EXPECT_EQ(childText(view.cards()[0], "status"), "Running");
    EXPECT_EQ(childText(view.cards()[0], "duration"), "running");

    const QUuid second = store.beginEntry("/usr/bin/dwebp out.webp");
    // The older command ends while the newer one still runs, so the update has to find its card by
    // id, not by position.
    store.finishEntry(first, 0, "Saved file out.webp\n");
    ASSERT_EQ(view.cards().size(), 2);
    // Newest first; the finished command shows its end in place.
    EXPECT_EQ(view.cards()[0]->entry().id, second);
    EXPECT_EQ(view.cards()[1]->entry().id, first);
    EXPECT_EQ(childText(view.cards()[1], "status"), "Completed");
    EXPECT_EQ(childText(view.cards()[1], "output"), "Saved file out.webp");
    // The store takes real times here, so only the unit is checked; "running" would not end this
    // way.
    EXPECT_TRUE(childText(view.cards()[1], "duration").endsWith(" s"));

    view.clearButton()->click();
    EXPECT_TRUE(store.entries().isEmpty());
    EXPECT_TRUE(view.cards().isEmpty());
    EXPECT_TRUE(view.isShowingEmptyState());
    EXPECT_FALSE(view.clearButton()->isEnabled());
    // The end of a cleared command changes nothing.
    store.finishEntry(second, 1, "late");
    EXPECT_TRUE(view.cards().isEmpty());
}

TEST_F(ConsoleWindowTest, PanelToggleReuseAndRelease) {
    auto controller = std::make_unique<CommandConsoleWindowController>();
    EXPECT_EQ(controller->panel(), nullptr);
    controller->toggleConsolePanel();
    // A QPointer turns null when its widget is destroyed, which lets the checks below tell a
    // hidden panel from a deleted one.
    QPointer<QWidget> panel = controller->panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), "Command Console");
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(panel->minimumSize(), QSize(560, 320));
    // The content asks for at least 760 × 460.
    EXPECT_GE(panel->minimumSizeHint().width(), 760);
    EXPECT_GE(panel->minimumSizeHint().height(), 460);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        // The distance is |dx| + |dy|, so 4 allows for rounding of about two pixels each way.
        EXPECT_LE((panel->frameGeometry().center() - s->availableGeometry().center()).manhattanLength(), 4);
    }

    // Closed with its close button: hidden but kept; the toggle shows it again.
    panel->move(panel->pos() + QPoint(30, 20));
    // Read back after the move, off centre by now, so a toggle that centred the panel again would
    // fail the later check.
    const QPoint moved = panel->pos();
    panel->close();
    // Had closing queued a delete, it would run here; the pointer means nothing as proof before
    // that.
    drainEvents();
    ASSERT_TRUE(panel);
    controller->toggleConsolePanel();
    EXPECT_EQ(controller->panel(), panel.data());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->pos(), moved);

    // Toggled while shown: closed and forgotten; the next toggle makes a new one.
    controller->toggleConsolePanel();
    // The controller must forget the panel at once, while the widget itself need only be gone
    // after the drain.
    EXPECT_EQ(controller->panel(), nullptr);
    drainEvents();
    EXPECT_TRUE(panel.isNull());
    controller->toggleConsolePanel();
    QPointer<QWidget> second = controller->panel();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->isVisible());

    controller.reset();
    drainEvents();
    EXPECT_TRUE(second.isNull());
}

TEST(ConsoleOutputCap, KeepsHeadAndTailAndSaysWhatWasCut) {
    EXPECT_EQ(capConsoleOutput("short", 16), "short");
    // The limit is inclusive: 16 characters under a limit of 16 come back without a notice.
    EXPECT_EQ(capConsoleOutput(QString(16, 'x'), 16), QString(16, 'x'));

    // 6000 characters against a limit of 1000 lose 5000: the last 100 of the head and the first
    // 4900 of the middle. The tail has only 400, so 100 of the middle survive before it.
    const QString head(600, 'h'), middle(5000, 'm'), tail(400, 't');
    // The first and last 500 characters stay around a notice of the 5000 cut.
    EXPECT_EQ(capConsoleOutput(head + middle + tail, 1000),
              QString(500, 'h') + QString::fromUtf8("\n[\u2026 5000 characters of output omitted \u2026]\n") +
                  QString(100, 'm') + tail);

    // A character outside the basic plane on either cut stays whole.
    const QString clef = QString::fromUcs4(U"\U0001D11E");
    // Each clef takes two UTF-16 units, 200 in all. Half of 51 rounds down to 25, an odd count, so
    // a plain cut there would split a pair.
    const QString pairs = clef.repeated(100);
    const QString cut = capConsoleOutput(pairs, 51);
    for (qsizetype i = 0; i < cut.size(); ++i) {
        if (cut[i].isHighSurrogate()) {
            ASSERT_LT(i + 1, cut.size());
            EXPECT_TRUE(cut[i + 1].isLowSurrogate());
            // Skips the low half just checked, so a low surrogate that reaches the else branch has
            // no partner before it.
            ++i;
        } else {
            EXPECT_FALSE(cut[i].isLowSurrogate()) << i;
        }
    }
}

TEST_F(ConsoleWindowTest, StoreKeepsCappedOutput) {
    CommandConsoleStore& store = CommandConsoleStore::shared();
    store.setOutputLimit(100);
    const QUuid id = store.beginEntry("/usr/bin/exiftool x");
    // 1160 characters with a limit of 100 keep 50 at each end and lose 1060: 30 a, 1000 b and 30
    // c.
    store.finishEntry(id, 0, QString(80, 'a') + QString(1000, 'b') + QString(80, 'c'));
    const QString kept = store.entries().first().output;
    // The notice comes on top of the 100 kept characters, so the stored text may exceed the limit
    // itself.
    EXPECT_LT(kept.size(), 200);
    EXPECT_TRUE(kept.startsWith(QString(50, 'a')));
    EXPECT_TRUE(kept.endsWith(QString(50, 'c')));
    EXPECT_TRUE(kept.contains("1060 characters of output omitted"));
}
