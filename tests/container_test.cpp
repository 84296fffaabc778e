/*
 * Checks the byte layout that write_container gives a JPEG XL container: the fixed boxes around a
 * codestream, then the optional gain map, Exif and XMP boxes, plain or compressed. The expected
 * bytes are spelled out by hand, or the output is split again by a small parser kept here, so the
 * writer is not checked against its own code. A fake compressor records what it is handed and
 * returns a predictable result. The last test gives whole files, built around a real image header,
 * to jxlinfo.
 */
#include "container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "external_tools.h"
#include "image_header.h"

namespace trovex {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a string literal, embedded zeros included.
template <size_t N>
Bytes text(const char (&s)[N]) {
  // N counts the literal's closing zero, which is left off: "MM\0*exif" gives 8 bytes, where a
  // strlen-based copy would stop after "MM".
  return Bytes(s, s + N - 1);
}

// A header-only codestream of a 3x2 8-bit sRGB image.
Bytes small_codestream() {
  const ColorEncoding srgb;
  const OpsinMatrices opsin = opsin_matrices_default();
  ImageMetadataInput in;
  in.color_encoding = &srgb;
  in.opsin = &opsin;
  // The reference reader reports an XYB image as lossy, and the line expected from jxlinfo below
  // relies on that.
  in.xyb_encoded = true;
  BitWriter w = BitWriter::codestream();
  write_size_header(3, 2, w);
  write_image_metadata(in, nullptr, w);
  Bytes bytes = w.take_bytes();
  bytes.push_back(0);  // where the first frame would start
  return bytes;
}

// The payload excludes the size and type fields, but keeps whatever a box puts before its data,
// such as the four zero bytes of Exif or the inner type of brob.
struct Box {
  std::string type;
  Bytes payload;
};

// Splits a container into its boxes (both size forms).
std::vector<Box> parse_boxes(const Bytes& file) {
  std::vector<Box> boxes;
  size_t pos = 0;
  while (pos < file.size()) {
    EXPECT_LE(pos + 8, file.size());
    // An EXPECT only records the failure, so each check is repeated as a break to keep the loop
    // from reading past the end or standing still.
    if (pos + 8 > file.size()) break;
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | file[pos + i];
    std::string type(file.begin() + static_cast<long>(pos) + 4,
                     file.begin() + static_cast<long>(pos) + 8);
    size_t header = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the header
    // 16 bytes. Either size counts the header as well as the payload.
    if (size == 1) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | file[pos + 8 + i];
      header = 16;
    }
    EXPECT_GE(size, header);
    EXPECT_LE(pos + size, file.size());
    if (size < header || pos + size > file.size()) break;
    boxes.push_back({type, Bytes(file.begin() + static_cast<long>(pos + header),
                                 file.begin() + static_cast<long>(pos + size))});
    pos += size;
  }
  return boxes;
}

std::vector<std::string> types_of(const std::vector<Box>& boxes) {
  std::vector<std::string> types;
  for (const Box& b : boxes) types.push_back(b.type);
  return types;
}

// Stands in for a Brotli compressor. Its output is C0 DE and the low byte of the input length, so
// a test can tell from the box alone which input went in.
class CountingCompressor : public MetadataCompressor {
 public:
  explicit CountingCompressor(bool fail_on_exif = false) : fail_on_exif_(fail_on_exif) {}
  EncodeResult compress(std::span<const uint8_t> bytes) const override {
    calls.push_back(Bytes(bytes.begin(), bytes.end()));
    // The call is recorded before this check, so a size of 1 means the first call, whatever its
    // payload. It is the Exif call only because write_container compresses Exif ahead of XMP.
    if (fail_on_exif_ && calls.size() == 1) {
      return EncodeError::GainMapError{"compressor refused"};
    }
    Bytes out = {0xC0, 0xDE};
    out.push_back(static_cast<uint8_t>(bytes.size()));
    return out;
  }
  // Mutable because compress is const in the interface yet has to log its input.
  mutable std::vector<Bytes> calls;

 private:
  bool fail_on_exif_;
};

TEST(Container, BareMinimumIsExactlyTheFixedBoxesAroundTheCodestream) {
  const Bytes cs = {0xFF, 0x0A, 1, 2, 3};
  for (uint8_t level : {uint8_t{5}, uint8_t{10}}) {
    EncodeResult r = write_container(cs, level, std::nullopt, std::nullopt, nullptr, std::nullopt);
    ASSERT_TRUE(r.ok());
    const Bytes& f = r.bytes();
    // Signature 12, file type 20, level 9 and the codestream box's 8-byte header: 49 bytes, plus 5
    // of codestream, make 54.
    ASSERT_EQ(f.size(), 12u + 20 + 9 + 8 + cs.size());
    const Bytes expected_head = {
        0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A,           // signature
        0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'j', 'x', 'l', ' ', 0, 0, 0, 0,  // file type
        'j', 'x', 'l', ' ',                                                  //
        0, 0, 0, 0x09, 'j', 'x', 'l', 'l', level,                            // level
        0, 0, 0, 0x0D, 'j', 'x', 'l', 'c'};                                  // codestream
    EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<long>(expected_head.size())),
              expected_head);
    EXPECT_EQ(Bytes(f.end() - static_cast<long>(cs.size()), f.end()), cs);
  }
}

TEST(Container, MetadataBoxesFollowTheCodestreamInFixedOrder) {
  const Bytes exif = text("MM\0*exif");
  const Bytes xmp = text("<x:xmpmeta/>");
  const Bytes gain = {9, 8, 7};
  EncodeResult r = write_container({0xFF, 0x0A}, 10, exif, xmp, nullptr, gain);
  ASSERT_TRUE(r.ok());
  const std::vector<Box> boxes = parse_boxes(r.bytes());
  // The gain map is the last argument but its box comes first of the three metadata boxes.
  EXPECT_EQ(types_of(boxes),
            (std::vector<std::string>{"JXL ", "ftyp", "jxll", "jxlc", "jhgm", "Exif", "xml "}));
  // Stops the test here, as the lines below index up to box 6.
  ASSERT_EQ(boxes.size(), 7u);
  EXPECT_EQ(boxes[4].payload, gain);
  // An Exif box starts with a four-byte offset to the TIFF header, zero when the header follows at
  // once.
  Bytes exif_payload = {0, 0, 0, 0};
  exif_payload.insert(exif_payload.end(), exif.begin(), exif.end());
  EXPECT_EQ(boxes[5].payload, exif_payload);  // 8 + 4 + |E| bytes in all
  EXPECT_EQ(boxes[6].payload, xmp);
}

TEST(Container, CompressorTurnsMetadataIntoBrotliBoxes) {
  const Bytes exif = text("exif-bytes");
  const Bytes xmp = text("xmp-bytes");
  CountingCompressor compressor;
  EncodeResult r = write_container({0xFF, 0x0A}, 5, exif, xmp, &compressor, std::nullopt);
  ASSERT_TRUE(r.ok());
  const std::vector<Box> boxes = parse_boxes(r.bytes());
  EXPECT_EQ(types_of(boxes),
            (std::vector<std::string>{"JXL ", "ftyp", "jxll", "jxlc", "brob", "brob"}));
  ASSERT_EQ(compressor.calls.size(), 2u);
  Bytes exif_payload = {0, 0, 0, 0};
  exif_payload.insert(exif_payload.end(), exif.begin(), exif.end());
  EXPECT_EQ(compressor.calls[0], exif_payload);  // the offset is compressed with the data
  EXPECT_EQ(compressor.calls[1], xmp);
  // A brob payload opens with the original box type, uncompressed. The final 14 is the 4 offset
  // bytes plus the 10 of "exif-bytes"; XMP has no offset, hence 9 below.
  EXPECT_EQ(boxes[4].payload, (Bytes{'E', 'x', 'i', 'f', 0xC0, 0xDE, 14}));
  EXPECT_EQ(boxes[5].payload, (Bytes{'x', 'm', 'l', ' ', 0xC0, 0xDE, 9}));
}

TEST(Container, CompressorFailureIsReturnedBeforeXmpIsTouched) {
  CountingCompressor compressor(/*fail_on_exif=*/true);
  EncodeResult r =
      write_container({0xFF, 0x0A}, 5, text("e"), text("x"), &compressor, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EncodeError(EncodeError::GainMapError{"compressor refused"}));
  EXPECT_EQ(compressor.calls.size(), 1u);
}

TEST(Container, LargePayloadsSwitchToTheSixtyFourBitSize) {
  const char type[4] = {'j', 'x', 'l', 'c'};
  Bytes small;
  // With the 8-byte header the total is 0xFFFFFFFF, the largest a 32-bit size can hold. One
  // payload byte more needs the long form, whose 16-byte header makes the total 0x100000008. Only
  // headers are written, so no 4 GiB buffer is needed.
  write_box_header(small, BoxType(type), 0xFFFFFFF7u);
  EXPECT_EQ(small, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'j', 'x', 'l', 'c'}));
  Bytes large;
  write_box_header(large, BoxType(type), 0xFFFFFFF8u);
  EXPECT_EQ(large, (Bytes{0, 0, 0, 1, 'j', 'x', 'l', 'c', 0, 0, 0, 1, 0, 0, 0, 0x08}));
}

// ---------------------------------------------------------------------------
// Listed by the JPEG XL reference reader.

using test_tools::run_jxlinfo;

TEST(Container, ReferenceReaderListsEveryBox) {
  if (access("/usr/bin/jxlinfo", X_OK) != 0) GTEST_SKIP() << "jxlinfo is not installed";
  // A minimal big-endian TIFF header of 10 bytes: the directory is at offset 8 and has no entries.
  // Its box is therefore 8 + 4 + 10 = 22 bytes.
  const Bytes exif = text("MM\0*\0\0\0\x08\0\0");
  const Bytes xmp = text("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const Bytes cs = small_codestream();

  EncodeResult plain = write_container(cs, 10, exif, xmp, nullptr, Bytes{1, 2, 3, 4});
  ASSERT_TRUE(plain.ok());
  const std::string out = run_jxlinfo(plain.bytes(), "plain");
  EXPECT_EQ(out.find("JXL_FAILURE"), std::string::npos) << out;
  for (const std::string& line :
       {std::string("box: type: \"JXL \" size: 12"), std::string("box: type: \"ftyp\" size: 20"),
        std::string("box: type: \"jxll\" size: 9"),
        "box: type: \"jxlc\" size: " + std::to_string(8 + cs.size()),
        std::string("JPEG XL image, 3x2, lossy, 8-bit RGB"),
        std::string("box: type: \"jhgm\" size: 12"),
        "box: type: \"Exif\" size: " + std::to_string(8 + 4 + exif.size()),
        "box: type: \"xml \" size: " + std::to_string(8 + xmp.size())}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // The fake output is not a Brotli stream, so only the reader's naming of the inner types is
  // checked, not the unpacked content.
  CountingCompressor compressor;
  EncodeResult packed = write_container(cs, 5, exif, xmp, &compressor, std::nullopt);
  ASSERT_TRUE(packed.ok());
  const std::string out2 = run_jxlinfo(packed.bytes(), "brob");
  EXPECT_NE(out2.find("JPEG XL image, 3x2"), std::string::npos) << out2;
  EXPECT_NE(out2.find("Brotli-compressed Exif metadata"), std::string::npos) << out2;
  // The two spaces are intended: the box type "xml " itself ends in one.
  EXPECT_NE(out2.find("Brotli-compressed xml  metadata"), std::string::npos) << out2;
}

}  // namespace
}  // namespace trovex
