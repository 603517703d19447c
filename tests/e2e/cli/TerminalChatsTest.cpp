// The real Codex CLI, driven by a mock model server on 127.0.0.1, watched by the real program in a fresh
// home without a settings file (terminal chats watched): `codex exec`, the TUI under tmux asking for an
// approval, an editor's `codex app-server` client, and the desktop app's chat through the app server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codex/Lifecycle.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/IsolatedEnvironment.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installed into the build tree by the codex_cli fixture, when node and npm are there.
const fs::path kCli = fs::path(GLOWMARK_CODEX_CLI_DIR) / "node_modules" / ".bin" / "codex";
const fs::path kScripts = fs::path(GLOWMARK_SOURCE_DIR) / "tests" / "e2e" / "cli";

// The program's full path, as the shell finds it; empty when it is not installed.
std::string onPath(const std::string& program) {
  const testing::ProgramResult found = testing::runProgram("/bin/sh", {"-c", "command -v " + program}, {});
  if (found.exitStatus != 0 || found.output.empty()) return {};
  return found.output.substr(0, found.output.find('\n'));
}

// The time of the first rollout record of `type` (and payload type) in the chat under `codexHome`.
std::optional<Date> recordTime(const fs::path& codexHome, std::string_view type,
                               std::string_view payloadType) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(codexHome / "sessions", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() != ".jsonl") continue;
    std::ifstream rollout(it->path());
    for (std::string line; std::getline(rollout, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("type", "") != type) continue;
      if (record["payload"].value("type", "") != payloadType) continue;
      return parseTimestamp(record.value("timestamp", ""));
    }
  }
  return std::nullopt;
}

class TerminalChats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCli)) GTEST_SKIP() << "the Codex CLI is not installed (needs node and npm): " << kCli;
    if (onPath("node").empty()) GTEST_SKIP() << "node is not installed";
    if (onPath("python3").empty()) GTEST_SKIP() << "python3 runs the mock model server and is not installed";
    fs::create_directories(mock());
    fs::create_directories(codexHome());
    fs::create_directories(work());
    fs::create_directories(out());
    server_.emplace(
        "/usr/bin/env",
        std::vector<std::string>{"python3", (kScripts / "mock_responses.py").string(), mock().string()},
        std::vector<std::string>{}, mock() / "stdout");
    ASSERT_TRUE(testing::waitForFolderChange(mock(), [&] { return fs::exists(mock() / "port"); }));
    std::ofstream(codexHome() / "config.toml")
        << "model = \"mock-model\"\nmodel_provider = \"mock\"\napproval_policy = \"on-request\"\n"
           "sandbox_mode = \"workspace-write\"\n\n[model_providers.mock]\nname = \"Mock\"\n"
           "base_url = \"http://127.0.0.1:"
        << testing::fileContents(mock() / "port")
        << "/v1\"\nenv_key = \"MOCK_API_KEY\"\nwire_api = \"responses\"\n";
  }

  void TearDown() override {
    if (!server_) return;
    if (const std::string tmux = onPath("tmux"); !tmux.empty() && fs::exists(home() / "tmux.sock"))
      testing::runProgram(tmux, {"-S", (home() / "tmux.sock").string(), "kill-server"}, {});
    // The TUI's daemon and its helper outlive the TUI: stop every process started from the fake home.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (!error && exe.string().starts_with(home().string() + "/")) {
        ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
      }
    }
    // The TUI copies its daemon, some 400 MB, into the fake home.
    std::error_code ignored;
    fs::remove_all(codexHome() / "packages", ignored);
  }

  void watchTerminalChats(bool on) {
    fs::create_directories(home() / ".config" / "glowmark");
    std::ofstream(home() / ".config" / "glowmark" / "defaults")
        << "[Glowmark]\nwatchTerminalChats=" << (on ? "true" : "false") << "\n";
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> entries = testing::isolatedEnvironment(home());
    entries.push_back("MOCK_API_KEY=not-a-real-key");
    return entries;
  }

  // With its debug log, which names every evaluation's result, in log().
  std::unique_ptr<testing::RunningProgram> startGlowmark() {
    std::vector<std::string> entries = environment();
    entries.push_back("G_MESSAGES_DEBUG=glowmark");
    auto program = std::make_unique<testing::RunningProgram>(
        GLOWMARK_BINARY, std::vector<std::string>{"--evidence", (out() / "B").string()}, entries,
        out() / "stdout", log());
    EXPECT_TRUE(waitForEvidence([&](const nlohmann::json& report) {
      return report.value("detail", "").find("connecting") == std::string::npos;
    }));
    return program;
  }

  nlohmann::json evidence() const {
    const auto parsed = nlohmann::json::parse(testing::fileContents(out() / "B.json"), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  bool waitForEvidence(const std::function<bool(const nlohmann::json&)>& condition) {
    return testing::waitForFolderChange(
        out(), [&] { return condition(evidence()); }, 30s);
  }

  // Waits until the report shows `status` with the terminal chats' line (or `lines`) saying the same.
  bool waitForStatus(std::string_view status, std::string_view lines = "Codex terminal chats") {
    const std::string line = std::string(lines) + ": " + std::string(status) + ".";
    return waitForEvidence([&](const nlohmann::json& report) {
      return report.value("status", "") == status &&
             report.value("detail", "").find(line) != std::string::npos;
    });
  }

  // How long after the time in Codex's record the report showed it. Codex stamps a record as it makes
  // it, a little before writing it, so this is an upper bound for the time from Codex's write. Printed,
  // never asserted: a figure for the notes, not a test of speed.
  void noteLatency(const char* name, std::optional<Date> stamped) {
    struct stat info {};
    if (!stamped || ::stat((out() / "B.json").c_str(), &info) != 0) return;
    const Date reported{std::chrono::duration_cast<Date::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec))};
    const double ms = std::chrono::duration<double, std::milli>(reported - *stamped).count();
    RecordProperty(name, std::to_string(ms));
    std::cout << name << ": " << ms << " ms from the time in Codex's record to the evidence report\n";
  }

  void release() { std::ofstream(mock() / "release") << "go\n"; }
  bool waitForModel(const std::string& what) {
    return testing::waitForFolderChange(
        mock(), [&] { return testing::fileContents(mock() / "requests").find(what) != std::string::npos; },
        30s);
  }

  const fs::path& home() const { return temp_.path(); }
  fs::path codexHome() const { return home() / ".codex"; }
  fs::path mock() const { return home() / "mock"; }
  fs::path work() const { return home() / "work"; }
  fs::path out() const { return home() / "out"; }
  fs::path log() const { return home() / "glowmark.log"; }

 private:
  testing::TempFolder temp_;
  std::optional<testing::RunningProgram> server_;
};

TEST_F(TerminalChats, ExecStreamingIsWorkingThenIdle) {
  auto glowmark = startGlowmark();
  testing::RunningProgram exec(kCli.string(),
                               {"exec", "--skip-git-repo-check", "-C", work().string(), "stream please"},
                               environment(), home() / "exec.out");
  EXPECT_TRUE(waitForStatus("working")) << evidence().dump(2);
  noteLatency("exec_working_latency_ms", recordTime(codexHome(), "event_msg", "task_started"));
  release();
  EXPECT_EQ(exec.waitForExit(), 0);
  EXPECT_TRUE(waitForStatus("idle")) << evidence().dump(2);
  EXPECT_NE(evidence().value("lastEvent", ""), "") << evidence().dump(2);
  EXPECT_EQ(glowmark->stop(SIGTERM), 0);
}

TEST_F(TerminalChats, TuiApprovalIsWaitingUntilAKeyApprovesIt) {
  const std::string tmux = onPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  auto glowmark = startGlowmark();
  const std::string command = "cd " + work().string() + " && exec env HOME=" + home().string() +
                              " MOCK_API_KEY=not-a-real-key " + kCli.string() + " 'escalate and stream'";
  const std::string socket = (home() / "tmux.sock").string();
  ASSERT_EQ(
      testing::runProgram(tmux, {"-S", socket, "new-session", "-d", "-x", "120", "-y", "40", command}, {})
          .exitStatus,
      0);
  // The pane's output goes to a file beside the report, so that both the screen and the report changing
  // are events to wait for.
  ASSERT_EQ(
      testing::runProgram(tmux, {"-S", socket, "pipe-pane", "-o", "cat >> " + (out() / "pane").string()}, {})
          .exitStatus,
      0);
  EXPECT_TRUE(waitForStatus("waiting")) << evidence().dump(2);
  noteLatency("tui_waiting_latency_ms", recordTime(codexHome(), "response_item", "function_call"));
  auto screen = [&] { return testing::runProgram(tmux, {"-S", socket, "capture-pane", "-p"}, {}).output; };
  ASSERT_TRUE(testing::waitForFolderChange(out(), [&] {
    return screen().find("Yes, proceed") != std::string::npos;
  })) << screen();
  EXPECT_EQ(evidence().value("status", ""), "waiting");
  // The first choice of the prompt, run the command this once. The TUI ignores keys for a moment after
  // it shows a prompt, so the key is pressed again while the prompt stays on screen.
  EXPECT_TRUE(testing::waitForFolderChange(
      out(),
      [&] {
        const nlohmann::json report = evidence();
        if (report.value("status", "") == "working" &&
            report.value("detail", "").find("Codex terminal chats: working.") != std::string::npos)
          return true;
        if (screen().find("Yes, proceed") != std::string::npos)
          testing::runProgram(tmux, {"-S", socket, "send-keys", "y"}, {});
        return false;
      }))
      << evidence().dump(2) << screen();
  release();
  EXPECT_TRUE(waitForStatus("idle")) << evidence().dump(2);
  EXPECT_TRUE(fs::exists(work() / "escalated.txt"));
  EXPECT_EQ(glowmark->stop(SIGTERM), 0);
}

TEST_F(TerminalChats, EditorAppServerClientIsWorking) {
  auto glowmark = startGlowmark();
  testing::RunningProgram client("/usr/bin/env",
                                 {"python3", (kScripts / "app_server_client.py").string(), kCli.string(),
                                  work().string(), "stream please"},
                                 environment(), home() / "client.out");
  EXPECT_TRUE(waitForStatus("working")) << evidence().dump(2);
  release();
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_TRUE(waitForStatus("idle")) << evidence().dump(2);
  EXPECT_EQ(glowmark->stop(SIGTERM), 0);
}

// `codex exec` cannot prompt: it rejects the escalation by itself, so its chat never waits.
TEST_F(TerminalChats, ExecWithAnEscalatedCallNeverWaits) {
  auto glowmark = startGlowmark();
  testing::RunningProgram exec(
      kCli.string(), {"exec", "--skip-git-repo-check", "-C", work().string(), "escalate and stream"},
      environment(), home() / "exec.out");
  // The rejected call's output goes back to the model, which then streams until released.
  ASSERT_TRUE(waitForModel("streaming"));
  EXPECT_TRUE(waitForStatus("working")) << evidence().dump(2);
  release();
  EXPECT_EQ(exec.waitForExit(), 0);
  EXPECT_TRUE(waitForStatus("idle")) << evidence().dump(2);
  EXPECT_EQ(glowmark->stop(SIGTERM), 0);
  // Every evaluation, not only those the report caught: none saw the chat waiting.
  const std::string evaluations = testing::fileContents(log());
  EXPECT_NE(testing::fileContents(mock() / "requests").find("escalate"), std::string::npos);
  EXPECT_NE(evaluations.find("Codex terminal chats: working."), std::string::npos) << evaluations;
  EXPECT_EQ(evaluations.find("Codex terminal chats: waiting."), std::string::npos) << evaluations;
}

// The desktop app's chat (the app server's client named "Codex Desktop") waits for its command approval
// from the rollout alone, until the app answers it.
TEST_F(TerminalChats, ADesktopChatWaitsForItsApprovalUntilAnswered) {
  testing::ChildProcess app = testing::ChildProcess::posingAs("com.openai.codex");
  auto glowmark = startGlowmark();
  testing::RunningProgram client(
      "/usr/bin/env",
      {"python3", (kScripts / "app_server_client.py").string(), kCli.string(), work().string(),
       "escalate and stream", "Codex Desktop", (home() / "approve").string()},
      environment(), home() / "client.out");
  EXPECT_TRUE(waitForStatus("waiting", "Codex local chats")) << evidence().dump(2);
  EXPECT_EQ(evidence().value("detail", "").find("Codex terminal chats: waiting."), std::string::npos);
  std::ofstream(home() / "approve") << "yes\n";
  EXPECT_TRUE(waitForStatus("working", "Codex local chats")) << evidence().dump(2);
  release();
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_TRUE(waitForStatus("idle", "Codex local chats")) << evidence().dump(2);
  EXPECT_TRUE(fs::exists(work() / "escalated.txt"));
  EXPECT_EQ(glowmark->stop(SIGTERM), 0);
}

TEST_F(TerminalChats, TheProbeCountsThemUnlessSwitchedOff) {
  testing::RunningProgram exec(kCli.string(),
                               {"exec", "--skip-git-repo-check", "-C", work().string(), "stream please"},
                               environment(), home() / "exec.out");
  ASSERT_TRUE(waitForModel("streaming"));
  watchTerminalChats(false);
  testing::ProgramResult off = testing::runProgram(GLOWMARK_BINARY, {"--probe"}, environment());
  fs::remove(home() / ".config" / "glowmark" / "defaults");
  testing::ProgramResult on = testing::runProgram(GLOWMARK_BINARY, {"--probe"}, environment());
  release();
  EXPECT_EQ(exec.waitForExit(), 0);
  EXPECT_EQ(off.output, "Status: idle\nChatGPT and Codex are closed.\nAccessibility: false\n");
  EXPECT_TRUE(on.output.starts_with("Status: working\n")) << on.output;
  EXPECT_NE(on.output.find("Codex terminal chats: working."), std::string::npos) << on.output;
}

// ~/.codex moved elsewhere and linked back, as a user with a small home folder does.
TEST_F(TerminalChats, TheProbeCountsThemWhenTheCodexFolderIsALink) {
  fs::create_directories(home() / "data");
  fs::rename(codexHome(), home() / "data" / "cx");
  fs::create_directory_symlink(home() / "data" / "cx", codexHome());
  testing::RunningProgram exec(kCli.string(),
                               {"exec", "--skip-git-repo-check", "-C", work().string(), "stream please"},
                               environment(), home() / "exec.out");
  ASSERT_TRUE(waitForModel("streaming"));
  testing::ProgramResult probe = testing::runProgram(GLOWMARK_BINARY, {"--probe"}, environment());
  release();
  EXPECT_EQ(exec.waitForExit(), 0);
  EXPECT_TRUE(probe.output.starts_with("Status: working\n")) << probe.output;
  EXPECT_NE(probe.output.find("Codex terminal chats: working."), std::string::npos) << probe.output;
}

}  // namespace
}  // namespace glowmark
