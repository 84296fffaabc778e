/*
 * Runs the edge-preserving filter's passes: each sample becomes a mean of itself and 4 or 12
 * neighbours, weighted by how alike they are. A BandStream carries one pass over one band of rows
 * through small rings of padded input and distance rows. filter_epf_bands filters all three planes
 * pass by pass, saving the rows around each band before a pass writes over its input.
 * filter_epf_second_plane yields the second plane alone, each band running its whole pass list on
 * widened windows. Those bands can read the opening pass's distances from a set sized by
 * epf_source_distances_init and filled by build_epf_source_distances.
 */
#include "epf_filter/stream.h"

#include <algorithm>
#include <cstring>

#include "check.h"
#include "epf_proxy/row_kernels.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// One offset stands for two neighbours, x + o and x - o: the distance between x and x + o also
// serves x + o looking back at x, so it is formed once and read twice.
struct Offset {
  long long dx, dy;
};
struct OrderEntry {
  size_t offset;
  size_t side;  // 1: +offset, 0: -offset
};

struct ShapeDesc {
  std::vector<Offset> offsets;
  // The kernel adds to its float sums in this order, so another order could change the last bits
  // of the result.
  std::vector<OrderEntry> order;  // neighbours in raster order
  // The furthest offset, plus one where distances are summed over a five-sample patch: 2 + 1 for
  // the first shape, 1 + 1 for the middle, 1 + 0 for the last. It sizes both the padding and the
  // ring.
  long long halo;
  bool patch_distance;
};

const ShapeDesc& shape_desc(EpfShape shape) {
  static const ShapeDesc first{{{1, 0}, {2, 0}, {0, 1}, {0, 2}, {1, 1}, {-1, 1}},
                               {{3, 0}, {4, 0}, {2, 0}, {5, 0}, {1, 0}, {0, 0},
                                {0, 1}, {1, 1}, {5, 1}, {2, 1}, {4, 1}, {3, 1}},
                               3,
                               true};
  static const ShapeDesc middle{{{1, 0}, {0, 1}}, {{1, 0}, {0, 0}, {0, 1}, {1, 1}}, 2, true};
  static const ShapeDesc last{{{1, 0}, {0, 1}}, {{1, 0}, {0, 0}, {0, 1}, {1, 1}}, 1, false};
  switch (shape) {
    case EpfShape::First:
      return first;
    case EpfShape::Middle:
      return middle;
    default:
      return last;
  }
}

// i modulo m in [0, m), with one division.
size_t wrap(long long i, long long m) {
  // The remainder of a negative row is negative or zero: row -3 in a ring of 7 gives -3, then slot
  // 4.
  const long long r = i % m;
  return static_cast<size_t>(r < 0 ? r + m : r);
}

// Rows [first, first + count) of three planes, rows `stride[p]` floats
// apart in plane p (a null base: the plane's results are not wanted).
struct PlaneRows {
  std::array<float*, 3> base{};
  std::array<size_t, 3> stride{};
  size_t first = 0, count = 0;

  static PlaneRows of(const Image3& image) {
    PlaneRows r;
    for (size_t p = 0; p < 3; ++p) {
      r.base[p] = const_cast<float*>(image.plane(p).f32());
      r.stride[p] = image.xsize();
    }
    r.count = image.ysize();
    return r;
  }
  // Null for a plane whose results are not wanted (base null).
  float* row(size_t p, size_t y) const {
    TROVEX_CHECK(y >= first && y - first < count, "a filtered row lies in its window");
    if (base[p] == nullptr) return nullptr;
    return base[p] + (y - first) * stride[p];
  }
};

struct PassContext {
  const PlaneRows* source;  // null: in place on output
  const PlaneRows* output;
  size_t width, height;
  const ShapeDesc* shape;
  const EpfFilterParams* params;
  std::span<const float> inverse_sigma;
  size_t blocks_x;
  float scale;
  const EpfKernels* k;
  // Non-null: the pass reads its distances there, plane cache_plane[k] for
  // its offset k, instead of forming them.
  const EpfSourceDistances* distances = nullptr;
  std::array<size_t, 6> cache_plane{};
};

// The plane of EpfSourceDistances that holds an offset's distances.
size_t source_distance_plane(const Offset& o) {
  const ShapeDesc& first = shape_desc(EpfShape::First);
  for (size_t i = 0; i < first.offsets.size(); ++i) {
    if (first.offsets[i].dx == o.dx && first.offsets[i].dy == o.dy) return i;
  }
  TROVEX_CHECK(false, "every offset is one of the first pass's");
  return 0;
}

// The rows of one band of one pass; all state is the band's own.
class BandStream {
 public:
  // Scratch buffers 0-2 hold the padded sample rings, 3-8 the last three difference rows of each
  // offset, 9-14 its distance rows and 15-17 the rows saved around the band by filter_epf_bands.
  // With kept distances, 3-14 are not used.
  BandStream(const PassContext& ctx, size_t start, size_t rows, EpfBandScratch& s)
      : ctx_(ctx), start_(start), rows_(rows), s_(s), n_(ctx.shape->halo),
        padded_(ctx.width + 2 * static_cast<size_t>(ctx.shape->halo)), ring_(2 * ctx.shape->halo + 1) {
    const size_t W = padded_;
    for (size_t p = 0; p < 3; ++p) grow(s_.buffers[p], ring_ * W);
    for (size_t k = 0; k < ctx.shape->offsets.size() && ctx.distances == nullptr; ++k) {
      if (ctx.shape->patch_distance) grow(s_.buffers[3 + k], 3 * W);
      // Row c reads distance row c for the +offset neighbour and row c - dy for the -offset one,
      // nothing older, so dy + 1 rows are enough.
      grow(s_.buffers[9 + k], static_cast<size_t>(ctx.shape->offsets[k].dy + 1) * W);
    }
  }

  // Fills the rings around row 0, then for each output row loads one row at the leading edge and
  // filters. Loading row c + halo takes the slot of row c - halo - 1, which no remaining row
  // reads.
  void run() {
    const ShapeDesc& sh = *ctx_.shape;
    const bool cached = ctx_.distances != nullptr;
    for (long long c = -n_; c <= n_; ++c) load_row(c);
    for (size_t k = 0; k < sh.offsets.size() && !cached; ++k) {
      const long long dy = sh.offsets[k].dy;
      if (sh.patch_distance) {
        // Starts the three-row window of differences above the first patch. For dy = 2 the patches
        // -2 to 0 need differences -3 to 1, and difference 1 compares rows 1 and 3, the last row
        // that a halo of 3 has loaded.
        difference_row(k, -dy - 1);
        difference_row(k, -dy);
        for (long long r = -dy; r <= 0; ++r) {
          difference_row(k, r + 1);
          patch_row(k, r);
        }
      } else {
        for (long long a = -dy; a <= 0; ++a) difference_row(k, a);
      }
    }
    EpfNeighbour neighbours[12];
    TROVEX_CHECK(sh.order.size() <= 12, "at most 12 neighbours");
    const size_t W = padded_;
    const size_t n = static_cast<size_t>(n_);
    for (long long c = 0; c < static_cast<long long>(rows_); ++c) {
      if (c > 0) {
        load_row(c + n_);
        for (size_t k = 0; k < sh.offsets.size() && !cached; ++k) {
          if (sh.patch_distance) {
            difference_row(k, c + 1);
            patch_row(k, c);
          } else {
            difference_row(k, c);
          }
        }
      }
      const size_t y = start_ + static_cast<size_t>(c);
      for (size_t q = 0; q < sh.order.size(); ++q) {
        const OrderEntry e = sh.order[q];
        const Offset o = sh.offsets[e.offset];
        // For offset (-1, 1) and side 0 the neighbour is (1, -1): its samples start at column n +
        // 1 of ring row c - 1, and so does its distance, since that neighbour is the start of the
        // pair.
        const long long sign = e.side == 1 ? 1 : -1;
        const size_t slot = wrap(c + sign * o.dy, static_cast<long long>(ring_));
        EpfNeighbour& nb = neighbours[q];
        for (size_t p = 0; p < 3; ++p) nb.samples[p] = s_.buffers[p].data() + slot * W + n + sign * o.dx;
        // The +offset neighbour's distance lies at the centre, the -offset
        // one's at the neighbour.
        const long long dy = e.side == 1 ? 0 : o.dy, dx = e.side == 1 ? 0 : o.dx;
        // The kept planes begin two rows above the frame because offset (0, 2) at frame row 0
        // reads distance row -2; the index y - dy + 2 is then 0.
        if (cached) {
          // Plane row y + 2 holds frame row y.
          const size_t wc = ctx_.width + 2 * EPF_SOURCE_DISTANCE_PAD;
          nb.distance = ctx_.distances->planes[ctx_.cache_plane[e.offset]].data() +
                        static_cast<size_t>(static_cast<long long>(y) - dy + 2) * wc + EPF_SOURCE_DISTANCE_PAD - dx;
        } else {
          const size_t dist_rows = static_cast<size_t>(o.dy + 1);
          nb.distance = s_.buffers[9 + e.offset].data() + wrap(c - dy, static_cast<long long>(dist_rows)) * W + n - dx;
        }
      }
      const size_t centre_slot = wrap(c, static_cast<long long>(ring_));
      TROVEX_CHECK((y / 8 + 1) * ctx_.blocks_x <= ctx_.inverse_sigma.size() && ctx_.blocks_x * 8 >= ctx_.width,
                   "the inverse-sigma map covers the frame");
      EpfWeightedRow row{};
      for (size_t p = 0; p < 3; ++p) row.centre[p] = s_.buffers[p].data() + centre_slot * W + n;
      row.neighbours = neighbours;
      row.neighbour_count = sh.order.size();
      row.inverse_sigma = ctx_.inverse_sigma.data() + (y / 8) * ctx_.blocks_x;
      row.inner_factor = ctx_.scale;
      row.border_factor = ctx_.params->border_sad_mul * ctx_.scale;
      row.all_border = y % 8 == 0 || y % 8 == 7;
      // In place, this overwrites an input row that the ring already holds as a copy. load_row
      // runs a halo ahead, so it does not read a row of this band after it was filtered.
      ctx_.k->weighted_row(row, ctx_.output->row(0, y), ctx_.output->row(1, y), ctx_.output->row(2, y), ctx_.width);
    }
  }

 private:
  static void grow(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n, 0.0f);
  }

  // Copies row c of the band, with its halo columns, into its ring slot. In place, rows outside
  // the band come from the saved ones, those above first: with a halo of 2 and 10 rows, row -2 is
  // saved row 0 and row 10 is saved row 2.
  void load_row(long long c) {
    const size_t w = ctx_.width, W = padded_, n = static_cast<size_t>(n_);
    for (size_t p = 0; p < 3; ++p) {
      const float* src;
      if (ctx_.source != nullptr) {
        src = ctx_.source->row(p, mirror_index(static_cast<long long>(start_) + c, ctx_.height));
      } else if (c < 0) {
        src = s_.buffers[15 + p].data() + static_cast<size_t>(c + n_) * w;
      } else if (c < static_cast<long long>(rows_)) {
        src = ctx_.output->row(p, start_ + static_cast<size_t>(c));
      } else {
        src = s_.buffers[15 + p].data() + (static_cast<size_t>(c) - rows_ + n) * w;
      }
      float* dst = s_.buffers[p].data() + wrap(c, static_cast<long long>(ring_)) * W;
      std::memcpy(dst + n, src, w * sizeof(float));
      for (size_t j = 0; j < n; ++j) {
        dst[n - 1 - j] = src[mirror_index(-1 - static_cast<long long>(j), w)];
        dst[n + w + j] = src[mirror_index(static_cast<long long>(w + j), w)];
      }
    }
  }

  // Stores the differences between rows a and a + dy at the start of each pair. The columns are
  // cut so that both ends stay inside the padded row: 0 to W - 3 for dx = 2, 1 to W - 1 for dx =
  // -1.
  void difference_row(size_t k, long long a) {
    const Offset o = ctx_.shape->offsets[k];
    const size_t W = padded_;
    const size_t x0 = static_cast<size_t>(std::max<long long>(0, -o.dx));
    const size_t end = W - static_cast<size_t>(std::max<long long>(0, o.dx));  // exclusive
    const size_t ra = wrap(a, static_cast<long long>(ring_)), rb = wrap(a + o.dy, static_cast<long long>(ring_));
    const float* A[3];
    const float* B[3];
    for (size_t p = 0; p < 3; ++p) {
      A[p] = s_.buffers[p].data() + ra * W + x0;
      B[p] = s_.buffers[p].data() + rb * W + x0 + o.dx;
    }
    float* out = ctx_.shape->patch_distance ? s_.buffers[3 + k].data() + wrap(a, 3) * W
                                            : s_.buffers[9 + k].data() + wrap(a, o.dy + 1) * W;
    ctx_.k->difference_row(A, B, ctx_.params->channel_scale.data(), out + x0, end - x0);
  }

  // Needs difference rows b - 1 to b + 1 in the ring and loses one more column at each side. For
  // dx = 2 and a halo of 3 the distances start at column 1, just where the first pixel's -offset
  // neighbour reads (3 - 2).
  void patch_row(size_t k, long long b) {
    const Offset o = ctx_.shape->offsets[k];
    const size_t W = padded_;
    const size_t x0 = static_cast<size_t>(std::max<long long>(0, -o.dx)) + 1;
    const size_t end = W - static_cast<size_t>(std::max<long long>(0, o.dx)) - 1;  // exclusive
    const float* d = s_.buffers[3 + k].data();
    const float* mid = d + wrap(b, 3) * W + x0;
    const float* up = d + wrap(b - 1, 3) * W + x0;
    const float* down = d + wrap(b + 1, 3) * W + x0;
    float* out = s_.buffers[9 + k].data() + wrap(b, o.dy + 1) * W + x0;
    ctx_.k->patch_row(mid, mid - 1, mid + 1, up, down, out, end - x0);
  }

  const PassContext& ctx_;
  size_t start_, rows_;
  EpfBandScratch& s_;
  long long n_;
  size_t padded_;
  size_t ring_;
};

}  // namespace

// Passes are listed in running order. Inverse sigmas are negative, so a larger scale makes the
// weights fall faster with distance.
std::vector<EpfPass> epf_pass_list(const EpfFilterParams& params) {
  if (params.iterations == 0) return {};
  if (params.iterations == 1) return {{EpfShape::Middle, EPF_PASS_SCALE}};
  if (params.iterations == 2) {
    return {{EpfShape::Middle, EPF_PASS_SCALE}, {EpfShape::Last, params.pass2_sigma_scale * EPF_PASS_SCALE}};
  }
  return {{EpfShape::First, params.pass0_sigma_scale * EPF_PASS_SCALE},
          {EpfShape::Middle, EPF_PASS_SCALE},
          {EpfShape::Last, params.pass2_sigma_scale * EPF_PASS_SCALE}};
}

// The first pass reads source unless it is output itself; later passes work in place on output.
// All jobs of a pass must be done before the next pass saves its halo rows, which are taken from
// output.
void filter_epf_bands(const Image3& source, Image3& output, std::span<const float> inverse_sigma, size_t blocks_x,
                      const EpfFilterParams& params, std::span<const EpfPass> passes, const EpfKernels& k,
                      std::vector<EpfBandScratch>& bands, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const size_t width = source.xsize(), height = source.ysize();
  for (size_t p = 0; p < 3; ++p) {
    TROVEX_CHECK(source.plane(p).xsize() == width && source.plane(p).ysize() == height &&
                     output.plane(p).xsize() == width && output.plane(p).ysize() == height,
                 "filtered planes share one size");
  }
  TROVEX_CHECK(!bands.empty(), "at least one band");
  if (width == 0 || height == 0) return;
  // Filtering in place (output is source), the first pass reads the frame as
  // the later passes do: each band's own rows where they lie, its
  // neighbours' rows as they were before the pass.
  const bool in_place = &source == &output;
  if (passes.empty()) {
    if (in_place) return;
    for (size_t p = 0; p < 3; ++p) std::memcpy(output.plane(p).f32(), source.plane(p).f32(), width * height * 4);
    return;
  }
  // Rounding up can leave fewer jobs than bands: 9 rows in 8 bands give 2 rows per band and 5
  // jobs, the last with 1 row. There are never more jobs than bands, so each job has its own
  // scratch.
  const size_t band_height = (height + bands.size() - 1) / bands.size();
  const size_t jobs = (height + band_height - 1) / band_height;
  const PlaneRows source_rows = PlaneRows::of(source), output_rows = PlaneRows::of(output);
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    const ShapeDesc& shape = shape_desc(passes[pass].shape);
    const size_t n = static_cast<size_t>(shape.halo);
    // This must finish before any band starts, because neighbouring bands overwrite these rows
    // during the pass. Without the copies the result would depend on the band count and on thread
    // timing.
    if (pass > 0 || in_place) {
      for (size_t b = 0; b < jobs; ++b) {
        const size_t start = b * band_height, rows = std::min(band_height, height - start);
        for (size_t p = 0; p < 3; ++p) {
          std::vector<float>& halo = bands[b].buffers[15 + p];
          if (halo.size() < 2 * n * width) halo.resize(2 * n * width, 0.0f);
          for (size_t i = 0; i < 2 * n; ++i) {
            const long long row = i < n ? static_cast<long long>(start) - static_cast<long long>(n - i)
                                        : static_cast<long long>(start + rows + (i - n));
            std::memcpy(halo.data() + i * width, output.plane(p).row_f32(mirror_index(row, height)),
                        width * sizeof(float));
          }
        }
      }
    }
    const PassContext ctx{pass == 0 && !in_place ? &source_rows : nullptr, &output_rows, width, height, &shape,
                          &params, inverse_sigma, blocks_x, passes[pass].scale, &k};
    const size_t participants = std::max<size_t>(threads, 1);
    parallel_for(pool, participants, scratch, jobs, participants, [&](size_t b, WorkerScratch&) {
      const size_t start = b * band_height, rows = std::min(band_height, height - start);
      BandStream(ctx, start, rows, bands[b]).run();
    });
  }
}

// Sizes the kept planes but computes no distances: build_epf_source_distances must cover all
// height + 2 rows before a filter reads them. The frame is held by address and must outlive its
// use here.
void epf_source_distances_init(EpfSourceDistances& d, const Image3& source, const std::array<float, 3>& channel_scale,
                               const std::array<bool, 6>& keep) {
  d.source = &source;
  d.channel_scale = channel_scale;
  d.width = source.xsize();
  d.height = source.ysize();
  const size_t size = (d.height + 2) * (d.width + 2 * EPF_SOURCE_DISTANCE_PAD);
  for (size_t i = 0; i < 6; ++i) {
    // An empty plane marks an offset as not kept; a pass that needs it then forms all its
    // distances itself.
    if (keep[i]) {
      d.planes[i].resize(size);
    } else {
      d.planes[i] = {};
    }
  }
}

// Fills plane rows first to end - 1, which are frame rows first - 2 to end - 3. Its work buffers
// are local, so disjoint ranges can be built in any order or at the same time.
void build_epf_source_distances(EpfSourceDistances& d, const EpfKernels& k, size_t first, size_t end) {
  TROVEX_CHECK(d.source != nullptr && first <= end && end <= d.height + 2, "rows of a sized distance set");
  if (first == end || d.width == 0) return;
  const ShapeDesc& shape = shape_desc(EpfShape::First);
  const size_t w = d.width, h = d.height, pad = EPF_SOURCE_DISTANCE_PAD, wc = w + 2 * pad;
  // Frame rows y0 - 1 .. y1 + 2 padded as a band's stream pads them, and
  // one offset's difference rows y0 - 1 .. y1.
  const long long y0 = static_cast<long long>(first) - 2, y1 = static_cast<long long>(end) - 2;
  // Patch row y1 - 1 needs difference row y1, which for dy = 2 reads source row y1 + 2. With first
  // 0 and end 4, y0 is -2 and y1 is 2, so source rows -3 to 4 are padded, 8 in all.
  const size_t source_rows = static_cast<size_t>(y1 - y0) + 4;
  // Both are written in full before they are read: every padded row, and
  // the columns of every difference row that the patches of its offset read.
  std::vector<float, UnsetAllocator<float>> padded(3 * source_rows * wc), diff(static_cast<size_t>(y1 - y0 + 2) * wc);
  for (size_t p = 0; p < 3; ++p) {
    for (size_t i = 0; i < source_rows; ++i) {
      const float* src = d.source->plane(p).row_f32(mirror_index(y0 - 1 + static_cast<long long>(i), h));
      float* dst = padded.data() + (p * source_rows + i) * wc;
      std::memcpy(dst + pad, src, w * sizeof(float));
      for (size_t j = 0; j < pad; ++j) {
        dst[pad - 1 - j] = src[mirror_index(-1 - static_cast<long long>(j), w)];
        dst[pad + w + j] = src[mirror_index(static_cast<long long>(w + j), w)];
      }
    }
  }
  const auto source_row = [&](size_t p, long long y) {
    return padded.data() + (p * source_rows + static_cast<size_t>(y - (y0 - 1))) * wc;
  };
  for (size_t i = 0; i < 6; ++i) {
    if (d.planes[i].empty()) continue;
    const Offset o = shape.offsets[i];
    const size_t x0 = static_cast<size_t>(std::max<long long>(0, -o.dx));
    const size_t x1 = wc - static_cast<size_t>(std::max<long long>(0, o.dx));  // exclusive
    for (long long a = y0 - 1; a <= y1; ++a) {
      const float* A[3];
      const float* B[3];
      for (size_t p = 0; p < 3; ++p) {
        A[p] = source_row(p, a) + x0;
        B[p] = source_row(p, a + o.dy) + x0 + o.dx;
      }
      k.difference_row(A, B, d.channel_scale.data(), diff.data() + static_cast<size_t>(a - (y0 - 1)) * wc + x0,
                       x1 - x0);
    }
    for (long long y = y0; y < y1; ++y) {
      const float* mid = diff.data() + static_cast<size_t>(y - (y0 - 1)) * wc + x0 + 1;
      float* row = d.planes[i].data() + static_cast<size_t>(y + 2) * wc;
      k.patch_row(mid, mid - 1, mid + 1, mid - wc, mid + wc, row + x0 + 1, x1 - x0 - 2);
      // Zeroes the edge columns for which no patch can be formed, so no stale value stays in the
      // set. The pad must be at least 3 to keep the filter off them: offset (2, 0) reads from
      // column pad - 2, and column 1 is the first one formed.
      std::fill(row, row + x0 + 1, 0.0f);
      std::fill(row + x1 - 1, row + wc, 0.0f);
    }
  }
}

size_t epf_second_plane_band_count(size_t height) {
  return (height + EPF_SECOND_PLANE_BAND_ROWS - 1) / EPF_SECOND_PLANE_BAND_ROWS;
}

// Bands share only inputs they do not change, so none waits for another between passes; in return,
// earlier passes filter rows near band edges more than once. output must not be a plane of source,
// as other bands may still read the rows written here.
void filter_epf_second_plane_band(const Image3& source, ImagePlane& output, std::span<const float> inverse_sigma,
                                  size_t blocks_x, const EpfFilterParams& params, std::span<const EpfPass> passes,
                                  const EpfKernels& k, EpfSecondPlaneScratch& s, size_t band,
                                  const EpfSourceDistances* distances) {
  const size_t width = source.xsize(), height = source.ysize();
  TROVEX_CHECK(!passes.empty() && band < epf_second_plane_band_count(height), "a band of a filtered frame");
  TROVEX_CHECK(output.xsize() == width && output.ysize() == height, "the filtered plane has the frame's size");
  const PlaneRows frame = PlaneRows::of(source);
  // The rows a band's pass must give: those of the band for the last pass,
  // and for each pass before it those that the next one reads.
  const auto pass_rows = [&](size_t pass, size_t& lo, size_t& hi) {
    lo = band * EPF_SECOND_PLANE_BAND_ROWS;
    hi = std::min(height, lo + EPF_SECOND_PLANE_BAND_ROWS);
    // Widens the band by the halo of each later pass. With three passes, rows [lo, hi) need [lo -
    // 1, hi + 1) from the middle pass and [lo - 3, hi + 3) from the first, cut at the frame's
    // edges.
    for (size_t later = passes.size() - 1; later > pass; --later) {
      const size_t reach = static_cast<size_t>(shape_desc(passes[later].shape).halo);
      lo = lo > reach ? lo - reach : 0;
      hi = std::min(height, hi + reach);
    }
  };
  const PlaneRows* in = &frame;
  // The windows take turns: a pass writes one while it reads the other, or the frame at the start.
  PlaneRows windows[2];
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    size_t lo = 0, hi = 0;
    pass_rows(pass, lo, hi);
    PlaneRows& out = windows[pass % 2];
    out.first = lo;
    out.count = hi - lo;
    const bool last = pass + 1 == passes.size();
    for (size_t p = 0; p < 3; ++p) {
      std::vector<float>& rows = s.windows[pass % 2][p];
      if (last && p == 1) {
        // The last pass writes straight into output. Its distances still read all three planes, so
        // the earlier passes have to filter all three.
        out.base[p] = output.f32() + lo * width;
        out.stride[p] = width;
        continue;
      }
      // The last pass's first and third planes are not wanted: the
      // kernel leaves them out.
      if (last) {
        out.base[p] = nullptr;
        out.stride[p] = 0;
        continue;
      }
      const size_t n = (hi - lo) * width;
      if (rows.size() < n) rows.resize(n, 0.0f);
      out.base[p] = rows.data();
      out.stride[p] = width;
    }
    const ShapeDesc& shape = shape_desc(passes[pass].shape);
    PassContext ctx{in, &out, width, height, &shape, &params, inverse_sigma, blocks_x, passes[pass].scale, &k};
    // The opening pass reads the source frame, whose distances may be kept.
    if (pass == 0 && shape.patch_distance && distances != nullptr && distances->source == &source &&
        distances->width == width && distances->height == height && distances->channel_scale == params.channel_scale) {
      // Distances depend on the samples and channel scales but not on sigma, so one set serves
      // different sigma maps. The test above compares the frame's address, not its samples: once
      // the frame changes, the set has to be built again.
      bool kept = true;
      for (size_t i = 0; i < shape.offsets.size(); ++i) {
        ctx.cache_plane[i] = source_distance_plane(shape.offsets[i]);
        kept = kept && !distances->planes[ctx.cache_plane[i]].empty();
      }
      if (kept) ctx.distances = distances;
    }
    BandStream(ctx, lo, hi - lo, s.band).run();
    in = &out;
  }
}

void filter_epf_second_plane(const Image3& source, ImagePlane& output, std::span<const float> inverse_sigma,
                             size_t blocks_x, const EpfFilterParams& params, std::span<const EpfPass> passes,
                             const EpfKernels& k, std::vector<EpfSecondPlaneScratch>& workers, ThreadPool& pool,
                             size_t threads, WorkerScratch& scratch, const EpfSourceDistances* distances) {
  const size_t width = source.xsize(), height = source.ysize();
  for (size_t p = 0; p < 3; ++p) {
    TROVEX_CHECK(source.plane(p).xsize() == width && source.plane(p).ysize() == height,
                 "the frame's planes share one size");
  }
  TROVEX_CHECK(output.xsize() == width && output.ysize() == height, "the filtered plane has the frame's size");
  TROVEX_CHECK(!workers.empty(), "at least one worker");
  if (width == 0 || height == 0) return;
  if (passes.empty()) {
    std::memcpy(output.f32(), source.plane(1).f32(), width * height * sizeof(float));
    return;
  }
  const size_t bands = epf_second_plane_band_count(height);
  const size_t jobs = std::min(workers.size(), bands);
  const size_t participants = std::max<size_t>(threads, 1);
  parallel_for(pool, participants, scratch, jobs, participants, [&](size_t job, WorkerScratch&) {
    // Splits the bands into nearly even runs: 7 bands on 3 jobs give 0-1, 2-3 and 4-6. Scratch
    // belongs to the job, whose bands run one after another.
    for (size_t band = job * bands / jobs; band < (job + 1) * bands / jobs; ++band) {
      filter_epf_second_plane_band(source, output, inverse_sigma, blocks_x, params, passes, k, workers[job], band,
                                   distances);
    }
  });
}

}  // namespace trovex
