"""Tests of the media daemon: its pure helpers in-process, its HTTP interface
against a real daemon process and a local fixture server."""

import hashlib
import http.client
import http.server
import importlib.util
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(os.path.dirname(HERE), "app.py")

spec = importlib.util.spec_from_file_location("vesper_app", APP)
app = importlib.util.module_from_spec(spec)
spec.loader.exec_module(app)

PAYLOAD = bytes(range(256)) * 1024  # 256 KiB


class FixtureHandler(http.server.BaseHTTPRequestHandler):
    """Serves /media/clip.mp4, a slow /slow.bin, a named /named, a 404 and a
    body cut short."""

    protocol_version = "HTTP/1.1"
    stop = threading.Event()

    def log_message(self, *args):
        pass

    def _head(self, status, length, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()

    def do_HEAD(self):
        if self.path == "/media/clip.mp4":
            self._head(200, len(PAYLOAD))
        elif self.path == "/no-head":
            self._head(405, 0)
        else:
            self._head(404, 0)

    def do_GET(self):
        if self.path in ("/media/clip.mp4", "/no-head"):
            self._head(200, len(PAYLOAD))
            self.wfile.write(PAYLOAD)
        elif self.path == "/named":
            self._head(200, 5, {"Content-Disposition": 'attachment; filename="../../escape.txt"'})
            self.wfile.write(b"hello")
        elif self.path == "/slow.bin":
            self._head(200, 10 * 1024 * 1024)
            for _ in range(400):  # bounded: at most about 20 s
                if self.stop.is_set():
                    break
                try:
                    self.wfile.write(b"x" * 1024)
                    self.wfile.flush()
                except OSError:
                    break
                time.sleep(0.05)
        elif self.path == "/short":
            self._head(200, 1000)
            self.wfile.write(b"y" * 10)
            self.close_connection = True
        else:
            self._head(404, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HelperTests(unittest.TestCase):
    def test_safe_file_name(self):
        cases = [
            ("clip.mp4", "clip.mp4"),
            ("../../etc/passwd", "passwd"),
            ("a\\b\\c.txt", "c.txt"),
            ("..", app.DEFAULT_FILE_NAME),
            ("", app.DEFAULT_FILE_NAME),
            (".hidden", "hidden"),
            ("bad\x00\nname", "badname"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(app.safe_file_name(given), expected)
        long_name = app.safe_file_name("é" * 300 + ".mp4")
        self.assertLessEqual(len(long_name.encode("utf-8")), 200)
        self.assertTrue(long_name.endswith(".mp4"))

    def test_direct_links(self):
        for value, ok in [("https://host/x", True), ("HTTP://host/x", True), ("ftp://host/x", False),
                          ("/local/path", False), ("http://", False), (None, False), (42, False)]:
            with self.subTest(value=value):
                self.assertEqual(app.parse_direct_link(value) is not None, ok)


class DaemonTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        FixtureHandler.stop.clear()
        cls.fixture = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FixtureHandler)
        cls.fixture.daemon_threads = True
        cls.fixture_thread = threading.Thread(target=cls.fixture.serve_forever, daemon=True)
        cls.fixture_thread.start()
        cls.base = "http://127.0.0.1:%d" % cls.fixture.server_address[1]

        cls.tmp = tempfile.TemporaryDirectory()
        cls.download_dir = os.path.join(cls.tmp.name, "downloads")
        cls.report = os.path.join(cls.tmp.name, "report.json")
        cls.faults = os.path.join(cls.tmp.name, "faults.json")
        cls.token = "vesper-local-12345678901234567890"
        cls.port = free_port()
        env = dict(os.environ, DAEMON_MODE="true", VESPER_DOWNLOAD_DIR=cls.download_dir,
                   VESPER_STARTUP_REPORT=cls.report, VESPER_FAULTS_FILE=cls.faults)
        cls.proc = subprocess.Popen(
            [sys.executable, APP, "--host", "127.0.0.1", "--port", str(cls.port), "--token", cls.token],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if cls.request("GET", "/api/health", auth=False)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        else:
            cls.tearDownClass()
            raise RuntimeError("daemon did not start")

    @classmethod
    def tearDownClass(cls):
        FixtureHandler.stop.set()
        if cls.proc.poll() is None:
            cls.proc.stdin.close()
            try:
                cls.proc.wait(10)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        cls.fixture.shutdown()
        cls.fixture.server_close()
        cls.tmp.cleanup()

    @classmethod
    def request(cls, method, path, body=None, auth=True, token=None):
        conn = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=10)
        headers = {}
        if auth:
            headers["Authorization"] = "Bearer " + (token if token is not None else cls.token)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw else None)
        finally:
            conn.close()

    def poll(self, task_id, until, limit=10.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            status, task = self.request("GET", "/api/tasks/" + task_id)
            self.assertEqual(status, 200)
            if until(task):
                return task
            time.sleep(0.05)
        self.fail("task %s never reached the expected state: %r" % (task_id, task))

    def test_startup_report_hides_the_token(self):
        with open(self.report) as f:
            report = json.load(f)
        digest = "sha256:" + hashlib.sha256(self.token.encode()).hexdigest()
        self.assertEqual(report["argv"][1:], ["--host", "127.0.0.1", "--port", str(self.port), "--token", digest])
        self.assertEqual(report["daemon_mode"], "true")
        self.assertTrue(report["stdin_is_pipe"])
        with open(self.report) as f:
            self.assertNotIn(self.token, f.read())

    def test_bearer_token_is_required_except_for_health(self):
        self.assertEqual(self.request("GET", "/api/health", auth=False)[0], 200)
        for method, path, body in [("POST", "/api/inspect", {"url": self.base + "/media/clip.mp4", "options": {}}),
                                   ("POST", "/api/download", {"value": self.base + "/media/clip.mp4"}),
                                   ("GET", "/api/tasks/x", None), ("DELETE", "/api/tasks/x", None)]:
            for token in [None, "wrong", self.token + "x", ""]:
                with self.subTest(method=method, path=path, token=token):
                    status, answer = self.request(method, path, body, auth=token is not None, token=token)
                    self.assertEqual(status, 401)
                    self.assertEqual(answer["error"], "Unauthorized")

    def test_inspect(self):
        status, answer = self.request("POST", "/api/inspect", {"url": self.base + "/media/clip.mp4", "options": {}})
        self.assertEqual(status, 200)
        self.assertTrue(answer["success"])
        self.assertTrue(answer["can_download"])
        self.assertEqual(answer["total_items"], 1)
        self.assertEqual(answer["items"][0]["filename"], "clip.mp4")
        self.assertEqual(answer["items"][0]["estimated_size"], len(PAYLOAD))

        status, answer = self.request("POST", "/api/inspect", {"url": self.base + "/no-head"})
        self.assertEqual((status, answer["items"][0]["estimated_size"]), (200, len(PAYLOAD)))

        for url, code in [("ftp://example.org/x", 400), (self.base + "/missing", 422),
                          ("http://127.0.0.1:%d/x" % free_port(), 422)]:
            with self.subTest(url=url):
                status, answer = self.request("POST", "/api/inspect", {"url": url})
                self.assertEqual(status, code)
                self.assertFalse(answer["success"])
                self.assertIsInstance(answer["message"], str)

    def test_refused_bodies_carry_a_text(self):
        for path, member in [("/api/inspect", "message"), ("/api/download", "error")]:
            with self.subTest(path=path):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                conn.request("POST", path, body=b"[1,2", headers={"Authorization": "Bearer " + self.token})
                resp = conn.getresponse()
                answer = json.loads(resp.read())
                conn.close()
                self.assertEqual(resp.status, 400)
                self.assertIsInstance(answer[member], str)
        status, answer = self.request("POST", "/api/download", {"value": "not a link"})
        self.assertEqual(status, 400)
        self.assertIsInstance(answer["error"], str)

    def test_download_to_completion_then_drop(self):
        status, answer = self.request("POST", "/api/download",
                                      {"value": self.base + "/media/clip.mp4", "mode": "auto",
                                       "platform": "auto", "quality": "best"})
        self.assertEqual(status, 200)
        task_id = answer["task_id"]
        self.assertEqual(answer["task_ids"], [task_id])
        task = self.poll(task_id, lambda t: t["status"] != "downloading")
        self.assertEqual(task["status"], "completed")
        self.assertEqual(task["bytes_written"], len(PAYLOAD))
        self.assertEqual(task["total_bytes"], len(PAYLOAD))
        self.assertEqual(task["current_file"], "clip.mp4")
        self.assertEqual(os.path.dirname(task["file_path"]), os.path.realpath(self.download_dir))
        with open(task["file_path"], "rb") as f:
            self.assertEqual(f.read(), PAYLOAD)

        self.assertEqual(self.request("DELETE", "/api/tasks/" + task_id)[0], 200)
        self.assertEqual(self.request("GET", "/api/tasks/" + task_id)[0], 404)
        self.assertTrue(os.path.exists(task["file_path"]), "a dropped task's file is the caller's")
        os.unlink(task["file_path"])

    def test_a_faults_file_replaces_the_reported_path(self):
        with open(self.faults, "w") as f:
            json.dump({"file_path": "/etc/hostname"}, f)
        try:
            _, answer = self.request("POST", "/api/download", {"value": self.base + "/media/clip.mp4"})
            task = self.poll(answer["task_id"], lambda t: t["status"] != "downloading")
        finally:
            os.unlink(self.faults)
        self.assertEqual(task["status"], "completed")
        self.assertEqual(task["file_path"], "/etc/hostname")
        real = os.path.join(self.download_dir, task["current_file"])
        self.assertTrue(os.path.exists(real))
        os.unlink(real)

    def test_suggested_names_stay_in_the_download_folder(self):
        _, answer = self.request("POST", "/api/download", {"value": self.base + "/named"})
        task = self.poll(answer["task_id"], lambda t: t["status"] != "downloading")
        self.assertEqual(task["status"], "completed")
        self.assertEqual(task["file_path"], os.path.join(os.path.realpath(self.download_dir), "escape.txt"))
        os.unlink(task["file_path"])

    def test_failures_are_reported_and_leave_no_file(self):
        for path, fragment in [("/missing", "404"), ("/short", "10 of 1000")]:
            with self.subTest(path=path):
                _, answer = self.request("POST", "/api/download", {"value": self.base + path})
                task = self.poll(answer["task_id"], lambda t: t["status"] != "downloading")
                self.assertEqual(task["status"], "failed")
                self.assertIn(fragment, task["error_message"])
                self.assertIsNone(task["file_path"])
        leftovers = [n for n in os.listdir(self.download_dir) if n.startswith("short")]
        self.assertEqual(leftovers, [])

    def test_cancel_a_running_download(self):
        _, answer = self.request("POST", "/api/download", {"value": self.base + "/slow.bin"})
        task_id = answer["task_id"]
        task = self.poll(task_id, lambda t: t["bytes_written"] > 0)
        self.assertEqual(task["total_bytes"], 10 * 1024 * 1024)
        self.assertGreater(task["speed"], 0)
        status, answer = self.request("DELETE", "/api/tasks/" + task_id)
        self.assertEqual((status, answer["status"]), (200, "canceled"))
        self.assertEqual(self.request("GET", "/api/tasks/" + task_id)[1]["status"], "canceled")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(n.startswith("slow.bin") for n in os.listdir(self.download_dir)):
            time.sleep(0.05)
        self.assertEqual([n for n in os.listdir(self.download_dir) if n.startswith("slow.bin")], [])

    def test_task_ids_are_one_path_segment(self):
        for path in ["/api/tasks/..%2Fdownload", "/api/tasks/a/b", "/api/tasks/%2E%2E", "/api/tasks/"]:
            with self.subTest(path=path):
                self.assertEqual(self.request("GET", path)[0], 404)


class LifetimeTests(unittest.TestCase):
    def test_exits_when_stdin_closes(self):
        with tempfile.TemporaryDirectory() as tmp:
            port = free_port()
            proc = subprocess.Popen([sys.executable, APP, "--port", str(port), "--token", "t",
                                     "--download-dir", tmp], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.05)
                proc.stdin.close()
                self.assertEqual(proc.wait(10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
