#pragma once

#include <string_view>

namespace glowmark {

// The kind of user-input request a tool name marks; namespaced tools carry a "<server>__" prefix.
enum class RequestKind { none, blocking, nonBlocking };
RequestKind requestKind(std::string_view toolName);

// Whether the lower-cased originator contains "codex desktop". Only two non-ASCII characters lower-case
// to ASCII letters, and only the Kelvin sign's "k" occurs in the phrase.
bool namesCodexDesktop(std::string_view originator);

// `text` (valid UTF-8) without its leading Unicode white space and line breaks.
std::string_view withoutLeadingWhiteSpace(std::string_view text);

}  // namespace glowmark
