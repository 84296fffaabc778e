// The keyboard monitor and the menu shortcuts: which key reaches which
// registry command, and that it is reached once.
#include "AppSettings.h"
#include "AppShell.h"
#include "KeyboardCommands.h"
#include "MainWindow.h"
#include "shell_test_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace vistrix;

namespace {

using R = KeyboardCommandRegistry;

// Replaces every registry closure with one that logs its call.
struct RegistryLog {
    QStringList calls;
    void install() {
        R& r = R::shared();
        auto log = [this](const char* name) { return [this, name] { calls << name; }; };
        r.resetImage = log("resetImage");
        r.zoomActualSize = log("zoomActualSize");
        r.zoomToScale = [this](double s) { calls << QString("zoomToScale(%1)").arg(s); };
        r.zoomIn = log("zoomIn");
        r.zoomOut = log("zoomOut");
        r.generate = log("generate");
        r.newTab = log("newTab");
        r.newTargetTab = log("newTargetTab");
        r.toggleCommandConsole = log("toggleCommandConsole");
        r.showRequiredTools = log("showRequiredTools");
        r.showHelp = log("showHelp");
        r.showOriginal = log("showOriginal");
        r.showDifference = log("showDifference");
        r.hideComparisonOverlay = log("hideComparisonOverlay");
        r.hideDifference = log("hideDifference");
        r.stepDifferenceGain = [this](int d) { calls << QString("stepDifferenceGain(%1)").arg(d); };
        r.setDifferenceGainStep = [this](int s) { calls << QString("setDifferenceGainStep(%1)").arg(s); };
        r.optionScrollZoom = [this](double d) { calls << QString("optionScrollZoom(%1)").arg(d); };
        r.scrollPan = [this](QSizeF d) { calls << QString("scrollPan(%1,%2)").arg(d.width()).arg(d.height()); };
    }
    QStringList take() { return std::exchange(calls, {}); }
};

// A shell with its own settings (the Required Tools window already seen) and
// one main window, shown and active.
class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<JsonSettingsStore>(dir.filePath("settings.json"));
        store->setValue("hasSeenToolRequirements", true);
        manager = std::make_unique<TemporaryDirectoryManager>(dir.filePath("tmp"));
        AppShell::Options options;
        options.temporaryDirectories = manager.get();
        options.makeSettings = [this] { return std::make_unique<AppSettings>(*store); };
        shell = std::make_unique<AppShell>(options);
        window = shell->openMainWindow();
        ASSERT_TRUE(shelltest::activate(window));
        log.install();
    }
    void TearDown() override {
        shell.reset();
        R::shared().isPointerOverComparison = false;
        R::shared().lastPointerLocation.reset();
    }
    KeyboardShortcutMonitor* monitor() { return window->currentPage()->keyboardMonitor(); }

    QTemporaryDir dir;
    std::unique_ptr<JsonSettingsStore> store;
    std::unique_ptr<TemporaryDirectoryManager> manager;
    std::unique_ptr<AppShell> shell;
    MainWindow* window = nullptr;
    RegistryLog log;
};

struct KeyCase {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QStringList calls;
};

const Qt::KeyboardModifiers Ctrl = Qt::ControlModifier, Shift = Qt::ShiftModifier, Alt = Qt::AltModifier;

}  // namespace

TEST_F(MenuTest, EachShortcutReachesItsCommandOnce) {
    const KeyCase cases[] = {
        // The monitor's keys (the View menu has the same shortcuts).
        {Qt::Key_G, Ctrl, {"generate"}},
        {Qt::Key_Equal, Ctrl, {"zoomIn"}},
        {Qt::Key_Plus, Ctrl | Shift, {"zoomIn"}},
        {Qt::Key_Plus, Ctrl, {"zoomIn"}},
        {Qt::Key_Minus, Ctrl, {"zoomOut"}},
        {Qt::Key_0, Ctrl, {"resetImage"}},
        {Qt::Key_1, Ctrl, {"zoomActualSize"}},
        {Qt::Key_Exclam, Ctrl | Shift, {"zoomActualSize"}},
        {Qt::Key_2, Ctrl, {"zoomToScale(2)"}},
        {Qt::Key_4, Ctrl, {"zoomToScale(4)"}},
        {Qt::Key_6, Ctrl, {"zoomToScale(6)"}},
        {Qt::Key_8, Ctrl, {"zoomToScale(8)"}},
        {Qt::Key_3, Ctrl, {}},
        // Shift with a digit: the symbol counts as its key.
        {Qt::Key_Exclam, Shift, {"setDifferenceGainStep(0)", "showDifference"}},
        {Qt::Key_NumberSign, Shift, {"setDifferenceGainStep(2)", "showDifference"}},
        {Qt::Key_Percent, Shift, {"setDifferenceGainStep(4)", "showDifference"}},
        {Qt::Key_AsciiCircum, Shift, {"setDifferenceGainStep(5)", "showDifference"}},
        {Qt::Key_Exclam, Shift | Alt, {"setDifferenceGainStep(0)", "showDifference"}},
        {Qt::Key_Ampersand, Shift, {}},
        // Space shows the source while held, whatever the modifiers.
        {Qt::Key_Space, Qt::NoModifier, {"showOriginal", "hideComparisonOverlay"}},
        {Qt::Key_Space, Ctrl, {"showOriginal", "hideComparisonOverlay"}},
        {Qt::Key_Space, Shift, {"showOriginal", "showDifference"}},
        // Menu shortcuts.
        {Qt::Key_T, Ctrl, {"newTab"}},
        {Qt::Key_T, Ctrl | Alt, {"newTargetTab"}},
        {Qt::Key_C, Ctrl | Shift, {"toggleCommandConsole"}},
        {Qt::Key_Question, Ctrl, {"showHelp"}},
        {Qt::Key_R, Ctrl | Alt, {"showRequiredTools"}},
    };
    for (const KeyCase& c : cases) {
        shelltest::keyClick(window, c.key, c.modifiers);
        EXPECT_EQ(log.take(), c.calls) << QKeySequence(c.key | c.modifiers).toString().toStdString();
    }
    // An auto-repeated Space is consumed without showing the source again.
    EXPECT_TRUE(monitor()->handleKeyDown(KeyPosition::space, {}, true));
    EXPECT_TRUE(log.take().isEmpty());
}

TEST_F(MenuTest, MenusCallTheRegistryWhenTheMonitorStandsAside) {
    // An inactive page's monitor lets every key through; the menus act.
    monitor()->setActive(false);
    const KeyCase cases[] = {
        {Qt::Key_G, Ctrl, {"generate"}},         {Qt::Key_Plus, Ctrl, {"zoomIn"}},
        {Qt::Key_Minus, Ctrl, {"zoomOut"}},      {Qt::Key_0, Ctrl, {"resetImage"}},
        {Qt::Key_1, Ctrl, {"zoomActualSize"}},   {Qt::Key_8, Ctrl, {"zoomToScale(8)"}},
        {Qt::Key_Exclam, Shift, {}},             {Qt::Key_Space, Qt::NoModifier, {}},
    };
    for (const KeyCase& c : cases) {
        shelltest::keyClick(window, c.key, c.modifiers);
        EXPECT_EQ(log.take(), c.calls) << QKeySequence(c.key | c.modifiers).toString().toStdString();
    }
    // With nothing registered, the command does nothing.
    R::shared().generate = nullptr;
    shelltest::keyClick(window, Qt::Key_G, Ctrl);
    EXPECT_TRUE(log.take().isEmpty());
}

TEST_F(MenuTest, TextInputsKeepSpaceAndShiftDigits) {
    auto* edit = new QLineEdit;
    window->statusBar()->addWidget(edit);
    edit->setFocus();
    ASSERT_TRUE(shelltest::waitFor([&] { return edit->hasFocus(); }));
    shelltest::keyClick(edit, Qt::Key_Space, Qt::NoModifier, " ");
    shelltest::keyClick(edit, Qt::Key_Exclam, Shift, "!");
    shelltest::keyPress(edit, Qt::Key_Shift, Shift);
    shelltest::keyRelease(edit, Qt::Key_Shift);
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_EQ(edit->text(), " !");
    // Command shortcuts still work.
    shelltest::keyClick(edit, Qt::Key_G, Ctrl);
    EXPECT_EQ(log.take(), QStringList{"generate"});
}

TEST_F(MenuTest, ModifierKeysShowAndHideTheDifference) {
    shelltest::keyPress(window, Qt::Key_Shift, Shift);
    EXPECT_EQ(log.take().value(0), "showDifference");
    shelltest::keyRelease(window, Qt::Key_Shift);
    EXPECT_EQ(log.take().value(0), "hideDifference");
    shelltest::keyPress(window, Qt::Key_Alt, Shift | Alt);
    EXPECT_EQ(log.take().value(0), "hideDifference");
    // Releasing Space while Shift is held switches to the difference view.
    EXPECT_TRUE(monitor()->handleKeyUp(KeyPosition::space, MonitorModifiers::from(Shift)));
    EXPECT_TRUE(monitor()->handleKeyUp(KeyPosition::space, MonitorModifiers::from(Shift | Ctrl)));
    EXPECT_FALSE(monitor()->handleKeyUp(KeyPosition::g, {}));
    EXPECT_EQ(log.take(), (QStringList{"showDifference", "hideComparisonOverlay"}));
}

TEST_F(MenuTest, ScrollAccumulatorAndPan) {
    KeyboardShortcutMonitor* m = monitor();
    const auto mods = [](Qt::KeyboardModifiers k) { return MonitorModifiers::from(k); };
    R& r = R::shared();
    // Shift-scrolling by 4, 4, 4 steps up on the third event and starts again.
    EXPECT_TRUE(m->handleScroll({0, 4}, true, mods(Shift)));
    EXPECT_TRUE(m->handleScroll({0, 4}, true, mods(Shift)));
    EXPECT_TRUE(log.take().isEmpty());
    EXPECT_TRUE(m->handleScroll({0, 4}, true, mods(Shift)));
    EXPECT_EQ(log.take(), QStringList{"stepDifferenceGain(1)"});
    EXPECT_EQ(m->differenceScrollAccumulator(), 0);
    // -4 then +4 leaves the sum at 0 without a step; -10 steps down.
    m->handleScroll({0, -4}, true, mods(Shift));
    m->handleScroll({0, 4}, true, mods(Shift));
    EXPECT_EQ(m->differenceScrollAccumulator(), 0);
    m->handleScroll({0, -10}, true, mods(Shift));
    EXPECT_EQ(log.take(), QStringList{"stepDifferenceGain(-1)"});
    // Any scroll without Shift resets the sum; outside the canvas it is passed on.
    m->handleScroll({0, 6}, true, mods(Shift));
    EXPECT_FALSE(m->handleScroll({0, 1}, true, {}));
    EXPECT_EQ(m->differenceScrollAccumulator(), 0);
    EXPECT_TRUE(log.take().isEmpty());

    r.isPointerOverComparison = true;
    EXPECT_TRUE(m->handleScroll({3, -2}, true, {}));
    EXPECT_TRUE(m->handleScroll({0, 1}, false, {}));
    // Ctrl or Alt with the wheel zooms at the pointer, a wheel's line
    // counting 10 points as for panning.
    EXPECT_TRUE(m->handleScroll({0, 1}, false, mods(Ctrl)));
    EXPECT_TRUE(m->handleScroll({0, -2}, false, mods(Ctrl | Shift)));
    EXPECT_TRUE(m->handleScroll({0, 5}, true, mods(Alt)));
    EXPECT_EQ(log.take(), (QStringList{"scrollPan(3,-2)", "scrollPan(0,10)", "optionScrollZoom(10)",
                                       "optionScrollZoom(-20)", "optionScrollZoom(5)"}));
    // Outside the canvas Ctrl with the wheel is passed on.
    r.isPointerOverComparison = false;
    EXPECT_FALSE(m->handleScroll({0, 1}, false, mods(Ctrl)));
    r.isPointerOverComparison = true;
    // Option-scroll with Shift outside the canvas steps the gain instead.
    r.isPointerOverComparison = false;
    EXPECT_TRUE(m->handleScroll({0, 12}, true, mods(Alt | Shift)));
    EXPECT_EQ(log.take(), QStringList{"stepDifferenceGain(1)"});

    // A real wheel event takes the same route: one wheel notch is one line.
    r.isPointerOverComparison = true;
    QWidget* target = window->currentPage();
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    EXPECT_EQ(log.take(), QStringList{"scrollPan(0,10)"});
    QWheelEvent ctrlWheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &ctrlWheel);
    EXPECT_EQ(log.take(), QStringList{"optionScrollZoom(10)"});
    // An inactive monitor leaves the wheel alone.
    m->setActive(false);
    QApplication::sendEvent(target, &wheel);
    EXPECT_TRUE(log.take().isEmpty());
}

TEST(KeyPositionTest, PositionsNotCharacters) {
    struct Case {
        int key;
        quint32 scanCode;
        quint32 virtualKey;
        const char* platform;
        KeyPosition position;
    };
    const Case cases[] = {
        {Qt::Key_Exclam, 0, 0, "offscreen", KeyPosition::digit1},
        {Qt::Key_ParenRight, 0, 0, "offscreen", KeyPosition::digit0},
        {Qt::Key_Plus, 0, 0, "offscreen", KeyPosition::equalPlus},
        {Qt::Key_Underscore, 0, 0, "offscreen", KeyPosition::minusUnderscore},
        {Qt::Key_Ampersand, 0, 0, "offscreen", KeyPosition::digit7},
        {Qt::Key_A, 0, 0, "offscreen", KeyPosition::other},
        // X11: a German layout's Shift-2 is '"', still the 2 key.
        {Qt::Key_QuoteDbl, 11, 0, "xcb", KeyPosition::digit2},
        {Qt::Key_Percent, 14, 0, "xcb", KeyPosition::digit5},
        {Qt::Key_G, 42, 0, "wayland", KeyPosition::g},
        {Qt::Key_Space, 65, 0, "xcb", KeyPosition::space},
        {Qt::Key_Equal, 0x0D, 0, "windows", KeyPosition::equalPlus},
        {Qt::Key_G, 0x22, 0, "windows", KeyPosition::g},
        // macOS key codes: 6 is 22, 5 is 23.
        {Qt::Key_AsciiCircum, 0, 22, "cocoa", KeyPosition::digit6},
        {Qt::Key_Percent, 0, 23, "cocoa", KeyPosition::digit5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyPositionFor(c.key, c.scanCode, c.virtualKey, c.platform), c.position)
            << c.platform << " " << c.key;
}
