"""A second launch hands its arguments to the running program and ends with 0."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from shell_helpers import Program, key, wait_until  # noqa: E402

MAIN_TITLE = "Korvantis"


class SecondLaunch(unittest.TestCase):
    def test_second_launch_exits_zero_and_brings_the_closed_main_window_forward(self):
        with Program() as program:
            self.assertTrue(wait_until(lambda: program.visible(MAIN_TITLE), timeout=30), "main never showed")
            main = program.visible(MAIN_TITLE)[0]

            def hidden():
                # Close Window's shortcut hides main; the program keeps
                # running. The signed-out tray page shows main once when it
                # starts, which may come after the shortcut: pressed again then.
                if program.visible(MAIN_TITLE):
                    key("ctrl+w", window=main)
                return wait_until(lambda: not program.visible(MAIN_TITLE), timeout=5)

            # A hidden relaunch leaves main hidden. Main showing once may be
            # that late tray page; showing after every relaunch is the fault.
            shown_each_time = True
            for _ in range(3):
                self.assertTrue(wait_until(hidden, timeout=60), "main did not hide")
                hidden_again = program.run_again("--minimized")
                self.assertEqual(hidden_again.returncode, 0, hidden_again.stdout)
                if not wait_until(lambda: program.visible(MAIN_TITLE), timeout=2):
                    shown_each_time = False
                    break
            self.assertFalse(shown_each_time, "a hidden relaunch showed main")

            again = program.run_again("korvantis://item/42")
            self.assertEqual(again.returncode, 0, again.stdout)
            self.assertTrue(wait_until(lambda: program.visible(MAIN_TITLE), timeout=30),
                            "the first instance did not bring main forward")
            self.assertIsNone(program.proc.poll())


if __name__ == "__main__":
    unittest.main()
