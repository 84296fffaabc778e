// The desktop's habits and words: the wheel goes to the panel unless a control
// has focus, the results fit a wide window, Ctrl+W and Escape close windows,
// the main window comes back where it was, and no text names another
// platform's programs or keys.
#include "AboutWindow.h"
#include "AppSettings.h"
#include "AppShell.h"
#include "AuxiliaryWindows.h"
#include "AuxiliaryWindowsStyle.h"
#include "CodecPanelView.h"
#include "CommandConsoleWindow.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "isolated_shell.h"
#include "shell_test_support.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace vistrix;
using namespace shelltest;

namespace {

using Shell = IsolatedShell;

// Loads a small test image into the window's workspace.
bool loadImage(MainWindow* window) {
    // Loading goes on after loadSource returns, so the answer comes from the wait: true once the
    // state holds a source image, false if the time limit passes first. A false result stops the
    // calling test at its ASSERT.
    Workspace* workspace = window->currentPage()->workspace();
    workspace->loadSource(QStringLiteral(VISTRIX_TEST_IMAGES "/block.png"));
    return waitFor([workspace] { return workspace->state().sourceImage.has_value(); }, 30000);
}

// Turns the wheel one notch down over the middle of `target`, delivered as
// the application delivers the window system's wheel events: to the widget
// under the pointer, then to each parent in turn until one accepts it (a
// synthesized event does not travel on by itself).
void wheelDown(QWidget* target) {
    // The screen point is fixed once, from the widget the wheel is over. Each parent in the walk
    // then gets this same point, mapped into its own coordinates.
    const QPoint global = target->mapToGlobal(target->rect().center());
    for (QWidget* w = target; w; w = w->parentWidget()) {
        const QPointF local = w->mapFromGlobal(QPointF(global));
        // A new event is built for each widget, because the local position differs and the
        // accepted flag must start fresh. Qt counts wheel turns in eighths of a degree: 120 is one
        // notch of 15 degrees, and the minus sign turns it toward the user, which scrolls down.
        QWheelEvent event(local, QPointF(global), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &event);
        // sendEvent returns after the handler has run, so the flag already holds its answer. The
        // walk also ends at a window, since a window can have a parent widget of its own and the
        // wheel must not pass on to that one.
        if (event.isAccepted() || w->isWindow()) return;
    }
}

}  // namespace

TEST(PlatformHabits, WheelOverUnfocusedControlScrollsThePanel) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    CodecPanelView* view = window->currentPage()->panelView(0);
    // A short panel, so that its controls scroll.
    view->setFixedHeight(260);
    // The new height takes effect on the scroll bar's range through the layout, which needs the
    // pending events processed first. With a range of 0 the bar could not move and the later
    // checks would mean nothing.
    drain();
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    const QList<QSlider*> sliders = view->controlsCard()->findChildren<QSlider*>();
    ASSERT_FALSE(sliders.isEmpty());
    QSlider* slider = sliders.first();
    // Qt::StrongFocus takes focus by Tab and by click but not by the wheel. With Qt::WheelFocus,
    // the turn of the wheel would itself give the control focus.
    EXPECT_EQ(slider->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(view->codecPicker()->focusPolicy(), Qt::StrongFocus);

    const int value = slider->value();
    const QString codec = view->codecPicker()->currentText();
    wheelDown(slider);
    wheelDown(view->codecPicker());
    drain();
    EXPECT_EQ(slider->value(), value);
    EXPECT_EQ(view->codecPicker()->currentText(), codec);
    // Unchanged values would also result if the events went nowhere; a moved bar shows that they
    // travelled from the controls up to the scroll area.
    EXPECT_GT(bar->value(), 0) << "the wheel scrolls the panel instead";

    // With focus the control takes the wheel.
    slider->setFocus();
    // A widget has focus only while its window is active, so this builds on the activation at the
    // start of the test.
    ASSERT_TRUE(waitFor([slider] { return slider->hasFocus(); }));
    // Read after the focus change, so that the comparison below covers just the coming wheel event
    // and nothing the focus itself may have moved.
    const int scrolled = bar->value();
    wheelDown(slider);
    drain();
    EXPECT_NE(slider->value(), value);
    EXPECT_EQ(bar->value(), scrolled);
}

TEST(PlatformHabits, WideWindowShowsEveryPanelsResults) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1920, 1080);
    ASSERT_TRUE(activate(window));
    drain();
    for (int i = 0; i < 4; ++i) {
        CodecPanelView* view = window->currentPage()->panelView(i);
        // The two flags tell which layout the panel believes it has; the geometry checks below
        // confirm it on the real widgets.
        EXPECT_TRUE(view->resultsBeside()) << i;
        EXPECT_FALSE(view->isCompact()) << i;
        // Outside the controls' scroll area, and whole inside the panel.
        QWidget* results = view->resultsBlock();
        // Inside the scroll area the lines could be scrolled out of sight and still count as
        // present.
        EXPECT_FALSE(view->scrollArea()->isAncestorOf(results)) << i;
        const QList<QLabel*> lines = results->findChildren<QLabel*>();
        // Also keeps the loop below from passing because it found no labels to check.
        ASSERT_GE(lines.size(), 18) << i;  // the nine lines, label and value
        for (QLabel* line : lines) {
            // mapTo carries the label's top left corner through the nested parents into the
            // panel's coordinates. A label at y 500 and 20 high covers rows 500 to 519, so a panel
            // 510 high, whose last row is 509, fails the check.
            const QRect shown(line->mapTo(view, QPoint(0, 0)), line->size());
            EXPECT_TRUE(view->rect().contains(shown))
                << "panel " << i << " line \"" << line->text().toStdString() << "\" at " << shown.y() << " of "
                << view->height();
        }
    }
    // A narrow window stacks them again.
    window->resize(1400, 860);
    drain();
    EXPECT_FALSE(window->currentPage()->panelView(0)->resultsBeside());
}

TEST(PlatformHabits, CtrlWAndEscapeCloseTheAuxiliaryWindows) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    ASSERT_TRUE(loadImage(window));
    struct Case {
        const char* name;
        // Shows the window and returns it as a plain QWidget. It runs once for each key, so it
        // must also work after the window was closed in the round before.
        std::function<QWidget*()> open;
    };
    const Case cases[] = {
        {"console", [&] { window->consoleWindow().showConsolePanel(); return window->consoleWindow().panel(); }},
        {"required tools",
         [&] { window->requiredToolsWindow().showRequiredToolsWindow(); return window->requiredToolsWindow().panel(); }},
        {"help", [&] { window->helpWindow().showHelpWindow(); return window->helpWindow().window(); }},
        {"about", [&] { AboutWindowController::shared().showAboutWindow(); return AboutWindowController::shared().window(); }},
        {"settings", [&] { f.shell->showSettingsWindow(); return f.shell->settingsWindow().window(); }},
        {"file specs",
         [&] {
             // A toggle, unlike the other entries, so it depends on the previous round having left
             // the window closed.
             window->currentPage()->toggleOriginalSpecs();
             return window->currentPage()->originalFileSpecsWindow()->panel();
         }},
    };
    const std::pair<int, Qt::KeyboardModifiers> keys[] = {{Qt::Key_W, Qt::ControlModifier},
                                                          {Qt::Key_Escape, Qt::NoModifier}};
    for (const Case& c : cases) {
        for (auto [key, modifiers] : keys) {
            // Closing may hide the window or destroy it. QPointer turns null when the widget is
            // deleted, so both outcomes can be told apart below without touching a dead object.
            QPointer<QWidget> w = c.open();
            ASSERT_TRUE(w) << c.name;
            ASSERT_TRUE(activate(w)) << c.name;
            keyClick(w, key, modifiers);
            // The lambda's copy of the QPointer follows the deletion as well.
            EXPECT_TRUE(waitFor([w] { return !w || !w->isVisible(); })) << c.name << " stays open after key " << key;
            // Runs just when the key failed to close the window, so that one failure does not
            // leave it in the way of the next rounds.
            if (w && w->isVisible()) w->hide();
            drain();
        }
    }
    // The main window closes with Ctrl+W; Escape leaves it open.
    ASSERT_TRUE(activate(window));
    QPointer<MainWindow> guard(window);
    keyClick(window, Qt::Key_Escape);
    // There is no change to wait for when the window is meant to stay, so the pending events are
    // processed and the state is checked once.
    drain();
    ASSERT_TRUE(guard && window->isVisible());
    keyClick(window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return !guard || !guard->isVisible(); }));
}

TEST(PlatformHabits, MainWindowGeometrySurvivesARestart) {
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.json");
    QRect before;
    {
        // The inner block destroys the first window, settings and store, in that order, before the
        // second set is built. What the second window restores can therefore come only through the
        // file.
        JsonSettingsStore store(path);
        store.setValue("hasSeenToolRequirements", true);
        AppSettings settings(store);
        MainWindow window(settings);
        EXPECT_FALSE(window.restoreSavedGeometry()) << "nothing stored yet";
        window.resize(1500, 900);
        window.move(40, 30);
        ASSERT_TRUE(activate(&window));
        // The geometry is read back instead of assuming the requested numbers: move places the
        // frame, while geometry leaves the frame out, and the platform may adjust both.
        before = window.geometry();
        // The test makes no call to save, so the window has to store its geometry by itself by the
        // time the block ends.
        window.close();
    }
    JsonSettingsStore store(path);
    AppSettings settings(store);
    MainWindow window(settings);
    // Restored before show, so that the window first appears in its old place.
    ASSERT_TRUE(window.restoreSavedGeometry());
    window.show();
    drain();
    EXPECT_EQ(window.geometry(), before);
    window.hide();
}

// Every text of every window: no other platform's programs, places or keys.
TEST(PlatformWords, NoWindowNamesAnotherPlatform) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    ASSERT_TRUE(loadImage(window));
    // The check walks widgets that exist, so each window is opened first to have its texts
    // included.
    window->consoleWindow().showConsolePanel();
    window->requiredToolsWindow().showRequiredToolsWindow();
    ASSERT_TRUE(waitFor([&] {
        RequiredToolsView* view = window->requiredToolsWindow().view();
        // No view yet counts as not ready, so the wait goes on. Waiting for the probes means that
        // the rows are read with their final texts.
        if (!view) return false;
        for (RequiredToolRow* row : view->rows())
            if (!row->probeFinished()) return false;
        return true;
    }, 60000));
    window->helpWindow().showHelpWindow();
    AboutWindowController::shared().showAboutWindow();
    f.shell->showSettingsWindow();
    window->currentPage()->toggleOriginalSpecs();
    drain();

    // The search respects case, and the space in "brew " lets it match "brew install" but not
    // "brewery". The two escapes are the signs of the Command and Option keys.
    const QStringList forbidden = {"Homebrew", "brew ", "macOS", QString::fromUtf8("\u2318"), "Finder", "ImageIO",
                                   QString::fromUtf8("\u2325")};
    // Offending texts are collected and reported together at the end, so one run shows them all. A
    // text that stays on screen is listed once for each pass.
    QStringList offending;
    auto check = [&](const QString& where, const QString& text) {
        for (const QString& word : forbidden)
            if (text.contains(word)) offending << where + ": " + text;
    };
    auto checkAll = [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            QList<QWidget*> widgets = top->findChildren<QWidget*>();
            // findChildren leaves out the widget it is called on, so the window itself is added.
            widgets << top;
            for (QWidget* w : widgets) {
                const QString where = QString::fromLatin1(w->metaObject()->className());
                check(where, w->windowTitle());
                check(where, w->toolTip());
                check(where, w->accessibleName());
                if (auto* l = qobject_cast<QLabel*>(w)) check(where, l->text());
                if (auto* b = qobject_cast<QAbstractButton*>(w)) check(where, b->text());
                if (auto* e = qobject_cast<QLineEdit*>(w)) check(where, e->text() + e->placeholderText());
                if (auto* c = qobject_cast<QComboBox*>(w))
                    for (int i = 0; i < c->count(); ++i) check(where, c->itemText(i));
                // Checks the full text, as the label may show a shortened one. dynamic_cast needs
                // no Q_OBJECT macro in the class, which qobject_cast does.
                if (auto* m = dynamic_cast<ui::MiddleElidedLabel*>(w)) check(where, m->fullText());
                for (QAction* a : w->actions()) check(where, a->text() + a->toolTip());
            }
        }
        for (QAction* top : window->menuBar()->actions()) {
            check("menu", top->text());
            if (top->menu())
                for (QAction* a : top->menu()->actions()) check("menu", a->text() + a->toolTip());
        }
    };
    checkAll();
    // Every codec's controls and their help.
    Workspace* workspace = window->currentPage()->workspace();
    for (CompressionCodec codec : allCodecs()) {
        workspace->editPanel(0, [codec](CodecPanel& p) {
            p.codec = codec;
            codecDidChange(p, codec);
        });
        // Lets the panel bring its controls in line with the new codec before they are read.
        drain();
        checkAll();
    }
    EXPECT_TRUE(offending.isEmpty()) << offending.join('\n').toStdString();
}

// Dark appearance reaches the panels and their columns, and a picker's
// selected segment stands out from the others.
TEST(PlatformHabits, PanelsFollowDarkAppearance) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    // Paints the widget into an image and reads one pixel; lightness runs from 0 for black to 255
    // for white.
    auto lightnessAt = [](QWidget* w, QPoint p) { return QColor(w->grab().toImage().pixel(p)).lightness(); };
    CodecPanelView* view = window->currentPage()->panelView(1);
    auto checkedAndNot = [view] {
        // First is a checked button, second an unchecked one; when several match, the last one
        // found stays. A side without a match remains null and fails the ASSERT in the loop below.
        std::pair<QToolButton*, QToolButton*> pair{nullptr, nullptr};
        for (QToolButton* b : view->controlsCard()->findChildren<QToolButton*>()) {
            if (!b->isCheckable() || !b->isVisible()) continue;
            (b->isChecked() ? pair.first : pair.second) = b;
        }
        return pair;
    };
    // Both changes happen on the open window, so the test covers repainting and not just the
    // colours at creation.
    for (AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        f.shell->settings().setAppearance(appearance);
        drain();
        const bool dark = appearance == AppAppearance::dark;
        QWidget* column = view->parentWidget();
        // Both sides are booleans: a lightness of 40 gives true and fits dark, 240 gives false and
        // fits light. The points lie near the left edge at half height.
        EXPECT_EQ(lightnessAt(column, QPoint(4, column->height() / 2)) < 128, dark);
        EXPECT_EQ(lightnessAt(view, QPoint(6, view->height() / 2)) < 128, dark);
        auto [checked, other] = checkedAndNot();
        ASSERT_TRUE(checked && other);
        const QColor selected = checked->grab().toImage().pixel(checked->rect().center() + QPoint(0, 3));
        const QColor plain = other->grab().toImage().pixel(other->rect().center() + QPoint(0, 3));
        // Adds the differences in lightness and hue, so either can make the segment stand out.
        // Lightness 120 with hue 210 against a grey of lightness 100, whose hue Qt gives as -1,
        // makes 20 + 211 = 231. Two greys of 200 and 170 make just 30 and fail.
        EXPECT_GT(std::abs(selected.lightness() - plain.lightness()) + std::abs(selected.hue() - plain.hue()), 40)
            << selected.name().toStdString() << " vs " << plain.name().toStdString();
    }
    f.shell->settings().setAppearance(AppAppearance::automatic);
}
