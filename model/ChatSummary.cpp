/*
 * Cleans and cuts the texts shown for chats, and orders the chats themselves. decode reads one
 * UTF-8 sequence; plainText runs it over a text, replacing, blanking or dropping characters under
 * a byte cap; shortened trims that plain text and cuts it to a character count with an ellipsis.
 * chatTitle, projectName and projectPath all pass their text through shortened. sortChats orders
 * chats by rank and time and drops repeated threads, and recentChats keeps the chats worth a row
 * before sorting them.
 */
#include "model/ChatSummary.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace glowmark {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Titles and project names are cut to this many characters; paths get twice as many.
constexpr std::size_t kTitleCharacters = 60;

// The length of the valid UTF-8 sequence at the start of `text` and its code point; zero length when the
// bytes there are no valid sequence (overlong forms and surrogates included).
std::pair<std::size_t, char32_t> decode(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char first = byte(0);
  // ASCII bytes are a whole character of one byte.
  if (first < 0x80) return {1, first};
  std::size_t length = 0;
  char32_t point = 0;
  char32_t least = 0;
  // The lead byte gives the length and its payload bits: 0xC3 0xA9 gives 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9, length 2.
  if ((first & 0xE0) == 0xC0) {
    length = 2, point = first & 0x1F, least = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, point = first & 0x0F, least = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, point = first & 0x07, least = 0x10000;
  } else {
    // A continuation byte or a lead byte of 0xF8 and above cannot start a sequence.
    return {0, 0};
  }
  // A sequence cut short by the end of the text is invalid.
  if (text.size() < length) return {0, 0};
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xC0) != 0x80) return {0, 0};
    point = (point << 6) | (byte(index) & 0x3F);
  }
  // `least` rejects overlong forms: 0xC0 0x80 decodes to 0, below 0x80, and is refused.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
  return {length, point};
}

bool isBidiControl(char32_t point) {
  return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// C0 controls, DEL and C1 controls; plainText tests line feed, carriage return and tab before
// this.
bool isControl(char32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Sort rank: waiting before working before everything else, idle and unavailable alike.
std::size_t rank(Activity activity) {
  switch (activity) {
    case Activity::waiting:
      return 0;
    case Activity::working:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

std::string_view frontEndText(FrontEnd frontEnd) {
  switch (frontEnd) {
    case FrontEnd::desktop:
      return "desktop";
    case FrontEnd::terminal:
      return "terminal";
    case FrontEnd::exec:
      return "exec";
    case FrontEnd::editor:
      return "editor";
  }
  // Reached only for a value outside the enum.
  return "desktop";
}

// Tests run in order: a "codex desktop" originator wins even when the source says exec; anything
// unmatched counts as editor. Only ASCII letters are lowered.
FrontEnd frontEndOf(std::string_view originator, std::string_view source) {
  std::string lower(originator);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower.find("codex desktop") != std::string::npos) return FrontEnd::desktop;
  if (source == "exec" || lower == "codex_exec") return FrontEnd::exec;
  // The terminal's chats are served by a background app server, which says "vscode" as its source.
  if (source == "cli" || lower == "codex-tui" || lower == "codex_cli_rs") return FrontEnd::terminal;
  return FrontEnd::editor;
}

// An invalid byte advances one byte and becomes U+FFFD.
std::string plainText(std::string_view text, std::size_t maxBytes) {
  std::string plain;
  plain.reserve(std::min(text.size(), maxBytes));
  for (std::size_t at = 0; at < text.size();) {
    auto [length, point] = decode(text.substr(at));
    std::string_view piece = text.substr(at, length);
    if (length == 0) {
      piece = kReplacement;
      length = 1;
    } else if (point == '\n' || point == '\r' || point == '\t') {
      piece = " ";
    } else if (isControl(point) || isBidiControl(point)) {
      piece = {};
    }
    at += length;
    // The cap is checked before each piece is added, so a character is never split: with 4 bytes,
    // "abéc" gives "abé".
    if (plain.size() + piece.size() > maxBytes) break;
    plain += piece;
  }
  return plain;
}

std::string shortened(std::string_view text, std::size_t maxCharacters) {
  // A character takes at most four bytes: more than that is never shown.
  std::string plain = plainText(text, maxCharacters * 4 + 4);
  // Leading and trailing blanks say nothing.
  const std::size_t first = plain.find_first_not_of(' ');
  // A text that is empty or all blanks after cleaning gives an empty result.
  if (first == std::string::npos) return {};
  plain.erase(0, first);
  plain.erase(plain.find_last_not_of(' ') + 1);
  std::size_t characters = 0;
  std::size_t cut = 0;
  // After plainText every sequence is valid, so each step advances; `cut` stays 0 when the text
  // has no more than `maxCharacters` characters.
  for (std::size_t at = 0; at < plain.size(); at += decode(std::string_view(plain).substr(at)).first) {
    if (characters == maxCharacters) {
      cut = at;
      break;
    }
    ++characters;
  }
  if (cut == 0) return plain;
  // At the last word's end when it leaves most of the text; else in the word.
  const std::size_t space = plain.rfind(' ', cut);
  // With 10 characters, "hello wonderful world" cuts at byte 10, the space at 5 is at least half,
  // giving "hello…"; "hi wonderfulworld" has its space at 2, so it gives "hi wonderf…".
  std::size_t end = space != std::string::npos && space >= cut / 2 ? space : cut;
  while (end > 0 && plain[end - 1] == ' ') --end;
  plain.resize(end);
  plain += kEllipsis;
  return plain;
}

// A candidate made only of blanks or control characters counts as blank and the next one is tried.
std::string chatTitle(std::initializer_list<std::string_view> candidates) {
  for (const std::string_view candidate : candidates) {
    std::string title = shortened(candidate, kTitleCharacters);
    if (!title.empty()) return title;
  }
  return std::string(untitledChat);
}

// "/home/u/glowmark/" gives "glowmark"; "/" stays "/"; a relative path is kept whole.
std::string projectName(std::string_view cwd) {
  std::string_view path = cwd;
  if (path.starts_with('/')) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (path.size() > 1) path.remove_prefix(slash + 1);
  }
  return shortened(path, kTitleCharacters);
}

std::string projectPath(std::string_view cwd, std::string_view home) {
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  // The boundary check keeps "/home/anna" from matching home "/home/ann"; "/home/u/src" gives
  // "~/src", "/home/u" gives "~".
  if (home.size() > 1 && cwd.starts_with(home) && (cwd.size() == home.size() || cwd[home.size()] == '/')) {
    return shortened("~" + std::string(cwd.substr(home.size())), 2 * kTitleCharacters);
  }
  return shortened(cwd, 2 * kTitleCharacters);
}

// Only these three characters are escaped; quotes pass unchanged.
std::string markupEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

void sortChats(std::vector<ChatSummary>& chats) {
  std::stable_sort(chats.begin(), chats.end(), [](const ChatSummary& a, const ChatSummary& b) {
    const auto key = [](const ChatSummary& chat) {
      // A chat without a start counts as 0: first among waiting or working ones, last among idle
      // ones once negated.
      const std::int64_t at = chat.since ? chat.since->time_since_epoch().count() : 0;
      // Idle chats: latest finished first.
      return std::make_tuple(rank(chat.activity), rank(chat.activity) == 2 ? -at : at);
    };
    const auto first = key(a);
    const auto second = key(b);
    if (first != second) return first < second;
    // Equal keys fall back to the thread so the order does not depend on input order.
    return a.thread < b.thread;
  });
  // Two Codex processes, or two turns begun in the same second, may name one chat twice.
  std::unordered_set<std::string> seen;
  // After the sort, the first copy of a thread, the one read first, is kept; empty threads are
  // never merged.
  std::erase_if(chats, [&](const ChatSummary& chat) {
    return !chat.thread.empty() && !seen.insert(chat.thread).second;
  });
}

std::vector<ChatSummary> recentChats(std::span<const ChatSummary> chats, Date now) {
  std::vector<ChatSummary> recent;
  for (const ChatSummary& chat : chats) {
    // Idle chats without a start or finished over 15 minutes ago are dropped; exactly 15 minutes
    // still shows. Unavailable chats are kept.
    if (chat.activity == Activity::idle && (!chat.since || now - *chat.since > std::chrono::minutes(15)))
      continue;
    recent.push_back(chat);
  }
  sortChats(recent);
  return recent;
}

std::string elapsedText(Date since, Date now) {
  // Floored: 59 minutes is "59 min", 125 minutes is "2 h".
  const auto minutes = std::chrono::floor<std::chrono::minutes>(now - since).count();
  if (minutes < 1) return "now";
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h";
}

}  // namespace glowmark
