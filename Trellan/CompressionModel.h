// The engine's vocabulary: codecs, panel settings, results, errors and the
// small text formatters shared by the panels and the status bar.
#pragma once

#include <QColorSpace>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vistrix {

// ---------------------------------------------------------------- content types

// A content type by its identifier ("public.png", "public.jpeg", ...).
struct ContentType {
    QString identifier;
    bool operator==(const ContentType&) const = default;
    // Every type conforms to itself; image types also to public.image, every
    // type to public.data.
    bool conformsTo(const ContentType& other) const;
};

namespace ContentTypes {
ContentType data();
ContentType png();
ContentType jpeg();
ContentType gif();
ContentType tiff();
ContentType bmp();
ContentType webP();
ContentType heic();
ContentType avif();
ContentType jxl();
}  // namespace ContentTypes

// The type the platform derives from a file-name extension (case-insensitive);
// nothing when the extension is unknown.
std::optional<ContentType> contentTypeForExtension(const QString& extension);

// ---------------------------------------------------------------- codecs

enum class CompressionCodec { jpegXL, trovex, avif, avifLibheif, heifLibheif, heif, webP, jpegli, jpegTurbo, jpeg };

const std::array<CompressionCodec, 10>& allCodecs();
QString rawValue(CompressionCodec codec);
std::optional<CompressionCodec> codecFromRawValue(const QString& raw);
QString displayName(CompressionCodec codec);
QString encodedFileExtension(CompressionCodec codec);
// True for the JPEG codecs, whose files have no alpha channel.
bool dropsAlpha(CompressionCodec codec);
// True for the three codecs whose rate parameter is a Butteraugli distance.
bool usesDistance(CompressionCodec codec);
ContentType outputContentType(CompressionCodec codec);
QStringList acceptedInputExtensions(CompressionCodec codec);
QList<ContentType> acceptedInputTypes(CompressionCodec codec);

// ---------------------------------------------------------------- settings enumerations

enum class RateControlMode { manual, targetScore };
enum class ChromaSubsampling { automatic, fourFourFour, fourFourZero, fourTwoTwo, fourTwoZero };
enum class AVIFChromaSubsampling { automatic, fourFourFour, fourTwoTwo, fourTwoZero };
enum class AVIFDepth { automatic, eight, ten, twelve };
enum class HEIFDepth { automatic, eight, ten, twelve };
enum class JPEGXLGroupOrder { scanline, centerFirst };
enum class JPEGXLGaborish { automatic, off, on };
enum class JPEGXLEdgePreservingFilter { automatic, off, one, two, three };
enum class JPEGXLResampling { automatic, off, two, four, eight };

QString rawValue(RateControlMode v);
QString rawValue(ChromaSubsampling v);
QString rawValue(AVIFChromaSubsampling v);
QString rawValue(AVIFDepth v);
QString rawValue(HEIFDepth v);
QString rawValue(JPEGXLGroupOrder v);
QString rawValue(JPEGXLGaborish v);
QString rawValue(JPEGXLEdgePreservingFilter v);
QString rawValue(JPEGXLResampling v);

// Cases in declaration order (every enumeration but RateControlMode).
template <class E> const std::vector<E>& allCases();
// The case whose raw value is exactly `raw`.
template <class E> std::optional<E> fromRawValue(const QString& raw);
// The JPEGli picker's list: every chroma setting but automatic.
const std::vector<ChromaSubsampling>& explicitChromaSubsamplings();

// ---------------------------------------------------------------- images

// Transfer functions of ITU-R BT.2100 that the colour space object of the
// platform cannot name on its own.
enum class HdrTransfer { none, pq, hlg };

// A colour space as the engine tracks it: the platform colour space plus the
// HDR transfer when the image uses one.
struct ImageColorSpace {
    QColorSpace space;
    HdrTransfer hdrTransfer = HdrTransfer::none;
    bool usesBt2100Transfer() const { return hdrTransfer != HdrTransfer::none; }
};

struct DisplayImage {
    QImage image;
    QSizeF displaySize;
    std::optional<double> contentHeadroom;
    std::optional<ImageColorSpace> colorSpace;
};

struct ButteraugliScore {
    double maxDistance = 0;
    double pNorm = 0;
    bool operator==(const ButteraugliScore&) const = default;
};

struct CompressionResult {
    QUuid id;
    CompressionCodec codec = CompressionCodec::jpegXL;
    QString workDirectory;
    QString encodedURL;
    QString decodedURL;
    int64_t encodedSize = 0;
    DisplayImage decodedImage;
    double ssimulacra2Score = 0;
    double encodeDuration = 0;
    double decodeDuration = 0;
    QString commandLine;
    QStringList encodedMetadataLines;
    QString settingsSignature;
    // "lossless", "lossy" or "lossless JPEG transcode": what the encode did,
    // fixed when it ran (the panel's mode may change afterwards).
    QString compressionLabel;
    std::optional<int> foundQuality;
    std::optional<double> foundDistance;
    std::optional<ButteraugliScore> butteraugli;
    // Why the metrics could not score the image ("image under 8×8"); the
    // size and every other fact of the result stand.
    std::optional<QString> scoresUnavailable;
    // What a codec without alpha did with a transparent source.
    std::optional<QString> alphaNote;
    // The image the scores compare with when it is not the prepared source:
    // the source as a codec without alpha sees it.
    QString scoreReference;
};

struct CodecPanel {
    QUuid id = QUuid::createUuid();
    CompressionCodec codec = CompressionCodec::jpegXL;
    int quality = 85;
    int effort = 7;
    RateControlMode rateControlMode = RateControlMode::manual;
    double targetScore = 85.0;
    double distance = 1.0;
    ChromaSubsampling chromaSubsampling = ChromaSubsampling::automatic;
    int progressiveLevel = 2;
    bool isWebPLossless = false;
    int webPLosslessLevel = 6;
    bool isAVIFLossless = false;
    AVIFDepth avifDepth = AVIFDepth::automatic;
    AVIFChromaSubsampling avifChromaSubsampling = AVIFChromaSubsampling::automatic;
    bool isAVIFProgressive = false;
    bool isHEIFLossless = false;
    HEIFDepth heifBitDepth = HEIFDepth::automatic;
    bool isJPEGTurboProgressive = true;
    bool isJPEGTurboOptimized = true;
    bool isJPEGXLProgressive = false;
    JPEGXLGroupOrder jpegXLGroupOrder = JPEGXLGroupOrder::scanline;
    JPEGXLGaborish jpegXLGaborish = JPEGXLGaborish::automatic;
    JPEGXLEdgePreservingFilter jpegXLEdgePreservingFilter = JPEGXLEdgePreservingFilter::automatic;
    JPEGXLResampling jpegXLResampling = JPEGXLResampling::automatic;
    bool isJPEGLosslessTranscode = false;
    bool isRunning = false;
    std::optional<CompressionResult> result;
    std::optional<QString> errorMessage;
    std::optional<QString> progressMessage;
};

// A panel with every field at its initial value, for the given codec, quality
// and effort.
CodecPanel makePanel(CompressionCodec codec, int quality, int effort);

struct CompressionTaskOutcome {
    int index = 0;
    QString codecName;
    std::optional<CompressionResult> result;
    std::optional<QString> errorMessage;
    bool wasCancelled = false;
};

// ---------------------------------------------------------------- errors

class CompressionError : public std::exception {
public:
    enum class Kind { missingTool, processFailed, missingOutput, unreadableImage };

    static CompressionError missingTool(const QString& name);
    static CompressionError processFailed(const QString& tool, const QString& output);
    static CompressionError missingOutput(const QString& path);
    static CompressionError unreadableImage(const QString& path);

    Kind kind() const { return kind_; }
    const QString& tool() const { return tool_; }      // missingTool, processFailed
    const QString& output() const { return output_; }  // processFailed
    const QString& path() const { return path_; }      // missingOutput, unreadableImage
    QString errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    CompressionError(Kind kind, QString tool, QString output, QString path);
    Kind kind_;
    QString tool_, output_, path_;
    std::string what_;
};

// The error of an operation whose task was cancelled.
class CancelledError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// A failure reported by the file system (folder creation, writes).
class FileSystemError : public std::exception {
public:
    explicit FileSystemError(const QString& message) : message_(message), what_(message.toStdString()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    std::string what_;
};

// ---------------------------------------------------------------- formatters

QString panelSettingsSignature(const CodecPanel& panel);
QString modeLabel(const CodecPanel& panel);
// The label of an encode of `panel` as its command line runs it (whatever
// the rate control mode); `jpegTranscoded` says whether cjxl transcoded.
QString encodeLabel(const CodecPanel& panel, bool jpegTranscoded);
// The Compression line: the result's own label, else the panel's mode.
QString resultCompressionLabel(const CodecPanel& panel);
// "12.3 MP/s", "0.25 MP/s", "0.03 MP/s": enough digits that a slow encode
// does not read as zero.
QString formatMegapixelsPerSecond(double megapixelsPerSecond);
std::optional<QString> foundValueLabel(const CompressionResult& result);
QString formatByteCount(int64_t bytes);
QString formatDistance(double distance);
QString formatButteraugli(const std::optional<ButteraugliScore>& score);
// Removes the result's work folder; failures are ignored.
void removeWorkDirectory(const CompressionResult& result);

// printf-style formatting in the C locale.
QString formatC(const char* format, double value);

}  // namespace vistrix
