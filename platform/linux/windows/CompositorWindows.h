#pragma once

#include <sys/types.h>

namespace glowmark {

// Wayland compositors that take a process id through their own command: each runs only inside its
// compositor's session (its socket variable set), with a fixed argument vector.

// sway: focuses the con whose process is `pid` ("[pid=N] focus"). False when no con matched.
bool swayFocus(pid_t pid);
// Hyprland: "hyprctl dispatch focuswindow pid:N".
bool hyprlandFocus(pid_t pid);

}  // namespace glowmark
