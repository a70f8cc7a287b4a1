"""The drive in the file manager as the real program shows it when something
is wrong: files the service refuses are named in the drive manager (and a
notification goes out) until a try again sends them; a provider host that
keeps dying leaves a drive the drive manager and the tray call unavailable,
with a button that starts it again. In the dark and the light scheme, and in
German, where the host cannot even start and its reason is said in German."""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, land_in_drive_manager, sign_in_with_password, text_of  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
import shell_helpers  # noqa: E402
from shell_helpers import painted_page_shot, wait_until, window_painted  # noqa: E402

EMAIL, PASSWORD = "drive-mount@korvantis.test", "pw-drive-mount-1"
SERVICE = KEYRING = None
UPLOAD_INIT = "/api/client/v1/drive/upload/init"
NOTICE = "[data-testid=drive-mount-notice]"


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring(seed=None)


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def fuse_usable():
    return os.access("/dev/fuse", os.R_OK | os.W_OK) and subprocess.run(["which", "fusermount3"], capture_output=True).returncode == 0


def mounted(path):
    with open("/proc/mounts") as f:
        return any(line.split()[1] == path for line in f)


def host_pids(program):
    """The provider hosts the program started (its children running the host program)."""
    out = subprocess.run(["pgrep", "-P", str(program)], capture_output=True, text=True).stdout
    pids = []
    for pid in (int(p) for p in out.split()):
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "korvantis-provider-host":
                pids.append(pid)
        except OSError:
            pass
    return pids


def names_on_service(token):
    answer = SERVICE.api("GET", "drive/entries", token=token, query={"page": 1, "per_page": 500})
    return sorted(e["name"] for e in answer.json()["entries"]["data"])


class DriveMountInTheProgram(unittest.TestCase):
    def setUp(self):
        if not fuse_usable():
            self.skipTest("FUSE is not usable here")
        self.home = tempfile.mkdtemp(prefix="korvantis-drive-mount-")
        self.mount = os.path.join(self.home, "CloudStorage", "Korvantis")
        self.token = SERVICE.harness("POST", "seed", {
            "user": {"email": EMAIL, "password": PASSWORD, "first_name": "Drive", "last_name": "Mount"},
            "entries": [{"name": "kept.txt", "content": "on the service"}]})["token"]

    def tearDown(self):
        SERVICE.harness("DELETE", "faults")
        if mounted(self.mount):  # never remove the drive's files through the mount
            subprocess.run(["fusermount3", "-u", "-z", self.mount], check=False)
        subprocess.run(["chmod", "-R", "u+w", self.home], check=False)
        subprocess.run(["rm", "-rf", self.home], check=False)

    def program(self, lang="en_US", host=""):
        env = dict(SERVICE.program_env(), KORVANTIS_PROVIDER_HOST=host, KORVANTIS_UPLOAD_DELAY_MS="300",
                   LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
        return Korvantis(env=env, home=self.home).start()

    def shot(self, app, name):
        app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", NOTICE)
        self.assertTrue(painted_page_shot(app, name, NOTICE), name + " was never painted")

    def tray_shot(self, trayer, app, name):
        tray = find_windows("Korvantis Sync", app.program_pid())[0]
        centre = wait_until(trayer.icon_centre)
        shell_helpers.click(*centre)
        self.assertTrue(wait_until(lambda: window_info(tray).get("mapped"), timeout=10), "the popup did not open")
        path = os.path.join(shell_helpers.artefact_dir(), name)
        # The popup asks for the drive's state when it opens: the shot is taken
        # once the page is painted and has stayed the same for a second.
        looks = []

        def settled():
            subprocess.run(["import", "-window", str(tray), path], check=True, capture_output=True)
            looks.append(subprocess.run(["identify", "-format", "%#", path], capture_output=True, text=True).stdout)
            return window_painted(tray) and len(looks) >= 3 and looks[-1] == looks[-2] == looks[-3]

        self.assertTrue(wait_until(settled, timeout=30, step=0.5), name + " never settled")
        shell_helpers.click(*centre)
        wait_until(lambda: not window_info(tray).get("mapped"), timeout=10)

    def kill_until_given_up(self, app):
        """Kills the host each time the program starts it again, until it gives up."""
        for _ in range(8):
            pids = wait_until(lambda: host_pids(app.program_pid()), timeout=30)
            if not pids:
                return
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            # The next round waits for the host started again, if one is.
            wait_until(lambda: not set(pids) & set(host_pids(app.program_pid())), timeout=10)
        self.fail("the program never gave up on its host")

    def test_failed_sends_and_a_dead_drive_are_shown_and_mended(self):
        with shell_helpers.Trayer() as trayer:
            app = self.program()
            try:
                sign_in_with_password(app, EMAIL, PASSWORD)
                land_in_drive_manager(app)
                self.assertTrue(wait_until(lambda: mounted(self.mount), timeout=60), "the drive was never mounted")
                self.assertFalse(app.execute("return !!document.querySelector(arguments[0])", NOTICE))
                # The popup's page is made when it first shows (and, signed in, starts
                # the drive as every window of the program does): once now, while all is well.
                self.tray_shot(trayer, app, "drive-mount-tray-well.png")

                # The service refuses a file: after a few tries its name is shown.
                SERVICE.harness("POST", "faults", {"method": "POST", "path": UPLOAD_INIT, "status": 507})
                with open(os.path.join(self.mount, "quarterly report.odt"), "w") as f:
                    f.write("the figures")
                app.wait_for("!!document.querySelector('[data-testid=drive-mount-failed-uploads]')", 60)
                self.assertEqual(text_of(app, "[data-testid=drive-mount-failed-names]"), "quarterly report.odt")
                # The host's reason reaches the page by its code, said in the page's words.
                self.assertIn("Reason: The service answered with an error (HTTP 507).",
                              text_of(app, "[data-testid=drive-mount-failed-uploads]"))
                self.shot(app, "drive-mount-failed-uploads-dark.png")
                SERVICE.harness("DELETE", "faults")
                click(app, "[data-testid=drive-mount-retry]")
                app.wait_for("!document.querySelector('[data-testid=drive-mount-failed-uploads]')", 30)
                self.assertIn("quarterly report.odt", wait_until(
                    lambda: "quarterly report.odt" in names_on_service(self.token) and names_on_service(self.token), timeout=30))

                # A host that keeps dying: the drive is unavailable, and its folder refuses files.
                self.kill_until_given_up(app)
                app.wait_for("!!document.querySelector('[data-testid=drive-mount-unavailable]')", 30)
                self.assertFalse(mounted(self.mount))
                self.assertEqual(os.stat(self.mount).st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH), 0)
                self.assertIn("The drive in the file manager is unavailable", text_of(app, NOTICE))
                self.shot(app, "drive-mount-unavailable-dark.png")
                self.tray_shot(trayer, app, "drive-mount-tray-unavailable-dark.png")
                click(app, "[data-testid=drive-mount-start]")
                app.wait_for("!document.querySelector('[data-testid=drive-mount-notice]')", 60)
                self.assertTrue(mounted(self.mount))
                with open(os.path.join(self.mount, "kept.txt")) as f:
                    self.assertEqual(f.read(), "on the service")

                # The light scheme: refused files, then a dead host with them still waiting.
                click(app, "[data-testid=open-settings]")
                click(app, "[data-testid=settings-modal] [role=tab][data-tab=system]")
                click(app, "[data-theme-option=light]")
                app.wait_for("document.documentElement.classList.contains('light')")
                click(app, "[data-testid=settings-done]")
                app.wait_for("!document.querySelector('[data-testid=settings-modal]')")
                SERVICE.harness("POST", "faults", {"method": "POST", "path": UPLOAD_INIT, "status": 507})
                for name in ("notes.txt", "budget 2025.ods", "photo.jpg", "summary.pdf"):
                    with open(os.path.join(self.mount, name), "w") as f:
                        f.write(name)
                app.wait_for("document.querySelectorAll('[data-testid=drive-mount-failed-names]').length === 1"
                             " && document.querySelector('[data-testid=drive-mount-failed-names]').textContent.includes('1 more')", 60)
                self.shot(app, "drive-mount-failed-uploads-light.png")
                self.tray_shot(trayer, app, "drive-mount-tray-failed-uploads-light.png")
                self.kill_until_given_up(app)
                app.wait_for("!!document.querySelector('[data-testid=drive-mount-pending]')", 30)
                self.assertIn("4 files written on the drive wait to be sent", text_of(app, NOTICE))
                self.shot(app, "drive-mount-unavailable-light.png")
                self.tray_shot(trayer, app, "drive-mount-tray-unavailable-light.png")
            finally:
                app.quit()

        # In German, with a host that cannot start: the drive is unavailable
        # from the start, and the files refused before still wait.
        dies = os.path.join(self.home, "dies.sh")
        with open(dies, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(dies, 0o755)
        app = self.program("de_DE", host=dies)
        try:
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                         " && !!document.querySelector('[data-testid=drive-area]')", 60)
            app.wait_for("!!document.querySelector('[data-testid=drive-mount-unavailable]')", 60)
            self.assertIn("Die Ablage im Dateimanager ist nicht verfügbar", text_of(app, NOTICE))
            self.assertIn("4 Dateien aus der Ablage warten darauf, gesendet zu werden", text_of(app, NOTICE))
            # The reason comes from the core by its code and is said in German.
            self.assertEqual(text_of(app, "[data-testid=drive-mount-reason]"),
                             "Grund: Das Programm, das die Ablage bereitstellt, wurde beendet, bevor die Ablage bereit war.")
            self.shot(app, "drive-mount-unavailable-de-light.png")
            app.execute("document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('settings').setTheme('dark')")
            app.wait_for("document.documentElement.classList.contains('dark')")
            self.shot(app, "drive-mount-unavailable-de-dark.png")
        finally:
            app.quit()


if __name__ == "__main__":
    unittest.main()
