// The loopback listener against a real client on 127.0.0.1 playing the browser.
#include "oauth_loopback/oauth_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ol = oauth_loopback;
using namespace std::chrono_literals;

namespace {

// Connects to 127.0.0.1:port; -1 with errno set when the port refuses.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the error from connect() is saved and put back;
    // port_refuses() reads it after this function has returned.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Only ECONNREFUSED counts as a refusal, so a failure for another reason gives false. If something
// still listens, the probe gets a real connection there and closes it at once.
bool port_refuses(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

void send_text(int fd, const std::string& text) {
  // A failed ASSERT returns from this helper only, so the calling test goes on. ASSERT also needs
  // a void function, which is why run_exchange(), with its return value, throws instead.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until the server closes, for at most five seconds.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 100 ms lets the loop look at its end time even when the server sends
    // nothing. A timeout and a poll error both just go round again.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close and a negative value an error; either way the bytes gathered so
    // far are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Every limit is short enough for a test run. A test that wants one limit to expire first lowers
// that field in its own copy, such as a deadline of 300ms.
ol::WaitLimits fast_limits() {
  ol::WaitLimits limits;
  limits.poll_interval = 10ms;
  limits.deadline = 3s;
  limits.io_timeout = 2s;
  return limits;
}

struct Exchange {
  // Starts as an error, so an exchange that never received its result cannot pass for a success.
  korvantis::Result<ol::OAuthCallbackResult> result = korvantis::err("not run");
  std::string answer;
};

// Prepares with `state`, lets a client send `request` in the given pieces (with
// a pause between them) and returns both sides.
Exchange run_exchange(const std::string& state, const std::vector<std::string>& pieces) {
  auto port = ol::prepare_oauth_loopback(state);
  if (!port) throw std::runtime_error(port.error());
  // The wait blocks its thread, so it runs apart while this thread plays the browser. The prepare
  // above has to come first: a wait that finds no session ends with an error instead of waiting
  // for one.
  auto waiting = std::async(std::launch::async, [] {
    return ol::wait_for_oauth_callback_blocking(fast_limits());
  });
  Exchange ex;
  int fd = connect_to(port.value());
  // Leaving by exception still runs the destructor of the std::async future, which blocks until
  // the wait has ended, so no waiting thread outlives this call.
  if (fd < 0) throw std::runtime_error("connect failed");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause gives the server time to read one piece before the next arrives; sent back to
    // back, the pieces could be received as one. The first piece goes out at once.
    if (i > 0) std::this_thread::sleep_for(50ms);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  // The client stays connected until the server closes, so the whole answer is received before the
  // result is collected.
  ex.answer = read_to_end(fd);
  ::close(fd);
  ex.result = waiting.get();
  return ex;
}

std::string request_for(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
}

}  // namespace

TEST(OAuthDecode, PercentAndPlusTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Fb+c", "a/b c"},
      {"%zz", "%zz"},
      {"ab%4", "ab%4"},
      {"%", "%"},
      {"%+1", "%+1"},  // a "+" taken by a bad escape stays "+"
      {"%2B", "+"},
      {"%e2%9c%93", "\xE2\x9C\x93"},
      {"%FFok", "\xEF\xBF\xBDok"},
      {"%C3", "\xEF\xBF\xBD"},
      {"plain", "plain"},
      {"", ""},
  };
  // The rows cover a single decoding pass: "%2B" becomes "+" and is not then turned into a space.
  // Bad or cut-off escapes stay as written. Bytes that are not UTF-8, such as FF or a lone C3,
  // come out as U+FFFD, which is EF BF BD.
  for (const auto& c : cases) EXPECT_EQ(ol::urlencoding_decode(c.in), c.out) << c.in;
}

TEST(OAuthDecode, RequestLineParsing) {
  // The last "code" wins, giving "2". Keys are compared undecoded: if "co%64e" were read as
  // "code", the result would be "x". A bare "other" is ignored.
  auto r = ol::parse_callback_request("GET /cb?code=1&code=2&state=s&co%64e=x&other HTTP/1.1\r\nX: y\r\n");
  EXPECT_EQ(r.code, "2");
  EXPECT_EQ(r.state, "s");
  EXPECT_FALSE(r.error.has_value());

  // A key without "=" is present with an empty value, which differs from being absent. The line
  // also parses without an HTTP version or a line end.
  auto bare = ol::parse_callback_request("GET /cb?code&error=access%5Fdenied");
  EXPECT_EQ(bare.code, "");
  EXPECT_EQ(bare.error, "access_denied");

  auto none = ol::parse_callback_request("GET /cb HTTP/1.1\r\n");
  EXPECT_FALSE(none.code || none.state || none.error);
  auto empty = ol::parse_callback_request("");
  EXPECT_FALSE(empty.code || empty.state || empty.error);

  // An absent field is written as null rather than left out, and the text comparison fixes the key
  // order too.
  EXPECT_EQ(ol::to_json(r).dump(), R"({"code":"2","state":"s","error":null})");
}

TEST(OAuthDecode, StateComparison) {
  EXPECT_TRUE(ol::states_match("abc", "abc"));
  EXPECT_FALSE(ol::states_match("abc", "abd"));
  EXPECT_FALSE(ol::states_match("abc", "ab"));
  EXPECT_FALSE(ol::states_match("", ""));  // an empty expected state accepts nothing
  EXPECT_EQ(std::string(ol::kBadStateResponse).size(), 92u);
}

TEST(OAuthLoopback, AcceptedRedirectsAnswerThePage) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* json;
    bool failed_page;
  } cases[] = {
      {"code", {request_for("/callback?code=a%2Fb+c&state=S1")},
       R"({"code":"a/b c","state":"S1","error":null})", false},
      {"error", {request_for("/callback?error=access_denied&state=S1")},
       R"({"code":null,"state":"S1","error":"access_denied"})", true},
      // A request line that reaches us in two segments is still read whole.
      {"split", {"GET /callback?code=xy", "z&state=S1 HTTP/1.1\r\nHost: h\r\n\r\n"},
       R"({"code":"xyz","state":"S1","error":null})", false},
  };
  // The result and the page are checked separately: a redirect carrying an error with the right
  // state is still an ok result, and only the page shown to the user differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = run_exchange("S1", c.pieces);
    ASSERT_TRUE(ex.result.ok()) << ex.result.error();
    EXPECT_EQ(ol::to_json(ex.result.value()).dump(), c.json);
    std::string page = ol::callback_page(c.failed_page);
    EXPECT_EQ(ex.answer, ol::ok_response(c.failed_page));
    EXPECT_NE(ex.answer.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(page.find(c.failed_page ? "Authentication Failed" : "Authentication Complete"),
              std::string::npos);
  }
}

TEST(OAuthLoopback, WrongOrMissingStateIsRefused) {
  // "S1x" begins with the expected state, so a match on the prefix would let it through. In the
  // last row both states are empty, and that is refused as well.
  struct Case {
    const char* expected;
    const char* target;
  } cases[] = {
      {"S1", "/callback?code=c&state=S2"},
      {"S1", "/callback?code=c"},
      {"S1", "/callback"},
      {"S1", "/callback?code=c&state=S1x"},
      {"", "/callback?code=c&state="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Exchange ex = run_exchange(c.expected, {request_for(c.target)});
    ASSERT_FALSE(ex.result.ok());
    EXPECT_EQ(ex.result.error(), "Invalid OAuth state: possible CSRF or expired session");
    EXPECT_EQ(ex.answer, ol::kBadStateResponse);
  }
}

TEST(OAuthLoopback, NoConnectionTimesOutAndClosesThePort) {
  auto port = ol::prepare_oauth_loopback("S");
  ASSERT_TRUE(port.ok());
  ol::WaitLimits limits = fast_limits();
  limits.deadline = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto result = ol::wait_for_oauth_callback_blocking(limits);
  // The start time is taken before the wait, so the measured span covers the whole deadline and
  // can only come out longer than it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "OAuth sign-in timed out. Please try again.");
  EXPECT_TRUE(port_refuses(port.value()));
  // The session is used up.
  auto again = ol::wait_for_oauth_callback_blocking(limits);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No active OAuth loopback session found");
}

TEST(OAuthLoopback, SilentConnectionFailsTheRead) {
  auto port = ol::prepare_oauth_loopback("S");
  ASSERT_TRUE(port.ok());
  int fd = connect_to(port.value());  // queued before the wait starts
  ASSERT_GE(fd, 0);
  ol::WaitLimits limits = fast_limits();
  // The read limit lies well under the 3s deadline, so it is the silent client and not the overall
  // wait that ends this call.
  limits.io_timeout = 200ms;
  auto result = ol::wait_for_oauth_callback_blocking(limits);
  ::close(fd);
  ASSERT_FALSE(result.ok());
  // rfind() with position 0 matches only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(result.error().rfind("Failed to read HTTP request: ", 0), 0u) << result.error();
}

TEST(OAuthLoopback, SecondPrepareReplacesTheFirst) {
  auto first = ol::prepare_oauth_loopback("first");
  auto second = ol::prepare_oauth_loopback("second");
  ASSERT_TRUE(first.ok() && second.ok());
  // The ports must differ for the next check to mean anything: on a shared number the probe would
  // reach the second listener.
  EXPECT_NE(first.value(), second.value());
  EXPECT_TRUE(port_refuses(first.value()));

  auto waiting = std::async(std::launch::async, [] {
    return ol::wait_for_oauth_callback_blocking(fast_limits());
  });
  int fd = connect_to(second.value());
  ASSERT_GE(fd, 0);
  send_text(fd, request_for("/?code=c&state=second"));
  // The answer is read to its end and dropped, so the client does not close while the server is
  // still writing.
  read_to_end(fd);
  ::close(fd);
  auto result = waiting.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().state, "second");
}

TEST(OAuthLoopback, CancelDropsThePendingSession) {
  auto port = ol::prepare_oauth_loopback("S");
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(ol::cancel_oauth_loopback().ok());
  EXPECT_TRUE(port_refuses(port.value()));
  auto result = ol::wait_for_oauth_callback_blocking(fast_limits());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No active OAuth loopback session found");
  EXPECT_TRUE(ol::cancel_oauth_loopback().ok());  // nothing pending is fine
}

TEST(OAuthLoopbackDeathTest, PoisonedLockIsReported) {
  // Poisons the process-wide session lock, so it runs in a child process.
  EXPECT_EXIT(
      {
        try {
          // The exception unwinds through the live guard, and that is what poisons the lock; a
          // guard released normally would not. All three entry points must then return the error
          // instead of throwing or blocking.
          auto guard = ol::pending_oauth().lock();
          throw std::runtime_error("task failed");
        } catch (const std::runtime_error&) {
        }
        const std::string text = "poisoned lock: another task failed inside";
        bool ok = ol::prepare_oauth_loopback("S").error() == text &&
                  ol::cancel_oauth_loopback().error() == text &&
                  ol::wait_for_oauth_callback_blocking(fast_limits()).error() == text;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
