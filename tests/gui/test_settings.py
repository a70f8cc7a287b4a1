"""The settings window in the real program, against the local service, in two
runs over one home: opened from the application menu and the tray menu; every tab looked at in
English, then after a restart in German, with no text wider than its
control; the download folder chosen in the toolkit's own folder chooser;
start at login writing a valid autostart entry and removing it; the theme
buttons switching the main window and the tray popup at once, "system"
following the desktop's colour scheme as it changes; the number of
transfers set being the number of uploads in flight; and what was set still
set after the restart. Then the sync tab's settings by their effect on a
folder and the drive (SyncEffects)."""

import datetime
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, find, land_in_drive_manager, sign_in_to_drive, text_of, type_into  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402
import shell_helpers  # noqa: E402

SERVICE = None
KEYRING = None
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The transfer queue's engine: with it, downloads exist to follow the chosen folder.
UPLOAD_CORE = os.path.join(REPO, "packages", "upload-core")
WELCOME = "Welcome to Korvantis.txt"
TABS = ["downloads", "sync", "transfers", "system"]
SYNC_SUBTABS = ["folders", "mappings", "advanced"]

# Every element of a subtree whose content is wider than its box, leaving out
# the fields (their text scrolls inside them by design) and inline boxes
# (which have no width of their own).
OVERFLOWING = """
const root = document.querySelector(arguments[0]);
if (!root) return ['no ' + arguments[0]];
const out = [];
for (const e of [root, ...root.querySelectorAll('*')]) {
  if (e.closest('svg') || e.matches('input, textarea, select, option')) continue;
  const style = getComputedStyle(e);
  if (style.display === 'inline' || style.display === 'none' || e.clientWidth === 0) continue;
  if (e.scrollWidth > e.clientWidth + 1)
    out.push(e.tagName + '[' + (e.dataset.testid || e.dataset.tab || e.className) + '] '
             + e.scrollWidth + '>' + e.clientWidth + ': ' + (e.innerText || '').slice(0, 60));
}
return out;
"""


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def sign_in_as_demo(app):
    demo = SERVICE.settings["demo"]
    sign_in_to_drive(app, demo["email"], demo["password"])


def sync_on(app):
    """Switches sync on in the open sync tab, unless it is on already."""
    find(app, "[data-testid=settings-sync-enabled]")
    if app.execute("return document.querySelector('[data-testid=settings-sync-enabled]').dataset.on !== 'true';"):
        click(app, "[data-testid=settings-sync-turn-on]")
    app.wait_for("document.querySelector('[data-testid=settings-sync-enabled]').dataset.on === 'true'")


def artefact(name):
    return os.path.join(shell_helpers.artefact_dir(), name)


def save_shot(app, name):
    with open(artefact(name), "wb") as f:
        f.write(app.screenshot())


def mean_brightness(path, crop=None):
    """The mean grey level (0 to 1) of a picture, or of a part of it ("WxH+X+Y")."""
    part = ["-crop", crop, "+repage"] if crop else []
    out = subprocess.run(["convert", path] + part + ["-colorspace", "Gray", "-format", "%[fx:mean]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def main_window(app):
    pid = app.program_pid()
    wins = [w for w in find_windows("Korvantis", pid) if window_info(w).get("mapped") and window_info(w)["width"] > 600]
    if not wins:
        raise AssertionError("the main window is not showing")
    return wins[0]


class SettingsWindow(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="korvantis-settings-")
        # The desktop's settings in a file of the home, which the program
        # watches, so that the test can change the colour scheme as a desktop would.
        self.desktop_env = {"GSETTINGS_BACKEND": "keyfile", "HOME": self.home}
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-light")
        self.autostart = os.path.join(self.home, ".config", "autostart", "Korvantis.desktop")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.home], check=False)

    def gsettings(self, *args):
        env = dict(os.environ, **self.desktop_env)
        env.pop("XDG_CONFIG_HOME", None)
        subprocess.run(["gsettings"] + list(args), env=env, check=True)

    def program(self, lang):
        env = dict(SERVICE.program_env(), GSETTINGS_BACKEND="keyfile", LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
        return Korvantis(env=env, home=self.home).start()

    # -- what the test does in the window ------------------------------------
    def open_from_app_menu(self, app):
        # The program's main window, above the view this session drives (the
        # menu's event reaches every page, that one too).
        main = main_window(app)
        shell_helpers.raise_window(main)
        info = window_info(main)
        # The application menu is the first title of the bar; Preferences its third item.
        shell_helpers.open_menu(app.program_pid(), info["x"] + 30, info["y"] + 12)
        shell_helpers.key("Down", "Down", "Down", "Return")
        try:
            app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
        except Exception:
            shell_helpers.screenshot("settings-menu-failed.png")
            raise

    def open_from_tray_menu(self, app, trayer):
        centre = shell_helpers.wait_until(trayer.icon_centre)
        shell_helpers.open_menu(app.program_pid(), *centre, button=3)
        # Open, Sync Now, Preferences: the third item.
        shell_helpers.key("Down", "Down", "Down", "Return")
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)

    def show_tab(self, app, tab, sub=None):
        click(app, "[data-testid=settings-modal] [role=tab][data-tab=%s]" % tab)
        if sub:
            click(app, "[data-subtab=%s]" % sub)
        app.wait_for("document.querySelector('[data-testid=settings-modal]').dataset.tab === %r" % tab)
        app.wait_painted()

    def look_at_every_tab(self, app, lang):
        for tab in TABS:
            for sub in (SYNC_SUBTABS if tab == "sync" else [None]):
                self.show_tab(app, tab, sub)
                name = tab + ("-" + sub if sub else "")
                save_shot(app, "settings-%s-%s.png" % (lang, name))
                # A tab taller than the window: its end as well.
                if app.execute("const b = document.querySelector('[data-testid=settings-body]');"
                               "const more = b.scrollHeight > b.clientHeight + 4; b.scrollTop = b.scrollHeight; return more;"):
                    save_shot(app, "settings-%s-%s-end.png" % (lang, name))
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=settings-modal]"), [], "%s: %s" % (lang, name))

    def download_lands_in(self, app, folder):
        """A download from the drive's context menu goes to the folder chosen in the settings."""
        from test_features import right_click  # the real right click of the drive suites

        card = "[data-drive-item=file]"
        file_id = app.execute("return [...document.querySelectorAll(arguments[0])].find(e => e.innerText.includes(arguments[1]))"
                              ".dataset.driveFileId;", card, WELCOME)
        right_click(app, "[data-drive-file-id='%s']" % file_id)
        click(app, "[data-testid=context-menu] [data-menu-item=download]")
        target = os.path.join(folder, WELCOME)
        self.assertTrue(shell_helpers.wait_until(lambda: os.path.isfile(target), timeout=30), "the download did not land in " + folder)
        with open(target) as f:
            self.assertIn("Welcome to Korvantis!", f.read())

    def most_uploads_at_once(self, app, count):
        """Uploads a folder of `count` files, chosen in the toolkit's chooser, and
        gives the most object-storage PUTs that were in flight at one time (each
        held for a while by the service, so that the queue's limit shows)."""
        folder = os.path.join(self.home, "Upload Batch")
        os.makedirs(folder)
        for i in range(count):
            with open(os.path.join(folder, "u%d.txt" % i), "w") as f:
                f.write("upload %d\n" % i)
        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}})
        SERVICE.harness("DELETE", "requests")
        SERVICE.harness("POST", "faults", {"method": "PUT", "path": "/storage/*", "latency_ms": 1500})
        try:
            app.execute("window.__KORVANTIS_EVENTS__.emit('menu-upload-folder', null)")
            shell_helpers.pick_in_chooser("Upload Folder", folder)
            puts = lambda: [r for r in SERVICE.harness("GET", "requests")["requests"]  # noqa: E731
                            if r.get("host") == "storage" and r["method"] == "PUT" and r["status"] == 200]
            self.assertTrue(shell_helpers.wait_until(lambda: len(puts()) == count, timeout=60, step=0.5),
                            "the folder's uploads did not all reach object storage")
        finally:
            SERVICE.harness("DELETE", "faults")
            SERVICE.harness("PUT", "config", {"uploads": {"mode": "auto"}})
        # The most spans that overlap: a sweep over their starts and ends.
        events = []
        for r in puts():
            start = datetime.datetime.fromisoformat(r["at"].replace("Z", "+00:00")).timestamp()
            events += [(start, 1), (start + r["duration_ms"] / 1000.0, -1)]
        most = now = 0
        for _, step in sorted(events):
            now += step
            most = max(most, now)
        return most

    def page_theme(self, app):
        return app.execute("const c = document.documentElement.classList; return c.contains('dark') ? 'dark' : c.contains('light') ? 'light' : null;")

    def popup_brightness(self, trayer, app, name, until=lambda brightness: True):
        """Opens the tray popup, looks at it, closes it again, and gives the
        brightness of its card (the window around it is the desktop's), once
        `until` holds for it: the popup's page follows a change of theme on
        its own time."""
        tray = find_windows("Korvantis Sync", app.program_pid())[0]
        centre = shell_helpers.wait_until(trayer.icon_centre)
        shell_helpers.click(*centre)
        self.assertTrue(shell_helpers.wait_until(lambda: window_info(tray).get("mapped"), timeout=10), "the popup did not open")
        path = artefact(name)

        def painted():
            # A window the page has not painted yet is one plain colour.
            subprocess.run(["import", "-window", str(tray), path], check=True, capture_output=True)
            out = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"],
                                 capture_output=True, text=True, check=True).stdout
            return float(out) > 0.02

        shell_helpers.wait_until(lambda: painted() and until(mean_brightness(path, "300x50+20+20")), timeout=30, step=0.5)
        self.assertTrue(painted(), "the popup was never painted")
        shell_helpers.click(*centre)
        shell_helpers.wait_until(lambda: not window_info(tray).get("mapped"), timeout=10)
        return mean_brightness(path, "300x50+20+20")

    # -- the two runs --------------------------------------------------------
    def test_every_tab_its_effects_and_a_restart(self):
        downloads = os.path.join(self.home, "Chosen Downloads")
        os.makedirs(downloads)
        with shell_helpers.Trayer() as trayer:
            app = self.program("en_US")
            try:
                sign_in_as_demo(app)
                save_shot(app, "settings-drive-manager-dark.png")
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=drive-manager]"), [])
                dark_popup = self.popup_brightness(trayer, app, "settings-tray-dark.png")

                self.open_from_app_menu(app)
                self.assertEqual(text_of(app, "[data-testid=settings-version]"), "Korvantis Desktop v1.4.1")
                self.fill_in_sync_tab(app)
                self.look_at_every_tab(app, "en")

                # The download folder, chosen in the toolkit's chooser.
                self.show_tab(app, "downloads")
                click(app, "[data-testid=settings-download-change]")
                shell_helpers.pick_in_chooser("Select Download Location", downloads)
                app.wait_for("document.querySelector('[data-testid=settings-download-path]')?.innerText.trim() === %r" % downloads, 20)

                # Five transfers at once, by the slider's keys.
                self.show_tab(app, "transfers")
                slider = find(app, "[data-testid=settings-concurrency]")
                app._session("POST", "/element/%s/value" % slider, {"text": "\ue014\ue014"})
                app.wait_for("document.querySelector('[data-testid=settings-streams]').innerText === '5 streams'")

                # Start at login: the entry is written, valid, and starts hidden.
                self.show_tab(app, "system")
                click(app, "[data-testid=settings-launch-startup]")
                app.wait_for("document.querySelector('[data-testid=settings-launch-startup]').dataset.on === 'true'", 20)
                self.assertTrue(os.path.isfile(self.autostart))
                check = subprocess.run(["desktop-file-validate", self.autostart], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
                with open(self.autostart) as f:
                    self.assertRegex(f.read(), r"(?m)^Exec=.*--minimized$")

                # The theme buttons: the main window and the tray popup follow at once.
                click(app, "[data-accent=teal]")
                click(app, "[data-theme-option=light]")
                app.wait_for("document.documentElement.classList.contains('light')")
                save_shot(app, "settings-en-system-light.png")
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=settings-modal]"), [])
                light_popup = self.popup_brightness(trayer, app, "settings-tray-light.png",
                                                    until=lambda brightness: brightness > dark_popup + 0.3)
                self.assertGreater(light_popup, dark_popup + 0.3, "the tray popup did not turn light")

                # "System" follows the desktop's preference as it changes.
                click(app, "[data-theme-option=system]")
                app.wait_for("document.documentElement.classList.contains('light')")
                self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
                app.wait_for("document.documentElement.classList.contains('dark')", 15)
                self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-light")
                app.wait_for("document.documentElement.classList.contains('light')", 15)

                click(app, "[data-theme-option=light]")
                click(app, "[data-testid=settings-done]")
                app.wait_for("!document.querySelector('[data-testid=settings-modal]')")
                save_shot(app, "settings-drive-manager-light.png")
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=drive-manager]"), [])
                self.assertGreater(mean_brightness(artefact("settings-drive-manager-light.png")),
                                   mean_brightness(artefact("settings-drive-manager-dark.png")) + 0.4)
                if os.path.isdir(UPLOAD_CORE):
                    self.assertEqual(self.most_uploads_at_once(app, 7), 5)
                    self.download_lands_in(app, downloads)
            finally:
                app.quit()

            # The restart, in German: what was set is still set.
            app = self.program("de_DE")
            try:
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                             " && !!document.querySelector('[data-testid=drive-area]')", 60)
                shell_helpers.wait_until(lambda: find_windows("Korvantis", app.program_pid()), timeout=30)
                self.assertEqual(self.page_theme(app), "light")
                self.assertEqual(app.execute("return document.documentElement.dataset.theme;"), "teal")
                self.assertEqual(app.execute("return document.documentElement.lang;"), "de")
                # A dialog of the drive manager, in the light scheme.
                click(app, "[data-testid=new-folder]")
                app.wait_for("!!document.querySelector('[data-testid=new-folder-modal]')")
                save_shot(app, "settings-dialog-light.png")
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=new-folder-modal]"), [])
                click(app, "[data-testid=new-folder-modal] button:not([data-testid])")  # Cancel
                app.wait_for("!document.querySelector('[data-testid=new-folder-modal]')")
                self.open_from_tray_menu(app, trayer)
                self.assertEqual(text_of(app, "[data-testid=settings-download-path]").strip(), downloads)
                self.show_tab(app, "transfers")
                self.assertEqual(app.execute("return document.querySelector('[data-testid=settings-concurrency]').value;"), "5")
                self.show_tab(app, "system")
                app.wait_for("document.querySelector('[data-testid=settings-launch-startup]').dataset.on === 'true'")
                self.fill_in_sync_tab(app)
                self.look_at_every_tab(app, "de")

                # Start at login switched off removes the entry.
                self.show_tab(app, "system")
                click(app, "[data-testid=settings-launch-startup]")
                app.wait_for("document.querySelector('[data-testid=settings-launch-startup]').dataset.on === 'false'", 20)
                self.assertFalse(os.path.exists(self.autostart))
                # The footer's sign-out closes the window and leaves for the sign-in view.
                click(app, "[data-testid=settings-footer-sign-out]")
                app.wait_for("!document.querySelector('[data-testid=settings-modal]')"
                             " && document.querySelector('[data-view]')?.dataset.view === 'login'", 20)
                save_shot(app, "settings-login-light.png")
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=login-panel]"), [])
            finally:
                app.quit()

    def fill_in_sync_tab(self, app):
        """Gives the sync tab's views something to show: a folder pair with a
        long path, a brake threshold typed too low, and an ignore pattern
        typed twice and once as spaces."""
        click(app, "[data-tab=sync]")
        sync_on(app)
        click(app, "[data-subtab=mappings]")
        # The sync record is shared by this driven view and the program's main
        # window, two sync engines of the main kind that only a test has; after
        # the restart the pair may be there or not, so only one is made.
        if not app.execute("return document.querySelectorAll('[data-pair-id]').length;"):
            click(app, "[data-testid=settings-pair-add]")
            type_into(app, "[data-testid=settings-pair-local]",
                      os.path.join(self.home, "Documents", "a rather long folder name", "that keeps going on and on", "Scans"))
            click(app, "[data-testid=settings-pair-save]")
        app.wait_for("document.querySelectorAll('[data-pair-id]').length === 1")
        click(app, "[data-subtab=advanced]")
        # 1 entered in the number field and committed, as leaving the field does.
        app.execute("const e = document.querySelector('[data-testid=settings-brake-threshold]');"
                    "e.focus(); e.value = '1'; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));")
        app.wait_for("document.querySelector('[data-testid=settings-brake-threshold]').value === '3'", 10)
        for typed in ("*.bak", "*.bak", "    "):
            type_into(app, "[data-testid=settings-ignore-input]", typed)
            click(app, "[data-testid=settings-ignore-add]")
        self.assertEqual(app.execute("return [...document.querySelectorAll('[data-pattern]')].map(e => e.dataset.pattern);"), ["*.bak"])


ENGINE = os.path.join(REPO, "desktop", "ui", "src", "lib", "sync", "engine.ts")
SYNC_NOW = "window.__KORVANTIS_EVENTS__.emit('menu-sync-now', null)"
PILL = "document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
SYNC_EMAIL, SYNC_PASSWORD = "settings-sync@korvantis.test", "pw-settings-sync-1"
BATCH = ["b%d.txt" % i for i in range(1, 5)]


def badge(path):
    out = subprocess.run(["getfattr", "--only-values", "-n", "user.korvantis.status", path],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class SyncEffects(unittest.TestCase):
    """What the sync tab changes, seen in the folders and on the drive, in two
    runs over one home: sync switched on after declining it at set-up runs
    passes; a new root is the one the next pass uses; sync switched off runs
    none and switched on runs one; the brake trips by the threshold set; a new
    pair syncs without the files an ignore rule names; a pair whose folder
    cannot be read shows the engine's reason; and after a restart the pairs
    are there and still sync."""

    def setUp(self):
        if not os.path.exists(ENGINE):
            self.skipTest("no sync engine in this program yet")
        self.home = tempfile.mkdtemp(prefix="korvantis-settings-sync-")
        self.token = SERVICE.harness("POST", "seed", {
            "user": {"email": SYNC_EMAIL, "password": SYNC_PASSWORD, "first_name": "Settings", "last_name": "Sync"},
            "entries": [{"name": "Projects", "children": [{"name": "plan.txt", "content": "the plan"}]},
                        {"name": "Batch", "children": [{"name": n, "content": n} for n in BATCH]}]})["token"]

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.home], check=False)

    # -- the drive -------------------------------------------------------------
    def listing(self, parent=None):
        query = {"page": 1} if parent is None else {"page": 1, "parent_id": parent}
        answer = SERVICE.api("GET", "drive/entries", token=self.token, query=query)
        return {e["name"]: e for e in answer.json()["entries"]["data"]}

    def children(self, name):
        folder = self.listing().get(name)
        return None if folder is None else sorted(self.listing(folder["id"]))

    def on_drive(self, name):
        return name in self.listing()

    # -- the window ------------------------------------------------------------
    def program(self):
        env = dict(SERVICE.program_env(), KORVANTIS_WEBVIEW_CONSOLE="1")
        return Korvantis(env=env, home=self.home).start()

    def settings_open(self, app, sub=None):
        if not app.execute("return !!document.querySelector('[data-testid=settings-modal]');"):
            click(app, "[data-testid=open-settings]")
        click(app, "[data-testid=settings-modal] [role=tab][data-tab=sync]")
        if sub:
            click(app, "[data-subtab=%s]" % sub)

    def settings_done(self, app):
        click(app, "[data-testid=settings-done]")
        app.wait_for("!document.querySelector('[data-testid=settings-modal]')")

    def up_to_date(self, app, timeout=60):
        app.wait_for(PILL + " === 'Up to date'", timeout)

    def set_threshold(self, app, n):
        self.settings_open(app, "advanced")
        app.execute("const e = document.querySelector('[data-testid=settings-brake-threshold]');"
                    "e.focus(); e.value = arguments[0]; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));",
                    str(n))
        app.wait_for("document.querySelector('[data-testid=settings-brake-threshold]').value === %r" % str(n), 10)
        self.settings_done(app)

    def add_pair(self, app, local, name):
        self.settings_open(app, "mappings")
        click(app, "[data-testid=settings-pair-add]")
        type_into(app, "[data-testid=settings-pair-local]", local)
        click(app, "[data-testid=settings-pair-remote-toggle]")  # a new cloud folder, by name
        type_into(app, "[data-testid=settings-pair-remote-name]", name)
        click(app, "[data-testid=settings-pair-save]")
        app.wait_for("[...document.querySelectorAll('[data-pair-id] [data-field=local]')].some(e => e.textContent === %r)" % local)

    def pair_id(self, app, local):
        return app.execute("return [...document.querySelectorAll('[data-pair-id]')]"
                           ".find(r => r.querySelector('[data-field=local]').textContent === arguments[0])?.dataset.pairId;", local)

    def pair_row(self, app, local):
        """The state and the error text of the row of the pair of `local`."""
        return app.execute(
            "const row = [...document.querySelectorAll('[data-pair-id]')].find(r => r.querySelector('[data-field=local]').textContent === arguments[0]);"
            "return row ? [row.dataset.pairState, row.querySelector('[data-field=error]')?.textContent ?? null] : null;", local)

    def what_showed(self, app, run):
        """The screen and the sync state at a failure, for the log and the artefacts."""
        shell_helpers.screenshot("settings-sync-effects-%s-failed.png" % run)
        try:
            print("sync state at the failure:", app.execute(
                "return [document.querySelector('[data-testid=sync-pill]')?.innerText,"
                " document.querySelector('[data-testid=settings-modal]')?.innerText];"))
        except Exception as e:  # the page may be what failed
            print("no sync state:", e)

    def test_each_setting_by_its_effect_and_a_restart(self):
        first = os.path.join(self.home, "First Root")
        second = os.path.join(self.home, "Second Root")
        pair = os.path.join(self.home, "Pair Source")
        unreadable = os.path.join(self.home, "not-a-folder.txt")
        write(os.path.join(pair, "keep.txt"), "kept")
        write(os.path.join(pair, "skip.bak"), "ignored")
        write(unreadable, "a file where a folder should be")
        write(os.path.join(second, "made-in-second.txt"), "made in the second root")
        os.makedirs(first)
        app = self.program()
        try:
            # Declined at set-up: sync off, and paused until the next start.
            sign_in_with_password(app, SYNC_EMAIL, SYNC_PASSWORD)
            land_in_drive_manager(app)
            self.assertIsNone(app.execute("return " + PILL), "the sidebar shows a sync state with sync off")

            # Switched on in the settings, with a root chosen: the next pass runs in it.
            self.settings_open(app)
            click(app, "[data-testid=settings-sync-turn-on]")
            app.wait_for("document.querySelector('[data-testid=settings-sync-enabled]').dataset.on === 'true'")
            click(app, "[data-testid=settings-sync-root-select]")
            shell_helpers.pick_in_chooser("Select Korvantis Sync Folder", first)
            app.wait_for("document.querySelector('[data-testid=settings-sync-root]')?.textContent === %r" % first, 20)
            app.execute(SYNC_NOW)
            plan = os.path.join(first, "Projects", "plan.txt")
            self.assertTrue(shell_helpers.wait_until(lambda: os.path.isfile(plan), timeout=60),
                            "sync switched on after set-up ran no pass: " + str(app.execute("return " + PILL)))

            # A new root: the next pass uses it, both ways, and leaves the first alone.
            self.up_to_date(app)
            click(app, "[data-testid=settings-sync-root-change]")
            shell_helpers.pick_in_chooser("Select Korvantis Sync Folder", second)
            app.wait_for("document.querySelector('[data-testid=settings-sync-root]')?.textContent === %r" % second, 20)
            self.up_to_date(app)
            app.execute(SYNC_NOW)
            self.assertTrue(shell_helpers.wait_until(lambda: self.on_drive("made-in-second.txt"), timeout=60),
                            "the new root's file never reached the drive")
            self.assertTrue(shell_helpers.wait_until(lambda: os.path.isfile(os.path.join(second, "Projects", "plan.txt")), timeout=60))
            self.assertFalse(os.path.exists(os.path.join(first, "made-in-second.txt")))

            # Switched off: Sync Now runs no pass. Switched on: a pass runs by itself.
            self.up_to_date(app)
            click(app, "[data-testid=settings-sync-enabled]")
            app.wait_for("document.querySelector('[data-testid=settings-sync-enabled]').dataset.on === 'false'")
            write(os.path.join(second, "while-off.txt"), "made while sync was off")
            app.execute(SYNC_NOW)
            time.sleep(3)  # a pass of this small root takes well under a second
            self.assertFalse(self.on_drive("while-off.txt"), "a pass ran with sync switched off")
            click(app, "[data-testid=settings-sync-turn-on]")
            self.assertTrue(shell_helpers.wait_until(lambda: self.on_drive("while-off.txt"), timeout=60),
                            "switching sync on ran no pass")
            save_shot(app, "settings-sync-effects-root.png")
            self.settings_done(app)
            self.up_to_date(app)

            # The brake trips by the threshold set: three files gone trip it at 3 ...
            batch = [os.path.join(second, "Batch", n) for n in BATCH]
            self.assertTrue(shell_helpers.wait_until(lambda: all(badge(p) == "synced" for p in batch), timeout=30))
            self.set_threshold(app, 3)
            for path in batch[:3]:
                os.remove(path)
            app.execute(SYNC_NOW)
            app.wait_for("!!document.querySelector('[data-testid=safety-brake]')", 60)
            self.assertIn("3 files were removed", text_of(app, "[data-testid=safety-brake-removed]"))
            self.assertEqual(self.children("Batch"), BATCH)
            save_shot(app, "settings-sync-effects-brake.png")
            click(app, "[data-testid=safety-brake-keep]")
            self.assertTrue(shell_helpers.wait_until(lambda: all(os.path.isfile(p) for p in batch), timeout=60),
                            "keeping the cloud files did not bring them back")
            self.up_to_date(app)
            # ... and not at 4: the same three go from the drive.
            self.assertTrue(shell_helpers.wait_until(lambda: all(badge(p) == "synced" for p in batch), timeout=30))
            self.set_threshold(app, 4)
            for path in batch[:3]:
                os.remove(path)
            app.execute(SYNC_NOW)
            self.assertEqual(shell_helpers.wait_until(lambda: self.children("Batch") == BATCH[3:] and BATCH[3:], timeout=60), BATCH[3:])
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=safety-brake]');"))

            # An ignore rule, then a new pair: the pair syncs without the ignored file.
            self.up_to_date(app)
            self.settings_open(app, "advanced")
            type_into(app, "[data-testid=settings-ignore-input]", "*.bak")
            click(app, "[data-testid=settings-ignore-add]")
            app.wait_for("!!document.querySelector('[data-pattern=\"*.bak\"]')")
            self.add_pair(app, pair, "Settings Pair")
            keep = os.path.join(pair, "keep.txt")
            self.assertTrue(shell_helpers.wait_until(lambda: badge(keep) == "synced", timeout=60), "the new pair never synced")
            self.up_to_date(app)
            self.assertEqual(self.children("Settings Pair"), ["keep.txt"])
            self.assertIsNone(badge(os.path.join(pair, "skip.bak")))

            # A pair whose folder cannot be read: its row says why.
            self.add_pair(app, unreadable, "Unreadable Pair")
            app.wait_for("document.querySelector('[data-testid=settings-sync-mappings]') && "
                         "[...document.querySelectorAll('[data-pair-id]')].some(r => r.dataset.pairState === 'error')", 60)
            state, error = self.pair_row(app, unreadable)
            self.assertEqual(state, "error")
            self.assertRegex(error or "", r"^Local folder inaccessible: .+")
            self.assertEqual(self.pair_row(app, pair), ["idle", None])
            # Each pass clears the reason while it runs (a drive event may start one).
            app.wait_for("[...document.querySelectorAll('[data-pair-id] [data-field=error]')].length === 1", 30)
            save_shot(app, "settings-sync-effects-pairs.png")
            self.assertEqual(app.execute(OVERFLOWING, "[data-testid=settings-modal]"), [])
        except Exception:
            self.what_showed(app, "first")
            raise
        finally:
            app.quit()

        # The restart: the pairs and the threshold are kept, and the pair still syncs.
        write(os.path.join(pair, "after-restart.txt"), "made after the restart")
        app = self.program()
        try:
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                         " && !!document.querySelector('[data-testid=drive-area]')", 60)
            # The program's own main window runs an engine over the same record
            # in these runs; only this view's engine is to act on the pair.
            SERVICE.harness("PUT", "realtime", {"accepting": False})
            self.settings_open(app, "mappings")
            app.wait_for("document.querySelectorAll('[data-pair-id]').length === 2", 20)
            self.assertEqual(self.pair_row(app, pair)[0], "idle")
            click(app, "[data-pair-id=\"%s\"] [data-action=sync-now]" % self.pair_id(app, pair))
            self.assertEqual(shell_helpers.wait_until(lambda: self.children("Settings Pair") == ["after-restart.txt", "keep.txt"]
                                                      and self.children("Settings Pair"), timeout=60),
                             ["after-restart.txt", "keep.txt"])
            click(app, "[data-subtab=advanced]")
            self.assertEqual(app.execute("return document.querySelector('[data-testid=settings-brake-threshold]').value;"), "4")
            self.assertEqual(app.execute("return [...document.querySelectorAll('[data-pattern]')].map(e => e.dataset.pattern);"), ["*.bak"])
        except Exception:
            self.what_showed(app, "second")
            raise
        finally:
            SERVICE.harness("PUT", "realtime", {"accepting": True})
            app.quit()


if __name__ == "__main__":
    unittest.main()
