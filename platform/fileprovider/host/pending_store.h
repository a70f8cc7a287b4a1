// Files written on the drive whose bytes are not on the service yet. Each has
// a record (where it goes, which entry it replaces, the time and mode the user
// gave it) in a journal, and its bytes in a file of its own, both in the
// host's data folder, not its cache: clearing caches or restarting the host
// or the machine never loses them, and the next host sends them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider/identifier.h"
#include "times_store.h"

namespace fileprovider::host {

struct PendingRecord {
  uint64_t id = 0;
  ItemIdentifier parent;        // the folder on the service it goes into
  std::string name;             // its name there
  std::optional<ItemIdentifier> base;  // the entry whose contents it replaces; none: a new file
  std::vector<uint8_t> base_version;
  std::optional<Timestamp> modified;   // a time the user set
  std::optional<uint32_t> mode;        // a mode the user set (permission bits)
  std::string path;                    // where it was last seen in the mount, for messages
  friend bool operator==(const PendingRecord&, const PendingRecord&) = default;
};

class PendingStore {
 public:
  // Reads what an earlier host left in `folder` (a damaged or cut-off line of
  // the journal is skipped). Throws when the folder cannot be made.
  explicit PendingStore(std::filesystem::path folder);
  ~PendingStore();
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;

  // The records an earlier host left whose bytes are here, by id.
  const std::map<uint64_t, PendingRecord>& recovered() const { return recovered_; }

  uint64_t new_id();
  // Where the bytes of a record live.
  std::filesystem::path file_for(uint64_t id) const;

  // Records what is known of a pending file now (written before the call
  // returns, so a host killed afterwards finds it); false when it could not be written.
  bool put(const PendingRecord& record);
  // The file is on the service, or was removed before it got there.
  void done(uint64_t id);
  // What was put so far reaches the disk, as does the folder of the bytes.
  bool sync();

  size_t live() const;

 private:
  void append(const std::string& line);
  void rewrite_locked();

  std::filesystem::path folder_;
  std::filesystem::path journal_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::map<uint64_t, PendingRecord> records_;
  std::map<uint64_t, PendingRecord> recovered_;
  uint64_t next_id_ = 1;
  size_t lines_ = 0;
  bool unsynced_ = false;
};

}  // namespace fileprovider::host
