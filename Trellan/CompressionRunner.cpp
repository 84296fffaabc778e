/*
 * Turns a prepared source and a panel's settings into one scored result by driving external tools
 * or the platform's image codecs inside a fresh work folder. compress runs strictly in order:
 * optional flattening, encode, decode, inspection, loading, then the metrics, each step reading
 * files the earlier ones left in that folder. The folder outlives a successful call, because the
 * result holds paths into it, and is removed when any step throws. compressAsync wraps the same
 * path in a task, and computeButteraugli is the one metric whose failure leaves the result
 * standing.
 */
#include "CompressionRunner.h"

#include "EncodedFileInspection.h"
#include "EncoderCommands.h"
#include "SystemImageIO.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <future>

namespace vistrix::CompressionRunner {

namespace {

// Only the last extension goes, so "photo.tar.gz" gives "photo.tar". A leading dot at index 0 does
// not count as an extension, so ".png" stays whole instead of becoming an empty name.
QString baseName(const QString& sourcePath) {
    const QString name = QFileInfo(sourcePath).fileName();
    const qsizetype dot = name.lastIndexOf('.');
    return dot > 0 ? name.left(dot) : name;
}

bool fileExists(const QString& path) { return QFileInfo::exists(path); }

}  // namespace

CompressionResult compress(const PreparedCompressionSource& source, const CodecPanel& panel, bool includeSSIMULACRA2,
                           bool includeButteraugli, const CancellationToken& token,
                           const TemporaryDirectoryManager& manager) {
    // Created outside the try block: if this throws, there is no folder yet for the handler to
    // remove.
    const QString workDirectory = manager.makeJobDirectory();
    try {
        const QString base = baseName(source.sourceURL);
        const QString encoded = workDirectory + "/" + base + "." + encodedFileExtension(panel.codec);
        // The "-decoded" suffix keeps this path apart from the encoded file, which has the same
        // base name in the same folder.
        const QString decoded = workDirectory + "/" + base + "-decoded.png";
        const bool systemCodec = panel.codec == CompressionCodec::heif || panel.codec == CompressionCodec::jpeg;

        QElapsedTimer clock;
        // The clock starts before flattening, so the encode time of a transparent source includes
        // drawing it over black.
        clock.start();
        // A codec without alpha gets the source drawn over black, and is
        // scored against that same picture: what it was given to keep.
        PreparedCompressionSource seen = source;
        std::optional<QString> alphaNote;
        const bool flattened = source.hasTransparency && dropsAlpha(panel.codec);
        if (flattened) {
            seen.preparedURL = writeFlattenedSource(source.preparedURL, workDirectory);
            alphaNote = displayName(panel.codec) +
                        QStringLiteral(" has no alpha: encoded flattened onto black, scored against the "
                                       "flattened source.");
        }
        // Both metrics compare with this file. It is the flattened picture when one was drawn,
        // otherwise the prepared source.
        const QString reference = seen.preparedURL;
        QString commandLine;
        bool jpegTranscoded = false;
        if (systemCodec) {
            // No process runs on this branch, so the text is put together by hand to give the
            // result something to show as its command line.
            commandLine = systemCodecServer(panel.codec) + " quality=" + QString::number(panel.quality);
            encodeWithImageIO(seen.preparedURL, encoded, panel.codec, panel.quality);
        } else {
            // A flattened source must be passed on as it is; inputURL works from the original
            // source and knows nothing of the flattening.
            const QString input = flattened ? seen.preparedURL : inputURL(source, panel.codec);
            const ToolCommand command = encoderCommand(panel, seen, input, encoded, workDirectory);
            commandLine = displayCommandLine(command.tool, command.arguments);
            // Read from the arguments that are about to run rather than from the panel, so that
            // encodeLabel describes the encode that took place.
            jpegTranscoded = command.arguments.contains(QStringLiteral("--lossless_jpeg=1"));
            runTool(command.tool, command.arguments, token, command.notes);
            // A tool that reports success without writing its file is caught
            // here, before a decoder could blame its own failure on it.
            if (!fileExists(encoded)) throw CompressionError::missingOutput(encoded);
        }
        const double encodeDuration = clock.nsecsElapsed() / 1e9;

        clock.restart();
        QString decoderOutput;
        if (const auto decoder = decoderCommand(panel.codec, encoded, decoded)) {
            // The decoder's output is kept because avifInfoLines can take the AVIF facts from it,
            // saving a second run of the tool.
            decoderOutput = runTool(decoder->tool, decoder->arguments, token);
        } else {
            decodeWithImageIO(encoded, decoded);
        }
        const double decodeDuration = clock.nsecsElapsed() / 1e9;

        QStringList metadataLines;
        if (panel.codec == CompressionCodec::avif) metadataLines = avifInfoLines(decoderOutput);
        // Must come before the decoded file is loaded and scored, so that both work on the file as
        // this call leaves it.
        if (panel.codec == CompressionCodec::webP) retagDecodedColorSpace(encoded, decoded);

        // Repeats the check for the encoded file because the system codec branch above has none of
        // its own.
        if (!fileExists(encoded)) throw CompressionError::missingOutput(encoded);
        if (!fileExists(decoded)) throw CompressionError::missingOutput(decoded);

        // The source's colour space and headroom are the defaults; jxlinfo replaces each one
        // separately, and only where it reports a value.
        std::optional<ImageColorSpace> displaySpace = source.displayMetadata.colorSpace;
        std::optional<double> displayHeadroom = source.displayMetadata.contentHeadroom;
        if (const auto info = inspectEncodedFile(panel.codec, encoded, token)) {
            const HdrInfo hdr = hdrInfoFromJXLInfo(*info);
            if (hdr.colorSpace) displaySpace = hdr.colorSpace;
            if (hdr.headroom) displayHeadroom = hdr.headroom;
            metadataLines = jxlInfoLines(*info);
        } else if (panel.codec == CompressionCodec::avif && metadataLines.isEmpty()) {
            // Reached only when the decoder's output held no usable lines. If this run fails too,
            // the metadata stays empty and the result still stands.
            if (const auto text = runAvifdecInfo(encoded, token)) metadataLines = avifInfoLines(*text);
        }

        const std::optional<DisplayImage> image = loadDisplayImage(decoded, displaySpace, displayHeadroom);
        if (!image) throw CompressionError::unreadableImage(decoded);

        const QFileInfo encodedInfo(encoded);
        const int64_t encodedSize = encodedInfo.exists() ? encodedInfo.size() : 0;

        // The metrics need at least 8 x 8 pixels; a smaller image keeps its
        // size and speeds without scores.
        std::optional<QString> scoresUnavailable;
        // One short side is enough to rule out scoring: a 7×100 image gets none, an 8×8 image
        // does.
        if (image->image.width() < kMinimumScoredSide || image->image.height() < kMinimumScoredSide)
            scoresUnavailable = QString::fromUtf8("image under 8\u00D78");

        // Butteraugli may run while SSIMULACRA2 does; it has a token of its
        // own that also follows the caller's.
        CancellationToken butteraugliToken;
        butteraugliToken.setExternalCheck([token] { return token.isCancelled(); });
        std::future<std::optional<ButteraugliScore>> butteraugli;
        if (includeButteraugli && !scoresUnavailable) {
            // The launch policy forces a separate thread; the default policy could defer the work
            // until get(). Paths and token are captured by value, so the task does not depend on
            // this function's locals.
            butteraugli = std::async(std::launch::async, [reference, decoded, butteraugliToken] {
                return computeButteraugli(reference, decoded, butteraugliToken);
            });
        }
        // NaN means "not scored", either because the metric was not requested or because the image
        // is too small. NaN never equals itself, so test it with isnan, not with ==.
        double score = std::numeric_limits<double>::quiet_NaN();
        if (includeSSIMULACRA2 && !scoresUnavailable) {
            try {
                score = computeSSIMULACRA2(reference, decoded, token);
            } catch (...) {
                // The outer handler deletes the work folder, so Butteraugli has to be stopped and
                // waited for first; otherwise it could still be reading the decoded file. Its
                // separate token allows this without cancelling the caller's.
                butteraugliToken.cancel();
                if (butteraugli.valid()) butteraugli.wait();
                throw;
            }
        }

        CompressionResult result;
        result.id = QUuid::createUuid();
        result.codec = panel.codec;
        result.workDirectory = workDirectory;
        result.encodedURL = encoded;
        result.decodedURL = decoded;
        result.encodedSize = encodedSize;
        result.decodedImage = *image;
        result.ssimulacra2Score = score;
        result.encodeDuration = encodeDuration;
        result.decodeDuration = decodeDuration;
        result.commandLine = commandLine;
        result.encodedMetadataLines = metadataLines;
        result.settingsSignature = panelSettingsSignature(panel);
        result.compressionLabel = encodeLabel(panel, jpegTranscoded);
        result.scoresUnavailable = scoresUnavailable;
        result.alphaNote = alphaNote;
        // Left empty when nothing was flattened, which tells readers that the prepared source was
        // the reference.
        if (flattened) result.scoreReference = reference;
        // get() blocks until Butteraugli ends. It cannot rethrow a tool failure, since
        // computeButteraugli turns those into an empty score.
        if (butteraugli.valid()) result.butteraugli = butteraugli.get();
        return result;
    } catch (...) {
        removeTreeNoFollow(workDirectory);
        throw;
    }
}

QFuture<CompressionResult> compressAsync(const PreparedCompressionSource& source, const CodecPanel& panel,
                                         bool includeSSIMULACRA2, bool includeButteraugli) {
    // Source and panel are copied into the task, so the caller may change or drop its own while
    // the encode runs. The work folder comes from the shared manager.
    return runAsync<CompressionResult>([source, panel, includeSSIMULACRA2, includeButteraugli](
                                           const CancellationToken& token) {
        return compress(source, panel, includeSSIMULACRA2, includeButteraugli, token);
    });
}

std::optional<ButteraugliScore> computeButteraugli(const QString& reference, const QString& decoded,
                                                   const CancellationToken& token) {
    if (!isToolAvailable(QStringLiteral("butteraugli_main"))) return std::nullopt;
    try {
        return parseButteraugliOutput(runTool(QStringLiteral("butteraugli_main"), {reference, decoded}, token));
    } catch (...) {
        // Cancellation is swallowed here as well, so a cancelled Butteraugli run alone does not
        // make compress throw.
        return std::nullopt;
    }
}

}  // namespace vistrix::CompressionRunner
