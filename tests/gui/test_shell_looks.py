"""What a user sees of the shell in the real program, against the local
service: the sign-in form fits the default window with and without an error
and scrolls from its top in a short one; the Create Account form has its own
heading and its name row lines up with the fields below, in both themes and in
English and German, with no text running out of its box; the folder glyph of the drag label
and the tour's title is drawn, not a missing-glyph box; the application's icon
is installed into the user's icon theme, found by the toolkit for the windows,
and shown by the About dialog; every view and dialog of the drive manager, in
both themes and in English and German (the widest texts of all eight
catalogues laid into the English screens), passes the checks of looks.py.
The screenshots stay in the artefact folder."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import looks  # noqa: E402
from journey_page import (click as click_in_page, land_in_drive_manager, pass_first_run_setup,  # noqa: E402
                          sign_in_with_password, type_into)
from journey_service import deployment, start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from shell_helpers import (artefact_dir, key, open_menu, page_shot, painted_page_shot, raise_window, screenshot,  # noqa: E402
                           wait_until, window_painted)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN_TITLE = "Korvantis"
AUTOMATION_TITLE = r"Korvantis \(automation\)"  # a pattern: the search takes regular expressions
# Room the main window's menu bar takes from the page (the driven window has none).
MENU_BAR = 30
# Puts a sync state and a maintenance state into the page's stores.
STATE = """
const [sync, maintenance] = arguments;
const stores = document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s;
const s = stores.get('sync');
s.syncEnabled = sync.syncEnabled ?? false;
s.conflicts = Array.from({length: sync.conflicts || 0}, (_, i) => ({id: 'looks-' + i, path: 'Looks/clash ' + i + '.txt'}));
s.stats = {...s.stats, isSyncing: false, isPaused: false, pendingCount: 0, attentionCount: 0, ...(sync.stats || {})};
Object.assign(stores.get('maintenance'), maintenance);
"""
SERVICE = None
KEYRING = None
LOOKS_SEEDED = False

METRICS = """
const view = document.querySelector('[data-testid=login-view]');
const logo = view.querySelector('header img').getBoundingClientRect();
const submit = document.querySelector('[data-testid=auth-submit]').getBoundingClientRect();
return {scroll: view.scrollHeight, client: view.clientHeight, panel: document.querySelector('[data-testid=login-panel]').offsetHeight,
        logoTop: logo.top, submitBottom: submit.bottom, height: window.innerHeight, width: window.innerWidth};
"""

# How many clearly coloured pixels a text leaves on a canvas in a given font:
# a colour emoji leaves many, a missing-glyph box (drawn in the text colour,
# grey here) none.
COLOURED_PIXELS = """
const [text, font] = arguments;
const c = document.createElement('canvas');
c.width = 96; c.height = 64;
const g = c.getContext('2d');
g.fillStyle = '#808080';
g.font = font;
g.textBaseline = 'top';
g.fillText(text, 4, 4);
const d = g.getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 0; i < d.length; i += 4) {
  if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
}
return n;
"""


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def window_shot(window, name):
    """The window's part of the screen (windows overlap without a window manager)."""
    info = window_info(window)
    path = screenshot(name)
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (info["width"], info["height"], info["x"], info["y"]),
                    "+repage", path], check=False, capture_output=True)
    return path


def mapped(title, pid, min_width=200):
    return [w for w in find_windows(title, pid=pid)
            if window_info(w).get("mapped") and window_info(w).get("width", 0) >= min_width]


class SignInForm(unittest.TestCase):
    def assert_fits(self, m, what):
        self.assertLessEqual(m["scroll"], m["client"], "%s: the form scrolls in the default window" % what)
        self.assertLessEqual(m["panel"], m["client"] - MENU_BAR,
                             "%s: the form would not fit under the main window's menu bar" % what)
        self.assertGreaterEqual(m["logoTop"], 0, "%s: the logo is cut off at the top" % what)

    def test_fits_the_default_window_with_and_without_the_error_and_scrolls_in_a_short_one(self):
        with Korvantis(env=SERVICE.program_env()) as app:
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'")
            # The service's settings (its social buttons) are in before we measure.
            app.wait_for("document.querySelectorAll('[data-testid=social-buttons] button').length > 0", 30)
            driven = wait_until(lambda: mapped(AUTOMATION_TITLE, app.program_pid()), timeout=30)
            self.assertTrue(driven)
            before = app.execute(METRICS)
            self.assertEqual((before["width"], before["height"]), (1080, 720))
            self.assert_fits(before, "before signing in")
            self.assertTrue(painted_page_shot(app, "sign-in.png", "[data-testid=auth-submit]"),
                            "the kept picture of the form shows the bare background")

            type_into(app, "[data-testid=auth-form] input[name=email]", deployment()["demo"]["email"])
            type_into(app, "[data-testid=auth-form] input[name=password]", "not the password")
            click_in_page(app, "[data-testid=auth-submit]")
            app.wait_for("!!document.querySelector('[data-testid=auth-error]')", 30)
            app.wait_painted()
            after = app.execute(METRICS)
            self.assert_fits(after, "after a wrong password")
            self.assertTrue(painted_page_shot(app, "sign-in-wrong-password.png", "[data-testid=auth-submit]"),
                            "the kept picture of the form shows the bare background")

            # A short window: the form scrolls, starting at its logo, and its
            # end can be reached.
            subprocess.run(["xdotool", "windowsize", "--sync", str(driven[0]), "1080", "480"], check=True, timeout=15)
            self.assertTrue(wait_until(lambda: app.execute("return window.innerHeight;") <= 480, timeout=10))
            short = app.execute(METRICS)
            self.assertGreater(short["scroll"], short["client"])
            self.assertGreaterEqual(short["logoTop"], 0, "the top of the form is out of reach")
            app.execute("document.querySelector('[data-testid=login-view]').scrollTop = 1e6;")
            end = app.execute(METRICS)
            self.assertLessEqual(end["submitBottom"], end["height"])
            page_shot(app, "sign-in-short-window.png")


# The boxes of the Create Account form, and every text of the view that runs
# out of its own box.
FORM_LAYOUT = """
const box = (css) => { const r = document.querySelector(css).getBoundingClientRect(); return [r.left, r.right]; };
const overflowing = [...document.querySelectorAll('[data-testid=login-panel] :is(h1, p, label, a, button, input)')]
  .filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'auto')
  .map((e) => e.textContent.trim() || e.getAttribute('name'));
return {names: box('[data-testid=name-row]'), first: box('input[name=first_name]'), last: box('input[name=last_name]'),
        email: box('input[name=email]'), confirmation: box('input[name=password_confirmation]'),
        title: document.querySelector('[data-testid=auth-title]').textContent.trim(), overflowing};
"""


class CreateAccountForm(unittest.TestCase):
    TITLES = {"en_US": ("Welcome to Korvantis", "Create your Korvantis account"),
              "de_DE": ("Willkommen bei Korvantis", "Erstelle dein Korvantis-Konto")}

    def program(self, lang):
        env = dict(SERVICE.program_env(), LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
        return Korvantis(env=env)

    def in_theme(self, app, theme):
        """The sign-in view again, with the theme chosen in the stored settings."""
        app.reload_in_theme(theme)
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'", 30)
        app.wait_for("document.querySelectorAll('[data-testid=social-buttons] button').length > 0", 30)

    def test_its_own_heading_and_the_name_row_as_wide_as_the_fields_in_both_themes_and_languages(self):
        for lang, (sign_in_title, sign_up_title) in self.TITLES.items():
            with self.program(lang) as app:
                for theme in ("dark", "light"):
                    with self.subTest(lang=lang, theme=theme):
                        self.in_theme(app, theme)
                        self.assertEqual(app.execute("return document.querySelector('[data-testid=auth-title]').textContent.trim();"),
                                         sign_in_title)
                        self.assertTrue(painted_page_shot(app, "sign-in-%s-%s.png" % (lang, theme), "[data-testid=auth-submit]"))
                        click_in_page(app, "[data-testid=switch-mode]")
                        app.wait_for("!!document.querySelector('[data-testid=name-row]')")
                        layout = app.execute(FORM_LAYOUT)
                        self.assertEqual(layout["title"], sign_up_title)
                        # The row starts and ends where the fields below do; its two halves share it.
                        for edge in (0, 1):
                            self.assertAlmostEqual(layout["names"][edge], layout["email"][edge], delta=0.5)
                            self.assertAlmostEqual(layout["confirmation"][edge], layout["email"][edge], delta=0.5)
                        self.assertAlmostEqual(layout["first"][0], layout["email"][0], delta=0.5)
                        self.assertAlmostEqual(layout["last"][1], layout["email"][1], delta=0.5)
                        self.assertAlmostEqual(layout["first"][1] - layout["first"][0],
                                               layout["last"][1] - layout["last"][0], delta=0.5)
                        self.assertEqual(layout["overflowing"], [])
                        self.assertGreaterEqual(app.execute(METRICS)["logoTop"], 0, "the logo is cut off at the top")
                        self.assertTrue(painted_page_shot(app, "sign-up-%s-%s.png" % (lang, theme), "[data-testid=auth-submit]"))


class Glyphs(unittest.TestCase):
    def test_the_folder_glyph_of_the_drag_label_and_the_tour_title_is_drawn(self):
        with Korvantis(env=SERVICE.program_env()) as app:
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'")
            # The drag label's font, as the drive manager sets it.
            self.assertGreater(app.execute(COLOURED_PIXELS, "\U0001F4C1", "12px sans-serif"), 10)
            self.assertGreater(app.execute(COLOURED_PIXELS, "\U0001F4C1", "32px sans-serif"), 50)

            demo = deployment()["demo"]
            type_into(app, "[data-testid=auth-form] input[name=email]", demo["email"])
            type_into(app, "[data-testid=auth-form] input[name=password]", demo["password"])
            click_in_page(app, "[data-testid=auth-submit]")
            app.wait_for("['setup-required', 'drive-manager'].includes(document.querySelector('[data-view]')?.dataset.view)",
                         60)
            if app.execute("return document.querySelector('[data-view]').dataset.view;") == "setup-required":
                pass_first_run_setup(app)
            app.wait_for("!!document.querySelector('.korvantis-tour-title-text')", 30)
            app.wait_painted()
            title = app.execute("const t = document.querySelector('.korvantis-tour-title-text');"
                                "return {text: t.textContent, font: getComputedStyle(t).font};")
            glyph = title["text"].split(" ")[0]
            self.assertGreater(app.execute(COLOURED_PIXELS, glyph, title["font"]), 10,
                               "the tour title's glyph %r is not drawn" % glyph)
            page_shot(app, "tour-title.png")


class AppIcon(unittest.TestCase):
    def test_installed_into_the_theme_set_on_the_windows_and_shown_by_about(self):
        with Korvantis() as app:
            pid = app.program_pid()
            theme = os.path.join(app.home, ".local", "share", "icons", "hicolor")
            # The icon goes in while the windows come up.
            icons = [os.path.join(theme, size, "apps", "korvantis.png") for size in ("16x16", "48x48", "256x256",
                                                                                     "512x512")]
            icons.append(os.path.join(theme, "scalable", "apps", "korvantis.svg"))
            wait_until(lambda: all(os.path.isfile(f) for f in icons), timeout=15)
            for f in icons:
                self.assertTrue(os.path.isfile(f), f)

            mains = wait_until(lambda: mapped(MAIN_TITLE, pid, min_width=600), timeout=30)
            self.assertTrue(mains, "main never showed")
            # The toolkit found the name in the theme and gave the window its
            # pixels, also when the window was up before the icon was installed.
            def window_icon():
                return subprocess.run(["xprop", "-id", str(mains[0]), "_NET_WM_ICON"], capture_output=True,
                                      text=True).stdout
            wait_until(lambda: "Icon (" in window_icon(), timeout=10)
            self.assertIn("Icon (", window_icon(), "the main window carries no icon")

            raise_window(mains[0])
            info = window_info(mains[0])
            open_menu(pid, info["x"] + 30, info["y"] + 12)  # the application menu, first of the bar
            key("Down", "Return")  # its first item: About
            about = wait_until(lambda: mapped("About Korvantis", pid, min_width=100), timeout=15)
            if not about:
                screenshot("about-dialog-missing.png")
            self.assertTrue(about, "the About dialog did not open")
            wait_until(lambda: window_painted(about[0]), timeout=30)
            window_shot(about[0], "about-dialog.png")
            # The dialog's logo is the application icon, in its colours: some
            # of the icon's blue sits in the upper part of the dialog.
            shot = window_shot(about[0], "about-dialog-probe.png")
            blue = subprocess.run(["convert", shot, "-crop", "100%x45%+0+0", "-fx",
                                   "(b > 0.7 && r < 0.6 && b - r > 0.3) ? 1 : 0", "-format", "%[fx:mean]", "info:"],
                                  capture_output=True, text=True).stdout.strip()
            os.remove(shot)
            self.assertGreater(float(blue or 0), 0.01, "no logo in the About dialog")
            key("Escape")


def keep(failures, lang):
    """The failures so far, as an artefact: kept also when the walk stops midway."""
    with open(os.path.join(artefact_dir(), "looks-failures-%s.txt" % lang), "w", encoding="utf-8") as f:
        f.write("\n".join(failures) + "\n")


class EveryScreen:
    """Every view and dialog of the signed-in drive manager, in both themes, in
    English and German, at the window's size: no text cut or wrapped where the
    layout gives it one line, nothing outside the window, no form control in
    the toolkit's look, every text at the contrast of WCAG AA, dialogs whose
    top edge stays put, and nothing of the page painted over a dialog's
    backdrop. The English run has a dark desktop and the German one a light
    one, so that each theme is also seen on a desktop of the other colour
    scheme. Sync's conflicts and safety pause, maintenance and an unreachable
    service are made for real and seen in both themes. The English pass also
    lays the texts of the other six catalogues into each screen and checks
    that they fit."""

    LANGUAGES = ()

    @classmethod
    def setUpClass(cls):
        import looks_walk
        global LOOKS_SEEDED
        if not LOOKS_SEEDED:
            demo = deployment()["demo"]
            SERVICE.harness("POST", "seed", {"user": {"email": demo["email"]}, "entries": looks_walk.looks_entries(REPO)})
            LOOKS_SEEDED = True
        english = looks.catalogues(REPO)
        cls.tables = {code: [(text, table[key]) for key, text in english["en"].items() if key in table and table[key] != text]
                      for code, table in english.items() if code not in ("en", "de")}

    def test_every_view_and_dialog_in_both_themes_and_languages(self):
        import looks_walk
        failures = []
        timings = []
        for lang in self.LANGUAGES:
            # The desktop's colour scheme against the program's theme: each
            # language's run has one pass in the theme opposite to it.
            desktop_dark = lang == "en_US"
            env = dict(SERVICE.program_env(), LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="",
                       GTK_THEME="Adwaita:dark" if desktop_dark else "Adwaita")
            with Korvantis(env=env) as app:
                demo = deployment()["demo"]
                # The first-run set-up comes with every new home.
                sign_in_with_password(app, demo["email"], demo["password"])
                looks_walk.wizard(looks_walk.Pass(app, lang.split("_")[0], "dark", (1080, 720), failures))
                land_in_drive_manager(app)
                for theme in ("dark", "light"):
                    looks_walk.set_theme(app, theme)
                    if app.execute("return matchMedia('(prefers-color-scheme: dark)').matches") != desktop_dark:
                        failures.append("%s/%s: the desktop's colour scheme is not the one arranged" % (lang, theme))
                    started = time.monotonic()
                    walk = looks_walk.Pass(app, lang.split("_")[0], theme, (1080, 720), failures,
                                           self.tables if (lang, theme) == ("en_US", "dark") else None)
                    try:
                        looks_walk.walk(walk)
                    finally:
                        keep(failures, lang)
                    timings.append("%s/%s %.0f s%s" % (lang, theme, time.monotonic() - started,
                                                        " (texts laid in: %s)" % walk.substituted if walk.substituted else ""))
                # What sync and the service bring about, once for both themes.
                started = time.monotonic()
                try:
                    looks_walk.states(app, lang.split("_")[0], failures, SERVICE, demo["email"])
                finally:
                    keep(failures, lang)
                timings.append("%s sync and service states %.0f s" % (lang, time.monotonic() - started))
        print("looks passes: " + ", ".join(timings), file=sys.stderr)
        self.assertEqual(failures, [], "\n".join(failures))


# One program run each, so that each fits a suite's time on a small machine.
class EveryScreenInEnglish(EveryScreen, unittest.TestCase):
    LANGUAGES = ("en_US",)


class EveryScreenInGerman(EveryScreen, unittest.TestCase):
    LANGUAGES = ("de_DE",)


class TrayPopup(unittest.TestCase):
    """The tray popup's page, in a driven window of the popup's size: signed in
    and up to date, syncing, paused, needing attention, with conflicts, with
    sync off and during maintenance,
    in both themes and in English and German, passes the checks of looks.py
    (one program run: the popup's own window has no driver, and its page
    switches theme and language itself). A state is put into the page's
    stores: what is checked is how it looks."""

    STATES = (
        ("up-to-date", {"syncEnabled": True}, {}),
        ("syncing", {"syncEnabled": True, "stats": {"isSyncing": True, "pendingCount": 4}}, {}),
        ("paused", {"syncEnabled": True, "stats": {"isPaused": True}}, {}),
        ("attention", {"syncEnabled": True, "stats": {"attentionCount": 2}}, {}),
        ("maintenance", {"syncEnabled": True}, {"isUnderMaintenance": True, "maintenanceMessage": ""}),
        ("conflicts", {"syncEnabled": True, "conflicts": 2}, {}),
        ("sync-off", {}, {}),
    )

    def test_every_state_in_both_themes_and_languages(self):
        import looks_walk
        failures = []
        with Korvantis(env=SERVICE.program_env()) as app:
            demo = deployment()["demo"]
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            main_url = app.url()
            app._session("POST", "/window", {"handle": app._session("POST", "/window/new", {"type": "window"})["handle"]})
            app._session("POST", "/window/rect", {"width": 380, "height": 540})
            app.navigate(main_url.split("?")[0].split("#")[0] + "?window=tray")
            app.wait_for("!!document.querySelector('[data-testid=tray-popup]')", 60)
            app.wait_for("!!document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('sync')", 60)
            windows = [w for w in find_windows(AUTOMATION_TITLE, pid=app.program_pid())
                       if window_info(w).get("width") == 380]
            self.assertTrue(windows, "the popup's driven window is not on the screen")
            text = "return document.querySelector('[data-testid=tray-popup]').textContent"
            for lang in ("en", "de"):
                before = app.execute(text)
                app.execute(looks_walk.STORE.replace("return ", "", 1) + ".locale = arguments[1]", "settings", lang)
                if lang != "en":
                    app.wait_for("document.querySelector('[data-testid=tray-popup]').textContent !== %s"
                                 % json.dumps(before), 15)
                for theme in ("dark", "light"):
                    app.execute(looks_walk.STORE + ".setTheme(arguments[1])", "settings", theme)
                    app.wait_for("document.documentElement.classList.contains(%s)" % json.dumps(theme), 15)
                    walk = looks_walk.Pass(app, lang, theme, (380, 540), failures)
                    walk.window = windows[0]
                    for name, sync, maintenance in self.STATES:
                        app.execute(STATE, sync, {"isUnderMaintenance": False, **maintenance})
                        walk.screen("tray-" + name)
        self.assertEqual(failures, [], "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
