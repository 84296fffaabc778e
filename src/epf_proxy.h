// The search for a lossy frame's edge-preserving-filter setting. Each
// candidate setting is scored by a proxy: the reconstruction is filtered as
// the decoder would filter it, and the second (Y) plane of the result is
// compared with the reference at half and quarter resolution (5x5
// structural difference) and at full resolution (gradient changes). A short
// fixed list of settings is tried, the strength is refined by one parabola
// step in log2 space, and the cheapest setting tried wins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "epf_filter.h"
#include "epf_filter/stream.h"
#include "epf_proxy/box_filter.h"
#include "image.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// A filter configuration; also the search's result. The header writes
// iterations, the custom flags and the two sigma values; sharpness goes to
// every block of the frame's sharpness channel.
struct EpfConfig {
  uint32_t custom_quant_mul = 0;  // 1: quant_mul is used, 0: the default 0.46
  float quant_mul = 0.46f;
  uint32_t custom_pass0 = 0;      // 1: pass0_sigma_scale is used, 0: the default 0.9
  float pass0_sigma_scale = 0.9f;
  uint32_t iterations = 0;        // 0: filter off
  uint32_t sharpness = 7;         // 0 .. 7; sigma scales by sharpness / 7
};

// Equal when both flags, iterations and sharpness are equal, and each sigma
// value whose flag is set is equal (NaN never equal).
bool same_epf_config(const EpfConfig& a, const EpfConfig& b);

// The frame-header fields of a configuration for a lossy (VarDCT) frame:
// sigma values custom when either custom flag is set (so a custom first-pass
// scale is never dropped by the all_default bit).
RestorationFilterFields restoration_fields_for(const EpfConfig& config, bool gaborish,
                                               const std::optional<std::array<float, 3>>& channel_scales);

// A configuration with its proxy cost.
struct EpfCandidate {
  EpfConfig config;
  float cost = 0.0f;
};

// The values a configuration resolves to, as the decoder reads them: with a
// custom flag set, all four sigma values go through 16-bit floats;
// otherwise 0.46, 0.9, 6.5 and 2/3 exactly. Custom channel scales go
// through 16-bit floats, else 40, 5, 3.5.
EpfFilterParams resolve_epf_params(const EpfConfig& config, const std::optional<std::array<float, 3>>& channel_scales);

// The reference's statistics, built once per search.
struct EpfCostContext {
  BoxStats half, quarter;
  // The reference's second plane, w x h: read where it lies, so the
  // reference outlives the context.
  const float* reference = nullptr;
  size_t width = 0, height = 0;
  EpfProxyKernels k;
};

// Builds the cost context from the reference's second plane (w, h >= 4),
// which the context goes on reading.
EpfCostContext build_epf_cost_context(const ImagePlane& reference_y, const EpfProxyKernels& k);

// Buffers of the cost, reused across evaluations.
struct EpfCostScratch {
  std::vector<float> half;
  BoxScratch box;
};

// The proxy cost of a frame's second plane against the reference's; a
// non-finite cost is +infinity.
float epf_proxy_cost(const EpfCostContext& ctx, const ImagePlane& second, EpfCostScratch& scratch);

// Everything an evaluation borrows from its search.
struct EpfProxyContext {
  const Image3* frame = nullptr;  // the reconstruction to filter
  const EpfBlockMap* map = nullptr;
  std::optional<std::array<float, 3>> channel_scales;
  ThreadPool* pool = nullptr;
  size_t threads = 1;
  WorkerScratch* scratch = nullptr;
  const EpfKernels* kernels = nullptr;
  const EpfCostContext* cost = nullptr;
  // The frame's opening-pass distances, formed once for every candidate
  // (null: each filtering forms its own).
  const EpfSourceDistances* distances = nullptr;
  // State kept across evaluations.
  EpfCostScratch cost_scratch;
  std::vector<float> inverse_sigma;
  // One per participant of the filtering (at least one).
  std::vector<EpfSecondPlaneScratch> workers;
  // The filtered frame's second plane, all the cost reads.
  std::optional<ImagePlane> filtered;
  size_t filterings = 0;  // how many times the frame was filtered
  // Added to every candidate after its filtering, before it is scored: what
  // a decoder draws over the filtered frame (its splines). Null: nothing.
  const Image3* overlay = nullptr;
  std::optional<ImagePlane> overlaid;
};

// Scores one configuration: answered from the list when an equal
// configuration is there, else filtered, scored and appended.
EpfCandidate evaluate_epf_proxy(std::vector<EpfCandidate>& list, EpfProxyContext& ctx, const EpfConfig& config);

// Chooses the frame's setting (see the file comment). reference_y (the
// reference's second plane, all the cost reads) and frame have one size, at
// least 4 x 4; distance > 0; current is the frame's
// present setting, whose sharpness the frame derived from the distance.
// The filtering runs in bands on max(1, threads) participants of the pool,
// keeping the filtered second plane alone.
// `overlay` (frame-sized, or null) is added to every filtered candidate
// before it is scored, as a decoder draws splines after its filters; the
// reference is then the picture with the overlay in it.
EpfConfig search_epf_settings(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                              const std::optional<std::array<float, 3>>& channel_scales,
                              const ImagePlane& reference_y, const Image3& frame, const EpfBlockMap& map,
                              float distance, const EpfConfig& current, std::vector<EpfCandidate>* tried = nullptr,
                              const Image3* overlay = nullptr);

}  // namespace trovex
