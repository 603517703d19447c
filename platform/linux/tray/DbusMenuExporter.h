#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/StatusItem.h"
#include "platform/linux/dbus/DbusObject.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// The tile's menu as a com.canonical.dbusmenu object, as hosts expect one: a row keeps its id for as long
// as it means the same thing (its key), the revision rises with every change of what the menu shows and
// LayoutUpdated carries it, and a click from any client on a current id runs that row's action.
// Main loop only.
class DbusMenuExporter {
 public:
  using Builder = std::function<std::vector<StatusMenuEntry>()>;

  // Nothing when the object cannot be exported (the path is taken or the connection is closed).
  static std::unique_ptr<DbusMenuExporter> exportAt(GDBusConnection* connection, const std::string& path,
                                                    Builder build);

  DbusMenuExporter(const DbusMenuExporter&) = delete;
  DbusMenuExporter& operator=(const DbusMenuExporter&) = delete;

  // What the menu shows may have changed. It is built again and compared on the next main-loop pass (so a
  // burst of changes costs one build), or at once when a host asks for it first.
  void invalidate();
  // Builds the menu now; announces and returns whether anything a host shows has changed.
  bool refresh();

  std::uint32_t revision() const { return revision_; }

 private:
  struct Row {
    std::int32_t id = 0;
    StatusMenuEntry entry;
  };

  DbusMenuExporter() = default;

  DbusObject::Methods methods();
  void flushPending();
  std::vector<Row> build();
  GVariant* layoutNode(std::int32_t id, int depth, const std::vector<std::string>& names) const;
  GVariant* properties(std::int32_t id, const std::vector<std::string>& names) const;
  const Row* row(std::int32_t id) const;
  bool known(std::int32_t id) const { return id == 0 || row(id) != nullptr; }
  // Runs the row's action when the row could be picked in a menu; false when the id is unknown.
  bool click(std::int32_t id);
  bool event(std::int32_t id, std::string_view name);

  // After a burst of calls has been answered, hands the heap's free pages back to the system.
  void releaseMemoryWhenIdle();

  void getLayout(GVariant* parameters, GDBusMethodInvocation* invocation);
  void getGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation);
  void getProperty(GVariant* parameters, GDBusMethodInvocation* invocation);
  void onEvent(GVariant* parameters, GDBusMethodInvocation* invocation);
  void onEventGroup(GVariant* parameters, GDBusMethodInvocation* invocation);
  void aboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation);
  void aboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation);

  Builder build_;
  std::uint32_t revision_ = 1;
  bool built_ = false;
  std::vector<Row> rows_;
  // Every key seen keeps its id for the life of the menu; the menu has a few dozen keys at most.
  std::map<std::string, std::int32_t, std::less<>> ids_;
  std::int32_t nextId_ = 1;
  // The last layout reply, serialised, with what it was asked for; dropped when what the menu shows
  // changes.
  struct LayoutReply {
    std::int32_t parent = 0;
    std::int32_t depth = 0;
    std::vector<std::string> names;
    GVariantPtr reply;
  } layoutReply_;

  // Declared last so they go first: no callback can reach a half-destroyed exporter.
  SourceHandle pending_;
  SourceHandle release_;
  std::unique_ptr<DbusObject> object_;
};

}  // namespace glowmark
