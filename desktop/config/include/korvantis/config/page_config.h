// The page configuration script: a document-start script the shell adds to the
// "main" and "tray" web views. It defines window.__KORVANTIS_CONFIG__, a deeply
// frozen object with what the web UI needs of the deployment:
//
//   { productName, appVersion, identifier, siteUrl, signingKey,
//     analytics: { apiKey, host },
//     objectStorage: { hostSuffixes: [...], localOrigin },
//     realtime: { appKey, cluster },
//     updater: { endpoint },
//     vault: { envelopeSalt, passwordPrefix } }
//
// localOrigin is "" unless the site URL is loopback. Values are spliced as
// JSON, never as raw text. Its hash (csp.h script_hash) joins the policy.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "korvantis/config/deployment.h"

namespace korvantis::config {

// The object the script freezes (as above).
nlohmann::ordered_json page_config_value(const Deployment& deployment);

// The script text.
std::string page_config_script(const Deployment& deployment);

// The local object-storage origin ("http://<local_host>:<port>") when the site
// URL is loopback, else "".
std::string local_object_storage_origin(const Deployment& deployment);

}  // namespace korvantis::config
