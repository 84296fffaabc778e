// The command line of every encoder and decoder tool.
#pragma once

#include "CompressionModel.h"
#include "SourcePreparation.h"
#include "ToolCapabilities.h"

namespace vistrix {

struct ToolCommand {
    QString tool;
    QStringList arguments;
    // What the command left out or replaced because the installed tool lacks
    // an option, or how its input was converted; shown in the console entry.
    QStringList notes;
    bool operator==(const ToolCommand&) const = default;
};

// "ultrafast" … "extraslow" for the effort clamped to 1…6.
QString trovexSpeedName(int effort);

// The encoder's tool and arguments for the panel, reading `inputPath` and
// writing `encodedPath`. For jpegXL, `transcodeSource` (the user's JPEG) is
// given only when the panel asks for lossless transcoding and the source is a
// JPEG. Not for the two system codecs. Options `capabilities` lacks are
// left out, or replaced by an equivalent the tool has, with a note.
ToolCommand encoderArguments(const CodecPanel& panel, const QString& inputPath, const QString& encodedPath,
                             const std::optional<QString>& transcodeSource = std::nullopt,
                             const ToolCapabilities& capabilities = {});

// The AV1 quantizer (0…63) of a quality (0…100), for avifenc versions
// without --qcolor.
int avifQuantizerForQuality(int quality);

// As above, choosing the files and probing the installed tool: decides on
// JPEG transcoding from the source file; cjpeg always reads
// workDirectory/source.ppm (written from the prepared source), and heif-enc
// an 8-bit copy (workDirectory/source-8bit.png) of a deeper PNG unless the
// panel asks for a 10- or 12-bit file. Throws the conversion's error.
ToolCommand encoderCommand(const CodecPanel& panel, const PreparedCompressionSource& source,
                           const QString& inputPath, const QString& encodedPath, const QString& workDirectory);

// Whether the file is a JPEG: by its content, else by its extension.
bool sourceIsJPEG(const QString& sourcePath);

// The decoder's tool and arguments; nothing for heif, jpegTurbo and jpeg.
std::optional<ToolCommand> decoderCommand(CompressionCodec codec, const QString& encodedPath,
                                          const QString& decodedPath);

// The command-line tools a codec's encode and decode start (encoder first);
// empty for the two system codecs.
QStringList codecTools(CompressionCodec codec);

}  // namespace vistrix
