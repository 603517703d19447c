#include "tray/TrayTileSurface.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "menu/StatusMenu.h"
#include "model/Activity.h"
#include "tile/TileView.h"
#include "tray/IconPixmapConversion.h"

namespace glowmark {

std::vector<StatusMenuEntry> trayMenuEntries(const Menu& menu,
                                             const std::function<void(MenuCommand)>& perform) {
  std::vector<StatusMenuEntry> entries;
  entries.reserve(menu.items.size());
  // A row's key is what it means: a setting's toggle its setting, another command its action, a report
  // line its own key or else its slot (the status line is the first, the detail lines follow it), a
  // separator its place among the separators.
  int separators = 0;
  int lines = 0;
  std::map<MenuAction, int> seen;
  for (const MenuItem& item : menu.items) {
    StatusMenuEntry entry;
    switch (item.kind) {
      case MenuItemKind::separator:
        entry.kind = StatusMenuEntryKind::separator;
        // A section that comes and goes names its separator, so the places of the others stay.
        entry.key = item.key.empty() ? "separator:" + std::to_string(separators++)
                                     : "separator:" + std::string(item.key);
        break;
      case MenuItemKind::text:
        entry.label = item.title;
        entry.enabled = false;
        if (!item.thread.empty()) {
          entry.key = "chat:" + item.thread;
          break;
        }
        entry.key = item.key.empty() ? "line:" + std::to_string(separators) + ":" + std::to_string(lines++)
                                     : "line:" + std::string(item.key);
        break;
      case MenuItemKind::command:
      case MenuItemKind::toggle:
        entry.key = !item.key.empty() ? "setting:" + std::string(item.key)
                                      : "action:" + std::to_string(static_cast<int>(item.action)) + ":" +
                                            std::to_string(seen[item.action]++);
        entry.label = item.title;
        entry.enabled = item.enabled;
        if (item.kind == MenuItemKind::toggle) entry.checkmark = item.checked;
        if (item.action != MenuAction::none && perform) {
          entry.activate = [perform, command = item.command()] { perform(command); };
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
    // The chats that need the user or work come first, named: the tooltip is read at a glance. Their
    // texts are the user's own, and a host may read the body as markup.
    std::size_t named = 0;
    for (const ChatSummary& chat : view_->observation().chats) {
      if (chat.activity != Activity::waiting && chat.activity != Activity::working) continue;
      if (named++ == maxChatRows) break;
      if (!body.empty()) body += '\n';
      body += markupEscaped(chatRowText(chat, std::chrono::system_clock::now()));
    }
    for (const std::string& line : detailLines(view_->observation().detail)) {
      if (!body.empty()) body += '\n';
      body += line;
    }
    return body;
  };
  content.shown = [this](bool shown) {
    view_->setFramePeriod(shown ? std::optional<std::int64_t>(trayFramePeriodMicroseconds) : std::nullopt);
    if (onShown_) onShown_(shown);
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
    return trayMenuEntries(actions->statusMenu(), [weakActions](MenuCommand command) {
      if (auto live = weakActions.lock()) live->perform(command);
    });
  };
  content.activate = [weakActions] {
    if (auto actions = weakActions.lock()) actions->clickedTile();
  };
  return content;
}

}  // namespace glowmark
