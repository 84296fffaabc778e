/*
 * Turns the settings of a codec panel into a program name, its arguments and notes, and gives the
 * matching decoder call. encoderArguments maps panel fields to options; encoderCommand sits above
 * it, looks at the source, probes the installed tool and may first write a converted input into
 * the work directory. That conversion has to come before the arguments are built, because they
 * contain the input path. Running the commands is left to the caller.
 */
#include "EncoderCommands.h"

#include "SystemImageIO.h"

#include <QImageReader>

#include <algorithm>

namespace vistrix {

QString trovexSpeedName(int effort) {
    static const char* const names[6] = {"ultrafast", "fastest", "fast", "medium", "slow", "extraslow"};
    return QString::fromLatin1(names[std::clamp(effort, 1, 6) - 1]);
}

static QString chromaValue(ChromaSubsampling c) {
    switch (c) {
    case ChromaSubsampling::fourFourFour: return "444";
    case ChromaSubsampling::fourFourZero: return "440";
    case ChromaSubsampling::fourTwoTwo: return "422";
    case ChromaSubsampling::fourTwoZero: return "420";
    case ChromaSubsampling::automatic: break;
    }
    return {};
}

// The index is an AVIFDepth or HEIFDepth cast to int, so both enumerations have to keep the order
// of this table, with automatic at 0 and nothing past 3.
static QString depthValue(int index) {
    static const char* const depths[] = {"", "8", "10", "12"};
    return QString::fromLatin1(depths[index]);
}

// Scales the inverted quality to 0…63; the 50 rounds to the nearest integer. Quality 100 gives 50
// / 100 = 0, quality 0 gives 6350 / 100 = 63, and 75 gives 1625 / 100 = 16.
int avifQuantizerForQuality(int quality) {
    const int q = std::clamp(quality, 0, 100);
    return ((100 - q) * 63 + 50) / 100;
}

static QString lackNote(const QString& tool, const ToolCapabilities& caps, const QString& option,
                        const QString& consequence) {
    QString name = tool;
    if (caps.version) name += ' ' + *caps.version;
    return name + " does not accept " + option + "; " + consequence;
}

// Settings on automatic add no option, which leaves the choice to the tool. The two system codecs
// come back with an empty tool name and no arguments, so that result must not be run.
ToolCommand encoderArguments(const CodecPanel& p, const QString& input, const QString& encoded,
                             const std::optional<QString>& transcodeSource, const ToolCapabilities& caps) {
    ToolCommand c;
    QStringList& a = c.arguments;
    switch (p.codec) {
    case CompressionCodec::jpegXL: {
        c.tool = "cjxl";
        // cjxl by default repacks a JPEG input losslessly, so the 0 is spelled out to have the
        // pixels encoded at the chosen distance.
        a << (transcodeSource ? "--lossless_jpeg=1" : "--lossless_jpeg=0") << "--effort" << QString::number(p.effort);
        if (transcodeSource) {
            // The transcode reads the user's JPEG instead of the input path. Leaving the switch
            // here skips the distance and filter options, which have no place when the JPEG's own
            // coefficients are kept.
            a << *transcodeSource << encoded;
            break;
        }
        if (p.isJPEGXLProgressive) a << "--progressive";
        if (p.jpegXLGroupOrder == JPEGXLGroupOrder::centerFirst) a << "--group_order=1";
        switch (p.jpegXLGaborish) {
        case JPEGXLGaborish::off: a << "--gaborish=0"; break;
        case JPEGXLGaborish::on: a << "--gaborish=1"; break;
        case JPEGXLGaborish::automatic: break;
        }
        switch (p.jpegXLEdgePreservingFilter) {
        case JPEGXLEdgePreservingFilter::off: a << "--epf=0"; break;
        case JPEGXLEdgePreservingFilter::one: a << "--epf=1"; break;
        case JPEGXLEdgePreservingFilter::two: a << "--epf=2"; break;
        case JPEGXLEdgePreservingFilter::three: a << "--epf=3"; break;
        case JPEGXLEdgePreservingFilter::automatic: break;
        }
        switch (p.jpegXLResampling) {
        case JPEGXLResampling::off: a << "--resampling=1"; break;
        case JPEGXLResampling::two: a << "--resampling=2"; break;
        case JPEGXLResampling::four: a << "--resampling=4"; break;
        case JPEGXLResampling::eight: a << "--resampling=8"; break;
        case JPEGXLResampling::automatic: break;
        }
        a << "--distance" << formatDistance(p.distance) << input << encoded;
        break;
    }
    case CompressionCodec::trovex:
        c.tool = "trovexenc";
        a << "--speed=" + trovexSpeedName(p.effort);
        // The small tolerance lets a distance that is zero but for rounding count as lossless;
        // 0.01 still goes out as a distance.
        if (p.distance <= 0.0001) {
            a << "--lossless";
        } else {
            a << "--distance=" + formatDistance(p.distance);
        }
        if (p.isJPEGXLProgressive) a << "--progressive";
        a << input << encoded;
        break;
    case CompressionCodec::avif:
        c.tool = "avifenc";
        // avifenc counts the other way, with 0 the slowest speed and 10 the fastest: effort 4
        // becomes speed 6. The effort has to stay within 0 to 10.
        a << "--speed" << QString::number(10 - p.effort);
        if (p.isAVIFLossless) {
            a << "-l";
        } else if (caps.accepts("--qcolor")) {
            a << "--qcolor" << QString::number(p.quality);
        } else {
            const QString q = QString::number(avifQuantizerForQuality(p.quality));
            // Equal bounds pin the quantizer to one value, so quality 75 becomes --min 16 --max
            // 16.
            a << "--min" << q << "--max" << q;
            c.notes << lackNote(c.tool, caps, "--qcolor",
                                "quality " + QString::number(p.quality) + " given as quantizer --min " + q + " --max " + q + ".");
        }
        if (p.avifDepth != AVIFDepth::automatic) a << "-d" << depthValue(static_cast<int>(p.avifDepth));
        switch (p.avifChromaSubsampling) {
        case AVIFChromaSubsampling::fourFourFour: a << "-y" << "444"; break;
        case AVIFChromaSubsampling::fourTwoTwo: a << "-y" << "422"; break;
        case AVIFChromaSubsampling::fourTwoZero: a << "-y" << "420"; break;
        case AVIFChromaSubsampling::automatic: break;
        }
        if (p.isAVIFProgressive) {
            if (caps.accepts("--progressive")) {
                a << "--progressive";
            } else {
                c.notes << lackNote(c.tool, caps, "--progressive", "left out (the file is not progressive).");
            }
        }
        a << input << encoded;
        break;
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif:
        c.tool = "heif-enc";
        if (p.codec == CompressionCodec::avifLibheif) {
            a << "--avif";
        } else if (caps.accepts("--hevc")) {
            a << "--hevc";
        } else {
            c.notes << lackNote(c.tool, caps, "--hevc", "left out (HEVC is its default).");
        }
        if (p.isHEIFLossless) {
            a << "-L";
        } else {
            a << "-q" << QString::number(p.quality);
        }
        if (p.heifBitDepth != HEIFDepth::automatic) a << "-b" << depthValue(static_cast<int>(p.heifBitDepth));
        a << input << "-o" << encoded;
        break;
    case CompressionCodec::webP:
        c.tool = "cwebp";
        if (p.isWebPLossless) {
            a << "-lossless" << "-z" << QString::number(p.webPLosslessLevel);
        } else {
            a << "-q" << QString::number(p.quality) << "-m" << QString::number(p.effort);
        }
        // cwebp drops metadata unless told otherwise, so without this the input's ICC profile,
        // Exif and XMP would be lost.
        a << "-metadata" << "all" << input << "-o" << encoded;
        break;
    case CompressionCodec::jpegli:
        c.tool = "cjpegli";
        a << "--distance=" + formatDistance(p.distance);
        if (p.chromaSubsampling != ChromaSubsampling::automatic) {
            a << "--chroma_subsampling=" + chromaValue(p.chromaSubsampling);
        }
        a << "--progressive_level=" + QString::number(p.progressiveLevel) << input << encoded;
        break;
    case CompressionCodec::jpegTurbo:
        c.tool = "cjpeg";
        a << "-quality" << QString::number(p.quality);
        if (p.isJPEGTurboProgressive) a << "-progressive";
        if (p.isJPEGTurboOptimized) a << "-optimize";
        // cjpeg takes the luma sampling factors as horizontal x vertical: 2x1 halves the chroma
        // width (4:2:2), 1x2 halves its height (4:4:0) and 2x2 halves both (4:2:0).
        switch (p.chromaSubsampling) {
        case ChromaSubsampling::fourFourFour: a << "-sample" << "1x1"; break;
        case ChromaSubsampling::fourFourZero: a << "-sample" << "1x2"; break;
        case ChromaSubsampling::fourTwoTwo: a << "-sample" << "2x1"; break;
        case ChromaSubsampling::fourTwoZero: a << "-sample" << "2x2"; break;
        case ChromaSubsampling::automatic: break;
        }
        a << "-outfile" << encoded << input;
        break;
    case CompressionCodec::heif:
    case CompressionCodec::jpeg: break;
    }
    return c;
}

bool sourceIsJPEG(const QString& sourcePath) {
    // imageFormat gives an empty array for a file it cannot read or recognise; the path then
    // decides.
    const QByteArray format = QImageReader::imageFormat(sourcePath).toLower();
    if (format == "jpeg" || format == "jpg") return true;
    return isJPEGSource(std::nullopt, sourcePath);
}

ToolCommand encoderCommand(const CodecPanel& panel, const PreparedCompressionSource& source, const QString& inputPath,
                           const QString& encodedPath, const QString& workDirectory) {
    // This comes before the probe because the transcode arguments depend on no capability.
    if (panel.codec == CompressionCodec::jpegXL && panel.isJPEGLosslessTranscode && sourceIsJPEG(source.sourceURL)) {
        return encoderArguments(panel, inputPath, encodedPath, source.sourceURL);
    }
    // This first pass serves just to learn the tool's name, which the probe needs. Its arguments
    // are thrown away and built again below with the probed capabilities.
    const QString tool = encoderArguments(panel, inputPath, encodedPath).tool;
    const ToolCapabilities caps = toolCapabilities(tool);
    if (panel.codec == CompressionCodec::jpegTurbo) {
        // cjpeg reads PNG only in some builds; PPM it always reads.
        const QString ppm = workDirectory + "/source.ppm";
        // The PPM has to exist before the command runs, and the arguments must name it instead of
        // inputPath.
        writePPM(source.preparedURL, ppm);
        ToolCommand c = encoderArguments(panel, ppm, encodedPath, std::nullopt, caps);
        c.notes << QStringLiteral("Input: the prepared source as 8-bit PPM.");
        return c;
    }
    // heifBitDepth serves both libheif codecs. A request for 10 or 12 bits keeps the deep input,
    // and a PNG of 8 bits or less needs no copy; a 16-bit PNG with automatic depth is converted.
    if ((panel.codec == CompressionCodec::heifLibheif || panel.codec == CompressionCodec::avifLibheif) &&
        (panel.heifBitDepth == HEIFDepth::automatic || panel.heifBitDepth == HEIFDepth::eight) &&
        pngBitDepth(inputPath) > 8) {
        // heif-enc turns a 16-bit PNG into a deeper file, or fails on it; an
        // 8-bit file asks for 8-bit samples.
        const QString eightBit = workDirectory + "/source-8bit.png";
        writeEightBitPNG(inputPath, eightBit);
        ToolCommand c = encoderArguments(panel, eightBit, encodedPath, std::nullopt, caps);
        c.notes << QStringLiteral("Input: an 8-bit copy of the ") + QString::number(pngBitDepth(inputPath)) +
                       "-bit source.";
        return c;
    }
    return encoderArguments(panel, inputPath, encodedPath, std::nullopt, caps);
}

std::optional<ToolCommand> decoderCommand(CompressionCodec codec, const QString& encoded, const QString& decoded) {
    switch (codec) {
    case CompressionCodec::jpegXL:
    case CompressionCodec::trovex: return ToolCommand{"djxl", {encoded, decoded}, {}};
    case CompressionCodec::avif: return ToolCommand{"avifdec", {encoded, decoded}, {}};
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif: return ToolCommand{"heif-dec", {encoded, decoded}, {}};
    case CompressionCodec::webP: return ToolCommand{"dwebp", {encoded, "-o", decoded}, {}};
    case CompressionCodec::jpegli: return ToolCommand{"djpegli", {encoded, decoded}, {}};
    case CompressionCodec::heif:
    case CompressionCodec::jpegTurbo:
    case CompressionCodec::jpeg: return std::nullopt;
    }
    return std::nullopt;
}

// Has to name the same programs as encoderArguments and decoderCommand; jpegTurbo lists an encoder
// alone, matching the nullopt above.
QStringList codecTools(CompressionCodec codec) {
    switch (codec) {
    case CompressionCodec::jpegXL: return {"cjxl", "djxl"};
    case CompressionCodec::trovex: return {"trovexenc", "djxl"};
    case CompressionCodec::avif: return {"avifenc", "avifdec"};
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif: return {"heif-enc", "heif-dec"};
    case CompressionCodec::webP: return {"cwebp", "dwebp"};
    case CompressionCodec::jpegli: return {"cjpegli", "djpegli"};
    case CompressionCodec::jpegTurbo: return {"cjpeg"};
    case CompressionCodec::heif:
    case CompressionCodec::jpeg: return {};
    }
    return {};
}

}  // namespace vistrix
