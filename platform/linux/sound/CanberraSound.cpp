#include <canberra.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "platform/SerialQueue.h"
#include "platform/Sound.h"

namespace glowmark {

namespace {

// ALSA's own error handler's shape: file, line, function, error number, printf-style message.
using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);

void discardAlsaError(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its configuration errors (no sound card, no sound server behind its default device) straight
// to stderr, eight lines per attempt, which end up in the session log. The program keeps no log: the
// library-wide handler is replaced by one that drops them. ALSA is loaded here, so the handler is in place
// before libcanberra's backend loads the same library; without ALSA there is nothing to silence.
void silenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr) return;
    using SetHandler = int (*)(AlsaErrorHandler);
    auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set != nullptr) set(&discardAlsaError);
    // The library stays loaded for the life of the process, so the handler stays in force.
  });
}

}  // namespace

struct SystemSoundPlayer::Context {
  ca_context* context = nullptr;

  ~Context() { close(); }

  void close() {
    if (context != nullptr) ca_context_destroy(context);
    context = nullptr;
  }

  bool open() {
    silenceAlsa();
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
