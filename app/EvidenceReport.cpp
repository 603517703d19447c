#include "app/EvidenceReport.h"

#include <nlohmann/json.hpp>

#include "menu/DateText.h"
#include "model/Activity.h"

namespace glowmark {

std::string loginStatusText(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::notRegistered:
      return "Off";
    case LoginItemStatus::enabled:
      return "Enabled";
    case LoginItemStatus::requiresApproval:
      return "Needs approval in Login Items";
    case LoginItemStatus::notFound:
      return "Unavailable";
  }
  return "Unknown";
}

std::string evidenceJSON(const EvidenceState& state) {
  // nlohmann::json keeps object members in a std::map, so the keys come out sorted.
  nlohmann::json report = nlohmann::json::object();
  report["status"] = std::string(rawText(state.observation.activity));
  report["detail"] = state.observation.detail;
  report["menuItems"] = state.menuItems;
  report["surface"] = "Dock icon";
  report["windows"] = state.windows;
  report["pid"] = state.pid;
  report["accessibility"] = state.accessibility;
  report["animation"] = state.animation;
  report["scope"] = state.scope;
  report["partialCoverage"] = state.observation.incomplete;
  report["completionSound"] = state.completionSound;
  report["lastEvent"] = state.observation.lastEvent ? isoTimestamp(*state.observation.lastEvent) : "";
  report["lastStatusChange"] = state.lastStatusChange ? isoTimestamp(*state.lastStatusChange) : "";
  report["updateFeed"] = state.updateFeed;
  report["automaticUpdates"] = state.automaticUpdates;
  report["version"] = state.version;
  report["build"] = state.build;
  report["launchAtLogin"] = loginStatusText(state.loginStatus);
  report["loginError"] = state.loginError.value_or("");
  report["watchTerminalChats"] = state.watchTerminalChats;
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace glowmark
