"""The menu bar of the main window: activating an item sends its event into
the pages."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from shell_helpers import key, open_menu, raise_window, screenshot, wait_until  # noqa: E402

MAIN_TITLE = "Korvantis"


class MenuBar(unittest.TestCase):
    def test_view_as_list_reaches_the_page_as_its_event(self):
        with Korvantis() as app:
            pid = app.program_pid()
            app.execute(
                "window.__seen = [];"
                "window.__KORVANTIS_EVENTS__.listen('menu-view-mode', e => window.__seen.push(e.payload));")
            mains = wait_until(lambda: [w for w in find_windows(MAIN_TITLE, pid=pid)
                                        if window_info(w).get("mapped") and window_info(w)["width"] > 600],
                               timeout=30)
            self.assertTrue(mains, "main never showed")
            raise_window(mains[0])
            info = window_info(mains[0])
            # "View" is the fourth title of the bar, at its top left.
            open_menu(pid, info["x"] + 180, info["y"] + 12)
            screenshot("main-window-view-menu.png")
            key("Down", "Down", "Down", "Return")
            seen = wait_until(lambda: app.execute("return window.__seen;"), timeout=10)
            self.assertEqual(seen, ["list"])


if __name__ == "__main__":
    unittest.main()
