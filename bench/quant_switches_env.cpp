// Linked into trovexenc_quant_switches, a trovexenc for the figures of
// bench/quant_switch_figures.py: the environment variable
// TROVEX_QUANT_SWITCHES, a comma-separated list of "flat_field" and
// "no_trellis", turns the adaptive quantiser field or the trellis of the
// lossy frames off. The program's main builds its options through this
// function (bench/CMakeLists.txt renames its call), which adds the frame
// controls the variable asks for to trovexenc's own options.
#include <cstdlib>
#include <string>

#include "frame/vardct.h"
#include "trovexenc/command_line.h"

namespace trovexenc {

trovex::EncoderOptions switched_options_from_command_line(const CommandLine& command_line) {
  // Read once per run; the program encodes one file.
  static const trovex::VardctFrameControls controls = [] {
    const char* v = std::getenv("TROVEX_QUANT_SWITCHES");
    const std::string list = v != nullptr ? v : "";
    trovex::VardctFrameControls c;
    c.quantisation.adaptive_field = list.find("flat_field") == std::string::npos;
    c.quantisation.trellis = list.find("no_trellis") == std::string::npos;
    return c;
  }();
  trovex::EncoderOptions options = options_from_command_line(command_line);
  options.frame_controls = &controls;
  return options;
}

}  // namespace trovexenc
