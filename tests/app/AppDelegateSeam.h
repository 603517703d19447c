#pragma once

#include "app/AppDelegate.h"

namespace glowmark {

// What the delegate's tests read of its state; the program itself has no use for these.
struct AppDelegateSeam {
  static const std::shared_ptr<TileView>& tileView(const AppDelegate& delegate) { return delegate.tileView_; }
  static const std::optional<Activity>& fixture(const AppDelegate& delegate) { return delegate.fixture_; }
  static const std::optional<std::string>& loginError(const AppDelegate& delegate) {
    return delegate.loginError_;
  }
  static const Updater* updates(const AppDelegate& delegate) { return delegate.updates_.get(); }
  static const std::optional<Date>& lastStatusChange(const AppDelegate& delegate) {
    return delegate.lastStatusChange_;
  }
  static const std::optional<Activity>& previousStatus(const AppDelegate& delegate) {
    return delegate.previousStatus_;
  }
  static const Menu& mainMenu(const AppDelegate& delegate) { return delegate.mainMenu_; }
  // The wait for a tray host after start has not ended.
  static bool waitingForTrayHost(const AppDelegate& delegate) {
    return static_cast<bool>(delegate.trayHostWait_);
  }
  // What the controller's change handler does, without a controller.
  static void observationChanged(AppDelegate& delegate, const Observation& observation) {
    delegate.observationChanged(observation);
  }
};

}  // namespace glowmark
