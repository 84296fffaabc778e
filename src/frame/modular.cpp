/*
 * Writes what precedes the samples of a modular frame: the frame header, the list of transforms,
 * the context tree and the prefix codes. Each kind of frame is first reduced to a HeaderFields
 * value, whose presence flags say which fields exist, and write_header_fields turns that value
 * into bits. The writers append to the caller's BitWriter, so the order of the calls is the order
 * in the codestream. write_gradient_leaf_tree describes a finished data code, such as the one
 * build_modular_stream_code returns, so the tokens must be gathered before it runs.
 */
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
#include "image_header.h"
#include "ma_tree.h"
#include "squeeze.h"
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
// no edge-preserving filter, no extensions (unless a test gives a filter).
void write_frame_restoration_filter(const RestorationFilterFields* filter, BitWriter& writer) {
  write_restoration_filter(filter != nullptr ? *filter : RestorationFilterFields{}, true, writer);
}

std::vector<HuffmanNode>& huffman_nodes(WorkerScratch& scratch) { return scratch.part<std::vector<HuffmanNode>>(); }

}  // namespace

void write_frame_upsampling(bool has_alpha, uint32_t upsampling, BitWriter& writer) {
  const uint32_t selector = upsampling_selector(upsampling);
  writer.write_bits(2, selector);
  if (has_alpha) writer.write_bits(2, selector);  // the extra channel's upsampling
}

namespace {

// Every field of a modular frame header that differs between the kinds; a
// field that is not present is not written.
struct HeaderFields {
  uint32_t frame_type = 0;  // 0 regular, 2 reference-only
  uint64_t flags = 0;       // 0 or 2 (patches)
  bool ycbcr_present = true;
  uint32_t upsampling = 1;
  bool extra_channel = false;  // the alpha channel's upsampling and blending are written
  uint32_t group_size_shift = 1;
  bool passes_present = true;
  bool crop_origin = false;
  bool crop_size = false;
  uint64_t x0 = 0, y0 = 0, width = 0, height = 0;
  bool blending_present = true;
  uint32_t blend_mode = 0;  // 0 replace, 2 blend
  bool source_present = false;
  bool is_last_present = true;
  bool is_last = true;
  bool save_as_reference_present = false;
  uint32_t save_as_reference = 0;
  bool save_before_ct_present = false;
  uint32_t save_before_ct = 0;
  const RestorationFilterFields* restoration_filter = nullptr;  // none: no filter
};

void write_crop_value(uint64_t value, BitWriter& writer) {
  // The widest choice of the field is 18688 plus 30 bits. Its top, 1073760511, fits in 32 bits, so
  // the cast below loses nothing; for origins the limit applies to the doubled value.
  TROVEX_CHECK(value <= 18688 + ((uint64_t{1} << 30) - 1), "crop value must fit its field");
  write_crop_u32(static_cast<uint32_t>(value), writer);
}

// One channel's blending info for the blend modes the kinds use.
void write_blending_info(const HeaderFields& f, BitWriter& writer) {
  TROVEX_CHECK(f.blend_mode == 0 || f.blend_mode == 2, "modular frames replace or blend");
  writer.write_bits(2, f.blend_mode);  // U32 of 0, 1, 2, 3 + Bits(2): the value's own selector
  if (f.blend_mode == 2) {
    writer.write_bits(2, 0);  // alpha_channel: 0
    writer.write_bits(1, 0);  // clamp
  }
  if (f.source_present) writer.write_bits(2, 0);  // blend source: slot 0
}

// The statements follow the field order of the frame header, so none can move. A decoder works out
// for itself which fields exist, for instance from the frame type, the crop and the last-frame
// bit; a presence flag that disagrees would shift the bits after it.
void write_header_fields(const HeaderFields& f, BitWriter& writer) {
  TROVEX_CHECK(f.group_size_shift <= 3, "group size shift must be 0..3");
  writer.write_bits(1, 0);  // all_default
  writer.write_bits(2, f.frame_type);
  writer.write_bits(1, 1);  // encoding: modular
  // The variable-length form of the flags: 2 is selector 1 with 2 - 1 = 1 in four bits, 16 is the
  // last value to fit there, and 18 needs selector 2 with 18 - 17 = 1 in eight bits.
  if (f.flags == 0) {
    writer.write_bits(2, 0);
  } else if (f.flags <= 16) {
    writer.write_bits(2, 1);
    writer.write_bits(4, f.flags - 1);
  } else {
    TROVEX_CHECK(f.flags <= 272, "frame flags must be 0..272");
    writer.write_bits(2, 2);
    writer.write_bits(8, f.flags - 17);
  }
  // The format has this bit only for images not coded in XYB, so ycbcr_present has to match the
  // image header.
  if (f.ycbcr_present) writer.write_bits(1, 0);  // do_YCbCr
  write_frame_upsampling(f.extra_channel, f.upsampling, writer);
  writer.write_bits(2, f.group_size_shift);
  if (f.passes_present) writer.write_bits(2, 0);  // num_passes: 1
  writer.write_bits(1, f.crop_size ? 1 : 0);       // have_crop
  // have_crop follows crop_size alone: a reference frame stores a size but no origin.
  if (f.crop_origin) {
    // Origins are never negative: the packed signed form is twice the value.
    write_crop_value(2 * f.x0, writer);
    write_crop_value(2 * f.y0, writer);
  }
  if (f.crop_size) {
    TROVEX_CHECK(f.width >= 1 && f.height >= 1, "a cropped frame has at least one pixel");
    write_crop_value(f.width, writer);
    write_crop_value(f.height, writer);
  }
  if (f.blending_present) {
    write_blending_info(f, writer);
    if (f.extra_channel) write_blending_info(f, writer);
  }
  if (f.is_last_present) writer.write_bits(1, f.is_last ? 1 : 0);
  if (f.save_as_reference_present) writer.write_bits(2, f.save_as_reference);
  if (f.save_before_ct_present) writer.write_bits(1, f.save_before_ct);
  writer.write_bits(2, 0);  // name length 0
  write_frame_restoration_filter(f.restoration_filter, writer);
  writer.write_bits(2, 0);  // extensions
}

// A regular frame that is not last stores save_as_reference, and
// save_before_ct too when it is full and replaces.
void set_last(HeaderFields& f, bool last) {
  // The step below reads source_present and blend_mode, so callers set those first; otherwise an
  // overlay that is not last would be taken for a full replacing frame and get a save_before_ct
  // bit.
  f.is_last = last;
  if (!last) {
    f.save_as_reference_present = true;
    // Slot 0 is also the blend source that write_blending_info names, so a later frame with a
    // source builds on this one.
    f.save_as_reference = 0;
    f.save_before_ct_present = !f.source_present && f.blend_mode == 0;
  }
}

}  // namespace

// Has to agree with the last-frame bit that write_modular_frame_header stores for the same kind;
// the two reference kinds store none and never end an image. A kind added to one switch needs its
// case in the other.
bool ModularFrameKind::ends_image() const {
  switch (kind) {
    case Plain:
    case Overlay:
    case Cell:
      return true;
    case PatchSource:
    case SavedReference:
    case Base:
      return false;
    case InkOverlay:
    case Region:
      return is_last != 0;
    case WithPatches:
      return more_frames == 0;
    default:
      throw InternalError("modular frame kind " + std::to_string(kind) + " is not one of the nine kinds");
  }
}

bool ModularFrameKind::is_partial() const {
  if (kind != Region && kind != Cell) return false;
  if (kind == Cell) return true;  // blended over its rectangle in any case
  // With the image size left at 0, any region at the origin would count as covering the image, so
  // the size is required first.
  TROVEX_CHECK(image_width >= 1 && image_height >= 1, "a region frame knows the size of its image");
  // A rectangle larger than the image also counts as covering it. For an image of 100 x 80, a
  // region of 100 x 80 at (0, 0) covers it, while the same size at x0 = 8 is partial.
  const bool covers = x0 == 0 && y0 == 0 && width >= image_width && height >= image_height;
  return !covers;
}

void write_regular_modular_frame_header(bool has_alpha, uint64_t flags, bool more_frames,
                                        uint32_t group_size_shift, uint32_t upsampling, BitWriter& writer,
                                        const RestorationFilterFields* restoration_filter) {
  TROVEX_CHECK((flags & ~uint64_t{2 | 16}) == 0, "a regular modular frame has at most the patches and splines flags");
  TROVEX_CHECK(restoration_filter == nullptr || restoration_filter->epf_iterations <= 3,
               "the edge-preserving filter runs 0 to 3 passes");
  HeaderFields f;
  f.restoration_filter = restoration_filter;
  f.flags = flags;
  f.upsampling = upsampling;
  f.extra_channel = has_alpha;
  f.group_size_shift = group_size_shift;
  set_last(f, !more_frames);
  write_header_fields(f, writer);
}

void write_reference_frame_header(uint64_t width, uint64_t height, uint32_t save_slot, bool has_alpha,
                                  uint32_t group_size_shift, BitWriter& writer) {
  TROVEX_CHECK(save_slot <= 3, "a reference frame is saved in slot 0..3");
  HeaderFields f;
  // A reference-only frame is stored for later use and not shown, so passes, origin, blending and
  // the last-frame bit do not exist in its header. The slot and save_before_ct are written in
  // their place.
  f.frame_type = 2;
  f.ycbcr_present = false;
  f.extra_channel = has_alpha;
  f.group_size_shift = group_size_shift;
  f.passes_present = false;
  f.crop_size = true;
  f.width = width;
  f.height = height;
  f.blending_present = false;
  f.is_last_present = false;
  f.save_as_reference_present = true;
  f.save_as_reference = save_slot;
  f.save_before_ct_present = true;
  f.save_before_ct = 1;
  write_header_fields(f, writer);
}

// With overlay set, the frame blends over slot 0 and is the last one; without it, the frame
// replaces, is not last and is saved to slot 0, where an overlay finds it.
void write_modular_frame_header_variant(bool has_alpha, bool overlay, uint32_t group_size_shift,
                                        uint32_t upsampling, BitWriter& writer) {
  TROVEX_CHECK(!overlay || has_alpha, "an overlay frame blends by its alpha channel");
  HeaderFields f;
  f.upsampling = upsampling;
  f.extra_channel = has_alpha;
  f.group_size_shift = group_size_shift;
  if (overlay) {
    f.blend_mode = 2;
    f.source_present = true;
  }
  set_last(f, overlay);
  write_header_fields(f, writer);
}

void write_modular_frame_header(bool has_alpha, const ModularFrameKind& kind, uint32_t group_size_shift,
                                uint32_t upsampling, BitWriter& writer) {
  // The splines flag is raised in the two branches that call write_regular_modular_frame_header;
  // another kind would lose its splines without notice.
  TROVEX_CHECK(kind.splines == nullptr || kind.kind == ModularFrameKind::Plain ||
                   kind.kind == ModularFrameKind::WithPatches,
               "only plain frames and frames with patches carry splines");
  switch (kind.kind) {
    case ModularFrameKind::Plain:
      write_regular_modular_frame_header(has_alpha, kind.splines != nullptr ? 16 : 0, false, group_size_shift,
                                         upsampling, writer, kind.restoration_filter);
      return;
    case ModularFrameKind::WithPatches:
      write_regular_modular_frame_header(has_alpha, kind.splines != nullptr ? 18 : 2, kind.more_frames != 0,
                                         group_size_shift, upsampling, writer, kind.restoration_filter);
      return;
    case ModularFrameKind::Base:
    case ModularFrameKind::Overlay:
      write_modular_frame_header_variant(has_alpha, kind.kind == ModularFrameKind::Overlay, group_size_shift,
                                         upsampling, writer);
      return;
    case ModularFrameKind::SavedReference:
      write_reference_frame_header(kind.width, kind.height, kind.save_slot, has_alpha, group_size_shift, writer);
      return;
    // Unlike write_reference_frame_header, this branch keeps the YCbCr bit and uses the fixed slot
    // 3. The upsampling argument is not used for this kind, whose header says 1.
    case ModularFrameKind::PatchSource: {
      HeaderFields f;
      f.frame_type = 2;
      f.extra_channel = has_alpha;
      f.group_size_shift = group_size_shift;
      f.passes_present = false;
      f.crop_size = true;
      f.width = kind.width;
      f.height = kind.height;
      f.blending_present = false;
      f.is_last_present = false;
      f.save_as_reference_present = true;
      f.save_as_reference = 3;
      f.save_before_ct_present = true;
      f.save_before_ct = 1;
      write_header_fields(f, writer);
      return;
    }
    // A full-size frame without crop, blended over slot 0. It also leaves the upsampling argument
    // aside, and it is saved to slot 0 when more frames follow.
    case ModularFrameKind::InkOverlay: {
      TROVEX_CHECK(has_alpha, "an ink overlay blends by its alpha channel");
      HeaderFields f;
      f.ycbcr_present = false;
      f.extra_channel = true;
      f.group_size_shift = group_size_shift;
      f.blend_mode = 2;
      f.source_present = true;
      set_last(f, kind.is_last != 0);
      write_header_fields(f, writer);
      return;
    }
    // blend_mode stays 0: inside the rectangle the region replaces, and outside it the pixels come
    // from slot 0.
    case ModularFrameKind::Region: {
      HeaderFields f;
      f.upsampling = upsampling;
      f.extra_channel = has_alpha;
      f.group_size_shift = group_size_shift;
      f.crop_origin = true;
      f.crop_size = true;
      f.x0 = kind.x0;
      f.y0 = kind.y0;
      f.width = kind.width;
      f.height = kind.height;
      // The blend source exists only for a frame that leaves part of the
      // image uncovered; a region over the whole image is a full frame,
      // which stores save_before_ct instead when it is not last.
      f.source_present = kind.is_partial();
      set_last(f, kind.is_last != 0);
      write_header_fields(f, writer);
      return;
    }
    case ModularFrameKind::Cell: {
      TROVEX_CHECK(has_alpha, "an upscaled region frame blends by its alpha channel");
      TROVEX_CHECK(upsampling > 1, "an upscaled region frame is upsampled");
      HeaderFields f;
      f.upsampling = upsampling;
      f.extra_channel = true;
      f.group_size_shift = group_size_shift;
      f.crop_origin = true;
      f.crop_size = true;
      f.x0 = kind.x0;
      f.y0 = kind.y0;
      f.width = kind.width;
      f.height = kind.height;
      f.blend_mode = 2;
      f.source_present = true;
      set_last(f, true);
      write_header_fields(f, writer);
      return;
    }
    default:
      throw InternalError("modular frame kind " + std::to_string(kind.kind) + " is not one of the nine kinds");
  }
}

void write_rct_transform(uint32_t rct_type, BitWriter& writer) {
  writer.write_bits(2, 0);  // transform id: RCT
  writer.write_bits(2, 0);  // begin_c: selector 0
  writer.write_bits(3, 0);  //   channel 0
  // Type 6 has a selector of its own and is tested first, since it would also fit the four-bit
  // range 2 to 17. Type 5 is selector 2 with 3, type 20 is selector 3 with 10.
  if (rct_type == 6) {
    writer.write_bits(2, 0);
  } else if (rct_type < 4) {
    writer.write_bits(2, 1);
    writer.write_bits(2, rct_type);
  } else if (rct_type < 18) {
    writer.write_bits(2, 2);
    writer.write_bits(4, rct_type - 2);
  } else {
    TROVEX_CHECK(rct_type <= 41, "RCT type must be 0..41");
    writer.write_bits(2, 3);
    writer.write_bits(6, rct_type - 10);
  }
}

void write_squeeze_transform(std::span<const SqueezeParams> steps, BitWriter& writer) {
  const uint64_t n = steps.size();
  TROVEX_CHECK(n <= 41 + 255, "a squeeze transform has at most 296 explicit steps");
  writer.write_bits(2, 2);  // transform id: squeeze
  // Zero steps asks the decoder for its default sequence. The offsets are 1, 9 and 41: 16 steps
  // store 15, 17 store 17 - 9 = 8 under selector 2, and 73 store 32 under selector 3.
  if (n == 0) {
    writer.write_bits(2, 0);
  } else if (n <= 16) {
    writer.write_bits(2, 1);
    writer.write_bits(4, n - 1);
  } else if (n <= 72) {
    writer.write_bits(2, 2);
    writer.write_bits(6, n - 9);
  } else {
    writer.write_bits(2, 3);
    writer.write_bits(8, n - 41);
  }
  for (const SqueezeParams& step : steps) {
    TROVEX_CHECK(step.begin_c < 8, "a squeeze step begins below channel 8");
    TROVEX_CHECK(step.num_c >= 1 && step.num_c <= 19, "a squeeze step covers 1..19 channels");
    writer.write_bits(1, step.horizontal ? 1 : 0);
    writer.write_bits(1, step.in_place ? 1 : 0);
    writer.write_bits(2, 0);  // begin_c: selector 0
    writer.write_bits(3, step.begin_c);
    // 1 to 3 channels are named by the selector itself; 4 to 19 store 0 to 15 in four bits.
    if (step.num_c <= 3) {
      writer.write_bits(2, step.num_c - 1);
    } else {
      writer.write_bits(2, 3);
      writer.write_bits(4, step.num_c - 4);
    }
  }
}

void write_rct_squeeze_transforms(std::span<const SqueezeParams> steps, BitWriter& writer) {
  writer.write_bits(2, 2);  // nb_transforms: 2 + Bits(4)
  writer.write_bits(4, 0);
  // The decoder undoes the transforms from last to first, so the squeeze must have been computed
  // on the output of the colour transform.
  write_rct_transform(6, writer);
  write_squeeze_transform(steps, writer);
}

void write_optional_rct_transform(uint64_t channel_count, uint32_t rct_type, BitWriter& writer) {
  // The transform works on three channels from channel 0 on; with fewer, rct_type is ignored.
  if (channel_count > 2) {
    writer.write_bits(2, 1);  // nb_transforms: 1
    write_rct_transform(rct_type, writer);
  } else {
    writer.write_bits(2, 0);  // nb_transforms: 0
  }
}

// Builds the prefix codes for a small stream. Up to one context goes through the general builder;
// two or three keep a code each under an identity context map, with no merging.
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
  // A code in which just one symbol has a length is rewritten. A lone symbol 0 gets length 0 and
  // costs no bits. Any other, say 5, is paired with symbol 0 in a complete code: 0 is bit 0 and 5
  // is bit 1, both of length 1.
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

// Writes a context tree of one leaf, which predicts by gradient, then the data code. The tree
// tokens are coded with a code of their own, whose header must come before them. One leaf means
// one context, so no context map is written for data_code, which has to be a single-context code
// too.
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
