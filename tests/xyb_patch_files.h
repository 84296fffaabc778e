// Whole XYB files for the tests of lossy patch producers: one integer
// reference frame saved in its slot in the image's colour space, then one
// modular frame of the XYB planes that draws the patches, decoded by djxl
// and compared with the same planes coded as one plain frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bit_writer.h"
#include "codestream.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "lossless/xyb.h"
#include "patches.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex::patch_test {

// The XYB planes as the integer channels of a modular frame (Y, X, B - Y),
// in the reversible YCoCg form the modular frame writer takes.
inline Image3 modular_xyb_channels(const Image3& xyb) {
  auto v = xyb_planes_to_int(xyb, 1);
  const XybIntPlanes& p = std::get<XybIntPlanes>(v);
  return ycocg_planes(p[0], p[1], p[2], xyb.xsize(), xyb.ysize()).take();
}

// Appends a full modular frame written with the header of a non-XYB image as
// the same frame of an XYB image, whose frame header has no YCbCr flag (the
// bit right after the flags field): the header without that bit, the TOC's
// permutation bit and padding, then the byte-aligned rest.
inline void append_as_xyb_frame(BitWriter frame, const ModularFrameKind& kind, bool has_alpha, BitWriter& out) {
  BitWriter header;
  write_modular_frame_header(has_alpha, kind, 1, 1, header);
  const uint64_t h = header.total;
  const uint64_t ycbcr = kind.kind == ModularFrameKind::WithPatches ? 10 : 6;
  const uint64_t total = frame.total;
  const std::vector<uint8_t> bytes = frame.take_bytes();
  auto bit = [&](uint64_t i) { return uint64_t((bytes[i / 8] >> (i % 8)) & 1); };
  for (uint64_t i = 0; i < h; ++i) {
    if (i != ycbcr) out.write_bits(1, bit(i));
  }
  ASSERT_EQ(bit(h), 0u) << "no TOC permutation";
  out.write_bits(1, 0);
  out.zero_pad_to_byte();
  for (uint64_t i = (h + 1 + 7) / 8 * 8; i < total; i += 8) out.write_bits(8, bytes[i / 8]);
}

// An XYB codestream of `planes` (and `alpha`, when given): with
// `reference_bits` and `entries`, the reference frame and then the frame
// with patches; else one plain frame.
inline std::vector<uint8_t> xyb_file(const Image3& planes, const BitWriter* reference_bits,
                                     const std::vector<PatchEntry>* entries, ThreadPool& pool,
                                     WorkerScratch& scratch, const AlphaPlane* alpha = nullptr) {
  CodestreamSettings cs = codestream_settings_default(1.0f);
  cs.lossless = false;  // an XYB image
  BitWriter w = BitWriter::codestream();
  write_size_header(planes.xsize(), planes.ysize(), w);
  write_lossless_image_header(cs, alpha, std::nullopt, w);
  PatchDictionary dict;
  if (entries != nullptr) dict.entries = *entries;
  const ModularFrameKind kind =
      entries != nullptr ? ModularFrameKind::with_patches(false, &dict) : ModularFrameKind::plain();
  if (reference_bits != nullptr) bit_writer_append(w, *reference_bits);
  BitWriter main;
  encode_modular_frame(modular_xyb_channels(planes), alpha, 14, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1,
                       false, pool, scratch, kind, true, true, main);
  append_as_xyb_frame(std::move(main), kind, alpha != nullptr, w);
  return w.take_bytes();
}

// The 8-bit RGB (RGBA with `alpha`) samples djxl decodes from `bytes`, or none when it rejects
// them.
inline std::optional<test_tools::Pnm> djxl_rgb8(const std::vector<uint8_t>& bytes, const std::string& tag,
                                                bool alpha = false) {
  const std::filesystem::path dir = test_tools::make_test_scratch_dir("trovex_xyb_patches");
  const std::filesystem::path jxl = dir / (tag + ".jxl"), ppm = dir / (tag + (alpha ? ".pam" : ".ppm"));
  test_tools::write_file(jxl, bytes);
  test_tools::Pnm out;
  const bool ok = test_tools::djxl_to_pnm(jxl, ppm, 8) && test_tools::read_pnm(ppm, out);
  test_tools::remove_test_scratch_dir(dir);
  if (!ok) return std::nullopt;
  return out;
}

// Decodes both files and expects every sample within 1 of each other.
inline void expect_decode_alike(const std::vector<uint8_t>& plain_file, const std::vector<uint8_t>& patched_file,
                                const std::string& tag, bool alpha = false) {
  const std::optional<test_tools::Pnm> plain = djxl_rgb8(plain_file, tag + "_plain", alpha);
  const std::optional<test_tools::Pnm> patched = djxl_rgb8(patched_file, tag + "_patched", alpha);
  ASSERT_TRUE(plain.has_value()) << tag << ": djxl rejected the plain file";
  ASSERT_TRUE(patched.has_value()) << tag << ": djxl rejected the patched file";
  ASSERT_EQ(plain->samples.size(), patched->samples.size()) << tag;
  size_t off = 0;
  for (size_t i = 0; i < plain->samples.size(); ++i) {
    if (std::abs(int(plain->samples[i]) - int(patched->samples[i])) > 1) ++off;
  }
  EXPECT_EQ(off, 0u) << tag;
}

}  // namespace trovex::patch_test
