// How the ssimulacra2 tool turns stored samples into linear sRGB: the sRGB
// transfer by default, the file's own ICC profile when it is a matrix/TRC
// profile (RGB) or a grey TRC profile, or the gamma and chromaticities of its
// gAMA and cHRM chunks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SampleDecoding {
  // Linear value of every stored code, per colour channel (grey files use
  // table 0 for all three); 2^bit_depth entries each.
  std::array<std::vector<float>, 3> tables;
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
