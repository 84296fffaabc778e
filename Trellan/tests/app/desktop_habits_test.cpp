// What a Linux desktop user expects of the main window: File > Open… with
// Ctrl+O, dialogs that start where the user was, a title that names the
// image, Ctrl with the wheel zooming the canvas, a zoom label that follows a
// new image, and licence texts that show even without a desktop viewer.
#include "AboutWindow.h"
#include "AppSettings.h"
#include "AppShell.h"
#include "ComparisonCanvas.h"
#include "KeyboardCommands.h"
#include "MainWindow.h"
#include "Workspace.h"
#include "isolated_shell.h"
#include "shell_test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace vistrix;
using namespace shelltest;

namespace {

using Shell = IsolatedShell;

const QString kImages = QDir::cleanPath(QStringLiteral(VISTRIX_TEST_IMAGES));

bool loaded(Workspace* workspace, const QString& file) {
    return waitFor([&] { return !workspace->isLoadingSource() && workspace->state().sourceURL == file; }, 30000);
}

QAction* findAction(QWidget* window, const QString& objectName) {
    for (QMenu* menu : window->findChildren<QMenu*>())
        for (QAction* a : menu->actions())
            if (a->objectName() == objectName) return a;
    return nullptr;
}

}  // namespace

TEST(FileDialogs, StartInTheLastFolderElsePicturesElseHome) {
    QTemporaryDir dir;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const QString fallback = !pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
    struct Case {
        const char* name;
        QString lastUsed;
        QString start;
    };
    const Case cases[] = {
        {"an existing folder", dir.path(), dir.path()},
        {"none yet", QString(), fallback},
        {"a folder since removed", dir.filePath("gone"), fallback},
        {"a file, not a folder", QStringLiteral(VISTRIX_TEST_IMAGES "/coffee.png"), fallback},
    };
    for (const Case& c : cases) EXPECT_EQ(fileDialogFolder(c.lastUsed), c.start) << c.name;
}

// Ctrl+O (File > Open…) asks the active tab for an image; the dialog starts
// in Pictures (or home) the first time, then in the folder of the image
// opened last, in every tab and window, also after a restart.
TEST(DesktopHabits, CtrlOOpensAnImageFromTheLastFolder) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    QAction* open = findAction(window, "openImage");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QString::fromUtf8("Open…"));
    EXPECT_EQ(open->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));

    QStringList startedIn;
    auto answer = [&startedIn](const QString& file) {
        return [&startedIn, file](QWidget*, const QString& folder) {
            startedIn << folder;
            return file;
        };
    };
    const QString coffee = kImages + "/coffee.png";
    window->currentPage()->chooseImageFile = answer(coffee);
    keyClick(window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(loaded(window->currentPage()->workspace(), coffee));
    EXPECT_EQ(startedIn, QStringList{fileDialogFolder(QString())});
    EXPECT_EQ(f.store->value("lastUsedFolder").toString(), kImages);

    // A new tab (Ctrl+T) starts where the last image came from.
    keyClick(window, Qt::Key_T, Qt::ControlModifier);
    ASSERT_EQ(window->tabs().size(), 2u);
    const QString horse = kImages + "/horse.png";
    window->currentPage()->chooseImageFile = answer(horse);
    keyClick(window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(loaded(window->currentPage()->workspace(), horse));
    EXPECT_EQ(startedIn.value(1), kImages);
    // The first tab kept its image: Ctrl+O went to the active tab only.
    EXPECT_EQ(window->page(0)->workspace()->state().sourceURL, coffee);

    // Cancelling loads nothing and remembers nothing.
    window->currentPage()->chooseImageFile = answer(QString());
    open->trigger();
    EXPECT_EQ(startedIn.size(), 3);
    EXPECT_EQ(window->currentPage()->workspace()->state().sourceURL, horse);

    // A later run (new settings object on the same store) starts there too.
    Shell later;
    later.store->setValue("lastUsedFolder", kImages);
    MainWindow* next = later.shell->openMainWindow();
    EXPECT_EQ(next->currentPage()->dialogFolder(), kImages);
}

// Each window's title names the image of its selected tab.
TEST(DesktopHabits, WindowTitleNamesItsImage) {
    Shell f;
    MainWindow* first = f.shell->openMainWindow();
    MainWindow* second = f.shell->openMainWindow();
    EXPECT_EQ(first->windowTitle(), "Vistrix: Trellan Tool");
    first->currentPage()->workspace()->loadSource(kImages + "/coffee.png");
    second->currentPage()->workspace()->loadSource(kImages + "/horse.png");
    ASSERT_TRUE(loaded(first->currentPage()->workspace(), kImages + "/coffee.png"));
    ASSERT_TRUE(loaded(second->currentPage()->workspace(), kImages + "/horse.png"));
    EXPECT_EQ(first->windowTitle(), QString::fromUtf8("coffee.png — Vistrix: Trellan Tool"));
    EXPECT_EQ(second->windowTitle(), QString::fromUtf8("horse.png — Vistrix: Trellan Tool"));
    first->addTab(RateControlMode::manual);
    EXPECT_EQ(first->windowTitle(), "Vistrix: Trellan Tool");
    first->selectTab(0);
    EXPECT_EQ(first->windowTitle(), QString::fromUtf8("coffee.png — Vistrix: Trellan Tool"));
}

// The status bar's scale follows a newly opened image of another size, with
// no resize or zoom in between.
TEST(DesktopHabits, ZoomLabelFollowsANewImage) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    WorkspacePage* page = window->currentPage();
    auto* percent = page->findChild<QPushButton*>("zoomPercent");
    ASSERT_NE(percent, nullptr);
    for (const char* name : {"/coffee.png", "/block.png", "/camera.png"}) {
        page->workspace()->loadSource(kImages + name);
        ASSERT_TRUE(loaded(page->workspace(), kImages + name));
        drain();
        const auto& s = page->workspace()->state();
        const int expected = CanvasGeometry::displayedScalePercent(QSizeF(page->canvas()->size()),
                                                                   s.sourceImage->displaySize, s.zoom);
        EXPECT_EQ(s.displayedImageScalePercent, expected) << name;
        EXPECT_EQ(percent->text(), QString::number(expected) + "%") << name;
    }
}

// Ctrl with the wheel over the canvas zooms in at the pointer, and out again;
// the plain wheel pans the zoomed image.
TEST(DesktopHabits, CtrlWheelZoomsTheCanvasAtThePointer) {
    Shell f;
    MainWindow* window = f.shell->openMainWindow();
    window->resize(1400, 860);
    ASSERT_TRUE(activate(window));
    WorkspacePage* page = window->currentPage();
    page->workspace()->loadSource(kImages + "/camera.png");
    ASSERT_TRUE(loaded(page->workspace(), kImages + "/camera.png"));
    drain();
    ComparisonCanvas* canvas = page->canvas();
    const auto& s = page->workspace()->state();
    ASSERT_EQ(s.zoom, 1.0);
    // The pointer rests in the canvas's top-left quarter.
    const QPointF at(canvas->width() / 4.0, canvas->height() / 4.0);
    QMouseEvent move(QEvent::MouseMove, at, canvas->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    ASSERT_TRUE(KeyboardCommandRegistry::shared().isPointerOverComparison);
    auto wheel = [&](int notches, Qt::KeyboardModifiers modifiers) {
        for (int i = 0; i < std::abs(notches); ++i) {
            QWheelEvent e(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
            QApplication::sendEvent(canvas, &e);
        }
        drain();
    };
    wheel(3, Qt::ControlModifier);
    EXPECT_NEAR(s.zoom, 1.1 * 1.1 * 1.1, 1e-9);
    // Anchored at the pointer: the image moves right and down, keeping the
    // top-left part under it in view.
    EXPECT_GT(s.panOffset.width(), 0);
    EXPECT_GT(s.panOffset.height(), 0);
    EXPECT_EQ(page->findChild<QPushButton*>("zoomPercent")->text(), QString::number(s.displayedImageScalePercent) + "%");
    const QSizeF zoomedPan = s.panOffset;
    wheel(-1, Qt::NoModifier);  // the plain wheel pans
    EXPECT_NEAR(s.zoom, 1.1 * 1.1 * 1.1, 1e-9);
    EXPECT_NE(s.panOffset, zoomedPan);
    wheel(-3, Qt::ControlModifier);
    EXPECT_NEAR(s.zoom, 1.1 * 1.1 * 1.1 * 0.9 * 0.9 * 0.9, 1e-9);
}

// Where no desktop viewer opens the licence texts (no xdg-open; the test
// platform has none), the app shows them itself with the file's path.
TEST(DesktopHabits, ThirdPartyNoticesShowWithoutADesktopViewer) {
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) GTEST_SKIP() << "a desktop may open the file";
    QTemporaryDir bundle;
    QFile notices(bundle.filePath("ThirdPartyNotices.txt"));
    ASSERT_TRUE(notices.open(QIODevice::WriteOnly));
    notices.write("Example licence text\n");
    notices.close();
    AboutView view(AboutContent::read(bundle.path(), QVariant()));
    auto* button = view.findChild<QPushButton*>("thirdPartyNotices");
    ASSERT_NE(button, nullptr);
    button->click();
    QWidget* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "thirdPartyNoticesWindow" && w->isVisible()) shown = w;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), "Third-Party Notices");
    EXPECT_EQ(shown->findChild<QPlainTextEdit*>("noticesText")->toPlainText(), "Example licence text\n");
    EXPECT_EQ(shown->findChild<QLabel*>("noticesPath")->text(), bundle.filePath("ThirdPartyNotices.txt"));
    // A second press brings the same window back.
    shown->hide();
    button->click();
    EXPECT_TRUE(shown->isVisible());
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) windows += w->objectName() == "thirdPartyNoticesWindow";
    EXPECT_EQ(windows, 1);
    shown->close();
}
