#pragma once

#include <memory>
#include <string>

#include "platform/UserDefaults.h"

namespace glowmark {

// A software updater: two flags, a feed, and the checks.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual bool canCheckForUpdates() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
  virtual void checkForUpdatesInBackground() = 0;
  // The check a user asks for from the menu.
  virtual void checkForUpdates() = 0;
  // Absolute address of the update feed; empty when there is none.
  virtual std::string feedAddress() const = 0;
};

}  // namespace glowmark
