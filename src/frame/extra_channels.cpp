/*
 * Codes a frame's alpha plane as a global stream plus LF group and group sections, choosing
 * between candidate forms by their size in bits. The candidates are a fixed gradient tree over
 * samples or palette indices, a squeezed and quantised form at a positive distance, and a tree
 * shared with the frame's DC and metadata streams. start_frame_alpha can make the first two before
 * the frame's entropy code is known. finish_frame_alpha runs afterwards, hands them to
 * encode_extra_channels and lends it the DC result's tree, code and tokens. Sections are spread
 * over worker threads, each task using the scratch it is handed.
 */
#include "frame/extra_channels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "frame/dc_entropy.h"
#include "frame/extra_tree.h"
#include "frame/modular.h"
#include "lossless/encoder.h"
#include "lossless/lz77/write.h"
#include "ma_tree.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// Side of a group in samples. It is also the largest width and height a squeezed channel may have
// to be coded in the global stream.
constexpr uint64_t GROUP_DIM = 256;
// Eight groups a side. A channel downsampled by a shift of 3 therefore fills at most 2048 >> 3 =
// 256 samples a side in one LF group.
constexpr uint64_t LF_GROUP_DIM = 2048;
// Group sections written at once.
constexpr size_t SECTION_TASKS = 8;

// Interleaves the signs: 0, -1, 1, -2 become 0, 1, 2, 3. The cast keeps the low 32 bits, so a wide
// difference wraps modulo 2^32 instead of failing.
uint32_t pack_signed(int64_t d) { return d >= 0 ? static_cast<uint32_t>(2 * d) : static_cast<uint32_t>(-2 * d - 1); }

// The two-leaf tree of a group stream: a split on W + N - NW at 0, both
// leaves Gradient; the leaf above 0 has context 0, the other context 1.
const std::array<TreeToken, 12> GROUP_TREE = {
    TreeToken(1, 10), TreeToken(0, 0), TreeToken(1, 0), TreeToken(2, 5), TreeToken(3, 0), TreeToken(4, 0),
    TreeToken(5, 0),  TreeToken(1, 0), TreeToken(2, 5), TreeToken(3, 0), TreeToken(4, 0), TreeToken(5, 0)};

// Stream header without a global tree: default weighted predictor, no
// transforms.
void write_local_group_header(BitWriter& w) {
  w.write_bits(1, 0);  // use_global_tree
  w.write_bits(1, 1);  // default weighted-predictor parameters
  w.write_bits(2, 0);  // nb_transforms 0
}

// The final state of an ANS stream without tokens.
constexpr uint32_t EMPTY_ANS_STATE = 0x130000;

// One stream of `tokens` under its own one-leaf Gradient tree, after the
// caller's header.
void write_one_leaf_stream(std::span<const Token> tokens, WorkerScratch& scratch, BitWriter& w) {
  // The code is built for a single context, so each token must carry context 0;
  // tokenize_plane_fixed sees to that for both callers.
  const EntropyCode code = build_modular_stream_code(tokens, 1, scratch);
  write_gradient_leaf_tree(code, scratch, w);
  const EntropyCodeView view = code.view();
  for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, w);
}

// The shorter of the stream under its own tree (T) and the small LZ77
// stream (L), which may decline; `t` already holds T.
BitWriter shorter_with_small_stream(BitWriter t, std::span<const Token> tokens, WorkerScratch& scratch) {
  BitWriter l;
  // On a tie T stays. When the small coder declines, whatever it left in `l` is dropped with it.
  if (encode_small_modular_stream(tokens.data(), tokens.size(), scratch, l) && l.total < t.total) return l;
  return t;
}

// Position and size in samples, with the size already cut at the frame's right and bottom edges.
struct GroupRect {
  uint64_t x0, y0, width, height;
};

// Group g's rectangle by its linear index over the whole frame.
GroupRect group_rect(const FrameGroupLayout& layout, uint64_t g) {
  TROVEX_CHECK(layout.groups_x != 0, "a frame has groups");
  // Groups are numbered row by row. In a 600 x 300 frame there are 3 groups across, so group 5
  // starts at (512, 256) and measures 88 x 44.
  const uint64_t x0 = (g % layout.groups_x) * GROUP_DIM, y0 = (g / layout.groups_x) * GROUP_DIM;
  // The sizes are unsigned, so this check is what keeps the subtractions below from wrapping for
  // an index past the last group.
  TROVEX_CHECK(x0 <= layout.xsize && y0 <= layout.ysize, "a group lies inside the frame");
  return {x0, y0, std::min(layout.xsize - x0, GROUP_DIM), std::min(layout.ysize - y0, GROUP_DIM)};
}

// The section of group g under the fixed two-leaf tree (or the small LZ77
// stream when shorter).
BitWriter encode_extra_channel_group(const FrameGroupLayout& layout, const AlphaPlane& plane, uint64_t g,
                                     WorkerScratch& scratch) {
  BitWriter w;
  // A small layout has its samples in the global stream (see encode_modular_channel_set), so its
  // group section stays empty.
  if (layout.small()) return w;
  // Must come before the next check: it rules out an overflow in the product that the sample count
  // is compared with.
  TROVEX_CHECK(layout.ysize == 0 || layout.xsize <= UINT64_MAX / layout.ysize, "the frame size fits");
  TROVEX_CHECK(plane.size() == layout.xsize * layout.ysize, "the alpha holds one sample per pixel");
  const GroupRect r = group_rect(layout, g);
  // The token buffer is taken out of the scratch so that the coders below, which receive the same
  // scratch, cannot overwrite it through that member. It goes back at the end, so the next group
  // on this scratch can reuse the allocation.
  std::vector<Token> tokens = std::move(scratch.tokens);
  tokens.resize(r.width * r.height);
  switch (plane.kind) {
    case AlphaPlane::Kind::U8:
      gradient_tokens_u8(kernels(), plane.u8, layout.xsize, r.x0, r.y0, r.width, r.height, tokens);
      break;
    case AlphaPlane::Kind::U16:
      gradient_tokens_u16(kernels(), plane.u16, layout.xsize, r.x0, r.y0, r.width, r.height, tokens);
      break;
    case AlphaPlane::Kind::I32:
      gradient_tokens_i32(plane.i32, layout.xsize, r.x0, r.y0, r.width, r.height, tokens);
      break;
  }
  // Two contexts, one for each leaf of GROUP_TREE. The row functions choose between them with the
  // same test on W + N - NW that the tree makes, so tree and tokens must change together.
  const EntropyCode data_code = build_modular_stream_code(tokens, 2, scratch);
  write_local_group_header(w);
  // The tree is the same for each group, but it is written in full, with its own code, into each
  // section, since the header declares no global tree.
  const EntropyCode tree_code = build_entropy_code(GROUP_TREE.data(), GROUP_TREE.size(), NUM_TREE_CONTEXTS, scratch);
  const EntropyCodeView tree_view = tree_code.view();
  w.write_bits(1, 0);  // the tree code uses no LZ77
  write_entropy_code_header(tree_view, scratch, w);
  for (const TreeToken& t : GROUP_TREE) write_prefix_coded_token(t.context, t.value, tree_view, w);
  w.write_bits(1, 0);  // the data code uses no LZ77
  const EntropyCodeView data_view = data_code.view();
  write_entropy_code_header(data_view, scratch, w);
  for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, data_view, w);
  // The rival covers the whole section, header and tree included, so the totals compare like with
  // like. The tokens must still be intact here, which is why they return to the scratch only
  // afterwards.
  w = shorter_with_small_stream(std::move(w), tokens, scratch);
  scratch.tokens = std::move(tokens);
  return w;
}

// Handles the first column itself and leaves samples 1 to width - 1 of each row to the two row
// functions. Nothing left of or above the rectangle is read, even where the plane has such
// samples, so each group can be decoded without its neighbours.
template <class Sample, class FirstRow, class NextRow>
void gradient_tokens_rows(FirstRow first_row, NextRow next_row, std::span<const Sample> data, uint64_t stride,
                          uint64_t x0, uint64_t y0, uint64_t width, uint64_t height, std::span<Token> out) {
  TROVEX_CHECK(stride != 0 && width != 0, "chunk size must be non-zero");
  TROVEX_CHECK(height >= 1, "a rectangle has rows");
  // `data` is addressed with the plane's full row length while `out` is packed to the rectangle's
  // width, so the two need separate bounds checks.
  TROVEX_CHECK(x0 + width <= stride && (y0 + height) * stride <= data.size(), "the rectangle lies in the plane");
  TROVEX_CHECK(out.size() >= width * height, "the output holds the rectangle's tokens");
  const Sample* top = &data[y0 * stride + x0];
  // The very first sample has no neighbours: it is predicted as 0, and a gradient of 0 falls in
  // context 1.
  out[0] = Token(1, pack_signed(top[0]));
  first_row(std::span<const Sample>(top, width), out.subspan(0, width));
  for (uint64_t r = 1; r < height; ++r) {
    const Sample* row = &data[(y0 + r) * stride + x0];
    // Stays inside the rectangle because r starts at 1.
    const Sample* prev = row - stride;
    const int64_t n = prev[0];
    // In the first column the sample above serves as the prediction and also decides the context.
    // With 7 above and 5 here, the token is context 0 and value pack_signed(-2) = 3.
    out[r * width] = Token(n <= 0 ? 1 : 0, pack_signed(static_cast<int64_t>(row[0]) - n));
    next_row(std::span<const Sample>(row, width), std::span<const Sample>(prev, width),
             out.subspan(r * width, width));
  }
}

// A one-row plane of the palette's colours in the sample kind of the alpha.
AlphaPlane colour_row(const AlphaPlane& alpha, const std::vector<int32_t>& colours) {
  // 16-bit storage with a depth of at most 8 also becomes bytes. No colour is cut, since
  // find_sparse_palette admits only values below 1 << bit_depth.
  if (alpha.kind == AlphaPlane::Kind::U8 || (alpha.kind == AlphaPlane::Kind::U16 && alpha.bit_depth <= 8)) {
    std::vector<uint8_t> row(colours.size());
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(colours[i]);
    return AlphaPlane::from_u8(std::move(row));
  }
  std::vector<uint16_t> row(colours.size());
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint16_t>(colours[i]);
  return AlphaPlane::from_u16(std::move(row), alpha.bit_depth);
}

// Turns the largest magnitude into a symbol bound, doubling it as pack_signed does. A magnitude of
// 100 gives v = 200 and the floor of 64; 3000 gives v = 6000, which is 13 bits wide, so 4 * 13 +
// 28 = 80.
uint32_t token_bound_of(int64_t largest_abs) {
  uint64_t v = 2 * static_cast<uint64_t>(largest_abs);
  if (v == 0) v = 1;
  if (v < 4096) return 64;
  return 4 * static_cast<uint32_t>(std::bit_width(v)) + 28;
}

// One section of the squeezed coding: every non-global channel whose smaller
// shift lies in [min_shift, max_shift], cut to the section's square of `dim`
// full-resolution pixels at (bx, by).
BitWriter encode_squeezed_extra_section(const SqueezedExtraChannels& image, uint64_t dim, uint64_t bx, uint64_t by,
                                        int32_t min_shift, int32_t max_shift, WorkerScratch& scratch) {
  std::vector<ChannelRect> rects;
  // The channels before global_channels are already in the global stream and must not be coded
  // twice.
  for (uint64_t c = image.global_channels; c < image.channels.size(); ++c) {
    const ModularChannel& ch = image.channels[c];
    // The smaller shift alone decides the kind of section. The callers pass 3 to 1000 for LF
    // groups and 0 to 2 for groups, so a channel with a shift in 0 to 1000 is picked up by exactly
    // one kind.
    const int32_t s = std::min(ch.hshift, ch.vshift);
    if (s < min_shift || s > max_shift) continue;
    // The square is given in full-resolution pixels and is scaled down per channel. With dim 256,
    // bx 3 and hshift 2, the section starts at column 768 >> 2 = 192 and is at most 64 columns
    // wide.
    const uint64_t x0 = (dim * bx) >> ch.hshift, y0 = (dim * by) >> ch.vshift;
    // A downsampled channel can end before this section begins. Skipping it here also keeps the
    // unsigned subtractions below from wrapping.
    if (x0 >= ch.width || y0 >= ch.height) continue;
    const uint64_t w = std::min(ch.width - x0, dim >> ch.hshift), h = std::min(ch.height - y0, dim >> ch.vshift);
    // A large shift can reduce the square to nothing: 256 >> 9 is 0.
    if (w == 0 || h == 0) continue;
    rects.push_back(ChannelRect{c, x0, y0, w, h});
  }
  BitWriter out;
  // With no channel to code the section has no bits at all, not even a stream header.
  if (rects.empty()) return out;
  write_local_group_header(out);
  encode_extra_channels_squeezed(image, rects, scratch, out);
  return out;
}

// Quantisation steps at distance 1 / 4.8 over a range of 4096, by the
// channel's total downsampling.
constexpr std::array<float, 16> QUANT_BASE = {163.84f, 81.92f, 40.96f, 20.48f, 10.24f, 5.12f, 2.56f,  1.28f,
                                              0.64f,   0.32f,  0.16f,  0.08f,  0.04f,  0.02f, 0.01f, 0.005f};

// Picks the base step by total shift and scales it by distance and sample range; the result is cut
// to an integer. At distance 1 with 8-bit samples, a shift sum of 1 gives 163.84 * 1.2 * 255 /
// 4096 = 12.24, so 12, while a sum of 4 gives 1.53, so 1, which the caller treats as no
// quantisation.
int32_t quant_step(float distance, float range, int32_t shift_sum) {
  // Shift sums of 0 and 1 share the first entry, and sums of 16 or more share the last, so the
  // index stays within the table.
  const size_t i = shift_sum > 0 ? static_cast<size_t>(std::min(shift_sum, 16) - 1) : 0;
  const float t = distance * 0.25f * 4.8f;
  const float q = QUANT_BASE[i] * t * range;
  // Converting a NaN to an integer is undefined. The 0 returned instead means no quantisation to
  // the caller, as it acts only on steps of 2 or more.
  if (std::isnan(q)) return 0;
  // This is the largest float below 2^31; anything greater would not fit the conversion below.
  if (q > 2147483520.0f) return INT32_MAX;
  return static_cast<int32_t>(q);
}

// Stands in when the caller gives no pool, and is then used with a thread count of 1. Each calling
// thread has its own, so concurrent callers do not share one.
ThreadPool& serial_pool() {
  static thread_local ThreadPool pool;
  return pool;
}

}  // namespace

// Counts round up, so partial groups at the right and bottom edges are included. A 600 x 300 frame
// has 3 x 2 = 6 groups and one LF group; a size of 0 in either direction gives none.
FrameGroupLayout FrameGroupLayout::of(uint64_t xsize, uint64_t ysize) {
  FrameGroupLayout l;
  l.xsize = xsize;
  l.ysize = ysize;
  l.groups_x = (xsize + GROUP_DIM - 1) / GROUP_DIM;
  l.num_groups = l.groups_x * ((ysize + GROUP_DIM - 1) / GROUP_DIM);
  l.num_lf_groups = ((xsize + LF_GROUP_DIM - 1) / LF_GROUP_DIM) * ((ysize + LF_GROUP_DIM - 1) / LF_GROUP_DIM);
  return l;
}

// The measure by which the codings are compared. It sums only the bits in the writers, not
// anything a frame may add around each section.
uint64_t ExtraChannelOutput::total_bits() const {
  uint64_t total = global.total;
  for (const BitWriter& w : lf_groups) total += w.total;
  for (const BitWriter& w : groups) total += w.total;
  return total;
}

// An empty plane counts as constant. 32-bit samples are compared as integers, so float bits of +0
// and -0 count as different values.
bool alpha_plane_is_constant(const AlphaPlane& plane) {
  const auto all_equal = [](const auto& v) {
    return v.empty() || std::all_of(v.begin(), v.end(), [&](auto s) { return s == v.front(); });
  };
  switch (plane.kind) {
    case AlphaPlane::Kind::U8:
      return all_equal(plane.u8);
    case AlphaPlane::Kind::U16:
      return all_equal(plane.u16);
    case AlphaPlane::Kind::I32:
      return all_equal(plane.i32);
  }
  return true;
}

// Finds the distinct values in one pass, lists them in ascending order and replaces each sample by
// its rank. It gives none for 32-bit planes, for fewer than 2 or more than 256 values, and for
// values packed too densely to gain from it.
std::optional<SparsePalette> find_sparse_palette(const AlphaPlane& plane) {
  if (plane.kind == AlphaPlane::Kind::I32) return std::nullopt;
  const bool u8 = plane.kind == AlphaPlane::Kind::U8;
  const size_t table_size = u8 ? 256 : (size_t{1} << std::min<uint32_t>(plane.bit_depth, 16));
  std::vector<uint8_t> present(table_size, 0);
  const size_t n_samples = plane.size();
  for (size_t i = 0; i < n_samples; ++i) {
    const size_t v = u8 ? plane.u8[i] : plane.u16[i];
    // A 16-bit sample may exceed its declared depth, such as 1024 at 10 bits. The plane then gets
    // no palette, and the tables are never indexed out of range.
    if (v >= table_size) return std::nullopt;
    present[v] = 1;
  }
  SparsePalette palette;
  std::vector<uint8_t> index_of(table_size, 0);
  for (size_t v = 0; v < table_size; ++v) {
    if (!present[v]) continue;
    // Tested before a value is added, so the 257th one ends the search and each rank fits in a
    // byte.
    if (palette.colours.size() == 256) return std::nullopt;
    index_of[v] = static_cast<uint8_t>(palette.colours.size());
    palette.colours.push_back(static_cast<int32_t>(v));
  }
  const size_t n = palette.colours.size();
  if (n <= 1) return std::nullopt;
  const int64_t span = static_cast<int64_t>(palette.colours.back()) - palette.colours.front() + 1;
  // At most half of the range between the smallest and largest value may be in use. The values 0,
  // 128 and 255 span 256, which is at least 6, and pass; the ten values 0 to 9 span 10, which is
  // below 20, and do not.
  if (span < 2 * static_cast<int64_t>(n)) return std::nullopt;
  std::vector<uint8_t> indices(n_samples);
  // No bounds check is needed, as the first loop has already seen each of these samples.
  for (size_t i = 0; i < n_samples; ++i) indices[i] = index_of[u8 ? plane.u8[i] : plane.u16[i]];
  palette.indices = AlphaPlane::from_u8(std::move(indices));
  return palette;
}

void gradient_tokens_u8(const KernelTable& kernels, std::span<const uint8_t> data, uint64_t stride, uint64_t x0,
                        uint64_t y0, uint64_t width, uint64_t height, std::span<Token> out) {
  gradient_tokens_rows<uint8_t>(kernels.gradient_first_row_u8, kernels.gradient_next_row_u8, data, stride, x0, y0,
                                width, height, out);
}

// 32-bit arithmetic in the row kernels is enough for these samples: W + N - NW lies between -65535
// and 131070.
void gradient_tokens_u16(const KernelTable& kernels, std::span<const uint16_t> data, uint64_t stride, uint64_t x0,
                         uint64_t y0, uint64_t width, uint64_t height, std::span<Token> out) {
  gradient_tokens_rows<uint16_t>(kernels.gradient_first_row_u16, kernels.gradient_next_row_u16, data, stride, x0, y0,
                                 width, height, out);
}

void gradient_tokens_i32(std::span<const int32_t> data, uint64_t stride, uint64_t x0, uint64_t y0, uint64_t width,
                         uint64_t height, std::span<Token> out) {
  // 32-bit samples: 64-bit arithmetic, the residual's code taken modulo 2^32.
  const auto first_row = [](std::span<const int32_t> row, std::span<Token> o) {
    for (size_t x = 1; x < row.size(); ++x) {
      const int64_t w = row[x - 1];
      // `w` is 64 bits wide, which makes the subtraction 64-bit too; two int32_t samples of
      // opposite sign could overflow it otherwise.
      o[x] = Token(w <= 0 ? 1 : 0, pack_signed(row[x] - w));
    }
  };
  const auto next_row = [](std::span<const int32_t> row, std::span<const int32_t> prev, std::span<Token> o) {
    for (size_t x = 1; x < row.size(); ++x) {
      const int64_t w = row[x - 1], n = prev[x], nw = prev[x - 1];
      const int64_t g = w + n - nw;
      // The clamp shapes only the prediction; the context looks at g before it. W = 10, N = 20, NW
      // = 40 give g = -10, so p = 10 and context 1. With NW = 5, g = 25, p = 20 and the context is
      // 0.
      const int64_t p = std::clamp(g, std::min(w, n), std::max(w, n));
      o[x] = Token(g <= 0 ? 1 : 0, pack_signed(row[x] - p));
    }
  };
  gradient_tokens_rows<int32_t>(first_row, next_row, data, stride, x0, y0, width, height, out);
}

// Treats the whole plane as one rectangle, then drops the contexts, because its users code the
// tokens under a tree with one leaf or with the small LZ77 stream.
std::vector<Token> tokenize_plane_fixed(const AlphaPlane& plane, uint64_t width, uint64_t height) {
  std::vector<Token> tokens(width * height);
  // gradient_tokens_rows insists on a non-empty rectangle, so an empty plane has to leave here.
  if (tokens.empty()) return tokens;
  switch (plane.kind) {
    case AlphaPlane::Kind::U8:
      gradient_tokens_u8(kernels(), plane.u8, width, 0, 0, width, height, tokens);
      break;
    case AlphaPlane::Kind::U16:
      gradient_tokens_u16(kernels(), plane.u16, width, 0, 0, width, height, tokens);
      break;
    case AlphaPlane::Kind::I32:
      gradient_tokens_i32(plane.i32, width, 0, 0, width, height, tokens);
      break;
  }
  for (Token& t : tokens) t.context = 0;
  return tokens;
}

// With a palette, the global stream carries the transform and the colours, and the groups carry
// the indices. Without one, a small layout puts all samples in the global stream, and a larger one
// leaves that stream without channels. Callers pass a palette only for layouts that are not small,
// since a small layout's group sections are empty and the indices would go nowhere.
ExtraChannelOutput encode_modular_channel_set(const ExtraChannelSettings& settings, const AlphaPlane& plane,
                                              const SparsePalette* palette, const FrameGroupLayout& layout,
                                              bool use_ans, WorkerScratch& scratch) {
  ExtraChannelOutput out;
  // This form has nothing to store per LF group, but the result still holds one empty writer for
  // each.
  out.lf_groups.resize(layout.num_lf_groups);
  const AlphaPlane* coded = &plane;
  if (palette != nullptr) {
    const uint64_t n = palette->colours.size();
    // The colours are coded as an image n samples wide and one high, so each ascending colour is
    // predicted from the one before it.
    const std::vector<Token> tokens = tokenize_plane_fixed(colour_row(plane, palette->colours), n, 1);
    out.global.write_bits(1, 0);  // use_global_tree
    out.global.write_bits(1, 1);  // default weighted-predictor parameters
    write_palette_transform(1, static_cast<uint32_t>(n), out.global);
    write_one_leaf_stream(tokens, scratch, out.global);
    coded = &palette->indices;
  } else {
    TROVEX_CHECK(plane.size() == layout.xsize * layout.ysize, "the alpha holds one sample per pixel");
    if (layout.small()) {
      const std::vector<Token> tokens = tokenize_plane_fixed(plane, layout.xsize, layout.ysize);
      BitWriter t;
      write_local_group_header(t);
      write_one_leaf_stream(tokens, scratch, t);
      out.global = shorter_with_small_stream(std::move(t), tokens, scratch);
    } else {
      // The global image holds no channel; it reads the frame's global tree.
      out.global.write_bits(1, 1);  // use_global_tree
      out.global.write_bits(1, 1);  // default weighted-predictor parameters
      out.global.write_bits(2, 0);  // nb_transforms 0
      // An ANS stream carries its 32-bit state even when it has no tokens; a prefix-coded one adds
      // nothing. The bits thus depend on the frame's code, and a coding made for one kind cannot
      // serve the other.
      if (use_ans) out.global.write_bits(32, EMPTY_ANS_STATE);
    }
  }
  ThreadPool& pool = settings.pool != nullptr ? *settings.pool : serial_pool();
  // Without a pool the count in the settings is ignored, since the serial pool is meant for one
  // thread.
  const size_t threads = settings.pool != nullptr ? settings.threads : 1;
  // The workers share `layout` and `*coded` for reading only and write through their own scratch,
  // so the groups can be coded in any order.
  out.groups = write_sections_parallel(pool, threads, scratch, layout.num_groups, SECTION_TASKS,
                                       [&](size_t g, WorkerScratch& s) {
                                         return encode_extra_channel_group(layout, *coded, g, s);
                                       });
  return out;
}

// Applies the squeeze steps to the full plane, quantises each resulting channel by its own step,
// then works out what the coder needs: the factors, the count of global channels and the symbol
// bound. The order matters, as the steps create the channels and their shifts, and the bound is
// taken from quantised values.
SqueezedExtraChannels squeeze_extra_channel(const ExtraChannelSettings& settings, const AlphaPlane& alpha,
                                            const FrameGroupLayout& layout, std::vector<SqueezeParams> steps) {
  TROVEX_CHECK(alpha.kind != AlphaPlane::Kind::I32, "squeezed alpha holds 8-bit or 16-bit samples");
  TROVEX_CHECK(!steps.empty(), "a squeezed alpha has squeeze steps");
  // The sample maximum relative to 4096, the range the base steps are stated for.
  const float range = alpha.kind == AlphaPlane::Kind::U8
                          ? 255.0f / 4096.0f
                          : static_cast<float>((uint32_t{1} << alpha.bit_depth) - 1) / 4096.0f;
  ModularChannel plane;
  plane.width = layout.xsize;
  plane.height = layout.ysize;
  if (alpha.kind == AlphaPlane::Kind::U8) {
    plane.samples.assign(alpha.u8.begin(), alpha.u8.end());
  } else {
    plane.samples.assign(alpha.u16.begin(), alpha.u16.end());
  }
  SqueezedExtraChannels image;
  image.channels.push_back(std::move(plane));
  for (const SqueezeParams& step : steps) squeeze_step(image.channels, step);
  image.steps = std::move(steps);
  int64_t largest = 0;
  for (ModularChannel& ch : image.channels) {
    const int32_t q = quant_step(settings.distance, range, ch.hshift + ch.vshift);
    if (q >= 2) {
      const int64_t half = q / 2;
      for (int32_t& v : ch.samples) {
        // Rounds to the nearest multiple, halves away from zero, and treats both signs alike. With
        // q = 6, 10 becomes 13 / 6 = 2 and -10 becomes -2. `half` is 64 bits wide, so adding it
        // cannot overflow.
        v = v >= 0 ? static_cast<int32_t>((v + half) / q) : static_cast<int32_t>(-((half - v) / q));
      }
    }
    // There is one factor per channel, in channel order; 1 marks a channel left unquantised.
    image.factors.push_back(q >= 2 ? q : 1);
    for (const int32_t v : ch.samples) largest = std::max<int64_t>(largest, std::abs(static_cast<int64_t>(v)));
  }
  // Only the leading run counts. A small channel that follows a larger one is left to the
  // sections, which begin exactly where this loop stops.
  while (image.global_channels < image.channels.size() &&
         image.channels[image.global_channels].width <= GROUP_DIM &&
         image.channels[image.global_channels].height <= GROUP_DIM) {
    ++image.global_channels;
  }
  image.min_symbol = token_bound_of(largest);
  image.learn_trees = settings.search ? 1 : 0;
  return image;
}

// Writes the transform and the small channels to the global stream, then the coarser channels per
// LF group and the finer ones per group. Each remaining channel is cut into squares by
// encode_squeezed_extra_section.
ExtraChannelOutput encode_squeezed_extra_channels(const ExtraChannelSettings& settings,
                                                  const SqueezedExtraChannels& image, const FrameGroupLayout& layout,
                                                  std::span<const LfGroupPosition> lf_groups,
                                                  WorkerScratch& scratch) {
  ExtraChannelOutput out;
  out.global.write_bits(1, 0);  // use_global_tree
  out.global.write_bits(1, 1);  // default weighted-predictor parameters
  out.global.write_bits(2, 1);  // nb_transforms 1
  write_squeeze_transform(image.steps, out.global);
  std::vector<ChannelRect> global;
  for (uint64_t c = 0; c < image.global_channels; ++c) {
    // Global channels are coded whole, so their rectangles start at the origin and have the
    // channel's full size.
    global.push_back(ChannelRect{c, 0, 0, image.channels[c].width, image.channels[c].height});
  }
  encode_extra_channels_squeezed(image, global, scratch, out.global);
  ThreadPool& pool = settings.pool != nullptr ? *settings.pool : serial_pool();
  const size_t threads = settings.pool != nullptr ? settings.threads : 1;
  // The section list follows the caller's `lf_groups`, so its order and length come from there and
  // not from the layout.
  out.lf_groups = write_sections_parallel(pool, threads, scratch, lf_groups.size(), SECTION_TASKS,
                                          [&](size_t i, WorkerScratch& s) {
                                            return encode_squeezed_extra_section(image, LF_GROUP_DIM, lf_groups[i].x,
                                                                                 lf_groups[i].y, 3, 1000, s);
                                          });
  // The linear index is split into column and row here, matching the order used by group_rect.
  out.groups = write_sections_parallel(pool, threads, scratch, layout.num_groups, SECTION_TASKS,
                                       [&](size_t g, WorkerScratch& s) {
                                         return encode_squeezed_extra_section(image, GROUP_DIM, g % layout.groups_x,
                                                                              g / layout.groups_x, 0, 2, s);
                                       });
  return out;
}

namespace {

// The squeezed coding at a positive distance of a non-constant 8-bit or
// 16-bit plane with squeeze steps; none otherwise.
std::optional<ExtraChannelOutput> squeezed_extra_channel_coding(const ExtraChannelSettings& settings,
                                                                const AlphaPlane& alpha,
                                                                const FrameGroupLayout& layout,
                                                                std::span<const LfGroupPosition> lf_groups,
                                                                WorkerScratch& scratch) {
  // Written as a negated comparison so that a NaN distance is turned away as well.
  if (!(settings.distance > 0.0f) || alpha.kind == AlphaPlane::Kind::I32 || alpha_plane_is_constant(alpha)) {
    return std::nullopt;
  }
  std::vector<SqueezeParams> steps = default_squeeze_params(layout.xsize, layout.ysize, 1, SQUEEZE_NO_LIMIT);
  // squeeze_extra_channel requires at least one step, so a frame that gets none has no squeezed
  // form.
  if (steps.empty()) return std::nullopt;
  const SqueezedExtraChannels image = squeeze_extra_channel(settings, alpha, layout, std::move(steps));
  return encode_squeezed_extra_channels(settings, image, layout, lf_groups, scratch);
}

}  // namespace

namespace {

// The fixed-kernel coding; the palette form only on frames of several
// groups (a one-group frame codes its samples), where the plain form must
// be strictly smaller to win unless the tier keeps the palette outright.
// `found`, when given, is the plane's sparse palette as found ahead (none
// for a constant plane).
FixedAlphaCoding fixed_alpha_coding(const ExtraChannelSettings& settings, const AlphaPlane& alpha,
                                    const FrameGroupLayout& layout, bool use_ans, WorkerScratch& scratch,
                                    const std::optional<SparsePalette>* found = nullptr) {
  // `use_ans` travels with the result so that encode_extra_channels can tell whether a coding made
  // ahead suits the frame's code.
  FixedAlphaCoding out;
  out.use_ans = use_ans;
  // A given but empty `found` is an answer too: the plane has no palette, and no search is made
  // here.
  if (found != nullptr) {
    out.palette = *found;
  } else if (!alpha_plane_is_constant(alpha)) {
    out.palette = find_sparse_palette(alpha);
  }
  if (out.palette.has_value() && !layout.small()) {
    out.coding = encode_modular_channel_set(settings, alpha, &*out.palette, layout, use_ans, scratch);
    // Without the search both forms are coded and compared, and a tie keeps the palette. With it
    // the plain form is not even coded, so the palette stays known in advance, which lets
    // start_frame_alpha learn the tree half alongside.
    if (!settings.search) {
      ExtraChannelOutput plain = encode_modular_channel_set(settings, alpha, nullptr, layout, use_ans, scratch);
      if (plain.total_bits() < out.coding.total_bits()) {
        out.coding = std::move(plain);
        // From here on the palette's presence tells later code which plane the groups hold, so it
        // must go when the plain form wins.
        out.palette.reset();
      }
    }
  } else {
    // On a small layout a palette that was found stays in `out` although this coding does not use
    // it; the shared-tree candidate still takes it up.
    out.coding = encode_modular_channel_set(settings, alpha, nullptr, layout, use_ans, scratch);
  }
  return out;
}

// Whether the shared tree is tried: on the slow tiers, for a plane of
// several values in 8 or 16 bits, when the squeezed coding is not already
// four times smaller.
bool shared_tree_tried(const ExtraChannelSettings& settings, const AlphaPlane& alpha, bool constant,
                       const ExtraChannelOutput& fixed, const std::optional<ExtraChannelOutput>& squeezed) {
  // With the fixed form at 4000 bits, a squeezed form of 1000 bits or fewer stops the attempt,
  // while one of 1001 lets it go on.
  return !constant && settings.search && alpha.kind != AlphaPlane::Kind::I32 &&
         !(squeezed.has_value() && fixed.total_bits() >= 4 * squeezed->total_bits());
}

}  // namespace

// Gathers the fixed and squeezed codings, made ahead or made here, then tries the shared tree and
// returns the winner. A null `made_squeezed` means not made yet, whereas a pointer to an empty
// optional means it was made and there is none. `shared` is updated only when the shared tree
// wins; null rules that form out.
ExtraChannelOutput encode_extra_channels(const ExtraChannelSettings& settings, const AlphaPlane& alpha,
                                         const FrameGroupLayout& layout, std::span<const LfGroupPosition> lf_groups,
                                         uint64_t pass, bool use_ans, GlobalTreeState* shared,
                                         WorkerScratch& scratch,
                                         const std::optional<ExtraChannelOutput>* made_squeezed,
                                         const FixedAlphaCoding* made_fixed, const AlphaTreeHalf* made_tree) {
  const bool constant = alpha_plane_is_constant(alpha);
  std::optional<SparsePalette> palette;
  ExtraChannelOutput fixed;
  // A coding made for the other kind of entropy code is dropped and made again, because the global
  // stream's bits differ between the two.
  const bool fixed_made = made_fixed != nullptr && made_fixed->use_ans == use_ans;
  if (fixed_made) {
    // Copied, not moved: the codings made ahead are const and stay with their owner.
    fixed = made_fixed->coding;
    palette = made_fixed->palette;
  }
  const auto code_fixed = [&](WorkerScratch& task_scratch) {
    if (fixed_made) return;
    FixedAlphaCoding made = fixed_alpha_coding(settings, alpha, layout, use_ans, task_scratch);
    fixed = std::move(made.coding);
    palette = std::move(made.palette);
  };

  // The squeezed coding at a positive distance (or the one made ahead).
  std::optional<ExtraChannelOutput> squeezed;
  const bool try_squeezed =
      made_squeezed == nullptr && settings.distance > 0.0f && !constant && alpha.kind != AlphaPlane::Kind::I32;
  if (made_squeezed != nullptr) squeezed = *made_squeezed;
  const auto code_squeezed = [&](WorkerScratch& task_scratch) {
    squeezed = squeezed_extra_channel_coding(settings, alpha, layout, lf_groups, task_scratch);
  };
  // Neither coding reads the other: with workers the two are made side by
  // side, each spreading its sections over the same workers.
  if (try_squeezed && !fixed_made && settings.pool != nullptr && settings.threads > 1) {
    // Task 0 writes only `fixed` and `palette`, task 1 only `squeezed`, so they need no lock. Both
    // must be complete before the code below compares sizes.
    parallel_for(*settings.pool, settings.threads, scratch, 2, 2, [&](size_t task, WorkerScratch& task_scratch) {
      if (task == 0) {
        code_fixed(task_scratch);
      } else {
        code_squeezed(task_scratch);
      }
    });
  } else {
    code_fixed(scratch);
    if (try_squeezed) code_squeezed(scratch);
  }

  // The shared tree, on the slow tiers when the squeezed coding is not
  // already four times smaller. The frame's code was chosen (ANS or prefix)
  // on the DC and metadata streams alone; the candidate builds its own over
  // those and the alpha streams, so a prefix code does not rule it out.
  std::optional<SharedTreeCandidate> tree;
  if (shared != nullptr && shared_tree_tried(settings, alpha, constant, fixed, squeezed)) {
    // The candidate must code the same plane as the fixed form's groups: the indices where a
    // palette was kept, the samples otherwise.
    const AlphaPlane& coded = palette.has_value() ? palette->indices : alpha;
    SharedTreeCandidate c = encode_shared_tree_candidate(
        settings.tier, coded, palette.has_value() ? &palette->colours : nullptr, layout, pass, *shared, fixed,
        layout.small() && palette.has_value(), scratch, settings.pool, settings.threads, made_tree);
    // A candidate that saves nothing is dropped, so `tree` being set implies a positive saving.
    if (c.saving > 0) tree = std::move(c);
  }

  const int64_t saving = tree.has_value() ? tree->saving : 0;
  // The squeezed form has to beat the fixed one after the shared tree's saving. With 1000 bits
  // fixed and a saving of 200, 799 bits win and 800 do not. The casts keep the subtraction signed.
  if (squeezed.has_value() &&
      static_cast<int64_t>(squeezed->total_bits()) < static_cast<int64_t>(fixed.total_bits()) - saving) {
    return std::move(*squeezed);
  }
  if (tree.has_value()) {
    // Runs only once the squeezed form has lost, as it changes both `fixed` and the frame's shared
    // state.
    apply_shared_tree_candidate(fixed, std::move(*tree), *shared, layout, palette.has_value() && !layout.small());
  }
  return fixed;
}

// Stores the samples at their narrowest width and lays out the LF groups. With `make_squeezed` it
// also makes the fixed and squeezed codings, and the alpha's tree half where it will be of use.
// None of this needs the frame's DC result; finish_frame_alpha picks it up.
FrameAlphaStart start_frame_alpha(const std::vector<int32_t>& samples, const VardctAlphaOptions* options,
                                  uint64_t xsize, uint64_t ysize, bool make_squeezed, WorkerScratch& scratch,
                                  ThreadPool* pool, size_t threads, uint64_t pass) {
  const VardctAlphaOptions o = options != nullptr ? *options : VardctAlphaOptions{};
  TROVEX_CHECK(samples.size() == xsize * ysize, "the alpha holds one sample per pixel");
  FrameAlphaStart start;
  start.xsize = xsize;
  start.ysize = ysize;
  // Depths up to 8 take the byte plane, which also fixes the kernels and the palette table size
  // used later.
  if (o.bit_depth <= 8) {
    std::vector<uint8_t> v(samples.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(samples[i]);
    start.plane = AlphaPlane::from_u8(std::move(v));
  } else {
    TROVEX_CHECK(o.bit_depth <= 16, "lossy alpha has at most 16 bits");
    std::vector<uint16_t> v(samples.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(samples[i]);
    start.plane = AlphaPlane::from_u16(std::move(v), static_cast<uint8_t>(o.bit_depth));
  }
  start.settings.distance = o.distance;
  start.settings.search = o.search;
  start.settings.tier = o.tier;
  const FrameGroupLayout layout = FrameGroupLayout::of(xsize, ysize);
  const uint64_t lgx = (xsize + LF_GROUP_DIM - 1) / LF_GROUP_DIM;
  start.lf_groups.resize(layout.num_lf_groups);
  // LF groups are listed row by row, so the index splits into column and row by the number across.
  for (uint64_t i = 0; i < start.lf_groups.size(); ++i) start.lf_groups[i] = LfGroupPosition{i % lgx, i / lgx};
  if (make_squeezed) {
    // The pool goes into a copy. `start.settings` keeps none, and finish_frame_alpha sets the one
    // it is given.
    ExtraChannelSettings settings = start.settings;
    settings.pool = pool;
    settings.threads = pool != nullptr ? std::max<size_t>(threads, 1) : 1;
    // The two codings read only the samples, and the alpha's half of the
    // shared-tree candidate only the coded plane (the palette's indices
    // where the plane has one): with workers they are made side by side.
    // The half is learned ahead only with the search, where the fixed
    // coding keeps the palette it finds; it is kept only when the shared
    // tree is tried on the two codings.
    const bool constant = alpha_plane_is_constant(start.plane);
    const bool half_ahead = pool != nullptr && settings.threads > 1 && settings.search && !constant &&
                            start.plane.kind != AlphaPlane::Kind::I32;
    std::optional<SparsePalette> found;
    // Found before the tasks start because both the fixed coding and the tree half read it;
    // neither changes it.
    if (half_ahead) found = find_sparse_palette(start.plane);
    std::optional<AlphaTreeHalf> half;
    const auto learn_half = [&](const std::optional<SparsePalette>& palette, WorkerScratch& task_scratch) {
      half = learn_alpha_tree_half(palette.has_value() ? palette->indices : start.plane,
                                   palette.has_value() ? &palette->colours : nullptr, layout, pass,
                                   layout.small() && palette.has_value(), task_scratch, pool, settings.threads);
    };
    // Each task writes its own result, `squeezed`, `fixed` or `half`, so they can run at the same
    // time in any order.
    const auto code = [&](size_t task, WorkerScratch& task_scratch) {
      if (task == 0) {
        start.squeezed = squeezed_extra_channel_coding(settings, start.plane, layout, start.lf_groups, task_scratch);
      } else if (task == 1) {
        start.fixed =
            fixed_alpha_coding(settings, start.plane, layout, true, task_scratch, half_ahead ? &found : nullptr);
      } else {
        learn_half(found, task_scratch);
      }
    };
    if (pool != nullptr && settings.threads > 1) {
      parallel_for(*pool, settings.threads, scratch, half_ahead ? 3 : 2, settings.threads, code);
    } else {
      code(0, scratch);
      code(1, scratch);
    }
    // Set even when there is no squeezed form, so that the later step does not try again.
    start.squeezed_made = true;
    // The test needs the sizes of both codings, so it can only run now. A half learned ahead is
    // discarded when it fails.
    if (shared_tree_tried(settings, start.plane, constant, start.fixed->coding, start.squeezed)) {
      // Without workers the half is learned only once it is known to be wanted, from the palette
      // the fixed coding kept.
      if (!half_ahead) learn_half(start.fixed->palette, scratch);
      // The half belongs to this pass; finish_frame_alpha ignores it for another one.
      start.pass = pass;
      start.tree_half = std::move(half);
    }
  }
  return start;
}

// Completes the alpha once the DC result is known. With the search, the DC code and tokens are
// moved out of `dc` for the call and moved back after it, so `dc` must not be read in between, and
// it may come back with a new tree and code.
ExtraChannelOutput finish_frame_alpha(const FrameAlphaStart& start, uint64_t pass, DcCodingResult& dc,
                                      WorkerScratch& scratch, ThreadPool* pool, size_t threads) {
  const FrameGroupLayout layout = FrameGroupLayout::of(start.xsize, start.ysize);
  ExtraChannelSettings settings = start.settings;
  settings.pool = pool;
  settings.threads = pool != nullptr ? std::max<size_t>(threads, 1) : 1;
  // Points at the optional itself, so that "made, but none" differs from "not made".
  const std::optional<ExtraChannelOutput>* made = start.squeezed_made ? &start.squeezed : nullptr;
  const FixedAlphaCoding* made_fixed = start.fixed.has_value() ? &*start.fixed : nullptr;
  const AlphaTreeHalf* made_tree = start.tree_half.has_value() && start.pass == pass ? &*start.tree_half : nullptr;
  const bool use_ans = dc.code.use_prefix_code == 0;
  // Without the search the shared tree is never tried, so `dc` can stay as it is.
  if (!settings.search) {
    return encode_extra_channels(settings, start.plane, layout, start.lf_groups, pass, use_ans, nullptr, scratch,
                                 made, made_fixed);
  }
  // The frame's tree state moves into the shared-tree coding's reach and back.
  GlobalTreeState shared;
  // A tree given as tokens is copied, and the static choice is built out into tokens, so the
  // shared coding sees one form in either case.
  if (dc.tree.kind == DcTreeChoice::Kind::TreeTokens) {
    shared.tree = dc.tree.tree_tokens;
  } else {
    shared.tree = build_static_dc_tree(static_cast<uint32_t>(layout.num_lf_groups), dc.tree.use_gradient);
  }
  shared.code = std::move(dc.code);
  shared.dc_streams = std::move(dc.dc_tokens);
  shared.ac_meta_streams = std::move(dc.metadata_tokens);
  shared.dc_streams_use_code = !shared.dc_streams.empty();
  // Kept for the comparison after the call, since `shared.tree` may be replaced there.
  const std::vector<TreeToken> old_tree = shared.tree;
  ExtraChannelOutput out = encode_extra_channels(settings, start.plane, layout, start.lf_groups, pass, use_ans,
                                                 &shared, scratch, made, made_fixed, made_tree);
  // Only a changed tree is stored back. Otherwise `dc` keeps its kind, and a static tree is not
  // turned into tokens needlessly.
  if (shared.tree != old_tree) {
    dc.tree.kind = DcTreeChoice::Kind::TreeTokens;
    dc.tree.tree_tokens = std::move(shared.tree);
  }
  // The code and tokens go back whichever form won, because they were moved out above.
  dc.code = std::move(shared.code);
  dc.dc_tokens = std::move(shared.dc_streams);
  dc.metadata_tokens = std::move(shared.ac_meta_streams);
  return out;
}

}  // namespace trovex
