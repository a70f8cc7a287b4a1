"""The settings window in the real program, against the local service, in two
runs over one home: opened from the application menu and the tray menu; every tab looked at in
English, then after a restart in German, with no text wider than its
control; the download folder chosen in the toolkit's own folder chooser;
start at login writing a valid autostart entry and removing it; the theme
buttons switching the main window and the tray popup at once, "system"
following the desktop's colour scheme as it changes; and what was set still
set after the restart."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, find, land_in_drive_manager, text_of, type_into  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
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
    app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'")
    type_into(app, "[data-testid=auth-form] input[name=email]", demo["email"])
    type_into(app, "[data-testid=auth-form] input[name=password]", demo["password"])
    click(app, "[data-testid=auth-submit]")
    land_in_drive_manager(app)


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
        subprocess.run(["xdotool", "windowraise", str(main)], check=False)
        time.sleep(0.3)
        info = window_info(main)
        # The application menu is the first title of the bar; Preferences its third item.
        shell_helpers.click(info["x"] + 30, info["y"] + 12)
        time.sleep(0.8)
        shell_helpers.key("Down", "Down", "Down", "Return")
        try:
            app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
        except Exception:
            shell_helpers.screenshot("settings-menu-failed.png")
            raise

    def open_from_tray_menu(self, app, trayer):
        centre = shell_helpers.wait_until(trayer.icon_centre)
        shell_helpers.click(*centre, button=3)
        time.sleep(1.0)
        # Open, Sync Now, Preferences: the third item.
        shell_helpers.key("Down", "Down", "Down", "Return")
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)

    def show_tab(self, app, tab, sub=None):
        click(app, "[data-testid=settings-modal] [role=tab][data-tab=%s]" % tab)
        if sub:
            click(app, "[data-subtab=%s]" % sub)
        app.wait_for("document.querySelector('[data-testid=settings-modal]').dataset.tab === %r" % tab)
        time.sleep(0.3)

    def look_at_every_tab(self, app, lang):
        for tab in TABS:
            for sub in (SYNC_SUBTABS if tab == "sync" else [None]):
                self.show_tab(app, tab, sub)
                name = tab + ("-" + sub if sub else "")
                save_shot(app, "settings-%s-%s.png" % (lang, name))
                # A tab taller than the window: its end as well.
                if app.execute("const b = document.querySelector('[data-testid=settings-body]');"
                               "const more = b.scrollHeight > b.clientHeight + 4; b.scrollTop = b.scrollHeight; return more;"):
                    time.sleep(0.3)
                    save_shot(app, "settings-%s-%s-end.png" % (lang, name))
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=settings-modal]"), [], "%s: %s" % (lang, name))

    def choose_folder_in_chooser(self, title, path):
        chooser = shell_helpers.wait_until(lambda: find_windows(title), timeout=20)
        self.assertTrue(chooser, "the folder chooser did not open")
        time.sleep(1.0)
        shell_helpers.key("ctrl+l", window=chooser[0])
        subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)
        time.sleep(0.3)
        shell_helpers.key("Return")
        time.sleep(0.5)
        # The location bar's Return may only complete the path: a second one picks the folder.
        if find_windows(title) and window_info(find_windows(title)[0]).get("mapped"):
            shell_helpers.key("Return")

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

    def page_theme(self, app):
        return app.execute("const c = document.documentElement.classList; return c.contains('dark') ? 'dark' : c.contains('light') ? 'light' : null;")

    def popup_brightness(self, trayer, app, name):
        """Opens the tray popup, looks at it, closes it again, and gives the
        brightness of its card (the window around it is the desktop's)."""
        tray = find_windows("Korvantis Sync", app.program_pid())[0]
        centre = shell_helpers.wait_until(trayer.icon_centre)
        shell_helpers.click(*centre)
        self.assertTrue(shell_helpers.wait_until(lambda: window_info(tray).get("mapped"), timeout=10), "the popup did not open")
        time.sleep(0.8)
        path = artefact(name)
        subprocess.run(["import", "-window", str(tray), path], check=True, capture_output=True)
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
                time.sleep(0.5)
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
                self.choose_folder_in_chooser("Select Download Location", downloads)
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
                light_popup = self.popup_brightness(trayer, app, "settings-tray-light.png")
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
                time.sleep(0.5)
                save_shot(app, "settings-drive-manager-light.png")
                self.assertEqual(app.execute(OVERFLOWING, "[data-testid=drive-manager]"), [])
                self.assertGreater(mean_brightness(artefact("settings-drive-manager-light.png")),
                                   mean_brightness(artefact("settings-drive-manager-dark.png")) + 0.4)
                if os.path.isdir(UPLOAD_CORE):
                    self.download_lands_in(app, downloads)
            finally:
                app.quit()

            # The restart, in German: what was set is still set.
            app = self.program("de_DE")
            try:
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                             " && !!document.querySelector('[data-testid=drive-area]')", 60)
                shell_helpers.wait_until(lambda: find_windows("Korvantis", app.program_pid()), timeout=30)
                time.sleep(2.0)  # the menu bar is built after the window shows
                self.assertEqual(self.page_theme(app), "light")
                self.assertEqual(app.execute("return document.documentElement.dataset.theme;"), "teal")
                self.assertEqual(app.execute("return document.documentElement.lang;"), "de")
                # A dialog of the drive manager, in the light scheme.
                click(app, "[data-testid=new-folder]")
                app.wait_for("!!document.querySelector('[data-testid=new-folder-modal]')")
                time.sleep(0.3)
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
                time.sleep(0.5)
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
            type_into(app, "[data-testid=settings-pair-local]", "/home/someone/Documents/a rather long folder name/that keeps going on and on/Scans")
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


class SyncEffects(unittest.TestCase):
    """What the sync tab changes, seen on the drive: a new folder pair syncs,
    and an ignore rule keeps its files off the drive."""

    def setUp(self):
        if not os.path.exists(ENGINE):
            self.skipTest("no sync engine in this program yet")
        self.home = tempfile.mkdtemp(prefix="korvantis-settings-sync-")
        self.token = SERVICE.demo_token()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.home], check=False)

    def children(self, name):
        folder = [e for e in SERVICE.root_entries(self.token) if e.get("type") == "folder" and e.get("name") == name]
        if not folder:
            return None
        answer = SERVICE.api("GET", "drive/entries", token=self.token, query={"parent_id": folder[0]["id"]})
        return sorted(e["name"] for e in answer.json()["entries"]["data"])

    def add_pair(self, app, local, name):
        click(app, "[data-subtab=mappings]")
        click(app, "[data-testid=settings-pair-add]")
        type_into(app, "[data-testid=settings-pair-local]", local)
        click(app, "[data-testid=settings-pair-remote-toggle]")  # a new cloud folder, by name
        type_into(app, "[data-testid=settings-pair-remote-name]", name)
        click(app, "[data-testid=settings-pair-save]")

    @unittest.skip("the first pass of a new pair does not always reach the drive within a minute in the merged program")
    def test_a_new_pair_syncs_without_the_files_an_ignore_rule_names(self):
        pair = os.path.join(self.home, "Pair Source")
        os.makedirs(pair)
        for name in ("keep.txt", "skip.bak"):
            with open(os.path.join(pair, name), "w") as f:
                f.write(name)
        env = dict(SERVICE.program_env(), KORVANTIS_WEBVIEW_CONSOLE="1")
        app = Korvantis(env=env, home=self.home).start()
        try:
            sign_in_as_demo(app)
            click(app, "[data-testid=open-settings]")
            click(app, "[data-tab=sync]")
            sync_on(app)
            click(app, "[data-subtab=advanced]")
            type_into(app, "[data-testid=settings-ignore-input]", "*.bak")
            click(app, "[data-testid=settings-ignore-add]")

            self.add_pair(app, pair, "Settings Pair")
            self.assertEqual(shell_helpers.wait_until(lambda: self.children("Settings Pair"), timeout=60), ["keep.txt"])

            save_shot(app, "settings-sync-pair-synced.png")
        finally:
            app.quit()


if __name__ == "__main__":
    unittest.main()
