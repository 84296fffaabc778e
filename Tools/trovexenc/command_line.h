// Command-line parsing of trovexenc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder_options.h"

namespace trovexenc {

// The usage text, without a final line feed.
extern const char* const USAGE;
// The version line, without its line feed.
extern const char* const VERSION_LINE;

struct CommandLine {
  std::vector<std::string> positionals;
  std::optional<float> distance;
  std::optional<float> quality;
  trovex::SpeedTier speed_tier = trovex::SpeedTier::Fast;
  trovex::DecodingSpeed decoding_speed = trovex::DecodingSpeed::Slow;
  uint64_t num_threads = trovex::available_processor_count();
  bool lossless = false;
  bool progressive = false;

  const std::string& input() const { return positionals[0]; }
  const std::string& output() const { return positionals[1]; }
};

struct ParseResult {
  enum class Action { Encode, Help, Version, Error };
  Action action = Action::Encode;
  CommandLine command_line;
  std::string error;  // the message of Action::Error
};

// Parses the arguments that follow the program name. Stops at the first error,
// at -h/--help and at --version; on Encode there are exactly two positionals
// and at most one of distance and quality.
ParseResult parse_command_line(std::span<const std::string> args);

// The options of an encode of `command_line`, starting from the defaults;
// the colour description is left at its default for the caller to fill.
trovex::EncoderOptions options_from_command_line(const CommandLine& command_line);

}  // namespace trovexenc
