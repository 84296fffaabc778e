// Lossy images coded without XYB: the frame colour modes YCbCr (1) and RGB
// (2). The caller's samples, normalised to [0, 1] in their own colour space,
// become the coded planes (Cb, Y - 128/255, Cr, or R, G, B); the frame's
// base colour correlation is measured on them, its matrix set built from
// them, and they are coded by the VarDCT frame or the lossy modular frame
// as the frame route says, under an image header that says the image is
// not XYB-encoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codestream.h"
#include "frame/vardct.h"
#include "image.h"
#include "lossy_settings.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// The coded planes of interleaved samples (8-bit, or 16-bit of `bits` bits)
// with `per_pixel` samples per pixel: the first sample (grey) or the first
// three (colour) of every pixel over [0, 1] (16-bit samples clamped to their
// largest value), then in mode 1 plane 0 = (B - Y) / 1.772, plane 1 = Y -
// 128/255, plane 2 = (R - Y) / 1.402 with Y = 0.299 R + 0.587 G + 0.114 B,
// in mode 2 the planes R, G, B. Grey takes its one sample as R, G and B.
// Any other mode is an internal error.
Fallible<Image3> coded_planes_of(std::span<const uint8_t> samples8, std::span<const uint16_t> samples16,
                                 uint32_t bits, uint32_t per_pixel, bool grey, uint8_t mode, uint64_t width,
                                 uint64_t height);

// How the first and third coded planes follow the second one: the sums of
// the products of neighbour differences over the whole image and per 64 x 64
// tile (pairs crossing a tile edge count only for the whole image), and the
// threshold below which a tile holds too little of the second plane's
// detail to be asked.
struct PlaneGradientStatistics {
  std::array<double, 3> global{};            // sum dY^2, sum dX dY, sum dB dY
  std::vector<std::array<double, 3>> tiles;  // the same per tile, row by row
  double threshold = 0.0;
};
PlaneGradientStatistics plane_gradient_statistics(const Image3& planes);

// The slope of plane 0 (channel 1) or plane 2 (channel 2) over plane 1: the
// global ratio clamped to [-4, 4] (0 for a flat second plane); with YCbCr
// planes, when more than a tenth of the tiles lie more than 1.4 away from it,
// the slope on a 1/64 grid that the most tiles agree with instead.
float estimate_base_correlation(const PlaneGradientStatistics& stats, uint32_t channel, uint8_t mode);

// The frame's base correlations of the coded planes: both slopes, through
// half precision, and the colour factor 84.
CflParams coded_planes_base_correlation(const Image3& planes, uint8_t mode);

// What the encode of coded planes did, for a caller that asks (tests): the
// lossy modular frame was written instead of the VarDCT frame, and the
// planes a decoder rebuilds from the VarDCT frame (coded planes; empty when
// the modular frame was written).
struct CodedPlanesReport {
  bool modular = false;
  XybPlanes reconstruction;
};

// The whole file of coded planes of mode 1 or 2 (consumed): the signature,
// size header, image header (not XYB-encoded; the lossy modular frame's
// samples at 16 bits), the frame of the route the settings choose, and the
// container the settings need. `linear`, when given, holds the image's
// linear-light planes, from which the lossy modular route measures the
// image's activity (without them that route is not tried) and, for colour
// images, the VarDCT frame its adaptive quantiser field (through their XYB
// form). Transparent pixels are refilled from their neighbours first when
// the settings' frame switch is on. `lossy` is the encode's lossy settings,
// tuned for the mode (apply_mode_tuning): the frames run on its pool, the
// frame's matrix set is built through it and it takes the frame's measured
// base correlations.
EncodeResult encode_coded_planes_image(Image3 coded, const Image3* linear, std::optional<AlphaPlane> alpha,
                                       const CodestreamSettings& settings, LossySettings& lossy,
                                       WorkerScratch& scratch, CodedPlanesReport* report = nullptr);

}  // namespace trovex
