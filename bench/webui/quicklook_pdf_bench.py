"""Quick look of a 17-page PDF in the real program's window, from the double
click on its card to the first frame painted with its first page drawn,
against pdftoppm drawing the same page at the same size, in one run.

The program signs in to the local service, which holds a generated report of
17 pages. Each round opens the file from the drive (the first open, which also
loads the PDF code and starts its worker, is shown apart), waits for page 1 to
be drawn and painted, and closes again. The reference runs pdftoppm on the same
bytes, asked for page 1 at the width quick look drew it in device pixels, and
times the whole command.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from journey_page import sign_in_to_drive  # noqa: E402
from journey_service import LocalService, UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
PAGES = 17
EMAIL, PASSWORD = "bench-pdf@korvantis.test", "bench-pdf-pw"

# Resolves with [milliseconds from the double click to the first frame painted
# once page 1 is drawn, the drawn page's width in device pixels].
OPEN = """
const done = arguments[arguments.length - 1]
const card = document.querySelector('[data-drive-item=file]')
const start = performance.now()
card.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
const poll = () => {
  const page = document.querySelector('[data-pdf-page="1"][data-drawn=true]')
  if (document.querySelector('[data-testid=ql-pdf-fallback]')) return done([-1, 0])
  if (!page) return requestAnimationFrame(poll)
  requestAnimationFrame(() => requestAnimationFrame(() => done([performance.now() - start, page.querySelector('canvas').width])))
}
poll()
"""


def close(app):
    app.execute("document.querySelector('[data-testid=ql-close]').click()")
    app.wait_for("!document.querySelector('[data-testid=quick-look]')", 10)
    time.sleep(0.3)


def pdftoppm_ms(pdf, width, out):
    started = time.monotonic()
    subprocess.run(["pdftoppm", "-f", "1", "-l", "1", "-scale-to-x", str(width), "-scale-to-y", "-1", "-png", pdf, out], check=True)
    return (time.monotonic() - started) * 1000


def main():
    if not shutil.which("pdftoppm"):
        bench_results.skipped("pdftoppm is not installed")
        print("pdftoppm is not installed; nothing measured")
        return
    work = tempfile.mkdtemp(prefix="korvantis-pdf-bench-")
    keyring = UnlockedKeyring().start()
    service = LocalService(seed=None).start()
    try:
        seeded = service.harness("POST", "seed", {"user": {"email": EMAIL, "password": PASSWORD},
                                                  "entries": [{"name": "Report.pdf", "pdf": {"pages": PAGES}}]})
        pdf = os.path.join(work, "Report.pdf")
        answer = service.api("GET", "drive/entries/%d/download" % seeded["ids"]["Report.pdf"], token=seeded["token"])
        with open(pdf, "wb") as f:
            f.write(answer.body)
        with Korvantis(env=service.program_env()) as app:
            sign_in_to_drive(app, EMAIL, PASSWORD)
            app.wait_for("!!document.querySelector('[data-drive-item=file]')", 30)
            first, width = app.execute_async(OPEN)
            if first < 0:
                raise RuntimeError("quick look showed the fallback panel instead of the document")
            close(app)
            ours, theirs = [], []
            for _ in range(ROUNDS):
                ms, width = app.execute_async(OPEN)
                if ms < 0:
                    raise RuntimeError("quick look showed the fallback panel instead of the document")
                ours.append(ms)
                close(app)
                theirs.append(pdftoppm_ms(pdf, width, os.path.join(work, "page")))
        o, r = statistics.median(ours), statistics.median(theirs)
        print("Quick look of a %d-page PDF, double click to first painted page, medians of %d" % (PAGES, ROUNDS))
        print("  quick look     %7.1f ms   (first open, with the PDF code and its worker: %.1f ms)" % (o, first))
        print("  pdftoppm p. 1  %7.1f ms   (%d px wide)" % (r, width))
        print("  ratio          %7.2f×" % (o / r))
        bench_results.record("quick look", "open a %d-page PDF, click to first painted page" % PAGES, o, "ms", r,
                             "pdftoppm of page 1 at the same size", "<= 3x")
        bench_results.record("quick look", "first open of a PDF (loads pdf.js and its worker)", first, "ms", r,
                             "pdftoppm of page 1 at the same size", "")
    finally:
        service.stop()
        keyring.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
