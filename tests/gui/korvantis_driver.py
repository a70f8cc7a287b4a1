"""Drives the real Korvantis program through WebKitGTK's WebDriver.

    with Korvantis() as app:
        app.invoke("compute_file_checksum", {"path": "/etc/hostname"})

The program is started by WebKitWebDriver with "--automation"; its first
driven web view already shows the app's own page (korvantis://localhost/).
Python 3 standard library only. Needs a display (scripts/with-display).
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_binary():
    return os.environ.get("KORVANTIS_BINARY") or os.path.join(REPO, "build", "desktop", "Korvantis")


class Korvantis:
    """One run of the program under WebDriver.

    home: the HOME of the program (its web storage lives below it); a fresh
    temporary folder when not given, removed again by quit().
    cwd: the folder the program starts in (this process's when not given).
    """

    def __init__(self, binary=None, args=(), home=None, env=None, timeout=60, cwd=None):
        self.binary = binary or default_binary()
        self.args = list(args)
        self.timeout = timeout
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="korvantis-gui-")
        self.env = dict(os.environ)
        self.env["HOME"] = self.home
        # An empty XDG_* makes Mesa and WebKit use odd folders; unset them.
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            self.env.pop(name, None)
        # The drive is mounted only by tests that ask for it.
        self.env["KORVANTIS_PROVIDER_HOST"] = "off"
        self.env.update(env or {})
        self.cwd = cwd
        self.driver = None
        self.session = None
        self.base = None

    # -- life cycle -------------------------------------------------------
    def start(self):
        if shutil.which("WebKitWebDriver") is None:
            raise WebDriverError("WebKitWebDriver is not installed (webkit2gtk-driver)")
        port = free_port()
        self.base = "http://127.0.0.1:%d" % port
        self._driver_log = tempfile.TemporaryFile()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % port], env=self.env, cwd=self.cwd,
            stdout=self._driver_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                self._request("GET", "/status", timeout=5)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self._stop_driver()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation"] + self.args}}}}
        try:
            # A program that does not allow automation leaves this hanging.
            value = self._request("POST", "/session", caps, timeout=self.timeout)
        except Exception:
            self._stop_driver()
            raise
        self.session = value["sessionId"]
        self._session("POST", "/timeouts", {"script": self.timeout * 1000})
        self.wait_for("document.readyState === 'complete' && !!document.getElementById('app')")
        return self

    def quit(self):
        """Ends the session; the program then flushes its storage and exits."""
        try:
            if self.session is not None:
                try:
                    self._session("DELETE", "", timeout=60)
                except (OSError, WebDriverError):
                    pass
                self.session = None
        finally:
            self._stop_driver()
            if self._own_home:
                shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.quit()

    # -- page -------------------------------------------------------------
    def execute(self, script, *args):
        """Runs a function body in the page and returns its value."""
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs a function body whose last argument is the done callback."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command over the real bridge: {"value": v} or {"error": text}."""
        return self.post({"cmd": command, "args": args or {}})

    def invoke_facility(self, plugin, op, args=None):
        return self.post({"plugin": plugin, "op": op, "args": args or {}})

    def post(self, message):
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.bridge.postMessage(arguments[0]).then("
            "  v => done({value: v}),"
            "  e => done({error: (e && e.message !== undefined) ? e.message : String(e)}));",
            message)

    def fetch_text(self, path):
        """GETs a path of the app scheme from the page: {status, headers, text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(async r => done({status: r.status,"
            "  headers: Object.fromEntries(r.headers.entries()), text: await r.text()}),"
            "  e => done({error: String(e)}));", path)

    def navigate(self, url):
        self._session("POST", "/url", {"url": url})

    def url(self):
        return self._session("GET", "/url")

    def screenshot(self, settle=True):
        """PNG bytes of the driven view; with `settle`, once the page shows its
        last change (or as it is when it never settles: a picture is no reason
        to fail a test)."""
        if settle:
            try:
                self.wait_painted(timeout=20)
            except WebDriverError:
                pass
        return base64.b64decode(self._session("GET", "/screenshot"))

    def wait_for(self, condition, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            try:
                if self.execute("return !!(%s);" % condition):
                    return
            except WebDriverError:
                pass
            if time.monotonic() > deadline:
                raise WebDriverError("timed out waiting for: " + condition)
            time.sleep(0.1)

    def reload_in_theme(self, theme, timeout=30):
        """The page loaded again with `theme` in its stored settings. The old
        document is marked first, so that the wait cannot be met by it before
        the reload replaces it (the default theme looks like the one asked for)."""
        self.execute("const k = 'korvantis_app_settings';"
                     "localStorage.setItem(k, JSON.stringify({...JSON.parse(localStorage.getItem(k) || '{}'), theme: arguments[0]}));"
                     "window.__korvantisBeforeReload = true;"
                     "location.reload();", theme)
        self.wait_for("!window.__korvantisBeforeReload && document.readyState === 'complete'"
                      " && document.documentElement.classList.contains(%s)" % json.dumps(theme), timeout)

    # A page is settled when its images are in and every animation and
    # transition that ends has ended (spinners and other endless ones never do).
    SETTLED = ("[...document.images].every(i => i.complete) && document.getAnimations().every(a =>"
               " a.playState !== 'running' || !isFinite(a.effect ? a.effect.getComputedTiming().endTime : Infinity))")

    def wait_painted(self, timeout=None):
        """Waits until the page shows its last change: settled, and two frames
        drawn since, so that a screenshot taken next holds it."""
        self.wait_for(self.SETTLED, timeout)
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def program_pid(self):
        """The process id of the program that the driver started."""
        out = subprocess.run(["pgrep", "-P", str(self.driver.pid)], capture_output=True, text=True).stdout
        pids = [int(p) for p in out.split()]
        if not pids:
            raise WebDriverError("the program is not running")
        return pids[0]

    def driver_log(self):
        if getattr(self, "_driver_log", None) is None:
            return ""
        self._driver_log.seek(0)
        return self._driver_log.read().decode("utf-8", "replace")

    # -- plumbing ---------------------------------------------------------
    def _session(self, method, path, body=None, timeout=None):
        return self._request(method, "/session/%s%s" % (self.session, path), body, timeout)

    def _request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout + 10) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError("%s %s: %s: %s" % (method, path, value.get("error", e.code),
                                                      value.get("message", "")))
        return payload.get("value")

    def _stop_driver(self):
        if self.driver is not None:
            if self.driver.poll() is None:
                self.driver.terminate()
                try:
                    self.driver.wait(10)
                except subprocess.TimeoutExpired:
                    self.driver.kill()
                    self.driver.wait()
            self.driver = None
        if getattr(self, "_driver_log", None) is not None:
            self._driver_log.close()
            self._driver_log = None


# -- X11 helpers (the real windows, outside the driven view) ----------------
def find_windows(name, pid=None):
    """X window ids whose title is exactly `name` (mapped or not), of one process if given."""
    cmd = ["xdotool", "search", "--all", "--name", "^%s$" % name]
    if pid is not None:
        cmd[3:3] = ["--pid", str(pid)]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def window_info(window_id):
    """{'width', 'height', 'x', 'y', 'mapped'} from xwininfo."""
    out = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True).stdout
    info = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        value = value.strip()
        if key == "Width":
            info["width"] = int(value)
        elif key == "Height":
            info["height"] = int(value)
        elif key == "Absolute upper-left X":
            info["x"] = int(value)
        elif key == "Absolute upper-left Y":
            info["y"] = int(value)
        elif key == "Map State":
            info["mapped"] = value == "IsViewable"
    return info


def window_properties(window_id):
    """xprop's text of an X window (hints, type, state)."""
    return subprocess.run(["xprop", "-id", str(window_id)], capture_output=True, text=True).stdout


def window_pixel(window_id, x, y):
    """(r, g, b) of one pixel of an X window, through ImageMagick's import."""
    out = subprocess.run(["import", "-window", str(window_id), "-crop", "1x1+%d+%d" % (x, y),
                          "-depth", "8", "rgb:-"], capture_output=True).stdout
    return tuple(out[:3])
