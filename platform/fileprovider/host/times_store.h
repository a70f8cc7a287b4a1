// Times and modes a user set on entries of the drive. The service keeps
// neither, so the host keeps them in its data folder (not its cache, which
// may be cleared): a time per entry and content version, so that it holds
// until the entry's contents change elsewhere; a mode per entry. Both last
// across restarts of the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fileprovider::host {

struct Timestamp {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class TimesStore {
 public:
  // Reads what an earlier host wrote at `file`; a missing or damaged file is
  // an empty store (a damaged line is skipped, not fatal).
  explicit TimesStore(std::filesystem::path file);

  std::optional<Timestamp> modified(const std::string& identifier, const std::vector<uint8_t>& version) const;
  void set_modified(const std::string& identifier, const std::vector<uint8_t>& version, Timestamp time);
  // The same entry under a new version that changed no contents (a rename or
  // a move): its time goes with it.
  void carry_over(const std::string& identifier, const std::vector<uint8_t>& from, const std::vector<uint8_t>& to);
  // Permission bits (chmod) per entry, whatever its version.
  std::optional<uint32_t> mode(const std::string& identifier) const;
  void set_mode(const std::string& identifier, uint32_t mode);
  // Forgets the entry's time and mode.
  void forget(const std::string& identifier);

  // When this store was first made: the time of the drive's root.
  Timestamp created() const;

 private:
  struct Kept {
    std::string version;  // hex
    Timestamp time;
  };
  void append(const std::string& line);
  void rewrite();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, Kept> times_;  // by hex identifier
  std::map<std::string, uint32_t> modes_;  // by hex identifier
  Timestamp created_;
  size_t lines_ = 0;  // in the file; rewritten when it holds far more than what is kept
};

}  // namespace fileprovider::host
