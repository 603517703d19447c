#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Arguments.h"
#include "app/CompletionSignal.h"
#include "app/Monitoring.h"
#include "codex/SourceMonitor.h"
#include "menu/StatusMenu.h"
#include "model/Date.h"
#include "platform/Accessibility.h"
#include "platform/Desktop.h"
#include "platform/Executor.h"
#include "platform/LoginItem.h"
#include "platform/Notifications.h"
#include "platform/ReduceMotion.h"
#include "platform/ReplacedFile.h"
#include "platform/Sound.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"
#include "tile/TileView.h"
#include "tray/TileSurface.h"

namespace glowmark {

// Everything the application takes from the machine. The program passes the real services
// (systemAppServices); tests replace what this machine cannot have.
struct AppServices {
  Arguments arguments;
  std::filesystem::path homeFolder;
  // Builds the monitor controller for the Codex folder's monitor.
  std::function<std::shared_ptr<Monitoring>(std::shared_ptr<SourceMonitor>)> makeController;
  std::shared_ptr<TileSurface> surface;
  TileEnvironment dock;
  std::shared_ptr<ReduceMotionSetting> reduceMotion;
  std::shared_ptr<Executor> mainThread;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<LoginItem> loginItem;
  std::function<std::unique_ptr<Updater>()> makeUpdater;
  std::shared_ptr<CompletionSound> sound;
  // Desktop notifications; may be null (none are sent).
  std::shared_ptr<DesktopNotifications> notifications;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Accessibility> accessibility;
  // Ends the main loop, and with it the program.
  std::function<void()> terminate;
  std::function<void(const std::string&)> printLine;
  std::function<Date()> now;
  DateFormatter formatDate;
  std::int64_t processIdentifier = 0;
  std::string version;
  std::string build;
};

// The user-default keys.
inline constexpr const char* completionSoundKey = "completionSound";
inline constexpr const char* launchAtLoginKey = "launchAtLogin";
inline constexpr const char* notifyWhenWaitingKey = "notifyWhenWaiting";

// The application: owns the controller, the tile view, the menus' state, the completion detector, the
// login error and the updater. Exactly one exists, on the main thread, alive until the program ends.
class AppDelegate final : public TileActions, public std::enable_shared_from_this<AppDelegate> {
 public:
  static std::shared_ptr<AppDelegate> create(AppServices services);

  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence: preview switch, tile view, menus, display-options observer, then monitoring or
  // preview, the accessibility request and the snapshot switch.
  void applicationDidFinishLaunching();

  // TileActions: every menu action goes through perform().
  Menu statusMenu() override;
  void perform(MenuAction action) override;
  void clickedTile() override;

 private:
  // Tests read the delegate's state through this seam (tests/app/AppDelegateSeam.h), not through
  // accessors of their own.
  friend struct AppDelegateSeam;

  explicit AppDelegate(AppServices services);

  // The handler of every published observation.
  void observationChanged(const Observation& observation);
  void installMainMenu();
  void requestAccessibility();
  void registerLoginItemOnce();
  void writeEvidence();

  // Menu actions, reached through perform().
  void showStatus();
  void refreshStatus();
  void openMonitoredApp();
  void accessibilitySettings();
  void quit();
  void toggleCompletionSound();
  void previewCompletionSound();
  void toggleTerminalChats();
  void toggleLogin();
  void openLoginSettings();
  void checkUpdates();
  void toggleUpdates();
  void toggleNotifyWhenWaiting();

  UpdateItemsState updateItemsState() const;
  // What the status menu shows, read now: the settings, the login item, the accessibility trust.
  StatusMenuState statusMenuState() const;
  void startUpdater();
  TerminalChatsMode terminalChatsMode() const;
  // Shows, replaces or withdraws the notification that the assistant waits for the user.
  void notifyWaiting(const Observation& observation);

  AppServices services_;
  // The fields of the application, in their order.
  std::shared_ptr<TileView> icon_;
  const std::shared_ptr<Monitoring> controller_;
  std::optional<Activity> fixture_;
  std::optional<std::string> loginError_;
  std::unique_ptr<Updater> updates_;
  CompletionSignal completionSignal_;
  std::optional<Date> lastStatusChange_;
  std::optional<Activity> previousStatus_;
  // The waiting notification's texts while one is shown.
  std::optional<std::pair<std::string, std::string>> waitingNotice_;

  Menu mainMenu_;
  // The evidence report's two files, made at the first write.
  std::unique_ptr<ReplacedFile> evidenceJSON_;
  std::unique_ptr<ReplacedFile> evidencePNG_;
  // Never released: the display options are followed for the whole run.
  std::unique_ptr<ReduceMotionWatch> displayOptionsWatch_;
};

}  // namespace glowmark
