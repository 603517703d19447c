/*
 * Linear lookups over the fixed identity table in both directions. An id or identifier missing
 * from the table maps to itself, so callers always get a usable name.
 */
#include "platform/linux/desktop/XdgDesktopIdentities.h"

namespace glowmark {

std::string identifierOfDesktopId(std::string_view desktopId) {
  for (const DesktopIdentity& identity : desktopIdentities) {
    if (identity.desktopId == desktopId) return std::string(identity.identifier);
  }
  return std::string(desktopId);
}

bool isKnownDesktopId(std::string_view desktopId) {
  for (const DesktopIdentity& identity : desktopIdentities) {
    if (identity.desktopId == desktopId) return true;
  }
  return false;
}

std::vector<std::string_view> desktopIdsOf(std::string_view identifier) {
  std::vector<std::string_view> ids;
  for (const DesktopIdentity& identity : desktopIdentities) {
    if (identity.identifier == identifier) ids.push_back(identity.desktopId);
  }
  // For example, "com.openai.codex" yields three ids in table order, while an unknown "foo" yields
  // just "foo".
  if (ids.empty()) ids.push_back(identifier);
  return ids;
}

}  // namespace glowmark
