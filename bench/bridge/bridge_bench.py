"""Command round-trip latency through the real bridge of the real program.

Runs batches of sequential calls inside the page (WebKit's performance.now()
has 1 ms granularity, so only batch means are meaningful) and prints the mean
time per call of each kind against references measured in the same run:
the bridge's floor (a name the shell answers itself, never reaching the
command handler) and an empty WebDriver script evaluation.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from korvantis_driver import Korvantis  # noqa: E402

BATCHES = int(os.environ.get("BENCH_BATCHES", "15"))
CALLS = int(os.environ.get("BENCH_CALLS", "200"))

BATCH_SCRIPT = """
const [message, calls, batches] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
const post = m => window.webkit.messageHandlers.bridge.postMessage(m).then(() => 0, () => 0);
(async () => {
  const means = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < calls; i++) await post(message);
    means.push((performance.now() - start) * 1000 / calls);
  }
  done(means);
})();
"""

CONCURRENT_SCRIPT = """
const [message, calls, batches] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
const post = m => window.webkit.messageHandlers.bridge.postMessage(m).then(() => 0, () => 0);
(async () => {
  const means = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    await Promise.all(Array.from({length: calls}, () => post(message)));
    means.push((performance.now() - start) * 1000 / calls);
  }
  done(means);
})();
"""


def main():
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(b"x" * 4096)
    cases = [
        ("bridge floor (unknown name, answered by the shell)", {"cmd": "bench_no_such_command", "args": {}}),
        ("sync command (is_autostart_enabled, main thread)", {"cmd": "is_autostart_enabled", "args": {}}),
        ("async command (get_vesper_status, runtime task)", {"cmd": "get_vesper_status", "args": {}}),
        ("async blocking (compute_file_checksum, 4 KiB)", {"cmd": "compute_file_checksum", "args": {"path": f.name}}),
        ("async blocking (read_file_chunk, 4 KiB)",
         {"cmd": "read_file_chunk", "args": {"path": f.name, "offset": 0, "size": 4096}}),
    ]
    app = Korvantis().start()
    try:
        # Warm up the page, the runtime and its pools.
        app.execute_async(BATCH_SCRIPT, cases[3][1], 50, 1)

        started = time.perf_counter()
        for _ in range(50):
            app.execute("return 0;")
        webdriver_us = (time.perf_counter() - started) * 1e6 / 50

        results = []
        for name, message in cases:
            means = app.execute_async(BATCH_SCRIPT, message, CALLS, BATCHES)
            results.append((name, statistics.median(means)))
        concurrent = statistics.median(app.execute_async(CONCURRENT_SCRIPT, cases[3][1], CALLS, BATCHES))
    finally:
        app.quit()
        os.unlink(f.name)

    floor = results[0][1]
    print("Bridge round trip, %d batches of %d sequential calls (median of batch means)" % (BATCHES, CALLS))
    print("  reference: empty WebDriver evaluate round trip  %8.1f us" % webdriver_us)
    for name, us in results:
        print("  %-52s %8.1f us  x%.2f of floor  x%.3f of WebDriver evaluate" % (name, us, us / floor, us / webdriver_us))
    print("  %-52s %8.1f us  x%.2f of floor" % ("async blocking, %d calls in flight (per call)" % CALLS,
                                                 concurrent, concurrent / floor))


if __name__ == "__main__":
    main()
