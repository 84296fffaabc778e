// Glyph patches of lossy frames: small shapes drawn on a locally uniform
// background of a frame's XYB planes are found on integer XYB samples
// rounded to a step that grows with the distance. Identical shapes (each
// pixel of the shape measured against its own background) form groups; the
// groups that pay are packed once into an integer reference image saved in
// slot 2, every occurrence is removed from the frame, and add patches put
// them back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "image.h"
#include "patches.h"

namespace trovex {

struct LossySettings;
struct WorkerScratch;

// One candidate glyph: its box, the key of its hash bucket, its label in the
// label image, and its background in each integer plane (t0 = Y, t1 = X,
// t2 = B).
struct PatchCandidate {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t hash = 0;
  int32_t label = 0;
  std::array<int32_t, 3> offset{};
};

// Candidate indices; the first is the representative. Never empty.
using CandidateGroup = std::vector<uint64_t>;

// The detector's planes: one label per pixel and the three rounded integer
// planes, all width x height, row by row.
struct CandidatePlanes {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<int32_t> labels;
  std::array<std::vector<int32_t>, 3> samples;
};

// The content of a candidate at box position (x, y) of plane c: the sample
// minus its background where the label is the candidate's own, else 0.
int32_t candidate_content(const CandidatePlanes& planes, const PatchCandidate& candidate, size_t c, uint64_t x,
                          uint64_t y);

// The first group among `bucket` (indices into `groups`) whose
// representative has the candidate's size and content; none otherwise.
std::optional<size_t> find_identical_candidate(const std::vector<CandidateGroup>& groups,
                                               std::span<const size_t> bucket,
                                               const std::vector<PatchCandidate>& candidates,
                                               const CandidatePlanes& planes, uint64_t candidate);

// Keeps, in order, the groups with (max(occurrences, 2) - 1) x width x
// height >= threshold (the representative's size).
void retain_groups_by_area(std::vector<CandidateGroup>& groups, const std::vector<PatchCandidate>& candidates,
                           uint64_t threshold);
// Width x height summed over the groups of one occurrence.
uint64_t singleton_candidate_area(const std::vector<CandidateGroup>& groups,
                                  const std::vector<PatchCandidate>& candidates);
// Keeps, in order, the groups of at least two occurrences with
// (occurrences - 1) x width x height >= threshold.
void retain_repeated_groups(std::vector<CandidateGroup>& groups, const std::vector<PatchCandidate>& candidates,
                            uint64_t threshold);
// Adds each representative's width x height to `running_total` in order and
// returns how many groups were passed before the total first exceeded
// `budget` (the exceeding group is added but not counted).
size_t count_groups_within_budget(const std::vector<CandidateGroup>& groups,
                                  const std::vector<PatchCandidate>& candidates, uint64_t& running_total,
                                  uint64_t budget);

struct CandidateTotals {
  uint64_t covered = 0;    // occurrences x width x height
  uint64_t area = 0;       // width x height
  uint64_t max_width = 0;  // the widest representative
  bool operator==(const CandidateTotals&) const = default;
};
CandidateTotals candidate_group_totals(const std::vector<CandidateGroup>& groups,
                                       const std::vector<PatchCandidate>& candidates, CandidateTotals start = {});

// The search's step of the integer samples at distance d: 1 below 1.5, 2
// below 2, 4 below 6, else 8.
int32_t glyph_sample_step(float d);
// The step glyph contents are rounded to: 6, or the sample step from 7 on.
int32_t glyph_content_step(int32_t sample_step);
// v rounded to the nearest multiple of `step`, halves away from zero.
int32_t round_to_multiple(int32_t v, int32_t step);

// The glyphs of a frame as patches: the reference image (integer planes in
// the modular XYB order: Y, X, B - Y contents), the frame with every glyph
// removed, and one add entry per group (slot 2), in packing order.
struct LossyGlyphs {
  Image3 reference;
  Image3 residual;
  std::vector<PatchEntry> entries;
};

// The glyphs of the X, Y, B float planes at distance d, or none when the
// frame is under 32 x 32, not mostly locally flat, mostly foreground, has
// fewer than four glyphs or two groups, when they cover less than 0.5 % of
// the frame, or when the reference would be taller than 4096 rows.
// The per-pixel and per-tile passes run on `pool` (with `scratch`, the
// caller's) when one is given, in rows of tiles; the result does not depend
// on its size. Without `with_residual` the residual is left empty.
std::optional<LossyGlyphs> find_lossy_glyphs(const Image3& planes, float d, ThreadPool* pool = nullptr,
                                             WorkerScratch* scratch = nullptr, bool with_residual = true);

// A glyph reference (LossyGlyphs::reference) coded into `out` as an exact
// reference-only frame in slot 2, with an all-zero alpha of the input
// alpha's kind when there is one, on `pool` when one is given (the same
// bytes); false on an allocation failure.
bool code_glyph_reference(LossySettings& settings, SpeedTier tier, WorkerScratch& scratch, const Image3& reference,
                          const AlphaPlane* alpha, BitWriter& out, ThreadPool* pool = nullptr);

}  // namespace trovex
