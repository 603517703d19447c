#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/LinePadding.h"

namespace glowmark::json {

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

// Which reusable parser a nesting level takes. A DOM value lives in its parser's buffers, so a value
// found at one level must stay valid while the JSON text it holds is parsed at the next.
enum class Level { record, nested, item };

// Documents above this size are refused rather than parsed: the DOM needs about fifteen bytes of address
// space per input byte, and no real rollout record comes near it.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{128} << 20;

simdjson::dom::parser& reusableParser(Level level);

// Past this size a document gets a parser of its own, so one huge line does not pin its buffers to the
// thread for good.
inline constexpr std::size_t kReusableDocumentBytes = std::size_t{1} << 20;

// Parses `text` as strict JSON (RFC 8259, valid UTF-8, nothing but white space around one value) whose top
// is an object or an array, and returns `use(root)`. Anything else gives false without calling `use`.
template <typename Use>
bool withDocument(Level level, std::string_view text, Use&& use, LinePadding padding = LinePadding::absent) {
  const auto run = [&](simdjson::dom::parser& parser) -> bool {
    // Without padding the parser copies `text` into its own padded buffer first.
    const bool copy = padding == LinePadding::absent;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return false;
    if (!root.is_object() && !root.is_array()) return false;
    return use(root);
  };
  if (text.size() > kMaxDocumentBytes) return false;
  if (text.size() > kReusableDocumentBytes) {
    simdjson::dom::parser own(kMaxDocumentBytes);
    return run(own);
  }
  return run(reusableParser(level));
}

// Members by name. Of duplicate names the last one counts, as in Foundation, Python and jq.
std::optional<simdjson::dom::element> member(simdjson::dom::object object, std::string_view key);
std::optional<std::string_view> stringMember(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::object> objectMember(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::array> arrayMember(simdjson::dom::object object, std::string_view key);

// The number of elements; simdjson's own count saturates at 2^24 - 1.
std::size_t length(simdjson::dom::array array);

}  // namespace glowmark::json
