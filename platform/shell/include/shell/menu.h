// Toolkit-neutral description of a menu: what the application hands to the
// shell, which builds the native menu bar or context menu from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The platform's standard items: the toolkit performs their action and
// supplies their label unless one is given.
enum class Predefined {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Zoom,
  BringAllToFront,
};

struct MenuEntry {
  enum class Kind { Custom, Predefined, Separator, Submenu };
  Kind kind = Kind::Custom;
  std::string id;                          // custom items only
  std::string label;                       // "&" marks a mnemonic, "&&" shows one "&"
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+N"
  bool enabled = true;
  Predefined predefined = Predefined::About;
  std::vector<MenuEntry> items;  // submenus only

  static MenuEntry custom(std::string id, std::string label, std::optional<std::string> accelerator = {}) {
    MenuEntry e;
    e.kind = Kind::Custom;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    return e;
  }
  static MenuEntry standard(Predefined which, std::string label = {}) {
    MenuEntry e;
    e.kind = Kind::Predefined;
    e.predefined = which;
    e.label = std::move(label);
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> items) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.label = std::move(label);
    e.items = std::move(items);
    return e;
  }
};

struct Menu {
  std::vector<MenuEntry> items;
};

// Standard items that only make sense on macOS (the system's Services menu,
// hiding the application, ...). Linux menus leave them out.
bool is_macos_only(Predefined which);

// The toolkit's default label of a standard item, in the "&" convention.
std::string default_label(Predefined which, std::string_view product_name);

// The label as displayed: mnemonic marks removed, "&&" shown as "&".
std::string displayed_label(std::string_view label);

// The label in GTK's mnemonic convention ("_" marks, "__" shows "_").
std::string gtk_mnemonic_label(std::string_view label);

// "CmdOrCtrl+Shift+N" in GTK's accelerator syntax ("<Primary><Shift>n");
// nothing when the text cannot be parsed, so the item goes without a shortcut.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

// The entries a Linux menu shows: macOS-only items dropped, and separators
// that would then lead, trail or double collapsed. Submenus are filtered too.
std::vector<MenuEntry> linux_entries(const std::vector<MenuEntry>& entries);

}  // namespace shell
