#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/Date.h"

namespace glowmark {

// Each non-archived thread's latest turn, when it began at or after the bound threshold (whole seconds).
// Ties on the latest second return one row per tied turn.
inline constexpr std::string_view activeRolloutsQuery =
    "SELECT t.rollout_path, h.rollout_byte_offset FROM threads t\n"
    "JOIN history.thread_turns h ON h.thread_id=t.id\n"
    "WHERE t.archived=0 AND h.started_at >= ?\n"
    "AND NOT EXISTS (SELECT 1 FROM history.thread_turns newer WHERE newer.thread_id=h.thread_id AND "
    "newer.started_at>h.started_at)";

// `busy`: another connection held the database locked for longer than `busyTimeout` (Codex checkpoints
// and removes its write-ahead log on exit while holding the lock). That says nothing about the
// database itself, so callers ask again later rather than report it as unavailable.
enum class RolloutQueryOutcome { connectionUnavailable, needsUpdate, complete, incomplete, busy };

// How long one query waits for a lock that another connection holds, on the calling (worker) thread.
inline constexpr std::chrono::milliseconds busyTimeout{200};

// Called once per row with a non-NULL rollout path, before the next row is fetched.
using RolloutVisitor = std::function<void(const std::string& path, std::int64_t byteOffset)>;

// One read-only query run over Codex's state databases in `home` (the ".codex" folder).
RolloutQueryOutcome readActiveRollouts(const std::filesystem::path& home, Date launch,
                                       const RolloutVisitor& visit);

// The columns of a thread that the terminal-chat query reads beside its rollout; each absent when NULL
// or when Codex is too old to record it. Valid only during the visit.
struct ThreadColumns {
  std::optional<std::string_view> approvalMode;
  std::optional<std::string_view> id, cwd, title, firstUserMessage, originator, source;
};

// Called once per row of the terminal-chat query with a non-NULL rollout path; `approvalMode` is the
// thread's approval policy.
using TerminalRolloutVisitor =
    std::function<void(const std::string& path, std::int64_t byteOffset, const ThreadColumns& columns)>;

// Each non-archived thread's latest turn when it began at or after `since`, or when the thread's rollout
// is one of `livePaths` however old its turn. Falls back to a query without the naming columns, then
// without the approval policy, for a Codex that has no such columns.
RolloutQueryOutcome readTerminalRollouts(const std::filesystem::path& home, Date since,
                                         std::span<const std::string> livePaths,
                                         const TerminalRolloutVisitor& visit);

// Where one thread lives: its rollout, the folder it works in and its title (empty when NULL).
struct ThreadPlace {
  std::string rollout;
  std::string folder;
  std::string title;
};

// The row of the thread with this id in `home`'s state database (read-only, the id a bound parameter);
// absent when there is no such thread or the database cannot be read.
std::optional<ThreadPlace> readThreadPlace(const std::filesystem::path& home, std::string_view threadId);

// A read-only SQLite URI for `path`. Every byte outside the unreserved set (and "/") is percent-encoded,
// so a "?", "#" or "%" in a folder name cannot add parameters or pick another file.
std::string readOnlyFileUri(const std::filesystem::path& path);

// The bound threshold: seconds since 1970, rounded towards negative infinity.
std::int64_t thresholdSeconds(Date launch);

}  // namespace glowmark
