// The exact bits of the lossy frame's fixed-layout parts: the frame header,
// the table of contents, the LF-global section and the head of the HF-global
// section. Every expected field is worked out by hand from the format's field
// order (name, width, value in the comments), never taken from the writer.
// The writers are reached through encode_vardct_frame: the frame header opens
// its output, the TOC follows, and on frames of more than one group every
// section stands alone at the offset the TOC gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "encode_record.h"
#include "f16.h"
#include "frame/frame_params.h"
#include "frame/vardct.h"
#include "worker_scratch.h"
#include "external_tools.h"
#include "vardct_test_support.h"

namespace trovex {
namespace {

// Reads fields least-significant bit first, as the codestream stores them.
struct BitReader {
  const std::vector<uint8_t>& bytes;
  uint64_t pos = 0;  // in bits
  uint64_t read(uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++pos) {
      EXPECT_LT(pos / 8, bytes.size()) << "read past the end";
      if (pos / 8 >= bytes.size()) return v;
      v |= uint64_t{(bytes[pos / 8] >> (pos % 8)) & 1u} << i;
    }
    return v;
  }
};

// One field as the format lays it out.
struct Field {
  std::string name;
  uint32_t bits;
  uint64_t value;
};

// Checks that `fields` are stored in order from bit `r.pos` on.
void expect_fields(BitReader& r, const std::vector<Field>& fields, const std::string& where) {
  for (const Field& f : fields) {
    const uint64_t at = r.pos;
    EXPECT_EQ(r.read(f.bits), f.value) << where << ": field " << f.name << " at bit " << at;
  }
}

// The format's U32 field: a 2-bit selector, then the chosen distribution's
// extra bits. `dist` holds (offset, extra bits) of the four choices; the
// first choice that holds the value is the one the format's encoders use.
std::vector<Field> u32_fields(const std::string& name, uint64_t value,
                              const std::array<std::pair<uint64_t, uint32_t>, 4>& dist) {
  for (uint64_t s = 0; s < 4; ++s) {
    const auto [offset, bits] = dist[s];
    if (value >= offset && value - offset < (uint64_t{1} << bits)) {
      std::vector<Field> f = {{name + " selector", 2, s}};
      if (bits > 0) f.push_back({name + " extra", bits, value - offset});
      return f;
    }
  }
  ADD_FAILURE() << name << " " << value << " fits no choice";
  return {};
}

void append(std::vector<Field>& to, const std::vector<Field>& more) { to.insert(to.end(), more.begin(), more.end()); }

// A flat (all zero) XYB frame, optionally with a zero alpha plane.
BitWriter encode_flat(uint64_t w, uint64_t h, bool alpha, float distance, std::span<const uint32_t> shifts = {}) {
  XybPlanes xyb;
  xyb.width = w;
  xyb.height = h;
  for (auto& p : xyb.planes) p.assign(w * h, 0.0f);
  const std::vector<int32_t> a(w * h, 255);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out;
  const test_tools::PlanWithRecord framed = test_tools::plan_with_record(nullptr, SpeedTier::Fast, xyb, distance);
  const auto err =
      encode_vardct_frame(xyb, alpha ? &a : nullptr, distance, *scratch, out, nullptr, &framed.plan, shifts);
  EXPECT_FALSE(err.has_value()) << *err;
  out.zero_pad_to_byte();
  return out;
}

// The loop-filter bundle of a frame at `distance`, by hand: the frame
// parameters' filter passes, [d >= 0.7] + [d >= 1.5], or 3 from d = 2.5 on
// where the first pass also takes a custom sigma scale 3.6 - 5.4 c (c =
// clamp((d - 8) / 7, 0, 1), while c < 0.5); no smoothing.
//   all_default        1  0
//   gab                1  0
//   epf_iters          2  passes
//   (passes > 0:) epf_sharp_custom 1 0, epf_weight_custom 1 0,
//                 epf_sigma_custom 1; when 1, four F16: quantiser
//                 multiplier 0.46, the first pass's scale, the last pass's
//                 6.5 and the border factor 2/3
//   extensions, U64    2  0
std::vector<Field> loop_filter_fields(float d) {
  const float c = std::clamp((d - 8.0f) / 7.0f, 0.0f, 1.0f);
  const bool custom = d >= 2.5f && c < 0.5f;
  const uint32_t passes = custom || c >= 0.5f ? 3 : (d >= 0.7f) + (d >= 1.5f);
  std::vector<Field> f = {{"loop filter all_default", 1, 0}, {"gab", 1, 0}, {"epf_iters", 2, passes}};
  if (passes > 0) {
    append(f, {{"epf_sharp_custom", 1, 0}, {"epf_weight_custom", 1, 0}, {"epf_sigma_custom", 1, custom}});
    if (custom) {
      append(f, {{"quant_mul", 16, f32_to_f16(0.46f)},
                 {"pass0_sigma_scale", 16, f32_to_f16(3.6f - 5.4f * c)},
                 {"pass2_sigma_scale", 16, f32_to_f16(6.5f)},
                 {"border_sad_mul", 16, f32_to_f16(0.6666667f)}});
    }
  }
  f.push_back({"loop filter extensions", 2, 0});
  return f;
}

// The frame header of the encoder's VarDCT frames, by hand. 38 bits without
// alpha, 42 with, before the loop filter's EPF sub-fields:
//   all_default        1  0
//   frame_type         2  0  (selector 0: regular frame)
//   encoding           1  0  (VarDCT)
//   flags, U64         2  2  (selector 2: 17 + u(8))
//                      8  111 (128 = skip adaptive DC smoothing, less 17)
//   upsampling, U32    2  0  (selector 0: 1; no use-DC-frame flag, so present)
//   ec_upsampling      2  0  (alpha only)
//   x_qm_scale         3  the frame parameters' (2 at distance 1)
//   b_qm_scale         3  2
//   num_passes, U32    2  0  (one pass: no downsampling list, no shifts)
//   have_crop          1  0
//   blending mode      2  0  (replace, full frame: no source)
//   ec blending mode   2  0  (alpha only; replace: no alpha channel, no clamp)
//   is_last            1  1  (so no save_as_reference)
//   name length, U32   2  0
//   loop filter        (loop_filter_fields)
//   extensions, U64    2  0
// The image header declares XYB, so no do_YCbCr bit precedes upsampling.
std::vector<Field> frame_header_fields(bool alpha, uint32_t x_qm_scale = 2, float distance = 1.0f) {
  std::vector<Field> f = {
      {"all_default", 1, 0}, {"frame_type", 2, 0}, {"encoding", 1, 0},
      {"flags selector", 2, 2}, {"flags extra", 8, 111}, {"upsampling", 2, 0},
  };
  if (alpha) f.push_back({"ec_upsampling", 2, 0});
  append(f, {{"x_qm_scale", 3, x_qm_scale}, {"b_qm_scale", 3, 2}, {"num_passes", 2, 0}, {"have_crop", 1, 0},
             {"blending mode", 2, 0}});
  if (alpha) f.push_back({"ec blending mode", 2, 0});
  append(f, {{"is_last", 1, 1}, {"name length", 2, 0}});
  append(f, loop_filter_fields(distance));
  f.push_back({"extensions", 2, 0});
  return f;
}

uint64_t total_bits(const std::vector<Field>& f) {
  uint64_t n = 0;
  for (const Field& x : f) n += x.bits;
  return n;
}

TEST(VardctWriters, FrameHeaderOfAOneGroupFrame) {
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
    const std::vector<Field> fields = frame_header_fields(alpha);
    // Distance 1: one filter pass, three more bits than with none.
    EXPECT_EQ(total_bits(fields), alpha ? 45u : 41u);
    const BitWriter out = encode_flat(8, 8, alpha, 1.0f);
    BitReader r{out.bytes};
    expect_fields(r, fields, "frame header");
  }
}

TEST(VardctWriters, FrameHeaderCarriesTheXMatrixScaleOfTheDistance) {
  // 2 + [d >= 1.25] + [d < 0.299] + [d > 9]; the loop filter of each
  // distance with it (none at 0.2, one pass at 1 and 1.25, three with a
  // custom first-pass sigma at 3, 9 and 9.5, three plain ones at 12).
  const struct {
    float distance;
    uint32_t x_qm_scale;
  } rows[] = {{0.2f, 3}, {1.0f, 2}, {1.25f, 3}, {3.0f, 3}, {9.0f, 3}, {9.5f, 4}, {12.0f, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE("distance " + std::to_string(row.distance));
    const BitWriter out = encode_flat(8, 8, false, row.distance);
    BitReader r{out.bytes};
    expect_fields(r, frame_header_fields(false, row.x_qm_scale, row.distance), "frame header");
  }
}

TEST(VardctWriters, FrameHeaderOfProgressivePasses) {
  // num_passes, U32(1, 2, 3, 4 + u(3)); with more than one pass num_ds,
  // U32(0, 1, 2, 3 + u(1)) = 0, then the shifts of every pass but the last,
  // u(2) each. The rest of the header as for one pass.
  const struct {
    std::vector<uint32_t> shifts;
    std::vector<Field> passes;
  } rows[] = {
      {{1, 0}, {{"num_passes", 2, 1}, {"num_ds", 2, 0}, {"shift 0", 2, 1}}},
      {{2, 1, 0}, {{"num_passes", 2, 2}, {"num_ds", 2, 0}, {"shift 0", 2, 2}, {"shift 1", 2, 1}}},
      {{3, 3, 1, 0},
       {{"num_passes", 2, 3}, {"num_passes extra", 3, 0}, {"num_ds", 2, 0}, {"shift 0", 2, 3}, {"shift 1", 2, 3},
        {"shift 2", 2, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.shifts.size()) + " passes");
    std::vector<Field> fields = frame_header_fields(false);
    const auto at = std::find_if(fields.begin(), fields.end(), [](const Field& f) { return f.name == "num_passes"; });
    ASSERT_NE(at, fields.end());
    const size_t i = static_cast<size_t>(at - fields.begin());
    fields.erase(fields.begin() + i);
    fields.insert(fields.begin() + i, row.passes.begin(), row.passes.end());
    const BitWriter out = encode_flat(8, 8, false, 1.0f, row.shifts);
    BitReader r{out.bytes};
    expect_fields(r, fields, "frame header");
  }
}

// Section sizes as the TOC lists them: U32(u(10), 1024 + u(14),
// 17408 + u(22), 4211712 + u(30)).
constexpr std::array<std::pair<uint64_t, uint32_t>, 4> TOC_SIZE = {
    {{0, 10}, {1024, 14}, {17408, 22}, {4211712, 30}}};

struct Toc {
  std::vector<uint64_t> sizes;
  uint64_t end_byte = 0;  // where the first section starts
};

// Reads the TOC after the frame header and checks its fixed bits: the
// permuted bit 0, zero padding before and after the sizes, and every size in
// the shortest U32 choice.
Toc read_toc(const BitWriter& out, bool alpha, size_t sections, uint32_t x_qm_scale = 2, float distance = 1.0f) {
  BitReader r{out.bytes};
  r.pos = total_bits(frame_header_fields(alpha, x_qm_scale, distance));
  expect_fields(r, {{"permuted", 1, 0}}, "toc");
  while (r.pos % 8 != 0) expect_fields(r, {{"padding", 1, 0}}, "toc");
  Toc toc;
  for (size_t i = 0; i < sections; ++i) {
    const uint64_t selector = r.read(2);
    const uint64_t size = TOC_SIZE[selector].first + r.read(TOC_SIZE[selector].second);
    // The shortest choice: the one the format's encoders pick.
    const std::vector<Field> want = u32_fields("size", size, TOC_SIZE);
    if (!want.empty()) {
      EXPECT_EQ(want.front().value, selector) << "section " << i;
    }
    toc.sizes.push_back(size);
  }
  while (r.pos % 8 != 0) expect_fields(r, {{"padding", 1, 0}}, "toc");
  toc.end_byte = r.pos / 8;
  return toc;
}

TEST(VardctWriters, TocOfASingleSectionFrame) {
  // At most one group of each kind: every section merged into one, listed by
  // one size, and nothing after it.
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
    const BitWriter out = encode_flat(8, 8, alpha, 1.0f);
    const Toc toc = read_toc(out, alpha, 1);
    // Header 41 bits + permuted bit, padded to 48; one 12-bit size (below
    // 1024 here) to 60, padded to 64: the section starts at byte 8. With
    // alpha: 45 + 1 to 48, + 12 to 60, padded to 64: byte 8 too.
    ASSERT_LT(toc.sizes[0], 1024u);
    EXPECT_EQ(toc.end_byte, 8u);
    EXPECT_EQ(out.bytes.size(), toc.end_byte + toc.sizes[0]);
  }
}

// The frame geometries with more than one section: AC groups (256 pixels),
// LF groups (2048 pixels), and the sections LfGlobal, LfGroups, HfGlobal,
// PassGroups.
struct Geometry {
  uint64_t w, h;
  uint64_t ac_groups, lf_groups;
  uint32_t histogram_bits;  // ceil(log2(ac_groups))
};

const Geometry MULTI[] = {
    {257, 8, 2, 1, 1},
    {600, 300, 6, 1, 3},
    {2100, 8, 9, 2, 4},
};

// A section may be empty: a flat picture's groups code every token with
// one-symbol codes, which cost no bits. The sizes still add up to the frame,
// and a decoder reads the frame (sizes as stored) back to the flat picture.
TEST(VardctWriters, TocOfMultiSectionFrames) {
  const bool djxl = test_tools::have_djxl();
  const test_tools::fs::path dir = test_tools::make_test_scratch_dir("toc_sections");
  for (const Geometry& g : MULTI) {
    SCOPED_TRACE(std::to_string(g.w) + "x" + std::to_string(g.h));
    const BitWriter out = encode_flat(g.w, g.h, false, 1.0f);
    const size_t sections = 2 + g.lf_groups + g.ac_groups;
    const Toc toc = read_toc(out, false, sections);
    uint64_t sum = 0;
    for (uint64_t s : toc.sizes) sum += s;
    EXPECT_EQ(out.bytes.size(), toc.end_byte + sum);
    if (!djxl) continue;
    XybPlanes xyb;
    xyb.width = g.w;
    xyb.height = g.h;
    for (auto& p : xyb.planes) p.assign(g.w * g.h, 0.0f);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    BitWriter file = test_tools::float_xyb_codestream_head(g.w, g.h, *scratch);
    const test_tools::PlanWithRecord framed = test_tools::plan_with_record(nullptr, SpeedTier::Fast, xyb, 1.0f);
    ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, file, nullptr, &framed.plan, {}).has_value());
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(test_tools::djxl_float_rgb(dir, file.take_bytes(), w, h, rgb));
    ASSERT_EQ(w, g.w);
    ASSERT_EQ(h, g.h);
    float worst = 0.0f;
    for (float v : rgb) worst = std::max(worst, std::fabs(v));
    EXPECT_LT(worst, 1e-3f);
  }
  test_tools::remove_test_scratch_dir(dir);
}

TEST(VardctWriters, TocOfLargeSectionsTakesTheLongerSizeChoices) {
  // Noise at a small distance: pass groups of more than 1024 bytes, whose
  // sizes take the 14-bit (or 22-bit) choice; the reader checks that each is
  // the shortest choice that holds it and that the sizes add up.
  XybPlanes xyb;
  xyb.width = 600;
  xyb.height = 300;
  uint32_t state = 12345;
  for (int c = 0; c < 3; ++c) {
    xyb.planes[c].resize(600 * 300);
    for (float& v : xyb.planes[c]) {
      state = state * 1664525u + 1013904223u;
      const float u = static_cast<float>(state >> 8) / 16777216.0f;
      v = c == 0 ? (u - 0.5f) * 0.04f : u * 0.6f;
    }
  }
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out;
  const test_tools::PlanWithRecord framed = test_tools::plan_with_record(nullptr, SpeedTier::Fast, xyb, 0.3f);
  ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 0.3f, *scratch, out, nullptr, &framed.plan).has_value());
  out.zero_pad_to_byte();
  const Toc toc = read_toc(out, false, 9, 2, 0.3f);
  uint64_t sum = 0, large = 0;
  for (uint64_t s : toc.sizes) {
    sum += s;
    large += s >= 1024;
  }
  EXPECT_GT(large, 0u);
  EXPECT_EQ(out.bytes.size(), toc.end_byte + sum);
}

// LF-global of a frame without alpha, by hand:
//   LF channel dequantisation all_default  1  0 unless the three LF
//                                             multipliers are 1
//   then X, Y, B: the F16 bits of multiplier x (1/32, 1/4, 1/2)
//   global_scale, U32(1 + u(11), 2049 + u(11), 4097 + u(12), 8193 + u(16))
//   quant_lf,     U32(16, 1 + u(5), 1 + u(8), 1 + u(16))
//   block-context map all_default          1  1
//   LF chroma-from-luma all_default        1  1
//   global tree present                    1  1
// and then the global tree of the DC and HF-metadata streams and their code
// (not a fixed layout).
std::vector<Field> lf_global_fields(const FrameParams& p) {
  std::vector<Field> f;
  if (p.lf_mult_x == 1.0f && p.lf_mult_y == 1.0f && p.lf_mult_b == 1.0f) {
    f.push_back({"LF dequant all_default", 1, 1});
  } else {
    f = {{"LF dequant all_default", 1, 0},
         {"LF dequant X", 16, f32_to_f16(p.lf_mult_x / 32.0f)},
         {"LF dequant Y", 16, f32_to_f16(p.lf_mult_y / 4.0f)},
         {"LF dequant B", 16, f32_to_f16(p.lf_mult_b / 2.0f)}};
  }
  append(f, u32_fields("global_scale", p.global_scale, {{{1, 11}, {2049, 11}, {4097, 12}, {8193, 16}}}));
  append(f, u32_fields("quant_lf", p.quant_lf, {{{16, 0}, {1, 5}, {1, 8}, {1, 16}}}));
  append(f, {{"block-context map all_default", 1, 1}, {"LF chroma-from-luma all_default", 1, 1},
             {"global tree", 1, 1}});
  return f;
}

TEST(VardctWriters, LfGlobalOfADefaultFrameHandWorkedAtDistanceOne) {
  // Distance 1: LF multipliers (2, 1, 1), so X's LF step is 2/32 = 0.0625
  // (F16 0x2C00), Y's 0.25 (0x3400), B's 0.5 (0x3800); global_scale 5243
  // (selector 2, 5243 - 4097 = 1146 in 12 bits), quant_lf 19 (selector 1,
  // 19 - 1 = 18 in 5 bits): 73 bits, then the DC tree and code.
  const std::vector<Field> fields = {
      {"LF dequant all_default", 1, 0}, {"LF dequant X", 16, 0x2C00},  {"LF dequant Y", 16, 0x3400},
      {"LF dequant B", 16, 0x3800},     {"global_scale selector", 2, 2}, {"global_scale extra", 12, 1146},
      {"quant_lf selector", 2, 1},      {"quant_lf extra", 5, 18},      {"block-context map all_default", 1, 1},
      {"LF cfl all_default", 1, 1},     {"global tree", 1, 1}};
  EXPECT_EQ(lf_global_fields(frame_params_from_distance(1.0f)).size(), fields.size());
  const BitWriter out = encode_flat(257, 8, false, 1.0f);
  const Toc toc = read_toc(out, false, 5);
  EXPECT_GT(toc.sizes[0], 10u);
  BitReader r{out.bytes};
  r.pos = toc.end_byte * 8;
  expect_fields(r, fields, "LF global");
}

TEST(VardctWriters, LfGlobalAcrossDistances) {
  for (float d : {0.1f, 0.5f, 3.0f, 10.0f, 25.0f}) {
    SCOPED_TRACE("distance " + std::to_string(d));
    const std::vector<Field> fields = lf_global_fields(frame_params_from_distance(d));
    const BitWriter out = encode_flat(257, 8, false, d);
    const Toc toc = read_toc(out, false, 5, frame_params_from_distance(d).x_qm_scale, d);
    EXPECT_GT(toc.sizes[0] * 8, total_bits(fields));
    BitReader r{out.bytes};
    r.pos = toc.end_byte * 8;
    expect_fields(r, fields, "LF global");
  }
}

TEST(VardctWriters, LfGlobalOfAOneGroupFrameWithAlphaStartsWithTheFixedFields) {
  // The alpha plane of a one-group frame is a global modular channel, whose
  // own header follows the DC tree and code after the fields above.
  const BitWriter out = encode_flat(8, 8, true, 1.0f);
  const Toc toc = read_toc(out, true, 1);
  std::vector<Field> fields = lf_global_fields(frame_params_from_distance(1.0f));
  BitReader r{out.bytes};
  r.pos = toc.end_byte * 8;
  expect_fields(r, fields, "LF global");
}

// HF-global, by hand:
//   dequantisation matrices all_default   1  1
//   histogram set count - 1               ceil(log2(AC groups)) bits, 0
//   used orders of pass 0, U32(0x5F, 0x13, 0, u(13))
//                                         2  2  (selector 2: 0, every order natural)
//   LZ77 enabled                          1  0
// then the AC entropy code (not a fixed layout).
TEST(VardctWriters, HfGlobalWithDefaultMatricesAndNaturalOrders) {
  for (const Geometry& g : MULTI) {
    SCOPED_TRACE(std::to_string(g.w) + "x" + std::to_string(g.h));
    const BitWriter out = encode_flat(g.w, g.h, false, 1.0f);
    const Toc toc = read_toc(out, false, 2 + g.lf_groups + g.ac_groups);
    uint64_t start = toc.end_byte;
    for (uint64_t i = 0; i < 1 + g.lf_groups; ++i) start += toc.sizes[i];
    BitReader r{out.bytes};
    r.pos = start * 8;
    expect_fields(r,
                  {{"matrices all_default", 1, 1},
                   {"histogram sets", g.histogram_bits, 0},
                   {"used orders selector", 2, 2},
                   {"LZ77", 1, 0}},
                  "HF global");
  }
}

// The frame parameters from the distance, worked by hand. -1 and NaN mark a
// value the row does not pin; sigma 0 means the custom EPF sigma is absent.
struct ParamsRow {
  float d;
  int32_t global_scale;  // round(52428.8 / 10d), kept in 1 .. 32768
  int32_t quant_lf;      // trunc(g / scale + 0.5), kept in 1 .. 65536
  uint32_t epf_iters;
  float sigma;           // 3.6 - 5.4 c where 2.5 <= d < 11.5
  uint32_t x_qm_scale;   // 2 + [d >= 1.25] + [d < 0.299] + [d > 9]
  float lf_mult_x;       // 2 b^-0.25, b = max(0.4380256 / g, 1)
  float lf_mult_b;       // b^-0.5
};

constexpr float ANY = std::numeric_limits<float>::quiet_NaN();

const ParamsRow PARAMS[] = {
    // The worked values.
    {1.0f, 5243, 19, 1, 0.0f, 2, 2.0f, 1.0f},
    {3.0f, 1748, 19, 3, 3.6f, 3, 2.0f, 1.0f},
    {5.0f, 1049, 18, 3, 3.6f, 3, 1.7933f, 0.8040f},
    // Between 3 and 5 the LF strength a falls from 1.35: at 4 it is 1.175,
    // g = 1.12 / 3.4835 x 1.175 = 0.3778, quant_lf trunc(18.89 + 0.5) = 19,
    // b = 1.1595.
    {4.0f, 1311, 19, 3, 3.6f, 3, 1.9274f, 0.9287f},
    // The smallest distance: global_scale saturates (104858 -> 32768),
    // g = 22.4 x 1.35 = 30.24 over scale 0.5 gives 60.
    {0.05f, 32768, 60, 0, 0.0f, 3, 2.0f, 1.0f},
    // x_qm_scale thresholds: 0.299 is not below 0.299; 1.25 counts; 9 is not
    // above 9, just above it is.
    {0.299f, 17535, -1, 0, 0.0f, 2, ANY, ANY},
    {0.2989f, -1, -1, 0, 0.0f, 3, ANY, ANY},
    {1.25f, 4194, -1, 1, 0.0f, 3, ANY, ANY},
    {9.0f, 583, -1, 3, 3.6f - 5.4f / 7.0f, 3, ANY, ANY},
    {9.001f, -1, -1, 3, ANY, 4, ANY, ANY},
    // EPF iteration thresholds: 0.7 and 1.5 are the first with 1 and 2, 2.5
    // the first with 3 and the custom sigma; at 11.5 (c = 0.5) the sigma is
    // gone and the iterations stay 3.
    {0.69f, -1, -1, 0, 0.0f, 2, ANY, ANY},
    {0.7f, -1, -1, 1, 0.0f, 2, ANY, ANY},
    {1.49f, -1, -1, 1, 0.0f, 3, ANY, ANY},
    {1.5f, 3495, -1, 2, 0.0f, 3, ANY, ANY},
    {2.49f, -1, -1, 2, 0.0f, 3, ANY, ANY},
    {2.5f, 2097, -1, 3, 3.6f, 3, ANY, ANY},
    {11.49f, -1, -1, 3, ANY, 4, ANY, ANY},
    {11.5f, 456, -1, 3, 0.0f, 4, ANY, ANY},
    // Very large distances: both quantisers at their floor of 1.
    {1e5f, 1, 1, 3, 0.0f, 4, ANY, ANY},
};

TEST(FrameParamsFromDistance, HandWorkedValues) {
  for (const ParamsRow& row : PARAMS) {
    SCOPED_TRACE("distance " + std::to_string(row.d));
    const FrameParams p = frame_params_from_distance(row.d);
    EXPECT_EQ(p.distance, row.d);
    if (row.global_scale >= 0) {
      EXPECT_EQ(p.global_scale, row.global_scale);
    }
    if (row.quant_lf >= 0) {
      EXPECT_EQ(p.quant_lf, row.quant_lf);
    }
    EXPECT_EQ(p.scale, static_cast<float>(p.global_scale) / 65536.0f);
    EXPECT_EQ(p.epf_iters, row.epf_iters);
    if (!std::isnan(row.sigma)) {
      EXPECT_EQ(p.epf_pass0_sigma_scale.has_value(), row.sigma != 0.0f);
      if (row.sigma != 0.0f && p.epf_pass0_sigma_scale) {
        EXPECT_NEAR(*p.epf_pass0_sigma_scale, row.sigma, 1e-5);
      }
    }
    EXPECT_EQ(p.x_qm_scale, row.x_qm_scale);
    if (!std::isnan(row.lf_mult_x)) {
      EXPECT_NEAR(p.lf_mult_x, row.lf_mult_x, 1e-3);
    }
    if (!std::isnan(row.lf_mult_b)) {
      EXPECT_NEAR(p.lf_mult_b, row.lf_mult_b, 1e-3);
    }
    EXPECT_EQ(p.lf_mult_y, 1.0f);
    EXPECT_FALSE(p.epf_quant_mul.has_value());
    EXPECT_FALSE(p.gaborish);
  }
}

TEST(FrameParamsFromDistance, LfStepAtDistanceOne) {
  // 19 x 5243 / 65536 = 99617 / 65536.
  EXPECT_NEAR(frame_params_from_distance(1.0f).lf_scale, 1.5200348f, 1e-6);
}

TEST(FrameParamsFromDistance, RefusesDistancesNoCallerMayPass) {
  for (float d : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(frame_params_from_distance(d), InternalError) << d;
  }
}

}  // namespace
}  // namespace trovex
