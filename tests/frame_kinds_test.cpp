// Frame headers of every modular frame kind and the transform descriptors:
// field layouts by bit count, and complete files of every kind decoded by
// djxl with the pixels each kind's placement and blending must give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/encoder.h"
#include "lossless/header.h"
#include "patches.h"
#include "squeeze.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::Pnm;

// Writes the header alone into a fresh writer and returns its bit total. The layout tests below
// also use this number as the position at which a frame's table of contents starts.
uint64_t header_bits(bool alpha, const ModularFrameKind& kind, uint32_t upsampling = 1) {
  BitWriter w;
  write_modular_frame_header(alpha, kind, 1, upsampling, w);
  return w.total;
}

TEST(FrameKindHeader, BitCountsOfEveryKind) {
  struct Case {
    const char* name;
    ModularFrameKind kind;
    bool alpha;
    uint64_t bits;
  };
  // Alpha costs four more bits on a plain, base, patched or whole-image region frame (27 to 31, 30
  // to 34, 34 to 38, 70 to 74), but two on a patch source (45 to 47). A change to one field shows
  // up here as a shift in the rows that carry it.
  const Case cases[] = {
      {"plain", ModularFrameKind::plain(), false, 27},
      {"plain+a", ModularFrameKind::plain(), true, 31},
      {"base", ModularFrameKind::base(), false, 30},
      {"base+a", ModularFrameKind::base(), true, 34},
      {"overlay+a", ModularFrameKind::overlay(), true, 41},
      {"patches last", ModularFrameKind::with_patches(false), false, 31},
      {"patches more", ModularFrameKind::with_patches(true), false, 34},
      {"patches more+a", ModularFrameKind::with_patches(true), true, 38},
      {"patch source", ModularFrameKind::patch_source(100, 200), false, 45},
      {"patch source+a", ModularFrameKind::patch_source(100, 200), true, 47},
      {"saved reference", ModularFrameKind::saved_reference(1, 100, 200), false, 44},
      {"ink last+a", ModularFrameKind::ink_overlay(true), true, 40},
      {"ink not last+a", ModularFrameKind::ink_overlay(false), true, 42},
      {"region last", ModularFrameKind::region(true, 64, 0, 256, 128, 512, 512), false, 72},
      {"region not last", ModularFrameKind::region(false, 64, 0, 256, 128, 512, 512), false, 74},
      // A rectangle over the whole image is a full frame: no blend source,
      // and when not last it stores save_before_ct.
      {"region whole last", ModularFrameKind::region(true, 0, 0, 300, 200, 300, 200), false, 70},
      {"region whole not last", ModularFrameKind::region(false, 0, 0, 300, 200, 300, 200), false, 73},
      {"region whole+a", ModularFrameKind::region(true, 0, 0, 300, 200, 300, 200), true, 74},
      {"region partial+a", ModularFrameKind::region(true, 0, 0, 299, 200, 300, 200), true, 78},
      {"cell+a", ModularFrameKind::cell(64, 0, 256, 128), true, 84},
  };
  for (const Case& c : cases) {
    // The cell row's 84 bits hold for a factor of 2; the other rows are measured without
    // upsampling.
    const uint32_t ups = c.kind.kind == ModularFrameKind::Cell ? 2 : 1;
    EXPECT_EQ(header_bits(c.alpha, c.kind, ups), c.bits) << c.name;
  }
}

TEST(FrameKindHeader, ReferenceAndInkKindsIgnoreUpsampling) {
  // Factors 1 and 8 must give the same bytes, not just the same length, so the upsampling argument
  // leaves no trace in the headers of these kinds.
  for (const ModularFrameKind& k : {ModularFrameKind::patch_source(40, 16), ModularFrameKind::saved_reference(2, 8, 8),
                                    ModularFrameKind::ink_overlay(true)}) {
    BitWriter one, eight;
    write_modular_frame_header(true, k, 1, 1, one);
    write_modular_frame_header(true, k, 1, 8, eight);
    EXPECT_EQ(one.take_bytes(), eight.take_bytes()) << int(k.kind);
  }
}

TEST(FrameKindHeader, EndsImage) {
  EXPECT_TRUE(ModularFrameKind::plain().ends_image());
  EXPECT_FALSE(ModularFrameKind::base().ends_image());
  EXPECT_FALSE(ModularFrameKind::patch_source(16, 16).ends_image());
  // The flag of with_patches means that more frames follow, so false ends the image. The flags of
  // region and ink_overlay run the other way: there, true marks the last frame.
  EXPECT_TRUE(ModularFrameKind::with_patches(false).ends_image());
  EXPECT_FALSE(ModularFrameKind::with_patches(true).ends_image());
  EXPECT_FALSE(ModularFrameKind::region(false, 1, 0, 4, 4, 8, 8).ends_image());
  EXPECT_TRUE(ModularFrameKind::cell(0, 0, 4, 4).ends_image());
}

TEST(FrameKindHeader, UnreadableHeadersAreInvariantFailures) {
  // One writer serves all the calls. Its contents are not looked at, so it does not matter whether
  // a refused header has already written some bits.
  BitWriter w;
  // Kinds that blend by alpha in an image without alpha.
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::overlay(), 1, 1, w), InternalError);
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::ink_overlay(true), 1, 1, w), InternalError);
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::cell(0, 0, 4, 4), 1, 2, w), InternalError);
  // A region that does not know its image, an empty rectangle, a bad slot.
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::region(true, 0, 0, 4, 4, 0, 0), 1, 1, w),
               InternalError);
  // The arguments are last, x, y, width, height, then the image's own width and height, so this is
  // a rectangle of width 0 inside an 8 x 8 image.
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::region(true, 1, 1, 0, 4, 8, 8), 1, 1, w),
               InternalError);
  // Slot 4 is refused, while the tests above and below write slots 1 and 2.
  EXPECT_THROW(write_modular_frame_header(false, ModularFrameKind::saved_reference(4, 8, 8), 1, 1, w),
               InternalError);
  // The kind is set by hand to reach the branch for values the encoder does not know, which must
  // throw rather than write a header with fields left out.
  ModularFrameKind unknown;
  unknown.kind = 9;
  EXPECT_THROW(write_modular_frame_header(false, unknown, 1, 1, w), InternalError);
}

// ---------------------------------------------------------------------------
// Transform descriptors

TEST(TransformDescriptors, BitCounts) {
  auto rct_bits = [](uint32_t type) {
    BitWriter w;
    write_rct_transform(type, w);
    return w.total;
  };
  // The types sit on both sides of each step in size: 3 and 4 go from 11 to 13 bits, 17 and 18
  // from 13 to 15. Type 6 has a form of its own with no extra bits, hence 9. Type 41 is the
  // largest accepted, as the next test shows with 42.
  for (auto [type, bits] : std::vector<std::pair<uint32_t, uint64_t>>{
           {6, 9}, {0, 11}, {3, 11}, {4, 13}, {5, 13}, {7, 13}, {17, 13}, {18, 15}, {41, 15}}) {
    EXPECT_EQ(rct_bits(type), bits) << "rct " << type;
  }
  // Repeats one step n times, so the total depends only on the step count and on how num_c is
  // coded.
  auto squeeze_bits = [](size_t n, uint64_t num_c) {
    std::vector<SqueezeParams> steps(n, SqueezeParams{0, num_c, 1, 0});
    BitWriter w;
    write_squeeze_transform(steps, w);
    return w.total;
  };
  struct SqueezeCase {
    size_t steps;
    uint64_t num_c, bits;
  };
  // A step of 1 to 3 channels takes 9 bits, after a prefix of 8 bits for up to 16 steps, 10 up to
  // 72 and 12 up to 296: 8 + 16 * 9 = 152, 10 + 17 * 9 = 163, 12 + 73 * 9 = 669. With no steps, 4
  // bits remain. A num_c from 4 to 19 needs 4 bits more, so one step grows from 17 to 21.
  for (const SqueezeCase c : {SqueezeCase{0, 1, 4}, SqueezeCase{1, 3, 17}, SqueezeCase{2, 3, 26},
                              SqueezeCase{16, 1, 152}, SqueezeCase{17, 1, 163}, SqueezeCase{72, 1, 658},
                              SqueezeCase{73, 1, 669}, SqueezeCase{296, 1, 2676}, SqueezeCase{1, 4, 21},
                              SqueezeCase{1, 19, 21}}) {
    EXPECT_EQ(squeeze_bits(c.steps, c.num_c), c.bits) << c.steps << " steps of " << c.num_c;
  }
  const std::vector<SqueezeParams> two = {{0, 3, 1, 0}, {0, 3, 0, 0}};
  BitWriter w;
  write_rct_squeeze_transforms(two, w);
  // The sum is 6 bits for a count of two transforms, 9 for the colour transform in its shortest
  // form and 26 for two squeeze steps of 3 channels, as in the table above.
  EXPECT_EQ(w.total, 41u);
}

TEST(TransformDescriptors, OutOfRangeValuesAreInvariantFailures) {
  BitWriter w;
  EXPECT_THROW(write_rct_transform(42, w), InternalError);
  // The last three entries lie just past a limit that the previous test accepts or just below the
  // smallest count: 0 and 20 channels around the range 1 to 19, and 297 steps after 296.
  const std::vector<std::vector<SqueezeParams>> bad = {
      {{8, 1, 1, 0}},   // begin_c beyond the 3-bit branch
      {{0, 0, 1, 0}},   // no channel
      {{0, 20, 1, 0}},  // more channels than the field holds
      std::vector<SqueezeParams>(297, SqueezeParams{0, 1, 1, 0}),
  };
  for (const auto& steps : bad) EXPECT_THROW(write_squeeze_transform(steps, w), InternalError);
}

// ---------------------------------------------------------------------------
// Complete files through djxl

struct Rgb {
  // The samples are stored row by row without padding, so pixel (x, y) is at y * w + x in each
  // channel.
  std::vector<int32_t> r, g, b;
  size_t w = 0, h = 0;
};

// Each channel mixes x, y and the seed differently, so swapped channels, swapped axes or a shifted
// frame change the pixels. The modulo keeps samples within 8 bits. For x = 1, y = 0, seed = 1 the
// result is r = 38, g = 17, b = 19.
Rgb pattern(size_t w, size_t h, uint32_t seed) {
  Rgb im{std::vector<int32_t>(w * h), std::vector<int32_t>(w * h), std::vector<int32_t>(w * h), w, h};
  for (size_t i = 0; i < w * h; ++i) {
    const size_t x = i % w, y = i / w;
    im.r[i] = int32_t((x * 7 + y * 3 + seed * 31) % 256);
    im.g[i] = int32_t((x * y + seed * 17) % 256);
    im.b[i] = int32_t((x * 5 + y * 11 + seed * 13 + (x ^ y)) % 256);
  }
  return im;
}

// Copies the samples into integer planes and applies the reversible YCoCg transform in place.
// Because that transform loses nothing, the lossless tests can compare decoded pixels with the RGB
// input exactly.
Image3 ycocg_planes(const Rgb& im) {
  Image3 p = image3_new(im.w, im.h);
  for (size_t i = 0; i < im.w * im.h; ++i) {
    p.plane(0).i32()[i] = im.r[i];
    p.plane(1).i32()[i] = im.g[i];
    p.plane(2).i32()[i] = im.b[i];
  }
  ycocg_r_forward(p);
  return p;
}

// Builds one complete file in a single writer. The constructor writes the size and image headers,
// each frame call appends to them, and bytes() hands over the result. Frames land in the file in
// call order, so a test must add the frames that others draw on first and finish with one that
// ends the image.
class FileBuilder {
 public:
  // The alpha plane and the weights given here go only into the image header. Each frame gets its
  // own alpha plane later, so a test that declares alpha passes one with every frame.
  FileBuilder(size_t w, size_t h, const AlphaPlane* declared_alpha, std::optional<std::span<const float>> weights,
              bool lossless = true)
      : pool_(thread_pool_new(2)), scratch_(worker_scratch_new(false)), writer_(BitWriter::codestream()) {
    CodestreamSettings settings = codestream_settings_default(0.0f);
    settings.lossless = lossless;
    write_size_header(w, h, writer_);
    write_lossless_image_header(settings, declared_alpha, weights, writer_);
  }
  // The pool is dropped in the destructor body, which runs before the members are destroyed, so
  // scratch_ still exists at that point.
  ~FileBuilder() { thread_pool_drop(pool_); }

  void frame(const Rgb& im, const AlphaPlane* alpha, const ModularFrameKind& kind, uint32_t upsampling = 1) {
    frame_of_planes(ycocg_planes(im), alpha, kind, SpeedTier::Fast, upsampling);
  }
  // Takes planes that are already in YCoCg, which the patch tests need: their reference and
  // residual are computed from transformed planes and must not be transformed a second time.
  void frame_of_planes(const Image3& planes, const AlphaPlane* alpha, const ModularFrameKind& kind, SpeedTier tier,
                       uint32_t upsampling = 1) {
    encode_modular_frame(planes, alpha, 8, false, 3, tier, DecodingSpeed::Slow, upsampling, false, pool_, *scratch_,
                         kind, true, true, writer_);
  }
  ThreadPool& pool() { return pool_; }
  WorkerScratch& scratch() { return *scratch_; }
  std::vector<uint8_t> bytes() { return writer_.take_bytes(); }

 private:
  ThreadPool pool_;
  std::unique_ptr<WorkerScratch> scratch_;
  BitWriter writer_;
};

// Decodes with djxl; the samples of 3 (or 4 with alpha) channels.
std::optional<Pnm> decode(const std::vector<uint8_t>& file, const std::string& tag, bool alpha) {
  const fs::path dir = fs::temp_directory_path();
  // The process id and the tag keep the temporary files of parallel test processes and of
  // different cases apart.
  const std::string stem = "trovex_kinds_" + std::to_string(getpid()) + "_" + tag;
  // PPM has no alpha channel, so files with alpha are decoded to PAM.
  const fs::path jxl = dir / (stem + ".jxl"), pnm = dir / (stem + (alpha ? ".pam" : ".ppm"));
  test_tools::write_file(jxl, file);
  Pnm out;
  // The output is read only if djxl succeeded.
  const bool ok = test_tools::djxl_to_pnm(jxl, pnm, 8) && test_tools::read_pnm(pnm, out);
  // Both files are removed before the result is checked, so a failed decode leaves nothing behind.
  // Removing a file that was never created is not an error.
  fs::remove(jxl);
  fs::remove(pnm);
  if (!ok) return std::nullopt;
  return out;
}

// Expected RGB(A) image as interleaved samples.
struct Expected {
  size_t w, h, channels;
  std::vector<uint16_t> s;
  // Every sample starts at 255 and paint writes only the first three channels, so alpha reads as
  // opaque unless a test overwrites it.
  Expected(const Rgb& base, size_t ch) : w(base.w), h(base.h), channels(ch), s(base.w * base.h * ch, 255) {
    paint(base, 0, 0, [](size_t, size_t) { return true; });
  }
  // Draws src with its top left corner at (x0, y0), each sample repeated scale times in both
  // directions, and cuts off what passes the right or bottom edge. The predicate gets coordinates
  // relative to that corner, in output pixels and not in source samples.
  void paint(const Rgb& src, size_t x0, size_t y0, const std::function<bool(size_t, size_t)>& where,
             size_t scale = 1) {
    for (size_t y = 0; y < src.h * scale && y0 + y < h; ++y) {
      for (size_t x = 0; x < src.w * scale && x0 + x < w; ++x) {
        if (!where(x, y)) continue;
        // With scale 2, output column 5 reads source column 2. On a 72-pixel-wide image with 4
        // channels, the corner (9, 6) is written at (6 * 72 + 9) * 4 = 1764.
        const size_t i = (y / scale) * src.w + x / scale, o = ((y0 + y) * w + x0 + x) * channels;
        s[o] = uint16_t(src.r[i]);
        s[o + 1] = uint16_t(src.g[i]);
        s[o + 2] = uint16_t(src.b[i]);
      }
    }
  }
};

void expect_decodes_to(const std::vector<uint8_t>& file, const std::string& tag, const Expected& want) {
  // The skip, like the assertions below, returns from this helper only, so a test that calls it in
  // a loop goes on with its next case.
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  const std::optional<Pnm> got = decode(file, tag, want.channels == 4);
  ASSERT_TRUE(got.has_value()) << tag << ": djxl rejected the file";
  ASSERT_EQ(got->width, want.w) << tag;
  ASSERT_EQ(got->height, want.h) << tag;
  ASSERT_EQ(got->channels, want.channels) << tag;
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < want.s.size(); ++i) {
    // The counter is raised only on a mismatch and compared before the increment, so first keeps
    // the earliest position while the rest are still counted.
    if (got->samples[i] != want.s[i] && mismatches++ == 0) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << tag << ": first at pixel " << first / want.channels << " channel "
                            << first % want.channels << " got " << got->samples[first] << " want " << want.s[first];
}

constexpr size_t W = 72, H = 40;

TEST(FrameKindFiles, RegionFramesReplaceTheirRectangles) {
  struct Rect {
    size_t x, y, w, h;
  };
  struct Case {
    const char* tag;
    std::vector<Rect> regions;  // the last one ends the image
  };
  const Case cases[] = {
      {"one", {{16, 8, 24, 20}}},
      {"two", {{0, 0, 10, 40}, {50, 30, 22, 10}}},
      // Whole-image rectangles are full frames, last or not.
      {"whole", {{0, 0, W, H}}},
      {"whole then part", {{0, 0, W, H}, {3, 5, 7, 9}}},
      {"part then whole", {{3, 5, 7, 9}, {0, 0, W, H}}},
  };
  // Regions are painted in the order in which they are coded, so a later one covers an earlier
  // one. In "part then whole" nothing of the small part remains.
  for (const Case& c : cases) {
    FileBuilder f(W, H, nullptr, std::nullopt);
    const Rgb base = pattern(W, H, 1);
    Expected want(base, 3);
    f.frame(base, nullptr, ModularFrameKind::base());
    for (size_t i = 0; i < c.regions.size(); ++i) {
      const Rect r = c.regions[i];
      // The base uses seed 1 and the regions count up from 2, so a region that was not drawn, or
      // was drawn with the wrong content, differs from the expected picture.
      const Rgb part = pattern(r.w, r.h, 2 + uint32_t(i));
      f.frame(part, nullptr,
              ModularFrameKind::region(i + 1 == c.regions.size(), r.x, r.y, r.w, r.h, W, H));
      want.paint(part, r.x, r.y, [](size_t, size_t) { return true; });
    }
    expect_decodes_to(f.bytes(), std::string("region_") + c.tag, want);
  }
}

TEST(FrameKindFiles, RegionWithAlphaReplacesAlphaToo) {
  const Rgb base = pattern(W, H, 4), part = pattern(20, 10, 5);
  const AlphaPlane base_alpha = AlphaPlane::from_u8(std::vector<uint8_t>(W * H, 200));
  std::vector<uint8_t> a(20 * 10);
  // The values wrap at 256, so sample 37 gets 259 - 256 = 3. The ramp includes transparent and
  // half-transparent samples, which would show if the region were blended instead of copied.
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  const AlphaPlane part_alpha = AlphaPlane::from_u8(a);
  FileBuilder f(W, H, &base_alpha, std::nullopt);
  f.frame(base, &base_alpha, ModularFrameKind::base());
  f.frame(part, &part_alpha, ModularFrameKind::region(true, 30, 20, 20, 10, W, H));
  Expected want(base, 4);
  // 200 differs from the 255 that Expected starts with, so a lost alpha channel cannot pass for a
  // correct one.
  for (size_t i = 0; i < W * H; ++i) want.s[i * 4 + 3] = 200;
  want.paint(part, 30, 20, [](size_t, size_t) { return true; });
  for (size_t y = 0; y < 10; ++y) {
    for (size_t x = 0; x < 20; ++x) want.s[((20 + y) * W + 30 + x) * 4 + 3] = a[y * 20 + x];
  }
  expect_decodes_to(f.bytes(), "region_alpha", want);
}

TEST(FrameKindFiles, OverlayBlendsByAlpha) {
  const Rgb base = pattern(W, H, 6), top = pattern(W, H, 7);
  const AlphaPlane opaque = AlphaPlane::from_u8(std::vector<uint8_t>(W * H, 255));
  std::vector<uint8_t> a(W * H);
  // Alpha is only ever 0 or 255, so each pixel is wholly base or wholly top and no rounding enters
  // the comparison. Columns 0 to 35 keep the base. Over an opaque base the resulting alpha stays
  // 255, as Expected assumes.
  for (size_t i = 0; i < a.size(); ++i) a[i] = (i % W) < W / 2 ? 0 : 255;
  const AlphaPlane half = AlphaPlane::from_u8(a);
  FileBuilder f(W, H, &opaque, std::nullopt);
  f.frame(base, &opaque, ModularFrameKind::base());
  f.frame(top, &half, ModularFrameKind::overlay());
  Expected want(base, 4);
  want.paint(top, 0, 0, [](size_t x, size_t) { return x >= W / 2; });
  expect_decodes_to(f.bytes(), "overlay", want);
}

// Nearest-neighbour upsampling weights: 1 at the centre tap of each kernel.
std::vector<float> nearest_weights(uint32_t k) {
  // The weights form a symmetric square matrix with 5k/2 rows, of which only the upper triangle is
  // stored: 5 rows give 15 values, 10 give 55 and 20 give 210.
  std::vector<float> w(k == 2 ? 15 : k == 4 ? 55 : 210, 0.0f);
  // Centre taps are at rows and columns 2, 7, 12 and 17, and the indices are their places in the
  // triangle stored row by row. For k = 4, row 2 starts its stored part at 10 + 9 = 19, which is
  // (2, 2); (2, 7) follows at 24 and (7, 7) is at 49.
  const std::vector<size_t> ones = k == 2   ? std::vector<size_t>{9}
                                   : k == 4 ? std::vector<size_t>{19, 24, 49}
                                            : std::vector<size_t>{39, 44, 49, 54, 119, 124, 129, 174, 179, 204};
  for (size_t i : ones) w[i] = 1.0f;
  return w;
}

TEST(FrameKindFiles, CellIsUpsampledAndBlendedAtFullResolution) {
  for (uint32_t k : {2u, 4u}) {
    const std::vector<float> weights = nearest_weights(k);
    const Rgb base = pattern(W, H, 8);
    // A 22 x 13 rectangle at (9, 6): ceil(22 / k) x ceil(13 / k) samples.
    const size_t rw = 22, rh = 13, cw = (rw + k - 1) / k, ch = (rh + k - 1) / k;
    const Rgb cell = pattern(cw, ch, 9);
    const AlphaPlane opaque = AlphaPlane::from_u8(std::vector<uint8_t>(W * H, 255));
    std::vector<uint8_t> a(cw * ch);
    for (size_t i = 0; i < a.size(); ++i) a[i] = (i % 3 == 0) ? 0 : 255;
    const AlphaPlane cell_alpha = AlphaPlane::from_u8(a);
    FileBuilder f(W, H, &opaque, std::span<const float>(weights));
    f.frame(base, &opaque, ModularFrameKind::base());
    f.frame(cell, &cell_alpha, ModularFrameKind::cell(9, 6, rw, rh), k);
    Expected want(base, 4);
    Rgb clipped = cell;
    // The predicate applies both limits: the 22 x 13 rectangle, and the alpha of the source sample
    // under the output pixel. Nearest-neighbour weights keep that alpha at 0 or 255, so each pixel
    // comes from one picture only.
    want.paint(
        clipped, 9, 6,
        [&](size_t x, size_t y) { return x < rw && y < rh && a[(y / k) * cw + x / k] == 255; }, k);
    expect_decodes_to(f.bytes(), "cell" + std::to_string(k), want);
  }
}

TEST(FrameKindFiles, SavedReferenceAndInkOverlayInAnXybImage) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl not installed";
  // Two files that must decode alike. X: a saved frame of picture B, an ink
  // layer of picture A that is not last, then a fully transparent ink layer
  // of B over it. Y: a saved frame of A and one opaque ink layer of A. The
  // saved frames sit in slot 1, which no frame blends from.
  const Rgb a = pattern(W, H, 10), b = pattern(W, H, 11);
  const AlphaPlane opaque = AlphaPlane::from_u8(std::vector<uint8_t>(W * H, 255));
  const AlphaPlane clear = AlphaPlane::from_u8(std::vector<uint8_t>(W * H, 0));
  // X is pushed first and Y second; the checks at the end rely on that order.
  std::vector<std::optional<Pnm>> decoded;
  {
    // With lossless off, the decoded RGB values are not the input samples, so there is no expected
    // picture to compute. The test compares the two decoded files with each other instead.
    FileBuilder f(W, H, &opaque, std::nullopt, /*lossless=*/false);
    f.frame(b, &opaque, ModularFrameKind::saved_reference(1, W, H));
    f.frame(a, &opaque, ModularFrameKind::ink_overlay(false));
    // If this transparent layer or the saved frame of B left a mark on the picture, X would differ
    // from Y, which contains no B at all.
    f.frame(b, &clear, ModularFrameKind::ink_overlay(true));
    decoded.push_back(decode(f.bytes(), "xyb_x", true));
  }
  {
    FileBuilder f(W, H, &opaque, std::nullopt, /*lossless=*/false);
    f.frame(a, &opaque, ModularFrameKind::saved_reference(1, W, H));
    f.frame(a, &opaque, ModularFrameKind::ink_overlay(true));
    decoded.push_back(decode(f.bytes(), "xyb_y", true));
  }
  ASSERT_TRUE(decoded[0].has_value()) << "djxl rejected X";
  ASSERT_TRUE(decoded[1].has_value()) << "djxl rejected Y";
  EXPECT_EQ(decoded[0]->width, W);
  EXPECT_EQ(decoded[0]->samples, decoded[1]->samples);
}

// ---------------------------------------------------------------------------
// Frames with patches

// A pattern with one 16 x 16 tile stamped at `count` aligned cells of every
// tile row that has room.
Rgb tiled(size_t w, size_t h, size_t count) {
  Rgb im = pattern(w, h, 12);
  const Rgb tile = pattern(16, 16, 13);
  size_t stamped = 0;
  for (size_t y = 0; y + 16 <= h && stamped < count; y += 16) {
    for (size_t x = 0; x + 16 <= w && stamped < count; x += 48, ++stamped) {
      for (size_t i = 0; i < 256; ++i) {
        const size_t o = (y + i / 16) * w + x + i % 16;
        im.r[o] = tile.r[i];
        im.g[o] = tile.g[i];
        im.b[o] = tile.b[i];
      }
    }
  }
  return im;
}

// One group (72 x 40) and four groups (300 x 260); the flat frame of the
// fast tier and the learned-tree frames of the slow one.
TEST(FrameKindFiles, FrameWithPatchesDrawsItsDictionary) {
  struct Case {
    size_t w, h;
    SpeedTier tier;
  };
  for (const Case c : {Case{W, H, SpeedTier::Fast}, Case{300, 260, SpeedTier::Fast}, Case{W, H, SpeedTier::Slow},
                       Case{300, 260, SpeedTier::Slow}}) {
    const std::string tag = "patches_" + std::to_string(c.w) + "_" + std::to_string(int(c.tier));
    const Rgb im = tiled(c.w, c.h, 6);
    const Image3 planes = ycocg_planes(im);
    FileBuilder f(c.w, c.h, nullptr, std::nullopt);
    const std::vector<TileGroup> groups = find_repeated_tiles(planes, f.pool(), f.scratch());
    // The stamped tiles are identical, so they must all fall into a single group.
    ASSERT_EQ(groups.size(), 1u) << tag;
    const PatchDictionary dict = build_tile_dictionary(planes, groups);
    // The reference frame goes first because the patches of the next frame are copied from it.
    f.frame_of_planes(dict.reference, nullptr,
                      ModularFrameKind::patch_source(dict.reference.xsize(), dict.reference.ysize()), c.tier);
    // The kind holds a pointer to the dictionary, so dict has to stay alive until the frame is
    // encoded.
    f.frame_of_planes(dict.residual, nullptr, ModularFrameKind::with_patches(false, &dict), c.tier);
    // The decoder sees only the tile and the residual, yet must give back the original picture
    // exactly.
    expect_decodes_to(f.bytes(), tag, Expected(im, 3));
  }
}

// Reads a frame's header, table of contents and sections back.
struct ParsedFrame {
  std::vector<std::vector<uint8_t>> sections;
};

// Expects bytes that begin with the frame header, without the file's signature and image header,
// since header_bits is taken as an offset from bit 0.
ParsedFrame parse_frame(const std::vector<uint8_t>& bytes, uint64_t header_bits, size_t num_sections) {
  uint64_t pos = header_bits;
  // Bits are taken from the lowest of each byte upwards, and the first bit read becomes the lowest
  // of the value. Reading past the end throws through at().
  auto read = [&](uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++pos) v |= uint64_t((bytes.at(pos / 8) >> (pos % 8)) & 1) << i;
    return v;
  };
  EXPECT_EQ(read(1), 0u) << "no section permutation";
  pos = (pos + 7) / 8 * 8;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < num_sections; ++i) {
    static constexpr uint32_t kBits[4] = {10, 14, 22, 30};
    // Each offset is the previous one plus the range of the previous width: 1024 + 2^14 = 17408,
    // and 17408 + 2^22 = 4211712. A section of 1500 bytes therefore has selector 1 and stores 476
    // in 14 bits.
    static constexpr uint64_t kOffset[4] = {0, 1024, 17408, 4211712};
    const uint32_t selector = uint32_t(read(2));
    sizes.push_back(kOffset[selector] + read(kBits[selector]));
  }
  // The sections start on a byte boundary after the table, so their sizes can be used directly as
  // byte counts.
  pos = (pos + 7) / 8 * 8;
  ParsedFrame f;
  size_t at = pos / 8;
  for (uint64_t s : sizes) {
    f.sections.emplace_back(bytes.begin() + at, bytes.begin() + at + s);
    at += s;
  }
  EXPECT_EQ(at, bytes.size()) << "the table of contents covers the frame";
  return f;
}

uint64_t bit_of(const std::vector<uint8_t>& bytes, uint64_t i) { return (bytes[i / 8] >> (i % 8)) & 1; }

// The frame with patches is the plain frame with the patches flag in its
// header and the dictionary in front of the global section's fields; every
// other section is unchanged.
TEST(FrameKindLayout, DictionaryOpensTheGlobalSection) {
  // Both images are 260 high and need more than one group, so there are sections after the global
  // one to compare.
  for (size_t w : {size_t(W), size_t(300)}) {
    const Rgb im = tiled(w, 260, 5);
    const Image3 planes = ycocg_planes(im);
    ThreadPool pool = thread_pool_new(2);
    std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
    const std::vector<TileGroup> groups = find_repeated_tiles(planes, pool, *scratch);
    ASSERT_FALSE(groups.empty());
    const PatchDictionary dict = build_tile_dictionary(planes, groups);
    // These writers hold bare frames or a bare dictionary, so each starts at bit 0, as parse_frame
    // and bit_of expect.
    BitWriter plain, patched, dictionary;
    encode_modular_frame(dict.residual, nullptr, 8, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool,
                         *scratch, ModularFrameKind::plain(), false, true, plain);
    encode_modular_frame(dict.residual, nullptr, 8, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool,
                         *scratch, ModularFrameKind::with_patches(false, &dict), true, true, patched);
    // Writing the dictionary by itself gives the exact bits, and the exact bit count, that must
    // open the global section of the patched frame.
    write_patch_dictionary(dict.entries, false, *scratch, dictionary);
    thread_pool_drop(pool);
    const size_t sections = modular_group_grid(w, 260).sections();
    const ParsedFrame a = parse_frame(plain.take_bytes(), header_bits(false, ModularFrameKind::plain()), sections);
    // The header length is measured without a dictionary, because the header holds only the flag;
    // the entries belong to the global section.
    const ParsedFrame b =
        parse_frame(patched.take_bytes(), header_bits(false, ModularFrameKind::with_patches(false)), sections);
    ASSERT_EQ(a.sections.size(), b.sections.size());
    for (size_t i = 1; i < a.sections.size(); ++i) EXPECT_EQ(a.sections[i], b.sections[i]) << "section " << i;
    // The total is the exact length in bits, which the byte vector cannot give because its last
    // byte may be padded.
    const uint64_t d = dictionary.total;
    const std::vector<uint8_t> dict_bytes = dictionary.take_bytes();
    const std::vector<uint8_t>& s0 = b.sections[0];
    // bit_of does not check its index, so this guards the loop below.
    ASSERT_GE(8 * s0.size(), d);
    for (uint64_t i = 0; i < d; ++i) ASSERT_EQ(bit_of(s0, i), bit_of(dict_bytes, i)) << "dictionary bit " << i;
    // The plain section's fields follow; its last byte may be partly padding.
    const std::vector<uint8_t>& p0 = a.sections[0];
    // The bound leaves out the last byte of the plain section, because where its fields end and
    // its padding begins is not known here.
    for (uint64_t i = 0; i + 8 < 8 * p0.size(); ++i) ASSERT_EQ(bit_of(s0, d + i), bit_of(p0, i)) << "field bit " << i;
    for (uint64_t i = d + 8 * p0.size(); i < 8 * s0.size(); ++i) EXPECT_EQ(bit_of(s0, i), 0u) << "padding bit " << i;
    // The fields end in the plain section's last byte; the section ends at
    // the next byte boundary after them.
    EXPECT_LE(s0.size(), (d + 8 * p0.size() + 7) / 8);
    // The last byte of the plain section holds between 1 and 8 bits of fields. With d = 13 and 10
    // plain bytes, the fields end between bit 86 and bit 93, so the section must be 11 or 12 bytes
    // long.
    EXPECT_GE(s0.size(), (d + 8 * p0.size() - 7 + 7) / 8);
  }
}

TEST(FrameKindLayout, FrameWithPatchesNeedsItsDictionary) {
  const Image3 planes = ycocg_planes(pattern(W, H, 14));
  ThreadPool pool = thread_pool_new(1);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  BitWriter w;
  // The header of this kind can be written without a dictionary, as the bit counts above do, but
  // encoding the whole frame needs the entries and must throw rather than set the flag with
  // nothing behind it.
  EXPECT_THROW(encode_modular_frame(planes, nullptr, 8, false, 3, SpeedTier::Fast, DecodingSpeed::Slow, 1, false, pool,
                                    *scratch, ModularFrameKind::with_patches(false), true, true, w),
               InternalError);
  thread_pool_drop(pool);
}

}  // namespace
}  // namespace trovex
