/*
 * Splits a picture of few flat colours into a base with hard edges, a layer with the foreground
 * colour of each blended edge pixel, and a coverage mask, then codes them losslessly.
 * build_vector_layers returns nullopt at the first test the picture fails.
 * encode_layered_candidate takes its result and codes the base as one frame and, if the mask has a
 * non-zero pixel, the layer as a second frame with the mask as its alpha; metadata or a gain map
 * adds a container. The remaining functions are plain arithmetic on sizes, distances and counts,
 * and keep no state between calls.
 */
#include "vector_layers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <unordered_map>

#include "bit_writer.h"
#include "check.h"
#include "codestream.h"
#include "container.h"
#include "frame/modular.h"
#include "gain_map.h"
#include "image.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "lossless/xyb.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t MIN_PIXELS = 4096;
// Half of the census's 65536 slots, so a probe always meets an empty slot and its loop ends.
constexpr uint32_t MAX_COLOURS = 32768;
constexpr size_t MAX_PALETTE = 254;
// Palette indices stop at 253 because of MAX_PALETTE, so one byte can hold either an index or this
// marker.
constexpr uint8_t NO_INDEX = 255;

// Open-addressing colour counts: 65536 slots, multiplicative hash.
class ColourCensus {
 public:
  ColourCensus() : keys_(65536, EMPTY), counts_(65536, 0) {}
  // False when a new colour would exceed the cap.
  bool add(uint32_t key) {
    // The top 16 bits of the 32-bit product pick the slot; a collision moves on to the next slot,
    // wrapping at 65535.
    uint32_t slot = (key * 0x9E3779B1u) >> 16;
    while (keys_[slot] != EMPTY && keys_[slot] != key) slot = (slot + 1) & 0xFFFF;
    if (keys_[slot] == EMPTY) {
      // Tested only for a colour not yet stored, so known colours are still counted once the table
      // is full.
      if (stored_ == MAX_COLOURS) return false;
      keys_[slot] = key;
      ++stored_;
    }
    ++counts_[slot];
    return true;
  }
  // Cannot clash with a colour, since key_of uses only the low 24 bits.
  static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
  const std::vector<uint32_t>& keys() const { return keys_; }
  const std::vector<uint32_t>& counts() const { return counts_; }

 private:
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> counts_;
  uint32_t stored_ = 0;
};

uint32_t key_of(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
float round_half_away(float v) { return v < 0.0f ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }

}  // namespace

// The >= lets a later entry win a tie: counts 4, 7, 7 give 2, and all zeros give n - 1.
std::optional<uint64_t> index_of_last_max(uint64_t n, std::span<const uint64_t> counts) {
  if (n == 0) return std::nullopt;
  TROVEX_CHECK(counts.size() >= n, "counts hold n entries");
  uint64_t best = 0;
  for (uint64_t i = 1; i < n; ++i) {
    if (counts[i] >= counts[best]) best = i;
  }
  return best;
}

// Finds a palette of common flat colours, then explains each other pixel as a mix of two palette
// colours near it. Nullopt means the picture does not suit layers; broken preconditions go to
// TROVEX_CHECK instead. `levels` is the number of steps that coverage is rounded to.
std::optional<VectorLayers> build_vector_layers(std::span<const uint8_t> pixels, uint64_t width, uint64_t height,
                                                uint32_t levels) {
  TROVEX_CHECK(levels >= 1 && levels <= 255, "coverage levels are 1..255");
  const uint64_t n = width * height;
  if (n < MIN_PIXELS) return std::nullopt;
  TROVEX_CHECK(pixels.size() >= 3 * n, "the picture holds width x height pixels");
  auto px = [&](uint64_t x, uint64_t y) { return &pixels[3 * (y * width + x)]; };
  auto same = [](const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
  // Flat means that at least two of the four direct neighbours have exactly the same colour. The
  // neighbours are read without a bounds test, so callers must pass interior pixels only.
  auto flat = [&](uint64_t x, uint64_t y) {
    const uint8_t* c = px(x, y);
    return same(c, px(x - 1, y)) + same(c, px(x + 1, y)) + same(c, px(x, y - 1)) + same(c, px(x, y + 1)) >= 2;
  };

  // 2. One pixel in 64: a photograph is rejected before any table is built.
  if (width >= 3 && height >= 3) {
    uint64_t samples = 0, flats = 0;
    // The size test above matters here: with a height of 1, the unsigned height - 2 would wrap
    // round to a huge limit.
    for (uint64_t y = 1; y <= height - 2; y += 8) {
      for (uint64_t x = 1; x <= width - 2; x += 8) {
        ++samples;
        flats += flat(x, y) ? 1 : 0;
      }
    }
    if (static_cast<double>(flats) < 0.5 * static_cast<double>(samples)) return std::nullopt;
  }
  // 3. Colours of the flat interior pixels.
  ColourCensus census;
  // A picture with a side under 3 has no interior, so the census stays empty and the test for
  // candidates below returns nullopt.
  for (uint64_t y = 1; y + 1 < height; ++y) {
    for (uint64_t x = 1; x + 1 < width; ++x) {
      if (flat(x, y) && !census.add(key_of(px(x, y)))) return std::nullopt;
    }
  }
  // 4. The palette: the most frequent of the common colours.
  const uint64_t least = std::max<uint64_t>(32, n / 10000);
  std::vector<std::pair<uint32_t, uint32_t>> candidates;  // (key, count)
  for (size_t s = 0; s < census.keys().size(); ++s) {
    if (census.keys()[s] != ColourCensus::EMPTY && census.counts()[s] >= least) {
      candidates.emplace_back(census.keys()[s], census.counts()[s]);
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Equal counts are ordered by key, so the palette, and which colours the cut to MAX_PALETTE
  // drops, do not depend on hash slots.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (candidates.size() > MAX_PALETTE) candidates.resize(MAX_PALETTE);
  const size_t palette_size = candidates.size();
  std::vector<std::array<float, 3>> palette(palette_size);
  std::vector<std::array<uint8_t, 3>> palette_bytes(palette_size);
  std::unordered_map<uint32_t, uint8_t> index_of;
  for (size_t i = 0; i < palette_size; ++i) {
    const uint32_t k = candidates[i].first;
    palette_bytes[i] = {uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
    for (int ch = 0; ch < 3; ++ch) palette[i][ch] = palette_bytes[i][ch];
    index_of.emplace(k, static_cast<uint8_t>(i));
  }
  // 5. Index plane.
  std::vector<uint8_t> index(n, NO_INDEX);
  // Counts every pixel of a palette colour, borders and non-flat pixels included, unlike the
  // census. These totals later decide which colour of a mixed pair is the foreground.
  std::vector<uint64_t> counts(palette_size, 0);
  uint64_t in_palette = 0;
  for (uint64_t p = 0; p < n; ++p) {
    const auto it = index_of.find(key_of(&pixels[3 * p]));
    if (it == index_of.end()) continue;
    index[p] = it->second;
    ++counts[it->second];
    ++in_palette;
  }
  if (static_cast<float>(in_palette) < 0.85f * static_cast<float>(n)) return std::nullopt;
  // The palette has at least one colour here, so the result always holds a value.
  const uint8_t bg = static_cast<uint8_t>(*index_of_last_max(palette_size, counts));

  // 7-8. Edge pixels: the pair of neighbouring flat colours that mixes into
  // the pixel.
  VectorLayers out;
  // Starts as a copy of the picture. Only pixels explained as a mix are overwritten below, so an
  // unexplained pixel keeps its own colour in the base, with mask 0.
  out.base.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(3 * n));
  out.mask.assign(n, 0);
  std::vector<uint8_t> layer_index(n, NO_INDEX);
  std::vector<uint64_t> edge_counts(palette_size, 0);
  uint64_t edges = 0, unexplained = 0;
  for (uint64_t p = 0; p < n; ++p) {
    if (index[p] != NO_INDEX) continue;
    const uint64_t x = p % width, y = p / width;
    uint8_t found[9];
    size_t nf = 0;
    // Collects the distinct palette colours around the pixel. Coordinates are signed so that a
    // step left of column 0 or above row 0 shows as negative and is skipped.
    auto look = [&](int64_t dx, int64_t dy) {
      const int64_t xx = int64_t(x) + dx, yy = int64_t(y) + dy;
      if (xx < 0 || yy < 0 || xx >= int64_t(width) || yy >= int64_t(height)) return;
      const uint8_t i = index[uint64_t(yy) * width + uint64_t(xx)];
      if (i == NO_INDEX || std::find(found, found + nf, i) != found + nf) return;
      found[nf++] = i;
    };
    look(-1, -1), look(0, -1), look(1, -1), look(-1, 0), look(1, 0), look(-1, 1), look(0, 1), look(1, 1);
    // A single neighbouring colour makes no pair, so the background stands in as the second. If
    // that one colour is the background itself, the pixel stays unexplained.
    if (nf == 1 && found[0] != bg) found[nf++] = bg;
    const float o[3] = {float(pixels[3 * p]), float(pixels[3 * p + 1]), float(pixels[3 * p + 2])};
    int best_a = -1, best_b = -1;
    float best_r = 0.0f, best_t = 0.0f;
    for (size_t i = 0; i < nf; ++i) {
      for (size_t j = i + 1; j < nf; ++j) {
        const std::array<float, 3>& a = palette[found[i]];
        const std::array<float, 3>& b = palette[found[j]];
        float d[3], norm = 0.0f, dot = 0.0f;
        for (int ch = 0; ch < 3; ++ch) {
          d[ch] = b[ch] - a[ch];
          norm += d[ch] * d[ch];
          dot += (o[ch] - a[ch]) * d[ch];
        }
        // Skips pairs less than 10 apart in RGB distance, which also keeps the division below away
        // from zero.
        if (norm < 100.0f) continue;
        // Projects the pixel onto the line from a to b; t is the share of b. Between grey 0 and
        // grey 255, a pixel of grey 51 gives t = 0.2 and a residual r of about 0.
        const float t = std::clamp(dot / norm, 0.0f, 1.0f);
        float r = 0.0f;
        for (int ch = 0; ch < 3; ++ch) {
          const float e = o[ch] - a[ch] - t * d[ch];
          r += e * e;
        }
        // The strict comparison keeps the earlier pair on a tie, so the result follows the fixed
        // order of the look calls.
        if (best_a < 0 || r < best_r) {
          best_a = found[i];
          best_b = found[j];
          best_r = r;
          best_t = t;
        }
      }
    }
    // A squared residual over 36 means the pixel lies more than 6 from the best mix in RGB
    // distance.
    if (best_a < 0 || best_r > 36.0f) {
      ++unexplained;
      continue;
    }
    uint8_t f, g;
    float alpha;
    // The colour that is rarer in the whole picture becomes the foreground f, and alpha is its
    // share. Since t measures b, it is flipped when a is the rarer one; equal counts make b the
    // foreground.
    if (counts[best_a] < counts[best_b]) {
      f = static_cast<uint8_t>(best_a);
      g = static_cast<uint8_t>(best_b);
      alpha = 1.0f - best_t;
    } else {
      f = static_cast<uint8_t>(best_b);
      g = static_cast<uint8_t>(best_a);
      alpha = best_t;
    }
    const uint32_t q = static_cast<uint32_t>(round_half_away(alpha * static_cast<float>(levels)));
    // The base takes one solid colour: f only at full coverage, else g, over which the layer is
    // then blended.
    const std::array<uint8_t, 3>& flat_colour = palette_bytes[q == levels ? f : g];
    for (int ch = 0; ch < 3; ++ch) out.base[3 * p + ch] = flat_colour[ch];
    // Only partial coverage reaches the mask. With 15 levels, alpha 0.2 gives q = 3 and a mask of
    // (3 * 255 + 7) / 15 = 51. Since q is at least 1 and levels at most 255, the stored value is
    // never 0, so a non-zero mask marks exactly the edge pixels.
    if (q > 0 && q < levels) {
      out.mask[p] = static_cast<uint8_t>((q * 255 + levels / 2) / levels);
      layer_index[p] = f;
      ++edge_counts[f];
      ++edges;
    }
  }
  const float area = static_cast<float>(n);
  // For 1000000 pixels the limits are 80000 blended edges and 5000 unexplained pixels.
  if (static_cast<float>(edges) > 0.08f * area || static_cast<float>(unexplained) > 0.005f * area) {
    return std::nullopt;
  }
  // Fills the layer wherever the mask is 0, using the commonest edge colour so that the layer has
  // few colour changes. Without edges all counts are 0 and the last palette colour is taken.
  const uint8_t fallback = static_cast<uint8_t>(*index_of_last_max(palette_size, edge_counts));
  out.layer.resize(3 * n);
  for (uint64_t p = 0; p < n; ++p) {
    const std::array<uint8_t, 3>& c = palette_bytes[layer_index[p] == NO_INDEX ? fallback : layer_index[p]];
    for (int ch = 0; ch < 3; ++ch) out.layer[3 * p + ch] = c[ch];
  }
  return out;
}

// Adds up a logarithmic cost of the largest channel difference between each pixel and its right
// and lower neighbours, then scales the sum by distance. A picture of one colour gives 0.
double estimate_lossy_size_rgb8(std::span<const uint8_t> pixels, uint64_t width, uint64_t height, float distance) {
  TROVEX_CHECK(pixels.size() >= 3 * width * height, "the picture holds width x height pixels");
  // The floor keeps a distance of 0 from dividing by zero in the table and in the power below.
  const float dd = std::max(distance, 0.1f);
  std::array<float, 256> t;
  // At distance 1, a difference of 12 costs log2(1 + 12 / 4) = 2.
  for (int i = 0; i < 256; ++i) t[i] = std::log2(1.0f + static_cast<float>(i) / (4.0f * dd));
  auto diff = [&](uint64_t a, uint64_t b) {
    int m = 0;
    for (int ch = 0; ch < 3; ++ch) m = std::max(m, std::abs(int(pixels[3 * a + ch]) - int(pixels[3 * b + ch])));
    return static_cast<double>(t[m]);
  };
  double sum = 0.0;
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x + 1 < width; ++x) sum += diff(y * width + x, y * width + x + 1);
    if (y > 0) {
      for (uint64_t x = 0; x < width; ++x) sum += diff((y - 1) * width + x, y * width + x);
    }
  }
  return sum * 1.16 * 0.125 * static_cast<double>(std::pow(dd, -0.41f));
}

// Distance 1 gives 15 and distance 2 gives 8; distance 0 is clamped to 255. The result stays
// within the 1..255 that build_vector_layers accepts as levels.
uint32_t vector_trial_colours(float distance) {
  const float n = 15.0f / std::max(distance, 0.01f);
  return static_cast<uint32_t>(std::clamp(std::floor(n + 0.5f), 1.0f, 255.0f));
}

uint32_t vector_trial_retry_colours(uint32_t n, double bound, uint64_t base_bytes, uint64_t layer_bytes,
                                    float distance) {
  const double t = ((std::log2(static_cast<double>(std::max<uint32_t>(n, 1))) + 1.0) / 5.0) *
                   ((bound - static_cast<double>(base_bytes)) / static_cast<double>(std::max<uint64_t>(layer_bytes, 1)));
  // A base that already exceeds the bound makes t negative; it is held at 0, and the clamp below
  // then raises the count to 1.
  const double raw = std::floor(std::exp2(5.0 * std::max(t, 0.0) - 1.0));
  const uint32_t n2 = static_cast<uint32_t>(std::clamp(raw, 1.0, static_cast<double>(n)));
  const uint32_t n_min = vector_trial_colours(2.0f * distance);
  // The new count must be lower than n, yet no lower than what twice the distance would get; here
  // 4 is just allowed.
  return (n_min <= n2 && n2 < n) ? n2 : 0;
}

namespace {

// Whether the base and layer frames of a layered candidate are coded side by
// side: with two threads or more, on the candidate's own pool (a caller
// waiting on a share helps only that share, so on a lent pool the thread
// that finished its frame would sit idle), on a picture small enough that
// the buffers of two frames at once stay modest.
constexpr uint64_t SIDE_BY_SIDE_MAX_PIXELS = uint64_t{1} << 22;
bool layer_frames_side_by_side(uint64_t threads, uint64_t pixels, bool lent_pool) {
  return threads >= 2 && !lent_pool && pixels <= SIDE_BY_SIDE_MAX_PIXELS;
}

}  // namespace

SpeedTier layered_frame_tier(SpeedTier options_tier) {
  return options_tier >= SpeedTier::ExtraSlow ? SpeedTier::Slow : SpeedTier::Medium;
}

// Codes the layers into one codestream and reports the bytes of each frame, without headers or
// container. Errors from the planes, the gain map or the container come back as EncodeError, while
// an exception from coding a frame propagates.
std::variant<LayeredEncoding, EncodeError> encode_layered_candidate(const VectorLayers& layers, uint64_t width,
                                                                    uint64_t height, const EncoderOptions& options) {
  const uint64_t n = width * height;
  TROVEX_CHECK(layers.base.size() == 3 * n && layers.layer.size() == 3 * n && layers.mask.size() == n,
               "layers hold width x height pixels");
  auto planes_of = [&](const std::vector<uint8_t>& rgb) -> Fallible<Image3> {
    std::vector<int32_t> r(n), g(n), b(n);
    for (uint64_t i = 0; i < n; ++i) {
      r[i] = rgb[3 * i];
      g[i] = rgb[3 * i + 1];
      b[i] = rgb[3 * i + 2];
    }
    return ycocg_planes(r, g, b, width, height);
  };
  Fallible<Image3> base_planes = planes_of(layers.base);
  if (!base_planes) return base_planes.error();
  Fallible<Image3> layer_planes = planes_of(layers.layer);
  if (!layer_planes) return layer_planes.error();
  // The base is fully opaque; the layer frame carries the mask in the same alpha channel, which
  // the image header declares once for both.
  const AlphaPlane opaque = AlphaPlane::from_u8(std::vector<uint8_t>(n, 255));
  const AlphaPlane mask = AlphaPlane::from_u8(layers.mask);
  // With an all-zero mask the layer would show nowhere, so the base is coded alone as a plain
  // frame.
  const bool two_frames = std::any_of(layers.mask.begin(), layers.mask.end(), [](uint8_t v) { return v != 0; });

  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = BitWriter::codestream();
  write_size_header(width, height, w);
  CodestreamSettings settings = codestream_settings_default(options.distance);
  settings.color_encoding = options.color_encoding;
  settings.icc_profile = options.icc_profile;
  settings.intensity_target = options.intensity_target;
  settings.min_nits = options.min_nits;
  settings.linear_below = options.linear_below;
  settings.relative_to_max_display = options.relative_to_max_display;
  settings.orientation = options.orientation;
  settings.lossless = true;
  settings.bit_depth_index = 0;
  write_lossless_image_header(settings, &opaque, std::nullopt, w);

  const SpeedTier tier = layered_frame_tier(options.speed_tier);
  // Every non-zero decoding speed is reduced to 1.
  const DecodingSpeed speed = static_cast<uint8_t>(options.decoding_speed) != 0 ? static_cast<DecodingSpeed>(1)
                                                                               : static_cast<DecodingSpeed>(0);
  const uint64_t threads = std::max<uint64_t>(options.num_threads, 1);
  // A lent pool is used through a share, so leaving this function does not stop its workers; a
  // pool made here joins its own.
  ThreadPool pool = options.worker_pool != nullptr ? thread_pool_share(*options.worker_pool, threads)
                                                   : thread_pool_new(threads);
  // Taken after the headers so that the frame sizes leave them out.
  const uint64_t start = w.total;
  const auto base_frame = [&](ThreadPool& on, WorkerScratch& s) {
    encode_modular_frame(base_planes.value(), &opaque, 8, false, 3, tier, speed, 1, false, on, s,
                         two_frames ? ModularFrameKind::base() : ModularFrameKind::plain(), true, true, w);
  };
  // The target writer is a parameter because the layer goes straight into w when coded after the
  // base, but into a separate writer when both are coded at once.
  const auto layer_frame = [&](ThreadPool& on, WorkerScratch& s, BitWriter& to) {
    encode_modular_frame(layer_planes.value(), &mask, 8, false, 3, tier, speed, 1, false, on, s,
                         ModularFrameKind::overlay(), true, true, to);
  };
  LayeredEncoding out;
  if (two_frames && layer_frames_side_by_side(threads, n, options.worker_pool != nullptr)) {
    // The two frames do not depend on each other: each is coded on its own
    // share of the pool with its own scratch, the layer's into a writer of
    // its own that follows the base's (which ends on a byte).
    BitWriter layer_bits;
    std::unique_ptr<WorkerScratch> layer_scratch = make_worker_scratch();
    std::array<std::exception_ptr, 2> failures;
    // Separate shares keep a thread that waits inside one frame from picking up jobs of the other.
    ThreadPool base_share = thread_pool_share(pool, threads);
    ThreadPool layer_share = thread_pool_share(pool, threads);
    // The scratch handed to the task is ignored: each index uses the one reserved for its frame,
    // whichever thread runs it.
    parallel_for(pool, threads, *scratch, 2, 2, [&](size_t i, WorkerScratch&) {
      try {
        if (i == 0) {
          base_frame(base_share, *scratch);
        } else {
          layer_frame(layer_share, *layer_scratch, layer_bits);
        }
      } catch (...) {
        // Stored by index rather than left to the pool, so that if both frames fail, the base's
        // failure is the one raised.
        failures[i] = std::current_exception();
      }
    });
    for (const std::exception_ptr& f : failures) {
      if (f) std::rethrow_exception(f);
    }
    TROVEX_CHECK(w.total % 8 == 0, "a frame ends on a byte");
    out.base_frame_bytes = (w.total - start) / 8;
    bit_writer_append(w, layer_bits);
    out.layer_frame_bytes = layer_bits.total / 8;
  } else {
    base_frame(pool, *scratch);
    out.base_frame_bytes = (w.total - start) / 8;
    if (two_frames) {
      layer_frame(pool, *scratch, w);
      out.layer_frame_bytes = (w.total - start) / 8 - out.base_frame_bytes;
    }
  }
  std::vector<uint8_t> codestream = w.take_bytes();

  GainMapResult gain = prepare_gain_map(options);
  if (auto* e = std::get_if<EncodeError>(&gain)) return *e;
  // Null when preparing the gain map gave neither an error nor a bundle.
  const GainMapBundle* bundle = std::get_if<GainMapBundle>(&gain);
  // Keeps an unset field apart from one that is set but empty, and only borrows the bytes, so
  // `options` must outlive the spans.
  auto span_of = [](const std::optional<std::vector<uint8_t>>& v) -> std::optional<std::span<const uint8_t>> {
    if (!v) return std::nullopt;
    return std::span<const uint8_t>(*v);
  };
  // The bare codestream is returned only if there is nothing to wrap; Exif or XMP data that is set
  // but empty still leads to a container.
  if (bundle == nullptr && !options.exif && !options.xmp) {
    out.bytes = std::move(codestream);
    return out;
  }
  EncodeResult wrapped =
      write_container(std::move(codestream), bundle != nullptr && bundle->needs_level_10 ? 10 : 5,
                      span_of(options.exif), span_of(options.xmp), options.metadata_compressor.get(),
                      bundle != nullptr ? std::optional<std::span<const uint8_t>>(bundle->bytes) : std::nullopt);
  if (!wrapped) return wrapped.error();
  out.bytes = wrapped.take_bytes();
  return out;
}

}  // namespace trovex
