"""The real program staying current and talking back, against the local
service: a folder made through the service's API appears in the open drive
view by itself (over the realtime channel), an update signed with a key made
here is offered and its card opens the packages page, a tampered manifest is
refused, maintenance and an unreachable service are shown and cleared, and
the crash report of an earlier run reaches the analytics host once, at its
own time, with no secret in anything that was sent."""

import base64
import calendar
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, land_in_drive_manager, text_of  # noqa: E402
from journey_service import LocalService, StandInBrowser, UnlockedKeyring  # noqa: E402
from journey_service import http as http_call  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
import shell_helpers  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402

NEWER_VERSION = "9.9.9"
# The maintenance store's re-check while the service is unreachable, and the
# time-out of its status request.
UNREACHABLE_CHECK_S = 15
STATUS_TIMEOUT_S = 8
CRASH_AT = int(time.time()) - 3600


class UpdateServer:
    """A loopback update server whose manifest is signed with a key made now."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvantis-updates-")
        self.httpd = None

    def _minisign(self, *args):
        subprocess.run(["minisign", *args], check=True, capture_output=True, stdin=subprocess.DEVNULL)

    def start(self):
        self._minisign("-G", "-W", "-p", self.path("key.pub"), "-s", self.path("key.sec"))
        with open(self.path("korvantis.deb"), "wb") as f:
            f.write(b"package bytes")
        self._minisign("-S", "-s", self.path("key.sec"), "-m", self.path("korvantis.deb"))
        handler = functools.partial(_QuietHandler, directory=self.dir)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.publish(NEWER_VERSION)
        return self

    def path(self, name):
        return os.path.join(self.dir, name)

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d/latest.json" % self.httpd.server_address[1]

    def pubkey(self):
        with open(self.path("key.pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def manifest(self, version):
        with open(self.path("korvantis.deb.minisig"), "rb") as f:
            package_signature = base64.b64encode(f.read()).decode()
        url = self.endpoint.replace("latest.json", "korvantis.deb")
        entry = {"url": url, "signature": package_signature}
        return json.dumps({"version": version, "notes": "Faster sync and a calmer tray.",
                           "pub_date": "2024-05-01T10:00:00Z",
                           "platforms": {"linux-x86_64": entry, "linux-aarch64": entry}})

    def publish(self, version):
        with open(self.path("latest.json"), "w", encoding="utf-8") as f:
            f.write(self.manifest(version))
        if os.path.exists(self.path("latest.json.minisig")):
            os.remove(self.path("latest.json.minisig"))
        self._minisign("-S", "-s", self.path("key.sec"), "-m", self.path("latest.json"))

    def tamper(self, version):
        """Changes the manifest after it was signed."""
        with open(self.path("latest.json"), "w", encoding="utf-8") as f:
            f.write(self.manifest(version))

    def stop(self):
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


SERVICE = KEYRING = UPDATES = None


def setUpModule():
    global SERVICE, KEYRING, UPDATES
    KEYRING = UnlockedKeyring().start()
    SERVICE = LocalService().start()
    UPDATES = UpdateServer().start()


def tearDownModule():
    for part in (UPDATES, SERVICE, KEYRING):
        if part is not None:
            part.stop()


def page_has(app, css):
    return app.execute("return !!document.querySelector(arguments[0]);", css)


def keep_screenshot(app, name):
    path = os.path.join(shell_helpers.artefact_dir(), name)
    with open(path, "wb") as f:
        f.write(app.screenshot())
    return path


class StayingCurrent(unittest.TestCase):
    """One run of the program, signed in with the demo account; the steps
    build on each other in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvantis-tmp-")
        with open(os.path.join(cls.tmp, "korvantis_desktop_panic.json"), "w", encoding="utf-8") as f:
            json.dump({"location": "desktop/lib/run.cpp:63", "payload": "index out of range",
                       "timestamp": CRASH_AT, "type": "desktop_native_panic"}, f)
        SERVICE.harness("DELETE", "analytics")
        # The season's decoration, chosen by the service for everybody.
        SERVICE.harness("PUT", "config", {"settings": {"active_seasonal_effect": "snow"}})
        env = dict(SERVICE.program_env(), TMPDIR=cls.tmp,
                   KORVANTIS_ANALYTICS_HOST=SERVICE.base + "/__test/analytics",
                   KORVANTIS_UPDATER_ENDPOINT=UPDATES.endpoint, KORVANTIS_UPDATER_PUBKEY=UPDATES.pubkey())
        cls.app = Korvantis(env=env)
        cls.browser = StandInBrowser(cls.app.home)
        cls.app.start()
        try:
            demo = SERVICE.settings["demo"]
            sign_in_with_password(cls.app, demo["email"], demo["password"])
            land_in_drive_manager(cls.app)
            cls.app.wait_for("!!document.querySelector('[data-testid=drive-area]')")
            cls.token = SERVICE.demo_token()
        except Exception:
            cls.app.quit()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.quit()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_1_a_folder_made_elsewhere_appears_without_any_user_action(self):
        app = self.app
        user_id = SERVICE.api("GET", "user", token=self.token).json()["data"]["id"]
        channel = "private-user.%d" % user_id
        # Both windows hold their socket on the user's channel.
        sockets = shell_helpers.wait_until(lambda: [c for c in SERVICE.harness("GET", "realtime")["connections"]
                                                    if channel in c["channels"]], timeout=20)
        self.assertGreaterEqual(len(sockets), 1)
        name = "Made elsewhere %s" % uuid.uuid4().hex[:6]
        made = SERVICE.api("POST", "drive/folders", {"name": name}, token=self.token)
        self.assertLess(made.status, 300, made.text())
        # Well inside the polling interval: the channel brought it.
        app.wait_for("(document.querySelector('[data-testid=drive-area]')?.innerText || '').includes(%s)"
                     % json.dumps(name), timeout=12)
        self.assertTrue(page_has(app, "canvas[data-testid=seasonal-effects][data-effect=snow]"))
        keep_screenshot(app, "realtime-folder-appeared.png")
        shell_helpers.screenshot("realtime-folder-appeared-screen.png")

    def test_1b_a_file_sent_to_a_file_request_appears_in_its_open_folder(self):
        app = self.app
        folder = "Requested %s" % uuid.uuid4().hex[:6]
        made = SERVICE.api("POST", "drive/requests", {"name": folder, "new_folder_name": folder}, token=self.token)
        self.assertLess(made.status, 300, made.text())
        request = made.json()["data"]
        folder_id = request["drive_entry_id"]
        # The user opens the request's folder and waits there.
        # (The sidebar's folder tree names folders the same way; the card is in the workspace.)
        app.wait_for("!!document.querySelector('[data-drive-workspace] [data-drive-folder-id=\"%s\"]')" % folder_id, timeout=20)
        app.execute("document.querySelector('[data-drive-workspace] [data-drive-folder-id=\"%s\"]').dispatchEvent("
                    "new MouseEvent('dblclick', {bubbles: true}))" % folder_id)
        app.wait_for("(document.querySelector('[data-testid=drive-area]')?.innerText || '').includes(%s)"
                     % json.dumps(folder), timeout=10)
        # Somebody sends a file through the request's public page.
        boundary = uuid.uuid4().hex
        body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"from-a-stranger.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nhello\r\n--%s--\r\n" % (boundary, boundary)).encode()
        sent = http_call("POST", request["url"], body,
                    {"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertEqual(sent.status, 201, sent.text())
        app.wait_for("(document.querySelector('[data-testid=drive-area]')?.innerText || '').includes('from-a-stranger')",
                     timeout=12)
        keep_screenshot(app, "realtime-file-request-fulfilled.png")

    def test_2_the_crash_report_of_an_earlier_run_is_sent_once_at_its_own_time(self):
        def crashes():
            return [e for e in SERVICE.harness("GET", "analytics")["events"]
                    if e["event"] == "$exception" and e["properties"].get("$exception_type") == "DesktopNativePanic"]
        shell_helpers.wait_until(crashes, timeout=30)
        time.sleep(2)  # both windows have started; a second copy would be here by now
        sent = crashes()
        self.assertEqual(len(sent), 1, [(e["event"], e["properties"].get("$exception_type")) for e in
                                        SERVICE.harness("GET", "analytics")["events"]])
        self.assertEqual(sent[0]["properties"]["$exception_message"], "index out of range", sent[0])
        self.assertIsInstance(sent[0]["timestamp"], str, sent[0])
        at = calendar.timegm(time.strptime(sent[0]["timestamp"][:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertLess(abs(at - CRASH_AT), 5, sent[0]["timestamp"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "korvantis_desktop_panic.json")))
        opened = [e for e in SERVICE.harness("GET", "analytics")["events"] if e["event"] == "app_opened"]
        self.assertGreaterEqual(len(opened), 1)

    def test_3_a_signed_update_is_offered_and_its_card_opens_the_packages_page(self):
        app = self.app
        app.wait_for("!!document.querySelector('[data-testid=update-available]')", timeout=20)
        self.assertEqual(text_of(app, "[data-testid=update-version]").strip(), "v" + NEWER_VERSION)
        self.assertEqual(text_of(app, "[data-testid=update-install]").strip(), "View Linux Packages")
        keep_screenshot(app, "realtime-update-card.png")
        click(app, "[data-testid=update-install]")
        links = shell_helpers.wait_until(self.browser.links, timeout=15)
        self.assertIn(SERVICE.base + "/apps#linux-packages", links)
        app.wait_for("!document.querySelector('[data-testid=update-available]')", timeout=10)

    def test_4_a_tampered_manifest_is_refused_and_a_check_asked_for_says_so(self):
        app = self.app
        UPDATES.tamper("10.0.0")
        # What the menus' "Check for Updates" sends to the page.
        app.execute("window.__KORVANTIS_EVENTS__.emit('check-for-updates', null)")
        app.wait_for("!!document.querySelector('[data-testid=update-check-failed]')", timeout=20)
        # On Linux the reason is said in the user's words; the signature's refusal goes to the log.
        self.assertIn("gave no valid answer", text_of(app, "[data-testid=update-check-failed]"))
        self.assertFalse(page_has(app, "[data-testid=update-available]"))
        keep_screenshot(app, "realtime-update-refused.png")
        click(app, "[data-testid=update-check-failed] button")

    def test_5_maintenance_shows_its_countdown_and_clears_when_switched_off(self):
        app = self.app
        SERVICE.harness("PUT", "config", {"maintenance": {"active": True, "message": "Moving to new racks",
                                                          "retry_after": 6}})
        try:
            click(app, "[data-testid=sidebar-refresh]")
            app.wait_for("document.querySelector('[data-testid=maintenance-modal]')?.dataset.form === 'maintenance'",
                         timeout=15)
            shown = text_of(app, "[data-testid=maintenance-modal]")
            self.assertIn("Moving to new racks", shown)
            self.assertIn("Estimated completion in", shown)
            keep_screenshot(app, "realtime-maintenance.png")
        finally:
            SERVICE.harness("PUT", "config", {"maintenance": {"active": False}})
        app.wait_for("!document.querySelector('[data-testid=maintenance-modal]')", timeout=20)

    def test_6_a_service_that_stops_answering_is_shown_and_recovers_by_itself(self):
        app = self.app
        fault = SERVICE.harness("POST", "faults", {"path": "/api/client/v1/*", "drop": True})["fault"]
        try:
            click(app, "[data-testid=sidebar-refresh]")
            app.wait_for("document.querySelector('[data-testid=maintenance-modal]')?.dataset.form === 'unreachable'",
                         timeout=15)
            self.assertIn("Can't Reach Korvantis", text_of(app, "[data-testid=maintenance-modal]"))
            keep_screenshot(app, "realtime-unreachable.png")
        finally:
            SERVICE.harness("DELETE", "faults/%d" % fault["id"])
        # Nobody touches the window: its own re-check finds the service again.
        # It re-checks 15 s after the last failure and gives the check 8 s; on a
        # busy machine one check may miss, and the next comes 15 s after it.
        app.wait_for("!document.querySelector('[data-testid=maintenance-modal]')",
                     timeout=2 * (UNREACHABLE_CHECK_S + STATUS_TIMEOUT_S) + 14)

    def test_7_nothing_sent_to_analytics_carries_a_secret(self):
        token = self.app.execute("return localStorage.getItem('korvantis_auth_token');")
        self.assertTrue(token)
        sent = "\n".join(r["text"] for r in SERVICE.harness("GET", "analytics")["requests"])
        self.assertIn("app_opened", sent)
        secret_part = token.split("|", 1)[-1]
        for secret in (token, secret_part, SERVICE.settings["demo"]["password"], "Bearer "):
            self.assertNotIn(secret, sent)


if __name__ == "__main__":
    unittest.main()
