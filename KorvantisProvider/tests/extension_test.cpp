/*
 * Runs the extension against a scripted transport and checks what reaches its callbacks, its
 * progress objects, the request list and the log. A test installs a handler that plays the
 * service, calls the extension, then waits on a Countdown before it reads results, because answers
 * may arrive on another thread. Where a test reads without waiting, it requires that the callback
 * ran before the call returned. Listings need sign_in first, or they end with notAuthenticated
 * before any request is sent.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "enumerator.h"
#include "error_mapper.h"
#include "extension.h"
#include "fakes.h"
#include "fileprovider/log.h"
#include "item.h"

using namespace korvantis;
using namespace korvantis::testing;
namespace fp = fileprovider;
namespace M = korvantis::FileProviderErrorMapper;

namespace {

// Collects one enumeration and the log lines written meanwhile.
class Observer final : public fp::EnumerationObserver {
 public:
  // Counts calls as well as items, so a test can tell one empty batch from no batch.
  void did_enumerate_items(std::vector<fp::ItemPtr> list) override {
    std::lock_guard lock(m);
    ++batches;
    for (auto& i : list) items.push_back(i);
  }
  void finish_enumerating_up_to_page(std::optional<fp::Page> page) override {
    {
      // The inner scope releases the lock before the countdown is hit, so a woken test does not
      // find it still held. The results are stored first, since the test reads them as soon as the
      // wait ends.
      std::lock_guard lock(m);
      next = std::move(page);
      finished = true;
    }
    done.hit();
  }
  void finish_enumerating_with_error(fp::Error e) override {
    {
      std::lock_guard lock(m);
      error = e;
      finished = true;
    }
    done.hit();
  }
  std::mutex m;
  // A listing ends once, by either finish method, so a single hit is enough.
  Countdown done{1};
  int batches = 0;
  bool finished = false;
  std::vector<fp::ItemPtr> items;
  std::optional<fp::Page> next;
  std::optional<fp::Error> error;
};

// Adds the extension under test and a log capture to the service fixture.
class ExtensionTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The extension takes the service from the base fixture, so the base SetUp has to run first.
    extension = std::make_shared<KorvantisFileProviderExtension>(fp::Domain{"Korvantis", "Korvantis"}, service);
    // The sink is shared by the whole process and captures this, so the old one is kept and put
    // back in TearDown. Otherwise later log lines would reach a destroyed fixture.
    previous = fp::log::set_sink(
        [this](fp::log::Level level, const std::string& l) { record(level == fp::log::Level::error ? "error" : "info", l); });
  }
  void TearDown() override {
    fp::log::set_sink(previous);
    ServiceFixture::TearDown();
  }
  void record(const char* stream, const std::string& line) {
    // Lines can be written from worker threads while the test reads, so both sides take the lock.
    std::lock_guard lock(log_mutex);
    log.push_back(std::string(stream) + ": " + line);
  }
  std::vector<std::string> logged() {
    // Hands out a copy, which stays stable while more lines arrive.
    std::lock_guard lock(log_mutex);
    return log;
  }
  // Runs one page of a listing to its end and returns the observer, so callers can read its fields
  // without locking.
  std::shared_ptr<Observer> enumerate(const fp::ItemIdentifier& container, fp::Page page = fp::initial_page_sorted_by_name()) {
    auto observer = std::make_shared<Observer>();
    // No enumerator is kept past this statement although the answer may come later, so pending
    // work cannot count on the caller to hold one.
    extension->enumerator(container, {}).value()->enumerate_items(observer, page);
    EXPECT_TRUE(observer->done.wait());
    return observer;
  }

  std::shared_ptr<KorvantisFileProviderExtension> extension;
  fp::log::Sink previous;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

}  // namespace

TEST_F(ExtensionTest, ItemLookupByIdentifier) {
  transport->set_handler([](const HttpRequest&) {
    return json_response(200, R"({"data":)" + entry_json(7, "seven.txt", "file", R"("parent_id":3)") + "}");
  });
  // A true synchronous flag demands that the callback ran before item() returned. A false one
  // demands nothing, as the answer may come at either time.
  struct Case {
    fp::ItemIdentifier id;
    bool synchronous;
    std::optional<fp::Error> error;
    int64_t progress;
  };
  // Identifiers must be whole decimal numbers that fit in 64 signed bits: a trailing letter, a
  // leading space and 9223372036854775808, one above the maximum, are refused without a request.
  // The root is answered locally, and a refused lookup leaves its progress at 0.
  const Case cases[] = {
      {fp::ItemIdentifier::root_container(), true, std::nullopt, 1},
      {fp::ItemIdentifier::working_set(), true, M::noSuchItem(), 0},
      {fp::ItemIdentifier::trash_container(), true, M::noSuchItem(), 0},
      {fp::ItemIdentifier("12a"), true, M::noSuchItem(), 0},
      {fp::ItemIdentifier(" 12"), true, M::noSuchItem(), 0},
      {fp::ItemIdentifier("9223372036854775808"), true, M::noSuchItem(), 0},
      {fp::ItemIdentifier("007"), false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Countdown done(1);
    bool called = false;
    fp::ItemPtr got;
    std::optional<fp::Error> error;
    auto progress = extension->item(c.id, {}, [&](fp::ItemPtr item, std::optional<fp::Error> e) {
      got = item;
      error = e;
      called = true;
      done.hit();
    });
    if (c.synchronous) {
      EXPECT_TRUE(called) << c.id.text();
    }
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(error, c.error) << c.id.text();
    if (!c.error) {
      ASSERT_TRUE(got);
    }
    // The task sets its unit after the handler; give it the moment it needs.
    for (int i = 0; i < 100 && progress->completed_unit_count() != c.progress; ++i) {
      // Polls at most 100 times for 5 ms, about half a second, after which the check below reports
      // the count as it stands.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(progress->completed_unit_count(), c.progress) << c.id.text();
    EXPECT_EQ(progress->total_unit_count(), 1);
  }
  EXPECT_EQ(transport->requests().size(), 1u);  // only "007" asked the service
  // The identifier is sent as a number, so "007" asks for entry 7 without the zeros.
  EXPECT_NE(transport->requests()[0].url.find("/drive/entries/7"), std::string::npos);
}

TEST_F(ExtensionTest, FetchContents) {
  // Atomic because the handler may run on a worker thread.
  std::atomic<int> lookups{0};
  transport->set_handler([&](const HttpRequest& r) {
    if (r.url.ends_with("/download")) {
      if (r.url.find("/entries/13/") != std::string::npos) return json_response(500, "");
      return json_response(200, "file bytes");
    }
    // The entry changes on the service after the first lookup.
    const std::string name = lookups++ == 0 ? "before" : "after";
    // The first lookup is named "before" and later ones "after", so a second lookup during one
    // fetch would show up in the names checked below.
    return json_response(200, entry_json(12, name, "file", R"("extension":"txt")"));
  });

  Countdown ok(1);
  std::optional<std::filesystem::path> file;
  fp::ItemPtr item;
  auto progress = extension->fetch_contents(fp::ItemIdentifier("12"), std::nullopt, {},
                                            [&](auto path, fp::ItemPtr i, std::optional<fp::Error> e) {
                                              EXPECT_FALSE(e);
                                              file = path;
                                              item = i;
                                              ok.hit();
                                            });
  ASSERT_TRUE(ok.wait());
  ASSERT_TRUE(file && item);
  // The item's filename joins name and extension, "before" and "txt", and the local file ends with
  // that same name after a prefix.
  EXPECT_EQ(item->filename(), "before.txt");
  EXPECT_TRUE(file->filename().string().ends_with("-before.txt"));
  // Read without polling, unlike in the item lookup, so the progress has to be full before the
  // handler is called.
  EXPECT_EQ(progress->completed_unit_count(), 100);

  Countdown failed(1);
  std::optional<fp::Error> error;
  progress = extension->fetch_contents(fp::ItemIdentifier("13"), std::nullopt, {}, [&](auto path, fp::ItemPtr i, auto e) {
    EXPECT_FALSE(path);
    EXPECT_FALSE(i);
    error = e;
    failed.hit();
  });
  ASSERT_TRUE(failed.wait());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->integer_info("HTTPStatusCode"), 500);  // the download's error, unchanged
  // The lookup is worth 10 of the 100 units, and the failed download adds none.
  EXPECT_EQ(progress->completed_unit_count(), 10);

  bool sync = false;
  // The root has no contents, so the refusal comes before the call returns. The flag turns true
  // only if the callback has already run with no path, no item and noSuchItem.
  progress = extension->fetch_contents(fp::ItemIdentifier::root_container(), std::nullopt, {},
                                       [&](auto path, fp::ItemPtr i, auto e) {
                                         sync = !path && !i && e == M::noSuchItem();
                                       });
  EXPECT_TRUE(sync);
  EXPECT_EQ(progress->completed_unit_count(), 0);
}

TEST_F(ExtensionTest, ThumbnailsOfAMix) {
  transport->set_handler([](const HttpRequest& r) {
    if (r.url.find("/entries/2/") != std::string::npos) return json_response(500, "");
    return json_response(200, "PNGDATA");
  });
  const std::vector<fp::ItemIdentifier> ids{fp::ItemIdentifier("abc"), fp::ItemIdentifier("2"), fp::ItemIdentifier("3")};
  std::mutex m;
  // Filled from the per-item callback, which may run on several threads at once, hence the mutex.
  std::map<std::string, std::pair<std::optional<std::vector<uint8_t>>, std::optional<fp::Error>>> seen;
  Countdown done(1);
  // Starts as an error, so the later check proves that the final handler really cleared it.
  std::optional<fp::Error> final_error = M::serverUnreachable();
  auto progress = extension->fetch_thumbnails(
      ids, {64, 64},
      [&](const fp::ItemIdentifier& id, auto data, auto error) {
        std::lock_guard lock(m);
        seen[id.text()] = {data, error};
      },
      [&](auto e) {
        final_error = e;
        done.hit();
      });
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(final_error);
  EXPECT_EQ(progress->total_unit_count(), 3);
  // Items that fail count as done too, so the progress reaches 3 of 3.
  EXPECT_EQ(progress->completed_unit_count(), 3);
  // Read without the lock, which relies on the final handler coming after the per-item callbacks.
  ASSERT_EQ(seen.size(), 3u);
  // The three outcomes differ: an identifier that is not a number gets an error, a failed download
  // gets neither data nor error, and a good one gets its bytes. None of them makes the whole call
  // fail.
  EXPECT_EQ(seen["abc"].second, M::noSuchItem());
  EXPECT_FALSE(seen["2"].first);
  EXPECT_FALSE(seen["2"].second);
  EXPECT_EQ(seen["3"].first, (std::vector<uint8_t>{'P', 'N', 'G', 'D', 'A', 'T', 'A'}));

  Countdown empty(1);
  // An empty list still gets its final handler, without an error, but no per-item callback.
  progress = extension->fetch_thumbnails({}, {64, 64}, [](auto&&...) { ADD_FAILURE(); }, [&](auto e) {
    EXPECT_FALSE(e);
    empty.hit();
  });
  ASSERT_TRUE(empty.wait());
  EXPECT_EQ(progress->total_unit_count(), 0);
}

TEST_F(ExtensionTest, SpecialContainersListNothingAndAskNothing) {
  // Signed in on purpose, so the empty request list below cannot be due to a missing token.
  sign_in();
  for (const auto& c : {fp::ItemIdentifier::working_set(), fp::ItemIdentifier::trash_container(), fp::ItemIdentifier("x")}) {
    auto observer = std::make_shared<Observer>();
    auto made = extension->enumerator(c, {});
    ASSERT_TRUE(made);
    made.value()->enumerate_items(observer, fp::initial_page_sorted_by_name());
    EXPECT_TRUE(observer->finished) << c.text();  // before the call returned
    // Even an empty listing delivers one batch before it finishes, and it offers no next page.
    EXPECT_EQ(observer->batches, 1);
    EXPECT_TRUE(observer->items.empty());
    EXPECT_FALSE(observer->next);
  }
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(ExtensionTest, PagesThroughLargeFolders) {
  sign_in();
  // Three pages of two entries each.
  transport->set_handler([](const HttpRequest& r) {
    const auto p = r.url.find("page=");
    // stoi stops at the first character that is not a digit, so "3&folder=42" gives 3. Page 3 then
    // holds entries 30 and 31.
    const int page = std::stoi(r.url.substr(p + 5));
    const int id = page * 10;
    return json_response(200, R"({"entries":{"data":[)" + entry_json(id, "a" + std::to_string(id)) + "," +
                                  entry_json(id + 1, "b" + std::to_string(id)) + R"(],"current_page":)" +
                                  std::to_string(page) + R"(,"last_page":3}})");
  });
  std::vector<std::string> ids;
  fp::Page page = fp::initial_page_sorted_by_date();
  // The bound keeps a listing that always offers another page from running forever.
  for (int guard = 0; guard < 10; ++guard) {
    auto observer = enumerate(fp::ItemIdentifier("42"), page);
    ASSERT_FALSE(observer->error);
    EXPECT_EQ(observer->batches, 1);
    for (auto& item : observer->items) ids.push_back(item->item_identifier().text());
    if (!observer->next) break;
    page = *observer->next;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "11", "20", "21", "30", "31"}));
  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Starting from the page sorted by date still asks for page 1, and the URL carries no sort
  // order.
  EXPECT_TRUE(requests[0].url.ends_with("?page=1&folder=42"));
  EXPECT_TRUE(requests[2].url.ends_with("?page=3&folder=42"));
  // The line counts the items of one page, not of the whole folder.
  EXPECT_EQ(logged().front(), "info: [FileProviderEnumerator] Enumerated 2 items for container: 42");
}

TEST_F(ExtensionTest, AnAnswerThatDoesNotMoveEndsTheListing) {
  sign_in();
  // Whatever page is asked for, the answer claims to be page 1 of 5. The first answer fits its
  // request, so a next page is offered. The second does not, and following it would repeat the
  // same entries without end.
  transport->set_handler([](const HttpRequest&) {
    return json_response(200, R"({"entries":{"data":[)" + entry_json(1, "a") + R"(],"current_page":1,"last_page":5}})");
  });
  auto first = enumerate(fp::ItemIdentifier::root_container());
  ASSERT_TRUE(first->next);
  auto second = enumerate(fp::ItemIdentifier::root_container(), *first->next);
  EXPECT_FALSE(second->next);  // asked for page 2, was given page 1 again
  // The root is listed without a folder parameter, unlike folder 42 in the test above.
  EXPECT_TRUE(transport->requests()[0].url.ends_with("/drive/entries?page=1"));
  EXPECT_EQ(logged().front(), "info: [FileProviderEnumerator] Enumerated 1 items for container: " +
                                  fp::ItemIdentifier::root_container().text());
}

TEST_F(ExtensionTest, ListingFailuresAreMapped) {
  // Not signed in yet, so this listing fails before anything is sent.
  auto listing = enumerate(fp::ItemIdentifier::root_container());
  EXPECT_EQ(listing->error, M::notAuthenticated());
  EXPECT_TRUE(transport->requests().empty());

  sign_in();
  struct Case {
    long status;
    std::string body;
    fp::Error expected;
  };
  // The 200 row carries JSON of another shape, so it fails in decoding and not by its status. The
  // 401 row has to stay last, because the check on the final log line reads what it leaves behind.
  const Case cases[] = {
      {500, "", M::serverUnreachable()},
      {200, R"({"files":[{"id":"1","name":"a","type":"file"}]})", M::serverUnreachable()},
      {404, "", M::noSuchItem()},
      {401, "", M::notAuthenticated()},
  };
  for (const auto& c : cases) {
    // The row is captured by reference, which holds because enumerate waits for the answer within
    // the same pass of the loop.
    transport->set_handler([&](const HttpRequest&) { return json_response(c.status, c.body); });
    auto o = enumerate(fp::ItemIdentifier("42"));
    EXPECT_EQ(o->error, c.expected) << c.status;
    EXPECT_TRUE(o->items.empty());
  }
  auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("error: [FileProviderEnumerator] Error enumerating items for container 42: ");
  }));
  // Signed out is no error: it is noted, not reported.
  EXPECT_EQ(lines.back(), "info: [FileProviderEnumerator] Not signed in: nothing listed for container 42");
  for (const auto& line : lines) EXPECT_EQ(line.find("token-1"), std::string::npos);  // never the token
}

TEST_F(ExtensionTest, AnchorAndChangesAreFixed) {
  auto enumerator = extension->enumerator(fp::ItemIdentifier::root_container(), {}).value();
  std::optional<fp::SyncAnchor> anchor;
  // The anchor is read right after the call, so the callback must run before it returns.
  enumerator->current_sync_anchor([&](auto a) { anchor = a; });
  EXPECT_EQ(anchor, (fp::SyncAnchor{0x61, 0x6E, 0x20, 0x61, 0x6E, 0x63, 0x68, 0x6F, 0x72}));

  // Accepts only the finishing call: an update, a deletion or an error fails the test.
  struct Changes final : fp::ChangeObserver {
    void did_update_items(std::vector<fp::ItemPtr>) override { ADD_FAILURE(); }
    void did_delete_items(std::vector<fp::ItemIdentifier>) override { ADD_FAILURE(); }
    void finish_enumerating_changes(fp::SyncAnchor a, bool more) override {
      anchor = a;
      more_coming = more;
    }
    void finish_enumerating_with_error(fp::Error) override { ADD_FAILURE(); }
    fp::SyncAnchor anchor;
    // Starts as true, so the check below passes only if the finishing call set it to false.
    bool more_coming = true;
  };
  auto changes = std::make_shared<Changes>();
  // The caller's own anchor comes back, not the fixed one from current_sync_anchor, and no request
  // is made for it.
  enumerator->enumerate_changes(changes, fp::SyncAnchor{'x'});
  EXPECT_EQ(changes->anchor, fp::SyncAnchor{'x'});
  EXPECT_FALSE(changes->more_coming);
  EXPECT_TRUE(transport->requests().empty());
}
