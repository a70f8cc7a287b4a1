"""Realtime figures of the real program against the local service.

1. Event-to-refresh latency with the channel up: from a folder made through
   the service's API until the open drive view shows it, measured in the page
   by a mutation observer. Reference, measured in the same run: the refresh
   debounce plus the same listing requests (tree, folder, user) sent straight
   to the service, one after another.
2. Polling load with both windows open while the channel is down: requests
   per minute that reach the service. Reference: what one refresh of both
   windows costs (counted with the channel up, after one event) times the
   polls a minute holds.
"""

import json
import os
import statistics
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
from journey_page import land_in_drive_manager  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from test_journeys import sign_in_with_password  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "8"))
POLL_WINDOW_S = float(os.environ.get("BENCH_POLL_WINDOW_S", "60"))
DEBOUNCE_MS = 350
POLL_INTERVAL_S = 20
GRACE_S = 10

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
    counts = service.harness("GET", "requests")["counts"]
    return sum(n for key, n in counts.items() if " /api/client/v1/" in key)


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


def polling_load(service, user_id):
    # What one refresh of both windows costs, with the channel up.
    service.harness("DELETE", "requests")
    service.harness("POST", "publish", {"user_id": user_id, "event": "DriveEntryUpdated", "data": {}})
    time.sleep(2)
    per_refresh = api_counts(service)
    service.harness("PUT", "realtime", {"accepting": False})
    time.sleep(GRACE_S + 1)
    service.harness("DELETE", "requests")
    time.sleep(POLL_WINDOW_S)
    measured = api_counts(service) * 60 / POLL_WINDOW_S
    service.harness("PUT", "realtime", {"accepting": True})
    return measured, per_refresh * 60 / POLL_INTERVAL_S, per_refresh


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
            load, load_ref, per_refresh = polling_load(service, user_id)
        rows = [
            ("event-to-refresh latency, channel up (ms)", lat, lat_ref),
            ("polling load, both windows, channel down (requests/min)", load, load_ref),
        ]
        print("%-58s %10s %10s %7s" % ("figure", "measured", "reference", "ratio"))
        for label, measured, reference in rows:
            print("%-58s %10.1f %10.1f %7.2f" % (label, measured, reference, measured / reference if reference else 0))
        print(json.dumps({"latency_ms": lat, "latency_reference_ms": lat_ref, "polling_requests_per_min": load,
                          "polling_reference_per_min": load_ref, "requests_per_refresh_both_windows": per_refresh}))
    finally:
        service.stop()
        keyring.stop()


if __name__ == "__main__":
    main()
