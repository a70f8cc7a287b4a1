// write_all against a pipe whose reader is slow and a timer whose signal
// interrupts the blocked writes: every byte must still arrive, in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform_base/write_all.h"

namespace {

void on_alarm(int) {}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

}  // namespace

TEST(WriteAll, ShortAndInterruptedWritesStillDeliverEveryByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // a small pipe forces many partial writes

  struct sigaction sa {}, old {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: a blocked write returns EINTR or a short count
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  const std::string sent = pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    char buf[1500];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() % 65536 < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool ok = platform_base::write_all(fds[1], sent);
  ::close(fds[1]);
  reader.join();
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ::close(fds[0]);

  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(WriteAll, AReaderThatIsGoneIsAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto old = ::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(platform_base::write_all(fds[1], "lost"));
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_TRUE(platform_base::write_all(-1, "")) << "nothing to write is no failure";
}
