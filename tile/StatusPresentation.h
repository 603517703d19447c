#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "model/Activity.h"
#include "model/Observation.h"

namespace glowmark {

// Straight (not premultiplied) sRGB components in 0...1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  // Moves every colour component towards black by `fraction` (0 keeps the colour, 1 gives black);
  // alpha is kept.
  Color blendedTowardsBlack(double fraction) const;

  friend bool operator==(const Color&, const Color&) = default;
};

// The light-appearance values of the desktop's named colours.
inline constexpr Color systemGreen{0x34 / 255.0, 0xC7 / 255.0, 0x59 / 255.0, 1};
inline constexpr Color systemOrange{0xFF / 255.0, 0x95 / 255.0, 0x00 / 255.0, 1};
inline constexpr Color systemGrey{0x8E / 255.0, 0x8E / 255.0, 0x93 / 255.0, 1};

// The one source of the status words shown on the tile, in its label, the menu and the evidence report.
std::string_view statusWord(Activity activity);

// The sources joined with " + " in their stored order; "Desktop apps" when there are none.
std::string scopeText(const Observation& observation);

// scopeText + ": " + statusWord, e.g. "Codex: Offline".
std::string statusLine(const Observation& observation);

Color statusColor(Activity activity);

// UTF-8 text drawn large on the tile; empty for working.
std::string_view statusGlyph(Activity activity);

// The tile pulses only while the assistant waits for the user, and never when the user asked for reduced
// motion. The setting is read only for waiting, because reading it is a settings look-up.
bool tilePulses(Activity activity, const std::function<bool()>& reduceMotion);

}  // namespace glowmark
