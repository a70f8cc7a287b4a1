"""Start-up to first paint and idle memory of the real program against a bare
WebKitGTK window on a trivial page, in one run on the same display.

First paint: the time from starting the process until the window's area of
the screen first shows the page's text: light pixels in rows that are mostly
the pages' dark background, sampled from the screen with XGetImage every few
milliseconds. Light pixels alone would time the window, not the page: each
window first shows the toolkit's light grey background (the program also its
menu bar) before its web view has drawn anything. The time until the window
first shows at all is kept beside it. Each figure is the median of ROUNDS
starts, taken in pairs (bare, then the program) so that a busy moment of the
machine hits both. The program is measured on the sign-in view and, with a
stored session, on the drive view; "first start" is the sign-in view in a
home folder of its own each time, where the program first installs its icon
and creates its data folders.

On a machine without a GPU the program has WebKit paint on the CPU and hand
its frames to the window in shared memory. The bare window keeps WebKit's
defaults, as any program would that does not choose; it is also started once
more per round with the program's choice, and that figure is shown beside
the others (no target), so the table says how much of the difference is that
choice and how much is the program's page.

Idle memory: IDLE_SECONDS after the first paint, the proportional set size
(PSS) and resident size (RSS) of the process and of every process below it
(web, network processes), from /proc/<pid>/smaps_rollup.
"""

import ctypes
import ctypes.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
import procfs  # noqa: E402
from journey_page import land_in_drive_manager  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis, default_binary  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "8"))
WIDTH, HEIGHT = 1080, 720
LIGHT = 200          # a channel value above this counts as text on the dark background
INK_PIXELS = 300     # this many light pixels on the page's background: the page has painted
# The blue channel of the pages' background (#020617 has 23), with some room;
# the screen's black root and the toolkit's grey are both outside it.
PAGE_BACKGROUND = range(15, 36)


# -- the screen ----------------------------------------------------------------
class Screen:
    ZPIXMAP = 2

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("no display")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.left = (self.x.XDisplayWidth(self.display, 0) - WIDTH) // 2
        self.top = (self.x.XDisplayHeight(self.display, 0) - HEIGHT) // 2

    def _area(self):
        """The blue channel of every 4th pixel of every 4th row of the centred area where both windows
        appear: enough for text, cheap to count."""
        image = self.x.XGetImage(self.display, self.root, self.left, self.top, WIDTH, HEIGHT, 0xFFFFFFFF,
                                 self.ZPIXMAP)
        if not image:
            return None
        # XImage: width, height, xoffset, format, data pointer at offset 16 (64-bit layout)
        data = ctypes.cast(ctypes.c_void_p.from_address(image + 16).value, ctypes.POINTER(ctypes.c_ubyte))
        raw = ctypes.string_at(data, WIDTH * HEIGHT * 4)
        # XDestroyImage is a macro; the image's own destroy function is its first function pointer.
        destroy = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(ctypes.c_void_p.from_address(image + 96).value)
        destroy(image)
        stride = WIDTH * 4
        return [raw[row * stride:(row + 1) * stride:16] for row in range(0, HEIGHT, 4)]

    def sample(self):
        """(the area as sampled, light pixels on the page's background)."""
        rows = self._area()
        if rows is None:
            return None, 0
        ink = 0
        for line in rows:
            # A row counts when the page's background fills most of it: the toolkit's grey window and a
            # menu bar do not, the page's text on its background does.
            if len(line.translate(None, _NOT_PAGE_BACKGROUND)) * 2 >= len(line):
                ink += len(line.translate(None, _NOT_LIGHT))
        return rows, ink * 16


_NOT_PAGE_BACKGROUND = bytes(v for v in range(256) if v not in PAGE_BACKGROUND)
_NOT_LIGHT = bytes(range(LIGHT + 1))


def first_paint(screen, start, timeout=30.0):
    """(process, milliseconds from start() until the window first shows, until the page's text is on the
    screen); a figure is None when it did not come within the time-out."""
    before, baseline = screen.sample()
    t0 = time.monotonic()
    proc = start()
    shown = None
    while time.monotonic() - t0 < timeout:
        rows, ink = screen.sample()
        now = (time.monotonic() - t0) * 1000
        if shown is None and rows is not None and rows != before:
            shown = now
        if ink > baseline + INK_PIXELS:
            return proc, shown if shown is not None else now, now
        time.sleep(0.003)
    return proc, shown, None


# -- memory ----------------------------------------------------------------------
def memory(pid):
    """{process name: (pss KiB, rss KiB)} for pid and everything below it."""
    result = {}
    for p in [pid] + [child for child, _ in procfs.descendants(pid)]:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line and not line.startswith("0"))
        except OSError:
            continue
        pss = int(fields.get("Pss", "0 kB").split()[0])
        rss = int(fields.get("Rss", "0 kB").split()[0])
        name = procfs.process_name(p)
        old = result.get(name, (0, 0, 0))
        result[name] = (old[0] + pss, old[1] + rss, old[2] + 1)
    return result


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# -- the two sides -----------------------------------------------------------------
def bare_binary():
    return os.environ.get("KORVANTIS_BARE_WINDOW") or os.path.join(HERE, "bare_window")


# What the program sets for its web views on a machine without a GPU.
CPU_FRAMES = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
BARE_CPU_FRAMES = "bare, CPU frames"


def program_env(service, home):
    env = dict(os.environ, HOME=home, KORVANTIS_PROVIDER_HOST="off")
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        env.pop(name, None)
    env.update(service.program_env())
    return env


def signed_in_home(service):
    """A home folder holding the demo account's session, made through the real program."""
    app = Korvantis(env=service.program_env())
    app.start()
    demo = service.settings["demo"]
    sign_in_with_password(app, demo["email"], demo["password"])
    land_in_drive_manager(app)
    time.sleep(1.5)  # the page's storage reaches the disk
    home = app.home
    app._own_home = False
    app.quit()
    return home


def total(mem):
    return sum(v[0] for v in mem.values()), sum(v[1] for v in mem.values()), sum(v[2] for v in mem.values())


def main():
    screen = Screen()
    keyring = UnlockedKeyring().start()
    service = LocalService().start()
    try:
        fresh_home = tempfile.mkdtemp(prefix="korvantis-bench-")
        session_home = signed_in_home(service)
        binary = default_binary()
        sides = {"bare": [], BARE_CPU_FRAMES: [], "sign-in": [], "drive": [], "first start": []}
        shown = {side: [] for side in sides}
        mems = {side: [] for side in sides}
        roots = {}  # side: the name of the process started
        starts = {
            "bare": lambda: subprocess.Popen([bare_binary()], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            BARE_CPU_FRAMES: lambda: subprocess.Popen([bare_binary()], env=dict(os.environ, **CPU_FRAMES),
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            "sign-in": lambda: subprocess.Popen([binary], env=program_env(service, fresh_home),
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            "drive": lambda: subprocess.Popen([binary], env=program_env(service, session_home),
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            "first start": lambda: subprocess.Popen(
                [binary], env=program_env(service, tempfile.mkdtemp(prefix="korvantis-bench-first-")),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        }
        for _ in range(ROUNDS):
            for side, start in starts.items():
                proc, window_ms, ms = first_paint(screen, start)
                if ms is not None:
                    sides[side].append(ms)
                if window_ms is not None:
                    shown[side].append(window_ms)
                time.sleep(IDLE_SECONDS)
                roots[side] = procfs.process_name(proc.pid)
                mems[side].append(memory(proc.pid))
                stop(proc)
                time.sleep(0.5)
    finally:
        service.stop()
        keyring.stop()

    bare_paint = statistics.median(sides["bare"])
    bare_pss = statistics.median(total(m)[0] for m in mems["bare"])
    print("start-up to first paint (median of %d), idle memory after %.0f s" % (ROUNDS, IDLE_SECONDS))
    print("%-16s %10s %10s %8s %10s %10s %6s %8s" % ("", "window ms", "paint ms", "ratio", "PSS MiB", "RSS MiB",
                                                     "procs", "ratio"))
    for side in sides:
        paint = statistics.median(sides[side]) if sides[side] else float("nan")
        window = statistics.median(shown[side]) if shown[side] else float("nan")
        pss, rss, procs = (statistics.median(total(m)[i] for m in mems[side]) for i in range(3))
        print("%-16s %10.0f %10.0f %7.2fx %10.0f %10.0f %6d %7.2fx" % (
            side, window, paint, paint / bare_paint, pss / 1024, rss / 1024, procs, pss / bare_pss))
    for side in sides:
        last = mems[side][-1]
        print("  %s: %s" % (side, ", ".join("%s %d MiB PSS (%d)" % (n, v[0] / 1024, v[2])
                                           for n, v in sorted(last.items(), key=lambda kv: -kv[1][0]))))
    print("targets: first paint <= 1.3x, idle PSS <= 1.3x the bare window")
    record_figures(sides, shown, mems, roots, bare_paint, bare_pss)


def record_figures(sides, shown, mems, roots, bare_paint, bare_pss):
    """For the closing table: each side's paint and idle PSS, then each of its processes against the bare
    window's process of the same kind (the started process against the bare window's own)."""
    def kind(side, name):
        return "started process" if name == roots.get(side) else name

    def pss_by_kind(side):
        by_kind = {}
        for m in mems[side]:
            for kind_name in {kind(side, n) for n in m}:
                by_kind.setdefault(kind_name, []).append(
                    sum(v[0] for n, v in m.items() if kind(side, n) == kind_name) / 1024)
        return {k: statistics.median(v) for k, v in by_kind.items()}

    bare = pss_by_kind("bare")
    bare_window = statistics.median(shown["bare"]) if shown["bare"] else None
    for side in sides:
        if side == "bare":
            continue
        paint = statistics.median(sides[side]) if sides[side] else None
        # The bare window with the program's choice of painting has no target: it is the table's context.
        program = side != BARE_CPU_FRAMES
        target = "<= 1.3x" if program else ""
        bench_results.record("start-up", "%s: start to first paint" % side, paint, "ms", bare_paint, "bare WebKitGTK window",
                             target)
        if program:
            # Where the time goes: until the window shows, the program's own start and the toolkit's; after
            # that, the web process, the page's scripts and its first view.
            bench_results.record("start-up", "%s: start to window shown" % side,
                                 statistics.median(shown[side]) if shown[side] else None, "ms", bare_window,
                                 "bare WebKitGTK window")
        bench_results.record("start-up", "%s: idle PSS, every process" % side,
                             statistics.median(total(m)[0] for m in mems[side]) / 1024, "MiB", bare_pss / 1024,
                             "bare WebKitGTK window", target)
        if not program:
            continue
        for name, pss in sorted(pss_by_kind(side).items(), key=lambda kv: -kv[1]):
            label = roots.get(side, name) if name == "started process" else PROCESS_KINDS.get(name, name)
            reference_name = ("none in the bare window" if name not in bare else "the bare window's " + (
                "own process" if name == "started process" else PROCESS_KINDS.get(name, name)))
            bench_results.record("start-up", "%s: idle PSS of %s" % (side, label), pss, "MiB", bare.get(name),
                                 reference_name)


PROCESS_KINDS = {"WebKitWebProces": "web processes", "WebKitNetworkPr": "network process"}  # names cut to 15 letters


if __name__ == "__main__":
    main()
