// Feeds arbitrary bytes to the rollout reader: once as a single line, and cut at line feeds as a
// transcript, checking after every line what must always hold of a lifecycle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex/Lifecycle.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkHolds(const glowmark::Lifecycle& lifecycle, bool failedBefore) {
  require(!failedBefore || lifecycle.parseFailed);
  require(lifecycle.activity != glowmark::Activity::unavailable);
  // Calls are registered only while a turn runs, and every way out of a turn clears them.
  require(lifecycle.turnRunning || lifecycle.waitingCalls.empty());
  for (const auto& [callId, indices] : lifecycle.asyncQuestions) require(!indices.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  glowmark::Lifecycle whole;
  whole.ingest(input);
  checkHolds(whole, false);

  glowmark::Lifecycle chat;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const bool failedBefore = chat.parseFailed;
    chat.ingest(input.substr(start, end - start));
    checkHolds(chat, failedBefore);
    start = end + 1;
  }

  (void)glowmark::parseTimestamp(input);
  return 0;
}
