#pragma once

#include <memory>

#include "platform/StatusItem.h"
#include "platform/Subscription.h"
#include "platform/linux/dbus/SessionBus.h"

namespace glowmark {

class StatusNotifierItem;

// The tile on the session bus, for as long as there is one: published on every connection the bus
// gets, so it comes back when a bus answers at the same address after a restart.
class SessionStatusItem final : public StatusItem {
 public:
  SessionStatusItem(StatusItemContent content, const std::shared_ptr<SessionBus>& bus);
  ~SessionStatusItem() override;
  SessionStatusItem(const SessionStatusItem&) = delete;
  SessionStatusItem& operator=(const SessionStatusItem&) = delete;

  void changed(StatusItemChange change) override;

  bool published() const { return item_ != nullptr; }

 private:
  void connected(GDBusConnection* connection);

  StatusItemContent content_;
  std::unique_ptr<StatusNotifierItem> item_;
  Subscription bus_;
};

}  // namespace glowmark
