// The platform's own image I/O: the "(System)" encoders, the in-process
// decode route, the PPM copy for cjpeg and the colour-space fix of decoded
// WebP images.
#pragma once

#include "CompressionModel.h"

namespace vistrix {

// What serves a "(System)" codec here, as the panel's command line and
// error messages name it: "Qt JPEG writer" or "libheif HEIF".
QString systemCodecServer(CompressionCodec codec);
// Encodes `source` as JPEG (Qt's writer) or HEIC (libheif) at quality ÷ 100,
// clamped to 0…1. Only the heif and jpeg codecs are served. Throws
// CompressionError::processFailed(raw value, ...).
void encodeWithImageIO(const QString& source, const QString& output, CompressionCodec codec, int quality);

// The in-process decode route: reads `encoded` and writes it to `decoded` as
// PNG. Throws unreadableImage(encoded) when it cannot be read or converted,
// FileSystemError when the PNG cannot be written.
void decodeWithImageIO(const QString& encoded, const QString& decoded);

// Writes an 8-bit binary PPM of `source` (sRGB, transparent areas over
// black). Throws unreadableImage(source) or FileSystemError.
void writePPM(const QString& source, const QString& output);

// Gives the decoded PNG the colour space of the encoded file when the two
// differ; throws unreadableImage(decoded) when the rewrite cannot finish.
void retagDecodedColorSpace(const QString& encoded, const QString& decoded);

// Reads an image with the platform's readers, and HEIF/AVIF through libheif.
QImage readImageFile(const QString& path);

}  // namespace vistrix
