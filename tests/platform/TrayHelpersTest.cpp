/*
 * Table-driven checks of two tray helpers: escapeMnemonics doubles each underscore so that none
 * acts as a menu mnemonic, and passes every other character through, a multi-byte ellipsis
 * included; UpdateThrottle's delayAt says how long to wait after the last sentAt.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/tray/DbusMenuLayout.h"
#include "platform/linux/tray/UpdateThrottle.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;

TEST(EscapeMnemonics, DoublesEveryUnderscoreAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Quit Glowmark", "Quit Glowmark"},
      {"_", "__"},
      {"open_chat__now", "open__chat____now"},
      {"Enable Accessibility\u2026", "Enable Accessibility\u2026"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(escapeMnemonics(label), expected) << label;
}

TEST(UpdateThrottle, SpacesUpdatesOneIntervalApart) {
  UpdateThrottle throttle(50ms);
  const UpdateThrottle::Clock::time_point start{1s};
  // Before any sentAt there is no earlier update to space from, so the delay is zero.
  EXPECT_EQ(throttle.delayAt(start), 0ms) << "the first update goes out at once";
  throttle.sentAt(start);
  struct Case {
    UpdateThrottle::Clock::duration after;
    UpdateThrottle::Clock::duration delay;
  };
  // With a 50 ms interval, 1 ms after a send leaves 49 ms to wait and 50 ms or more leaves none. A
  // time before the send (-5 ms) waits exactly the full interval, not 55 ms.
  const Case cases[] = {{0ms, 50ms}, {1ms, 49ms}, {49ms, 1ms}, {50ms, 0ms}, {400ms, 0ms}, {-5ms, 50ms}};
  for (const Case& c : cases) {
    EXPECT_EQ(throttle.delayAt(start + c.after), c.delay) << (c.after / 1ms) << " ms after";
  }
}

}  // namespace
}  // namespace glowmark
