// A built entropy code and the read-only view that writers and estimators take.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "entropy/ans.h"
#include "entropy/hybrid_uint.h"
#include "entropy/prefix_code.h"

namespace trovex {

struct EntropyCodeView;

// Context map, one configuration and one prefix code per cluster (present in
// every built code), the ANS tables when the code uses ANS, an optional
// context pre-map, and the flag that picks prefix codes or ANS.
struct EntropyCode {
  std::vector<uint8_t> context_map;             // cluster of each context
  std::vector<PrefixCode> prefix_codes;         // one per cluster
  std::vector<HybridUintConfig> configs;        // one per cluster
  AnsTables ans;                                // empty unless the code uses ANS
  std::optional<std::vector<uint8_t>> context_premap;  // per stream context: index into context_map
  uint64_t num_contexts = 0;                    // stream contexts the code was built for
  uint8_t use_prefix_code = 0;                  // 1: prefix codes; 0: ANS

  size_t num_clusters() const { return configs.size(); }
  EntropyCodeView view() const;
};

// Borrows every field of an EntropyCode; valid while the code lives.
struct EntropyCodeView {
  std::span<const uint8_t> context_map;
  std::span<const PrefixCode> prefix_codes;
  std::span<const HybridUintConfig> configs;
  std::span<const AnsHistogram> histograms;
  std::span<const std::vector<AnsEncSymbol>> enc_symbols;
  std::span<const uint16_t> alias_map;
  std::optional<std::span<const uint8_t>> context_premap;
  uint64_t num_contexts = 0;
  bool use_prefix_code = false;

  size_t num_clusters() const { return configs.size(); }
};

inline EntropyCodeView EntropyCode::view() const {
  EntropyCodeView v;
  v.context_map = context_map;
  v.prefix_codes = prefix_codes;
  v.configs = configs;
  v.histograms = ans.histograms;
  v.enc_symbols = ans.enc_symbols;
  v.alias_map = ans.alias_map;
  if (context_premap) v.context_premap = std::span<const uint8_t>(*context_premap);
  v.num_contexts = num_contexts;
  v.use_prefix_code = use_prefix_code != 0;
  return v;
}

}  // namespace trovex
