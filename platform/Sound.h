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

// The freedesktop event sound "complete" through libcanberra, played from a worker thread of its own.
std::unique_ptr<CompletionSound> makeSystemCompletionSound();

// What that worker does for each play, on the calling thread: connects to the sound server when not yet
// connected (which may take a while), starts the sound and returns. False when nothing could play.
class SystemSoundPlayer {
 public:
  SystemSoundPlayer();
  ~SystemSoundPlayer();
  SystemSoundPlayer(const SystemSoundPlayer&) = delete;
  SystemSoundPlayer& operator=(const SystemSoundPlayer&) = delete;

  [[nodiscard]] bool play();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace glowmark
