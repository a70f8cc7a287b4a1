"""What the benchmarks read of running processes from /proc: CPU ticks,
resident memory and the processes a program started. A process or thread
that has gone counts as zero."""

import os

TICK = os.sysconf("SC_CLK_TCK")


def ticks(stat_path):
    """utime + stime of a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file."""
    try:
        with open(stat_path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def thread_ticks(pid):
    """(main thread, every other thread) CPU ticks of process pid."""
    main = ticks("/proc/%d/task/%d/stat" % (pid, pid))
    try:
        tids = [t for t in os.listdir("/proc/%d/task" % pid) if int(t) != pid]
    except OSError:
        tids = []
    return main, sum(ticks("/proc/%d/task/%s/stat" % (pid, t)) for t in tids)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def children(pid):
    """The processes pid started itself."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    """(pid, name) of every process below pid, however deep."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(entry), comm))
            out += descendants(int(entry))
    return out
