#pragma once

#include <string>

#include "app/Application.h"
#include "app/Arguments.h"
#include "model/Observation.h"

namespace glowmark {

// One line for a bar such as Waybar (its custom module's "return-type": "json"): "text" the tile's
// status word, "alt" and "class" the raw activity, "tooltip" the status line and the detail lines.
// No line feed at the end.
std::string followLine(const Observation& observation);

// "--follow": monitors exactly as the tile does, but shows no tray item, registers nothing at login,
// makes no updater and plays no sound; prints the first published observation and then one line per
// change to standard output. Ends with 0 on SIGINT, SIGTERM or when standard output is closed, also while
// the reader has stopped reading: standard output never blocks, and while it is full only the newest line
// waits.
int runFollow(const Arguments& arguments, Application& application);

}  // namespace glowmark
