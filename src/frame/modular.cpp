#include "frame/modular.h"

#include <string>
#include <vector>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/histogram.h"
#include "entropy/huffman_tree.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"
#include "lossless/predictor/predictors.h"
#include "ma_tree.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// Selector of a U32 field whose four distributions are the constants 1, 2, 4, 8.
uint32_t upsampling_selector(uint32_t upsampling) {
  TROVEX_CHECK(upsampling == 1 || upsampling == 2 || upsampling == 4 || upsampling == 8,
               "upsampling factor must be 1, 2, 4 or 8");
  return static_cast<uint32_t>(__builtin_ctz(upsampling));
}

// The restoration filter of a modular frame: not all default, no gaborish,
// no edge-preserving filter, no extensions.
void write_no_restoration_filter(BitWriter& writer) {
  writer.write_bits(1, 0);  // all_default
  writer.write_bits(1, 0);  // gab
  writer.write_bits(2, 0);  // epf_iters
  writer.write_bits(2, 0);  // extensions (U64 0)
}

std::vector<HuffmanNode>& huffman_nodes(WorkerScratch& scratch) { return scratch.part<std::vector<HuffmanNode>>(); }

}  // namespace

void write_frame_upsampling(bool has_alpha, uint32_t upsampling, BitWriter& writer) {
  const uint32_t selector = upsampling_selector(upsampling);
  writer.write_bits(2, selector);
  if (has_alpha) writer.write_bits(2, selector);  // the extra channel's upsampling
}

void write_regular_modular_frame_header(bool has_alpha, uint64_t flags, bool more_frames,
                                        uint32_t group_size_shift, uint32_t upsampling, BitWriter& writer) {
  TROVEX_CHECK(group_size_shift <= 3, "group size shift must be 0..3");
  writer.write_bits(1, 0);  // all_default
  writer.write_bits(2, 0);  // frame_type: regular
  writer.write_bits(1, 1);  // encoding: modular
  if (flags == 0) {
    writer.write_bits(2, 0);
  } else {
    TROVEX_CHECK(flags <= 16, "frame flags must be 0..16");
    writer.write_bits(2, 1);
    writer.write_bits(4, flags - 1);
  }
  writer.write_bits(1, 0);  // do_YCbCr
  write_frame_upsampling(has_alpha, upsampling, writer);
  writer.write_bits(2, group_size_shift);
  writer.write_bits(2, 0);  // num_passes: 1
  writer.write_bits(1, 0);  // have_crop
  writer.write_bits(2, 0);  // blend mode: replace
  if (has_alpha) writer.write_bits(2, 0);  // the extra channel's blend mode: replace
  writer.write_bits(1, more_frames ? 0 : 1);  // is_last
  if (more_frames) {
    writer.write_bits(2, 0);  // save_as_reference
    writer.write_bits(1, 0);  // save_before_ct
  }
  writer.write_bits(2, 0);  // name length 0
  write_no_restoration_filter(writer);
  writer.write_bits(2, 0);  // extensions
}

void write_modular_frame_header(bool has_alpha, const ModularFrameKind& kind, uint32_t group_size_shift,
                                uint32_t upsampling, BitWriter& writer) {
  switch (kind.kind) {
    case ModularFrameKind::Plain:
      write_regular_modular_frame_header(has_alpha, 0, false, group_size_shift, upsampling, writer);
      return;
    case ModularFrameKind::WithPatches:
      write_regular_modular_frame_header(has_alpha, 2, kind.more_frames != 0, group_size_shift, upsampling,
                                         writer);
      return;
    default:
      throw InternalError("modular frame kind " + std::to_string(kind.kind) + " has no frame header writer");
  }
}

void write_rct_transform(uint32_t rct_type, BitWriter& writer) {
  writer.write_bits(2, 0);  // transform id: RCT
  writer.write_bits(2, 0);  // begin_c: selector 0
  writer.write_bits(3, 0);  //   channel 0
  if (rct_type == 6) {
    writer.write_bits(2, 0);
  } else if (rct_type < 4) {
    writer.write_bits(2, 1);
    writer.write_bits(2, rct_type);
  } else if (rct_type < 18) {
    writer.write_bits(2, 2);
    writer.write_bits(4, rct_type - 2);
  } else {
    TROVEX_CHECK(rct_type < 74, "RCT type must fit its field");
    writer.write_bits(2, 3);
    writer.write_bits(6, rct_type - 10);
  }
}

void write_optional_rct_transform(uint64_t channel_count, uint32_t rct_type, BitWriter& writer) {
  if (channel_count > 2) {
    writer.write_bits(2, 1);  // nb_transforms: 1
    write_rct_transform(rct_type, writer);
  } else {
    writer.write_bits(2, 0);  // nb_transforms: 0
  }
}

EntropyCode build_modular_stream_code(std::span<const Token> tokens, size_t num_contexts, WorkerScratch& scratch) {
  EntropyCode code;
  if (num_contexts <= 1) {
    code = build_entropy_code(tokens.data(), tokens.size(), 1, scratch);
  } else {
    TROVEX_CHECK(num_contexts <= 3, "a small stream code has at most three contexts");
    std::vector<TokenHistogram> histograms(num_contexts);
    HistogramSet set;
    set.histograms = histograms;
    for (const Token& t : tokens) {
      TROVEX_CHECK(t.context < num_contexts, "token context must be below the number of contexts");
      add_token_to_histogram(set, t.context, t.value);
    }
    code.context_map.resize(num_contexts);
    for (size_t i = 0; i < num_contexts; ++i) code.context_map[i] = static_cast<uint8_t>(i);
    code.prefix_codes = build_prefix_codes(histograms, huffman_nodes(scratch));
    code.configs.assign(num_contexts, DEFAULT_HYBRID_CONFIG);
    code.num_contexts = num_contexts;
    code.use_prefix_code = 1;
  }
  for (PrefixCode& pc : code.prefix_codes) {
    size_t used = 0, symbol = 0;
    for (size_t s = 0; s < ALPHABET_SIZE; ++s) {
      if (pc.depth[s] != 0) {
        ++used;
        symbol = s;
      }
    }
    if (used == 1) {
      if (symbol == 0) {
        pc.depth[0] = 0;
        pc.bits[0] = 0;
      } else {
        pc.depth[0] = 1;
        pc.bits[0] = 0;
        pc.depth[symbol] = 1;
        pc.bits[symbol] = 1;
      }
    }
    size_t used_after = 0;
    for (size_t s = 0; s < ALPHABET_SIZE; ++s) used_after += pc.depth[s] != 0;
    pc.single_symbol = used_after == 1 ? 1 : 0;
  }
  return code;
}

void write_gradient_leaf_tree(const EntropyCode& data_code, WorkerScratch& scratch, BitWriter& writer) {
  std::vector<TreeToken> tree;
  push_leaf_tokens(tree, ModularPredictor::Gradient, 1);
  const EntropyCode tree_code = build_entropy_code(tree.data(), tree.size(), NUM_TREE_CONTEXTS, scratch);
  const EntropyCodeView tree_view = tree_code.view();
  writer.write_bits(1, 0);  // the tree code uses no LZ77
  write_entropy_code_header(tree_view, scratch, writer);
  for (const TreeToken& t : tree) write_prefix_coded_token(t.context, t.value, tree_view, writer);
  writer.write_bits(1, 0);  // the data code uses no LZ77
  write_histogram_codes(data_code.prefix_codes, data_code.configs, huffman_nodes(scratch), writer);
}

}  // namespace trovex
