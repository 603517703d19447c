#include "codex/SourceMonitor.h"

#include <array>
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

void keepLatest(std::optional<Date>& latest, const std::optional<Date>& candidate) {
  if (candidate && (!latest || *latest <= *candidate)) latest = candidate;
}

// Made once: every run during a turn says it again. Never destroyed, because a run on a worker may still
// be using it while the program ends.
const std::string& localDetail(Activity activity) {
  static const auto* const details = [] {
    auto* made = new std::array<std::string, 4>;
    for (const Activity each :
         {Activity::idle, Activity::working, Activity::waiting, Activity::unavailable}) {
      made->at(static_cast<std::size_t>(each)) = "Codex local chats: " + std::string(rawText(each)) + ".";
    }
    return made;
  }();
  return details->at(static_cast<std::size_t>(activity));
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
  const auto news = rolloutNews_.find(path);
  const Transcript* refreshed = nullptr;
  try {
    refreshed =
        refreshOrFail(path, byteOffset, news == rolloutNews_.end() ? RolloutNews::unknown : news->second)
            .transcript;
  } catch (const std::exception&) {
    // Memory running out while a long line is held is this file's failure, never the evaluation's, and
    // the stored entry is still untouched.
  }
  if (refreshed == nullptr) {
    readFailed_ = true;
  } else if (news != rolloutNews_.end() && news->second == RolloutNews::appended) {
    // Up to date for the rest of this evaluation: another visit (the terminal chats' answer may name the
    // same rollout) has nothing to read. The next evaluation is told anew.
    news->second = RolloutNews::quiet;
  }
  return refreshed;
}

void SourceMonitor::startEvaluation() {
  activePaths_.clear();
  readFailed_ = false;
}

bool SourceMonitor::readAppendedKeepingState(const std::string& path) {
  const auto stored = transcripts_.find(path);
  if (stored == transcripts_.end() || !activePaths_.contains(path) || !stored->second.headerRead ||
      stored->second.refreshFailed || !stored->second.file) {
    return false;
  }
  try {
    const Refreshed refreshed = refreshOrFail(path, 0, RolloutNews::appended);
    return refreshed.transcript != nullptr && refreshed.stateKept;
  } catch (const std::exception&) {
    return false;
  }
}

SourceMonitor::Refreshed SourceMonitor::refreshOrFail(const std::string& path, std::int64_t byteOffset,
                                                      RolloutNews news) {
  // The bytes past the last read are padding for the JSON reader, zeroed once so they are never
  // uninitialised memory.
  if (!readBuffer_) readBuffer_ = std::make_unique<char[]>(readSize + kLinePadding);
  std::span<char> buffer(readBuffer_.get(), readSize);
  auto stored = transcripts_.find(path);
  const Transcript* known = stored == transcripts_.end() ? nullptr : &stored->second;
  Transcript working;
  const TailOutcome outcome = tailRollout(path, byteOffset, known, working, buffer, news);
  const bool stateKept = outcome == TailOutcome::unchanged ||
                         (outcome == TailOutcome::updated && known != nullptr &&
                          known->headerRead == working.headerRead && known->lifecycle == working.lifecycle);
  switch (outcome) {
    case TailOutcome::failed:
      // Whatever failed, the file kept open is let go: it may be one deleted since, whose space it holds.
      if (stored != transcripts_.end()) {
        stored->second.file.reset();
        stored->second.refreshFailed = true;
      }
      heldFiles_.erase(path);
      return {};
    case TailOutcome::unchanged:
      if (stored != transcripts_.end()) stored->second.refreshFailed = false;
      return {.transcript = known, .stateKept = stateKept};
    case TailOutcome::updated:
      break;
  }
  if (working.file && !heldFiles_.contains(path)) {
    if (heldFiles_.size() < maxHeldFiles) {
      heldFiles_.insert(path);
    } else {
      working.file.reset();
    }
  }
  if (stored != transcripts_.end()) {
    stored->second = std::move(working);
    return {.transcript = &stored->second, .stateKept = stateKept};
  }
  return {.transcript = &transcripts_.insert_or_assign(path, std::move(working)).first->second,
          .stateKept = stateKept};
}

std::optional<Transcript> SourceMonitor::refreshTranscript(const std::string& path, std::int64_t byteOffset) {
  const Transcript* refreshed = refresh(path, byteOffset);
  if (refreshed == nullptr) return std::nullopt;
  return *refreshed;
}

void SourceMonitor::releaseUnfollowedFiles() {
  std::erase_if(heldFiles_, [&](const std::string& path) {
    if (activePaths_.contains(path)) return false;
    if (const auto found = transcripts_.find(path); found != transcripts_.end()) found->second.file.reset();
    return true;
  });
}

void SourceMonitor::tellRolloutNews(const std::string& path, RolloutNews news) {
  if (const auto told = rolloutNews_.find(path); told != rolloutNews_.end()) {
    told->second = news;
  } else {
    rolloutNews_.emplace(path, news);
  }
}

void SourceMonitor::forgetRolloutNewsUnless(const std::function<bool(const std::string&)>& stillVouched) {
  std::erase_if(rolloutNews_, [&](const auto& entry) { return !stillVouched(entry.first); });
}

RolloutNews SourceMonitor::rolloutNews(const std::string& path) const {
  const auto told = rolloutNews_.find(path);
  return told == rolloutNews_.end() ? RolloutNews::unknown : told->second;
}

bool SourceMonitor::hasAnswer(Date launch) const {
  return answers_.contains(thresholdSeconds(launch));
}

void SourceMonitor::keepTerminalAnswer(TerminalAnswer answer) {
  answer.rowOfPath.clear();
  answer.rowOfPath.reserve(answer.rows.size());
  for (std::size_t index = 0; index < answer.rows.size(); ++index)
    answer.rowOfPath.emplace(answer.rows[index].path, index);
  terminalAnswer_ = std::move(answer);
}

std::optional<ChatSummary> chatSummary(const Lifecycle& lifecycle, Activity activity,
                                       const TerminalAnswer::Row* thread) {
  ChatSummary chat;
  chat.activity = activity;
  const ChatFacts& facts = lifecycle.facts;
  switch (activity) {
    case Activity::waiting: {
      chat.since = lifecycle.lastEvent;
      // The request waiting longest says why.
      const ChatFacts::Reason* first = nullptr;
      for (const auto& [call, reason] : facts.reasons) {
        if (first == nullptr || (reason.since && (!first->since || *reason.since < *first->since)))
          first = &reason;
      }
      if (first != nullptr) {
        chat.reason = first->text;
        if (first->since) chat.since = first->since;
      }
      break;
    }
    case Activity::working:
      chat.since = lifecycle.started;
      break;
    case Activity::idle:
      chat.since = lifecycle.completionEvent;
      if (!chat.since) return std::nullopt;
      break;
    case Activity::unavailable:
      return std::nullopt;
  }
  const auto either = [](const std::string& own, const std::string& row) -> const std::string& {
    return own.empty() ? row : own;
  };
  static const TerminalAnswer::Row none;
  const TerminalAnswer::Row& row = thread != nullptr ? *thread : none;
  chat.thread = either(facts.threadId, row.threadId);
  chat.cwd = either(facts.cwd, row.cwd);
  chat.frontEnd = frontEndOf(either(facts.originator, row.originator), either(facts.source, row.source));
  chat.title = chatTitle({row.title, facts.firstUserMessage});
  return chat;
}

LocalObservationResult SourceMonitor::localObservation(Date launch, DatabaseState database) {
  Activity combined = Activity::idle;
  std::optional<Date> lastEvent;
  std::optional<Date> completionEvent;
  std::vector<ChatSummary> chats;
  bool failed = false;

  auto visit = [&](const std::string& path, std::int64_t byteOffset) {
    const Transcript* transcript = refresh(path, byteOffset);
    if (transcript == nullptr) {
      failed = true;
      // Still in the database's answer: its file stays watched, so that its next change is noticed.
      const auto known = transcripts_.find(path);
      if (known == transcripts_.end() || known->second.lifecycle.desktop || !known->second.headerRead) {
        activePaths_.insert(path);
      }
      return;
    }
    const Lifecycle& lifecycle = transcript->lifecycle;
    // Whose chat it is shows once its first line is complete; until then its file is watched too.
    if (!transcript->headerRead) activePaths_.insert(path);
    if (!countsAsDesktopChat(lifecycle)) return;
    const Activity activity = effectiveActivity(lifecycle, launch);
    combined = moreUrgent(combined, activity);
    activePaths_.insert(path);
    if (auto chat = chatSummary(lifecycle, activity, terminalAnswer_ ? terminalAnswer_->row(path) : nullptr))
      chats.push_back(std::move(*chat));
    keepLatest(lastEvent, lifecycle.lastEvent);
    keepLatest(completionEvent, lifecycle.completionEvent);
  };

  const std::int64_t threshold = thresholdSeconds(launch);
  const auto kept = answers_.find(threshold);
  bool databaseBusy = false;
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
      databaseBusy = true;
      // Still locked after the wait: the last answer is the best there is, and the caller asks again.
      if (kept == answers_.end()) {
        return {.observation = failure("Codex: database busy."), .databaseBusy = true, .answered = false};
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
      return {.observation = failure("Codex: connection unavailable.")};
    case RolloutQueryOutcome::needsUpdate:
      return {.observation = failure("Codex: connection needs an update.")};
    case RolloutQueryOutcome::incomplete:
      failed = true;
      break;
    case RolloutQueryOutcome::complete:
    case RolloutQueryOutcome::busy:
      break;
  }

  // A chat that could not be read counts as one whose status is unknown.
  if (failed) combined = moreUrgent(combined, Activity::unavailable);

  Observation observation;
  observation.activity = combined;
  observation.detail = localDetail(combined);
  observation.incomplete = failed;
  observation.sources = {std::string(codexDisplayName)};
  observation.lastEvent = lastEvent;
  observation.completionEvent = completionEvent;
  sortChats(chats);
  observation.chats = std::move(chats);
  return {.observation = std::move(observation), .databaseBusy = databaseBusy};
}

bool countsAsDesktopChat(const Lifecycle& lifecycle) {
  return lifecycle.desktop && !lifecycle.reviewThread;
}

Activity effectiveActivity(const Lifecycle& lifecycle, Date launch) {
  if (!countsAsDesktopChat(lifecycle)) return Activity::idle;
  if (lifecycle.parseFailed) return Activity::unavailable;
  if (lifecycle.activity == Activity::idle) return Activity::idle;
  if (!lifecycle.started || *lifecycle.started < launch) return Activity::idle;
  // The rollout is all there is of a pending approval: the desktop app records it nowhere else either.
  if (awaitsApproval(lifecycle)) return Activity::waiting;
  return lifecycle.activity;
}

}  // namespace glowmark
