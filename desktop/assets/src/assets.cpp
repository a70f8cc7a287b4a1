/*
 * Answers web requests from a path-sorted table of Brotli streams. A request is normalized,
 * resolved by binary search with fallbacks, then decompressed into a fresh string whose content
 * type follows from the resolved path. An AssetSet holds only views of its tables and changes
 * nothing after construction, so its const methods need no order among themselves. The nonce
 * substitution is a separate step for the caller, since serve() returns pages with the placeholder
 * still in them.
 */
#include "korvantis/assets/assets.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <brotli/decode.h>

namespace korvantis::assets {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter string and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". An escape that is cut short or has a
// non-hex digit is copied through as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string lower_extension(std::string_view path) {
  auto slash = path.rfind('/');
  // Only the last path segment is searched, so "/v1.2/readme" has no extension rather than
  // "2/readme".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

// Keeps spans, not copies, so both arrays must outlive the set. The order is checked here because
// find() relies on it for its binary search.
AssetSet::AssetSet(std::span<const AssetRecord> records,
                   std::span<const PageScriptHashes> page_hashes)
    : records_(records), page_hashes_(page_hashes) {
  if (!std::is_sorted(records_.begin(), records_.end(),
                      [](const AssetRecord& a, const AssetRecord& b) { return a.path < b.path; }))
    throw std::invalid_argument("asset records must be sorted by path");
}

const AssetRecord* AssetSet::find(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different, later
  // path.
  if (it == records_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetSet::lookup(std::string_view path) const {
  const AssetRecord* r = find(path);
  if (!r) return std::nullopt;
  return decompress(r->stream, r->size);
}

ServedAsset AssetSet::serve(std::string_view request_path) const {
  std::string path = normalize_request_path(request_path);
  const AssetRecord* r = find(path);
  if (!r) {
    std::string base = path;
    // The page file wins over the folder: with both "/docs.html" and "/docs/index.html" present,
    // "/docs" serves the former.
    if (r = find(base + ".html"); r) {
      path = base + ".html";
    } else {
      // Keeps "/docs/" from turning into "/docs//index.html", which would miss the record.
      if (base.size() > 1 && base.back() == '/') base.pop_back();
      path = base + "/index.html";
      r = find(path);
    }
  }
  if (!r) {
    path = "/index.html";
    r = find(path);
  }
  ServedAsset served;
  served.path = path;
  // Taken from the resolved path, so a request for "/about" answered by "/about.html" is typed as
  // HTML.
  served.content_type = std::string(content_type_for(path));
  served.is_html = ends_with(path, ".html");
  if (r) served.body = decompress(r->stream, r->size);
  return served;
}

// Matches the exact path without fallbacks, so pass the path serve() reports, not the one
// requested.
std::vector<std::string> AssetSet::page_script_hashes(std::string_view path) const {
  for (const auto& page : page_hashes_)
    if (page.path == path) return {page.hashes.begin(), page.hashes.end()};
  return {};
}

std::vector<std::string_view> AssetSet::paths() const {
  std::vector<std::string_view> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.path);
  return out;
}

std::size_t AssetSet::distinct_streams() const {
  std::vector<const std::uint8_t*> seen;
  for (const auto& r : records_) seen.push_back(r.stream.data());
  // Streams are told apart by address, not content. Sorting puts equal addresses side by side, as
  // std::unique needs: A, B, A becomes A, A, B and counts 2.
  std::sort(seen.begin(), seen.end());
  return static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

std::string decompress(std::span<const std::uint8_t> stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // An empty file compresses to a one-byte stream; the decoder still wants a
  // non-null output pointer.
  char dummy = 0;
  auto* dst = reinterpret_cast<std::uint8_t*>(size ? out.data() : &dummy);
  if (size == 0) decoded = 1;
  BrotliDecoderResult result =
      BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, dst);
  if (size == 0) decoded = 0;
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size)
    throw std::runtime_error("embedded asset does not decompress to its recorded size");
  return out;
}

std::string normalize_request_path(std::string_view request_path) {
  // Cutting before decoding keeps an escaped "?" in the path: "/a%3Fb?x=1" gives "/a?b".
  std::string_view p = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(p);
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

std::string_view content_type_for(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string substitute_style_nonce(std::string html, std::string_view nonce) {
  std::size_t pos = 0;
  while ((pos = html.find(kStyleNoncePlaceholder, pos)) != std::string::npos) {
    html.replace(pos, kStyleNoncePlaceholder.size(), nonce);
    // Resumes after the inserted nonce, so its own text is never searched again.
    pos += nonce.size();
  }
  return html;
}

}  // namespace korvantis::assets
