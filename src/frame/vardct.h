// The lossy (VarDCT) frame: every block's transform from the strategy map
// (the tier's block-shape search, or every block an 8x8 DCT below the tiers
// that search, unless a frame plan fixes the map or the quantiser bytes),
// the plan's matrix set and matrix scale levels (without a plan the format's
// default matrices and levels), the per-frame quantiser and LF steps from the
// distance, one quantiser byte per transform from the adaptive quantiser
// field as the search leaves it (unless a plan gives them), AC levels from
// the kernel table's dead-zone quantiser, chroma from luma per 64x64 tile
// (from Medium on; the base correlations below) and for the DC by the
// frame's LF factors (from Medium on), the speed tier's block-context map
// and coefficient orders, the DC refined as the tier asks and coded as
// modular streams per LF group (or sent ahead as an LF frame), the loop
// filters of the frame parameters (their setting searched from MediumSlow
// on) and the decoder's adaptive DC smoothing left on where it brings the
// DC closer to the source (skipped elsewhere). The plan may add patches and
// splines drawn over the frame; the alpha goes by the smallest of its
// candidate codings; at ExtraSlow the quantiser field is refined by the
// perceptual loop; per-group work runs on the caller's pool.
//
// The frame encoder also hands back its own reconstruction (what a decoder
// rebuilds from the written levels, in XYB), which tests compare against an
// independent decoder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "color_correlation.h"
#include "encoder_options.h"
#include "frame/dc_smoothing.h"
#include "frame/frame_params.h"
#include "frame/metadata.h"
#include "frame/quant_field_loop_driver.h"
#include "image.h"
#include "patches.h"
#include "quant_weights.h"
#include "splines/splines.h"

namespace trovex {

struct VardctAlphaOptions;  // frame/extra_channels.h
struct VardctFrameControls;
struct VardctFrameReport;

class ThreadPool;
struct WorkerScratch;
struct FramePatches;

// Three XYB planes (X, Y, B) of width x height samples, row-major.
struct XybPlanes {
  uint64_t width = 0;
  uint64_t height = 0;
  std::array<std::vector<float>, 3> planes;
};

// The planes as an image of the same size, and back.
Image3 image_of(const XybPlanes& planes);
XybPlanes planes_of(const Image3& image);
// An image over the planes' own samples, not a copy, for callers that only
// read it; the planes must outlive it.
Image3 borrowed_image_of(const XybPlanes& planes);

// A forced layout of a frame, for callers that chose it themselves (tests,
// and later the strategy search and the adaptive quantiser).
struct VardctFramePlan {
  // ceil(width / 8) x ceil(height / 8) blocks; empty: every block an 8x8 DCT.
  AcStrategyMap strategy;
  // One byte (1-255) per block of the same grid; a transform is quantised
  // with the byte of its top-left block. Empty: the frame's uniform byte.
  std::vector<uint8_t> quant_field;
  // The matrix set the frame quantises with and signals; null: the format's
  // default matrices.
  const QuantMatrixSet* matrices = nullptr;
  // Splines a decoder draws over the frame (curves only, every one
  // writable): the frame codes its planes minus them and signals them in
  // its global section; null or empty: none.
  const SplineSet* splines = nullptr;
  // The frame's quantisation-matrix scale levels (the content analysis): the
  // header's X level is at least the first, its B level is the second.
  FrameQmLevels qm_levels;
  // Most full 8x8 blocks of the frame are flat: the filter's sharpness
  // follows (epf_sharpness_for_distance).
  bool flat_content = false;
  // The content analysis found sharp blue or red-green edges: from Medium
  // on, the adaptive quantiser bytes rise where a block's detail lies in
  // its chroma (boost_chroma_texture_blocks).
  bool chroma_texture_boost = false;
  // `matrices` is the alternate set the content analysis chooses for
  // saturated colour edges: the layout search prices the colour a candidate
  // loses along them.
  bool alternate_matrices = false;
  // The content analysis switched the custom tables on (the frame
  // quantises with them where the tier and distance have them and the
  // alternate set is off); the spline pricing follows.
  bool custom_matrices = false;
  // The patches the frame draws (null or no entries: none). The frame codes
  // its planes minus the patches, signals them and adds them back to its
  // reconstruction; the frames they draw from go ahead of it.
  const FramePatches* patches = nullptr;
  // A frame that only feeds patches of later frames: not shown, saved in
  // this slot (0..3) before the colour transform, its size signalled as a
  // crop of the image.
  std::optional<uint32_t> reference_slot;
  // The perceptual loop's leading judge is the visible-difference one (the
  // settings' choice); else SSIMULACRA2 leads.
  bool cv_judge_primary = false;
  // The order the groups' sections are stored in (frame_section_order): 0
  // the standard order, 1 centre first, 2 diagonals first.
  uint8_t group_order = 0;
  // The layout search learns each group's rate prices from a trial
  // selection where the tier has that trial (the settings' switch).
  bool rate_price_trial = true;
  // What the three planes hold: 0 X, Y, B; 1 Cb, Y - 128/255, Cr (the frame
  // signals the YCbCr transform); 2 R, G, B. Planes of a mode other than 0
  // belong in an image header without XYB: the frame writes no matrix scale
  // levels (a decoder takes the neutral ones) and gives no turn to the
  // quantiser loop, whose judges read XYB.
  uint8_t colour_mode = 0;
  // The base correlations of chroma from luma the frame signals and predicts
  // its first and third planes with (the default: those of XYB).
  CflParams cfl;
  // The XYB planes of the same picture (the frame's size), for planes that
  // are not XYB: the adaptive quantiser field is measured on them. Null: on
  // the frame's own planes.
  const XybPlanes* field_planes = nullptr;
  // The encode's lossy settings. The frame dequantises with their quant
  // biases, as the image metadata gives them to a decoder, and its layout
  // search reads them; a frame without them (null: the format's biases)
  // must fix its layout or its quantiser bytes in the plan.
  const LossySettings* lossy = nullptr;
  // Told the index of each of the planes the frame codes once it reads that
  // plane no more (a caller that lent the frame planes of its own may then
  // put them back); null: nobody.
  const std::function<void(size_t)>* coded_plane_done = nullptr;
};

// What a lossy frame writer carries from pass to pass until the frame is
// written: the frames that go ahead of it (a dots frame), the frame's own
// XYB image and the patches it draws from those frames, the splines it
// carries, and what the writer may search the image for.
struct FrameVariantState {
  BitWriter bit_writer;
  XybPlanes image;
  std::vector<PatchEntry> patch_entries;
  std::optional<SplineSet> splines;
  SplineSearchOptions spline_search;
  // Greyscale input (the same grey in all three colours): the frame's
  // content analysis does not run.
  bool grey = false;
  // The encode's settings choose the visible-difference judge to lead the
  // perceptual loop: every plan made for the frame carries it.
  bool cv_judge_primary = false;
  // The settings' group order: every plan made for the frame carries it.
  uint8_t group_order = 0;
  // The settings' rate-priced trial switch, carried the same way.
  bool rate_price_trial = true;
  // The encode's lossy settings: every plan made for the frame carries them.
  const LossySettings* lossy = nullptr;
  // The same samples as `image`, as an image, when the writer's caller
  // keeps one for as long as the frame is written.
  const Image3* image_copy = nullptr;
  // What the caller fixes in every frame written for the state (tests and
  // measuring tools; null: the writer's own choices).
  const VardctFrameControls* controls = nullptr;
};

// The quantiser byte of every transform of a frame without a quantiser
// field of its own: an AC step of distance / 0.84 over the global scale.
uint8_t uniform_quant_byte(const FrameParams& params);

// Appends the whole VarDCT frame (frame header, TOC, sections) for the XYB
// planes to `out`, which must be byte-aligned. `alpha`, when given, is the
// image's one extra channel (width x height integer samples), coded as
// modular data of the frame as `alpha_options` say (none: 8-bit, lossless). When `reconstruction` is
// given it receives the XYB planes a decoder rebuilds. `plan`, when given,
// fixes the transforms and quantiser bytes; a plan that does not fit the
// frame is an internal error. A frame whose plan fixes neither (or without
// a plan) chooses its layout from the encode's lossy settings, which the
// plan must then carry (an internal error otherwise). `pass_shifts` lists the progressive passes
// (one shift per pass, never increasing, ending at 0; empty: one pass). A DC
// level outside the coded range is an error (text returned), with nothing
// appended. `tier` picks what the frame may do (its speed flags). `noise`,
// when given, asks for the decoder's noise (noise_params_for_frame: a sensor
// model, an estimate, which also denoises the planes the frame codes, or
// explicit values). A frame that is not `is_last` is kept as reference 0
// (after the colour transform) for a frame blended over it. With `lf_frame`
// a last frame without alpha whose LF image exceeds 8 blocks on a side sends
// that image ahead as a squeezed LF frame, from which a decoder takes every
// block's DC (a partial file then shows the LF image first).
// `pool`, when given, runs the frame's per-group work (the quantiser field
// and chroma from luma per LF group; quantisation, tokens and AC sections per
// group; the reconstruction's filters) with at most its thread count taking
// part, `scratch` being the calling thread's; without it the frame runs on
// the calling thread alone. The bytes never depend on the pool.
// `xyb_image`, when given, holds the same samples as `xyb` (an image of the
// same size): the searches that read the coded planes as an image read it
// instead of a copy whenever the frame codes `xyb` as it is.
// `controls`, when given, fixes what they name in place of the frame's own
// choices; the frame's report goes to `report` and to `controls->report`,
// each when given, once the frame is written.
std::optional<std::string> encode_vardct_frame(const XybPlanes& xyb, const std::vector<int32_t>* alpha,
                                               float distance, WorkerScratch& scratch, BitWriter& out,
                                               XybPlanes* reconstruction, const VardctFramePlan* plan = nullptr,
                                               std::span<const uint32_t> pass_shifts = {},
                                               SpeedTier tier = SpeedTier::Fast, const NoiseRequest* noise = nullptr,
                                               bool is_last = true, bool lf_frame = false,
                                               const VardctAlphaOptions* alpha_options = nullptr,
                                               ThreadPool* pool = nullptr, const Image3* xyb_image = nullptr,
                                               const VardctFrameControls* controls = nullptr,
                                               VardctFrameReport* report = nullptr);

// The filter sharpness every block of a frame carries (1 .. 7): lower at
// large distances, 7 for flat content at moderate ones.
uint32_t epf_sharpness_for_distance(bool flat, float distance);

// The loop filters of a frame. Unless the caller fixes them they come from the
// frame parameters of the distance (smoothing flag, filter passes and sigma
// values) and epf_sharpness_for_distance, and from MediumSlow on the filter
// setting is searched on the reconstruction. With gaborish the frame
// sharpens its planes before the transforms; the reconstruction is smoothed
// and filtered as the decoder does.
struct VardctLoopFilters {
  bool gaborish = false;
  uint32_t iterations = 0;  // 0 .. 3
  uint32_t sharpness = 0;   // 0 .. 7, every block
  bool sigma_custom = false;
  float quant_mul = 0.46f;
  float pass0_sigma_scale = 0.9f;
  // Noise values the frame signals (the decoder adds noise).
  std::optional<std::array<float, 8>> noise;
  // Leave the decoder's adaptive DC smoothing on (the reconstruction is
  // corrected for it); off, the frame asks the decoder to skip it. Without
  // the test hook the frame decides it from its DC; a frame whose DC comes
  // from an LF frame is never smoothed.
  bool dc_smoothing = false;
  // Search the filter setting on the reconstruction (one pass, 0.5 <=
  // distance <= 24, at least 16 x 16), starting from the fields above.
  bool search = false;
};
// The adaptive quantiser field and the trellis of the final quantisation,
// each on or off (the default record: both on). Without the field every
// block takes the frame's uniform byte (uniform_quant_byte) and the
// block-shape search starts from that; without the trellis the levels stay
// the dead-zone quantiser's. A plan's own quantiser bytes are kept either
// way.
struct VardctQuantisationSwitches {
  bool adaptive_field = true;
  bool trellis = true;
  // The quant-field loop's trial encodes take the blocks whose cache keys
  // hold from its block memo; off, each re-encodes its whole group (the
  // same bytes, slower).
  bool block_memo = true;
  // The quant-field loop hands its result over as every group's tokens and
  // DC, which the frame writes; off, the frame tokenises its groups again
  // after the loop (the same bytes).
  bool loop_outputs = true;
  // Each transform's colour count is kept for the code at its first block
  // and taken again while that code stays there; off, every quantisation
  // with the trellis counts it again (the same bytes, slower).
  bool colour_counts = true;
  // After a change of the X DC correlation the frame quantises again only
  // the X DC (and makes the X pixels again) from the levels it holds; off,
  // it quantises every transform again (the same bytes, slower).
  bool x_dc_alone = true;
};

// What a frame signalled and did, for a caller that asks (tests and
// measuring tools).
struct VardctFrameReport {
  // The filter fields the frame signalled (after a search).
  VardctLoopFilters loop_filters;
  // The LF chroma-from-luma factors the frame signalled.
  LfFactors lf_factors;
  // The frame's DC went out as an LF frame of its own, ahead of it.
  bool lf_frame = false;
  // The LF scales the frame signalled, relative to the format's LF steps
  // (after the scale search and the DC refinements).
  LfScales lf_scales;
  // The bits of the LF-group and pass-group sections (and of the LF frame):
  // the part of a frame that grows with its area.
  uint64_t group_section_bits = 0;
  // What the quant-field loop did (not ran when the tier or the frame gives
  // it no turn).
  QuantFieldLoopReport quant_field_loop;
  // The map the tier's block-shape search chose (choose_frame_layout);
  // empty when it did not search.
  AcStrategyMap chosen_layout;
  // The bits each coefficient-order set the frame priced takes as written
  // (its block-context map, HF global section and pass-group sections, the
  // sections in whole bytes from two groups on), the frame's computed set
  // first, and the index of the set it kept; empty when it priced none.
  std::vector<uint64_t> order_set_bits;
  size_t order_set_kept = 0;
  // The same measure of the sections the frame wrote.
  uint64_t ac_section_bits = 0;
};

// What a caller (tests, measuring tools) fixes in the lossy frames of an
// encode in place of their own choices, and where they report. A default
// record fixes nothing: the frames write what they write without one. The
// record belongs to the caller and outlives the encode; an encode only reads
// it and writes `*report`, so a record with a report serves one encode at a
// time.
struct VardctFrameControls {
  // Every frame signals these filters instead of its own.
  std::optional<VardctLoopFilters> loop_filters;
  VardctQuantisationSwitches quantisation;
  // The refinements of the frames' quantised DC.
  DcRefinementSwitches dc_refinements;
  // Every frame carries exactly these splines (curves in the frame,
  // one-point records as dots ahead of it) instead of searching.
  std::optional<SplineSet> splines;
  // Receives the report of every frame in turn as it is written (the last
  // one written stays).
  VardctFrameReport* report = nullptr;
};

}  // namespace trovex
