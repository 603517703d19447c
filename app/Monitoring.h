#pragma once

#include <functional>

#include "evaluation/TerminalChats.h"
#include "model/Observation.h"
#include "platform/UserDefaults.h"

namespace glowmark {

// What the application needs of the monitor controller. Main thread only.
// The user-default key of "Watch Terminal Chats", read by the tray, the probe and the follower alike.
inline constexpr const char* watchTerminalChatsKey = "watchTerminalChats";
// Terminal chats are watched unless the user switched them off: with the key absent (a fresh install, no
// settings file at all) they count.
inline constexpr bool watchTerminalChatsWhenAbsent = true;

inline bool watchesTerminalChats(const UserDefaults& defaults) {
  return defaults.boolean(watchTerminalChatsKey).value_or(watchTerminalChatsWhenAbsent);
}

class Monitoring {
 public:
  virtual ~Monitoring() = default;
  // Receives every published observation on the main thread.
  virtual void setOnChange(std::function<void(const Observation&)> onChange) = 0;
  virtual void start() = 0;
  virtual void requestLocal() = 0;
  virtual void requestControls() = 0;
  virtual void rebuildObservers() = 0;
  // Whether chats run outside the desktop app count; a change re-evaluates them.
  virtual void setTerminalChats(TerminalChatsMode mode) = 0;
};

}  // namespace glowmark
