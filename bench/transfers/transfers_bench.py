"""Transfer figures of the real program against the local service.

1. Upload throughput per mode and part size: a file chosen in the real file
   chooser, timed by the service from the init request to the end of the
   finalize answer. Reference in the same run: curl PUTs the same bytes to a
   pre-signed URL of the same service's object storage.
2. Download throughput: a file downloaded from the drive's context menu into
   the default download folder, timed until it appears under its name.
   Reference: curl GETs the same file from the same service.
3. Bytes crossing the bridge per payload byte (both ways, counted in the page).
4. Peak resident memory of the program, its web process and the service
   during the uploads, and the web process's growth during one 2 GiB upload.
5. Where the time of an upload goes: CPU milliseconds per MiB uploaded on the
   program's main thread (which hands the core's answers to the web view), its
   other threads (reading and encoding the parts), the web processes
   (receiving and decoding the parts, handing them to their requests), the
   network process (sending them) and the service.
6. The large-file figures, for files of 1, 2 and 4 GiB (BENCH_TARGET_GIB),
   first with the program on the whole machine, then with it and its web
   processes held to two cores by taskset (curl, the reference, held to the
   same two cores): upload and download throughput against curl, the CPU all
   the program's processes spend per MiB moved, and the web process's growth
   above its idle size. BENCH_TARGETS_ONLY=1 runs only these.
7. Sync's cost for small files: an initial sync of BENCH_SMALL_FILES small
   local files (400 by default) through the real program, from the first
   upload request to the last answer by the service's log, with the service
   and storage requests each file took. BENCH_SECTION=small-files runs only
   this.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from procfs import TICK, descendants, rss_kib, thread_ticks, ticks  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from test_transfers import choose_file, program, show_transfers, wait_for_row  # noqa: E402
import test_transfers  # noqa: E402

MiB = 1024 * 1024
SIZE = int(os.environ.get("BENCH_SIZE_MIB", "512")) * MiB
BIG = int(os.environ.get("BENCH_BIG_MIB", "2048")) * MiB
# The large-file target is on the modes a large file goes up in. A direct PUT
# is the service's choice for files up to 16 MiB; forced here on the large
# payload, it shows what one PUT of a whole file held by the page costs.
LARGE_FILE_TARGET = ">= 125 MB/s"
MODES = [
    ("s3-multipart, 8 MiB parts", {"mode": "s3-multipart", "part_size": 8 * MiB}, LARGE_FILE_TARGET),
    ("s3-multipart, 16 MiB parts", {"mode": "s3-multipart", "part_size": 16 * MiB}, LARGE_FILE_TARGET),
    ("chunked, 8 MiB chunks", {"mode": "chunked", "chunk_size": 8 * MiB}, LARGE_FILE_TARGET),
    ("s3-direct, forced on the large payload", {"mode": "s3-direct"}, ""),
]

COUNT_BRIDGE = """
const h = window.webkit.messageHandlers.bridge;
if (!window.__bridgeBytes) {
  window.__bridgeBytes = {sent: 0, received: 0};
  const post = h.postMessage.bind(h);
  h.postMessage = async (message) => {
    window.__bridgeBytes.sent += JSON.stringify(message).length;
    const reply = await post(message);
    window.__bridgeBytes.received += reply && typeof reply.$bytes === 'string' ? reply.$bytes.length + 12 : JSON.stringify(reply ?? null).length;
    return reply;
  };
}
window.__bridgeBytes.sent = 0; window.__bridgeBytes.received = 0;
return h.postMessage !== undefined;
"""


class Peaks:
    """Samples the resident memory of the program, its web processes and the service."""

    def __init__(self, app_pid, service_pid):
        self.app_pid = app_pid
        self.service_pid = service_pid
        self.peak = {"program": 0, "web process": 0, "service": 0}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def web_pids(self):
        return [p for p, comm in descendants(self.app_pid) if comm.startswith("WebKitWebProces")]

    def now(self):
        return {"program": rss_kib(self.app_pid), "web process": max([rss_kib(p) for p in self.web_pids()] or [0]),
                "service": rss_kib(self.service_pid)}

    def run(self):
        while not self.stop.is_set():
            for k, v in self.now().items():
                self.peak[k] = max(self.peak[k], v)
            time.sleep(0.1)

    def reset(self):
        self.peak = {k: 0 for k in self.peak}

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class CpuShares:
    """CPU seconds, while a measurement runs, of each part an upload passes through."""

    PARTS = ("program main thread", "program other threads", "web processes", "network process", "service")

    def __init__(self, app_pid, service_pid):
        self.app_pid = app_pid
        self.service_pid = service_pid

    def sample(self):
        main, others = thread_ticks(self.app_pid)
        kids = descendants(self.app_pid)
        web = sum(ticks("/proc/%d/stat" % p) for p, comm in kids if comm.startswith("WebKitWebProces"))
        network = sum(ticks("/proc/%d/stat" % p) for p, comm in kids if comm.startswith("WebKitNetworkPr"))
        service = ticks("/proc/%d/stat" % self.service_pid)
        return (main, others, web, network, service)

    def __enter__(self):
        self.before = self.sample()
        return self

    def __exit__(self, *exc):
        self.seconds = [(a - b) / TICK for a, b in zip(self.sample(), self.before)]


def write_random(path, size, salt=""):
    with open(path, "wb") as f:
        left = size
        block = os.urandom(8 * MiB)
        n = 0
        while left:
            # Each block and each file differs, so no upload is answered as a duplicate.
            piece = hashlib.sha256(("%s-%d" % (salt, n)).encode()).digest() + block[32:]
            f.write(piece[: min(left, len(piece))])
            left -= min(left, len(piece))
            n += 1


def stamp(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def upload_seconds(service, name):
    """From the start of the upload's init request to the end of its finalize answer, by the service's log."""
    log = service.harness("GET", "requests")["requests"]
    init = [r for r in log if r["path"].endswith("/drive/upload/init")]
    fin = [r for r in log if r["path"].endswith("/finalize")]
    if not init or not fin:
        raise RuntimeError("no init or finalize for %s" % name)
    # "at" is when a request began; its duration tells when it was answered.
    start = stamp(init[0]["at"])
    end = stamp(fin[-1]["at"]) + fin[-1]["duration_ms"] / 1000.0
    return max(0.001, end - start)


def curl_put(service, token, path, size, pin=()):
    answer = service.api("POST", "drive/upload/init", {"filename": "curl-%d.bin" % time.time_ns(), "size": size,
                                                        "behavior": "keep_both", "is_vault": False}, token=token).json()
    written_out()
    start = time.perf_counter()
    subprocess.run(list(pin) + ["curl", "-sS", "-f", "-o", "/dev/null", "-T", path, answer["url"]], check=True)
    seconds = time.perf_counter() - start
    # Stored and removed again, so that the references of large files do not fill the disk.
    entry = service.api("POST", "drive/upload/finalize", {"upload_id": answer["upload_id"]}, token=token).json()
    entry_id = (entry.get("data") or entry).get("id")
    if entry_id is not None:
        service.api("DELETE", "drive/entries", {"ids": [entry_id], "permanent": True}, token=token)
    return seconds


def mbps(size, seconds):
    return size / MiB / seconds


TARGET_GIB = [int(x) for x in os.environ.get("BENCH_TARGET_GIB", "1,2,4").split(",") if x]
TWO_CORES = "0,1"


def program_processes(app_pid):
    return [app_pid] + [p for p, _ in descendants(app_pid)]


def program_ticks(app_pid):
    """CPU ticks of the program and every process it started (web, network)."""
    return sum(ticks("/proc/%d/stat" % p) for p in program_processes(app_pid))


def written_out():
    """Every timed transfer starts with the disk's earlier writes done: the
    gigabytes the one before left in the page cache would otherwise be written
    out during it, and slow it by the kernel's throttling of writers."""
    os.sync()


def hold_to_cores(app_pid, cores):
    """Every thread of the program and of the processes it started, on `cores`."""
    for pid in program_processes(app_pid):
        subprocess.run(["taskset", "-a", "-cp", cores, str(pid)], check=False, capture_output=True)


def download_through_menu(app, name, target, timeout=900):
    """The user downloads `name` from its context menu; seconds until it stands complete under its name."""
    app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-drive', null)")
    app.execute("window.__KORVANTIS_EVENTS__.emit('menu-refresh-drive', null)")
    app.wait_for("[...document.querySelectorAll('[data-drive-item=file]')].some(e => e.innerText.includes(%r))" % name, 60)
    start = time.perf_counter()
    app.execute(
        "const card = [...document.querySelectorAll('[data-drive-item=file]')].find(e => e.innerText.includes(arguments[0]));"
        "card.scrollIntoView({block: 'center'}); const r = card.getBoundingClientRect();"
        "card.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 10}));", name)
    app.wait_for("!!document.querySelector('[data-testid=context-menu] [data-menu-item=download]')", 10)
    app.execute("document.querySelector('[data-testid=context-menu] [data-menu-item=download]').click();")
    while not os.path.exists(target):
        time.sleep(0.02)
        if time.perf_counter() - start > timeout:
            raise RuntimeError("the download of %s did not arrive within %d s" % (name, timeout))
    return time.perf_counter() - start


def target_rows(service, token, work, files, cores):
    """Section 6 for one core setting (None: the whole machine)."""
    setting = "whole machine" if cores is None else "program on %d cores" % len(cores.split(","))
    pin = [] if cores is None else ["taskset", "-c", cores]
    home = os.path.join(work, "home-targets-%s" % ("all" if cores is None else "two"))
    downloads = os.path.join(work, "downloads-targets")
    os.makedirs(home, exist_ok=True)
    os.makedirs(downloads, exist_ok=True)
    service.harness("PUT", "config", {"uploads": {"mode": "auto"}, "downloads": {"url_host": "storage"}})
    app = program(home)
    try:
        app.execute(
            "const s = JSON.parse(localStorage.getItem('korvantis_app_settings') || '{}');"
            "s.askWhereToSave = false; s.defaultDownloadPath = arguments[0]; s.openFolderAfterDownload = false;"
            "localStorage.setItem('korvantis_app_settings', JSON.stringify(s)); location.reload();", downloads)
        app.wait_for("!!document.querySelector('[data-testid=drive-area]')", 60)
        pid = app.program_pid()
        if cores is not None:
            hold_to_cores(pid, cores)
        with Peaks(pid, service.proc.pid) as peaks:
            for gib in TARGET_GIB:
                size = gib * 1024 * MiB
                source = os.path.join(files, "target-%d.bin" % gib)
                if not os.path.exists(source) or os.path.getsize(source) != size:
                    write_random(source, size, "target-%d" % gib)
                name = "t%d-%s.bin" % (gib, "all" if cores is None else "two")
                path = os.path.join(files, name)
                if os.path.exists(path):
                    os.unlink(path)
                os.link(source, path)
                # References: curl on the same cores, the better of two.
                service.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}})
                ref_up = min(curl_put(service, token, source, size, pin) for _ in range(2))
                service.harness("PUT", "config", {"uploads": {"mode": "auto"}})

                show_transfers(app)
                written_out()
                time.sleep(2)
                idle = peaks.now()["web process"]
                peaks.reset()
                service.harness("DELETE", "requests")
                before = program_ticks(pid)
                choose_file(app, path)
                wait_for_row(app, name, "completed", 1800)
                up_cpu = (program_ticks(pid) - before) / TICK
                up = upload_seconds(service, name)
                up_growth = (peaks.peak["web process"] - idle) / 1024

                entry = next(e for e in service.root_entries(token) if e["name"] == name)
                url = service.api("POST", "drive/download-urls", {"ids": [entry["id"]]}, token=token).json()["files"][0]["url"]
                ref_down = []
                for _ in range(2):
                    written_out()
                    start = time.perf_counter()
                    subprocess.run(pin + ["curl", "-sS", "-f", "-o", os.path.join(work, "curl.bin"), url], check=True)
                    ref_down.append(time.perf_counter() - start)
                os.unlink(os.path.join(work, "curl.bin"))
                target = os.path.join(downloads, name)
                written_out()
                time.sleep(2)
                idle_down = peaks.now()["web process"]
                peaks.reset()
                before = program_ticks(pid)
                down = download_through_menu(app, name, target)
                down_cpu = (program_ticks(pid) - before) / TICK
                down_growth = (peaks.peak["web process"] - idle_down) / 1024
                os.unlink(target)
                os.unlink(path)
                service.api("DELETE", "drive/entries", {"ids": [entry["id"]], "permanent": True}, token=token)

                mib = size / MiB
                group = "large files through the program (%s)" % setting
                print("%s, %d GiB: upload %.0f MiB/s (curl PUT %.0f, %.2fx), %.2f CPU-ms/MiB, web +%d MiB; "
                      "download %.0f MiB/s (curl GET %.0f, %.2fx), %.2f CPU-ms/MiB, web +%d MiB" % (
                          setting, gib, mib / up, mib / ref_up, ref_up / up, 1000 * up_cpu / mib, up_growth,
                          mib / down, mib / min(ref_down), min(ref_down) / down, 1000 * down_cpu / mib, down_growth))
                bench_results.record(group, "%d GiB upload" % gib, mib / up, "MiB/s", mib / ref_up,
                                     "curl PUT of the same bytes", ">= 0.8x" if gib == 2 else "")
                bench_results.record(group, "%d GiB download" % gib, mib / down, "MiB/s", mib / min(ref_down),
                                     "curl GET of the same address", ">= 0.8x" if gib == 2 else "")
                bench_results.record(group, "%d GiB upload, CPU of all the program's processes" % gib,
                                     1000 * up_cpu / mib, "ms/MiB", target="<= 5 ms/MiB")
                bench_results.record(group, "%d GiB download, CPU of all the program's processes" % gib,
                                     1000 * down_cpu / mib, "ms/MiB", target="<= 5 ms/MiB")
                bench_results.record(group, "%d GiB upload, web process growth above idle" % gib, up_growth, "MiB",
                                     target="<= 256 MiB")
                bench_results.record(group, "%d GiB download, web process growth above idle" % gib, down_growth, "MiB",
                                     target="<= 256 MiB")
    finally:
        app.quit()


SMALL_FILES = int(os.environ.get("BENCH_SMALL_FILES", "400"))


def small_files_row(service, work):
    """Section 7: a first sync pass that uploads SMALL_FILES small local files."""
    from journey_page import click, leave_first_run_tour, sign_in_with_password, type_into

    email, password = "small-files@korvantis.test", "pw-small-files-1"
    service.harness("POST", "seed", {"user": {"email": email, "password": password, "first_name": "Small",
                                              "last_name": "Files"}, "entries": []})
    home = os.path.join(work, "home-small-files")
    root = os.path.join(home, "Korvantis Sync")
    per_folder = 100
    for n in range(SMALL_FILES):
        folder = os.path.join(root, "batch-%02d" % (n // per_folder))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file-%04d.txt" % n), "w") as f:
            f.write("small file %d\n" % n * 8)
    app = Korvantis(env=service.program_env(), home=home).start()
    try:
        sign_in_with_password(app, email, password)
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'setup-required'", 60)
        click(app, "[data-testid=wizard-continue]")
        click(app, "[data-decision=enable]")
        click(app, "[data-testid=wizard-continue]")
        type_into(app, "[data-testid=wizard-sync-root]", root)
        click(app, "[data-testid=wizard-continue]")
        click(app, "[data-vault=skip]")
        click(app, "[data-testid=wizard-continue]")
        service.harness("DELETE", "requests")
        click(app, "[data-testid=complete-setup]")
        app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)
        leave_first_run_tour(app)

        def finished():
            log = service.harness("GET", "requests")["requests"]
            return len([r for r in log if r["path"].endswith("/finalize") or r["path"].endswith("/drive/upload")
                        and r["method"] == "POST"]) >= SMALL_FILES

        deadline = time.monotonic() + 600
        while not finished():
            if time.monotonic() > deadline:
                raise RuntimeError("the %d small files did not all go up within 600 s" % SMALL_FILES)
            time.sleep(0.5)
        log = service.harness("GET", "requests")["requests"]
    finally:
        app.quit()
    uploads = [r for r in log if "/drive/upload" in r["path"] or r.get("host") == "storage"]
    start = min(stamp(r["at"]) for r in uploads)
    end = max(stamp(r["at"]) + r["duration_ms"] / 1000.0 for r in uploads)
    seconds = max(0.001, end - start)
    # Every request of the pass counts, not only the uploads' own.
    everything = [r for r in log if not r["path"].startswith("/__test")]
    to_service = len([r for r in everything if r.get("host") != "storage"])
    to_storage = len([r for r in everything if r.get("host") == "storage"])
    kinds = {}
    for r in everything:
        key = "%s %s" % (r["method"], "storage" if r.get("host") == "storage" else r["path"].rsplit("/", 1)[-1])
        kinds[key] = kinds.get(key, 0) + 1
    print("initial sync of %d small files: %.2f s (%.0f files/s); per file %.2f service and %.2f storage requests: %s" % (
        SMALL_FILES, seconds, SMALL_FILES / seconds, to_service / SMALL_FILES, to_storage / SMALL_FILES,
        ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    bench_results.record("small files through sync", "initial sync of %d small files" % SMALL_FILES, seconds, "s")
    bench_results.record("small files through sync", "service requests per small file", to_service / SMALL_FILES, "")
    bench_results.record("small files through sync", "storage requests per small file", to_storage / SMALL_FILES, "")


def main():
    keyring = UnlockedKeyring().start()
    service = LocalService().start()
    test_transfers.SERVICE = service
    work = tempfile.mkdtemp(prefix="korvantis-bench-transfers-")
    home = os.path.join(work, "home")
    files = os.path.join(work, "files")
    downloads = os.path.join(work, "downloads")
    for d in (home, files, downloads):
        os.makedirs(d)
    app = None
    try:
        token = service.demo_token()
        if os.environ.get("BENCH_SECTION") == "small-files":
            print("load before: %s" % open("/proc/loadavg").read().strip())
            small_files_row(service, work)
            print("load after: %s" % open("/proc/loadavg").read().strip())
            return
        if os.environ.get("BENCH_TARGETS_ONLY") == "1":
            print("load before: %s" % open("/proc/loadavg").read().strip())
            for cores in (None, TWO_CORES):
                target_rows(service, token, work, files, cores)
            print("load after: %s" % open("/proc/loadavg").read().strip())
            return
        source = os.path.join(files, "payload.bin")
        write_random(source, SIZE)
        app = program(home)
        app.execute(COUNT_BRIDGE)
        show_transfers(app)
        print("payload %d MiB; reference: curl to the same service in the same run" % (SIZE // MiB))

        # curl reference, warmed once.
        service.harness("PUT", "config", {"uploads": {"mode": "s3-direct"}})
        curl_put(service, token, source, SIZE)
        ref_up = min(curl_put(service, token, source, SIZE) for _ in range(3))
        print("curl PUT: %.0f MiB/s" % mbps(SIZE, ref_up))
        print("%-30s %8s %10s %8s %8s  peak RSS MiB (program / web / service)" % ("upload mode", "MiB/s", "vs curl", "bridge", ""))
        shares = []
        with Peaks(app.program_pid(), service.proc.pid) as peaks:
            for n, (label, uploads, target) in enumerate(MODES):
                name = "upload-%d.bin" % n
                path = os.path.join(files, name)
                write_random(path, SIZE, name)
                service.harness("PUT", "config", {"uploads": uploads})
                service.harness("DELETE", "requests")
                app.execute("window.__bridgeBytes.sent = 0; window.__bridgeBytes.received = 0;")
                peaks.reset()
                with CpuShares(app.program_pid(), service.proc.pid) as cpu:
                    choose_file(app, path)
                    wait_for_row(app, name, "completed", 600)
                seconds = upload_seconds(service, name)
                shares.append((label, cpu.seconds))
                bridge = app.execute("return window.__bridgeBytes;")
                per_byte = (bridge["sent"] + bridge["received"]) / SIZE
                p = peaks.peak
                print("%-30s %8.0f %9.2fx %7.2f B/B  %5d / %5d / %5d" % (label, mbps(SIZE, seconds), mbps(SIZE, seconds) / mbps(SIZE, ref_up), per_byte,
                                                                       p["program"] // 1024, p["web process"] // 1024, p["service"] // 1024))
                bench_results.record("uploads through the program", "upload, %s" % label, mbps(SIZE, seconds), "MiB/s",
                                     mbps(SIZE, ref_up), "curl PUT of the same bytes", target)

            print("where the time goes, CPU ms per MiB uploaded: " + ", ".join(CpuShares.PARTS))
            for label, seconds in shares:
                print("  %-30s %s" % (label, "  ".join("%6.1f" % (1000 * s / (SIZE / MiB)) for s in seconds)))

            # Download: the first upload, from the context menu into the download folder.
            app.execute(
                "const s = JSON.parse(localStorage.getItem('korvantis_app_settings') || '{}');"
                "s.askWhereToSave = false; s.defaultDownloadPath = arguments[0]; s.openFolderAfterDownload = false;"
                "localStorage.setItem('korvantis_app_settings', JSON.stringify(s)); location.reload();", downloads)
            app.wait_for("!!document.querySelector('[data-testid=drive-area]')", 60)
            app.execute(COUNT_BRIDGE)
            entry = next(e for e in service.root_entries(token) if e["name"] == "upload-0.bin")
            app.wait_for("[...document.querySelectorAll('[data-drive-item=file]')].some(e => e.innerText.includes('upload-0.bin'))", 30)
            target = os.path.join(downloads, "upload-0.bin")
            # The service hands out object-storage addresses, or addresses of its own that stream the file.
            for host in ("storage", "service"):
                service.harness("PUT", "config", {"downloads": {"url_host": host}})
                direct = service.api("POST", "drive/download-urls", {"ids": [entry["id"]]}, token=token).json()["files"][0]["url"]
                def curl(out):
                    # Object storage's addresses are pre-signed; the service's own are signed as the client signs them.
                    headers = service.signed_headers("GET", direct, token=token) if host == "service" else {}
                    subprocess.run(["curl", "-sS", "-f", "-o", out, direct] + [a for k, v in headers.items() for a in ("-H", "%s: %s" % (k, v))],
                                   check=True)
                curl("/dev/null")
                ref_down = []
                for _ in range(3):
                    start = time.perf_counter()
                    curl(os.path.join(work, "curl.bin"))
                    ref_down.append(time.perf_counter() - start)
                ref_down = min(ref_down)
                if os.path.exists(target):
                    os.unlink(target)
                peaks.reset()
                app.execute(COUNT_BRIDGE)
                start = time.perf_counter()
                app.execute(
                    "const card = [...document.querySelectorAll('[data-drive-item=file]')].find(e => e.innerText.includes('upload-0.bin'));"
                    "const r = card.getBoundingClientRect();"
                    "card.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 10}));")
                app.wait_for("!!document.querySelector('[data-testid=context-menu] [data-menu-item=download]')", 10)
                app.execute("document.querySelector('[data-testid=context-menu] [data-menu-item=download]').click();")
                while not os.path.exists(target):
                    time.sleep(0.02)
                    if time.perf_counter() - start > 300:
                        show_transfers(app)
                        state = app.execute("const r = document.querySelector('[data-transfer]'); return r ? [r.dataset.status, r.querySelector('[data-role=badge]')?.title, r.querySelector('[data-role=progress]')?.textContent] : null;")
                        raise RuntimeError("the download did not arrive within 300 s: %s" % (state,))
                down = time.perf_counter() - start
                bridge = app.execute("return window.__bridgeBytes;")
                p = peaks.peak
                label = "download (%s URL)" % host
                print("curl GET (%s URL): %.0f MiB/s" % (host, mbps(SIZE, ref_down)))
                print("%-30s %8.0f %9.2fx %7.2f B/B  %5d / %5d / %5d" % (label, mbps(SIZE, down), mbps(SIZE, down) / mbps(SIZE, ref_down),
                                                                       (bridge["sent"] + bridge["received"]) / SIZE, p["program"] // 1024, p["web process"] // 1024, p["service"] // 1024))
                bench_results.record("downloads through the program", label, mbps(SIZE, down), "MiB/s",
                                     mbps(SIZE, ref_down), "curl GET of the same address")

            # Memory during one large upload.
            big = os.path.join(files, "big.bin")
            with open(big, "wb") as f:
                f.truncate(BIG)
            service.harness("PUT", "config", {"uploads": {"mode": "s3-multipart", "part_size": 8 * MiB}})
            show_transfers(app)
            time.sleep(2)
            before = peaks.now()["web process"]
            peaks.reset()
            service.harness("DELETE", "requests")
            choose_file(app, big)
            wait_for_row(app, "big.bin", "completed", 1200)
            seconds = upload_seconds(service, "big.bin")
            print("%d MiB upload (multipart, 8 MiB parts): %.0f MiB/s; web process RSS %d MiB before, peak %d MiB (+%d MiB)" % (
                BIG // MiB, mbps(BIG, seconds), before // 1024, peaks.peak["web process"] // 1024, (peaks.peak["web process"] - before) // 1024))
            bench_results.record("uploads through the program", "%d MiB upload (multipart, 8 MiB parts)" % (BIG // MiB),
                                 mbps(BIG, seconds), "MiB/s", mbps(SIZE, ref_up), "curl PUT of the %d MiB payload" % (SIZE // MiB),
                                 LARGE_FILE_TARGET)
            bench_results.record("uploads through the program", "web process peak RSS during the %d MiB upload" % (BIG // MiB),
                                 peaks.peak["web process"] / 1024, "MiB", before / 1024, "its RSS before the upload")
        app.quit()
        app = None
        for cores in (None, TWO_CORES):
            target_rows(service, token, work, files, cores)
    finally:
        if app is not None:
            app.quit()
        service.stop()
        keyring.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
