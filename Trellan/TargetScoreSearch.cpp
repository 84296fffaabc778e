/*
 * Searches for the quality or distance setting whose compressed result scores close to a target,
 * by compressing and scoring up to eight times. Each score moves one end of a bracket, and the
 * next setting is interpolated between the ends once both have been probed, or stepped outward
 * until then. The best probe so far is kept along with its work directory, and the directories of
 * the losers are removed at once. On success the caller receives the surviving result with its
 * files; on an exception or a cancellation those are removed too.
 */
#include "CompressionRunner.h"

#include <cmath>
#include <vector>

namespace vistrix::CompressionRunner {

namespace {

// In score points: with a target of 80, a score of 79.5 already counts as meeting it.
constexpr double kTolerance = 0.5;
constexpr int kMaxProbes = 8;
constexpr double kEpsilon = 1e-9;

// One end of the bracket. Until seen is true the score is a placeholder and must not be used for
// interpolation.
struct End {
    double parameter;
    double score = 0;
    bool seen = false;
};

// The range, starting point and step of the searched setting. Distance moves in steps of 0.05 and
// quality in steps of 1, so lowest is also the size of one step, which the stop test relies on.
struct Mode {
    bool distance;
    double lowest, highest, first;
    // For distance, 0.07 x 20 = 1.4 rounds to 1 and gives 0.05.
    double round(double x) const { return distance ? std::round(20.0 * x) / 20.0 : std::round(x); }
    double clampAndRound(double x) const {
        if (x <= lowest) x = lowest;
        if (x > highest) x = highest;
        return round(x);
    }
};

bool meetsTarget(double score, double target) { return score >= target - kTolerance; }

}  // namespace

QString probeParameterText(bool distanceMode, double value) {
    if (distanceMode) return "distance " + formatDistance(value);
    return "quality " + QString::number(static_cast<long long>(value));
}

CompressionResult searchTargetScore(const CodecPanel& panel, const ProgressReport& progress,
                                    const ProbeCompress& compress, const CancellationToken& token) {
    CodecPanel prepared = panel;
    // The search steers by quality or distance alone, so the lossless modes are switched off in
    // this copy; the caller's panel stays as it was.
    prepared.isWebPLossless = false;
    prepared.isAVIFLossless = false;
    prepared.isHEIFLossless = false;
    prepared.isJPEGLosslessTranscode = false;

    const double target = prepared.targetScore;
    const Mode mode = usesDistance(prepared.codec) ? Mode{true, 0.05, 25.0, 1.0} : Mode{false, 1.0, 100.0, 85.0};
    const QString name = displayName(prepared.codec);

    // The low-score end starts at the setting of lowest quality, the
    // high-score end at the setting of highest quality; neither is seen yet.
    End low{mode.distance ? mode.highest : mode.lowest};
    End high{mode.distance ? mode.lowest : mode.highest};
    std::vector<double> tried;
    std::optional<SearchProbe> best;

    auto finish = [&]() -> CompressionResult {
        if (!best) {
            // A guard: each break out of the loop comes after a probe has set best.
            throw CompressionError::processFailed(QStringLiteral("target search"),
                                                  "No successful probes for " + name + ".");
        }
        CompressionResult result = best->result;
        if (mode.distance) {
            result.foundDistance = best->parameter;
        } else {
            // Quality settings are rounded before they are probed, so the cast loses nothing.
            result.foundQuality = static_cast<int>(best->parameter);
        }
        return result;
    };
    auto wasTried = [&](double v) {
        for (double t : tried) {
            // Distances are computed doubles, so they are compared with a small margin.
            if (std::fabs(t - v) < kEpsilon) return true;
        }
        return false;
    };

    try {
        token.throwIfCancelled();
        double v = mode.first;
        for (int n = 1;; ++n) {
            CodecPanel probePanel = prepared;
            if (mode.distance) {
                probePanel.distance = v;
            } else {
                probePanel.quality = static_cast<int>(v);
            }
            progress("Probe " + QString::number(n) + ": " + probeParameterText(mode.distance, v) + "...");
            CompressionResult result = compress(probePanel, token);
            if (result.scoresUnavailable) {
                // Nothing to search by: the first probe is the answer.
                best = SearchProbe{v, result.ssimulacra2Score, std::move(result)};
                // The result has been moved into best, so the reason is read from there.
                progress("Probe " + QString::number(n) + ": " + probeParameterText(mode.distance, v) + " cannot be scored (" +
                         *best->result.scoresUnavailable + ")");
                break;
            }
            const double score = result.ssimulacra2Score;
            tried.push_back(v);
            SearchProbe probe{v, score, std::move(result)};
            progress("Probe " + QString::number(n) + ": " + probeParameterText(mode.distance, v) + " scored " +
                     formatC("%.1f", score) + " (target " + formatC("%.0f", target) + ")");

            // A probe that meets the target beats one that misses it. Of two that meet it the
            // smaller file wins, and of two that miss it the one with the closer score. On a tie
            // the earlier probe stays.
            bool newWins;
            if (!best) {
                newWins = true;
            } else if (meetsTarget(score, target) != meetsTarget(best->score, target)) {
                newWins = meetsTarget(score, target);
            } else if (meetsTarget(score, target)) {
                newWins = probe.result.encodedSize < best->result.encodedSize;
            } else {
                newWins = std::fabs(score - target) < std::fabs(best->score - target);
            }
            if (newWins) {
                // Has to come before the assignment, which overwrites the only record of the old
                // directory.
                if (best) removeWorkDirectory(best->result);
                best = std::move(probe);
            } else {
                removeWorkDirectory(probe.result);
            }

            if (std::fabs(score - target) <= kTolerance) break;
            // Scores within the tolerance have left the loop above, so this one is clearly over or
            // under the target.
            if (score >= target) {
                high = {v, score, true};
            } else {
                low = {v, score, true};
            }
            // The bracket is closed when it is narrower than one step. An end
            // that was never probed is open: its own setting may still reach
            // the target, so the search stops there only once it stands on it.
            const double width = std::fabs(high.parameter - low.parameter);
            // With quality 100 probed and still too low, both ends stand at 100 and the width is
            // 0, which ends the search although the high end was never seen.
            if (width <= mode.lowest + kEpsilon && ((low.seen && high.seen) || width < kEpsilon)) break;

            double next;
            // Equal or reversed scores would divide by zero or point the wrong way, so they fall
            // through to the fixed steps.
            if (low.seen && high.seen && high.score > low.score) {
                double f = (target - low.score) / (high.score - low.score);
                // Keeps the probe away from the ends. For quality 56 scoring 60, quality 85
                // scoring 80 and a target of 75, f is 0.75 and the next setting is 77.75, rounded
                // to 78.
                if (f <= 0.15) f = 0.15;
                if (f > 0.85) f = 0.85;
                next = low.parameter + f * (high.parameter - low.parameter);
            } else if (mode.distance) {
                // A lower distance means higher quality: from 1.0 a low score leads to 0.4 and a
                // high one to 2.5.
                next = score < target ? v / 2.5 : v * 2.5;
            } else {
                // From 85 a low score leads to 94, and a high one to 55.6, rounded to 56.
                next = score < target ? v + 0.6 * (mode.highest - v) : v - 0.35 * (v - mode.lowest);
            }
            next = mode.clampAndRound(next);

            if (n == kMaxProbes) break;
            token.throwIfCancelled();
            // Rounding can land on a setting already probed. The middle of the bracket is tried
            // instead, and if that is used up too, the best so far stands.
            if (wasTried(next)) {
                next = mode.clampAndRound((low.parameter + high.parameter) / 2.0);
                if (wasTried(next)) break;
            }
            v = next;
        }
    } catch (...) {
        // The search failed: nobody will own the best probe's files.
        if (best) removeWorkDirectory(best->result);
        throw;
    }
    return finish();
}

}  // namespace vistrix::CompressionRunner
