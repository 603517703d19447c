#pragma once

#include <memory>

namespace glowmark {

// Plays the short "turn completed" sound once, without waiting for it to end. A missing sound or sound
// server plays nothing and reports nothing.
class CompletionSound {
 public:
  virtual ~CompletionSound() = default;
  virtual void play() = 0;
};

// The freedesktop event sound "complete" through libcanberra.
std::unique_ptr<CompletionSound> makeSystemCompletionSound();

}  // namespace glowmark
