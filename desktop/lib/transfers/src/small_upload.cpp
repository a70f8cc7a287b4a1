#include "korvantis/transfers/small_upload.h"

#include <curl/curl.h>
#include <unistd.h>

#include <platform_base/request_signer.h>

#include "korvantis/commands/file_commands.h"
#include "korvantis/config/deployment.h"
#include "url_parts.h"

namespace korvantis::transfers {
namespace {

using Json = nlohmann::json;

using url_parts::lower;
using url_parts::part;

// scheme://host:port of an http(s) URL, the port always written out.
std::optional<std::string> origin_of(CURLU* parsed) {
  const std::string scheme = lower(part(parsed, CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string host = lower(part(parsed, CURLUPART_HOST).value_or(""));
  const std::string port = part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  if (host.empty() || port.empty()) return std::nullopt;
  return scheme + "://" + host + ":" + port;
}

// As the page reads an answer's flags: anything but null, false, 0 and "".
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::optional<Json> parsed_json(const std::string& text) {
  Json out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

// The headers the core sets itself, whatever the page gives.
bool set_by_core(const std::string& lower_name) {
  return lower_name == "content-type" || lower_name == "content-length" || lower_name == "host" ||
         lower_name == "expect" || lower_name == "connection" || lower_name == "transfer-encoding" ||
         lower_name.starts_with("x-qx-");
}

// One signed request to the service; the signature covers exactly the text sent.
TransferOutcome signed_post(const ServiceCall& call, const ServicePolicy& service, const Json& body,
                            TransferControl& control) {
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  Headers headers;
  for (const auto& [name, value] : call.headers) {
    if (!set_by_core(lower(name))) headers.emplace_back(name, value);
  }
  auto parsed = url_parts::parse(call.url);
  const std::string decoded = parsed ? part(parsed.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/") : "/";
  const std::optional<std::vector<uint8_t>> signed_body(std::vector<uint8_t>(text.begin(), text.end()));
  const auto parts = signing::sign(service.signing_key, "POST", signed_service_path(decoded),
                                   signing::current_timestamp_ms(), signing::new_nonce(), signed_body);
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("X-QX-Client", "desktop");
  headers.emplace_back("X-QX-Timestamp", parts.timestamp);
  headers.emplace_back("X-QX-Nonce", parts.nonce);
  headers.emplace_back("X-QX-Signature", parts.signature);
  return post_json(call.url, headers, text, control);
}

bool success(const TransferOutcome& out) {
  return out.failure == Failure::none && out.status >= 200 && out.status < 300;
}

Json failure(const char* kind, const std::string& message) { return Json{{"failure", kind}, {"message", message}}; }

// Where the direct PUT goes, with which headers, when the init answer is the
// plain direct one the core may follow; nullopt leaves it to the page.
struct Direct {
  std::string url;
  Headers headers;
};

std::optional<Direct> direct_step(const Json& answer, const StoragePolicy& storage, const std::string& content_type) {
  // In the order the upload engine reads an answer: a skip, a known content,
  // an entry at once, then the mode.
  if (!answer.is_object() || truthy(member(answer, "skipped"))) return std::nullopt;
  if (truthy(member(answer, "entry"))) return std::nullopt;
  const Json& data = member(answer, "data");
  if (answer.contains("id") || (data.is_object() && data.contains("id"))) return std::nullopt;
  if (member(answer, "method") != "s3-direct") return std::nullopt;
  const Json& url = member(answer, "url");
  if (!url.is_string() || url.get_ref<const std::string&>().empty()) return std::nullopt;
  std::string refusal;
  std::optional<std::string> allowed = allowed_storage_url(storage, url.get<std::string>(), refusal);
  if (!allowed) return std::nullopt;
  Direct direct{*allowed, {}};
  const Json& headers = member(answer, "headers");
  if (!headers.is_null() && !headers.is_object()) return std::nullopt;
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) return std::nullopt;
      // The page's own content type stands for the one the service named.
      if (lower(name) == "content-type" || value.get_ref<const std::string&>().empty()) continue;
      if (refused_header(name, value.get_ref<const std::string&>())) return std::nullopt;
      direct.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (!content_type.empty()) direct.headers.emplace_back("Content-Type", content_type);
  return direct;
}

// A storage or service answer may hold anything; the page receives valid text.
std::string as_text(const std::string& bytes) {
  return Json::parse(Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

Json outcome_json(const TransferOutcome& out) {
  switch (out.failure) {
    case Failure::none: break;
    case Failure::network: return failure("network", out.message);
    case Failure::cancelled: return failure("cancelled", out.message);
    case Failure::changed: return failure("changed", out.message);
    case Failure::read: return failure("read", out.message);
    case Failure::write: return failure("write", out.message);
  }
  Json headers = Json::object();
  for (const auto& [name, value] : out.headers) headers[name] = as_text(value);
  Json answer{{"status", out.status}, {"headers", std::move(headers)}, {"bytes", out.bytes}};
  if (!out.body.empty()) answer["body"] = as_text(out.body);
  return answer;
}

ServicePolicy service_policy(const config::Deployment& deployment) {
  ServicePolicy policy;
  policy.signing_key = deployment.signing_key;
  if (auto parsed = url_parts::parse(deployment.site_url)) policy.origin = origin_of(parsed.get()).value_or("");
  return policy;
}

std::optional<std::string> allowed_service_url(const ServicePolicy& policy, std::string_view url,
                                               std::string& refusal) {
  refusal = "The service cannot be reached at " + std::string(url) + ": ";
  auto parsed = url_parts::parse(url);
  if (!parsed) {
    refusal += "not a valid address";
    return std::nullopt;
  }
  if (url_parts::has_credentials(parsed.get())) {
    refusal += "an address with a user name or password is not sent";
    return std::nullopt;
  }
  const std::optional<std::string> origin = origin_of(parsed.get());
  if (policy.origin.empty() || !origin || *origin != lower(policy.origin)) {
    refusal += "it is not the deployment's service";
    return std::nullopt;
  }
  std::optional<std::string> normalised = url_parts::as_requested(parsed.get());
  if (!normalised) {
    refusal += "not a valid address";
    return std::nullopt;
  }
  refusal.clear();
  return normalised;
}

std::string signed_service_path(std::string_view decoded_path) {
  static constexpr std::string_view kPrefixes[] = {"/api/client/v1/", "/api/v1/"};
  for (std::string_view prefix : kPrefixes) {
    if (auto at = decoded_path.find(prefix); at != std::string_view::npos) {
      decoded_path.remove_prefix(at);
      break;
    }
  }
  return signing::signed_path(decoded_path);
}

// Invariants: a file is stored only as the content it had when it was hashed
// (the PUT reads the hashed file and fails as changed unless it is still at
// the hashed status before and after, and then nothing is finalized); and a
// call cut off anywhere finalizes nothing the page does not learn of, since
// finalize is the last step and its answer, or its failure, is the answer.
Json send_small(const SmallUpload& upload, const StoragePolicy& storage, const ServicePolicy& service,
                TransferControl& control, const BadgeWriter& badge) {
  Json answer = Json::object();
  bool changed = false;
  auto hashed = commands::hash_file_with_status(upload.path, changed);
  if (!hashed) {
    answer["file"] = failure(changed ? "changed" : "read", hashed.error());
    return answer;
  }
  const struct stat& st = hashed.value().st;
  const int fd = hashed.value().fd;
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  answer["file"] = Json{{"hash", hashed.value().hash},
                        {"size", static_cast<std::uint64_t>(st.st_size)},
                        {"mtime", mtime_ns / 1000000},
                        {"mtimeNs", std::to_string(mtime_ns)},
                        {"ctimeNs", std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                                                   st.st_ctim.tv_nsec)},
                        {"ino", std::to_string(st.st_ino)}};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const bool as_expected = (!upload.expected.size || *upload.expected.size == static_cast<std::uint64_t>(st.st_size)) &&
                           (!upload.expected.mtime_ms || *upload.expected.mtime_ms == mtime_ns / 1000000);
  if (!as_expected) {
    answer["file"] = failure("changed", "the file is not the one the upload expected");
    return answer;
  }

  Json init_body = upload.init.body;
  init_body["checksum"] = hashed.value().hash;
  const TransferOutcome init = signed_post(upload.init, service, init_body, control);
  answer["init"] = outcome_json(init);
  if (!success(init)) return answer;
  const std::optional<Json> init_data = parsed_json(init.body);
  const std::optional<Direct> direct = init_data ? direct_step(*init_data, storage, upload.content_type) : std::nullopt;
  if (!direct) return answer;

  // The checked PUT: the hashed file, still at the status it was hashed at.
  ExpectedFile hashed_status;
  hashed_status.size = static_cast<std::uint64_t>(st.st_size);
  hashed_status.mtime_ns = mtime_ns;
  const TransferOutcome put = put_file_range(direct->url, direct->headers, fd, 0, static_cast<std::uint64_t>(st.st_size),
                                             hashed_status, control);
  answer["put"] = outcome_json(put);
  if (!success(put)) return answer;

  Json finalize_body = upload.finalize.body;
  if (const Json& id = member(*init_data, "upload_id"); !id.is_null()) finalize_body["upload_id"] = id;
  const TransferOutcome finalized = signed_post(upload.finalize, service, finalize_body, control);
  answer["finalize"] = outcome_json(finalized);
  // A badge shows only what the drive holds: it is written only after the
  // service answered finalize with a success, and the status read after it
  // lets the page tell whether the file is still the content that went up.
  // A failed badge write is the badge's failure, never the upload's.
  if (!upload.badge.empty() && badge && success(finalized)) answer["badge"] = badge(upload.path, upload.badge);
  return answer;
}

}  // namespace korvantis::transfers
