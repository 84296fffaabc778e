/*
 * Builds lists of squeeze steps and applies one step at a time to a list of channels. squeeze_step
 * sends each channel of its range through squeeze_channel, which splits it into averages and
 * residuals; the averages replace the channel and the residuals become a new one. Steps must run
 * in list order, because a step's channel indices refer to the image as the step before it left
 * it. The vertical branch of squeeze_channel repeats the arithmetic of squeeze_line row by row, so
 * a change to one must be made in the other.
 */
#include "squeeze.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "check.h"

namespace trovex {

// For 20 x 9 the list is horizontal (20 to 10), vertical (9 to 5), horizontal (10 to 5): three
// steps. Each step can name channels 0 to num_channels - 1 again because in-place residuals go in
// after that range, leaving the averages where they were.
std::vector<SqueezeParams> default_squeeze_params(uint64_t width, uint64_t height,
                                                  uint64_t num_channels, uint64_t max_iterations) {
  std::vector<SqueezeParams> steps;
  uint64_t w = width;
  uint64_t h = height;
  for (uint64_t iteration = 0; iteration < max_iterations && (w > 8 || h > 8); ++iteration) {
    if (w > 8) {
      steps.push_back({0, num_channels, 1, 1});
      // Rounds up as squeeze_channel does for the averages, which keep an unpaired last sample.
      w = (w + 1) / 2;
    }
    if (h > 8) {
      steps.push_back({0, num_channels, 0, 1});
      h = (h + 1) / 2;
    }
  }
  return steps;
}

std::vector<SqueezeParams> lossy_squeeze_params(uint64_t width, uint64_t height) {
  // Both chroma steps append their residuals, so channels 0 to 2 still hold the three averages
  // when the default steps start. Those steps are sized from the full width and height, although
  // chroma is already halved here.
  std::vector<SqueezeParams> steps{{1, 2, 1, 0}, {1, 2, 0, 0}};
  for (const SqueezeParams& step : default_squeeze_params(width, height, 3, SQUEEZE_NO_LIMIT)) {
    steps.push_back(step);
  }
  return steps;
}

// Gives zero unless p, a and n fall or rise in order. The division truncates toward zero, so
// adding or subtracting 6 first rounds to the nearest twelfth part. For 10, 6, 2 it is (40 - 6 - 6
// + 6) / 12 = 2.
int64_t smooth_tendency(int64_t p, int64_t a, int64_t n) {
  int64_t t = 0;
  if (p >= a && a >= n) {
    t = (4 * p - 3 * n - a + 6) / 12;
    // The two clamps hold half of t within the step from p to a, then within the step from a to n.
    // The second runs last and wins: 20, 6, 6 estimates 5, but a equals n, so the result is 0.
    if (t - (t & 1) > 2 * (p - a)) t = 2 * (p - a) + 1;
    if (t + (t & 1) > 2 * (a - n)) t = 2 * (a - n);
  } else if (p <= a && a <= n) {
    t = (4 * p - 3 * n - a - 6) / 12;
    // The parity term changes sign against the falling case because t is negative here: t & 1 is 1
    // for an odd negative t, and adding it moves t toward zero.
    if (t + (t & 1) < 2 * (p - a)) t = 2 * (p - a) - 1;
    if (t - (t & 1) < 2 * (a - n)) t = 2 * (a - n);
  }
  return t;
}

namespace {

// The rounded average of a pair; an odd sum goes toward the first sample.
inline int32_t pair_average(int32_t a, int32_t b) {
  // The pair (5, 2) gives 8 >> 1 = 4 and (2, 5) gives 7 >> 1 = 3. The 64-bit sum cannot overflow,
  // and the shift also floors negative sums, where a division by two would truncate toward zero.
  const int64_t sum = static_cast<int64_t>(a) + b + (a > b ? 1 : 0);
  // Floor division by two (arithmetic shift).
  return static_cast<int32_t>(sum >> 1);
}

// A - B - t in 32-bit two's-complement arithmetic (the decoder undoes the
// wrap in the same width).
inline int32_t residual_of(int32_t a, int32_t b, int64_t t) {
  // Unsigned subtraction makes the wrap well defined; the same overflow in signed arithmetic would
  // be undefined.
  const uint32_t diff = static_cast<uint32_t>(a) - static_cast<uint32_t>(b) -
                        static_cast<uint32_t>(static_cast<int32_t>(t));
  return static_cast<int32_t>(diff);
}

// Squeezes one line of `count` samples read at in[i * step]; writes the
// averages to avg[i * avg_step] and the residuals to res[i * res_step].
void squeeze_line(const int32_t* in, size_t step, size_t count, int32_t* avg, size_t avg_step,
                  int32_t* res, size_t res_step) {
  const size_t pairs = count / 2;
  for (size_t x = 0; x < pairs; ++x) {
    const int32_t a = in[(2 * x) * step];
    const int32_t b = in[(2 * x + 1) * step];
    const int32_t average = pair_average(a, b);
    int32_t next = average;
    if (x + 1 < pairs) {
      next = pair_average(in[(2 * x + 2) * step], in[(2 * x + 3) * step]);
    } else if (count % 2 == 1) {
      // With an odd count the last pair looks ahead to the lone final sample, which is also what
      // the averages store in that place. Samples 9 7 4 2 1 give averages 8 3 1 and residuals 1 0.
      next = in[(2 * x + 2) * step];
    }
    // The original second sample of the previous pair, not its average: an inverse that works from
    // the start has already restored it.
    const int32_t prev = x > 0 ? in[(2 * x - 1) * step] : average;
    avg[x * avg_step] = average;
    res[x * res_step] = residual_of(a, b, smooth_tendency(prev, average, next));
  }
  if (count % 2 == 1) avg[pairs * avg_step] = in[(count - 1) * step];
}

size_t checked_count(uint64_t width, uint64_t height) {
  // Dividing instead of multiplying keeps the test itself from overflowing, and the zero test
  // first avoids a division by zero.
  TROVEX_CHECK(height == 0 || width <= SIZE_MAX / sizeof(int32_t) / height,
               "squeezed channel size must fit the address space");
  return static_cast<size_t>(width * height);
}

// Returns {average, residual} of one channel.
std::pair<ModularChannel, ModularChannel> squeeze_channel(const ModularChannel& in, bool horizontal) {
  TROVEX_CHECK(in.samples.size() == checked_count(in.width, in.height),
               "channel samples must match its size");
  ModularChannel avg;
  ModularChannel res;
  const size_t w = static_cast<size_t>(in.width);
  const size_t h = static_cast<size_t>(in.height);
  if (horizontal) {
    avg.width = (in.width + 1) / 2;
    res.width = in.width / 2;
    avg.height = res.height = in.height;
    avg.hshift = res.hshift = in.hshift + 1;
    avg.vshift = res.vshift = in.vshift;
  } else {
    avg.height = (in.height + 1) / 2;
    res.height = in.height / 2;
    avg.width = res.width = in.width;
    avg.vshift = res.vshift = in.vshift + 1;
    avg.hshift = res.hshift = in.hshift;
  }
  avg.samples.assign(checked_count(avg.width, avg.height), 0);
  res.samples.assign(checked_count(res.width, res.height), 0);
  if (horizontal) {
    const size_t aw = static_cast<size_t>(avg.width);
    const size_t rw = static_cast<size_t>(res.width);
    for (size_t y = 0; y < h; ++y) {
      squeeze_line(in.samples.data() + y * w, 1, w, avg.samples.data() + y * aw, 1,
                   res.samples.data() + y * rw, 1);
    }
  } else {
    // Row by row, so that every row is read in memory order.
    const int32_t* src = in.samples.data();
    const size_t pairs = h / 2;
    for (size_t y = 0; y < pairs; ++y) {
      const int32_t* row_a = src + (2 * y) * w;
      const int32_t* row_b = row_a + w;
      const int32_t* row_prev = y > 0 ? row_a - w : nullptr;
      // A row follows the pair if another pair comes next or a lone last row remains; row_n1 is
      // set just for a full pair. Hence row_n0 without row_n1 means the lone row, used unaveraged.
      const int32_t* row_n0 = y + 1 < pairs || h % 2 == 1 ? row_b + w : nullptr;
      const int32_t* row_n1 = y + 1 < pairs ? row_b + 2 * w : nullptr;
      int32_t* out_avg = avg.samples.data() + y * w;
      int32_t* out_res = res.samples.data() + y * w;
      for (size_t x = 0; x < w; ++x) {
        const int32_t a = row_a[x];
        const int32_t b = row_b[x];
        const int32_t average = pair_average(a, b);
        int32_t next = average;
        if (row_n1 != nullptr) {
          next = pair_average(row_n0[x], row_n1[x]);
        } else if (row_n0 != nullptr) {
          next = row_n0[x];
        }
        const int32_t prev = row_prev != nullptr ? row_prev[x] : average;
        out_avg[x] = average;
        out_res[x] = residual_of(a, b, smooth_tendency(prev, average, next));
      }
    }
    if (h % 2 == 1) {
      const int32_t* last = src + (h - 1) * w;
      std::copy(last, last + w, avg.samples.data() + pairs * w);
    }
  }
  return {std::move(avg), std::move(res)};
}

}  // namespace

void squeeze_step(std::vector<ModularChannel>& image, const SqueezeParams& step) {
  if (step.num_c == 0) return;
  const uint64_t n = image.size();
  // Comparing with n - begin_c avoids the overflow that begin_c + num_c could have.
  TROVEX_CHECK(step.begin_c < n && step.num_c <= n - step.begin_c,
               "squeezed channel range must lie inside the image");
  // Inserts land at or after the end of the range, so the indices still to be visited do not
  // shift. Squeezing channels 0 and 1 of three puts the residuals at 2 and 3 in place, or at 3 and
  // 4 when appended.
  const uint64_t base = step.in_place ? step.begin_c + step.num_c : n;
  for (uint64_t i = 0; i < step.num_c; ++i) {
    const size_t c = static_cast<size_t>(step.begin_c + i);
    auto [avg, res] = squeeze_channel(image[c], step.horizontal != 0);
    image[c] = std::move(avg);
    const uint64_t at = base + i;
    TROVEX_CHECK(at <= image.size(), "residual channel index must not pass the channel count");
    image.insert(image.begin() + static_cast<std::ptrdiff_t>(at), std::move(res));
  }
}

}  // namespace trovex
