#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Accessibility.h"

namespace glowmark::testing {

// An in-memory accessibility service for tests: a tree of elements per process that a test builds,
// breaks and observes.
//
// Like the platform, every read hands out a fresh handle object for each element, so code under test
// must compare elements with equals()/hash(), never by pointer. Two handles of one node are equal;
// distinct nodes are never equal, even when a test gives them the same hash value.
//
// Thread safety: building, reads and observer bookkeeping may happen on any thread (the sampler reads
// from a worker). fire() calls callbacks on the calling thread, outside the internal lock.
class MemoryAccessibility final : public Accessibility {
 public:
  // What a failed read looks like to the caller is always the same (absent); these let a test pick
  // which of the platform's ways of failing an attribute stands behind it.
  enum class Failure { error, noValue };

  // An attribute value of an unexpected kind, e.g. a number where a list of elements was expected.
  struct OtherKind {};

  using Value = std::variant<std::vector<Element>, std::string, bool, Failure, OtherKind>;

  MemoryAccessibility();
  ~MemoryAccessibility() override;
  MemoryAccessibility(const MemoryAccessibility&) = delete;
  MemoryAccessibility& operator=(const MemoryAccessibility&) = delete;

  // ---- Building the tree -------------------------------------------------------------------------

  // A new element with no attributes. `hash` lets a test make distinct elements collide.
  Element makeElement(std::optional<std::size_t> hash = std::nullopt);

  // The application element of `pid`, created on first use. applicationElement() returns the same node.
  Element application(std::int32_t pid);

  // A new element with role "AXWindow", appended to the application's "AXWindows".
  Element addWindow(std::int32_t pid);

  // A new element with role "AXButton" and the given "AXTitle", appended to `parent`'s "AXChildren".
  // `enabled` absent leaves "AXEnabled" unset.
  Element addButton(const Element& parent, std::string_view title, std::optional<bool> enabled = true);

  // A new element with `role`, appended to `parent`'s "AXChildren".
  Element addElement(const Element& parent, std::string_view role);

  // A new element with role "AXSheet", appended to `parent`'s "AXSheets".
  Element addSheet(const Element& parent);

  // Appends an existing element to a list attribute: shared children and cycles are built this way.
  void appendElement(const Element& parent, std::string_view attribute, const Element& child);

  // Sets any attribute to any value, including a failure or a value of another kind.
  void set(const Element& element, std::string_view attribute, Value value);
  // Removes the attribute: reads of it give no value.
  void unset(const Element& element, std::string_view attribute);

  void setTrusted(bool trusted);
  // Sets the trust and announces it to the watcher, as the desktop's switch does.
  void announceTrusted(bool trusted);

  // ---- Inspecting --------------------------------------------------------------------------------

  // Number of attribute reads of `attribute` on `element` so far (all kinds of read).
  int readCount(const Element& element, std::string_view attribute) const;
  // Number of calls to isProcessTrustedPrompting().
  int promptCount() const;

  // ---- Observers ---------------------------------------------------------------------------------

  struct Registration {
    Element element;
    std::string notification;
    void* context = nullptr;
  };

  struct ObserverState {
    std::int32_t pid = 0;
    bool attached = false;
    std::vector<Registration> registrations;
  };

  // createObserver() for `pid` gives null while refused.
  void refuseObservers(std::int32_t pid, bool refuse = true);

  // The live (not yet destroyed) observers, in creation order.
  std::vector<ObserverState> observers() const;

  // Every attach and detach so far, in order, as "attach <pid>" / "detach <pid>".
  std::vector<std::string> attachLog() const;

  // Delivers `notification` about `element` to every attached observer registered for that element and
  // notification, as the platform would on the main loop. Returns the number of callbacks made.
  int fire(const Element& element, std::string_view notification);

  // ---- Accessibility -----------------------------------------------------------------------------

  bool isProcessTrusted() override;
  bool isProcessTrustedPrompting() override;
  Element applicationElement(std::int32_t pid) override;
  std::optional<std::vector<Element>> elements(const Element& element, std::string_view attribute) override;
  std::optional<std::string> text(const Element& element, std::string_view attribute) override;
  std::optional<bool> boolean(const Element& element, std::string_view attribute) override;
  std::unique_ptr<AccessibilityObserver> createObserver(std::int32_t pid,
                                                        AccessibilityCallback callback) override;
  Subscription watchTrust(std::function<void()> handler) override;

 private:
  class Handle;
  class Observer;
  struct Node {
    std::size_t hash = 0;
    // Element lists are stored as node ids so that reads can hand out fresh handles.
    std::map<std::string, std::variant<std::vector<std::uint64_t>, std::string, bool, Failure, OtherKind>,
             std::less<>>
        attributes;
    std::map<std::string, int, std::less<>> reads;
  };

  std::uint64_t newNode(std::optional<std::size_t> hash);
  std::uint64_t idOf(const Element& element) const;
  Element handleFor(std::uint64_t id) const;
  std::optional<Value> read(const Element& element, std::string_view attribute);
  void appendLocked(std::uint64_t parent, std::string_view attribute, std::uint64_t child);

  mutable std::mutex mutex_;
  std::vector<Node> nodes_;  // index = node id - 1
  std::map<std::int32_t, std::uint64_t> applications_;
  std::map<std::int32_t, bool> refused_;
  bool trusted_ = true;
  int prompts_ = 0;
  std::function<void()> trustWatcher_;
  std::vector<Observer*> observers_;
  std::vector<std::string> attachLog_;

  friend class Observer;
};

}  // namespace glowmark::testing
