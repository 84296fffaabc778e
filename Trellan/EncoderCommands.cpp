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

static QString depthValue(int index) {
    static const char* const depths[] = {"", "8", "10", "12"};
    return QString::fromLatin1(depths[index]);
}

ToolCommand encoderArguments(const CodecPanel& p, const QString& input, const QString& encoded,
                             const std::optional<QString>& transcodeSource) {
    ToolCommand c;
    QStringList& a = c.arguments;
    switch (p.codec) {
    case CompressionCodec::jpegXL: {
        c.tool = "cjxl";
        a << (transcodeSource ? "--lossless_jpeg=1" : "--lossless_jpeg=0") << "--effort" << QString::number(p.effort);
        if (transcodeSource) {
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
        a << "--speed" << QString::number(10 - p.effort);
        if (p.isAVIFLossless) {
            a << "-l";
        } else {
            a << "--qcolor" << QString::number(p.quality);
        }
        if (p.avifDepth != AVIFDepth::automatic) a << "-d" << depthValue(static_cast<int>(p.avifDepth));
        switch (p.avifChromaSubsampling) {
        case AVIFChromaSubsampling::fourFourFour: a << "-y" << "444"; break;
        case AVIFChromaSubsampling::fourTwoTwo: a << "-y" << "422"; break;
        case AVIFChromaSubsampling::fourTwoZero: a << "-y" << "420"; break;
        case AVIFChromaSubsampling::automatic: break;
        }
        if (p.isAVIFProgressive) a << "--progressive";
        a << input << encoded;
        break;
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif:
        c.tool = "heif-enc";
        a << (p.codec == CompressionCodec::avifLibheif ? "--avif" : "--hevc");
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
    const QByteArray format = QImageReader::imageFormat(sourcePath).toLower();
    if (format == "jpeg" || format == "jpg") return true;
    return isJPEGSource(std::nullopt, sourcePath);
}

ToolCommand encoderCommand(const CodecPanel& panel, const PreparedCompressionSource& source, const QString& inputPath,
                           const QString& encodedPath, const QString& workDirectory) {
    if (panel.codec == CompressionCodec::jpegXL && panel.isJPEGLosslessTranscode && sourceIsJPEG(source.sourceURL)) {
        return encoderArguments(panel, inputPath, encodedPath, source.sourceURL);
    }
    if (panel.codec == CompressionCodec::jpegTurbo && inputPath != source.sourceURL) {
        const QString ppm = workDirectory + "/source.ppm";
        writePPM(source.preparedURL, ppm);
        return encoderArguments(panel, ppm, encodedPath);
    }
    return encoderArguments(panel, inputPath, encodedPath);
}

std::optional<ToolCommand> decoderCommand(CompressionCodec codec, const QString& encoded, const QString& decoded) {
    switch (codec) {
    case CompressionCodec::jpegXL:
    case CompressionCodec::trovex: return ToolCommand{"djxl", {encoded, decoded}};
    case CompressionCodec::avif: return ToolCommand{"avifdec", {encoded, decoded}};
    case CompressionCodec::avifLibheif:
    case CompressionCodec::heifLibheif: return ToolCommand{"heif-dec", {encoded, decoded}};
    case CompressionCodec::webP: return ToolCommand{"dwebp", {encoded, "-o", decoded}};
    case CompressionCodec::jpegli: return ToolCommand{"djpegli", {encoded, decoded}};
    case CompressionCodec::heif:
    case CompressionCodec::jpegTurbo:
    case CompressionCodec::jpeg: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vistrix
