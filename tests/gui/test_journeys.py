"""Journeys of a user through the real program, against the local service:
signing in with a password, signing in through a social provider (the
program's own loopback listener receives the browser's redirect), two people
signing in one after the other (one making an account in the sign-in view),
and making a folder from the menu bar."""

import json
import os
import plistlib
import sys
import unittest
import urllib.parse
import uuid
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import (click, land_in_drive_manager, record_event, recorded, sign_in_with_password,  # noqa: E402
                          text_of, type_into, view)
from journey_service import (http, secret_items, StandInBrowser, start_service_and_keyring,  # noqa: E402
                             stop_service_and_keyring)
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
            self.assertEqual(text_of(app, "[data-testid=auth-error]").strip(),
                             "The browser's answer did not belong to this sign-in. Please start it again.")
            self.assertEqual(view(app), "login")
            # The refused redirect used the listener up; a new attempt gets a new one.
            link, again = self.start_and_take_link(app, browser)
            self.assertNotEqual(again["state"], query["state"])
            self.assertEqual(self.choose_account(link).status, 200)
            land_in_drive_manager(app)

    def test_a_cancelled_sign_in_leaves_nothing_of_what_its_browser_brings_back(self):
        app, browser = program()
        with app:
            app.wait_for("!!document.querySelector('[data-testid=social-buttons] [data-provider=google]')")
            app.execute(NOTE_THE_END_OF_THE_WAIT)
            link, query = self.start_and_take_link(app, browser)
            click(app, "[data-testid=cancel-waiting]")
            app.wait_for("!!document.querySelector('[data-testid=auth-form]')")
            # The core's wait goes on; it ends once the browser comes back (here
            # with an answer of another sign-in), and the page is then told.
            self.assertFalse(app.execute("return window.__waitEnded === true;"))
            answer = self.choose_account(link, state="forged-" + uuid.uuid4().hex)
            self.assertEqual((answer.status, urllib.parse.urlsplit(answer.url).port), (400, int(query["port"])))
            app.wait_for("window.__waitEnded === true")
            self.assertFalse(app.execute("return !!document.querySelector('[role=alert]');"),
                             "the sign-in view shows %r" % text_of(app, "[role=alert]"))
            self.assertEqual(view(app), "login")


# Notes when the page has taken the answer of the core's sign-in wait: once the
# answer arrives, the page's own handling of it runs to its end before a timer does.
NOTE_THE_END_OF_THE_WAIT = """
const bridge = window.webkit.messageHandlers.bridge;
const post = bridge.postMessage.bind(bridge);
bridge.postMessage = (message) => {
  const answer = post(message);
  if (message.cmd === 'wait_for_oauth_callback') {
    const ended = () => setTimeout(() => (window.__waitEnded = true));
    answer.then(ended, ended);
  }
  return answer;
};
"""

GROUPS = ("K3R8W2Q7L5.group.io.korvantis", "group.io.korvantis")
# The application-group stores of a sign-in: for each group, its suite and the
# property lists in and beside its container.
GROUP_STORES = sorted(path for g in GROUPS for path in (
    "Library/Group Containers/%s/Library/Preferences/%s.plist" % (g, g),
    "Library/Group Containers/%s/auth.plist" % g,
    "Library/Group Containers/%s/%s.plist" % (g, g),
    "Library/Preferences/%s.plist" % g))


def group_stores(home):
    """Every file the application groups have under the program's HOME, read as a property list."""
    root = os.path.join(home, ".local", "share", "korvantis", "home")
    stores = {}
    for top, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                stores[os.path.relpath(os.path.join(top, name), root)] = plistlib.load(f)
    return stores


def credentials_file(home):
    return os.path.join(home, ".local", "share", "com.belcomare.korvantis.desktop", "credentials.json")


def token_items():
    return [i for i in secret_items() if i["attributes"].get("account") == "auth_token"]


class TwoPeopleOneAfterTheOther(unittest.TestCase):
    """The demo user signs in and out; a second person makes an account in the
    sign-in view and signs in; then the demo user comes back."""

    def hand_overs(self, app):
        return app.driver_log().count("[Korvantis] Synced credentials to App Group")

    def clears(self, app):
        return app.driver_log().count("[Korvantis] Cleared credentials from App Group")

    def signed_in_token(self, app):
        return shell_helpers.wait_until(lambda: app.execute("return localStorage.getItem('korvantis_auth_token');"),
                                        timeout=30)

    def user_reads(self):
        return SERVICE.harness("GET", "requests")["counts"].get("GET /api/client/v1/user", 0)

    def sign_out(self, app):
        click(app, "[data-testid=open-settings]")
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
        click(app, "[data-testid=settings-footer-sign-out]")
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'", 30)

    def assert_stores_name_only_the_service(self, app):
        """Every store of both groups is there, holds the service's address and no token."""
        stores = group_stores(app.home)
        self.assertEqual(sorted(stores), GROUP_STORES)
        for path, values in stores.items():
            self.assertEqual(values, {"api_base_url": SERVICE.base + "/api/client/v1/"}, path)

    def assert_handed_over(self, app, token, times):
        self.assertTrue(shell_helpers.wait_until(lambda: self.hand_overs(app) >= times, timeout=30),
                        "the credentials were never handed over")
        self.assertEqual(self.hand_overs(app), times)
        self.assertTrue(shell_helpers.wait_until(lambda: [i["secret"] for i in token_items()] == [token], timeout=20),
                        "the secret store holds %r" % token_items())
        self.assertEqual(token_items()[0]["attributes"]["access_group"], GROUPS[0])
        self.assert_stores_name_only_the_service(app)
        with open(credentials_file(app.home), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"server_url": SERVICE.base + "/api/client/v1/"})

    def assert_signed_out(self, app, clears):
        self.assertTrue(shell_helpers.wait_until(lambda: self.clears(app) >= clears, timeout=30), "nothing was cleared")
        self.assertEqual(self.clears(app), clears)
        self.assertTrue(shell_helpers.wait_until(lambda: not token_items(), timeout=20),
                        "the secret store still holds %r" % token_items())
        self.assertFalse(os.path.exists(credentials_file(app.home)), "the credentials file outlived the sign-out")
        # The stores still name the service after a sign-out, so the drive's
        # plug-in knows where it would sign in again.
        self.assert_stores_name_only_the_service(app)
        self.assertFalse(app.execute("return !!document.querySelector('[role=alert]');"),
                         "the sign-in view shows %r" % text_of(app, "[role=alert]"))

    def test_each_sign_in_is_handed_over_once_and_each_sign_out_clears_it(self):
        demo = SERVICE.settings["demo"]
        second = {"first_name": "Wilhelmina", "last_name": "Oyelaran-Lindqvist", "password": "second-person-pw-1",
                  "email": "second-%s@korvantis.test" % uuid.uuid4().hex[:8]}
        app, _ = program()
        with app:
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            token = self.signed_in_token(app)
            self.assert_handed_over(app, token, 1)

            # Changes in the drive make the page read the user again; the
            # credentials stay as they are, and so does the hand-over.
            for n in range(3):
                reads = self.user_reads()
                SERVICE.api("POST", "drive/folders", {"name": "Read again %d %s" % (n, uuid.uuid4().hex[:6])}, token=token)
                self.assertTrue(shell_helpers.wait_until(lambda: self.user_reads() > reads, timeout=60),
                                "the page did not read the user after a change in the drive")
            self.assertEqual(self.hand_overs(app), 1)

            self.sign_out(app)
            self.assert_signed_out(app, 1)

            # The second person: no account yet, so the password is refused...
            sign_in_with_password(app, second["email"], second["password"])
            app.wait_for("!!document.querySelector('[data-testid=auth-error]')")
            # ...and the form for a new account starts without that message.
            click(app, "[data-testid=switch-mode]")
            app.wait_for("!!document.querySelector('[data-testid=name-row]')")
            self.assertFalse(app.execute("return !!document.querySelector('[role=alert]');"))
            self.assertEqual(text_of(app, "[data-testid=auth-title]").strip(), "Create your Korvantis account")
            for field in ("first_name", "last_name", "email", "password", "password_confirmation"):
                type_into(app, "[data-testid=auth-form] input[name=%s]" % field,
                          second["password"] if field == "password_confirmation" else second[field])
            click(app, "[data-testid=auth-submit]")
            land_in_drive_manager(app)
            second_token = self.signed_in_token(app)
            self.assertNotEqual(second_token, token)
            account = SERVICE.api("GET", "user", token=second_token).json()
            self.assertEqual(account.get("data", account)["email"], second["email"])
            self.assert_handed_over(app, second_token, 2)

            self.sign_out(app)
            self.assert_signed_out(app, 2)
            self.assertEqual(text_of(app, "[data-testid=auth-title]").strip(), "Welcome to Korvantis")
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            self.assert_handed_over(app, self.signed_in_token(app), 3)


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
