#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Arguments.h"
#include "app/CompletionSignal.h"
#include "app/Monitoring.h"
#include "app/TrayHostNotice.h"
#include "app/WaitingNotice.h"
#include "codex/SourceMonitor.h"
#include "menu/StatusMenu.h"
#include "model/Date.h"
#include "platform/Accessibility.h"
#include "platform/Desktop.h"
#include "platform/DoNotDisturb.h"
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
  // What the tile view runs on: the uptime clock, the reduce-motion setting, the frame timers.
  TileEnvironment tileEnvironment;
  std::shared_ptr<ReduceMotionSetting> reduceMotion;
  std::shared_ptr<Executor> mainThread;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<LoginItem> loginItem;
  std::function<std::unique_ptr<Updater>()> makeUpdater;
  std::shared_ptr<CompletionSound> sound;
  // Desktop notifications; may be null (none are sent). `notifications` carries the waiting notice (with
  // its "Open"), `notices` the one-off notes beside it, each replacing the one before.
  std::shared_ptr<DesktopNotifications> notifications;
  std::shared_ptr<DesktopNotifications> notices;
  // The desktop's do-not-disturb; may be null (never on).
  std::shared_ptr<DoNotDisturb> doNotDisturb;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Accessibility> accessibility;
  // Runs a job once on the main loop after a delay, unless the subscription ends first.
  std::function<Subscription(std::chrono::milliseconds, std::function<void()>)> runOnceAfter;
  // How long the tile may go without a tray host after start before the program says so.
  std::chrono::milliseconds trayHostGrace{};
  // This login's runtime folder ($XDG_RUNTIME_DIR), where once-per-login notes are remembered; empty
  // when there is none.
  std::filesystem::path loginRuntimeFolder;
  // Ends the main loop, and with it the program.
  std::function<void()> terminate;
  std::function<void(const std::string&)> printLine;
  std::function<Date()> now;
  DateFormatter formatDate;
  std::int64_t processIdentifier = 0;
  std::string version;
  std::string build;
};

// The user-default keys (watchTerminalChatsKey is in app/Monitoring.h, which the commands share).
inline constexpr const char* completionSoundKey = "completionSound";
inline constexpr const char* launchAtLoginKey = "launchAtLogin";
inline constexpr const char* notifyWhenWaitingKey = "notifyWhenWaiting";

// The application, which wires the parts together: it owns the controller, the tile view, the updater and
// the login error, hands each published observation to the tile, the completion signal, the waiting
// notice and the report, and runs the menus' commands. Exactly one exists, on the main thread, alive until
// the program ends.
class AppDelegate final : public TileActions, public std::enable_shared_from_this<AppDelegate> {
 public:
  // One row of the status menu's settings section. A row with a key is a switch, kept as a boolean in the
  // user defaults under that key (absent reads as `whenAbsent`), with `toggleSetting` as its action: flipping
  // it stores the new value, runs `changed` and rewrites the report. A row without a key is a plain command,
  // performed like every other.
  struct SettingRow {
    std::string_view key;
    const char* title;
    MenuAction action;
    // What flipping the switch does besides, given the value asked for; null for nothing more.
    void (AppDelegate::*changed)(bool on) = nullptr;
    // What the switch reads as while the user has never set it.
    bool whenAbsent = false;
  };
  // The settings section, in menu order. A new setting is a row here and its behaviour.
  static std::span<const SettingRow> settingRows();

  static std::shared_ptr<AppDelegate> create(AppServices services);

  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence: preview switch, tile view, menus, display-options observer, then monitoring or
  // preview, the accessibility request and the snapshot switch.
  void applicationDidFinishLaunching();

  // Another launch asked this copy to show itself. Its menu cannot be opened from outside, so a note says
  // that it runs, with the status it shows.
  void anotherLaunch();

  // TileActions: every menu command goes through perform().
  Menu statusMenu() override;
  void perform(MenuCommand command) override;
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
  // Flips the switch of settingRows() with this key; any other key does nothing.
  void toggleSetting(std::string_view key);
  void previewCompletionSound();
  void toggleLogin();
  void openLoginSettings();
  void checkUpdates();
  void toggleUpdates();

  // What the settings' switches do besides being stored (SettingRow::changed).
  void terminalChatsChanged(bool on);
  void notifyWhenWaitingChanged(bool on);

  // Whether the row's switch is on as stored now.
  bool isOn(const SettingRow& row) const;
  UpdateItemsState updateItemsState() const;
  // The settings section's items, each switch as it is stored now.
  std::vector<MenuItem> settingItems() const;
  // What the status menu shows, read now: the settings, the login item, the accessibility trust.
  StatusMenuState statusMenuState() const;
  void startUpdater();
  TerminalChatsMode terminalChatsMode() const;
  // Shows, replaces or withdraws the notification that the assistant waits for the user.
  void notifyWaiting(const Observation& observation);
  void applyNoticeChange(NoticeChange change);
  // A one-off note beside the waiting notice, when notifications can be sent.
  void showNotice(const std::string& summary, const std::string& body);
  // Says once per login when no tray host shows the tile within the grace after start.
  void watchForTrayHost();
  void trayHostMissing();
  // Whether alerts (the waiting notification, the completion sound) are held back now.
  bool alertsHeld() const;

  AppServices services_;
  // The fields of the application, in their order.
  // What the tray shows (the design's Dock tile view).
  std::shared_ptr<TileView> tileView_;
  const std::shared_ptr<Monitoring> controller_;
  std::optional<Activity> fixture_;
  std::optional<std::string> loginError_;
  std::unique_ptr<Updater> updates_;
  CompletionSignal completionSignal_;
  std::optional<Date> lastStatusChange_;
  std::optional<Activity> previousStatus_;
  WaitingNotice waitingNotice_;

  // Built at launch and kept as the design's model; no Linux desktop shows an application menu.
  Menu mainMenu_;
  // The evidence report's two files, made at the first write.
  std::unique_ptr<ReplacedFile> evidenceJSON_;
  std::unique_ptr<ReplacedFile> evidencePNG_;
  // Never released: the display options are followed for the whole run.
  std::unique_ptr<ReduceMotionWatch> displayOptionsWatch_;
  // Until a tray host shows the tile or the grace after start ends; then released.
  Subscription trayHostWait_;
  // The desktop's accessibility switch, followed while monitoring: turned on, the controls are read at once.
  Subscription trustWatch_;
};

}  // namespace glowmark
