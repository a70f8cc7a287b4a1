#include "shell/scheme.h"

#include <openssl/rand.h>

#include "platform_base/base64.h"

#include <array>
#include <stdexcept>

namespace shell {
namespace {

bool starts_with_type(std::string_view content_type, std::string_view type) {
  return content_type.substr(0, type.size()) == type &&
         (content_type.size() == type.size() || content_type[type.size()] == ';' ||
          content_type[type.size()] == ' ');
}

}  // namespace

std::string new_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A predictable nonce would defeat the policy; refuse to serve instead.
    throw std::runtime_error("no random source for the page nonce");
  }
  return platform_base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(kOrigin);
  url += '/';
  url += path;
  return url;
}

bool is_app_url(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

SchemeAnswer serve_request(const AssetSource& source, std::string_view uri) {
  SchemeAnswer answer;
  const std::string scheme_prefix = std::string(kScheme) + "://";
  std::string_view rest = uri;
  if (rest.substr(0, scheme_prefix.size()) == scheme_prefix) rest.remove_prefix(scheme_prefix.size());
  const size_t slash = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (host != kHost || !source.lookup) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not found";
    answer.headers.emplace_back("Content-Type", answer.content_type);
    return answer;
  }
  if (const size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string request_path = path.empty() ? std::string("/") : std::string(path);

  std::optional<Asset> asset = source.lookup(request_path);
  if (!asset) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not found";
    answer.headers.emplace_back("Content-Type", answer.content_type);
    return answer;
  }
  answer.content_type = asset->content_type;
  // WebKit's module check reads the response's type, fetch() reads the header:
  // both must carry it.
  answer.headers.emplace_back("Content-Type", asset->content_type);
  const bool html = starts_with_type(asset->content_type, "text/html");
  const bool script = starts_with_type(asset->content_type, "text/javascript") ||
                      starts_with_type(asset->content_type, "application/javascript");
  if (html || script) {
    // Scripts carry the policy too: a worker takes its policy from its own script.
    const std::string nonce = html ? new_nonce() : std::string();
    if (source.policy) answer.headers.emplace_back("Content-Security-Policy", source.policy(nonce));
    answer.body = html && source.apply_nonce ? source.apply_nonce(asset->bytes, nonce) : std::move(asset->bytes);
  } else {
    answer.body = std::move(asset->bytes);
  }
  if (html) answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

}  // namespace shell
