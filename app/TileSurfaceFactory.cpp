#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "model/Activity.h"
#include "tray/TileSurface.h"
#include "tray/TrayTileSurface.h"

namespace glowmark {

namespace {

// The icon theme folder the install rules fill, found from where the program runs (so a moved install
// finds its own), when it holds every state's icon. A build-tree run finds none and gives hosts images
// only: a name would draw the installed icons, not this build's.
std::optional<TrayTileSurface::InstalledIcons> installedStateIcons() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const std::filesystem::path theme =
      (program.parent_path() / GLOWMARK_ICONS_FROM_PROGRAM).lexically_normal();
  for (Activity activity : {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
    const std::filesystem::path icon =
        theme / "hicolor" / "scalable" / "apps" /
        (std::string(GLOWMARK_APP_ID) + "-" + std::string(rawText(activity)) + ".svg");
    if (!std::filesystem::is_regular_file(icon, error)) return std::nullopt;
  }
  return TrayTileSurface::InstalledIcons{theme.string(), GLOWMARK_APP_ID};
}

}  // namespace

std::shared_ptr<TileSurface> makeTileSurface() {
  // Without a session bus or a tray the item simply never shows; the program runs all the same.
  return std::make_shared<TrayTileSurface>(&publishStatusItem, installedStateIcons());
}

}  // namespace glowmark
