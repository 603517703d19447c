#include <canberra.h>

#include "platform/Sound.h"

namespace glowmark {

namespace {

class CanberraSound final : public CompletionSound {
 public:
  ~CanberraSound() override {
    if (context_ != nullptr) ca_context_destroy(context_);
  }

  void play() override {
    // The context is made on first use and dropped after a failure, so a sound server that starts
    // later is found the next time; playback itself runs on libcanberra's own thread.
    if (context_ == nullptr && !open()) return;
    const int result = ca_context_play(context_, 0, CA_PROP_EVENT_ID, "complete", CA_PROP_EVENT_DESCRIPTION,
                                       "Assistant turn completed", nullptr);
    if (result != CA_SUCCESS && result != CA_ERROR_NOTFOUND) {
      ca_context_destroy(context_);
      context_ = nullptr;
    }
  }

 private:
  bool open() {
    if (ca_context_create(&context_) != CA_SUCCESS) {
      context_ = nullptr;
      return false;
    }
    ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Glowmark", CA_PROP_APPLICATION_ID,
                            "glowmark", nullptr);
    if (ca_context_open(context_) != CA_SUCCESS) {
      ca_context_destroy(context_);
      context_ = nullptr;
      return false;
    }
    return true;
  }

  ca_context* context_ = nullptr;
};

}  // namespace

std::unique_ptr<CompletionSound> makeSystemCompletionSound() {
  return std::make_unique<CanberraSound>();
}

}  // namespace glowmark
