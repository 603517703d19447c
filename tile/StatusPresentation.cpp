#include "tile/StatusPresentation.h"

#include <algorithm>

namespace glowmark {

Color Color::blendedTowardsBlack(double fraction) const {
  const double keep = 1.0 - std::clamp(fraction, 0.0, 1.0);
  return Color{red * keep, green * keep, blue * keep, alpha};
}

std::string_view statusWord(Activity activity) {
  switch (activity) {
    case Activity::idle:
      return "Ready";
    case Activity::working:
      return "Working";
    case Activity::waiting:
      return "Needs you";
    case Activity::unavailable:
      return "Offline";
  }
  return "Offline";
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
  switch (activity) {
    case Activity::idle:
      return systemGreen;
    case Activity::working:
    case Activity::waiting:
      return systemOrange;
    case Activity::unavailable:
      return systemGrey;
  }
  return systemGrey;
}

std::string_view statusGlyph(Activity activity) {
  switch (activity) {
    case Activity::idle:
      return "\u2713";
    case Activity::working:
      return "";
    case Activity::waiting:
      return "!";
    case Activity::unavailable:
      return "\u2212";
  }
  return "";
}

bool tilePulses(Activity activity, const std::function<bool()>& reduceMotion) {
  return activity == Activity::waiting && !(reduceMotion && reduceMotion());
}

}  // namespace glowmark
