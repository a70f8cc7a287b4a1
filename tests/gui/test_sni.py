"""The status-bar icon on a desktop without an XEmbed tray but with a
status-notifier watcher on the session bus (a fake one, fake_sni_watcher.py):
the program's item registers with it under its own bus name and publishes the
icon and tooltip; Activate(x, y) toggles the tray popup placed at that point;
ContextMenu opens the tray menu without harm; SecondaryActivate does nothing;
the tray menu is exported over com.canonical.dbusmenu for panels that draw it
themselves, and its items work from there; the item leaves the bus with the
program."""

import json
import os
import queue
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvantis_driver import Korvantis, find_windows, window_info  # noqa: E402
from shell_helpers import (key, open_menus, screenshot, settled_geometry, shown_signed_in, wait_closed,  # noqa: E402
                           wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER = os.path.join(HERE, "fake_sni_watcher.py")
TRAY_TITLE = "Korvantis Sync"
MAIN_TITLE = "Korvantis"
ITEM = "org.kde.StatusNotifierItem"
SCREEN_W, SCREEN_H = 1600, 1000


def gi_python():
    """A Python that has gi: the one running the tests, else the system's."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and subprocess.run([candidate, "-c", "import gi"], capture_output=True).returncode == 0:
            return candidate
    return None


def bus_call(dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method]
                          + [str(a) for a in args], capture_output=True, text=True, timeout=15)


def name_owner_pid(name):
    out = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
    if out.returncode != 0:
        return None
    return int(out.stdout.strip().strip("(),").split()[-1])


def has_owner(name):
    out = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name)
    return "true" in out.stdout


class Watcher:
    """The fake watcher as a child process; its lines arrive on a queue."""

    def __init__(self, python):
        self.python = python
        self.lines = queue.Queue()

    def __enter__(self):
        self.proc = subprocess.Popen([self.python, WATCHER], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line(timeout=20)
        if first != "ready":
            self.__exit__()
            raise RuntimeError("the fake watcher did not start: %r" % first)
        return self

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def run(self, *args):
        out = subprocess.run([self.python, WATCHER] + list(args), capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            raise AssertionError("%s failed: %s" % (args[0], out.stderr))
        return out.stdout

    def props(self, name):
        out = subprocess.run([self.python, WATCHER, "props", name], capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            raise AssertionError("reading the item's properties failed: " + out.stderr)
        return json.loads(out.stdout)

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class StatusNotifierItem(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.python = gi_python()
        if cls.python is None:
            raise RuntimeError("no Python with gi (python3-gi) for the fake watcher")

    def registered_item(self, watcher, pid):
        line = watcher.next_line(timeout=30)
        self.assertIsNotNone(line, "the item never registered with the watcher")
        word, name, path, sender = line.split()
        self.assertEqual(word, "registered")
        self.assertEqual(path, "/StatusNotifierItem")
        self.assertTrue(name.startswith("%s-%d-" % (ITEM, pid)), name)
        # The registered name belongs to the program, not to some other client.
        self.assertEqual(name_owner_pid(name), pid)
        return name

    def activate(self, name, x, y, method="Activate"):
        out = bus_call(name, "/StatusNotifierItem", "%s.%s" % (ITEM, method), x, y)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_item_registers_with_its_icon_and_leaves_with_the_program(self):
        with Watcher(self.python) as watcher:
            with Korvantis() as app:
                pid = app.program_pid()
                name = self.registered_item(watcher, pid)
                props = watcher.props(name)
                self.assertEqual(props["Status"], "Active")
                self.assertEqual(props["Category"], "ApplicationStatus")
                self.assertTrue(props["Id"].endswith("main"), props["Id"])
                self.assertEqual(props["ToolTip"]["title"], "Korvantis")
                self.assertFalse(props["ItemIsMenu"])
                pixmaps = props["IconPixmap"]
                self.assertEqual(len(pixmaps), 1)
                self.assertEqual((pixmaps[0]["width"], pixmaps[0]["height"]), (64, 64))
                argb = bytes.fromhex(pixmaps[0]["argb"])
                self.assertEqual(len(argb), 64 * 64 * 4)
                # The template glyph: its shape in alpha, drawn in a light tone
                # inside a dark outline, so it reads on light and dark panels.
                alphas = argb[0::4]
                self.assertTrue(any(alphas) and not all(a == 255 for a in alphas))
                tones = {argb[i + 1:i + 4] for i in range(0, len(argb), 4) if argb[i] == 255}
                self.assertLessEqual({b"\xe8\xea\xed", b"\x1c\x1f\x24"}, tones)
            self.assertTrue(wait_until(lambda: not has_owner(name), timeout=15), "the item outlived the program")

    def test_activate_toggles_the_popup_at_the_given_point(self):
        with Watcher(self.python) as watcher, Korvantis() as app:
            pid = app.program_pid()
            name = self.registered_item(watcher, pid)
            tray = find_windows(TRAY_TITLE, pid=pid)
            self.assertTrue(tray)
            mapped = lambda: window_info(tray[0]).get("mapped")  # noqa: E731

            # A panel at the top right, then one at the bottom: the popup hangs
            # under the point, or stands above it when there is no room below.
            for x, y, below in ((1500, 10, True), (800, SCREEN_H - 10, False)):
                with self.subTest(x=x, y=y):
                    # The pointer rests on the icon, where the user clicked it.
                    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
                    self.assertTrue(shown_signed_in(app, lambda: self.activate(name, x, y), mapped),
                                    "Activate did not open the popup")
                    info = settled_geometry(tray[0])
                    screenshot("sni-popup-%d-%d.png" % (x, y))
                    self.assertGreaterEqual(info["x"], 10)
                    self.assertLessEqual(info["x"] + info["width"], SCREEN_W - 10)
                    self.assertLessEqual(info["x"], x)
                    self.assertGreaterEqual(info["x"] + info["width"], x)
                    if below:
                        self.assertGreaterEqual(info["y"], y)
                        self.assertLessEqual(info["y"], y + 10)
                    else:
                        self.assertLessEqual(info["y"] + info["height"], y)
                        self.assertGreaterEqual(info["y"], 10)

                    self.activate(name, x, y)
                    self.assertTrue(wait_until(lambda: not mapped(), timeout=10),
                                    "a second Activate did not hide the popup")

    def test_context_menu_and_secondary_activate_leave_the_program_running(self):
        with Watcher(self.python) as watcher, Korvantis() as app:
            pid = app.program_pid()
            name = self.registered_item(watcher, pid)
            self.assertEqual(app.invoke("set_auth_state", {"authenticated": True}), {"value": None})
            tray = find_windows(TRAY_TITLE, pid=pid)
            self.assertTrue(tray)

            self.activate(name, 1500, 10, method="SecondaryActivate")
            # A call over the bridge runs on the program's main loop: once it
            # is answered, whatever the activation set going there has run.
            self.assertEqual(app.invoke("set_auth_state", {"authenticated": True}), {"value": None})
            self.assertFalse(window_info(tray[0]).get("mapped"), "SecondaryActivate opened the popup")

            self.activate(name, 1500, 10, method="ContextMenu")
            menus = wait_until(lambda: open_menus(pid), timeout=30)
            self.assertTrue(menus, "ContextMenu showed no menu")
            screenshot("sni-context-menu.png")
            key("Escape")
            wait_closed(menus[0])
            # Still alive, still answering, still on the bus, popup untouched.
            self.assertEqual(app.invoke("set_auth_state", {"authenticated": True}), {"value": None})
            self.assertTrue(has_owner(name))
            self.assertFalse(window_info(tray[0]).get("mapped"))
            self.assertEqual(watcher.props(name)["Status"], "Active")

    def test_menu_is_read_and_used_over_dbusmenu(self):
        with Watcher(self.python) as watcher, Korvantis() as app:
            pid = app.program_pid()
            name = self.registered_item(watcher, pid)
            self.assertEqual(watcher.props(name)["Menu"], "/MenuBar")
            layout = json.loads(watcher.run("layout", name))
            self.assertEqual(layout["path"], "/MenuBar")
            entries = [c.get("label", "-" if c.get("type") == "separator" else None)
                       for c in layout["root"]["children"]]
            self.assertEqual(entries, ["Open Korvantis Drive", "Sync Now", "-", "Preferences...",
                                       "Check for Updates...", "-", "Quit Korvantis"])

            main = lambda: [w for w in find_windows(MAIN_TITLE, pid=pid) if window_info(w).get("mapped")]  # noqa: E731
            self.assertTrue(wait_until(main, timeout=30), "main never showed")
            key("ctrl+w", window=main()[0])
            self.assertTrue(wait_until(lambda: not main(), timeout=10), "main did not hide")
            watcher.run("click", name, "Open Korvantis Drive")
            self.assertTrue(wait_until(main, timeout=10), "the menu's item did not bring main back")


if __name__ == "__main__":
    unittest.main()
