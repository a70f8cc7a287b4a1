"""Two-way sync in the real program, against the local service and a real
folder: the set-up wizard chooses the sync folder, files made on either side
reach the other, files brought down carry their badge, the engine keeps its
record in the folder's marker and leaves none of its temporary files behind,
and the tray menu's "Sync Now" runs a pass in the main window. One program run
for all of it."""

import base64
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

from journey_page import click, leave_first_run_tour, pass_first_run_setup, text_of, type_into, view  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, WebDriverError  # noqa: E402
from shell_helpers import page_shot, wait_until  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402
from test_settings import OVERFLOWING  # noqa: E402
from test_sni import Watcher, gi_python, has_owner  # noqa: E402

EMAIL, PASSWORD = "sync-gui@korvantis.test", "pw-sync-gui-1"
SERVICE = None
KEYRING = None


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring(seed=None)


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def seed(entries, email=EMAIL):
    """Adds entries to the account's drive, as another device would; gives a token of the account."""
    return SERVICE.harness("POST", "seed", {"user": {"email": email, "password": PASSWORD, "first_name": "Sync",
                                                     "last_name": "Tester"}, "entries": entries})["token"]


def drive_names(token, folder=None):
    query = {"page": 1}
    if folder is not None:
        query["parent_id"] = folder
    answer = SERVICE.api("GET", "drive/entries", token=token, query=query)
    return {e["name"]: e for e in answer.json()["entries"]["data"]}



def batch_on_drive(token):
    folder = drive_names(token).get("batch")
    return SERVICE.all_entries(token, folder["id"]) if folder else []


def badge(path):
    out = subprocess.run(["getfattr", "--only-values", "-n", "user.korvantis.status", path],
                         capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


def exists_with_content(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read() == content
    except OSError:
        return False


def shot(app, name):
    page_shot(app, name)


class SyncInTheProgram(unittest.TestCase):
    def sync_now_from_pill(self, app):
        app.wait_for("!document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled", 60)
        click(app, "[data-testid=sync-pill-sync-now]")

    def test_wizard_root_and_files_both_ways(self):
        python = gi_python()
        if python is None:
            self.fail("no Python with gi (python3-gi) for the fake tray watcher")
        batch = ["f%02d.txt" % i for i in range(10)]
        token = seed([{"name": "Projects", "children": [{"name": "plan.txt", "content": "the plan"}]},
                      {"name": "Batch", "children": [{"name": n, "content": n} for n in batch]}])
        with Watcher(python) as watcher, Korvantis(env=SERVICE.program_env()) as app:
            root = os.path.join(app.home, "Korvantis Sync")
            sign_in_with_password(app, EMAIL, PASSWORD)
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)

            # The wizard: keep the downloads folder, enable sync, choose the root.
            click(app, "[data-testid=wizard-continue]")
            click(app, "[data-decision=enable]")
            click(app, "[data-testid=wizard-continue]")
            type_into(app, "[data-testid=wizard-sync-root]", root)
            click(app, "[data-mode=selective]")
            app.wait_for("document.querySelectorAll('[data-folder]').length === 2", 30)
            shot(app, "sync-wizard-scope.png")
            click(app, "[data-mode=all]")
            click(app, "[data-testid=wizard-continue]")
            click(app, "[data-vault=skip]")
            click(app, "[data-testid=wizard-continue]")
            self.assertIn("Full Library Mirror", text_of(app, "[data-testid=wizard-summary]"))
            shot(app, "sync-wizard-summary.png")
            click(app, "[data-testid=complete-setup]")
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)
            leave_first_run_tour(app)
            self.assertEqual(view(app), "drive-manager")

            # Finishing set-up ran a pass: the drive's file is here, badged.
            plan = os.path.join(root, "Projects", "plan.txt")
            self.assertTrue(wait_until(lambda: exists_with_content(plan, "the plan"), timeout=60),
                            "the drive's file never came down")
            self.assertTrue(os.path.isfile(os.path.join(root, ".korvantis_sync", "manifest.json")),
                            "no record of the pass in the sync root's marker")
            self.assertEqual(wait_until(lambda: badge(plan) == "synced" and badge(plan), timeout=20), "synced")

            # A file made here reaches the drive when the tray menu's "Sync Now" is used.
            with open(os.path.join(root, "made-here.txt"), "w", encoding="utf-8") as f:
                f.write("local words")
            # One too large for a single request goes up in parts.
            big_size = 60 * 1024 * 1024
            with open(os.path.join(root, "large-here.bin"), "wb") as f:
                f.write(os.urandom(big_size))
            name = registered_item(watcher)
            self.assertTrue(name and has_owner(name), "the tray item never registered")
            app.wait_for("!document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled", 60)
            watcher.run("click", name, "Sync Now")
            self.assertTrue(wait_until(lambda: "made-here.txt" in drive_names(token), timeout=60),
                            "the local file never reached the drive")
            self.assertEqual(wait_until(lambda: badge(os.path.join(root, "made-here.txt")) == "synced"
                                        and "synced", timeout=20), "synced")
            large = wait_until(lambda: drive_names(token).get("large-here.bin"), timeout=90)
            self.assertTrue(large, "the large local file never reached the drive")
            self.assertEqual(int(large["size"]), big_size)

            # A file made on the drive comes down with its badge on "Sync Now" in the sidebar.
            # So does one larger than a read piece, written to disk piece by piece.
            large_cloud = os.urandom(20 * 1024 * 1024 + 17)
            seed([{"name": "from-cloud.txt", "content": "cloud words"},
                  {"name": "large-from-cloud.bin", "base64": base64.b64encode(large_cloud).decode()}])
            self.sync_now_from_pill(app)
            cloud = os.path.join(root, "from-cloud.txt")
            self.assertTrue(wait_until(lambda: exists_with_content(cloud, "cloud words"), timeout=60),
                            "the drive's new file never came down")
            self.assertEqual(wait_until(lambda: badge(cloud) == "synced" and "synced", timeout=20), "synced")
            large_path = os.path.join(root, "large-from-cloud.bin")
            self.assertEqual(wait_until(lambda: badge(large_path) == "synced" and "synced", timeout=90), "synced")
            with open(large_path, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(large_cloud).hexdigest())
            # Written under a temporary name and renamed into place: nothing of that is left.
            self.assertEqual([n for n in os.listdir(root) if n.startswith(".korvantis_tmp_")], [])

            # The sync view: up to date, with the synced totals.
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim() === 'Up to date'",
                         60)
            click(app, "[data-testid=sync-pill-open]")
            app.wait_for("!!document.querySelector('[data-testid=sync-activity-idle]')", 30)
            figures = app.execute("return [...document.querySelectorAll('[data-figure]')]"
                                  ".map(e => e.textContent.trim());")
            self.assertEqual(figures[:2], ["15", "2"])
            shot(app, "sync-activity.png")
            click(app, "[data-testid=sync-activity] [data-dialog-close]")
            shot(app, "sync-drive-manager.png")
            # Collapsed, the sidebar keeps a sync button that names the state.
            toggle = "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'B', ctrlKey: true}))"
            app.execute(toggle)
            app.wait_for("!!document.querySelector('[data-testid=sync-pill-collapsed]')", 30)
            self.assertEqual(app.execute("return document.querySelector('[data-testid=sync-pill-collapsed]').title;"),
                             "Two-Way Sync (Up to date)")
            shot(app, "sync-sidebar-collapsed.png")
            app.execute(toggle)
            app.wait_for("!!document.querySelector('[data-testid=sync-pill]')", 30)

            # The same new name on both sides with other contents: a conflict,
            # shown in its dialog; keeping both loses neither.
            with open(os.path.join(root, "both.txt"), "w", encoding="utf-8") as f:
                f.write("local version")
            seed([{"name": "both.txt", "content": "the cloud's version"}])
            self.sync_now_from_pill(app)
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim() === '1 Conflict'",
                         60)
            click(app, "[data-testid=sync-pill-open]")
            try:
                app.wait_for("!!document.querySelector('[data-conflict]')", 30)
            except Exception:
                # What the window showed instead, for the log.
                shot(app, "sync-conflicts-missing.png")
                print("sync views instead of the conflict:", app.execute("return [document.querySelector('[data-testid=sync-pill-label]')?.textContent,"
                                           " document.querySelector('[data-testid=sync-conflicts]')?.innerText,"
                                           " document.querySelector('[data-testid=sync-activity]')?.innerText,"
                                           " document.querySelector('[data-testid=safety-brake]')?.innerText];"))
                raise
            shot(app, "sync-conflicts.png")
            click(app, "[data-conflict] [data-choice=both]")
            app.wait_for("!document.querySelector('[data-testid=sync-conflicts]')", 60)
            contents = set()
            for name in os.listdir(root):
                if name.startswith("both"):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        contents.add(f.read())
            self.assertEqual(contents, {"local version", "the cloud's version"})

            # Ten synced files gone here at once: the pass stops and asks;
            # keeping the cloud files brings them back.
            for n in batch:
                os.remove(os.path.join(root, "Batch", n))
            # A pass may already be on its way (the drive reported the last changes).
            if not app.execute("return !!document.querySelector('[data-testid=safety-brake]');"):
                try:
                    self.sync_now_from_pill(app)
                except WebDriverError:
                    pass  # the pause came up over the button meanwhile
            app.wait_for("!!document.querySelector('[data-testid=safety-brake]')", 60)
            self.assertIn("10 files were removed", text_of(app, "[data-testid=safety-brake-removed]"))
            self.assertEqual(len(drive_names(token, drive_names(token)["Batch"]["id"])), 10)
            shot(app, "sync-safety-brake.png")
            click(app, "[data-testid=safety-brake-keep]")
            back = lambda: all(os.path.exists(os.path.join(root, "Batch", n)) for n in batch)  # noqa: E731
            self.assertTrue(wait_until(back, timeout=60), "keeping the cloud files did not bring them back")
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=safety-brake]');"))

            # A file removed on the drive is removed here into the user's trash, whole.
            cloud_id = drive_names(token)["from-cloud.txt"]["id"]
            SERVICE.api("DELETE", "drive/entries", {"ids": [cloud_id]}, token=token)
            self.sync_now_from_pill(app)
            trashed = os.path.join(app.home, ".local", "share", "Trash", "files", "from-cloud.txt")
            self.assertTrue(wait_until(lambda: exists_with_content(trashed, "cloud words"), timeout=60),
                            "the file removed on the drive is not in the user's trash")
            self.assertFalse(os.path.exists(cloud))

            # Names the drive cannot hold stay here, are not uploaded and are
            # shown with their reason; the pill never reads "Up to date" then.
            held = ["Twin.txt", "twin.txt", "blank at the end.txt "]
            for n in held:
                with open(os.path.join(root, n), "w", encoding="utf-8") as f:
                    f.write("held " + n)
            self.sync_now_from_pill(app)
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
                         " === '3 items need attention'", 60)
            self.assertFalse(set(held) & set(drive_names(token)))
            shot(app, "sync-pill-attention.png")
            self.show_attention(app, "sync-attention-dark.png")
            shown = app.execute("return [...document.querySelectorAll('[data-testid=sync-attention-item]')]"
                                ".map(e => e.dataset.attention);")
            self.assertEqual(sorted(shown), sorted(held))
            # Each held file carries the badge that says it is not synced.
            for n in held:
                self.assertEqual(wait_until(lambda: badge(os.path.join(root, n)) == "conflict" and "conflict", timeout=20),
                                 "conflict", n)
            click(app, "[data-testid=sync-activity] [data-dialog-close]")
            self.set_theme(app, "light")
            self.show_attention(app, "sync-attention-light.png")
            click(app, "[data-testid=sync-activity] [data-dialog-close]")
            self.set_theme(app, "dark")

            # The folder unmounted: the pass is skipped and says why, the folder
            # is not made again, and once back all is as it was.
            away = root + ".away"
            os.rename(root, away)
            self.sync_now_from_pill(app)
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
                         " === '1 item needs attention'", 60)
            self.assertFalse(os.path.exists(root), "the missing sync folder was made again")
            self.show_attention(app, "sync-root-missing.png")
            click(app, "[data-testid=sync-activity] [data-dialog-close]")
            self.assertEqual(len(drive_names(token, drive_names(token)["Batch"]["id"])), 10)
            os.rename(away, root)
            self.sync_now_from_pill(app)
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
                         " === '3 items need attention'", 60)

    def test_held_back_in_german(self):
        """What sync holds back, in German: its own program run in a German locale."""
        email = "sync-gui-de@korvantis.test"
        token = seed([], email)
        env = dict(SERVICE.program_env(), LANG="de_DE.UTF-8", LANGUAGE="de", LC_ALL="")
        with Korvantis(env=env) as app:
            root = os.path.join(app.home, "Korvantis Sync")
            self.set_up_sync(app, email, root)
            for n in ["Zwilling.txt", "zwilling.txt", "Leerzeichen am Ende.txt "]:
                with open(os.path.join(root, n), "w", encoding="utf-8") as f:
                    f.write(n)
            self.sync_now_from_pill(app)
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim()"
                         " === '3 Elemente prüfen'", 60)
            self.assertEqual(app.execute("return document.documentElement.lang;"), "de")
            self.show_attention(app, "sync-attention-de.png")
            self.assertEqual(set(drive_names(token)) & {"Zwilling.txt", "zwilling.txt"}, set())

    def test_killed_midway_loses_nothing(self):
        """The program killed while an edit and new files go up: the next run
        finishes the work, with one drive entry per file and every version kept."""
        email = "sync-gui-kill@korvantis.test"
        token = seed([], email)
        home = tempfile.mkdtemp(prefix="korvantis-sync-kill-")
        root = os.path.join(home, "Korvantis Sync")
        batch = os.path.join(root, "batch")
        written = {}
        try:
            with Korvantis(env=SERVICE.program_env(), home=home) as app:
                self.set_up_sync(app, email, root)
                report = os.path.join(root, "report.txt")
                with open(report, "w", encoding="utf-8") as f:
                    f.write("version one")
                self.sync_now_from_pill(app)
                self.assertTrue(wait_until(lambda: "report.txt" in drive_names(token), timeout=60))
                # An edit (a replacement on the drive) and new files; the program dies while they go up.
                with open(report, "w", encoding="utf-8") as f:
                    f.write("version two, longer")
                os.makedirs(batch)
                for i in range(60):
                    data = os.urandom(64 * 1024)
                    with open(os.path.join(batch, "b%02d.bin" % i), "wb") as f:
                        f.write(data)
                    written["b%02d.bin" % i] = hashlib.sha256(data).hexdigest()
                # Each finalize held back a while, so that the kill lands while uploads are still going,
                # however fast the machine sends them (some finalized without the program hearing of it).
                SERVICE.harness("POST", "faults", {"method": "POST", "path": "/api/client/v1/drive/upload/finalize",
                                                   "latency_ms": 250})
                self.sync_now_from_pill(app)
                self.assertTrue(wait_until(lambda: len(batch_on_drive(token)) >= 3, timeout=60))
                os.kill(app.program_pid(), signal.SIGKILL)
            SERVICE.harness("DELETE", "faults")
            self.assertLess(len(batch_on_drive(token)), len(written), "the pass ended before the kill")

            with Korvantis(env=SERVICE.program_env(), home=home) as app:
                app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)
                self.sync_now_from_pill(app)
                done = lambda: {e["name"]: e.get("hash") for e in batch_on_drive(token)} == written  # noqa: E731
                self.assertTrue(wait_until(done, timeout=90), "the next run did not finish the uploads")
                self.assertEqual(sorted(e["name"] for e in SERVICE.all_entries(token) if e["name"].startswith("report")),
                                 ["report.txt"])
                self.assertEqual(int(drive_names(token)["report.txt"]["size"]), len("version two, longer"))
                for name, digest in written.items():
                    with open(os.path.join(batch, name), "rb") as f:
                        self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
                self.assertEqual([n for n in os.listdir(batch) if n.startswith(".korvantis_tmp_")], [])
        finally:
            SERVICE.harness("DELETE", "faults")
            shutil.rmtree(home, ignore_errors=True)

    def set_up_sync(self, app, email, root):
        """Signs in and walks the set-up wizard to two-way sync of the whole drive into root."""
        sign_in_with_password(app, email, PASSWORD)
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)
        pass_first_run_setup(app, root)
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)
        leave_first_run_tour(app)
        self.assertTrue(wait_until(lambda: os.path.isdir(root), timeout=60))

    def show_attention(self, app, name):
        click(app, "[data-testid=sync-pill-open]")
        app.wait_for("document.querySelectorAll('[data-testid=sync-attention-item]').length > 0", 30)
        self.assertEqual(app.execute(OVERFLOWING, "[data-testid=sync-activity]"), [], name)
        shot(app, name)

    def set_theme(self, app, theme):
        click(app, "[data-testid=open-settings]")
        app.wait_for("!!document.querySelector('[data-testid=settings-modal]')", 20)
        click(app, "[data-testid=settings-modal] [role=tab][data-tab=system]")
        click(app, "[data-theme-option=%s]" % theme)
        app.wait_for("document.documentElement.classList.contains(%r)" % theme, 20)
        click(app, "[data-testid=settings-done]")
        app.wait_for("!document.querySelector('[data-testid=settings-modal]')", 20)


def registered_item(watcher, timeout=30):
    """The name of the program's tray item, once the fake watcher saw it register."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = watcher.next_line(timeout=1)
        if line and line.split()[0] == "registered":
            return line.split()[1]
    return None


if __name__ == "__main__":
    unittest.main()
