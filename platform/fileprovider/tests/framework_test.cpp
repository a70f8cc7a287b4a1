/*
 * Checks the framework's building blocks without loading a plug-in: number parsing, content type
 * lookups, progress counting, the worker pool and the default answers of an extension. The parsing
 * and content type tests compare return values directly. The progress and pool tests start
 * concurrent work and join or wait for it before they read the result. The last test goes through
 * a small provider whose change requests fall to the base class.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "fileprovider/content_type.h"
#include "fileprovider/extension.h"
#include "fileprovider/identifier.h"
#include "fileprovider/progress.h"
#include "fileprovider/tasks.h"

namespace fp = fileprovider;

TEST(Identifier, SignedDecimalWholeTextOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // The range ends are exact: 9223372036854775807 parses, while one more gives no value instead of
  // wrapping or clamping. Leading zeros and a single sign are accepted, but a sign without digits,
  // a second sign or a space at either end rejects the whole text.
  const Case cases[] = {
      {"7", 7},
      {"007", 7},
      {"+42", 42},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::parse_signed_decimal(c.text), c.expected) << c.text;
  // The texts of the special containers must not parse, so code that gets a number from an
  // identifier knows it is not one of these three.
  for (const auto* special : {&fp::ItemIdentifier::root_container(), &fp::ItemIdentifier::working_set(),
                              &fp::ItemIdentifier::trash_container()}) {
    EXPECT_FALSE(fp::parse_signed_decimal(special->text()));
  }
}

TEST(ContentType, TableLookups) {
  auto data = fp::ContentType::data();
  EXPECT_EQ(fp::ContentType::from_filename_extension("PDF", data)->identifier(), "application/pdf");
  EXPECT_EQ(fp::ContentType::from_filename_extension("jpg", data)->identifier(), "image/jpeg");
  EXPECT_FALSE(fp::ContentType::from_filename_extension("nosuchext", data));
  EXPECT_FALSE(fp::ContentType::from_filename_extension("", data));

  EXPECT_EQ(fp::ContentType::from_mime_type("text/plain", data)->preferred_filename_extension(), "txt");
  // The lookup is not symmetric: "jpg" leads to image/jpeg above, but the way back yields the
  // preferred spelling "jpeg".
  EXPECT_EQ(fp::ContentType::from_mime_type("image/jpeg", data)->preferred_filename_extension(), "jpeg");
  // Letter case and parameters after the semicolon must not affect which type is found.
  EXPECT_EQ(fp::ContentType::from_mime_type("Text/Plain; charset=utf-8", data)->identifier(), "text/plain");
  // An unknown media type is still a type, but one without a preferred extension.
  auto unknown = fp::ContentType::from_mime_type("application/x-korvantis-unknown", data);
  // The lines below dereference the result, so a missing value has to end the test here.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->preferred_filename_extension());
  EXPECT_TRUE(unknown->conforms_to(data));
  EXPECT_FALSE(fp::ContentType::from_mime_type("", data));
  EXPECT_EQ(fp::ContentType::from_mime_type("application/octet-stream", data), data);
  EXPECT_FALSE(fp::ContentType::folder().conforms_to(data));
}

// Eight threads add 1000 units each, so the total must be 8 * 1000 = 8000. An unsynchronised read
// and write back would let two threads overwrite each other's step and leave a smaller count.
TEST(Progress, ConcurrentUnitsAreNotLost) {
  auto progress = fp::make_progress(8000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) progress->add_completed_units(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(progress->completed_unit_count(), 8000);
}

TEST(Tasks, JobsRunOffTheCallingThread) {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> same_thread{false};
  for (int i = 0; i < 32; ++i) {
    fp::tasks::spawn([&] {
      if (std::this_thread::get_id() == caller) same_thread = true;
      // The job notifies while it still holds m. The waiter therefore cannot see done reach 32 and
      // leave the test, destroying cv, while that notification is under way.
      std::lock_guard lock(m);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  // The predicate also covers jobs that finished before this wait began, whose notifications
  // nobody received.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 32; }));
  EXPECT_FALSE(same_thread);
}

namespace {
// Leaves create_item and delete_item to the base class, so the test below exercises the inherited
// defaults.
class ReadOnlyProvider : public fp::ReplicatedExtension {
 public:
  void invalidate() override {}
  fp::ProgressPtr item(const fp::ItemIdentifier&, const fp::Request&, fp::ItemCompletion c) override {
    c(nullptr, fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::no_such_item));
    return fp::make_progress(1);
  }
  fp::ProgressPtr fetch_contents(const fp::ItemIdentifier&, const std::optional<fp::ItemVersion>&,
                                 const fp::Request&, fp::FetchContentsCompletion c) override {
    c(std::nullopt, nullptr, fp::Error::make(fp::ErrorDomain::file_provider, -1005));
    return fp::make_progress(1);
  }
  fp::Result<std::shared_ptr<fp::Enumerator>> enumerator(const fp::ItemIdentifier&, const fp::Request&) override {
    return fp::Error::make(fp::ErrorDomain::file_provider, -1005);
  }
};
}  // namespace

TEST(ReplicatedExtension, ChangesDefaultToUnsupportedAndCompleteOnce) {
  ReadOnlyProvider provider;
  // A plain counter is enough because the defaults are expected to complete before the call
  // returns; the test checks it without waiting.
  int calls = 0;
  std::optional<fp::Error> seen;
  provider.create_item(std::make_shared<fp::ItemTemplate>(), fp::ItemFields::filename, std::nullopt,
                       fp::CreateItemOptions::none, {}, [&](fp::ItemPtr item, fp::ItemFields, bool, auto error) {
                         ++calls;
                         EXPECT_EQ(item, nullptr);
                         seen = error;
                       });
  provider.delete_item(fp::ItemIdentifier("1"), {}, fp::DeleteItemOptions::none, {}, [&](auto error) {
    ++calls;
    // Relies on create_item having stored its error first, so both defaults must report the same
    // one.
    EXPECT_EQ(error, seen);
  });
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is(fp::ErrorDomain::cocoa, fp::cocoa_code::feature_unsupported));
}
