// The library's one export, clap_entry, and its plugin factory, which makes the one plugin it
// describes and refuses every other id.
#include <cstring>

#include "clap/abi.h"
#include "clap/instance.h"

namespace {

// [thread-safe]
uint32_t PluginCount(const clap_plugin_factory_t*) {
  return 1;
}

// [thread-safe]
const clap_plugin_descriptor_t* PluginDescriptor(const clap_plugin_factory_t*, uint32_t index) {
  return index == 0 ? &quillmoor::clap::kDescriptor : nullptr;
}

// [main-thread]
const clap_plugin_t* CreatePlugin(const clap_plugin_factory_t*, const clap_host_t* host,
                                  const char* plugin_id) {
  if (host == nullptr || plugin_id == nullptr || !clap_version_is_compatible(host->clap_version) ||
      std::strcmp(plugin_id, quillmoor::clap::kDescriptor.id) != 0) {
    return nullptr;
  }
  return quillmoor::clap::CreateInstance(host);
}

const clap_plugin_factory_t kFactory = {&PluginCount, &PluginDescriptor, &CreatePlugin};

// [main-thread] Nothing to load: the plugin's tables are compiled in.
bool Init(const char*) {
  return true;
}
void Deinit() {}

// [thread-safe]
const void* Factory(const char* id) {
  return id != nullptr && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, &Init, &Deinit,
                                                               &Factory};
