// Feeds arbitrary bytes to the rollout reader: once as a single line, and cut at line feeds as a
// transcript, checking after every line what must always hold of a lifecycle. Each line's fast scan is
// checked against simdjson's DOM parser, which must accept exactly the same lines and read the same
// members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "codex/Lifecycle.h"
#include "json/Json.h"
#include "json/RecordScan.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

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

void checkScan(std::string_view line) {
  const auto scan = glowmark::scanRecord(line);
  // The same line, followed by padding that would complete a cut record if it were read.
  std::unique_ptr<char[]> padded(new char[line.size() + glowmark::kLinePadding]);
  std::memcpy(padded.get(), line.data(), line.size());
  std::memset(padded.get() + line.size(), '}', glowmark::kLinePadding);
  const std::string_view paddedLine(padded.get(), line.size());
  for (const auto kernel : {glowmark::StringKernel::widest, glowmark::StringKernel::baseline}) {
    const auto other = glowmark::scanRecord(paddedLine, glowmark::LinePadding::readable, kernel);
    require(scan.has_value() == other.has_value());
    if (scan && other)
      require(scan->escaped == other->escaped && scan->type.has_value() == other->type.has_value() &&
              scan->unicodeEscapes == other->unicodeEscapes);
    // A \u escape noted where the line has none would be a kernel misreading its blocks.
    if (other && other->unicodeEscapes) require(line.find("\\u") != std::string_view::npos);
  }

  const bool accepted = glowmark::json::withDocument(glowmark::json::Level::record, line, [&](element root) {
    require(scan.has_value());
    require(scan->object == root.is_object());
    object record;
    if (!scan->object || scan->escaped || root.get(record) != simdjson::SUCCESS) return true;
    require(scan->type == glowmark::json::stringMember(record, "type"));
    require(scan->timestamp == glowmark::json::stringMember(record, "timestamp"));
    const auto payload = glowmark::json::objectMember(record, "payload");
    require(scan->payloadObject == payload.has_value());
    if (!payload) return true;
    require(scan->payloadType == glowmark::json::stringMember(*payload, "type"));
    require(scan->name == glowmark::json::stringMember(*payload, "name"));
    require(scan->callId == glowmark::json::stringMember(*payload, "call_id"));
    require(scan->role == glowmark::json::stringMember(*payload, "role"));
    require(scan->originator == glowmark::json::stringMember(*payload, "originator"));
    return true;
  });
  require(accepted == scan.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  glowmark::Lifecycle whole;
  whole.ingest(input);
  checkHolds(whole, false);
  checkScan(input);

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
