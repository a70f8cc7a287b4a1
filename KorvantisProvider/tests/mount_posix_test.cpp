// The drive mounted through the provider host, used the way programs use a
// local disk: names that change at once, files used while their name is
// gone, temporary files, forks, databases, and several programs on one file at
// once. Skipped where FUSE cannot mount.
#include "mount_fixture.h"

// Runs ordinary Python and shell programs on the mounted drive and checks both what they see at
// once and what later arrives on the service. Each test seeds entries and mounts, lets a program
// work and assert on its own, then calls wait_until_sent before it trusts the service's side. That
// order matters because saved bytes wait in the host's pending store for the upload delay, 300 ms
// here, so names, contents, trash and upload counts read earlier could still change. Upload counts
// start from the clearing of the request counters after the mount.
TEST_F(Mount, AFileReadThroughItsHandleAfterItsNameWasRemovedKeepsTheHostAlive) {
  seed_and_mount(json::array({{{"name", "seeded.txt"}, {"content", "from the service"}}}));
  // One saved a moment ago (its bytes still here) and one from the service.
  auto [code, out] = python(R"PY(import os, sys, time
for name, text in ((sys.argv[1] + "/x.txt", None), (sys.argv[1] + "/seeded.txt", "from the service")):
    if text is None:
        open(name, "w").write("old")
        time.sleep(0.1)
        text = "old"
    fd = os.open(name, os.O_RDONLY)
    os.unlink(name)
    assert not os.path.exists(name), "the name is gone at once"
    assert os.read(fd, 100).decode() == text
    st = os.fstat(fd)
    assert st.st_size == len(text) and st.st_nlink == 0, (st.st_size, st.st_nlink)
    os.close(fd)
print("ok")

)PY", {mount_point.string()});
  // The helper merges standard error into the output, so a failed Python assert shows its
  // traceback in this comparison.
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(code, 0);
  // The host still serves.
  EXPECT_EQ(sh("ls -a " + in_mount("")).first, 0);
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{});
  // x.txt is unlinked about 0.1 s after its save, inside the 300 ms upload delay, so seeded.txt is
  // the one name with a service entry to trash.
  EXPECT_EQ(names_in_trash(), std::set<std::string>{"seeded.txt"}) << "x.txt never reached the service";
}

// Covers a rename onto a name that a reader still holds open, once with a replacement whose bytes
// are still local and once with one already uploaded. The reader must keep the old bytes, size,
// time and mode, while a new open gets the new ones.
TEST_F(Mount, AFileReplacedWhileOpenKeepsItsBytesForItsReaders) {
  seed_and_mount(json::array({{{"name", "doc.txt"}, {"content", "version one"}},
                              {{"name", "log.txt"}, {"content", "the old log"}}}));
  // The descriptor is opened but not read before the rename, so the old bytes must still be
  // obtainable after the name has moved on. Both one-second sleeps outlast the 300 ms delay: the
  // first lets the replacement upload under its .new name, the second lets sending go on while the
  // old descriptor is open.
  auto [code, out] = python(R"PY(import os, sys, time
d = sys.argv[1]
def replace(name, text, sent_first):
    os.chmod(os.path.join(d, name), 0o600)  # a mode the host keeps for the entry
    fd = os.open(os.path.join(d, name), os.O_RDONLY)  # nothing read yet
    old = os.fstat(fd)
    new = os.path.join(d, name + ".new")
    open(new, "w").write(text)
    if sent_first:
        time.sleep(1)  # on the service before it takes the name
    os.rename(new, os.path.join(d, name))
    time.sleep(1)  # and the replacement goes up meanwhile
    got, st = os.pread(fd, 100, 0).decode(), os.fstat(fd)
    assert (st.st_size, st.st_mtime, st.st_mode) == (old.st_size, old.st_mtime, old.st_mode), (name, st, old)
    os.close(fd)
    return got, open(os.path.join(d, name)).read()
# An editor's save: bytes written here take the name of an open file.
print(replace("doc.txt", "version two, longer", False))
# A file already sent takes the name.
print(replace("log.txt", "the new log", True))

)PY", {mount_point.string()});
  EXPECT_EQ(code, 0) << out;
  // Each tuple holds the old descriptor's bytes first, then those of a fresh open by name.
  EXPECT_EQ(out, "('version one', 'version two, longer')\n('the old log', 'the new log')\n");
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), (std::set<std::string>{"doc.txt", "log.txt"}));
  EXPECT_EQ(contents_on_service(std::nullopt, "doc.txt"), "version two, longer");
  EXPECT_EQ(contents_on_service(std::nullopt, "log.txt"), "the new log");
}

// Checks that creating, renaming and removing show in the listing at once, even with a descriptor
// open, and that the service sees just the outcome.
TEST_F(Mount, NamesChangeAtOnceWhileFilesAreOpen) {
  seed_and_mount(json::array({{{"name", "kept.txt"}, {"content", "kept"}}}));
  harness("DELETE", "requests");
  auto [code, out] = python(R"PY(import os, sys
d = sys.argv[1]
p = os.path.join(d, "new.txt")
f = open(p, "w"); f.write("draft")
assert "new.txt" in os.listdir(d), "an open new file is listed"
os.rename(p, os.path.join(d, "renamed.txt"))
assert "renamed.txt" in os.listdir(d) and "new.txt" not in os.listdir(d)
f.write(" and more"); f.close()
assert open(os.path.join(d, "renamed.txt")).read() == "draft and more"
# Removed before it was closed: never sent.
g = open(os.path.join(d, "scratch.tmp"), "w"); g.write("temporary")
os.unlink(os.path.join(d, "scratch.tmp"))
assert not os.path.exists(os.path.join(d, "scratch.tmp"))
g.write(" still writable"); g.close()
# A name removed can be created again at once.
for i in range(20):
    q = os.path.join(d, "again.txt")
    open(q, "w").write(str(i))
    os.unlink(q)
    assert not os.path.exists(q)
    fd = os.open(q, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    os.close(fd)
    os.unlink(q)
os.unlink(os.path.join(d, "kept.txt"))
assert not os.path.exists(os.path.join(d, "kept.txt"))
print(sorted(os.listdir(d)))

)PY", {mount_point.string()});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "['renamed.txt']\n");
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"renamed.txt"});
  EXPECT_EQ(contents_on_service(std::nullopt, "renamed.txt"), "draft and more");
  // The loop creates again.txt 40 times, twice in each of 20 rounds, and scratch.tmp is unlinked
  // while open. None of these may cost an upload; renamed.txt goes up once, under its final name.
  EXPECT_EQ(uploads_sent(), 1) << "only the file that was kept was sent";
  EXPECT_EQ(names_in_trash(), std::set<std::string>{"kept.txt"});
}

TEST_F(Mount, TemporaryFilesAndForkedWritersWorkAsOnALocalDisk) {
  seed_and_mount(json::array());
  harness("DELETE", "requests");
  // The 0.8 s sleep is longer than the 300 ms upload delay. If the child's close counted as the
  // last one, the file would go up holding just "before fork" and again after the parent's close,
  // which the upload count of 1 would catch.
  auto [code, out] = python(R"PY(import os, sys, tempfile, time
d = sys.argv[1]
with tempfile.TemporaryFile(dir=d) as t:
    t.write(b"x" * 100000); t.seek(0)
    assert len(t.read()) == 100000
with tempfile.NamedTemporaryFile(dir=d) as n:
    n.write(b"named")
# A child that closes its copy of the descriptor ends nothing for the parent,
# even when the parent then writes for longer than the upload delay.
f = open(os.path.join(d, "forked.log"), "w")
f.write("before fork\n"); f.flush()
pid = os.fork()
if pid == 0:
    f.close()
    os._exit(0)
os.waitpid(pid, 0)
time.sleep(0.8)
f.write("after the child\n"); f.close()
print(sorted(os.listdir(d)))

)PY", {mount_point.string()});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "['forked.log']\n");
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"forked.log"});
  EXPECT_EQ(contents_on_service(std::nullopt, "forked.log"), "before fork\nafter the child\n");
  EXPECT_EQ(uploads_sent(), 1) << "the file is sent once, whole, after its last close";
  EXPECT_TRUE(names_in_trash().empty()) << "no temporary file reached the service";
}

// Truncations by name alone come without a descriptor, in the middle of
// writers' and readers' opens and closes of the same file.
TEST_F(Mount, ProgramsWritingTruncatingAndReadingOneFileAtOnceAllSucceed) {
  seed_and_mount(json::array());
  // Six threads make 400 passes each. Writers seek to i * 997 % 20000, so pass 21 writes at 937,
  // and may land past the end that a truncator has just set; truncators use i * 1031 % 30000, so
  // pass 0 empties the file and pass 30 cuts it to 930 bytes.
  auto [code, out] = python(R"PY(import os, sys, threading
d = sys.argv[1]
p = os.path.join(d, "shared.bin")
open(p, "wb").write(b"x" * 10000)
errors = []
def writer(i):
    with open(p, "r+b") as f:
        f.seek(i * 997 % 20000)
        f.write(b"w" * 100)
        if i % 10 == 0:
            os.fsync(f.fileno())
def truncator(i):
    os.truncate(p, i * 1031 % 30000)
def reader(i):
    with open(p, "rb") as f:
        f.read()
def looker(i):
    os.stat(p)
    assert os.listdir(d) == ["shared.bin"]
def run(work):
    try:
        for i in range(400):
            work(i)
    except Exception as e:
        errors.append("%s: %r" % (work.__name__, e))
threads = [threading.Thread(target=run, args=(w,)) for w in (writer, writer, truncator, truncator, reader, looker)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(p, "wb") as f:
    f.write(b"last")
print(errors or "ok")

)PY", {mount_point.string()}, 300);
  ASSERT_EQ(code, 0) << out;
  // An exception in a thread would not change the exit status, so run() collects it and the
  // printed list fails this comparison instead.
  EXPECT_EQ(out, "ok\n");
  wait_until_sent();
  EXPECT_EQ(names_on_service(std::nullopt), std::set<std::string>{"shared.bin"});
  // The interleaving leaves no predictable contents, so the program rewrites the file after
  // joining the threads, which gives one known value to compare.
  EXPECT_EQ(contents_on_service(std::nullopt, "shared.bin"), "last");
}

TEST_F(Mount, SqliteCompletesAThousandTransactionsInEveryJournalMode) {
  seed_and_mount(json::array({{{"name", "db"}, {"children", json::array()}}}));
  harness("DELETE", "requests");
  const std::string program = R"PY(import os, sqlite3, sys
path, mode = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path, isolation_level=None)
assert db.execute("PRAGMA journal_mode=" + mode).fetchone()[0].upper() == mode
db.execute("CREATE TABLE t (i INTEGER PRIMARY KEY, v TEXT)")
for i in range(1000):
    db.execute("BEGIN")
    db.execute("INSERT INTO t (v) VALUES (?)", ("row %d" % i,))
    db.execute("COMMIT")
assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
assert db.execute("SELECT count(*) FROM t").fetchone()[0] == 1000
db.close()
print("ok")
)PY";
  const std::vector<std::string> modes = {"DELETE", "TRUNCATE", "PERSIST", "WAL"};
  for (const auto& mode : modes) {
    auto [code, out] = python(program, {(mount_point / "db" / (mode + ".sqlite")).string(), mode}, 300);
    EXPECT_EQ(code, 0) << mode << ": " << out;
    EXPECT_EQ(out, "ok\n") << mode;
  }
  wait_until_sent();
  // What reached the service is a whole database too, sent once or twice
  // (its journal or log with it where the mode keeps one), not once a save.
  const int uploads = uploads_sent();
  // The four runs commit 4000 inserts in all, so an upload for each commit would far exceed this
  // bound.
  EXPECT_LE(uploads, 12) << "four databases and the files their modes keep";
  EXPECT_LE(trashed_entries().size(), 4u);
  // Must come after wait_until_sent: with the pending store empty and the cached contents removed,
  // the read-only opens below need the bytes from the service.
  for (const auto& f : fs::directory_iterator(scratch / "cache" / "contents")) fs::remove(f.path());
  for (const auto& mode : modes) {
    auto [code, out] = python(R"PY(import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
print(db.execute("PRAGMA integrity_check").fetchone()[0], db.execute("SELECT count(*) FROM t").fetchone()[0])

)PY", {(mount_point / "db" / (mode + ".sqlite")).string()});
    EXPECT_EQ(out, "ok 1000\n") << mode << " as downloaded from the service";
  }
}

// Checks modes through chmod, mkdir and install, before and after an upload, then compares the
// size and use that df reports with the account's figures.
TEST_F(Mount, ModesAreKeptAndTheDriveReportsTheAccountsStorage) {
  seed_and_mount(json::array({{{"name", "tool.sh"}, {"content", "#!/bin/sh\necho hi\n"}}}));
  ASSERT_EQ(sh("chmod +x " + in_mount("tool.sh")).first, 0);
  // Running the file directly, not through an interpreter, proves that the execute bit is honoured
  // as well as shown.
  EXPECT_EQ(sh(in_mount("tool.sh")).second, "hi\n");
  EXPECT_EQ(sh("stat -c %a " + in_mount("tool.sh")).second, "755\n");
  ASSERT_EQ(sh("mkdir -m 0700 " + in_mount("private")).first, 0);
  EXPECT_EQ(sh("stat -c %a " + in_mount("private")).second, "700\n");
  ASSERT_EQ(sh("install -m 0640 /dev/null " + in_mount("private/empty")).first, 0);
  EXPECT_EQ(sh("stat -c %a " + in_mount("private/empty")).second, "640\n");
  wait_until_sent();
  EXPECT_EQ(sh("stat -c %a " + in_mount("private/empty")).second, "640\n") << "the mode outlasts the send";

  const json user = user_on_service();
  // -B1 makes df print bytes, and tail drops its header line.
  auto [code, df] = sh("df -B1 --output=size,used " + in_mount("") + " | tail -1");
  ASSERT_EQ(code, 0) << df;
  std::istringstream words(df);
  uint64_t size = 0, used = 0;
  words >> size >> used;
  ASSERT_TRUE(user.contains("storage_limit")) << user.dump();
  // File system sizes are counted in blocks, so both sides are compared in whole 4096-byte units:
  // a quota of 10000 reported as 8192 gives 2 on both sides.
  EXPECT_EQ(size / 4096, user.at("storage_limit").get<uint64_t>() / 4096) << "the account's quota, not a made-up size";
  const uint64_t counted = user.at("used_storage").get<uint64_t>();
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping below zero.
  // With 8192 reported and 5000 counted, the difference of 3192 passes.
  EXPECT_LE(used > counted ? used - counted : counted - used, 4096u) << "the use the service counts, to a block";
}

// The local service is registered before RUN_ALL_TESTS so that it is set up once ahead of the
// tests; GoogleTest takes ownership of the environment object, which must not be deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LocalService);
  return RUN_ALL_TESTS();
}
