/*
 * Serves reads of a file that is still being downloaded into a part file. A read checks under the
 * mutex which of its bytes are there, picks either the running stream or single blocks for the
 * rest, and lets go of the mutex to ask the provider. The provider's callbacks write each piece to
 * the descriptor, then record its range and wake the waiting readers, which look at everything
 * again. The generation number ties a callback to the stream it belongs to, so a replaced or
 * paused stream stops at its next piece.
 */
#include "content_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace fileprovider::host {

namespace fs = std::filesystem;

namespace {
// The stream counter climbs from zero and does not reach this value, so pausing or starting a
// stream leaves block fetches running.
constexpr uint64_t kBlockFetch = std::numeric_limits<uint64_t>::max();  // the generation of block fetches

Error posix_error(int e) { return Error::with_description(ErrorDomain::posix, e, std::strerror(e)); }
}  // namespace

// Keeps the ranges disjoint and never touching, which lets the lookups below examine a single
// range. With 0-10 and 20-30 stored, adding 10-20 first joins the range before it, then swallows
// the one after, leaving 0-30.
void RangeSet::add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {
      start = before->first;
      end = std::max(end, before->second);
      it = ranges_.erase(before);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_[start] = end;
}

bool RangeSet::contains(uint64_t start, uint64_t end) const {
  if (start >= end) return true;
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

// The result can be the end of the file when nothing after the given offset is missing. With only
// 0-100 stored, 40 gives 100 and 100 gives 100.
uint64_t RangeSet::first_missing(uint64_t from) const {
  auto it = ranges_.upper_bound(from);
  if (it == ranges_.begin()) return from;
  --it;
  return it->second > from ? it->second : from;
}

uint64_t RangeSet::total() const {
  uint64_t n = 0;
  for (const auto& [s, e] : ranges_) n += e - s;
  return n;
}

Result<std::shared_ptr<ContentTransfer>> ContentTransfer::start(std::shared_ptr<PartialContentFetching> provider,
                                                                ItemIdentifier identifier, ItemVersion version,
                                                                uint64_t size, fs::path part, fs::path finished,
                                                                Options options, std::function<void()> on_finished) {
  // Truncated because the set of present ranges starts out empty: older bytes in the part would
  // not be known.
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return posix_error(errno);
  return std::shared_ptr<ContentTransfer>(new ContentTransfer(std::move(provider), std::move(identifier),
                                                              std::move(version), size, std::move(part),
                                                              std::move(finished), options, std::move(on_finished), fd));
}

ContentTransfer::ContentTransfer(std::shared_ptr<PartialContentFetching> provider, ItemIdentifier identifier,
                                 ItemVersion version, uint64_t size, fs::path part, fs::path finished, Options options,
                                 std::function<void()> on_finished, int fd)
    : provider_(std::move(provider)),
      identifier_(std::move(identifier)),
      version_(std::move(version)),
      size_(size),
      part_(std::move(part)),
      finished_path_(std::move(finished)),
      options_(options),
      on_finished_(std::move(on_finished)),
      fd_(fd) {}

ContentTransfer::~ContentTransfer() {
  ::close(fd_);
  // No lock is needed: callbacks hold a shared pointer, so none can be running here. After the
  // rename the part's name is no longer ours to remove.
  if (!finished_) ::unlink(part_.c_str());
}

bool ContentTransfer::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

uint64_t ContentTransfer::bytes_present() const {
  std::lock_guard lock(mutex_);
  return present_.total();
}

void ContentTransfer::pause() {
  std::lock_guard lock(mutex_);
  if (streaming_) ++generation_;  // the running transfer sees it is no longer wanted
  streaming_ = false;
}

bool ContentTransfer::coming(uint64_t start, uint64_t end) const {
  const uint64_t missing = present_.first_missing(start);
  // Only the first missing byte has to lie in the window, as a stream runs on to the end. With the
  // stream at 1 MiB and a 1 MiB window, a byte at 1.5 MiB is waited for, one at 2 MiB is not.
  if (streaming_ && stream_at_ <= missing && missing < stream_at_ + options_.stream_window) return true;
  for (uint64_t b = missing / options_.block; b * options_.block < end; ++b) {
    const uint64_t from = b * options_.block, to = std::min(size_, from + options_.block);
    // Clipped to the range asked for, so a block that is there only in part does not hold up a
    // read whose own bytes are present.
    if (!present_.contains(std::max(from, start), std::min(to, end)) && !blocks_coming_.contains(b)) return false;
  }
  return true;
}

ContentTransfer::Fetch ContentTransfer::stream_from(uint64_t offset) {
  const uint64_t generation = ++generation_;  // an earlier transfer stops
  streaming_ = true;
  stream_at_ = offset;
  return Fetch{offset, std::nullopt, generation};
}

void ContentTransfer::blocks_for(uint64_t start, uint64_t end, std::vector<Fetch>& out) {
  // Widens the request to whole blocks. With 128 KiB blocks, a read of 300000-310000 touches only
  // block 2, so 262144-393216 is fetched, cut short at the end of the file.
  for (uint64_t b = present_.first_missing(start) / options_.block; b * options_.block < end; ++b) {
    const uint64_t from = b * options_.block, to = std::min(size_, from + options_.block);
    if (present_.contains(from, to) || blocks_coming_.contains(b)) continue;
    blocks_coming_.insert(b);
    out.push_back(Fetch{from, to - from, kBlockFetch});
  }
}

void ContentTransfer::run(const Fetch& fetch) {
  auto self = shared_from_this();
  // Pieces come without an offset, so this shared counter places each one right after the last.
  auto at = std::make_shared<uint64_t>(fetch.offset);
  const uint64_t generation = fetch.generation;
  const bool stream = !fetch.length;
  const uint64_t block = fetch.offset / options_.block;
  const std::pair<uint64_t, uint64_t> range{fetch.offset, fetch.offset + fetch.length.value_or(0)};
  provider_->fetch_partial_contents(
      identifier_, version_, fetch.offset, fetch.length,
      [self, at, generation](const char* data, size_t size) {
        const bool more = self->arrived(*at, data, size, generation);
        *at += size;
        return more;
      },
      [self, generation, stream, block, range](std::optional<Error> error) {
        if (!stream) {
          std::lock_guard lock(self->mutex_);
          // Taken off before the readers are woken below, or they would go on waiting for a block
          // that nobody is fetching.
          self->blocks_coming_.erase(block);
        }
        self->ended(std::move(error), generation, stream ? std::nullopt : std::optional(range));
      });
}

// The bytes are written before their range is recorded, so a reader that sees the range can read
// the file without the lock.
bool ContentTransfer::arrived(uint64_t offset, const char* data, size_t size, uint64_t generation) {
  if (offset >= size_) return false;
  size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      // A write of zero bytes sets no errno, hence EIO.
      failed_ = posix_error(n < 0 ? errno : EIO);
      changed_.notify_all();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool now_finished = false, more = true;
  {
    std::lock_guard lock(mutex_);
    present_.add(offset, offset + size);
    ++arrivals_;
    // A late piece of an older stream is kept but must not move the current stream's position.
    if (generation == generation_) stream_at_ = offset + size;
    if (!finished_ && present_.contains(0, size_)) {
      // Every byte is there: the file takes its place in the cache. Open
      // descriptors keep reading the same file under its new name.
      finished_ = ::rename(part_.c_str(), finished_path_.c_str()) == 0;
      now_finished = finished_;
      if (!finished_) failed_ = posix_error(errno);
    }
    if (finished_ || (generation != kBlockFetch && generation != generation_)) more = false;
    changed_.notify_all();
  }
  // Called after the mutex is released: the callback DriveFs passes takes its own lock, and
  // DriveFs calls finished and pause with that lock held, so the opposite order could deadlock.
  if (now_finished && on_finished_) on_finished_();
  return more;
}

void ContentTransfer::ended(std::optional<Error> error, uint64_t generation,
                            std::optional<std::pair<uint64_t, uint64_t>> block) {
  std::lock_guard lock(mutex_);
  const bool stream = !block;
  // A body that ended early leaves bytes that will never come this way.
  const Error early = Error::with_description(ErrorDomain::posix, EIO, "the download ended early");
  // When the generations differ, the streaming state belongs to a newer stream or was already
  // cleared, and is left alone.
  if (stream && generation == generation_) {
    streaming_ = false;
    if (!error && !finished_ && present_.first_missing(stream_at_) < size_) error = early;
  }
  if (block && !error && !present_.contains(block->first, std::min(size_, block->second))) error = early;
  const bool superseded = stream && generation != generation_;
  // A stream that was replaced, paused or cancelled ended on purpose, so its error must not reach
  // a reader.
  if (error && !superseded && !(error->domain == ErrorDomain::url && error->code == url_code::cancelled)) {
    failed_ = std::move(error);
  }
  changed_.notify_all();
}

Result<size_t> ContentTransfer::read(char* buffer, size_t size, uint64_t offset, uint64_t& position) {
  if (offset >= size_ || size == 0) return size_t{0};
  const uint64_t end = std::min<uint64_t>(size_, offset + size);
  {
    std::unique_lock lock(mutex_);
    bool asked = false;
    auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    uint64_t seen = arrivals_;
    while (!present_.contains(offset, end)) {
      // The first pass clears any earlier failure and asks anew; only a failure seen after that is
      // returned, so an old error does not fail a new read.
      if (!coming(offset, end)) {
        // A fetch of these bytes failed since this read asked for them.
        if (asked && failed_) return *failed_;
        failed_.reset();
        const uint64_t missing = present_.first_missing(offset);
        // A read that starts where this reader's last one ended gets a stream, which replaces any
        // other; a jump gets blocks and leaves the stream running.
        const bool in_order = offset == position ||
                              (streaming_ && stream_at_ <= missing && missing < stream_at_ + options_.stream_window);
        std::vector<Fetch> fetches;
        if (in_order) {
          fetches.push_back(stream_from(missing));
        } else {
          blocks_for(offset, end, fetches);
        }
        asked = true;
        lock.unlock();
        for (const auto& f : fetches) run(f);
        lock.lock();
        continue;
      }
      changed_.wait_until(lock, deadline);
      // Any piece of the file counts as progress, even one outside this range. With a 120 s
      // timeout, a piece seen after 100 s moves the deadline to 220 s.
      if (arrivals_ != seen) {
        seen = arrivals_;
        deadline = std::chrono::steady_clock::now() + options_.timeout;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        // What hangs is given up on, so that the next read asks afresh
        // instead of waiting on it again.
        if (streaming_) {
          // Makes the hung stream outdated, so its late end cannot disturb a newer one; bytes it
          // still delivers are kept.
          ++generation_;
          streaming_ = false;
        }
        for (uint64_t b = offset / options_.block; b * options_.block < end; ++b) blocks_coming_.erase(b);
        return Error::with_description(ErrorDomain::posix, ETIMEDOUT, "the contents did not arrive in time");
      }
    }
  }
  // Runs without the lock, since recorded ranges are never taken back and the descriptor stays
  // open as long as this object.
  size_t done = 0;
  const size_t want = static_cast<size_t>(end - offset);
  while (done < want) {
    const ssize_t n = ::pread(fd_, buffer + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posix_error(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Moved only on success and by what was really read, so the next read from here counts as in
  // order.
  position = offset + done;
  return done;
}

}  // namespace fileprovider::host
