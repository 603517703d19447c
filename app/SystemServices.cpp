#include "app/SystemServices.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/LinuxMonitorServices.h"
#include "menu/DateText.h"
#include "monitor/MonitorController.h"
#include "platform/MainLoop.h"
#include "platform/Workspace.h"
#include "platform/linux/accessibility/LinuxAccessibility.h"
#include "platform/linux/desktop/XdgDesktop.h"
#include "platform/linux/files/InotifyFileWatcher.h"
#include "platform/linux/loop/DebugLog.h"
#include "platform/linux/session/SessionName.h"
#include "platform/linux/settings/AutostartLoginItem.h"
#include "platform/linux/settings/PackageManagedUpdater.h"

namespace glowmark {

namespace {

// The controller as the application sees it.
class ControllerMonitoring final : public Monitoring {
 public:
  explicit ControllerMonitoring(std::shared_ptr<MonitorController> controller)
      : controller_(std::move(controller)) {}

  void setOnChange(std::function<void(const Observation&)> onChange) override {
    controller_->onChange = std::move(onChange);
  }
  void start() override { controller_->start(); }
  void requestLocal() override { controller_->requestLocal(); }
  void requestControls() override { controller_->requestControls(); }
  void rebuildObservers() override { controller_->rebuildObservers(); }
  void setTerminalChats(TerminalChatsMode mode) override { controller_->setTerminalChats(mode); }

 private:
  std::shared_ptr<MonitorController> controller_;
};

// The login's runtime folder, which the system empties at logout; none when the session names none.
std::filesystem::path runtimeFolder() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  return folder != nullptr && *folder == '/' ? std::filesystem::path(folder) : std::filesystem::path();
}

}  // namespace

SessionCopy claimSessionCopy(const Arguments& arguments, std::function<void()> activate) {
  if (hasSwitch(arguments, "--fixture") || hasSwitch(arguments, "--snapshot")) return {};
  std::unique_ptr<SessionName> name;
  const SessionName::Claim claim = SessionName::claim(sessionBusAddress(), GLOWMARK_APP_ID, &name);
  if (claim == SessionName::Claim::ownedElsewhere) return SessionCopy{.anotherRuns = true, .hold = nullptr};
  if (name) name->setOnActivate(std::move(activate));
  return SessionCopy{.anotherRuns = false, .hold = std::shared_ptr<SessionName>(std::move(name))};
}

void installDiagnostics() {
  installDebugLog();
}

std::shared_ptr<Monitoring> systemMonitoring(std::shared_ptr<SourceMonitor> monitor) {
  // No snapshot provider and no sampler: the controller lists and samples by itself.
  return std::make_shared<ControllerMonitoring>(
      MonitorController::create(std::move(monitor), linuxMonitorServices()));
}

AppServices systemAppServices(Arguments arguments, std::function<void()> terminate) {
  const std::shared_ptr<ReduceMotionSetting> reduceMotion = systemReduceMotion();
  // One connection to the accessibility bus serves the monitor's reads and observers and the menu's
  // request for accessibility.
  const std::shared_ptr<LinuxAccessibility> accessibility =
      LinuxAccessibility::connect(TrustAnswers::keptUntilAnnounced);
  // One inotify instance serves the monitor's watches and those that keep the settings read: the kernel
  // allows a user few instances. The settings and the login item's status are read on every published
  // change (menu, evidence), and read again only when these watches say their files changed.
  const std::shared_ptr<FileWatcher> files = makeInotifyFileWatcher();
  const auto defaults = std::make_shared<UserDefaults>(UserDefaults::standardLocation(), "Glowmark", files);
  return AppServices{
      .arguments = std::move(arguments),
      .homeFolder = homeFolder(),
      .makeController = [accessibility,
                         files](std::shared_ptr<SourceMonitor> monitor) -> std::shared_ptr<Monitoring> {
        // No snapshot provider and no sampler: the controller lists and samples by itself.
        return std::make_shared<ControllerMonitoring>(
            MonitorController::create(std::move(monitor), linuxMonitorServices(accessibility, files)));
      },
      .surface = makeTileSurface(),
      .tileEnvironment = systemTileEnvironment(reduceMotion),
      .reduceMotion = reduceMotion,
      .mainThread = mainLoopExecutor(),
      .defaults = defaults,
      .loginItem = std::make_shared<AutostartLoginItem>(
          AutostartLoginItem::standardLocation(GLOWMARK_APP_ID), AutostartLoginItem::ownExecutable(),
          std::filesystem::path(GLOWMARK_INSTALLED_PROGRAM), files),
      .makeUpdater = [defaults]() -> std::unique_ptr<Updater> {
        return std::make_unique<PackageManagedUpdater>(*defaults);
      },
      .sound = makeSystemCompletionSound(),
      .notifications = makeDesktopNotifications(GLOWMARK_APP_ID),
      .notices = makeDesktopNotifications(GLOWMARK_APP_ID),
      .doNotDisturb = makeDesktopDoNotDisturb(),
      .desktop = std::make_shared<XdgDesktop>(XdgDesktop::standardApplicationFolders()),
      .accessibility = accessibility,
      .runOnceAfter = &runOnceAfter,
      .trayHostGrace = std::chrono::seconds(5),
      .loginRuntimeFolder = runtimeFolder(),
      .terminate = std::move(terminate),
      .printLine =
          [](const std::string& line) {
            std::fputs(line.c_str(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
          },
      .now = [] { return std::chrono::system_clock::now(); },
      .formatDate = [](Date date) { return menuDateText(date); },
      .processIdentifier = static_cast<std::int64_t>(::getpid()),
      // There is no bundle on Linux: both come from the project's version.
      .version = GLOWMARK_VERSION,
      .build = GLOWMARK_VERSION,
  };
}

}  // namespace glowmark
