// The status item's menu exported over com.canonical.dbusmenu.
#pragma once

#include <optional>

#include "shell/menu.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace shell {

struct GtkMenuActions;

// The menu object at one path of the session bus; replaced whole when the
// menu changes, and hosts then read the new layout.
class DbusMenuExport {
 public:
  static constexpr const char* kPath = "/MenuBar";

  DbusMenuExport();
  ~DbusMenuExport();
  DbusMenuExport(const DbusMenuExport&) = delete;
  DbusMenuExport& operator=(const DbusMenuExport&) = delete;

  // Items run the same actions as the GTK context menu's.
  void set_menu(const std::optional<Menu>& menu, const GtkMenuActions& actions);

 private:
  DbusmenuServer* server_;
};

}  // namespace shell
