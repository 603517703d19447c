#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/Activity.h"
#include "model/ChatSummary.h"
#include "model/Date.h"

namespace glowmark {

// An evaluated status with its explanation and evidence. Deliberately has no operator==:
// the controller compares observations by its own rule.
struct Observation {
  Activity activity = Activity::unavailable;
  std::string detail;
  bool incomplete = false;
  bool supplemental = false;
  std::vector<std::string> sources;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  // The chats behind a local status, in the order of `sortChats`; none from the visible controls.
  std::vector<ChatSummary> chats;
  // The button of an app's window that waits for the user, when its controls say so: "ChatGPT shows
  // Approve". Empty otherwise.
  std::string waitingControl;
};

}  // namespace glowmark
