/*
 * Runs searchTargetScore against a scripted encoder, so the order of probes, the winning setting
 * and the clean-up can be checked without a real codec. targetPanel builds the request,
 * FakeCompress answers a probe with a score computed from the probed parameter, and the tests
 * compare its record of parameters with the returned result and with the folders left on disk.
 * Those folders vanish with the fake, so it has to live until they have been looked at.
 */
#include "CompressionRunner.h"

#include "test_support.h"

#include <cmath>
#include <functional>

using namespace vistrix;
using namespace vistrix::CompressionRunner;

namespace {

// A stand-in for compress: every probe gets a folder of its own, a score from
// `scoreOf` and a size that grows with quality.
class FakeCompress {
public:
    explicit FakeCompress(std::function<double(double)> scoreOf) : scoreOf_(std::move(scoreOf)) {}

    // The lambda keeps a bare `this`, so the fake must neither move nor die while a search can
    // still call it. On the distance scale a lower number means better quality.
    ProbeCompress callable() {
        return [this](const CodecPanel& p, const CancellationToken&) {
            const bool distance = usesDistance(p.codec);
            const double parameter = distance ? p.distance : p.quality;
            // Recorded before the failure check, so the count is the number of the current probe,
            // starting at 1: failAt = 3 lets two probes succeed, records the third and throws
            // before that one gets a folder.
            parameters.push_back(parameter);
            if (failAt && parameters.size() == *failAt) throw CompressionError::processFailed("cjxl", "boom");
            CompressionResult r;
            r.codec = p.codec;
            r.workDirectory = dir_.filePath(QString::number(parameters.size()));
            QDir().mkpath(r.workDirectory);
            r.ssimulacra2Score = scoreOf_(parameter);
            // Quality 85 gives 8500 bytes and 56 gives 5600; distance 1.0 gives 10000 and 0.5
            // gives 20000. A better setting thus costs more on both scales, which a choice by file
            // size relies on.
            r.encodedSize = distance ? static_cast<int64_t>(10000 / parameter) : static_cast<int64_t>(parameter * 100);
            r.settingsSignature = panelSettingsSignature(p);
            return r;
        };
    }

    QStringList remainingFolders() const {
        return QDir(dir_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    std::vector<double> parameters;
    std::optional<size_t> failAt;

private:
    QTemporaryDir dir_;
    std::function<double(double)> scoreOf_;
};

CodecPanel targetPanel(CompressionCodec codec, double target) {
    CodecPanel p = makePanel(codec, 85, 5);
    p.rateControlMode = RateControlMode::targetScore;
    p.targetScore = target;
    return p;
}

}  // namespace

TEST(TargetSearch, ProbeSequences) {
    struct Case {
        const char* name;
        CompressionCodec codec;
        double target;
        std::function<double(double)> score;
        std::vector<double> probes;
        double found;
    };
    // In the interpolation row quality 85 scores 75 and 56 scores 46 for a target of 70, so the
    // next probe is 56 + 29 * (70 - 46) / (75 - 46) = 80, which scores exactly 70. Scores of 80.3
    // for 80 and 89.8 for 90 end the search, so a hit may lie slightly on either side of the
    // target.
    const std::vector<Case> cases = {
        {"first probe close enough", CompressionCodec::webP, 80, [](double) { return 80.3; }, {85}, 85},
        {"distance: step down then hit", CompressionCodec::jpegXL, 90,
         [](double d) { return d >= 1.0 ? 85.0 : 89.8; }, {1.0, 0.4}, 0.4},
        {"quality: above target steps down", CompressionCodec::avif, 60,
         [](double q) { return q >= 80 ? 75.0 : 60.2; }, {85, 56}, 56},
        {"quality: below target steps up", CompressionCodec::avif, 90,
         [](double q) { return q >= 90 ? 90.1 : 80.0; }, {85, 94}, 94},
        // No setting reaches the target: the best quality is still tried
        // before the search gives up.
        {"quality: unreachable target", CompressionCodec::webP, 99,
         [](double q) { return q / 2.0; }, {85, 94, 98, 99, 100}, 100},
        {"distance: unreachable target", CompressionCodec::jpegli, 99,
         [](double d) { return 80.0 - d; }, {1.0, 0.4, 0.15, 0.05}, 0.05},
        // Linear in quality: interpolation between two seen ends.
        {"quality: interpolation", CompressionCodec::webP, 70,
         [](double q) { return q - 10.0; }, {85, 56, 80}, 80},
    };
    for (const Case& c : cases) {
        FakeCompress fake(c.score);
        QStringList lines;
        const CompressionResult r = searchTargetScore(
            targetPanel(c.codec, c.target), [&](const QString& l) { lines << l; }, fake.callable(),
            CancellationToken());
        // Doubles are compared exactly, so the search has to hand over the very value written as
        // 0.4 or 0.15, without rounding residue from its steps.
        EXPECT_EQ(fake.parameters, c.probes) << c.name;
        if (usesDistance(c.codec)) {
            ASSERT_TRUE(r.foundDistance.has_value()) << c.name;
            EXPECT_NEAR(*r.foundDistance, c.found, 1e-9) << c.name;
            EXPECT_FALSE(r.foundQuality.has_value());
        } else {
            EXPECT_EQ(r.foundQuality, static_cast<int>(c.found)) << c.name;
            EXPECT_FALSE(r.foundDistance.has_value());
        }
        EXPECT_EQ(lines.size(), 2 * static_cast<qsizetype>(c.probes.size())) << c.name;
        // Just the winner's folder survives, and it must be the one the result points to.
        EXPECT_EQ(fake.remainingFolders(), QStringList{QFileInfo(r.workDirectory).fileName()}) << c.name;
    }
}

TEST(TargetSearch, ProgressLines) {
    // 83.44 is 0.16 below the target, near enough to end after one probe. The text rounds the
    // score to one decimal and the target to a whole number, so 83.6 reads as 84.
    FakeCompress fake([](double) { return 83.44; });
    QStringList lines;
    searchTargetScore(targetPanel(CompressionCodec::webP, 83.6), [&](const QString& l) { lines << l; },
                      fake.callable(), CancellationToken());
    EXPECT_EQ(lines, (QStringList{"Probe 1: quality 85...", "Probe 1: quality 85 scored 83.4 (target 84)"}));
    EXPECT_EQ(probeParameterText(true, 0.4), "distance 0.4");
}

TEST(TargetSearch, SmallerFileWinsWhenBothMeetTheTarget) {
    // Quality 85 scores 95, quality 56 scores 90.2: both meet a target of 80,
    // so the smaller file (56) wins although its score is lower; nothing
    // below 56 meets it.
    FakeCompress fake([](double q) { return q >= 85 ? 95.0 : (q >= 56 ? 90.2 : 70.0); });
    const CompressionResult r = searchTargetScore(targetPanel(CompressionCodec::webP, 80), [](const QString&) {},
                                                  fake.callable(), CancellationToken());
    EXPECT_EQ(r.foundQuality, 56);
    EXPECT_LE(fake.parameters.size(), 8u);
}

TEST(TargetSearch, StopsAfterEightProbes) {
    FakeCompress fake([](double) { return 100.0; });  // always far above
    const CompressionResult r = searchTargetScore(targetPanel(CompressionCodec::webP, 50), [](const QString&) {},
                                                  fake.callable(), CancellationToken());
    EXPECT_EQ(fake.parameters.size(), 8u);
    // Size is 100 times the quality and each probe meets the target, so the winner is the lowest
    // quality tried; that it is also the last one shows that the search kept stepping down.
    EXPECT_EQ(r.foundQuality, static_cast<int>(fake.parameters.back()));  // smallest file of the eight
    EXPECT_EQ(fake.remainingFolders().size(), 1);
}

TEST(TargetSearch, LossModesAreSwitchedOffForProbes) {
    CodecPanel panel = targetPanel(CompressionCodec::webP, 80);
    panel.isWebPLossless = true;
    bool sawLossless = false;
    FakeCompress fake([](double) { return 80.0; });
    auto inner = fake.callable();
    searchTargetScore(panel, [](const QString&) {},
                      [&](const CodecPanel& p, const CancellationToken& t) {
                          sawLossless |= p.isWebPLossless;
                          return inner(p, t);
                      },
                      CancellationToken());
    EXPECT_FALSE(sawLossless);
    // The switch must not reach the caller's panel, which keeps its setting.
    EXPECT_TRUE(panel.isWebPLossless);
}

TEST(TargetSearch, AnErrorEndsTheSearchAndLeavesNoFolders) {
    FakeCompress fake([](double q) { return q / 2.0; });
    // Half the quality cannot exceed 50, so a target of 95 stays out of reach and the search goes
    // on to a third probe.
    fake.failAt = 3;
    try {
        searchTargetScore(targetPanel(CompressionCodec::webP, 95), [](const QString&) {}, fake.callable(),
                          CancellationToken());
        FAIL() << "expected the probe's error";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.errorDescription(), "cjxl failed. boom");
    }
    EXPECT_EQ(fake.parameters.size(), 3u);
    // The two finished probes had folders, which the search has to delete before the error leaves
    // it.
    EXPECT_TRUE(fake.remainingFolders().isEmpty());
}

TEST(TargetSearch, CancellationBetweenProbes) {
    FakeCompress fake([](double q) { return q / 2.0; });
    CancellationToken token;
    auto inner = fake.callable();
    EXPECT_THROW(searchTargetScore(targetPanel(CompressionCodec::webP, 95), [](const QString&) {},
                                   [&](const CodecPanel& p, const CancellationToken& t) {
                                       auto r = inner(p, t);
                                       // Cancelled after the probe has finished, so its folder
                                       // already exists and the search must drop that result
                                       // instead of returning it.
                                       token.cancel();
                                       return r;
                                   },
                                   token),
                 CancelledError);
    EXPECT_EQ(fake.parameters.size(), 1u);
    EXPECT_TRUE(fake.remainingFolders().isEmpty());

    CancellationToken already;
    already.cancel();
    EXPECT_THROW(searchTargetScore(targetPanel(CompressionCodec::webP, 95), [](const QString&) {}, inner, already),
                 CancelledError);
}
