"""The drive manager in the real program, against the local service: how it
looks (grid and list), Select All from the keyboard through the window's own
key handling, and a rename reached by a right click on a file; a folder of
10,000 files listed to its end. One program run per class."""

import json
import os
import statistics
import sys
import time
import unittest
import urllib.parse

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
                time.sleep(1.0)  # thumbnails fade in
                save(app, "drive-manager-grid.png")

                # Ctrl+A from the keyboard, through the window's key handling
                # (where the menu's Select All also listens): every shown entry.
                press(app, CONTROL, "a")
                count = "document.querySelectorAll('[data-drive-workspace] [data-drive-item]').length"
                selected = "document.querySelectorAll('[data-drive-workspace] [data-drive-item][data-selected=true]').length"
                app.wait_for("%s > 0 && %s === %s" % (selected, selected, count), 10)
                self.assertTrue(app.execute("return !!document.querySelector('[data-testid=selection-bar]')"))
                time.sleep(0.4)  # the cards' colours change with a transition
                save(app, "drive-manager-selected.png")
                press(app, ESCAPE)
                app.wait_for("%s === 0" % selected, 10)

                click(app, "[data-testid=view-list]")
                app.wait_for("!!document.querySelector('[data-testid=drive-list]')", 10)
                time.sleep(0.5)
                save(app, "drive-manager-list.png")
                click(app, "[data-testid=view-grid]")

                # A right click on a file opens its menu; Rename there renames it.
                card = "[data-drive-item=file][data-drive-file-id='%s']" % target["id"]
                right_click(app, card)
                app.wait_for("!!document.querySelector('[data-testid=context-menu]')", 10)
                items = app.execute("return [...document.querySelectorAll('[data-menu-item]')].map(e => e.dataset.menuItem)")
                self.assertIn("rename", items)
                self.assertIn("move", items)
                time.sleep(0.4)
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
                time.sleep(0.3)
                save(app, "drive-move-dialog.png")
                press(app, ESCAPE)
                app.wait_for("!document.querySelector('[data-testid=move-modal]')", 10)
                for section, title in (("favorites", "[data-testid=section-title]"), ("trash", "[data-testid=section-heading]")):
                    click(app, "[data-section=%s]" % section)
                    app.wait_for("!!document.querySelector(%s)" % json.dumps(title), 10)
                    time.sleep(0.5)
                    save(app, "drive-section-%s.png" % section)
                click(app, "[data-testid=toggle-sidebar]")
                app.wait_for("document.querySelector('[data-testid=drive-sidebar]').getBoundingClientRect().width < 100", 10)
                time.sleep(0.3)
                save(app, "drive-sidebar-collapsed.png")
                click(app, "[data-testid=toggle-sidebar]")

                # A folder with a code file: its picture is an editor window, not its text.
                click(app, "[data-tree-node][data-section=drive]")
                app.wait_for("[...document.querySelectorAll('[data-drive-item=folder] [data-drive-name]')].some(e => e.textContent === 'Documents')", 15)
                app.execute("[...document.querySelectorAll('[data-drive-item=folder]')].find(e => e.querySelector('[data-drive-name]')?.textContent === 'Documents')"
                            ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
                app.wait_for("!!document.querySelector('[data-kind-picture=code]')", 15)
                time.sleep(0.8)
                save(app, "drive-folder-documents.png")


class LargeFolder(unittest.TestCase):
    """A folder of 10,000 files in pages of 50: one scroll to its end lists
    every file, each page asked for once, in at most three times what reading
    every page over HTTP takes in the same run."""

    COUNT, EMAIL, PASSWORD = 10000, "large-folder@korvantis.test", "large-folder-pw"

    def read_every_page(self, service, token, folder_id):
        started, page = time.monotonic(), 1
        while True:
            answer = service.api("GET", "drive/entries", token=token, query={"page": page, "parent_id": folder_id}).json()
            if not answer.get("has_more"):
                return time.monotonic() - started, page, answer["entries"]["data"][-1]["name"]
            page += 1

    def test_scrolling_to_the_end_lists_every_file(self):
        keyring = UnlockedKeyring().start()
        self.addCleanup(keyring.stop)
        with LocalService(seed=None) as service:
            seeded = service.harness("POST", "seed", {
                "user": {"email": self.EMAIL, "password": self.PASSWORD},
                "entries": [{"name": "Large", "generate": {"count": self.COUNT, "prefix": "entry-", "ext": "txt"}}]})
            folder_id = seeded["ids"]["Large"]
            token = seeded["token"]
            with Korvantis(env=service.program_env()) as app:
                sign_in_to_drive(app, self.EMAIL, self.PASSWORD)
                app.wait_for("!!document.querySelector('[data-drive-item=folder] [data-drive-name]')", 30)
                # The reference, while the program sits idle: every page read over HTTP, one after the other.
                reads = [self.read_every_page(service, token, folder_id) for _ in range(3)]
                http_s, last_page, last_name = statistics.median(r[0] for r in reads), reads[0][1], reads[0][2]
                self.assertEqual(last_page, self.COUNT // 50)

                app.execute("[...document.querySelectorAll('[data-drive-item=folder]')].find(e => e.querySelector('[data-drive-name]')?.textContent === 'Large')"
                            ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
                listed = "Number(document.querySelector('[data-testid=files-grid]')?.dataset.total || 0)"
                app.wait_for("%s > 0" % listed, 30)
                time.sleep(0.5)
                service.harness("DELETE", "requests")
                # One scroll to the end, as a user dragging the scroll bar down.
                started = time.monotonic()
                app.execute("const w = document.querySelector('[data-drive-workspace]'); w.scrollTop = w.scrollHeight")
                while app.execute("return %s" % listed) < self.COUNT:
                    self.assertLess(time.monotonic() - started, 60, "the listing stopped at %d files" % app.execute("return %s" % listed))
                    time.sleep(0.02)
                ui_s = time.monotonic() - started
                # The view at the end shows the last file.
                app.wait_for("[...document.querySelectorAll('[data-drive-workspace] [data-drive-name]')].some(e => e.textContent === %s)"
                             % json.dumps(last_name), 10)
                save(app, "drive-large-folder-end.png")

                asked = [r for r in service.harness("GET", "requests")["requests"]
                         if r["method"] == "GET" and r["path"] == "/api/client/v1/drive/entries"]
                pages = sorted(int(urllib.parse.parse_qs(r["query"].lstrip("?")).get("page", ["1"])[0]) for r in asked)
                self.assertEqual(pages, list(range(2, last_page + 1)), "every later page asked for once")
                print("10,000 files listed in %.2f s; every page over HTTP %.2f s; ratio %.2f" % (ui_s, http_s, ui_s / http_s))
                self.assertLessEqual(ui_s, 3 * http_s)


if __name__ == "__main__":
    unittest.main()
