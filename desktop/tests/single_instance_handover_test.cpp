// One instance per user: the later launch hands over and the lock is freed
// again on release; a folder others can write to is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <shell/single_instance.h>

namespace {

namespace si = shell::single_instance;

// Each test works in its own temporary folder and calls acquire() as successive launches would,
// checking whether the result is the primary instance, a handover or an error. Handovers reach the
// primary's callback, which stores them in an Inbox until the test has seen them all. TempDir
// removes the folder and its contents when the test ends.
struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/korvantis-si-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The mutex and condition variable let handovers be pushed from another thread while the test
// waits.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<si::Handover> got;
  void push(si::Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  }
};

TEST(SingleInstance, LaterLaunchesHandTheirArgumentsToTheFirst) {
  TempDir tmp;
  const std::string dir = tmp.path + "/instance";
  Inbox inbox;
  // `inbox` is declared before `first`, so it is destroyed after it and the callback's reference
  // stays valid.
  si::Acquired first = si::acquire(dir, {{"/bin/Korvantis"}, "/"}, [&](si::Handover h) { inbox.push(std::move(h)); });
  ASSERT_TRUE(first.primary) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Spaces, a newline, non-ASCII letters and an empty last argument show that the boundaries
  // between arguments survive the transfer.
  const std::vector<std::vector<std::string>> launches = {
      {"/bin/Korvantis"}, {"/bin/Korvantis", "--hidden"}, {"/bin/Korvantis", "a b", "ünï\ncode", ""}};
  for (const auto& argv : launches) {
    si::Acquired later = si::acquire(dir, {argv, "/home/someone"}, {});
    EXPECT_TRUE(later.handed_over) << later.error;
    EXPECT_FALSE(later.primary);
  }
  {
    std::unique_lock lock(inbox.mu);
    // A launch may report its handover before the callback has run, so the test waits for the full
    // count; the predicate also covers arrivals before the wait began.
    ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(5), [&] { return inbox.got.size() == launches.size(); }));
  }
  for (size_t i = 0; i < launches.size(); ++i) {
    EXPECT_EQ(inbox.got[i].argv, launches[i]);
    EXPECT_EQ(inbox.got[i].cwd, "/home/someone");
  }

  // Once released (as before a relaunch), the next launch is the instance.
  first.primary->release();
  si::Acquired next = si::acquire(dir, {{"/bin/Korvantis"}, "/"}, {});
  EXPECT_TRUE(next.primary) << next.error;
  EXPECT_FALSE(next.handed_over);
}

TEST(SingleInstance, AFolderOpenToOthersIsRefused) {
  TempDir tmp;
  const std::string dir = tmp.path + "/shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // The umask may have removed bits from the mode given to mkdir; chmod sets them regardless.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  si::Acquired a = si::acquire(dir, {{"x"}, "/"}, {});
  EXPECT_FALSE(a.primary);
  EXPECT_FALSE(a.handed_over);
  EXPECT_THAT(a.error, ::testing::HasSubstr("not a private folder"));
}

TEST(SingleInstance, AStaleSocketOfADeadInstanceDoesNotBlockTheNextStart) {
  TempDir tmp;
  const std::string dir = tmp.path + "/instance";
  // Created private, so the folder itself is accepted and only the leftover socket file is being
  // tested.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A socket file left by a crashed instance (nobody holds the lock).
  { std::FILE* f = std::fopen((dir + "/instance.sock").c_str(), "w"); std::fclose(f); }
  si::Acquired a = si::acquire(dir, {{"x"}, "/"}, {});
  EXPECT_TRUE(a.primary) << a.error;
}

}  // namespace
