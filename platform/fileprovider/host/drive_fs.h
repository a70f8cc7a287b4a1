// The drive as a file system: path operations of the mount turned into calls
// of a replicated extension, with a short-lived table of listed items and a
// bounded on-disk cache of contents.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider/extension.h"
#include "content_transfer.h"
#include "times_store.h"

namespace fileprovider::host {

struct DriveSettings {
  std::filesystem::path cache_dir;    // fetched contents, keyed by identifier and content version
  std::filesystem::path staging_dir;  // files being written, until they are committed
  std::filesystem::path times_file;   // times set by the user (see times_store.h)
  uint64_t cache_limit_bytes = 1ull << 30;
  std::chrono::milliseconds listing_ttl{2000};
  std::chrono::milliseconds call_timeout{120'000};
  size_t idle_transfers = 64;  // files read in part and closed, kept to be read on
};

// errno for an error of the extension.
int errno_for(const Error& error);

// A name of the service made fit to be one directory entry.
std::string entry_name_for(const std::string& service_name);

struct Attributes {
  bool folder = false;
  int64_t size = 0;
  bool size_known = true;
  Timestamp modified;
};

class DriveFs {
 public:
  DriveFs(std::shared_ptr<ReplicatedExtension> extension, DriveSettings settings);

  // Each answers 0 or a negative errno.
  int getattr(const std::string& path, Attributes& out);
  int readdir(const std::string& path, std::vector<std::pair<std::string, Attributes>>& out);
  int open(const std::string& path, int flags, uint64_t& handle, bool& direct_io);
  int create(const std::string& path, uint64_t& handle);
  int read(uint64_t handle, char* buffer, size_t size, int64_t offset);
  int write(uint64_t handle, const char* buffer, size_t size, int64_t offset);
  // For writes that go straight into the staged file: its descriptor (or a
  // negative errno), and the note that it was written to.
  int staging_fd(uint64_t handle);
  void wrote(uint64_t handle);
  int truncate(const std::string& path, int64_t size, std::optional<uint64_t> handle);
  int flush(uint64_t handle);
  int release(uint64_t handle);
  int mkdir(const std::string& path);
  int unlink(const std::string& path);
  int rmdir(const std::string& path);
  int rename(const std::string& from, const std::string& to, unsigned flags);
  // Sets the modification time (nothing: now); an open writer keeps it until
  // its contents are saved.
  int set_modified(const std::string& path, std::optional<Timestamp> time, std::optional<uint64_t> handle);

 private:
  struct Entry {
    std::string name;  // as listed in the directory
    ItemPtr item;
  };
  struct Folder {
    std::vector<Entry> entries;
    std::chrono::steady_clock::time_point listed;
  };
  struct Handle {
    int fd = -1;
    bool writer = false;
    bool dirty = false;
    std::string path;
    ItemIdentifier parent;
    std::string name;  // the entry's name on the service
    ItemPtr item;      // none for a file not yet created
    std::filesystem::path staging;
    std::optional<Timestamp> modified;  // set while open; kept for the saved contents
    std::shared_ptr<ContentTransfer> transfer;  // a reader of a file still arriving
    std::atomic<uint64_t> position{0};          // where its previous read ended
  };
  struct KeptTransfer {
    std::shared_ptr<ContentTransfer> transfer;
    int readers = 0;
    std::chrono::steady_clock::time_point used;
  };
  struct Located {
    ItemPtr item;
    ItemIdentifier parent;
    std::string entry_name;
  };

  Result<std::vector<Entry>> list(const ItemIdentifier& folder, bool fresh);
  Result<Located> resolve(const std::string& path);
  Result<ItemPtr> resolve_folder(const std::string& path);
  Result<std::filesystem::path> cached_contents(const ItemPtr& item);
  Result<std::filesystem::path> new_staging(const std::string& name);
  int commit(Handle& handle);
  void remember(const ItemIdentifier& folder, const std::string& name, ItemPtr item);
  void forget(const ItemIdentifier& folder, const std::string& name);
  void evict_beyond_limit();
  Attributes attributes_of(const Item& item) const;
  std::filesystem::path cache_file_for(const Item& item) const;
  Result<std::shared_ptr<ContentTransfer>> transfer_for(const ItemPtr& item, uint64_t size);
  void done_reading(const std::shared_ptr<ContentTransfer>& transfer);
  void drop_other_versions(const std::filesystem::path& kept);
  std::mutex& save_lock_for(const std::string& path);
  Handle* handle_of(uint64_t id);

  static bool is_folder(const Item& item);

  std::shared_ptr<ReplicatedExtension> extension_;
  std::shared_ptr<PartialContentFetching> partial_;  // none: files are fetched whole
  DriveSettings settings_;
  ItemPtr root_;

  std::mutex mutex_;  // guards the maps below; never held across a call of the extension
  std::map<ItemIdentifier, Folder> folders_;
  std::map<uint64_t, std::unique_ptr<Handle>> handles_;
  std::map<std::string, uint64_t> writers_by_path_;
  uint64_t next_handle_ = 1;
  std::map<std::string, std::unique_ptr<std::mutex>> save_locks_;  // by path; saves of one name run one at a time
  std::unique_ptr<TimesStore> times_;
  std::map<std::filesystem::path, KeptTransfer> transfers_;  // by the finished file's path
};

}  // namespace fileprovider::host
