// The tools the build places in Helpers beside the application.
#include "ProcessInfrastructure.h"
#include "ToolRequirements.h"

#include "test_support.h"

#include <QProcess>

using namespace vistrix;
using namespace vistrix::testing;

TEST(Helpers, TrovexencShipsInHelpers) {
    const auto found = findExecutable("trovexenc");
    ASSERT_TRUE(found.has_value());
    // Finding the name alone is not enough: the path that was found must also count as an included
    // tool.
    EXPECT_TRUE(isIncludedTool(*found));
}

TEST(Helpers, HeifDecDecodesToPngAndReportsItsVersion) {
    // A machine without the tools skips the test, so a pass there says nothing about decoding.
    if (!QFileInfo(helpersDirectoryPath() + "/heif-dec").isExecutable()) GTEST_SKIP() << "no Helpers/heif-dec";
    if (!findExecutable("heif-convert") || !findExecutable("heif-enc")) GTEST_SKIP() << "libheif tools missing";
    QTemporaryDir dir;
    const QString png = dir.filePath("in.png");
    ASSERT_TRUE(testImage(32, 24).save(png));
    const QString heic = dir.filePath("in.heic");
    QProcess enc;
    enc.start(*findExecutable("heif-enc"), {"-q", "60", png, "-o", heic});
    ASSERT_TRUE(enc.waitForFinished(20000));
    // The HEIC file is only test input, so an encoder that cannot make one leads to a skip and not
    // a failure.
    if (enc.exitCode() != 0 || !QFileInfo::exists(heic)) GTEST_SKIP() << "heif-enc cannot encode here";

    const QString decoded = dir.filePath("out-decoded.png");
    // runTool reports failure by throwing, so a failed decode ends the test before the size check.
    runTool("heif-dec", {heic, decoded}, CancellationToken());
    EXPECT_EQ(QImage(decoded).size(), QSize(32, 24));
    EXPECT_TRUE(parseVersion(outputOf(helpersDirectoryPath() + "/heif-dec", {"--version"}, 5.0)).has_value());
    // A PNG is not HEIF input, and the tool's refusal must surface as a CompressionError.
    EXPECT_THROW(runTool("heif-dec", {png, dir.filePath("x.png")}, CancellationToken()), CompressionError);
}
