// The drive as a file system that ordinary programs can be pointed at.
//
// Names behave as on a local disk at once: a file is listed, renamable and
// removable from its create on, an unlink removes the name before it returns,
// and a file that is open keeps its bytes after its name is gone. Written
// bytes live in the host's own write-back store (pending_store.h) until they
// are on the service: close and fsync hand them to it, and they are sent once
// the file has been closed and quiet for a short delay, so that a burst of
// saves costs one upload. Listings are remembered and answered from memory;
// changes heard from the provider, or a listing older than a few seconds
// while none are heard, make the host list a folder again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content_transfer.h"
#include "fileprovider/extension.h"
#include "fileprovider/host_launcher.h"
#include "pending_store.h"
#include "times_store.h"

namespace fileprovider::host {

struct DriveSettings {
  std::filesystem::path cache_dir;  // fetched contents, keyed by identifier and content version (may be cleared)
  std::filesystem::path data_dir;   // what must last: bytes not sent yet, times and modes, the status for the app
  uint64_t cache_limit_bytes = 1ull << 30;
  // How long a listing is taken as it is while no changes are heard.
  std::chrono::milliseconds listing_ttl{2000};
  std::chrono::milliseconds call_timeout{120'000};
  // How long a file stays closed and unchanged before it is sent.
  std::chrono::milliseconds upload_delay{3000};
  int parallel_uploads = 4;
  // Failed sends of one file before it is shown to the user (it is tried on all the same).
  int failures_shown_after = 3;
  size_t idle_transfers = 64;  // files read in part and closed, kept to be read on
};

// errno for an error of the extension.
int errno_for(const Error& error);

// A name of the service made fit to be one directory entry.
std::string entry_name_for(const std::string& service_name);

// How long after its `failures`-th failure in a row a send is tried again.
std::chrono::milliseconds retry_delay(int failures);
// Why a send failed: its code for the app's page and the words for the user.
Reason reason_for(const Error& error);

struct Attributes {
  bool folder = false;
  int64_t size = 0;
  bool size_known = true;
  Timestamp modified;
  uint32_t mode = 0644;  // permission bits
  uint64_t ino = 0;
  uint32_t links = 1;
};

class DriveFs {
 public:
  DriveFs(std::shared_ptr<ReplicatedExtension> extension, DriveSettings settings);
  ~DriveFs();
  DriveFs(const DriveFs&) = delete;
  DriveFs& operator=(const DriveFs&) = delete;

  // Each answers 0 or a negative errno. Files and folders are named by the
  // inode numbers this host gives them (the root is 1); an open file whose
  // name was removed keeps its inode, so every call reaches it.
  // lookup, create and mkdir add one to the kernel's count of references to
  // the inode they answer; forget takes them back.
  int lookup(uint64_t parent, const std::string& name, Attributes& out);
  void forget(uint64_t ino, uint64_t count);
  int getattr(uint64_t ino, Attributes& out);
  struct Changes {
    std::optional<int64_t> size;
    std::optional<uint32_t> mode;  // permission bits
    bool modified = false;         // with `time`, or nothing for now
    std::optional<Timestamp> time;
  };
  int setattr(uint64_t ino, std::optional<uint64_t> handle, const Changes& changes, Attributes& out);
  int opendir(uint64_t ino, uint64_t& handle);
  // The folder's entries as of the first call after opendir (offset 0).
  int readdir(uint64_t handle, bool again, std::vector<std::pair<std::string, Attributes>>& out);
  int releasedir(uint64_t handle);
  int open(uint64_t ino, int flags, uint64_t& handle, bool& direct_io);
  int create(uint64_t parent, const std::string& name, int flags, uint32_t mode, uint64_t& handle, Attributes& out);
  int read(uint64_t handle, char* buffer, size_t size, int64_t offset);
  int write(uint64_t handle, const char* buffer, size_t size, int64_t offset);
  // For writes that go straight into the file's bytes (spliced where the
  // kernel allows): the descriptor to write at `offset` (moved to the end for
  // a file opened to append), kept open through `keep`; then `wrote`.
  int begin_write(uint64_t handle, int64_t& offset, std::shared_ptr<void>& keep);
  void wrote(uint64_t handle);
  int fallocate(uint64_t handle, int mode, int64_t offset, int64_t length);
  int fsync(uint64_t handle);
  int release(uint64_t handle);
  int mkdir(uint64_t parent, const std::string& name, uint32_t mode, Attributes& out);
  int unlink(uint64_t parent, const std::string& name);
  int rmdir(uint64_t parent, const std::string& name);
  int rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
             unsigned flags);
  // Bytes of the account's storage in all and free; false when unknown.
  bool storage(uint64_t& total, uint64_t& free);

  // Failed sends are tried again now.
  void retry_now();

  struct Node;
  struct LocalContents;
  struct Source;
  struct Handle;
  struct HoldForRemoval;
  struct NameChange;

 private:
  struct KeptTransfer {
    std::shared_ptr<ContentTransfer> transfer;
    int readers = 0;
    std::chrono::steady_clock::time_point used;
  };

  using Lock = std::unique_lock<std::mutex>;
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<Node> inode(uint64_t ino) const;
  int child(Lock& lock, uint64_t parent, const std::string& name, std::shared_ptr<Node>& folder,
            std::shared_ptr<Node>& out);
  int answer_entry(const std::shared_ptr<Node>& node, Attributes& out);
  bool is_within(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& folder) const;
  int ensure_listed(Lock& lock, const std::shared_ptr<Node>& folder, bool current);
  bool current(const Node& folder) const;
  void merge(const std::shared_ptr<Node>& folder, std::vector<ItemPtr> items, uint64_t asked_at);
  Result<std::vector<ItemPtr>> list_remote(const ItemIdentifier& folder);
  std::shared_ptr<Node> node_for(const ItemPtr& item);
  void attach(const std::shared_ptr<Node>& folder, const std::string& name, const std::shared_ptr<Node>& node);
  void detach(const std::shared_ptr<Node>& node);
  void drop(const std::shared_ptr<Node>& node);
  void rescue(const std::shared_ptr<Node>& node);
  std::string path_of(const Node& node) const;
  Attributes attributes_of(const Node& node) const;
  void record(const Node& node);
  void forget_kept(Node& node);
  bool needs_holding(const Node& node) const;
  void hold_contents(Lock& lock, const std::shared_ptr<Node>& node);
  int make_local(Lock& lock, const std::shared_ptr<Node>& node, bool truncate);
  int wait_for_upload(Lock& lock, const std::shared_ptr<Node>& node);
  // With the lock held; the handle may be released as soon as it is let go,
  // so the pointer is looked up again after every unlock, never kept.
  Handle* handle_of(uint64_t id);
  int truncate_locked(Lock& lock, const std::shared_ptr<Node>& node, int64_t size);
  void touched(LocalContents& local);
  uint64_t next_ino();

  Result<std::shared_ptr<Source>> open_source(const ItemPtr& item);
  Result<std::filesystem::path> cached_contents(const ItemPtr& item);
  std::filesystem::path cache_file_for(const Item& item) const;
  Result<std::shared_ptr<ContentTransfer>> transfer_for(const ItemPtr& item, uint64_t size);
  void done_reading(const std::shared_ptr<ContentTransfer>& transfer);
  void drop_other_versions(const std::filesystem::path& kept);
  void evict_beyond_limit();

  void recover();
  int remove_entry(Lock& lock, const std::shared_ptr<Node>& node);
  void upload_loop();
  void due_at(Clock::time_point when);
  void upload(Lock& lock, const std::shared_ptr<Node>& node);
  void housekeeping_loop();
  void changes_heard(const std::vector<std::pair<ItemIdentifier, ItemIdentifier>>& changed);
  void listening(bool on);
  void queue_refresh(const std::shared_ptr<Node>& folder);
  void write_status(Lock& lock);

  static bool is_folder(const Item& item);

  std::shared_ptr<ReplicatedExtension> extension_;
  std::shared_ptr<PartialContentFetching> partial_;  // none: files are fetched whole
  std::shared_ptr<StorageUsageReporting> usage_;
  std::shared_ptr<ChangeObserving> observing_;
  DriveSettings settings_;
  std::unique_ptr<TimesStore> times_;
  std::unique_ptr<PendingStore> pending_;

  // Changes of names (create, unlink, rename, mkdir, rmdir) happen one at a
  // time, each with what it asks of the service; taken before mutex_.
  std::mutex changing_;
  // Guards everything below; never held across a call of the extension.
  mutable std::mutex mutex_;
  std::condition_variable uploads_changed_;
  // The senders that sleep, by when they look for files to send by themselves
  // (max: only when woken).
  std::condition_variable senders_wake_;
  std::multiset<Clock::time_point> senders_asleep_;
  std::shared_ptr<Node> root_;
  std::map<std::string, std::weak_ptr<Node>> by_identifier_;  // by the identifier's text
  std::map<std::string, uint64_t> inos_;                       // likewise: an entry keeps its inode number
  std::map<uint64_t, std::shared_ptr<Node>> inodes_;            // the inodes the kernel holds, by number
  uint64_t last_ino_ = 1;
  // Every change this host makes moves this on: a listing asked for before
  // a change does not undo it.
  uint64_t sequence_ = 0;
  std::map<std::string, uint64_t> removed_;  // identifiers this host removed, and when
  std::map<uint64_t, std::shared_ptr<Node>> dirty_;  // files with bytes to send, by their record
  std::map<std::string, std::vector<std::shared_ptr<Node>>> recovered_;  // by the folder they go into
  std::map<uint64_t, std::unique_ptr<Handle>> handles_;
  uint64_t next_handle_ = 1;
  std::map<std::filesystem::path, KeptTransfer> transfers_;  // by the finished file's path
  bool listening_ = false;
  std::deque<std::weak_ptr<Node>> refreshes_;
  std::condition_variable housekeeping_wake_;
  bool status_changed_ = true;
  std::optional<StorageUsageReporting::Usage> usage_known_;
  Clock::time_point usage_at_{};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fileprovider::host
