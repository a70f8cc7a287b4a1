"""Uploads in the real program, against the local service: files chosen in the
real GTK file chooser go up in every mode and arrive intact, the transfers
view shows them completing, object storage never sees the service's
credentials, and an upload stopped by quitting the program continues after a
new start with only the parts the service is missing."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, sign_in_to_drive, view  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from shell_helpers import (Trayer, artefact_dir, pick_in_chooser, raise_window, screenshot, wait_until,  # noqa: E402
                           window_painted)
from journey_service import http  # noqa: E402

MiB = 1024 * 1024
SERVICE = None
KEYRING = None
INIT = "POST /api/client/v1/drive/upload/init"


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def write_random(path, size):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 4 * MiB))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


def program(home, lang=None):
    env = dict(SERVICE.program_env(), KORVANTIS_WEBVIEW_CONSOLE="1")
    if lang:
        env.update(LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
    app = Korvantis(env=env, home=home).start()
    try:
        app.wait_for("['login', 'setup-required', 'drive-manager'].includes(document.querySelector('[data-view]')?.dataset.view)", 60)
        if view(app) == "login":
            demo = SERVICE.settings["demo"]
            sign_in_to_drive(app, demo["email"], demo["password"])
        else:
            app.wait_for("!!document.querySelector('[data-testid=drive-area]')", 60)
    except Exception:
        app.quit()
        raise
    return app


def choose_file(app, path, title="Upload Files"):
    """The user picks `path` for upload in the real file chooser, opened from the menu event."""
    app.execute("window.__KORVANTIS_EVENTS__.emit('menu-upload-files', null)")
    pick_in_chooser(title, path)


def show_transfers(app):
    app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-transfers', null)")
    app.wait_for("!!document.querySelector('[data-testid=transfers-view]')", 20)


def window_shot(app, name):
    """A screenshot of the driven window, raised above the program's other windows."""
    size = app.execute("return [window.screenX, window.screenY, window.innerWidth];")
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.program_pid()), ""],
                         capture_output=True, text=True).stdout
    for window in [int(w) for w in out.split()]:
        info = window_info(window)
        if [info.get("x"), info.get("y"), info.get("width")] == size:
            raise_window(window)
            # The raised window has redrawn once its picture holds the page.
            wait_until(lambda: window_painted(window), timeout=20)
            path = os.path.join(os.path.dirname(screenshot(name)), name)
            subprocess.run(["import", "-window", str(window), path], check=False, capture_output=True)
            return path
    return screenshot(name)


def row_status(app, name):
    return app.execute(
        "const row = [...document.querySelectorAll('[data-transfer]')].find(r => r.querySelector('[data-role=name]')?.textContent === arguments[0]);"
        "return row ? row.dataset.status : null;", name)


def wait_for_row(app, name, status, timeout):
    got = wait_until(lambda: row_status(app, name) in (status, "failed"), timeout=timeout, step=0.5)
    if not got or row_status(app, name) != status:
        error = app.execute(
            "const row = [...document.querySelectorAll('[data-transfer]')].find(r => r.querySelector('[data-role=name]')?.textContent === arguments[0]);"
            "return row ? row.querySelector('[data-role=badge]')?.title : 'no row';", name)
        raise AssertionError("%s ended %s: %s" % (name, row_status(app, name), error))


def upload_in_a_new_start(home, path, name):
    """The user starts the program again and chooses the file once more; it goes up to its end."""
    app = program(home)
    try:
        show_transfers(app)
        choose_file(app, path)
        wait_for_row(app, name, "completed", 180)
    finally:
        app.quit()


def stored_sha(token, name):
    entry = next((e for e in SERVICE.root_entries(token) if e["name"] == name), None)
    if entry is None:
        raise AssertionError("%s is not on the drive" % name)
    answer = SERVICE.api("GET", "drive/entries/%s/download" % entry["id"], token=token)
    return hashlib.sha256(answer.body).hexdigest()


class Uploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korvantis-transfers-")
        cls.home = os.path.join(cls.work, "home")
        cls.files = os.path.join(cls.work, "files")
        os.makedirs(cls.home)
        os.makedirs(cls.files)
        cls.token = SERVICE.demo_token()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        SERVICE.harness("DELETE", "faults")
        SERVICE.harness("DELETE", "storage")
        SERVICE.harness("PUT", "config", {"uploads": {"mode": "auto"}})

    def store_on_drive(self, name, payload):
        """A file on the drive, put there through the service (the service's mode must be s3-direct)."""
        init = SERVICE.api("POST", "drive/upload/init", {"filename": name, "size": len(payload), "behavior": "keep_both", "is_vault": False}, token=self.token).json()
        self.assertEqual(http("PUT", init["url"], payload).status, 200)
        self.assertEqual(SERVICE.api("POST", "drive/upload/finalize", {"upload_id": init["upload_id"]}, token=self.token).status, 200)

    def test_1_chosen_files_go_up_intact_in_every_mode(self):
        cases = [
            ("s3-multipart", "multipart.bin", 200 * MiB, {"mode": "s3-multipart", "part_size": 8 * MiB}),
            ("chunked", "chunked.bin", 200 * MiB, {"mode": "chunked", "chunk_size": 8 * MiB}),
            ("s3-direct", "direct.bin", 200 * MiB, {"mode": "s3-direct"}),
            ("single request", "single.bin", 3 * MiB, None),
        ]
        app = program(self.home)
        try:
            show_transfers(app)
            for label, name, size, uploads in cases:
                with self.subTest(mode=label):
                    path = os.path.join(self.files, name)
                    digest = write_random(path, size)
                    SERVICE.harness("DELETE", "faults")
                    if uploads:
                        SERVICE.harness("PUT", "config", {"uploads": uploads})
                    else:
                        SERVICE.harness("POST", "faults", {"method": "POST", "path": "/api/client/v1/drive/upload/init", "status": 500})
                    choose_file(app, path)
                    wait_for_row(app, name, "completed", 180)
                    self.assertEqual(stored_sha(self.token, name), digest)
            shot = window_shot(app, "transfers-view-completed.png")
            self.assertTrue(os.path.getsize(shot) > 0)

            # A name the shown folder already has: the dialog asks, and keeping both adds a second entry.
            clash = os.path.join(self.files, "Welcome to Korvantis.txt")
            with open(clash, "w") as f:
                f.write("mine\n")
            app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-drive', null)")
            choose_file(app, clash)
            app.wait_for("!!document.querySelector('[data-testid=upload-collision-modal]')", 20)
            window_shot(app, "transfers-collision-dialog.png")
            click(app, "[data-testid=upload-collision-modal] [data-choice=keep_both]")
            show_transfers(app)
            wait_for_row(app, "Welcome to Korvantis.txt", "completed", 60)
            names = [e["name"] for e in SERVICE.root_entries(self.token)]
            self.assertEqual(len([n for n in names if n.startswith("Welcome to Korvantis")]), 2, names)
            # The tray popup lists what the main window just finished.
            record = app.execute("return localStorage.getItem('korvantis_finished_transfers') || ''")
            self.assertIn("multipart.bin", record)
            with Trayer() as trayer:
                centre = wait_until(trayer.icon_centre, timeout=30)
                self.assertIsNotNone(centre, "the icon never embedded in the tray")
                subprocess.run(["xdotool", "mousemove", str(centre[0]), str(centre[1]), "click", "1"], check=True)
                tray = find_windows("Korvantis Sync", pid=app.program_pid())
                self.assertTrue(tray and wait_until(lambda: window_info(tray[0]).get("mapped"), timeout=30))
                self.assertTrue(wait_until(lambda: window_painted(tray[0]), timeout=30), "the popup was never painted")
                shot = os.path.join(artefact_dir(), "tray-popup-finished-uploads.png")
                subprocess.run(["import", "-window", str(tray[0]), shot], check=True)
            storage = SERVICE.harness("GET", "storage")
            self.assertTrue(storage["requests"], "object storage received nothing")
            self.assertFalse(storage["authorization_seen"])
            self.assertFalse(storage["signature_seen"])
        finally:
            SERVICE.harness("DELETE", "faults")
            app.quit()

    def test_2_an_upload_stopped_by_quitting_or_killing_resumes_after_a_new_start(self):
        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-multipart", "part_size": 8 * MiB}})
        total, before = 25, 4
        for how in ("quit", "kill -9"):
            with self.subTest(stopped_by=how):
                name = "resume-after-%s.bin" % how.split()[0]
                path = os.path.join(self.files, name)
                digest = write_random(path, 200 * MiB)
                # Object storage takes the first parts and holds every later one
                # unanswered, so the stop comes in the middle of the upload however
                # slow the machine is.
                for part in range(before + 1, total + 1):
                    SERVICE.harness("POST", "faults", {"method": "PUT", "path": "/storage/*", "part_number": part, "hang": True})
                app = program(self.home)
                try:
                    choose_file(app, path)
                    started = wait_until(lambda: [u for u in SERVICE.harness("GET", "uploads")["uploads"] if u["filename"] == name and u["pieces"] >= before],
                                         timeout=120, step=0.3)
                    self.assertTrue(started, "the upload never got going")
                    show_transfers(app)
                    app.wait_for("[...document.querySelectorAll('[data-transfer]')].some(r => r.dataset.status === 'transferring')", 20)
                    app.wait_for("/[1-9]/.test(document.querySelector('[data-transfer] [data-role=progress]')?.textContent || '')", 20)
                    if how == "quit":
                        window_shot(app, "transfers-view-uploading.png")
                    else:
                        # The parts' resume record reaches the disk with local
                        # storage's next commit, which WebKit makes within 500 ms.
                        time.sleep(1.0)
                        os.kill(app.program_pid(), signal.SIGKILL)
                finally:
                    app.quit()
                SERVICE.harness("DELETE", "faults")
                self.assertEqual([u for u in SERVICE.harness("GET", "uploads")["uploads"] if u["filename"] == name][0]["pieces"], before)
                SERVICE.harness("DELETE", "requests")
                SERVICE.harness("DELETE", "storage")

                upload_in_a_new_start(self.home, path, name)
                self.assertEqual(stored_sha(self.token, name), digest)
                counts = SERVICE.harness("GET", "requests")["counts"]
                self.assertEqual(counts.get(INIT, 0), 0, "the resumed upload started over")
                # Only the missing parts went up again. (The parts held at the stop
                # may be logged as cut off when their connections close late.)
                parts = sorted(int(r["path"].rsplit("/", 1)[1]) for r in SERVICE.harness("GET", "storage")["requests"]
                               if r["method"] == "PUT" and r["status"] == 200)
                self.assertEqual(parts, list(range(before + 1, total + 1)))

    def test_3_a_download_from_the_context_menu_arrives_under_its_name_only_when_complete(self):
        from test_features import right_click  # the real right click of the drive suites

        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}})
        name = "to-download.bin"
        payload = os.urandom(200 * MiB)
        self.store_on_drive(name, payload)
        app = program(self.home)
        try:
            app.execute("window.__KORVANTIS_EVENTS__.emit('menu-refresh-drive', null)")
            card = "[data-drive-item=file]"
            app.wait_for("[...document.querySelectorAll(%r)].some(e => e.innerText.includes(%r))" % (card, name), 30)
            file_id = app.execute("return [...document.querySelectorAll(arguments[0])].find(e => e.innerText.includes(arguments[1])).dataset.driveFileId;", card, name)
            # Earlier uploads fill the folder: the click brings the card into view first.
            right_click(app, "[data-drive-file-id='%s']" % file_id)
            app.wait_for("!!document.querySelector('[data-testid=context-menu] [data-menu-item=download]')", 30)
            window_shot(app, "transfers-context-menu-download.png")
            # Without "ask where to save", a download goes to the default download folder.
            target_dir = app.execute("return JSON.parse(localStorage.getItem('korvantis_app_settings')).defaultDownloadPath;")
            self.assertTrue(target_dir, "no default download folder")
            target = os.path.join(target_dir, name)
            click(app, "[data-testid=context-menu] [data-menu-item=download]")
            show_transfers(app)
            seen_early = False
            deadline = time.monotonic() + 120
            while row_status(app, name) != "completed" and time.monotonic() < deadline:
                # The rename into place may land a moment before the row says
                # so; what must never be there is a partial file.
                try:
                    if os.path.getsize(target) != len(payload):
                        seen_early = True
                except OSError:
                    pass
                time.sleep(0.05)
            wait_for_row(app, name, "completed", 5)
            self.assertFalse(seen_early, "the file showed under its name before it was complete")
            with open(target, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(payload).hexdigest())
            self.assertEqual([n for n in os.listdir(target_dir) if name in n], [name])
        finally:
            app.quit()

    def test_4_a_page_loaded_from_a_share_link_cannot_use_the_byte_route(self):
        from test_app import ROUTE_READ, ROUTE_WRITE

        folder = next(e for e in SERVICE.root_entries(self.token) if e.get("type") == "folder")
        share = SERVICE.api("POST", "drive/share", {"drive_entry_id": folder["id"]}, token=self.token).json()["share"]
        secret = os.path.join(self.files, "secret.bin")
        with open(secret, "wb") as f:
            f.write(b"the user's own bytes")
        written = os.path.join(self.files, "written-by-a-shared-page.bin")
        app = program(self.home)
        try:
            app.navigate(share["url"])
            app.wait_for("document.readyState === 'complete' && location.href.startsWith('http')")
            app.execute_async(ROUTE_WRITE, written, 10)
            read = app.execute_async(ROUTE_READ, secret, 0, 64)
            self.assertFalse(os.path.exists(written))
            self.assertTrue("error" in read or read["status"] == 422, read)
        finally:
            app.quit()

    def test_5_an_upload_whose_connection_is_lost_says_so_in_the_users_words(self):
        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}})
        english = "The connection was lost during the transfer. Check your connection and try again."
        german = "Die Verbindung ist während der Übertragung abgebrochen. Prüfe deine Verbindung und versuche es erneut."
        runs = [
            # language, theme, the file chooser's title, the failure's words
            ("en_US", "dark", "Upload Files", english),
            ("en_US", "light", "Upload Files", english),
            ("de_DE", "dark", "Dateien hochladen", german),
        ]
        for lang, theme, chooser, text in runs:
            with self.subTest(lang=lang, theme=theme):
                # A name of its own, so that no row of an earlier run is taken for this one.
                name = "cut-off-%s-%s.bin" % (lang, theme)
                path = os.path.join(self.files, name)
                write_random(path, 4 * MiB)
                SERVICE.harness("DELETE", "faults")
                SERVICE.harness("POST", "faults", {"method": "PUT", "path": "/storage/*", "drop": True})
                app = program(self.home, lang)
                try:
                    app.reload_in_theme(theme, 60)
                    app.wait_for("!!document.querySelector('[data-testid=drive-area]')", 60)
                    # The reloaded page takes the menu's events once its views have started listening.
                    shown = wait_until(lambda: app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-transfers', null);"
                                                           "return !!document.querySelector('[data-testid=transfers-view]');"), timeout=30, step=1.0)
                    self.assertTrue(shown, "the transfers view never showed")
                    choose_file(app, path, chooser)
                    got = wait_until(lambda: row_status(app, name) == "failed", timeout=60, step=0.5)
                    self.assertTrue(got, "the upload ended %s" % row_status(app, name))
                    title = app.execute(
                        "const row = [...document.querySelectorAll('[data-transfer]')].find(r => r.querySelector('[data-role=name]')?.textContent === arguments[0]);"
                        "return row.querySelector('[data-role=badge]').title;", name)
                    self.assertEqual(title, text)
                    window_shot(app, "transfers-connection-lost-%s-%s.png" % (lang, theme))
                    # The words show in the badge's tooltip when the pointer rests on it.
                    x, y = app.execute(
                        "const row = [...document.querySelectorAll('[data-transfer]')].find(r => r.querySelector('[data-role=name]')?.textContent === arguments[0]);"
                        "const r = row.querySelector('[data-role=badge]').getBoundingClientRect();"
                        "return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];", name)
                    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
                    time.sleep(2.0)
                    screenshot("transfers-connection-lost-%s-%s-tooltip.png" % (lang, theme))
                finally:
                    SERVICE.harness("DELETE", "faults")
                    app.quit()

    def test_6_a_download_killed_midway_leaves_the_users_file_of_that_name_as_it_was(self):
        """A download replaces a file of the same name only with a complete one."""
        from test_features import right_click

        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}})
        name = "replaced-only-when-complete.bin"
        payload = os.urandom(64 * MiB)
        self.store_on_drive(name, payload)
        # Slow ranges, so that the kill comes in the middle of the download.
        SERVICE.harness("POST", "faults", {"method": "GET", "path": "/api/client/v1/drive/entries/*/download", "latency_ms": 600})
        app = program(self.home)
        try:
            target_dir = app.execute("return JSON.parse(localStorage.getItem('korvantis_app_settings')).defaultDownloadPath;")
            target = os.path.join(target_dir, name)
            with open(target, "wb") as f:
                f.write(b"the user's own file\n")
            app.execute("window.__KORVANTIS_EVENTS__.emit('menu-refresh-drive', null)")
            card = "[data-drive-item=file]"
            app.wait_for("[...document.querySelectorAll(%r)].some(e => e.innerText.includes(%r))" % (card, name), 30)
            file_id = app.execute("return [...document.querySelectorAll(arguments[0])].find(e => e.innerText.includes(arguments[1])).dataset.driveFileId;", card, name)
            app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", "[data-drive-file-id='%s']" % file_id)
            time.sleep(0.5)
            right_click(app, "[data-drive-file-id='%s']" % file_id)
            app.wait_for("!!document.querySelector('[data-testid=context-menu] [data-menu-item=download]')", 10)
            click(app, "[data-testid=context-menu] [data-menu-item=download]")
            started = wait_until(lambda: any(n != name and name in n and os.path.getsize(os.path.join(target_dir, n)) > 0
                                             for n in os.listdir(target_dir)), timeout=60, step=0.1)
            self.assertTrue(started, "the download never started writing")
            os.kill(app.program_pid(), signal.SIGKILL)
            time.sleep(1.0)
        finally:
            SERVICE.harness("DELETE", "faults")
            app.quit()
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"the user's own file\n")

    def test_7_a_part_at_storage_cut_off_or_in_flight_at_a_kill_is_sent_again_and_only_the_missing_parts_go(self):
        """Parts go from the core to object storage; what a fault or a kill cut
        off is sent again, and nothing the service already holds."""
        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-multipart", "part_size": 8 * MiB}})
        total = 8

        def stored_parts():
            return sorted(int(r["path"].rsplit("/", 1)[1]) for r in SERVICE.harness("GET", "storage")["requests"]
                          if r["method"] == "PUT" and r["status"] == 200)

        for how in ("storage cuts a part off", "the program is killed"):
            with self.subTest(how=how):
                name = "core-%s.bin" % how.split()[-1]
                path = os.path.join(self.files, name)
                digest = write_random(path, total * 8 * MiB)
                SERVICE.harness("DELETE", "storage")
                if how == "storage cuts a part off":
                    # The connection of part 5 breaks after 1 MiB of its bytes.
                    SERVICE.harness("POST", "faults", {"method": "PUT", "path": "/storage/*", "part_number": 5,
                                                       "drop_request_after_bytes": MiB, "times": 1})
                else:
                    # Parts from 5 on are held unanswered: the kill comes while they are in flight.
                    for part in range(5, total + 1):
                        SERVICE.harness("POST", "faults", {"method": "PUT", "path": "/storage/*", "part_number": part,
                                                           "hang": True})
                app = program(self.home)
                try:
                    show_transfers(app)
                    choose_file(app, path)
                    if how == "storage cuts a part off":
                        wait_for_row(app, name, "failed", 120)
                        title = app.execute(
                            "const row = [...document.querySelectorAll('[data-transfer]')].find(r => r.querySelector('[data-role=name]')?.textContent === arguments[0]);"
                            "return row.querySelector('[data-role=badge]').title;", name)
                        self.assertEqual(title, "The connection was lost during the transfer. Check your connection and try again.")
                        done_before = stored_parts()
                        SERVICE.harness("DELETE", "requests")
                        SERVICE.harness("DELETE", "storage")
                        click(app, "[data-transfer][data-status=failed] [data-action=retry]")
                        wait_for_row(app, name, "completed", 120)
                    else:
                        held = wait_until(lambda: len([r for r in SERVICE.harness("GET", "requests")["requests"]
                                                       if r.get("host") == "storage" and r["method"] == "PUT"]) >= 4
                                          and [u for u in SERVICE.harness("GET", "uploads")["uploads"]
                                               if u["filename"] == name and u["pieces"] >= 4], timeout=120, step=0.3)
                        self.assertTrue(held, "the parts never reached storage")
                        # A running transfer animates nothing for ever: each frame of an
                        # endless animation is a repaint of the window while it runs.
                        endless = "return document.getAnimations().filter(a => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity).map(a => a.effect.target?.getAttribute('class'));"
                        wait_until(lambda: not app.execute(endless), timeout=5, step=0.5)
                        self.assertEqual(app.execute(endless), [])
                        done_before = stored_parts()
                        os.kill(app.program_pid(), signal.SIGKILL)
                finally:
                    app.quit()
                SERVICE.harness("DELETE", "faults")
                if how == "the program is killed":
                    SERVICE.harness("DELETE", "requests")
                    SERVICE.harness("DELETE", "storage")
                    upload_in_a_new_start(self.home, path, name)
                self.assertEqual(stored_sha(self.token, name), digest)
                self.assertEqual(SERVICE.harness("GET", "requests")["counts"].get(INIT, 0), 0, "the upload started over")
                self.assertEqual(stored_parts(), [n for n in range(1, total + 1) if n not in done_before])
                # The page sent none of it: a request of its own would have asked storage first (CORS).
                self.assertNotIn("OPTIONS", [r["method"] for r in SERVICE.harness("GET", "storage")["requests"]])

    def test_8_a_download_cut_off_at_storage_is_never_left_partial_at_its_name(self):
        """A file's download replaces what the user has under that name only
        with a complete file: a cut at storage falls back to the service's
        stream, and a cut there too leaves the user's file and no temporary."""
        from test_features import right_click

        SERVICE.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}, "downloads": {"url_host": "storage"}})
        name = "cut-at-storage.bin"
        payload = os.urandom(48 * MiB)
        self.store_on_drive(name, payload)
        app = program(self.home)
        try:
            target_dir = app.execute("return JSON.parse(localStorage.getItem('korvantis_app_settings')).defaultDownloadPath;")
            target = os.path.join(target_dir, name)
            for cut in ("storage", "storage and service"):
                with self.subTest(cut=cut):
                    with open(target, "wb") as f:
                        f.write(b"the user's own file\n")
                    SERVICE.harness("DELETE", "faults")
                    SERVICE.harness("DELETE", "requests")
                    SERVICE.harness("POST", "faults", {"method": "GET", "path": "/storage/*", "drop_after_bytes": 5 * MiB})
                    if cut == "storage and service":
                        SERVICE.harness("POST", "faults", {"method": "POST", "path": "/api/client/v1/drive/download",
                                                           "drop_after_bytes": 5 * MiB})
                    app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-drive', null);"
                                "window.__KORVANTIS_EVENTS__.emit('menu-refresh-drive', null)")
                    card = "[data-drive-item=file]"
                    app.wait_for("[...document.querySelectorAll(%r)].some(e => e.innerText.includes(%r))" % (card, name), 30)
                    file_id = app.execute("return [...document.querySelectorAll(arguments[0])].find(e => e.innerText.includes(arguments[1])).dataset.driveFileId;", card, name)
                    right_click(app, "[data-drive-file-id='%s']" % file_id)
                    app.wait_for("!!document.querySelector('[data-testid=context-menu] [data-menu-item=download]')", 30)
                    click(app, "[data-testid=context-menu] [data-menu-item=download]")
                    show_transfers(app)
                    ended = "failed" if cut == "storage and service" else "completed"
                    got = wait_until(lambda: app.execute(
                        "return [...document.querySelectorAll('[data-transfer]')].some(r => r.dataset.status === arguments[0]"
                        " && r.querySelector('[data-role=name]')?.textContent === arguments[1]);", ended, name), timeout=120, step=0.5)
                    self.assertTrue(got, "the download never ended %s" % ended)
                    cut_at_storage = [r for r in SERVICE.harness("GET", "requests")["requests"]
                                      if r.get("host") == "storage" and r["method"] == "GET"]
                    self.assertTrue(cut_at_storage, "the download never asked storage")
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), payload if ended == "completed" else b"the user's own file\n")
                    self.assertEqual([n for n in os.listdir(target_dir) if name in n], [name])
                    if ended == "failed":
                        window_shot(app, "transfers-download-cut-off.png")
                    app.execute("document.querySelectorAll('[data-transfer] [data-action=remove], [data-transfer] [data-action=clear]').forEach(b => b.click())")
        finally:
            SERVICE.harness("DELETE", "faults")
            app.quit()

    def test_9_the_core_sends_a_files_bytes_only_to_object_storage_and_only_for_the_apps_own_page(self):
        """Every refusal of the transfer facility, through the real bridge."""
        secret = os.path.join(self.files, "refused.bin")
        with open(secret, "wb") as f:
            f.write(b"the user's own bytes")
        storage_url = SERVICE.storage + "/storage/uploads/x/direct?X-Expires=1&X-Signature=" + "0" * 64
        base = {"id": "refused", "path": secret, "offset": 0, "size": 20, "headers": {}, "expected": None}
        cases = [
            ("the service's own address", dict(base, url=SERVICE.base + "/api/client/v1/drive/upload"), "https only"),
            ("another site", dict(base, url="https://example.com/upload"), "not one of the deployment's object-storage hosts"),
            ("the bearer token", dict(base, url=storage_url, headers={"Authorization": "Bearer secret"}), "Authorization is not sent"),
            ("the service's signature", dict(base, url=storage_url, headers={"X-QX-Signature": "0"}), "X-QX-Signature is not sent"),
            ("a cookie", dict(base, url=storage_url, headers={"Cookie": "a=b"}), "Cookie is not sent"),
            ("a folder", dict(base, url=storage_url, path=self.files), "Is a directory"),
        ]
        SERVICE.harness("DELETE", "storage")
        app = program(self.home)
        try:
            for label, args, says in cases:
                with self.subTest(case=label):
                    answer = app.invoke_facility("transfer", "put", args)
                    text = answer.get("error") or str(answer.get("value"))
                    self.assertIn(says, text)
            # A page from elsewhere in the app's window gets no transfer at all.
            folder = next(e for e in SERVICE.root_entries(self.token) if e.get("type") == "folder")
            share = SERVICE.api("POST", "drive/share", {"drive_entry_id": folder["id"]}, token=self.token).json()["share"]
            app.navigate(share["url"])
            app.wait_for("document.readyState === 'complete' && location.href.startsWith('http')")
            answer = app.invoke_facility("transfer", "put", dict(base, url=storage_url))
            self.assertEqual(answer, {"error": "Command plugin:transfer|put not allowed by ACL"})
        finally:
            app.quit()
        self.assertEqual([r for r in SERVICE.harness("GET", "storage")["requests"] if r["method"] == "PUT"], [])


if __name__ == "__main__":
    unittest.main()
