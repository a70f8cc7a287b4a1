"""A sync pass in the real program, against the local service and a real
folder: the page's engine works through the shell's file system. A file made
in the folder reaches the drive; the drive's files arrive in the folder with
their badge; Sync Now from the menu starts the pass in the main window.

Other suites can start a pass the same way: the event "menu-sync-now" sent
to the main window's page (what the menu item and the tray do)."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import land_in_drive_manager  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402
import shell_helpers  # noqa: E402

SYNC_NOW = "window.__KORVANTIS_EVENTS__.emit('menu-sync-now', null)"


def badge(path):
    out = subprocess.run(["getfattr", "--only-values", "-n", "user.korvantis.status", path],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


class SyncPass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keyring = UnlockedKeyring().start()
        cls.service = LocalService().start()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.keyring.stop()

    def test_a_pass_brings_files_both_ways_with_badges(self):
        app = Korvantis(env=self.service.program_env())
        app.start()
        try:
            demo = self.service.settings["demo"]
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            root = os.path.join(app.home, "Korvantis")
            os.makedirs(root)
            with open(os.path.join(root, "made-here.txt"), "w") as f:
                f.write("written in the synced folder\n")
            # A root set as the wizard leaves it; the page reads it at start.
            app.execute("localStorage.setItem('korvantis_sync_manifest_v1', JSON.stringify(arguments[0]))",
                        {"syncRootPath": root, "wizardCompleted": True, "syncEnabled": True})
            app.execute("location.reload()")
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)
            app.execute(SYNC_NOW)
            token = self.service.demo_token()
            shell_helpers.wait_until(
                lambda: "made-here.txt" in [e["name"] for e in self.service.root_entries(token)], timeout=60)
            remote_files = [e["name"] for e in self.service.root_entries(token) if e.get("type") != "folder"]
            arrived = [n for n in remote_files if n != "made-here.txt"]
            self.assertTrue(arrived, "the demo drive has files at its top")
            first = os.path.join(root, arrived[0])
            shell_helpers.wait_until(lambda: os.path.isfile(first) and badge(first) == "synced", timeout=60)
            self.assertEqual(badge(os.path.join(root, "made-here.txt")), "synced")
            self.assertTrue(os.path.isfile(os.path.join(root, ".korvantis_sync", "manifest.json")))
            # Nothing of the engine's own is left behind in the folder.
            leftovers = [n for n in os.listdir(root) if n.startswith(".korvantis_tmp_")]
            self.assertEqual(leftovers, [])
            with open(os.path.join(shell_helpers.artefact_dir(), "sync-pass-drive-manager.png"), "wb") as f:
                f.write(app.screenshot())
        finally:
            app.quit()


if __name__ == "__main__":
    unittest.main()
