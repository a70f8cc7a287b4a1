/*
 * Looks for a newer version, downloads its package and checks manifest and package against one
 * configured minisign key. updater_handler creates the shared state and runs check and download on
 * detached threads, which hold the state by shared_ptr and answer through the responder. check
 * stores what it found under a new rid; download needs that rid and takes the address and
 * signature from the stored entry, not from the page. Transfers go through HttpClient, by default
 * the libcurl one here. The mutex guards the pending updates and is not held during a transfer.
 */
#include "shell/facilities/updater.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "arg.h"
#include "shell/facilities/minisign.h"

namespace shell::facilities {
namespace {

struct Version {
  std::vector<unsigned long> numbers;
  std::string pre;  // empty: a release
};

// "v1.2.0-rc.1+b5" loses the "v" and then "+b5", and splits at the first dash into the numbers 1,
// 2, 0 and the pre-release text "rc.1".
std::optional<Version> parse_version(std::string text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  // Cut before the dash is looked for, because build metadata may contain one: "1.0.0+a-b" is a
  // release.
  if (size_t plus = text.find('+'); plus != std::string::npos) text.resize(plus);  // build metadata
  Version v;
  if (size_t dash = text.find('-'); dash != std::string::npos) {
    v.pre = text.substr(dash + 1);
    text.resize(dash);
    if (v.pre.empty()) return std::nullopt;
  }
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) {
    // At most nine digits, so that stoul cannot overflow even where unsigned long has 32 bits.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    v.numbers.push_back(std::stoul(part));
  }
  // getline yields no empty part after a final dot, so "1.2." would pass as 1.2 without the second
  // test. The first test also guards back() against an empty string.
  if (v.numbers.empty() || text.back() == '.') return std::nullopt;
  return v;
}

// libcurl aborts the transfer when the callback returns anything but the number of bytes it was
// given, so a false from the sink ends the download by returning 0.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<std::pair<const std::function<bool(const char*, std::size_t)>*, bool>*>(user);
  return (*job->first)(data, size * count) ? size * count : 0;
}

class CurlClient final : public HttpClient {
 public:
  // Global setup belongs here, before any thread starts a transfer, since libcurl does not promise
  // that it is thread-safe in every build.
  CurlClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  // Before the first chunk, on_total is called once; a successful transfer with an empty body gets
  // that call at the end. Each call has its own curl handle, so several threads can share one
  // client.
  std::optional<std::string> get(const std::string& url, const std::function<void(std::uint64_t)>& on_total,
                                 const std::function<bool(const char*, std::size_t)>& on_chunk) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return "cannot start a download";
    bool announced = false;
    std::function<bool(const char*, std::size_t)> sink = [&](const char* d, std::size_t n) {
      if (!announced) {
        announced = true;
        // The length is known only once the headers are in, hence the question at the first chunk.
        // libcurl reports -1 for an unknown length, which is passed on as 0.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        on_total(length > 0 ? static_cast<std::uint64_t>(length) : 0);
      }
      return on_chunk(d, n);
    };
    std::pair<const std::function<bool(const char*, std::size_t)>*, bool> job{&sink, false};
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Makes a status of 400 or above a failure; otherwise the error page would arrive as content.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // There is no limit on the total time, as a large package may take long. A transfer that stays
    // below 1 byte a second for 60 seconds is given up.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Transfers run on worker threads, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &job);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK && !announced) on_total(0);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::string("download of ") + url + " failed: " + (error[0] ? error : curl_easy_strerror(rc));
    return std::nullopt;
  }
};

// verified is filled only by a download whose signature held, and emptied when another download of
// the same update starts.
struct Pending {
  UpdateInfo info;
  std::optional<std::string> verified;  // the downloaded, verified package
};

// The options are set before any thread starts and only read afterwards, so they need no lock; mu
// guards pending. Ids start at 1, which leaves 0 free to mean that no id was given.
struct UpdaterState {
  UpdaterOptions options;
  std::mutex mu;
  std::map<std::uint64_t, Pending> pending;
  std::atomic<std::uint64_t> next_rid{1};
};

constexpr std::uint64_t kManifestLimit = 1u << 20;          // 1 MiB
constexpr std::uint64_t kPackageLimit = 2ull * 1024 * 1024 * 1024;  // 2 GiB

// Appends to out, whose length counts against the limit, so callers pass an empty string. A chunk
// that would cross the limit is refused, and the transfer then ends with an error.
std::optional<std::string> fetch_text(HttpClient& http, const std::string& url, std::string& out) {
  return http.get(
      url, [](std::uint64_t) {},
      [&](const char* d, std::size_t n) {
        if (out.size() + n > kManifestLimit) return false;
        out.append(d, n);
        return true;
      });
}

// Endpoints are tried in order. One that cannot be fetched, verified or parsed leaves its reason
// in last_error and the next is tried; the first usable manifest decides, even if it offers
// nothing newer. Only the last reason reaches the page.
void check(std::shared_ptr<UpdaterState> state, std::shared_ptr<Responder> responder) {
  const UpdaterOptions& o = state->options;
  std::string error;
  std::optional<MinisignKey> key = parse_minisign_key(o.pubkey, error);
  if (!key) return responder->reject(o.pubkey.empty() ? "The updater has no public key configured" : error);
  if (o.endpoints.empty()) return responder->reject("The updater has no endpoint configured");
  std::string last_error;
  for (const std::string& endpoint : o.endpoints) {
    std::string body;
    if (std::optional<std::string> e = fetch_text(*o.http, endpoint, body)) {
      last_error = *e;
      continue;
    }
    // The manifest names the version and the package's signature, so it is
    // trusted only with a valid signature of its own beside it.
    std::string signature;
    if (std::optional<std::string> e = fetch_text(*o.http, manifest_signature_url(endpoint), signature)) {
      last_error = "The update manifest has no signature: " + *e;
      continue;
    }
    if (std::optional<std::string> bad = minisign_verify(*key, signature, body)) {
      last_error = "The update manifest was refused: " + *bad;
      continue;
    }
    // Parsed only after the signature has held, so unsigned text never gets this far.
    std::optional<UpdateInfo> info = parse_manifest(body, o.target, last_error);
    if (!info) continue;
    std::optional<int> order = compare_versions(info->version, o.current_version);
    if (!order) return responder->reject("The update manifest has an invalid version: " + info->version);
    if (*order <= 0) return responder->resolve(nullptr);  // only a strictly newer version is an update
    const std::uint64_t rid = state->next_rid++;
    // Built before info is moved into the table below, since the answer still needs its fields.
    Json answer{{"rid", rid},
                {"version", info->version},
                {"currentVersion", o.current_version},
                {"notes", info->notes},
                {"body", info->notes},
                {"date", info->date.empty() ? Json(nullptr) : Json(info->date)}};
    {
      // The entry is in place before the page learns the rid, so a download requested right away
      // finds it.
      std::lock_guard<std::mutex> lock(state->mu);
      state->pending[rid] = Pending{std::move(*info), std::nullopt};
    }
    return responder->resolve(answer);
  }
  responder->reject(last_error.empty() ? "The update check failed" : last_error);
}

void download(std::shared_ptr<UpdaterState> state, AppHandle* app, std::uint64_t rid, bool then_install,
              std::shared_ptr<Responder> responder) {
  const UpdaterOptions& o = state->options;
  UpdateInfo info;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    auto it = state->pending.find(rid);
    if (it == state->pending.end()) return responder->reject("Unknown update: check for updates first");
    // Copied under the lock, so that the long transfer can run without holding it.
    info = it->second.info;
    // The earlier package is dropped at the start, so a failed second download leaves nothing
    // marked as verified.
    it->second.verified.reset();
  }
  std::string error;
  std::optional<MinisignKey> key = parse_minisign_key(o.pubkey, error);
  if (!key) return responder->reject(error);
  const auto progress = [&](const char* event, Json data) {
    app->emit(o.progress_event, Json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
  };
  std::string package;
  std::optional<std::string> failure = o.http->get(
      info.url,
      [&](std::uint64_t total) {
        // A total of 0 stands for an unknown length and reaches the page as null.
        progress("Started", Json{{"contentLength", total == 0 ? Json(nullptr) : Json(total)}});
      },
      [&](const char* d, std::size_t n) {
        // Counts the bytes received and not the announced length, which a server may leave out or
        // state wrongly.
        if (package.size() + n > kPackageLimit) return false;
        package.append(d, n);
        progress("Progress", Json{{"chunkLength", n}});
        return true;
      });
  if (failure) return responder->reject(*failure);
  // Nothing of the download is kept or handed on unless the signature holds.
  if (std::optional<std::string> bad = minisign_verify(*key, info.signature, package)) return responder->reject(*bad);
  // Sent only after the signature has held, so the page does not see this event for a refused
  // package.
  progress("Finished", nullptr);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    auto it = state->pending.find(rid);
    if (it != state->pending.end()) it->second.verified = std::move(package);
  }
  if (then_install) return responder->reject("Installing updates is not supported on Linux; the packages page has the new version");
  responder->resolve(nullptr);
}

}  // namespace

std::shared_ptr<HttpClient> curl_http_client() { return std::make_shared<CurlClient>(); }

// The suffix goes on the path, in front of a query or fragment: "/latest.json?v=1" becomes
// "/latest.json.minisig?v=1".
std::string manifest_signature_url(const std::string& endpoint) {
  const size_t cut = endpoint.find_first_of("?#");
  if (cut == std::string::npos) return endpoint + ".minisig";
  return endpoint.substr(0, cut) + ".minisig" + endpoint.substr(cut);
}

// Answers -1, 0 or 1, or no value when either text is not a version. Numbers are compared as
// numbers, so 1.10 is newer than 1.9, and missing ones count as 0, so 1.2 equals 1.2.0.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  std::optional<Version> x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  const size_t n = std::max(x->numbers.size(), y->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long p = i < x->numbers.size() ? x->numbers[i] : 0;
    unsigned long q = i < y->numbers.size() ? y->numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x->pre == y->pre) return 0;
  // With equal numbers a release is newer than its pre-releases: 1.0.0 comes after 1.0.0-rc.1.
  if (x->pre.empty()) return 1;
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}

std::string updater_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

std::optional<UpdateInfo> parse_manifest(const std::string& text, const std::string& target, std::string& error) {
  // Parsing without exceptions gives a discarded value for bad input, which then fails the object
  // test.
  Json m = Json::parse(text, nullptr, false);
  if (!m.is_object()) {
    error = "The update manifest is not JSON";
    return std::nullopt;
  }
  UpdateInfo info;
  info.version = str_arg(m, "version");
  info.notes = str_arg(m, "notes");
  info.date = str_arg(m, "pub_date");
  const Json& platforms = arg_at(m, "platforms");
  // A manifest may list packages by target or carry a single url and signature at its top level;
  // the latter is used when the target has no entry.
  const Json& entry = arg_at(platforms, target.c_str()).is_object() ? arg_at(platforms, target.c_str()) : m;
  info.url = str_arg(entry, "url");
  info.signature = str_arg(entry, "signature");
  if (info.version.empty()) {
    error = "The update manifest has no version";
  } else if (info.url.empty() || info.signature.empty()) {
    error = "The update manifest has no package for " + target;
  } else {
    return info;
  }
  return std::nullopt;
}

FacilityHandler updater_handler(UpdaterOptions options) {
  if (!options.http) options.http = curl_http_client();
  auto state = std::make_shared<UpdaterState>();
  state->options = std::move(options);
  return [state](AppHandle& app, FacilityCall& call) {
    auto responder = call.responder;
    AppHandle* handle = &app;
    const Json& rid_arg = arg_at(call.args, "rid");
    // Ids handed out start at 1, so the 0 for a missing or malformed rid matches no update.
    const std::uint64_t rid = is_uint(rid_arg) ? rid_arg.get<std::uint64_t>() : 0;
    if (call.op == "check") {
      // The thread holds its own references to state and responder, because the handler returns at
      // once and the answer comes later.
      std::thread([state, responder] { check(state, responder); }).detach();
    } else if (call.op == "download" || call.op == "download_and_install") {
      const bool install = call.op == "download_and_install";
      std::thread([state, handle, rid, install, responder] { download(state, handle, rid, install, responder); })
          .detach();
    } else if (call.op == "install") {
      std::lock_guard<std::mutex> lock(state->mu);
      auto it = state->pending.find(rid);
      if (it == state->pending.end() || !it->second.verified) {
        responder->reject("Nothing verified to install: download the update first");
      } else {
        responder->reject("Installing updates is not supported on Linux; the packages page has the new version");
      }
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace shell::facilities
