"""Helpers of the shell's GUI tests: the tray host, clicks, the program run
directly (without WebDriver), and where screenshots are kept."""

import os
import shutil
import subprocess
import tempfile
import time

from korvantis_driver import default_binary, find_windows, window_info


def artefact_dir():
    path = os.environ.get("KORVANTIS_ARTEFACTS") or os.path.join(tempfile.gettempdir(), "korvantis-gui-artefacts")
    os.makedirs(path, exist_ok=True)
    return path


def screenshot(name):
    path = os.path.join(artefact_dir(), name)
    subprocess.run(["import", "-window", "root", path], check=False, capture_output=True)
    return path


def page_shot(app, name):
    """The driven page as its web view draws it."""
    path = os.path.join(artefact_dir(), name)
    with open(path, "wb") as f:
        f.write(app.screenshot())
    return path


def pixel(png, x, y):
    """The colour at a point of a PNG file, as (r, g, b) bytes."""
    point = "p{%d,%d}" % (x, y)
    spec = ",".join("%%[fx:int(255*%s.%s)]" % (point, c) for c in "rgb")
    out = subprocess.run(["convert", png, "-format", spec, "info:"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


def painted_page_shot(app, name, css, timeout=10):
    """The driven page once the element is drawn: on a busy machine the web
    view can hand out a picture of the bare background for a while after the
    page is built. The picture is taken again until the element's box holds
    more than one flat colour (its text and edges), or the wait runs out;
    says whether it was drawn."""
    box = app.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      "const k = window.devicePixelRatio || 1;"
                      "return [r.width * k, r.height * k, r.left * k, r.top * k].map(v => Math.max(1, Math.round(v)));", css)
    crop = "%dx%d+%d+%d" % tuple(box)
    deadline = time.monotonic() + timeout
    while True:
        path = page_shot(app, name)
        spread = subprocess.run(["convert", path, "-crop", crop, "+repage", "-colorspace", "Gray",
                                 "-format", "%[fx:standard_deviation]", "info:"],
                                capture_output=True, text=True, check=True).stdout
        drawn = float(spread) > 0.02
        if drawn or time.monotonic() > deadline:
            return drawn
        time.sleep(0.25)


def wait_until(condition, timeout=20, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def shown_signed_in(app, show, shown, attempts=3, timeout=5):
    """Tells the core the user is signed in, then runs `show` until `shown()`.
    Every page tells the core its own state when it starts (signed out, in the
    suites' empty homes), so a page that starts after the state was set here
    undoes it: the state is set again before each attempt."""
    for _ in range(attempts):
        if app.invoke("set_auth_state", {"authenticated": True}) != {"value": None}:
            return False
        time.sleep(0.5)
        show()
        if wait_until(shown, timeout=timeout):
            return True
    return False


class Trayer:
    """An XEmbed tray host at the top right of the screen."""

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
             "--expand", "false", "--SetDockType", "true"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        return self

    def icon_centre(self):
        """The centre of the first embedded icon, in root coordinates."""
        out = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True, text=True).stdout
        best = None
        for wid in (int(w) for w in out.split()):
            info = window_info(wid)
            if info.get("mapped") and info.get("height", 0) >= 20:
                if best is None or info["width"] < best["width"]:
                    best = info
        if best is None:
            return None
        return best["x"] + best["width"] // 2, best["y"] + best["height"] // 2

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def click(x, y, button=1):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], check=True)


def raise_window(window):
    """Brings a window above the others (under automation the driven view's
    window can lie over the main window and its menu bar)."""
    subprocess.run(["xdotool", "windowraise", str(window)], check=False)
    time.sleep(0.3)


def key(*keys, window=None):
    """Real key presses (XTEST), to `window` after giving it the focus."""
    if window is not None:
        focused = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
        if focused != str(window):
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=False, timeout=10)
            time.sleep(0.3)
    subprocess.run(["xdotool", "key"] + list(keys), check=True)


def mapped_windows(title):
    return [w for w in find_windows(title) if window_info(w).get("mapped")]


def pick_in_chooser(title, path, shot=None):
    """Picks `path` in the toolkit's file chooser of that title, typed as a
    user would: into its location bar, or in a save dialog into its name field
    (over the name it proposes). With `shot`, the screen is kept with the path
    typed in."""
    shown = wait_until(lambda: mapped_windows(title), timeout=20)
    if not shown:
        raise AssertionError("the chooser %r did not open" % title)
    chooser = shown[0]
    time.sleep(1.0)
    # A chooser that opened on its recent files takes no typed folder: the
    # home folder first (the chooser's own Alt+Home), then the path.
    key("alt+Home", window=chooser)
    time.sleep(0.5)
    key("ctrl+l", window=chooser)
    key("ctrl+a")
    subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)
    time.sleep(0.3)
    if shot:
        screenshot(shot)
    key("Return")
    # The location bar's Return may only complete the path: a second one picks
    # it. It goes only to a chooser still open after a while, never to the
    # page the closed chooser hands the focus back to.
    if not wait_until(lambda: not mapped_windows(title), timeout=2):
        key("Return", window=chooser)
    if not wait_until(lambda: not mapped_windows(title), timeout=10):
        raise AssertionError("the chooser %r stayed open" % title)


class Program:
    """The program started directly, with a private HOME and runtime folder."""

    def __init__(self, *args, home=None, runtime=None):
        self.home = home or tempfile.mkdtemp(prefix="korvantis-shell-")
        self.runtime = runtime or tempfile.mkdtemp(prefix="korvantis-run-")
        os.chmod(self.runtime, 0o700)
        self.args = list(args)
        self.proc = None

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        env["XDG_RUNTIME_DIR"] = self.runtime
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        return env

    def start(self):
        self.proc = subprocess.Popen([default_binary()] + self.args, env=self.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        return self

    def run_again(self, *args, timeout=30):
        return subprocess.run([default_binary()] + list(args), env=self.env(), capture_output=True, timeout=timeout)

    def windows(self, title):
        return find_windows(title, pid=self.proc.pid)

    def visible(self, title, min_width=200):
        """Mapped windows of that title (the tray's embedded icon, which may
        carry the program's name too, is left out by its size)."""
        out = []
        for w in self.windows(title):
            info = window_info(w)
            if info.get("mapped") and info.get("width", 0) >= min_width:
                out.append(w)
        return out

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
