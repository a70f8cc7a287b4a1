"""A user's way through the real program in one run, against the local
service: signed in with a password and synced to a folder, the drive mounted
in the file manager shows the drive's own tree; the sync folder carries the
application's icon; a file renamed in the sync folder reaches the drive as one
move; two files, each changed on both sides, are resolved from the conflicts
dialog, one for each side, and one more pass leaves the folder and the drive
alike; a folder chosen in the toolkit's chooser goes up with its structure; the
move dialog's search finds a folder deep down to move a file into; several
entries come down as one ZIP archive where the save dialog was pointed; a file
request made in the app is fulfilled from the page its link opens; signing out
from the settings leaves no token in the secret store, the application-group
stores or the web storage. Each step keeps its screenshots."""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, click_with_control, leave_first_run_tour, pass_first_run_setup, type_into, view  # noqa: E402
from journey_service import StandInBrowser, http, secret_items, start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from shell_helpers import page_shot, painted_page_shot, pick_in_chooser, wait_until  # noqa: E402
from test_features import right_click  # noqa: E402
from test_journeys import FormFields, sign_in_with_password  # noqa: E402

EMAIL, PASSWORD = "end-to-end@korvantis.test", "pw-end-to-end-1"
TOKEN_KEY = "korvantis_auth_token"
SERVICE = None
KEYRING = None



def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring(seed=None)


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def drive_listing(token, folder=None):
    query = {"page": 1, "per_page": 500}
    if folder is not None:
        query["parent_id"] = folder
    answer = SERVICE.api("GET", "drive/entries", token=token, query=query)
    return {e["name"]: e for e in answer.json()["entries"]["data"]}


def drive_content(token, entry):
    answer = SERVICE.api("GET", "drive/entries/%s/download" % entry["id"], token=token)
    if answer.status != 200:
        raise AssertionError("%s did not download: %d" % (entry["name"], answer.status))
    return answer.body


def drive_tree(token, folder):
    """Every file below a drive folder: its path inside the folder and the SHA-256 of its content."""
    out = {}
    for name, entry in drive_listing(token, folder).items():
        if entry["type"] == "folder":
            out.update({name + "/" + k: v for k, v in drive_tree(token, entry["id"]).items()})
        else:
            out[name] = hashlib.sha256(drive_content(token, entry)).hexdigest()
    return out


def local_tree(folder):
    """The same for a local folder."""
    out = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def multipart(fields, files):
    """A multipart/form-data body, as a browser sends a form: (content type, bytes)."""
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (boundary, name, value)).encode())
    for name, (filename, data, kind) in files.items():
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: %s\r\n\r\n'
                      % (boundary, name, filename, kind)).encode() + data + b"\r\n")
    return "multipart/form-data; boundary=" + boundary, b"".join(parts) + ("--%s--\r\n" % boundary).encode()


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
                        {"name": "photo.jpg", "content": "not really a photo"},
                        {"name": "agenda.txt", "content": "agenda, first version"},
                        {"name": "budget.txt", "content": "budget, first version"}]})["token"]
        cls.root = os.path.join(cls.home, "Korvantis Sync")
        cls.mount = os.path.join(cls.home, "CloudStorage", "Korvantis")
        # The links the program opens in the user's browser land here.
        cls.browser = StandInBrowser(cls.home)
        env = dict(SERVICE.program_env(), KORVANTIS_WEBVIEW_CONSOLE="1")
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

    def tearDown(self):
        # A step that failed keeps the window as it was then, for the artefacts.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(t is self for t, _ in result.errors + result.failures)
        if failed and self.app.session is not None:
            try:
                page_shot(self.app, "end-to-end-%s-failed.png" % self._testMethodName)
            except Exception as error:  # the page may be what failed
                print("no picture of the failure:", error)

    def sync_now(self):
        self.app.wait_for("!document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled", 60)
        click(self.app, "[data-testid=sync-pill-sync-now]")

    def wait_up_to_date(self):
        self.app.wait_for("!document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled"
                          " && document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
                          " === 'Up to date'", 60)

    def replace_on_the_drive(self, name, text):
        """Another device changes a file at the drive's root as this program
        would: the new content goes up beside it, the old entry to the trash,
        and the new one takes the old name."""
        old = drive_listing(self.token)[name]
        ids = SERVICE.harness("POST", "seed", {"user": {"email": EMAIL}, "token": False,
                                               "entries": [{"name": name, "content": text}]})["ids"]
        (new,) = ids.values()
        self.assertEqual(SERVICE.api("DELETE", "drive/entries", {"ids": [old["id"]]}, token=self.token).status, 200)
        self.assertEqual(SERVICE.api("PUT", "drive/entries/%s" % new, {"name": name}, token=self.token).status, 200)

    def card_of(self, name, folder=None):
        """The drive view's card of an entry, found by the entry's id on the drive."""
        entry = wait_until(lambda: drive_listing(self.token, folder).get(name), timeout=30)
        self.assertTrue(entry, "%s is not on the drive" % name)
        kind = "folder" if entry["type"] == "folder" else "file"
        css = "[data-drive-workspace] [data-drive-item=%s][data-drive-%s-id='%s']" % (kind, kind, entry["id"])
        self.app.wait_for("!!document.querySelector(%s)" % json.dumps(css), 30)
        self.app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
        return css

    def show_my_drive(self):
        click(self.app, "[data-tree-node][data-section=drive]")
        self.app.wait_for("!!document.querySelector('[data-testid=drive-area]')"
                          " && !document.querySelector('[data-drive-crumb-idx=\"1\"]')", 30)

    def test_1_the_mounted_drive_shows_the_drives_tree(self):
        if not mounted_drive_available():
            self.skipTest("FUSE is not usable here")
        painted_page_shot(self.app, "end-to-end-1-signed-in.png", "[data-testid=drive-area]")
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
        painted_page_shot(self.app, "end-to-end-2-synced.png", "[data-testid=sync-pill]")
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
        painted_page_shot(self.app, "end-to-end-2-renamed.png", "[data-testid=sync-pill]")

        after = drive_listing(self.token)["final draft.txt"]
        self.assertEqual(after["id"], before["id"], "the drive holds another entry, not the renamed one")
        log = SERVICE.harness("GET", "requests")["requests"]
        writes = [(r["method"], r["path"]) for r in log
                  if r["method"] not in ("GET", "HEAD", "OPTIONS") and "/broadcasting/" not in r["path"]]
        self.assertEqual(len(writes), 1, writes)
        self.assertIn(writes[0], [("PUT", "/api/client/v1/drive/entries/%s" % before["id"]),
                                  ("POST", "/api/client/v1/drive/move")])
        self.assertEqual(SERVICE.harness("GET", "storage")["requests"], [], "content went to object storage")

    def test_3_a_conflict_on_each_side_is_resolved_from_the_app(self):
        app = self.app
        agenda, budget = os.path.join(self.root, "agenda.txt"), os.path.join(self.root, "budget.txt")
        self.assertTrue(wait_until(lambda: read_text(agenda) and read_text(budget), timeout=60),
                        "the drive's files never came down")
        self.wait_up_to_date()
        # Sync paused, so that no pass runs between the changes on the two sides.
        click(app, "[data-testid=sync-pill-pause]")
        app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim() === 'Sync Paused'", 30)
        write_text(agenda, "agenda, as changed on this computer")
        write_text(budget, "budget, as changed on this computer")
        self.replace_on_the_drive("agenda.txt", "agenda, as changed on the phone")
        self.replace_on_the_drive("budget.txt", "budget, as changed on the phone")
        painted_page_shot(app, "end-to-end-3-paused.png", "[data-testid=sync-pill]")

        # Resumed, the pass finds both changed on both sides: nothing is
        # overwritten, each local version moves aside, and the dialog lists them.
        click(app, "[data-testid=sync-pill-pause]")
        app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim() === '2 Conflicts'", 60)
        click(app, "[data-testid=sync-pill-open]")
        app.wait_for("document.querySelectorAll('[data-testid=sync-conflicts] [data-conflict]').length === 2", 30)
        self.assertEqual(sorted(app.execute("return [...document.querySelectorAll('[data-conflict] .font-mono')].map(e => e.textContent);")),
                         ["agenda.txt", "budget.txt"])
        painted_page_shot(app, "end-to-end-3-conflicts.png", "[data-testid=sync-conflicts] [data-conflict]")

        # This computer's agenda stays, the phone's budget stays.
        click(app, "[data-conflict='conflict-agenda.txt'] [data-choice=local]")
        app.wait_for("!document.querySelector(\"[data-conflict='conflict-agenda.txt']\")", 60)
        painted_page_shot(app, "end-to-end-3-one-resolved.png", "[data-testid=sync-conflicts] [data-conflict]")
        click(app, "[data-conflict='conflict-budget.txt'] [data-choice=cloud]")
        app.wait_for("!document.querySelector('[data-testid=sync-conflicts]')", 60)

        # The round's last pass takes the copies set aside off the drive too.
        self.sync_now()
        kept = {"agenda.txt": "agenda, as changed on this computer", "budget.txt": "budget, as changed on the phone"}

        def alike():
            files = {n: e for n, e in drive_listing(self.token).items() if e["type"] != "folder"}
            local = sorted(n for n in os.listdir(self.root) if os.path.isfile(os.path.join(self.root, n)))
            return sorted(files) == local and all(
                n in files and drive_content(self.token, files[n]).decode() == words and read_text(os.path.join(self.root, n)) == words
                for n, words in kept.items())
        self.assertTrue(wait_until(alike, timeout=60),
                        "the folder and the drive differ: %r / %r" % (sorted(os.listdir(self.root)), sorted(drive_listing(self.token))))
        self.wait_up_to_date()
        painted_page_shot(app, "end-to-end-3-resolved.png", "[data-testid=sync-pill]")
        self.assertFalse([n for n in list(os.listdir(self.root)) + list(drive_listing(self.token)) if "Conflicted Copy" in n])

    def test_4_an_uploaded_folder_keeps_its_structure(self):
        app = self.app
        source = os.path.join(self.work, "Field Trip")
        files = {"notes.txt": b"what we saw\n", os.path.join("photos", "lake.jpg"): os.urandom(300 * 1024),
                 os.path.join("photos", "raw", "lake.raw"): os.urandom(2 * 1024 * 1024 + 11),
                 os.path.join("maps", "route.gpx"): b"<gpx/>\n"}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        self.show_my_drive()
        click(app, "[data-testid=upload-folder]")
        pick_in_chooser("Upload Folder", source, shot="end-to-end-4-folder-chooser.png")
        folder = wait_until(lambda: drive_listing(self.token).get("Field Trip"), timeout=30)
        self.assertTrue(folder, "the folder never reached the drive")
        expected = local_tree(source)
        self.assertTrue(wait_until(lambda: drive_tree(self.token, folder["id"]) == expected, timeout=90, step=1),
                        "the drive holds %r" % drive_tree(self.token, folder["id"]))
        painted_page_shot(app, "end-to-end-4-uploaded.png", self.card_of("Field Trip"))
        # The sync folder follows with the same tree.
        self.sync_now()
        self.assertTrue(wait_until(lambda: local_tree(os.path.join(self.root, "Field Trip")) == expected, timeout=60),
                        "the sync folder never got the uploaded tree")

    def test_5_the_move_dialogs_search_finds_a_folder_deep_down(self):
        app = self.app
        self.show_my_drive()
        card = self.card_of("final draft.txt")
        right_click(app, card)
        click(app, "[data-testid=context-menu] [data-menu-item=move]")
        app.wait_for("!!document.querySelector('[data-testid=move-modal]')", 60)
        type_into(app, "[data-testid=move-search]", "arch")
        projects = drive_listing(self.token)["Projects"]
        archive = drive_listing(self.token, projects["id"])["Archive"]
        row = "[data-testid=move-tree] [data-move-row][data-move-target='%s']" % archive["id"]
        app.wait_for("!!document.querySelector(%s)" % json.dumps(row), 60)
        found = app.execute("return [...document.querySelectorAll('[data-testid=move-tree] [data-move-row]')]"
                            ".map(r => r.innerText.replace(/\\s+/g, ' ').trim());")
        self.assertEqual(found, ["Archive Projects / Archive"])
        click(app, row)
        app.wait_for("document.querySelector('[data-testid=move-destination]')?.innerText.includes('Archive')", 30)
        painted_page_shot(app, "end-to-end-5-move-search.png", row)
        click(app, "[data-testid=move-here]")
        app.wait_for("!document.querySelector('[data-testid=move-modal]')", 30)
        self.assertIn("final draft.txt", drive_listing(self.token, archive["id"]))
        self.assertNotIn("final draft.txt", drive_listing(self.token))
        moved = os.path.join(self.root, "Projects", "Archive", "final draft.txt")
        self.sync_now()
        self.assertTrue(wait_until(lambda: read_text(moved) == "words of the draft", timeout=60),
                        "the sync folder never followed the move")

    def test_6_several_entries_come_down_as_one_zip_where_the_user_chose(self):
        app = self.app
        chosen = os.path.join(self.work, "Chosen Place")
        os.makedirs(chosen)
        target = os.path.join(chosen, "Trip and photo.zip")
        # Asked where to save, the program offers the toolkit's save dialog.
        click(app, "[data-testid=open-settings]")
        click(app, "[data-testid=settings-modal] [role=tab][data-tab=downloads]")
        click(app, "[data-testid=settings-ask-where]")
        app.wait_for("document.querySelector('[data-testid=settings-ask-where]').dataset.on === 'true'", 30)
        click(app, "[data-testid=settings-done]")
        app.wait_for("!document.querySelector('[data-testid=settings-modal]')", 30)

        self.show_my_drive()
        click(app, self.card_of("Field Trip"))
        click_with_control(app, self.card_of("photo.jpg"))
        app.wait_for("document.querySelector('[data-testid=selection-count]')?.textContent.trim() === '2 items selected'", 30)
        painted_page_shot(app, "end-to-end-6-selected.png", "[data-testid=selection-bar]")
        click(app, "[data-testid=selection-bar] [data-selection-action=download-zip]")
        pick_in_chooser("Save Download as ZIP Archive", target, shot="end-to-end-6-save-dialog.png")

        self.assertTrue(wait_until(lambda: os.path.isfile(target), timeout=60), "no archive where the user chose")
        with zipfile.ZipFile(target) as archive:
            got = {n: hashlib.sha256(archive.read(n)).hexdigest() for n in archive.namelist() if not n.endswith("/")}
        expected = {"Field Trip/" + k: v for k, v in local_tree(os.path.join(self.work, "Field Trip")).items()}
        expected["photo.jpg"] = hashlib.sha256(b"not really a photo").hexdigest()
        self.assertEqual(got, expected)
        self.assertEqual(os.listdir(chosen), ["Trip and photo.zip"])
        click(app, "[data-testid=sidebar-transfers]")
        app.wait_for("[...document.querySelectorAll('[data-transfer]')].some(r => r.dataset.status === 'completed'"
                     " && r.querySelector('[data-role=name]')?.textContent.endsWith('.zip'))", 30)
        painted_page_shot(app, "end-to-end-6-transfers.png", "[data-transfer]")
        self.show_my_drive()

    def test_7_a_file_request_is_fulfilled_from_its_public_page(self):
        app = self.app
        click(app, "[data-section=requests]")
        app.wait_for("!!document.querySelector('[data-testid=file-requests-view]')", 60)
        click(app, "[data-testid=requests-new]")
        click(app, "[data-testid=file-request-modal] [data-mode=new]")
        type_into(app, "[data-testid=request-new-folder]", "Receipts")
        type_into(app, "[data-testid=request-title]", "Receipts of the trip")
        type_into(app, "[data-testid=request-description]", "One PDF per receipt, please.")
        painted_page_shot(app, "end-to-end-7-new-request.png", "[data-testid=request-save]")
        click(app, "[data-testid=request-save]")
        app.wait_for("!document.querySelector('[data-testid=file-request-modal]')"
                     " && document.querySelectorAll('[data-request-id]').length === 1", 30)
        row = "[data-request-id='%s']" % app.execute("return document.querySelector('[data-request-id]').dataset.requestId;")

        # Its link, opened from the app, is the page a stranger sends the file from.
        click(app, row + " [data-action=open]")
        links = wait_until(self.browser.links, timeout=30)
        self.assertEqual(len(links), 1, links)
        self.assertTrue(links[0].startswith(SERVICE.base + "/request/"), links[0])
        page = http("GET", links[0])
        self.assertEqual(page.status, 200, page.text())
        self.assertIn("Receipts of the trip", page.text())
        self.assertIn("One PDF per receipt, please.", page.text())
        form = FormFields()
        form.feed(page.text())
        self.assertEqual((form.method, form.enctype, form.types), ("post", "multipart/form-data", {"file": "file"}))
        receipt = b"%PDF-1.4 a receipt\n"
        kind, body = multipart({}, {"file": ("taxi.pdf", receipt, "application/pdf")})
        sent = http("POST", urllib.parse.urljoin(links[0], form.action), body, {"Content-Type": kind})
        self.assertEqual(sent.status, 201, sent.text())

        click(app, "[data-testid=requests-refresh]")
        app.wait_for("document.querySelector(%s)?.innerText.trim() === %s"
                     % (json.dumps(row + " [data-cell=uploads]"), json.dumps("1 files (%d B)" % len(receipt))), 30)
        painted_page_shot(app, "end-to-end-7-fulfilled.png", row)
        click(app, row + " [data-action=open-folder]")
        folder = drive_listing(self.token)["Receipts"]["id"]
        painted_page_shot(app, "end-to-end-7-request-folder.png", self.card_of("taxi.pdf", folder))
        self.assertEqual(drive_content(self.token, drive_listing(self.token, folder)["taxi.pdf"]), receipt)

    def test_9_signing_out_leaves_no_token_behind(self):
        app = self.app
        token = app.execute("return localStorage.getItem(arguments[0]);", TOKEN_KEY)
        self.assertTrue(token, "the signed-in page keeps no token")
        # Signed in, the secret store holds it (so the looks below look in the right place).
        self.assertTrue(wait_until(lambda: any(token in i["secret"] for i in secret_items()), timeout=60),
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
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 60)
        painted_page_shot(app, "end-to-end-9-settings.png", "[data-testid=settings-modal]")
        click(app, "[data-testid=settings-footer-sign-out]")
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'", 30)
        painted_page_shot(app, "end-to-end-9-signed-out.png", "[data-testid=auth-form]")
        self.assertEqual(view(app), "login")

        self.assertEqual(app.execute(
            "return Object.keys(localStorage).filter(k => k === arguments[0] || localStorage.getItem(k).includes(arguments[1]));",
            TOKEN_KEY, token), [])
        self.assertTrue(wait_until(lambda: not os.path.exists(credentials), timeout=60),
                        "the credentials file outlived the sign-out")
        self.assertTrue(wait_until(lambda: not [i for i in secret_items() if token in i["secret"]
                                                or i["attributes"].get("account") == "auth_token"], timeout=60),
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
