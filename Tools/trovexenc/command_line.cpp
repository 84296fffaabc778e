/*
 * Turns the program's arguments into an encode request, and that request into encoder options.
 * parse_command_line walks the arguments once, looks each option up in OPTIONS, has a strict text
 * parser check its value, and stores the result in a CommandLine inside the ParseResult. Errors,
 * help and version leave the loop at once, while the checks that need the whole line run after it.
 * options_from_command_line relies on those checks and should be given the command line of a
 * result whose action is Encode. Distance and quality stay optional until then, so an explicit
 * value can be told from an absent one.
 */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace trovexenc {

const char* const USAGE =
    "Usage: trovexenc [options] INPUT.png OUTPUT.jxl\n"
    "\n"
    "Options:\n"
    "  --distance=D        Butteraugli distance (default 1.0; ~1.0 is visually lossless)\n"
    "  --quality=Q         libjpeg-like quality 0-100, converted to a distance\n"
    "  --speed=S           ultrafast | fastest | fast | medium | slow | extraslow (default fast)\n"
    "  --lossless          Encode losslessly (distance is ignored)\n"
    "  --progressive       Progressive encoding (2-pass VarDCT, or Squeeze when lossless)\n"
    "  --decoding_speed=S  Lossless only: fastest | fast | slow (default slow)\n"
    "  --num_threads=N     Worker threads (default: all cores)\n"
    "  --version           Print the trovex version\n"
    "  -h, --help          Show this help";

const char* const VERSION_LINE = "trovex 0.5.1 (7634286), trovexenc 0.1.0";

namespace {

enum class OptionId {
  Distance,
  Quality,
  Speed,
  DecodingSpeed,
  NumThreads,
  Lossless,
  Progressive,
  Version,
  Help
};

struct OptionEntry {
  const char* name;
  OptionId id;
  bool takes_value;
};

// Names are compared whole, so abbreviations are unknown options. A new option needs an entry
// here, an OptionId and a case in the switch of parse_command_line.
constexpr OptionEntry OPTIONS[] = {
    {"--distance", OptionId::Distance, true},
    {"--quality", OptionId::Quality, true},
    {"--speed", OptionId::Speed, true},
    {"--decoding_speed", OptionId::DecodingSpeed, true},
    {"--num_threads", OptionId::NumThreads, true},
    {"--lossless", OptionId::Lossless, false},
    {"--progressive", OptionId::Progressive, false},
    {"--version", OptionId::Version, false},
    {"-h", OptionId::Help, false},
    {"--help", OptionId::Help, false},
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& text) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t extra;
    // Only four lead bytes narrow this range: E0 and F0 to refuse overlong forms, ED to refuse
    // surrogates, F4 to stay within U+10FFFF. For example, ED A0 80 would be U+D800 and fails
    // because A0 is above 9F.
    uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes, so this keeps the reads below in bounds. E2 82 at the
    // end of the text has n - i = 2 and extra = 2, and is refused as cut short.
    if (n - i <= extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Compares the whole rest of `text` from `from` with `word`, which must be lower case because only
// `text` is folded. "-INF" from 1 matches "inf"; "infx" does not, since one character is left
// over.
bool equals_ignoring_case(const std::string& text, size_t from, const char* word) {
  size_t k = 0;
  for (; word[k] != '\0'; ++k) {
    if (from + k >= text.size()) return false;
    char c = text[from + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return from + k == text.size();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number: optional sign, then "inf", "infinity" or
// "nan" in any letter case, or digits with an optional fraction and exponent.
std::optional<float> parse_f32(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (equals_ignoring_case(text, i, "inf") || equals_ignoring_case(text, i, "infinity")) {
    return text[0] == '-' ? -INFINITY : INFINITY;
  }
  // A sign before "nan" is accepted and dropped.
  if (equals_ignoring_case(text, i, "nan")) return NAN;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and an empty text do
  // not.
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // strtof alone would also take leading blanks, hexadecimal and trailing text. Here "0x10" stops
  // at the "x" and is refused.
  if (i != text.size()) return std::nullopt;
  // The text is now known to be plain decimal; strtof rounds it correctly and
  // gives infinity on overflow and zero or a subnormal on underflow.
  return std::strtof(text.c_str(), nullptr);
}

// An unsigned 64-bit decimal integer with an optional leading "+".
std::optional<uint64_t> parse_u64(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so the value never wraps. With value 1844674407370955161, digit 5
    // gives exactly UINT64_MAX and passes; for digit 6 the limit drops to 1844674407370955160 and
    // the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<trovex::SpeedTier> parse_speed(const std::string& text) {
  using trovex::SpeedTier;
  if (text == "ultrafast") return SpeedTier::UltraFast;
  if (text == "fastest") return SpeedTier::Fastest;
  if (text == "fast") return SpeedTier::Fast;
  if (text == "medium") return SpeedTier::Medium;
  if (text == "slow") return SpeedTier::Slow;
  if (text == "extraslow") return SpeedTier::ExtraSlow;
  return std::nullopt;
}

std::optional<trovex::DecodingSpeed> parse_decoding_speed(const std::string& text) {
  using trovex::DecodingSpeed;
  if (text == "fastest") return DecodingSpeed::Fastest;
  if (text == "fast") return DecodingSpeed::Fast;
  if (text == "slow") return DecodingSpeed::Slow;
  return std::nullopt;
}

// Starts from a fresh result, so nothing parsed before the error reaches the caller.
ParseResult error(std::string message) {
  ParseResult result;
  result.action = ParseResult::Action::Error;
  result.error = std::move(message);
  return result;
}

std::string invalid_value(const char* name, const std::string& value) {
  return std::string("invalid ") + name + " value '" + value + "'";
}

}  // namespace

ParseResult parse_command_line(std::span<const std::string> args) {
  ParseResult result;
  CommandLine& cl = result.command_line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Checked before anything else, so messages that quote an argument quote valid UTF-8. The
    // position reported counts from 1.
    if (!is_utf8(arg)) {
      return error("argument " + std::to_string(i + 1) + " is not valid UTF-8");
    }
    // A lone "-" or a text such as "-x" is a positional. A bare "--" counts as an option and ends
    // as an unknown one, not as an end-of-options mark.
    const bool is_option = (arg.size() > 1 && arg.compare(0, 2, "--") == 0) || arg == "-h";
    if (!is_option) {
      cl.positionals.push_back(arg);
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // Tells "--speed=" (an empty value, refused by its parser) from "--speed" (the value is the
    // next argument). Only the first "=" splits, so a value may contain more.
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);

    const OptionEntry* option = nullptr;
    for (const OptionEntry& candidate : OPTIONS) {
      if (name == candidate.name) option = &candidate;
    }
    if (option == nullptr) return error("unknown option '" + name + "'");

    std::string value;
    if (option->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "--distance --lossless" fails with
        // "--lossless" as an invalid distance.
        ++i;
        if (!is_utf8(args[i])) {
          return error("argument " + std::to_string(i + 1) + " is not valid UTF-8");
        }
        value = args[i];
      } else {
        return error(name + " requires a value");
      }
    }

    switch (option->id) {
      case OptionId::Distance: {
        const auto v = parse_f32(value);
        if (!v) return error(invalid_value("--distance", value));
        // Repeating an option is allowed, and the last value wins.
        cl.distance = *v;
        break;
      }
      case OptionId::Quality: {
        const auto v = parse_f32(value);
        // Infinities pass here, but NaN is refused, unlike for --distance.
        if (!v || std::isnan(*v)) return error(invalid_value("--quality", value));
        cl.quality = *v;
        break;
      }
      case OptionId::Speed: {
        const auto v = parse_speed(value);
        if (!v) return error("unknown --speed value '" + value + "'");
        cl.speed_tier = *v;
        break;
      }
      case OptionId::DecodingSpeed: {
        const auto v = parse_decoding_speed(value);
        if (!v) return error("unknown --decoding_speed value '" + value + "'");
        cl.decoding_speed = *v;
        break;
      }
      case OptionId::NumThreads: {
        const auto v = parse_u64(value);
        if (!v) return error(invalid_value("--num_threads", value));
        cl.num_threads = *v;
        break;
      }
      case OptionId::Lossless: cl.lossless = true; break;
      case OptionId::Progressive: cl.progressive = true; break;
      // Returns at once, so later arguments are not examined and no positionals are required.
      case OptionId::Version: result.action = ParseResult::Action::Version; return result;
      case OptionId::Help: result.action = ParseResult::Action::Help; return result;
    }
  }
  if (cl.positionals.size() != 2) return error("expected INPUT.png and OUTPUT.jxl");
  // Can only be decided after the loop, since the two may come in either order.
  if (cl.distance && cl.quality) return error("use either --distance or --quality, not both");
  result.action = ParseResult::Action::Encode;
  return result;
}

trovex::EncoderOptions options_from_command_line(const CommandLine& cl) {
  using trovex::SpeedTier;
  trovex::EncoderOptions options = trovex::encoder_options_default();
  options.lossless = cl.lossless;
  options.progressive = cl.progressive;
  options.speed_tier = cl.speed_tier;
  options.extra_effort = trovex::speed_profile_flag(cl.speed_tier, trovex::SpeedFlag::ExtraEffort);
  // Depends on the numeric order of the speed tiers, so renumbering them changes which speeds run
  // this trial.
  options.ink_layer_trial =
      static_cast<uint8_t>(cl.speed_tier) >= static_cast<uint8_t>(SpeedTier::Medium);
  options.vector_layer_trial =
      trovex::speed_profile_flag(cl.speed_tier, trovex::SpeedFlag::VectorLayerTrial);
  // Zero threads is accepted on the command line and means one.
  options.num_threads = cl.num_threads == 0 ? 1 : cl.num_threads;
  options.decoding_speed = cl.decoding_speed;
  if (cl.quality) {
    // The result replaces the whole struct, so the call gets the options already filled in above.
    options = trovex::distance_from_quality(options, *cl.quality);
  } else {
    options.distance = cl.distance.value_or(1.0f);
  }
  return options;
}

}  // namespace trovexenc
