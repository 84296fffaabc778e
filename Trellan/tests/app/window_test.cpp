// Rules of the panel controls, the panel scroll area, the canvas geometry and
// labels, and the window's tabs.
#include "CodecPanelView.h"
#include "ComparisonCanvas.h"
#include "KeyboardCommands.h"
#include "MainWindow.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vistrix;
using namespace vistrix::CanvasGeometry;

TEST(PanelRules, CodecChange) {
    struct Case { CompressionCodec from; double distance; int effort; bool transcode; CompressionCodec to;
                  double wantDistance; int wantEffort; bool wantTranscode; };
    // Moving to JPEG XL or trovex keeps a distance of 25 or less but replaces 30 with 1.0 instead
    // of cutting it to 25, while jpegli accepts 30. For trovex both effort 5 and effort 2 become
    // 3. The transcode flag survives only in the row that ends on JPEG XL with it set.
    const Case cases[] = {
        {CompressionCodec::jpegXL, 2, 5, true, CompressionCodec::trovex, 2, 3, false},
        {CompressionCodec::avif, 30, 0, true, CompressionCodec::jpegXL, 1.0, 0, true},
        {CompressionCodec::avif, 25, 4, false, CompressionCodec::jpegXL, 25, 4, false},
        {CompressionCodec::jpegXL, 30, 7, true, CompressionCodec::jpegli, 30, 7, false},
        {CompressionCodec::webP, 30, 2, false, CompressionCodec::trovex, 1.0, 3, false},
    };
    for (const Case& c : cases) {
        CodecPanel p = makePanel(c.from, 80, c.effort);
        p.distance = c.distance;
        p.isJPEGLosslessTranscode = c.transcode;
        // A result and an error are planted so that the checks below can see them dropped: both
        // describe the old codec and must not stay on the panel.
        p.result = CompressionResult{};
        p.errorMessage = "x";
        // The codec is assigned before the call, because codecDidChange() adjusts a panel that
        // already carries its new codec.
        p.codec = c.to;
        codecDidChange(p, c.to);
        EXPECT_EQ(p.distance, c.wantDistance);
        EXPECT_EQ(p.effort, c.wantEffort);
        EXPECT_EQ(p.isJPEGLosslessTranscode, c.wantTranscode);
        EXPECT_FALSE(p.result.has_value());
        EXPECT_FALSE(p.errorMessage.has_value());
    }
}

TEST(PanelRules, DistanceSliderScale) {
    // The distance is 25 times the square of the position, rounded to steps of 0.05, which gives
    // small distances more of the slider. Position 0.5 gives 6.25, 0.05 gives 0.0625 and so 0.05,
    // and 0.03 gives 0.0225 and so 0. Positions outside 0 to 1 are held at the ends.
    const std::pair<double, double> positions[] = {{0, 0},      {0.05, 0.05}, {0.1, 0.25}, {0.2, 1.0},  {0.3, 2.25},
                                                   {0.5, 6.25}, {0.7, 12.25}, {1, 25},     {1.5, 25},   {-1, 0},
                                                   {0.03, 0}};
    for (auto [t, d] : positions) EXPECT_DOUBLE_EQ(distanceForSliderPosition(t), d) << t;
    // The inverse takes the square root: 1.0 / 25 is 0.04, whose root is 0.2. A distance above 25
    // stays at the end of the slider, and NaN goes to 0, so the slider gets a usable position even
    // from a broken value.
    EXPECT_DOUBLE_EQ(sliderPosition(1.0), 0.2);
    EXPECT_DOUBLE_EQ(sliderPosition(30), 1);
    EXPECT_DOUBLE_EQ(sliderPosition(std::nan("")), 0);
    // The same zero reads differently by codec: mathematically lossless for JPEG XL, visually
    // lossless for jpegli. The number of decimals varies too, as jpegli prints 0 as 0.00 but 25 as
    // 25.0.
    EXPECT_EQ(distanceValueText(0, CompressionCodec::jpegXL), "0.0 mathematically lossless");
    EXPECT_EQ(distanceValueText(0, CompressionCodec::jpegli), "0.00 visually lossless");
    EXPECT_EQ(distanceValueText(1.0, CompressionCodec::trovex), "1.00 visually lossless");
    EXPECT_EQ(distanceValueText(2.5, CompressionCodec::jpegXL), "2.5");
    EXPECT_EQ(distanceValueText(25, CompressionCodec::jpegli), "25.0");
    // Halves round up: 5.5 becomes 6, while 5.49 stays at 5.
    EXPECT_EQ(sliderValueToInt(5.5), 6);
    EXPECT_EQ(sliderValueToInt(5.49), 5);
}

TEST(PanelRules, TranscodeAndChromaBindings) {
    CodecPanel p = makePanel(CompressionCodec::jpegXL, 85, 7);
    p.isJPEGLosslessTranscode = true;
    // The stored flag is on in both calls, yet the control reads as off when the last argument is
    // true. Reading does not alter the panel, so the flag takes effect again once that condition
    // is gone. Only the write below changes it.
    EXPECT_FALSE(jpegTranscodeReads(p, true, true));
    EXPECT_TRUE(jpegTranscodeReads(p, true, false));
    jpegTranscodeWrite(p, true, false, false);
    EXPECT_FALSE(p.isJPEGLosslessTranscode);
    EXPECT_TRUE(jpegTranscodeHelp(true, true).startsWith("Unavailable for HDR gain-map JPEGs."));
    EXPECT_EQ(jpegTranscodeHelp(false, false), "Available for JPEG source files");
    EXPECT_EQ(jpegliChromaReads(p), ChromaSubsampling::fourFourFour);
}

TEST(PanelResults, LinesAndSearchResult) {
    CodecPanel p = makePanel(CompressionCodec::webP, 85, 5);
    // With neither result nor error the panel still gets its nine lines, each with "--" as value.
    // An error, set just below, removes the lines altogether.
    auto placeholder = resultLines(p, 0, std::nullopt);
    ASSERT_EQ(placeholder.size(), 9u);
    for (const auto& l : placeholder) EXPECT_EQ(l.value, "--");
    p.errorMessage = "boom";
    EXPECT_TRUE(resultLines(p, 0, std::nullopt).empty());

    CompressionResult r;
    r.encodedSize = 2000;
    // 0.9996 s is 999.6 ms and shows as 1000 ms. Against a source of 1000 bytes, the 2000 encoded
    // bytes are a saving of -100.0%. Over 1000000 pixels they are 16000 bits, or 0.016 bits per
    // pixel, shown as 0.02.
    r.encodeDuration = 0.9996;
    r.decodeDuration = 0;
    r.ssimulacra2Score = 84.4;
    r.foundQuality = 70;
    // Each text is split at its colon and trimmed. Without a colon the whole text becomes the
    // value under an empty label, and a leading colon also gives an empty label. These lines
    // follow the nine fixed ones, so they start at index 9.
    r.encodedMetadataLines = {"Codec: JPEG XL ", "no colon", ":lead"};
    p.result = r;
    p.targetScore = 85;
    auto lines = resultLines(p, 1000, 1000000);
    EXPECT_EQ(lines[1].value, "-100.0%");
    EXPECT_EQ(lines[2].value, "1000 ms");
    EXPECT_EQ(lines[4].value, "--");
    EXPECT_EQ(lines[5].value, "0.02 bpp");
    EXPECT_EQ(lines[9].label, "Codec");
    EXPECT_EQ(lines[9].value, "JPEG XL");
    EXPECT_EQ(lines[10].label, "");
    EXPECT_EQ(lines[10].value, "no colon");
    EXPECT_EQ(lines[11].label, "");
    EXPECT_EQ(lines[11].value, "lead");
    EXPECT_EQ(lines.back().label, "Search Result");
    EXPECT_TRUE(lines.back().warning);
    EXPECT_TRUE(lines.back().value.endsWith(QString::fromUtf8(" — target 85 not reachable")));
    // The target of 85 counts as reached from 84.5, which rounds to 85. The 84.4 used before fell
    // short and gave the warning.
    p.result->ssimulacra2Score = 84.5;
    EXPECT_FALSE(resultLines(p, 1000, 1000000).back().warning);
    // A source size of 0 means there is nothing to compare with, so the saving falls back to "--"
    // even though a result exists.
    EXPECT_EQ(resultLines(p, 0, std::nullopt)[1].value, "--");
}

TEST(CanvasGeometryTest, ZoomAndPan) {
    const QSizeF view(500, 500), image(1000, 500);
    // The fit scale is the smaller of 500/1000 and 500/500, so 0.5. The image becomes 500 x 250
    // and is centred, leaving 125 above it. A pan simply moves that rectangle, and an empty view
    // gives an empty rectangle whatever the zoom and pan.
    EXPECT_EQ(imageRectInView(view, image, 1, QSizeF(0, 0)), QRectF(0, 125, 500, 250));
    EXPECT_EQ(imageRectInView(view, image, 1, QSizeF(10, 20)), QRectF(10, 145, 500, 250));
    EXPECT_EQ(imageRectInView(QSizeF(0, 0), image, 3, QSizeF(5, 5)), QRectF(0, 0, 0, 0));
    // Zoom is relative to the fit scale and its upper limit is 8 divided by that scale, so a fit
    // of 0.25 allows 8 / 0.25 = 32. An empty view counts as a fit of 1. The lower limit is 0.25,
    // and at a fit of 32 both limits meet there, so even zoom 1 is reduced.
    EXPECT_DOUBLE_EQ(clampedZoom(100, QSizeF(0, 0), image), 8);
    EXPECT_DOUBLE_EQ(clampedZoom(100, QSizeF(250, 250), QSizeF(1000, 1000)), 32);  // fit 0.25
    EXPECT_DOUBLE_EQ(clampedZoom(0.1, QSizeF(250, 250), QSizeF(1000, 1000)), 0.25);
    EXPECT_DOUBLE_EQ(clampedZoom(1, QSizeF(3200, 3200), QSizeF(100, 100)), 0.25);  // fit 32
    // The factor is 1 plus a hundredth of the scroll amount, with the amount held between -35 and
    // 35: 10 gives 1.1, and 50 gives 1.35 rather than 1.5. One large scroll event therefore cannot
    // make the zoom jump.
    EXPECT_DOUBLE_EQ(scrollZoomFactor(-50), 0.65);
    EXPECT_DOUBLE_EQ(scrollZoomFactor(10), 1.1);
    EXPECT_DOUBLE_EQ(scrollZoomFactor(50), 1.35);
    EXPECT_EQ(displayedScalePercent(QSizeF(125, 125), QSizeF(1000, 1000), 1), 13);  // 12.5 %
    // At zoom 2 the image measures 1000 x 500. It overhangs the 500-wide view by 500, half on each
    // side, so it may move 250 either way. Its height fits exactly and leaves no vertical room.
    const QSizeF m = maxPanOffset(view, image, 2);
    EXPECT_EQ(m, QSizeF(250, 0));
    // A pointer at the left edge moves the image right by the full 250, which brings its left edge
    // to the view's left edge. Without a pointer the image stays centred.
    EXPECT_EQ(pointerAnchoredPan(QPointF(0, 0), view, image, 2), QSizeF(250, 0));
    EXPECT_EQ(pointerAnchoredPan(std::nullopt, view, image, 2), QSizeF(0, 0));
    EXPECT_EQ(maxPanOffset(view, image, 1), QSizeF(0, 0));
}

TEST(CanvasGeometryTest, SplitStaysOnVisibleImage) {
    const QSizeF view(500, 500), image(1000, 500);
    // The image covers y from 125 to 375, so a pointer at y 10 is pulled to 125, which is 0.25 of
    // the view. In the next check x stops at 499, one point inside the view, and y at 375, the
    // image's lower edge.
    EXPECT_EQ(splitFraction(QPointF(250, 10), view, image, 1, QSizeF(0, 0)), QPointF(0.5, 0.25));
    EXPECT_EQ(splitFraction(QPointF(600, 600), view, image, 1, QSizeF(0, 0)), QPointF(499.0 / 500, 375.0 / 500));
    // Image panned completely out of view: clamp to the inset view.
    EXPECT_EQ(splitFraction(QPointF(-5, 700), view, image, 1, QSizeF(2000, 0)), QPointF(1.0 / 500, 499.0 / 500));
    // Quadrants count from the top left: 1 is top right, 2 is bottom left. With the split at the
    // left edge, quadrant 1 gets the full width, and with the split at the bottom, quadrant 2 has
    // no height left.
    EXPECT_EQ(quadrantRect(1, view, 0, 0.5), QRectF(0, 0, 500, 250));
    EXPECT_EQ(quadrantRect(2, view, 0.5, 1), QRectF(0, 500, 250, 0));
}

TEST(CanvasRendering, DifferenceAndLabels) {
    QImage a(4, 4, QImage::Format_ARGB32);
    a.fill(qRgb(100, 50, 20));
    QImage b(4, 4, QImage::Format_ARGB32);
    b.fill(qRgb(90, 60, 20));
    const QImage same = differenceImage(a, a, 32);
    EXPECT_EQ(same.pixel(1, 1), qRgba(0, 0, 0, 255));
    const QImage diff = differenceImage(a, b, 4);
    // Each channel is the absolute difference times the gain: red |100 - 90| = 10 and green |50 -
    // 60| = 10 become 40 at a gain of 4, and blue stays 0. At 32 they would be 320 and are held at
    // 255. The result is opaque, even where the images are equal.
    EXPECT_EQ(diff.pixel(2, 3), qRgba(40, 40, 0, 255));
    EXPECT_EQ(differenceImage(a, b, 32).pixel(0, 0), qRgba(255, 255, 0, 255));

    auto panels = defaultPanels();
    EXPECT_EQ(quadrantLabel(0, panels, false, false, 2), "1  Original");
    CompressionResult r;
    // The result remembers the settings it was made with. Changing the quality further down makes
    // the panel's own signature differ from this one, and that mismatch is what marks the label as
    // stale.
    r.settingsSignature = panelSettingsSignature(panels[1]);
    panels[1].result = r;
    EXPECT_EQ(quadrantLabel(1, panels, false, false, 2), "2  " + displayName(panels[1].codec));
    EXPECT_EQ(quadrantLabel(1, panels, false, true, 8), QString::fromUtf8("2  Difference ×8"));
    EXPECT_EQ(quadrantLabel(1, panels, true, false, 2), "2  Original");
    panels[1].quality = 10;
    EXPECT_TRUE(quadrantLabel(1, panels, false, false, 2).endsWith(" - Needs Regeneration"));
    EXPECT_TRUE(quadrantLabelIsStale(1, panels, false, false));
    // The same outdated panel is not flagged while the difference is displayed, so staleness
    // depends on what the canvas is showing as well as on the settings.
    EXPECT_FALSE(quadrantLabelIsStale(1, panels, false, true));
}

TEST(WorkspaceSettingsTest, ReadsStoredValues) {
    QTemporaryDir dir;
    // A private ini file keeps the test away from the user's own settings. It starts empty, so the
    // first read shows the defaults.
    QSettings store(dir.filePath("s.ini"), QSettings::IniFormat);
    WorkspaceSettings s = readWorkspaceSettings(store);
    EXPECT_FALSE(s.autoRegenerate);
    EXPECT_EQ(s.autoRegenerateDelay, 1.0);
    EXPECT_TRUE(s.encodeInParallel);
    store.setValue("autoRegenerate", true);
    store.setValue("autoRegenerateDelay", 3.0);
    store.setValue("encodeInParallel", "maybe");
    s = readWorkspaceSettings(store);
    EXPECT_TRUE(s.autoRegenerate);
    EXPECT_EQ(s.autoRegenerateDelay, 3.0);
    EXPECT_TRUE(s.encodeInParallel);
}

TEST(WindowTabs, LabelsAndClosing) {
    EXPECT_EQ(tabLabel("photo.heic"), "photo.heic");
    const QString longName = "abcdefghijklmnopqrstuvwxyz0123456789.png";  // 40 characters
    // A 40-character name keeps its first 16 and last 9 characters around three dots, 28 in all,
    // so both its beginning and its file extension stay readable.
    EXPECT_EQ(tabLabel(longName), "abcdefghijklmnop...56789.png");
    EXPECT_EQ(tabLabel(longName).size(), 28);
    // The arguments are the closed tab's index and the count before closing, and the answer uses
    // the old numbering too. Closing 1 of 3 gives 2, the right neighbour, which moves to index 1
    // once the tab is gone.
    EXPECT_EQ(tabIndexAfterClosing(1, 3), 2);
    EXPECT_EQ(tabIndexAfterClosing(2, 3), 1);
    EXPECT_EQ(tabIndexAfterClosing(0, 1), 0);

    MainWindow window([] { return WorkspaceSettings{}; });
    EXPECT_EQ(window.tabs().size(), 1u);
    window.closeSelectedTab();  // the last tab stays
    EXPECT_EQ(window.tabs().size(), 1u);
    // The command goes through the shared registry, as a menu or shortcut would send it, and
    // reaches this window although it is neither shown nor focused.
    KeyboardCommandRegistry::call(KeyboardCommandRegistry::shared().newTargetTab);
    window.addTab(RateControlMode::manual);
    ASSERT_EQ(window.tabs().size(), 3u);
    EXPECT_EQ(window.tabs()[1].rateControlMode, RateControlMode::targetScore);
    EXPECT_EQ(window.page(1)->workspace()->state().panels[0].rateControlMode, RateControlMode::targetScore);
    // Adding a tab selects it, and the active mark moves along: the newest page has it and the
    // first one has lost it.
    EXPECT_TRUE(window.page(2)->workspace()->state().isActive);
    EXPECT_FALSE(window.page(0)->workspace()->state().isActive);
    // Closing the middle tab selects the one to its right; closing the
    // rightmost selects the one to its left.
    const QUuid left = window.tabs()[0].id, right = window.tabs()[2].id;
    window.selectTab(1);
    EXPECT_TRUE(window.page(1)->workspace()->state().isActive);
    window.closeSelectedTab();
    EXPECT_EQ(window.selectedTabID(), right);
    window.closeSelectedTab();
    EXPECT_EQ(window.selectedTabID(), left);
    EXPECT_EQ(window.tabs().size(), 1u);
    EXPECT_TRUE(window.page(0)->workspace()->state().isActive);
}

// ---------------------------------------------------------------- panel scroll area and canvas labels

namespace {

// Runs the event loop until `done` holds or two seconds have passed.
template <class F> bool waitUntil(F done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 2000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace

TEST(PanelView, AdvancedSectionScrollsIntoViewAndTheBottomFades) {
    Workspace ws([] { return WorkspaceSettings{}; }, RateControlMode::manual);
    // The transcode flag is turned off because it disables the group that holds the Advanced
    // section, as the end of this test shows. The disclosure button could not be clicked then.
    ws.editPanel(0, [](CodecPanel& p) {
        p.codec = CompressionCodec::jpegXL;
        p.isJPEGLosslessTranscode = false;
    });
    CodecPanelView view(&ws, 0);
    view.resize(320, 300);
    view.show();
    // The layout needs a pass of the event loop before the scroll bar's maximum means anything.
    QCoreApplication::processEvents();
    QScrollBar* bar = view.scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the controls should not fit in 300 points";
    EXPECT_TRUE(view.hasContentBelow());
    bar->setValue(bar->maximum());
    EXPECT_FALSE(view.hasContentBelow());  // scrolled to the very bottom
    bar->setValue(0);
    EXPECT_TRUE(view.hasContentBelow());

    QWidget* section = view.advancedSection();
    ASSERT_NE(section, nullptr);
    auto* disclosure = section->findChild<QAbstractButton*>("advancedDisclosure");
    QWidget* options = section->findChild<QWidget*>("advancedOptions");
    ASSERT_TRUE(disclosure && options);
    EXPECT_FALSE(options->isVisible());
    EXPECT_EQ(disclosure->accessibleDescription(), "Collapsed");

    disclosure->click();
    EXPECT_TRUE(view.isAdvancedExpanded());
    EXPECT_EQ(disclosure->accessibleDescription(), "Expanded");
    EXPECT_TRUE(options->isVisible());
    // The section's bottom edge comes to the bottom of the visible area.
    QWidget* viewport = view.scrollArea()->viewport();
    // Measured in viewport coordinates and computed anew on each call, so it follows the
    // scrolling. It equals the viewport's height when the section's bottom is exactly at the
    // visible edge, and the checks allow one pixel for rounding.
    auto sectionBottom = [&] { return section->mapTo(viewport, QPoint(0, section->height())).y(); };
    EXPECT_TRUE(waitUntil([&] { return std::abs(sectionBottom() - viewport->height()) <= 1; }))
        << sectionBottom() << " vs " << viewport->height();
    QElapsedTimer settle;  // let the 0.2 s scroll finish
    settle.start();
    while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The wait above ends as soon as the edge is within one pixel, which can be before the
    // animation is over. Checking again after 300 ms shows that the scroll came to rest there and
    // did not run past.
    EXPECT_LE(std::abs(sectionBottom() - viewport->height()), 1);
    EXPECT_EQ(view.advancedSection(), section);  // opening did not rebuild the controls

    // Closing fades the options out and leaves the scroll position alone.
    const int before = bar->value();
    disclosure->click();
    EXPECT_FALSE(view.isAdvancedExpanded());
    EXPECT_TRUE(waitUntil([&] { return !options->isVisible(); }));
    EXPECT_LE(bar->value(), before);

    // Everything fits: no fade.
    view.resize(320, 2000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.hasContentBelow());

    // The stored transcode flag dims the progressive group, Advanced included.
    ws.editPanel(0, [](CodecPanel& p) { p.isJPEGLosslessTranscode = true; });
    QWidget* group = view.advancedSection()->parentWidget();
    EXPECT_FALSE(group->isEnabled());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(group->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.45);
}

// Without a JPEG source the transcode box is off-limits but still says what it
// is: dimmed by opacity like the other disabled controls, its label drawn in
// the text colour (the palette's disabled grey vanished into the card).
TEST(PanelView, DisabledTranscodeBoxKeepsAReadableLabel) {
    Workspace ws([] { return WorkspaceSettings{}; }, RateControlMode::manual);
    ws.editPanel(0, [](CodecPanel& p) { p.codec = CompressionCodec::jpegXL; });
    CodecPanelView view(&ws, 0);
    view.resize(320, 600);
    view.show();
    QCoreApplication::processEvents();
    QCheckBox* box = nullptr;
    for (auto* c : view.findChildren<QCheckBox*>()) {
        if (c->text() == "Lossless JPEG transcode") box = c;
    }
    ASSERT_NE(box, nullptr);
    // No source is loaded, so the box is disabled even though the codec is JPEG XL. It is found by
    // its label, which means that changing the wording breaks this test.
    EXPECT_FALSE(box->isEnabled());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(box->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.45);

    // The darkest and lightest pixels of the label area, drawn without the
    // effect: the text must stand out from what lies under it.
    box->setGraphicsEffect(nullptr);
    const QImage image = box->grab().toImage();
    // The style is asked where the label begins, since that differs between styles. Without this
    // the check mark's frame would be measured too and could supply the contrast by itself.
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    const int labelStart = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).left();
    // Each bound starts at the opposite end of the scale, so the first pixel sets both of them.
    int darkest = 255, lightest = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = std::max(labelStart, 0); x < image.width(); ++x) {
            const int l = QColor(image.pixel(x, y)).lightness();
            darkest = std::min(darkest, l);
            lightest = std::max(lightest, l);
        }
    }
    EXPECT_GT(lightest - darkest, 100) << "label contrast " << darkest << ".." << lightest;
}

TEST(CanvasLabels, PlacementFromMeasuredSizes) {
    const QPointF split(100, 80);
    struct Case {
        int index;
        std::optional<QSizeF> size;
        QPointF origin;
    };
    // Labels keep 12 points away from the split. For the top left one, x is 100 - 12 - 50 = 38 and
    // y is 80 - 12 - 20 = 48. The labels to the right and below start at 112 and 92. Before a size
    // is known, a width of 0 and a height of 24 are used, giving 88 and 44.
    const Case cases[] = {
        {0, QSizeF(50, 20), {38, 48}}, {1, QSizeF(50, 20), {112, 48}}, {2, QSizeF(50, 20), {38, 92}},
        {3, QSizeF(50, 20), {112, 92}}, {0, std::nullopt, {88, 44}},     {3, std::nullopt, {112, 92}},
    };
    for (const Case& c : cases) EXPECT_EQ(quadrantLabelOrigin(c.index, split, c.size), c.origin) << c.index;
}

TEST(CanvasLabels, FadeAfterDragAndStayWhileOverlayShown) {
    QTemporaryDir dir;
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    const QString path = dir.filePath("source.png");
    ASSERT_TRUE(image.save(path));
    Workspace ws([] { return WorkspaceSettings{}; }, RateControlMode::manual, WorkspaceEngine::standard());
    ws.loadSource(path);
    QElapsedTimer loading;
    loading.start();
    while (ws.isLoadingSource() && loading.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The wait above ends when loading stops for any reason or after ten seconds, so only this
    // check tells whether the image really arrived.
    ASSERT_TRUE(ws.state().sourceImage.has_value());
    ComparisonCanvas canvas(&ws);
    canvas.resize(400, 300);
    canvas.setLabelFadeDelay(20);
    EXPECT_DOUBLE_EQ(canvas.labelOpacity(), 1.0);  // labels start visible
    (void)canvas.grab();
    // The canvas is not shown, so the grab above is what makes it paint. After that a size has to
    // be known for all four quadrants.
    ASSERT_EQ(canvas.labelSizes().size(), 4u);
    for (const auto& [index, size] : canvas.labelSizes()) {
        EXPECT_GT(size.width(), 16) << index;
        EXPECT_GT(size.height(), 8) << index;
    }

    // A drag keeps them up; 1.4 s (here 20 ms) after it ends they ease out over 0.35 s.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 100), QPointF(150, 100), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(150, 100), QPointF(150, 100), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas, &release);
    // Straight after the release the labels are still meant to be fully visible. The delay can run
    // out only once the event loop turns, which happens in the wait below.
    EXPECT_DOUBLE_EQ(canvas.labelTargetOpacity(), 1.0);
    EXPECT_TRUE(waitUntil([&] { return canvas.labelOpacity() == 0.0; }));
    EXPECT_EQ(canvas.labelTransitionMs(), 350);

    // Showing the source brings them back within 0.15 s, whatever the fade said.
    ws.setShowingOriginal(true);
    // The target changes at once while the visible opacity follows over the transition time, so
    // the two are checked separately.
    EXPECT_DOUBLE_EQ(canvas.labelTargetOpacity(), 1.0);
    EXPECT_EQ(canvas.labelTransitionMs(), 150);
    EXPECT_TRUE(waitUntil([&] { return canvas.labelOpacity() == 1.0; }));
    ws.setShowingOriginal(false);
    // Leaving the source view starts the fade again on its own, without another drag.
    EXPECT_TRUE(waitUntil([&] { return canvas.labelOpacity() == 0.0; }));
}
