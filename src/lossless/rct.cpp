#include "lossless/rct.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "check.h"
#include "entropy/histogram.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr std::array<uint8_t, 501> build_spread_buckets() {
  // Upper ends (inclusive) of the spreads of buckets 16 down to 1.
  constexpr std::array<int, 16> ends = {0,  2,  4,   6,   10,  14,  22,  30,
                                        46, 62, 94,  126, 190, 254, 391, 499};
  std::array<uint8_t, 501> table{};
  int s = 0;
  for (int k = 0; k < 16; ++k) {
    for (; s <= ends[k]; ++s) table[s] = static_cast<uint8_t>(16 - k);
  }
  table[500] = 0;
  return table;
}

// Row buffers of the candidate pricing, kept in the worker's scratch.
struct RctRowBuffers {
  std::vector<int32_t> current;
  std::vector<int32_t> previous;
};

// Zigzag token of the (4, 2, 0) hybrid-uint split; adds its extra bits.
inline uint32_t residual_token(int64_t r, uint64_t& extra_bits) {
  const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(r));
  const uint32_t z = (v << 1) ^ (static_cast<int32_t>(v) < 0 ? 0xffffffffu : 0u);
  if (z < 16) return z;
  const uint32_t n = 31 - static_cast<uint32_t>(std::countl_zero(z));
  extra_bits += n - 2;
  return 4 * n + ((z - (1u << n)) >> (n - 2));
}

inline int32_t clamped_gradient(int32_t w, int32_t n, int32_t nw) {
  const int64_t grad = static_cast<int64_t>(n) + w - nw;
  const int64_t lo = std::min(w, n);
  const int64_t hi = std::max(w, n);
  return static_cast<int32_t>(std::clamp(grad, lo, hi));
}

}  // namespace

const std::array<uint8_t, 501> RCT_SPREAD_BUCKETS = build_spread_buckets();

std::array<int32_t, 3> inverse_ycocg(int32_t y, int32_t co, int32_t cg) {
  // Formed in 64 bits and narrowed, so that no 32-bit intermediate overflows.
  const int64_t t = int64_t{y} - (cg >> 1);
  const int64_t g = cg + t;
  const int64_t b = t - (co >> 1);
  const int64_t r = b + co;
  return {static_cast<int32_t>(r), static_cast<int32_t>(g), static_cast<int32_t>(b)};
}

namespace {

// Channel order of a permutation: the inputs that become the first, second
// and third outputs.
struct RctOrder {
  uint32_t first, second, third;
};

constexpr RctOrder rct_order(uint32_t permutation) {
  return {permutation % 3, (permutation + 1 + permutation / 3) % 3, (permutation + 2 - permutation / 3) % 3};
}

inline int32_t narrow(int64_t v) { return static_cast<int32_t>(v); }

// The forward transform of one type on inputs already in channel order.
// 64-bit intermediates narrowed at the end: identical results wherever the
// 32-bit forms do not overflow, and no undefined behaviour where they would.
template <uint32_t kType>
inline void rct_forward_typed(int64_t first, int64_t second, int64_t third, int32_t& o0, int32_t& o1, int32_t& o2) {
  if constexpr (kType == 6) {
    const int64_t co = narrow(first - third);
    const int64_t t = narrow(third + (co >> 1));
    const int64_t cg = narrow(second - t);
    const int64_t y = narrow(t + (cg >> 1));
    o0 = narrow(y);
    o1 = narrow(co);
    o2 = narrow(cg);
  } else {
    constexpr uint32_t s = kType >> 1;
    if constexpr (s == 1) second = narrow(second - first);
    if constexpr (s == 2) second = narrow(second - (narrow(first + third) >> 1));
    if constexpr ((kType & 1) != 0) third = narrow(third - first);
    o0 = narrow(first);
    o1 = narrow(second);
    o2 = narrow(third);
  }
}

// Calls fn(std::integral_constant<uint32_t, type>{}) for a type 0..6.
template <typename Fn>
inline void with_rct_type(uint32_t type, Fn&& fn) {
  switch (type) {
    case 0: return fn(std::integral_constant<uint32_t, 0>{});
    case 1: return fn(std::integral_constant<uint32_t, 1>{});
    case 2: return fn(std::integral_constant<uint32_t, 2>{});
    case 3: return fn(std::integral_constant<uint32_t, 3>{});
    case 4: return fn(std::integral_constant<uint32_t, 4>{});
    case 5: return fn(std::integral_constant<uint32_t, 5>{});
    default: return fn(std::integral_constant<uint32_t, 6>{});
  }
}

// Calls fn(std::integral_constant<uint32_t, permutation>{}) for a permutation 0..5.
template <typename Fn>
inline void with_rct_permutation(uint32_t permutation, Fn&& fn) {
  switch (permutation) {
    case 0: return fn(std::integral_constant<uint32_t, 0>{});
    case 1: return fn(std::integral_constant<uint32_t, 1>{});
    case 2: return fn(std::integral_constant<uint32_t, 2>{});
    case 3: return fn(std::integral_constant<uint32_t, 3>{});
    case 4: return fn(std::integral_constant<uint32_t, 4>{});
    default: return fn(std::integral_constant<uint32_t, 5>{});
  }
}

// Transform `code` of `count` samples given as YCoCg.
void rct_from_ycocg(uint32_t code, const int32_t* s0, const int32_t* s1, const int32_t* s2, size_t count,
                    int32_t* d0, int32_t* d1, int32_t* d2) {
  TROVEX_CHECK(code < 42, "colour transform code must be below 42");
  with_rct_type(code % 7, [&](auto type) {
    with_rct_permutation(code / 7, [&](auto permutation) {
      constexpr RctOrder order = rct_order(permutation());
      for (size_t i = 0; i < count; ++i) {
        const auto rgb = inverse_ycocg(s0[i], s1[i], s2[i]);
        rct_forward_typed<type()>(rgb[order.first], rgb[order.second], rgb[order.third], d0[i], d1[i], d2[i]);
      }
    });
  });
}

}  // namespace


namespace {

constexpr size_t kCostBuckets = 18;
constexpr size_t kCostBins = 64;
// The row bands of the channel counts.
constexpr size_t RCT_MIN_BAND_ROWS = 64;
constexpr size_t RCT_MAX_BANDS = 16;

// One output channel of a candidate as a function of R, G, B (0, 1, 2):
// op 0 is a, op 1 is a - b, op 2 is a - ((b + c) >> 1), ops 3 to 5 are the
// YCoCg components of (a, b, c). Candidates share many of their channels;
// each distinct one is priced once.
struct RctChannel {
  uint8_t op = 0;
  uint8_t a = 0, b = 0, c = 0;
  bool operator==(const RctChannel&) const = default;
};

RctChannel rct_output_channel(uint32_t code, size_t k) {
  const RctOrder o = rct_order(code / 7);
  const uint32_t type = code % 7;
  auto u8 = [](uint32_t v) { return static_cast<uint8_t>(v); };
  if (type == 6) return {u8(3 + k), u8(o.first), u8(o.second), u8(o.third)};
  if (k == 0) return {0, u8(o.first), 0, 0};
  if (k == 1) {
    const uint32_t s = type >> 1;
    if (s == 0) return {0, u8(o.second), 0, 0};
    if (s == 1) return {1, u8(o.second), u8(o.first), 0};
    // (first + third) >> 1 does not depend on the order of the two.
    return {2, u8(o.second), u8(std::min(o.first, o.third)), u8(std::max(o.first, o.third))};
  }
  if ((type & 1) != 0) return {1, u8(o.third), u8(o.first), 0};
  return {0, u8(o.third), 0, 0};
}

// Channel `ch` of `count` YCoCg samples, with the transform's own narrowing.
void fill_channel_row(const RctChannel& ch, const int32_t* s0, const int32_t* s1, const int32_t* s2, size_t count,
                      int32_t* out) {
  if (ch.op >= 3 && ch.a == 0 && ch.b == 1 && ch.c == 2) {
    // The input planes themselves (code 6).
    const int32_t* src = ch.op == 3 ? s0 : ch.op == 4 ? s1 : s2;
    std::copy(src, src + count, out);
    return;
  }
  switch (ch.op) {
    case 0:
      for (size_t i = 0; i < count; ++i) out[i] = inverse_ycocg(s0[i], s1[i], s2[i])[ch.a];
      return;
    case 1:
      for (size_t i = 0; i < count; ++i) {
        const auto rgb = inverse_ycocg(s0[i], s1[i], s2[i]);
        out[i] = narrow(int64_t{rgb[ch.a]} - rgb[ch.b]);
      }
      return;
    case 2:
      for (size_t i = 0; i < count; ++i) {
        const auto rgb = inverse_ycocg(s0[i], s1[i], s2[i]);
        out[i] = narrow(int64_t{rgb[ch.a]} - (narrow(int64_t{rgb[ch.b]} + rgb[ch.c]) >> 1));
      }
      return;
    default:
      for (size_t i = 0; i < count; ++i) {
        const auto rgb = inverse_ycocg(s0[i], s1[i], s2[i]);
        std::array<int32_t, 3> ycocg;
        rct_forward_typed<6>(rgb[ch.a], rgb[ch.b], rgb[ch.c], ycocg[0], ycocg[1], ycocg[2]);
        out[i] = ycocg[ch.op - 3];
      }
      return;
  }
}

// What one channel adds to a candidate's cost: the Shannon bits of its
// histogram per context bucket, and its extra bits.
struct RctChannelCost {
  std::array<float, kCostBuckets> bucket_bits{};
  uint64_t extra_bits = 0;
};

// A channel's token histogram per context bucket and its extra bits over a
// band of rows; bands add up to the whole image's counts.
struct RctChannelCounts {
  std::array<uint64_t, kCostBuckets * kCostBins> hist{};
  uint64_t extra_bits = 0;

  void add(const RctChannelCounts& o) {
    for (size_t i = 0; i < hist.size(); ++i) hist[i] += o.hist[i];
    extra_bits += o.extra_bits;
  }
};

// Counts rows y_begin .. y_end - 1 of the channel into `out`.
void count_channel_rows(const Image3& planes, size_t width, size_t y_begin, size_t y_end, size_t row_step,
                        const RctChannel& ch, WorkerScratch& scratch, RctChannelCounts& out) {
  uint64_t extra_bits = 0;
  RctRowBuffers& rows = scratch.part<RctRowBuffers>();
  rows.current.assign(width, 0);
  rows.previous.assign(width, 0);
  const int32_t* p0 = planes.plane(0).i32();
  const int32_t* p1 = planes.plane(1).i32();
  const int32_t* p2 = planes.plane(2).i32();
  // A band that begins on a counted row takes the row before it as context.
  if (y_begin > 0 && y_begin % row_step == 0) {
    const size_t base = (y_begin - 1) * width;
    fill_channel_row(ch, p0 + base, p1 + base, p2 + base, width, rows.previous.data());
  }

  for (size_t o = y_begin; o < y_end; ++o) {
    // Counted rows, with the row before each as its context.
    const bool counted = o % row_step == 0;
    const bool loaded = !counted && (o + 1) % row_step == 0;
    if (!counted && !loaded) continue;
    int32_t* cr = rows.current.data();
    const size_t base = o * width;
    fill_channel_row(ch, p0 + base, p1 + base, p2 + base, width, cr);
    if (counted && width > 0) {
      const int32_t* pr = rows.previous.data();
      uint64_t* h = out.hist.data();
      if (o == 0) {
        h[16 * kCostBins + std::min<uint32_t>(residual_token(cr[0], extra_bits), 63)]++;
        for (size_t x = 1; x < width; ++x) {
          const int64_t r = static_cast<int64_t>(cr[x]) - cr[x - 1];
          h[16 * kCostBins + std::min<uint32_t>(residual_token(r, extra_bits), 63)]++;
        }
      } else {
        const int64_t r0 = static_cast<int64_t>(cr[0]) - pr[0];
        h[16 * kCostBins + std::min<uint32_t>(residual_token(r0, extra_bits), 63)]++;
        for (size_t x = 1; x < width; ++x) {
          const int32_t w = cr[x - 1];
          const int32_t n = pr[x];
          const int32_t nw = pr[x - 1];
          const int64_t r = static_cast<int64_t>(cr[x]) - clamped_gradient(w, n, nw);
          const int64_t spread = static_cast<int64_t>(std::max({w, n, nw})) - std::min({w, n, nw});
          const size_t bucket = RCT_SPREAD_BUCKETS[static_cast<size_t>(std::min<int64_t>(spread, 500))];
          h[bucket * kCostBins + std::min<uint32_t>(residual_token(r, extra_bits), 63)]++;
        }
      }
    }
    std::swap(rows.current, rows.previous);
  }
  out.extra_bits += extra_bits;
}

RctChannelCost cost_of_counts(const RctChannelCounts& counts) {
  RctChannelCost out;
  out.extra_bits = counts.extra_bits;
  for (size_t b = 0; b < kCostBuckets; ++b) {
    const uint64_t* bins = counts.hist.data() + b * kCostBins;
    uint64_t total = 0;
    for (size_t i = 0; i < kCostBins; ++i) total += bins[i];
    out.bucket_bits[b] = histogram_shannon_cost(bins, kCostBins, total);
  }
  return out;
}

// A candidate's cost from its three channels: the extra bits first, then the
// bucket bits channel by channel.
float rct_cost_of_channels(const RctChannelCost& c0, const RctChannelCost& c1, const RctChannelCost& c2) {
  float cost = static_cast<float>(c0.extra_bits + c1.extra_bits + c2.extra_bits);
  for (const RctChannelCost* c : {&c0, &c1, &c2}) {
    for (float bits : c->bucket_bits) cost += bits;
  }
  return cost;
}

void check_rct_cost_input(const Image3& planes, size_t width, size_t height, size_t row_step) {
  TROVEX_CHECK(row_step >= 1, "row step must be positive");
  TROVEX_CHECK(planes.plane(0).size() >= width * height && planes.plane(1).size() >= width * height &&
                   planes.plane(2).size() >= width * height,
               "colour transform planes must cover the image");
}

}  // namespace

std::array<float, 7> rct_candidate_costs(const Image3& planes, size_t width, size_t height, size_t row_step,
                                         ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  check_rct_cost_input(planes, width, height, row_step);
  // The distinct channels of the candidates, and where each candidate's are.
  std::vector<RctChannel> channels;
  std::array<std::array<size_t, 3>, 7> slot{};
  for (size_t i = 0; i < RCT_CANDIDATES.size(); ++i) {
    for (size_t k = 0; k < 3; ++k) {
      const RctChannel ch = rct_output_channel(RCT_CANDIDATES[i], k);
      const auto it = std::find(channels.begin(), channels.end(), ch);
      slot[i][k] = static_cast<size_t>(it - channels.begin());
      if (it == channels.end()) channels.push_back(ch);
    }
  }
  // Each channel is counted in bands of rows (at most RCT_MAX_BANDS of them,
  // at least RCT_MIN_BAND_ROWS rows each), so that the tasks are of a size.
  const size_t band_rows =
      std::max<size_t>(RCT_MIN_BAND_ROWS, (height + RCT_MAX_BANDS - 1) / RCT_MAX_BANDS);
  // Integer counts add up to the same totals in any order: each band's are
  // added to its channel's as soon as they are made.
  const size_t bands = std::max<size_t>((height + band_rows - 1) / band_rows, 1);
  std::vector<RctChannelCounts> counts(channels.size());
  const std::unique_ptr<std::mutex[]> locks(new std::mutex[channels.size()]);
  parallel_for(pool, threads, scratch, channels.size() * bands, threads, [&](size_t t, WorkerScratch& s) {
    const size_t j = t / bands, b = t % bands;
    RctChannelCounts band;
    count_channel_rows(planes, width, b * band_rows, std::min(height, (b + 1) * band_rows), row_step, channels[j], s,
                       band);
    const std::lock_guard<std::mutex> lock(locks[j]);
    counts[j].add(band);
  });
  std::vector<RctChannelCost> costs(channels.size());
  for (size_t j = 0; j < channels.size(); ++j) costs[j] = cost_of_counts(counts[j]);
  std::array<float, 7> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = rct_cost_of_channels(costs[slot[i][0]], costs[slot[i][1]], costs[slot[i][2]]);
  }
  return out;
}

void rct_run_from_ycocg(const Image3& source, size_t offset, size_t count, uint32_t code, int32_t* d0, int32_t* d1,
                        int32_t* d2) {
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(offset <= source.plane(c).size() && count <= source.plane(c).size() - offset,
                 "colour transform band must lie inside the source planes");
  }
  const int32_t* s0 = source.plane(0).i32() + offset;
  const int32_t* s1 = source.plane(1).i32() + offset;
  const int32_t* s2 = source.plane(2).i32() + offset;
  if (code == 6) {
    std::copy(s0, s0 + count, d0);
    std::copy(s1, s1 + count, d1);
    std::copy(s2, s2 + count, d2);
    return;
  }
  rct_from_ycocg(code, s0, s1, s2, count, d0, d1, d2);
}

bool ycocg_fits_narrow(const Image3& planes) {
  for (size_t c = 0; c < 3; ++c) {
    for (const int32_t v : planes.plane(c).i32_span()) {
      if (v < INT16_MIN || v > INT16_MAX) return false;
    }
  }
  return true;
}

NarrowYcocg narrow_ycocg_planes(Image3& planes) {
  NarrowYcocg narrow;
  narrow.xsize = planes.xsize();
  narrow.ysize = planes.ysize();
  for (size_t c = 0; c < 3; ++c) {
    ImagePlane& p = planes.plane(c);
    TROVEX_CHECK(p.xsize() == narrow.xsize && p.ysize() == narrow.ysize, "narrowed planes share one size");
    std::vector<int16_t>& out = narrow.planes[c];
    out.resize(p.size());
    const int32_t* s = p.i32();
    for (size_t i = 0; i < out.size(); ++i) {
      TROVEX_CHECK(s[i] >= INT16_MIN && s[i] <= INT16_MAX, "a narrowed sample fits 16 bits");
      out[i] = static_cast<int16_t>(s[i]);
    }
    p = ImagePlane();
  }
  return narrow;
}

void widen_ycocg_planes(NarrowYcocg&& narrow, Image3& planes) {
  for (size_t c = 0; c < 3; ++c) {
    std::optional<ImagePlane> p = ImagePlane::try_new_unfilled(narrow.xsize, narrow.ysize);
    TROVEX_CHECK(p.has_value(), "widened planes fit the address space");
    std::vector<int16_t>& in = narrow.planes[c];
    std::copy(in.begin(), in.end(), p->i32());
    std::vector<int16_t>().swap(in);
    planes.plane(c) = std::move(*p);
  }
}

void rct_run_from_narrow_ycocg(const NarrowYcocg& source, size_t offset, size_t count, uint32_t code, int32_t* d0,
                               int32_t* d1, int32_t* d2) {
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(offset <= source.planes[c].size() && count <= source.planes[c].size() - offset,
                 "colour transform band must lie inside the source planes");
  }
  std::copy_n(source.planes[0].data() + offset, count, d0);
  std::copy_n(source.planes[1].data() + offset, count, d1);
  std::copy_n(source.planes[2].data() + offset, count, d2);
  // Each sample's three outputs are made from its three inputs alone, so
  // the transform runs in place.
  if (code != 6) rct_from_ycocg(code, d0, d1, d2, count, d0, d1, d2);
}

void apply_rct_candidate_rows(const Image3& source, size_t offset, RowBand& band, uint32_t code) {
  rct_run_from_ycocg(source, offset, band.common_length(), code, band.i32(0).data(), band.i32(1).data(),
                     band.i32(2).data());
}

namespace {

inline int32_t float_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

RctChoice choose_rct(const Image3& planes, size_t width, size_t height, SpeedTier tier,
                     bool near_lossless, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  RctChoice choice;
  if (!speed_profile_flag(tier, SpeedFlag::ColourTransformSearch) && !near_lossless) return choice;
  const bool every_row = speed_profile_flag(tier, SpeedFlag::ColourTransformEveryRow);
  const size_t row_step = every_row ? 1 : speed_profile_flag(tier, SpeedFlag::ColourTransformEveryFourthRow) ? 4 : 16;

  const std::array<float, 7> costs = rct_candidate_costs(planes, width, height, row_step, pool, threads, scratch);
  std::array<std::pair<uint32_t, float>, 7> ranked{};
  for (size_t i = 0; i < costs.size(); ++i) ranked[i] = {RCT_CANDIDATES[i], costs[i]};
  auto before = [](const std::pair<uint32_t, float>& a, const std::pair<uint32_t, float>& b) {
    const int32_t ka = float_order_key(a.second);
    const int32_t kb = float_order_key(b.second);
    return ka != kb ? ka < kb : a.first < b.first;
  };
  for (size_t i = 1; i < ranked.size(); ++i) {
    for (size_t j = i; j > 0 && before(ranked[j], ranked[j - 1]); --j) std::swap(ranked[j], ranked[j - 1]);
  }
  choice.code = ranked[0].first;
  choice.ranking = ranked;
  if (choice.code != 6) {
    choice.planes = image3_parallel_map_rows(planes, width, height, choice.code, pool, threads, scratch,
                                             apply_rct_candidate_rows);
  }
  return choice;
}

}  // namespace trovex
