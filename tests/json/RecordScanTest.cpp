#include "json/RecordScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/Json.h"

namespace glowmark {
namespace {

// The line with the padding a reader may touch, filled with bytes that would complete a cut record.
std::string padded(const std::string& line) {
  return line + std::string(kLinePadding, '}');
}

bool domAccepts(const std::string& text) {
  return json::withDocument(json::Level::record, text, [](simdjson::dom::element) { return true; });
}

TEST(RecordScan, AcceptsExactlyWhatTheParserAccepts) {
  const auto nested = [](int depth, std::string inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // A string that crosses 64-byte blocks, with escapes on both sides of a block edge.
  const std::string longText = std::string(61, 'a') + R"(\"\\\n)" + std::string(70, 'b') + R"(\u00e9)";
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" [ ] ", true},
      {R"({"a":[1,-0.5e+3,true,false,null,"x",{}],"b":{"c":[]}})", true},
      {R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"])", true},
      {"[\"" + longText + "\"]", true},
      {"[\"" + std::string(63, 'a') + "\\\\\"]", true},
      {"[\"" + std::string(62, 'a') + "\\\"\"]", true},
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\ud800"])", false},
      {R"(["\ud800\u0041"])", false},
      {R"(["\udc00"])", false},
      {R"(["\ud800\ud800"])", false},
      {"[\"" + std::string(63, 'a') + "\\q\"]", false},
      {R"({"\x":1})", false},
      {"[18446744073709551615, -9223372036854775808, 1.7976931348623157e308, 1e-400, 0.0e0]", true},
      {"[18446744073709551616]", false},
      {"[-9223372036854775809]", false},
      {"[1.8e308]", false},
      {"[123456789012345678901234567890.5]", true},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[1x]", false},
      {"[tru]", false},
      {"[truex]", false},
      {"[nul]", false},
      {"[True]", false},
      {"[1 2]", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a"})", false},
      {"{1:2}", false},
      {"{,}", false},
      {"[]]", false},
      {"[[]", false},
      {"{} x", false},
      {"{}{}", false},
      {"1", false},
      {R"("x")", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
      {"[\"\xC3\x28\"]", false},
      {std::string("[\"a\0\"]", 5), false},
      {nested(1023, "1"), true},
      {nested(1024, "1"), false},
      {nested(1024, ""), true},
      {nested(1024, "[]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(domAccepts(c.text), c.valid) << "the parser itself";
    EXPECT_EQ(scanRecord(c.text).has_value(), c.valid);
    const std::string buffer = padded(c.text);
    for (const auto kernel : {StringKernel::widest, StringKernel::baseline}) {
      EXPECT_EQ(scanRecord(std::string_view(buffer).substr(0, c.text.size()), LinePadding::readable, kernel)
                    .has_value(),
                c.valid);
    }
  }
}

TEST(RecordScan, ReadsTheMembersTheLifecycleNeedsFirst) {
  const std::string line =
      R"({"timestamp":"2026-12-16T22:44:46.123Z","type":"x","type":"response_item","ordinal":1,)"
      R"("payload":{"type":"message","payload":{"type":"inner"},"role":"user","name":{"a":"b"},)"
      R"("call_id":"c1","call_id":7,"originator":"Codex Desktop","content":[{"type":"ignored"}]}})";
  const auto scan = scanRecord(line);
  ASSERT_TRUE(scan);
  // The texts point into the line itself, not into the copy it was read from.
  EXPECT_EQ(scan->type->data(), line.data() + line.find("response_item"));
  EXPECT_TRUE(scan->object);
  EXPECT_FALSE(scan->escaped);
  EXPECT_EQ(scan->type, "response_item");
  EXPECT_EQ(scan->timestamp, "2026-12-16T22:44:46.123Z");
  EXPECT_TRUE(scan->payloadObject);
  EXPECT_EQ(scan->payloadType, "message");
  EXPECT_EQ(scan->role, "user");
  EXPECT_EQ(scan->name, std::nullopt);
  EXPECT_EQ(scan->callId, std::nullopt) << "the last of duplicate members counts";
  EXPECT_EQ(scan->originator, "Codex Desktop");

  // A later payload replaces an earlier one, even when it is not an object.
  const auto replaced = scanRecord(R"({"type":"event_msg","payload":{"type":"task_started"},"payload":1})");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->payloadObject);
  EXPECT_EQ(replaced->payloadType, std::nullopt);

  // Escapes in a member the lifecycle reads, or in any member name at those two levels, are left to the
  // full parser; escapes elsewhere are not.
  for (const std::string text :
       {R"({"type":"event\u005fmsg","payload":{}})", R"({"t\u0079pe":"x","payload":{}})",
        R"({"type":"x","payload":{"call_id":"a\"b"}})"}) {
    ASSERT_TRUE(scanRecord(text)) << text;
    EXPECT_TRUE(scanRecord(text)->escaped) << text;
  }
  EXPECT_FALSE(scanRecord(R"({"type":"x","payload":{"output":"a\"b","x":{"t\u0079pe":1}}})")->escaped);

  const auto array = scanRecord(R"([{"type":"event_msg","payload":{}}])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->object);
}

// Whether any string, anywhere in the line, has a \u escape, with every kernel: the one case where a
// plain search of the line cannot tell what its strings hold.
TEST(RecordScan, NotesUnicodeEscapesAnywhere) {
  const struct {
    std::string text;
    bool unicode;
  } cases[] = {
      {R"({"a":"plain \"quoted\" \\ \n text"})", false},
      {R"({"a":{"b":["x","\u0072"]}})", true},
      {R"({"\u0061":1})", true},
      {R"({"a":"\\u0072"})", false},  // an escaped backslash, then the letter u
      {R"({"a":"\ud83d\ude00"})", true},
      {R"({"a":")" + std::string(62, 'x') + R"(\u0072"})", true},  // across a 64-byte block edge
  };
  for (const auto& c : cases) {
    for (const auto kernel : {StringKernel::widest, StringKernel::baseline}) {
      const std::string buffer = padded(c.text);
      const auto scan =
          scanRecord(std::string_view(buffer).substr(0, c.text.size()), LinePadding::readable, kernel);
      ASSERT_TRUE(scan) << c.text;
      EXPECT_EQ(scan->unicodeEscapes, c.unicode) << c.text;
    }
  }
}

}  // namespace
}  // namespace glowmark
