#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/LinePadding.h"
#include "model/Activity.h"
#include "model/Date.h"

namespace glowmark {

// What a chat says about itself for its summary, beside the rules of its activity, which never read it.
// Every text is plain and cut when read, so that a line of megabytes keeps a few hundred bytes at most.
struct ChatFacts {
  // From the header (session_meta).
  std::string threadId, cwd, originator, source;
  // The first message the user wrote in the lines read, for a chat whose thread has no title yet.
  std::string firstUserMessage;
  struct Reason {
    std::string text;
    std::optional<Date> since;
    bool operator==(const Reason&) const = default;
  };
  // Why each pending request waits, by call id: the first question, or the command to approve. Only
  // for calls still pending among `waitingCalls`, `asyncQuestions` and `escalatedCalls`.
  std::map<std::string, Reason> reasons;

  bool operator==(const ChatFacts&) const = default;
};

// What one rollout transcript says about its chat, built record by record.
struct Lifecycle {
  Activity activity = Activity::idle;
  std::optional<Date> started;
  bool desktop = false;
  std::set<std::string> waitingCalls;
  std::map<std::string, std::set<std::int64_t>> asyncQuestions;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  bool turnRunning = false;
  bool parseFailed = false;
  // Command calls of the running turn that asked to run outside the sandbox
  // ("sandbox_permissions":"require_escalated") and have no output yet. Codex writes a pending approval
  // nowhere until it is decided, so under the on-request policy such a call is the only sign of one.
  // Kept apart from the fields above, which it never changes; `awaitsApproval` reads it.
  std::set<std::string> escalatedCalls;
  // Who answers those calls, from the chat's first record and its running turn's context. A front end
  // that cannot prompt (`codex exec` rejects every escalation itself) never waits for one; nor does a
  // turn whose approvals Codex's automatic reviewer decides. The reviewer's own thread is part of the
  // chat it reviews, never a chat of its own.
  bool unattended = false;
  bool reviewThread = false;
  std::optional<std::string> turnApprovalPolicy;  // absent until the turn's context records one
  bool turnAutoReviewed = false;
  ChatFacts facts;

  bool operator==(const Lifecycle&) const = default;

  // Interprets one record: the bytes of one line without its line feed. Any bytes at all are safe.
  // A caller that keeps kLinePadding readable bytes after each line says so and spares a copy.
  void ingest(std::string_view line, LinePadding padding = LinePadding::absent);
};

// Whether the running turn waits for the user to approve an escalated call that has no output yet: under
// the on-request policy (the turn's own, else `threadPolicy`), with a front end that can prompt and no
// automatic reviewer deciding instead.
bool awaitsApproval(const Lifecycle& lifecycle, std::optional<std::string_view> threadPolicy = std::nullopt);

// RFC 3339 internet date-time, first with fractional seconds, then without; anything else gives none.
std::optional<Date> parseTimestamp(std::optional<std::string_view> text);

}  // namespace glowmark
