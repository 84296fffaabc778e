// Files with a gain map, through the public encode entry points: the
// container read back box by box with a reader of its own, the gain-map box's
// fields against what the request asked for, the gain-map codestream and the
// base image decoded by djxl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"
#include "gain_map.h"

namespace trovex {
namespace {

using Bytes = std::vector<uint8_t>;
using test_tools::hash32;

uint64_t read_be(const Bytes& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

struct Box {
  std::string type;
  Bytes payload;
};

// The boxes of a container in file order; nothing when the bytes do not
// start with the signature box or a box header does not fit the file.
std::optional<std::vector<Box>> read_boxes(const Bytes& file) {
  static const Bytes SIGNATURE = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (file.size() < SIGNATURE.size() || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), file.begin())) {
    return std::nullopt;
  }
  std::vector<Box> boxes;
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 8) return std::nullopt;
    uint64_t size = read_be(file, at, 4);
    size_t header = 8;
    if (size == 1) {
      if (file.size() - at < 16) return std::nullopt;
      size = read_be(file, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = file.size() - at;
    }
    if (size < header || size > file.size() - at) return std::nullopt;
    Box box;
    box.type.assign(file.begin() + at + 4, file.begin() + at + 8);
    box.payload.assign(file.begin() + at + header, file.begin() + at + size);
    boxes.push_back(std::move(box));
    at += size;
  }
  return boxes;
}

std::string box_types(const std::vector<Box>& boxes) {
  std::string s;
  for (const Box& b : boxes) s += (s.empty() ? "" : ",") + b.type;
  return s;
}

const Box* find_box(const std::vector<Box>& boxes, const std::string& type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// The codestream of a file: the file itself when bare, else its "jxlc" box.
Bytes codestream_of(const Bytes& file) {
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0x0A) return file;
  const auto boxes = read_boxes(file);
  if (!boxes) return {};
  const Box* c = find_box(*boxes, "jxlc");
  return c != nullptr ? c->payload : Bytes{};
}

// The fields of a gain-map box's payload, read as its layout says.
struct BundleFields {
  uint8_t version = 0xFF;
  Bytes metadata, colour, icc, codestream;
};

std::optional<BundleFields> read_bundle(const Bytes& b) {
  BundleFields f;
  size_t at = 0;
  auto take = [&](size_t n, Bytes& out) {
    if (b.size() - at < n) return false;
    out.assign(b.begin() + at, b.begin() + at + n);
    at += n;
    return true;
  };
  if (b.size() < 3) return std::nullopt;
  f.version = b[0];
  const size_t m = read_be(b, 1, 2);
  at = 3;
  if (!take(m, f.metadata) || b.size() - at < 1) return std::nullopt;
  const size_t k = b[at++];
  if (!take(k, f.colour) || b.size() - at < 4) return std::nullopt;
  const size_t j = read_be(b, at, 4);
  at += 4;
  if (!take(j, f.icc)) return std::nullopt;
  f.codestream.assign(b.begin() + at, b.end());
  return f;
}

// One channel in the common-denominator form: minimum -1/8 (a signed
// numerator), maximum 3/8, gamma 1, offsets 1/64 each (as 8ths: the
// denominators agree), base headroom 0, alternate headroom 2.
GainMapMetadata one_channel_metadata() {
  GainMapMetadata m;
  for (int c = 0; c < 3; ++c) {
    m.gain_map_min_n[c] = static_cast<uint32_t>(-1);
    m.gain_map_max_n[c] = 3;
    m.gamma_n[c] = 8;
    m.base_offset_n[c] = 1;
    m.alternate_offset_n[c] = 1;
    m.gain_map_min_d[c] = m.gain_map_max_d[c] = m.gamma_d[c] = m.base_offset_d[c] = m.alternate_offset_d[c] = 8;
  }
  m.base_hdr_headroom_n = 0;
  m.alternate_hdr_headroom_n = 16;
  m.base_hdr_headroom_d = m.alternate_hdr_headroom_d = 8;
  m.use_base_colour_space = true;
  return m;
}

// Its ISO 21496-1 bytes, written out by hand.
const Bytes ONE_CHANNEL_METADATA_BYTES = {
    0, 0, 0, 0,                   // versions
    0x48,                         // use base colour space, common denominator
    0, 0, 0, 8,                   // common denominator
    0, 0, 0, 0,                   // base headroom
    0, 0, 0, 16,                  // alternate headroom
    0xFF, 0xFF, 0xFF, 0xFF,       // minimum -1
    0, 0, 0, 3,                   // maximum
    0, 0, 0, 8,                   // gamma
    0, 0, 0, 1,                   // base offset
    0, 0, 0, 1,                   // alternate offset
};

// Samples of a smooth picture with a little noise, `channels` per pixel, at
// most `max`.
template <class T>
std::vector<T> picture(uint64_t w, uint64_t h, int channels, uint32_t max, uint32_t seed) {
  std::vector<T> s(w * h * channels);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const double ramp = (double(x) / w * (c + 1) + double(y) / h) / (c + 2);
        const double noise = (hash32(uint32_t((y * w + x) * 4 + c) ^ seed) & 15) / 256.0;
        const double v = std::min(1.0, ramp + noise);
        s[(y * w + x) * channels + c] = static_cast<T>(v * max + 0.5);
      }
    }
  }
  return s;
}

// The base image's layout and the entry point it goes through.
enum class Base { Gray8, Rgb8, Rgba8, Rgb16 };

struct FileCase {
  const char* name;
  Base base;
  bool base_lossless;
  uint8_t layout;     // of the gain map
  uint8_t map_depth;  // of the gain map (16-bit layouts)
  bool map_lossless;
  bool exif;
  uint8_t level;  // the container's
};

constexpr uint64_t W = 64, H = 48, MW = 16, MH = 12;

GainMapInput gain_map_input(const FileCase& c) {
  GainMapInput g;
  g.layout = c.layout;
  g.bit_depth = c.map_depth;
  g.width = MW;
  g.height = MH;
  g.lossless = c.map_lossless;
  g.metadata = one_channel_metadata();
  const int spp = (c.layout & 1) ? 3 : 1;
  if (c.layout >= 2) {
    g.samples = picture<uint16_t>(MW, MH, spp, (1u << c.map_depth) - 1, 7);
  } else {
    g.samples = picture<uint8_t>(MW, MH, spp, 255, 7);
  }
  return g;
}

struct BaseImage {
  Bytes samples8;
  std::vector<uint16_t> samples16;
};

BaseImage base_image(Base b) {
  BaseImage im;
  switch (b) {
    case Base::Gray8:
      im.samples8 = picture<uint8_t>(W, H, 1, 255, 1);
      break;
    case Base::Rgb8:
      im.samples8 = picture<uint8_t>(W, H, 3, 255, 1);
      break;
    case Base::Rgba8:
      im.samples8 = picture<uint8_t>(W, H, 4, 255, 1);
      break;
    case Base::Rgb16:
      im.samples16 = picture<uint16_t>(W, H, 3, 65535, 1);
      break;
  }
  return im;
}

EncodeResult encode_base(Base b, const BaseImage& im, const EncoderOptions& o) {
  switch (b) {
    case Base::Gray8:
      return encode_gray8(im.samples8.data(), im.samples8.size(), std::nullopt, W, H, o);
    case Base::Rgb8:
      return encode_rgb8(im.samples8.data(), im.samples8.size(), W, H, o);
    case Base::Rgba8:
      return encode_rgba8(im.samples8.data(), im.samples8.size(), W, H, o);
    case Base::Rgb16:
      return encode_rgb16(im.samples16.data(), im.samples16.size(), W, H, false, o, SampleDepth::Bits16);
  }
  return EncodeError::ZeroDimensions{};
}

EncoderOptions base_options(const FileCase& c) {
  EncoderOptions o = encoder_options_default();
  o.num_threads = 2;
  o.lossless = c.base_lossless;
  if (c.exif) o.exif = Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  return o;
}

// The gain-map image encoded on its own by the entry point of its layout,
// with the options the gain-map step derives.
Bytes gain_map_alone(const FileCase& c, const EncoderOptions& base) {
  const GainMapInput g = gain_map_input(c);
  const EncoderOptions o = gain_map_encode_options(base, g);
  const SampleDepth depth = c.map_depth == 10 ? SampleDepth::Bits10
                            : c.map_depth == 12 ? SampleDepth::Bits12
                                                : SampleDepth::Bits16;
  EncodeResult r = [&]() -> EncodeResult {
    if (c.layout < 2) {
      const auto& s = std::get<Bytes>(g.samples);
      return c.layout == 0 ? encode_gray8(s.data(), s.size(), std::nullopt, MW, MH, o)
                           : encode_rgb8(s.data(), s.size(), MW, MH, o);
    }
    const auto& s = std::get<std::vector<uint16_t>>(g.samples);
    return c.layout == 2 ? encode_gray16(s.data(), s.size(), std::nullopt, MW, MH, o, depth)
                         : encode_rgb16(s.data(), s.size(), MW, MH, false, o, depth);
  }();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? codestream_of(r.bytes()) : Bytes{};
}

class GainMapFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(GainMapFiles, BoxCarriesThePreparedBundleAndTheBaseDecodesAsWithout) {
  const FileCase& c = GetParam();
  const BaseImage im = base_image(c.base);
  EncoderOptions plain = base_options(c);
  EncoderOptions with = plain;
  with.gain_map = gain_map_input(c);

  const EncodeResult file = encode_base(c.base, im, with);
  ASSERT_TRUE(file.ok()) << file.error().message();
  const EncodeResult without = encode_base(c.base, im, plain);
  ASSERT_TRUE(without.ok()) << without.error().message();

  const auto boxes = read_boxes(file.bytes());
  ASSERT_TRUE(boxes.has_value()) << "not a well-formed container";
  EXPECT_EQ(box_types(*boxes), c.exif ? "JXL ,ftyp,jxll,jxlc,jhgm,Exif" : "JXL ,ftyp,jxll,jxlc,jhgm");
  const Box* level = find_box(*boxes, "jxll");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->payload, Bytes{c.level});

  // The base codestream is the one written without a gain map.
  const Box* jxlc = find_box(*boxes, "jxlc");
  ASSERT_NE(jxlc, nullptr);
  EXPECT_TRUE(jxlc->payload == codestream_of(without.bytes())) << "the gain map changed the base codestream";

  // The box holds the bundle the gain-map step prepares, field by field.
  const Box* jhgm = find_box(*boxes, "jhgm");
  ASSERT_NE(jhgm, nullptr);
  const GainMapResult prepared = prepare_gain_map(with);
  ASSERT_TRUE(std::holds_alternative<GainMapBundle>(prepared));
  EXPECT_TRUE(jhgm->payload == std::get<GainMapBundle>(prepared).bytes);
  const std::optional<BundleFields> f = read_bundle(jhgm->payload);
  ASSERT_TRUE(f.has_value()) << "gain-map box shorter than its fields";
  EXPECT_EQ(f->version, 0);
  EXPECT_EQ(f->metadata, ONE_CHANNEL_METADATA_BYTES);
  EXPECT_TRUE(f->colour.empty());
  EXPECT_TRUE(f->icc.empty());
  ASSERT_GE(f->codestream.size(), 2u);
  EXPECT_EQ(f->codestream[0], 0xFF);
  EXPECT_EQ(f->codestream[1], 0x0A);
  EXPECT_TRUE(f->codestream == gain_map_alone(c, plain)) << "not the gain-map image's own codestream";

  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  test_tools::ScratchDir dir("trovex_gain_map");
  const uint32_t depth = c.base == Base::Rgb16 ? 16 : 8;
  const int channels = c.base == Base::Gray8 ? 1 : c.base == Base::Rgba8 ? 4 : 3;
  const char* ext = test_tools::pnm_extension(channels);
  // djxl decodes the file with the box, to the picture of the file without it.
  test_tools::write_file(dir / "with.jxl", file.bytes());
  test_tools::write_file(dir / "without.jxl", without.bytes());
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "with.jxl", dir / (std::string("with") + ext), depth));
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "without.jxl", dir / (std::string("without") + ext), depth));
  test_tools::Pnm a, b;
  ASSERT_TRUE(test_tools::read_pnm(dir / (std::string("with") + ext), a));
  ASSERT_TRUE(test_tools::read_pnm(dir / (std::string("without") + ext), b));
  EXPECT_EQ(a.width, W);
  EXPECT_EQ(a.height, H);
  EXPECT_EQ(a.channels, uint32_t(channels));
  EXPECT_TRUE(a.samples == b.samples);
  if (c.base_lossless) {
    const std::vector<uint16_t> input = c.base == Base::Rgb16
                                            ? im.samples16
                                            : std::vector<uint16_t>(im.samples8.begin(), im.samples8.end());
    EXPECT_TRUE(a.samples == input) << "lossless base not decoded exactly";
  }

  // The gain-map codestream decodes on its own: exactly when lossless.
  const int map_channels = (c.layout & 1) ? 3 : 1;
  const uint32_t map_bits = c.layout >= 2 ? c.map_depth : 8;
  const std::string map_pnm = std::string("map") + test_tools::pnm_extension(map_channels);
  test_tools::write_file(dir / "map.jxl", f->codestream);
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "map.jxl", dir / map_pnm, map_bits));
  test_tools::Pnm m;
  ASSERT_TRUE(test_tools::read_pnm(dir / map_pnm, m));
  EXPECT_EQ(m.width, MW);
  EXPECT_EQ(m.height, MH);
  EXPECT_EQ(m.channels, uint32_t(map_channels));
  if (c.map_lossless) {
    const GainMapInput g = gain_map_input(c);
    const std::vector<uint16_t> expected =
        c.layout >= 2 ? std::get<std::vector<uint16_t>>(g.samples)
                      : std::vector<uint16_t>(std::get<Bytes>(g.samples).begin(), std::get<Bytes>(g.samples).end());
    // For 10- and 12-bit images djxl writes the header's maximum but samples
    // scaled to 16 bits; scaled back (exactly, as the scaling is 1 : 1).
    if (std::any_of(m.samples.begin(), m.samples.end(), [&](uint16_t v) { return v > m.maxval; })) {
      for (uint16_t& v : m.samples) v = uint16_t((uint32_t(v) * m.maxval + 32767) / 65535);
    }
    EXPECT_EQ(m.maxval, (1u << map_bits) - 1);
    EXPECT_TRUE(m.samples == expected) << "lossless gain map not decoded exactly";
  }
}

// Level 5 unless the gain map's own codestream (16-bit lossless at 16 bits)
// or the base (16-bit lossless) needs level 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, GainMapFiles,
    ::testing::Values(FileCase{"rgb8_lossy_grey8_map", Base::Rgb8, false, 0, 8, true, false, 5},
                      FileCase{"rgba8_lossy_rgb8_lossy_map_exif", Base::Rgba8, false, 1, 8, false, true, 5},
                      FileCase{"gray8_lossless_rgb16_map", Base::Gray8, true, 3, 16, true, false, 10},
                      FileCase{"gray8_lossy_grey10_lossless_map", Base::Gray8, false, 2, 10, true, false, 5},
                      FileCase{"rgb8_lossy_grey16_lossless_map", Base::Rgb8, false, 2, 16, true, false, 10},
                      FileCase{"rgb16_lossless_grey12_lossy_map", Base::Rgb16, true, 2, 12, false, false, 10}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A flat drawing that the vector-layer trial codes as a layered file: white,
// a blue disc with edges anti-aliased by their coverage, an orange bar; `k`
// scales the shapes.
Bytes drawing(uint64_t w, uint64_t h, double k = 1.0) {
  Bytes rgb(3 * w * h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double dx = x + (sx + 0.5) / 4 - 45.0 * k, dy = y + (sy + 0.5) / 4 - 50.0 * k;
          inside += dx * dx + dy * dy < 30.0 * 30.0 * k * k;
        }
      }
      const double a = inside / 16.0;
      uint8_t c[3] = {uint8_t(255 - a * 235 + 0.5), uint8_t(255 - a * 175 + 0.5), uint8_t(255 - a * 35 + 0.5)};
      if (x >= 90 * k && x < 110 * k && y >= 20 * k && y < 80 * k) {
        c[0] = 240;
        c[1] = 140;
        c[2] = 20;
      }
      for (int ch = 0; ch < 3; ++ch) rgb[3 * (y * w + x) + ch] = c[ch];
    }
  }
  return rgb;
}

// The layered file of the vector trial carries the box as the plain route's
// does, around the layered codestream it writes without a gain map.
TEST(GainMapEntries, LayeredFileCarriesTheBox) {
  const uint64_t w = 180, h = 150;
  const Bytes rgb = drawing(w, h, 1.5);
  EncoderOptions plain = encoder_options_default();
  plain.num_threads = 2;
  plain.vector_layer_trial = true;
  EncoderOptions with = plain;
  // A small flat gain map. The trial weighs the layered file, box included,
  // against an estimate of the plain codestream: the drawing is large enough
  // for the box to stay inside that margin.
  with.gain_map = gain_map_input(FileCase{"", Base::Rgb8, false, 0, 8, true, false, 5});
  with.gain_map->width = with.gain_map->height = 4;
  with.gain_map->samples = Bytes(16, 128);
  const EncodeResult without = encode_rgb8(rgb.data(), rgb.size(), w, h, plain);
  ASSERT_TRUE(without.ok()) << without.error().message();
  const EncodeResult file = encode_rgb8(rgb.data(), rgb.size(), w, h, with);
  ASSERT_TRUE(file.ok()) << file.error().message();
  // Without a gain map the layered file is a bare codestream of two frames,
  // which the plain route never writes for this image.
  plain.vector_layer_trial = false;
  ASSERT_NE(encode_rgb8(rgb.data(), rgb.size(), w, h, plain).bytes(), without.bytes());

  const auto boxes = read_boxes(file.bytes());
  ASSERT_TRUE(boxes.has_value());
  EXPECT_EQ(box_types(*boxes), "JXL ,ftyp,jxll,jxlc,jhgm");
  EXPECT_EQ(find_box(*boxes, "jxll")->payload, Bytes{5});
  EXPECT_TRUE(find_box(*boxes, "jxlc")->payload == without.bytes());
  const GainMapResult prepared = prepare_gain_map(with);
  ASSERT_TRUE(std::holds_alternative<GainMapBundle>(prepared));
  EXPECT_TRUE(find_box(*boxes, "jhgm")->payload == std::get<GainMapBundle>(prepared).bytes);

  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  test_tools::ScratchDir dir("trovex_gain_map");
  test_tools::write_file(dir / "with.jxl", file.bytes());
  test_tools::write_file(dir / "without.jxl", without.bytes());
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "with.jxl", dir / "with.pam", 8));
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "without.jxl", dir / "without.pam", 8));
  test_tools::Pnm a, b;
  ASSERT_TRUE(test_tools::read_pnm(dir / "with.pam", a));
  ASSERT_TRUE(test_tools::read_pnm(dir / "without.pam", b));
  EXPECT_EQ(a.width, w);
  EXPECT_TRUE(a.samples == b.samples);
}

// A request the gain-map step refuses after the sizes (bad metadata, or an
// error of the gain-map image's own encode) ends the encode of every entry
// point, on both routes, with that error and no file.
TEST(GainMapEntries, EveryEntryReturnsTheGainMapError) {
  const Bytes g8(W * H, 100), ga8(2 * W * H, 100), rgb8(3 * W * H, 100), rgba8(4 * W * H, 100);
  const std::vector<uint16_t> g16(W * H, 1000), ga16(2 * W * H, 1000), rgb16(3 * W * H, 1000);
  struct Request {
    const char* name;
    void (*spoil)(GainMapInput&);
    const char* message;
  };
  const Request requests[] = {
      {"zero denominator", [](GainMapInput& g) { g.metadata.gamma_d[2] = 0; },
       "invalid gain map metadata: zero denominator in per-channel gain map parameter"},
      {"nested encode", [](GainMapInput& g) { g.color_encoding.transfer = 200; }, nullptr},
  };
  for (const Request& r : requests) {
    for (bool lossless : {false, true}) {
      EncoderOptions o = encoder_options_default();
      o.num_threads = 1;
      o.lossless = lossless;
      FileCase c{"", Base::Gray8, lossless, 0, 8, true, false, 5};
      o.gain_map = gain_map_input(c);
      r.spoil(*o.gain_map);
      // The nested encode's own error, passed on unchanged.
      std::string expected = r.message != nullptr ? r.message : "";
      if (r.message == nullptr) {
        const GainMapResult p = prepare_gain_map(o);
        ASSERT_TRUE(std::holds_alternative<EncodeError>(p));
        EXPECT_EQ(std::get<EncodeError>(p).kind(), EncodeError::Kind::InvalidOption);
        expected = std::get<EncodeError>(p).message();
      }
      const EncodeResult results[] = {
          encode_gray8(g8.data(), g8.size(), std::nullopt, W, H, o),
          encode_gray_alpha8(ga8.data(), ga8.size(), W, H, o),
          encode_rgb8(rgb8.data(), rgb8.size(), W, H, o),
          encode_rgba8(rgba8.data(), rgba8.size(), W, H, o),
          encode_gray16(g16.data(), g16.size(), std::nullopt, W, H, o, SampleDepth::Bits16),
          encode_gray_alpha16(ga16.data(), ga16.size(), W, H, o),
          encode_rgb16(rgb16.data(), rgb16.size(), W, H, false, o, SampleDepth::Bits12),
      };
      for (size_t i = 0; i < std::size(results); ++i) {
        ASSERT_FALSE(results[i].ok()) << r.name << ", entry " << i << (lossless ? ", lossless" : ", lossy");
        EXPECT_EQ(results[i].error().message(), expected)
            << r.name << ", entry " << i << (lossless ? ", lossless" : ", lossy");
      }
    }
  }
}

}  // namespace
}  // namespace trovex
