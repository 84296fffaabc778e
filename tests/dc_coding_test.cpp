// DC and HF-metadata coding of lossy frames: the static DC tree, the
// weighted-predictor DC tokens and their contexts, the metadata token lists,
// and the coded streams as a decoder reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "bit_writer.h"
#include "codestream.h"
#include "dct.h"
#include "entropy/builder.h"
#include "entropy/estimate.h"
#include "entropy/write.h"
#include "external_tools.h"
#include "frame/dc_entropy.h"
#include "frame/dc_groups.h"
#include "frame/dc_tokens.h"
#include "frame/metadata.h"
#include "frame/modular.h"
#include "image_header.h"
#include "lossless/predictor/weighted_predictor.h"
#include "thread_pool.h"
#include "tree_tokens_reader.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// The three planes of a group in channel order Y, X, B, each with a fresh
// predictor (`flags[c]` = 1 predicts context c with the clamped gradient):
// the plain road the joined tokenising must match.
struct DcPlaneTokens {
  std::vector<Token> tokens;
  std::vector<uint16_t> properties;
  std::vector<Token> gradient_tokens;
};
DcPlaneTokens tokenize_dc_group_planes(const DcGroupAnalysis& group, std::span<const uint8_t> flags,
                                       bool with_properties, bool with_gradient_tokens) {
  DcPlaneTokens out;
  const int plane_of_channel[3] = {DC_Y, DC_X, DC_B};
  size_t n = 0;
  for (const auto& p : group.quantized) n += p.samples.size();
  out.tokens.reserve(n);
  if (with_properties) out.properties.reserve(n);
  if (with_gradient_tokens) out.gradient_tokens.reserve(n);
  for (uint32_t c = 0; c < 3; ++c) {
    wp_dc_row_pass(dc_plane_view(group.quantized[plane_of_channel[c]]), c, flags,
                   with_properties ? &out.properties : nullptr, out.tokens,
                   with_gradient_tokens ? &out.gradient_tokens : nullptr);
  }
  return out;
}

uint32_t zz(int64_t r) { return r >= 0 ? static_cast<uint32_t>(2 * r) : static_cast<uint32_t>(-2 * r - 1); }

// Walks tree tokens the way a decoder does (children of the k-th split at
// node positions 2k + 1 and 2k + 2) and returns the leaf number reached by a
// sample with the given properties.
struct WalkNode {
  bool split = false;
  uint32_t property = 0;
  int32_t value = 0;
  uint32_t predictor = 0;
  uint32_t leaf = 0;
};
std::vector<WalkNode> walk_nodes(const std::vector<Token>& t) {
  std::vector<WalkNode> nodes;
  uint32_t leaves = 0;
  for (size_t i = 0; i < t.size();) {
    WalkNode n;
    if (t[i].value != 0) {
      n.split = true;
      n.property = t[i].value - 1;
      const uint32_t z = t[i + 1].value;
      n.value = (z & 1) ? -static_cast<int32_t>(z >> 1) - 1 : static_cast<int32_t>(z >> 1);
      i += 2;
    } else {
      n.predictor = t[i + 1].value;
      n.leaf = leaves++;
      i += 5;
    }
    nodes.push_back(n);
  }
  return nodes;
}
const WalkNode& leaf_for(const std::vector<WalkNode>& nodes, const int32_t* props) {
  size_t at = 0;
  std::vector<size_t> split_rank(nodes.size(), 0);
  size_t k = 0;
  for (size_t i = 0; i < nodes.size(); ++i) split_rank[i] = nodes[i].split ? k++ : 0;
  while (nodes[at].split) {
    const WalkNode& n = nodes[at];
    at = props[n.property] > n.value ? 2 * split_rank[at] + 1 : 2 * split_rank[at] + 2;
  }
  return nodes[at];
}

TEST(DcTokenValues, SymbolsAndExtraBitsOfTheSplit) {
  struct Case {
    uint32_t value, symbol, extra;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{15, 15, 0}, Case{16, 16, 2}, Case{31, 19, 2}, Case{32, 20, 3},
                        Case{0xffffffffu, 127, 29}}) {
    EXPECT_EQ(dc_token_symbol(c.value), c.symbol) << c.value;
    EXPECT_EQ(dc_token_extra_bits(c.value), c.extra) << c.value;
  }
}

TEST(StaticDcTreeShape, RootSplitPredictorsAndErrorContexts) {
  std::array<uint8_t, DC_CONTEXTS> all_gradient, all_weighted{};
  all_gradient.fill(1);
  for (const auto* flags : {&all_gradient, &all_weighted}) {
    const std::vector<Token> t = build_static_dc_tree(1, *flags);
    ASSERT_EQ(t.size(), 313u);
    EXPECT_EQ(t[1].value, 4u);  // stream split at 2
    const std::vector<WalkNode> nodes = walk_nodes(t);
    ASSERT_EQ(nodes.size(), 89u);
    const uint32_t dc_predictor = flags == &all_gradient ? 5 : 6;
    const uint32_t fixed[11] = {0, 5, 5, 1, 1, 1, 1, 0, 0, 0, 0};
    for (const WalkNode& n : nodes) {
      if (n.split) continue;
      EXPECT_EQ(n.predictor, n.leaf < 11 ? fixed[n.leaf] : dc_predictor) << "leaf " << n.leaf;
    }
  }
  // The context table is the DC side of the tree evaluated at every clamped
  // maximum error, for every DC stream and channel.
  const std::vector<WalkNode> nodes = walk_nodes(build_static_dc_tree(3, all_weighted));
  int32_t props[16] = {};
  for (int32_t stream = 1; stream <= 3; ++stream) {
    for (int32_t q = 0; q < 1024; ++q) {
      props[0] = q % 3;
      props[1] = stream;
      props[15] = q - 512;
      ASSERT_EQ(leaf_for(nodes, props).leaf, MAX_ERROR_CONTEXT[q]) << "error " << q - 512;
    }
  }
  struct Hand {
    int error;
    uint8_t context;
  };
  for (const Hand& h : {Hand{-512, 44}, Hand{-500, 44}, Hand{-499, 43}, Hand{-3, 28}, Hand{-1, 27}, Hand{0, 26},
                        Hand{1, 42}, Hand{3, 41}, Hand{4, 25}, Hand{500, 12}, Hand{501, 11}, Hand{511, 11}}) {
    EXPECT_EQ(MAX_ERROR_CONTEXT[dc_error_bucket(h.error)], h.context) << h.error;
  }
  EXPECT_EQ(dc_error_bucket(-9000), 0u);
  EXPECT_EQ(dc_error_bucket(9000), 1023u);
}

// The metadata leaves of the static tree, reached with the properties a
// decoder sees in an HF-metadata stream, are the contexts the tokeniser gives.
TEST(StaticDcTreeShape, MetadataLeavesMatchTheTokeniserContexts) {
  const std::vector<WalkNode> nodes = walk_nodes(build_static_dc_tree(2, std::array<uint8_t, DC_CONTEXTS>{}));
  struct Case {
    int32_t channel, y, w;
    uint32_t leaf;
  };
  int32_t props[16] = {};
  props[1] = 9;  // a metadata stream
  for (const Case& c : {Case{3, 0, 0, 0}, Case{1, 0, 0, 1}, Case{0, 5, 0, 2}, Case{2, 1, 12, 3}, Case{2, 1, 6, 4},
                        Case{2, 1, 4, 5}, Case{2, 1, 3, 6}, Case{2, 0, 12, 7}, Case{2, 0, 11, 8}, Case{2, 0, 5, 9},
                        Case{2, 0, -3, 10}}) {
    props[0] = c.channel;
    props[2] = c.y;
    props[7] = c.w;
    EXPECT_EQ(leaf_for(nodes, props).leaf, c.leaf) << c.channel << " " << c.y << " " << c.w;
  }
}

DcPlane<int16_t> plane_of(uint64_t w, uint64_t h, std::vector<int16_t> v) {
  DcPlane<int16_t> p(w, h);
  p.samples = std::move(v);
  return p;
}

TEST(WpDcRowPass, EdgeRulesAndGradientResiduals) {
  // First sample predicted 0 by both predictors; a width-1 plane predicts
  // every later sample from N with the gradient.
  const DcPlane<int16_t> column = plane_of(1, 4, {7, 9, 4, 4});
  std::vector<Token> dc, grad;
  std::vector<uint16_t> props;
  std::array<uint8_t, DC_CONTEXTS> weighted{};
  wp_dc_row_pass(dc_plane_view(column), 2, weighted, &props, dc, &grad);
  ASSERT_EQ(dc.size(), 4u);
  EXPECT_EQ(dc[0].value, zz(7));
  EXPECT_EQ(grad[0].value, zz(7));
  EXPECT_EQ(grad[1].value, zz(2));
  EXPECT_EQ(grad[2].value, zz(-5));
  EXPECT_EQ(grad[3].value, zz(0));
  EXPECT_EQ(props[0], 2 * 1024 + 512);  // no error yet
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dc[i].context, MAX_ERROR_CONTEXT[props[i] - 2048]);
    EXPECT_EQ(grad[i].context, dc[i].context);
  }
  // With the gradient flag on in every context the DC tokens are the
  // gradient tokens.
  std::array<uint8_t, DC_CONTEXTS> gradient;
  gradient.fill(1);
  std::vector<Token> dc2;
  wp_dc_row_pass(dc_plane_view(column), 0, gradient, nullptr, dc2, nullptr);
  EXPECT_EQ(dc2, grad);
  // A constant plane under the gradient: only the first sample costs
  // anything; under the weighted predictor a zero plane costs nothing.
  const DcPlane<int16_t> flat = plane_of(3, 3, std::vector<int16_t>(9, -20));
  std::vector<Token> f;
  wp_dc_row_pass(dc_plane_view(flat), 0, gradient, nullptr, f, nullptr);
  EXPECT_EQ(f[0].value, zz(-20));
  for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i].value, 0u) << i;
  const DcPlane<int16_t> zero = plane_of(3, 3, std::vector<int16_t>(9, 0));
  f.clear();
  wp_dc_row_pass(dc_plane_view(zero), 0, weighted, nullptr, f, nullptr);
  for (const Token& t : f) EXPECT_EQ(t, Token(MAX_ERROR_CONTEXT[512], 0));
}

// The pass steps the weighted predictor a row at a time; its tokens and
// properties are those of the predictor stepped sample by sample with the
// neighbour rules, on planes of one row or column, with a stride past the
// width, and with errors large enough to reach the outer error contexts.
TEST(WpDcRowPass, RowStepsGiveTheSampleStepsTokens) {
  for (const auto& shape : std::vector<std::tuple<uint64_t, uint64_t, uint64_t, int>>{
           {1, 1, 1, 50}, {1, 6, 1, 50}, {7, 1, 7, 50}, {9, 6, 12, 400}, {33, 17, 33, 2000}, {64, 3, 70, 9}}) {
    const auto [w, h, stride, scale] = shape;
    const uint64_t row_stride = stride;  // read by the lambda below
    std::vector<int16_t> v(stride * h, 0);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const int noise = static_cast<int>(test_tools::hash32(static_cast<uint32_t>(y * stride + x)) % (2 * scale + 1));
        v[y * stride + x] = static_cast<int16_t>((x * 5 + y * 3) % 40 + noise - scale);
      }
    }
    std::array<uint8_t, DC_CONTEXTS> flags{};
    for (size_t c = 0; c < DC_CONTEXTS; c += 3) flags[c] = 1;
    std::vector<Token> dc, grad;
    std::vector<uint16_t> props;
    wp_dc_row_pass(DcPlaneView<int16_t>{v.data(), v.size(), w, h, stride}, 1, flags, &props, dc, &grad);
    ASSERT_EQ(dc.size(), w * h);
    WeightedPredictorState wp = weighted_predictor_new(w, WP_DEFAULT_PARAMS);
    size_t i = 0;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x, ++i) {
        auto at = [&](int64_t xx, int64_t yy) { return int64_t{v[yy * row_stride + xx]}; };
        const int64_t left = x > 0 ? at(x - 1, y) : (y > 0 ? at(x, y - 1) : 0);
        const int64_t n = y > 0 ? at(x, y - 1) : left;
        const int64_t nw = x > 0 && y > 0 ? at(x - 1, y - 1) : n;
        const int64_t ne = x + 1 < w && y > 0 ? at(x + 1, y - 1) : n;
        const int64_t nn = y > 1 ? at(x, y - 2) : n;
        const int64_t pred = weighted_predict_no_update(wp, x, y, n, left, ne, nw, nn);
        const uint32_t q = dc_error_bucket(wp.max_error);
        const uint32_t ctx = MAX_ERROR_CONTEXT[q];
        const int64_t grad_pred = std::clamp(left + n - nw, std::min(left, n), std::max(left, n));
        const int64_t value = at(x, y);
        EXPECT_EQ(props[i], 1024 + q) << w << "x" << h << " at " << x << "," << y;
        EXPECT_EQ(dc[i], Token(ctx, zz(value - (flags[ctx] != 0 ? grad_pred : pred)))) << w << "x" << h << " " << i;
        EXPECT_EQ(grad[i], Token(ctx, zz(value - grad_pred))) << w << "x" << h << " " << i;
        weighted_predictor_update(wp, value, x, y);
      }
    }
  }
}

TEST(DcTokenCosts, HistogramCostsAndCostPassAgree) {
  DcTokenHistograms h;
  h.tokens.clear();
  h.histograms[3][20] = 10;  // one symbol only: free
  h.extra_bits = 30;
  EXPECT_DOUBLE_EQ(token_histograms_cost_bits(h), 30.0);
  h.histograms[4][0] = 4;
  h.histograms[4][1] = 4;  // two equal symbols: one bit each
  EXPECT_DOUBLE_EQ(token_histograms_cost_bits(h), 38.0);

  // The 32-bit cost pass prices what the 16-bit histogram pass counts.
  std::vector<int16_t> v16;
  std::vector<int32_t> v32;
  for (int i = 0; i < 40 * 30; ++i) {
    const int16_t s = static_cast<int16_t>((i % 40) * 3 + (i / 40) * 2 + static_cast<int>(test_tools::hash32(i) % 9));
    v16.push_back(s);
    v32.push_back(s);
  }
  DcTokenHistograms record;
  histogram_dc_group_tokens(record, DcPlaneView<int16_t>{v16.data(), v16.size(), 40, 30, 40});
  EXPECT_EQ(record.tokens.size(), 1200u);
  const double bits = wp_dc_cost_pass(DcPlaneView<int32_t>{v32.data(), v32.size(), 40, 30, 40});
  EXPECT_DOUBLE_EQ(bits, token_histograms_cost_bits(record));
  EXPECT_GT(bits, 0.0);
  EXPECT_EQ(wp_dc_cost_pass(DcPlaneView<int32_t>{v32.data(), v32.size(), 0, 30, 40}), 0.0);

  // Counting with no token kept gives the histograms and extra bits the
  // token pass gives, on smooth samples and on samples whose residuals
  // need extra bits, and adds to what the record holds.
  std::vector<int16_t> rough;
  for (int i = 0; i < 40 * 30; ++i) rough.push_back(static_cast<int16_t>(test_tools::hash32(i) % 3000) - 1500);
  for (const std::vector<int16_t>* samples : {&v16, &rough}) {
    const DcPlaneView<int16_t> plane{samples->data(), samples->size(), 40, 30, 40};
    DcTokenHistograms with_tokens, counted;
    histogram_dc_group_tokens(with_tokens, plane);
    histogram_dc_group_tokens(with_tokens, plane);
    count_dc_plane_tokens(counted, plane);
    count_dc_plane_tokens(counted, plane);
    EXPECT_EQ(counted.histograms, with_tokens.histograms);
    EXPECT_EQ(counted.extra_bits, with_tokens.extra_bits);
    EXPECT_TRUE(counted.tokens.empty());
    if (samples == &rough) {
      EXPECT_GT(counted.extra_bits, 0u);
    }
  }
}

// A DC group of w x h blocks whose layout and quantiser bytes the caller
// fills in.
DcGroupAnalysis group_of(uint64_t w, uint64_t h) {
  DcGroupAnalysis g;
  for (auto& p : g.quantized) p = DcPlane<int16_t>(w, h);
  g.strategy = AcStrategyMap(w, h);
  g.quant_field.assign(w * h, 1);
  g.quant_stride = w;
  const uint64_t tw = (w + 7) / 8, th = (h + 7) / 8;
  g.ytox = CflTileMap{std::vector<int8_t>(tw * th, 0), tw, th};
  g.ytob = CflTileMap{std::vector<int8_t>(tw * th, 0), tw, th};
  return g;
}

// A group's lists as the frame makes them: its four parts, joined.
DcTokenSet tokenize_joined(const DcGroupAnalysis& g, const DcTokenizeOptions& options) {
  std::vector<DcTokenSet> parts;
  for (size_t part = 0; part < DC_GROUP_PARTS; ++part) parts.push_back(tokenize_dc_group_part(g, options, part));
  return join_dc_group_parts(parts);
}

TEST(MetadataTokens, StrategiesQuantisersAndSharpness) {
  DcGroupAnalysis g = group_of(16, 8);
  for (size_t i = 0; i < g.quant_field.size(); ++i) g.quant_field[i] = static_cast<uint8_t>(5 + i % 3);
  g.ytox.values = {3, -2};
  g.ytob.values = {0, 1};
  DcTokenizeOptions opt;
  opt.with_properties = true;
  opt.epf_sharpness = 7;
  DcTokenSet s = tokenize_joined(g, opt);
  // Maps: Y-to-X (context 2): 3 then 3 predicted from W; Y-to-B (context 1).
  ASSERT_GE(s.metadata_tokens.size(), 4u);
  EXPECT_EQ(s.metadata_tokens[0], Token(2, zz(3)));
  EXPECT_EQ(s.metadata_tokens[1], Token(2, zz(-5)));
  EXPECT_EQ(s.metadata_tokens[2], Token(1, zz(0)));
  EXPECT_EQ(s.metadata_tokens[3], Token(1, zz(1)));
  EXPECT_EQ(s.metadata_properties[1], 512 + 3);
  // All 8x8: one strategy token of value 0 in context 10 per block, then one
  // quantiser token per block, then one sharpness token per block.
  const size_t blocks = 128;
  ASSERT_EQ(s.metadata_tokens.size(), 4 + 3 * blocks);
  for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(s.metadata_tokens[4 + i], Token(10, 0));
  EXPECT_EQ(s.metadata_tokens[4 + blocks], Token(6, zz(4 - 0)));  // q - 1 = 4 against the first strategy (0)
  EXPECT_EQ(s.metadata_tokens[4 + blocks + 1], Token(5, zz(5 - 4)));
  for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(s.metadata_tokens[4 + 2 * blocks + i], Token(0, 14));
  EXPECT_EQ(s.metadata_properties[4 + 2 * blocks], 512);
  EXPECT_EQ(s.metadata_properties[4 + 2 * blocks + 1], 512 + 7);
  EXPECT_TRUE(s.dc_tokens.size() == 3 * blocks && s.gradient_tokens.empty());

  // One 64x64 transform (code of the 64x64 DCT) over the top-left 8x8 blocks
  // gives one strategy and one quantiser token for all of them.
  DcGroupAnalysis big = group_of(8, 8);
  uint8_t code64 = 0;
  for (uint8_t c = 0; c < STRATEGY_COUNT; ++c) {
    if (strategy_covered_x(c) == 8 && strategy_covered_y(c) == 8) code64 = c;
  }
  set_block_strategy(big.strategy, 0, 0, code64);
  opt.lf_frame = true;
  DcTokenSet b = tokenize_joined(big, opt);
  EXPECT_TRUE(b.dc_tokens.empty() && b.dc_properties.empty());
  ASSERT_EQ(b.metadata_tokens.size(), 2 + 2 + 64u);
  EXPECT_EQ(b.metadata_tokens[2].value, 2u * strategy_codestream_value(code64));
}

// Transforms in raster order of their first blocks: one strategy token (the
// codestream value, twice) and one quantiser token (the byte less one, against
// the one before) each; one sharpness token per block.
TEST(MetadataTokens, OneStrategyAndOneQuantiserValuePerTransformInRasterOrder) {
  // 4 x 3 blocks: a 16 x 16 at (1, 0), a 16 x 8 at (0, 2), 8x8 DCTs elsewhere.
  DcGroupAnalysis g = group_of(4, 3);
  g.ytox = CflTileMap{std::vector<int8_t>(1, 0), 1, 1};
  g.ytob = CflTileMap{std::vector<int8_t>(1, 0), 1, 1};
  set_block_strategy(g.strategy, 1, 0, 3);
  set_block_strategy(g.strategy, 0, 2, 2);
  for (size_t i = 0; i < g.quant_field.size(); ++i) g.quant_field[i] = static_cast<uint8_t>(10 + i);
  DcTokenizeOptions opt;
  opt.lf_frame = true;
  const DcTokenSet s = tokenize_joined(g, opt);
  // First blocks: (0,0) (1,0) (3,0) (0,1) (3,1) (0,2) (2,2) (3,2).
  const size_t first = 8, tiles = 2;
  ASSERT_EQ(s.metadata_tokens.size(), tiles + 2 * first + 12);
  std::vector<int32_t> values;
  for (size_t i = 0; i < first; ++i) values.push_back(static_cast<int32_t>(s.metadata_tokens[tiles + i].value / 2));
  int32_t w = values[0];
  for (size_t i = 0; i < first; ++i) {
    const uint32_t z = s.metadata_tokens[tiles + first + i].value;
    w += (z & 1) ? -static_cast<int32_t>((z + 1) / 2) : static_cast<int32_t>(z / 2);
    values.push_back(w);
  }
  const std::vector<int32_t> want = {0, 4, 0, 0, 0, 7, 0, 0,           // codestream values
                                     9, 10, 12, 13, 16, 17, 19, 20};  // bytes less one
  EXPECT_EQ(values, want);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s.metadata_tokens[tiles + 2 * first + i].value, 0u);
}

TEST(MetadataTokens, SharpnessOfTheEstimate) {
  struct Case {
    float d;
    uint32_t s;
  };
  for (const Case& c : {Case{1.0f, 7}, Case{1.5f, 6}, Case{2.0f, 5}, Case{4.0f, 4}, Case{10.0f, 3}, Case{12.0f, 2},
                        Case{13.25f, 1}, Case{20.0f, 1}}) {
    EXPECT_EQ(metadata_sharpness_for_distance(c.d), c.s) << c.d;
  }
  auto scratch = worker_scratch_new(false);
  DcGroupAnalysis g = group_of(16, 16);
  const uint64_t plain = estimate_metadata_bits(g, 1.0f, *scratch);
  for (size_t i = 0; i < g.quant_field.size(); ++i) g.quant_field[i] = static_cast<uint8_t>(1 + test_tools::hash32(i) % 200);
  EXPECT_GT(estimate_metadata_bits(g, 1.0f, *scratch), plain);
}

// ---------------------------------------------------------------------------
// Decoded by djxl: the DC streams' tree, code and tokens written as the LF
// global and LF group sections write them, carried here by a one-group
// lossless frame whose three channels are the Y, X and B planes (stream 0
// takes the DC side of the tree).

std::vector<uint8_t> frame_of(uint64_t w, uint64_t h, const DcCodingResult& r, WorkerScratch& scratch,
                              uint8_t bit_depth_index = 0) {
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.bit_depth_index = bit_depth_index;
  settings.lossless = true;
  settings.grey = false;
  BitWriter out = BitWriter::codestream();
  write_size_header(w, h, out);
  write_lossless_image_header(settings, nullptr, std::nullopt, out);
  write_modular_frame_header(false, ModularFrameKind::plain(), 1, 1, out);
  out.write_bits(1, 0);  // no section permutation
  out.zero_pad_to_byte();
  std::vector<BitWriter> sections(1);
  sections[0].write_bits(1, 1);  // LF channel dequantisation: all default
  write_dc_tree_and_code(r, 1, scratch, sections[0]);
  write_dc_group_stream(r.dc_tokens[0], r.code, sections[0]);
  sections[0].zero_pad_to_byte();
  write_count_u32(sections[0].total / 8, out);
  out.zero_pad_to_byte();
  concat_sections(out, sections);
  return out.take_bytes();
}

TEST(DcCodingDjxl, EveryTierDecodesToThePlanes) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const uint64_t w = 120, h = 90;
  DcGroupAnalysis g = group_of(w, h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint32_t n = test_tools::hash32(static_cast<uint32_t>(y * w + x));
      const double wave = 60.0 * std::sin(x * 0.09) * std::cos(y * 0.07);
      g.quantized[DC_Y].samples[y * w + x] = static_cast<int16_t>(120 + wave + (n % 7));
      g.quantized[DC_X].samples[y * w + x] = static_cast<int16_t>(x < 60 ? 30 + (n % 3) : 200 + ((n >> 8) % 41));
      g.quantized[DC_B].samples[y * w + x] = static_cast<int16_t>((x * 2 + y) % 256);
    }
  }
  auto scratch = worker_scratch_new(false);
  ThreadPool pool = thread_pool_new(3);
  bool refined_seen = false;
  for (SpeedTier tier : {SpeedTier::UltraFast, SpeedTier::Fastest, SpeedTier::Fast, SpeedTier::Slow, SpeedTier::ExtraSlow}) {
    const DcCoderSettings settings{tier, &pool, 3};
    const DcCodingResult r = encode_dc_groups(settings, *scratch, std::span(&g, 1), 1, 1.0f, 0, false);
    refined_seen |= r.tree.kind == DcTreeChoice::Kind::TreeTokens;
    if (tier == SpeedTier::UltraFast) {
      EXPECT_EQ(r.refine_mode, DC_NO_REFINEMENT);
      EXPECT_TRUE(std::all_of(r.tree.use_gradient.begin(), r.tree.use_gradient.end(), [](uint8_t f) { return f; }));
    }
    const test_tools::ScratchDir dir("trovex_dc_coding");
    test_tools::write_file(dir / "dc.jxl", frame_of(w, h, r, *scratch));
    ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "dc.jxl", dir / "dc.ppm", 8)) << static_cast<int>(tier);
    test_tools::Pnm pnm;
    ASSERT_TRUE(test_tools::read_pnm(dir / "dc.ppm", pnm));
    ASSERT_EQ(pnm.samples.size(), w * h * 3);
    const int plane_of_channel[3] = {DC_Y, DC_X, DC_B};
    for (uint64_t i = 0; i < w * h; ++i) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(pnm.samples[i * 3 + c], g.quantized[plane_of_channel[c]].samples[i])
            << "tier " << static_cast<int>(tier) << " channel " << c << " sample " << i;
      }
    }
  }
  EXPECT_TRUE(refined_seen) << "no tier chose the refined tree on these planes";
}

// Each context's offset is the lower median of its residuals, clamped to
// -8..8; a context with fewer than 16 residuals keeps 0.
TEST(DcLeafOffsets, LowerMedianOfEachContext) {
  const auto tokens = [](uint32_t context, std::vector<int64_t> residuals) {
    std::vector<Token> list;
    for (int64_t r : residuals) list.emplace_back(context, zz(r));
    return list;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> residuals;
    int32_t offset;
  };
  const Case cases[] = {
      {"fifteen residuals", std::vector<int64_t>(15, 5), 0},
      {"sixteen residuals", std::vector<int64_t>(16, 5), 5},
      {"all 20: clamped", std::vector<int64_t>(16, 20), 8},
      {"all -30: clamped", std::vector<int64_t>(16, -30), -8},
      {"even split: the lower one", {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3}, 1},
      {"centred", {-2, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 9, -9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's residuals in context 1, spread over two lists; context 0
    // has a few large residuals, context 2 none.
    std::vector<std::vector<Token>> lists = {tokens(1, c.residuals), tokens(0, {7, 7, 7})};
    std::vector<Token> second(lists[0].begin() + 5, lists[0].end());
    lists[0].resize(5);
    lists.push_back(std::move(second));
    EXPECT_EQ(dc_leaf_offsets(lists, 3), (std::vector<int32_t>{0, c.offset, 0}));
  }
}

// Rows that climb by 6 to 10 a sample: the learned tree predicts from the
// left neighbour, whose residuals all lie well above 0, so the tree with
// leaf offsets wins; djxl reads the planes back exactly.
TEST(DcCodingDjxl, LearnedTreeWithLeafOffsetsDecodesToThePlanes) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const uint64_t w = 96, h = 64;
  DcGroupAnalysis g = group_of(w, h);
  const int plane_of_channel[3] = {DC_Y, DC_X, DC_B};
  for (int c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < h; ++y) {
      int32_t v = static_cast<int32_t>(test_tools::hash32(static_cast<uint32_t>(1000 * c + y)) % 50);
      for (uint64_t x = 0; x < w; ++x) {
        v += 6 + static_cast<int32_t>(test_tools::hash32(static_cast<uint32_t>((c * h + y) * w + x)) % 5);
        g.quantized[plane_of_channel[c]].samples[y * w + x] = static_cast<int16_t>(v);
      }
    }
  }
  auto scratch = worker_scratch_new(false);
  const DcCodingResult r = encode_dc_groups({SpeedTier::Slow, nullptr, 1}, *scratch, std::span(&g, 1), 1, 1.0f, 0,
                                            false);
  ASSERT_EQ(r.tree.kind, DcTreeChoice::Kind::TreeTokens);
  const std::vector<DecodedNode> nodes = decode_tree(r.tree.tree_tokens);
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const DecodedNode& n) { return !n.split && n.offset > 0; }))
      << "no leaf carries an offset";
  const test_tools::ScratchDir dir("trovex_dc_offsets");
  test_tools::write_file(dir / "dc.jxl", frame_of(w, h, r, *scratch, 3));
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "dc.jxl", dir / "dc.ppm", 16));
  test_tools::Pnm pnm;
  ASSERT_TRUE(test_tools::read_pnm(dir / "dc.ppm", pnm));
  ASSERT_EQ(pnm.samples.size(), w * h * 3);
  for (uint64_t i = 0; i < w * h; ++i) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(pnm.samples[i * 3 + c], g.quantized[plane_of_channel[c]].samples[i]) << "channel " << c << " sample " << i;
    }
  }
}

// The token lists and the code do not depend on the thread count.
TEST(DcCoding, ThreadCountDoesNotChangeTheResult) {
  // One group (a photo's frame: its planes and metadata are the only tasks
  // of the lists) and four groups, at 1, 2 and 4 threads.
  for (size_t count : {size_t{1}, size_t{4}}) {
    std::vector<DcGroupAnalysis> groups;
    for (size_t k = 0; k < count; ++k) {
      DcGroupAnalysis g = group_of(40 + k, 30);
      for (auto& p : g.quantized) {
        for (size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = static_cast<int16_t>(test_tools::hash32(i + k) % 50);
      }
      groups.push_back(std::move(g));
    }
    auto scratch = worker_scratch_new(false);
    for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Slow}) {
      SCOPED_TRACE(std::to_string(count) + " groups, tier " + std::to_string(static_cast<int>(tier)));
      const uint32_t n = static_cast<uint32_t>(count);
      const DcCodingResult one = encode_dc_groups({tier, nullptr, 1}, *scratch, groups, n, 1.0f, 5, false);
      BitWriter a;
      write_dc_tree_and_code(one, n, *scratch, a);
      const std::vector<uint8_t> bytes = a.take_bytes();
      for (size_t threads : {size_t{2}, size_t{4}}) {
        ThreadPool pool = thread_pool_new(threads);
        const DcCodingResult many = encode_dc_groups({tier, &pool, threads}, *scratch, groups, n, 1.0f, 5, false);
        EXPECT_EQ(one.dc_tokens, many.dc_tokens) << threads << " threads";
        EXPECT_EQ(one.metadata_tokens, many.metadata_tokens) << threads << " threads";
        BitWriter b;
        write_dc_tree_and_code(many, n, *scratch, b);
        EXPECT_EQ(b.take_bytes(), bytes) << threads << " threads";
      }
    }
  }
}

// Rows that climb by 6 to 10 a sample, as in the leaf-offset test above: the
// learned tree and its twin with leaf offsets are both priced, and the twin
// wins. On a pool the two are evaluated side by side, and the learned tree
// is built beside the histogram candidates and their winner's refinement;
// the result is the calling thread's.
TEST(DcCoding, LearnedTreeOnAPoolEqualsTheCallingThread) {
  const uint64_t w = 96, h = 64;
  DcGroupAnalysis g = group_of(w, h);
  for (int c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < h; ++y) {
      int32_t v = static_cast<int32_t>(test_tools::hash32(static_cast<uint32_t>(700 * c + y)) % 50);
      for (uint64_t x = 0; x < w; ++x) {
        v += 6 + static_cast<int32_t>(test_tools::hash32(static_cast<uint32_t>((c * h + y) * w + x + 11)) % 5);
        g.quantized[c].samples[y * w + x] = static_cast<int16_t>(v);
      }
    }
  }
  auto scratch = worker_scratch_new(false);
  for (SpeedTier tier : {SpeedTier::Slow, SpeedTier::ExtraSlow}) {
    SCOPED_TRACE("tier " + std::to_string(static_cast<int>(tier)));
    const DcCodingResult one = encode_dc_groups({tier, nullptr, 1}, *scratch, std::span(&g, 1), 1, 1.0f, 0, false);
    ASSERT_EQ(one.tree.kind, DcTreeChoice::Kind::TreeTokens);
    const std::vector<DecodedNode> nodes = decode_tree(one.tree.tree_tokens);
    ASSERT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const DecodedNode& n) { return !n.split && n.offset > 0; }))
        << "the fixture no longer reaches the tree with leaf offsets";
    BitWriter a;
    write_dc_tree_and_code(one, 1, *scratch, a);
    const std::vector<uint8_t> bytes = a.take_bytes();
    for (size_t threads : {size_t{2}, size_t{4}}) {
      ThreadPool pool = thread_pool_new(threads);
      const DcCodingResult many = encode_dc_groups({tier, &pool, threads}, *scratch, std::span(&g, 1), 1, 1.0f, 0, false);
      EXPECT_EQ(one.dc_tokens, many.dc_tokens) << threads << " threads";
      EXPECT_EQ(one.metadata_tokens, many.metadata_tokens) << threads << " threads";
      BitWriter b;
      write_dc_tree_and_code(many, 1, *scratch, b);
      EXPECT_EQ(b.take_bytes(), bytes) << threads << " threads";
    }
  }
}

// A group's lists made in four parts (its planes, its metadata) and joined
// are the lists of the three planes made in one pass and of the metadata, for
// every option that shapes them.
TEST(DcCoding, GroupPartsJoinToTheWholeLists) {
  DcGroupAnalysis g = group_of(19, 11);
  for (size_t c = 0; c < 3; ++c) {
    auto& p = g.quantized[c];
    for (size_t i = 0; i < p.samples.size(); ++i) {
      p.samples[i] = static_cast<int16_t>(static_cast<int>(test_tools::hash32(i * 3 + c) % 90) - 45);
    }
  }
  for (size_t i = 0; i < g.quant_field.size(); ++i) g.quant_field[i] = static_cast<uint8_t>(1 + i % 7);
  const struct {
    bool try_wp, lf_frame, with_properties;
  } rows[] = {{false, false, false}, {true, false, false}, {true, false, true}, {false, false, true}, {true, true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.try_wp) + std::to_string(row.lf_frame) + std::to_string(row.with_properties));
    DcTokenizeOptions options;
    options.try_wp = row.try_wp;
    options.lf_frame = row.lf_frame;
    options.with_properties = row.with_properties;
    options.epf_sharpness = 3;
    DcTokenSet whole;
    if (!row.lf_frame) {
      std::array<uint8_t, DC_CONTEXTS> flags;
      flags.fill(row.try_wp ? 0 : 1);
      DcPlaneTokens planes = tokenize_dc_group_planes(g, flags, row.with_properties, row.try_wp);
      whole.dc_tokens = std::move(planes.tokens);
      whole.dc_properties = std::move(planes.properties);
      whole.gradient_tokens = std::move(planes.gradient_tokens);
    }
    hf_metadata_tokens(g, options.epf_sharpness, whole.metadata_tokens,
                       row.with_properties ? &whole.metadata_properties : nullptr);
    const DcTokenSet joined = tokenize_joined(g, options);
    EXPECT_EQ(joined.dc_tokens, whole.dc_tokens);
    EXPECT_EQ(joined.dc_properties, whole.dc_properties);
    EXPECT_EQ(joined.gradient_tokens, whole.gradient_tokens);
    EXPECT_EQ(joined.metadata_tokens, whole.metadata_tokens);
    EXPECT_EQ(joined.metadata_properties, whole.metadata_properties);
    EXPECT_EQ(whole.dc_tokens.empty(), row.lf_frame);
  }
}

// The frame's code weighs its header and the estimated bits of its own DC and
// metadata streams only: every ANS stream pays 32 bits for its final state,
// while a prefix code spends at least a bit on every token of a cluster with
// more than one symbol. Many short streams therefore go to prefix codes, one
// long stream of nearly constant tokens stays with ANS, and a prefix-coded
// code is left as it is.
TEST(DcEntropyCodeChoice, PrefixCodesOnlyWhereTheyEstimateShorter) {
  std::vector<std::vector<Token>> short_streams(64);
  for (size_t i = 0; i < short_streams.size(); ++i) {
    for (uint32_t k = 0; k < 4; ++k) short_streams[i].emplace_back(0, (i + k) % 2);
  }
  std::vector<std::vector<Token>> long_stream(1);
  for (uint32_t i = 0; i < 4000; ++i) long_stream[0].emplace_back(0, i % 97 == 0 ? 3 : 0);
  struct Case {
    const char* name;
    const std::vector<std::vector<Token>>* streams;
    bool start_prefix;
    bool want_prefix;
  };
  const Case cases[] = {{"short streams", &short_streams, false, true},
                        {"one long stream", &long_stream, false, false},
                        {"already prefix", &long_stream, true, true}};
  auto scratch = worker_scratch_new(false);
  const DcCoderSettings settings{SpeedTier::Slow, nullptr, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TokenStreamView> views;
    for (const auto& s : *c.streams) views.push_back(TokenStreamView::wide(s));
    EntropyCode code = build_dc_entropy_code(views, 1, *scratch, true, settings);
    ASSERT_EQ(code.use_prefix_code, 0) << "the builder gives an ANS code";
    if (c.start_prefix) code = derive_prefix_code(code, views, *scratch);
    const uint64_t before = estimate_code_and_token_bits(code.view(), views, *scratch);
    refine_dc_entropy_code(code, views, 2, settings, *scratch);
    EXPECT_EQ(code.use_prefix_code != 0, c.want_prefix);
    if (c.start_prefix) {
      EXPECT_EQ(estimate_code_and_token_bits(code.view(), views, *scratch), before);
    }
  }
}

// The prefix code and the refined code are made side by side on a pool: the
// chosen code, header and all, is the one made on the calling thread, both
// where the prefix code wins and where the refined ANS code does.
TEST(DcEntropyCodeChoice, RefinementOnAPoolEqualsTheCallingThreads) {
  std::vector<std::vector<Token>> short_streams(64);
  for (size_t i = 0; i < short_streams.size(); ++i) {
    for (uint32_t k = 0; k < 4; ++k) short_streams[i].emplace_back(0, (i + k) % 2);
  }
  std::vector<std::vector<Token>> long_stream(1);
  for (uint32_t i = 0; i < 4000; ++i) long_stream[0].emplace_back(0, i % 97 == 0 ? 3 : i % 5);
  auto scratch = worker_scratch_new(false);
  for (const auto* streams : {&short_streams, &long_stream}) {
    std::vector<TokenStreamView> views;
    for (const auto& st : *streams) views.push_back(TokenStreamView::wide(st));
    const auto refined_header = [&](ThreadPool* pool, size_t threads, uint8_t mode) {
      const DcCoderSettings settings{SpeedTier::Fast, pool, threads};
      EntropyCode code = build_dc_entropy_code(views, 1, *scratch, true, settings);
      refine_dc_entropy_code(code, views, mode, settings, *scratch);
      BitWriter w;
      w.write_bits(1, code.use_prefix_code);
      write_entropy_code_header(code.view(), *scratch, w);
      return w.take_bytes();
    };
    for (const uint8_t mode : {uint8_t{0}, uint8_t{2}}) {
      const std::vector<uint8_t> alone = refined_header(nullptr, 1, mode);
      ASSERT_FALSE(alone.empty());
      EXPECT_EQ(alone[0] & 1, streams == &short_streams ? 1 : 0) << "the prefix code wins on the short streams only";
      for (const size_t threads : {size_t{1}, size_t{2}, size_t{4}}) {
        ThreadPool pool = thread_pool_new(threads);
        EXPECT_EQ(refined_header(&pool, threads, mode), alone)
            << (streams == &short_streams ? "short streams" : "one long stream") << ", mode " << int{mode} << ", "
            << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace trovex
