// cv_score ORIG DISTORTED: prints the colour-aware visible-difference score
// (10 - JOD, lower is better, 0 for identical images) of DISTORTED against
// ORIG with 6 decimals: the perceptual loop's second judge, for the figures
// of the lossy benchmark scripts. Opaque PNG files of one size.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cv_metric.h"
#include "ssimulacra2/png_input.h"

namespace {

trovex::CvMetricView view_of(const LinearImage& image) {
  trovex::CvMetricView v;
  for (int c = 0; c < 3; ++c) v.planes[c] = image.planes[c].data();
  v.width = image.width;
  v.height = image.height;
  v.stride = image.width;
  return v;
}

int run(const std::string& orig_path, const std::string& dist_path) {
  LinearImage orig, dist;
  std::string error;
  for (const auto& [path, image] : {std::pair{&orig_path, &orig}, std::pair{&dist_path, &dist}}) {
    if (!read_png_linear(*path, *image, error)) {
      std::fprintf(stderr, "cv_score: cannot read %s: %s\n", path->c_str(), error.c_str());
      return 1;
    }
    if (image->has_alpha) {
      std::fprintf(stderr, "cv_score: %s has alpha; only opaque images are compared\n", path->c_str());
      return 1;
    }
  }
  if (orig.width != dist.width || orig.height != dist.height) {
    std::fprintf(stderr, "cv_score: image sizes differ\n");
    return 1;
  }
  const trovex::CvMetricBackend* backend = trovex::cv_metric_backend();
  const auto model = trovex::CvReferenceModel::prepare(view_of(orig), 0);
  const std::optional<double> score =
      backend != nullptr && model != nullptr ? trovex::cv_metric_score(*backend, model, view_of(dist)) : std::nullopt;
  if (!score) {
    std::fprintf(stderr, "cv_score: the images could not be compared\n");
    return 1;
  }
  std::printf("%.6f\n", *score);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: cv_score ORIG DISTORTED\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cv_score: %s\n", e.what());
    return 1;
  }
}
