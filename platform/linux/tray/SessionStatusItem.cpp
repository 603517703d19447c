#include "platform/linux/tray/SessionStatusItem.h"

#include <utility>

#include "platform/linux/tray/StatusNotifierItem.h"

namespace glowmark {

SessionStatusItem::SessionStatusItem(StatusItemContent content, const std::shared_ptr<SessionBus>& bus)
    : content_(std::move(content)) {
  bus_ = bus->follow([this](GDBusConnection* connection) { connected(connection); });
}

SessionStatusItem::~SessionStatusItem() {
  // The item unexports itself from the connection, which the bus may close once nothing follows it.
  item_.reset();
  bus_.reset();
}

void SessionStatusItem::changed(StatusItemChange change) {
  if (item_) item_->changed(change);
}

void SessionStatusItem::connected(GDBusConnection* connection) {
  item_.reset();
  if (connection != nullptr) {
    item_ = StatusNotifierItem::create(connection, content_);
  } else if (content_.shown) {
    // The session bus went away (a restart, a crashed daemon): the tile is shown nowhere until it is back.
    content_.shown(false);
  }
}

std::unique_ptr<StatusItem> publishStatusItem(StatusItemContent content) {
  return std::make_unique<SessionStatusItem>(std::move(content), SessionBus::shared());
}

}  // namespace glowmark
