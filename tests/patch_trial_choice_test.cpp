// The rules that pick which patch candidate of a lossy frame is coded, from
// the candidates' size estimates.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "patches/trial_choice.h"

namespace trovex {
namespace {

// Candidate indices of the menus below.
constexpr size_t BOTH = 0, GLYPHS = 1, TILES = 2, MEAN = 3, MODULATED = 4, REGIONS = 5;

// Feeds made-up bit estimates to the patch candidate choice and checks both the winner and the
// requests made on the way. A case holds a menu, a distance, the estimates and a reference size.
// The estimator is replaced by a lambda that logs the key it is asked for and looks it up in the
// case, so no frame is coded. After the choice returns, the log is compared with the expected
// sequence.
TEST(PatchTrialChoice, EstimateRulesPickTheCandidate) {
  struct Case {
    const char* name;
    PatchTrialMenu menu;
    float d;
    std::map<int, double> estimates;  // -1: the plain frame
    uint64_t reference_bits;
    std::optional<size_t> chosen;
    std::vector<int> asked;  // in order
  };
  const PatchTrialMenu glyphs{std::nullopt, GLYPHS, std::nullopt, {}, std::nullopt};
  const PatchTrialMenu tiles{std::nullopt, std::nullopt, TILES, {}, std::nullopt};
  const PatchTrialMenu both{BOTH, GLYPHS, TILES, {}, std::nullopt};
  const PatchTrialMenu lattice{std::nullopt, std::nullopt, std::nullopt, {MEAN, MODULATED}, std::nullopt};
  const PatchTrialMenu regions{std::nullopt, GLYPHS, std::nullopt, {}, REGIONS};
  // Neighbouring cases sit on both sides of a limit. At 1100 against 1000 glyphs lose but tiles
  // stay, so equality counts differently for the two.
  const std::vector<Case> cases = {
      {"glyphs below distance 6 are coded unestimated", glyphs, 5.9f, {}, 0, GLYPHS, {}},
      {"cheap glyph references need one estimate", glyphs, 6.0f, {{GLYPHS, 1000}}, 350, GLYPHS, {GLYPHS}},
      {"glyphs at 1.1 x plain give way", glyphs, 6.0f, {{GLYPHS, 1100}, {-1, 1000}}, 500, std::nullopt,
       {GLYPHS, -1}},
      {"glyphs below 1.1 x plain stay though larger", glyphs, 6.0f, {{GLYPHS, 1099}, {-1, 1000}}, 500, GLYPHS,
       {GLYPHS, -1}},
      {"tiles at 1.1 x plain stay", tiles, 1.0f, {{TILES, 1100}, {-1, 1000}}, 0, TILES, {TILES, -1}},
      {"tiles above 1.1 x plain give way", tiles, 1.0f, {{TILES, 1101}, {-1, 1000}}, 0, std::nullopt, {TILES, -1}},
      {"tiles above 1.1 x the glyphs give way to them", both, 1.0f, {{BOTH, 1200}, {GLYPHS, 1000}}, 0, GLYPHS,
       {BOTH, GLYPHS}},
      {"a lattice at exactly half does not win", lattice, 1.0f, {{-1, 1000}, {MEAN, 500}, {MODULATED, 600}}, 0,
       std::nullopt, {-1, MEAN, MODULATED}},
      {"each lattice must beat the one before", lattice, 1.0f, {{-1, 1000}, {MEAN, 499}, {MODULATED, 300}}, 0,
       MODULATED, {-1, MEAN, MODULATED}},
      {"regions below the winner win", regions, 1.0f, {{GLYPHS, 1000}, {REGIONS, 999}}, 0, REGIONS,
       {GLYPHS, REGIONS}},
      {"regions as large as the winner lose", regions, 1.0f, {{GLYPHS, 1000}, {REGIONS, 1000}}, 0, GLYPHS,
       {GLYPHS, REGIONS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    const auto estimate = [&](std::optional<size_t> i) {
      // The plain frame has no index, so -1 stands for it in the map and in the log.
      const int key = i.has_value() ? static_cast<int>(*i) : -1;
      asked.push_back(key);
      const auto it = c.estimates.find(key);
      EXPECT_NE(it, c.estimates.end()) << "estimate of " << key;
      // A request the case did not plan has already failed above; returning 0.0 avoids
      // dereferencing end().
      return it == c.estimates.end() ? 0.0 : it->second;
    };
    const std::optional<size_t> chosen =
        choose_patch_trial(c.menu, c.d, estimate, [&](size_t) { return c.reference_bits; });
    EXPECT_EQ(chosen, c.chosen);
    // Order and number both count: an estimate that is requested needlessly fails here even when
    // the winner is right.
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace trovex
