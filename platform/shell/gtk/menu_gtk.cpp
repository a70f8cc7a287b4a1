// GTK menus built from the toolkit-neutral description: the menu bar of the
// main window with its shortcuts, and the context menu of the status item.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/menu.h"

namespace shell {

// Defined again with the same members in status_icon_gtk.cpp and status_icon_dbusmenu.cpp. The
// status item code passes its values to gtk_build_popup_menu here, so the definitions must stay
// identical; change them together.
struct GtkMenuActions {
  std::function<void(const std::string& id)> on_custom;
  std::function<void(Predefined which)> on_predefined;
  std::string product_name;
};

// Declared ahead because build_item and this function call each other for submenus.
GtkWidget* gtk_build_menu_shell(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                                const GtkMenuActions& actions);

namespace {

// Linux shortcuts of the standard items (the platform's conventions).
std::optional<std::string> default_accelerator(Predefined which) {
  switch (which) {
    case Predefined::Quit: return "<Primary>q";
    case Predefined::CloseWindow: return "<Primary>w";
    case Predefined::Undo: return "<Primary>z";
    case Predefined::Redo: return "<Primary><Shift>z";
    case Predefined::Cut: return "<Primary>x";
    case Predefined::Copy: return "<Primary>c";
    case Predefined::Paste: return "<Primary>v";
    case Predefined::SelectAll: return "<Primary>a";
    case Predefined::Fullscreen: return "F11";
    case Predefined::Minimize: return "<Primary>m";
    // Any other item gets no shortcut; add_accelerator takes nullopt as nothing to bind.
    default: return std::nullopt;
  }
}

// What one menu item needs when it is chosen. It holds its own copy of the callbacks, so the item
// does not depend on the caller's GtkMenuActions staying alive.
struct Activation {
  GtkMenuActions actions;
  bool predefined = false;
  Predefined which = Predefined::About;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->predefined) {
    // Calling an empty std::function throws, and an exception must not pass through GTK's C
    // frames, so an unset callback makes the item do nothing.
    if (a->actions.on_predefined) a->actions.on_predefined(a->which);
  } else if (a->actions.on_custom) {
    a->actions.on_custom(a->id);
  }
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::optional<std::string>& text) {
  // A null group is how the popup menu asks for no shortcuts.
  if (accel == nullptr || !text) return;
  guint key = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  gtk_accelerator_parse(text->c_str(), &key, &mods);
  if (key == 0) return;  // unparsable: the item goes without a shortcut
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* build_item(const MenuEntry& e, GtkAccelGroup* accel, const GtkMenuActions& actions) {
  switch (e.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_label(e.label).c_str());
      GtkWidget* menu = gtk_menu_new();
      if (accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
      // Fills the submenu through the same path as the top level, passing on the accelerator
      // group, so nested items get their shortcuts too.
      gtk_build_menu_shell(menu, e.items, accel, actions);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
      gtk_widget_set_sensitive(item, e.enabled);
      return item;
    }
    case MenuEntry::Kind::Predefined:
    case MenuEntry::Kind::Custom: {
      const bool predefined = e.kind == MenuEntry::Kind::Predefined;
      // Only a predefined item without a label gets the default text; a custom item keeps an empty
      // label as it is.
      const std::string label =
          predefined && e.label.empty() ? default_label(e.predefined, actions.product_name) : e.label;
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_label(label).c_str());
      auto* activation = new Activation{actions, predefined, e.predefined, e.id};
      // The signal connection owns the Activation: the notify function deletes it when the handler
      // is disconnected, which happens at the latest when the item is finalized.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), activation,
                            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                            static_cast<GConnectFlags>(0));
      add_accelerator(item, accel,
                      predefined ? default_accelerator(e.predefined)
                                 : (e.accelerator ? gtk_accelerator(*e.accelerator) : std::nullopt));
      gtk_widget_set_sensitive(item, e.enabled);
      if (!e.id.empty()) gtk_widget_set_name(item, e.id.c_str());
      return item;
    }
  }
  // Reached only by a kind value outside those handled above; the caller skips a null item.
  return nullptr;
}

}  // namespace

GtkWidget* gtk_build_menu_shell(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                                const GtkMenuActions& actions) {
  // Each level is filtered by linux_entries, submenus included, because they are filled by this
  // function as well.
  for (const MenuEntry& e : linux_entries(entries)) {
    // New items carry a floating reference, which the menu shell takes over on append.
    if (GtkWidget* item = build_item(e, accel, actions)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  return shell;
}

// The bar comes back without having been shown, unlike the popup menu, and with a floating
// reference for the container that takes it.
GtkWidget* gtk_build_menu_bar(const Menu& menu, GtkAccelGroup* accel, const GtkMenuActions& actions) {
  return gtk_build_menu_shell(gtk_menu_bar_new(), menu.items, accel, actions);
}

// A context menu; its shortcuts are not bound (a popup has no window of its own).
GtkWidget* gtk_build_popup_menu(const Menu& menu, const GtkMenuActions& actions) {
  // The null group is passed down through the submenus, so no item at any depth binds a shortcut.
  GtkWidget* popup = gtk_build_menu_shell(gtk_menu_new(), menu.items, nullptr, actions);
  // Menu items start hidden; without this the popup would have nothing to show.
  gtk_widget_show_all(popup);
  return popup;
}

}  // namespace shell
