"""The real program's bridge against a bare WebKitGTK reply handler, in one run.

Both run the same in-page script (bridge_cases.js):
- round trip: batches of sequential calls (WebKit's performance.now() is
  coarse, so only batch means count), the program's commands against the bare
  handler replying null at once;
- byte answers: read_file_chunk of a file in the page cache, chunks of a given
  size with several in flight, each decoded in the page as the page's bridge
  module does, against the bare handler replying the same number of bytes in
  the same {"$bytes": base64} form, made directly as the page's object and
  (the column "bare, JSON") through JSON text parsed again by the engine.
For the byte answers it also prints where the CPU time went: milliseconds of
CPU per MiB delivered on the program's main thread, its other threads and its
web process (for the bare handler: its main thread and its web process); and,
over one long stream of byte answers, how much the web process grows on each
side while they arrive.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from procfs import TICK, children, process_name, rss_kib, thread_ticks, ticks  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402

BATCHES = int(os.environ.get("BENCH_BATCHES", "15"))
CALLS = int(os.environ.get("BENCH_CALLS", "200"))
TOTAL_MIB = int(os.environ.get("BENCH_TOTAL_MIB", "256"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
MEMORY_MIB = int(os.environ.get("BENCH_MEMORY_MIB", "2048"))
FILE_MIB = 256

with open(os.path.join(HERE, "bridge_cases.js"), encoding="utf-8") as f:
    CASES_JS = f.read()

WEBDRIVER_SCRIPT = ("const args = arguments[0]; const done = arguments[arguments.length - 1];"
                    "const post = m => window.webkit.messageHandlers.bridge.postMessage(m);"
                    "(async () => {\n" + CASES_JS + "\n})().catch(e => done({error: String(e)}));")


def bare_binary():
    return os.environ.get("KORVANTIS_BARE_REPLY") or os.path.join(HERE, "bare_reply_handler")


# -- CPU time per thread and process ------------------------------------------
def cpu_sample(pid):
    """(main thread, other threads, web process) CPU ticks of the UI process pid."""
    main, others = thread_ticks(pid)
    web = sum(ticks("/proc/%d/stat" % c) for c in children(pid) if process_name(c).startswith("WebKitWebProces"))
    return main, others, web


class WebGrowth:
    """The largest growth of resident memory of any web process of pid while a measurement runs."""

    def __init__(self, pid):
        self.pid = pid
        self.start = {}
        self.growth = 0.0
        self.stop = threading.Event()

    def sample(self):
        for c in children(self.pid):
            if process_name(c).startswith("WebKitWebProces"):
                now = rss_kib(c) / 1024
                self.start.setdefault(c, now)
                self.growth = max(self.growth, now - self.start[c])

    def run(self):
        while not self.stop.wait(0.1):
            self.sample()

    def __enter__(self):
        self.sample()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def with_cpu(pid, measure):
    before = cpu_sample(pid)
    with WebGrowth(pid) as memory:
        result = measure()
    after = cpu_sample(pid)
    result["cpu_seconds"] = [(a - b) / TICK for a, b in zip(after, before)]
    result["web_growth_mib"] = memory.growth
    return result


# -- the two sides --------------------------------------------------------------
class Program:
    def __init__(self, path):
        self.path = path
        self.app = Korvantis(timeout=600).start()
        self.pid = self.app.program_pid()

    def run(self, case):
        case = dict(case, kind="korvantis", path=self.path, fileSize=FILE_MIB << 20)
        return with_cpu(self.pid, lambda: check(self.app.execute_async(WEBDRIVER_SCRIPT, case)))

    def close(self):
        self.app.quit()


class Bare:
    def run(self, case):
        case = dict(case, kind="bare", fileSize=FILE_MIB << 20)
        with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as f:
            f.write(CASES_JS)
        try:
            proc = subprocess.Popen([bare_binary(), f.name, json.dumps(case)], stdout=subprocess.PIPE)
            # The page starts measuring once loaded; sample from its first answer on.
            result = with_cpu(proc.pid, lambda: check(json.loads(proc.stdout.readline())))
            proc.wait(30)
            return result
        finally:
            os.unlink(f.name)

    def close(self):
        pass


def check(result):
    if not isinstance(result, dict) or "error" in result:
        raise RuntimeError("the page's script failed: %r" % (result,))
    return result


def write_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def main():
    path = os.path.join(tempfile.gettempdir(), "korvantis-bridge-bench-%d.bin" % os.getpid())
    write_file(path, FILE_MIB << 20)
    with tempfile.NamedTemporaryFile(delete=False) as small:
        small.write(b"x" * 4096)
    roundtrips = [
        ("bridge floor (unknown name, answered by the shell)", {"cmd": "bench_no_such_command", "args": {}}),
        ("sync command (is_autostart_enabled, main thread)", {"cmd": "is_autostart_enabled", "args": {}}),
        ("async command (get_vesper_status, runtime task)", {"cmd": "get_vesper_status", "args": {}}),
        ("async blocking (compute_file_checksum, 4 KiB)",
         {"cmd": "compute_file_checksum", "args": {"path": small.name}}),
        ("async blocking (read_file_chunk, 4 KiB)",
         {"cmd": "read_file_chunk", "args": {"path": small.name, "offset": 0, "size": 4096}}),
    ]
    streams = [(8 << 20, 4), (8 << 20, 1), (1 << 20, 4)]
    bare, program = Bare(), None

    def stream_case(size, flight, **extra):
        return dict({"case": "throughput", "size": size, "inFlight": flight, "total": TOTAL_MIB << 20}, **extra)

    def rt_case(message):
        return {"case": "roundtrip", "message": message, "calls": CALLS, "batches": BATCHES}

    # The two sides take turns, round after round, so that a busy spell of the
    # machine weighs on both; each figure is the median over the rounds.
    runs = {}

    def record(key, result):
        runs.setdefault(key, []).append(result)

    try:
        program = Program(path)
        with open(path, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        for _ in range(ROUNDS):
            record("bare null", bare.run(rt_case({"cmd": "null"})))
            record("bare 4k", bare.run(rt_case({"cmd": "bytes", "size": 4096})))
            for name, message in roundtrips:
                record(name, program.run(rt_case(message)))
            for size, flight in streams:
                record(("bare", size, flight), bare.run(stream_case(size, flight)))
                record(("program", size, flight), program.run(stream_case(size, flight)))
            record("json", bare.run(stream_case(*streams[0], throughJson=True)))
        long_stream = dict(stream_case(*streams[0]), total=MEMORY_MIB << 20)
        record("bare memory", bare.run(long_stream))
        record("program memory", program.run(long_stream))
    finally:
        if program is not None:
            program.close()
        bare.close()
        os.unlink(path)
        os.unlink(small.name)

    def median(key, by):
        ordered = sorted(runs[key], key=lambda r: r[by])
        return ordered[len(ordered) // 2]

    bare_rt, bare_rt_4k = median("bare null", "us"), median("bare 4k", "us")
    program_rt = [(name, median(name, "us")) for name, _ in roundtrips]
    bare_streams = [median(("bare", s, n), "mbps") for s, n in streams]
    program_streams = [median(("program", s, n), "mbps") for s, n in streams]
    json_stream = median("json", "mbps")

    floor = bare_rt["us"]
    print("Bridge round trip, %d batches of %d sequential calls (median of batch means, median of %d rounds)"
          % (BATCHES, CALLS, ROUNDS))
    print("  reference: bare WebKitGTK reply handler, null answer       %8.1f us" % floor)
    print("  reference: bare handler, 4 KiB byte answer                 %8.1f us" % bare_rt_4k["us"])
    for name, r in program_rt:
        # A byte answer of 4 KiB travels out of line between the processes:
        # it is measured against the bare handler's answer of the same size.
        reference = bare_rt_4k["us"] if "read_file_chunk" in name else floor
        print("  %-58s %8.1f us  x%.2f of the bare handler" % (name, r["us"], r["us"] / reference))
        bench_results.record("round trip", name, r["us"], "us", reference,
                             "bare handler, 4 KiB byte answer" if "read_file_chunk" in name else "bare handler, null answer",
                             "<= 1.1x")
    print()
    print("Byte answers into the page (decoded there), %d MiB per case, median of %d rounds" % (TOTAL_MIB, ROUNDS))
    print("  %-28s %9s %9s %6s   %s" % ("case", "program", "bare", "ratio",
                                        "CPU ms per MiB, program (bare): main thread, other threads, web process"))
    for (size, flight), p, b in zip(streams, program_streams, bare_streams):
        label = "%d MiB chunks, %d in flight" % (size >> 20, flight)
        print("  %-28s %4.0f MB/s %4.0f MB/s %6.2f   %s" % (
            label, p["mbps"], b["mbps"], p["mbps"] / b["mbps"],
            ", ".join("%5.1f (%5.1f)" % pair for pair in zip(ms_per_mib(p), ms_per_mib(b)))))
        bench_results.record("read_file_chunk into the page", label, p["mbps"], "MB/s", b["mbps"], "bare handler, same byte answers",
                             ">= 300 MB/s" if (size, flight) == streams[0] else "")
    print("  the bare handler through JSON text, 8 MiB chunks, 4 in flight: %.0f MB/s, main thread %.1f ms per MiB"
          % (json_stream["mbps"], ms_per_mib(json_stream)[0]))
    print("  target: 8 MiB chunks, 4 in flight >= 300 MB/s (%.0f MB/s here; the bare handler %.0f MB/s)"
          % (program_streams[0]["mbps"], bare_streams[0]["mbps"]))
    print()
    grown = {side: runs[side + " memory"][0]["web_growth_mib"] for side in ("program", "bare")}
    label = "web process growth while %d MiB of byte answers arrive (8 MiB, 4 in flight)" % MEMORY_MIB
    print("  %s: program %.0f MiB, bare handler %.0f MiB" % (label, grown["program"], grown["bare"]))
    bench_results.record("read_file_chunk into the page", label, grown["program"], "MiB", grown["bare"],
                         "bare handler, same byte answers")


def ms_per_mib(result):
    """CPU milliseconds per MiB delivered (the warm-up's bytes and CPU included)."""
    return [1000 * seconds / (result["allBytes"] / (1 << 20)) for seconds in result["cpu_seconds"]]


if __name__ == "__main__":
    main()
