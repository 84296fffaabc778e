// Turning encoded files and tool output into the facts of a result: the
// command text, jxlinfo and avifdec facts, HDR facts and metric scores.
#pragma once

#include "CompressionModel.h"
#include "ProcessInfrastructure.h"

namespace vistrix {

QString displayCommandLine(const QString& tool, const QStringList& arguments);

// jxlinfo for the two JPEG XL codecs; nothing for the others or when the run
// fails or is cancelled.
std::optional<QString> inspectEncodedFile(CompressionCodec codec, const QString& encoded,
                                          const CancellationToken& token);
std::optional<QString> runAvifdecInfo(const QString& encoded, const CancellationToken& token);

QStringList jxlInfoLines(const QString& text);
std::optional<QString> parseJXLInfo(const QString& line);
QStringList avifInfoLines(const QString& text);

struct HdrInfo {
    std::optional<ImageColorSpace> colorSpace;
    std::optional<double> headroom;
};
HdrInfo hdrInfoFromJXLInfo(const QString& text);

// Runs ssimulacra2 on the two files and reads the score; throws the tool's
// error, or processFailed("ssimulacra2", output) when no number is found.
double computeSSIMULACRA2(const QString& reference, const QString& decoded, const CancellationToken& token);
double parseSSIMULACRA2Output(const QString& output);
std::optional<ButteraugliScore> parseButteraugliOutput(const QString& text);

QString formatMetadataNumber(const QString& text);
QString trimTrailingZeros(int minimumFractionDigits, const QString& text);
std::optional<double> intensityTarget(const QString& text);

// The whole text is one number in strtod syntax of the C locale (inf and nan
// included); leading white space or leftovers do not read.
std::optional<double> readsAsDouble(const QString& text);
// Splits at every line break (LF, VT, FF, CR, CR LF, NEL, LS, PS), dropping
// empty pieces.
QStringList splitLines(const QString& text);

}  // namespace vistrix
