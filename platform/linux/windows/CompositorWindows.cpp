#include "platform/linux/windows/CompositorWindows.h"

#include <cstdlib>
#include <string>

#include "platform/linux/windows/FixedCommand.h"

namespace glowmark {

bool swayFocus(pid_t pid) {
  if (std::getenv("SWAYSOCK") == nullptr) return false;
  return runFixedCommand({"swaymsg", "[pid=" + std::to_string(pid) + "]", "focus"}).has_value();
}

bool hyprlandFocus(pid_t pid) {
  if (std::getenv("HYPRLAND_INSTANCE_SIGNATURE") == nullptr) return false;
  // hyprctl exits 0 even for a window it did not find, but then answers something other than "ok".
  const auto answer = runFixedCommand({"hyprctl", "dispatch", "focuswindow", "pid:" + std::to_string(pid)});
  return answer && answer->starts_with("ok");
}

}  // namespace glowmark
