// The symbol a host looks up when it loads this library as a provider.
#include "extension.h"
#include "fileprovider/plugin.h"

namespace {

std::shared_ptr<fileprovider::ReplicatedExtension> create(const fileprovider::Domain& domain) {
  return std::make_shared<korvantis::KorvantisFileProviderExtension>(domain);
}

const fileprovider::PluginEntry entry{fileprovider::plugin_abi_version, "KorvantisFileProviderExtension", &create};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fileprovider::PluginEntry* fileprovider_plugin_entry() {
  return &entry;
}
