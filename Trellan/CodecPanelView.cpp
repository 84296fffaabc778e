/*
 * Shows one codec panel of the workspace, and holds the rules that turn its stored settings into
 * ranges, help texts, slider positions and result lines. A control's handler writes through edit()
 * to the workspace and leaves the widgets alone. Workspace::changed then runs refresh(), which
 * rebuilds the controls if structureKey() differs from the built one, lets refreshers_ copy the
 * stored values into them, renews the result rows and last has updateArrangement() choose between
 * stacked or side by side, full or compact. The entries of refreshers_ hold plain pointers to
 * controls, so the list is cleared before those controls go.
 */
#include "CodecPanelView.h"

#include "AuxiliaryWindowsStyle.h"
#include "Workspace.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vistrix {

// ---------------------------------------------------------------- rules

IntRange effortRange(CompressionCodec codec) {
    // The limits become the effort slider's range in rebuildControls(). The {0, 0} of the other
    // codecs is a placeholder that reaches no slider, because showsEffort() is asked first; the
    // two functions must name the same codecs.
    switch (codec) {
    case CompressionCodec::jpegXL: return {1, 10};
    case CompressionCodec::trovex: return {1, 6};
    case CompressionCodec::avif: return {0, 10};
    case CompressionCodec::webP: return {0, 6};
    default: return {0, 0};
    }
}

bool showsEffort(CompressionCodec c) {
    return c == CompressionCodec::jpegXL || c == CompressionCodec::trovex || c == CompressionCodec::avif ||
           c == CompressionCodec::webP;
}

QString effortHelp(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL:
        return "JPEG XL encoder effort (cjxl --effort, 1–10). Higher effort spends more time optimizing for a smaller file.";
    case CompressionCodec::trovex:
        return "trovex encoder speed (trovexenc --speed): 1 UltraFast, 2 Fastest, 3 Fast, 4 Medium, 5 Slow, 6 ExtraSlow. "
               "Higher effort spends more time optimizing for a smaller file.";
    case CompressionCodec::avif:
        return "AVIF effort, mapped to avifenc --speed as (10 − effort). Higher effort spends more time optimizing for a "
               "smaller file.";
    case CompressionCodec::webP:
        return "WebP compression method (cwebp -m, 0–6). Higher values encode more slowly and compress better.";
    default: return {};
    }
}

QString qualityHelp(CompressionCodec codec) {
    // A codec without a quality setting gets an empty text, which leaves the slider's box without
    // a tooltip.
    switch (codec) {
    case CompressionCodec::avif:
        return "AVIF quality (avifenc --qcolor, 0–100). Higher values keep more detail and produce larger files.";
    case CompressionCodec::avifLibheif:
        return "AVIF quality via libheif (heif-enc --avif -q, 0–100). Higher values keep more detail and produce larger "
               "files.";
    case CompressionCodec::heifLibheif:
        return "HEIF quality (heif-enc -q, 0–100). Higher values keep more detail and produce larger files.";
    case CompressionCodec::heif:
        return "HEIF quality via libheif (0–100). Higher values keep more detail and produce larger files.";
    case CompressionCodec::webP:
        return "WebP quality (cwebp -q, 0–100). Higher values keep more detail and produce larger files.";
    case CompressionCodec::jpegTurbo:
        return "JPEG quality (cjpeg -quality, 0–100). Higher values keep more detail and produce larger files.";
    case CompressionCodec::jpeg:
        return "JPEG quality via Qt\u2019s JPEG writer (0–100). Higher values keep more detail and produce larger files.";
    default: return {};
    }
}

QString distanceHelp(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL:
        return "Butteraugli distance (cjxl --distance). 0 is mathematically lossless and ~1.0 is visually lossless. "
               "Lower distance means higher quality and larger files.";
    case CompressionCodec::trovex:
        return "Butteraugli distance (trovexenc --distance). 0 selects lossless (trovexenc --lossless) and ~1.0 is "
               "visually lossless. Lower distance means higher quality and larger files.";
    case CompressionCodec::jpegli:
        return "Butteraugli distance (cjpegli --distance). ~1.0 is visually lossless. Lower distance means higher "
               "quality and larger files.";
    default: return {};
    }
}

void codecDidChange(CodecPanel& panel, CompressionCodec newCodec) {
    // Result and error belong to the codec that produced them, so both go before the new codec is
    // shown; otherwise the panel would list figures for an encode the new codec never made.
    panel.result.reset();
    panel.errorMessage.reset();
    // The distance slider ends at 25, so a larger stored distance has no position of its own. 30
    // becomes 1.0, while 25 itself stays.
    if ((newCodec == CompressionCodec::jpegXL || newCodec == CompressionCodec::trovex) && panel.distance > 25)
        panel.distance = 1.0;
    // JPEG XL leaves here and keeps the transcode flag and the effort as they were. Any other
    // codec goes on and loses the flag, since only the JPEG XL controls offer the transcode.
    if (newCodec == CompressionCodec::jpegXL) return;
    // An effort carried over from another codec can lie outside trovex's 1 to 6, such as 10 from
    // JPEG XL, so a fixed value inside the range replaces it.
    if (newCodec == CompressionCodec::trovex) panel.effort = 3;
    panel.isJPEGLosslessTranscode = false;
}

int sliderValueToInt(double value) { return int(std::round(value)); }

double sliderPosition(double d) {
    // The position is the square root of the share of 25, which gives small distances more of the
    // slider's travel: 1.0 sits at sqrt(1/25) = 0.2 and 6.25 already at 0.5. Distances above 25
    // stop at the right end.
    if (d > 25) return 1;
    // Written as a negated comparison so that NaN, for which each comparison is false, ends up at
    // 0 along with the negative values.
    if (!(d > 0)) d = 0;
    return std::sqrt(d / 25);
}

double distanceForSliderPosition(double t) {
    // The inverse of sliderPosition(), with the same treatment of values outside 0 to 1 and of
    // NaN.
    if (t > 1) t = 1;
    if (!(t > 0)) t = 0;
    // Multiplying by 20, rounding and dividing by 20 snaps the distance to steps of 0.05. Position
    // 0.2 gives 0.04 * 25 = 1.0, and 0.2005 gives 1.005, which snaps to 1.0 too.
    return std::round(t * t * 25 * 20) / 20;
}

QString distanceValueText(double d, CompressionCodec codec) {
    // The exact zero counts as lossless for these two codecs only. JPEGli at 0 falls through to
    // the next case and reads "0.00 visually lossless".
    const bool jxl = codec == CompressionCodec::jpegXL || codec == CompressionCodec::trovex;
    if (jxl && d == 0) return QStringLiteral("0.0 mathematically lossless");
    // Up to 1 the text has two decimals, so that neighbouring 0.05 steps stay distinguishable
    // (0.85 and 0.90); above 1 one decimal is shown, as in "2.5".
    if ((jxl || codec == CompressionCodec::jpegli) && d <= 1) return formatC("%.2f visually lossless", d);
    return formatC("%.1f", d);
}

bool jpegTranscodeReads(const CodecPanel& p, bool isJPEG, bool hasGainMap) {
    // The stored flag alone isn't enough: it can be set while the current source isn't a JPEG, or
    // is one with a gain map. The box then shows as unchecked without the flag being changed.
    return p.isJPEGLosslessTranscode && isJPEG && !hasGainMap;
}
void jpegTranscodeWrite(CodecPanel& p, bool v, bool isJPEG, bool hasGainMap) {
    // Applies the same condition when writing, so switching the box on for an unsuitable source
    // stores false.
    p.isJPEGLosslessTranscode = v && isJPEG && !hasGainMap;
}
QString jpegTranscodeHelp(bool isJPEG, bool hasGainMap) {
    // The gain-map text is for a JPEG that is refused in spite of its type. A source that isn't a
    // JPEG gets the general text, as does a suitable one.
    if (isJPEG && hasGainMap)
        return "Unavailable for HDR gain-map JPEGs. The transcode keeps only the SDR base image and drops the gain map, "
               "so it can't reproduce the HDR original losslessly.";
    return "Available for JPEG source files";
}
ChromaSubsampling jpegliChromaReads(const CodecPanel& p) {
    // The JPEGli picker has no segment for the automatic setting, so that setting is displayed as
    // 4:4:4. The stored value stays automatic until the user picks a segment.
    return p.chromaSubsampling == ChromaSubsampling::automatic ? ChromaSubsampling::fourFourFour : p.chromaSubsampling;
}

ResultMetricLine splitMetadataLine(const QString& line) {
    ResultMetricLine r;
    // Only the first colon separates, so "Time: 12:30" becomes the label "Time" and the value
    // "12:30". A line without a colon is all value with an empty label, which the grid shows
    // without adding a colon.
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) {
        r.value = line;
        return r;
    }
    r.label = line.left(colon);
    QString v = line.mid(colon + 1);
    // The value loses spaces and tabs at both ends. For a value of blanks only, the first loop
    // moves a up to b and the second stops at once, which leaves an empty string.
    qsizetype a = 0, b = v.size();
    while (a < b && (v[a] == ' ' || v[a] == '\t')) ++a;
    while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t')) --b;
    r.value = v.mid(a, b - a);
    return r;
}

static const char* kSsimHelp =
    "Perceptual similarity to the original, up to 100 for identical. Higher is better: about 90 is visually lossless "
    "at 1:1, 70 is high quality, and 50 is medium.";
static const char* kButterHelp =
    "The first is the worst spot in the image (max distance) and the second is a 3-norm average across the whole "
    "image. Lower is better, and about 1.0 is the point where a difference starts to be visible.";

std::vector<ResultMetricLine> resultLines(const CodecPanel& panel, int64_t sourceFileSize,
                                          std::optional<int64_t> pixels) {
    // The order is fixed: values[] below is filled by index into this list, and the loop attaches
    // the help texts to 6 and 7. refreshResults() also picks its main figures by these label
    // texts, so a renamed label must be changed there as well.
    static const char* labels[] = {"File Size",      "Savings",     "Encode Time", "Encode Speed", "Decode Speed",
                                   "Bits Per Pixel", "SSIMULACRA2", "Butteraugli", "Compression"};
    std::vector<ResultMetricLine> lines;
    // A failed encode gives an empty list, which is how callers know that there is no results
    // block. With neither result nor error the nine lines come out with "--", so the block has its
    // rows before the first encode.
    if (!panel.result && panel.errorMessage) return lines;
    std::array<QString, 9> values;
    values.fill(QStringLiteral("--"));
    if (panel.result) {
        const CompressionResult& r = *panel.result;
        values[0] = formatByteCount(r.encodedSize);
        // The share of the source size that was saved: 250,000 bytes from 1,000,000 give 75.0%. A
        // result larger than its source gives a negative figure, and an unknown or zero source
        // size keeps "--" rather than dividing by zero.
        if (sourceFileSize > 0) values[1] = formatC("%.1f%%", (1.0 - double(r.encodedSize) / double(sourceFileSize)) * 100);
        values[2] = r.encodeDuration < 1 ? formatC("%.0f ms", r.encodeDuration * 1000) : formatC("%.2f s", r.encodeDuration);
        // The pixel count is the divisor of the bits per pixel and the basis of both speeds, so
        // without a positive one these three stay "--".
        const bool havePixels = pixels && *pixels > 0;
        // Pixels per second in millions: 2,000,000 pixels in 0.5 s are 4 megapixels per second. A
        // duration of 0 would divide by zero and keeps "--".
        if (havePixels && r.encodeDuration > 0) values[3] = formatMegapixelsPerSecond(double(*pixels) / 1e6 / r.encodeDuration);
        if (havePixels && r.decodeDuration > 0) values[4] = formatMegapixelsPerSecond(double(*pixels) / 1e6 / r.decodeDuration);
        // Bytes times 8 over pixels: 250,000 bytes for 2,000,000 pixels are 1.00 bpp.
        if (havePixels) values[5] = formatC("%.2f bpp", double(r.encodedSize) * 8 / double(*pixels));
        values[6] = formatC("%.1f", r.ssimulacra2Score);
        // The reason for missing scores replaces both score lines, including the number just
        // formatted in values[6]. It has to come after that line and before the Butteraugli block,
        // which puts a figure back in if there is one.
        if (r.scoresUnavailable) values[6] = values[7] = "n/a (" + *r.scoresUnavailable + ")";
        if (r.butteraugli) {
            char buffer[96];
            std::snprintf(buffer, sizeof buffer, "%.2f (3-norm %.2f)", r.butteraugli->maxDistance, r.butteraugli->pNorm);
            values[7] = QString::fromLatin1(buffer);
        }
        // Taken from the panel and not from the result alone, unlike the figures above.
        values[8] = resultCompressionLabel(panel);
    }
    for (int i = 0; i < 9; ++i) {
        ResultMetricLine line{labels[i], values[size_t(i)], false, false, std::nullopt};
        if (i == 6) line.help = kSsimHelp;
        if (i == 7) line.help = kButterHelp;
        lines.push_back(line);
    }
    // The lines below this point read the result, so a panel that hasn't encoded yet ends with the
    // nine placeholders.
    if (!panel.result) return lines;
    if (panel.result->alphaNote) lines.push_back({"Alpha", *panel.result->alphaNote, true, true, std::nullopt});
    // Metadata lines are in neither the emphasized nor the warning style, and their number varies
    // with the result, which is why refresh() checks the arrangement again afterwards.
    for (const QString& m : panel.result->encodedMetadataLines) lines.push_back(splitMetadataLine(m));
    if (auto found = foundValueLabel(*panel.result)) {
        ResultMetricLine line{"Search Result", *found, true, false, std::nullopt};
        // Half a point of tolerance: with a target of 90 a score of 89.5 still counts as reached,
        // while 89.4 adds the "not reachable" note and the warning colour.
        if (panel.result->ssimulacra2Score < panel.targetScore - 0.5) {
            line.value = *found + QString::fromUtf8(" — target ") + formatC("%.0f", panel.targetScore) + " not reachable";
            line.warning = true;
        }
        lines.push_back(line);
    }
    return lines;
}

QColor warningColor(bool dark) {
    // A light orange for dark backgrounds and a dark brown-orange for light ones, so that the text
    // stands out on both.
    return dark ? QColor::fromRgbF(1.0f, 0.71f, 0.42f) : QColor::fromRgbF(0.63f, 0.33f, 0.02f);
}

// ---------------------------------------------------------------- widget helpers

namespace {

QLabel* captionLabel(const QString& text, bool semibold = true) {
    auto* l = new QLabel(text);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    if (semibold) f.setWeight(QFont::DemiBold);
    l->setFont(f);
    return l;
}

// The disclosure button of the Advanced section: a chevron that turns a
// quarter turn while the section is open, followed by the title.
class DisclosureButton final : public QAbstractButton {
public:
    // The angle is set directly for the initial state, so a section that was open before its
    // controls were rebuilt starts with its chevron down and no animation.
    DisclosureButton(const QString& text, bool open) {
        setText(text);
        angle_ = open ? 90 : 0;
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        f.setWeight(QFont::DemiBold);
        setFont(f);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // Reached by the Tab key only; a mouse click doesn't move the focus here from another
        // control.
        setFocusPolicy(Qt::TabFocus);
    }
    double angle() const { return angle_; }
    // The step function of the turn animation. It only stores the angle and asks for a repaint;
    // paintEvent() does the rotation.
    void setAngle(double degrees) {
        angle_ = degrees;
        update();
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        // The width adds up the parts that paintEvent() draws: the chevron's square, the 4-pixel
        // gap and the text. A change of the gap has to be made in both places.
        return {kChevron + 4 + fm.horizontalAdvance(text()) + 2, fm.height() + 4};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
        // The chevron, rotated about its centre.
        p.save();
        // The origin moves to the chevron's centre before the rotation, so the shape turns on the
        // spot. save() and restore() keep the moved coordinates away from the text below.
        p.translate(kChevron / 2.0, height() / 2.0);
        p.rotate(angle_);
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Half the chevron's height, 12 * 0.28 = 3.36. The points run from (-1.68, -3.36) over
        // (1.68, 0) to (-1.68, 3.36), which points right at 0 degrees and down at 90, because
        // positive angles turn clockwise on screen.
        const double a = kChevron * 0.28;
        p.drawPolyline(QPolygonF({QPointF(-a / 2, -a), QPointF(a / 2, 0), QPointF(-a / 2, a)}));
        p.restore();
        p.setPen(ink);
        p.drawText(QRect(kChevron + 4, 0, width() - kChevron - 4, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    static constexpr int kChevron = 12;
    double angle_ = 0;
};

// The lowest 24 points of the scroll area: the panel's background rising from
// transparent to opaque, so content fades out where more lies below. It
// follows the size of the viewport it sits on.
class BottomFade final : public QWidget {
public:
    static constexpr int kHeight = 24;
    // Being a child of the viewport keeps the fade in place while the content scrolls beneath it.
    explicit BottomFade(QWidget* viewport) : QWidget(viewport) {
        // The strip covers controls in the lowest 24 points; without this it would swallow clicks
        // and wheel turns meant for them.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        viewport->installEventFilter(this);
        place();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning false below lets the viewport handle its own resize as usual; the filter only
        // watches.
        if (watched == parent() && event->type() == QEvent::Resize) place();
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor base = palette().color(QPalette::Base);
        QLinearGradient g(0, 0, 0, height());
        // The same colour with zero alpha, so that along the gradient only the opacity changes and
        // not the hue.
        QColor clear = base;
        clear.setAlpha(0);
        g.setColorAt(0, clear);
        g.setColorAt(1, base);
        p.fillRect(rect(), g);
    }

private:
    void place() {
        const QWidget* viewport = parentWidget();
        // A viewport lower than 24 points gives a negative top, and the strip's upper part is then
        // cut off by the viewport.
        setGeometry(0, viewport->height() - kHeight, viewport->width(), kHeight);
        raise();
    }
};

// Disabled controls are drawn at 45 % opacity.
void setDimmed(QWidget* w, bool dimmed) {
    // Disabling a container disables its children too, and the effect covers them as well, so one
    // call on a group dims the whole group.
    w->setEnabled(!dimmed);
    if (dimmed) {
        auto* effect = new QGraphicsOpacityEffect(w);
        effect->setOpacity(0.45);
        // The widget takes ownership of the effect and deletes the one it had before, so repeated
        // calls don't pile up effects. Passing nullptr below removes the current one in the same
        // way.
        w->setGraphicsEffect(effect);
    } else {
        w->setGraphicsEffect(nullptr);
    }
}

// Animates a value over 0.2 s with ease-in-out, as the section's open and
// close transitions do.
QVariantAnimation* easeInOut(QObject* owner, double from, double to, std::function<void(double)> step) {
    // The owner is both the parent and the context of the connection: when it goes, the animation
    // goes with it and step isn't called again. The caller has to start the animation and choose
    // how it is deleted.
    auto* a = new QVariantAnimation(owner);
    a->setDuration(200);
    a->setEasingCurve(QEasingCurve::InOutQuad);
    a->setStartValue(from);
    a->setEndValue(to);
    QObject::connect(a, &QVariantAnimation::valueChanged, owner,
                     [step = std::move(step)](const QVariant& v) { step(v.toDouble()); });
    return a;
}

QLabel* valueCaption() {
    auto* l = new QLabel;
    l->setStyleSheet("QLabel { background: rgba(255,255,255,31); border-radius: 8px; padding: 3px 7px; }");
    // In a fixed-width font the digits are equally wide, so a number with the same count of
    // characters keeps its width while a slider moves.
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
    return l;
}

}  // namespace

// ---------------------------------------------------------------- widget

namespace {

// The panel's frame, and the selected segment of its pickers in the accent
// colour (the style's own checked state is faint in a dark palette), in the
// application's current colours (the sheet sets the panel's own palette, so
// it cannot follow that).
QString panelStyleSheet() {
    // Colours are written into the sheet as plain text, so the result is a snapshot.
    // followAppearance() has to build and set it again after a change of the application's
    // palette.
    const QPalette app = QApplication::palette();
    return QStringLiteral(
               "#codecPanel { background: %1; border: 1px solid rgba(128,128,128,31); border-radius: 8px; }"
               "#codecPanel QToolButton:checked { background: %2; color: %3; border: 1px solid %2;"
               " border-radius: 4px; }"
               // A disabled control in the card is dimmed by its opacity alone
               // (setDimmed): the palette's disabled text is close to the
               // card's grey and would leave its label unreadable.
               "#controlsCard QCheckBox:disabled, #controlsCard QLabel:disabled { color: %4; }")
        .arg(app.color(QPalette::Base).name(), app.color(QPalette::Highlight).name(),
             app.color(QPalette::HighlightedText).name(), app.color(QPalette::WindowText).name());
}

}  // namespace

CodecPanelView::CodecPanelView(Workspace* workspace, int index, QWidget* parent)
    : QFrame(parent), workspace_(workspace), index_(index) {
    setObjectName("codecPanel");
    setStyleSheet(panelStyleSheet());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(12);

    // Header row.
    auto* header = new QHBoxLayout;
    auto* badge = new QLabel(QString::number(index + 1));
    badge->setFixedSize(22, 22);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet("QLabel { border: 1.5px solid rgba(128,128,128,140); border-radius: 11px; font-weight: bold; }");
    header->addWidget(badge);
    codecPicker_ = new QComboBox;
    codecPicker_->setFixedWidth(138);
    codecPicker_->setAccessibleName("Codec");
    // The codec travels as the row's data, and both directions use that: the handler below reads
    // itemData() and refresh() looks the row up with findData(). The order of the list is
    // therefore free.
    for (CompressionCodec c : allCodecs()) codecPicker_->addItem(displayName(c), int(c));
    // activated comes only from a choice by the user, so setting the row from refresh() doesn't
    // come back here as an edit.
    connect(codecPicker_, &QComboBox::activated, this, [this](int row) {
        const auto codec = CompressionCodec(codecPicker_->itemData(row).toInt());
        // Choosing the current codec again must change nothing; codecDidChange() would otherwise
        // throw away a finished result.
        if (codec == panel().codec) return;
        edit([codec](CodecPanel& p) {
            p.codec = codec;
            codecDidChange(p, codec);
        });
    });
    header->addWidget(codecPicker_);
    header->addStretch(1);
    busy_ = new QProgressBar;
    // An empty range turns the bar into a busy indicator without a percentage.
    busy_->setRange(0, 0);
    busy_->setFixedSize(40, 8);
    busy_->setTextVisible(false);
    header->addWidget(busy_);
    generateButton_ = new QToolButton;
    generateButton_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    generateButton_->setToolTip("Generate this codec");
    // The id is read when the button is clicked and not when it is connected, so it is that of the
    // panel standing at this index then.
    connect(generateButton_, &QToolButton::clicked, this, [this] { workspace_->generatePanel(panel().id); });
    header->addWidget(generateButton_);
    outer->addLayout(header);
    // A failed encode says so in view, whatever the scroll position.
    failureBox_ = new QWidget;
    auto* failureLayout = new QHBoxLayout(failureBox_);
    failureLayout->setContentsMargins(0, 0, 0, 0);
    auto* failed = new QLabel("Failed");
    failed->setStyleSheet("QLabel { color: red; font-weight: 600; }");
    failed->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    failureLine_ = new QLabel;
    failureLine_->setObjectName("failureLine");
    failureLine_->setStyleSheet("QLabel { color: red; }");
    failureLine_->setWordWrap(true);
    // The message is shown character by character; with automatic detection one containing
    // something like "<name>" could be taken for markup.
    failureLine_->setTextFormat(Qt::PlainText);
    failureLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Three lines and a little slack. A longer message is cut off here, and refresh() puts the
    // whole of it in the tooltip.
    failureLine_->setMaximumHeight(failureLine_->fontMetrics().lineSpacing() * 3 + 2);
    failureLayout->addWidget(failed);
    failureLayout->addWidget(failureLine_, 1);
    failureBox_->hide();
    outer->addWidget(failureBox_);

    // The body: the controls card in a scroll area, and the results beside
    // it or under it (as the width allows), outside the scroll area so that
    // they are always in view.
    bodyLayout_ = new QBoxLayout(QBoxLayout::TopToBottom);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(12);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // On the panel's own background, as the fade at its bottom expects.
    scroll_->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setMinimumWidth(0);
    contentLayout_ = new QVBoxLayout(content);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(12);
    card_ = new QFrame;
    card_->setObjectName("controlsCard");
    card_->setStyleSheet("#controlsCard { background: rgba(0,0,0,56); border-radius: 8px; }");
    cardLayout_ = new QVBoxLayout(card_);
    cardLayout_->setContentsMargins(12, 12, 12, 12);
    cardLayout_->setSpacing(12);
    contentLayout_->addWidget(card_);
    // In a short panel the results' further lines and the command line
    // follow the controls here, so that the main figures keep their place.
    details_ = new QFrame;
    details_->setObjectName("resultDetails");
    details_->setStyleSheet("#resultDetails { background: rgba(0,0,0,31); border-radius: 8px; }");
    detailsGrid_ = new QGridLayout(details_);
    details_->hide();
    contentLayout_->addWidget(details_);
    contentLayout_->addStretch(1);
    scroll_->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turns it on
    // Stacked, the scroll area is never taller than what it holds, so that
    // the results follow the controls closely.
    content->installEventFilter(this);
    bodyLayout_->addWidget(scroll_, 1);

    resultsColumn_ = new QWidget;
    resultsColumn_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* resultsLayout = new QVBoxLayout(resultsColumn_);
    resultsLayout->setContentsMargins(0, 0, 0, 0);
    resultsLayout->setSpacing(8);
    {
        // One line, elided in the middle, the whole message as its tooltip.
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        auto* line = new ui::MiddleElidedLabel({}, f);
        line->setObjectName("progressLine");
        ui::setSecondaryTextColor(line);
        // refresh() casts progressLine_ back to MiddleElidedLabel without a check, so nothing but
        // this type may be stored here.
        progressLine_ = line;
    }
    resultsLayout->addWidget(progressLine_);
    results_ = new QFrame;
    results_->setObjectName("resultsBlock");
    results_->setStyleSheet("#resultsBlock { background: rgba(0,0,0,31); border-radius: 8px; }");
    resultsGrid_ = new QGridLayout(results_);
    resultsLayout->addWidget(results_);
    resultsLayout->addStretch(1);
    bodyLayout_->addWidget(resultsColumn_, 0);
    outer->addLayout(bodyLayout_, 1);
    bottomFade_ = new BottomFade(scroll_->viewport());
    bottomFade_->hide();
    // Scrolling changes the value, while growing content or a new viewport height changes the
    // range. Both can decide whether something lies below the visible part.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &CodecPanelView::updateContentBelow);
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &CodecPanelView::updateContentBelow);

    // Result action row.
    commandLine_ = new QLabel;
    commandLine_->setObjectName("commandLine");
    commandLine_->setWordWrap(true);
    // The text can be selected with the mouse for copying, though no more than about two lines of
    // it are in view.
    commandLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(mono.pointSizeF() * 0.8);
    commandLine_->setFont(mono);
    commandLine_->setMaximumHeight(QFontMetrics(mono).lineSpacing() * 2 + 2);
    ui::setSecondaryTextColor(commandLine_);
    outer->addWidget(commandLine_);
    actionsRow_ = new QWidget;
    actionsLayout_ = new QHBoxLayout(actionsRow_);
    actionsLayout_->setContentsMargins(0, 0, 0, 0);
    inspectButton_ = new QToolButton;
    inspectButton_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    inspectButton_->setAutoRaise(true);
    inspectButton_->setToolTip("Show ExifTool metadata");
    // The index is passed on, and the receiver of the signal does the showing. The export button
    // works the same way.
    connect(inspectButton_, &QToolButton::clicked, this, [this] { emit inspectRequested(index_); });
    actionsLayout_->addWidget(inspectButton_);
    actionsLayout_->addStretch(1);
    exportButton_ = new QPushButton("Export");
    connect(exportButton_, &QPushButton::clicked, this, [this] { emit exportRequested(index_); });
    actionsLayout_->addWidget(exportButton_);
    outer->addWidget(actionsRow_);
    outer_ = outer;
    headerLayout_ = header;
    // Has to follow the two assignments above, since it moves widgets between these layouts. It
    // also puts the command line and buttons in their full-size places before refresh() first
    // measures.
    applyCompactness(false);

    connect(workspace_, &Workspace::changed, this, &CodecPanelView::refresh);
    // The first call builds the controls, provided that builtKey_ starts out different from the
    // panel's key; the connection above covers later changes.
    refresh();
}

void CodecPanelView::followAppearance() {
    // The application's colours (the sheet itself changes the panel's own).
    const QPalette app = QApplication::palette(this);
    const QString colours = app.color(QPalette::Base).name() + app.color(QPalette::Highlight).name() +
                            app.color(QPalette::Window).name() + app.color(QPalette::WindowText).name();
    // Called with unchanged colours this does nothing. The comparison matters because setting a
    // style sheet is costly, as it restyles all children.
    if (colours == sheetColours_) return;
    sheetColours_ = colours;
    setStyleSheet(panelStyleSheet());
    // Result rows get their accent and warning colours when they are built. Their text hasn't
    // changed, so without clearing the key refreshResults() would keep the old rows in the old
    // colours.
    resultsKey_.clear();
    refreshResults();
}

void CodecPanelView::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    updateArrangement();
}

void CodecPanelView::updateArrangement() {
    // Measured with the full margins whatever the current ones, so that the
    // two decisions below cannot switch each other back and forth.
    const int inner = std::max(width() - 2 * kSpacing, 0);
    const bool wide = inner >= kSideBySideWidth;
    // Acting only on a change keeps a resize drag from setting the same direction over and over.
    if (wide != resultsBeside()) {
        bodyLayout_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        // Side by side the two share the width; stacked the controls take
        // what they need (or what is left) and the results follow them.
        bodyLayout_->setStretchFactor(resultsColumn_, wide ? 1 : 0);
        // After the new direction is set, as the limit depends on resultsBeside(): stacked the
        // scroll area is capped, side by side the cap is lifted.
        limitScrollHeight();
    }
    // Whether the whole results block fits with room for the controls: the
    // body's height with the full action row below it, against the block's.
    const int resultsWidth = wide ? (inner - kSpacing) / 2 : inner;
    const auto lines = currentResultLines();
    // Measured as it would be in full size, one pair per row with the full spacing, even while the
    // panel is compact. Measuring the compact form would make the block seem to fit, and the panel
    // would flip between the two forms.
    const int full = lines.empty() ? 0 : resultsGridHeight(lines, resultsWidth, 1, kSpacing);
    // The height taken by all but the body: both outer margins, the header and the gap below it,
    // then each further row with its gap.
    int chrome = 2 * kSpacing + headerLayout_->sizeHint().height() + kSpacing;
    if (failureBox_->isVisibleTo(this)) chrome += failureBox_->sizeHint().height() + kSpacing;
    // The command line counts with its two-line maximum and not its current height, so the
    // decision doesn't depend on how long the text is or where it stands now.
    if (panel().result) chrome += commandLine_->maximumHeight() + kSpacing;
    // The export button stands for the action row, which is hidden in the compact form while the
    // button itself lives in the header.
    chrome += exportButton_->sizeHint().height() + kSpacing;
    const int body = height() - chrome;
    // Side by side the block needs the whole body height to itself: a body of 240 with a block of
    // 260 is compact. Stacked, block and gap come off first, and what remains must reach
    // kMinimumControlsHeight.
    const bool compact = wide ? body < full : body - full - kSpacing < kMinimumControlsHeight;
    if (compact != compact_) {
        applyCompactness(compact);
        // The rows depend on the form (spacing, pairs per row and which lines move to the
        // details), so they are built anew although their text is the same.
        resultsKey_.clear();
        refreshResults();
    }
}

void CodecPanelView::applyCompactness(bool compact) {
    compact_ = compact;
    const int spacing = compact ? kCompactSpacing : kSpacing;
    // The form changes margins and gaps together, and compactResultsHeight() and refreshResults()
    // count on the same two constants.
    outer_->setContentsMargins(spacing, spacing, spacing, spacing);
    outer_->setSpacing(spacing);
    bodyLayout_->setSpacing(spacing);
    contentLayout_->setSpacing(spacing);
    // Short: the two actions join the header and the command line follows
    // the controls; otherwise both have their own rows below the body.
    for (QWidget* w : {static_cast<QWidget*>(inspectButton_), static_cast<QWidget*>(exportButton_)}) {
        // Taken out of both layouts because the current place isn't tracked; removing a widget
        // from a layout that doesn't hold it has no effect. Without this step a widget could be
        // listed in two layouts.
        headerLayout_->removeWidget(w);
        actionsLayout_->removeWidget(w);
    }
    outer_->removeWidget(commandLine_);
    contentLayout_->removeWidget(commandLine_);
    if (compact) {
        // Found by the generate button and not by a fixed number, so that the two actions follow
        // it in the order inspect, export whatever stands before it.
        const int at = headerLayout_->indexOf(generateButton_) + 1;
        headerLayout_->insertWidget(at, inspectButton_);
        headerLayout_->insertWidget(at + 1, exportButton_);
        contentLayout_->insertWidget(contentLayout_->indexOf(details_) + 1, commandLine_);
    } else {
        // Position 0 puts the inspect button ahead of the stretch that stays in this layout, and
        // addWidget() puts export behind it, which restores the left and right ends.
        actionsLayout_->insertWidget(0, inspectButton_);
        actionsLayout_->addWidget(exportButton_);
        outer_->insertWidget(outer_->indexOf(actionsRow_), commandLine_);
    }
    actionsRow_->setVisible(!compact);
    // The command line may have moved between the panel and the scroll area's content, and a
    // change of parent hides a widget. Its visibility is therefore set again from the result.
    commandLine_->setVisible(panel().result.has_value());
}

void CodecPanelView::limitScrollHeight() {
    const QWidget* content = scroll_->widget();
    // Stacked, the cap is the height the content asks for, so spare height goes to the results'
    // side. QWIDGETSIZE_MAX is Qt's value for no limit.
    const int limit = resultsBeside() || !content ? QWIDGETSIZE_MAX : content->sizeHint().height();
    if (scroll_->maximumHeight() != limit) scroll_->setMaximumHeight(limit);
}

bool CodecPanelView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->widget() && event->type() == QEvent::LayoutRequest) {
        // After the content's layout has taken in the change.
        QTimer::singleShot(0, this, [this] { limitScrollHeight(); });
    }
    return QFrame::eventFilter(watched, event);
}

int CodecPanelView::compactResultsHeight() const {
    // Three gaps: the top margin, the bottom margin and the one between header and body. Command
    // line and buttons don't count, as the compact form has no rows for them.
    int body = height() - 3 * kCompactSpacing - headerLayout_->sizeHint().height();
    if (failureBox_->isVisibleTo(this)) body -= failureBox_->sizeHint().height() + kCompactSpacing;
    // The 8 is the spacing of the results column between the progress line and the block.
    if (progressLine_->isVisibleTo(this)) body -= progressLine_->sizeHint().height() + 8;
    // Beside the controls the whole height; under them, what leaves the
    // controls their share.
    return resultsBeside() ? body : body - kMinimumControlsHeight - kCompactSpacing;
}

bool CodecPanelView::resultsBeside() const { return bodyLayout_->direction() == QBoxLayout::LeftToRight; }

std::vector<ResultMetricLine> CodecPanelView::currentResultLines() const {
    const auto& s = workspace_->state();
    return resultLines(panel(), s.sourceFileSize, s.sourcePixelCount());
}

// Looks the panel up on each call and without a bounds check, so index_ has to be a valid position
// in the workspace's panels whenever this widget is used.
const CodecPanel& CodecPanelView::panel() const { return workspace_->state().panels[size_t(index_)]; }

// The one way by which the controls change settings. The handlers don't update captions or other
// controls; that is left to refresh().
void CodecPanelView::edit(const std::function<void(CodecPanel&)>& change) { workspace_->editPanel(index_, change); }

QString CodecPanelView::structureKey() const {
    const CodecPanel& p = panel();
    const auto& s = workspace_->state();
    // Covers what decides which controls exist or are dimmed. A changed quality leaves the key
    // alone and only runs the refreshers, while switching WebP to lossless changes it and swaps
    // one slider for another. A setting that starts to affect the set of controls has to be added
    // here. With only the transcode flag on and a JPEG source without gain map, the key ends in
    // "0001|10".
    return QStringLiteral("%1|%2|%3%4%5%6|%7%8")
        .arg(int(p.codec))
        .arg(int(p.rateControlMode))
        .arg(p.isWebPLossless)
        .arg(p.isAVIFLossless)
        .arg(p.isHEIFLossless)
        .arg(p.isJPEGLosslessTranscode)
        .arg(s.sourceIsJPEG())
        .arg(s.sourceHasHDRGainMap());
}

void CodecPanelView::refresh() {
    const CodecPanel& p = panel();
    // Comes before the refreshers, so that they belong to the controls the panel needs now. A
    // rebuilt control holds no meaningful value until its refresher has run below.
    if (structureKey() != builtKey_) rebuildControls();
    {
        QSignalBlocker block(codecPicker_);
        codecPicker_->setCurrentIndex(codecPicker_->findData(int(p.codec)));
    }
    busy_->setVisible(p.isRunning);
    for (const auto& r : refreshers_) r(p);
    progressLine_->setVisible(p.isRunning && p.progressMessage.has_value());
    static_cast<ui::MiddleElidedLabel*>(progressLine_)->setFullText(p.progressMessage.value_or(QString()));
    refreshResults();
    // While a new attempt runs, an error left from the last one isn't shown as a failure.
    const bool failed = !p.result && p.errorMessage && !p.isRunning;
    failureBox_->setVisible(failed);
    failureLine_->setText(failed ? *p.errorMessage : QString());
    failureLine_->setToolTip(failed ? *p.errorMessage : QString());
    // Set before updateArrangement(), like the failure box, because both are part of the height it
    // subtracts.
    commandLine_->setVisible(p.result.has_value());
    commandLine_->setText(p.result ? p.result->commandLine : QString());
    inspectButton_->setEnabled(p.result.has_value());
    exportButton_->setEnabled(p.result.has_value());
    // The number of result lines may have changed what fits.
    updateArrangement();
}

namespace {

// Where each line of a results grid goes: `pairs` label-value pairs side by
// side per row; a line whose value is wider than its half of the row takes
// a whole row.
struct GridCell {
    int row;
    int column;  // of the label; the value is the next column
    bool wholeRow;
};

std::vector<GridCell> placeLines(const std::vector<ResultMetricLine>& lines, int pairs, const QFontMetrics& metrics,
                                 int valueWidth) {
    // With two pairs per row and lines short, long, short, short, the cells are row 0 column 0,
    // row 1 as a whole, then row 2 at columns 0 and 2. The place beside the first line stays
    // empty, which keeps the lines in order.
    std::vector<GridCell> cells;
    int row = 0, slot = 0;
    for (const ResultMetricLine& line : lines) {
        const bool whole = pairs > 1 && metrics.horizontalAdvance(line.value) > valueWidth;
        // A wide line can't start in the second half, so a half-filled row is closed first.
        if (whole && slot != 0) ++row, slot = 0;
        cells.push_back({row, slot * 2, whole || pairs == 1});
        // After a wide line the row is full and slot remains 0; the increment runs only for the
        // others and closes the row with its last pair.
        if (whole || ++slot == pairs) ++row, slot = 0;
    }
    return cells;
}

int labelColumnWidth(const std::vector<ResultMetricLine>& lines, const QFontMetrics& metrics) {
    int w = 0;
    // The colon is measured too, since the labels are shown with it.
    for (const auto& l : lines) w = std::max(w, metrics.horizontalAdvance(l.label + ":"));
    return w;
}

}  // namespace

int CodecPanelView::resultsGridHeight(const std::vector<ResultMetricLine>& lines, int width, int pairs,
                                      int spacing) const {
    // Predicts the height that fill() in refreshResults() will produce, without creating labels.
    // Margins, the gaps of 6 or 4, the 12 between pairs and the 6 between label and value must
    // agree with it, or the choice of form and lines goes wrong.
    const QFontMetrics metrics(font());
    const int margin = spacing, gap = spacing == kSpacing ? 6 : 4;
    const int labelWidth = labelColumnWidth(lines, metrics);
    // With a width of 336, a spacing of 8 and two pairs, each gets (336 - 16 - 12) / 2 = 154.
    // Labels of 80 leave 68 for a value, and a value on a whole row gets 336 - 16 - 80 - 6 = 234.
    const int pairWidth = (width - 2 * margin - (pairs - 1) * 12) / std::max(pairs, 1);
    // At least 20, because a very narrow panel would give a zero or negative width, which can't be
    // used for wrapping text.
    const int valueWidth = std::max(pairWidth - labelWidth - 6, 20);
    const int wholeWidth = std::max(width - 2 * margin - labelWidth - 6, 20);
    const auto cells = placeLines(lines, pairs, metrics, valueWidth);
    std::map<int, int> rowHeights;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int w = cells[i].wholeRow ? wholeWidth : valueWidth;
        // The height of 100000 is just a bound that no text reaches; what counts is the height of
        // the text wrapped to the width.
        const int h = metrics.boundingRect(QRect(0, 0, w, 100000), Qt::TextWordWrap, lines[i].value).height();
        // Pairs in one row share the taller height, and an empty value still takes one line of
        // text.
        rowHeights[cells[i].row] = std::max(rowHeights[cells[i].row], std::max(h, metrics.height()));
    }
    int total = 2 * margin;
    for (const auto& [row, h] : rowHeights) total += h;
    // The gaps lie between rows: three rows of 16 with margins of 8 and gaps of 4 make 16 + 48 + 8
    // = 72. For no rows the limit keeps the number of gaps from being negative.
    return total + gap * std::max(int(rowHeights.size()) - 1, 0);
}

void CodecPanelView::refreshResults() {
    const CodecPanel& p = panel();
    const auto lines = currentResultLines();
    const int spacing = compact_ ? kCompactSpacing : kSpacing;
    const int inner = std::max(width() - 2 * spacing, 0);
    const int blockWidth = resultsBeside() ? (inner - spacing) / 2 : inner;
    // Two pairs are used only in the compact form and from a block width of 300 on; below that the
    // values would have too little room.
    const int pairs = compact_ && blockWidth >= 300 ? 2 : 1;
    // A short panel keeps the main figures (size, savings, bits per pixel and
    // the scores) in the block, two to a row where they fit, then as many of
    // the other lines, in order, as the height leaves room for; the rest
    // follow the controls.
    std::vector<ResultMetricLine> main, rest;
    if (compact_) {
        std::vector<bool> inBlock;
        for (const auto& line : lines)
            inBlock.push_back(line.label == "File Size" || line.label == "Savings" || line.label == "Bits Per Pixel" ||
                              line.label == "SSIMULACRA2" || line.emphasized ||
                              (line.label == "Butteraugli" && line.value != "--"));
        // Builds the candidate block in the original order. An added line can land between others
        // and shift the pairing, so the height is measured for the whole block each time and not
        // just increased by one row.
        auto selected = [&] {
            std::vector<ResultMetricLine> chosen;
            for (size_t i = 0; i < lines.size(); ++i)
                if (inBlock[i]) chosen.push_back(lines[i]);
            return chosen;
        };
        const int room = compactResultsHeight();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (inBlock[i]) continue;
            inBlock[i] = true;
            if (resultsGridHeight(selected(), blockWidth, pairs, spacing) > room) {
                inBlock[i] = false;
                // Stops at the first line that doesn't fit, though a later, shorter one might.
                // That way the lines moved to the details are the tail of the other lines, in
                // order.
                break;
            }
        }
        for (size_t i = 0; i < lines.size(); ++i) (inBlock[i] ? main : rest).push_back(lines[i]);
    } else {
        main = lines;
    }
    // Two to a row, the lines that take a whole row depend on the width.
    QString key = p.errorMessage.value_or(QString()) + "\x1f" + QString::number(p.result.has_value()) +
                  QString::number(compact_) + QString::number(pairs) +
                  QString::number(pairs > 1 ? blockWidth / 8 : 0) + "\x1f" + QString::number(main.size());
    // The separator characters keep texts from running together, so moving a character from a
    // label to its value gives a different key. The size of the main list is in the key because
    // the same lines can be divided differently. Dividing the width by 8 makes widths 304 to 311
    // equal (38), which saves rebuilds during a resize.
    for (const auto& l : lines) key += "\x1f" + l.label + "\x1e" + l.value + (l.warning ? "!" : "");
    // refresh() comes here on each change in the workspace. Keeping unchanged rows avoids flicker
    // and leaves text that the user has selected in them alone.
    if (key == resultsKey_) return;
    resultsKey_ = key;
    for (QGridLayout* grid : {resultsGrid_, detailsGrid_}) {
        // takeAt() hands over the layout item but not its widget, so both are deleted here;
        // otherwise the old labels would stay visible under the new ones.
        while (QLayoutItem* item = grid->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // The grid keeps its column settings when its items are gone. Column 3 would still claim
        // width after a change from two pairs to one.
        for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 0);
    }
    // A failure is shown by failureLine_, under the header.
    results_->setVisible(p.result || !p.errorMessage);
    details_->setVisible(false);
    // The key is stored already, so a repeated call for the same failure ends above, with the
    // grids left empty.
    if (!p.result && p.errorMessage) return;

    const QColor accent = palette().color(QPalette::Highlight);
    // A lightness below 128, half of the scale up to 255, counts as a dark appearance.
    const QColor warning = warningColor(palette().color(QPalette::Window).lightness() < 128);
    // Used for both grids, the main block with the chosen pairs and the details with one pair per
    // row. It expects an emptied grid.
    auto fill = [&](QGridLayout* grid, const std::vector<ResultMetricLine>& shown, int columnsOfPairs) {
        grid->setContentsMargins(spacing, spacing, spacing, spacing);
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(compact_ ? 4 : 6);
        const QFontMetrics metrics(font());
        const int labelWidth = labelColumnWidth(shown, metrics);
        const int pairWidth = (blockWidth - 2 * spacing - (columnsOfPairs - 1) * 12) / columnsOfPairs;
        // Uses the same placement and the same widths as resultsGridHeight(), so the rows built
        // here are the ones that were measured.
        const auto cells = placeLines(shown, columnsOfPairs, metrics, std::max(pairWidth - labelWidth - 6, 20));
        for (size_t i = 0; i < shown.size(); ++i) {
            const ResultMetricLine& line = shown[i];
            auto* label = new QLabel(line.label.isEmpty() ? QString() : line.label + ":");
            auto* value = new QLabel(line.value);
            label->setObjectName("resultLabel");
            value->setObjectName("resultValue");
            // A screen reader then announces which figure the value is, since the label is a
            // separate widget.
            value->setAccessibleName(line.label);
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);
            value->setWordWrap(true);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            if (line.emphasized) {
                const QColor c = line.warning ? warning : accent;
                const QString css = QString("QLabel { color: %1; font-weight: 600; }").arg(c.name());
                label->setStyleSheet(css);
                value->setStyleSheet(css);
            } else {
                label->setStyleSheet("QLabel { color: rgba(128,128,128,255); }");
            }
            label->setToolTip(line.help.value_or(QString()));
            value->setToolTip(line.help.value_or(QString()));
            const GridCell& cell = cells[i];
            grid->addWidget(label, cell.row, cell.column);
            // A whole-row value spans what is left after its label: 3 columns with two pairs, 1
            // with one.
            grid->addWidget(value, cell.row, cell.column + 1, 1, cell.wholeRow ? 2 * columnsOfPairs - 1 : 1);
        }
        grid->setColumnStretch(1, 1);
        if (columnsOfPairs > 1) {
            grid->setColumnStretch(3, 1);
            // Column 2 holds the second label of a row. The extra 12 sets it apart from the value
            // before it, and the labels are right-aligned, so the space falls on their left.
            grid->setColumnMinimumWidth(2, labelWidth + 12);
        } else {
            grid->setColumnMinimumWidth(2, 0);
        }
    };
    fill(resultsGrid_, main, pairs);
    if (!rest.empty()) {
        fill(detailsGrid_, rest, 1);
        details_->setVisible(true);
    }
}

QWidget* CodecPanelView::addLabeledSlider(const QString& title, int CodecPanel::*field, IntRange range,
                                          const QString& help, QLayout* into) {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->addWidget(captionLabel(title));
    row->addStretch(1);
    auto* caption = valueCaption();
    row->addWidget(caption);
    v->addLayout(row);
    auto* slider = new QSlider(Qt::Horizontal);
    // The range is set before the signal is connected. A range without 0 moves the new slider to
    // its lower end (1 for quality), and that would otherwise be stored as if the user had chosen
    // it.
    slider->setRange(range.lower, range.upper);
    v->addWidget(slider);
    box->setToolTip(help);
    // The field is a pointer to a member, so one function serves all integer settings. While the
    // handle is dragged, each new value is stored.
    connect(slider, &QSlider::valueChanged, this, [this, field](int value) {
        edit([field, value](CodecPanel& panel) { panel.*field = value; });
    });
    refreshers_.push_back([slider, caption, field](const CodecPanel& panel) {
        // Blocked because setValue() emits valueChanged, which would send the stored value back as
        // a new edit and start another refresh.
        QSignalBlocker block(slider);
        slider->setValue(panel.*field);
        caption->setText(QString::number(panel.*field));
    });
    into->addWidget(box);
    return box;
}

QCheckBox* CodecPanelView::addCheck(const QString& title, bool CodecPanel::*field, const QString& help,
                                    QLayout* into) {
    auto* check = new QCheckBox(title);
    check->setToolTip(help);
    connect(check, &QCheckBox::toggled, this, [this, field](bool on) {
        edit([field, on](CodecPanel& panel) { panel.*field = on; });
    });
    refreshers_.push_back([check, field](const CodecPanel& panel) {
        // setChecked() emits toggled as well, so it is blocked for the same reason as the sliders.
        QSignalBlocker block(check);
        check->setChecked(panel.*field);
    });
    into->addWidget(check);
    return check;
}

QWidget* CodecPanelView::addSegments(const QString& title, bool showTitle, const QStringList& names,
                                     std::function<int(const CodecPanel&)> read,
                                     std::function<void(CodecPanel&, int)> write, QLayout* into,
                                     const QStringList& itemHelp) {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    if (showTitle) v->addWidget(captionLabel(title));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    // The group belongs to the box and is deleted with it, although it isn't a widget of its own.
    auto* group = new QButtonGroup(box);
    group->setExclusive(true);
    for (int i = 0; i < names.size(); ++i) {
        auto* b = new QToolButton;
        b->setText(names[i]);
        b->setCheckable(true);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        if (i < itemHelp.size()) b->setToolTip(itemHelp[i]);
        // The id is the position in names, and write receives it as it is. Where a caller casts it
        // to an enum, the names have to be in the order of the enum's values.
        group->addButton(b, i);
        row->addWidget(b);
    }
    v->addLayout(row);
    box->setAccessibleName(title);
    // idClicked is sent for clicks only, so checking a button from the refresher doesn't store
    // anything.
    connect(group, &QButtonGroup::idClicked, this,
            [this, write](int id) { edit([write, id](CodecPanel& panel) { write(panel, id); }); });
    refreshers_.push_back([group, read](const CodecPanel& panel) {
        // A value without a segment finds no button, and the current selection stays as it is.
        if (auto* b = group->button(read(panel))) {
            QSignalBlocker block(group);
            b->setChecked(true);
        }
    });
    into->addWidget(box);
    return box;
}

void CodecPanelView::addMenuRow(const QString& title, const QStringList& names,
                                std::function<int(const CodecPanel&)> read,
                                std::function<void(CodecPanel&, int)> write, const QString& help, QLayout* into) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(captionLabel(title));
    row->addStretch(1);
    auto* combo = new QComboBox;
    combo->addItems(names);
    combo->setAccessibleName(title);
    row->addWidget(combo);
    box->setToolTip(help);
    // As with the segments, the row number goes to write unchanged, so the order of the names
    // carries the meaning.
    connect(combo, &QComboBox::activated, this,
            [this, write](int i) { edit([write, i](CodecPanel& panel) { write(panel, i); }); });
    refreshers_.push_back([combo, read](const CodecPanel& panel) {
        QSignalBlocker block(combo);
        combo->setCurrentIndex(read(panel));
    });
    into->addWidget(box);
}

void CodecPanelView::rebuildControls() {
    // Recorded first, so the key describes the state from which the controls below are built.
    builtKey_ = structureKey();
    // The entries point to controls that are about to be removed; one that outlived its control
    // would write to freed memory at the next refresh.
    refreshers_.clear();
    advancedSection_ = nullptr;
    advancedOptions_ = nullptr;
    // Cleared so that toggleAdvanced() and scrollToAdvanced() see that there is no Advanced
    // section, unless addJPEGXLControls() builds a new one below.
    disclosure_ = nullptr;
    while (QLayoutItem* item = cardLayout_->takeAt(0)) {
        // Deleted later because this can run inside the signal of one of these controls: checking
        // Lossless changes the key and so leads here. They are hidden at once, as without their
        // layout they would still be drawn at the old place.
        if (QWidget* old = item->widget()) old->hide(), old->deleteLater();
        delete item;
    }
    const CompressionCodec codec = panel().codec;
    QVBoxLayout* card = cardLayout_;
    if (showsEffort(codec)) addLabeledSlider("Encoding Effort", &CodecPanel::effort, effortRange(codec), effortHelp(codec), card);
    addRateControl(card);
    // The box belongs to manual mode only; otherwise the target score search sets the rate.
    if (codec == CompressionCodec::webP && panel().rateControlMode == RateControlMode::manual)
        addCheck("Lossless", &CodecPanel::isWebPLossless, {}, card);
    if (codec == CompressionCodec::jpegXL) addJPEGXLControls(card);
    addFormatOptions(card);
    // The wheel scrolls the panel unless the control under it has focus.
    ui::wheelOnlyWithFocus(this);
}

void CodecPanelView::addRateControl(QVBoxLayout* card) {
    const CodecPanel& p = panel();
    const CompressionCodec codec = p.codec;
    const bool distanceCodec = codec == CompressionCodec::jpegXL || codec == CompressionCodec::trovex ||
                               codec == CompressionCodec::jpegli;
    // Comes first, because in the search modes none of the rate controls apply, not even the
    // lossless ones that may still be switched on.
    if (p.rateControlMode != RateControlMode::manual) {
        auto* note = captionLabel(QString::fromUtf8("\u25CE ") + (distanceCodec ? "Distance set by target score search"
                                                                                : "Quality set by target score search"),
                                  false);
        note->setToolTip("The rate parameter is searched automatically to hit the target SSIMULACRA2 score. The found "
                         "value appears in the results below.");
        card->addWidget(note);
    } else if (distanceCodec) {
        addDistanceSlider(card);
    } else if ((codec == CompressionCodec::avif && p.isAVIFLossless) ||
               ((codec == CompressionCodec::avifLibheif || codec == CompressionCodec::heifLibheif) && p.isHEIFLossless)) {
        // Lossless: no rate control.
    } else if (codec == CompressionCodec::webP && p.isWebPLossless) {
        addWebPLosslessLevel(card);
    } else {
        addLabeledSlider("Quality", &CodecPanel::quality, {1, 100}, qualityHelp(codec), card);
    }
}

void CodecPanelView::addDistanceSlider(QVBoxLayout* card) {
    const CodecPanel& p = panel();
    const CompressionCodec codec = p.codec;
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->addWidget(captionLabel("Distance"));
    row->addStretch(1);
    auto* caption = valueCaption();
    row->addWidget(caption);
    v->addLayout(row);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 10000);  // positions 0…1 in steps of 1/10000
    v->addWidget(slider);
    auto* scale = new QHBoxLayout;
    scale->addWidget(captionLabel("0", false));
    scale->addStretch(1);
    scale->addWidget(captionLabel("Lower is better", false));
    scale->addStretch(1);
    scale->addWidget(captionLabel("25", false));
    v->addLayout(scale);
    box->setToolTip(distanceHelp(codec));
    // 5000 is position 0.5 and stores 6.25; 2005 stores 1.0 after the snap to 0.05.
    connect(slider, &QSlider::valueChanged, this, [this](int v) {
        const double d = distanceForSliderPosition(v / 10000.0);
        edit([d](CodecPanel& panel) { panel.distance = d; });
    });
    refreshers_.push_back([slider, caption](const CodecPanel& panel) {
        QSignalBlocker block(slider);
        // Puts the handle where the stored distance lies, so after a drag to 2005 it returns to
        // 2000, the position of 1.0.
        slider->setValue(int(std::round(sliderPosition(panel.distance) * 10000)));
        caption->setText(distanceValueText(panel.distance, panel.codec));
    });
    // A lossless transcode doesn't use the distance, so the slider is only shown. This is decided
    // at build time, which works because the transcode flag is part of structureKey().
    setDimmed(box, codec == CompressionCodec::jpegXL && p.isJPEGLosslessTranscode);
    card->addWidget(box);
}

void CodecPanelView::addWebPLosslessLevel(QVBoxLayout* card) {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    // The slider goes into this box's layout and not directly into the card, so that the captions
    // for both ends stay close under it.
    addLabeledSlider("Lossless Level (-z)", &CodecPanel::webPLosslessLevel, {0, 9},
                     "WebP lossless effort (cwebp -z, 0–9). Higher values encode more slowly and produce smaller "
                     "files with no quality loss.",
                     v);
    auto* ends = new QHBoxLayout;
    ends->addWidget(captionLabel("0 fastest, larger file", false));
    ends->addStretch(1);
    ends->addWidget(captionLabel("9 slowest, smallest file", false));
    v->addLayout(ends);
    card->addWidget(box);
}

// The transcode row and the progressive group with its Advanced section.
void CodecPanelView::addJPEGXLControls(QVBoxLayout* card) {
    const CodecPanel& p = panel();
    const auto& s = workspace_->state();
    // Copied into the lambdas below as plain values. They can't become outdated, as a change of
    // either one changes structureKey() and has the controls built again.
    const bool isJPEG = s.sourceIsJPEG(), gainMap = s.sourceHasHDRGainMap();
    if (p.rateControlMode == RateControlMode::manual) {
        auto* check = new QCheckBox("Lossless JPEG transcode");
        setDimmed(check, !(isJPEG && !gainMap));
        check->setToolTip(jpegTranscodeHelp(isJPEG, gainMap));
        connect(check, &QCheckBox::toggled, this, [this, isJPEG, gainMap](bool on) {
            // Stores through jpegTranscodeWrite(), while the refresher reads through
            // jpegTranscodeReads(), so both directions apply the same condition for the source.
            edit([=](CodecPanel& panel) { jpegTranscodeWrite(panel, on, isJPEG, gainMap); });
        });
        refreshers_.push_back([check, isJPEG, gainMap](const CodecPanel& panel) {
            QSignalBlocker block(check);
            check->setChecked(jpegTranscodeReads(panel, isJPEG, gainMap));
        });
        card->addWidget(check);
    }
    // These options sit in one widget so that a single setDimmed() covers them, including the
    // Advanced section.
    auto* group = new QWidget;
    auto* g = new QVBoxLayout(group);
    g->setContentsMargins(0, 0, 0, 0);
    g->setSpacing(12);
    addCheck("More Progressive", &CodecPanel::isJPEGXLProgressive,
             "More progressive/responsive decoding (cjxl --progressive).", g);
    auto* order = addSegments(
        "Progressive Order", true, {"Scanline", "Center"},
        [](const CodecPanel& x) { return int(x.jpegXLGroupOrder); },
        [](CodecPanel& x, int i) { x.jpegXLGroupOrder = JPEGXLGroupOrder(i); }, g,
        {"Groups are stored in scanline order, so the image renders top-to-bottom (cjxl default).",
         "Groups are stored center-first, so the middle of the image renders before the edges (cjxl "
         "--group_order=1)."});
    order->setToolTip("Order groups are stored for progressive rendering (cjxl --group_order). Scanline = "
                      "top-to-bottom; Center = center outward.");
    g->addWidget(buildJPEGXLAdvanced());
    setDimmed(group, p.isJPEGLosslessTranscode);
    card->addWidget(group);
}

// The Advanced section: its options stay built and are shown or hidden with a
// fade, so opening and closing can animate.
QWidget* CodecPanelView::buildJPEGXLAdvanced() {
    auto* section = new QWidget;
    section->setObjectName("jpegXLAdvanced");
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(0);
    // advancedExpanded_ is kept in the panel and not in the section, so an open section is open
    // again after a rebuild.
    auto* disclosure = new DisclosureButton("Advanced", advancedExpanded_);
    disclosure->setObjectName("advancedDisclosure");
    disclosure->setAccessibleName("Advanced");
    disclosure->setAccessibleDescription(advancedExpanded_ ? "Expanded" : "Collapsed");
    connect(disclosure, &QAbstractButton::clicked, this, &CodecPanelView::toggleAdvanced);
    sectionLayout->addWidget(disclosure);
    auto* options = new QWidget;
    options->setObjectName("advancedOptions");
    auto* o = new QVBoxLayout(options);
    o->setContentsMargins(0, 10, 0, 0);
    o->setSpacing(10);
    addMenuRow("Gaborish", {"Auto", "Off", "On"}, [](const CodecPanel& x) { return int(x.jpegXLGaborish); },
               [](CodecPanel& x, int i) { x.jpegXLGaborish = JPEGXLGaborish(i); },
               "Gaborish smoothing filter (cjxl --gaborish). Auto lets the encoder choose.", o);
    addMenuRow("Edge-Preserving Filter", {"Auto", "Off", "1", "2", "3"},
               [](const CodecPanel& x) { return int(x.jpegXLEdgePreservingFilter); },
               [](CodecPanel& x, int i) { x.jpegXLEdgePreservingFilter = JPEGXLEdgePreservingFilter(i); },
               "Edge-preserving filter passes (cjxl --epf, 0–3). Higher values smooth more artifacts at some "
               "cost to fine detail. Auto lets the encoder choose.",
               o);
    addMenuRow("Resampling", {"Auto", QString::fromUtf8("1×"), QString::fromUtf8("2×"), QString::fromUtf8("4×"),
                              QString::fromUtf8("8×")},
               [](const CodecPanel& x) { return int(x.jpegXLResampling); },
               [](CodecPanel& x, int i) { x.jpegXLResampling = JPEGXLResampling(i); },
               "Downsample color channels before encoding (cjxl --resampling). 1× disables downsampling; Auto "
               "downsamples only at very low quality.",
               o);
    options->setVisible(advancedExpanded_);
    sectionLayout->addWidget(options);
    // Kept for toggleAdvanced() and scrollToAdvanced(), which run long after this function.
    advancedSection_ = section;
    advancedOptions_ = options;
    disclosure_ = disclosure;
    return section;
}

// The options of trovex, AVIF, JPEGli, libjpeg-turbo and libheif.
void CodecPanelView::addFormatOptions(QVBoxLayout* card) {
    const CompressionCodec codec = panel().codec;
    const bool manual = panel().rateControlMode == RateControlMode::manual;
    // Turns a list of enum cases into segment names. The position becomes the stored value by a
    // cast, so allCases() has to list the cases in the order of their values.
    auto rawNames = [](auto cases) {
        QStringList names;
        for (auto c : cases) names << rawValue(c);
        return names;
    };
    if (codec == CompressionCodec::trovex)
        addCheck("Progressive", &CodecPanel::isJPEGXLProgressive,
                 "Progressive encoding (trovexenc --progressive): 2-pass VarDCT when lossy, Squeeze when lossless.", card);
    if (codec == CompressionCodec::avif) {
        if (manual) addCheck("Lossless", &CodecPanel::isAVIFLossless, {}, card);
        addSegments("Depth", true, rawNames(allCases<AVIFDepth>()), [](const CodecPanel& x) { return int(x.avifDepth); },
                    [](CodecPanel& x, int i) { x.avifDepth = AVIFDepth(i); }, card);
        addSegments("Chroma", true, rawNames(allCases<AVIFChromaSubsampling>()),
                    [](const CodecPanel& x) { return int(x.avifChromaSubsampling); },
                    [](CodecPanel& x, int i) { x.avifChromaSubsampling = AVIFChromaSubsampling(i); }, card);
        addCheck("Progressive", &CodecPanel::isAVIFProgressive,
                 "Encode a simple layered image supporting progressive rendering (avifenc --progressive).", card);
    }
    if (codec == CompressionCodec::jpegli) {
        // The lambdas below keep using this list after the function has returned, and they hold it
        // by reference. It therefore has to be a list that outlives the panel.
        const auto& options = explicitChromaSubsamplings();
        addSegments(
            "Chroma", true, rawNames(options),
            [&options](const CodecPanel& x) {
                // The position in this shorter list and not the enum value, because the automatic
                // case is left out. If nothing matches, the result is the list's size, which has
                // no button.
                return int(std::find(options.begin(), options.end(), jpegliChromaReads(x)) - options.begin());
            },
            [&options](CodecPanel& x, int i) { x.chromaSubsampling = options[size_t(i)]; }, card);
        addSegments("Progressive", true, {"0", "1", "2"}, [](const CodecPanel& x) { return x.progressiveLevel; },
                    [](CodecPanel& x, int i) { x.progressiveLevel = i; }, card);
    }
    if (codec == CompressionCodec::jpegTurbo) {
        addSegments("Chroma", true, rawNames(allCases<ChromaSubsampling>()),
                    [](const CodecPanel& x) { return int(x.chromaSubsampling); },
                    [](CodecPanel& x, int i) { x.chromaSubsampling = ChromaSubsampling(i); }, card);
        addCheck("Progressive", &CodecPanel::isJPEGTurboProgressive,
                 "Create a progressive JPEG (cjpeg -progressive). Smaller files that render in successive passes.", card);
        addCheck("Optimize Huffman", &CodecPanel::isJPEGTurboOptimized,
                 "Optimize Huffman tables (cjpeg -optimize). Smaller files at the cost of slower encoding.", card);
    }
    if (codec == CompressionCodec::avifLibheif || codec == CompressionCodec::heifLibheif) {
        if (manual) addCheck("Lossless", &CodecPanel::isHEIFLossless, {}, card);
        addSegments("Bit Depth", true, rawNames(allCases<HEIFDepth>()), [](const CodecPanel& x) { return int(x.heifBitDepth); },
                    [](CodecPanel& x, int i) { x.heifBitDepth = HEIFDepth(i); }, card);
    }
}

void CodecPanelView::toggleAdvanced() {
    // Changed before anything else, because the end of an earlier fade and the delayed scroll both
    // ask for the latest state.
    advancedExpanded_ = !advancedExpanded_;
    auto* disclosure = static_cast<DisclosureButton*>(disclosure_.data());
    QWidget* options = advancedOptions_;
    if (!disclosure || !options) return;  // not a JPEG XL panel: only the state changes
    const bool open = advancedExpanded_;
    disclosure->setAccessibleDescription(open ? "Expanded" : "Collapsed");
    QPointer<DisclosureButton> chevron(disclosure);
    // The turn starts from the angle now shown, so a click in the middle of an earlier turn
    // doesn't make the chevron jump.
    easeInOut(disclosure, disclosure->angle(), open ? 90.0 : 0.0, [chevron](double a) {
        if (chevron) chevron->setAngle(a);
    })->start(QAbstractAnimation::DeleteWhenStopped);

    // The options fade in when added and fade out before they are removed.
    auto* effect = new QGraphicsOpacityEffect(options);
    // The start value is in place before the options are shown below; they would otherwise appear
    // at full opacity for a moment.
    effect->setOpacity(open ? 0.0 : 1.0);
    options->setGraphicsEffect(effect);
    QPointer<QWidget> target(options);
    QVariantAnimation* fade = easeInOut(options, open ? 0.0 : 1.0, open ? 1.0 : 0.0, [target](double v) {
        if (!target) return;
        // The effect is looked up at each step and not kept, since a second click replaces it and
        // the widget then deletes the one before.
        if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(target->graphicsEffect())) e->setOpacity(v);
    });
    connect(fade, &QVariantAnimation::finished, options, [this, target, open] {
        if (!target) return;
        // Removing the effect makes the options draw directly again, without passing through an
        // offscreen picture.
        target->setGraphicsEffect(nullptr);
        // A quick second click may have reversed the direction meanwhile.
        if (!open && !advancedExpanded_) target->hide();
    });
    if (open) options->show();
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    if (open) scrollToAdvanced();
}

// Scrolls (animated, 0.2 s) so that the bottom of the Advanced section sits at
// the bottom of the visible area, once the layout has made room for it.
void CodecPanelView::scrollToAdvanced() {
    QTimer::singleShot(0, this, [this] {
        // By the time the timer fires the section may have been closed again or replaced by
        // another codec's controls.
        if (!advancedExpanded_ || !advancedSection_ || !scroll_->widget()) return;
        // Delivers the waiting layout requests now, so that the positions read next already
        // include the options just shown.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QWidget* content = scroll_->widget();
        const int bottom = advancedSection_->mapTo(content, QPoint(0, advancedSection_->height())).y();
        QScrollBar* bar = scroll_->verticalScrollBar();
        // Bottom at 700 and a viewport of 400 give a scroll value of 300. A section that ends
        // within the first 400 gives a negative number, which the clamp turns into the bar's
        // minimum.
        const int target = std::clamp(bottom - scroll_->viewport()->height(), bar->minimum(), bar->maximum());
        // An earlier scroll still under way would pull the bar towards its own target.
        if (scrollAnimation_) scrollAnimation_->stop();
        // With nothing to scroll no animation is created.
        if (target == bar->value()) return;
        QPointer<QScrollBar> guard(bar);
        scrollAnimation_ = easeInOut(bar, bar->value(), target, [guard](double v) {
            if (guard) guard->setValue(int(std::lround(v)));
        });
        scrollAnimation_->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

void CodecPanelView::updateContentBelow() {
    const QWidget* content = scroll_->widget();
    const int visibleBottom = scroll_->verticalScrollBar()->value() + scroll_->viewport()->height();
    // Content of 800 in a viewport of 400 scrolled to 376 has 24 left, so the fade shows. A single
    // remaining pixel, as rounding can leave, doesn't count.
    hasContentBelow_ = content && content->height() - visibleBottom > 1;
    bottomFade_->setVisible(hasContentBelow_);
    // Widgets added to the viewport later would lie above the strip, so it is brought to the top
    // each time it shows.
    if (hasContentBelow_) bottomFade_->raise();
}

}  // namespace vistrix
