/*
 * Runs the real program inside an accessible desktop session where a GTK test window stands in for
 * the chat app. Each test sends commands that change the window's buttons or the session's
 * accessibility switch. It then checks either the one-shot report printed by --probe or the JSON
 * evidence file that a long-running --evidence process rewrites. Tests wait on folder changes
 * rather than sleeping.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/AccessibleSession.h"
#include "tests/support/FileContents.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RunningProgram.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

const std::string trusted = "Accessibility: true\n";
// Each report ends with the accessibility line; a window showing only Send gives no activity
// signal.
const std::string unconfirmed =
    "Status: unavailable\nChatGPT controls: no confirmed activity signal.\n" + trusted;
const std::string working = "Status: working\nChatGPT controls: working (visible windows only).\n" + trusted;
const std::string waiting = "Status: waiting\nChatGPT controls: waiting (visible windows only).\n" + trusted;

// A real desktop session with accessibility on, and the GTK test window posing as the ChatGPT app.
class AccessibleDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app needs a ready session, so it is created only after this check.
    ASSERT_TRUE(session_.ready()) << session_.problem();
    app_ = std::make_unique<testing::ChatApp>(session_);
    ASSERT_TRUE(app_->ready());
  }

  // Runs --probe once in the session's environment and returns its standard output; a nonzero exit
  // is recorded as a failure, but the output is still returned.
  std::string probe() {
    const testing::ProgramResult result =
        testing::runProgram(GLOWMARK_BINARY, {"--probe"}, session_.environment());
    EXPECT_EQ(result.exitStatus, 0);
    return result.output;
  }

  testing::AccessibleSession session_;
  std::unique_ptr<testing::ChatApp> app_;
};

TEST_F(AccessibleDesktop, TheProbeReadsTheWindowsButtons) {
  const struct {
    const char* command;
    const std::string& report;
  } cases[] = {
      {"buttons|Send", unconfirmed},
      {"buttons|Stop generating", working},
      {"buttons|Approve|Allow once|-Stop", waiting},
      {"buttons|-Stop|Send", unconfirmed},  // a greyed-out Stop confirms nothing
      {"dialog", waiting},                  // the dialog's Approve, in a window of its own
      {"close-dialog", unconfirmed},
  };
  // Commands build on the window as the previous one left it: close-dialog removes the dialog
  // opened by the step before.
  for (const auto& item : cases) {
    SCOPED_TRACE(item.command);
    ASSERT_TRUE(app_->command(item.command));
    EXPECT_EQ(probe(), item.report);
  }
}

TEST_F(AccessibleDesktop, SwitchedOffAccessibilityIsReportedAndAskingSwitchesItOn) {
  ASSERT_TRUE(app_->command("buttons|Stop generating"));
  ASSERT_TRUE(session_.setEnabled(false));
  EXPECT_EQ(
      probe(),
      "Status: unavailable\nChatGPT visible controls: Accessibility is disabled.\nAccessibility: false\n");

  // Runs until the session reports accessibility on, then must exit with status zero on SIGTERM.
  testing::RunningProgram program(GLOWMARK_BINARY, {"--request-accessibility"}, session_.environment(),
                                  session_.home() / "stdout");
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(session_.waitUntilEnabled(true));
  EXPECT_EQ(program.stop(SIGTERM), 0);
  // The Stop generating button set at the start is still there, so the report reads working.
  EXPECT_EQ(probe(), working);
}

// Switched on while the program runs (as "Enable Accessibility…" does), the controls are read at once:
// no "Refresh connections" is needed to leave "Accessibility is disabled." behind.
TEST_F(AccessibleDesktop, SwitchingAccessibilityOnReadsTheControlsAtOnce) {
  ASSERT_TRUE(app_->command("buttons|Stop generating"));
  ASSERT_TRUE(session_.setEnabled(false));
  const fs::path out = session_.home() / "out";
  fs::create_directories(out);
  const fs::path json = out / "E.json";
  // Parses without throwing; a missing, partial or non-object file yields an empty object, so
  // value() falls back to its default.
  const auto latest = [&] {
    const nlohmann::json parsed = nlohmann::json::parse(testing::fileContents(json), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  };
  testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", (out / "E").string()},
                                  session_.environment(), session_.home() / "stdout");
  ASSERT_TRUE(program.started());
  // Waiting for the disabled detail makes sure the program saw accessibility off before it is
  // switched on.
  ASSERT_TRUE(testing::waitForFolderChange(out, [&] {
    return latest().value("detail", "").find("Accessibility is disabled.") != std::string::npos;
  })) << testing::fileContents(json);

  ASSERT_TRUE(session_.setEnabled(true));
  EXPECT_TRUE(testing::waitForFolderChange(out, [&] { return latest().value("status", "") == "working"; }))
      << testing::fileContents(json);
  EXPECT_TRUE(latest().value("accessibility", false));
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

TEST_F(AccessibleDesktop, TheEvidenceFollowsTheButtonsWithoutAnyFileEvent) {
  const fs::path out = session_.home() / "out";
  fs::create_directories(out);
  const fs::path json = out / "E.json";
  const auto latest = [&] {
    const nlohmann::json parsed = nlohmann::json::parse(testing::fileContents(json), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  };
  const auto status = [&] { return latest().value("status", ""); };
  testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", (out / "E").string()},
                                  session_.environment(), session_.home() / "stdout");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(testing::waitForFolderChange(out, [&] {
    // An absent detail defaults to a placeholder, so the wait keeps going until a real detail is
    // written.
    const std::string detail = latest().value("detail", "checking");
    return detail.find("checking") == std::string::npos && detail.find("connecting") == std::string::npos;
  })) << testing::fileContents(json);
  // The status shown with only Send, whatever it is, becomes the expected value for steps that
  // return to that state.
  const std::string resting = status();
  EXPECT_TRUE(latest().value("accessibility", false)) << testing::fileContents(json);

  const struct {
    const char* command;
    // Held by value, since resting is a local string rather than one of the shared constants.
    std::string status;
  } steps[] = {
      {"relabel|Stop generating", "working"},           // a label changed in place
      {"buttons|Approve|Allow once|-Stop", "waiting"},  // buttons replaced
      {"buttons|Send", resting},
      {"dialog", "waiting"},  // a new window
      {"close-dialog", resting},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(app_->command(step.command));
    // Each command changes only the app's window, so the status must reach the file through the
    // program's own reading of the controls.
    EXPECT_TRUE(testing::waitForFolderChange(out, [&] { return status() == step.status; }))
        << testing::fileContents(json);
  }
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace glowmark
