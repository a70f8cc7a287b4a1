#include "bridge/services.h"

#include <cstdio>
#include <mutex>

#include "korvantis/config/deployment.h"

namespace bridge {

secrets::Attributes token_item() {
  secrets::Attributes item;
  item.account = kTokenAccount;
  item.access_group = kTokenAccessGroup;
  return item;
}

namespace {

std::mutex& services_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<const Services>& installed() {
  static auto* s = new std::shared_ptr<const Services>();
  return *s;
}

std::string configured_site_url() {
  try {
    return korvantis::config::deployment().site_url;
  } catch (const std::exception&) {
    return korvantis::config::compiled_deployment_defaults().site_url;
  }
}

}  // namespace

std::shared_ptr<const Services> real_services() {
  auto s = std::make_shared<Services>();
  s->secrets = secrets::default_store();
  s->group_stores = [] { return appgroup::GroupStores::from_environment(); };
  s->domains = std::make_shared<RegistryDomainManager>(RegistryDomainManager::default_folder());
  s->log = [](const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
  s->site_url = configured_site_url;
  return s;
}

std::shared_ptr<const Services> services() {
  std::lock_guard<std::mutex> lock(services_mutex());
  auto& s = installed();
  if (!s) s = real_services();
  return s;
}

void install_services(std::shared_ptr<const Services> replacement) {
  std::lock_guard<std::mutex> lock(services_mutex());
  installed() = std::move(replacement);
}

}  // namespace bridge
