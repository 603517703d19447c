#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace glowmark {

// The longest line worth keeping: the JSON reader refuses longer documents anyway, so a longer line is
// unreadable and none of its bytes need to be held.
inline constexpr std::size_t kMaxLineBytes = std::size_t{128} << 20;

// Cuts `pending` + `chunk` at every line feed, calls `onLine(line, fromChunk)` for each complete
// non-empty line in order, and leaves the bytes after the last line feed in `pending`. Complete lines are
// handed out straight from the chunk (`fromChunk` true), so only the partial last line is ever copied.
//
// A line longer than `limit` is reported once through `onOverlong` as soon as it passes the limit; its
// bytes are dropped, and `skipping` stays set (with `pending` empty) until its line feed arrives.
template <typename OnLine, typename OnOverlong>
void frameLines(std::string& pending, bool& skipping, std::string_view chunk, OnLine&& onLine,
                OnOverlong&& onOverlong, std::size_t limit = kMaxLineBytes) {
  const char* start = chunk.data();
  const char* end = start + chunk.size();
  if (skipping || !pending.empty()) {
    auto* feed = static_cast<const char*>(std::memchr(start, '\n', chunk.size()));
    const std::size_t head = feed ? static_cast<std::size_t>(feed - start) : chunk.size();
    if (!skipping && pending.size() + head > limit) {
      std::string().swap(pending);  // gives the memory back, not only the length
      skipping = true;
      onOverlong();
    }
    if (feed == nullptr) {
      if (!skipping) pending.append(chunk);
      return;
    }
    start = feed + 1;
    if (skipping) {
      skipping = false;
    } else {
      pending.append(chunk.data(), head);
      std::string line = std::move(pending);
      pending.clear();
      onLine(std::string_view(line), false);
    }
  }
  while (start < end) {
    auto* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
    const std::size_t length = static_cast<std::size_t>((feed ? feed : end) - start);
    if (length > limit) {
      onOverlong();
      if (feed == nullptr) {
        skipping = true;
        return;
      }
    } else if (feed == nullptr) {
      pending.assign(start, end);
      return;
    } else if (length > 0) {
      onLine(std::string_view(start, length), true);
    }
    start = feed + 1;
  }
}

}  // namespace glowmark
