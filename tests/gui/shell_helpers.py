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
    """The driven page as its web view draws it, once it shows its last change."""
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


def window_painted(window, min_spread=0.02):
    """Whether an X window shows more than one flat colour: a window whose
    page is not drawn yet is its background alone."""
    with tempfile.NamedTemporaryFile(suffix=".png") as shot:
        if subprocess.run(["import", "-window", str(window), shot.name], capture_output=True).returncode != 0:
            return False
        out = subprocess.run(["convert", shot.name, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]",
                              "info:"], capture_output=True, text=True).stdout
    try:
        return float(out) > min_spread
    except ValueError:
        return False


def wait_until(condition, timeout=20, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def shown_signed_in(app, show, shown, attempts=4, timeout=10):
    """Tells the core the user is signed in, then runs `show` until `shown()`.
    Every page tells the core its own state when it starts (signed out, in the
    suites' empty homes), so a page that starts after the state was set here
    undoes it: the state is set again before each attempt, and `show` is run
    again only after a whole `timeout` without `shown()`."""
    for _ in range(attempts):
        if app.invoke("set_auth_state", {"authenticated": True}) != {"value": None}:
            return False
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
        # Its panel is up once it has taken the screen's tray (icons that
        # came before it embed when it announces itself).
        if not wait_until(lambda: self.proc.poll() is None and self._panel(), timeout=30, step=0.1):
            self.__exit__()
            raise AssertionError("the tray did not come up")
        return self

    @staticmethod
    def _panel():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"], capture_output=True, text=True).stdout
        return out.split()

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
    window can lie over the main window and its menu bar). Without a window
    manager the raise is done once xdotool has returned, so a click that
    follows lands on the raised window."""
    subprocess.run(["xdotool", "windowraise", str(window)], check=False)


def focused_window():
    return subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()


def key(*keys, window=None):
    """Real key presses (XTEST), to `window` after giving it the focus."""
    if window is not None:
        # Asked again while it does not hold the focus: a window that was not
        # mapped yet when first asked refuses it.
        def focused():
            if focused_window() == str(window):
                return True
            subprocess.run(["xdotool", "windowfocus", str(window)], capture_output=True, timeout=30)
            return focused_window() == str(window)
        if not wait_until(focused, timeout=30, step=0.1):
            raise AssertionError("window %s did not take the focus" % window)
    subprocess.run(["xdotool", "key"] + list(keys), check=True)


MENU_TYPES = ("_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")


def open_menus(pid):
    """The program's menus on the screen (the menu bar's, the tray icon's):
    its mapped windows of a menu's type."""
    out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", ""],
                         capture_output=True, text=True).stdout
    found = []
    for window in (int(w) for w in out.split()):
        if window_info(window).get("mapped"):
            kind = subprocess.run(["xprop", "-id", str(window), "_NET_WM_WINDOW_TYPE"], capture_output=True,
                                  text=True).stdout
            if any(t in kind for t in MENU_TYPES):
                found.append(window)
    return found


def open_menu(pid, x, y, button=1, timeout=60, patience=8):
    """Clicks at (x, y), a title of the menu bar or the tray icon, until a menu
    of the program `pid` is open, and returns its window; keys pressed then go
    to the menu. On a busy machine the bar may not be built when its window
    shows, and a click may wait a while for its answer: the click is repeated
    only after `patience` seconds with no menu."""
    deadline = time.monotonic() + timeout
    while True:
        click(x, y, button)
        shown = wait_until(lambda: open_menus(pid), timeout=patience, step=0.1)
        if shown:
            return shown[0]
        if time.monotonic() > deadline:
            screenshot("menu-never-opened.png")
            raise AssertionError("no menu opened by a click at %d, %d" % (x, y))


def settled_geometry(window, timeout=30):
    """A window's place and size once two looks in a row agree (a popup is
    placed after it is mapped, on its own time)."""
    last = [window_info(window)]

    def same():
        now = window_info(window)
        agreed = now == last[0] and now.get("mapped")
        last[0] = now
        return agreed
    wait_until(same, timeout=timeout, step=0.2)
    return last[0]


def wait_closed(window, timeout=30):
    """Waits until a window is no longer mapped (a menu after its item was chosen)."""
    if not wait_until(lambda: not window_info(window).get("mapped"), timeout=timeout, step=0.1):
        raise AssertionError("window %s stayed open" % window)


def mapped_windows(title):
    return [w for w in find_windows(title) if window_info(w).get("mapped")]


def pick_in_chooser(title, path, shot=None, timeout=90, patience=10):
    """Picks `path` in the toolkit's file chooser of that title, typed as a
    user would: into its location bar, or in a save dialog into its name field
    (over the name it proposes). With `shot`, the screen is kept with the path
    typed in. A chooser still busy opening its folder may let the keys go
    astray: the path is typed again until the chooser takes it."""
    shown = wait_until(lambda: mapped_windows(title), timeout=30)
    if not shown:
        raise AssertionError("the chooser %r did not open" % title)
    chooser = shown[0]
    closed = lambda: not mapped_windows(title)  # noqa: E731
    deadline = time.monotonic() + timeout
    while True:
        # A chooser that opened on its recent files takes no typed folder: the
        # home folder first (the chooser's own Alt+Home), then the path.
        key("alt+Home", window=chooser)
        key("ctrl+l", window=chooser)
        key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)
        if shot:
            screenshot(shot)
            shot = None
        key("Return")
        if wait_until(closed, timeout=patience, step=0.1):
            return
        # The location bar's Return may only complete the path: a second one
        # picks it. It goes only to a chooser still open, never to the page a
        # closing chooser hands the focus back to.
        if not closed():
            key("Return", window=chooser)
            if wait_until(closed, timeout=patience, step=0.1):
                return
        if time.monotonic() > deadline or closed():
            if closed():
                return
            screenshot("chooser-stayed-open.png")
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
