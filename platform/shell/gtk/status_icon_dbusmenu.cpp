// The status item's menu as a com.canonical.dbusmenu object, for panels that
// draw an item's menu themselves and never ask the item to pop one up. Built
// from the same description as the GTK context menu, with the same actions.
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <functional>
#include <string>

#include "dbusmenu_export.h"
#include "shell/menu.h"

namespace shell {

// Must stay member for member the same as the definitions in menu_gtk.cpp and status_icon_gtk.cpp:
// it is one type to the whole program.
struct GtkMenuActions {
  std::function<void(const std::string& id)> on_custom;
  std::function<void(Predefined which)> on_predefined;
  std::string product_name;
};

namespace {

// The data behind one activatable item, with its own copy of the callbacks, since the panel may
// activate the item long after set_menu has returned.
struct Activation {
  GtkMenuActions actions;
  bool predefined = false;
  Predefined which = Predefined::About;
  std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->predefined) {
    // An unset callback is skipped, as calling an empty std::function would throw.
    if (a->actions.on_predefined) a->actions.on_predefined(a->which);
  } else if (a->actions.on_custom) {
    a->actions.on_custom(a->id);
  }
}

// Declared ahead because item_of calls it for submenus and it calls item_of for each entry.
void append_entries(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries, const GtkMenuActions& actions);

DbusmenuMenuitem* item_of(const MenuEntry& e, const GtkMenuActions& actions) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  switch (e.kind) {
    case MenuEntry::Kind::Separator:
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      // Leaves early, so a separator carries neither a label nor an enabled state.
      return item;
    case MenuEntry::Kind::Submenu:
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, gtk_mnemonic_label(e.label).c_str());
      // Tells the panel to draw the children as a submenu.
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      append_entries(item, e.items, actions);
      break;
    case MenuEntry::Kind::Predefined:
    case MenuEntry::Kind::Custom: {
      const bool predefined = e.kind == MenuEntry::Kind::Predefined;
      const std::string label =
          predefined && e.label.empty() ? default_label(e.predefined, actions.product_name) : e.label;
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, gtk_mnemonic_label(label).c_str());
      auto* activation = new Activation{actions, predefined, e.predefined, e.id};
      // The connection owns the Activation and deletes it when the handler goes away with the
      // item.
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), activation,
                            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                            static_cast<GConnectFlags>(0));
      break;
    }
  }
  // Items are enabled unless the property says otherwise, so only the disabled state is written;
  // this covers submenus as well.
  if (!e.enabled) dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
  return item;
}

void append_entries(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries, const GtkMenuActions& actions) {
  for (const MenuEntry& e : linux_entries(entries)) {
    DbusmenuMenuitem* child = item_of(e, actions);
    dbusmenu_menuitem_child_append(parent, child);
    // The parent holds its own reference after the append, so the one from creation is dropped
    // here.
    g_object_unref(child);
  }
}

}  // namespace

// The server exists at its path from construction on, but this gives it no root; items come with
// the first set_menu.
DbusMenuExport::DbusMenuExport() : server_(dbusmenu_server_new(kPath)) {}

DbusMenuExport::~DbusMenuExport() { g_object_unref(server_); }

void DbusMenuExport::set_menu(const std::optional<Menu>& menu, const GtkMenuActions& actions) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  // Without a menu the root stays empty and still replaces the previous one, so the old entries
  // disappear from the panel.
  if (menu) append_entries(root, menu->items, actions);
  dbusmenu_server_set_root(server_, root);
  // The server keeps its own reference to the root. Replacing it later lets go of the old tree,
  // and its Activations are deleted with its items.
  g_object_unref(root);
}

}  // namespace shell
