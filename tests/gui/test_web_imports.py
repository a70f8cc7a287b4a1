"""Importing links from the web in the real program, against the local service
and the media daemon stand-in the program starts.

Two small sites play the outside world: one on 127.0.0.1, whose links the
service fetches itself, and one on 127.0.0.5, a host the service names as a
daemon host, whose links the daemon downloads into the program's temporary
folder and the program then uploads. One signed-in program serves every check
(they run in the order of their names); the checks that cancel look at the
queue the way the transfer view does, through the page's store.

Runs under scripts/with-display. Python 3 standard library only.
"""

import hashlib
import http.server
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, sign_in_to_drive, text_of  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis, WebDriverError  # noqa: E402
import shell_helpers  # noqa: E402

DAEMON_HOST = "127.0.0.5"
UPLOAD_PATH = "/api/client/v1/drive/upload"

DIRECT = os.urandom(96 * 1024 + 7)
MEDIA = os.urandom(300 * 1024 + 3)
SLOW_SIZE = 4 * 1024 * 1024

UPLOADER = ("const app = document.querySelector('#app').__vue_app__;"
            "const store = app.config.globalProperties.$pinia._s.get('uploader');")

# The dialog closes 700 ms after a start, too soon for a loaded machine to read
# it and take its picture. This holds the next 700 ms timer of the page until
# RELEASE_CLOSE runs it.
HOLD_CLOSE = ("const own = window.setTimeout; window.__heldClose = null;"
              "window.setTimeout = function (fn, ms, ...args) {"
              "  if (ms !== 700) return own.call(window, fn, ms, ...args);"
              "  window.setTimeout = own; window.__heldClose = () => fn(...args); return 0; };"
              "window.__releaseClose = () => { window.setTimeout = own; if (window.__heldClose) window.__heldClose(); };")
RELEASE_CLOSE = "window.__releaseClose();"


class Site:
    """A small web server: fixed files, a slow one, one that breaks off, one that never answers."""

    def __init__(self, host):
        self.host = host
        site = self
        self.stop_slow = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _head(self, status, length, name):
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(length))
                self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
                self.end_headers()

            def do_HEAD(self):
                self.do_GET(head=True)

            def do_GET(self, head=False):
                path = self.path.split("?")[0]
                try:
                    if path == "/direct.bin":
                        self._head(200, len(DIRECT), "direct.bin")
                        if not head:
                            self.wfile.write(DIRECT)
                    elif path.startswith("/media"):
                        self._head(200, len(MEDIA), path.strip("/"))
                        if not head:
                            self.wfile.write(MEDIA)
                    elif path == "/slow.bin":
                        self._head(200, SLOW_SIZE, "slow.bin")
                        if head:
                            return
                        for _ in range(SLOW_SIZE // 16384):
                            if site.stop_slow.wait(0.1):
                                return
                            self.wfile.write(b"s" * 16384)
                    elif path == "/broken.bin":
                        self._head(200, 1024 * 1024, "broken.bin")
                        if not head:
                            self.wfile.write(b"b" * 65536)
                            self.wfile.flush()
                            self.close_connection = True
                    elif path == "/hang.bin":
                        site.stop_slow.wait(60)
                    else:
                        self._head(404, 0, "x")
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        # Clients that hang up after the headers (an inspection) are no fault.
        self.server.handle_error = lambda *args: None
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.server.server_address[1], path)

    def stop(self):
        self.stop_slow.set()
        self.server.shutdown()
        self.server.server_close()


def wait(predicate, what, timeout=30):
    value = shell_helpers.wait_until(predicate, timeout=timeout, step=0.2)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


class WebImports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keyring = UnlockedKeyring().start()
        cls.service = cls.site = cls.daemon_site = cls.app = None
        cls.tmp = tempfile.mkdtemp(prefix="korvantis-imports-tmp-")
        cls.report = os.path.join(cls.tmp, "daemon-start.json")
        cls.faults = os.path.join(cls.tmp, "daemon-faults.json")
        try:
            cls.service = LocalService().start()
            cls.service.harness("PUT", "config", {"remote_downloads": {"vesper_hosts": [DAEMON_HOST]}})
            cls.site = Site("127.0.0.1").start()
            cls.daemon_site = Site(DAEMON_HOST).start()
            env = dict(cls.service.program_env(), TMPDIR=cls.tmp, VESPER_STARTUP_REPORT=cls.report,
                       VESPER_FAULTS_FILE=cls.faults, KORVANTIS_WEBVIEW_CONSOLE="1",
                       KORVANTIS_INSTAGRAM_LOGIN_URL=cls.site.url("/hang.bin"),
                       KORVANTIS_INSTAGRAM_DOMAIN="127.0.0.1", KORVANTIS_INSTAGRAM_ORIGINS=cls.site.url("/"))
            cls.app = Korvantis(env=env).start()
            demo = cls.service.settings["demo"]
            sign_in_to_drive(cls.app, demo["email"], demo["password"])
            cls.token = cls.service.demo_token()
            cls.imports_folder = cls.service.api("GET", "drive/folders/downloads", token=cls.token).json()["data"]["id"]
            cls.daemon_dir = os.path.join(cls.tmp, "korvantis-vesper-%d" % os.getuid())
            wait(lambda: os.path.isdir(cls.daemon_dir), "the daemon's download folder")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.app, cls.site, cls.daemon_site, cls.service, cls.keyring):
            if part is None:
                continue
            try:
                part.quit() if part is cls.app else part.stop()
            except Exception:
                pass
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        if os.path.exists(self.faults):
            os.unlink(self.faults)
        self.service.harness("DELETE", "faults")
        self.close_dialog()

    # -- helpers ------------------------------------------------------------
    def open_dialog(self):
        if not self.app.execute("return !!document.querySelector('[data-testid=web-import-modal]');"):
            self.app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-grabber', null);")
        self.app.wait_for("!!document.querySelector('[data-testid=web-import-modal]')")

    def close_dialog(self):
        if self.app.execute("return !!document.querySelector('[data-testid=web-import-modal]');"):
            try:
                click(self.app, "[data-testid=web-import-close]", timeout=2)
            except WebDriverError:
                pass  # it closed by itself after a start
        self.app.wait_for("!document.querySelector('[data-testid=web-import-modal]')", 60)

    def open_imports_folder(self):
        """Opens the Web Imports folder in the drive view, as its crumb or card would."""
        self.app.execute(
            "const drive = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('drive');"
            "drive.selectFolder({id: arguments[0], name: 'Web Imports', type: 'downloads'});", self.imports_folder)
        self.app.wait_for("!!document.querySelector('[data-testid=open-web-import-settings]')", 60)

    def paste(self, text):
        """Text pasted into the link box, as a paste event brings it."""
        self.app.execute(
            "const input = document.querySelector('[data-testid=web-import-input]');"
            "const data = new DataTransfer(); data.setData('text', arguments[0]);"
            "input.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));",
            text)

    def chips(self):
        return self.app.execute(
            "return [...document.querySelectorAll('[data-testid=link-chip]')]"
            ".map(c => [c.dataset.linkStatus, c.getAttribute('title')]);")

    def wait_chips_settled(self, count):
        self.app.wait_for("(() => { const c = [...document.querySelectorAll('[data-testid=link-chip]')];"
                          " return c.length === %d && c.every(e => e.dataset.linkStatus !== 'inspecting'); })()" % count, 60)
        return self.chips()

    def transfers(self):
        return self.app.execute(UPLOADER + "return JSON.parse(JSON.stringify(store.queue));")

    def local_item(self, url):
        return next((t for t in self.transfers() if t.get("remoteSourceUrl") == url), None)

    def wait_item(self, url, condition, what, timeout=30):
        return wait(lambda: (lambda t: t if t and condition(t) else None)(self.local_item(url)), what, timeout)

    def cancel(self, item_id):
        self.app.execute(UPLOADER + "store.cancelTransfer(arguments[0]);", item_id)

    def imported(self):
        answer = self.service.api("GET", "drive/entries", token=self.token, query={"parent_id": self.imports_folder, "per_page": 200})
        return {e["name"]: e for e in answer.json()["entries"]["data"]}

    def content(self, entry):
        return self.service.api("GET", "drive/entries/%s/download" % entry["id"], token=self.token).body

    def leftovers(self):
        return sorted(os.listdir(self.daemon_dir)) if os.path.isdir(self.daemon_dir) else []

    def start_daemon_import(self, path):
        url = self.daemon_site.url(path)
        self.open_dialog()
        self.paste(url)
        # Clicked once the dialog stops changing size, so that the button is where it was found.
        self.assertEqual(self.wait_chips_settled(1)[0][0], "verified")
        click(self.app, "[data-testid=web-import-start]")
        self.app.wait_for("!document.querySelector('[data-testid=web-import-modal]')", 60)
        return url

    # -- checks ---------------------------------------------------------------
    def test_1_bad_input_stays_in_the_dialog(self):
        self.service.harness("PUT", "config", {"remote_downloads": {"vesper_available": False, "vesper_hosts": ["blocked.example"]}})
        try:
            # The empty Web Imports folder offers the dialog itself.
            self.open_imports_folder()
            click(self.app, "[data-testid=drive-empty][data-empty-kind=remote_downloads] button")
            self.app.wait_for("!!document.querySelector('[data-testid=web-import-intro]')")
            with open(os.path.join(shell_helpers.artefact_dir(), "web-import-dialog-intro.png"), "wb") as f:
                f.write(self.app.screenshot())
            self.close_dialog()
            click(self.app, "[data-testid=open-web-import]")
            self.app.wait_for("!!document.querySelector('[data-testid=web-import-intro]')")
            self.paste("/etc/passwd ftp://files.example.com/a, localhost %s %s\nhttps://www.blocked.example/v/1"
                       % (self.site.url("/missing.bin"), self.site.url("/missing.bin")))
            chips = self.wait_chips_settled(5)
            self.assertEqual([c[0] for c in chips], ["invalid"] * 5)
            self.assertEqual([c[1] for c in chips[:3]], ["Malformed URL format."] * 3)
            self.assertEqual(chips[3][1], "The link answered 404.")
            self.assertIn("Vesper scraper", chips[4][1])
            self.assertTrue(self.app.execute("return document.querySelector('[data-testid=web-import-start]').disabled;"))
            self.assertEqual(text_of(self.app, "[data-testid=remove-invalid]"), "Remove (5)")
            with open(os.path.join(shell_helpers.artefact_dir(), "web-import-dialog-bad-input.png"), "wb") as f:
                f.write(self.app.screenshot())
            click(self.app, "[data-testid=web-import-clear]")
            self.assertEqual(self.chips(), [])
        finally:
            self.service.harness("PUT", "config", {"remote_downloads": {"vesper_available": True, "vesper_hosts": [DAEMON_HOST]}})
            self.close_dialog()

    def test_2_a_direct_link_is_imported_by_the_service(self):
        self.open_dialog()
        url = self.site.url("/direct.bin")
        self.paste(url)
        self.assertEqual(self.wait_chips_settled(1), [["verified", "direct.bin"]])
        self.assertIn("96 KB", text_of(self.app, "[data-testid=preview-size]"))
        self.app.execute(HOLD_CLOSE)
        try:
            click(self.app, "[data-testid=web-import-start]")
            self.app.wait_for("!!document.querySelector('[data-testid=web-import-success]')", 60)
            entry = wait(lambda: self.imported().get("direct.bin"), "the imported file")
            self.assertEqual(hashlib.sha256(self.content(entry)).hexdigest(), hashlib.sha256(DIRECT).hexdigest())
            self.assertEqual(text_of(self.app, "[data-testid=web-import-success]"), "Remote download started in Transfers!")
            with open(os.path.join(shell_helpers.artefact_dir(), "web-import-dialog-started.png"), "wb") as f:
                f.write(self.app.screenshot())
        finally:
            self.app.execute(RELEASE_CLOSE)
        self.app.wait_for("!document.querySelector('[data-testid=web-import-modal]')", 30)
        # The queue follows the service's download to its end.
        wait(lambda: any(t.get("remoteSourceUrl") == url and t["status"] == "completed" for t in self.transfers()), "the finished queue item")

    def test_3_a_daemon_link_is_downloaded_here_and_uploaded(self):
        self.open_dialog()
        url = self.daemon_site.url("/media.bin")
        self.paste(url)
        self.assertEqual(self.wait_chips_settled(1), [["verified", "media.bin"]])
        click(self.app, "[data-testid=web-import-start]")
        item = self.wait_item(url, lambda t: t["status"] in ("completed", "failed"), "the local import to end", 60)
        self.assertEqual(item["status"], "completed", item)
        self.assertEqual(item["name"], "media.bin")
        entry = self.imported().get("media.bin")
        self.assertIsNotNone(entry)
        self.assertEqual(hashlib.sha256(self.content(entry)).hexdigest(), hashlib.sha256(MEDIA).hexdigest())
        self.assertEqual(self.leftovers(), [])

    def test_4_a_reported_path_outside_the_daemon_folder_is_refused(self):
        home_file = os.path.join(self.app.home, "tax-return.pdf")
        with open(home_file, "wb") as f:
            f.write(b"private")
        with open(self.faults, "w") as f:
            json.dump({"file_path": home_file}, f)
        before = set(self.imported())
        try:
            url = self.start_daemon_import("/media-refused.bin")
            item = self.wait_item(url, lambda t: t["status"] in ("completed", "failed"), "the refusal", 60)
            self.assertEqual(item["status"], "failed")
            self.assertIn("outside its download folder", item["error"])
            with open(home_file, "rb") as f:
                self.assertEqual(f.read(), b"private")
            self.assertEqual(set(self.imported()), before)
            # The daemon's own file was not touched either.
            self.assertEqual(self.leftovers(), ["media-refused.bin"])
        finally:
            for name in self.leftovers():
                os.unlink(os.path.join(self.daemon_dir, name))

    def test_5_cancelling_leaves_no_file_and_no_entry(self):
        before = set(self.imported())
        # While the link is inspected: closing the dialog starts nothing.
        self.open_dialog()
        self.paste(self.daemon_site.url("/hang.bin"))
        self.app.wait_for("document.querySelector('[data-testid=link-chip]')?.dataset.linkStatus === 'inspecting'")
        self.close_dialog()

        # While the daemon downloads.
        url = self.start_daemon_import("/slow.bin")
        item = self.wait_item(url, lambda t: t.get("transferredBytes", 0) > 0, "the download to run")
        self.assertEqual(item["phase"], "downloading")
        self.assertLess(item["progress"], 100)
        self.cancel(item["id"])
        wait(lambda: self.local_item(url) is None and self.leftovers() == [], "the cancelled download to leave nothing")

        # While the file is uploaded: the service holds the upload open.
        self.service.harness("POST", "faults", {"method": "POST", "path": UPLOAD_PATH + "*", "hang": True})
        url = self.start_daemon_import("/media-cancel.bin")
        item = self.wait_item(url, lambda t: t["phase"] == "uploading" and t["status"] == "transferring", "the upload to start", 60)
        self.cancel(item["id"])
        wait(lambda: self.local_item(url) is None and self.leftovers() == [], "the cancelled upload to leave nothing")
        self.service.harness("DELETE", "faults")
        time.sleep(1)
        self.assertEqual(set(self.imported()), before)

    def test_6_a_download_failing_midway_shows_the_daemon_error(self):
        url = self.start_daemon_import("/broken.bin")
        item = self.wait_item(url, lambda t: t["status"] in ("completed", "failed"), "the failure", 60)
        self.assertEqual(item["status"], "failed")
        self.assertIn("connection closed after", item["error"])
        self.assertEqual(self.leftovers(), [])
        self.app.wait_for("!!document.querySelector('[data-testid=transfers-area]')")
        with open(os.path.join(shell_helpers.artefact_dir(), "web-import-transfers.png"), "wb") as f:
            f.write(self.app.screenshot())

    def test_7_a_closed_instagram_window_is_silent(self):
        self.open_imports_folder()
        click(self.app, "[data-testid=open-web-import-settings]")
        self.app.wait_for("!!document.querySelector('[data-testid=instagram-connect]')"
                          " && !document.querySelector('[data-testid=credentials-loading]')", 60)
        self.assertEqual(text_of(self.app, "[data-testid=instagram-state]"), "Not Connected")
        click(self.app, "[data-testid=instagram-connect]")
        self.app.wait_for("!!document.querySelector('[data-testid=instagram-window-open]')", 60)
        with open(os.path.join(shell_helpers.artefact_dir(), "web-import-settings-signing-in.png"), "wb") as f:
            f.write(self.app.screenshot())
        click(self.app, "[data-testid=instagram-cancel]")
        self.app.wait_for("!document.querySelector('[data-testid=instagram-window-open]')", 60)
        time.sleep(1)
        self.assertIsNone(text_of(self.app, "[data-testid=web-import-settings-error]"))
        self.assertEqual(text_of(self.app, "[data-testid=instagram-state]"), "Not Connected")
        click(self.app, "[data-testid=web-import-settings-close]")

    def test_8_a_daemon_that_is_not_running(self):
        with open(self.report) as f:
            pid = json.load(f)["pid"]
        os.kill(pid, signal.SIGKILL)
        self.open_dialog()
        self.paste(self.daemon_site.url("/media-after.bin"))
        self.assertEqual(self.wait_chips_settled(1), [["invalid", "Failed to inspect URL."]])
        self.close_dialog()


if __name__ == "__main__":
    unittest.main()
