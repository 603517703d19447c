#pragma once

// The reader of an app cache's GetItems reply, straight from the message body's bytes: the reply of a
// 5,000-element window is over a megabyte, and building a tree of values from it first costs thirty times
// what walking the bytes does. The bytes come from whatever app answered, so every length, offset, string
// and path is checked before it is used. Changes when the cache's layout does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glowmark::atspi {

// One element as the app's cache describes it.
struct Node {
  std::uint32_t role = 0;
  std::string name;
  std::string description;
  std::uint64_t states = 0;
  std::int32_t childCount = -1;
  std::vector<std::pair<std::int32_t, std::string>> children;  // (index in parent, path)
  // The cache lists every child: it leaves out the children of elements that manage their own
  // (long lists) and transient ones, and it learns of new children only after the app's next idle.
  bool childrenComplete = false;
};

// The most elements a reply may describe; a larger one is dropped whole, as is any malformed one.
inline constexpr std::size_t maxCacheElements = 100'000;

// A message body as it came: its signature, its bytes (starting at an 8-byte boundary of the message) and
// their byte order.
struct MessageBody {
  std::string_view signature;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  bool bigEndian = false;
};

// Reads a GetItems reply's body into `tree`, keeping the elements of `bus` alone. Two layouts are in use:
// the current one gives each element's index in its parent and its child count, the older one (still sent
// by Qt) lists the children themselves. A body of another signature, one that breaks the wire format
// anywhere, or one of more than maxCacheElements elements leaves `tree` empty and answers false.
bool readCacheBody(const MessageBody& body, const std::string& bus,
                   std::unordered_map<std::string, Node>& tree);

}  // namespace glowmark::atspi
