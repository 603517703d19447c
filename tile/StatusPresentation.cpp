#include "tile/StatusPresentation.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace glowmark {

Color Color::blendedTowardsBlack(double fraction) const {
  const double keep = 1.0 - std::clamp(fraction, 0.0, 1.0);
  return Color{red * keep, green * keep, blue * keep, alpha};
}

namespace {

// Everything the tile, its label, the menu and the evidence report show for one state, one row per state
// in the order of `Activity`. A new state is one new row here.
struct StatePresentation {
  Activity activity;
  std::string_view word;
  Color color;
  std::string_view glyph;  // empty: the tile shows no glyph
  bool pulses;             // unless the user asked for reduced motion
};

constexpr std::array kPresentation{
    StatePresentation{Activity::idle, "Ready", systemGreen, "\u2713", false},
    StatePresentation{Activity::working, "Working", systemOrange, "", false},
    StatePresentation{Activity::waiting, "Needs you", systemOrange, "!", true},
    StatePresentation{Activity::unavailable, "Offline", systemGrey, "\u2212", false},
};

const StatePresentation& presentation(Activity activity) {
  const auto index = static_cast<std::size_t>(activity);
  // An activity outside the table (a value cast from bad data) shows as unavailable.
  return index < kPresentation.size() ? kPresentation[index] : kPresentation.back();
}

constexpr bool rowsInActivityOrder() {
  for (std::size_t index = 0; index < kPresentation.size(); ++index) {
    if (static_cast<std::size_t>(kPresentation[index].activity) != index) return false;
  }
  return true;
}
static_assert(rowsInActivityOrder() && kPresentation.size() == activityCount);

}  // namespace

std::string_view statusWord(Activity activity) {
  return presentation(activity).word;
}

std::string scopeText(const Observation& observation) {
  if (observation.sources.empty()) return "Desktop apps";
  std::string text = observation.sources.front();
  for (std::size_t index = 1; index < observation.sources.size(); ++index) {
    text += " + ";
    text += observation.sources[index];
  }
  return text;
}

std::string statusLine(const Observation& observation) {
  return scopeText(observation) + ": " + std::string(statusWord(observation.activity));
}

Color statusColor(Activity activity) {
  return presentation(activity).color;
}

std::string_view statusGlyph(Activity activity) {
  return presentation(activity).glyph;
}

bool tilePulses(Activity activity, const std::function<bool()>& reduceMotion) {
  return presentation(activity).pulses && !(reduceMotion && reduceMotion());
}

}  // namespace glowmark
