// Helpers of the tests that code XYB planes as a lossy frame and compare the
// encoder's reconstruction with djxl's float output.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bit_writer.h"
#include "external_tools.h"
#include "color.h"
#include "f16.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "xyb.h"

namespace test_tools {

// The head of a codestream (size header and image metadata) of linear-light
// XYB declared as 32-bit float samples, so that djxl writes PFM and its
// float output needs no transfer curve.
inline trovex::BitWriter float_xyb_codestream_head(uint64_t w, uint64_t h, trovex::WorkerScratch& scratch) {
  trovex::BitWriter out = trovex::BitWriter::codestream();
  trovex::write_size_header(w, h, out);
  trovex::ColorEncoding ce;
  ce.transfer = 8;  // linear light
  const trovex::OpsinMatrices opsin = trovex::opsin_matrices_default();
  trovex::ImageMetadataInput in;
  in.color_encoding = &ce;
  in.opsin = &opsin;
  in.xyb_encoded = true;
  in.bit_depth_index = 5;  // 32-bit float
  trovex::write_image_metadata(in, &scratch, out);
  return out;
}

// The XYB planes of a linear-light picture given pixel by pixel.
inline trovex::XybPlanes xyb_of_linear(uint64_t w, uint64_t h,
                               const std::function<std::array<float, 3>(uint64_t, uint64_t)>& f) {
  trovex::XybPlanes p;
  p.width = w;
  p.height = h;
  for (auto& pl : p.planes) pl.resize(w * h);
  std::vector<float> r(w * h), g(w * h), b(w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    const auto v = f(i % w, i / w);
    r[i] = v[0];
    g[i] = v[1];
    b[i] = v[2];
  }
  trovex::xyb_opsin_rows(trovex::choose_xyb_kernel(), trovex::default_opsin_matrices().forward.data(), r, g, b, p.planes[0], p.planes[1],
                 p.planes[2], w);
  return p;
}

// The largest difference between the reconstruction, in linear RGB, and a
// decoder's linear RGB floats of the same size (row-major, 3 per pixel).
inline double worst_reconstruction_difference(const trovex::XybPlanes& recon, const std::vector<float>& rgb) {
  double worst = 0;
  for (uint64_t i = 0; i < recon.width * recon.height; ++i) {
    float r, g, b;
    trovex::xyb_to_linear_pixel(recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], r, g, b);
    const float mine[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) worst = std::max(worst, static_cast<double>(std::fabs(mine[k] - rgb[i * 3 + k])));
  }
  return worst;
}

// The inverse transform a decoder applies to an image whose metadata holds
// `m`: the default inverse and bias when m's forward matrix is the default,
// else the inverse matrix and the opsin bias as the metadata carries them
// (through half precision), the bias's cube root taken from that value.
struct DecodedOpsin {
  std::array<float, 9> inverse;
  float bias;
  float cbrt_bias;
};
inline DecodedOpsin decoded_opsin(const trovex::OpsinMatrices& m) {
  const trovex::OpsinMatrices& d = trovex::default_opsin_matrices();
  if (m.forward == d.forward) return DecodedOpsin{d.inverse, trovex::OPSIN_BIAS, trovex::OPSIN_CBRT_BIAS};
  auto h = [](float v) { return trovex::f16_to_f32(trovex::f32_to_f16(v)); };
  DecodedOpsin out{};
  for (size_t i = 0; i < 9; ++i) out.inverse[i] = h(m.inverse[i]);
  out.bias = h(trovex::OPSIN_BIAS);
  out.cbrt_bias = std::cbrt(out.bias);
  return out;
}

// One pixel from XYB back to linear RGB under a decoder's inverse transform.
inline void xyb_to_linear_pixel(const DecodedOpsin& d, float x, float y, float b, float& r, float& g, float& bo) {
  const auto& m = d.inverse;
  const float tl = (x + y) + d.cbrt_bias;
  const float tm = (y - x) + d.cbrt_bias;
  const float ts = b + d.cbrt_bias;
  const float l = ((tl * tl) * tl) - d.bias;
  const float mm = ((tm * tm) * tm) - d.bias;
  const float s = ((ts * ts) * ts) - d.bias;
  r = (m[1] * mm + m[2] * s) + m[0] * l;
  g = (m[4] * mm + m[5] * s) + m[3] * l;
  bo = (m[7] * mm + m[8] * s) + m[6] * l;
}

// A crop from (x0, y0) of an 8-bit colour PNG in linear light, read through
// the lossless file `trovexenc` writes of it as djxl decodes it (work files
// in `dir`).
inline std::function<std::array<float, 3>(uint64_t, uint64_t)> linear_photo_crop(const fs::path& dir,
                                                                                const std::string& trovexenc,
                                                                                const fs::path& png, uint64_t x0,
                                                                                uint64_t y0) {
  const fs::path jxl = dir / "photo.jxl", ppm = dir / "photo.ppm";
  const std::string cmd = trovexenc + " --lossless --speed=fastest " + quoted(png) + " " + quoted(jxl) +
                          " > /dev/null 2>&1";
  auto pnm = std::make_shared<Pnm>();
  if (std::system(cmd.c_str()) != 0 || !djxl_to_pnm(jxl, ppm, 8) || !read_pnm(ppm, *pnm) || pnm->channels != 3) {
    ADD_FAILURE() << "the photo could not be prepared";
    return [](uint64_t, uint64_t) { return std::array<float, 3>{}; };
  }
  return [pnm, x0, y0](uint64_t x, uint64_t y) {
    const size_t at = ((y + y0) * pnm->width + x + x0) * 3;
    std::array<float, 3> v;
    for (int c = 0; c < 3; ++c) v[c] = trovex::transfer_srgb(pnm->samples[at + c] / 255.0f);
    return v;
  };
}

}  // namespace test_tools
