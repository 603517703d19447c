#pragma once

#include <filesystem>

#include "platform/Updater.h"
#include "platform/UserDefaults.h"

namespace glowmark {

// On Linux the package manager delivers updates: this updater only keeps its two flags (group "Updates"
// of the defaults file, off when absent), has no feed and can never check.
class PackageManagedUpdater final : public Updater {
 public:
  // The flags live in `defaults`' file, group "Updates", and share what `defaults` keeps of it.
  explicit PackageManagedUpdater(const UserDefaults& defaults);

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
