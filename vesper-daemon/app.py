#!/usr/bin/env python3
"""Local media daemon for web imports.

Inspects and downloads direct http(s) media links on behalf of the desktop
application. It listens on the loopback address it is given, answers
GET /api/health without authentication and every other endpoint only with the
run's bearer token, and exits when its standard input reaches end of file: the
desktop application holds the write end of that pipe, so the daemon never
outlives it.

Environment:
  VESPER_DOWNLOAD_DIR    folder for finished downloads (default: a private
                         folder under the system's temporary directory)
  VESPER_STARTUP_REPORT  when set, a JSON file describing how the daemon was
                         started (the token appears only as its SHA-256)
  VESPER_FAULTS_FILE     when set, a JSON file read at each finished download;
                         its "file_path" is reported instead of the real one
                         (tests of how clients treat a wrong answer)
"""

import argparse
import hashlib
import hmac
import http.server
import json
import os
import re
import stat
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from email.message import Message

CHUNK_SIZE = 64 * 1024
MAX_REQUEST_BODY = 1024 * 1024
NETWORK_TIMEOUT = 30
DEFAULT_FILE_NAME = "media.bin"
USER_AGENT = "vesper-daemon/1.0"


def log(message):
    sys.stderr.write("[Vesper] %s\n" % message)
    sys.stderr.flush()


# ---------------------------------------------------------------- links ----

def parse_direct_link(value):
    """The parsed address when `value` is an absolute http(s) link, else None."""
    if not isinstance(value, str):
        return None
    parsed = urllib.parse.urlsplit(value.strip())
    if parsed.scheme.lower() not in ("http", "https") or not parsed.hostname:
        return None
    return parsed


def is_loopback_host(host):
    host = (host or "").lower()
    return host == "localhost" or host == "::1" or host.startswith("127.")


def safe_file_name(name):
    """A plain file name: no folders, no hidden or empty names, no control bytes."""
    name = (name or "").replace("\\", "/").split("/")[-1]
    name = "".join(ch for ch in name if ch >= " " and ch != "\x7f")
    name = name.strip().lstrip(".").strip()
    if not name:
        return DEFAULT_FILE_NAME
    if len(name.encode("utf-8")) > 200:
        stem, ext = os.path.splitext(name)
        ext = ext[:20]
        while len((stem + ext).encode("utf-8")) > 200:
            stem = stem[:-1]
        name = stem + ext
    return name


def file_name_for(url, headers):
    """The name a server suggests (Content-Disposition), else the link's last segment."""
    disposition = headers.get("Content-Disposition") if headers is not None else None
    if disposition:
        msg = Message()
        msg["Content-Disposition"] = disposition
        suggested = msg.get_filename()
        if suggested:
            return safe_file_name(suggested)
    path = urllib.parse.urlsplit(url).path
    return safe_file_name(urllib.parse.unquote(path.rsplit("/", 1)[-1]))


class _HttpOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if parse_direct_link(newurl) is None:
            raise urllib.error.HTTPError(newurl, code, "redirect to a non-http(s) address refused", headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def open_link(url, method="GET"):
    parsed = urllib.parse.urlsplit(url)
    handlers = [_HttpOnlyRedirects()]
    if is_loopback_host(parsed.hostname):
        # Never route a loopback address through a proxy from the environment.
        handlers.append(urllib.request.ProxyHandler({}))
    opener = urllib.request.build_opener(*handlers)
    request = urllib.request.Request(url, method=method, headers={"User-Agent": USER_AGENT})
    return opener.open(request, timeout=NETWORK_TIMEOUT)


def content_length(headers):
    try:
        value = int(headers.get("Content-Length", ""))
        return value if value >= 0 else None
    except (TypeError, ValueError):
        return None


def describe_error(error):
    if isinstance(error, urllib.error.HTTPError):
        return "HTTP Error %d: %s" % (error.code, error.reason)
    if isinstance(error, urllib.error.URLError):
        return str(error.reason)
    return str(error) or error.__class__.__name__


def reported_file_path(actual):
    """The finished file's path as answered; a faults file may replace it."""
    faults = os.environ.get("VESPER_FAULTS_FILE")
    if faults:
        try:
            with open(faults, encoding="utf-8") as f:
                replacement = json.load(f).get("file_path")
            if isinstance(replacement, str) and replacement:
                return replacement
        except (OSError, ValueError, AttributeError):
            pass
    return actual


# ---------------------------------------------------------------- tasks ----

class Task:
    def __init__(self, task_id, url):
        self.id = task_id
        self.url = url
        self.status = "downloading"
        self.current_file = None
        self.total_bytes = None
        self.bytes_written = 0
        self.speed = 0
        self.file_path = None
        self.error_message = None
        self.cancel = threading.Event()
        self.thread = None

    def as_json(self):
        return {
            "task_id": self.id,
            "status": self.status,
            "url": self.url,
            "current_file": self.current_file,
            "total_bytes": self.total_bytes,
            "bytes_written": self.bytes_written,
            "speed": self.speed,
            "file_path": self.file_path,
            "error_message": self.error_message,
        }


class Daemon:
    def __init__(self, token, download_dir):
        self.token = token
        self.download_dir = download_dir
        self.lock = threading.Lock()
        self.tasks = {}

    # -- authentication
    def authorised(self, header_value):
        expected = ("Bearer " + self.token).encode("utf-8")
        return hmac.compare_digest((header_value or "").encode("utf-8"), expected)

    # -- inspection
    def inspect(self, body):
        url = body.get("url")
        parsed = parse_direct_link(url)
        if parsed is None:
            return 400, {"success": False, "can_download": False,
                         "message": "Only direct http(s) links can be inspected."}
        url = urllib.parse.urlunsplit(parsed)
        try:
            try:
                response = open_link(url, "HEAD")
            except urllib.error.HTTPError as error:
                if error.code not in (405, 501):
                    raise
                response = open_link(url, "GET")  # servers that refuse HEAD
            with response:
                headers = response.headers
                final_url = response.geturl()
        except Exception as error:  # the link's failure is the answer, not ours
            return 422, {"success": False, "can_download": False,
                         "message": "Could not reach the link: %s" % describe_error(error)}
        name = file_name_for(final_url, headers)
        return 200, {
            "success": True,
            "can_download": True,
            "message": None,
            "title": name,
            "site": parsed.hostname,
            "creator_name": None,
            "avatar_url": None,
            "content_type": headers.get("Content-Type"),
            "total_items": 1,
            "items": [{
                "filename": name,
                "title": name,
                "url": url,
                "thumbnail_url": None,
                "estimated_size": content_length(headers),
            }],
            "supports_quality": False,
            "available_resolutions": [],
        }

    # -- downloads
    def start_download(self, body):
        parsed = parse_direct_link(body.get("value"))
        if parsed is None:
            return 400, {"success": False, "error": "Only direct http(s) links can be downloaded."}
        task = Task(uuid.uuid4().hex, urllib.parse.urlunsplit(parsed))
        with self.lock:
            self.tasks[task.id] = task
        task.thread = threading.Thread(target=self._download, args=(task,), daemon=True)
        task.thread.start()
        return 200, {"success": True, "task_id": task.id, "task_ids": [task.id], "status": task.status}

    def _reserve(self, name):
        """Creates an empty file with a free name in the download folder."""
        stem, ext = os.path.splitext(name)
        for n in range(0, 10000):
            candidate = name if n == 0 else "%s (%d)%s" % (stem, n, ext)
            path = os.path.join(self.download_dir, candidate)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            except FileExistsError:
                continue
            os.close(fd)
            return candidate, path
        raise OSError("no free file name for %s" % name)

    def _download(self, task):
        final_path = part_path = None
        try:
            with open_link(task.url) as response:
                name, final_path = self._reserve(file_name_for(response.geturl(), response.headers))
                part_path = final_path + ".part"
                with self.lock:
                    task.current_file = name
                    task.total_bytes = content_length(response.headers)
                started = time.monotonic()
                fd = os.open(part_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
                with os.fdopen(fd, "wb") as out:
                    while not task.cancel.is_set():
                        chunk = response.read(CHUNK_SIZE)
                        if not chunk:
                            break
                        out.write(chunk)
                        elapsed = max(time.monotonic() - started, 1e-6)
                        with self.lock:
                            task.bytes_written += len(chunk)
                            task.speed = int(task.bytes_written / elapsed)
                if not task.cancel.is_set() and task.total_bytes is not None and task.bytes_written < task.total_bytes:
                    raise OSError("connection closed after %d of %d bytes" % (task.bytes_written, task.total_bytes))
            with self.lock:
                if not task.cancel.is_set():
                    os.replace(part_path, final_path)
                    part_path = None
                    task.file_path = reported_file_path(os.path.abspath(final_path))
                    task.total_bytes = task.bytes_written
                    task.status = "completed"
                    return
        except Exception as error:
            # The files go before the failure is published, so whoever sees
            # "failed" also sees nothing left behind.
            self._discard(part_path, final_path)
            part_path = final_path = None
            with self.lock:
                if not task.cancel.is_set():
                    task.status = "failed"
                    task.error_message = describe_error(error)
        finally:
            # Whatever did not complete leaves nothing behind.
            if task.status != "completed":
                self._discard(part_path, final_path)

    @staticmethod
    def _discard(*paths):
        for path in paths:
            if path:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass

    def task_status(self, task_id):
        with self.lock:
            task = self.tasks.get(task_id)
            if task is None:
                return 404, {"error": "Task not found"}
            return 200, task.as_json()

    def cancel_or_drop(self, task_id):
        with self.lock:
            task = self.tasks.get(task_id)
            if task is None:
                return 404, {"error": "Task not found"}
            if task.status == "downloading":
                task.cancel.set()
                task.status = "canceled"
                return 200, {"success": True, "status": "canceled"}
            # A finished task is forgotten; its file belongs to the caller now.
            del self.tasks[task_id]
            return 200, {"success": True, "status": "removed"}

    def cancel_all(self, wait_seconds=5.0):
        with self.lock:
            running = [t for t in self.tasks.values() if t.status == "downloading"]
            for task in running:
                task.cancel.set()
                task.status = "canceled"
        deadline = time.monotonic() + wait_seconds
        for task in running:
            if task.thread is not None:
                task.thread.join(max(0.0, deadline - time.monotonic()))


# ----------------------------------------------------------------- HTTP ----

TASK_PATH = re.compile(r"^/api/tasks/([^/]*)$")


def make_handler(daemon):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "vesper-daemon"
        sys_version = ""

        def log_message(self, fmt, *args):
            if os.environ.get("VESPER_VERBOSE") == "1":
                log("%s %s" % (self.address_string(), fmt % args))

        def _send(self, status, payload=None):
            body = b"" if payload is None else json.dumps(payload, sort_keys=True).encode("utf-8")
            self.send_response(status)
            if payload is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body and self.command != "HEAD":
                self.wfile.write(body)

        def _path(self):
            return urllib.parse.urlsplit(self.path).path

        def _authorised(self):
            if daemon.authorised(self.headers.get("Authorization")):
                return True
            self._send(401, {"error": "Unauthorized", "message": "Unauthorized"})
            return False

        def _json_body(self):
            length = content_length(self.headers)
            if length is None or length > MAX_REQUEST_BODY:
                self._send(413 if length else 400, {"error": "A JSON body is required", "message": "A JSON body is required"})
                return None
            raw = self.rfile.read(length)
            try:
                body = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                body = None
            if not isinstance(body, dict):
                self._send(400, {"error": "The body must be a JSON object", "message": "The body must be a JSON object"})
                return None
            return body

        def _task_id(self):
            match = TASK_PATH.match(self._path())
            return urllib.parse.unquote(match.group(1)) if match else None

        def do_GET(self):
            if self._path() == "/api/health":
                self._send(200, {"status": "ok"})
                return
            if not self._authorised():
                return
            task_id = self._task_id()
            if task_id is None:
                self._send(404, {"error": "Not found", "message": "Not found"})
                return
            self._send(*daemon.task_status(task_id))

        def do_POST(self):
            if not self._authorised():
                return
            path = self._path()
            if path not in ("/api/inspect", "/api/download"):
                self._send(404, {"error": "Not found", "message": "Not found"})
                return
            body = self._json_body()
            if body is None:
                return
            if path == "/api/inspect":
                self._send(*daemon.inspect(body))
            else:
                self._send(*daemon.start_download(body))

        def do_DELETE(self):
            if not self._authorised():
                return
            task_id = self._task_id()
            if task_id is None:
                self._send(404, {"error": "Not found", "message": "Not found"})
                return
            self._send(*daemon.cancel_or_drop(task_id))

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# -------------------------------------------------------------- start-up ----

def private_download_dir():
    """A folder only this user can reach, under the temporary directory."""
    path = os.path.join(tempfile.gettempdir(), "korvantis-vesper-%d" % os.getuid())
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        return tempfile.mkdtemp(prefix="korvantis-vesper-")
    return path


def write_startup_report(path, argv, token):
    """Records how the daemon was started, for the desktop tests. The token is
    written only as its digest."""
    digest = "sha256:" + hashlib.sha256(token.encode("utf-8")).hexdigest()
    args = [digest if a == token else a for a in argv]
    try:
        stdin_is_pipe = stat.S_ISFIFO(os.fstat(0).st_mode)
    except OSError:
        stdin_is_pipe = False
    report = {
        "argv": args,
        "daemon_mode": os.environ.get("DAEMON_MODE"),
        "cwd": os.getcwd(),
        "stdin_is_pipe": stdin_is_pipe,
        "stdout": os.path.realpath("/proc/self/fd/1"),
        "pid": os.getpid(),
    }
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "w") as out:
        json.dump(report, out, sort_keys=True)
    os.replace(tmp, path)


def watch_stdin(on_close):
    def run():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        on_close()

    threading.Thread(target=run, name="stdin-watch", daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local media daemon for web imports")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--download-dir", default=os.environ.get("VESPER_DOWNLOAD_DIR"))
    args = parser.parse_args(argv)

    if not args.token:
        parser.error("--token must not be empty")
    download_dir = os.path.abspath(args.download_dir) if args.download_dir else private_download_dir()
    os.makedirs(download_dir, mode=0o700, exist_ok=True)

    report_path = os.environ.get("VESPER_STARTUP_REPORT")
    if report_path:
        write_startup_report(report_path, sys.argv if argv is None else ["app.py"] + list(argv), args.token)

    daemon = Daemon(args.token, download_dir)
    try:
        server = Server((args.host, args.port), make_handler(daemon))
    except OSError as error:
        log("Could not listen on %s:%d: %s" % (args.host, args.port, error))
        return 1

    def shut_down():
        threading.Thread(target=server.shutdown, daemon=True).start()

    watch_stdin(shut_down)
    log("Daemon listening on %s:%d" % (args.host, server.server_address[1]))
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        daemon.cancel_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
