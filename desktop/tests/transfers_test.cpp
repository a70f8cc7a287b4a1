// The transfer facility against a small storage server on loopback: what the
// core sends for a file's range, what it writes of an object, what it refuses
// before anything leaves, and how a transfer ends when the file changes, the
// connection breaks, the disk is full or the page cancels it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <shell/facilities/fs.h>

#include "facility_test_app.h"
#include "korvantis/transfers/storage_policy.h"
#include "korvantis/transfers/transfer_facility.h"

namespace {

namespace fs = std::filesystem;
using facility_test::Answer;
using facility_test::TestApp;
using shell::Json;
using namespace korvantis::transfers;
using namespace std::chrono_literals;

// What the server saw of one request.
struct Seen {
  std::string method;
  // The path with its query, as it stands on the request line.
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  // Still empty when the reply is decided; filled before the request is recorded.
  std::string body;
};

// How the server answers one request, decided once its head is read.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::size_t> cut_request_after;  // close after this many body bytes
  std::optional<std::size_t> cut_answer_after;   // full length announced, this many bytes sent
  std::function<void()> before_continue;         // runs before "100 Continue" is sent
  bool hold = false;                             // never answers (until the server stops)
  int pieces = 1;                                // the answer's body in this many writes...
  std::chrono::milliseconds between{0};          // ...this far apart
};

// Covers the plain case; the cut, hold and pacing members keep their defaults and are set on the
// result where a test needs them.
Reply answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// One request per connection, served in turn.
class TinyStorage {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads the chosen one back for
  // origin(). Tests can therefore run side by side without agreeing on a port.
  explicit TinyStorage(std::function<Reply(const Seen&)> decide) : decide_(std::move(decide)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and the members serve() uses have been
    // initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set first, so that the server thread sees it once it wakes. Shutting down the
  // listener ends a blocked accept, and shutting down the open connections ends a blocked read,
  // such as that of a held request. Without either the join could wait for good.
  ~TinyStorage() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only shut down here; the server thread still owns these descriptors and closes them
      // itself.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  // Returns a copy made under the lock, so a test may look while the server thread is still adding
  // to the list.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Serves one connection to its end before accepting the next, so seen_ keeps the order of the
  // connections and decide_ never runs twice at once. A failed accept, as after the destructor's
  // shutdown, ends the loop.
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        // Listed before it is served, so the destructor can reach a connection that is blocked.
        std::lock_guard<std::mutex> lock(mu_);
        open_.push_back(fd);
      }
      one(fd);
      {
        // Taken off the list before the close: once closed, the number may be given to another
        // file, which the destructor must not shut down.
        std::lock_guard<std::mutex> lock(mu_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
      }
      ::close(fd);
    }
  }

  // send() may take fewer bytes than offered, so it goes on from where the last one stopped.
  // MSG_NOSIGNAL turns a closed peer into a failed call; the signal would otherwise end the test
  // process.
  static bool send_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Works in a fixed order: read the head, decide the reply, send "100 Continue" if it was asked
  // for, read the body, record the request, answer. A return at whatever point lets serve() close
  // the connection.
  void one(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t end;
    // The head may arrive in several reads, and the last of them may already hold the start of the
    // body.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Seen seen;
    std::size_t line_end = data.find("\r\n");
    const std::string request_line = data.substr(0, line_end);
    seen.method = request_line.substr(0, request_line.find(' '));
    // Takes what lies between the first and the last space: in "PUT /a HTTP/1.1" the method has 3
    // letters and the last space is at 6, so 2 characters from 4 on give "/a".
    seen.target = request_line.substr(seen.method.size() + 1, request_line.rfind(' ') - seen.method.size() - 1);
    // Ends at the blank line: the last header's line break is the one found at end, which moves
    // the position past it.
    for (std::size_t at = line_end + 2; at < end;) {
      const std::size_t next = data.find("\r\n", at);
      const std::string line = data.substr(at, next - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // Header names do not depend on case, so one spelling is enough for look-ups. The cast is
      // needed because tolower() is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = next + 2;
    }
    // Decided before the body is read, because the reply may ask for the body to be cut off or for
    // something to happen before it is sent.
    Reply reply = decide_(seen);
    // Whatever came in behind the blank line already belongs to the body.
    std::string body = data.substr(end + 4);
    const std::size_t length = seen.headers.count("content-length") ? std::stoul(seen.headers["content-length"]) : 0;
    // A client that sends Expect waits with its body for the "100 Continue". This is the moment
    // between its head and its bytes, where before_continue can change the file.
    if (seen.headers.count("expect")) {
      if (reply.before_continue) reply.before_continue();
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    // The limit is checked between reads of up to 65536 bytes, so a cut request may have delivered
    // somewhat more than asked. The rest is left unread.
    while (body.size() < length && !(reply.cut_request_after && body.size() >= *reply.cut_request_after)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    seen.body = body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer is sent, so a test that has its answer also finds the request
      // in seen().
      seen_.push_back(seen);
    }
    // Returning without a word closes the connection, which the client sees as a break in its
    // upload.
    if (reply.cut_request_after) return;
    if (reply.hold) {
      // Blocks until the client hangs up, as a cancelled transfer does, or until the destructor
      // shuts the connection down.
      while (!stopping_ && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      return;
    }
    // Announces the full length even when the answer will be cut, so that the client can tell that
    // bytes are missing.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!send_all(fd, head + "\r\n")) return;
    const std::string& out = reply.body;
    const std::size_t sent = reply.cut_answer_after.value_or(out.size());
    // At least 1, or the loop would not advance on a body shorter than the number of pieces. A
    // remainder makes further writes: 10 bytes in 4 pieces go out as 5 writes of 2.
    const std::size_t piece = std::max<std::size_t>(1, sent / static_cast<std::size_t>(reply.pieces));
    for (std::size_t at = 0; at < sent; at += piece) {
      if (!send_all(fd, out.substr(at, std::min(piece, sent - at)))) return;
      if (reply.between.count() > 0) std::this_thread::sleep_for(reply.between);
    }
  }

  // Called on the server's thread. What it captures must outlive the server, so the tests declare
  // those variables before it.
  std::function<Reply(const Seen&)> decide_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guards seen_ and open_, which the test thread and the server thread share; mutable so that the
  // const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<int> open_;
};

// A file that cannot be opened reads as empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cut to whole milliseconds, the unit of the "expected" member: 12 s and 345678901 ns give 12345.
std::int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/korvantis-transfers-XXXXXX";
    dir = fs::path(mkdtemp(tmpl));
    // The letters repeat every 26 bytes, so a range read from a wrong offset nearly always shows:
    // byte 100000 is 'e', because 100000 % 26 is 4.
    for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    file = dir / "payload.bin";
    std::ofstream(file, std::ios::binary) << content;
    // The pattern admits the whole file system, which the tests need for their temporary folder
    // and for /dev/full.
    fs_facility = shell::facilities::fs_handler(std::make_shared<shell::facilities::FsScope>(
        std::vector<shell::facilities::ScopePattern>{{"", "/**"}}));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Has to come before call(), since the server's port is known only once it runs. With no host
  // suffixes in the policy, the server's own origin is the storage address these tests can reach.
  void use(const TinyStorage& storage) { handler = transfer_handler(StoragePolicy{storage.origin(), {}}); }

  Answer call(const std::string& op, Json args) {
    return facility_test::call(handler, app, "transfer", op, std::move(args));
  }
  // "expected" describes the whole file, not the range, as it is at this moment. A later change to
  // the file is therefore a mismatch, and the arguments must be built before a test makes one.
  Json put_args(const std::string& url, std::uint64_t offset, std::uint64_t size) {
    return Json{{"id", "part-1"}, {"url", url}, {"headers", Json::object()}, {"path", file.string()},
                {"offset", offset}, {"size", size},
                {"expected", {{"size", content.size()}, {"mtime", mtime_ms(file)}}}};
  }
  // A file the page opened for writing through the fs facility.
  std::uint64_t open_for_writing(const fs::path& path) {
    auto opened = facility_test::call(fs_facility, app, "fs", "open",
                                      Json{{"path", path.string()}, {"options", {{"write", true}, {"create", true}}}});
    EXPECT_TRUE(opened.wait());
    return opened.value().get<std::uint64_t>();
  }
  // The rid is closed through the resources facility, although the fs facility gave it out.
  void close_file(std::uint64_t rid) {
    auto closed = facility_test::call(shell::facilities::resources_handler(), app, "resources", "close", Json{{"rid", rid}});
    EXPECT_TRUE(closed.wait());
  }
  // For calls that end in a value, including those that report a failure inside it. A refused call
  // has no value and is checked through error().
  static Json settled(const Answer& a) {
    EXPECT_TRUE(a.wait(15000ms)) << "no answer";
    return a.value();
  }

  fs::path dir, file;
  std::string content;
  TestApp app;
  shell::FacilityHandler handler, fs_facility;
};

TEST_F(Transfers, AFileRangeGoesUpAsItsBytesWithOnlyTheStorageHeaders) {
  TinyStorage storage([](const Seen&) { return answer(200, {{"ETag", "\"abc123\""}}, ""); });
  use(storage);
  struct Case {
    // The first two ranges adjoin, the third ends exactly at the file's last byte (250000 + 50000
    // = 300000), and the last one is empty.
    std::uint64_t offset, size;
  } cases[] = {{0, 100000}, {100000, 100000}, {250000, 50000}, {0, 0}};
  for (const Case& c : cases) {
    Json args = put_args(storage.url("/storage/uploads/u1/parts/2?X-Signature=s"), c.offset, c.size);
    args["headers"] = Json{{"x-amz-meta-origin", "desktop"}};
    Json answer = settled(call("put", args));
    EXPECT_EQ(answer["status"], 200) << answer;
    EXPECT_EQ(answer["headers"]["etag"], "\"abc123\"");
    EXPECT_EQ(answer["bytes"], c.size);
    EXPECT_FALSE(answer.contains("body"));
  }
  const auto seen = storage.seen();
  // Must hold before the loop, which pairs each request with the case of the same index.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "PUT");
    EXPECT_EQ(seen[i].target, "/storage/uploads/u1/parts/2?X-Signature=s");
    EXPECT_EQ(seen[i].body, content.substr(cases[i].offset, cases[i].size));
    EXPECT_EQ(seen[i].headers.at("x-amz-meta-origin"), "desktop");
    // A part carries no type of its own, and nothing of the service's.
    for (const char* never : {"authorization", "cookie", "content-type", "x-qx-signature", "user-agent"}) {
      EXPECT_EQ(seen[i].headers.count(never), 0u) << never;
    }
  }
  // Progress reached the page as events of this transfer's id only.
  for (const auto& [event, payload] : app.events()) {
    EXPECT_EQ(event, kTransferProgressEvent);
    EXPECT_EQ(payload["id"], "part-1");
  }
}

// A refusal here is the call's error, given before a connection is used. The folder further down
// is different: it gets as far as reading, so it comes back as a value with a failure.
TEST_F(Transfers, RefusesWhatIsNotObjectStorageBeforeAnythingLeaves) {
  TinyStorage storage([](const Seen&) { return Reply{}; });
  use(storage);
  const std::string good = storage.url("/storage/x");
  struct Case {
    const char* what;
    Json args;
    // A part of the expected error, so that a case refused for some other reason does not pass.
    const char* says;
  } cases[] = {
      {"another host over http", put_args("http://example.com/storage/x", 0, 1), "https only"},
      {"another port of the local storage", put_args("http://127.0.0.1:1/storage/x", 0, 1), "https only"},
      {"an https host that is not storage", put_args("https://example.com/x", 0, 1), "object-storage hosts"},
      {"a look-alike host", put_args("https://bucket-amazonaws.com.example/x", 0, 1), "object-storage hosts"},
      {"a user name in the address", put_args("https://user:pw@bucket.s3.amazonaws.com/x", 0, 1), "user name"},
      {"a file address", put_args("file:///etc/passwd", 0, 1), "only http and https"},
      {"no address at all", put_args("not a url", 0, 1), "not a valid address"},
      {"the service's bearer token", put_args(good, 0, 1), "Authorization is not sent"},
      {"a cookie", put_args(good, 0, 1), "Cookie is not sent"},
      {"the service's signature", put_args(good, 0, 1), "X-QX-Signature is not sent"},
      {"a header that smuggles another", put_args(good, 0, 1), "line break"},
      {"a missing file", put_args(good, 0, 1), "No such file or directory (os error 2)"},
      {"a FIFO", put_args(good, 0, 1), "not a regular file (FIFO)"},
      {"no range", Json{{"id", "x"}, {"url", good}, {"path", "/tmp/x"}}, "needs a path, an offset and a size"},
      {"no id", Json{{"url", good}, {"path", "/tmp/x"}, {"offset", 0}, {"size", 1}}, "needs an id"},
  };
  // These indexes follow the order of the table, with the bearer token at 7 and the FIFO at 12. A
  // row added above them shifts them all.
  cases[7].args["headers"] = Json{{"Authorization", "Bearer t0ken"}};
  cases[8].args["headers"] = Json{{"Cookie", "session=1"}};
  cases[9].args["headers"] = Json{{"X-QX-Signature", "abc"}};
  cases[10].args["headers"] = Json{{"x-amz-meta-a", "1\r\nAuthorization: Bearer t0ken"}};
  cases[11].args["path"] = (dir / "missing.bin").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // refusal must not wait for one.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  cases[12].args["path"] = (dir / "fifo").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call("put", c.args);
    ASSERT_TRUE(a.wait());
    EXPECT_NE(a.error().find(c.says), std::string::npos) << a.error();
  }
  // A folder opens, but fails as reading it fails, before storage hears of it.
  Json folder_args = put_args(good, 0, 1);
  folder_args["path"] = dir.string();
  Json folder = settled(call("put", folder_args));
  EXPECT_EQ(folder["failure"], "read") << folder;
  EXPECT_NE(folder.value("message", "").find("Is a directory (os error 21)"), std::string::npos) << folder;
  // The same rules hold for a download.
  Answer get = call("get", Json{{"id", "g"}, {"url", "https://example.com/x"}, {"rid", 1}});
  ASSERT_TRUE(get.wait());
  EXPECT_NE(get.error().find("object-storage hosts"), std::string::npos) << get.error();
  // Checked once for the whole list: neither the refused calls nor the folder led to a request.
  EXPECT_TRUE(storage.seen().empty());
  EXPECT_TRUE(app.events().empty());
}

TEST(StoragePolicy, LetsThroughTheDeploymentsStorageOverHttpsAndTheLocalOriginOnly) {
  // The suffixes start with a dot and must end the host name, so "amazonaws.com.evil.example" does
  // not match. Letter case plays no part in it. The local origin counts as a whole: another port,
  // another host or https in place of http is a different one.
  const StoragePolicy policy{"http://127.0.0.2:8787", {".amazonaws.com", ".r2.cloudflarestorage.com"}};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://bucket.s3.eu-west-1.amazonaws.com/key?X-Amz-Signature=1", true},
      {"https://ACCOUNT.R2.CloudflareStorage.com/b/k", true},
      {"https://media.s3-accelerate.example.net/k", true},  // the names that mark storage
      {"https://cdn.example.net/k", true},
      {"http://127.0.0.2:8787/storage/objects/ab", true},
      {"http://127.0.0.2:8788/storage/objects/ab", false},
      {"http://127.0.0.1:8787/storage/objects/ab", false},  // the service itself
      {"http://bucket.s3.amazonaws.com/key", false},        // storage, but in the clear
      {"https://amazonaws.com.evil.example/k", false},
      {"https://127.0.0.2:8787/k", false},
      {"ftp://bucket.s3.amazonaws.com/k", false},
  };
  for (const Case& c : cases) {
    std::string refusal;
    EXPECT_EQ(allowed_storage_url(policy, c.url, refusal).has_value(), c.allowed) << c.url << ": " << refusal;
  }
}

TEST_F(Transfers, AFileThatIsNotTheOneTheUploadExpectsIsRefused) {
  // Set on the test's thread and read on the server's.
  std::atomic<bool> touch{false};
  TinyStorage storage([&](const Seen&) {
    Reply r = answer(200, {{"ETag", "\"e\""}}, "");
    // Changed while the part waits to be sent: storage takes the part, the
    // upload still must not count it.
    if (touch) r.before_continue = [&] { std::ofstream(file, std::ios::app) << "more"; };
    return r;
  });
  use(storage);
  const std::string url = storage.url("/storage/uploads/u/parts/1");
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* says;
  } cases[] = {
      {"another size", [&](Json& a) { a["expected"]["size"] = content.size() + 1; }, "not 300001"},
      {"another modification time", [&](Json& a) { a["expected"]["mtime"] = a["expected"]["mtime"].get<std::int64_t>() - 1000; },
       "modified"},
      {"a range past its end", [&](Json& a) { a["expected"] = Json::object(); a["offset"] = 290000; a["size"] = 20000; },
       "ended before"},
      {"changed while its part was sent", [&](Json&) { touch = true; }, "not 300000"},
  };
  // The row that sets touch has to stay last: the file is 4 bytes longer after it, and touch
  // remains set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = put_args(url, 0, 100000);
    // The range case also clears "expected", so that the size check cannot answer first: 290000 +
    // 20000 is 310000, past the end at 300000.
    c.change(args);
    Json answer = settled(call("put", args));
    EXPECT_EQ(answer["failure"], "changed") << answer;
    EXPECT_NE(answer["message"].get<std::string>().find(c.says), std::string::npos) << answer;
  }
}

// Draws the line between the two outcomes: a connection that breaks has no status and reports a
// failure, while a storage error is an answer, with its status and the body that explains it.
TEST_F(Transfers, BrokenConnectionsAndStorageErrorsAnswerForWhatTheyAre) {
  // Used on the server's thread alone, so it needs no lock.
  int request = 0;
  TinyStorage storage([&](const Seen&) {
    Reply r;
    if (request++ == 0) {
      // Well short of the 200000 bytes sent, so the upload cannot be complete when the connection
      // closes.
      r.cut_request_after = 50000;
    } else {
      r.status = 403;
      r.body = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
    }
    return r;
  });
  use(storage);
  Json cut = settled(call("put", put_args(storage.url("/storage/p/1"), 0, 200000)));
  EXPECT_EQ(cut["failure"], "network") << cut;
  EXPECT_FALSE(cut["message"].get<std::string>().empty());
  Json refused = settled(call("put", put_args(storage.url("/storage/p/1"), 0, 1000)));
  EXPECT_EQ(refused["status"], 403) << refused;
  EXPECT_NE(refused["body"].get<std::string>().find("<Code>AccessDenied</Code>"), std::string::npos);
}

TEST_F(Transfers, CancellingStopsATransferAtOnceAndSoDoesTheExit) {
  TinyStorage storage([](const Seen&) {
    Reply r;
    r.hold = true;
    return r;
  });
  use(storage);
  // Both rounds use the same id, so a stopped transfer must have given it up by the time its
  // answer is seen.
  for (const char* how : {"cancel", "exit"}) {
    SCOPED_TRACE(how);
    Json args = put_args(storage.url("/storage/p/1"), 0, 1000);
    Answer running = call("put", args);
    // Time for the put to reach the server, which then holds it without an answer.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(running.responder->answers(), 0);
    // The id stays the transfer's own while it runs.
    Answer twice = call("put", args);
    ASSERT_TRUE(twice.wait());
    EXPECT_NE(twice.error().find("is running"), std::string::npos);
    const auto asked = std::chrono::steady_clock::now();
    if (std::string(how) == "cancel") {
      EXPECT_TRUE(call("cancel", Json{{"id", "part-1"}}).wait());
    } else {
      // Takes no id; it stops whatever is running, as at the exit of the app.
      cancel_all_transfers();
    }
    EXPECT_EQ(settled(running)["failure"], "cancelled");
    // Much shorter than the 15 s that settled() would wait, so a transfer that merely ran into a
    // time limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  }
}

TEST_F(Transfers, AnObjectIsWrittenIntoThePagesOpenFileInOrder) {
  std::string object;
  // Repeats every 251 bytes, a prime, so blocks of a power-of-two size written twice or in the
  // wrong order do not look alike.
  for (int i = 0; i < 2 * 1024 * 1024; ++i) object.push_back(static_cast<char>(i * 7 % 251));
  TinyStorage storage([&](const Seen& seen) {
    Reply r = answer(200, {{"ETag", "\"v1\""}}, object);
    if (seen.target.find("missing") != std::string::npos) {
      r = answer(404, {}, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");
    }
    if (seen.target.find("slow") != std::string::npos) {
      // Eight writes of 262144 bytes, 60 ms apart, stretch the download to about half a second,
      // which leaves room for several progress events.
      r.pieces = 8;
      r.between = 60ms;
    }
    // Announces 2097152 bytes and sends 1048576.
    if (seen.target.find("cut") != std::string::npos) r.cut_answer_after = object.size() / 2;
    return r;
  });
  use(storage);
  struct Case {
    const char* path;
    const char* failure;  // nullptr: answered
    // Compared only for the cases that are answered; 0 stands in the row that fails.
    long status;
    std::size_t written;
  } cases[] = {
      {"/storage/objects/slow", nullptr, 200, object.size()},
      {"/storage/objects/missing", nullptr, 404, 0},
      {"/storage/objects/cut", "network", 0, object.size() / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The row's index names the file, because the path itself contains slashes.
    const fs::path target = dir / ("download-" + std::to_string(&c - cases));
    const std::uint64_t rid = open_for_writing(target);
    // The path doubles as the transfer's id, which lets the event check below tell whose progress
    // it sees.
    Json args{{"id", c.path}, {"url", storage.url(c.path)}, {"rid", rid}};
    // Only the slow one is followed; the others must not send events.
    if (std::string(c.path).find("slow") != std::string::npos) args["progress"] = true;
    Json answer = settled(call("get", args));
    close_file(rid);
    if (c.failure != nullptr) {
      EXPECT_EQ(answer["failure"], c.failure) << answer;
    } else {
      EXPECT_EQ(answer["status"], c.status) << answer;
    }
    // A storage error comes back for the page to read, and is not written.
    if (c.status == 404) {
      EXPECT_NE(answer.value("body", "").find("NoSuchKey"), std::string::npos) << answer;
    }
    // What the page does with a failure (removing its temporary file) is its
    // own; the core writes exactly the bytes that came, in order.
    EXPECT_EQ(slurp(target), object.substr(0, c.written));
  }
  std::vector<std::uint64_t> progress;
  for (const auto& [event, payload] : app.events()) {
    ASSERT_EQ(payload["id"], "/storage/objects/slow") << "a transfer nobody follows sent progress";
    progress.push_back(payload["bytes"].get<std::uint64_t>());
  }
  EXPECT_GE(progress.size(), 3u);
  // The byte counts are totals so far, so they may repeat but not fall.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(Transfers, AFullDiskOrAnUnknownFileFailsTheDownload) {
  TinyStorage storage([](const Seen&) { return answer(200, {}, std::string(300000, 'x')); });
  use(storage);
  // Each write to this device fails as on a full disk, so no real disk has to be filled.
  const std::uint64_t full = open_for_writing("/dev/full");
  Json answer = settled(call("get", Json{{"id", "full"}, {"url", storage.url("/storage/objects/a")}, {"rid", full}}));
  close_file(full);
  EXPECT_EQ(answer["failure"], "write") << answer;
  EXPECT_NE(answer["message"].get<std::string>().find("No space left on device"), std::string::npos) << answer;
  Answer unknown = call("get", Json{{"id", "none"}, {"url", storage.url("/storage/objects/a")}, {"rid", 999999}});
  ASSERT_TRUE(unknown.wait());
  // A handle that does not exist refuses the call as an error, while the full disk, met during the
  // transfer, is a failure inside the value.
  EXPECT_EQ(unknown.error(), "Unknown file handle");
}

}  // namespace
