// The records every encode starts from and ends with: the options record and
// its defaults, the quality-to-distance mapping, the speed tiers with their
// feature profiles, and the result type of the encode entry points with its
// error type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "color_encoding.h"
#include "gain_map_input.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Speed tiers and their feature profiles.

enum class SpeedTier : uint8_t {
  UltraFast = 0,
  Fastest = 1,
  Fast = 2,
  Medium = 3,
  MediumSlow = 4,
  Slow = 5,
  ExtraSlow = 6,
};

inline constexpr size_t SPEED_TIER_COUNT = 7;
inline constexpr size_t SPEED_PROFILE_FLAG_COUNT = 79;

// The tier's name as the command line's status line shows it ("Fast").
const char* speed_tier_name(SpeedTier tier);

// The feature flags of a profile row, by what each one switches on. Flags
// whose reader is a stage of the lossy route not built yet say which stage
// will read them; the few that no stage reads keep their place in the table.
enum class SpeedFlag : uint8_t {
  // Lossy worker pool: all num_threads threads; clear, at most one thread per
  // 65536 pixels.
  LossyPoolAllThreads = 0,
  // AC strategy selection runs at all; the AC context map starts from the pair
  // map; the quantisation-matrix kinds in use are scanned.
  StrategySelection = 1,
  // The fast mode of the leaf-first strategy pass forms 4-row region groups.
  FastModeRegionGroups = 2,
  // The leaf-first strategy pass still decides quads whose 8x8 cost is high.
  DecideBusyQuads = 3,
  // The strategy selection picks one quantiser value per transform.
  QuantValueChoice = 4,
  // Content statistics of the frame even where the content analysis is off.
  ContentStatistics = 5,
  // Full chroma-from-luma search for YCbCr frames.
  CflSearchYcbcr = 6,
  // Read by the VarDCT frame encoder's DC coding.
  DcCodingFromFastest = 7,
  // DC rate-distortion optimisation.
  DcRateDistortion = 8,
  // Read by the VarDCT frame encoder's DC coding.
  DcCodingFromFast = 9,
  // Mode byte of the clustered code builder (extra channels, AC tokens).
  ClusteredCodeMode = 10,
  // Cluster-limit option of the AC token code builder.
  AcClusterLimit = 11,
  // Kept in the table; no stage reads it.
  Spare12 = 12,
  // Kept in the table; no stage reads it.
  Spare13 = 13,
  // Kept in the table; no stage reads it.
  Spare14 = 14,
  // Rectangular (8x16, 16x32, ...) transforms in the strategy search; the
  // per-tier quantisation-matrix presets.
  RectangularTransforms = 15,
  // Region pass at every distance, its shortlist and the second upgrade run.
  RegionShortlist = 16,
  // Large merge trial of the strategy selection.
  LargeMergeTrial = 17,
  // Reconstruction check of strategy variants.
  ReconstructionCheck = 18,
  // Rate-priced trial of the per-DC-group analysis (with block_analysis_switch).
  BlockRatePricing = 19,
  // Content analysis and custom quantisation matrices; low-distance presets and
  // region boost of the quantisation field.
  CustomQuantMatrices = 20,
  // Layout passes instead of the layout DP; quantisation spread; matrix variant.
  LayoutPasses = 21,
  // Region re-tiling with transforms up to 32x32 (else up to 16x16).
  RegionTransformsTo32 = 22,
  // Layout passes also on a shifted block grid.
  ShiftedLayoutGrids = 23,
  // All three grid shifts instead of one.
  AllGridShifts = 24,
  // Layout DP of the strategy selection.
  LayoutDp = 25,
  // Full chroma-from-luma search.
  CflFullSearch = 26,
  // Reconstruction image of the frame encoder.
  ReconstructionImage = 27,
  // Choice of the opsin variant of the XYB conversion.
  OpsinVariantChoice = 28,
  // Coefficient orders computed from a statistics encode.
  ComputedCoeffOrders = 29,
  // AC contexts clustered from per-context histograms (else the pair map).
  AcContextHistograms = 30,
  // Read by the VarDCT frame encoder's DC coding.
  DcCodingFromMediumSlow = 31,
  // DC requantisation and the DC X-multiplier tuning.
  DcRequantization = 32,
  // Chroma-from-luma maps and the LF Y-to-X search.
  CflMaps = 33,
  // Kept in the table; no stage reads it.
  Spare34 = 34,
  // Kept in the table; no stage reads it.
  Spare35 = 35,
  // The lossy modular candidate beside VarDCT (lossy route 1).
  LossyModularCandidate = 36,
  // Spline detection (with the spline options and slow decoding).
  SplineDetection = 37,
  // The command line's extra_effort.
  ExtraEffort = 38,
  // Kept in the table; no stage reads it.
  Spare39 = 39,
  // The command line's vector_layer_trial.
  VectorLayerTrial = 40,
  // Saturated-pixel pre-pass of the AC group encoding.
  SaturatedPixelPrepass = 41,
  // Approximate patch tiles (a tolerance scale above 0).
  ApproximatePatchTiles = 42,
  // Exact cost factor (1.0 instead of 0.995) of the clustered code builder.
  ExactClusterFactor = 43,
  // LZ77 match search (else run-length matches only); group work and LZ77
  // buffers limited to eight at a time.
  LzMatchSearch = 44,
  // ANS coding of the modular streams (else prefix codes).
  AnsCoding = 45,
  // Per-channel predictor scoring (else gradient or weighted predictor).
  PredictorScoring = 46,
  // Reversible colour transform search.
  ColourTransformSearch = 47,
  // The colour transform search reads every row.
  ColourTransformEveryRow = 48,
  // The colour transform search reads every fourth row (else every 16th).
  ColourTransformEveryFourthRow = 49,
  // Weighted-predictor preset search.
  WpPresetSearch = 50,
  // Local palettes: all built first, a coverage test, shared index statistics.
  LocalPaletteCoverage = 51,
  // Predictor scoring of local palettes on every fourth group.
  SparsePredictorScoring = 52,
  // Weighted channels get contexts by the weighted predictor's error.
  WpErrorContexts = 53,
  // The frame is also coded without palette and the shorter kept.
  PaletteFreeRetry = 54,
  // Learned MA trees; the weighted predictor in near-lossless frames.
  LearnedTrees = 55,
  // Tree-learning probes before the candidates (slow decoding only).
  LearnedTreeProbes = 56,
  // Larger sample budgets after a costly probe.
  ProbeBudgetRaise = 57,
  // Larger tree-learning sample budgets.
  LargerTreeBudgets = 58,
  // Large groups as a second group geometry (slow decoding only).
  LargeGroupGeometry = 59,
  // Second tree-learning phase keeps the caller's budget and candidates.
  FullSecondPhase = 60,
  // Probes are dropped and the trees relearned for the candidates.
  RelearnAfterProbes = 61,
  // Global palette search.
  GlobalPalette = 62,
  // Local palettes per group.
  LocalPalettes = 63,
  // Context-tree candidate of weighted frames.
  ContextTreeCandidate = 64,
  // Cell and region layering of the lossless driver.
  CellLayering = 65,
  // Quantisation-field loop of the VarDCT frame encoder.
  QuantFieldLoop = 66,
  // Secondary perceptual judge and final polish pass of the quantisation loop.
  SecondaryCvJudge = 67,
  // Tile pass (large transforms) of the quantisation loop.
  TileTransformPass = 68,
  // Pair-block pass of the quantisation loop; layout passes collect proposals.
  PairBlockPass = 69,
  // Alternative coefficient-order sets.
  CoeffOrderCandidates = 70,
  // Full frame chroma-from-luma DC factor estimate (else a scan).
  FullFrameCflFactor = 71,
  // AC groups always re-encoded with the new orders.
  AcReencode = 72,
  // Mode bit of the token-stream code rebuild (DC coding, extra channels).
  StreamRebuildMode = 73,
  // Extra effort of the entropy-code builder.
  EntropyExtraEffort = 74,
  // Priced LZ77 with 64 candidates; plain and run pricing of the top level.
  WideLz77Pricing = 75,
  // Optimal second LZ77 parse (else greedy).
  OptimalLz77Parse = 76,
  // Weighted-predictor presets tried when refining for the tree.
  WpPresetTrial = 77,
  // Second tree-learning phase tries 7 predictors.
  MorePredictors = 78,
};

// One row of the profile table: 79 one-byte flags, each 0 or 1. Every row
// contains the row of the faster tier before it.
struct SpeedProfile {
  std::array<uint8_t, SPEED_PROFILE_FLAG_COUNT> flags;

  // Flag `index` (0..78); an index out of range is a fatal error.
  bool flag(size_t index) const;
  bool flag(SpeedFlag f) const { return flag(static_cast<size_t>(f)); }
};

// The profile row of a tier. A tier value above 6 is a fatal error.
const SpeedProfile& speed_profile(SpeedTier tier);

// Shorthand for speed_profile(tier).flag(f).
bool speed_profile_flag(SpeedTier tier, SpeedFlag f);

// Decoding-speed trade-off of the lossless route.
enum class DecodingSpeed : uint8_t {
  Fastest = 0,
  Fast = 1,
  Slow = 2,
};

// ---------------------------------------------------------------------------
// Errors and results.

// The caller-caused errors of the encode entry points. Each kind carries its
// fields; message() is the error's display text.
class EncodeError {
 public:
  struct ZeroDimensions {
    friend bool operator==(const ZeroDimensions&, const ZeroDimensions&) = default;
  };
  // Lengths as the entry counts them: samples (8- or 16-bit), not bytes.
  struct BufferSizeMismatch {
    uint64_t expected = 0;
    uint64_t actual = 0;
    friend bool operator==(const BufferSizeMismatch&, const BufferSizeMismatch&) = default;
  };
  // Pixel counts.
  struct AlphaSizeMismatch {
    uint64_t expected = 0;
    uint64_t got = 0;
    friend bool operator==(const AlphaSizeMismatch&, const AlphaSizeMismatch&) = default;
  };
  struct InvalidDistance {
    float distance = 0.0f;
    friend bool operator==(const InvalidDistance&, const InvalidDistance&) = default;
  };
  struct DimensionsTooLarge {
    uint64_t width = 0;
    uint64_t height = 0;
    friend bool operator==(const DimensionsTooLarge&, const DimensionsTooLarge&) = default;
  };
  // `bytes` is the largest u64 when the size computation overflowed, and 0
  // when the size is not known (an allocation that failed deep in the encode).
  struct AllocationFailed {
    uint64_t bytes = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    friend bool operator==(const AllocationFailed&, const AllocationFailed&) = default;
  };
  struct InvalidGainMapMetadata {
    std::string text;
    friend bool operator==(const InvalidGainMapMetadata&, const InvalidGainMapMetadata&) = default;
  };
  struct GainMapError {
    std::string text;
    friend bool operator==(const GainMapError&, const GainMapError&) = default;
  };
  // An option value that the file cannot carry (an orientation above 7, a
  // colour encoding the header has no code for, a sample depth code other
  // than 1, 2 or 3, ...); the text names it.
  struct InvalidOption {
    std::string text;
    friend bool operator==(const InvalidOption&, const InvalidOption&) = default;
  };

  enum class Kind : uint8_t {
    ZeroDimensions,
    BufferSizeMismatch,
    AlphaSizeMismatch,
    InvalidDistance,
    DimensionsTooLarge,
    AllocationFailed,
    InvalidGainMapMetadata,
    GainMapError,
    InvalidOption,
  };

  // The largest image side, in pixels, that the encoder accepts.
  static constexpr uint64_t MAX_DIMENSION = (uint64_t{1} << 30) - 1;

  using Value =
      std::variant<ZeroDimensions, BufferSizeMismatch, AlphaSizeMismatch, InvalidDistance,
                   DimensionsTooLarge, AllocationFailed, InvalidGainMapMetadata, GainMapError,
                   InvalidOption>;

  // Implicit from each kind: `return EncodeError::ZeroDimensions{};`.
  EncodeError(ZeroDimensions e) : value_(e) {}
  EncodeError(BufferSizeMismatch e) : value_(e) {}
  EncodeError(AlphaSizeMismatch e) : value_(e) {}
  EncodeError(InvalidDistance e) : value_(e) {}
  EncodeError(DimensionsTooLarge e) : value_(e) {}
  EncodeError(AllocationFailed e) : value_(e) {}
  EncodeError(InvalidGainMapMetadata e) : value_(std::move(e)) {}
  EncodeError(GainMapError e) : value_(std::move(e)) {}
  EncodeError(InvalidOption e) : value_(std::move(e)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }

  // The fields of a given kind, or null when the error is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text, for example "image dimensions must be non-zero".
  std::string message() const;

  friend bool operator==(const EncodeError&, const EncodeError&) = default;

 private:
  Value value_;
};

// Writes message().
std::ostream& operator<<(std::ostream& out, const EncodeError& error);

// The result of an encode: the finished file's bytes, or one EncodeError.
class EncodeResult {
 public:
  EncodeResult(std::vector<uint8_t> bytes) : value_(std::move(bytes)) {}
  EncodeResult(EncodeError error) : value_(std::move(error)) {}
  // Lets an entry point write `return EncodeError::ZeroDimensions{};`.
  template <class E>
  requires(std::is_constructible_v<EncodeError, E> &&
           !std::is_same_v<std::remove_cvref_t<E>, EncodeError>) EncodeResult(E&& error)
      : value_(EncodeError(std::forward<E>(error))) {}

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The bytes of a successful result; calling these on an error is a fatal error.
  const std::vector<uint8_t>& bytes() const&;
  std::vector<uint8_t>& bytes() &;
  std::vector<uint8_t> take_bytes();

  // The error of a failed result; calling this on a success is a fatal error.
  const EncodeError& error() const;

 private:
  std::variant<std::vector<uint8_t>, EncodeError> value_;
};

// ---------------------------------------------------------------------------
// Options.

struct VardctFrameControls;  // frame/vardct.h
class ThreadPool;            // thread_pool.h

// Compressor for the Exif and XMP boxes, supplied by the caller and shared by
// every copy of the options that holds it. An error it returns is passed on
// unchanged by the container writer.
class MetadataCompressor {
 public:
  virtual ~MetadataCompressor() = default;
  virtual EncodeResult compress(std::span<const uint8_t> bytes) const = 0;
};

// Noise-synthesis request: a kind (0 = none; 1 = photon noise at the ISO
// speed of params[0]) and up to eight parameters. Kinds 1 and 2 take effect
// only when params[0] is positive.
struct NoiseRequest {
  uint8_t kind = 0;
  std::array<float, 8> params{};
};

// The default thread count: the processors this process may run on, as its
// CPU affinity mask says (taskset and container limits narrow it); the online
// processors when the mask cannot be read, 1 when neither is known.
uint64_t available_processor_count();

// The single options record of the encode entry points. The options own their
// buffers, pass list and gain-map request and hold one share of the
// compressor: copying them deep-copies every buffer and takes one more share,
// destroying them releases everything and gives the share back.
// A default-constructed record equals encoder_options_default().
// The fields of the lossy route are accepted and kept; the stages of the lossy
// path named at each field will read them.
struct EncoderOptions {
  // ICC profile embedded in the image metadata.
  std::optional<std::vector<uint8_t>> icc_profile;
  // Payload of the container's Exif box.
  std::optional<std::vector<uint8_t>> exif;
  // Payload of the container's xml box.
  std::optional<std::vector<uint8_t>> xmp;
  // Explicit progressive pass list, one downsampling shift per pass; used only
  // with 1..11 entries, each below 4, never increasing, the last 0.
  std::optional<std::vector<uint32_t>> pass_shifts;
  std::optional<GainMapInput> gain_map;
  // Distance of the alpha channel in lossy encodes (NaN → 0, clamped to
  // [0, 25]); absent: the main distance. Read by the extra-channel coder and
  // the lossy modular route once built.
  std::optional<float> extra_channel_distance;
  // Progressive pass count without a valid pass list; clamped to 1..4.
  std::optional<uint32_t> pass_count;
  // Intensity target in nits; absent means 255.
  std::optional<float> intensity_target;
  ColorEncoding color_encoding;
  std::shared_ptr<MetadataCompressor> metadata_compressor;
  // Threads of the worker pool, the calling thread included.
  uint64_t num_threads = available_processor_count();
  // Turned into the frame's noise parameters by the VarDCT frame encoder.
  std::optional<NoiseRequest> noise;
  // Butteraugli distance; must be positive and finite.
  float distance = 1.0f;
  float min_nits = 0.0f;
  float linear_below = 0.0f;
  // Near-lossless radius b: samples snap to a grid of step 2b+1; 0 is exact.
  uint16_t near_lossless = 0;
  bool lossless = false;
  // Lossy encodes with alpha: the frame driver refills the colour of fully
  // transparent pixels.
  bool frame_switch = true;
  bool progressive = false;
  bool extra_effort = false;
  // The stroke and dot passes of the spline detection (slow decoding and the
  // tiers with spline detection only).
  bool spline_strokes = false;
  bool spline_dots = false;
  bool relative_to_max_display = false;
  // The perceptual loop's primary judge and the quantisation-matrix bands;
  // read by the lossy settings once built.
  bool cv_judge_primary = false;
  // Lets the lossless driver look for content upscaled by 8, 4 or 2.
  bool upsampling_detection = false;
  // The ink- and vector-layer trials of the lossy route.
  bool ink_layer_trial = false;
  bool vector_layer_trial = false;
  // The XYB VarDCT frames without alpha write their DC planes as a squeezed
  // LF frame ahead of them (where the DC image is over 8 blocks wide or
  // high); also skips the ink trials.
  bool squeeze_switch = false;
  // With the profile's rate-priced trial, the per-DC-group analysis.
  bool block_analysis_switch = true;
  DecodingSpeed decoding_speed = DecodingSpeed::Slow;
  // The lossy frame driver's route: 0 VarDCT, 1 VarDCT or lossy modular (the
  // smaller by 1.08), 2 lossy modular.
  uint8_t lossy_route = 0;
  // 0 standard group order; other values a permuted order (VarDCT frame
  // assembly).
  uint8_t group_order = 0;
  // Colour mode of lossy frames: 0 XYB, 1 YCbCr, 2 RGB.
  uint8_t frame_mode = 0;
  SpeedTier speed_tier = SpeedTier::Fast;
  // Orientation minus one, 0..7.
  uint8_t orientation = 0;
  // Internal, for tests and measuring tools: what the lossy frames take in
  // place of their own choices, and the report they fill in (see
  // VardctFrameControls). The record is the caller's and outlives the
  // encode; null, as in every record the command line builds: the frames
  // choose everything themselves.
  const VardctFrameControls* frame_controls = nullptr;
  // Internal: the pool whose workers the encode runs on, through shares of
  // it (thread_pool_share), in place of pools of its own. The layer trials
  // set it for the two encodes they run side by side; null, as in every
  // record the command line builds: the encode starts its own pools.
  ThreadPool* worker_pool = nullptr;
};

// Options with every field at its default.
EncoderOptions encoder_options_default();

// A copy of `options` whose distance is the distance for `quality` (0..100,
// clamped; 100 → 0.05, 90 → 1.0, 30 → 6.4, low qualities → 25). A NaN
// quality gives a NaN distance, which the encode entries refuse with
// InvalidDistance.
EncoderOptions distance_from_quality(const EncoderOptions& options, float quality);

}  // namespace trovex
