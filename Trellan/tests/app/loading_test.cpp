// Opening images in the window by dropping them on the canvas: the usual
// formats, a file that is no image, and the extremes of size, with the window
// kept responsive while it loads.
#include "ComparisonCanvas.h"
#include "MainWindow.h"
#include "Workspace.h"
#include "drop_test_support.h"
#include "shell_test_support.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace vistrix;


namespace {

using droptest::dropOnCanvasArea;
using droptest::meanDifference;
using droptest::testImage;

WorkspaceSettings quietSettings() { return WorkspaceSettings{}; }

// Drops the file and runs the event loop until the workspace has applied the
// load, which decodes on a worker thread.
void dropAndWait(WorkspacePage* page, const QString& file) {
    dropOnCanvasArea(page, file);
    ASSERT_TRUE(shelltest::waitFor([page] { return !page->workspace()->isLoadingSource(); }, 30000));
    shelltest::drain();
}

// How far the canvas is from showing `expected` (8-bit sRGB) on the image
// area, measured away from the split handle and the quadrant labels.
double canvasDistanceFrom(ComparisonCanvas* canvas, const Workspace* ws, const QImage& expected) {
    const WorkspaceState& s = ws->state();
    const QSizeF view(canvas->size());
    const QRectF image = CanvasGeometry::imageRectInView(view, s.sourceImage->displaySize, s.zoom, s.panOffset);
    QImage want(canvas->size(), QImage::Format_RGB32);
    want.fill(Qt::black);
    {
        QPainter painter(&want);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(image, expected);
    }
    const QImage shown = canvas->grab().toImage();
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        QRectF r = CanvasGeometry::quadrantRect(i, view, s.comparisonX, s.comparisonY).intersected(image);
        if (i % 2) r.setLeft(r.center().x());
        else r.setRight(r.center().x());
        if (i >= 2) r.setTop(r.center().y());
        else r.setBottom(r.center().y());
        const QRect area = r.toAlignedRect().adjusted(2, 2, -2, -2);
        if (area.width() < 4 || area.height() < 4) return 1e9;
        worst = std::max(worst, meanDifference(shown, want, area));
    }
    return worst;
}

// Closes every "Couldn't Open Image" alert as it appears (a load that fails
// must not leave a test waiting on a modal box) and keeps its text.
struct AlertCloser {
    QTimer timer;
    QStringList seen;
    AlertCloser() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(top);
                if (!box || !box->isVisible()) continue;
                seen << box->text();
                box->reject();
            }
        });
        timer.start();
    }
};

struct Window {
    MainWindow window{quietSettings};
    WorkspacePage* page = nullptr;
    Workspace* ws = nullptr;
    Window() {
        window.resize(1400, 860);
        shelltest::activate(&window);
        page = window.currentPage();
        ws = page->workspace();
    }
};

// A mid-grey picture with a light right half, written as an 8-bit grey PNG.
QString writeHalvesPNG(const QString& path, int side) {
    QImage image(side, side, QImage::Format_Grayscale8);
    for (int y = 0; y < side; ++y) {
        uchar* row = image.scanLine(y);
        std::fill(row, row + side / 2, uchar(60));
        std::fill(row + side / 2, row + side, uchar(190));
    }
    QImageWriter writer(path, "png");
    writer.setCompression(50);
    return writer.write(image) ? path : QString();
}

}  // namespace

// ---------------------------------------------------------------- formats

struct FormatCase {
    const char* label;
    // Returns the file to drop (made in `dir` when it is not a test image).
    QString (*file)(const QDir& dir);
    QSize size;
    int bitDepth;
    const char* formatDescription;
    bool isJPEG;
};

TEST(Loading, PngJpegSixteenBitAndOnePixelImagesAreShown) {
    const FormatCase cases[] = {
        {"8-bit PNG", [](const QDir&) { return testImage("coffee.png"); }, {600, 400}, 8, "PNG image", false},
        {"JPEG",
         [](const QDir& dir) {
             const QString path = dir.filePath("coffee.jpg");
             QImageWriter writer(path, "jpeg");
             writer.setQuality(92);
             return writer.write(QImage(testImage("coffee.png"))) ? path : QString();
         },
         {600, 400}, 8, "JPEG image", true},
        {"16-bit PNG", [](const QDir&) { return testImage("rgb16_plasma.png"); }, {256, 192}, 16, "PNG image", false},
        {"1x1 PNG",
         [](const QDir& dir) {
             QImage dot(1, 1, QImage::Format_RGB32);
             dot.fill(QColor(200, 40, 90));
             const QString path = dir.filePath("dot.png");
             return dot.save(path) ? path : QString();
         },
         {1, 1}, 8, "PNG image", false},
    };
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QDir dir(temp.path());
    Window w;
    AlertCloser alerts;
    int generation = 0;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString file = c.file(dir);
        ASSERT_FALSE(file.isEmpty());
        const QString name = QFileInfo(file).fileName();
        dropAndWait(w.page, file);
        const WorkspaceState& s = w.ws->state();
        EXPECT_EQ(s.statusMessage, "Loaded " + name + ".");
        EXPECT_FALSE(s.loadErrorMessage.has_value()) << s.loadErrorMessage.value_or("").toStdString();
        EXPECT_EQ(s.sourceGeneration, ++generation);
        EXPECT_EQ(w.window.tabs().front().title, name);
        ASSERT_TRUE(s.sourceImage.has_value());
        EXPECT_EQ(s.sourceImage->displaySize, QSizeF(c.size));
        ASSERT_TRUE(s.sourceMetadata.has_value());
        EXPECT_EQ(s.sourceMetadata->pixelWidth, c.size.width());
        EXPECT_EQ(s.sourceMetadata->pixelHeight, c.size.height());
        EXPECT_EQ(s.sourceMetadata->bitDepth.value_or(0), c.bitDepth);
        EXPECT_EQ(s.sourceMetadata->formatDescription.value_or("<none>"), c.formatDescription);
        EXPECT_EQ(s.sourceMetadata->isJPEG, c.isJPEG);
        EXPECT_EQ(s.sourceFileSize, QFileInfo(file).size());
        // The canvas shows the picture as an independent decode of the file
        // sees it (16-bit samples reduced to 8 bits).
        ASSERT_TRUE(w.page->canvas()->isVisible());
        EXPECT_LT(canvasDistanceFrom(w.page->canvas(), w.ws, QImage(file).convertToFormat(QImage::Format_RGB32)), 2.0);
        // A person zooms to actual pixels with the status bar's scale button.
        QPushButton* scale = nullptr;
        for (QPushButton* b : w.page->findChildren<QPushButton*>())
            if (b->text().endsWith('%')) scale = b;
        ASSERT_NE(scale, nullptr);
        scale->click();
        shelltest::drain();
        if (c.size.width() >= 64) {  // a tiny picture stops at the smallest zoom instead
            EXPECT_EQ(s.displayedImageScalePercent, 100);
            EXPECT_EQ(scale->text(), "100%");
        }
        EXPECT_EQ(scale->text(), QString::number(s.displayedImageScalePercent) + "%");
        (void)w.page->canvas()->grab();
    }
}

TEST(Loading, AFileThatIsNoImageShowsTheAlertAndKeepsTheSource) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString notes = QDir(temp.path()).filePath("notes.txt");
    {
        QFile f(notes);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("shopping list\n");
    }
    Window w;
    dropAndWait(w.page, testImage("coffee.png"));
    ASSERT_EQ(w.ws->state().sourceGeneration, 1);

    // The alert is modal: read it and press its button from a timer.
    struct Seen {
        bool shown = false;
        QString title, text;
        QStringList buttons;
    } seen;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&seen] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (!box || !box->isVisible() || seen.shown) continue;
            seen.shown = true;
            seen.title = box->windowTitle();
            seen.text = box->text();
            for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
            if (!box->buttons().isEmpty()) box->buttons().first()->click();
        }
    });
    watcher.start();
    dropOnCanvasArea(w.page, notes);
    EXPECT_TRUE(shelltest::waitFor([&] { return seen.shown && !w.ws->state().loadErrorMessage; }, 10000));
    watcher.stop();

    EXPECT_EQ(seen.title, "Couldn't Open Image");
    EXPECT_EQ(seen.text, QString::fromUtf8("\u201Cnotes.txt\u201D could not be read as an image. Choose a still image "
                                           "in a format this system supports, such as PNG, JPEG, TIFF, or HEIC."));
    EXPECT_EQ(seen.buttons, QStringList{"OK"});
    const WorkspaceState& s = w.ws->state();
    EXPECT_EQ(s.statusMessage, "Could not load notes.txt.");
    EXPECT_EQ(s.sourceGeneration, 1);
    EXPECT_EQ(s.sourceURL.value_or("<none>"), testImage("coffee.png"));
    EXPECT_EQ(w.window.tabs().front().title, "coffee.png");
    EXPECT_LT(canvasDistanceFrom(w.page->canvas(), w.ws, QImage(testImage("coffee.png"))), 2.0);
}

// ---------------------------------------------------------------- large images

namespace {

constexpr int kLargeSide = 8000;

// The large picture, written once per run on first use.
const QString& largeImage() {
    static QTemporaryDir dir;
    static const QString path = writeHalvesPNG(dir.filePath("large.png"), kLargeSide);
    return path;
}

}  // namespace

TEST(LargeImage, LoadsAndIsShownAtFitAndAtActualSize) {
    const QString path = largeImage();
    ASSERT_FALSE(path.isEmpty());
    Window w;
    AlertCloser alerts;
    dropOnCanvasArea(w.page, path);
    ASSERT_TRUE(shelltest::waitFor([&] { return w.ws->state().sourceImage.has_value() || !alerts.seen.isEmpty(); },
                                   60000));
    ASSERT_TRUE(w.ws->state().sourceImage.has_value()) << alerts.seen.join("\n").toStdString();
    shelltest::drain();
    const WorkspaceState& s = w.ws->state();
    EXPECT_EQ(s.statusMessage, "Loaded large.png.");
    EXPECT_EQ(s.sourceImage->displaySize, QSizeF(kLargeSide, kLargeSide));
    EXPECT_EQ(s.sourceMetadata->pixelWidth, kLargeSide);
    // Fitted: the dark half fills the left quadrants, the light half the right.
    const QRectF image = CanvasGeometry::imageRectInView(QSizeF(w.page->canvas()->size()), s.sourceImage->displaySize,
                                                         s.zoom, s.panOffset);
    const QImage shown = w.page->canvas()->grab().toImage();
    const QPointF leftPoint = image.topLeft() + QPointF(image.width() / 4, image.height() / 4);
    const QPointF rightPoint = image.topLeft() + QPointF(image.width() * 3 / 4, image.height() * 3 / 4);
    EXPECT_NEAR(shown.pixelColor(leftPoint.toPoint()).red(), 60, 3);
    EXPECT_NEAR(shown.pixelColor(rightPoint.toPoint()).red(), 190, 3);
    // Actual size: the view shows the middle of the picture, 1 pixel per point.
    QPushButton* scale = nullptr;
    for (QPushButton* b : w.page->findChildren<QPushButton*>())
        if (b->text().endsWith('%')) scale = b;
    ASSERT_NE(scale, nullptr);
    scale->click();
    shelltest::drain();
    EXPECT_EQ(s.displayedImageScalePercent, 100);
    const QImage close = w.page->canvas()->grab().toImage();
    EXPECT_NEAR(close.pixelColor(10, close.height() / 4).red(), 60, 3);
    EXPECT_NEAR(close.pixelColor(close.width() - 10, close.height() / 4).red(), 190, 3);
}

// While an image loads, the window goes on handling its events: a 10 ms
// timer keeps firing from the drop until the picture is on the canvas.
struct ResponsivenessCase {
    const char* label;
    bool large;
};

void PrintTo(const ResponsivenessCase& c, std::ostream* os) { *os << c.label; }

class LoadingResponsiveness : public ::testing::TestWithParam<ResponsivenessCase> {};

TEST_P(LoadingResponsiveness, EventsKeepFlowingWhileTheImageLoads) {
    const ResponsivenessCase c = GetParam();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QString file;
    if (c.large) {
        file = largeImage();
    } else {
        QImage dot(1, 1, QImage::Format_RGB32);
        dot.fill(Qt::red);
        file = QDir(temp.path()).filePath("dot.png");
        ASSERT_TRUE(dot.save(file));
    }
    ASSERT_FALSE(file.isEmpty());
    Window w;
    AlertCloser alerts;
    shelltest::drain();

    bool painted = false;
    struct PaintWatch : QObject {
        Workspace* ws;
        bool* painted;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint && ws->state().sourceImage) *painted = true;
            return false;
        }
    } watch;
    watch.ws = w.ws;
    watch.painted = &painted;
    w.page->canvas()->installEventFilter(&watch);

    QElapsedTimer clock;
    std::vector<qint64> ticks;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ticks.push_back(clock.elapsed()); });
    clock.start();
    heartbeat.start();
    // The drop arrives through the event loop, as a real one does.
    QTimer::singleShot(30, w.page, [&] { dropOnCanvasArea(w.page, file); });
    ASSERT_TRUE(shelltest::waitFor([&] { return painted || !alerts.seen.isEmpty(); }, 60000));
    ASSERT_TRUE(painted) << "the picture never reached the canvas: " << alerts.seen.join("\n").toStdString();
    const qint64 shownAt = clock.elapsed();
    shelltest::waitFor([&] { return clock.elapsed() > shownAt + 100; }, 1000);
    heartbeat.stop();
    w.page->canvas()->removeEventFilter(&watch);

    ASSERT_GE(ticks.size(), 2u);
    qint64 longestPause = 0;
    for (size_t i = 1; i < ticks.size(); ++i) longestPause = std::max(longestPause, ticks[i] - ticks[i - 1]);
    // Loading on the main thread would stop the timer for about the whole
    // load; on a busy machine (two cores, other tests beside this one) the
    // scheduler alone may hold it back for a fraction of it.
    EXPECT_LT(longestPause, std::max<qint64>(500, shownAt / 2)) << "the window handled no events for " << longestPause << " ms while loading "
                                 << c.label << " (loaded and painted after " << shownAt << " ms)";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadingResponsiveness,
                         ::testing::Values(ResponsivenessCase{"1x1", false}, ResponsivenessCase{"8000x8000", true}),
                         [](const auto& info) { return std::string(info.param.large ? "Large" : "OnePixel"); });
