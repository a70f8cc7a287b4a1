"""The status-bar icon on a real XEmbed tray: the popup opens under the icon
and closes on a second click; closing "main" only hides it; the tray menu's
quit ends the program with 0."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from shell_helpers import (Program, Trayer, click, key, open_menu, screenshot, settled_geometry, shown_signed_in,  # noqa: E402
                           wait_until, window_painted)

MAIN_TITLE = "Korvantis"
TRAY_TITLE = "Korvantis Sync"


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


class CloseAndQuit(unittest.TestCase):
    def test_close_of_main_hides_it_and_the_tray_menu_quit_exits_zero(self):
        with Trayer() as trayer, Program() as program:
            self.assertTrue(wait_until(lambda: program.visible(MAIN_TITLE), timeout=30), "main never showed")
            main = program.visible(MAIN_TITLE)[0]
            wait_until(lambda: window_painted(main), timeout=30)
            screenshot("main-window-with-menu-bar.png")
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


if __name__ == "__main__":
    unittest.main()
