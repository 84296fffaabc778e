// The gain-map bundle: request checks, the ISO 21496-1 metadata forms and
// the bundle layout around a lossless gain-map codestream.
#include "gain_map.h"

#include <gtest/gtest.h>

namespace trovex {
namespace {

// All three channels are equal and every denominator is 64, so these values qualify for the
// shortest metadata form. Tests that need a longer form or an error change single fields of the
// result.
GainMapMetadata uniform_metadata() {
  GainMapMetadata m;
  for (int c = 0; c < 3; ++c) {
    m.gain_map_min_n[c] = 0;
    m.gain_map_max_n[c] = 3;
    m.gamma_n[c] = 1;
    m.base_offset_n[c] = 1;
    m.alternate_offset_n[c] = 1;
    m.gain_map_min_d[c] = m.gain_map_max_d[c] = m.gamma_d[c] = m.base_offset_d[c] = m.alternate_offset_d[c] = 64;
  }
  m.base_hdr_headroom_n = 0;
  m.alternate_hdr_headroom_n = 2;
  m.base_hdr_headroom_d = m.alternate_hdr_headroom_d = 64;
  return m;
}

// A refusal is recorded as a non-fatal failure and gives an empty vector, so std::get is not
// reached on the wrong alternative.
std::vector<uint8_t> metadata_bytes(const GainMapMetadata& m) {
  auto r = write_gain_map_metadata(m);
  EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(r));
  return std::holds_alternative<std::vector<uint8_t>>(r) ? std::get<std::vector<uint8_t>>(r)
                                                         : std::vector<uint8_t>{};
}

// Takes any result: a bundle or the empty state gives "(no error)", so a failed comparison prints
// text instead of std::get throwing.
std::string error_text(const GainMapResult& r) {
  return std::holds_alternative<EncodeError>(r) ? std::get<EncodeError>(r).message() : "(no error)";
}

// Walks one metadata value through the three forms by breaking first the equality of the channels,
// then the common denominator, and then checks the flag bits and refusals.
TEST(GainMapMetadata, FormsAndChecks) {
  GainMapMetadata m = uniform_metadata();
  auto one = metadata_bytes(m);
  // 4 version bytes, 1 flag byte, the common denominator (4), two headroom numerators (8) and five
  // numerators for a single channel (20) make 37.
  ASSERT_EQ(one.size(), 37u);
  EXPECT_EQ(one[4], 0x08);
  EXPECT_EQ((std::vector<uint8_t>(one.begin() + 5, one.begin() + 9)), (std::vector<uint8_t>{0, 0, 0, 64}));
  EXPECT_EQ(one[16], 2);  // alternate headroom numerator, big-endian

  // One differing channel forces all three to be written: 17 + 3 * 20 = 77 bytes, with 0x80 added
  // to the flags.
  m.gain_map_max_n[1] = 4;
  auto three = metadata_bytes(m);
  EXPECT_EQ(three.size(), 77u);
  EXPECT_EQ(three[4], 0x88);
  // The channels still differ from the step above. Without a common denominator each value carries
  // its own: 5 + 16 for the headrooms + 3 * 40 = 141 bytes, and flag 0x08 goes away.
  m.gamma_d[2] = 32;
  auto general = metadata_bytes(m);
  EXPECT_EQ(general.size(), 141u);
  EXPECT_EQ(general[4], 0x80);

  GainMapMetadata flags = uniform_metadata();
  flags.backward_direction = flags.use_base_colour_space = true;
  EXPECT_EQ(metadata_bytes(flags)[4], 0x08 | 0x04 | 0x40);

  // Each refusal starts from fresh valid metadata, so only the one spoiled field can cause the
  // message.
  GainMapMetadata zero = uniform_metadata();
  zero.alternate_offset_d[2] = 0;
  EXPECT_EQ(std::get<EncodeError>(write_gain_map_metadata(zero)).message(),
            "invalid gain map metadata: zero denominator in per-channel gain map parameter");
  zero = uniform_metadata();
  zero.base_hdr_headroom_d = 0;
  EXPECT_EQ(std::get<EncodeError>(write_gain_map_metadata(zero)).message(),
            "invalid gain map metadata: zero denominator in HDR headroom");
  zero = uniform_metadata();
  zero.gamma_n[0] = 0;
  EXPECT_EQ(std::get<EncodeError>(write_gain_map_metadata(zero)).message(),
            "invalid gain map metadata: gain map gamma must be non-zero");
}

// Builds a request with a matching sample count for any layout and depth. The depth is not checked
// here, which lets the tests pass an unsupported 9.
EncoderOptions with_gain_map(uint8_t layout, uint8_t depth, uint64_t w, uint64_t h) {
  EncoderOptions o = encoder_options_default();
  o.num_threads = 1;
  GainMapInput g;
  g.layout = layout;
  g.bit_depth = depth;
  g.width = w;
  g.height = h;
  g.lossless = true;
  g.metadata = uniform_metadata();
  // Bit 0 of the layout selects three samples per pixel, and layouts from 2 up hold 16-bit
  // samples: layout 3 at 5 x 3 needs 45 of them.
  const size_t n = w * h * ((layout & 1) ? 3 : 1);
  if (layout >= 2) {
    std::vector<uint16_t> s(n);
    // Below 16 bits the mask keeps samples under 256, within range for 10 and 12 bits too; i = 7
    // gives 259 & 0xFF = 3.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>((i * 37) & (depth == 16 ? 0xFFFF : 0xFF));
    g.samples = s;
  } else {
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i * 13);
    g.samples = s;
  }
  o.gain_map = g;
  return o;
}

TEST(GainMapBundle, RequestChecks) {
  // Without a gain map the result is neither a bundle nor an error, but the monostate alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prepare_gain_map(encoder_options_default())));
  EncoderOptions o = with_gain_map(0, 8, 4, 4);
  o.gain_map->width = 0;
  // Zero width calls for zero samples, so the emptied buffer leaves the dimensions as the only
  // fault.
  o.gain_map->samples = std::vector<uint8_t>{};
  EXPECT_EQ(error_text(prepare_gain_map(o)), "gain map: gain map dimensions must be non-zero");
  o = with_gain_map(0, 8, 4, 4);
  o.gain_map->samples = std::vector<uint8_t>(15);
  EXPECT_EQ(error_text(prepare_gain_map(o)), "gain map: buffer size mismatch: expected 16 samples, got 15");
  o = with_gain_map(2, 9, 4, 4);
  EXPECT_EQ(error_text(prepare_gain_map(o)), "gain map: gain map bit depth must be 8, 10, 12 or 16");
  o = with_gain_map(0, 9, 4, 4);  // not checked for 8-bit layouts
  EXPECT_TRUE(std::holds_alternative<GainMapBundle>(prepare_gain_map(o)));
  // A profile that is present but empty is refused, unlike an absent one. The request is the one
  // just accepted, so nothing else can be at fault.
  o.gain_map->alternate_icc = std::vector<uint8_t>{};
  EXPECT_EQ(error_text(prepare_gain_map(o)), "gain map: alternate ICC profile is empty");
  o = with_gain_map(0, 8, 4, 4);
  // The map is still lossless here, so a negative distance is refused even in that mode.
  o.gain_map->distance = -1.0f;
  EXPECT_EQ(std::get<EncodeError>(prepare_gain_map(o)).kind(), EncodeError::Kind::InvalidDistance);
  o = with_gain_map(1, 8, 4, 4);
  ColorEncoding custom;
  custom.gamma = 1.5;  // no decoder takes an exponent above 1
  o.gain_map->alternate_color_encoding = custom;
  EXPECT_EQ(error_text(prepare_gain_map(o)), "gain map: alternate color encoding cannot be written");
}

TEST(GainMapBundle, Layout) {
  for (uint8_t layout : {0, 1, 2, 3}) {
    const EncoderOptions o = with_gain_map(layout, layout >= 2 ? 16 : 8, 5, 3);
    const GainMapResult r = prepare_gain_map(o);
    ASSERT_TRUE(std::holds_alternative<GainMapBundle>(r)) << error_text(r);
    const auto& b = std::get<GainMapBundle>(r);
    // 16-bit samples need level 10: the nested encode writes a container,
    // whose codestream box the bundle unwraps.
    EXPECT_EQ(b.needs_level_10, layout >= 2);
    const auto meta = metadata_bytes(o.gain_map->metadata);
    ASSERT_GT(b.bytes.size(), 8 + meta.size());
    EXPECT_EQ(b.bytes[0], 0);
    // The metadata length is a big-endian 16-bit field; 37 fits in its low byte, which leaves this
    // one zero.
    EXPECT_EQ(b.bytes[1], 0);
    EXPECT_EQ(b.bytes[2], meta.size());
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), b.bytes.begin() + 3));
    // With 37 metadata bytes this is 40: the colour encoding's length byte, then the ICC length at
    // 41 to 44 and the codestream from 45.
    const size_t at = 3 + meta.size();
    EXPECT_EQ(b.bytes[at], 0);  // no alternate colour encoding
    EXPECT_EQ((std::vector<uint8_t>(b.bytes.begin() + at + 1, b.bytes.begin() + at + 5)),
              (std::vector<uint8_t>{0, 0, 0, 0}));  // no alternate ICC
    EXPECT_EQ(b.bytes[at + 5], 0xFF);  // the gain-map codestream
    EXPECT_EQ(b.bytes[at + 6], 0x0A);
  }
  // With an alternate colour encoding: its bundle, byte-padded, after the metadata.
  EncoderOptions o = with_gain_map(0, 8, 2, 2);
  ColorEncoding pq;
  pq.transfer = 16;
  pq.primaries = 9;
  o.gain_map->alternate_color_encoding = pq;
  const GainMapResult r = prepare_gain_map(o);
  ASSERT_TRUE(std::holds_alternative<GainMapBundle>(r)) << error_text(r);
  const auto& b = std::get<GainMapBundle>(r);
  // 37 is the one-channel metadata size, so this is again the colour encoding's length byte, now
  // expected to be 1 to 7 rather than 0.
  const size_t at = 3 + 37;
  EXPECT_GT(b.bytes[at], 0);
  EXPECT_LT(b.bytes[at], 8);
}

}  // namespace
}  // namespace trovex
