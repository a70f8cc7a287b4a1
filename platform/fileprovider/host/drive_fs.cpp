#include "drive_fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <random>

#include "fileprovider/log.h"
#include "hex.h"

namespace fileprovider::host {

namespace fs = std::filesystem;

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

std::pair<std::string, std::string> split_parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {"/", path.substr(slash == std::string::npos ? 0 : 1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string random_hex() {
  std::random_device device;
  return hex(std::to_string(device()) + std::to_string(device()));
}

std::shared_ptr<ItemTemplate> template_for(const ItemIdentifier& id, const ItemIdentifier& parent, std::string name,
                                           std::optional<ContentType> type) {
  auto t = std::make_shared<ItemTemplate>();
  t->identifier = id;
  t->parent = parent;
  t->name = std::move(name);
  t->type = std::move(type);
  return t;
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

DriveFs::DriveFs(std::shared_ptr<ReplicatedExtension> extension, DriveSettings settings)
    : extension_(std::move(extension)), settings_(std::move(settings)) {
  partial_ = std::dynamic_pointer_cast<PartialContentFetching>(extension_);
  root_ = template_for(ItemIdentifier::root_container(), ItemIdentifier::root_container(), "", ContentType::folder());
  fs::create_directories(settings_.cache_dir);
  fs::create_directories(settings_.staging_dir);
  fs::permissions(settings_.cache_dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(settings_.staging_dir, fs::perms::owner_all, fs::perm_options::replace);
  // Parts left by an earlier host: what arrived is not known any more.
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(settings_.cache_dir, ec)) {
    if (f.path().extension() == ".part") fs::remove(f.path(), ec);
  }
  times_ = std::make_unique<TimesStore>(settings_.times_file.empty() ? settings_.cache_dir.parent_path() / "times"
                                                                     : settings_.times_file);
}

bool DriveFs::is_folder(const Item& item) {
  auto type = item.content_type();
  return type && *type == ContentType::folder();
}

Result<std::vector<DriveFs::Entry>> DriveFs::list(const ItemIdentifier& folder, bool fresh) {
  {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (!fresh && it != folders_.end() && std::chrono::steady_clock::now() - it->second.listed < settings_.listing_ttl) {
      return it->second.entries;
    }
  }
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
  std::vector<Entry> entries;
  std::map<std::string, int> seen;
  for (auto& item : items) {
    std::string name = entry_name_for(item->filename());
    if (seen[name]++ > 0) name = entry_name_for(name + " (" + item->item_identifier().text() + ")");
    entries.push_back(Entry{std::move(name), std::move(item)});
  }
  std::lock_guard lock(mutex_);
  folders_[folder] = Folder{entries, std::chrono::steady_clock::now()};
  return entries;
}

Result<DriveFs::Located> DriveFs::resolve(const std::string& path) {
  Located at{root_, ItemIdentifier::root_container(), ""};
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (!is_folder(*at.item)) return posix(ENOTDIR);
    auto entries = list(at.item->item_identifier(), false);
    if (!entries) return entries.error();
    auto it = std::find_if(entries.value().begin(), entries.value().end(),
                           [&](const Entry& e) { return e.name == component; });
    if (it == entries.value().end()) return posix(ENOENT);
    at = Located{it->item, at.item->item_identifier(), component};
  }
  return at;
}

Result<ItemPtr> DriveFs::resolve_folder(const std::string& path) {
  auto found = resolve(path);
  if (!found) return found.error();
  if (!is_folder(*found.value().item)) return posix(ENOTDIR);
  return found.value().item;
}

void DriveFs::remember(const ItemIdentifier& folder, const std::string& name, ItemPtr item) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(folder);
  if (it == folders_.end()) return;  // listed afresh on the next lookup
  auto& entries = it->second.entries;
  std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
  entries.push_back(Entry{name, std::move(item)});
}

void DriveFs::forget(const ItemIdentifier& folder, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = folders_.find(folder); it != folders_.end()) {
    std::erase_if(it->second.entries, [&](const Entry& e) { return e.name == name; });
  }
}

DriveFs::Handle* DriveFs::handle_of(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second.get();
}

static Timestamp timestamp_of(double seconds) {
  double whole = std::floor(seconds);
  int64_t ns = std::llround((seconds - whole) * 1e9);
  if (ns >= 1'000'000'000) {
    whole += 1;
    ns -= 1'000'000'000;
  }
  return {static_cast<int64_t>(whole), ns};
}

Attributes DriveFs::attributes_of(const Item& item) const {
  Attributes a;
  a.folder = is_folder(item);
  auto size = item.document_size();
  a.size = size.value_or(0);
  a.size_known = a.folder || size.has_value();
  if (item.item_identifier().is_root()) {
    a.modified = times_->created();
  } else if (auto kept = times_->modified(item.item_identifier().text(), item.item_version().content_version)) {
    a.modified = *kept;
  } else if (auto date = item.content_modification_date()) {
    a.modified = timestamp_of(date->seconds_since_1970);
  }
  return a;
}

int DriveFs::getattr(const std::string& path, Attributes& out) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = writers_by_path_.find(path); it != writers_by_path_.end()) {
      const Handle& h = *handles_.at(it->second);
      struct stat st {};
      if (::fstat(h.fd, &st) != 0) return -errno;
      out = Attributes{false, static_cast<int64_t>(st.st_size), true,
                       h.modified.value_or(Timestamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec})};
      return 0;
    }
  }
  auto found = resolve(path);
  if (!found) return -errno_for(found.error());
  out = attributes_of(*found.value().item);
  return 0;
}

int DriveFs::readdir(const std::string& path, std::vector<std::pair<std::string, Attributes>>& out) {
  auto folder = resolve_folder(path);
  if (!folder) return -errno_for(folder.error());
  auto entries = list(folder.value()->item_identifier(), true);
  if (!entries) return -errno_for(entries.error());
  for (const auto& e : entries.value()) out.emplace_back(e.name, attributes_of(*e.item));
  return 0;
}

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

Result<fs::path> DriveFs::new_staging(const std::string& name) {
  // The file carries the entry's own name: the provider reads the type from it.
  const fs::path folder = settings_.staging_dir / random_hex();
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) return posix(ec ? ec.value() : EEXIST);
  return folder / entry_name_for(name);
}

int DriveFs::open(const std::string& path, int flags, uint64_t& handle_id, bool& direct_io) {
  auto found = resolve(path);
  if (!found) return -errno_for(found.error());
  const auto& item = found.value().item;
  if (is_folder(*item)) return -EISDIR;
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  handle->parent = found.value().parent;
  handle->name = item->filename();
  handle->item = item;
  handle->writer = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
  direct_io = !item->document_size().has_value();
  if (handle->writer) {
    auto staging = new_staging(handle->name);
    if (!staging) return -errno_for(staging.error());
    handle->staging = staging.value();
    if (!(flags & O_TRUNC)) {
      auto current = cached_contents(item);
      if (!current) return -errno_for(current.error());
      std::error_code ec;
      fs::copy_file(current.value(), handle->staging, ec);
      if (ec) return -ec.value();
    }
    handle->fd = ::open(handle->staging.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    handle->dirty = (flags & O_TRUNC) != 0;
  } else {
    const fs::path cached = cache_file_for(*item);
    const auto size = item->document_size();
    std::error_code ec;
    if (fs::is_regular_file(cached, ec)) {
      ::utimensat(AT_FDCWD, cached.c_str(), nullptr, 0);  // most recently used
      handle->fd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (partial_ && size && *size > 0) {
      // Reads are answered as their bytes arrive, not once the whole file is here.
      auto transfer = transfer_for(item, static_cast<uint64_t>(*size));
      if (!transfer) return -errno_for(transfer.error());
      handle->transfer = transfer.value();
    } else {
      auto current = cached_contents(item);
      if (!current) return -errno_for(current.error());
      handle->fd = ::open(current.value().c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  if (handle->fd < 0 && !handle->transfer) return -errno;
  std::lock_guard lock(mutex_);
  handle_id = next_handle_++;
  if (handle->writer) writers_by_path_[path] = handle_id;
  handles_[handle_id] = std::move(handle);
  return 0;
}

int DriveFs::create(const std::string& path, uint64_t& handle_id) {
  auto [parent_path, name] = split_parent(path);
  auto parent = resolve_folder(parent_path);
  if (!parent) return -errno_for(parent.error());
  auto handle = std::make_unique<Handle>();
  handle->writer = true;
  handle->dirty = true;  // an empty new file is a file too
  handle->path = path;
  handle->parent = parent.value()->item_identifier();
  handle->name = name;
  auto staging = new_staging(name);
  if (!staging) return -errno_for(staging.error());
  handle->staging = staging.value();
  handle->fd = ::open(handle->staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (handle->fd < 0) return -errno;
  std::lock_guard lock(mutex_);
  handle_id = next_handle_++;
  writers_by_path_[path] = handle_id;
  handles_[handle_id] = std::move(handle);
  return 0;
}

int DriveFs::read(uint64_t id, char* buffer, size_t size, int64_t offset) {
  Handle* h = handle_of(id);
  if (!h) return -EBADF;
  if (h->transfer) {
    if (offset < 0) return -EINVAL;
    uint64_t position = h->position.load();
    auto n = h->transfer->read(buffer, size, static_cast<uint64_t>(offset), position);
    if (!n) return -errno_for(n.error());
    h->position.store(position);
    return static_cast<int>(n.value());
  }
  ssize_t n;
  do {
    n = ::pread(h->fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DriveFs::write(uint64_t id, const char* buffer, size_t size, int64_t offset) {
  Handle* h = handle_of(id);
  if (!h) return -EBADF;
  if (!h->writer) return -EBADF;
  ssize_t n;
  do {
    n = ::pwrite(h->fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  h->dirty = true;
  return static_cast<int>(n);
}

std::mutex& DriveFs::save_lock_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& m = save_locks_[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

int DriveFs::staging_fd(uint64_t id) {
  Handle* h = handle_of(id);
  if (!h || !h->writer) return -EBADF;
  return h->fd;
}

void DriveFs::wrote(uint64_t id) {
  if (Handle* h = handle_of(id)) h->dirty = true;
}

int DriveFs::commit(Handle& h) {
  // Two writers of one name save one after the other, and each replaces what
  // is under the name now: the later save wins, the earlier one goes to the
  // drive's trash as a replaced version would, and neither fails.
  std::lock_guard saving(save_lock_for(h.path));
  const std::string entry_name = split_parent(h.path).second;
  // Saves through this host update the listing they leave behind, so the
  // remembered listing knows what the save before this one put there.
  auto entries = list(h.parent, false);
  if (!entries) return -errno_for(entries.error());
  ItemPtr base;
  for (const auto& e : entries.value()) {
    if (e.name == entry_name) base = e.item;
  }
  if (base && is_folder(*base)) return -EISDIR;
  auto pending = std::make_shared<Pending<ChangeResult>>();
  auto done = [pending](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
    pending->set(ChangeResult{std::move(item), std::move(error)});
  };
  if (!base) {
    extension_->create_item(template_for({}, h.parent, h.name, std::nullopt), ItemFields::none, h.staging, {}, {},
                            done);
  } else {
    extension_->modify_item(template_for(base->item_identifier(), h.parent, base->filename(), base->content_type()),
                            base->item_version(), ItemFields::contents, h.staging, {}, {}, done);
  }
  auto result = pending->wait(settings_.call_timeout);
  if (!result) return -ETIMEDOUT;
  if (result->error) {
    log::system("[Korvantis] Saving \"" + h.name + "\" failed: " + result->error->describe());
    return -errno_for(*result->error);
  }
  // New contents make a new entry: the name now stands for the new identifier.
  h.item = result->item;
  h.dirty = false;
  if (base) times_->forget(base->item_identifier().text());
  if (h.modified && h.item) {
    times_->set_modified(h.item->item_identifier().text(), h.item->item_version().content_version, *h.modified);
  }
  remember(h.parent, entry_name, result->item);
  return 0;
}

int DriveFs::flush(uint64_t id) {
  Handle* h = handle_of(id);
  if (!h) return -EBADF;
  if (!h->writer || !h->dirty) return 0;
  return commit(*h);
}

int DriveFs::release(uint64_t id) {
  std::unique_ptr<Handle> h;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return -EBADF;
    h = std::move(it->second);
    handles_.erase(it);
    if (auto w = writers_by_path_.find(h->path); w != writers_by_path_.end() && w->second == id) writers_by_path_.erase(w);
  }
  if (h->fd >= 0) ::close(h->fd);
  if (h->transfer) done_reading(h->transfer);
  if (!h->staging.empty()) {
    std::error_code ec;
    fs::remove_all(h->staging.parent_path(), ec);
  }
  return 0;
}

int DriveFs::truncate(const std::string& path, int64_t size, std::optional<uint64_t> handle_id) {
  if (!handle_id) {
    std::lock_guard lock(mutex_);
    if (auto it = writers_by_path_.find(path); it != writers_by_path_.end()) handle_id = it->second;
  }
  if (handle_id) {
    Handle* h = handle_of(*handle_id);
    if (!h || !h->writer) return -EBADF;
    if (::ftruncate(h->fd, size) != 0) return -errno;
    h->dirty = true;
    return 0;
  }
  // A truncation by name alone is a whole change of its own.
  uint64_t id = 0;
  bool direct = false;
  if (int r = open(path, size == 0 ? O_WRONLY | O_TRUNC : O_RDWR, id, direct); r != 0) return r;
  Handle* h = handle_of(id);
  int r = ::ftruncate(h->fd, size) == 0 ? 0 : -errno;
  h->dirty = true;
  if (r == 0) r = commit(*h);
  release(id);
  return r;
}

int DriveFs::mkdir(const std::string& path) {
  auto [parent_path, name] = split_parent(path);
  auto parent = resolve_folder(parent_path);
  if (!parent) return -errno_for(parent.error());
  // Desktop trash code would otherwise keep its own trash folder on the drive;
  // deleting on the drive already moves entries to the drive's trash.
  if (parent.value()->item_identifier().is_root() && (name == ".Trash" || name.starts_with(".Trash-"))) return -EPERM;
  auto pending = std::make_shared<Pending<ChangeResult>>();
  extension_->create_item(template_for({}, parent.value()->item_identifier(), name, ContentType::folder()),
                          ItemFields::none, std::nullopt, {}, {},
                          [pending](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
                            pending->set(ChangeResult{std::move(item), std::move(error)});
                          });
  auto result = pending->wait(settings_.call_timeout);
  if (!result) return -ETIMEDOUT;
  if (result->error) return -errno_for(*result->error);
  remember(parent.value()->item_identifier(), name, result->item);
  return 0;
}

namespace {
std::optional<Error> delete_with(ReplicatedExtension& extension, const ItemIdentifier& id,
                                 std::chrono::milliseconds limit) {
  auto pending = std::make_shared<Pending<std::optional<Error>>>();
  extension.delete_item(id, {}, DeleteItemOptions::none, {}, [pending](std::optional<Error> e) { pending->set(e); });
  auto result = pending->wait(limit);
  if (!result) return timed_out();
  return *result;
}
}  // namespace

int DriveFs::unlink(const std::string& path) {
  auto found = resolve(path);
  if (!found) return -errno_for(found.error());
  if (is_folder(*found.value().item)) return -EISDIR;
  if (auto e = delete_with(*extension_, found.value().item->item_identifier(), settings_.call_timeout)) {
    return -errno_for(*e);
  }
  forget(found.value().parent, found.value().entry_name);
  times_->forget(found.value().item->item_identifier().text());
  return 0;
}

int DriveFs::rmdir(const std::string& path) {
  auto found = resolve(path);
  if (!found) return -errno_for(found.error());
  const auto& item = found.value().item;
  if (!is_folder(*item)) return -ENOTDIR;
  if (item->item_identifier().is_root()) return -EBUSY;
  // The service deletes a folder with everything in it: only a folder seen
  // empty just now goes.
  auto entries = list(item->item_identifier(), true);
  if (!entries) return -errno_for(entries.error());
  if (!entries.value().empty()) return -ENOTEMPTY;
  if (auto e = delete_with(*extension_, item->item_identifier(), settings_.call_timeout)) return -errno_for(*e);
  forget(found.value().parent, found.value().entry_name);
  std::lock_guard lock(mutex_);
  folders_.erase(item->item_identifier());
  return 0;
}

int DriveFs::rename(const std::string& from, const std::string& to, unsigned flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (to.starts_with(from + "/")) return -EINVAL;
  auto source = resolve(from);
  if (!source) return -errno_for(source.error());
  const auto& item = source.value().item;
  if (item->item_identifier().is_root()) return -EBUSY;
  auto [to_parent_path, new_name] = split_parent(to);
  auto destination = resolve_folder(to_parent_path);
  if (!destination) return -errno_for(destination.error());
  const ItemIdentifier new_parent = destination.value()->item_identifier();
  const bool moving_folder = is_folder(*item);

  auto entries = list(new_parent, false);
  if (!entries) return -errno_for(entries.error());
  auto target = std::find_if(entries.value().begin(), entries.value().end(),
                             [&](const Entry& e) { return e.name == new_name; });
  if (target != entries.value().end()) {
    if (target->item->item_identifier() == item->item_identifier()) return 0;
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    const bool target_folder = is_folder(*target->item);
    if (target_folder && !moving_folder) return -EISDIR;
    if (!target_folder && moving_folder) return -ENOTDIR;
    if (target_folder) {
      auto inside = list(target->item->item_identifier(), true);
      if (!inside) return -errno_for(inside.error());
      if (!inside.value().empty()) return -ENOTEMPTY;
    }
    // How editors save: the old file goes to the drive's trash, from where it
    // can be restored, before the new one takes its name.
    if (auto e = delete_with(*extension_, target->item->item_identifier(), settings_.call_timeout)) {
      return -errno_for(*e);
    }
    forget(new_parent, new_name);
  }

  ItemFields changed = ItemFields::none;
  if (new_name != source.value().entry_name) changed = changed | ItemFields::filename;
  if (new_parent != source.value().parent) changed = changed | ItemFields::parent_item_identifier;
  auto pending = std::make_shared<Pending<ChangeResult>>();
  extension_->modify_item(template_for(item->item_identifier(), new_parent, new_name, item->content_type()),
                          item->item_version(), changed, std::nullopt, {}, {},
                          [pending](ItemPtr result, ItemFields, bool, std::optional<Error> error) {
                            pending->set(ChangeResult{std::move(result), std::move(error)});
                          });
  auto result = pending->wait(settings_.call_timeout);
  if (!result) return -ETIMEDOUT;
  if (result->error) return -errno_for(*result->error);
  // A new name or place changes no contents: a time the user set stays.
  if (result->item) {
    times_->carry_over(item->item_identifier().text(), item->item_version().content_version,
                       result->item->item_version().content_version);
  }
  forget(source.value().parent, source.value().entry_name);
  remember(new_parent, new_name, result->item);
  std::lock_guard lock(mutex_);
  // A file still open for writing follows its new name.
  if (auto w = writers_by_path_.find(from); w != writers_by_path_.end()) {
    const uint64_t id = w->second;
    writers_by_path_.erase(w);
    writers_by_path_[to] = id;
    auto& h = *handles_.at(id);
    h.path = to;
    h.parent = new_parent;
    h.name = new_name;
    h.item = result->item;
  }
  return 0;
}

int DriveFs::set_modified(const std::string& path, std::optional<Timestamp> time, std::optional<uint64_t> handle_id) {
  if (!time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    time = Timestamp{now.tv_sec, now.tv_nsec};
  }
  ItemPtr saved;
  {
    std::lock_guard lock(mutex_);
    if (!handle_id) {
      if (auto it = writers_by_path_.find(path); it != writers_by_path_.end()) handle_id = it->second;
    }
    auto it = handle_id ? handles_.find(*handle_id) : handles_.end();
    if (it != handles_.end() && it->second->writer) {
      Handle& h = *it->second;
      h.modified = time;
      // Already saved (a time set after fsync, before close): the saved entry takes it now.
      if (h.dirty || !h.item) return 0;
      saved = h.item;
    }
  }
  if (!saved) {
    auto found = resolve(path);
    if (!found) return -errno_for(found.error());
    saved = found.value().item;
    if (saved->item_identifier().is_root()) return 0;  // the root's time is the drive's own
  }
  times_->set_modified(saved->item_identifier().text(), saved->item_version().content_version, *time);
  return 0;
}

}  // namespace fileprovider::host
