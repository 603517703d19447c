#include "app/WaitingNotice.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "menu/StatusMenu.h"
#include "model/ChatSummary.h"

namespace glowmark {

namespace {

// "glowmark · Fix the menu revision…: Run `touch a.txt`?", escaped: many servers read bodies as markup.
std::string chatLine(const ChatSummary& chat) {
  std::string line = projectName(chat.cwd);
  if (!line.empty()) line += " \u00B7 ";
  line += chat.title;
  if (!chat.reason.empty()) line += (line.empty() ? "" : "\n") + chat.reason;
  return markupEscaped(line);
}

WaitingNotice::Text noticeText(const Observation& observation) {
  std::vector<const ChatSummary*> waiting;
  for (const ChatSummary& chat : observation.chats) {
    if (chat.activity == Activity::waiting) waiting.push_back(&chat);
  }
  if (waiting.size() == 1) return {"Codex needs you", chatLine(*waiting.front())};
  if (waiting.size() > 1) {
    WaitingNotice::Text text{std::to_string(waiting.size()) + " chats need you", {}};
    for (const ChatSummary* chat : waiting) {
      if (!text.body.empty()) text.body += '\n';
      text.body += markupEscaped(projectName(chat->cwd) + " \u00B7 " + chat->title);
    }
    return text;
  }
  // No chat is known to wait: the line that says who waits, never one about an app that is closed.
  const std::vector<std::string> lines = detailLines(observation.detail);
  const auto says = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("waiting") != std::string::npos;
  });
  const std::string line = says != lines.end() ? *says : lines.empty() ? std::string() : lines.front();
  // An app's window shows a button that waits: "ChatGPT shows Approve".
  if (const std::string& control = observation.waitingControl; !control.empty())
    return {control.substr(0, control.find(' ')) + " needs you", markupEscaped(control)};
  if (line.starts_with("ChatGPT")) return {"ChatGPT needs you", "ChatGPT shows a button that waits for you."};
  return {"Codex needs you", markupEscaped(line)};
}

}  // namespace

NoticeChange WaitingNotice::observe(const Observation& observation, bool enabled) {
  if (observation.activity != Activity::waiting || !enabled) return withdraw();
  Text text = noticeText(observation);
  if (shown_ == text) return NoticeChange::keep;
  shown_ = std::move(text);
  return NoticeChange::show;
}

NoticeChange WaitingNotice::settingChanged(bool enabled) {
  return enabled ? NoticeChange::keep : withdraw();
}

NoticeChange WaitingNotice::withdraw() {
  if (!shown_) return NoticeChange::keep;
  shown_.reset();
  return NoticeChange::withdraw;
}

}  // namespace glowmark
