#include "platform/linux/accessibility/AtspiCache.h"

#include <algorithm>

namespace glowmark::atspi {

std::uint64_t statesOf(GVariant* words) {
  std::uint64_t states = 0;
  const gsize count = g_variant_n_children(words);
  for (gsize index = 0; index < count && index < 2; ++index) {
    GVariantPtr word(g_variant_get_child_value(words, index));
    states |= static_cast<std::uint64_t>(g_variant_get_uint32(word.get())) << (32 * index);
  }
  return states;
}

namespace {

// Fields of a received value, read without g_variant_get: its "&s" conversions would make GLib
// serialise every item of a reply that GDBus built as a tree, which costs more than the whole rest.
class Fields {
 public:
  explicit Fields(GVariant* value) : value_(value) {}
  GVariantPtr at(gsize index) const { return GVariantPtr(g_variant_get_child_value(value_, index)); }
  std::string text(gsize index) const { return g_variant_get_string(at(index).get(), nullptr); }
  // The two strings of an object reference (so).
  std::pair<std::string, std::string> reference(gsize index) const {
    const GVariantPtr pair = at(index);
    const Fields fields(pair.get());
    return {fields.text(0), fields.text(1)};
  }

 private:
  GVariant* value_;
};

}  // namespace

// Reads GetItems's reply into `tree`. Two layouts are in use: the current one gives each element's index
// in its parent and its child count, the older one (still sent by Qt) lists the children themselves.
void readCache(GVariant* reply, const std::string& bus, std::unordered_map<std::string, Node>& tree) {
  const bool current = g_variant_is_of_type(reply, G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))"));
  const bool older = g_variant_is_of_type(reply, G_VARIANT_TYPE("(a((so)(so)(so)a(so)assusau))"));
  if (!current && !older) return;
  GVariantPtr items(g_variant_get_child_value(reply, 0));
  struct Link {
    std::string parent;
    std::int32_t index;
    std::string child;
  };
  std::vector<Link> links;
  const gsize count = g_variant_n_children(items.get());
  tree.reserve(count);
  links.reserve(count);
  // Field positions after the three references; the older layout has the child list in place of the
  // index and the count.
  const gsize name = current ? 6 : 5;
  for (gsize position = 0; position < count; ++position) {
    const GVariantPtr item(g_variant_get_child_value(items.get(), position));
    const Fields fields(item.get());
    auto [itemBus, path] = fields.reference(0);
    if (itemBus != bus) continue;
    Node& node = tree[path];
    node.name = fields.text(name);
    node.role = g_variant_get_uint32(fields.at(name + 1).get());
    node.description = fields.text(name + 2);
    node.states = statesOf(fields.at(name + 3).get());
    if (current) {
      node.childCount = g_variant_get_int32(fields.at(4).get());
      auto [parentBus, parentPath] = fields.reference(2);
      if (parentBus == bus)
        links.push_back({std::move(parentPath), g_variant_get_int32(fields.at(3).get()), path});
    } else {
      const GVariantPtr children = fields.at(3);
      const gsize listed = g_variant_n_children(children.get());
      node.childCount = static_cast<std::int32_t>(listed);
      for (gsize index = 0; index < listed; ++index) {
        auto [childBus, childPath] = Fields(children.get()).reference(index);
        // A child on another connection (an embedded app) has no place in this tree: ask for it.
        if (childBus != bus) node.childCount = -1;
        node.children.emplace_back(static_cast<std::int32_t>(index), std::move(childPath));
      }
    }
  }
  for (Link& link : links) {
    const auto parent = tree.find(link.parent);
    if (parent != tree.end()) parent->second.children.emplace_back(link.index, std::move(link.child));
  }
  for (auto& [path, node] : tree) {
    std::sort(node.children.begin(), node.children.end());
    node.childrenComplete =
        node.childCount >= 0 && node.children.size() == static_cast<std::size_t>(node.childCount);
  }
}

}  // namespace glowmark::atspi
