#include "app/AppDelegate.h"

#include <algorithm>

#include "app/EvidenceReport.h"
#include "app/Preview.h"
#include "model/ApplicationSnapshot.h"
#include "tile/StatusPresentation.h"

namespace glowmark {

namespace {

bool switchedOn(const std::vector<MenuItem>& settings, std::string_view key) {
  const auto item = std::ranges::find(settings, key, &MenuItem::key);
  return item != settings.end() && item->checked;
}

}  // namespace

std::span<const AppDelegate::SettingRow> AppDelegate::settingRows() {
  static constexpr SettingRow rows[] = {
      {completionSoundKey, "Sound on Completion", MenuAction::toggleSetting},
      {{}, "Preview Completion Sound", MenuAction::previewCompletionSound},
      {watchTerminalChatsKey, "Watch Terminal Chats", MenuAction::toggleSetting,
       &AppDelegate::terminalChatsChanged, watchTerminalChatsWhenAbsent},
      {notifyWhenWaitingKey, "Notify When Waiting", MenuAction::toggleSetting,
       &AppDelegate::notifyWhenWaitingChanged},
  };
  return rows;
}

std::shared_ptr<AppDelegate> AppDelegate::create(AppServices services) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(services)));
}

AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)),
      tileView_(nullptr),
      controller_(
          services_.makeController(std::make_shared<SourceMonitor>(services_.homeFolder / ".codex"))) {}

void AppDelegate::applicationDidFinishLaunching() {
  fixture_ = fixtureActivity(services_.arguments);

  // There is no activation policy to set: a tray item has no dock presence to switch on.
  const double size = services_.surface->tileSize();
  tileView_ = TileView::create(ViewSize{size, size}, services_.tileEnvironment);
  services_.surface->install(tileView_, weak_from_this());
  tileView_->onRedraw = [surface = std::weak_ptr<TileSurface>(services_.surface)] {
    if (const auto shown = surface.lock()) shown->display();
  };

  installMainMenu();

  if (services_.reduceMotion) {
    displayOptionsWatch_ = services_.reduceMotion->watch([weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      // Re-presenting starts or stops the pulse at once for the changed setting.
      self->services_.mainThread->post([weak] {
        if (const auto again = weak.lock(); again && again->tileView_)
          again->tileView_->present(again->tileView_->observation());
      });
    });
  }

  if (!fixture_) {
    if (services_.notifications) {
      services_.notifications->setOnOpen([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->openMonitoredApp();
      });
    }
    startUpdater();
    registerLoginItemOnce();
    controller_->setOnChange([weak = weak_from_this()](const Observation& observation) {
      if (const auto self = weak.lock()) self->observationChanged(observation);
    });
    controller_->setTerminalChats(terminalChatsMode());
    // "Enable Accessibility…" switches it on elsewhere; what the controls show follows without a refresh.
    trustWatch_ = services_.accessibility->watchTrust([weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        self->controller_->requestControls();
        self->controller_->rebuildObservers();
      }
    });
    controller_->start();
    watchForTrayHost();
  } else {
    tileView_->present(previewObservation(*fixture_));
  }

  if (hasSwitch(services_.arguments, "--request-accessibility")) requestAccessibility();

  if (const std::optional<std::string> path = switchValue(services_.arguments, "--snapshot")) {
    // A snapshot that cannot be written is no error: the line is printed and the program ends anyway.
    (void)tileView_->writePNG(std::filesystem::path(*path));
    services_.printLine("Dock snapshot: " + *path +
                        "; pulsing: " + (tileView_->hasPulse() ? "true" : "false"));
    services_.terminate();
  }
}

void AppDelegate::observationChanged(const Observation& observation) {
  if (!previousStatus_ || *previousStatus_ != observation.activity) {
    lastStatusChange_ = services_.now();
    previousStatus_ = observation.activity;
  }
  if (tileView_) tileView_->present(observation);
  if (completionSignal_.observe(observation) && services_.defaults->booleanOrFalse(completionSoundKey) &&
      !alertsHeld()) {
    services_.sound->play();
  }
  notifyWaiting(observation);
  writeEvidence();
}

void AppDelegate::notifyWaiting(const Observation& observation) {
  if (!services_.notifications) return;
  // Held back, the notice sees the setting as off for this observation: one already shown goes (the user
  // asked not to be disturbed, or looks at the chat), and the next observation after that may show it.
  applyNoticeChange(waitingNotice_.observe(
      observation, services_.defaults->booleanOrFalse(notifyWhenWaitingKey) && !alertsHeld()));
}

bool AppDelegate::alertsHeld() const {
  return services_.doNotDisturb && services_.doNotDisturb->active();
}

void AppDelegate::notifyWhenWaitingChanged(bool on) {
  applyNoticeChange(waitingNotice_.settingChanged(on));
}

void AppDelegate::applyNoticeChange(NoticeChange change) {
  if (!services_.notifications) return;
  switch (change) {
    case NoticeChange::keep:
      return;
    case NoticeChange::show:
      return services_.notifications->show(waitingNotice_.shown()->summary, waitingNotice_.shown()->body);
    case NoticeChange::withdraw:
      return services_.notifications->close();
  }
}

UpdateItemsState AppDelegate::updateItemsState() const {
  if (!updates_) return {};
  return UpdateItemsState{
      .updaterPresent = true,
      .canCheck = updates_->canCheckForUpdates(),
      .automaticChecks = updates_->automaticallyChecksForUpdates(),
      .automaticDownloads = updates_->automaticallyDownloadsUpdates(),
  };
}

Menu AppDelegate::statusMenu() {
  return buildStatusMenu(statusMenuState(), services_.formatDate);
}

std::vector<MenuItem> AppDelegate::settingItems() const {
  std::vector<MenuItem> items;
  items.reserve(settingRows().size());
  for (const SettingRow& row : settingRows()) {
    items.push_back(row.key.empty() ? commandItem(row.title, row.action)
                                    : toggleItem(row.title, row.action, isOn(row), row.key));
  }
  return items;
}

StatusMenuState AppDelegate::statusMenuState() const {
  StatusMenuState state;
  state.observation = tileView_ ? tileView_->observation() : initialTileObservation();
  state.statusLine = statusLine(state.observation);
  state.now = services_.now();
  state.lastStatusChange = lastStatusChange_;
  state.loginError = loginError_;
  state.settings = settingItems();
  state.accessibilityTrusted = services_.accessibility->isProcessTrusted();
  state.loginStatus = services_.loginItem->status();
  state.updates = updateItemsState();
  return state;
}

void AppDelegate::installMainMenu() {
  mainMenu_ = buildMainMenu(updateItemsState());
}

void AppDelegate::perform(MenuCommand command) {
  switch (command.action) {
    case MenuAction::none:
      return;
    case MenuAction::showStatus:
      return showStatus();
    case MenuAction::refreshStatus:
      return refreshStatus();
    case MenuAction::openMonitoredApp:
      return openMonitoredApp();
    case MenuAction::accessibilitySettings:
      return accessibilitySettings();
    case MenuAction::quit:
      return quit();
    case MenuAction::toggleSetting:
      return toggleSetting(command.setting);
    case MenuAction::previewCompletionSound:
      return previewCompletionSound();
    case MenuAction::toggleLogin:
      return toggleLogin();
    case MenuAction::openLoginSettings:
      return openLoginSettings();
    case MenuAction::checkUpdates:
      return checkUpdates();
    case MenuAction::toggleUpdates:
      return toggleUpdates();
  }
}

void AppDelegate::clickedTile() {
  services_.surface->popUpMenu(statusMenu());
}

void AppDelegate::showStatus() {
  services_.surface->popUpMenu(statusMenu());
}

void AppDelegate::refreshStatus() {
  controller_->requestLocal();
  controller_->requestControls();
  controller_->rebuildObservers();
}

void AppDelegate::openMonitoredApp() {
  for (std::string_view identifier : monitoredBundleIdentifiers) {
    if (services_.desktop->openApplication(identifier)) return;
  }
  // The item's words are fixed; a click that opens nothing says why instead of doing nothing.
  showNotice("ChatGPT and Codex are not installed.", "Install either app to open it from Glowmark.");
}

void AppDelegate::watchForTrayHost() {
  // Without notifications (no session bus) there is no one to tell, and nothing to remember.
  if (!services_.notices || !services_.runOnceAfter) return;
  services_.surface->setOnShown([weak = weak_from_this()](bool shown) {
    if (const auto self = weak.lock(); self && shown) self->trayHostWait_.reset();
  });
  trayHostWait_ = services_.runOnceAfter(services_.trayHostGrace, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->trayHostMissing();
  });
}

void AppDelegate::trayHostMissing() {
  // The tile still appears when a host comes later; the note is only about the wait.
  if (TrayHostNotice(services_.loginRuntimeFolder).claim()) {
    showNotice(TrayHostNotice::summary, TrayHostNotice::body);
  }
}

void AppDelegate::anotherLaunch() {
  const Observation shown = tileView_ ? tileView_->observation() : initialTileObservation();
  showNotice("Glowmark is already running", statusLine(shown));
}

void AppDelegate::showNotice(const std::string& summary, const std::string& body) {
  if (services_.notices) services_.notices->show(summary, body);
}

void AppDelegate::accessibilitySettings() {
  requestAccessibility();
}

void AppDelegate::requestAccessibility() {
  (void)services_.accessibility->isProcessTrustedPrompting();
  services_.desktop->openAccessibilitySettings();
}

void AppDelegate::quit() {
  services_.terminate();
}

void AppDelegate::toggleSetting(std::string_view key) {
  // Only the table's switches are ever written: a command cannot name some other key into the file.
  if (key.empty()) return;
  const std::span<const SettingRow> rows = settingRows();
  const auto row = std::ranges::find(rows, key, &SettingRow::key);
  if (row == rows.end()) return;
  const bool on = !isOn(*row);
  (void)services_.defaults->setBoolean(key, on);
  if (row->changed) (this->*row->changed)(on);
  writeEvidence();
}

void AppDelegate::previewCompletionSound() {
  services_.sound->play();
}

bool AppDelegate::isOn(const SettingRow& row) const {
  return services_.defaults->boolean(row.key).value_or(row.whenAbsent);
}

TerminalChatsMode AppDelegate::terminalChatsMode() const {
  return watchesTerminalChats(*services_.defaults) ? TerminalChatsMode::watched : TerminalChatsMode::ignored;
}

void AppDelegate::terminalChatsChanged(bool /*on*/) {
  // Read back, so that a setting that could not be stored does not show as changed.
  controller_->setTerminalChats(terminalChatsMode());
}

void AppDelegate::registerLoginItemOnce() {
  // A settings file that exists but could not be read whole is no first launch: the user's choice may be
  // in the part that was lost.
  if (services_.defaults->contains(launchAtLoginKey) || services_.defaults->mayHaveLostValues()) return;
  if (const std::optional<std::string> error = services_.loginItem->registerItem()) {
    loginError_ = error;
    return;
  }
  (void)services_.defaults->setBoolean(launchAtLoginKey, true);
}

void AppDelegate::toggleLogin() {
  const bool enabled = services_.loginItem->status() == LoginItemStatus::enabled;
  const std::optional<std::string> error =
      enabled ? services_.loginItem->unregisterItem() : services_.loginItem->registerItem();
  if (error) {
    loginError_ = error;
  } else {
    (void)services_.defaults->setBoolean(launchAtLoginKey, !enabled);
    loginError_.reset();
  }
  writeEvidence();
}

void AppDelegate::openLoginSettings() {
  services_.desktop->openLoginItemSettings();
}

void AppDelegate::startUpdater() {
  updates_ = services_.makeUpdater();
  if (updates_ && updates_->automaticallyChecksForUpdates()) updates_->checkForUpdatesInBackground();
}

void AppDelegate::checkUpdates() {
  if (updates_) updates_->checkForUpdates();
}

void AppDelegate::toggleUpdates() {
  if (!updates_) return;
  const bool value =
      !(updates_->automaticallyChecksForUpdates() && updates_->automaticallyDownloadsUpdates());
  updates_->setAutomaticallyChecksForUpdates(value);
  updates_->setAutomaticallyDownloadsUpdates(value);
  writeEvidence();
}

void AppDelegate::writeEvidence() {
  const std::optional<std::string> base = switchValue(services_.arguments, "--evidence");
  if (!base || !tileView_) return;

  // The menu and the report show the same settings, read once for both.
  const StatusMenuState shown = statusMenuState();
  EvidenceState state;
  state.observation = shown.observation;
  state.scope = scopeText(state.observation);
  Menu menu = buildStatusMenu(shown, services_.formatDate);
  state.menuItems.reserve(menu.items.size());
  for (MenuItem& item : menu.items) state.menuItems.push_back(std::move(item.title));
  state.windows = 0;  // the program has no windows
  state.pid = services_.processIdentifier;
  state.accessibility = shown.accessibilityTrusted;
  state.animation = tileView_->hasPulse();
  state.completionSound = switchedOn(shown.settings, completionSoundKey);
  state.watchTerminalChats = switchedOn(shown.settings, watchTerminalChatsKey);
  state.lastStatusChange = shown.lastStatusChange;
  state.updateFeed = updates_ ? updates_->feedAddress() : "";
  state.automaticUpdates = shown.updates.automaticDownloads;
  state.version = services_.version;
  state.build = services_.build;
  state.loginStatus = shown.loginStatus;
  state.loginError = shown.loginError;

  // Both files are best effort: a missing or read-only folder just leaves them unwritten. A report that
  // says what the file already says is not written again (unless the file was changed or went away).
  if (!evidenceJSON_) {
    evidenceJSON_ = std::make_unique<ReplacedFile>(*base + ".json");
    evidencePNG_ = std::make_unique<ReplacedFile>(*base + ".png");
  }
  (void)evidenceJSON_->write(evidenceJSON(state));
  if (const std::string* png = tileView_->encodedPNG()) (void)evidencePNG_->write(*png);
}

}  // namespace glowmark
