// The header bundles at the start of every codestream: SizeHeader,
// ImageMetadata (with its bit depths, extra channel, colour encoding, tone
// mapping and transform data), and the small field writers that frame
// headers reuse.
//
// Fields go out least-significant bit first. A U32 field is a 2-bit selector
// followed by the extra bits of the selected distribution; a Bool is one bit;
// an F16 is the binary16 pattern of the value (see f16.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "bit_writer.h"
#include "color_encoding.h"
#include "image.h"

namespace trovex {

struct WorkerScratch;

// The forward XYB mixing matrix and its inverse, both row-major.
struct OpsinMatrices {
  std::array<float, 9> forward;
  std::array<float, 9> inverse;
};

// The default mixing matrix and its inverse, the values a decoder assumes
// when the header says the matrix is the default.
OpsinMatrices opsin_matrices_default();

// Everything write_image_metadata needs; it borrows, the caller owns.
struct ImageMetadataInput {
  const ColorEncoding* color_encoding = nullptr;
  const OpsinMatrices* opsin = nullptr;
  // The extra channel, if any; only its kind and bit depth are read.
  const AlphaPlane* alpha = nullptr;
  // Present means the profile is to be embedded.
  std::optional<std::span<const uint8_t>> icc_profile;
  // Custom upsampling weights: 15, 55 or 210 values.
  std::optional<std::span<const float>> upsampling_weights;
  std::optional<float> intensity_target;
  float min_nits = 0.0f;
  float linear_below = 0.0f;
  bool relative_to_max_display = false;
  bool lossless = false;
  bool xyb_encoded = false;
  bool grey = false;
  // The frames were coded by the lossy modular route.
  bool modular_frames = false;
  // Declare the alpha channel with 16 bits.
  bool alpha_16bit = false;
  // 0..3: 8, 10, 12, 16-bit integers; 4: 16-bit float; 5: 32-bit float.
  uint8_t bit_depth_index = 0;
  // Orientation minus one, 0..7.
  uint8_t orientation = 0;
};

// Largest image side the SizeHeader can hold.
inline constexpr uint32_t MAX_IMAGE_DIMENSION = (1u << 30) - 1;

// Image dimensions in pixels (1..2^30-1 each).
void write_size_header(uint64_t xsize, uint64_t ysize, BitWriter& writer);

// One dimension in the SizeHeader distribution.
void write_dimension(uint64_t value, BitWriter& writer);

// An enumerated value in the enumeration distribution (0..81).
void write_enum(uint32_t value, BitWriter& writer);

// A value in the frame-header crop distribution (below 2^30 + 18688).
void write_crop_u32(uint32_t value, BitWriter& writer);

// BitDepth bundles.
void write_int_bit_depth(uint32_t bits, BitWriter& writer);
void write_float_bit_depth(uint32_t bits, uint32_t exponent_bits, BitWriter& writer);

// A ColourEncoding bundle: enumerated white point and primaries, or their
// chromaticities when the code is custom (2); the transfer code, or the
// gamma exponent when one is set.
void write_color_encoding(const ColorEncoding& encoding, bool want_icc, bool grey,
                          BitWriter& writer);

// ImageMetadata, the ICC profile when present, then padding to a byte
// boundary. `scratch` lends a reusable buffer to the ICC compressor.
void write_image_metadata(const ImageMetadataInput& input, WorkerScratch* scratch,
                          BitWriter& writer);

// Whether the codestream headers can hold these colour codes: intent 0..3,
// white point D65/custom/E/DCI (1, 2, 10, 11), primaries
// sRGB/custom/BT.2100/P3 (1, 2, 9, 11), transfer
// BT.709/unknown/linear/sRGB/PQ/DCI/HLG (1, 2, 8, 13, 16, 17, 18) or a gamma
// exponent from 1/8192 to 1 in steps of 1e-7; custom chromaticities within
// +-2.097151 from which a decoder can build a colour profile (a white point
// inside the unit square with y above 0, primaries of non-zero y spanning a
// triangle wide enough that the matrix to XYZ fits a profile's numbers).
bool color_encoding_is_writable(const ColorEncoding& encoding);

}  // namespace trovex
