/*
 * Checks how merge folds observations into one. Among counted inputs, waiting beats working,
 * working beats unavailable, and unavailable beats idle. A supplemental unavailable input is set
 * aside: it changes neither the activity nor the sources, but it marks the result incomplete.
 * Details are joined in order, and each date keeps its latest value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "model/Merge.h"

namespace glowmark {
namespace {

using std::chrono::seconds;

// Builds an observation with only the fields the cases vary; the defaults give a counted, complete
// input with no sources or detail.
Observation make(Activity activity, std::vector<std::string> sources = {}, bool supplemental = false,
                 bool incomplete = false, std::string detail = "") {
  Observation observation;
  observation.activity = activity;
  observation.sources = std::move(sources);
  observation.supplemental = supplemental;
  observation.incomplete = incomplete;
  observation.detail = std::move(detail);
  return observation;
}

// One input list and the activity, flags and sources merge is expected to give for it; name labels
// failures.
struct WorkedCase {
  const char* name;
  std::vector<Observation> inputs;
  Activity activity;
  bool incomplete;
  bool supplemental;
  std::vector<std::string> sources;
};

TEST(Merge, WorkedResults) {
  // Supplemental unavailable and not itself incomplete, yet the cases expect any result it joins
  // to be incomplete.
  const Observation note = make(Activity::unavailable, {}, true);
  // Expected sources come out sorted and without duplicates, not in input order: Codex then
  // ChatGPT merges to ChatGPT, Codex.
  const std::vector<WorkedCase> cases = {
      {"empty", {}, Activity::unavailable, false, true, {}},
      {"local idle, controls and note set aside",
       {make(Activity::idle, {"Codex"}), make(Activity::unavailable, {}, true, true), note},
       Activity::idle,
       true,
       false,
       {"Codex"}},
      {"waiting controls beat working local",
       {make(Activity::working, {"Codex"}), make(Activity::waiting, {"ChatGPT"}, true, true)},
       Activity::waiting,
       true,
       false,
       {"ChatGPT", "Codex"}},
      {"working controls beat unavailable local",
       {make(Activity::unavailable, {"Codex"}), make(Activity::working, {"ChatGPT"}, true, true)},
       Activity::working,
       true,
       false,
       {"ChatGPT", "Codex"}},
      {"only a set-aside input",
       {make(Activity::unavailable, {}, true, true)},
       Activity::unavailable,
       true,
       true,
       {}},
      {"supplemental work and a note",
       {make(Activity::working, {"Codex"}, true, true), note},
       Activity::working,
       true,
       true,
       {"Codex"}},
      {"local idle alone", {make(Activity::idle, {"Codex"})}, Activity::idle, false, false, {"Codex"}},
      {"counted unavailable beats idle",
       {make(Activity::idle), make(Activity::unavailable)},
       Activity::unavailable,
       true,
       false,
       {}},
      {"supplemental unavailable does not beat idle",
       {make(Activity::idle), make(Activity::unavailable, {}, true)},
       Activity::idle,
       true,
       false,
       {}},
      {"waiting beats working in either order",
       {make(Activity::waiting), make(Activity::working)},
       Activity::waiting,
       false,
       false,
       {}},
      {"waiting beats working, reversed",
       {make(Activity::working), make(Activity::waiting)},
       Activity::waiting,
       false,
       false,
       {}},
      {"a source is kept once",
       {make(Activity::idle, {"Codex"}), make(Activity::idle, {"Codex"})},
       Activity::idle,
       false,
       false,
       {"Codex"}},
      {"a set-aside input adds no source",
       {make(Activity::idle, {"ChatGPT"}), make(Activity::unavailable, {"Codex"}, true)},
       Activity::idle,
       true,
       false,
       {"ChatGPT"}},
  };
  // SCOPED_TRACE prefixes each failure with the case name, since every case shares these four
  // expectations.
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Observation result = merge(c.inputs);
    EXPECT_EQ(result.activity, c.activity);
    EXPECT_EQ(result.incomplete, c.incomplete);
    EXPECT_EQ(result.supplemental, c.supplemental);
    EXPECT_EQ(result.sources, c.sources);
  }
}

// The set-aside middle input's empty detail still adds a line, so three details give "a", "" and
// "b" joined by newlines, and no inputs give an empty string.
TEST(Merge, JoinsEveryDetailInOrderKeepingEmptyLines) {
  const std::vector<Observation> inputs = {make(Activity::idle, {}, false, false, "a"),
                                           make(Activity::unavailable, {}, true, false, ""),
                                           make(Activity::working, {}, false, false, "b")};
  EXPECT_EQ(merge(inputs).detail, "a\n\nb");
  EXPECT_EQ(merge({}).detail, "");
}

// Each date is the maximum over all inputs, taken separately, so a result can take lastEvent from
// one input and completionEvent from another. Set-aside inputs count: 20s beats 10s here.
TEST(Merge, KeepsTheLatestOfEachDateIndependentlyAndFromSetAsideInputs) {
  const Date base{};
  Observation early = make(Activity::idle);
  early.lastEvent = base + seconds(10);
  early.completionEvent = base + seconds(30);
  Observation setAside = make(Activity::unavailable, {}, true);
  setAside.lastEvent = base + seconds(20);
  const std::vector<Observation> inputs = {early, setAside};

  const Observation result = merge(inputs);
  EXPECT_EQ(result.lastEvent, base + seconds(20));
  EXPECT_EQ(result.completionEvent, base + seconds(30));
  EXPECT_FALSE(merge({}).lastEvent.has_value());
}

// The first merge of one set-aside input yields unavailable, incomplete, supplemental and
// sourceless, which is itself a set-aside input, so merging it again must give the same flags and
// keep detail "x".
TEST(Merge, IsStableWhenMergingAMergedResultAgain) {
  const std::vector<Observation> inputs = {make(Activity::unavailable, {"Codex"}, true, false, "x")};
  const Observation once = merge(inputs);
  const std::vector<Observation> again = {once};
  const Observation twice = merge(again);
  EXPECT_EQ(twice.activity, Activity::unavailable);
  EXPECT_TRUE(twice.incomplete);
  EXPECT_TRUE(twice.supplemental);
  EXPECT_TRUE(twice.sources.empty());
  EXPECT_EQ(twice.detail, "x");
}

}  // namespace
}  // namespace glowmark
