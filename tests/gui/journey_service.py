"""The local stand-in of the cloud service for the journeys, a signed client of
its API, and a stand-in browser that the program's opener hands links to.
Python 3 standard library only."""

import hashlib
import hmac
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

from korvantis_driver import REPO

API_PREFIX = "/api/client/v1/"

# Every item of the session's Secret Service with its secret, as JSON.
SECRET_ITEMS = r"""
import json
import gi
gi.require_version("Secret", "1")
from gi.repository import Secret
service = Secret.Service.get_sync(Secret.ServiceFlags.OPEN_SESSION, None)
flags = Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK | Secret.SearchFlags.LOAD_SECRETS
out = []
for item in service.search_sync(None, {}, flags, None) or []:
    value = item.get_secret()
    out.append({"attributes": dict(item.get_attributes()),
                "secret": bytes(value.get()).decode("utf-8", "replace") if value else ""})
print(json.dumps(out))
"""


def deployment():
    with open(os.path.join(REPO, "deployment.json"), encoding="utf-8") as f:
        return json.load(f)


class HttpAnswer:
    def __init__(self, status, headers, body, url):
        self.status = status
        self.headers = headers
        self.body = body
        self.url = url

    def json(self):
        return json.loads(self.body or b"null")

    def text(self):
        return self.body.decode("utf-8", "replace")


def http(method, url, body=None, headers=None, timeout=30, follow=True):
    """One request; HTTP errors are answers too. Follows redirects unless told not to."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    handlers = [] if follow else [NoRedirect()]
    opener = urllib.request.build_opener(*handlers)
    try:
        with opener.open(req, timeout=timeout) as resp:
            return HttpAnswer(resp.status, dict(resp.headers), resp.read(), resp.geturl())
    except urllib.error.HTTPError as e:
        return HttpAnswer(e.code, dict(e.headers), e.read(), e.geturl())


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class LocalService:
    """`node localservice --port 0 --test --seed demo` with a data folder of its own.

    Its stdin is a pipe: the service also ends when this process goes away."""

    def __init__(self, seed="demo", timeout=60):
        self.seed = seed
        self.timeout = timeout
        self.data = None
        self.proc = None
        self.base = None
        self.storage = None
        self.settings = deployment()

    def start(self):
        self.data = tempfile.mkdtemp(prefix="korvantis-journey-service-")
        self._log = tempfile.TemporaryFile()
        cmd = ["node", "localservice", "--port", "0", "--test", "--data", self.data]
        if self.seed:
            cmd += ["--seed", self.seed]
        self.proc = subprocess.Popen(cmd, cwd=REPO, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log)
        try:
            self.base = self._address_line("http://")
            self.storage = self._address_line("Storage: ").split("Storage: ", 1)[1]
        except Exception:
            self.stop()
            raise
        return self

    def _address_line(self, marker):
        # The first lines come once the service listens (bundling may come first).
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode("utf-8", "replace").strip()
            if not line:
                if self.proc.poll() is not None:
                    raise RuntimeError("the local service ended: " + self.log())
                continue
            if line.startswith(marker):
                return line
        raise RuntimeError("the local service gave no address line")

    def log(self):
        if getattr(self, "_log", None) is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(15)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            for pipe in (self.proc.stdin, self.proc.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass
            self.proc = None
        if getattr(self, "_log", None) is not None:
            self._log.close()
            self._log = None
        if self.data:
            shutil.rmtree(self.data, ignore_errors=True)
            self.data = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def program_env(self):
        """What points the program at this service."""
        port = urllib.parse.urlsplit(self.storage).port
        return {"KORVANTIS_SITE_URL": self.base, "KORVANTIS_OBJECT_STORAGE_LOCAL_PORT": str(port)}

    # -- harness ------------------------------------------------------------
    def harness(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload).encode()
        answer = http(method, self.base + "/__test/" + path, body, {"Content-Type": "application/json"})
        if answer.status >= 400:
            raise RuntimeError("%s /__test/%s: %d %s" % (method, path, answer.status, answer.text()))
        return answer.json()

    # -- signed API -----------------------------------------------------------
    def api(self, method, path, payload=None, token=None, query=None):
        url = self.base + API_PREFIX + path.lstrip("/")
        if query:
            url += "?" + urllib.parse.urlencode(query)
        body = "" if payload is None else json.dumps(payload)
        return http(method, url, body.encode() if body else None, self.signed_headers(method, url, body, token))

    def all_entries(self, token, folder=None):
        """Every entry of a drive folder (None: the drive's top), across pages (names may repeat)."""
        out, page = [], 1
        while True:
            query = {"page": page}
            if folder is not None:
                query["parent_id"] = folder
            listing = self.api("GET", "drive/entries", token=token, query=query).json()
            out += listing["entries"]["data"]
            if not listing.get("has_more"):
                return out
            page += 1

    def signed_headers(self, method, url, body="", token=None):
        """The headers the desktop client sends with a request to the service (a fresh nonce each time)."""
        timestamp = str(int(time.time() * 1000))
        nonce = uuid.uuid4().hex + format(int(timestamp), "x")
        signed_body = "" if method in ("GET", "HEAD") or body in ("{}", "[]") else body
        canonical = "\n".join([method, urllib.parse.urlsplit(url).path, timestamp, nonce,
                               hashlib.sha256(signed_body.encode()).hexdigest()])
        signature = hmac.new(self.settings["signing_key"].encode(), canonical.encode(), hashlib.sha256).hexdigest()
        headers = {"Accept": "application/json", "X-QX-Client": "desktop", "X-QX-Timestamp": timestamp,
                   "X-QX-Nonce": nonce, "X-QX-Signature": signature}
        if body:
            headers["Content-Type"] = "application/json"
        if token:
            headers["Authorization"] = "Bearer " + token
        return headers

    def demo_token(self):
        demo = self.settings["demo"]
        answer = self.api("POST", "login", {"email": demo["email"], "password": demo["password"],
                                            "device_name": "journey check", "device_type": "desktop",
                                            "device_id": uuid.uuid4().hex})
        if answer.status != 200:
            raise RuntimeError("demo sign-in failed: %d %s" % (answer.status, answer.text()))
        return answer.json()["token"]

    def root_entries(self, token):
        """Every entry at the top of the drive (the service's records), across pages."""
        out, page = [], 1
        while True:
            answer = self.api("GET", "drive/entries", token=token, query={"page": page})
            if answer.status != 200:
                raise RuntimeError("listing failed: %d %s" % (answer.status, answer.text()))
            listing = answer.json()
            out += listing["entries"]["data"]
            if not listing.get("has_more"):
                return out
            page += 1


class StandInBrowser:
    """The default web browser of a program's HOME: a script that writes each
    link it is given to a file, which stands for the user's browser window."""

    def __init__(self, home):
        self.home = home
        self.record = os.path.join(home, "opened-links.txt")
        bin_dir = os.path.join(home, "stand-in-browser")
        os.makedirs(bin_dir, exist_ok=True)
        script = os.path.join(bin_dir, "browser")
        with open(script, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.record)
        os.chmod(script, stat.S_IRWXU)
        apps = os.path.join(home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "journey-browser.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Journey Browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n" % script)
        config = os.path.join(home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=journey-browser.desktop\n"
                    "x-scheme-handler/https=journey-browser.desktop\n")

    def links(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []


class UnlockedKeyring:
    """A Secret Service on the session bus whose login keyring is already
    unlocked, as on a user's desktop. Without one, the first credential the
    program stores brings up the keyring's own "new keyring" prompt, which
    takes the focus from the program."""

    PASSWORD = b"korvantis-journeys"

    def __init__(self):
        self.proc = None
        self.scratch = None

    @staticmethod
    def running():
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
        return "boolean true" in out.stdout

    def start(self):
        if self.running():
            return self
        self.scratch = tempfile.mkdtemp(prefix="korvantis-journey-keyring-")
        env = dict(os.environ, HOME=self.scratch, XDG_DATA_HOME=os.path.join(self.scratch, "data"))
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.proc.stdin.write(self.PASSWORD)
        self.proc.stdin.close()
        deadline = time.monotonic() + 15
        while not self.running():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("gnome-keyring-daemon did not start")
            time.sleep(0.05)
        return self

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.scratch = None


def start_service_and_keyring(seed="demo"):
    """An unlocked keyring and a local service for a suite; stop them with stop_service_and_keyring."""
    keyring = UnlockedKeyring().start()
    try:
        return LocalService(seed=seed).start(), keyring
    except Exception:
        keyring.stop()
        raise


def secret_items():
    """What the session's secret store holds: each item's attributes and secret."""
    from test_sni import gi_python
    out = subprocess.run([gi_python(), "-c", SECRET_ITEMS], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError("reading the secret store failed: " + out.stderr)
    return json.loads(out.stdout)


def stop_service_and_keyring(service, keyring):
    if service is not None:
        service.stop()
    if keyring is not None:
        keyring.stop()
