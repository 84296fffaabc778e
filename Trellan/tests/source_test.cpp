/*
 * Checks how a source picture becomes encoder input: prepareSource writes a 16-bit PNG into a job
 * folder, and inputURL then picks between the original and that copy for a codec.
 * readSourceMetadata fills the struct that specLines, summaryLine and dpiText turn into text. The
 * SourceTest fixture gives each of its tests a folder and a manager of its own. Pictures are made
 * on the spot, and two of the makers assemble PNG chunks by hand, sharing crc32 for the checksums.
 */
#include "SourcePreparation.h"

#include "EncodedFileInspection.h"
#include "ProcessInfrastructure.h"

#include "test_support.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>

#include <cmath>
#include <QtEndian>

using namespace vistrix;
using namespace vistrix::testing;

namespace {

// The CRC that PNG stores at the end of a chunk, taken over the chunk's type and body but not its
// length. It works bit by bit, starts with all ones and returns the complement.
quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        // Through unsigned char, because a negative char would be sign-extended and flip the upper
        // 24 bits as well.
        crc ^= static_cast<unsigned char>(ch);
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes a PNG of the test image with a cICP chunk after the header.
void writePngWithCicp(const QString& path, int primaries, int transfer) {
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(testImage(16, 16).save(&buffer, "png"));
    }
    QByteArray chunk;
    QByteArray body = QByteArray("cICP") + char(primaries) + char(transfer) + char(0) + char(1);
    char be[4];
    // The length field counts the four data bytes and leaves out the type, while the checksum
    // below covers both.
    qToBigEndian<quint32>(4, be);
    chunk.append(be, 4);
    chunk.append(body);
    qToBigEndian<quint32>(crc32(body), be);
    chunk.append(be, 4);
    // The signature takes 8 bytes and IHDR 25 (length 4, type 4, data 13, checksum 4), so the
    // chunk lands at offset 33, ahead of the image data, as PNG demands of colour information.
    png.insert(8 + 25, chunk);  // signature + IHDR chunk
    writeFile(path, png);
}

class SourceTest : public ::testing::Test {
protected:
    void SetUp() override { manager = std::make_unique<TemporaryDirectoryManager>(base.filePath("Trellan")); }
    // Declared before the manager and so destroyed after it: the folder outlives the manager that
    // works beneath it.
    QTemporaryDir base;
    std::unique_ptr<TemporaryDirectoryManager> manager;
};

}  // namespace

TEST_F(SourceTest, PreparedPngIsSixteenBitAndCodecsChooseTheirInput) {
    const QString png = base.filePath("photo.png");
    ASSERT_TRUE(testImage(20, 10).save(png));
    const PreparedCompressionSource s = prepareSource(png, *manager);
    EXPECT_EQ(s.preparedURL, s.temporaryDirectory + "/source.png");
    EXPECT_EQ(QFileInfo(s.temporaryDirectory).absolutePath(), manager->rootDirectory());
    EXPECT_EQ(pngBitDepth(s.preparedURL), 16);
    EXPECT_EQ(QImage(s.preparedURL).size(), QSize(20, 10));
    ASSERT_TRUE(s.sourceContentType.has_value());
    EXPECT_EQ(*s.sourceContentType, ContentTypes::png());
    // The choice depends on the codec: trovex and JPEG XL take this PNG as it is, HEIF and JPEG
    // get the 16-bit copy.
    EXPECT_EQ(inputURL(s, CompressionCodec::trovex), png);
    EXPECT_EQ(inputURL(s, CompressionCodec::jpegXL), png);
    EXPECT_EQ(inputURL(s, CompressionCodec::heif), s.preparedURL);
    EXPECT_EQ(inputURL(s, CompressionCodec::jpeg), s.preparedURL);
    removeTemporaryDirectory(s);
    EXPECT_FALSE(QFileInfo::exists(s.temporaryDirectory));
}

TEST_F(SourceTest, PqSourceAlwaysGoesThroughThePreparedPng) {
    const QString png = base.filePath("hdr.png");
    writePngWithCicp(png, 9, 16);
    const PreparedCompressionSource s = prepareSource(png, *manager);
    ASSERT_TRUE(s.displayMetadata.colorSpace.has_value());
    EXPECT_EQ(s.displayMetadata.colorSpace->hdrTransfer, HdrTransfer::pq);
    // Covers trovex and JPEG XL too, which take an ordinary PNG directly in the test above.
    for (CompressionCodec c : allCodecs()) EXPECT_EQ(inputURL(s, c), s.preparedURL) << rawValue(c).toStdString();
}

TEST_F(SourceTest, GraySourceIsRenderedInLinearSrgb) {
    const QString gray = base.filePath("gray.png");
    ASSERT_TRUE(testImage(16, 16).convertToFormat(QImage::Format_Grayscale8).save(gray));
    const PreparedCompressionSource s = prepareSource(gray, *manager);
    const QImage prepared(s.preparedURL);
    ASSERT_FALSE(prepared.isNull());
    EXPECT_EQ(prepared.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    // Mid grey of the file becomes its linear-light value.
    const QImage source = QImage(gray).convertToFormat(QImage::Format_Grayscale8);
    const int v = qGray(source.pixel(8, 8));
    // Undoes the sRGB curve: a straight line up to 0.04045, a power of 2.4 above. A file value of
    // 128 is 0.502 and becomes about 0.216, so for mid greys the tolerance of 0.01 clearly
    // separates converted from unconverted pixels.
    const double linear = v / 255.0 <= 0.04045 ? v / 255.0 / 12.92 : std::pow((v / 255.0 + 0.055) / 1.055, 2.4);
    EXPECT_NEAR(prepared.pixelColor(8, 8).redF(), linear, 0.01);
}

// The prepared copy of a grey source carries a linear-light profile; the
// metric tool reads it through that profile, so source and prepared copy score
// as the same picture.
TEST_F(SourceTest, GraySourceAndItsPreparedCopyScoreAsTheSamePicture) {
    if (!QFileInfo(helpersDirectoryPath() + "/ssimulacra2").isExecutable()) GTEST_SKIP() << "no Helpers/ssimulacra2";
    const QString gray = base.filePath("gray.png");
    ASSERT_TRUE(testImage(64, 64).convertToFormat(QImage::Format_Grayscale8).save(gray));
    const PreparedCompressionSource s = prepareSource(gray, *manager);
    CancellationToken token;
    EXPECT_GT(computeSSIMULACRA2(gray, s.preparedURL, token), 99.0);
    EXPECT_GT(computeSSIMULACRA2(s.preparedURL, gray, token), 99.0);
}

TEST_F(SourceTest, ExtensionAndContentRules) {
    PreparedCompressionSource s;
    // These paths are made up: the choice is expected to follow from the fields of the struct, and
    // an upper-case .JPG ending must not get in the way.
    s.preparedURL = "/w/source.png";
    s.sourceURL = "/u/photo.JPG";
    s.sourceContentType = ContentTypes::jpeg();
    EXPECT_EQ(inputURL(s, CompressionCodec::jpegli), s.preparedURL);
    EXPECT_EQ(inputURL(s, CompressionCodec::jpegXL), s.sourceURL);
    // A PNG named .dat: its content decides.
    const QString dat = base.filePath("picture.dat");
    ASSERT_TRUE(testImage(8, 8).save(dat, "png"));
    s.sourceURL = dat;
    s.sourceContentType = detectContentType(dat);
    ASSERT_TRUE(s.sourceContentType.has_value());
    EXPECT_EQ(*s.sourceContentType, ContentTypes::png());
    EXPECT_EQ(inputURL(s, CompressionCodec::trovex), dat);
    EXPECT_EQ(inputURL(s, CompressionCodec::webP), dat);
    s.sourceContentType.reset();
    EXPECT_EQ(inputURL(s, CompressionCodec::trovex), s.preparedURL);
}

TEST_F(SourceTest, UnreadableSourceLeavesNothingBehind) {
    const QString bogus = base.filePath("broken.png");
    writeFile(bogus, "not an image");
    try {
        prepareSource(bogus, *manager);
        FAIL() << "expected unreadableImage";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.errorDescription(), "Could not read decoded image: broken.png.");
    }
    // The job folder made for the failed source has to be gone; a root that was never created
    // lists as empty too.
    EXPECT_TRUE(QDir(manager->rootDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(SourceTest, MetadataOfAPng) {
    const QString png = base.filePath("m.png");
    ASSERT_TRUE(testImage(12, 7).save(png));
    const SourceImageMetadata m = readSourceMetadata(png, 1, 1);
    EXPECT_EQ(m.pixelWidth, 12);
    EXPECT_EQ(m.pixelHeight, 7);
    EXPECT_EQ(m.bitDepth, 8);
    EXPECT_EQ(m.colorModel, "RGB");
    EXPECT_EQ(m.hasAlpha, false);
    EXPECT_FALSE(m.isJPEG);
    EXPECT_EQ(m.formatDescription, "PNG image");
    // For a file that does not exist the passed size is used, rounded from 10.5 to 11 and from 3.2
    // to 3, and the extension alone marks it as JPEG.
    const SourceImageMetadata missing = readSourceMetadata(base.filePath("none.jpg"), 10.5, 3.2);
    EXPECT_EQ(missing.pixelWidth, 11);
    EXPECT_EQ(missing.pixelHeight, 3);
    EXPECT_TRUE(missing.isJPEG);
    EXPECT_FALSE(missing.formatDescription.has_value());
}

namespace {

// Lays out length, type, body and checksum. Exactly four bytes are read from type, so it must have
// at least that many; an empty body, as in IEND, gives a valid chunk of 12 bytes.
QByteArray pngChunk(const char* type, const QByteArray& body) {
    const QByteArray typed = QByteArray(type, 4) + body;
    char be[4];
    qToBigEndian<quint32>(quint32(body.size()), be);
    QByteArray chunk(be, 4);
    chunk += typed;
    qToBigEndian<quint32>(crc32(typed), be);
    return chunk + QByteArray(be, 4);
}

// A black 16-bit RGBA PNG tagged sRGB, written directly (its rows compress to almost
// nothing) so that a picture far beyond the decoders' default allocation
// limit costs little to make.
QByteArray blackRgba16Png(int width, int height) {
    // Width and height fill the first eight bytes; the last three stay zero for the standard
    // compression and filter methods and no interlacing.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(width), header.data());
    qToBigEndian<quint32>(quint32(height), header.data() + 4);
    header[8] = 16;  // bits per sample
    header[9] = 6;   // RGBA
    // Each row is one filter byte, 0 for no filter, and 8 bytes a pixel: 1200 x 1000 needs 1000 *
    // 9601 = 9601000 bytes. The factors are widened first so that large pictures do not overflow
    // int.
    const QByteArray rows(qsizetype(height) * (1 + qsizetype(width) * 8), '\0');
    const QByteArray zlib = qCompress(rows, 1).mid(4);  // without Qt's length prefix
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("sRGB", QByteArray(1, '\0')) +
           pngChunk("IDAT", zlib) +
           pngChunk("IEND", {});
}

}  // namespace

// A picture the decoders' allocation limit refuses is still loaded,
// described and prepared for the encoders: every read raises the limit to
// what 8000 x 8000 at 16 bits per RGBA sample needs. The limit is lowered
// here so that a small picture stands for a large one.
TEST_F(SourceTest, APictureAboveTheDecodeLimitIsRead) {
    const QString png = base.filePath("big.png");
    writeFile(png, blackRgba16Png(1200, 1000));  // 9.6 MB decoded
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        // Set anew in each round, because the limit is shared by the whole process and the
        // function tested in the round before has raised it.
        QImageReader::setAllocationLimit(4);
        ASSERT_TRUE(QImageReader(png).read().isNull()) << "the lowered limit does not refuse the picture";
        if (step == 0) {
            const std::optional<DisplayImage> display = loadDisplayImage(png, std::nullopt, std::nullopt);
            EXPECT_EQ(display ? display->displaySize : QSizeF(), QSizeF(1200, 1000)) << "refused as not an image";
        } else if (step == 1) {
            const SourceImageMetadata m = readSourceMetadata(png, 1, 1);
            EXPECT_EQ(m.pixelWidth, 1200);
            EXPECT_EQ(m.bitDepth, 16);
            EXPECT_EQ(m.colorProfileName.value_or("<none>"), QColorSpace(QColorSpace::SRgb).description());
        } else {
            const QString folder = base.filePath("prepared");
            ASSERT_TRUE(QDir().mkpath(folder));
            QString prepared;
            EXPECT_NO_THROW(prepared = writePreparedPNG(png, folder));
            // size() takes the dimensions from the header, so the 16-bit copy need not be decoded
            // here.
            EXPECT_EQ(QImageReader(prepared).size(), QSize(1200, 1000));
        }
        // Integer division gives 512000000 / 1048576 = 488, in megabytes as Qt counts the limit.
        EXPECT_GE(QImageReader::allocationLimit(), 8000 * 8000 * 8 / (1024 * 1024));
    }
}

// With the decoded picture's colour space given, the profile name is that
// space's, not read from the file again.
TEST_F(SourceTest, MetadataTakesTheProfileNameFromTheDecodedSpace) {
    const QString png = base.filePath("named.png");
    ASSERT_TRUE(testImage(6, 4).save(png));
    QColorSpace p3(QColorSpace::DisplayP3);
    EXPECT_EQ(readSourceMetadata(png, 1, 1, p3).colorProfileName.value_or("<none>"), p3.description());
    // An untagged decode names the colour model instead.
    EXPECT_EQ(readSourceMetadata(png, 1, 1, QColorSpace()).colorProfileName.value_or("<none>"), "RGB");
}

TEST(SpecLines, OptionalLinesAppearOnlyWithTheirValues) {
    SourceImageMetadata m;
    m.pixelWidth = 640;
    m.pixelHeight = 480;
    // Bit depth and profile keep their lines with a placeholder; the other optional lines vanish.
    // Units are decimal: 999 stays in bytes, 1000 becomes 1.0 KB.
    EXPECT_EQ(specLines(999, m), (QStringList{"File Size: 999 bytes", "Dimensions: 640 x 480 px", "Bit Depth: --",
                                              "Color Profile: --"}));
    EXPECT_EQ(summaryLine(1500, m), "640 x 480 px  |  bit depth unknown  |  profile unknown  |  1.5 KB");
    m.bitDepth = 8;
    m.colorModel = "RGB";
    m.colorProfileName = "RGB";
    m.hasAlpha = true;
    m.dpiWidth = 72;
    m.dpiHeight = 72;
    m.orientation = 6;
    m.hasHDRGainMap = true;
    EXPECT_EQ(specLines(1000, m),
              (QStringList{"File Size: 1.0 KB", "Dimensions: 640 x 480 px", "Bit Depth: 8-bit", "Color Model: RGB",
                           "Color Profile: RGB", "HDR: Gain map (SDR base image)", "Alpha: yes", "DPI: 72",
                           "Orientation: 6"}));
    EXPECT_EQ(summaryLine(1000, m), "640 x 480 px  |  8-bit + alpha  |  RGB + HDR gain map  |  1.0 KB");
    // Equal values are printed once, as in 72 above; unequal ones appear as a pair, and a missing
    // one leaves no text at all.
    m.dpiHeight = 96;
    EXPECT_EQ(dpiText(m), "72 x 96");
    m.dpiHeight.reset();
    EXPECT_FALSE(dpiText(m).has_value());
}
