#!/usr/bin/env python3
"""Runs one GUI suite; runs it once more only when the driven web process died.

WebKit's web process, under automation on a machine without a GPU, now and
then dies inside WebKit or the software rasterizer (the kernel logs a segfault
in SkiaGPUWorker or swrast_dri.so, or a trap in libwebkit2gtk). The WebDriver
then answers "invalid session id" (at times "session deleted because of page
crash or hang"). That is no verdict on the program, so the suite gets one more
run, said loudly in the log. Any other failure, or a second crash, fails the
suite."""

import subprocess
import sys

CRASH = "invalid session id"


def run(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = []
    for line in iter(proc.stdout.readline, b""):
        sys.stdout.buffer.write(line)
        sys.stdout.flush()
        seen.append(line)
    return proc.wait(), b"".join(seen).decode(errors="replace")


def main():
    argv = [sys.executable] + sys.argv[1:]
    status, output = run(argv)
    if status != 0 and CRASH in output:
        print("\n== the driven web process crashed (see above); the suite runs once more\n", flush=True)
        status, _ = run(argv)
    return status


if __name__ == "__main__":
    sys.exit(main())
