#!/usr/bin/env python3
"""Random sequences of file operations, done alike on two folders, the drive's
mount and a local folder, with every result compared: return values, errno,
bytes read, sizes, modes and listings. Any difference is a fault of the drive,
not of the local disk, which is what POSIX programs expect.

    mount_fuzz.py MOUNT_DIR LOCAL_DIR SEED OPS

Each seed works in a folder "run-SEED" of its own under both. Exit status 0
when both sides agreed throughout; 1 with the seed, the operation and the
operations before it on standard output otherwise.
"""
import errno
import hashlib
import os
import random
import stat
import sys
import time

NAMES = ["a", "b", "c", "d/x", "d/y", "e/z"]
FOLDERS = ["d", "e"]
# POSIX lets a rename onto a folder that is not empty answer either.
SAME = {errno.ENOTEMPTY: errno.EEXIST}


def outcome(call):
    try:
        value = call()
    except OSError as e:
        return ("errno", SAME.get(e.errno, e.errno))
    return ("ok", value)


class Side:
    def __init__(self, root):
        self.root = root
        self.fds = {}

    def path(self, name):
        return os.path.join(self.root, name)


class Mismatch(Exception):
    pass


class Fuzz:
    def __init__(self, mount, local, seed):
        self.rng = random.Random(seed)
        self.sides = [Side(mount), Side(local)]
        self.trace = []
        self.next_handle = 0

    def both(self, what, call):
        """Runs call(side) on both sides; the results must be equal."""
        self.trace.append(what)
        results = [outcome(lambda s=s: call(s)) for s in self.sides]
        if results[0] != results[1]:
            raise Mismatch("%s: %s" % (what, difference(results[0], results[1])))
        return results[0]

    # ---- operations -------------------------------------------------------

    def op_open(self):
        name = self.rng.choice(NAMES)
        access = self.rng.choice([os.O_RDONLY, os.O_WRONLY, os.O_RDWR])
        extra = 0
        for flag in (os.O_CREAT, os.O_TRUNC, os.O_EXCL, os.O_APPEND):
            if self.rng.random() < 0.3:
                extra |= flag
        if access == os.O_RDONLY:
            extra &= ~(os.O_TRUNC | os.O_APPEND)  # unspecified by POSIX together with read-only
        flags = access | extra
        fds = []

        def opening(s):
            fds.append(os.open(s.path(name), flags | os.O_CLOEXEC, 0o640))
            return "a descriptor"

        result = self.both("open(%s, %s) as #%d" % (name, flags_text(flags), self.next_handle), opening)
        if result[0] == "ok":
            # Each side's own descriptor under one handle number.
            self.sides[0].fds[self.next_handle], self.sides[1].fds[self.next_handle] = fds
            self.next_handle += 1
        return result

    def fd_op(self, describe, call):
        if not self.sides[0].fds:
            return self.op_open()
        handle = self.rng.choice(sorted(self.sides[0].fds))
        return self.both(describe(handle), lambda s: call(s, s.fds[handle]))

    def op_write(self):
        data = bytes(self.rng.randrange(256) for _ in range(self.rng.choice([1, 7, 100, 5000, 70000])))
        offset = self.rng.choice([None, 0, 3, 4096, 10000, 131072])
        if offset is None:
            return self.fd_op(lambda h: "write(#%d, %d bytes)" % (h, len(data)), lambda s, fd: os.write(fd, data))
        return self.fd_op(lambda h: "pwrite(#%d, %d bytes at %d)" % (h, len(data), offset),
                          lambda s, fd: os.pwrite(fd, data, offset))

    def op_read(self):
        size = self.rng.choice([1, 10, 4096, 200000])
        offset = self.rng.choice([None, 0, 5, 4095, 70000])
        if offset is None:
            return self.fd_op(lambda h: "read(#%d, %d)" % (h, size), lambda s, fd: os.read(fd, size))
        return self.fd_op(lambda h: "pread(#%d, %d at %d)" % (h, size, offset), lambda s, fd: os.pread(fd, size, offset))

    def op_seek(self):
        offset, whence = self.rng.choice([(0, os.SEEK_SET), (100, os.SEEK_SET), (0, os.SEEK_END), (-3, os.SEEK_CUR)])

        def seek(s, fd):
            # Offsets in a folder are each file system's own (ext4 answers a hash's end).
            if stat.S_ISDIR(os.fstat(fd).st_mode):
                return "a folder"
            return os.lseek(fd, offset, whence)

        return self.fd_op(lambda h: "lseek(#%d, %d, %d)" % (h, offset, whence), seek)

    def op_ftruncate(self):
        size = self.rng.choice([0, 1, 4096, 100000])
        return self.fd_op(lambda h: "ftruncate(#%d, %d)" % (h, size), lambda s, fd: os.ftruncate(fd, size))

    def op_fsync(self):
        return self.fd_op(lambda h: "fsync(#%d)" % h, lambda s, fd: os.fsync(fd))

    def op_fstat(self):
        return self.fd_op(lambda h: "fstat(#%d)" % h, lambda s, fd: stat_of(os.fstat(fd)))

    def op_close(self):
        if not self.sides[0].fds:
            return self.op_open()
        handle = self.rng.choice(sorted(self.sides[0].fds))
        result = self.both("close(#%d)" % handle, lambda s: os.close(s.fds[handle]))
        for s in self.sides:
            del s.fds[handle]
        return result

    def op_stat(self):
        name = self.rng.choice(NAMES + FOLDERS)
        return self.both("stat(%s)" % name, lambda s: stat_of(os.stat(s.path(name))))

    def op_rename(self):
        source = self.rng.choice(NAMES + FOLDERS)
        target = self.rng.choice(NAMES + FOLDERS)
        return self.both("rename(%s, %s)" % (source, target), lambda s: os.rename(s.path(source), s.path(target)))

    def op_unlink(self):
        name = self.rng.choice(NAMES + FOLDERS)
        return self.both("unlink(%s)" % name, lambda s: os.unlink(s.path(name)))

    def op_mkdir(self):
        name = self.rng.choice(FOLDERS)
        return self.both("mkdir(%s)" % name, lambda s: os.mkdir(s.path(name), 0o750))

    def op_rmdir(self):
        name = self.rng.choice(FOLDERS)
        return self.both("rmdir(%s)" % name, lambda s: os.rmdir(s.path(name)))

    def op_list(self):
        name = self.rng.choice(["."] + FOLDERS)
        return self.both("listdir(%s)" % name, lambda s: sorted(os.listdir(s.path(name))))

    def op_chmod(self):
        name = self.rng.choice(NAMES)
        mode = self.rng.choice([0o600, 0o644, 0o755])
        return self.both("chmod(%s, %o)" % (name, mode), lambda s: os.chmod(s.path(name), mode))

    def op_pause(self):
        # Longer than the drive's quiet delay: sends of closed files run
        # while the next operations come.
        self.trace.append("pause")
        time.sleep(0.4)

    # ---- driving --------------------------------------------------------------

    def run(self, count):
        weights = {
            self.op_open: 14, self.op_write: 14, self.op_read: 10, self.op_seek: 3, self.op_ftruncate: 3,
            self.op_fsync: 3, self.op_fstat: 6, self.op_close: 10, self.op_stat: 6, self.op_rename: 8,
            self.op_unlink: 6, self.op_mkdir: 2, self.op_rmdir: 2, self.op_list: 5, self.op_chmod: 2,
            self.op_pause: 1,
        }
        ops, w = zip(*weights.items())
        for s in self.sides:
            os.makedirs(s.root)
            for folder in FOLDERS:
                os.mkdir(s.path(folder), 0o750)
        for _ in range(count):
            self.rng.choices(ops, w)[0]()
        for handle in sorted(self.sides[0].fds):
            self.both("close(#%d)" % handle, lambda s: os.close(s.fds[handle]))
        for s in self.sides:
            s.fds.clear()
        self.both("the whole tree", lambda s: tree_of(s.root))


def shown(value):
    """A result as a line: long bytes by their length and digest."""
    if isinstance(value, bytes) and len(value) > 48:
        return "<%d bytes, sha1 %s>" % (len(value), hashlib.sha1(value).hexdigest()[:12])
    if isinstance(value, (list, tuple)):
        return "(" + ", ".join(shown(v) for v in value) + ")"
    return repr(value)


def difference(drive, local):
    """What differs between two results; for trees, only the paths that do."""
    def is_tree(value):
        return isinstance(value, list) and all(isinstance(v, tuple) and len(v) == 2 for v in value)

    if drive[0] == local[0] == "ok" and is_tree(drive[1]) and is_tree(local[1]):
        a, b = dict(drive[1]), dict(local[1])
        lines = []
        for path in sorted(set(a) | set(b)):
            if a.get(path, "absent") != b.get(path, "absent"):
                lines.append("  %s: drive %s, local disk %s" % (path, shown(a.get(path, "absent")), shown(b.get(path, "absent"))))
        if lines:
            return "\n" + "\n".join(lines)
    return "drive %s, local disk %s" % (shown(drive), shown(local))


def flags_text(flags):
    names = [{os.O_RDONLY: "O_RDONLY", os.O_WRONLY: "O_WRONLY", os.O_RDWR: "O_RDWR"}[flags & 3]]
    for flag, text in ((os.O_CREAT, "O_CREAT"), (os.O_TRUNC, "O_TRUNC"), (os.O_EXCL, "O_EXCL"), (os.O_APPEND, "O_APPEND")):
        if flags & flag:
            names.append(text)
    return "|".join(names)


def stat_of(st):
    kind = "folder" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else "other"
    # A folder's size is the file system's own business.
    return (kind, st.st_size if kind == "file" else None, stat.S_IMODE(st.st_mode))


def tree_of(root):
    out = []
    for folder, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(files):
            p = os.path.join(folder, name)
            with open(p, "rb") as f:
                out.append((os.path.relpath(p, root), f.read()))
        out.append((os.path.relpath(folder, root) + "/", None))
    return out


def main():
    mount, local, seed, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    folder = "run-%d" % seed
    fuzz = Fuzz(os.path.join(mount, folder), os.path.join(local, folder), seed)

    try:
        fuzz.run(count)
    except Mismatch as e:
        print("seed %d, operation %d: %s" % (seed, len(fuzz.trace), e))
        print("before it:")
        for line in fuzz.trace[-40:-1]:
            print("   ", line)
        if os.environ.get("KORVANTIS_FUZZ_TRACE"):
            with open(os.environ["KORVANTIS_FUZZ_TRACE"], "w") as out:
                out.write("\n".join(fuzz.trace) + "\n")
        sys.exit(1)
    print("seed %d: %d operations alike" % (seed, len(fuzz.trace)))


if __name__ == "__main__":
    main()
