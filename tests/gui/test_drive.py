"""The drive manager in the real program, against the local service: how it
looks (grid and list), Select All from the keyboard through the window's own
key handling, and a rename reached by a right click on a file. One program
run serves every check."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import ELEMENT, click, find, sign_in_to_drive, type_into  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
import shell_helpers  # noqa: E402

def save(app, name):
    with open(os.path.join(shell_helpers.artefact_dir(), name), "wb") as f:
        f.write(app.screenshot())


def right_click(app, css):
    """A real secondary-button click on the element, through WebDriver's input actions."""
    element = find(app, css)
    app._session("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [
            {"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 2},
            {"type": "pointerUp", "button": 2},
        ]}]})
    app._session("DELETE", "/actions")


CONTROL, ESCAPE = "\ue009", "\ue00c"


def press(app, *keys):
    """Keys held down in order and let go in reverse, as WebDriver's input
    actions deliver them through the window (real X input does not reach a
    web view under automation)."""
    actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    app._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    app._session("DELETE", "/actions")


class DriveManagerInTheProgram(unittest.TestCase):
    def test_looks_select_all_and_rename_from_the_context_menu(self):
        keyring = UnlockedKeyring().start()
        self.addCleanup(keyring.stop)
        with LocalService() as service:
            demo = service.settings["demo"]
            token = service.demo_token()
            files = [e for e in service.root_entries(token) if e["type"] != "folder"]
            self.assertTrue(files, "the demo drive has files at its root")
            target = files[0]
            app = Korvantis(env=service.program_env())
            with app:
                sign_in_to_drive(app, demo["email"], demo["password"])
                app.wait_for("document.querySelectorAll('[data-drive-workspace] [data-drive-item]').length > 3", 30)
                app.wait_for("!!document.querySelector('[data-testid=storage-meter]')"
                             " && !!document.querySelector('[data-tree-node][data-section=drive]')", 15)
                save(app, "drive-manager-grid.png")

                # Ctrl+A from the keyboard, through the window's key handling
                # (where the menu's Select All also listens): every shown entry.
                press(app, CONTROL, "a")
                count = "document.querySelectorAll('[data-drive-workspace] [data-drive-item]').length"
                selected = "document.querySelectorAll('[data-drive-workspace] [data-drive-item][data-selected=true]').length"
                app.wait_for("%s > 0 && %s === %s" % (selected, selected, count), 10)
                self.assertTrue(app.execute("return !!document.querySelector('[data-testid=selection-bar]')"))
                save(app, "drive-manager-selected.png")
                press(app, ESCAPE)
                app.wait_for("%s === 0" % selected, 10)

                click(app, "[data-testid=view-list]")
                app.wait_for("!!document.querySelector('[data-testid=drive-list]')", 10)
                save(app, "drive-manager-list.png")
                click(app, "[data-testid=view-grid]")

                # A right click on a file opens its menu; Rename there renames it.
                card = "[data-drive-item=file][data-drive-file-id='%s']" % target["id"]
                right_click(app, card)
                app.wait_for("!!document.querySelector('[data-testid=context-menu]')", 10)
                items = app.execute("return [...document.querySelectorAll('[data-menu-item]')].map(e => e.dataset.menuItem)")
                self.assertIn("rename", items)
                self.assertIn("move", items)
                save(app, "drive-context-menu.png")
                click(app, "[data-menu-item=rename]")
                app.wait_for("!!document.querySelector('[data-testid=batch-rename]')", 10)
                click(app, "[data-mode=prefix_suffix]")
                type_into(app, "[data-field=prefix]", "gui-")
                save(app, "drive-rename-dialog.png")
                click(app, "[data-testid=batch-rename-apply]")
                app.wait_for("!document.querySelector('[data-testid=batch-rename]')", 15)
                renamed = shell_helpers.wait_until(
                    lambda: [e for e in service.root_entries(token) if e["id"] == target["id"] and e["name"] == "gui-" + target["name"]],
                    timeout=15)
                self.assertTrue(renamed, "the service has the new name")
                app.wait_for("[...document.querySelectorAll('[data-drive-name]')].some(e => e.textContent === %s)"
                             % json.dumps("gui-" + target["name"]), 15)

                # The move dialog, and the sections with their titles.
                right_click(app, card)
                app.wait_for("!!document.querySelector('[data-menu-item=move]')", 10)
                click(app, "[data-menu-item=move]")
                app.wait_for("!!document.querySelector('[data-testid=move-tree] [data-move-row]')", 10)
                save(app, "drive-move-dialog.png")
                press(app, ESCAPE)
                app.wait_for("!document.querySelector('[data-testid=move-modal]')", 10)
                for section, title in (("favorites", "[data-testid=section-title]"), ("trash", "[data-testid=section-heading]")):
                    click(app, "[data-section=%s]" % section)
                    app.wait_for("!!document.querySelector(%s)" % json.dumps(title), 10)
                    save(app, "drive-section-%s.png" % section)
                click(app, "[data-testid=toggle-sidebar]")
                app.wait_for("document.querySelector('[data-testid=drive-sidebar]').getBoundingClientRect().width < 100", 10)
                save(app, "drive-sidebar-collapsed.png")
                click(app, "[data-testid=toggle-sidebar]")

                # A folder with a code file: its picture is an editor window, not its text.
                click(app, "[data-tree-node][data-section=drive]")
                app.wait_for("[...document.querySelectorAll('[data-drive-item=folder] [data-drive-name]')].some(e => e.textContent === 'Documents')", 15)
                app.execute("[...document.querySelectorAll('[data-drive-item=folder]')].find(e => e.querySelector('[data-drive-name]')?.textContent === 'Documents')"
                            ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
                app.wait_for("!!document.querySelector('[data-kind-picture=code]')", 15)
                save(app, "drive-folder-documents.png")


if __name__ == "__main__":
    unittest.main()
