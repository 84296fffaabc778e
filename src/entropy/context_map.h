// Writing context maps: the simple form or the cheapest of up to four
// entropy-coded candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "entropy/entropy_code.h"

namespace trovex {

struct WorkerScratch;

// A token of a map sequence: a literal entry or a copy (distance 1) of
// `value` + 3 entries.
struct ContextMapToken {
  bool copy = false;
  uint32_t value = 0;
  bool operator==(const ContextMapToken&) const = default;
};

// Appends the chosen encoding of the code's context map (through its
// pre-map when there is one). Writes nothing for a map with no entries.
void write_context_map(const EntropyCodeView& code, WorkerScratch& scratch, BitWriter& writer);

// The map as written: the context map itself, or map[premap[i]] per stream context.
std::vector<uint8_t> written_context_map(const EntropyCodeView& code);

// Move-to-front form of a sequence (list 0..max).
std::vector<uint8_t> move_to_front_form(std::span<const uint8_t> sequence);

std::vector<ContextMapToken> context_map_tokens(std::span<const uint8_t> sequence);
double estimate_context_map_bits(std::span<const uint8_t> sequence);
double estimate_context_map_run_bits(std::span<const ContextMapToken> tokens);

}  // namespace trovex
