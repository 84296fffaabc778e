// The alpha of lossy frames: the gradient row kernels (both forms), the
// palette and squeeze decisions, the refill of colour under transparent
// pixels, and whole files decoded by djxl with their alpha compared.
#include "frame/extra_channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encode_image.h"
#include "entropy/builder.h"
#include "external_tools.h"
#include "frame/dc_entropy.h"
#include "frame/extra_tree.h"
#include "frame/masked_refill.h"
#include "kernels.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

using test_tools::hash32;

// ---- Row kernels and rectangle drivers

std::vector<Token> tokens_of_u8(const std::vector<uint8_t>& plane, uint64_t stride, uint64_t x0, uint64_t y0,
                                uint64_t w, uint64_t h) {
  std::vector<Token> out(w * h);
  gradient_tokens_u8(kernels(), plane, stride, x0, y0, w, h, out);
  return out;
}

TEST(AlphaGradientTokens, FollowTheEdgeRulesOfTheRectangle) {
  // The rectangle at (1, 1) of a 5-wide plane: its own first row and column
  // are the image edges, whatever lies outside.
  const std::vector<uint8_t> plane = {9, 9, 9, 9, 9,  //
                                      9, 0, 0, 5, 3,  //
                                      9, 0, 1, 5, 5};
  const std::vector<Token> t = tokens_of_u8(plane, 5, 1, 1, 4, 2);
  const std::vector<Token> want = {{1, 0}, {1, 0}, {1, 10}, {0, 3},  // first row: from the left
                                   {1, 0}, {1, 2}, {0, 0},  {0, 4}};  // clamped gradient
  EXPECT_EQ(t, want);
  // A 16-bit first row: 65535 beside 0 still fits a token.
  const std::vector<uint16_t> wide = {0, 65535};
  std::vector<Token> out(2);
  gradient_tokens_u16(kernels(), wide, 2, 0, 0, 2, 1, out);
  EXPECT_EQ(out[1], Token(1, 131070));
  // A constant group: (1, 2v) first, every other token (0, 0).
  const std::vector<uint8_t> flat(6 * 3, 7);
  const std::vector<Token> f = tokens_of_u8(flat, 6, 0, 0, 6, 3);
  EXPECT_EQ(f[0], Token(1, 14));
  for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i], Token(0, 0)) << i;
  // The whole-plane form sets every context to 0.
  for (const Token& tok : tokenize_plane_fixed(AlphaPlane::from_u8(plane), 5, 3)) EXPECT_EQ(tok.context, 0u);
}

TEST(AlphaGradientTokens, BaselineAndAvx2FormsAgree) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  for (const size_t width : {1, 2, 15, 16, 17, 31, 32, 33, 100}) {
    SCOPED_TRACE(width);
    std::vector<uint8_t> a8(width), b8(width);
    std::vector<uint16_t> a16(width), b16(width);
    for (size_t x = 0; x < width; ++x) {
      a8[x] = static_cast<uint8_t>(hash32(static_cast<uint32_t>(x)) % 4 == 0 ? 0 : hash32(x + 99));
      b8[x] = static_cast<uint8_t>(hash32(static_cast<uint32_t>(x + 500)));
      a16[x] = static_cast<uint16_t>(hash32(static_cast<uint32_t>(x + 7)) % 3 == 0 ? 0 : hash32(x + 3));
      b16[x] = static_cast<uint16_t>(x % 5 == 0 ? 65535 : hash32(static_cast<uint32_t>(x + 11)));
    }
    std::vector<Token> base(width), fast(width);
    gradient_first_row_u8_baseline(a8, base);
    gradient_first_row_u8_avx2(a8, fast);
    EXPECT_EQ(base, fast);
    gradient_next_row_u8_baseline(b8, a8, base);
    gradient_next_row_u8_avx2(b8, a8, fast);
    EXPECT_EQ(base, fast);
    gradient_first_row_u16_baseline(a16, base);
    gradient_first_row_u16_avx2(a16, fast);
    EXPECT_EQ(base, fast);
    gradient_next_row_u16_baseline(b16, a16, base);
    gradient_next_row_u16_avx2(b16, a16, fast);
    EXPECT_EQ(base, fast);
  }
}

// ---- Palette and squeeze decisions

TEST(AlphaPalette, KeepsOnlySparseValueSets) {
  std::vector<uint8_t> binary(300 * 300);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = (i / 7) % 3 == 0 ? 255 : 0;
  std::vector<uint8_t> dense(201);
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<uint8_t>(i);
  std::vector<uint16_t> deep = {0, 4, 1024};
  std::vector<uint16_t> deep_ok = {0, 4, 1020};
  const struct {
    const char* name;
    AlphaPlane plane;
    size_t colours;  // 0: no palette
  } rows[] = {
      {"binary 8-bit", AlphaPlane::from_u8(binary), 2},
      {"0..200 is dense", AlphaPlane::from_u8(dense), 0},
      {"one value", AlphaPlane::from_u8(std::vector<uint8_t>(9, 3)), 0},
      {"16-bit sample above depth 10", AlphaPlane::from_u16(deep, 10), 0},
      {"16-bit depth 10", AlphaPlane::from_u16(deep_ok, 10), 3},
      {"32-bit", AlphaPlane::from_i32({0, 100, 0}), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<SparsePalette> p = find_sparse_palette(row.plane);
    EXPECT_EQ(p.has_value() ? p->colours.size() : 0u, row.colours);
    if (p.has_value() && row.plane.kind == AlphaPlane::Kind::U8) {
      for (size_t i = 0; i < row.plane.u8.size(); ++i) {
        ASSERT_EQ(p->colours[p->indices.u8[i]], row.plane.u8[i]);
      }
    }
  }
}

TEST(AlphaSqueeze, StepsFollowDistanceAndDownsampling) {
  // Distance 1 (setting 4) on 8-bit samples: 48 for total shifts 0 and 1,
  // halving per further shift down to 3 at shift 5, unquantised from 6 on.
  const FrameGroupLayout layout = FrameGroupLayout::of(1000, 600);
  std::vector<uint8_t> v(1000 * 600);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i % 1000) / 4 + (i / 1000) / 5);
  ExtraChannelSettings settings;
  settings.distance = 4.0f;
  const SqueezedExtraChannels image = squeeze_extra_channel(
      settings, AlphaPlane::from_u8(v), layout, default_squeeze_params(1000, 600, 1, SQUEEZE_NO_LIMIT));
  const int32_t want[] = {48, 48, 24, 12, 6, 3};
  for (size_t c = 0; c < image.channels.size(); ++c) {
    const int32_t s = image.channels[c].hshift + image.channels[c].vshift;
    EXPECT_EQ(image.factors[c], s < 6 ? want[s] : 1) << "channel " << c << " shift " << s;
  }
  // The leading channels that fit 256 x 256 are global; the first larger one
  // ends the run.
  ASSERT_GT(image.global_channels, 0u);
  ASSERT_LT(image.global_channels, image.channels.size());
  for (size_t c = 0; c < image.global_channels; ++c) {
    EXPECT_TRUE(image.channels[c].width <= 256 && image.channels[c].height <= 256);
  }
  const ModularChannel& first_local = image.channels[image.global_channels];
  EXPECT_TRUE(first_local.width > 256 || first_local.height > 256);
}

TEST(AlphaCandidates, TinyConstantAnd32BitPlanesStayLossless) {
  // No squeeze steps (8 x 8), a constant plane and 32-bit samples all keep
  // the fixed-kernel coding, which holds the plane in its global stream.
  ExtraChannelSettings settings;
  settings.distance = 40.0f;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  std::vector<uint8_t> small(64);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 3);
  const AlphaPlane planes[] = {AlphaPlane::from_u8(small), AlphaPlane::from_u8(std::vector<uint8_t>(64, 255)),
                               AlphaPlane::from_i32(std::vector<int32_t>(small.begin(), small.end()))};
  for (const AlphaPlane& p : planes) {
    const FrameGroupLayout layout = FrameGroupLayout::of(8, 8);
    const ExtraChannelOutput got = encode_extra_channels(settings, p, layout, {}, 0, false, nullptr, *scratch);
    const ExtraChannelOutput fixed = encode_modular_channel_set(settings, p, nullptr, layout, false, *scratch);
    EXPECT_EQ(got.global.bytes, fixed.global.bytes);
    EXPECT_EQ(got.global.total, fixed.global.total);
  }
}

// ---- Shared-tree building blocks

std::vector<TreeToken> leaf_tokens(uint32_t predictor) {
  return {{1, 0}, {2, predictor}, {3, 0}, {4, 0}, {5, 0}};
}

TEST(SharedTree, MergesTwoTreesUnderAStreamIdSplit) {
  const std::vector<ExtraTreeNode> one = parse_tree_tokens(leaf_tokens(5));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].leaf);
  EXPECT_EQ(one[0].predictor, 5u);
  const MergedTree m = merge_trees_on_stream_id(20, one, parse_tree_tokens(leaf_tokens(1)));
  std::vector<TreeToken> want = {{1, 2}, {0, 40}};
  for (const TreeToken& t : leaf_tokens(5)) want.push_back(t);
  for (const TreeToken& t : leaf_tokens(1)) want.push_back(t);
  EXPECT_EQ(m.tokens, want);
  EXPECT_EQ(m.first_map, std::vector<uint32_t>{0});
  EXPECT_EQ(m.second_map, std::vector<uint32_t>{1});
  EXPECT_EQ(m.leaf_count, 2u);
  // A negative split value is written as its signed code.
  EXPECT_EQ(merge_trees_on_stream_id(-1, one, one).tokens[1], TreeToken(0, 1));
  // A split with two leaves beside a one-leaf tree: the second tree's leaf
  // comes first in breadth-first order.
  std::vector<TreeToken> split = {{1, 10}, {0, 0}};
  for (const TreeToken& t : leaf_tokens(5)) split.push_back(t);
  for (const TreeToken& t : leaf_tokens(0)) split.push_back(t);
  const MergedTree n = merge_trees_on_stream_id(3, parse_tree_tokens(split), one);
  EXPECT_EQ(n.first_map, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(n.second_map, std::vector<uint32_t>{0});
  EXPECT_EQ(n.tokens[2], TreeToken(1, 10));
  // Streams take their tree's leaf map; an empty stream stays empty.
  const std::vector<std::vector<Token>> streams = {{{0, 7}, {1, 9}}, {}};
  const std::vector<std::vector<Token>> remapped = remap_stream_contexts(streams, n.first_map);
  EXPECT_EQ(remapped[0], (std::vector<Token>{{1, 7}, {2, 9}}));
  EXPECT_TRUE(remapped[1].empty());
}

TEST(SharedTree, MeasuresDcStreamsOnlyWhenTheyUseTheCode) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<std::vector<Token>> dc = {{{0, 3}, {0, 4}, {0, 200}}};
  const std::vector<std::vector<Token>> meta = {{{0, 1}}};
  const std::vector<Token> all = {{0, 3}, {0, 4}, {0, 200}, {0, 1}};
  const EntropyCode code = build_entropy_code(all.data(), all.size(), 1, *scratch);
  const std::vector<TreeToken> tree = leaf_tokens(5);
  const uint64_t without = measure_shared_code_bits(false, tree, code, dc, meta, *scratch);
  EXPECT_EQ(without, measure_shared_code_bits(false, tree, code, {}, meta, *scratch));
  EXPECT_GT(measure_shared_code_bits(true, tree, code, dc, meta, *scratch), without);
}

// ---- Refill of colour under transparent pixels

TEST(MaskedRefill, WeighsTheNeighbours) {
  const auto image_of = [](uint64_t w, uint64_t h, auto value) {
    Image3 img = image3_new(w, h);
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t i = 0; i < w * h; ++i) img.plane(c).f32()[i] = value(c, i);
    }
    return img;
  };
  {
    // One masked pixel inside opaque ones: the mean of its six neighbours
    // with the one above-right counting 3 and the others 2 (13 in all).
    Image3 img = image_of(3, 3, [](size_t c, uint64_t i) { return static_cast<float>(10 * i + c); });
    std::vector<uint8_t> a(9, 255);
    a[4] = 0;
    fill_masked_pixels(img, AlphaPlane::from_u8(a));
    for (size_t c = 0; c < 3; ++c) {
      const float* p = img.plane(c).f32();
      const float s = 2 * p[3] + 3 * p[2] + 2 * p[5] + 2 * p[8] + 2 * p[1] + 2 * p[7];
      EXPECT_FLOAT_EQ(p[4], s / 13.0f);
      EXPECT_EQ(p[0], static_cast<float>(c));  // opaque samples stay
    }
  }
  {
    // Everything masked: every sample becomes 0 (the first has no counted
    // neighbour, the rest average refilled zeros).
    Image3 img = image_of(4, 3, [](size_t, uint64_t i) { return static_cast<float>(i + 1); });
    fill_masked_pixels(img, AlphaPlane::from_u16(std::vector<uint16_t>(12, 0), 12));
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(img.plane(c).f32()[i], 0.0f);
    }
  }
  {
    // No zero alpha: nothing changes.
    Image3 img = image_of(4, 2, [](size_t, uint64_t i) { return static_cast<float>(i) * 0.5f; });
    fill_masked_pixels(img, AlphaPlane::from_u8(std::vector<uint8_t>(8, 1)));
    for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(img.plane(1).f32()[i], static_cast<float>(i) * 0.5f);
  }
  {
    // One pixel wide: only the opaque pixels above and below count.
    Image3 img = image_of(1, 3, [](size_t, uint64_t i) { return static_cast<float>(i * 4); });
    fill_masked_pixels(img, AlphaPlane::from_u8({9, 0, 9}));
    EXPECT_FLOAT_EQ(img.plane(2).f32()[1], 4.0f);
  }
}

// ---- Whole files through djxl

struct Picture {
  uint64_t width = 0, height = 0;
  bool grey = false;
  bool sixteen = false;
  std::vector<uint16_t> samples;  // interleaved, colour then alpha
  uint32_t channels() const { return grey ? 2 : 4; }
};

enum class AlphaShape { Constant, Binary, Smooth, Sparse, Waves };

Picture make_picture(uint64_t w, uint64_t h, bool grey, bool sixteen, AlphaShape shape) {
  Picture p{w, h, grey, sixteen, {}};
  const uint32_t max = sixteen ? 65535 : 255;
  const uint32_t n = p.channels();
  p.samples.resize(w * h * n);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      uint16_t* px = &p.samples[(y * w + x) * n];
      for (uint32_t c = 0; c + 1 < n; ++c) {
        px[c] = static_cast<uint16_t>(((x * 3 + y * 2 + c * 40) % 256) * max / 255);
      }
      const double dx = static_cast<double>(x) - w / 2.0, dy = static_cast<double>(y) - h / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy) / (0.5 * static_cast<double>(std::min(w, h)));
      uint32_t a = max;
      switch (shape) {
        case AlphaShape::Constant:
          a = max;
          break;
        case AlphaShape::Binary:
          a = r < 0.7 ? max : 0;
          break;
        case AlphaShape::Smooth:
          a = static_cast<uint32_t>(std::lround(std::clamp(1.2 - r, 0.0, 1.0) * max));
          break;
        case AlphaShape::Sparse:
          a = (r < 0.4 ? 4 : r < 0.8 ? 2 : 0) * (max / 4);
          break;
        case AlphaShape::Waves:
          a = static_cast<uint32_t>(
              std::lround((0.5 + 0.5 * std::sin(static_cast<double>(x) / 9.0) * std::cos(static_cast<double>(y) / 7.0)) *
                          max));
          break;
      }
      px[n - 1] = static_cast<uint16_t>(a);
    }
  }
  return p;
}

TEST(AlphaCandidates, CodingOnAPoolEqualsTheCallingThreadsAtAnyThreadCount) {
  // The fixed-kernel and squeezed codings made side by side on a pool, their
  // sections spread over it, and the coding in two steps (the squeezed one
  // made first, beside the frame's DC) give the writers of the coding on the
  // calling thread: sparse (the palette form against the plain one), smooth
  // and wavy planes of several groups, 8-bit and 16-bit, under an ANS-coded
  // and a prefix-coded frame.
  struct Case {
    AlphaShape shape;
    bool sixteen;
    bool prefix_frame;
    float distance;
  };
  const Case cases[] = {{AlphaShape::Sparse, false, false, 4.0f},
                        {AlphaShape::Waves, false, false, 4.0f},
                        {AlphaShape::Smooth, true, true, 8.0f},
                        {AlphaShape::Waves, false, true, 0.0f}};
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  for (const Case& c : cases) {
    const Picture pic = make_picture(600, 300, true, c.sixteen, c.shape);
    std::vector<int32_t> samples(pic.width * pic.height);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = pic.samples[2 * i + 1];
    VardctAlphaOptions options;
    options.bit_depth = c.sixteen ? 16 : 8;
    options.distance = c.distance;
    options.tier = SpeedTier::Fast;
    const auto code = [&](ThreadPool* pool, size_t threads, bool two_steps) {
      DcCodingResult dc;
      dc.code.use_prefix_code = c.prefix_frame ? 1 : 0;
      // Two steps: the squeezed coding made ahead; otherwise by the second step.
      const FrameAlphaStart start =
          start_frame_alpha(samples, &options, pic.width, pic.height, two_steps, *scratch, pool, threads);
      if (two_steps) {
        EXPECT_EQ(start.squeezed.has_value(), c.distance > 0.0f);
      }
      return finish_frame_alpha(start, 0, dc, *scratch, pool, threads);
    };
    const ExtraChannelOutput alone = code(nullptr, 1, false);
    ASSERT_EQ(alone.groups.size(), 6u);
    for (const auto& [threads, two_steps] : {std::pair{size_t{1}, false}, std::pair{size_t{2}, false},
                                             std::pair{size_t{4}, false}, std::pair{size_t{1}, true},
                                             std::pair{size_t{4}, true}}) {
      ThreadPool pool = thread_pool_new(threads);
      const ExtraChannelOutput got = code(&pool, threads, two_steps);
      const auto same = [](const BitWriter& a, const BitWriter& b) {
        return a.total == b.total && a.bytes == b.bytes && a.buffer == b.buffer && a.count == b.count;
      };
      SCOPED_TRACE(std::to_string(static_cast<int>(c.shape)) + " at " + std::to_string(threads) +
                   (two_steps ? " threads in two steps" : " threads"));
      EXPECT_TRUE(same(got.global, alone.global));
      ASSERT_EQ(got.lf_groups.size(), alone.lf_groups.size());
      ASSERT_EQ(got.groups.size(), alone.groups.size());
      for (size_t i = 0; i < got.lf_groups.size(); ++i) EXPECT_TRUE(same(got.lf_groups[i], alone.lf_groups[i])) << i;
      for (size_t i = 0; i < got.groups.size(); ++i) EXPECT_TRUE(same(got.groups[i], alone.groups[i])) << i;
    }
  }
}

EncodeResult encode_picture(const Picture& p, const EncoderOptions& o) {
  if (!p.sixteen) {
    std::vector<uint8_t> s(p.samples.begin(), p.samples.end());
    return p.grey ? encode_gray_alpha8(s.data(), s.size(), p.width, p.height, o)
                  : encode_rgba8(s.data(), s.size(), p.width, p.height, o);
  }
  if (p.grey) return encode_gray_alpha16(p.samples.data(), p.samples.size(), p.width, p.height, o);
  return encode_rgb16(p.samples.data(), p.samples.size(), p.width, p.height, true, o, SampleDepth::Bits16);
}

// The largest difference of the decoded alpha from the source's; with
// `colour_error`, also the mean difference of the colour samples of pixels at
// least half opaque (in 8-bit units).
std::optional<uint32_t> alpha_error_after_djxl(const Picture& p, const std::vector<uint8_t>& jxl,
                                               const test_tools::ScratchDir& dir, double* colour_error = nullptr) {
  test_tools::write_file(dir / "a.jxl", jxl);
  test_tools::Pnm out;
  if (!test_tools::djxl_to_pnm(dir / "a.jxl", dir / "a.pam", p.sixteen ? 16 : 8) ||
      !test_tools::read_pnm(dir / "a.pam", out)) {
    return std::nullopt;
  }
  if (out.channels != p.channels() || out.width != p.width || out.height != p.height) return std::nullopt;
  uint32_t worst = 0;
  const uint32_t max = p.sixteen ? 65535 : 255;
  double colour_sum = 0.0;
  size_t colour_count = 0;
  for (size_t i = p.channels() - 1; i < p.samples.size(); i += p.channels()) {
    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(int32_t{out.samples[i]} - p.samples[i])));
    if (p.samples[i] < max / 2) continue;
    for (size_t c = i + 1 - p.channels(); c < i; ++c) {
      colour_sum += std::abs(static_cast<double>(out.samples[c]) - p.samples[c]) * 255.0 / max;
      ++colour_count;
    }
  }
  if (colour_error != nullptr) *colour_error = colour_count > 0 ? colour_sum / static_cast<double>(colour_count) : 0.0;
  return worst;
}

// One case: a size (one group, several groups, and two LF groups side by
// side, whose group streams follow the groups' linear order over the whole
// frame) with grey or colour samples.
struct FileCase {
  uint64_t w, h;
  bool grey;
};

class LossyAlphaMatrix : public ::testing::TestWithParam<FileCase> {};

TEST_P(LossyAlphaMatrix, KeepsAlphaExactlyOrWithinItsDistance) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const test_tools::ScratchDir dir("lossy_alpha");
  const FileCase size = GetParam();
  const bool grey = size.grey;
  for (const bool sixteen : {false, true}) {
    for (const AlphaShape shape :
         {AlphaShape::Constant, AlphaShape::Binary, AlphaShape::Smooth, AlphaShape::Waves}) {
      // The wide strip runs with 8-bit samples only, to stay fast.
      if (size.w > 2048 && sixteen) continue;
      const Picture pic = make_picture(size.w, size.h, grey, sixteen, shape);
      size_t lossless_bytes = 0;
      for (const float alpha_distance : {0.0f, 1.0f}) {
        SCOPED_TRACE(std::string(sixteen ? "16" : "8") + "-bit, shape " + std::to_string(static_cast<int>(shape)) +
                     ", alpha distance " + std::to_string(alpha_distance));
        EncoderOptions o;
        o.distance = 1.0f;
        o.num_threads = 1;
        o.extra_channel_distance = alpha_distance;
        const EncodeResult r = encode_picture(pic, o);
        ASSERT_TRUE(r.ok());
        const std::optional<uint32_t> err = alpha_error_after_djxl(pic, r.bytes(), dir);
        ASSERT_TRUE(err.has_value()) << "djxl failed";
        if (alpha_distance == 0.0f || shape == AlphaShape::Constant || shape == AlphaShape::Binary) {
          // Lossless alpha; the squeezed coding never wins on flat or
          // two-valued planes at distance 1.
          EXPECT_EQ(*err, 0u);
        } else {
          // The squeezed coding rounds each channel to its step: at
          // distance 1 the coarsest steps are 48 / 255 of the range.
          EXPECT_LE(*err, (sixteen ? 65535u : 255u) / 5);
        }
        if (alpha_distance == 0.0f) lossless_bytes = r.bytes().size();
        // Waves are where the squeezed coding pays.
        if (alpha_distance > 0.0f && shape == AlphaShape::Waves) {
          EXPECT_GT(*err, 0u);
          EXPECT_LT(r.bytes().size(), lossless_bytes);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LossyAlphaMatrix,
                         ::testing::Values(FileCase{61, 47, false}, FileCase{61, 47, true}, FileCase{264, 260, false},
                                           FileCase{264, 260, true}, FileCase{2100, 72, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h) +
                                  (info.param.grey ? "_grey" : "_rgb");
                         });

TEST(LossyAlphaFiles, ProgressiveAndSparseAlphaDecode) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const test_tools::ScratchDir dir("lossy_alpha_passes");
  // A sparse plane keeps its palette (exact); waves take the squeezed coding,
  // whose group channels all belong to the last pass.
  for (const AlphaShape shape : {AlphaShape::Sparse, AlphaShape::Waves}) {
    for (const SpeedTier tier : {SpeedTier::Fast, SpeedTier::Slow}) {
      uint32_t single_pass_error = 0;
      for (const bool progressive : {false, true}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(shape)) + " tier " + std::to_string(static_cast<int>(tier)) +
                     (progressive ? " progressive" : ""));
        const Picture pic = make_picture(300, 260, false, false, shape);
        EncoderOptions o;
        o.distance = 2.0f;
        o.num_threads = 1;
        o.progressive = progressive;
        o.speed_tier = tier;
        const EncodeResult r = encode_picture(pic, o);
        ASSERT_TRUE(r.ok());
        const std::optional<uint32_t> err = alpha_error_after_djxl(pic, r.bytes(), dir);
        ASSERT_TRUE(err.has_value()) << "djxl failed";
        if (shape == AlphaShape::Sparse) {
          EXPECT_EQ(*err, 0u);
        } else {
          EXPECT_GT(*err, 0u);
        }
        EXPECT_LE(*err, 255u / 4);
        // The passes change nothing of the alpha.
        if (progressive) {
          EXPECT_EQ(*err, single_pass_error);
        } else {
          single_pass_error = *err;
        }
      }
    }
  }
}

TEST(LossyAlphaFiles, SlowTiersKeepLosslessAlphaExact) {
  // The slow tiers try the shared tree (one-group frames with and without a
  // palette, frames of several groups, 16-bit samples with a common divisor)
  // and keep the palette form; the alpha must come back exactly.
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const test_tools::ScratchDir dir("lossy_alpha_slow");
  const struct {
    uint64_t w, h;
    bool sixteen;
    AlphaShape shape;
  } rows[] = {{61, 47, false, AlphaShape::Sparse},    {250, 240, false, AlphaShape::Smooth},
              {250, 240, false, AlphaShape::Sparse},  {264, 260, false, AlphaShape::Sparse},
              {264, 260, false, AlphaShape::Waves},   {264, 260, true, AlphaShape::Smooth},
              {61, 47, true, AlphaShape::Sparse}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h) + (row.sixteen ? " 16" : " 8") + " shape " +
                 std::to_string(static_cast<int>(row.shape)));
    Picture pic = make_picture(row.w, row.h, false, row.sixteen, row.shape);
    if (row.sixteen) {
      // 8-bit values widened to 16 bits: every sample a multiple of 257.
      for (size_t i = 3; i < pic.samples.size(); i += 4) pic.samples[i] = (pic.samples[i] >> 8) * 257;
    }
    EncoderOptions o;
    o.distance = 1.5f;
    o.num_threads = 1;
    o.extra_channel_distance = 0.0f;
    o.speed_tier = SpeedTier::Slow;
    const EncodeResult r = encode_picture(pic, o);
    ASSERT_TRUE(r.ok());
    double colour_error = 0.0;
    const std::optional<uint32_t> err = alpha_error_after_djxl(pic, r.bytes(), dir, &colour_error);
    ASSERT_TRUE(err.has_value()) << "djxl failed";
    EXPECT_EQ(*err, 0u);
    // The DC and AC-metadata streams under a replaced tree still decode to
    // the colour the frame coded (the stripes' wrap-arounds cost a few
    // levels on average; streams read with the wrong contexts cost tens).
    EXPECT_LT(colour_error, 12.0);
  }
}

TEST(LossyAlphaFiles, SharedTreeIsTriedUnderAPrefixCodedFrame) {
  // Rings of alpha over a smooth grey: at distance 3 the frame's DC and
  // metadata streams go to prefix codes, and the alpha still gets the shared
  // tree, whose code is chosen over all the streams it carries. Medium never
  // tries that tree: the slow file is far smaller, and its alpha exact.
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const test_tools::ScratchDir dir("lossy_alpha_prefix_frame");
  const uint64_t w = 200, h = 150;
  Picture pic{w, h, false, false, {}};
  pic.samples.resize(w * h * 4);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      uint16_t* px = &pic.samples[(y * w + x) * 4];
      const double grey = 128.0 + 100.0 * std::sin(0.05 * static_cast<double>(x)) * std::cos(0.04 * static_cast<double>(y));
      px[0] = px[1] = px[2] = static_cast<uint16_t>(grey);
      const double r = std::hypot(static_cast<double>(x) - w / 2.0, static_cast<double>(y) - h / 2.0);
      px[3] = (static_cast<int>(r) / 6) % 2 != 0 ? 255 : 0;
    }
  }
  EncoderOptions o;
  o.distance = 3.0f;
  o.num_threads = 1;
  o.extra_channel_distance = 0.0f;
  o.speed_tier = SpeedTier::Medium;
  const EncodeResult medium = encode_picture(pic, o);
  o.speed_tier = SpeedTier::Slow;
  const EncodeResult slow = encode_picture(pic, o);
  ASSERT_TRUE(medium.ok() && slow.ok());
  EXPECT_LT(slow.bytes().size() * 2, medium.bytes().size());
  const std::optional<uint32_t> err = alpha_error_after_djxl(pic, slow.bytes(), dir);
  ASSERT_TRUE(err.has_value()) << "djxl failed";
  EXPECT_EQ(*err, 0u);
}

TEST(LossyAlphaFiles, BytesDoNotDependOnTheThreadCount) {
  // The shared tree and the squeezed coding on frames of several groups.
  for (const AlphaShape shape : {AlphaShape::Sparse, AlphaShape::Waves}) {
    const Picture pic = make_picture(300, 90, false, false, shape);
    EncoderOptions o;
    o.distance = 1.0f;
    o.speed_tier = SpeedTier::Slow;
    o.num_threads = 1;
    const EncodeResult one = encode_picture(pic, o);
    o.num_threads = 4;
    const EncodeResult four = encode_picture(pic, o);
    ASSERT_TRUE(one.ok() && four.ok());
    EXPECT_EQ(one.bytes(), four.bytes()) << static_cast<int>(shape);
  }
}

TEST(LossyAlphaFiles, ColourUnderTransparentPixelsCostsNothing) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  // The same RGBA picture with black and with random colours where alpha is
  // 0: after the refill both code to about the same size.
  Picture black = make_picture(256, 192, false, false, AlphaShape::Binary);
  Picture noisy = black;
  for (size_t p = 0; p < black.samples.size() / 4; ++p) {
    if (black.samples[4 * p + 3] != 0) continue;
    for (size_t c = 0; c < 3; ++c) {
      black.samples[4 * p + c] = 0;
      noisy.samples[4 * p + c] = static_cast<uint16_t>(hash32(static_cast<uint32_t>(4 * p + c)) & 255);
    }
  }
  EncoderOptions o;
  o.distance = 1.0f;
  o.num_threads = 1;
  const EncodeResult a = encode_picture(black, o), b = encode_picture(noisy, o);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_LE(static_cast<double>(b.bytes().size()), 1.05 * static_cast<double>(a.bytes().size()));
  // Without the refill the random colours cost a lot.
  o.frame_switch = false;
  const EncodeResult raw = encode_picture(noisy, o);
  ASSERT_TRUE(raw.ok());
  EXPECT_GT(static_cast<double>(raw.bytes().size()), 1.5 * static_cast<double>(b.bytes().size()));
  const test_tools::ScratchDir dir("lossy_alpha_refill");
  const std::optional<uint32_t> err = alpha_error_after_djxl(noisy, b.bytes(), dir);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, 0u);
}

}  // namespace
}  // namespace trovex
