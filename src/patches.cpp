#include "patches.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "check.h"
#include "entropy/write.h"
#include "frame/content_plan.h"
#include "frame/modular.h"
#include "frame/variants_strokes.h"
#include "lossless/encoder.h"
#include "lossless/header.h"
#include "lossless/ma_learning.h"
#include "patches/estimate.h"
#include "patches/glyphs.h"
#include "quant_weights_frame.h"
#include "patches/lossy_frame.h"
#include "patches/lossy_trials.h"
#include "patches/trial_choice.h"
#include "splines/dots.h"
#include "thread_pool.h"

namespace trovex {

namespace {

constexpr uint64_t kTile = 16;
constexpr size_t kMaxTileGroups = 256;
constexpr size_t kMinTileOccurrences = 3;
constexpr uint32_t kPatchReferenceSlot = 3;
// What the patch candidates' estimates made side by side may hold together.
constexpr uint64_t kTrialEstimateBudget = uint64_t{64} << 20;
// The largest picture whose frames with and without the chosen patches are
// coded side by side (the two encodes' buffers held at once).
constexpr uint64_t kSideBySideFramePixels = uint64_t{1} << 20;

uint64_t mix(uint64_t h, uint64_t v) {
  const uint64_t u = (h ^ v) * 0xff51afd7ed558ccdull;
  return u ^ (u >> 29);
}

// Hash of the 16 x 16 tile at (x, y): the rows of plane 0, 1, 2 read as
// 64-bit words of two adjacent 32-bit samples, the left one low.
uint64_t tile_hash16(const Image3& planes, uint64_t x, uint64_t y) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = planes.plane(c);
    for (uint64_t row = y; row < y + kTile; ++row) {
      const int32_t* s = p.row_i32(row) + x;
      for (uint64_t i = 0; i < kTile; i += 2) {
        uint64_t word;
        std::memcpy(&word, s + i, 8);
        h = mix(h, word);
      }
    }
  }
  return h;
}

bool tiles_equal(const Image3& planes, const PatchPosition& a, const PatchPosition& b) {
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& p = planes.plane(c);
    for (uint64_t r = 0; r < kTile; ++r) {
      if (std::memcmp(p.row_i32(a.y + r) + a.x, p.row_i32(b.y + r) + b.x, kTile * sizeof(int32_t)) != 0) {
        return false;
      }
    }
  }
  return true;
}

uint64_t covered_pixels(const std::vector<PatchEntry>& entries) {
  uint64_t sum = 0;
  for (const PatchEntry& e : entries) sum += e.width * e.height * e.positions.size();
  return sum;
}

// An alpha plane of `count` samples, all 0, of the same kind (and bit depth)
// as `like`.
AlphaPlane zero_alpha_like(const AlphaPlane& like, size_t count) {
  switch (like.kind) {
    case AlphaPlane::Kind::U8:
      return AlphaPlane::from_u8(std::vector<uint8_t>(count, 0));
    case AlphaPlane::Kind::U16:
      return AlphaPlane::from_u16(std::vector<uint16_t>(count, 0), like.bit_depth);
    case AlphaPlane::Kind::I32:
      break;
  }
  return AlphaPlane::from_i32(std::vector<int32_t>(count, 0));
}

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

void push_patch_entry(std::vector<PatchEntry>& entries, PatchEntry entry) { entries.push_back(std::move(entry)); }

void check_reference_slots(std::span<const ReferenceFrameUse> frames, std::span<const PatchEntry> entries) {
  std::array<const ReferenceFrameUse*, 4> owner{};
  for (const ReferenceFrameUse& f : frames) {
    TROVEX_CHECK(f.slot <= 3, "a reference frame is saved in slot 0..3");
    if (owner[f.slot] != nullptr) {
      throw InternalError("reference slot " + std::to_string(f.slot) + " is written by " + owner[f.slot]->user +
                          " and by " + f.user + " ahead of one frame");
    }
    owner[f.slot] = &f;
  }
  for (const PatchEntry& e : entries) {
    if (e.slot > 3 || owner[e.slot] == nullptr) {
      throw InternalError("a patch draws from reference slot " + std::to_string(e.slot) +
                          ", which no frame ahead of it fills");
    }
  }
}

std::vector<uint64_t> tile_rows_hash_job(const Image3& planes, size_t r) {
  const uint64_t tiles_x = planes.xsize() / kTile;
  TROVEX_CHECK((r + 1) * kTile <= planes.ysize(), "a hashed tile row lies inside the image");
  std::vector<uint64_t> hashes(tiles_x);
  for (uint64_t c = 0; c < tiles_x; ++c) hashes[c] = tile_hash16(planes, c * kTile, r * kTile);
  return hashes;
}

std::vector<TileGroup> find_repeated_tiles(const Image3& planes, ThreadPool& pool, WorkerScratch& scratch) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  if (w < kTile || h < kTile) return {};
  for (size_t c = 1; c < 3; ++c) {
    TROVEX_CHECK(planes.plane(c).xsize() == w && planes.plane(c).ysize() == h,
                 "the tile search reads three planes of one size");
  }
  const uint64_t tiles_x = w / kTile, tiles_y = h / kTile;

  std::vector<std::optional<std::vector<uint64_t>>> rows(tiles_y);
  parallel_for_slots(pool, pool.thread_count(), scratch, rows, tiles_y,
                     [&](size_t r, WorkerScratch&) { return std::optional(tile_rows_hash_job(planes, r)); });

  // Hash to positions, in raster order of the tiles.
  std::unordered_map<uint64_t, std::vector<PatchPosition>> by_hash;
  std::vector<uint64_t> hash_order;  // first appearance, for a fixed visiting order
  for (uint64_t r = 0; r < tiles_y; ++r) {
    TROVEX_CHECK(rows[r].has_value() && rows[r]->size() == tiles_x, "every tile row has its hashes");
    for (uint64_t c = 0; c < tiles_x; ++c) {
      auto [it, inserted] = by_hash.try_emplace((*rows[r])[c]);
      if (inserted) hash_order.push_back((*rows[r])[c]);
      it->second.push_back(PatchPosition{c * kTile, r * kTile});
    }
  }

  std::vector<TileGroup> groups;
  for (uint64_t hash : hash_order) {
    const std::vector<PatchPosition>& positions = by_hash[hash];
    if (positions.size() < kMinTileOccurrences) continue;
    std::vector<TileGroup> split;
    for (const PatchPosition& p : positions) {
      auto it = std::find_if(split.begin(), split.end(),
                             [&](const TileGroup& g) { return tiles_equal(planes, g.front(), p); });
      if (it == split.end()) {
        split.push_back(TileGroup{p});
      } else {
        it->push_back(p);
      }
    }
    for (TileGroup& g : split) {
      if (g.size() >= kMinTileOccurrences) groups.push_back(std::move(g));
    }
  }
  std::sort(groups.begin(), groups.end(), [](const TileGroup& a, const TileGroup& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    if (a.front().x != b.front().x) return a.front().x < b.front().x;
    return a.front().y < b.front().y;
  });
  if (groups.size() > kMaxTileGroups) groups.resize(kMaxTileGroups);
  return groups;
}

PatchDictionary build_tile_dictionary(const Image3& planes, const std::vector<TileGroup>& groups) {
  TROVEX_CHECK(!groups.empty(), "a tile dictionary has at least one group");
  const uint64_t n = groups.size();
  const uint64_t cols = std::min<uint64_t>(n, 16);
  PatchDictionary dict;
  dict.reference = image3_new(kTile * cols, kTile * div_ceil(n, cols));
  dict.residual = image3_clone(planes);
  for (uint64_t i = 0; i < n; ++i) {
    const TileGroup& g = groups[i];
    TROVEX_CHECK(!g.empty(), "a tile group has a representative");
    const uint64_t rx = kTile * (i % cols), ry = kTile * (i / cols);
    for (size_t c = 0; c < 3; ++c) {
      const ImagePlane& src = planes.plane(c);
      ImagePlane& ref = dict.reference.plane(c);
      ImagePlane& res = dict.residual.plane(c);
      for (uint64_t r = 0; r < kTile; ++r) {
        TROVEX_CHECK(g.front().y + kTile <= src.ysize() && g.front().x + kTile <= src.xsize(),
                     "a patch tile lies inside the image");
        std::memcpy(ref.row_i32(ry + r) + rx, src.row_i32(g.front().y + r) + g.front().x, kTile * sizeof(int32_t));
      }
      for (const PatchPosition& p : g) {
        TROVEX_CHECK(p.y + kTile <= res.ysize() && p.x + kTile <= res.xsize(), "a patch tile lies inside the image");
        for (uint64_t r = 0; r < kTile; ++r) std::memset(res.row_i32(p.y + r) + p.x, 0, kTile * sizeof(int32_t));
      }
    }
    PatchEntry e;
    e.positions = g;
    e.ref_x = rx;
    e.ref_y = ry;
    e.width = kTile;
    e.height = kTile;
    e.slot = kPatchReferenceSlot;
    push_patch_entry(dict.entries, std::move(e));
  }
  return dict;
}

void encode_modular_frame_with_patches(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                       uint32_t channels, SpeedTier tier, DecodingSpeed decoding_speed,
                                       bool near_lossless, ThreadPool& pool, WorkerScratch& scratch,
                                       bool more_frames, const PatchDictionary& dictionary, BitWriter& writer) {
  encode_modular_frame(planes, alpha, bit_depth, false, channels, tier, decoding_speed, 1, near_lossless, pool,
                       scratch, ModularFrameKind::with_patches(more_frames, &dictionary), true, true, writer);
}

void encode_lossless_frame_with_patches(const Image3& planes, const AlphaPlane* alpha, uint32_t bit_depth,
                                        bool progressive, bool patches_enabled, uint32_t channels, SpeedTier tier,
                                        DecodingSpeed decoding_speed, uint32_t upsampling, bool near_lossless,
                                        ThreadPool& pool, WorkerScratch& scratch, bool more_frames_follow,
                                        PatchDictionarySlot slot, BitWriter& writer, Image3* lent) {
  TROVEX_CHECK(lent == nullptr || lent == &planes, "lent planes are the frame's planes");
  const ModularFrameKind plain_kind = more_frames_follow ? ModularFrameKind::base() : ModularFrameKind::plain();
  auto write_plain = [&](BitWriter& out, bool try_local_trees) {
    return encode_modular_frame(planes, alpha, bit_depth, progressive, channels, tier, decoding_speed, upsampling,
                                near_lossless, pool, scratch, plain_kind, true, try_local_trees, out);
  };
  // The plain frame when nothing reads the planes after it: the planes are
  // lent to it where they may be.
  auto write_plain_last = [&](BitWriter& out) {
    if (lent == nullptr) return write_plain(out, true);
    return encode_modular_frame_lent(*lent, alpha, bit_depth, progressive, channels, tier, decoding_speed, upsampling,
                                     near_lossless, pool, scratch, plain_kind, true, true, out);
  };

  // Patch positions are in the coded frame's coordinates while the decoder
  // draws patches on the upsampled frame, so an upsampled frame has none.
  if (!patches_enabled || channels != 3 || upsampling != 1) {
    write_plain_last(writer);
    return;
  }

  // The dictionary: the caller's, else the glyphs found here; when there is
  // none, exactly repeated 16 x 16 tiles.
  std::optional<PatchDictionary> dictionary;
  if (slot.state == PatchDictionarySlot::State::NotSupplied) {
    dictionary = detect_patches(planes, pool, scratch);
  } else if (slot.state == PatchDictionarySlot::State::Supplied && slot.dictionary.has_value() &&
             !slot.dictionary->entries.empty()) {
    dictionary = std::move(slot.dictionary);
  }
  slot.dictionary.reset();
  bool tiled = false;
  // With tiles, the plain frame is coded first (before the dictionary's
  // residual copy of the image exists); the patch frames are tried only when
  // the tiles cover at least 5 % of the image. A decisive learned tree does
  // not end the trial: learned trees beat one leaf by that margin on nearly
  // every screenshot, where patches still save a sixth of the bits, and the
  // smaller coding is kept below in any case.
  BitWriter plain;
  if (!dictionary.has_value()) {
    const std::vector<TileGroup> groups = find_repeated_tiles(planes, pool, scratch);
    if (groups.empty()) {
      write_plain_last(writer);
      return;
    }
    write_plain(plain, true);
    dictionary = build_tile_dictionary(planes, groups);
    tiled = true;
  }
  const PatchDictionary& dict = *dictionary;
  TROVEX_CHECK(dict.residual.xsize() == planes.xsize() && dict.residual.ysize() == planes.ysize(),
               "the residual image has the image's size");

  if (tiled) {
    const double share = static_cast<double>(covered_pixels(dict.entries)) /
                         (static_cast<double>(planes.xsize()) * static_cast<double>(planes.ysize()));
    if (share < 0.05) {
      append_bits(writer, plain);
      return;
    }
  }

  BitWriter patched;
  {
    std::optional<AlphaPlane> ref_alpha;
    if (alpha != nullptr) ref_alpha = zero_alpha_like(*alpha, dict.reference.xsize() * dict.reference.ysize());
    encode_modular_frame(dict.reference, ref_alpha ? &*ref_alpha : nullptr, bit_depth, false, channels, tier,
                         decoding_speed, 1, near_lossless, pool, scratch,
                         ModularFrameKind::patch_source(dict.reference.xsize(), dict.reference.ysize()), true, true,
                         patched);
  }
  const uint64_t ref_bits = patched.total;
  encode_modular_frame_with_patches(dict.residual, alpha, bit_depth, channels, tier, decoding_speed, near_lossless,
                                    pool, scratch, more_frames_follow, dict, patched);

  // A detected or supplied dictionary is weighed by size estimates: when the
  // residual, the dictionary and the reference frame promise to beat the
  // plain image by more than a 10 % margin, the plain frame is not coded.
  if (!tiled) {
    const uint32_t buckets = bit_depth < 14 ? 64 : 4 * bit_depth + 24;
    const bool wp = decoding_speed == DecodingSpeed::Slow;
    const std::optional<double> e_plain = estimate_modular_frame_bits(planes, alpha, buckets, wp, pool, scratch);
    const std::optional<double> e_res = estimate_modular_frame_bits(dict.residual, alpha, buckets, wp, pool, scratch);
    bool patches_clearly_win = false;
    if (e_plain.has_value() && e_res.has_value()) {
      BitWriter dict_bits;
      write_patch_dictionary(dict.entries, alpha != nullptr, scratch, dict_bits);
      patches_clearly_win =
          (*e_res + static_cast<double>(dict_bits.total + ref_bits)) * 1.1 < *e_plain;
    }
    if (!patches_clearly_win) {
      // The dictionary's images are read no more: not held through the
      // plain frame's encode.
      dictionary.reset();
      write_plain(plain, false);
    }
  }

  if (plain.total == 0 || patched.total <= plain.total) {
    append_bits(writer, patched);
  } else {
    append_bits(writer, plain);
  }
}

std::optional<std::string> encode_dots_and_main_frame(FrameVariantState& record, float distance,
                                                      const std::vector<int32_t>* alpha,
                                                      std::span<const uint32_t> pass_shifts, WorkerScratch& scratch,
                                                      BitWriter& out, SpeedTier tier, const NoiseRequest* noise,
                                                      bool is_last, bool lf_frame, const VardctAlphaOptions* alpha_options,
                                                      ThreadPool* pool) {
  // Strokes as the frame's splines, dots as add patches of the dots frame
  // (slot 1), which the dots pass writes ahead of the frame; a dots frame
  // that cannot be coded fails the image.
  // The search's workers are released before the frame is coded.
  FramePatches dots;
  // The content analysis picks the matrix set of the tier and distance and
  // the matrix scale levels (the alternate set takes an X level of 3 or
  // more); the spline search prices the residual with what it picked.
  VardctFramePlan plan;
  plan_from_content(plan, record.image, distance, tier, record.grey, record.cv_judge_primary, pool);
  plan.group_order = record.group_order;
  plan.rate_price_trial = record.rate_price_trial;
  plan.lossy = record.lossy;
  // The encode's level (the opsin choice raises it) is the least B level.
  if (record.lossy != nullptr) {
    plan.qm_levels.b_qm_scale =
        std::max(plan.qm_levels.b_qm_scale, std::min<uint32_t>(record.lossy->tuning_level.load(), 7));
  }
  record.spline_search.b_qm_scale = plan.qm_levels.b_qm_scale;
  record.spline_search.custom_matrices = plan.custom_matrices;
  record.spline_search.alternate_matrices = plan.alternate_matrices;
  if (const FrameSplineSearch search = search_frame_splines(record, distance, tier, scratch, true);
      search.settings != nullptr) {
    std::optional<AlphaPlane> alpha_plane;
    if (alpha != nullptr && record.splines.has_value()) alpha_plane = AlphaPlane::from_i32(*alpha);
    if (std::optional<EncodeError> failed =
            encode_dots_pass(record.splines, record.patch_entries, *search.settings, scratch,
                             alpha_plane.has_value() ? &*alpha_plane : nullptr, record.bit_writer,
                             &dots.references[DOTS_SLOT])) {
      return failed->message();
    }
  }
  const uint64_t dots_frame_bits = record.bit_writer.total;
  bit_writer_append(out, record.bit_writer);
  // Then the splines, and the dots drawn over the frame.
  plan.splines = record.splines.has_value() ? &*record.splines : nullptr;
  if (!record.patch_entries.empty()) {
    for (const PatchEntry& e : record.patch_entries) {
      TROVEX_CHECK(e.slot == DOTS_SLOT, "the frame's own patch entries are the dots'");
    }
    dots.entries = record.patch_entries;
    check_frame_patches(dots, record.image.width, record.image.height);
    plan.patches = &dots;
  }
  // From Medium on the frame's glyphs, its repeated tiles, both together,
  // its lattice and its busy regions are patch candidates (trial_sources),
  // found on the picture the decoder has before it draws the dots and the
  // splines. The size estimates pick one (choose_patch_trial); it is coded
  // and kept when it is smaller than the frame without patches and its
  // reconstruction scores at least as well.
  LossyTrials trials;
  if (tier >= SpeedTier::Medium) {
    TROVEX_CHECK(record.lossy != nullptr, "the patch candidates are coded with the encode's lossy settings");
    trials = trial_sources(record.image, plan.splines, plan.patches, distance, tier, alpha != nullptr, scratch,
                           *record.lossy, record.cv_judge_primary, pool);
  }
  std::optional<size_t> chosen;
  std::optional<StrokesAfterTiles> after;
  VardctFramePlan after_plan;
  if (!trials.sources.empty()) {
    const TrialEstimateInputs inputs{&plan, alpha, dots_frame_bits,
                                     VariantEstimateContext{distance, tier, pass_shifts, noise, alpha_options, pool,
                                                            record.controls}};
    std::vector<std::optional<double>> cache(trials.sources.size() + 1);
    std::optional<std::string> failed;
    const auto reference_bits = [&](size_t i) { return trials.sources[i].reference_frames.total; };
    // Each estimate codes one small mosaic frame, mostly on one thread: the
    // ones the choice asks for are made side by side first where the
    // threads and the memory allow, and taken from here in the order it
    // asks, so its answers (a failure's message too) are those made one at
    // a time.
    std::vector<std::optional<std::variant<double, std::string>>> made(cache.size());
    if (pool != nullptr && pool->thread_count() >= 2) {
      // The choice asked with zero estimates: its requests follow the
      // values only on its glyph route at large distances, where one may
      // be made in vain (time, never a byte).
      std::vector<std::optional<size_t>> asked;
      std::vector<uint8_t> seen(cache.size(), 0);
      choose_patch_trial(
          trials.menu, distance,
          [&](std::optional<size_t> i) {
            const size_t slot = i.has_value() ? *i + 1 : 0;
            if (seen[slot] == 0) asked.push_back(i);
            seen[slot] = 1;
            return 0.0;
          },
          reference_bits);
      // What one estimate holds: the candidate's residual picture and the
      // mosaic frame's encode.
      const uint64_t w = record.image.width, h = record.image.height;
      const VariantMosaic m = variant_mosaic(std::max<uint64_t>(w, 1), std::max<uint64_t>(h, 1));
      const uint64_t each = 16 * w * h + 64 * (m.columns * m.tile_w) * (m.rows * m.tile_h);
      const size_t lanes = static_cast<size_t>(std::min<uint64_t>(
          pool->thread_count(), kTrialEstimateBudget / std::max<uint64_t>(each, 1)));
      if (asked.size() >= 2 && lanes >= 2) {
        parallel_for(*pool, pool->thread_count(), scratch, asked.size(), lanes, [&](size_t k, WorkerScratch& s) {
          const std::optional<size_t> i = asked[k];
          made[i.has_value() ? *i + 1 : 0] = estimate_trial_bits(trials, i, inputs, s);
        });
      }
    }
    const auto estimate = [&](std::optional<size_t> i) {
      const size_t slot = i.has_value() ? *i + 1 : 0;
      std::optional<double>& e = cache[slot];
      if (!e.has_value()) {
        std::variant<double, std::string> bits =
            made[slot].has_value() ? std::move(*made[slot]) : estimate_trial_bits(trials, i, inputs, scratch);
        if (std::holds_alternative<std::string>(bits)) {
          if (!failed.has_value()) failed = std::get<std::string>(std::move(bits));
          e = std::numeric_limits<double>::infinity();
        } else {
          e = std::get<double>(bits);
        }
      }
      return *e;
    };
    chosen = choose_patch_trial(trials.menu, distance, estimate, reference_bits);
    if (failed.has_value()) return failed;
    // The strokes were found before the tiles: the frame with the tiles
    // found first and the strokes kept clear of them may do better.
    if (plan.splines != nullptr && trials.menu.lattice.empty() && record.spline_search.strokes) {
      after =
          strokes_after_tiles(record, *plan.splines, plan.patches, distance, tier, alpha != nullptr, scratch, pool);
    }
    if (after.has_value()) {
      after_plan = plan;
      after_plan.splines = after->strokes.has_value() ? &*after->strokes : nullptr;
      const TrialEstimateInputs after_inputs{&after_plan, alpha, dots_frame_bits, inputs.context};
      std::variant<double, std::string> bits = estimate_trial_bits(after->trials, 0, after_inputs, scratch);
      if (std::holds_alternative<std::string>(bits)) return std::get<std::string>(std::move(bits));
      const std::optional<double> before =
          after->strokes_touch_tiles ? std::optional(estimate(chosen)) : std::nullopt;
      if (!take_strokes_after_tiles(std::get<double>(bits), before, estimate(std::nullopt))) {
        after.reset();
      } else {
        chosen = 0;
      }
      if (failed.has_value()) return failed;
    }
  }
  // The estimates are made: the candidates' picture is read no more, nor
  // are the candidates that were not chosen.
  trials.picture = {};
  trials.borrowed = nullptr;
  if (after.has_value()) {
    after->trials.picture = {};
    trials.sources.clear();
  }
  for (size_t i = 0; i < trials.sources.size(); ++i) {
    if (!chosen.has_value() || i != *chosen) trials.sources[i] = {};
  }
  if (!chosen.has_value()) {
    return encode_vardct_frame(record.image, alpha, distance, scratch, out, nullptr, &plan, pass_shifts, tier, noise,
                               is_last, lf_frame, alpha_options, pool, record.image_copy, record.controls);
  }
  // The frame's encodes below hold the most memory: the heaps' free memory
  // (the candidates' buffers) goes back to the system before each.
  return_free_memory(record.image.width * record.image.height);
  LossyPatchSources& trial = after.has_value() ? after->trials.sources[*chosen] : trials.sources[*chosen];
  BitWriter best, patched;
  VardctFramePlan patched_plan = after.has_value() ? after_plan : plan;
  patched_plan.patches = &trial.patches;
  // The patched frame's entries and reference frames: the candidate's, and
  // the dots drawn last, over whatever the candidate's patches drew.
  const auto prepare_patched = [&] {
    if (plan.patches != nullptr) {
      trial.patches.entries.insert(trial.patches.entries.end(), plan.patches->entries.begin(),
                                   plan.patches->entries.end());
      trial.patches.references[DOTS_SLOT] = plan.patches->references[DOTS_SLOT];
      std::vector<ReferenceFrameUse> frames = {{DOTS_SLOT, "dots"}};
      frames.insert(frames.end(), trial.frames.begin(), trial.frames.end());
      check_reference_slots(frames, trial.patches.entries);
    } else {
      check_reference_slots(trial.frames, trial.patches.entries);
    }
    patched = std::move(trial.reference_frames);
  };
  // The frame without the patches and its score, and the frame with them:
  // each its own encode (and picture), neither reading the other. On a
  // picture that is small enough both scores are made against one prepared
  // reference of the samples, made by whichever score comes first.
  const uint64_t pixels = record.image.width * record.image.height;
  const bool shared_reference = pixels <= kSideBySideFramePixels;
  std::shared_ptr<const Ssimulacra2Reference> reference;
  std::once_flag reference_made;
  // The frames' tasks that have started, when they run side by side.
  std::atomic<int> tasks_started{0};
  // A score runs on the pool, `s` being the scratch of the participant that
  // asks for it. The shared reference is made on the pool only once both
  // frames' tasks have started: while its maker waits for the pool it may
  // run any queued job, and the start of the other task, which could ask for
  // the reference being made, must not be one of them.
  const auto score = [&](XybPlanes picture, WorkerScratch& s) {
    if (!shared_reference) return reconstruction_score(record.image, std::move(picture), pool, &s);
    std::call_once(reference_made, [&] {
      ThreadPool* on = tasks_started.load(std::memory_order_acquire) == 2 ? pool : nullptr;
      reference = reconstruction_score_reference(record.image, on, &s);
    });
    return reconstruction_score(reference, std::move(picture), pool, &s);
  };
  // The plain frame's score is read only when the patched frame is coded
  // smaller. On a small picture its picture is kept until that is known (the
  // frames side by side hold both pictures as well); a larger one is scored
  // at once, so that its picture goes before the patched frame's encode.
  std::optional<double> plain_score;
  XybPlanes plain_picture, patched_picture;
  std::optional<std::string> plain_failed, patched_failed;
  // Set once the plain frame's bits (or its failure) are known.
  std::atomic<bool> plain_coded{false};
  const auto encode_plain = [&](WorkerScratch& s) {
    plain_failed = encode_vardct_frame(record.image, alpha, distance, s, best, &plain_picture, &plan, pass_shifts,
                                       tier, noise, is_last, lf_frame, alpha_options, pool, record.image_copy,
                                       record.controls);
    plain_coded.store(true, std::memory_order_release);
  };
  // In place (one frame after the other, without splines) the frame codes
  // its samples minus the patches: they are taken out where the samples lie
  // and the planes lent to the frame as the ones it codes, so its encode
  // holds no second whole-frame copy. Each plane gets back what the patches
  // covered once the frame reads it no more (the score reads the samples
  // after the encode).
  const auto encode_patched = [&](WorkerScratch& s, bool in_place) {
    CoveredSamples covered;
    const std::function<void(size_t)> put_back = [&](size_t c) {
      put_back_covered(*trial.patches.coded, covered, c);
    };
    if (in_place) {
      covered = take_patches_out(record.image, trial.patches);
      trial.patches.coded = std::move(record.image);
      patched_plan.coded_plane_done = &put_back;
    }
    patched_failed = encode_vardct_frame(in_place ? *trial.patches.coded : record.image, alpha, distance, s, patched,
                                         &patched_picture, &patched_plan, pass_shifts, tier, noise, is_last, lf_frame,
                                         alpha_options, pool, in_place ? nullptr : record.image_copy,
                                         record.controls);
    if (in_place) {
      for (size_t c = 0; c < 3; ++c) put_back(c);
      record.image = std::move(*trial.patches.coded);
      trial.patches.coded.reset();
      patched_plan.coded_plane_done = nullptr;
    }
  };
  // The patched frame's score, once it is known to be wanted: its bits below
  // the plain frame's.
  std::optional<std::optional<double>> patched_score;
  // On a small picture the two run side by side on the pool (each of its
  // groups' tasks taking whichever thread is free), and a failure of the
  // plain frame is reported before one of the patched frame, as when they
  // run one after the other. The patched frame is scored in its own task
  // while the plain frame is still being coded, so the score may be made in
  // vain (time, never a byte); the scores that are wanted once both frames
  // are coded are made after them.
  if (pool != nullptr && pool->thread_count() >= 2 && pixels <= kSideBySideFramePixels) {
    prepare_patched();
    std::array<std::exception_ptr, 2> raised;
    parallel_for(*pool, pool->thread_count(), scratch, 2, 2, [&](size_t i, WorkerScratch& s) {
      tasks_started.fetch_add(1, std::memory_order_acq_rel);
      try {
        if (i == 0) {
          encode_plain(s);
        } else {
          encode_patched(s, false);
          if (patched_failed.has_value()) return;
          if (!plain_coded.load(std::memory_order_acquire)) patched_score = score(std::move(patched_picture), s);
        }
      } catch (...) {
        raised[i] = std::current_exception();
      }
    });
    if (raised[0]) std::rethrow_exception(raised[0]);
    if (plain_failed.has_value()) return plain_failed;
    if (raised[1]) std::rethrow_exception(raised[1]);
  } else {
    encode_plain(scratch);
    if (plain_failed.has_value()) return plain_failed;
    // The picture is the score's own.
    if (!shared_reference) plain_score = score(std::exchange(plain_picture, {}), scratch);
    prepare_patched();
    return_free_memory(record.image.width * record.image.height);
    const bool in_place = !trial.patches.coded.has_value() && !trial.patches.entries.empty() &&
                          (patched_plan.splines == nullptr || patched_plan.splines->splines.empty());
    encode_patched(scratch, in_place);
  }
  if (patched_failed.has_value()) return patched_failed;
  // The patches are coded: nothing reads them again (their reference
  // pictures go before the score's buffers come).
  trial = LossyPatchSources{};
  if (patched.total < best.total && plain_picture.width != 0) {
    if (!patched_score.has_value() && pool != nullptr && pool->thread_count() >= 2 && shared_reference) {
      // Both scores side by side, against the reference made first on the
      // pool (before either score's task starts, so that neither waits for
      // it).
      std::call_once(reference_made,
                     [&] { reference = reconstruction_score_reference(record.image, pool, &scratch); });
      parallel_for(*pool, pool->thread_count(), scratch, 2, 2, [&](size_t i, WorkerScratch& s) {
        if (i == 0) {
          plain_score = score(std::exchange(plain_picture, {}), s);
        } else {
          patched_score = score(std::move(patched_picture), s);
        }
      });
    } else {
      plain_score = score(std::exchange(plain_picture, {}), scratch);
    }
  }
  if (patched.total < best.total && plain_score.has_value()) {
    if (!patched_score.has_value() && !shared_reference) {
      // The score's reference is the samples' last reader: they go once it
      // is made, before the score's own buffers come.
      const std::shared_ptr<const Ssimulacra2Reference> last =
          reconstruction_score_reference(record.image, pool, &scratch);
      record.image = XybPlanes{};
      patched_score = reconstruction_score(last, std::move(patched_picture), pool, &scratch);
    }
    if (!patched_score.has_value()) patched_score = score(std::move(patched_picture), scratch);
    if (patched_score->has_value() && **patched_score >= *plain_score) best = std::move(patched);
  }
  append_bits(out, best);
  return std::nullopt;
}

}  // namespace trovex
