// lossy_frame_check IN.png OUT.jxl DISTANCE SPEED PROGRESSIVE THREADS
// Codes the colour of IN.png (linear sRGB, alpha left out) as the lossy frame
// trovexenc writes for it: the content plan of the tier, the passes and the
// LF frame of --progressive (PROGRESSIVE 1), on a pool of THREADS threads.
// The file declares float XYB samples, so djxl's PFM output is linear RGB.
// Writes OUT.jxl, decodes it with djxl and prints one line:
//   bytes <n> worst <largest difference between djxl's floats and the encoder's reconstruction>
// Exit status 1 when the frame cannot be coded or djxl fails or gives
// another size. bench/lossy_decode_sweep.sh runs it over a table of settings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "color.h"
#include "encoder_options.h"
#include "frame/content_plan.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "ssimulacra2/png_input.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace {

using namespace trovex;

std::optional<SpeedTier> tier_of(const std::string& name) {
  static constexpr const char* NAMES[] = {"ultrafast", "fastest", "fast", "medium", "mediumslow", "slow", "extraslow"};
  for (size_t i = 0; i < SPEED_TIER_COUNT; ++i) {
    if (name == NAMES[i]) return static_cast<SpeedTier>(i);
  }
  return std::nullopt;
}

// djxl's float output (PFM, rows bottom to top, either byte order).
bool read_pfm(const std::string& path, uint64_t& w, uint64_t& h, std::vector<float>& rgb) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  double scale = 0;
  if (!(in >> magic >> w >> h >> scale) || magic != "PF") return false;
  in.get();
  std::vector<float> raw(w * h * 3);
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 4))) return false;
  const bool little = scale < 0;
  const uint16_t probe = 1;
  if (little != (*reinterpret_cast<const uint8_t*>(&probe) == 1)) {
    for (float& f : raw) {
      uint8_t* b = reinterpret_cast<uint8_t*>(&f);
      std::reverse(b, b + 4);
    }
  }
  rgb.resize(raw.size());
  for (uint64_t y = 0; y < h; ++y) std::copy_n(&raw[(h - 1 - y) * w * 3], w * 3, &rgb[y * w * 3]);
  return true;
}

int run(const std::string& in_path, const std::string& out_path, float distance, SpeedTier tier, bool progressive,
        uint64_t threads) {
  LinearImage image;
  std::string error;
  if (!read_png_linear(in_path, image, error)) {
    std::fprintf(stderr, "cannot read %s: %s\n", in_path.c_str(), error.c_str());
    return 1;
  }
  const uint64_t w = image.width, h = image.height;
  XybPlanes xyb;
  xyb.width = w;
  xyb.height = h;
  for (auto& p : xyb.planes) p.resize(w * h);
  xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(),
                 std::span<const float>(image.planes[0].data(), w * h),
                 std::span<const float>(image.planes[1].data(), w * h),
                 std::span<const float>(image.planes[2].data(), w * h), xyb.planes[0], xyb.planes[1], xyb.planes[2], w);

  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out = BitWriter::codestream();
  write_size_header(w, h, out);
  ColorEncoding linear;
  linear.transfer = 8;  // linear light
  const OpsinMatrices opsin = opsin_matrices_default();
  ImageMetadataInput meta;
  meta.color_encoding = &linear;
  meta.opsin = &opsin;
  meta.xyb_encoded = true;
  meta.bit_depth_index = 5;  // 32-bit float
  write_image_metadata(meta, scratch.get(), out);

  VardctFramePlan plan;
  plan_from_content(plan, xyb, distance, tier, image.colour_channels == 1);
  std::vector<uint32_t> shifts = progressive ? std::vector<uint32_t>{1, 0} : std::vector<uint32_t>{0};
  ThreadPool pool = thread_pool_new(threads);
  XybPlanes recon;
  if (std::optional<std::string> failed = encode_vardct_frame(xyb, nullptr, distance, *scratch, out, &recon, &plan,
                                                              shifts, tier, nullptr, true, progressive, nullptr,
                                                              &pool)) {
    std::fprintf(stderr, "the frame was not coded: %s\n", failed->c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes = out.take_bytes();
  {
    std::ofstream f(out_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
      return 1;
    }
  }
  const std::string pfm = out_path + ".pfm";
  const std::string cmd = "djxl '" + out_path + "' '" + pfm + "' --num_threads=1 > /dev/null 2>&1";
  uint64_t dw = 0, dh = 0;
  std::vector<float> rgb;
  const bool decoded = std::system(cmd.c_str()) == 0 && read_pfm(pfm, dw, dh, rgb);
  std::remove(pfm.c_str());
  if (!decoded || dw != w || dh != h) {
    std::fprintf(stderr, "djxl did not decode %s to %llu x %llu\n", out_path.c_str(),
                 static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
    return 1;
  }
  double worst = 0;
  for (uint64_t i = 0; i < w * h; ++i) {
    float r, g, b;
    xyb_to_linear_pixel(recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], r, g, b);
    const float mine[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) worst = std::max(worst, static_cast<double>(std::fabs(mine[k] - rgb[i * 3 + k])));
  }
  std::printf("bytes %zu worst %.3g\n", bytes.size(), worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "Usage: lossy_frame_check IN.png OUT.jxl DISTANCE SPEED PROGRESSIVE THREADS\n");
    return 2;
  }
  const std::optional<SpeedTier> tier = tier_of(argv[4]);
  const float distance = std::strtof(argv[3], nullptr);
  if (!tier || !(distance > 0)) {
    std::fprintf(stderr, "lossy_frame_check: bad speed or distance\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2], distance, *tier, std::string(argv[5]) == "1", std::strtoull(argv[6], nullptr, 10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lossy_frame_check: %s\n", e.what());
    return 1;
  }
}
