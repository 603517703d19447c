#include "app/EvidenceReport.h"

#include <simdjson.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/JsonString.h"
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

namespace {

// The report as nlohmann::json writes it, with every byte that is not UTF-8 replaced.
std::string reportReplacingBytes(const EvidenceState& state) {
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

// One member per line, in the order given, which is the keys' ascending order.
class ReportWriter {
 public:
  ReportWriter() {
    out_.reserve(2048);
    out_.push_back('{');
  }

  void member(std::string_view key, std::string_view text) {
    start(key);
    json::appendString(out_, text);
  }
  void member(std::string_view key, bool value) {
    start(key);
    out_ += value ? "true" : "false";
  }
  void member(std::string_view key, std::int64_t value) {
    start(key);
    out_ += std::to_string(value);
  }
  void member(std::string_view key, const std::vector<std::string>& texts) {
    start(key);
    if (texts.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out_ += i == 0 ? "\n    " : ",\n    ";
      json::appendString(out_, texts[i]);
    }
    out_ += "\n  ]";
  }

  std::string finish() && {
    out_ += "\n}\n";
    return std::move(out_);
  }

 private:
  void start(std::string_view key) {
    out_ += first_ ? "\n  " : ",\n  ";
    first_ = false;
    json::appendString(out_, key);
    out_ += ": ";
  }

  std::string out_;
  bool first_ = true;
};

bool validText(const EvidenceState& state) {
  const auto valid = [](std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); };
  return valid(state.observation.detail) && valid(state.scope) && valid(state.updateFeed) &&
         valid(state.version) && valid(state.build) && valid(state.loginError.value_or("")) &&
         std::ranges::all_of(state.menuItems, valid);
}

}  // namespace

std::string evidenceJSON(const EvidenceState& state) {
  // Written directly, at a status change in the middle of a streaming turn; the general writer is kept
  // for the rare report with bytes to replace.
  if (!validText(state)) return reportReplacingBytes(state);
  ReportWriter report;
  report.member("accessibility", state.accessibility);
  report.member("animation", state.animation);
  report.member("automaticUpdates", state.automaticUpdates);
  report.member("build", state.build);
  report.member("completionSound", state.completionSound);
  report.member("detail", state.observation.detail);
  report.member("lastEvent", state.observation.lastEvent ? isoTimestamp(*state.observation.lastEvent) : "");
  report.member("lastStatusChange", state.lastStatusChange ? isoTimestamp(*state.lastStatusChange) : "");
  report.member("launchAtLogin", loginStatusText(state.loginStatus));
  report.member("loginError", state.loginError.value_or(""));
  report.member("menuItems", state.menuItems);
  report.member("partialCoverage", state.observation.incomplete);
  report.member("pid", state.pid);
  report.member("scope", state.scope);
  report.member("status", rawText(state.observation.activity));
  report.member("surface", std::string_view("Dock icon"));
  report.member("updateFeed", state.updateFeed);
  report.member("version", state.version);
  report.member("watchTerminalChats", state.watchTerminalChats);
  report.member("windows", state.windows);
  return std::move(report).finish();
}

}  // namespace glowmark
