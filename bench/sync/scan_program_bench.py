"""Local scan through the whole stack (page -> bridge -> file system) of the
real program, against a native walk of the same tree, in one run.

The page walks the tree as the sync engine's scan does: one listing per
folder with each entry's status, exact times, inode and badge attribute (one
text, turned into entries as the page does), folders entered depth first, one
after another. The native walk is GNU find printing each entry's size,
modification and change times and inode (lstat per entry; it reads no
attribute, which the listing does). Trees of 1k, 10k and 100k items;
each figure is the median of a few rounds.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, ".."))
import bench_results  # noqa: E402
from korvantis_driver import Korvantis  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SIZES = [(10, 100), (20, 500), (100, 1000)]

WALK_JS = """
const root = arguments[0]; const done = arguments[arguments.length - 1];
const post = (m) => window.webkit.messageHandlers.bridge.postMessage(m);
(async () => {
  let items = 0, calls = 0, bytes = 0;
  const t0 = performance.now();
  async function walk(dir) {
    calls++;
    const listed = await post({ plugin: 'fs', op: 'read_dir', args: { path: dir, withStatus: true, withIdentity: true, xattr: 'user.korvantis.status' } });
    bytes += listed.length;
    // As the sync's file-system port turns the listing's text into entries:
    // name, kind, size, time, exact time, inode, change time and badge.
    const fields = listed === '' ? [] : listed.split('/');
    const entries = [];
    for (let i = 0; i + 7 < fields.length; i += 8) {
      const kind = fields[i + 1];
      entries.push({ name: fields[i], isDirectory: kind === 'd', isFile: kind === 'f', isSymlink: kind === 'l', size: Number(fields[i + 2]), mtime: Number(fields[i + 3]),
                     mtimeNs: fields[i + 4], ino: fields[i + 5], ctimeNs: fields[i + 6], badge: fields[i + 7] });
    }
    for (const e of entries) {
      items++;
      if (e.isDirectory) await walk(dir + '/' + e.name);
    }
  }
  await walk(root);
  done({ ms: performance.now() - t0, items, calls, bytes });
})().catch((e) => done({ error: String(e) }));
"""


def make_tree(root, folders, per):
    for f in range(folders):
        d = os.path.join(root, "d%d" % f)
        os.makedirs(d)
        for i in range(per):
            with open(os.path.join(d, "file-%05d.txt" % i), "w") as fh:
                fh.write("generated\n")


def native(root):
    t = time.perf_counter()
    out = subprocess.run(["find", root, "-mindepth", "1", "-printf", "%s %T@ %C@ %i\\n"], check=True, capture_output=True).stdout
    return (time.perf_counter() - t) * 1000, out.count(b"\n")


def main():
    app = Korvantis(timeout=600).start()
    base = tempfile.mkdtemp(prefix="korvantis-scan-bench-")
    try:
        print("Local scan through the program's bridge vs a native walk (GNU find, lstat per entry), median of %d" % ROUNDS)
        for folders, per in SIZES:
            root = os.path.join(base, "t%d" % (folders * per))
            make_tree(root, folders, per)
            ours, ref, info = [], [], None
            for _ in range(ROUNDS):
                r = app.execute_async(WALK_JS, root)
                if "error" in r:
                    raise RuntimeError(r["error"])
                ours.append(r["ms"])
                info = r
                ms, n = native(root)
                ref.append(ms)
                if n != r["items"]:
                    raise RuntimeError("the page saw %d items, find %d" % (r["items"], n))
            o, f = sorted(ours)[len(ours) // 2], sorted(ref)[len(ref) // 2]
            print("scan %7d items  %8.1f ms  reference %8.1f ms  ratio %5.2f   (%d bridge calls, %.1f MB of answers)"
                  % (info["items"], o, f, o / f, info["calls"], info["bytes"] / 1e6))
            bench_results.record("scan through the program's bridge", "scan %d items" % info["items"], o, "ms", f,
                                 "GNU find, lstat per entry", "<= 3x" if folders * per >= 100000 else "")
    finally:
        app.quit()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
