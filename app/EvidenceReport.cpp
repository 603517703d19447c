/*
 * Builds the evidence report JSON from an EvidenceState. forEachMember is the single list of keys
 * and values, and it is walked three times. validText uses it to check every text member with
 * simdjson's UTF-8 validator. ReportWriter uses it to append the JSON by hand when all text is
 * valid. reportReplacingBytes uses it to let nlohmann::json replace bad bytes. nlohmann::json's
 * default object keeps its keys sorted, so listing them in ascending order makes both writers
 * agree on order.
 */
#include "app/EvidenceReport.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <type_traits>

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
  // Reached only for a value outside the four listed enumerators, such as one cast from an
  // integer.
  return "Unknown";
}

namespace {

// The members, handed to `put(key, value)` in ascending key order, the order the report lists them.
template <typename Put>
void forEachMember(const EvidenceState& state, Put&& put) {
  put("accessibility", state.accessibility);
  put("animation", state.animation);
  put("automaticUpdates", state.automaticUpdates);
  put("build", state.build);
  put("completionSound", state.completionSound);
  put("detail", state.observation.detail);
  // An absent date becomes an empty string rather than null, so this key always holds a string.
  put("lastEvent", state.observation.lastEvent ? isoTimestamp(*state.observation.lastEvent) : "");
  put("lastStatusChange", state.lastStatusChange ? isoTimestamp(*state.lastStatusChange) : "");
  put("launchAtLogin", loginStatusText(state.loginStatus));
  put("loginError", state.loginError.value_or(""));
  put("menuItems", state.menuItems);
  put("partialCoverage", state.observation.incomplete);
  put("pid", state.pid);
  put("scope", state.scope);
  put("status", rawText(state.observation.activity));
  put("surface", std::string_view("Dock icon"));
  put("updateFeed", state.updateFeed);
  put("version", state.version);
  put("watchTerminalChats", state.watchTerminalChats);
  put("windows", state.windows);
}

// The report as nlohmann::json writes it, with every byte that is not UTF-8 replaced.
std::string reportReplacingBytes(const EvidenceState& state) {
  nlohmann::json report = nlohmann::json::object();
  forEachMember(state, [&](std::string_view key, const auto& value) { report[std::string(key)] = value; });
  // Indent 2 with spaces and no forced ASCII; replace turns each invalid byte into U+FFFD instead
  // of throwing. The trailing line feed matches the one finish adds.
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
      // Each element goes on its own line, indented four spaces, and the closing bracket goes back
      // to two, matching the layout of dump(2).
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
    // first_ chooses the separator: the first member opens a new line right after "{", and every
    // later member is preceded by a comma.
    out_ += first_ ? "\n  " : ",\n  ";
    first_ = false;
    json::appendString(out_, key);
    out_ += ": ";
  }

  std::string out_;
  bool first_ = true;
};

bool validText(const EvidenceState& state) {
  bool valid = true;
  const auto check = [&](std::string_view text) {
    // Once one text fails, valid stays false and the && skips validating the rest.
    valid = valid && simdjson::validate_utf8(text.data(), text.size());
  };
  forEachMember(state, [&](std::string_view, const auto& value) {
    using Value = std::decay_t<decltype(value)>;
    // Only strings, string views and string vectors are checked; the bool and integer members
    // match neither branch.
    if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      for (const std::string& text : value) check(text);
    } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
      check(value);
    }
  });
  return valid;
}

}  // namespace

std::string evidenceJSON(const EvidenceState& state) {
  // Written directly, at a status change in the middle of a streaming turn; the general writer is kept
  // for the rare report with bytes to replace.
  if (!validText(state)) return reportReplacingBytes(state);
  ReportWriter report;
  forEachMember(state, [&](std::string_view key, const auto& value) { report.member(key, value); });
  return std::move(report).finish();
}

}  // namespace glowmark
