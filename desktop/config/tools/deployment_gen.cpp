// Build tool: turns deployment.json into the compiled-in deployment defaults.
// Only the values the program uses are carried over; the local service's
// secrets and the demo account stay out of the executable.
//
// usage: korvantis-deployment-gen <deployment.json> <output.cpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

const json& member(const json& obj, const char* section, const char* key) {
  const json* node = &obj;
  std::string where = key;
  if (section) {
    if (!obj.contains(section) || !obj[section].is_object())
      throw std::runtime_error(std::string("missing object \"") + section + "\"");
    node = &obj[section];
    where = std::string(section) + "." + key;
  }
  if (!node->contains(key)) throw std::runtime_error("missing \"" + where + "\"");
  return (*node)[key];
}

std::string text(const json& obj, const char* section, const char* key) {
  const json& v = member(obj, section, key);
  if (!v.is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be a string");
  return cpp_string(v.get<std::string>());
}

std::string text_list(const json& obj, const char* section, const char* key) {
  const json& v = member(obj, section, key);
  if (!v.is_array()) throw std::runtime_error(std::string("\"") + key + "\" must be an array");
  std::string out = "{";
  for (const auto& item : v) {
    if (!item.is_string())
      throw std::runtime_error(std::string("\"") + key + "\" must hold strings");
    out += cpp_string(item.get<std::string>()) + ", ";
  }
  return out + "}";
}

std::string optional_port(const json& obj) {
  if (!obj.contains("object_storage") || !obj["object_storage"].contains("local_port")) return "0";
  const json& v = obj["object_storage"]["local_port"];
  if (!v.is_number_unsigned() || v.get<unsigned>() > 65535)
    throw std::runtime_error("\"object_storage.local_port\" must be a port number");
  return std::to_string(v.get<unsigned>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvantis-deployment-gen <deployment.json> <output.cpp>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    json d = json::parse(in);

    std::ostringstream out;
    out << "// Generated from deployment.json when the program is built. Do not edit.\n"
        << "#include \"korvantis/config/deployment.h\"\n\n"
        << "namespace korvantis::config {\n\n"
        << "const Deployment& compiled_deployment_defaults() {\n"
        << "  static const Deployment defaults = [] {\n"
        << "    Deployment d;\n"
        << "    d.site_url = " << text(d, nullptr, "site_url") << ";\n"
        << "    d.signing_key = " << text(d, nullptr, "signing_key") << ";\n"
        << "    d.object_storage.local_host = " << text(d, "object_storage", "local_host") << ";\n"
        << "    d.object_storage.local_port = " << optional_port(d) << ";\n"
        << "    d.object_storage.host_suffixes = " << text_list(d, "object_storage", "host_suffixes")
        << ";\n"
        << "    d.realtime.app_key = " << text(d, "realtime", "app_key") << ";\n"
        << "    d.realtime.cluster = " << text(d, "realtime", "cluster") << ";\n"
        << "    d.analytics.api_key = " << text(d, "analytics", "api_key") << ";\n"
        << "    d.analytics.host = " << text(d, "analytics", "host") << ";\n"
        << "    d.updater.endpoint = " << text(d, "updater", "endpoint") << ";\n"
        << "    d.updater.pubkey = " << text(d, "updater", "pubkey") << ";\n"
        << "    d.instagram.login_url = " << text(d, "instagram", "login_url") << ";\n"
        << "    d.instagram.domain = " << text(d, "instagram", "domain") << ";\n"
        << "    d.instagram.origins = " << text_list(d, "instagram", "origins") << ";\n"
        << "    d.vault.envelope_salt = " << text(d, "vault", "envelope_salt") << ";\n"
        << "    d.vault.password_prefix = " << text(d, "vault", "password_prefix") << ";\n"
        << "    return d;\n"
        << "  }();\n"
        << "  return defaults;\n"
        << "}\n\n"
        << "}  // namespace korvantis::config\n";

    std::ofstream file(argv[2], std::ios::trunc);
    file << out.str();
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "korvantis-deployment-gen: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
