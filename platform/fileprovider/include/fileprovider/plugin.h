#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fileprovider/extension.h"

namespace fileprovider {

// How a host finds the provider in a plug-in library: one exported C symbol
// that answers this record.
inline constexpr uint32_t plugin_abi_version = 1;
inline constexpr const char* plugin_entry_symbol = "fileprovider_plugin_entry";

struct PluginEntry {
  uint32_t abi_version;
  // The class the system instantiates for a domain, as the bundle declares it.
  const char* principal_class;
  std::shared_ptr<ReplicatedExtension> (*create)(const Domain& domain);
};

using PluginEntryFunction = const PluginEntry* (*)();

// A provider library loaded by a host. The library stays loaded for the rest of
// the process: tasks of its extensions may outlive every reference a host holds.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(const PluginEntry* entry) : entry_(entry) {}
  const char* principal_class() const { return entry_->principal_class; }
  std::shared_ptr<ReplicatedExtension> create(const Domain& domain) const { return entry_->create(domain); }

 private:
  const PluginEntry* entry_;
};

// Loads the library and checks that it is a provider of this framework version.
Result<LoadedPlugin> load_plugin(const std::string& path);

}  // namespace fileprovider
