/*
 * Remembers modification times and modes by item in two maps, backed by a text file of changes
 * that is replayed at start-up. A time is tied to a content version and counts only while the
 * caller asks with that same version; a mode holds whatever the version. Lookups read the maps
 * alone, while a setter changes the map first and then appends a line, all under one mutex.
 */
#include "times_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "hex.h"
#include "platform_base/write_all.h"

namespace fileprovider::host {

namespace fs = std::filesystem;

namespace {

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Checks the characters but not that their number is even; ids stay in hex as map keys and are not
// decoded here.
bool is_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

Timestamp now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
  return {ns / 1'000'000'000, ns % 1'000'000'000};
}

// One line per change: "created S N", "set ID VERSION S N", "mode ID BITS" or "forget ID".
std::string set_line(const std::string& id, const std::string& version, Timestamp t) {
  // The "-" keeps the number of words fixed, so an empty version does not make the seconds be read
  // as the version.
  return "set " + id + " " + (version.empty() ? "-" : version) + " " + std::to_string(t.seconds) + " " +
         std::to_string(t.nanoseconds) + "\n";
}

}  // namespace

// Later lines override earlier ones, and a line that fits no form is skipped but still counted in
// lines_.
TimesStore::TimesStore(fs::path file) : file_(std::move(file)) {
  std::ifstream in(file_);
  std::string line;
  bool have_created = false;
  while (std::getline(in, line)) {
    ++lines_;
    std::istringstream words(line);
    std::string verb, id, version;
    Timestamp t;
    words >> verb;
    if (verb == "created" && (words >> t.seconds >> t.nanoseconds)) {
      created_ = t;
      have_created = true;
    } else if (verb == "set" && (words >> id >> version >> t.seconds >> t.nanoseconds) && is_hex(id) &&
               t.nanoseconds >= 0 && t.nanoseconds < 1'000'000'000) {
      // Turned back into an empty string, so that it equals the hex of an empty version when
      // modified() compares them.
      times_[id] = Kept{version == "-" ? "" : version, t};
    } else if (uint32_t bits = 0; verb == "mode" && (words >> id >> bits) && is_hex(id)) {
      modes_[id] = bits & 07777;
    } else if (verb == "forget" && (words >> id)) {
      times_.erase(id);
      modes_.erase(id);
    }
  }
  // A new file, or one without a readable "created" line, gets the present time, written at once
  // so that the next start finds the same one.
  if (!have_created) {
    created_ = now();
    rewrite();
  }
}

std::optional<Timestamp> TimesStore::modified(const std::string& identifier,
                                              const std::vector<uint8_t>& version) const {
  std::lock_guard lock(mutex_);
  auto it = times_.find(hex(identifier));
  // A different version means other contents, to which the kept time does not belong.
  if (it == times_.end() || it->second.version != hex_bytes(version)) return std::nullopt;
  return it->second.time;
}

void TimesStore::set_modified(const std::string& identifier, const std::vector<uint8_t>& version, Timestamp time) {
  std::lock_guard lock(mutex_);
  const std::string id = hex(identifier), v = hex_bytes(version);
  if (auto it = times_.find(id); it != times_.end() && it->second.version == v && it->second.time == time) return;
  times_[id] = Kept{v, time};
  append(set_line(id, v, time));
}

void TimesStore::carry_over(const std::string& identifier, const std::vector<uint8_t>& from,
                            const std::vector<uint8_t>& to) {
  std::lock_guard lock(mutex_);
  const std::string id = hex(identifier);
  auto it = times_.find(id);
  // Moves a time only if it was kept for exactly `from`; a time kept for another version stays as
  // it is.
  if (it == times_.end() || it->second.version != hex_bytes(from) || from == to) return;
  it->second.version = hex_bytes(to);
  append(set_line(id, it->second.version, it->second.time));
}

std::optional<uint32_t> TimesStore::mode(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = modes_.find(hex(identifier));
  if (it == modes_.end()) return std::nullopt;
  return it->second;
}

void TimesStore::set_mode(const std::string& identifier, uint32_t mode) {
  std::lock_guard lock(mutex_);
  const std::string id = hex(identifier);
  // Masked before the comparison, so bits outside the permissions cannot make an equal mode look
  // changed.
  mode &= 07777;
  if (auto it = modes_.find(id); it != modes_.end() && it->second == mode) return;
  modes_[id] = mode;
  append("mode " + id + " " + std::to_string(mode) + "\n");
}

void TimesStore::forget(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  const std::string id = hex(identifier);
  // The sum runs both erases, where || would stop after the first and leave the mode behind.
  const bool had = times_.erase(id) + modes_.erase(id) > 0;
  if (had) append("forget " + id + "\n");
}

Timestamp TimesStore::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

// The caller holds mutex_ and has already changed the maps: a rewrite takes its lines from them
// and ignores `line`.
void TimesStore::append(const std::string& line) {
  // With 300 entries kept, the limit is 4 * 300 = 1200 lines; below 256 entries it is 1024.
  if (lines_ > 1024 && lines_ > 4 * (times_.size() + modes_.size())) return rewrite();
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (platform_base::write_all(fd, line)) ++lines_;
  ::close(fd);
}

// The whole store into a new file that then takes the old one's place, so a
// host that dies half-way leaves the old file whole.
void TimesStore::rewrite() {
  std::string data = "created " + std::to_string(created_.seconds) + " " + std::to_string(created_.nanoseconds) + "\n";
  for (const auto& [id, kept] : times_) data += set_line(id, kept.version, kept.time);
  for (const auto& [id, bits] : modes_) data += "mode " + id + " " + std::to_string(bits) + "\n";
  const fs::path tmp = file_.string() + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Synced before the rename, so the store's name never moves to a file whose data is not yet on
  // disk.
  const bool ok = platform_base::write_all(fd, data) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), file_.c_str()) == 0) {
    // The extra one is the "created" line: 10 times and 2 modes make 13. After a failure the count
    // stays high, so the next append tries the rewrite again.
    lines_ = times_.size() + modes_.size() + 1;
  } else {
    ::unlink(tmp.c_str());
  }
}

}  // namespace fileprovider::host
