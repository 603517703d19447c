/*
 * Turns one menu row, or the menu's invisible root, into the a{sv} dictionary that dbusmenu
 * replies carry, keeping only the properties the caller names. Each value is made as a floating
 * GVariant and is either taken into the builder or dropped at once, so nothing outlives the call
 * except the returned dictionary.
 */
#include "platform/linux/tray/DbusMenuLayout.h"

#include <algorithm>

namespace glowmark {

namespace {

// An empty list asks for every property.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

void add(GVariantBuilder* builder, const std::vector<std::string>& names, const char* name, GVariant* value) {
  if (wanted(names, name)) {
    g_variant_builder_add(builder, "{sv}", name, value);
  } else {
    // An unwanted value is still floating; sinking and then dropping it frees it, where leaving it
    // would leak.
    g_variant_unref(g_variant_ref_sink(value));
  }
}

}  // namespace

// Example: "log_file" becomes "log__file". Every other byte passes through unchanged, so the
// result is valid UTF-8 exactly when the input is.
std::string escapeMnemonics(std::string_view label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped.push_back(c);
    if (c == '_') escaped.push_back('_');
  }
  return escaped;
}

GVariant* menuEntryProperties(const StatusMenuEntry& entry, const std::vector<std::string>& names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // A separator carries only its type and visibility; its label, enabled state and checkmark are
  // not sent.
  if (entry.kind == StatusMenuEntryKind::separator) {
    add(&builder, names, "type", g_variant_new_string("separator"));
    add(&builder, names, "visible", g_variant_new_boolean(entry.visible));
    return g_variant_builder_end(&builder);
  }
  // Invalid UTF-8 would make GVariant reject the whole message; such a label shows as an empty row instead.
  std::string label = escapeMnemonics(entry.label);
  if (!g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr)) label.clear();
  add(&builder, names, "label", g_variant_new_string(label.c_str()));
  add(&builder, names, "enabled", g_variant_new_boolean(entry.enabled));
  add(&builder, names, "visible", g_variant_new_boolean(entry.visible));
  // A row with no checkmark value gets no toggle properties at all; a set one reports 1 for
  // checked and 0 for unchecked.
  if (entry.checkmark) {
    add(&builder, names, "toggle-type", g_variant_new_string("checkmark"));
    add(&builder, names, "toggle-state", g_variant_new_int32(*entry.checkmark ? 1 : 0));
  }
  return g_variant_builder_end(&builder);
}

GVariant* menuRootProperties(const std::vector<std::string>& names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  add(&builder, names, "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&builder);
}

}  // namespace glowmark
