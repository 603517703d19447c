/*
 * Builds JSON-lines rollout records as strings, by concatenation. `record` wraps a payload in the
 * timestamp, type and payload envelope, and the other builders produce payloads for it. Free text
 * goes through `jsonString` for escaping, while names, ids and kinds are inserted raw, so those
 * must not contain quotes or backslashes.
 */
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/JsonString.h"
#include "model/Date.h"

// Builders for rollout records shaped like the ones Codex writes, for tests of anything that reads them.
namespace glowmark::testing::rollout {

// `text` as a JSON string literal, quotes included.
inline std::string jsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// Second `second` of 2026-12-16 22:44 UTC with 123 ms, as written and as a date.
inline std::string stamp(int second) {
  // Seconds below 10 are zero-padded, so 7 gives "07" and 42 gives "42". Nothing checks the range;
  // `stamp` and `at` describe the same instant only for 0 through 59.
  return "2026-12-16T22:44:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".123Z";
}
inline Date at(int second) {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 16} + hours{22} + minutes{44} + seconds{second} + milliseconds{123};
}

inline std::string record(std::string_view type, std::string_view payload, int second = 1) {
  // `payload` is inserted verbatim, so it must already be valid JSON.
  return R"({"timestamp":")" + stamp(second) + R"(","type":")" + std::string(type) + R"(","payload":)" +
         std::string(payload) + "}";
}

inline std::string event(std::string_view kind, int second = 1) {
  // Every event carries the same turn id.
  return record("event_msg", R"({"type":")" + std::string(kind) + R"(","turn_id":"turn-1"})", second);
}

inline std::string sessionMeta(std::string_view originatorJson) {
  // `originatorJson` must already be a JSON value, such as the result of `jsonString`.
  return record("session_meta", R"({"id":"thread-1","cwd":"/home/user/project","originator":)" +
                                    std::string(originatorJson) + "}");
}

inline std::string call(std::string_view name, std::string_view callId, std::string_view arguments = "{}",
                        int second = 1, std::string_view kind = "function_call") {
  // `arguments` is written as a JSON string whose content is JSON text, so "{}" appears as a
  // quoted string rather than an object.
  return record("response_item",
                R"({"type":")" + std::string(kind) + R"(","name":")" + std::string(name) +
                    R"(","arguments":)" + jsonString(arguments) + R"(,"call_id":")" + std::string(callId) +
                    R"("})",
                second);
}

inline std::string asyncQuestions(std::string_view callId, int count, int second = 1) {
  // A count of 2 gives the titles "Question 0" and "Question 1"; a count of 0 gives an empty
  // array.
  std::string questions;
  for (int i = 0; i < count; ++i) {
    questions += (i ? "," : "") + std::string(R"({"title":"Question )") + std::to_string(i) + R"("})";
  }
  return call("request_user_input_async", callId, R"({"questions":[)" + questions + "]}", second);
}

inline std::string output(std::string_view callId, std::string_view outputText, int second = 1,
                          std::string_view kind = "function_call_output") {
  return record("response_item",
                R"({"type":")" + std::string(kind) + R"(","call_id":")" + std::string(callId) +
                    R"(","output":)" + jsonString(outputText) + "}",
                second);
}

// A user message whose one text item is `text`.
inline std::string userText(std::string_view text, int second = 1) {
  return record(
      "response_item",
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" + jsonString(text) + "}]}",
      second);
}

// The reply block that answers the given questions of a non-blocking request, as Codex writes it.
inline std::string replyText(std::string_view callId, std::initializer_list<int> indices) {
  std::string items;
  for (const int index : indices) {
    // The item id is the text of a JSON array, then encoded as a string: call id "c" and index 1
    // give the string ["request_user_input_async","c",1].
    const std::string itemId =
        R"(["request_user_input_async",")" + std::string(callId) + R"(",)" + std::to_string(index) + "]";
    items += (items.empty() ? "" : ",") + std::string(R"({"questionItemId":)") + jsonString(itemId) +
             R"(,"question":"Which?","answer":"This one"})";
  }
  // The items sit on their own line between the opening and closing tags.
  return "<send_user_message_question_reply>\n[" + items + "]\n</send_user_message_question_reply>";
}

inline std::string answers(std::string_view callId, std::initializer_list<int> indices, int second = 1) {
  // The reply block becomes the text of an ordinary user message.
  return userText(replyText(callId, indices), second);
}

}  // namespace glowmark::testing::rollout
