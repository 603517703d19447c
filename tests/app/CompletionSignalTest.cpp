/*
 * Runs a fresh CompletionSignal through short sequences of observations and checks, after every
 * step, whether it signals and which activity it keeps as previous, then the last completion date
 * it holds. As the rows show, it signals only when working or waiting is followed by idle with a
 * completion date later than the recorded one, and every date seen is recorded, even an earlier
 * one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/CompletionSignal.h"

namespace glowmark {
namespace {

using std::chrono::seconds;

// Dates sit 1'700'000'000 seconds past Date's epoch plus the given offset, so at(10) and at(11)
// differ by exactly one second.
Date at(int second) {
  return Date{} + seconds(1'700'000'000 + second);
}

struct Step {
  Activity activity;
  std::optional<int> completion;  // seconds after a fixed origin
  bool signals;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::optional<int> lastCompletion;
};

TEST(CompletionSignal, AnswersEveryStepOfTheseSequences) {
  using enum Activity;
  const std::vector<Case> cases = {
      {"first observation never signals", {{idle, 10, false}}, 10},
      {"first idle date blocks a later equal one",
       {{idle, 10, false}, {working, {}, false}, {idle, 10, false}},
       10},
      {"working then newer idle", {{working, {}, false}, {idle, 10, true}}, 10},
      {"working then idle at the same date",
       {{idle, 10, false}, {working, {}, false}, {idle, 10, false}},
       10},
      {"strictly later signals", {{idle, 10, false}, {working, {}, false}, {idle, 11, true}}, 11},
      {"waiting then idle", {{waiting, {}, false}, {idle, 5, true}}, 5},
      {"unavailable then idle records the date", {{unavailable, {}, false}, {idle, 5, false}}, 5},
      {"idle without a date, then with one", {{working, {}, false}, {idle, {}, false}, {idle, 7, false}}, 7},
      {"working with a date keeps even an earlier one",
       {{idle, 20, false}, {working, 3, false}, {idle, 3, false}},
       3},
      {"idle to idle never signals", {{idle, 1, false}, {idle, 2, false}}, 2},
      {"working to waiting never signals", {{working, 1, false}, {waiting, 2, false}}, 2},
      {"no dates at all", {{working, {}, false}, {idle, {}, false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new signal for each case, so no recorded date leaks from one sequence into the next.
    CompletionSignal signal;
    for (std::size_t index = 0; index < c.steps.size(); ++index) {
      const Step& step = c.steps[index];
      Observation observation;
      observation.activity = step.activity;
      // A step without a completion leaves completionEvent empty, which is how "no dates at all"
      // ends with no last completion.
      if (step.completion) observation.completionEvent = at(*step.completion);
      EXPECT_EQ(signal.observe(observation), step.signals) << c.name << ", step " << index;
      EXPECT_EQ(signal.previous, step.activity) << c.name << ", step " << index;
    }
    const std::optional<Date> expected =
        c.lastCompletion ? std::optional<Date>(at(*c.lastCompletion)) : std::nullopt;
    EXPECT_EQ(signal.lastCompletion, expected) << c.name;
  }
}

}  // namespace
}  // namespace glowmark
