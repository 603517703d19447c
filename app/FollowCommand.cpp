#include "app/FollowCommand.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/Monitoring.h"
#include "app/Preview.h"
#include "app/SystemServices.h"
#include "codex/SourceMonitor.h"
#include "menu/DateText.h"
#include "model/ChatSummary.h"
#include "platform/Diagnostics.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "platform/linux/handles/GioHandles.h"
#include "tile/StatusPresentation.h"

namespace glowmark {
namespace {

// A watch of a descriptor on the main loop, removed when its handle goes.
SourceHandle descriptorSource(int fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  g_source_set_callback(source, G_SOURCE_FUNC(function), data, nullptr);
  g_source_attach(source, nullptr);
  return SourceHandle(source);
}

// Standard output, written without ever blocking the loop: a reader that stops reading must stop neither
// the monitoring nor the signals that end the program. A line is written whole before the next one
// starts, so a reader never sees two mixed; while the reader is behind, only the newest line waits and
// replaces any older one, since a bar shows only the latest status anyway.
class LineWriter {
 public:
  explicit LineWriter(Application& application) : application_(application) {
    // The flags belong to the open file, which a terminal shares with the shell: put back at the end.
    flags_ = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~LineWriter() {
    writable_.reset();
    if (flags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, flags_);
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void write(const std::string& line) {
    if (written_ < current_.size()) {
      next_ = line + "\n";
      return;
    }
    current_ = line + "\n";
    written_ = 0;
    if (drain() && !writable_) {
      diagnose("standard output is full: the newest line waits for the reader");
      // The writer owns the source and removes it before it goes.
      writable_ = descriptorSource(STDOUT_FILENO, G_IO_OUT, onWritable, this);
    }
  }

 private:
  // Writes what the pipe takes now; true while a line still waits for room.
  bool drain() {
    while (true) {
      while (written_ < current_.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, current_.data() + written_, current_.size() - written_);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A bar that restarts closes its end of the pipe; that is how a follower is meant to end.
        if (count <= 0) {
          application_.terminate();
          return false;
        }
        written_ += static_cast<std::size_t>(count);
      }
      if (!next_) return false;
      current_ = std::move(*next_);
      next_.reset();
      written_ = 0;
    }
  }

  static gboolean onWritable(gint, GIOCondition, gpointer data) {
    auto* writer = static_cast<LineWriter*>(data);
    if (writer->drain()) return G_SOURCE_CONTINUE;
    // GLib holds the source while it dispatches it, so dropping the handle here is safe.
    writer->writable_.reset();
    return G_SOURCE_REMOVE;
  }

  Application& application_;
  int flags_ = -1;
  std::string current_;  // the line being written, with its line feed
  std::size_t written_ = 0;
  std::optional<std::string> next_;
  SourceHandle writable_;
};

// Prints each new line once: observations that differ only in what the line does not show (a later
// event date) would give a bar the same line again.
class FollowPrinter {
 public:
  explicit FollowPrinter(LineWriter& writer) : writer_(writer) {}

  void print(const Observation& observation) {
    std::string line = followLine(observation);
    if (line == last_) return;
    last_ = std::move(line);
    writer_.write(last_);
  }

 private:
  LineWriter& writer_;
  std::string last_;
};

// Kept until the loop has ended, which is at the end of this very iteration, and then removed.
gboolean outputClosed(gint, GIOCondition, gpointer data) {
  static_cast<Application*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string followLine(const Observation& observation) {
  const std::string raw(rawText(observation.activity));
  std::string tooltip = statusLine(observation);
  nlohmann::json chats = nlohmann::json::array();
  for (const ChatSummary& chat : observation.chats) {
    chats.push_back({
        {"thread", chat.thread},
        {"activity", std::string(rawText(chat.activity))},
        {"reason", chat.reason},
        {"frontEnd", std::string(frontEndText(chat.frontEnd))},
        {"project", projectName(chat.cwd)},
        {"title", chat.title},
        {"since", chat.since ? isoTimestamp(*chat.since) : std::string()},
    });
    // The tooltip names the chats that need the user or work; finished ones are in the array.
    if (chat.activity == Activity::waiting || chat.activity == Activity::working) {
      tooltip += "\n" + std::string(statusWord(chat.activity)) + " \u00B7 " + projectName(chat.cwd) +
                 " \u00B7 " + chat.title;
    }
  }
  tooltip += "\n" + observation.detail;
  nlohmann::json line = {
      {"text", std::string(statusWord(observation.activity))},
      {"alt", raw},
      {"class", raw},
      {"tooltip", tooltip},
      {"chats", std::move(chats)},
  };
  // Invalid UTF-8 from a detail must not end the follower; it is replaced rather than thrown on.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int runFollow(const Arguments& arguments, Application& application) {
  // A closed pipe shows up as EPIPE on the write, never as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The reader's end closing wakes the loop even while nothing changes.
  SourceHandle closedSource = descriptorSource(STDOUT_FILENO, GIOCondition(G_IO_ERR | G_IO_HUP | G_IO_NVAL),
                                               outputClosed, &application);
  LineWriter writer(application);
  FollowPrinter printer(writer);
  std::shared_ptr<Monitoring> monitoring;
  if (const std::optional<Activity> fixture = fixtureActivity(arguments)) {
    printer.print(previewObservation(*fixture));
  } else {
    monitoring = systemMonitoring(std::make_shared<SourceMonitor>(homeFolder() / ".codex"));
    monitoring->setOnChange([&printer](const Observation& observation) { printer.print(observation); });
    // The same setting as the tray's: a bar follows the chats the menu says are watched.
    if (watchesTerminalChats(UserDefaults(UserDefaults::standardLocation())))
      monitoring->setTerminalChats(TerminalChatsMode::watched);
    monitoring->start();
  }
  application.run();
  if (monitoring) monitoring->setOnChange({});
  closedSource.reset();
  return 0;
}

}  // namespace glowmark
