"""Initial sync of many small files, and a pass that finds nothing to do,
through the real program, in one run beside their references.

The program (page, bridge, core) is set up through its wizard with a sync
folder that already holds the files; the time runs from "Complete Setup" to
the last file being recorded by the service, and the CPU time of the
program's web process over the same span is given per file. References on the
same machine in the same run:

- the same files sent as plain PUTs, 8 at a time over kept-alive connections,
  to a WebDAV server on the loopback (rclone serve webdav): what the machine
  does for this work without any sync logic;
- `rclone copy` to that server, 8 transfers at a time (shown for comparison,
  not a bar), of the first 1,000 files only: at about 30 files/s the whole
  tree would take minutes of every run (BENCH_SYNC_RCLONE_FILES sets it).

The pass with nothing to do runs over 10,000 and 50,000 entries: the drive is
seeded through the service's harness and the same tree made on disk, one real
pass of the program adopts it (its record made as a user's would be), then
"Sync now" on the pill runs passes that find nothing to do. Each is timed from
its start to its record written, as the engine reports it (the user-timing
measure it leaves), the median of 3, beside rclone's no-change check of the
same tree on the loopback WebDAV server (`rclone sync` finding nothing to do).

    BENCH_SYNC_FILES=10000 BENCH_SYNC_NOCHANGE=10000,50000 bench_sync_program

(an empty BENCH_SYNC_NOCHANGE, or BENCH_SYNC_FILES=0, leaves that part out).
"""

import http.client
import os
import queue
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from procfs import TICK, descendants, ticks  # noqa: E402
from journey_page import click, leave_first_run_tour, pass_first_run_setup  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402

FILES = int(os.environ.get("BENCH_SYNC_FILES", "10000"))
NO_CHANGE = [int(n) for n in os.environ.get("BENCH_SYNC_NOCHANGE", "10000,50000").split(",") if n.strip()]
RCLONE_FILES = int(os.environ.get("BENCH_SYNC_RCLONE_FILES", "1000"))
PER_FOLDER = 500
EMAIL, PASSWORD = "sync-bench@korvantis.test", "pw-sync-bench-1"


def make_tree(root, files):
    folders = max(1, (files + PER_FOLDER - 1) // PER_FOLDER)
    for f in range(folders):
        d = os.path.join(root, "d%02d" % f)
        os.makedirs(d, exist_ok=True)
        for i in range(min(PER_FOLDER, files - f * PER_FOLDER)):
            with open(os.path.join(d, "file-%04d.txt" % i), "w") as fh:
                fh.write("small file %d/%d\n" % (f, i))  # each its own content: none is a duplicate
    return folders


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDav:
    """rclone serve webdav over an empty folder on the loopback."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvantis-webdav-")
        self.port = free_port()
        self.proc = subprocess.Popen(["rclone", "serve", "webdav", self.dir, "--addr", "127.0.0.1:%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("rclone serve webdav did not start")

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def plain_puts(dav, root, width=8):
    """Every file of the tree PUT to the server, `width` at a time; gives seconds."""
    jobs = queue.Queue()
    folders = sorted(os.listdir(root))
    c = http.client.HTTPConnection("127.0.0.1", dav.port)
    for d in folders:
        c.request("MKCOL", "/" + d)
        c.getresponse().read()
    c.close()
    for d in folders:
        for n in sorted(os.listdir(os.path.join(root, d))):
            jobs.put((d, n))
    errors = []

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", dav.port)
        while True:
            try:
                d, n = jobs.get_nowait()
            except queue.Empty:
                break
            with open(os.path.join(root, d, n), "rb") as f:
                body = f.read()
            conn.request("PUT", "/%s/%s" % (d, n), body=body, headers={"Content-Type": "application/octet-stream"})
            r = conn.getresponse()
            r.read()
            if r.status >= 300:
                errors.append(r.status)
        conn.close()

    t = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(width)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    seconds = time.perf_counter() - t
    if errors:
        raise RuntimeError("%d plain PUTs failed (first %s)" % (len(errors), errors[0]))
    return seconds


def rclone_copy(dav, root):
    t = time.perf_counter()
    subprocess.run(["rclone", "copy", root, ":webdav:", "--webdav-url", dav.url(), "--transfers", "8", "--checkers", "8",
                    "-q"], check=True)
    return time.perf_counter() - t


def files_on_drive(data_dir, email):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data_dir, "service.sqlite"), uri=True, timeout=5)
    try:
        return db.execute("SELECT count(*) FROM entries e JOIN users u ON u.id = e.user_id"
                          " WHERE u.email = ? AND e.is_folder = 0 AND e.in_trash = 0", (email,)).fetchone()[0]
    except sqlite3.OperationalError:
        return -1  # the service is writing; ask again
    finally:
        db.close()


def painting_as_a_user_runs_it(env):
    """The program paints on the CPU when the machine has no GPU (see
    platform/shell/gtk/paint_mode.h), but not when driven: WebDriver's
    screenshots need WebKit's GPU painting, which without a GPU runs on the
    software rasterizer and cost the web process several times its own work
    here. This benchmark takes no screenshot, so the driven program is given
    the painting a user's program has on the same machine."""
    dri = "/dev/dri"
    gpu = os.path.exists("/dev/nvidiactl") or (os.path.isdir(dri) and any(n.startswith("renderD") for n in os.listdir(dri)))
    if not gpu:
        env.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
        env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    return env


def web_ticks(pid):
    return sum(ticks("/proc/%d/stat" % p) for p, comm in descendants(pid) if comm.startswith("WebKitWebProces"))


def through_the_program(service, files):
    """(seconds to the last file on the drive, and the CPU seconds of the web process, the program's core and the service)."""
    home = tempfile.mkdtemp(prefix="korvantis-sync-bench-home-")
    root = os.path.join(home, "Korvantis Sync")
    make_tree(root, files)
    service.harness("POST", "seed", {"user": {"email": EMAIL, "password": PASSWORD, "first_name": "Sync",
                                              "last_name": "Bench"}, "entries": []})
    service_pid = service.proc.pid
    try:
        with Korvantis(env=painting_as_a_user_runs_it(service.program_env()), home=home, timeout=900) as app:
            sign_in_with_password(app, EMAIL, PASSWORD)
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)
            pass_first_run_setup(app, root, complete=False)
            pid = app.program_pid()
            web0, core0, svc0 = web_ticks(pid), ticks("/proc/%d/stat" % pid), ticks("/proc/%d/stat" % service_pid)
            t0 = time.perf_counter()
            click(app, "[data-testid=complete-setup]")
            # As a user would: the first-run tour over the drive manager is left at once.
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 120)
            leave_first_run_tour(app, 60)
            deadline = time.monotonic() + 1800
            while files_on_drive(service.data, EMAIL) < files:
                if time.monotonic() > deadline:
                    raise RuntimeError("only %d of %d files reached the drive" % (files_on_drive(service.data, EMAIL), files))
                time.sleep(0.1)
            seconds = time.perf_counter() - t0
            web, core = (web_ticks(pid) - web0) / TICK, (ticks("/proc/%d/stat" % pid) - core0) / TICK
            svc = (ticks("/proc/%d/stat" % service_pid) - svc0) / TICK
            # The pass ends (its record saved) before the program is closed.
            app.wait_for("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim() === 'Up to date'", 600)
            return seconds, web, core, svc
    finally:
        shutil.rmtree(home, ignore_errors=True)


def seeded_tree(root, files, per_folder=1000):
    """The tree the service's harness generates for `generate` folders, made on
    disk: folders d0… of files file-0001.txt… each holding "generated\n"."""
    folders = (files + per_folder - 1) // per_folder
    width = len(str(per_folder))
    for f in range(folders):
        d = os.path.join(root, "d%d" % f)
        os.makedirs(d, exist_ok=True)
        for i in range(1, min(per_folder, files - f * per_folder) + 1):
            with open(os.path.join(d, "file-%0*d.txt" % (width, i)), "w") as fh:
                fh.write("generated\n")
    return [{"name": "d%d" % f, "generate": {"count": min(per_folder, files - f * per_folder), "prefix": "file-",
                                            "ext": "txt"}} for f in range(folders)]


PASS_MEASURE = "korvantis:sync-pass"
LAST_PASS = ("const m = performance.getEntriesByName(%r).pop();"
             "return m ? {start: m.startTime, ms: m.duration, outcome: m.detail} : null;" % PASS_MEASURE)
PILL_IDLE = ("document.querySelector('[data-testid=sync-pill-label]')?.textContent.trim() === 'Up to date'"
             " && !document.querySelector('[data-testid=sync-pill-sync-now]')?.disabled")


def pass_after(app, start, timeout):
    """The first pass the engine reports that began after `start` (page time)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        last = app.execute(LAST_PASS)
        if last and last["start"] > start:
            return last
        time.sleep(0.05)
    raise RuntimeError("no sync pass was reported within %d s" % timeout)


def no_change_through_the_program(service, files, runs=3):
    """Median ms of passes that find nothing to do over `files` synced entries,
    and the web process's CPU-ms per pass."""
    home = tempfile.mkdtemp(prefix="korvantis-sync-bench-home-")
    root = os.path.join(home, "Korvantis Sync")
    email = "nochange-%d@korvantis.test" % files
    entries = seeded_tree(root, files)
    service.harness("POST", "seed", {"user": {"email": email, "password": PASSWORD, "first_name": "Sync",
                                              "last_name": "Bench"}, "entries": entries})
    try:
        with Korvantis(env=painting_as_a_user_runs_it(service.program_env()), home=home, timeout=900) as app:
            sign_in_with_password(app, email, PASSWORD)
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)
            pass_first_run_setup(app, root)
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 120)
            leave_first_run_tour(app, 60)
            # The first pass adopts both sides (their hashes match) and records every entry.
            first = pass_after(app, -1, 1800)
            if first["outcome"] != "ran":
                raise RuntimeError("the first pass ended %s" % first["outcome"])
            app.wait_for(PILL_IDLE, 300)
            pid = app.program_pid()
            passes, cpu = [], []
            last = app.execute(LAST_PASS)
            for _ in range(runs):
                web0 = web_ticks(pid)
                click(app, "[data-testid=sync-pill-sync-now]")
                last = pass_after(app, last["start"], 300)
                cpu.append((web_ticks(pid) - web0) / TICK * 1000)
                if last["outcome"] != "ran":
                    raise RuntimeError("a no-change pass ended %s" % last["outcome"])
                passes.append(last["ms"])
                app.wait_for(PILL_IDLE, 300)
            # How large the record is, and whether the page's storage held it (WebKit drops writes over its quota).
            page = app.execute("const k = Object.keys(localStorage).find(k => /^korvantis_sync_manifest_v1:[^:]*$/.test(k));"
                               "const t = k && localStorage.getItem(k);"
                               "return t ? Object.keys(JSON.parse(t).entries || {}).length : -1;")
            folder = os.path.getsize(os.path.join(root, ".korvantis_sync", "manifest.json"))
            print("  the record: %.1f MB in the sync folder; the page's storage holds %d of its entries" % (folder / 1e6, page))
            return sorted(passes)[len(passes) // 2], sorted(cpu)[len(cpu) // 2]
    finally:
        shutil.rmtree(home, ignore_errors=True)


def rclone_no_change(tree, runs=3):
    """Median ms of `rclone sync` finding nothing to do between the tree and a
    copy of it served by rclone serve webdav on the loopback."""
    dav = WebDav()
    try:
        subprocess.run(["cp", "-a", tree + "/.", dav.dir], check=True)
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            subprocess.run(["rclone", "sync", tree, ":webdav:", "--webdav-url", dav.url(), "--checkers", "8", "-q"],
                           check=True)
            times.append((time.perf_counter() - t) * 1000)
        return sorted(times)[len(times) // 2]
    finally:
        dav.close()


def no_change_rows(service):
    for files in NO_CHANGE:
        tree = tempfile.mkdtemp(prefix="korvantis-sync-bench-tree-")
        try:
            seeded_tree(tree, files)
            ref = rclone_no_change(tree)
        finally:
            shutil.rmtree(tree, ignore_errors=True)
        load_before = os.getloadavg()
        ms, web_ms = no_change_through_the_program(service, files)
        print("A pass with nothing to do over %d entries through the real program" % files)
        print("  program          %8.0f ms  (web process %.0f CPU-ms)" % (ms, web_ms))
        print("  rclone sync      %8.0f ms  finding nothing to do, the same tree on rclone serve webdav" % ref)
        print("  load average %.1f before the program's run, %.1f after" % (load_before[0], os.getloadavg()[0]))
        group = "a pass with nothing to do, through the real program"
        bench_results.record(group, "no-change pass over %d entries" % files, ms, "ms", ref,
                             "rclone sync with nothing to do, the same tree on rclone serve webdav (loopback)",
                             "<= 2 s" if files >= 50000 else "")
        bench_results.record(group, "web process CPU, no-change pass over %d entries" % files, web_ms, "ms")


def main():
    if shutil.which("rclone") is None:
        bench_results.skipped("rclone is not installed (scripts/install-deps)")
        print("rclone is not installed (scripts/install-deps)")
        return
    service, keyring = start_service_and_keyring(seed=None)
    try:
        if FILES > 0:
            initial_sync_rows(service)
        no_change_rows(service)
    finally:
        stop_service_and_keyring(service, keyring)


def initial_sync_rows(service):
    dav = WebDav()
    tree = tempfile.mkdtemp(prefix="korvantis-sync-bench-tree-")
    try:
        make_tree(tree, FILES)
        put_s = plain_puts(dav, tree)
        dav.close()
        dav = WebDav()  # a fresh server: its listings are not those of the files just sent
        copy_files = min(FILES, RCLONE_FILES)
        copy_tree = tempfile.mkdtemp(prefix="korvantis-sync-bench-copy-")
        try:
            make_tree(copy_tree, copy_files)
            copy_s = rclone_copy(dav, copy_tree)
        finally:
            shutil.rmtree(copy_tree, ignore_errors=True)
        load_before = os.getloadavg()
        seconds, web, core, svc = through_the_program(service, FILES)
        load_after = os.getloadavg()
        rate, put_rate, copy_rate = FILES / seconds, FILES / put_s, copy_files / copy_s
        print("Initial sync of %d small files through the real program" % FILES)
        print("  program          %8.0f files/s  (%.1f s; CPU-ms per file: web process %.1f, core %.1f, service %.1f)"
              % (rate, seconds, web * 1000 / FILES, core * 1000 / FILES, svc * 1000 / FILES))
        print("  plain PUTs x8    %8.0f files/s  to rclone serve webdav on the loopback" % put_rate)
        print("  rclone copy x8   %8.0f files/s  to the same server (%d files)" % (copy_rate, copy_files))
        print("  load average %.1f before the program's run, %.1f after (%d cores)" % (load_before[0], load_after[0], os.cpu_count()))
        group = "initial sync through the real program (%d small files)" % FILES
        bench_results.record(group, "files per second", rate, "files/s", put_rate,
                             "plain PUTs, 8 at a time, to a loopback WebDAV server", ">= 1000 files/s")
        bench_results.record(group, "web process CPU per file", web * 1000 / FILES, "ms", None, "", "<= 5 ms")
        bench_results.record(group, "core process CPU per file", core * 1000 / FILES, "ms")
        bench_results.record(group, "service CPU per file", svc * 1000 / FILES, "ms")
        bench_results.record(group, "rclone copy, 8 transfers (%d files)" % copy_files, copy_rate, "files/s", put_rate,
                             "plain PUTs, 8 at a time, to a loopback WebDAV server")
    finally:
        shutil.rmtree(tree, ignore_errors=True)
        dav.close()

if __name__ == "__main__":
    main()
