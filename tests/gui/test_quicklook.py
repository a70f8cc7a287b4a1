"""Quick look in the real program, against the local service: a HEIC picture
opened with Space is decoded by the page itself (the web view cannot show
HEIC) and shown; a 17-page PDF is drawn page by page, its first page matching
pdftoppm's drawing of it, its text selectable, its zoom and page counter
working; a file that is no PDF shows the panel. The screens are kept as
artefacts and their pixels checked."""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, sign_in_to_drive, text_of  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
from test_features import right_click  # noqa: E402
import shell_helpers  # noqa: E402
from shell_helpers import pixel  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
USER = {"email": "quicklook@korvantis.test", "password": "quick-look-pw-1"}
SERVICE = None
KEYRING = None


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def press(app, key):
    """One real key press through WebDriver's actions."""
    app._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
    app._session("DELETE", "/actions")


class QuickLook(unittest.TestCase):
    def test_a_heic_picture_opens_decoded(self):
        with open(os.path.join(REPO, "testdata", "picture.heic"), "rb") as f:
            heic = base64.b64encode(f.read()).decode()
        self.seeded = SERVICE.harness("POST", "seed", {"user": USER, "entries": [
            {"name": "Harbour.heic", "base64": heic, "mime": "image/heic"},
            {"name": "Notes.txt", "content": "first line\n<b>second</b> line\n"},
            {"name": "Report.pdf", "pdf": {"pages": 17}},
            {"name": "Torn.pdf", "content": "%PDF-1.4 this is no document", "mime": "application/pdf"},
        ]})
        app = Korvantis(env=dict(SERVICE.program_env(), KORVANTIS_WEBVIEW_CONSOLE="1")).start()
        try:
            sign_in_to_drive(app, USER["email"], USER["password"])
            card = "[data-drive-item=file]"
            app.wait_for("[...document.querySelectorAll(%r)].some(e => e.innerText.includes('Harbour.heic'))" % card, 30)
            file_ids = app.execute(
                "return Object.fromEntries([...document.querySelectorAll(arguments[0])]"
                ".map(e => [e.querySelector('[data-drive-name]').innerText, e.dataset.driveFileId]));", card)
            click(app, "[data-drive-file-id='%s']" % file_ids["Harbour.heic"])
            press(app, "\ue00d")  # Space on the selected file
            app.wait_for("!!document.querySelector('[data-testid=quick-look]')", 15)
            self.assertEqual(text_of(app, "[data-testid=ql-name]"), "Harbour.heic")
            app.wait_for("document.querySelector('[data-testid=ql-picture][data-decoded=true]')?.naturalWidth === 320", 60)
            box = app.execute(
                "const img = document.querySelector('[data-testid=ql-picture]');"
                "const r = img.getBoundingClientRect();"
                "return {x: r.left, y: r.top, w: r.width, h: r.height, ratio: window.devicePixelRatio};")
            self.assertGreater(box["w"], 100)
            # Orange picture with a blue square in its middle, as drawn on screen. The decoded
            # picture is painted a few frames after it loaded, so the screen is read again until
            # it shows (or the wait runs out).
            shot = os.path.join(shell_helpers.artefact_dir(), "quicklook-heic.png")
            k = box["ratio"] or 1
            deadline = time.monotonic() + 10
            while True:
                with open(shot, "wb") as f:
                    f.write(app.screenshot())
                centre = pixel(shot, int((box["x"] + box["w"] / 2) * k), int((box["y"] + box["h"] / 2) * k))
                corner = pixel(shot, int((box["x"] + box["w"] * 0.05) * k), int((box["y"] + box["h"] * 0.05) * k))
                if (centre[2] > 150 and centre[0] < 60) or time.monotonic() > deadline:
                    break
                time.sleep(0.25)
            shell_helpers.screenshot("quicklook-heic-screen.png")
            self.assertTrue(centre[2] > 150 and centre[0] < 60, "centre %s is not blue" % (centre,))
            self.assertTrue(corner[0] > 200 and corner[2] < 60, "corner %s is not orange" % (corner,))

            # The arrow key steps on to the text, shown as text with its line numbers.
            press(app, "\ue014")
            app.wait_for("document.querySelector('[data-testid=ql-text-body]')?.textContent === 'first line\\n<b>second</b> line\\n'", 15)
            with open(os.path.join(shell_helpers.artefact_dir(), "quicklook-text.png"), "wb") as f:
                f.write(app.screenshot())
            # The arrow key steps on to the report: its pages are drawn in the page itself.
            press(app, "\ue014")
            self.check_the_report(app)
            # A file that is no PDF after all shows the panel with its download.
            press(app, "\ue014")
            app.wait_for("!!document.querySelector('[data-testid=ql-pdf-fallback] [data-download=pdf]')", 15)
            with open(os.path.join(shell_helpers.artefact_dir(), "quicklook-pdf-fallback.png"), "wb") as f:
                f.write(app.screenshot())

            # Escape closes; the file menu's Quick Look opens the file again.
            press(app, "\ue00c")
            app.wait_for("!document.querySelector('[data-testid=quick-look]')", 15)
            right_click(app, "[data-drive-file-id='%s']" % file_ids["Notes.txt"])
            app.wait_for("!!document.querySelector('[data-testid=context-menu] [data-menu-item=quick-look]')", 15)
            with open(os.path.join(shell_helpers.artefact_dir(), "quicklook-context-menu.png"), "wb") as f:
                f.write(app.screenshot())
            click(app, "[data-testid=context-menu] [data-menu-item=quick-look]")
            app.wait_for("document.querySelector('[data-testid=ql-name]')?.innerText === 'Notes.txt'", 15)
        finally:
            app.quit()

    def check_the_report(self, app):
        app.wait_for("document.querySelector('[data-testid=ql-pdf]')?.dataset.pages === '17'"
                     " && document.querySelector('[data-pdf-page=\"1\"]')?.dataset.drawn === 'true'", 30)
        self.assertEqual(text_of(app, "[data-testid=ql-pdf-page]"), "Page 1 of 17")
        page = "document.querySelector('[data-pdf-page=\"1\"]')"
        box = app.execute("const r = %s.getBoundingClientRect(); return {w: r.width, ratio: window.devicePixelRatio || 1}" % page)
        k = box["ratio"]
        # The same page drawn by pdftoppm at the width quick look drew it.
        work = tempfile.mkdtemp(prefix="korvantis-ql-pdf-")
        self.addCleanup(shutil.rmtree, work, True)
        pdf = os.path.join(work, "Report.pdf")
        answer = SERVICE.api("GET", "drive/entries/%d/download" % self.seeded["ids"]["Report.pdf"], token=self.seeded["token"])
        with open(pdf, "wb") as f:
            f.write(answer.body)
        subprocess.run(["pdftoppm", "-f", "1", "-l", "1", "-scale-to-x", str(int(box["w"] * k)), "-scale-to-y", "-1",
                        "-png", pdf, os.path.join(work, "page")], check=True)
        reference = os.path.join(work, [n for n in os.listdir(work) if n.startswith("page")][0])

        def differing(points, name):
            """The sample points (fractions of the page) whose colour on screen is not pdftoppm's."""
            deadline = time.monotonic() + 10
            while True:
                r = app.execute("const r = %s.getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height}" % page)
                shot = os.path.join(shell_helpers.artefact_dir(), name)
                with open(shot, "wb") as f:
                    f.write(app.screenshot())
                off = []
                for fx, fy in points:
                    ours = pixel(shot, int((r["x"] + r["w"] * fx) * k), int((r["y"] + r["h"] * fy) * k))
                    theirs = pixel(reference, int(r["w"] * fx * k), int(r["h"] * fy * k))
                    if max(abs(a - b) for a, b in zip(ours, theirs)) > 24:
                        off.append(((fx, fy), ours, theirs))
                if not off or time.monotonic() > deadline:
                    return off
                time.sleep(0.25)

        # In the coloured band, beside the title, in the margin and in the text column's white.
        self.assertEqual(differing([(0.05, 0.04), (0.5, 0.09), (0.93, 0.2), (0.04, 0.3)], "quicklook-pdf.png"), [])
        # The page's foot brought into view: in the first and the last bar, and beside the chart.
        app.execute("const s = document.querySelector('[data-testid=ql-pdf]'); const p = %s;"
                    "s.scrollTop = p.offsetTop + p.offsetHeight * 0.86 - s.clientHeight / 2" % page)
        self.assertEqual(differing([(0.16, 0.87), (0.8, 0.87), (0.97, 0.87), (0.5, 0.95)], "quicklook-pdf-foot.png"), [])
        app.execute("document.querySelector('[data-testid=ql-pdf]').scrollTop = 0")
        # Its words are there to select.
        self.assertIn("Quarterly Report", app.execute("return document.querySelector('[data-pdf-page=\"1\"] .ql-pdf-text').textContent"))
        # Zoom in: the page grows by a quarter and is drawn again at that size.
        width = box["w"]
        click(app, "[data-testid=ql-pdf-zoom-in]")
        self.assertEqual(text_of(app, "[data-testid=ql-pdf-zoom]"), "125%")
        app.wait_for("Math.abs(document.querySelector('[data-pdf-page=\"1\"] canvas').width - %d) <= 2"
                     % int(int(width * 1.25) * k), 15)
        click(app, "[data-testid=ql-pdf-fit]")
        self.assertEqual(text_of(app, "[data-testid=ql-pdf-zoom]"), "100%")
        # Scrolled to its end, the last page is drawn and counted.
        app.execute("const s = document.querySelector('[data-testid=ql-pdf]'); s.scrollTop = s.scrollHeight")
        app.wait_for("document.querySelector('[data-pdf-page=\"17\"]')?.dataset.drawn === 'true'", 15)
        app.wait_for("document.querySelector('[data-testid=ql-pdf-page]')?.textContent.trim() === 'Page 17 of 17'", 10)
        with open(os.path.join(shell_helpers.artefact_dir(), "quicklook-pdf-last-page.png"), "wb") as f:
            f.write(app.screenshot())


if __name__ == "__main__":
    unittest.main()
