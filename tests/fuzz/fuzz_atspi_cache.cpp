// Feeds arbitrary bytes to the accessibility cache's reader as a GetItems reply's body. The first byte
// picks the layout (bit 0: the older one) and the byte order (bit 1: big-endian); the rest is the body,
// copied to an 8-byte boundary as a message holds it. Whatever the bytes, the reader either gives a tree
// that holds together or none at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/linux/accessibility/AtspiCacheReader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool older = (data[0] & 1U) != 0;
  const bool bigEndian = (data[0] & 2U) != 0;
  const std::size_t length = size - 1;
  // Exactly as long as the body, so that a read past it is caught by AddressSanitizer; the allocator
  // aligns it to 16 bytes.
  const auto body = std::make_unique<unsigned char[]>(length);
  if (length > 0) std::memcpy(body.get(), data + 1, length);
  const unsigned char* bytes = body.get();
  std::unordered_map<std::string, glowmark::atspi::Node> tree;
  const glowmark::atspi::MessageBody message{
      older ? "a((so)(so)(so)a(so)assusau)" : "a((so)(so)(so)iiassusau)", bytes, length, bigEndian};
  const bool read = glowmark::atspi::readCacheBody(message, ":1.5", tree);
  require(read || tree.empty());
  require(tree.size() <= glowmark::atspi::maxCacheElements);
  for (const auto& [path, node] : tree) {
    require(!path.empty() && path.front() == '/');
    require(!node.childrenComplete || node.children.size() == static_cast<std::size_t>(node.childCount));
    for (std::size_t index = 1; index < node.children.size(); ++index) {
      require(!(node.children[index] < node.children[index - 1]));
    }
  }
  return 0;
}
