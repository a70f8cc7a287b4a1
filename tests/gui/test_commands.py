"""Bad input through the real bridge, and a hostile state where the program
reads at start-up, against the real program."""

import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_service import UnlockedKeyring  # noqa: E402
from korvantis_driver import Korvantis, default_binary  # noqa: E402

ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
APP_DIR = os.path.join(".local", "share", "com.belcomare.korvantis.desktop")
PREFIXED = "K3R8W2Q7L5.group.io.korvantis"
PLAIN = "group.io.korvantis"


def group_plist(home, group):
    return os.path.join(home, ".local", "share", "korvantis", "home", "Library", "Group Containers", group,
                        "Library", "Preferences", group + ".plist")


def replace_with(path, kind):
    """Puts a directory, a FIFO or a link to /dev/zero where a file was."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    if kind == "directory":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    else:
        raise ValueError(kind)


# Calls in flight at once in the page; more than the blocking pool's threads.
FLOOD_SCRIPT = """
const [bad, ordinary] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
const post = m => window.webkit.messageHandlers.bridge.postMessage(m);
const settled = p => p.then(v => ({value: v}), e => ({error: e.message}));
const flood = bad.map(m => settled(post(m)));
settled(post(ordinary)).then(async answer => {
  const rest = await Promise.all(flood);
  done({ordinary: answer, bad: rest.map(r => r.error || 'answered with a value')});
});
"""


class BadInput(unittest.TestCase):
    """Malformed and hostile calls: each a clear answer, and the program answers
    ordinary calls afterwards."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvantis-bad-input-")
        cls.small = cls.path("small.bin")
        with open(cls.small, "wb") as f:
            f.write(b"abc")
        os.mkfifo(cls.path("fifo"))
        os.symlink("/dev/zero", cls.path("zero-link"))
        os.mkdir(cls.path("folder"))
        cls.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        cls.listener.bind(cls.path("socket"))
        cls.listener.listen(1)
        cls.app = Korvantis().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.quit()
        cls.listener.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def test_table_of_bad_calls(self):
        huge = 2 ** 53 - 1  # the largest integer the page's numbers hold exactly
        special = [("fifo", "FIFO"), ("socket", "socket"), ("zero-link", "character device"),
                   ("/dev/zero", "character device"), ("/dev/urandom", "character device"),
                   # Reports a length of 0 and reads as hundreds of gigabytes.
                   ("/proc/self/pagemap", "file on procfs")]
        cases = []
        for name, kind in special:
            target = name if name.startswith("/") else self.path(name)
            cases.append(("read_file_chunk", {"path": target, "offset": 0, "size": huge},
                          {"error": "Failed to open file: not a regular file (%s)" % kind}))
            cases.append(("compute_file_checksum", {"path": target},
                          {"error": "Failed to open file for checksum: not a regular file (%s)" % kind}))
        cases += [
            ("read_file_chunk", {"path": self.path("folder"), "offset": 0, "size": 16},
             {"error": "Failed to read file chunk: Is a directory (os error 21)"}),
            ("compute_file_checksum", {"path": self.path("folder")},
             {"error": "Failed to read file for checksum: Is a directory (os error 21)"}),
            ("read_file_chunk", {"path": self.small + "\0tail", "offset": 0, "size": 1},
             {"error": "Failed to open file: file name contained an unexpected NUL byte"}),
            ("read_file_chunk", {"path": self.small, "offset": 2 ** 40, "size": 1}, {"value": {"$bytes": ""}}),
            ("read_file_chunk", {"path": self.small, "offset": -1, "size": 1},
             {"error": "invalid args `offset` for command `read_file_chunk`: invalid value: integer -1, "
                       "expected a non-negative integer"}),
            ("read_file_chunk", {"path": self.small, "offset": 1, "size": huge},
             {"value": {"$bytes": base64.b64encode(b"bc").decode()}}),
            # The whole not-found text, the NUL written out.
            ("read_file_chunk\0x", {}, {"error": "Command read_file_chunk\\u0000x not found"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.app.invoke(command, args), expected)

    def test_badge_on_a_link_never_marks_its_target(self):
        target = self.path("outside.txt")
        with open(target, "w") as f:
            f.write("x")
        link = self.path("badge-link")
        os.symlink(target, link)
        self.assertEqual(self.app.invoke("set_file_sync_badge", {"path": link, "status": "synced"}), {"value": None})
        self.assertEqual(self.app.invoke("get_file_sync_badge", {"path": link}), {"value": "none"})
        self.assertNotIn("user.korvantis.status", os.listxattr(target))

    def test_flood_of_calls_on_special_files_then_an_ordinary_call(self):
        bad = []
        for i in range(520):
            target = self.path("fifo") if i % 2 == 0 else "/dev/zero"
            bad.append({"cmd": "compute_file_checksum", "args": {"path": target}} if i % 4 < 2 else
                       {"cmd": "read_file_chunk", "args": {"path": target, "offset": 0, "size": 1 << 30}})
        ordinary = {"cmd": "read_file_chunk", "args": {"path": self.small, "offset": 0, "size": 3}}
        result = self.app.execute_async(FLOOD_SCRIPT, bad, ordinary)
        self.assertEqual(result["ordinary"], {"value": {"$bytes": base64.b64encode(b"abc").decode()}})
        self.assertEqual(len(result["bad"]), len(bad))
        for text in result["bad"]:
            self.assertIn("not a regular file", text)
        # And once more on its own, after the flood.
        self.assertEqual(self.app.invoke("compute_file_checksum", {"path": self.small}),
                         {"value": ABC_SHA256})


class HostileStart(unittest.TestCase):
    """What the program reads at start (the credential cache, the application
    group's property lists) replaced by things that are not small regular
    files: each start comes up, answers calls and ends on SIGTERM."""

    @classmethod
    def setUpClass(cls):
        cls.keyring = UnlockedKeyring().start()
        cls.home = tempfile.mkdtemp(prefix="korvantis-hostile-start-")
        cls.scratch = tempfile.mkdtemp(prefix="korvantis-hostile-start-scratch-")
        cls.probe = os.path.join(cls.scratch, "abc.txt")
        with open(cls.probe, "wb") as f:
            f.write(b"abc")
        cls.wrapper = os.path.join(cls.scratch, "keep-exit-code")
        with open(cls.wrapper, "w") as f:
            f.write('#!/bin/sh\n"$KORVANTIS_WRAPPED" "$@"\necho $? > "$KORVANTIS_EXIT_FILE"\n')
        os.chmod(cls.wrapper, 0o755)
        # A signed-in state to start from: the token in the secret store, the
        # service's address in the cache file and the group stores.
        first = Korvantis(home=cls.home).start()
        try:
            answer = first.invoke("sync_app_group_auth", {"token": "hostile-start-token",
                                                          "serverUrl": "http://127.0.0.1:9/"})
            assert answer == {"value": None}, answer
        finally:
            first.quit()
        cls.cache = os.path.join(cls.home, APP_DIR, "credentials.json")
        with open(cls.cache, "rb") as f:
            cls.cache_bytes = f.read()
        cls.plists = {group: group_plist(cls.home, group) for group in (PREFIXED, PLAIN)}
        cls.plist_bytes = {}
        for group, path in cls.plists.items():
            with open(path, "rb") as f:
                cls.plist_bytes[group] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.keyring.stop()
        shutil.rmtree(cls.home, ignore_errors=True)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def restore(self):
        for path, data in [(self.cache, self.cache_bytes)] + [(self.plists[g], self.plist_bytes[g])
                                                               for g in self.plists]:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.unlink(path)
            with open(path, "wb") as f:
                f.write(data)

    def start_and_terminate(self, env=None, cwd=None):
        """Starts the program under WebDriver. Once set-up (the credential
        hand-over included) has run and the page is up, an ordinary call must
        be answered; then SIGTERM must end the program through its own loop:
        code 0, where a loop that never took the request up would end by the
        signal, or not at all. (It takes 0.7 s, most of it the storage flush;
        the limit only tells a hang from a busy machine.) The program runs
        under a shell that keeps its exit code, which the driver would take."""
        exit_file = os.path.join(self.scratch, "exit-code")
        if os.path.exists(exit_file):
            os.unlink(exit_file)
        app = Korvantis(binary=self.wrapper, home=self.home, cwd=cwd,
                        env=dict(env or {}, KORVANTIS_WRAPPED=default_binary(), KORVANTIS_EXIT_FILE=exit_file))
        app.start()
        try:
            self.assertEqual(app.invoke("compute_file_checksum", {"path": self.probe}), {"value": ABC_SHA256})
            shell = app.program_pid()
            program = int(subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()[0])
            os.kill(program, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while not (os.path.exists(exit_file) and os.path.getsize(exit_file) > 0):
                self.assertLess(time.monotonic(), deadline, "SIGTERM did not end the program")
                time.sleep(0.05)
            with open(exit_file) as f:
                self.assertEqual(f.read().strip(), "0")
        finally:
            app.quit()

    def test_start_with_stores_that_are_not_small_regular_files(self):
        cases = [("prefixed group's list", self.plists[PREFIXED], "directory"),
                 ("prefixed group's list", self.plists[PREFIXED], "fifo"),
                 ("plain group's list", self.plists[PLAIN], "link to /dev/zero"),
                 ("credential cache", self.cache, "fifo"),
                 ("credential cache", self.cache, "link to /dev/zero")]
        for what, path, kind in cases:
            with self.subTest(what=what, kind=kind):
                self.restore()
                replace_with(path, kind)
                self.start_and_terminate()

    def test_empty_or_relative_home_falls_back_to_the_users_home(self):
        for home in ("", "relative/home"):
            with self.subTest(home=home):
                scratch = tempfile.mkdtemp(prefix="korvantis-empty-home-")
                try:
                    cwd = os.path.join(scratch, "cwd")
                    os.mkdir(cwd)
                    # The user's home from the password database is shared with
                    # whatever else runs here: the program's folders, its
                    # single-instance lock included, stay in the scratch folder.
                    xdg = {name: os.path.join(scratch, name.lower()) for name in
                           ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")}
                    os.mkdir(xdg["XDG_RUNTIME_DIR"], 0o700)
                    self.start_and_terminate(dict(HOME=home, **xdg), cwd=cwd)
                    # Nothing was written relative to the folder it started in.
                    self.assertEqual(os.listdir(cwd), [])
                finally:
                    shutil.rmtree(scratch, ignore_errors=True)


class UnusableHome(unittest.TestCase):
    """A HOME the program cannot keep its data under is a fatal stop: the panic
    report is written and the process ends with code 101, not by a signal."""

    def test_fatal_stop_ends_with_code_101_and_a_report(self):
        scratch = tempfile.mkdtemp(prefix="korvantis-unusable-home-")
        try:
            a_file = os.path.join(scratch, "a-file")
            with open(a_file, "w") as f:
                f.write("x")
            for home in (a_file, "/proc/self/fdinfo"):
                with self.subTest(home=home):
                    tmp = tempfile.mkdtemp(dir=scratch)
                    env = dict(os.environ, HOME=home, TMPDIR=tmp)
                    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "WEBKIT_INSPECTOR_SERVER"):
                        env.pop(name, None)
                    proc = subprocess.run([default_binary()], env=env, cwd=scratch, capture_output=True, timeout=60)
                    self.assertEqual(proc.returncode, 101, proc.stderr.decode(errors="replace"))
                    self.assertTrue(os.path.exists(os.path.join(tmp, "korvantis_desktop_panic.json")))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
