"""The status-bar icon on a real XEmbed tray: the popup opens under the icon
and closes on a second click; the first open after a start shows the drawn
popup, never an empty window; closing "main" only hides it; the tray menu's
quit ends the program with 0."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import screen_grab  # noqa: E402
from journey_page import sign_in_with_password  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from shell_helpers import (Program, Trayer, click, key, open_menu, screenshot, settled_geometry, shown_signed_in,  # noqa: E402
                           wait_until, window_painted)

MAIN_TITLE = "Korvantis"
TRAY_TITLE = "Korvantis Sync"
KEYRING = UnlockedKeyring()


def setUpModule():
    # Before any program runs: one that asks for a credential first starts a
    # locked keyring, whose prompt would take the focus from the popup.
    KEYRING.start()


def tearDownModule():
    KEYRING.stop()


class TrayPopup(unittest.TestCase):
    def test_click_opens_the_popup_under_the_icon_and_a_second_click_hides_it(self):
        with Trayer() as trayer, Korvantis() as app:
            pid = app.program_pid()
            centre = wait_until(trayer.icon_centre)
            self.assertIsNotNone(centre, "the icon never embedded in the tray")
            tray = find_windows(TRAY_TITLE, pid=pid)
            self.assertTrue(tray)

            shown = shown_signed_in(app, lambda: click(*centre), lambda: window_info(tray[0]).get("mapped"))
            self.assertTrue(shown, "the popup did not open")
            info = settled_geometry(tray[0])
            screenshot("tray-popup-under-icon.png")
            # Under the icon, 4 points below the 28-point tray, inside the screen.
            self.assertGreaterEqual(info["y"], 28)
            self.assertLessEqual(info["y"], 40)
            self.assertLessEqual(info["x"] + info["width"], 1600 - 10)
            self.assertLessEqual(info["x"], centre[0])

            click(*centre)
            hidden = wait_until(lambda: not window_info(tray[0]).get("mapped"), timeout=30)
            self.assertTrue(hidden, "a second click did not hide the popup")


class FirstOpen(unittest.TestCase):
    """The popup's page loads when it is first opened. From the click until the
    popup is drawn, no frame of the screen shows the popup's window as one flat
    colour, whichever way the web view's frames reach the window."""

    EMAIL = "first-open@example.com"
    PASSWORD = "first-open-password-1"
    FRAMES = (
        ("frames as DMA-BUF buffers", {}),
        ("frames in shared memory, painted on the CPU", {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
                                                         "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}),
    )

    def test_the_first_open_shows_the_drawn_popup_and_no_empty_window(self):
        service = LocalService(seed=None).start()
        self.addCleanup(service.stop)
        service.harness("POST", "seed", {"user": {"email": self.EMAIL, "password": self.PASSWORD}, "entries": []})
        screen = screen_grab.Screen()
        for name, env in self.FRAMES:
            with self.subTest(name), Trayer() as trayer, Korvantis(env=dict(service.program_env(), **env)) as app:
                sign_in_with_password(app, self.EMAIL, self.PASSWORD)
                app.wait_for("['setup-required', 'drive-manager']"
                             ".includes(document.querySelector('[data-view]')?.dataset.view)", 60)
                centre = wait_until(trayer.icon_centre)
                self.assertIsNotNone(centre, "the icon never embedded in the tray")
                tray = find_windows(TRAY_TITLE, pid=app.program_pid())[0]

                # What the screen shows before the popup: a window on screen
                # that shows the same is not drawn yet either.
                width, height = screen.size()
                before = screen.grab(0, 0, width, height)
                # Watched from before the click: the popup may come up while xdotool is still at it.
                started = time.monotonic()
                clicking = subprocess.Popen(["xdotool", "mousemove", str(centre[0]), str(centre[1]), "click", "1"])
                self.addCleanup(clicking.wait)
                blank, drawn = [], False
                while not drawn and time.monotonic() - started < 30:
                    where = screen.on_screen(tray)
                    pixels = screen.grab(*where) if where else None
                    # Judged only when all of the window was on screen before and after the grab.
                    if pixels is None or screen.on_screen(tray) != where:
                        time.sleep(0.005)
                        continue
                    if screen_grab.flat(pixels):
                        blank.append(round(time.monotonic() - started, 3))
                    else:
                        drawn = pixels != screen_grab.crop(before, width, *where)
                screenshot("tray-first-open-%s.png" % ("shared-memory" if env else "dma-buf"))
                self.assertTrue(drawn, "the popup was not drawn within 30 s")
                self.assertEqual(blank, [], "the popup's window was on screen empty (seconds after the click)")


class EventsWhereTheyAreHeard(unittest.TestCase):
    """The core sends an event only to the pages that listen to it, and says
    so to the page that sends one: the main window's sync state is heard by
    nobody until the tray's page is opened, and by that page from then on."""

    EMAIL = "events-heard@example.com"
    PASSWORD = "events-heard-password-1"

    def test_the_sync_state_is_heard_once_the_tray_page_listens_to_it(self):
        service = LocalService(seed=None).start()
        self.addCleanup(service.stop)
        service.harness("POST", "seed", {"user": {"email": self.EMAIL, "password": self.PASSWORD}, "entries": []})
        with Trayer() as trayer, Korvantis(env=service.program_env()) as app:
            sign_in_with_password(app, self.EMAIL, self.PASSWORD)
            app.wait_for("['setup-required', 'drive-manager']"
                         ".includes(document.querySelector('[data-view]')?.dataset.view)", 60)

            def heard(name):
                # A payload no page takes for a state: the tray's page leaves it.
                return app.invoke_facility("event", "emit", {"event": name, "payload": None}).get("value")

            # The main page does not listen to its own sync state.
            self.assertTrue(wait_until(lambda: heard("sync-engine-state") is False, timeout=30),
                            "the sync state was taken as heard with no tray page open")
            centre = wait_until(trayer.icon_centre)
            self.assertIsNotNone(centre, "the icon never embedded in the tray")
            tray = find_windows(TRAY_TITLE, pid=app.program_pid())[0]
            click(*centre)
            self.assertTrue(wait_until(lambda: window_info(tray).get("mapped"), timeout=30), "the popup did not open")
            self.assertTrue(wait_until(lambda: heard("sync-engine-state") is True, timeout=30),
                            "the tray's page never said it listens to the sync state")


class CloseAndQuit(unittest.TestCase):
    def test_close_of_main_hides_it_and_the_tray_menu_quit_exits_zero(self):
        with Trayer() as trayer, Program() as program:
            self.assertTrue(wait_until(lambda: program.visible(MAIN_TITLE), timeout=30), "main never showed")
            main = program.visible(MAIN_TITLE)[0]
            wait_until(lambda: window_painted(main), timeout=30)
            screenshot("main-window-with-menu-bar.png")
            # Narrower than its minimum, as a window manager that ignores the
            # minimum (or none, as here) makes it: the menu bar is cut, and
            # the toolkit asserts nothing.
            for width in (300, 1080):
                before = window_info(main)["width"]
                subprocess.run(["xdotool", "windowsize", str(main), str(width), "720"], check=True)
                self.assertTrue(wait_until(lambda: window_info(main)["width"] != before, timeout=10),
                                "the window kept its width")
            # Close Window's shortcut: the window hides, the program lives on.
            # The signed-out tray page shows main once when it starts, which
            # may come after the shortcut: it is pressed again then.
            def closed():
                if program.visible(MAIN_TITLE):
                    key("ctrl+w", window=main)
                return wait_until(lambda: not program.visible(MAIN_TITLE), timeout=5)
            self.assertTrue(wait_until(closed, timeout=60), "main did not hide")
            self.assertIsNone(program.proc.poll(), "the program ended with its window")

            centre = wait_until(trayer.icon_centre)
            self.assertIsNotNone(centre)
            # The program's own menu opens: it lives on without its window.
            open_menu(program.proc.pid, *centre, button=3)
            screenshot("tray-menu.png")
            key("Up")
            key("Return")
            program.proc.wait(timeout=30)
            self.assertEqual(program.proc.returncode, 0)
            log = program.proc.stdout.read().decode(errors="replace")
            self.assertEqual([line for line in log.splitlines() if "-CRITICAL **" in line], [])


if __name__ == "__main__":
    unittest.main()
