// A module library with both exports whose makeModule refuses every instance.
#include "se_sdk2/protocol.h"

SE_EXPORT int32_t getModuleProperties(int32_t index, ModuleProperties* properties) {
  properties->flags = 0;
  if (index != 0) return 0;
  properties->name = "Refusing";
  properties->id = "Refusing module";
  properties->about = "Refusing module";
  return 1;
}

SE_EXPORT ModuleRecord* makeModule(int32_t, int32_t, HostCallback, void*) {
  return nullptr;
}
