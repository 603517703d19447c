#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "platform/StatusItem.h"

namespace glowmark {

// dbusmenu labels treat "_" as the mnemonic marker; a literal underscore is written twice.
std::string escapeMnemonics(std::string_view label);

// The dbusmenu properties (a{sv}) of one row, only those named in `names`, or all when it is empty.
// Returns a floating reference.
GVariant* menuEntryProperties(const StatusMenuEntry& entry, const std::vector<std::string>& names);

// The properties of the invisible root that holds the rows. Returns a floating reference.
GVariant* menuRootProperties(const std::vector<std::string>& names);

}  // namespace glowmark
