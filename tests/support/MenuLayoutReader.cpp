/*
 * Turns a dbusmenu GetLayout reply into a flat list of the root's direct children, reading each
 * child's standard properties and leaving deeper levels unread. Lookups by label then search that
 * list in order.
 */
#include "tests/support/MenuLayoutReader.h"

namespace glowmark::testing {

namespace {

LayoutRow readRow(GVariant* node) {
  LayoutRow row;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand back new references released at the end; the &s strings borrow from
  // properties, so each is copied into the row before that unref.
  g_variant_get(node, "(i@a{sv}@av)", &row.id, &properties, &children);
  const gchar* text = nullptr;
  row.type = g_variant_lookup(properties, "type", "&s", &text) ? text : "standard";
  if (g_variant_lookup(properties, "label", "&s", &text)) row.label = text;
  gboolean flag = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &flag)) row.enabled = flag;
  if (g_variant_lookup(properties, "visible", "b", &flag)) row.visible = flag;
  if (g_variant_lookup(properties, "toggle-type", "&s", &text)) row.toggleType = text;
  gint32 state = 0;
  if (g_variant_lookup(properties, "toggle-state", "i", &state)) row.toggleState = state;
  g_variant_unref(properties);
  g_variant_unref(children);
  return row;
}

}  // namespace

MenuLayout readMenuLayout(GVariant* reply) {
  MenuLayout layout;
  // A null reply gives an empty layout with revision 0.
  if (reply == nullptr) return layout;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &layout.revision, &root);
  // Child 2 of the root tuple is its av of children, each a variant boxing one (ia{sv}av) row.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    layout.rows.push_back(readRow(node));
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return layout;
}

// The pointer points into layout.rows and stays valid only while that vector is unchanged.
const LayoutRow* findRow(const MenuLayout& layout, const std::string& label) {
  for (const LayoutRow& row : layout.rows) {
    if (row.label == label) return &row;
  }
  return nullptr;
}

std::int32_t rowId(const MenuLayout& layout, const std::string& label) {
  const LayoutRow* row = findRow(layout, label);
  return row != nullptr ? row->id : -1;
}

}  // namespace glowmark::testing
