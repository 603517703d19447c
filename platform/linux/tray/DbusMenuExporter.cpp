#include "platform/linux/tray/DbusMenuExporter.h"

#include <malloc.h>

#include <climits>
#include <utility>

#include "platform/Diagnostics.h"
#include "platform/linux/loop/CallbackBoundary.h"
#include "platform/linux/tray/DbusMenuLayout.h"
#include "platform/linux/tray/interfaces/InterfaceXml.h"

namespace glowmark {

namespace {

constexpr const char* menuInterface = "com.canonical.dbusmenu";

std::vector<std::string> stringList(GVariant* array) {
  std::vector<std::string> names;
  GVariantIter iter;
  const gchar* name = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
  return names;
}

// What a host shows of a row; the action is not shown and the key is the id.
bool sameAppearance(const StatusMenuEntry& a, const StatusMenuEntry& b) {
  return a.kind == b.kind && a.label == b.label && a.enabled == b.enabled && a.visible == b.visible &&
         a.checkmark == b.checkmark;
}

}  // namespace

std::unique_ptr<DbusMenuExporter> DbusMenuExporter::exportAt(GDBusConnection* connection,
                                                             const std::string& path, Builder build) {
  if (!build) return nullptr;
  std::unique_ptr<DbusMenuExporter> exporter(new DbusMenuExporter());
  exporter->build_ = std::move(build);
  exporter->object_ = DbusObject::exportAt(connection, path, introspection::dbusMenu, menuInterface,
                                           exporter->methods(), [](std::string_view name) -> GVariant* {
                                             if (name == "Version") return g_variant_new_uint32(3);
                                             if (name == "TextDirection") return g_variant_new_string("ltr");
                                             if (name == "Status") return g_variant_new_string("normal");
                                             if (name == "IconThemePath")
                                               return g_variant_new_strv(nullptr, 0);
                                             return nullptr;
                                           });
  if (!exporter->object_) return nullptr;
  return exporter;
}

DbusObject::Methods DbusMenuExporter::methods() {
  // The exporter owns the object these handlers belong to, so they may hold `this`.
  auto bind = [this](void (DbusMenuExporter::*handler)(GVariant*, GDBusMethodInvocation*)) {
    return [this, handler](GVariant* parameters, GDBusMethodInvocation* invocation) {
      (this->*handler)(parameters, invocation);
      releaseMemoryWhenIdle();
    };
  };
  return {
      {"GetLayout", bind(&DbusMenuExporter::getLayout)},
      {"GetGroupProperties", bind(&DbusMenuExporter::getGroupProperties)},
      {"GetProperty", bind(&DbusMenuExporter::getProperty)},
      {"Event", bind(&DbusMenuExporter::onEvent)},
      {"EventGroup", bind(&DbusMenuExporter::onEventGroup)},
      {"AboutToShow", bind(&DbusMenuExporter::aboutToShow)},
      {"AboutToShowGroup", bind(&DbusMenuExporter::aboutToShowGroup)},
  };
}

void DbusMenuExporter::invalidate() {
  if (pending_) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        auto* exporter = static_cast<DbusMenuExporter*>(self);
        // The handle is reset first: refresh may invalidate again, which must schedule a new pass.
        exporter->pending_.reset();
        // A menu that cannot be built now stays as hosts last saw it.
        atCallbackBoundary("refreshing the tray menu", [exporter] { exporter->refresh(); });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  pending_ = SourceHandle(source);
}

void DbusMenuExporter::releaseMemoryWhenIdle() {
  if (release_) return;
  GSource* source = g_idle_source_new();
  // Below GDBus's dispatch of incoming calls: runs once a flood has been answered, not between its calls.
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        static_cast<DbusMenuExporter*>(self)->release_.reset();
        // GDBus reads a flood of calls on its own thread faster than this loop answers them; the queued
        // messages, freed here, leave the heap fragmented across its arenas, and glibc returns free pages
        // in the middle of a heap only when asked.
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  release_ = SourceHandle(source);
}

void DbusMenuExporter::flushPending() {
  if (!pending_) return;
  pending_.reset();
  refresh();
}

std::vector<DbusMenuExporter::Row> DbusMenuExporter::build() {
  std::vector<StatusMenuEntry> entries = build_();
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    StatusMenuEntry& entry = entries[index];
    std::string key = entry.key.empty() ? "row:" + std::to_string(index) : entry.key;
    auto found = ids_.find(key);
    if (found == ids_.end()) {
      // Ids only grow; should they ever run out, start again above the root rather than overflow.
      if (nextId_ == INT_MAX) nextId_ = 1;
      found = ids_.emplace(std::move(key), nextId_++).first;
    }
    // Two rows that claim the same key would share an id; the second takes a fresh one of its own.
    std::int32_t id = found->second;
    for (const Row& earlier : rows) {
      if (earlier.id == id) {
        id = nextId_++;
        break;
      }
    }
    rows.push_back(Row{id, std::move(entry)});
  }
  return rows;
}

bool DbusMenuExporter::refresh() {
  pending_.reset();
  std::vector<Row> rows = build();
  bool same = built_ && rows.size() == rows_.size();
  for (std::size_t index = 0; same && index < rows.size(); ++index) {
    same = rows[index].id == rows_[index].id && sameAppearance(rows[index].entry, rows_[index].entry);
  }
  // The actions are taken from the newest build even when nothing shows differently.
  rows_ = std::move(rows);
  const bool first = !built_;
  built_ = true;
  // The first build announces nothing (no host has seen a layout yet) but counts as a change.
  if (first) return true;
  if (same) return false;
  layoutReply_.reply.reset();
  ++revision_;
  object_->emit("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  return true;
}

const DbusMenuExporter::Row* DbusMenuExporter::row(std::int32_t id) const {
  for (const Row& candidate : rows_) {
    if (candidate.id == id) return &candidate;
  }
  return nullptr;
}

GVariant* DbusMenuExporter::properties(std::int32_t id, const std::vector<std::string>& names) const {
  if (id == 0) return menuRootProperties(names);
  return menuEntryProperties(row(id)->entry, names);
}

GVariant* DbusMenuExporter::layoutNode(std::int32_t id, int depth,
                                       const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (const Row& child : rows_) {
      g_variant_builder_add(&children, "v", layoutNode(child.id, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

bool DbusMenuExporter::click(std::int32_t id) {
  if (id == 0) return true;  // The root holds the rows; it is never picked itself.
  const Row* found = row(id);
  if (found == nullptr) return false;
  const StatusMenuEntry& entry = found->entry;
  if (entry.kind != StatusMenuEntryKind::standard || !entry.enabled || !entry.visible || !entry.activate) {
    return true;
  }
  // A copy: the refresh after the action replaces the rows.
  std::function<void()> action = entry.activate;
  action();
  // A toggle shows its new state at once, in every host that keeps the layout.
  refresh();
  return true;
}

bool DbusMenuExporter::event(std::int32_t id, std::string_view name) {
  return name == "clicked" ? click(id) : known(id);
}

void DbusMenuExporter::getLayout(GVariant* parameters, GDBusMethodInvocation* invocation) {
  gint32 parent = 0;
  gint32 depth = 0;
  GVariant* namesVariant = nullptr;
  g_variant_get(parameters, "(ii@as)", &parent, &depth, &namesVariant);
  std::vector<std::string> names = stringList(namesVariant);
  g_variant_unref(namesVariant);
  // The layout is built when something may have changed (invalidate, a click) and when a host is about to
  // show the menu (AboutToShow); a host that asks again and again gets the layout already built, so a
  // flood of requests builds nothing.
  flushPending();
  if (!built_) refresh();
  if (!known(parent)) return replyInvalidArguments(invocation, "Unknown menu item");
  // Hosts ask for the same layout again and again: it is built and serialised once per revision, and
  // every reply shares it instead of a tree of its own.
  LayoutReply& kept = layoutReply_;
  if (!kept.reply || kept.parent != parent || kept.depth != depth || kept.names != names) {
    kept.reply.reset(
        g_variant_ref_sink(g_variant_new("(u@(ia{sv}av))", revision_, layoutNode(parent, depth, names))));
    g_variant_get_data(kept.reply.get());
    kept.parent = parent;
    kept.depth = depth;
    kept.names = std::move(names);
  }
  g_dbus_method_invocation_return_value(invocation, kept.reply.get());
}

void DbusMenuExporter::getGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
  flushPending();
  if (!built_) refresh();
  GVariant* idsVariant = nullptr;
  GVariant* namesVariant = nullptr;
  g_variant_get(parameters, "(@ai@as)", &idsVariant, &namesVariant);
  std::vector<std::string> names = stringList(namesVariant);
  GVariantBuilder result;
  g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
  GVariantIter iter;
  gint32 id = 0;
  g_variant_iter_init(&iter, idsVariant);
  while (g_variant_iter_next(&iter, "i", &id)) {
    if (known(id)) g_variant_builder_add(&result, "(i@a{sv})", id, properties(id, names));
  }
  g_variant_unref(idsVariant);
  g_variant_unref(namesVariant);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
}

void DbusMenuExporter::getProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
  flushPending();
  if (!built_) refresh();
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &name);
  GVariantPtr value;
  if (known(id)) {
    GVariantPtr all(g_variant_ref_sink(properties(id, {name})));
    value.reset(g_variant_lookup_value(all.get(), name, nullptr));
  }
  if (!value) return replyInvalidArguments(invocation, "Unknown menu item or property");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
}

void DbusMenuExporter::onEvent(GVariant* parameters, GDBusMethodInvocation* invocation) {
  flushPending();
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(i&svu)", &id, &name, nullptr, nullptr);
  // The reply goes out after the action, so a caller that sees it can rely on the action's effects.
  if (!event(id, name)) return replyInvalidArguments(invocation, "Unknown menu item");
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void DbusMenuExporter::onEventGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
  flushPending();
  GVariantIter* events = nullptr;
  g_variant_get(parameters, "(a(isvu))", &events);
  std::vector<std::pair<gint32, std::string>> batch;
  gint32 id = 0;
  const gchar* name = nullptr;
  GVariant* data = nullptr;
  guint32 timestamp = 0;
  while (g_variant_iter_next(events, "(i&s@vu)", &id, &name, &data, &timestamp)) {
    batch.emplace_back(id, name);
    g_variant_unref(data);
  }
  g_variant_iter_free(events);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  for (const auto& [eventId, eventName] : batch) {
    if (!event(eventId, eventName)) g_variant_builder_add(&errors, "i", eventId);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
}

void DbusMenuExporter::aboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation) {
  pending_.reset();
  gint32 id = 0;
  g_variant_get(parameters, "(i)", &id);
  // The menu is built for the moment it opens; the answer says whether that differs from the last build.
  const bool changed = refresh();
  if (!known(id)) return replyInvalidArguments(invocation, "Unknown menu item");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed && id == 0));
}

void DbusMenuExporter::aboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const bool changed = refresh();
  GVariantIter* ids = nullptr;
  g_variant_get(parameters, "(ai)", &ids);
  GVariantBuilder updates;
  GVariantBuilder errors;
  g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  while (g_variant_iter_next(ids, "i", &id)) {
    if (!known(id)) {
      g_variant_builder_add(&errors, "i", id);
    } else if (id == 0 && changed) {
      g_variant_builder_add(&updates, "i", id);
    }
  }
  g_variant_iter_free(ids);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
}

}  // namespace glowmark
