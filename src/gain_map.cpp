/*
 * Runs the encoder a second time on the gain-map image and packs the result with its metadata.
 * prepare_gain_map drives the work: it checks the request, derives the options of the inner
 * encode, chooses the entry point by sample layout, strips the container if the encoder made one,
 * then has the two writers serialise the metadata and join the parts. Failures travel as
 * EncodeError values in the returned variants, and the first one ends the work. Integers are
 * written big-endian.
 */
#include "gain_map.h"

#include <cmath>
#include <string>

#include "bit_writer.h"
#include "encode_image.h"
#include "icc_codec.h"
#include "image_header.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

EncodeError gain_map_error(std::string text) { return EncodeError::GainMapError{std::move(text)}; }

// Appends v with its most significant byte first, so 0x00000102 becomes 0, 0, 1, 2. The shift is
// signed so that stepping below 0 ends the loop.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Inverse of put_u32, used on box headers. It has no bounds check, so the caller must know that
// four bytes follow `at`.
uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

// Validates first, then decides on two independent savings, one channel instead of three and one
// shared denominator. Both go into the flag byte, because a reader needs them to know what
// follows. Fractions are compared and written as given, not reduced: 1/2 and 2/4 count as
// different.
std::variant<std::vector<uint8_t>, EncodeError> write_gain_map_metadata(const GainMapMetadata& m) {
  auto invalid = [](const char* text) { return EncodeError(EncodeError::InvalidGainMapMetadata{text}); };
  // Denominators in GainMapMetadata start at zero, so a record that was never filled in is
  // refused.
  if (m.base_hdr_headroom_d == 0 || m.alternate_hdr_headroom_d == 0) {
    return invalid("zero denominator in HDR headroom");
  }
  for (int c = 0; c < 3; ++c) {
    if (m.gain_map_min_d[c] == 0 || m.gain_map_max_d[c] == 0 || m.gamma_d[c] == 0 || m.base_offset_d[c] == 0 ||
        m.alternate_offset_d[c] == 0) {
      return invalid("zero denominator in per-channel gain map parameter");
    }
    if (m.gamma_n[c] == 0) return invalid("gain map gamma must be non-zero");
  }
  // This is also the order of the per-channel fractions in the long form below, so rearranging the
  // list changes the output bytes.
  const std::array<const std::array<uint32_t, 3>*, 10> fields = {
      &m.gain_map_min_n, &m.gain_map_min_d, &m.gain_map_max_n,      &m.gain_map_max_d,     &m.gamma_n,
      &m.gamma_d,        &m.base_offset_n,  &m.base_offset_d,       &m.alternate_offset_n, &m.alternate_offset_d};
  bool same = true;
  for (const auto* f : fields) same = same && (*f)[0] == (*f)[1] && (*f)[1] == (*f)[2];
  const int channels = same ? 1 : 3;
  bool common = m.base_hdr_headroom_d == m.alternate_hdr_headroom_d;
  // With one channel written, testing channel 0 is enough, since the other two equal it.
  for (int c = 0; c < channels && common; ++c) {
    const uint32_t d = m.base_hdr_headroom_d;
    common = m.gain_map_min_d[c] == d && m.gain_map_max_d[c] == d && m.gamma_d[c] == d && m.base_offset_d[c] == d &&
             m.alternate_offset_d[c] == d;
  }
  std::vector<uint8_t> out;
  // An upper bound: the longest form takes 4 + 1 + 16 bytes plus 40 per channel, 141 for three
  // channels.
  out.reserve(25 + 40 * channels);
  out.insert(out.end(), {0, 0, 0, 0});  // minimum and writer versions
  // For example, three channels with the base colour space and no shared denominator give 0xC0.
  uint8_t flags = 0;
  if (channels == 3) flags |= 0x80;
  if (m.use_base_colour_space) flags |= 0x40;
  if (common) flags |= 0x08;
  if (m.backward_direction) flags |= 0x04;
  out.push_back(flags);
  // The shared denominator is written once, then numerators alone: 5 + 12 + 20 = 37 bytes for one
  // channel, against 61 in the long form.
  if (common) {
    put_u32(out, m.base_hdr_headroom_d);
    put_u32(out, m.base_hdr_headroom_n);
    put_u32(out, m.alternate_hdr_headroom_n);
    for (int c = 0; c < channels; ++c) {
      for (uint32_t v : {m.gain_map_min_n[c], m.gain_map_max_n[c], m.gamma_n[c], m.base_offset_n[c],
                         m.alternate_offset_n[c]}) {
        put_u32(out, v);
      }
    }
  } else {
    put_u32(out, m.base_hdr_headroom_n);
    put_u32(out, m.base_hdr_headroom_d);
    put_u32(out, m.alternate_hdr_headroom_n);
    put_u32(out, m.alternate_hdr_headroom_d);
    for (int c = 0; c < channels; ++c) {
      for (const auto* f : fields) put_u32(out, (*f)[c]);
    }
  }
  return out;
}

// Layout: a zero byte, the metadata after a 2-byte size, the colour encoding after a 1-byte size,
// the ICC profile after a 4-byte size, then the codestream, which has no size and runs to the end.
// The size checks matter because the narrowing casts would cut a larger size and misplace every
// later field. An absent colour encoding or profile is written as size 0.
std::variant<std::vector<uint8_t>, EncodeError> write_gain_map_bundle(
    std::span<const uint8_t> metadata, const std::optional<ColorEncoding>& alternate_color_encoding,
    const std::optional<std::vector<uint8_t>>& alternate_icc, std::span<const uint8_t> codestream) {
  if (metadata.size() >= 65536) return gain_map_error("gain map metadata exceeds 65535 bytes");
  std::vector<uint8_t> color;
  if (alternate_color_encoding) {
    // The header writer has codes for only some encodings; anything else is
    // the caller's error, not a broken invariant.
    if (!color_encoding_is_writable(*alternate_color_encoding)) {
      return gain_map_error("alternate color encoding cannot be written");
    }
    BitWriter w;
    write_color_encoding(*alternate_color_encoding, false, false, w);
    w.zero_pad_to_byte();
    color = w.take_bytes();
    if (color.size() >= 256) return gain_map_error("gain map color encoding exceeds 255 bytes");
  }
  std::vector<uint8_t> icc;
  if (alternate_icc) {
    auto scratch = worker_scratch_new(false);
    BitWriter w;
    // The profile is stored compressed, so the size written below counts the compressed bytes, not
    // the input.
    encode_icc_profile(*alternate_icc, *scratch, w);
    w.zero_pad_to_byte();
    icc = w.take_bytes();
    if (icc.size() > 0xFFFFFFFFull) return gain_map_error("compressed alternate ICC exceeds 4 GiB");
  }
  std::vector<uint8_t> out;
  out.reserve(8 + metadata.size() + color.size() + icc.size() + codestream.size());
  out.push_back(0);
  // High byte first: 300 bytes of metadata give 0x01, 0x2C.
  out.push_back(static_cast<uint8_t>(metadata.size() >> 8));
  out.push_back(static_cast<uint8_t>(metadata.size()));
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.push_back(static_cast<uint8_t>(color.size()));
  out.insert(out.end(), color.begin(), color.end());
  put_u32(out, static_cast<uint32_t>(icc.size()));
  out.insert(out.end(), icc.begin(), icc.end());
  out.insert(out.end(), codestream.begin(), codestream.end());
  return out;
}

EncoderOptions gain_map_encode_options(const EncoderOptions& o, const GainMapInput& input) {
  EncoderOptions d;
  // A fresh record: everything absent, zero or off ...
  d.num_threads = o.num_threads;
  d.frame_switch = false;
  d.block_analysis_switch = false;
  // The request's own distance wins. Without one, the base's distance is used, unless the base is
  // lossless, which gives 1.0.
  d.distance = input.distance ? *input.distance : (o.lossless ? 1.0f : o.distance);
  d.lossless = input.lossless;
  d.color_encoding = input.color_encoding;
  // ... except the switches that the gain-map image shares with the base.
  d.frame_switch = o.frame_switch;
  d.extra_effort = o.extra_effort;
  d.cv_judge_primary = o.cv_judge_primary;
  d.block_analysis_switch = o.block_analysis_switch;
  d.decoding_speed = o.decoding_speed;
  d.lossy_route = o.lossy_route;
  d.speed_tier = o.speed_tier;
  d.orientation = o.orientation;
  return d;
}

// Some checks rely on earlier ones. Zero dimensions are refused first, so `expected` is at least
// 1; a sample variant of the wrong element type counts as 0 samples and so fails the size
// comparison. That is why the std::get calls further down need no test of their own.
GainMapResult prepare_gain_map(const EncoderOptions& options) {
  if (!options.gain_map) return std::monostate{};
  const GainMapInput& g = *options.gain_map;
  if (g.width == 0 || g.height == 0) return gain_map_error("gain map dimensions must be non-zero");
  const uint64_t spp = (g.layout == 1 || g.layout == 3) ? 3 : 1;
  uint64_t expected;
  // A product that wrapped could match a small buffer, so overflow is an error of its own.
  if (__builtin_mul_overflow(g.width, g.height, &expected) || __builtin_mul_overflow(expected, spp, &expected)) {
    return EncodeError(EncodeError::DimensionsTooLarge{g.width, g.height});
  }
  const bool wide = g.layout >= 2;
  const size_t actual = wide ? (std::holds_alternative<std::vector<uint16_t>>(g.samples)
                                    ? std::get<std::vector<uint16_t>>(g.samples).size()
                                    : 0)
                             : (std::holds_alternative<std::vector<uint8_t>>(g.samples)
                                    ? std::get<std::vector<uint8_t>>(g.samples).size()
                                    : 0);
  if (g.layout > 3) return gain_map_error("gain map layout must be 0 to 3");
  if (actual != expected) {
    return gain_map_error("buffer size mismatch: expected " + std::to_string(expected) + " samples, got " +
                          std::to_string(actual));
  }
  if (wide && g.bit_depth != 8 && g.bit_depth != 10 && g.bit_depth != 12 && g.bit_depth != 16) {
    return gain_map_error("gain map bit depth must be 8, 10, 12 or 16");
  }
  // NaN fails the > 0 test, so the negated form rejects it along with zero, negative and infinite
  // distances.
  if (g.distance && !(*g.distance > 0.0f && std::isfinite(*g.distance))) {
    return EncodeError(EncodeError::InvalidDistance{*g.distance});
  }
  if (g.alternate_icc && g.alternate_icc->empty()) return gain_map_error("alternate ICC profile is empty");

  const EncoderOptions derived = gain_map_encode_options(options, g);
  const SampleDepth depth =
      g.bit_depth == 10 ? SampleDepth::Bits10 : (g.bit_depth == 12 ? SampleDepth::Bits12 : SampleDepth::Bits16);
  EncodeResult encoded = [&]() -> EncodeResult {
    if (!wide) {
      const auto& s = std::get<std::vector<uint8_t>>(g.samples);
      return g.layout == 0 ? encode_gray8(s.data(), s.size(), std::nullopt, g.width, g.height, derived)
                           : encode_rgb8(s.data(), s.size(), g.width, g.height, derived);
    }
    const auto& s = std::get<std::vector<uint16_t>>(g.samples);
    return g.layout == 2 ? encode_gray16(s.data(), s.size(), std::nullopt, g.width, g.height, derived, depth)
                         : encode_rgb16(s.data(), s.size(), g.width, g.height, false, derived, depth);
  }();
  if (!encoded.ok()) return encoded.error();
  const std::vector<uint8_t>& file = encoded.bytes();

  // Unwrap a container.
  static constexpr uint8_t SIGNATURE[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  // A bare codestream is used as it is. The spans below point into `file`, whose bytes must stay
  // alive until the bundle has copied them.
  std::span<const uint8_t> codestream = file;
  bool needs_level_10 = false;
  if (file.size() >= 12 && std::equal(SIGNATURE, SIGNATURE + 12, file.begin())) {
    std::optional<std::span<const uint8_t>> found;
    const std::span<const uint8_t> b = file;
    size_t at = 0;
    // `at` never passes the end, because a box larger than the remainder stops the loop before
    // `at` moves, so the subtraction cannot wrap.
    while (b.size() - at >= 8) {
      uint64_t size = read_u32(b, at);
      size_t header = 8;
      const bool jxlc = std::equal(b.begin() + at + 4, b.begin() + at + 8, "jxlc");
      const bool jxll = std::equal(b.begin() + at + 4, b.begin() + at + 8, "jxll");
      // Size 0 means the box runs to the end of the file; size 1 means the real size is in the 8
      // bytes after the type, making the header 16 bytes long.
      if (size == 0) {
        size = b.size() - at;
      } else if (size == 1) {
        if (b.size() - at < 16) break;
        size = (uint64_t{read_u32(b, at + 8)} << 32) | read_u32(b, at + 12);
        header = 16;
      }
      // A size below its own header would make the payload length wrap, and a size of 0 is already
      // replaced above, so each pass moves forward.
      if (size < header || size > b.size() - at) break;
      const std::span<const uint8_t> payload = b.subspan(at + header, size - header);
      if (jxlc) found = payload;
      if (jxll) needs_level_10 = !payload.empty() && payload[0] == 10;
      at += size;
    }
    if (!found) return gain_map_error("internal: gain map container without a jxlc box");
    codestream = *found;
  }
  auto metadata = write_gain_map_metadata(g.metadata);
  if (auto* e = std::get_if<EncodeError>(&metadata)) return *e;
  auto bundle = write_gain_map_bundle(std::get<std::vector<uint8_t>>(metadata), g.alternate_color_encoding,
                                      g.alternate_icc, codestream);
  if (auto* e = std::get_if<EncodeError>(&bundle)) return *e;
  return GainMapBundle{std::move(std::get<std::vector<uint8_t>>(bundle)), needs_level_10};
}

}  // namespace trovex
