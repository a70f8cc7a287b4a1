"""The vault's biometric unlock in the real program, with a fingerprint reader
and no hardware: the system's fingerprint daemon with libfprint's virtual
device on a system bus of the suite's own (tests/fingerprint/virtual_reader.py),
the program pointed at that bus, and a scan presented once the program has
claimed the reader.

Reader: a finger enrolled; the vault set up with the keypad keeps its PIN
after a scan; the locked vault's button unlocks with the enrolled finger, is
refused with another (the keypad opens and says why), and falls back to the
PIN when its prompt is cancelled; the settings turn it off again. The PIN is
in no item of the secret store and in no file under the program's home or
the keyring's, and the program leaves the reader free.

NoReader (in German): without the daemon the settings' switch is shown
disabled with the reason, and no biometric control is offered; with the
daemon but no enrolled finger, that reason; once a finger is enrolled, the
settings turn biometric unlock on through the reader's prompt."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fingerprint"))

from journey_page import click, sign_in_to_drive, text_of, type_into  # noqa: E402
from journey_service import start_service_and_keyring, stop_service_and_keyring  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402
import shell_helpers  # noqa: E402
from test_settings import OVERFLOWING  # noqa: E402
import virtual_reader  # noqa: E402

SERVICE = None
KEYRING = None
DOMAIN = "com.belcomare.korvantis.desktop"

# Every item of the session's Secret Service with its attributes and its secret.
SECRET_ITEMS = r"""
import json
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(path, iface, method, args, sig):
    return bus.call_sync("org.freedesktop.secrets", path, iface, method, args, GLib.VariantType(sig), 0, 10000, None).unpack()
svc, iface = "/org/freedesktop/secrets", "org.freedesktop.Secret.Service"
_, session = call(svc, iface, "OpenSession", GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
unlocked, locked = call(svc, iface, "SearchItems", GLib.Variant("(a{ss})", ({},)), "(aoao)")
found = call(svc, iface, "GetSecrets", GLib.Variant("(aoo)", (unlocked, session)), "(a{o(oayays)})")[0]
items = []
for path, (_s, _p, value, _t) in found.items():
    attrs = call(path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", ("org.freedesktop.Secret.Item", "Attributes")), "(v)")[0]
    items.append({"attributes": attrs, "secret": bytes(value).decode("utf-8", "replace")})
print(json.dumps({"items": items, "locked": len(locked)}))
"""


def setUpModule():
    global SERVICE, KEYRING
    why = virtual_reader.available()
    if why:
        raise unittest.SkipTest(why)
    SERVICE, KEYRING = start_service_and_keyring()


def tearDownModule():
    stop_service_and_keyring(SERVICE, KEYRING)


def artefact(name):
    return os.path.join(shell_helpers.artefact_dir(), name)


def secret_items():
    out = subprocess.run([virtual_reader.SYSTEM_PYTHON, "-c", SECRET_ITEMS], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("the secret store could not be read: " + out.stderr)
    listing = json.loads(out.stdout)
    assert listing["locked"] == 0, "the test keyring is locked"
    return listing["items"]


def vault_items():
    return [i for i in secret_items() if i["attributes"].get("domain") == DOMAIN and i["attributes"].get("name") == "vault_pin"]


def pin_forms(pin):
    """The PIN as a number of its own, in UTF-8 and UTF-16 (web storage), and in Base64."""
    import base64
    digits = pin.encode()
    forms = [re.compile(rb"(?<![0-9])" + digits + rb"(?![0-9])"),
             re.compile(re.escape("".join(c + "\0" for c in pin).encode())),
             re.compile(re.escape(base64.b64encode(digits).rstrip(b"="))),
             re.compile(re.escape(base64.b64encode(pin.encode("utf-16-le")).rstrip(b"=")))]
    return forms


def files_holding(pin, *roots):
    """Every file under the folders whose bytes hold the PIN in one of its forms."""
    forms = pin_forms(pin)
    hits = []
    for root in roots:
        for folder, _dirs, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if any(form.search(data) for form in forms):
                    hits.append(os.path.relpath(path, root))
    return hits


class BiometricVault:
    """What both suites do in the program."""

    def program(self, reader_bus, lang="en_US", home=None):
        user = {"email": "fingers-%s@example.test" % uuid.uuid4().hex[:8], "password": "pw-fingers-1"}
        SERVICE.harness("POST", "seed", {"user": user, "entries": []})
        env = dict(SERVICE.program_env(), DBUS_SYSTEM_BUS_ADDRESS=reader_bus, KORVANTIS_WEBVIEW_CONSOLE="1",
                   LANG=lang + ".UTF-8", LANGUAGE=lang.split("_")[0], LC_ALL="")
        app = Korvantis(env=env, home=home).start()
        try:
            sign_in_to_drive(app, user["email"], user["password"])
        except Exception:
            app.quit()
            raise
        return app

    def press(self, app, keys):
        steps = []
        for key in keys:
            steps += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}, {"type": "pause", "duration": 60}]
        app._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
        app._session("DELETE", "/actions")

    def keypad_shows(self, app, mode):
        app.wait_for("document.querySelector('[data-testid=vault-lock-modal]')?.dataset.mode === %r" % mode, 20)

    def set_up_pin(self, app, pin):
        click(app, "[data-section=vault]")
        self.keypad_shows(app, "setup")
        self.press(app, pin)
        app.wait_for("document.querySelector('[data-testid=vault-lock-modal]')?.dataset.confirming === 'true'")
        self.press(app, pin)

    def prompt_shows(self, app, step="waiting"):
        app.wait_for("document.querySelector('[data-testid=biometric-prompt]')?.dataset.step === %r" % step, 20)

    def unlocked(self, app):
        app.wait_for("!document.querySelector('[data-testid=biometric-prompt]')"
                     " && !document.querySelector('[data-testid=vault-lock-modal]')"
                     " && !!document.querySelector('[data-testid=lock-vault]')", 20)

    def locked_screen(self, app):
        """Locks the vault and shows its locked screen (the sidebar's entry opens the keypad over it)."""
        click(app, "[data-testid=lock-vault]")
        app.wait_for("!document.querySelector('[data-testid=lock-vault]')")
        click(app, "[data-section=vault]")
        self.keypad_shows(app, "unlock")
        self.press(app, ["\ue00c"])  # Escape
        app.wait_for("!!document.querySelector('[data-testid=vault-locked]') && !document.querySelector('[data-testid=vault-lock-modal]')")

    def open_vault_card(self, app):
        click(app, "[data-testid=open-settings]")
        click(app, "[data-testid=settings-modal] [role=tab][data-tab=system]")
        app.wait_for("!!document.querySelector('[data-testid=vault-settings-card]')")
        app.execute("document.querySelector('[data-testid=vault-settings-card]').scrollIntoView({block: 'center'});")

    def close_settings(self, app):
        click(app, "[data-testid=settings-close]")
        app.wait_for("!document.querySelector('[data-testid=settings-modal]')")

    def theme(self, app, name):
        self.open_vault_card(app)
        click(app, "[data-theme-option=%s]" % name)
        app.wait_for("document.documentElement.classList.contains(%r)" % name)
        self.close_settings(app)

    def look(self, app, name, css):
        """A picture of the view once the element is drawn; nothing in it may overflow."""
        # Two frames, so that the picture is of this state and not of one before it.
        app.execute_async("const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        self.assertTrue(shell_helpers.painted_page_shot(app, name, css), name + " was never drawn")
        self.assertEqual(app.execute(OVERFLOWING, css), [], name)


class Reader(BiometricVault, unittest.TestCase):
    PIN = "7294"

    def setUp(self):
        self.reader = virtual_reader.ReaderProcess()
        self.home = tempfile.mkdtemp(prefix="korvantis-fingers-")

    def tearDown(self):
        self.reader.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_enrol_unlock_refuse_cancel_and_turn_off_and_the_pin_is_kept_nowhere_in_the_clear(self):
        self.reader.enrol("finger-1")
        app = self.program(self.reader.bus_address, home=self.home)
        try:
            self.theme(app, "dark")
            # Set up with the keypad: the PIN twice, then the reader's prompt to keep it.
            self.set_up_pin(app, self.PIN)
            self.prompt_shows(app)
            self.assertEqual(text_of(app, "#biometric-prompt-reason"), "Verify Biometrics to enable Personal Vault biometric unlock")
            self.look(app, "vault-bio-prompt-dark.png", "[data-testid=biometric-prompt] [role=alertdialog]")
            self.reader.scan("finger-1")
            self.unlocked(app)
            kept = vault_items()
            self.assertEqual(len(kept), 1, "no PIN kept in the secret store")
            self.assertNotRegex(kept[0]["secret"], self.PIN, "the secret store holds the PIN in the clear")

            # The locked vault's button, refused by another finger: the keypad says why.
            self.locked_screen(app)
            app.wait_for("!!document.querySelector('[data-testid=vault-locked-bio-unlock]')")
            self.assertEqual(text_of(app, "[data-testid=vault-locked-bio-badge]"), "Biometric Authentication: Fingerprint")
            self.look(app, "vault-bio-locked-dark.png", "[data-testid=vault-locked]")
            click(app, "[data-testid=vault-locked-bio-unlock]")
            self.prompt_shows(app)
            self.reader.scan("finger-2")
            self.keypad_shows(app, "unlock")
            app.wait_for("!document.querySelector('[data-testid=biometric-prompt]') && !!document.querySelector('[data-testid=vault-error]')")
            self.assertEqual(text_of(app, "[data-testid=vault-error]"), "Fingerprint not recognized. Try again.")
            self.look(app, "vault-bio-refused-dark.png", "[data-testid=vault-lock-modal] [role=dialog]")
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=lock-vault]');"), "a refused finger opened the vault")

            # The keypad's own button; its prompt cancelled: back to the keypad, with nothing said; the PIN opens it.
            click(app, "[data-testid=vault-bio-button]")
            self.prompt_shows(app)
            click(app, "[data-testid=biometric-prompt-cancel]")
            app.wait_for("!document.querySelector('[data-testid=biometric-prompt]')")
            self.keypad_shows(app, "unlock")
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=vault-error]');"))
            self.press(app, self.PIN)
            self.unlocked(app)

            # In the light theme: refused once more, then the enrolled finger opens the vault directly.
            self.theme(app, "light")
            self.locked_screen(app)
            app.wait_for("!!document.querySelector('[data-testid=vault-locked-bio-unlock]')")
            self.look(app, "vault-bio-locked-light.png", "[data-testid=vault-locked]")
            click(app, "[data-testid=vault-locked-bio-unlock]")
            self.prompt_shows(app)
            self.reader.command("send", "RETRY 1")
            self.prompt_shows(app, "swipe-too-short")
            self.look(app, "vault-bio-prompt-retry-light.png", "[data-testid=biometric-prompt] [role=alertdialog]")
            self.reader.scan("finger-2")
            app.wait_for("!!document.querySelector('[data-testid=vault-error]')", 20)
            self.look(app, "vault-bio-refused-light.png", "[data-testid=vault-lock-modal] [role=dialog]")
            self.press(app, ["\ue00c"])
            app.wait_for("!!document.querySelector('[data-testid=vault-locked-bio-unlock]')")
            click(app, "[data-testid=vault-locked-bio-unlock]")
            self.prompt_shows(app)
            self.reader.scan("finger-1")
            self.unlocked(app)
            app.wait_for("!document.querySelector('[data-testid=vault-locked]')")
            # Whatever the outcome, the program let go of the reader.
            self.reader.command("released")

            # Turned off in the settings: the kept PIN goes from the secret store.
            self.open_vault_card(app)
            app.wait_for("document.querySelector('[data-testid=vault-card-bio-badge]')?.textContent.trim() === 'Enabled'")
            self.look(app, "vault-bio-card-enabled-light.png", "[data-testid=vault-settings-card]")
            click(app, "[data-testid=vault-card-bio-switch]")
            app.wait_for("document.querySelector('[data-testid=vault-card-bio-badge]')?.textContent.trim() === 'Disabled'")
            self.assertEqual(vault_items(), [])
            log = app.driver_log()
        finally:
            app.quit()
        self.assertNotRegex(log, r"(?<![0-9])%s(?![0-9])" % self.PIN, "the program's log holds the PIN")
        self.assertEqual(files_holding(self.PIN, self.home, KEYRING.scratch or self.home), [],
                         "files under the home hold the PIN")


class NoReader(BiometricVault, unittest.TestCase):
    PIN = "5183"

    def setUp(self):
        self.reader = virtual_reader.ReaderProcess(fprintd=False)

    def tearDown(self):
        self.reader.close()

    def reason_shows(self, app, text):
        self.open_vault_card(app)
        app.wait_for("document.querySelector('[data-testid=vault-card-bio-reason]')?.textContent === %s" % json.dumps(text), 20)
        self.assertTrue(app.execute("return document.querySelector('[data-testid=vault-card-bio-switch]').disabled;"))

    def test_unavailable_without_the_daemon_or_a_finger_then_turned_on_in_the_settings(self):
        app = self.program(self.reader.bus_address, lang="de_DE")
        try:
            # No daemon on the bus: the keypad sets up the PIN alone, and offers no biometrics.
            self.set_up_pin(app, self.PIN)
            self.unlocked(app)
            self.locked_screen(app)
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=vault-locked-bio-unlock]');"))
            click(app, "[data-testid=vault-locked-unlock]")
            self.keypad_shows(app, "unlock")
            self.assertFalse(app.execute("return !!document.querySelector('[data-testid=vault-bio-key], [data-testid=vault-bio-button]');"))
            self.press(app, self.PIN)
            self.unlocked(app)
            self.theme(app, "dark")
            self.reason_shows(app, "Auf diesem Computer läuft kein Fingerabdruckdienst.")
            self.look(app, "vault-bio-card-unavailable-de-dark.png", "[data-testid=vault-settings-card]")
            self.close_settings(app)

            # The daemon, but no enrolled finger.
            self.reader.command("start-fprintd")
            self.theme(app, "light")
            self.reason_shows(app, "Für dein Konto ist kein Fingerabdruck registriert. Füge einen in den Systemeinstellungen hinzu.")
            self.look(app, "vault-bio-card-unavailable-de-light.png", "[data-testid=vault-settings-card]")
            self.close_settings(app)

            # A finger enrolled: the switch asks for the PIN, then the reader's prompt keeps it.
            self.reader.enrol("finger-1")
            self.open_vault_card(app)
            app.wait_for("document.querySelector('[data-testid=vault-card-bio-switch]')?.disabled === false", 20)
            click(app, "[data-testid=vault-card-bio-switch]")
            type_into(app, "[data-field=enrol]", self.PIN)
            click(app, "[data-testid=vault-card-enrol-submit]")
            self.prompt_shows(app)
            self.look(app, "vault-bio-prompt-de-light.png", "[data-testid=biometric-prompt] [role=alertdialog]")
            self.reader.scan("finger-1")
            app.wait_for("document.querySelector('[data-testid=vault-card-bio-message]')?.textContent === 'Fingerabdruck aktiviert.'", 20)
            self.look(app, "vault-bio-card-enabled-de-light.png", "[data-testid=vault-settings-card]")
            kept = vault_items()
            self.assertEqual(len(kept), 1)
            self.assertNotRegex(kept[0]["secret"], self.PIN)
        finally:
            app.quit()


if __name__ == "__main__":
    unittest.main()
