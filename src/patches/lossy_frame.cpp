#include "patches/lossy_frame.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <string>

#include "check.h"
#include "lattice_patches.h"
#include "lossless/ma_learning.h"
#include "lossless/xyb.h"
#include "lossy_settings.h"
#include "patches/lossy_glyphs.h"
#include "patches/palette_reference.h"
#include "patches/tiles.h"
#include "ssimulacra2.h"
#include "thread_pool.h"
#include "xyb.h"

namespace trovex {

XybPlanes xyb_of_modular_channels(std::span<const int32_t> ch0, std::span<const int32_t> ch1,
                                  std::span<const int32_t> ch2, uint64_t width, uint64_t height, float y_scale,
                                  float x_scale, float b_scale) {
  const uint64_t n = width * height;
  TROVEX_CHECK(ch0.size() >= n && ch1.size() >= n && ch2.size() >= n, "every channel holds width x height samples");
  XybPlanes out;
  out.width = width;
  out.height = height;
  for (auto& p : out.planes) p.resize(n);
  const float iy = 1.0f / y_scale, ix = 1.0f / x_scale, ib = 1.0f / b_scale;
  for (uint64_t i = 0; i < n; ++i) {
    out.planes[0][i] = static_cast<float>(ch1[i]) * ix;
    out.planes[1][i] = static_cast<float>(ch0[i]) * iy;
    out.planes[2][i] = static_cast<float>(int64_t{ch0[i]} + ch2[i]) * ib;
  }
  return out;
}

void check_frame_patches(const FramePatches& patches, uint64_t width, uint64_t height) {
  TROVEX_CHECK(!patches.coded.has_value() || (patches.coded->width == width && patches.coded->height == height),
               "the coded planes have the frame's size");
  for (const PatchEntry& e : patches.entries) {
    TROVEX_CHECK(e.slot <= 3, "a patch draws from slot 0..3");
    const XybPlanes& ref = patches.references[e.slot];
    TROVEX_CHECK(ref.width > 0, "a patch draws from slot " + std::to_string(e.slot) + ", which holds no picture");
    TROVEX_CHECK(e.width >= 1 && e.height >= 1 && !e.positions.empty(), "a patch has pixels and a position");
    TROVEX_CHECK(e.ref_x + e.width <= ref.width && e.ref_y + e.height <= ref.height,
                 "a patch lies inside its reference");
    TROVEX_CHECK(e.blend <= 1, "a patch replaces, adds or multiplies");
    for (const PatchPosition& p : e.positions) {
      TROVEX_CHECK(p.x + e.width <= width && p.y + e.height <= height, "every occurrence lies inside the frame");
    }
  }
}

void blend_patches(const FramePatches& patches, XybPlanes& image) {
  check_frame_patches(patches, image.width, image.height);
  for (const PatchEntry& e : patches.entries) {
    const XybPlanes& ref = patches.references[e.slot];
    for (const PatchPosition& p : e.positions) {
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t y = 0; y < e.height; ++y) {
          const float* src = &ref.planes[c][(e.ref_y + y) * ref.width + e.ref_x];
          float* dst = &image.planes[c][(p.y + y) * image.width + p.x];
          if (e.multiply != 0) {
            for (uint64_t x = 0; x < e.width; ++x) dst[x] *= src[x];
          } else if (e.blend == 0) {
            std::copy_n(src, e.width, dst);
          } else {
            for (uint64_t x = 0; x < e.width; ++x) dst[x] += src[x];
          }
        }
      }
    }
  }
}

namespace {

// The patches taken out of `out` (the frame's samples): every add patch
// subtracted in the reverse of the decoder's order, then 0 wherever a
// replace patch lies.
void subtract_patches(XybPlanes& out, const FramePatches& patches) {
  check_frame_patches(patches, out.width, out.height);
  for (const PatchEntry& e : patches.entries) {
    TROVEX_CHECK(e.multiply == 0, "a multiply patch cannot be taken out of a frame");
  }
  std::vector<uint8_t> replaced;
  for (auto e = patches.entries.rbegin(); e != patches.entries.rend(); ++e) {
    const XybPlanes& ref = patches.references[e->slot];
    for (auto p = e->positions.rbegin(); p != e->positions.rend(); ++p) {
      if (e->blend == 0 && replaced.empty()) replaced.assign(out.width * out.height, 0);
      for (uint64_t y = 0; y < e->height; ++y) {
        if (e->blend == 0) {
          std::fill_n(&replaced[(p->y + y) * out.width + p->x], e->width, uint8_t{1});
          continue;
        }
        for (size_t c = 0; c < 3; ++c) {
          const float* src = &ref.planes[c][(e->ref_y + y) * ref.width + e->ref_x];
          float* dst = &out.planes[c][(p->y + y) * out.width + p->x];
          for (uint64_t x = 0; x < e->width; ++x) dst[x] -= src[x];
        }
      }
    }
  }
  for (uint64_t i = 0; i < replaced.size(); ++i) {
    if (replaced[i] != 0) {
      for (auto& plane : out.planes) plane[i] = 0.0f;
    }
  }
}

}  // namespace

XybPlanes patch_residual(const XybPlanes& image, const FramePatches& patches) {
  check_frame_patches(patches, image.width, image.height);
  XybPlanes out = image;
  subtract_patches(out, patches);
  return out;
}

CoveredSamples take_patches_out(XybPlanes& image, const FramePatches& patches) {
  check_frame_patches(patches, image.width, image.height);
  const uint64_t w = image.width;
  CoveredSamples kept;
  kept.covered.assign((w * image.height + 63) / 64, 0);
  for (const PatchEntry& e : patches.entries) {
    for (const PatchPosition& p : e.positions) {
      for (uint64_t y = 0; y < e.height; ++y) {
        const uint64_t row = (p.y + y) * w + p.x;
        for (uint64_t i = row; i < row + e.width; ++i) kept.covered[i / 64] |= uint64_t{1} << (i % 64);
      }
    }
  }
  uint64_t count = 0;
  for (uint64_t word : kept.covered) count += static_cast<uint64_t>(std::popcount(word));
  for (size_t c = 0; c < 3; ++c) {
    std::vector<float>& samples = kept.samples[c];
    samples.reserve(count);
    const float* plane = image.planes[c].data();
    for (uint64_t k = 0; k < kept.covered.size(); ++k) {
      for (uint64_t bits = kept.covered[k]; bits != 0; bits &= bits - 1) {
        samples.push_back(plane[k * 64 + static_cast<uint64_t>(std::countr_zero(bits))]);
      }
    }
  }
  subtract_patches(image, patches);
  return kept;
}

void put_back_covered(XybPlanes& image, CoveredSamples& kept, size_t c) {
  TROVEX_CHECK(kept.covered.size() == (image.width * image.height + 63) / 64, "the samples kept are the image's");
  std::vector<float>& samples = kept.samples[c];
  if (samples.empty()) return;
  float* plane = image.planes[c].data();
  uint64_t next = 0;
  for (uint64_t k = 0; k < kept.covered.size(); ++k) {
    for (uint64_t bits = kept.covered[k]; bits != 0; bits &= bits - 1) {
      plane[k * 64 + static_cast<uint64_t>(std::countr_zero(bits))] = samples[next++];
    }
  }
  TROVEX_CHECK(next == samples.size(), "every sample kept goes back");
  std::vector<float>().swap(samples);
}

namespace {

// Largest picture whose glyph reference is coded beside the tile search
// under the glyphs: both hold their working planes meanwhile.
constexpr uint64_t kSideBySideGlyphPixels = uint64_t{1} << 20;

// The glyphs of a frame before their reference frame is coded: the sources
// with every part but the reference frame's bits, the integer reference to
// code and what it is coded with.
struct FoundGlyphs {
  LossyPatchSources sources;
  Image3 reference;
  std::unique_ptr<LossySettings> settings;
  std::optional<AlphaPlane> alpha_kind;
};

std::optional<FoundGlyphs> find_glyph_sources(const XybPlanes& image, float distance, SpeedTier tier, bool has_alpha,
                                              const LossySettings& lossy, WorkerScratch& scratch, ThreadPool* pool) {
  if (image.width < 32 || image.height < 32) return std::nullopt;
  // The search only reads the planes; the frame codes its own residual, so
  // the search makes none.
  const Image3 planes = borrowed_image_of(image);
  std::optional<LossyGlyphs> glyphs = find_lossy_glyphs(planes, distance, pool, &scratch, false);
  if (!glyphs.has_value()) return std::nullopt;
  FoundGlyphs out;
  // The reference frame is coded through the frame's view of the encode's
  // settings, on the encode's pool when one is given (the view has no
  // workers).
  out.settings = frame_settings_view(lossy, tier, distance);
  if (has_alpha) out.alpha_kind = AlphaPlane::from_u8(std::vector<uint8_t>(1, 0));
  out.sources.frames.push_back({LOSSY_GLYPH_SLOT, "lossy glyphs"});
  out.sources.patches.entries = std::move(glyphs->entries);
  const Image3& ref = glyphs->reference;
  out.sources.patches.references[LOSSY_GLYPH_SLOT] =
      xyb_of_modular_channels(ref.plane(0).i32_span(), ref.plane(1).i32_span(), ref.plane(2).i32_span(),
                              ref.xsize(), ref.ysize(), 512.0f, 4096.0f, 256.0f);
  out.reference = std::move(glyphs->reference);
  return out;
}

// Codes the reference frame of `found` into `out`; false on an allocation
// failure.
bool code_found_glyphs(FoundGlyphs& found, SpeedTier tier, WorkerScratch& scratch, BitWriter& out, ThreadPool* pool) {
  return code_glyph_reference(*found.settings, tier, scratch, found.reference,
                              found.alpha_kind ? &*found.alpha_kind : nullptr, out, pool);
}

}  // namespace

std::optional<LossyPatchSources> lossy_glyph_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                     bool has_alpha, WorkerScratch& scratch,
                                                     const LossySettings& lossy, ThreadPool* pool) {
  std::optional<FoundGlyphs> found = find_glyph_sources(image, distance, tier, has_alpha, lossy, scratch, pool);
  if (!found.has_value()) return std::nullopt;
  if (!code_found_glyphs(*found, tier, scratch, found->sources.reference_frames, pool)) return std::nullopt;
  return std::move(found->sources);
}

GlyphCandidates lossy_glyph_candidates(const XybPlanes& image, float distance, SpeedTier tier, bool has_alpha,
                                       WorkerScratch& scratch, const LossySettings& lossy, bool cv_judge_primary,
                                       ThreadPool* pool) {
  GlyphCandidates out;
  std::optional<FoundGlyphs> found = find_glyph_sources(image, distance, tier, has_alpha, lossy, scratch, pool);
  if (!found.has_value()) return out;
  LossyPatchSources& glyphs = found->sources;
  if (pool == nullptr || pool->thread_count() < 2 || image.width * image.height > kSideBySideGlyphPixels) {
    if (!code_found_glyphs(*found, tier, scratch, glyphs.reference_frames, pool)) return out;
    out.glyphs_over_tiles =
        glyphs_over_tiles(image, glyphs, distance, tier, has_alpha, scratch, lossy, cv_judge_primary, pool);
    out.glyphs = std::move(glyphs);
    return out;
  }
  // The tiles under the glyphs read only the glyphs' patches, not their
  // reference frame's bits: the reference is coded beside the tile search,
  // and its bits go ahead of the tile frame's once both are done. A failure
  // is raised as the two steps one after another would raise it: the tile
  // search does not count when the reference cannot be coded.
  BitWriter reference_bits;
  bool coded = false;
  std::optional<LossyPatchSources> over_tiles;
  std::array<std::exception_ptr, 2> raised;
  parallel_for(*pool, pool->thread_count(), scratch, 2, 2, [&](size_t i, WorkerScratch& s) {
    try {
      if (i == 0) {
        coded = code_found_glyphs(*found, tier, s, reference_bits, pool);
      } else {
        over_tiles = glyphs_over_tiles(image, glyphs, distance, tier, has_alpha, s, lossy, cv_judge_primary, pool);
      }
    } catch (...) {
      raised[i] = std::current_exception();
    }
  });
  if (raised[0]) std::rethrow_exception(raised[0]);
  if (!coded) return out;
  if (raised[1]) std::rethrow_exception(raised[1]);
  if (over_tiles.has_value()) {
    BitWriter joined;
    bit_writer_append(joined, reference_bits);
    bit_writer_append(joined, over_tiles->reference_frames);
    over_tiles->reference_frames = std::move(joined);
  }
  glyphs.reference_frames = std::move(reference_bits);
  out.glyphs = std::move(glyphs);
  out.glyphs_over_tiles = std::move(over_tiles);
  return out;
}

std::optional<LossyPatchSources> lossy_tile_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                    bool has_alpha, bool palette_allowed, WorkerScratch& scratch,
                                                    const LossySettings& lossy, bool cv_judge_primary,
                                                    ThreadPool* pool) {
  if (image.width < 8 || image.height < 8) return std::nullopt;
  const Image3 planes = borrowed_image_of(image);
  const float s =
      speed_profile_flag(tier, SpeedFlag::ApproximatePatchTiles) ? std::clamp(distance, 0.5f, 2.0f) : 0.0f;
  ThreadPool serial;
  ThreadPool& on = pool != nullptr ? *pool : serial;
  std::optional<TilePatches> tiles = build_tile_patches(planes, on, on.thread_count(), scratch, s, LOSSY_TILE_SLOT);
  if (!tiles.has_value()) return std::nullopt;
  const Image3& ref = tiles->reference;
  const XybPlanes ref_planes = planes_of(ref);

  // The lossy reference at 0.45 d, with its reconstruction as the decoder's
  // picture of slot 3.
  LossyPatchSources out;
  const float ref_distance = 0.45f * distance;
  const std::vector<int32_t> zero_alpha(has_alpha ? ref.xsize() * ref.ysize() : 0, 0);
  VardctFramePlan plan;
  plan.reference_slot = LOSSY_TILE_SLOT;
  plan.cv_judge_primary = cv_judge_primary;
  plan.lossy = &lossy;
  XybPlanes lossy_picture;
  if (encode_vardct_frame(ref_planes, has_alpha ? &zero_alpha : nullptr, ref_distance, scratch, out.reference_frames,
                          &lossy_picture, &plan, {}, tier, nullptr, true, false, nullptr, pool)) {
    return std::nullopt;
  }
  out.patches.entries = std::move(tiles->entries);
  if (palette_allowed && ref.xsize() <= 256 && ref.ysize() <= 256) {
    BitWriter exact = encode_palette_reference_frame(ref, has_alpha, tier, scratch);
    if (exact.total < out.reference_frames.total) {
      auto ints = xyb_planes_to_int(ref, 8);
      TROVEX_CHECK(std::holds_alternative<XybIntPlanes>(ints), "a palette reference fits in memory");
      const XybIntPlanes& q = std::get<XybIntPlanes>(ints);
      out.reference_frames = std::move(exact);
      out.patches.references[LOSSY_GLYPH_SLOT] =
          xyb_of_modular_channels(q[0], q[1], q[2], ref.xsize(), ref.ysize(), 4096.0f, 32768.0f, 2048.0f);
      for (PatchEntry& e : out.patches.entries) e.slot = LOSSY_GLYPH_SLOT;
      out.frames.push_back({LOSSY_GLYPH_SLOT, "palette tiles"});
      return out;
    }
  }
  out.patches.references[LOSSY_TILE_SLOT] = std::move(lossy_picture);
  out.frames.push_back({LOSSY_TILE_SLOT, "lossy tiles"});
  return out;
}

std::optional<LossyPatchSources> glyphs_over_tiles(const XybPlanes& image, const LossyPatchSources& glyphs,
                                                   float distance, SpeedTier tier, bool has_alpha,
                                                   WorkerScratch& scratch, const LossySettings& lossy,
                                                   bool cv_judge_primary, ThreadPool* pool) {
  const XybPlanes rest = patch_residual(image, glyphs.patches);
  std::optional<LossyPatchSources> tiles =
      lossy_tile_sources(rest, distance, tier, has_alpha, false, scratch, lossy, cv_judge_primary, pool);
  if (!tiles.has_value()) return std::nullopt;
  LossyPatchSources out;
  bit_writer_append(out.reference_frames, glyphs.reference_frames);
  bit_writer_append(out.reference_frames, tiles->reference_frames);
  out.patches.entries = std::move(tiles->patches.entries);
  out.patches.entries.insert(out.patches.entries.end(), glyphs.patches.entries.begin(), glyphs.patches.entries.end());
  out.patches.references[LOSSY_GLYPH_SLOT] = glyphs.patches.references[LOSSY_GLYPH_SLOT];
  out.patches.references[LOSSY_TILE_SLOT] = std::move(tiles->patches.references[LOSSY_TILE_SLOT]);
  out.frames = glyphs.frames;
  out.frames.insert(out.frames.end(), tiles->frames.begin(), tiles->frames.end());
  check_reference_slots(out.frames, out.patches.entries);
  return out;
}

std::vector<LossyPatchSources> lossy_lattice_sources(const XybPlanes& image, float distance, SpeedTier tier,
                                                     bool has_alpha, WorkerScratch& scratch,
                                                     const LossySettings& lossy, bool cv_judge_primary,
                                                     ThreadPool* pool) {
  std::vector<LossyPatchSources> out;
  if (image.width < 8 || image.height < 8) return out;
  const Image3 planes = borrowed_image_of(image);
  std::optional<LatticeLayers> lattice = pool != nullptr
                                             ? detect_lattice_layers(planes, *pool, pool->thread_count(), scratch)
                                             : detect_lattice_layers(planes);
  if (!lattice.has_value() || lattice->positions.empty()) return out;
  const uint64_t cw = lattice->cell_width, ch = lattice->cell_height;
  // The cell frames are coded through the frame's view of the encode's
  // settings, on `pool` when one is given (the view has no workers).
  std::unique_ptr<LossySettings> settings = frame_settings_view(lossy, tier, distance);
  const std::optional<AlphaPlane> zero_alpha =
      has_alpha ? std::optional(AlphaPlane::from_u8(std::vector<uint8_t>(cw * ch, 0))) : std::nullopt;
  // One cell as an exact frame in slot 2, drawn at every cell of the grid.
  const auto cell_sources = [&](const QuantizedLatticeCell& cell, bool multiply,
                                WorkerScratch& on) -> std::optional<LossyPatchSources> {
    LossyPatchSources s;
    if (encode_ycocg_planes_modular(cell[0], cell[1], cell[2], cw, ch, zero_alpha ? &*zero_alpha : nullptr, tier,
                                    *settings, on, LOSSY_GLYPH_SLOT, s.reference_frames, pool)) {
      return std::nullopt;
    }
    s.patches.references[LOSSY_GLYPH_SLOT] =
        xyb_of_modular_channels(cell[0], cell[1], cell[2], cw, ch, 512.0f, 4096.0f, 256.0f);
    s.frames.push_back({LOSSY_GLYPH_SLOT, "lattice cell"});
    PatchEntry e;
    e.positions = lattice->positions;
    e.width = cw;
    e.height = ch;
    e.slot = LOSSY_GLYPH_SLOT;
    e.blend = 1;
    e.multiply = multiply ? 1 : 0;
    push_patch_entry(s.patches.entries, std::move(e));
    return s;
  };
  const XybPlanes rest = planes_of(lattice->base_b);
  const std::vector<int32_t> zero(has_alpha ? image.width * image.height : 0, 0);
  VardctFramePlan plan;
  plan.reference_slot = LOSSY_TILE_SLOT;
  plan.cv_judge_primary = cv_judge_primary;
  plan.lossy = &lossy;
  // The two cell frames and the rest frame (model B's residual) read only
  // the lattice: on a pool they are coded side by side, each into its own
  // writer, and joined as they were written one after another (every frame
  // ends on a byte). A failure is raised as the first step to fail in that
  // order would raise it; the rest frame counts only after cell B's. The
  // rest frame, much the longest, is taken first.
  std::optional<LossyPatchSources> a, b;
  BitWriter rest_frame;
  XybPlanes rest_picture;
  bool rest_failed = false;
  const auto step = [&](size_t i, WorkerScratch& s) {
    if (i == 0) {
      a = cell_sources(lattice->cell_a, false, s);
    } else if (i == 1) {
      b = cell_sources(lattice->cell_b, true, s);
    } else {
      rest_failed = encode_vardct_frame(rest, has_alpha ? &zero : nullptr, distance, s, rest_frame, &rest_picture,
                                        &plan, {}, tier, nullptr, true, false, nullptr, pool)
                        .has_value();
    }
  };
  if (pool != nullptr && pool->thread_count() >= 2) {
    std::array<std::exception_ptr, 3> raised;
    parallel_for(*pool, pool->thread_count(), scratch, 3, 3, [&](size_t k, WorkerScratch& s) {
      const size_t i = (k + 2) % 3;
      try {
        step(i, s);
      } catch (...) {
        raised[i] = std::current_exception();
      }
    });
    if (raised[0]) std::rethrow_exception(raised[0]);
    if (raised[1]) std::rethrow_exception(raised[1]);
    if (b.has_value() && raised[2]) std::rethrow_exception(raised[2]);
  } else {
    step(0, scratch);
    step(1, scratch);
    if (b.has_value()) step(2, scratch);
  }
  if (a.has_value()) out.push_back(std::move(*a));
  if (!b.has_value() || rest_failed) return out;
  bit_writer_append(b->reference_frames, rest_frame);
  b->patches.references[LOSSY_TILE_SLOT] = std::move(rest_picture);
  b->frames.push_back({LOSSY_TILE_SLOT, "lattice rest"});
  PatchEntry whole;
  whole.positions = {PatchPosition{0, 0}};
  whole.width = image.width;
  whole.height = image.height;
  whole.slot = LOSSY_TILE_SLOT;
  whole.blend = 1;
  push_patch_entry(b->patches.entries, std::move(whole));
  b->patches.coded = planes_of(lattice->image_b);
  out.push_back(std::move(*b));
  return out;
}

namespace {

// The metric's steps on the encode's pool, `scratch` being the calling
// participant's; none without a pool of two threads or more.
Ssimulacra2Parallel metric_on_pool(ThreadPool* pool, WorkerScratch& scratch) {
  if (pool == nullptr || pool->thread_count() < 2) return {};
  return {pool->thread_count(), [pool, &scratch](size_t n, const std::function<void(size_t)>& task) {
            parallel_for(*pool, pool->thread_count(), scratch, n, n, [&](size_t i, WorkerScratch&) { task(i); });
          }};
}

// Pixels per task of the conversions to linear RGB.
constexpr uint64_t kLinearBandPixels = uint64_t{1} << 16;

// f(begin, end) over [0, n) in bands, on the pool when there is one; every
// pixel's conversion is its own, so the bands only split the work.
template <class F>
void over_pixel_bands(uint64_t n, const Ssimulacra2Parallel& on, F&& f) {
  const uint64_t bands = (n + kLinearBandPixels - 1) / kLinearBandPixels;
  if (!on.run || bands < 2) {
    f(uint64_t{0}, n);
    return;
  }
  on.run(bands, [&](size_t b) { f(b * kLinearBandPixels, std::min(n, (b + 1) * kLinearBandPixels)); });
}

}  // namespace

std::shared_ptr<const Ssimulacra2Reference> reconstruction_score_reference(const XybPlanes& source,
                                                                           ThreadPool* pool,
                                                                           WorkerScratch* scratch) {
  const uint64_t n = source.width * source.height;
  const Ssimulacra2Parallel on = scratch != nullptr ? metric_on_pool(pool, *scratch) : Ssimulacra2Parallel{};
  // The score's buffers are large: the memory that the heaps hold free (the
  // frame's encode gave much of it back) goes to the system first.
  return_free_memory(n);
  // The source's linear planes become the prepared reference's own (made
  // XYB where they lie).
  std::array<Ssimulacra2Buffer, 3> a;
  for (auto& v : a) v = Ssimulacra2Buffer(n);
  float* a0 = a[0].data();
  float* a1 = a[1].data();
  float* a2 = a[2].data();
  over_pixel_bands(n, on, [&](uint64_t begin, uint64_t end) {
    const size_t k = end - begin;
    xyb_to_linear_rows({source.planes[0].data() + begin, k}, {source.planes[1].data() + begin, k},
                       {source.planes[2].data() + begin, k}, {a0 + begin, k}, {a1 + begin, k}, {a2 + begin, k});
  });
  return Ssimulacra2Reference::prepare_in_place(std::move(a), source.width, source.height, 1, on);
}

std::optional<double> reconstruction_score(const std::shared_ptr<const Ssimulacra2Reference>& reference,
                                           XybPlanes reconstruction, ThreadPool* pool, WorkerScratch* scratch) {
  if (!reference) return std::nullopt;
  TROVEX_CHECK(reference->width() == reconstruction.width && reference->height() == reconstruction.height,
               "a reconstruction has its source's size");
  const Ssimulacra2Parallel on = scratch != nullptr ? metric_on_pool(pool, *scratch) : Ssimulacra2Parallel{};
  // The reconstruction is taken to linear RGB and then scored a scale at a
  // time in its own planes.
  const uint64_t n = reconstruction.width * reconstruction.height;
  std::array<std::vector<float>, 3>& b = reconstruction.planes;
  over_pixel_bands(n, on, [&](uint64_t begin, uint64_t end) {
    // In place: each sample's three values are read before they are written.
    const size_t k = end - begin;
    const std::span<float> x{b[0].data() + begin, k}, y{b[1].data() + begin, k}, bl{b[2].data() + begin, k};
    xyb_to_linear_rows(x, y, bl, x, y, bl);
  });
  return Ssimulacra2State::score_in_place(reference, {b[0].data(), b[1].data(), b[2].data()}, reconstruction.width,
                                          reconstruction.height, on);
}

std::optional<double> reconstruction_score(const XybPlanes& source, XybPlanes reconstruction, ThreadPool* pool,
                                           WorkerScratch* scratch) {
  TROVEX_CHECK(source.width == reconstruction.width && source.height == reconstruction.height,
               "a reconstruction has its source's size");
  return reconstruction_score(reconstruction_score_reference(source, pool, scratch), std::move(reconstruction), pool,
                              scratch);
}

}  // namespace trovex
