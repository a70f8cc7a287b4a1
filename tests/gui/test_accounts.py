"""Two people on one machine, one after the other, in the real program against
the local service: the demo user syncs a folder holding files and signs out; a
second person makes an account in the sign-in view, gets the set-up wizard of
their own, is refused the first user's folder and syncs a folder of their own;
the service then holds none of the first user's entries in the second account.
The first user signs back in to their own setup: a new file of theirs
reaches the drive, and a new file on their drive comes down, without Sync
Now. The refusals read in both themes and in English and German, with no text
running out of its box."""

import json
import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import (click, land_in_drive_manager, leave_first_run_tour, pass_first_run_setup,  # noqa: E402
                          sign_in_with_password, text_of, type_into, view)
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from shell_helpers import painted_page_shot, pick_in_chooser, wait_until  # noqa: E402
from test_settings import OVERFLOWING  # noqa: E402

SERVICE = None
KEYRING = None
# What the first user keeps in the folder they sync, made before they sign in.
FIRST_USERS_FILES = {"first-user-notes.txt": "notes of the first user\n",
                     "Private/first-user-plan.md": "# the first user's plan\n"}
REFUSED = "Another account on this computer already syncs this folder"
# Whether an element lies wholly inside the part of its scrolling box that shows.
IN_SIGHT = """(() => {
  const e = document.querySelector(%s), r = e.getBoundingClientRect();
  for (let box = e.parentElement; box; box = box.parentElement) {
    if (!/(auto|scroll)/.test(getComputedStyle(box).overflowY)) continue;
    const b = box.getBoundingClientRect();
    if (r.top < b.top - 1 || r.bottom > b.bottom + 1) return false;
  }
  return r.bottom <= innerHeight;
})()"""


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def token_of(app):
    return wait_until(lambda: app.execute("return localStorage.getItem('korvantis_auth_token');"), timeout=30)


def checking_token(email, password):
    """A session of the test's own for reading an account's drive: the program's ends with each sign-out."""
    answer = SERVICE.api("POST", "login", {"email": email, "password": password, "device_name": "accounts check",
                                           "device_type": "desktop", "device_id": uuid.uuid4().hex})
    if answer.status != 200:
        raise RuntimeError("sign-in for the check failed: %d %s" % (answer.status, answer.text()))
    return answer.json()["token"]



def drive_names(token):
    """The names at the top of the account's drive."""
    return [e["name"] for e in SERVICE.all_entries(token)]


def every_name(token):
    """Every name anywhere in the account's drive (system folders included)."""
    out, folders = [], [None]
    while folders:
        for e in SERVICE.all_entries(token, folders.pop()):
            out.append(e["name"])
            if e.get("type") == "folder":
                folders.append(e["id"])
    return out


def sign_out(app):
    click(app, "[data-testid=open-settings]")
    app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
    click(app, "[data-testid=settings-footer-sign-out]")
    app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'", 30)


def create_account(app, person):
    click(app, "[data-testid=switch-mode]")
    app.wait_for("!!document.querySelector('[data-testid=name-row]')")
    for field in ("first_name", "last_name", "email", "password"):
        type_into(app, "[data-testid=auth-form] input[name=%s]" % field, person[field])
    type_into(app, "[data-testid=auth-form] input[name=password_confirmation]", person["password"])
    click(app, "[data-testid=auth-submit]")


def field_value(app, css):
    return app.execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;", css)


def to_scope_step(app):
    """From the wizard's first step to its sync folder, sync enabled."""
    app.wait_for("!!document.querySelector('[data-testid=wizard-continue]')", 90)
    click(app, "[data-testid=wizard-continue]")
    click(app, "[data-decision=enable]")
    click(app, "[data-testid=wizard-continue]")
    app.wait_for("document.querySelector('[data-testid=setup-wizard]')?.dataset.step === 'scope'"
                 " && !!document.querySelector('[data-testid=wizard-sync-root]').value", 30)


def enter_path(app, css, path):
    """Types a folder into a field and waits until the page has all of it: the
    keys reach the page after the typing returns, and a part of the path (a
    folder that holds another account's) is refused in its own right."""
    type_into(app, css, path)
    app.wait_for("document.querySelector(%s)?.value === %s" % (json.dumps(css), json.dumps(path)), 10)


def finish_set_up_in(app, root):
    """At the wizard's sync folder: takes `root` (no other account's), skips the
    vault, completes the set-up and waits for the drive manager (the wizard's
    view stays a moment after the set-up is complete)."""
    enter_path(app, "[data-testid=wizard-sync-root]", root)
    app.wait_for("!document.querySelector('[data-testid=wizard-root-other-account]')", 10)
    click(app, "[data-testid=wizard-continue]")
    click(app, "[data-vault=skip]")
    click(app, "[data-testid=wizard-continue]")
    click(app, "[data-testid=complete-setup]")
    app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)


def continue_blocked(app):
    return app.execute("return document.querySelector('[data-testid=wizard-continue]').disabled;")


def record_of_signed_in_account(app):
    return app.execute("const user = JSON.parse(localStorage.getItem('korvantis_cached_user') || '{}');"
                       "return JSON.parse(localStorage.getItem('korvantis_sync_manifest_v1:' + user.id) || 'null');")


class Journey(unittest.TestCase):
    def test_each_account_syncs_only_its_own_folder_and_the_first_resumes_with_automatic_sync(self):
        demo = SERVICE.settings["demo"]
        second = {"first_name": "Wilhelmina", "last_name": "Oyelaran", "password": "second-person-pw-1",
                  "email": "second-%s@korvantis.test" % uuid.uuid4().hex[:8]}
        with Korvantis(env=SERVICE.program_env()) as app:
            first_root = os.path.join(app.home, "Korvantis")
            for rel, content in FIRST_USERS_FILES.items():
                os.makedirs(os.path.dirname(os.path.join(first_root, rel)), exist_ok=True)
                with open(os.path.join(first_root, rel), "w", encoding="utf-8") as f:
                    f.write(content)

            # The demo user syncs the folder holding their files.
            sign_in_with_password(app, demo["email"], demo["password"])
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)
            pass_first_run_setup(app, sync_root=first_root)
            land_in_drive_manager(app)
            program_token = token_of(app)
            demo_token = checking_token(demo["email"], demo["password"])
            self.assertTrue(wait_until(lambda: {"first-user-notes.txt", "Private"} <= set(drive_names(demo_token)),
                                       timeout=120), "the first user's files never reached their drive")
            first_names = set(every_name(demo_token))
            sign_out(app)

            # A second person makes an account here and gets a set-up of their own.
            create_account(app, second)
            app.wait_for("['setup-required', 'drive-manager'].includes(document.querySelector('[data-view]')?.dataset.view)",
                         60)
            self.assertEqual(view(app), "setup-required", "the new account was not given the set-up wizard")
            to_scope_step(app)
            own_root = field_value(app, "[data-testid=wizard-sync-root]")
            self.assertEqual(own_root, first_root + "-2", "the wizard proposed the first user's folder")
            # The first user's folder, or one inside it, is refused, and the wizard says why.
            for refused in (first_root, os.path.join(first_root, "Private")):
                enter_path(app, "[data-testid=wizard-sync-root]", refused)
                app.wait_for("!!document.querySelector('[data-testid=wizard-root-other-account]')", 10)
                self.assertIn(REFUSED, text_of(app, "[data-testid=wizard-root-other-account]"))
                self.assertTrue(continue_blocked(app))
            finish_set_up_in(app, own_root)
            # The tour is the new account's first too.
            leave_first_run_tour(app, timeout=30)
            self.assertNotEqual(token_of(app), program_token)
            second_token = checking_token(second["email"], second["password"])

            app.wait_for("!!document.querySelector('[data-testid=sync-pill-sync-now]')"
                         " && !document.querySelector('[data-testid=sync-pill-sync-now]').disabled", 90)
            started = app.execute("return Date.now();")
            click(app, "[data-testid=sync-pill-sync-now]")
            app.wait_for("(() => { const r = JSON.parse(localStorage.getItem('korvantis_sync_manifest_v1:'"
                         " + JSON.parse(localStorage.getItem('korvantis_cached_user')).id) || '{}');"
                         " return r.lastFullSyncAt >= %d; })()" % started, 90)
            # The service: the second account holds none of the first one's entries.
            self.assertEqual(sorted(set(every_name(second_token)) & first_names), [])
            self.assertEqual(sorted(os.listdir(own_root)), [".korvantis_sync"])
            for rel, content in FIRST_USERS_FILES.items():
                with open(os.path.join(first_root, rel), encoding="utf-8") as f:
                    self.assertEqual(f.read(), content)

            # The first user comes back to their own setup, with automatic sync running.
            sign_out(app)
            back = app.execute("return Date.now();")
            sign_in_with_password(app, demo["email"], demo["password"])
            app.wait_for("['setup-required', 'drive-manager'].includes(document.querySelector('[data-view]')?.dataset.view)",
                         60)
            self.assertEqual(view(app), "drive-manager", "the first user was asked to set up again")
            land_in_drive_manager(app)
            self.assertEqual(record_of_signed_in_account(app)["syncRootPath"], first_root)
            # The pass that resumes their sync has run; what comes next comes by itself.
            app.wait_for("(() => { const r = JSON.parse(localStorage.getItem('korvantis_sync_manifest_v1:'"
                         " + JSON.parse(localStorage.getItem('korvantis_cached_user')).id) || '{}');"
                         " return r.lastFullSyncAt >= %d; })()" % back, 90)
            with open(os.path.join(first_root, "arrived-by-itself.txt"), "w", encoding="utf-8") as f:
                f.write("no Sync Now for this one\n")
            self.assertTrue(wait_until(lambda: "arrived-by-itself.txt" in drive_names(demo_token), timeout=120, step=1),
                            "a new local file did not reach the drive without Sync Now")
            self.assertNotIn("arrived-by-itself.txt", every_name(second_token))
            # A change on their drive from another device comes down by itself too.
            SERVICE.harness("POST", "seed", {"user": {"email": demo["email"]}, "token": False,
                                             "entries": [{"name": "from-another-device.txt", "content": "made elsewhere\n"}]})
            came = os.path.join(first_root, "from-another-device.txt")
            self.assertTrue(wait_until(lambda: os.path.isfile(came), timeout=120, step=1),
                            "a new file on the drive did not come down without Sync Now")
            self.assertFalse(os.path.exists(os.path.join(own_root, "from-another-device.txt")))


class Looks(unittest.TestCase):
    """The refusal in the wizard, in the sync settings' folder pairs and for their
    sync folder, in both themes, in English and German."""

    # Each language: how the refusal begins, and the title of the folder chooser.
    LANGS = {"en_US": ("Another account on this computer", "Select Korvantis Sync Folder"),
             "de_DE": ("Ein anderes Konto auf diesem Computer", "Korvantis-Synchronisierungsordner auswählen")}

    def look(self, app, name, css):
        # Two frames first, so that the picture is of this state (the scroll
        # included) and not of one before it.
        app.execute_async("const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        self.assertTrue(painted_page_shot(app, name, css), name + " was never drawn")

    def in_theme(self, app, theme):
        app.reload_in_theme(theme)

    def refused_in_wizard(self, app, other_root, lang, theme, expected):
        to_scope_step(app)
        enter_path(app, "[data-testid=wizard-sync-root]", other_root)
        app.wait_for("!!document.querySelector('[data-testid=wizard-root-other-account]')", 10)
        self.assertTrue(text_of(app, "[data-testid=wizard-root-other-account]").startswith(expected))
        self.assertTrue(continue_blocked(app))
        self.assertEqual(app.execute(OVERFLOWING, "[data-testid=setup-wizard]"), [])
        self.look(app, "accounts-wizard-refused-%s-%s.png" % (lang, theme), "[data-testid=wizard-root-other-account]")

    def refused_in_settings(self, app, other_root, lang, theme, expected):
        click(app, "[data-testid=open-settings]")
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
        click(app, "[role=tab][data-tab=sync]")
        click(app, "[data-subtab=mappings]")
        click(app, "[data-testid=settings-pair-add]")
        enter_path(app, "[data-testid=settings-pair-local]", os.path.join(other_root, "Photos"))
        click(app, "[data-testid=settings-pair-save]")
        app.wait_for("!!document.querySelector('[data-testid=settings-pair-error]')", 10)
        self.assertTrue(text_of(app, "[data-testid=settings-pair-error]").startswith(expected))
        # The form runs below the fold: the refusal is scrolled into sight.
        app.wait_for(IN_SIGHT % json.dumps("[data-testid=settings-pair-error]"), 10)
        self.assertEqual(app.execute(OVERFLOWING, "[data-testid=settings-modal]"), [])
        self.look(app, "accounts-settings-refused-%s-%s.png" % (lang, theme), "[data-testid=settings-pair-error]")

    def refused_as_root_in_settings(self, app, other_root, lang, theme, expected, chooser):
        """The settings window open: a folder inside the other account's picked as this one's sync folder
        (one whose name begins no other in its folder, which the chooser's completion could take instead)."""
        inside = os.path.join(other_root, "Photos")
        click(app, "[data-subtab=folders]")
        click(app, "[data-testid=settings-sync-root-change]")
        pick_in_chooser(chooser, inside)
        app.wait_for("!!document.querySelector('[data-testid=settings-sync-root-refused]')", 20)
        self.assertTrue(text_of(app, "[data-testid=settings-sync-root-refused]").startswith(expected))
        self.assertIn(inside, text_of(app, "[data-testid=settings-sync-root-refused]"))
        self.assertEqual(text_of(app, "[data-testid=settings-sync-root]"), other_root + "-2",
                         "the refused folder became the sync folder")
        self.assertEqual(app.execute(OVERFLOWING, "[data-testid=settings-modal]"), [])
        self.look(app, "accounts-settings-root-refused-%s-%s.png" % (lang, theme),
                  "[data-testid=settings-sync-root-refused]")

    def test_the_refusal_reads_in_both_themes_and_languages(self):
        for lang, (expected, chooser) in self.LANGS.items():
            email = "looks-%s-%s@korvantis.test" % (lang.lower(), uuid.uuid4().hex[:6])
            SERVICE.harness("POST", "seed", {"user": {"email": email, "password": "looks-pw-1", "first_name": "Lou",
                                                      "last_name": "Looks"}, "entries": [], "token": False})
            env = dict(SERVICE.program_env(), LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
            with Korvantis(env=env) as app:
                other_root = os.path.join(app.home, "Korvantis")
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'", 60)
                # Another account of this machine syncs the default folder.
                os.makedirs(os.path.join(other_root, "Photos"))
                app.execute("localStorage.setItem('korvantis_sync_manifest_v1:900001', JSON.stringify("
                            "{version: 1, syncRootPath: arguments[0], folderPairs: [], entries: {}}));", other_root)
                sign_in_with_password(app, email, "looks-pw-1")
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)
                with self.subTest(lang=lang, theme="dark", screen="wizard"):
                    self.refused_in_wizard(app, other_root, lang, "dark", expected)
                self.in_theme(app, "light")
                with self.subTest(lang=lang, theme="light", screen="wizard"):
                    self.refused_in_wizard(app, other_root, lang, "light", expected)
                finish_set_up_in(app, other_root + "-2")
                land_in_drive_manager(app)
                with self.subTest(lang=lang, theme="light", screen="settings"):
                    self.refused_in_settings(app, other_root, lang, "light", expected)
                    self.refused_as_root_in_settings(app, other_root, lang, "light", expected, chooser)
                self.in_theme(app, "dark")
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                             " && !!document.querySelector('[data-testid=drive-area]')", 60)
                with self.subTest(lang=lang, theme="dark", screen="settings"):
                    self.refused_in_settings(app, other_root, lang, "dark", expected)
                    self.refused_as_root_in_settings(app, other_root, lang, "dark", expected, chooser)


if __name__ == "__main__":
    unittest.main()
