#pragma once

// An app's accessibility tree as its cache describes it: the elements this backend hands out, what one
// read of an app shares (the tree, fetched once with a single call). Changes when the cache's layout or the
// elements' identity does.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/linux/accessibility/AtspiCacheReader.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark::atspi {

// What one read of an application shares with every element reached from it: the app's cached tree,
// fetched once with a single call, and whether the app stopped answering. Its lifetime is one walk.
struct Walk {
  Walk(std::string bus, GObjectPtr<GDBusConnection> connection, std::string address)
      : bus(std::move(bus)), connection(std::move(connection)), address(std::move(address)) {}

  const std::string bus;
  const GObjectPtr<GDBusConnection> connection;
  const std::string address;  // the accessibility bus's, where the cache is asked for
  std::once_flag treeLoaded;
  std::unordered_map<std::string, Node> tree;  // written once, inside treeLoaded
  std::atomic<bool> unresponsive{false};
  std::atomic<bool> noHelpText{false};
};

class AtspiElement final : public AccessibilityElement {
 public:
  AtspiElement(std::string bus, std::string path, std::shared_ptr<Walk> walk, bool application)
      : bus(std::move(bus)),
        path(std::move(path)),
        walk(std::move(walk)),
        application(application),
        hash_(std::hash<std::string>{}(this->bus) * 31 + std::hash<std::string>{}(this->path)) {}

  std::size_t hash() const override { return hash_; }
  bool equals(const AccessibilityElement& other) const override {
    const auto* element = dynamic_cast<const AtspiElement*>(&other);
    return element != nullptr && element->bus == bus && element->path == path;
  }

  const std::string bus;
  const std::string path;
  const std::shared_ptr<Walk> walk;  // null for elements that events name
  const bool application;

 private:
  const std::size_t hash_;
};

inline const AtspiElement* asAtspi(const Element& element) {
  return dynamic_cast<const AtspiElement*>(element.get());
}

// The state bits of a GetState reply's or a cache item's word array.
std::uint64_t statesOf(GVariant* words);

}  // namespace glowmark::atspi
