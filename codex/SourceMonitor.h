#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "codex/Lifecycle.h"
#include "codex/Transcript.h"
#include "model/Observation.h"

namespace glowmark {

// Codex local-chat state. Not thread-safe: one local evaluation at a time touches it.
class SourceMonitor {
 public:
  explicit SourceMonitor(std::filesystem::path home) : home_(std::move(home)) {}

  // The Codex folder; never changes, so it may be read from any thread.
  const std::filesystem::path& home() const { return home_; }

  // Bytes per read call, for the first line and for tailing alike.
  static constexpr std::size_t readSize = 65536;

  // Keyed by the rollout path exactly as the database returned it.
  std::unordered_map<std::string, Transcript> transcripts;
  // The rollouts whose files the evaluation follows: desktop chats, and chats in the database's answer
  // whose file could not be read or whose first line is not complete yet.
  std::set<std::string> activePaths;

  // Brings the stored transcript of `path` up to the end of the file; nothing on a file failure,
  // in which case `transcripts` is left exactly as it was.
  std::optional<Transcript> refreshTranscript(const std::string& path, std::int64_t byteOffset);

  // The local evaluation for one running Codex process launched at `launch`.
  Observation localObservation(Date launch);

 private:
  // The refresh itself; points into `transcripts`, so the caller need not copy the stored value.
  const Transcript* refresh(const std::string& path, std::int64_t byteOffset);
  const Transcript* refreshOrFail(const std::string& path, std::int64_t byteOffset);

  std::filesystem::path home_;
  // One read buffer for every refresh, allocated on first use; never shared between threads.
  std::unique_ptr<char[]> readBuffer_;
};

// The activity one chat contributes, given the Codex launch date.
Activity effectiveActivity(const Lifecycle& lifecycle, Date launch);

}  // namespace glowmark
