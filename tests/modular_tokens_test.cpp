// Tree-driven and fixed-predictor tokenisation, checked against a plain
// decoder: every token stream must give back the samples when decoded the way
// a JPEG XL decoder decodes a modular stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bit_writer.h"
#include "external_tools.h"
#include "check.h"
#include "codestream.h"
#include "entropy/write.h"
#include "frame/modular.h"
#include "image_header.h"
#include "lossless/ma_streams.h"
#include "ma_tree.h"
#include "lossless/predictor/tokens.h"
#include "lossless/tokens.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "kernels.h"

namespace trovex {
namespace {

// ---------------------------------------------------------------------------
// Plain decoder of one modular stream.

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Even codes are the non-negative residuals and odd codes the negative ones: 4 gives 2, 5 gives
// -(5 >> 1) - 1 = -3. The 64-bit result leaves room for the largest code, 4294967295, which gives
// -2147483648.
int64_t unzigzag(uint32_t z) { return (z & 1) ? -static_cast<int64_t>(z >> 1) - 1 : static_cast<int64_t>(z >> 1); }
// Works in 64 bits so that the magnitude of INT32_MIN, 2147483648, is representable. Where a
// property is stored, wrap32 turns that value back into INT32_MIN, so such a property can be
// negative.
int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// Neighbours of the sample being decoded, held in 64 bits so that sums such as w + n - nw cannot
// overflow even for samples at the 32-bit limits. decode_stream fills in a replacement for each
// neighbour outside the channel, so the predictors need no edge cases of their own.
struct Nb {
  int64_t w, n, nw, ne, nn, ww, nee;
};

// Predicts one sample from neighbours that already have their edge replacements. The weighted
// prediction depends on running state, so the caller computes it and passes it as `wp`; only
// predictor 6 uses it. The result is not wrapped here; the caller wraps it once the residual and
// the leaf offset are added.
int64_t plain_predict(uint32_t p, const Nb& b, int64_t wp) {
  switch (p) {
    case 0: return 0;
    case 1: return b.w;
    case 2: return b.n;
    // Integer division truncates towards zero, here and in the other averages: -3 and 0 average to
    // -1, not -2. A shift would round negative sums the other way.
    case 3: return (b.w + b.n) / 2;
    // Picks whichever of w and n lies closer to the gradient, and n on a tie. With w = 10, n = 20,
    // nw = 12 the gradient is 18, at distance 8 from w and 2 from n, so the prediction is 20.
    case 4: {
      const int64_t grad = b.w + b.n - b.nw;
      return abs64(grad - b.w) < abs64(grad - b.n) ? b.w : b.n;
    }
    // The gradient limited to the range spanned by w and n: w = 10, n = 20, nw = 5 gives 25, which
    // is cut to 20.
    case 5: return std::clamp(b.w + b.n - b.nw, std::min(b.w, b.n), std::max(b.w, b.n));
    case 6: return wp;
    case 7: return b.ne;
    case 8: return b.nw;
    case 9: return b.ww;
    case 10: return (b.w + b.nw) / 2;
    case 11: return (b.n + b.nw) / 2;
    case 12: return (b.n + b.ne) / 2;
    // The weights 6 - 2 + 7 + 1 + 1 + 3 add up to 16, and the 8 rounds to nearest for positive
    // sums. A flat area of 100 gives 1608 / 16 = 100; a flat area of -100 gives -1592 / 16 = -99,
    // because the division truncates.
    case 13: return (6 * b.n - 2 * b.nn + 7 * b.w + b.ww + b.nee + 3 * b.ne + 8) / 16;
  }
  // Records a non-fatal failure and goes on with 0, so the test is marked as failed while the
  // decoder still has a value to return.
  ADD_FAILURE() << "bad predictor " << p;
  return 0;
}

// The caller sets the size and `prop0`, the value that splits on property 0 test; decode_stream
// allocates and fills `px` in row order.
struct DecChannel {
  uint64_t w = 0, h = 0;
  uint32_t prop0 = 0;
  std::vector<int32_t> px;
};

// Decodes the channels of one stream in order, reading tokens from `pos` on.
void decode_stream(std::vector<DecChannel>& chans, std::span<const Token> tokens, size_t& pos,
                   const StreamTree& tree, uint32_t stream_id, const WeightedPredictorParams& wp_params) {
  // Channels must be decoded in stream order: the reference properties of a channel read the
  // finished samples of earlier ones.
  for (size_t i = 0; i < chans.size(); ++i) {
    DecChannel& c = chans[i];
    c.px.assign(c.w * c.h, 0);
    std::vector<const DecChannel*> refs;
    // Walks back from the channel just before this one and keeps at most two of the same size,
    // nearest first. If channels 0 to 4 all have one size, channel 4 gets channel 3 for properties
    // 16 to 19 and channel 2 for 20 to 23. The order matters, since it decides which property
    // block a channel feeds.
    for (size_t j = i; j-- > 0 && refs.size() < 2;)
      if (chans[j].w == c.w && chans[j].h == c.h) refs.push_back(&chans[j]);
    // Each channel starts with a new state, so prediction errors from one channel do not influence
    // the next.
    WeightedPredictorState wp = weighted_predictor_new(c.w, wp_params);
    for (uint64_t y = 0; y < c.h; ++y) {
      // Holds property 9 of the sample to the left. It restarts at 0 on each row, so property 8 in
      // the first column is simply w.
      int32_t prev9 = 0;
      for (uint64_t x = 0; x < c.w; ++x) {
        auto at = [&](uint64_t xx, uint64_t yy) -> int64_t { return c.px[yy * c.w + xx]; };
        Nb b;
        // Each neighbour that falls outside the channel is replaced by one computed just before
        // it, so these lines must stay in this order. In column 0, w becomes the sample above; in
        // row 0, n, nw, ne, nn and nee all become w; at the first sample everything is 0.
        b.w = x > 0 ? at(x - 1, y) : (y > 0 ? at(x, y - 1) : 0);
        b.n = y > 0 ? at(x, y - 1) : b.w;
        b.nw = x > 0 && y > 0 ? at(x - 1, y - 1) : b.w;
        b.ne = x + 1 < c.w && y > 0 ? at(x + 1, y - 1) : b.n;
        b.nn = y > 1 ? at(x, y - 2) : b.n;
        b.ww = x > 1 ? at(x - 2, y) : b.w;
        b.nee = x + 2 < c.w && y > 0 ? at(x + 2, y - 1) : b.ne;
        // Zero-filled on purpose: with fewer than two reference channels the missing blocks stay
        // 0, and splits on those properties then compare against 0. With one reference, properties
        // 20 to 23 are 0.
        int32_t p[NUM_MA_PROPS] = {};
        p[0] = static_cast<int32_t>(c.prop0);
        p[1] = static_cast<int32_t>(stream_id);
        p[2] = static_cast<int32_t>(y);
        p[3] = static_cast<int32_t>(x);
        p[4] = wrap32(abs64(b.n));
        p[5] = wrap32(abs64(b.w));
        p[6] = wrap32(b.n);
        p[7] = wrap32(b.w);
        // Uses the left neighbour's property 9, so it must be computed before `prev9` is replaced
        // two lines below.
        p[8] = wrap32(b.w - prev9);
        p[9] = wrap32(b.w + b.n - b.nw);
        prev9 = p[9];
        p[10] = wrap32(b.w - b.nw);
        p[11] = wrap32(b.nw - b.n);
        p[12] = wrap32(b.n - b.ne);
        p[13] = wrap32(b.n - b.nn);
        p[14] = wrap32(b.w - b.ww);
        // Computed for every sample, whichever leaf it reaches, because property 15 is read from
        // the state right after this call and may be tested on the way down the tree.
        const int64_t wpred = weighted_predict_no_update(wp, x, y, b.n, b.w, b.ne, b.nw, b.nn);
        p[15] = wrap32(wp.max_error);
        for (size_t k = 0; k < refs.size(); ++k) {
          const DecChannel& r = *refs[k];
          auto rat = [&](uint64_t xx, uint64_t yy) -> int64_t { return r.px[yy * r.w + xx]; };
          const int64_t v = rat(x, y);
          // Edges differ from those of the current channel: in column 0 the left value is 0, not
          // the sample above. With rw = rnw = 0 the clamped gradient there is just the sample
          // above.
          const int64_t rw = x > 0 ? rat(x - 1, y) : 0;
          const int64_t rn = y > 0 ? rat(x, y - 1) : rw;
          const int64_t rnw = x > 0 && y > 0 ? rat(x - 1, y - 1) : rw;
          const int64_t g = std::clamp(rw + rn - rnw, std::min(rw, rn), std::max(rw, rn));
          // Four properties per reference: magnitude, value, magnitude of the gradient error, and
          // gradient error. The reference sample at the same position may be used because that
          // whole channel is already decoded.
          p[16 + 4 * k] = wrap32(abs64(v));
          p[17 + 4 * k] = wrap32(v);
          p[18 + 4 * k] = wrap32(abs64(v - g));
          p[19 + 4 * k] = wrap32(v - g);
        }
        // Starts at the root and takes the first child when the property is greater than the split
        // value, the second when it is equal or smaller. A property of 100 at a split on 100 goes
        // to the second child.
        size_t node = 0;
        while (tree.nodes[node].kind == MaTreeNode::SPLIT) {
          const MaTreeNode& s = tree.nodes[node];
          node = p[s.property] > s.value ? s.first : s.second;
        }
        const uint32_t ctx = tree.contexts[node];
        // A fatal assertion returns from decode_stream only, not from the test. Callers therefore
        // compare `pos` with the token count or check for failures themselves.
        ASSERT_LT(pos, tokens.size());
        const Token t = tokens[pos++];
        // Comparing the context at each sample pins down the first sample where tokeniser and
        // decoder walk the tree differently, instead of a wrong value somewhere later.
        ASSERT_EQ(t.context, ctx) << "channel " << i << " at " << x << "," << y;
        // For a leaf, `value` holds the predictor number; for a split the same field holds the
        // threshold.
        const int64_t pred = plain_predict(static_cast<uint32_t>(tree.nodes[node].value), b, wpred);
        // The sum is taken in 64 bits and wrapped to 32, so residuals that wrapped in the
        // tokeniser still lead back to the sample. For a sample of 2147483647 predicted as -1 the
        // difference 2147483648 wraps to -2147483648; added to -1 that is -2147483649, which wraps
        // to 2147483647.
        const int32_t value = wrap32(unzigzag(t.value) + tree.offsets[ctx] + pred);
        c.px[y * c.w + x] = value;
        // Must follow the decoded value and come before the next sample is predicted, as that
        // prediction weighs the errors recorded here.
        weighted_predictor_update(wp, value, x, y);
      }
    }
  }
}

// Expands a buffer into plain tokens so that packed and wide buffers can be compared and joined
// alike. The storage form is lost, so tests that care about it compare is_wide() separately.
std::vector<Token> to_tokens(const TokenBuffer& b) {
  std::vector<Token> out;
  for (size_t i = 0; i < b.size(); ++i) out.push_back(b.at(i));
  return out;
}

// ---------------------------------------------------------------------------
// Test channels and trees.

struct TestChannel {
  // Selects the one vector that holds the samples: 0 for `u8`, 1 for `u16`, anything else for
  // `i32`. The other two may be empty, so reading with the wrong kind would go out of range.
  uint8_t kind = 2;
  uint64_t w = 0, h = 0;
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  std::vector<int32_t> i32;

  int32_t at(uint64_t x, uint64_t y) const {
    const size_t i = y * w + x;
    return kind == 0 ? u8[i] : kind == 1 ? u16[i] : i32[i];
  }
  // The view holds a raw pointer into this channel's vector, so the channel must outlive it and
  // its vector must not be resized. Moving the vector keeps the pointer valid; copying the channel
  // gives the copy other storage.
  ChannelView view() const {
    ChannelView v;
    v.kind = kind;
    v.samples = kind == 0 ? static_cast<const void*>(u8.data())
                          : kind == 1 ? static_cast<const void*>(u16.data()) : static_cast<const void*>(i32.data());
    v.length = w * h;
    v.width = w;
    v.height = h;
    return v;
  }
};

// Smooth content with noise and flat stretches; `extreme` fills a 32-bit
// channel with values near the limits so residuals wrap.
TestChannel random_channel(std::mt19937& rng, uint8_t kind, uint64_t w, uint64_t h, bool extreme = false) {
  TestChannel c;
  c.kind = kind;
  c.w = w;
  c.h = h;
  // The usual range of generated values. 32-bit channels get -5000 to 5000, so that without
  // `extreme` their residuals stay far from the 32-bit limits.
  const int64_t max = kind == 0 ? 255 : kind == 1 ? 65535 : 5000;
  const int64_t min = kind == 2 ? -5000 : 0;
  std::uniform_int_distribution<int> noise(-6, 6), coin(0, 9);
  std::uniform_int_distribution<int64_t> any(INT32_MIN, INT32_MAX);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      // A ramp over the full range that rises by 7/97 of it per column and 3/97 per row. For 8-bit
      // samples column 1 of row 0 gives 7 * 255 / 97 = 18, and column 14 gives 257, which the
      // clamp below cuts to 255.
      int64_t v = static_cast<int64_t>(x * 7 + y * 3) * (max - min) / 97 + min;
      // One draw from 0 to 9 chooses the sample's character: 0 to 2 the mid value, 3 to 7 the ramp
      // with noise of up to 6, 8 and 9 a random value from the range. The mask there keeps the
      // dividend non-negative, so the remainder is too.
      const int r = coin(rng);
      if (r < 3) v = min + (max - min) / 2;  // flat stretches
      else if (r < 8) v += noise(rng);
      else v = min + (any(rng) & 0x7FFFFFFF) % (max - min + 1);
      // Replaces the value computed above: three draws in ten lie at the top of the 32-bit range,
      // three near the bottom, the rest anywhere. Neighbours at opposite ends then differ by more
      // than 32 bits can hold.
      if (extreme) {
        const int e = coin(rng);
        v = e < 3 ? INT32_MAX - e : e < 6 ? INT32_MIN + e : any(rng);
      }
      // Narrow kinds are limited to their sample range before the casts. 32-bit samples are
      // limited only to the type, so the ramp may run past 5000 on wide channels.
      v = std::clamp<int64_t>(v, kind == 2 ? INT32_MIN : min, kind == 2 ? INT32_MAX : max);
      if (kind == 0) c.u8.push_back(static_cast<uint8_t>(v));
      else if (kind == 1) c.u16.push_back(static_cast<uint16_t>(v));
      else c.i32.push_back(static_cast<int32_t>(v));
    }
  }
  // Guarantees the largest 16-bit value in every such channel. Its neighbours all count as 0, so
  // before any leaf offset the residual is 65535, whose zigzag code 131070 no longer fits 16 bits.
  if (kind == 1 && !c.u16.empty()) c.u16[0] = 65535;
  return c;
}

// Appends a leaf whose context is the number of leaves added so far, so contexts run 0, 1, 2 in
// the order of the calls. The offset is stored twice: by context in `offsets`, and as an unsigned
// bit pattern in the node's `first`, from where coded_tree reads it back; -1 survives that round
// trip. `contexts` stays parallel to `nodes`.
void add_leaf(StreamTree& t, uint32_t predictor, int32_t offset) {
  t.nodes.push_back(MaTreeNode{MaTreeNode::LEAF, 0, static_cast<int32_t>(predictor), static_cast<uint32_t>(offset), 0});
  t.contexts.push_back(static_cast<uint32_t>(t.offsets.size()));
  t.offsets.push_back(offset);
}

// Picks thresholds that can really divide the samples. Channel and coordinate properties get small
// values, since most test channels are only a few samples wide and high; the others draw from a
// list of negative, small and large values.
int32_t random_split_value(std::mt19937& rng, uint32_t prop) {
  if (prop == 0) return std::uniform_int_distribution<int32_t>(0, 3)(rng);
  if (prop == 2 || prop == 3) return std::uniform_int_distribution<int32_t>(0, 8)(rng);
  static const int32_t values[] = {-1000, -40, -5, -1, 0, 1, 2, 6, 30, 200, 3000, 60000};
  return values[std::uniform_int_distribution<size_t>(0, std::size(values) - 1)(rng)];
}

// Value ranges of the properties on the way to a node: a split must leave
// both sides non-empty (decoders reject trees with unreachable branches).
struct PropRanges {
  // Both bounds are inclusive. 64 bits let a bound be moved one past a threshold without overflow.
  int64_t lo[NUM_MA_PROPS];
  int64_t hi[NUM_MA_PROPS];
  PropRanges() {
    std::fill(std::begin(lo), std::end(lo), INT32_MIN);
    std::fill(std::begin(hi), std::end(hi), INT32_MAX);
  }
};

// A random subtree in pre-order; `root_prop` forces the root's split property.
void add_subtree(std::mt19937& rng, StreamTree& t, int depth, std::optional<uint32_t> root_prop,
                 PropRanges ranges = PropRanges()) {
  std::uniform_int_distribution<int> leaf_coin(0, 2);
  const uint32_t prop = root_prop ? *root_prop : std::uniform_int_distribution<uint32_t>(0, 23)(rng);
  const int32_t value = random_split_value(rng, prop);
  // The greater side needs a value above the threshold and the other side one at or below it. In
  // the range 3 to 8 a threshold of 3 leaves 4 to 8 and 3 alone, while 8 leaves nothing above it
  // and is refused.
  const bool splittable = ranges.lo[prop] <= value && value < ranges.hi[prop];
  // A forced root ignores depth and coin, and with the full starting ranges it is splittable for
  // any threshold drawn. Below it a node becomes a leaf when the depth is used up, when its split
  // would leave a side empty, or by a one in three chance. Depth 4 therefore allows at most four
  // levels of splits, or 16 leaves.
  if (!splittable || (!root_prop && (depth == 0 || leaf_coin(rng) == 0))) {
    add_leaf(t, std::uniform_int_distribution<uint32_t>(0, 13)(rng), std::uniform_int_distribution<int32_t>(-2, 2)(rng));
    return;
  }
  // The node is remembered by index because the recursive calls push more nodes and may move the
  // vector's storage.
  const size_t self = t.nodes.size();
  t.nodes.push_back(MaTreeNode{MaTreeNode::SPLIT, static_cast<uint8_t>(prop), value, 0, 0});
  // A placeholder that keeps `contexts` aligned with `nodes`. It is not read, since a walk down
  // the tree ends on a leaf.
  t.contexts.push_back(0);
  // In pre-order the greater-than child directly follows its parent; the index of the second child
  // is known only after the whole first subtree has been appended.
  t.nodes[self].first = static_cast<uint32_t>(t.nodes.size());
  // Each child gets its own copy of the ranges with just the tested property narrowed: a split at
  // 6 passes on a lower bound of 7 to the first child and an upper bound of 6 to the second.
  PropRanges gt = ranges;
  gt.lo[prop] = int64_t{value} + 1;
  add_subtree(rng, t, depth - 1, std::nullopt, gt);
  t.nodes[self].second = static_cast<uint32_t>(t.nodes.size());
  PropRanges le = ranges;
  le.hi[prop] = value;
  add_subtree(rng, t, depth - 1, std::nullopt, le);
}

// Builds a tree that sends every sample to one context. `offsets` is indexed by context, so it
// gets zeros up to and including that number: context 9 needs ten entries.
StreamTree one_leaf_tree(uint32_t predictor, uint32_t context) {
  StreamTree t;
  t.nodes.push_back(MaTreeNode{MaTreeNode::LEAF, 0, static_cast<int32_t>(predictor), 0, 0});
  t.contexts = {context};
  t.offsets.assign(context + 1, 0);
  return t;
}

// Tokeniser and plain decoder must use the same parameters, or their weighted predictions and
// property 15 would differ.
constexpr WeightedPredictorParams kParams = WP_PARAM_PRESETS[2];

// ---------------------------------------------------------------------------
// Tree-driven tokenisation.

struct GlobalSet {
  // `channels` owns the samples, `views` points into them and `list` refers to the views. The set
  // may be moved, but a copy would carry views that still point at the samples of the set it was
  // copied from.
  std::vector<TestChannel> channels;
  std::vector<ChannelView> views;
  std::vector<SourceChannel> list;
};

GlobalSet make_global_set(std::mt19937& rng) {
  GlobalSet s;
  // Same-size channels of every sample kind (references), other sizes between.
  s.channels = {random_channel(rng, 0, 13, 9), random_channel(rng, 1, 13, 9), random_channel(rng, 2, 7, 5),
                random_channel(rng, 2, 13, 9), random_channel(rng, 2, 13, 9, true), random_channel(rng, 0, 1, 1),
                random_channel(rng, 2, 1, 7),  random_channel(rng, 1, 7, 1),        random_channel(rng, 0, 2, 3),
                random_channel(rng, 2, 7, 5, true)};
  // Views are taken once all channels are in place. Entry i refers to view i and has i as its
  // channel property, matching the `prop0` that expect_global_roundtrip gives the decoder.
  for (size_t i = 0; i < s.channels.size(); ++i) {
    s.views.push_back(s.channels[i].view());
    s.list.push_back(SourceChannel{i, static_cast<uint32_t>(i), 1, 0, 0});
  }
  return s;
}

// Tokenises the channels one by one, joins the results in list order into one stream with id 0,
// and decodes that with the same tree. The samples must come back, and the stream must be used up
// exactly.
void expect_global_roundtrip(const GlobalSet& s, const StreamTree& tree, const std::string& what) {
  std::vector<Token> all;
  TokenizeChannelJob job{s.views, s.list, &tree, kParams, true};
  for (size_t i = 0; i < s.list.size(); ++i) {
    const std::vector<Token> t = to_tokens(job(i));
    all.insert(all.end(), t.begin(), t.end());
  }
  std::vector<DecChannel> dec;
  for (size_t i = 0; i < s.channels.size(); ++i)
    dec.push_back(DecChannel{s.channels[i].w, s.channels[i].h, static_cast<uint32_t>(i), {}});
  size_t pos = 0;
  decode_stream(dec, all, pos, tree, 0, kParams);
  // Catches tokens left over after the last sample, which comparing samples would miss, and most
  // early exits of the decoder.
  ASSERT_EQ(pos, all.size()) << what;
  for (size_t i = 0; i < dec.size(); ++i)
    for (uint64_t y = 0; y < dec[i].h; ++y)
      for (uint64_t x = 0; x < dec[i].w; ++x)
        ASSERT_EQ(dec[i].px[y * dec[i].w + x], s.channels[i].at(x, y)) << what << " channel " << i << " at " << x << "," << y;
}

TEST(TreeTokens, DecodeGivesBackSamplesForSplitsOnEveryProperty) {
  // A fixed seed keeps channels and trees the same from run to run, so a failing property can be
  // reproduced.
  std::mt19937 rng(1234);
  const GlobalSet s = make_global_set(rng);
  for (uint32_t prop = 0; prop < NUM_MA_PROPS; ++prop) {
    for (int round = 0; round < 3; ++round) {
      StreamTree tree;
      // Forcing the root property makes sure that each property is tested for every sample; a free
      // random tree might not contain it at all.
      add_subtree(rng, tree, 4, prop);
      expect_global_roundtrip(s, tree, "root property " + std::to_string(prop));
      // Fatal assertions in the helper leave only the helper, so the test stops here itself rather
      // than reporting the same fault for each further tree.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(TreeTokens, DecodeGivesBackSamplesForEveryLeafPredictor) {
  std::mt19937 rng(99);
  const GlobalSet s = make_global_set(rng);
  for (uint32_t pred = 0; pred < NUM_MA_PREDS; ++pred) {
    StreamTree tree;
    // Offsets are never 0 here: predictors 0, 3, 6, 9 and 12 get -1 and the others 2, so each
    // predictor is also tested together with an offset.
    add_leaf(tree, pred, pred % 3 == 0 ? -1 : 2);
    expect_global_roundtrip(s, tree, "predictor " + std::to_string(pred));
    if (HasFatalFailure()) return;
  }
}

// A decoder pairs reference channels by size alone: an 8- or 16-bit channel
// of the same size is a reference too.
TEST(TreeTokens, ReferencePropertiesSeeChannelsOfEverySampleKind) {
  std::mt19937 rng(5);
  GlobalSet s;
  s.channels = {random_channel(rng, 0, 9, 7), random_channel(rng, 1, 9, 7), random_channel(rng, 2, 9, 7)};
  for (size_t i = 0; i < 3; ++i) {
    s.views.push_back(s.channels[i].view());
    s.list.push_back(SourceChannel{i, static_cast<uint32_t>(i), 1, 0, 0});
  }
  // Properties 17 and 19 are the value and gradient error of the nearest reference, 21 and 23
  // those of the second. For the 32-bit channel these are the 16-bit and then the 8-bit channel,
  // so all four read a reference of another sample kind.
  for (uint32_t prop : {17u, 19u, 21u, 23u}) {
    StreamTree tree;
    // The children are given by index: node 1 for values above 100, node 2 for the rest. They
    // differ in context and predictor, so a reference value on the wrong side of 100 shows in the
    // tokens.
    tree.nodes.push_back(MaTreeNode{MaTreeNode::SPLIT, static_cast<uint8_t>(prop), 100, 1, 2});
    tree.contexts.push_back(0);
    add_leaf(tree, 0, 0);
    add_leaf(tree, 5, 0);
    expect_global_roundtrip(s, tree, "reference property " + std::to_string(prop));
  }
}

// A group job cut into its parts (one per group channel) and joined in part
// order gives the whole job's tokens and token form, also where one channel
// (extreme values) needs wide tokens before, between or after packed ones, and
// for a group with channels of its own (one part).
TEST(TreeTokens, GroupJobPartsJoinToTheWholeJob) {
  std::mt19937 rng(91);
  const std::vector<size_t> group_channels = {0, 1, 2};
  // Groups are 4 by 4 in a grid of 3 by 2 over channels of 11 by 7, so the last column is 3
  // samples wide and the last row 3 high.
  const uint64_t dim = 4, per_row = 3, rows = 2, num_dc_groups = 1;
  std::vector<TestChannel> local = {random_channel(rng, 0, 4, 4), random_channel(rng, 2, 3, 4)};
  // One entry per group; an empty one means that the group takes its share of the shared channels.
  // Only group 4 has channels of its own.
  std::vector<std::optional<std::vector<ChannelView>>> locals(per_row * rows);
  locals[4] = std::vector<ChannelView>{local[0].view(), local[1].view()};
  bool saw_wide = false, saw_packed = false;
  for (size_t wide_at = 0; wide_at < 4; ++wide_at) {  // 3: no channel with extreme values
    std::vector<TestChannel> ch;
    for (size_t i = 0; i < 3; ++i) {
      // The chosen channel is 32-bit with extreme values, the others alternate between 8 and 16
      // bits. Moving it through positions 0 to 2 puts the wide tokens first, in the middle and
      // last.
      ch.push_back(random_channel(rng, i == wide_at ? 2 : uint8_t(i % 2), 11, 7, i == wide_at));
    }
    std::vector<ChannelView> views;
    for (const auto& c : ch) views.push_back(c.view());
    const std::vector<SourceChannel> list = {{0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {2, 2, 0, 0, 0}};
    StreamTree tree;
    add_subtree(rng, tree, 3, 17u);
    TokenizeGroupJob job{per_row, dim, num_dc_groups, views, locals, list, group_channels, &tree, kParams, true};
    for (size_t g = 0; g < per_row * rows; ++g) {
      const std::string at = "group " + std::to_string(g) + ", wide channel " + std::to_string(wide_at);
      const TokenBuffer whole = tokenize_group_job(job, g);
      const size_t parts = tokenize_group_job_parts(job, g);
      // A group with its own channels is not divided and counts as one part; the others have one
      // part for each of the three group channels.
      ASSERT_EQ(parts, locals[g] ? 1u : group_channels.size()) << at;
      TokenBuffer joined = tokenize_group_job_part(job, g, 0);
      // Parts are appended in channel order, the order in which the whole job emits them.
      // Appending a wide part to a packed buffer has to leave a wide buffer.
      for (size_t k = 1; k < parts; ++k) token_buffer_append(joined, tokenize_group_job_part(job, g, k));
      EXPECT_EQ(joined.is_wide(), whole.is_wide()) << at;
      EXPECT_EQ(to_tokens(joined), to_tokens(whole)) << at;
      (whole.is_wide() ? saw_wide : saw_packed) = true;
    }
  }
  // Makes sure the loops met both storage forms; otherwise the comparisons above could pass
  // without ever joining wide tokens.
  EXPECT_TRUE(saw_wide && saw_packed);
}

// Groups: each group's stream is decoded on its own, with the channels'
// shares of the group; a channel of another width can share a group's size.
TEST(TreeTokens, GroupStreamsDecodeAndDoNotDependOnThreadCount) {
  std::mt19937 rng(77);
  std::vector<TestChannel> ch = {random_channel(rng, 2, 13, 9), random_channel(rng, 1, 12, 9),
                                 random_channel(rng, 0, 13, 9), random_channel(rng, 2, 13, 9)};
  std::vector<ChannelView> views;
  for (const auto& c : ch) views.push_back(c.view());
  // The last entry is not named in `group_channels`, so its samples must not show up in a group's
  // tokens.
  const std::vector<SourceChannel> list = {{0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {2, 2, 0, 0, 0}, {3, 0, 1, 0, 0}};
  const std::vector<size_t> group_channels = {0, 1, 2};
  // A grid of 4 by 3 groups covers 13 by 9 samples. The last column starts at x = 12, where the
  // 13-wide channels have one sample left and the 12-wide one none, so empty shares are tested
  // too.
  const uint64_t dim = 4, per_row = 4, rows = 3, num_dc_groups = 1;
  // Group 5 codes its own channels instead: three 4x4 views.
  std::vector<TestChannel> local = {random_channel(rng, 2, 4, 4), random_channel(rng, 0, 4, 4),
                                    random_channel(rng, 2, 3, 4)};
  std::vector<std::optional<std::vector<ChannelView>>> locals(per_row * rows);
  locals[5] = std::vector<ChannelView>{local[0].view(), local[1].view(), local[2].view()};

  for (int round = 0; round < 4; ++round) {
    StreamTree tree;
    add_subtree(rng, tree, 4, round % 2 ? 17u : 21u);
    TokenizeGroupJob job{per_row, dim, num_dc_groups, views, locals, list, group_channels, &tree, kParams, true};
    const size_t n = per_row * rows;
    std::vector<std::vector<Token>> results[2];
    const size_t threads[2] = {1, 3};
    for (int t = 0; t < 2; ++t) {
      ThreadPool pool = thread_pool_new(threads[t]);
      auto scratch = new_caller_scratch();
      std::vector<TokenBuffer> buffers(n);
      // Every index writes only its own slot of a vector sized beforehand, so the workers need no
      // lock and the order in which they finish does not matter.
      parallel_for(pool, pool.thread_count(), *scratch, n, n,
                   [&](size_t i, WorkerScratch&) { buffers[i] = job(i); });
      thread_pool_drop(pool);
      for (auto& b : buffers) results[t].push_back(to_tokens(b));
    }
    // Only the single-threaded result is decoded below; this comparison extends that check to the
    // run with three threads.
    ASSERT_EQ(results[0], results[1]);
    for (size_t g = 0; g < n; ++g) {
      // Origin of the group in samples: group 7 lies in column 3 and row 1, so it starts at (12,
      // 4).
      const uint64_t x0 = (g % per_row) * dim, y0 = (g / per_row) * dim;
      std::vector<DecChannel> dec;
      std::vector<const TestChannel*> src;
      std::vector<std::pair<uint64_t, uint64_t>> origin;
      // Groups with their own channels are decoded from the views' origin and numbered by
      // position, which gives property 0 the values 0, 1 and 2.
      if (locals[g]) {
        for (size_t i = 0; i < local.size(); ++i) {
          dec.push_back(DecChannel{local[i].w, local[i].h, static_cast<uint32_t>(i), {}});
          src.push_back(&local[i]);
          origin.emplace_back(0, 0);
        }
      } else {
        for (size_t e : group_channels) {
          const TestChannel& c = ch[list[e].view_index];
          // The subtraction is unsigned, so the group must not start beyond the channel's edge. At
          // x0 = 12 a width of 12 gives 0 and a width of 13 gives 1; a narrower channel would wrap
          // to a huge size.
          dec.push_back(DecChannel{std::min(c.w - x0, dim), std::min(c.h - y0, dim), list[e].channel_property, {}});
          src.push_back(&c);
          origin.emplace_back(x0, y0);
        }
      }
      size_t pos = 0;
      // Property 1 is the stream id, so the decoder has to use the id that belongs to this group
      // or splits on it go the other way.
      decode_stream(dec, results[0][g], pos, tree, group_stream_id(num_dc_groups, g), kParams);
      ASSERT_EQ(pos, results[0][g].size());
      for (size_t i = 0; i < dec.size(); ++i)
        for (uint64_t y = 0; y < dec[i].h; ++y)
          for (uint64_t x = 0; x < dec[i].w; ++x)
            ASSERT_EQ(dec[i].px[y * dec[i].w + x], src[i]->at(origin[i].first + x, origin[i].second + y))
                << "group " << g << " channel " << i;
    }
  }
}

TEST(TreeTokens, PromotesPackedBufferOnLargeValues) {
  std::mt19937 rng(3);
  GlobalSet s;
  // With predictor 0 the residual is the sample itself, so samples near the 32-bit limits give
  // codes near the top of the unsigned range: 2147483647 becomes 4294967294.
  s.channels = {random_channel(rng, 2, 5, 4, true)};
  s.views = {s.channels[0].view()};
  s.list = {SourceChannel{0, 0, 1, 0, 0}};
  const StreamTree tree = one_leaf_tree(0, 0);
  TokenizeChannelJob job{s.views, s.list, &tree, kParams, true};
  EXPECT_TRUE(job(0).is_wide());
  expect_global_roundtrip(s, tree, "wide");
}

// The same tree with the weighted predictor taken out: its leaves predict
// with the gradient and its splits on the error property test property 14.
StreamTree without_weighted_predictor(StreamTree t) {
  // Works on its own copy, so the caller's tree is unchanged. Node positions, contexts and offsets
  // stay as they were.
  for (MaTreeNode& n : t.nodes) {
    if (n.kind == MaTreeNode::LEAF && n.value == 6) n.value = 5;
    if (n.kind == MaTreeNode::SPLIT && n.property == 15) n.property = 14;
  }
  return t;
}

// Large channels are tokenised in bands of rows on the pool: every channel's
// tokens and token form must be those of the whole-channel job, whatever the
// thread count. The channels are cut at 2 and 3 rows as well as in wide
// bands; the 32-bit channel turns wide only in its last rows, so a packed
// band is joined to a wide one; with the weighted predictor a channel runs
// whole.
TEST(TreeTokens, ChannelBandsMatchTheWholeChannelJob) {
  std::mt19937 rng(2024);
  // Sizes derive from the band minimum, so the large channels stay divisible if that constant
  // changes. The two- and three-row channels hold at least this many samples and thus can be cut
  // only at very few rows.
  const uint64_t big = 2 * MIN_TOKEN_BAND_SAMPLES;
  GlobalSet s;
  s.channels = {random_channel(rng, 0, 400, 330),      random_channel(rng, 1, 400, 330),
                random_channel(rng, 2, 400, 330),      random_channel(rng, 0, big / 2, 2),
                random_channel(rng, 1, big / 3 + 7, 3), random_channel(rng, 2, 9, 7),
                random_channel(rng, 0, 400, 330)};
  // Writes eleven huge values, at columns 0, 37 and so on up to 370, into the last of the 330
  // rows. Everything above keeps the usual range.
  for (uint64_t x = 0; x < 400; x += 37) s.channels[2].i32[329 * 400 + x] = INT32_MAX - static_cast<int32_t>(x);
  for (size_t i = 0; i < s.channels.size(); ++i) {
    s.views.push_back(s.channels[i].view());
    s.list.push_back(SourceChannel{i, static_cast<uint32_t>(i), 1, 0, 0});
  }
  s.views[6].constant = 1;  // a constant channel gives an empty buffer
  std::vector<size_t> all_entries(s.list.size());
  for (size_t i = 0; i < all_entries.size(); ++i) all_entries[i] = i;
  const std::vector<size_t> all = all_entries;
  // A subset out of order: results must follow the requested list, so result 0 belongs to channel
  // 4 and result 1 to the constant channel 6.
  const std::vector<size_t> some = {4, 6, 0, 2};
  for (int round = 0; round < 4; ++round) {
    StreamTree tree;
    add_subtree(rng, tree, 5, round % 3 == 0 ? 2u : round % 3 == 1 ? 13u : 17u);
    // Each random tree is run twice, as drawn and without the weighted predictor, so that the band
    // path is tested even if the drawn tree needs the weighted predictor.
    const StreamTree trees[2] = {tree, without_weighted_predictor(tree)};
    for (const StreamTree& t : trees) {
      TokenizeChannelJob job{s.views, s.list, &t, kParams, true};
      // The expected buffers come from the whole-channel job, called directly without a pool, and
      // serve every thread count and both lists.
      std::vector<TokenBuffer> want;
      for (size_t i = 0; i < s.list.size(); ++i) want.push_back(job(i));
      for (size_t threads : {1u, 2u, 3u, 5u}) {
        ThreadPool pool = thread_pool_new(threads);
        auto scratch = new_caller_scratch();
        for (const std::vector<size_t>* list : {&all, &some}) {
          const std::vector<TokenBuffer> got =
              tokenize_channels_in_bands(job, *list, pool, pool.thread_count(), *scratch);
          ASSERT_EQ(got.size(), list->size());
          for (size_t e = 0; e < list->size(); ++e) {
            // `got` is indexed by position in the request, `want` by channel, hence the lookup
            // through the list.
            const TokenBuffer& w = want[(*list)[e]];
            ASSERT_EQ(got[e].is_wide(), w.is_wide()) << "round " << round << " threads " << threads;
            ASSERT_EQ(to_tokens(got[e]), to_tokens(w))
                << "round " << round << " threads " << threads << " channel " << (*list)[e];
          }
        }
        thread_pool_drop(pool);
      }
    }
  }
}

TEST(TreeTokens, InvariantFailures) {
  std::mt19937 rng(8);
  GlobalSet s;
  s.channels = {random_channel(rng, 2, 6, 5)};
  s.views = {s.channels[0].view()};
  s.list = {SourceChannel{0, 0, 1, 0, 0}};
  // Tokenises the whole 6 by 5 channel, so a run that succeeds returns 30 tokens. `wp` tells the
  // tokeniser whether the weighted predictor is available.
  auto run = [&](const StreamTree& tree, bool wp) {
    TokenBuffer out = token_buffer_with_capacity(30);
    tokenize_channel(s.views, s.list, 0, 0, 0, 0, 6, 5, 0, tree, kParams, wp, out);
    return out.size();
  };
  // Weighted predictor switched off: a predictor-6 leaf or a property-15
  // split would be decoded with the weighted predictor running.
  EXPECT_THROW(run(one_leaf_tree(6, 0), false), InternalError);
  StreamTree p15;
  p15.nodes.push_back(MaTreeNode{MaTreeNode::SPLIT, 15, 0, 1, 2});
  p15.contexts.push_back(0);
  add_leaf(p15, 1, 0);
  add_leaf(p15, 2, 0);
  EXPECT_THROW(run(p15, false), InternalError);
  EXPECT_EQ(run(p15, true), 30u);
  // Property 15 only under a static split this channel does not take.
  StreamTree hidden;
  // The channel's property 0 is 0, and 0 > 5 is false, so the root leads to node 4, a plain leaf.
  // The split on property 15 at node 1 cannot be reached, and the tree is accepted without the
  // weighted predictor.
  hidden.nodes.push_back(MaTreeNode{MaTreeNode::SPLIT, 0, 5, 1, 4});
  hidden.contexts.push_back(0);
  hidden.nodes.push_back(MaTreeNode{MaTreeNode::SPLIT, 15, 0, 2, 3});
  hidden.contexts.push_back(0);
  add_leaf(hidden, 1, 0);
  add_leaf(hidden, 2, 0);
  add_leaf(hidden, 3, 0);
  EXPECT_EQ(run(hidden, false), 30u);
  // A multiplier other than 1 would scale residuals that are coded unscaled.
  StreamTree mul = one_leaf_tree(1, 0);
  // The trees above leave `multipliers` empty and are accepted; a list is accepted too as long as
  // the leaf's entry is 1.
  mul.multipliers = {2};
  EXPECT_THROW(run(mul, true), InternalError);
  mul.multipliers = {1};
  EXPECT_EQ(run(mul, true), 30u);
  // A leaf context without an offset entry.
  StreamTree no_offset = one_leaf_tree(1, 3);
  // Context 3 needs offsets 0 to 3; cutting the list to three entries leaves the leaf without one.
  // This must throw rather than read past the end.
  no_offset.offsets.resize(3);
  EXPECT_THROW(run(no_offset, true), InternalError);
}

// ---------------------------------------------------------------------------
// Fixed-predictor tokenisation against the tree-driven path.

struct FixedSet {
  // Holds the same samples twice: as image and alpha plane for the fixed-predictor path, and as
  // test channels for the tree-driven path that supplies the expected tokens.
  Image3 image;
  AlphaPlane alpha;
  TestChannel alpha_channel;
  std::vector<TestChannel> colour;
};

FixedSet make_fixed_set(std::mt19937& rng, uint64_t w, uint64_t h, AlphaPlane::Kind kind) {
  FixedSet s;
  std::array<ImagePlane, 3> planes;
  for (int c = 0; c < 3; ++c) {
    // The third colour channel has extreme values, so wrapping residuals go through the
    // fixed-predictor path as well.
    s.colour.push_back(random_channel(rng, 2, w, h, c == 2));
    planes[c] = ImagePlane(w, h);
    std::copy(s.colour[c].i32.begin(), s.colour[c].i32.end(), planes[c].i32());
  }
  s.image = Image3(std::move(planes[0]), std::move(planes[1]), std::move(planes[2]));
  // The cast relies on the plane kinds having the numbers that TestChannel uses: 0 for 8-bit, 1
  // for 16-bit and 2 for 32-bit.
  s.alpha_channel = random_channel(rng, static_cast<uint8_t>(kind), w, h);
  if (kind == AlphaPlane::Kind::U8) s.alpha = AlphaPlane::from_u8(s.alpha_channel.u8);
  else if (kind == AlphaPlane::Kind::U16) s.alpha = AlphaPlane::from_u16(s.alpha_channel.u16, 16);
  else s.alpha = AlphaPlane::from_i32(s.alpha_channel.i32);
  return s;
}

// Produces the expected tokens for one rectangle of a channel. The channel is listed alone with
// property 0 and stream id 0, so there are no reference channels; the trees used with it test
// property 15 at most.
std::vector<Token> tree_path(const TestChannel& c, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h,
                             const StreamTree& tree, const WeightedPredictorParams& params) {
  const std::vector<ChannelView> views = {c.view()};
  const std::vector<SourceChannel> list = {SourceChannel{0, 0, 1, 0, 0}};
  TokenBuffer out = token_buffer_with_capacity(w * h);
  tokenize_channel(views, list, 0, 0, x0, y0, w, h, 0, tree, params, true, out);
  return to_tokens(out);
}

// The tree that states the bucketed context rule: a chain of splits on
// property 15 at the bucket thresholds, every leaf the weighted predictor.
StreamTree bucket_tree(const WpContextTable& table) {
  // 17 thresholds separate 18 buckets, which is why contexts 0 to 17 of the table are read below.
  static const int64_t th[17] = {-500, -255, -127, -63, -31, -15, -7, -3, 0, 3, 7, 15, 31, 63, 127, 255, 500};
  StreamTree t;
  const uint32_t max_ctx = *std::max_element(table.contexts.begin(), table.contexts.end());
  t.offsets.assign(max_ctx + 1, 0);
  // Tests the highest threshold first. Step 0 sends errors above 500 to context entry 17, step 16
  // sends those above -500 to entry 1, and what remains falls through to entry 0.
  for (int k = 0; k < 17; ++k) {
    // (v >> s) > th  <=>  v >= (th + 1) << s
    const int64_t split = (th[16 - k] + 1) * (int64_t{1} << table.shift) - 1;
    // Each step adds two nodes: this split and its leaf at self + 1. The second child, self + 2,
    // is the split of the next step or, after the last step, the final leaf.
    const uint32_t self = static_cast<uint32_t>(t.nodes.size());
    t.nodes.push_back(MaTreeNode{MaTreeNode::SPLIT, 15, static_cast<int32_t>(split), self + 1, self + 2});
    t.contexts.push_back(0);
    t.nodes.push_back(MaTreeNode{MaTreeNode::LEAF, 0, 6, 0, 0});
    t.contexts.push_back(table.contexts[17 - k]);
  }
  t.nodes.push_back(MaTreeNode{MaTreeNode::LEAF, 0, 6, 0, 0});
  t.contexts.push_back(table.contexts[0]);
  return t;
}

// The AVX2 kernel is added only if the processor supports it, since calling it elsewhere would hit
// an illegal instruction. The baseline is tested on every machine.
std::vector<GradientRowKernel> row_kernels() {
  std::vector<GradientRowKernel> k = {&gradient_residual_row_baseline};
  if (cpu_features().avx2) k.push_back(&gradient_residual_row_avx2);
  return k;
}

struct Rect {
  uint64_t x0, y0, w, h;
};

TEST(FixedTokens, EveryRouteMatchesTheTreePathWithOneLeaf) {
  std::mt19937 rng(2024);
  // The full 17 by 11 image, inner rectangles, a single column, a single row and the bottom right
  // sample: the narrow ones leave most neighbours outside the rectangle.
  const Rect rects[] = {{0, 0, 17, 11}, {3, 2, 11, 7}, {5, 4, 1, 6}, {2, 9, 9, 1}, {16, 10, 1, 1}, {1, 1, 5, 2}};
  for (AlphaPlane::Kind kind : {AlphaPlane::Kind::U8, AlphaPlane::Kind::U16, AlphaPlane::Kind::I32}) {
    const FixedSet s = make_fixed_set(rng, 17, 11, kind);
    auto scratch = new_caller_scratch();
    for (const Rect& r : rects) {
      for (uint32_t pred = 0; pred < NUM_MA_PREDS; ++pred) {
        for (GradientRowKernel kernel : row_kernels()) {
          const std::vector<uint32_t> predictors(4, pred);
          FixedRegion region{&s.image, &s.alpha, 17, r.x0, r.y0, r.w, r.h, 3, predictors, kernel, kParams};
          FixedChannelJob job{region, false, {}};
          std::vector<std::vector<Token>> lists;
          for (uint32_t c = 0; c < 4; ++c) {
            lists.push_back(job(c, *scratch));
            const TestChannel& tc = c < 3 ? s.colour[c] : s.alpha_channel;
            // The context is 3 - c, so the first colour channel has context 3 and alpha has 0.
            // This is the numbering a region with three colours and alpha gets without context
            // tables.
            ASSERT_EQ(lists.back(), tree_path(tc, r.x0, r.y0, r.w, r.h, one_leaf_tree(pred, 3 - c), kParams))
                << "predictor " << pred << " channel " << c << " alpha kind " << static_cast<int>(kind);
          }
          // The group call returns run form, so the per-channel lists are joined and converted
          // before comparing. This must come last, as the move empties `lists`.
          EXPECT_EQ(tokenize_group_fixed_predictors(region, *scratch, false, {}),
                    concat_streams_as_lz77_runs(std::move(lists)));
        }
      }
    }
  }
}

TEST(FixedTokens, BucketedContextsMatchTheTreeThatStatesThem) {
  std::mt19937 rng(11);
  for (AlphaPlane::Kind kind : {AlphaPlane::Kind::U8, AlphaPlane::Kind::U16, AlphaPlane::Kind::I32}) {
    const FixedSet s = make_fixed_set(rng, 15, 9, kind);
    std::vector<WpContextTable> tables(4);
    for (uint32_t c = 0; c < 4; ++c) {
      // 7 and 18 share no factor, so the 18 buckets get 18 different contexts in mixed order: 0,
      // 7, 14, 3 and so on. The step of 100 keeps channels apart, so a wrong bucket or a wrong
      // table shows as a wrong context.
      for (uint32_t b = 0; b < WP_NUM_ERROR_BUCKETS; ++b) tables[c].contexts[b] = 100 * c + (b * 7) % 18;
      // Each channel shifts its error by a different amount, 0 to 3 bits, before the bucket is
      // chosen.
      tables[c].shift = c;
    }
    const std::vector<uint32_t> predictors(4, ModularPredictor::Weighted);
    // The rectangle starts at (2, 1) and ends short of the right and bottom edges, so the image
    // has samples on all four sides of it.
    FixedRegion region{&s.image, &s.alpha, 15, 2, 1, 11, 7, 3, predictors, &gradient_residual_row_baseline, kParams};
    auto scratch = new_caller_scratch();
    FixedChannelJob job{region, false, tables};
    std::vector<std::vector<Token>> lists;
    for (uint32_t c = 0; c < 4; ++c) {
      lists.push_back(job(c, *scratch));
      const TestChannel& tc = c < 3 ? s.colour[c] : s.alpha_channel;
      ASSERT_EQ(lists.back(), tree_path(tc, 2, 1, 11, 7, bucket_tree(tables[c]), kParams)) << "channel " << c;
    }
    EXPECT_EQ(tokenize_group_fixed_predictors(region, *scratch, false, tables),
              concat_streams_as_lz77_runs(std::move(lists)));
  }
}

// The channel loops predict a weighted channel with the parameters the stream
// signals, and 16-bit rows give the tokens of the same values as 32-bit rows.
TEST(FixedTokens, ChannelLoopsUseTheSignalledParameters) {
  std::mt19937 rng(4);
  const TestChannel c16 = random_channel(rng, 1, 13, 7);
  // Keeps the 16-bit samples and adds the same values as 32-bit ones. With kind 2, at() and view()
  // read the wide copy, so tree_path sees the values that both row forms deliver.
  TestChannel c32 = c16;
  c32.kind = 2;
  c32.i32.assign(c16.u16.begin(), c16.u16.end());
  const ChannelRowRecord<uint16_t> r16{0, 13, 0, c16.u16, 13};
  const ChannelRowRecord<int32_t> r32{0, 13, 0, c32.i32, 13};
  // One scratch serves every parameter set, predictor and sample type, so state left behind by an
  // earlier channel would show up as differing tokens.
  FixedPredictorScratch fs;
  for (const WeightedPredictorParams& params : WP_PARAM_PRESETS) {
    for (uint32_t pred = 0; pred < NUM_MA_PREDS; ++pred) {
      std::vector<Token> a, b;
      tokenize_channel_single_context_u16(9, RowSource<uint16_t>{&r16, &channel_row_u16}, 13, 7, pred,
                                          &gradient_residual_row_baseline, fs, a, params);
      tokenize_channel_single_context(9, RowSource<int32_t>{&r32, &channel_row_i32}, 13, 7, pred,
                                      &gradient_residual_row_baseline, fs, b, params);
      ASSERT_EQ(a, b);
      ASSERT_EQ(a, tree_path(c32, 0, 0, 13, 7, one_leaf_tree(pred, 9), params)) << "predictor " << pred;
      TokenRunBuilder runs = token_run_builder_with_capacity(0);
      tokenize_channel_runs_u16(9, RowSource<uint16_t>{&r16, &channel_row_u16}, 13, 7, pred,
                                &gradient_residual_row_baseline, fs, runs, params);
      // Must come before `output` is read, or a run still open at the end of the channel would be
      // absent.
      flush_run_tokens(runs);
      std::vector<Lz77Token> expected;
      tokens_to_lz77_runs(a.data(), a.size(), expected);
      ASSERT_EQ(runs.output, expected);
    }
  }
}

// The named weighted row loops, driven row by row as their callers do,
// give the tokens of the tree-driven path (fixed and bucketed contexts,
// Token and run form, every sample type).
TEST(FixedTokens, WeightedRowLoopsMatchTheTreePath) {
  std::mt19937 rng(17);
  WpContextTable table;
  // Three neighbouring buckets share a context, giving 40 to 45, so the row loops are also tested
  // with a table that maps several buckets to one context.
  for (uint32_t b = 0; b < WP_NUM_ERROR_BUCKETS; ++b) table.contexts[b] = 40 + b / 3;
  table.shift = 1;
  for (uint8_t kind : {0, 1, 2}) {
    // Very narrow rows bring the special first and last columns close together or onto the same
    // sample; 9 leaves an ordinary middle part.
    for (uint64_t w : {1u, 2u, 3u, 4u, 5u, 9u}) {
      const uint64_t h = 6;
      const TestChannel c = random_channel(rng, kind, w, h, false);
      const std::vector<Token> fixed_expect = tree_path(c, 0, 0, w, h, one_leaf_tree(6, 7), kParams);
      const std::vector<Token> bucket_expect = tree_path(c, 0, 0, w, h, bucket_tree(table), kParams);
      auto row = [&](uint64_t y) {
        std::vector<int32_t> r;
        for (uint64_t x = 0; x < w; ++x) r.push_back(c.at(x, y));
        return r;
      };
      for (bool bucketed : {false, true}) {
        // The state is new for each variant and then carried through all six rows, because each
        // row's prediction depends on the errors recorded in the rows before.
        WeightedPredictorState st = weighted_predictor_new(w, kParams);
        TokenRunBuilder runs = token_run_builder_with_capacity(0);
        const std::vector<int32_t> r0 = row(0);
        // Row 0: the run loop for 32-bit rows; by hand for the others.
        if (kind == 2) {
          if (bucketed) wp_tokenize_first_row_runs_bucketed(table, r0, st, runs);
          else wp_tokenize_first_row_runs(7, r0, st, runs);
        } else {
          for (uint64_t x = 0; x < w; ++x) {
            const PredictorNeighbours nb = predictor_neighbours_first_row<int32_t>(r0, x);
            // This call takes the actual sample along with the neighbours, so no separate update
            // follows it. The bucket is taken from `max_error` after the call.
            const int64_t p = weighted_predict(st, r0[x], x, w + 2, 0, WpNeighbours{nb.n, nb.w, nb.ne, nb.nw, nb.nn});
            const uint32_t ctx = bucketed ? table.contexts[wp_error_bucket(st.max_error, table.shift)] : 7;
            push_run_token(runs, ctx, zigzag_residual(r0[x], p));
          }
        }
        for (uint64_t y = 1; y < h; ++y) {
          // Row 1 has no row two above it; the row directly above stands in, as it does for nn in
          // the plain decoder.
          const uint64_t y2 = y >= 2 ? y - 2 : 0;
          const WpRowOffsets offs = wp_row_offsets(w, y);
          // Alternate the Token and the run form row by row on one state.
          const bool token_row = (y % 2) == 1;
          // Odd rows go through the Token form and are pushed into the run builder after the row,
          // even rows write to the builder directly. Both end up in one stream in row order, so
          // switching form must not disturb the shared state.
          std::vector<Token> row_tokens;
          // The type of `tag` selects the loops for the sample type. `if constexpr` discards the
          // other branches, whose row functions take another sample type.
          auto run_loop = [&](auto cur, auto prev, auto prev2, auto tag) {
            using S = decltype(tag);
            WpRows<S> rows{cur, prev, prev2};
            if constexpr (std::is_same_v<S, uint8_t>) {
              if (token_row) bucketed ? wp_tokenize_row_bucketed_u8(rows, st, offs, table, row_tokens)
                                      : wp_tokenize_row_u8(rows, st, offs, 7, row_tokens);
              else bucketed ? wp_tokenize_row_runs_bucketed_u8(rows, st, offs, table, runs)
                            : wp_tokenize_row_runs_u8(rows, st, offs, 7, runs);
            } else if constexpr (std::is_same_v<S, uint16_t>) {
              if (token_row) bucketed ? wp_tokenize_row_bucketed_u16(rows, st, offs, table, row_tokens)
                                      : wp_tokenize_row_u16(rows, st, offs, 7, row_tokens);
              else bucketed ? wp_tokenize_row_runs_bucketed_u16(rows, st, offs, table, runs)
                            : wp_tokenize_row_runs_u16(rows, st, offs, 7, runs);
            } else {
              if (token_row) bucketed ? wp_tokenize_row_bucketed(rows, st, offs, table, row_tokens)
                                      : wp_tokenize_row(rows, st, offs, 7, row_tokens);
              else bucketed ? wp_tokenize_row_runs_bucketed(rows, st, offs, table, runs)
                            : wp_tokenize_row_runs(rows, st, offs, 7, runs);
            }
          };
          const size_t o = y * w, o1 = (y - 1) * w, o2 = y2 * w;
          if (kind == 0) {
            const std::span<const uint8_t> d(c.u8);
            run_loop(d.subspan(o, w), d.subspan(o1, w), d.subspan(y >= 2 ? o2 : o1, w), uint8_t{});
          } else if (kind == 1) {
            const std::span<const uint16_t> d(c.u16);
            run_loop(d.subspan(o, w), d.subspan(o1, w), d.subspan(y >= 2 ? o2 : o1, w), uint16_t{});
          } else {
            const std::span<const int32_t> d(c.i32);
            run_loop(d.subspan(o, w), d.subspan(o1, w), d.subspan(y >= 2 ? o2 : o1, w), int32_t{});
          }
          for (const Token& t : row_tokens) push_run_token(runs, t.context, t.value);
        }
        // Closes the last run; runs may cross row borders, so flushing earlier could split one
        // that the expected list keeps whole.
        flush_run_tokens(runs);
        const std::vector<Token>& expect = bucketed ? bucket_expect : fixed_expect;
        std::vector<Lz77Token> expect_runs;
        tokens_to_lz77_runs(expect.data(), expect.size(), expect_runs);
        ASSERT_EQ(runs.output, expect_runs) << "kind " << int(kind) << " width " << w << " bucketed " << bucketed;
      }
    }
  }
}

TEST(FixedTokens, EdgeCasesAndFailures) {
  std::mt19937 rng(6);
  FixedSet s = make_fixed_set(rng, 8, 6, AlphaPlane::Kind::U8);
  auto scratch = new_caller_scratch();
  // 14 is the first number beyond the valid predictors 0 to 13.
  const std::vector<uint32_t> bad = {14, 14, 14, 14};
  // An empty rectangle emits nothing and never looks at the predictor.
  FixedRegion empty{&s.image, &s.alpha, 8, 0, 0, 0, 6, 3, bad, &gradient_residual_row_baseline, kParams};
  EXPECT_TRUE(tokenize_group_fixed_predictors(empty, *scratch, false, {}).empty());
  FixedRegion region{&s.image, &s.alpha, 8, 0, 0, 8, 6, 3, bad, &gradient_residual_row_baseline, kParams};
  // The exception is caught by hand instead of with EXPECT_THROW because its message is compared
  // too.
  try {
    const FixedChannelJob job{region, false, {}};
    job(0, *scratch);
    FAIL() << "predictor 14 accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "internal error: entered unreachable code: unsupported modular predictor 14");
  }
  // Skipped alpha: no tokens for it; no alpha plane: the alpha index fails.
  const std::vector<uint32_t> preds = {1, 2, 5, 5};
  // Replaces the invalid predictors in the same region; the jobs below are built after this
  // change.
  region.predictors = preds;
  const FixedChannelJob skip{region, true, {}};
  EXPECT_TRUE(skip(3, *scratch).empty());
  // Leaving out alpha by flag and having no alpha plane must yield equally many tokens.
  EXPECT_EQ(tokenize_group_fixed_predictors(region, *scratch, true, {}).size(),
            tokenize_group_fixed_predictors(FixedRegion{&s.image, nullptr, 8, 0, 0, 8, 6, 3, preds,
                                                        &gradient_residual_row_baseline, kParams},
                                            *scratch, false, {})
                .size());
  // Index 3 now asks for alpha in a region that has none; this must end in an error, not in a read
  // through the null pointer.
  region.alpha = nullptr;
  try {
    TokenRunBuilder builder;
    tokenize_channel_fixed_runs(region, 3, fixed_predictor_scratch(*scratch), builder, nullptr);
    FAIL() << "missing alpha accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "alpha channel must exist");
  }
  // Rows of unequal length in a weighted row loop.
  WeightedPredictorState st = weighted_predictor_new(3, kParams);
  const std::vector<int32_t> r3 = {1, 2, 3}, r2 = {1, 2};
  std::vector<Token> out;
  // The current row has 3 samples and the rows above only 2, so the loop has to refuse them rather
  // than read past their end.
  EXPECT_THROW(wp_tokenize_row(WpRows<int32_t>{r3, r2, r2}, st, wp_row_offsets(3, 1), 0, out), InternalError);
  // Grey without tables: context 0; RGBA: 3, 2, 1, 0.
  EXPECT_EQ(fixed_channel_context(FixedRegion{&s.image, nullptr, 8, 0, 0, 8, 6, 1, preds, nullptr, kParams}, 0,
                                  nullptr),
            0u);
  // The kernel may be null here because only the context is asked for and no row is predicted.
  FixedRegion rgba{&s.image, &s.alpha, 8, 0, 0, 8, 6, 3, preds, nullptr, kParams};
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(fixed_channel_context(rgba, c, nullptr), 3 - c);
}

TEST(FixedTokens, ResultsDoNotDependOnThreadCount) {
  std::mt19937 rng(21);
  const FixedSet s = make_fixed_set(rng, 33, 19, AlphaPlane::Kind::U16);
  // The first channel and alpha both use the weighted predictor, so a worker can meet its kept
  // state again within one pass.
  const std::vector<uint32_t> preds = {6, 5, 13, 6};
  FixedRegion region{&s.image, &s.alpha, 33, 0, 0, 33, 19, 3, preds, &gradient_residual_row_baseline, kParams};
  FixedChannelJob job{region, false, {}};
  std::vector<std::vector<Token>> results[3];
  const size_t threads[3] = {1, 2, 4};
  for (int t = 0; t < 3; ++t) {
    ThreadPool pool = thread_pool_new(threads[t]);
    auto scratch = new_caller_scratch();
    // Twice over, so workers reuse the weighted-predictor state they keep.
    results[t].resize(8);
    parallel_for(pool, pool.thread_count(), *scratch, 8, 8,
                 [&](size_t i, WorkerScratch& ws) { results[t][i] = job(i % 4, ws); });
    thread_pool_drop(pool);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  // The second pass over the four channels must equal the first, which shows that reused state
  // does not leak into later results.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[0][i], results[0][i + 4]);
}

// ---------------------------------------------------------------------------
// The same tokens in a real codestream, decoded by djxl.

namespace djxl_check {

// Tree tokens of a StreamTree in the coded order (breadth first, the
// greater-than child first); fills the tree's contexts and offsets with the
// leaf numbering a decoder gives the leaves.
std::vector<TreeToken> coded_tree(StreamTree& tree) {
  std::vector<TreeToken> tokens;
  // A leaf keeps its offset in `first`, the field that holds a child index in a split. The offsets
  // are collected by node before the tree's own list is cleared and rebuilt.
  std::vector<int32_t> leaf_offsets(tree.nodes.size(), 0);
  for (size_t i = 0; i < tree.nodes.size(); ++i)
    if (tree.nodes[i].kind == MaTreeNode::LEAF) leaf_offsets[i] = static_cast<int32_t>(tree.nodes[i].first);
  tree.offsets.clear();
  // The queue grows while it is walked, so it is read by index. A leaf just below the root is
  // numbered before deeper ones, even if its sibling subtree precedes it in pre-order; the
  // contexts set by add_leaf therefore change here, and tokens must be made afterwards.
  std::vector<size_t> queue = {0};
  for (size_t q = 0; q < queue.size(); ++q) {
    const MaTreeNode& n = tree.nodes[queue[q]];
    if (n.kind == MaTreeNode::SPLIT) {
      push_split_tokens(tokens, n.property, n.value);
      queue.push_back(n.first);
      queue.push_back(n.second);
    } else {
      push_leaf_tokens_with_offset(tokens, static_cast<uint32_t>(n.value), leaf_offsets[queue[q]]);
      tree.contexts[queue[q]] = static_cast<uint32_t>(tree.offsets.size());
      tree.offsets.push_back(leaf_offsets[queue[q]]);
    }
  }
  return tokens;
}

std::vector<uint8_t> codestream_of(uint64_t width, uint64_t height, const std::vector<Token>& tokens,
                                   const std::vector<TreeToken>& tree_tokens, uint32_t num_contexts,
                                   const SourceTransform& transform = SourceTransform{3, 0, 0, 0}) {
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = false;
  // The parts are written in the order a decoder reads them: size header, image header, frame
  // header, section sizes, then the section itself.
  BitWriter w = BitWriter::codestream();
  write_size_header(width, height, w);
  write_lossless_image_header(settings, nullptr, std::nullopt, w);
  std::vector<Lz77Token> lz;
  for (const Token& t : tokens) lz.push_back(Lz77Token{t.context, t.value, 0});
  auto scratch = worker_scratch_new(false);
  CandidateBest best;
  try_lz77_group_stream(SpeedTier::Fast, lz, 0, 0, CandidateTree{tree_tokens, num_contexts}, 64, kParams, nullptr,
                        transform, nullptr, 1, *scratch, best);
  EXPECT_TRUE(best.section.has_value());
  std::vector<BitWriter> sections;
  sections.push_back(std::move(*best.section));
  write_modular_frame_header(false, ModularFrameKind::plain(), 3, 1, w);
  w.write_bits(1, 0);  // no section permutation
  w.zero_pad_to_byte();
  // Sizes are written in bytes while the writer's total counts bits, and they must precede the
  // section data, since the decoder finds the sections by them.
  for (const BitWriter& s : sections) write_count_u32(s.total / 8, w);
  w.zero_pad_to_byte();
  concat_sections(w, sections);
  return w.take_bytes();
}

// Writes the codestream to a scratch directory, runs djxl on it and returns the samples of the PPM
// it produces. djxl must be on the search path. If no output appears the result is empty and the
// caller's comparison fails as well.
std::vector<uint8_t> djxl_rgb(const std::vector<uint8_t>& bytes, const std::string& name) {
  const test_tools::ScratchDir dir("trovex_modular_tokens_" + name);
  const std::filesystem::path in = dir / "in.jxl", out = dir / "out.ppm";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const std::string cmd = "djxl '" + in.string() + "' '" + out.string() + "' > '" + (dir / "log").string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  // Whatever djxl printed is read back so that a rejected stream shows its reason in the test log.
  std::ifstream log(dir / "log");
  const std::string messages((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << "djxl rejected the codestream: " << messages;
  std::ifstream f(out, std::ios::binary);
  std::string magic;
  uint64_t w = 0, h = 0, maxval = 0;
  // Reads the PPM header fields. Exactly one whitespace byte separates them from the binary
  // samples, and get() drops just that one; skipping all whitespace could swallow leading samples
  // with values such as 10 or 32.
  f >> magic >> w >> h >> maxval;
  f.get();
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return data;
}

}  // namespace djxl_check

// Trees that split on every property kind (the weighted predictor's error and
// the reference channels among them) and leaves with every predictor: djxl
// gives back the samples from the tokens of the tree-driven path.
TEST(TreeTokensDjxl, RandomTreesDecodeBitExact) {
  std::mt19937 rng(31);
  const uint64_t w = 37, h = 29;
  std::vector<TestChannel> planes = {random_channel(rng, 0, w, h), random_channel(rng, 0, w, h),
                                     random_channel(rng, 0, w, h)};
  std::vector<ChannelView> views;
  std::vector<SourceChannel> list;
  for (uint32_t c = 0; c < 3; ++c) {
    views.push_back(planes[c].view());
    list.push_back(SourceChannel{c, c, 1, 0, 0});
  }
  // PPM stores the three samples of a pixel side by side, so the planes are interleaved.
  std::vector<uint8_t> expected;
  for (uint64_t i = 0; i < w * h; ++i)
    for (const TestChannel& p : planes) expected.push_back(p.u8[i]);
  const uint32_t root_props[] = {15, 16, 17, 18, 19, 20, 21, 22, 23, 8, 0, 9};
  for (size_t round = 0; round < std::size(root_props); ++round) {
    StreamTree tree;
    add_subtree(rng, tree, 5, root_props[round]);
    // Every predictor appears in the first rounds' leaves.
    uint32_t next = 0;
    // Only the predictor in `value` is replaced; the leaf's offset in `first` stays. This has to
    // happen before coded_tree, which writes the predictors into the tree tokens.
    for (MaTreeNode& n : tree.nodes)
      if (n.kind == MaTreeNode::LEAF && round < 4) n.value = static_cast<int32_t>(next++ % NUM_MA_PREDS);
    // Must run before the channels are tokenised: it renumbers the leaf contexts, and the tokens
    // carry those numbers.
    const std::vector<TreeToken> tree_tokens = djxl_check::coded_tree(tree);
    TokenizeChannelJob job{views, list, &tree, kParams, true};
    std::vector<Token> tokens;
    for (size_t c = 0; c < 3; ++c) {
      const std::vector<Token> t = to_tokens(job(c));
      tokens.insert(tokens.end(), t.begin(), t.end());
    }
    const std::vector<uint8_t> bytes =
        djxl_check::codestream_of(w, h, tokens, tree_tokens, static_cast<uint32_t>(tree.offsets.size()));
    ASSERT_EQ(djxl_check::djxl_rgb(bytes, std::to_string(round)), expected) << "round " << round;
  }
}

// A palette's colour table is a meta channel: a decoder never pairs it with
// an ordinary channel of the same size as a reference.
TEST(TreeTokensDjxl, PaletteColourTableIsNoReference) {
  const uint64_t w = 4, h = 3;
  // The table is 4 colours wide and 3 components high, so colour 0 is the first column: 10, 20,
  // 250. The index channel is given the same 4 by 3 size on purpose, so that size alone would make
  // the table its reference.
  TestChannel table{2, 4, 3, {}, {}, {10, 200, 30, 90, 20, 180, 60, 5, 250, 40, 100, 0}};
  TestChannel index{2, w, h, {}, {}, {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2}};
  std::vector<ChannelView> views = {table.view(), index.view()};
  views[0].colour_table = 1;  // colour table
  const std::vector<SourceChannel> list = {{0, 0, 1, 0, 0}, {1, 1, 1, 0, 0}};
  // Index channel: split on the first reference channel's sample.
  StreamTree tree;
  // The root sends the table, property 0, to node 2 and the index channel to node 1. There
  // property 17 is 0 without a reference and leads to node 4. If the table counted as a reference,
  // its first sample, 10 > 1, would lead to node 3 with another context and predictor, and the
  // stream would no longer match the decoder.
  tree.nodes = {MaTreeNode{MaTreeNode::SPLIT, 0, 0, 1, 2}, MaTreeNode{MaTreeNode::SPLIT, 17, 1, 3, 4},
                MaTreeNode{MaTreeNode::LEAF, 0, 0, 0, 0}, MaTreeNode{MaTreeNode::LEAF, 0, 1, 0, 0},
                MaTreeNode{MaTreeNode::LEAF, 0, 2, 0, 0}};
  // coded_tree assigns leaf contexts by node index, so the vector must have one entry per node
  // beforehand.
  tree.contexts.assign(tree.nodes.size(), 0);
  const std::vector<TreeToken> tree_tokens = djxl_check::coded_tree(tree);
  std::vector<Token> tokens;
  TokenizeChannelJob job{views, list, &tree, kParams, true};
  for (size_t c = 0; c < 2; ++c) {
    const std::vector<Token> t = to_tokens(job(c));
    tokens.insert(tokens.end(), t.begin(), t.end());
  }
  std::vector<uint8_t> expected;
  // Looks up each index in the table by hand: component c of colour i lies at c * 4 + i, so index
  // 1 gives 200, 180, 40.
  for (int32_t i : index.i32)
    for (uint64_t c = 0; c < 3; ++c) expected.push_back(static_cast<uint8_t>(table.i32[c * 4 + static_cast<uint64_t>(i)]));
  const std::vector<uint8_t> bytes = djxl_check::codestream_of(w, h, tokens, tree_tokens,
                                                               static_cast<uint32_t>(tree.offsets.size()),
                                                               SourceTransform{2, 1, 3, 4});
  EXPECT_EQ(djxl_check::djxl_rgb(bytes, "palette"), expected);
}

}  // namespace
}  // namespace trovex
