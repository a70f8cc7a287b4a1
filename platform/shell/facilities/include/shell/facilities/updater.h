// 7. The updater: checks the configured "latest.json" — trusted only with a
// valid minisign signature of its own at "latest.json.minisig" — offers only a
// strictly newer version, downloads it with progress events and verifies its
// minisign signature before the download is handed over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/builder.h>

#include "shell/facilities/services.h"

namespace shell::facilities {

// -1, 0, 1; versions are dotted numbers with an optional "-pre" part (a
// pre-release sorts before its release). nullopt when either is malformed.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// The platform key of this build in the manifest's "platforms" ("linux-x86_64").
std::string updater_target();

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// Where the manifest's own signature lives: the endpoint with ".minisig"
// added to its path.
std::string manifest_signature_url(const std::string& endpoint);

// Parses the manifest and picks this platform's entry; error text on failure.
std::optional<UpdateInfo> parse_manifest(const std::string& text, const std::string& target, std::string& error);

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::string target = updater_target();
  std::shared_ptr<HttpClient> http;
  // The event that carries download progress to the page.
  std::string progress_event = "updater-download-progress";
};

FacilityHandler updater_handler(UpdaterOptions options);

}  // namespace shell::facilities
