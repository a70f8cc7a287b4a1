"""A user's way through the real program in one run, against the local
service: signed in with a password and synced to a folder, the drive mounted
in the file manager shows the drive's own tree; the sync folder carries the
application's icon; a file renamed in the sync folder reaches the drive as one
move; signing out from the settings leaves no token in the secret store, the
application-group stores or the web storage."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, leave_first_run_tour, pass_first_run_setup, view  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from shell_helpers import page_shot, wait_until  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402
from test_sni import gi_python  # noqa: E402

EMAIL, PASSWORD = "end-to-end@korvantis.test", "pw-end-to-end-1"
TOKEN_KEY = "korvantis_auth_token"
SERVICE = None
KEYRING = None

# Every item of the session's Secret Service with its secret, as JSON.
SECRET_ITEMS = r"""
import json
import gi
gi.require_version("Secret", "1")
from gi.repository import Secret
service = Secret.Service.get_sync(Secret.ServiceFlags.OPEN_SESSION, None)
flags = Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK | Secret.SearchFlags.LOAD_SECRETS
out = []
for item in service.search_sync(None, {}, flags, None) or []:
    value = item.get_secret()
    out.append({"attributes": dict(item.get_attributes()),
                "secret": bytes(value.get()).decode("utf-8", "replace") if value else ""})
print(json.dumps(out))
"""


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring(seed=None)


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def shot(app, name):
    time.sleep(0.3)  # the page's last change painted
    page_shot(app, name)


def drive_listing(token, folder=None):
    query = {"page": 1, "per_page": 500}
    if folder is not None:
        query["parent_id"] = folder
    answer = SERVICE.api("GET", "drive/entries", token=token, query=query)
    return {e["name"]: e for e in answer.json()["entries"]["data"]}


def secret_items():
    python = gi_python()
    out = subprocess.run([python, "-c", SECRET_ITEMS], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError("reading the secret store failed: " + out.stderr)
    return json.loads(out.stdout)


def files_holding(folder, needle, passing_over=()):
    """Files below `folder` (not crossing into mounts, and passing over names
    ending in one of `passing_over`) whose bytes hold `needle` as UTF-8 or as
    UTF-16 (the web storage's database keeps values so)."""
    forms = [needle.encode("utf-8"), needle.encode("utf-16-le")]
    found = []
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not os.path.ismount(os.path.join(top, d))]
        for name in files:
            path = os.path.join(top, name)
            if name.endswith(tuple(passing_over)) or os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(form in data for form in forms):
                found.append(os.path.relpath(path, folder))
    return found


# The web view's local storage: a database whose log and free pages may still
# hold bytes of rows removed since; what it holds is read through its rows.
WEB_STORAGE_FILES = (".localstorage", ".localstorage-wal", ".localstorage-shm")


def web_storage_databases(home):
    folder = os.path.join(home, ".local", "share", "com.belcomare.korvantis.desktop", "webview", "localstorage")
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(".localstorage")] \
        if os.path.isdir(folder) else []


def web_storage_rows(database):
    """(key, value) of every item of a local-storage database of the web view."""
    connection = sqlite3.connect(database)
    try:
        rows = connection.execute("SELECT key, value FROM ItemTable").fetchall()
    finally:
        connection.close()
    decode = lambda v: v.decode("utf-16-le", "replace") if isinstance(v, bytes) else str(v)  # noqa: E731
    return [(str(k), decode(v)) for k, v in rows]


def group_store_files(home):
    """The property lists of the application-group stores under a HOME."""
    root = os.path.join(home, ".local", "share", "korvantis")
    return sorted(os.path.relpath(os.path.join(top, name), root)
                  for top, _, files in os.walk(root) for name in files if name.endswith(".plist"))


def mounted_drive_available():
    return os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("fusermount3") is not None


class EndToEnd(unittest.TestCase):
    """One program run; the steps build on each other and run in their order."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korvantis-end-to-end-")
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.token = SERVICE.harness("POST", "seed", {
            "user": {"email": EMAIL, "password": PASSWORD, "first_name": "End", "last_name": "ToEnd"},
            "entries": [{"name": "Projects", "children": [{"name": "plan.txt", "content": "the plan"},
                                                          {"name": "Archive", "children": [
                                                              {"name": "old.txt", "content": "old words"}]}]},
                        {"name": "draft.txt", "content": "words of the draft"},
                        {"name": "photo.jpg", "content": "not really a photo"}]})["token"]
        cls.root = os.path.join(cls.home, "Korvantis Sync")
        cls.mount = os.path.join(cls.home, "CloudStorage", "Korvantis")
        env = dict(SERVICE.program_env())
        if mounted_drive_available():
            env["KORVANTIS_PROVIDER_HOST"] = ""  # the built provider host mounts the drive
        cls.app = Korvantis(env=env, home=cls.home).start()
        try:
            sign_in_with_password(cls.app, EMAIL, PASSWORD)
            pass_first_run_setup(cls.app, sync_root=cls.root)
            cls.app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                             " && !!document.querySelector('[data-testid=drive-area]')", 60)
            leave_first_run_tour(cls.app)
        except Exception:
            page_shot(cls.app, "end-to-end-sign-in-failed.png")
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.quit()
        if os.path.ismount(cls.mount):  # never remove the drive's files through the mount
            subprocess.run(["fusermount3", "-u", "-z", cls.mount], check=False)
        shutil.rmtree(cls.work, ignore_errors=True)

    def sync_now(self):
        self.app.wait_for("!document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled", 60)
        click(self.app, "[data-testid=sync-pill-sync-now]")

    def wait_up_to_date(self):
        self.app.wait_for("!document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled"
                          " && document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
                          " === 'Up to date'", 60)

    def test_1_the_mounted_drive_shows_the_drives_tree(self):
        if not mounted_drive_available():
            self.skipTest("FUSE is not usable here")
        shot(self.app, "end-to-end-1-signed-in.png")
        self.assertTrue(wait_until(lambda: os.path.ismount(self.mount), timeout=60), "the drive was never mounted")
        root = drive_listing(self.token)
        self.assertEqual(sorted(os.listdir(self.mount)), sorted(root))
        projects = drive_listing(self.token, root["Projects"]["id"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.mount, "Projects"))), sorted(projects))
        archive = drive_listing(self.token, projects["Archive"]["id"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.mount, "Projects", "Archive"))), sorted(archive))
        with open(os.path.join(self.mount, "Projects", "plan.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "the plan")

    def test_1b_the_sync_folder_carries_the_applications_icon(self):
        # The folder is registered once the engine has its root; the icon is
        # the one installed into the user's icon theme at start.
        icon = os.path.join(self.home, ".local", "share", "icons", "hicolor", "256x256", "apps", "korvantis.png")
        gio_env = dict(os.environ, HOME=self.home)
        gio_env.pop("XDG_DATA_HOME", None)

        def custom_icon():
            out = subprocess.run(["gio", "info", "-a", "metadata::custom-icon", self.root], env=gio_env,
                                 capture_output=True, text=True, timeout=20).stdout
            return next((line.split(": ", 1)[1].strip() for line in out.splitlines()
                         if "metadata::custom-icon:" in line), None)
        self.assertEqual(wait_until(custom_icon, timeout=60), "file://" + icon)
        self.assertTrue(os.path.isfile(icon))

    def test_2_a_local_rename_reaches_the_drive_as_one_move(self):
        draft = os.path.join(self.root, "draft.txt")
        self.assertTrue(wait_until(lambda: os.path.isfile(draft), timeout=60), "the drive's file never came down")
        self.wait_up_to_date()
        before = drive_listing(self.token)["draft.txt"]
        shot(self.app, "end-to-end-2-synced.png")
        SERVICE.harness("DELETE", "requests")
        SERVICE.harness("DELETE", "storage")

        os.rename(draft, os.path.join(self.root, "final draft.txt"))
        self.sync_now()
        moved = lambda: "final draft.txt" in drive_listing(self.token) and "draft.txt" not in drive_listing(self.token)  # noqa: E731,E501
        self.assertTrue(wait_until(moved, timeout=60), "the rename never reached the drive")
        self.wait_up_to_date()
        # A second pass has nothing left to do for it.
        self.sync_now()
        self.wait_up_to_date()
        shot(self.app, "end-to-end-2-renamed.png")

        after = drive_listing(self.token)["final draft.txt"]
        self.assertEqual(after["id"], before["id"], "the drive holds another entry, not the renamed one")
        log = SERVICE.harness("GET", "requests")["requests"]
        writes = [(r["method"], r["path"]) for r in log
                  if r["method"] not in ("GET", "HEAD", "OPTIONS") and "/broadcasting/" not in r["path"]]
        self.assertEqual(len(writes), 1, writes)
        self.assertIn(writes[0], [("PUT", "/api/client/v1/drive/entries/%s" % before["id"]),
                                  ("POST", "/api/client/v1/drive/move")])
        self.assertEqual(SERVICE.harness("GET", "storage")["requests"], [], "content went to object storage")

    def test_3_signing_out_leaves_no_token_behind(self):
        app = self.app
        token = app.execute("return localStorage.getItem(arguments[0]);", TOKEN_KEY)
        self.assertTrue(token, "the signed-in page keeps no token")
        # Signed in, the secret store holds it (so the looks below look in the right place).
        self.assertTrue(wait_until(lambda: any(token in i["secret"] for i in secret_items()), timeout=20),
                        "the secret store never held the token")

        # Signed in, the group stores hold the service's address and the
        # credentials file is there: the looks below find them.
        stores = group_store_files(self.home)
        self.assertTrue(stores, "no group stores under HOME")
        for name in stores:
            with open(os.path.join(self.home, ".local", "share", "korvantis", name), "rb") as f:
                self.assertIn(b"api_base_url", f.read(), name)
        credentials = os.path.join(self.home, ".local", "share", "com.belcomare.korvantis.desktop", "credentials.json")
        self.assertTrue(os.path.isfile(credentials), "no credentials file under HOME")

        click(app, "[data-testid=open-settings]")
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
        shot(app, "end-to-end-3-settings.png")
        click(app, "[data-testid=settings-footer-sign-out]")
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'", 30)
        shot(app, "end-to-end-3-signed-out.png")
        self.assertEqual(view(app), "login")

        self.assertEqual(app.execute(
            "return Object.keys(localStorage).filter(k => k === arguments[0] || localStorage.getItem(k).includes(arguments[1]));",
            TOKEN_KEY, token), [])
        self.assertTrue(wait_until(lambda: not os.path.exists(credentials), timeout=20),
                        "the credentials file outlived the sign-out")
        self.assertTrue(wait_until(lambda: not [i for i in secret_items() if token in i["secret"]
                                                or i["attributes"].get("account") == "auth_token"], timeout=20),
                        "the secret store still holds the token: %r" % secret_items())
        # The program has ended and written its storage out: no file under its HOME holds the token.
        app.quit()
        self.assertTrue(wait_until(lambda: not os.path.ismount(self.mount), timeout=30), "the drive stayed mounted")
        self.assertEqual(files_holding(self.home, token, passing_over=WEB_STORAGE_FILES), [])
        databases = web_storage_databases(self.home)
        self.assertTrue(databases, "no web storage database under HOME")
        rows = [row for database in databases for row in web_storage_rows(database)]
        self.assertIn("korvantis_device_id", [k for k, _ in rows], "the web storage read holds not even the device")
        self.assertEqual([k for k, v in rows if k == TOKEN_KEY or token in v], [])
        # And the service no longer takes it.
        self.assertEqual(SERVICE.api("GET", "user", token=token).status, 401)
        # The group stores are still there: the search above read them.
        self.assertEqual(group_store_files(self.home), stores)


if __name__ == "__main__":
    unittest.main()
