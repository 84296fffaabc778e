// One encode, decode and scoring run of a codec panel, and the target-score
// search over such runs.
#pragma once

#include "CompressionModel.h"
#include "ProcessInfrastructure.h"
#include "SourcePreparation.h"
#include "TemporaryDirectories.h"

#include <functional>

namespace vistrix::CompressionRunner {

// The metrics score images of at least this many pixels a side.
inline constexpr int kMinimumScoredSide = 8;

struct SearchProbe {
    double parameter = 0;
    double score = 0;
    CompressionResult result;
};

// Encodes the panel's source with its codec into a new work folder under the
// manager's root, decodes it, reads the encoded file's facts, loads the
// decoded image and scores it. Throws CompressionError, FileSystemError or
// CancelledError; every failure after the folder exists removes the folder.
// Blocks the calling thread (run it with runAsync / compressAsync).
CompressionResult compress(const PreparedCompressionSource& source, const CodecPanel& panel, bool includeSSIMULACRA2,
                           bool includeButteraugli, const CancellationToken& token,
                           const TemporaryDirectoryManager& manager = TemporaryDirectoryManager::shared());

QFuture<CompressionResult> compressAsync(const PreparedCompressionSource& source, const CodecPanel& panel,
                                         bool includeSSIMULACRA2, bool includeButteraugli);

// Butteraugli of the decoded file against the reference, when
// butteraugli_main is installed; nothing when it is absent, fails or is
// cancelled. Never throws.
std::optional<ButteraugliScore> computeButteraugli(const QString& reference, const QString& decoded,
                                                   const CancellationToken& token);

using ProbeCompress = std::function<CompressionResult(const CodecPanel&, const CancellationToken&)>;
using ProgressReport = std::function<void(const QString&)>;

QString probeParameterText(bool distanceMode, double value);

// Searches the panel's rate parameter for the smallest file reaching its
// target SSIMULACRA2 score, calling `compress` once per probe (at most
// eight). Returns the best probe's result with foundDistance or foundQuality
// set; the work folders of all other probes are removed, also when the
// search ends with an error. `progress` is called on the searching thread.
CompressionResult searchTargetScore(const CodecPanel& panel, const ProgressReport& progress,
                                    const ProbeCompress& compress, const CancellationToken& token);

}  // namespace vistrix::CompressionRunner
