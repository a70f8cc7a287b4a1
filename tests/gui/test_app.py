"""The real program under a display, driven as a user's page would drive it."""

import base64
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvantis_driver import (Korvantis, default_binary, find_windows, window_info, window_pixel,  # noqa: E402
                              window_properties)

DARK = (0x02, 0x06, 0x17)
NONCE_ATTR = re.compile(r'nonce="([^"]*)"')


def close_to(rgb, expected, tolerance=2):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, expected))


# A write_file call through the app scheme's bridge route: the message, then
# `size` bytes of a known pattern as the request's body.
ROUTE_WRITE = """
const done = arguments[arguments.length - 1];
const [path, size, method] = arguments;
const text = new TextEncoder().encode(JSON.stringify({plugin: 'fs', op: 'write_file',
                                                       args: {path, data: {$body: true}}}));
const body = new Uint8Array(4 + text.length + size);
new DataView(body.buffer).setUint32(0, text.length);
body.set(text, 4);
for (let i = 0; i < size; i++) body[4 + text.length + i] = i % 251;
fetch('korvantis://localhost/.bridge', method === 'GET' ? {} : {method: 'POST', body})
  .then(async r => done({status: r.status, text: await r.text()}), e => done({error: String(e)}));
"""

# A range of a file read through the same route: {status, bytes (base64)} or {error}.
ROUTE_READ = """
const done = arguments[arguments.length - 1];
const [path, offset, size] = arguments;
const text = new TextEncoder().encode(JSON.stringify({cmd: 'read_file_chunk', args: {path, offset, size}}));
const body = new Uint8Array(4 + text.length);
new DataView(body.buffer).setUint32(0, text.length);
body.set(text, 4);
fetch('korvantis://localhost/.bridge', {method: 'POST', body})
  .then(async r => {
    const bytes = new Uint8Array(await r.arrayBuffer());
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    done({status: r.status, type: r.headers.get('content-type'), bytes: btoa(binary)});
  }, e => done({error: String(e)}));
"""


def serve_page(html):
    """A page of another origin on loopback: (url, stop)."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            data = html.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def stop():
        server.shutdown()
        server.server_close()
    return "http://127.0.0.1:%d/page.html" % server.server_address[1], stop


class RunningProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Korvantis().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.quit()

    def test_page_is_the_app_scheme_and_secure(self):
        self.assertEqual(self.app.url(), "korvantis://localhost/index.html")
        self.assertEqual(self.app.execute("return [location.origin, isSecureContext]"),
                         ["korvantis://localhost", True])

    def test_commands_answer_over_the_bridge(self):
        content = os.urandom(300 * 1024)
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(content)
        try:
            self.assertEqual(self.app.invoke("compute_file_checksum", {"path": f.name}),
                             {"value": hashlib.sha256(content).hexdigest()})
            # Bytes cross the bridge as base64, untouched by the shell.
            chunk = self.app.invoke("read_file_chunk", {"path": f.name, "offset": 1000, "size": 200000})
            self.assertEqual(base64.b64decode(chunk["value"]["$bytes"]), content[1000:201000])
        finally:
            os.unlink(f.name)
        for name in ("x", "open_devtool", "Set_auth_state"):
            self.assertEqual(self.app.invoke(name), {"error": "Command %s not found" % name})

    def test_facility_calls_follow_the_grant(self):
        self.assertEqual(self.app.invoke_facility("window", "show"),
                         {"error": "Command plugin:window|show not allowed by ACL"})
        self.assertEqual(self.app.invoke_facility("fs", "exists", {"path": "/etc/hostname"}), {"value": True})

    def test_unknown_paths_are_served_the_entry_page(self):
        entry = self.app.fetch_text("/index.html")
        for path in ("/no/such/page", "/index.html?window=tray", "/"):
            answer = self.app.fetch_text(path)
            self.assertEqual(answer["status"], 200, path)
            self.assertEqual(answer["headers"]["content-type"], "text/html; charset=utf-8", path)
            # Each answer has its own nonce; the page is the same otherwise.
            self.assertEqual(NONCE_ATTR.sub("", answer["text"]), NONCE_ATTR.sub("", entry["text"]), path)
        self.assertIn('id="app"', entry["text"])

    def test_logo_and_app_icon_are_identical(self):
        result = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(['/logo.png', '/app-icon.png'].map(p => fetch(p).then(r => r.arrayBuffer())))"
            ".then(([a, b]) => { const x = new Uint8Array(a), y = new Uint8Array(b);"
            "  done([x.length, x.length === y.length && x.every((v, i) => v === y[i])]); });")
        self.assertGreater(result[0], 0)
        self.assertTrue(result[1])

    def test_html_answer_nonce_matches_its_page_and_the_style_applies(self):
        answer = self.app.fetch_text("/index.html")
        policy = answer["headers"]["content-security-policy"]
        header_nonce = re.search(r"'nonce-([^']+)'", policy).group(1)
        self.assertEqual(NONCE_ATTR.findall(answer["text"]), [header_nonce])
        self.assertNotEqual(self.app.fetch_text("/index.html")["headers"]["content-security-policy"], policy)
        # The loaded page: its style element kept a nonce and its rules apply.
        applied = self.app.execute(
            "const s = document.querySelector('head style');"
            "return [s.nonce.length > 0, getComputedStyle(document.body).backgroundColor,"
            "        getComputedStyle(document.body).margin];")
        self.assertEqual(applied, [True, "rgb(2, 6, 23)", "0px"])

    def test_scripts_carry_their_type_and_the_policy(self):
        src = self.app.execute("return document.querySelector('script[type=module]').getAttribute('src')")
        answer = self.app.fetch_text(src)
        self.assertEqual(answer["headers"]["content-type"], "text/javascript; charset=utf-8")
        self.assertIn("default-src 'self'", answer["headers"]["content-security-policy"])

    def test_main_window_is_shown_dark_and_tray_exists_hidden(self):
        pid = self.app.program_pid()
        mains = [w for w in find_windows("Korvantis", pid) if window_info(w).get("width") == 1080]
        self.assertEqual(len(mains), 1)
        main = window_info(mains[0])
        self.assertTrue(main["mapped"])
        self.assertEqual((main["width"], main["height"]), (1080, 720))
        # A corner: the page's background, away from whatever the UI draws in the middle.
        deadline = time.monotonic() + 15
        while not close_to(window_pixel(mains[0], 1070, 710), DARK) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(close_to(window_pixel(mains[0], 1070, 710), DARK), window_pixel(mains[0], 1070, 710))
        self.assertIn("program specified minimum size: 600 by 420", window_properties(mains[0]))

        trays = find_windows("Korvantis Sync", pid)
        self.assertEqual(len(trays), 1)
        tray = window_info(trays[0])
        self.assertFalse(tray["mapped"])
        self.assertEqual((tray["width"], tray["height"]), (380, 540))
        props = window_properties(trays[0])
        self.assertIn("_NET_WM_WINDOW_TYPE_UTILITY", props)  # no task-bar entry, kept apart
        self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0", props)  # no frame or title bar

    def test_bytes_sent_as_a_request_body_are_written_and_only_for_the_apps_pages(self):
        scratch = tempfile.mkdtemp(prefix="korvantis-gui-route-")
        try:
            written, refused = os.path.join(scratch, "written.bin"), os.path.join(scratch, "refused.bin")
            self.assertEqual(self.app.execute_async(ROUTE_WRITE, written, 200000), {"status": 200, "text": "null"})
            with open(written, "rb") as f:
                self.assertEqual(f.read(), bytes(i % 251 for i in range(200000)))
            self.assertEqual(self.app.execute_async(ROUTE_WRITE, refused, 0, "GET")["status"], 405)
            self.app.navigate("about:blank")
            try:
                # Whatever such a page is shown, the core must not act on it.
                self.app.execute_async(ROUTE_WRITE, refused, 10)
                self.assertFalse(os.path.exists(refused))
            finally:
                self.app.navigate("korvantis://localhost/index.html")
                self.app.wait_for("document.readyState === 'complete'")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_a_files_range_comes_through_the_route_as_its_bytes(self):
        content = os.urandom(3 * 1024 * 1024 + 17)
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(content)
        try:
            answer = self.app.execute_async(ROUTE_READ, f.name, 1000, 2 * 1024 * 1024)
            self.assertEqual((answer["status"], answer["type"]), (200, "application/octet-stream"))
            self.assertEqual(base64.b64decode(answer["bytes"]), content[1000:1000 + 2 * 1024 * 1024])
            # The command's own refusals, as its text.
            refused = self.app.execute_async(ROUTE_READ, os.path.dirname(f.name), 0, 10)
            self.assertEqual((refused["status"], base64.b64decode(refused["bytes"]).decode()),
                             (422, "Failed to read file chunk: Is a directory (os error 21)"))
        finally:
            os.unlink(f.name)

    def test_the_route_refuses_pages_of_other_origins(self):
        scratch = tempfile.mkdtemp(prefix="korvantis-gui-route-")
        secret = os.path.join(scratch, "secret.bin")
        with open(secret, "wb") as f:
            f.write(b"not for other pages")
        url, stop = serve_page("<!doctype html><title>elsewhere</title><p>another site</p>")
        try:
            for page in ("about:blank", url):
                with self.subTest(page=page):
                    self.app.navigate(page)
                    self.app.wait_for("document.readyState === 'complete'")
                    written = os.path.join(scratch, "written-%d.bin" % len(page))
                    self.app.execute_async(ROUTE_WRITE, written, 10)
                    read = self.app.execute_async(ROUTE_READ, secret, 0, 64)
                    self.assertFalse(os.path.exists(written))
                    self.assertNotIn(base64.b64encode(b"not for other pages").decode(), str(read))
                    self.assertTrue("error" in read or read["status"] == 422, read)
        finally:
            stop()
            self.app.navigate("korvantis://localhost/index.html")
            self.app.wait_for("document.readyState === 'complete'")
            shutil.rmtree(scratch, ignore_errors=True)

    def test_pages_not_served_by_the_app_are_refused(self):
        self.app.navigate("about:blank")
        try:
            self.assertEqual(self.app.invoke("compute_file_checksum", {"path": "/etc/hostname"}),
                             {"error": "Command compute_file_checksum not allowed by ACL"})
        finally:
            self.app.navigate("korvantis://localhost/index.html")
            self.app.wait_for("document.readyState === 'complete'")


class Exit(unittest.TestCase):
    def test_terminate_request_flushes_storage_and_ends_with_code_zero(self):
        home = tempfile.mkdtemp(prefix="korvantis-gui-exit-")
        env = dict(os.environ, HOME=home)
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "WEBKIT_INSPECTOR_SERVER"):
            env.pop(name, None)
        proc = subprocess.Popen([default_binary()], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not find_windows("Korvantis Sync", proc.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(find_windows("Korvantis Sync", proc.pid))
            started = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0)
            # The loop ran on after the views were gone, so storage reached the disk.
            self.assertGreaterEqual(time.monotonic() - started, 0.5)
            app_dir = os.path.join(home, ".local", "share", "com.belcomare.korvantis.desktop")
            for path in (app_dir, os.path.join(app_dir, "webview")):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            shutil.rmtree(home, ignore_errors=True)


class Restart(unittest.TestCase):
    def test_local_storage_written_right_before_quit_survives_a_restart(self):
        home = tempfile.mkdtemp(prefix="korvantis-gui-restart-")
        token = os.urandom(8).hex()
        first = Korvantis(home=home).start()
        try:
            first.execute("localStorage.setItem('korvantis_restart_check', arguments[0]);", token)
        finally:
            first.quit()
        second = Korvantis(home=home).start()
        try:
            self.assertEqual(second.execute("return localStorage.getItem('korvantis_restart_check')"), token)
        finally:
            second.quit()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
