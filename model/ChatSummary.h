#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/Activity.h"
#include "model/Date.h"

namespace glowmark {

// Where a chat was started from, told by its originator and source.
enum class FrontEnd { desktop, terminal, exec, editor };

// The raw text a bar reads: "desktop", "terminal", "exec", "editor".
std::string_view frontEndText(FrontEnd frontEnd);
// The originator and source of a chat's header or thread row, as Codex writes them.
FrontEnd frontEndOf(std::string_view originator, std::string_view source);

// One chat as the user sees it named: which thread, doing what since when, in which project, and why it
// waits. Every text is plain valid UTF-8 without control characters, already cut.
struct ChatSummary {
  std::string thread;
  // working, waiting, or idle for a chat that finished since the program started.
  Activity activity = Activity::idle;
  // Why it waits: the command an approval asks for or the first question; empty when it does not wait.
  std::string reason;
  FrontEnd frontEnd = FrontEnd::desktop;
  // The thread's working folder as given.
  std::string cwd;
  std::string title;
  // When its activity began: the turn's start, the request's, or the turn's end for an idle chat.
  std::optional<Date> since;

  bool operator==(const ChatSummary&) const = default;
};

// The title shown for a chat without one.
inline constexpr std::string_view untitledChat = "Untitled chat";

// `text` as plain, valid UTF-8 of at most `maxBytes` bytes: invalid sequences become U+FFFD, line breaks
// and tabs a space, other control characters and bidirectional overrides go; cut on a character.
std::string plainText(std::string_view text, std::size_t maxBytes);
// Plain text of at most `maxCharacters` characters, cut at a word when one ends late enough, with an
// ellipsis when cut.
std::string shortened(std::string_view text, std::size_t maxCharacters);
// A chat title: the first of the texts that is not blank, shortened to 60 characters; "Untitled chat".
std::string chatTitle(std::initializer_list<std::string_view> candidates);
// The project's name: the last folder of `cwd`, or `cwd` itself when it is no absolute path.
std::string projectName(std::string_view cwd);
// `cwd` with the home folder written as "~".
std::string projectPath(std::string_view cwd, std::string_view home);
// `text` with "&", "<" and ">" escaped, for a notification body that may be read as markup.
std::string markupEscaped(std::string_view text);

// The chats in the order the user reads them: waiting first (longest waiting first), then working
// (longest working first), then the idle ones (latest finished first).
void sortChats(std::vector<ChatSummary>& chats);
// The chats worth a row at `now`: all waiting and working ones, and idle ones that finished in the last
// fifteen minutes; in the order of `sortChats`.
std::vector<ChatSummary> recentChats(std::span<const ChatSummary> chats, Date now);

// "now" under a minute, "N min" under an hour, else "N h".
std::string elapsedText(Date since, Date now);

}  // namespace glowmark
