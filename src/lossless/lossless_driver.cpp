/*
 * Encodes an image as a complete lossless codestream: size header, image header, then one plain
 * modular frame, closed by finish_codestream. Both public entry points move their planes into
 * encode_lossless and differ only in whether a predictor is forced. The headers must be written
 * before the frame, as all three go into the same BitWriter in stream order.
 */
#include "lossless/lossless_driver.h"

#include <algorithm>
#include <utility>

#include "check.h"
#include "frame/modular.h"
#include "image_header.h"
#include "lossless/encoder.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// The frame takes the larger of the two depths: 10-bit colour with U8 alpha gives 10, and 8-bit
// colour with I32 alpha gives 32. A null alpha counts as depth 0. Only the low byte of the colour
// depth is used.
uint32_t lossless_frame_bit_depth(uint32_t colour_bit_depth, const AlphaPlane* alpha) {
  uint32_t alpha_depth = 0;
  if (alpha != nullptr) {
    switch (alpha->kind) {
      case AlphaPlane::Kind::U8: alpha_depth = 8; break;
      case AlphaPlane::Kind::U16: alpha_depth = alpha->bit_depth; break;
      case AlphaPlane::Kind::I32: alpha_depth = 32; break;
    }
  }
  return std::max(colour_bit_depth & 0xFF, alpha_depth);
}

namespace {

EncodeResult encode_lossless(Image3 planes, std::optional<AlphaPlane> alpha, uint32_t bit_depth,
                             const CodestreamSettings& settings, std::optional<uint32_t> forced_predictor) {
  TROVEX_CHECK(bit_depth == 8 || bit_depth == 10 || bit_depth == 12 || bit_depth == 16,
               "lossless input bit depth is 8, 10, 12 or 16");
  // A grey image must leave planes 1 and 2 empty; a colour image needs all three of one size.
  TROVEX_CHECK(settings.grey ? planes.plane(1).empty() && planes.plane(2).empty()
                             : planes.plane(1).size() == planes.plane(0).size() &&
                                   planes.plane(2).size() == planes.plane(0).size(),
               "lossless planes match the grey flag");
  const AlphaPlane* alpha_ptr = alpha.has_value() ? &*alpha : nullptr;

  BitWriter writer = BitWriter::codestream();
  write_size_header(planes.xsize(), planes.ysize(), writer);
  write_lossless_image_header(settings, alpha_ptr, std::nullopt, writer);

  const uint32_t frame_depth = lossless_frame_bit_depth(bit_depth, alpha_ptr);
  const uint32_t channels = settings.grey ? 1 : 3;
  {
    // The pool and scratch live only for the frame; the pool is dropped before the codestream is
    // finished.
    ThreadPool pool = thread_pool_new(settings.num_threads, make_worker_scratch);
    std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
    // Patches, layering and upsampling detection are not part of the encoder
    // yet: the image is one plain frame.
    encode_modular_frame(planes, alpha_ptr, frame_depth, settings.progressive, channels, settings.speed_tier,
                         settings.decoding_speed, 1, settings.near_lossless != 0, pool, *scratch,
                         ModularFrameKind::plain(), true, true, writer, forced_predictor);
    thread_pool_drop(pool);
  }
  return finish_codestream(writer.take_bytes(), settings, alpha_ptr);
}

}  // namespace

EncodeResult encode_lossless_codestream(Image3 planes, std::optional<AlphaPlane> alpha,
                                        uint32_t bit_depth, const CodestreamSettings& settings) {
  return encode_lossless(std::move(planes), std::move(alpha), bit_depth, settings, std::nullopt);
}

EncodeResult encode_lossless_codestream_with_predictor(Image3 planes, std::optional<AlphaPlane> alpha,
                                                       uint32_t bit_depth, const CodestreamSettings& settings,
                                                       uint32_t forced_predictor) {
  // The check runs before the planes are moved from, and it accepts 0 to 13.
  TROVEX_CHECK(forced_predictor <= 13, "a forced predictor is one of the fourteen modular predictors");
  return encode_lossless(std::move(planes), std::move(alpha), bit_depth, settings, forced_predictor);
}

}  // namespace trovex
