// A session with the window as a person has it: a photo is dropped on the
// canvas, Generate runs the four default panels with the installed tools, one
// panel is switched to the trovex encoder and generated on its own, and a
// picture of the window is kept. Every tool is the real one; a tool that is
// not installed shows up as that panel's message.
#include "CodecPanelView.h"
#include "ComparisonCanvas.h"
#include "EncoderCommands.h"
#include "MainWindow.h"
#include "ProcessInfrastructure.h"
#include "Workspace.h"
#include "drop_test_support.h"
#include "shell_test_support.h"

#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vistrix;


namespace {

constexpr int kRunTimeoutMs = 90000;

using droptest::meanDifference;
using droptest::testImage;

WorkspaceSettings parallelSettings() {
    WorkspaceSettings s;
    s.autoRegenerate = false;
    s.encodeInParallel = true;
    return s;
}

// Drops `file` on the page's canvas area, as a file dragged from a file
// manager arrives.
void dropFile(WorkspacePage* page, const QString& file) {
    droptest::dropOnCanvasArea(page, file);
    if (::testing::Test::HasFatalFailure()) return;
    // The picture is decoded on a worker thread.
    ASSERT_TRUE(shelltest::waitFor([page] { return !page->workspace()->isLoadingSource(); }, 30000));
}

// The value a panel shows beside `label` in its results.
QString shownValue(CodecPanelView* view, const QString& label) {
    for (QLabel* l : view->findChildren<QLabel*>()) {
        if (l->text() != label + ":" || !l->parentWidget()) continue;
        auto* grid = qobject_cast<QGridLayout*>(l->parentWidget()->layout());
        if (!grid) continue;
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(l), &row, &column, &rows, &columns);
        if (QLayoutItem* item = grid->itemAtPosition(row, column + 1))
            if (auto* value = qobject_cast<QLabel*>(item->widget())) return value->text();
    }
    return QStringLiteral("<no %1 line>").arg(label);
}

bool showsText(QWidget* view, const QString& text) {
    for (QLabel* l : view->findChildren<QLabel*>())
        if (l->isVisibleTo(view) && l->text() == text) return true;
    return false;
}

// The first of `tools` that is not installed.
std::optional<QString> firstMissing(const QStringList& tools) {
    for (const QString& t : tools)
        if (!findExecutable(t)) return t;
    return std::nullopt;
}

QString missingToolText(const QString& tool) {
    return "Missing command-line tool: " + tool + ". Install it (see Required Tools) or add it to PATH.";
}

// avifenc before 1.0 knows no --qcolor, which the AVIF command line passes
// (it follows the current tools): with such an avifenc the AVIF panel fails
// with the tool's usage text, as it is meant to.
// The canvas as it looks when it shows `image` over the whole image area.
QImage canvasShowing(const ComparisonCanvas* canvas, const WorkspaceState& s, const DisplayImage& image) {
    QImage out(canvas->size(), QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(CanvasGeometry::imageRectInView(QSizeF(canvas->size()), s.sourceImage->displaySize, s.zoom,
                                                      s.panOffset),
                      rasterize(image));
    return out;
}

// The half of quadrant `index` on the image that lies away from the split
// point, where neither the labels nor the handle are drawn.
QRect outerQuadrantArea(int index, const ComparisonCanvas* canvas, const WorkspaceState& s) {
    const QSizeF view(canvas->size());
    const QRectF image = CanvasGeometry::imageRectInView(view, s.sourceImage->displaySize, s.zoom, s.panOffset);
    QRectF r = CanvasGeometry::quadrantRect(index, view, s.comparisonX, s.comparisonY).intersected(image);
    const bool right = index % 2 == 1, bottom = index >= 2;
    if (right) r.setLeft(r.center().x());
    else r.setRight(r.center().x());
    if (bottom) r.setTop(r.center().y());
    else r.setBottom(r.center().y());
    return r.toAlignedRect().adjusted(2, 2, -2, -2);
}

// Where a person finds the pictures: the test's own folder, and also the
// folder named by VISTRIX_SCREENSHOT_DIR when it is set.
void keepPicture(const QImage& picture, const QString& folder, const QString& name) {
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(picture.save(folder + "/" + name));
    const QString extra = qEnvironmentVariable("VISTRIX_SCREENSHOT_DIR");
    if (!extra.isEmpty() && QDir().mkpath(extra)) picture.save(extra + "/" + name);
}

}  // namespace

TEST(EndToEnd, PhotoThroughFourDefaultPanelsAndATrovexPanel) {
    ASSERT_TRUE(findExecutable("ssimulacra2")) << "the Helpers folder beside the test program has no ssimulacra2";
    ASSERT_TRUE(findExecutable("trovexenc")) << "the Helpers folder beside the test program has no trovexenc";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString photo = testImage("coffee.png");
    const QImage photoPixels(photo);
    ASSERT_FALSE(photoPixels.isNull());

    MainWindow window(parallelSettings);
    // Tall enough that each panel shows its results without scrolling.
    window.resize(1800, 1500);
    ASSERT_TRUE(shelltest::activate(&window));
    WorkspacePage* page = window.currentPage();
    Workspace* ws = page->workspace();

    dropFile(page, photo);
    ASSERT_EQ(ws->state().statusMessage, "Loaded coffee.png.");
    EXPECT_EQ(window.tabs().front().title, "coffee.png");

    // Generate, as the header's button.
    QPushButton* generate = nullptr;
    for (QPushButton* b : page->findChildren<QPushButton*>())
        if (b->text() == "Generate") generate = b;
    ASSERT_NE(generate, nullptr);
    ASSERT_TRUE(generate->isEnabled());
    generate->click();
    EXPECT_TRUE(ws->state().isRunning);
    // While the panels run the button stops them.
    EXPECT_EQ(generate->text(), "Stop");
    EXPECT_TRUE(generate->isEnabled());
    ASSERT_TRUE(shelltest::waitFor([ws] { return !ws->state().isRunning; }, kRunTimeoutMs))
        << "the run did not end; status: " << ws->state().statusMessage.toStdString();
    shelltest::drain();
    EXPECT_EQ(generate->text(), "Generate");
    EXPECT_TRUE(generate->isEnabled());

    const int64_t pixels = int64_t(photoPixels.width()) * photoPixels.height();
    struct Expectation {
        int index;
        QString codecName;
        QStringList tools;  // encoder, then decoder
    };
    // The fourth default panel, JPEGli, starts with an installed codec
    // where cjpegli or djpegli is missing (Debian 12 packages neither).
    const CompressionCodec fourthCodec =
        defaultPanelsForInstalledTools(WorkspaceEngine::standard().codecToolsInstalled)[3].codec;
    EXPECT_EQ(fourthCodec == CompressionCodec::jpegli, !firstMissing({"cjpegli", "djpegli"}).has_value());
    const std::vector<Expectation> defaults = {{0, "JPEG XL", {"cjxl", "djxl"}},
                                               {1, "AVIF", {"avifenc", "avifdec"}},
                                               {2, "WebP", {"cwebp", "dwebp"}},
                                               {3, rawValue(fourthCodec), codecTools(fourthCodec)}};
    int generated = 0;
    for (const auto& e : defaults) {
        SCOPED_TRACE(e.codecName.toStdString());
        const CodecPanel& panel = ws->state().panels[size_t(e.index)];
        CodecPanelView* view = page->panelView(e.index);
        EXPECT_EQ(rawValue(panel.codec), e.codecName);
        EXPECT_FALSE(panel.isRunning);
        if (const auto missing = firstMissing(e.tools)) {
            EXPECT_FALSE(panel.result.has_value());
            EXPECT_EQ(panel.errorMessage.value_or("<none>"), missingToolText(*missing));
            EXPECT_TRUE(showsText(view, "Failed"));
            EXPECT_TRUE(showsText(view, missingToolText(*missing))) << "the panel does not show its message";
            continue;
        }
        ASSERT_TRUE(panel.result.has_value()) << panel.errorMessage.value_or("no message").toStdString();
        ++generated;
        const CompressionResult& r = *panel.result;
        EXPECT_EQ(r.decodedImage.image.size(), photoPixels.size());
        EXPECT_TRUE(QFileInfo(r.encodedURL).size() == r.encodedSize && r.encodedSize > 0);
        EXPECT_EQ(shownValue(view, "File Size"), formatByteCount(r.encodedSize));
        EXPECT_EQ(shownValue(view, "Bits Per Pixel"),
                  QString::asprintf("%.2f bpp", double(r.encodedSize) * 8 / double(pixels)));
        // Default qualities of 79 to 85 keep a photo well above 60.
        bool ok = false;
        const double shownScore = shownValue(view, "SSIMULACRA2").toDouble(&ok);
        EXPECT_TRUE(ok) << shownValue(view, "SSIMULACRA2").toStdString();
        EXPECT_GT(shownScore, 60.0);
        EXPECT_LT(shownScore, 100.0);
    }
    EXPECT_GE(generated, 2) << "cjxl, avifenc and cwebp are installed by the project's dependency script";
    // The status bar counts the panels that failed.
    const int failedPanels = 4 - generated;
    const QString status = ws->state().statusMessage;
    if (failedPanels == 0) {
        EXPECT_FALSE(status.contains("failed")) << status.toStdString();
    } else {
        const QString count = failedPanels == 1 ? QStringLiteral("1 panel failed. ")
                                                : QString::number(failedPanels) + " panels failed. ";
        EXPECT_TRUE(status.startsWith(count)) << status.toStdString();
    }

    // The fourth panel becomes a lossless trovex panel: codec picker, then the
    // distance slider dragged to 0, then the panel's own generate button.
    CodecPanelView* fourth = page->panelView(3);
    const int trovexItem = fourth->codecPicker()->findData(int(CompressionCodec::trovex));
    ASSERT_GE(trovexItem, 0);
    // A choice in the picker's list: the current item changes, then the
    // picker reports the activation.
    fourth->codecPicker()->setCurrentIndex(trovexItem);
    emit fourth->codecPicker()->activated(trovexItem);
    shelltest::drain();
    // The previous codec's controls go away once control returns to an event
    // loop; these tests run none, so let them go now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(ws->state().panels[3].codec, CompressionCodec::trovex);
    QSlider* distance = nullptr;
    for (QSlider* s : fourth->findChildren<QSlider*>())
        if (s->maximum() == 10000) distance = s;
    ASSERT_NE(distance, nullptr) << "the trovex panel has no distance slider";
    distance->setValue(0);
    shelltest::drain();
    ASSERT_EQ(ws->state().panels[3].distance, 0.0);
    QToolButton* panelGenerate = nullptr;
    for (QToolButton* b : fourth->findChildren<QToolButton*>())
        if (b->toolTip() == "Generate this codec") panelGenerate = b;
    ASSERT_NE(panelGenerate, nullptr);
    panelGenerate->click();
    ASSERT_TRUE(shelltest::waitFor([ws] { return !ws->state().isRunning; }, kRunTimeoutMs));
    shelltest::drain();
    const CodecPanel& trovex = ws->state().panels[3];
    ASSERT_TRUE(trovex.result.has_value()) << trovex.errorMessage.value_or("no message").toStdString();
    EXPECT_EQ(ws->state().statusMessage,
              "Generated JPEG XL (trovex): " + formatByteCount(trovex.result->encodedSize) + ".");
    // The app decodes the file with djxl; lossless comes back bit-exact.
    const QImage decoded(trovex.result->decodedURL);
    ASSERT_FALSE(decoded.isNull());
    ASSERT_EQ(decoded.size(), photoPixels.size());
    EXPECT_EQ(meanDifference(decoded, photoPixels, decoded.rect()), 0.0) << "lossless trovex is not bit-exact";
    EXPECT_EQ(shownValue(fourth, "SSIMULACRA2"), "100.0");
    EXPECT_EQ(shownValue(fourth, "Bits Per Pixel"),
              QString::asprintf("%.2f bpp", double(trovex.result->encodedSize) * 8 / double(pixels)));
    EXPECT_EQ(shownValue(fourth, "File Size"), formatByteCount(trovex.result->encodedSize));

    // The picture of the window, and each quadrant against what it should show.
    const QString pictures = dir.filePath("screenshots");
    keepPicture(window.grab().toImage(), pictures, "vistrix_window.png");
    const QImage saved(pictures + "/vistrix_window.png");
    EXPECT_EQ(saved.size(), window.size());

    const WorkspaceState& s = ws->state();
    ComparisonCanvas* canvas = page->canvas();
    ASSERT_TRUE(canvas->isVisible());
    const QImage shown = canvas->grab().toImage();
    const QImage sourceShown = canvasShowing(canvas, s, *s.sourceImage);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (!s.panels[size_t(i)].result) continue;
        const QRect area = outerQuadrantArea(i, canvas, s);
        ASSERT_GT(area.width() * area.height(), 2000);
        const double toDecoded = meanDifference(shown, canvasShowing(canvas, s, s.panels[size_t(i)].result->decodedImage), area);
        EXPECT_LT(toDecoded, 1.0) << "quadrant " << i << " does not show its panel's decoded image";
        if (s.panels[size_t(i)].codec != CompressionCodec::trovex) {
            EXPECT_LT(toDecoded, meanDifference(shown, sourceShown, area)) << "quadrant " << i << " shows the source";
        }
    }
}

// The built executable itself, with its Helpers folder beside it: it opens
// the photo, generates, saves a picture of its window and quits.
TEST(EndToEnd, TheBuiltApplicationSavesAPictureOfItsWindow) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString picture = dir.filePath("screenshots/vistrix_app.png");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("screenshots")));
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains("QT_QPA_PLATFORM")) env.insert("QT_QPA_PLATFORM", "offscreen");
    // The application's stored settings go to the test's folder.
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(VISTRIX_EXECUTABLE), {"--screenshot", picture, "--generate", testImage("coffee.png")});
    ASSERT_TRUE(app.waitForStarted(10000));
    const bool ended = app.waitForFinished(kRunTimeoutMs);
    if (!ended) {
        app.kill();
        app.waitForFinished(5000);
    }
    const QString output = QString::fromLocal8Bit(app.readAll());
    ASSERT_TRUE(ended) << "the application did not quit; output:\n" << output.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();

    const QImage shot(picture);
    ASSERT_FALSE(shot.isNull()) << "no picture was saved";
    EXPECT_GE(shot.width(), 1280);
    EXPECT_GE(shot.height(), 760);
    const QString extra = qEnvironmentVariable("VISTRIX_SCREENSHOT_DIR");
    if (!extra.isEmpty() && QDir().mkpath(extra)) shot.save(extra + "/vistrix_app.png");
    // The middle of the window is the canvas: a photo there has thousands of
    // colours, the empty state's icon and text only a few hundred.
    const QImage middle = shot.copy(QRect(shot.width() / 2 - 150, shot.height() / 2 - 150, 300, 300))
                              .convertToFormat(QImage::Format_RGB32);
    QSet<QRgb> colours;
    for (int y = 0; y < middle.height(); ++y)
        for (int x = 0; x < middle.width(); ++x) colours.insert(middle.pixel(x, y));
    EXPECT_GT(colours.size(), 3000) << "the window's middle does not show the photo";
}
