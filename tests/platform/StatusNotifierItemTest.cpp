/*
 * Drives a StatusNotifierItem on a private D-Bus bus from a second connection. The tests read its
 * properties, call its methods, record its signals and start test watchers to see it register. The
 * fixture gives the item a StatusItemContent whose callbacks read fields of the fixture, so a test
 * changes the tile by editing those fields and calling changed(). Icons are drawn as flat cairo
 * tiles so each pixmap can be compared byte for byte, and an injected clock can hold the update
 * throttle still.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/tray/StatusNotifierItem.h"
#include "tests/support/DbusDaemon.h"
#include "tests/support/MenuLayoutReader.h"
#include "tests/support/PrivateBusTest.h"
#include "tray/IconPixmapConversion.h"

namespace glowmark {
namespace {

using testing::CallOutcome;
using testing::printed;

// The item's interface name, used for property reads, method calls and signal recording.
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";

// A tile drawn by cairo in one flat colour, so every size can be checked pixel by pixel.
std::optional<IconPixmap> flatTile(int size, double red, double green, double blue) {
  // An ARGB32 tile at alpha 0.75 gives the conversion a partly transparent colour to carry. The
  // surface is destroyed before the pixmap is returned, so the pixmap is compared on its own
  // bytes.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, red, green, blue, 0.75);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::optional<IconPixmap> pixmap = iconPixmapFromSurface(surface);
  cairo_surface_destroy(surface);
  return pixmap;
}

class StatusNotifierItemTest : public testing::PrivateBusTest {
 protected:
  // An empty Now is passed through as given; the throttle test hands in a fixed clock instead.
  void createItem(StatusNotifierItem::Now now = {}) {
    StatusItemContent content;
    content.toolTipTitle = [this] { return title_; };
    content.needsAttention = [this] { return waiting_; };
    // The red channel follows waiting_ and the green follows shade_, so both a change of state and
    // a new frame alter the pixels.
    content.renderIcon = [this](int size) { return flatTile(size, waiting_ ? 1.0 : 0.5, shade_, 0.5); };
    content.shown = [this](bool shown) { shownReports_.push_back(shown); };
    // The menu is one disabled entry that carries the title, so a change of title also changes the
    // layout.
    content.buildMenu = [this] {
      StatusMenuEntry line;
      line.label = title_;
      line.enabled = false;
      return std::vector<StatusMenuEntry>{line};
    };
    content.activate = [this] { ++activations_; };
    // The item is served on server_, while the tests read and call through client_.
    item_ = StatusNotifierItem::create(server_.get(), std::move(content), std::move(now));
    ASSERT_TRUE(item_);
  }

  GVariantPtr property(const char* name) {
    // By the connection's unique name: the well-known one is owned asynchronously.
    return testing::readProperty(client_.get(), g_dbus_connection_get_unique_name(server_.get()),
                                 StatusNotifierItem::itemPath, itemInterface, name);
  }

  // Calls address the unique name too, for the same reason as property reads.
  CallOutcome call(const char* path, const char* interface, const char* method, GVariant* parameters) {
    return testing::callMethod(client_.get(), g_dbus_connection_get_unique_name(server_.get()), path,
                               interface, method, parameters);
  }

  // Every signal the item sent before this returns has arrived: the bus keeps one sender's messages in order.
  void roundTrip() { property("Id"); }

  std::unique_ptr<StatusNotifierItem> item_;
  std::string title_ = "Codex: Offline";
  bool waiting_ = false;
  double shade_ = 0.5;
  int activations_ = 0;
  std::vector<bool> shownReports_;
};

TEST_F(StatusNotifierItemTest, RegistersWhenTheWatcherAppearsAndAgainWhenItReturns) {
  createItem();
  // The bus name ends in the process id and then 1 for this first item.
  EXPECT_EQ(item_->busName(), "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  {
    // The watcher lives only in this block, so it has left the bus before the restarted one
    // appears.
    testing::TestWatcher watcher(bus_);
    ASSERT_TRUE(watcher.waitForRegistrations(1))
        << "an item started before the tray registers once it appears";
    EXPECT_EQ(watcher.registrations(), std::vector<std::string>{item_->busName()});
  }
  testing::TestWatcher restarted(bus_);
  ASSERT_TRUE(restarted.waitForRegistrations(1)) << "a restarted tray gets the item again";
  EXPECT_EQ(restarted.registrations(), std::vector<std::string>{item_->busName()});
}

TEST_F(StatusNotifierItemTest, RegistersWithAWatcherAlreadyRunning) {
  // Here the watcher owns its name before the item exists, so the item must register as soon as it
  // is created.
  testing::TestWatcher watcher(bus_);
  ASSERT_TRUE(watcher.waitUntilOwned());
  createItem();
  ASSERT_TRUE(watcher.waitForRegistrations(1));
  EXPECT_EQ(watcher.registrations(), std::vector<std::string>{item_->busName()});
}

TEST_F(StatusNotifierItemTest, PropertiesDescribeTheTile) {
  createItem();
  struct Expected {
    const char* name;
    const char* type;
    const char* value;
  };
  // Each property's D-Bus type and printed value as a host reads them. The tooltip carries title_,
  // and the attention pixmap list stays empty.
  const Expected expected[] = {
      {"Category", "s", "'ApplicationStatus'"},
      {"Id", "s", "'glowmark'"},
      {"Title", "s", "'Glowmark'"},
      {"Status", "s", "'Active'"},
      {"ItemIsMenu", "b", "true"},
      {"Menu", "o", "'/MenuBar'"},
      {"ToolTip", "(sa(iiay)ss)", "('', [], 'Codex: Offline', '')"},
      {"AttentionIconPixmap", "a(iiay)", "[]"},
      // No installed icons named: hosts draw the images.
      {"IconName", "s", "''"},
      {"AttentionIconName", "s", "''"},
      {"IconThemePath", "s", "''"},
  };
  for (const Expected& e : expected) {
    GVariantPtr value = property(e.name);
    ASSERT_TRUE(value) << e.name;
    EXPECT_STREQ(g_variant_get_type_string(value.get()), e.type) << e.name;
    EXPECT_EQ(printed(value.get()), e.value) << e.name;
  }

  GVariantPtr pixmaps = property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  // There is one pixmap per entry of iconSizes, in that order. Each is a square of that size whose
  // bytes equal a flat tile in the starting colours: waiting_ false gives red 0.5, and shade_ 0.5
  // gives green 0.5.
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), StatusNotifierItem::iconSizes.size());
  for (std::size_t i = 0; i < StatusNotifierItem::iconSizes.size(); ++i) {
    int size = StatusNotifierItem::iconSizes[i];
    SCOPED_TRACE(size);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // @ay keeps the byte array as a GVariant reference that is released below; the fixed-array
    // read points into it without copying.
    g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &bytes);
    gsize length = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
    EXPECT_EQ(width, size);
    EXPECT_EQ(height, size);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + length), flatTile(size, 0.5, 0.5, 0.5)->argb);
    g_variant_unref(bytes);
  }
}

TEST_F(StatusNotifierItemTest, ChangesAreAnnouncedOnlyForWhatDiffers) {
  createItem();
  testing::SignalRecorder signals(client_.get(), itemInterface);
  testing::SignalRecorder menuSignals(client_.get(), "com.canonical.dbusmenu");
  GVariantPtr before = property("IconPixmap");
  // GetLayout from parent 0 with depth -1 for the whole tree and no property names, which asks for
  // every property, the way a host fetches the menu before the content changes.
  ASSERT_TRUE(call(StatusNotifierItem::menuPath, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)))
                  .ok());

  title_ = "Codex: Needs you";
  waiting_ = true;
  // One content change brings the new icon, tooltip, status and a menu layout update together.
  item_->changed(StatusItemChange::content);
  ASSERT_TRUE(signals.waitFor("NewIcon"));
  ASSERT_TRUE(menuSignals.waitFor("LayoutUpdated")) << "hosts that keep the layout fetch the new state";
  roundTrip();
  EXPECT_EQ(signals.count("NewToolTip"), 1u);
  ASSERT_EQ(signals.count("NewStatus"), 1u);
  EXPECT_EQ(signals.lastParameters("NewStatus"), "('NeedsAttention',)");
  EXPECT_EQ(printed(property("Status").get()), "'NeedsAttention'");
  EXPECT_EQ(printed(property("ToolTip").get()), "('', [], 'Codex: Needs you', '')");
  EXPECT_FALSE(g_variant_equal(before.get(), property("IconPixmap").get())) << "the icon is drawn again";

  // The same content again: nothing differs, so nothing is announced.
  signals.clear();
  menuSignals.clear();
  // A throttled icon update still queued from the first change is let through before the repeat
  // and again after it. A late signal from the earlier change then cannot be counted as one from
  // this call.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !item_->iconUpdatePending(); }));
  item_->changed(StatusItemChange::content);
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !item_->iconUpdatePending(); }));
  testing::runReadyMainLoopSources();
  roundTrip();
  EXPECT_TRUE(signals.signals().empty());
  EXPECT_TRUE(menuSignals.signals().empty());

  title_ = "Codex: Ready";
  waiting_ = false;
  item_->changed(StatusItemChange::content);
  ASSERT_TRUE(signals.waitFor("NewStatus"));
  EXPECT_EQ(signals.lastParameters("NewStatus"), "('Active',)");
}

TEST_F(StatusNotifierItemTest, FramesGoOutOnlyWhileAHostShowsTheTileWithEverySize) {
  createItem();
  testing::SignalRecorder signals(client_.get(), itemInterface);
  // No watcher is running yet, so the item is not shown and a frame change sends no NewIcon.
  shade_ = 0.6;
  item_->changed(StatusItemChange::frame);
  testing::runReadyMainLoopSources();
  roundTrip();
  EXPECT_EQ(signals.count("NewIcon"), 0u) << "no host, no frames";
  EXPECT_FALSE(item_->shown());

  testing::TestWatcher watcher(bus_);
  ASSERT_TRUE(watcher.waitForRegistrations(1));
  // Registering with a watcher makes the item shown, reported once through the shown callback.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return item_->shown(); }));
  EXPECT_EQ(shownReports_, std::vector<bool>{true});

  shade_ = 0.7;
  item_->changed(StatusItemChange::frame);
  ASSERT_TRUE(signals.waitFor("NewIcon"));
  GVariantPtr pixmaps = property("IconPixmap");
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
    gint32 width = 0;
    g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, nullptr, nullptr);
    sizes.push_back(width);
  }
  // A frame offers what a change of state offers: a host that scales the largest down keeps the size.
  EXPECT_EQ(sizes,
            std::vector<int>(StatusNotifierItem::iconSizes.begin(), StatusNotifierItem::iconSizes.end()));

  watcher.stop();
  // Stopping the watcher hides the tile again, and false is reported as the second value.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !item_->shown(); }));
  EXPECT_EQ(shownReports_, (std::vector<bool>{true, false}));
}

TEST_F(StatusNotifierItemTest, ABurstOfRedrawsSendsOneIconNowAndOneLater) {
  // Time stands still for the throttle, so however slowly the burst runs it falls in one interval.
  createItem([] { return UpdateThrottle::Clock::time_point(std::chrono::seconds(5)); });
  testing::SignalRecorder signals(client_.get(), itemInterface);
  // Ten content changes, each with a different shade, so every one draws a different icon. The
  // first goes out at once and the other nine collapse into one later update: two NewIcon signals
  // in all.
  for (int frame = 0; frame < 10; ++frame) {
    shade_ = 0.05 * frame;
    item_->changed(StatusItemChange::content);
  }
  EXPECT_TRUE(item_->iconUpdatePending()) << "the frames after the first wait for the throttle";
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return !item_->iconUpdatePending(); }));
  roundTrip();
  EXPECT_EQ(signals.count("NewIcon"), 2u);
}

TEST_F(StatusNotifierItemTest, OnlyTheTileAndItsMenuAreReachableAndNothingCanBeWritten) {
  createItem();
  // Introspecting the root must show only the two exported child nodes, so no other object can be
  // reached.
  CallOutcome root = call("/", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  ASSERT_TRUE(root.ok());
  const gchar* xml = nullptr;
  g_variant_get(root.reply.get(), "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  ASSERT_NE(node, nullptr);
  std::vector<std::string> children;
  // nodes is a NULL-terminated array, and it may itself be NULL when there are no children.
  for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) {
    children.emplace_back((*child)->path);
  }
  g_dbus_node_info_unref(node);
  EXPECT_EQ(children, (std::vector<std::string>{"MenuBar", "StatusNotifierItem"}));

  struct Case {
    const char* name;
    const char* path;
    const char* interface;
    const char* method;
    GVariant* parameters;
  };
  // Each call here is malformed or unsupported and must fail: a Set on a read-only property,
  // Activate with strings or no arguments, an unknown method, the watcher's interface, and a path
  // nobody exported.
  const Case cases[] = {
      {"writing a property", StatusNotifierItem::itemPath, "org.freedesktop.DBus.Properties", "Set",
       g_variant_new("(ssv)", itemInterface, "Status", g_variant_new_string("Passive"))},
      {"wrong argument types", StatusNotifierItem::itemPath, itemInterface, "Activate",
       g_variant_new("(ss)", "1", "2")},
      {"missing arguments", StatusNotifierItem::itemPath, itemInterface, "Activate", nullptr},
      {"a method the item does not have", StatusNotifierItem::itemPath, itemInterface, "Quit", nullptr},
      {"an interface the item does not have", StatusNotifierItem::itemPath, "org.kde.StatusNotifierWatcher",
       "RegisterStatusNotifierItem", g_variant_new("(s)", "x")},
      {"a path nobody exported", "/org/glowmark", itemInterface, "Activate", g_variant_new("(ii)", 0, 0)},
  };
  for (const Case& c : cases) {
    CallOutcome outcome = call(c.path, c.interface, c.method, c.parameters);
    EXPECT_FALSE(outcome.ok()) << c.name;
  }
  // The rejected Set left Status unchanged, and no malformed Activate reached the callback.
  EXPECT_EQ(printed(property("Status").get()), "'Active'");
  EXPECT_EQ(activations_, 0);

  CallOutcome click =
      call(StatusNotifierItem::itemPath, itemInterface, "Activate", g_variant_new("(ii)", 10, 20));
  EXPECT_TRUE(click.ok()) << click.errorName;
  EXPECT_EQ(activations_, 1) << "a host's click is the program's click on the tile";
}

TEST_F(StatusNotifierItemTest, KeepsWorkingWhenTheBusGoesAway) {
  createItem();
  bus_.stop();
  // The server connection is closed before the changes below, so each of them, and destroying the
  // item, must cope with the bus gone.
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return g_dbus_connection_is_closed(server_.get()); }));
  title_ = "Codex: Working";
  item_->changed(StatusItemChange::content);
  item_->changed(StatusItemChange::frame);
  testing::runReadyMainLoopSources();
  item_.reset();
  SUCCEED() << "no crash and no exit with the bus gone";
}

}  // namespace
}  // namespace glowmark
