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

// One row of the profile table: 79 one-byte flags, each 0 or 1. Every row
// contains the row of the faster tier before it.
struct SpeedProfile {
  std::array<uint8_t, SPEED_PROFILE_FLAG_COUNT> flags;

  // Flag `index` (0..78); an index out of range is a fatal error.
  bool flag(size_t index) const;
};

// The profile row of a tier. A tier value above 6 is a fatal error.
const SpeedProfile& speed_profile(SpeedTier tier);

// Shorthand for speed_profile(tier).flag(index).
bool speed_profile_flag(SpeedTier tier, size_t index);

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
  // [0, 25]); absent: the main distance.
  std::optional<float> extra_channel_distance;
  // Progressive pass count without a valid pass list; clamped to 1..4.
  std::optional<uint32_t> pass_count;
  // Intensity target in nits; absent means 255.
  std::optional<float> intensity_target;
  ColorEncoding color_encoding;
  std::shared_ptr<MetadataCompressor> metadata_compressor;
  // Threads of the worker pool, the calling thread included.
  uint64_t num_threads = available_processor_count();
  std::optional<NoiseRequest> noise;
  // Butteraugli distance; must be positive and finite.
  float distance = 1.0f;
  float min_nits = 0.0f;
  float linear_below = 0.0f;
  // Near-lossless radius b: samples snap to a grid of step 2b+1; 0 is exact.
  uint16_t near_lossless = 0;
  bool lossless = false;
  // Lossy encodes with alpha: refill the colour of fully transparent pixels.
  bool frame_switch = true;
  bool progressive = false;
  bool extra_effort = false;
  bool spline_strokes = false;
  bool spline_dots = false;
  bool relative_to_max_display = false;
  bool cv_judge_primary = false;
  bool upsampling_detection = false;
  bool ink_layer_trial = false;
  bool vector_layer_trial = false;
  bool squeeze_switch = false;
  bool block_analysis_switch = true;
  DecodingSpeed decoding_speed = DecodingSpeed::Slow;
  // 0 VarDCT, 1 VarDCT or lossy modular (the smaller by 1.08), 2 lossy modular.
  uint8_t lossy_route = 0;
  // 0 standard group order; other values a permuted order.
  uint8_t group_order = 0;
  // 0 XYB, 1 YCbCr, 2 RGB.
  uint8_t frame_mode = 0;
  SpeedTier speed_tier = SpeedTier::Fast;
  // Orientation minus one, 0..7.
  uint8_t orientation = 0;
};

// Options with every field at its default.
EncoderOptions encoder_options_default();

// A copy of `options` whose distance is the distance for `quality` (0..100,
// clamped; 100 → 0.05, 90 → 1.0, 30 → 6.4, low qualities → 25). A NaN
// quality is a fatal error.
EncoderOptions distance_from_quality(const EncoderOptions& options, float quality);

}  // namespace trovex
