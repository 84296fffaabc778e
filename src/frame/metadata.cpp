/*
 * Records which transform covers each 8x8 block and turns a DC group's planes and side information
 * into token lists. Callers place transforms in an AcStrategyMap, whose low bit marks the first
 * block of each; strategy_map_problem verifies that form, and hf_metadata_tokens relies on it to
 * emit one strategy and one quantiser value per transform. tokenize_dc_group_part makes the lists
 * in four independent parts, which join_dc_group_parts then puts together in order.
 * estimate_metadata_bits runs the same metadata tokens through a code built for them alone to
 * price them.
 */
#include "frame/metadata.h"

#include <algorithm>

#include "check.h"
#include "dct.h"
#include "entropy/builder.h"
#include "frame/dc_groups.h"
#include "frame/dc_tokens.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_BLOCKS = 32;     // blocks per side of a 256 x 256 pixel group

}  // namespace

AcStrategyMap::AcStrategyMap(uint64_t xsize_blocks, uint64_t ysize_blocks)
    : data(xsize_blocks * ysize_blocks, 1), xsize(xsize_blocks), ysize(ysize_blocks) {}

// Blocks of an earlier transform outside the new rectangle keep their bytes, so a partly
// overwritten transform stays broken until the rest is replaced too; strategy_map_problem reports
// such a map.
void set_block_strategy(AcStrategyMap& map, uint64_t bx, uint64_t by, uint8_t code) {
  TROVEX_CHECK(code < STRATEGY_COUNT, "a transform code below 24");
  const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
  if (bx + cw > map.xsize || by + ch > map.ysize) {
    fatal("transform out of bounds: (" + std::to_string(bx) + "," + std::to_string(by) + ") +" +
          std::to_string(cw) + "x" + std::to_string(ch) + " on " + std::to_string(map.xsize) + "x" +
          std::to_string(map.ysize));
  }
  for (uint64_t y = by; y < by + ch; ++y) {
    for (uint64_t x = bx; x < bx + cw; ++x) map.data[y * map.xsize + x] = static_cast<uint8_t>(2 * code);
  }
  map.data[by * map.xsize + bx] = static_cast<uint8_t>(2 * code + 1);
}

uint8_t codestream_strategy_at(const AcStrategyMap& map, uint64_t bx, uint64_t by) {
  return strategy_codestream_value(map.code_at(bx, by));
}

std::string strategy_map_problem(const AcStrategyMap& map) {
  if (map.data.size() != map.xsize * map.ysize) return "the map's bytes do not match its size";
  // Blocks claimed by a transform whose first block came earlier in raster
  // order.
  std::vector<uint8_t> claimed(map.data.size(), 0);
  // One raster pass is enough: a transform's first block is reached before the others and claims
  // them, so an even byte still unclaimed has no owner.
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      const uint64_t at = by * map.xsize + bx;
      const uint8_t raw = map.data[at];
      // Only a failing check spells out the position.
      const auto where = [&] { return " at block (" + std::to_string(bx) + ", " + std::to_string(by) + ")"; };
      if (raw >= 2 * STRATEGY_COUNT) return "invalid strategy byte " + std::to_string(raw) + where();
      if ((raw & 1) == 0) {
        if (claimed[at] == 0) return "a covered block without its transform" + where();
        continue;
      }
      if (claimed[at] != 0) return "a transform starts inside another" + where();
      const uint8_t code = raw >> 1;
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      if (bx + cw > map.xsize || by + ch > map.ysize) return "a transform leaves the image" + where();
      // A transform two blocks wide at bx = 31 ends at 32; 31 / 32 = 0 but 32 / 32 = 1, so it
      // crosses.
      if (bx / GROUP_BLOCKS != (bx + cw - 1) / GROUP_BLOCKS || by / GROUP_BLOCKS != (by + ch - 1) / GROUP_BLOCKS) {
        return "a transform crosses a group border" + where();
      }
      for (uint64_t y = by; y < by + ch; ++y) {
        for (uint64_t x = bx; x < bx + cw; ++x) {
          const uint64_t i = y * map.xsize + x;
          if (i != at && (map.data[i] != 2 * code || claimed[i] != 0)) return "a transform is not whole" + where();
          claimed[i] = 1;
        }
      }
    }
  }
  return {};
}

}  // namespace trovex

// ---------------------------------------------------------------------------
// Token lists of a DC group

namespace trovex {

namespace {

// Folds the sign into the low bit: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4.
uint32_t zigzag32(int64_t r) { return r >= 0 ? static_cast<uint32_t>(2 * r) : static_cast<uint32_t>(-2 * r - 1); }

uint16_t w_property(int64_t w) { return static_cast<uint16_t>(std::clamp<int64_t>(w + 512, 0, 1023)); }

void map_tokens(const CflTileMap& m, uint64_t rows, uint32_t context, std::vector<Token>& tokens,
                std::vector<uint16_t>* properties) {
  for (uint64_t y = 0; y < rows; ++y) {
    const int8_t* row = m.values.data() + y * m.width;
    const int8_t* up = y > 0 ? row - m.width : nullptr;
    for (uint64_t x = 0; x < m.width; ++x) {
      int64_t pred, w;
      if (y == 0) {
        w = x > 0 ? row[x - 1] : 0;
        pred = w;
      } else if (x == 0) {
        w = up[0];
        pred = up[0];
      } else {
        // Clamped gradient: with n = 5, w = 3 and nw = 2 the sum is 6, which is cut to 5, the
        // larger neighbour.
        const int64_t n = up[x], nw = up[x - 1];
        w = row[x - 1];
        pred = std::clamp(n + w - nw, std::min(n, w), std::max(n, w));
      }
      tokens.emplace_back(context, zigzag32(row[x] - pred));
      if (properties != nullptr) properties->push_back(w_property(w));
    }
  }
}

// The leaf depends on the value coded just before: below 4 gives 10, 4 and 5 give 9, 6 to 11 give
// 8, and 12 upwards gives 7. quant_context has the same steps for its own leaves.
uint32_t strategy_context(int64_t w) { return w >= 12 ? 7 : (w >= 6 ? 8 : (w >= 4 ? 9 : 10)); }
uint32_t quant_context(int64_t w) { return w >= 12 ? 3 : (w >= 6 ? 4 : (w >= 4 ? 5 : 6)); }

}  // namespace

void hf_metadata_tokens(const DcGroupAnalysis& group, int32_t s, std::vector<Token>& tokens,
                        std::vector<uint16_t>* properties) {
  const CflTileMap& mx = group.ytox;
  const CflTileMap& mb = group.ytob;
  if (mx.width != 0 && mx.height != 0 && mb.width != 0 && mb.height != 0) {
    TROVEX_CHECK(mx.width == mb.width && mx.height == mb.height, "the two chroma-from-luma maps share their size");
    // If the values hold fewer rows than the height, the full rows present are coded.
    map_tokens(mx, std::min(mx.height, mx.values.size() / mx.width), 2, tokens, properties);
    map_tokens(mb, std::min(mb.height, mb.values.size() / mb.width), 1, tokens, properties);
  }
  const AcStrategyMap& map = group.strategy;
  TROVEX_CHECK(group.quant_stride >= map.xsize && group.quant_field.size() >= map.ysize * group.quant_stride,
               "a quantiser byte for every block");
  std::vector<uint8_t> codes, quants;
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      if (!map.is_first(bx, by)) continue;
      TROVEX_CHECK(map.code_at(bx, by) < STRATEGY_COUNT, "a transform code below 24");
      codes.push_back(codestream_strategy_at(map, bx, by));
      quants.push_back(group.quant_field[by * group.quant_stride + bx]);
    }
  }
  int64_t w = 0;
  for (uint8_t v : codes) {
    // Coded without prediction: a code is never negative, so 2 * v is its zigzag form, and w picks
    // just the context.
    tokens.emplace_back(strategy_context(w), 2u * v);
    if (properties != nullptr) properties->push_back(static_cast<uint16_t>(w | 512));
    w = v;
  }
  // The quantisers form the second row of the same channel, so the first one is predicted from the
  // sample above it, the first strategy code. With a first code of 0, quantisers 6 and 4 give v =
  // 5 and 3, residuals 5 and -2, tokens 10 and 3.
  w = codes.empty() ? 0 : codes[0];
  for (uint8_t q : quants) {
    const int64_t v = static_cast<int64_t>(q) - 1;
    tokens.emplace_back(quant_context(w), zigzag32(v - w));
    if (properties != nullptr) properties->push_back(w_property(std::clamp<int64_t>(w, -512, 511)));
    w = v;
  }
  // Sharpness has one sample per block rather than per transform. Its first sample has no left
  // neighbour, so the property there is 0 + 512.
  const uint64_t blocks = map.xsize * map.ysize;
  for (uint64_t i = 0; i < blocks; ++i) {
    tokens.emplace_back(0, zigzag32(s));
    if (properties != nullptr) properties->push_back(i == 0 ? 512 : w_property(s));
  }
}

DcTokenSet tokenize_dc_group_part(const DcGroupAnalysis& group, const DcTokenizeOptions& options, size_t part) {
  TROVEX_CHECK(part < DC_GROUP_PARTS, "a DC group has four parts");
  DcTokenSet out;
  if (part < 3) {
    if (options.lf_frame) return out;
    std::array<uint8_t, DC_CONTEXTS> flags;
    // A flag of 1 selects the clamped gradient for a context, 0 the weighted predictor.
    flags.fill(options.try_wp ? 0 : 1);
    const int plane_of_channel[3] = {DC_Y, DC_X, DC_B};
    const DcPlane<int16_t>& plane = group.quantized[plane_of_channel[part]];
    out.dc_tokens.reserve(plane.samples.size());
    if (options.with_properties) out.dc_properties.reserve(plane.samples.size());
    if (options.try_wp) out.gradient_tokens.reserve(plane.samples.size());
    wp_dc_row_pass(dc_plane_view(plane), static_cast<uint32_t>(part), flags,
                   options.with_properties ? &out.dc_properties : nullptr, out.dc_tokens,
                   options.try_wp ? &out.gradient_tokens : nullptr);
    return out;
  }
  const uint64_t blocks = group.strategy.xsize * group.strategy.ysize;
  // An upper bound: a block adds at most one strategy, one quantiser and one sharpness token.
  out.metadata_tokens.reserve(group.ytox.values.size() + group.ytob.values.size() + 3 * blocks);
  hf_metadata_tokens(group, options.epf_sharpness, out.metadata_tokens,
                     options.with_properties ? &out.metadata_properties : nullptr);
  return out;
}

DcTokenSet join_dc_group_parts(std::span<DcTokenSet> parts) {
  TROVEX_CHECK(parts.size() == DC_GROUP_PARTS, "a DC group has four parts");
  DcTokenSet out;
  const auto join = [&](auto member) {
    size_t n = 0;
    for (size_t p = 0; p < 3; ++p) n += (parts[p].*member).size();
    (out.*member).reserve(n);
    for (size_t p = 0; p < 3; ++p) {
      (out.*member).insert((out.*member).end(), (parts[p].*member).begin(), (parts[p].*member).end());
    }
  };
  join(&DcTokenSet::dc_tokens);
  join(&DcTokenSet::dc_properties);
  join(&DcTokenSet::gradient_tokens);
  // The metadata lists are moved out of parts[3], while the DC lists above are copied.
  out.metadata_tokens = std::move(parts[3].metadata_tokens);
  out.metadata_properties = std::move(parts[3].metadata_properties);
  return out;
}

// In terms of d the levels are 7 below 1.4, 6 below 1.75, 5 below 3.5, 4 below 9.75, 3 below 11.5,
// 2 below 13.25 and 1 from there on; c = 0.25, for example, is d = 8 + 7 / 4.
uint32_t metadata_sharpness_for_distance(float d) {
  const float c = std::clamp((d - 8.0f) / 7.0f, 0.0f, 1.0f);
  if (c >= 0.75f) return 1;
  if (c >= 0.5f) return 2;
  if (c >= 0.25f) return 3;
  if (d < 1.4f) return 7;
  if (d < 1.75f) return 6;
  if (d < 3.5f) return 5;
  return 4;
}

uint64_t estimate_metadata_bits(const DcGroupAnalysis& group, float distance, WorkerScratch& scratch) {
  std::vector<Token> tokens;
  hf_metadata_tokens(group, static_cast<int32_t>(metadata_sharpness_for_distance(distance)), tokens, nullptr);
  const EntropyCode code = build_entropy_code(tokens.data(), tokens.size(), DC_CONTEXTS, scratch);
  uint64_t bits = 0;
  for (const Token& t : tokens) {
    const PrefixCode& pc = code.prefix_codes[code.context_map[t.context]];
    // A code with a single symbol spends no bits on it, so just the extra bits count.
    if (pc.single_symbol == 0) bits += pc.depth[dc_token_symbol(t.value)];
    bits += dc_token_extra_bits(t.value);
  }
  return bits;
}

}  // namespace trovex
