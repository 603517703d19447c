#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

struct TmuxPane {
  std::string id;  // "%3"
  pid_t pid = 0;   // the process the pane runs (a child of the server)
  std::string windowIndex;
  std::string session;
};

struct TmuxClient {
  pid_t pid = 0;
  std::uint64_t activity = 0;
  std::string tty;
  std::string session;
};

// One tmux server, reached through its socket (the first field of $TMUX in the pane's processes). Every
// command is a fixed argument vector; the ids handed back are tmux's own.
class TmuxServer {
 public:
  explicit TmuxServer(std::string socket) : socket_(std::move(socket)) {}

  std::vector<TmuxPane> panes() const;
  std::vector<TmuxClient> clients() const;
  // Makes `pane` the active pane of its window and that window the current one of its session; with a
  // client, switches that client to the pane's session first when it shows another. False when tmux
  // refused any of it.
  bool show(const TmuxPane& pane, const TmuxClient* client) const;
  // Whether `client` shows `pane` now: the client is on the pane's session, whose current window is the
  // pane's, whose active pane it is.
  bool inView(const TmuxPane& pane, const TmuxClient& client) const;

 private:
  std::string socket_;
};

// The formats the listings ask for, and their parsers (a line that does not fit is skipped).
inline constexpr const char* tmuxPaneFormat = "#{pane_pid}\t#{pane_id}\t#{window_index}\t#{session_name}";
inline constexpr const char* tmuxClientFormat =
    "#{client_pid}\t#{client_activity}\t#{client_tty}\t#{client_session}";
std::vector<TmuxPane> parseTmuxPanes(std::string_view text);
std::vector<TmuxClient> parseTmuxClients(std::string_view text);

}  // namespace glowmark
