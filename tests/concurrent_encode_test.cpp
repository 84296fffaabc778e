// Encodes running at the same time on different threads share nothing: four
// threads encode different images at once (lossy at every speed, lossless at
// two, with and without alpha, the layer trials with their two encodes side
// by side on one pool), each encode with its own worker pool, and every file
// equals the one the same encode writes alone. CI also runs this program
// under the thread sanitizer, which reports any state two encodes touch.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "encode_image.h"
#include "encoder_options.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

// An 8-bit crop of a test image, grey or RGB, with or without alpha.
struct Crop {
  uint64_t width = 0, height = 0;
  uint32_t channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> samples;
};

// The w x h crop at (x0, y0) of tests/data/`file`, read as `channels`
// channels of 8 bits (the PNG reader converts the stored layout).
Crop crop_of(const char* file, uint32_t channels, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string path = (fs::path(TROVEX_TEST_DATA) / file).string();
  Crop crop;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return crop;
  }
  const png_uint_32 formats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  image.format = formats[channels];
  std::vector<uint8_t> all(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, all.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return crop;
  }
  EXPECT_LE(x0 + w, image.width) << file;
  EXPECT_LE(y0 + h, image.height) << file;
  crop.width = std::min<uint64_t>(w, image.width - std::min<uint64_t>(x0, image.width));
  crop.height = std::min<uint64_t>(h, image.height - std::min<uint64_t>(y0, image.height));
  crop.channels = channels;
  for (uint64_t y = 0; y < crop.height; ++y) {
    const uint8_t* row = all.data() + ((y0 + y) * image.width + x0) * channels;
    crop.samples.insert(crop.samples.end(), row, row + crop.width * channels);
  }
  return crop;
}

// A 96 x 96 RGB drawing with an ink: dark strokes, two pixels wide, on a
// light gradient. From Medium on its ink trial makes the candidate and the
// plain file side by side; with the vector trial and the extra effort the
// plain file is made beside the layered and the ink candidates.
Crop ink_drawing() {
  Crop crop;
  crop.width = crop.height = 96;
  crop.channels = 3;
  crop.samples.resize(96 * 96 * 3);
  for (uint32_t y = 0; y < 96; ++y) {
    for (uint32_t x = 0; x < 96; ++x) {
      uint8_t* p = &crop.samples[(size_t(y) * 96 + x) * 3];
      const bool ink = (x % 14 == 8 || x % 14 == 9) && y >= 10 && y < 40;
      p[0] = ink ? 20 : uint8_t(230 + (x + y) / 16);
      p[1] = ink ? 30 : p[0];
      p[2] = ink ? 120 : p[0];
    }
  }
  return crop;
}

struct Job {
  const char* name;
  const Crop* crop;
  bool lossless;
  SpeedTier tier;
  float distance;
  bool ink_trial = false;
  bool vector_trial = false;  // with the extra effort
};

std::vector<uint8_t> encode(const Job& job) {
  EncoderOptions o = encoder_options_default();
  o.lossless = job.lossless;
  o.speed_tier = job.tier;
  o.distance = job.distance;
  o.num_threads = 2;  // the encode's own pool: the calling thread and one worker
  o.ink_layer_trial = job.ink_trial;
  o.vector_layer_trial = o.extra_effort = job.vector_trial;
  const Crop& c = *job.crop;
  const uint8_t* s = c.samples.data();
  const size_t n = c.samples.size();
  EncodeResult r = [&] {
    switch (c.channels) {
      case 1: return encode_gray8(s, n, std::nullopt, c.width, c.height, o);
      case 2: return encode_gray_alpha8(s, n, c.width, c.height, o);
      case 3: return encode_rgb8(s, n, c.width, c.height, o);
      default: return encode_rgba8(s, n, c.width, c.height, o);
    }
  }();
  if (!r.ok()) {
    ADD_FAILURE() << job.name << ": " << r.error();
    return {};
  }
  return r.take_bytes();
}

TEST(ConcurrentEncode, FourThreadsWriteWhatEachEncodeWritesAlone) {
  const Crop coffee = crop_of("coffee.png", 3, 96, 64, 96, 80);
  const Crop chelsea = crop_of("chelsea.png", 3, 120, 40, 64, 64);
  const Crop logo = crop_of("logo.png", 4, 200, 180, 80, 64);
  const Crop horse = crop_of("graya8_horse.png", 2, 160, 120, 64, 72);
  const Crop camera = crop_of("camera.png", 1, 100, 60, 72, 64);
  const Crop page = crop_of("page.png", 1, 0, 0, 128, 96);
  const Crop drawing = ink_drawing();
  const Job jobs[] = {
      {"coffee lossy ultrafast", &coffee, false, SpeedTier::UltraFast, 1.0f},
      {"logo lossy fastest", &logo, false, SpeedTier::Fastest, 1.5f},
      {"chelsea lossy fast", &chelsea, false, SpeedTier::Fast, 1.0f},
      {"horse lossy medium", &horse, false, SpeedTier::Medium, 2.0f},
      {"camera lossy mediumslow", &camera, false, SpeedTier::MediumSlow, 1.0f},
      {"logo lossy slow", &logo, false, SpeedTier::Slow, 1.0f},
      {"chelsea lossy extraslow", &chelsea, false, SpeedTier::ExtraSlow, 2.0f},
      {"page lossy medium", &page, false, SpeedTier::Medium, 1.0f},
      {"drawing lossy medium, ink trial", &drawing, false, SpeedTier::Medium, 1.0f, true},
      {"drawing lossy slow, ink and vector trials", &drawing, false, SpeedTier::Slow, 1.0f, true, true},
      {"coffee lossless fast", &coffee, true, SpeedTier::Fast, 1.0f},
      {"logo lossless fast", &logo, true, SpeedTier::Fast, 1.0f},
      {"camera lossless slow", &camera, true, SpeedTier::Slow, 1.0f},
      {"horse lossless slow", &horse, true, SpeedTier::Slow, 1.0f},
  };
  constexpr size_t JOBS = std::size(jobs);
  std::vector<std::vector<uint8_t>> alone(JOBS);
  for (size_t i = 0; i < JOBS; ++i) {
    alone[i] = encode(jobs[i]);
    ASSERT_FALSE(alone[i].empty()) << jobs[i].name;
  }
  // Each thread takes the next job until none is left: at every moment up to
  // four encodes of different images and settings run side by side.
  std::vector<std::vector<uint8_t>> together(JOBS);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < JOBS; i = next++) together[i] = encode(jobs[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < JOBS; ++i) EXPECT_TRUE(together[i] == alone[i]) << jobs[i].name;
}

}  // namespace
}  // namespace trovex
