// The main window on the screens people have: it opens within a laptop's
// screen, every panel's figures and its Export button stay in view without
// scrolling, in light and in dark appearance; the rules it is fitted by.
#include "AppSettings.h"
#include "AppShell.h"
#include "AuxiliaryWindowsStyle.h"
#include "CodecPanelView.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "Workspace.h"
#include "isolated_shell.h"
#include "shell_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace vistrix;
using namespace shelltest;

namespace {

using Shell = IsolatedShell;

void settle(int ms = 400) {
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + ms;
    waitFor([until] { return QDateTime::currentMSecsSinceEpoch() > until; });
}

QString describe(const QWidget* w) {
    QString name = w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName();
    if (const auto* l = qobject_cast<const QLabel*>(w)) name += " \"" + l->text() + "\"";
    return name;
}

// Whether `w` is shown whole: visible, inside its window, cut by none of the
// widgets that hold it (a scroll area's viewport included), and tall enough
// for its wrapped text.
::testing::AssertionResult showsWhole(QWidget* w) {
    if (!w) return ::testing::AssertionFailure() << "missing";
    if (!w->isVisible()) return ::testing::AssertionFailure() << describe(w).toStdString() << " is hidden";
    for (QWidget* holder = w->parentWidget(); holder; holder = holder->parentWidget()) {
        const QRect inHolder(w->mapTo(holder, QPoint(0, 0)), w->size());
        if (!holder->rect().contains(inHolder))
            return ::testing::AssertionFailure()
                   << describe(w).toStdString() << " at (" << inHolder.x() << ", " << inHolder.y() << ") "
                   << inHolder.width() << " x " << inHolder.height() << " is cut by " << describe(holder).toStdString()
                   << " of " << holder->width() << " x " << holder->height();
        if (holder->isWindow()) break;
    }
    if (const auto* l = qobject_cast<const QLabel*>(w); l && l->wordWrap() && l->heightForWidth(l->width()) > l->height())
        return ::testing::AssertionFailure() << describe(w).toStdString() << " needs more height";
    return ::testing::AssertionSuccess();
}

QLabel* resultValue(CodecPanelView* view, const QString& line) {
    for (QLabel* l : view->resultsBlock()->findChildren<QLabel*>("resultValue"))
        if (l->accessibleName() == line) return l;
    return nullptr;
}

// Each thing a panel of the page shows whole: its size and score (or why it
// failed) and its Export button, given to `check` with the panel's index and
// the line it is (empty for the rest).
template <class F> void forEachPanelsFigure(WorkspacePage* page, F&& check) {
    for (int i = 0; i < 4; ++i) {
        CodecPanelView* view = page->panelView(i);
        const CodecPanel& panel = page->workspace()->state().panels[size_t(i)];
        if (panel.errorMessage && !panel.result) {
            check(showsWhole(view->findChild<QLabel*>("failureLine")), i, "");
        } else {
            for (const char* line : {"File Size", "SSIMULACRA2", "Bits Per Pixel", "Savings"})
                check(showsWhole(resultValue(view, line)), i, line);
        }
        check(showsWhole(view->exportButton()), i, "");
    }
}

// Every panel of the page shows its size and score (or why it failed) and its
// Export button whole. A resize or a change of appearance lays the results
// out again in new labels, which the layout shows on a later turn of the
// event loop: the check waits for them a while first.
void expectEveryPanelsFigures(WorkspacePage* page, const std::string& where) {
    waitFor([page] {
        bool all = true;
        forEachPanelsFigure(page, [&](const ::testing::AssertionResult& r, int, const char*) { all = all && r; });
        return all;
    }, 10000);
    forEachPanelsFigure(page, [&](const ::testing::AssertionResult& r, int i, const char* line) {
        EXPECT_TRUE(r) << where << ", panel " << i + 1 << (*line ? ", " : "") << line;
    });
}

}  // namespace

// Under a virtual display of the size to check (scripts/screenshots.sh runs
// it at 1366 x 768 and 1920 x 1080): the window as the application opens it
// lies within the screen; filling the screen, as maximised, every panel
// shows its figures after a generate, in both appearances. Pictures go to
// VISTRIX_SCREENSHOT_DIR when it is set.
TEST(ScreenFit, EveryPanelsFiguresOnThisScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs a (virtual) X display";
    const QString out = qEnvironmentVariable("VISTRIX_SCREENSHOT_DIR");
    if (!out.isEmpty()) QDir().mkpath(out);
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);  // the application's first size
    ASSERT_TRUE(activate(window));
    settle();
    QScreen* screen = window->screen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const std::string size = std::to_string(screen->size().width()) + "x" + std::to_string(screen->size().height());
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << size << ": the window's frame " << window->frameGeometry().width() << " x "
        << window->frameGeometry().height() << " at " << window->frameGeometry().x() << ", "
        << window->frameGeometry().y();
    EXPECT_LE(window->minimumSizeHint().width(), area.width());
    EXPECT_LE(window->minimumSizeHint().height(), area.height());

    // Codecs whose tools Debian packages, so that every panel has figures.
    Workspace* workspace = window->currentPage()->workspace();
    workspace->editPanel(3, [](CodecPanel& p) {
        p.codec = CompressionCodec::jpegTurbo;
        codecDidChange(p, CompressionCodec::jpegTurbo);
    });
    const QString image = qEnvironmentVariableIsSet("VISTRIX_SCREENSHOT_IMAGE")
                              ? qEnvironmentVariable("VISTRIX_SCREENSHOT_IMAGE")
                              : QStringLiteral(VISTRIX_TEST_IMAGES "/coffee.png");
    workspace->loadSource(image);
    ASSERT_TRUE(waitFor([&] { return workspace->state().sourceImage.has_value(); }, 30000));
    workspace->startGenerateAll();
    ASSERT_TRUE(waitFor([&] { return !workspace->state().isRunning; }, 180000));
    for (const auto& panel : workspace->state().panels)
        EXPECT_TRUE(panel.result.has_value()) << displayName(panel.codec).toStdString() << ": "
                                              << panel.errorMessage.value_or("no result").toStdString();

    // Filling the screen, as a maximised window does.
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    const QRect filling = area.marginsRemoved(QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                                                       outer.right() - inner.right(), outer.bottom() - inner.bottom()));
    window->setGeometry(filling);
    // A window manager applies the new size a little later.
    waitFor([&] { return window->geometry().size() == filling.size(); }, 10000);
    for (AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        f.shell->settings().setAppearance(appearance);
        settle();
        const std::string where = size + " " + rawValue(appearance).toStdString();
        EXPECT_TRUE(area.contains(window->frameGeometry())) << where;
        expectEveryPanelsFigures(window->currentPage(), where);
        EXPECT_TRUE(showsWhole(window->currentPage()->findChild<QPushButton*>("zoomPercent"))) << where;
        // A full-HD screen has room for every panel's whole results beside
        // its controls.
        if (screen->size().height() >= 1080)
            for (int i = 0; i < 4; ++i) {
                CodecPanelView* view = window->currentPage()->panelView(i);
                EXPECT_TRUE(view->resultsBeside() && !view->isCompact()) << where << ", panel " << i + 1;
            }
        if (!out.isEmpty()) {
            EXPECT_TRUE(window->grab().save(QStringLiteral("%1/main-window-%2-%3.png")
                                                .arg(out, QString::fromStdString(size), rawValue(appearance))));
        }
    }
    // A second tab lays itself out for the same width.
    window->addTab(RateControlMode::targetScore);
    window->currentPage()->workspace()->loadSource(image);
    ASSERT_TRUE(waitFor([&] { return window->currentPage()->workspace()->state().sourceImage.has_value(); }, 30000));
    settle();
    expectEveryPanelsFigures(window->currentPage(), size + " second tab");
}

TEST(WindowGeometry, FittedIntoTheAvailableArea) {
    const QRect laptop(0, 0, 1366, 768), panelTop(0, 32, 1366, 736);
    const QMargins none, titleBar(1, 30, 1, 1);
    struct Case {
        const char* name;
        QRect geometry;
        QMargins frame;
        QRect available;
        QRect fitted;
    };
    const Case cases[] = {
        {"too large, no frame", QRect(0, 0, 1400, 860), none, laptop, QRect(0, 0, 1366, 768)},
        {"too large with a title bar below a panel", QRect(10, 40, 1400, 860), titleBar, panelTop,
         QRect(1, 62, 1364, 705)},
        {"fits but hangs off the bottom right", QRect(600, 500, 800, 400), none, laptop, QRect(566, 368, 800, 400)},
        {"fits where it is", QRect(100, 100, 800, 500), titleBar, laptop, QRect(100, 100, 800, 500)},
        {"left of the screen", QRect(-50, 10, 800, 500), none, laptop, QRect(0, 10, 800, 500)},
        {"no screen area", QRect(0, 0, 1400, 860), none, QRect(), QRect(0, 0, 1400, 860)},
    };
    for (const Case& c : cases) EXPECT_EQ(fittedWindowGeometry(c.geometry, c.frame, c.available), c.fitted) << c.name;
}

// The window and every page can shrink to a laptop screen with a title bar
// and a desktop panel (1366 x 768 less about 70 points).
TEST(WindowGeometry, ShrinksToALaptopScreen) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    EXPECT_LE(window->minimumSizeHint().width(), 1366);
    EXPECT_LE(window->minimumSizeHint().height(), 768 - 70);
    window->resize(1366, 700);
    ASSERT_TRUE(activate(window));
    drain();
    EXPECT_EQ(window->size(), QSize(1366, 700));
    // Before any result, the placeholders and the actions are in view.
    expectEveryPanelsFigures(window->currentPage(), "1366 x 700");
}

// Dark and light both: a check box's outline and a picker's selected segment
// stand out from what surrounds them, in the header, the panels and the
// Settings window, and switching back to light leaves no light text behind.
TEST(Appearance, CheckBoxesAndSelectedSegmentsStandOut) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    f.shell->showSettingsWindow();
    SettingsView* settings = f.shell->settingsWindow().view();
    ASSERT_NE(settings, nullptr);
    CodecPanelView* panel = window->currentPage()->panelView(2);  // WebP: a "Lossless" check box
    auto contrast = [](const QColor& a, const QColor& b) { return std::abs(a.lightness() - b.lightness()); };
    for (AppAppearance appearance : {AppAppearance::dark, AppAppearance::light, AppAppearance::dark}) {
        f.shell->settings().setAppearance(appearance);
        drain();
        const std::string where = rawValue(appearance).toStdString();
        // Check boxes: the box's outline against the card behind it.
        for (QCheckBox* box : panel->controlsCard()->findChildren<QCheckBox*>()) {
            if (!box->isEnabled()) continue;
            const QImage picture = box->grab().toImage();
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            int strongest = 0;
            const QColor behind = picture.pixelColor(box->width() - 1, 0);
            for (int x = indicator.left(); x <= indicator.right(); ++x)
                strongest = std::max(strongest, contrast(picture.pixelColor(x, indicator.center().y()), behind));
            EXPECT_GT(strongest, 60) << where << ": " << box->text().toStdString();
        }
        // Selected segments: the header's rate control and the Settings
        // window's appearance picker.
        struct Pair {
            const char* name;
            QAbstractButton* selected;
            QAbstractButton* other;
        };
        QToolButton* manual = nullptr;
        QToolButton* target = nullptr;
        for (QToolButton* b : window->currentPage()->findChildren<QToolButton*>()) {
            if (b->text() == "Set Quality") manual = b;
            if (b->text() == "Target Score") target = b;
        }
        ASSERT_TRUE(manual && target && manual->isChecked());
        QAbstractButton* chosen = settings->appearanceButton(appearance);
        QAbstractButton* auto_ = settings->appearanceButton(AppAppearance::automatic);
        ASSERT_TRUE(chosen->isChecked());
        for (const Pair& p : {Pair{"rate control", manual, target}, Pair{"appearance", chosen, auto_}}) {
            const QColor selected = p.selected->grab().toImage().pixelColor(4, p.selected->height() / 2);
            const QColor plain = p.other->grab().toImage().pixelColor(4, p.other->height() / 2);
            EXPECT_GT(contrast(selected, plain) + std::abs(selected.hue() - plain.hue()), 40)
                << where << ", " << p.name << ": " << selected.name().toStdString() << " vs "
                << plain.name().toStdString();
        }
        // Secondary texts (the tool folders' help) follow the appearance.
        const QColor window = QApplication::palette().color(QPalette::Window);
        for (QLabel* l : settings->findChildren<QLabel*>()) {
            if (l->text().startsWith("Folders to search")) {
                EXPECT_GT(contrast(l->palette().color(QPalette::WindowText), window), 50) << where;
            }
        }
    }
}
