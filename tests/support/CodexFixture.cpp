/*
 * Builds a fake Codex home folder for tests: a sessions tree of JSONL rollout files plus two
 * SQLite databases, one holding a threads table and one holding thread_turns. The codexRecord
 * functions each produce one JSON line, and the fixture appends them to a thread's rollout with a
 * running ordinal. addThread must come first for an id: it records the rollout path that
 * rolloutPath looks up with at(), writes the session_meta line and inserts the threads row.
 * startTurn then adds turn records and a thread_turns row pointing at the turn's byte offset, and
 * completeTurn appends the closing records.
 */
#include "tests/support/CodexFixture.h"

#include <sqlite3.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/FileContents.h"

namespace glowmark::testing {

using Json = nlohmann::ordered_json;

namespace codexRecord {
namespace {

// ordered_json keeps insertion order, so every line starts with timestamp, type, payload, and
// dump() without indent keeps the record on one line.
std::string record(Date at, std::string_view type, Json payload) {
  Json line;
  line["timestamp"] = timestamp(at);
  line["type"] = type;
  line["payload"] = std::move(payload);
  return line.dump();
}

// The payload's own "type" comes first and the extra keys follow; update() would overwrite that
// "type" if `extra` carried one.
std::string eventMessage(Date at, std::string_view kind, Json extra = Json::object()) {
  Json payload = {{"type", kind}};
  payload.update(extra);
  return record(at, "event_msg", std::move(payload));
}

}  // namespace

// Seconds are taken by floor division, so the fraction stays in 0..999 even before the epoch: -1
// ms gives seconds = (-1 - 999) / 1000 = -1 and fraction = 999, printed as
// 1969-12-31T23:59:59.999Z.
std::string timestamp(Date at) {
  auto millis = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  auto seconds = static_cast<time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  auto fraction = millis - static_cast<std::int64_t>(seconds) * 1000;
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(fraction));
  return text;
}

// At least the six date and time fields must match, and the fraction is optional. The fraction is
// read as an integer count of milliseconds, so it needs three digits: ".5Z" yields 5 ms, not 500.
Date date(std::string_view rfc3339) {
  tm parts{};
  int millis = 0;
  std::string text(rfc3339);
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) < 6) {
    throw std::invalid_argument("not a fixture timestamp: " + text);
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC, mirroring the gmtime_r in timestamp().
  return Date{} + std::chrono::seconds(timegm(&parts)) + std::chrono::milliseconds(millis);
}

// The line is first built with empty instructions only to measure its length, then rebuilt with
// padding. The paragraph needs no JSON escaping, so the result is exactly `size` bytes whenever
// `size` exceeds the unpadded line.
std::string sessionMeta(std::string_view threadId, Date at, std::string_view originator, std::size_t size) {
  Json payload;
  payload["id"] = threadId;
  payload["timestamp"] = timestamp(at);
  payload["cwd"] = "/home/user/projects/glowmark";
  payload["originator"] = originator;
  payload["cli_version"] = "0.169.0";
  payload["source"] = "vscode";
  payload["model_provider"] = "openai";
  payload["base_instructions"] = {{"text", ""}};
  std::string line = record(at, "session_meta", payload);
  // The real first line embeds long instructions; pad them so the line reaches `size` bytes.
  static constexpr std::string_view paragraph =
      "You are a coding agent running in the Codex desktop app. Keep changes small and explain them. ";
  std::string instructions;
  while (line.size() + instructions.size() < size) instructions += paragraph;
  if (line.size() < size) instructions.resize(size - line.size());
  payload["base_instructions"]["text"] = instructions;
  return record(at, "session_meta", std::move(payload));
}

std::string taskStarted(Date at) {
  return eventMessage(at, "task_started", {{"turn_id", "turn"}, {"model_context_window", 272000}});
}
std::string taskComplete(Date at) {
  return eventMessage(at, "task_complete", {{"turn_id", "turn"}, {"last_agent_message", "Done."}});
}
std::string turnAborted(Date at) {
  return eventMessage(at, "turn_aborted", {{"reason", "interrupted"}});
}
std::string taskFailed(Date at) {
  return eventMessage(at, "task_failed", {{"error", "stream error"}});
}
std::string tokenCount(Date at) {
  return eventMessage(at, "token_count",
                      {{"info", {{"total_token_usage", {{"input_tokens", 5120}, {"output_tokens", 311}}}}}});
}
std::string turnContext(Date at) {
  return record(
      at, "turn_context",
      {{"cwd", "/home/user/projects/glowmark"}, {"approval_policy", "on-request"}, {"model", "gpt-5"}});
}

std::string message(Date at, std::string_view role, std::string_view text) {
  // Only "assistant" gets output_text; every other role is sent as input_text.
  std::string_view kind = role == "assistant" ? "output_text" : "input_text";
  Json content = Json::array({{{"type", kind}, {"text", text}}});
  return record(at, "response_item", {{"type", "message"}, {"role", role}, {"content", content}});
}

std::string functionCall(Date at, std::string_view name, std::string_view callId,
                         std::string_view arguments) {
  return record(at, "response_item",
                {{"type", "function_call"}, {"name", name}, {"arguments", arguments}, {"call_id", callId}});
}

std::string functionCallOutput(Date at, std::string_view callId, std::string_view output) {
  return record(at, "response_item",
                {{"type", "function_call_output"}, {"call_id", callId}, {"output", output}});
}

std::string askUser(Date at, std::string_view callId) {
  Json arguments = {{"questions", Json::array({{{"question", "Which database?"}}})}};
  return functionCall(at, "request_user_input", callId, arguments.dump());
}

// Titles are numbered from 1 and each question offers yes and no; a count of zero or less gives an
// empty list.
std::string askUserAsync(Date at, std::string_view callId, int questions) {
  Json list = Json::array();
  for (int i = 0; i < questions; ++i) {
    list.push_back({{"title", "Question " + std::to_string(i + 1)}, {"options", Json::array({"yes", "no"})}});
  }
  return functionCall(at, "request_user_input_async", callId, Json{{"questions", list}}.dump());
}

std::string questionReply(Date at, std::string_view callId, std::int64_t index) {
  // The questionItemId is itself a JSON array dumped to text, such as
  // ["request_user_input_async","call-1",0], nested inside the answers array.
  Json item = Json::array({"request_user_input_async", callId, index});
  Json answers = Json::array({{{"questionItemId", item.dump()}, {"question", "Which?"}, {"answer", "yes"}}});
  std::string text =
      "<send_user_message_question_reply>\n" + answers.dump() + "\n</send_user_message_question_reply>";
  return message(at, "user", text);
}

}  // namespace codexRecord

namespace {

// sqlite3_exec runs every statement in the text, which lets the history schema create its table
// and index in one call. Any failure throws with SQLite's message and the statement.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("fixture SQL failed: " + text + " in: " + sql);
  }
}

sqlite3* openWriter(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before throwing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("fixture cannot create " + path.string());
  }
  // Durability is irrelevant in a temp folder, and fsync per row makes fixtures slow.
  exec(db, "PRAGMA synchronous=OFF");
  // With WAL, committed rows may sit in the -wal file rather than the database file until a
  // checkpoint or the last close.
  exec(db, "PRAGMA journal_mode=WAL");
  return db;
}

// Quotes are doubled for SQL literals: O'Brien becomes 'O''Brien'.
std::string sqlText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string sqlValue(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "NULL";
}

}  // namespace

// Floors toward negative infinity, so 1.5 s before the epoch gives -2.
std::int64_t unixSeconds(Date at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Both databases are created with fresh schemas; the CREATE statements throw if the home folder
// already holds these tables.
CodexFixture::CodexFixture(std::filesystem::path homeFolder) : codex_(std::move(homeFolder) / ".codex") {
  std::filesystem::create_directories(codex_ / "sessions");
  state_ = openWriter(statePath());
  exec(state_,
       "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL,"
       " updated_at INTEGER NOT NULL, source TEXT NOT NULL, model_provider TEXT NOT NULL, cwd TEXT NOT NULL,"
       " title TEXT NOT NULL, sandbox_policy TEXT NOT NULL, approval_mode TEXT NOT NULL,"
       " tokens_used INTEGER NOT NULL DEFAULT 0, has_user_event INTEGER NOT NULL DEFAULT 0,"
       " archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT, git_branch TEXT,"
       " git_origin_url TEXT, cli_version TEXT NOT NULL DEFAULT '', first_user_message TEXT NOT NULL DEFAULT "
       "'',"
       " originator TEXT)");
  history_ = openWriter(historyPath());
  exec(history_,
       "CREATE TABLE thread_turns (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL,"
       " rollout_ordinal INTEGER NOT NULL, status TEXT NOT NULL, error_json TEXT, started_at INTEGER,"
       " completed_at INTEGER, duration_ms INTEGER, first_user_item_id TEXT, final_agent_item_id TEXT,"
       " rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER, rollout_end_byte_offset INTEGER,"
       " root_turn_id TEXT, PRIMARY KEY (thread_id, turn_id));"
       "CREATE UNIQUE INDEX thread_turns_ordinal ON thread_turns (thread_id, rollout_ordinal);");
}

CodexFixture::~CodexFixture() {
  closeWriters();
}

// The rollout goes to sessions/YYYY/MM/DD of the UTC creation date, named for example
// rollout-2024-03-05T14-07-09-<id>.jsonl. created_at and updated_at start equal.
std::filesystem::path CodexFixture::addThread(const std::string& id, const ThreadOptions& options) {
  auto seconds = static_cast<time_t>(unixSeconds(options.created));
  tm parts{};
  gmtime_r(&seconds, &parts);
  char day[48];
  char stamp[32];
  std::snprintf(day, sizeof day, "%04d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &parts);
  auto folder = codex_ / "sessions" / day;
  std::filesystem::create_directories(folder);
  auto path = folder / ("rollout-" + std::string(stamp) + "-" + id + ".jsonl");
  rollouts_[id] = path;
  // Ordinals restart at 0 for each thread, so the session_meta line is always ordinal 0.
  ordinals_[id] = 0;
  appendRecord(id,
               codexRecord::sessionMeta(id, options.created, options.originator, options.sessionMetaSize));

  // A second addThread with the same id fails here on the primary key, after the new rollout has
  // already been written.
  std::string created = std::to_string(unixSeconds(options.created));
  exec(state_,
       "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title,"
       " sandbox_policy, approval_mode, archived, cli_version, originator) VALUES (" +
           sqlText(id) + ", " + sqlText(path.string()) + ", " + created + ", " + created +
           ", 'vscode', 'openai', '/home/user/projects/glowmark', 'Fix the failing test',"
           " 'workspace-write', 'on-request', " +
           (options.archived ? "1" : "0") + ", '0.169.0', " + sqlText(options.originator) + ")");
  return path;
}

std::filesystem::path CodexFixture::rolloutPath(const std::string& id) const {
  return rollouts_.at(id);
}

// The thread uses default options and is left mid-turn, since no completeTurn follows.
std::filesystem::path CodexFixture::addWorkingChat(const std::string& id, Date startedAt) {
  std::filesystem::path rollout = addThread(id);
  startTurn(id, startedAt);
  return rollout;
}

std::int64_t CodexFixture::startTurn(const std::string& id, Date at, std::string_view prompt) {
  // The size is read before appending, so the stored offset points at the task_started line that
  // opens this turn.
  auto offset = static_cast<std::int64_t>(std::filesystem::file_size(rolloutPath(id)));
  appendRecord(id, codexRecord::taskStarted(at));
  appendRecord(id, codexRecord::message(at, "user", prompt));
  appendRecord(id, codexRecord::turnContext(at));
  addTurn(id, unixSeconds(at), offset);
  return offset;
}

// Only the rollout changes; the turn's thread_turns row keeps status inProgress.
void CodexFixture::completeTurn(const std::string& id, Date at) {
  appendRecord(id, codexRecord::message(at, "assistant", "The test passes now."));
  appendRecord(id, codexRecord::tokenCount(at));
  appendRecord(id, codexRecord::taskComplete(at));
}

void CodexFixture::appendRecord(const std::string& id, std::string_view record) {
  // Codex ends every record with its ordinal; keep that so fixtures look like the real files.
  std::string line(record);
  // The ordinal goes just before the closing brace: {"a":1} becomes {"a":1,"ordinal":0}. Lines not
  // ending in '}' pass unchanged and use no ordinal.
  if (!line.empty() && line.back() == '}') {
    line.insert(line.size() - 1, ",\"ordinal\":" + std::to_string(ordinals_[id]++));
  }
  appendBytes(id, line + "\n");
}

void CodexFixture::appendBytes(const std::string& id, std::string_view bytes) {
  appendToFile(rolloutPath(id), bytes);
}

void CodexFixture::addTurn(const std::string& id, std::optional<std::int64_t> startedAt,
                           std::optional<std::int64_t> byteOffset) {
  // Turn ids count per thread as turn-0, turn-1 and so on, matching rollout_ordinal, which the
  // unique index keeps distinct within a thread.
  auto ordinal = turns_[id]++;
  exec(history_,
       "INSERT INTO thread_turns (thread_id, turn_id, rollout_ordinal, status, started_at, "
       "rollout_byte_offset)"
       " VALUES (" +
           sqlText(id) + ", " + sqlText("turn-" + std::to_string(ordinal)) + ", " + std::to_string(ordinal) +
           ", 'inProgress', " + sqlValue(startedAt) + ", " + sqlValue(byteOffset) + ")");
}

void CodexFixture::execState(const std::string& sql) {
  exec(state_, sql);
}
void CodexFixture::execHistory(const std::string& sql) {
  exec(history_, sql);
}

// Returns the first column of the first row; no row, or a NULL value, gives 0.
std::int64_t CodexFixture::stateValue(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(state_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw std::runtime_error("fixture query failed: " + sql);
  }
  std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
  sqlite3_finalize(statement);
  return value;
}

void CodexFixture::damageLastThread() {
  // printf('%.3000c', 'x') repeats 'x' 3000 times, making each row large enough that rows spread
  // over several leaf pages.
  execState("UPDATE threads SET first_user_message = printf('%.3000c', 'x')");
  // Rows are stored in insertion order, so the rightmost leaf of the table holds the last thread alone.
  auto page = stateValue(
      "SELECT pageno FROM dbstat WHERE name = 'threads' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1");
  auto pageSize = stateValue("PRAGMA page_size");
  // Closing the writers moves WAL contents into the database file, so the overwritten page is the
  // one readers will load. state_ is null afterwards.
  closeWriters();
  std::fstream file(statePath(), std::ios::in | std::ios::out | std::ios::binary);
  // SQLite pages are numbered from 1, so page n starts at byte (n - 1) * pageSize.
  file.seekp((page - 1) * pageSize);
  std::string garbage(static_cast<std::size_t>(pageSize), '\xFF');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  if (!file) throw std::runtime_error("fixture cannot damage " + statePath().string());
}

void CodexFixture::checkpoint() {
  // TRUNCATE copies all WAL frames into the database file and empties the WAL, so a reader of the
  // main file alone sees every row written so far.
  exec(state_, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec(history_, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// sqlite3_close on a null handle does nothing, so closing again in the destructor after
// damageLastThread is harmless.
void CodexFixture::closeWriters() {
  sqlite3_close(state_);
  sqlite3_close(history_);
  state_ = nullptr;
  history_ = nullptr;
}

}  // namespace glowmark::testing
