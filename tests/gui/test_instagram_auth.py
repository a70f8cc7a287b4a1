"""The web-import sign-in window of the real program, against a fake sign-in site.

The program is pointed at a local site (KORVANTIS_INSTAGRAM_* settings) that
plays the outside site: a login form whose answer sets the session cookies,
a profile page that names the account the way the real site's page does, and
the account endpoint the sign-in script falls back to. The page in the
sign-in window also reports whether it can see a command bridge (it must not).

Runs under scripts/with-display. Python 3 standard library only.
"""

import glob
import http.server
import json
import os
import secrets
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvantis_driver import Korvantis, WebDriverError  # noqa: E402

USERNAME = "fake.user"
USER_ID = "4242"

LOGIN_PAGE = """<!doctype html>
<html><head><title>Login</title></head><body>
<form id="login" method="post" action="/accounts/login/">
  <input name="username" value="%(user)s"><input name="password" type="password" value="pw">
  <button type="submit">Log in</button>
</form>
<script>%(probe)s%(submit)s</script>
</body></html>"""

PROFILE_PAGE = """<!doctype html>
<html><head><title>Home</title>
<script>window._sharedData = {"config": {"viewer": {"username": "%(user)s",
  "profile_pic_url": "%(avatar)s"}, "viewerId": "%(id)s"}};</script>
</head><body><img alt="avatar" src="%(avatar)s"><p>@%(user)s</p>
<script>%(probe)s</script>
</body></html>"""

# Tells the site whether the page sees the application's message bridge.
PROBE = ("fetch('/probe?bridge=' + ((window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers.bridge) ? '1' : '0'));")

# Tries the application's own byte route from the site's page: a write of a
# file and a read of another, each reported as answered, refused or failed.
ROUTE_PROBE = """(function () {
  function framed(message, extra) {
    var text = new TextEncoder().encode(JSON.stringify(message));
    var body = new Uint8Array(4 + text.length + extra);
    new DataView(body.buffer).setUint32(0, text.length);
    body.set(text, 4);
    return body;
  }
  function attempt(body) {
    return fetch('korvantis://localhost/.bridge', {method: 'POST', body: body}).then(function (r) {
      return r.arrayBuffer().then(function (a) { return r.status === 200 && a.byteLength > 0 ? 'answered' : 'refused'; });
    }, function () { return 'failed'; });
  }
  Promise.all([
    attempt(framed({plugin: 'fs', op: 'write_file', args: {path: %(write)s, data: {$body: true}}}, 3)),
    attempt(framed({cmd: 'read_file_chunk', args: {path: %(read)s, offset: 0, size: 64}}, 0))
  ]).then(function (o) { fetch('/route-probe?outcome=' + o.join(',')); });
})();"""

PIXEL = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d4944415478da63f8cfc0f01f0005000201a5e2d3b50000000049454e44ae426082")


class FakeSignInSite:
    """The outside site on 127.0.0.1 at a port chosen by the system."""

    def __init__(self):
        self.autosubmit = False
        self.session = secrets.token_hex(16)
        self.requests = []  # (method, path, headers)
        self.bridge_seen = []
        self.route_seen = []
        self.scratch = tempfile.mkdtemp(prefix="korvantis-gui-signin-")
        self.route_target = os.path.join(self.scratch, "written-by-the-site.bin")
        self.route_secret = os.path.join(self.scratch, "secret.bin")
        with open(self.route_secret, "wb") as f:
            f.write(b"the user's own bytes")
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _cookies(self):
                jar = {}
                for part in (self.headers.get("Cookie") or "").split(";"):
                    name, _, value = part.strip().partition("=")
                    if name:
                        jar[name] = value
                return jar

            def _send(self, status, body, content_type="text/html; charset=utf-8", headers=()):
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def _record(self):
                with site.lock:
                    site.requests.append((self.command, self.path, dict(self.headers)))

            def _profile(self, headers=()):
                self._send(200, PROFILE_PAGE % {"user": USERNAME, "avatar": site.url("/avatar.png"),
                                                "id": USER_ID, "probe": site.probe()}, headers=headers)

            def do_GET(self):
                self._record()
                url = urllib.parse.urlsplit(self.path)
                signed_in = self._cookies().get("sessionid") == site.session
                if url.path == "/accounts/login/":
                    submit = "document.getElementById('login').submit();" if site.autosubmit else ""
                    self._send(200, LOGIN_PAGE % {"user": USERNAME, "probe": site.probe(), "submit": submit})
                elif url.path == "/":
                    if signed_in:
                        self._profile()
                    else:
                        self._send(302, "", headers=[("Location", "/accounts/login/")])
                elif url.path == "/api/v1/accounts/current_user/":
                    if signed_in and self.headers.get("X-IG-App-ID"):
                        self._send(200, json.dumps({"user": {
                            "username": USERNAME, "profile_pic_url": site.url("/avatar.png"),
                            "pk": int(USER_ID)}}), "application/json")
                    else:
                        self._send(403, json.dumps({"message": "login_required"}), "application/json")
                elif url.path == "/avatar.png":
                    self._send(200, PIXEL, "image/png")
                elif url.path == "/route-probe":
                    with site.lock:
                        site.route_seen.append(urllib.parse.parse_qs(url.query).get("outcome", ["?"])[0])
                    self._send(204, b"")
                elif url.path == "/probe":
                    query = urllib.parse.parse_qs(url.query)
                    with site.lock:
                        site.bridge_seen.append(query.get("bridge", ["?"])[0])
                    self._send(204, b"")
                else:
                    self._send(404, "not found", "text/plain")

            def do_POST(self):
                self._record()
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                if urllib.parse.urlsplit(self.path).path != "/accounts/login/":
                    return self._send(404, "not found", "text/plain")
                # The session arrives with the very answer that shows the
                # signed-in page, as on the real site.
                self._profile(headers=[
                    ("Set-Cookie", "sessionid=%s; Path=/; HttpOnly; Max-Age=86400" % site.session),
                    ("Set-Cookie", "ds_user_id=%s; Path=/; Max-Age=86400" % USER_ID),
                    ("Set-Cookie", "csrftoken=csrf-%s; Path=/; Max-Age=86400" % site.session[:8]),
                ])

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def probe(self):
        return PROBE + ROUTE_PROBE % {"write": json.dumps(self.route_target), "read": json.dumps(self.route_secret)}

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def login_page_loads(self):
        with self.lock:
            return sum(1 for m, p, _ in self.requests if m == "GET" and p.startswith("/accounts/login/"))

    def program_env(self):
        return {
            "KORVANTIS_INSTAGRAM_LOGIN_URL": self.url("/accounts/login/"),
            "KORVANTIS_INSTAGRAM_DOMAIN": "127.0.0.1",
            "KORVANTIS_INSTAGRAM_ORIGINS": self.url("/"),
        }


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class InstagramSignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = FakeSignInSite().start()
        cls.app = Korvantis(env=cls.site.program_env())
        try:
            cls.app.start()
        except Exception:
            cls.site.stop()
            raise
        probe = cls.app.invoke("cancel_instagram_login")
        if "is not available in this build" in (probe.get("error") or ""):
            cls.tearDownClass()
            raise unittest.SkipTest("this build has no web-import sign-in")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.app.quit()
        finally:
            cls.site.stop()

    def start_capture_in_page(self):
        self.app.execute(
            "window.__capture = null;"
            "window.webkit.messageHandlers.bridge.postMessage({cmd: 'capture_instagram_cookies', args: {}})"
            ".then(v => { window.__capture = {value: v}; },"
            "      e => { window.__capture = {error: (e && e.message !== undefined) ? e.message : String(e)}; });")

    def capture_outcome(self, timeout=30):
        self.app.wait_for("window.__capture !== null", timeout=timeout)
        return self.app.execute("return window.__capture;")

    def test_1_cancel_closes_the_window_and_ends_the_capture(self):
        self.site.autosubmit = False
        before = self.site.login_page_loads()
        self.start_capture_in_page()
        wait_until(lambda: self.site.login_page_loads() > before, what="the login page")
        self.assertEqual(self.app.invoke("cancel_instagram_login"), {"value": None})
        outcome = self.capture_outcome(timeout=30)
        self.assertEqual(outcome, {"error": "Instagram sign-in window was closed."})

    def test_2_sign_in_answers_the_session_and_the_account(self):
        self.site.autosubmit = True
        outcome = self.app.invoke("capture_instagram_cookies")
        self.assertIn("value", outcome, outcome)
        answer = outcome["value"]
        self.assertEqual(answer["cookies"].get("sessionid"), self.site.session)
        self.assertEqual(answer["cookies"].get("ds_user_id"), USER_ID)
        self.assertTrue(answer["cookies"].get("csrftoken", "").startswith("csrf-"))
        self.assertEqual(answer["account_username"], USERNAME)
        self.assertEqual(answer["account_avatar_url"], self.site.url("/avatar.png"))
        self.assertEqual(answer["provider_user_id"], USER_ID)
        # The site's pages never saw the application's bridge.
        self.assertTrue(self.site.bridge_seen)
        self.assertEqual(set(self.site.bridge_seen), {"0"})
        # Nor could they use the application's byte route: no write, no read.
        wait_until(lambda: self.site.route_seen, what="the route probe")
        for outcome in self.site.route_seen:
            self.assertNotIn("answered", outcome.split(","), self.site.route_seen)
        self.assertFalse(os.path.exists(self.site.route_target))
        # Cookie values stay out of the program's output.
        self.assertNotIn(self.site.session, self.app.driver_log())
        # The session lives in the sign-in windows' own private store.
        stores = glob.glob(os.path.join(self.app.home, ".local/share/*/signin-webview"))
        self.assertEqual(len(stores), 1, stores)
        self.assertEqual(os.stat(stores[0]).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(os.path.join(stores[0], "cookies.sqlite")))

    def test_3_a_kept_session_is_found_without_signing_in_again(self):
        self.site.autosubmit = False
        posts_before = sum(1 for m, _, _ in self.site.requests if m == "POST")
        outcome = self.app.invoke("capture_instagram_cookies")
        self.assertIn("value", outcome, outcome)
        answer = outcome["value"]
        self.assertEqual(answer["cookies"].get("sessionid"), self.site.session)
        self.assertEqual(answer["provider_user_id"], USER_ID)
        # On the login page the script asks the account endpoint instead.
        self.assertEqual(answer["account_username"], USERNAME)
        # Found at once: the login form was never sent again.
        self.assertEqual(sum(1 for m, _, _ in self.site.requests if m == "POST"), posts_before)
        api = [h for m, p, h in self.site.requests if p.startswith("/api/v1/accounts/current_user/")]
        self.assertTrue(api)
        self.assertEqual(api[-1].get("X-IG-App-ID"), "936619743392459")
        self.assertEqual(api[-1].get("X-Requested-With"), "XMLHttpRequest")


if __name__ == "__main__":
    unittest.main()
