// Build tool: packs the built web UI into a C++ source compiled into the
// program. Each file becomes one raw Brotli stream (quality 11, largest
// window); files with identical contents share one stream. HTML pages get the
// policy hashes of their inline scripts.
//
// usage: korvantis-asset-packer <dist folder> <output.cpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlaceholder = "__KORVANTIS_STYLE_NONCE__";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& data) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string script_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string b64(48, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, sizeof digest);
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The text of every <script> element without a src attribute. A small scanner
// is enough for the pages Vite writes.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after = pos + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) &&
        low[after] != '>') {
      pos = after;
      continue;
    }
    std::size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string attrs = low.substr(after, tag_end - after);
    bool has_src = false;
    for (std::size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
      bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attrs[a - 1]));
      std::size_t e = a + 3;
      while (e < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[e]))) ++e;
      bool ends = e >= attrs.size() || attrs[e] == '=' || attrs[e] == '/';
      if (starts && ends) has_src = true;
    }
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_bytes(const std::string& data) {
  // A string literal compiles far faster than a brace list of numbers. Octal
  // escapes always take three digits so a following digit is never absorbed.
  std::string out;
  out.reserve(data.size() * 3);
  out += "\"";
  std::size_t col = 0;
  for (unsigned char c : data) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
    if (col >= 96) {
      out += "\"\n    \"";
      col = 0;
    }
  }
  out += "\"";
  return out;
}

std::string cpp_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Entry {
  std::string path;
  std::size_t stream = 0;
  std::size_t size = 0;
  std::vector<std::string> hashes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvantis-asset-packer <dist folder> <output.cpp>\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    if (!fs::is_directory(root)) throw std::runtime_error("no such folder: " + root.string());

    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
    std::vector<Entry> entries;
    for (const auto& f : files)
      entries.push_back(Entry{"/" + fs::relative(f, root).generic_string(), 0, 0, {}});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::map<std::string, std::size_t> stream_of_content;
    std::vector<std::string> streams;
    std::size_t raw_total = 0, packed_total = 0;
    bool has_index = false;
    for (auto& e : entries) {
      std::string data = read_file(root / e.path.substr(1));
      e.size = data.size();
      if (e.path.size() > 5 && e.path.compare(e.path.size() - 5, 5, ".html") == 0) {
        for (const auto& s : inline_scripts(data)) e.hashes.push_back(script_hash(s));
        if (e.path == "/index.html") {
          has_index = true;
          if (data.find(kPlaceholder) == std::string::npos)
            throw std::runtime_error("index.html lacks the style nonce placeholder " +
                                     std::string(kPlaceholder));
        }
      }
      auto [it, inserted] = stream_of_content.emplace(data, streams.size());
      if (inserted) {
        streams.push_back(compress(data));
        raw_total += data.size();
        packed_total += streams.back().size();
      }
      e.stream = it->second;
    }
    if (!has_index) throw std::runtime_error("the build has no index.html");

    std::ostringstream out;
    out << "// Generated by korvantis-asset-packer from the web UI's build. Do not edit.\n"
        << "// " << entries.size() << " files in " << streams.size() << " streams, " << packed_total
        << " bytes (" << raw_total << " decompressed).\n"
        << "#include \"korvantis/assets/assets.h\"\n\n"
        << "namespace korvantis::assets {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < streams.size(); ++i)
      out << "constexpr std::uint8_t kStream" << i << "[" << streams[i].size() + 1 << "] =\n    "
          << cpp_bytes(streams[i]) << ";\n\n";
    out << "constexpr AssetRecord kRecords[] = {\n";
    for (const auto& e : entries)
      out << "    {" << cpp_text(e.path) << ", {kStream" << e.stream << ", "
          << streams[e.stream].size() << "}, " << e.size << "},\n";
    out << "};\n\n";
    std::size_t pages = 0;
    for (const auto& e : entries) {
      if (e.hashes.empty()) continue;
      out << "constexpr std::string_view kHashes" << pages << "[] = {";
      for (const auto& h : e.hashes) out << cpp_text(h) << ", ";
      out << "};\n";
      ++pages;
    }
    if (pages == 0) {
      out << "constexpr std::span<const PageScriptHashes> kPageHashes{};\n";
    } else {
      out << "constexpr PageScriptHashes kPageHashesArray[] = {\n";
      std::size_t n = 0;
      for (const auto& e : entries)
        if (!e.hashes.empty()) out << "    {" << cpp_text(e.path) << ", kHashes" << n++ << "},\n";
      out << "};\nconstexpr std::span<const PageScriptHashes> kPageHashes{kPageHashesArray};\n";
    }
    out << "\n}  // namespace\n\n"
        << "const AssetSet& AssetSet::embedded() {\n"
        << "  static const AssetSet set(kRecords, kPageHashes);\n"
        << "  return set;\n"
        << "}\n\n"
        << "}  // namespace korvantis::assets\n";

    const fs::path target = argv[2];
    fs::create_directories(target.parent_path());
    // Write through a temporary so an interrupted build never leaves half a table.
    fs::path tmp = target;
    tmp += ".tmp";
    {
      std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
    std::cout << "korvantis-asset-packer: " << entries.size() << " files, " << streams.size()
              << " streams, " << packed_total << " of " << raw_total << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "korvantis-asset-packer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
