/*
 * Keeps each element as a Node in a vector indexed by id minus one and hands out fresh Handle
 * objects that carry only the owning service, the id and a hash. Every operation maps a handle
 * back to its node through idOf, which rejects handles of another service. Element lists are
 * stored as ids and turned into fresh handles on each read, and reads are counted per attribute.
 * One mutex guards nodes, observers, trust and the logs. fire() collects matching callbacks under
 * it and calls them after releasing it.
 */
#include "tests/support/MemoryAccessibility.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

namespace glowmark::testing {

// Equality uses owner and id but never the hash, so two nodes given the same hash through
// makeElement collide in hash() yet stay unequal.
class MemoryAccessibility::Handle final : public AccessibilityElement {
 public:
  Handle(const MemoryAccessibility* owner, std::uint64_t id, std::size_t hash)
      : owner_(owner), id_(id), hash_(hash) {}

  std::size_t hash() const override { return hash_; }
  bool equals(const AccessibilityElement& other) const override {
    // The cast makes an element of any other Accessibility implementation simply unequal.
    const auto* handle = dynamic_cast<const Handle*>(&other);
    return handle != nullptr && handle->owner_ == owner_ && handle->id_ == id_;
  }

  const MemoryAccessibility* owner() const { return owner_; }
  std::uint64_t id() const { return id_; }

 private:
  const MemoryAccessibility* owner_;
  std::uint64_t id_;
  std::size_t hash_;
};

// Holds a back pointer that the service nulls in its destructor; each method checks it first and
// otherwise does nothing.
class MemoryAccessibility::Observer final : public AccessibilityObserver {
 public:
  Observer(MemoryAccessibility* service, std::int32_t pid, AccessibilityCallback callback)
      : service_(service), callback_(std::move(callback)) {
    state_.pid = pid;
  }

  // Removing itself under the service's lock keeps observers() and fire() from reaching a
  // destroyed observer.
  ~Observer() override {
    if (service_ == nullptr) return;
    std::lock_guard lock(service_->mutex_);
    std::erase(service_->observers_, this);
  }

  void addNotification(const Element& element, std::string_view notification, void* context) override {
    if (service_ == nullptr) return;
    std::lock_guard lock(service_->mutex_);
    // Duplicates are kept, so registering the same element and notification twice makes fire()
    // deliver twice.
    state_.registrations.push_back({element, std::string(notification), context});
  }

  void attachToMainLoop() override {
    if (service_ == nullptr) return;
    std::lock_guard lock(service_->mutex_);
    state_.attached = true;
    service_->attachLog_.push_back("attach " + std::to_string(state_.pid));
  }

  void detachFromMainLoop() override {
    if (service_ == nullptr) return;
    std::lock_guard lock(service_->mutex_);
    state_.attached = false;
    service_->attachLog_.push_back("detach " + std::to_string(state_.pid));
  }

  MemoryAccessibility* service_;
  AccessibilityCallback callback_;
  ObserverState state_;
};

MemoryAccessibility::MemoryAccessibility() = default;

MemoryAccessibility::~MemoryAccessibility() {
  // An observer may outlive the service (a controller torn down after its test's tree); it then
  // simply stops recording.
  std::lock_guard lock(mutex_);
  for (Observer* observer : observers_) observer->service_ = nullptr;
}

// Caller holds mutex_. Ids start at 1 so that idOf can use 0 for "not ours": the first node gets
// id 1 at index 0. The default hash derives from the id.
std::uint64_t MemoryAccessibility::newNode(std::optional<std::size_t> hash) {
  const std::uint64_t id = nodes_.size() + 1;
  Node node;
  node.hash = hash.value_or(std::hash<std::uint64_t>{}(id));
  nodes_.push_back(std::move(node));
  return id;
}

std::uint64_t MemoryAccessibility::idOf(const Element& element) const {
  // A null element also gives null here, so it maps to 0 like a foreign one.
  const auto* handle = dynamic_cast<const Handle*>(element.get());
  if (handle == nullptr || handle->owner() != this) return 0;
  return handle->id();
}

// The id must be one that newNode returned; the node's hash is copied into the handle.
Element MemoryAccessibility::handleFor(std::uint64_t id) const {
  return std::make_shared<Handle>(this, id, nodes_[id - 1].hash);
}

void MemoryAccessibility::appendLocked(std::uint64_t parent, std::string_view attribute,
                                       std::uint64_t child) {
  // A missing attribute is default-constructed as an empty id list, its variant's first kind.
  auto& slot = nodes_[parent - 1].attributes[std::string(attribute)];
  auto* list = std::get_if<std::vector<std::uint64_t>>(&slot);
  // An attribute holding another kind, such as a title string or a Failure, is replaced by an
  // empty list before the append.
  if (list == nullptr) {
    slot = std::vector<std::uint64_t>{};
    list = std::get_if<std::vector<std::uint64_t>>(&slot);
  }
  list->push_back(child);
}

Element MemoryAccessibility::makeElement(std::optional<std::size_t> hash) {
  std::lock_guard lock(mutex_);
  return handleFor(newNode(hash));
}

Element MemoryAccessibility::application(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // The 0 placeholder is overwritten only on first insertion, so every later call for this pid
  // returns the same node.
  auto [it, inserted] = applications_.try_emplace(pid, 0);
  if (inserted) {
    it->second = newNode(std::nullopt);
    nodes_[it->second - 1].attributes["AXRole"] = std::string("AXApplication");
  }
  return handleFor(it->second);
}

Element MemoryAccessibility::addWindow(std::int32_t pid) {
  // application() takes and releases the lock before it is taken here, because std::mutex is not
  // recursive.
  const Element app = application(pid);
  std::lock_guard lock(mutex_);
  const std::uint64_t id = newNode(std::nullopt);
  nodes_[id - 1].attributes["AXRole"] = std::string("AXWindow");
  appendLocked(idOf(app), ax::windows, id);
  return handleFor(id);
}

Element MemoryAccessibility::addElement(const Element& parent, std::string_view role) {
  std::lock_guard lock(mutex_);
  const std::uint64_t parentId = idOf(parent);
  if (parentId == 0) throw std::invalid_argument("element of another accessibility service");
  const std::uint64_t id = newNode(std::nullopt);
  nodes_[id - 1].attributes["AXRole"] = std::string(role);
  appendLocked(parentId, ax::children, id);
  return handleFor(id);
}

Element MemoryAccessibility::addButton(const Element& parent, std::string_view title,
                                       std::optional<bool> enabled) {
  // addElement and set each lock on their own, so no lock is held across these calls.
  Element button = addElement(parent, ax::buttonRole);
  set(button, ax::title, std::string(title));
  if (enabled) set(button, ax::enabled, *enabled);
  return button;
}

Element MemoryAccessibility::addSheet(const Element& parent) {
  std::lock_guard lock(mutex_);
  const std::uint64_t parentId = idOf(parent);
  if (parentId == 0) throw std::invalid_argument("element of another accessibility service");
  const std::uint64_t id = newNode(std::nullopt);
  nodes_[id - 1].attributes["AXRole"] = std::string("AXSheet");
  appendLocked(parentId, ax::sheets, id);
  return handleFor(id);
}

void MemoryAccessibility::appendElement(const Element& parent, std::string_view attribute,
                                        const Element& child) {
  std::lock_guard lock(mutex_);
  const std::uint64_t parentId = idOf(parent);
  const std::uint64_t childId = idOf(child);
  if (parentId == 0 || childId == 0) throw std::invalid_argument("element of another accessibility service");
  appendLocked(parentId, attribute, childId);
}

void MemoryAccessibility::set(const Element& element, std::string_view attribute, Value value) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = idOf(element);
  if (id == 0) throw std::invalid_argument("element of another accessibility service");
  // Element lists are turned into node ids below, and each child must belong to this service;
  // every other kind, including Failure and OtherKind, is stored as is.
  auto& slot = nodes_[id - 1].attributes[std::string(attribute)];
  std::visit(
      [&](auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::vector<Element>>) {
          std::vector<std::uint64_t> ids;
          for (const Element& child : held) {
            const std::uint64_t childId = idOf(child);
            if (childId == 0) throw std::invalid_argument("element of another accessibility service");
            ids.push_back(childId);
          }
          slot = std::move(ids);
        } else {
          slot = std::move(held);
        }
      },
      value);
}

void MemoryAccessibility::unset(const Element& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = idOf(element);
  // Unlike set, an element of another service is ignored here rather than rejected.
  if (id == 0) return;
  auto& attributes = nodes_[id - 1].attributes;
  if (auto it = attributes.find(attribute); it != attributes.end()) attributes.erase(it);
}

// Changes the trust without calling the watcher; announceTrusted does both.
void MemoryAccessibility::setTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void MemoryAccessibility::announceTrusted(bool trusted) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
    // The watcher is copied under the lock and called after it, so it may call isProcessTrusted
    // without deadlock.
    watcher = trustWatcher_;
  }
  if (watcher) watcher();
}

Subscription MemoryAccessibility::watchTrust(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  // Only one watcher is kept; a later call replaces the earlier one.
  trustWatcher_ = std::move(handler);
  return Subscription([this] {
    std::lock_guard again(mutex_);
    trustWatcher_ = nullptr;
  });
}

int MemoryAccessibility::readCount(const Element& element, std::string_view attribute) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = idOf(element);
  if (id == 0) return 0;
  const auto& reads = nodes_[id - 1].reads;
  auto it = reads.find(attribute);
  return it == reads.end() ? 0 : it->second;
}

int MemoryAccessibility::promptCount() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

void MemoryAccessibility::refuseObservers(std::int32_t pid, bool refuse) {
  std::lock_guard lock(mutex_);
  refused_[pid] = refuse;
}

std::vector<MemoryAccessibility::ObserverState> MemoryAccessibility::observers() const {
  std::lock_guard lock(mutex_);
  std::vector<ObserverState> states;
  // Copies each state, so the test gets a snapshot that later registrations do not change.
  for (const Observer* observer : observers_) states.push_back(observer->state_);
  return states;
}

std::vector<std::string> MemoryAccessibility::attachLog() const {
  std::lock_guard lock(mutex_);
  return attachLog_;
}

// Example: two attached observers, one registered twice for (window, "AXFocusedUIElementChanged")
// and one not attached, gives two deliveries and returns 2.
int MemoryAccessibility::fire(const Element& element, std::string_view notification) {
  struct Delivery {
    AccessibilityCallback callback;
    void* context;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (const Observer* observer : observers_) {
      if (!observer->state_.attached) continue;
      for (const Registration& registration : observer->state_.registrations) {
        // Matching by equals() lets a handle from any read of the same node match the registered
        // one.
        if (registration.notification == notification && registration.element->equals(*element)) {
          deliveries.push_back({observer->callback_, registration.context});
        }
      }
    }
  }
  // Called outside the lock, so a callback may read or change the tree or add registrations.
  for (const Delivery& delivery : deliveries) delivery.callback(element, notification, delivery.context);
  return static_cast<int>(deliveries.size());
}

bool MemoryAccessibility::isProcessTrusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool MemoryAccessibility::isProcessTrustedPrompting() {
  std::lock_guard lock(mutex_);
  // Counts every prompting check, whatever the trust answer.
  ++prompts_;
  return trusted_;
}

Element MemoryAccessibility::applicationElement(std::int32_t pid) {
  return application(pid);
}

std::optional<MemoryAccessibility::Value> MemoryAccessibility::read(const Element& element,
                                                                    std::string_view attribute) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = element ? idOf(element) : 0;
  // A null element or one of another service gives no value and is not counted.
  if (id == 0) return std::nullopt;
  Node& node = nodes_[id - 1];
  // The read is counted before the lookup, so reads of missing attributes count too.
  if (auto count = node.reads.find(attribute); count != node.reads.end()) {
    ++count->second;
  } else {
    node.reads.emplace(std::string(attribute), 1);
  }
  auto it = node.attributes.find(attribute);
  if (it == node.attributes.end()) return std::nullopt;
  return std::visit(
      [&](const auto& held) -> Value {
        using T = std::decay_t<decltype(held)>;
        // Stored ids become fresh handles on every read, so no two reads share a handle object.
        if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
          std::vector<Element> handles;
          handles.reserve(held.size());
          for (std::uint64_t child : held) handles.push_back(handleFor(child));
          return handles;
        } else {
          // Failure and OtherKind come back as values; the typed getters below turn them into
          // nullopt.
          return held;
        }
      },
      it->second);
}

std::optional<std::vector<Element>> MemoryAccessibility::elements(const Element& element,
                                                                  std::string_view attribute) {
  auto value = read(element, attribute);
  if (!value) return std::nullopt;
  // A value of any other kind, such as a string or a Failure, reads as absent.
  if (auto* list = std::get_if<std::vector<Element>>(&*value)) return std::move(*list);
  return std::nullopt;
}

std::optional<std::string> MemoryAccessibility::text(const Element& element, std::string_view attribute) {
  auto value = read(element, attribute);
  if (!value) return std::nullopt;
  if (auto* string = std::get_if<std::string>(&*value)) return std::move(*string);
  return std::nullopt;
}

std::optional<bool> MemoryAccessibility::boolean(const Element& element, std::string_view attribute) {
  auto value = read(element, attribute);
  if (!value) return std::nullopt;
  if (auto* flag = std::get_if<bool>(&*value)) return *flag;
  return std::nullopt;
}

std::unique_ptr<AccessibilityObserver> MemoryAccessibility::createObserver(std::int32_t pid,
                                                                           AccessibilityCallback callback) {
  std::lock_guard lock(mutex_);
  // A pid that was refused and later allowed again gets observers again.
  if (auto it = refused_.find(pid); it != refused_.end() && it->second) return nullptr;
  auto observer = std::make_unique<Observer>(this, pid, std::move(callback));
  // The raw pointer stays listed until the observer's destructor removes it.
  observers_.push_back(observer.get());
  return observer;
}

}  // namespace glowmark::testing
