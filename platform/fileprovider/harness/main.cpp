// Drives a provider plug-in through the framework interfaces the way the system
// does, without mounting anything, and prints what happens as JSON lines.
#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider/extension.h"
#include "fileprovider/log.h"
#include "fileprovider/plugin.h"

namespace fp = fileprovider;
using nlohmann::json;

namespace {

// The process's exit codes. A plug-in that does not load also ends with kExitUsage; kExitFailed
// stands for a request that ran and failed, kExitTimeout for one whose completion did not come in
// time.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

// Keeps lines whole on std::cout, since observer methods and the log sink may be called on the
// provider's threads.
std::mutex g_out_mutex;

// Prints one compact JSON value per line. Invalid UTF-8 in a string is replaced, where dump would
// otherwise throw, and the flush lets a reader at the other end of a pipe see each event at once.
void emit(const json& line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Turns the output of hex back into bytes. An odd length is refused before parsing; empty text
// gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> unhex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string sha256_hex(const std::vector<uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(std::vector<uint8_t>(md, md + len));
}

// Hashes in chunks of 64 KiB, so memory use does not grow with the file, and returns the digest
// with the number of bytes read. nullopt means that the file could not be opened.
std::optional<std::pair<std::string, uintmax_t>> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 16);
  uintmax_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A final short read sets the stream's fail state, yet gcount still tells how many bytes
    // arrived. They have to be hashed here, before the loop condition ends the loop.
    auto n = in.gcount();
    if (n > 0) {
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
      total += static_cast<uintmax_t>(n);
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return std::make_pair(hex(std::vector<uint8_t>(md, md + len)), total);
}

// Both "description" and "http_status" appear only if the error carries them, so a reader of the
// output must treat these keys as optional.
json error_json(const fp::Error& e) {
  json j{{"domain", fp::domain_name(e.domain)}, {"code", e.code}};
  if (auto d = e.localized_description()) j["description"] = *d;
  if (auto s = e.integer_info("HTTPStatusCode")) j["http_status"] = *s;
  return j;
}

// A null item prints as null. For a real one, absent values become explicit nulls, so the set of
// keys stays the same from item to item.
json item_json(const fp::ItemPtr& item) {
  if (!item) return nullptr;
  json j{{"identifier", item->item_identifier().text()},
         {"parent", item->parent_item_identifier().text()},
         {"filename", item->filename()},
         {"capabilities", fp::raw(item->capabilities())}};
  auto type = item->content_type();
  j["content_type"] = type ? json(type->identifier()) : json(nullptr);
  auto size = item->document_size();
  j["document_size"] = size ? json(*size) : json(nullptr);
  auto date = item->content_modification_date();
  j["modified"] = date ? json(date->seconds_since_1970) : json(nullptr);
  auto version = item->item_version();
  // The version bytes are printed as text rather than hex, so bytes that are not UTF-8 are
  // replaced when emit prints them.
  j["content_version"] = std::string(version.content_version.begin(), version.content_version.end());
  j["metadata_version"] = std::string(version.metadata_version.begin(), version.metadata_version.end());
  return j;
}

json progress_json(const fp::ProgressPtr& p) {
  if (!p) return nullptr;
  return json{{"completed", p->completed_unit_count()}, {"total", p->total_unit_count()}};
}

// Three words stand for the special containers; other text is taken as it is. An item whose own
// identifier reads "root" can therefore not be addressed from the command line.
fp::ItemIdentifier parse_identifier(const std::string& text) {
  if (text == "root") return fp::ItemIdentifier::root_container();
  if (text == "working-set") return fp::ItemIdentifier::working_set();
  if (text == "trash") return fp::ItemIdentifier::trash_container();
  return fp::ItemIdentifier(text);
}

// One completion the main thread waits for. The wake-up is sent under the
// lock: the waiter lives on the main thread's stack and is gone as soon as its
// wait returns, which cannot happen before the lock is let go.
class Waiter {
 public:
  // May run before wait, even on the same thread: the flag stays set, so an early completion is
  // not lost. It is not reset either, so one Waiter serves one completion.
  void done() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  // False means that the time ran out. The predicate absorbs spurious wake-ups and returns at once
  // if done has already been called.
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Prints one page of an enumeration and keeps its outcome. Both finish methods store their result
// before calling done, and main reads it only after a successful wait; the waiter's mutex makes
// the stored values visible to that thread.
class PageObserver final : public fp::EnumerationObserver {
 public:
  explicit PageObserver(int page_index) : page_index_(page_index) {}
  void did_enumerate_items(std::vector<fp::ItemPtr> items) override {
    json list = json::array();
    for (auto& item : items) list.push_back(item_json(item));
    emit({{"event", "items"}, {"page", page_index_}, {"items", list}});
  }
  void finish_enumerating_up_to_page(std::optional<fp::Page> next) override {
    next_ = std::move(next);
    emit({{"event", "finish"}, {"page", page_index_}, {"next_page", next_ ? json(hex(*next_)) : json(nullptr)}});
    waiter.done();
  }
  void finish_enumerating_with_error(fp::Error error) override {
    error_ = error;
    emit({{"event", "error"}, {"page", page_index_}, {"error", error_json(error)}});
    waiter.done();
  }
  Waiter waiter;
  std::optional<fp::Page> next_;
  std::optional<fp::Error> error_;

 private:
  int page_index_;
};

// Prints a round of changes as the batches arrive. Either finish method releases the waiter, with
// failed set beforehand in the error case. The more_coming flag is only printed: no further round
// is requested, and the printed anchor can be passed to a later run.
class Changes final : public fp::ChangeObserver {
 public:
  void did_update_items(std::vector<fp::ItemPtr> items) override {
    json list = json::array();
    for (auto& item : items) list.push_back(item_json(item));
    emit({{"event", "updated"}, {"items", list}});
  }
  void did_delete_items(std::vector<fp::ItemIdentifier> ids) override {
    json list = json::array();
    for (auto& id : ids) list.push_back(id.text());
    emit({{"event", "deleted"}, {"identifiers", list}});
  }
  void finish_enumerating_changes(fp::SyncAnchor anchor, bool more) override {
    emit({{"event", "finish_changes"}, {"anchor", hex(anchor)}, {"more_coming", more}});
    waiter.done();
  }
  void finish_enumerating_with_error(fp::Error error) override {
    failed = true;
    emit({{"event", "error"}, {"error", error_json(error)}});
    waiter.done();
  }
  Waiter waiter;
  bool failed = false;
};

void usage() {
  std::cerr <<
      "usage: korvantis-fp-harness [--plugin PATH] [--domain ID] [--timeout SECONDS] COMMAND ...\n"
      "  list CONTAINER [--page HEX] [--single-page]   enumerate a container, following pages\n"
      "  item ID                                       look up one item\n"
      "  fetch ID [--out PATH]                         fetch contents (removed unless --out)\n"
      "  thumbs ID...                                  fetch thumbnails\n"
      "  changes CONTAINER [--anchor HEX]              enumerate changes\n"
      "  anchor CONTAINER                              current sync anchor\n"
      "CONTAINER and ID: root, working-set, trash, or an identifier text.\n"
      "The plug-in defaults to $KORVANTIS_FP_PLUGIN.\n";
}

// Any rename error leads to the copy, not just one about file systems. Once the copy is complete
// the answer is true, even if the original could not be removed.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return true;
  // Across file systems: copy, then drop the original, which is ours now.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::filesystem::remove(from, ec);
  return true;
}

}  // namespace

// Reads the options, loads the plug-in, runs a single command and ends with its status. Commands
// start a call on the extension that may complete on another thread, then block on a Waiter until
// the completion or the timeout.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plugin_path = std::getenv("KORVANTIS_FP_PLUGIN") ? std::getenv("KORVANTIS_FP_PLUGIN") : "";
  std::string domain_id = "Korvantis";
  std::chrono::seconds timeout{120};

  // Options count only in front of the command: the first word not recognised here ends the loop
  // and becomes the command. An option that lacks its value ends it in the same way.
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--plugin" && i + 1 < args.size()) {
      plugin_path = args[++i];
    } else if (args[i] == "--domain" && i + 1 < args.size()) {
      domain_id = args[++i];
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      long seconds = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      // from_chars stops at the first foreign character without an error, so the end has to be
      // checked as well: "30s" parses as 30 but leaves the "s" and is refused.
      if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
        usage();
        return kExitUsage;
      }
      timeout = std::chrono::seconds(seconds);
    } else if (args[i] == "--help" || args[i] == "-h") {
      usage();
      return kExitOk;
    } else {
      break;
    }
  }
  if (i >= args.size() || plugin_path.empty()) {
    usage();
    return kExitUsage;
  }
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  auto plugin = fp::load_plugin(plugin_path);
  if (!plugin) {
    std::cerr << "[harness] cannot load the plug-in: " << plugin.error().localized_description().value_or("") << '\n';
    return kExitUsage;
  }

  // The provider's own output lines become events, so stdout stays JSON.
  fp::log::set_sink([](fp::log::Level level, const std::string& line) {
    emit({{"event", "log"}, {"level", level == fp::log::Level::error ? "error" : "info"}, {"line", line}});
  });

  // The log sink is set before this call, so lines logged while the extension is being created can
  // already come out as events.
  std::shared_ptr<fp::ReplicatedExtension> extension = plugin.value().create(fp::Domain{domain_id, domain_id});
  emit({{"event", "loaded"}, {"principal_class", plugin.value().principal_class()}, {"domain", domain_id}});
  fp::Request request;
  int status = kExitOk;

  if (command == "list" && !rest.empty()) {
    fp::ItemIdentifier container = parse_identifier(rest[0]);
    // The starting point unless --page gives the hex of a page printed by an earlier run as
    // next_page.
    fp::Page page = fp::initial_page_sorted_by_name();
    bool single = false;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == "--page" && k + 1 < rest.size()) {
        auto bytes = unhex(rest[++k]);
        if (!bytes) {
          usage();
          return kExitUsage;
        }
        page = *bytes;
      } else if (rest[k] == "--single-page") {
        single = true;
      }
    }
    auto made = extension->enumerator(container, request);
    if (!made) {
      emit({{"event", "error"}, {"error", error_json(made.error())}});
      status = kExitFailed;
    } else {
      auto enumerator = made.value();
      // A provider that keeps handing out pages is cut off rather than looped on.
      constexpr int kMaxPages = 100000;
      for (int index = 0; index < kMaxPages; ++index) {
        // Each page needs its own observer because a Waiter cannot be used twice. Shared ownership
        // keeps it alive for a provider that still holds it after a timeout.
        auto observer = std::make_shared<PageObserver>(index);
        enumerator->enumerate_items(observer, page);
        if (!observer->waiter.wait(timeout)) {
          status = kExitTimeout;
          break;
        }
        if (observer->error_) {
          status = kExitFailed;
          break;
        }
        // A missing next page is the normal end. With --single-page the loop stops here too, after
        // the observer has printed the next page for use with --page.
        if (!observer->next_ || single) break;
        page = *observer->next_;
      }
      // Reached after success, error and timeout alike, so the enumerator is told in each case
      // that it is no longer needed.
      enumerator->invalidate();
    }
  } else if (command == "item" && rest.size() == 1) {
    Waiter waiter;
    bool failed = false;
    auto progress = extension->item(parse_identifier(rest[0]), request,
                                    [&](fp::ItemPtr item, std::optional<fp::Error> error) {
                                      if (error) {
                                        failed = true;
                                        emit({{"event", "error"}, {"error", error_json(*error)}});
                                      } else {
                                        emit({{"event", "item"}, {"item", item_json(item)}});
                                      }
                                      waiter.done();
                                    });
    // The timeout is tested first, so failed is read only after the callback has set it and called
    // done; until then the callback might still be writing it.
    if (!waiter.wait(timeout)) status = kExitTimeout;
    else if (failed) status = kExitFailed;
    emit({{"event", "done"}, {"progress", progress_json(progress)}});
  } else if (command == "fetch" && !rest.empty()) {
    std::optional<std::filesystem::path> out;
    // Only the exact form ID --out PATH names a destination; otherwise the fetched file is removed
    // after hashing.
    if (rest.size() == 3 && rest[1] == "--out") out = rest[2];
    Waiter waiter;
    bool failed = false;
    auto progress = extension->fetch_contents(
        parse_identifier(rest[0]), std::nullopt, request,
        [&](std::optional<std::filesystem::path> contents, fp::ItemPtr item, std::optional<fp::Error> error) {
          // An answer with neither error nor contents also counts as a failure and prints a null
          // error.
          if (error || !contents) {
            failed = true;
            emit({{"event", "error"}, {"error", error ? error_json(*error) : json(nullptr)}});
          } else {
            // Hashing has to come before the move or the removal, since afterwards nothing is left
            // at this path. If the file cannot be opened, the line simply lacks "sha256" and
            // "size".
            auto digest = sha256_file(*contents);
            json line{{"event", "contents"}, {"item", item_json(item)}, {"provided_path", contents->string()}};
            if (digest) {
              line["sha256"] = digest->first;
              line["size"] = digest->second;
            }
            std::error_code ec;
            // The fetched file belongs to the harness, so it is either moved to the destination or
            // removed, also when the move fails. "provided_path" therefore tells where the file
            // was, "path" where it is now.
            if (out && move_file(*contents, *out)) {
              line["path"] = out->string();
            } else if (out) {
              failed = true;
              line["move_failed"] = true;
              std::filesystem::remove(*contents, ec);
            } else {
              std::filesystem::remove(*contents, ec);
            }
            emit(line);
          }
          waiter.done();
        });
    if (!waiter.wait(timeout)) status = kExitTimeout;
    else if (failed) status = kExitFailed;
    emit({{"event", "done"}, {"progress", progress_json(progress)}});
  } else if (command == "thumbs") {
    // Thumbnails are an interface of their own that an extension may lack, so it is looked up at
    // run time. The pointer owns nothing; extension keeps the object alive.
    auto* thumbnailing = dynamic_cast<fp::Thumbnailing*>(extension.get());
    if (!thumbnailing) {
      std::cerr << "[harness] the provider does not supply thumbnails\n";
      return kExitUsage;
    }
    std::vector<fp::ItemIdentifier> ids;
    for (auto& text : rest) ids.push_back(parse_identifier(text));
    Waiter waiter;
    // The first callback reports single images, the second the end of the whole request, and only
    // the second releases the waiter. Errors from either are printed but leave the exit status
    // alone; only a timeout changes it.
    auto progress = thumbnailing->fetch_thumbnails(
        ids, fp::ThumbnailSize{256, 256},
        [](const fp::ItemIdentifier& id, std::optional<std::vector<uint8_t>> image, std::optional<fp::Error> error) {
          json line{{"event", "thumbnail"}, {"identifier", id.text()}};
          // A null size means that no image came, while 0 would be an image without bytes.
          line["size"] = image ? json(image->size()) : json(nullptr);
          if (image) line["sha256"] = sha256_hex(*image);
          line["error"] = error ? error_json(*error) : json(nullptr);
          emit(line);
        },
        [&](std::optional<fp::Error> error) {
          emit({{"event", "thumbnails_done"}, {"error", error ? error_json(*error) : json(nullptr)}});
          waiter.done();
        });
    if (!waiter.wait(timeout)) status = kExitTimeout;
    emit({{"event", "done"}, {"progress", progress_json(progress)}});
  } else if ((command == "changes" || command == "anchor") && !rest.empty()) {
    auto made = extension->enumerator(parse_identifier(rest[0]), request);
    if (!made) {
      emit({{"event", "error"}, {"error", error_json(made.error())}});
      status = kExitFailed;
    } else if (command == "anchor") {
      Waiter waiter;
      // An enumerator without an anchor prints null, which does not count as a failure.
      made.value()->current_sync_anchor([&](std::optional<fp::SyncAnchor> anchor) {
        emit({{"event", "anchor"}, {"anchor", anchor ? json(hex(*anchor)) : json(nullptr)}});
        waiter.done();
      });
      if (!waiter.wait(timeout)) status = kExitTimeout;
    } else {
      fp::SyncAnchor from;
      // The anchor stays empty unless --anchor supplies hex text that can be read.
      if (rest.size() == 3 && rest[1] == "--anchor") from = unhex(rest[2]).value_or(fp::SyncAnchor{});
      auto observer = std::make_shared<Changes>();
      made.value()->enumerate_changes(observer, from);
      if (!observer->waiter.wait(timeout)) status = kExitTimeout;
      else if (observer->failed) status = kExitFailed;
    }
  } else {
    usage();
    return kExitUsage;
  }

  // Printed in one place for all commands, which is why the branches above only set the status.
  if (status == kExitTimeout) emit({{"event", "timeout"}, {"seconds", timeout.count()}});
  extension->invalidate();
  // Tasks of the provider may still hold the extension; end without running
  // static destructors under them.
  std::cout.flush();
  // std::_Exit does not flush open streams, so output still buffered would be lost without the
  // flushes before it.
  std::fflush(nullptr);
  std::_Exit(status);
}
