"""Quick look in the real program, against the local service: a HEIC picture
opened with Space is decoded by the page itself (the web view cannot show
HEIC) and shown; the screen is kept as an artefact and its pixels checked."""

import base64
import os
import sys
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
PDF = "\n".join([
    "%PDF-1.4",
    "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj",
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj",
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj",
    "trailer<</Root 1 0 R>>",
    "%%EOF",
])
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
        SERVICE.harness("POST", "seed", {"user": USER, "entries": [
            {"name": "Harbour.heic", "base64": heic, "mime": "image/heic"},
            {"name": "Notes.txt", "content": "first line\n<b>second</b> line\n"},
            {"name": "Report.pdf", "content": PDF, "mime": "application/pdf"},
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
            # The program's page policy has no blob frames: the document's frame is refused, and the
            # dialog says it has no preview rather than leaving the frame empty.
            press(app, "\ue014")
            app.wait_for("!!document.querySelector('[data-testid=ql-pdf-fallback]')", 15)
            with open(os.path.join(shell_helpers.artefact_dir(), "quicklook-pdf.png"), "wb") as f:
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


if __name__ == "__main__":
    unittest.main()
