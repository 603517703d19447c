#include "codex/Transcript.h"

#include <cstring>

#include "json/LineFraming.h"

namespace glowmark {
namespace {

// Enough to tell a rewritten file from a grown one, and short enough to stay inside the string.
constexpr std::size_t kLastBytes = 15;

void keepLastBytes(std::string& lastBytes, std::string_view read) {
  if (read.size() >= kLastBytes) {
    lastBytes.assign(read.substr(read.size() - kLastBytes));
    return;
  }
  lastBytes.append(read);
  if (lastBytes.size() > kLastBytes) lastBytes.erase(0, lastBytes.size() - kLastBytes);
}

// Reads the first line and interprets it, so a transcript tailed from far inside still learns who started
// the chat. A first line still being written teaches nothing yet and is read again next time; one longer
// than any readable line is unreadable, found out without holding more than that.
bool readHeader(ReadOnlyFile& file, Transcript& working, std::span<char> buffer) {
  std::string header;
  for (std::uint64_t position = 0;;) {
    auto count = file.readAt(position, buffer);
    if (!count) return false;
    if (*count == 0) return true;
    position += *count;
    const auto* feed = static_cast<const char*>(std::memchr(buffer.data(), '\n', *count));
    const std::size_t head = feed ? static_cast<std::size_t>(feed - buffer.data()) : *count;
    if (header.size() + head > kMaxLineBytes) {
      working.lifecycle.parseFailed = true;
      working.headerRead = true;
      return true;
    }
    header.append(buffer.data(), head);
    if (feed != nullptr) {
      working.lifecycle.ingest(header);
      working.headerRead = true;
      return true;
    }
  }
}

enum class Tail { done, rewritten, failed };

// Reads from the working copy's offset to the end of the open file, which was at least `end` bytes long
// when the read began. The read starts a few bytes early so that the bytes known to be there can be
// checked first: a file rewritten in place reads differently.
Tail tail(ReadOnlyFile& file, Transcript& working, std::uint64_t end, std::span<char> buffer) {
  const std::size_t back = static_cast<std::size_t>(std::min<std::uint64_t>(working.offset, kLastBytes));
  std::uint64_t position = working.offset - back;
  bool first = true;
  for (;;) {
    auto count = file.readAt(position, buffer);
    if (!count) return Tail::failed;
    position += *count;
    std::string_view read(buffer.data(), *count);
    if (first) {
      first = false;
      if (read.size() < back) return Tail::rewritten;
      const std::string_view known = read.substr(0, back);
      if (!working.lastBytes.empty() && known != working.lastBytes) return Tail::rewritten;
      working.lastBytes.assign(known);
      read.remove_prefix(back);
    }
    if (read.empty()) return Tail::done;
    working.offset += read.size();
    keepLastBytes(working.lastBytes, read);
    working.consume(read, LinePadding::readable);
    // A short read at or past the size seen before reading is the end for now: whatever is written after
    // that size was taken comes with an event of its own, so one more read to find nothing is spared.
    if (*count < buffer.size() && working.offset >= end) return Tail::done;
  }
}

// A file seen for the first time at its path: nothing of what was known about the path applies.
Transcript freshTranscript(FileIdentity identity) {
  Transcript fresh;
  fresh.identity = identity;
  return fresh;
}

}  // namespace

void Transcript::consume(std::string_view chunk, LinePadding padding) {
  // A line completed from `pending` lives in a string of its own, with no padding promised after it.
  frameLines(
      pending, skippingLine, chunk,
      [&](std::string_view line, bool fromChunk) {
        lifecycle.ingest(line, fromChunk ? padding : LinePadding::absent);
      },
      [&] { lifecycle.parseFailed = true; });
}

TailOutcome tailRollout(const std::string& path, std::int64_t byteOffset, const Transcript* stored,
                        Transcript& working, std::span<char> buffer, RolloutNews news) {
  const bool known = stored != nullptr && stored->headerRead && !stored->refreshFailed;
  if (known && news == RolloutNews::quiet) return TailOutcome::unchanged;
  const bool readOn = known && stored->file && news == RolloutNews::appended;
  // Nothing new, checked with one stat rather than an open, a size query and a close (closing a file
  // that inotify watches is costly): with a thousand followed chats this is most of a run. A file only
  // appended to needs no look at its path: reading on from the file kept open finds the new bytes, and a
  // truncation shows in the bytes read again before them.
  std::optional<FileStatus> status;
  if (stored != nullptr && stored->headerRead && !readOn) {
    status = regularFileStatus(path);
    if (status && status->identity == stored->identity && status->size == stored->offset) {
      return TailOutcome::unchanged;
    }
  }
  // The path still leads to the file kept open: read on from it. Otherwise open whatever is there now.
  std::shared_ptr<ReadOnlyFile> file;
  std::uint64_t end = 0;
  if (readOn) {
    // Its size is not known: the first short read is the end for now.
    file = stored->file;
  } else if (status && stored->file && status->identity == stored->file->identity()) {
    file = stored->file;
    end = status->size;
  } else {
    auto opened = ReadOnlyFile::open(path);
    if (!opened) return TailOutcome::failed;
    end = *opened->endOffset();
    file = std::make_shared<ReadOnlyFile>(std::move(*opened));
  }
  if (stored != nullptr && stored->identity == file->identity()) {
    if (!readOn && end == stored->offset && stored->headerRead) return TailOutcome::unchanged;
    // Work on a copy so a failure below leaves the stored entry exactly as it was. Room for one more
    // read spares a second copy of a long partial line when the next chunk is appended to it.
    working = Transcript{};
    working.offset = stored->offset;
    working.lifecycle = stored->lifecycle;
    working.skippingLine = stored->skippingLine;
    working.identity = stored->identity;
    working.headerRead = stored->headerRead;
    working.lastBytes = stored->lastBytes;
    if (!stored->pending.empty()) {
      working.pending.reserve(stored->pending.size() + buffer.size());
      working.pending = stored->pending;
    }
  } else {
    // A new path starts at the database's position; another file at a known path is read from its start.
    working = freshTranscript(file->identity());
    if (stored == nullptr && byteOffset > 0) working.offset = static_cast<std::uint64_t>(byteOffset);
  }
  // Shorter than what was already read: truncated or replaced, so start over from the first byte.
  if (!readOn && end < working.offset) working = freshTranscript(file->identity());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!working.headerRead && !readHeader(*file, working, buffer)) return TailOutcome::failed;
    switch (tail(*file, working, end, buffer)) {
      case Tail::done:
        // The event was for bytes an earlier read took already.
        if (readOn && attempt == 0 && working.offset == stored->offset) return TailOutcome::unchanged;
        working.file = std::move(file);
        return TailOutcome::updated;
      case Tail::failed:
        return TailOutcome::failed;
      case Tail::rewritten:
        // Truncated and written again since the last read: none of what was read still holds.
        working = freshTranscript(file->identity());
        break;
    }
  }
  // Rewritten again while it was being read: the next change of the file tries again.
  return TailOutcome::failed;
}

}  // namespace glowmark
