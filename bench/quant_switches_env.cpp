// Linked into trovexenc_quant_switches, a trovexenc for the figures of
// bench/quant_switch_figures.sh: the environment variable
// TROVEX_QUANT_SWITCHES, a comma-separated list of "flat_field" and
// "no_trellis", turns the adaptive quantiser field or the trellis of the
// lossy frames off before main runs.
#include <cstdlib>
#include <string>

#include "frame/vardct.h"

namespace {

const bool switches_applied = [] {
  const char* v = std::getenv("TROVEX_QUANT_SWITCHES");
  const std::string list = v != nullptr ? v : "";
  trovex::VardctQuantisationSwitches switches;
  switches.adaptive_field = list.find("flat_field") == std::string::npos;
  switches.trellis = list.find("no_trellis") == std::string::npos;
  trovex::set_vardct_quantisation_for_testing(switches);
  return true;
}();

}  // namespace
