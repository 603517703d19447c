#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

namespace glowmark::testing {

// One row of a dbusmenu layout as a host sees it.
struct LayoutRow {
  std::int32_t id = 0;
  std::string type;  // "standard" unless the row says otherwise
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggleType;
  std::optional<std::int32_t> toggleState;
};

struct MenuLayout {
  std::uint32_t revision = 0;
  std::vector<LayoutRow> rows;
};

// Reads the reply of GetLayout, "(u(ia{sv}av))", down to the root's children.
MenuLayout readMenuLayout(GVariant* reply);

// The first row with this label; null when there is none.
const LayoutRow* findRow(const MenuLayout& layout, const std::string& label);

// The id of the first row with this label; -1 when there is none.
std::int32_t rowId(const MenuLayout& layout, const std::string& label);

}  // namespace glowmark::testing
