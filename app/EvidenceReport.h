#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Date.h"
#include "model/Observation.h"
#include "platform/LoginItem.h"

namespace glowmark {

// The state the report describes, gathered by the delegate at the moment of writing.
struct EvidenceState {
  Observation observation;  // the one the tile shows
  std::string scope;
  std::vector<std::string> menuItems;
  std::int64_t windows = 0;
  std::int64_t pid = 0;
  bool accessibility = false;
  bool animation = false;
  bool completionSound = false;
  std::optional<Date> lastStatusChange;
  std::string updateFeed;
  bool automaticUpdates = false;
  std::string version;
  std::string build;
  LoginItemStatus loginStatus = LoginItemStatus::notRegistered;
  std::optional<std::string> loginError;
  bool watchTerminalChats = false;
};

// "Off", "Enabled", "Needs approval in Login Items", "Unavailable", or "Unknown" for any other value.
std::string loginStatusText(LoginItemStatus status);

// The members, keys in ascending order, indented by two spaces, one member per line. Bytes
// that are not UTF-8 are replaced rather than failing the whole report.
std::string evidenceJSON(const EvidenceState& state);

}  // namespace glowmark
