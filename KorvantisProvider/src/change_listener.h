#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileprovider/extension.h"
#include "models.h"
#include "network_service.h"

namespace korvantis {

using ItemChanges = std::vector<std::pair<fileprovider::ItemIdentifier, fileprovider::ItemIdentifier>>;

// The entries a message of the user's channel says changed, each with the
// folder it is in now (the top level when it names none); nothing for
// messages about anything else.
ItemChanges drive_changes_in(std::string_view message);

// The socket's address for an endpoint, as an http(s) URL; a host left empty is
// the service's own (taken from `service_url`).
std::optional<std::string> channel_url(const BroadcastEndpointDTO& endpoint, const std::string& service_url);

// Listens on the service's broadcast channel for the signed-in user's changes
// and tells the observer, from a thread of its own. It reconnects after
// failures (waiting longer each time) and after a sign-in of another account.
class ChangeListener {
 public:
  ChangeListener(std::shared_ptr<const FileProviderNetworkService> service,
                 fileprovider::ChangeObserving::Observer observer);
  // Stops; no call of the observer starts after this returns. A request to
  // the service still under way is left to end on its own.
  ~ChangeListener();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvantis
