// The four-way comparison canvas: the four decoded results as quadrants
// around a movable split point, the source view, the amplified difference
// view, zoom and pan.
#pragma once

#include "CompressionModel.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <map>
#include <optional>
#include <tuple>

namespace vistrix {

class Workspace;

// Geometry of the canvas in its own coordinates (origin top-left, y down).
namespace CanvasGeometry {
// min(W / w, H / h), absent when a size is not positive.
std::optional<double> fitScale(QSizeF view, QSizeF image);
QRectF imageRectInView(QSizeF view, QSizeF image, double zoom, QSizeF pan);
QSizeF maxPanOffset(QSizeF view, QSizeF image, double zoom);
double clampedZoom(double zoom, QSizeF view, QSizeF image);
QPointF splitFraction(QPointF point, QSizeF view, QSizeF image, double zoom, QSizeF pan);
double scrollZoomFactor(double delta);
QSizeF pointerAnchoredPan(std::optional<QPointF> pointer, QSizeF view, QSizeF image, double zoom);
int displayedScalePercent(QSizeF view, QSizeF image, double zoom);
// Quadrant rectangles 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
QRectF quadrantRect(int index, QSizeF view, double comparisonX, double comparisonY);
// Top-left corner of the label of quadrant `index`, 12 points from both split
// lines inside its quadrant; a label not measured yet counts as 0 × 24.
QPointF quadrantLabelOrigin(int index, QPointF split, std::optional<QSizeF> labelSize);
}  // namespace CanvasGeometry

// The label of quadrant `index` and whether it is drawn on the "needs
// regeneration" red.
QString quadrantLabel(int index, const std::array<CodecPanel, 4>& panels, bool showingOriginal, bool showingDifference,
                      int differenceGain);
bool quadrantLabelIsStale(int index, const std::array<CodecPanel, 4>& panels, bool showingOriginal,
                          bool showingDifference);

// An 8-bit sRGB bitmap of a display image; content above SDR white is tone
// mapped into SDR (display headroom 1).
QImage rasterize(const DisplayImage& image);
// |a − b| × gain per colour channel, alpha opaque; `b` is scaled to `a`'s
// size when they differ.
QImage differenceImage(const QImage& a, const QImage& b, int gain);

class ComparisonCanvas final : public QWidget {
    Q_OBJECT
public:
    explicit ComparisonCanvas(Workspace* workspace, QWidget* parent = nullptr);

    // Stores this canvas's zoom and pan commands in the shared registry.
    void registerCanvasCommands();
    void zoomBy(double step);
    void scrollZoom(double delta);
    void panBy(QSizeF delta);
    void resetZoom();
    void zoomToActualSize();
    void zoomToScaleFactor(double factor);
    size_t rasterCacheSize() const { return rasterCache_.size(); }

    // The quadrant labels: their current (animated) opacity, the opacity they
    // are heading for, the length of the running or last transition, and the
    // measured size of each.
    double labelOpacity() const { return labelOpacity_; }
    double labelTargetOpacity() const;
    int labelTransitionMs() const { return labelAnimation_.duration(); }
    const std::map<int, QSizeF>& labelSizes() const { return labelSizes_; }
    // How long the labels stay after the split stops moving (1.4 s).
    void setLabelFadeDelay(int milliseconds) { labelFade_.setInterval(milliseconds); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    void stateChanged();
    void handleSplitDrag(QPointF p);
    void clampSplitToImage();
    void showLabelsTemporarily();
    void setLabelsVisible(bool visible);
    void animateLabels(int durationMs);
    void recordLabelSize(int index, QSizeF size);
    void setZoomAndPan(double zoom, QSizeF pan);
    // Brings the workspace's displayed scale in line with the view, the image
    // and the zoom, from the event loop.
    void updateDisplayedScaleSoon();
    QSizeF imageSize() const;
    const QImage& raster(const DisplayImage& image);
    const QImage& difference(const DisplayImage& source, const DisplayImage* panel, int gain);
    void pruneRasterCache();

    Workspace* workspace_;
    bool labelsVisible_ = true;
    QTimer labelFade_;
    QVariantAnimation labelAnimation_;
    double labelOpacity_ = 1;
    bool lastShowingOriginal_ = false;
    bool lastShowingDifference_ = false;
    std::map<int, QSizeF> labelSizes_;
    bool dragging_ = false;
    bool wasActive_ = false;
    int lastCommandToken_ = -1;
    // Key: image cache key, comparison cache key (0 for plain), gain (0 for plain).
    std::map<std::tuple<qint64, qint64, int>, QImage> rasterCache_;
};

}  // namespace vistrix
