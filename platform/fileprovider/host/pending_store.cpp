/*
 * Keeps a journal of puts and dones that is replayed into a map when the store is built, and
 * afterwards only grows by appended lines until it is worth rewriting. An id from new_id names
 * both a record and its file under "files", and start-up drops whichever half lacks the other. The
 * map, the journal's descriptor and the line count change together under one mutex. A put reaches
 * the kernel at once but the disk only at the next sync or rewrite.
 */
#include "pending_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "hex.h"
#include "platform_base/write_all.h"

namespace fileprovider::host {

namespace fs = std::filesystem;

namespace {

std::string hex_of(const std::vector<uint8_t>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Undoes word(): "-" gives an empty string, while an odd length or anything but lower-case hex
// gives nullopt, so a damaged field rejects its whole line.
std::optional<std::string> unhex(const std::string& text) {
  if (text == "-") return std::string();
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "6a" gives 6 * 16 + 10 = 106, the byte 'j'.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// An empty field needs a mark of its own, since reading by spaces would skip it and shift every
// later field by one.
std::string word(const std::string& bytes) { return bytes.empty() ? "-" : hex(bytes); }

// "put ID PARENT NAME BASE BASEVERSION SECONDS NANOS MODE PATH", every text
// in hexadecimal ("-" for nothing), so no line holds a space or line break of
// its own; "done ID".
std::string put_line(const PendingRecord& r) {
  // A new file "b" with id 7 in parent "a", last seen at "b", with no version, time or mode,
  // becomes "put 7 61 62 ! - - - - 62". The "!" means no base at all, which "-" could not say, as
  // that stands for an empty identifier.
  std::string line = "put " + std::to_string(r.id) + " " + word(r.parent.text()) + " " + word(r.name) + " " +
                     (r.base ? word(r.base->text()) : std::string("!")) + " " + (hex_of(r.base_version).empty() ? "-" : hex_of(r.base_version)) +
                     " ";
  line += r.modified ? std::to_string(r.modified->seconds) + " " + std::to_string(r.modified->nanoseconds) : "- -";
  line += " " + (r.mode ? std::to_string(*r.mode) : std::string("-"));
  line += " " + word(r.path) + "\n";
  return line;
}

// Expects the verb to be read already. All nine fields must be there, and numbers that do not
// parse or do not fit throw inside the try, so a bad line ends as nullopt and never as a
// half-filled record.
std::optional<PendingRecord> parse_put(std::istringstream& words) {
  std::string id, parent, name, base, version, seconds, nanos, mode, path;
  if (!(words >> id >> parent >> name >> base >> version >> seconds >> nanos >> mode >> path)) return std::nullopt;
  PendingRecord r;
  try {
    r.id = std::stoull(id);
    auto p = unhex(parent), n = unhex(name), v = unhex(version), where = unhex(path);
    if (!p || !n || !v || !where || n->empty()) return std::nullopt;
    r.parent = ItemIdentifier(*p);
    r.name = *n;
    r.path = *where;
    if (base != "!") {
      auto b = unhex(base);
      if (!b) return std::nullopt;
      r.base = ItemIdentifier(*b);
    }
    r.base_version.assign(v->begin(), v->end());
    if (seconds != "-") {
      r.modified = Timestamp{std::stoll(seconds), std::stoll(nanos)};
      if (r.modified->nanoseconds < 0 || r.modified->nanoseconds >= 1'000'000'000) return std::nullopt;
    }
    if (mode != "-") r.mode = static_cast<uint32_t>(std::stoul(mode)) & 07777;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

int open_journal(const fs::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

// Replays the journal in order, so the last line about an id wins, then matches records against
// files, and only then opens the journal for appending.
PendingStore::PendingStore(fs::path folder) : folder_(std::move(folder)), journal_(folder_ / "journal") {
  fs::create_directories(folder_ / "files");
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line)) {
      ++lines_;
      // A line cut off by a host killed while writing it has no line break:
      // getline still gives it, and it does not parse (or is the last one).
      if (in.eof()) break;
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "put") {
        if (auto r = parse_put(words)) {
          // Ids seen in the journal are stepped over, finished ones too: after "put 7" and "done
          // 7" the next id is 8, so a new file does not take an old one's name.
          next_id_ = std::max(next_id_, r->id + 1);
          records_[r->id] = std::move(*r);
        }
      } else if (verb == "done") {
        std::string id;
        if (words >> id) {
          try {
            const uint64_t n = std::stoull(id);
            records_.erase(n);
            next_id_ = std::max(next_id_, n + 1);
          } catch (const std::exception&) {
          }
        }
      }
    }
  }
  // Bytes without a record were never acknowledged to a writer (the record
  // is written before a create returns); a record without bytes has nothing
  // left to send.
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(folder_ / "files", ec)) {
    uint64_t id = 0;
    try {
      id = std::stoull(f.path().filename().string());
    } catch (const std::exception&) {
    }
    // A name that is no number leaves id at 0, which new_id never hands out, so such a file
    // normally goes as one without a record.
    if (!records_.contains(id)) fs::remove(f.path(), ec);
    next_id_ = std::max(next_id_, id + 1);
  }
  for (auto it = records_.begin(); it != records_.end();) {
    if (fs::is_regular_file(file_for(it->first), ec)) {
      ++it;
    } else {
      it = records_.erase(it);
    }
  }
  // A copy, so what was recovered stays readable while later puts and dones change records_.
  recovered_ = records_;
  std::lock_guard lock(mutex_);
  // Starting from a fresh journal also drops a cut-off last line, which the next append would
  // otherwise run into. If the rewrite fails, fd_ is still -1 and the old journal is opened
  // instead.
  rewrite_locked();
  if (fd_ < 0) fd_ = open_journal(journal_);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + journal_.string());
}

PendingStore::~PendingStore() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t PendingStore::new_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

// Takes no lock, as folder_ does not change after construction.
fs::path PendingStore::file_for(uint64_t id) const { return folder_ / "files" / std::to_string(id); }

bool PendingStore::put(const PendingRecord& record) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(record.id);
  // An unchanged record costs no write, so callers may put the same state repeatedly.
  if (it != records_.end() && it->second == record) return true;
  records_[record.id] = record;
  const std::string line = put_line(record);
  if (fd_ < 0 || !platform_base::write_all(fd_, line)) return false;
  ++lines_;
  unsynced_ = true;
  // Rewrites only when the journal is both long and mostly dead: with 600 live records the limit
  // is 8 * 600 = 4800 lines, with 3 it is 4096.
  if (lines_ > 4096 && lines_ > 8 * records_.size()) rewrite_locked();
  return true;
}

void PendingStore::done(uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unknown or already finished id writes nothing.
  if (records_.erase(id) == 0) return;
  if (fd_ >= 0 && platform_base::write_all(fd_, "done " + std::to_string(id) + "\n")) ++lines_;
  unsynced_ = true;
  if (lines_ > 4096 && lines_ > 8 * records_.size()) rewrite_locked();
}

// Covers the journal and the names in "files", not the contents of those files. After a failure
// unsynced_ stays set, so the next call tries again.
bool PendingStore::sync() {
  std::lock_guard lock(mutex_);
  if (!unsynced_) return true;
  bool ok = fd_ >= 0 && ::fdatasync(fd_) == 0;
  // The bytes' folder, so that a file made since the last sync is found.
  const int dir = ::open((folder_ / "files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The fsync stands before "&& ok" so that it runs even when the journal's sync failed.
    ok = ::fsync(dir) == 0 && ok;
    ::close(dir);
  }
  if (ok) unsynced_ = false;
  return ok;
}

size_t PendingStore::live() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// The live records into a new journal that then takes the old one's place:
// a host that dies half-way leaves the old journal whole.
void PendingStore::rewrite_locked() {
  std::string data;
  for (const auto& [id, r] : records_) data += put_line(r);
  const fs::path tmp = journal_.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The data must be on disk before the rename, or a power cut could leave the journal's name on
  // an incomplete file.
  const bool ok = platform_base::write_all(fd, data) && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), journal_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  // The old descriptor still points at the replaced file, where further appends would be lost.
  if (fd_ >= 0) ::close(fd_);
  fd_ = open_journal(journal_);
  lines_ = records_.size();
  unsynced_ = false;
}

}  // namespace fileprovider::host
