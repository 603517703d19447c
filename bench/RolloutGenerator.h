/*
 * One seeded std::mt19937 picks every length, word and clock step, so the bytes depend only on the
 * seed, the target size and the order of the draws; moving or adding a draw changes every later
 * byte for the same seed. Each line goes through record, which takes the next forward clock stamp
 * and the next running ordinal. A second generate on the same object does not reset anything: it
 * continues the generator, the clock and the ordinal from where the first call left them.
 */
#pragma once

// Writes a realistic Codex rollout transcript of about the requested size, the same bytes for the same
// seed: a session_meta line of about 20 KB, then turns of event_msg records, user and assistant
// messages, reasoning, function_call records with about 2 KB of arguments and function_call_output
// records with 1 to 50 KB of output, now and then a blocking or non-blocking question and its answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "tests/support/RolloutLines.h"

namespace glowmark::bench {

class RolloutGenerator {
 public:
  explicit RolloutGenerator(std::uint32_t seed = 20261216) : random_(seed) {}

  // The size is checked only between whole turns, so a target of 0 yields just the session_meta
  // line, and any other target is passed by up to one turn.
  std::string generate(std::size_t targetBytes) {
    std::string out;
    out.reserve(targetBytes + (64 << 10));
    out += sessionMeta();
    for (int turn = 0; out.size() < targetBytes; ++turn) appendTurn(out, turn);
    return out;
  }

 private:
  // Reserves an eighth more for escapes plus two for the quotes; the escaped JSON string itself
  // comes from jsonString.
  static std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    out += testing::rollout::jsonString(text);
    return out;
  }

  // Both bounds are inclusive: between(0, 3) gives one of four values, so text indents about one
  // line in four.
  std::size_t between(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

  // The list mixes quotes, backslashes, markup and non-ASCII words so that quoted has real
  // escaping work to do.
  std::string_view word() {
    static constexpr std::string_view kWords[] = {"const",     "auto",       "return",     "std::string_view",
                                                  "lifecycle", "transcript", "\"quoted\"", "path",
                                                  "offset",    "error:",     "warning:",   "TODO",
                                                  "fn",        "let",        "struct",     "=>",
                                                  "{",         "}",          "(x, y)",     "0x7f3a",
                                                  "résumé",    "naïve",      "→",          "日本語",
                                                  "C:\\\\tmp", "\\n",        "<div>",      "SELECT",
                                                  "FROM",      "threads",    "WHERE",      "rollout_path",
                                                  "42",        "3.14159",    "true",       "null",
                                                  "--release", "cargo",      "build",      "ok",
                                                  "FAILED",    "#include"};
    return kWords[between(0, std::size(kWords) - 1)];
  }

  // Text shaped like source code or command output: lines of words, some indented with tabs.
  std::string text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    // The size is checked only after a whole line, so the text goes past `bytes` by up to one line
    // of 3 to 12 words.
    while (out.size() < bytes) {
      if (between(0, 3) == 0) out += '\t';
      for (std::size_t n = between(3, 12); n > 0; --n) {
        out += word();
        out += ' ';
      }
      out += '\n';
    }
    return out;
  }

  // Each stamp moves the clock forward 0 to 3 seconds, and the hour wraps with % 24, so the date
  // part never changes; the starting value 22*3600 + 44*60 prints as 22:44.
  std::string stamp() {
    seconds_ += between(0, 3);
    millis_ = between(0, 999);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "2026-12-16T%02d:%02d:%02d.%03dZ", int(seconds_ / 3600 % 24),
                  int(seconds_ / 60 % 60), int(seconds_ % 60), int(millis_));
    return buffer;
  }

  // One JSON object per line, ended by a newline; the ordinal rises by one on every record of the
  // transcript.
  std::string record(std::string_view type, std::string_view payload) {
    std::string out = R"({"timestamp":")" + stamp() + R"(","type":")";
    out += type;
    out += R"(","payload":)";
    out += payload;
    out += R"(,"ordinal":)" + std::to_string(ordinal_++) + "}\n";
    return out;
  }

  // `extra` is pasted in right after the closing quote of turn_id, so it must begin with a comma;
  // an empty one leaves just type and turn_id.
  std::string event(std::string_view kind, std::string_view extra = "") {
    return record("event_msg", R"({"type":")" + std::string(kind) + R"(","turn_id":"turn-)" +
                                   std::to_string(turn_) + "\"" + std::string(extra) + "}");
  }

  std::string message(std::string_view role, std::string_view text) {
    // Only the role "assistant" gets output_text; any other role gets input_text.
    const std::string_view kind = role == "assistant" ? "output_text" : "input_text";
    return record("response_item", R"({"type":"message","role":")" + std::string(role) +
                                       R"(","content":[{"type":")" + std::string(kind) + R"(","text":)" +
                                       quoted(text) + "}]}");
  }

  // `arguments` is JSON text that is stored as a quoted string, the way function_call records
  // carry their arguments.
  std::string call(std::string_view name, std::string_view callId, std::string_view arguments) {
    return record("response_item", R"({"type":"function_call","name":")" + std::string(name) +
                                       R"(","arguments":)" + quoted(arguments) + R"(,"call_id":")" +
                                       std::string(callId) + R"("})");
  }

  std::string output(std::string_view callId, std::string_view text) {
    return record("response_item", R"({"type":"function_call_output","call_id":")" + std::string(callId) +
                                       R"(","output":)" + quoted(text) + "}");
  }

  // The instructions give the record its size of about 20 KB.
  std::string sessionMeta() {
    const std::string payload = R"({"id":"019b2a5e-7c1d-7f00-9a1b-3c4d5e6f7a8b","timestamp":")" + stamp() +
                                R"(","cwd":"/home/user/project","originator":"Codex Desktop",)" +
                                R"("cli_version":"0.169.0","source":"vscode","instructions":)" +
                                quoted(text(20'000)) + R"(,"git":{"commit_hash":"8a4804a","branch":"main"}})";
    return record("session_meta", payload);
  }

  void appendTurn(std::string& out, int turn) {
    // Set first, because event reads turn_ for every turn_id in this turn.
    turn_ = turn;
    out += event("task_started", R"(,"model_context_window":272000)");
    out += record("turn_context",
                  R"({"cwd":"/home/user/project","approval_policy":"on-request","model":"gpt-5"})");
    out += message("user", text(between(100, 1'000)));
    out += event("user_message", R"(,"message":"continue")");
    for (std::size_t round = between(3, 10); round > 0; --round) {
      // Taken before the reasoning record uses up its ordinal: with ordinal_ at 5 the id is
      // call_5, and the reasoning, call and output records get 5, 6 and 7.
      const std::string callId = "call_" + std::to_string(ordinal_);
      out += record("response_item", R"({"type":"reasoning","summary":[],"encrypted_content":")" +
                                         std::string(between(1'000, 3'000), 'Q') + R"("})");
      const std::string script = text(between(1'700, 2'300));
      out += call("shell", callId,
                  R"({"command":["bash","-lc",)" + quoted(script) + R"(],"workdir":"/home/user/project"})");
      out += output(callId, text(between(1'000, 50'000)));
      out +=
          event("token_count", R"(,"info":{"total_token_usage":{"input_tokens":12345,"output_tokens":678}})");
    }
    // Turns 3, 10, 17 and so on get a blocking question, answered at once under the same call id.
    if (turn % 7 == 3) {
      const std::string callId = "call_question_" + std::to_string(turn);
      out += call("request_user_input", callId, R"({"questions":[{"question":"Proceed?"}]})");
      out += output(callId, R"({"answers":{"q":"yes"}})");
    }
    // Turns 5, 16, 27 and so on get a non-blocking question, answered later in a user message.
    if (turn % 11 == 5) {
      const std::string callId = "call_async_" + std::to_string(turn);
      out += call(
          "request_user_input_async", callId,
          R"({"questions":[{"title":"Which database?","options":["state_5","history"]},{"title":"Why?"}]})");
      out += output(callId, R"({"accepted":true})");
      // The JSON array is written as text and then quoted again, so the reply holds it as a
      // string.
      const std::string item = R"(["request_user_input_async",")" + callId + R"(",0])";
      out += message("user", "<send_user_message_question_reply>\n[{\"questionItemId\":" + quoted(item) +
                                 ",\"question\":\"Which database?\",\"answer\":\"state_5\"}]\n"
                                 "</send_user_message_question_reply>");
    }
    out += message("assistant", text(between(500, 3'000)));
    out += record("token_usage_record", R"({"input_tokens":12345,"output_tokens":678})");
    out += event("task_complete", R"(,"last_agent_message":"Done.")");
  }

  // Shared by every draw; it is seeded once in the constructor and never reseeded.
  std::mt19937 random_;
  // Seconds since midnight of the fixed date; it only grows.
  std::uint64_t seconds_ = 22 * 3600 + 44 * 60;
  std::uint64_t millis_ = 0;
  std::uint64_t ordinal_ = 0;
  int turn_ = 0;
};

}  // namespace glowmark::bench
