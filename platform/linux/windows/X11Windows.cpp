/*
 * Speaks EWMH to the window manager over one Xlib display, owned by Connection and closed in its
 * destructor. connect opens the display and installs an error handler for the whole Xlib process
 * that ignores X errors. The lookups read 32-bit root and window properties through cardinals, and
 * activate sends a _NET_ACTIVE_WINDOW client message to the root window, stamped with a freshly
 * fetched server time.
 */
#include "platform/linux/windows/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace glowmark {

struct X11Windows::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

namespace {

// Xlib's default error handler ends the program; a window that went away meanwhile is no reason to.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// The 32-bit items of a property (Xlib hands them out as longs).
std::vector<unsigned long> cardinals(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  // Asks for up to 65536 items of the given type; a failed read, another type or a format other
  // than 32 leaves the list empty. With format 32 Xlib stores each item in a long, so the count
  // items copy directly.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1L << 16, False, type,
                         &actualType, &format, &count, &remaining, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// The server's time now: a zero-length append to a property of a window of our own comes back as a
// PropertyNotify carrying it.
Time serverTime(Display* display) {
  // An unmapped 1x1 window serves only as the probe and is destroyed once the event arrives.
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, PropertyChangeMask);
  const Atom atom = XInternAtom(display, "GLOWMARK_TIME", False);
  XChangeProperty(display, probe, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  // Blocks until the PropertyNotify for the probe comes; the zero-length append changes no data
  // but still produces the event with its timestamp.
  XWindowEvent(display, probe, PropertyChangeMask, &event);
  XDestroyWindow(display, probe);
  return event.xproperty.time;
}

}  // namespace

X11Windows::X11Windows(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
X11Windows::~X11Windows() = default;

std::unique_ptr<X11Windows> X11Windows::connect() {
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(nullptr);
  if (connection->display == nullptr) return nullptr;
  XSetErrorHandler(&ignoreErrors);
  return std::unique_ptr<X11Windows>(new X11Windows(std::move(connection)));
}

std::optional<X11Windows::WindowId> X11Windows::windowOf(std::span<const pid_t> pids) const {
  Display* display = connection_->display;
  const std::vector<unsigned long> clients =
      cardinals(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<std::pair<unsigned long, Window>> owners;
  for (const unsigned long client : clients) {
    const std::vector<unsigned long> pid = cardinals(display, client, "_NET_WM_PID", XA_CARDINAL);
    // Windows without _NET_WM_PID are left out; only the first item is taken as the pid.
    if (!pid.empty()) owners.emplace_back(pid.front(), client);
  }
  // Looping over pids outermost lets their order decide, not the client list's: for pids {42, 7},
  // 42's window wins even when 7's is listed first.
  for (const pid_t wanted : pids) {
    for (const auto& [pid, window] : owners) {
      if (pid == static_cast<unsigned long>(wanted)) return window;
    }
  }
  return std::nullopt;
}

bool X11Windows::activate(WindowId window) const {
  Display* display = connection_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  // Source 2: a pager or taskbar, which acts for the user and which window managers do not refuse.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = static_cast<long>(serverTime(display));
  // The window active now, or None when none is reported, as the requester's current active
  // window.
  event.xclient.data.l[2] = static_cast<long>(activeWindow().value_or(None));
  const Status sent = XSendEvent(display, DefaultRootWindow(display), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // XSync sends the request and waits for the server before returning; sent is nonzero unless Xlib
  // could not convert the event, so true does not mean the manager complied.
  XSync(display, False);
  return sent != 0;
}

std::optional<pid_t> X11Windows::processOf(WindowId window) const {
  const std::vector<unsigned long> pid = cardinals(connection_->display, window, "_NET_WM_PID", XA_CARDINAL);
  if (pid.empty()) return std::nullopt;
  return static_cast<pid_t>(pid.front());
}

std::optional<X11Windows::WindowId> X11Windows::activeWindow() const {
  Display* display = connection_->display;
  const std::vector<unsigned long> active =
      cardinals(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active.front() == None) return std::nullopt;
  return active.front();
}

}  // namespace glowmark
