"""The program at home on a Linux desktop, and controls that must not fail
quietly, in the real program against the local service.

The suite runs on a session bus of its own whose only notification server is
dunst, started by the bus when the first notification is sent (as on a desktop
where the server is installed but not yet running); dbus-monitor records what
reaches it. The program, the bus and dunst share one HOME, so dunst finds the
icon the program installs into the user's icon theme.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, find, leave_first_run_tour, sign_in_with_password, type_into  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows  # noqa: E402
from shell_helpers import (Program, Trayer, click as xclick, key, mapped_windows, on_a_private_bus, page_shot, run_on_a_private_bus,  # noqa: E402
                           wait_until, window_info, window_painted)
from test_sni import gi_python  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
MAIN_TITLE = "Korvantis"
TRAY_TITLE = "Korvantis Sync"

# The clipboard held by a helper process, as a browser or terminal holds it.
CLIPBOARD_OWNER = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
clipboard = Gtk.Clipboard.get_default(__import__("gi.repository.Gdk", fromlist=["Gdk"]).Display.get_default())
clipboard.set_text(sys.argv[1], -1)
print("held", flush=True)
Gtk.main()
"""


# A file offered for dragging, as a file manager offers it.
DRAG_SOURCE = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
window = Gtk.Window(title="korvantis-drag-source")
window.set_decorated(False)
button = Gtk.Button(label="file")
window.add(button)
window.move(100, 800)
window.set_default_size(120, 60)
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris([sys.argv[1]]))
window.connect("map-event", lambda *a: print("ready", flush=True))
window.show_all()
Gtk.main()
"""


def name_has_owner(name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", "string:" + name], capture_output=True, text=True, timeout=10)
    return "boolean true" in out.stdout


class NotifyMonitor:
    """dbus-monitor on the suite's bus, keeping every Notify call and its answer."""

    def __init__(self):
        self.log = tempfile.NamedTemporaryFile(prefix="korvantis-notify-", suffix=".txt", delete=False)
        self.proc = subprocess.Popen(["dbus-monitor", "--session", "interface='%s'" % NOTIFICATIONS],
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def calls(self):
        """Each Notify call as (app_name, app_icon, summary, desktop-entry hint)."""
        with open(self.log.name) as f:
            text = f.read()
        found = []
        for block in re.split(r"\n(?=method call|method return|signal|error)", text):
            if not block.startswith("method call") or "member=Notify" not in block:
                continue
            strings = re.findall(r'^\s*string "(.*)"$', block, re.M)
            entry = re.search(r'string "desktop-entry"\s*\n\s*variant\s+string "(.*)"', block)
            if len(strings) >= 3:
                found.append((strings[0], strings[1], strings[2], entry.group(1) if entry else None))
        return found

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        os.unlink(self.log.name)


class Desktop(unittest.TestCase):
    EMAIL = "desk@example.com"
    PASSWORD = "desk-password-1"
    FILE = b"a file that came down\n" * 64

    @classmethod
    def setUpClass(cls):
        cls.keyring = UnlockedKeyring().start()
        cls.addClassCleanup(cls.keyring.stop)
        cls.service = LocalService(seed=None).start()
        cls.addClassCleanup(cls.service.stop)
        import base64
        seeded = cls.service.harness("POST", "seed", {
            "user": {"email": cls.EMAIL, "password": cls.PASSWORD},
            "entries": [{"name": "Projects", "children": []},
                        {"name": "report.bin", "base64": base64.b64encode(cls.FILE).decode()}]})
        cls.ids, cls.token = seeded["ids"], seeded["token"]
        cls.monitor = NotifyMonitor()
        cls.addClassCleanup(cls.monitor.stop)
        cls.trayer = Trayer().__enter__()
        cls.addClassCleanup(cls.trayer.__exit__, None, None, None)
        cls.sync_root = os.path.join(os.environ["HOME"], "Korvantis Sync")
        cls.app = Korvantis(env=cls.service.program_env(), home=os.environ["HOME"]).start()
        cls.addClassCleanup(cls.app.quit)
        sign_in_with_password(cls.app, cls.EMAIL, cls.PASSWORD)

    def shot(self, name):
        return page_shot(self.app, name)

    def js(self, script, *args):
        return self.app.execute(script, *args)

    def open_settings(self, tab):
        self.js("window.__KORVANTIS_EVENTS__.emit('menu-open-settings', null)")
        click(self.app, "[data-testid=settings-modal] [role=tab][data-tab=%s]" % tab)

    def close_dialog(self, testid):
        """Escape, pressed in the page, closes the dialog on top."""
        self.app._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        try:
            self.app.wait_for("!document.querySelector('[data-testid=%s]')" % testid, 20)
        except Exception:
            self.shot("desktop-escape-%s.png" % testid)
            raise

    def main_window(self):
        windows = [w for w in find_windows(MAIN_TITLE, pid=self.app.program_pid()) if window_info(w).get("mapped")
                   and window_info(w).get("width", 0) >= 600]
        self.assertTrue(windows, "the main window is not shown")
        return windows[0]

    def downloads(self):
        return self.js("return JSON.parse(localStorage.getItem('korvantis_app_settings')).defaultDownloadPath;")

    def arrived(self, path):
        def intact():
            if not os.path.exists(path):
                return False
            with open(path, "rb") as f:
                return f.read() == self.FILE
        return wait_until(intact, timeout=60)

    # -- the cases -------------------------------------------------------------------
    def test_1_the_set_up_summary_names_the_sync_folder(self):
        app = self.app
        app.wait_for("!!document.querySelector('[data-testid=wizard-continue]')", 90)
        click(app, "[data-testid=wizard-continue]")
        click(app, "[data-decision=enable]")
        click(app, "[data-testid=wizard-continue]")
        type_into(app, "[data-testid=wizard-sync-root]", self.sync_root)
        click(app, "[data-testid=wizard-continue]")
        click(app, "[data-vault=skip]")
        click(app, "[data-testid=wizard-continue]")
        find(app, "[data-testid=wizard-summary] [data-row=folder]")
        self.assertEqual(self.js("return document.querySelector('[data-row=folder]').textContent.trim();"), self.sync_root)
        self.shot("desktop-wizard-summary.png")
        click(app, "[data-testid=complete-setup]")
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                     " && !!document.querySelector('[data-testid=drive-area]')", 60)
        leave_first_run_tour(app)
        self.assertTrue(wait_until(lambda: os.path.isdir(self.sync_root), timeout=30), "the sync folder was not made")

    def test_2_a_finished_download_is_announced_by_the_server_it_starts_with_the_programs_icon(self):
        # No server runs yet: the bus starts one for the first notification.
        self.assertFalse(name_has_owner(NOTIFICATIONS))
        entry = os.path.join(os.environ["HOME"], ".local", "share", "applications", "Korvantis.desktop")
        self.assertTrue(wait_until(lambda: os.path.exists(entry), timeout=30), "no desktop entry was installed")
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))

        click(self.app, "[data-section=drive]")
        click(self.app, "[data-testid=view-list]")
        row = "[data-testid=drive-list] [data-drive-item=file][data-drive-file-id='%s']" % self.ids["report.bin"]
        click(self.app, row + " [data-action=download]")
        self.assertTrue(self.arrived(os.path.join(self.downloads(), "report.bin")), "the download did not arrive")
        self.assertTrue(wait_until(lambda: self.monitor.calls(), timeout=60), "no notification was sent")
        self.assertEqual(self.monitor.calls()[0], ("Korvantis", "korvantis", "Download Completed", "Korvantis"))
        self.assertTrue(wait_until(lambda: name_has_owner(NOTIFICATIONS), timeout=30), "the server was not started")
        # The server found the program's icon in the user's icon theme.
        # (dunst lists a notification in its history once it is closed.)
        subprocess.run(["dunstctl", "close-all"], check=True, timeout=15)
        history = subprocess.run(["dunstctl", "history"], capture_output=True, text=True, timeout=15)
        self.assertEqual(history.returncode, 0, history.stderr)
        shown = json.loads(history.stdout)["data"][0]
        self.assertEqual([n["summary"]["data"] for n in shown], ["Download Completed"])
        self.assertRegex(shown[0]["icon_path"]["data"], r"/icons/hicolor/.*/korvantis\.png$")

    def test_3_asked_where_to_save_the_dialog_opens_in_the_download_folder(self):
        self.open_settings("downloads")
        click(self.app, "[data-testid=settings-ask-where]")
        self.app.wait_for("JSON.parse(localStorage.getItem('korvantis_app_settings')).askWhereToSave === true", 10)
        self.close_dialog("settings-modal")
        target = os.path.join(self.downloads(), "report.bin")
        os.unlink(target)
        row = "[data-testid=drive-list] [data-drive-item=file][data-drive-file-id='%s']" % self.ids["report.bin"]
        click(self.app, row + " [data-action=download]")
        title = "Save report.bin"
        chooser = wait_until(lambda: mapped_windows(title), timeout=60)
        self.assertTrue(chooser, "the save dialog did not open")
        wait_until(lambda: window_painted(chooser[0]), timeout=20)
        # Accepting what it proposes saves into the download folder.
        key("Return", window=chooser[0])
        self.assertTrue(self.arrived(target), "the file was not saved in the download folder")
        self.open_settings("downloads")
        click(self.app, "[data-testid=settings-ask-where]")
        self.close_dialog("settings-modal")

    def test_4_import_from_web_pastes_the_clipboard_and_holds_off_the_menu_shortcuts(self):
        link = "https://media.example.com/watch/clip-42"
        owner = subprocess.Popen([gi_python(), "-c", CLIPBOARD_OWNER, link], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(owner.stdout.readline().strip(), "held")
            click(self.app, "[data-testid=open-web-import]")
            click(self.app, "[data-testid=web-import-paste]")
            self.app.wait_for("[...document.querySelectorAll('[data-testid=link-chip]')].some(c => c.textContent.includes(%s))"
                              % json.dumps("clip-42"), 20)
            self.shot("desktop-web-import-pasted.png")
            # Ctrl+O, the menu's Upload Files, does nothing under the open dialog.
            key("ctrl+o", window=self.main_window())
            self.assertFalse(wait_until(lambda: mapped_windows("Upload Files"), timeout=5), "a chooser opened over the dialog")
            self.assertTrue(self.js("return !!document.querySelector('[data-testid=web-import-modal]');"))
            self.close_dialog("web-import-modal")
        finally:
            owner.terminate()
            owner.wait(timeout=10)

    def test_5_preferences_opens_on_top_of_an_open_dialog(self):
        click(self.app, "[data-testid=storage-meter]")
        find(self.app, "[data-testid=storage-analyzer]")
        # The account's bar shows the account's use against its limit, as the service counts them.
        answer = self.service.api("GET", "user", token=self.token).json()
        user = answer.get("user") or answer.get("data") or answer
        used, limit = user["used_storage"], user["storage_limit"] or 1073741824000
        width = self.js("return document.querySelector('[data-testid=analyzer-account-bar] > div').style.width;")
        self.assertEqual(width, "%d%%" % min(100, round(used / limit * 100)))
        self.shot("desktop-storage-analyzer.png")
        # The tray's Preferences sends the menu's event to the window.
        self.js("window.__KORVANTIS_EVENTS__.emit('menu-open-settings', null)")
        find(self.app, "[data-testid=settings-modal]")
        on_top = self.js("const r = document.querySelector('[data-testid=settings-modal] [role=tablist]').getBoundingClientRect();"
                         "return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[data-testid=settings-modal]');")
        self.assertTrue(on_top, "the settings opened under the analyser")
        self.close_dialog("settings-modal")
        self.close_dialog("storage-analyzer")

    def test_6_an_ignored_pattern_is_named_already_ignored(self):
        self.open_settings("sync")
        click(self.app, "[data-testid=settings-sync] [data-subtab=advanced]")
        type_into(self.app, "[data-testid=settings-ignore-input]", "*.tmp")
        click(self.app, "[data-testid=settings-ignore-add]")
        find(self.app, "[data-testid=settings-ignore-notice]")
        self.assertIn("*.tmp", self.js("return document.querySelector('[data-testid=settings-ignore-notice]').textContent;"))
        # In sight, not below the tab's fold.
        self.app.wait_for("(() => { const r = document.querySelector('[data-testid=settings-ignore-notice]').getBoundingClientRect();"
                          " const box = document.querySelector('[data-testid=settings-ignore-notice]').closest('.overflow-y-auto').getBoundingClientRect();"
                          " return r.top >= box.top && r.bottom <= box.bottom; })()", 10)
        self.shot("desktop-ignore-notice.png")
        self.close_dialog("settings-modal")

    def test_7_escape_closes_sync_activity_and_sync_now_says_why_it_waits(self):
        click(self.app, "[data-testid=sync-pill-open]")
        find(self.app, "[data-testid=sync-activity]")
        self.close_dialog("sync-activity")
        click(self.app, "[data-testid=sync-pill-pause]")
        self.app.wait_for("document.querySelector('[data-testid=sync-pill]')?.dataset.state === 'amber'", 20)
        click(self.app, "[data-testid=sync-pill-sync-now]")
        find(self.app, "[data-testid=sync-pill-notice]")
        self.assertEqual(self.js("return document.querySelector('[data-testid=sync-pill-notice]').textContent;"),
                         "Sync is paused. Resume it to sync now.")
        self.shot("desktop-sync-now-paused.png")
        click(self.app, "[data-testid=sync-pill-pause]")
        self.app.wait_for("!document.querySelector('[data-testid=sync-pill-notice]')", 20)

    def test_8_a_file_request_keeps_the_deadline_it_shows(self):
        click(self.app, "[data-section=requests]")
        click(self.app, "[data-testid=requests-new]")
        type_into(self.app, "[data-testid=request-title]", "Invoices")
        click(self.app, "[data-toggle=deadlineOn]")
        find(self.app, "[data-testid=request-deadline]")
        shown = self.js("return document.querySelector('[data-testid=request-deadline]').value;")
        self.assertRegex(shown, r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}")
        self.shot("desktop-request-deadline.png")
        click(self.app, "[data-testid=request-save]")
        self.app.wait_for("!document.querySelector('[data-testid=file-request-modal]')", 30)
        made = self.service.api("GET", "drive/requests", token=self.token).json()["data"]
        self.assertEqual([r["name"] for r in made], ["Invoices"])
        # The instant sent is the local time the field showed.
        sent = self.js("const d = new Date(arguments[0]); const p = (n) => String(n).padStart(2, '0');"
                       "return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;",
                       made[0]["expires_at"])
        self.assertEqual(sent, shown[:16])


    def open_tray_popup(self):
        centre = wait_until(self.trayer.icon_centre, timeout=30)
        self.assertIsNotNone(centre, "the icon never embedded in the tray")
        tray = find_windows(TRAY_TITLE, pid=self.app.program_pid())[0]
        xclick(*centre)
        self.assertTrue(wait_until(lambda: window_info(tray).get("mapped"), timeout=30), "the popup did not open")
        self.assertTrue(wait_until(lambda: window_painted(tray), timeout=30), "the popup stayed empty")
        return tray

    def test_9_a_file_dropped_on_the_tray_popup_is_reported_and_leaves_its_page(self):
        tray = self.open_tray_popup()
        dropped = os.path.join(os.environ["HOME"], "dropped.txt")
        with open(dropped, "w") as f:
            f.write("a file from the desktop\n")
        self.js("window.__drops = []; window.__KORVANTIS_EVENTS__.listen('window-drag-drop', (e) => window.__drops.push(e.payload ?? e));")
        source = subprocess.Popen([gi_python(), "-c", DRAG_SOURCE, "file://" + dropped], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(source.stdout.readline().strip(), "ready")
            info = window_info(tray)
            target = (info["x"] + info["width"] // 2, info["y"] + info["height"] // 2)
            # A drag as a hand makes it: press on the source, move in steps, let go over the popup.
            subprocess.run(["xdotool", "mousemove", "150", "830", "mousedown", "1"], check=True)
            for x, y in ((170, 820), (400, 600), (target[0] - 20, target[1]), target):
                subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
                wait_until(lambda: False, timeout=0.3)
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
            drops = wait_until(lambda: [e for e in self.js("return window.__drops;") if e.get("type") == "drop"], timeout=20)
            self.assertTrue(drops, "no drop was reported")
            self.assertEqual((drops[0]["window"], drops[0]["paths"]), ("tray", [dropped]))
        finally:
            source.terminate()
            source.wait(timeout=10)
        # The popup still holds its own page, which answers Escape.
        key("Escape", window=tray)
        self.assertTrue(wait_until(lambda: not window_info(tray).get("mapped"), timeout=30), "the popup lost its page")

    def test_9z_after_all_of_the_above_the_programs_log_holds_no_toolkit_assertion(self):
        # Notifications, choosers, the clipboard, dialogs over dialogs, the
        # tray popup and a drop on it: none of it trips the toolkit.
        log = self.app.driver_log()
        self.assertEqual([line for line in log.splitlines() if "-CRITICAL **" in line], [])


class DesktopLooks(unittest.TestCase):
    """The screens these controls changed, seen in both themes and in German:
    screenshots kept as artefacts, and no text of theirs cut or outside the window."""

    SCREENS = [
        # name, how to get there, the element whose texts must fit
        ("wizard-summary", None, "[data-testid=wizard-summary]"),
        ("storage-analyzer", ["[data-testid=storage-meter]"], "[data-testid=storage-analyzer]"),
        ("web-import-pasted", ["[data-testid=open-web-import]", "[data-testid=web-import-paste]"], "[data-testid=web-import-modal]"),
        ("request-deadline", ["[data-section=requests]", "[data-testid=requests-new]", "[data-toggle=deadlineOn]"],
         "[data-testid=file-request-modal]"),
        ("sync-now-paused", ["[data-section=drive]", "[data-testid=sync-pill-pause]", "[data-testid=sync-pill-sync-now]"],
         "[data-testid=sync-pill]"),
        ("sync-activity-paused", ["[data-testid=sync-pill-open]", "[data-testid=sync-activity-sync-now]"],
         "[data-testid=sync-activity]"),
        ("check-for-updates", ["[data-testid=open-settings]", "[data-testid=settings-modal] [role=tab][data-tab=system]",
                               "[data-testid=settings-check-updates]", "[data-testid=update-check-failed]"],
         "[data-testid=update-check-failed]"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.keyring = UnlockedKeyring().start()
        cls.addClassCleanup(cls.keyring.stop)

    def look(self, lang, theme):
        service = LocalService(seed=None).start()
        self.addCleanup(service.stop)
        service.harness("POST", "seed", {"user": {"email": Desktop.EMAIL, "password": Desktop.PASSWORD},
                                         "entries": [{"name": "Projects", "children": []}]})
        env = dict(service.program_env(), LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
        app = Korvantis(env=env).start()
        self.addCleanup(app.quit)
        owner = subprocess.Popen([gi_python(), "-c", CLIPBOARD_OWNER, "https://media.example.com/watch/clip-42"],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(owner.wait, 10)
        self.addCleanup(owner.terminate)
        owner.stdout.readline()
        sign_in_with_password(app, Desktop.EMAIL, Desktop.PASSWORD)
        app.wait_for("!!document.querySelector('[data-testid=wizard-continue]')", 90)
        click(app, "[data-testid=wizard-continue]")
        click(app, "[data-decision=enable]")
        click(app, "[data-testid=wizard-continue]")
        type_into(app, "[data-testid=wizard-sync-root]", os.path.join(app.home, "Korvantis Sync"))
        click(app, "[data-testid=wizard-continue]")
        click(app, "[data-vault=skip]")
        click(app, "[data-testid=wizard-continue]")
        find(app, "[data-row=folder]")
        if theme == "light":
            app.execute("document.documentElement.classList.remove('dark'); document.documentElement.classList.add('light');")
        problems = []
        for name, steps, root in self.SCREENS:
            if name == "wizard-summary":
                problems += self.seen(app, name, lang, theme, root)
                click(app, "[data-testid=complete-setup]")
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)
                leave_first_run_tour(app)
                if theme == "light":
                    app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-settings', null)")
                    click(app, "[data-testid=settings-modal] [role=tab][data-tab=system]")
                    click(app, "[data-theme-option=light]")
                    click(app, "[data-testid=settings-close]")
                continue
            for step in steps:
                click(app, step)
            find(app, root)
            problems += self.seen(app, name, lang, theme, root)
            app._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        self.assertEqual(problems, [])

    CUT = """
const root = document.querySelector(arguments[0]);
const out = [];
for (const el of root.querySelectorAll('*')) {
  if (el.children.length || !el.textContent.trim()) continue;
  const r = el.getBoundingClientRect();
  if (r.width === 0) continue;
  const style = getComputedStyle(el);
  if (r.right > innerWidth + 1 || r.bottom > innerHeight + 1 && style.position === 'fixed') out.push('outside: ' + el.textContent.trim());
  if (el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== 'ellipsis' && style.overflow !== 'visible') out.push('cut: ' + el.textContent.trim());
}
return out;"""

    def seen(self, app, name, lang, theme, root):
        page_shot(app, "desktop-%s-%s-%s.png" % (name, lang.split("_")[0], theme))
        return ["%s %s %s %s" % (name, lang, theme, p) for p in app.execute(self.CUT, root)]

    def test_german_light(self):
        self.look("de_DE", "light")

    def test_german_dark(self):
        self.look("de_DE", "dark")

    def test_english_light(self):
        self.look("en_US", "light")


class DesktopEntry(unittest.TestCase):
    def test_gtk_launch_of_the_installed_entry_brings_the_running_program_forward(self):
        with Program() as program:
            self.assertTrue(wait_until(lambda: program.visible(MAIN_TITLE), timeout=60), "main never showed")
            self.assertTrue(program.hide_main(MAIN_TITLE), "main did not hide")
            launched = subprocess.run(["gtk-launch", "Korvantis"], env=program.env(), capture_output=True, text=True, timeout=60)
            self.assertEqual(launched.returncode, 0, launched.stderr)
            self.assertTrue(wait_until(lambda: program.visible(MAIN_TITLE), timeout=60),
                            "the launched entry did not bring main forward")


def dunst_service(home):
    """dunst as the bus starts it, looking for named icons in the user's own theme folder."""
    dunstrc = os.path.join(home, "dunstrc")
    with open(dunstrc, "w") as f:
        f.write("[global]\n    icon_path = %s\n" % os.path.join(home, ".local/share/icons/hicolor/48x48/apps"))
    return "%s -config %s" % (shutil.which("dunst"), dunstrc)


if __name__ == "__main__":
    if not on_a_private_bus():
        sys.exit(run_on_a_private_bus(__file__, {NOTIFICATIONS: dunst_service}))
    unittest.main()
