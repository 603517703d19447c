#pragma once

#include <functional>
#include <memory>

#include "menu/Menu.h"

namespace glowmark {

class TileView;

// What a surface may ask of the application when the user acts on the tile. Called on the main thread.
class TileActions {
 public:
  virtual ~TileActions() = default;
  // A fresh menu for the current state; build it each time it is about to be shown.
  virtual Menu statusMenu() = 0;
  // Runs the command a menu item carries; `none`, and commands no item carries, do nothing harmful.
  virtual void perform(MenuCommand command) = 0;
  // A click on the tile: the status menu opens and nothing else happens.
  virtual void clickedTile() = 0;
};

// Where the tile is shown: the tray on a desktop, nothing at all without one. Main thread only.
class TileSurface {
 public:
  virtual ~TileSurface() = default;
  // Edge length in pixels of the square view made for this surface.
  virtual int tileSize() const { return 128; }
  // Called once at launch; the surface keeps the view and asks `actions` (held weakly) for menus.
  virtual void install(std::shared_ptr<TileView> view, std::weak_ptr<TileActions> actions) = 0;
  // The view has changed and should be shown again.
  virtual void display() = 0;
  // Shows `menu` at the pointer; a surface whose host opens menus by itself may do nothing.
  virtual void popUpMenu(const Menu& menu) = 0;
  // Told on the main thread whenever a host starts or stops showing the tile (none does until told); a
  // surface that cannot tell never calls it.
  virtual void setOnShown(std::function<void(bool shown)> onShown) = 0;
};

// Holds the view and remembers what it was asked to show, without showing anything: the surface for a
// machine without a tray, and for tests.
class HeadlessTileSurface final : public TileSurface {
 public:
  void install(std::shared_ptr<TileView> view, std::weak_ptr<TileActions> actions) override {
    view_ = std::move(view);
    actions_ = std::move(actions);
  }
  void display() override { ++displayRequests_; }
  void popUpMenu(const Menu& menu) override { lastPoppedUp_ = menu; }
  void setOnShown(std::function<void(bool)> onShown) override { onShown_ = std::move(onShown); }
  // Plays a host starting or stopping to show the tile.
  void shown(bool shown) const {
    if (onShown_) onShown_(shown);
  }

  const std::shared_ptr<TileView>& view() const { return view_; }
  std::shared_ptr<TileActions> actions() const { return actions_.lock(); }
  int displayRequests() const { return displayRequests_; }
  const Menu& lastPoppedUp() const { return lastPoppedUp_; }

 private:
  std::shared_ptr<TileView> view_;
  std::weak_ptr<TileActions> actions_;
  int displayRequests_ = 0;
  Menu lastPoppedUp_;
  std::function<void(bool)> onShown_;
};

// The surface the program shows its tile on.
std::shared_ptr<TileSurface> makeTileSurface();

}  // namespace glowmark
