/*
 * Changes quantised AC values by one step where the perceptual judges report a gain.
 * polish_transform stages a transform's pixels in a lent image and calls
 * polish_block_coefficients, which first brings the arbiter's reconstruction in line with them. A
 * pass then generates moves per channel, prices them in bits, tries the cheapest on the
 * reconstruction and commits at most one. The arbiter and the scratch are shared mutable state:
 * the block deltas hold only the latest candidate, so polish_candidate_delta must run before
 * apply_polish_delta, and the buffers must already be large enough.
 */
#include "coef_polish.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "check.h"
#include "entropy/estimate.h"
#include "kernels.h"

namespace trovex {
namespace {

constexpr size_t kScanWindow = 256;
constexpr size_t kSelectedMoves = 24;
constexpr size_t kKeptPerChannel = 4;
// Limits growth only: a move that saves bits passes however large the saving.
constexpr float kMaxBitChange = 2.0f;
// In quantisation steps: a zero whose scaled coefficient is 0.2 stays zero, one at -0.3 may become
// -1.
constexpr float kZeroMoveThreshold = 0.25f;
// Y goes first, so on equal scores the stable sorts below keep a Y move ahead of X and B.
constexpr std::array<size_t, 3> kChannelOrder = {1, 0, 2};

// The IEEE total order of 32-bit floats as a signed integer key.
int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  // Flips the magnitude bits of negative floats, so that -2 gets a smaller key than -1, and -0
  // (key -1) lands just below +0 (key 0). Sorting on the key stays well defined with NaN, where
  // comparing the floats with < would not give a valid ordering.
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// A transform's coefficients lie in rows of 8 max(cx, cy) values, wide and
// tall shapes alike; its lowest frequencies are the first max(cx, cy)
// values of the first min(cx, cy) rows.
uint64_t row_length(const PolishBlock& b) { return 8 * std::max(b.cx, b.cy); }
// For cx = cy = 2 a row holds 16 values, so positions 0, 1, 16 and 17 are the lowest frequencies.
bool is_llf(const PolishBlock& b, uint64_t p) {
  return p / row_length(b) < std::min(b.cx, b.cy) && p % row_length(b) < std::max(b.cx, b.cy);
}

// Half-open pixel rectangle in frame coordinates: x1 and y1 lie just past the last column and row.
struct Rect {
  uint64_t x0, y0, x1, y1;
};

// Zero would map to -1, so the caller must pass a nonzero value.
int32_t sign_of(int32_t q) { return q > 0 ? 1 : -1; }

float square(float v) { return v * v; }

}  // namespace

// Compares squared errors in quantisation steps before and after a step. With bias 0, weight 1, u
// = 2.4 and q = 3, the present error is 0.36; moving to 2 gives 0.16, an estimate of -0.2, while
// moving to 4 gives 2.56, an estimate of +2.2. Bit cost plays no part here; the caller adds it.
void generate_polish_moves(const PolishBlock& block, const PolishChannel& ch, std::span<const int32_t> q_slice,
                           std::vector<PolishMove>& moves) {
  moves.clear();
  const uint64_t first = block.cx * block.cy;
  const uint64_t end = std::min<uint64_t>(first + kScanWindow, block.coefficient_count);
  for (uint64_t k = first; k < end; ++k) {
    const uint64_t p = ch.tokens.order[k];
    if (is_llf(block, p)) continue;
    TROVEX_CHECK(p < q_slice.size() && p < ch.unquantised.size() && p < ch.multipliers.size(),
                 "polish slice shorter than its scan order");
    // Brings the coefficient to the scale of the quantised values, so it can be compared directly
    // with polish_dequant.
    const float u = ch.unquantised[p] * ch.multipliers[p] * ch.scale;
    const int32_t q = q_slice[p];
    const float w = ch.distortion_weight;
    if (q != 0) {
      const float e0 = square(u - polish_dequant(ch, q));
      const int32_t s = sign_of(q);
      moves.push_back({p, 2 * k, q, q - s, (square(u - polish_dequant(ch, q - s)) - e0) * w});
      moves.push_back({p, 2 * k + 1, q, q + s, (square(u - polish_dequant(ch, q + s)) - e0) * w});
    } else if (std::fabs(u) >= kZeroMoveThreshold) {
      const int32_t s = u > 0.0f ? 1 : -1;
      moves.push_back({p, 2 * k, 0, s, (square(u - polish_dequant(ch, s)) - square(u)) * w});
    }
  }
  // Order keys are unique within a channel (2k and 2k + 1 for scan index k), so ties are always
  // resolved and the result is the same although neither sort is stable.
  const auto before = [](const PolishMove& a, const PolishMove& b) {
    const int32_t ka = total_order_key(a.estimate), kb = total_order_key(b.estimate);
    return ka != kb ? ka < kb : a.order_key < b.order_key;
  };
  if (moves.size() > kSelectedMoves) {
    std::partial_sort(moves.begin(), moves.begin() + kSelectedMoves, moves.end(), before);
    moves.resize(kSelectedMoves);
  } else {
    std::sort(moves.begin(), moves.end(), before);
  }
}

namespace {

// Counts the whole slice with the fast kernel, then takes the nonzero lowest frequencies back out,
// since the token cost is given the AC count alone.
uint64_t ac_nonzero_count(const PolishScratch& scratch, const PolishBlock& block, std::span<const int32_t> q) {
  uint64_t nz = scratch.count_nonzero(q.first(block.coefficient_count));
  for (uint64_t r = 0; r < std::min(block.cx, block.cy); ++r)
    for (uint64_t c = 0; c < std::max(block.cx, block.cy); ++c) nz -= q[r * row_length(block) + c] != 0;
  return nz;
}

float block_bits(const PolishChannel& ch, std::span<const int32_t> q, uint64_t nz, const TokenCostTable& costs) {
  return block_ac_token_cost(q, ch.tokens, static_cast<uint32_t>(nz), costs);
}

// Copies the rect's rows of the three planes between the reconstruction and
// a flat buffer (plane by plane, row by row).
void save_rows(const Image3& image, const Rect& r, std::vector<float>& out) {
  const uint64_t n = r.x1 - r.x0;
  out.resize(3 * n * (r.y1 - r.y0));
  float* at = out.data();
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = r.y0; y < r.y1; ++y, at += n) std::memcpy(at, image.plane(c).row_f32(y) + r.x0, 4 * n);
}

void restore_rows(Image3& image, const Rect& r, const std::vector<float>& saved) {
  const uint64_t n = r.x1 - r.x0;
  const float* at = saved.data();
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = r.y0; y < r.y1; ++y, at += n) std::memcpy(image.plane(c).row_f32(y) + r.x0, at, 4 * n);
}

// Because NaN never equals itself, a row holding one is always copied again. +0 and -0 compare
// equal and do not trigger a copy.
bool differs(float a, float b) { return !(a == b); }  // NaN on either side differs

// Brings the arbiter's reconstruction of the block in line with the target.
void synchronise(PerceptualArbiter& arbiter, const PolishTarget& target, const PolishBlock& block, const Rect& r) {
  bool copied = false;
  const uint64_t n = r.x1 - r.x0;
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = r.y0; y < r.y1; ++y) {
      const float* src = target.image->plane(c).row_f32(target.oy + y - block.y0) + target.ox;
      float* dst = arbiter.reconstruction.plane(c).row_f32(y) + r.x0;
      for (uint64_t i = 0; i < n; ++i)
        if (differs(src[i], dst[i])) {
          std::memcpy(dst, src, 4 * n);
          copied = true;
          break;
        }
    }
  if (copied) rescore_arbiter_state(arbiter, {r.x0, r.y0, r.x1, r.y1});
}

}  // namespace

PolishScratch::PolishScratch()
    : count_nonzero(kernels().count_nonzero_coeffs), axpy(kernels().coef_polish_axpy) {
  // The scan window has 256 positions with at most two moves at each, so this capacity is never
  // exceeded.
  moves.reserve(512);
}

// Odd in q: with a bias numerator of 0.2, q = 2 gives 1.9 and q = -2 gives -1.9. Handling 0 first
// also keeps the division away from zero.
float polish_dequant(const PolishChannel& channel, int32_t q) {
  if (q == 0) return 0.0f;
  if (q == 1) return channel.one_value;
  if (q == -1) return -channel.one_value;
  const float v = static_cast<float>(q);
  return v - channel.bias_numerator / v;
}

// The inverse transform is linear, so transforming the coefficient change alone gives the pixel
// change, without rebuilding the block. The buffers must already hold the block's sizes;
// polish_block_coefficients grows them.
void polish_candidate_delta(PolishScratch& scratch, const InverseDctKernels* inverse, const PolishBlock& block,
                            const PricedMove& move) {
  TROVEX_CHECK(move.channel < 3, "polish channel");
  const uint64_t a = block.bw * block.bh;
  // All three planes are cleared because apply_polish_delta adds all three, and an X or B move
  // fills only its own.
  for (auto& d : scratch.block_delta) std::fill_n(d.begin(), a, 0.0f);
  const PolishChannel& ch = block.channels[move.channel];
  const float d = polish_dequant(ch, move.new_value) - polish_dequant(ch, move.old_value);
  std::fill_n(scratch.coefficient_delta.begin(), block.coefficient_count, 0.0f);
  // Undoes the scaling used in generate_polish_moves: d is in quantisation steps, the transform
  // needs coefficient units.
  scratch.coefficient_delta[move.position] = d / (ch.multipliers[move.position] * ch.scale);
  inverse_dct_for_strategy(inverse, block.strategy, scratch.coefficient_delta.data(), block.coefficient_count,
                           scratch.pixel_delta.data(), scratch.pixel_delta.size());
  if (move.channel == 1) {
    for (size_t k = 0; k < 3; ++k) {
      const float f = block.luma_factors[k];
      if (f == 0.0f) continue;  // NaN counts as nonzero
      float* out = scratch.block_delta[k].data();
      for (uint64_t i = 0; i < a; ++i) out[i] += f * scratch.pixel_delta[i];
    }
  } else {
    std::copy_n(scratch.pixel_delta.begin(), a, scratch.block_delta[move.channel].begin());
  }
}

void apply_polish_delta(PerceptualArbiter& arbiter, PolishScratch& scratch, const PolishBlock& block, float k) {
  Image3& recon = arbiter.reconstruction;
  const uint64_t w = recon.xsize(), h = recon.ysize();
  // Without this exit the unsigned subtractions below would wrap for a block outside the frame.
  if (block.x0 >= w || block.y0 >= h) return;
  // Only the width added is clipped; delta rows stay bw apart. In a frame 13 wide, a block at x0 =
  // 8 with bw = 8 adds 5 columns but still steps 8 values per row.
  const uint64_t rows = std::min(h - block.y0, block.bh), cols = std::min(w - block.x0, block.bw);
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t r = 0; r < rows; ++r)
      scratch.axpy({recon.plane(c).row_f32(block.y0 + r) + block.x0, cols},
                   {scratch.block_delta[c].data() + r * block.bw, cols}, k);
}

void polish_block_coefficients(PerceptualArbiter& arbiter, PolishScratch& scratch,
                               const InverseDctKernels* inverse, const TokenCostTable& costs,
                               const PolishBlock& block, const std::array<std::span<int32_t>, 3>& quantised,
                               const PolishTarget& target) {
  // 1. The block's rectangle, clipped to the frame.
  const uint64_t W = arbiter.reconstruction.xsize(), H = arbiter.reconstruction.ysize();
  const uint64_t x1 = std::min(W, block.x0 + block.bw), y1 = std::min(H, block.y0 + block.bh);
  if (x1 <= block.x0 || y1 <= block.y0) return;
  TROVEX_CHECK(block.cx != 0 && block.cy != 0, "polish block of zero width");
  TROVEX_CHECK(target.image != nullptr, "polish target");
  const Rect r{block.x0, block.y0, x1, y1};
  const PixelRect rect{r.x0, r.y0, r.x1, r.y1};

  // 2. The arbiter sees what the caller holds.
  synchronise(arbiter, target, block, r);

  // 3. Buffers, nonzero counts and base costs.
  const uint64_t n = block.coefficient_count;
  const uint64_t a = block.bw * block.bh;
  if (scratch.coefficient_delta.size() < n) scratch.coefficient_delta.resize(n, 0.0f);
  // Serves as the transform's output, so it must cover both the coefficient count and the pixel
  // area.
  if (scratch.pixel_delta.size() < std::max(n, a)) scratch.pixel_delta.resize(std::max(n, a), 0.0f);
  for (auto& d : scratch.block_delta)
    if (d.size() < a) d.resize(a, 0.0f);
  std::array<uint64_t, 3> nz{};
  // Bit cost of the current levels per channel. Moves are priced against it, so it and nz must be
  // refreshed after a commit.
  std::array<float, 3> base{};
  for (size_t c = 0; c < 3; ++c) {
    TROVEX_CHECK(quantised[c].size() >= n, "polish slice shorter than its block");
    nz[c] = ac_nonzero_count(scratch, block, quantised[c]);
    base[c] = block_bits(block.channels[c], quantised[c], nz[c], costs);
  }

  struct Accepted {
    float j;
    size_t index;
  };
  std::vector<PricedMove> kept, priced;
  std::vector<Accepted> accepted;
  // Leaves the reconstruction as it found it. Saved rows are written back rather than the delta
  // subtracted, since adding and then subtracting floats can leave a rounding error.
  const auto judge_trial = [&](const PricedMove& m, auto&& measure) {
    polish_candidate_delta(scratch, inverse, block, m);
    save_rows(arbiter.reconstruction, r, scratch.saved_rows);
    apply_polish_delta(arbiter, scratch, block, 1.0f);
    const auto verdict = measure();
    restore_rows(arbiter.reconstruction, r, scratch.saved_rows);
    return verdict;
  };

  // 4. At most two passes; a pass that commits nothing ends the call.
  for (int pass = 0; pass < 2; ++pass) {
    kept.clear();
    for (const size_t c : kChannelOrder) {
      const PolishChannel& ch = block.channels[c];
      std::span<int32_t> q = quantised[c];
      generate_polish_moves(block, ch, q, scratch.moves);
      if (scratch.moves.empty()) continue;
      priced.clear();
      for (const PolishMove& m : scratch.moves) {
        // The token cost reads the slice itself, so the new value is put in place for pricing and
        // taken out right after; later moves must be priced against the unchanged block.
        q[m.position] = m.new_value;
        // Going from 1 to 0 lowers the count by one, 0 to 1 raises it, and 2 to 1 leaves it alone.
        const uint64_t moved_nz = nz[c] + (m.old_value == 0) - (m.new_value == 0);
        const float bits = block_bits(ch, q, moved_nz, costs);
        q[m.position] = m.old_value;
        const float dbits = bits - base[c];
        if (dbits > kMaxBitChange) continue;
        // A distortion change of -0.2 with 1.5 more bits at a rate weight of 0.1 scores -0.05.
        priced.push_back({c, m.position, m.old_value, m.new_value, dbits, m.estimate + dbits * block.rate_weight});
      }
      std::stable_sort(priced.begin(), priced.end(), [](const PricedMove& x, const PricedMove& y) {
        return total_order_key(x.estimate) < total_order_key(y.estimate);
      });
      // Four per channel bounds a pass to twelve SSIMULACRA2 trials.
      const size_t take = std::min(kKeptPerChannel, priced.size());
      kept.insert(kept.end(), priced.begin(), priced.begin() + take);
    }
    if (kept.empty()) return;

    // Trials on the SSIMULACRA2 judge.
    accepted.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
      const float j =
          judge_trial(kept[i], [&] { return arbiter_ssimulacra2_trial(arbiter, rect, kept[i].bits); });
      // A NaN score fails the comparison and is rejected.
      if (j < kArbiterGainThreshold) accepted.push_back({j, i});
    }
    if (accepted.empty()) return;
    std::stable_sort(accepted.begin(), accepted.end(), [](const Accepted& x, const Accepted& y) {
      return total_order_key(x.j) < total_order_key(y.j);
    });

    // Confirmation on the CV judge: the best, else the second best.
    const PricedMove* chosen = nullptr;
    for (size_t t = 0; t < std::min<size_t>(2, accepted.size()) && chosen == nullptr; ++t) {
      const PricedMove& m = kept[accepted[t].index];
      if (!arbiter.has_cv()) {
        // The trials overwrote the block deltas, so the chosen move's delta is computed again for
        // the commit.
        polish_candidate_delta(scratch, inverse, block, m);
        chosen = &m;
        break;
      }
      // A NaN verdict never confirms. A confirmed change stays in the CV
      // judge, which the commit then need not update again.
      if (judge_trial(m, [&] { return arbiter_cv_confirms(arbiter, rect, m.bits, true); })) {
        polish_candidate_delta(scratch, inverse, block, m);
        chosen = &m;
      }
    }
    if (chosen == nullptr) return;

    // Commit: the arbiter, its SSIMULACRA2 judge (the CV judge holds the
    // change since it confirmed it), the target and the quantised value.
    apply_polish_delta(arbiter, scratch, block, 1.0f);
    // Must follow the delta, since the judge is to score the changed reconstruction.
    rescore_arbiter_ssimulacra2(arbiter, rect);
    // Copying the result, rather than adding the delta to the target too, keeps both images equal
    // to the bit.
    for (size_t c = 0; c < 3; ++c)
      for (uint64_t y = r.y0; y < r.y1; ++y)
        std::memcpy(target.image->plane(c).row_f32(target.oy + y - block.y0) + target.ox,
                    arbiter.reconstruction.plane(c).row_f32(y) + r.x0, 4 * (r.x1 - r.x0));
    const size_t c = chosen->channel;
    quantised[c][chosen->position] = chosen->new_value;
    nz[c] = nz[c] + (chosen->new_value != 0) - (chosen->old_value != 0);
    base[c] = block_bits(block.channels[c], quantised[c], nz[c], costs);
  }
}

void polish_transform(LentPolish& lent, const InverseDctKernels* inverse, const TokenCostTable& costs,
                      const PolishBlock& block, const std::array<std::span<int32_t>, 3>& levels,
                      const std::array<float*, 3>& rows, uint64_t stride) {
  TROVEX_CHECK(lent.arbiter != nullptr, "a polish without its arbiter");
  // Each dimension grows to the larger of old and new, so a wide transform followed by a tall one
  // leaves an image that fits both.
  if (lent.pixels.xsize() < block.bw || lent.pixels.ysize() < block.bh)
    lent.pixels = image3_new(std::max<uint64_t>(block.bw, lent.pixels.xsize()),
                             std::max<uint64_t>(block.bh, lent.pixels.ysize()));
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = 0; y < block.bh; ++y)
      std::memcpy(lent.pixels.plane(c).row_f32(y), rows[c] + y * stride, 4 * block.bw);
  // The transform sits at the origin of the lent image, while block.x0 and block.y0 still place it
  // in the frame.
  polish_block_coefficients(*lent.arbiter, lent.scratch, inverse, costs, block, levels,
                            PolishTarget{&lent.pixels, 0, 0});
  // Whole rows go back, even for a block crossing the frame edge: the polish writes only inside
  // the frame, so pixels beyond it return unchanged.
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = 0; y < block.bh; ++y)
      std::memcpy(rows[c] + y * stride, lent.pixels.plane(c).row_f32(y), 4 * block.bw);
}

}  // namespace trovex
