#include "platform/linux/settings/PackageManagedUpdater.h"
#include "platform/Updater.h"

namespace glowmark {

namespace {
constexpr const char* automaticChecksKey = "automaticChecks";
constexpr const char* automaticDownloadsKey = "automaticDownloads";
}  // namespace

PackageManagedUpdater::PackageManagedUpdater(const UserDefaults& defaults)
    : settings_(defaults.withGroup("Updates")) {}

bool PackageManagedUpdater::automaticallyChecksForUpdates() const {
  return settings_.booleanOrFalse(automaticChecksKey);
}

// A flag that cannot be stored keeps its old value; the menu then shows what is really in effect.
void PackageManagedUpdater::setAutomaticallyChecksForUpdates(bool value) {
  (void)settings_.setBoolean(automaticChecksKey, value);
}

bool PackageManagedUpdater::automaticallyDownloadsUpdates() const {
  return settings_.booleanOrFalse(automaticDownloadsKey);
}

void PackageManagedUpdater::setAutomaticallyDownloadsUpdates(bool value) {
  (void)settings_.setBoolean(automaticDownloadsKey, value);
}

}  // namespace glowmark
