// The menu as the tray hosts' own library sees it: libdbusmenu-glib's client against the real program.
#include <gtest/gtest.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/CodexFixture.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TempFolder.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace glowmark {
namespace {

using std::chrono::system_clock;
namespace record = testing::codexRecord;

// One libdbusmenu client of the program's menu, as a tray host holds it.
class HostMenu {
 public:
  explicit HostMenu(const std::string& busName) : client_(dbusmenu_client_new(busName.c_str(), "/MenuBar")) {}
  ~HostMenu() { g_object_unref(client_); }
  HostMenu(const HostMenu&) = delete;
  HostMenu& operator=(const HostMenu&) = delete;

  std::vector<DbusmenuMenuitem*> rows() const {
    std::vector<DbusmenuMenuitem*> rows;
    DbusmenuMenuitem* root = dbusmenu_client_get_root(client_);
    if (root == nullptr) return rows;
    for (GList* child = dbusmenu_menuitem_get_children(root); child != nullptr; child = child->next) {
      rows.push_back(DBUSMENU_MENUITEM(child->data));
    }
    return rows;
  }
  static std::string label(DbusmenuMenuitem* row) {
    const gchar* text = dbusmenu_menuitem_property_get(row, DBUSMENU_MENUITEM_PROP_LABEL);
    return text != nullptr ? text : "";
  }
  std::string firstLabel() const {
    std::vector<DbusmenuMenuitem*> all = rows();
    return all.empty() ? "" : label(all.front());
  }
  DbusmenuMenuitem* row(const std::string& text) const {
    for (DbusmenuMenuitem* candidate : rows()) {
      if (label(candidate) == text) return candidate;
    }
    return nullptr;
  }
  // -1 without such a row.
  int toggleState(const std::string& text) const {
    DbusmenuMenuitem* found = row(text);
    return found ? dbusmenu_menuitem_property_get_int(found, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) : -1;
  }
  // Sends a click the way a host does when the user picks the row.
  bool click(const std::string& text) const {
    DbusmenuMenuitem* found = row(text);
    if (found == nullptr) return false;
    dbusmenu_menuitem_handle_event(found, DBUSMENU_MENUITEM_EVENT_ACTIVATED, g_variant_new_int32(0), 0);
    return true;
  }

 private:
  DbusmenuClient* client_;
};

class DbusmenuClient : public ::testing::Test {
 protected:
  // libdbusmenu-glib leaks the strings of the properties it updates (it leaves g_variant_iter_loop early),
  // in this test's process; the program under test is checked by its own LeakSanitizer.
#if defined(__SANITIZE_ADDRESS__)
  static void SetUpTestSuite() {
    __lsan_disable();
  }
  static void TearDownTestSuite() {
    __lsan_enable();
  }
#endif

  void SetUp() override {
    ASSERT_TRUE(daemon_.running());
    // libdbusmenu speaks on the session bus of this process.
    setenv("DBUS_SESSION_BUS_ADDRESS", daemon_.address().c_str(), 1);
    watcher_ = std::make_unique<testing::TestWatcher>(daemon_);
    ASSERT_TRUE(watcher_->waitUntilOwned());
    std::filesystem::create_directories(out());
  }

  std::filesystem::path out() const {
    return home_.path() / "out";
  }
  std::filesystem::path defaults() const {
    return home_.path() / ".config" / "glowmark" / "defaults";
  }
  std::string status() const {
    nlohmann::json report = nlohmann::json::parse(testing::fileContents(out() / "B.json"), nullptr, false);
    return report.is_object() ? report.value("status", "") : "";
  }
  bool soundSetting(bool on) const {
    return testing::fileContents(defaults()).find(on ? "completionSound=true" : "completionSound=false") !=
           std::string::npos;
  }

  void start() {
    const std::string home = home_.path().string();
    program_ = std::make_unique<testing::RunningProgram>(
        GLOWMARK_BINARY, std::vector<std::string>{"--evidence", (out() / "B").string()},
        std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                 "XDG_DATA_HOME=" + home + "/.local/share",
                                 "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + home,
                                 "DBUS_SESSION_BUS_ADDRESS=" + daemon_.address(), "GSETTINGS_BACKEND=memory"},
        home_.path() / "output.txt");
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(watcher_->waitForRegistrations(1));
    itemName_ = watcher_->registrations().back();
  }

  testing::TempFolder home_;
  testing::DbusDaemon daemon_;
  std::unique_ptr<testing::TestWatcher> watcher_;
  testing::ChildProcess codexApp_ = testing::ChildProcess::posingAs("com.openai.codex");
  testing::ChildProcess chatGPTApp_ = testing::ChildProcess::posingAs("com.openai.chat");
  testing::CodexFixture codex_{home_.path()};
  std::unique_ptr<testing::RunningProgram> program_;
  std::string itemName_;
};

TEST_F(DbusmenuClient, TheHostsMenuFollowsTheStatusAndTheTogglesAndTwoHostsBothReachTheirRows) {
  start();
  HostMenu first(itemName_);
  HostMenu second(itemName_);
  ASSERT_TRUE(
      testing::runMainLoopUntil([&] { return first.row("Quit Glowmark") && second.row("Quit Glowmark"); }));

  // A status change reaches a menu the host already holds.
  codex_.addThread("chat");
  codex_.startTurn("chat", system_clock::now());
  codex_.appendRecord("chat", record::askUser(system_clock::now(), "call_ask"));
  chatGPTApp_.stop();
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return first.firstLabel() == "Codex: Needs you"; }))
      << "the host's menu still says " << first.firstLabel() << "; the program reports " << status();
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return second.firstLabel() == "Codex: Needs you"; }));

  // A toggle's new state reaches both hosts; the two click in turn and each click does what its row says.
  // The program stores the setting before it announces the new menu, so the file is checked once the
  // announcement (the only thing that wakes this loop) has arrived.
  ASSERT_EQ(first.toggleState("Sound on Completion"), 0);
  ASSERT_TRUE(first.click("Sound on Completion"));
  ASSERT_TRUE(testing::runMainLoopUntil([&] {
    return first.toggleState("Sound on Completion") == 1 && second.toggleState("Sound on Completion") == 1;
  })) << "the checkmark in the hosts' menus";
  EXPECT_TRUE(soundSetting(true));
  const auto bothShow = [&](int state) {
    return testing::runMainLoopUntil([&] {
      return first.toggleState("Sound on Completion") == state &&
             second.toggleState("Sound on Completion") == state;
    });
  };
  ASSERT_TRUE(second.click("Sound on Completion"));
  ASSERT_TRUE(bothShow(0));
  EXPECT_TRUE(soundSetting(false));
  ASSERT_TRUE(first.click("Sound on Completion"));
  ASSERT_TRUE(bothShow(1));
  EXPECT_TRUE(soundSetting(true));

  // The turn ends: the status line follows again.
  codex_.completeTurn("chat", system_clock::now());
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return first.firstLabel() == "Codex: Ready"; }))
      << "the host's menu still says " << first.firstLabel();

  // Hosts send their clicks from the main loop, batched.
  ASSERT_TRUE(second.click("Quit Glowmark"));
  // The click leaves in the next pass of this loop; then the program's end is waited for as such.
  testing::runReadyMainLoopSources();
  EXPECT_EQ(program_->waitForExit(), 0);
}

}  // namespace
}  // namespace glowmark
