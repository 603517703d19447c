/*
 * Tests a menu exporter over a private bus. The fixture exports a menu at menuPath whose rows come
 * from a callback that counts its calls and records each action run. Tests drive it from a client
 * connection through the dbusmenu methods and check layouts, row ids, revisions, LayoutUpdated
 * signals and the actions performed. Fixture state such as status_, extraLine_ and soundOn_ is
 * changed between calls, then made visible through invalidate() or AboutToShow. A connection
 * filter captures sent reply bodies so that shared replies can be compared by pointer.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/handles/GioHandles.h"
#include "platform/linux/tray/DbusMenuExporter.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/MenuLayoutReader.h"
#include "tests/support/PrivateBusTest.h"

namespace glowmark {
namespace {

using testing::CallOutcome;
using testing::MenuLayout;
using testing::rowId;

// Every call and signal in this file uses this interface and path, and SetUp exports the menu at
// menuPath.
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* menuPath = "/MenuBar";

// A menu whose rows say what they did, and whose state can change between two openings.
class DbusMenuExporterTest : public testing::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    // If the base fixture failed to set up the bus, server_ is unusable, so exporting is skipped.
    if (HasFatalFailure()) return;
    // The exporter calls rows() whenever it needs the menu's current contents, and builds_ counts
    // those calls.
    exporter_ = DbusMenuExporter::exportAt(server_.get(), menuPath, [this] { return rows(); });
    ASSERT_TRUE(exporter_);
  }

  // Row order is status, the optional extra line, separator, sound toggle, open, updates and quit.
  // That gives six rows, or seven with extraLine_ set.
  std::vector<StatusMenuEntry> rows() {
    ++builds_;
    auto command = [this](std::string label, std::string action) {
      StatusMenuEntry entry;
      entry.key = action;
      entry.label = std::move(label);
      entry.activate = [this, action] { performed_.push_back(action); };
      return entry;
    };
    std::vector<StatusMenuEntry> rows;
    // The status and extra rows are built with no action and appear disabled in the layout.
    rows.push_back({StatusMenuEntryKind::standard, "status", status_, false, true, std::nullopt, {}});
    if (extraLine_)
      rows.push_back({StatusMenuEntryKind::standard, "extra", "Extra", false, true, std::nullopt, {}});
    rows.push_back({StatusMenuEntryKind::separator, "separator", "", true, true, std::nullopt, {}});
    StatusMenuEntry sound = command("Sound on Completion", "toggleCompletionSound");
    sound.checkmark = soundOn_;
    // Replaces the recording action from command() so that a click also flips soundOn_, which the
    // next build shows as the toggle state.
    sound.activate = [this] {
      performed_.push_back("toggleCompletionSound");
      soundOn_ = !soundOn_;
    };
    rows.push_back(sound);
    // The single underscore is exported doubled, so tests look this row up as "Open__Codex".
    rows.push_back(command("Open_Codex", "openMonitoredApp"));
    StatusMenuEntry updates = command("Check for Updates\u2026", "checkUpdates");
    // A disabled row with an action: clicking it must not run the action.
    updates.enabled = false;
    rows.push_back(updates);
    rows.push_back(command("Quit Glowmark", "quit"));
    return rows;
  }

  CallOutcome call(const char* method, GVariant* parameters) {
    // Each call goes from the client connection to the server connection's unique name, so it
    // reaches this exporter only.
    return testing::callMethod(client_.get(), g_dbus_connection_get_unique_name(server_.get()), menuPath,
                               menuInterface, method, parameters);
  }

  MenuLayout layout() {
    // Asks for the whole tree from the root (id 0, depth -1) with no property filter.
    CallOutcome outcome = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_TRUE(outcome.ok()) << outcome.errorName;
    return testing::readMenuLayout(outcome.reply.get());
  }

  CallOutcome click(std::int32_t id, const char* event = "clicked") {
    // An Event carries a row id, an event name, an empty string as data and timestamp 0.
    return call("Event", g_variant_new("(isvu)", id, event, g_variant_new_string(""), 0u));
  }

  std::unique_ptr<DbusMenuExporter> exporter_;
  std::string status_ = "Codex: Offline";
  bool extraLine_ = false;
  bool soundOn_ = false;
  // Counts rows() calls, so tests can tell whether a method rebuilt the menu.
  int builds_ = 0;
  // The keys of the actions run, in the order they ran.
  std::vector<std::string> performed_;
};

TEST_F(DbusMenuExporterTest, LayoutCarriesEveryRowWithItsProperties) {
  MenuLayout menu = layout();
  // With extraLine_ false, the six rows are in rows() order.
  ASSERT_EQ(menu.rows.size(), 6u);
  struct Expected {
    const char* type;
    const char* label;
    bool enabled;
    const char* toggleType;
    std::optional<int> toggleState;
  };
  const Expected expected[] = {
      {"standard", "Codex: Offline", false, "", std::nullopt},
      {"separator", "", true, "", std::nullopt},
      {"standard", "Sound on Completion", true, "checkmark", 0},
      {"standard", "Open__Codex", true, "", std::nullopt},
      {"standard", "Check for Updates\u2026", false, "", std::nullopt},
      {"standard", "Quit Glowmark", true, "", std::nullopt},
  };
  for (std::size_t i = 0; i < menu.rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu.rows[i].type, expected[i].type);
    EXPECT_EQ(menu.rows[i].label, expected[i].label);
    EXPECT_EQ(menu.rows[i].enabled, expected[i].enabled);
    EXPECT_TRUE(menu.rows[i].visible);
    EXPECT_EQ(menu.rows[i].toggleType, expected[i].toggleType);
    EXPECT_EQ(menu.rows[i].toggleState, expected[i].toggleState);
  }
}

TEST_F(DbusMenuExporterTest, RowsKeepTheirIdsAndEveryChangeRaisesTheRevision) {
  testing::SignalRecorder signals(client_.get(), menuInterface);
  MenuLayout first = layout();

  // Nothing changed: the same revision and no signal, however often the host asks.
  exporter_->invalidate();
  // An invalidate with no change must leave the revision alone. The single LayoutUpdated counted
  // below also shows it raised no signal.
  MenuLayout again = layout();
  EXPECT_EQ(again.revision, first.revision);
  EXPECT_EQ(again.rows.size(), first.rows.size());
  for (std::size_t i = 0; i < first.rows.size(); ++i) EXPECT_EQ(again.rows[i].id, first.rows[i].id);

  // A new status line and a line that appears: the rows that mean the same keep their ids.
  status_ = "Codex: Needs you";
  extraLine_ = true;
  exporter_->invalidate();
  // The extra row at index 1 shifts every later row down, yet ids must follow a row's meaning, not
  // its position.
  ASSERT_TRUE(signals.waitFor("LayoutUpdated"));
  MenuLayout changed = layout();
  EXPECT_GT(changed.revision, first.revision);
  // The signal's second value is the parent id 0, meaning the root changed.
  EXPECT_EQ(signals.lastParameters("LayoutUpdated"), "(" + std::to_string(changed.revision) + ", 0)")
      << "LayoutUpdated carries the revision the host will be given";
  EXPECT_EQ(changed.rows[0].label, "Codex: Needs you");
  EXPECT_EQ(changed.rows[0].id, first.rows[0].id) << "the status line is the same slot";
  EXPECT_EQ(rowId(changed, "Quit Glowmark"), rowId(first, "Quit Glowmark"));
  EXPECT_EQ(rowId(changed, "Sound on Completion"), rowId(first, "Sound on Completion"));
  EXPECT_EQ(signals.count("LayoutUpdated"), 1u) << "a burst of changes is one update";

  // A toggle announces its new state at once; the host's next layout shows it.
  signals.clear();
  // The click runs the replaced activate, which flips soundOn_. The exporter must then raise a new
  // revision without any invalidate call.
  ASSERT_TRUE(click(rowId(changed, "Sound on Completion")).ok());
  ASSERT_TRUE(signals.waitFor("LayoutUpdated"));
  MenuLayout toggled = layout();
  EXPECT_GT(toggled.revision, changed.revision);
  EXPECT_EQ(testing::findRow(toggled, "Sound on Completion")->toggleState, 1);
}

// The bodies of the replies the exporter's connection sends, each held so that two are the same only when
// they are one value. The filter runs on GDBus's own thread.
class SentReplies {
 public:
  explicit SentReplies(GDBusConnection* connection)
      : connection_(connection), filter_(g_dbus_connection_add_filter(connection, record, this, nullptr)) {}
  ~SentReplies() {
    // The filter is removed before the bodies are released, so it cannot push a body while they
    // are being released.
    g_dbus_connection_remove_filter(connection_, filter_);
    for (GVariant* body : bodies_) g_variant_unref(body);
  }
  SentReplies(const SentReplies&) = delete;
  SentReplies& operator=(const SentReplies&) = delete;

  // Returns a copy under the lock because the filter appends from GDBus's thread. The pointers
  // stay valid while this object holds its references.
  std::vector<GVariant*> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // Keeps only outgoing method returns with a body, taking a reference so each pointer stays in
  // use and equal pointers mean one shared value.
  static GDBusMessage* record(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<SentReplies*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    if (!incoming && body != nullptr &&
        g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      std::lock_guard lock(self->mutex_);
      self->bodies_.push_back(g_variant_ref(body));
    }
    // Returning the message unchanged lets it be sent as usual.
    return message;
  }

  GDBusConnection* connection_;
  guint filter_;
  std::mutex mutex_;
  std::vector<GVariant*> bodies_;
};

// A host that asks for the layout again and again, or floods it, gets one serialised layout that every
// reply shares until the menu changes, not a layout built and held for each queued reply.
TEST_F(DbusMenuExporterTest, RepeatedLayoutRequestsShareOneReplyUntilTheMenuChanges) {
  SentReplies replies(server_.get());
  const MenuLayout first = layout();
  EXPECT_EQ(layout().revision, first.revision);
  status_ = "Codex: Ready";
  exporter_->invalidate();
  const MenuLayout changed = layout();
  EXPECT_EQ(changed.rows.at(0).label, "Codex: Ready");
  EXPECT_EQ(layout().revision, changed.revision);

  const std::vector<GVariant*> bodies = replies.bodies();
  // Only GetLayout is called here, so four replies: two before the change and two after.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(bodies[1], bodies[2]);
  EXPECT_EQ(bodies[2], bodies[3]);
}

TEST_F(DbusMenuExporterTest, AboutToShowSaysWhetherTheMenuChanged) {
  auto aboutToShow = [this] {
    // AboutToShow on the root returns a boolean that is true when the host must fetch the layout
    // again.
    CallOutcome about = call("AboutToShow", g_variant_new("(i)", 0));
    EXPECT_TRUE(about.ok()) << about.errorName;
    gboolean needsUpdate = FALSE;
    if (about.ok()) g_variant_get(about.reply.get(), "(b)", &needsUpdate);
    return needsUpdate == TRUE;
  };
  MenuLayout first = layout();
  EXPECT_FALSE(aboutToShow()) << "the host's layout is current";
  // soundOn_ changes without invalidate, so only AboutToShow can make the exporter rebuild and
  // notice.
  soundOn_ = true;
  EXPECT_TRUE(aboutToShow()) << "the menu is built for the moment it opens";
  EXPECT_GT(layout().revision, first.revision);
  EXPECT_FALSE(aboutToShow());

  // Group and single-property reads answer from the layout just built.
  MenuLayout current = layout();
  // From here every read must be answered from the existing build, and the final check shows
  // builds_ did not grow.
  const int builds = builds_;
  std::int32_t sound = rowId(current, "Sound on Completion");
  CallOutcome group =
      call("GetGroupProperties",
           g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &sound, 1, sizeof sound),
                         g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(group.ok());
  EXPECT_NE(testing::printed(group.reply.get()).find("'toggle-state': <1>"), std::string::npos);
  CallOutcome label = call("GetProperty", g_variant_new("(is)", sound, "label"));
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(testing::printed(label.reply.get()), "(<'Sound on Completion'>,)");
  EXPECT_EQ(builds_, builds);
}

TEST_F(DbusMenuExporterTest, TwoClientsClickingInTurnBothReachTheirRows) {
  // A second client fetches its own layout; both layouts' ids must lead to the same rows.
  GObjectPtr<GDBusConnection> second = bus_.connect();
  ASSERT_TRUE(second);
  auto clickFrom = [&](GDBusConnection* connection, std::int32_t id) {
    return testing::callMethod(connection, g_dbus_connection_get_unique_name(server_.get()), menuPath,
                               menuInterface, "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
  };
  MenuLayout mine = layout();
  CallOutcome theirs = testing::callMethod(second.get(), g_dbus_connection_get_unique_name(server_.get()),
                                           menuPath, menuInterface, "GetLayout",
                                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(theirs.ok());
  MenuLayout other = testing::readMenuLayout(theirs.reply.get());
  ASSERT_TRUE(clickFrom(client_.get(), rowId(mine, "Open__Codex")).ok());
  ASSERT_TRUE(clickFrom(second.get(), rowId(other, "Sound on Completion")).ok());
  ASSERT_TRUE(clickFrom(client_.get(), rowId(mine, "Sound on Completion")).ok());
  ASSERT_TRUE(clickFrom(second.get(), rowId(other, "Quit Glowmark")).ok());
  // Sound is toggled once from each client, so soundOn_ ends as it began.
  EXPECT_EQ(performed_, (std::vector<std::string>{"openMonitoredApp", "toggleCompletionSound",
                                                  "toggleCompletionSound", "quit"}));
}

TEST_F(DbusMenuExporterTest, EventsRunExactlyTheActionTheirRowCarries) {
  struct Case {
    const char* name;
    std::function<std::int32_t(const MenuLayout& current, const MenuLayout& older)> target;
    const char* event;
    bool accepted;
    std::vector<std::string> performed;
  };
  const Case cases[] = {
      {"a command row runs its action",
       [](auto& m, auto&) { return rowId(m, "Open__Codex"); },
       "clicked",
       true,
       {"openMonitoredApp"}},
      {"a toggle runs its action",
       [](auto& m, auto&) { return rowId(m, "Sound on Completion"); },
       "clicked",
       true,
       {"toggleCompletionSound"}},
      {"a row that only reports does nothing",
       [](auto& m, auto&) { return rowId(m, "Codex: Offline"); },
       "clicked",
       true,
       {}},
      {"a disabled row does nothing",
       [](auto& m, auto&) { return rowId(m, "Check for Updates\u2026"); },
       "clicked",
       true,
       {}},
      {"a hover is no click", [](auto& m, auto&) { return rowId(m, "Quit Glowmark"); }, "hovered", true, {}},
      {"the root is no row", [](auto&, auto&) { return 0; }, "clicked", true, {}},
      {"an unknown id is refused", [](auto&, auto&) { return 4242; }, "clicked", false, {}},
      {"a row that is gone is refused",
       [](auto&, auto& old) { return rowId(old, "Extra"); },
       "clicked",
       false,
       {}},
  };
  // Each case first builds a layout with the extra row and then one without it. The extra row's
  // old id is therefore gone from the current menu.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    extraLine_ = true;
    MenuLayout older = layout();
    extraLine_ = false;
    MenuLayout current = layout();
    // Cleared per case, since the previous case's click may have run an action.
    performed_.clear();
    // The root id 0 and a hover are accepted but run nothing; unknown or removed ids are refused
    // with InvalidArgs.
    CallOutcome outcome = click(c.target(current, older), c.event);
    EXPECT_EQ(outcome.ok(), c.accepted) << outcome.errorName;
    if (!c.accepted) {
      EXPECT_EQ(outcome.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    }
    EXPECT_EQ(performed_, c.performed);
  }
}

TEST_F(DbusMenuExporterTest, GroupedEventsReportUnknownIds) {
  MenuLayout menu = layout();
  std::int32_t open = rowId(menu, "Open__Codex");
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", open, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 777, "clicked", g_variant_new_int32(0), 0u);
  // The call succeeds as a whole; its reply lists the ids it did not know, here [777], while the
  // known row's click still runs.
  CallOutcome outcome = call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(outcome.ok()) << outcome.errorName;
  EXPECT_EQ(testing::printed(outcome.reply.get()), "([777],)");
  EXPECT_EQ(performed_, std::vector<std::string>{"openMonitoredApp"});
}

TEST_F(DbusMenuExporterTest, CallsWithWrongArgumentsAreRefusedAndChangeNothing) {
  MenuLayout menu = layout();
  std::int32_t quit = rowId(menu, "Quit Glowmark");
  struct Case {
    const char* method;
    GVariant* parameters;
  };
  // The cases are missing fields, a string id, no arguments, a string in place of an int, a
  // missing property list and an unknown method. Each must fail with an error name.
  const Case cases[] = {
      {"Event", g_variant_new("(is)", quit, "clicked")},
      {"Event", g_variant_new("(ssvu)", "1", "clicked", g_variant_new_int32(0), 0u)},
      {"Event", nullptr},
      {"AboutToShow", g_variant_new("(s)", "0")},
      {"GetLayout", g_variant_new("(ii)", 0, -1)},
      {"Reboot", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CallOutcome outcome = call(c.method, c.parameters);
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.errorName.empty());
  }
  EXPECT_TRUE(performed_.empty());
  // Only the layout() call at the start built the menu; refused calls neither rebuild it nor run
  // actions.
  EXPECT_EQ(builds_, 1);
}

}  // namespace
}  // namespace glowmark
