// One-group lossless frames whose token stream goes through the LZ77
// rewriting, the clustered stream code and the group-stream writer, decoded
// by djxl: constant channels longer than the copy window, and images with
// repeated rows that the match search turns into long-distance copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "external_tools.h"
#include "codestream.h"
#include "entropy/write.h"
#include "frame/modular.h"
#include "image_header.h"
#include "lossless/lz77/lz77.h"
#include "lossless/ma_streams.h"
#include "lossless/tree.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Planes of 8-bit samples, coded with the Zero predictor (one leaf per
// channel, channel c in context n - 1 - c), no colour transform, one group.
std::vector<uint8_t> codestream_of(const std::vector<std::vector<uint8_t>>& planes, uint64_t width, uint64_t height,
                                   SpeedTier tier, std::vector<Lz77Token>* coded = nullptr) {
  const uint32_t n = uint32_t(planes.size());
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = n == 1;
  BitWriter w = BitWriter::codestream();
  write_size_header(width, height, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);

  std::vector<Token> tokens;
  for (uint32_t c = 0; c < n; ++c) {
    for (uint8_t v : planes[c]) tokens.push_back(Token(n - 1 - c, 2u * v));
  }
  std::vector<uint32_t> samples, table;
  std::vector<Lz77Token> trial;
  StreamCoderScratch cost;
  std::vector<HuffmanNode> nodes;
  const std::vector<Lz77Token> lz = lz77_compress_wide_tokens(tokens.data(), tokens.size(), n, tier, samples, table,
                                                              trial, cost, nodes, false, 0);
  if (coded != nullptr) *coded = lz;
  const std::vector<uint32_t> predictors(n, 0);
  const std::vector<TreeToken> tree_tokens = fixed_tree_for_kind(predictors);
  auto scratch = worker_scratch_new(false);
  CandidateBest best;
  try_lz77_group_stream(tier, lz, 0, 0, CandidateTree{tree_tokens, n}, 64, WP_DEFAULT_PARAMS, nullptr,
                        SourceTransform{n, 0, 0, 0}, nullptr, 1, *scratch, best);
  EXPECT_TRUE(best.section.has_value());
  std::vector<BitWriter> sections;
  sections.push_back(std::move(*best.section));

  write_modular_frame_header(false, ModularFrameKind::plain(), 3, 1, w);
  w.write_bits(1, 0);  // no section permutation
  w.zero_pad_to_byte();
  for (const BitWriter& s : sections) write_count_u32(s.total / 8, w);
  w.zero_pad_to_byte();
  concat_sections(w, sections);
  return w.take_bytes();
}

// Decodes with djxl into a binary PNM and returns its samples.
std::vector<uint8_t> djxl_samples(const std::vector<uint8_t>& bytes, bool grey, const std::string& name) {
  const test_tools::ScratchDir dir("trovex_lz77_" + name);
  const std::filesystem::path in = dir / "in.jxl", out = dir / (grey ? "out.pgm" : "out.ppm");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const std::string cmd = "djxl '" + in.string() + "' '" + out.string() + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "djxl rejected the codestream";
  std::ifstream f(out, std::ios::binary);
  std::string magic;
  uint64_t w = 0, h = 0, maxval = 0;
  f >> magic >> w >> h >> maxval;
  f.get();
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return data;
}

std::vector<uint8_t> interleave(const std::vector<std::vector<uint8_t>>& planes) {
  if (planes.size() == 1) return planes[0];
  std::vector<uint8_t> out;
  for (size_t i = 0; i < planes[0].size(); ++i) {
    for (const auto& p : planes) out.push_back(p[i]);
  }
  return out;
}

TEST(Lz77Djxl, ConstantChannelsLongerThanTheWindowDecode) {
  // Three constant 1024 x 1024 channels: one run of 3 x 2^20 values, split
  // into window-sized copies.
  const uint64_t side = 1024;
  std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(side * side, 77));
  std::vector<Lz77Token> lz;
  const std::vector<uint8_t> bytes = codestream_of(planes, side, side, SpeedTier::Fast, &lz);
  ASSERT_EQ(lz.size(), 4u);  // one literal and three copies
  EXPECT_EQ(lz[1].value + 3, LZ77_WINDOW);
  EXPECT_EQ(djxl_samples(bytes, false, "constant"), interleave(planes));
}

TEST(Lz77Djxl, RepeatedRowsBecomeCopiesThatDecode) {
  const uint64_t width = 200, height = 120;
  std::mt19937 rng(8);
  std::vector<uint8_t> row(width);
  for (auto& v : row) v = uint8_t(rng());
  std::vector<std::vector<uint8_t>> planes(1);
  for (uint64_t y = 0; y < height; ++y) {
    if (y % 7 == 0) {
      for (auto& v : row) v = uint8_t(rng());
    }
    planes[0].insert(planes[0].end(), row.begin(), row.end());
  }
  std::vector<Lz77Token> lz;
  const std::vector<uint8_t> bytes = codestream_of(planes, width, height, SpeedTier::Medium, &lz);
  EXPECT_TRUE(std::any_of(lz.begin(), lz.end(), [&](const Lz77Token& t) { return t.distance_symbol == width + 119; }));
  EXPECT_EQ(djxl_samples(bytes, true, "rows"), planes[0]);
}

}  // namespace
}  // namespace trovex
