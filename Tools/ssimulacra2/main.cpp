// ssimulacra2 ORIG DISTORTED: prints the SSIMULACRA2 score of DISTORTED
// against ORIG (100 = identical) with 8 decimals. Samples are read through
// each file's own ICC profile when it is a matrix or grey profile, else as sRGB. When ORIG has alpha, both
// images are blended over dark and light grey and the lower score is printed.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "png_input.h"
#include "ssimulacra2.h"

namespace {

trovex::Ssimulacra2View view_of(const std::array<trovex::Ssimulacra2Buffer, 3>& planes, size_t width,
                                size_t height) {
  trovex::Ssimulacra2View v;
  for (int c = 0; c < 3; ++c) v.planes[c] = planes[c].data();
  v.width = width;
  v.height = height;
  v.stride = width;
  return v;
}

trovex::Ssimulacra2View view_of(const LinearImage& image) {
  trovex::Ssimulacra2View v;
  for (int c = 0; c < 3; ++c) v.planes[c] = image.planes[c].data();
  v.width = image.width;
  v.height = image.height;
  v.stride = image.width;
  return v;
}

// Score with both images over one background; images without alpha are used
// as they are (a distorted image with alpha against an opaque original is
// blended over the default mid grey).
std::optional<double> score_over(const LinearImage& orig, const LinearImage& dist, float background) {
  std::array<trovex::Ssimulacra2Buffer, 3> orig_blended, dist_blended;
  trovex::Ssimulacra2View ov = view_of(orig), dv = view_of(dist);
  if (orig.has_alpha) {
    orig_blended = blend_over(orig, background);
    ov = view_of(orig_blended, orig.width, orig.height);
  }
  if (dist.has_alpha) {
    dist_blended = blend_over(dist, background);
    dv = view_of(dist_blended, dist.width, dist.height);
  }
  return trovex::ssimulacra2_score(ov, dv);
}

int run(const std::string& orig_path, const std::string& dist_path) {
  LinearImage orig, dist;
  std::string orig_error, dist_error;
  bool orig_ok = false, dist_ok = false;
  {
    std::thread reader([&] { dist_ok = read_png_linear(dist_path, dist, dist_error); });
    orig_ok = read_png_linear(orig_path, orig, orig_error);
    reader.join();
  }
  if (!orig_ok) {
    std::fprintf(stderr, "ssimulacra2: cannot read %s: %s\n", orig_path.c_str(), orig_error.c_str());
    return 1;
  }
  if (!dist_ok) {
    std::fprintf(stderr, "ssimulacra2: cannot read %s: %s\n", dist_path.c_str(), dist_error.c_str());
    return 1;
  }
  for (const auto& [path, image] : {std::pair{&orig_path, &orig}, std::pair{&dist_path, &dist}}) {
    if (!image->colour_note.empty()) std::fprintf(stderr, "ssimulacra2: %s: %s\n", path->c_str(), image->colour_note.c_str());
  }
  if (orig.width != dist.width || orig.height != dist.height) {
    std::fprintf(stderr, "ssimulacra2: image sizes differ: %zux%zu and %zux%zu\n", orig.width, orig.height,
                 dist.width, dist.height);
    return 1;
  }
  // Two files that describe one colour space in different words (a gAMA
  // chunk and an ICC profile of that gamma, an sRGB chunk and an sRGB
  // profile) are made linear alike: the rounding of each encoding would
  // otherwise part identical pixels.
  const bool same_decoding = orig.decoding.tables == dist.decoding.tables &&
                             orig.decoding.has_matrix == dist.decoding.has_matrix &&
                             (!orig.decoding.has_matrix || orig.decoding.matrix == dist.decoding.matrix);
  if (!same_decoding && orig.colour_channels == dist.colour_channels &&
      decodings_equivalent(orig.decoding, dist.decoding)) {
    LinearImage again;
    std::string error;
    if (!read_png_linear(dist_path, again, error, &orig.decoding)) {
      std::fprintf(stderr, "ssimulacra2: cannot read %s: %s\n", dist_path.c_str(), error.c_str());
      return 1;
    }
    dist = std::move(again);
  }
  if (orig.width < trovex::kSsimulacra2MinSize || orig.height < trovex::kSsimulacra2MinSize) {
    std::fprintf(stderr, "ssimulacra2: images of %zux%zu are too small, at least 8x8 pixels are needed\n",
                 orig.width, orig.height);
    return 1;
  }
  std::optional<double> score;
  if (orig.has_alpha) {
    const auto dark = score_over(orig, dist, 0.1f);
    const auto light = score_over(orig, dist, 0.9f);
    if (dark && light) score = std::min(*dark, *light);
  } else {
    score = score_over(orig, dist, 0.5f);
  }
  if (!score) {
    std::fprintf(stderr, "ssimulacra2: the images could not be compared\n");
    return 1;
  }
  std::printf("%.8f\n", *score);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: ssimulacra2 ORIG DISTORTED\n");
    return 1;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ssimulacra2: %s\n", e.what());
    return 1;
  }
}
