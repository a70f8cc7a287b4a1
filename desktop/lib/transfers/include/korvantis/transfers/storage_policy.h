// Where the core may send a file's bytes on the page's behalf, and with which
// headers. The page itself reaches object storage under its content policy;
// the core's channel reaches no further: https to the deployment's
// object-storage hosts (and the names that mark a storage or delivery host),
// or, in the demo, exactly the local object-storage origin over http. The
// headers are the storage protocol's own: never credentials, cookies or the
// service's request signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::config {
struct Deployment;
}

namespace korvantis::transfers {

struct StoragePolicy {
  // "http://127.0.0.2:8787" in the demo; empty when there is none.
  std::string local_origin;
  // Host suffixes of object storage (".amazonaws.com", ...).
  std::vector<std::string> host_suffixes;
};

StoragePolicy storage_policy(const config::Deployment& deployment);

// The URL as it will be requested, or nullopt with `refusal` set to the text
// the page is given.
std::optional<std::string> allowed_storage_url(const StoragePolicy& policy, std::string_view url,
                                               std::string& refusal);

// nullopt when the header may go to object storage; otherwise the refusal.
std::optional<std::string> refused_header(std::string_view name, std::string_view value);

}  // namespace korvantis::transfers
