#pragma once

#include <cstdint>
#include <string>

#include "appgroup/group_stores.h"
#include "secrets/secret_store.h"

namespace appgroup::handover {

// Writes and clears the handed-over credentials the way the desktop app does
// at sign-in and sign-out, so provider tests read exactly what it leaves: the
// token only in the shared secret item, the base URL in every suite and
// property list, and no token key anywhere else. Both answer 0 or the secret
// store's status.
int32_t hand_over_credentials(const GroupStores& stores, secrets::SecretStore& secrets, const std::string& app_group,
                              const std::string& token, const std::string& base_url, const std::string& site_url);
int32_t clear_handed_over_credentials(const GroupStores& stores, secrets::SecretStore& secrets,
                                      const std::string& app_group);

// The shared secret item of the token.
secrets::Attributes shared_token_item();

}  // namespace appgroup::handover
