"""The shell's facilities in the real program, called the way the web UI calls
them ({plugin, op, args} over the bridge): the file picker on a real GTK file
chooser, files in the temporary HOME, notifications to a stand-in
notification service on the suite's own session bus, and the updater against
a local HTTP server with packages signed by a throw-away minisign key.

Run as `python3 test_facilities.py --notification-service LOG` (by a Python
with GObject introspection) it is that stand-in service itself."""

import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvantis_driver import Korvantis, find_windows  # noqa: E402
from shell_helpers import key, screenshot, wait_until  # noqa: E402

APP_VERSION = "1.4.1"
ACL = "Command plugin:%s|%s not allowed by ACL"
NOTIFICATIONS_NAME = "org.freedesktop.Notifications"


# -- the stand-in notification service ----------------------------------------
def serve_notifications(log_path):
    """Owns org.freedesktop.Notifications on the session bus and appends every
    Notify call to log_path as a JSON line; prints "ready" once it owns the name."""
    from gi.repository import Gio, GLib

    xml = """<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/></method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    </interface></node>"""
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    state = {"next": 41}
    loop = GLib.MainLoop()

    def record(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "Notify":
            state["next"] += 1
            record({"method": method, "app_name": args[0], "icon": args[2], "summary": args[3],
                    "body": args[4], "id": state["next"]})
            invocation.return_value(GLib.Variant("(u)", (state["next"],)))
        elif method == "CloseNotification":
            record({"method": method, "id": args[0]})
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    def on_name(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, NOTIFICATIONS_NAME, Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: loop.quit())
    loop.run()


def python_with_gi():
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio"],
                capture_output=True).returncode == 0:
            return candidate
    return None


def name_has_owner(name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                         capture_output=True, text=True).stdout
    return "boolean true" in out


class NotificationService:
    def __init__(self, python):
        self.python = python
        self.dir = tempfile.mkdtemp(prefix="korvantis-notify-")
        self.log = os.path.join(self.dir, "calls.jsonl")

    def __enter__(self):
        self.proc = subprocess.Popen([self.python, os.path.abspath(__file__), "--notification-service", self.log],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.__exit__()
            raise RuntimeError("the stand-in notification service did not start")
        return self

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        wait_until(lambda: not name_has_owner(NOTIFICATIONS_NAME), timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


# -- the update server --------------------------------------------------------
class UpdateServer:
    """Serves whatever `routes` holds ({path: bytes}) on a port of the OS's choosing."""

    def __init__(self):
        self.routes = {}
        routes = self.routes

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = routes.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


class SigningKey:
    """A minisign key pair without a password, made for this run."""

    def __init__(self, folder, name):
        self.pub = os.path.join(folder, name + ".pub")
        self.sec = os.path.join(folder, name + ".key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.pub, "-s", self.sec],
                       check=True, capture_output=True, input=b"")
        with open(self.pub, "rb") as f:
            self.pub_text = f.read()

    def sign(self, path, comment="korvantis update"):
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", path, "-t", comment, "-x", path + ".minisig"],
                       check=True, capture_output=True, input=b"")
        with open(path + ".minisig", "rb") as f:
            return f.read()


def platform_key():
    import platform
    machine = platform.machine()
    return {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(machine, "linux")


@unittest.skipUnless(shutil.which("minisign"), "minisign is not installed")
class Facilities(unittest.TestCase):
    """One run of the program for the whole suite: each test uses its own
    files and server routes."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korvantis-facilities-")
        cls.key = SigningKey(cls.work, "updates")
        cls.other_key = SigningKey(cls.work, "other")
        cls.server = UpdateServer()
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        env = {"KORVANTIS_UPDATER_ENDPOINT": cls.server.base + "/latest.json",
               "KORVANTIS_UPDATER_PUBKEY": base64.b64encode(cls.key.pub_text).decode()}
        cls.app = Korvantis(home=cls.home, env=env)
        try:
            cls.app.start()
        except Exception:
            cls.server.close()
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.app.quit()
        finally:
            cls.server.close()
            shutil.rmtree(cls.work, ignore_errors=True)

    def call(self, plugin, op, args=None):
        return self.app.invoke_facility(plugin, op, args)

    def start_call(self, plugin, op, args):
        """Starts a facility call whose answer comes later (a dialog); see answer()."""
        self.app.execute(
            "window.__answer = undefined;"
            "window.webkit.messageHandlers.bridge.postMessage(arguments[0]).then("
            "  v => { window.__answer = {value: v}; },"
            "  e => { window.__answer = {error: (e && e.message !== undefined) ? e.message : String(e)}; });",
            {"plugin": plugin, "op": op, "args": args})

    def answer(self, timeout=20):
        self.app.wait_for("window.__answer !== undefined", timeout=timeout)
        return self.app.execute("return window.__answer;")

    # -- file picker -----------------------------------------------------------
    def dialog_window(self, title):
        pid = self.app.program_pid()
        found = wait_until(lambda: find_windows(title, pid=pid), timeout=20)
        self.assertTrue(found, "the file chooser %r never showed" % title)
        return found[-1]

    def test_open_picker_starts_in_the_preset_folder_and_answers_the_picked_file(self):
        folder = os.path.join(self.home, "Documents", "reports")
        os.makedirs(folder)
        with open(os.path.join(folder, "q3-summary.txt"), "w") as f:
            f.write("summary\n")
        # The same name elsewhere: only the preset folder gives the expected path.
        with open(os.path.join(self.home, "q3-summary.txt"), "w") as f:
            f.write("decoy\n")

        self.start_call("dialog", "open", {"title": "Pick a report", "defaultPath": folder,
                                           "directory": False, "multiple": False})
        chooser = self.dialog_window("Pick a report")
        # A name typed into the location field is taken relative to the shown
        # folder (the chooser's keys are handled in order, the folder is set
        # before it shows).
        key("ctrl+l", window=chooser)
        subprocess.run(["xdotool", "type", "--delay", "40", "q3-summary.txt"], check=True)
        screenshot("facilities-file-chooser.png")
        key("Return")
        self.assertEqual(self.answer(), {"value": os.path.join(folder, "q3-summary.txt")})

    def test_cancelled_picker_answers_null(self):
        self.start_call("dialog", "open", {"title": "Pick nothing", "defaultPath": self.home})
        chooser = self.dialog_window("Pick nothing")
        key("Escape", window=chooser)
        self.assertEqual(self.answer(), {"value": None})

    # -- files ---------------------------------------------------------------
    def test_text_and_bytes_written_through_fs_reach_the_disk_and_read_back(self):
        folder = os.path.join(self.home, "notes")
        self.assertEqual(self.call("fs", "mkdir", {"path": folder, "options": {"recursive": True}}), {"value": None})
        text_path = os.path.join(folder, "hello.txt")
        text = "Grüße from the page\nline two\n"
        self.assertEqual(self.call("fs", "write_text_file", {"path": text_path, "data": text}), {"value": None})
        with open(text_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(self.call("fs", "read_text_file", {"path": text_path}), {"value": text})

        blob = bytes(range(256)) * 3
        blob_path = os.path.join(folder, "blob.bin")
        self.assertEqual(self.call("fs", "write_file", {"path": blob_path,
                                                        "data": {"$bytes": base64.b64encode(blob).decode()}}),
                         {"value": None})
        with open(blob_path, "rb") as f:
            self.assertEqual(f.read(), blob)
        answer = self.call("fs", "read_file", {"path": blob_path})
        self.assertEqual(base64.b64decode(answer["value"]["$bytes"]), blob)

        self.assertEqual(self.call("fs", "exists", {"path": text_path}), {"value": True})
        names = sorted(e["name"] for e in self.call("fs", "read_dir", {"path": folder})["value"])
        self.assertEqual(names, ["blob.bin", "hello.txt"])
        # With status: one text of each entry's own kind, size and time,
        # "name/kind/size/mtime" joined by "/"; a link is reported as a link,
        # not as what it points to, and a name keeps its spaces and line breaks.
        os.symlink(blob_path, os.path.join(folder, "link"))
        odd = os.path.join(folder, "two\nlines and spaces")
        os.mkdir(odd)
        fields = self.call("fs", "read_dir", {"path": folder, "withStatus": True})["value"].split("/")
        rows = sorted(fields[i:i + 4] for i in range(0, len(fields), 4))
        st = os.lstat(blob_path)
        self.assertEqual([r[:3] for r in rows],
                         [["blob.bin", "f", str(len(blob))], ["hello.txt", "f", str(len(text.encode()))],
                          ["link", "l", str(len(blob_path))], ["two\nlines and spaces", "d", str(os.lstat(odd).st_size)]])
        self.assertEqual(rows[0][3], str(st.st_mtime_ns // 1_000_000))
        self.assertIn("cannot read the folder", self.call("fs", "read_dir", {"path": blob_path, "withStatus": True})["error"])
        os.rmdir(odd)
        os.unlink(os.path.join(folder, "link"))
        self.assertEqual(self.call("fs", "remove", {"path": text_path}), {"value": None})
        self.assertFalse(os.path.exists(text_path))

    def test_refused_and_failing_file_calls_say_why(self):
        missing = os.path.join(self.home, "no-such-file.txt")
        existing = os.path.join(self.home, "kept.txt")
        with open(existing, "w") as f:
            f.write("kept\n")
        cases = [
            ("relative path", "read_text_file", {"path": "notes/hello.txt"},
             "The path must be absolute: notes/hello.txt"),
            ("relative write", "write_text_file", {"path": "escape.txt", "data": "x"},
             "The path must be absolute: escape.txt"),
            ("missing file", "read_text_file", {"path": missing},
             "cannot read %s: No such file or directory" % missing),
            ("missing bytes", "read_file", {"path": missing},
             "cannot read %s: No such file or directory" % missing),
            ("create_new over a file", "write_text_file",
             {"path": existing, "data": "x", "options": {"createNew": True}},
             "cannot write %s: File exists" % existing),
            ("bytes of the wrong form", "write_file", {"path": existing, "data": "not bytes"},
             "write_file needs bytes"),
        ]
        for name, op, args, error in cases:
            with self.subTest(name):
                self.assertEqual(self.call("fs", op, args), {"error": error})
        self.assertFalse(os.path.exists("escape.txt"))
        with open(existing) as f:
            self.assertEqual(f.read(), "kept\n")

    # -- notifications --------------------------------------------------------
    def test_notification_reaches_the_desktop_service_and_fails_clearly_without_one(self):
        python = python_with_gi()
        if python is None:
            self.skipTest("no Python with GObject introspection for the stand-in service")
        with NotificationService(python) as service:
            answer = self.call("notification", "notify", {"options": {"title": "Sync finished",
                                                                      "body": "3 files uploaded"}})
            self.assertIn("value", answer, answer)
            calls = service.calls()
            self.assertEqual(len(calls), 1, calls)
            self.assertEqual((calls[0]["summary"], calls[0]["body"], calls[0]["app_name"]),
                             ("Sync finished", "3 files uploaded", "Korvantis"))
            self.assertEqual(answer["value"], calls[0]["id"])
            self.assertEqual(self.call("notification", "cancel", {"notifications": [answer["value"]]}),
                             {"value": None})
            self.assertTrue(wait_until(lambda: any(c["method"] == "CloseNotification" and c["id"] == answer["value"]
                                                   for c in service.calls()), timeout=10))
            self.assertEqual(self.call("notification", "notify", {"options": {"body": "no title"}}),
                             {"error": "A notification needs a title"})

        answer = self.call("notification", "notify", {"options": {"title": "Nobody listens"}})
        self.assertIn("error", answer, answer)
        self.assertTrue(answer["error"].startswith("Notifications are not available: "), answer["error"])

    # -- updater ----------------------------------------------------------------
    def serve_manifest(self, body, key=None):
        """Serves a manifest with its own signature beside it, as the release does."""
        path = os.path.join(self.work, "latest.json")
        with open(path, "wb") as f:
            f.write(body)
        self.server.routes["/latest.json.minisig"] = (key or self.key).sign(path)
        self.server.routes["/latest.json"] = body

    def publish(self, version, package=b"new package bytes\n" * 64, key=None, tamper=None):
        """Puts a manifest and its package on the server; tamper(package) alters
        the served package after signing."""
        name = "korvantis-%s.tar.gz" % version
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(package)
        signature = (key or self.key).sign(path)
        served = tamper(package) if tamper else package
        self.server.routes["/" + name] = served
        manifest = {"version": version, "notes": "Fixes", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {platform_key(): {"url": self.server.base + "/" + name,
                                                   "signature": base64.b64encode(signature).decode()}}}
        self.serve_manifest(json.dumps(manifest).encode())
        return len(served)

    def test_check_offers_only_a_newer_version(self):
        for version, newer in [(APP_VERSION, False), ("1.4.0", False), ("1.4.1-rc.1", False),
                               ("1.4.2", True), ("2.0.0", True)]:
            with self.subTest(version):
                self.publish(version)
                answer = self.call("updater", "check")
                if newer:
                    self.assertEqual((answer["value"]["version"], answer["value"]["currentVersion"],
                                      answer["value"]["notes"]), (version, APP_VERSION, "Fixes"))
                else:
                    self.assertEqual(answer, {"value": None})

    def test_signed_update_downloads_with_progress_and_bad_ones_are_refused(self):
        self.app.execute("window.__progress = [];"
                         "window.__KORVANTIS_EVENTS__.listen('updater-download-progress',"
                         "  e => window.__progress.push(e.payload));")
        size = self.publish("1.5.0")
        rid = self.call("updater", "check")["value"]["rid"]
        self.assertEqual(self.call("updater", "download", {"rid": rid}), {"value": None})
        self.app.wait_for("window.__progress.some(p => p.event === 'Finished')", timeout=10)
        progress = [p for p in self.app.execute("return window.__progress;") if p["rid"] == rid]
        self.assertEqual(progress[0], {"rid": rid, "event": "Started", "data": {"contentLength": size}})
        self.assertEqual(progress[-1], {"rid": rid, "event": "Finished", "data": None})
        self.assertEqual(sum(p["data"]["chunkLength"] for p in progress if p["event"] == "Progress"), size)
        # Linux installs nothing itself; the verified download is refused with a reason.
        self.assertEqual(self.call("updater", "install", {"rid": rid}),
                         {"error": "Installing updates is not supported on Linux; the packages page has the new version"})

        def flip_last_byte(b):
            return b[:-1] + bytes([b[-1] ^ 1])

        cases = [
            ("tampered package", dict(tamper=flip_last_byte), "The update's signature does not match its content"),
            ("signed by another key", dict(key=self.other_key),
             "The update was signed with another key than the configured one"),
        ]
        for name, publish_args, error in cases:
            with self.subTest(name):
                self.publish("1.6.0", **publish_args)
                rid = self.call("updater", "check")["value"]["rid"]
                self.assertEqual(self.call("updater", "download", {"rid": rid}), {"error": error})
                self.assertEqual(self.call("updater", "install", {"rid": rid}),
                                 {"error": "Nothing verified to install: download the update first"})
        self.assertEqual(self.call("updater", "download", {"rid": 999999}),
                         {"error": "Unknown update: check for updates first"})

    def test_manifest_failures_are_reported(self):
        cases = [
            ("not json", b"<html>", "The update manifest is not JSON"),
            ("no package", json.dumps({"version": "9.0.0"}).encode(),
             "The update manifest has no package for " + platform_key()),
            ("bad version", json.dumps({"version": "nine", "url": "http://x/", "signature": "x"}).encode(),
             "The update manifest has an invalid version: nine"),
        ]
        for name, body, error in cases:
            with self.subTest(name):
                self.serve_manifest(body)
                self.assertEqual(self.call("updater", "check"), {"error": error})
        # A manifest is trusted only with its own valid signature.
        genuine = json.dumps({"version": "9.0.0", "url": "http://x/", "signature": "x"}).encode()
        refused = [
            ("changed after signing", lambda: self.server.routes.update({"/latest.json": genuine.replace(b"9.0.0", b"9.0.1")}),
             "The update manifest was refused: The update's signature does not match its content"),
            ("signed by another key", lambda: self.serve_manifest(genuine, key=self.other_key),
             "The update manifest was refused: The update was signed with another key than the configured one"),
            ("without a signature", lambda: self.server.routes.pop("/latest.json.minisig", None),
             "The update manifest has no signature: "),
        ]
        for name, spoil, error in refused:
            with self.subTest(name):
                self.serve_manifest(genuine)
                spoil()
                answer = self.call("updater", "check")
                self.assertTrue(answer.get("error", "").startswith(error), answer)
        self.server.routes.pop("/latest.json", None)
        answer = self.call("updater", "check")
        self.assertIn("error", answer)
        self.assertIn("404", answer["error"])

    # -- opener ------------------------------------------------------------------
    def test_opener_refuses_addresses_that_are_not_web_mail_phone_or_files(self):
        for target in ["javascript:alert(1)", "korvantis://localhost/", "smb://server/share", "relative/file.txt"]:
            with self.subTest(target):
                self.assertEqual(self.call("opener", "open", {"url": target}),
                                 {"error": "Not allowed to open: %s (only http, https, mailto, tel and files open)"
                                           % target})

    # -- outside the grant ------------------------------------------------------
    def test_operations_outside_the_grant_are_refused_with_the_acl_text(self):
        cases = [("clipboard", "write_text", {"text": "secret"}), ("clipboard", "read_text", {}),
                 ("window", "close", {}), ("fs", "chmod", {"path": self.home})]
        for plugin, op, args in cases:
            with self.subTest("%s|%s" % (plugin, op)):
                self.assertEqual(self.call(plugin, op, args), {"error": ACL % (plugin, op)})


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--notification-service":
        serve_notifications(sys.argv[2])
    else:
        unittest.main()
