// A provider with fixed answers, for testing the harness on its own.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fileprovider/log.h"
#include "fileprovider/plugin.h"
#include "fileprovider/tasks.h"

namespace fp = fileprovider;

namespace {

// An item made up from its id alone, so any id a test asks for yields a predictable name, and each
// item sits directly in the root container.
class Named final : public fp::Item {
 public:
  explicit Named(std::string id) : id_(std::move(id)) {}
  fp::ItemIdentifier item_identifier() const override { return fp::ItemIdentifier(id_); }
  fp::ItemIdentifier parent_item_identifier() const override { return fp::ItemIdentifier::root_container(); }
  std::string filename() const override { return "item-" + id_; }
  fp::ItemCapabilities capabilities() const override { return fp::ItemCapabilities::allows_reading; }
  fp::ItemVersion item_version() const override { return {{'v'}, {'v'}}; }

 private:
  std::string id_;
};

// Lists three pages of two items each, whatever the container, apart from "silent".
class Pages final : public fp::Enumerator {
 public:
  explicit Pages(fp::ItemIdentifier c) : container_(std::move(c)) {}
  void invalidate() override {}
  void enumerate_items(std::shared_ptr<fp::EnumerationObserver> o, fp::Page page) override {
    // The observer is not called at all, which gives the harness something to time out on.
    if (container_.text() == "silent") return;  // never finishes
    // A page token is one digit character: the initial page counts as 1, and '2' minus '0' gives
    // 2.
    const int n = fp::is_initial_page(page) ? 1 : page.at(0) - '0';
    // The job holds the observer by shared pointer and does not use this object, so it can outlive
    // both the call and the enumerator.
    fp::tasks::spawn([o, n] {
      fp::log::info("page " + std::to_string(n));
      o->did_enumerate_items({std::make_shared<Named>(std::to_string(n * 10)), std::make_shared<Named>(std::to_string(n * 10 + 1))});
      // Page 1 hands out the token '2' and page 2 hands out '3'; page 3 passes no token, which
      // ends the listing.
      if (n < 3) o->finish_enumerating_up_to_page(fp::Page{static_cast<uint8_t>('0' + n + 1)});
      else o->finish_enumerating_up_to_page(std::nullopt);
    });
  }
  // Reports no changes and returns the caller's anchor as it came.
  void enumerate_changes(std::shared_ptr<fp::ChangeObserver> o, fp::SyncAnchor a) override {
    o->finish_enumerating_changes(a, false);
  }
  void current_sync_anchor(std::function<void(std::optional<fp::SyncAnchor>)> h) override { h(fp::SyncAnchor{1, 2}); }

 private:
  fp::ItemIdentifier container_;
};

// Answers on the calling thread, so a completion has already run when the method returns. Listing
// is the exception: its pages come from the task pool.
class Scripted final : public fp::ReplicatedExtension, public fp::Thumbnailing {
 public:
  void invalidate() override {}
  fp::ProgressPtr item(const fp::ItemIdentifier& id, const fp::Request&, fp::ItemCompletion done) override {
    if (id.text() == "missing") done(nullptr, fp::Error::make(fp::ErrorDomain::file_provider, -1005));
    else done(std::make_shared<Named>(id.text()), std::nullopt);
    return fp::make_progress(1);
  }
  fp::ProgressPtr fetch_contents(const fp::ItemIdentifier& id, const std::optional<fp::ItemVersion>&,
                                 const fp::Request&, fp::FetchContentsCompletion done) override {
    auto path = std::filesystem::temp_directory_path() / ("scripted-" + id.text());
    // The stream is a temporary that closes at the end of this statement, so the three bytes are
    // on file before the path is passed on. Whoever receives the path takes over the file.
    std::ofstream(path) << "abc";
    done(path, std::make_shared<Named>(id.text()), std::nullopt);
    return fp::make_progress(1);
  }
  fp::Result<std::shared_ptr<fp::Enumerator>> enumerator(const fp::ItemIdentifier& c, const fp::Request&) override {
    return std::shared_ptr<fp::Enumerator>(std::make_shared<Pages>(c));
  }
  fp::ProgressPtr fetch_thumbnails(std::vector<fp::ItemIdentifier> ids, fp::ThumbnailSize, PerThumbnail each,
                                   Completion done) override {
    // Reports every id separately, then completes once for the whole batch.
    for (auto& id : ids) each(id, std::vector<uint8_t>{'a', 'b', 'c'}, std::nullopt);
    done(std::nullopt);
    return fp::make_progress(static_cast<int64_t>(ids.size()));
  }
};

std::shared_ptr<fp::ReplicatedExtension> create(const fp::Domain&) { return std::make_shared<Scripted>(); }
// Has static lifetime, because the entry function returns its address and the loader keeps using
// it.
const fp::PluginEntry entry{fp::plugin_abi_version, "ScriptedProvider", &create};

}  // namespace

// C linkage keeps the name unmangled so that dlsym can find it, and default visibility exports it
// even when the library hides its symbols.
extern "C" __attribute__((visibility("default"))) const fp::PluginEntry* fileprovider_plugin_entry() { return &entry; }
