// The library's two exports and the module's identity.
#include "effect/exports.h"

#include <new>

#include "effect/module.h"

namespace {

constexpr char kName[] = "Quillmoor v2";
constexpr char kId[] = "Quillmoor v2 by Ferrovane";
constexpr char kAbout[] =
    "Quillmoor v2 by Ferrovane\n"
    "https://quillmoor.example.org\n"
    "contact@quillmoor.example.org";
constexpr int32_t kFlags = 0x816;

}  // namespace

// The description mark a host looks for in the image; the build points the image header's
// architecture entry at it.
extern "C" {
[[gnu::used]] const char quillmoor_description_mark[10] = "SE_MODULE";
}

SE_EXPORT int32_t getModuleProperties(int32_t index, ModuleProperties* properties) {
  properties->flags = kFlags;
  if (index != 0) return 0;
  properties->name = kName;
  properties->id = kId;
  properties->about = kAbout;
  return 1;
}

SE_EXPORT ModuleRecord* makeModule(int32_t index, int32_t kind, HostCallback callback,
                                   void* host_handle) {
  if (index != 0 || kind != 1) return nullptr;
  auto* module = new (std::nothrow) quillmoor::Module(callback, host_handle);
  if (module == nullptr) return nullptr;
  return module->Record();
}
