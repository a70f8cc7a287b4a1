/*
 * Keeps one JSON record per domain in a folder and, when given a host, starts and stops the
 * process behind the domain along with it. Adding starts the host on a separate thread and writes
 * the record after the mount succeeded; removing stops the host before deleting the record. Status
 * and retry requests go to the host and do not consult the records. Without a host, adding and
 * removing only change the record and answer on the caller's thread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "appgroup/plist_file.h"
#include "bridge/services.h"

namespace bridge {

namespace fs = std::filesystem;

namespace {

// The identifier comes from the web UI: it must never reach the file system
// as a path, so everything but letters, digits, "-" and "_" is escaped.
std::string file_name_for(const std::string& identifier) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, unsigned so that the shift below gives a valid index into the digits. "a/b"
  // becomes "a%2Fb.json". The percent sign is escaped as well, so two different identifiers cannot
  // end up with the same file name.
  for (unsigned char c : identifier) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out + ".json";
}

DomainError os_error(int e) { return DomainError{e, std::strerror(e)}; }

std::optional<DomainError> write_private_file(const fs::path& file, const std::string& data) {
  if (!appgroup::create_private_directories(file.parent_path())) return os_error(EACCES);
  // The temporary file sits in the target's folder because rename replaces a file atomically only
  // within one file system. Readers see the old record or the new one, not a partial one.
  std::string tmp = (file.parent_path() / ".domain.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return os_error(errno);
  // The data is synced before the rename, so the final name does not come to point at content that
  // has not reached the disk. A short write counts as failure.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  // Saved here because close may overwrite errno.
  int e = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (ok) e = errno;
    ::unlink(tmp.c_str());
    // The code must not be 0, since the waiting caller takes 0 for success; EIO fills in when
    // errno gave nothing.
    return os_error(e ? e : EIO);
  }
  return std::nullopt;
}

}  // namespace

RegistryDomainManager::RegistryDomainManager(fs::path folder, std::optional<HostControl> host)
    : folder_(std::move(folder)), host_(std::move(host)) {}

// A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the folder under
// HOME is used instead.
fs::path RegistryDomainManager::default_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data != nullptr && *data != '\0' && fs::path(data).is_absolute()) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : "") / ".local" / "share";
  }
  return base / "korvantis" / "file-provider" / "domains";
}

fs::path RegistryDomainManager::record_file(const std::string& identifier) const {
  return folder_ / file_name_for(identifier);
}

void RegistryDomainManager::add_domain(const std::string& identifier, const std::string& display_name,
                                       DomainCompletion completion) {
  const fs::path file = record_file(identifier);
  // Produces the record text. Only a failure adds state and reason, so a record without a state
  // belongs to a domain that was added normally.
  auto record = [identifier, display_name](std::optional<std::string> failure) {
    nlohmann::json r = {{"identifier", identifier}, {"display_name", display_name}};
    if (failure) {
      r["state"] = "failed";
      r["reason"] = *failure;
    }
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (!host_ || !host_->start) {
    completion(write_private_file(file, record(std::nullopt)));
    return;
  }
  // Mounting may take a while or never end: the caller's wait is bounded, so
  // the host is started on a thread of its own, and only a domain that mounted
  // is recorded.
  std::thread([host = *host_, identifier, display_name, file, record, completion = std::move(completion)] {
    // May be called long after this thread has ended, so it holds its own copies of the path and
    // the record builder. It overwrites the record with the failed state.
    auto gave_up = [file, record](const std::string& reason) { (void)write_private_file(file, record(reason)); };
    // When the start fails, any record from an earlier add is deleted too, so the folder does not
    // list a domain that is not mounted.
    if (auto failed = host.start(identifier, display_name, gave_up)) {
      ::unlink(file.c_str());
      completion(failed);
      return;
    }
    // A mounted domain without a record would be inconsistent, so the host is stopped again. The
    // caller gets the write error, whatever the stop returns.
    if (auto failed = write_private_file(file, record(std::nullopt))) {
      if (host.stop) (void)host.stop(identifier);
      completion(failed);
      return;
    }
    completion(std::nullopt);
  }).detach();
}

void RegistryDomainManager::remove_domain(const std::string& identifier, DomainCompletion completion) {
  // Stopping comes first: if it fails, the record stays and the domain remains listed while its
  // host may still be running.
  if (host_ && host_->stop) {
    if (auto stopped = host_->stop(identifier)) {
      completion(stopped);
      return;
    }
  }
  // Removing a domain that is not recorded leaves the same state: no domain.
  if (::unlink(record_file(identifier).c_str()) != 0 && errno != ENOENT) {
    completion(os_error(errno));
    return;
  }
  completion(std::nullopt);
}

DomainStatus RegistryDomainManager::status(const std::string& identifier) const {
  // With no host to ask, the answer is a default-constructed status, whether or not a record
  // exists.
  if (!host_ || !host_->status) return {};
  return host_->status(identifier);
}

bool RegistryDomainManager::retry_uploads(const std::string& identifier) {
  return host_ && host_->retry_uploads && host_->retry_uploads(identifier);
}

}  // namespace bridge
