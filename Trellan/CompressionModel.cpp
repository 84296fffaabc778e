/*
 * Maps image codecs and their settings to stable text, file extensions and content types, and back
 * again, and formats results and errors for display. Each settings enumeration is listed by
 * allCases, and fromRawValue searches that list by comparing rawValue strings, so parsing and
 * printing share one set of spellings. The same strings feed panelSettingsSignature, while
 * modeLabel is the base on which encodeLabel and resultCompressionLabel build. Shared state is
 * limited to function-local static tables, built on first use and constant afterwards, so no call
 * order is needed. Apart from removeWorkDirectory, which acts on the disk, the functions work on
 * their arguments and return new values.
 */
#include "CompressionModel.h"

#include "TemporaryDirectories.h"
#include "ToolCapabilities.h"

#include <QHash>
#include <QLocale>

#include <cmath>
#include <cstdio>

namespace vistrix {

// ---------------------------------------------------------------- content types

namespace ContentTypes {
// Types are compared by identifier string, so these spellings must agree with the ones in the
// table of contentTypeForExtension; a mismatch would make the same format look like two types.
ContentType data() { return {"public.data"}; }
ContentType png() { return {"public.png"}; }
ContentType jpeg() { return {"public.jpeg"}; }
ContentType gif() { return {"com.compuserve.gif"}; }
ContentType tiff() { return {"public.tiff"}; }
ContentType bmp() { return {"com.microsoft.bmp"}; }
ContentType webP() { return {"org.webmproject.webp"}; }
ContentType heic() { return {"public.heic"}; }
ContentType avif() { return {"public.avif"}; }
ContentType jxl() { return {"public.jxl"}; }
}  // namespace ContentTypes

// Knows two parent types rather than a full type tree. Every type conforms to "public.data";
// "public.image" takes in any identifier except "public.data" and the empty one, without checking
// that it names an image format. Otherwise only an exact match counts, so "public.png" does not
// conform to "public.jpeg".
bool ContentType::conformsTo(const ContentType& other) const {
    if (identifier == other.identifier || other.identifier == QLatin1String("public.data")) return true;
    if (other.identifier == QLatin1String("public.image")) {
        return identifier != QLatin1String("public.data") && !identifier.isEmpty();
    }
    return false;
}

// Expects the extension without its dot; case does not matter, so "JPG" and "jpg" both give
// "public.jpeg". Several extensions can share a type: "apng" counts as PNG, and ppm, pgm, pbm and
// pnm all become "public.pbm". An unknown or empty extension gives nullopt.
std::optional<ContentType> contentTypeForExtension(const QString& extension) {
    static const QHash<QString, QString> table = {
        {"png", "public.png"},          {"apng", "public.png"},        {"jpg", "public.jpeg"},
        {"jpeg", "public.jpeg"},        {"jpe", "public.jpeg"},        {"gif", "com.compuserve.gif"},
        {"tif", "public.tiff"},         {"tiff", "public.tiff"},       {"bmp", "com.microsoft.bmp"},
        {"webp", "org.webmproject.webp"}, {"heic", "public.heic"},     {"heif", "public.heif"},
        {"avif", "public.avif"},        {"jxl", "public.jxl"},         {"ppm", "public.pbm"},
        {"pgm", "public.pbm"},          {"pbm", "public.pbm"},         {"pnm", "public.pbm"},
        {"exr", "com.ilm.openexr-image"}, {"tga", "com.truevision.tga-image"},
        {"targa", "com.truevision.tga-image"},
    };
    const auto it = table.find(extension.toLower());
    if (it == table.end()) return std::nullopt;
    return ContentType{it.value()};
}

// ---------------------------------------------------------------- codecs

const std::array<CompressionCodec, 10>& allCodecs() {
    // codecFromRawValue searches this list, so a codec left out of it can be printed but not
    // parsed back. The array size is fixed at 10 and has to grow together with the entries.
    static const std::array<CompressionCodec, 10> all = {
        CompressionCodec::jpegXL, CompressionCodec::trovex,    CompressionCodec::avif,
        CompressionCodec::avifLibheif, CompressionCodec::heifLibheif, CompressionCodec::heif,
        CompressionCodec::webP,   CompressionCodec::jpegli,    CompressionCodec::jpegTurbo,
        CompressionCodec::jpeg};
    return all;
}

// These strings identify a codec: codecFromRawValue must find them unchanged, and they open the
// settings signature. They must stay distinct, since the search stops at the first match. Wording
// meant only for display belongs in displayName.
QString rawValue(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL: return QStringLiteral("JPEG XL");
    case CompressionCodec::trovex: return QStringLiteral("JPEG XL (trovex)");
    case CompressionCodec::avif: return QStringLiteral("AVIF");
    case CompressionCodec::avifLibheif: return QStringLiteral("AVIF (libheif)");
    case CompressionCodec::heifLibheif: return QStringLiteral("HEIF (libheif)");
    case CompressionCodec::heif: return QStringLiteral("HEIF");
    case CompressionCodec::webP: return QStringLiteral("WebP");
    case CompressionCodec::jpegli: return QStringLiteral("JPEGli");
    case CompressionCodec::jpegTurbo: return QStringLiteral("JPEG (libjpeg-turbo)");
    case CompressionCodec::jpeg: return QStringLiteral("JPEG");
    }
    return {};
}

// The comparison is exact, including case and spaces: "AVIF (libheif)" is found, while "avif"
// gives nullopt, and so does a displayName such as "AVIF (avifenc)".
std::optional<CompressionCodec> codecFromRawValue(const QString& raw) {
    for (CompressionCodec c : allCodecs()) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

QString displayName(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL: return QStringLiteral("JPEG XL (cjxl)");
    case CompressionCodec::avif: return QStringLiteral("AVIF (avifenc)");
    case CompressionCodec::heif: return QStringLiteral("HEIF (System)");
    case CompressionCodec::jpeg: return QStringLiteral("JPEG (System)");
    // Only the four codecs above show a text that differs from their raw value; the others reuse
    // it, so a change to their raw value also changes what is displayed.
    default: return rawValue(codec);
    }
}

// Extensions come without a dot. outputContentType looks the JPEG XL, AVIF and HEIF ones up in the
// extension table, so a new spelling here needs an entry there as well.
QString encodedFileExtension(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL:
    case CompressionCodec::trovex: return QStringLiteral("jxl");
    case CompressionCodec::avif:
    case CompressionCodec::avifLibheif: return QStringLiteral("avif");
    case CompressionCodec::heifLibheif:
    case CompressionCodec::heif: return QStringLiteral("heic");
    case CompressionCodec::webP: return QStringLiteral("webp");
    case CompressionCodec::jpegli:
    case CompressionCodec::jpegTurbo:
    case CompressionCodec::jpeg: return QStringLiteral("jpg");
    }
    return {};
}

bool dropsAlpha(CompressionCodec codec) {
    return codec == CompressionCodec::jpegli || codec == CompressionCodec::jpegTurbo || codec == CompressionCodec::jpeg;
}

// Tells which codecs are steered by distance instead of quality. It does not decide the lossless
// label: modeLabel reads the distance for jpegXL and trovex, but calls jpegli lossy even at
// distance 0.
bool usesDistance(CompressionCodec codec) {
    return codec == CompressionCodec::jpegXL || codec == CompressionCodec::trovex ||
           codec == CompressionCodec::jpegli;
}

ContentType outputContentType(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::webP: return ContentTypes::webP();
    case CompressionCodec::jpegli:
    case CompressionCodec::jpegTurbo:
    case CompressionCodec::jpeg: return ContentTypes::jpeg();
    // Goes through the extension, for example avif to "avif" to "public.avif". The fallback to
    // plain data applies only if the extension is absent from the table.
    default: return contentTypeForExtension(encodedFileExtension(codec)).value_or(ContentTypes::data());
    }
}

// Lower-case extensions without dots, so a caller has to lower-case a file's suffix before
// comparing. The list can be wider than acceptedInputTypes for the same codec: jpegXL lists "ppm"
// and "exr" here, but only PNG, GIF and JPEG there. heif and jpeg return an empty list.
QStringList acceptedInputExtensions(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL:
        return {"jxl", "ppm", "pnm", "pfm", "pam", "pgx", "png", "apng", "gif", "jpg", "jpeg", "exr"};
    case CompressionCodec::trovex: return {"png"};
    case CompressionCodec::avif: return {"jpg", "jpeg", "png", "y4m"};
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif: return {"jpg", "jpeg", "png", "tif", "tiff", "y4m"};
    case CompressionCodec::webP: return {"webp", "jpg", "jpeg", "png", "pnm", "pgm", "ppm", "pam", "tif", "tiff"};
    case CompressionCodec::jpegli: return {"ppm", "pnm", "pfm", "pam", "pgx", "png", "apng"};
    case CompressionCodec::jpegTurbo: return {"png", "ppm", "pgm", "bmp", "gif", "tga", "targa"};
    case CompressionCodec::heif:
    case CompressionCodec::jpeg: return {};
    }
    return {};
}

// Counterpart of acceptedInputExtensions in terms of content types. The two lists are kept by
// hand, so a format added to one must be considered for the other.
QList<ContentType> acceptedInputTypes(CompressionCodec codec) {
    using namespace ContentTypes;
    switch (codec) {
    case CompressionCodec::jpegXL: return {png(), gif(), jpeg()};
    case CompressionCodec::trovex: return {png()};
    case CompressionCodec::avif: return {jpeg(), png()};
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif: return {jpeg(), png(), tiff()};
    case CompressionCodec::webP: return {webP(), jpeg(), png(), tiff()};
    case CompressionCodec::jpegli: return {png()};
    case CompressionCodec::jpegTurbo: return {png(), gif(), bmp()};
    case CompressionCodec::heif:
    case CompressionCodec::jpeg: return {};
    }
    return {};
}

// ---------------------------------------------------------------- settings enumerations

QString rawValue(RateControlMode v) { return v == RateControlMode::manual ? "manual" : "targetScore"; }

QString rawValue(ChromaSubsampling v) {
    switch (v) {
    case ChromaSubsampling::automatic: return "Auto";
    case ChromaSubsampling::fourFourFour: return "444";
    case ChromaSubsampling::fourFourZero: return "440";
    case ChromaSubsampling::fourTwoTwo: return "422";
    case ChromaSubsampling::fourTwoZero: return "420";
    }
    return {};
}

// Has no "440", unlike ChromaSubsampling, so that text parses for one enumeration and gives
// nullopt for the other.
QString rawValue(AVIFChromaSubsampling v) {
    switch (v) {
    case AVIFChromaSubsampling::automatic: return "Auto";
    case AVIFChromaSubsampling::fourFourFour: return "444";
    case AVIFChromaSubsampling::fourTwoTwo: return "422";
    case AVIFChromaSubsampling::fourTwoZero: return "420";
    }
    return {};
}

// The enumerator's number is the index into the names, so AVIFDepth and HEIFDepth must both keep
// four values in this order. Number 2, for example, reads "10". There is no range check: the index
// has to lie between 0 and 3.
static QString depthRaw(int index) {
    static const char* names[] = {"-", "8", "10", "12"};
    return QString::fromLatin1(names[index]);
}
QString rawValue(AVIFDepth v) { return depthRaw(static_cast<int>(v)); }
QString rawValue(HEIFDepth v) { return depthRaw(static_cast<int>(v)); }
QString rawValue(JPEGXLGroupOrder v) { return v == JPEGXLGroupOrder::scanline ? "Scanline" : "Center"; }

QString rawValue(JPEGXLGaborish v) {
    switch (v) {
    case JPEGXLGaborish::automatic: return "Auto";
    case JPEGXLGaborish::off: return "Off";
    case JPEGXLGaborish::on: return "On";
    }
    return {};
}

QString rawValue(JPEGXLEdgePreservingFilter v) {
    switch (v) {
    case JPEGXLEdgePreservingFilter::automatic: return "Auto";
    case JPEGXLEdgePreservingFilter::off: return "Off";
    case JPEGXLEdgePreservingFilter::one: return "1";
    case JPEGXLEdgePreservingFilter::two: return "2";
    case JPEGXLEdgePreservingFilter::three: return "3";
    }
    return {};
}

QString rawValue(JPEGXLResampling v) {
    switch (v) {
    case JPEGXLResampling::automatic: return "Auto";
    // The sign is U+00D7, not the letter x, so fromRawValue does not recognise "1x" typed in
    // ASCII.
    case JPEGXLResampling::off: return QStringLiteral("1\u00D7");
    case JPEGXLResampling::two: return QStringLiteral("2\u00D7");
    case JPEGXLResampling::four: return QStringLiteral("4\u00D7");
    case JPEGXLResampling::eight: return QStringLiteral("8\u00D7");
    }
    return {};
}

// Builds the list by casting 0 to N - 1, which requires enumerators numbered from 0 without gaps.
// With N = 5 the values are 0, 1, 2, 3 and 4. Each instantiation has its own static vector, so the
// returned reference stays valid for the rest of the program's run.
template <class E, int N> static const std::vector<E>& casesUpTo() {
    static const std::vector<E> cases = [] {
        std::vector<E> v;
        for (int i = 0; i < N; ++i) v.push_back(static_cast<E>(i));
        return v;
    }();
    return cases;
}

// The counts below must follow the enumerations. With too small a number the last enumerators
// vanish from the list and can no longer be parsed; with too large a number the list gains values
// that have no name.
template <> const std::vector<ChromaSubsampling>& allCases() { return casesUpTo<ChromaSubsampling, 5>(); }
template <> const std::vector<AVIFChromaSubsampling>& allCases() { return casesUpTo<AVIFChromaSubsampling, 4>(); }
template <> const std::vector<AVIFDepth>& allCases() { return casesUpTo<AVIFDepth, 4>(); }
template <> const std::vector<HEIFDepth>& allCases() { return casesUpTo<HEIFDepth, 4>(); }
template <> const std::vector<JPEGXLGroupOrder>& allCases() { return casesUpTo<JPEGXLGroupOrder, 2>(); }
template <> const std::vector<JPEGXLGaborish>& allCases() { return casesUpTo<JPEGXLGaborish, 3>(); }
template <> const std::vector<JPEGXLEdgePreservingFilter>& allCases() {
    return casesUpTo<JPEGXLEdgePreservingFilter, 5>();
}
template <> const std::vector<JPEGXLResampling>& allCases() { return casesUpTo<JPEGXLResampling, 5>(); }
template <> const std::vector<RateControlMode>& allCases() { return casesUpTo<RateControlMode, 2>(); }

// Linear search with an exact, case-sensitive comparison. Unknown text gives nullopt, leaving the
// choice of a default to the caller.
template <class E> std::optional<E> fromRawValue(const QString& raw) {
    for (E e : allCases<E>()) {
        if (rawValue(e) == raw) return e;
    }
    return std::nullopt;
}
// The template body lives in this source file, so other source files can link only against the
// instantiations listed here. A new settings enumeration needs a rawValue overload, an allCases
// specialization and a line in this list.
template std::optional<RateControlMode> fromRawValue(const QString&);
template std::optional<ChromaSubsampling> fromRawValue(const QString&);
template std::optional<AVIFChromaSubsampling> fromRawValue(const QString&);
template std::optional<AVIFDepth> fromRawValue(const QString&);
template std::optional<HEIFDepth> fromRawValue(const QString&);
template std::optional<JPEGXLGroupOrder> fromRawValue(const QString&);
template std::optional<JPEGXLGaborish> fromRawValue(const QString&);
template std::optional<JPEGXLEdgePreservingFilter> fromRawValue(const QString&);
template std::optional<JPEGXLResampling> fromRawValue(const QString&);

// Derived from allCases, so a new subsampling appears here by itself, in enumerator order. Only
// the automatic choice is filtered out.
const std::vector<ChromaSubsampling>& explicitChromaSubsamplings() {
    static const std::vector<ChromaSubsampling> list = [] {
        std::vector<ChromaSubsampling> v;
        for (ChromaSubsampling c : allCases<ChromaSubsampling>()) {
            if (c != ChromaSubsampling::automatic) v.push_back(c);
        }
        return v;
    }();
    return list;
}

// Fields other than these three keep the defaults of CodecPanel. The numbers are stored as given,
// without a check against the codec's range.
CodecPanel makePanel(CompressionCodec codec, int quality, int effort) {
    CodecPanel p;
    p.codec = codec;
    p.quality = quality;
    p.effort = effort;
    return p;
}

// ---------------------------------------------------------------- errors

CompressionError::CompressionError(Kind kind, QString tool, QString output, QString path)
    : kind_(kind), tool_(std::move(tool)), output_(std::move(output)), path_(std::move(path)) {
    // Must run after the members are initialised, because errorDescription reads them. The text is
    // kept as a member so that it lives as long as the error object.
    what_ = errorDescription().toStdString();
}

// Each factory fills just the field or fields that errorDescription uses for its kind and leaves
// the others empty.
CompressionError CompressionError::missingTool(const QString& name) { return {Kind::missingTool, name, {}, {}}; }
CompressionError CompressionError::processFailed(const QString& tool, const QString& output) {
    return {Kind::processFailed, tool, output, {}};
}
CompressionError CompressionError::missingOutput(const QString& path) { return {Kind::missingOutput, {}, {}, path}; }
CompressionError CompressionError::unreadableImage(const QString& path) {
    return {Kind::unreadableImage, {}, {}, path};
}

// Trailing slashes are removed first, so "/tmp/out/" gives "out" and not an empty name. A path
// without a slash is returned whole; "/" alone gives an empty string.
static QString lastPathComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    const qsizetype slash = p.lastIndexOf('/');
    return slash < 0 ? p : p.mid(slash + 1);
}

QString CompressionError::errorDescription() const {
    switch (kind_) {
    case Kind::missingTool:
        return "Missing command-line tool: " + tool_ + ". Install it (see Required Tools) or add it to PATH.";
    // The whole output stays in output() and in the console; the message
    // carries the line that says what went wrong.
    case Kind::processFailed: return tool_ + " failed. " + firstErrorLine(output_);
    case Kind::missingOutput: return "Expected output was not created: " + lastPathComponent(path_) + ".";
    case Kind::unreadableImage: return "Could not read decoded image: " + lastPathComponent(path_) + ".";
    }
    return {};
}

// ---------------------------------------------------------------- formatters

QString formatC(const char* format, double value) {
    // The format must contain exactly one conversion, and it must take a double. Text beyond 127
    // characters is cut off by snprintf.
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromLatin1(buffer);
}

static QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Joins the settings as "name=value" items, so two panels can be compared by one string. Settings
// of all codecs are included whichever one is chosen: a new AVIF depth changes the signature of a
// WebP panel too. A setting missing here can change without the signature noticing.
QString panelSettingsSignature(const CodecPanel& p) {
    QStringList items = {
        rawValue(p.codec),
        "effort=" + QString::number(p.effort),
        "jpegliChroma=" + rawValue(p.chromaSubsampling),
        "progressive=" + QString::number(p.progressiveLevel),
        "avifDepth=" + rawValue(p.avifDepth),
        "avifChroma=" + rawValue(p.avifChromaSubsampling),
        "avifProgressive=" + boolText(p.isAVIFProgressive),
        "heifDepth=" + rawValue(p.heifBitDepth),
        "jpegTurboProgressive=" + boolText(p.isJPEGTurboProgressive),
        "jpegTurboOptimize=" + boolText(p.isJPEGTurboOptimized),
        "jxlProgressive=" + boolText(p.isJPEGXLProgressive),
        "jxlGroupOrder=" + rawValue(p.jpegXLGroupOrder),
        "jxlGaborish=" + rawValue(p.jpegXLGaborish),
        "jxlEPF=" + rawValue(p.jpegXLEdgePreservingFilter),
        "jxlResampling=" + rawValue(p.jpegXLResampling),
    };
    // Only the values that matter in the current mode are added, so moving the quality in target
    // mode leaves the signature unchanged. Numbers are compared as printed: targets 90.01 and
    // 90.04 both read "90.0", and distances 1.001 and 1.004 both read "1".
    if (p.rateControlMode == RateControlMode::targetScore) {
        items << "mode=target" << "target=" + formatC("%.1f", p.targetScore);
    } else {
        items << "mode=manual" << "quality=" + QString::number(p.quality)
              << "distance=" + formatDistance(p.distance) << "webpLossless=" + boolText(p.isWebPLossless)
              << "webpZ=" + QString::number(p.webPLosslessLevel) << "avifLossless=" + boolText(p.isAVIFLossless)
              << "heifLossless=" + boolText(p.isHEIFLossless)
              << "jxlLosslessJPEG=" + boolText(p.isJPEGLosslessTranscode);
    }
    return items.join('|');
}

QString modeLabel(const CodecPanel& p) {
    static const QString lossy = QStringLiteral("lossy");
    static const QString lossless = QStringLiteral("lossless");
    // Target mode comes before the codec check, so lossless flags left set from manual mode have
    // no effect on the label.
    if (p.rateControlMode == RateControlMode::targetScore) return lossy;
    switch (p.codec) {
    case CompressionCodec::avif: return p.isAVIFLossless ? lossless : lossy;
    case CompressionCodec::webP: return p.isWebPLossless ? lossless : lossy;
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif: return p.isHEIFLossless ? lossless : lossy;
    // The small tolerance treats a distance of practically zero as lossless: 0 passes, while 0.01
    // is already lossy.
    case CompressionCodec::trovex: return p.distance <= 0.0001 ? lossless : lossy;
    case CompressionCodec::jpegXL:
        // The transcode flag takes precedence over the distance, so a panel at distance 1 with the
        // flag set still reads as a lossless transcode.
        if (p.isJPEGLosslessTranscode) return QStringLiteral("lossless JPEG transcode");
        return p.distance <= 0.0001 ? lossless : lossy;
    default: return lossy;
    }
}

// Labels an encode that was run with concrete settings. Manual mode is forced on a copy, since
// modeLabel would otherwise answer "lossy" for any target-score panel; the transcode flag is
// replaced by the caller's value, which matters for jpegXL only. The panel itself is not changed.
QString encodeLabel(const CodecPanel& panel, bool jpegTranscoded) {
    CodecPanel asRun = panel;
    asRun.rateControlMode = RateControlMode::manual;
    asRun.isJPEGLosslessTranscode = jpegTranscoded;
    return modeLabel(asRun);
}

QString resultCompressionLabel(const CodecPanel& panel) {
    // The label stored with the result wins, because the panel's settings may have been changed
    // since the encode.
    if (panel.result && !panel.result->compressionLabel.isEmpty()) return panel.result->compressionLabel;
    return modeLabel(panel);
}

QString formatMegapixelsPerSecond(double v) {
    // Written as !(v > 0) so that NaN is caught together with zero and negative values; infinity
    // is caught by the second test. The logarithm below therefore gets a positive, finite number.
    if (!(v > 0) || !std::isfinite(v)) return QStringLiteral("0 MP/s");
    if (v >= 1.0) return formatC("%.1f MP/s", v);
    if (v >= 0.1) return formatC("%.2f MP/s", v);
    // One significant digit at least, however slow.
    const int decimals = std::min(9, int(std::floor(-std::log10(v))) + 1);
    // Builds the format at run time, with "%%" leaving a single percent sign. For v = 0.0034,
    // -log10(v) is about 2.47, so decimals is 2 + 1 = 3, the format becomes "%.3f MP/s" and the
    // result is "0.003 MP/s". The limit of 9 keeps the text short.
    char format[32];
    std::snprintf(format, sizeof format, "%%.%df MP/s", decimals);
    return formatC(format, v);
}

std::optional<QString> foundValueLabel(const CompressionResult& r) {
    // A found quality takes precedence over a found distance; with neither there is no label.
    if (r.foundQuality) return "Quality " + QString::number(*r.foundQuality);
    if (r.foundDistance) return "Distance " + formatDistance(*r.foundDistance);
    return std::nullopt;
}

// Uses decimal units, 1000 bytes to the KB. 1500 gives "1.5 KB" and 2345678 gives "2.35 MB", as
// units above KB get two decimals.
QString formatByteCount(int64_t bytes) {
    if (bytes < 1000) return QString::number(bytes) + " bytes";
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // The bound keeps the index inside units; larger sizes stay in TB, so 5000000000000000 bytes
    // read "5000.00 TB".
    while (value >= 1000.0 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    return formatC(unit == 0 ? "%.1f" : "%.2f", value) + " " + units[unit];
}

// Rounds to hundredths and drops needless zeros: 2.004 gives "2", 1.5 gives "1.5" and 0.25 stays
// "0.25". panelSettingsSignature uses this text, so a change in precision also changes which
// distances count as equal there.
QString formatDistance(double distance) {
    const double rounded = std::round(distance * 100.0) / 100.0;
    if (std::isfinite(rounded) && rounded == std::floor(rounded)) return formatC("%.0f", rounded);
    QString text = formatC("%.2f", rounded);
    // Zeros are stripped only after a decimal point, which leaves text such as "inf" or "nan" as
    // it is.
    if (text.contains('.')) {
        while (text.endsWith('0')) text.chop(1);
        if (text.endsWith('.')) text.chop(1);
    }
    return text;
}

QString formatButteraugli(const std::optional<ButteraugliScore>& score) {
    if (!score) return QStringLiteral("--");
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%.2f (3-norm %.2f)", score->maxDistance, score->pNorm);
    return QString::fromLatin1(buffer);
}

// An empty path means there is nothing to remove and is not passed on. The result is const and
// still names the directory after the call, so its files must no longer be needed by then.
void removeWorkDirectory(const CompressionResult& result) {
    if (!result.workDirectory.isEmpty()) removeTreeNoFollow(result.workDirectory);
}

}  // namespace vistrix
