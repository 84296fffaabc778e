// Preparing the source image of a generate request, reading its facts for the
// user, and loading images for display.
#pragma once

#include "CompressionModel.h"
#include "TemporaryDirectories.h"

#include <QVariant>

namespace vistrix {

struct DisplayMetadata {
    std::optional<ImageColorSpace> colorSpace;
    std::optional<double> contentHeadroom;
};

struct PreparedCompressionSource {
    QString sourceURL;
    QString preparedURL;
    std::optional<ContentType> sourceContentType;
    DisplayMetadata displayMetadata;
    QString temporaryDirectory;
    // Some pixel of the prepared source is not fully opaque.
    bool hasTransparency = false;
};

struct SourceImageMetadata {
    int pixelWidth = 0;
    int pixelHeight = 0;
    std::optional<QString> formatDescription;
    std::optional<int> bitDepth;
    std::optional<QString> colorModel;
    std::optional<QString> colorProfileName;
    std::optional<bool> hasAlpha;
    std::optional<int> orientation;
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
    bool isJPEG = false;
    bool hasHDRGainMap = false;
};

// Makes a job folder under the manager's root, writes "source.png" into it
// and describes the result. Throws FileSystemError or
// CompressionError::unreadableImage (the folder is then removed again).
PreparedCompressionSource prepareSource(const QString& source,
                                        const TemporaryDirectoryManager& manager = TemporaryDirectoryManager::shared());
// Renders the source (oriented, in its working colour space) into a 16-bit
// PNG "source.png" in `folder`; returns its path.
QString writePreparedPNG(const QString& source, const QString& folder);
void removeTemporaryDirectory(const PreparedCompressionSource& source);
// Whether some pixel of the image is not fully opaque.
bool imageHasTransparency(const QImage& image);
// Writes the prepared PNG drawn over black, without alpha (what a codec that
// has no alpha channel gets to encode), as folder/"source-flattened.png",
// keeping its depth and colour space; returns its path. Throws
// CompressionError::unreadableImage.
QString writeFlattenedSource(const QString& prepared, const QString& folder);
// The bits per sample of a PNG file; 0 for anything else.
int pngBitDepth(const QString& file);
// Writes `source` as an 8-bit PNG keeping its colour space and alpha. Throws
// CompressionError::unreadableImage.
void writeEightBitPNG(const QString& source, const QString& output);

std::optional<ContentType> detectContentType(const QString& file);
QString inputURL(const PreparedCompressionSource& source, CompressionCodec codec);

// Raises the decoders' allocation limit (process-wide) so that a picture of
// 8000 x 8000 pixels at 16 bits per RGBA sample (512 MB) can be read. Every
// image read of the engine calls it first.
void allowLargeImageReads();

std::optional<DisplayImage> loadDisplayImage(const QString& file, const std::optional<ImageColorSpace>& colorSpace,
                                             std::optional<double> contentHeadroom);
// The colour space an image file declares: a PNG cICP chunk first, then the
// embedded profile, else sRGB (what an untagged file is taken to be).
ImageColorSpace fileColorSpace(const QString& file, const QImage& image);
ImageColorSpace workingColorSpace(const QImage& image, const ImageColorSpace& imageSpace);
// The colour space of H.273 code points, when the engine knows them.
std::optional<ImageColorSpace> colorSpaceFromCicp(int primaries, int transfer);
ImageColorSpace bt2100PQColorSpace();

// The facts of a source file from its header. The colour profile name comes
// from `decodedSpace` when the caller has decoded the picture already (the
// colour space of that decode); without it the file is decoded to learn it.
SourceImageMetadata readSourceMetadata(const QString& file, double fallbackWidth, double fallbackHeight,
                                       const std::optional<QColorSpace>& decodedSpace = std::nullopt);
QStringList specLines(int64_t fileSize, const SourceImageMetadata& metadata);
QString summaryLine(int64_t fileSize, const SourceImageMetadata& metadata);
std::optional<QString> dpiText(const SourceImageMetadata& metadata);
bool isJPEGSource(const std::optional<QString>& typeIdentifier, const QString& file);
std::optional<double> numberAsDouble(const QVariant& value);

}  // namespace vistrix
