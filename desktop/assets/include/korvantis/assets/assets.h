// The embedded web assets: every file of the built web UI, compressed at build
// time into one raw Brotli stream each (identical files share a stream) and
// compiled into the program. The shell serves them under the application's own
// scheme; nothing of the web UI is read from disk at run time.
//
// Serving a request path (serve()):
//   1. drop the query and the fragment; an empty path is "/index.html";
//   2. look the path up; if missing try path + ".html", then path +
//      "/index.html", and finally answer "/index.html" (an unknown path yields
//      the entry page, never an error);
//   3. decompress anew (nothing is cached) and choose the content type from
//      the file extension.
// For an HTML answer the shell sends the policy of csp.h with a fresh nonce
// and puts that nonce into the page with substitute_style_nonce().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::assets {

// The token the entry page's inline style element carries as its nonce; the
// build keeps it verbatim in index.html.
inline constexpr std::string_view kStyleNoncePlaceholder = "__KORVANTIS_STYLE_NONCE__";

// One record of a table: a request path and its compressed stream.
struct AssetRecord {
  std::string_view path;                  // begins with "/"
  std::span<const std::uint8_t> stream;   // raw Brotli (RFC 7932), no container
  std::size_t size = 0;                   // decompressed size
};

// Policy hashes ('sha256-…' with quotes) of one page's inline scripts.
struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct ServedAsset {
  std::string path;          // the asset actually served, e.g. "/index.html"
  std::string content_type;  // also to be sent as the Content-Type header
  std::string body;          // decompressed bytes
  bool is_html = false;
};

class AssetSet {
 public:
  AssetSet(std::span<const AssetRecord> records, std::span<const PageScriptHashes> page_hashes);

  // The table compiled into the program from the web UI's build.
  static const AssetSet& embedded();

  // Decompressed bytes of exactly this path (no fallback); nullopt when absent.
  std::optional<std::string> lookup(std::string_view path) const;

  // The record of exactly this path, or nullptr.
  const AssetRecord* find(std::string_view path) const;

  // The serving rules above. Always answers; for a table without
  // "/index.html" an unknown path answers an empty HTML body.
  ServedAsset serve(std::string_view request_path) const;

  // The inline-script hashes of a page (empty for a page with none).
  std::vector<std::string> page_script_hashes(std::string_view path) const;

  std::vector<std::string_view> paths() const;
  std::size_t size() const { return records_.size(); }
  std::size_t distinct_streams() const;

 private:
  std::span<const AssetRecord> records_;
  std::span<const PageScriptHashes> page_hashes_;
};

// Decompresses one raw Brotli stream of known decompressed size. Throws
// std::runtime_error when the stream is corrupt or of another size.
std::string decompress(std::span<const std::uint8_t> stream, std::size_t size);

// The path part of a request: query and fragment dropped, "" and "/" mean
// "/index.html", a missing leading "/" is added.
std::string normalize_request_path(std::string_view request_path);

// Content type by extension: HTML, JavaScript, CSS, WOFF2, PNG, SVG, JSON,
// WASM and a few other image and font kinds; application/octet-stream else.
std::string_view content_type_for(std::string_view path);

// Replaces every occurrence of the placeholder with the nonce.
std::string substitute_style_nonce(std::string html, std::string_view nonce);

}  // namespace korvantis::assets
