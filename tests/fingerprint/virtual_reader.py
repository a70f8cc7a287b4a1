"""A fingerprint reader for tests, without hardware: the system's fingerprint
daemon (fprintd) with libfprint's virtual device, on a system bus of its own.

The bus is a private dbus-daemon with a system-bus configuration, so neither
the daemon nor the program under test ever reaches the machine's own system
bus; polkit's answers for fprintd's actions come from python-dbusmock's polkitd
template, which allows exactly the verify and enrol actions. Prints are kept in
the run's own folder.

The virtual device takes its scans from a socket: "SCAN <print>" presents a
finger (the same name as an enrolled print matches, another name does not),
"RETRY <code>" asks for another try, "ERROR <code>" fails the operation. It
listens only while a client has claimed the reader, and keeps a scan that
comes before the verification starts until it does.

Run it with Debian's python3 (it needs python3-gi and python3-dbusmock):

    virtual_reader.py [--no-fprintd]

It prints "READY <bus address>" once the bus and polkit (and fprintd) are up,
then answers one line per command read from stdin, "OK ..." or "ERROR <why>":

    start-fprintd | stop-fprintd    the daemon on the bus, or gone from it
    enrol <print>                   enrols <print> as the right index finger of this user
    scan <print>                    presents <print> once a client has claimed the reader
    send <command>                  any other command of the device, the same way
    released                        OK once no client holds the reader
    quit                            ends everything (so does the end of stdin)

ReaderProcess is the same from another Python (the GUI suites), with the
standard library only.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# python3-gi and python3-dbusmock are Debian's packages, installed for Debian's python3.
SYSTEM_PYTHON = "/usr/bin/python3"
FPRINTD = "/usr/libexec/fprintd"
SERVICE = "net.reactivated.Fprint"
DEVICE_IFACE = "net.reactivated.Fprint.Device"
FINGER = "right-index-finger"
ALLOWED_ACTIONS = ["net.reactivated.fprint.device.verify", "net.reactivated.fprint.device.enroll"]

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


def available():
    """Why this machine cannot run the reader, or None when it can."""
    for path in (SYSTEM_PYTHON, FPRINTD, shutil.which("dbus-daemon") or "/usr/bin/dbus-daemon"):
        if not os.path.exists(path):
            return path + " is missing"
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import gi, dbusmock"], capture_output=True)
    if probe.returncode != 0:
        return "python3-gi or python3-dbusmock is missing"
    return None


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


class ReaderProcess:
    """The reader served by this file as a child process, for callers without gi."""

    def __init__(self, fprintd=True, timeout=30):
        self.timeout = timeout
        cmd = [SYSTEM_PYTHON, os.path.abspath(__file__)] + ([] if fprintd else ["--no-fprintd"])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("READY "):
            self.close()
            raise RuntimeError("the virtual reader did not start: " + line)
        self.bus_address = line.split(" ", 1)[1]

    def command(self, *words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("OK"):
            raise RuntimeError("virtual reader: %s: %s" % (" ".join(words), answer or "no answer"))
        return answer[2:].strip()

    def enrol(self, name):
        self.command("enrol", name)

    def scan(self, name):
        self.command("scan", name)

    def close(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None


class Reader:
    """The bus, polkit and fprintd of one run (in this process: needs gi)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvantis-fprint-")
        self.bus_socket = os.path.join(self.dir, "system_bus_socket")
        self.device_socket = os.path.join(self.dir, "reader")
        self.bus_address = "unix:path=" + self.bus_socket
        self.procs = {}
        self.bus = None

    def _spawn(self, name, cmd, **env):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        full_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address, **env)
        self.procs[name] = subprocess.Popen(cmd, env=full_env, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        log.close()

    def _stop(self, name):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def _has_owner(self, name):
        from gi.repository import GLib
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (name,)), None, 0, 5000, None)
        return reply.unpack()[0]

    def start(self, fprintd=True):
        from gi.repository import Gio, GLib
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(socket=self.bus_socket))
        self._spawn("dbus-daemon", ["dbus-daemon", "--nofork", "--config-file=" + config])
        wait_until(lambda: os.path.exists(self.bus_socket), 10, "the bus")
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._spawn("polkitd", [SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template", "polkitd"])
        wait_until(lambda: self._has_owner("org.freedesktop.PolicyKit1"), 15, "polkit")
        self.bus.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                           "org.freedesktop.DBus.Mock", "SetAllowed", GLib.Variant("(as)", (ALLOWED_ACTIONS,)),
                           None, 0, 5000, None)
        if fprintd:
            self.start_fprintd()
        return self

    def start_fprintd(self):
        if "fprintd" in self.procs:
            return
        prints = os.path.join(self.dir, "prints")
        os.makedirs(prints, exist_ok=True)
        self._spawn("fprintd", [FPRINTD, "--no-timeout"], FP_VIRTUAL_DEVICE=self.device_socket,
                    STATE_DIRECTORY=prints)
        wait_until(lambda: self._has_owner(SERVICE), 15, "fprintd")

    def stop_fprintd(self):
        self._stop("fprintd")
        wait_until(lambda: not self._has_owner(SERVICE), 10, "fprintd to leave the bus")

    def device(self):
        from gi.repository import Gio
        reply = self.bus.call_sync(SERVICE, "/net/reactivated/Fprint/Manager", "net.reactivated.Fprint.Manager",
                                   "GetDefaultDevice", None, None, 0, 5000, None)
        return Gio.DBusProxy.new_sync(self.bus, Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES, None, SERVICE,
                                      reply.unpack()[0], DEVICE_IFACE, None)

    def send(self, command, timeout=20):
        """Sends a command to the device once it listens (a client has claimed it)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(self.device_socket)
                    s.sendall(command.encode())
                return
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise RuntimeError("nobody claimed the reader")
                time.sleep(0.05)

    def enrol(self, name):
        from gi.repository import GLib
        dev = self.device()
        loop = GLib.MainLoop()
        results = []

        def on_signal(_proxy, _sender, signal, params):
            if signal != "EnrollStatus":
                return
            result, done = params.unpack()
            results.append(result)
            if done:
                loop.quit()
            else:
                self.send("SCAN " + name)

        handler = dev.connect("g-signal", on_signal)
        dev.call_sync("Claim", GLib.Variant("(s)", ("",)), 0, 5000, None)
        try:
            dev.call_sync("EnrollStart", GLib.Variant("(s)", (FINGER,)), 0, 5000, None)
            self.send("SCAN " + name)
            timed_out = []

            def give_up():
                timed_out.append(True)
                loop.quit()
                return False

            timer = GLib.timeout_add_seconds(20, give_up)
            loop.run()
            if not timed_out:
                GLib.source_remove(timer)
            dev.call_sync("EnrollStop", None, 0, 5000, None)
        finally:
            dev.disconnect(handler)
            dev.call_sync("Release", None, 0, 5000, None)
        if not results or results[-1] != "enroll-completed":
            raise RuntimeError("enrolment ended with " + (results[-1] if results else "nothing"))

    def released(self):
        """Whether another client can take the reader now."""
        from gi.repository import GLib
        dev = self.device()
        try:
            dev.call_sync("Claim", GLib.Variant("(s)", ("",)), 0, 5000, None)
        except GLib.Error as e:
            if "AlreadyInUse" in str(e):
                return False
            raise
        dev.call_sync("Release", None, 0, 5000, None)
        return True

    def stop(self):
        for name in ("fprintd", "polkitd", "dbus-daemon"):
            self._stop(name)
        if os.environ.get("KORVANTIS_KEEP_FPRINT_LOGS"):
            sys.stderr.write("virtual reader logs kept in %s\n" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def serve(fprintd):
    reader = Reader()
    try:
        reader.start(fprintd=fprintd)
    except Exception as e:  # noqa: BLE001 - the caller reads why from the first line
        print("ERROR %s" % e, flush=True)
        reader.stop()
        return 1
    print("READY " + reader.bus_address, flush=True)
    try:
        for line in sys.stdin:
            words = line.split(None, 1)
            if not words:
                continue
            verb, arg = words[0], (words[1].strip() if len(words) > 1 else "")
            try:
                if verb == "quit":
                    print("OK", flush=True)
                    break
                elif verb == "start-fprintd":
                    reader.start_fprintd()
                elif verb == "stop-fprintd":
                    reader.stop_fprintd()
                elif verb == "enrol":
                    reader.enrol(arg)
                elif verb == "scan":
                    reader.send("SCAN " + arg)
                elif verb == "send":
                    reader.send(arg)
                elif verb == "released":
                    wait_until(reader.released, 10, "the reader to be released")
                else:
                    raise RuntimeError("unknown command " + verb)
                print("OK", flush=True)
            except Exception as e:  # noqa: BLE001 - every failure is an answer
                print("ERROR %s" % str(e).replace("\n", " "), flush=True)
    finally:
        reader.stop()
    return 0


if __name__ == "__main__":
    sys.exit(serve(fprintd="--no-fprintd" not in sys.argv[1:]))
