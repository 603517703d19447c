#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace glowmark {

// Cuts `pending` + `chunk` at every line feed, calls `onLine(line, fromChunk)` for each complete
// non-empty line in order, and leaves the bytes after the last line feed in `pending`. Complete lines are
// handed out straight from the chunk (`fromChunk` true), so only the partial last line is ever copied.
template <typename OnLine>
void frameLines(std::string& pending, std::string_view chunk, OnLine&& onLine) {
  const char* start = chunk.data();
  const char* end = start + chunk.size();
  if (!pending.empty()) {
    auto* feed = static_cast<const char*>(std::memchr(start, '\n', chunk.size()));
    if (feed == nullptr) {
      pending.append(chunk);
      return;
    }
    pending.append(start, feed);
    std::string line = std::move(pending);
    pending.clear();
    onLine(std::string_view(line), false);
    start = feed + 1;
  }
  while (start < end) {
    auto* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
    if (feed == nullptr) {
      pending.assign(start, end);
      return;
    }
    if (feed != start) onLine(std::string_view(start, static_cast<std::size_t>(feed - start)), true);
    start = feed + 1;
  }
}

}  // namespace glowmark
