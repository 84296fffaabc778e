// How the ssimulacra2 tool turns stored samples into linear sRGB: the sRGB
// transfer by default, the file's own ICC profile when it is a matrix/TRC
// profile (RGB) or a grey TRC profile, or the gamma and chromaticities of its
// gAMA and cHRM chunks, or the code points of a cICP chunk, which outrank
// all of those.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct SampleDecoding {
  // Linear value of every stored code, per colour channel (grey files use
  // table 0 for all three); 2^bit_depth entries each.
  std::array<std::vector<float>, 3> tables;
  // The same per channel as a function of the stored value in [0, 1], for
  // values between codes (alpha-blended samples).
  std::array<std::function<double(double)>, 3> curves;
  // Linear sRGB from the profile's linear RGB; absent for sRGB and grey data.
  bool has_matrix = false;
  std::array<double, 9> matrix{};
};

// The decoding of `bit_depth`-bit samples (8 or 16) of a file with
// `colour_channels` (1 or 3) whose embedded ICC profile is `profile` (empty
// when there is none). A profile that cannot be used (a LUT-based one, a
// mismatched colour space, a damaged one) leaves the sRGB decoding and sets
// `note` to say why.
SampleDecoding sample_decoding(int bit_depth, int colour_channels, const std::vector<uint8_t>& profile,
                               std::string& note);

// The chromaticities of a cHRM chunk: white x, y; red x, y; green x, y; blue
// x, y.
using Chromaticities = std::array<double, 8>;

// The decoding of `bit_depth`-bit samples of a file without a profile or sRGB
// chunk, described by a gAMA chunk's encoding exponent `gamma` (stored =
// linear^gamma; none: the sRGB curve) and a cHRM chunk's chromaticities
// (none: sRGB's). White points other than D65 are adapted to it (Bradford),
// as a profile's are. Chromaticities no colour space can be built on (a zero
// y, a singular matrix) leave sRGB's and set `note` to say why.
SampleDecoding chunk_decoding(int bit_depth, int colour_channels, std::optional<double> gamma,
                              const std::optional<Chromaticities>& chromaticities, std::string& note);

// The decoding of `bit_depth`-bit samples described by a cICP chunk's code
// points (primaries, transfer, matrix, full range). Only RGB data (matrix 0)
// at full range with BT.709/sRGB (1), BT.2020 (9) or Display P3 (12)
// primaries and the BT.709 (1, 6, 14, 15), linear (8), sRGB (13), PQ (16) or
// HLG (18) transfer is described; anything else gives nothing, and the caller
// falls back to the file's other chunks. PQ and HLG put their reference
// white (203 cd/m^2; HLG signal 0.75) at 1.0, as SDR white.
std::optional<SampleDecoding> cicp_decoding(int bit_depth, int colour_channels, int primaries, int transfer,
                                            int matrix, int full_range);

// The same description for samples of `bit_depth` bits: the tables made again
// from the curves.
SampleDecoding decoding_at_depth(const SampleDecoding& decoding, int bit_depth);

// Whether two descriptions give the same linear sRGB for every stored value,
// up to the rounding their encodings carry (an ICC profile stores its gamma
// and matrix in fixed point; a PNG chunk in its own units): within
// `EQUIVALENT_DECODING_TOLERANCE` on a grid of stored values. sRGB and a pure
// gamma of 2.2 differ by about 4e-3 and are not equivalent.
inline constexpr double EQUIVALENT_DECODING_TOLERANCE = 5e-4;
bool decodings_equivalent(const SampleDecoding& a, const SampleDecoding& b);
