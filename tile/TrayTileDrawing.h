#pragma once

#include <cairo.h>

#include "model/Activity.h"

namespace glowmark {

// Tiles this small (every size offered to a tray) get the tray rendering: at 22 pixels the badge word
// would be a smudge and the font glyph a few faint pixels, and a host that scales the largest image down
// must find the same drawing there.
inline constexpr int trayTileMaximumSize = 64;

// The mark drawn on the tray tile, one shape per state, so that states differ in shape as well as colour.
enum class TrayMark { checkMark, threeDots, exclamationMark, minus };

TrayMark trayMark(Activity activity);

// Draws the tray tile over `size` x `size` device pixels at cr's origin: the outline filling the tile,
// in the status colour darkened by 1 - `brightness`, and the state's mark in bold white drawn as paths,
// never from a font that may lack it. Clears the area first.
void drawTrayTile(cairo_t* cr, int size, Activity activity, double brightness);

}  // namespace glowmark
