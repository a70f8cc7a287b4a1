#include "drive_fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fileprovider/log.h"
#include "hex.h"
#include "platform_base/write_all.h"

namespace fileprovider::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the tree --------------------------------------------------------------

// Bytes of a file as written here and not yet sent, in the write-back store.
struct DriveFs::LocalContents {
  uint64_t id = 0;  // its record
  fs::path file;
  int fd = -1;  // shared by every handle of the file
  uint64_t generation = 0;  // moves on with every change of the bytes
  Clock::time_point changed;  // the last write or close: a send waits until the file is quiet
  bool uploading = false;
  bool held = false;  // the bytes of an entry that goes while it is open, kept for its descriptors; never sent
  std::optional<Timestamp> held_time;  // the entry's time then
  std::optional<uint32_t> held_mode;   // and the mode kept for it
  ~LocalContents() {
    if (fd >= 0) ::close(fd);
  }
};

struct DriveFs::Node {
  uint64_t ino = 0;
  bool folder = false;
  std::string name;
  std::weak_ptr<Node> parent;
  ItemIdentifier container;  // the parent's identifier on the service
  ItemPtr item;              // on the service: the file as it is there, or the entry its local bytes replace
  bool attached = false;     // reachable from the root
  bool removed = false;      // removed or replaced by the user: its bytes are never sent
  uint64_t sequence = 0;     // of the last change this host made to it
  uint64_t lookups = 0;      // references the kernel holds
  // Folders
  std::map<std::string, std::shared_ptr<Node>, std::less<>> children;
  bool listed = false;
  bool stale = false;
  bool refresh_queued = false;
  Clock::time_point listed_at{};
  int uploads_in_flight = 0;
  // Files
  std::shared_ptr<LocalContents> local;
  // A send of its bytes is under way: of `local`, or of bytes it had before
  // it was written again. A file is sent by one send at a time, so that a
  // later send replaces the entry an earlier one made.
  bool sending = false;
  // A removal or rename of it is under way on the service: no send starts
  // meanwhile, so that bytes never go up under a name it no longer has.
  bool changing = false;
  int opened = 0, writers = 0;
  std::optional<Timestamp> modified;  // set by the user while the bytes are local
  std::optional<uint32_t> mode;       // likewise
  int failures = 0;
  Clock::time_point retry_at{};
  Reason failure;
  std::string recorded_path;  // where it was when its record was written
};

// What a reader of a file without local bytes reads: one version of it.
struct DriveFs::Source {
  DriveFs* owner = nullptr;
  int fd = -1;
  std::shared_ptr<ContentTransfer> transfer;
  std::string identifier;
  std::vector<uint8_t> version;
  std::atomic<uint64_t> position{0};  // where the previous read ended
  ~Source() {
    if (fd >= 0) ::close(fd);
    if (transfer) owner->done_reading(transfer);
  }
};

struct DriveFs::Handle {
  std::shared_ptr<Node> node;
  bool folder = false;
  std::vector<std::pair<std::string, Attributes>> entries;  // a folder's, as of the first readdir
  bool writer = false;
  bool append = false;
  std::shared_ptr<Source> source;
};

namespace {

// One answer of the extension, waited for with a limit. A completion that
// arrives after the waiter gave up still finds the state alive.
template <typename T>
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool abandoned = false;

  // False when nobody waits any more.
  bool set(T v) {
    {
      std::lock_guard lock(m);
      if (abandoned || value) return false;
      value = std::move(v);
    }
    cv.notify_all();
    return true;
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return value.has_value(); })) {
      abandoned = true;
      return std::nullopt;
    }
    return std::move(value);
  }
};

Error timed_out() { return Error::with_description(ErrorDomain::posix, ETIMEDOUT, "the provider did not answer in time"); }
Error posix(int e) { return Error::with_description(ErrorDomain::posix, e, std::strerror(e)); }

struct PageResult {
  std::vector<ItemPtr> items;
  std::optional<Page> next;
  std::optional<Error> error;
};

class Collector final : public EnumerationObserver {
 public:
  explicit Collector(std::shared_ptr<Pending<PageResult>> pending) : pending_(std::move(pending)) {}
  void did_enumerate_items(std::vector<ItemPtr> items) override {
    std::lock_guard lock(m_);
    for (auto& i : items) items_.push_back(std::move(i));
  }
  void finish_enumerating_up_to_page(std::optional<Page> next) override {
    std::lock_guard lock(m_);
    pending_->set(PageResult{std::move(items_), std::move(next), std::nullopt});
  }
  void finish_enumerating_with_error(Error error) override { pending_->set(PageResult{{}, std::nullopt, error}); }

 private:
  std::mutex m_;
  std::vector<ItemPtr> items_;
  std::shared_ptr<Pending<PageResult>> pending_;
};

struct ChangeResult {
  ItemPtr item;
  std::optional<Error> error;
};

std::shared_ptr<ItemTemplate> template_for(const ItemIdentifier& id, const ItemIdentifier& parent, std::string name,
                                           std::optional<ContentType> type) {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = id;
  t->parent = parent;
  t->name = std::move(name);
  t->type = std::move(type);
  return t;
}

// An entry known only from a record of the write-back store: what a change
// of it needs (its identifier, name, place and version).
class RecordedItem final : public Item {
 public:
  RecordedItem(ItemIdentifier id, ItemIdentifier parent, std::string name, std::vector<uint8_t> version)
      : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), version_{version, version} {}
  ItemIdentifier item_identifier() const override { return id_; }
  ItemIdentifier parent_item_identifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  ItemCapabilities capabilities() const override { return ItemCapabilities::none; }
  ItemVersion item_version() const override { return version_; }

 private:
  ItemIdentifier id_, parent_;
  std::string name_;
  ItemVersion version_;
};

Timestamp timestamp_of(double seconds) {
  double whole = std::floor(seconds);
  int64_t ns = std::llround((seconds - whole) * 1e9);
  if (ns >= 1'000'000'000) {
    whole += 1;
    ns -= 1'000'000'000;
  }
  return {static_cast<int64_t>(whole), ns};
}

Timestamp now_utc() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec, now.tv_nsec};
}

bool is_trash_name(const std::string& name) { return name == ".Trash" || name.starts_with(".Trash-"); }

std::optional<Error> delete_with(ReplicatedExtension& extension, const ItemIdentifier& id,
                                 std::chrono::milliseconds limit) {
  auto pending = std::make_shared<Pending<std::optional<Error>>>();
  extension.delete_item(id, {}, DeleteItemOptions::none, {}, [pending](std::optional<Error> e) { pending->set(e); });
  auto result = pending->wait(limit);
  if (!result) return timed_out();
  return *result;
}

Result<ItemPtr> change_with(const std::function<void(ItemChangeCompletion)>& call, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<Pending<ChangeResult>>();
  call([pending](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    pending->set(ChangeResult{std::move(item), std::move(error)});
  });
  auto result = pending->wait(limit);
  if (!result) return timed_out();
  if (result->error) return *result->error;
  if (!result->item) return posix(EIO);
  return result->item;
}

// Copies a file's bytes to a new file (sharing blocks where the file system can).
bool copy_bytes(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = ::ioctl(out, FICLONE, in) == 0;
  if (!ok) {
    ok = true;
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not between these file systems: plain reads and writes.
      std::vector<char> buffer(1 << 17);
      ::lseek(in, 0, SEEK_SET);
      ::ftruncate(out, 0);
      ::lseek(out, 0, SEEK_SET);
      for (;;) {
        const ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          ok = r == 0;
          break;
        }
        if (!platform_base::write_all(out, std::string_view(buffer.data(), static_cast<size_t>(r)))) {
          ok = false;
          break;
        }
      }
      break;
    }
  }
  ::close(in);
  ok = ::close(out) == 0 && ok;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

int errno_for(const Error& error) {
  switch (error.domain) {
    case ErrorDomain::file_provider:
      switch (error.code) {
        case file_provider_code::no_such_item: return ENOENT;
        case file_provider_code::not_authenticated: return EACCES;
        case file_provider_code::filename_collision: return EEXIST;
        case file_provider_code::insufficient_quota: return ENOSPC;
        case file_provider_code::directory_not_empty: return ENOTEMPTY;
        default: return EIO;
      }
    case ErrorDomain::cocoa:
      if (error.code == cocoa_code::file_read_no_permission) return EACCES;
      if (error.code == cocoa_code::feature_unsupported) return ENOTSUP;
      return EIO;
    case ErrorDomain::url: return error.code == url_code::timed_out ? ETIMEDOUT : EIO;
    case ErrorDomain::posix: return error.code > 0 ? static_cast<int>(error.code) : EIO;
    case ErrorDomain::decoding: return EIO;
  }
  return EIO;
}

std::string entry_name_for(const std::string& service_name) {
  std::string out;
  for (char c : service_name) {
    if (c == '/') out += "\u2215";  // division slash: looks the same, is no separator
    else if (c != '\0') out.push_back(c);
  }
  if (out.empty()) return "_";
  if (out == "." || out == "..") return "_" + out;
  if (out.size() > 255) {
    size_t keep = 255;
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out.resize(keep);
  }
  return out;
}

namespace {

// The code of a send's failure, and what goes into its words.
std::pair<std::string, std::string> code_of(const Error& error, const std::optional<std::string>& said) {
  if (said && said->starts_with("HTTP ")) return {"service_status", said->substr(5)};
  switch (error.domain) {
    case ErrorDomain::file_provider:
      switch (error.code) {
        case file_provider_code::not_authenticated: return {"not_signed_in", ""};
        case file_provider_code::insufficient_quota: return {"quota_full", ""};
        case file_provider_code::server_unreachable: return {"unreachable", ""};
        case file_provider_code::no_such_item: return {"missing", ""};
        case file_provider_code::filename_collision: return {"name_taken", ""};
        default: return {"", ""};
      }
    case ErrorDomain::cocoa:
      return error.code == cocoa_code::file_read_no_permission ? std::pair<std::string, std::string>{"not_allowed", ""}
                                                               : std::pair<std::string, std::string>{"", ""};
    case ErrorDomain::url:
      switch (error.code) {
        case url_code::timed_out: return {"timed_out", ""};
        case url_code::cannot_find_host:
        case url_code::cannot_connect_to_host:
        case url_code::network_connection_lost:
        case url_code::not_connected_to_internet: return {"unreachable", ""};
        default: return {"", ""};
      }
    case ErrorDomain::posix: return {"local_file", said.value_or(std::strerror(errno_for(error)))};
    case ErrorDomain::decoding: return {"", ""};
  }
  return {"", ""};
}

}  // namespace

Reason reason_for(const Error& error) {
  const auto said = error.localized_description();
  auto [code, detail] = code_of(error, said);
  std::string text = said && !said->empty() ? *said : std::strerror(errno_for(error));
  if (text.starts_with("HTTP ")) text = "The service answered " + text;
  return {std::move(code), std::move(detail), std::move(text)};
}

std::chrono::milliseconds retry_delay(int failures) {
  using namespace std::chrono_literals;
  static constexpr std::chrono::milliseconds steps[] = {1s, 2s, 5s, 10s, 30s, 60s, 120s};
  if (failures <= 0) return 0ms;
  const size_t i = std::min<size_t>(static_cast<size_t>(failures) - 1, std::size(steps) - 1);
  return failures > static_cast<int>(std::size(steps)) ? std::chrono::milliseconds(300s) : steps[i];
}

// ---- set-up ------------------------------------------------------------------

DriveFs::DriveFs(std::shared_ptr<ReplicatedExtension> extension, DriveSettings settings)
    : extension_(std::move(extension)), settings_(std::move(settings)) {
  partial_ = std::dynamic_pointer_cast<PartialContentFetching>(extension_);
  usage_ = std::dynamic_pointer_cast<StorageUsageReporting>(extension_);
  observing_ = std::dynamic_pointer_cast<ChangeObserving>(extension_);
  fs::create_directories(settings_.cache_dir);
  fs::create_directories(settings_.data_dir);
  fs::permissions(settings_.cache_dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(settings_.data_dir, fs::perms::owner_all, fs::perm_options::replace);
  // Parts left by an earlier host: what arrived is not known any more.
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(settings_.cache_dir, ec)) {
    if (f.path().extension() == ".part") fs::remove(f.path(), ec);
  }
  fs::remove_all(settings_.data_dir / "uploading", ec);  // links to bytes being sent when a host ended
  times_ = std::make_unique<TimesStore>(settings_.data_dir / "times");
  pending_ = std::make_unique<PendingStore>(settings_.data_dir / "pending");

  root_ = std::make_shared<Node>();
  root_->ino = 1;
  root_->folder = true;
  root_->attached = true;
  root_->item = template_for(ItemIdentifier::root_container(), ItemIdentifier::root_container(), "",
                             ContentType::folder());
  by_identifier_[ItemIdentifier::root_container().text()] = root_;
  inos_[ItemIdentifier::root_container().text()] = 1;
  recover();

  for (int i = 0; i < std::max(1, settings_.parallel_uploads); ++i) threads_.emplace_back([this] { upload_loop(); });
  threads_.emplace_back([this] { housekeeping_loop(); });
  if (observing_) {
    ChangeObserving::Observer observer;
    observer.changed = [this](const auto& changed) { changes_heard(changed); };
    observer.listening = [this](bool on) { listening(on); };
    observing_->start_observing(std::move(observer));
  }
}

DriveFs::~DriveFs() {
  if (observing_) observing_->stop_observing();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uploads_changed_.notify_all();
  senders_wake_.notify_all();
  housekeeping_wake_.notify_all();
  for (auto& t : threads_) t.join();
  std::map<uint64_t, std::unique_ptr<Handle>> handles;
  {
    std::lock_guard lock(mutex_);
    handles.swap(handles_);
  }
}

// Files an earlier host took in and did not send: they go up as if just closed.
void DriveFs::recover() {
  for (const auto& [id, r] : pending_->recovered()) {
    auto node = std::make_shared<Node>();
    node->ino = next_ino();
    node->name = r.name;
    node->container = r.parent;
    node->recorded_path = r.path;
    node->modified = r.modified;
    node->mode = r.mode;
    if (r.base) {
      node->item = std::make_shared<RecordedItem>(*r.base, r.parent, r.name, r.base_version);
      by_identifier_[r.base->text()] = node;
      inos_[r.base->text()] = node->ino;
    }
    auto local = std::make_shared<LocalContents>();
    local->id = id;
    local->file = pending_->file_for(id);
    local->fd = ::open(local->file.c_str(), O_RDWR | O_CLOEXEC);
    local->changed = Clock::now();
    if (local->fd < 0) continue;
    node->local = local;
    dirty_[id] = node;
    recovered_[r.parent.text()].push_back(node);
    log::system("[Korvantis] \"" + r.path + "\" was not on the drive yet when the provider host last ended; sending it");
  }
}

uint64_t DriveFs::next_ino() { return ++last_ino_; }

bool DriveFs::is_folder(const Item& item) {
  auto type = item.content_type();
  return type && *type == ContentType::folder();
}

// ---- listings ----------------------------------------------------------------

Result<std::vector<ItemPtr>> DriveFs::list_remote(const ItemIdentifier& folder) {
  auto enumerator = extension_->enumerator(folder, {});
  if (!enumerator) return enumerator.error();
  std::vector<ItemPtr> items;
  Page page = initial_page_sorted_by_name();
  // Every page, to the end: a folder shown in part would look like files were gone.
  for (;;) {
    auto pending = std::make_shared<Pending<PageResult>>();
    enumerator.value()->enumerate_items(std::make_shared<Collector>(pending), page);
    auto result = pending->wait(settings_.call_timeout);
    if (!result) return timed_out();
    if (result->error) return *result->error;
    for (auto& i : result->items) items.push_back(std::move(i));
    if (!result->next || *result->next == page) break;
    page = std::move(*result->next);
  }
  return items;
}

bool DriveFs::current(const Node& folder) const {
  if (!folder.listed || folder.stale) return false;
  return listening_ || Clock::now() - folder.listed_at < settings_.listing_ttl;
}

// `current`: the listing must be one that holds now (for readdir); else any
// listing will do and an old one is renewed in the background.
int DriveFs::ensure_listed(Lock& lock, const std::shared_ptr<Node>& folder, bool want_current) {
  if (folder->listed && !(want_current && !current(*folder))) {
    if (!current(*folder)) queue_refresh(folder);
    return 0;
  }
  if (!folder->attached) return -ENOENT;
  const ItemIdentifier id = folder->item->item_identifier();
  const uint64_t asked_at = sequence_;
  lock.unlock();
  auto items = list_remote(id);
  lock.lock();
  if (!items) return -errno_for(items.error());
  merge(folder, std::move(items.value()), asked_at);
  return 0;
}

std::shared_ptr<DriveFs::Node> DriveFs::node_for(const ItemPtr& item) {
  const std::string id = item->item_identifier().text();
  if (auto it = by_identifier_.find(id); it != by_identifier_.end()) {
    if (auto node = it->second.lock()) return node;
  }
  // One the kernel still holds: an inode stays one node.
  if (auto ino = inos_.find(id); ino != inos_.end()) {
    if (auto held = inodes_.find(ino->second); held != inodes_.end() && !held->second->removed) {
      by_identifier_[id] = held->second;
      return held->second;
    }
  }
  return nullptr;
}

void DriveFs::attach(const std::shared_ptr<Node>& folder, const std::string& name, const std::shared_ptr<Node>& node) {
  if (auto old = node->parent.lock(); old && node->attached) {
    auto it = old->children.find(node->name);
    if (it != old->children.end() && it->second == node) old->children.erase(it);
  }
  node->name = name;
  node->parent = folder;
  node->container = folder->item->item_identifier();
  node->attached = true;
  folder->children[name] = node;
}

void DriveFs::detach(const std::shared_ptr<Node>& node) {
  if (auto parent = node->parent.lock(); parent && node->attached) {
    auto it = parent->children.find(node->name);
    if (it != parent->children.end() && it->second == node) parent->children.erase(it);
  }
  node->attached = false;
  if (!node->folder) return;
  auto children = std::move(node->children);
  node->children.clear();
  node->listed = false;
  for (auto& [name, child] : children) {
    child->attached = false;
    if (child->local && !child->removed) {
      rescue(child);
    } else {
      detach(child);
    }
  }
}

// A file with bytes not sent whose folder went away elsewhere: it moves to
// the top of the drive, under a name that is free there, and is sent there.
void DriveFs::rescue(const std::shared_ptr<Node>& node) {
  std::string name = node->name;
  for (int n = 1; root_->children.contains(name); ++n) {
    name = entry_name_for(node->name + " (recovered" + (n > 1 ? " " + std::to_string(n) : "") + ")");
  }
  node->attached = false;
  attach(root_, name, node);
  node->sequence = ++sequence_;
  record(*node);
  log::system("[Korvantis] The folder of \"" + node->recorded_path + "\" is gone; it goes to \"/" + name + "\"");
}

// Removed by the user (or replaced by a rename): the name goes now, the bytes
// not sent go with it, open descriptors keep reading what they read.
void DriveFs::drop(const std::shared_ptr<Node>& node) {
  detach(node);
  node->removed = true;
  node->sequence = ++sequence_;
  if (node->item) removed_[node->item->item_identifier().text()] = node->sequence;
  // A listing asked for thousands of changes ago is long answered.
  if (removed_.size() > 4096) std::erase_if(removed_, [&](const auto& r) { return r.second + 4096 < sequence_; });
  if (node->local && !node->local->held) {
    // Invariant: bytes of the write-back store are removed only when the name
    // that held them was removed or replaced by the user.
    pending_->done(node->local->id);
    ::unlink(node->local->file.c_str());
    dirty_.erase(node->local->id);
    if (node->opened == 0) node->local.reset();
    status_changed_ = true;
  }
}

// A listing asked for when `asked_at` was the latest change of this host:
// changes of this host since then win over it.
void DriveFs::merge(const std::shared_ptr<Node>& folder, std::vector<ItemPtr> items, uint64_t asked_at) {
  folder->listed = true;
  folder->stale = false;
  folder->listed_at = Clock::now();
  std::map<std::string, std::shared_ptr<Node>, std::less<>> next;
  // What only this host knows of yet keeps its name.
  for (auto& [name, child] : folder->children) {
    if (child->local || !child->item || child->sequence > asked_at) next[name] = child;
  }
  // Files an earlier host left to be sent here take their names now.
  if (auto it = recovered_.find(folder->item->item_identifier().text()); it != recovered_.end()) {
    for (auto& node : it->second) {
      if (node->attached || node->removed || !node->local || next.contains(node->name)) continue;
      node->parent = folder;
      node->attached = true;
      next[node->name] = node;
    }
    recovered_.erase(it);
  }
  std::map<std::string, int> seen;
  for (auto& item : items) {
    const std::string id = item->item_identifier().text();
    if (auto r = removed_.find(id); r != removed_.end() && r->second > asked_at) continue;
    auto node = node_for(item);
    if (node && node->removed) continue;
    if (node && (node->local || node->sequence > asked_at)) {
      // Ours to decide: the bytes here replace whatever the entry holds now.
      if (node->local && node->sequence <= asked_at) node->item = item;
      continue;
    }
    // A folder that a send is writing into shows passing states of it
    // (a new entry under another name for a moment): they are left out.
    if (!node && folder->uploads_in_flight > 0) continue;
    std::string name = entry_name_for(item->filename());
    if (seen[name]++ > 0 || next.contains(name)) name = entry_name_for(name + " (" + id + ")");
    if (next.contains(name)) continue;
    if (!node) {
      node = std::make_shared<Node>();
      auto ino = inos_.find(id);
      node->ino = ino != inos_.end() ? ino->second : (inos_[id] = next_ino());
      by_identifier_[id] = node;
    } else if (auto old = node->parent.lock(); old && old != folder && node->attached) {
      auto it = old->children.find(node->name);
      if (it != old->children.end() && it->second == node) old->children.erase(it);
    }
    node->folder = is_folder(*item);
    node->item = item;
    node->name = name;
    node->parent = folder;
    node->container = folder->item->item_identifier();
    node->attached = true;
    next[name] = node;
  }
  std::set<const Node*> placed;
  for (const auto& [name, child] : next) placed.insert(child.get());
  auto before = std::move(folder->children);
  folder->children = std::move(next);
  // What the listing no longer holds went away elsewhere.
  for (auto& [name, child] : before) {
    if (placed.contains(child.get()) || child->parent.lock() != folder) continue;
    child->attached = false;
    detach(child);
  }
}

void DriveFs::queue_refresh(const std::shared_ptr<Node>& folder) {
  if (folder->refresh_queued || !folder->attached) return;
  folder->refresh_queued = true;
  refreshes_.push_back(folder);
  housekeeping_wake_.notify_all();
}

void DriveFs::changes_heard(const std::vector<std::pair<ItemIdentifier, ItemIdentifier>>& changed) {
  std::lock_guard lock(mutex_);
  auto stale = [&](const std::shared_ptr<Node>& folder) {
    if (!folder || !folder->folder || !folder->listed) return;
    folder->stale = true;
    queue_refresh(folder);
  };
  for (const auto& [item, container] : changed) {
    auto in = by_identifier_.find(container.text());
    if (in != by_identifier_.end()) stale(in->second.lock());
    // An item that moved left the folder it was in before.
    if (auto known = by_identifier_.find(item.text()); known != by_identifier_.end()) {
      if (auto node = known->second.lock()) stale(node->parent.lock());
    }
  }
}

void DriveFs::listening(bool on) {
  std::lock_guard lock(mutex_);
  listening_ = on;
  status_changed_ = true;
  housekeeping_wake_.notify_all();
  if (!on) return;
  // Whatever happened while nothing was heard: every listing is renewed when next used.
  std::vector<Node*> folders{root_.get()};
  while (!folders.empty()) {
    Node* f = folders.back();
    folders.pop_back();
    f->stale = f->listed;
    for (auto& [name, child] : f->children) {
      if (child->folder) folders.push_back(child.get());
    }
  }
}

// ---- inodes and names ------------------------------------------------------------

std::shared_ptr<DriveFs::Node> DriveFs::inode(uint64_t ino) const {
  if (ino == 1) return root_;
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : it->second;
}

// The entry `name` of a folder, listed when it never was.
int DriveFs::child(Lock& lock, uint64_t parent, const std::string& name, std::shared_ptr<Node>& folder,
                   std::shared_ptr<Node>& out) {
  folder = inode(parent);
  if (!folder) return -ESTALE;
  if (!folder->folder) return -ENOTDIR;
  if (name.size() > 255) return -ENAMETOOLONG;
  if (int r = ensure_listed(lock, folder, false); r != 0) return r;
  auto it = folder->children.find(name);
  out = it == folder->children.end() ? nullptr : it->second;
  return 0;
}

// What the kernel is told of an entry it will hold a reference to.
int DriveFs::answer_entry(const std::shared_ptr<Node>& node, Attributes& out) {
  ++node->lookups;
  inodes_[node->ino] = node;
  out = attributes_of(*node);
  return 0;
}

bool DriveFs::is_within(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& folder) const {
  for (auto at = folder; at; at = at->parent.lock()) {
    if (at == node) return true;
    if (at == root_) break;
  }
  return false;
}

std::string DriveFs::path_of(const Node& node) const {
  if (&node == root_.get()) return "/";
  if (!node.attached) return node.recorded_path.empty() ? "/" + node.name : node.recorded_path;
  std::string path;
  const Node* at = &node;
  while (at && at != root_.get()) {
    path = "/" + at->name + path;
    auto parent = at->parent.lock();
    at = parent.get();
  }
  return path;
}

DriveFs::Handle* DriveFs::handle_of(uint64_t id) {
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second.get();
}

// Bytes held for a removal that then failed are let go: the file stays, as
// before, and reads and writes go to its entry again. Run with the lock held.
struct DriveFs::HoldForRemoval {
  std::shared_ptr<Node> node;
  ~HoldForRemoval() {
    if (node && node->local && node->local->held && !node->removed) node->local.reset();
  }
};

// Marks the nodes a removal or rename works on for as long as it runs; the
// sender looks at them again afterwards. Run with the lock held.
struct DriveFs::NameChange {
  DriveFs& fs;
  std::vector<std::shared_ptr<Node>> nodes;
  void add(const std::shared_ptr<Node>& node) {
    if (!node || node->changing) return;
    node->changing = true;
    nodes.push_back(node);
  }
  ~NameChange() {
    for (auto& node : nodes) node->changing = false;
    if (!nodes.empty()) fs.due_at(Clock::now());
  }
};

bool DriveFs::needs_holding(const Node& node) const {
  return !node.folder && !node.local && node.item && node.opened > 0;
}

// Invariant: a file removed or replaced while it is open reads the bytes it
// had to its last close, as on a local disk: they are fetched first (most
// often they are cached) and held by its node. When they cannot be fetched,
// the name goes all the same and its readers get EIO.
void DriveFs::hold_contents(Lock& lock, const std::shared_ptr<Node>& node) {
  if (!needs_holding(*node)) return;
  const ItemPtr item = node->item;
  lock.unlock();
  auto cached = cached_contents(item);
  int fd = -1;
  if (cached) {
    const fs::path held = settings_.cache_dir / ("held-" + std::to_string(node->ino) + ".part");
    ::unlink(held.c_str());
    if (::link(cached.value().c_str(), held.c_str()) == 0 || copy_bytes(cached.value(), held)) {
      fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
      ::unlink(held.c_str());  // lives as long as the descriptor
    }
  }
  lock.lock();
  if (fd < 0) {
    log::system("[Korvantis] The bytes of \"" + path_of(*node) + "\" could not be kept for the programs reading it");
    return;
  }
  if (node->local || node->item != item) {
    ::close(fd);  // written or changed meanwhile: what it holds now counts
    return;
  }
  auto local = std::make_shared<LocalContents>();
  local->fd = fd;
  local->held = true;
  const Attributes seen = attributes_of(*node);
  local->held_time = seen.modified;
  local->held_mode = seen.mode;
  node->local = local;
}

// The entry is gone from the service: what was kept of it is dropped, and
// descriptors still open on it see the time and mode it had.
void DriveFs::forget_kept(Node& node) {
  if (!node.item) return;
  const std::string id = node.item->item_identifier().text();
  if (!node.mode) node.mode = times_->mode(id);
  if (!node.modified) node.modified = times_->modified(id, node.item->item_version().content_version);
  times_->forget(id);
}

Attributes DriveFs::attributes_of(const Node& node) const {
  Attributes a;
  a.ino = node.ino;
  a.folder = node.folder;
  a.links = node.attached ? (node.folder ? 2 : 1) : 0;
  a.mode = node.folder ? 0755 : 0644;
  const std::string id = node.item ? node.item->item_identifier().text() : "";
  if (node.local) {
    struct stat st {};
    if (::fstat(node.local->fd, &st) == 0) {
      a.size = st.st_size;
      a.modified = node.modified.value_or(node.local->held_time.value_or(Timestamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}));
    }
    if (node.mode) a.mode = *node.mode;
    else if (node.local->held_mode) a.mode = *node.local->held_mode;
    return a;
  }
  if (!node.item) return a;
  const Item& item = *node.item;
  auto size = item.document_size();
  a.size = size.value_or(0);
  a.size_known = node.folder || size.has_value();
  if (item.item_identifier().is_root()) {
    a.modified = times_->created();
  } else if (node.modified) {
    a.modified = *node.modified;
  } else if (auto kept = times_->modified(id, item.item_version().content_version)) {
    a.modified = *kept;
  } else if (auto date = item.content_modification_date()) {
    a.modified = timestamp_of(date->seconds_since_1970);
  }
  if (node.mode) a.mode = *node.mode;
  else if (auto mode = times_->mode(id)) a.mode = *mode;
  return a;
}

// ---- the write-back store ------------------------------------------------------

void DriveFs::record(const Node& node) {
  if (!node.local || node.removed) return;
  PendingRecord r;
  r.id = node.local->id;
  r.parent = node.container;
  r.name = node.name;
  if (node.item) {
    r.base = node.item->item_identifier();
    r.base_version = node.item->item_version().content_version;
  }
  r.modified = node.modified;
  r.mode = node.mode;
  r.path = path_of(node);
  if (!pending_->put(r)) log::system("[Korvantis] Cannot write the record of \"" + r.path + "\": " + std::strerror(errno));
}

void DriveFs::touched(LocalContents& local) {
  ++local.generation;
  local.changed = Clock::now();
}

// Gives the file bytes of its own here, to be written: a copy of the entry's
// contents, of the bytes being sent (which stay as they were sent), or
// nothing when it is truncated anyway.
int DriveFs::make_local(Lock& lock, const std::shared_ptr<Node>& node, bool truncate) {
  for (int round = 0; round < 3; ++round) {
    if (node->local && !node->local->uploading) {
      if (truncate) {
        if (::ftruncate(node->local->fd, 0) != 0) return -errno;
        touched(*node->local);
      }
      return 0;
    }
    const std::shared_ptr<LocalContents> sending = node->local;
    ItemPtr item = node->item;
    std::optional<fs::path> from;
    if (!truncate && sending) {
      from = sending->file;
    } else if (!truncate) {
      if (!item) return -EIO;
      lock.unlock();
      auto cached = cached_contents(item);
      lock.lock();
      if (!cached) return -errno_for(cached.error());
      if (node->local != sending || node->item != item) continue;  // it changed meanwhile
      from = cached.value();
    }
    auto local = std::make_shared<LocalContents>();
    local->id = pending_->new_id();
    local->file = pending_->file_for(local->id);
    if (from) {
      lock.unlock();
      const bool copied = copy_bytes(*from, local->file);
      lock.lock();
      if (!copied) return -EIO;
      if (node->local != sending || node->item != item) {
        ::unlink(local->file.c_str());
        continue;
      }
    }
    local->fd = ::open(local->file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (local->fd < 0) return -errno;
    if (truncate && ::ftruncate(local->fd, 0) != 0) return -errno;
    touched(*local);
    if (sending) dirty_.erase(sending->id);
    // A mode kept for the entry goes with the bytes that will replace it.
    if (!node->mode && item) node->mode = times_->mode(item->item_identifier().text());
    node->local = local;
    if (node->removed) {
      ::unlink(local->file.c_str());  // written through a descriptor of a removed file: never sent
      return 0;
    }
    dirty_[local->id] = node;
    record(*node);
    status_changed_ = true;
    return 0;
  }
  return -EAGAIN;
}

// Changes of a name wait for a send of its bytes that is under way, so that
// the service and this host never disagree about which entry a name is.
int DriveFs::wait_for_upload(Lock& lock, const std::shared_ptr<Node>& node) {
  if (!node || !node->sending) return 0;
  const auto limit = Clock::now() + settings_.call_timeout;
  while (node->sending) {
    if (uploads_changed_.wait_until(lock, limit) == std::cv_status::timeout) return -EBUSY;
  }
  return 0;
}

// ---- operations ------------------------------------------------------------------

int DriveFs::lookup(uint64_t parent, const std::string& name, Attributes& out) {
  Lock lock(mutex_);
  std::shared_ptr<Node> folder, node;
  if (int r = child(lock, parent, name, folder, node); r != 0) return r;
  if (!node) return -ENOENT;
  return answer_entry(node, out);
}

void DriveFs::forget(uint64_t ino, uint64_t count) {
  std::shared_ptr<Node> gone;  // may hold the last reference: it goes without the lock held
  Lock lock(mutex_);
  auto it = inodes_.find(ino);
  if (it == inodes_.end() || ino == 1) return;
  auto& node = *it->second;
  node.lookups = node.lookups > count ? node.lookups - count : 0;
  if (node.lookups == 0) {
    gone = std::move(it->second);
    inodes_.erase(it);
  }
}

int DriveFs::getattr(uint64_t ino, Attributes& out) {
  Lock lock(mutex_);
  auto node = inode(ino);
  if (!node) return -ESTALE;
  out = attributes_of(*node);
  return 0;
}

int DriveFs::truncate_locked(Lock& lock, const std::shared_ptr<Node>& node, int64_t size) {
  if (size < 0) return -EINVAL;
  if (node->folder) return -EISDIR;
  if (int r = make_local(lock, node, size == 0); r != 0) return r;
  if (::ftruncate(node->local->fd, size) != 0) return -errno;
  touched(*node->local);
  if (node->writers == 0) due_at(node->local->changed + settings_.upload_delay);
  return 0;
}

int DriveFs::setattr(uint64_t ino, std::optional<uint64_t> handle, const Changes& changes, Attributes& out) {
  Lock lock(mutex_);
  std::shared_ptr<Node> node;
  if (handle) {
    if (Handle* h = handle_of(*handle)) node = h->node;
  }
  if (!node) node = inode(ino);
  if (!node) return -ESTALE;
  if (changes.size) {
    if (int r = truncate_locked(lock, node, *changes.size); r != 0) return r;
  }
  // Modes are kept by this host (the service keeps none): a chmod holds for
  // the entry until it is removed, so `chmod +x`, `cp -p` and `tar` keep them.
  if (changes.mode) {
    if (node->local || node->removed) {  // a removed entry's mode lives on in its node alone
      node->mode = *changes.mode & 07777;
      record(*node);
    } else if (node->item) {
      times_->set_mode(node->item->item_identifier().text(), *changes.mode & 07777);
    }
  }
  // The modification time is kept likewise (the access time is not kept).
  if (changes.modified && node != root_) {
    const Timestamp time = changes.time.value_or(now_utc());
    if (node->local || node->removed) {
      node->modified = time;
      record(*node);
    } else if (node->item) {
      times_->set_modified(node->item->item_identifier().text(), node->item->item_version().content_version, time);
    }
  }
  out = attributes_of(*node);
  return 0;
}

int DriveFs::opendir(uint64_t ino, uint64_t& handle_id) {
  Lock lock(mutex_);
  auto node = inode(ino);
  if (!node) return -ESTALE;
  if (!node->folder) return -ENOTDIR;
  auto h = std::make_unique<Handle>();
  h->node = node;
  h->folder = true;
  handle_id = next_handle_++;
  handles_[handle_id] = std::move(h);
  return 0;
}

int DriveFs::readdir(uint64_t handle_id, bool again, std::vector<std::pair<std::string, Attributes>>& out) {
  Lock lock(mutex_);
  Handle* h = handle_of(handle_id);
  if (!h || !h->folder) return -EBADF;
  if (!again) {
    auto node = h->node;
    h->entries.clear();
    if (node->attached) {
      // Someone looks: what is shown must hold now.
      if (int r = ensure_listed(lock, node, true); r != 0) return r;
      if ((h = handle_of(handle_id)) == nullptr) return -EBADF;
      for (const auto& [name, child] : node->children) h->entries.emplace_back(name, attributes_of(*child));
    }
  }
  out = h->entries;
  return 0;
}

int DriveFs::releasedir(uint64_t handle_id) {
  Lock lock(mutex_);
  return handles_.erase(handle_id) ? 0 : -EBADF;
}

Result<std::shared_ptr<DriveFs::Source>> DriveFs::open_source(const ItemPtr& item) {
  auto source = std::make_shared<Source>();
  source->owner = this;
  source->identifier = item->item_identifier().text();
  source->version = item->item_version().content_version;
  const fs::path cached = cache_file_for(*item);
  const auto size = item->document_size();
  std::error_code ec;
  if (fs::is_regular_file(cached, ec)) {
    ::utimensat(AT_FDCWD, cached.c_str(), nullptr, 0);  // most recently used
    source->fd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (source->fd >= 0) return source;
  if (partial_ && size && *size > 0) {
    // Reads are answered as their bytes arrive, not once the whole file is here.
    auto transfer = transfer_for(item, static_cast<uint64_t>(*size));
    if (!transfer) return transfer.error();
    source->transfer = transfer.value();
    return source;
  }
  auto current = cached_contents(item);
  if (!current) return current.error();
  source->fd = ::open(current.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return posix(errno);
  return source;
}

int DriveFs::open(uint64_t ino, int flags, uint64_t& handle_id, bool& direct_io) {
  std::shared_ptr<Source> source;
  Lock lock(mutex_);
  auto node = inode(ino);
  if (!node) return -ESTALE;
  if (node->folder) return -EISDIR;
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  if (writer || (flags & O_TRUNC)) {
    if (int r = make_local(lock, node, flags & O_TRUNC); r != 0) return r;
  }
  direct_io = false;
  if (!node->local) {
    ItemPtr item = node->item;
    if (!item) return -EIO;
    lock.unlock();
    auto opened = open_source(item);
    if (!opened) return -errno_for(opened.error());
    source = opened.value();
    lock.lock();
    direct_io = !item->document_size().has_value();
  }
  auto h = std::make_unique<Handle>();
  h->node = node;
  h->writer = writer;
  h->append = flags & O_APPEND;
  h->source = std::move(source);
  ++node->opened;
  if (writer) ++node->writers;
  handle_id = next_handle_++;
  handles_[handle_id] = std::move(h);
  return 0;
}

int DriveFs::create(uint64_t parent, const std::string& name, int flags, uint32_t mode, uint64_t& handle_id,
                    Attributes& out) {
  std::lock_guard changing(changing_);
  Lock lock(mutex_);
  std::shared_ptr<Node> folder, existing;
  if (int r = child(lock, parent, name, folder, existing); r != 0) return r;
  if (existing) {
    if (flags & O_EXCL) return -EEXIST;
    if (existing->folder) return -EISDIR;
    lock.unlock();
    bool direct = false;
    if (int r = open(existing->ino, flags, handle_id, direct); r != 0) return r;
    lock.lock();
    return answer_entry(existing, out);
  }
  auto node = std::make_shared<Node>();
  node->ino = next_ino();
  node->sequence = ++sequence_;
  if ((mode & 07777) != 0644) node->mode = mode & 07777;
  auto local = std::make_shared<LocalContents>();
  local->id = pending_->new_id();
  local->file = pending_->file_for(local->id);
  local->fd = ::open(local->file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (local->fd < 0) return -errno;
  touched(*local);
  node->local = local;
  attach(folder, name, node);
  // Invariant: create answers only once the file's record is written, so a
  // host that dies afterwards still sends what is written to it.
  record(*node);
  dirty_[local->id] = node;
  status_changed_ = true;
  auto h = std::make_unique<Handle>();
  h->node = node;
  h->writer = (flags & O_ACCMODE) != O_RDONLY;
  h->append = flags & O_APPEND;
  ++node->opened;
  if (h->writer) ++node->writers;
  handle_id = next_handle_++;
  handles_[handle_id] = std::move(h);
  return answer_entry(node, out);
}

int DriveFs::read(uint64_t handle_id, char* buffer, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  std::shared_ptr<Source> source, replaced;
  std::shared_ptr<LocalContents> local;
  {
    Lock lock(mutex_);
    Handle* h = handle_of(handle_id);
    if (!h || h->folder) return -EBADF;
    auto node = h->node;
    local = node->local;
    if (!local) {
      ItemPtr item = node->item;
      if (!item) return -EIO;
      source = h->source;
      // The file took new contents (sent from here, or changed elsewhere)
      // since this reader last read: it reads them from now on.
      if (!source || source->identifier != item->item_identifier().text() ||
          source->version != item->item_version().content_version) {
        lock.unlock();
        auto opened = open_source(item);
        if (!opened) return -errno_for(opened.error());
        source = opened.value();
        lock.lock();
        if ((h = handle_of(handle_id)) != nullptr) {
          replaced = std::move(h->source);
          h->source = source;
        }
      }
    }
  }
  ssize_t n;
  if (local) {
    do {
      n = ::pread(local->fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<int>(n);
  }
  if (source->transfer) {
    uint64_t position = source->position.load();
    auto got = source->transfer->read(buffer, size, static_cast<uint64_t>(offset), position);
    if (!got) return -errno_for(got.error());
    source->position.store(position);
    return static_cast<int>(got.value());
  }
  do {
    n = ::pread(source->fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DriveFs::begin_write(uint64_t handle_id, int64_t& offset, std::shared_ptr<void>& keep) {
  Lock lock(mutex_);
  Handle* h = handle_of(handle_id);
  if (!h || !h->writer) return -EBADF;
  auto local = h->node->local;
  if (!local || local->uploading) return -EIO;  // a writer's file always has bytes of its own that are not being sent
  if (h->append) {
    struct stat st {};
    if (::fstat(local->fd, &st) != 0) return -errno;
    offset = st.st_size;
  }
  keep = local;
  return local->fd;
}

void DriveFs::wrote(uint64_t handle_id) {
  Lock lock(mutex_);
  if (Handle* h = handle_of(handle_id); h && h->node->local) touched(*h->node->local);
}

int DriveFs::write(uint64_t handle_id, const char* buffer, size_t size, int64_t offset) {
  std::shared_ptr<void> keep;
  const int fd = begin_write(handle_id, offset, keep);
  if (fd < 0) return fd;
  ssize_t n;
  do {
    n = ::pwrite(fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  wrote(handle_id);
  return static_cast<int>(n);
}

int DriveFs::fallocate(uint64_t handle_id, int mode, int64_t offset, int64_t length) {
  std::shared_ptr<void> keep;
  int64_t at = offset;
  const int fd = begin_write(handle_id, at, keep);
  if (fd < 0) return fd;
  if (::fallocate(fd, mode, offset, length) != 0) return -errno;
  wrote(handle_id);
  return 0;
}

int DriveFs::fsync(uint64_t handle_id) {
  std::shared_ptr<LocalContents> local;
  {
    Lock lock(mutex_);
    Handle* h = handle_of(handle_id);
    if (!h) return -EBADF;
    local = h->node->local;
  }
  if (!local) return 0;
  if (::fdatasync(local->fd) != 0) return -errno;
  return pending_->sync() ? 0 : -EIO;
}

int DriveFs::release(uint64_t handle_id) {
  std::unique_ptr<Handle> h;  // the handle (and the source it read) goes without the lock held
  {
    Lock lock(mutex_);
    auto it = handles_.find(handle_id);
    if (it == handles_.end()) return -EBADF;
    h = std::move(it->second);
    handles_.erase(it);
    auto& node = *h->node;
    if (!h->folder) {
      --node.opened;
      if (h->writer) --node.writers;
      if (node.local) node.local->changed = Clock::now();
      if (node.removed && node.opened == 0) node.local.reset();
      if (node.local && node.writers == 0) due_at(node.local->changed + settings_.upload_delay);
    }
  }
  return 0;
}

int DriveFs::mkdir(uint64_t parent, const std::string& name, uint32_t mode, Attributes& out) {
  std::lock_guard changing(changing_);
  Lock lock(mutex_);
  std::shared_ptr<Node> folder, existing;
  if (int r = child(lock, parent, name, folder, existing); r != 0) return r;
  if (existing) return -EEXIST;
  // Desktop trash code would otherwise keep its own trash folder on the drive;
  // deleting on the drive already moves entries to the drive's trash.
  if (folder == root_ && is_trash_name(name)) return -EPERM;
  const ItemIdentifier in = folder->item->item_identifier();
  lock.unlock();
  auto created = change_with(
      [&](ItemChangeCompletion done) {
        extension_->create_item(template_for({}, in, name, ContentType::folder()), ItemFields::none, std::nullopt, {},
                                {}, std::move(done));
      },
      settings_.call_timeout);
  lock.lock();
  if (!created) return -errno_for(created.error());
  auto node = node_for(created.value());
  if (!node) {
    node = std::make_shared<Node>();
    const std::string id = created.value()->item_identifier().text();
    node->ino = inos_[id] = next_ino();
    by_identifier_[id] = node;
  }
  node->folder = true;
  node->item = created.value();
  node->listed = true;  // a new folder is empty
  node->listed_at = Clock::now();
  node->sequence = ++sequence_;
  attach(folder, name, node);
  if ((mode & 07777) != 0755 && (mode & 07777) != 0) times_->set_mode(node->item->item_identifier().text(), mode);
  return answer_entry(node, out);
}

int DriveFs::unlink(uint64_t parent, const std::string& name) {
  std::lock_guard changing(changing_);
  Lock lock(mutex_);
  std::shared_ptr<Node> folder, node;
  if (int r = child(lock, parent, name, folder, node); r != 0) return r;
  if (!node) return -ENOENT;
  if (node->folder) return -EISDIR;
  NameChange change{*this, {}};
  change.add(node);
  if (int r = wait_for_upload(lock, node); r != 0) return r;
  HoldForRemoval held{node};
  hold_contents(lock, node);
  if (!node->attached) return -ENOENT;
  return remove_entry(lock, node);
}

// A file's or an empty folder's name goes, and its entry on the service with it.
int DriveFs::remove_entry(Lock& lock, const std::shared_ptr<Node>& node) {
  if (ItemPtr item = node->item) {
    lock.unlock();
    // Invariant: an entry of the service is deleted (into the drive's trash,
    // where it can be restored) only for a name the user removed or replaced.
    auto error = delete_with(*extension_, item->item_identifier(), settings_.call_timeout);
    lock.lock();
    if (error && errno_for(*error) != ENOENT) return -errno_for(*error);
    forget_kept(*node);
  }
  drop(node);
  return 0;
}

int DriveFs::rmdir(uint64_t parent, const std::string& name) {
  std::lock_guard changing(changing_);
  Lock lock(mutex_);
  std::shared_ptr<Node> folder, node;
  if (int r = child(lock, parent, name, folder, node); r != 0) return r;
  if (!node) return -ENOENT;
  if (!node->folder) return -ENOTDIR;
  // The service deletes a folder with everything in it: only a folder seen
  // empty just now goes.
  node->stale = true;
  if (int r = ensure_listed(lock, node, true); r != 0) return r;
  if (!node->children.empty()) return -ENOTEMPTY;
  return remove_entry(lock, node);
}

int DriveFs::rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
                    unsigned flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  std::lock_guard changing(changing_);
  Lock lock(mutex_);
  std::shared_ptr<Node> from, source, into, target;
  if (int r = child(lock, parent, name, from, source); r != 0) return r;
  if (!source) return -ENOENT;
  if (int r = child(lock, new_parent, new_name, into, target); r != 0) return r;
  if (source->folder && is_within(source, into)) return -EINVAL;
  NameChange change{*this, {}};
  change.add(source);
  HoldForRemoval held;
  for (;;) {
    auto it = into->children.find(new_name);
    target = it == into->children.end() ? nullptr : it->second;
    if (target == source) return 0;
    if (target && (flags & RENAME_NOREPLACE)) return -EEXIST;
    if (target) {
      if (target->folder && !source->folder) return -EISDIR;
      if (!target->folder && source->folder) return -ENOTDIR;
      if (target->folder) {
        target->stale = true;
        if (int r = ensure_listed(lock, target, true); r != 0) return r;
        if (!target->children.empty()) return -ENOTEMPTY;
      }
    }
    const bool busy = source->sending || (target && target->sending);
    change.add(target);
    if (!busy && target && needs_holding(*target)) {
      held.node = target;
      hold_contents(lock, target);
      continue;  // the lock was let go: everything is looked at again
    }
    if (!busy) break;
    if (int r = wait_for_upload(lock, source); r != 0) return r;
    if (int r = wait_for_upload(lock, target); r != 0) return r;
    if (!source->attached) return -ENOENT;
  }
  if (!source->attached) return -ENOENT;

  if (!source->item) {
    // Bytes only this host has: the rename is one of its record. A file it
    // replaces is replaced on the service when they are sent, so the name
    // never goes missing there.
    if (target) {
      if (target->item && !target->folder) {
        source->item = target->item;
        by_identifier_[target->item->item_identifier().text()] = source;
        target->item = nullptr;
      }
      drop(target);
    }
    attach(into, new_name, source);
    source->sequence = ++sequence_;
    record(*source);
    return 0;
  }

  // How editors save: the old file goes to the drive's trash, from where it
  // can be restored, before the new one takes its name.
  if (target) {
    if (int r = remove_entry(lock, target); r != 0) return r;
  }
  const ItemPtr item = source->item;
  const ItemIdentifier to = into->item->item_identifier();
  ItemFields changed = ItemFields::none;
  if (new_name != source->name) changed = changed | ItemFields::filename;
  if (to != source->container) changed = changed | ItemFields::parent_item_identifier;
  source->sequence = ++sequence_;
  lock.unlock();
  auto result = change_with(
      [&](ItemChangeCompletion done) {
        extension_->modify_item(template_for(item->item_identifier(), to, new_name, item->content_type()),
                                item->item_version(), changed, std::nullopt, {}, {}, std::move(done));
      },
      settings_.call_timeout);
  lock.lock();
  if (!result) return -errno_for(result.error());
  // A new name or place changes no contents: a time the user set stays.
  times_->carry_over(item->item_identifier().text(), item->item_version().content_version,
                     result.value()->item_version().content_version);
  source->item = result.value();
  by_identifier_[source->item->item_identifier().text()] = source;
  attach(into, new_name, source);
  source->sequence = ++sequence_;
  record(*source);
  return 0;
}

bool DriveFs::storage(uint64_t& total, uint64_t& free) {
  if (!usage_) return false;
  Lock lock(mutex_);
  if (!usage_known_ || Clock::now() - usage_at_ > std::chrono::seconds(10)) {
    lock.unlock();
    auto pending = std::make_shared<Pending<std::optional<StorageUsageReporting::Usage>>>();
    usage_->fetch_storage_usage([pending](std::optional<StorageUsageReporting::Usage> usage, std::optional<Error>) {
      pending->set(usage);
    });
    auto got = pending->wait(std::min<std::chrono::milliseconds>(settings_.call_timeout, std::chrono::seconds(5)));
    lock.lock();
    usage_at_ = Clock::now();  // a failure is not asked again at once either
    if (got && *got) usage_known_ = **got;
  }
  if (!usage_known_ || !usage_known_->limit) return false;
  total = *usage_known_->limit;
  free = total > usage_known_->used ? total - usage_known_->used : 0;
  return true;
}

// ---- sending -----------------------------------------------------------------------

// With the lock held: a file may be sent from `when` on. A sender that sleeps
// is woken only when none would look before then (one that is awake looks at
// every file before it sleeps again).
void DriveFs::due_at(Clock::time_point when) {
  if (!senders_asleep_.empty() && *senders_asleep_.begin() > when) senders_wake_.notify_one();
}

void DriveFs::upload_loop() {
  Lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::shared_ptr<Node> due;
    auto next = Clock::time_point::max();
    for (auto& [id, node] : dirty_) {
      // Invariant: a file's bytes go up by one send at a time, and never while
      // a removal or rename of it is under way on the service.
      if (!node->local || node->sending || node->changing || node->writers > 0 || node->removed) continue;
      const auto when = std::max(node->local->changed + settings_.upload_delay, node->retry_at);
      if (when <= now && !due) {
        due = node;
        continue;
      }
      next = std::min(next, when);
      if (due && next <= now) break;  // another one is due as well: that is all it needs to know
    }
    if (due) {
      if (next != Clock::time_point::max()) due_at(next);  // a sender that sleeps takes the next one
      upload(lock, due);
      continue;
    }
    const auto asleep = senders_asleep_.insert(next);
    if (next == Clock::time_point::max()) {
      senders_wake_.wait(lock);
    } else {
      senders_wake_.wait_until(lock, next);
    }
    senders_asleep_.erase(asleep);
  }
}

// Sends a file's bytes: as a new entry, or as the new contents of the entry
// they replace (which goes to the drive's trash, as a replaced version does).
void DriveFs::upload(Lock& lock, const std::shared_ptr<Node>& node) {
  const auto local = node->local;
  local->uploading = true;
  node->sending = true;
  status_changed_ = true;
  const uint64_t generation = local->generation;
  const ItemPtr base = node->item;
  const ItemIdentifier container = node->container;
  const std::string name = node->name;
  const std::string shown = path_of(*node);
  auto parent = node->attached ? node->parent.lock() : nullptr;
  if (parent) ++parent->uploads_in_flight;
  struct stat st {};
  ::fstat(local->fd, &st);
  const Timestamp written{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  lock.unlock();

  // The provider takes the entry's name (and so its type) from the file it
  // is given: a link of that name to the bytes, which stay where they are.
  const fs::path folder = settings_.data_dir / "uploading" / std::to_string(local->id);
  const fs::path contents = folder / entry_name_for(name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (::link(local->file.c_str(), contents.c_str()) != 0) copy_bytes(local->file, contents);
  // A send may take long; it is given up on only well after it should be done.
  const auto limit = settings_.call_timeout + std::chrono::milliseconds(static_cast<int64_t>(st.st_size) / 256);
  auto result = change_with(
      [&](ItemChangeCompletion done) {
        // Invariant: bytes are sent only when their file was closed and left
        // unchanged for the delay, and its name was not removed since.
        if (!base) {
          extension_->create_item(template_for({}, container, name, std::nullopt), ItemFields::none, contents, {}, {},
                                  std::move(done));
        } else {
          // Invariant: the contents of an entry are replaced only by bytes
          // written under its name here; the entry they replace goes to the
          // drive's trash, where it can be restored.
          extension_->modify_item(template_for(base->item_identifier(), container, name, base->content_type()),
                                  base->item_version(), ItemFields::contents, contents, {}, {}, std::move(done));
        }
      },
      limit);
  fs::remove_all(folder, ec);

  lock.lock();
  local->uploading = false;
  node->sending = false;
  if (parent) --parent->uploads_in_flight;
  status_changed_ = true;
  uploads_changed_.notify_all();
  if (!result) {
    const Error& error = result.error();
    const bool missing = errno_for(error) == ENOENT;
    ++node->failures;
    node->failure = reason_for(error);
    node->retry_at = Clock::now() + retry_delay(node->failures);
    if (missing && base && node->item == base) {
      // The entry it replaces is gone elsewhere: it goes up as a new file.
      node->item = nullptr;
      node->retry_at = Clock::now();
      if (node->local) record(*node);
    } else if (missing && !base && node->container != ItemIdentifier::root_container()) {
      // Its folder is gone elsewhere.
      rescue(node);
      node->retry_at = Clock::now();
    }
    if (node->failures == settings_.failures_shown_after) {
      log::system("[Korvantis] \"" + shown + "\" could not be sent to the drive " + std::to_string(node->failures) +
                  " times; trying on: " + error.describe());
    }
    return;
  }
  const ItemPtr item = result.value();
  const std::string id = item->item_identifier().text();
  if (base) {
    by_identifier_.erase(base->item_identifier().text());
    times_->forget(base->item_identifier().text());
    inos_.erase(base->item_identifier().text());
  }
  by_identifier_[id] = node;
  inos_[id] = node->ino;
  node->item = item;
  node->sequence = ++sequence_;
  // The entry replaced is in the trash now: a listing asked before this
  // does not bring it back beside its successor.
  if (base) removed_[base->item_identifier().text()] = node->sequence;
  node->failures = 0;
  node->failure = {};
  // The time seen before the send stays the time seen after it.
  times_->set_modified(id, item->item_version().content_version, node->modified.value_or(written));
  if (node->mode) times_->set_mode(id, *node->mode);
  auto settle = [&](const std::shared_ptr<LocalContents>& sent) {
    // What was sent serves reads as the new entry's cached contents.
    const fs::path cached = cache_file_for(*item);
    if (::rename(sent->file.c_str(), cached.c_str()) != 0) ::unlink(sent->file.c_str());
    pending_->done(sent->id);
    dirty_.erase(sent->id);
  };
  if (node->local == local && local->generation == generation) {
    settle(local);
    node->local.reset();
    node->modified.reset();
    node->mode.reset();
    if (!node->attached) {
      auto it = recovered_.find(container.text());
      if (it != recovered_.end()) std::erase(it->second, node);
    }
  } else if (node->local == local) {
    record(*node);  // written again while it was sent: it now replaces the entry just made
  } else {
    settle(local);  // copied to be written while it was sent
    if (node->local) record(*node);
  }
}

// ---- housekeeping: listings renewed in the background, the status for the app

void DriveFs::housekeeping_loop() {
  Lock lock(mutex_);
  auto status_due = Clock::now();
  while (!stopping_) {
    if (!refreshes_.empty()) {
      auto folder = refreshes_.front().lock();
      refreshes_.pop_front();
      if (!folder) continue;
      folder->refresh_queued = false;
      if (folder->attached && !current(*folder)) (void)ensure_listed(lock, folder, true);
      continue;
    }
    if (status_changed_ && Clock::now() >= status_due) {
      status_changed_ = false;
      write_status(lock);
      status_due = Clock::now() + std::chrono::milliseconds(300);
      continue;
    }
    if (status_changed_) {
      housekeeping_wake_.wait_until(lock, status_due);
    } else {
      housekeeping_wake_.wait_for(lock, std::chrono::milliseconds(500));
    }
  }
}

// What the app shows about sends, in the data folder; the file is written
// without the lock held.
void DriveFs::write_status(Lock& lock) {
  nlohmann::json failed = nlohmann::json::array();
  size_t pending = 0, uploading = 0;
  for (const auto& [id, node] : dirty_) {
    ++pending;
    if (node->local && node->local->uploading) ++uploading;
    if (node->failures >= settings_.failures_shown_after) {
      failed.push_back({{"path", path_of(*node)}, {"reason", node->failure.text}, {"reasonCode", node->failure.code},
                        {"reasonDetail", node->failure.detail}, {"failures", node->failures}});
    }
  }
  // `listening`: changes made elsewhere reach the host over the service's channel.
  const nlohmann::json status = {
      {"pending", pending}, {"uploading", uploading}, {"failed", failed}, {"listening", listening_}};
  const std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  lock.unlock();
  platform_base::replace_private_file((settings_.data_dir / "status.json").string(), text);
  lock.lock();
}

void DriveFs::retry_now() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, node] : dirty_) node->retry_at = Clock::now();
  }
  senders_wake_.notify_all();
}

// ---- the content cache ---------------------------------------------------------------

fs::path DriveFs::cache_file_for(const Item& item) const {
  const auto version = item.item_version().content_version;
  return settings_.cache_dir /
         (hex(item.item_identifier().text()) + "-" + hex(std::string(version.begin(), version.end())));
}

// Older versions of the same item are of no use any more.
void DriveFs::drop_other_versions(const fs::path& kept) {
  const std::string name = kept.filename().string();
  const std::string prefix = name.substr(0, name.find('-') + 1);
  std::error_code ec;
  for (const auto& old : fs::directory_iterator(settings_.cache_dir, ec)) {
    const std::string other = old.path().filename().string();
    if (other.starts_with(prefix) && other != name && old.path().extension() != ".part") fs::remove(old.path(), ec);
  }
}

Result<fs::path> DriveFs::cached_contents(const ItemPtr& item) {
  const fs::path target = cache_file_for(*item);
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);  // most recently used
    return target;
  }
  struct Fetched {
    std::optional<fs::path> file;
    std::optional<Error> error;
  };
  auto pending = std::make_shared<Pending<Fetched>>();
  extension_->fetch_contents(item->item_identifier(), item->item_version(), {},
                             [pending](std::optional<fs::path> file, ItemPtr, std::optional<Error> error) {
                               // A copy nobody waits for any more is ours to remove.
                               if (!pending->set(Fetched{file, error}) && file) {
                                 std::error_code ignored;
                                 fs::remove(*file, ignored);
                               }
                             });
  auto fetched = pending->wait(settings_.call_timeout);
  if (!fetched) return timed_out();
  if (fetched->error) return *fetched->error;
  if (!fetched->file) return posix(EIO);
  drop_other_versions(target);
  if (::rename(fetched->file->c_str(), target.c_str()) != 0) {
    fs::copy_file(*fetched->file, target, fs::copy_options::overwrite_existing, ec);
    std::error_code ignored;
    fs::remove(*fetched->file, ignored);
    if (ec) return posix(ec.value());
  }
  // Only what comes in can take the cache beyond its limit (a scan of the
  // whole cache on every open would cost more than the read).
  evict_beyond_limit();
  return target;
}

void DriveFs::evict_beyond_limit() {
  struct File {
    fs::path path;
    std::chrono::system_clock::time_point used;
    uint64_t size;
  };
  std::vector<File> files;
  uint64_t total = 0;
  std::error_code ec;
  std::lock_guard lock(mutex_);
  for (const auto& f : fs::directory_iterator(settings_.cache_dir, ec)) {
    struct stat st {};
    if (::stat(f.path().c_str(), &st) != 0) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_blocks) * 512;  // parts are sparse
    total += size;
    fs::path finished = f.path();
    if (finished.extension() == ".part") finished.replace_extension();
    if (auto kept = transfers_.find(finished); kept != transfers_.end() && kept->second.readers > 0) continue;
    files.push_back({f.path(),
                     std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
                     size});
  }
  // Files read in part and closed keep a descriptor each: only so many stay.
  size_t idle = 0;
  for (const auto& [path, kept] : transfers_) idle += kept.readers == 0 ? 1 : 0;
  while (idle > settings_.idle_transfers) {
    auto oldest = transfers_.end();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->second.readers == 0 && (oldest == transfers_.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    transfers_.erase(oldest);
    --idle;
  }
  if (total <= settings_.cache_limit_bytes) return;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.used < b.used; });
  // Open readers keep their copy: removing a name leaves an open file intact.
  for (const auto& f : files) {
    if (total <= settings_.cache_limit_bytes) break;
    fs::path finished = f.path;
    if (finished.extension() == ".part") finished.replace_extension();
    transfers_.erase(finished);  // an idle part goes with its descriptor
    if (fs::remove(f.path, ec)) total -= f.size;
  }
}

Result<std::shared_ptr<ContentTransfer>> DriveFs::transfer_for(const ItemPtr& item, uint64_t size) {
  const fs::path target = cache_file_for(*item);
  std::lock_guard lock(mutex_);
  if (auto it = transfers_.find(target); it != transfers_.end()) {
    ++it->second.readers;
    it->second.used = std::chrono::steady_clock::now();
    return it->second.transfer;
  }
  ContentTransfer::Options options;
  options.timeout = settings_.call_timeout;
  auto started = ContentTransfer::start(partial_, item->item_identifier(), item->item_version(), size,
                                        fs::path(target.string() + ".part"), target, options, [this, target] {
                                          drop_other_versions(target);
                                          evict_beyond_limit();
                                        });
  if (!started) return started.error();
  transfers_[target] = KeptTransfer{started.value(), 1, std::chrono::steady_clock::now()};
  return started.value();
}

void DriveFs::done_reading(const std::shared_ptr<ContentTransfer>& transfer) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->second.transfer != transfer) continue;
      if (--it->second.readers > 0) return;
      it->second.used = std::chrono::steady_clock::now();
      // A finished file is served from the cache from now on (and was
      // counted against the limit when it finished).
      if (transfer->finished()) {
        transfers_.erase(it);
        return;
      }
      transfer->pause();
      break;
    }
  }
  evict_beyond_limit();  // the part that arrived, and the idle transfers kept
}

}  // namespace fileprovider::host
