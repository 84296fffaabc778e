/*
 * Encodes, decodes and converts image files inside the process, using Qt's readers and writers
 * and, for HEIF, libheif. encodeWithImageIO checks the codec, reads the source and branches to
 * Qt's JPEG writer or to writeHeic. Encoded files are read through readImageFile, which tries Qt
 * first and then libheif, while the sources of an encode or a PPM are read by Qt alone. The
 * functions share no state and pass results on as files. The libheif helpers report failure as a
 * null image or false, and their callers decide whether that becomes an exception.
 */
#include "SystemImageIO.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vistrix {

namespace {

// These deleters let unique_ptr free libheif's C objects, so each early return below releases
// whatever had been obtained up to that point.
struct HeifContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HeifHandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifEncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};

// Decodes the primary image to 8-bit RGBA; a null image means that some step failed. The result
// carries pixels only, no colour space.
QImage readWithLibheif(const QString& path) {
    std::unique_ptr<heif_context, HeifContextDeleter> ctx(heif_context_alloc());
    if (!ctx) return {};
    const QByteArray native = QFile::encodeName(path);
    if (heif_context_read_from_file(ctx.get(), native.constData(), nullptr).code != heif_error_Ok) return {};
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &rawHandle).code != heif_error_Ok) return {};
    std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(rawHandle);
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok) {
        return {};
    }
    std::unique_ptr<heif_image, HeifImageDeleter> image(rawImage);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || w <= 0 || h <= 0) return {};
    QImage out(w, h, QImage::Format_RGBA8888);
    // Rows are copied one at a time because libheif's stride may include padding: a row of 5
    // pixels holds 20 bytes of samples, yet the next may start 32 bytes on. The size_t cast keeps
    // the offset from overflowing int in large pictures.
    for (int y = 0; y < h; ++y) std::memcpy(out.scanLine(y), plane + static_cast<size_t>(y) * stride, size_t(w) * 4);
    return out;
}

bool writeHeic(const QImage& source, const QString& output, float quality) {
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    // Asked of the source, since the RGBA copy has an alpha channel in either case.
    const bool hasAlpha = source.hasAlphaChannel();
    std::unique_ptr<heif_context, HeifContextDeleter> ctx(heif_context_alloc());
    if (!ctx) return false;
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_encoder, HeifEncoderDeleter> encoder(rawEncoder);
    // libheif takes a whole number from 0 to 100, so 0.85 is passed as 85.
    heif_encoder_set_lossy_quality(encoder.get(), static_cast<int>(std::lround(quality * 100.0f)));
    heif_image* rawImage = nullptr;
    const heif_chroma chroma = hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (heif_image_create(rgba.width(), rgba.height(), heif_colorspace_RGB, chroma, &rawImage).code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image, HeifImageDeleter> image(rawImage);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, rgba.width(), rgba.height(), 8).code !=
        heif_error_Ok) {
        return false;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    const int channels = hasAlpha ? 4 : 3;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* src = rgba.constScanLine(y);
        uint8_t* dst = plane + static_cast<size_t>(y) * stride;
        // Pixels are 4 bytes apart in the source but 3 or 4 in the plane. Without alpha, pixel 5
        // goes from offset 20 to offset 15 and its fourth byte is dropped.
        for (int x = 0; x < rgba.width(); ++x) std::memcpy(dst + x * channels, src + x * 4, channels);
    }
    if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, nullptr).code != heif_error_Ok) {
        return false;
    }
    const QByteArray native = QFile::encodeName(output);
    return heif_context_write_to_file(ctx.get(), native.constData()).code == heif_error_Ok;
}

}  // namespace

// libheif is tried only after Qt has failed and only for these suffixes, compared in lower case:
// photo.HEIC qualifies, a HEIF file with another suffix does not. A null image is the only sign of
// failure.
QImage readImageFile(const QString& path) {
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        const QString suffix = QFileInfo(path).suffix().toLower();
        if (suffix == "heic" || suffix == "heif" || suffix == "avif") image = readWithLibheif(path);
    }
    return image;
}

// Any codec but jpeg gets the libheif label, so the error for a codec that is not served names
// libheif too.
QString systemCodecServer(CompressionCodec codec) {
    return codec == CompressionCodec::jpeg ? QStringLiteral("Qt JPEG writer") : QStringLiteral("libheif HEIF");
}

void encodeWithImageIO(const QString& source, const QString& output, CompressionCodec codec, int quality) {
    const QString tool = rawValue(codec);
    const QString cannotCreate = systemCodecServer(codec) + QStringLiteral(" could not create an encoder.");
    if (codec != CompressionCodec::heif && codec != CompressionCodec::jpeg) {
        throw CompressionError::processFailed(tool, cannotCreate);
    }
    // Qualities out of range are clamped, not refused: 130 becomes 1.0 and -5 becomes 0.0.
    const float q = std::clamp(static_cast<float>(quality) / 100.0f, 0.0f, 1.0f);
    QImageReader reader(source);
    const QImage image = reader.read();
    // An unreadable source is reported with the same message as an encoder that cannot be created.
    if (image.isNull()) throw CompressionError::processFailed(tool, cannotCreate);

    if (codec == CompressionCodec::jpeg) {
        QImageWriter writer(output, "jpeg");
        if (!writer.canWrite()) throw CompressionError::processFailed(tool, cannotCreate);
        // Rounded, because the trip through float may end just below the whole number; 85 has to
        // come back as 85.
        writer.setQuality(static_cast<int>(std::lround(q * 100.0f)));
        // JPEG has no alpha and 8 bits per sample: flatten like the platform.
        QImage flat = image.convertToFormat(QImage::Format_RGB32);
        if (!writer.write(flat)) {
            throw CompressionError::processFailed(tool, systemCodecServer(codec) + QStringLiteral(" failed to finish the encoded file."));
        }
        return;
    }
    if (!writeHeic(image, output, q)) {
        // Clears away a partly written file, so that a failed encode leaves nothing at the output
        // path.
        QFile::remove(output);
        throw CompressionError::processFailed(tool, systemCodecServer(codec) + QStringLiteral(" failed to finish the encoded file."));
    }
}

void decodeWithImageIO(const QString& encoded, const QString& decoded) {
    // Going through readImageFile lets HEIC and AVIF decode even where Qt has no reader for them.
    const QImage image = readImageFile(encoded);
    if (image.isNull()) throw CompressionError::unreadableImage(encoded);
    QImageWriter writer(decoded, "png");
    if (!writer.write(image)) throw FileSystemError("Could not write " + decoded + ": " + writer.errorString());
}

void writePPM(const QString& source, const QString& output) {
    QImageReader reader(source);
    QImage image = reader.read();
    if (image.isNull()) throw CompressionError::unreadableImage(source);
    const QColorSpace srgb(QColorSpace::SRgb);
    // An image without a valid colour space is taken as sRGB already. Others are widened to 16
    // bits per channel first, so that the conversion does not work on samples rounded to 8 bits.
    if (image.colorSpace().isValid() && image.colorSpace() != srgb) {
        image = image.convertToFormat(QImage::Format_RGBA64);
        image.convertToColorSpace(srgb);
    }
    // Premultiplied samples are the image drawn over a zero (black) buffer.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // A sample of 200 at alpha 128 is now stored as about 100, and at alpha 255 it stays 200.
    if (rgba.isNull()) throw CompressionError::unreadableImage(source);
    // A 2 x 1 picture gets the header lines P6, 2 1 and 255, followed by 6 bytes of samples.
    QByteArray bytes = "P6\n" + QByteArray::number(rgba.width()) + " " + QByteArray::number(rgba.height()) + "\n255\n";
    // The cast comes first so that the whole product is computed in qsizetype: 40000 x 20000 x 3
    // is 2.4 billion, too much for an int.
    bytes.reserve(bytes.size() + qsizetype(rgba.width()) * rgba.height() * 3);
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* row = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x) bytes.append(reinterpret_cast<const char*>(row + x * 4), 3);
    }
    QFile file(output);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw FileSystemError("Could not write " + output + ": " + file.errorString());
    }
}

// The early returns leave the decoded file untouched: an encoded file that is unreadable, untagged
// or sRGB gives nothing to carry over.
void retagDecodedColorSpace(const QString& encoded, const QString& decoded) {
    const QImage encodedImage = readImageFile(encoded);
    if (encodedImage.isNull()) return;
    const QColorSpace space = encodedImage.colorSpace();
    if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb)) return;
    const QByteArray icc = space.iccProfile();
    if (icc.isEmpty()) return;
    QImageReader decodedReader(decoded);
    QImage decodedImage = decodedReader.read();
    if (decodedImage.isNull()) return;
    // Comparing the profile bytes avoids rewriting a PNG that already has the right tag.
    if (decodedImage.colorSpace().iccProfile() == icc) return;
    // Replaces the tag and leaves the samples as they are; convertToColorSpace would recompute the
    // pixels instead.
    decodedImage.setColorSpace(space);
    QImageWriter writer(decoded, "png");
    if (!writer.canWrite()) return;
    if (!writer.write(decodedImage)) throw CompressionError::unreadableImage(decoded);
}

}  // namespace vistrix
