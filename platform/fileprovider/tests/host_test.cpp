// The host's rules that need no mount: names the service may hold, and the
// errno each provider error becomes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <fstream>

#include "content_transfer.h"
#include "drive_fs.h"
#include "pending_store.h"
#include "times_store.h"

namespace fp = fileprovider;
using fileprovider::host::entry_name_for;
using fileprovider::host::errno_for;

// Entry names must be legal in a directory: no slash, no null byte, not empty, not "." or "..",
// and at most 255 bytes. The slash becomes a similar-looking character so the name stays readable,
// while three dots are an ordinary name and pass unchanged.
TEST(HostNames, ServiceNamesBecomeEntryNames) {
  struct Case {
    std::string service, entry;
  };
  // The null-byte case gives its length of 7 explicitly, since a plain C string would end after
  // "nul". In the last case 254 letters plus a two-byte character make 256 bytes; cutting at 255
  // would leave half a character, so the result is 254 bytes long.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b", "a\u2215b"},
      {std::string("nul\0led", 7), "nulled"},
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "..."},
      {std::string(300, 'x'), std::string(255, 'x')},
      // A cut never splits a character.
      {std::string(254, 'x') + "\u00e9", std::string(254, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_name_for(c.service), c.entry) << c.service;
}

// A posix error passes its own code through, as ENOSPC shows, except for code 0: as an errno that
// would mean success, so it becomes EIO. Failures without a closer errno, such as a bad server
// response or a decoding error, also end as EIO.
TEST(HostErrors, ProviderErrorsBecomeErrno) {
  struct Case {
    fp::Error error;
    int expected;
  };
  const Case cases[] = {
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::no_such_item), ENOENT},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::not_authenticated), EACCES},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::server_unreachable), EIO},
      {fp::Error::make(fp::ErrorDomain::cocoa, fp::cocoa_code::file_read_no_permission), EACCES},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::timed_out), ETIMEDOUT},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::cannot_connect_to_host), EIO},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_server_response), EIO},
      {fp::Error::make(fp::ErrorDomain::decoding, 4864), EIO},
      {fp::Error::make(fp::ErrorDomain::posix, ENOSPC), ENOSPC},
      {fp::Error::make(fp::ErrorDomain::posix, 0), EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(errno_for(c.error), c.expected) << c.error.describe();
}

TEST(HostErrors, AFailedSendIsExplainedByCodeAndInWordsForTheUser) {
  using fileprovider::host::reason_for;
  struct Case {
    fp::Error error;
    std::string code, detail, text;  // an empty text: any sentence but the error's own dump
  };
  // For the first case the status number is taken out of the description "HTTP 507" into detail,
  // and the text is a sentence around it. A local file error instead repeats its description in
  // both fields.
  const Case cases[] = {
      {fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::bad_server_response, "HTTP 507"), "service_status",
       "507", "The service answered HTTP 507"},
      {fp::Error::with_description(fp::ErrorDomain::posix, ENOSPC, "No space left on device"), "local_file",
       "No space left on device", "No space left on device"},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::timed_out), "timed_out", "", ""},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::cannot_connect_to_host), "unreachable", "", ""},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::server_unreachable), "unreachable", "", ""},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::not_authenticated), "not_signed_in", "", ""},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::insufficient_quota), "quota_full", "", ""},
      {fp::Error::with_description(fp::ErrorDomain::cocoa, fp::cocoa_code::file_read_no_permission, "Forbidden"),
       "not_allowed", "", "Forbidden"},
      // No code the page knows: the page shows the sentence.
      {fp::Error::with_description(fp::ErrorDomain::decoding, 4864, "The answer is not valid JSON."), "", "",
       "The answer is not valid JSON."},
  };
  for (const auto& c : cases) {
    const auto reason = reason_for(c.error);
    EXPECT_EQ(reason.code, c.code) << c.error.describe();
    EXPECT_EQ(reason.detail, c.detail) << c.error.describe();
    // Cases with an empty text leave the wording free; the two checks after this one still demand
    // a sentence that does not contain the word "Domain".
    if (!c.text.empty()) {
      EXPECT_EQ(reason.text, c.text) << c.error.describe();
    }
    EXPECT_FALSE(reason.text.empty()) << c.error.describe();
    EXPECT_EQ(reason.text.find("Domain"), std::string::npos) << reason.text;
  }
}

// A modification time belongs to an item and a content version together, so new contents do not
// inherit an old time unless carry_over says that they are the same. The test writes through one
// store and reads through a second one on the same file, so what it sees has been through the
// disk.
TEST(HostTimes, KeptPerVersionAcrossReloadsAndRenames) {
  namespace fs = std::filesystem;
  using fileprovider::host::Timestamp;
  using fileprovider::host::TimesStore;
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id may have left.
  const fs::path file = fs::temp_directory_path() / ("times-" + std::to_string(::getpid()));
  fs::remove(file);
  const std::vector<uint8_t> v1{'1'}, v2{'2'};
  Timestamp root;
  {
    TimesStore store(file);
    // The creation time is remembered here because the second store must read it back rather than
    // take a new one.
    root = store.created();
    store.set_modified("7", v1, {981173106, 789000000});
    store.set_modified("8 with space", v1, {1, 2});
    store.carry_over("8 with space", v1, v2);  // renamed: same contents, new version
    store.set_modified("9", v1, {5, 0});
    store.forget("9");
  }
  {
    // Appended after the valid lines, so the reload must skip these and still keep the earlier
    // entry for "7".
    std::ofstream(file, std::ios::app) << "set zz 31 1 2\nset 37 - x y\ngarbage\n";  // damaged lines are skipped
  }
  TimesStore again(file);
  EXPECT_EQ(again.created(), root);
  EXPECT_EQ(again.modified("7", v1), (Timestamp{981173106, 789000000}));
  EXPECT_EQ(again.modified("7", v2), std::nullopt) << "new contents: the time no longer applies";
  // Set under v1 and asked for under v2: the value can come only from carry_over.
  EXPECT_EQ(again.modified("8 with space", v2), (Timestamp{1, 2}));
  EXPECT_EQ(again.modified("9", v1), std::nullopt);
  fs::remove(file);
}

// Unlike a time, a mode is looked up by the item alone, so it holds across content versions. A
// second store on the same file shows that the last value set survives and that a forgotten entry
// stays forgotten.
TEST(HostTimes, ModesAreKeptUntilTheEntryIsForgotten) {
  namespace fs = std::filesystem;
  using fileprovider::host::TimesStore;
  const fs::path file = fs::temp_directory_path() / ("modes-" + std::to_string(::getpid()));
  fs::remove(file);
  {
    TimesStore store(file);
    store.set_mode("7", 0755);
    store.set_mode("8", 0600);
    store.set_mode("8", 0640);  // the last one counts
    store.set_mode("9", 0700);
    store.forget("9");
  }
  TimesStore again(file);
  EXPECT_EQ(again.mode("7"), 0755u);
  EXPECT_EQ(again.mode("8"), 0640u);
  EXPECT_EQ(again.mode("9"), std::nullopt);
  fs::remove(file);
}

// A record is recovered only if its line in the journal is complete, it is not done and its bytes
// exist in the files folder. The test creates one entry for each way to miss a condition: sent is
// done, no_bytes has no file, 99 has bytes but no record, and 100 has an unfinished line.
TEST(HostPending, RecordsWithTheirBytesOutliveTheHostAndNothingElseDoes) {
  namespace fs = std::filesystem;
  using fileprovider::host::PendingRecord;
  using fileprovider::host::PendingStore;
  const fs::path folder = fs::temp_directory_path() / ("pending-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  // An ofstream does not create directories, so this works only after a PendingStore has set up
  // the folder.
  auto bytes_for = [&](uint64_t id, const std::string& data) { std::ofstream(folder / "files" / std::to_string(id)) << data; };
  // The line break in the name and the version bytes 0 and 255 would damage a line-based journal
  // if they were written raw. The fresh record below covers the opposite end, with its optional
  // fields unset.
  PendingRecord replaced{0, fp::ItemIdentifier("12"), "two words\nand a line", fp::ItemIdentifier("40"), {0, 255, 7},
                         fileprovider::host::Timestamp{981173106, 5}, 0755, "/a folder/two words"};
  PendingRecord fresh{0, fp::ItemIdentifier::root_container(), "new.txt", std::nullopt, {}, std::nullopt, std::nullopt,
                      "/new.txt"};
  uint64_t last_id = 0;
  {
    PendingStore store(folder);
    replaced.id = store.new_id();
    fresh.id = store.new_id();
    const uint64_t sent = store.new_id(), no_bytes = store.new_id();
    // The highest id handed out so far; it belongs to a record that will not be recovered, yet it
    // must not be issued again.
    last_id = no_bytes;
    ASSERT_TRUE(store.put(replaced));
    ASSERT_TRUE(store.put(fresh));
    PendingRecord other = fresh;
    other.id = sent;
    ASSERT_TRUE(store.put(other));
    other.id = no_bytes;
    ASSERT_TRUE(store.put(other));
    fresh.name = "renamed.txt";  // a later record of the same file wins
    ASSERT_TRUE(store.put(fresh));
    bytes_for(replaced.id, "r");
    bytes_for(fresh.id, "f");
    bytes_for(sent, "s");
    store.done(sent);
    ASSERT_TRUE(store.sync());
  }
  bytes_for(99, "never recorded");
  // A host killed while writing a line leaves it without its end.
  std::ofstream(folder / "journal", std::ios::app) << "put 100 2d 6c6f7374 ! - - - - 2f";
  bytes_for(100, "cut off");
  {
    PendingStore store(folder);
    // The fresh record was changed to "renamed.txt" before its second put, so this comparison also
    // proves that the later record replaced the first.
    const std::map<uint64_t, PendingRecord> expected{{replaced.id, replaced}, {fresh.id, fresh}};
    EXPECT_EQ(store.recovered(), expected);
    EXPECT_EQ(store.live(), 2u);
    EXPECT_FALSE(fs::exists(folder / "files" / "99")) << "bytes no record names are not kept";
    EXPECT_FALSE(fs::exists(folder / "files" / "100"));
    // Id 100 appears only in the cut-off line and in a file that was dropped, and still counts as
    // used.
    EXPECT_GT(store.new_id(), std::max<uint64_t>(last_id, 100)) << "no id is handed out twice";
    // Many files sent and done later, the journal holds about what is live.
    for (int i = 0; i < 10000; ++i) {
      PendingRecord r = fresh;
      r.id = store.new_id();
      ASSERT_TRUE(store.put(r));
      store.done(r.id);
    }
  }
  // If each put and each done left a line, 10000 rounds would add 20000. The limit of 327680 bytes
  // allows about 16 for each, too little for full records, so old lines must have been dropped on
  // the way.
  EXPECT_LT(fs::file_size(folder / "journal"), 4096u * 80);
  // A third store checks that shrinking the journal did not lose the two live records.
  PendingStore last(folder);
  EXPECT_EQ(last.recovered().size(), 2u);
  fs::remove_all(folder);
}

TEST(HostRetries, FailedSendsWaitLongerEachTimeUpToFiveMinutes) {
  using namespace std::chrono_literals;
  // The steps grow from one second after the first failure to 300 seconds after the eighth. The
  // case of 1000 failures checks that the delay stays at the limit instead of overflowing.
  const std::pair<int, std::chrono::milliseconds> cases[] = {{0, 0ms},   {1, 1s},    {2, 2s},    {3, 5s},
                                                             {6, 60s},   {7, 120s},  {8, 300s},  {1000, 300s}};
  for (const auto& [failures, delay] : cases) EXPECT_EQ(fileprovider::host::retry_delay(failures), delay) << failures;
}

// ---- reading a file while it arrives ---------------------------------------

namespace {

using fileprovider::host::ContentTransfer;
using fileprovider::host::RangeSet;

// Serves bytes from memory in pieces of 16 KiB, each fetch on its own thread.
// A held fetch sends its first piece and then waits until it is let go.
class FakeRanges final : public fp::PartialContentFetching {
 public:
  explicit FakeRanges(std::string bytes) : bytes_(std::move(bytes)) {}
  // The fetch threads use this object, so they must be joined before its members go away.
  ~FakeRanges() override { finish(); }

  struct Asked {
    uint64_t offset;
    std::optional<uint64_t> length;
  };
  // Returns a copy made under the lock, because a fetch may add to the list at the same time.
  std::vector<Asked> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }
  void hold_streams(bool hold) {
    {
      std::lock_guard lock(m_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // Arms a single failure: the next fetch takes the error and clears it, so the one after
  // succeeds.
  void fail_next(fp::Error e) {
    std::lock_guard lock(m_);
    fail_ = e;
  }
  // Ends bodies at this offset without reporting an error, like a connection that closes early but
  // cleanly.
  void cut_bodies_at(uint64_t end) {
    std::lock_guard lock(m_);
    cut_ = end;
  }
  void finish() {
    hold_streams(false);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_);
      // The threads are taken out under the lock but joined without it. A held thread needs m_ to
      // return from its wait, so joining with the lock held would deadlock. A second call finds an
      // empty list and does nothing.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  fp::ProgressPtr fetch_partial_contents(const fp::ItemIdentifier&, const fp::ItemVersion&, uint64_t offset,
                                         std::optional<uint64_t> length, Receive receive,
                                         Completion completion) override {
    std::lock_guard lock(m_);
    asked_.push_back({offset, length});
    std::optional<fp::Error> fail = std::exchange(fail_, std::nullopt);
    // The thread gets its own copies of the arguments and callbacks, because this function returns
    // while the fetch is still running.
    threads_.emplace_back([this, offset, length, receive, completion, fail] {
      if (fail) return completion(fail);
      // With a cut at 100 KiB, a fetch from 0 sends six full pieces, 98304 bytes, and then a last
      // one of 4096. A fetch starting beyond the cut sends nothing and still completes without an
      // error.
      const uint64_t end = std::min<uint64_t>(cut_, length ? offset + *length : bytes_.size());
      bool first = true;
      for (uint64_t at = offset; at < end; at += 16384) {
        // Only open-ended fetches wait, and not before their first piece is out. A fetch with a
        // length runs through, which lets a test read the end of a file while the transfer from
        // the start stands still.
        if (!first && !length) {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return !hold_; });
        }
        first = false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(16384, end - at));
        // A false result from receive means that no more bytes are wanted; the fetch stops early
        // but still completes.
        if (!receive(bytes_.data() + at, n)) return completion(std::nullopt);
      }
      completion(std::nullopt);
    });
    return fp::make_progress(1);
  }

 private:
  const std::string bytes_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  uint64_t cut_ = UINT64_MAX;
  std::optional<fp::Error> fail_;
  std::vector<Asked> asked_;
  std::vector<std::thread> threads_;
};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  // The first term repeats every 256 bytes; the second adds one for each 4 KiB block. Byte 0 is
  // therefore 0 and byte 4096 is 1, so data taken from a neighbouring block does not compare
  // equal.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Connects a ContentTransfer to the fake source in a folder of its own. The order of the members
// matters: bytes is declared before fake, which is built from it.
struct TransferFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("transfer-" + std::to_string(::getpid()));
  std::string bytes;
  std::shared_ptr<FakeRanges> fake;
  std::shared_ptr<ContentTransfer> transfer;
  // The callback may run on a fetch thread, so the test reads this after fake->finish() has joined
  // those threads.
  int finished_calls = 0;

  explicit TransferFixture(size_t size) : bytes(pattern(size)), fake(std::make_shared<FakeRanges>(bytes)) {
    std::filesystem::create_directories(dir);
    ContentTransfer::Options options;
    options.timeout = std::chrono::seconds(20);
    auto started = ContentTransfer::start(fake, fp::ItemIdentifier("7"), fp::ItemVersion{{'1'}, {'1'}}, size,
                                          dir / "7-31.part", dir / "7-31", options, [this] { ++finished_calls; });
    EXPECT_TRUE(started.ok());
    transfer = started.value();
  }
  ~TransferFixture() {
    // Held fetches are released and joined first, so none still delivers bytes when the transfer
    // and its folder are removed.
    fake->finish();
    transfer.reset();
    std::filesystem::remove_all(dir);
  }
  // The position belongs to one reader and is carried from call to call, so independent readers
  // pass separate variables. The result is cut to the bytes delivered; a failed read marks the
  // test as failed and returns an empty string.
  std::string read(uint64_t offset, size_t size, uint64_t& position) {
    std::string out(size, '\0');
    auto n = transfer->read(out.data(), size, offset, position);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().describe());
    out.resize(n.ok() ? n.value() : 0);
    return out;
  }
};

}  // namespace

TEST(HostRanges, MergeAndFindWhatIsMissing) {
  RangeSet r;
  r.add(10, 20);
  r.add(30, 40);
  r.add(20, 25);  // touches the first: one range
  // Ranges include their start but not their end. After the three additions the set holds 10 to 25
  // and 30 to 40, so 24-31 fails on the gap at 25, and 40 is itself missing. The empty range 5-5
  // counts as contained although byte 5 is absent.
  struct Case {
    uint64_t start, end;
    bool contained;
    uint64_t first_missing_from_start;
  } cases[] = {{10, 25, true, 25}, {12, 13, true, 25}, {24, 31, false, 25}, {0, 5, false, 0},
               {30, 40, true, 40}, {40, 41, false, 40}, {5, 5, true, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.contains(c.start, c.end), c.contained) << c.start << "-" << c.end;
    EXPECT_EQ(r.first_missing(c.start), c.first_missing_from_start) << c.start;
  }
  r.add(0, 100);
  EXPECT_TRUE(r.contains(0, 100));
  // The large range swallows the earlier ones: the total is 100, not 100 plus the 25 bytes already
  // held.
  EXPECT_EQ(r.total(), 100u);
}

TEST(HostRanges, TheFirstBytesAndTheLastComeWithoutWaitingForTheRest) {
  TransferFixture f(4 * 1024 * 1024);
  f.fake->hold_streams(true);  // the transfer from the start stops after its first piece
  uint64_t reader = 0;
  EXPECT_EQ(f.read(0, 1, reader), f.bytes.substr(0, 1));
  // Another reader jumps to the end: a block of its own, not the whole file.
  uint64_t other = 0;
  const uint64_t tail = f.bytes.size() - 4096;
  // Asks for 8192 bytes where 4096 remain, so the read must come back short with just the tail.
  EXPECT_EQ(f.read(tail, 8192, other), f.bytes.substr(tail));
  auto asked = f.fake->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].offset, 0u);
  EXPECT_FALSE(asked[0].length.has_value()) << "a reader from the start gets a transfer that runs ahead";
  // The file has 4194304 bytes and the read starts at 4190208. That lies in the last 128 KiB
  // block, which begins at 4063232, so the whole block is requested.
  EXPECT_EQ(asked[1].offset, f.bytes.size() - 128 * 1024);
  EXPECT_EQ(asked[1].length, 128u * 1024);
  EXPECT_FALSE(f.transfer->finished());
}

TEST(HostRanges, AFileReadToItsEndTakesItsPlaceInTheCache) {
  TransferFixture f(1024 * 1024 + 123);
  uint64_t reader = 0;
  std::string all;
  // The size of 1048699 bytes takes eight full reads and a ninth of 123, so the loop also covers
  // an uneven end.
  for (uint64_t at = 0; at < f.bytes.size(); at += 131072) all += f.read(at, 131072, reader);
  EXPECT_EQ(all, f.bytes);
  EXPECT_EQ(f.read(f.bytes.size(), 10, reader), "") << "at the end: nothing, not a wait";
  // Joins the fetch thread, so its completion has been handled before the state, the callback
  // count and the files are checked.
  f.fake->finish();
  EXPECT_TRUE(f.transfer->finished());
  EXPECT_EQ(f.finished_calls, 1);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "7-31.part"));
  std::ifstream in(f.dir / "7-31", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), f.bytes);
  EXPECT_EQ(f.fake->asked().size(), 1u) << "one transfer served the reader in order";
}

TEST(HostRanges, FailuresReachTheReaderAndALaterReadTriesAgain) {
  TransferFixture f(256 * 1024);
  f.fake->fail_next(fp::Error::make(fp::ErrorDomain::url, fp::url_code::timed_out));
  uint64_t reader = 0;
  char c;
  auto failed = f.transfer->read(&c, 1, 0, reader);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(fileprovider::host::errno_for(failed.error()), ETIMEDOUT);
  EXPECT_EQ(f.read(0, 4, reader), f.bytes.substr(0, 4));

  // A body shorter than the file: the bytes that never came fail, they are not waited for.
  TransferFixture g(256 * 1024);
  g.fake->cut_bodies_at(100 * 1024);
  uint64_t r = 0;
  EXPECT_EQ(g.read(0, 1024, r), g.bytes.substr(0, 1024));
  g.fake->finish();
  std::string buffer(1024, '\0');
  // Offset 200 KiB lies beyond the cut at 100 KiB, so a new fetch would bring nothing and complete
  // without an error. The read must turn that silence into a failure.
  auto short_read = g.transfer->read(buffer.data(), buffer.size(), 200 * 1024, r);
  EXPECT_FALSE(short_read.ok());
}
