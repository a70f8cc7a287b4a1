// One file of the drive being fetched into the content cache while it is
// read. Reads are answered as soon as the bytes they ask for are there: a
// reader going through the file in order is served by one transfer that runs
// ahead of it, a reader that jumps about by small fetches of the blocks it
// asks for, so neither waits for bytes it did not ask for. Once every byte is
// there the file takes its place in the cache under its finished name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "fileprovider/extension.h"

namespace fileprovider::host {

// Byte ranges [start, end) that are there, merged.
class RangeSet {
 public:
  void add(uint64_t start, uint64_t end);
  bool contains(uint64_t start, uint64_t end) const;
  // The first offset at or after `from` that is not there (`from` itself when it is missing).
  uint64_t first_missing(uint64_t from) const;
  uint64_t total() const;

 private:
  std::map<uint64_t, uint64_t> ranges_;  // start -> end
};

class ContentTransfer : public std::enable_shared_from_this<ContentTransfer> {
 public:
  struct Options {
    uint64_t block = 128 * 1024;             // what a jumping reader fetches at least
    uint64_t stream_window = 1024 * 1024;  // how far ahead of the transfer a read still waits for it
    std::chrono::milliseconds timeout{120'000};  // a read that sees no progress this long fails
  };

  // `part` is created (sparse, 0600); `finished` is where the whole file goes.
  // `on_finished` runs once, without locks held, after the file moved there.
  static Result<std::shared_ptr<ContentTransfer>> start(std::shared_ptr<PartialContentFetching> provider,
                                                        ItemIdentifier identifier, ItemVersion version, uint64_t size,
                                                        std::filesystem::path part, std::filesystem::path finished,
                                                        Options options, std::function<void()> on_finished);
  ~ContentTransfer();

  // Like pread: the bytes at `offset`, fewer only at the end of the file.
  // `position` is where this reader's previous read ended; it is moved on.
  Result<size_t> read(char* buffer, size_t size, uint64_t offset, uint64_t& position);
  // No reader is left: the running transfer stops; what arrived stays.
  void pause();

  bool finished() const;
  uint64_t size() const { return size_; }
  uint64_t bytes_present() const;

 private:
  ContentTransfer(std::shared_ptr<PartialContentFetching> provider, ItemIdentifier identifier, ItemVersion version,
                  uint64_t size, std::filesystem::path part, std::filesystem::path finished, Options options,
                  std::function<void()> on_finished, int fd);

  struct Fetch {
    uint64_t offset;
    std::optional<uint64_t> length;  // nothing: the transfer that runs ahead, to the end
    uint64_t generation;
  };
  // With the lock held. True when a running fetch will bring [start, end).
  bool coming(uint64_t start, uint64_t end) const;
  // With the lock held: what to fetch; the fetches are asked for after it is
  // released (a provider may answer before its call returns).
  Fetch stream_from(uint64_t offset);
  void blocks_for(uint64_t start, uint64_t end, std::vector<Fetch>& out);
  void run(const Fetch& fetch);
  // Stores bytes that arrived; false when the fetch should stop.
  bool arrived(uint64_t offset, const char* data, size_t size, uint64_t generation);
  void ended(std::optional<Error> error, uint64_t generation, std::optional<std::pair<uint64_t, uint64_t>> block);

  const std::shared_ptr<PartialContentFetching> provider_;
  const ItemIdentifier identifier_;
  const ItemVersion version_;
  const uint64_t size_;
  const std::filesystem::path part_, finished_path_;
  const Options options_;
  std::function<void()> on_finished_;
  const int fd_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  RangeSet present_;
  uint64_t arrivals_ = 0;  // counts every piece that arrived: progress for waiting readers
  bool finished_ = false;
  std::optional<Error> failed_;  // of the last fetch that failed
  // The transfer that runs ahead of a reader: its generation (an older
  // generation's bytes are still kept, but it stops) and where it is.
  uint64_t generation_ = 0;
  bool streaming_ = false;
  uint64_t stream_at_ = 0;
  std::set<uint64_t> blocks_coming_;  // block numbers being fetched
};

}  // namespace fileprovider::host
