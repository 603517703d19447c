#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codex/Lifecycle.h"
#include "codex/ReadOnlyFile.h"
#include "json/LinePadding.h"

namespace glowmark {

// What is known of one rollout file between evaluations.
struct Transcript {
  std::uint64_t offset = 0;
  std::string pending;  // bytes after the last line feed; never holds a line feed between calls
  Lifecycle lifecycle;
  // The line in progress is too long to read: its bytes are skipped up to its line feed.
  bool skippingLine = false;
  // The file followed: the path may come to lead to another one.
  FileIdentity identity;
  // The first line has been interpreted (or found unreadable); until then it is read again each time.
  bool headerRead = false;
  // The last bytes before `offset`, so a file rewritten in place past `offset` is told from one that grew.
  std::string lastBytes;
  // The followed file, still open: an append then costs a stat of the path and a read. Null when the
  // owner does not keep it (see SourceMonitor); shared by the copies of one transcript.
  std::shared_ptr<ReadOnlyFile> file;
  // The latest refresh of its path failed, so this is what was known before it: nothing vouches for it.
  bool refreshFailed = false;

  // Appends the chunk to `pending` and interprets every line that is now complete. A chunk followed by
  // kLinePadding readable bytes of its buffer lets its lines be parsed in place.
  void consume(std::string_view chunk, LinePadding padding = LinePadding::absent);
};

enum class TailOutcome { unchanged, updated, failed };

// What a watch on the rollout's path reported since its transcript was last brought up to date, as far
// as the caller vouches for it. A transcript whose latest refresh failed takes no account of it, and
// `appended` needs the file kept open.
enum class RolloutNews {
  unknown,   // the path is looked at: it may lead to another file now
  quiet,     // nothing happened: the transcript is up to date
  appended,  // only written to: the file kept open is still the one at the path, read on from it
};

// Brings what is known of the rollout at `path` up to the end of the file. `stored` is the transcript
// from the previous refresh, or null for a path seen for the first time, which starts at `byteOffset`
// (the database's position of its latest turn) after its first line. `updated` leaves the result in
// `working`; `unchanged` means `stored` is already up to date; `failed` touches nothing the caller keeps.
// `buffer` takes each read and must have kLinePadding readable bytes after its end.
TailOutcome tailRollout(const std::string& path, std::int64_t byteOffset, const Transcript* stored,
                        Transcript& working, std::span<char> buffer, RolloutNews news = RolloutNews::unknown);

}  // namespace glowmark
