#include "codex/SourceMonitor.h"

#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "codex/ReadOnlyFile.h"
#include "codex/StateDatabase.h"
#include "model/ApplicationSnapshot.h"

namespace glowmark {
namespace {

// Reads until the first line feed (or the end of the file) and interprets the line before it, so a
// transcript tailed from far inside still learns who started the chat. Bytes after it are dropped.
bool readHeader(const std::string& path, Transcript& transcript, std::span<char> buffer) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return false;
  std::string header;
  const char* feed = nullptr;
  while (feed == nullptr) {
    auto count = file->read(buffer);
    if (!count) return false;
    if (*count == 0) break;
    feed = static_cast<const char*>(std::memchr(buffer.data(), '\n', *count));
    header.append(buffer.data(), feed ? static_cast<std::size_t>(feed - buffer.data()) : *count);
  }
  if (feed != nullptr) transcript.lifecycle.ingest(header);
  return true;
}

// Reads from the working copy's offset to the end of the open file.
bool tail(ReadOnlyFile& file, std::uint64_t end, Transcript& working, std::span<char> buffer) {
  // Shorter than what was already read: truncated or replaced, so start over from the first byte.
  if (end < working.offset) working = Transcript{};
  if (!file.seek(working.offset)) return false;
  for (;;) {
    auto count = file.read(buffer);
    if (!count) return false;
    if (*count == 0) return true;
    working.offset += *count;
    working.consume(std::string_view(buffer.data(), *count), LinePadding::readable);
  }
}

void keepLatest(std::optional<Date>& latest, const std::optional<Date>& candidate) {
  if (candidate && (!latest || *latest <= *candidate)) latest = candidate;
}

Observation failure(std::string detail) {
  Observation observation;
  observation.activity = Activity::unavailable;
  observation.detail = std::move(detail);
  observation.sources = {std::string(codexDisplayName)};
  return observation;
}

}  // namespace

const Transcript* SourceMonitor::refresh(const std::string& path, std::int64_t byteOffset) {
  // A line has no length cap, so a runaway one can exhaust memory: that is this file's failure, never
  // the evaluation's, and the stored entry is still untouched.
  try {
    return refreshOrFail(path, byteOffset);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const Transcript* SourceMonitor::refreshOrFail(const std::string& path, std::int64_t byteOffset) {
  // The bytes past the last read are padding for the JSON reader, zeroed once so they are never
  // uninitialised memory.
  if (!readBuffer_) readBuffer_ = std::make_unique<char[]>(readSize + kLinePadding);
  std::span<char> buffer(readBuffer_.get(), readSize);
  auto stored = transcripts.find(path);
  // Nothing new, checked with one stat rather than an open, a size query and a close (closing a file
  // that inotify watches is costly): with a thousand followed chats this is most of a run.
  if (struct stat info; stored != transcripts.end() && ::stat(path.c_str(), &info) == 0 &&
                        S_ISREG(info.st_mode) &&
                        static_cast<std::uint64_t>(info.st_size) == stored->second.offset) {
    return &stored->second;
  }

  Transcript working;
  if (stored == transcripts.end()) {
    if (!readHeader(path, working, buffer)) return nullptr;
    if (byteOffset > 0) working.offset = static_cast<std::uint64_t>(byteOffset);
  }
  auto file = ReadOnlyFile::open(path);
  if (!file) return nullptr;
  auto end = file->endOffset();
  if (!end) return nullptr;
  if (stored != transcripts.end()) {
    // Nothing new, the common case for every followed chat: the stored entry is already the result.
    if (*end == stored->second.offset) return &stored->second;
    // Work on a copy so a failure below leaves the stored entry exactly as it was. Room for one more
    // read spares a second copy of a long partial line when the next chunk is appended to it.
    working.offset = stored->second.offset;
    working.lifecycle = stored->second.lifecycle;
    if (!stored->second.pending.empty()) {
      working.pending.reserve(stored->second.pending.size() + readSize);
      working.pending = stored->second.pending;
    }
  }
  if (!tail(*file, *end, working, buffer)) return nullptr;
  file->close();
  if (stored != transcripts.end()) {
    stored->second = std::move(working);
    return &stored->second;
  }
  return &transcripts.insert_or_assign(path, std::move(working)).first->second;
}

std::optional<Transcript> SourceMonitor::refreshTranscript(const std::string& path, std::int64_t byteOffset) {
  const Transcript* refreshed = refresh(path, byteOffset);
  if (refreshed == nullptr) return std::nullopt;
  return *refreshed;
}

Observation SourceMonitor::localObservation(Date launch, DatabaseState database) {
  std::vector<Activity> activities;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  bool failed = false;

  auto visit = [&](const std::string& path, std::int64_t byteOffset) {
    const Transcript* transcript = refresh(path, byteOffset);
    if (transcript == nullptr) {
      failed = true;
      return;
    }
    const Lifecycle& lifecycle = transcript->lifecycle;
    if (!lifecycle.desktop) return;
    activities.push_back(effectiveActivity(lifecycle, launch));
    activePaths.insert(path);
    keepLatest(lastEvent, lifecycle.lastEvent);
    keepLatest(completionEvent, lifecycle.completionEvent);
  };

  const std::int64_t threshold = thresholdSeconds(launch);
  const auto kept = answers_.find(threshold);
  databaseBusy_ = false;
  answered_ = true;
  RolloutQueryOutcome outcome = RolloutQueryOutcome::complete;
  if (database == DatabaseState::unchanged && kept != answers_.end()) {
    for (const auto& [path, byteOffset] : kept->second) visit(path, byteOffset);
  } else {
    // The rows are gathered first and visited after the connection has closed, so the read lock is
    // held only for the query and never while rollouts are read.
    Rows rows;
    outcome = readActiveRollouts(home_, launch, [&](const std::string& path, std::int64_t byteOffset) {
      rows.emplace_back(path, byteOffset);
    });
    if (outcome == RolloutQueryOutcome::busy) {
      databaseBusy_ = true;
      // Still locked after the wait: the last answer is the best there is, and the caller asks again.
      if (kept == answers_.end()) {
        answered_ = false;
        return failure("Codex: database busy.");
      }
      rows = kept->second;
      outcome = RolloutQueryOutcome::complete;
    } else if (outcome == RolloutQueryOutcome::complete) {
      // Answers for launches long gone would pile up over a long session; a few Codex processes at once
      // is all there is.
      if (answers_.size() >= 8) answers_.clear();
      answers_.insert_or_assign(threshold, rows);
    } else {
      answers_.erase(threshold);
    }
    for (const auto& [path, byteOffset] : rows) visit(path, byteOffset);
  }

  switch (outcome) {
    case RolloutQueryOutcome::connectionUnavailable:
      return failure("Codex: connection unavailable.");
    case RolloutQueryOutcome::needsUpdate:
      return failure("Codex: connection needs an update.");
    case RolloutQueryOutcome::incomplete:
      failed = true;
      break;
    case RolloutQueryOutcome::complete:
    case RolloutQueryOutcome::busy:
      break;
  }

  // A chat that could not be read counts as one whose status is unknown.
  if (failed) activities.push_back(Activity::unavailable);
  const Activity combined = mostUrgent(activities);

  Observation observation;
  observation.activity = combined;
  observation.detail = "Codex local chats: " + std::string(rawText(combined)) + ".";
  observation.incomplete = failed;
  observation.sources = {std::string(codexDisplayName)};
  observation.lastEvent = lastEvent;
  observation.completionEvent = completionEvent;
  return observation;
}

Activity effectiveActivity(const Lifecycle& lifecycle, Date launch) {
  if (!lifecycle.desktop) return Activity::idle;
  if (lifecycle.parseFailed) return Activity::unavailable;
  if (lifecycle.activity == Activity::idle) return Activity::idle;
  if (!lifecycle.started || *lifecycle.started < launch) return Activity::idle;
  return lifecycle.activity;
}

}  // namespace glowmark
