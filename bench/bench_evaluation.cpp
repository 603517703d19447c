// The visible-controls walk, the /proc listing and one whole probe evaluation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "controls/ControlsSampler.h"
#include "evaluation/Probe.h"
#include "platform/Workspace.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/MemoryAccessibility.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace glowmark;

// A conversation window: `messages` groups of a text and three buttons each, plus a stop button at the
// very end, as a long chat looks while a turn runs.
void buildConversation(testing::MemoryAccessibility& tree, std::int32_t pid, int messages) {
  // A window for the given pid holds one list. Each message adds a group of five elements to it:
  // the group, its text and three buttons.
  const Element window = tree.addWindow(pid);
  const Element list = tree.addElement(window, "AXList");
  for (int index = 0; index < messages; ++index) {
    const Element group = tree.addElement(list, "AXGroup");
    tree.addElement(group, "AXStaticText");
    tree.addButton(group, "Copy");
    tree.addButton(group, "Edit message");
    tree.addButton(group, "Read aloud");
  }
  // The stop button is a sibling of the list, not inside it. A walk therefore reaches it only
  // after visiting every message group.
  tree.addButton(window, "Stop generating");
}

// A read-only tree whose reads cost almost nothing, so the figures show the walk itself.
class PlainTree final : public Accessibility {
 public:
  struct Node final : AccessibilityElement {
    std::size_t index = 0;
    std::string role;
    std::string title;
    std::vector<Element> children;
    // The hash is the creation index from add, so it is distinct for each node of one tree.
    std::size_t hash() const override { return index; }
    // Equality is by address. Two nodes are equal only when they are the same object, even if
    // their role and title match.
    bool equals(const AccessibilityElement& other) const override { return this == &other; }
  };

  // Appends a node that has no parent and records its position as the index; callers link it into
  // children or windows themselves. The first node added becomes the application element.
  std::shared_ptr<Node> add(std::string role, std::string title = {}) {
    auto node = std::make_shared<Node>();
    node->index = nodes_.size();
    node->role = std::move(role);
    node->title = std::move(title);
    nodes_.push_back(node);
    return node;
  }
  std::vector<Element> windows;

  bool isProcessTrusted() override { return true; }
  bool isProcessTrustedPrompting() override { return true; }
  // Any pid gets the first node. The tree must therefore be built before it is read, as
  // buildConversation does by adding the application first.
  Element applicationElement(std::int32_t) override { return nodes_.front(); }
  // Windows come from the public list and children from the node. Any other attribute is reported
  // as absent.
  std::optional<std::vector<Element>> elements(const Element& element, std::string_view attribute) override {
    if (attribute == ax::windows) return windows;
    if (attribute == ax::children) return node(element).children;
    return std::nullopt;
  }
  std::optional<std::string> text(const Element& element, std::string_view attribute) override {
    if (attribute == ax::role) return node(element).role;
    // An empty title is answered as no title, so unlabelled elements look like ones without the
    // attribute.
    if (attribute == ax::title && !node(element).title.empty()) return node(element).title;
    return std::nullopt;
  }
  std::optional<bool> boolean(const Element&, std::string_view) override { return std::nullopt; }
  std::unique_ptr<AccessibilityObserver> createObserver(std::int32_t, AccessibilityCallback) override {
    return nullptr;
  }
  Subscription watchTrust(std::function<void()>) override { return {}; }

 private:
  // This cast requires every Element passed in to have been created by this tree's add.
  static const Node& node(const Element& element) { return static_cast<const Node&>(*element); }
  std::vector<std::shared_ptr<Node>> nodes_;
};

// Builds messages*5+4 nodes: the application, the window, the list, five per message and the stop
// button. The application is not under the window.
void buildConversation(PlainTree& tree, int messages) {
  tree.add("AXApplication");
  auto window = tree.add("AXWindow");
  tree.windows.push_back(window);
  auto list = tree.add("AXList");
  window->children.push_back(list);
  for (int index = 0; index < messages; ++index) {
    auto group = tree.add("AXGroup");
    list->children.push_back(group);
    group->children.push_back(tree.add("AXStaticText"));
    for (const char* label : {"Copy", "Edit message", "Read aloud"})
      group->children.push_back(tree.add("AXButton", label));
  }
  window->children.push_back(tree.add("AXButton", "Stop generating"));
}

void BM_SampleControls(benchmark::State& state) {
  PlainTree tree;
  const int messages = static_cast<int>(state.range(0));
  buildConversation(tree, messages);
  const ApplicationSnapshot snapshot{1, "com.openai.chatgpt", Date{}};
  for (auto _ : state) {
    const Observation result = sampleControls(tree, snapshot, AccessibilityTrust::trusted);
    // The stop button is the last element reached. A result other than working means the walk
    // stopped early or missed it.
    if (result.activity != Activity::working) state.SkipWithError("walk missed the stop button");
    benchmark::DoNotOptimize(result);
  }
  // These are the elements under and including the window, with the application left out. For 200
  // messages that is 1 + 1 + 1000 + 1 = 1003.
  state.counters["elements"] = messages * 5 + 3;
  // An iteration-invariant rate multiplies the count by the iterations and divides by the elapsed
  // time, giving elements per second.
  state.counters["elements/s"] = benchmark::Counter(static_cast<double>(messages * 5 + 3),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SampleControls)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RunningApplications(benchmark::State& state) {
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto applications = runningApplications();
    listed = applications.size();
    benchmark::DoNotOptimize(applications);
  }
  // Only the count from the last iteration is reported.
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_RunningApplications)->Unit(benchmark::kMillisecond);

// One probe evaluation (fresh monitor, database query, every rollout read from its turn's offset) of one
// Codex process with `chats` working desktop chats, and one ChatGPT process.
void BM_ProbeEvaluation(benchmark::State& state) {
  testing::TempFolder home;
  testing::CodexFixture codex(home.path());
  const Date now = std::chrono::system_clock::now();
  const int chats = static_cast<int>(state.range(0));
  // Every chat gets a turn started now and never completed, so each one counts as working.
  for (int index = 0; index < chats; ++index) {
    const std::string id = "chat-" + std::to_string(index);
    codex.addThread(id);
    codex.startTurn(id, now);
  }
  testing::MemoryAccessibility accessibility;
  // Pid 2 is the ChatGPT process in the application list below, whose window the probe samples.
  buildConversation(accessibility, 2, 200);
  const std::vector<RunningApplication> applications = {
      {1, "com.openai.codex", now - std::chrono::seconds(60)},
      {2, "com.openai.chatgpt", now - std::chrono::seconds(60)}};
  for (auto _ : state) {
    const std::string report = probe(applications, home.path(), accessibility);
    // An rfind at position 0 is a prefix test: the report must begin with the working status line.
    if (report.rfind("Status: working\n", 0) != 0) state.SkipWithError(report.c_str());
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ProbeEvaluation)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
