#pragma once

// What the program uses of the AT-SPI 2 protocol, as data: the well-known names and paths, the role and
// state numbers, where each attribute the callers read comes from, and which signals and registry events
// stand for each notification. Changes when the protocol or the attribute vocabulary does.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Accessibility.h"

namespace glowmark::atspi {

constexpr const char* launcherName = "org.a11y.Bus";
constexpr const char* launcherPath = "/org/a11y/bus";
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* registryPath = "/org/a11y/atspi/registry";
constexpr const char* registryInterface = "org.a11y.atspi.Registry";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// Role and state numbers of the protocol (AtspiRole, AtspiStateType).
constexpr std::uint32_t roleAlert = 2;
constexpr std::uint32_t roleDialog = 16;
constexpr std::uint32_t roleFrame = 23;
constexpr std::uint32_t rolePushButton = 43;
constexpr std::uint32_t roleWindow = 69;
constexpr std::uint32_t roleApplication = 75;
constexpr unsigned stateEnabled = 8;
constexpr unsigned stateSensitive = 24;

// Where each attribute the callers read comes from on AT-SPI. Anything not listed reads as absent.
enum class Source { windows, children, none, role, name, description, help, enabled };

struct AttributeMapping {
  std::string_view attribute;
  Source source;
};

constexpr AttributeMapping attributeTable[] = {
    // An application's children on AT-SPI are its top-level windows; only the application has them.
    {ax::windows, Source::windows},
    {ax::children, Source::children},
    // Dialogs are windows of their own on AT-SPI and come through "AXWindows"; nothing is a sheet.
    {ax::sheets, Source::none},
    {ax::role, Source::role},
    // The accessible name is what a button shows or what its label says for it.
    {ax::title, Source::name},
    {ax::description, Source::description},
    // The HelpText property exists only on newer toolkits; where the app has none it reads as absent.
    {ax::help, Source::help},
    // A greyed-out control keeps "enabled" on some toolkits and drops only "sensitive": both must be set.
    {ax::enabled, Source::enabled},
};

inline std::optional<Source> sourceOf(std::string_view attribute) {
  for (const AttributeMapping& mapping : attributeTable) {
    if (mapping.attribute == attribute) return mapping.source;
  }
  return std::nullopt;
}

struct RoleMapping {
  std::uint32_t role;
  std::string_view text;
};

// Only the push-button role is a button. Toggle buttons are left out: Chromium gives the toggle-button
// role only to buttons with a pressed state, which are check boxes rather than buttons where the
// sampler's rule comes from, and the apps' Stop and Approve buttons are plain push buttons.
constexpr RoleMapping roleTable[] = {
    {rolePushButton, ax::buttonRole}, {roleApplication, "AXApplication"}, {roleFrame, "AXWindow"},
    {roleWindow, "AXWindow"},         {roleDialog, "AXWindow"},           {roleAlert, "AXWindow"},
};

inline std::string roleText(std::uint32_t role) {
  for (const RoleMapping& mapping : roleTable) {
    if (mapping.role == role) return std::string(mapping.text);
  }
  return "AXUnknown";
}

inline bool hasState(std::uint64_t states, unsigned state) {
  return ((states >> state) & 1U) != 0;
}

// One notification as AT-SPI signals: the signal, an optional first argument (the event's detail), and
// the registry event that makes the app send it.
struct SignalRoute {
  std::string_view notification;
  const char* interface;
  const char* member;
  const char* detail;  // null: any
  bool setOnly;        // state changes: only when the state is switched on
  std::string_view event;
};

constexpr SignalRoute signalRoutes[] = {
    {ax::focusedWindowChanged, "org.a11y.atspi.Event.Window", "Activate", nullptr, false, "window:activate"},
    {ax::windowCreated, "org.a11y.atspi.Event.Window", "Create", nullptr, false, "window:create"},
    {ax::layoutChanged, "org.a11y.atspi.Event.Object", "ChildrenChanged", "add", false,
     "object:children-changed"},
    {ax::valueChanged, "org.a11y.atspi.Event.Object", "PropertyChange", "accessible-name", false,
     "object:property-change:accessible-name"},
    {ax::valueChanged, "org.a11y.atspi.Event.Object", "TextChanged", nullptr, false, "object:text-changed"},
    {ax::elementDestroyed, "org.a11y.atspi.Event.Object", "ChildrenChanged", "remove", false,
     "object:children-changed"},
    {ax::elementDestroyed, "org.a11y.atspi.Event.Object", "StateChanged", "defunct", true,
     "object:state-changed:defunct"},
    {ax::elementDestroyed, "org.a11y.atspi.Event.Window", "Destroy", nullptr, false, "window:destroy"},
};

// The registry events that make an app send what a notification stands for.
inline std::vector<std::string_view> atspiEventsFor(std::string_view notification) {
  std::vector<std::string_view> events;
  for (const SignalRoute& route : signalRoutes) {
    if (route.notification == notification &&
        std::find(events.begin(), events.end(), route.event) == events.end()) {
      events.push_back(route.event);
    }
  }
  return events;
}

}  // namespace glowmark::atspi
