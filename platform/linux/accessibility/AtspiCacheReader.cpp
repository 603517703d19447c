#include "platform/linux/accessibility/AtspiCacheReader.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace glowmark::atspi {

namespace {

constexpr std::string_view currentLayout = "a((so)(so)(so)iiassusau)";
constexpr std::string_view olderLayout = "a((so)(so)(so)a(so)assusau)";
// The wire format's limit for one array.
constexpr std::uint32_t maxArrayBytes = 64U * 1024 * 1024;

// A cursor over the body. The first fault makes every later read empty and the whole read a failure, so
// the walk needs no check after each field, only before it trusts a count.
class Cursor {
 public:
  explicit Cursor(const MessageBody& body) : body_(body) {}

  bool failed() const { return failed_; }
  bool atEnd() const { return !failed_ && position_ == body_.size; }
  std::size_t position() const { return position_; }
  void fail() { failed_ = true; }

  void align(std::size_t boundary) {
    const std::size_t padded = (position_ + boundary - 1) & ~(boundary - 1);
    if (padded > body_.size) return fail();
    // Padding must be zero bytes.
    for (std::size_t index = position_; index < padded; ++index) {
      if (body_.data[index] != 0) return fail();
    }
    position_ = padded;
  }

  std::uint32_t u32() {
    align(4);
    if (failed_ || body_.size - position_ < 4) {
      fail();
      return 0;
    }
    const unsigned char* bytes = body_.data + position_;
    position_ += 4;
    if (body_.bigEndian) {
      return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    }
    return static_cast<std::uint32_t>(bytes[3]) << 24 | static_cast<std::uint32_t>(bytes[2]) << 16 |
           static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[0];
  }

  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

  // A string: valid UTF-8, without a NUL inside, ended by one.
  std::string_view text() {
    const std::uint32_t length = u32();
    if (failed_ || body_.size - position_ <= length) {
      fail();
      return {};
    }
    const char* start = reinterpret_cast<const char*>(body_.data + position_);
    if (start[length] != '\0' || std::memchr(start, '\0', length) != nullptr ||
        g_utf8_validate(start, length, nullptr) == FALSE) {
      fail();
      return {};
    }
    position_ += length + 1;
    return {start, length};
  }

  // An object path, as the later calls to the element need it.
  std::string_view path() {
    const std::string_view value = text();
    // text() ends every value it gives with a NUL, so the check may read it as a C string.
    if (!failed_ && g_variant_is_object_path(value.data()) == FALSE) fail();
    return failed_ ? std::string_view() : value;
  }

  // Starts an array of elements aligned to `boundary`; answers where it ends.
  std::size_t array(std::size_t boundary) {
    const std::uint32_t length = u32();
    align(boundary);
    if (failed_ || length > maxArrayBytes || body_.size - position_ < length) {
      fail();
      return position_;
    }
    return position_ + length;
  }

  // Whether another element of the array ending at `end` follows; past the end is a fault.
  bool more(std::size_t end) {
    if (failed_ || position_ > end) {
      fail();
      return false;
    }
    return position_ < end;
  }

 private:
  const MessageBody& body_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

struct Reference {
  std::string_view bus;
  std::string_view path;
};

Reference reference(Cursor& cursor) {
  cursor.align(8);
  const std::string_view bus = cursor.text();
  return {bus, cursor.path()};
}

struct Link {
  std::string parent;
  std::int32_t index;
  std::string child;
};

bool walk(const MessageBody& body, bool current, const std::string& bus,
          std::unordered_map<std::string, Node>& tree) {
  Cursor cursor(body);
  const std::size_t end = cursor.array(8);
  std::vector<Link> links;
  std::size_t count = 0;
  while (cursor.more(end)) {
    if (++count > maxCacheElements) return false;
    cursor.align(8);
    const Reference self = reference(cursor);
    (void)reference(cursor);  // the application
    Node node;
    Reference parent;
    std::int32_t index = 0;
    bool embedded = false;
    std::vector<std::pair<std::int32_t, std::string>> children;
    if (current) {
      parent = reference(cursor);
      index = cursor.i32();
      node.childCount = cursor.i32();
    } else {
      (void)reference(cursor);  // the parent: the child lists say the same
      const std::size_t listEnd = cursor.array(8);
      while (cursor.more(listEnd)) {
        const Reference child = reference(cursor);
        // A child on another connection (an embedded app) has no place in this tree: ask for it.
        if (child.bus != bus) embedded = true;
        children.emplace_back(static_cast<std::int32_t>(children.size()), std::string(child.path));
      }
      node.childCount = embedded ? -1 : static_cast<std::int32_t>(children.size());
    }
    const std::size_t interfacesEnd = cursor.array(4);
    while (cursor.more(interfacesEnd)) (void)cursor.text();
    const std::string_view name = cursor.text();
    node.role = cursor.u32();
    const std::string_view description = cursor.text();
    const std::size_t statesEnd = cursor.array(4);
    for (unsigned word = 0; cursor.more(statesEnd); ++word) {
      const std::uint32_t bits = cursor.u32();
      if (word < 2) node.states |= static_cast<std::uint64_t>(bits) << (32 * word);
    }
    if (cursor.failed()) return false;
    if (self.bus != bus) continue;
    node.name = name;
    node.description = description;
    node.children = std::move(children);
    if (current && parent.bus == bus)
      links.push_back({std::string(parent.path), index, std::string(self.path)});
    tree[std::string(self.path)] = std::move(node);
  }
  if (!cursor.atEnd()) return false;
  for (Link& link : links) {
    const auto found = tree.find(link.parent);
    if (found != tree.end()) found->second.children.emplace_back(link.index, std::move(link.child));
  }
  for (auto& [path, node] : tree) {
    std::sort(node.children.begin(), node.children.end());
    node.childrenComplete =
        node.childCount >= 0 && node.children.size() == static_cast<std::size_t>(node.childCount);
  }
  return true;
}

}  // namespace

bool readCacheBody(const MessageBody& body, const std::string& bus,
                   std::unordered_map<std::string, Node>& tree) {
  tree.clear();
  const bool current = body.signature == currentLayout;
  if ((!current && body.signature != olderLayout) || body.data == nullptr) return false;
  if (walk(body, current, bus, tree)) return true;
  tree.clear();
  return false;
}

}  // namespace glowmark::atspi
