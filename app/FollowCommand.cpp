#include "app/FollowCommand.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/Monitoring.h"
#include "app/Preview.h"
#include "app/SystemServices.h"
#include "codex/SourceMonitor.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"
#include "tile/StatusPresentation.h"

namespace glowmark {
namespace {

// Writes the whole line; false once the reader has gone (EPIPE) or standard output is unusable.
bool writeLine(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Prints each new line once: observations that differ only in what the line does not show (a later
// event date) would give a bar the same line again.
class FollowPrinter {
 public:
  explicit FollowPrinter(Application& application) : application_(application) {}

  void print(const Observation& observation) {
    std::string line = followLine(observation);
    if (line == last_) return;
    last_ = std::move(line);
    // A bar that restarts closes its end of the pipe; that is how a follower is meant to end.
    if (!writeLine(last_)) application_.terminate();
  }

 private:
  Application& application_;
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
  nlohmann::json line = {
      {"text", std::string(statusWord(observation.activity))},
      {"alt", raw},
      {"class", raw},
      {"tooltip", statusLine(observation) + "\n" + observation.detail},
  };
  // Invalid UTF-8 from a detail must not end the follower; it is replaced rather than thrown on.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int runFollow(const Arguments& arguments, Application& application) {
  // A closed pipe shows up as EPIPE on the write, never as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The reader's end closing wakes the loop even while nothing changes.
  const guint closedSource =
      g_unix_fd_add(STDOUT_FILENO, GIOCondition(G_IO_ERR | G_IO_HUP | G_IO_NVAL), outputClosed, &application);
  FollowPrinter printer(application);
  std::shared_ptr<Monitoring> monitoring;
  if (const std::optional<Activity> fixture = fixtureActivity(arguments)) {
    printer.print(previewObservation(*fixture));
  } else {
    monitoring = systemMonitoring(std::make_shared<SourceMonitor>(homeFolder() / ".codex"));
    monitoring->setOnChange([&printer](const Observation& observation) { printer.print(observation); });
    // The same setting as the tray's: a bar follows the chats the menu says are watched.
    if (UserDefaults(UserDefaults::standardLocation()).booleanOrFalse(watchTerminalChatsKey))
      monitoring->setTerminalChats(TerminalChatsMode::watched);
    monitoring->start();
  }
  application.run();
  if (monitoring) monitoring->setOnChange({});
  g_source_remove(closedSource);
  return 0;
}

}  // namespace glowmark
