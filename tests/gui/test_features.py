"""Sharing, tidying up and the vault in the real program, against the local
service: the storage analyser opened by the core's menu event, its figures
and large files as the service lists the folder, and the duplicates dialog it
leads to, with preview and downloads; a share link made in the drive manager,
whose QR code, captured from the screen, decodes back to the link that the
service serves; and the vault's keypad, set up and unlocked by keyboard and
by clicks, after which the PIN is nowhere in the page's storage or the
program's log."""

import json
import os
import re
import subprocess
import sys
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from journey_page import click, sign_in_to_drive, text_of, type_into  # noqa: E402
from journey_service import http, start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis, window_info  # noqa: E402
import shell_helpers  # noqa: E402

SERVICE = None
KEYRING = None
SHARED_FILE = "Welcome to Korvantis.txt"


def setUpModule():
    global SERVICE, KEYRING
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def signed_in_program(**extra_env):
    """The program pointed at the service, its page's console sent to its log, signed in as the demo user."""
    env = dict(SERVICE.program_env(), KORVANTIS_WEBVIEW_CONSOLE="1", **extra_env)
    app = Korvantis(env=env).start()
    try:
        demo = SERVICE.settings["demo"]
        sign_in_to_drive(app, demo["email"], demo["password"])
    except Exception:
        app.quit()
        raise
    return app


def actions(app, *sources):
    app._session("POST", "/actions", {"actions": list(sources)})
    app._session("DELETE", "/actions")


def press(app, keys):
    """Real key presses, one after another."""
    steps = []
    for key in keys:
        steps += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}, {"type": "pause", "duration": 60}]
    actions(app, {"type": "key", "id": "keyboard", "actions": steps})


def driven_window(app):
    """The X window of the view this session drives, raised above the program's other windows."""
    size = app.execute("return [window.screenX, window.screenY, window.innerWidth];")
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.program_pid()), ""], capture_output=True, text=True).stdout
    for window in [int(w) for w in out.split()]:
        info = window_info(window)
        if [info.get("x"), info.get("y"), info.get("width")] == size:
            shell_helpers.raise_window(window)
            return info
    raise AssertionError("the driven view's window was not found")


def right_click(app, css):
    """A real right click (XTEST) on the middle of an element of the driven
    view, brought into view first and clicked once it rests there."""
    info = driven_window(app)
    app.execute("window.__korvantisRest = {}; document.querySelector(arguments[0]).scrollIntoView({block: 'nearest'});", css)
    # Two looks in a row at the same place, its middle on the screen.
    resting = ("((r, s) => { const t = r.top + ',' + r.left; const still = s.last === t; s.last = t;"
               " const y = r.top + r.height / 2; return still && y >= 0 && y <= innerHeight; })"
               "(document.querySelector(%s).getBoundingClientRect(), window.__korvantisRest)" % json.dumps(css))
    app.wait_for(resting, 20)
    box = app.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return {x: r.left + r.width / 2, y: r.top + r.height / 2, below: window.innerHeight};", css)
    top = info["height"] - box["below"]
    shell_helpers.click(int(info["x"] + box["x"]), int(info["y"] + top + box["y"]), button=3)


def artefact(name):
    return os.path.join(shell_helpers.artefact_dir(), name)


class Tidying(unittest.TestCase):
    """The storage analyser and the duplicates dialog over a folder of the demo drive."""

    LARGE = 52_428_800  # the smallest size the analyser lists as large

    def test_analyser_from_the_menu_event_then_duplicates_with_preview_and_downloads(self):
        demo = SERVICE.settings["demo"]
        folder = "Tidy up %s" % uuid.uuid4().hex[:6]
        twin = "the same words twice\n"
        ids = SERVICE.harness("POST", "seed", {"user": {"email": demo["email"]}, "entries": [{"name": folder, "children": [
            {"name": "talk.mov", "size": self.LARGE}, {"name": "twin-a.txt", "content": twin},
            {"name": "Elsewhere", "children": [{"name": "twin-b.txt", "content": twin}]}]}]})["ids"]
        token = SERVICE.demo_token()
        listed = SERVICE.api("GET", "drive/entries", token=token, query={"parent_id": ids[folder]}).json()["files"]
        app = signed_in_program()
        try:
            downloads = app.execute("return JSON.parse(localStorage.getItem('korvantis_app_settings')).defaultDownloadPath;")
            self.assertTrue(downloads, "no default download folder")
            app.execute("window.__KORVANTIS_EVENTS__.emit('menu-refresh-drive', null)")
            card = "[data-drive-workspace] [data-drive-folder-id='%s']" % ids[folder]
            app.wait_for("!!document.querySelector(%r)" % card, 30)
            app.execute("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))", card)
            app.wait_for("(document.querySelector('[data-testid=drive-area]')?.innerText || '').includes('twin-a.txt')", 20)

            # The core's menu event, as the Window menu and the tray send it.
            app.execute("window.__KORVANTIS_EVENTS__.emit('menu-open-storage-analyzer', null)")
            app.wait_for("!!document.querySelector('[data-testid=storage-analyzer] [data-large]')", 20)
            large = app.execute("return [...document.querySelectorAll('[data-large]')].map(e => e.dataset.large);")
            self.assertEqual(large, [str(f["id"]) for f in listed if f["size"] >= self.LARGE])
            amounts = app.execute("return Object.fromEntries([...document.querySelectorAll('[data-category]')]"
                                  ".map(e => [e.dataset.category, e.querySelector('[data-amount]').innerText]));")
            self.assertEqual(amounts["videos"], "50 MB (100%)")
            self.assertEqual(amounts["documents"], "%d B (0%%)" % sum(f["size"] for f in listed if f["name"].endswith(".txt")))
            with open(artefact("features-storage-analyzer.png"), "wb") as f:
                f.write(app.screenshot())
            click(app, "[data-large] [data-action=download]")
            target = os.path.join(downloads, "talk.mov")
            self.assertTrue(shell_helpers.wait_until(lambda: os.path.exists(target) and os.path.getsize(target) == self.LARGE,
                                                     timeout=120), "the large file did not arrive")

            click(app, "[data-testid=analyzer-open-duplicates]")
            app.wait_for("!!document.querySelector('[data-testid=duplicates-modal] [data-group]') && "
                         "!document.querySelector('[data-testid=storage-analyzer]')", 20)
            original, copy = ids[folder + "/twin-a.txt"], ids[folder + "/Elsewhere/twin-b.txt"]
            with open(artefact("features-duplicates.png"), "wb") as f:
                f.write(app.screenshot())
            # The copy in another folder opens in quick look above the dialog; the original downloads.
            click(app, "[data-entry='%s'] [data-action=preview]" % copy)
            app.wait_for("(document.querySelector('[data-testid=ql-text]')?.innerText || '').includes('the same words twice')", 20)
            self.assertEqual(text_of(app, "[data-testid=ql-name]"), "twin-b.txt")
            click(app, "[data-testid=ql-close]")
            app.wait_for("!document.querySelector('[data-testid=ql-text]') && !!document.querySelector('[data-testid=duplicates-modal]')")
            click(app, "[data-entry='%s'] [data-action=download]" % original)
            target = os.path.join(downloads, "twin-a.txt")
            self.assertTrue(shell_helpers.wait_until(lambda: os.path.exists(target) and open(target).read() == twin, timeout=30),
                            "the original did not arrive")
        finally:
            app.quit()


class Sharing(unittest.TestCase):
    def test_share_link_qr_code_on_screen_decodes_to_the_link_the_service_serves(self):
        app = signed_in_program()
        try:
            card = "[data-drive-item=file]"
            app.wait_for("[...document.querySelectorAll(%r)].some(e => e.innerText.includes(%r))" % (card, SHARED_FILE))
            file_id = app.execute(
                "return [...document.querySelectorAll(arguments[0])].find(e => e.innerText.includes(arguments[1]))"
                ".dataset.driveFileId;", card, SHARED_FILE)
            right_click(app, "[data-drive-file-id='%s']" % file_id)
            click(app, "[data-testid=context-menu] [data-menu-item=share]")
            app.wait_for("(document.querySelector('[data-testid=share-url]')?.value || '').includes('/s/')", 30)
            link = app.execute("return document.querySelector('[data-testid=share-url]').value;")
            self.assertTrue(link.startswith(SERVICE.base + "/s/"), link)
            self.assertEqual(text_of(app, "[data-testid=share-entry-name]"), SHARED_FILE)
            click(app, "[data-testid=share-qr-toggle]")
            app.wait_for("!!document.querySelector('[data-testid=share-qr] svg')")
            shot = artefact("features-share-qr.png")
            with open(shot, "wb") as f:
                f.write(app.screenshot())
            decoded = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True, text=True)
            self.assertEqual(decoded.stdout.strip(), link, decoded.stderr)
            # The link the code carries opens the service's public page of the file.
            page = http("GET", link)
            self.assertEqual(page.status, 200)
            self.assertIn("Welcome to Korvantis!", page.text())

            # A password protects it: the service asks for it, refuses a wrong one, opens with the right one.
            click(app, "[data-testid=share-password-switch]")
            type_into(app, "[data-testid=share-password]", "sesame-open")
            token = urllib.parse.urlsplit(link).path.rsplit("/", 1)[1]
            body = lambda pw: json.dumps({"password": pw}).encode()  # noqa: E731
            headers = {"Content-Type": "application/json"}
            opens_with = lambda pw: http("POST", SERVICE.base + "/s/" + token, body(pw), headers).status  # noqa: E731
            # Typing is slow under load: a pause after the first few characters
            # sends those first, and the whole password follows after the next pause.
            self.assertTrue(shell_helpers.wait_until(
                lambda: http("GET", link).status == 401 and opens_with("sesame-open") == 200, timeout=20),
                "the link never asked for the typed password")
            self.assertEqual(opens_with("wrong"), 403)
            click(app, "[data-testid=share-password-switch]")
            self.assertTrue(shell_helpers.wait_until(lambda: http("GET", link).status == 200, timeout=15),
                            "the password stayed on the link")
            click(app, "[data-testid=share-done]")
            app.wait_for("!document.querySelector('[data-testid=share-modal]')")
        finally:
            app.quit()


class Vault(unittest.TestCase):
    PIN = "8316"
    # The PIN as a number of its own, or in Base64.
    PIN_TEXT = re.compile(r"(?<![0-9])8316(?![0-9])|ODMxNg")

    def keypad_shows(self, app, mode):
        app.wait_for("document.querySelector('[data-testid=vault-lock-modal]')?.dataset.mode === %r" % mode, 20)

    def test_keypad_sets_up_and_unlocks_by_keyboard_and_by_clicks_and_the_pin_is_kept_nowhere(self):
        # Analytics on, sent to the service's sink, so that what it sends can be searched too.
        SERVICE.harness("DELETE", "analytics")
        app = signed_in_program(KORVANTIS_ANALYTICS_HOST=SERVICE.base + "/__test/analytics")
        try:
            storage_before = self.page_storage(app)
            click(app, "[data-section=vault]")
            self.keypad_shows(app, "setup")
            # Set up by keyboard: the PIN, then its confirmation.
            press(app, self.PIN)
            app.wait_for("document.querySelector('[data-testid=vault-lock-modal]')?.dataset.confirming === 'true'")
            press(app, self.PIN)
            app.wait_for("!document.querySelector('[data-testid=vault-lock-modal]')", 20)
            app.wait_for("!!document.querySelector('[data-testid=lock-vault]')")

            click(app, "[data-testid=lock-vault]")
            app.wait_for("!!document.querySelector('[data-testid=unlock-vault]') || !document.querySelector('[data-testid=lock-vault]')")
            click(app, "[data-section=vault]")
            self.keypad_shows(app, "unlock")
            # A wrong PIN by clicks: the service refuses and the keypad says so.
            for digit in "0000":
                click(app, "[data-key='%s']" % digit)
            app.wait_for("!!document.querySelector('[data-testid=vault-error]')", 20)
            self.assertEqual(text_of(app, "[data-testid=vault-error]"), "Invalid Vault PIN")
            # The right one by clicks, with a look at the keypad half way.
            for digit in self.PIN[:2]:
                click(app, "[data-key='%s']" % digit)
            with open(artefact("features-vault-keypad.png"), "wb") as f:
                f.write(app.screenshot())
            for digit in self.PIN[2:]:
                click(app, "[data-key='%s']" % digit)
            app.wait_for("!document.querySelector('[data-testid=vault-lock-modal]')", 20)
            app.wait_for("!!document.querySelector('[data-testid=lock-vault]')")

            # Locked again (the drive shows My Drive then); the vault's locked screen unlocks it by keyboard.
            click(app, "[data-testid=lock-vault]")
            app.wait_for("!document.querySelector('[data-testid=lock-vault]')")
            click(app, "[data-section=vault]")
            self.keypad_shows(app, "unlock")
            press(app, ["\ue00c"])  # Escape: the keypad closes and the locked screen stays
            app.wait_for("!!document.querySelector('[data-testid=vault-locked-unlock]')")
            click(app, "[data-testid=vault-locked-unlock]")
            self.keypad_shows(app, "unlock")
            press(app, self.PIN)
            app.wait_for("!document.querySelector('[data-testid=vault-lock-modal]')", 20)
            app.wait_for("!!document.querySelector('[data-testid=lock-vault]')")
            with open(artefact("features-vault-unlocked.png"), "wb") as f:
                f.write(app.screenshot())

            # This machine has no biometry: none of its controls were offered.
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=vault-bio-key], [data-testid=vault-bio-button]');"))

            storage_after = self.page_storage(app)
            self.assertEqual(self.PIN_TEXT.findall(storage_before), [], "the PIN must be chosen so that nothing before the session holds it")
            self.assertEqual(self.PIN_TEXT.findall(storage_after), [], "local storage or IndexedDB holds the PIN")
            log = app.driver_log()
            self.assertIn("CONSOLE", log)  # the page's console reaches the log
            self.assertEqual(self.PIN_TEXT.findall(log), [], "the program's log holds the PIN")

            # Analytics events and error reports: every request that reached the sink, decoded.
            sent = shell_helpers.wait_until(self.analytics_of_the_session, timeout=20)
            self.assertIsNotNone(sent, "the driven window's analytics never reached the sink")
            self.assertEqual(self.PIN_TEXT.findall(sent), [], "an analytics event holds the PIN")
        finally:
            app.quit()

    def analytics_of_the_session(self):
        """Every analytics request as sent, once the signed-in user was identified."""
        sent = json.dumps(SERVICE.harness("GET", "analytics"))
        return sent if '"$identify"' in sent else None

    def page_storage(self, app):
        """Every key and value of local storage and every record of every IndexedDB store, as text."""
        return app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "(async () => {"
            "  const out = {local: {...localStorage}, idb: {}};"
            "  const dbs = indexedDB.databases ? await indexedDB.databases() : [];"
            "  for (const {name} of dbs) {"
            "    const db = await new Promise((ok, no) => { const r = indexedDB.open(name); r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error); });"
            "    for (const store of db.objectStoreNames) {"
            "      const all = await new Promise((ok) => { const r = db.transaction(store).objectStore(store).getAll(); r.onsuccess = () => ok(r.result); r.onerror = () => ok([]); });"
            "      out.idb[name + '/' + store] = all;"
            "    }"
            "    db.close();"
            "  }"
            "  return JSON.stringify(out);"
            "})().then(done, e => done('error: ' + e));")


if __name__ == "__main__":
    unittest.main()
