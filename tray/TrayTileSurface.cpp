#include "tray/TrayTileSurface.h"

#include <utility>

#include "tile/TileView.h"
#include "tray/IconPixmapConversion.h"

namespace glowmark {

namespace {

bool isToggle(MenuAction action) {
  return action == MenuAction::toggleCompletionSound || action == MenuAction::toggleTerminalChats ||
         action == MenuAction::toggleLogin || action == MenuAction::toggleUpdates;
}

}  // namespace

std::vector<StatusMenuEntry> trayMenuEntries(const Menu& menu,
                                             const std::function<void(MenuAction)>& perform) {
  std::vector<StatusMenuEntry> entries;
  entries.reserve(menu.items.size());
  for (const MenuItem& item : menu.items) {
    StatusMenuEntry entry;
    switch (item.kind) {
      case MenuItemKind::separator:
        entry.kind = StatusMenuEntryKind::separator;
        break;
      case MenuItemKind::text:
        entry.label = item.title;
        entry.enabled = false;
        break;
      case MenuItemKind::command:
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

TrayTileSurface::TrayTileSurface(Publisher publish) : publish_(std::move(publish)) {}

void TrayTileSurface::install(std::shared_ptr<TileView> view, std::weak_ptr<TileActions> actions) {
  view_ = std::move(view);
  actions_ = std::move(actions);
  if (view_ && publish_ && !item_) item_ = publish_(content());
}

void TrayTileSurface::display() {
  if (item_) item_->changed();
}

StatusItemContent TrayTileSurface::content() {
  // The item is owned by this surface, so its callbacks may use `this`; the actions are held weakly
  // because the application owns them.
  StatusItemContent content;
  content.toolTipTitle = [this] { return view_->accessibilityLabel(); };
  content.needsAttention = [this] { return view_->observation().activity == Activity::waiting; };
  content.renderIcon = [this](int size) -> std::optional<IconPixmap> {
    CairoSurface surface = view_->render(size, size);
    return iconPixmapFromSurface(surface.get());
  };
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
