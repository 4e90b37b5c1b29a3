// The plugin library's one export, lv2_descriptor, and the descriptor's C entries. No exception
// leaves through them.
#include <lv2/core/lv2.h>

#include "lv2/plugin.h"
#include "lv2/ports.h"

namespace {

using quillmoor::lv2::Plugin;

Plugin* Self(LV2_Handle handle) {
  return static_cast<Plugin*>(handle);
}

// Instantiation class.
LV2_Handle Instantiate(const LV2_Descriptor*, double sample_rate, const char*,
                       const LV2_Feature* const* features) {
  try {
    return Plugin::Create(sample_rate, features).release();
  } catch (...) {
    return nullptr;
  }
}

// Audio class.
void ConnectPort(LV2_Handle handle, uint32_t port, void* data) {
  Self(handle)->Connect(port, data);
}

// Instantiation class.
void Activate(LV2_Handle handle) {
  Self(handle)->Activate();
}

// Audio class.
void Run(LV2_Handle handle, uint32_t sample_count) {
  Self(handle)->Run(sample_count);
}

// Instantiation class.
void Cleanup(LV2_Handle handle) {
  delete Self(handle);
}

// Discovery class.
const void* ExtensionData(const char*) {
  return nullptr;
}

const LV2_Descriptor kDescriptor = {
    quillmoor::lv2::kPluginUri,
    Instantiate,
    ConnectPort,
    Activate,
    Run,
    nullptr,
    Cleanup,
    ExtensionData,
};

}  // namespace

// Discovery class.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index == 0 ? &kDescriptor : nullptr;
}
