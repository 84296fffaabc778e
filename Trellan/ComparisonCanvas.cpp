/*
 * Paints the source picture and up to four encoded results in the quadrants around a movable split
 * point, and turns mouse and keyboard input into zoom, pan and split changes. Those values live in
 * the workspace, not in the widget: an input handler computes new ones with the pure geometry
 * functions and writes them there, and the workspace's change signal leads to stateChanged(),
 * which asks for a repaint. Painting draws from a cache of sRGB rasters and difference pictures,
 * made on first need and pruned after the pictures are drawn. The active canvas also puts its zoom
 * and pan actions in the shared keyboard registry.
 */
#include "ComparisonCanvas.h"

#include "KeyboardCommands.h"
#include "Workspace.h"

#include <QApplication>
#include <QColorSpace>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSet>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace vistrix {

// ---------------------------------------------------------------- geometry

namespace CanvasGeometry {

// The scale at which the whole image just fits the view; zoom 1 means this scale. A 1600x900 image
// in an 800x600 view gives min(0.5, 0.667) = 0.5. The test is written as a negation so that NaN
// sizes are refused along with zero and negative ones.
std::optional<double> fitScale(QSizeF view, QSizeF image) {
    if (!(view.width() > 0 && view.height() > 0 && image.width() > 0 && image.height() > 0)) return std::nullopt;
    return std::min(view.width() / image.width(), view.height() / image.height());
}

// The image is centred and then shifted by the pan. For 1600x900 in 800x600 at zoom 2 without pan,
// the scale is 1 and the rectangle starts at (-400, -150). Without a usable fit the view itself is
// returned.
QRectF imageRectInView(QSizeF view, QSizeF image, double zoom, QSizeF pan) {
    const auto fit = fitScale(view, image);
    if (!fit) return QRectF(QPointF(0, 0), view);
    const double s = *fit * zoom;
    const double w = image.width() * s, h = image.height() * s;
    return QRectF(view.width() / 2 - w / 2 + pan.width(), view.height() / 2 - h / 2 + pan.height(), w, h);
}

// Half of what overhangs the view on each axis: in the same example at zoom 2, (1600 - 800) / 2 =
// 400 and (900 - 600) / 2 = 150. At zoom 1 or less nothing overhangs, so there is no room to pan.
QSizeF maxPanOffset(QSizeF view, QSizeF image, double zoom) {
    const auto fit = fitScale(view, image);
    if (!(zoom > 1) || !fit) return QSizeF(0, 0);
    return QSizeF(std::max(0.0, (*fit * image.width() * zoom - view.width()) / 2),
                  std::max(0.0, (*fit * image.height() * zoom - view.height()) / 2));
}

double clampedZoom(double zoom, QSizeF view, QSizeF image) {
    const auto fit = fitScale(view, image);
    double upper = 8;
    // The upper limit is eight view units per image unit: a fit of 0.5 allows zoom 16. For tiny
    // images with a fit above 32, 8 / fit would drop below the lower limit of 0.25, so it is
    // raised to keep the range valid.
    if (fit && *fit > 0) upper = std::max(8 / *fit, 0.25);
    return std::min(upper, std::max(zoom, 0.25));
}

QPointF splitFraction(QPointF point, QSizeF view, QSizeF image, double zoom, QSizeF pan) {
    QRectF bounds(QPointF(0, 0), view);
    // Staying one unit inside the view keeps the split lines visible at the edges. In a view too
    // small for that, the full bounds are used.
    QRectF inset = bounds.adjusted(1, 1, -1, -1);
    const QRectF b = (inset.width() > 0 && inset.height() > 0) ? inset : bounds;
    QRectF r = imageRectInView(view, image, zoom, pan).intersected(b);
    // Nothing of the image is visible, so the split is held to the view instead.
    if (!(r.width() > 0 && r.height() > 0)) r = b;
    const double x = std::min(std::max(point.x(), r.left()), r.right());
    const double y = std::min(std::max(point.y(), r.top()), r.bottom());
    // The result is a fraction of the view, not of the image. In a view 800 wide that the image
    // fills across, a point at x = 900 is held to 799 and gives 0.99875. The floor of 1 avoids
    // dividing by zero.
    return QPointF(x / std::max(view.width(), 1.0), y / std::max(view.height(), 1.0));
}

// A delta of 15 gives a factor of 1.15. The limits keep the factor between 0.65 and 1.35, so one
// large scroll event can neither jump far nor turn the zoom negative.
double scrollZoomFactor(double delta) { return 1 + std::clamp(delta * 0.01, -0.35, 0.35); }

// Maps the pointer's place in the view to the whole pan range: at the left edge the pan is +m and
// shows the image's left edge, in the middle it is 0, at the right edge -m. The result depends on
// the pointer and zoom alone, not on the previous pan. A missing pointer counts as the middle.
QSizeF pointerAnchoredPan(std::optional<QPointF> pointer, QSizeF view, QSizeF image, double zoom) {
    const QSizeF m = maxPanOffset(view, image, zoom);
    if ((m.width() == 0 && m.height() == 0) || !(view.width() > 0) || !(view.height() > 0)) return QSizeF(0, 0);
    const QPointF p = pointer.value_or(QPointF(view.width() / 2, view.height() / 2));
    return QSizeF(m.width() * (1 - 2 * p.x() / view.width()), m.height() * (1 - 2 * p.y() / view.height()));
}

// A fit of 0.5 at zoom 2 gives 100. Without an image the zoom itself is shown as the percentage.
int displayedScalePercent(QSizeF view, QSizeF image, double zoom) {
    const auto fit = fitScale(view, image);
    const double p = fit ? *fit * zoom * 100 : zoom * 100;
    return int(std::round(p));
}

// Order is top left, top right, bottom left, bottom right. Neighbours share their edges, so the
// four rectangles cover the view without gaps.
QRectF quadrantRect(int index, QSizeF view, double cx, double cy) {
    const double dx = view.width() * cx, dy = view.height() * cy;
    switch (index) {
    case 0: return QRectF(0, 0, dx, dy);
    case 1: return QRectF(dx, 0, view.width() - dx, dy);
    case 2: return QRectF(0, dy, dx, view.height() - dy);
    default: return QRectF(dx, dy, view.width() - dx, view.height() - dy);
    }
}

// Puts each label 12 units from both split lines, in its own quadrant. Labels left of or above the
// split need their own size subtracted, which is why the text has to be measured first.
QPointF quadrantLabelOrigin(int index, QPointF split, std::optional<QSizeF> labelSize) {
    const QSizeF size = labelSize.value_or(QSizeF(0, 24));
    const double x = (index == 0 || index == 2) ? split.x() - 12 - size.width() : split.x() + 12;
    const double y = index < 2 ? split.y() - 12 - size.height() : split.y() + 12;
    return {x, y};
}

}  // namespace CanvasGeometry

// A quadrant without a result is labelled "Original" because the canvas paints the source there.
// The regeneration note appears when the panel's current settings no longer match the signature
// stored with its result.
QString quadrantLabel(int i, const std::array<CodecPanel, 4>& panels, bool original, bool difference, int gain) {
    if (!original && i >= 0 && i < 4 && panels[size_t(i)].result) {
        const CodecPanel& p = panels[size_t(i)];
        if (difference) return QString::number(i + 1) + QString::fromUtf8("  Difference ×") + QString::number(gain);
        QString text = QString::number(i + 1) + "  " + displayName(p.codec);
        if (p.result->settingsSignature != panelSettingsSignature(p)) text += " - Needs Regeneration";
        return text;
    }
    return QString::number(i + 1) + "  Original";
}

// True in just the cases where quadrantLabel() adds its regeneration note, so the red box and the
// text agree; the two conditions must be changed together.
bool quadrantLabelIsStale(int i, const std::array<CodecPanel, 4>& panels, bool original, bool difference) {
    if (original || difference || i < 0 || i >= 4 || !panels[size_t(i)].result) return false;
    return panels[size_t(i)].result->settingsSignature != panelSettingsSignature(panels[size_t(i)]);
}

// ---------------------------------------------------------------- rasterising

namespace {

double pqToLinear(double e) {
    // SMPTE ST 2084 EOTF, giving nits.
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    // Both max() calls keep a negative number from being raised to a fractional power, which would
    // give NaN. An input of 1 comes out as 10000.
    const double p = std::pow(std::max(e, 0.0), 1 / m2);
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// Inverse of the HLG curve, scaled so that an input of 1 gives 1. The two branches meet at 0.5,
// where both give 1/12.
double hlgToScene(double e) {
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

double srgbEncode(double v) {
    // The clamp also catches tone-mapped values above 1, which arise for light brighter than the
    // curve's white point.
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// Tone maps an HDR image (PQ or HLG samples, BT.2020 primaries) into sRGB
// with a display headroom of 1: linear light relative to SDR white goes
// through an extended Reinhard curve whose white point is the content's
// headroom.
QImage toneMapHdr(const QImage& source, HdrTransfer transfer, double headroom) {
    const QImage in = source.convertToFormat(QImage::Format_RGBA64);
    QImage out(in.size(), QImage::Format_ARGB32);
    out.setColorSpace(QColorSpace::SRgb);
    const double white = std::max(headroom, 1.0);
    // BT.2020 to BT.709 primaries (linear light).
    static const double m[9] = {1.6605, -0.5876, -0.0728, -0.1246, 1.1329, -0.0083, -0.0182, -0.1006, 1.1187};
    for (int y = 0; y < in.height(); ++y) {
        const QRgba64* src = reinterpret_cast<const QRgba64*>(in.constScanLine(y));
        QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < in.width(); ++x) {
            double c[3] = {src[x].red() / 65535.0, src[x].green() / 65535.0, src[x].blue() / 65535.0};
            // Brings both transfers to linear light in which 203 nits is 1.0. HLG scene light is
            // raised to the power 1.2 and scaled to a 1000 nit peak, so its brightest sample
            // becomes about 4.93.
            for (double& v : c)
                v = transfer == HdrTransfer::pq ? pqToLinear(v) / 203.0 : std::pow(hlgToScene(v), 1.2) * 1000.0 / 203.0;
            double r[3];
            for (int k = 0; k < 3; ++k) r[k] = m[3 * k] * c[0] + m[3 * k + 1] * c[1] + m[3 * k + 2] * c[2];
            int o[3];
            for (int k = 0; k < 3; ++k) {
                // Colours outside BT.709 give negative components after the matrix; they are cut
                // to 0.
                const double v = std::max(r[k], 0.0);
                // The curve reaches exactly 1 when v equals white. With white at 4.9, SDR white (v
                // = 1) maps to about 0.52 before encoding, which leaves the range above it for
                // highlights.
                const double mapped = v * (1 + v / (white * white)) / (1 + v);
                o[k] = int(std::lround(srgbEncode(mapped) * 255));
            }
            // Alpha is not tone mapped, only reduced from 16 to 8 bits.
            dst[x] = qRgba(o[0], o[1], o[2], src[x].alpha() >> 8);
        }
    }
    return out;
}

}  // namespace

QImage rasterize(const DisplayImage& display) {
    if (display.image.isNull()) return {};
    const auto transfer = display.colorSpace ? display.colorSpace->hdrTransfer : HdrTransfer::none;
    if (transfer != HdrTransfer::none) return toneMapHdr(display.image, transfer, display.contentHeadroom.value_or(4.9));
    QImage image = display.image;
    const QColorSpace srgb(QColorSpace::SRgb);
    QColorSpace space = image.colorSpace();
    // The profile carried by the image wins and the one recorded beside it is the fallback. With
    // neither, the samples are taken as sRGB already.
    if (!space.isValid() && display.colorSpace && display.colorSpace->space.isValid()) space = display.colorSpace->space;
    if (space.isValid() && space != srgb) {
        // The image must carry the space for the conversion below to have a source; this matters
        // when the fallback was chosen.
        image.setColorSpace(space);
        // Indexed, grey and other formats below 32 bits are widened first, so the converted
        // colours have room.
        if (image.depth() < 32) image.convertTo(QImage::Format_RGBA64);
        image.convertToColorSpace(srgb);
    }
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Works on each colour channel alone: 100 against 110 with a gain of 8 gives 80, and results stop
// at 255. Alpha is not compared and the output is opaque. The second image is stretched to the
// size of the first, so the pixel loops can share one set of indexes.
QImage differenceImage(const QImage& a, const QImage& b, int gain) {
    const QImage first = a.convertToFormat(QImage::Format_ARGB32);
    QImage second = b.convertToFormat(QImage::Format_ARGB32);
    if (second.size() != first.size()) second = second.scaled(first.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out(first.size(), QImage::Format_ARGB32);
    for (int y = 0; y < first.height(); ++y) {
        const QRgb* p = reinterpret_cast<const QRgb*>(first.constScanLine(y));
        const QRgb* q = reinterpret_cast<const QRgb*>(second.constScanLine(y));
        QRgb* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < first.width(); ++x) {
            auto ch = [gain](int u, int v) { return std::min(255, std::abs(u - v) * gain); };
            o[x] = qRgba(ch(qRed(p[x]), qRed(q[x])), ch(qGreen(p[x]), qGreen(q[x])), ch(qBlue(p[x]), qBlue(q[x])), 255);
        }
    }
    return out;
}

// ---------------------------------------------------------------- widget

ComparisonCanvas::ComparisonCanvas(Workspace* workspace, QWidget* parent) : QWidget(parent), workspace_(workspace) {
    // Without tracking, moves arrive only while a button is held, and the pointer position used
    // for zooming would go stale.
    setMouseTracking(true);
    // Qt no longer clears the background, so paintEvent() must fill the whole widget before
    // anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(100, 100);
    labelFade_.setSingleShot(true);
    labelFade_.setInterval(1400);
    connect(&labelFade_, &QTimer::timeout, this, [this] { setLabelsVisible(false); });
    labelAnimation_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&labelAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        labelOpacity_ = v.toDouble();
        update();
    });
    connect(workspace_, &Workspace::changed, this, &ComparisonCanvas::stateChanged);
    // Takes over the current state, including registering the commands if the workspace is already
    // active.
    stateChanged();
}

// An empty size stands for no image; fitScale() refuses it and the geometry functions take their
// fallbacks.
QSizeF ComparisonCanvas::imageSize() const {
    const auto& s = workspace_->state();
    return s.sourceImage ? s.sourceImage->displaySize : QSizeF();
}

void ComparisonCanvas::stateChanged() {
    const auto& s = workspace_->state();
    if (s.isShowingOriginal != lastShowingOriginal_ || s.isShowingDifference != lastShowingDifference_) {
        lastShowingOriginal_ = s.isShowingOriginal;
        lastShowingDifference_ = s.isShowingDifference;
        animateLabels(150);
    }
    // The registry has one slot for each action, so the canvas that registered last receives the
    // commands. Registration is repeated on becoming active and whenever the token changes.
    if (s.isActive && (!wasActive_ || s.canvasCommandToken != lastCommandToken_)) registerCanvasCommands();
    // Done only on the change from active to inactive; a canvas that was already inactive leaves
    // the shared pointer data alone.
    if (!s.isActive && wasActive_) {
        auto& registry = KeyboardCommandRegistry::shared();
        registry.isPointerOverComparison = false;
        registry.lastPointerLocation.reset();
    }
    wasActive_ = s.isActive;
    lastCommandToken_ = s.canvasCommandToken;
    // A newly loaded image has its own scale at the same zoom: the status
    // bar's percentage follows it.
    if (s.sourceImage) updateDisplayedScaleSoon();
    update();
}

void ComparisonCanvas::updateDisplayedScaleSoon() {
    const auto& s = workspace_->state();
    const int percent = CanvasGeometry::displayedScalePercent(QSizeF(size()), imageSize(), s.zoom);
    // This test also ends the cycle: once the state holds the right percentage, a change signal
    // caused by setZoom() leads back here and stops.
    if (percent == s.displayedImageScalePercent) return;
    // Not from inside the workspace's own notification.
    QPointer<ComparisonCanvas> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        const auto& st = self->workspace_->state();
        // Computed again because size, image or zoom may have changed before the timer fired.
        const int now = CanvasGeometry::displayedScalePercent(QSizeF(self->size()), self->imageSize(), st.zoom);
        if (st.displayedImageScalePercent != now) self->workspace_->setZoom(st.zoom, st.panOffset, now);
    });
}

// The zoom actions end here, so the percentage is stored along with the zoom. The split is clamped
// afterwards because clampSplitToImage() reads the new zoom and pan from the state.
void ComparisonCanvas::setZoomAndPan(double zoom, QSizeF pan) {
    workspace_->setZoom(zoom, pan, CanvasGeometry::displayedScalePercent(QSizeF(size()), imageSize(), zoom));
    clampSplitToImage();
}

void ComparisonCanvas::resetZoom() { setZoomAndPan(1, QSizeF(0, 0)); }

void ComparisonCanvas::zoomToActualSize() {
    const auto fit = CanvasGeometry::fitScale(QSizeF(size()), imageSize());
    // Zoom is relative to the fit, so 1 / fit shows one image unit per view unit: a fit of 0.5
    // needs zoom 2. The clamp may stop short of that.
    setZoomAndPan(fit && *fit > 0 ? CanvasGeometry::clampedZoom(1 / *fit, QSizeF(size()), imageSize()) : 1, QSizeF(0, 0));
}

void ComparisonCanvas::zoomToScaleFactor(double factor) {
    const auto fit = CanvasGeometry::fitScale(QSizeF(size()), imageSize());
    // The factor is relative to actual size, not to the current zoom: with a fit of 0.5, a factor
    // of 0.5 gives zoom 1.
    setZoomAndPan(fit && *fit > 0 ? CanvasGeometry::clampedZoom(factor / *fit, QSizeF(size()), imageSize()) : 1,
                  QSizeF(0, 0));
}

void ComparisonCanvas::zoomBy(double step) {
    const auto& s = workspace_->state();
    const double zoom = CanvasGeometry::clampedZoom(s.zoom + step, QSizeF(size()), imageSize());
    // At zoom 1 or less the pan range is zero, so an old offset would leave the image off centre.
    setZoomAndPan(zoom, zoom <= 1 ? QSizeF(0, 0) : s.panOffset);
}

void ComparisonCanvas::scrollZoom(double delta) {
    const auto& s = workspace_->state();
    // Scrolling multiplies the zoom, where zoomBy() adds a fixed step. The pan is then replaced by
    // the one that belongs to the last known pointer position, or by the centre if there is none.
    const double zoom = CanvasGeometry::clampedZoom(s.zoom * CanvasGeometry::scrollZoomFactor(delta), QSizeF(size()), imageSize());
    setZoomAndPan(zoom, CanvasGeometry::pointerAnchoredPan(KeyboardCommandRegistry::shared().lastPointerLocation,
                                                           QSizeF(size()), imageSize(), zoom));
}

void ComparisonCanvas::panBy(QSizeF d) {
    const auto& s = workspace_->state();
    if (!(s.zoom > 1)) return;
    // An axis on which the image does not overhang the view has a range of 0, so it stays centred
    // while the other axis pans.
    const QSizeF m = CanvasGeometry::maxPanOffset(QSizeF(size()), imageSize(), s.zoom);
    workspace_->setPanOffset(QSizeF(std::clamp(s.panOffset.width() + d.width(), -m.width(), m.width()),
                                    std::clamp(s.panOffset.height() + d.height(), -m.height(), m.height())));
    clampSplitToImage();
}

void ComparisonCanvas::registerCanvasCommands() {
    auto& r = KeyboardCommandRegistry::shared();
    // The registry may keep these callbacks longer than the canvas lives; the guarded pointer
    // turns them into no-ops after that.
    QPointer<ComparisonCanvas> self(this);
    r.resetImage = [self] { if (self) self->resetZoom(); };
    r.zoomActualSize = [self] { if (self) self->zoomToActualSize(); };
    r.zoomToScale = [self](double s) { if (self) self->zoomToScaleFactor(s); };
    r.zoomIn = [self] { if (self) self->zoomBy(0.25); };
    r.zoomOut = [self] { if (self) self->zoomBy(-0.25); };
    r.optionScrollZoom = [self](double d) { if (self) self->scrollZoom(d); };
    r.scrollPan = [self](QSizeF d) { if (self) self->panBy(d); };
}

void ComparisonCanvas::handleSplitDrag(QPointF p) {
    const auto& s = workspace_->state();
    const QPointF f = CanvasGeometry::splitFraction(p, QSizeF(size()), imageSize(), s.zoom, s.panOffset);
    workspace_->setComparisonPoint(f.x(), f.y());
    showLabelsTemporarily();
}

void ComparisonCanvas::clampSplitToImage() {
    const auto& s = workspace_->state();
    const QSizeF view(size());
    const QPointF f = CanvasGeometry::splitFraction(QPointF(s.comparisonX * view.width(), s.comparisonY * view.height()),
                                                    view, imageSize(), s.zoom, s.panOffset);
    // Writing only on a difference avoids a needless workspace update when the split is already
    // inside the image.
    if (f.x() != s.comparisonX || f.y() != s.comparisonY) workspace_->setComparisonPoint(f.x(), f.y());
}

void ComparisonCanvas::showLabelsTemporarily() {
    setLabelsVisible(true);
    // Starting a running timer restarts it, so the labels stay up during a drag and begin to fade
    // 1.4 s after the last call.
    labelFade_.start();
}

void ComparisonCanvas::setLabelsVisible(bool visible) {
    if (visible == labelsVisible_) return;
    // Must be set before animateLabels(), which derives its target from it.
    labelsVisible_ = visible;
    animateLabels(350);
}

double ComparisonCanvas::labelTargetOpacity() const {
    const auto& s = workspace_->state();
    return labelsVisible_ || s.isShowingOriginal || s.isShowingDifference ? 1.0 : 0.0;
}

// Eases the labels' opacity towards its target over `durationMs`: 0.35 s for
// the fade after a drag, 0.15 s when the source or difference view toggles.
void ComparisonCanvas::animateLabels(int durationMs) {
    const double target = labelTargetOpacity();
    if (labelAnimation_.state() == QAbstractAnimation::Running) {
        // Already heading for the right value; restarting here would stretch the fade with each
        // call.
        if (labelAnimation_.endValue().toDouble() == target) return;
        labelAnimation_.stop();
    } else if (labelOpacity_ == target) {
        return;
    }
    labelAnimation_.setDuration(durationMs);
    // Starting from the present opacity lets an interrupted fade turn round without a jump.
    labelAnimation_.setStartValue(labelOpacity_);
    labelAnimation_.setEndValue(target);
    labelAnimation_.start();
}

void ComparisonCanvas::recordLabelSize(int index, QSizeF size) {
    auto it = labelSizes_.find(index);
    if (it == labelSizes_.end() || it->second != size) labelSizes_[index] = size;
}

// A new size changes the fit scale, and with it the percentage and the visible image area that
// limits the split.
void ComparisonCanvas::resizeEvent(QResizeEvent*) {
    const auto& s = workspace_->state();
    if (s.isActive) registerCanvasCommands();
    updateDisplayedScaleSoon();
    clampSplitToImage();
}

void ComparisonCanvas::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    dragging_ = true;
    // The split jumps to the pointer at once; the press need not hit the handle.
    handleSplitDrag(e->position());
}

void ComparisonCanvas::mouseMoveEvent(QMouseEvent* e) {
    if (workspace_->state().isActive) {
        auto& registry = KeyboardCommandRegistry::shared();
        registry.isPointerOverComparison = true;
        registry.lastPointerLocation = e->position();
        if (e->modifiers() & Qt::ControlModifier) {
            const auto& s = workspace_->state();
            // With Ctrl held, moving the pointer across the view sweeps the image over its whole
            // pan range, no button needed. This comes before the drag below, which reads the
            // updated pan.
            workspace_->setPanOffset(CanvasGeometry::pointerAnchoredPan(e->position(), QSizeF(size()), imageSize(), s.zoom));
        }
    }
    if (dragging_) handleSplitDrag(e->position());
}

void ComparisonCanvas::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    dragging_ = false;
    // Restarts the delay so that the labels fade only some time after the button is released.
    showLabelsTemporarily();
}

void ComparisonCanvas::leaveEvent(QEvent*) {
    if (!workspace_->state().isActive) return;
    auto& registry = KeyboardCommandRegistry::shared();
    registry.isPointerOverComparison = false;
    registry.lastPointerLocation.reset();
}

void ComparisonCanvas::wheelEvent(QWheelEvent* e) {
    // Angle deltas come in eighths of a degree: a usual notch of 120 becomes 15, which
    // scrollZoomFactor() turns into 1.15. Pixel deltas are used directly where the device gives
    // them.
    const QPointF pixels = e->pixelDelta().isNull() ? QPointF(e->angleDelta()) / 8.0 : QPointF(e->pixelDelta());
    // Ctrl with the wheel zooms at the pointer (Alt too, where the window
    // manager does not take it for moving windows).
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        // Stored before scrollZoom(), which takes its anchor from the registry.
        if (workspace_->state().isActive) KeyboardCommandRegistry::shared().lastPointerLocation = e->position();
        // Some platforms report a wheel turned with Alt as horizontal movement, hence the fallback
        // to x.
        scrollZoom(pixels.y() != 0 ? pixels.y() : pixels.x());
    } else {
        panBy(QSizeF(pixels.x(), pixels.y()));
    }
    e->accept();
}

const QImage& ComparisonCanvas::raster(const DisplayImage& image) {
    // The cache key of a QImage changes when its pixels do, so an altered image misses the old
    // entry. The two zeros mark a plain raster; difference entries carry the other image's key and
    // the gain there.
    const auto key = std::make_tuple(image.image.cacheKey(), qint64(0), 0);
    auto it = rasterCache_.find(key);
    if (it == rasterCache_.end()) {
        // The source's raster comes ready from the loader's thread; a large
        // picture is then never converted in a paint.
        const QImage* prepared = workspace_->preparedRaster(image.image);
        it = rasterCache_.emplace(key, prepared ? *prepared : rasterize(image)).first;
    }
    return it->second;
}

// Compares the converted sRGB rasters, not the original samples. A quadrant without a result
// compares the source with itself and comes out black. The returned reference leads into the cache
// and ends with its entry.
const QImage& ComparisonCanvas::difference(const DisplayImage& source, const DisplayImage* panel, int gain) {
    const DisplayImage& other = panel ? *panel : source;
    const auto key = std::make_tuple(source.image.cacheKey(), other.image.cacheKey(), gain);
    auto it = rasterCache_.find(key);
    if (it == rasterCache_.end()) {
        QImage diff = differenceImage(raster(source), raster(other), gain);
        it = rasterCache_.emplace(key, std::move(diff)).first;
    }
    return it->second;
}

void ComparisonCanvas::pruneRasterCache() {
    const auto& s = workspace_->state();
    QSet<qint64> live;
    if (s.sourceImage) live.insert(s.sourceImage->image.cacheKey());
    for (const auto& p : s.panels)
        if (p.result) live.insert(p.result->decodedImage.image.cacheKey());
    for (auto it = rasterCache_.begin(); it != rasterCache_.end();) {
        // Only the first part of the key is tested. For a difference that is the source image, so
        // such an entry stays as long as its source is loaded.
        if (!live.contains(std::get<0>(it->first))) it = rasterCache_.erase(it);
        else ++it;
    }
}

namespace {

QBrush transparencyPattern() {
    // Built once, on the first paint that needs it, since a QPixmap requires the GUI application
    // to exist. The 32 pixel tile holds a 2x2 checkerboard of 16 pixel squares.
    static const QPixmap tile = [] {
        QPixmap p(32, 32);
        p.fill(QColor::fromRgbF(0.78f, 0.78f, 0.78f));
        QPainter g(&p);
        g.fillRect(0, 0, 16, 16, QColor::fromRgbF(0.9f, 0.9f, 0.9f));
        g.fillRect(16, 16, 16, 16, QColor::fromRgbF(0.9f, 0.9f, 0.9f));
        return p;
    }();
    return QBrush(tile);
}

}  // namespace

void ComparisonCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const auto& s = workspace_->state();
    const QSizeF view(size());
    painter.fillRect(rect(), s.usesTransparencyBackground() ? transparencyPattern() : QBrush(Qt::black));
    if (!s.sourceImage || width() <= 0 || height() <= 0) return;
    const DisplayImage& source = *s.sourceImage;
    // All quadrants draw into this same rectangle and differ only in their clip, so the pictures
    // line up exactly across the split lines.
    const QRectF target = CanvasGeometry::imageRectInView(view, source.displaySize, s.zoom, s.panOffset);
    if (s.isShowingOriginal) {
        painter.drawImage(target, raster(source));
    } else {
        for (int i = 0; i < 4; ++i) {
            const auto& panel = s.panels[size_t(i)];
            const DisplayImage* panelImage = panel.result ? &panel.result->decodedImage : nullptr;
            painter.save();
            painter.setClipRect(CanvasGeometry::quadrantRect(i, view, s.comparisonX, s.comparisonY));
            if (s.isShowingDifference) painter.drawImage(target, difference(source, panelImage, s.differenceGain));
            else painter.drawImage(target, raster(panelImage && !panelImage->image.isNull() ? *panelImage : source));
            painter.restore();
        }
    }
    // Runs after the drawing, when no reference into the cache is in use any more.
    pruneRasterCache();

    // Split lines and handle.
    const double sx = s.comparisonX * view.width(), sy = s.comparisonY * view.height();
    // The lines and the handle are drawn in the original view too, where the split has no effect
    // on the picture.
    QPen dashed(QColor(0, 0, 0, int(0.62 * 255)), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    dashed.setDashPattern({3, 3});
    painter.setPen(dashed);
    painter.drawLine(QPointF(sx, 0), QPointF(sx, view.height()));
    painter.drawLine(QPointF(0, sy), QPointF(view.width(), sy));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The translucent disc is 3 units larger than the solid one above it and shows as a soft ring
    // around the handle.
    painter.setBrush(QColor(0, 0, 0, 40));
    painter.drawEllipse(QPointF(sx, sy), 19, 19);
    painter.setBrush(QApplication::palette().color(QPalette::Window));
    painter.drawEllipse(QPointF(sx, sy), 16, 16);
    painter.setPen(QPen(QApplication::palette().color(QPalette::WindowText), 1.5));
    // A diagonal double-headed arrow: the shaft first, then two short strokes at each end.
    painter.drawLine(QPointF(sx - 6, sy - 6), QPointF(sx + 6, sy + 6));
    painter.drawLine(QPointF(sx - 6, sy - 6), QPointF(sx - 2, sy - 6));
    painter.drawLine(QPointF(sx - 6, sy - 6), QPointF(sx - 6, sy - 2));
    painter.drawLine(QPointF(sx + 6, sy + 6), QPointF(sx + 2, sy + 6));
    painter.drawLine(QPointF(sx + 6, sy + 6), QPointF(sx + 6, sy + 2));

    // Quadrant labels: caption size, semibold, white on a rounded box, each
    // placed from its measured size.
    if (labelOpacity_ > 0) {
        painter.save();
        painter.setOpacity(labelOpacity_);
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        f.setWeight(QFont::DemiBold);
        painter.setFont(f);
        const QFontMetricsF fm(f);
        const int count = int(std::min<size_t>(4, s.panels.size()));
        for (int i = 0; i < count; ++i) {
            const QString text = quadrantLabel(i, s.panels, s.isShowingOriginal, s.isShowingDifference, s.differenceGain);
            // Recorded before the lookup below, which therefore always finds an entry. The
            // additions leave 8 units of padding left and right and 4 above and below the text.
            recordLabelSize(i, QSizeF(std::ceil(fm.horizontalAdvance(text)) + 16, std::ceil(fm.height()) + 8));
            const auto stored = labelSizes_.find(i);
            const QSizeF size = stored->second;
            const QRectF box(CanvasGeometry::quadrantLabelOrigin(i, QPointF(sx, sy), size), size);
            painter.setPen(Qt::NoPen);
            painter.setBrush(quadrantLabelIsStale(i, s.panels, s.isShowingOriginal, s.isShowingDifference)
                                 ? QColor(255, 0, 0, int(0.76 * 255))
                                 : QColor(0, 0, 0, int(0.58 * 255)));
            painter.drawRoundedRect(box, 5, 5);
            painter.setPen(Qt::white);
            painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
        }
        painter.restore();
    }
    // Difference badge.
    if (s.isShowingDifference) {
        QFont f = font();
        f.setWeight(QFont::DemiBold);
        painter.setFont(f);
        const QString text = QString::fromUtf8("Difference ×") + QString::number(s.differenceGain);
        const QFontMetricsF fm(f);
        const double w = fm.horizontalAdvance(text) + 24, h = fm.height() + 14;
        // Centred 16 units above the bottom edge; the corner radius of half the height gives the
        // badge round ends.
        const QRectF box(view.width() / 2 - w / 2, view.height() - 16 - h, w, h);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(0.72 * 255)));
        painter.drawRoundedRect(box, h / 2, h / 2);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, text);
    }
}

}  // namespace vistrix
