/*
 * Classifies tool names as user-input requests and inspects rollout text by decoding UTF-8 one
 * code point at a time. A small decoder feeds code points to the originator check, which folds
 * them to lower case, and to the trimming function, which tests them against a white-space set.
 */
#include "codex/RolloutText.h"

#include <cstdint>
#include <string>

namespace glowmark {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A namespaced name such as "srv__request_user_input" matches by its suffix; a bare name must
// match exactly.
bool matches(std::string_view name, std::string_view tool, std::string_view namespacedTool) {
  return name == tool || endsWith(name, namespacedTool);
}

// The code point starting at text[at] and its length in bytes; the text is known to be valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // Two-byte example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (lead < 0xE0 && at + 1 < text.size()) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0 && at + 2 < text.size()) {
    return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  }
  if (at + 3 < text.size()) {
    return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                (byte(3) & 0x3F),
            4};
  }
  // A sequence cut short by the end of the text yields U+FFFD and a length of 1, so callers' loops
  // still advance.
  return {0xFFFD, 1};
}

// Foundation's whitespacesAndNewlines: the Z categories, U+0009 to U+000D and U+0085.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

RequestKind requestKind(std::string_view toolName) {
  if (matches(toolName, "request_user_input", "__request_user_input")) return RequestKind::blocking;
  if (matches(toolName, "request_user_input_async", "__request_user_input_async")) {
    return RequestKind::nonBlocking;
  }
  return RequestKind::none;
}

bool namesCodexDesktop(std::string_view originator) {
  std::string folded;
  folded.reserve(originator.size());
  for (std::size_t at = 0; at < originator.size();) {
    const auto [c, length] = decode(originator, at);
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if (c < 0x80) {
      folded += static_cast<char>(c);
    } else if (c == 0x212A) {
      folded += 'k';
    } else {
      folded += '\x80';  // stands for any other character, which cannot be part of the phrase
    }
    at += length;
  }
  return folded.find("codex desktop") != std::string::npos;
}

std::string_view withoutLeadingWhiteSpace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [c, length] = decode(text, at);
    if (!isWhiteSpace(c)) break;
    at += length;
  }
  // The result views the same storage as `text`; text that is all white space gives an empty view.
  return text.substr(at);
}

}  // namespace glowmark
