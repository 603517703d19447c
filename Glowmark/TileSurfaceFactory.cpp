/*
 * Always hands out a headless tile surface, whatever the environment.
 */
#include "Glowmark/TileSurface.h"

namespace glowmark {

std::shared_ptr<TileSurface> makeTileSurface() {
  return std::make_shared<HeadlessTileSurface>();
}

}  // namespace glowmark
