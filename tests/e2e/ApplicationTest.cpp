#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/FileContents.h"
#include "tests/support/IsolatedEnvironment.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
namespace record = testing::codexRecord;
using std::chrono::system_clock;

struct Rgb {
  int red, green, blue;
};

// A pixel of the tile's fill, left of the glyph and above the badge.
std::optional<Rgb> fillPixel(const fs::path& png) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  std::optional<Rgb> pixel;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(image);
    const unsigned char* row =
        cairo_image_surface_get_data(image) + 50 * cairo_image_surface_get_stride(image);
    std::uint32_t argb;
    std::memcpy(&argb, row + 4 * 30, 4);
    // Opaque there, so premultiplication changes nothing.
    pixel = Rgb{static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
                static_cast<int>(argb & 0xff)};
  }
  cairo_surface_destroy(image);
  return pixel;
}

// Both apps running and a chat whose turn has finished, with a folder for the evidence report: where a
// program started with `--evidence out/B` begins.
struct FinishedChat {
  explicit FinishedChat(const fs::path& home) : codex(home), out(home / "out"), base(out / "B") {
    const auto now = system_clock::now();
    codex.addThread("chat");
    codex.startTurn("chat", now);
    codex.completeTurn("chat", now);
    fs::create_directories(out);
  }
  // The evidence report as it is now; empty while there is none.
  nlohmann::json report() const {
    nlohmann::json parsed =
        nlohmann::json::parse(testing::fileContents(base.string() + ".json"), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  testing::ChildProcess codexApp = testing::ChildProcess::posingAs("com.openai.codex");
  testing::ChildProcess chatGPTApp = testing::ChildProcess::posingAs("com.openai.chat");
  testing::CodexFixture codex;
  fs::path out;
  fs::path base;
};

// Every test gets its own home, XDG folders and settings, and no buses, so nothing of the machine leaks in.
class Application : public ::testing::Test {
 protected:
  std::vector<std::string> environment() const { return testing::isolatedEnvironment(temp_.path()); }
  const fs::path& home() const { return temp_.path(); }

 private:
  testing::TempFolder temp_;
};

// A settings file that exists but cannot be read whole is no first launch: a monitoring run registers
// nothing at login and leaves the file as it is, whatever was lost from it. A missing file is one.
TEST_F(Application, ASettingsFileThatCannotBeReadWholeIsNoFirstLaunch) {
  const struct {
    const char* name;
    std::string text;  // empty: no file
    bool registers;
  } cases[] = {
      {"header typo", "[Glowmark\nlaunchAtLogin=false\ncompletionSound=true\n", false},
      {"truncated", "[Glowmark]\ncompletionSound=true\nlaunchAtLog", false},
      {"UTF-16", std::string("\xff\xfe[\0G\0l\0o\0w\0m\0a\0r\0k\0]\0\n\0", 24), false},
      {"no file", "", true},
  };
  for (const auto& c : cases) {
    const fs::path defaults = home() / ".config/glowmark/defaults";
    const fs::path autostart = home() / ".config/autostart";
    fs::remove_all(home() / ".config");
    if (!c.text.empty()) {
      fs::create_directories(defaults.parent_path());
      std::ofstream(defaults, std::ios::binary) << c.text;
    }
    const testing::ProgramResult result =
        testing::runProgram(GLOWMARK_BINARY, {"--snapshot", (home() / "tile.png").string()}, environment());
    EXPECT_EQ(result.exitStatus, 0) << c.name;
    EXPECT_EQ(fs::exists(autostart / (std::string(GLOWMARK_APP_ID) + ".desktop")), c.registers) << c.name;
    if (c.registers) continue;
    EXPECT_EQ(testing::fileContents(defaults), c.text) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(defaults.parent_path()), fs::directory_iterator()), 1)
        << c.name;
  }
}

TEST_F(Application, SnapshotPrintsItsLineWritesTheTileAndExits) {
  const struct {
    std::vector<std::string> arguments;
    const char* pulsing;
    Rgb fill;
  } cases[] = {
      {{"--fixture", "waiting"}, "true", {0xff, 0x95, 0x00}},
      {{"--fixture", "working", "--bogus"}, "false", {0xff, 0x95, 0x00}},
      {{"--fixture", "idle"}, "false", {0x34, 0xc7, 0x59}},
      {{}, "false", {0x8e, 0x8e, 0x93}},
      {{"--fixture", "Waiting"}, "false", {0x8e, 0x8e, 0x93}},
  };
  for (const auto& c : cases) {
    const fs::path png = home() / "tile.png";
    fs::remove(png);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--snapshot", png.string()});
    const testing::ProgramResult result = testing::runProgram(GLOWMARK_BINARY, arguments, environment());
    EXPECT_EQ(result.exitStatus, 0) << arguments[0];
    EXPECT_EQ(result.output, "Dock snapshot: " + png.string() + "; pulsing: " + c.pulsing + "\n");
    const std::optional<Rgb> fill = fillPixel(png);
    ASSERT_TRUE(fill.has_value()) << png;
    EXPECT_NEAR(fill->red, c.fill.red, 2) << result.output;
    EXPECT_NEAR(fill->green, c.fill.green, 2) << result.output;
    EXPECT_NEAR(fill->blue, c.fill.blue, 2) << result.output;
  }
}

TEST_F(Application, SnapshotHonoursReducedMotionAndMissingFolders) {
  // GLib's key-file settings backend stands for a desktop with animations switched off.
  const fs::path settings = home() / ".config" / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "[org/gnome/desktop/interface]\nenable-animations=false\n";
  std::vector<std::string> env = environment();
  std::replace(env.begin(), env.end(), std::string("GSETTINGS_BACKEND=memory"),
               std::string("GSETTINGS_BACKEND=keyfile"));
  // The desktop's interface schema comes from the system's data folders.
  std::replace(env.begin(), env.end(), "XDG_DATA_DIRS=" + home().string() + "/share",
               std::string("XDG_DATA_DIRS=/usr/local/share:/usr/share"));
  const std::string missing = (home() / "missing" / "tile.png").string();
  const testing::ProgramResult result =
      testing::runProgram(GLOWMARK_BINARY, {"--fixture", "waiting", "--snapshot", missing}, env);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "Dock snapshot: " + missing + "; pulsing: false\n");
  EXPECT_FALSE(fs::exists(home() / "missing"));
}

TEST_F(Application, RequestingAccessibilityOpensTheDesktopsSettings) {
  // A stand-in for the desktop's accessibility settings, which reports through a FIFO that it ran.
  const fs::path fifo = home() / "opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path applications = home() / "share" / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "gnome-accessibility-panel.desktop")
      << "[Desktop Entry]\nType=Application\nName=Accessibility\nExec=/bin/sh -c \"echo opened > "
      << fifo.string() << "\"\n";
  // Opened for reading and writing, so that waiting for the line does not depend on the writer's timing.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const testing::ProgramResult result = testing::runProgram(
      GLOWMARK_BINARY,
      {"--fixture", "idle", "--request-accessibility", "--snapshot", (home() / "tile.png").string()},
      environment());
  EXPECT_EQ(result.exitStatus, 0);
  std::string line;
  pollfd ready{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 20'000) > 0) {
    char buffer[64];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  EXPECT_EQ(line, "opened\n");
}

TEST_F(Application, EvidenceFollowsTheActiveRolloutUntilTerminated) {
  FinishedChat scene(home());
  testing::CodexFixture& codex = scene.codex;
  testing::ChildProcess& chatGPTApp = scene.chatGPTApp;
  const fs::path& out = scene.out;
  const fs::path& base = scene.base;
  const fs::path json = base.string() + ".json";
  const fs::path png = base.string() + ".png";
  auto latest = [&] { return scene.report(); };
  auto status = [&] { return latest().value("status", ""); };
  testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", base.string()}, environment(),
                                  out / "stdout");
  ASSERT_TRUE(program.started());

  // Both evaluations have reported once: no "connecting" or "checking" placeholder is left.
  ASSERT_TRUE(testing::waitForFolderChange(out, [&] {
    const std::string detail = latest().value("detail", "connecting");
    return detail.find("connecting") == std::string::npos && detail.find("checking") == std::string::npos &&
           fs::exists(png);
  })) << testing::fileContents(json);

  // The file watches are set up right after the first local result is published, so a write at that
  // moment could go unnoticed. ChatGPT quitting is an event of its own that re-reads the rollout, and any
  // result after it comes from a later run, when the watches are in place.
  codex.appendRecord("chat", record::taskStarted(system_clock::now()));
  chatGPTApp.stop();
  EXPECT_TRUE(testing::waitForFolderChange(out, [&] { return status() == "working"; }))
      << testing::fileContents(json);
  codex.appendRecord("chat", record::taskComplete(system_clock::now()));
  EXPECT_TRUE(testing::waitForFolderChange(out, [&] { return status() == "idle"; }))
      << testing::fileContents(json);

  // The written order of the members, as they appear line by line.
  const std::string text = testing::fileContents(json);
  std::vector<std::string> keys;
  const std::regex member(R"re(\n  "([A-Za-z]+)": )re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), member); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility",
                                            "animation",
                                            "automaticUpdates",
                                            "build",
                                            "completionSound",
                                            "detail",
                                            "lastEvent",
                                            "lastStatusChange",
                                            "launchAtLogin",
                                            "loginError",
                                            "menuItems",
                                            "partialCoverage",
                                            "pid",
                                            "scope",
                                            "status",
                                            "surface",
                                            "updateFeed",
                                            "version",
                                            "watchTerminalChats",
                                            "windows"}));
  const nlohmann::json report = nlohmann::json::parse(text);
  EXPECT_EQ(report["pid"], program.pid());
  EXPECT_EQ(report["launchAtLogin"], "Enabled");
  EXPECT_EQ(report["menuItems"][0], "Codex: Ready");
  EXPECT_NE(report["lastEvent"], "");
  // Named like the desktop entry; a run from the build folder names its own path.
  const fs::path autostart = home() / ".config" / "autostart" / (std::string(GLOWMARK_APP_ID) + ".desktop");
  EXPECT_NE(
      testing::fileContents(autostart).find("\nExec=\"" + fs::canonical(GLOWMARK_BINARY).string() + "\"\n"),
      std::string::npos);

  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_EQ(testing::fileContents(out / "stdout"), "");
}

// The settings and the login item's status are kept between changes, not read for each one: a hand edit
// of the defaults and an autostart entry removed by hand must still show in the next report.
TEST_F(Application, HandEditsOfTheSettingsAndTheAutostartEntryShowInTheNextReport) {
  FinishedChat scene(home());
  const fs::path& out = scene.out;
  auto report = [&] { return scene.report(); };
  testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", scene.base.string()}, environment(),
                                  out / "stdout");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(testing::waitForFolderChange(out, [&] {
    const nlohmann::json shown = report();
    return shown.value("status", "") == "idle" && shown.value("launchAtLogin", "") == "Enabled";
  })) << report().dump();
  EXPECT_EQ(report()["completionSound"], false);

  const fs::path defaults = home() / ".config" / "glowmark" / "defaults";
  const std::string before = testing::fileContents(defaults);
  ASSERT_NE(before.find("[Glowmark]\n"), std::string::npos) << before;
  {
    // Written in place, as `echo >>` would: the same file, new contents.
    std::ofstream(defaults, std::ios::app) << "completionSound=true\n";
  }
  fs::remove(home() / ".config" / "autostart" / (std::string(GLOWMARK_APP_ID) + ".desktop"));

  // A change to publish: the turn starts again (ChatGPT quitting makes sure a run follows, as above).
  scene.codex.appendRecord("chat", record::taskStarted(system_clock::now()));
  scene.chatGPTApp.stop();
  ASSERT_TRUE(testing::waitForFolderChange(out, [&] { return report().value("status", "") == "working"; }))
      << report().dump();
  const nlohmann::json shown = report();
  EXPECT_EQ(shown["completionSound"], true);
  EXPECT_EQ(shown["launchAtLogin"], "Off");
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// The program keeps no log: it writes nothing unless GLib's debug switch names its domain, and then it
// says what each evaluation found and which files it watches.
TEST_F(Application, DiagnosticsAppearOnlyWhenTheDebugSwitchNamesGlowmark) {
  // "Without the variable" must mean without it, whatever the test itself runs with.
  testing::ScopedEnvironment noSwitch;
  noSwitch.unset("G_MESSAGES_DEBUG");
  testing::ChildProcess codexApp = testing::ChildProcess::posingAs("com.openai.codex");
  testing::CodexFixture codex(home());
  codex.addThread("chat");
  codex.startTurn("chat", system_clock::now());

  const struct {
    const char* debugSwitch;
    std::vector<std::string> expected;  // in the standard error, each somewhere
  } cases[] = {
      {"", {}},
      {"G_MESSAGES_DEBUG=", {}},
      {"G_MESSAGES_DEBUG=glowmark",
       {"glowmark-DEBUG",
        "local run: working: ", "controls run: ", "watch armed: " + (home() / ".codex").string()}},
      {"G_MESSAGES_DEBUG=all", {"local run: working: "}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path out = home() / ("out" + std::to_string(index++));
    fs::create_directories(out);
    const fs::path json = out / "B.json";
    std::vector<std::string> environment = this->environment();
    if (*c.debugSwitch != '\0') environment.emplace_back(c.debugSwitch);
    testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", (out / "B").string()}, environment,
                                    out / "stdout", out / "stderr");
    ASSERT_TRUE(program.started());
    // Both runs have reported and the watches are armed once the report shows the local result.
    ASSERT_TRUE(testing::waitForFolderChange(out, [&] {
      const nlohmann::json report = nlohmann::json::parse(testing::fileContents(json), nullptr, false);
      return report.is_object() && report.value("status", "") == "working";
    })) << c.debugSwitch;
    EXPECT_EQ(program.stop(SIGTERM), 0) << c.debugSwitch;
    const std::string errors = testing::fileContents(out / "stderr");
    if (c.expected.empty()) {
      EXPECT_EQ(errors, "") << c.debugSwitch;
    }
    for (const std::string& line : c.expected) {
      EXPECT_NE(errors.find(line), std::string::npos) << c.debugSwitch << ": " << line << "\n" << errors;
    }
  }
}

TEST_F(Application, InterruptOrTerminateEndsTheProgramWithStatusZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    const fs::path out = home() / ("out" + std::to_string(signal));
    fs::create_directories(out);
    const fs::path json = out / "B.json";
    testing::RunningProgram program(GLOWMARK_BINARY, {"--evidence", (out / "B").string()}, environment(),
                                    out / "stdout");
    // The first report shows that the program runs its loop, with the signal handlers in place.
    ASSERT_TRUE(testing::waitForFolderChange(out, [&] { return fs::exists(json); })) << signal;
    EXPECT_EQ(program.stop(signal), 0) << signal;
  }
}

}  // namespace
}  // namespace glowmark
