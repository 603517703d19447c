#include "tray/TileSurface.h"
#include "tray/TrayTileSurface.h"

namespace glowmark {

std::shared_ptr<TileSurface> makeTileSurface() {
  // Without a session bus or a tray the item simply never shows; the program runs all the same.
  return std::make_shared<TrayTileSurface>(&publishStatusItem);
}

}  // namespace glowmark
