#include "tray/TrayTileSurface.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "menu/StatusMenu.h"
#include "model/Activity.h"
#include "tile/TileView.h"
#include "tray/IconPixmapConversion.h"

namespace glowmark {

namespace {

bool isToggle(MenuAction action) {
  return action == MenuAction::toggleCompletionSound || action == MenuAction::toggleTerminalChats ||
         action == MenuAction::toggleLogin || action == MenuAction::toggleUpdates ||
         action == MenuAction::toggleNotifyWhenWaiting;
}

// The report lines that may come and go keep their own keys, so that the lines after them keep theirs.
std::string_view reportKey(std::string_view title) {
  constexpr std::pair<std::string_view, std::string_view> prefixes[] = {
      {"Last Codex event: ", "lastEvent"},
      {"Last status change: ", "lastStatusChange"},
      {"Background and cloud chats are not monitored.", "incomplete"},
      {"Login setup: ", "loginError"},
  };
  for (const auto& [prefix, key] : prefixes) {
    if (title.starts_with(prefix)) return key;
  }
  return {};
}

}  // namespace

std::vector<StatusMenuEntry> trayMenuEntries(const Menu& menu,
                                             const std::function<void(MenuAction)>& perform) {
  std::vector<StatusMenuEntry> entries;
  entries.reserve(menu.items.size());
  // A row's key is what it means: a command its action, a report line its slot (the status line is the
  // first, the detail lines follow it), a separator its place among the separators.
  int separators = 0;
  int lines = 0;
  std::map<MenuAction, int> seen;
  for (const MenuItem& item : menu.items) {
    StatusMenuEntry entry;
    switch (item.kind) {
      case MenuItemKind::separator:
        entry.kind = StatusMenuEntryKind::separator;
        entry.key = "separator:" + std::to_string(separators++);
        break;
      case MenuItemKind::text: {
        entry.label = item.title;
        entry.enabled = false;
        const std::string_view report = reportKey(item.title);
        entry.key = report.empty() ? "line:" + std::to_string(separators) + ":" + std::to_string(lines++)
                                   : "line:" + std::string(report);
        break;
      }
      case MenuItemKind::command:
        entry.key = "action:" + std::to_string(static_cast<int>(item.action)) + ":" +
                    std::to_string(seen[item.action]++);
        entry.label = item.title;
        entry.enabled = item.enabled;
        if (isToggle(item.action) || item.checked) entry.checkmark = item.checked;
        if (item.action != MenuAction::none && perform) {
          MenuAction action = item.action;
          entry.activate = [perform, action] { perform(action); };
        }
        break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

TrayTileSurface::TrayTileSurface(Publisher publish, std::optional<InstalledIcons> icons)
    : publish_(std::move(publish)), icons_(std::move(icons)) {}

void TrayTileSurface::install(std::shared_ptr<TileView> view, std::weak_ptr<TileActions> actions) {
  view_ = std::move(view);
  actions_ = std::move(actions);
  if (!view_) return;
  // Nobody is shown the tile until a host says so: until then the pulse costs no wake-ups.
  if (publish_) view_->setFramePeriod(std::nullopt);
  presentationsShown_ = view_->presentations();
  if (publish_ && !item_) item_ = publish_(content());
}

void TrayTileSurface::display() {
  if (!item_ || !view_) return;
  const std::uint64_t presentations = view_->presentations();
  const bool presented = presentations != presentationsShown_;
  presentationsShown_ = presentations;
  item_->changed(presented ? StatusItemChange::content : StatusItemChange::frame);
}

StatusItemContent TrayTileSurface::content() {
  // The item is owned by this surface, so its callbacks may use `this`; the actions are held weakly
  // because the application owns them.
  StatusItemContent content;
  content.toolTipTitle = [this] { return view_->accessibilityLabel(); };
  content.toolTipBody = [this] {
    std::string body;
    for (const std::string& line : detailLines(view_->observation().detail)) {
      if (!body.empty()) body += '\n';
      body += line;
    }
    return body;
  };
  content.shown = [this](bool shown) {
    view_->setFramePeriod(shown ? std::optional<std::int64_t>(trayFramePeriodMicroseconds) : std::nullopt);
  };
  content.needsAttention = [this] { return view_->observation().activity == Activity::waiting; };
  content.renderIcon = [this](int size) -> std::optional<IconPixmap> {
    CairoSurface surface = view_->render(size, size);
    return iconPixmapFromSurface(surface.get());
  };
  if (icons_) {
    // Hosts that prefer names draw the still icon of the state. A wait names none: it raises the item's
    // status, hosts that mark attention draw the attention name, and the others fall back to the images,
    // where the tile breathes.
    content.iconName = [this] {
      const Activity activity = view_->observation().activity;
      if (activity == Activity::waiting) return std::string();
      return icons_->appId + "-" + std::string(rawText(activity));
    };
    content.attentionIconName = icons_->appId + "-" + std::string(rawText(Activity::waiting));
    content.iconThemePath = icons_->themePath;
  }
  std::weak_ptr<TileActions> weakActions = actions_;
  content.buildMenu = [weakActions] {
    std::shared_ptr<TileActions> actions = weakActions.lock();
    if (!actions) return std::vector<StatusMenuEntry>{};
    return trayMenuEntries(actions->statusMenu(), [weakActions](MenuAction action) {
      if (auto live = weakActions.lock()) live->perform(action);
    });
  };
  content.activate = [weakActions] {
    if (auto actions = weakActions.lock()) actions->clickedTile();
  };
  return content;
}

}  // namespace glowmark
