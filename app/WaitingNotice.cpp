#include "app/WaitingNotice.h"

#include <utility>
#include <vector>

#include "menu/StatusMenu.h"
#include "tile/StatusPresentation.h"

namespace glowmark {

NoticeChange WaitingNotice::observe(const Observation& observation, bool enabled) {
  if (observation.activity != Activity::waiting || !enabled) return withdraw();
  const std::vector<std::string> lines = detailLines(observation.detail);
  Text text{statusLine(observation), lines.empty() ? "" : lines.front()};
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
