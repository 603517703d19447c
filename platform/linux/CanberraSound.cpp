#include <canberra.h>

#include "platform/SerialQueue.h"
#include "platform/Sound.h"

namespace glowmark {

struct SystemSoundPlayer::Context {
  ca_context* context = nullptr;

  ~Context() { close(); }

  void close() {
    if (context != nullptr) ca_context_destroy(context);
    context = nullptr;
  }

  bool open() {
    if (ca_context_create(&context) != CA_SUCCESS) {
      context = nullptr;
      return false;
    }
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Glowmark", CA_PROP_APPLICATION_ID, "glowmark",
                            nullptr);
    if (ca_context_open(context) != CA_SUCCESS) {
      close();
      return false;
    }
    return true;
  }
};

SystemSoundPlayer::SystemSoundPlayer() : context_(std::make_unique<Context>()) {}

SystemSoundPlayer::~SystemSoundPlayer() = default;

bool SystemSoundPlayer::play() {
  // The context is made on first use and dropped after a failure, so a sound server that starts later is
  // found the next time.
  if (context_->context == nullptr && !context_->open()) return false;
  const int result = ca_context_play(context_->context, 0, CA_PROP_EVENT_ID, "complete",
                                     CA_PROP_EVENT_DESCRIPTION, "Assistant turn completed", nullptr);
  if (result == CA_SUCCESS) return true;
  if (result != CA_ERROR_NOTFOUND) context_->close();
  return false;
}

namespace {

class CanberraSound final : public CompletionSound {
 public:
  void play() override {
    // Connecting to a sound server can take its time; the main loop never waits for it.
    if (!queue_) queue_ = std::make_unique<SerialQueue>("local.glowmark.sound", QualityOfService::utility);
    // A sound that cannot play has no one to tell: the user hears that it did not.
    queue_->post([player = player_] { (void)player->play(); });
  }

 private:
  // Declared first, destroyed last: the queue's thread is joined before the player goes.
  std::shared_ptr<SystemSoundPlayer> player_ = std::make_shared<SystemSoundPlayer>();
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace

std::unique_ptr<CompletionSound> makeSystemCompletionSound() {
  return std::make_unique<CanberraSound>();
}

}  // namespace glowmark
