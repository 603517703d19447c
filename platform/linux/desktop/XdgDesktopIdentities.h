#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

// How Linux names the monitored apps. Desktop environments, Flatpak and the launch environment all
// speak of desktop-file ids; the monitor speaks of the identifiers the apps carry elsewhere. This is the
// one place that says which desktop-file ids reach which monitored identifier, and why.
struct DesktopIdentity {
  std::string_view desktopId;
  std::string_view identifier;
  std::string_view reason;
};

// In the order "Open ChatGPT / Codex" tries them.
inline constexpr std::array<DesktopIdentity, 5> desktopIdentities = {{
    {"com.openai.codex", "com.openai.codex", "the desktop app's own identifier, used as is"},
    {"chatgpt", "com.openai.codex",
     "the official Linux package of the desktop app, which was renamed from Codex to ChatGPT and kept "
     "\"com.openai.codex\" elsewhere"},
    {"codex-desktop", "com.openai.codex", "a widely used community port of the same desktop app"},
    {"com.openai.chat", "com.openai.chat", "the older chat-only app's identifier, used as is"},
    {"com.openai.chatgpt", "com.openai.chatgpt", "the chat app's other identifier, used as is"},
}};

// The monitored identifier that `desktopId` reaches; any other id stands for itself.
std::string identifierOfDesktopId(std::string_view desktopId);

// Whether `desktopId` is one of the table's ids (exact, case-sensitive).
bool isKnownDesktopId(std::string_view desktopId);

// The desktop-file ids that reach `identifier`, in the table's order; an identifier outside the table is
// its own only id.
std::vector<std::string_view> desktopIdsOf(std::string_view identifier);

}  // namespace glowmark
