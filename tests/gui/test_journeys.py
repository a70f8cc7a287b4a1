"""Journeys of a user through the real program, against the local service:
signing in with a password, signing in through a social provider (the
program's own loopback listener receives the browser's redirect), and making a
folder from the menu bar."""

import os
import sys
import unittest
import urllib.parse
import uuid
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import (click, land_in_drive_manager, record_event, recorded, sign_in_with_password,  # noqa: E402
                          text_of, type_into, view)
from journey_service import http, StandInBrowser, start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
import shell_helpers  # noqa: E402

MAIN_TITLE = "Korvantis"
SERVICE = None
KEYRING = None


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def program():
    """The program pointed at the service, with a stand-in browser as the
    default one of its HOME."""
    app = Korvantis(env=SERVICE.program_env())
    return app, StandInBrowser(app.home)


def shown_in_drive(app, names, timeout=30):
    """Waits until the drive area shows every name; returns those it never showed."""
    def missing():
        shown = text_of(app, "[data-testid=drive-area]") or ""
        return [n for n in names if n not in shown]
    shell_helpers.wait_until(lambda: not missing(), timeout=timeout)
    return missing()


def root_names_a_user_sees(token):
    # System folders (camera uploads, downloads) live in the sidebar, not among the root's entries.
    return [e["name"] for e in SERVICE.root_entries(token) if not e.get("folder_type")]


class FormFields(HTMLParser):
    """The action, method, encoding and fields (values and input types) of the first form of a page."""

    def __init__(self):
        super().__init__()
        self.action = None
        self.method = self.enctype = None
        self.fields = {}
        self.types = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = a.get("action")
            self.method = (a.get("method") or "get").lower()
            self.enctype = a.get("enctype")
        elif tag == "input" and a.get("name"):
            self.fields.setdefault(a["name"], a.get("value") or "")
            self.types.setdefault(a["name"], a.get("type") or "text")


class PasswordSignIn(unittest.TestCase):
    def test_demo_account_signs_in_and_sees_its_drive(self):
        demo = SERVICE.settings["demo"]
        token = SERVICE.demo_token()
        expected = root_names_a_user_sees(token)
        self.assertIn("Documents", expected)
        app, _ = program()
        with app:
            record_event(app, "auth-state-changed")
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            self.assertEqual(shown_in_drive(app, expected), [])
            self.assertIn("Demo", text_of(app, "[data-testid=signed-in-user]"))
            # The core was told: its broadcast came back to the page.
            self.assertIn(True, recorded(app, "auth-state-changed"))
            with open(os.path.join(shell_helpers.artefact_dir(), "journey-signed-in.png"), "wb") as f:
                f.write(app.screenshot())

    def test_wrong_password_keeps_the_sign_in_view_with_the_services_message(self):
        demo = SERVICE.settings["demo"]
        app, _ = program()
        with app:
            record_event(app, "auth-state-changed")
            sign_in_with_password(app, demo["email"], demo["password"] + "-wrong")
            app.wait_for("!!document.querySelector('[data-testid=auth-error]')")
            self.assertEqual(text_of(app, "[data-testid=auth-error]").strip(),
                             "These credentials do not match our records.")
            self.assertEqual(view(app), "login")
            self.assertNotIn(True, recorded(app, "auth-state-changed"))


class SocialSignIn(unittest.TestCase):
    def start_and_take_link(self, app, browser, provider="google"):
        """Clicks the provider's button; returns the link the program handed
        to the browser, parsed."""
        before = len(browser.links())
        click(app, "[data-testid=social-buttons] [data-provider=%s]" % provider)
        app.wait_for("!!document.querySelector('[data-testid=social-waiting]')")
        links = shell_helpers.wait_until(lambda: browser.links()[before:], timeout=30)
        self.assertEqual(len(links), 1, "the program opened %r" % links)
        link = urllib.parse.urlsplit(links[0])
        base = urllib.parse.urlsplit(SERVICE.base)
        self.assertEqual((link.scheme, link.netloc, link.path),
                         (base.scheme, base.netloc, "/auth/%s/redirect" % provider))
        query = dict(urllib.parse.parse_qsl(link.query))
        self.assertTrue(query.get("state"))
        self.assertTrue(1 <= int(query["port"]) <= 65535)
        return links[0], query

    def choose_account(self, link, **override):
        """Plays the browser on the provider's page: submits its account form
        (with fields overridden) and follows the redirect to the program."""
        page = http("GET", link)
        self.assertEqual(page.status, 200, page.text())
        form = FormFields()
        form.feed(page.text())
        self.assertEqual(form.fields.get("email"), SERVICE.settings["demo"]["email"])
        fields = dict(form.fields, **override)
        target = urllib.parse.urljoin(link, form.action) + "?" + urllib.parse.urlencode(fields)
        return http("GET", target)

    def test_the_browser_redirect_reaches_the_listener_and_signs_in(self):
        app, browser = program()
        with app:
            record_event(app, "auth-state-changed")
            app.wait_for("!!document.querySelector('[data-testid=social-buttons] [data-provider=google]')")
            link, query = self.start_and_take_link(app, browser)
            answer = self.choose_account(link)
            # The redirect went to the program's own listener on loopback.
            landed = urllib.parse.urlsplit(answer.url)
            self.assertEqual((landed.hostname, landed.port), ("127.0.0.1", int(query["port"])))
            self.assertEqual(dict(urllib.parse.parse_qsl(landed.query))["state"], query["state"])
            self.assertEqual(answer.status, 200)
            self.assertIn("Authentication Complete", answer.text())
            land_in_drive_manager(app)
            self.assertIn("Demo", text_of(app, "[data-testid=signed-in-user]"))
            self.assertEqual(shown_in_drive(app, ["Documents", "Pictures"]), [])
            self.assertIn(True, recorded(app, "auth-state-changed"))

    def test_a_redirect_with_another_state_is_refused_and_a_new_attempt_succeeds(self):
        app, browser = program()
        with app:
            app.wait_for("!!document.querySelector('[data-testid=social-buttons] [data-provider=google]')")
            link, query = self.start_and_take_link(app, browser)
            answer = self.choose_account(link, state="forged-" + uuid.uuid4().hex)
            self.assertEqual(urllib.parse.urlsplit(answer.url).port, int(query["port"]))
            self.assertEqual((answer.status, answer.text()), (400, "Invalid OAuth state"))
            app.wait_for("!!document.querySelector('[data-testid=auth-error]')")
            self.assertIn("Invalid OAuth state", text_of(app, "[data-testid=auth-error]"))
            self.assertEqual(view(app), "login")
            # The refused redirect used the listener up; a new attempt gets a new one.
            link, again = self.start_and_take_link(app, browser)
            self.assertNotEqual(again["state"], query["state"])
            self.assertEqual(self.choose_account(link).status, 200)
            land_in_drive_manager(app)


class DriveManager(unittest.TestCase):
    def main_window(self, app):
        pid = app.program_pid()
        mains = shell_helpers.wait_until(
            lambda: [w for w in find_windows(MAIN_TITLE, pid=pid)
                     if window_info(w).get("mapped") and window_info(w)["width"] > 600], timeout=30)
        self.assertTrue(mains, "the main window never showed")
        return mains[0]

    def test_new_folder_from_the_menu_bar_is_made_in_the_drive(self):
        demo = SERVICE.settings["demo"]
        # Not only ASCII: the name travels in a signed JSON body.
        name = "Pläne – %s" % uuid.uuid4().hex[:8]
        app, _ = program()
        with app:
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            self.assertEqual(shown_in_drive(app, ["Documents"]), [])
            record_event(app, "menu-new-folder")
            window = self.main_window(app)
            shell_helpers.raise_window(window)
            info = window_info(window)
            # "File" is the second title of the bar, at its top left.
            shell_helpers.open_menu(app.program_pid(), info["x"] + 95, info["y"] + 12)
            shell_helpers.screenshot("journey-file-menu.png")
            shell_helpers.key("Down", "Return")
            app.wait_for("!!document.querySelector('[data-testid=new-folder-modal]')", 60)
            self.assertEqual(recorded(app, "menu-new-folder"), [None])
            type_into(app, "[data-testid=new-folder-name]", name)
            click(app, "[data-testid=new-folder-create]")
            app.wait_for("!document.querySelector('[data-testid=new-folder-modal]')", 60)
            made = shell_helpers.wait_until(
                lambda: [e for e in SERVICE.root_entries(SERVICE.demo_token()) if e["name"] == name], timeout=60)
            self.assertEqual([e["type"] for e in made], ["folder"])
            self.assertEqual(shown_in_drive(app, [name]), [])


if __name__ == "__main__":
    unittest.main()
