// Memory of the real program under menu traffic: five rounds of 10,000 GetLayout and 10,000 Event calls
// from a tray host's side of a private bus, with the program's resident set size before and after each
// round. It must stay flat: nothing a menu request builds may outlive the request.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/DbusDaemon.h"
#include "tests/support/MenuLayoutReader.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace glowmark;

// The resident set size of a process in MiB, from /proc (VmRSS, in KiB despite the "kB" label).
double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

GVariant* call(GDBusConnection* connection, const std::string& name, const char* method,
               GVariant* parameters) {
  return g_dbus_connection_call_sync(connection, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", method,
                                     parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
}

void BM_MenuTrafficResidentMemory(benchmark::State& state) {
  testing::TempFolder home;
  testing::DbusDaemon bus;
  GObjectPtr<GDBusConnection> client = bus.connect();
  const std::string folder = home.path().string();
  // GLOWMARK_PROGRAM=path measures another build of the program, for a comparison.
  const char* other = std::getenv("GLOWMARK_PROGRAM");
  // Monitoring, as at login: the menu then carries the dates and asks the desktop about accessibility.
  testing::RunningProgram program(
      other != nullptr ? other : GLOWMARK_BINARY, {},
      {"HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/.config", "XDG_RUNTIME_DIR=" + folder,
       "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "GSETTINGS_BACKEND=memory"},
      home.path() / "output.txt");
  // The item's name, found on the bus: under a memory profiler the program is a child of the one started.
  std::string name;
  GVariant* first = nullptr;
  for (int attempt = 0; attempt < 2000 && first == nullptr; ++attempt) {
    if (name.empty()) {
      GVariant* names = g_dbus_connection_call_sync(
          client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
      GVariantIter* iter = nullptr;
      const gchar* each = nullptr;
      if (names != nullptr) {
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &each)) {
          if (std::string_view(each).starts_with("org.kde.StatusNotifierItem-")) name = each;
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
      }
    }
    first = call(client.get(), name, "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (first == nullptr) g_usleep(5000);
  }
  if (first == nullptr) {
    state.SkipWithError("the program's menu never answered");
    return;
  }
  // The row clicked: the status line (no action) unless GLOWMARK_CLICK names another row.
  const char* label = std::getenv("GLOWMARK_CLICK");
  const testing::MenuLayout layout = testing::readMenuLayout(first);
  const std::int32_t row = label != nullptr ? testing::rowId(layout, label) : layout.rows.at(0).id;
  g_variant_unref(first);

  constexpr int calls = 10'000;
  const double start = residentMiB(program.pid());
  double before = start;
  double after = start;
  for (auto _ : state) {
    before = residentMiB(program.pid());
    // A flood, as a misbehaving host or a test sends it: every call goes out at once, the replies are
    // collected afterwards.
    int pending = 0;
    auto done = [](GObject* source, GAsyncResult* result, gpointer counter) {
      GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      --*static_cast<int*>(counter);
    };
    for (int i = 0; i < calls; ++i) {
      pending += 2;
      g_dbus_connection_call(client.get(), name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, done, &pending);
      g_dbus_connection_call(client.get(), name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", row, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, done, &pending);
    }
    while (pending > 0) g_main_context_iteration(nullptr, TRUE);
    after = residentMiB(program.pid());
  }
  state.counters["rss_start_mib"] = start;
  state.counters["rss_last_round_before_mib"] = before;
  state.counters["rss_end_mib"] = after;
  state.counters["growth_mib"] = after - start;
  program.stop(SIGTERM);
}
BENCHMARK(BM_MenuTrafficResidentMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
