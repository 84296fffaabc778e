// The thread budget of an encode: an encode with num_threads = n runs on the
// calling thread plus at most n - 1 threads of its worker pool, so a request
// for one thread starts no thread at all; the default is the number of
// processors the process may run on (its affinity mask).
//
// This program defines pthread_create itself, so every thread that the
// library starts (std::thread and the pool's workers included) passes through
// the counters below before the C library's function starts it.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "encode_image.h"
#include "ssimulacra2.h"
#include "external_tools.h"
#include "test_png.h"
#include "thread_pool.h"

namespace {

std::atomic<int> g_started{0};  // threads started since the last reset
std::atomic<int> g_alive{0};    // counted from the moment of starting until the thread's function returns
std::atomic<int> g_peak{0};     // most threads alive at once since the last reset

struct CountedStart {
  void* (*function)(void*);
  void* argument;
};

void* run_counted(void* p) {
  const CountedStart start = *static_cast<CountedStart*>(p);
  delete static_cast<CountedStart*>(p);
  struct Leave {
    ~Leave() { g_alive.fetch_sub(1); }
  } leave;
  return start.function(start.argument);
}

void reset_counters() {
  g_started = 0;
  g_peak = g_alive.load();
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*function)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  g_started.fetch_add(1);
  const int alive = g_alive.fetch_add(1) + 1;
  int peak = g_peak.load();
  while (alive > peak && !g_peak.compare_exchange_weak(peak, alive)) {
  }
  auto* start = new CountedStart{function, argument};
  const int rc = real(thread, attr, run_counted, start);
  if (rc != 0) {
    delete start;
    g_alive.fetch_sub(1);
  }
  return rc;
}

namespace trovex {
namespace {

// A 264 x 200 RGB picture with smooth, noisy, flat and sharp-edged parts:
// enough groups and clusters for every parallel step of the lossless coder.
std::vector<uint8_t> test_picture(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      const uint32_t noise = test_tools::hash32(y * width + x);
      if (x < width / 3) {
        p[0] = uint8_t(x + y);
        p[1] = uint8_t(2 * x);
        p[2] = uint8_t(128 + (noise & 7));
      } else if (x < 2 * width / 3) {
        const bool ink = ((x / 5) ^ (y / 7)) & 1;
        p[0] = p[1] = p[2] = ink ? 20 : 235;
      } else {
        p[0] = uint8_t(noise);
        p[1] = uint8_t(noise >> 8 & 0x3F);
        p[2] = uint8_t(y);
      }
    }
  }
  return rgb;
}

struct BudgetCase {
  SpeedTier tier;
  uint64_t threads;
};

// The counters must see the pool's workers, or the tests below prove nothing.
TEST(ThreadBudget, CountersSeeEveryStartedThread) {
  reset_counters();
  {
    ThreadPool pool = thread_pool_new(3);
    EXPECT_EQ(g_started.load(), 2);
    EXPECT_EQ(g_peak.load(), 2);
  }
  reset_counters();
  {
    ThreadPool pool = thread_pool_new(1);
    EXPECT_EQ(g_started.load(), 0);
  }
}

// An encode given n threads starts no thread when n is 1, and never has
// more than n - 1 threads of its own alive at once; the bytes are the same
// for every n.
TEST(ThreadBudget, EncodeStaysWithinItsThreads) {
  const uint32_t width = 264, height = 200;
  const std::vector<uint8_t> rgb = test_picture(width, height);
  const BudgetCase cases[] = {
      {SpeedTier::Slow, 1}, {SpeedTier::Slow, 2}, {SpeedTier::Slow, 4},
      {SpeedTier::ExtraSlow, 1}, {SpeedTier::ExtraSlow, 2},
  };
  std::vector<uint8_t> slow_bytes, extraslow_bytes;
  for (const BudgetCase& c : cases) {
    EncoderOptions o;
    o.lossless = true;
    o.speed_tier = c.tier;
    o.num_threads = c.threads;
    const int before = g_alive.load();
    reset_counters();
    EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), width, height, o);
    const std::string name = std::string(speed_tier_name(c.tier)) + " with " + std::to_string(c.threads);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    if (c.threads == 1) {
      EXPECT_EQ(g_started.load(), 0) << name;
    }
    EXPECT_LE(g_peak.load() - before, int(c.threads) - 1) << name;
    EXPECT_EQ(g_alive.load(), before) << name << ": a thread outlived the encode";
    std::vector<uint8_t>& reference = c.tier == SpeedTier::Slow ? slow_bytes : extraslow_bytes;
    if (reference.empty()) {
      reference = r.bytes();
    } else {
      EXPECT_EQ(r.bytes(), reference) << name;
    }
  }
}

// The two fastest tiers give a small lossy image one worker per 65536 pixels
// (at least one) whatever was asked for; the others keep what was asked.
TEST(ThreadBudget, FastestTiersCapTheLossyPoolOfSmallImages) {
  struct Case {
    SpeedTier tier;
    uint32_t width, height;
    int most_started;  // -1: at least one
  };
  const Case cases[] = {
      {SpeedTier::Fastest, 100, 100, 0},
      {SpeedTier::UltraFast, 100, 100, 0},
      {SpeedTier::Fastest, 300, 300, 1},
      {SpeedTier::Fast, 100, 100, -1},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> rgb = test_picture(c.width, c.height);
    EncoderOptions o;
    o.speed_tier = c.tier;
    o.num_threads = 8;
    const int before = g_alive.load();
    reset_counters();
    EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), c.width, c.height, o);
    const std::string name = std::string(speed_tier_name(c.tier)) + " " + std::to_string(c.width);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    if (c.most_started < 0) {
      EXPECT_GE(g_started.load(), 1) << name;
    } else {
      EXPECT_LE(g_started.load(), c.most_started) << name;
    }
    EXPECT_EQ(g_alive.load(), before) << name << ": a thread outlived the encode";
  }
}

// The same for a lossy encode that searches its picture for strokes and
// dots: the search adds no workers beside the encode's own.
TEST(ThreadBudget, SplineSearchStaysWithinItsThreads) {
  const uint32_t width = 264, height = 200;
  const std::vector<uint8_t> rgb = test_picture(width, height);
  std::vector<uint8_t> reference;
  for (const uint64_t threads : {1u, 3u}) {
    EncoderOptions o;
    o.speed_tier = SpeedTier::Slow;
    o.distance = 1.0f;
    o.spline_strokes = true;
    o.spline_dots = true;
    o.num_threads = threads;
    const int before = g_alive.load();
    reset_counters();
    EncodeResult r = encode_rgb8(rgb.data(), rgb.size(), width, height, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (threads == 1) {
      EXPECT_EQ(g_started.load(), 0);
    }
    EXPECT_LE(g_peak.load() - before, int(threads) - 1);
    EXPECT_EQ(g_alive.load(), before) << "a thread outlived the encode";
    if (reference.empty()) {
      reference = r.bytes();
    } else {
      EXPECT_EQ(r.bytes(), reference);
    }
  }
}

// The lossy encode shares each frame's groups out over its pool: at every
// speed, with and without alpha, n threads start at most n - 1 threads of
// their own, and the bytes are the same for every n. 600 x 400 is six
// groups, with alpha coded group by group. The speeds from medium on carry
// the slow label.
class LossyBudget : public ::testing::TestWithParam<SpeedTier> {};

TEST_P(LossyBudget, EncodeStaysWithinItsThreads) {
  const SpeedTier tier = GetParam();
  // The slow tiers run a picture of four groups (the quicker ones six); the
  // slowest, which polishes every coefficient of every group, two budgets.
  const bool slow = tier == SpeedTier::MediumSlow || tier == SpeedTier::Slow || tier == SpeedTier::ExtraSlow;
  const uint32_t width = slow ? 264 : 600, height = slow ? 260 : 400;
  const std::vector<uint64_t> budgets =
      tier == SpeedTier::ExtraSlow ? std::vector<uint64_t>{1, 3} : std::vector<uint64_t>{1, 2, 3, 8};
  const std::vector<uint8_t> rgb = test_picture(width, height);
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  for (size_t p = 0; p < size_t(width) * height; ++p) {
    for (int c = 0; c < 3; ++c) rgba[4 * p + c] = rgb[3 * p + c];
    rgba[4 * p + 3] = uint8_t(p % width < width / 2 ? 255 : (p / width) % 256);
  }
  for (bool alpha : {false, true}) {
    std::vector<uint8_t> reference;
    for (uint64_t threads : budgets) {
      EncoderOptions o;
      o.distance = 1.0f;
      o.speed_tier = tier;
      o.num_threads = threads;
      const std::string name = std::string(alpha ? "with alpha, " : "") + std::to_string(threads) + " threads";
      const int before = g_alive.load();
      reset_counters();
      EncodeResult r = alpha ? encode_rgba8(rgba.data(), rgba.size(), width, height, o)
                             : encode_rgb8(rgb.data(), rgb.size(), width, height, o);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
      if (threads == 1) {
        EXPECT_EQ(g_started.load(), 0) << name;
      }
      EXPECT_LE(g_peak.load() - before, int(threads) - 1) << name;
      EXPECT_EQ(g_alive.load(), before) << name << ": a thread outlived the encode";
      if (reference.empty()) {
        reference = r.bytes();
      } else {
        EXPECT_EQ(r.bytes(), reference) << name;
      }
    }
    // The file decodes, to the input's size and channels.
    if (test_tools::have_djxl()) {
      const test_tools::fs::path dir = test_tools::make_test_scratch_dir("trovex_lossy_budget");
      const test_tools::fs::path decoded_path = dir / (alpha ? "a.pam" : "a.ppm");
      test_tools::write_file(dir / "a.jxl", reference);
      test_tools::Pnm decoded;
      EXPECT_TRUE(test_tools::djxl_to_pnm(dir / "a.jxl", decoded_path, 8) &&
                  test_tools::read_pnm(decoded_path, decoded));
      EXPECT_EQ(decoded.width, width);
      EXPECT_EQ(decoded.height, height);
      EXPECT_EQ(decoded.channels, alpha ? 4u : 3u);
      test_tools::remove_test_scratch_dir(dir);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, LossyBudget,
                         ::testing::Values(SpeedTier::UltraFast, SpeedTier::Fastest, SpeedTier::Fast,
                                           SpeedTier::Medium, SpeedTier::MediumSlow, SpeedTier::Slow,
                                           SpeedTier::ExtraSlow),
                         [](const ::testing::TestParamInfo<SpeedTier>& info) {
                           return std::string(speed_tier_name(info.param));
                         });

// The ink trial from Medium on makes its two files side by side, both on one
// pool of the encode's threads: on a drawing with an ink (dark strokes, two pixels
// wide, on a light gradient), RGB and RGBA, n threads still start at most
// n - 1 threads of their own.
TEST(ThreadBudget, SideBySideInkTrialStaysWithinItsThreads) {
  const uint32_t width = 96, height = 96;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      const bool ink = (x % 14 == 8 || x % 14 == 9) && y >= 10 && y < 40;
      p[0] = ink ? 20 : uint8_t(230 + (x + y) / 16);
      p[1] = ink ? 30 : p[0];
      p[2] = ink ? 120 : p[0];
    }
  }
  std::vector<uint8_t> rgba(size_t(width) * height * 4, 255);
  for (size_t p = 0; p < size_t(width) * height; ++p) {
    for (int c = 0; c < 3; ++c) rgba[4 * p + c] = rgb[3 * p + c];
  }
  for (bool alpha : {false, true}) {
    for (uint64_t threads : {2u, 3u, 4u}) {
      EncoderOptions o;
      o.distance = 1.0f;
      o.speed_tier = SpeedTier::Medium;
      o.ink_layer_trial = true;
      o.num_threads = threads;
      const std::string name = std::string(alpha ? "with alpha, " : "") + std::to_string(threads) + " threads";
      const int before = g_alive.load();
      reset_counters();
      EncodeResult r = alpha ? encode_rgba8(rgba.data(), rgba.size(), width, height, o)
                             : encode_rgb8(rgb.data(), rgb.size(), width, height, o);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
      EXPECT_LE(g_peak.load() - before, int(threads) - 1) << name;
      EXPECT_EQ(g_alive.load(), before) << name << ": a thread outlived the encode";
    }
  }
}

// The metric's own threads stay within the budget its caller gives, and the
// score does not depend on it.
TEST(ThreadBudget, MetricStaysWithinItsThreads) {
  const size_t width = 320, height = 256;  // large enough to be shared out
  std::vector<float> original(width * height * 3), distorted(original.size());
  for (size_t i = 0; i < original.size(); ++i) {
    original[i] = float(test_tools::hash32(uint32_t(i)) & 0xFF) / 255.0f;
    distorted[i] = std::min(1.0f, original[i] + float(i % 7) / 200.0f);
  }
  auto view = [&](const std::vector<float>& planes) {
    Ssimulacra2View v;
    for (size_t c = 0; c < 3; ++c) v.planes[c] = planes.data() + c * width * height;
    v.width = width;
    v.height = height;
    v.stride = width;
    return v;
  };
  std::vector<double> scores;
  for (size_t threads : {size_t(1), size_t(3)}) {
    reset_counters();
    const std::optional<double> score = ssimulacra2_score(view(original), view(distorted), threads);
    ASSERT_TRUE(score.has_value());
    scores.push_back(*score);
    if (threads == 1) {
      EXPECT_EQ(g_started.load(), 0);
    }
    EXPECT_LE(g_peak.load(), int(threads) - 1) << threads << " threads";
    EXPECT_GE(g_started.load(), int(threads) - 1) << threads << " threads: the metric did not share out";
  }
  EXPECT_EQ(scores[0], scores[1]);
}

// Restricts this thread (and the children it starts) to one processor while
// it lives.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&saved_);
    ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE && ok_; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ok_ = ok_ && sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(ThreadBudget, DefaultFollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(available_processors(), size_t(CPU_COUNT(&allowed)));
  EXPECT_EQ(EncoderOptions{}.num_threads, uint64_t(CPU_COUNT(&allowed)));

  OneProcessor one;
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(available_processors(), 1u);
  EXPECT_EQ(available_processor_count(), 1u);
  EXPECT_EQ(encoder_options_default().num_threads, 1u);
}

// The command line's default thread count under taskset: the status line
// names one thread and the file decodes exactly.
TEST(ThreadBudget, CommandLineDefaultUnderOneProcessor) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const test_tools::fs::path dir = test_tools::make_test_scratch_dir("trovex_budget");
  const uint32_t width = 40, height = 24;
  std::vector<uint8_t> rgb = test_picture(width, height);
  test_tools::write_file(dir / "in.png", test_png::simple_png(width, height, 8, test_png::RGB, rgb));
  std::string status;
  {
    OneProcessor one;
    ASSERT_TRUE(one.ok());
    const std::string command = std::string(TROVEXENC_PATH) + " --lossless --speed=slow " +
                                test_tools::quoted(dir / "in.png") + " " + test_tools::quoted(dir / "out.jxl") +
                                " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[256];
    while (fgets(buffer, sizeof buffer, out) != nullptr) status += buffer;
    ASSERT_EQ(pclose(out), 0) << status;
  }
  EXPECT_NE(status.find(", 1 threads."), std::string::npos) << status;
  test_tools::Pnm decoded;
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / "out.jxl", dir / "out.ppm", 8));
  ASSERT_TRUE(test_tools::read_pnm(dir / "out.ppm", decoded));
  EXPECT_EQ(decoded.samples, std::vector<uint16_t>(rgb.begin(), rgb.end()));
  test_tools::remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
