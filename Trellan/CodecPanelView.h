// One codec panel of a workspace: codec picker, the codec's settings, the
// generate button, results and the export/metadata actions.
#pragma once

#include "CompressionModel.h"

#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QStringList>
#include <QVariantAnimation>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QScrollArea;
class QToolButton;
class QPushButton;
class QLayout;
class QVBoxLayout;
class QGridLayout;
class QBoxLayout;
class QHBoxLayout;

namespace vistrix {

class Workspace;

// ---- rules shared by the panel's controls (no widgets involved)

struct IntRange {
    int lower;
    int upper;
};
IntRange effortRange(CompressionCodec codec);
bool showsEffort(CompressionCodec codec);
QString effortHelp(CompressionCodec codec);
QString qualityHelp(CompressionCodec codec);
QString distanceHelp(CompressionCodec codec);

// The writes that follow a change of the codec picker.
void codecDidChange(CodecPanel& panel, CompressionCodec newCodec);

// Integer sliders store the slider value rounded, halves away from zero.
int sliderValueToInt(double value);
double sliderPosition(double distance);
double distanceForSliderPosition(double position);
QString distanceValueText(double distance, CompressionCodec codec);

// The transcode checkbox only reads and writes "on" for an eligible source.
bool jpegTranscodeReads(const CodecPanel& panel, bool sourceIsJPEG, bool sourceHasHDRGainMap);
void jpegTranscodeWrite(CodecPanel& panel, bool value, bool sourceIsJPEG, bool sourceHasHDRGainMap);
QString jpegTranscodeHelp(bool sourceIsJPEG, bool sourceHasHDRGainMap);
ChromaSubsampling jpegliChromaReads(const CodecPanel& panel);

struct ResultMetricLine {
    QString label;
    QString value;
    bool emphasized = false;
    bool warning = false;  // drawn in the warning colour instead of the accent
    std::optional<QString> help;
};
ResultMetricLine splitMetadataLine(const QString& line);
// The lines of the results block when the panel has a result or neither a
// result nor an error (placeholders); empty for a failed panel.
std::vector<ResultMetricLine> resultLines(const CodecPanel& panel, int64_t sourceFileSize,
                                          std::optional<int64_t> sourcePixelCount);
QColor warningColor(bool darkAppearance);

// ---- the widget

class CodecPanelView final : public QFrame {
    Q_OBJECT
public:
    CodecPanelView(Workspace* workspace, int index, QWidget* parent = nullptr);

    // Brings every control in line with the workspace state.
    void refresh();
    // Takes the application's colours after an appearance change: the
    // panel's sheet and its results' colours are made from them.
    void followAppearance();

    QComboBox* codecPicker() const { return codecPicker_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The JPEG XL "Advanced" section: its disclosure button toggles it
    // (animated), and opening it scrolls its options into view.
    bool isAdvancedExpanded() const { return advancedExpanded_; }
    void toggleAdvanced();
    // The section ("jpegXLAdvanced"), present for the JPEG XL codec.
    QWidget* advancedSection() const { return advancedSection_; }
    // Whether the scroll area's content reaches more than 1 point below its
    // visible bottom edge; the lowest 24 points then fade out.
    bool hasContentBelow() const { return hasContentBelow_; }
    QWidget* controlsCard() const { return card_; }
    QWidget* resultsBlock() const { return results_; }
    // Whether the results stand beside the controls (a panel at least
    // kSideBySideWidth wide inside) rather than below them. Either way they
    // sit outside the controls' scroll area.
    bool resultsBeside() const;
    static constexpr int kSideBySideWidth = 480;
    // A panel too short for all its results and some controls is compact:
    // the results block keeps the size, savings, bits per pixel and scores;
    // their other lines and the command line follow the controls in the
    // scroll area, and Export and the metadata button join the header.
    bool isCompact() const { return compact_; }
    QWidget* resultDetails() const { return details_; }
    QPushButton* exportButton() const { return exportButton_; }

signals:
    void exportRequested(int index);
    void inspectRequested(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateArrangement();
    void applyCompactness(bool compact);
    void limitScrollHeight();
    // The height a compact panel's results block may take.
    int compactResultsHeight() const;
    std::vector<ResultMetricLine> currentResultLines() const;
    // The height of a results grid of `lines` in a block `width` wide.
    int resultsGridHeight(const std::vector<ResultMetricLine>& lines, int width, int pairs, int spacing) const;
    static constexpr int kSpacing = 12;
    static constexpr int kCompactSpacing = 8;
    static constexpr int kMinimumControlsHeight = 150;
    const CodecPanel& panel() const;
    void edit(const std::function<void(CodecPanel&)>& change);
    void rebuildControls();
    // Control builders: each adds its control to `into` and a refresher that
    // shows the panel's value in it.
    QWidget* addLabeledSlider(const QString& title, int CodecPanel::*field, IntRange range, const QString& help,
                              QLayout* into);
    QCheckBox* addCheck(const QString& title, bool CodecPanel::*field, const QString& help, QLayout* into);
    // A row of exclusive buttons standing in for a segmented picker.
    QWidget* addSegments(const QString& title, bool showTitle, const QStringList& names,
                         std::function<int(const CodecPanel&)> read, std::function<void(CodecPanel&, int)> write,
                         QLayout* into, const QStringList& itemHelp = {});
    void addMenuRow(const QString& title, const QStringList& names, std::function<int(const CodecPanel&)> read,
                    std::function<void(CodecPanel&, int)> write, const QString& help, QLayout* into);
    // The card's sections, in card order.
    void addRateControl(QVBoxLayout* card);
    void addDistanceSlider(QVBoxLayout* card);
    void addWebPLosslessLevel(QVBoxLayout* card);
    void addJPEGXLControls(QVBoxLayout* card);
    QWidget* buildJPEGXLAdvanced();
    void addFormatOptions(QVBoxLayout* card);
    QString structureKey() const;
    void refreshResults();
    void updateContentBelow();
    void scrollToAdvanced();

    Workspace* workspace_;
    int index_;
    QComboBox* codecPicker_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QToolButton* generateButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* card_ = nullptr;
    QVBoxLayout* cardLayout_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
    QHBoxLayout* headerLayout_ = nullptr;
    QBoxLayout* bodyLayout_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* resultsColumn_ = nullptr;
    QWidget* details_ = nullptr;
    QGridLayout* detailsGrid_ = nullptr;
    QWidget* actionsRow_ = nullptr;
    QHBoxLayout* actionsLayout_ = nullptr;
    bool compact_ = false;
    QLabel* progressLine_ = nullptr;
    QWidget* failureBox_ = nullptr;  // under the header, outside the scroll area
    QLabel* failureLine_ = nullptr;
    QWidget* results_ = nullptr;
    QGridLayout* resultsGrid_ = nullptr;
    QLabel* commandLine_ = nullptr;
    QToolButton* inspectButton_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QString builtKey_;
    QString resultsKey_;
    QString sheetColours_;
    bool advancedExpanded_ = false;
    bool hasContentBelow_ = false;
    QWidget* bottomFade_ = nullptr;
    QPointer<QWidget> advancedSection_;
    QPointer<QWidget> advancedOptions_;
    QPointer<QWidget> disclosure_;
    QPointer<QVariantAnimation> scrollAnimation_;
    std::vector<std::function<void(const CodecPanel&)>> refreshers_;
};

}  // namespace vistrix
