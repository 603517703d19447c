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

// On Linux the package manager delivers updates: this updater only keeps its two flags (group "Updates"
// of the defaults file, off when absent), has no feed and can never check.
class PackageManagedUpdater final : public Updater {
 public:
  explicit PackageManagedUpdater(const std::filesystem::path& defaultsFile);

  bool canCheckForUpdates() const override { return false; }
  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool value) override;
  bool automaticallyDownloadsUpdates() const override;
  void setAutomaticallyDownloadsUpdates(bool value) override;
  void checkForUpdatesInBackground() override {}
  void checkForUpdates() override {}
  std::string feedAddress() const override { return {}; }

 private:
  UserDefaults settings_;
};

}  // namespace glowmark
