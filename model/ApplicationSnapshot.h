#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/Date.h"

namespace glowmark {

// One running monitored app.
struct ApplicationSnapshot {
  std::int32_t pid = 0;
  std::string bundle;
  Date launch;

  bool operator==(const ApplicationSnapshot&) const = default;
};

inline constexpr std::string_view codexBundleIdentifier = "com.openai.codex";

inline constexpr std::array<std::string_view, 3> monitoredBundleIdentifiers = {
    codexBundleIdentifier, "com.openai.chat", "com.openai.chatgpt"};

inline constexpr std::string_view codexDisplayName = "Codex";
inline constexpr std::string_view chatGPTDisplayName = "ChatGPT";

// Exact, case-sensitive membership; no prefixes or patterns.
bool isMonitoredBundleIdentifier(std::string_view identifier);

inline bool isCodex(const ApplicationSnapshot& snapshot) {
  return snapshot.bundle == codexBundleIdentifier;
}

// "Codex" for the Codex app, "ChatGPT" for either ChatGPT identifier.
inline std::string_view displayName(const ApplicationSnapshot& snapshot) {
  return isCodex(snapshot) ? codexDisplayName : chatGPTDisplayName;
}

}  // namespace glowmark
