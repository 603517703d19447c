#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "menu/Menu.h"

namespace glowmark::testing {

// One line per item, so whole menus compare in one expectation: "---" for a separator, the title of a
// text item, and "[title]" for a command or toggle, followed by " ✓" when checked, " (off)" when disabled and
// " ⌘key" for a key equivalent.
inline std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> lines;
  for (const MenuItem& item : menu.items) {
    switch (item.kind) {
      case MenuItemKind::separator:
        lines.push_back("---");
        break;
      case MenuItemKind::text:
        lines.push_back(item.title + (item.enabled ? " (on)" : ""));
        break;
      case MenuItemKind::command:
      case MenuItemKind::toggle: {
        std::string line = "[" + item.title + "]";
        if (item.checked) line += " \u2713";
        if (!item.enabled) line += " (off)";
        if (!item.keyEquivalent.empty()) line += " \u2318" + item.keyEquivalent;
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

// The application's settings section and the commands after it, which stand between the status menu's
// status lines and "Launch at Login", as `describe` writes them with no setting ever made: only "Watch
// Terminal Chats" is on then.
inline const std::vector<std::string> settingsAndCommandRows = {"[Sound on Completion]",
                                                                "[Preview Completion Sound]",
                                                                "[Watch Terminal Chats] \u2713",
                                                                "[Notify When Waiting]",
                                                                "---",
                                                                "[Open ChatGPT / Codex]",
                                                                "[Refresh connections]"};

// The parts one after another.
inline std::vector<std::string> joinLines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace glowmark::testing
