#include "codex/Lifecycle.h"

#include <string.h>

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "codex/RolloutText.h"
#include "json/Json.h"
#include "json/RecordScan.h"
#include "model/ChatSummary.h"

namespace glowmark {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

constexpr std::string_view kReplyOpen = "<send_user_message_question_reply>";
constexpr std::string_view kReplyClose = "</send_user_message_question_reply>";

// How Codex names `codex exec` sessions, its automatic approval review and the policy under which a
// front end asks the user.
constexpr std::string_view kExecOriginator = "codex_exec";
constexpr std::string_view kExecSource = "exec";
constexpr std::string_view kGuardian = "guardian";
constexpr std::string_view kGuardianReview = "guardian_review";
constexpr std::string_view kAutoReview = "auto_review";
constexpr std::string_view kOnRequest = "on-request";

// A request asks a handful of questions. One line claiming millions would otherwise cost gigabytes of
// pending indices, so a request beyond this many counts as unreadable.
constexpr std::size_t kMaxQuestions = 65'536;

// The record's time, read on first use: most records never need it.
class RecordTime {
 public:
  explicit RecordTime(std::optional<std::string_view> text) : text_(text) {}

  std::optional<Date> get() {
    if (!read_) {
      date_ = parseTimestamp(text_);
      read_ = true;
    }
    return date_;
  }

 private:
  std::optional<std::string_view> text_;
  std::optional<Date> date_;
  bool read_ = false;
};

bool isCall(std::string_view kind) {
  return kind == "function_call" || kind == "custom_tool_call";
}

bool isCallOutput(std::string_view kind) {
  return kind == "function_call_output" || kind == "custom_tool_call_output";
}

// The tools whose calls run a command or change files, and so may ask to leave the sandbox.
bool isCommandTool(std::string_view name) {
  return name == "exec_command" || name == "shell" || name == "shell_command" || name == "apply_patch";
}

// Whether a call's arguments ask for the command to run outside the sandbox.
bool asksForEscalation(object payload) {
  const auto arguments = json::stringMember(payload, "arguments");
  if (!arguments || arguments->find("require_escalated") == std::string_view::npos) return false;
  bool escalated = false;
  json::withDocument(json::Level::nested, *arguments, [&](element root) {
    object fields;
    if (root.get(fields) != SUCCESS) return false;
    escalated = json::stringMember(fields, "sandbox_permissions") == "require_escalated";
    return true;
  });
  return escalated;
}

bool allObjects(array elements) {
  for (const element value : elements) {
    if (!value.is_object()) return false;
  }
  return true;
}

// The number of questions in a non-blocking request's arguments, or none when they cannot be read.
std::optional<std::size_t> questionCount(object payload) {
  const auto arguments = json::stringMember(payload, "arguments");
  if (!arguments) return std::nullopt;
  std::optional<std::size_t> count;
  json::withDocument(json::Level::nested, *arguments, [&](element root) {
    object fields;
    if (root.get(fields) != SUCCESS) return false;
    if (const auto questions = json::arrayMember(fields, "questions")) count = json::length(*questions);
    return true;
  });
  return count;
}

// Whether a call output says its request was declined ({"accepted": false}); anything else keeps it.
bool declined(object payload) {
  const auto output = json::stringMember(payload, "output");
  if (!output) return false;
  bool accepted = true;
  json::withDocument(json::Level::nested, *output, [&](element root) {
    object fields;
    if (root.get(fields) != SUCCESS) return false;
    if (const auto value = json::member(fields, "accepted")) {
      bool flag = true;
      if (value->get(flag) == SUCCESS) accepted = flag;
    }
    return true;
  });
  return !accepted;
}

// Kept of a text that only names something: a title needs 60 characters, a command a line.
constexpr std::size_t kKeptFactBytes = 200;

std::string keptText(std::string_view text) {
  return plainText(text, kKeptFactBytes);
}

// The first question of a request's arguments, or the command an escalated call asks to run.
std::string requestReason(object payload) {
  const auto arguments = json::stringMember(payload, "arguments");
  if (!arguments) return {};
  std::string reason;
  json::withDocument(json::Level::nested, *arguments, [&](element root) {
    object fields;
    if (root.get(fields) != SUCCESS) return false;
    if (const auto questions = json::arrayMember(fields, "questions")) {
      for (const element question : *questions) {
        object first;
        if (question.get(first) == SUCCESS) {
          if (const auto text = json::stringMember(first, "question")) reason = keptText(*text);
        }
        break;
      }
      return true;
    }
    if (const auto command = json::stringMember(fields, "cmd")) {
      reason = "Run `" + shortened(*command, 80) + "`?";
    } else if (const auto parts = json::arrayMember(fields, "command")) {
      // ["bash", "-lc", "the command"] says the command last.
      std::string_view last;
      for (const element part : *parts) {
        std::string_view text;
        if (part.get(text) == SUCCESS) last = text;
      }
      if (!last.empty()) reason = "Run `" + shortened(last, 80) + "`?";
    }
    return true;
  });
  return reason;
}

// The text the user typed, from a user message's input parts; none for the context Codex adds itself
// (environment, instructions), which it writes as user messages in tags or under a heading.
std::optional<std::string> userText(object payload) {
  const auto content = json::arrayMember(payload, "content");
  if (!content) return std::nullopt;
  for (const element part : *content) {
    object fields;
    if (part.get(fields) != SUCCESS || json::stringMember(fields, "type") != "input_text") continue;
    const auto text = json::stringMember(fields, "text");
    if (!text) continue;
    const std::string_view trimmed = withoutLeadingWhiteSpace(*text);
    if (trimmed.empty() || trimmed.starts_with('<') || trimmed.starts_with("# AGENTS.md")) continue;
    return keptText(trimmed);
  }
  return std::nullopt;
}

struct QuestionItem {
  std::string_view callId;
  std::int64_t index;
};

// A "questionItemId": JSON text of ["request_user_input_async", call id, index]. Calls `take` while the
// parsed text, which the call id points into, is still alive.
template <typename Take>
void withQuestionItem(object answer, Take&& take) {
  const auto itemId = json::stringMember(answer, "questionItemId");
  if (!itemId) return;
  json::withDocument(json::Level::item, *itemId, [&](element root) {
    array parts;
    if (root.get(parts) != SUCCESS || parts.size() != 3) return false;
    std::string_view tool, callId;
    std::int64_t index = 0;
    if (parts.at(0).get(tool) != SUCCESS || tool != "request_user_input_async") return false;
    if (parts.at(1).get(callId) != SUCCESS || parts.at(2).get(index) != SUCCESS) return false;
    take(QuestionItem{callId, index});
    return true;
  });
}

// The reply block of a user message text, when the text (past leading white space) opens with one.
std::optional<std::string_view> replyBlock(std::string_view text) {
  if (!withoutLeadingWhiteSpace(text).starts_with(kReplyOpen)) return std::nullopt;
  const std::size_t open = text.find(kReplyOpen) + kReplyOpen.size();
  const std::size_t close = text.find(kReplyClose, open);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open, close - open);
}

// The members of a record that the lifecycle reads first.
struct Fields {
  std::optional<std::string_view> timestamp, payloadType, name, callId, role, originator;
};

// The record's payload as a parsed object, for the few records whose deeper members matter: either
// already parsed, or parsed from the line on first use.
class Payload {
 public:
  Payload(std::string_view line, LinePadding padding, bool unicodeEscapes)
      : line_(line), padding_(padding), unicodeEscapes_(unicodeEscapes) {}
  explicit Payload(object parsed) : parsed_(parsed) {}

  // Whether a string of the payload may hold `text` (letters and underscores only) once its escapes are
  // undone: false only when the line has it nowhere and no \u escape could spell it. Spares parsing the
  // line. memmem rather than find: a line of tool arguments has the first letter every few bytes.
  bool mayHold(std::string_view text) const {
    return parsed_ || unicodeEscapes_ ||
           ::memmem(line_.data(), line_.size(), text.data(), text.size()) != nullptr;
  }

  template <typename Use>
  void with(Use&& use) {
    if (parsed_) {
      use(*parsed_);
      return;
    }
    json::withDocument(
        json::Level::record, line_,
        [&](element root) {
          object record;
          if (root.get(record) != SUCCESS) return false;
          if (const auto payload = json::objectMember(record, "payload")) use(*payload);
          return true;
        },
        padding_);
  }

 private:
  std::string_view line_;
  LinePadding padding_ = LinePadding::absent;
  bool unicodeEscapes_ = true;
  std::optional<object> parsed_;
};

class Interpreter {
 public:
  Interpreter(Lifecycle& lifecycle, const Fields& fields, Payload payload)
      : state_(lifecycle), fields_(fields), payload_(payload), time_(fields.timestamp) {}

  void run(std::string_view type) {
    if (type == "session_meta") {
      state_.desktop = fields_.originator && namesCodexDesktop(*fields_.originator);
      state_.unattended = fields_.originator == kExecOriginator;
      state_.reviewThread = false;
      payload_.with([&](object payload) { frontEnd(payload); });
      noteHeader();
    } else if (type == "turn_context") {
      payload_.with([&](object payload) { turnContext(payload); });
    } else if (type == "event_msg") {
      event(fields_.payloadType.value_or(""));
    } else if (type == "response_item") {
      responseItem(fields_.payloadType.value_or(""));
    }
  }

  void event(std::string_view kind) {
    if (kind == "task_started") {
      state_.activity = Activity::working;
      state_.turnRunning = true;
      state_.waitingCalls.clear();
      state_.asyncQuestions.clear();
      state_.escalatedCalls.clear();
      state_.turnApprovalPolicy.reset();
      state_.turnAutoReviewed = false;
      state_.lastEvent = time_.get();
      state_.started = state_.lastEvent;
    } else if (kind == "task_complete") {
      state_.turnRunning = false;
      state_.waitingCalls.clear();
      state_.escalatedCalls.clear();
      state_.lastEvent = time_.get();
      state_.completionEvent = state_.lastEvent;
      state_.activity = state_.asyncQuestions.empty() ? Activity::idle : Activity::waiting;
    } else if (kind == "turn_aborted" || kind == "task_failed") {
      state_.turnRunning = false;
      state_.activity = Activity::idle;
      state_.waitingCalls.clear();
      state_.asyncQuestions.clear();
      state_.escalatedCalls.clear();
      state_.lastEvent = time_.get();
    }
  }

  void responseItem(std::string_view kind) {
    const bool running = state_.turnRunning;
    if (running && isCall(kind)) registerRequest();
    if (running && kind == "function_call" && isCommandTool(fields_.name.value_or(""))) registerEscalation();
    if (isCallOutput(kind)) settleRequest();
    if (kind == "message" && fields_.role == "user")
      payload_.with([&](object payload) { takeAnswers(payload); });
    if (!state_.waitingCalls.empty() || !state_.asyncQuestions.empty()) {
      state_.activity = Activity::waiting;
    } else {
      state_.activity = running ? Activity::working : Activity::idle;
    }
    noteFacts(kind);
  }

  // The facts of the summary, read after the rules above have settled the record.
  void noteFacts(std::string_view kind) {
    if (isCall(kind)) noteReason();
    if (kind == "message" && fields_.role == "user" && state_.facts.firstUserMessage.empty()) {
      payload_.with([&](object payload) {
        if (auto text = userText(payload)) state_.facts.firstUserMessage = std::move(*text);
      });
    }
  }

  void noteHeader() {
    payload_.with([&](object payload) {
      ChatFacts& facts = state_.facts;
      facts.threadId = keptText(json::stringMember(payload, "id").value_or(""));
      facts.cwd = keptText(json::stringMember(payload, "cwd").value_or(""));
      facts.originator = keptText(json::stringMember(payload, "originator").value_or(""));
      // A sub-agent's source is an object: it is no front end of its own.
      facts.source = keptText(json::stringMember(payload, "source").value_or(""));
    });
  }

  void noteReason() {
    const std::string id = callId();
    if (state_.facts.reasons.contains(id) || !pending(id)) return;
    std::string text;
    payload_.with([&](object payload) { text = requestReason(payload); });
    state_.facts.reasons.emplace(id, ChatFacts::Reason{std::move(text), time_.get()});
  }

  bool pending(const std::string& id) const {
    return state_.waitingCalls.contains(id) || state_.asyncQuestions.contains(id) ||
           state_.escalatedCalls.contains(id);
  }

 public:
  // Lets go of the reasons of requests that no longer wait.
  void settleReasons() {
    if (state_.facts.reasons.empty()) return;
    std::erase_if(state_.facts.reasons, [&](const auto& entry) { return !pending(entry.first); });
  }

 private:
 private:
  // The session's source: "exec" for `codex exec`; an automatic review's thread is a guardian subagent,
  // {"subagent":{"other":"guardian"}}, with the thread source "guardian_review".
  void frontEnd(object payload) {
    const auto source = json::member(payload, "source");
    if (!source) return;
    std::string_view text;
    if (source->get(text) == SUCCESS && text == kExecSource) state_.unattended = true;
    object described;
    if (source->get(described) == SUCCESS) {
      if (const auto subagent = json::objectMember(described, "subagent"))
        state_.reviewThread = json::stringMember(*subagent, "other") == kGuardian;
    }
    if (json::stringMember(payload, "thread_source") == kGuardianReview) state_.reviewThread = true;
  }

  void turnContext(object payload) {
    if (const auto policy = json::stringMember(payload, "approval_policy")) {
      state_.turnApprovalPolicy = std::string(*policy);
    }
    state_.turnAutoReviewed = json::stringMember(payload, "approvals_reviewer") == kAutoReview;
  }

  std::string callId() const { return std::string(fields_.callId.value_or("")); }

  void registerRequest() {
    switch (requestKind(fields_.name.value_or(""))) {
      case RequestKind::none:
        return;
      case RequestKind::blocking:
        state_.waitingCalls.insert(callId());
        state_.lastEvent = time_.get();
        return;
      case RequestKind::nonBlocking: {
        std::optional<std::size_t> count;
        payload_.with([&](object payload) { count = questionCount(payload); });
        if (!count || *count == 0 || *count > kMaxQuestions) {
          state_.parseFailed = true;
          return;
        }
        std::set<std::int64_t> indices;
        for (std::size_t index = 0; index < *count; ++index) {
          indices.emplace_hint(indices.end(), static_cast<std::int64_t>(index));
        }
        state_.asyncQuestions[callId()] = std::move(indices);
        state_.lastEvent = time_.get();
        return;
      }
    }
  }

  void registerEscalation() {
    if (!payload_.mayHold("require_escalated")) return;
    bool escalated = false;
    payload_.with([&](object payload) { escalated = asksForEscalation(payload); });
    if (escalated) state_.escalatedCalls.insert(callId());
  }

  void settleRequest() {
    if (state_.waitingCalls.empty() && state_.asyncQuestions.empty() && state_.escalatedCalls.empty()) return;
    const std::string id = callId();
    state_.escalatedCalls.erase(id);
    if (state_.waitingCalls.erase(id) > 0) state_.lastEvent = time_.get();
    if (const auto entry = state_.asyncQuestions.find(id); entry != state_.asyncQuestions.end()) {
      bool withdrawn = false;
      payload_.with([&](object payload) { withdrawn = declined(payload); });
      if (withdrawn) state_.asyncQuestions.erase(entry);
    }
  }

  void takeAnswers(object payload) {
    const auto content = json::arrayMember(payload, "content");
    if (!content || !allObjects(*content)) return;
    for (const element part : *content) {
      const auto text = json::stringMember(part.get_object().value_unsafe(), "text");
      if (!text) continue;
      const auto block = replyBlock(*text);
      if (!block) continue;
      json::withDocument(json::Level::nested, *block, [&](element root) {
        array answers;
        if (root.get(answers) != SUCCESS || !allObjects(answers)) return false;
        for (const element answer : answers) {
          withQuestionItem(answer.get_object().value_unsafe(),
                           [&](QuestionItem item) { answerQuestion(item); });
        }
        return true;
      });
    }
  }

  void answerQuestion(QuestionItem item) {
    const auto entry = state_.asyncQuestions.find(std::string(item.callId));
    if (entry == state_.asyncQuestions.end()) return;
    if (entry->second.erase(item.index) > 0) state_.lastEvent = time_.get();
    if (entry->second.empty()) state_.asyncQuestions.erase(entry);
  }

  Lifecycle& state_;
  const Fields& fields_;
  Payload payload_;
  RecordTime time_;
};

}  // namespace

bool awaitsApproval(const Lifecycle& lifecycle, std::optional<std::string_view> threadPolicy) {
  if (!lifecycle.turnRunning || lifecycle.escalatedCalls.empty()) return false;
  if (lifecycle.unattended || lifecycle.reviewThread || lifecycle.turnAutoReviewed) return false;
  const std::optional<std::string_view> policy =
      lifecycle.turnApprovalPolicy ? std::optional<std::string_view>(*lifecycle.turnApprovalPolicy)
                                   : threadPolicy;
  return policy == kOnRequest;
}

void Lifecycle::ingest(std::string_view line, LinePadding padding) {
  const auto scan = scanRecord(line, padding);
  if (!scan || !scan->object) {
    parseFailed = true;
    return;
  }
  if (!scan->escaped) {
    if (!scan->type || !scan->payloadObject) {
      parseFailed = true;
      return;
    }
    const Fields fields{scan->timestamp, scan->payloadType, scan->name,
                        scan->callId,    scan->role,        scan->originator};
    Interpreter interpreter(*this, fields, Payload(line, padding, scan->unicodeEscapes));
    interpreter.run(*scan->type);
    interpreter.settleReasons();
    return;
  }
  // Members written with escapes: let the full parser read them.
  const bool read = json::withDocument(
      json::Level::record, line,
      [&](element root) {
        object record;
        if (root.get(record) != SUCCESS) return false;
        const auto type = json::stringMember(record, "type");
        const auto payload = json::objectMember(record, "payload");
        if (!type || !payload) return false;
        const Fields fields{
            json::stringMember(record, "timestamp"), json::stringMember(*payload, "type"),
            json::stringMember(*payload, "name"),    json::stringMember(*payload, "call_id"),
            json::stringMember(*payload, "role"),    json::stringMember(*payload, "originator")};
        Interpreter interpreter(*this, fields, Payload(*payload));
        interpreter.run(*type);
        interpreter.settleReasons();
        return true;
      },
      padding);
  if (!read) parseFailed = true;
}

}  // namespace glowmark
