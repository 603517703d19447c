/*
 * Reads one running app's accessibility tree and reports whether its buttons show a running turn
 * or a wait for the user. sampleControls walks the app's windows depth-first with an explicit
 * stack and a visited set, stopping at a deadline. Each enabled button's labels go through
 * normalizedLabel and are matched against the phrase tables from the header. A wait outranks work,
 * and a walk that finds neither or runs out of time reports unavailable and marks it incomplete.
 */
#include "controls/ControlsSampler.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "model/Activity.h"
#include "model/ChatSummary.h"

namespace glowmark {

namespace {

// GLib's idea of space leaves out the vertical tab and NEXT LINE, both of which the Unicode
// white-space-and-newline set includes.
bool isWhiteSpaceOrNewline(gunichar character) {
  return g_unichar_isspace(character) || character == 0x0B || character == 0x85;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& phrases, std::string_view text) {
  return std::find(phrases.begin(), phrases.end(), text) != phrases.end();
}

Observation supplementalResult(Activity activity, std::string detail, bool incomplete,
                               std::vector<std::string> sources = {}) {
  Observation observation;
  observation.activity = activity;
  observation.detail = std::move(detail);
  observation.incomplete = incomplete;
  observation.supplemental = true;
  observation.sources = std::move(sources);
  return observation;
}

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

}  // namespace

std::optional<std::string> normalizedLabel(std::string_view label) {
  if (!g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr)) return std::nullopt;
  const char* begin = label.data();
  const char* end = label.data() + label.size();
  while (begin < end && isWhiteSpaceOrNewline(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // With nothing but trailing space left, this finds no earlier character and the loop ends with
    // an empty range.
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !isWhiteSpaceOrNewline(g_utf8_get_char(last))) break;
    end = last;
  }
  // Lower-casing can change the byte length, so it runs on the trimmed range and yields a new GLib
  // string, which is released with g_free.
  std::unique_ptr<gchar, GFreeDeleter> lowered(g_utf8_strdown(begin, end - begin));
  if (!lowered) return std::nullopt;
  return std::string(lowered.get());
}

AccessibilityTrust accessibilityTrust(Accessibility& accessibility) {
  return accessibility.isProcessTrusted() ? AccessibilityTrust::trusted : AccessibilityTrust::untrusted;
}

Observation sampleControls(Accessibility& accessibility, const ApplicationSnapshot& snapshot,
                           AccessibilityTrust trust, const SteadyClock& clock) {
  const std::string app(displayName(snapshot));
  if (trust == AccessibilityTrust::untrusted) {
    return supplementalResult(Activity::unavailable, app + " visible controls: Accessibility is disabled.",
                              false);
  }

  // An empty clock function means the real steady clock. Tests pass their own to drive the
  // deadline.
  const auto now = [&clock] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const std::chrono::steady_clock::time_point deadline = now() + walkTimeLimit;
  const auto unconfirmed = [&app] {
    return supplementalResult(Activity::unavailable, app + " controls: no confirmed activity signal.", true);
  };

  std::vector<Element> stack;
  if (const Element application = accessibility.applicationElement(snapshot.pid)) {
    if (auto windows = accessibility.elements(application, ax::windows)) stack = std::move(*windows);
  }
  // Null window handles are dropped, so an app whose windows all read as null counts as having no
  // readable controls, not as a cut-short walk.
  std::erase(stack, nullptr);
  if (stack.empty()) {
    return supplementalResult(Activity::unavailable, app + " visible controls: no readable status controls.",
                              false);
  }

  // Kept by element identity, not by hash value alone: two distinct elements whose hashes collide
  // must both be examined, or a real button could be skipped.
  std::unordered_set<Element, ElementHash, ElementEqual> visited;
  bool sawWorking = false;
  bool sawWaiting = false;
  // The first button that waits for the user, as it reads: the notification names it.
  std::string waitingLabel;
  while (!stack.empty()) {
    // The deadline is checked once per element. Running out discards anything already seen, even a
    // matched working button.
    if (now() > deadline) return unconfirmed();
    Element element = std::move(stack.back());
    stack.pop_back();
    // Elements reached twice through children and sheets are examined once, which also keeps a
    // cyclic tree from looping.
    if (!visited.insert(element).second) continue;

    if (accessibility.text(element, ax::role).value_or("") == ax::buttonRole) {
      // A button that does not report its enabled state counts as enabled. A disabled one
      // contributes no label.
      const bool enabled = accessibility.boolean(element, ax::enabled).value_or(true);
      for (std::string_view attribute : inspectedAttributes) {
        const std::optional<std::string> label = accessibility.text(element, attribute);
        if (!label || !enabled) continue;
        const std::optional<std::string> normalized = normalizedLabel(*label);
        if (!normalized) continue;
        sawWorking = sawWorking || contains(workingPhrases, *normalized);
        if (contains(waitingPhrases, *normalized)) {
          // Only the first waiting label is kept, as read before normalising and cut to 80
          // characters.
          if (!sawWaiting) waitingLabel = plainText(*label, 80);
          sawWaiting = true;
        }
      }
    }

    // Children are pushed in order and popped last-first, so each window's subtree is finished
    // before the next window.
    for (std::string_view attribute : {ax::children, ax::sheets}) {
      if (auto list = accessibility.elements(element, attribute)) {
        for (Element& child : *list) {
          if (child) stack.push_back(std::move(child));
        }
      }
    }
  }

  if (!sawWaiting && !sawWorking) return unconfirmed();
  // A wait wins over work: a visible "Stop" beside "Approve" reports waiting.
  const Activity activity = sawWaiting ? Activity::waiting : Activity::working;
  Observation result = supplementalResult(
      activity, app + " controls: " + std::string(rawText(activity)) + " (visible windows only).", true,
      {app});
  if (sawWaiting) result.waitingControl = app + " shows " + shortened(waitingLabel, 40);
  return result;
}

}  // namespace glowmark
