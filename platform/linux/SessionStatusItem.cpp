#include <memory>
#include <utility>

#include <gio/gio.h>

#include "platform/StatusItem.h"
#include "platform/linux/GioHandles.h"
#include "platform/linux/StatusNotifierItem.h"

namespace glowmark {

namespace {

// Reaches the session bus without blocking start-up, then publishes the item there.
class SessionStatusItem final : public StatusItem {
 public:
  explicit SessionStatusItem(StatusItemContent content)
      : content_(std::move(content)), cancellable_(g_cancellable_new()) {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), &onBus, this);
  }

  ~SessionStatusItem() override {
    // The pending g_bus_get then completes with "cancelled" and never touches this object.
    g_cancellable_cancel(cancellable_.get());
  }

  void changed() override {
    if (item_) item_->changed();
  }

 private:
  static void onBus(GObject*, GAsyncResult* result, gpointer self) {
    GError* rawError = nullptr;
    GObjectPtr<GDBusConnection> connection(g_bus_get_finish(result, &rawError));
    GErrorHandle error(rawError);
    if (!connection) return;  // Cancelled (self may be gone) or no session bus: run without a tile.
    // The shared session connection would otherwise end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    auto* owner = static_cast<SessionStatusItem*>(self);
    owner->item_ = StatusNotifierItem::create(connection.get(), owner->content_);
  }

  StatusItemContent content_;
  GObjectPtr<GCancellable> cancellable_;
  std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace

std::unique_ptr<StatusItem> publishStatusItem(StatusItemContent content) {
  return std::make_unique<SessionStatusItem>(std::move(content));
}

}  // namespace glowmark
