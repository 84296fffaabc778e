/*
 * Chooses between two block-context maps for a frame's AC tokens by building each one's full set
 * of codes and comparing estimated sizes, then builds, refines and writes those codes.
 * encode_ac_tokens drives the choice, and the token contexts inside the groups are the state its
 * helpers share. Contexts arrive raw, are clustered while raw, and are then overwritten in place
 * by a remap. A second map can therefore be tried only on a copy of the tokens or after the raw
 * contexts are put back. Codes and size estimates are valid only for tokens remapped under the
 * same map.
 */
#include "frame/ac_entropy.h"

#include <algorithm>

#include "check.h"
#include "dct.h"
#include "entropy/write.h"
#include "frame/dc_entropy.h"

namespace trovex {

namespace {

// The clustered map must win by more than this. With 10000 bits for the initial map, a candidate
// of 9744 gives 9744 + 256 = 10000, which is not below 10000, so the initial map stays; 9743 would
// win.
constexpr uint64_t ACCEPTANCE_MARGIN_BITS = 256;

// Collects one pass across the groups, in group order. The check stops a group with too few passes
// before its vector is indexed out of range.
std::vector<TokenStreamView> pass_views(std::span<const AcGroupStreams> groups, size_t pass) {
  std::vector<TokenStreamView> views;
  views.reserve(groups.size());
  for (const AcGroupStreams& g : groups) {
    TROVEX_CHECK(pass < g.size(), "every AC group holds a stream per pass");
    views.push_back(g[pass].view());
  }
  return views;
}

// The contexts must be raw on entry: a second remap would treat final numbers as raw ones. Each
// task handles one group, so no two tasks touch the same streams.
void remap_all(std::span<AcGroupStreams> groups, const BlockContextMap& map, WorkerScratch& scratch,
               const EntropyPool* pool) {
  run_pool_tasks(pool, scratch, groups.size(), groups.size(), [&](size_t g) { remap_ac_streams(map, groups[g]); });
}

// The raw contexts of every token, 16 bits each, in group, pass, token order.
std::vector<uint16_t> save_contexts(std::span<const AcGroupStreams> groups) {
  // The walk order is the contract with restore_contexts, which reads the list back by position
  // alone. A context must fit 16 bits, since the cast drops anything higher.
  std::vector<uint16_t> saved;
  for (const AcGroupStreams& g : groups) {
    for (const AcTokenStream& s : g) s.view().for_each([&](uint32_t c, uint32_t) {
        saved.push_back(static_cast<uint16_t>(c));
      });
  }
  return saved;
}

// The raw block contexts clustered from the passes' token histograms. The
// histograms are cleared only below each context's used end: the table is
// large and mostly unused.
BlockContextMap cluster_pass_histograms(std::span<const AcGroupStreams> groups, size_t pass_count,
                                        uint32_t qf_threshold) {
  // An end of 0 marks a block of contexts as unused. The ends must be raised over all passes
  // before the table is made, because counts added past an end would land in entries that were not
  // cleared. That is why the passes are walked twice.
  std::vector<uint8_t> ends(AC_RAW_CONTEXT_LIMIT, 0);
  for (size_t p = 0; p < pass_count; ++p) raise_used_ends(pass_views(groups, p), ends);
  AcContextHistograms histograms = AcContextHistograms::unset_past(ends);
  for (size_t p = 0; p < pass_count; ++p) histograms.add(pass_views(groups, p));
  return cluster_block_contexts(histograms, qf_threshold, ends);
}

// Expects the same tokens in the same order as when the contexts were saved; only the contexts may
// have changed in between. A packed token holds context and value together, so it is rebuilt
// around its own value, while a wide token has just its context field replaced.
void restore_contexts(std::span<AcGroupStreams> groups, std::span<const uint16_t> saved) {
  size_t k = 0;
  for (AcGroupStreams& g : groups) {
    for (AcTokenStream& s : g) {
      if (s.packed) {
        for (AcToken& t : s.packed_tokens) t = AcToken::make(saved[k++], t.value());
      } else {
        for (Token& t : s.wide_tokens) t.context = saved[k++];
      }
    }
  }
  TROVEX_CHECK(k == saved.size(), "every saved context is restored");
}

}  // namespace

// Builds the codes in pass order, so codes[p] belongs to pass p. The groups must already be
// remapped under a map with `cluster_count` clusters.
std::vector<EntropyCode> build_candidate_ac_codes(std::span<const AcGroupStreams> groups, size_t pass_count,
                                                  uint32_t cluster_count, SpeedTier tier, WorkerScratch& scratch,
                                                  const EntropyPool* pool) {
  const SpeedProfile& profile = speed_profile(tier);
  const bool select_configs = profile.flag(SpeedFlag::ClusteredCodeMode);
  // The factor is 1.0 only when both flags are set; either one missing gives 0.995.
  const double factor =
      profile.flag(SpeedFlag::AcClusterLimit) && profile.flag(SpeedFlag::ExactClusterFactor) ? 1.0 : 0.995;
  ClusteringOptions options;
  options.two_symbol_cost = TwoSymbolCost::Shannon;  // most of the frame's contexts are sparse
  // Without the flag the limit keeps the default of ClusteringOptions.
  if (profile.flag(SpeedFlag::AcClusterLimit)) options.max_clusters = tier == SpeedTier::Fastest ? 16 : 128;
  std::vector<EntropyCode> codes;
  for (size_t p = 0; p < pass_count; ++p) {
    const std::vector<TokenStreamView> views = pass_views(groups, p);
    // The context space grows with the map: 15 clusters give 495 x 15 = 7425 contexts. The product
    // is formed in size_t, so it is not limited to 32 bits.
    codes.push_back(build_clustered_entropy_code(views, size_t{AC_CONTEXTS_PER_BLOCK_CONTEXT} * cluster_count,
                                                 scratch, select_configs, factor, options, pool));
  }
  return codes;
}

// The map and code headers are really written, into a local writer that is then dropped, so their
// share is counted while the tokens' share is estimated. Including the map matters to the
// comparison: a map with more clusters has to earn back its larger description.
uint64_t ac_code_set_bits(std::span<const AcGroupStreams> groups, std::span<const EntropyCode> codes,
                          const BlockContextMap& map, WorkerScratch& scratch) {
  BitWriter w;
  write_block_context_map(map, scratch, w);
  uint64_t bits = 0;
  for (size_t p = 0; p < codes.size(); ++p) {
    const EntropyCodeView view = codes[p].view();
    write_entropy_code_header(view, scratch, w);
    bits += estimate_token_stream_bits(pass_views(groups, p), view);
  }
  return bits + w.total;
}

// Whichever path is taken, on return the groups' contexts, result.map and result.codes all belong
// to the same map.
AcTokenCoding encode_ac_tokens(std::span<AcGroupStreams> groups, size_t pass_count, uint32_t qf_threshold,
                               SpeedTier tier, WorkerScratch& scratch, const EntropyPool* pool, uint8_t effort) {
  const SpeedProfile& profile = speed_profile(tier);
  AcTokenCoding result;
  const BlockContextMap initial =
      profile.flag(SpeedFlag::StrategySelection) ? pair_block_context_map() : single_block_context_map();
  std::optional<BlockContextMap> candidate;
  if (profile.flag(SpeedFlag::AcContextHistograms)) {
    candidate = cluster_pass_histograms(groups, pass_count, qf_threshold);
    // A clustered map equal to the initial one would give the same codes, so it is dropped and
    // only one set is built.
    if (*candidate == initial) candidate.reset();
  }
  if (!candidate) {
    remap_all(groups, initial, scratch, pool);
    result.map = initial;
    result.codes = build_candidate_ac_codes(groups, pass_count, initial.cluster_count, tier, scratch, pool);
  } else if (pool_thread_count(pool) >= 2) {
    // The two maps' codes read nothing of each other: with workers each is
    // built on its own remapped copy of the tokens side by side, and the
    // winner's copy is the groups'.
    std::vector<AcGroupStreams> remapped(groups.begin(), groups.end());
    std::vector<EntropyCode> initial_codes, candidate_codes;
    uint64_t bits_initial = 0, bits_candidate = 0;
    // Task 0 remaps the groups in place and task 1 the copy. Each writes only its own bit count
    // and code list, so the two need no lock.
    parallel_for(*pool->pool, pool->threads, scratch, 2, 2, [&](size_t task, WorkerScratch& task_scratch) {
      const BlockContextMap& map = task == 0 ? initial : *candidate;
      const std::span<AcGroupStreams> streams = task == 0 ? groups : std::span<AcGroupStreams>(remapped);
      remap_all(streams, map, task_scratch, pool);
      std::vector<EntropyCode> codes =
          build_candidate_ac_codes(streams, pass_count, map.cluster_count, tier, task_scratch, pool);
      (task == 0 ? bits_initial : bits_candidate) = ac_code_set_bits(streams, codes, map, task_scratch);
      (task == 0 ? initial_codes : candidate_codes) = std::move(codes);
    });
    if (bits_candidate + ACCEPTANCE_MARGIN_BITS < bits_initial) {
      // The groups were remapped under the initial map by task 0, so the copy must replace them
      // when the candidate wins. In the other case they are already right.
      for (size_t g = 0; g < groups.size(); ++g) groups[g] = std::move(remapped[g]);
      result.map = *candidate;
      result.codes = std::move(candidate_codes);
    } else {
      result.map = initial;
      result.codes = std::move(initial_codes);
    }
  } else {
    // Without workers only the contexts are kept aside, not a second copy of the tokens, and both
    // maps are tried on the groups in turn.
    const std::vector<uint16_t> raw = save_contexts(groups);
    remap_all(groups, initial, scratch, pool);
    std::vector<EntropyCode> initial_codes =
        build_candidate_ac_codes(groups, pass_count, initial.cluster_count, tier, scratch, pool);
    const uint64_t bits_initial = ac_code_set_bits(groups, initial_codes, initial, scratch);
    // The contexts are now final under the initial map; the candidate's remap needs the raw ones.
    restore_contexts(groups, raw);
    remap_all(groups, *candidate, scratch, pool);
    std::vector<EntropyCode> candidate_codes =
        build_candidate_ac_codes(groups, pass_count, candidate->cluster_count, tier, scratch, pool);
    const uint64_t bits_candidate = ac_code_set_bits(groups, candidate_codes, *candidate, scratch);
    if (bits_candidate + ACCEPTANCE_MARGIN_BITS < bits_initial) {
      result.map = *candidate;
      result.codes = std::move(candidate_codes);
    } else {
      // The groups still carry the candidate's contexts here. The initial codes were built for the
      // other numbering, so the tokens are taken back to raw and remapped before those codes are
      // returned.
      restore_contexts(groups, raw);
      remap_all(groups, initial, scratch, pool);
      result.map = initial;
      result.codes = std::move(initial_codes);
    }
  }
  if (effort != AC_NO_PREFIX_TRIAL) {
    // Each ANS code is refined at `effort` and raced against its prefix-code
    // twin, as the DC code is.
    const DcCoderSettings coder{tier, pool != nullptr ? pool->pool : nullptr, pool_thread_count(pool)};
    // Runs after the map is settled, because refinement reads the tokens through the contexts that
    // index each code.
    for (size_t p = 0; p < result.codes.size(); ++p) {
      refine_dc_entropy_code(result.codes[p], pass_views(groups, p), effort, coder, scratch);
    }
  }
  return result;
}

bool refine_ac_code_configs(std::span<const AcGroupStreams> groups, std::vector<EntropyCode>& codes,
                            const EntropyPool* pool, WorkerScratch& scratch) {
  bool changed = false;
  for (size_t p = 0; p < codes.size(); ++p) {
    EntropyCode& code = codes[p];
    if (code.use_prefix_code != 0) continue;
    const std::vector<TokenStreamView> views = pass_views(groups, p);
    // The steps are joined with |= and not ||, so each one runs even when an earlier step has
    // already changed the code.
    changed |= refine_hybrid_configs_sampled(code, views, pool, scratch);
    changed |= refine_hybrid_configs_parallel(code, views, pool, scratch);
    changed |= fill_unused_context_map_entries(code, views, scratch);
  }
  return changed;
}

void write_ac_group_tokens(std::span<const Token> tokens, const EntropyCodeView& code, BitWriter& writer) {
  if (code.use_prefix_code) {
    for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, code, writer);
    return;
  }
  ans_encode_tokens(tokens.data(), tokens.size(), code, writer);
}

std::array<bool, 13> collect_used_strategy_kinds(std::span<const uint8_t> transform_codes) {
  std::array<bool, 13> used{};
  for (uint8_t code : transform_codes) {
    // Stays -1 for the 128-pixel transforms, which then set no flag. Both orientations of a shape
    // share a kind: Dct16x8 and Dct8x16 each set used[3].
    int kind = -1;
    switch (static_cast<StrategyCode>(code)) {
      case StrategyCode::Dct8x8: kind = 0; break;
      case StrategyCode::Dct16x16: kind = 1; break;
      case StrategyCode::Dct32x32: kind = 2; break;
      case StrategyCode::Dct8x16:
      case StrategyCode::Dct16x8: kind = 3; break;
      case StrategyCode::Dct16x32:
      case StrategyCode::Dct32x16: kind = 4; break;
      case StrategyCode::Dct4x8:
      case StrategyCode::Dct8x4: kind = 5; break;
      case StrategyCode::Dct32x64:
      case StrategyCode::Dct64x32: kind = 6; break;
      case StrategyCode::Dct64x64: kind = 7; break;
      case StrategyCode::Identity: kind = 8; break;
      case StrategyCode::Dct2x2: kind = 9; break;
      case StrategyCode::Dct4x4: kind = 10; break;
      case StrategyCode::Afv0:
      case StrategyCode::Afv1:
      case StrategyCode::Afv2:
      case StrategyCode::Afv3: kind = 11; break;
      case StrategyCode::Dct8x32:
      case StrategyCode::Dct32x8: kind = 12; break;
      case StrategyCode::Dct128x128:
      case StrategyCode::Dct64x128:
      case StrategyCode::Dct128x64: break;
      default: TROVEX_CHECK(false, "a transform code lies in 0 .. 23");
    }
    if (kind >= 0) used[static_cast<size_t>(kind)] = true;
  }
  return used;
}

}  // namespace trovex
