/*
 * Feeds rollout lines, one JSON record each, into Lifecycle::ingest and checks what each changes:
 * activity, the running turn, blocking calls and open questions, escalated calls, approval
 * context, parse failures and the chat's facts. Most tests go through expectCases, which builds
 * two states from the same earlier lines, edits one by hand and ingests the line into the other.
 * Comparing whole Lifecycles then also catches fields a line should have left alone.
 */
#include "codex/Lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/RolloutLines.h"

namespace glowmark {

// Lets googletest print a Lifecycle when EXPECT_EQ fails; argument-dependent lookup finds it
// because it lives in Lifecycle's namespace. Dates show as raw tick counts, absent ones as "none",
// and facts are not printed.
void PrintTo(const Lifecycle& l, std::ostream* out) {
  const auto date = [](const std::optional<Date>& d) {
    return d ? std::to_string(d->time_since_epoch().count()) : std::string("none");
  };
  *out << "{activity " << rawText(l.activity) << ", started " << date(l.started) << ", desktop " << l.desktop
       << ", waitingCalls [";
  for (const auto& id : l.waitingCalls) *out << '"' << id << "\" ";
  *out << "], asyncQuestions [";
  for (const auto& [id, indices] : l.asyncQuestions) {
    *out << '"' << id << "\":";
    for (const auto index : indices) *out << index << ' ';
  }
  *out << "], lastEvent " << date(l.lastEvent) << ", completionEvent " << date(l.completionEvent)
       << ", turnRunning " << l.turnRunning << ", parseFailed " << l.parseFailed << ", escalatedCalls [";
  for (const auto& id : l.escalatedCalls) *out << '"' << id << "\" ";
  *out << "], unattended " << l.unattended << ", reviewThread " << l.reviewThread << ", turnApprovalPolicy "
       << l.turnApprovalPolicy.value_or("none") << ", turnAutoReviewed " << l.turnAutoReviewed << "}";
}

namespace {

using namespace testing::rollout;

// A fresh Lifecycle fed every line in order, so one line's effect rests on all the lines before
// it.
Lifecycle fed(const std::vector<std::string>& lines) {
  Lifecycle lifecycle;
  for (const auto& line : lines) lifecycle.ingest(line);
  return lifecycle;
}

// The turn start at second 0 that most cases begin with, leaving activity working.
const std::string kStarted = event("task_started", 0);

// One record applied to the state left by `before`, and what it changes in that state.
struct RecordCase {
  const char* name;
  std::vector<std::string> before;
  std::string line;
  std::function<void(Lifecycle&)> change;
};

void expectCases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides replay c.before on their own; c.change then edits the expected one, so it must
    // name every field the line alters.
    Lifecycle expected = fed(c.before);
    c.change(expected);
    Lifecycle actual = fed(c.before);
    actual.ingest(c.line);
    // These cases are about the activity's rules; the summary's facts have their own tests.
    expected.facts = actual.facts;
    EXPECT_EQ(actual, expected);
  }
}

// nothing: the line must leave the state exactly as before; failed: it may only set parseFailed.
const auto nothing = [](Lifecycle&) {};
const auto failed = [](Lifecycle& l) { l.parseFailed = true; };

TEST(Lifecycle, StartsFresh) {
  const Lifecycle fresh;
  EXPECT_EQ(fresh.activity, Activity::idle);
  EXPECT_FALSE(fresh.started || fresh.lastEvent || fresh.completionEvent);
  EXPECT_FALSE(fresh.desktop || fresh.turnRunning || fresh.parseFailed);
  EXPECT_TRUE(fresh.waitingCalls.empty() && fresh.asyncQuestions.empty());
}

TEST(Lifecycle, UnreadableRecordsOnlyFlagTheFailure) {
  // Balanced brackets, so only the depth of 1100 makes the record unreadable.
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  // Every row starts from a running turn, and whatever is wrong with the line, the one change
  // allowed is parseFailed: activity stays working, so a task_complete inside a broken record does
  // not end the turn. Strict JSON is required: no byte order mark, trailing comma, raw control
  // characters, lone surrogates, overlong or invalid UTF-8, numbers beyond 64 bits or a double, or
  // anything after the record.
  expectCases({
      {"empty object", {kStarted}, "{}", failed},
      {"empty line", {kStarted}, "", failed},
      {"white space only", {kStarted}, " \t", failed},
      {"not JSON", {kStarted}, "task_complete", failed},
      {"cut short", {kStarted}, event("task_complete").substr(0, 40), failed},
      {"trailing bytes", {kStarted}, event("task_complete") + " x", failed},
      {"two records on one line", {kStarted}, event("task_complete") + event("task_complete"), failed},
      {"array at the top", {kStarted}, "[" + event("task_complete") + "]", failed},
      {"string at the top", {kStarted}, R"("task_complete")", failed},
      {"number at the top", {kStarted}, "1", failed},
      {"no payload", {kStarted}, R"({"type":"event_msg"})", failed},
      {"payload is a string", {kStarted}, R"({"type":"event_msg","payload":"task_complete"})", failed},
      {"payload is an array", {kStarted}, R"({"type":"event_msg","payload":[]})", failed},
      {"type is not a string", {kStarted}, R"({"type":1,"payload":{"type":"task_complete"}})", failed},
      {"no type", {kStarted}, R"({"payload":{"type":"task_complete"}})", failed},
      {"trailing comma", {kStarted}, R"({"type":"event_msg","payload":{"type":"task_complete"},})", failed},
      {"single quotes", {kStarted}, R"({'type':'event_msg','payload':{'type':'task_complete'}})", failed},
      {"byte order mark", {kStarted}, "\xEF\xBB\xBF" + event("task_complete"), failed},
      {"invalid UTF-8 in a string",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","x":"\xC3\x28"}})",
       failed},
      {"overlong UTF-8",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","x":"\xC0\xAF"}})",
       failed},
      {"raw NUL in a string",
       {kStarted},
       std::string(R"({"type":"event_msg","payload":{"type":"task_complete","x":"a)") + '\0' + R"("}})",
       failed},
      {"NUL after the record", {kStarted}, event("task_complete") + std::string(1, '\0'), failed},
      {"raw tab in a string",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","x":"a	b"}})",
       failed},
      {"lone surrogate escape",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","x":"\ud800"}})",
       failed},
      {"integer beyond 64 bits",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","n":123456789012345678901234567890}})",
       failed},
      {"number beyond double",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","n":1e400}})",
       failed},
      {"leading zero",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","n":01}})",
       failed},
      {"nested deeper than the parser allows",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","x":)" + deep + "}}",
       failed},
  });
}

// The originator decides desktop on each session_meta, and a later header overwrites an earlier
// one. As the rows show, the match ignores case and may sit anywhere in the text, needs "codex
// desktop" with exactly one space, and lets U+212A lower-case to k whether raw or escaped;
// "codex_work_desktop", a number or a missing originator all clear it.
TEST(Lifecycle, SessionMetaSetsDesktopFromTheOriginator) {
  const std::string desktop = sessionMeta(R"("Codex Desktop")");
  const auto isDesktop = [](bool value) { return [value](Lifecycle& l) { l.desktop = value; }; };
  expectCases({
      {"desktop app", {}, desktop, isDesktop(true)},
      {"any case, any position", {}, sessionMeta(R"("my cOdEx DESKTOP build")"), isDesktop(true)},
      {"Kelvin sign lower-cases to k", {}, sessionMeta("\"Codex Des\u212Atop\""), isDesktop(true)},
      {"escaped Kelvin sign", {}, sessionMeta(R"("codex des\u212Atop")"), isDesktop(true)},
      {"command-line originator clears it", {desktop}, sessionMeta(R"("codex_cli_rs")"), isDesktop(false)},
      {"service desktop is not the app", {desktop}, sessionMeta(R"("codex_work_desktop")"), isDesktop(false)},
      {"two spaces", {desktop}, sessionMeta(R"("codex  desktop")"), isDesktop(false)},
      {"number", {desktop}, sessionMeta("42"), isDesktop(false)},
      {"empty payload", {desktop}, record("session_meta", "{}"), isDesktop(false)},
      {"event-like payload does nothing else",
       {desktop, kStarted},
       record("session_meta", R"({"type":"task_complete"})"),
       isDesktop(false)},
  });
}

// Event kinds are read only from event_msg records and compared case-sensitively; of duplicate
// members the last counts, so a task_complete overwritten by token_count changes nothing.
TEST(Lifecycle, EventsDriveTheTurn) {
  // A running turn with a blocking call c1 and a non-blocking call a1 holding two questions, so
  // each event shows which of the two it clears.
  const std::vector<std::string> pending = {kStarted, call("request_user_input", "c1"),
                                            asyncQuestions("a1", 2)};
  // task_started clears both kinds and sets started and lastEvent; task_complete clears only
  // blocking calls, so a1's open questions leave the chat waiting, and with nothing open it turns
  // idle; turn_aborted clears both without a completion date; task_failed ends the turn but keeps
  // the completion from second 2.
  expectCases({
      {"task started clears requests", pending, event("task_started", 7),
       [](Lifecycle& l) {
         l.activity = Activity::working;
         l.turnRunning = true;
         l.waitingCalls.clear();
         l.asyncQuestions.clear();
         l.lastEvent = l.started = at(7);
       }},
      {"task complete keeps non-blocking questions", pending, event("task_complete", 8),
       [](Lifecycle& l) {
         l.turnRunning = false;
         l.waitingCalls.clear();
         l.lastEvent = l.completionEvent = at(8);
         l.activity = Activity::waiting;
       }},
      {"task complete with nothing pending",
       {kStarted},
       event("task_complete", 8),
       [](Lifecycle& l) {
         l.turnRunning = false;
         l.lastEvent = l.completionEvent = at(8);
         l.activity = Activity::idle;
       }},
      {"task complete without a timestamp",
       {kStarted, event("task_complete", 3), kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete"}})",
       [](Lifecycle& l) {
         l.turnRunning = false;
         // A record without a timestamp still ends the turn, but it empties lastEvent and
         // completionEvent instead of keeping the ones from second 3.
         l.lastEvent = l.completionEvent = std::nullopt;
         l.activity = Activity::idle;
       }},
      {"turn aborted", pending, event("turn_aborted", 9),
       [](Lifecycle& l) {
         l.turnRunning = false;
         l.activity = Activity::idle;
         l.waitingCalls.clear();
         l.asyncQuestions.clear();
         l.lastEvent = at(9);
       }},
      {"task failed keeps the last completion",
       {kStarted, event("task_complete", 2), kStarted},
       event("task_failed", 9),
       [](Lifecycle& l) {
         l.turnRunning = false;
         l.activity = Activity::idle;
         l.lastEvent = at(9);
       }},
      {"task started with a timestamp number",
       {kStarted, event("task_complete", 2)},
       R"({"timestamp":1765924000,"type":"event_msg","payload":{"type":"task_started"}})",
       [](Lifecycle& l) {
         // A numeric timestamp still starts the turn but gives no date, so started and lastEvent
         // become empty rather than keeping older values.
         l.activity = Activity::working;
         l.turnRunning = true;
         l.lastEvent = l.started = std::nullopt;
       }},
      {"task started with a blank for T",
       {kStarted, event("task_complete", 2)},
       R"({"timestamp":"2026-12-16 22:44:46.123Z","type":"event_msg","payload":{"type":"task_started"}})",
       [](Lifecycle& l) {
         // Only the form with T is read; with a blank in its place the date is dropped in the same
         // way.
         l.activity = Activity::working;
         l.turnRunning = true;
         l.lastEvent = l.started = std::nullopt;
       }},
      {"other event kinds", pending, event("token_count"), nothing},
      {"event without a kind", pending, record("event_msg", R"({"turn_id":"x"})"), nothing},
      {"event kind not a string", pending, record("event_msg", R"({"type":["task_complete"]})"), nothing},
      {"other record kinds", pending, record("turn_context", R"({"type":"task_complete"})"), nothing},
      {"kinds are case-sensitive", pending, event("Task_Complete"), nothing},
      {"the last of duplicate members counts",
       {kStarted},
       R"({"type":"event_msg","payload":{"type":"task_complete","type":"token_count"}})",
       nothing},
  });
}

TEST(Lifecycle, CallsRegisterUserInputRequestsWhileATurnRuns) {
  // The expected effect of a blocking request: its id joins waitingCalls, lastEvent takes the
  // record's second and the chat waits.
  const auto waitingOn = [](std::string id, int second = 1) {
    return [id, second](Lifecycle& l) {
      l.waitingCalls.insert(id);
      l.lastEvent = at(second);
      l.activity = Activity::waiting;
    };
  };
  // A non-blocking request stores the indices of its questions, 0 up to the count minus one:
  // asyncQuestions("a1", 3, 4) gives {0, 1, 2} at second 4.
  const auto asking = [](std::string id, std::set<std::int64_t> indices) {
    return [id, indices](Lifecycle& l) {
      l.asyncQuestions[id] = indices;
      l.lastEvent = at(4);
      l.activity = Activity::waiting;
    };
  };
  std::string questions = "{}";
  // "{}" plus 65'536 more makes 65'537 questions, which the row expects to be too many.
  for (int i = 0; i < 65'536; ++i) questions += ",{}";
  const std::string tooManyQuestions =
      call("request_user_input_async", "a1", R"({"questions":[)" + questions + "]}");
  // A rejected request sets parseFailed, and activity stays working since no question was
  // registered.
  const auto failedWhileWorking = [](Lifecycle& l) {
    l.parseFailed = true;
    l.activity = Activity::working;
  };
  // Requests count only while a turn runs and only as function_call or custom_tool_call. The tool
  // name must be request_user_input or request_user_input_async exactly, or follow a namespace
  // ending in "__"; a missing call_id registers the empty id. Non-blocking arguments must be a
  // JSON string holding an object whose questions array is not empty.
  expectCases({
      {"blocking", {kStarted}, call("request_user_input", "c1", "{}", 3), waitingOn("c1", 3)},
      {"namespaced blocking", {kStarted}, call("codex_app__request_user_input", "c1"), waitingOn("c1")},
      {"custom tool call",
       {kStarted},
       call("request_user_input", "c1", "{}", 1, "custom_tool_call"),
       waitingOn("c1")},
      {"no call id registers the empty one",
       {kStarted},
       record("response_item", R"({"type":"function_call","name":"request_user_input"})"),
       waitingOn("")},
      {"no timestamp",
       {kStarted},
       R"({"type":"response_item","payload":{"type":"function_call","name":"request_user_input","call_id":"c1"}})",
       [](Lifecycle& l) {
         l.waitingCalls.insert("c1");
         // Without a timestamp the call still waits, but lastEvent is emptied instead of staying
         // at second 0.
         l.lastEvent = std::nullopt;
         l.activity = Activity::waiting;
       }},
      {"a second blocking call",
       {kStarted, call("request_user_input", "c1")},
       call("request_user_input", "c2", "{}", 2),
       waitingOn("c2", 2)},
      {"while no turn runs",
       {kStarted, event("task_complete", 2)},
       call("request_user_input", "c1"),
       nothing},
      {"other tools", {kStarted}, call("shell", "c1"), nothing},
      {"a name that only contains the tool", {kStarted}, call("request_user_input_v2", "c1"), nothing},
      {"a single underscore is no namespace", {kStarted}, call("x_request_user_input", "c1"), nothing},
      {"tool names are case-sensitive", {kStarted}, call("Request_User_Input", "c1"), nothing},
      {"not a call kind", {kStarted}, call("request_user_input", "c1", "{}", 1, "tool_search_call"), nothing},
      {"non-blocking", {kStarted}, asyncQuestions("a1", 3, 4), asking("a1", {0, 1, 2})},
      {"namespaced non-blocking",
       {kStarted},
       call("codex_app__request_user_input_async", "a1", R"({"questions":[{}]})", 4),
       asking("a1", {0})},
      {"non-blocking replaces the questions of its call",
       {kStarted, asyncQuestions("a1", 3)},
       asyncQuestions("a1", 1, 4),
       asking("a1", {0})},
      {"non-blocking while no turn runs",
       {kStarted, event("task_complete", 2)},
       asyncQuestions("a1", 2),
       nothing},
      {"no questions",
       {kStarted},
       call("request_user_input_async", "a1", R"({"questions":[]})"),
       failedWhileWorking},
      {"more questions than a request can hold", {kStarted}, tooManyQuestions, failedWhileWorking},
      {"questions not an array",
       {kStarted},
       call("request_user_input_async", "a1", R"({"questions":{}})"),
       failedWhileWorking},
      {"no questions member",
       {kStarted},
       call("request_user_input_async", "a1", R"({"title":"x"})"),
       failedWhileWorking},
      {"arguments an array",
       {kStarted},
       call("request_user_input_async", "a1", R"([{"questions":[1]}])"),
       failedWhileWorking},
      {"arguments not JSON",
       {kStarted},
       call("request_user_input_async", "a1", R"({"questions":[1)"),
       failedWhileWorking},
      {"arguments a bare number",
       {kStarted},
       call("request_user_input_async", "a1", "3"),
       failedWhileWorking},
      {"arguments not a string",
       {kStarted},
       record(
           "response_item",
           R"({"type":"function_call","name":"request_user_input_async","call_id":"a1","arguments":{"questions":[1]}})"),
       failedWhileWorking},
      {"no arguments",
       {kStarted},
       record("response_item",
              R"({"type":"function_call","name":"request_user_input_async","call_id":"a1"})"),
       failedWhileWorking},
  });
}

// An escalated call is one of exec_command, shell, shell_command or apply_patch, sent as
// function_call while a turn runs, whose arguments set sandbox_permissions to the string
// "require_escalated"; the marker in another member or inside an array does not count. Its id
// stays in escalatedCalls until the call's output, the end of the turn or a new turn.
TEST(Lifecycle, EscalatedCommandCallsAreKeptApartUntilTheirOutput) {
  const std::string escalated =
      R"({"cmd":"touch a.txt","sandbox_permissions":"require_escalated","justification":"outside"})";
  const auto escalates = [](std::string id) { return [id](Lifecycle& l) { l.escalatedCalls.insert(id); }; };
  const auto settles = [](Lifecycle& l) { l.escalatedCalls.clear(); };
  const auto ended = [](Lifecycle& l) {
    l.escalatedCalls.clear();
    l.turnRunning = false;
    l.activity = Activity::idle;
    l.lastEvent = at(2);
  };
  const std::string pending = call("exec_command", "call_1", escalated, 1);
  std::string escapedInLine = call("exec_command", "c", escalated);
  escapedInLine.replace(escapedInLine.find("require_escalated"), 1, "\\u0072");
  expectCases({
      {"exec_command asking to leave the sandbox", {kStarted}, pending, escalates("call_1")},
      {"shell", {kStarted}, call("shell", "c", escalated), escalates("c")},
      {"shell_command", {kStarted}, call("shell_command", "c", escalated), escalates("c")},
      {"apply_patch", {kStarted}, call("apply_patch", "c", escalated), escalates("c")},
      {"no turn running", {}, pending, nothing},
      {"other tool", {kStarted}, call("web_search", "c", escalated), nothing},
      {"custom tool call", {kStarted}, call("exec_command", "c", escalated, 1, "custom_tool_call"), nothing},
      {"sandboxed command", {kStarted}, call("exec_command", "c", R"({"cmd":"ls"})"), nothing},
      {"marker in another member",
       {kStarted},
       call("exec_command", "c", R"({"cmd":"echo require_escalated","sandbox_permissions":"use_default"})"),
       nothing},
      {"marker not a string",
       {kStarted},
       call("exec_command", "c", R"({"sandbox_permissions":["require_escalated"]})"),
       nothing},
      {"arguments not JSON", {kStarted}, call("exec_command", "c", "require_escalated"), nothing},
      {"marker written with an escape in the line", {kStarted}, escapedInLine, escalates("c")},
      {"its output", {kStarted, pending}, output("call_1", "Process exited with code 0"), settles},
      {"another call's output", {kStarted, pending}, output("call_2", "done"), nothing},
      {"task_complete",
       {kStarted, pending},
       event("task_complete", 2),
       [&](Lifecycle& l) {
         ended(l);
         l.completionEvent = at(2);
       }},
      {"turn_aborted", {kStarted, pending}, event("turn_aborted", 2), ended},
      {"a new turn",
       {kStarted, pending},
       event("task_started", 2),
       [](Lifecycle& l) {
         l.escalatedCalls.clear();
         l.lastEvent = l.started = at(2);
       }},
  });
  // The designed fields do not see it: the chat still reads as working.
  const Lifecycle waiting = fed({kStarted, pending});
  EXPECT_EQ(waiting.activity, Activity::working);
  EXPECT_EQ(waiting.lastEvent, at(0));
  EXPECT_TRUE(waiting.waitingCalls.empty());
}

// session_meta sets unattended when the originator is codex_exec or the source is exec, and
// reviewThread when the source is a guardian subagent or thread_source is guardian_review; another
// subagent sets neither, and a new header recomputes both. turn_context stores approval_policy
// only when it is a string and sets turnAutoReviewed for the reviewer auto_review; task_started
// forgets both.
TEST(Lifecycle, TheFirstRecordAndTheTurnContextSayWhoAnswersApprovals) {
  const auto meta = [](std::string_view members) {
    return record("session_meta", R"({"id":"thread-1",)" + std::string(members) + "}");
  };
  const auto context = [](std::string_view members) {
    return record("turn_context", R"({"turn_id":"turn-1","cwd":"/w",)" + std::string(members) + "}");
  };
  const std::string onRequest = context(R"("approval_policy":"on-request","approvals_reviewer":"user")");
  const auto unattended = [](Lifecycle& l) { l.unattended = true; };
  const auto review = [](Lifecycle& l) { l.reviewThread = true; };
  expectCases({
      {"codex exec by its originator", {}, meta(R"("originator":"codex_exec","source":"cli")"), unattended},
      {"codex exec by its source", {}, meta(R"("originator":"other","source":"exec")"), unattended},
      {"the TUI", {}, meta(R"("originator":"codex-tui","source":"vscode","thread_source":"user")"), nothing},
      {"the desktop app",
       {},
       meta(R"("originator":"Codex Desktop","source":"vscode")"),
       [](Lifecycle& l) { l.desktop = true; }},
      {"a guardian review's thread",
       {},
       meta(
           R"("originator":"codex-tui","source":{"subagent":{"other":"guardian"}},"thread_source":"guardian_review")"),
       review},
      {"a guardian by its source alone", {}, meta(R"("source":{"subagent":{"other":"guardian"}})"), review},
      {"a review by its thread source alone",
       {},
       meta(R"("source":"vscode","thread_source":"guardian_review")"),
       review},
      {"another subagent", {}, meta(R"("source":{"subagent":{"thread_spawn":{"depth":1}}})"), nothing},
      {"a later header of another front end",
       {meta(R"("originator":"codex_exec","source":{"subagent":{"other":"guardian"}})")},
       meta(R"("originator":"codex-tui","source":"cli")"),
       [](Lifecycle& l) { l.unattended = l.reviewThread = false; }},
      {"the turn's policy", {kStarted}, onRequest, [](Lifecycle& l) { l.turnApprovalPolicy = "on-request"; }},
      {"the turn's automatic reviewer",
       {kStarted},
       context(R"("approval_policy":"on-request","approvals_reviewer":"auto_review")"),
       [](Lifecycle& l) {
         l.turnApprovalPolicy = "on-request";
         l.turnAutoReviewed = true;
       }},
      {"a policy that is no string", {kStarted}, context(R"("approval_policy":{"granular":{}})"), nothing},
      {"a new turn forgets the last one's context",
       {kStarted, context(R"("approval_policy":"never","approvals_reviewer":"auto_review")")},
       event("task_started", 2),
       [](Lifecycle& l) {
         l.turnApprovalPolicy.reset();
         l.turnAutoReviewed = false;
         l.lastEvent = l.started = at(2);
       }},
  });
}

// awaitsApproval needs an escalated call still open in a running turn, a policy of on-request (the
// turn's, else the thread's passed in), the user as reviewer, and a chat that is neither
// unattended nor a guardian's own thread. The rows after the first two each remove one of these;
// untrusted is not on-request and does not wait.
TEST(Lifecycle, AnEscalatedCallAwaitsTheUserOnlyWhereTheUserIsAsked) {
  const std::string escalated =
      call("exec_command", "call_1", R"({"cmd":"touch a","sandbox_permissions":"require_escalated"})");
  const auto context = [](std::string_view policy, std::string_view reviewer) {
    return record("turn_context", R"({"approval_policy":")" + std::string(policy) +
                                      R"(","approvals_reviewer":")" + std::string(reviewer) + R"("})");
  };
  const auto meta = [](std::string_view originator, std::string_view source) {
    return record("session_meta", R"({"originator":")" + std::string(originator) + R"(","source":)" +
                                      std::string(source) + "}");
  };
  const std::string tui = meta("codex-tui", R"("vscode")");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string_view> threadPolicy;
    bool awaits;
  };
  const Case cases[] = {
      {"the turn's on-request policy",
       {tui, kStarted, context("on-request", "user"), escalated},
       std::nullopt,
       true},
      {"the thread's policy when the turn records none", {tui, kStarted, escalated}, "on-request", true},
      {"the turn's policy over the thread's",
       {tui, kStarted, context("never", "user"), escalated},
       "on-request",
       false},
      {"no policy known", {tui, kStarted, escalated}, std::nullopt, false},
      {"untrusted", {tui, kStarted, context("untrusted", "user"), escalated}, std::nullopt, false},
      {"the automatic reviewer",
       {tui, kStarted, context("on-request", "auto_review"), escalated},
       "on-request",
       false},
      {"codex exec",
       {meta("codex_exec", R"("exec")"), kStarted, context("on-request", "user"), escalated},
       "on-request",
       false},
      {"a review's own thread",
       {meta("codex-tui", R"({"subagent":{"other":"guardian"}})"), kStarted, context("on-request", "user"),
        escalated},
       "on-request",
       false},
      {"the call answered",
       {tui, kStarted, context("on-request", "user"), escalated, output("call_1", "ok")},
       std::nullopt,
       false},
      {"the turn over",
       {tui, kStarted, context("on-request", "user"), escalated, event("turn_aborted")},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(awaitsApproval(fed(c.lines), c.threadPolicy), c.awaits) << c.name;
  }
}

TEST(Lifecycle, OutputsSettleRequestsAtAnyTime) {
  const std::vector<std::string> both = {kStarted, call("request_user_input", "c1"), asyncQuestions("a1", 2)};
  // A declined non-blocking request drops all of a1's questions; the chat then waits only if a
  // blocking call is left, so with c1 open it stays waiting, and lastEvent does not move.
  const auto withdrawn = [](Lifecycle& l) {
    l.asyncQuestions.erase("a1");
    l.activity = l.waitingCalls.empty() ? Activity::working : Activity::waiting;
  };
  // An output settles what it answers even outside a turn: a blocking call's output, as
  // function_call_output or custom_tool_call_output, removes its id, and an output without call_id
  // settles the empty id. A non-blocking call's output withdraws its questions only when the
  // output string parses to an object whose last accepted member is false.
  expectCases({
      {"output of the blocking call",
       {kStarted, call("request_user_input", "c1")},
       output("c1", R"({"answers":{}})", 5),
       [](Lifecycle& l) {
         l.waitingCalls.clear();
         l.lastEvent = at(5);
         l.activity = Activity::working;
       }},
      {"custom tool output",
       {kStarted, call("request_user_input", "c1")},
       output("c1", "done", 5, "custom_tool_call_output"),
       [](Lifecycle& l) {
         l.waitingCalls.clear();
         l.lastEvent = at(5);
         l.activity = Activity::working;
       }},
      {"output without call id settles the empty one",
       {kStarted, record("response_item", R"({"type":"function_call","name":"request_user_input"})")},
       record("response_item", R"({"type":"function_call_output","output":"ok"})", 5),
       [](Lifecycle& l) {
         l.waitingCalls.clear();
         l.lastEvent = at(5);
         l.activity = Activity::working;
       }},
      {"output of an unknown call", both, output("zz", "ok", 5), nothing},
      {"declined withdraws every question", both, output("a1", R"({"accepted":false})", 5), withdrawn},
      {"declined, duplicate member", both, output("a1", R"({"accepted":true,"accepted":false})", 5),
       withdrawn},
      {"accepted keeps them", both, output("a1", R"({"accepted":true})", 5), nothing},
      {"missing accepted keeps them", both, output("a1", R"({"ok":false})", 5), nothing},
      {"accepted not a boolean keeps them", both, output("a1", R"({"accepted":"false"})", 5), nothing},
      {"unreadable output keeps them", both, output("a1", R"({"accepted":false)", 5), nothing},
      {"output not a string keeps them", both,
       record("response_item",
              R"({"type":"function_call_output","call_id":"a1","output":{"accepted":false}})"),
       nothing},
      {"declined after the turn ended",
       {kStarted, asyncQuestions("a1", 2), event("task_complete", 3)},
       output("a1", R"({"accepted":false})", 5),
       [](Lifecycle& l) {
         // With the turn already over, withdrawing the last questions makes the chat idle, and
         // lastEvent stays at second 3.
         l.asyncQuestions.clear();
         l.activity = Activity::idle;
       }},
  });
}

// Questions are answered by a user message whose text, after leading white space including Unicode
// spaces, starts with the reply block; only the first block counts. Each item id must be a JSON
// string of an array of exactly request_user_input_async, the call id and an integer index; a bad
// element, an unknown call or an index not asked leaves the message without effect.
TEST(Lifecycle, UserMessagesAnswerQuestions) {
  const std::vector<std::string> asked = {kStarted, asyncQuestions("a1", 3)};
  const auto answered = [](std::set<std::int64_t> left) {
    return [left](Lifecycle& l) {
      // The answered indices leave the call's set, and lastEvent moves to second 6, the message's
      // own.
      l.asyncQuestions["a1"] = left;
      l.lastEvent = at(6);
    };
  };
  const std::string reply = replyText("a1", {1});
  // Wraps one raw questionItemId in a reply block, so malformed ids can be tried.
  const auto replyWith = [](std::string_view item) {
    return userText("<send_user_message_question_reply>[{\"questionItemId\":" + jsonString(item) +
                        "}]</send_user_message_question_reply>",
                    6);
  };
  expectCases({
      {"one answer", asked, answers("a1", {1}, 6), answered({0, 2})},
      {"two answers in one block", asked, answers("a1", {0, 2}, 6), answered({1})},
      {"leading blank lines", asked, userText("\n\n  \t" + reply, 6), answered({0, 2})},
      {"leading Unicode spaces", asked, userText("\u00A0\u2028\u3000" + reply, 6), answered({0, 2})},
      {"text before the marker", asked, userText("Re: " + reply, 6), nothing},
      {"no closing marker", asked, userText(reply.substr(0, reply.size() - 3), 6), nothing},
      {"closing marker before the opening one", asked,
       userText("</send_user_message_question_reply>" + reply, 6), nothing},
      {"a later block in the same text is ignored", asked,
       userText(replyText("a1", {}) + "\n" + replyText("a1", {1}), 6), nothing},
      {"unknown call", asked, answers("zz", {1}, 6), nothing},
      {"index not asked", asked, answers("a1", {3}, 6), nothing},
      {"index as text", asked, replyWith(R"(["request_user_input_async","a1","1"])"), nothing},
      {"index with a fraction", asked, replyWith(R"(["request_user_input_async","a1",1.5])"), nothing},
      {"other tool", asked, replyWith(R"(["request_user_input","a1",1])"), nothing},
      {"four parts", asked, replyWith(R"(["request_user_input_async","a1",1,0])"), nothing},
      {"item id not JSON", asked, replyWith(R"(["request_user_input_async","a1",1)"), nothing},
      {"block not an array", asked,
       userText("<send_user_message_question_reply>{}</send_user_message_question_reply>", 6), nothing},
      {"block with a non-object element", asked,
       userText("<send_user_message_question_reply>[{\"questionItemId\":" +
                    jsonString(R"(["request_user_input_async","a1",1])") +
                    "},1]</send_user_message_question_reply>",
                6),
       nothing},
      {"assistant role", asked,
       record("response_item",
              R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
                  jsonString(reply) + "}]}"),
       nothing},
      {"content with a non-object element", asked,
       record("response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
                                   jsonString(reply) + "},\"x\"]}"),
       nothing},
      {"second content item answers", asked,
       record(
           "response_item",
           R"({"type":"message","role":"user","content":[{"type":"input_image"},{"type":"input_text","text":)" +
               jsonString(reply) + "}]}",
           6),
       answered({0, 2})},
      {"last question answered while running",
       {kStarted, asyncQuestions("a1", 1)},
       answers("a1", {0}, 6),
       [](Lifecycle& l) {
         // Answering the last question removes the call altogether; the chat returns to working
         // while the turn runs, and to idle after it has ended.
         l.asyncQuestions.clear();
         l.lastEvent = at(6);
         l.activity = Activity::working;
       }},
      {"last question answered after completion",
       {kStarted, asyncQuestions("a1", 1), event("task_complete", 3)},
       answers("a1", {0}, 6),
       [](Lifecycle& l) {
         l.asyncQuestions.clear();
         l.lastEvent = at(6);
         l.activity = Activity::idle;
       }},
  });
}

TEST(Lifecycle, FollowsAChatThroughItsTurns) {
  struct Step {
    std::string line;
    Activity activity;
  };
  // A desktop chat's whole course: c1's output at second 5 still leaves c2 open, so it waits until
  // second 6; accepted true keeps a1's three questions; answering 0 and 2 leaves 1 open, so
  // task_complete still waits, and only the answer at second 12 makes it idle.
  const std::vector<Step> steps = {
      {sessionMeta(R"("Codex Desktop")"), Activity::idle},
      {event("task_started", 1), Activity::working},
      {record("response_item", R"({"type":"message","role":"assistant","content":[]})", 2),
       Activity::working},
      {call("request_user_input", "c1", "{}", 3), Activity::waiting},
      {call("request_user_input", "c2", "{}", 4), Activity::waiting},
      {output("c1", "{}", 5), Activity::waiting},
      {output("c2", "{}", 6), Activity::working},
      {asyncQuestions("a1", 3, 7), Activity::waiting},
      {output("a1", R"({"accepted":true})", 8), Activity::waiting},
      {answers("a1", {0, 2}, 9), Activity::waiting},
      {event("task_complete", 10), Activity::waiting},
      {record("response_item", R"({"type":"reasoning","summary":[]})", 11), Activity::waiting},
      {answers("a1", {1}, 12), Activity::idle},
      {event("task_started", 13), Activity::working},
      {"not json", Activity::working},
      {event("turn_aborted", 14), Activity::idle},
  };
  Lifecycle lifecycle;
  for (const auto& step : steps) {
    lifecycle.ingest(step.line);
    EXPECT_EQ(lifecycle.activity, step.activity) << step.line;
  }
  EXPECT_TRUE(lifecycle.desktop);
  // started is the second turn's, at 13, while completionEvent keeps second 10 because
  // turn_aborted at 14 sets none.
  EXPECT_EQ(lifecycle.started, at(13));
  EXPECT_EQ(lifecycle.lastEvent, at(14));
  EXPECT_EQ(lifecycle.completionEvent, at(10));
  EXPECT_TRUE(lifecycle.parseFailed) << "a failure stays for the life of the transcript";
}

TEST(Lifecycle, ReadsHugeRecordsUpToTheLimit) {
  // About 100 MB of tool output, as a real record would carry it.
  std::string line = output("c1", "", 5);
  line.insert(line.size() - 3, std::string(100'000'000, 'a'));
  Lifecycle lifecycle = fed({kStarted, call("request_user_input", "c1")});
  lifecycle.ingest(line);
  EXPECT_FALSE(lifecycle.parseFailed);
  // Even at that size the output is read and settles c1, so the chat is back to working.
  EXPECT_EQ(lifecycle.activity, Activity::working);

  // A record larger than the reader takes is unreadable, even though it is valid JSON.
  line = event("task_complete");
  // Pads the line with spaces to (128 << 20) + 1 = 134'217'729 bytes, one past 128 MiB; spaces
  // keep it valid JSON, yet the record is refused and the turn keeps running.
  line.insert(line.size() - 1, std::string((std::size_t{128} << 20) + 1 - line.size(), ' '));
  lifecycle.ingest(line);
  EXPECT_TRUE(lifecycle.parseFailed);
  EXPECT_TRUE(lifecycle.turnRunning);
}

TEST(Lifecycle, PaddedLinesReadTheSameAsCopiedOnes) {
  // The padding holds bytes that would complete a cut record, so reading them as part of the line shows.
  const std::string padding = std::string(kLinePadding - 3, ' ') + "\"}}";
  const std::string complete = event("task_complete", 4);
  const std::vector<std::string> lines = {kStarted,
                                          call("request_user_input", "c1"),
                                          output("c1", "ok", 2),
                                          complete.substr(0, complete.size() - 3),
                                          complete,
                                          "{}",
                                          ""};
  Lifecycle copied, padded;
  for (const auto& line : lines) {
    // The line is followed in memory by the padding, but the view given to ingest stops at the
    // line's own length, and LinePadding::readable marks the bytes after it as there to read.
    const std::string buffer = line + padding;
    copied.ingest(line);
    padded.ingest(std::string_view(buffer).substr(0, line.size()), LinePadding::readable);
    // The cut task_complete must stay unreadable, and "" and "{}" must fail in the same way, both
    // sides compared after every line.
    EXPECT_EQ(padded, copied) << line;
  }
}

}  // namespace
}  // namespace glowmark

namespace glowmark {
namespace {

using namespace testing::rollout;

// Facts gather alongside the activity: thread id, cwd, originator and source from session_meta,
// the first user message that is not Codex's own context, and one reason per open request.
TEST(LifecycleFacts, NameTheChatAndWhyItWaitsWithoutTouchingItsActivity) {
  Lifecycle lifecycle;
  lifecycle.ingest(sessionMeta(R"("codex-tui","source":"vscode")"));
  lifecycle.ingest(event("task_started", 2));
  // Context Codex adds as user messages is no title; the user's own first message is, plain and bounded.
  lifecycle.ingest(userText("<environment_context>cwd</environment_context>"));
  // The expected title keeps the markup as written, loses the control byte and is cut to at most
  // 200 bytes; the later message does not replace it.
  lifecycle.ingest(userText("Fix <b>it</b>\x01 " + std::string(10'000, 'x')));
  lifecycle.ingest(userText("A later message"));
  // An escalated command gets the reason "Run `touch a.txt`?", dated by its record at second 3; a
  // question request takes its first question's text.
  lifecycle.ingest(call("exec_command", "call_run",
                        R"({"cmd": "touch a.txt", "sandbox_permissions": "require_escalated"})", 3));
  lifecycle.ingest(
      call("request_user_input_async", "call_ask",
           R"({"questions":[{"id":"a","header":"H","question":"Which file?"},{"question":"B?"}]})", 4));
  const ChatFacts& facts = lifecycle.facts;
  EXPECT_EQ(facts.threadId, "thread-1");
  EXPECT_EQ(facts.cwd, "/home/user/project");
  EXPECT_EQ(facts.originator, "codex-tui");
  EXPECT_EQ(facts.source, "vscode");
  EXPECT_TRUE(facts.firstUserMessage.starts_with("Fix <b>it</b> xxx"));
  EXPECT_LE(facts.firstUserMessage.size(), 200u);
  ASSERT_EQ(facts.reasons.size(), 2u);
  EXPECT_EQ(facts.reasons.at("call_run").text, "Run `touch a.txt`?");
  EXPECT_EQ(facts.reasons.at("call_run").since, at(3));
  EXPECT_EQ(facts.reasons.at("call_ask").text, "Which file?");

  // A settled request lets its reason go; the end of the turn, every one but an open question's.
  lifecycle.ingest(output("call_run", "done", 5));
  EXPECT_FALSE(lifecycle.facts.reasons.contains("call_run"));
  lifecycle.ingest(event("task_complete", 6));
  EXPECT_EQ(lifecycle.activity, Activity::waiting);
  EXPECT_TRUE(lifecycle.facts.reasons.contains("call_ask"));
  // turn_aborted withdraws the open questions too, so no reason is left.
  lifecycle.ingest(event("turn_aborted", 7));
  EXPECT_TRUE(lifecycle.facts.reasons.empty());
}

}  // namespace
}  // namespace glowmark
