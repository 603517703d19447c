#pragma once

#include <optional>
#include <string>

#include "model/Observation.h"

namespace glowmark {

// What the waiting notification should do next.
enum class NoticeChange { keep, show, withdraw };

// The "Notify When Waiting" rule: one notification while the assistant waits for the user, its text
// replaced when it changes and never sent twice, withdrawn when the waiting ends or the setting goes off.
// Decides only; the delegate shows and closes.
class WaitingNotice {
 public:
  struct Text {
    std::string summary;
    std::string body;
    bool operator==(const Text&) const = default;
  };

  // For a published observation (never the preview's), with the setting as it is now.
  NoticeChange observe(const Observation& observation, bool enabled);
  // The setting was switched: switched off while a notification is shown, it goes at once.
  NoticeChange settingChanged(bool enabled);
  // The notification's texts while one is shown.
  const std::optional<Text>& shown() const { return shown_; }

 private:
  NoticeChange withdraw();

  std::optional<Text> shown_;
};

}  // namespace glowmark
