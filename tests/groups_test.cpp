// Per-group work of modular frames: the rule that bounds parallel section
// writing, group rectangles, constant tails of group sections, the search
// buffers of the group jobs, and several-group frames decoded by djxl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "external_tools.h"
#include "image.h"
#include "image_header.h"
#include "input_preparation.h"
#include "lossless/encoder.h"
#include "lossless/groups.h"
#include "lossless/predictor/predictors.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

// The expected value is the smallest of several limits: 8, the thread count, the section count
// and, for ANS only, the memory quotient. For 1048576 tokens at 8 bytes that quotient is 2^25 /
// 2^23 = 4, so 16 threads give 4 while 3 threads give 3. At 262144 tokens the quotient is 16 and
// the cap of 8 takes over. The row with 0 tokens pins that an empty largest stream gives the cap
// and no division by zero.
TEST(GroupSections, ParallelismIsBoundedByMemoryThreadsAndSections) {
  struct Case {
    bool prefix;
    uint64_t largest;
    size_t threads, sections, want;
  };
  const Case cases[] = {
      // Prefix-coded sections are not bounded by size; at most 8 at once.
      {true, 100000000, 16, 100, 8},
      {true, 0, 4, 100, 4},
      {true, 5, 16, 3, 3},
      // One thread or one section: written one after another.
      {true, 10, 1, 100, 1},
      {false, 10, 16, 1, 1},
      // ANS: 2^25 bytes over 8 bytes per token of the largest stream.
      {false, 2097152, 16, 100, 2},
      {false, 2097153, 16, 100, 1},
      {false, 1048576, 16, 100, 4},
      {false, 262144, 16, 100, 8},
      {false, 0, 16, 100, 8},
      {false, 1048576, 3, 100, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_section_parallelism(c.prefix, c.largest, c.threads, c.sections), c.want)
        << (c.prefix ? "prefix " : "ANS ") << c.largest << " tokens, " << c.threads << " threads, " << c.sections
        << " sections";
  }
}

TEST(GroupJobs, RectanglesAreClippedToTheImage) {
  struct Case {
    uint64_t width, height, dim;
    size_t index;
    uint64_t x0, y0, w, h;
  };
  const Case cases[] = {
      {40, 700, 256, 0, 0, 0, 40, 256},      // narrower than one group
      {40, 700, 256, 2, 0, 512, 40, 188},    // last group of the column
      {600, 300, 256, 2, 512, 0, 88, 256},   // last group of the first row
      {600, 300, 256, 4, 256, 256, 256, 44},
      {600, 300, 256, 5, 512, 256, 88, 44},  // the corner
      {1, 1, 128, 0, 0, 0, 1, 1},
      {1030, 9, 1024, 1, 1024, 0, 6, 9},
  };
  for (const Case& c : cases) {
    GroupJobContext ctx;
    ctx.width = c.width;
    ctx.height = c.height;
    ctx.group_dim = c.dim;
    // Rounded up, so a partial last column counts as a group. For a width of 600 and groups of 256
    // this is 855 / 256 = 3; index 4 is then column 1 of row 1, which starts at 256, 256 and keeps
    // 300 - 256 = 44 rows.
    ctx.groups_per_row = (c.width + c.dim - 1) / c.dim;
    const FixedRegion r = modular_group_region(ctx, c.index);
    EXPECT_EQ(r.x0, c.x0) << c.width << " x " << c.height << " group " << c.index;
    EXPECT_EQ(r.y0, c.y0) << c.width << " x " << c.height << " group " << c.index;
    EXPECT_EQ(r.width, c.w) << c.width << " x " << c.height << " group " << c.index;
    EXPECT_EQ(r.height, c.h) << c.width << " x " << c.height << " group " << c.index;
  }
  // Only the image size is set here. A context whose group layout was not filled in has to end in
  // InternalError and not in a rectangle.
  GroupJobContext empty;
  empty.width = empty.height = 10;
  EXPECT_THROW(modular_group_region(empty, 0), InternalError);
}

// Token streams of three groups in two contexts, value 0 present in both.
std::vector<std::vector<Lz77Token>> sample_streams(size_t n) {
  std::vector<std::vector<Lz77Token>> streams(n);
  for (size_t g = 0; g < n; ++g) {
    // The streams differ in length, 300, 350 and 400 tokens for three groups, so a section written
    // from the wrong stream is unlikely to pass unseen. Lengths below 1000 also keep the hash
    // inputs g * 1000 + i of different groups apart.
    for (uint32_t i = 0; i < 300 + 50 * g; ++i) {
      const uint32_t h = test_tools::hash32(uint32_t(g * 1000 + i));
      streams[g].push_back(Lz77Token{h & 1, (h >> 8) % 6, 0});
    }
  }
  return streams;
}

std::vector<std::vector<uint8_t>> section_bytes(std::vector<BitWriter>& writers) {
  std::vector<std::vector<uint8_t>> out;
  for (BitWriter& w : writers) {
    // A section has to end on a whole byte. With a partly filled last byte, the comparisons of
    // byte vectors in the test below could not tell written bits from padding.
    EXPECT_EQ(w.total % 8, 0u);
    out.push_back(w.take_bytes());
  }
  return out;
}

TEST(GroupSections, ShortTailListLeavesLaterSectionsWithoutTail) {
  const std::vector<std::vector<Lz77Token>> streams = sample_streams(3);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  ThreadPool pool = thread_pool_new(4);
  for (bool ans : {false, true}) {
    const EntropyCode code = entropy_code_token_buffers(false, streams, 2, 64, ans, nullptr, *scratch);
    // Without this check both rounds of the loop could run on the same kind of entropy code, and
    // one of the two section writers would go untested.
    ASSERT_EQ(code.use_prefix_code != 0, !ans);
    const EntropyCodeView view = code.view();
    // Starts from new writers, one per stream, so that the results of several calls can be
    // compared. A null pool asks for the sections without worker threads.
    auto write = [&](std::vector<ConstantTail> tails, ThreadPool* p) {
      std::vector<BitWriter> writers(streams.size());
      write_modular_group_sections(streams, tails, view, 2, 64, WP_DEFAULT_PARAMS, p, 4, writers);
      return section_bytes(writers);
    };
    // One tail for three sections: the list ends before sections 1 and 2, which must then be
    // written as if their entries were ConstantTail{0, 0}.
    const std::vector<std::vector<uint8_t>> short_list = write({ConstantTail{500, 1}}, nullptr);
    const std::vector<std::vector<uint8_t>> full_list =
        write({ConstantTail{500, 1}, ConstantTail{0, 0}, ConstantTail{0, 0}}, nullptr);
    const std::vector<std::vector<uint8_t>> no_tails = write({}, nullptr);
    EXPECT_EQ(short_list, full_list) << (ans ? "ANS" : "prefix");
    // The tail is written in section 0 only.
    EXPECT_GT(short_list[0].size(), no_tails[0].size());
    // Comparing with the run without tails shows that the later sections carry nothing extra,
    // which the comparison of the two tail lists alone would not prove.
    EXPECT_EQ(short_list[1], no_tails[1]);
    EXPECT_EQ(short_list[2], no_tails[2]);
    // On the pool the sections come out the same.
    EXPECT_EQ(write({ConstantTail{500, 1}}, &pool), short_list) << (ans ? "ANS" : "prefix");
  }
  GroupSectionContext ctx;
  ctx.streams = streams;
  BitWriter w;
  // The three streams have indices 0 to 2, so 3 is the first index out of range and must be
  // refused.
  EXPECT_THROW(write_modular_group_section(ctx, 3, w), InternalError);
  thread_pool_drop(pool);
}

// Colour planes with a flat band (repeats for the match search) and noise.
Image3 test_planes(size_t w, size_t h, uint32_t seed) {
  Image3 p = image3_new(w, h);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const uint32_t n = test_tools::hash32(uint32_t((y * w + x) * 3 + c) ^ seed);
        // The left third holds 8x8 squares of the values 0, 60, 120 and 180, which repeat every 32
        // pixels in both directions and are the same in the three planes. The rest is a hash per
        // sample, reduced to 0..255.
        p.plane(c).row_i32(y)[x] = x < w / 3 ? int32_t((x / 8 + y / 8) % 4) * 60 : int32_t(n % 256);
      }
    }
  }
  return p;
}

TEST(GroupJobs, SearchBuffersGoBackAndThreadsDoNotShow) {
  const size_t w = 300, h = 520;
  const Image3 planes = test_planes(w, h, 1);
  const std::vector<uint32_t> predictors(3, ModularPredictor::Gradient);
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium}) {
    // Holds the streams of the run with one thread; the run with four threads of the same tier
    // must reproduce them token for token.
    std::optional<std::vector<std::vector<Lz77Token>>> first;
    for (size_t threads : {1u, 4u}) {
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
      // Two buffers serve up to four jobs at a time, so in the second round there are fewer
      // buffers than threads.
      BufferPool<std::vector<uint32_t>> buffers{std::vector<std::vector<uint32_t>>(2)};
      GroupJobContext ctx;
      ctx.groups_per_row = 2;
      ctx.width = w;
      ctx.height = h;
      ctx.tier = tier;
      ctx.planes = &planes;
      ctx.num_colour = 3;
      ctx.predictors = predictors;
      ctx.kernel = gradient_row_kernel();
      ctx.pool = &pool;
      ctx.threads = threads;
      ctx.num_contexts = 3;
      ctx.search_buffers = &buffers;
      std::vector<std::vector<Lz77Token>> streams = parallel_map_vec_slots_capped(
          pool, threads, *scratch, 6, threads, [&](size_t g, WorkerScratch& s) { return encode_modular_group(ctx, g, s); });
      // A job that kept its buffer would leave fewer than two here, and one that handed a buffer
      // back twice would leave more.
      EXPECT_EQ(buffers.size(), 2u) << "every search buffer is back";
      for (size_t g = 0; g < streams.size(); ++g) {
        uint64_t covered = 0;
        // A plain token stands for one sample. A copy token stores its length less
        // LZ77_MIN_LENGTH, so the minimum is added back; a copy with value 0 still covers
        // LZ77_MIN_LENGTH samples. The sum must reach the samples of the clipped group in the
        // three colour planes.
        for (const Lz77Token& t : streams[g]) covered += t.is_copy() ? t.value + LZ77_MIN_LENGTH : 1;
        const FixedRegion r = modular_group_region(ctx, g);
        EXPECT_EQ(covered, 3 * r.width * r.height) << "group " << g;
      }
      if (!first) {
        first = std::move(streams);
      } else {
        EXPECT_EQ(streams, *first) << "tier " << int(tier);
      }
      thread_pool_drop(pool);
    }
  }
}

TEST(GroupJobs, ParallelU32MapKeepsIndexOrder) {
  ThreadPool pool = thread_pool_new(4);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  // The result depends on the index alone, so a value that lands in the wrong slot shows up at
  // that index, whichever worker computed it.
  const std::vector<uint32_t> got = parallel_map_u32_slots(pool, 4, *scratch, 1000, 3, [](size_t i, WorkerScratch&) {
    return test_tools::hash32(uint32_t(i));
  });
  ASSERT_EQ(got.size(), 1000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], test_tools::hash32(uint32_t(i))) << i;
  thread_pool_drop(pool);
}

// A several-group flat frame with clipped groups and a constant alpha (a
// constant tail per group), on the run-coding and the searching tiers.
TEST(GroupJobs, SeveralGroupFlatFramesDecodeExactly) {
  const size_t w = 300, h = 520;
  const Image3 rgb = test_planes(w, h, 7);
  // The colour transform works in place, so it runs on a clone. The untouched rgb planes are what
  // the decoded pixels are compared with at the end.
  Image3 planes = image3_clone(rgb);
  ycocg_r_forward(planes);
  const AlphaPlane alpha = AlphaPlane::from_u8(std::vector<uint8_t>(w * h, 255));
  const fs::path dir = test_tools::make_test_scratch_dir("trovex_groups");
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::Medium}) {
    std::optional<std::vector<uint8_t>> first;
    for (size_t threads : {1u, 3u}) {
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
      CodestreamSettings settings = codestream_settings_default(0.0f);
      settings.lossless = true;
      BitWriter out = BitWriter::codestream();
      write_size_header(w, h, out);
      write_lossless_image_header(settings, &alpha, std::nullopt, out);
      ModularFrameTestHooks hooks;
      hooks.skip_learned_trees = true;
      encode_modular_frame_with_hooks(planes, &alpha, 8, false, 3, tier, DecodingSpeed::Slow, 1, false, pool,
                                      *scratch, ModularFrameKind::plain(), false, true, out, hooks);
      thread_pool_drop(pool);
      std::vector<uint8_t> bytes = out.take_bytes();
      // The bytes of the first thread count are the ones that get decoded. A later run with
      // identical bytes needs no decoding of its own.
      if (first) {
        EXPECT_EQ(bytes, *first) << "tier " << int(tier) << ", " << threads << " threads";
        continue;
      }
      first = bytes;
      // Without djxl the loop still goes on to the next thread count, so the comparison between
      // thread counts is made on machines that lack the decoder.
      if (!test_tools::have_djxl()) continue;
      const fs::path jxl = dir / "f.jxl", pam = dir / "f.pam";
      test_tools::write_file(jxl, bytes);
      test_tools::Pnm d;
      ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pam, 8) && test_tools::read_pnm(pam, d)) << "tier " << int(tier);
      ASSERT_EQ(d.width, w);
      ASSERT_EQ(d.height, h);
      ASSERT_EQ(d.channels, 4u);
      // Mismatches are counted and reported once; a check per sample could print up to 300 * 520 *
      // 4 = 624000 failures.
      size_t bad = 0;
      for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
          for (size_t c = 0; c < 3; ++c) bad += d.samples[(y * w + x) * 4 + c] != rgb.plane(c).row_i32(y)[x];
          bad += d.samples[(y * w + x) * 4 + 3] != 255;
        }
      }
      EXPECT_EQ(bad, 0u) << "tier " << int(tier);
    }
  }
  test_tools::remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
