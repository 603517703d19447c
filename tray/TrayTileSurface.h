#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menu/Menu.h"
#include "platform/StatusItem.h"
#include "tray/TileSurface.h"

namespace glowmark {

// The menu model as tray rows. Command rows run `perform` with their own command and nothing else; toggle
// rows always show as check-mark rows, so an unchecked toggle still reads as one.
std::vector<StatusMenuEntry> trayMenuEntries(const Menu& menu,
                                             const std::function<void(MenuCommand)>& perform);

// The tile in the desktop's tray: the view drawn as the icon, its label as the tooltip's title and the
// status menu's detail lines as its body, and the status menu, kept current while a host holds it. The
// pulse ticks only while a host shows the tile, and only as often as the tray draws it. Main thread only.
class TrayTileSurface final : public TileSurface {
 public:
  using Publisher = std::function<std::unique_ptr<StatusItem>(StatusItemContent)>;

  // The per-state icons installed beside the program: `<appId>-<state>` (the activity's raw text) in the
  // icon theme folder `themePath`.
  struct InstalledIcons {
    std::string themePath;
    std::string appId;
  };

  // `publish` puts the item on a bus; the program passes the session bus, tests a private one. Without
  // installed icons the tray gets images only.
  explicit TrayTileSurface(Publisher publish, std::optional<InstalledIcons> icons = std::nullopt);

  void install(std::shared_ptr<TileView> view, std::weak_ptr<TileActions> actions) override;
  void display() override;
  // The pulse's frame period while a host shows the tile: eight frames a second. Every frame makes the bus
  // daemon and the host copy and redraw the icon, so this rate, not the icon's size, sets what the pulse
  // costs the desktop (about 1.7 % of a core for all three with xfce4-panel, bench/tray_pulse.sh).
  static constexpr std::int64_t trayFramePeriodMicroseconds = 125'000;

  // Tray hosts open the menu themselves (the item says it is a menu), so there is nothing to pop up.
  void popUpMenu(const Menu&) override {}
  void setOnShown(std::function<void(bool)> onShown) override { onShown_ = std::move(onShown); }

 private:
  StatusItemContent content();

  Publisher publish_;
  std::optional<InstalledIcons> icons_;
  std::shared_ptr<TileView> view_;
  std::uint64_t presentationsShown_ = 0;
  std::weak_ptr<TileActions> actions_;
  std::function<void(bool)> onShown_;
  // Last: its callbacks use the members above.
  std::unique_ptr<StatusItem> item_;
};

}  // namespace glowmark
