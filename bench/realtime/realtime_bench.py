"""Realtime figures of the real program against the local service.

1. Event-to-refresh latency with the channel up: from a folder made through
   the service's API until the open drive view shows it, measured in the page
   by a mutation observer. Reference, measured in the same run: the refresh
   debounce plus the same listing requests (tree, folder, user) sent straight
   to the service, one after another.
2. Polling load with both windows open while the channel is down: requests
   per minute that reach the service, counted over whole polling intervals.
   Reference: what one refresh of every window costs (counted with the
   channel up, after one event) times the polls a minute holds. Also when the
   first poll comes after the drop, against the grace period plus one
   interval. (Under WebDriver the driven view is a page of its own, so three
   pages poll.)
"""

import json
import os
import statistics
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from journey_page import land_in_drive_manager  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "8"))
POLL_WINDOW_S = float(os.environ.get("BENCH_POLL_WINDOW_S", "60"))
DEBOUNCE_MS = 350
POLL_INTERVAL_S = 20
GRACE_S = 10
TREE = "GET /api/client/v1/drive/tree"

WATCH = """
const name = arguments[0];
window.__seenAt = null;
const area = () => document.querySelector('[data-testid=drive-area]');
const observer = new MutationObserver(() => {
  if (window.__seenAt === null && (area()?.innerText || '').includes(name)) {
    window.__seenAt = Date.now();
    observer.disconnect();
  }
});
observer.observe(document.body, {childList: true, subtree: true, characterData: true});
"""


def api_counts(service):
    """Requests to the client interface since the log was cleared, and by path."""
    counts = service.harness("GET", "requests")["counts"]
    mine = {key: n for key, n in counts.items() if " /api/client/v1/" in key}
    return sum(mine.values()), mine


def direct_refresh_ms(service, token):
    start = time.perf_counter()
    for path in ("drive/tree", "drive/entries", "user"):
        service.api("GET", path, token=token)
    return (time.perf_counter() - start) * 1000


def latency(app, service, token):
    samples = []
    for _ in range(ROUNDS):
        name = "bench %s" % uuid.uuid4().hex[:8]
        app.execute(WATCH, name)
        made_at = time.time() * 1000
        answer = service.api("POST", "drive/folders", {"name": name}, token=token)
        if answer.status >= 300:
            raise RuntimeError("folder not made: %s" % answer.text())
        app.wait_for("window.__seenAt !== null", timeout=15)
        samples.append(app.execute("return window.__seenAt;") - made_at)
        time.sleep(0.5)
    reference = statistics.median(direct_refresh_ms(service, token) for _ in range(ROUNDS)) + DEBOUNCE_MS
    return statistics.median(samples), reference


def first_poll_after(service, dropped_at, timeout=90):
    """Seconds from the drop until the first listing request reaches the service."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if api_counts(service)[1].get(TREE):
            return time.monotonic() - dropped_at
        time.sleep(0.25)
    raise RuntimeError("no window started polling")


def polling_load(service, user_id):
    # What one refresh of every window costs, with the channel up.
    service.harness("DELETE", "requests")
    service.harness("POST", "publish", {"user_id": user_id, "event": "DriveEntryUpdated", "data": {}})
    time.sleep(2)
    per_refresh, refresh_paths = api_counts(service)
    service.harness("DELETE", "requests")
    service.harness("PUT", "realtime", {"accepting": False})
    first_poll = first_poll_after(service, time.monotonic())
    # A window of whole intervals that starts between two polls.
    time.sleep(POLL_INTERVAL_S / 2)
    service.harness("DELETE", "requests")
    time.sleep(POLL_WINDOW_S)
    polled, poll_paths = api_counts(service)
    service.harness("PUT", "realtime", {"accepting": True})
    print("one refresh of every window:", json.dumps(refresh_paths, sort_keys=True))
    print("polling, %d s:" % POLL_WINDOW_S, json.dumps(poll_paths, sort_keys=True))
    return {
        "first_poll_s": first_poll,
        "per_min": polled * 60 / POLL_WINDOW_S,
        "reference_per_min": per_refresh * 60 / POLL_INTERVAL_S,
        "per_refresh": per_refresh,
    }


def main():
    keyring = UnlockedKeyring().start()
    service = LocalService().start()
    try:
        app = Korvantis(env=service.program_env())
        with app:
            demo = service.settings["demo"]
            sign_in_with_password(app, demo["email"], demo["password"])
            land_in_drive_manager(app)
            token = service.demo_token()
            user_id = service.api("GET", "user", token=token).json()["data"]["id"]
            time.sleep(2)  # both windows' sockets subscribe
            lat, lat_ref = latency(app, service, token)
            load = polling_load(service, user_id)
        rows = [
            ("event-to-refresh latency, channel up (ms)", lat, lat_ref),
            ("first poll after the channel drops (s)", load["first_poll_s"], GRACE_S + POLL_INTERVAL_S),
            ("polling load, every window, channel down (requests/min)", load["per_min"], load["reference_per_min"]),
        ]
        print("%-58s %10s %10s %7s" % ("figure", "measured", "reference", "ratio"))
        for label, measured, reference in rows:
            print("%-58s %10.1f %10.1f %7.2f" % (label, measured, reference, measured / reference if reference else 0))
        bench_results.record("realtime", "event-to-refresh latency, channel up", lat, "ms", lat_ref,
                             "refresh debounce + the same listings sent straight")
        bench_results.record("realtime", "first poll after the channel drops", load["first_poll_s"], "s", GRACE_S + POLL_INTERVAL_S,
                             "grace period + one poll interval")
        bench_results.record("realtime", "polling load, every window, channel down", load["per_min"], "requests/min",
                             load["reference_per_min"], "one refresh of every window per interval")
        print(json.dumps({"latency_ms": lat, "latency_reference_ms": lat_ref, **load}))
    finally:
        service.stop()
        keyring.stop()


if __name__ == "__main__":
    main()
