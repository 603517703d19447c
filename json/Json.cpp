/*
 * Hands out one reusable parser per thread for each nesting level, and looks up object members by
 * name. Callers parse with a level's parser, then read the resulting objects through member and
 * its typed forms. A typed lookup gives none when the name is absent or when its last value has
 * another type, even if an earlier duplicate had the right type.
 */
#include "json/Json.h"
#include "json/LineFraming.h"

namespace glowmark::json {

// A line the framing keeps is never one the reader refuses for its size alone.
static_assert(kMaxDocumentBytes == kMaxLineBytes);

simdjson::dom::parser& reusableParser(Level level) {
  // One set per thread: local evaluations run on one worker, and parsers are not thread-safe.
  thread_local simdjson::dom::parser parsers[3] = {simdjson::dom::parser(kReusableDocumentBytes),
                                                   simdjson::dom::parser(kReusableDocumentBytes),
                                                   simdjson::dom::parser(kReusableDocumentBytes)};
  // The three Level enumerators are 0, 1 and 2 in order, and each indexes its own parser.
  return parsers[static_cast<int>(level)];
}

std::optional<simdjson::dom::element> member(simdjson::dom::object object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  // The loop runs past a match instead of stopping, so the last duplicate wins; for example
  // {"a":1,"a":2} gives 2.
  for (const simdjson::dom::key_value_pair field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

std::optional<std::string_view> stringMember(simdjson::dom::object object, std::string_view key) {
  std::string_view text;
  if (auto value = member(object, key); value && value->get(text) == simdjson::SUCCESS) return text;
  return std::nullopt;
}

std::optional<simdjson::dom::object> objectMember(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::object inner;
  if (auto value = member(object, key); value && value->get(inner) == simdjson::SUCCESS) return inner;
  return std::nullopt;
}

std::optional<simdjson::dom::array> arrayMember(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::array inner;
  if (auto value = member(object, key); value && value->get(inner) == simdjson::SUCCESS) return inner;
  return std::nullopt;
}

std::size_t length(simdjson::dom::array array) {
  constexpr std::size_t kSaturated = 0xFFFFFF;
  // A count below 0xFFFFFF is exact; a count at that cap may be saturated, so it is recounted by
  // walking the array, in time linear in its length.
  if (const std::size_t size = array.size(); size < kSaturated) return size;
  std::size_t size = 0;
  for ([[maybe_unused]] const simdjson::dom::element value : array) ++size;
  return size;
}

}  // namespace glowmark::json
