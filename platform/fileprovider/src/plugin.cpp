/*
 * Opens a shared library, asks its entry function for a descriptor, and returns a LoadedPlugin
 * only if the ABI version matches and both create and principal_class are set.
 */
#include "fileprovider/plugin.h"

#include <dlfcn.h>

namespace fileprovider {

Result<LoadedPlugin> load_plugin(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return Error::with_description(ErrorDomain::posix, 2, why ? why : "cannot load the library");
  }
  auto entry_fn = reinterpret_cast<PluginEntryFunction>(dlsym(library, plugin_entry_symbol));
  const PluginEntry* entry = entry_fn ? entry_fn() : nullptr;
  if (!entry || entry->abi_version != plugin_abi_version || !entry->create || !entry->principal_class) {
    dlclose(library);
    return Error::with_description(ErrorDomain::posix, 8,
                                   "the library is not a provider plug-in of this framework version");
  }
  // On success the library stays open, because entry points into its memory.
  return LoadedPlugin(entry);
}

}  // namespace fileprovider
