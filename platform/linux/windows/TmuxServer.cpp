/*
 * Queries one tmux server by running tmux against socket_ and parsing its output, and switches
 * what its clients show. Listings ask for a fixed tab-separated format: parseLines cuts the text
 * into lines, fields splits each line, and a row function turns the fields into a pane or client,
 * dropping any line that does not fit. A tmux that cannot run or fails yields an empty list or
 * false.
 */
#include "platform/linux/windows/TmuxServer.h"

#include <charconv>
#include <optional>

#include "platform/linux/windows/FixedCommand.h"

namespace glowmark {

namespace {

// Splits a line into exactly `count` tab-separated fields, the last taking the rest (a session name may
// hold anything).
std::optional<std::vector<std::string_view>> fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> parts;
  // Stops one short of count so the rest becomes the last field; e.g. count 4 on "1\t%2\t0\ta\tb"
  // gives "1", "%2", "0" and "a\tb".
  while (parts.size() + 1 < count) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    parts.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  parts.push_back(line);
  return parts;
}

template <typename Integer>
std::optional<Integer> number(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, overflow and trailing characters, so "12x" gives nothing rather than 12.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename Row>
std::vector<Row> parseLines(std::string_view text, std::size_t count,
                            std::optional<Row> (*row)(const std::vector<std::string_view>&)) {
  std::vector<Row> rows;
  while (!text.empty()) {
    // A last line without a newline ends at text.size(); the min when removing the prefix keeps it
    // from stepping past the end. An empty line has too few fields and is skipped.
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (const auto parts = fields(text.substr(0, end), count)) {
      if (auto parsed = row(*parts)) rows.push_back(std::move(*parsed));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return rows;
}

}  // namespace

std::vector<TmuxPane> parseTmuxPanes(std::string_view text) {
  return parseLines<TmuxPane>(
      text, 4, [](const std::vector<std::string_view>& part) -> std::optional<TmuxPane> {
        const auto pid = number<pid_t>(part[0]);
        if (!pid || !part[1].starts_with('%')) return std::nullopt;
        return TmuxPane{std::string(part[1]), *pid, std::string(part[2]), std::string(part[3])};
      });
}

std::vector<TmuxClient> parseTmuxClients(std::string_view text) {
  return parseLines<TmuxClient>(text, 4,
                                [](const std::vector<std::string_view>& part) -> std::optional<TmuxClient> {
                                  const auto pid = number<pid_t>(part[0]);
                                  if (!pid) return std::nullopt;
                                  // An unreadable activity becomes 0 rather than dropping the
                                  // client.
                                  return TmuxClient{*pid, number<std::uint64_t>(part[1]).value_or(0),
                                                    std::string(part[2]), std::string(part[3])};
                                });
}

std::vector<TmuxPane> TmuxServer::panes() const {
  const auto text = runFixedCommand({"tmux", "-S", socket_, "list-panes", "-a", "-F", tmuxPaneFormat});
  return text ? parseTmuxPanes(*text) : std::vector<TmuxPane>{};
}

std::vector<TmuxClient> TmuxServer::clients() const {
  const auto text = runFixedCommand({"tmux", "-S", socket_, "list-clients", "-F", tmuxClientFormat});
  return text ? parseTmuxClients(*text) : std::vector<TmuxClient>{};
}

bool TmuxServer::show(const TmuxPane& pane, const TmuxClient* client) const {
  // No switch when the client already shows the pane's session; a refused switch returns before
  // anything is selected.
  if (client != nullptr && client->session != pane.session &&
      !runFixedCommand({"tmux", "-S", socket_, "switch-client", "-c", client->tty, "-t", pane.id}))
    return false;
  return runFixedCommand({"tmux", "-S", socket_, "select-window", "-t", pane.id}) &&
         runFixedCommand({"tmux", "-S", socket_, "select-pane", "-t", pane.id});
}

bool TmuxServer::inView(const TmuxPane& pane, const TmuxClient& client) const {
  if (client.session != pane.session) return false;
  const auto flags = runFixedCommand(
      {"tmux", "-S", socket_, "display-message", "-p", "-t", pane.id, "#{window_active}#{pane_active}"});
  // Both window_active and pane_active must print 1, so the answer must begin with "11".
  return flags && flags->starts_with("11");
}

}  // namespace glowmark
