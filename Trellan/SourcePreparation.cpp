/*
 * Turns a source image into files an encoder can read and gathers the facts shown about it.
 * prepareSource() makes a job folder, works out the colour space, writes an upright 16-bit PNG
 * there and records transparency and content type; inputURL() then picks the original or that PNG
 * for a codec, and removeTemporaryDirectory() ends the job. Separately, readSourceMetadata() fills
 * a record that specLines() and summaryLine() turn into text. Both paths use a small PNG chunk
 * reader for details taken straight from the file. Failed reads and writes of images throw
 * CompressionError, while the display and metadata readers return empty or partial results.
 */
#include "SourcePreparation.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <cmath>
#include <mutex>

namespace vistrix {

namespace {

// The chunks of a PNG file that the engine reads itself.
struct PngFacts {
    bool isPng = false;
    // Stays 0 until an IHDR chunk has been read.
    int bitDepth = 0;
    int colorType = 0;
    // A tRNS chunk adds transparency to colour types that have no alpha channel of their own.
    bool hasTransparencyChunk = false;
    std::optional<std::pair<int, int>> cicp;  // primaries, transfer
    // Set only when the file gives its pixel density per metre; a bare aspect ratio leaves it
    // empty.
    std::optional<std::pair<double, double>> dpi;
};

// Walks the chunks from the start of the file without decoding pixels. A file that cannot be
// opened or lacks the PNG signature returns with isPng false; one that breaks off later keeps the
// facts found so far.
PngFacts readPngFacts(const QString& path) {
    PngFacts facts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return facts;
    static const char signature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    if (file.read(8) != QByteArray(signature, 8)) return facts;
    facts.isPng = true;
    // The bound ends the walk on a file made of endless tiny chunks.
    for (int guard = 0; guard < 4096; ++guard) {
        const QByteArray header = file.read(8);
        if (header.size() != 8) break;
        const quint32 length = qFromBigEndian<quint32>(header.constData());
        const QByteArray type = header.mid(4, 4);
        // The PNG standard places the chunks wanted here before the image data, so the walk can
        // stop at IDAT. A claimed length above 16 MiB also ends it, before anything of that size
        // is read.
        if (type == "IDAT" || type == "IEND" || length > (1u << 24)) break;
        const QByteArray data = file.read(length);
        if (static_cast<quint32>(data.size()) != length) break;
        // The checksum is read only to move on to the next chunk; it is not compared.
        file.read(4);  // CRC
        if (type == "IHDR" && length >= 13) {
            // Width and height take the first eight bytes of IHDR, so depth and colour type are
            // bytes 8 and 9. The casts keep values above 127 from turning negative where char is
            // signed.
            facts.bitDepth = static_cast<unsigned char>(data[8]);
            facts.colorType = static_cast<unsigned char>(data[9]);
        } else if (type == "cICP" && length >= 4) {
            facts.cicp = std::make_pair(int(static_cast<unsigned char>(data[0])), int(static_cast<unsigned char>(data[1])));
        } else if (type == "pHYs" && length >= 9 && data[8] == 1) {
            // Converts pixels per metre to pixels per inch: 2835 times 0.0254 is 72.009, which
            // rounds to 72. The condition above accepts only unit 1, the metre.
            const double x = qFromBigEndian<quint32>(data.constData()) * 0.0254;
            const double y = qFromBigEndian<quint32>(data.constData() + 4) * 0.0254;
            facts.dpi = std::make_pair(std::round(x), std::round(y));
        } else if (type == "tRNS") {
            facts.hasTransparencyChunk = true;
        }
    }
    return facts;
}

// Samples a curve at 1024 evenly spaced points for QColorSpace, which takes 16-bit tables.
// Dividing by n - 1 puts the last sample at exactly 1.0.
QList<uint16_t> transferTable(double (*eotf)(double)) {
    QList<uint16_t> table;
    const int n = 1024;
    for (int i = 0; i < n; ++i) {
        // The clamp keeps a result that strays just past 1 through rounding from wrapping in the
        // 16-bit cast.
        const double v = std::clamp(eotf(double(i) / (n - 1)), 0.0, 1.0);
        table << static_cast<uint16_t>(std::lround(v * 65535.0));
    }
    return table;
}

// The PQ curve from signal to light, scaled so that 1.0 is the peak: a signal of 1 gives 1.
double pqEotf(double e) {
    const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double p = std::pow(e, 1.0 / m2);
    // For a signal of 0, p - c1 is negative, and a fractional power of a negative number is NaN;
    // the max turns it into 0.
    return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// The HLG curve from signal to scene light, a square below one half and an exponential above. The
// branches meet at 0.5, where both give 1/12.
double hlgInverseOetf(double e) {
    const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a);
    return e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
}

// Format_Indexed8 is not listed, so a palette image counts as colour even if its entries are all
// gray.
bool isGrayFormat(QImage::Format f) {
    return f == QImage::Format_Grayscale8 || f == QImage::Format_Grayscale16 || f == QImage::Format_Mono ||
           f == QImage::Format_MonoLSB || f == QImage::Format_Alpha8;
}

std::optional<QString> typeDescription(const QString& identifier) {
    static const QHash<QString, QString> names = {
        {"public.png", "PNG image"},  {"public.jpeg", "JPEG image"},       {"com.compuserve.gif", "GIF image"},
        {"public.tiff", "TIFF image"}, {"com.microsoft.bmp", "Windows BMP image"},
        {"org.webmproject.webp", "WebP image"}, {"public.heic", "HEIF image"}, {"public.avif", "AVIF image"},
        {"public.jxl", "JPEG XL image"}, {"public.pbm", "Portable bitmap image"}};
    const auto it = names.find(identifier);
    // An unknown identifier gives no description, and specLines() then leaves out the format line.
    if (it == names.end()) return std::nullopt;
    return it.value();
}

// Maps Qt's format names to the type identifiers used here. An unlisted or empty name gives
// nullopt, on which detectContentType() falls back to the file extension.
std::optional<QString> identifierForReaderFormat(const QByteArray& format) {
    const QByteArray f = format.toLower();
    if (f == "png") return QStringLiteral("public.png");
    if (f == "jpeg" || f == "jpg") return QStringLiteral("public.jpeg");
    if (f == "gif") return QStringLiteral("com.compuserve.gif");
    if (f == "bmp") return QStringLiteral("com.microsoft.bmp");
    if (f == "tif" || f == "tiff") return QStringLiteral("public.tiff");
    if (f == "webp") return QStringLiteral("org.webmproject.webp");
    if (f == "heic" || f == "heif") return QStringLiteral("public.heic");
    if (f == "ppm" || f == "pgm" || f == "pbm") return QStringLiteral("public.pbm");
    return std::nullopt;
}

}  // namespace

namespace {

struct Chromaticities {
    QPointF white, red, green, blue;
};

// The codes are those of ITU-T H.273, which cICP uses: 1 is BT.709, 9 is BT.2020 and 12 is P3 with
// a D65 white point. Other codes give nullopt.
std::optional<Chromaticities> primariesFromCode(int code) {
    const QPointF d65(0.3127, 0.3290);
    switch (code) {
    case 1: return Chromaticities{d65, {0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}};
    case 9: return Chromaticities{d65, {0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
    case 12: return Chromaticities{d65, {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
    default: return std::nullopt;
    }
}

QColorSpace withTable(const Chromaticities& c, const QList<uint16_t>& table, const QString& description) {
    QColorSpace cs(c.white, c.red, c.green, c.blue, table);
    // readSourceMetadata() shows this text as the profile name when it is handed such a space.
    cs.setDescription(description);
    return cs;
}

}  // namespace

ImageColorSpace bt2100PQColorSpace() {
    // Static, so the 1024-entry table is computed once. Code 9 is in the switch above, which makes
    // the dereference valid.
    static const QColorSpace space = withTable(*primariesFromCode(9), transferTable(pqEotf),
                                               QStringLiteral("ITU-R BT.2100 PQ"));
    return {space, HdrTransfer::pq};
}

// Both codes must be known; otherwise the result is nullopt and fileColorSpace() goes on to its
// next choice. The HdrTransfer tag records PQ or HLG beside the QColorSpace, where the curve is
// just a table.
std::optional<ImageColorSpace> colorSpaceFromCicp(int primaries, int transfer) {
    const std::optional<Chromaticities> c = primariesFromCode(primaries);
    if (!c) return std::nullopt;
    switch (transfer) {
    case 16:
        // The usual PQ pairing shares the cached space instead of building the table again.
        if (primaries == 9) return bt2100PQColorSpace();
        return ImageColorSpace{withTable(*c, transferTable(pqEotf), QStringLiteral("PQ")), HdrTransfer::pq};
    case 18:
        return ImageColorSpace{withTable(*c, transferTable(hlgInverseOetf), QStringLiteral("HLG")), HdrTransfer::hlg};
    case 13:
        return ImageColorSpace{QColorSpace(c->white, c->red, c->green, c->blue, QColorSpace::TransferFunction::SRgb),
                               HdrTransfer::none};
    case 8:
        return ImageColorSpace{
            QColorSpace(c->white, c->red, c->green, c->blue, QColorSpace::TransferFunction::Linear), HdrTransfer::none};
    // These four codes share one camera curve, approximated here by a pure power of 1 / 0.45,
    // about 2.22.
    case 1:
    case 6:
    case 14:
    case 15:
        return ImageColorSpace{
            QColorSpace(c->white, c->red, c->green, c->blue, QColorSpace::TransferFunction::Gamma, 1.0f / 0.45f),
            HdrTransfer::none};
    default: return std::nullopt;
    }
}

// The cICP chunk wins over the colour space the decoder attached, and sRGB is the last resort. The
// image must have been decoded from this same file, since the chunk is read from disk again. Only
// the cICP route can report an HDR transfer.
ImageColorSpace fileColorSpace(const QString& file, const QImage& image) {
    const PngFacts png = readPngFacts(file);
    if (png.cicp) {
        if (auto cs = colorSpaceFromCicp(png.cicp->first, png.cicp->second)) return *cs;
    }
    if (image.colorSpace().isValid()) return {image.colorSpace(), HdrTransfer::none};
    return {QColorSpace(QColorSpace::SRgb), HdrTransfer::none};
}

// Colour images stay in their own space; gray ones, and those without a valid space, move to
// linear sRGB.
ImageColorSpace workingColorSpace(const QImage& image, const ImageColorSpace& imageSpace) {
    if (!isGrayFormat(image.format()) && imageSpace.space.isValid()) return imageSpace;
    return {QColorSpace(QColorSpace::SRgbLinear), HdrTransfer::none};
}

void allowLargeImageReads() {
    // 8000 x 8000 x 4 samples x 2 bytes is 512 MB; the margin covers the
    // decoders' intermediate buffers. The limit is only ever raised here.
    constexpr int limitMegabytes = 1024;
    static std::mutex mutex;
    // The limit is shared by the whole process, and comparing then setting takes two steps, so the
    // lock keeps concurrent callers here from interleaving.
    const std::lock_guard lock(mutex);
    if (QImageReader::allocationLimit() < limitMegabytes) QImageReader::setAllocationLimit(limitMegabytes);
}

// A colour space passed in overrides what the file says; without one, fileColorSpace() decides.
// Returns nullopt if the image cannot be decoded.
std::optional<DisplayImage> loadDisplayImage(const QString& file, const std::optional<ImageColorSpace>& colorSpace,
                                             std::optional<double> contentHeadroom) {
    allowLargeImageReads();
    QImageReader reader(file);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    DisplayImage display;
    if (colorSpace) {
        // This relabels the image without converting its pixels. An invalid space leaves the
        // image's own label in place but is still recorded below.
        if (colorSpace->space.isValid()) image.setColorSpace(colorSpace->space);
        display.colorSpace = colorSpace;
    } else {
        display.colorSpace = fileColorSpace(file, image);
    }
    display.image = image;
    // Taken after the automatic transform, so a photo stored on its side has width and height
    // swapped compared with readSourceMetadata().
    display.displaySize = QSizeF(image.width(), image.height());
    display.contentHeadroom = contentHeadroom;
    return display;
}

namespace {

// writePreparedPNG; `transparent` tells whether the picture has a pixel that
// is not fully opaque.
QString writePreparedPNG(const QString& source, const QString& folder, bool* transparent) {
    const QString output = folder + "/source.png";
    allowLargeImageReads();
    QImageReader reader(source);
    // Applies the stored orientation to the pixels, so later steps can read the PNG without
    // knowing about it.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) throw CompressionError::unreadableImage(source);
    const ImageColorSpace sourceSpace = fileColorSpace(source, image);
    const ImageColorSpace working = workingColorSpace(image, sourceSpace);

    // Sixteen bits per channel and unmultiplied alpha keep precision through the colour
    // conversion; gray images become RGBA here too.
    QImage rendered = image.convertToFormat(QImage::Format_RGBA64);
    if (rendered.isNull()) throw CompressionError::unreadableImage(source);
    if (working.space != sourceSpace.space && sourceSpace.space.isValid() && working.space.isValid()) {
        // convertToColorSpace() converts from the image's current label, so the source space has
        // to be set first. A mid-gray sRGB sample of 0.5 becomes about 0.21 in linear sRGB.
        rendered.setColorSpace(sourceSpace.space);
        rendered.convertToColorSpace(working.space);
    } else {
        rendered.setColorSpace(working.space);
    }
    // The rendered copy has an alpha channel whatever the source had, so the decoded image is
    // asked first; this spares opaque formats the pixel scan.
    if (transparent) *transparent = image.hasAlphaChannel() && imageHasTransparency(rendered);
    QImageWriter writer(output, "png");
    if (!writer.write(rendered)) {
        // Removes what a failed write may have left, so no partial PNG stays in the folder.
        QFile::remove(output);
        throw CompressionError::unreadableImage(source);
    }
    return output;
}

}  // namespace

// For callers that do not need the transparency answer; the null pointer also skips the pixel
// scan.
QString writePreparedPNG(const QString& source, const QString& folder) {
    return writePreparedPNG(source, folder, nullptr);
}

// An alpha channel alone is not enough: the scan looks for a pixel below full opacity and stops at
// the first one.
bool imageHasTransparency(const QImage& image) {
    if (!image.hasAlphaChannel()) return false;
    // The rows below are read as QRgba64, so any other layout is converted first.
    const QImage rgba = image.format() == QImage::Format_RGBA64 ? image : image.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < rgba.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgba64*>(rgba.constScanLine(y));
        for (int x = 0; x < rgba.width(); ++x)
            if (row[x].alpha() != 65535) return true;
    }
    return false;
}

QString writeFlattenedSource(const QString& prepared, const QString& folder) {
    const QString output = folder + "/source-flattened.png";
    allowLargeImageReads();
    // No automatic transform is asked for, because writePreparedPNG() has already turned the
    // pixels upright.
    QImageReader reader(prepared);
    const QImage image = reader.read();
    if (image.isNull()) throw CompressionError::unreadableImage(prepared);
    QImage flat = image.convertToFormat(QImage::Format_RGBA64);
    if (flat.isNull()) throw CompressionError::unreadableImage(prepared);
    // Over black: each sample times its alpha (rounded), then opaque.
    for (int y = 0; y < flat.height(); ++y) {
        auto* row = reinterpret_cast<QRgba64*>(flat.scanLine(y));
        for (int x = 0; x < flat.width(); ++x) {
            const quint32 a = row[x].alpha();
            // Adding 32767 before the division rounds to nearest: 40000 at alpha 32768 gives
            // 20000. The largest sum, 65535 * 65535 + 32767, still fits in 32 unsigned bits.
            auto over = [a](quint16 v) { return quint16((quint32(v) * a + 32767) / 65535); };
            row[x] = QRgba64::fromRgba64(over(row[x].red()), over(row[x].green()), over(row[x].blue()), 65535);
        }
    }
    // RGBX64 has no alpha channel, so the image handed to the writer is opaque by its format and
    // not just by its values.
    flat = flat.convertToFormat(QImage::Format_RGBX64);
    flat.setColorSpace(image.colorSpace());
    QImageWriter writer(output, "png");
    if (flat.isNull() || !writer.write(flat)) {
        QFile::remove(output);
        throw CompressionError::unreadableImage(prepared);
    }
    return output;
}

// On success the caller owns the job folder and must pass the result to removeTemporaryDirectory()
// when done. The source is decoded twice, once for the display facts and once for the PNG.
PreparedCompressionSource prepareSource(const QString& source, const TemporaryDirectoryManager& manager) {
    const QString folder = manager.makeJobDirectory();
    PreparedCompressionSource prepared;
    prepared.sourceURL = source;
    prepared.temporaryDirectory = folder;
    // A failed decode is not an error at this point; writePreparedPNG() below decodes again and
    // throws if the image is unreadable.
    if (auto display = loadDisplayImage(source, std::nullopt, std::nullopt)) {
        prepared.displayMetadata.colorSpace = display->colorSpace;
        prepared.displayMetadata.contentHeadroom = display->contentHeadroom;
    }
    // If this step throws, the caller gets no object to clean up with, so the folder is removed
    // here and the same exception passed on.
    try {
        prepared.preparedURL = writePreparedPNG(source, folder, &prepared.hasTransparency);
    } catch (...) {
        removeTreeNoFollow(folder);
        throw;
    }
    prepared.sourceContentType = detectContentType(source);
    return prepared;
}

// Gives 0 for a file that is not a PNG, and also for a PNG whose header chunk could not be read.
int pngBitDepth(const QString& file) {
    const PngFacts facts = readPngFacts(file);
    return facts.isPng ? facts.bitDepth : 0;
}

void writeEightBitPNG(const QString& source, const QString& output) {
    allowLargeImageReads();
    QImageReader reader(source);
    const QImage image = reader.read();
    if (image.isNull()) throw CompressionError::unreadableImage(source);
    const bool alpha = image.hasAlphaChannel();
    // Gray without alpha stays a single channel; anything with alpha becomes RGBA8888, gray
    // included.
    QImage eight = isGrayFormat(image.format())
                       ? image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_Grayscale8)
                       : image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    eight.setColorSpace(image.colorSpace());
    QImageWriter writer(output, "png");
    if (eight.isNull() || !writer.write(eight)) {
        QFile::remove(output);
        throw CompressionError::unreadableImage(source);
    }
}

void removeTemporaryDirectory(const PreparedCompressionSource& source) {
    // A default-constructed source has no folder, and the check makes calling this on it harmless.
    if (!source.temporaryDirectory.isEmpty()) removeTreeNoFollow(source.temporaryDirectory);
}

std::optional<ContentType> detectContentType(const QString& file) {
    allowLargeImageReads();
    // Content comes before name: PNG data in a file called photo.jpg is reported as public.png.
    // The extension counts only when Qt does not recognise the data or its format is not in the
    // mapping.
    if (auto id = identifierForReaderFormat(QImageReader::imageFormat(file))) return ContentType{*id};
    return contentTypeForExtension(QFileInfo(file).suffix());
}

// Chooses the file for the encoder; the result may be the original itself rather than a copy in
// the job folder. The order matters: the first two checks force the prepared PNG even where the
// codec would accept the source.
QString inputURL(const PreparedCompressionSource& source, CompressionCodec codec) {
    const auto& cs = source.displayMetadata.colorSpace;
    if (cs && cs->usesBt2100Transfer()) return source.preparedURL;
    if (codec == CompressionCodec::heif || codec == CompressionCodec::jpeg) return source.preparedURL;
    // A matching extension is enough here; the detected type is consulted only if this test fails.
    if (acceptedInputExtensions(codec).contains(QFileInfo(source.sourceURL).suffix().toLower())) {
        return source.sourceURL;
    }
    if (!source.sourceContentType) return source.preparedURL;
    for (const ContentType& type : acceptedInputTypes(codec)) {
        if (source.sourceContentType->conformsTo(type)) return source.sourceURL;
    }
    return source.preparedURL;
}

// Either sign is enough: the extension is still tried when the identifier is missing or names
// another type.
bool isJPEGSource(const std::optional<QString>& typeIdentifier, const QString& file) {
    if (typeIdentifier && ContentType{*typeIdentifier}.conformsTo(ContentTypes::jpeg())) return true;
    const auto byExtension = contentTypeForExtension(QFileInfo(file).suffix());
    return byExtension && byExtension->conformsTo(ContentTypes::jpeg());
}

// Accepts only values stored as numbers. Text such as "5" and booleans give nullopt, although
// QVariant could convert them.
std::optional<double> numberAsDouble(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return value.toDouble();
    default: return std::nullopt;
    }
}

// Gives the Exif orientation number, 1 to 8, for Qt's transformation. The argument is a set of
// flags, so it is cast to int to compare whole combinations.
static int orientationNumber(QImageIOHandler::Transformations t) {
    using T = QImageIOHandler::Transformation;
    switch (static_cast<int>(t)) {
    case T::TransformationNone: return 1;
    case T::TransformationMirror: return 2;
    case T::TransformationRotate180: return 3;
    case T::TransformationFlip: return 4;
    case T::TransformationFlipAndRotate90: return 5;
    case T::TransformationRotate90: return 6;
    case T::TransformationMirrorAndRotate90: return 7;
    case T::TransformationRotate270: return 8;
    default: return 1;
    }
}

// Fills in what can be learned and leaves the rest unset. The fallback size stands until the
// reader reports a valid one, and decodedSpace, when given, saves a full decode.
SourceImageMetadata readSourceMetadata(const QString& file, double fallbackWidth, double fallbackHeight,
                                       const std::optional<QColorSpace>& decodedSpace) {
    auto rounded = [](double v) {
        // Casting a value outside the range of int is undefined, so such sizes, negatives and NaN
        // become 0.
        if (!std::isfinite(v) || v < 0 || v > 2147483647.0) return 0;
        return static_cast<int>(std::round(v));
    };
    SourceImageMetadata m;
    m.pixelWidth = rounded(fallbackWidth);
    m.pixelHeight = rounded(fallbackHeight);

    allowLargeImageReads();
    QImageReader reader(file);
    // The facts describe the image as stored: a 4000 x 3000 photo with orientation 6 keeps those
    // dimensions, and the turn is reported separately.
    reader.setAutoTransform(false);
    // An unreadable file keeps the fallback size and is judged by its extension alone; the fields
    // not yet set remain so.
    if (!reader.canRead()) {
        m.isJPEG = isJPEGSource(std::nullopt, file);
        return m;
    }
    const std::optional<QString> identifier = identifierForReaderFormat(reader.format());
    const QSize size = reader.size();
    if (size.isValid()) {
        m.pixelWidth = size.width();
        m.pixelHeight = size.height();
    }
    if (identifier) m.formatDescription = typeDescription(*identifier);
    m.orientation = orientationNumber(reader.transformation());
    const QImage::Format format = reader.imageFormat();

    // A PNG is described from its own header, because the decoder's pixel format need not match
    // the file's depth or colour type.
    const PngFacts png = readPngFacts(file);
    if (png.isPng) {
        m.bitDepth = png.bitDepth;
        // Types 0 and 4 are the gray ones; palette images, type 3, are reported as RGB.
        m.colorModel = (png.colorType == 0 || png.colorType == 4) ? QStringLiteral("Gray") : QStringLiteral("RGB");
        m.hasAlpha = png.colorType == 4 || png.colorType == 6 || png.hasTransparencyChunk;
        if (png.dpi) {
            m.dpiWidth = png.dpi->first;
            m.dpiHeight = png.dpi->second;
        }
    } else if (format != QImage::Format_Invalid) {
        const QPixelFormat pf = QImage::toPixelFormat(format);
        // Bits per channel rather than per pixel, judged from the format the decoder reports.
        m.bitDepth = format == QImage::Format_Mono || format == QImage::Format_MonoLSB ? 1
                     : (format == QImage::Format_RGBA64 || format == QImage::Format_Grayscale16 ||
                        format == QImage::Format_RGBX64)
                         ? 16
                         : 8;
        m.colorModel = isGrayFormat(format) ? QStringLiteral("Gray") : QStringLiteral("RGB");
        m.hasAlpha = pf.alphaUsage() == QPixelFormat::UsesAlpha;
    }
    // Without a space from the caller, the whole image is decoded just to get at its profile.
    const QColorSpace space = decodedSpace ? *decodedSpace : reader.read().colorSpace();
    if (space.isValid() && !space.description().isEmpty()) {
        m.colorProfileName = space.description();
    } else {
        // With no named profile the colour model is shown instead; it may itself be unset.
        m.colorProfileName = m.colorModel;
    }
    m.isJPEG = isJPEGSource(identifier, file);
    m.hasHDRGainMap = false;  // the platform's reader exposes no gain maps
    return m;
}

// Needs both values. Equal ones print once, so 72 and 72 give "72", while 72 and 96 give "72 x
// 96".
std::optional<QString> dpiText(const SourceImageMetadata& m) {
    if (!m.dpiWidth || !m.dpiHeight) return std::nullopt;
    const double w = *m.dpiWidth, h = *m.dpiHeight;
    if (w != h || std::isnan(w) || std::isnan(h)) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "%.0f x %.0f", w, h);
        return QString::fromLatin1(buffer);
    }
    return formatC("%.0f", w);
}

// Depth and profile lines appear even when unknown, with "--" in place of the value; other
// optional facts lose their line.
QStringList specLines(int64_t fileSize, const SourceImageMetadata& m) {
    QStringList lines;
    lines << "File Size: " + formatByteCount(fileSize);
    lines << "Dimensions: " + QString::number(m.pixelWidth) + " x " + QString::number(m.pixelHeight) + " px";
    if (m.formatDescription) lines << "Format: " + *m.formatDescription;
    lines << (m.bitDepth ? "Bit Depth: " + QString::number(*m.bitDepth) + "-bit" : QStringLiteral("Bit Depth: --"));
    if (m.colorModel) lines << "Color Model: " + *m.colorModel;
    lines << (m.colorProfileName ? "Color Profile: " + *m.colorProfileName : QStringLiteral("Color Profile: --"));
    if (m.hasHDRGainMap) lines << QStringLiteral("HDR: Gain map (SDR base image)");
    // Three states: unknown prints nothing, which differs from a known "no".
    if (m.hasAlpha) lines << (*m.hasAlpha ? QStringLiteral("Alpha: yes") : QStringLiteral("Alpha: no"));
    if (auto dpi = dpiText(m)) lines << "DPI: " + *dpi;
    if (m.orientation) lines << "Orientation: " + QString::number(*m.orientation);
    return lines;
}

QString summaryLine(int64_t fileSize, const SourceImageMetadata& m) {
    QString depth = m.bitDepth ? QString::number(*m.bitDepth) + "-bit" : QStringLiteral("bit depth unknown");
    // Here an unknown alpha looks the same as none. A known one gives, for example, "800 x 600 px
    // |  8-bit + alpha  |  sRGB", followed by the file size.
    if (m.hasAlpha && *m.hasAlpha) depth += " + alpha";
    QString profile = m.colorProfileName ? *m.colorProfileName : QStringLiteral("profile unknown");
    if (m.hasHDRGainMap) profile += " + HDR gain map";
    return QString::number(m.pixelWidth) + " x " + QString::number(m.pixelHeight) + " px  |  " + depth + "  |  " +
           profile + "  |  " + formatByteCount(fileSize);
}

}  // namespace vistrix
