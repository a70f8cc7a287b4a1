// A small file's whole direct upload in one call of the page: hash and status,
// init, the PUT of its bytes and finalize, made on a worker thread. The page
// keeps every decision: it builds both request bodies as its service client
// would send them and reads every answer; the core only fills what it alone
// learns on the way (the checksum, the upload id) and stops at the first
// answer that is not the plain direct one.
//
// Why the core signs these two requests: the page's service client signs each
// request as it goes out, but here the requests go out from the core's thread
// with bodies the page never sees in full, so the signature is made where the
// body text is final, with the deployment's signing key the core already holds
// (the same signer the extension uses). The page's bearer token travels in the
// headers it gives; the token and the signature go only to the deployment's
// service origin, never to object storage, and neither is ever logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvantis/transfers/storage_http.h"
#include "korvantis/transfers/storage_policy.h"

namespace korvantis::config {
struct Deployment;
}

namespace korvantis::transfers {

struct ServicePolicy {
  // "http://127.0.0.1:8787": scheme, host and port of the site URL; empty
  // refuses every service request.
  std::string origin;
  std::string signing_key;
};

ServicePolicy service_policy(const config::Deployment& deployment);

// The URL as it will be requested when it is under the service's origin, or
// nullopt with `refusal` set.
std::optional<std::string> allowed_service_url(const ServicePolicy& policy, std::string_view url,
                                               std::string& refusal);

struct ServiceCall {
  std::string url;  // checked by allowed_service_url
  Headers headers;  // the page's, bearer token included; never the signature's
  nlohmann::json body;
};

struct SmallUpload {
  std::string path;
  // What the page expects the file to be; a file that differs fails at once.
  ExpectedFile expected;
  ServiceCall init;      // its body without the checksum
  ServiceCall finalize;  // its body without the upload id
  std::string content_type;  // of the PUT
  // The sync badge to set once finalize answered a success; empty sets none.
  std::string badge;
};

// Sets a file's sync badge, then reads its status (the badge moves its change
// time): the status as `{size, mtime, mtimeNs, ctimeNs, ino}`, or
// `{failure, message}` when the badge could not be written or the file is gone.
using BadgeWriter = std::function<nlohmann::json(const std::string& path, const std::string& badge)>;

// Runs the upload and gives the answer the facility sends:
//   {file: {hash, size, mtime, mtimeNs, ctimeNs, ino} | {failure, message},
//    init?:  {status, headers, body} | {failure, message},
//    put?:   {status, headers, body?, bytes} | {failure, message},
//    finalize?: as init,
//    badge?: {size, mtime, mtimeNs, ctimeNs, ino} | {failure, message}}
// Each step is there only when the one before it let the upload go on; the
// badge only when one was asked, a writer given and finalize a success.
nlohmann::json send_small(const SmallUpload& upload, const StoragePolicy& storage, const ServicePolicy& service,
                          TransferControl& control, const BadgeWriter& badge = {});

// A transfer's outcome as the page receives it: {status, headers, body?, bytes}
// or {failure, message}.
nlohmann::json outcome_json(const TransferOutcome& out);

// The path the service's signature covers: the decoded URL path from the
// client interface's prefix on, as the page's client signs it.
std::string signed_service_path(std::string_view decoded_path);

}  // namespace korvantis::transfers
