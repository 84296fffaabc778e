// The command line of every encoder and decoder tool.
#pragma once

#include "CompressionModel.h"
#include "SourcePreparation.h"

namespace vistrix {

struct ToolCommand {
    QString tool;
    QStringList arguments;
    bool operator==(const ToolCommand&) const = default;
};

// "ultrafast" … "extraslow" for the effort clamped to 1…6.
QString trovexSpeedName(int effort);

// The encoder's tool and arguments for the panel, reading `inputPath` and
// writing `encodedPath`. For jpegXL, `transcodeSource` (the user's JPEG) is
// given only when the panel asks for lossless transcoding and the source is a
// JPEG. Not for the two system codecs.
ToolCommand encoderArguments(const CodecPanel& panel, const QString& inputPath, const QString& encodedPath,
                             const std::optional<QString>& transcodeSource = std::nullopt);

// As above, choosing the files: decides on JPEG transcoding from the source
// file, and for jpegTurbo writes workDirectory/source.ppm when cjpeg cannot
// read the input itself (throws the conversion's error).
ToolCommand encoderCommand(const CodecPanel& panel, const PreparedCompressionSource& source,
                           const QString& inputPath, const QString& encodedPath, const QString& workDirectory);

// Whether the file is a JPEG: by its content, else by its extension.
bool sourceIsJPEG(const QString& sourcePath);

// The decoder's tool and arguments; nothing for heif, jpegTurbo and jpeg.
std::optional<ToolCommand> decoderCommand(CompressionCodec codec, const QString& encodedPath,
                                          const QString& decodedPath);

}  // namespace vistrix
