#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/handles/GioHandles.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/TempFolder.h"

namespace glowmark::testing {

// A desktop session with real accessibility, all of it started by the test: an X server (Xvfb), a
// private session bus, at-spi2-core's bus launcher (which starts the accessibility bus) and its registry
// daemon. Everything is stopped on destruction. Home, XDG folders and settings live in the test's own
// folder.
class AccessibleSession {
 public:
  AccessibleSession();
  ~AccessibleSession();
  AccessibleSession(const AccessibleSession&) = delete;
  AccessibleSession& operator=(const AccessibleSession&) = delete;

  // Whether every part came up; when not, `problem` says which did not.
  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  const std::filesystem::path& home() const { return folder_.path(); }
  // The environment of a program of this session: its display, session bus and folders.
  std::vector<std::string> environment() const;

  // The launcher's accessibility switch (org.a11y.Status IsEnabled).
  bool setEnabled(bool enabled);
  std::optional<bool> enabled();
  // Waits until the switch is `enabled`, waking on the launcher's announcements.
  bool waitUntilEnabled(bool enabled);

  // The pid of every application the registry lists now.
  std::vector<pid_t> registeredApplications();
  // Waits until the registry lists `pid`, waking on its announcements; at most `limit`.
  bool waitForApplication(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, int outputFd = -1);
  bool waitForName(GDBusConnection* connection, const char* name);

  TempFolder folder_;
  DbusDaemon bus_;
  std::string problem_;
  std::string display_;
  std::string accessibilityAddress_;
  GObjectPtr<GDBusConnection> session_;
  GObjectPtr<GDBusConnection> accessibility_;
  std::vector<pid_t> children_;  // stopped in reverse order
};

// The GTK 3 test window (tests/e2e/chat_app.py), posing as the app "com.openai.chat" by its desktop-file
// id. Its buttons change on command.
class ChatApp {
 public:
  explicit ChatApp(AccessibleSession& session);
  ~ChatApp();
  ChatApp(const ChatApp&) = delete;
  ChatApp& operator=(const ChatApp&) = delete;

  // Shown and listed by the registry.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Sends one command (see chat_app.py) and waits until the window has applied it.
  bool command(const std::string& line);

 private:
  bool readLine(const std::string& expected, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  bool ready_ = false;
};

}  // namespace glowmark::testing
