"""Opening a large folder in the real program's window, against a plain grid
of as many cells in the same page, in one run.

The program signs in to the local service, pages in folders of 1,000 and
4,000 files once, and goes back to the root. Each round then opens a folder
from the root (its entries come from the window's cache; the service's fresh
answer is held back so it cannot land inside the measurement) and times from
the double click to the first frame painted after the folder's cards are in
the page. The reference appends a grid of as many cells, each with its name,
to the same page and times it to its first painted frame. A ratio that grows
from 1,000 to 4,000 entries would show work for entries off screen.
"""

import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from journey_page import click, land_in_drive_manager, type_into  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
SIZES = (1000, 4000)
EMAIL, PASSWORD = "bench-folders@korvantis.test", "bench-folders-pw"

# Resolves with the milliseconds from `start` to the first frame painted once `ready()` holds.
PAINTED = """
const painted = (start, ready, done) => {
  const poll = () => {
    if (!ready()) return requestAnimationFrame(poll)
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)))
  }
  poll()
}
"""

OPEN = PAINTED + """
const [name, total, done] = arguments
const card = [...document.querySelectorAll('[data-drive-item=folder]')].find(e => e.querySelector('[data-drive-name]')?.textContent === name)
if (!card) return done(-1)
const start = performance.now()
card.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
painted(start, () => (total === 0 || document.querySelector('[data-testid=files-grid]')?.dataset.total === String(total))
  && document.querySelectorAll('[data-drive-workspace] [data-drive-item=file]').length > 0, done)
"""

PLAIN = PAINTED + """
const [count, done] = arguments
const start = performance.now()
const grid = document.createElement('div')
grid.id = 'bench-plain-grid'
grid.style.cssText = 'position:fixed;inset:0;overflow:auto;display:grid;grid-template-columns:repeat(auto-fill,minmax(180px,1fr));gap:12px;background:#020617;z-index:99'
for (let i = 0; i < count; i++) {
  const cell = document.createElement('div')
  cell.style.cssText = 'height:240px;border:1px solid #1e293b;border-radius:12px;color:#e2e8f0;font:14px sans-serif;padding:8px'
  cell.textContent = 'entry-' + String(i).padStart(5, '0') + '.txt'
  grid.appendChild(cell)
}
document.body.appendChild(grid)
painted(start, () => true, (ms) => { grid.remove(); done(ms) })
"""


def at_root(app):
    app.execute("document.querySelector('[data-drive-crumb-idx=\"0\"]')?.click()")
    app.wait_for("document.querySelectorAll('[data-drive-crumb-idx]').length === 1"
                 " && !!document.querySelector('[data-drive-item=folder] [data-drive-name]')", 30)
    time.sleep(0.3)


def page_in(app, name, total):
    """Opens the folder and scrolls until every entry is listed."""
    ms = app.execute_async(OPEN, name, 0)
    if ms == -1:
        raise RuntimeError("no folder card named " + name)
    deadline = time.monotonic() + 120
    while app.execute("return Number(document.querySelector('[data-testid=files-grid]')?.dataset.total || 0)") < total:
        if time.monotonic() > deadline:
            raise RuntimeError("the folder never listed all %d entries" % total)
        app.execute("const w = document.querySelector('[data-drive-workspace]'); w.scrollTop = w.scrollHeight")
        time.sleep(0.2)


def main():
    keyring = UnlockedKeyring().start()
    service = LocalService(seed=None).start()
    try:
        service.harness("POST", "seed", {
            "user": {"email": EMAIL, "password": PASSWORD},
            "entries": [{"name": "Folder %d" % n, "generate": {"count": n, "prefix": "entry-", "ext": "txt"}} for n in SIZES],
        })
        service.harness("PUT", "config", {"page_size": 500})
        with Korvantis(env=service.program_env()) as app:
            app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'")
            type_into(app, "[data-testid=auth-form] input[name=email]", EMAIL)
            type_into(app, "[data-testid=auth-form] input[name=password]", PASSWORD)
            click(app, "[data-testid=auth-submit]")
            land_in_drive_manager(app)
            app.wait_for("!!document.querySelector('[data-drive-item=folder] [data-drive-name]')", 30)
            for n in SIZES:
                page_in(app, "Folder %d" % n, n)
                at_root(app)
            # The service's fresh answers for a reopened folder wait past the
            # run: only the cached entries are measured, and a late first page
            # never replaces the cache between rounds.
            service.harness("POST", "faults", {"method": "GET", "path": "/api/client/v1/drive/entries", "latency_ms": 600000})
            figures = {}
            for n in SIZES:
                ours, plain = [], []
                for _ in range(ROUNDS):
                    plain.append(app.execute_async(PLAIN, n))
                    time.sleep(0.2)
                    ms = app.execute_async(OPEN, "Folder %d" % n, n)
                    if ms < 0:
                        raise RuntimeError("the folder card went missing")
                    ours.append(ms)
                    drawn = app.execute("return document.querySelectorAll('[data-drive-workspace] [data-drive-item=file]').length")
                    at_root(app)
                figures[n] = (statistics.median(ours), statistics.median(plain), drawn)
            for n, (ours, plain, drawn) in figures.items():
                print("open a folder of %5d files  %8.1f ms  plain grid of %5d cells %8.1f ms  ratio %.2f  (%d cards drawn)"
                      % (n, ours, n, plain, ours / plain, drawn))
                bench_results.record("open a folder in the window", "folder of %d files to first paint" % n, ours, "ms", plain,
                                     "plain grid of %d cells in the same page" % n, "<= 3x" if n == 1000 else "")
            o1, p1, _ = figures[SIZES[0]]
            o4, _, _ = figures[SIZES[-1]]
            print("growth from %d to %d entries: %.2f× (the plain grid: %.2f×)"
                  % (SIZES[0], SIZES[-1], o4 / o1, figures[SIZES[-1]][1] / p1))
            print(json.dumps({"open_ms": {str(k): v[0] for k, v in figures.items()}, "plain_ms": {str(k): v[1] for k, v in figures.items()}}))
    finally:
        service.stop()
        keyring.stop()


if __name__ == "__main__":
    main()
